// Whether a square block is its own transpose bit for bit: a pass of compares over the
// strict lower triangle and its mirror image, cache-blocked as the transposing copies are.
#include "symmetry.hpp"

#include "copy_tuning.hpp"
#include "parallel.hpp"
#include "prefetch.hpp"
#include "tiled_copy.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>

namespace mrv::math::detail {

namespace {

// Blocks and tiles of the copy engine's sizes: a block's two sides stay in the
// second-level cache and its pages in the TLB while it is compared, a tile's in the
// first-level cache, each column of a tile one cache line, so that a leading dimension of
// whole pages, whose columns share a few sets of the 8-way first-level cache, still leaves
// both sides there.
using tuning::block_order;
using tuning::tile_order;

// The bits in which element (i, j) differs from element (j, i), for every i in
// [i0, i1) and j in [j0, j1) with i > j, OR-ed into one word.
std::uint64_t differing_bits(const double* A, std::int64_t lda, std::int64_t i0, std::int64_t i1,
                             std::int64_t j0, std::int64_t j1) {
    std::uint64_t differ = 0;
    for (std::int64_t j = j0; j < j1; ++j) {
        for (std::int64_t i = std::max(i0, j + 1); i < i1; ++i) {
            differ |= std::bit_cast<std::uint64_t>(A[i + j * lda]) ^
                      std::bit_cast<std::uint64_t>(A[j + i * lda]);
        }
    }
    return differ;
}

// The same for a whole tile below the diagonal, at rows [i0, i0 + 8) and columns
// [j0, j0 + 8): two of its columns at a time are turned into two rows in registers and
// compared with the two rows of its mirror, which lie along columns of A.
__m128i differing_bits_of_tile(const double* A, std::int64_t lda, std::int64_t i0,
                               std::int64_t j0) {
    __m128i differ = _mm_setzero_si128();
    for (std::int64_t c = 0; c < tile_order; c += 2) {
        const double* const left = A + i0 + (j0 + c) * lda;
        const double* const right = left + lda;
        for (std::int64_t r = 0; r < tile_order; r += 2) {
            const __m128d column = _mm_loadu_pd(left + r);
            const __m128d next_column = _mm_loadu_pd(right + r);
            const double* const mirror = A + j0 + c + (i0 + r) * lda;
            const __m128d row = _mm_unpacklo_pd(column, next_column);
            const __m128d next_row = _mm_unpackhi_pd(column, next_column);
            differ = _mm_or_si128(differ, _mm_xor_si128(_mm_castpd_si128(row),
                                                        _mm_castpd_si128(_mm_loadu_pd(mirror))));
            differ =
                _mm_or_si128(differ, _mm_xor_si128(_mm_castpd_si128(next_row),
                                                   _mm_castpd_si128(_mm_loadu_pd(mirror + lda))));
        }
    }
    return differ;
}

// Whether the strict lower part of the block at rows [i0, i1) and columns [j0, j1), i0 >=
// j0, mirrors the block at rows [j0, j1) and columns [i0, i1): tile by tile, down each
// column of tiles, whole tiles in registers and the rest (the diagonal's, the edges')
// element by element. Down a column of tiles the mirror's lines lie one in each column of
// A, a pattern the hardware's prefetchers follow badly; asked for first, column by column,
// the mirror block is in the caches when it is compared (tuning::prefetch_mirror_blocks).
bool block_mirrors(const double* A, std::int64_t lda, std::int64_t i0, std::int64_t i1,
                   std::int64_t j0, std::int64_t j1) {
    if (tuning::prefetch_mirror_blocks) {
        prefetch_block(A + j0 + i0 * lda, lda, j1 - j0, i1 - i0);
    }
    __m128i differ = _mm_setzero_si128();
    std::uint64_t differ_elements = 0;
    for (std::int64_t j = j0; j < j1; j += tile_order) {
        const std::int64_t j_end = std::min(j + tile_order, j1);
        for (std::int64_t i = std::max(i0, j); i < i1; i += tile_order) {
            const std::int64_t i_end = std::min(i + tile_order, i1);
            const bool whole = i >= j_end && i_end - i == tile_order && j_end - j == tile_order;
            if (whole) {
                differ = _mm_or_si128(differ, differing_bits_of_tile(A, lda, i, j));
            } else {
                differ_elements |= differing_bits(A, lda, i, i_end, j, j_end);
            }
        }
    }
    alignas(16) std::uint64_t halves[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(halves), differ);
    return (halves[0] | halves[1] | differ_elements) == 0;
}

}  // namespace

bool bitwise_symmetric(const double* A, std::int64_t n, std::int64_t lda) {
    const std::int64_t blocks = block_count(n);
    // Read before DPOTRF, where the restore after the last one wrote: the pass splits over
    // a parallel region on the rule for those lines, on OpenBLAS's own threads where it
    // runs on GNU OpenMP (tuning::min_parallel_elements_after_lapack).
    const bool parallel = run_in_parallel(n * (n - 1) / 2, written_by::lapack_threads);
    std::atomic<bool> differs{false};
    // Each run of block pairs (block column, block row) compared in turn, until any run finds
    // a difference.
    run_blocks(blocks * (blocks + 1) / 2, parallel, [&](std::int64_t first, std::int64_t end) {
        for_each_block_pair(blocks, first, end, [&](std::int64_t column, std::int64_t row) {
            const std::int64_t j = column * block_order;
            const std::int64_t i = row * block_order;
            if (differs.load(std::memory_order_relaxed) ||
                !block_mirrors(A, lda, i, std::min(i + block_order, n), j,
                               std::min(j + block_order, n))) {
                differs.store(true, std::memory_order_relaxed);
                return false;
            }
            return true;
        });
    });
    return !differs.load(std::memory_order_relaxed);
}

}  // namespace mrv::math::detail
