// The structure both least-squares kernels share: checks, the column-major copy of the
// row-major A, the right-hand side padded to max(m, n), and the result. Private.
#pragma once

#include "detail.hpp"
#include "tiled_copy.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace mrv::math::detail {

/// The workspace length a LAPACK query reported, truncated toward zero as LAPACK means it.
/// A negative one is left for uninitialised_scratch to refuse with std::length_error.
inline int workspace_length(double reported) {
    if (!(reported < static_cast<double>(std::numeric_limits<int>::max()) + 1.0)) {
        throw std::length_error("LAPACK workspace query reported an unusable size");
    }
    return static_cast<int>(reported);
}

inline std::size_t count(int length) { return static_cast<std::size_t>(length); }

/// Solves with `driver(a, b, ldb)`, which runs the LAPACK driver on the column-major copy a
/// (leading dimension m) and the right-hand side b (leading dimension ldb = max(m, n)), and
/// returns its INFO. On success the first n entries of b are the solution.
template <class Driver>
void solve_least_squares(const double* A, const double* y, int m, int n, double* x,
                         const char* failure_prefix, Driver driver) {
    if (m <= 0 || n <= 0) {
        throw std::runtime_error("m and n must be > 0");
    }
    if (y == nullptr || x == nullptr || A == nullptr) {
        throw std::runtime_error("null pointer");
    }
    const std::size_t rows = count(m);
    const std::size_t columns = count(n);
    // The row-major A is the column-major n x m block of its transpose.
    const auto a = uninitialised_scratch<double>(rows * columns);
    // LAPACK's scaling loops forever on an infinity (DGELSD) or passes NaN off as a
    // solution, so non-finite data never reaches it; the copy tests A as it goes.
    if (!transpose_copy(A, n, n, m, a.get(), m)) {
        throw std::runtime_error("A contains NaN or infinity");
    }
    if (!std::all_of(y, y + rows, [](double value) { return std::isfinite(value); })) {
        throw std::runtime_error("y contains NaN or infinity");
    }
    // Rows m to n - 1 of b need no zeros: DGELS and DGELSD set them before reading them.
    const int ldb = std::max(m, n);
    const auto b = uninitialised_scratch<double>(count(ldb));
    std::copy_n(y, rows, b.get());

    check_info(failure_prefix, driver(a.get(), b.get(), ldb));
    std::copy_n(b.get(), columns, x);
}

}  // namespace mrv::math::detail
