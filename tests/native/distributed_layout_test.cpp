// The block-cyclic layout's extents and index maps against ScaLAPACK's own tools, which
// are plain Fortran functions: no MPI process is needed.
#include <morvane/mrv_dist.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>
#include <vector>

extern "C" {
int numroc_(const int* n, const int* nb, const int* iproc, const int* isrcproc, const int* nprocs);
int indxl2g_(const int* indxloc, const int* nb, const int* iproc, const int* isrcproc,
             const int* nprocs);
int indxg2l_(const int* indxglob, const int* nb, const int* iproc, const int* isrcproc,
             const int* nprocs);
int indxg2p_(const int* indxglob, const int* nb, const int* iproc, const int* isrcproc,
             const int* nprocs);
}

namespace {

using mrv::dist::block_cyclic;
using mrv::dist::grid_shape;
using mrv::dist::nearly_square_grid;

constexpr int source = 0;

TEST(NearlySquareGrid, MostNearlySquareWithFewerRows) {
    const std::vector<std::tuple<int, int, int>> cases = {
        {1, 1, 1}, {2, 1, 2}, {3, 1, 3},  {4, 2, 2},  {6, 2, 3},  {7, 1, 7},
        {8, 2, 4}, {9, 3, 3}, {12, 3, 4}, {16, 4, 4}, {18, 3, 6}, {256, 16, 16}};
    for (const auto& [size, rows, cols] : cases) {
        const grid_shape shape = nearly_square_grid(size, size - 1);
        EXPECT_EQ(shape.rows, rows) << size;
        EXPECT_EQ(shape.cols, cols) << size;
        EXPECT_EQ(shape.row, rows - 1) << size;
        EXPECT_EQ(shape.col, cols - 1) << size;
    }
}

TEST(NearlySquareGrid, RanksRowByRow) {
    for (int rank = 0; rank < 6; ++rank) {
        const grid_shape shape = nearly_square_grid(6, rank);
        EXPECT_EQ(shape.row * shape.cols + shape.col, rank);
    }
    EXPECT_THROW(nearly_square_grid(4, 4), std::runtime_error);
    EXPECT_THROW(nearly_square_grid(0, 0), std::runtime_error);
}

TEST(BlockCyclic, RefusesEmptyMatricesAndBlocks) {
    const grid_shape shape = nearly_square_grid(1, 0);
    EXPECT_THROW(block_cyclic(shape, 0, 4), std::runtime_error);
    EXPECT_THROW(block_cyclic(shape, 4, 0), std::runtime_error);
}

// (n, block, P, Q): n below one block, a multiple of it, not a multiple, more processes
// than blocks, a 1 x 3 and a 3 x 1 grid.
class BlockCyclicMaps : public testing::TestWithParam<std::tuple<int, int, int, int>> {};

// One dimension of the layout against NUMROC, INDXL2G, INDXG2L and INDXG2P (1-based).
void expect_dimension(int n, int block, int process, int processes, int local_count,
                      int (block_cyclic::*global)(int) const, int (block_cyclic::*owner)(int) const,
                      int (block_cyclic::*local)(int) const, const block_cyclic& layout) {
    EXPECT_EQ(local_count, numroc_(&n, &block, &process, &source, &processes));
    for (int l = 0; l < local_count; ++l) {
        const int l1 = l + 1;
        const int g = (layout.*global)(l);
        EXPECT_EQ(g + 1, indxl2g_(&l1, &block, &process, &source, &processes));
        EXPECT_EQ((layout.*owner)(g), process);
        EXPECT_EQ((layout.*local)(g), l);
    }
    for (int g = 0; g < n; ++g) {
        const int g1 = g + 1;
        EXPECT_EQ((layout.*owner)(g), indxg2p_(&g1, &block, &process, &source, &processes));
        EXPECT_EQ((layout.*local)(g) + 1, indxg2l_(&g1, &block, &process, &source, &processes));
    }
}

TEST_P(BlockCyclicMaps, AgreeWithScalapackTools) {
    const auto [n, block, rows, cols] = GetParam();
    int covered = 0;
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col) {
            const block_cyclic layout({rows, cols, row, col}, n, block);
            expect_dimension(n, block, row, rows, layout.local_rows(), &block_cyclic::global_row,
                             &block_cyclic::row_owner, &block_cyclic::local_row, layout);
            expect_dimension(n, block, col, cols, layout.local_cols(), &block_cyclic::global_col,
                             &block_cyclic::col_owner, &block_cyclic::local_col, layout);
            EXPECT_GE(layout.local_leading_dimension(), 1);
            EXPECT_GE(layout.local_leading_dimension(), layout.local_rows());
            covered += layout.local_rows() * layout.local_cols();
        }
    }
    EXPECT_EQ(covered, n * n);  // every element on exactly one process
}

INSTANTIATE_TEST_SUITE_P(Layouts, BlockCyclicMaps,
                         testing::Values(std::make_tuple(5, 8, 2, 2), std::make_tuple(64, 16, 2, 2),
                                         std::make_tuple(70, 16, 2, 2),
                                         std::make_tuple(37, 4, 1, 3), std::make_tuple(37, 4, 3, 1),
                                         std::make_tuple(9, 2, 3, 4), std::make_tuple(1, 1, 2, 2),
                                         std::make_tuple(100, 7, 4, 4)));

}  // namespace
