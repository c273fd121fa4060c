// Every measured decision of the copy engine and of the module lock, in one place, with the
// cache geometry the copies are cut for and the invariants that follow from it. Each
// decision names the CPU it was measured on, the command that reproduces it and the figures.
// Private to the kernel library and its bindings.
//
// The CPUs, all guests of a shared host: "Cooper Lake", a 16-thread Intel Xeon (OpenBLAS's
// core Cooperlake); "Skylake-SP", a 15-thread Intel Xeon (family 6, model 85); "EPYC", a
// 15-thread AMD EPYC (family 26, Zen 5); "EPYC family 25", a 15-thread AMD EPYC (family 25,
// model 1, Zen 3: 32 KiB of first-level and 512 KiB of second-level data cache a core, each
// 8 ways). The commands:
// - `./dev bench`: every benchmark, OPENBLAS_NUM_THREADS=4 unless set, its tables in
//   benchmarks/README.md;
// - one kernel of the native benchmark against its LAPACK calls, NAME solve_cholesky,
//   full_to_rfp, rfp_to_full, ... (`./dev bench-smoke` builds it first):
//   `OPENBLAS_NUM_THREADS=4 ./dev run build/dev-bench/benchmarks/bench_kernels --kernel NAME`,
//   with OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 for "one thread";
// - the Python functions, full_to_rfp from either memory order among them:
//   `OPENBLAS_NUM_THREADS=4 ./dev run python3.15 benchmarks/bench_solvers.py`.
// A figure "of a copy of its bytes" is the kernel's time over a memcpy of the bytes it reads
// and writes; "of DTFTTR's" (or any routine's) its time over that LAPACK routine's.
#pragma once

#include <cstdint>

namespace mrv::math::tuning {

// --- Cache geometry of x86-64 cores -------------------------------------------------------

/// A cache line, in doubles (64 bytes).
inline constexpr std::int64_t line_doubles = 8;
/// The first-level data cache repeats its sets every 4 KiB (64 sets of 64-byte lines): columns
/// whose distance is near a multiple of this many doubles fall into the same few sets.
inline constexpr std::int64_t set_period_doubles = 512;

/// The ways of the first-level data cache: more lines than this whose addresses share a set
/// evict each other (8 on every CPU above but Zen 5, which has 12).
inline constexpr std::int64_t first_level_ways = 8;

// --- Blocks and tiles ---------------------------------------------------------------------

/// A copy goes block by block, each block tile by tile: a block's source and destination
/// (128 KiB each) stay in the second-level cache and its pages in the TLB. Measured on Cooper
/// Lake with the native benchmark's solve_cholesky: 5 to 15 per cent off the mirror copy at
/// n = 1500 and 3000 against unblocked tiles.
inline constexpr std::int64_t block_order = 128;

/// An invariant, not a tunable: a tile is one cache line a side, so that each column of a
/// whole tile is one line of its destination or its source; the movers' register blocking
/// (8 x 8 in 2 x 2 or 4 x 4 pieces), the streamed tiles and the symmetry test's tiles rely
/// on it. (Measured on Cooper Lake against DTFTTR, native rfp_to_full at n = 1024 and 1025:
/// 1.2-1.3 and 1.6-1.7 of its time, where 16 x 16 tiles took 1.5-1.6 and 2.1-2.4.)
inline constexpr std::int64_t tile_order = line_doubles;

// --- Streamed stores ----------------------------------------------------------------------

/// Destinations of this many bytes or more are written with streamed stores, whole lines
/// only: they are beyond the second-level caches of a few cores, and a line read in only to
/// be overwritten costs a second pass over memory. Measured with native rfp_to_full:
/// - Cooper Lake: slower below, and slower wherever the stores did not fill whole lines;
///   streamed tiles took 1.25 of DTFTTR's time at n = 1024 against 1.0 cached.
/// - EPYC, one thread: streaming the whole lines of the straight runs also at leading
///   dimensions of no whole number of lines took 0.8 to 1.05 of the time of plain stores at
///   n = 1000 to 3001; the transposed tiles streamed with the runs also where their columns
///   collide took 1.35 of a copy of its bytes against 1.47 cached at n = 1024, 1.21 against
///   1.52 at 1536.
inline constexpr std::int64_t min_streamed_bytes = std::int64_t{4} << 20;

/// full_to_rfp streams the long straight runs (from a column-major A) into RFP arrays of
/// this many bytes or more on one thread; its short runs, across the RFP array's rows, stay
/// cached. Measured on EPYC (loaded) with native full_to_rfp on one thread, against a copy
/// of its bytes: streamed 1.39, 1.48 and 1.56 at n = 1500, 2048, 2500 against 1.67, 1.71 and
/// 1.75 cached, but 1.80 against 1.63 at n = 1024 (4 MiB), whose destination the last-level
/// cache holds between calls.
inline constexpr std::int64_t min_streamed_rfp_bytes = std::int64_t{8} << 20;

/// rfp_to_full on one thread stores through the caches wherever the lines at one row of a
/// block's columns of A crowd a few sets of the first-level cache (block_columns_spread is
/// false: leading dimensions such as 960, 1024, 1536 or 2048), and streams by size
/// (min_streamed_bytes) elsewhere; below max_cached_unpack_bytes it goes through the caches
/// at any leading dimension. Measured on EPYC family 25 with a probe that calls native
/// rfp_to_full on one thread, the variants interleaved in one process, against a copy of
/// its bytes (load average 9 to 12): at n = 1024, 3.2-3.4 streamed, 2.6 through the caches,
/// and with both copies in one walk (copy_and_transpose_together) 5.5 streamed and 2.3-2.5
/// through the caches; at 2048, 1.5 through the caches in one walk or two, as streamed in
/// two, and 2.6 streamed in one. (On EPYC, before the copies went in one walk, the
/// transposed tiles streamed had taken 1.35 at n = 1024 against 1.47 through the caches.)
inline constexpr bool cached_on_crowded_sets = true;

/// rfp_to_full on one thread copies through the caches, the straight copy of each block
/// before its transposed one, from the size at which it would stream (min_streamed_bytes)
/// while A is smaller than this: the last-level cache then holds A, where a streamed A goes
/// to memory. Below min_streamed_bytes both copies stay in one walk
/// (copy_and_transpose_together). Measured on EPYC family 25 with the native benchmark's
/// rfp_to_full on one thread (`--sizes 1000,1023,1024,1025,1500,2000,2048,2500`, taskset -c
/// 9), against a copy of its bytes, three runs alternated with the build before (load
/// average 2.2 to 2.6): 1.45-1.55 at n = 1000 against 1.57-1.89 (streamed, one walk),
/// 1.87-2.00 at 1023 against 2.52-2.92 and 2.40-2.73 at 1025 against 2.69-3.27 (streamed,
/// two walks), 1.09-1.14 at 1500 against 1.17-1.25 (straight runs streamed), 1.67-1.81 at
/// 1024 against 1.69-1.91 (through the caches in one walk); through the caches in one walk
/// instead: 1.43-1.62 at 1000, 1.93-2.12 at 1023, 1.73-1.76 at 1024, 2.38-2.75 at 1025,
/// 1.33-1.39 at 1500. From this size on, streamed as before: through the caches took
/// 1.24-1.27 at n = 2000 against 0.81-0.84 and 1.46-1.49 at 2500 against 1.24-1.25; at 500
/// and 720, two walks through the caches took 1.41-1.46 against 1.08-1.16 in one walk.
/// (Before, since 977dbbb: only the transposed copy of the plain grid's streamed blocks
/// went through the caches below this size, where A's columns do not collide: 1.22-1.31 at
/// n = 1500 against 1.56-1.67 streamed.)
inline constexpr std::int64_t max_cached_unpack_bytes = std::int64_t{24} << 20;

/// rfp_to_full copies each tile of the RFP array to both of its places in one walk, down
/// each column of tiles, wherever its tiles are cut on the grid of its stores (through the
/// caches, or streamed on the lines of an A whose block columns spread over the sets of the
/// first-level cache): each tile is then read once, where the transposed copy after the
/// straight one read most of the block's lines again. Measured
/// on EPYC family 25 with the probe of cached_on_crowded_sets: at n = 1000, 1.6-1.7 of a
/// copy of its bytes (through the caches or streamed) against 2.2-2.3 streamed in two walks
/// and 2.7 through the caches; at 2000, streamed, 0.77 against 0.92. Both rules with the
/// native benchmark's rfp_to_full on one thread (load average 6 to 10, against the build
/// before them, runs alternated): 1.55-1.81 at n = 1000 against 1.90-2.21, 1.27-1.71 at 1024
/// against 2.71-3.37, 0.83-0.89 at 2000 against 0.94-1.02, and no change beyond the spread of
/// the runs at 1023, 1025, 1500, 2048 and 2500, where the copies stream on the plain grid.
/// (From min_streamed_bytes to max_cached_unpack_bytes one thread now copies in two walks.)
/// On a team, on 4 CPUs (OPENBLAS_NUM_THREADS=2, a team of 2; =4, a team of 4 from
/// min_parallel_elements on): 0.17 ms against 0.20 at n = 720 and 0.24 against 0.32 at 1000
/// (of 2), 1.28-1.51 against 1.66-1.80 at 2904 and 1.40-1.46 against 1.77-2.05 at 3000 (of
/// 4). Streamed in one walk where the columns crowd the sets, it was slower (of 2: 0.30 ms
/// against 0.23 at n = 512, 0.81-0.91 against 0.53-0.57 at 1024; of 4: 5.7 against 4.5-4.9
/// at 4096): there a team's streamed tiles keep their two walks.
inline constexpr bool copy_and_transpose_together = true;

/// rfp_to_full's transposed walk through the caches in two walks (max_cached_unpack_bytes)
/// takes each row of tiles in two passes, every other tile (transpose_block_alternating),
/// where A's columns collide in the first-level cache (columns_collide).
/// At odd n with lda = n, ARF(i + j n) and A(j + i n) lie (j - i)(n - 1) doubles apart, a
/// multiple of 4 KiB at n = 1025 where ARF and A do (two large blocks from malloc), so that
/// in one pass each tile's loads share the low 12 bits of their addresses with the stores
/// of the tile before and wait behind them. Measured on EPYC family 25 with a scratch build
/// of the native benchmark's rfp_to_full on one thread that skips the straight walk
/// (load average 4 to 4.5): the transposed walk alone took 1.57-1.73 of a copy of the whole
/// conversion's bytes at n = 1025 against 1.86-2.09 in one pass, the straight walk alone
/// 0.78-0.83.
inline constexpr bool alternate_transposed_tiles = true;

/// full_to_rfp cuts its blocks and tiles on A's cache lines for an A of this many bytes or
/// more where all of A's columns start at the same place in a line (line_grid), so that
/// each tile it transposes reads whole lines: on the plain grid each tile read parts of 16
/// lines, whose other parts the next row of tiles read again, after a whole row of tiles. Measured
/// on EPYC family 25 with the probe of whole_row_runs (A 16 bytes into its pages, as a large
/// allocation of glibc's is): from a column-major A 0.177 ms against 0.186 at n = 1000, 0.227
/// against 0.236 at 1024, 0.592 against 0.617 at 1500, 1.26 against 1.36 at 2048; from a row-major
/// A 0.280 against 0.291, 0.438 against 0.470, 0.718 against 0.721 and 2.41 against 2.52. Below, a
/// block or two, the cuts off the matrix's own tiles left partial tiles at every block's edges: at
/// n = 64 (a loop of calls, A 16 bytes into its page) 0.87 us against 0.73-0.79 from a column-major
/// A, 1.17 against 0.86 from a row-major one, and at n = 1 to 8 some 8 ns more a call.
inline constexpr std::int64_t min_line_cut_pack_bytes = std::int64_t{1} << 20;

/// full_to_rfp copies the rows of a row-major A that a half of the RFP array takes straight
/// in one run each, on one thread: that half is then one block, where its blocks of
/// block_order columns cut each row into runs of at most 1 KiB, at whose starts the
/// hardware's prefetchers had to find the next row again. Measured on EPYC family 25 with
/// a probe that calls native full_to_rfp on one thread, the variants interleaved in one
/// process (load average 1 to 3): the straight half alone took 0.058 ms against 0.074 at
/// n = 1000, 0.056 against 0.078-0.094 at 1024 and 1025, 0.121 against 0.152 at 1500, 0.264
/// against 0.391 at 2048.
inline constexpr bool whole_row_runs = true;

/// full_to_rfp transposes through a small buffer (transpose_block_through_buffer) where both
/// leading dimensions are one double past a multiple of 4 KiB and A and the RFP array start
/// less than two lines apart in the first-level cache's sets (tile_sides_share_sets: n = 1025
/// or 2049 with the two arrays at the same place in their pages, as two fresh large
/// allocations of glibc's are; the native benchmark's RFP array at n = 1025 is not, as it
/// reuses memory freed before): each tile's 8 or 16 source lines and its destination lines
/// then share the same sets of 8 ways all along the copy. Measured on EPYC family 25 with
/// the probe of whole_row_runs, at n = 1025, A and the RFP array 16 bytes into their pages:
/// from a row-major A 0.44-0.45 ms against 0.61-0.67 directly, from a column-major A 0.243
/// against 0.274; with the RFP array 2512 bytes into its page instead (the sides apart), the buffer
/// was slower (0.438 against 0.371 ms, 0.239 against 0.215), and at n = 1000, 1024, 1500 and 2048,
/// whose sides do not stay together, slower by 5 to 30 per cent.
/// Elsewhere full_to_rfp's transposes keep the plain walk of tiles; none of these paid,
/// measured on EPYC family 25 with a scratch build of the native benchmark's full_to_rfp on
/// one thread (`--sizes 1000,1023,1024,1025,1500,2000,2048,2500`, taskset -c 13, variants
/// alternated, load average 1.2 to 4.6), of a copy of its bytes. Each part alone: from a
/// column-major A the straight half 0.81-0.92 at n = 1000 to 1025 and 0.54-0.64 at 2000 to
/// 2500, the transposed quarter 0.44-0.52 at 1000 and 0.62-0.80 at 1023 to 1025; from a
/// row-major A the straight quarter 0.35-0.42, the transposed half 1.17-1.45 at 1000 and
/// 1.62-2.11 at 1023 to 1025. The transposed parts alone, against those 1.62-2.11 (row-major)
/// and 0.71-0.80 (column-major) at 1023 to 1025 directly: every other tile first
/// (transpose_block_alternating) 1.61-1.82 and 0.70-0.81; blocks cut into 32 or 64 a side
/// 1.73-2.13 and 0.71-0.81; the colliding tiles' asks left out, or made with other hints, or
/// for the tile one to four ahead along the row, 1.67-2.29 and 0.73-0.86. Whole, a row-major
/// A's tiles taken along its rows took 2.9-3.2 at 1023 to 1025 against 2.1-2.4, and its
/// blocks asked for there 2.13-2.43 against 1.95-2.10. With both arrays in huge pages (2 MiB
/// aligned, 16 bytes in), a row-major A took 1.54 against 1.91-1.98 in small pages at the
/// same place at n = 1000, 1.89-2.01 against 2.17-2.42 at 1023 and 1024, 1.75-1.77 against
/// 1.96-1.99 at 2500: misses in the TLB cost a tenth to a fifth there.
inline constexpr bool transpose_through_buffer = true;

/// The rows of each piece that transpose_block_through_buffer moves at once: 16 rows of up to
/// block_order + 8 doubles, 17 KiB, which stay in the first-level cache between the two
/// steps. Measured with the probe of whole_row_runs at n = 1024 and 1025: 8, 16 and 32 rows
/// within 3 per cent of each other.
inline constexpr std::int64_t rows_through_buffer = 16;

/// Copies split over a parallel region stream from this many bytes on: the team's caches
/// fill sooner, and its cores' write-backs compete for the last-level cache. Measured on EPYC
/// with native rfp_to_full on a team of 4: streamed from 1 MiB on, 0.053 ms at n = 600 and
/// 0.076 ms at 720 against 0.083 and 0.105 ms cached, and no step where the streaming starts
/// (cached up to 4 MiB: 0.105 ms at n = 720, then 0.069 ms at 730).
inline constexpr std::int64_t min_team_streamed_bytes = std::int64_t{1} << 20;

/// The restore of K after DPOTRF streams from this order on (and wherever it runs on
/// OpenBLAS's threads). Measured on Cooper Lake with native solve_cholesky against DPOTRF+
/// DPOTRS: half the extra time or less at n = 1000 to 4096. Below, on one thread, K fits one
/// core's second-level cache: streaming would halve the restore at n = 256 but leave K in
/// memory, and the next DPOTRF on it ("DPOTRF after solve_cholesky") was about 7% slower.
/// How far that is from the floor, measured on EPYC (family 26, model 2, loaded) with a probe
/// of the native solve_cholesky's rows: a streamed copy of the triangle's bytes alone was
/// 1.06-1.13 of DPOTRF+DPOTRS at n = 256 to 1024, the restore 1.11-1.23; SSE2 or AVX2
/// register transposes of the gathered lines changed nothing (it waits for memory and for
/// lines other cores hold); destination columns in groups of 8, top to bottom, came within
/// a few hundredths of the floor at n = 256 to 768 but were no faster from 1024 on.
inline constexpr std::int64_t min_streamed_restore_order = 362;

/// The restore of K split over OpenBLAS's threads streams from this order on; below it the
/// team's second-level caches hold the triangle, which the next call's symmetry test and
/// DPOTRF read. Measured on EPYC family 25 with bench_solvers.py's symmetric Fortran-K rows,
/// cached and streamed restores by turns in one process (4 OpenBLAS threads on 9 CPUs, load
/// 3 to 6), against dpotrf (a copy) and dpotrs: cached took 0.02 to 0.05 less of the peer's
/// time at n = 256 and 384 and 0.01 to 0.03 less at 768 with either build, 0.00 to 0.01 more
/// at 512; streamed took 0.01 to 0.02 less from 1024 on.
inline constexpr std::int64_t min_streamed_team_restore_order = 1000;

/// rfp_to_full cuts its blocks and tiles on the destination's cache lines where it streams,
/// and on one thread through the caches from the size at which it would stream
/// (min_streamed_bytes): where A's columns all start at the same place in a line (lda a
/// multiple of 8), each column of a whole tile is then one line of A, where on the plain grid
/// it was parts of two, half of its 32-byte stores split across them. Below that size it
/// keeps the plain grid: measured on Cooper Lake with native rfp_to_full, at smaller orders
/// the partial tiles at the blocks' edges cost more than the whole lines gain. Measured on
/// EPYC family 25 with a probe that calls native rfp_to_full ('N', 'L') on one thread, the
/// variants and the floor interleaved in one process in an order shuffled each round, 30
/// rounds (load average 1.3 to 2.4), against the benchmark's copy of its bytes (median,
/// quartiles), with the rule of transpose_block_alternating's asks (prefetch_colliding_tiles)
/// as committed, against the build before: A and the RFP array 16 bytes into their pages (as
/// fresh large allocations of glibc's are) 1.53 (1.48-1.56) against 1.75 (1.73-1.80) at
/// n = 1024, 1.39 (1.31-1.46) against 1.43 (1.37-1.52) at 1000, 1.20 against 1.20 at 2048
/// (one walk); A 2512 bytes into its page 1.58 against 1.80, 1.45 against 1.52, 1.24 against
/// 1.30; both at the starts of their pages 1.42 against 1.47, 1.12 against 1.04 (1.02-1.37
/// against 0.99-1.28), 1.13 against 1.11. The cuts alone, without the rule of the asks: 1.55,
/// 1.36 and 1.19; 1.63, 1.41 and 1.25; 1.46, 1.06 and 1.11. Both copies in one walk instead
/// at 1024 and 1000, with the cuts, were slower: 1.59 and 1.54; 1.68 and 1.63. Reproduce with the
/// native benchmark's rfp_to_full on one thread (`--sizes 1000,1024,2048`, taskset -c 9).
inline constexpr bool cut_large_cached_copies_on_lines = true;

// --- Prefetching -------------------------------------------------------------------------

/// Transposing copies of this many bytes or more from memory as the caller leaves it (the
/// kernels' scratch copies, and full_to_rfp's row-major A as below) ask for each block's
/// lines, source and destination, column by column before its tiles are moved: a row of tiles reads
/// one line from each of a block's columns, which the hardware's prefetchers do not follow.
/// Measured on Skylake-SP with a transposing copy and with full_to_rfp from Python: a
/// transposing copy of an n x n matrix took 1.7-2.2 times a straight copy of its bytes at
/// n = 1000 to 3000, against 2.7-3.2 without; full_to_rfp from a Fortran-ordered array
/// 1.22-1.4 of the C-ordered call's time at n = 512 to 1024, against 1.8-2.0 (a later run on
/// the same CPU, that of the committed tables' "memory order" rows, gave more); below 1 MiB,
/// where the source sits in a second-level cache, it gained nothing and cost up to a tenth.
/// The conversions' other transposes, whose sources their straight runs have just read or
/// which cut a source's columns short, gained nothing. full_to_rfp from a row-major A asks
/// only where its tiles are not cut on A's lines (min_line_cut_pack_bytes) and A's rows do
/// not collide (columns_collide): where each tile reads whole lines, or its lines crowd a
/// few sets, the asks only added to the walk. Measured on EPYC family 25 with the probe of
/// whole_row_runs, tiles cut on A's lines: 0.239 ms without against 0.280 with at n = 1000,
/// 0.372 against 0.438 at 1024, 0.667 against 0.747 at 1025 (no cuts on lines there), 2.38
/// against 2.41 at 2048; with the native benchmark (load average 1 to 3, runs alternated),
/// of a copy of its bytes, on the plain grid, 1.80-2.10 with against 2.10-2.34 without at
/// n = 1300 to 1700 and 2.08-2.10 against 2.17-2.21 at 1100; on A's lines 1.55-1.64
/// without against 1.61-1.67 at 1800, 2.2-2.5 against 2.4-2.8 at 3000. With this rule
/// against the build before (two runs each): 1.75-1.85 against 1.75-1.78 at n = 1500,
/// 1.89-2.01 against 1.94-1.96 at 1300, 1.52-1.62 against 1.97-1.98 at 2000.
inline constexpr std::int64_t min_prefetched_bytes = std::int64_t{1} << 20;

/// The transposing walk over tiles asks for the source lines of the next tile down where the
/// source columns collide in the first-level cache (columns_collide). Measured on EPYC,
/// full_to_rfp from a row-major A (a C-ordered array from Python: bench_solvers.py's
/// "full_to_rfp, C order" row shows it against DTRTTF): 1.8 of a copy of its bytes at
/// n = 2048 against 2.5 without; where the columns do not collide, both conversions were
/// about 5% slower with it at n = 720 to 1000, so it is asked for only where they collide.
/// Not in rfp_to_full's transposed walk through the caches after the straight one
/// (transpose_block_alternating), whose source block that walk has just brought into the
/// second-level cache: measured on EPYC family 25 with the probe of
/// cut_large_cached_copies_on_lines, without the asks against with them (the cuts on lines
/// in both): A and the RFP array 16 bytes into their pages 1.60 (1.58-1.69) against 1.67
/// (1.63-1.71) at n = 1023, 1.86 (1.83-1.93) against 1.94 (1.92-2.57) at 1025, 1.53 against
/// 1.55 at 1024; A 2512 bytes into its page 1.62 against 1.66, 1.55 against 1.58, 1.58
/// against 1.63; both at the starts of their pages 1.90 against 1.98, 2.24 against 2.32,
/// 1.42 against 1.46.
inline constexpr bool prefetch_colliding_tiles = true;

/// The bitwise symmetry test asks for each mirror block's lines, column by column, before it
/// compares the block: down a column of tiles the mirror's lines lie one in each column.
/// Measured on Cooper Lake, the test of a symmetric K as solve_cholesky makes it for a
/// Fortran-ordered K (bench_solvers.py's "solve_cholesky / same call, C order" row): two
/// thirds of the time without at n = 1000 to 4096.
inline constexpr bool prefetch_mirror_blocks = true;

// --- Parallel regions ---------------------------------------------------------------------

/// Copies of fewer doubles run on the calling thread where no smaller threshold below
/// applies (the restore of K with a pthread build of OpenBLAS that offers no pool, and copies
/// whose team would share cores with OpenBLAS's workers): after a region GNU OpenMP's workers spin
/// for a while, and with OpenBLAS's pthread build they then compete with OpenBLAS's own threads in
/// the next LAPACK call. Measured on Cooper Lake with native solve_cholesky and rfp_to_full:
/// a parallel restore of K made solve_cholesky up to 9 times slower at n = 256 to 1025 and no
/// faster at 2048 (pthread build), up to 50 times slower for small matrices before any
/// threshold; the mirror copy of rfp_to_full, whose lines the calling thread has just
/// written, was up to 2 times slower at n = 512 to 1025 with the OpenMP build. On
/// Skylake-SP with nothing else running, a parallel restore on the pthread build did bring
/// solve_cholesky from 1.18 to 1.15 of DPOTRF+DPOTRS at n = 256 and from 1.10-1.14 to
/// 1.03-1.07 from 1000 on, but with 12 busy processes beside it, it was 6 times slower at
/// n = 256 and 1.33 at 1000: a team member the scheduler leaves off a core holds up the
/// region's end for a time slice.
inline constexpr std::int64_t min_parallel_elements = std::int64_t{1} << 23;

/// Copies of memory as any code leaves it (the RFP conversions) go parallel from this many
/// doubles on where the team and OpenBLAS's workers each have a core of their own: about
/// where rfp_to_full on a team of 4, streamed from min_team_streamed_bytes on, first costs
/// no more than on one thread. Measured on EPYC with native rfp_to_full and full_to_rfp, one
/// thread against the team: rfp_to_full 0.048 against 0.051 ms at n = 500, 0.055 against
/// 0.053 at 540, 0.067 against 0.050 at 600, 0.102 against 0.071 at 720; full_to_rfp 0.025
/// against 0.044 at 500, 0.029 against 0.026 at 540. It starts at n = 504, where the leading
/// dimension starts to collide in the first-level cache (504 to 520): one thread took
/// 0.044 ms at n = 500 but 0.066 to 0.072 at 508 to 516, the team 0.049 to 0.054 at 513 and
/// 516.
inline constexpr std::int64_t min_parallel_copy_elements = std::int64_t{504} * 504;

/// On OpenBLAS's own threads (its OpenMP build, whose threads and the kernels' are one GNU
/// OpenMP pool, or its pthread build's pool), copies of lines that those threads have just
/// written go parallel from this many doubles on: each line is copied by a thread that may
/// still hold it, and no other thread spins beside them. The symmetry test,
/// which reads where the last restore wrote, splits on the same rule, and so does the
/// copy of a K that solve_cholesky makes for itself, which OpenBLAS's threads read next.
/// Measured with `./dev bench` (OpenMP build): on Cooper Lake the parallel restore of K paid
/// from n of about 180 on; on EPYC the parallel symmetry test took a third of the time of
/// one thread at n = 1000 to 4096. The copy of K on the rule of copies of memory as any code
/// leaves it instead (a team of 4 from n of about 713 with the pthread build), measured on a
/// 15-CPU AMD EPYC guest (family 25, model 1) with bench_solvers.py's "solve_cholesky, F,
/// not symmetric" rows: 2.3 times dpotrf (a copy) and dpotrs at n = 1024 under a load
/// average of 39 to 44, its team spinning beside OpenBLAS's workers in DPOTRF; on this rule,
/// 1.00 at a load average of 15.
/// The pthread build's pool, measured on EPYC family 25 with a solve_cholesky that took the
/// pool or the calling thread by turns in one process (the symmetric rows of bench_solvers.py's
/// Fortran-K table, 4 OpenBLAS threads on 9 CPUs), against dpotrf (a copy) and dpotrs: the
/// symmetry test and the restore on the pool 1.03-1.17, 1.00-1.10, 0.99-1.02, 0.92-0.94 and
/// 0.95-0.97 at n = 256, 512, 1024, 2048 and 4096, on the calling thread 1.07-1.26, 1.16-1.25,
/// 1.18-1.27, 1.10-1.11 and 1.04-1.05; beside 12 busy processes on those 9 CPUs (load 9 to
/// 14) the pool 1.08, 1.08, 0.99 and 1.02 at n = 256 to 2048, the calling thread 1.19, 1.21,
/// 1.10 and 1.21: the pool adds no thread to those OpenBLAS runs, so it is no more exposed to
/// the load than DPOTRF itself. The RFP conversions on a team of 4 (native rfp_to_full and
/// full_to_rfp) took 0.65-1.07 of the time of GNU OpenMP's team from n = 720 on, 0.7-0.95 in most
/// cells; with 12 busy processes beside them both teams were often 15 to 70 times slower than one
/// thread, a member left off a core holding up the region's end.
inline constexpr std::int64_t min_parallel_elements_after_lapack = std::int64_t{1} << 14;

// --- The module lock (src/bindings/module_lock.hpp) ---------------------------------------

/// How long a call that finds another thread's call holding the module lock sleeps, with the
/// interpreter lock released, before it looks again. Chosen, not measured: only a conversion
/// that releases the interpreter lock itself (NumPy's copy or cast of a large argument) holds
/// the lock that long, and such a conversion takes far longer than this; a waiter then adds
/// at most this much to its own call. The lock's own cost, measured on EPYC with
/// `bench_solvers.py --baseline` against a build without it (1 OpenBLAS thread, 41 samples
/// of 2000 calls): 0.90 to 1.06 of that build's time per function at n = 1, which moves
/// from build to build with the code's placement (a build against a copy of itself: 0.99 to
/// 1.01).
inline constexpr int lock_poll_microseconds = 50;

}  // namespace mrv::math::tuning
