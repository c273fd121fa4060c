// The binding shared by solve_qr and solve_svd: shape checks, result, kernel call.
#pragma once

#include "bindings.hpp"

#include <stdexcept>

namespace mrv::bindings {

/// Calls `kernel(A, y, m, n, x)` on the row-major A as the caller lays it out.
template <class Kernel>
result_array solve_least_squares(const array_argument& A, const array_argument& y, Kernel kernel) {
    if (A.ndim() != 2) {
        throw std::runtime_error("A must be 2D (m x n).");
    }
    if (y.ndim() != 1 || y.shape(0) != A.shape(0)) {
        throw std::runtime_error("y must be 1D with length m (rows of A).");
    }
    const int m = narrow_extent(A.shape(0), "A");
    const int n = narrow_extent(A.shape(1), "A");
    result_buffer x(n);
    kernel(A.data(), y.data(), m, n, x.data());
    return std::move(x).to_array(n);
}

}  // namespace mrv::bindings
