// LAPACK's Fortran entry points (32-bit integers) behind small C++ wrappers that return
// INFO. Private to the kernels.
#pragma once

#include <cstddef>

extern "C" {
// Trailing std::size_t arguments are the hidden lengths gfortran passes for CHARACTER
// arguments; leaving them out is undefined behaviour for the Fortran-compiled routines.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info,
             std::size_t uplo_len);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda,
             double* b, const int* ldb, int* info, std::size_t uplo_len);
void dpftrf_(const char* transr, const char* uplo, const int* n, double* a, int* info,
             std::size_t transr_len, std::size_t uplo_len);
void dpftrs_(const char* transr, const char* uplo, const int* n, const int* nrhs, const double* a,
             double* b, const int* ldb, int* info, std::size_t transr_len, std::size_t uplo_len);
void dtrttf_(const char* transr, const char* uplo, const int* n, const double* a, const int* lda,
             double* arf, int* info, std::size_t transr_len, std::size_t uplo_len);
void dtfttr_(const char* transr, const char* uplo, const int* n, const double* arf, double* a,
             const int* lda, int* info, std::size_t transr_len, std::size_t uplo_len);
void dgels_(const char* trans, const int* m, const int* n, const int* nrhs, double* a,
            const int* lda, double* b, const int* ldb, double* work, const int* lwork, int* info,
            std::size_t trans_len);
void dgelsd_(const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b,
             const int* ldb, double* s, const double* rcond, int* rank, double* work,
             const int* lwork, int* iwork, int* info);
double dlange_(const char* norm, const int* m, const int* n, const double* a, const int* lda,
               double* work, std::size_t norm_len);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgecon_(const char* norm, const int* n, const double* a, const int* lda, const double* anorm,
             double* rcond, double* work, int* iwork, int* info, std::size_t norm_len);
}

namespace mrv::math::lapack {

// Overwrites the `uplo` triangle of `a` with its Cholesky factor. A positive INFO of k means the
// leading minor of order k is not positive definite, so the factor is incomplete.
inline int potrf(char uplo, int n, double* a, int lda) {
    int info = 0;
    dpotrf_(&uplo, &n, a, &lda, &info, 1);
    return info;
}

// Needs the factor `potrf` left in `a`, with the same `uplo`; `b` holds the right-hand sides on
// entry and the solutions on return.
inline int potrs(char uplo, int n, int nrhs, const double* a, int lda, double* b, int ldb) {
    int info = 0;
    dpotrs_(&uplo, &n, &nrhs, a, &lda, b, &ldb, &info, 1);
    return info;
}

// RFP packs the triangle into n(n+1)/2 elements, 15 for n = 5, so there is no leading dimension to
// pass.
inline int pftrf(char transr, char uplo, int n, double* a) {
    int info = 0;
    dpftrf_(&transr, &uplo, &n, a, &info, 1, 1);
    return info;
}

// `transr` and `uplo` must match those given to `pftrf`, since they decide where each element of
// the factor lies.
inline int pftrs(char transr, char uplo, int n, int nrhs, const double* a, double* b, int ldb) {
    int info = 0;
    dpftrs_(&transr, &uplo, &n, &nrhs, a, b, &ldb, &info, 1, 1);
    return info;
}

// An illegal argument comes back as minus its position: n = 5 with lda = 3 gives -5.
inline int trttf(char transr, char uplo, int n, const double* a, int lda, double* arf) {
    int info = 0;
    dtrttf_(&transr, &uplo, &n, a, &lda, arf, &info, 1, 1);
    return info;
}

// `lda` is the sixth argument here, so n = 5 with lda = 3 gives -6.
inline int tfttr(char transr, char uplo, int n, const double* arf, double* a, int lda) {
    int info = 0;
    dtfttr_(&transr, &uplo, &n, arf, a, &lda, &info, 1, 1);
    return info;
}

// With `lwork` = -1 this only writes the best workspace length to `work[0]`; `solve_qr` calls it
// so first. The real call overwrites `a` and `b`, and `b` needs max(m, n) rows.
inline int gels(char trans, int m, int n, int nrhs, double* a, int lda, double* b, int ldb,
                double* work, int lwork) {
    int info = 0;
    dgels_(&trans, &m, &n, &nrhs, a, &lda, b, &ldb, work, &lwork, &info, 1);
    return info;
}

// The `lwork` = -1 query also writes the needed integer workspace length to `iwork[0]`. `s` takes
// min(m, n) singular values; those at or below `rcond` times the largest count as zero, which sets
// `rank`.
inline int gelsd(int m, int n, int nrhs, double* a, int lda, double* b, int ldb, double* s,
                 double rcond, int* rank, double* work, int lwork, int* iwork) {
    int info = 0;
    // DGELSD has no CHARACTER argument, hence no trailing length.
    dgelsd_(&m, &n, &nrhs, a, &lda, b, &ldb, s, &rcond, rank, work, &lwork, iwork, &info);
    return info;
}

// Returns the norm itself, as there is no INFO. `work` is read only for the infinity norm, which
// needs m elements.
inline double lange(char norm, int m, int n, const double* a, int lda, double* work) {
    return dlange_(&norm, &m, &n, a, &lda, work, 1);
}

// `ipiv` takes min(m, n) row indices counted from 1. A positive INFO marks an exactly zero pivot
// in a factorisation that was still completed.
inline int getrf(int m, int n, double* a, int lda, int* ipiv) {
    int info = 0;
    dgetrf_(&m, &n, a, &lda, ipiv, &info);
    return info;
}

// `a` must hold the factors from `getrf`, but `anorm` is the norm of the original matrix, so it
// has to be taken before `getrf` overwrites it. `work` needs 4n elements and `iwork` n.
inline int gecon(char norm, int n, const double* a, int lda, double anorm, double* rcond,
                 double* work, int* iwork) {
    int info = 0;
    dgecon_(&norm, &n, a, &lda, &anorm, rcond, work, iwork, &info, 1);
    return info;
}

}  // namespace mrv::math::lapack
