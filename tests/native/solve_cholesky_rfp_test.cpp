/*
 * Exercises the packed Cholesky solver on systems small enough to check by hand, then on matrices
 * holding NaN and infinity. Successful solves check alpha and the factor that overwrites K, so
 * tests that share a packed matrix solve on a copy. Failing solves compare the message, whose info
 * number is the 1-based index of the pivot that failed. The last test packs dense matrices with
 * full_to_rfp and requires the same pivot number from the dense solver.
 */
#include <morvane/mrv_math.hpp>
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using mrv::math::solve_cholesky_rfp;
using mrv::test::expect_runtime_error;

// [[4, 2], [2, 3]] packed with TRANSR 'N': UPLO 'U' and 'L' arrangements.
const std::vector<double> upper_packed = {2.0, 3.0, 4.0};
// Element order for n = 2: the upper packing stores (0,1), (1,1), (0,0), the lower one (1,1),
// (0,0), (1,0).
const std::vector<double> lower_packed = {3.0, 4.0, 2.0};

TEST(SolveCholeskyRfpChecks, InOrderSizePointersUploTransr) {
    double value = 1.0;
    // Every argument that can be rejected is wrong here, and the following calls correct them step
    // by step, so each expected message also fixes which check runs first.
    expect_runtime_error([&] { solve_cholesky_rfp(nullptr, nullptr, 0, nullptr, 0, 'X', 'X'); },
                         "n must be > 0");
    expect_runtime_error([&] { solve_cholesky_rfp(&value, &value, 1, nullptr, 0, 'X', 'X'); },
                         "null pointer");
    expect_runtime_error([&] { solve_cholesky_rfp(nullptr, &value, 1, &value, 0, 'X', 'X'); },
                         "null pointer");
    expect_runtime_error([&] { solve_cholesky_rfp(&value, &value, 1, &value, 0, 'X', 'T'); },
                         "uplo must be 'U' or 'L'");
    expect_runtime_error([&] { solve_cholesky_rfp(&value, &value, 1, &value, 0, 'U', 'T'); },
                         "Only TRANSR='N' supported here");
    EXPECT_EQ(value, 1.0);
}

struct Arrangement {
    std::vector<double> packed;
    char uplo;
    char transr;
};

std::string arrangement_name(const testing::TestParamInfo<Arrangement>& test) {
    // Gives UN, un, LN and ln; the names differ only in case but are still distinct, as GoogleTest
    // requires within a suite.
    return std::string(1, test.param.uplo) + test.param.transr;
}

class BothTriangles : public testing::TestWithParam<Arrangement> {};

TEST_P(BothTriangles, SolvesTheRegularisedSystem) {
    // The solver overwrites K with its factor and the parameter is const, hence the copy.
    auto K = GetParam().packed;
    const std::vector<double> y = {1.0, 1.0};
    std::vector<double> alpha(2);
    solve_cholesky_rfp(K.data(), y.data(), 2, alpha.data(), 1.0, GetParam().uplo,
                       GetParam().transr);
    // With 1 added to the diagonal the system is [[5, 2], [2, 4]], determinant 16, so alpha = ((4
    // - 2) / 16, (5 - 2) / 16).
    EXPECT_DOUBLE_EQ(alpha[0], 0.125);
    EXPECT_DOUBLE_EQ(alpha[1], 0.1875);
}

INSTANTIATE_TEST_SUITE_P(Letters, BothTriangles,
                         testing::Values(Arrangement{upper_packed, 'U', 'N'},
                                         Arrangement{upper_packed, 'u', 'n'},
                                         Arrangement{lower_packed, 'L', 'N'},
                                         Arrangement{lower_packed, 'l', 'n'}),
                         arrangement_name);

TEST(SolveCholeskyRfp, LeavesTheFactorInPlace) {
    double K = 9.0;
    const double y = 5.0;
    double alpha = 0.0;
    solve_cholesky_rfp(&K, &y, 1, &alpha, 16.0, 'U', 'N');
    // 9 + 16 = 25 has the factor 5, which stays in K in place of the original 9; alpha is 5 / 25.
    EXPECT_EQ(K, 5.0);
    EXPECT_DOUBLE_EQ(alpha, 0.2);
}

TEST(SolveCholeskyRfpFailure, ReportsTheFailingMinor) {
    // [3, 4, 2] read as the upper arrangement is [[2, 3], [3, 4]], not positive definite.
    auto K = lower_packed;
    const std::vector<double> y = {1.0, 1.0};
    std::vector<double> alpha(2);
    expect_runtime_error(
        [&] { solve_cholesky_rfp(K.data(), y.data(), 2, alpha.data(), 0.0, 'U', 'N'); },
        "DPFTRF failed, info=2");
    // alpha started as zeros, so equality with y shows that the right-hand side was copied in
    // before the factorisation failed. Here the second pivot is 4 - 3 * 3 / 2 = -0.5.
    EXPECT_EQ(alpha, y);
}

TEST(SolveCholeskyRfpFailure, NanPivotIsReportedAtItsColumn) {
    // Positions of (0, 0) and (1, 1) in the two arrangements of the 2 x 2 matrix.
    struct Case {
        std::vector<double> packed;
        char uplo;
        long position;
        const char* message;
    };
    const std::vector<Case> cases = {{upper_packed, 'U', 2, "DPFTRF failed, info=1"},
                                     {upper_packed, 'U', 1, "DPFTRF failed, info=2"},
                                     {lower_packed, 'L', 1, "DPFTRF failed, info=1"},
                                     {lower_packed, 'L', 0, "DPFTRF failed, info=2"}};
    const std::vector<double> y = {1.0, 1.0};
    for (const Case& test : cases) {
        // A fresh copy per case keeps one case's NaN and partial factor out of the next.
        auto K = test.packed;
        K[static_cast<std::size_t>(test.position)] = std::numeric_limits<double>::quiet_NaN();
        std::vector<double> alpha(2);
        expect_runtime_error(
            [&] { solve_cholesky_rfp(K.data(), y.data(), 2, alpha.data(), 0.0, test.uplo, 'N'); },
            test.message);
    }
}

// 4 I with an infinite pivot j and a NaN at (j, k) and (k, j), column-major.
std::vector<double> infinite_pivot_beside_nan(int n, int j, int k) {
    // Zeros elsewhere leave j and k as the only coupled pair, so the other pivots stay at 4 and
    // cannot fail first.
    std::vector<double> full(static_cast<std::size_t>(n * n), 0.0);
    const auto at = [n](int row, int column) {
        return static_cast<std::size_t>(row + std::int64_t{column} * n);
    };
    for (int i = 0; i < n; ++i) {
        full[at(i, i)] = 4.0;
    }
    full[at(j, j)] = std::numeric_limits<double>::infinity();
    // Set on both sides of the diagonal, so the NaN is present whichever triangle is packed or
    // read.
    full[at(j, k)] = full[at(k, j)] = std::numeric_limits<double>::quiet_NaN();
    return full;
}

TEST(SolveCholeskyRfpFailure, NanBesideAnInfinitePivotIsReportedWhereReferenceLapackStops) {
    // OpenBLAS scales the infinite pivot's row by 1/inf = 0 and loses the NaN; reference
    // LAPACK divides, and the NaN reaches pivot k. Every position, both triangles, packed by
    // DTRTTF, so that the kernel's own RFP index mapping is checked against LAPACK's.
    for (int n = 2; n <= 7; ++n) {
        for (const char uplo : {'U', 'L'}) {
            for (int j = 0; j < n; ++j) {
                // k stays above j because the NaN must meet the infinite pivot first and spoil a
                // later one. For n = 3, j = 0, k = 2, pivot 1 is still 4 and the expected info is
                // 3.
                for (int k = j + 1; k < n; ++k) {
                    const auto full = infinite_pivot_beside_nan(n, j, k);
                    std::vector<double> K(static_cast<std::size_t>(n * (n + 1) / 2));
                    ASSERT_EQ(mrv::math::full_to_rfp('N', uplo, n, full.data(), n, K.data()), 0);
                    const std::vector<double> y(static_cast<std::size_t>(n), 1.0);
                    std::vector<double> alpha(y.size());
                    SCOPED_TRACE(testing::Message()
                                 << "n=" << n << " uplo=" << uplo << " j=" << j << " k=" << k);
                    expect_runtime_error(
                        [&] {
                            solve_cholesky_rfp(K.data(), y.data(), n, alpha.data(), 0.0, uplo, 'N');
                        },
                        "DPFTRF failed, info=" + std::to_string(k + 1));
                    // The dense solver writes to its matrix too, so it gets a copy and full stays
                    // intact.
                    auto dense = full;
                    expect_runtime_error(
                        [&] {
                            mrv::math::solve_cholesky(dense.data(), y.data(), n, alpha.data(), 0.0);
                        },
                        "Cholesky decomposition failed, info=" + std::to_string(k + 1));
                }
            }
        }
    }
}

}  // namespace
