// Every process walks the blocks of the strict lower triangle in the same order, column by
// column: it first posts a send of each mirror block it holds, then receives its own lower
// blocks in that order. MPI keeps the messages of one sender to one receiver in the order
// they were sent, so a receive needs neither a tag per block nor a buffer per message, and
// since every send is posted before any receive, the walk cannot deadlock.
#include "mirror.hpp"

#include "mpi_error.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace mrv::dist::detail {

namespace {

// The local storage of the distributed matrix, addressed by blocks.
class blocks {
public:
    blocks(const block_cyclic& layout, double* K_local)
        : layout_(layout),
          K_(K_local),
          ld_(layout.local_leading_dimension()),
          count_((layout.n() + layout.block() - 1) / layout.block()) {}

    [[nodiscard]] int count() const noexcept { return count_; }
    /// Rows of block row b (or columns of block column b): the last one may be short.
    [[nodiscard]] int extent(int b) const noexcept {
        return std::min(layout_.block(), layout_.n() - b * layout_.block());
    }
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

// The MPI types of a block in the local storage: full or short rows and columns.
class block_types {
public:
    block_types(const blocks& matrix, int full) : matrix_(matrix), full_(full) {}
    block_types(const block_types&) = delete;
    block_types& operator=(const block_types&) = delete;
    ~block_types() {
        for (MPI_Datatype& type : types_) {
            if (type != MPI_DATATYPE_NULL) {
                MPI_Type_free(&type);
            }
        }
    }

    MPI_Datatype of(int rows, int cols) {
        MPI_Datatype& type = types_[(rows == full_ ? 0U : 1U) + (cols == full_ ? 0U : 2U)];
        if (type == MPI_DATATYPE_NULL) {
            check_mpi(
                MPI_Type_vector(cols, rows, static_cast<int>(matrix_.ld()), MPI_DOUBLE, &type),
                "MPI_Type_vector");
            check_mpi(MPI_Type_commit(&type), "MPI_Type_commit");
        }
        return type;
    }

private:
    const blocks& matrix_;
    int full_;
    std::array<MPI_Datatype, 4> types_ = {MPI_DATATYPE_NULL, MPI_DATATYPE_NULL, MPI_DATATYPE_NULL,
                                          MPI_DATATYPE_NULL};
};

// destination(a, b) = source(b, a) for the rows x cols block destination.
void transpose(const double* source, std::int64_t source_ld, double* destination,
               std::int64_t destination_ld, int rows, int cols) {
    constexpr int tile = 32;
    for (int b0 = 0; b0 < cols; b0 += tile) {
        for (int a0 = 0; a0 < rows; a0 += tile) {
            for (int b = b0; b < std::min(cols, b0 + tile); ++b) {
                for (int a = a0; a < std::min(rows, a0 + tile); ++a) {
                    destination[a + b * destination_ld] = source[b + a * source_ld];
                }
            }
        }
    }
}

void mirror_diagonal_block(double* block, std::int64_t ld, int order) {
    for (int b = 0; b < order; ++b) {
        for (int a = b + 1; a < order; ++a) {
            block[a + b * ld] = block[b + a * ld];
        }
    }
}

constexpr int tag = 0;

std::vector<MPI_Request> post_sends(MPI_Comm comm, int rank, const blocks& matrix,
                                    block_types& types) {
    std::vector<MPI_Request> sends;
    for (int J = 0; J < matrix.count(); ++J) {
        for (int I = J + 1; I < matrix.count(); ++I) {
            const int destination = matrix.rank_of(I, J);
            if (matrix.rank_of(J, I) != rank || destination == rank) {
                continue;
            }
            MPI_Request& request = sends.emplace_back(MPI_REQUEST_NULL);
            check_mpi(MPI_Isend(matrix.at(J, I), 1, types.of(matrix.extent(J), matrix.extent(I)),
                                destination, tag, comm, &request),
                      "MPI_Isend");
        }
    }
    return sends;
}

void receive_lower_blocks(MPI_Comm comm, int rank, const blocks& matrix, int block) {
    const auto buffer = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(block) *
                                                                 static_cast<std::size_t>(block));
    for (int J = 0; J < matrix.count(); ++J) {
        if (matrix.rank_of(J, J) == rank) {
            mirror_diagonal_block(matrix.at(J, J), matrix.ld(), matrix.extent(J));
        }
        for (int I = J + 1; I < matrix.count(); ++I) {
            if (matrix.rank_of(I, J) != rank) {
                continue;
            }
            const int source = matrix.rank_of(J, I);
            const int rows = matrix.extent(I);
            const int cols = matrix.extent(J);
            if (source == rank) {
                transpose(matrix.at(J, I), matrix.ld(), matrix.at(I, J), matrix.ld(), rows, cols);
                continue;
            }
            check_mpi(MPI_Recv(buffer.get(), rows * cols, MPI_DOUBLE, source, tag, comm,
                               MPI_STATUS_IGNORE),
                      "MPI_Recv");
            transpose(buffer.get(), cols, matrix.at(I, J), matrix.ld(), rows, cols);
        }
    }
}

}  // namespace

void mirror_upper_to_lower(const grid& grid, const block_cyclic& layout, double* K_local) {
    int rank = 0;
    check_mpi(MPI_Comm_rank(grid.comm(), &rank), "MPI_Comm_rank");
    const blocks matrix(layout, K_local);
    block_types types(matrix, layout.block());
    std::vector<MPI_Request> sends = post_sends(grid.comm(), rank, matrix, types);
    receive_lower_blocks(grid.comm(), rank, matrix, layout.block());
    check_mpi(MPI_Waitall(static_cast<int>(sends.size()), sends.data(), MPI_STATUSES_IGNORE),
              "MPI_Waitall");
}

}  // namespace mrv::dist::detail
