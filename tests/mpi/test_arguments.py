"""Arguments that differ between ranks, or that one rank gets wrong, fail on every rank
(never a rank left waiting), before the matrix is touched."""

import numpy as np
import pytest

from conftest import local_block, right_hand_side, spd_matrix
from morvane import corvalin_mpi

N = 40
BLOCK = 8


@pytest.fixture
def problem(comm):
    """(K_local, a copy of it, y) for a 40 x 40 system in blocks of 8."""
    layout = corvalin_mpi.block_cyclic(comm, N, BLOCK)
    K_local = local_block(spd_matrix(N), layout)
    return K_local, K_local.copy(), right_hand_side(N)


def on_last_rank(comm, value, otherwise):
    return value if comm.rank == comm.size - 1 else otherwise


@pytest.fixture
def several_ranks(comm):
    if comm.size == 1:
        pytest.skip("needs more than one rank")


@pytest.mark.usefixtures("several_ranks")
@pytest.mark.parametrize("what", ["n", "block", "y", "regularize"])
def test_a_difference_between_ranks_fails_everywhere(comm, problem, what):
    K_local, before, y = problem
    arguments = {"y": y, "regularize": 0.0, "block": BLOCK}
    if what == "n":
        arguments["y"] = on_last_rank(comm, y[:-1], y)
    elif what == "block":
        arguments["block"] = on_last_rank(comm, 4, BLOCK)
    elif what == "y":
        arguments["y"] = on_last_rank(comm, y + np.eye(N)[7], y)
    else:
        arguments["regularize"] = on_last_rank(comm, 1e-9, 0.0)
    message = f"{what} differs across ranks"
    with pytest.raises(RuntimeError, match=message):
        corvalin_mpi.solve_cholesky(comm, K_local, **arguments)
    assert np.array_equal(K_local, before)


def wrong_shape(K):
    return np.asfortranarray(np.vstack([K, K[:1]]))


def read_only(K):
    K = K.copy(order="F")
    K.flags.writeable = False
    return K


REFUSED = [
    pytest.param(wrong_shape, "K_local must have the layout's shape", id="shape"),
    pytest.param(np.ascontiguousarray, "Fortran-ordered", id="c-order"),
    pytest.param(lambda K: np.asfortranarray(K, dtype=np.float32), "float64", id="float32"),
    pytest.param(lambda K: K.tolist(), "must be a NumPy array", id="list"),
    pytest.param(lambda K: np.asfortranarray(np.repeat(K, 2, axis=0))[::2], "Fortran-ordered",
                 id="strided"),
    pytest.param(read_only, "writeable", id="read-only"),
]


@pytest.mark.parametrize(("spoil", "message"), REFUSED)
@pytest.mark.parametrize("everywhere", [True, False], ids=["on-every-rank", "on-the-last-rank"])
def test_a_wrong_K_local_is_refused_on_every_rank(comm, problem, spoil, message, everywhere):
    K_local, before, y = problem
    if K_local.shape[0] < 2 or K_local.shape[1] < 2:
        pytest.skip("a local block this small is both C- and Fortran-ordered")
    wrong = everywhere or comm.rank == comm.size - 1
    argument = spoil(K_local) if wrong else K_local
    with pytest.raises(RuntimeError, match=message) as refused:
        corvalin_mpi.solve_cholesky(comm, argument, y, 0.0, BLOCK)
    first_wrong = 0 if everywhere else comm.size - 1
    assert str(refused.value).endswith(f"(on rank {first_wrong})") == (comm.rank != first_wrong)
    assert np.array_equal(K_local, before)


def test_every_rank_refuses_a_two_dimensional_y(comm, problem):
    K_local, _, y = problem
    with pytest.raises(RuntimeError, match="y must be one-dimensional"):
        corvalin_mpi.solve_cholesky(comm, K_local, y[:, None], 0.0, BLOCK)


@pytest.mark.parametrize(("n", "block", "message"),
                         [(0, None, "n must be > 0"), (5, 0, "block must be > 0")],
                         ids=["empty", "block-of-zero"])
def test_block_cyclic_refuses(comm, n, block, message):
    with pytest.raises(RuntimeError, match=message):
        corvalin_mpi.block_cyclic(comm, n, block)


def test_the_communicator_must_be_mpi4pys():
    with pytest.raises(TypeError):
        corvalin_mpi.block_cyclic(0, 5)  # type: ignore[arg-type]

