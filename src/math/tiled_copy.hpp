// Cache-blocked transposing copies shared by the kernels. Private to the kernel library.
//
// Copying a column onto a row one element at a time strides by a whole column on one side:
// a cache miss per element, a TLB miss too at large orders, and cache-set conflicts when
// the leading dimension is a power of two. These copies go in blocks of tiles instead, so
// that both sides of a tile stay in the first-level cache while it is copied, and both
// sides of a block in the second-level cache and the TLB.
#pragma once

#include <cstdint>

namespace mrv::math::detail {

/// The strict triangle of a square block that a mirror copy reads.
enum class triangle : std::uint8_t { lower, upper };

/// How a mirror copy writes: through the caches, or past them with non-temporal stores,
/// for lines that OpenBLAS's threads have just written (and so as run_in_parallel says
/// for those). Streamed, every destination cache line that lies wholly in the destination
/// triangle is written in one go; the elements that share a line with the diagonal or the
/// source triangle get plain stores.
enum class stores : std::uint8_t { cached, streaming };

/// to(j, i) = from(i, j) for the column-major rows x columns block `from` (leading
/// dimension from_ld), into the column-major columns x rows block `to` (leading dimension
/// to_ld). The two blocks must not overlap. Runs on the calling thread. Returns whether
/// every value copied is finite: each block is tested just after it is copied, while it is
/// still in the second-level cache, so the test costs no pass of its own over memory.
bool transpose_copy(const double* from, std::int64_t from_ld, std::int64_t rows,
                    std::int64_t columns, double* to, std::int64_t to_ld);

/// A(j, i) = A(i, j) for every (i, j) in the strict `source` triangle of the column-major
/// n x n block A (leading dimension lda), which makes the block symmetric; the diagonal,
/// the source triangle and rows n to lda - 1 are not written. One OpenMP parallel region,
/// the blocks split evenly over parallel_threads(), when run_in_parallel(n(n-1)/2, ...)
/// says so; otherwise a plain loop on the calling thread that never enters the OpenMP runtime.
void mirror_triangle(double* A, std::int64_t n, std::int64_t lda, triangle source,
                     stores kind = stores::cached);

/// How many mirror copies have run as a parallel region in this process.
std::uint64_t parallel_mirror_copies() noexcept;

/// The smallest order n whose mirror copy runs as a parallel region with the OpenBLAS
/// loaded, in a process not forked.
std::int64_t min_parallel_mirror_order(stores kind) noexcept;

}  // namespace mrv::math::detail
