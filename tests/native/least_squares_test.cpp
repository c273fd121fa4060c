/*
 * Checks the QR and SVD least-squares solvers on argument errors, storage order, extreme values
 * and a range of shapes. Two small wrappers give both solvers one function type, which the
 * parameterized suites take as their parameter, so one test body runs against each. The failure
 * tests fill x with -7 beforehand and compare it afterwards, to show that a refused call leaves
 * the output alone. Behaviour that belongs to one solver, such as rank deficiency in QR or the
 * rcond argument of SVD, has plain tests at the end.
 */
#include <morvane/mrv_math.hpp>
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using mrv::test::expect_runtime_error;

// Both solvers through one signature, so that every case runs against each.
using solver = void (*)(const double*, const double*, int, int, double*);
void qr(const double* A, const double* y, int m, int n, double* x) {
    mrv::math::solve_qr(A, y, m, n, x);
}
// solve_svd takes one argument more, rcond; fixing it at 0.0 here makes it fit the shared
// signature.
void svd(const double* A, const double* y, int m, int n, double* x) {
    mrv::math::solve_svd(A, y, m, n, x, 0.0);
}

class LeastSquares : public testing::TestWithParam<solver> {};

// The pointers are null as well, so the expected message also proves the order: a solver that
// looked at the pointers first would report a null pointer instead.
TEST_P(LeastSquares, SizesAreTestedBeforePointers) {
    const solver solve = GetParam();
    expect_runtime_error([&] { solve(nullptr, nullptr, 0, 3, nullptr); }, "m and n must be > 0");
    expect_runtime_error([&] { solve(nullptr, nullptr, 3, -1, nullptr); }, "m and n must be > 0");
}

// The 1 x 1 size is valid and just one pointer is null in each call, so each of the three needs a
// check of its own to pass.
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

// Every (t, 2 - t) solves the equation; (1, 1) is the shortest, with norm sqrt(2), where (2, 0)
// has norm 2.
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
        // The bad value goes into the last element, here and in y, so a scan that stops short
        // would miss it.
        A[3] = bad;
        auto y = std::vector<double>{1.0, bad};
        expect_runtime_error([&] { solve(A.data(), finite.data(), 2, 2, x.data()); },
                             "A contains NaN or infinity");
        expect_runtime_error([&] { solve(finite.data(), y.data(), 2, 2, x.data()); },
                             "y contains NaN or infinity");
        // With both inputs bad, the message must name A: it is tested before y.
        expect_runtime_error([&] { solve(A.data(), y.data(), 2, 2, x.data()); },
                             "A contains NaN or infinity");
    }
    EXPECT_EQ(x, (std::vector<double>{-7.0, -7.0}));
}

// The answer is 2e308 / 2e616 = 1e-308, so a solver that formed the squares unscaled would
// overflow on the way. That result is subnormal, where doubles are about 4.9e-324 apart, which is
// why so small a tolerance as 1e-320 can still be met.
TEST_P(LeastSquares, HugeFiniteValuesAreAccepted) {
    // Their sum overflows to infinity; the values themselves are finite.
    const std::vector<double> A = {1e308, 1e308};
    const std::vector<double> y = {1.0, 1.0};
    double x = 0.0;
    GetParam()(A.data(), y.data(), 2, 1, &x);
    EXPECT_NEAR(x, 1e-308, 1e-320);
}

// The names follow the order of the values: index 0 must stay qr.
INSTANTIATE_TEST_SUITE_P(BothSolvers, LeastSquares, testing::Values(qr, svd),
                         [](const auto& param) { return param.index == 0 ? "qr" : "svd"; });

using solver_and_shape = std::tuple<solver, int, int>;

// Gives names such as qr17x16. GoogleTest wants each name in a suite unique and made of letters,
// digits or underscores.
std::string solver_and_shape_name(const testing::TestParamInfo<solver_and_shape>& test) {
    const auto [solve, m, n] = test.param;
    return std::string(solve == qr ? "qr" : "svd") + std::to_string(m) + "x" + std::to_string(n);
}

class LeastSquaresShapes : public testing::TestWithParam<solver_and_shape> {};

TEST_P(LeastSquaresShapes, SolvesAConsistentSystemLaidOutRowMajor) {
    // y = A x_true exactly solvable: for m >= n the solution is x_true itself; for m < n
    // the minimum-norm solution still satisfies A x = y.
    const auto [solve, m, n] = GetParam();
    // A fixed seed gives the same matrix on each run, so a failure can be repeated.
    std::mt19937_64 random(20261218);
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    std::vector<double> A(static_cast<std::size_t>(m) * static_cast<std::size_t>(n));
    for (double& a : A) {
        a = entry(random);
    }
    std::vector<double> x_true(static_cast<std::size_t>(n));
    for (std::size_t j = 0; j < x_true.size(); ++j) {
        // The components cycle through 1 to 5, so none is zero and neighbours differ: a dropped or
        // swapped component shows.
        x_true[j] = 1.0 + static_cast<double>(j % 5);
    }
    // The reference product indexes A as i * n + j, row-major, independently of the solvers. It
    // makes y from x_true and later tests the solution's residual.
    const auto times = [&](const std::vector<double>& x) {
        std::vector<double> product(static_cast<std::size_t>(m));
        for (int i = 0; i < m; ++i) {
            for (int j = 0; j < n; ++j) {
                product[static_cast<std::size_t>(i)] +=
                    A[static_cast<std::size_t>(i) * static_cast<std::size_t>(n) +
                      static_cast<std::size_t>(j)] *
                    x[static_cast<std::size_t>(j)];
            }
        }
        return product;
    };
    const auto y = times(x_true);
    std::vector<double> x(static_cast<std::size_t>(n));
    solve(A.data(), y.data(), m, n, x.data());
    const auto reproduced = times(x);
    for (std::size_t i = 0; i < y.size(); ++i) {
        // The tolerance is absolute near zero and relative for large values: 1e-9 at y = 0, 1e-7
        // at y = 99.
        EXPECT_NEAR(reproduced[i], y[i], 1e-9 * (1.0 + std::abs(y[i]))) << "row " << i;
    }
    // A wide system has many solutions, and the minimum-norm one need not be x_true, so components
    // are compared only for square and tall shapes.
    if (m >= n) {
        for (std::size_t j = 0; j < x.size(); ++j) {
            EXPECT_NEAR(x[j], x_true[j], 1e-9) << "component " << j;
        }
    }
}

// The 16 shapes for each solver include 10 with m >= n and 6 wide ones, from 1 x 1 to 100 x 65.
INSTANTIATE_TEST_SUITE_P(AroundTheTile, LeastSquaresShapes,
                         testing::Combine(testing::Values(qr, svd), testing::Values(1, 17, 33, 100),
                                          testing::Values(1, 16, 31, 65)),
                         solver_and_shape_name);

// The zero column leaves an exact zero as the second diagonal element of the triangular factor;
// DGELS reports its position as info=2.
TEST(SolveQr, RankDeficientFailsWithoutWritingX) {
    const std::vector<double> A = {1.0, 0.0, 2.0, 0.0};  // second column zero
    const std::vector<double> y = {1.0, 2.0};
    std::vector<double> x = {-7.0, -7.0};
    expect_runtime_error([&] { mrv::math::solve_qr(A.data(), y.data(), 2, 2, x.data()); },
                         "DGELS failed, info=2");
    EXPECT_EQ(x, (std::vector<double>{-7.0, -7.0}));
}

TEST(SolveSvd, NanRcondIsRefusedAfterTheOtherChecksWithoutWritingX) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> A = {1.0, 0.0, 0.0, 5e-17};  // rcond = 0 drops the 5e-17
    const std::vector<double> y = {1.0, 1.0};
    const std::vector<double> with_nan = {1.0, nan};
    std::vector<double> x = {-7.0, -7.0};
    // rcond is NaN in each call below, so whenever another message appears, that check came first.
    const auto solve = [&](const double* a, const double* b, int m, double* out) {
        mrv::math::solve_svd(a, b, m, 2, out, nan);
    };
    expect_runtime_error([&] { solve(A.data(), y.data(), 0, x.data()); }, "m and n must be > 0");
    expect_runtime_error([&] { solve(A.data(), y.data(), 2, nullptr); }, "null pointer");
    // With m = 1, A is the 1 x 2 matrix [1, NaN], so the two-element vector is large enough to
    // serve as A.
    expect_runtime_error([&] { solve(with_nan.data(), y.data(), 1, x.data()); },
                         "A contains NaN or infinity");
    expect_runtime_error([&] { solve(A.data(), with_nan.data(), 2, x.data()); },
                         "y contains NaN or infinity");
    // Every other argument is valid now, which leaves the NaN rcond as the one reason to refuse.
    expect_runtime_error([&] { solve(A.data(), y.data(), 2, x.data()); }, "rcond is NaN");
    EXPECT_EQ(x, (std::vector<double>{-7.0, -7.0}));
}

}  // namespace
