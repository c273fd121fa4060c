// Where LAPACK's Rectangular Full Packed (RFP) storage keeps each element of a symmetric
// matrix: the one statement of the layout that the RFP kernels share. Private.
//
// With TRANSR = 'N' the n(n+1)/2 doubles are a column-major matrix R with k = n / 2 columns
// and n + 1 rows (n even), or k + 1 columns and n rows (n odd); with TRANSR = 'T' they are
// R transposed. Positions are 64-bit: at n = 46341, n(n+1) no longer fits an int.
#pragma once

#include <cstdint>

namespace mrv::math::rfp {

/// The shape of R for an RFP array of order n.
struct shape {
    std::int64_t rows;     // R's leading dimension with TRANSR = 'N'
    std::int64_t columns;  // R's leading dimension with TRANSR = 'T'
};

constexpr shape shape_of(std::int64_t n) {
    const std::int64_t k = n / 2;
    return n % 2 == 0 ? shape{n + 1, k} : shape{n, k + 1};
}

/// R's row and column for element (i, j) of the stored triangle: i <= j when `upper`,
/// i >= j otherwise (LAPACK's UPLO).
struct place {
    std::int64_t row;
    std::int64_t column;
};

constexpr place place_of(std::int64_t n, bool upper, std::int64_t i, std::int64_t j) {
    const std::int64_t k = n / 2;
    if (upper) {
        return j >= k ? place{i, j - k} : place{j + k + 1, i};
    }
    if (n % 2 == 0) {
        return j < k ? place{i + 1, j} : place{j - k, i - k};
    }
    return j <= k ? place{i, j} : place{j - k - 1, i - k};
}

/// Index in the RFP array of element (i, j) of the stored triangle.
constexpr std::int64_t position(std::int64_t n, bool transposed, bool upper, std::int64_t i,
                                std::int64_t j) {
    const place p = place_of(n, upper, i, j);
    const shape s = shape_of(n);
    return transposed ? p.column + p.row * s.columns : p.row + p.column * s.rows;
}

}  // namespace mrv::math::rfp
