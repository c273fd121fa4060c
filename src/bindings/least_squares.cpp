// The least-squares solvers: A as the caller lays it out, row i is equation i, in either
// memory order.
#include "any_order.hpp"
#include "bindings.hpp"

#include <morvane/mrv_math.hpp>

#include <stdexcept>

namespace mrv::bindings {

namespace {

// Shape checks, result and `kernel(A, y, m, n, x)`, shared by both solvers.
template <class Kernel>
result_array least_squares(const any_order_argument& A, const array_argument& y, Kernel kernel) {
    const py::array& array = A.array();
    if (array.ndim() != 2) {
        throw std::runtime_error("A must be 2D (m x n).");
    }
    if (y.ndim() != 1 || y.shape(0) != array.shape(0)) {
        throw std::runtime_error("y must be 1D with length m (rows of A).");
    }
    const int m = narrow_extent(array.shape(0), "A");
    const int n = narrow_extent(array.shape(1), "A");
    result_buffer x(n);
    kernel(kernel_order(A, math::detail::matrix_order::row_major), A.data(), y.data(), m, n,
           x.data());
    return std::move(x).to_array(n);
}

}  // namespace

result_array solve_qr(any_order_argument A, array_argument y) {
    return least_squares(A, y, math::detail::solve_qr);
}

result_array solve_svd(any_order_argument A, array_argument y, double_argument rcond) {
    return least_squares(
        A, y,
        [rcond](math::detail::matrix_order order, const double* a, const double* b, int m, int n,
                double* x) { math::detail::solve_svd(order, a, b, m, n, x, rcond); });
}

}  // namespace mrv::bindings
