// The kernels' entry points for either memory order, against the exported kernels on an
// explicitly reordered copy, and the bitwise symmetry test.
#include "ordered_kernels.hpp"
#include <morvane/mrv_math.hpp>
#include "each_movers.hpp"
#include "parallel.hpp"
#include "symmetry.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using mrv::math::detail::bitwise_symmetric;
using mrv::math::detail::matrix_order;
using mrv::test::expect_runtime_error;

using Buffer = std::vector<double>;

std::size_t count(std::int64_t n) { return static_cast<std::size_t>(n); }
std::size_t at(std::int64_t i, std::int64_t j, std::int64_t ld) {
    return count(i) + count(j) * count(ld);
}

// A column-major rows x columns block (leading dimension ld), random values, rows beyond
// `rows` NaN so that a kernel that read them would show it.
Buffer random_block(int rows, int columns, int ld, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    Buffer A(count(ld) * count(columns), std::numeric_limits<double>::quiet_NaN());
    for (int j = 0; j < columns; ++j) {
        for (int i = 0; i < rows; ++i) {
            A[at(i, j, ld)] = value(generator);
        }
    }
    return A;
}

// The rows x columns block A transposed, leading dimension ld for the result.
Buffer transposed(const Buffer& A, int rows, int columns, int from_ld, int to_ld) {
    Buffer T(count(to_ld) * count(rows), std::numeric_limits<double>::quiet_NaN());
    for (int j = 0; j < columns; ++j) {
        for (int i = 0; i < rows; ++i) {
            T[at(j, i, to_ld)] = A[at(i, j, from_ld)];
        }
    }
    return T;
}

std::vector<std::uint64_t> bits(const Buffer& values) {
    std::vector<std::uint64_t> result;
    result.reserve(values.size());
    for (const double value : values) {
        result.push_back(std::bit_cast<std::uint64_t>(value));
    }
    return result;
}

using conversion_case = std::tuple<std::tuple<char, char>, int, int>;

std::string conversion_name(const testing::TestParamInfo<conversion_case>& info) {
    const auto [letters, n, padding] = info.param;
    return std::string(1, std::get<0>(letters)) + std::get<1>(letters) + std::to_string(n) +
           "_pad" + std::to_string(padding);
}

class RowMajorPacking : public testing::TestWithParam<conversion_case> {};

// Reading A across its rows packs bit for bit what the exported kernel packs from the
// transposed copy: every element of the stored triangle from its own place.
TEST_P(RowMajorPacking, PacksTheTransposeBitForBit) {
    const auto [letters, n, padding] = GetParam();
    const auto [transr, uplo] = letters;
    const int lda = n + padding;
    const Buffer A = random_block(n, n, lda, static_cast<unsigned>(n));
    const Buffer T = transposed(A, n, n, lda, n);
    const std::size_t length = count(n) * count(n + 1) / 2;
    Buffer expected(length, -7.0);
    Buffer packed(length, -7.0);
    ASSERT_EQ(mrv::math::full_to_rfp(transr, uplo, n, T.data(), n, expected.data()), 0);
    mrv::test::with_each_movers([&] {
        std::ranges::fill(packed, -7.0);
        ASSERT_EQ(mrv::math::detail::full_to_rfp(matrix_order::row_major, transr, uplo, n, A.data(),
                                                 lda, packed.data()),
                  0);
        EXPECT_EQ(bits(packed), bits(expected));
    });
}

// Around the tiles (8) and the column blocks (128), odd and even, and at orders of many
// blocks, whose columns collide in the first-level cache, each checked with both sets of
// movers.
INSTANTIATE_TEST_SUITE_P(
    AroundTilesAndBlocks, RowMajorPacking,
    testing::Combine(testing::Values(std::tuple{'N', 'U'}, std::tuple{'N', 'L'},
                                     std::tuple{'T', 'U'}, std::tuple{'t', 'l'}),
                     testing::Values(1, 2, 3, 4, 7, 8, 9, 16, 17, 127, 128, 129, 257, 300, 1024,
                                     1025),
                     testing::Values(0, 3)),
    conversion_name);

TEST(RowMajorPacking, IllegalArgumentsReturnLapacksInfo) {
    const Buffer A(4, 1.0);
    Buffer ARF(3, -7.0);
    const auto pack = [&](char transr, char uplo, int n, int lda) {
        int info = 0;
        mrv::test::captured_stdout([&] {
            info = mrv::math::detail::full_to_rfp(matrix_order::row_major, transr, uplo, n,
                                                  A.data(), lda, ARF.data());
        });
        return info;
    };
    EXPECT_EQ(pack('X', 'U', 2, 2), -1);
    EXPECT_EQ(pack('N', 'X', 2, 2), -2);
    EXPECT_EQ(pack('N', 'U', 2, 1), -5);
    EXPECT_EQ(ARF, Buffer(3, -7.0));
}

// solve_qr and solve_svd through one signature, so that every case runs against each.
using ordered_solver = void (*)(matrix_order, const double*, const double*, int, int, double*);
void qr(matrix_order order, const double* A, const double* y, int m, int n, double* x) {
    mrv::math::detail::solve_qr(order, A, y, m, n, x);
}
void svd(matrix_order order, const double* A, const double* y, int m, int n, double* x) {
    mrv::math::detail::solve_svd(order, A, y, m, n, x, 0.0);
}

using solver_case = std::tuple<ordered_solver, std::tuple<int, int>>;

class ColumnMajorLeastSquares : public testing::TestWithParam<solver_case> {};

// LAPACK gets the same scratch from a column-major A as from its row-major copy, so x is
// the same bit for bit.
TEST_P(ColumnMajorLeastSquares, SolvesAsTheRowMajorCopyBitForBit) {
    const auto [solve, shape] = GetParam();
    const auto [m, n] = shape;
    const Buffer A = random_block(m, n, m, 1);
    const Buffer row_major = transposed(A, m, n, m, n);
    const Buffer y = random_block(m, 1, m, 2);
    Buffer expected(count(n));
    Buffer x(count(n));
    solve(matrix_order::row_major, row_major.data(), y.data(), m, n, expected.data());
    solve(matrix_order::column_major, A.data(), y.data(), m, n, x.data());
    EXPECT_EQ(bits(x), bits(expected));
}

// A non-finite value in the first, a middle or the last element is found.
TEST_P(ColumnMajorLeastSquares, RefusesNonFiniteValuesAnywhere) {
    const auto [solve, shape] = GetParam();
    const auto [m, n] = shape;
    const std::size_t size = count(m) * count(n);
    const Buffer y(count(m), 1.0);
    Buffer x(count(n));
    for (const std::size_t position : {std::size_t{0}, size / 2, size - 1}) {
        for (const double bad :
             {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
            Buffer A = random_block(m, n, m, 3);
            A[position] = bad;
            expect_runtime_error(
                [&] { solve(matrix_order::column_major, A.data(), y.data(), m, n, x.data()); },
                "A contains NaN or infinity");
        }
    }
}

std::string solver_name(const testing::TestParamInfo<solver_case>& info) {
    const auto [solve, shape] = info.param;
    return std::string(solve == &qr ? "qr_" : "svd_") + std::to_string(std::get<0>(shape)) + "x" +
           std::to_string(std::get<1>(shape));
}

INSTANTIATE_TEST_SUITE_P(Shapes, ColumnMajorLeastSquares,
                         testing::Combine(testing::Values(&qr, &svd),
                                          testing::Values(std::tuple{1, 1}, std::tuple{5, 3},
                                                          std::tuple{3, 5}, std::tuple{40, 40},
                                                          std::tuple{300, 37})),
                         solver_name);

// The estimate of a row-major A is that of the exported kernel on its transposed copy.
TEST(RowMajorConditionNumber, EstimatesTheTransposedCopyBitForBit) {
    for (const int n : {1, 2, 17, 130}) {
        const Buffer A = random_block(n, n, n, static_cast<unsigned>(n));
        const Buffer T = transposed(A, n, n, n, n);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(
                      mrv::math::detail::condition_number_ge(matrix_order::row_major, A.data(), n)),
                  std::bit_cast<std::uint64_t>(mrv::math::condition_number_ge(T.data(), n)))
            << "n = " << n;
    }
}

// The rows of [[1, 0, 0], [0, 1, 0], [5, 5, 1]], whose 1-norm condition number is 36, that
// of its transpose 121.
TEST(RowMajorConditionNumber, ReadsAcrossTheRows) {
    const Buffer A = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 5.0, 5.0, 1.0};
    EXPECT_NEAR(mrv::math::detail::condition_number_ge(matrix_order::row_major, A.data(), 3), 36.0,
                1e-9);
    EXPECT_NEAR(mrv::math::detail::condition_number_ge(matrix_order::column_major, A.data(), 3),
                121.0, 1e-9);
}

// A symmetric column-major n x n block (leading dimension ld), rows beyond n not symmetric
// with anything, so that a check that read them would fail.
Buffer symmetric_block(int n, int ld) {
    Buffer A = random_block(n, n, ld, static_cast<unsigned>(n) + 7);
    for (int j = 0; j < n; ++j) {
        for (int i = j + 1; i < n; ++i) {
            A[at(j, i, ld)] = A[at(i, j, ld)];
        }
    }
    return A;
}

using symmetry_case = std::tuple<int, int>;

class BitwiseSymmetric : public testing::TestWithParam<symmetry_case> {};

TEST_P(BitwiseSymmetric, HoldsForASymmetricBlockWhateverTheDiagonal) {
    const auto [n, padding] = GetParam();
    const int ld = n + padding;
    Buffer A = symmetric_block(n, ld);
    A[at(n - 1, n - 1, ld)] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(bitwise_symmetric(A.data(), n, ld));
}

// One element changed anywhere off the diagonal: in a diagonal tile, a whole tile, a tile
// at the edge, a block away from the diagonal, in either triangle.
TEST_P(BitwiseSymmetric, FailsForAnyOneElementThatDiffers) {
    const auto [n, padding] = GetParam();
    const int ld = n + padding;
    const Buffer A = symmetric_block(n, ld);
    for (int j = 0; j < n; j += 1 + n / 13) {
        for (int i = j + 1; i < n; i += 1 + n / 11) {
            for (const auto [r, c] : {std::tuple{i, j}, std::tuple{j, i}}) {
                Buffer B = A;
                B[at(r, c, ld)] = std::nextafter(B[at(r, c, ld)], 2.0);
                EXPECT_FALSE(bitwise_symmetric(B.data(), n, ld)) << r << ", " << c;
            }
        }
    }
}

std::string symmetry_name(const testing::TestParamInfo<symmetry_case>& info) {
    return "n" + std::to_string(std::get<0>(info.param)) + "_pad" +
           std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(AroundTilesAndBlocks, BitwiseSymmetric,
                         testing::Combine(testing::Values(1, 2, 7, 8, 9, 16, 17, 128, 129, 300),
                                          testing::Values(0, 5)),
                         symmetry_name);

// At the smallest order whose pass splits over a parallel region, the threshold forced
// down: a difference in the
// first block pair, in the last one (the last thread's), or none.
TEST(BitwiseSymmetricInParallel, FindsADifferenceInAnyThreadsShare) {
    const mrv::test::parallel_from forced(mrv::test::small_parallel_elements);
    const std::int64_t min_elements =
        mrv::math::detail::min_parallel_elements(mrv::math::detail::written_by::lapack_threads);
    std::int64_t n = 2;
    while (n * (n - 1) / 2 < min_elements) {
        ++n;
    }
    Buffer A(count(n) * count(n));
    for (std::int64_t j = 0; j < n; ++j) {
        for (std::int64_t i = j; i < n; ++i) {
            A[at(i, j, n)] = A[at(j, i, n)] = static_cast<double>((i * 7 + j * 13) % 1009);
        }
    }
    EXPECT_TRUE(bitwise_symmetric(A.data(), n, n));
    for (const auto [i, j] :
         {std::tuple{std::int64_t{1}, std::int64_t{0}}, std::tuple{n - 1, n - 2}}) {
        A[at(i, j, n)] += 0.5;
        EXPECT_FALSE(bitwise_symmetric(A.data(), n, n)) << i << ", " << j;
        A[at(i, j, n)] -= 0.5;
    }
}

// Bit for bit: zeros of both signs differ, NaNs compare by payload.
TEST(BitwiseSymmetricValues, ComparesBitsNotValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double other_nan = std::bit_cast<double>(std::bit_cast<std::uint64_t>(nan) | 1);
    const auto symmetric = [](double lower, double upper) {
        const Buffer A = {1.0, lower, upper, 1.0};
        return bitwise_symmetric(A.data(), 2, 2);
    };
    EXPECT_FALSE(symmetric(0.0, -0.0));
    EXPECT_TRUE(symmetric(-0.0, -0.0));
    EXPECT_TRUE(symmetric(nan, nan));
    EXPECT_FALSE(symmetric(nan, other_nan));
}

}  // namespace
