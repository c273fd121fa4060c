// The kernels' cache-aware copy engine: straight, transposed and mirror copies of
// column-major blocks. Private to the kernel library.
//
// Copying a column onto a row one element at a time strides by a whole column on one side:
// a cache miss per element, a TLB miss too at large orders, and cache-set conflicts when
// the leading dimension is near a multiple of 4 KiB. The engine copies in blocks of tiles
// instead (tile_movers.hpp), so that both sides of a tile stay in the first-level cache
// while it is copied, and both sides of a block in the second-level cache and the TLB;
// large destinations it writes past the caches, in whole lines; large copies it splits over
// a parallel region. Its constants, and where they come from, are in copy_tuning.hpp.
// Every block it is given is aligned to doubles, as a double* must be (the bindings hand a
// misaligned argument's kernel an aligned copy), so every streamed store takes whole doubles.
#pragma once

#include "parallel.hpp"
#include "tile_movers.hpp"

#include <omp.h>

#include <cstdint>

namespace mrv::math::detail {

/// The grid on the cache lines of `to` (leading dimension ld) where all its columns start
/// at the same place in a line; the plain grid otherwise.
grid line_grid(const double* to, std::int64_t ld);

/// How the straight runs of copies into a destination of `elements` doubles store, the
/// copy split over a parallel region or not: streamed only for destinations of min_bytes
/// or more on one thread, beyond the second-level caches of a few cores, or beyond the
/// team's. Streamed, each run writes its whole cache lines past the caches and its
/// partial ones through them.
stores stores_for(std::int64_t elements, bool parallel,
                  std::int64_t min_bytes = tuning::min_streamed_bytes);

/// The parallel case of run_blocks: an equal run of [0, count) for each thread of one
/// parallel region of parallel_threads() threads, on OpenBLAS's pool where
/// regions_on_blas_pool() says, each run's streamed stores made visible. Out of line, so that
/// the serial case stays as short as a call at n = 1 needs.
template <class Work>
[[gnu::noinline]] void run_blocks_in_parallel(std::int64_t count, const Work& work) {
    const auto run = [&work](std::int64_t first, std::int64_t end) {
        work(first, end);
        fence_streamed_stores();
    };
    if (regions_on_blas_pool()) {
        const region_part part = [](const void* context, std::int64_t first, std::int64_t end) {
            (*static_cast<const decltype(run)*>(context))(first, end);
        };
        run_on_blas_pool(count, part, &run);
        return;
    }
#pragma omp parallel num_threads(parallel_threads())
    {
        const std::int64_t team = omp_get_num_threads();
        const std::int64_t member = omp_get_thread_num();
        run(count * member / team, count * (member + 1) / team);
    }
}

/// Runs work(first, end) on the runs of blocks [first, end) that make up [0, count): the
/// whole on the calling thread, or, when `parallel` says, split over a parallel region
/// (run_blocks_in_parallel). Each run's streamed stores are made visible before the call
/// returns.
template <class Work>
void run_blocks(std::int64_t count, bool parallel, const Work& work) {
    if (parallel) {
        run_blocks_in_parallel(count, work);
        return;
    }
    work(std::int64_t{0}, count);
    fence_streamed_stores();
}

/// How many blocks of tuning::block_order cover n rows or columns.
constexpr std::int64_t block_count(std::int64_t n) {
    return (n + tuning::block_order - 1) / tuning::block_order;
}

/// The pairs (a, b), a <= b < count, of a triangle of blocks, numbered (0, 0), (0, 1), ...,
/// (0, count - 1), (1, 1), and so on: consecutive pairs share a, so that a walk in that
/// order keeps reading the same source columns. Calls visit(a, b) for the pairs [begin,
/// end), in order, until it returns false; returns whether every call returned true.
template <class Visit>
bool for_each_block_pair(std::int64_t count, std::int64_t begin, std::int64_t end,
                         const Visit& visit) {
    if (begin >= end) {
        return true;  // also count = 0, which has no pair to start at
    }
    std::int64_t a = 0;
    std::int64_t first_of_a = 0;
    while (first_of_a + count - a <= begin) {
        first_of_a += count - a;
        ++a;
    }
    std::int64_t b = a + begin - first_of_a;
    for (std::int64_t pair = begin; pair < end; ++pair) {
        if (!visit(a, b)) {
            return false;
        }
        if (++b == count) {
            ++a;
            b = a;
        }
    }
    return true;
}

/// Whether the lines of each tile of a transposing copy from `from` (leading dimension
/// from_ld) and those it writes at `to` (to_ld) fall into the same few sets of the
/// first-level cache all along the copy: both leading dimensions one double past a multiple
/// of 4 KiB keep the two sides at the distance of their first elements, here under two lines.
bool tile_sides_share_sets(const double* from, std::int64_t from_ld, const double* to,
                           std::int64_t to_ld);

/// to(j, i) = from(i, j) for the column-major rows x columns block `from`, columns at most
/// tuning::block_order, as transpose_block through the caches, but a few rows at a time
/// through a buffer whose columns spread over the first-level cache's sets: each piece's
/// tiles are transposed into the buffer, then copied out in runs down the columns of `to`,
/// so that neither step has both sides of a tile in the same sets.
void transpose_block_through_buffer(const double* from, std::int64_t from_ld, std::int64_t rows,
                                    std::int64_t columns, double* to, std::int64_t to_ld);

/// Whether a transposing copy of `elements` doubles asks for each block's lines, both
/// sides, before it walks the block (from tuning::min_prefetched_bytes on).
bool asks_for_blocks(std::int64_t elements);

/// Asks for every line of both sides of a block about to be transposed, the column-major
/// rows x columns block `from` and the columns x rows block `to`, column by column: a
/// pattern the hardware's prefetchers follow, where the transposing walk that comes next
/// reads one line from each of many columns, which they do not.
void prefetch_transposed_block(const double* from, std::int64_t from_ld, std::int64_t rows,
                               std::int64_t columns, const double* to, std::int64_t to_ld);

/// to(j, i) = from(i, j) for the column-major rows x columns block `from` (leading
/// dimension from_ld), into the column-major columns x rows block `to` (leading dimension
/// to_ld). The two blocks must not overlap. Runs on the calling thread. Returns whether
/// every value copied is finite: each block is tested just after it is copied, while it is
/// still in the second-level cache, so the test costs no pass of its own over memory.
bool transpose_copy(const double* from, std::int64_t from_ld, std::int64_t rows,
                    std::int64_t columns, double* to, std::int64_t to_ld);

/// to(i, j) = from[i * row_step + j * column_step] for every i <= j < n, into the
/// column-major n x n block `to` (leading dimension n): the triangle that LAPACK's
/// upper-triangle routines read, gathered from a matrix of doubles laid out with any steps.
/// Block by block, each block's columns copied straight where the source's columns are
/// contiguous (row_step 1), its tiles transposed where its rows are (column_step 1), its
/// elements one by one otherwise. The diagonal blocks' parts below the diagonal may be
/// written too, no other part of the strict lower triangle. One parallel region when
/// run_in_parallel(n(n + 1)/2, written_by::lapack_threads) says so: LAPACK reads the copy
/// next.
void gather_upper_triangle(const double* from, std::int64_t row_step, std::int64_t column_step,
                           std::int64_t n, double* to);

/// A(j, i) = A(i, j) for every (i, j) in the strict `source` triangle of the column-major
/// n x n block A (leading dimension lda), which makes the block symmetric; the diagonal,
/// the source triangle and rows n to lda - 1 are not written. `kind` says how it stores
/// (streamed: for lines that OpenBLAS's threads have just written, or that are beyond the
/// caches), `writer` who wrote A last. One OpenMP parallel region, the blocks split evenly
/// over parallel_threads(), when run_in_parallel(n(n-1)/2, writer) says so; otherwise a
/// plain loop on the calling thread that never enters the OpenMP runtime.
void mirror_triangle(double* A, std::int64_t n, std::int64_t lda, triangle source, stores kind,
                     written_by writer);

/// How many mirror copies have run as a parallel region in this process.
std::uint64_t parallel_mirror_copies() noexcept;

/// The smallest order n whose mirror copy of a block written by `writer` runs as a parallel
/// region with the OpenBLAS loaded, in a process not forked.
std::int64_t min_parallel_mirror_order(written_by writer) noexcept;

}  // namespace mrv::math::detail
