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
}

namespace mrv::math::lapack {

inline int potrf(char uplo, int n, double* a, int lda) {
    int info = 0;
    dpotrf_(&uplo, &n, a, &lda, &info, 1);
    return info;
}

inline int potrs(char uplo, int n, int nrhs, const double* a, int lda, double* b, int ldb) {
    int info = 0;
    dpotrs_(&uplo, &n, &nrhs, a, &lda, b, &ldb, &info, 1);
    return info;
}

inline int pftrf(char transr, char uplo, int n, double* a) {
    int info = 0;
    dpftrf_(&transr, &uplo, &n, a, &info, 1, 1);
    return info;
}

inline int pftrs(char transr, char uplo, int n, int nrhs, const double* a, double* b, int ldb) {
    int info = 0;
    dpftrs_(&transr, &uplo, &n, &nrhs, a, b, &ldb, &info, 1, 1);
    return info;
}

inline int trttf(char transr, char uplo, int n, const double* a, int lda, double* arf) {
    int info = 0;
    dtrttf_(&transr, &uplo, &n, a, &lda, arf, &info, 1, 1);
    return info;
}

inline int tfttr(char transr, char uplo, int n, const double* arf, double* a, int lda) {
    int info = 0;
    dtfttr_(&transr, &uplo, &n, arf, a, &lda, &info, 1, 1);
    return info;
}

}  // namespace mrv::math::lapack
