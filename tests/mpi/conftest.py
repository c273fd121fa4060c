"""Fixtures of the tests that run under mpirun: every rank runs the same session, so every
test is collective, and matrices are built alike on every rank from fixed seeds."""

import faulthandler

import numpy as np
import pytest
from mpi4py import MPI

from morvane import corvalin_mpi

# A test still running after this long is taken to hang in a collective operation: the rank
# prints its stack and exits, which makes mpirun stop the others.
HANG_SECONDS = 60


def pytest_report_header():
    return f"MPI: {MPI.COMM_WORLD.size} ranks, {MPI.Get_library_version().splitlines()[0]}"


@pytest.fixture(autouse=True)
def hang_guard():
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def comm():
    return MPI.COMM_WORLD


def spd_matrix(n, seed=0):
    """A well-conditioned symmetric positive-definite matrix, the same on every rank."""
    a = np.random.default_rng(seed).standard_normal((n, n))
    return a @ a.T / n + np.eye(n)


def right_hand_side(n, seed=1):
    return np.random.default_rng(seed).standard_normal(n)


def local_block(K, layout):
    """This rank's block of the global K, as solve_cholesky takes it."""
    return np.asfortranarray(K[np.ix_(layout.rows, layout.cols)])


def gathered(comm, K_local, layout):
    """The global matrix from every rank's block, on every rank."""
    K = np.full((layout.n, layout.n), np.nan)
    for rows, cols, block in comm.allgather((layout.rows, layout.cols, K_local)):
        K[np.ix_(rows, cols)] = block
    return K


def solve(comm, K, y, regularize=0.0, block=None):
    """solve_cholesky on the global K, each rank giving its block: (alpha, K_local before,
    K_local after, layout)."""
    layout = corvalin_mpi.block_cyclic(comm, len(y), block)
    K_local = local_block(K, layout)
    before = K_local.copy()
    alpha = corvalin_mpi.solve_cholesky(layout, K_local, y, regularize)
    return alpha, before, K_local, layout


def bits(array):
    """The bit patterns of a float64 array, to compare NaN payloads and signed zeros."""
    return np.ascontiguousarray(array).view(np.uint64)


@pytest.fixture(params=["first", "middle", "last"])
def odd_rank(request, comm):
    """The rank that gets an argument the others do not: the first, a middle or the last."""
    return {"first": 0, "middle": comm.size // 2, "last": comm.size - 1}[request.param]
