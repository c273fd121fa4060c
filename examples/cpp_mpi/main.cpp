// Solves (K + I) alpha = y for the tridiagonal K = tridiag(-1, 4, -1) of order 1000 and two
// right-hand sides at once on every process of MPI_COMM_WORLD, each filling only its own
// block, and checks the residuals.
#include <morvane/mrv_dist.hpp>

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

namespace {

constexpr int n = 1000;
constexpr int columns = 2;
constexpr double regularize = 1.0;

// Symmetric, with eigenvalues strictly between 2 and 6, so adding regularize = 1 keeps the matrix
// positive definite, as the Cholesky solve requires.
double element(int i, int j) {
    if (i == j) {
        return 4.0;
    }
    return i - j == 1 || j - i == 1 ? -1.0 : 0.0;
}

int run() {
    const mrv::dist::grid grid(MPI_COMM_WORLD);
    const mrv::dist::block_cyclic layout(grid.shape(), n, 64);
    const std::int64_t ld = layout.local_leading_dimension();
    std::vector<double> K(static_cast<std::size_t>(layout.local_elements()));
    for (int col = 0; col < layout.local_cols(); ++col) {
        for (int row = 0; row < layout.local_rows(); ++row) {
            K[static_cast<std::size_t>(row + col * ld)] =
                element(layout.global_row(row), layout.global_col(col));
        }
    }
    // y and alpha are n x columns, column-major: ones, then 0, 1, 2, ...
    std::vector<double> y(static_cast<std::size_t>(n * columns), 1.0);
    for (int i = 0; i < n; ++i) {
        y[static_cast<std::size_t>(i + n)] = i;
    }
    std::vector<double> alpha(y.size());
    mrv::dist::solve_cholesky(grid, layout, K.data(), y.data(), alpha.data(), regularize, columns);

    double residual = 0.0;
    for (int c = 0; c < columns; ++c) {
        const double* x = alpha.data() + std::ptrdiff_t{c} * n;
        for (int i = 0; i < n; ++i) {
            double row = regularize * x[i];
            for (int j = std::max(0, i - 1); j <= std::min(n - 1, i + 1); ++j) {
                row += element(i, j) * x[j];
            }
            const double scale = std::max(1.0, std::abs(y[static_cast<std::size_t>(i + c * n)]));
            residual =
                std::max(residual, std::abs(row - y[static_cast<std::size_t>(i + c * n)]) / scale);
        }
    }
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank == 0) {
        std::printf("grid %d x %d, residual %.1e\n", grid.shape().rows, grid.shape().cols,
                    residual);
    }
    return residual < 1e-12 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int status = 1;
    try {
        status = run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    MPI_Finalize();
    return status;
}
