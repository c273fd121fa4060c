#include "scratch.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace mrv::math::detail {

void advise_huge_pages(void* block, std::size_t bytes) noexcept {
    constexpr std::uintptr_t huge_page = huge_page_bytes;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t skipped = ((start + huge_page - 1) & ~(huge_page - 1)) - start;
    if (bytes < skipped + huge_page) {
        return;
    }
    // Only advice: where the kernel cannot follow it, the pages are ordinary ones.
    madvise(static_cast<char*>(block) + skipped, bytes - skipped, MADV_HUGEPAGE);
}

}  // namespace mrv::math::detail
