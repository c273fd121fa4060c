// Dense linear-algebra kernels of morvane over raw column- or row-major buffers.
//
// Every kernel works in the buffers it is given plus scratch it owns for the duration of
// the call. Sizes are LAPACK's 32-bit ints. Failures are reported by throwing
// std::runtime_error with a fixed message, LAPACK failures with INFO appended; the two
// RFP conversions instead return LAPACK's INFO and never throw.
#pragma once

#define MRV_MATH_API __attribute__((visibility("default")))

namespace mrv::math {

/// Solves (K + regularize*I) * alpha = y for a symmetric positive-definite n x n K.
/// K is column-major with leading dimension n; its upper triangle is factorised in place
/// and afterwards rebuilt from the strict lower triangle, with the diagonal put back, also
/// when the factorisation or the solve fails. y is n doubles, alpha receives n doubles.
MRV_MATH_API void solve_cholesky(double* K, const double* y, int n, double* alpha,
                                 double regularize);

/// Solves (K + l2*I) * alpha = y for a symmetric positive-definite n x n K held in RFP
/// storage (n(n+1)/2 doubles) with the letters `uplo` ('U' or 'L', either case) and
/// `transr` (only 'N'). l2 is added to the packed diagonal, and K_rfp keeps the Cholesky
/// factor of K + l2*I afterwards.
MRV_MATH_API void solve_cholesky_rfp(double* K_rfp, const double* y, int n, double* alpha,
                                     double l2, char uplo, char transr);

/// Packs the `uplo` triangle of the column-major n x n block A (leading dimension lda)
/// into ARF (n(n+1)/2 doubles) in RFP storage with the letters `transr` and `uplo`, the
/// arrangement of LAPACK's DTRTTF, bit for bit. Only that triangle of A is read. Returns 0,
/// or for an illegal argument LAPACK's INFO from DTRTTF, -i for the i-th, with ARF
/// unwritten. Never throws. Positions are 64-bit: orders from 46341 on, where DTRTTF's own
/// arithmetic overflows, are packed right. Large orders run as an OpenMP parallel region.
MRV_MATH_API int full_to_rfp(char transr, char uplo, int n, const double* A, int lda, double* ARF);

/// Unpacks the RFP array ARF into the column-major n x n block A (leading dimension lda),
/// both triangles, so that A holds the whole symmetric matrix: DTFTTR's triangle and its
/// mirror image, bit for bit. Rows n to lda - 1 are not touched. Returns 0, or for an
/// illegal argument LAPACK's INFO from DTFTTR with A unwritten. Never throws. 64-bit
/// positions and a parallel region for large orders, as full_to_rfp.
MRV_MATH_API int rfp_to_full(char transr, char uplo, int n, const double* ARF, double* A, int lda);

/// x (n doubles) minimising ||A x - y||_2 for m >= n, or the minimum-norm solution of
/// A x = y for m < n, by QR or LQ (DGELS). A is m x n in row-major order and is not
/// modified; y is m doubles. A NaN or an infinity in A or y is refused before LAPACK runs.
/// A is assumed to have full rank; only an exactly zero diagonal element of the triangular
/// factor fails (with DGELS's INFO), a numerically rank-deficient A gives huge values.
MRV_MATH_API void solve_qr(const double* A, const double* y, int m, int n, double* x);

/// As solve_qr, by divide-and-conquer SVD (DGELSD): singular values at or below
/// rcond * sigma_max count as zero (rcond <= 0 or >= 1: machine precision), so a
/// rank-deficient A gets the minimum-norm solution at its effective rank.
MRV_MATH_API void solve_svd(const double* A, const double* y, int m, int n, double* x,
                            double rcond);

/// Estimate of the 1-norm condition number of the column-major n x n matrix A (not
/// modified), from its LU factors (DGETRF, DGECON). An exactly singular A fails with
/// DGETRF's INFO; a zero or NaN reciprocal estimate gives the largest finite double.
MRV_MATH_API double condition_number_ge(const double* A, int n);

}  // namespace mrv::math
