// The binding functions of morvane.corvalin_mpi and the communicator argument they take.
// Included first by every file of the module after the shared bindings header.
#pragma once

#include "bindings.hpp"

#include <morvane/mrv_dist.hpp>

#include <optional>

namespace mrv::bindings::mpi {

/// An mpi4py.MPI.Comm argument: the Python object, and the MPI communicator it held when
/// the call began.
struct communicator {
    py::object object;
    MPI_Comm handle = MPI_COMM_NULL;
};

/// mpi4py's C interface, loaded at import (which imports mpi4py.MPI).
void import_mpi4py_interface();
/// Whether `object` is an mpi4py.MPI.Comm, and the communicator it holds now (MPI_COMM_NULL
/// once freed).
bool is_communicator(py::handle object);
MPI_Comm communicator_of(py::handle object);

/// The process grid of a communicator, made by the first solve on it (collective, as every
/// solve is) and kept with it as an MPI attribute: it goes when the communicator is freed,
/// or at MPI_Finalize. A grid per call would cost a communicator duplicate and a BLACS
/// context every time.
const dist::grid& grid_of(MPI_Comm comm);

/// A process's part of a block-cyclic layout, as Python sees it: the layout and the
/// communicator it was made for.
class layout {
public:
    layout(communicator comm, int n, std::optional<int_argument> block);

    [[nodiscard]] const dist::block_cyclic& cyclic() const noexcept { return cyclic_; }
    [[nodiscard]] const py::object& comm() const noexcept { return comm_; }
    [[nodiscard]] py::tuple shape() const;
    [[nodiscard]] py::tuple grid() const;
    /// The global indices of the local rows and columns, as new int64 arrays.
    [[nodiscard]] py::array_t<std::int64_t> rows() const;
    [[nodiscard]] py::array_t<std::int64_t> cols() const;
    [[nodiscard]] std::string repr() const;

private:
    py::object comm_;
    dist::block_cyclic cyclic_;
};

layout block_cyclic(communicator comm, int_argument n, std::optional<int_argument> block);
py::array solve_cholesky(const layout& layout, const py::object& K_local, const py::object& y,
                         const py::object& regularize);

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
        value.object = reinterpret_borrow<object>(src);
        value.handle = mrv::bindings::mpi::communicator_of(src);
        return true;
    }
};

}  // namespace pybind11::detail
