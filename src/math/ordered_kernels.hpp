// The kernels for a block in either memory order, so that the module can hand a NumPy
// array of either order to LAPACK in one copy, or none. Private: the exported kernels keep
// the one order each that their contracts state, and each is its entry below with that
// order.
#pragma once

#include <cstdint>

namespace mrv::math::detail {

/// How a kernel reads its block: element (i, j) of a matrix of r rows and c columns at
/// i * c + j (row-major) or at i + j * r (column-major); for the RFP conversions, at
/// i * lda + j or at i + j * lda.
enum class matrix_order : std::uint8_t { row_major, column_major };

/// solve_qr and solve_svd with A in `order` (the exported kernels: row_major). LAPACK gets
/// the same column-major scratch either way: a column-major A is copied into it as it is,
/// a row-major one transposed.
void solve_qr(matrix_order order, const double* A, const double* y, int m, int n, double* x);
void solve_svd(matrix_order order, const double* A, const double* y, int m, int n, double* x,
               double rcond);

/// condition_number_ge with A in `order` (the exported kernel: column_major). A row-major
/// A is transposed into the column-major scratch that LAPACK factorises, so the result is
/// bit for bit that of the exported kernel on the transposed copy.
double condition_number_ge(matrix_order order, const double* A, int n);

/// full_to_rfp with A in `order` (the exported kernel: column_major). Each element of the
/// stored triangle is read where the order puts it, so a row-major A gives bit for bit what
/// the exported kernel gives on the transposed copy.
int full_to_rfp(matrix_order order, char transr, char uplo, int n, const double* A, int lda,
                double* ARF);

}  // namespace mrv::math::detail
