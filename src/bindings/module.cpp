// The module's table of contents: its documentation and its functions, in order.
#include "bindings.hpp"

using namespace pybind11::literals;

PYBIND11_MODULE(corvalin, m) {
    namespace b = mrv::bindings;
    m.doc() = "Mathematical utilities (Cholesky solvers, etc.)";

    m.def("solve_cholesky", &b::solve_cholesky,
          "Solve Kx=y using Cholesky factorization.\n"
          "- K is overwritten with factorization\n"
          "- y is preserved\n"
          "- regularize is added to diagonal of K\n"
          "- alpha is returned",
          "K"_a, "y"_a, "regularize"_a = 0.0);
    m.def("get_blas_info", &b::get_blas_info,
          "Return a string identifying the BLAS backend and integer width, e.g. 'OpenBLAS "
          "ILP64'.");
}
