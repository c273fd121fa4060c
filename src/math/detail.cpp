#include "detail.hpp"

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace mrv::math::detail {

void check_info(const char* prefix, int info) {
    if (info != 0) {
        throw std::runtime_error(prefix + std::to_string(info));
    }
}

namespace {

std::atomic<bool> forked_child{false};

void mark_forked_child() noexcept { forked_child.store(true, std::memory_order_relaxed); }

// Registered when the library is loaded, before any parallel region can run.
[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, mark_forked_child);

}  // namespace

bool run_in_parallel(std::int64_t elements) noexcept {
    constexpr std::int64_t min_parallel_elements = std::int64_t{1} << 23;
    return elements >= min_parallel_elements && !forked_child.load(std::memory_order_relaxed);
}

}  // namespace mrv::math::detail
