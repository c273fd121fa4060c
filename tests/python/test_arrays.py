"""How array arguments arrive and how result arrays own their memory."""

import numpy as np
import pytest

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
    [("U", [1.0, 2.0, 3.0, 9.0, 5.0, 6.0]), ("u", [1.0, 2.0, 3.0, 9.0, 5.0, 6.0]),
     (b"L", [4.0, 5.0, 1.0, 7.0, 8.0, 9.0]), ("\u00e9", [1.0, 2.0, 3.0, 9.0, 5.0, 6.0])],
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


@pytest.mark.parametrize("n", [3.0, 2**31, "3"], ids=["float", "too-large", "str"])
def test_unusable_ints_raise_type_error(n):
    with pytest.raises(TypeError, match=r"^rfp_to_full\(\): incompatible function arguments"):
        corvalin.rfp_to_full(np.ones(6), n)


def test_index_like_int_is_accepted():
    assert corvalin.rfp_to_full(np.ones(6), np.int64(3)).shape == (3, 3)


def virtual_memory_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1])
    raise AssertionError("no VmSize in /proc/self/status")


def failing_call_with_a_large_result(A=np.zeros((2, 2**20))):
    A[:, 0] = 1.0  # two equal rows: DGELS fails, after an 8 MiB result buffer was made
    with pytest.raises(RuntimeError, match=r"^DGELS failed, info=2$"):
        corvalin.solve_qr(A, [1.0, 2.0])


def dropped_large_result(packed=np.zeros(1024 * 1025 // 2)):
    corvalin.rfp_to_full(packed, 1024)  # an 8 MiB result, released at once


@pytest.mark.parametrize(
    "call", [failing_call_with_a_large_result, dropped_large_result], ids=["failing", "dropped"]
)
def test_repeated_calls_leave_no_buffer_behind(call):
    call()  # one-time allocations of NumPy and pybind11
    before = virtual_memory_kib()
    for _ in range(32):
        call()
    # A buffer left behind per call would add 32 x 8 MiB.
    assert virtual_memory_kib() - before < 64 * 1024
