// The binding shared by solve_qr and solve_svd: shape checks, result, kernel call.
#pragma once

#include "bindings.hpp"

#include <stdexcept>

namespace mrv::bindings {

/// Calls `kernel(A, y, m, n, x)` on the row-major A as the caller lays it out.
template <class Kernel>
result_array solve_least_squares(const array_argument& A, const array_argument& y, Kernel kernel) {
    const py::buffer_info A_view = A.request();
    const py::buffer_info y_view = y.request();
    if (A_view.ndim != 2) {
        throw std::runtime_error("A must be 2D (m x n).");
    }
    if (y_view.ndim != 1 || y_view.shape[0] != A_view.shape[0]) {
        throw std::runtime_error("y must be 1D with length m (rows of A).");
    }
    const int m = narrow_extent(A_view.shape[0], "A");
    const int n = narrow_extent(A_view.shape[1], "A");
    result_buffer x(n);
    kernel(static_cast<const double*>(A_view.ptr), static_cast<const double*>(y_view.ptr), m, n,
           x.data());
    return std::move(x).to_array(n);
}

}  // namespace mrv::bindings
