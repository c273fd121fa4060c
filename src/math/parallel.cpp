#include "parallel.hpp"

#include "copy_tuning.hpp"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
int openblas_get_parallel(void);
int openblas_get_num_threads(void);
// OpenBLAS's pthread build's stand-in for pthread_create and pthread_join: the calling thread
// runs function(args), threads - 1 of its pool's workers function(args + i * stride) for
// i = 1, 2, ..., and it returns when all have. Weak: its OpenMP build has no such entry.
[[gnu::weak]] int gotoblas_pthread(int threads, void* function, void* args, int stride);
}

namespace mrv::math::detail {

namespace {

std::atomic<bool> forked_child{false};
std::atomic<std::int64_t> forced_threshold{0};  // 0: the measured thresholds

void mark_forked_child() noexcept { forked_child.store(true, std::memory_order_relaxed); }

// Registered when the library is loaded, before any parallel region can run.
[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, mark_forked_child);

// Whether OpenBLAS's pthread build offers its pool to others' jobs.
bool blas_pool_available() noexcept {
    return openblas_threading() == blas_threading::pthreads && gotoblas_pthread != nullptr;
}

// Whether a region's team is OpenBLAS's own threads (its OpenMP build, or its pthread build's
// pool), which no other thread spins beside.
bool team_of_blas_threads() noexcept {
    return openblas_threading() == blas_threading::openmp || blas_pool_available();
}

// Whether the team and OpenBLAS's workers, which may still be spinning after its last call
// (with its pthread build), each have a core of their own.
bool team_clear_of_blas_workers() noexcept {
    if (openblas_threading() != blas_threading::pthreads || team_of_blas_threads()) {
        return true;
    }
    return parallel_threads() + openblas_get_num_threads() - 1 <= omp_get_num_procs();
}

// One run of a region on OpenBLAS's pool, the argument its workers are handed.
struct pool_run {
    region_part part;
    const void* context;
    std::int64_t first;
    std::int64_t end;
};

void run_pool_run(void* argument) {
    const auto* run = static_cast<const pool_run*>(argument);
    run->part(run->context, run->first, run->end);
}

// More runs than this gain nothing for a copy, and the runs live on the stack.
constexpr int most_pool_runs = 64;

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
        return team_of_blas_threads() ? tuning::min_parallel_elements_after_lapack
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
            return blas_pool_available() ? openblas_get_num_threads()
                                         : std::min(openblas_get_num_threads(), openmp_team);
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

bool regions_on_blas_pool() noexcept { return blas_pool_available() && omp_in_parallel() == 0; }

void run_on_blas_pool(std::int64_t count, region_part part, const void* context) noexcept {
    if (gotoblas_pthread == nullptr) {  // no pool: all of it on the calling thread
        part(context, 0, count);
        return;
    }
    const int team = std::min(parallel_threads(), most_pool_runs);
    std::array<pool_run, most_pool_runs> runs{};
    for (std::int64_t member = 0; member < team; ++member) {
        runs[static_cast<std::size_t>(member)] = {part, context, count * member / team,
                                                  count * (member + 1) / team};
    }
    gotoblas_pthread(team, reinterpret_cast<void*>(&run_pool_run), runs.data(), sizeof(pool_run));
}

void force_parallel_from(std::int64_t elements) noexcept {
    forced_threshold.store(elements, std::memory_order_relaxed);
}

}  // namespace mrv::math::detail
