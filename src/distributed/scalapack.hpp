// The BLACS and ScaLAPACK entry points the distributed solve calls, which Debian's
// ScaLAPACK ships without a header. Private to the distributed library.
#pragma once

#include <mpi.h>

#include <cstddef>

extern "C" {
// BLACS's C interface.
int Csys2blacs_handle(MPI_Comm comm);
void Cfree_blacs_system_handle(int handle);
void Cblacs_gridinit(int* context, const char* order, int rows, int cols);
void Cblacs_gridinfo(int context, int* rows, int* cols, int* row, int* col);
void Cblacs_gridexit(int context);

// ScaLAPACK's Fortran entry points; trailing std::size_t arguments are the hidden lengths
// of CHARACTER arguments.
int numroc_(const int* n, const int* nb, const int* iproc, const int* isrcproc, const int* nprocs);
void descinit_(int* desc, const int* m, const int* n, const int* mb, const int* nb,
               const int* irsrc, const int* icsrc, const int* context, const int* lld, int* info);
void pdpotrf_(const char* uplo, const int* n, double* a, const int* ia, const int* ja,
              const int* desca, int* info, std::size_t uplo_len);
void pdpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* ia,
              const int* ja, const int* desca, double* b, const int* ib, const int* jb,
              const int* descb, int* info, std::size_t uplo_len);
}

namespace mrv::dist::scalapack {

/// ScaLAPACK's array descriptor.
using descriptor = int[9];

inline int numroc(int n, int block, int process, int processes) {
    const int source = 0;
    return numroc_(&n, &block, &process, &source, &processes);
}

inline int descinit(descriptor& desc, int rows, int cols, int block_rows, int block_cols,
                    int context, int leading_dimension) {
    const int source = 0;
    int info = 0;
    descinit_(desc, &rows, &cols, &block_rows, &block_cols, &source, &source, &context,
              &leading_dimension, &info);
    return info;
}

inline int potrf(char uplo, int n, double* a, const descriptor& desc) {
    const int one = 1;
    int info = 0;
    pdpotrf_(&uplo, &n, a, &one, &one, desc, &info, 1);
    return info;
}

inline int potrs(char uplo, int n, int nrhs, const double* a, const descriptor& desc_a, double* b,
                 const descriptor& desc_b) {
    const int one = 1;
    int info = 0;
    pdpotrs_(&uplo, &n, &nrhs, a, &one, &one, desc_a, b, &one, &one, desc_b, &info, 1);
    return info;
}

}  // namespace mrv::dist::scalapack
