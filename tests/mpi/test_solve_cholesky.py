"""The distributed solve against the one-process one, on 1 to 4 ranks."""

import numpy as np
import pytest

from conftest import gathered, local_block, right_hand_side, solve, spd_matrix
from morvane import corvalin, corvalin_mpi

SIZES = [
    pytest.param(5, 8, id="n-below-one-block"),
    pytest.param(64, 16, id="n-a-multiple-of-the-block"),
    pytest.param(70, 16, id="n-not-a-multiple-of-the-block"),
    pytest.param(45, 1, id="blocks-of-one"),
    pytest.param(300, None, id="default-block"),
]


def relative_residual(K, y, alpha, regularize):
    A = K + regularize * np.eye(len(y))
    return np.linalg.norm(A @ alpha - y) / (np.linalg.norm(A) * np.linalg.norm(alpha))


@pytest.mark.parametrize(("n", "block"), SIZES)
def test_alpha_matches_the_one_process_solve_and_K_comes_back(comm, n, block):
    K = spd_matrix(n)
    y = right_hand_side(n)
    alpha, before, after, _ = solve(comm, K, y, 0.5, block)
    assert relative_residual(K, y, alpha, 0.5) < 1e-14
    reference = corvalin.solve_cholesky(K.copy(), y, 0.5)
    assert np.linalg.norm(alpha - reference) <= 1e-12 * np.linalg.norm(reference)
    assert np.array_equal(after, before)  # bit for bit, on this rank
    # The same alpha, bit for bit, on every rank.
    assert all(np.array_equal(alpha, other) for other in comm.allgather(alpha))


def test_grid_is_the_most_nearly_square(comm):
    layout = corvalin_mpi.block_cyclic(comm, 10, 2)
    expected = {1: (1, 1), 2: (1, 2), 3: (1, 3), 4: (2, 2)}[comm.size]
    assert layout.grid == expected
    assert (layout.n, layout.block) == (10, 2)


@pytest.mark.parametrize(("n", "block"), [(37, 4), (5, 8)], ids=["several-blocks", "one-block"])
def test_layout_covers_every_element_once(comm, n, block):
    layout = corvalin_mpi.block_cyclic(comm, n, block)
    assert layout.shape == (len(layout.rows), len(layout.cols))
    assert layout.rows.dtype == layout.cols.dtype == np.int64
    count = np.zeros((n, n), dtype=int)
    for rows, cols in comm.allgather((layout.rows, layout.cols)):
        count[np.ix_(rows, cols)] += 1
    assert (count == 1).all()


def test_non_symmetric_K_is_treated_as_the_one_process_solve_treats_it(comm):
    # Both read the lower triangle and rebuild it from the upper one afterwards.
    n = 40
    K = spd_matrix(n) + np.triu(np.random.default_rng(5).random((n, n)), 1)
    y = right_hand_side(n)
    alpha, _, after, layout = solve(comm, K, y, 0.0, 8)
    one_process = K.copy()
    reference = corvalin.solve_cholesky(one_process, y)
    assert np.linalg.norm(alpha - reference) <= 1e-12 * np.linalg.norm(reference)
    assert np.array_equal(gathered(comm, after, layout), one_process)


def test_sub_communicators_solve_apart(comm):
    half = comm.Split(comm.rank % 2, comm.rank)
    try:
        n = 30 + comm.rank % 2  # a different system on each half
        K = spd_matrix(n, seed=comm.rank % 2)
        y = right_hand_side(n)
        alpha, _, _, _ = solve(half, K, y, 0.0, 4)
        assert relative_residual(K, y, alpha, 0.0) < 1e-14
    finally:
        half.Free()


def corrupted(K, where, value):
    K = K.copy()
    K[where] = value
    K[where[::-1]] = value
    return K


FAILURES = [
    pytest.param(corrupted(spd_matrix(50), (23, 23), -1.0), 0.0, id="indefinite-minor"),
    pytest.param(spd_matrix(50), -5.0, id="negative-regularize"),
    pytest.param(corrupted(spd_matrix(50), (17, 17), np.nan), 0.0, id="nan-pivot"),
    pytest.param(corrupted(spd_matrix(50), (30, 9), np.nan), 0.0, id="nan-off-the-diagonal"),
    pytest.param(corrupted(corrupted(spd_matrix(50), (12, 12), np.inf), (40, 12), np.nan), 0.0,
                 id="nan-beside-an-infinite-pivot"),
]


@pytest.mark.parametrize(("K", "regularize"), FAILURES)
def test_failure_gives_the_one_process_message_on_every_rank(comm, K, regularize):
    y = right_hand_side(len(K))
    with pytest.raises(RuntimeError) as one_process:
        corvalin.solve_cholesky(K.copy(), y, regularize)
    assert str(one_process.value).startswith("Cholesky decomposition failed, info=")
    layout = corvalin_mpi.block_cyclic(comm, len(K), 8)
    K_local = local_block(K, layout)
    before = K_local.copy()
    with pytest.raises(RuntimeError) as distributed:
        corvalin_mpi.solve_cholesky(comm, K_local, y, regularize, 8)
    assert str(distributed.value) == str(one_process.value)
    np.testing.assert_array_equal(K_local, before)  # NaNs in the same places count as equal
    assert np.array_equal(K_local.view(np.int64), before.view(np.int64))


def test_a_solve_after_a_failure_works(comm):
    K = spd_matrix(40)
    y = right_hand_side(40)
    layout = corvalin_mpi.block_cyclic(comm, 40, 8)
    K_local = local_block(K, layout)
    with pytest.raises(RuntimeError, match="info="):
        corvalin_mpi.solve_cholesky(comm, K_local, y, -10.0, 8)
    alpha = corvalin_mpi.solve_cholesky(comm, K_local, y, 1.0, 8)
    assert relative_residual(K, y, alpha, 1.0) < 1e-14
