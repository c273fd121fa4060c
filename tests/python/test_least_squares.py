"""solve_qr and solve_svd: least squares and minimum-norm solutions of A as laid out."""

import numpy as np
import pytest

from conftest import EPS, assert_least_squares
from morvane import corvalin

SOLVERS = {"qr": corvalin.solve_qr, "svd": corvalin.solve_svd}


@pytest.fixture(params=SOLVERS.values(), ids=SOLVERS.keys())
def solve(request):
    return request.param


@pytest.mark.parametrize("m, n", [(5, 3), (200, 40), (3, 3), (40, 40), (100, 33)])
def test_overdetermined_and_square(rng, solve, m, n):
    A = rng.standard_normal((m, n))
    y = rng.standard_normal(m)
    x = solve(A, y)
    assert x.shape == (n,)
    assert_least_squares(A, x, y)
    np.testing.assert_allclose(x, np.linalg.lstsq(A, y)[0], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("m, n", [(2, 4), (30, 90)])
def test_underdetermined_gives_minimum_norm(rng, solve, m, n):
    A = rng.standard_normal((m, n))
    y = rng.standard_normal(m)
    x = solve(A, y)
    assert x.shape == (n,)
    assert np.linalg.norm(A @ x - y) <= 50 * n * EPS * np.linalg.norm(A, 2) * np.linalg.norm(x)
    # The minimum-norm solution lies in the row space of A.
    np.testing.assert_allclose(x, np.linalg.lstsq(A, y)[0], rtol=1e-9, atol=1e-12)


def rank_deficient():
    A = np.array([[1.0, 0.0, 2.0], [3.0, 0.0, 1.0], [0.0, 0.0, 1.0], [1.0, 0.0, 1.0]])
    return A, np.array([1.0, 2.0, 3.0, 4.0])


def test_qr_refuses_rank_deficient_A():
    A, y = rank_deficient()
    with pytest.raises(RuntimeError, match=r"^DGELS failed, info=2$"):
        corvalin.solve_qr(A, y)


def test_svd_gives_minimum_norm_solution_at_effective_rank():
    A, y = rank_deficient()
    x = corvalin.solve_svd(A, y)
    assert np.isfinite(x).all() and abs(x[1]) <= 1e-14
    np.testing.assert_allclose(x, np.linalg.lstsq(A, y)[0], rtol=1e-12, atol=1e-14)


def test_rcond_default_equals_zero_and_negative_is_accepted(rng):
    A = rng.standard_normal((6, 4))
    y = rng.standard_normal(6)
    default = corvalin.solve_svd(A, y)
    np.testing.assert_array_equal(default, corvalin.solve_svd(A, y, 0.0))
    np.testing.assert_array_equal(default, corvalin.solve_svd(A, y, -1.0))


@pytest.mark.parametrize(
    "A, y, message",
    [
        (np.diag([1.0, 2e-17]), [1.0, 1.0], "rcond is NaN"),  # rcond=0 drops the 2e-17
        (np.ones((0, 2)), np.ones(0), "m and n must be > 0"),
        (np.diag([np.nan, 1.0]), [1.0, 1.0], "A contains NaN or infinity"),
        (np.eye(2), [1.0, np.inf], "y contains NaN or infinity"),
    ],
    ids=["rcond", "empty-A", "nan-in-A", "infinity-in-y"],
)
def test_nan_rcond_is_refused_after_the_other_checks(A, y, message):
    with pytest.raises(RuntimeError) as caught:
        corvalin.solve_svd(A, y, rcond=np.nan)
    assert str(caught.value) == message


def test_large_rcond_truncates_the_rank(rng):
    U, _ = np.linalg.qr(rng.standard_normal((8, 8)))
    V, _ = np.linalg.qr(rng.standard_normal((5, 5)))
    sigma = np.array([10.0, 5.0, 1.0, 1e-3, 1e-6])
    A = U[:, :5] @ np.diag(sigma) @ V.T
    y = rng.standard_normal(8)
    x = corvalin.solve_svd(A, y, rcond=0.05)  # keeps 10, 5 and 1
    truncated = V[:, :3] @ ((U[:, :3].T @ y) / sigma[:3])
    np.testing.assert_allclose(x, truncated, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize(
    "make",
    [np.asfortranarray, lambda a: np.rint(a * 10).astype(np.int64), lambda a: a.tolist()],
    ids=["fortran", "int64", "list"],
)
def test_converted_A_gives_the_same_result(rng, solve, make):
    A = make(rng.standard_normal((7, 3)))
    y = rng.standard_normal(7)
    before = np.array(A, copy=True)
    expected = solve(np.ascontiguousarray(A, dtype=np.float64), y)
    np.testing.assert_array_equal(solve(A, y), expected)
    np.testing.assert_array_equal(np.array(A), before)


@pytest.mark.parametrize("A", [np.ones((4, 3)), rank_deficient()[0]], ids=["ok", "failing"])
def test_caller_arrays_are_unchanged(solve, A):
    y = np.arange(4.0)
    A_before, y_before = A.copy(), y.copy()
    try:
        solve(A, y)
    except RuntimeError:
        pass
    np.testing.assert_array_equal(A, A_before)
    np.testing.assert_array_equal(y, y_before)


@pytest.mark.parametrize(
    "A_shape, y_shape, message",
    [
        ((3,), (3,), "A must be 2D (m x n)."),
        ((2, 2, 2), (2,), "A must be 2D (m x n)."),
        ((3, 2), (3, 1), "y must be 1D with length m (rows of A)."),
        ((3, 2), (2,), "y must be 1D with length m (rows of A)."),
        ((0, 3), (0,), "m and n must be > 0"),
        ((3, 0), (3,), "m and n must be > 0"),
        (
            (0, 2**31 + 1),
            (0,),
            "A has an extent of 2147483649, more than 2147483647, the "
            "largest size LAPACK's 32-bit interface takes",
        ),
    ],
)
def test_shape_errors(solve, A_shape, y_shape, message):
    with pytest.raises(RuntimeError) as caught:
        solve(np.ones(A_shape), np.ones(y_shape))
    assert str(caught.value) == message


def test_huge_finite_values_are_accepted(solve):
    # Their sum overflows to infinity; the values themselves are finite.
    A = np.array([[1e308], [1e308]])
    x = solve(A, np.array([1.0, 1.0]))
    np.testing.assert_allclose(x, [1e-308], rtol=1e-12)
