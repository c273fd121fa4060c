#include "detail.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace mrv::math::detail {

void check_info(const char* prefix, int info) {
    if (info != 0) {
        throw std::runtime_error(prefix + std::to_string(info));
    }
}

void advise_huge_pages(void* block, std::size_t bytes) noexcept {
    constexpr std::size_t min_bytes = std::size_t{4} << 20;
    constexpr std::uintptr_t page = page_bytes;
    if (bytes < min_bytes) {
        return;
    }
    // madvise takes whole pages: the part of the block from its first page boundary on.
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t skipped = ((start + page - 1) & ~(page - 1)) - start;
    // Only advice: where the kernel cannot follow it, the pages are ordinary ones.
    madvise(static_cast<char*>(block) + skipped, bytes - skipped, MADV_HUGEPAGE);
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
