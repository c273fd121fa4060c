"""condition_number_ge: the LU-based estimate, for A as the caller indexes it (inf-norm)."""

import sys

import numpy as np
import pytest
import scipy.linalg.lapack as lapack

from morvane import corvalin


@pytest.mark.parametrize("n", [1, 4, 50])
def test_identity(n):
    assert corvalin.condition_number_ge(np.eye(n)) == 1.0


def test_scalar():
    assert corvalin.condition_number_ge([[-3.5]]) == pytest.approx(1.0, rel=1e-15)


def test_non_symmetric_gives_the_infinity_norm_estimate():
    A = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [5.0, 5.0, 1.0]])
    assert corvalin.condition_number_ge(A) == pytest.approx(121.0, rel=1e-12)


# 512: the LU scratch is exactly one huge page, which takes the aligned allocation.
@pytest.mark.parametrize("n", [2, 10, 80, 512])
def test_agrees_with_dgecon_and_bounds_the_exact_value(rng, n):
    A = rng.standard_normal((n, n))
    lu, _, info = lapack.dgetrf(A.T)
    assert info == 0
    rcond, info = lapack.dgecon(lu, np.linalg.norm(A.T, 1), norm="1")
    assert info == 0
    estimate = corvalin.condition_number_ge(A)
    assert estimate == pytest.approx(1.0 / rcond, rel=1e-10)
    # DGECON's estimate never exceeds the true condition number, and is rarely far below.
    exact = np.linalg.cond(A, np.inf)
    assert exact / 10 <= estimate <= exact * (1 + 1e-10)


def test_estimate_is_of_the_array_as_indexed_not_of_its_transpose(rng):
    # One heavy column: the 1-norm condition number, which a transposed reading would
    # estimate, is well above the infinity-norm one that bounds the estimate.
    A = rng.standard_normal((6, 6))
    A[:, 0] *= 1e3
    exact = np.linalg.cond(A, np.inf)
    assert np.linalg.cond(A, 1) > 1.5 * exact  # the fixture can show a transposition
    estimate = corvalin.condition_number_ge(A)
    assert exact / 10 <= estimate <= exact * (1 + 1e-10)


@pytest.mark.parametrize(
    "A, info", [(np.zeros((3, 3)), 1), ([[1.0, 2.0], [2.0, 4.0]], 2)], ids=["zero", "rank-one"]
)
def test_exactly_singular_raises(A, info):
    with pytest.raises(RuntimeError, match=rf"^DGETRF failed, info={info}$"):
        corvalin.condition_number_ge(A)


def test_ill_conditioned_returns_a_large_number():
    estimate = corvalin.condition_number_ge([[1.0, 1.0], [1.0, 1.0000000001]])
    assert 1e10 < estimate < 1e11


def test_zero_reciprocal_estimate_gives_the_largest_double():
    # Pivots of 1 and 1e-320 (subnormal): DGECON's estimate underflows to zero.
    estimate = corvalin.condition_number_ge([[1.0, 0.0], [0.0, 1e-320]])
    assert estimate == sys.float_info.max


@pytest.mark.parametrize(
    "make",
    [np.asfortranarray, lambda a: a.astype(np.int64), lambda a: a.tolist()],
    ids=["fortran", "int64", "list"],
)
def test_converted_argument_gives_the_same_result(make):
    A = np.array([[4.0, 1.0, 0.0], [2.0, 5.0, 3.0], [0.0, 7.0, 6.0]])
    converted = make(A)
    before = np.array(converted, copy=True)
    assert corvalin.condition_number_ge(converted) == corvalin.condition_number_ge(A)
    np.testing.assert_array_equal(np.array(converted), before)


@pytest.mark.parametrize(
    "shape, message",
    [
        ((0, 0), "n must be > 0"),
        ((2, 3), "A must be square (n x n)."),
        ((3,), "A must be square (n x n)."),
        ((2, 2, 2), "A must be square (n x n)."),
    ],
)
def test_shape_errors(shape, message):
    with pytest.raises(RuntimeError) as caught:
        corvalin.condition_number_ge(np.ones(shape))
    assert str(caught.value) == message
