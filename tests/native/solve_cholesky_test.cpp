#include <morvane/mrv_math.hpp>
#include "parallel.hpp"
#include "test_support.hpp"
#include "tiled_copy.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

extern "C" {
void openblas_set_num_threads(int threads);
int openblas_get_num_threads(void);
}

namespace {

using mrv::math::solve_cholesky;
using mrv::test::expect_runtime_error;

TEST(SolveCholeskyChecks, SizeIsTestedBeforePointers) {
    double alpha = 0.0;
    expect_runtime_error([&] { solve_cholesky(nullptr, nullptr, 0, &alpha, 0.0); },
                         "n must be > 0");
    expect_runtime_error([&] { solve_cholesky(nullptr, nullptr, -3, nullptr, 0.0); },
                         "n must be > 0");
}

TEST(SolveCholeskyChecks, NullPointers) {
    double K = 2.0;
    double y = 1.0;
    double alpha = 0.0;
    expect_runtime_error([&] { solve_cholesky(nullptr, &y, 1, &alpha, 0.0); },
                         "K and y must be non-null");
    expect_runtime_error([&] { solve_cholesky(&K, nullptr, 1, &alpha, 0.0); },
                         "K and y must be non-null");
    expect_runtime_error([&] { solve_cholesky(&K, &y, 1, nullptr, 0.0); },
                         "alpha must be non-null");
    EXPECT_EQ(K, 2.0);
}

TEST(SolveCholesky, ScalarSystem) {
    double K = 3.0;
    const double y = 2.0;
    double alpha = 0.0;
    solve_cholesky(&K, &y, 1, &alpha, 1.0);
    EXPECT_DOUBLE_EQ(alpha, 0.5);
    EXPECT_EQ(K, 3.0);
}

TEST(SolveCholesky, RebuildsUpperTriangleFromLower) {
    // Column-major: the factorisation reads the upper triangle, [[4, 2], [., 3]]; the
    // strict lower element 9 is the reference the upper triangle is rebuilt from.
    std::vector<double> K = {4.0, 9.0, 2.0, 3.0};
    const std::vector<double> y = {1.0, 1.0};
    std::vector<double> alpha(2);
    solve_cholesky(K.data(), y.data(), 2, alpha.data(), 1.0);
    EXPECT_DOUBLE_EQ(alpha[0], 0.125);
    EXPECT_DOUBLE_EQ(alpha[1], 0.1875);
    EXPECT_EQ(K, (std::vector<double>{4.0, 9.0, 9.0, 3.0}));
}

class SolveCholeskyOrders : public testing::TestWithParam<int> {};

TEST_P(SolveCholeskyOrders, RebuildsTheWholeUpperTriangleFromTheLower) {
    // The factorisation reads a diagonally dominant upper triangle; the strict lower one
    // holds other values, unique to each element, which the upper one must come back as.
    const int n = GetParam();
    const auto at = [n](int i, int j) { return static_cast<std::size_t>(i + std::int64_t{j} * n); };
    std::vector<double> K(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            K[at(i, j)] = i == j ? n + 1.0 : i < j ? 1.0 / (1 + i + j) : 1.0 + i + 1000.0 * j;
        }
    }
    auto expected = K;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < j; ++i) {
            expected[at(i, j)] = K[at(j, i)];
        }
    }
    const std::vector<double> y(static_cast<std::size_t>(n), 1.0);
    std::vector<double> alpha(y.size());
    solve_cholesky(K.data(), y.data(), n, alpha.data(), 0.5);
    EXPECT_EQ(K, expected);
}

INSTANTIATE_TEST_SUITE_P(AroundTheTile, SolveCholeskyOrders,
                         testing::Values(1, 2, 15, 16, 17, 33, 100, 257, 365));

TEST(SolveCholeskyFailure, RestoresMatrixWhenNotPositiveDefinite) {
    std::vector<double> K = {1.0, 2.0, 2.0, 1.0};
    const std::vector<double> y = {1.0, 1.0};
    std::vector<double> alpha(2);
    expect_runtime_error([&] { solve_cholesky(K.data(), y.data(), 2, alpha.data(), 0.0); },
                         "Cholesky decomposition failed, info=2");
    EXPECT_EQ(K, (std::vector<double>{1.0, 2.0, 2.0, 1.0}));
    EXPECT_EQ(alpha, y);
}

TEST(SolveCholeskyFailure, NegativeRegularizeMakesMatrixIndefinite) {
    std::vector<double> K = {2.0, 0.0, 0.0, 2.0};
    const std::vector<double> y = {1.0, 1.0};
    std::vector<double> alpha(2);
    expect_runtime_error([&] { solve_cholesky(K.data(), y.data(), 2, alpha.data(), -3.0); },
                         "Cholesky decomposition failed, info=1");
    EXPECT_EQ(K, (std::vector<double>{2.0, 0.0, 0.0, 2.0}));
}

TEST(SolveCholeskyFailure, NanPivotIsReportedAtItsColumnAndKIsRestored) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Column-major; the NaN sits in the upper triangle that the factorisation reads, so the
    // pivot of column 2 is NaN. OpenBLAS alone would return INFO = 0 and a NaN alpha.
    std::vector<double> K = {4.0, 1.0, nan, 3.0};
    const std::vector<double> y = {1.0, 1.0};
    std::vector<double> alpha(2);
    expect_runtime_error([&] { solve_cholesky(K.data(), y.data(), 2, alpha.data(), 0.0); },
                         "Cholesky decomposition failed, info=2");
    EXPECT_EQ(K, (std::vector<double>{4.0, 1.0, 1.0, 3.0}));
}

TEST(SolveCholeskyFailure, NanRegularizeFailsAtTheFirstPivot) {
    std::vector<double> K = {4.0, 2.0, 2.0, 3.0};
    const std::vector<double> y = {1.0, 1.0};
    std::vector<double> alpha(2);
    expect_runtime_error(
        [&] {
            solve_cholesky(K.data(), y.data(), 2, alpha.data(),
                           std::numeric_limits<double>::quiet_NaN());
        },
        "Cholesky decomposition failed, info=1");
    EXPECT_EQ(K, (std::vector<double>{4.0, 2.0, 2.0, 3.0}));
}

// Symmetric and diagonally dominant (off the diagonal |K(i, j)| <= 1/2), so positive
// definite, of the smallest order whose restore runs as a parallel region with the
// threshold forced down.
struct ParallelOrderSystem {
    mrv::test::parallel_from forced{mrv::test::small_parallel_elements};
    int n = static_cast<int>(mrv::math::detail::min_parallel_mirror_order(
        mrv::math::detail::written_by::lapack_threads));
    std::vector<double> K = make_K(n);
    std::vector<double> y = std::vector<double>(static_cast<std::size_t>(n), 1.0);
    std::vector<double> alpha = std::vector<double>(static_cast<std::size_t>(n));

    static std::vector<double> make_K(int order) {
        const auto size = static_cast<std::size_t>(order);
        std::vector<double> K(size * size);
        for (std::size_t j = 0; j < size; ++j) {
            for (std::size_t i = 0; i < size; ++i) {
                K[i + j * size] = i == j ? order : static_cast<double>((i + j) % 7) / 7.0 - 0.5;
            }
        }
        return K;
    }
    // Solves and tells whether K came back bit for bit and alpha is finite.
    bool solve_and_restore() {
        const std::vector<double> before = K;
        solve_cholesky(K.data(), y.data(), n, alpha.data(), 0.0);
        return K == before && std::ranges::all_of(alpha, [](double a) { return std::isfinite(a); });
    }
};

TEST(SolveCholeskyInParallel, RestoresKInOneParallelRegion) {
    ParallelOrderSystem system;
    const std::uint64_t regions = mrv::math::detail::parallel_mirror_copies();
    EXPECT_TRUE(system.solve_and_restore());
    EXPECT_EQ(mrv::math::detail::parallel_mirror_copies(), regions + 1);
}

// The kernels may run on several threads at once. With OpenBLAS's pthread build their
// regions then share OpenBLAS's pool with each other and with the callers' LAPACK calls.
TEST(SolveCholeskyInParallel, SeveralCallersAtOnceEachRestoreTheirK) {
    constexpr int solves = 10;
    std::vector<ParallelOrderSystem> systems(4);
    std::vector<int> restored(systems.size());
    const std::uint64_t regions = mrv::math::detail::parallel_mirror_copies();
    {
        std::vector<std::jthread> callers;
        callers.reserve(systems.size());
        for (std::size_t caller = 0; caller < systems.size(); ++caller) {
            callers.emplace_back([&, caller] {
                for (int solve = 0; solve < solves; ++solve) {
                    restored[caller] += systems[caller].solve_and_restore() ? 1 : 0;
                }
            });
        }
    }
    EXPECT_EQ(restored, std::vector<int>(systems.size(), solves));
    EXPECT_EQ(mrv::math::detail::parallel_mirror_copies(), regions + systems.size() * solves);
}

bool openblas_runs_on_gnu_openmp() {
    return mrv::math::detail::openblas_threading() == mrv::math::detail::blas_threading::openmp;
}

// Forks, runs `child_work` in the child with an alarm of `seconds`, and returns the child's
// wait status.
template <class ChildWork>
int status_of_forked_child(unsigned seconds, ChildWork child_work) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(seconds);
        _exit(child_work() ? 0 : 1);
    }
    if (child == -1) {
        ADD_FAILURE() << "fork failed";
        return -1;
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return status;
}

// GNU OpenMP's thread pool does not survive fork(): after a parallel restore in the parent,
// the child's restore runs on its own thread. With OpenBLAS's OpenMP build the child's
// LAPACK calls must run on one OpenBLAS thread too (see the next test); a hang ends the
// child by SIGALRM.
TEST(SolveCholeskyInParallel, AForkedChildRestoresKOnItsOwnThread) {
    ParallelOrderSystem system;
    ASSERT_TRUE(system.solve_and_restore());
    const int status = status_of_forked_child(60, [&] {
        if (openblas_runs_on_gnu_openmp()) {
            openblas_set_num_threads(1);
        }
        const std::uint64_t regions = mrv::math::detail::parallel_mirror_copies();
        return system.solve_and_restore() && mrv::math::detail::parallel_mirror_copies() == regions;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// What OpenBLAS's OpenMP build does in a child forked after its threads ran: the child's
// first threaded LAPACK call (DPOTRF, in GOMP_parallel under OpenBLAS's exec_blas) waits
// for pool threads that the child does not have, until the alarm ends it.
TEST(SolveCholeskyInParallel, WithOpenBlasOnGnuOpenMpAForkedChildHangsInItsFactorisation) {
    if (!openblas_runs_on_gnu_openmp()) {
        GTEST_SKIP() << "OpenBLAS's pthread build restarts its threads in a forked child";
    }
    if (openblas_get_num_threads() == 1) {
        GTEST_SKIP() << "OpenBLAS runs on one thread: no pool to wait for";
    }
    ParallelOrderSystem system;
    ASSERT_TRUE(system.solve_and_restore());
    const int status = status_of_forked_child(2, [&] { return system.solve_and_restore(); });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "child status " << status;
}

}  // namespace
