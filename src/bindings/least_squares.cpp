// The least-squares solvers: A as the caller lays it out, row i is equation i.
#include "bindings.hpp"

#include <morvane/mrv_math.hpp>

#include <stdexcept>

namespace mrv::bindings {

namespace {

// Shape checks, result and `kernel(A, y, m, n, x)`, shared by both solvers.
template <class Kernel>
result_array least_squares(const array_argument& A, const array_argument& y, Kernel kernel) {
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

}  // namespace

result_array solve_qr(array_argument A, array_argument y) {
    return least_squares(A, y, math::solve_qr);
}

result_array solve_svd(array_argument A, array_argument y, double_argument rcond) {
    return least_squares(A, y, [rcond](const double* a, const double* b, int m, int n, double* x) {
        math::solve_svd(a, b, m, n, x, rcond);
    });
}

}  // namespace mrv::bindings
