"""How array arguments arrive and how result arrays own their memory."""

import contextlib
import mmap
import re
import resource
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

from arguments import misaligned
from conftest import calls, run_python
from morvane import corvalin

K_LOGICAL = [[4.0, 1.0], [2.0, 3.0]]  # not symmetric: an in-place restore shows
Y = [1.0, 1.0]


@pytest.fixture
def result():
    return corvalin.solve_cholesky(np.array([[4.0, 2.0], [2.0, 3.0]]), Y, 1.0)


def test_result_array_owns_aligned_memory_through_a_capsule(result):
    assert result.dtype == np.float64
    assert result.flags.c_contiguous and result.flags.writeable
    assert not result.flags.owndata
    assert type(result.base).__name__ == "PyCapsule"
    assert result.ctypes.data % 64 == 0


def test_a_view_keeps_the_result_buffer_alive(result):
    view = result[1:]
    expected = view.copy()
    del result
    np.testing.assert_array_equal(view, expected)


class Subclass(np.ndarray):
    pass


@pytest.mark.parametrize(
    "make", [np.array, lambda K: np.array(K).view(Subclass)], ids=["ndarray", "subclass"]
)
def test_c_ordered_float64_argument_is_used_in_place(make):
    K = make(K_LOGICAL)
    corvalin.solve_cholesky(K, Y)
    assert K.tolist() == [[4.0, 1.0], [1.0, 3.0]]


@pytest.mark.parametrize(
    "make",
    [
        lambda: [row[:] for row in K_LOGICAL],
        lambda: np.array(K_LOGICAL, dtype=np.int64) * 1,
        lambda: np.asfortranarray(K_LOGICAL),
        lambda: np.array(K_LOGICAL).T.copy().T,
        lambda: np.array(K_LOGICAL, dtype=np.float32),
        lambda: np.array(K_LOGICAL, dtype=">f8"),
    ],
    ids=["list", "int64", "fortran", "transposed-view", "float32", "big-endian"],
)
def test_converted_arguments_are_copies(make):
    K = make()
    before = np.array(K, dtype=np.float64)
    alpha = corvalin.solve_cholesky(K, Y)
    # Every form is read as the same C-ordered matrix: the lower triangle as seen here.
    np.testing.assert_allclose(np.array([[4.0, 2.0], [2.0, 3.0]]) @ alpha, Y, rtol=1e-14)
    np.testing.assert_array_equal(np.array(K, dtype=np.float64), before)


def test_read_only_argument_that_is_overwritten_is_refused():
    K = np.array([[4.0, 2.0], [2.0, 3.0]])
    K.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        corvalin.solve_cholesky(K, Y)
    assert K.tolist() == [[4.0, 2.0], [2.0, 3.0]]


def test_complex_argument_is_cast_to_its_real_part():
    with pytest.warns(np.exceptions.ComplexWarning):
        alpha = corvalin.solve_cholesky(np.array([[4.0 + 5j]]), np.array([4.0 - 1j]))
    assert alpha.tolist() == [1.0]


@pytest.mark.parametrize(
    "K", [[["a", "b"], ["c", "d"]], [[1.0, 2.0], [3.0]]], ids=["strings", "ragged"]
)
def test_unconvertible_array_raises_type_error(K):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        corvalin.solve_cholesky(K, Y)


def test_none_becomes_a_zero_dimensional_array():
    with pytest.raises(RuntimeError, match=r"^K must be n x n\.$"):
        corvalin.solve_cholesky(None, Y)


@pytest.mark.parametrize("regularize", [1, np.float32(1.0), True], ids=["int", "float32", "bool"])
def test_numbers_convert_to_double(regularize):
    assert corvalin.solve_cholesky([[3.0]], [2.0], regularize).tolist() == [0.5]


@pytest.mark.parametrize("regularize", ["0.5", None], ids=["str", "None"])
def test_non_numbers_are_not_doubles(regularize):
    with pytest.raises(TypeError) as caught:
        corvalin.solve_cholesky([[3.0]], [2.0], regularize)
    assert str(caught.value) == (
        "solve_cholesky(): incompatible function arguments. The following argument types are "
        "supported:\n    1. (K: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], "
        "y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], "
        "regularize: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> "
        f"numpy.typing.NDArray[numpy.float64]\n\nInvoked with: [[3.0]], [2.0], {regularize!r}"
    )


@pytest.mark.parametrize(
    "uplo, expected",
    [
        ("U", [1.0, 2.0, 3.0, 9.0, 5.0, 6.0]),
        ("u", [1.0, 2.0, 3.0, 9.0, 5.0, 6.0]),
        (b"L", [4.0, 5.0, 1.0, 7.0, 8.0, 9.0]),
        ("\u00e9", [1.0, 2.0, 3.0, 9.0, 5.0, 6.0]),
    ],
    ids=["str", "lower-case", "bytes", "latin-1"],
)
def test_characters_convert(uplo, expected):
    B = np.arange(1.0, 10.0).reshape(3, 3)
    assert corvalin.full_to_rfp(B, uplo).tolist() == expected


@pytest.mark.parametrize(
    "uplo, message",
    [
        ("", "Cannot convert empty string to a character"),
        (None, "Cannot convert None to a character"),
        ("UP", "Expected a character, but multi-character string found"),
        ("\u03a9", "Character code point not in range(0x100)"),
    ],
    ids=["empty", "None", "two-characters", "beyond-latin-1"],
)
def test_unusable_characters_raise_value_error(uplo, message):
    with pytest.raises(ValueError) as caught:
        corvalin.full_to_rfp(np.eye(2), uplo)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "n",
    [
        3.0,
        2**31,
        2**70,
        "3",
        np.float32(3.7),
        np.float16(3.9),
        np.float64(3.0),
        Fraction(7, 2),
        Decimal("3.9"),
        np.array(3.5),
        np.array([3]),
    ],
    ids=[
        "float",
        "too-large",
        "far-too-large",
        "str",
        "float32",
        "float16",
        "float64",
        "fraction",
        "decimal",
        "0-d-float-array",
        "1-d-int-array",
    ],
)
def test_only_integers_are_ints(n):
    with pytest.raises(TypeError, match=r"^rfp_to_full\(\): incompatible function arguments"):
        corvalin.rfp_to_full(np.ones(6), n)


class Index:
    def __index__(self):
        return 3


@pytest.mark.parametrize(
    "n",
    [3, np.int64(3), np.uint8(3), np.array(3), Index()],
    ids=["int", "int64", "uint8", "0-d-int-array", "__index__"],
)
def test_integers_with_index_are_ints(n):
    assert corvalin.rfp_to_full(np.arange(1.0, 7.0), n).shape == (3, 3)


class Raising:
    """An argument whose conversion (by any of the three hooks) raises `error`."""

    def __init__(self, error):
        self.error = error

    def __array__(self, dtype=None, copy=None):
        raise self.error("raised while converting")

    __float__ = __index__ = __array__


ARGUMENT_KINDS = {
    "in-place-array": lambda bad: corvalin.solve_cholesky(bad, [1.0]),
    "array": lambda bad: corvalin.solve_cholesky([[1.0]], bad),
    "double": lambda bad: corvalin.solve_cholesky([[1.0]], [1.0], bad),
    "int": lambda bad: corvalin.rfp_to_full([1.0], bad),
}


@pytest.mark.parametrize("kind", ARGUMENT_KINDS)
@pytest.mark.parametrize(
    "error",
    [KeyboardInterrupt, SystemExit, RecursionError, MemoryError],
    ids=lambda error: error.__name__,
)
def test_interrupts_while_converting_propagate_as_themselves(kind, error):
    with pytest.raises(error, match="^raised while converting$"):
        ARGUMENT_KINDS[kind](Raising(error))


@pytest.mark.parametrize("kind", ARGUMENT_KINDS)
@pytest.mark.parametrize(
    "error",
    [TypeError, ValueError, OverflowError, ZeroDivisionError],
    ids=lambda error: error.__name__,
)
def test_other_errors_while_converting_mean_not_convertible(kind, error):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ARGUMENT_KINDS[kind](Raising(error))


# The children install Python's SIGINT handler themselves: a process started with SIGINT
# ignored (a CI job in the background) gets none, and a Ctrl-C would then do nothing.
CTRL_C_WHILE_CONVERTING = """
import os, signal
from morvane import corvalin

signal.signal(signal.SIGINT, signal.default_int_handler)

class Slow:
    def __array__(self, dtype=None, copy=None):
        os.kill(os.getpid(), signal.SIGINT)
        while True:
            pass

try:
    corvalin.solve_cholesky([[1.0]], Slow())
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""


def test_a_real_interrupt_while_converting_is_not_lost():
    result = run_python(CTRL_C_WHILE_CONVERTING, timeout=60)
    assert result.stdout == "KeyboardInterrupt\n", result.stderr


def vm_flags(address):
    """The VmFlags of the mapping of this process that holds `address` (/proc/self/smaps)."""
    inside = False
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if re.fullmatch(r"[0-9a-f]+-[0-9a-f]+", fields[0]):
                start, end = (int(bound, 16) for bound in fields[0].split("-"))
                inside = start <= address < end
            elif inside and fields[0] == "VmFlags:":
                return fields[1:]
    raise AssertionError(f"no mapping holds {address:#x}")


@pytest.fixture
def huge_page_advice():
    """Skips where the kernel does not take MADV_HUGEPAGE (no transparent huge pages)."""
    probe = mmap.mmap(-1, 4 << 20)
    try:
        probe.madvise(mmap.MADV_HUGEPAGE)
    except OSError:
        pytest.skip("the kernel refuses MADV_HUGEPAGE")
    finally:
        probe.close()


@pytest.mark.parametrize("n", [1024, 2048], ids=["8-MiB", "32-MiB"])
def test_large_results_are_advised_for_huge_pages(huge_page_advice, n):
    result = corvalin.rfp_to_full(np.zeros(n * (n + 1) // 2), n)
    # From the block's first page boundary on: its middle, where the kernel can map it.
    assert "hg" in vm_flags(result.ctypes.data + result.nbytes // 2)


def memory_kib(field="VmSize"):
    """The process's mapped memory of a kind, from /proc/self/status."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(f"{field}:"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc/self/status")


# Made once, so that the repeated calls below allocate only what the module does.
TWO_EQUAL_ROWS = np.zeros((2, 2**20))
TWO_EQUAL_ROWS[:, 0] = 1.0
PACKED_ORDER_1024 = np.zeros(1024 * 1025 // 2)


def failing_call_with_a_large_result():
    # DGELS fails on the equal rows, after an 8 MiB result buffer was made.
    with pytest.raises(RuntimeError, match=r"^DGELS failed, info=2$"):
        corvalin.solve_qr(TWO_EQUAL_ROWS, [1.0, 2.0])


def dropped_large_result():
    corvalin.rfp_to_full(PACKED_ORDER_1024, 1024)  # an 8 MiB result, released at once


@pytest.mark.parametrize(
    "call", [failing_call_with_a_large_result, dropped_large_result], ids=["failing", "dropped"]
)
def test_repeated_calls_leave_no_buffer_behind(call):
    call()  # one-time allocations of NumPy and pybind11
    before = memory_kib()
    for _ in range(32):
        call()
    # A buffer left behind per call would add 32 x 8 MiB.
    assert memory_kib() - before < 64 * 1024


ARRAY_ARGUMENTS = [
    pytest.param(name, argument, id=f"{name}-{argument}")
    for name, kwargs in calls(np.random.default_rng(0)).items()
    for argument, value in kwargs.items()
    if isinstance(value, np.ndarray)
]


def copies(kwargs):
    return {
        key: value.copy() if isinstance(value, np.ndarray) else value
        for key, value in kwargs.items()
    }


@pytest.mark.parametrize("name, argument", ARRAY_ARGUMENTS)
def test_misaligned_argument_gives_the_aligned_result(rng, name, argument):
    aligned = calls(rng)[name]
    shifted = copies(aligned)
    shifted[argument] = misaligned(shifted[argument])
    function = getattr(corvalin, name)
    expected = np.asarray(function(**aligned))
    result = np.asarray(function(**shifted))
    assert result.tobytes() == expected.tobytes()
    # K put back, K_rfp the factor, everything else untouched: as the aligned call left them.
    for key, value in aligned.items():
        if isinstance(value, np.ndarray):
            assert shifted[key].tobytes() == value.tobytes(), key


def cholesky_outcome(function, K, *args):
    """The result or the error message of a call, and K's bytes afterwards."""
    try:
        outcome = function(K, *args).tobytes()
    except RuntimeError as error:
        outcome = str(error)
    return outcome, K.tobytes()


@pytest.mark.parametrize(
    "function, K, y, ridge",
    [
        (corvalin.solve_cholesky, K_LOGICAL, Y, 0.0),
        (corvalin.solve_cholesky, [[1.0, 2.0], [2.0, 1.0]], Y, 0.0),
        (corvalin.solve_cholesky, [[1.0, 2.0], [2.0, 1.0]], [1.0], 0.0),
        (corvalin.cho_solve_rfp, [2.0, 3.0, 4.0], Y, 1.0),
        (corvalin.cho_solve_rfp, [4.0, 9.0, 1.0], Y, 0.0),
    ],
    ids=[
        "cholesky-non-symmetric",
        "cholesky-failing",
        "cholesky-shape-error",
        "rfp-solved",
        "rfp-failing",
    ],
)
@pytest.mark.parametrize(
    "make", [misaligned, lambda K: misaligned(K).view(Subclass)], ids=["ndarray", "subclass"]
)
def test_misaligned_in_place_argument_is_written_back(function, K, y, ridge, make):
    expected = cholesky_outcome(function, np.array(K), y, ridge)
    assert cholesky_outcome(function, make(np.array(K)), y, ridge) == expected


class WritesK:
    """A y whose conversion, after K's, writes `value` into K at `index`."""

    def __init__(self, K, index, value, y):
        self.K, self.index, self.value, self.y = K, index, value, y

    def __array__(self, dtype=None, copy=None):
        self.K[self.index] = self.value
        return np.array(self.y, dtype=np.float64)


@pytest.mark.parametrize(
    "function, K, index, value, y",
    [
        (corvalin.solve_cholesky, [[4.0, 2.0], [2.0, 3.0]], (0, 0), 9.0, Y),
        (corvalin.solve_cholesky, [[4.0, 2.0], [2.0, 3.0]], (0, 0), -1.0, Y),
        (corvalin.solve_cholesky, [[4.0, 2.0], [2.0, 3.0]], (0, 0), 9.0, [1.0]),
        (corvalin.solve_cholesky, [[4.0, 2.0, 1.0]], (0, 0), 9.0, Y),
        (corvalin.cho_solve_rfp, [2.0, 3.0, 4.0], 1, 9.0, Y),
        (corvalin.cho_solve_rfp, [2.0, 3.0, 4.0], 1, -1.0, Y),
        (corvalin.cho_solve_rfp, [2.0, 3.0, 4.0], 1, 9.0, [1.0, 1.0, 1.0]),
        (corvalin.cho_solve_rfp, [[2.0, 3.0, 4.0]], (0, 1), 9.0, Y),
    ],
    ids=[
        "cholesky-solved",
        "cholesky-failing",
        "cholesky-y-length",
        "cholesky-K-shape",
        "rfp-solved",
        "rfp-failing",
        "rfp-length",
        "rfp-not-1d",
    ],
)
def test_misaligned_in_place_argument_keeps_writes_made_while_arguments_convert(
    function, K, index, value, y
):
    outcomes = []
    for make in (np.array, lambda K: misaligned(np.array(K))):
        shifted = make(K)
        outcomes.append(cholesky_outcome(function, shifted, WritesK(shifted, index, value, y)))
    assert outcomes[1] == outcomes[0]


@pytest.mark.parametrize(
    "function, K",
    [
        (corvalin.solve_cholesky, [[4.0, 2.0], [2.0, 3.0]]),
        (corvalin.cho_solve_rfp, [2.0, 3.0, 4.0]),
    ],
    ids=["solve_cholesky", "cho_solve_rfp"],
)
def test_misaligned_read_only_in_place_argument_is_refused_as_an_aligned_one(function, K):
    messages = []
    for shifted in (np.array(K), misaligned(np.array(K))):
        shifted.flags.writeable = False
        with pytest.raises(ValueError) as caught:
            function(shifted, Y)
        messages.append(str(caught.value))
        assert shifted.tolist() == K
    assert messages == ["buffer source array is read-only"] * 2


# OpenBLAS kernels for older x86-64 processors that load doubles with aligned vector loads,
# and crashed on misaligned data: the dense factorisation from n = 3 (this one), the RFP one
# from n = 16 (all the others).
MISALIGNED_IN_AN_OLD_KERNEL = """
import sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from arguments import misaligned
from morvane import corvalin

n = 20
a = np.random.default_rng(1).standard_normal((n, n))
K = a @ a.T + n * np.eye(n)
y = np.ones(n)
for function, matrix in ((corvalin.solve_cholesky, K),
                         (corvalin.cho_solve_rfp, corvalin.full_to_rfp(K, uplo="L"))):
    expected = function(matrix.copy(), y)
    assert function(misaligned(matrix), misaligned(y)).tobytes() == expected.tobytes()
"""


def test_misaligned_arguments_reach_old_kernels_aligned():
    result = run_python(
        MISALIGNED_IN_AN_OLD_KERNEL,
        str(Path(__file__).parent),
        env={"OPENBLAS_CORETYPE": "Prescott"},
    )
    assert result.returncode == 0, result.stderr


def too_large_to_copy(value):
    """A read-only view of 512 GiB, of `value`'s rank, that conversion must copy (its strides
    are zero)."""
    return np.broadcast_to(1.0, (2**18, 2**18) if np.ndim(value) == 2 else (2**36,))


@contextlib.contextmanager
def private_memory_limited():
    """At most 1 GiB more of private memory while it lasts, so that the copy fails whatever
    the machine's overcommit policy (a size beyond the address space would make
    AddressSanitizer report an impossible request instead)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_DATA)
    resource.setrlimit(resource.RLIMIT_DATA, ((memory_kib("VmData") + 2**20) * 1024, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_DATA, (soft, hard))


@pytest.mark.parametrize("name, argument", ARRAY_ARGUMENTS)
def test_argument_that_cannot_get_its_memory_raises_memory_error(rng, name, argument):
    kwargs = calls(rng)[name]
    kwargs[argument] = too_large_to_copy(kwargs[argument])
    with private_memory_limited(), pytest.raises(MemoryError, match="^Unable to allocate"):
        getattr(corvalin, name)(**kwargs)
