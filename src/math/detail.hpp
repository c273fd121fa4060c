// Helpers shared by the kernels. Private to the kernel library.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace mrv::math::detail {

/// Throws std::runtime_error(prefix + INFO) when info is nonzero: the kernels' LAPACK
/// failures, and the bindings' of the conversion kernels, which return INFO.
void check_info(const char* prefix, int info);

/// The option letters, in either case, as every test of them reads them.
constexpr bool is_upper(char uplo) { return uplo == 'U' || uplo == 'u'; }
constexpr bool is_lower(char uplo) { return uplo == 'L' || uplo == 'l'; }
constexpr bool is_transposed(char transr) { return transr == 'T' || transr == 't'; }
constexpr bool is_not_transposed(char transr) { return transr == 'N' || transr == 'n'; }

/// A count or length that is known to be non-negative, as std::size_t.
constexpr std::size_t to_size(std::int64_t count) { return static_cast<std::size_t>(count); }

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

/// The threading of the OpenBLAS the process loaded, asked once (openblas_get_parallel).
enum class blas_threading : std::uint8_t { sequential = 0, pthreads = 1, openmp = 2 };
blas_threading openblas_threading() noexcept;

/// What a parallel copy writes: memory as any code leaves it, or lines that OpenBLAS's
/// threads have just written (K's upper triangle after DPOTRF).
enum class written_by : std::uint8_t { anyone, lapack_threads };

/// Whether a loop that copies `elements` doubles should run as a parallel region; every
/// parallel region of the kernels takes `if (detail::run_in_parallel(...))` and
/// `num_threads(detail::parallel_threads())`.
/// - Never in a process forked from one that may have used OpenMP: GNU OpenMP's thread
///   pool does not survive fork(), and the child's first region would wait for threads
///   that no longer exist.
/// - Only for large copies (the thresholds and their measurements are in copy_tuning.hpp):
///   after a region GNU OpenMP's workers spin for a while, and with OpenBLAS's pthread
///   build they then compete for the cores with OpenBLAS's own threads in the next LAPACK
///   call, which can make it many times slower.
/// - With OpenBLAS's OpenMP build, for lines that OpenBLAS's threads have just written,
///   from a far smaller size on: its threads and the kernels' are one GNU OpenMP pool, and
///   each line is copied by a thread that may still hold it.
/// - Only for a team of two threads or more (parallel_threads()).
bool run_in_parallel(std::int64_t elements, written_by destination) noexcept;

/// The fewest elements for which run_in_parallel says yes, in a process not forked.
std::int64_t min_parallel_elements(written_by destination) noexcept;

/// The team of a parallel region: OpenBLAS's own thread count. With its OpenMP build those
/// are the threads that own the cache lines LAPACK has just written; with its pthread build
/// (at most OpenMP's default team) a team no larger than OpenBLAS's leaves a core to each
/// of its workers, which may still be spinning, wherever the machine has twice as many
/// cores. OpenMP's default team with a sequential OpenBLAS.
int parallel_threads() noexcept;

/// Whether the team and OpenBLAS's workers, which may still be spinning after its last call
/// (with its pthread build), each have a core of their own.
bool team_clear_of_blas_workers() noexcept;

}  // namespace mrv::math::detail
