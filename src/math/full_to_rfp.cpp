#include "lapack.hpp"
#include "mrv_math.hpp"

namespace mrv::math {

// LAPACK checks every argument and leaves ARF unwritten when one is illegal.
int full_to_rfp(char transr, char uplo, int n, const double* A, int lda, double* ARF) {
    return lapack::trttf(transr, uplo, n, A, lda, ARF);
}

}  // namespace mrv::math
