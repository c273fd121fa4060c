// The one walk by which the copies and the symmetry test ask for a block's lines before
// they read it. Private to the kernel library.
#pragma once

#include "copy_tuning.hpp"

#include <xmmintrin.h>

#include <cstdint>

namespace mrv::math::detail {

/// Asks for every cache line of the column-major rows x columns block at `block` (leading
/// dimension ld), column by column: a pattern the hardware's prefetchers follow, where a
/// walk across the block's columns, one line from each, is not. Static, so that each
/// translation unit has its own copy: tile_movers.cpp is compiled for AVX2 too, and the
/// linker must never hand its AVX2 copy to the baseline's callers.
static inline void prefetch_block(const double* block, std::int64_t ld, std::int64_t rows,
                                  std::int64_t columns) {
    if (rows <= 0) {
        return;
    }
    for (std::int64_t j = 0; j < columns; ++j) {
        const double* const column = block + j * ld;
        for (std::int64_t i = 0; i < rows; i += tuning::line_doubles) {
            _mm_prefetch(reinterpret_cast<const char*>(column + i), _MM_HINT_T0);
        }
        // The line of the last element, where the column does not start on a line.
        _mm_prefetch(reinterpret_cast<const char*>(column + rows - 1), _MM_HINT_T0);
    }
}

}  // namespace mrv::math::detail
