// The test of whether a square block is its own transpose bit for bit, by which the
// bindings decide whether a Fortran-ordered K can be worked on where it is. Private to the
// kernel library and its bindings.
#pragma once

#include <cstdint>

namespace mrv::math::detail {

/// Whether the n x n column-major block A (leading dimension lda) is its own transpose
/// bit for bit: then its bytes are the same in either order, whatever they hold (NaN
/// payloads and signed zeros included). One cache-blocked pass over the block, which ends
/// at the first block pair that differs; split over one parallel region when
/// run_in_parallel(n(n-1)/2, written_by::lapack_threads) says so.
bool bitwise_symmetric(const double* A, std::int64_t n, std::int64_t lda);

}  // namespace mrv::math::detail
