// The 2-D block-cyclic layout, with the first block on process (0, 0): block b of the rows
// lies on process row b mod P, as its local block b / P.
#include "indices.hpp"
#include "scalapack.hpp"

#include <morvane/mrv_dist.hpp>

#include <algorithm>
#include <stdexcept>

namespace mrv::dist {

block_cyclic::block_cyclic(const grid_shape& shape, int n, int block)
    : shape_(shape), n_(n), block_(block) {
    if (n < 1) {
        throw std::runtime_error("n must be > 0");
    }
    if (block < 1) {
        throw std::runtime_error("block must be > 0");
    }
    local_rows_ = scalapack::numroc(n, block, shape.row, shape.rows);
    local_cols_ = scalapack::numroc(n, block, shape.col, shape.cols);
}

int block_cyclic::local_leading_dimension() const noexcept { return std::max(1, local_rows_); }

std::int64_t block_cyclic::local_elements() const noexcept {
    return std::int64_t{local_leading_dimension()} * local_cols_;
}

int block_cyclic::global_row(int local) const noexcept {
    return detail::global_index(local, block_, shape_.row, shape_.rows);
}

int block_cyclic::global_col(int local) const noexcept {
    return detail::global_index(local, block_, shape_.col, shape_.cols);
}

int block_cyclic::row_owner(int global) const noexcept {
    return detail::owner(global, block_, shape_.rows);
}

int block_cyclic::col_owner(int global) const noexcept {
    return detail::owner(global, block_, shape_.cols);
}

int block_cyclic::local_row(int global) const noexcept {
    return detail::local_index(global, block_, shape_.rows);
}

int block_cyclic::local_col(int global) const noexcept {
    return detail::local_index(global, block_, shape_.cols);
}

}  // namespace mrv::dist
