#include "tiled_copy.hpp"

#include "detail.hpp"

#include <emmintrin.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <numeric>

namespace mrv::math::detail {

namespace {

// Copies go block by block, each block tile by tile. A block's source and destination
// (128 KiB each) stay in the second-level cache and its pages in the TLB while it is
// copied, a tile's in the first-level cache.
constexpr std::int64_t block_order = 128;

// to(j, i) = from(i, j), one element at a time.
void transpose_elements(const double* __restrict from, std::int64_t from_ld, std::int64_t rows,
                        std::int64_t columns, double* __restrict to, std::int64_t to_ld) {
    for (std::int64_t i = 0; i < rows; ++i) {
        for (std::int64_t j = 0; j < columns; ++j) {
            to[j + i * to_ld] = from[i + j * from_ld];
        }
    }
}

// to(j, i) = from(i, j) within one tile, in 2 x 2 blocks: the two loads and the two stores
// of each block row are neighbours, which the compiler turns into 16-byte moves. The
// tiles of a copy never overlap, hence __restrict.
void transpose_tile(const double* __restrict from, std::int64_t from_ld, std::int64_t rows,
                    std::int64_t columns, double* __restrict to, std::int64_t to_ld) {
    const std::int64_t even_rows = rows - rows % 2;
    const std::int64_t even_columns = columns - columns % 2;
    for (std::int64_t j = 0; j < even_columns; j += 2) {
        const double* const left = from + j * from_ld;
        const double* const right = left + from_ld;
        for (std::int64_t i = 0; i < even_rows; i += 2) {
            double* const top = to + j + i * to_ld;
            double* const bottom = top + to_ld;
            top[0] = left[i];
            top[1] = right[i];
            bottom[0] = left[i + 1];
            bottom[1] = right[i + 1];
        }
    }
    // An odd last row of `from`, then an odd last column.
    transpose_elements(from + even_rows, from_ld, rows - even_rows, columns, to + even_rows * to_ld,
                       to_ld);
    transpose_elements(from + even_columns * from_ld, from_ld, even_rows, columns - even_columns,
                       to + even_columns, to_ld);
}

// Whether every element of the column-major rows x columns block is finite.
bool all_finite(const double* block, std::int64_t ld, std::int64_t rows, std::int64_t columns) {
    bool finite = true;
    for (std::int64_t j = 0; j < columns; ++j) {
        for (std::int64_t i = 0; i < rows; ++i) {
            finite &= std::isfinite(block[i + j * ld]);
        }
    }
    return finite;
}

// The mirror copy inside one diagonal tile of order `size`.
void mirror_diagonal_tile(double* D, std::int64_t size, std::int64_t lda, triangle source) {
    for (std::int64_t j = 0; j < size; ++j) {
        const std::int64_t first = source == triangle::lower ? j + 1 : 0;
        const std::int64_t last = source == triangle::lower ? size : j;
        for (std::int64_t i = first; i < last; ++i) {
            D[j + i * lda] = D[i + j * lda];
        }
    }
}

// 16 x 16 tiles copied in 2 x 2 blocks: the shape for most leading dimensions.
struct square_tiles {
    static constexpr std::int64_t order = 16;
    static void copy(const double* from, std::int64_t from_ld, std::int64_t rows,
                     std::int64_t columns, double* to, std::int64_t to_ld) {
        transpose_tile(from, from_ld, rows, columns, to, to_ld);
    }
};

// 8 x 8 tiles copied element by element, for leading dimensions whose columns fall into
// few sets of the 8-way first-level cache (those of whole 4 KiB pages, those near them,
// near half pages and the like): the 16 columns of a square tile would evict each other
// while it is copied, the 8 of these fit. Measured in cache at n = 1023, 1024, 1280: half
// the time of square tiles.
struct narrow_tiles {
    static constexpr std::int64_t order = 8;
    static void copy(const double* from, std::int64_t from_ld, std::int64_t rows,
                     std::int64_t columns, double* to, std::int64_t to_ld) {
        transpose_elements(from, from_ld, rows, columns, to, to_ld);
    }
};

// The most lines that the 16 columns of a square tile, ld doubles apart, put into one set
// of the first-level cache (64 sets of 64-byte lines: the set repeats every 4 KiB, so
// only ld mod 512 matters). Each column of a tile spans two lines.
constexpr int most_tile_lines_in_one_set(std::int64_t ld) {
    constexpr std::int64_t line = 64 / sizeof(double);
    constexpr std::int64_t sets = page_bytes / 64;
    std::array<int, sets> lines{};
    for (std::int64_t column = 0; column < square_tiles::order; ++column) {
        const std::int64_t set = column * ld / line;
        ++lines[static_cast<std::size_t>(set % sets)];
        ++lines[static_cast<std::size_t>((set + 1) % sets)];
    }
    return std::ranges::max(lines);
}

constexpr auto page_doubles = static_cast<std::int64_t>(page_bytes / sizeof(double));

// Whether square tiles leave room in every set for the tile's other side (at most half of
// the 8 ways for one side), for each ld mod 512; computed at compile time, since a copy
// of a few elements costs less than the computation.
constexpr auto square_tiles_fit = [] {
    std::array<bool, page_doubles> fit{};
    for (std::int64_t ld = 0; ld < page_doubles; ++ld) {
        fit[static_cast<std::size_t>(ld)] = most_tile_lines_in_one_set(ld) <= 4;
    }
    return fit;
}();

// Whether square tiles suit a leading dimension: they fit the sets, or the columns are so
// long that the copy waits for memory either way, where square tiles, copied in pairs,
// measured faster even at whole pages (n = 1536 to 4096).
bool square_tiles_suit(std::int64_t ld) {
    constexpr std::int64_t long_column = 1536;
    return ld >= long_column || square_tiles_fit[static_cast<std::size_t>(ld % page_doubles)];
}

// work(tiles) with the tiles that suit a copy between the two leading dimensions.
template <class Work>
auto with_tiles_for(std::int64_t from_ld, std::int64_t to_ld, Work work) {
    return square_tiles_suit(from_ld) && square_tiles_suit(to_ld) ? work(square_tiles{})
                                                                  : work(narrow_tiles{});
}

// Streamed mirror copies write whole cache lines. A line written with non-temporal stores
// in parts at different times (tiles whose edges are not those of the lines, as in arrays
// 16 bytes past a line boundary, NumPy's and malloc's usual) leaves its write-combining
// buffer part full, and the rest of the line must then be fetched and merged. So every
// destination line that lies wholly in the destination triangle is gathered from the
// source (8 strided loads, from the caches) and stored in one go, and the few elements of
// each column that share a line with the diagonal or the source triangle get plain
// stores. Measured against streamed tiles: a third to a half of the copy's time on lines
// in memory, half of the restore of K after DPOTRF at n = 1000 to 4096.
constexpr std::int64_t line_doubles = 64 / sizeof(double);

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

// Stores from[0], from[ld], ..., from[7 ld] into the cache line at `to`, past the caches.
void stream_line(const double* from, std::int64_t ld, double* to) {
    for (std::int64_t k = 0; k < line_doubles; k += 2) {
        _mm_stream_pd(to + k, _mm_set_pd(from[(k + 1) * ld], from[k * ld]));
    }
}

// The pieces of a streamed mirror copy: whole blocks, see mirror_block below.
struct line_streaming {};

// Blocks (at most block_order a side) copied tile by tile.
template <class Tiles>
struct blocks {
    static void copy(const double* from, std::int64_t from_ld, std::int64_t rows,
                     std::int64_t columns, double* to, std::int64_t to_ld) {
        for (std::int64_t j = 0; j < columns; j += Tiles::order) {
            for (std::int64_t i = 0; i < rows; i += Tiles::order) {
                Tiles::copy(from + i + j * from_ld, from_ld, std::min(Tiles::order, rows - i),
                            std::min(Tiles::order, columns - j), to + j + i * to_ld, to_ld);
            }
        }
    }
};

// The rows x columns piece at (r, c) below the diagonal (r > c) and its mirror image at
// (c, r): Pieces::copy copies the one in the source triangle onto the other. (Pieces is
// a type, not a function pointer, so that the copy is inlined.)
template <class Pieces>
void mirror_pair(double* A, std::int64_t lda, std::int64_t r, std::int64_t c, std::int64_t rows,
                 std::int64_t columns, triangle source) {
    double* const below = A + r + c * lda;
    double* const above = A + c + r * lda;
    if (source == triangle::lower) {
        Pieces::copy(below, lda, rows, columns, above, lda);
    } else {
        Pieces::copy(above, lda, columns, rows, below, lda);
    }
}

// The mirror copy inside the diagonal block of order `size` at (first, first): each
// diagonal tile element by element, and the tile pairs between them.
template <class Tiles>
void mirror_diagonal_block(double* A, std::int64_t lda, std::int64_t first, std::int64_t size,
                           triangle source) {
    const std::int64_t end = first + size;
    for (std::int64_t f = first; f < end; f += Tiles::order) {
        const std::int64_t tile_order = std::min(Tiles::order, end - f);
        mirror_diagonal_tile(A + f + f * lda, tile_order, lda, source);
        for (std::int64_t other = f + Tiles::order; other < end; other += Tiles::order) {
            mirror_pair<Tiles>(A, lda, other, f, std::min(Tiles::order, end - other), tile_order,
                               source);
        }
    }
}

// Block (t, u), u >= t: the diagonal block when u == t, else the pair (t, u), (u, t).
// Blocks write disjoint parts and read only the source triangle, so they are independent.
template <class Tiles>
void mirror_block(double* A, std::int64_t n, std::int64_t lda, triangle source, std::int64_t t,
                  std::int64_t u) {
    const std::int64_t first = t * block_order;
    const std::int64_t size = std::min(block_order, n - first);
    if (u == t) {
        mirror_diagonal_block<Tiles>(A, lda, first, size, source);
        return;
    }
    const std::int64_t other = u * block_order;
    mirror_pair<blocks<Tiles>>(A, lda, other, first, std::min(block_order, n - other), size,
                               source);
}

// Block (t, u) of a streamed mirror copy: in the destination block's columns, the lines
// that start in its rows (a line may end in the next block) and its elements outside
// whole lines. The lines go by the row they start in, and at each row through the
// columns whose lines start there (every period-th column), so that the 8 source columns
// a row's lines read stay in the first-level cache across the row, even at leading
// dimensions whose columns all fall into the same cache sets. (Down each column instead,
// those columns thrash the sets at n = 512 or 1024, and the writes, one column after
// another, measured slower at every order.)
template <>
void mirror_block<line_streaming>(double* A, std::int64_t n, std::int64_t lda, triangle source,
                                  std::int64_t t, std::int64_t u) {
    const bool lower = source == triangle::lower;
    const std::int64_t columns_begin = (lower ? u : t) * block_order;
    const std::int64_t rows_begin = (lower ? t : u) * block_order;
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

std::int64_t block_lines(std::int64_t n) { return (n + block_order - 1) / block_order; }

// Blocks `begin` to `end` - 1 of the mirror copy, numbered line by line: line t holds the
// blocks (t, t), (t, t + 1), ..., so that consecutive blocks share their source columns.
template <class Tiles>
void mirror_blocks(double* A, std::int64_t n, std::int64_t lda, triangle source, std::int64_t begin,
                   std::int64_t end) {
    if (begin >= end) {
        return;  // also n = 0, which has no line to start in
    }
    const std::int64_t lines = block_lines(n);
    std::int64_t t = 0;
    std::int64_t line_start = 0;
    while (line_start + lines - t <= begin) {
        line_start += lines - t;
        ++t;
    }
    std::int64_t u = t + begin - line_start;
    for (std::int64_t block = begin; block < end; ++block) {
        mirror_block<Tiles>(A, n, lda, source, t, u);
        if (++u == lines) {
            ++t;
            u = t;
        }
    }
}

// Every thread of the team takes an equal run of blocks. Non-temporal stores are ordered
// only by a fence, so each thread fences its own before the region ends.
template <class Tiles>
void mirror_in_parallel(double* A, std::int64_t n, std::int64_t lda, triangle source,
                        std::int64_t count) {
#pragma omp parallel num_threads(parallel_threads())
    {
        const std::int64_t team = omp_get_num_threads();
        const std::int64_t member = omp_get_thread_num();
        mirror_blocks<Tiles>(A, n, lda, source, count * member / team, count * (member + 1) / team);
        _mm_sfence();
    }
}

std::atomic<std::uint64_t> parallel_mirrors{0};

written_by written_by_for(stores kind) {
    return kind == stores::streaming ? written_by::lapack_threads : written_by::anyone;
}

}  // namespace

bool transpose_copy(const double* from, std::int64_t from_ld, std::int64_t rows,
                    std::int64_t columns, double* to, std::int64_t to_ld) {
    return with_tiles_for(from_ld, to_ld, [=]<class Tiles>(Tiles) {
        bool finite = true;
        for (std::int64_t j = 0; j < columns; j += block_order) {
            for (std::int64_t i = 0; i < rows; i += block_order) {
                const double* const from_block = from + i + j * from_ld;
                const std::int64_t block_rows = std::min(block_order, rows - i);
                const std::int64_t block_columns = std::min(block_order, columns - j);
                blocks<Tiles>::copy(from_block, from_ld, block_rows, block_columns,
                                    to + j + i * to_ld, to_ld);
                finite &= all_finite(from_block, from_ld, block_rows, block_columns);
            }
        }
        return finite;
    });
}

void mirror_triangle(double* A, std::int64_t n, std::int64_t lda, triangle source, stores kind) {
    const std::int64_t lines = block_lines(n);
    const std::int64_t count = lines * (lines + 1) / 2;
    // Non-temporal stores take whole doubles: an array that is not aligned to them gets
    // plain stores.
    const bool streamed =
        kind == stores::streaming && reinterpret_cast<std::uintptr_t>(A) % alignof(double) == 0;
    const bool parallel = run_in_parallel(n * (n - 1) / 2, written_by_for(kind));
    const auto run = [=]<class Pieces>(Pieces) {
        // Without a parallel construct at all in the serial case: a region whose `if`
        // clause is false still enters the OpenMP runtime.
        if (parallel) {
            parallel_mirrors.fetch_add(1, std::memory_order_relaxed);
            mirror_in_parallel<Pieces>(A, n, lda, source, count);
        } else {
            mirror_blocks<Pieces>(A, n, lda, source, 0, count);
        }
    };
    if (streamed) {
        run(line_streaming{});
        _mm_sfence();
    } else {
        with_tiles_for(lda, lda, [=]<class Tiles>(Tiles) { run(Tiles{}); });
    }
}

std::uint64_t parallel_mirror_copies() noexcept {
    return parallel_mirrors.load(std::memory_order_relaxed);
}

std::int64_t min_parallel_mirror_order(stores kind) noexcept {
    // The smallest n with n(n - 1)/2 >= the threshold: from the square root, then exactly.
    const std::int64_t elements = min_parallel_elements(written_by_for(kind));
    auto n = static_cast<std::int64_t>(std::sqrt(2.0 * static_cast<double>(elements)));
    while (n * (n - 1) / 2 >= elements && n > 1) {
        --n;
    }
    while (n * (n - 1) / 2 < elements) {
        ++n;
    }
    return n;
}

}  // namespace mrv::math::detail
