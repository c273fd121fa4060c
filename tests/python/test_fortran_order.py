"""Fortran-ordered float64 arguments reach the kernels without NumPy's conversion, and give
bit for bit what the same matrix in C order gives."""

import tracemalloc

import numpy as np
import pytest

from conftest import random_spd
from morvane import corvalin


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


def misaligned_fortran(values):
    """A writeable Fortran-ordered copy of `values` one byte past an aligned address."""
    values = np.asarray(values, dtype=np.float64)
    memory = np.frombuffer(
        bytearray(values.nbytes + 1), dtype=np.float64, offset=1, count=values.size
    )
    view = memory.reshape(values.shape, order="F")
    view[...] = values
    return view


def read_only(values):
    values = np.asfortranarray(values)
    values.flags.writeable = False
    return values


def traced_peak(call):
    """The most memory that NumPy and Python held at once during `call`, beyond before it."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


# Each function with a matrix argument: its name, the matrix's shape, and the call with the
# matrix given. Orders across the conversions' tiles and blocks, odd and even, tall and wide.
def _rfp(uplo, transr):
    return lambda A, y: corvalin.full_to_rfp(A, uplo, transr)


CALLS = [
    *[
        pytest.param(_rfp(u, t), (n, n), id=f"full_to_rfp-{u}{t}-{n}")
        for u in "UL"
        for t in "NT"
        for n in (1, 2, 7, 130)
    ],
    pytest.param(lambda A, y: corvalin.solve_qr(A, y), (300, 37), id="solve_qr-tall"),
    pytest.param(lambda A, y: corvalin.solve_qr(A, y), (37, 300), id="solve_qr-wide"),
    pytest.param(lambda A, y: corvalin.solve_svd(A, y, 1e-12), (300, 37), id="solve_svd-tall"),
    pytest.param(lambda A, y: corvalin.solve_svd(A, y), (37, 300), id="solve_svd-wide"),
    pytest.param(lambda A, y: corvalin.condition_number_ge(A), (1, 1), id="condition-1"),
    pytest.param(lambda A, y: corvalin.condition_number_ge(A), (129, 129), id="condition-129"),
]


@pytest.mark.parametrize(
    "form",
    [np.asfortranarray, read_only, misaligned_fortran],
    ids=["writeable", "read-only", "misaligned"],
)
@pytest.mark.parametrize("call, shape", CALLS)
def test_fortran_order_gives_the_c_order_result_bit_for_bit(rng, call, shape, form):
    A = rng.standard_normal(shape)
    y = rng.standard_normal(shape[0])
    F = form(A)
    before = F.copy(order="F")
    expected = call(np.ascontiguousarray(A), y)
    assert np.array_equal(bits(call(F, y)), bits(expected))
    assert np.array_equal(bits(F), bits(before))


@pytest.mark.parametrize("call, shape", [c for c in CALLS if c.values[1][0] > 100])
def test_fortran_order_is_read_where_it_is(rng, call, shape):
    F = np.asfortranarray(rng.standard_normal(shape))
    y = rng.standard_normal(shape[0])
    call(F, y)  # NumPy's first use of anything is not this call's
    assert traced_peak(lambda: call(F, y)) < F.nbytes // 4


def test_non_finite_values_in_fortran_order_are_refused(rng):
    F = np.asfortranarray(rng.standard_normal((50, 20)))
    F[49, 19] = np.inf
    with pytest.raises(RuntimeError, match=r"^A contains NaN or infinity$"):
        corvalin.solve_qr(F, np.ones(50))


@pytest.mark.parametrize("n", [1, 2, 17, 300])
def test_symmetric_fortran_ordered_K_solves_as_c_order_bit_for_bit(rng, n):
    K = random_spd(rng, n)
    K = np.triu(K) + np.triu(K, 1).T  # symmetric bit for bit
    y = rng.standard_normal(n)
    expected = corvalin.solve_cholesky(K.copy(), y, 0.25)
    assert np.array_equal(
        bits(corvalin.solve_cholesky(np.asfortranarray(K), y, 0.25)), bits(expected)
    )


def test_non_symmetric_fortran_ordered_K_solves_as_its_c_ordered_copy(rng):
    K = random_spd(rng, 40) + np.triu(rng.standard_normal((40, 40)), 1)
    y = rng.standard_normal(40)
    expected = corvalin.solve_cholesky(K.copy(), y)  # which symmetrises the copy
    assert np.array_equal(bits(corvalin.solve_cholesky(np.asfortranarray(K), y)), bits(expected))


def _symmetric(rng, n):
    K = random_spd(rng, n)
    return np.triu(K) + np.triu(K, 1).T


def _symmetric_with_nan_payloads(rng, n):
    K = _symmetric(rng, n)
    K[0, 0] = np.uint64(0x7FF8_0000_0000_1234).view(np.float64)
    K[2, 1] = K[1, 2] = np.uint64(0x7FF0_0000_0000_0042).view(np.float64)  # signalling
    return K


def _not_positive_definite(rng, n):
    K = _symmetric(rng, n)
    K[n - 1, n - 1] = -1.0
    return K


def _not_symmetric(rng, n):
    return random_spd(rng, n) + np.triu(rng.standard_normal((n, n)), 1)


def _not_symmetric_by_the_sign_of_a_zero(rng, n):
    K = _symmetric(rng, n)
    K[3, 0], K[0, 3] = 0.0, -0.0
    return K


MATRICES = {
    "symmetric": _symmetric,
    "symmetric-nan-payloads": _symmetric_with_nan_payloads,
    "not-positive-definite": _not_positive_definite,
    "not-symmetric": _not_symmetric,
    "signed-zeros": _not_symmetric_by_the_sign_of_a_zero,
}
FORMS = {
    "writeable": np.asfortranarray,
    "read-only": read_only,
    "misaligned": misaligned_fortran,
}


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
@pytest.mark.parametrize("matrix", MATRICES.values(), ids=MATRICES.keys())
def test_fortran_ordered_K_is_left_unchanged(rng, matrix, form):
    n = 150
    K = form(matrix(rng, n))
    assert K.flags.f_contiguous and not K.flags.c_contiguous
    before = bits(K).copy()
    try:
        corvalin.solve_cholesky(K, rng.standard_normal(n), 0.5)
    except RuntimeError as error:
        assert str(error).startswith("Cholesky decomposition failed, info=")
    assert np.array_equal(bits(K), before)


def test_symmetric_fortran_ordered_K_is_worked_on_without_a_copy(rng):
    n = 256
    y = rng.standard_normal(n)
    symmetric = np.asfortranarray(_symmetric(rng, n))
    not_symmetric = np.asfortranarray(_not_symmetric(rng, n))
    corvalin.solve_cholesky(symmetric, y)
    assert traced_peak(lambda: corvalin.solve_cholesky(symmetric, y)) < symmetric.nbytes // 4
    # The measure sees the copy that any other K still takes.
    assert traced_peak(lambda: corvalin.solve_cholesky(not_symmetric, y)) >= not_symmetric.nbytes


def test_symmetry_is_tested_once_every_argument_has_converted(rng):
    n = 50
    K = np.asfortranarray(_symmetric(rng, n))
    y = rng.standard_normal(n)
    converted_K = []

    class WritesIntoK:
        """A y whose conversion makes K non-symmetric after K itself has converted."""

        def __array__(self, dtype=None, copy=None):
            K[3, 0] += 1.0
            converted_K.append(bits(K).copy())
            return y

    alpha = corvalin.solve_cholesky(K, WritesIntoK())
    assert np.array_equal(bits(K), converted_K[0])
    assert np.array_equal(bits(alpha), bits(corvalin.solve_cholesky(K.copy(order="C"), y)))


def test_a_fortran_ordered_K_made_read_only_while_y_converts_is_not_worked_on(rng):
    n = 256
    K = np.asfortranarray(_symmetric(rng, n))
    y = rng.standard_normal(n)
    before = bits(K).copy()

    class FreezesK:
        def __array__(self, dtype=None, copy=None):
            K.flags.writeable = False
            return y

    # The copy that any K the call may not write takes, instead of K's own memory.
    assert traced_peak(lambda: corvalin.solve_cholesky(K, FreezesK())) >= K.nbytes
    assert np.array_equal(bits(K), before)


def fortran(shape):
    return np.asfortranarray(np.arange(1.0, 1.0 + np.prod(shape)).reshape(shape))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: corvalin.full_to_rfp(fortran((2, 3))), "A must be square (n x n)."),
        (lambda: corvalin.full_to_rfp(fortran((2, 2, 2))), "A must be square (n x n)."),
        (lambda: corvalin.condition_number_ge(fortran((3, 2))), "A must be square (n x n)."),
        (lambda: corvalin.condition_number_ge(fortran((2, 2, 2))), "A must be square (n x n)."),
        (lambda: corvalin.solve_qr(fortran((2, 3, 2)), np.ones(2)), "A must be 2D (m x n)."),
        (
            lambda: corvalin.solve_svd(fortran((3, 2)), np.ones(2)),
            "y must be 1D with length m (rows of A).",
        ),
        (
            lambda: corvalin.solve_qr(fortran((3, 2)), fortran((3, 2))),
            "y must be 1D with length m (rows of A).",
        ),
        (lambda: corvalin.solve_cholesky(fortran((2, 3)), np.ones(2)), "K must be n x n."),
        (
            lambda: corvalin.solve_cholesky(
                np.asfortranarray(fortran((3, 3)) + fortran((3, 3)).T), np.ones(2)
            ),
            "y must have length n.",
        ),
        (
            lambda: corvalin.cho_solve_rfp(fortran((3, 2)), np.ones(2)),
            "K_rfp must be 1D RFP and y must be 1D",
        ),
        (lambda: corvalin.rfp_to_full(fortran((3, 2)), 2), "ARF must be a 1-D array."),
    ],
    ids=[
        "rfp-not-square",
        "rfp-3d",
        "condition-not-square",
        "condition-3d",
        "qr-3d",
        "svd-y-length",
        "qr-y-2d",
        "cholesky-not-square",
        "cholesky-symmetric-y-length",
        "cho-rfp-2d",
        "rfp-to-full-2d",
    ],
)
def test_shape_errors_in_fortran_order_are_those_of_c_order(call, message):
    with pytest.raises(RuntimeError) as error:
        call()
    assert str(error.value) == message
