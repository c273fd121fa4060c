// Dense linear-algebra kernels of morvane over raw column- or row-major buffers.
//
// Every kernel works in the buffers it is given plus scratch it owns for the duration of
// the call. Sizes are LAPACK's 32-bit ints. Failures are reported by throwing
// std::runtime_error with a fixed message; LAPACK failures carry INFO after the message.
#pragma once

#define MRV_MATH_API __attribute__((visibility("default")))

namespace mrv::math {

/// Solves (K + regularize*I) * alpha = y for a symmetric positive-definite n x n K.
/// K is column-major with leading dimension n; its upper triangle is factorised in place
/// and afterwards rebuilt from the strict lower triangle, with the diagonal put back, also
/// when the factorisation or the solve fails. y is n doubles, alpha receives n doubles.
MRV_MATH_API void solve_cholesky(double* K, const double* y, int n, double* alpha,
                                 double regularize);

}  // namespace mrv::math
