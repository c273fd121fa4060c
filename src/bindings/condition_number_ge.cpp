#include "bindings.hpp"
#include "mrv_math.hpp"

#include <stdexcept>

namespace mrv::bindings {

// The kernel reads the C-ordered block as column-major, so this is the 1-norm estimate
// for the transpose: the infinity-norm estimate for A as the caller indexes it.
double condition_number_ge(array_argument A) {
    const py::buffer_info A_view = A.request();
    if (A_view.ndim != 2 || A_view.shape[0] != A_view.shape[1]) {
        throw std::runtime_error("A must be square (n x n).");
    }
    const int n = narrow_extent(A_view.shape[0], "A");
    return math::condition_number_ge(static_cast<const double*>(A_view.ptr), n);
}

}  // namespace mrv::bindings
