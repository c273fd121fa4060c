/*
 * Checks the shapes of K and y, then has the kernel write alpha into a fresh buffer that becomes
 * the returned array.
 */
#include "bindings.hpp"
#include "mrv_math.hpp"

#include <stdexcept>

namespace mrv::bindings {

result_array solve_cholesky(array_argument K, array_argument y, double regularize) {
    // A read-only K is refused here, before the kernel could write to it.
    const py::buffer_info K_view = K.request(true);  // the kernel factorises K in place
    if (K_view.ndim != 2 || K_view.shape[0] != K_view.shape[1]) {
        throw std::runtime_error("K must be n x n.");
    }
    if (y.ndim() != 1 || y.shape(0) != K_view.shape[0]) {
        throw std::runtime_error("y must have length n.");
    }
    const int n = narrow_extent(K_view.shape[0], "K");
    result_buffer alpha(n);
    math::solve_cholesky(static_cast<double*>(K_view.ptr), y.data(), n, alpha.data(), regularize);
    return std::move(alpha).to_array(n);
}

}  // namespace mrv::bindings
