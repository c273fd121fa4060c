// The distributed regularised Cholesky solve: agree on the arguments, regularise, PDPOTRF
// and PDPOTRS on the lower triangle, agree on the outcome, give K back, then fail or
// gather alpha.
#include "agreement.hpp"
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

constexpr int no_failure = std::numeric_limits<int>::max();

std::size_t to_size(int count) { return static_cast<std::size_t>(count); }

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
                         const double* y, const double* alpha) {
    const grid_shape& a = grid.shape();
    const grid_shape& b = layout.shape();
    if (a.rows != b.rows || a.cols != b.cols || a.row != b.row || a.col != b.col) {
        return "the layout is not one of this grid";
    }
    // A process with no element of K (n below the block on a larger grid) may pass null,
    // as an empty std::vector gives it: nothing reads its local block.
    const bool holds_elements = layout.local_rows() > 0 && layout.local_cols() > 0;
    if ((K_local == nullptr && holds_elements) || y == nullptr || alpha == nullptr) {
        return "K_local, y and alpha must be non-null";
    }
    return {};
}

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
// each process row `row` holds the rows of y that the layout gives that process row.
void gather_solution(const grid& grid, const block_cyclic& layout, const double* solution,
                     double* alpha) {
    const grid_shape& shape = grid.shape();
    std::vector<int> counts(to_size(shape.rows * shape.cols), 0);
    std::vector<int> offsets(counts.size(), 0);
    std::vector<block_cyclic> column_zero;
    int offset = 0;
    for (int row = 0; row < shape.rows; ++row) {
        const block_cyclic& rows_of = column_zero.emplace_back(
            grid_shape{shape.rows, shape.cols, row, 0}, layout.n(), layout.block());
        const std::size_t rank = to_size(row) * to_size(shape.cols);
        counts[rank] = rows_of.local_rows();
        offsets[rank] = offset;
        offset += rows_of.local_rows();
    }
    std::vector<double> pieces(to_size(layout.n()));
    const int own = shape.col == 0 ? layout.local_rows() : 0;
    detail::check_mpi(MPI_Allgatherv(solution, own, MPI_DOUBLE, pieces.data(), counts.data(),
                                     offsets.data(), MPI_DOUBLE, grid.comm()),
                      "MPI_Allgatherv");
    std::size_t next = 0;
    for (const block_cyclic& rows_of : column_zero) {
        for (int local = 0; local < rows_of.local_rows(); ++local) {
            alpha[rows_of.global_row(local)] = pieces[next++];
        }
    }
}

void check_info(const char* prefix, int info) {
    if (info != 0) {
        throw std::runtime_error(prefix + std::to_string(info));
    }
}

}  // namespace

void solve_cholesky(const grid& grid, const block_cyclic& layout, double* K_local, const double* y,
                    double* alpha, double regularize) {
    const detail::shared_arguments shared{layout.n(), layout.block(), regularize, y};
    detail::agree_on_arguments(grid.comm(), problem_with(grid, layout, K_local, y, alpha), &shared);
    const int n = layout.n();
    const int block = layout.block();
    scalapack::descriptor desc_K{};
    scalapack::descriptor desc_b{};
    const int ld = layout.local_leading_dimension();
    // Both succeed: the arguments are those of a layout on this grid.
    scalapack::descinit(desc_K, n, n, block, block, grid.context(), ld);
    scalapack::descinit(desc_b, n, 1, block, block, grid.context(), ld);

    // The right-hand side on process column 0, as the layout of an n x 1 matrix.
    std::vector<double> solution(to_size(ld));
    if (grid.shape().col == 0) {
        for (int row = 0; row < layout.local_rows(); ++row) {
            solution[to_size(row)] = y[layout.global_row(row)];
        }
    }

    const local_diagonal diagonal(layout, K_local);
    std::vector<double> saved(diagonal.size());
    for (std::size_t k = 0; k < diagonal.size(); ++k) {
        saved[k] = diagonal[k];
        diagonal[k] += regularize;
    }
    const int infinite_pivot = infinite_pivot_failure(grid.comm(), layout, K_local, diagonal);
    const int factor_info = scalapack::potrf('L', n, K_local, desc_K);
    const int info =
        agreed_info(grid.comm(), factor_info, infinite_pivot, pivot_failure(diagonal, factor_info));
    const int solve_info =
        info == 0 ? scalapack::potrs('L', n, K_local, desc_K, solution.data(), desc_b) : 0;

    // A failed call must not leave the caller's matrix half factorised either.
    for (std::size_t k = 0; k < diagonal.size(); ++k) {
        diagonal[k] = saved[k];
    }
    detail::mirror_upper_to_lower(grid, layout, K_local);
    check_info("Cholesky decomposition failed, info=", info);
    // PDPOTRS checks its arguments over the whole grid: its INFO is the same everywhere.
    check_info("Cholesky solve failed, info=", solve_info);
    gather_solution(grid, layout, solution.data(), alpha);
}

void fail_on_every_rank(const grid& grid, const std::string& reason) {
    detail::agree_on_arguments(grid.comm(), reason.empty() ? "refused" : reason, nullptr);
    throw std::logic_error("a refusal that every rank agreed on did not throw");
}

void fail_on_every_rank(const grid& grid, const block_cyclic& layout, const double* y,
                        double regularize, const std::string& reason) {
    const detail::shared_arguments shared{layout.n(), layout.block(), regularize, y};
    detail::agree_on_arguments(grid.comm(), reason.empty() ? "refused" : reason, &shared);
    throw std::logic_error("a refusal that every rank agreed on did not throw");
}

}  // namespace mrv::dist
