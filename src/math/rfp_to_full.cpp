#include "lapack.hpp"
#include "mrv_math.hpp"
#include "tiled_copy.hpp"

namespace mrv::math {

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
