"""solve_cholesky: (K + regularize*I) @ alpha = y, with K put back afterwards."""

import numpy as np
import pytest
import scipy.linalg

from conftest import assert_solves, random_spd
from morvane import corvalin


@pytest.mark.parametrize("n", [1, 2, 7, 64, 300])
@pytest.mark.parametrize("regularize", [0.0, 0.5])
def test_solves_regularised_system_and_restores_K(rng, n, regularize):
    K = random_spd(rng, n)
    y = rng.standard_normal(n)
    K_before, y_before = K.copy(), y.copy()
    alpha = corvalin.solve_cholesky(K, y, regularize)
    system = K_before + regularize * np.eye(n)
    assert_solves(system, alpha, y_before)
    reference = scipy.linalg.solve(system, y_before, assume_a="pos")
    np.testing.assert_allclose(alpha, reference, rtol=1e-10, atol=1e-14)
    np.testing.assert_array_equal(K, K_before)
    np.testing.assert_array_equal(y, y_before)


def test_scalar_system():
    K = np.array([[3.0]])
    assert corvalin.solve_cholesky(K, [2.0], 1.0).tolist() == [0.5]
    assert K.tolist() == [[3.0]]


def test_regularize_alone_makes_zero_matrix_solvable():
    assert corvalin.solve_cholesky(np.zeros((2, 2)), [3.0, -4.0], 1.0).tolist() == [3.0, -4.0]


def test_non_symmetric_K_is_read_through_its_lower_triangle():
    K = np.array([[4.0, 1.0], [2.0, 3.0]])
    alpha = corvalin.solve_cholesky(K, [1.0, 1.0])
    np.testing.assert_allclose(alpha, np.linalg.solve([[4.0, 2.0], [2.0, 3.0]], [1.0, 1.0]))
    assert K.tolist() == [[4.0, 1.0], [1.0, 3.0]]


@pytest.mark.parametrize(
    "K, regularize, info",
    [([[1.0, 2.0], [2.0, 1.0]], 0.0, 2), ([[2.0, 0.0], [0.0, 2.0]], -3.0, 1)],
    ids=["indefinite", "negative-regularize"],
)
def test_failed_factorisation_reports_info_and_puts_K_back(K, regularize, info):
    K = np.array(K)
    before = K.copy()
    with pytest.raises(RuntimeError, match=rf"^Cholesky decomposition failed, info={info}$"):
        corvalin.solve_cholesky(K, [1.0, 1.0], regularize)
    np.testing.assert_array_equal(K, before)


def test_retry_with_larger_regularize_after_failure(rng):
    K = np.array([[1.0, 2.0], [2.0, 1.0]])
    with pytest.raises(RuntimeError):
        corvalin.solve_cholesky(K, [1.0, 1.0])
    alpha = corvalin.solve_cholesky(K, [1.0, 1.0], 2.0)
    assert_solves(np.array([[3.0, 2.0], [2.0, 3.0]]), alpha, np.array([1.0, 1.0]))


@pytest.mark.parametrize(
    "K_shape, y_shape, message",
    [
        ((3,), (3,), "K must be n x n."),
        ((2, 3), (2,), "K must be n x n."),
        ((2, 2, 2), (2,), "K must be n x n."),
        ((2, 2), (3,), "y must have length n."),
        ((2, 2), (2, 1), "y must have length n."),
        ((0, 0), (0,), "n must be > 0"),
    ],
)
def test_shape_errors(K_shape, y_shape, message):
    with pytest.raises(RuntimeError) as caught:
        corvalin.solve_cholesky(np.ones(K_shape), np.ones(y_shape))
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "where, regularize, info",
    [((1, 1), 0.0, 2), ((2, 0), 0.0, 3), ((0, 0), 0.0, 1), (None, np.nan, 1)],
    ids=["diagonal", "lower-triangle", "first-pivot", "regularize"],
)
def test_nan_pivot_fails_and_puts_K_back(rng, where, regularize, info):
    K = random_spd(rng, 4)
    if where is not None:
        K[where] = np.nan
    before = K.copy()
    with pytest.raises(RuntimeError, match=rf"^Cholesky decomposition failed, info={info}$"):
        corvalin.solve_cholesky(K, np.ones(4), regularize)
    # Put back as after a solve: the triangle read, mirrored (the NaN in it included).
    np.testing.assert_array_equal(K, np.triu(before) + np.triu(before, 1).T)


def test_nan_beside_an_infinite_pivot_fails():
    # OpenBLAS scales the infinite pivot's row by 1/inf = 0 and loses the NaN there;
    # reference LAPACK divides, and the NaN reaches the next pivot.
    with pytest.raises(RuntimeError, match=r"^Cholesky decomposition failed, info=2$"):
        corvalin.solve_cholesky(np.array([[np.inf, 0.0], [np.nan, 0.0]]), np.ones(2), 1.0)
