/*
 * Solves least squares through DGELSD's singular value decomposition, in a callback that first
 * asks for its workspace sizes and then runs.
 */
#include "lapack.hpp"
#include "least_squares.hpp"
#include "mrv_math.hpp"

#include <algorithm>

namespace mrv::math {

void solve_svd(const double* A, const double* y, int m, int n, double* x, double rcond) {
    detail::solve_least_squares(
        A, y, m, n, x, "DGELSD failed, info=", [m, n, rcond](double* a, double* b, int ldb) {
            // One value per min(m, n), so 3 for m = 5 and n = 3; they are dropped when the
            // callback returns.
            const auto singular_values =
                detail::uninitialised_scratch<double>(detail::count(std::min(m, n)));
            int rank = 0;  // not reported to the caller
            double optimal = 0.0;
            int optimal_iwork = 0;
            // This query fills both optimal and optimal_iwork, since the integer workspace has a
            // size of its own.
            lapack::gelsd(m, n, 1, a, m, b, ldb, singular_values.get(), rcond, &rank, &optimal, -1,
                          &optimal_iwork);
            const int lwork = detail::workspace_length(optimal);
            const auto work = detail::uninitialised_scratch<double>(detail::count(lwork));
            const auto iwork = detail::uninitialised_scratch<int>(detail::count(optimal_iwork));
            return lapack::gelsd(m, n, 1, a, m, b, ldb, singular_values.get(), rcond, &rank,
                                 work.get(), lwork, iwork.get());
        });
}

}  // namespace mrv::math
