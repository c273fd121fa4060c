// Least squares and minimum norm: QR/LQ (DGELS) and divide-and-conquer SVD (DGELSD) on a
// column-major copy of A, which comes in either order.
#include "detail.hpp"
#include "lapack.hpp"
#include "ordered_kernels.hpp"
#include "scratch.hpp"
#include "tiled_copy.hpp"

#include <morvane/mrv_math.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace mrv::math {

using detail::matrix_order;

namespace {

// The workspace length a LAPACK query reported, truncated toward zero as LAPACK means it.
// A negative one is left for uninitialised_scratch to refuse with std::length_error.
int workspace_length(double reported) {
    if (!(reported < static_cast<double>(std::numeric_limits<int>::max()) + 1.0)) {
        throw std::length_error("LAPACK workspace query reported an unusable size");
    }
    return static_cast<int>(reported);
}

// to[0, count) = from[0, count); returns whether every value is finite, tested as it is
// copied.
bool copy_finite(const double* __restrict from, std::size_t count, double* __restrict to) {
    bool finite = true;
    for (std::size_t i = 0; i < count; ++i) {
        to[i] = from[i];
        finite &= std::isfinite(from[i]);
    }
    return finite;
}

// a = A as the column-major m x n block (leading dimension m) that LAPACK takes; returns
// whether every value is finite.
bool column_major_copy(matrix_order order, const double* A, int m, int n, double* a) {
    if (order == matrix_order::column_major) {
        return copy_finite(A, detail::to_size(m) * detail::to_size(n), a);
    }
    // The row-major A is the column-major n x m block of its transpose.
    return detail::transpose_copy(A, n, n, m, a, m);
}

// What both solvers share: the checks, the column-major copy of A, the right-hand side
// padded to max(m, n), and the result. `driver(a, b, ldb)` runs the LAPACK driver on the
// copy a (leading dimension m) and the right-hand side b (leading dimension
// ldb = max(m, n)) and returns its INFO; on success the first n entries of b are x.
template <class Driver>
void solve_with_driver(matrix_order order, const double* A, const double* y, int m, int n,
                       double* x, const char* failure_prefix, Driver driver) {
    if (m <= 0 || n <= 0) {
        throw std::runtime_error("m and n must be > 0");
    }
    if (y == nullptr || x == nullptr || A == nullptr) {
        throw std::runtime_error("null pointer");
    }
    const std::size_t rows = detail::to_size(m);
    const std::size_t columns = detail::to_size(n);
    const auto a = detail::uninitialised_scratch<double>(rows * columns);
    // LAPACK's scaling loops forever on an infinity (DGELSD) or passes NaN off as a
    // solution, so non-finite data never reaches it; the copy tests A as it goes.
    if (!column_major_copy(order, A, m, n, a.get())) {
        throw std::runtime_error("A contains NaN or infinity");
    }
    if (!std::all_of(y, y + rows, [](double value) { return std::isfinite(value); })) {
        throw std::runtime_error("y contains NaN or infinity");
    }
    // Rows m to n - 1 of b need no zeros: DGELS and DGELSD set them before reading them.
    const int ldb = std::max(m, n);
    const auto b = detail::uninitialised_scratch<double>(detail::to_size(ldb));
    std::copy_n(y, rows, b.get());

    detail::check_info(failure_prefix, driver(a.get(), b.get(), ldb));
    std::copy_n(b.get(), columns, x);
}

}  // namespace

namespace detail {

void solve_qr(matrix_order order, const double* A, const double* y, int m, int n, double* x) {
    solve_with_driver(
        order, A, y, m, n, x, "DGELS failed, info=", [m, n](double* a, double* b, int ldb) {
            double optimal = 0.0;
            lapack::gels('N', m, n, 1, a, m, b, ldb, &optimal, -1);
            const int lwork = workspace_length(optimal);
            const auto work = detail::uninitialised_scratch<double>(detail::to_size(lwork));
            return lapack::gels('N', m, n, 1, a, m, b, ldb, work.get(), lwork);
        });
}

void solve_svd(matrix_order order, const double* A, const double* y, int m, int n, double* x,
               double rcond) {
    solve_with_driver(
        order, A, y, m, n, x, "DGELSD failed, info=", [m, n, rcond](double* a, double* b, int ldb) {
            // DGELSD would take a NaN threshold as no truncation at all. Tested after A and y,
            // so that the data's own errors come first.
            if (std::isnan(rcond)) {
                throw std::runtime_error("rcond is NaN");
            }
            const auto singular_values =
                detail::uninitialised_scratch<double>(detail::to_size(std::min(m, n)));
            int rank = 0;  // not reported to the caller
            double optimal = 0.0;
            int optimal_iwork = 0;
            lapack::gelsd(m, n, 1, a, m, b, ldb, singular_values.get(), rcond, &rank, &optimal, -1,
                          &optimal_iwork);
            const int lwork = workspace_length(optimal);
            const auto work = detail::uninitialised_scratch<double>(detail::to_size(lwork));
            const auto iwork = detail::uninitialised_scratch<int>(detail::to_size(optimal_iwork));
            return lapack::gelsd(m, n, 1, a, m, b, ldb, singular_values.get(), rcond, &rank,
                                 work.get(), lwork, iwork.get());
        });
}

}  // namespace detail

void solve_qr(const double* A, const double* y, int m, int n, double* x) {
    detail::solve_qr(detail::matrix_order::row_major, A, y, m, n, x);
}

void solve_svd(const double* A, const double* y, int m, int n, double* x, double rcond) {
    detail::solve_svd(detail::matrix_order::row_major, A, y, m, n, x, rcond);
}

}  // namespace mrv::math
