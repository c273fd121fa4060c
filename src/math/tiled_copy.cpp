#include "tiled_copy.hpp"

#include "detail.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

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

// 8 x 8 tiles copied element by element. When a column is a whole number of 4 KiB pages
// long, all the columns of a tile fall into one set of the 8-way first-level cache: the
// 16 columns of a square tile evict each other while it is copied, the 8 of these fit.
struct narrow_tiles {
    static constexpr std::int64_t order = 8;
    static void copy(const double* from, std::int64_t from_ld, std::int64_t rows,
                     std::int64_t columns, double* to, std::int64_t to_ld) {
        transpose_elements(from, from_ld, rows, columns, to, to_ld);
    }
};

// work(tiles) with the tiles that suit a copy between the two leading dimensions.
template <class Work>
auto with_tiles_for(std::int64_t from_ld, std::int64_t to_ld, Work work) {
    constexpr auto page = static_cast<std::int64_t>(page_bytes / sizeof(double));
    return from_ld % page == 0 || to_ld % page == 0 ? work(narrow_tiles{}) : work(square_tiles{});
}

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

// Block line t: the diagonal block (t, t) and every block pair (t, u), (u, t) with u > t.
// Lines write disjoint blocks and read only the source triangle, so they are independent.
template <class Tiles>
void mirror_block_line(double* A, std::int64_t n, std::int64_t lda, triangle source,
                       std::int64_t t) {
    const std::int64_t first = t * block_order;
    const std::int64_t size = std::min(block_order, n - first);
    mirror_diagonal_block<Tiles>(A, lda, first, size, source);
    for (std::int64_t other = first + block_order; other < n; other += block_order) {
        mirror_pair<blocks<Tiles>>(A, lda, other, first, std::min(block_order, n - other), size,
                                   source);
    }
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

void mirror_triangle(double* A, std::int64_t n, std::int64_t lda, triangle source) {
    const std::int64_t lines = (n + block_order - 1) / block_order;
    with_tiles_for(lda, lda, [=]<class Tiles>(Tiles) {
        // Without a parallel construct at all in the serial case: a region whose `if`
        // clause is false still enters the OpenMP runtime.
        if (run_in_parallel(n * (n - 1) / 2)) {
#pragma omp parallel for schedule(static)
            for (std::int64_t t = 0; t < lines; ++t) {
                mirror_block_line<Tiles>(A, n, lda, source, t);
            }
        } else {
            for (std::int64_t t = 0; t < lines; ++t) {
                mirror_block_line<Tiles>(A, n, lda, source, t);
            }
        }
    });
}

}  // namespace mrv::math::detail
