#include "mrv_math.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using mrv::test::expect_runtime_error;

// Both solvers through one signature, so that every case runs against each.
using solver = void (*)(const double*, const double*, int, int, double*);
void qr(const double* A, const double* y, int m, int n, double* x) {
    mrv::math::solve_qr(A, y, m, n, x);
}
void svd(const double* A, const double* y, int m, int n, double* x) {
    mrv::math::solve_svd(A, y, m, n, x, 0.0);
}

class LeastSquares : public testing::TestWithParam<solver> {};

TEST_P(LeastSquares, SizesAreTestedBeforePointers) {
    const solver solve = GetParam();
    expect_runtime_error([&] { solve(nullptr, nullptr, 0, 3, nullptr); }, "m and n must be > 0");
    expect_runtime_error([&] { solve(nullptr, nullptr, 3, -1, nullptr); }, "m and n must be > 0");
}

TEST_P(LeastSquares, NullPointers) {
    const solver solve = GetParam();
    const double value = 1.0;
    double x = 0.0;
    expect_runtime_error([&] { solve(&value, &value, 1, 1, nullptr); }, "null pointer");
    expect_runtime_error([&] { solve(&value, nullptr, 1, 1, &x); }, "null pointer");
    expect_runtime_error([&] { solve(nullptr, &value, 1, 1, &x); }, "null pointer");
}

TEST_P(LeastSquares, ReadsARowMajor) {
    // [[2, 1], [0, 1]] x = [5, 1]  ->  x = [2, 1]; the transpose would give [2.5, -1.5].
    const std::vector<double> A = {2.0, 1.0, 0.0, 1.0};
    const std::vector<double> y = {5.0, 1.0};
    std::vector<double> x(2);
    GetParam()(A.data(), y.data(), 2, 2, x.data());
    EXPECT_NEAR(x[0], 2.0, 1e-14);
    EXPECT_NEAR(x[1], 1.0, 1e-14);
}

TEST_P(LeastSquares, UnderdeterminedGivesTheMinimumNorm) {
    const std::vector<double> A = {1.0, 1.0};  // x0 + x1 = 2
    const double y = 2.0;
    std::vector<double> x(2);
    GetParam()(A.data(), &y, 1, 2, x.data());
    EXPECT_NEAR(x[0], 1.0, 1e-14);
    EXPECT_NEAR(x[1], 1.0, 1e-14);
}

TEST_P(LeastSquares, NonFiniteInputIsRefusedWithoutWritingX) {
    const solver solve = GetParam();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> finite = {1.0, 2.0, 3.0, 4.0};
    std::vector<double> x = {-7.0, -7.0};
    for (const double bad : {nan, inf, -inf}) {
        auto A = finite;
        A[3] = bad;
        auto y = std::vector<double>{1.0, bad};
        expect_runtime_error([&] { solve(A.data(), finite.data(), 2, 2, x.data()); },
                             "A contains NaN or infinity");
        expect_runtime_error([&] { solve(finite.data(), y.data(), 2, 2, x.data()); },
                             "y contains NaN or infinity");
        expect_runtime_error([&] { solve(A.data(), y.data(), 2, 2, x.data()); },
                             "A contains NaN or infinity");
    }
    EXPECT_EQ(x, (std::vector<double>{-7.0, -7.0}));
}

TEST_P(LeastSquares, HugeFiniteValuesAreAccepted) {
    // Their sum overflows to infinity; the values themselves are finite.
    const std::vector<double> A = {1e308, 1e308};
    const std::vector<double> y = {1.0, 1.0};
    double x = 0.0;
    GetParam()(A.data(), y.data(), 2, 1, &x);
    EXPECT_NEAR(x, 1e-308, 1e-320);
}

INSTANTIATE_TEST_SUITE_P(BothSolvers, LeastSquares, testing::Values(qr, svd),
                         [](const auto& param) { return param.index == 0 ? "qr" : "svd"; });

TEST(SolveQr, RankDeficientFailsWithoutWritingX) {
    const std::vector<double> A = {1.0, 0.0, 2.0, 0.0};  // second column zero
    const std::vector<double> y = {1.0, 2.0};
    std::vector<double> x = {-7.0, -7.0};
    expect_runtime_error([&] { mrv::math::solve_qr(A.data(), y.data(), 2, 2, x.data()); },
                         "DGELS failed, info=2");
    EXPECT_EQ(x, (std::vector<double>{-7.0, -7.0}));
}

}  // namespace
