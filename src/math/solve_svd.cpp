#include "lapack.hpp"
#include "least_squares.hpp"
#include "mrv_math.hpp"

#include <algorithm>
#include <vector>

namespace mrv::math {

void solve_svd(const double* A, const double* y, int m, int n, double* x, double rcond) {
    detail::solve_least_squares(
        A, y, m, n, x, "DGELSD failed, info=", [m, n, rcond](double* a, double* b, int ldb) {
            std::vector<double> singular_values(detail::count(std::min(m, n)));
            int rank = 0;  // not reported to the caller
            double optimal = 0.0;
            int optimal_iwork = 0;
            lapack::gelsd(m, n, 1, a, m, b, ldb, singular_values.data(), rcond, &rank, &optimal, -1,
                          &optimal_iwork);
            const int lwork = detail::workspace_length(optimal);
            std::vector<double> work(detail::count(lwork));
            std::vector<int> iwork(detail::count(optimal_iwork));
            return lapack::gelsd(m, n, 1, a, m, b, ldb, singular_values.data(), rcond, &rank,
                                 work.data(), lwork, iwork.data());
        });
}

}  // namespace mrv::math
