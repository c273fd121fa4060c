// The local storage of a block-cyclic matrix, addressed by its global blocks. Private to the
// distributed library.
#pragma once

#include <morvane/mrv_dist.hpp>

#include <algorithm>
#include <cstdint>

namespace mrv::dist::detail {

class blocks {
public:
    blocks(const block_cyclic& layout, double* K_local)
        : layout_(layout),
          K_(K_local),
          ld_(layout.local_leading_dimension()),
          count_((layout.n() + layout.block() - 1) / layout.block()) {}

    /// Blocks in each dimension of the matrix.
    [[nodiscard]] int count() const noexcept { return count_; }
    /// Rows of block row b (or columns of block column b): the last one may be short.
    [[nodiscard]] int extent(int b) const noexcept {
        return std::min(layout_.block(), layout_.n() - b * layout_.block());
    }
    /// The rank, in the grid's communicator, of the process that holds block (I, J).
    [[nodiscard]] int rank_of(int I, int J) const noexcept {
        const grid_shape& shape = layout_.shape();
        return (I % shape.rows) * shape.cols + J % shape.cols;
    }
    /// Element (0, 0) of block (I, J) on the process that holds it.
    [[nodiscard]] double* at(int I, int J) const noexcept {
        const grid_shape& shape = layout_.shape();
        const std::int64_t row = std::int64_t{I / shape.rows} * layout_.block();
        const std::int64_t col = std::int64_t{J / shape.cols} * layout_.block();
        return K_ + row + col * ld_;
    }
    [[nodiscard]] std::int64_t ld() const noexcept { return ld_; }

private:
    const block_cyclic& layout_;
    double* K_;
    std::int64_t ld_;
    int count_;
};

}  // namespace mrv::dist::detail
