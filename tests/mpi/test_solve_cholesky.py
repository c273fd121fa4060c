"""The distributed solve against the one-process one, on 1 to 4 ranks."""

import numpy as np
import pytest

from conftest import bits, gathered, local_block, right_hand_side, solve, spd_matrix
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
    expected = {1: (1, 1), 2: (1, 2), 3: (1, 3), 4: (2, 2), 5: (1, 5), 6: (2, 3), 8: (2, 4)}[
        comm.size
    ]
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
    pytest.param(
        corrupted(corrupted(spd_matrix(50), (12, 12), np.inf), (40, 12), np.nan),
        0.0,
        id="nan-beside-an-infinite-pivot",
    ),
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
        corvalin_mpi.solve_cholesky(layout, K_local, y, regularize)
    assert str(distributed.value) == str(one_process.value)
    assert np.array_equal(bits(K_local), bits(before))


def test_a_solve_after_a_failure_works(comm):
    K = spd_matrix(40)
    y = right_hand_side(40)
    layout = corvalin_mpi.block_cyclic(comm, 40, 8)
    K_local = local_block(K, layout)
    with pytest.raises(RuntimeError, match="info="):
        corvalin_mpi.solve_cholesky(layout, K_local, y, -10.0)
    alpha = corvalin_mpi.solve_cholesky(layout, K_local, y, 1.0)
    assert relative_residual(K, y, alpha, 1.0) < 1e-14


def test_calls_in_a_row_on_one_layout_and_on_new_ones(comm):
    K = spd_matrix(60)
    y = right_hand_side(60)
    reference = corvalin.solve_cholesky(K.copy(), y, 0.25)
    for _ in range(3):
        for layout in (corvalin_mpi.block_cyclic(comm, 60, 8),) * 2:
            alpha = corvalin_mpi.solve_cholesky(layout, local_block(K, layout), y, 0.25)
            assert np.linalg.norm(alpha - reference) <= 1e-12 * np.linalg.norm(reference)


@pytest.mark.parametrize("columns", [1, 4, 20], ids=["one-column", "four", "wider-than-a-block"])
def test_several_right_hand_sides_match_the_one_process_solve_column_by_column(comm, columns):
    n = 70
    K = spd_matrix(n)
    y = np.random.default_rng(3).standard_normal((n, columns))
    alpha, before, after, _ = solve(comm, K, y, 0.5, 16)
    assert alpha.shape == (n, columns)
    assert alpha.flags.f_contiguous
    for column in range(columns):
        reference = corvalin.solve_cholesky(K.copy(), y[:, column], 0.5)
        assert np.linalg.norm(alpha[:, column] - reference) <= 1e-12 * np.linalg.norm(reference)
        assert relative_residual(K, y[:, column], alpha[:, column], 0.5) < 1e-14
    assert np.array_equal(bits(after), bits(before))
    assert all(np.array_equal(alpha, other) for other in comm.allgather(alpha))


SIGNALLING_NAN = np.array([0x7FF0000000000001], dtype=np.uint64).view(np.float64)[0]


def with_pairs(K, value, every):
    """K with `value` in the symmetric pairs (i, j), (j, i) of every `every`-th element of the
    strict lower triangle: in every block of a layout with small blocks."""
    K = K.copy()
    rows, cols = np.tril_indices(len(K), -1)
    K[rows[::every], cols[::every]] = value
    K[cols[::every], rows[::every]] = value
    return K


@pytest.mark.parametrize("block", [4, 7, 32], ids=["block-4", "block-7", "block-32"])
def test_signed_zeros_come_back_bit_for_bit(comm, block):
    K = with_pairs(spd_matrix(100), -0.0, 3)
    y = right_hand_side(100)
    alpha, before, after, _ = solve(comm, K, y, 1.0, block)
    assert relative_residual(K, y, alpha, 1.0) < 1e-14
    assert np.array_equal(bits(after), bits(before))


@pytest.mark.parametrize("block", [4, 7, 32], ids=["block-4", "block-7", "block-32"])
def test_signalling_nans_come_back_bit_for_bit_after_the_failure(comm, block):
    K = with_pairs(spd_matrix(100), SIGNALLING_NAN, 5)
    layout = corvalin_mpi.block_cyclic(comm, 100, block)
    K_local = local_block(K, layout)
    before = K_local.copy()
    assert np.isnan(SIGNALLING_NAN) and bits(np.array([SIGNALLING_NAN]))[0] == 0x7FF0000000000001
    with pytest.raises(RuntimeError, match="Cholesky decomposition failed"):
        corvalin_mpi.solve_cholesky(layout, K_local, right_hand_side(100))
    assert np.array_equal(bits(K_local), bits(before))
