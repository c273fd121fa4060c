"""full_to_rfp and rfp_to_full: RFP packing with `uplo` naming the caller's triangle."""

import ctypes
import itertools

import numpy as np
import pytest

from conftest import OPPOSITE, lapack_full, lapack_rfp, symmetric_from
from morvane import corvalin

S = [[1.0, 2.0, 3.0], [2.0, 4.0, 5.0], [3.0, 5.0, 6.0]]
B = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]]
LETTERS = list(itertools.product("UL", "NT"))


@pytest.mark.parametrize(
    "A, uplo, transr, expected",
    [
        ([[5.0]], "U", "N", [5.0]),
        ([[4.0, 2.0], [2.0, 3.0]], "U", "N", [3.0, 4.0, 2.0]),
        ([[4.0, 2.0], [2.0, 3.0]], "L", "N", [2.0, 3.0, 4.0]),
        (S, "U", "N", [1.0, 2.0, 3.0, 6.0, 4.0, 5.0]),
        (S, "L", "N", [2.0, 4.0, 1.0, 3.0, 5.0, 6.0]),
        (S, "U", "T", [1.0, 6.0, 2.0, 4.0, 3.0, 5.0]),
        (S, "L", "T", [2.0, 3.0, 4.0, 5.0, 1.0, 6.0]),
        (B, "U", "N", [1.0, 2.0, 3.0, 9.0, 5.0, 6.0]),
        (B, "L", "N", [4.0, 5.0, 1.0, 7.0, 8.0, 9.0]),
    ],
)
def test_worked_examples(A, uplo, transr, expected):
    packed = corvalin.full_to_rfp(A, uplo, transr)
    assert packed.tolist() == expected
    full = corvalin.rfp_to_full(packed, len(A), uplo, transr)
    np.testing.assert_array_equal(full, symmetric_from(A, uplo))


# Element (i, j) of the worked arrangements, in LAPACK's letters for a column-major matrix.
WORKED = {
    (3, "N", "U"): "01 11 00 02 12 22",
    (3, "N", "L"): "00 10 20 22 11 21",
    (3, "T", "U"): "01 02 11 12 00 22",
    (3, "T", "L"): "00 22 10 11 20 21",
    (4, "N", "U"): "02 12 22 00 01 03 13 23 33 11",
    (4, "N", "L"): "22 00 10 20 30 32 33 11 21 31",
    (4, "T", "U"): "02 03 12 13 22 23 00 33 01 11",
    (4, "T", "L"): "22 32 00 33 10 11 20 21 30 31",
}


@pytest.mark.parametrize("n, transr, lapack_uplo", WORKED)
def test_worked_arrangements(n, transr, lapack_uplo):
    # The caller's A[p][q] is LAPACK's element (q, p): number it so that value reads "ij".
    A = np.array([[10.0 * q + p for q in range(n)] for p in range(n)])
    packed = corvalin.full_to_rfp(A, OPPOSITE[lapack_uplo], transr)
    assert [f"{int(v):02d}" for v in packed] == WORKED[n, transr, lapack_uplo].split()


@pytest.mark.parametrize("n", [*range(1, 13), 31, 64, 101])
@pytest.mark.parametrize("uplo, transr", LETTERS)
def test_agrees_with_lapack_and_round_trips(rng, n, uplo, transr):
    A = rng.standard_normal((n, n))
    packed = corvalin.full_to_rfp(A, uplo, transr)
    np.testing.assert_array_equal(packed, lapack_rfp(A, uplo, transr))
    full = corvalin.rfp_to_full(packed, n, uplo, transr)
    np.testing.assert_array_equal(full, symmetric_from(A, uplo))
    np.testing.assert_array_equal(full, lapack_full(packed, n, uplo, transr))


def test_triangle_not_named_is_never_read():
    A = np.array(B)
    A[np.tril_indices(3, -1)] = np.nan
    assert corvalin.full_to_rfp(A).tolist() == [1.0, 2.0, 3.0, 9.0, 5.0, 6.0]


@pytest.mark.parametrize(
    "uplo, transr, same_as",
    [("l", "t", ("L", "T")), ("x", "q", ("U", "N")), ("U", "\u00e9", ("U", "N"))],
    ids=["lower-case", "others-are-defaults", "latin-1"],
)
def test_letters(uplo, transr, same_as):
    packed = corvalin.full_to_rfp(B, uplo, transr)
    assert packed.tolist() == corvalin.full_to_rfp(B, *same_as).tolist()
    assert corvalin.rfp_to_full(packed, 3, uplo, transr).tolist() == (
        corvalin.rfp_to_full(packed, 3, *same_as).tolist()
    )


def test_full_result_is_a_c_ordered_symmetric_array():
    full = corvalin.rfp_to_full(np.arange(1.0, 11.0), 4)
    assert full.shape == (4, 4)
    assert full.flags.c_contiguous and not full.flags.f_contiguous and full.flags.writeable
    assert full.ctypes.data % 64 == 0
    np.testing.assert_array_equal(full, full.T)


@pytest.mark.parametrize(
    "make",
    [
        np.asfortranarray,
        lambda a: a.astype(np.float32),
        lambda a: a.astype(np.int64),
        lambda a: a.tolist(),
    ],
    ids=["fortran", "float32", "int64", "list"],
)
def test_converted_arguments_give_the_same_result(make):
    A = make(np.array(B))
    before = np.array(A, copy=True)
    packed = corvalin.full_to_rfp(A)
    assert packed.tolist() == [1.0, 2.0, 3.0, 9.0, 5.0, 6.0]
    np.testing.assert_array_equal(np.array(A), before)
    ARF = make(packed)
    full = corvalin.rfp_to_full(ARF, 3)
    np.testing.assert_array_equal(full, symmetric_from(B, "U"))
    np.testing.assert_array_equal(np.array(ARF), np.array(packed, dtype=np.array(ARF).dtype))


@pytest.mark.parametrize(
    "shape, message",
    [
        ((3, 4), "A must be square (n x n)."),
        ((3,), "A must be square (n x n)."),
        ((2, 2, 2), "A must be square (n x n)."),
        ((0, 0), "dtrttf_ failed, info=-5"),
    ],
)
def test_full_to_rfp_errors(capfd, shape, message):
    with pytest.raises(RuntimeError) as caught:
        corvalin.full_to_rfp(np.ones(shape))
    assert str(caught.value) == message
    # LAPACK's XERBLA reports an illegal argument through C's stdout, which holds it in
    # its buffer when not a terminal: flushed now, it lands in the capture, not at exit.
    ctypes.CDLL(None).fflush(None)
    reported = capfd.readouterr().out
    # Only LAPACK's refusal prints; the binding's own checks run before LAPACK does.
    assert ("DTRTTF" in reported) == message.startswith("dtrttf_"), reported


@pytest.mark.parametrize(
    "ARF_shape, n, message",
    [
        ((2, 3), 0, "n must be > 0"),
        ((5,), -1, "n must be > 0"),
        ((3, 1), 2, "ARF must be a 1-D array."),
        ((4,), 2, "ARF length must be n*(n+1)/2."),
    ],
)
def test_rfp_to_full_errors(ARF_shape, n, message):
    with pytest.raises(RuntimeError) as caught:
        corvalin.rfp_to_full(np.ones(ARF_shape), n)
    assert str(caught.value) == message
