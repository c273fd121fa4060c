// The Cholesky solvers: K and K_rfp are factorised in place, so both are in-place arguments
// taken as writable views. The kernel puts a symmetric K back bit for bit, so a symmetric K
// in Fortran order is worked on where it is too (see restored_matrix_argument).
#include "bindings.hpp"

#include "symmetry.hpp"

#include <morvane/mrv_math.hpp>

#include <stdexcept>

namespace mrv::bindings {

result_array solve_cholesky(restored_matrix_argument K, array_argument y,
                            double_argument regularize) {
    const py::buffer_info K_view = K.array().request(true);
    if (K_view.ndim != 2 || K_view.shape[0] != K_view.shape[1]) {
        throw std::runtime_error("K must be n x n.");
    }
    if (y.ndim() != 1 || y.shape(0) != K_view.shape[0]) {
        throw std::runtime_error("y must have length n.");
    }
    const int n = narrow_extent(K_view.shape[0], "K");
    result_buffer alpha(n);
    const auto solve = [&](double* K_data) {
        math::solve_cholesky(K_data, y.data(), n, alpha.data(), regularize);
    };
    // Tested here, after every argument has converted, so that nothing runs between the
    // test and the kernel: another argument's conversion may have changed K's values, or
    // made the caller's array read-only (its transposed view keeps the flag it was made with).
    if (K.fortran_array() &&
        (!py::reinterpret_borrow<py::array>(K.fortran_array()).writeable() ||
         !math::detail::bitwise_symmetric(static_cast<const double*>(K_view.ptr), n, n))) {
        // Not the matrix in C order: the kernel works on NumPy's C-ordered copy, which the
        // caller never sees. Converting an aligned float64 array fails only for memory.
        const array_argument copy = converted(K.fortran_array(), true);
        solve(static_cast<double*>(copy.request(true).ptr));
    } else {
        run_in_place(K_view, solve);
    }
    return std::move(alpha).to_array(n);
}

result_array cho_solve_rfp(in_place_argument K_rfp, array_argument y, double_argument l2) {
    const py::buffer_info K_view = K_rfp.array().request(true);
    if (K_view.ndim != 1 || y.ndim() != 1) {
        throw std::runtime_error("K_rfp must be 1D RFP and y must be 1D");
    }
    const int n = narrow_extent(y.shape(0), "y");
    if (K_view.shape[0] != rfp_length(n)) {
        throw std::runtime_error("K_rfp length must be n*(n+1)/2");
    }
    result_buffer alpha(n);
    // Always the standard arrangement, TRANSR = 'N' and UPLO = 'U' in LAPACK's letters.
    run_in_place(K_view, [&](double* K_data) {
        math::solve_cholesky_rfp(K_data, y.data(), n, alpha.data(), l2, 'U', 'N');
    });
    return std::move(alpha).to_array(n);
}

}  // namespace mrv::bindings
