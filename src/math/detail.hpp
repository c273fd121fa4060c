// Small helpers of the kernels: LAPACK's INFO, its option letters, sizes. Private to the
// libraries of this project.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace mrv::math::detail
