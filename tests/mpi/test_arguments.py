"""Arguments that differ between ranks, or that one rank gets wrong, fail on every rank
(never a rank left waiting), before the matrix is touched."""

from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from mpi4py import MPI

from conftest import bits, local_block, right_hand_side, spd_matrix
from morvane import corvalin_mpi

N = 40
BLOCK = 8


@pytest.fixture
def layout(comm):
    return corvalin_mpi.block_cyclic(comm, N, BLOCK)


@pytest.fixture
def problem(layout):
    """(K_local, a copy of it, y) for a 40 x 40 system in blocks of 8."""
    K_local = local_block(spd_matrix(N), layout)
    return K_local, K_local.copy(), right_hand_side(N)


@pytest.fixture
def several_ranks(comm):
    if comm.size == 1:
        pytest.skip("needs more than one rank")


def raises_on_every_rank(comm, odd_rank, exception, message, call):
    """call() raises `exception` matching `message` on every rank, the odd rank's own text
    without a rank and the others' naming the odd rank."""
    with pytest.raises(exception, match=message) as raised:
        call()
    assert str(raised.value).endswith(f"(on rank {odd_rank})") == (comm.rank != odd_rank)


def with_element_changed(y, index):
    """y with its element `index` in column-major order (the order compared) changed."""
    y = y.copy()
    y[index % len(y), index // len(y)] += 1.0
    return y


@pytest.mark.usefixtures("several_ranks")
@pytest.mark.parametrize("what", ["n", "block", "regularize", "columns"])
def test_a_difference_between_ranks_fails_everywhere(comm, odd_rank, what):
    n, block, regularize, columns = N, BLOCK, 0.0, 1
    if comm.rank == odd_rank:
        n, block, regularize, columns = {
            "n": (N - 1, BLOCK, 0.0, 1),
            "block": (N, 4, 0.0, 1),
            "regularize": (N, BLOCK, 1e-9, 1),
            "columns": (N, BLOCK, 0.0, 2),
        }[what]
    layout = corvalin_mpi.block_cyclic(comm, n, block)
    K_local = local_block(spd_matrix(n), layout)
    before = K_local.copy()
    y = (
        np.random.default_rng(1)
        .standard_normal((n, columns))
        .squeeze(axis=1 if columns == 1 else None)
    )
    message = {"columns": "the number of columns of y"}.get(what, what) + " differs across ranks"
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        corvalin_mpi.solve_cholesky(layout, K_local, y, regularize)
    assert np.array_equal(bits(K_local), bits(before))


@pytest.mark.usefixtures("several_ranks")
@pytest.mark.parametrize("columns", [1, 3])
@pytest.mark.parametrize("where", ["first", "middle", "last"])
def test_y_differing_at_any_element_fails_everywhere(comm, layout, odd_rank, columns, where):
    K_local = local_block(spd_matrix(N), layout)
    y = np.random.default_rng(1).standard_normal((N, columns))
    index = {"first": 0, "middle": N * columns // 2, "last": N * columns - 1}[where]
    if comm.rank == odd_rank:
        y = with_element_changed(y, index)
    with pytest.raises(RuntimeError, match=rf"^y differs across ranks \(first at index {index}\)$"):
        corvalin_mpi.solve_cholesky(layout, K_local, y)


def wrong_shape(K):
    return np.asfortranarray(np.vstack([K, K[:1]]))


def read_only(K):
    K = K.copy(order="F")
    K.flags.writeable = False
    return K


def interrupting(exception):
    class Interrupting:
        def __float__(self):
            raise exception

        def __array__(self, dtype=None, copy=None):
            raise exception

    return Interrupting()


# (which argument, how it is spoilt, the exception, its message)
REFUSED = [
    pytest.param(
        "K_local",
        wrong_shape,
        RuntimeError,
        r"K_local must have the shape \(\d+, \d+\) of this process's block of the "
        r"layout \(n=40, block=8, grid=\(\d, \d\)\), not",
        id="K-shape",
    ),
    pytest.param("K_local", np.ascontiguousarray, RuntimeError, "Fortran-ordered", id="K-c-order"),
    pytest.param(
        "K_local",
        lambda K: np.asfortranarray(K, dtype=np.float32),
        RuntimeError,
        "K_local must be a float64 array, not float32",
        id="K-float32",
    ),
    pytest.param(
        "K_local",
        lambda K: np.asfortranarray(K, dtype=">f8"),
        RuntimeError,
        "K_local must be a float64 array, not >f8",
        id="K-big-endian",
    ),
    pytest.param(
        "K_local",
        lambda K: K.tolist(),
        TypeError,
        "K_local must be a NumPy array, not list",
        id="K-list",
    ),
    pytest.param(
        "K_local",
        lambda K: np.asfortranarray(np.repeat(K, 2, axis=0))[::2],
        RuntimeError,
        "Fortran-ordered",
        id="K-strided",
    ),
    pytest.param("K_local", read_only, RuntimeError, "writeable", id="K-read-only"),
    pytest.param(
        "y", lambda y: "x", TypeError, "y must be an array of numbers, not str", id="y-text"
    ),
    pytest.param(
        "y",
        lambda y: [object()],
        TypeError,
        "y must be an array of numbers, not list",
        id="y-objects",
    ),
    pytest.param(
        "y",
        lambda y: y[:-1],
        RuntimeError,
        r"y must have the shape \(40,\) or \(40, k\), k >= 1, of the layout's n=40, "
        r"not \(39,\)",
        id="y-short",
    ),
    pytest.param("y", lambda y: y[:, None, None], RuntimeError, r"not \(40, 1, 1\)", id="y-3d"),
    pytest.param(
        "y", lambda y: y[:, None][:, :0], RuntimeError, r"not \(40, 0\)", id="y-no-column"
    ),
    pytest.param(
        "regularize",
        lambda r: "x",
        TypeError,
        "regularize must be a number, not str",
        id="regularize-text",
    ),
    pytest.param(
        "regularize",
        lambda r: None,
        TypeError,
        "regularize must be a number, not NoneType",
        id="regularize-none",
    ),
    pytest.param(
        "regularize",
        lambda r: interrupting(ValueError("no")),
        TypeError,
        "regularize must be a number, not Interrupting",
        id="regularize-value-error",
    ),
    pytest.param(
        "y", lambda y: interrupting(RecursionError()), RecursionError, None, id="y-recursion-error"
    ),
    pytest.param(
        "regularize",
        lambda r: interrupting(KeyboardInterrupt()),
        KeyboardInterrupt,
        None,
        id="regularize-interrupt",
    ),
]


@pytest.mark.parametrize(("argument", "spoil", "exception", "message"), REFUSED)
def test_an_argument_one_rank_refuses_fails_on_every_rank(
    comm, layout, problem, odd_rank, argument, spoil, exception, message
):
    K_local, before, y = problem
    if min(K_local.shape) < 2:
        pytest.skip("a local block this small is both C- and Fortran-ordered")
    arguments = {"K_local": K_local, "y": y, "regularize": 0.0}
    if comm.rank == odd_rank:
        arguments[argument] = spoil(arguments[argument])
    if comm.rank == odd_rank and message is None:
        # An error that must reach the caller as it is, after the others have been told.
        with pytest.raises(exception):
            corvalin_mpi.solve_cholesky(layout, **arguments)
    else:
        expected = exception if message is not None else RuntimeError
        text = message or f"{exception.__name__} while converting the arguments"
        raises_on_every_rank(
            comm, odd_rank, expected, text, lambda: corvalin_mpi.solve_cholesky(layout, **arguments)
        )
    assert np.array_equal(bits(K_local), bits(before))


def test_a_refusal_on_every_rank_names_the_first(comm, layout, problem):
    K_local, _, y = problem
    raises_on_every_rank(
        comm,
        0,
        TypeError,
        "regularize must be a number",
        lambda: corvalin_mpi.solve_cholesky(layout, K_local, y, "x"),
    )


def test_a_float64_K_local_with_metadata_is_taken(comm, layout, problem):
    K_local, before, y = problem
    tagged = K_local.view(np.dtype(np.float64, metadata={"unit": "kernel"}))
    alpha = corvalin_mpi.solve_cholesky(layout, tagged, y)
    assert np.all(np.isfinite(alpha))
    assert np.array_equal(bits(K_local), bits(before))


@pytest.mark.parametrize(
    "n",
    [Fraction(9, 2), Decimal("5.7"), 8.0, "8", np.float64(8.0)],
    ids=["fraction", "decimal", "float", "text", "numpy-float"],
)
def test_block_cyclic_takes_integers_only(comm, n):
    with pytest.raises(TypeError):
        corvalin_mpi.block_cyclic(comm, n)
    with pytest.raises(TypeError):
        corvalin_mpi.block_cyclic(comm, 10, n)


def test_block_cyclic_takes_any_index(comm):
    layout = corvalin_mpi.block_cyclic(comm, np.int64(10), np.array(4, dtype=np.int32))
    assert (layout.n, layout.block) == (10, 4)


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit, MemoryError, RecursionError])
def test_an_interrupt_in_index_reaches_the_caller(comm, exception):
    class Index:
        def __index__(self):
            raise exception

    with pytest.raises(exception):
        corvalin_mpi.block_cyclic(comm, 10, Index())


@pytest.mark.parametrize(
    ("n", "block", "message"),
    [(0, None, "n must be > 0"), (5, 0, "block must be > 0")],
    ids=["empty", "block-of-zero"],
)
def test_block_cyclic_refuses(comm, n, block, message):
    with pytest.raises(RuntimeError, match=message):
        corvalin_mpi.block_cyclic(comm, n, block)


def test_the_communicator_must_be_mpi4pys():
    with pytest.raises(TypeError):
        corvalin_mpi.block_cyclic(0, 5)  # type: ignore[arg-type]


@pytest.mark.usefixtures("several_ranks")
def test_an_intercommunicator_is_refused_on_every_rank(comm):
    half = comm.Split(comm.rank % 2, comm.rank)
    inter = half.Create_intercomm(0, comm, 1 - comm.rank % 2)
    try:
        with pytest.raises(RuntimeError, match="intercommunicator"):
            corvalin_mpi.block_cyclic(inter, 10)
    finally:
        inter.Free()
        half.Free()


def test_a_layout_of_a_freed_communicator_is_refused(comm, problem):
    duplicate = comm.Dup()
    layout = corvalin_mpi.block_cyclic(duplicate, N, BLOCK)
    K_local, before, y = problem
    corvalin_mpi.solve_cholesky(layout, K_local, y)  # the grid is made and kept
    duplicate.Free()
    assert layout.comm == MPI.COMM_NULL
    with pytest.raises(RuntimeError, match="the layout's communicator has been freed"):
        corvalin_mpi.solve_cholesky(layout, K_local, y)
    assert np.array_equal(bits(K_local), bits(before))
