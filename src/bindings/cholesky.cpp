// The Cholesky solvers: K and K_rfp are factorised in place, so both are in-place arguments
// taken as writable views. The kernel puts a symmetric K back bit for bit, so a symmetric K
// in Fortran order is worked on where it is too, and any other K in a layout the kernel can
// read is copied by the kernel itself (see restored_matrix_argument).
#include "bindings.hpp"

#include "ordered_kernels.hpp"
#include "symmetry.hpp"

#include <morvane/mrv_math.hpp>

#include <stdexcept>

namespace mrv::bindings {

namespace {

// n, once K's shape and y's length are those of one system.
int order_of_system(py::ssize_t ndim, const py::ssize_t* K_shape, const array_argument& y) {
    if (ndim != 2 || K_shape[0] != K_shape[1]) {
        throw std::runtime_error("K must be n x n.");
    }
    if (y.ndim() != 1 || y.shape(0) != K_shape[0]) {
        throw std::runtime_error("y must have length n.");
    }
    return narrow_extent(K_shape[0], "K");
}

// A K taken as the caller's array is (restored_matrix_argument::readable). Tested here, after
// every argument has converted, so that nothing runs between the test and the kernel:
// another argument's conversion may have changed K's values, or made the caller's array
// read-only.
result_array solve_readable(restored_matrix_argument& K, const array_argument& y,
                            double regularize) {
    py::array caller = K.readable();
    const int n = order_of_system(caller.ndim(), caller.shape(), y);
    result_buffer alpha(n);
    const auto* const K_data = static_cast<const double*>(caller.data());
    const bool fortran = (caller.flags() & py::array::f_style) != 0;
    if (caller.writeable() && fortran && math::detail::bitwise_symmetric(K_data, n, n)) {
        math::solve_cholesky(static_cast<double*>(caller.mutable_data()), y.data(), n, alpha.data(),
                             regularize);
        return std::move(alpha).to_array(n);
    }
    if (!K.scratch()) {
        K.scratch() = argument_scratch(static_cast<std::size_t>(caller.size()));
    }
    if (!K.scratch()) {
        // NumPy's C-ordered copy, or its MemoryError. Converting an aligned float64 array
        // fails only for memory.
        const array_argument copy = converted(caller, true);
        math::solve_cholesky(static_cast<double*>(copy.request(true).ptr), y.data(), n,
                             alpha.data(), regularize);
        return std::move(alpha).to_array(n);
    }
    // The kernel's element (i, j) is K[j, i], as in the C-ordered copy.
    constexpr auto element = static_cast<py::ssize_t>(sizeof(double));
    math::detail::solve_cholesky_copy(K_data, caller.strides(1) / element,
                                      caller.strides(0) / element, y.data(), n, alpha.data(),
                                      regularize, K.scratch().get());
    return std::move(alpha).to_array(n);
}

}  // namespace

result_array solve_cholesky(restored_matrix_argument K, array_argument y,
                            double_argument regularize) {
    if (K.readable()) {
        return solve_readable(K, y, regularize);
    }
    const py::buffer_info K_view = K.array().request(true);
    const int n = order_of_system(K_view.ndim, K_view.shape.data(), y);
    result_buffer alpha(n);
    run_in_place(K_view, [&](double* K_data) {
        math::solve_cholesky(K_data, y.data(), n, alpha.data(), regularize);
    });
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
