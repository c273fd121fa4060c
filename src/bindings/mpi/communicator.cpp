// mpi4py's C interface lives in static variables of its header, one set per translation
// unit that includes it: this is the only one.
#include "mpi_bindings.hpp"

#include <mpi4py/mpi4py.h>

namespace mrv::bindings::mpi {

void import_mpi4py_interface() {
    if (import_mpi4py() < 0) {
        throw py::error_already_set();
    }
}

bool is_communicator(py::handle object) {
    return PyObject_TypeCheck(object.ptr(), &PyMPIComm_Type) != 0;
}

MPI_Comm communicator_of(py::handle object) { return *PyMPIComm_Get(object.ptr()); }

}  // namespace mrv::bindings::mpi
