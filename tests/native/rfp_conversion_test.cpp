#include <morvane/mrv_math.hpp>
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using mrv::math::full_to_rfp;
using mrv::math::rfp_to_full;
using mrv::test::captured_stdout;

// Column-major n x n block with leading dimension lda; element (i, j) = 1 + i + 10 * j.
std::vector<double> numbered_block(int n, int lda) {
    std::vector<double> A(static_cast<std::size_t>(lda) * static_cast<std::size_t>(n), NAN);
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            A[static_cast<std::size_t>(i + j * lda)] = 1 + i + 10 * j;
        }
    }
    return A;
}

TEST(FullToRfp, PacksTheWorkedArrangement) {
    // n = 3, TRANSR 'N', UPLO 'U' holds 01 11 00 02 12 22.
    const auto A = numbered_block(3, 3);
    std::vector<double> ARF(6);
    ASSERT_EQ(full_to_rfp('N', 'U', 3, A.data(), 3, ARF.data()), 0);
    EXPECT_EQ(ARF, (std::vector<double>{11, 12, 1, 21, 22, 23}));
}

TEST(FullToRfp, IllegalArgumentsReturnInfoAndLeaveOutputUnwritten) {
    const auto A = numbered_block(3, 3);
    std::vector<double> ARF(6, -7.0);
    const auto report = captured_stdout([&] {
        EXPECT_EQ(full_to_rfp('X', 'U', 3, A.data(), 3, ARF.data()), -1);
        EXPECT_EQ(full_to_rfp('N', 'X', 3, A.data(), 3, ARF.data()), -2);
        EXPECT_EQ(full_to_rfp('N', 'U', -1, A.data(), 3, ARF.data()), -3);
        EXPECT_EQ(full_to_rfp('N', 'U', 3, A.data(), 2, ARF.data()), -5);
    });
    EXPECT_EQ(ARF, std::vector<double>(6, -7.0));
    EXPECT_NE(report.find("DTRTTF"), std::string::npos) << report;
}

TEST(RfpToFull, IllegalArgumentsReturnInfoWithoutMirroring) {
    const std::vector<double> ARF = {1, 2, 3, 4, 5, 6};
    std::vector<double> A(9, -7.0);
    const auto report = captured_stdout([&] {
        EXPECT_EQ(rfp_to_full('T', 'Q', 3, ARF.data(), A.data(), 3), -2);
        EXPECT_EQ(rfp_to_full('N', 'U', 3, ARF.data(), A.data(), 2), -6);
    });
    EXPECT_EQ(A, std::vector<double>(9, -7.0));
    EXPECT_NE(report.find("DTFTTR"), std::string::npos) << report;
}

TEST(RfpToFull, EmptyMatrixSucceeds) {
    double A = -7.0;
    EXPECT_EQ(rfp_to_full('N', 'L', 0, nullptr, &A, 1), 0);
    EXPECT_EQ(A, -7.0);
}

using letters_and_order = std::tuple<char, char, int>;

std::string round_trip_name(const testing::TestParamInfo<letters_and_order>& test) {
    const auto [transr, uplo, n] = test.param;
    return std::string(1, transr) + uplo + std::to_string(n);
}

class RoundTrip : public testing::TestWithParam<letters_and_order> {};

TEST_P(RoundTrip, RestoresTheTriangleAsASymmetricMatrixLeavingPaddingAlone) {
    const auto [transr, uplo, n] = GetParam();
    const int lda = n + 2;
    const auto A = numbered_block(n, lda);
    std::vector<double> ARF(static_cast<std::size_t>(n * (n + 1) / 2));
    ASSERT_EQ(full_to_rfp(transr, uplo, n, A.data(), lda, ARF.data()), 0);

    std::vector<double> full(A.size(), -7.0);
    ASSERT_EQ(rfp_to_full(transr, uplo, n, ARF.data(), full.data(), lda), 0);
    const bool upper = uplo == 'U' || uplo == 'u';
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < lda; ++i) {
            const double value = full[static_cast<std::size_t>(i + j * lda)];
            if (i >= n) {
                EXPECT_EQ(value, -7.0) << "padding row " << i << " of column " << j;
                continue;
            }
            // The stored triangle is (i, j) with i <= j for 'U'; the rest is its mirror.
            const bool stored = upper ? i <= j : i >= j;
            const int r = stored ? i : j;
            const int c = stored ? j : i;
            EXPECT_EQ(value, A[static_cast<std::size_t>(r + c * lda)]) << i << ", " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllArrangements, RoundTrip,
                         testing::Combine(testing::Values('N', 'T', 'n', 't'),
                                          testing::Values('U', 'L', 'u', 'l'),
                                          testing::Values(1, 2, 5, 6, 17, 33, 100)),
                         round_trip_name);

TEST(RfpToFull, ResultDoesNotDependOnThreadCount) {
    // Large enough for the mirror copy to run as a parallel region.
    const int n = 4100;
    std::vector<double> ARF(static_cast<std::size_t>(n) * (n + 1) / 2);
    for (std::size_t i = 0; i < ARF.size(); ++i) {
        ARF[i] = static_cast<double>(i % 1000) - 500.0;
    }
    const auto unpack = [&] {
        std::vector<double> A(static_cast<std::size_t>(n) * n);
        EXPECT_EQ(rfp_to_full('N', 'L', n, ARF.data(), A.data(), n), 0);
        return A;
    };
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const auto serial = unpack();
    omp_set_num_threads(threads);
    EXPECT_EQ(unpack(), serial);
}

}  // namespace
