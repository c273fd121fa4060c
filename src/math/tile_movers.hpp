// The copy engine's movers: the loops that load and store whole blocks, each block tile by
// tile, written once for every copy of the kernels. Private to the kernel library; the
// kernels reach them through tiled_copy.hpp.
#pragma once

#include "copy_tuning.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace mrv::math::detail {

/// The strict triangle of a square block that a mirror copy reads.
enum class triangle : std::uint8_t { lower, upper };

/// How a copy writes: through the caches, or past them with streamed (non-temporal) stores,
/// so that a destination too large to stay in them is not first read in, line by line,
/// only to be overwritten. A streamed line should be written whole, at once: one written in
/// parts at different times leaves its write-combining buffer part full, and the rest of
/// the line must then be fetched and merged.
enum class stores : std::uint8_t { cached, streaming };

/// Rows or columns [first, end).
struct range {
    std::int64_t first;
    std::int64_t end;

    [[nodiscard]] std::int64_t size() const { return end - first; }
};

/// Where blocks and tiles are cut. The plain grid cuts a piece every `step` from where it
/// starts. On a destination whose columns all start at the same place in a cache line, the
/// grid on its lines cuts at the indices p with (p + shift) % line_doubles == 0 instead, and
/// where a range ends: each column of a whole tile is then one whole line, and no line is
/// written partly by one tile or run and partly by another, long after.
struct grid {
    bool on_lines = false;
    std::int64_t shift = 0;

    /// The end of the piece that starts at p: at most `step` on, or `end`.
    [[nodiscard]] std::int64_t next(std::int64_t p, std::int64_t step, std::int64_t end) const {
        return std::min(end, on_lines ? line_start(p + step) : p + step);
    }
    /// The cut at or before p from which the pieces of a range that starts at p are counted.
    [[nodiscard]] std::int64_t cut_before(std::int64_t p) const {
        return on_lines ? line_start(p) : p;
    }

private:
    [[nodiscard]] std::int64_t line_start(std::int64_t p) const {
        return (p + shift) / tuning::line_doubles * tuning::line_doubles - shift;
    }
};

/// The one rule for conflicting leading dimensions: whether the columns of a tile, ld
/// doubles apart, fall into the few sets of the first-level cache that addresses near a
/// multiple of 4 KiB apart share, and so evict each other while the tile is copied.
constexpr bool columns_collide(std::int64_t ld) {
    const std::int64_t offset = ld % tuning::set_period_doubles;
    return std::min(offset, tuning::set_period_doubles - offset) < tuning::tile_order;
}

/// Whether the lines at one row of a block's tuning::block_order columns, ld doubles apart,
/// spread over the sets of the first-level cache, no more than tuning::first_level_ways
/// of them in any one set: a walk that reads or writes one line of each of a block's
/// columns, row after row, then finds them all still there.
constexpr bool block_columns_spread(std::int64_t ld) {
    constexpr std::int64_t sets = tuning::set_period_doubles / tuning::line_doubles;
    std::array<std::int64_t, sets> lines_in_set{};
    for (std::int64_t c = 0; c < tuning::block_order; ++c) {
        const auto set = static_cast<std::size_t>(c * ld / tuning::line_doubles % sets);
        if (++lines_in_set[set] > tuning::first_level_ways) {
            return false;
        }
    }
    return true;
}

/// to(i, j) = from(i, j) for the column-major rows x columns block `from` (leading dimension
/// from_ld) into `to` (leading dimension to_ld), column by column; the blocks must not
/// overlap.
void copy_block(stores kind, const double* from, std::int64_t from_ld, std::int64_t rows,
                std::int64_t columns, double* to, std::int64_t to_ld);

/// to(j, i) = from(i, j) for the block of rows `rows` and columns `columns`, `from` and `to`
/// at its first element, tile by tile on the grid along the columns of `to`, so that each
/// is written from start to end by consecutive tiles. Streamed on a grid on the lines of
/// `to`, whole tiles, which start on the grid's cuts, stream; streamed on the plain grid,
/// each column of `to` streams its whole lines and stores its partial ones through the
/// caches. The blocks must not overlap.
void transpose_block(stores kind, const grid& cuts, const double* from, std::int64_t from_ld,
                     range rows, range columns, double* to, std::int64_t to_ld);

/// transpose_block through the caches, its tiles counted from the block's first row and
/// column (on a grid's cuts where the block starts on them), each row of tiles in two passes
/// over every other tile, so that no tile's loads share the low 12 bits of their addresses
/// with the stores of the tile just before it (4K aliasing).
void transpose_block_alternating(const double* from, std::int64_t from_ld, std::int64_t rows,
                                 std::int64_t columns, double* to, std::int64_t to_ld);

/// straight(i, j) = from(i, j) and transposed(j, i) = from(i, j) for the block of rows
/// `rows` and columns `columns` (`from`, `straight` and `transposed` at its first element,
/// both destinations of leading dimension to_ld), tile by tile on the grid down each column
/// of tiles: each tile of `from` is read once for both copies. Streamed on a grid on the
/// lines of the destinations, whole tiles stream. The blocks must not overlap.
void copy_and_transpose_block(stores kind, const grid& cuts, const double* from,
                              std::int64_t from_ld, range rows, range columns, double* straight,
                              double* transposed, std::int64_t to_ld);

/// The mirror copy of block (block_row, block_column), block_column >= block_row, of the
/// column-major n x n block A: A(j, i) = A(i, j) for its elements (i, j) in the strict
/// `source` triangle, blocks of tuning::block_order a side. Streamed, every destination
/// cache line that lies wholly in the destination triangle is written at once; the
/// elements that share a line with the diagonal or the source triangle get plain stores.
void mirror_block(stores kind, double* A, std::int64_t n, std::int64_t lda, triangle source,
                  std::int64_t block_row, std::int64_t block_column);

/// Makes the calling thread's streamed stores visible before anyone reads them.
void fence_streamed_stores();

/// The five movers above for one instruction set: the same source compiled for the SSE2
/// baseline and for AVX2, moving the same values, bit for bit. The library picks one set
/// once, when it is loaded: AVX2 where the CPU has it.
struct movers {
    decltype(&detail::copy_block) copy_block;
    decltype(&detail::transpose_block) transpose_block;
    decltype(&detail::transpose_block_alternating) transpose_block_alternating;
    decltype(&detail::copy_and_transpose_block) copy_and_transpose_block;
    decltype(&detail::mirror_block) mirror_block;
};

namespace sse2 {
extern const movers table;
}
namespace avx2 {
extern const movers table;
}

/// Whether the AVX2 movers are the ones in use.
bool avx2_movers_in_use() noexcept;

/// For the tests, so that both sets run on a machine with AVX2: true forces the SSE2
/// baseline, false restores the CPU's own choice. Not for the kernels' callers.
void force_baseline_movers(bool baseline) noexcept;

}  // namespace mrv::math::detail
