// Conversions between a full column-major matrix and RFP storage: the walk over the RFP
// layout. Both go in one cache-blocked pass over the stored triangle, column blocks of
// tuning::block_order cut into tiles, moved by the copy engine (tiled_copy.hpp).
// rfp_to_full streams large destinations past the caches, and then cuts its blocks and
// tiles on the destination's cache lines, so that the streamed stores fill whole lines;
// where its tiles are cut on the grid of its stores, it copies each tile to both of its
// places at once. full_to_rfp copies each line of A that the RFP array takes straight in one
// run, and streams those runs into a large RFP array.
// Positions are 64-bit throughout; LAPACK's own routines overflow n(n+1) at n = 46341.
#include "detail.hpp"
#include "lapack.hpp"
#include "ordered_kernels.hpp"
#include "parallel.hpp"
#include "rfp_layout.hpp"
#include "tiled_copy.hpp"

#include <morvane/mrv_math.hpp>

#include <algorithm>
#include <cstdint>

namespace mrv::math {

namespace {

using detail::grid;
using detail::range;
using detail::stores;
using tuning::block_order;
using tuning::tile_order;

// The full column-major n x n block A, leading dimension lda, and its stored triangle (UPLO).
struct full_matrix {
    bool upper;
    std::int64_t n;
    std::int64_t lda;

    [[nodiscard]] bool stored(std::int64_t i, std::int64_t j) const {
        return upper ? i <= j : i >= j;
    }
    // The bytes of the n x n matrix, the size that the copies' rules go by.
    [[nodiscard]] std::int64_t bytes() const { return n * n * std::int64_t{sizeof(double)}; }
};

// Whether a conversion of order n runs as a parallel region.
bool parallel_conversion(std::int64_t n) {
    return detail::run_in_parallel(rfp::conversion_size(n), detail::written_by::anyone);
}

// Whether rfp_to_full copies through the caches in two walks, the straight copy of each
// block before its transposed one: on one thread, from the size at which it would stream
// (tuning::min_streamed_bytes) while A is smaller than tuning::max_cached_unpack_bytes.
bool cached_in_two_walks(const full_matrix& full, bool parallel) {
    return !parallel && full.bytes() >= tuning::min_streamed_bytes &&
           full.bytes() < tuning::max_cached_unpack_bytes;
}

// RFP array -> both triangles of A: each stored element (i, j) also lands at (j, i).
struct unpack {
    const double* ARF;
    double* A;
    full_matrix full;
    bool parallel = parallel_conversion(full.n);
    bool two_walks = cached_in_two_walks(full, parallel);
    stores by_size = detail::stores_for(full.n * full.n, parallel);
    // Whether the lines of a block's columns of A spread over the first-level cache's sets,
    // asked only where the copy would stream.
    bool spread = by_size == stores::cached || detail::block_columns_spread(full.lda);
    // Streamed, the straight runs and the transposed columns write their whole lines past
    // the caches; on one thread, not where A's columns crowd a few sets
    // (tuning::cached_on_crowded_sets).
    stores writes = two_walks || (tuning::cached_on_crowded_sets && !parallel && !spread)
                        ? stores::cached
                        : by_size;
    // The cuts on the lines where the copy streams, and where it would by its size but goes
    // through the caches on one thread (tuning::cut_large_cached_copies_on_lines).
    grid cuts = by_size == stores::streaming &&
                        (writes == stores::streaming || tuning::cut_large_cached_copies_on_lines)
                    ? detail::line_grid(A, full.lda)
                    : grid{};

    void rectangle(const rfp::linear_map& map, std::int64_t i0, std::int64_t i1, std::int64_t j0,
                   std::int64_t j1) const {
        for (std::int64_t i = i0; i < i1;) {
            const std::int64_t end = cuts.next(i, block_order, i1);
            block(map, {i, end}, {j0, j1});
            i = end;
        }
    }
    // Where the tiles' stores go through the caches, or stream whole lines of columns that
    // spread over the sets, both copies in one walk over the tiles of ARF
    // (tuning::copy_and_transpose_together), but where A fits the last-level cache on one
    // thread (cached_in_two_walks). Otherwise the straight copy first, in long runs that
    // bring the block of ARF into the cache for the transposed one.
    void block(const rfp::linear_map& map, range rows, range columns) const {
        const double* const from = ARF + map.at(rows.first, columns.first);
        double* const at_ij = A + rows.first + columns.first * full.lda;
        double* const at_ji = A + columns.first + rows.first * full.lda;
        const bool together = tuning::copy_and_transpose_together && !two_walks &&
                              (writes == stores::cached || (cuts.on_lines && spread));
        if (together && map.columns_contiguous()) {
            detail::copy_and_transpose_block(writes, cuts, from, map.column_step, rows, columns,
                                             at_ij, at_ji, full.lda);
        } else if (together) {
            detail::copy_and_transpose_block(writes, cuts, from, map.row_step, columns, rows, at_ji,
                                             at_ij, full.lda);
        } else if (map.columns_contiguous()) {
            detail::copy_block(writes, from, map.column_step, rows.size(), columns.size(), at_ij,
                               full.lda);
            transpose(from, map.column_step, rows, columns, at_ji);
        } else {
            detail::copy_block(writes, from, map.row_step, columns.size(), rows.size(), at_ji,
                               full.lda);
            transpose(from, map.row_step, columns, rows, at_ij);
        }
    }
    // The transposed copy of the second walk; through the caches where A's columns collide
    // in the first-level cache, every other tile first (tuning::alternate_transposed_tiles).
    void transpose(const double* from, std::int64_t from_ld, range rows, range columns,
                   double* to) const {
        if (two_walks && tuning::alternate_transposed_tiles && detail::columns_collide(full.lda)) {
            detail::transpose_block_alternating(from, from_ld, rows.size(), columns.size(), to,
                                                full.lda);
        } else {
            detail::transpose_block(writes, cuts, from, from_ld, rows, columns, to, full.lda);
        }
    }
    void diagonal(const rfp::linear_map& map, std::int64_t d0, std::int64_t d1) const {
        for (std::int64_t j = d0; j < d1; ++j) {
            for (std::int64_t i = d0; i < d1; ++i) {
                if (full.stored(i, j)) {
                    const double value = ARF[map.at(i, j)];
                    A[i + j * full.lda] = value;
                    A[j + i * full.lda] = value;
                }
            }
        }
    }
};

// The stored triangle of A -> RFP array, its blocks and tiles cut on A's lines where A's
// columns (or rows) all start at the same place in a line and A is large
// (tuning::min_line_cut_pack_bytes).
// A row-major A is the column-major block of its transpose: each rectangle of it that the
// column-major one copies straight is transposed, and each that it transposes is copied
// straight.
struct pack {
    const double* A;
    double* ARF;
    full_matrix full;
    bool row_major = false;
    bool parallel = parallel_conversion(full.n);
    stores runs =
        detail::stores_for(full.n * (full.n + 1) / 2, parallel, tuning::min_streamed_rfp_bytes);
    grid cuts =
        full.bytes() >= tuning::min_line_cut_pack_bytes ? detail::line_grid(A, full.lda) : grid{};
    // A row-major A's blocks asked for before they are transposed where its tiles are not
    // cut on its lines and its rows do not collide in the first-level cache
    // (tuning::min_prefetched_bytes).
    bool ask_first = row_major && !cuts.on_lines && !detail::columns_collide(full.lda) &&
                     detail::asks_for_blocks(rfp::conversion_size(full.n));

    // Whether the half of the RFP array at `map` takes A's lines straight: its columns
    // contiguous as a column-major A's are, or its rows as a row-major A's.
    [[nodiscard]] bool copies_straight(const rfp::linear_map& map) const {
        return map.columns_contiguous() != row_major;
    }
    // Whether the half at `map` goes in one block: the half that takes a row-major A's rows
    // straight, on one thread, so that each row is one run (tuning::whole_row_runs).
    [[nodiscard]] bool whole_half(const rfp::linear_map& map) const {
        return tuning::whole_row_runs && row_major && !parallel && copies_straight(map);
    }
    // The stored part of columns [j0, j1) of the half that copies straight: each of A's
    // columns (or rows) in the block one run, the diagonal's elements included.
    void straight(const rfp::linear_map& map, std::int64_t j0, std::int64_t j1) const {
        if (!row_major) {
            for (std::int64_t j = j0; j < j1; ++j) {
                const std::int64_t first = full.upper ? 0 : j;
                const std::int64_t end = full.upper ? j + 1 : full.n;
                run(A + first + j * full.lda, end - first, ARF + map.at(first, j), runs);
            }
            return;
        }
        const std::int64_t rows_end = full.upper ? j1 : full.n;
        for (std::int64_t i = full.upper ? 0 : j0; i < rows_end; ++i) {
            const std::int64_t first = full.upper ? std::max(j0, i) : j0;
            const std::int64_t end = full.upper ? j1 : std::min(j1, i + 1);
            run(A + first + i * full.lda, end - first, ARF + map.at(i, first), stores::cached);
        }
    }
    // to[0, length) = from[0, length): streamed by the copy engine, through the caches by
    // memmove, which costs no indirect call where a small matrix's runs are a few doubles.
    static void run(const double* from, std::int64_t length, double* to, stores kind) {
        if (kind == stores::streaming) {
            detail::copy_block(kind, from, length, length, 1, to, length);
        } else {
            std::copy_n(from, length, to);
        }
    }
    // The half that transposes. From a row-major A, rows cut into blocks, as in unpack:
    // each row of tiles it transposes then reads as many lines as a block has rows. From a
    // column-major A the rows stay whole.
    void rectangle(const rfp::linear_map& map, std::int64_t i0, std::int64_t i1, std::int64_t j0,
                   std::int64_t j1) const {
        if (i0 == i1 || j0 == j1) {
            return;  // the empty rectangles beside a small matrix's diagonal tiles
        }
        if (!row_major) {
            transpose(A + i0 + j0 * full.lda, {i0, i1}, {j0, j1}, ARF + map.at(i0, j0),
                      map.row_step);
            return;
        }
        for (std::int64_t i = i0; i < i1;) {
            const std::int64_t end = cuts.next(i, block_order, i1);
            const double* const from = A + j0 + i * full.lda;
            double* const to = ARF + map.at(i, j0);
            if (ask_first) {
                detail::prefetch_transposed_block(from, full.lda, j1 - j0, end - i, to,
                                                  map.column_step);
            }
            transpose(from, {j0, j1}, {i, end}, to, map.column_step);
            i = end;
        }
    }
    // Through a buffer where the two sides of each tile share their cache sets
    // (tuning::transpose_through_buffer).
    void transpose(const double* from, range rows, range columns, double* to,
                   std::int64_t to_ld) const {
        if (tuning::transpose_through_buffer &&
            detail::tile_sides_share_sets(from, full.lda, to, to_ld)) {
            detail::transpose_block_through_buffer(from, full.lda, rows.size(), columns.size(), to,
                                                   to_ld);
        } else {
            detail::transpose_block(stores::cached, cuts, from, full.lda, rows, columns, to, to_ld);
        }
    }
    void diagonal(const rfp::linear_map& map, std::int64_t d0, std::int64_t d1) const {
        for (std::int64_t j = d0; j < d1; ++j) {
            for (std::int64_t i = d0; i < d1; ++i) {
                if (full.stored(i, j)) {
                    ARF[map.at(i, j)] = row_major ? A[j + i * full.lda] : A[i + j * full.lda];
                }
            }
        }
    }
};

// The stored part of columns [j0, j1), which lie in one half of the RFP array: square
// tiles on the diagonal, rectangles of whole tiles beside them, and the rows beyond.
template <class Copy>
void convert_column_block(const Copy& copy, const rfp::linear_map& map, std::int64_t j0,
                          std::int64_t j1) {
    const full_matrix& full = copy.full;
    if constexpr (requires { copy.straight(map, j0, j1); }) {
        if (copy.copies_straight(map)) {
            copy.straight(map, j0, j1);
            return;
        }
    }
    if (full.upper) {
        copy.rectangle(map, 0, j0, j0, j1);
    }
    for (std::int64_t d = j0; d < j1;) {
        const std::int64_t d1 = copy.cuts.next(d, tile_order, j1);
        if (full.upper) {
            copy.rectangle(map, j0, d, d, d1);
        }
        copy.diagonal(map, d, d1);
        if (!full.upper) {
            copy.rectangle(map, d1, j1, d, d1);
        }
        d = d1;
    }
    if (!full.upper) {
        copy.rectangle(map, j1, full.n, j0, j1);
    }
}

// The column blocks of the two halves, numbered left to right: block_order columns apart
// from the grid's last cut at or before each half's first column, or, where the copy says
// so, the whole half in one block.
struct column_blocks {
    std::int64_t n;
    rfp::halves halves;
    grid cuts;
    bool left_whole = false;
    bool right_whole = false;

    [[nodiscard]] std::int64_t left_origin() const { return cuts.cut_before(0); }
    [[nodiscard]] std::int64_t right_origin() const { return cuts.cut_before(halves.split); }
    [[nodiscard]] std::int64_t left_count() const {
        return count_from(left_origin(), halves.split, left_whole);
    }
    [[nodiscard]] std::int64_t count() const {
        return left_count() + count_from(right_origin(), n, right_whole);
    }
    template <class Copy>
    void convert(const Copy& copy, std::int64_t block) const {
        const bool left = block < left_count();
        const std::int64_t first = left ? 0 : halves.split;
        const std::int64_t end = left ? halves.split : n;
        const std::int64_t start = (left ? left_origin() + block * block_order
                                         : right_origin() + (block - left_count()) * block_order);
        const bool whole = left ? left_whole : right_whole;
        convert_column_block(copy, left ? halves.left : halves.right, std::max(first, start),
                             whole ? end : std::min(start + block_order, end));
    }

private:
    static std::int64_t count_from(std::int64_t origin, std::int64_t end, bool whole) {
        return whole ? std::int64_t{origin < end} : (end - origin + block_order - 1) / block_order;
    }
};

// Whether the copy takes the half of the RFP array at `map` in one block.
template <class Copy>
bool whole_half(const Copy& copy, const rfp::linear_map& map) {
    if constexpr (requires { copy.whole_half(map); }) {
        return copy.whole_half(map);
    } else {
        return false;
    }
}

// Every column block converted, paired first with last, second with second to last, and
// so on: a block's work grows (upper) or shrinks (lower) along the columns, so each pair
// carries about the same work and equal runs of pairs share it out evenly.
template <class Copy>
void convert(const Copy& copy, bool transposed) {
    const std::int64_t n = copy.full.n;
    // The halves built in place and the flags set after: built from a copy, they were
    // written in pieces and read back whole, which waits on the failed store forwarding
    // (some 8 ns a call at n = 1, measured on EPYC family 25).
    column_blocks blocks{n, rfp::halves_of(n, transposed, copy.full.upper), copy.cuts};
    blocks.left_whole = whole_half(copy, blocks.halves.left);
    blocks.right_whole = whole_half(copy, blocks.halves.right);
    const std::int64_t count = blocks.count();
    detail::run_blocks((count + 1) / 2, copy.parallel, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t pair = begin; pair < end; ++pair) {
            blocks.convert(copy, pair);
            if (count - 1 - pair != pair) {
                blocks.convert(copy, count - 1 - pair);
            }
        }
    });
}

// Whether LAPACK would accept the arguments; it reports the ones it does not itself.
bool legal(char transr, char uplo, int n, int lda) {
    return (detail::is_transposed(transr) || detail::is_not_transposed(transr)) &&
           (detail::is_upper(uplo) || detail::is_lower(uplo)) && n >= 0 && lda >= std::max(1, n);
}

}  // namespace

int detail::full_to_rfp(detail::matrix_order order, char transr, char uplo, int n, const double* A,
                        int lda, double* ARF) {
    if (!legal(transr, uplo, n, lda)) {
        return lapack::trttf(transr, uplo, n, A, lda, ARF);
    }
    convert(
        pack{A, ARF, {detail::is_upper(uplo), n, lda}, order == detail::matrix_order::row_major},
        detail::is_transposed(transr));
    return 0;
}

int full_to_rfp(char transr, char uplo, int n, const double* A, int lda, double* ARF) {
    return detail::full_to_rfp(detail::matrix_order::column_major, transr, uplo, n, A, lda, ARF);
}

int rfp_to_full(char transr, char uplo, int n, const double* ARF, double* A, int lda) {
    if (!legal(transr, uplo, n, lda)) {
        return lapack::tfttr(transr, uplo, n, ARF, A, lda);
    }
    convert(unpack{ARF, A, {detail::is_upper(uplo), n, lda}}, detail::is_transposed(transr));
    return 0;
}

}  // namespace mrv::math
