// The cache geometry the copies are cut for, and every constant tuned by measurement, in one
// place: each with what was measured and on which machine. Private to the kernel library.
//
// Unless a line says otherwise, measured on a 16-thread Cooper Lake Xeon guest (OpenBLAS's
// core Cooperlake, 4 OpenBLAS threads, ./dev bench or the kernel against the LAPACK call
// it replaces).
#pragma once

#include <cstdint>

namespace mrv::math::tuning {

// --- Cache geometry of x86-64 cores -------------------------------------------------------

/// A cache line, in doubles (64 bytes).
inline constexpr std::int64_t line_doubles = 8;
/// The first-level data cache repeats its sets every 4 KiB (64 sets of 64-byte lines): columns
/// whose distance is near a multiple of this many doubles fall into the same few sets.
inline constexpr std::int64_t set_period_doubles = 512;

// --- Blocks and tiles ---------------------------------------------------------------------

/// A copy goes block by block, each block tile by tile: a block's source and destination
/// (128 KiB each) stay in the second-level cache and its pages in the TLB. Measured: 5 to 15
/// per cent off the mirror copy at n = 1500 and 3000 against unblocked tiles.
inline constexpr std::int64_t block_order = 128;

/// A tile is 8 x 8, each column one cache line of its destination or its source. Measured
/// against DTFTTR at n = 1024 and 1025: 1.2-1.3 and 1.6-1.7 of its time, where 16 x 16 tiles
/// took 1.5-1.6 and 2.1-2.4.
inline constexpr std::int64_t tile_order = 8;
static_assert(tile_order == line_doubles);

// --- Streamed stores ----------------------------------------------------------------------

/// Destinations of this many bytes or more are written with streamed stores, whole lines
/// only: they are beyond the second-level caches of a few cores, and a line read in only to
/// be overwritten costs a second pass over memory. Measured on rfp_to_full: slower below,
/// and slower wherever the stores did not fill whole lines (Cooper Lake). Streaming the
/// whole lines of the straight runs also at leading dimensions of no whole number of lines
/// took 0.8 to 1.05 of the time of plain stores there, at n = 1000 to 3001 on one thread
/// (measured on a 15-thread AMD EPYC (Zen) guest).
inline constexpr std::int64_t min_streamed_bytes = std::int64_t{4} << 20;

/// Where a tile's columns collide in the first-level cache, its transposed stores stream
/// only in destinations of this many bytes or more, which the last-level cache (32 MiB)
/// cannot hold. Measured at n = 1024 (8 MiB): streamed tiles 1.25 of DTFTTR against 1.0
/// for ordinary ones; at 2048 and beyond, and where the columns do not collide (n = 1000,
/// 3000), streaming was faster.
inline constexpr std::int64_t min_colliding_streamed_bytes = std::int64_t{32} << 20;

/// The restore of K after DPOTRF streams from this order on (and wherever it runs on
/// OpenBLAS's threads): half the extra time or less at n = 1000 to 4096. Below, on one
/// thread, K fits one core's second-level cache: streaming would halve the restore at
/// n = 256 but leave K in memory, and the next DPOTRF on it was about 7% slower.
inline constexpr std::int64_t min_streamed_restore_order = 362;

// --- Parallel regions ---------------------------------------------------------------------

/// Copies of fewer doubles run on the calling thread where no smaller threshold below
/// applies (the restore of K with OpenBLAS's pthread build, and copies whose team would
/// share cores with OpenBLAS's workers): after a region GNU OpenMP's workers spin for a while, and
/// with OpenBLAS's pthread build they then compete with OpenBLAS's own threads in the next LAPACK
/// call. Measured: a parallel restore of K made solve_cholesky up to 9 times slower at n = 256 to
/// 1025 and no faster at 2048 (pthread build), up to 50 times slower for small matrices before any
/// threshold; the mirror copy of rfp_to_full, whose lines the calling thread has just written, was
/// up to 2 times slower at n = 512 to 1025 with the OpenMP build.
inline constexpr std::int64_t min_parallel_elements = std::int64_t{1} << 23;

/// Copies of memory as any code leaves it (the RFP conversions) go parallel from this many
/// doubles on where the team and OpenBLAS's workers each have a core of their own: the
/// crossover of rfp_to_full and full_to_rfp on one thread and on a team of 4, measured on
/// a 15-thread AMD EPYC (Zen) guest: one thread faster at n = 600 and 644 (./dev bench:
/// rfp_to_full 0.081 against 0.120 ms), both alike at n = 724 (rfp_to_full 0.108 ms,
/// full_to_rfp 0.058 ms), the team faster from n = 800 on (rfp_to_full 0.105 against
/// 0.191 ms) and 2 to 3 times faster from n = 1000 on; with OpenBLAS's OpenMP build one
/// thread faster at 662, the team at 800.
inline constexpr std::int64_t min_parallel_copy_elements = std::int64_t{724} * 724;

/// With OpenBLAS's OpenMP build, copies of lines that OpenBLAS's threads have just written
/// go parallel from this many doubles on: its threads and the kernels' are one GNU OpenMP
/// pool, and each line is copied by a thread that may still hold it. Measured: the
/// parallel restore of K paid from n of about 180 on.
inline constexpr std::int64_t min_parallel_elements_after_lapack = std::int64_t{1} << 14;

}  // namespace mrv::math::tuning
