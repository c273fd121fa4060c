// The process grid: a BLACS context over a duplicate of the caller's communicator.
#include "mpi_error.hpp"
#include "scalapack.hpp"

#include <morvane/mrv_dist.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace mrv::dist {

namespace detail {

void check_mpi(int code, const char* call) {
    if (code == MPI_SUCCESS) {
        return;
    }
    char text[MPI_MAX_ERROR_STRING];
    int length = 0;
    if (MPI_Error_string(code, text, &length) != MPI_SUCCESS) {
        length = 0;
    }
    throw std::runtime_error(std::string(call) +
                             " failed: " + std::string(text, static_cast<std::size_t>(length)));
}

}  // namespace detail

grid_shape nearly_square_grid(int size, int rank) {
    if (size < 1 || rank < 0 || rank >= size) {
        throw std::runtime_error("a grid needs 0 <= rank < size");
    }
    int rows = 1;
    for (int candidate = 2; candidate <= size / candidate; ++candidate) {
        if (size % candidate == 0) {
            rows = candidate;
        }
    }
    const int cols = size / rows;
    return {rows, cols, rank / cols, rank % cols};
}

grid_shape grid_shape_of(MPI_Comm comm) {
    if (comm == MPI_COMM_NULL) {
        throw std::runtime_error("comm is MPI_COMM_NULL, not a communicator");
    }
    int inter = 0;
    detail::check_mpi(MPI_Comm_test_inter(comm, &inter), "MPI_Comm_test_inter");
    if (inter != 0) {
        throw std::runtime_error(
            "comm is an intercommunicator: a process grid needs an intracommunicator");
    }
    int size = 0;
    int rank = 0;
    detail::check_mpi(MPI_Comm_size(comm, &size), "MPI_Comm_size");
    detail::check_mpi(MPI_Comm_rank(comm, &rank), "MPI_Comm_rank");
    return nearly_square_grid(size, rank);
}

grid::grid(MPI_Comm comm) : shape_(grid_shape_of(comm)) {
    detail::check_mpi(MPI_Comm_dup(comm, &comm_), "MPI_Comm_dup");
    system_handle_ = Csys2blacs_handle(comm_);
    context_ = system_handle_;
    // "Row": process (row, col) is rank row * Q + col of the communicator, as shape_ says.
    Cblacs_gridinit(&context_, "Row", shape_.rows, shape_.cols);
}

grid::~grid() {
    Cblacs_gridexit(context_);
    Cfree_blacs_system_handle(system_handle_);
    MPI_Comm_free(&comm_);
}

}  // namespace mrv::dist
