// The module's table of contents: its documentation and its functions, in order.
#include "bindings.hpp"

using namespace pybind11::literals;

// Builds the Python module corvalin at import, tying each Python name to a function of
// mrv::bindings. On a call, pybind11 turns the Python arguments into the parameter types through
// the argument casters, runs the function and hands its result back; a std::runtime_error thrown
// on the way reaches Python as RuntimeError. The strings with _a are the keyword names and their
// values the defaults, so renaming or reordering them changes the interface for callers.
PYBIND11_MODULE(corvalin, m) {
    namespace b = mrv::bindings;
    m.doc() = "Mathematical utilities (Cholesky solvers, etc.)";

    // The docstrings are registered as they stand; docs/python.md ("Where the docstrings and
    // the behaviour differ") lists where the behaviour differs from what they say.

    m.def("solve_cholesky", &b::solve_cholesky,
          "Solve Kx=y using Cholesky factorization.\n"
          "- K is overwritten with factorization\n"
          "- y is preserved\n"
          "- regularize is added to diagonal of K\n"
          "- alpha is returned",
          "K"_a, "y"_a, "regularize"_a = 0.0);
    // The order n comes from the length of y, not from K_rfp: a y of length 4 needs a K_rfp of
    // 4*5/2 = 10 values, and any other length is refused.
    m.def("cho_solve_rfp", &b::cho_solve_rfp,
          "Solve (K + l2*I) @ alpha = y where K is in RFP packed format.\n"
          "K_rfp is overwritten with the Cholesky factor \u2014 pass K_rfp.copy() to preserve "
          "it.\n"
          "Uses TRANSR='N', UPLO='U' (the convention all morvane RFP kernels produce).\n"
          "l2: L2 regularization added to the diagonal before factorization (default 0.0).\n"
          "Returns alpha as a 1D numpy array of length n.",
          "K_rfp"_a, "y"_a, "l2"_a = 0.0);
    // The result holds n*(n+1)/2 values, so a 3 x 3 A gives 6.
    m.def("full_to_rfp", &b::full_to_rfp,
          "Full (n\u00d7n, Fortran-order) -> RFP (1-D). No copies; A must be F-contiguous.", "A"_a,
          "uplo"_a = 'U', "transr"_a = 'N');
    m.def("rfp_to_full", &b::rfp_to_full,
          "RFP (1-D) -> Full (n\u00d7n, Fortran-order). No extra copies; returns F-contiguous.",
          "ARF"_a, "n"_a, "uplo"_a = 'U', "transr"_a = 'N');
    // Both extents are read from A: a 5 x 2 A needs a y of length 5 and gives an x of length 2.
    m.def("solve_qr", &b::solve_qr,
          "Solve min||A@x - y||_2 (overdetermined) or min||x||_2 s.t. A@x=y (underdetermined).\n"
          "A is m\u00d7n, y is length m; returns x of length n.\n"
          "Uses DGELS (QR/LQ decomposition). A must have full rank.",
          "A"_a, "y"_a);
    // The threshold is relative: with rcond = 0.01 and a largest singular value of 10, those below
    // 0.1 count as zero.
    m.def("solve_svd", &b::solve_svd,
          "Same as solve_qr but uses DGELSD (divide-and-conquer SVD).\n"
          "Handles rank-deficient A: singular values < rcond*sigma_max are treated as zero.\n"
          "rcond=0.0 uses machine epsilon as threshold.",
          "A"_a, "y"_a, "rcond"_a = 0.0);
    m.def("condition_number_ge", &b::condition_number_ge,
          "1-norm condition number of a square matrix A via LU factorization (DGETRF+DGECON).\n"
          "Works for any square matrix (not just symmetric/positive-definite).",
          "A"_a);
    m.def("get_blas_info", &b::get_blas_info,
          "Return a string identifying the BLAS backend and integer width, e.g. 'OpenBLAS "
          "ILP64'.");
}
