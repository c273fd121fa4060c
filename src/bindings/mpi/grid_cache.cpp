// The process grid of each communicator the module solves on, kept as an attribute of the
// communicator. MPI deletes an attribute, calling its delete function, when the
// communicator is freed; MPI_Finalize deletes those of MPI_COMM_SELF first, while MPI still
// works, so an attribute there frees the grids of communicators that live until then
// (MPI_COMM_WORLD), before MPI would find them freed too late.
#include "mpi_bindings.hpp"

#include "mpi_error.hpp"

#include <memory>
#include <stdexcept>
#include <vector>

namespace mrv::bindings::mpi {

namespace {

int grid_key = MPI_KEYVAL_INVALID;
int finalize_key = MPI_KEYVAL_INVALID;
// The communicators that hold a grid, for the clean-up at MPI_Finalize.
std::vector<MPI_Comm> holders;

int delete_grid(MPI_Comm comm, int /*key*/, void* grid, void* /*extra*/) {
    delete static_cast<dist::grid*>(grid);
    std::erase(holders, comm);
    return MPI_SUCCESS;
}

int delete_all_grids(MPI_Comm /*self*/, int /*key*/, void* /*value*/, void* /*extra*/) {
    for (const MPI_Comm comm : std::vector<MPI_Comm>(holders)) {
        MPI_Comm_delete_attr(comm, grid_key);
    }
    return MPI_SUCCESS;
}

void create_keys() {
    if (grid_key != MPI_KEYVAL_INVALID) {
        return;
    }
    dist::detail::check_mpi(
        MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, delete_grid, &grid_key, nullptr),
        "MPI_Comm_create_keyval");
    dist::detail::check_mpi(
        MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, delete_all_grids, &finalize_key, nullptr),
        "MPI_Comm_create_keyval");
    dist::detail::check_mpi(MPI_Comm_set_attr(MPI_COMM_SELF, finalize_key, nullptr),
                            "MPI_Comm_set_attr");
}

}  // namespace

const dist::grid& grid_of(MPI_Comm comm) {
    if (comm == MPI_COMM_NULL) {
        throw std::runtime_error("the layout's communicator has been freed");
    }
    create_keys();
    void* attribute = nullptr;
    int found = 0;
    dist::detail::check_mpi(
        MPI_Comm_get_attr(comm, grid_key, static_cast<void*>(&attribute), &found),
        "MPI_Comm_get_attr");
    if (found != 0) {
        return *static_cast<const dist::grid*>(attribute);
    }
    auto grid = std::make_unique<dist::grid>(comm);
    dist::detail::check_mpi(MPI_Comm_set_attr(comm, grid_key, grid.get()), "MPI_Comm_set_attr");
    holders.push_back(comm);
    return *grid.release();
}

}  // namespace mrv::bindings::mpi
