/*
 * Solves least squares by SVD through the same wrapper as solve_qr.
 */
#include "bindings.hpp"
#include "least_squares.hpp"
#include "mrv_math.hpp"

namespace mrv::bindings {

result_array solve_svd(array_argument A, array_argument y, double rcond) {
    // The capture carries rcond, for which the five-argument callback has no place.
    return solve_least_squares(A, y,
                               [rcond](const double* a, const double* b, int m, int n, double* x) {
                                   math::solve_svd(a, b, m, n, x, rcond);
                               });
}

}  // namespace mrv::bindings
