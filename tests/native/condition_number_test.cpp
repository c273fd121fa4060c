#include <morvane/mrv_math.hpp>
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

using mrv::math::condition_number_ge;
using mrv::test::expect_runtime_error;

TEST(ConditionNumberChecks, SizeBeforePointer) {
    expect_runtime_error([] { condition_number_ge(nullptr, 0); }, "n must be > 0");
    expect_runtime_error([] { condition_number_ge(nullptr, 2); }, "null pointer");
}

TEST(ConditionNumber, ReadsAColumnMajor) {
    // Column-major [[1, 0, 5], [0, 1, 5], [0, 0, 1]]: its 1-norm condition number is 121.
    const std::vector<double> A = {1, 0, 0, 0, 1, 0, 5, 5, 1};
    EXPECT_NEAR(condition_number_ge(A.data(), 3), 121.0, 1e-12);
}

TEST(ConditionNumberFailure, ExactlySingular) {
    const std::vector<double> A = {1, 2, 2, 4};
    expect_runtime_error([&] { condition_number_ge(A.data(), 2); }, "DGETRF failed, info=2");
}

TEST(ConditionNumber, LeavesTheInputAlone) {
    // A writable buffer, so that a kernel which wrote its input (LU factors, say) would show.
    std::vector<double> A = {4, 1, 2, 3};
    const auto before = A;
    EXPECT_GT(condition_number_ge(A.data(), 2), 1.0);
    EXPECT_EQ(std::memcmp(A.data(), before.data(), A.size() * sizeof(double)), 0);
}

}  // namespace
