// The kernels' blocked copies against the element-by-element definition, at orders that
// are and are not multiples of the tiles (8) and of the blocks (128), with and without
// padding rows, and at leading dimensions of whole 4 KiB pages (512 doubles), where the
// tiles' columns collide in the first-level cache; each mirror copy with plain and with
// non-temporal stores, the latter also at every position of the block in a cache line.
#include "tiled_copy.hpp"
#include "each_movers.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using mrv::math::detail::gather_upper_triangle;
using mrv::math::detail::min_parallel_mirror_order;
using mrv::math::detail::mirror_triangle;
using mrv::math::detail::parallel_mirror_copies;
using mrv::math::detail::stores;
using mrv::math::detail::transpose_copy;
using mrv::math::detail::triangle;
using mrv::math::detail::written_by;
using mrv::test::with_each_movers;

constexpr double sentinel = -7.0;

// Column-major rows x columns block with leading dimension ld, element (i, j) = a value
// unique to (i, j); padding rows hold the sentinel.
std::vector<double> numbered_block(std::int64_t rows, std::int64_t columns, std::int64_t ld) {
    std::vector<double> block(static_cast<std::size_t>(ld * columns), sentinel);
    for (std::int64_t j = 0; j < columns; ++j) {
        for (std::int64_t i = 0; i < rows; ++i) {
            block[static_cast<std::size_t>(i + j * ld)] = static_cast<double>(1 + i + 100000 * j);
        }
    }
    return block;
}

// Bit for bit, so that a copy that changed a value (not only one that misplaced it) fails.
void expect_identical(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(actual[k]),
                  std::bit_cast<std::uint64_t>(expected[k]))
            << "position " << k << ": " << actual[k] << " instead of " << expected[k];
    }
}

// rows, columns, leading dimension of `from` and of `to`
using shape = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

constexpr std::int64_t page_ld = 512;

std::string shape_name(const testing::TestParamInfo<shape>& test) {
    const auto [rows, columns, from_ld, to_ld] = test.param;
    return std::to_string(rows) + "x" + std::to_string(columns) + "_ld" + std::to_string(from_ld) +
           "_" + std::to_string(to_ld);
}

std::vector<shape> shapes_around_the_tiles() {
    const std::vector<std::pair<std::int64_t, std::int64_t>> sizes = {
        {1, 1},   {1, 257}, {257, 1}, {2, 2},   {7, 9},     {8, 8},     {15, 17},   {16, 16},
        {17, 33}, {31, 32}, {33, 31}, {64, 65}, {100, 257}, {127, 129}, {257, 100}, {300, 130}};
    std::vector<shape> shapes;
    for (const auto& [rows, columns] : sizes) {
        shapes.emplace_back(rows, columns, rows, columns);
        shapes.emplace_back(rows, columns, rows + 3, columns + 3);
        if (rows <= page_ld) {
            shapes.emplace_back(rows, columns, page_ld, columns);
        }
        if (columns <= page_ld) {
            shapes.emplace_back(rows, columns, rows, page_ld);
        }
    }
    return shapes;
}

class TransposeCopy : public testing::TestWithParam<shape> {};

TEST_P(TransposeCopy, MatchesTheDefinitionAndLeavesPaddingAlone) {
    const auto [rows, columns, from_ld, to_ld] = GetParam();
    const auto from = numbered_block(rows, columns, from_ld);
    std::vector<double> to(static_cast<std::size_t>(to_ld * rows), sentinel);
    auto expected = to;
    for (std::int64_t i = 0; i < rows; ++i) {
        for (std::int64_t j = 0; j < columns; ++j) {
            expected[static_cast<std::size_t>(j + i * to_ld)] =
                from[static_cast<std::size_t>(i + j * from_ld)];
        }
    }
    with_each_movers([&] {
        std::ranges::fill(to, sentinel);
        EXPECT_TRUE(transpose_copy(from.data(), from_ld, rows, columns, to.data(), to_ld));
        expect_identical(to, expected);
    });
}

INSTANTIATE_TEST_SUITE_P(AroundTheTiles, TransposeCopy,
                         testing::ValuesIn(shapes_around_the_tiles()), shape_name);

// Order n, and the steps between a source's rows and columns: straight (row step 1),
// transposed (column step 1), elementwise, negative; orders across tiles and blocks, and
// one whose copy runs as a parallel region where that starts below n = 1030 (with
// OpenBLAS's OpenMP build).
using gather = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

std::string gather_name(const testing::TestParamInfo<gather>& test) {
    const auto [n, row_step, column_step] = test.param;
    const auto step = [](std::int64_t s) {
        return (s < 0 ? "minus" : "") + std::to_string(s < 0 ? -s : s);
    };
    return "n" + std::to_string(n) + "_steps_" + step(row_step) + "_" + step(column_step);
}

class GatherUpperTriangle : public testing::TestWithParam<gather> {};

TEST_P(GatherUpperTriangle, CopiesTheTriangleAndNoMoreThanTheDiagonalBlocksBelowIt) {
    const auto [n, row_step, column_step] = GetParam();
    const std::int64_t span = (n - 1) * (std::abs(row_step) + std::abs(column_step)) + 1;
    std::vector<double> source(static_cast<std::size_t>(span));
    for (std::size_t k = 0; k < source.size(); ++k) {
        source[k] = static_cast<double>(k) + 0.5;
    }
    // Element (0, 0) where every element lies at a non-negative offset from the source.
    const double* const origin = source.data() + (row_step < 0 ? -row_step * (n - 1) : 0) +
                                 (column_step < 0 ? -column_step * (n - 1) : 0);
    std::vector<double> to(static_cast<std::size_t>(n * n), sentinel);
    with_each_movers([&] {
        std::ranges::fill(to, sentinel);
        gather_upper_triangle(origin, row_step, column_step, n, to.data());
        for (std::int64_t j = 0; j < n; ++j) {
            for (std::int64_t i = 0; i < n; ++i) {
                const double actual = to[static_cast<std::size_t>(i + j * n)];
                if (i <= j) {
                    ASSERT_EQ(actual, origin[i * row_step + j * column_step]) << i << ", " << j;
                } else if (i / 128 != j / 128) {
                    ASSERT_EQ(actual, sentinel) << i << ", " << j;
                }
            }
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    EveryKindOfStep, GatherUpperTriangle,
    testing::Values(
        gather{1, 1, 1}, gather{2, 1, 2}, gather{9, 9, 1}, gather{130, 1, 131}, gather{130, 133, 1},
        gather{257, 512, 1}, gather{257, 3, 1000}, gather{130, -1, -130}, gather{300, -300, 1},
        gather{
            std::min<std::int64_t>(min_parallel_mirror_order(written_by::lapack_threads) + 1, 1030),
            1030, 1}),
    gather_name);

// row, column and value of the one non-finite element of a 130 x 17 block: two blocks of
// rows, full tiles, partial last tile rows and columns, and corners
using bad_element = std::tuple<std::int64_t, std::int64_t, double>;

std::string bad_element_name(const testing::TestParamInfo<bad_element>& test) {
    const auto [i, j, bad] = test.param;
    const std::string kind = std::isnan(bad) ? "nan" : bad > 0 ? "inf" : "minus_inf";
    return kind + "_at_" + std::to_string(i) + "_" + std::to_string(j);
}

class TransposeCopyFiniteness : public testing::TestWithParam<bad_element> {};

TEST_P(TransposeCopyFiniteness, ReportsANonFiniteValueWhereverItIs) {
    const auto [i, j, bad] = GetParam();
    auto from = numbered_block(130, 17, 130);
    from[static_cast<std::size_t>(i + j * 130)] = bad;
    std::vector<double> to(std::size_t{17} * 130);
    EXPECT_FALSE(transpose_copy(from.data(), 130, 130, 17, to.data(), 17));
}

INSTANTIATE_TEST_SUITE_P(
    EveryKindOfTile, TransposeCopyFiniteness,
    testing::Combine(testing::Values(0, 15, 127, 129), testing::Values(0, 16),
                     testing::Values(std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity())),
    bad_element_name);

// order, source triangle, leading dimension, stores
using mirror_case = std::tuple<std::int64_t, triangle, std::int64_t, stores>;

std::string mirror_name(const testing::TestParamInfo<mirror_case>& test) {
    const auto [n, source, lda, kind] = test.param;
    return std::string(source == triangle::lower ? "lower" : "upper") + std::to_string(n) + "_lda" +
           std::to_string(lda) + (kind == stores::streaming ? "_streaming" : "_cached");
}

std::vector<mirror_case> orders_around_the_tiles() {
    std::vector<mirror_case> cases;
    for (const std::int64_t n : {1, 2, 7, 8, 9, 15, 16, 17, 33, 100, 127, 128, 129, 257, 300}) {
        for (const triangle source : {triangle::lower, triangle::upper}) {
            for (const std::int64_t lda : {n, n + 3, page_ld}) {
                for (const stores kind : {stores::cached, stores::streaming}) {
                    cases.emplace_back(n, source, lda, kind);
                }
            }
        }
    }
    return cases;
}

// The n x n block A (leading dimension lda) with its `source` triangle mirrored, element
// by element.
std::vector<double> mirrored(std::vector<double> A, std::int64_t n, std::int64_t lda,
                             triangle source) {
    for (std::int64_t j = 0; j < n; ++j) {
        for (std::int64_t i = 0; i < n; ++i) {
            const bool in_source = source == triangle::lower ? i > j : i < j;
            if (in_source) {
                A[static_cast<std::size_t>(j + i * lda)] = A[static_cast<std::size_t>(i + j * lda)];
            }
        }
    }
    return A;
}

void expect_mirrored(std::int64_t n, triangle source, std::int64_t lda, stores kind,
                     written_by writer = written_by::anyone) {
    auto A = numbered_block(n, n, lda);
    const auto expected = mirrored(A, n, lda, source);
    mirror_triangle(A.data(), n, lda, source, kind, writer);
    expect_identical(A, expected);
}

class MirrorTriangle : public testing::TestWithParam<mirror_case> {};

TEST_P(MirrorTriangle, MatchesTheDefinitionAndLeavesPaddingAlone) {
    const auto [n, source, lda, kind] = GetParam();
    with_each_movers([&] { expect_mirrored(n, source, lda, kind); });
}

INSTANTIATE_TEST_SUITE_P(AroundTheTiles, MirrorTriangle,
                         testing::ValuesIn(orders_around_the_tiles()), mirror_name);

// Streamed copies store whole cache lines at once and the rest element by element: with
// the block's first element at each of the 8 positions in a cache line, and leading
// dimensions that give the columns 1, 2, 4 and 8 different positions.
TEST(MirrorTriangleStreamed, MatchesTheDefinitionAtEveryPositionInACacheLine) {
    constexpr std::size_t line = 64 / sizeof(double);
    for (const auto& [n, lda] : {std::pair<std::int64_t, std::int64_t>{136, 136},
                                 {136, 137},
                                 {136, 138},
                                 {136, 140},
                                 {257, 257},
                                 {9, 12}}) {
        for (const triangle source : {triangle::lower, triangle::upper}) {
            const auto block = numbered_block(n, n, lda);
            const auto expected = mirrored(block, n, lda, source);
            std::vector<double> storage(block.size() + 2 * line);
            const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
            const std::size_t line_start = (64 - address % 64) % 64 / sizeof(double);
            for (std::size_t position = 0; position < line; ++position) {
                SCOPED_TRACE(testing::Message()
                             << "order " << n << ", lda " << lda << ", position " << position);
                const auto A = storage.begin() + static_cast<std::ptrdiff_t>(line_start + position);
                with_each_movers([&] {
                    std::ranges::copy(block, A);
                    mirror_triangle(&*A, n, lda, source, stores::streaming, written_by::anyone);
                    expect_identical(
                        std::vector<double>(A, A + static_cast<std::ptrdiff_t>(block.size())),
                        expected);
                });
            }
        }
    }
}

// At the smallest order that runs as a parallel region (the threshold forced down), at an odd
// leading dimension and one of whole pages, with both kinds of stores and both writers.
TEST(MirrorTriangleInParallel, MatchesTheDefinitionInOneRegion) {
    const mrv::test::parallel_from forced(mrv::test::small_parallel_elements);
    for (const auto& [source, kind, writer] :
         {std::tuple{triangle::lower, stores::streaming, written_by::lapack_threads},
          std::tuple{triangle::upper, stores::cached, written_by::anyone}}) {
        const std::int64_t n = min_parallel_mirror_order(writer);
        const std::int64_t whole_pages = (n + page_ld - 1) / page_ld * page_ld;
        for (const std::int64_t lda : {n + 1, whole_pages}) {
            with_each_movers([&] {
                const std::uint64_t regions = parallel_mirror_copies();
                expect_mirrored(n, source, lda, kind, writer);
                EXPECT_EQ(parallel_mirror_copies(), regions + 1)
                    << "order " << n << " ran serially";
            });
        }
    }
}

TEST(MirrorTriangleInParallel, OneOrderLessRunsSerially) {
    const mrv::test::parallel_from forced(mrv::test::small_parallel_elements);
    for (const auto& [kind, writer] : {std::pair{stores::cached, written_by::anyone},
                                       std::pair{stores::streaming, written_by::lapack_threads}}) {
        const std::int64_t n = min_parallel_mirror_order(writer) - 1;
        const std::uint64_t regions = parallel_mirror_copies();
        expect_mirrored(n, triangle::lower, n, kind, writer);
        EXPECT_EQ(parallel_mirror_copies(), regions);
    }
}

// A region's runs cover every block once, on more than one thread: OpenBLAS's pool with
// its pthread build (which must be found, not silently replaced by a second team), GNU
// OpenMP's team otherwise.
TEST(RunBlocks, CoverEveryBlockOnceOnTheTeam) {
    EXPECT_EQ(
        mrv::math::detail::regions_on_blas_pool(),
        mrv::math::detail::openblas_threading() == mrv::math::detail::blas_threading::pthreads);
    const auto team = static_cast<std::size_t>(mrv::math::detail::parallel_threads());
    for (const std::int64_t count : {0, 1, 3, 64, 1000}) {
        std::vector<std::atomic<int>> visits(static_cast<std::size_t>(count));
        std::mutex threads_lock;
        std::set<std::thread::id> threads;
        mrv::math::detail::run_blocks(count, true, [&](std::int64_t first, std::int64_t end) {
            for (std::int64_t block = first; block < end; ++block) {
                visits[static_cast<std::size_t>(block)].fetch_add(1);
            }
            const std::lock_guard<std::mutex> hold(threads_lock);
            threads.insert(std::this_thread::get_id());
        });
        EXPECT_TRUE(std::all_of(visits.begin(), visits.end(),
                                [](const std::atomic<int>& seen) { return seen.load() == 1; }))
            << count << " blocks";
        if (team > 1 && static_cast<std::size_t>(count) >= team) {
            EXPECT_GT(threads.size(), 1U) << count << " blocks";
        }
    }
}

// The tests' override of the thresholds holds for either writer while it lives, and the
// measured thresholds are back once it is gone.
TEST(ParallelThresholds, TheForcedOneHoldsUntilItsGuardGoes) {
    const auto measured = [] {
        return std::pair{mrv::math::detail::min_parallel_elements(written_by::anyone),
                         mrv::math::detail::min_parallel_elements(written_by::lapack_threads)};
    };
    const auto before = measured();
    {
        const mrv::test::parallel_from forced(1000);
        EXPECT_EQ(measured(), std::pair(std::int64_t{1000}, std::int64_t{1000}));
    }
    EXPECT_EQ(measured(), before);
    EXPECT_GT(before.first, 1000);
}

// The movers are chosen by the CPU, once: AVX2 where it has it, the SSE2 baseline
// otherwise.
TEST(CopyMovers, AreTheCpusOwnUnlessTheBaselineIsForced) {
    __builtin_cpu_init();
    EXPECT_EQ(mrv::math::detail::avx2_movers_in_use(), __builtin_cpu_supports("avx2") != 0);
    mrv::math::detail::force_baseline_movers(true);
    EXPECT_FALSE(mrv::math::detail::avx2_movers_in_use());
    mrv::math::detail::force_baseline_movers(false);
    EXPECT_EQ(mrv::math::detail::avx2_movers_in_use(), __builtin_cpu_supports("avx2") != 0);
}

}  // namespace
