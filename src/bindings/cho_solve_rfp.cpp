#include "bindings.hpp"
#include "mrv_math.hpp"

#include <stdexcept>

namespace mrv::bindings {

result_array cho_solve_rfp(array_argument K_rfp, array_argument y, double l2) {
    const py::buffer_info K_view = K_rfp.request(true);  // factorised in place
    if (K_view.ndim != 1 || y.ndim() != 1) {
        throw std::runtime_error("K_rfp must be 1D RFP and y must be 1D");
    }
    const int n = narrow_extent(y.shape(0), "y");
    if (K_view.shape[0] != rfp_length(n)) {
        throw std::runtime_error("K_rfp length must be n*(n+1)/2");
    }
    result_buffer alpha(n);
    // Always the standard arrangement, TRANSR = 'N' and UPLO = 'U' in LAPACK's letters.
    math::solve_cholesky_rfp(static_cast<double*>(K_view.ptr), y.data(), n, alpha.data(), l2, 'U',
                             'N');
    return std::move(alpha).to_array(n);
}

}  // namespace mrv::bindings
