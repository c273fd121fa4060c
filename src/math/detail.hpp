// Helpers shared by the kernels. Private to the kernel library.
#pragma once

#include <cstdint>

namespace mrv::math::detail {

/// Throws std::runtime_error(prefix + INFO) when info is nonzero.
void check_info(const char* prefix, int info);

/// The INFO that reference LAPACK's Cholesky factorisation gives for a factor whose
/// diagonal element j (0-based) lies at `diagonal_index(j)`, after OpenBLAS's returned 0:
/// j + 1 for the first element that is NaN or not positive, else 0. OpenBLAS does not
/// test its pivots for NaN, so a NaN in the matrix would otherwise pass as a solution.
template <class DiagonalIndex>
int first_bad_pivot(const double* factor, std::int64_t n, DiagonalIndex diagonal_index) {
    for (std::int64_t j = 0; j < n; ++j) {
        if (!(factor[diagonal_index(j)] > 0.0)) {
            return static_cast<int>(j + 1);
        }
    }
    return 0;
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
