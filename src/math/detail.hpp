// Helpers shared by the kernels. Private to the kernel library.
#pragma once

namespace mrv::math::detail {

/// Throws std::runtime_error(prefix + INFO) when info is nonzero.
void check_info(const char* prefix, int info);

/// False in a process forked from one that may have used OpenMP. GNU OpenMP's thread
/// pool does not survive fork(), and the child's first parallel region would wait for
/// threads that no longer exist, so every parallel region takes `if (parallel_allowed())`.
bool parallel_allowed() noexcept;

}  // namespace mrv::math::detail
