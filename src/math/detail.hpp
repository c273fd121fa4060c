// Helpers shared by the kernels. Private to the kernel library.
#pragma once

#include <cstdint>

namespace mrv::math::detail {

/// Throws std::runtime_error(prefix + INFO) when info is nonzero.
void check_info(const char* prefix, int info);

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
