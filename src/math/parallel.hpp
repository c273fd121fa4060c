// When the kernels' copies run as a parallel region, on whose threads and on how many: the
// rules that keep the kernels' regions from competing with OpenBLAS's threads. With
// OpenBLAS's OpenMP build its threads and the kernels' are one GNU OpenMP pool; with its
// pthread build the regions run on OpenBLAS's own pool, where its library offers one. Private
// to the kernel library.
#pragma once

#include <cstdint>

namespace mrv::math::detail {

/// The threading of the OpenBLAS the process loaded, asked once (openblas_get_parallel).
enum class blas_threading : std::uint8_t { sequential = 0, pthreads = 1, openmp = 2 };
blas_threading openblas_threading() noexcept;

/// What a parallel copy writes: memory as any code leaves it, or lines that OpenBLAS's
/// threads have just written (K's upper triangle after DPOTRF).
enum class written_by : std::uint8_t { anyone, lapack_threads };

/// Whether a loop that copies `elements` doubles should run as a parallel region; every
/// parallel region of the kernels takes `if (detail::run_in_parallel(...))` and
/// `num_threads(detail::parallel_threads())`.
/// - Never in a process forked from one that may have used OpenMP: GNU OpenMP's thread
///   pool does not survive fork(), and the child's first region would wait for threads
///   that no longer exist.
/// - Only for large copies (the thresholds and their measurements are in copy_tuning.hpp):
///   after a region GNU OpenMP's workers spin for a while, and with OpenBLAS's pthread
///   build without a pool they then compete for the cores with OpenBLAS's own threads in
///   the next LAPACK call, which can make it many times slower.
/// - On OpenBLAS's own threads (its OpenMP build, or its pthread build's pool), for lines
///   that they have just written, from a far smaller size on: each line is copied by a
///   thread that may still hold it, and no thread spins beside OpenBLAS's.
/// - Only for a team of two threads or more (parallel_threads()).
bool run_in_parallel(std::int64_t elements, written_by destination) noexcept;

/// The fewest elements for which run_in_parallel says yes, in a process not forked.
std::int64_t min_parallel_elements(written_by destination) noexcept;

/// The team of a parallel region: OpenBLAS's own thread count. On OpenBLAS's threads (its
/// OpenMP build, or its pthread build's pool) those are the threads that own the cache lines
/// LAPACK has just written; with a pthread build without a pool (at most OpenMP's default
/// team) a team no larger than OpenBLAS's leaves a core to each of its workers, which may
/// still be spinning, wherever the machine has twice as many cores. OpenMP's default team
/// with a sequential OpenBLAS.
int parallel_threads() noexcept;

/// Whether parallel regions run on OpenBLAS's pthread pool (run_on_blas_pool) rather than as
/// GNU OpenMP regions: with OpenBLAS's pthread build, whose library hands it jobs
/// (gotoblas_pthread), outside any OpenMP region (OpenBLAS warns that a job queued from one
/// may hang).
bool regions_on_blas_pool() noexcept;

/// A part of a region: part(context, first, end) does the work of [first, end).
using region_part = void (*)(const void* context, std::int64_t first, std::int64_t end);

/// Runs `part` on the equal runs that make up [0, count), one for each of parallel_threads()
/// threads of OpenBLAS's pool, the calling thread taking the first; returns once every run
/// is done. Only where regions_on_blas_pool(); `part` must not throw.
void run_on_blas_pool(std::int64_t count, region_part part, const void* context) noexcept;

/// For the tests, so that the parallel regions, and their refusal in a forked child, run at
/// small orders (as force_baseline_movers runs the baseline movers on any CPU): a positive
/// `elements` replaces every threshold of run_in_parallel, for either writer; 0 restores the
/// measured ones. Not for the kernels' callers.
void force_parallel_from(std::int64_t elements) noexcept;

}  // namespace mrv::math::detail
