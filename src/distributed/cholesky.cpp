// The distributed regularised Cholesky solve: agree on the arguments, save what PDPOTRF
// rewrites beyond the factor, regularise, PDPOTRF and PDPOTRS on the lower triangle, agree
// on the outcome, give K back, then fail or gather alpha. One process solves with LAPACK.
#include "agreement.hpp"
#include "blocks.hpp"
#include "cholesky_in_place.hpp"
#include "detail.hpp"
#include "mirror.hpp"
#include "mpi_error.hpp"
#include "scalapack.hpp"

#include <morvane/mrv_dist.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace mrv::dist {

namespace {

namespace math = mrv::math::detail;
using math::to_size;

constexpr int no_failure = std::numeric_limits<int>::max();

// The local elements of the distributed diagonal, in the order of the local columns.
class local_diagonal {
public:
    local_diagonal(const block_cyclic& layout, double* K_local) {
        const grid_shape& shape = layout.shape();
        const std::int64_t ld = layout.local_leading_dimension();
        for (int col = 0; col < layout.local_cols(); ++col) {
            const int j = layout.global_col(col);
            if (layout.row_owner(j) == shape.row) {
                indices_.push_back(j);
                elements_.push_back(K_local + layout.local_row(j) + col * ld);
            }
        }
    }

    [[nodiscard]] std::size_t size() const noexcept { return indices_.size(); }
    [[nodiscard]] int index(std::size_t k) const noexcept { return indices_[k]; }
    [[nodiscard]] double& operator[](std::size_t k) const noexcept { return *elements_[k]; }

private:
    std::vector<int> indices_;
    std::vector<double*> elements_;
};

std::string problem_with(const grid& grid, const block_cyclic& layout, const double* K_local,
                         const double* y, const double* alpha, int columns) {
    const grid_shape& a = grid.shape();
    const grid_shape& b = layout.shape();
    if (a.rows != b.rows || a.cols != b.cols || a.row != b.row || a.col != b.col) {
        return "the layout is not one of this grid";
    }
    if (columns < 1) {
        return "columns must be > 0";
    }
    // alpha is gathered in one message, whose counts are ints.
    if (std::int64_t{layout.n()} * columns > std::numeric_limits<int>::max()) {
        return "y has " + std::to_string(std::int64_t{layout.n()} * columns) +
               " elements, more than one MPI message can carry";
    }
    // A process with no element of K (n below the block on a larger grid) may pass null,
    // as an empty std::vector gives it: nothing reads its local block.
    const bool holds_elements = layout.local_rows() > 0 && layout.local_cols() > 0;
    if ((K_local == nullptr && holds_elements) || y == nullptr || alpha == nullptr) {
        return "K_local, y and alpha must be non-null";
    }
    return {};
}

// The parts of the upper triangle that PDPOTRF rewrites beyond the factor, as this process
// holds them. Its trailing updates (PDSYRK) rewrite the upper part of each diagonal block as
// x + 0, which turns -0.0 into +0.0 and quiets a signalling NaN, and near the end of the
// matrix the whole upper triangle of the last few blocks: measured on grids of 1 x 2 to
// 1 x 5, 2 x 2, 2 x 3 and 2 x 4 with blocks of 1 to 64, never more than the last 3. The
// mirror image that rebuilds the lower triangle needs them as they were, so they are kept:
// the upper triangle of every diagonal block, and of the square of the last trailing_blocks.
class rewritten_upper_parts {
public:
    static constexpr int trailing_blocks = 4;

    rewritten_upper_parts(const detail::blocks& matrix, int rank) : matrix_(matrix), rank_(rank) {
        for_each_element([this](double& element) { saved_.push_back(element); });
    }

    void put_back() {
        std::size_t next = 0;
        for_each_element([this, &next](double& element) { element = saved_[next++]; });
    }

private:
    // The upper part of block (I, J), I <= J: its upper triangle on the diagonal.
    template <class Visit>
    void visit_block(int I, int J, Visit& visit) const {
        double* const block = matrix_.at(I, J);
        for (std::int64_t col = 0; col < matrix_.extent(J); ++col) {
            const std::int64_t rows = I == J ? col + 1 : matrix_.extent(I);
            for (std::int64_t row = 0; row < rows; ++row) {
                visit(block[row + col * matrix_.ld()]);
            }
        }
    }

    template <class Visit>
    void for_each_element(Visit visit) const {
        const int trailing = std::max(0, matrix_.count() - trailing_blocks);
        for (int J = 0; J < matrix_.count(); ++J) {
            for (int I = J < trailing ? J : trailing; I <= J; ++I) {
                if (matrix_.rank_of(I, J) == rank_) {
                    visit_block(I, J, visit);
                }
            }
        }
    }

    const detail::blocks& matrix_;
    int rank_;
    std::vector<double> saved_;
};

// Reference LAPACK's DPOTRF fails at the first pivot that is NaN or not positive, and a
// NaN or infinity beside an infinite pivot makes a later pivot NaN there; ScaLAPACK tests
// only the sign and multiplies by the reciprocal of an infinite pivot, which loses the
// NaN. The two helpers find those failures on the local elements (1-based, or no_failure)
// so that every process reports the INFO of the one-process solve.

// Before the factorisation: the first row i of a non-finite element (i, j), i > j, below a
// diagonal element j that is +inf (the lower-triangle form of the one-process rule).
int infinite_pivot_failure(MPI_Comm comm, const block_cyclic& layout, const double* K_local,
                           const local_diagonal& diagonal) {
    std::vector<unsigned char> infinite(to_size(layout.n()), 0);
    for (std::size_t k = 0; k < diagonal.size(); ++k) {
        if (diagonal[k] == std::numeric_limits<double>::infinity()) {
            infinite[to_size(diagonal.index(k))] = 1;
        }
    }
    detail::check_mpi(
        MPI_Allreduce(MPI_IN_PLACE, infinite.data(), layout.n(), MPI_UNSIGNED_CHAR, MPI_MAX, comm),
        "MPI_Allreduce");
    const std::int64_t ld = layout.local_leading_dimension();
    int first = no_failure;
    for (int col = 0; col < layout.local_cols(); ++col) {
        const int j = layout.global_col(col);
        if (infinite[to_size(j)] == 0) {
            continue;
        }
        for (int row = 0; row < layout.local_rows(); ++row) {
            const int i = layout.global_row(row);
            if (i > j && !std::isfinite(K_local[row + col * ld])) {
                first = std::min(first, i + 1);
            }
        }
    }
    return first;
}

// After the factorisation: the first local diagonal element of the factor that is NaN or
// not positive, among those the factorisation reached (all, or those before INFO).
int pivot_failure(const local_diagonal& diagonal, int info) {
    const int reached = info > 0 ? info - 1 : std::numeric_limits<int>::max();
    int first = no_failure;
    for (std::size_t k = 0; k < diagonal.size(); ++k) {
        if (diagonal.index(k) < reached && !(diagonal[k] > 0.0)) {
            first = std::min(first, diagonal.index(k) + 1);
        }
    }
    return first;
}

// One reduction: the earliest failure over the processes and over the three sources.
int agreed_info(MPI_Comm comm, int scalapack_info, int infinite_pivot, int pivot) {
    std::array<int, 3> failures = {scalapack_info == 0 ? no_failure : scalapack_info,
                                   infinite_pivot, pivot};
    detail::check_mpi(MPI_Allreduce(MPI_IN_PLACE, failures.data(), 3, MPI_INT, MPI_MIN, comm),
                      "MPI_Allreduce");
    const int first = *std::min_element(failures.begin(), failures.end());
    return first == no_failure ? 0 : first;
}

// alpha on every process from the solution's pieces on process column 0: rank row * Q of
// each process row `row` holds the rows of y that the layout gives that process row, each
// of the `columns` columns after the other.
void gather_solution(const grid& grid, const block_cyclic& layout, const double* solution,
                     int columns, double* alpha) {
    const grid_shape& shape = grid.shape();
    std::vector<int> counts(to_size(std::int64_t{shape.rows} * shape.cols), 0);
    std::vector<int> offsets(counts.size(), 0);
    std::vector<block_cyclic> column_zero;
    int offset = 0;
    for (int row = 0; row < shape.rows; ++row) {
        const block_cyclic& rows_of = column_zero.emplace_back(
            grid_shape{shape.rows, shape.cols, row, 0}, layout.n(), layout.block());
        const std::size_t rank = to_size(row) * to_size(shape.cols);
        counts[rank] = rows_of.local_rows() * columns;
        offsets[rank] = offset;
        offset += counts[rank];
    }
    std::vector<double> pieces(to_size(std::int64_t{layout.n()} * columns));
    const int own = shape.col == 0 ? layout.local_rows() * columns : 0;
    detail::check_mpi(MPI_Allgatherv(solution, own, MPI_DOUBLE, pieces.data(), counts.data(),
                                     offsets.data(), MPI_DOUBLE, grid.comm()),
                      "MPI_Allgatherv");
    const std::int64_t n = layout.n();
    std::size_t next = 0;
    for (const block_cyclic& rows_of : column_zero) {
        for (std::int64_t column = 0; column < columns; ++column) {
            for (int local = 0; local < rows_of.local_rows(); ++local) {
                alpha[rows_of.global_row(local) + column * n] = pieces[next++];
            }
        }
    }
}

// The solve on a grid of several processes; the arguments are agreed.
void solve_on_grid(const grid& grid, const block_cyclic& layout, double* K_local, const double* y,
                   double* alpha, double regularize, int columns) {
    const int n = layout.n();
    const int block = layout.block();
    scalapack::descriptor desc_K{};
    scalapack::descriptor desc_b{};
    const int ld = layout.local_leading_dimension();
    // Both succeed: the arguments are those of a layout on this grid. The right-hand sides
    // are one block column wide, so that they all lie on process column 0.
    scalapack::descinit(desc_K, n, n, block, block, grid.context(), ld);
    scalapack::descinit(desc_b, n, columns, block, columns, grid.context(), ld);

    // The right-hand sides on process column 0, as the layout of an n x columns matrix.
    std::vector<double> solution(to_size(std::int64_t{ld} * columns));
    if (grid.shape().col == 0) {
        for (std::int64_t column = 0; column < columns; ++column) {
            for (int row = 0; row < layout.local_rows(); ++row) {
                solution[to_size(row + column * ld)] = y[layout.global_row(row) + column * n];
            }
        }
    }

    int rank = 0;
    detail::check_mpi(MPI_Comm_rank(grid.comm(), &rank), "MPI_Comm_rank");
    const detail::blocks matrix(layout, K_local);
    rewritten_upper_parts saved(matrix, rank);
    const local_diagonal diagonal(layout, K_local);
    for (std::size_t k = 0; k < diagonal.size(); ++k) {
        diagonal[k] += regularize;
    }
    const int infinite_pivot = infinite_pivot_failure(grid.comm(), layout, K_local, diagonal);
    const int factor_info = scalapack::potrf('L', n, K_local, desc_K);
    const int info =
        agreed_info(grid.comm(), factor_info, infinite_pivot, pivot_failure(diagonal, factor_info));
    const int solve_info =
        info == 0 ? scalapack::potrs('L', n, columns, K_local, desc_K, solution.data(), desc_b) : 0;

    // A failed call must not leave the caller's matrix half factorised either.
    saved.put_back();
    detail::mirror_upper_to_lower(grid, layout, K_local);
    math::check_info("Cholesky decomposition failed, info=", info);
    // PDPOTRS checks its arguments over the whole grid: its INFO is the same everywhere.
    math::check_info("Cholesky solve failed, info=", solve_info);
    gather_solution(grid, layout, solution.data(), columns, alpha);
}

}  // namespace

void solve_cholesky(const grid& grid, const block_cyclic& layout, double* K_local, const double* y,
                    double* alpha, double regularize, int columns) {
    const detail::shared_arguments shared{layout.n(), layout.block(), regularize, columns, y};
    detail::agree_on_arguments(grid.comm(),
                               {problem_with(grid, layout, K_local, y, alpha, columns)}, &shared);
    if (grid.shape().rows * grid.shape().cols == 1) {
        // The local block is the whole matrix in column-major order: LAPACK's solve, on the
        // lower triangle as on a grid.
        math::solve_cholesky_in_place(K_local, layout.n(), y, columns, alpha, regularize,
                                      math::triangle::lower);
        return;
    }
    solve_on_grid(grid, layout, K_local, y, alpha, regularize, columns);
}

void fail_on_every_rank(const grid& grid, const std::string& reason, refusal kind) {
    detail::agree_on_arguments(grid.comm(), {reason.empty() ? "refused" : reason, kind}, nullptr);
    throw std::logic_error("a refusal that every rank agreed on did not throw");
}

void fail_on_every_rank(const grid& grid, const block_cyclic& layout, const std::string& reason,
                        refusal kind) {
    const detail::shared_arguments shared{layout.n(), layout.block(), {}, {}, nullptr};
    detail::agree_on_arguments(grid.comm(), {reason.empty() ? "refused" : reason, kind}, &shared);
    throw std::logic_error("a refusal that every rank agreed on did not throw");
}

}  // namespace mrv::dist
