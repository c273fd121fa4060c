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
    m.def("cho_solve_rfp", &b::cho_solve_rfp,
          "Solve (K + l2*I) @ alpha = y where K is in RFP packed format.\n"
          "K_rfp is overwritten with the Cholesky factor \u2014 pass K_rfp.copy() to preserve "
          "it.\n"
          "Uses TRANSR='N', UPLO='U' (the convention all morvane RFP kernels produce).\n"
          "l2: L2 regularization added to the diagonal before factorization (default 0.0).\n"
          "Returns alpha as a 1D numpy array of length n.",
          "K_rfp"_a, "y"_a, "l2"_a = 0.0);
    m.def("full_to_rfp", &b::full_to_rfp,
          "Full (n\u00d7n, Fortran-order) -> RFP (1-D). No copies; A must be F-contiguous.", "A"_a,
          "uplo"_a = 'U', "transr"_a = 'N');
    m.def("rfp_to_full", &b::rfp_to_full,
          "RFP (1-D) -> Full (n\u00d7n, Fortran-order). No extra copies; returns F-contiguous.",
          "ARF"_a, "n"_a, "uplo"_a = 'U', "transr"_a = 'N');
    m.def("get_blas_info", &b::get_blas_info,
          "Return a string identifying the BLAS backend and integer width, e.g. 'OpenBLAS "
          "ILP64'.");
}
