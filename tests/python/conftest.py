import subprocess
import sys

import numpy as np
import pytest

from morvane import corvalin

EPS = np.finfo(np.float64).eps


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


def relative_residual(a, x, y):
    """Backward error of x as a solution of a @ x = y."""
    scale = np.linalg.norm(a, 2) * np.linalg.norm(x) + np.linalg.norm(y)
    return np.linalg.norm(a @ x - y) / scale


def assert_solves(a, x, y, factor=20.0):
    """x solves a @ x = y to a backward error of a few rounding errors per row."""
    assert relative_residual(a, x, y) <= factor * max(a.shape) * EPS


def run_python(code, *args, timeout=120, executable=sys.executable):
    """Runs code in a fresh interpreter that sees the same package."""
    return subprocess.run(
        [executable, "-c", code, *args],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
