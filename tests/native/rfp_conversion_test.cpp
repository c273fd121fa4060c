#include <morvane/mrv_math.hpp>
#include "detail.hpp"
#include "each_movers.hpp"
#include "lapack.hpp"
#include "ordered_kernels.hpp"
#include "parallel.hpp"
#include "rfp_layout.hpp"
#include "test_support.hpp"
#include "tiled_copy.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using mrv::math::full_to_rfp;
using mrv::math::rfp_to_full;
using mrv::test::captured_stdout;
using mrv::test::with_each_movers;
namespace lapack = mrv::math::lapack;
namespace rfp = mrv::math::rfp;
constexpr auto anyone = mrv::math::detail::written_by::anyone;

using Buffer = std::vector<double>;

constexpr double sentinel = -7.0;

std::size_t count(std::int64_t n) { return static_cast<std::size_t>(n); }
std::size_t rfp_length(int n) { return count(n) * count(n + 1) / 2; }
std::size_t at(int i, int j, int lda) { return count(i) + count(j) * count(lda); }

// Column-major n x n block with leading dimension lda, every element distinct and some of
// them NaNs with payloads of their own (quiet and signalling), rows n and on the sentinel.
Buffer distinct_block(int n, int lda) {
    Buffer A(count(lda) * count(n), sentinel);
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = at(i, j, n) + 1;
            A[at(i, j, lda)] = id % 7 == 0 ? std::bit_cast<double>(0x7ff0000000000000u | id)
                                           : static_cast<double>(id);
        }
    }
    return A;
}

// Bitwise, so that NaNs compare by payload.
std::vector<std::uint64_t> bits(const Buffer& values) {
    std::vector<std::uint64_t> result(values.size());
    std::transform(values.begin(), values.end(), result.begin(),
                   [](double v) { return std::bit_cast<std::uint64_t>(v); });
    return result;
}

bool is_upper(char uplo) { return uplo == 'U' || uplo == 'u'; }

Buffer lapack_packed(char transr, char uplo, int n, const Buffer& A, int lda) {
    Buffer ARF(rfp_length(n), sentinel);
    EXPECT_EQ(lapack::trttf(transr, uplo, n, A.data(), lda, ARF.data()), 0);
    return ARF;
}

// DTFTTR's triangle, mirrored onto the other one element by element.
Buffer lapack_unpacked(char transr, char uplo, int n, const Buffer& ARF, int lda) {
    Buffer A(count(lda) * count(n), sentinel);
    EXPECT_EQ(lapack::tfttr(transr, uplo, n, ARF.data(), A.data(), lda), 0);
    for (int j = 0; j < n; ++j) {
        for (int i = j + 1; i < n; ++i) {
            if (is_upper(uplo)) {
                A[at(i, j, lda)] = A[at(j, i, lda)];
            } else {
                A[at(j, i, lda)] = A[at(i, j, lda)];
            }
        }
    }
    return A;
}

Buffer packed(char transr, char uplo, int n, const Buffer& A, int lda) {
    Buffer ARF(rfp_length(n), sentinel);
    EXPECT_EQ(full_to_rfp(transr, uplo, n, A.data(), lda, ARF.data()), 0);
    return ARF;
}

Buffer unpacked(char transr, char uplo, int n, const Buffer& ARF, int lda) {
    Buffer A(count(lda) * count(n), sentinel);
    EXPECT_EQ(rfp_to_full(transr, uplo, n, ARF.data(), A.data(), lda), 0);
    return A;
}

TEST(FullToRfp, PacksTheWorkedArrangement) {
    // n = 3, TRANSR 'N', UPLO 'U' holds 01 11 00 02 12 22.
    const Buffer A = {1, 2, 3, 11, 12, 13, 21, 22, 23};
    Buffer ARF(6);
    ASSERT_EQ(full_to_rfp('N', 'U', 3, A.data(), 3, ARF.data()), 0);
    EXPECT_EQ(ARF, (Buffer{11, 12, 1, 21, 22, 23}));
}

TEST(FullToRfp, IllegalArgumentsReturnInfoAndLeaveOutputUnwritten) {
    const auto A = distinct_block(3, 3);
    Buffer ARF(6, sentinel);
    const auto report = captured_stdout([&] {
        EXPECT_EQ(full_to_rfp('X', 'U', 3, A.data(), 3, ARF.data()), -1);
        EXPECT_EQ(full_to_rfp('N', 'X', 3, A.data(), 3, ARF.data()), -2);
        EXPECT_EQ(full_to_rfp('N', 'U', -1, A.data(), 3, ARF.data()), -3);
        EXPECT_EQ(full_to_rfp('N', 'U', 3, A.data(), 2, ARF.data()), -5);
        EXPECT_EQ(full_to_rfp('N', 'U', 0, A.data(), 0, ARF.data()), -5);
    });
    EXPECT_EQ(ARF, Buffer(6, sentinel));
    EXPECT_NE(report.find("DTRTTF"), std::string::npos) << report;
}

TEST(RfpToFull, IllegalArgumentsReturnInfoAndLeaveOutputUnwritten) {
    const Buffer ARF = {1, 2, 3, 4, 5, 6};
    Buffer A(9, sentinel);
    const auto report = captured_stdout([&] {
        EXPECT_EQ(rfp_to_full('Q', 'U', 3, ARF.data(), A.data(), 3), -1);
        EXPECT_EQ(rfp_to_full('T', 'Q', 3, ARF.data(), A.data(), 3), -2);
        EXPECT_EQ(rfp_to_full('t', 'l', -2, ARF.data(), A.data(), 3), -3);
        EXPECT_EQ(rfp_to_full('N', 'U', 3, ARF.data(), A.data(), 2), -6);
    });
    EXPECT_EQ(A, Buffer(9, sentinel));
    EXPECT_NE(report.find("DTFTTR"), std::string::npos) << report;
}

TEST(RfpConversions, EmptyMatrixSucceedsWithoutWriting) {
    double A = sentinel;
    double ARF = sentinel;
    EXPECT_EQ(rfp_to_full('N', 'L', 0, nullptr, &A, 1), 0);
    EXPECT_EQ(full_to_rfp('T', 'u', 0, &A, 1, &ARF), 0);
    EXPECT_EQ(A, sentinel);
    EXPECT_EQ(ARF, sentinel);
}

using conversion_case = std::tuple<std::tuple<char, char>, int, int>;

std::string case_name(const testing::TestParamInfo<conversion_case>& test) {
    const auto [letters, n, padding] = test.param;
    const auto [transr, uplo] = letters;
    return std::string(1, transr) + uplo + std::to_string(n) + "_pad" + std::to_string(padding);
}

class MatchesLapack : public testing::TestWithParam<conversion_case> {};

// Bit for bit what DTRTTF packs and what DTFTTR unpacks plus the mirror image, rows n and
// on of every column untouched.
void expect_matches_lapack(const conversion_case& test) {
    const auto [letters, n, padding] = test;
    const auto [transr, uplo] = letters;
    const int lda = n + padding;
    const auto A = distinct_block(n, lda);
    const Buffer ARF = lapack_packed(transr, uplo, n, A, lda);
    const auto expected = bits(lapack_unpacked(transr, uplo, n, ARF, lda));
    with_each_movers([&] {
        EXPECT_EQ(bits(packed(transr, uplo, n, A, lda)), bits(ARF));
        EXPECT_EQ(bits(unpacked(transr, uplo, n, ARF, lda)), expected);
    });
}

TEST_P(MatchesLapack, BitForBitWithPaddingUntouched) { expect_matches_lapack(GetParam()); }

// The same with every conversion in a parallel region (the threshold forced down).
class MatchesLapackInParallel : public testing::TestWithParam<conversion_case> {};

TEST_P(MatchesLapackInParallel, BitForBitWithPaddingUntouched) {
    const mrv::test::parallel_from forced(mrv::test::small_parallel_elements);
    expect_matches_lapack(GetParam());
}

// Both values of TRANSR and of UPLO.
constexpr std::array formats{std::tuple{'N', 'U'}, std::tuple{'N', 'L'}, std::tuple{'T', 'U'},
                             std::tuple{'T', 'L'}};
const auto every_format = testing::ValuesIn(formats);

// Orders on both sides of the tiles (8), the column blocks (128) and of 512 doubles,
// odd and even, where each half of the RFP array starts a block of its own or not.
INSTANTIATE_TEST_SUITE_P(
    AroundTilesAndBlocks, MatchesLapack,
    testing::Combine(testing::Values(std::tuple{'N', 'U'}, std::tuple{'N', 'L'},
                                     std::tuple{'T', 'U'}, std::tuple{'T', 'L'},
                                     std::tuple{'n', 'u'}, std::tuple{'t', 'l'}),
                     testing::Values(1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 33, 127, 128, 129, 255, 256,
                                     257, 258, 511, 512, 513, 1023, 1024, 1025),
                     testing::Values(0, 3)),
    case_name);

// Leading dimensions of whole cache lines at an order whose destinations are streamed in a
// parallel region, and on one thread where the columns spread over the sets of the
// first-level cache (1776 and 1784, A beyond the size that one thread copies through the
// caches): an odd order, so that runs start and end inside a line.
const auto streamed_destinations =
    testing::Combine(every_format, testing::Values(1775), testing::Values(1, 9));
INSTANTIATE_TEST_SUITE_P(StreamedDestinations, MatchesLapack, streamed_destinations, case_name);
INSTANTIATE_TEST_SUITE_P(StreamedDestinations, MatchesLapackInParallel, streamed_destinations,
                         case_name);

// Leading dimensions whose columns crowd a few sets of the first-level cache, where the
// tiles go through the local buffer: whole pages at an order that one thread copies
// through the caches in two walks, and at one whose destination it would stream, where it
// goes through the caches with both copies in one walk.
INSTANTIATE_TEST_SUITE_P(CrowdedTilesThroughTheBuffer, MatchesLapack,
                         testing::Combine(every_format, testing::Values(1025),
                                          testing::Values(511)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(CrowdedTilesBeyondTheCachedSizes, MatchesLapack,
                         testing::Combine(every_format, testing::Values(1775),
                                          testing::Values(273)),
                         case_name);

// The destination starting at each place in a cache line. With leading dimensions of whole
// lines: at an order whose copy one thread streams (its tiles streamed too, 1776 being far
// from a multiple of 512), and at two that it copies through the caches in two walks, the
// second's columns colliding in the first-level cache (1024), the cuts on the destination's
// lines then fall at every offset from the matrix's own rows and columns; one below, on the
// plain grid. With a leading dimension of no whole number of lines (1777), streamed: the
// straight runs stream their whole lines only, each starting at every place of its first
// line.
TEST(RfpToFull, MatchesLapackAtEveryStartWithinACacheLine) {
    constexpr int doubles_per_line = 8;
    for (const auto [n, lda] :
         {std::tuple{101, 104}, std::tuple{1001, 1008}, std::tuple{1023, 1024},
          std::tuple{1775, 1776}, std::tuple{1775, 1777}}) {
        const auto A = distinct_block(n, lda);
        for (const auto [transr, uplo] : formats) {
            const Buffer ARF = lapack_packed(transr, uplo, n, A, lda);
            const auto expected = bits(lapack_unpacked(transr, uplo, n, ARF, lda));
            // 64-byte aligned, so that offset e puts element (0, 0) at place e of its line.
            Buffer storage(expected.size() + 2 * std::size_t{doubles_per_line}, sentinel);
            const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
            const std::size_t aligned = (64 - address % 64) % 64 / sizeof(double);
            for (int offset = 0; offset < doubles_per_line; ++offset) {
                const auto first =
                    storage.begin() + static_cast<std::ptrdiff_t>(aligned + count(offset));
                with_each_movers([&] {
                    std::fill(storage.begin(), storage.end(), sentinel);
                    ASSERT_EQ(rfp_to_full(transr, uplo, n, ARF.data(), &*first, lda), 0);
                    EXPECT_EQ(
                        bits(Buffer(first, first + static_cast<std::ptrdiff_t>(expected.size()))),
                        expected)
                        << transr << uplo << n << " at offset " << offset;
                });
            }
        }
    }
}

constexpr std::size_t page_doubles = 4096 / sizeof(double);

// The first element of `storage` that starts a page.
double* page_start(Buffer& storage) {
    const auto element = reinterpret_cast<std::uintptr_t>(storage.data()) / sizeof(double);
    return storage.data() + (page_doubles - element % page_doubles) % page_doubles;
}

// Where A and the RFP array start at the same place in their pages and both leading
// dimensions are one double past a multiple of 4 KiB, each tile's two sides share their
// cache sets and go through a buffer: bit for bit what DTRTTF packs, from either memory
// order of A.
TEST(FullToRfp, MatchesLapackWhereTheTilesSidesShareCacheSets) {
    using mrv::math::detail::matrix_order;
    constexpr int n = 1025;
    const Buffer block = distinct_block(n, n);
    Buffer column_major(block.size() + page_doubles);
    Buffer row_major(block.size() + page_doubles);
    Buffer packed(rfp_length(n) + page_doubles);
    double* const A = page_start(column_major);
    double* const T = page_start(row_major);
    double* const ARF = page_start(packed);
    std::ranges::copy(block, A);
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            T[at(j, i, n)] = block[at(i, j, n)];
        }
    }
    ASSERT_TRUE(mrv::math::detail::tile_sides_share_sets(A, n, ARF, n));
    for (const auto [transr, uplo] : formats) {
        const auto expected = bits(lapack_packed(transr, uplo, n, block, n));
        for (const auto [order, from] :
             {std::tuple{matrix_order::column_major, A}, std::tuple{matrix_order::row_major, T}}) {
            with_each_movers([&] {
                std::ranges::fill(packed, sentinel);
                ASSERT_EQ(mrv::math::detail::full_to_rfp(order, transr, uplo, n, from, n, ARF), 0);
                EXPECT_EQ(bits(Buffer(ARF, ARF + rfp_length(n))), expected) << transr << uplo;
            });
        }
    }
}

// The smallest order whose conversions run as a parallel region.
int first_parallel_order() {
    int n = 1;
    while (!mrv::math::detail::run_in_parallel(rfp::conversion_size(n), anyone)) {
        ++n;
    }
    return n;
}

// Each thread count against LAPACK, at the smallest order that runs in parallel (the
// threshold forced down), so that the block pairs the threads share out are as uneven as
// they get.
TEST(RfpConversions, ParallelRegionMatchesLapackAtEveryThreadCount) {
    const mrv::test::parallel_from forced(mrv::test::small_parallel_elements);
    const int n = first_parallel_order();
    const int threads = omp_get_max_threads();
    ASSERT_TRUE(mrv::math::detail::run_in_parallel(rfp::conversion_size(n), anyone));
    if (threads < 2) {
        GTEST_SKIP() << "one OpenMP thread only";
    }
    for (const auto [transr, uplo] : {std::tuple{'N', 'U'}, std::tuple{'T', 'L'}}) {
        const auto A = distinct_block(n, n);
        const Buffer ARF = lapack_packed(transr, uplo, n, A, n);
        const auto expected = bits(lapack_unpacked(transr, uplo, n, ARF, n));
        for (const int team : {1, threads}) {
            omp_set_num_threads(team);
            with_each_movers([&] {
                EXPECT_EQ(bits(packed(transr, uplo, n, A, n)), bits(ARF)) << team << " threads";
                EXPECT_EQ(bits(unpacked(transr, uplo, n, ARF, n)), expected) << team << " threads";
            });
        }
        omp_set_num_threads(threads);
    }
}

// The index of (j, j) with TRANSR = 'N' by the diagonal's own formulas (ldr is R's row
// count), which the RFP solve's diagonal update relies on; then with TRANSR = 'T', where
// R's element (r, c) sits at c + r * (R's column count).
std::int64_t diagonal_index(std::int64_t n, bool transposed, bool upper, std::int64_t j) {
    const std::int64_t k = n / 2;
    const bool even = n % 2 == 0;
    const std::int64_t ldr = even ? n + 1 : n;
    std::int64_t index = 0;
    if (upper) {
        index = j < k ? j * (ldr + 1) + k + 1 : (j - k) * ldr + j;
    } else if (even) {
        index = j < k ? j * (ldr + 1) + 1 : (j - k) * (ldr + 1);
    } else {
        index = j <= k ? j * (ldr + 1) : (j - k) * (ldr + 1) - 1;
    }
    const std::int64_t r_columns = even ? k : k + 1;
    return transposed ? index / ldr + index % ldr * r_columns : index;
}

using position_case = std::tuple<std::tuple<bool, bool>, std::int64_t>;

class Positions : public testing::TestWithParam<position_case> {};

// Orders where n(n+1) overflows an int, at the corners and the diagonal of each half: the
// diagonal where its formulas put it, distinct elements at distinct indices, and the first
// and the last index of the array among them.
TEST_P(Positions, StayDistinctAndInTheArrayBeyondIntRange) {
    const auto [letters, n] = GetParam();
    const auto [transposed, upper] = letters;
    const std::int64_t k = n / 2;
    std::set<std::tuple<std::int64_t, std::int64_t>> elements;
    for (const std::int64_t d : {std::int64_t{0}, k - 1, k, k + 1, n - 2, n - 1}) {
        EXPECT_EQ(rfp::position(n, transposed, upper, d, d),
                  diagonal_index(n, transposed, upper, d))
            << d;
        elements.emplace(d, d);
        for (const std::int64_t e : {std::int64_t{0}, k - 1, k, k + 1, n - 1}) {
            elements.emplace(upper ? std::min(d, e) : std::max(d, e),
                             upper ? std::max(d, e) : std::min(d, e));
        }
    }
    std::set<std::int64_t> positions;
    for (const auto& [i, j] : elements) {
        const std::int64_t p = rfp::position(n, transposed, upper, i, j);
        EXPECT_GE(p, 0) << i << ", " << j;
        EXPECT_LT(p, n * (n + 1) / 2) << i << ", " << j;
        positions.insert(p);
    }
    EXPECT_EQ(positions.size(), elements.size());
    EXPECT_EQ(*positions.begin(), 0);
    EXPECT_EQ(*positions.rbegin(), n * (n + 1) / 2 - 1);
}

INSTANTIATE_TEST_SUITE_P(
    LargeOrders, Positions,
    testing::Combine(testing::Values(std::tuple{false, true}, std::tuple{false, false},
                                     std::tuple{true, true}, std::tuple{true, false}),
                     testing::Values(46340, 46341, 46342, 65534, 65535)));

// At orders small enough to enumerate: every stored element somewhere else, and each
// where DTRTTF puts it.
TEST(Positions, AreABijectionOntoTheArrayWhereLapackPacks) {
    for (int n = 1; n <= 40; ++n) {
        for (const char transr : {'N', 'T'}) {
            for (const char uplo : {'U', 'L'}) {
                const auto A = distinct_block(n, n);
                const Buffer ARF = lapack_packed(transr, uplo, n, A, n);
                std::vector<int> hits(ARF.size());
                for (int j = 0; j < n; ++j) {
                    for (int i = 0; i < n; ++i) {
                        if (is_upper(uplo) ? i > j : i < j) {
                            continue;
                        }
                        const auto p = rfp::position(n, transr == 'T', is_upper(uplo), i, j);
                        ASSERT_GE(p, 0);
                        ASSERT_LT(count(p), ARF.size());
                        ++hits[count(p)];
                        EXPECT_EQ(std::bit_cast<std::uint64_t>(ARF[count(p)]),
                                  std::bit_cast<std::uint64_t>(A[at(i, j, n)]));
                    }
                }
                EXPECT_EQ(hits, std::vector<int>(ARF.size(), 1)) << transr << uplo << n;
            }
        }
    }
}

}  // namespace
