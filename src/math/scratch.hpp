// The kernels' scratch memory and the huge-page advice that the bindings' result buffers
// take too. Private to the kernel library and its bindings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace mrv::math::detail {

/// A transparent huge page of x86-64 Linux.
inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

/// Advises the kernel to back a block that spans a whole huge page or more with
/// transparent huge pages, as NumPy does for its large arrays: the part of it from its
/// first huge-page boundary on. A fresh 32 MiB buffer otherwise costs 8192 page faults, a
/// third of DGETRF's time at n = 2048. Smaller blocks are left alone.
void advise_huge_pages(void* block, std::size_t bytes) noexcept;

/// Releases the blocks of uninitialised_scratch, with the alignment they were made with.
struct scratch_deleter {
    std::align_val_t alignment;
    void operator()(void* block) const noexcept { ::operator delete[](block, alignment); }
};

template <class T>
using scratch_buffer = std::unique_ptr<T[], scratch_deleter>;

/// `count` elements of scratch for a buffer that is written before it is read, so left
/// uninitialised (std::vector would zero-fill it first). Like std::vector, refuses a count
/// that no allocation can hold with std::length_error. A failed allocation throws
/// std::bad_alloc from here rather than from operator new, so that it does so under
/// AddressSanitizer too (whose throwing operator new ends the process instead).
/// Scratch of a huge page or more starts on a huge page, advised for huge pages: the
/// allocator maps such blocks afresh for many calls (measured: 489 page faults a call, a
/// third of condition_number_ge's time at n = 512, whose LU scratch is exactly 2 MiB, on
/// an Intel Xeon guest), and a fresh block then faults in a few huge pages, not 512 small
/// ones each.
template <class T>
scratch_buffer<T> uninitialised_scratch(std::size_t count) {
    if (count > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T)) {
        throw std::length_error("scratch buffer larger than any allocation can be");
    }
    const std::size_t bytes = count * sizeof(T);
    const auto alignment =
        std::align_val_t{bytes >= huge_page_bytes ? huge_page_bytes : alignof(T)};
    void* const block = ::operator new[](bytes, alignment, std::nothrow);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    advise_huge_pages(block, bytes);
    return scratch_buffer<T>(static_cast<T*>(block), scratch_deleter{alignment});
}

}  // namespace mrv::math::detail
