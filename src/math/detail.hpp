// Helpers shared by the kernels. Private to the kernel library.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace mrv::math::detail {

/// Throws std::runtime_error(prefix + INFO) when info is nonzero.
void check_info(const char* prefix, int info);

/// Advises the kernel to back a large block with transparent huge pages, as NumPy does for
/// its large arrays. A fresh 32 MiB buffer otherwise costs 8192 page faults, a third of
/// DGETRF's time at n = 2048. Smaller blocks are left alone.
void advise_huge_pages(void* block, std::size_t bytes) noexcept;

/// `count` elements of scratch for a buffer that is written before it is read, so left
/// uninitialised (std::vector would zero-fill it first). Like std::vector, refuses a count
/// that no allocation can hold with std::length_error.
template <class T>
std::unique_ptr<T[]> uninitialised_scratch(std::size_t count) {
    if (count > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T)) {
        throw std::length_error("scratch buffer larger than any allocation can be");
    }
    auto scratch = std::make_unique_for_overwrite<T[]>(count);
    advise_huge_pages(scratch.get(), count * sizeof(T));
    return scratch;
}

// Reference LAPACK's Cholesky factorisation fails at the first pivot that is NaN or not
// positive; OpenBLAS's tests only the sign. The helpers below give the INFO of the
// reference. `element(j, k)`, j <= k, reads element (j, k) of the matrix as the factor U
// sees it (for a lower-triangular storage, the stored element (k, j)).

/// To call before the factorisation. The reference divides row j of the factor by the
/// pivot, so a NaN or an infinity there makes a later pivot NaN. OpenBLAS multiplies by the
/// reciprocal, which is 0 for an infinite pivot, and the NaN is lost. Returns k + 1 for the
/// first such element (j, k), k > j, in a row whose diagonal element is +inf, else 0.
template <class Element>
int infinite_pivot_info(std::int64_t n, Element element) {
    std::int64_t first = n;
    for (std::int64_t j = 0; j < first; ++j) {
        if (element(j, j) != std::numeric_limits<double>::infinity()) {
            continue;
        }
        for (std::int64_t k = j + 1; k < first; ++k) {
            if (!std::isfinite(element(j, k))) {
                first = k;
            }
        }
    }
    return first < n ? static_cast<int>(first + 1) : 0;
}

/// To call after the factorisation, with OpenBLAS's INFO and the result of
/// infinite_pivot_info: the earliest failure among those, and the first diagonal element of
/// the factor that is NaN or not positive. O(n): only the diagonal is read.
template <class Element>
int reference_cholesky_info(int info, int infinite_pivot, std::int64_t n, Element element) {
    for (std::int64_t j = 0; info == 0 && j < n; ++j) {
        if (!(element(j, j) > 0.0)) {
            info = static_cast<int>(j + 1);
        }
    }
    return info == 0 || (infinite_pivot != 0 && infinite_pivot < info) ? infinite_pivot : info;
}

/// Whether a loop that copies `elements` doubles should run as a parallel region; every
/// parallel region of the kernels takes `if (detail::run_in_parallel(...))`.
/// - Never in a process forked from one that may have used OpenMP: GNU OpenMP's thread
///   pool does not survive fork(), and the child's first region would wait for threads
///   that no longer exist.
/// - Only for large copies: after a region GNU OpenMP's workers spin for a while, and
///   they then compete for the cores with OpenBLAS's own threads in the next LAPACK call.
///   Measured on a 15-core machine, that made a 200 x 200 solve 50 times slower, and the
///   parallel copy paid off only for matrices beyond about 4000 x 4000.
bool run_in_parallel(std::int64_t elements) noexcept;

}  // namespace mrv::math::detail
