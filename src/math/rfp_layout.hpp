// Where LAPACK's Rectangular Full Packed (RFP) storage keeps each element of a symmetric
// matrix: the one statement of the layout that the RFP kernels share. Private.
//
// With TRANSR = 'N' the n(n+1)/2 doubles are a column-major matrix R with k = n / 2 columns
// and n + 1 rows (n even), or k + 1 columns and n rows (n odd); with TRANSR = 'T' they are
// R transposed. The stored triangle (i <= j for UPLO = 'U', i >= j for 'L') falls into two
// column ranges, and within each the position of (i, j) is linear in i and j: one range is
// R's columns as they are, the other a triangle of R read across its rows. Positions are
// 64-bit: at n = 46341, n(n+1) no longer fits an int.
#pragma once

#include <cstdint>

namespace mrv::math::rfp {

/// Element (i, j) at index offset + i * row_step + j * column_step; one of the two steps is
/// 1, so either the columns or the rows of the matrix are contiguous in the array.
struct linear_map {
    std::int64_t offset;
    std::int64_t row_step;
    std::int64_t column_step;

    constexpr std::int64_t at(std::int64_t i, std::int64_t j) const {
        return offset + i * row_step + j * column_step;
    }
    constexpr bool columns_contiguous() const { return row_step == 1; }
};

/// The stored triangle's columns [0, split) sit by `left`, columns [split, n) by `right`.
struct halves {
    std::int64_t split;
    linear_map left;
    linear_map right;
};

constexpr halves halves_of(std::int64_t n, bool transposed, bool upper) {
    const std::int64_t k = n / 2;
    const bool even = n % 2 == 0;
    // R's leading dimension and column count; an index r + c * rows, or c + r * columns
    // when transposed, as r * r_step + c * c_step.
    const std::int64_t rows = even ? n + 1 : n;
    const std::int64_t columns = even ? k : k + 1;
    const std::int64_t r_step = transposed ? columns : 1;
    const std::int64_t c_step = transposed ? 1 : rows;
    if (upper) {
        // j < k: R(j + k + 1, i), a triangle across R's bottom rows; j >= k: R(i, j - k).
        return {k, {(k + 1) * r_step, c_step, r_step}, {-k * c_step, r_step, c_step}};
    }
    if (even) {
        // j < k: R(i + 1, j); j >= k: R(j - k, i - k), a triangle across R's top rows.
        return {k, {r_step, r_step, c_step}, {-k * (r_step + c_step), c_step, r_step}};
    }
    // j <= k: R(i, j); j > k: R(j - k - 1, i - k).
    return {k + 1, {0, r_step, c_step}, {-(k + 1) * r_step - k * c_step, c_step, r_step}};
}

/// Index in the RFP array of element (i, j) of the stored triangle.
constexpr std::int64_t position(std::int64_t n, bool transposed, bool upper, std::int64_t i,
                                std::int64_t j) {
    const halves h = halves_of(n, transposed, upper);
    return j < h.split ? h.left.at(i, j) : h.right.at(i, j);
}

/// What a conversion of order n counts as its size when it decides whether to run as a
/// parallel region: the n * n elements of the full block, which rfp_to_full all writes.
constexpr std::int64_t conversion_size(std::int64_t n) { return n * n; }

}  // namespace mrv::math::rfp
