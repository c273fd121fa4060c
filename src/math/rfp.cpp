// Conversions between a full column-major matrix and RFP storage.
#include "lapack.hpp"
#include "tiled_copy.hpp"

#include <morvane/mrv_math.hpp>

namespace mrv::math {

// LAPACK checks every argument and leaves ARF unwritten when one is illegal.
int full_to_rfp(char transr, char uplo, int n, const double* A, int lda, double* ARF) {
    return lapack::trttf(transr, uplo, n, A, lda, ARF);
}

int rfp_to_full(char transr, char uplo, int n, const double* ARF, double* A, int lda) {
    const int info = lapack::tfttr(transr, uplo, n, ARF, A, lda);
    if (info == 0) {
        // DTFTTR wrote the `uplo` triangle; the other one becomes its mirror image.
        const bool upper_written = uplo == 'U' || uplo == 'u';
        detail::mirror_triangle(A, n, lda,
                                upper_written ? detail::triangle::upper : detail::triangle::lower);
    }
    return info;
}

}  // namespace mrv::math
