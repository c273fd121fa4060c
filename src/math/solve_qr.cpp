/*
 * Solves least squares with LAPACK's DGELS, run as a callback whose info goes back to the shared
 * driver.
 */
#include "lapack.hpp"
#include "least_squares.hpp"
#include "mrv_math.hpp"

namespace mrv::math {

void solve_qr(const double* A, const double* y, int m, int n, double* x) {
    detail::solve_least_squares(
        A, y, m, n, x, "DGELS failed, info=", [m, n](double* a, double* b, int ldb) {
            double optimal = 0.0;
            // Length -1 only asks for the workspace size, returned in optimal; a is not factorised
            // yet.
            lapack::gels('N', m, n, 1, a, m, b, ldb, &optimal, -1);
            const int lwork = detail::workspace_length(optimal);
            const auto work = detail::uninitialised_scratch<double>(detail::count(lwork));
            return lapack::gels('N', m, n, 1, a, m, b, ldb, work.get(), lwork);
        });
}

}  // namespace mrv::math
