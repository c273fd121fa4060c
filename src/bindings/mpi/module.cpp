// The distributed module's table of contents. Importing it imports mpi4py.MPI, which
// initialises MPI unless the program has done so already.
#include "mpi_bindings.hpp"

#include <pybind11/stl.h>

using namespace pybind11::literals;

PYBIND11_MODULE(corvalin_mpi, m) {
    namespace b = mrv::bindings::mpi;
    b::import_mpi4py_interface();
    m.doc() =
        "The regularised Cholesky solve of morvane.corvalin on a matrix distributed over MPI "
        "processes (ScaLAPACK's PDPOTRF and PDPOTRS). block_cyclic takes an mpi4py "
        "communicator first; the layout it returns carries it to solve_cholesky.";
    b::register_layout(m);
    m.attr("DEFAULT_BLOCK") = mrv::dist::default_block;

    m.def("block_cyclic", &b::block_cyclic,
          "The 2-D block-cyclic layout of an n x n matrix over the processes of comm, as this "
          "process holds it: its local block has shape layout.shape, and its element (a, b) is "
          "element (layout.rows[a], layout.cols[b]) of the matrix, so that the block of a "
          "kernel matrix is kernel(X[layout.rows], X[layout.cols]). block: rows and columns "
          "of a square block (default DEFAULT_BLOCK). n and block are integers (__index__). "
          "Not collective.",
          "comm"_a, "n"_a, "block"_a = py::none());
    m.def("solve_cholesky", &b::solve_cholesky,
          "Solve (K + regularize*I) @ alpha = y for a symmetric positive-definite K "
          "distributed as layout (from block_cyclic) says, over the layout's communicator. "
          "Collective: every process of it calls it with its own K_local and the same layout "
          "n and block, y and regularize.\n"
          "- K_local is this process's block: writeable float64 in Fortran order, of shape "
          "layout.shape; anything else is refused (a copy would double the memory)\n"
          "- y has shape (n,) or (n, k): k right-hand sides, one factorisation\n"
          "- K's lower triangle is factorised in place and rebuilt from the upper one: "
          "K_local is given back bit for bit, on success and on failure\n"
          "- alpha, of y's shape (Fortran order for k columns), is returned on every process\n"
          "- a failure, an argument that one process refuses, or arguments that differ "
          "between processes raise the same exception on every process",
          "layout"_a, "K_local"_a, "y"_a, "regularize"_a = 0.0);
}
