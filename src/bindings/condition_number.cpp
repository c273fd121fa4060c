#include "bindings.hpp"

#include <morvane/mrv_math.hpp>

#include <stdexcept>

namespace mrv::bindings {

// The kernel reads the C-ordered block as column-major, so this is the 1-norm estimate
// for the transpose: the infinity-norm estimate for A as the caller indexes it.
double condition_number_ge(array_argument A) {
    if (A.ndim() != 2 || A.shape(0) != A.shape(1)) {
        throw std::runtime_error("A must be square (n x n).");
    }
    const int n = narrow_extent(A.shape(0), "A");
    return math::condition_number_ge(A.data(), n);
}

}  // namespace mrv::bindings
