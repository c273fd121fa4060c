"""cho_solve_rfp: (K + l2*I) @ alpha = y on the standard RFP arrangement, in place."""

import numpy as np
import pytest
import scipy.linalg
import scipy.linalg.lapack as lapack

from conftest import assert_solves, random_spd
from morvane import corvalin


@pytest.mark.parametrize("n", [1, 2, 5, 6, 63, 128])
@pytest.mark.parametrize("l2", [0.0, 0.75])
def test_solves_and_leaves_lapacks_factor(rng, n, l2):
    K = random_spd(rng, n)
    y = rng.standard_normal(n)
    packed = corvalin.full_to_rfp(K, uplo="L")
    regularised = packed + corvalin.full_to_rfp(l2 * np.eye(n), uplo="L")
    alpha = corvalin.cho_solve_rfp(packed, y, l2)
    system = K + l2 * np.eye(n)
    assert_solves(system, alpha, y)
    np.testing.assert_allclose(
        alpha, scipy.linalg.solve(system, y, assume_a="pos"), rtol=1e-10, atol=1e-14
    )
    factor, info = lapack.dpftrf(n, regularised, transr="N", uplo="U")
    assert info == 0
    np.testing.assert_allclose(packed, factor, rtol=1e-12, atol=1e-12 * np.sqrt(n))


def test_worked_example():
    packed = np.array([2.0, 3.0, 4.0])  # [[4, 2], [2, 3]], TRANSR 'N', UPLO 'U'
    np.testing.assert_allclose(
        corvalin.cho_solve_rfp(packed, [1.0, 1.0], 1.0), [0.125, 0.1875], rtol=1e-15
    )


def test_scalar_system_keeps_the_square_root():
    packed = np.array([9.0])
    assert corvalin.cho_solve_rfp(packed, [5.0], 16.0).tolist() == [0.2]
    assert packed.tolist() == [5.0]


def test_default_conversion_arrangement_is_read_as_another_matrix():
    packed = corvalin.full_to_rfp([[4.0, 2.0], [2.0, 3.0]])  # [3, 4, 2]: [[2, 3], [3, 4]]
    with pytest.raises(RuntimeError, match=r"^DPFTRF failed, info=2$"):
        corvalin.cho_solve_rfp(packed, [1.0, 1.0])


@pytest.mark.parametrize("l2", [0.0, -0.0, np.nan], ids=["zero", "negative-zero", "nan"])
def test_l2_that_is_not_a_nonzero_number_changes_nothing(l2):
    packed = np.array([2.0, 3.0, 4.0])
    expected = np.array([2.0, 3.0, 4.0])
    alpha = corvalin.cho_solve_rfp(packed, [1.0, 1.0], l2)
    factor, _ = lapack.dpftrf(2, expected, transr="N", uplo="U")
    np.testing.assert_allclose(packed, factor, rtol=1e-15)
    assert_solves(np.array([[4.0, 2.0], [2.0, 3.0]]), alpha, np.array([1.0, 1.0]))


@pytest.mark.parametrize("j, info", [(0, 1), (3, 4)], ids=["first", "last"])
def test_nan_pivot_fails(rng, j, info):
    K = random_spd(rng, 4)
    K[j, j] = np.nan
    with pytest.raises(RuntimeError, match=rf"^DPFTRF failed, info={info}$"):
        corvalin.cho_solve_rfp(corvalin.full_to_rfp(K, uplo="L"), np.ones(4))


def test_nan_beside_an_infinite_pivot_fails():
    S = np.eye(6) * 4.0
    S[0, 0] = np.inf
    S[1, 0] = S[0, 1] = np.nan
    with pytest.raises(RuntimeError, match=r"^DPFTRF failed, info=2$"):
        corvalin.cho_solve_rfp(corvalin.full_to_rfp(S, uplo="L"), np.ones(6))


def test_negative_l2_is_added():
    with pytest.raises(RuntimeError, match=r"^DPFTRF failed, info=1$"):
        corvalin.cho_solve_rfp(np.array([2.0, 3.0, 4.0]), [1.0, 1.0], -10.0)


def test_converted_copy_leaves_the_callers_array_alone():
    packed = np.array([2.0, 3.0, 4.0], dtype=np.float32)
    corvalin.cho_solve_rfp(packed, [1.0, 1.0], 1.0)
    assert packed.tolist() == [2.0, 3.0, 4.0]


def test_read_only_K_rfp_is_refused():
    packed = np.array([2.0, 3.0, 4.0])
    packed.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        corvalin.cho_solve_rfp(packed, [1.0, 1.0])


@pytest.mark.parametrize(
    "K_shape, y_shape, message",
    [
        ((3,), (3,), "K_rfp length must be n*(n+1)/2"),
        ((3, 1), (2,), "K_rfp must be 1D RFP and y must be 1D"),
        ((3,), (2, 1), "K_rfp must be 1D RFP and y must be 1D"),
        ((0,), (0,), "n must be > 0"),
    ],
)
def test_shape_errors(K_shape, y_shape, message):
    with pytest.raises(RuntimeError) as caught:
        corvalin.cho_solve_rfp(np.ones(K_shape), np.ones(y_shape))
    assert str(caught.value) == message


def test_length_of_y_beyond_lapacks_int_is_refused():
    # np.zeros maps its pages lazily: the 16 GiB are never touched.
    try:
        y = np.zeros(2**31)
    except MemoryError:
        pytest.skip("this machine does not overcommit 16 GiB of untouched memory")
    with pytest.raises(RuntimeError) as caught:
        corvalin.cho_solve_rfp(np.ones(3), y)
    assert str(caught.value) == (
        "y has an extent of 2147483648, more than 2147483647, the largest size LAPACK's "
        "32-bit interface takes"
    )
