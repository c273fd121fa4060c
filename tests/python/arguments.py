"""Array arguments made from a description (values, dtype, memory layout), the memory behind
them, and calls recorded as outcomes. Shared by the property-based tests and by the child
process that runs the calls which could hang."""

import pickle
import select
import subprocess
import sys
import tempfile
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np

LAYOUTS = ("C", "F", "strided", "reversed", "broadcast", "read-only", "misaligned")


def misaligned(values):
    """A writeable C-ordered copy of `values` one byte past an aligned address, which NumPy
    flags as not aligned (for elements wider than a byte)."""
    values = np.asarray(values)
    view = np.frombuffer(
        bytearray(values.nbytes + 1), dtype=values.dtype, offset=1, count=values.size
    ).reshape(values.shape)
    view[...] = values
    return view


@dataclass(frozen=True)
class ArraySpec:
    """An array argument: `values` cast to `dtype` and laid out in memory as `layout`.
    A complex argument gets `imaginary` as the imaginary part of every element."""

    values: np.ndarray
    dtype: str = "float64"
    layout: str = "C"
    imaginary: float = 0.0

    def build(self):
        values = self._cast()
        if self.layout == "C":
            return values
        if self.layout == "F":
            return np.asfortranarray(values)
        if self.layout == "strided":
            # Every other element of a larger array, whose gaps must never be read.
            padded = np.full(tuple(2 * extent for extent in values.shape), 7, dtype=values.dtype)
            view = padded[(slice(None, None, 2),) * values.ndim]
            view[...] = values
            return view
        if self.layout == "reversed":
            return np.flip(np.flip(values).copy())
        if self.layout == "broadcast":
            # Zero strides along the first axis: every row is the first one.
            return np.broadcast_to(values[:1], values.shape)
        if self.layout == "misaligned":
            return misaligned(values)
        assert self.layout == "read-only", self.layout
        values.flags.writeable = False
        return values

    def _cast(self):
        if self.dtype == "complex128":
            values = np.empty(self.values.shape, dtype=np.complex128)
            values.real = self.values
            values.imag = self.imaginary
            return values
        return self.values.astype(self.dtype)


class Memory:
    """The bytes behind an array: its elements and the rest of the array that owns them."""

    def __init__(self, array):
        self.array = array
        self.owner = array
        while isinstance(self.owner.base, np.ndarray):
            self.owner = self.owner.base
        self.bytes = self.owner.tobytes()
        self.content = array.copy()

    def changed(self):
        return self.owner.tobytes() != self.bytes

    def assert_written_only_through_the_array(self, expected=None):
        """The array holds `expected` bit for bit (anything when None), and no byte beside
        its elements changed."""
        if expected is not None:
            assert self.array.tobytes() == np.asarray(expected, dtype=self.array.dtype).tobytes()
        self.array[...] = self.content
        assert not self.changed()


@dataclass
class Outcome:
    """What a call did: returned `result`, or raised one of the clean exceptions."""

    result: object = None
    error: Exception | None = None


def outcome_of(function, *args, **kwargs):
    try:
        return Outcome(result=function(*args, **kwargs))
    except (RuntimeError, ValueError, TypeError) as error:
        return Outcome(error=error)


def call_with(function, specs, **kwargs):
    """The outcome of `function` on arguments built from `specs`, and the indices of the
    arguments whose memory the call changed."""
    arrays = [spec.build() for spec in specs]
    memories = [Memory(array) for array in arrays]
    outcome = outcome_of(function, *arrays, **kwargs)
    return outcome, [index for index, memory in enumerate(memories) if memory.changed()]


def serve():
    """The child's loop: makes each call read from standard input and answers with
    call_with's findings."""
    warnings.simplefilter("error")  # as the test suite runs
    warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
    from morvane import corvalin

    while True:
        try:
            name, specs, kwargs = pickle.load(sys.stdin.buffer)
        except EOFError:
            return
        pickle.dump(call_with(getattr(corvalin, name), specs, **kwargs), sys.stdout.buffer)
        sys.stdout.buffer.flush()


class Child:
    """A Python interpreter that makes calls for the tests, each one under a timeout, so
    that a call which never returns fails its test instead of freezing the suite."""

    def __init__(self):
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [
                sys.executable,
                "-c",
                "import sys; sys.path.insert(0, sys.argv[1]); import arguments; arguments.serve()",
                str(Path(__file__).parent),
            ],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.errors,
        )

    def call(self, name, specs, timeout, **kwargs):
        """call_with(corvalin.<name>, specs, **kwargs), made in the child."""
        pickle.dump((name, specs, kwargs), self.process.stdin)
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            self.process.kill()
            raise AssertionError(f"{name} did not return within {timeout} s")
        try:
            return pickle.load(self.process.stdout)
        except EOFError:
            raise AssertionError(f"the child died in {name}: {self.close()}") from None

    def close(self):
        """Ends the child; returns what it wrote besides its answers, and its exit status."""
        self.process.stdin.close()
        with self.process.stdout, self.errors:
            rest = self.process.stdout.read()
            status = self.process.wait()
            self.errors.seek(0)
            return rest + self.errors.read(), status
