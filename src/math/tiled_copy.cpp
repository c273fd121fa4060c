#include "tiled_copy.hpp"

#include "detail.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace mrv::math::detail {

namespace {

// 16 x 16 doubles. Larger tiles lose at power-of-two leading dimensions, where all the
// columns of a tile fall into the same set of the first-level cache.
constexpr std::int64_t tile = 16;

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

// Tile line t: the diagonal tile (t, t) and every tile pair (t, u), (u, t) with u > t.
// Lines write disjoint tiles and read only the source triangle, so they are independent.
void mirror_tile_line(double* A, std::int64_t n, std::int64_t lda, triangle source,
                      std::int64_t t) {
    const std::int64_t first = t * tile;
    const std::int64_t size = std::min(tile, n - first);
    mirror_diagonal_tile(A + first + first * lda, size, lda, source);
    for (std::int64_t other = first + tile; other < n; other += tile) {
        const std::int64_t other_size = std::min(tile, n - other);
        double* const below = A + other + first * lda;  // rows `other`, columns `first`
        double* const right = A + first + other * lda;  // rows `first`, columns `other`
        if (source == triangle::lower) {
            transpose_tile(below, lda, other_size, size, right, lda);
        } else {
            transpose_tile(right, lda, size, other_size, below, lda);
        }
    }
}

}  // namespace

bool transpose_copy(const double* from, std::int64_t from_ld, std::int64_t rows,
                    std::int64_t columns, double* to, std::int64_t to_ld) {
    bool finite = true;
    for (std::int64_t j = 0; j < columns; j += tile) {
        for (std::int64_t i = 0; i < rows; i += tile) {
            const double* const from_tile = from + i + j * from_ld;
            const std::int64_t tile_rows = std::min(tile, rows - i);
            const std::int64_t tile_columns = std::min(tile, columns - j);
            transpose_tile(from_tile, from_ld, tile_rows, tile_columns, to + j + i * to_ld, to_ld);
            finite &= all_finite(from_tile, from_ld, tile_rows, tile_columns);
        }
    }
    return finite;
}

void mirror_triangle(double* A, std::int64_t n, std::int64_t lda, triangle source) {
    const std::int64_t lines = (n + tile - 1) / tile;
    // Without a parallel construct at all in the serial case: a region whose `if` clause
    // is false still enters the OpenMP runtime.
    if (run_in_parallel(n * (n - 1) / 2)) {
#pragma omp parallel for schedule(static)
        for (std::int64_t t = 0; t < lines; ++t) {
            mirror_tile_line(A, n, lda, source, t);
        }
    } else {
        for (std::int64_t t = 0; t < lines; ++t) {
            mirror_tile_line(A, n, lda, source, t);
        }
    }
}

}  // namespace mrv::math::detail
