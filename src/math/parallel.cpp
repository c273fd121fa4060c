#include "parallel.hpp"

#include "copy_tuning.hpp"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

extern "C" {
int openblas_get_parallel(void);
int openblas_get_num_threads(void);
}

namespace mrv::math::detail {

namespace {

std::atomic<bool> forked_child{false};
std::atomic<std::int64_t> forced_threshold{0};  // 0: the measured thresholds

void mark_forked_child() noexcept { forked_child.store(true, std::memory_order_relaxed); }

// Registered when the library is loaded, before any parallel region can run.
[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, mark_forked_child);

// Whether the team and OpenBLAS's workers, which may still be spinning after its last call
// (with its pthread build), each have a core of their own.
bool team_clear_of_blas_workers() noexcept {
    if (openblas_threading() != blas_threading::pthreads) {
        return true;
    }
    return parallel_threads() + openblas_get_num_threads() - 1 <= omp_get_num_procs();
}

}  // namespace

blas_threading openblas_threading() noexcept {
    static const auto threading = static_cast<blas_threading>(openblas_get_parallel());
    return threading;
}

std::int64_t min_parallel_elements(written_by destination) noexcept {
    if (const std::int64_t forced = forced_threshold.load(std::memory_order_relaxed); forced > 0) {
        return forced;
    }
    if (destination == written_by::lapack_threads) {
        return openblas_threading() == blas_threading::openmp
                   ? tuning::min_parallel_elements_after_lapack
                   : tuning::min_parallel_elements;
    }
    return team_clear_of_blas_workers() ? tuning::min_parallel_copy_elements
                                        : tuning::min_parallel_elements;
}

int parallel_threads() noexcept {
    const int openmp_team = omp_get_max_threads();
    switch (openblas_threading()) {
        case blas_threading::openmp:
            return openblas_get_num_threads();
        case blas_threading::pthreads:
            return std::min(openblas_get_num_threads(), openmp_team);
        default:
            return openmp_team;
    }
}

bool run_in_parallel(std::int64_t elements, written_by destination) noexcept {
    // Small copies are refused before the runtimes are asked anything: omp_get_num_procs()
    // reads the affinity mask with a system call, which doubled the cost of a call at n = 4.
    constexpr std::int64_t fewest =
        std::min({tuning::min_parallel_elements, tuning::min_parallel_copy_elements,
                  tuning::min_parallel_elements_after_lapack});
    const bool forced = forced_threshold.load(std::memory_order_relaxed) > 0;
    return (forced || elements >= fewest) && elements >= min_parallel_elements(destination) &&
           !forked_child.load(std::memory_order_relaxed) && parallel_threads() > 1;
}

void force_parallel_from(std::int64_t elements) noexcept {
    forced_threshold.store(elements, std::memory_order_relaxed);
}

}  // namespace mrv::math::detail
