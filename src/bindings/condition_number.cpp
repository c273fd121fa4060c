#include "any_order.hpp"
#include "bindings.hpp"

#include <morvane/mrv_math.hpp>

#include <stdexcept>

namespace mrv::bindings {

// The kernel reads a C-ordered block as column-major, so this is the 1-norm estimate for
// the transpose: the infinity-norm estimate for A as the caller indexes it. A Fortran-ordered
// block is read across its rows, the same matrix.
double condition_number_ge(any_order_argument A) {
    const py::array& array = A.array();
    if (array.ndim() != 2 || array.shape(0) != array.shape(1)) {
        throw std::runtime_error("A must be square (n x n).");
    }
    const int n = narrow_extent(array.shape(0), "A");
    return math::detail::condition_number_ge(
        kernel_order(A, math::detail::matrix_order::column_major), A.data(), n);
}

}  // namespace mrv::bindings
