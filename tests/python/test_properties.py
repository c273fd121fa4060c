"""Properties of every call, over generated shapes, dtypes, memory layouts and values (NaN
and infinities included): it returns a result that NumPy or SciPy confirms, or raises one
of the module's own errors, and never hangs; and it leaves the caller's arrays as they
were, apart from what it writes in place by design."""

import re

import numpy as np
import pytest
import scipy.linalg.lapack as lapack
from hypothesis import example, given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from arguments import LAYOUTS, ArraySpec, Child, Memory, call_with, outcome_of
from conftest import (
    EPS,
    assert_least_squares,
    assert_solves,
    lapack_full,
    lapack_rfp,
    symmetric_from,
)
from morvane import corvalin

# The conversion casts complex arguments to their real part, and NumPy warns about it.
pytestmark = pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")

# Small integers make exactly singular matrices and repeated values likely. The floats keep
# away from the extremes, where the checks' own norms would overflow.
FINITE = st.one_of(st.integers(-3, 3).map(float), st.floats(1e-3, 100.0), st.floats(-100.0, -1e-3))
NON_FINITE = st.sampled_from([np.nan, np.inf, -np.inf])
DTYPES = ("float64", "float32", "int64", "complex128", "bool")
UPLO = st.sampled_from(["U", "L", "u", "l", "x"])
TRANSR = st.sampled_from(["N", "T", "n", "t", "q"])
# A call that has not returned by then never will: the sizes here take microseconds.
HANG_TIMEOUT = 20


@st.composite
def mostly(draw, usual, unusual):
    """`usual` in about seven examples of eight, else `unusual`."""
    return draw(usual if draw(st.sampled_from(range(8))) else unusual)


def shaped(shape, *wrong):
    return mostly(st.just(shape), st.sampled_from(wrong))


ORDERS = mostly(st.integers(1, 6), st.just(0))
RIDGES = mostly(
    st.one_of(st.just(0.0), st.floats(1e-3, 5.0)),
    st.one_of(st.floats(-5.0, -1e-3), st.sampled_from([-0.0, np.nan, np.inf, -np.inf])),
)


@st.composite
def finite_values(draw, shape):
    """Finite values; a square matrix is, in most examples, positive definite through its
    lower triangle (the one the dense Cholesky solve reads), with anything above."""
    values = draw(hnp.arrays(np.float64, shape, elements=FINITE))
    if len(shape) == 2 and shape[0] == shape[1] and draw(mostly(st.just(True), st.just(False))):
        definite = values @ values.T + shape[0] * np.eye(shape[0])
        values = np.where(np.tril(np.ones(shape, dtype=bool)), definite, values)
    return values


@st.composite
def with_non_finite(draw, values):
    """A copy of `values` with NaN or infinities in a few places (unless it is empty)."""
    values = values.copy()
    if values.size:
        places = st.tuples(*(st.integers(0, extent - 1) for extent in values.shape))
        for place in draw(st.lists(places, min_size=1, max_size=3)):
            values[place] = draw(NON_FINITE)
    return values


def spoiled(values):
    """`values`, or in about half the examples a copy with NaN or infinities in a few places."""
    return st.one_of(st.just(values), with_non_finite(values))


@st.composite
def arguments(draw, values, dtypes=DTYPES):
    """`values` as the caller's own C-ordered float64 array in half the examples (the one
    the module uses in place), else in any of the dtypes and memory layouts."""
    if draw(st.booleans()):
        return ArraySpec(values)
    dtype = draw(st.sampled_from(dtypes))
    if dtype in ("int64", "bool"):  # they hold no NaN or infinities
        values = np.where(np.isfinite(values), values, 0.0)
    imaginary = draw(st.sampled_from([0.5, np.nan, np.inf])) if dtype == "complex128" else 0.0
    return ArraySpec(values, dtype, draw(st.sampled_from(LAYOUTS)), imaginary)


def any_values(shape):
    return finite_values(shape).flatmap(spoiled)


def as_float64(argument):
    """The float64 array the module's conversion makes of an argument: NumPy's own cast."""
    return np.array(argument, dtype=np.float64)


def used_as_it_is(array):
    """Whether the conversion hands the caller's own array to the binding."""
    return array.dtype == np.float64 and array.flags.c_contiguous


def first_failed(checks):
    """The message of the first check that fails, in the order the module makes them."""
    return next((message for failed, message in checks if failed), None)


def assert_error(outcome, kind, message):
    assert type(outcome.error) is kind and str(outcome.error) == message, outcome


def info_of(outcome, *prefixes):
    """LAPACK's INFO in a failure that the module reports with one of the `prefixes`."""
    assert type(outcome.error) is RuntimeError, outcome
    pattern = "(?:" + "|".join(map(re.escape, prefixes)) + r")(-?\d+)"
    match = re.fullmatch(pattern, str(outcome.error))
    assert match, outcome
    return int(match[1])


def result_of(outcome):
    assert outcome.error is None, outcome
    return outcome.result


def assert_same_bits(actual, expected):
    assert actual.shape == expected.shape
    assert actual.tobytes() == np.ascontiguousarray(expected).tobytes()


def least_eigenvalue(D, order):
    return np.linalg.eigvalsh(D[:order, :order]).min() if order else np.inf


def assert_cholesky_outcome(outcome, D, y, prefix):
    """The outcome of a Cholesky solve of D alpha = y, D being the symmetric matrix that is
    factorised: a solution, or a failure at the column where reference LAPACK stops, the
    first whose pivot is NaN or not positive. Where D holds infinities, LAPACK's arithmetic
    decides whether it stops."""
    n = len(D)
    tolerance = 30 * n**1.5 * EPS * np.linalg.norm(np.where(np.isfinite(D), D, 0.0), 2)
    if outcome.error is None:
        # The limit of a growing diagonal: an unknown whose diagonal is +inf is 0, and its
        # row and column drop out, provided they are finite (a NaN or an infinity there
        # makes a later pivot NaN in reference LAPACK). What remains is finite and solved.
        alpha, pinned = outcome.result, np.diag(D) == np.inf
        pinned_rows = np.where(np.eye(n, dtype=bool), 0.0, D)[pinned]
        assert np.isfinite(pinned_rows).all(), (D, alpha)
        kept = D[np.ix_(~pinned, ~pinned)]
        assert np.isfinite(kept).all(), (D, alpha)
        assert (alpha[pinned] == 0.0).all(), (D, alpha)
        if len(kept):
            assert least_eigenvalue(kept, len(kept)) >= -tolerance
            assert_solves(kept, alpha[~pinned], y[~pinned], factor=20.0 * n)
        return
    j = info_of(outcome, prefix)
    if np.isinf(D).any():
        assert 1 <= j <= n
        return
    nan_columns = [column for column in range(n) if np.isnan(D[: column + 1, column]).any()]
    last = nan_columns[0] + 1 if nan_columns else n  # it stops there at the latest
    assert 1 <= j <= last, (D, j)
    # Stopping at j: the leading block of order j - 1 was factorised, and that of order j is
    # not positive definite to rounding, unless its last pivot is the first NaN one.
    assert (j == last and bool(nan_columns)) or least_eigenvalue(D, j) <= tolerance, (D, j)
    assert least_eigenvalue(D, j - 1) >= -tolerance, (D, j)


@st.composite
def cholesky_calls(draw):
    n = draw(ORDERS)
    K = draw(arguments(draw(any_values(draw(shaped((n, n), (n, n + 1), (n,)))))))
    y = draw(arguments(draw(finite_values(draw(shaped((n,), (n + 1,), (n, 1)))))))
    return K, y, draw(RIDGES)


def solve_with(solver, K_spec, y_spec, ridge):
    """Calls a Cholesky solver on arguments built from the specs; returns their float64
    values as the module sees them, K's memory and the outcome. y is never written."""
    K, y = K_spec.build(), y_spec.build()
    K_memory, y_memory = Memory(K), Memory(y)
    values = as_float64(K), as_float64(y)
    outcome = outcome_of(solver, K, y, ridge)
    assert not y_memory.changed()
    return *values, K_memory, outcome


def refused_before_the_kernel(outcome, K_memory, message):
    """Whether the call is refused before its kernel runs: by NumPy, for the caller's own
    read-only array that the kernel would overwrite, or by the binding with `message`.
    Nothing is written then."""
    K = K_memory.array
    if used_as_it_is(K) and not K.flags.writeable:
        assert type(outcome.error) is ValueError and "read-only" in str(outcome.error), outcome
    elif message:
        assert_error(outcome, RuntimeError, message)
    else:
        return False
    assert not K_memory.changed()
    return True


@given(call=cholesky_calls())
def test_solve_cholesky(call):
    K, y, K_memory, outcome = solve_with(corvalin.solve_cholesky, *call)
    n = len(K)
    if refused_before_the_kernel(
        outcome,
        K_memory,
        first_failed(
            [
                (K.ndim != 2 or K.shape != (n, n), "K must be n x n."),
                (y.shape != (n,), "y must have length n."),
                (n == 0, "n must be > 0"),
            ]
        ),
    ):
        return
    D = symmetric_from(K, "L")  # the lower triangle is the one factorised
    with np.errstate(invalid="ignore"):
        D[np.diag_indices(n)] += call[2]
    assert_cholesky_outcome(outcome, D, y, "Cholesky decomposition failed, info=")
    if used_as_it_is(K_memory.array):
        # Put back after the solve, failed or not: the upper triangle mirrored into the lower.
        K_memory.assert_written_only_through_the_array(symmetric_from(K_memory.content, "U"))
    else:
        assert not K_memory.changed()


@st.composite
def rfp_calls(draw):
    n = draw(ORDERS)
    length = n * (n + 1) // 2
    shape = draw(shaped((length,), (length + 1,), (length, 1)))
    if shape == (length,) and n > 0:
        # The standard arrangement of a symmetric matrix, as full_to_rfp(K, uplo="L") packs it.
        values = lapack_rfp(symmetric_from(draw(finite_values((n, n))), "L"), "L", "N")
    else:
        values = draw(finite_values(shape))
    K_rfp = draw(arguments(draw(spoiled(values))))
    y = draw(arguments(draw(finite_values(draw(shaped((n,), (n, 1)))))))
    return K_rfp, y, draw(RIDGES)


@given(call=rfp_calls())
def test_cho_solve_rfp(call):
    K_rfp, y, K_memory, outcome = solve_with(corvalin.cho_solve_rfp, *call)
    n, l2 = len(y), call[2]
    if refused_before_the_kernel(
        outcome,
        K_memory,
        first_failed(
            [
                (K_rfp.ndim != 1 or y.ndim != 1, "K_rfp must be 1D RFP and y must be 1D"),
                (len(K_rfp) != n * (n + 1) // 2, "K_rfp length must be n*(n+1)/2"),
                (n == 0, "n must be > 0"),
            ]
        ),
    ):
        return
    D = lapack_full(K_rfp, n, "L", "N")
    if l2 < 0.0 or l2 > 0.0:  # a zero of either sign, or NaN, leaves K as it is
        with np.errstate(invalid="ignore"):
            D[np.diag_indices(n)] += l2
    assert_cholesky_outcome(outcome, D, y, "DPFTRF failed, info=")
    if not used_as_it_is(K_memory.array):
        assert not K_memory.changed()
        return
    if outcome.error is None:  # else it holds what the failed DPFTRF left
        factor, info = lapack.dpftrf(n, lapack_rfp(D, "L", "N"), transr="N", uplo="U")
        assert info == 0
        np.testing.assert_allclose(K_memory.array, factor, rtol=1e-12, atol=1e-12 * np.sqrt(n))
    K_memory.assert_written_only_through_the_array()


def caller_letters(uplo, transr):
    """The triangle (in the caller's indexing) and the arrangement that the letters name."""
    return "L" if uplo in "Ll" else "U", "T" if transr in "Tt" else "N"


@st.composite
def full_matrices(draw):
    # From order 1: LAPACK prints its illegal-argument report for an empty matrix.
    n = draw(st.integers(1, 6))
    return draw(arguments(draw(any_values(draw(shaped((n, n), (n, n + 1), (n,), (0, n)))))))


@given(spec=full_matrices(), uplo=UPLO, transr=TRANSR)
def test_full_to_rfp(spec, uplo, transr):
    A = spec.build()
    values, memory = as_float64(A), Memory(A)
    outcome = outcome_of(corvalin.full_to_rfp, A, uplo, transr)
    assert not memory.changed()
    if values.ndim != 2 or values.shape[0] != values.shape[1]:
        assert_error(outcome, RuntimeError, "A must be square (n x n).")
        return
    assert_same_bits(result_of(outcome), lapack_rfp(values, *caller_letters(uplo, transr)))


@st.composite
def rfp_to_full_calls(draw):
    n = draw(st.integers(-1, 6))
    length = max(n, 0) * (n + 1) // 2
    shape = draw(shaped((length,), (length + 1,), (length, 1)))
    return n, draw(arguments(draw(any_values(shape))))


@given(call=rfp_to_full_calls(), uplo=UPLO, transr=TRANSR)
def test_rfp_to_full(call, uplo, transr):
    n, spec = call
    ARF = spec.build()
    values, memory = as_float64(ARF), Memory(ARF)
    outcome = outcome_of(corvalin.rfp_to_full, ARF, n, uplo, transr)
    assert not memory.changed()
    message = first_failed(
        [
            (n <= 0, "n must be > 0"),
            (values.ndim != 1, "ARF must be a 1-D array."),
            (len(values) != n * (n + 1) // 2, "ARF length must be n*(n+1)/2."),
        ]
    )
    if message:
        assert_error(outcome, RuntimeError, message)
        return
    full = result_of(outcome)
    assert full.flags.c_contiguous
    assert_same_bits(full, lapack_full(values, n, *caller_letters(uplo, transr)))


@st.composite
def square_matrices(draw):
    n = draw(ORDERS)
    return draw(arguments(draw(any_values(draw(shaped((n, n), (n, n + 1), (n,)))))))


@given(spec=square_matrices())
def test_condition_number_ge(spec):
    A = spec.build()
    values, memory = as_float64(A), Memory(A)
    outcome = outcome_of(corvalin.condition_number_ge, A)
    assert not memory.changed()
    n = len(values)
    message = first_failed(
        [
            (values.ndim != 2 or values.shape != (n, n), "A must be square (n x n)."),
            (n == 0, "n must be > 0"),
        ]
    )
    if message:
        assert_error(outcome, RuntimeError, message)
        return
    if not np.isfinite(values).all():
        # No estimate for NaN or infinities: DGECON refuses their norm, unless DGETRF has
        # met an exactly zero pivot before.
        assert (
            str(outcome.error) == "DGECON failed, info=-5"
            or 1 <= info_of(outcome, "DGETRF failed, info=") <= n
        ), outcome
        return
    sigma = np.linalg.svd(values, compute_uv=False)
    if sigma[-1] <= 50 * n * EPS * sigma[0]:  # singular to rounding: either may report it
        if outcome.error is not None:
            assert 1 <= info_of(outcome, "DGETRF failed, info=", "DGECON failed, info=") <= n
        return
    estimate, exact = result_of(outcome), np.linalg.cond(values, np.inf)
    assert estimate >= 1.0 - 1e-12
    if sigma[0] < 1e8 * sigma[-1]:
        # DGECON's estimate of A's infinity-norm condition number (the 1-norm one of the
        # transpose, which is what the kernel reads) never exceeds it, and is rarely far off.
        assert exact / (10 * n) <= estimate <= exact * (1 + 1e-6)


def least_squares_error(A, y):
    """The message the module refuses A and y with, in the order it tests them, if any."""
    return first_failed(
        [
            (A.ndim != 2, "A must be 2D (m x n)."),
            (y.shape != (len(A),), "y must be 1D with length m (rows of A)."),
            (A.size == 0, "m and n must be > 0"),
            (not np.isfinite(A).all(), "A contains NaN or infinity"),
            (not np.isfinite(y).all(), "y contains NaN or infinity"),
        ]
    )


@st.composite
def least_squares_calls(draw, non_finite=False):
    """A and y; with `non_finite`, NaN or infinities in A, in y or in both, in a dtype that
    keeps them."""
    m, n = draw(st.integers(0, 7)), draw(st.integers(0, 7))
    A = draw(finite_values(draw(shaped((m, n), (m,), (m, n, 1)))))
    y = draw(finite_values(draw(shaped((m,), (m + 1,), (m, 1)))))
    if not non_finite:
        return [draw(arguments(A)), draw(arguments(y))]
    A, y = draw(
        st.one_of(
            st.tuples(with_non_finite(A), st.just(y)),
            st.tuples(st.just(A), with_non_finite(y)),
            st.tuples(with_non_finite(A), with_non_finite(y)),
        )
    )
    floating = ("float64", "float32", "complex128")
    return [draw(arguments(A, floating)), draw(arguments(y, floating))]


def assert_minimum_norm(A, x):
    """Where A has fewer rows than columns and a well-determined row space, x lies in it."""
    m, n = A.shape
    _, sigma, vt = np.linalg.svd(A)
    if m < n and sigma[-1] > 1e-8 * sigma[0]:
        rows = vt[:m]
        off = np.linalg.norm(x - rows.T @ (rows @ x))
        assert off <= 100 * n * (sigma[0] / sigma[-1]) * EPS * np.linalg.norm(x)


LEAST_SQUARES = pytest.mark.parametrize("name", ["solve_qr", "solve_svd"])


def assert_least_squares_outcome(name, outcome, A, y):
    """A refusal with the module's message, or a least-squares solution of minimum norm;
    solve_qr needs A of full rank."""
    message = least_squares_error(A, y)
    if message:
        assert_error(outcome, RuntimeError, message)
        return
    sigma = np.linalg.svd(A, compute_uv=False)
    if name == "solve_qr" and sigma[-1] <= 10 * A.size * EPS * sigma[0]:
        # DGELS stops only at an exactly zero diagonal element of its triangular factor, and
        # otherwise returns whatever the nearly singular factor gives.
        if outcome.error is not None:
            assert 1 <= info_of(outcome, "DGELS failed, info=") <= len(sigma)
        return
    x = result_of(outcome)
    assert x.shape == (A.shape[1],)
    assert_least_squares(A, x, y)
    assert_minimum_norm(A, x)


def as_float64_arguments(specs):
    return [as_float64(spec.build()) for spec in specs]


@LEAST_SQUARES
@given(specs=least_squares_calls(), rcond=st.sampled_from([None, 0.0, -1.0]))
def test_least_squares(name, specs, rcond):
    kwargs = {} if name == "solve_qr" or rcond is None else {"rcond": rcond}
    outcome, changed = call_with(getattr(corvalin, name), specs, **kwargs)
    assert changed == []
    assert_least_squares_outcome(name, outcome, *as_float64_arguments(specs))


@pytest.fixture(scope="module")
def child():
    child = Child()
    yield child
    # It wrote nothing besides its answers: no LAPACK report of an illegal argument.
    assert child.close() == (b"", 0)


def fixed_non_finite_cases():
    """Every shape kind (square, tall, wide) with NaN or an infinity in A, in y, or in both."""
    # (position in A, value), (position in y, value)
    places = [
        ((1, 2), np.nan, None, None),
        ((0, 0), np.inf, None, None),
        ((2, 1), -np.inf, None, None),
        (None, None, 2, np.nan),
        (None, None, 0, np.inf),
        ((0, 1), np.nan, 1, np.inf),
    ]
    for shape in ((4, 4), (6, 3), (3, 6)):
        for A_at, A_value, y_at, y_value in places:
            A = np.random.default_rng(1).standard_normal(shape)
            y = np.ones(shape[0])
            if A_at is not None:
                A[A_at] = A_value
            if y_at is not None:
                y[y_at] = y_value
            yield [ArraySpec(A), ArraySpec(y)]


def with_examples(cases):
    def decorate(test):
        for specs in cases:
            test = example(specs=specs)(test)
        return test

    return decorate


@LEAST_SQUARES
@given(specs=least_squares_calls(non_finite=True))
@with_examples(fixed_non_finite_cases())
def test_non_finite_least_squares_input_is_refused_without_hanging(child, name, specs):
    # In a child process: an infinity in A once made DGELSD loop forever, with the
    # interpreter lock held.
    outcome, changed = child.call(name, specs, HANG_TIMEOUT)
    assert changed == []
    assert_least_squares_outcome(name, outcome, *as_float64_arguments(specs))
