import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.linalg.lapack as lapack
from hypothesis import HealthCheck, settings

from morvane import corvalin

EPS = np.finfo(np.float64).eps

# Property-based tests see the same examples on every run, and few enough to stay quick,
# also on the sanitized build; nothing is stored in the checkout.
settings.register_profile(
    "repeatable",
    derandomize=True,
    max_examples=150,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.load_profile("repeatable")


def pytest_report_header(config):
    return [
        f"python {sys.version.split()[0]}, numpy {np.__version__}",
        f"corvalin {corvalin.__file__} ({corvalin.get_blas_info()})",
    ]


@pytest.fixture
def rng():
    return np.random.default_rng(20261218)


def random_spd(rng, n):
    """A well-conditioned symmetric positive-definite n x n matrix."""
    a = rng.standard_normal((n, n))
    return a @ a.T + n * np.eye(n)


# One call of every function at sizes where OpenBLAS's kernels take their blocked paths
# (the RFP factorisation from n = 16), built from `rng`; the arrays by argument name.
N = 20


def calls(rng):
    K = random_spd(rng, N)
    return {
        "solve_cholesky": {"K": K, "y": rng.standard_normal(N), "regularize": 0.5},
        "cho_solve_rfp": {
            "K_rfp": corvalin.full_to_rfp(K, uplo="L"),
            "y": rng.standard_normal(N),
            "l2": 0.5,
        },
        "full_to_rfp": {"A": rng.standard_normal((N, N)), "uplo": "L", "transr": "T"},
        "rfp_to_full": {"ARF": rng.standard_normal(N * (N + 1) // 2), "n": N},
        "solve_qr": {"A": rng.standard_normal((N + 5, N)), "y": rng.standard_normal(N + 5)},
        "solve_svd": {
            "A": rng.standard_normal((N - 5, N)),
            "y": rng.standard_normal(N - 5),
            "rcond": 1e-3,
        },
        "condition_number_ge": {"A": rng.standard_normal((N, N))},
    }


def relative_residual(a, x, y):
    """Backward error of x as a solution of a @ x = y."""
    residual = np.linalg.norm(a @ x - y)
    scale = np.linalg.norm(a, 2) * np.linalg.norm(x) + np.linalg.norm(y)
    return residual / scale if residual else 0.0  # x = y = 0 is exact


def assert_solves(a, x, y, factor=20.0):
    """x solves a @ x = y to a backward error of a few rounding errors per row."""
    assert relative_residual(a, x, y) <= factor * max(a.shape) * EPS


def assert_least_squares(A, x, y, factor=50.0):
    """x minimises ||A x - y||: the residual is orthogonal to A's columns (normal equations)."""
    residual = A @ x - y
    scale = np.linalg.norm(A, 2) * (np.linalg.norm(A, 2) * np.linalg.norm(x) + np.linalg.norm(y))
    assert np.linalg.norm(A.T @ residual) <= factor * max(A.shape) * EPS * scale


OPPOSITE = {"U": "L", "L": "U"}


def symmetric_from(A, uplo):
    """The symmetric matrix whose triangle `uplo` is that of A, copied bit for bit."""
    A = np.asarray(A, dtype=np.float64)
    upper = np.triu(np.ones(A.shape, dtype=bool))
    return np.where(upper, A, A.T) if uplo == "U" else np.where(upper, A.T, A)


def lapack_rfp(A, uplo, transr):
    """LAPACK's DTRTTF of the caller's matrix: its own letters name the column-major view."""
    arf, info = lapack.dtrttf(
        np.asfortranarray(np.asarray(A).T), transr=transr, uplo=OPPOSITE[uplo]
    )
    assert info == 0
    return arf


def lapack_full(arf, n, uplo, transr):
    """LAPACK's DTFTTR of an RFP array, as the symmetric matrix in the caller's indexing."""
    full, info = lapack.dtfttr(n, arf, transr=transr, uplo=OPPOSITE[uplo])
    assert info == 0
    return symmetric_from(full.T, uplo)


def run_python(code, *args, timeout=120, executable=sys.executable, env=None):
    """Runs code in a fresh interpreter that sees the same package, with `env` added to the
    environment."""
    return subprocess.run(
        [executable, "-c", code, *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=None if env is None else {**os.environ, **env},
    )
