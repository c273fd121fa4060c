// The binding functions of morvane.corvalin_mpi and the communicator argument they take.
// Included first by every file of the module after the shared bindings header.
#pragma once

#include "bindings.hpp"

#include <morvane/mrv_dist.hpp>

#include <optional>

namespace mrv::bindings::mpi {

/// An mpi4py.MPI.Comm argument: the MPI communicator it holds, borrowed for the call.
struct communicator {
    MPI_Comm handle = MPI_COMM_NULL;
};

/// mpi4py's C interface, loaded at import (which imports mpi4py.MPI).
void import_mpi4py_interface();
/// Whether `object` is an mpi4py.MPI.Comm, and the communicator it holds.
bool is_communicator(py::handle object);
MPI_Comm communicator_of(py::handle object);

/// A process's part of a block-cyclic layout, as Python sees it.
class layout {
public:
    layout(const dist::grid_shape& shape, py::ssize_t n, std::optional<int> block);

    [[nodiscard]] const dist::block_cyclic& cyclic() const noexcept { return cyclic_; }
    [[nodiscard]] py::tuple shape() const;
    [[nodiscard]] py::tuple grid() const;
    /// The global indices of the local rows and columns, as new int64 arrays.
    [[nodiscard]] py::array_t<std::int64_t> rows() const;
    [[nodiscard]] py::array_t<std::int64_t> cols() const;
    [[nodiscard]] std::string repr() const;

private:
    dist::block_cyclic cyclic_;
};

layout block_cyclic(communicator comm, py::ssize_t n, std::optional<int> block);
result_array solve_cholesky(communicator comm, const py::object& K_local, array_argument y,
                            double_argument regularize, std::optional<int> block);

void register_layout(py::module_& m);

}  // namespace mrv::bindings::mpi

namespace pybind11::detail {

/// Takes an mpi4py.MPI.Comm (or a subclass) and nothing else; the signatures name it.
template <>
class type_caster<mrv::bindings::mpi::communicator> {
public:
    PYBIND11_TYPE_CASTER(mrv::bindings::mpi::communicator, const_name("mpi4py.MPI.Comm"));

    bool load(handle src, bool /*convert*/) {
        if (!mrv::bindings::mpi::is_communicator(src)) {
            return false;
        }
        value.handle = mrv::bindings::mpi::communicator_of(src);
        return true;
    }
};

}  // namespace pybind11::detail
