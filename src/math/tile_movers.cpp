// Compiled twice, for the SSE2 baseline and with AVX2 (-mavx2, which defines __AVX2__),
// into the namespaces sse2 and avx2 (tiled_copy.cpp picks one at load). So that the
// linker never takes an AVX2 copy of a function for the baseline, everything here has
// internal linkage except each set's table.
#include "tile_movers.hpp"

#include "prefetch.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>

#ifdef __AVX2__
#define MOVERS_SET avx2
#else
#define MOVERS_SET sse2
#endif

namespace mrv::math::detail::MOVERS_SET {

namespace {

using tuning::block_order;
using tuning::line_doubles;
using tuning::tile_order;

// Two doubles at `to`, through the caches or past them; streamed, `to` must be 16-byte
// aligned.
template <stores Kind>
void store_pair(double* to, __m128d pair) {
    if constexpr (Kind == stores::streaming) {
        _mm_stream_pd(to, pair);
    } else {
        _mm_storeu_pd(to, pair);
    }
}

#ifdef __AVX2__
// Four doubles at `to`, through the caches or past them; streamed, `to` must be 32-byte
// aligned.
template <stores Kind>
void store_quad(double* to, __m256d quad) {
    if constexpr (Kind == stores::streaming) {
        _mm256_stream_pd(to, quad);
    } else {
        _mm256_storeu_pd(to, quad);
    }
}
#endif

// The eight doubles of the cache line at `to` from from[0, 8), through the caches or past
// them; streamed, `to` must start a line.
template <stores Kind>
void store_line(const double* from, double* to) {
#ifdef __AVX2__
    store_quad<Kind>(to, _mm256_loadu_pd(from));
    store_quad<Kind>(to + 4, _mm256_loadu_pd(from + 4));
#else
    for (std::int64_t k = 0; k < line_doubles; k += 2) {
        store_pair<Kind>(to + k, _mm_loadu_pd(from + k));
    }
#endif
}

// The whole cache lines of to[0, length): [begin, end).
struct whole_lines {
    std::int64_t begin;
    std::int64_t end;

    whole_lines(const double* to, std::int64_t length) {
        const auto element = reinterpret_cast<std::uintptr_t>(to) / sizeof(double);
        const auto offset = static_cast<std::int64_t>(element % line_doubles);
        begin = std::min(length, (line_doubles - offset) % line_doubles);
        end = begin + (length - begin) / line_doubles * line_doubles;
    }
};

// Stores from[0], from[ld], ..., from[7 ld] into the cache line at `to`, past the caches.
void stream_line(const double* from, std::int64_t ld, double* to) {
#ifdef __AVX2__
    for (std::int64_t k = 0; k < line_doubles; k += 4) {
        store_quad<stores::streaming>(to + k, _mm256_set_pd(from[(k + 3) * ld], from[(k + 2) * ld],
                                                            from[(k + 1) * ld], from[k * ld]));
    }
#else
    for (std::int64_t k = 0; k < line_doubles; k += 2) {
        store_pair<stores::streaming>(to + k, _mm_set_pd(from[(k + 1) * ld], from[k * ld]));
    }
#endif
}

// to[0, length) = from[0, length): the whole cache lines of `to` past the caches, the
// partial ones at either end through them, so that no line is left part streamed.
void stream_run(const double* __restrict from, std::int64_t length, double* __restrict to) {
    const whole_lines lines(to, length);
    std::int64_t i = 0;
    for (; i < lines.begin; ++i) {
        to[i] = from[i];
    }
    for (; i < lines.end; i += line_doubles) {
        store_line<stores::streaming>(from + i, to + i);
    }
    for (; i < length; ++i) {
        to[i] = from[i];
    }
}

// to(j, i) = from(i, j) for a rows x columns block, element by element.
void transpose_elements(const double* __restrict from, std::int64_t from_ld, std::int64_t rows,
                        std::int64_t columns, double* __restrict to, std::int64_t to_ld) {
    for (std::int64_t i = 0; i < rows; ++i) {
        for (std::int64_t j = 0; j < columns; ++j) {
            to[j + i * to_ld] = from[i + j * from_ld];
        }
    }
}

#ifdef __AVX2__
// to(j, i) = from(i, j) for a 4 x 4 block: four 32-byte loads down the columns of `from`,
// pairs interleaved within 16-byte lanes, then lanes exchanged, four 32-byte stores down
// the columns of `to`. Streamed stores need 32-byte aligned columns of `to`.
template <stores Kind>
void transpose_quad_block(const double* __restrict from, std::int64_t from_ld,
                          double* __restrict to, std::int64_t to_ld) {
    const __m256d column0 = _mm256_loadu_pd(from);
    const __m256d column1 = _mm256_loadu_pd(from + from_ld);
    const __m256d column2 = _mm256_loadu_pd(from + 2 * from_ld);
    const __m256d column3 = _mm256_loadu_pd(from + 3 * from_ld);
    // Rows 0 and 2 of columns 0 and 1, rows 1 and 3 of them, and the same of columns 2, 3.
    const __m256d even01 = _mm256_unpacklo_pd(column0, column1);
    const __m256d odd01 = _mm256_unpackhi_pd(column0, column1);
    const __m256d even23 = _mm256_unpacklo_pd(column2, column3);
    const __m256d odd23 = _mm256_unpackhi_pd(column2, column3);
    store_quad<Kind>(to, _mm256_permute2f128_pd(even01, even23, 0x20));
    store_quad<Kind>(to + to_ld, _mm256_permute2f128_pd(odd01, odd23, 0x20));
    store_quad<Kind>(to + 2 * to_ld, _mm256_permute2f128_pd(even01, even23, 0x31));
    store_quad<Kind>(to + 3 * to_ld, _mm256_permute2f128_pd(odd01, odd23, 0x31));
}

// to(j, i) = from(i, j) for a whole tile in four 4 x 4 blocks, each destination line
// completed by the two blocks that share it, one after the other.
template <stores Kind>
void transpose_whole_tile(const double* __restrict from, std::int64_t from_ld,
                          double* __restrict to, std::int64_t to_ld) {
    constexpr std::int64_t quad = 4;
    for (std::int64_t i = 0; i < tile_order; i += quad) {
        for (std::int64_t j = 0; j < tile_order; j += quad) {
            transpose_quad_block<Kind>(from + i + j * from_ld, from_ld, to + j + i * to_ld, to_ld);
        }
    }
}
#else
// to(j, i) = from(i, j) for a whole tile, in 2 x 2 blocks of two 16-byte loads, two
// shuffles and two 16-byte stores. Streamed stores need 16-byte aligned columns of `to`.
template <stores Kind>
void transpose_whole_tile(const double* __restrict from, std::int64_t from_ld,
                          double* __restrict to, std::int64_t to_ld) {
    for (std::int64_t i = 0; i < tile_order; i += 2) {
        double* const top = to + i * to_ld;
        double* const bottom = top + to_ld;
        for (std::int64_t j = 0; j < tile_order; j += 2) {
            const __m128d left = _mm_loadu_pd(from + i + j * from_ld);
            const __m128d right = _mm_loadu_pd(from + i + (j + 1) * from_ld);
            store_pair<Kind>(top + j, _mm_unpacklo_pd(left, right));
            store_pair<Kind>(bottom + j, _mm_unpackhi_pd(left, right));
        }
    }
}
#endif

// A rows x columns block of at most a tile into a tile-sized buffer, column by column; a
// whole tile one line a column in registers, where the loop of any size is compiled into
// a call of memcpy a column.
void load_tile(const double* __restrict from, std::int64_t from_ld, std::int64_t rows,
               std::int64_t columns, double* __restrict buffer) {
    if (rows == tile_order && columns == tile_order) {
        for (std::int64_t j = 0; j < tile_order; ++j) {
            store_line<stores::cached>(from + j * from_ld, buffer + j * tile_order);
        }
        return;
    }
    for (std::int64_t j = 0; j < columns; ++j) {
        for (std::int64_t i = 0; i < rows; ++i) {
            buffer[i + j * tile_order] = from[i + j * from_ld];
        }
    }
}

// to(j, i) = from(i, j) for one tile of at most tile_order a side, its lines already at
// hand; a whole tile's stores stream when Kind says.
template <stores Kind>
void transpose_loaded_tile(const double* from, std::int64_t from_ld, std::int64_t rows,
                           std::int64_t columns, double* to, std::int64_t to_ld) {
    if (rows == tile_order && columns == tile_order) {
        transpose_whole_tile<Kind>(from, from_ld, to, to_ld);
    } else {
        transpose_elements(from, from_ld, rows, columns, to, to_ld);
    }
}

// to(j, i) = from(i, j) for one tile of at most tile_order a side. Straight from `from`
// where the lines of both sides of the tile stay in the first-level cache; otherwise
// through a local buffer, so that each column of `from`, then each column of `to`, is gone
// through in one burst and no line needs to survive in its cache set. A whole tile's
// stores stream when Kind says.
template <stores Kind>
void transpose_tile(const double* from, std::int64_t from_ld, std::int64_t rows,
                    std::int64_t columns, double* to, std::int64_t to_ld) {
    std::array<double, tile_order * tile_order> buffer;
    if (columns_collide(from_ld) || columns_collide(to_ld)) {
        load_tile(from, from_ld, rows, columns, buffer.data());
        from = buffer.data();
        from_ld = tile_order;
    }
    transpose_loaded_tile<Kind>(from, from_ld, rows, columns, to, to_ld);
}

// straight(i, j) = transposed(j, i) = from(i, j) for one tile of at most tile_order a side,
// through a local buffer that its columns are read into once, column by column; a whole
// tile's stores stream when Kind says.
template <stores Kind>
void copy_and_transpose_tile(const double* from, std::int64_t from_ld, std::int64_t rows,
                             std::int64_t columns, double* straight, double* transposed,
                             std::int64_t to_ld) {
    std::array<double, tile_order * tile_order> buffer;
    load_tile(from, from_ld, rows, columns, buffer.data());
    if (rows == tile_order && columns == tile_order) {
        for (std::int64_t j = 0; j < tile_order; ++j) {
            store_line<Kind>(buffer.data() + j * tile_order, straight + j * to_ld);
        }
    } else {
        for (std::int64_t j = 0; j < columns; ++j) {
            std::copy_n(buffer.data() + j * tile_order, rows, straight + j * to_ld);
        }
    }
    transpose_loaded_tile<Kind>(buffer.data(), tile_order, rows, columns, transposed, to_ld);
}

// Down each column of tiles in turn, so that the lines of `from` and of `straight` are
// gone through in order, eight columns at a time.
template <stores Kind>
void copy_and_transpose_by_tiles(const grid& cuts, const double* from, std::int64_t from_ld,
                                 range rows, range columns, double* straight, double* transposed,
                                 std::int64_t to_ld) {
    for (std::int64_t j = columns.first; j < columns.end;) {
        const std::int64_t tile_columns_end = cuts.next(j, tile_order, columns.end);
        for (std::int64_t i = rows.first; i < rows.end;) {
            const std::int64_t tile_rows_end = cuts.next(i, tile_order, rows.end);
            const std::int64_t r = i - rows.first;
            const std::int64_t c = j - columns.first;
            copy_and_transpose_tile<Kind>(from + r + c * from_ld, from_ld, tile_rows_end - i,
                                          tile_columns_end - j, straight + r + c * to_ld,
                                          transposed + c + r * to_ld, to_ld);
            i = tile_rows_end;
        }
        j = tile_columns_end;
    }
}

// Where the source columns collide in the first-level cache, each tile first asks for the
// source lines of the tile below it: a row of tiles reads one line from each of many
// columns that share a few cache sets, which the hardware's prefetchers do not follow
// (tuning::prefetch_colliding_tiles).
template <stores Kind>
void transpose_by_tiles(const grid& cuts, const double* from, std::int64_t from_ld, range rows,
                        range columns, double* to, std::int64_t to_ld) {
    const bool prefetch = tuning::prefetch_colliding_tiles && columns_collide(from_ld);
    for (std::int64_t i = rows.first; i < rows.end;) {
        const std::int64_t tile_rows_end = cuts.next(i, tile_order, rows.end);
        for (std::int64_t j = columns.first; j < columns.end;) {
            const std::int64_t tile_columns_end = cuts.next(j, tile_order, columns.end);
            const double* const tile = from + (i - rows.first) + (j - columns.first) * from_ld;
            if (prefetch && tile_rows_end < rows.end) {
                prefetch_block(tile + (tile_rows_end - i), from_ld,
                               std::min(tile_order, rows.end - tile_rows_end),
                               tile_columns_end - j);
            }
            transpose_tile<Kind>(tile, from_ld, tile_rows_end - i, tile_columns_end - j,
                                 to + (j - columns.first) + (i - rows.first) * to_ld, to_ld);
            j = tile_columns_end;
        }
        i = tile_rows_end;
    }
}

// to(j, i) = from(i, j) through the caches, tile by tile from the block's first row and column,
// each row of tiles in two passes over every other tile: each tile's loads then lie at least a
// tile apart, in the low 12 bits of their addresses, from the stores of the tile before it,
// which they would otherwise overlap where from and to lie a multiple of 4 KiB apart and both
// leading dimensions are one more than a multiple of 512 doubles (rfp_to_full at odd n = 1025
// from malloc's blocks), and be held up behind those stores (tuning::alternate_transposed_tiles).
// It asks for no lines ahead: its source is a block that the straight copy has just read.
void transpose_block_alternating(const double* from, std::int64_t from_ld, std::int64_t rows,
                                 std::int64_t columns, double* to, std::int64_t to_ld) {
    for (std::int64_t i = 0; i < rows; i += tile_order) {
        const std::int64_t tile_rows = std::min(tile_order, rows - i);
        for (std::int64_t pass = 0; pass < 2; ++pass) {
            for (std::int64_t j = pass * tile_order; j < columns; j += 2 * tile_order) {
                transpose_tile<stores::cached>(from + i + j * from_ld, from_ld, tile_rows,
                                               std::min(tile_order, columns - j),
                                               to + j + i * to_ld, to_ld);
            }
        }
    }
}

// The mirror copy inside one diagonal tile of order `size` at `tile`.
void mirror_diagonal_tile(double* tile, std::int64_t size, std::int64_t lda, triangle source) {
    for (std::int64_t j = 0; j < size; ++j) {
        const std::int64_t first = source == triangle::lower ? j + 1 : 0;
        const std::int64_t last = source == triangle::lower ? size : j;
        for (std::int64_t i = first; i < last; ++i) {
            tile[j + i * lda] = tile[i + j * lda];
        }
    }
}

// The rows x columns piece at (r, c) below the diagonal (r > c) and its mirror image at
// (c, r): the one in the source triangle copied onto the other, tile by tile.
void mirror_pair(double* A, std::int64_t lda, std::int64_t r, std::int64_t c, std::int64_t rows,
                 std::int64_t columns, triangle source) {
    double* const below = A + r + c * lda;
    double* const above = A + c + r * lda;
    if (source == triangle::lower) {
        transpose_by_tiles<stores::cached>({}, below, lda, {0, rows}, {0, columns}, above, lda);
    } else {
        transpose_by_tiles<stores::cached>({}, above, lda, {0, columns}, {0, rows}, below, lda);
    }
}

// The mirror copy inside the diagonal block of order `size` at (first, first): each
// diagonal tile element by element, and the tile pairs between them.
void mirror_diagonal_block(double* A, std::int64_t lda, std::int64_t first, std::int64_t size,
                           triangle source) {
    const std::int64_t end = first + size;
    for (std::int64_t f = first; f < end; f += tile_order) {
        const std::int64_t diagonal_order = std::min(tile_order, end - f);
        mirror_diagonal_tile(A + f + f * lda, diagonal_order, lda, source);
        for (std::int64_t other = f + tile_order; other < end; other += tile_order) {
            mirror_pair(A, lda, other, f, std::min(tile_order, end - other), diagonal_order,
                        source);
        }
    }
}

// A block of the mirror copy through the caches: the diagonal block when the two block
// indices agree, else the pair of blocks on both sides of the diagonal.
void mirror_cached_block(double* A, std::int64_t n, std::int64_t lda, triangle source,
                         std::int64_t block_row, std::int64_t block_column) {
    const std::int64_t first = block_row * block_order;
    const std::int64_t size = std::min(block_order, n - first);
    if (block_column == block_row) {
        mirror_diagonal_block(A, lda, first, size, source);
        return;
    }
    const std::int64_t other = block_column * block_order;
    mirror_pair(A, lda, other, first, std::min(block_order, n - other), size, source);
}

// Destination column c of a mirror copy: its part of the destination triangle, rows
// [low, high), and the whole lines in that part, rows [first_line, lines_end).
struct column_lines {
    std::int64_t offset;  // of the column's first element in its cache line, in doubles
    std::int64_t low;
    std::int64_t high;
    std::int64_t first_line;
    std::int64_t lines_end;

    column_lines(const double* A, std::int64_t n, std::int64_t lda, triangle source, std::int64_t c)
        : offset(line_offset(A + c * lda)),
          low(source == triangle::lower ? 0 : c + 1),
          high(source == triangle::lower ? c : n),
          first_line(std::min(high, line_start_from(low))),
          lines_end(std::max(first_line, high - (offset + high) % line_doubles)) {}

    static std::int64_t line_offset(const double* at) {
        return static_cast<std::int64_t>((reinterpret_cast<std::uintptr_t>(at) / sizeof(double)) %
                                         line_doubles);
    }
    // The first row from r on whose element starts a cache line.
    [[nodiscard]] std::int64_t line_start_from(std::int64_t r) const {
        return r + (line_doubles - (offset + r) % line_doubles) % line_doubles;
    }
};

// A block of a streamed mirror copy: in the destination block's columns, the lines that
// start in its rows (a line may end in the next block) and its elements outside whole
// lines. The lines go by the row they start in, and at each row through the columns whose
// lines start there (every period-th column), so that the 8 source columns a row's lines
// read stay in the first-level cache across the row, even at leading dimensions whose
// columns all fall into the same cache sets. (Down each column instead, those columns
// thrash the sets at n = 512 or 1024, and the writes, one column after another, measured
// slower at every order.)
void mirror_streamed_block(double* A, std::int64_t n, std::int64_t lda, triangle source,
                           std::int64_t block_row, std::int64_t block_column) {
    const bool lower = source == triangle::lower;
    const std::int64_t columns_begin = (lower ? block_column : block_row) * block_order;
    const std::int64_t rows_begin = (lower ? block_row : block_column) * block_order;
    const std::int64_t columns_end = std::min(n, columns_begin + block_order);
    const std::int64_t rows_end = std::min(n, rows_begin + block_order);
    for (std::int64_t c = columns_begin; c < columns_end; ++c) {
        const column_lines lines(A, n, lda, source, c);
        double* const column = A + c * lda;
        const auto plain = [=](std::int64_t from, std::int64_t to) {
            for (std::int64_t r = from; r < to; ++r) {
                column[r] = A[c + r * lda];
            }
        };
        plain(std::max(rows_begin, lines.low), std::min(rows_end, lines.first_line));
        plain(std::max(rows_begin, lines.lines_end), std::min(rows_end, lines.high));
    }
    // Columns period apart start their lines at the same rows.
    const std::int64_t period = line_doubles / std::gcd(lda % line_doubles, line_doubles);
    std::array<std::int64_t, line_doubles> first_column_at_offset{};
    first_column_at_offset.fill(columns_end);
    for (std::int64_t c = columns_begin; c < std::min(columns_end, columns_begin + period); ++c) {
        first_column_at_offset[static_cast<std::size_t>(column_lines::line_offset(A + c * lda))] =
            c;
    }
    for (std::int64_t r = rows_begin; r < rows_end; ++r) {
        const auto offset = (line_doubles - r % line_doubles) % line_doubles;
        for (std::int64_t c = first_column_at_offset[static_cast<std::size_t>(offset)];
             c < columns_end; c += period) {
            const column_lines lines(A, n, lda, source, c);
            if (r >= lines.first_line && r < lines.lines_end) {
                stream_line(A + c + r * lda, lda, A + r + c * lda);
            }
        }
    }
}

void copy_block(stores kind, const double* __restrict from, std::int64_t from_ld, std::int64_t rows,
                std::int64_t columns, double* __restrict to, std::int64_t to_ld) {
    if (kind == stores::streaming) {
        for (std::int64_t j = 0; j < columns; ++j) {
            stream_run(from + j * from_ld, rows, to + j * to_ld);
        }
        return;
    }
    for (std::int64_t j = 0; j < columns; ++j) {
        for (std::int64_t i = 0; i < rows; ++i) {
            to[i + j * to_ld] = from[i + j * from_ld];
        }
    }
}

// to(j, i) = from(i, j) for the block at `from` and `to`, streamed where the columns of
// `to` start at different places in their lines, so that no tile's columns are whole
// lines: each column of `to` one after the other, its whole lines each gathered from eight
// columns of `from` and written at once, its partial lines at either end through the
// caches.
void transpose_streamed_lines(const double* __restrict from, std::int64_t from_ld,
                              std::int64_t rows, std::int64_t columns, double* __restrict to,
                              std::int64_t to_ld) {
    for (std::int64_t i = 0; i < rows; ++i) {
        const double* const row = from + i;
        double* const column = to + i * to_ld;
        const whole_lines lines(column, columns);
        std::int64_t j = 0;
        for (; j < lines.begin; ++j) {
            column[j] = row[j * from_ld];
        }
        for (; j < lines.end; j += line_doubles) {
            stream_line(row + j * from_ld, from_ld, column + j);
        }
        for (; j < columns; ++j) {
            column[j] = row[j * from_ld];
        }
    }
}

// Chosen once a block, so that the tiles' loop through the caches is the plain one.
void transpose_block(stores kind, const grid& cuts, const double* from, std::int64_t from_ld,
                     range rows, range columns, double* to, std::int64_t to_ld) {
    if (kind == stores::streaming && !cuts.on_lines) {
        transpose_streamed_lines(from, from_ld, rows.size(), columns.size(), to, to_ld);
    } else if (kind == stores::streaming) {
        transpose_by_tiles<stores::streaming>(cuts, from, from_ld, rows, columns, to, to_ld);
    } else {
        transpose_by_tiles<stores::cached>(cuts, from, from_ld, rows, columns, to, to_ld);
    }
}

void copy_and_transpose_block(stores kind, const grid& cuts, const double* from,
                              std::int64_t from_ld, range rows, range columns, double* straight,
                              double* transposed, std::int64_t to_ld) {
    if (kind == stores::streaming) {
        copy_and_transpose_by_tiles<stores::streaming>(cuts, from, from_ld, rows, columns, straight,
                                                       transposed, to_ld);
    } else {
        copy_and_transpose_by_tiles<stores::cached>(cuts, from, from_ld, rows, columns, straight,
                                                    transposed, to_ld);
    }
}

void mirror_block(stores kind, double* A, std::int64_t n, std::int64_t lda, triangle source,
                  std::int64_t block_row, std::int64_t block_column) {
    if (kind == stores::streaming) {
        mirror_streamed_block(A, n, lda, source, block_row, block_column);
    } else {
        mirror_cached_block(A, n, lda, source, block_row, block_column);
    }
}

}  // namespace

extern const movers table{copy_block, transpose_block, transpose_block_alternating,
                          copy_and_transpose_block, mirror_block};

}  // namespace mrv::math::detail::MOVERS_SET
