// Conversions between a full column-major matrix and RFP storage.
//
// Both go in one cache-blocked pass over the stored triangle: column blocks of
// block_order, each cut into tiles of at most tile_order a side. A tile is transposed in
// registers straight from its source, unless a leading dimension near a multiple of 4 KiB
// would make the tile's columns collide in the first-level cache; such a tile goes through
// a small local buffer instead, so that no line of it needs to survive in its cache set.
// rfp_to_full streams large destinations past the caches, and then cuts its blocks and
// tiles on the destination's cache lines, so that the streamed stores fill whole lines.
// Positions are 64-bit throughout; LAPACK's own routines overflow n(n+1) at n = 46341.
#include "detail.hpp"
#include "lapack.hpp"
#include "ordered_kernels.hpp"
#include "rfp_layout.hpp"

#include <morvane/mrv_math.hpp>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include <emmintrin.h>

namespace mrv::math {

namespace {

// Each column of a whole tile is one cache line of the destination or the source.
constexpr std::int64_t tile_order = 8;
constexpr std::int64_t doubles_per_line = 8;
static_assert(tile_order == doubles_per_line);
// A column block's tiles, in the matrix and in the RFP array, stay in the second-level
// cache while the block is converted.
constexpr std::int64_t block_order = 128;

// Where blocks and tiles are cut. The plain grid cuts a piece every `step` from where it
// starts. Where every column of the destination starts at the same place in a cache line,
// rfp_to_full cuts on the lines' boundaries instead, at the indices p with
// (p + shift) % tile_order == 0, and where the stored triangle ends: then each column of a
// whole tile is one whole line, and no line is written partly by one tile or run and partly
// by another, long after.
struct grid {
    bool on_lines = false;
    std::int64_t shift = 0;

    // The end of the piece that starts at p: at most `step` on, or `end`.
    std::int64_t next(std::int64_t p, std::int64_t step, std::int64_t end) const {
        return std::min(end, on_lines ? line_start(p + step) : p + step);
    }
    // The cut at or before p from which the pieces of a range that starts at p are counted.
    std::int64_t cut_before(std::int64_t p) const { return on_lines ? line_start(p) : p; }

private:
    std::int64_t line_start(std::int64_t p) const {
        return (p + shift) / tile_order * tile_order - shift;
    }
};

// Whether the columns of `to`, a leading dimension ld apart, all start at the same place in
// a cache line.
bool columns_share_line_offset(const double* to, std::int64_t ld) {
    return ld % doubles_per_line == 0 && reinterpret_cast<std::uintptr_t>(to) % sizeof(double) == 0;
}

// The grid on the cache lines of `to`, where its columns allow one; the plain grid otherwise.
grid line_grid(const double* to, std::int64_t ld) {
    if (!columns_share_line_offset(to, ld)) {
        return {};
    }
    const auto element = reinterpret_cast<std::uintptr_t>(to) / sizeof(double);
    return {true, static_cast<std::int64_t>(element % doubles_per_line)};
}

// Rows or columns [first, end).
struct range {
    std::int64_t first;
    std::int64_t end;

    std::int64_t size() const { return end - first; }
};

// to(i, j) = from(i, j) for a rows x columns block.
template <class Rows, class Columns>
void copy_block(const double* __restrict from, std::int64_t from_ld, Rows rows, Columns columns,
                double* __restrict to, std::int64_t to_ld) {
    for (std::int64_t j = 0; j < columns; ++j) {
        for (std::int64_t i = 0; i < rows; ++i) {
            to[i + j * to_ld] = from[i + j * from_ld];
        }
    }
}

// to[0, length) = from[0, length) with stores that bypass the caches, so that a destination
// too large to stay in them is not first read in, line by line, only to be overwritten. The
// stores need 16-byte aligned addresses, so a misaligned first element is copied alone.
void stream_run(const double* __restrict from, std::int64_t length, double* __restrict to) {
    std::int64_t i = 0;
    if (length > 0 && reinterpret_cast<std::uintptr_t>(to) % alignof(__m128d) != 0) {
        to[0] = from[0];
        i = 1;
    }
    for (; i + 1 < length; i += 2) {
        _mm_stream_pd(to + i, _mm_loadu_pd(from + i));
    }
    if (i < length) {
        to[i] = from[i];
    }
}

// Whether copies into a destination `to` of `elements` doubles, leading dimension ld, stream:
// only for destinations beyond the second-level caches of a few cores, and only where the
// grid lies on the destination's cache lines, so that the streamed stores of a run or a
// tile fill whole lines. Measured, streaming was slower otherwise.
bool streams(std::int64_t elements, const double* to, std::int64_t ld) {
    constexpr std::int64_t min_bytes = std::int64_t{4} << 20;
    return elements * std::int64_t{sizeof(double)} >= min_bytes &&
           columns_share_line_offset(to, ld);
}

// to(i, j) = from(i, j) for a rows x columns block, each column streamed when `stream` says.
void copy_columns(bool stream, const double* from, std::int64_t from_ld, std::int64_t rows,
                  std::int64_t columns, double* to, std::int64_t to_ld) {
    if (!stream) {
        copy_block(from, from_ld, rows, columns, to, to_ld);
        return;
    }
    for (std::int64_t j = 0; j < columns; ++j) {
        stream_run(from + j * from_ld, rows, to + j * to_ld);
    }
}

// to(j, i) = from(i, j) for a rows x columns block, element by element.
void transpose_block(const double* __restrict from, std::int64_t from_ld, std::int64_t rows,
                     std::int64_t columns, double* __restrict to, std::int64_t to_ld) {
    for (std::int64_t i = 0; i < rows; ++i) {
        for (std::int64_t j = 0; j < columns; ++j) {
            to[j + i * to_ld] = from[i + j * from_ld];
        }
    }
}

// to(j, i) = from(i, j) for a whole tile, in 2 x 2 blocks of two 16-byte loads, two
// shuffles and two 16-byte stores. Streamed stores need 16-byte aligned columns of `to`.
template <bool Stream>
void transpose_whole_tile(const double* __restrict from, std::int64_t from_ld,
                          double* __restrict to, std::int64_t to_ld) {
    for (std::int64_t i = 0; i < tile_order; i += 2) {
        double* const top = to + i * to_ld;
        double* const bottom = top + to_ld;
        for (std::int64_t j = 0; j < tile_order; j += 2) {
            const __m128d left = _mm_loadu_pd(from + i + j * from_ld);
            const __m128d right = _mm_loadu_pd(from + i + (j + 1) * from_ld);
            if constexpr (Stream) {
                _mm_stream_pd(top + j, _mm_unpacklo_pd(left, right));
                _mm_stream_pd(bottom + j, _mm_unpackhi_pd(left, right));
            } else {
                _mm_storeu_pd(top + j, _mm_unpacklo_pd(left, right));
                _mm_storeu_pd(bottom + j, _mm_unpackhi_pd(left, right));
            }
        }
    }
}

// Whether the columns of a tile, a leading dimension ld apart, share the few sets of the
// first-level cache that addresses 4 KiB apart map to.
constexpr bool columns_collide(std::int64_t ld) {
    constexpr std::int64_t set_period = 512;  // doubles in 4 KiB
    const std::int64_t offset = ld % set_period;
    return std::min(offset, set_period - offset) < tile_order;
}

// Whether the transposed tiles stream too, in a destination of `elements` doubles whose
// straight runs stream. Measured, streamed tiles were slower than ordinary stores where the
// tiles' columns collide in a destination that the last-level cache (32 MiB) could hold
// (n = 1024), and faster everywhere else.
bool streams_tiles(std::int64_t elements, std::int64_t ld) {
    constexpr std::int64_t min_colliding_bytes = std::int64_t{32} << 20;
    return !columns_collide(ld) || elements * std::int64_t{sizeof(double)} >= min_colliding_bytes;
}

using whole = std::integral_constant<std::int64_t, tile_order>;

// to(j, i) = from(i, j) for one tile of at most tile_order a side. Straight from `from`
// where the lines of both sides of the tile stay in the first-level cache; otherwise
// through a local buffer, so that each column of `from`, then each column of `to`, is gone
// through in one burst and no line needs to survive in its cache set. A whole tile's stores
// stream when Stream says.
template <bool Stream>
void transpose_tile(const double* from, std::int64_t from_ld, std::int64_t rows,
                    std::int64_t columns, double* to, std::int64_t to_ld) {
    const bool whole_tile = rows == tile_order && columns == tile_order;
    if (!columns_collide(from_ld) && !columns_collide(to_ld)) {
        if (whole_tile) {
            transpose_whole_tile<Stream>(from, from_ld, to, to_ld);
        } else {
            transpose_block(from, from_ld, rows, columns, to, to_ld);
        }
        return;
    }
    double buffer[tile_order * tile_order];
    if (whole_tile) {
        copy_block(from, from_ld, whole{}, whole{}, buffer, tile_order);
        transpose_whole_tile<Stream>(buffer, tile_order, to, to_ld);
    } else {
        copy_block(from, from_ld, rows, columns, buffer, tile_order);
        transpose_block(buffer, tile_order, rows, columns, to, to_ld);
    }
}

// to(j, i) = from(i, j) for the block of rows `rows` and columns `columns`, `from` and `to`
// at its first element, tile by tile on the grid along the columns of `to`, so that each is
// written from start to end by consecutive tiles. Whole tiles, which start on the grid's
// cuts, stream when Stream says.
template <bool Stream>
void transpose_by_tiles(const grid& cuts, const double* from, std::int64_t from_ld, range rows,
                        range columns, double* to, std::int64_t to_ld) {
    for (std::int64_t i = rows.first; i < rows.end;) {
        const std::int64_t i1 = cuts.next(i, tile_order, rows.end);
        for (std::int64_t j = columns.first; j < columns.end;) {
            const std::int64_t j1 = cuts.next(j, tile_order, columns.end);
            transpose_tile<Stream>(from + (i - rows.first) + (j - columns.first) * from_ld, from_ld,
                                   i1 - i, j1 - j,
                                   to + (j - columns.first) + (i - rows.first) * to_ld, to_ld);
            j = j1;
        }
        i = i1;
    }
}

// Chosen once a block, so that the tiles' loop without streaming is the plain one.
void transpose_by_tiles(bool stream, const grid& cuts, const double* from, std::int64_t from_ld,
                        range rows, range columns, double* to, std::int64_t to_ld) {
    if (stream) {
        transpose_by_tiles<true>(cuts, from, from_ld, rows, columns, to, to_ld);
    } else {
        transpose_by_tiles<false>(cuts, from, from_ld, rows, columns, to, to_ld);
    }
}

// The stored triangle (UPLO) of the full column-major n x n block A, leading dimension lda.
struct triangle {
    bool upper;
    std::int64_t n;
    std::int64_t lda;

    bool stored(std::int64_t i, std::int64_t j) const { return upper ? i <= j : i >= j; }
};

// RFP array -> both triangles of A: each stored element (i, j) also lands at (j, i).
struct unpack {
    const double* ARF;
    double* A;
    triangle t;
    bool stream = streams(t.n * t.n, A, t.lda);
    bool stream_tiles = stream && streams_tiles(t.n * t.n, t.lda);
    // Measured, the cuts on the lines paid only where the stores stream: at smaller orders
    // the partial tiles at the blocks' edges cost more than the whole lines gain.
    grid cuts = stream ? line_grid(A, t.lda) : grid{};

    void rectangle(const rfp::linear_map& map, std::int64_t i0, std::int64_t i1, std::int64_t j0,
                   std::int64_t j1) const {
        for (std::int64_t i = i0; i < i1;) {
            const std::int64_t end = cuts.next(i, block_order, i1);
            block(map, {i, end}, {j0, j1});
            i = end;
        }
    }
    // The straight copy first, in long runs that bring the block of ARF into the cache for
    // the transposed one.
    void block(const rfp::linear_map& map, range rows, range columns) const {
        const double* const from = ARF + map.at(rows.first, columns.first);
        double* const at_ij = A + rows.first + columns.first * t.lda;
        double* const at_ji = A + columns.first + rows.first * t.lda;
        if (map.columns_contiguous()) {
            copy_columns(stream, from, map.column_step, rows.size(), columns.size(), at_ij, t.lda);
            transpose_by_tiles(stream_tiles, cuts, from, map.column_step, rows, columns, at_ji,
                               t.lda);
        } else {
            copy_columns(stream, from, map.row_step, columns.size(), rows.size(), at_ji, t.lda);
            transpose_by_tiles(stream_tiles, cuts, from, map.row_step, columns, rows, at_ij, t.lda);
        }
    }
    void diagonal(const rfp::linear_map& map, std::int64_t d0, std::int64_t d1) const {
        for (std::int64_t j = d0; j < d1; ++j) {
            for (std::int64_t i = d0; i < d1; ++i) {
                if (t.stored(i, j)) {
                    const double value = ARF[map.at(i, j)];
                    A[i + j * t.lda] = value;
                    A[j + i * t.lda] = value;
                }
            }
        }
    }
};

// The stored triangle of A -> RFP array, on the plain grid. A row-major A is the
// column-major block of its transpose: each rectangle of it is copied across, and each
// rectangle that the column-major one copies across is copied straight.
struct pack {
    const double* A;
    double* ARF;
    triangle t;
    bool row_major = false;
    grid cuts{};

    void rectangle(const rfp::linear_map& map, std::int64_t i0, std::int64_t i1, std::int64_t j0,
                   std::int64_t j1) const {
        double* const to = ARF + map.at(i0, j0);
        if (row_major) {
            const double* const from = A + j0 + i0 * t.lda;
            if (map.columns_contiguous()) {
                transpose_by_tiles<false>(cuts, from, t.lda, {j0, j1}, {i0, i1}, to,
                                          map.column_step);
            } else {
                copy_block(from, t.lda, j1 - j0, i1 - i0, to, map.row_step);
            }
            return;
        }
        const double* const from = A + i0 + j0 * t.lda;
        if (map.columns_contiguous()) {
            copy_block(from, t.lda, i1 - i0, j1 - j0, to, map.column_step);
        } else {
            transpose_by_tiles<false>(cuts, from, t.lda, {i0, i1}, {j0, j1}, to, map.row_step);
        }
    }
    void diagonal(const rfp::linear_map& map, std::int64_t d0, std::int64_t d1) const {
        for (std::int64_t j = d0; j < d1; ++j) {
            for (std::int64_t i = d0; i < d1; ++i) {
                if (t.stored(i, j)) {
                    ARF[map.at(i, j)] = row_major ? A[j + i * t.lda] : A[i + j * t.lda];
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
    const triangle& t = copy.t;
    if (t.upper) {
        copy.rectangle(map, 0, j0, j0, j1);
    }
    for (std::int64_t d = j0; d < j1;) {
        const std::int64_t d1 = copy.cuts.next(d, tile_order, j1);
        if (t.upper) {
            copy.rectangle(map, j0, d, d, d1);
        }
        copy.diagonal(map, d, d1);
        if (!t.upper) {
            copy.rectangle(map, d1, j1, d, d1);
        }
        d = d1;
    }
    if (!t.upper) {
        copy.rectangle(map, j1, t.n, j0, j1);
    }
}

// The column blocks of the two halves, numbered left to right: block_order columns apart
// from the grid's last cut at or before each half's first column.
struct column_blocks {
    std::int64_t n;
    rfp::halves halves;
    grid cuts;

    std::int64_t left_origin() const { return cuts.cut_before(0); }
    std::int64_t right_origin() const { return cuts.cut_before(halves.split); }
    std::int64_t left_count() const {
        return (halves.split - left_origin() + block_order - 1) / block_order;
    }
    std::int64_t count() const {
        return left_count() + (n - right_origin() + block_order - 1) / block_order;
    }
    template <class Copy>
    void convert(const Copy& copy, std::int64_t b) const {
        const bool left = b < left_count();
        const std::int64_t first = left ? 0 : halves.split;
        const std::int64_t end = left ? halves.split : n;
        const std::int64_t start = (left ? left_origin() + b * block_order
                                         : right_origin() + (b - left_count()) * block_order);
        convert_column_block(copy, left ? halves.left : halves.right, std::max(first, start),
                             std::min(start + block_order, end));
    }
};

// Every column block converted, paired first with last, second with second to last, and
// so on: a block's work grows (upper) or shrinks (lower) along the columns, so each pair
// carries about the same work and the static schedule shares it out evenly.
template <class Copy>
void convert(const Copy& copy, bool transposed) {
    const std::int64_t n = copy.t.n;
    const column_blocks blocks{n, rfp::halves_of(n, transposed, copy.t.upper), copy.cuts};
    const std::int64_t count = blocks.count();
    const auto convert_pair = [&](std::int64_t p) {
        blocks.convert(copy, p);
        if (count - 1 - p != p) {
            blocks.convert(copy, count - 1 - p);
        }
        // This thread's streamed stores made visible before anyone reads them.
        _mm_sfence();
    };
    const std::int64_t pairs = (count + 1) / 2;
    // Without a parallel construct at all in the serial case: a region whose `if` clause
    // is false still enters the OpenMP runtime.
    if (detail::run_in_parallel(rfp::conversion_size(n))) {
#pragma omp parallel for schedule(static)
        for (std::int64_t p = 0; p < pairs; ++p) {
            convert_pair(p);
        }
    } else {
        for (std::int64_t p = 0; p < pairs; ++p) {
            convert_pair(p);
        }
    }
}

bool is_transr(char c) { return c == 'N' || c == 'n' || c == 'T' || c == 't'; }
bool is_uplo(char c) { return c == 'U' || c == 'u' || c == 'L' || c == 'l'; }

// Whether LAPACK would accept the arguments; it reports the ones it does not itself.
bool legal(char transr, char uplo, int n, int lda) {
    return is_transr(transr) && is_uplo(uplo) && n >= 0 && lda >= std::max(1, n);
}

bool is_transposed(char transr) { return transr == 'T' || transr == 't'; }
bool is_upper(char uplo) { return uplo == 'U' || uplo == 'u'; }

}  // namespace

int detail::full_to_rfp(detail::matrix_order order, char transr, char uplo, int n, const double* A,
                        int lda, double* ARF) {
    if (!legal(transr, uplo, n, lda)) {
        return lapack::trttf(transr, uplo, n, A, lda, ARF);
    }
    convert(pack{A, ARF, {is_upper(uplo), n, lda}, order == detail::matrix_order::row_major},
            is_transposed(transr));
    return 0;
}

int full_to_rfp(char transr, char uplo, int n, const double* A, int lda, double* ARF) {
    return detail::full_to_rfp(detail::matrix_order::column_major, transr, uplo, n, A, lda, ARF);
}

int rfp_to_full(char transr, char uplo, int n, const double* ARF, double* A, int lda) {
    if (!legal(transr, uplo, n, lda)) {
        return lapack::tfttr(transr, uplo, n, ARF, A, lda);
    }
    convert(unpack{ARF, A, {is_upper(uplo), n, lda}}, is_transposed(transr));
    return 0;
}

}  // namespace mrv::math
