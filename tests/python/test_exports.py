"""The module's dynamic symbol table: the entry point and the kernels, nothing else."""

import subprocess

from morvane import corvalin

EXPORTED = {
    "PyInit_corvalin",
    "mrv::math::solve_cholesky(double*, double const*, int, double*, double)",
    "mrv::math::solve_cholesky_rfp(double*, double const*, int, double*, double, char, char)",
    "mrv::math::full_to_rfp(char, char, int, double const*, int, double*)",
    "mrv::math::rfp_to_full(char, char, int, double const*, double*, int)",
    "mrv::math::solve_qr(double const*, double const*, int, int, double*)",
    "mrv::math::solve_svd(double const*, double const*, int, int, double*, double)",
    "mrv::math::condition_number_ge(double const*, int)",
}


def defined_dynamic_symbols(library):
    listing = subprocess.run(
        ["nm", "--dynamic", "--defined-only", "--demangle", "--format=just-symbols", library],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return set(listing.splitlines())


def test_module_exports_only_its_entry_point_and_the_kernels():
    assert defined_dynamic_symbols(corvalin.__file__) == EXPORTED
