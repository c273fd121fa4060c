#include "detail.hpp"
#include "lapack.hpp"
#include "mrv_math.hpp"

#include <cstdint>

namespace mrv::math {

namespace {

// Copies the strict triangle DTFTTR wrote onto the other one: column c of the source
// becomes row c of the destination. Each iteration writes only its own destination row
// and reads only the source triangle, so the columns are independent.
void mirror_triangle(bool upper_written, std::int64_t n, std::int64_t lda, double* A) {
#pragma omp parallel for schedule(static) if (detail::run_in_parallel(n * (n - 1) / 2))
    for (std::int64_t c = 0; c < n; ++c) {
        const std::int64_t first = upper_written ? 0 : c + 1;
        const std::int64_t last = upper_written ? c : n;
        for (std::int64_t r = first; r < last; ++r) {
            A[c + r * lda] = A[r + c * lda];
        }
    }
}

}  // namespace

int rfp_to_full(char transr, char uplo, int n, const double* ARF, double* A, int lda) {
    const int info = lapack::tfttr(transr, uplo, n, ARF, A, lda);
    if (info == 0) {
        mirror_triangle(uplo == 'U' || uplo == 'u', n, lda, A);
    }
    return info;
}

}  // namespace mrv::math
