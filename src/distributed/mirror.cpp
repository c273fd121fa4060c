// Every process walks the blocks of the strict lower triangle in the same order, column by
// column, and at each block sends the mirror image it holds or receives the block it
// holds. MPI keeps the messages of one sender to one receiver in the order they were sent,
// so a receive needs neither a tag per block nor a buffer per message. Sends go out without
// waiting, at most send_window at a time: a process whose window is full waits for its
// oldest send, which its receiver reaches before any block that process waits for, so the
// walk cannot deadlock, and the requests stay bounded whatever the number of blocks.
#include "mirror.hpp"

#include "blocks.hpp"
#include "mpi_error.hpp"
#include "tiled_copy.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mrv::dist::detail {

namespace {

namespace math = mrv::math::detail;

// Outstanding sends per process: enough to keep a link busy with blocks of 128 x 128.
constexpr std::size_t send_window = 64;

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

// A ring of send_window requests; every request is waited for before the ring goes, also
// when an exception leaves the walk, so that no send still reads K when the caller has it.
class send_ring {
public:
    send_ring() { requests_.fill(MPI_REQUEST_NULL); }
    send_ring(const send_ring&) = delete;
    send_ring& operator=(const send_ring&) = delete;
    ~send_ring() {
        MPI_Waitall(static_cast<int>(send_window), requests_.data(), MPI_STATUSES_IGNORE);
    }

    /// The slot of the next send, once the oldest send in it has completed.
    MPI_Request& next() {
        MPI_Request& slot = requests_[next_++ % send_window];
        check_mpi(MPI_Wait(&slot, MPI_STATUS_IGNORE), "MPI_Wait");
        return slot;
    }

    void wait_all() {
        check_mpi(MPI_Waitall(static_cast<int>(send_window), requests_.data(), MPI_STATUSES_IGNORE),
                  "MPI_Waitall");
    }

private:
    std::array<MPI_Request, send_window> requests_{};
    std::size_t next_ = 0;
};

constexpr int tag = 0;

// destination(a, b) = source(b, a) for the rows x cols block destination.
void transpose(const double* source, std::int64_t source_ld, double* destination,
               std::int64_t destination_ld, int rows, int cols) {
    static_cast<void>(
        math::transpose_copy(source, source_ld, cols, rows, destination, destination_ld));
}

}  // namespace

void mirror_upper_to_lower(const grid& grid, const block_cyclic& layout, double* K_local) {
    int rank = 0;
    check_mpi(MPI_Comm_rank(grid.comm(), &rank), "MPI_Comm_rank");
    const blocks matrix(layout, K_local);
    block_types types(matrix, layout.block());
    const auto buffer = std::make_unique_for_overwrite<double[]>(
        static_cast<std::size_t>(layout.block()) * static_cast<std::size_t>(layout.block()));
    send_ring sends;
    for (int J = 0; J < matrix.count(); ++J) {
        if (matrix.rank_of(J, J) == rank) {
            math::mirror_triangle(matrix.at(J, J), matrix.extent(J), matrix.ld(),
                                  math::triangle::upper, math::stores::cached,
                                  math::written_by::anyone);
        }
        for (int I = J + 1; I < matrix.count(); ++I) {
            const int receiver = matrix.rank_of(I, J);
            const int sender = matrix.rank_of(J, I);
            const int rows = matrix.extent(I);
            const int cols = matrix.extent(J);
            if (sender == rank && receiver != rank) {
                check_mpi(MPI_Isend(matrix.at(J, I), 1, types.of(cols, rows), receiver, tag,
                                    grid.comm(), &sends.next()),
                          "MPI_Isend");
            } else if (receiver == rank && sender == rank) {
                transpose(matrix.at(J, I), matrix.ld(), matrix.at(I, J), matrix.ld(), rows, cols);
            } else if (receiver == rank) {
                check_mpi(MPI_Recv(buffer.get(), rows * cols, MPI_DOUBLE, sender, tag, grid.comm(),
                                   MPI_STATUS_IGNORE),
                          "MPI_Recv");
                transpose(buffer.get(), cols, matrix.at(I, J), matrix.ld(), rows, cols);
            }
        }
    }
    sends.wait_all();
}

}  // namespace mrv::dist::detail
