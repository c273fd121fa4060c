"""Calls from several threads: no call of the module runs while another one is between its
first argument conversion and its return, and concurrent calls give the results that they
give one at a time."""

import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from conftest import calls, random_spd, run_python
from morvane import corvalin

WAIT = 30.0  # seconds; only reached when something is wrong


class Blocking:
    """An argument whose conversion waits, with the interpreter lock released, until the test
    lets it go: the point at which NumPy's own conversion of a large array would release it."""

    def __init__(self, value):
        self.value = np.asarray(value)
        self.entered = threading.Event()
        self.release = threading.Event()

    def __array__(self, dtype=None, copy=None):
        self.entered.set()
        assert self.release.wait(WAIT)
        return self.value

    def __float__(self):
        self.__array__()
        return float(self.value)


def call_while_converting(name, argument, blocking, other):
    """Runs `name` with `blocking` for `argument` on a thread of its own and, once its
    conversion has begun, `other` on another thread; whether `other` returned while the
    first call was still converting."""
    kwargs = calls(np.random.default_rng(1))[name] | {argument: blocking}
    with ThreadPoolExecutor(2) as pool:
        converting = pool.submit(getattr(corvalin, name), **kwargs)
        assert blocking.entered.wait(WAIT)
        waiting = pool.submit(other)
        try:
            overlapped = waiting.exception(timeout=0.5) is None
        except TimeoutError:
            overlapped = False
        blocking.release.set()
        converting.result(timeout=WAIT)
        waiting.result(timeout=WAIT)
    return overlapped


def solve_small_system():
    return corvalin.solve_cholesky(np.eye(3), np.ones(3))


FIRST_ARGUMENTS = [
    pytest.param(name, next(iter(kwargs)), id=name)
    for name, kwargs in calls(np.random.default_rng(0)).items()
]


@pytest.mark.parametrize("name, argument", FIRST_ARGUMENTS)
def test_no_call_runs_while_another_converts_its_first_argument(name, argument):
    value = calls(np.random.default_rng(1))[name][argument]
    assert not call_while_converting(name, argument, Blocking(value), solve_small_system)


def test_no_call_runs_while_another_converts_a_scalar():
    blocking = Blocking(0.5)
    assert not call_while_converting(
        "solve_cholesky", "regularize", blocking, lambda: corvalin.rfp_to_full(np.ones(3), 2)
    )


def test_a_conversion_never_reads_a_K_that_another_call_has_factorised(rng):
    # NumPy releases the interpreter lock while it copies a large transposed view; without
    # the module's lock, the other thread's solve_cholesky would factorise K meanwhile.
    n = 600
    K, y = random_spd(rng, n), rng.standard_normal(n)
    view = K.T[::-1, ::-1]
    expected = corvalin.full_to_rfp(view.copy(), "U")
    stop = threading.Event()

    def solve_repeatedly():
        while not stop.is_set():
            corvalin.solve_cholesky(K, y)

    with ThreadPoolExecutor(1) as pool:
        solving = pool.submit(solve_repeatedly)
        try:
            wrong = sum(
                corvalin.full_to_rfp(view, "U").tobytes() != expected.tobytes() for _ in range(40)
            )
        finally:
            stop.set()
        solving.result(timeout=WAIT)
    assert wrong == 0


def test_concurrent_calls_give_the_results_of_calls_made_one_at_a_time():
    rng = np.random.default_rng(7)
    work = [(name, kwargs) for _ in range(6) for name, kwargs in calls(rng).items()]

    def run(item):
        name, kwargs = item
        copies = {
            key: value.copy() if isinstance(value, np.ndarray) else value
            for key, value in kwargs.items()
        }
        return np.asarray(getattr(corvalin, name)(**copies)).tobytes()

    expected = [run(item) for item in work]
    with ThreadPoolExecutor(8) as pool:
        for _ in range(5):
            assert list(pool.map(run, work, timeout=WAIT)) == expected


NESTED_CALL = """
import numpy as np
from morvane import corvalin

class Nested:
    def __array__(self, dtype=None, copy=None):
        return corvalin.solve_cholesky([[4.0]], [2.0])  # a call inside a call's conversion

assert corvalin.solve_cholesky([[4.0]], Nested()).tolist() == [0.125]
print("returned")
"""


def test_a_conversion_may_call_the_module_on_its_own_thread():
    result = run_python(NESTED_CALL, timeout=60)
    assert result.stdout == "returned\n", result.stderr


# A child's start: another thread's call holds the module lock, converting its argument
# until `release` is set.
ANOTHER_THREAD_HOLDS_THE_LOCK = """
import os, signal, threading
import numpy as np
from morvane import corvalin

signal.signal(signal.SIGINT, signal.default_int_handler)  # none when started with it ignored
entered, release = threading.Event(), threading.Event()

class Blocking:
    def __array__(self, dtype=None, copy=None):
        entered.set()
        release.wait()
        return np.ones(1)

thread = threading.Thread(target=corvalin.solve_cholesky, args=([[1.0]], Blocking()))
thread.start()
entered.wait()
"""

FORK_WHILE_ANOTHER_THREAD_CONVERTS = (
    ANOTHER_THREAD_HOLDS_THE_LOCK
    + """
pid = os.fork()
if pid == 0:
    os._exit(0 if corvalin.solve_cholesky([[4.0]], [1.0]).tolist() == [0.25] else 1)
release.set()
thread.join()
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""
)


def test_a_forked_child_can_call_while_a_thread_of_its_parent_held_the_lock():
    result = run_python(FORK_WHILE_ANOTHER_THREAD_CONVERTS, timeout=60)
    assert result.stdout == "0\n", result.stderr  # the child did not hang


CTRL_C_WHILE_WAITING = (
    ANOTHER_THREAD_HOLDS_THE_LOCK
    + """
threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    corvalin.solve_cholesky([[4.0]], [1.0])  # waits for the other thread's call
except KeyboardInterrupt:
    print("KeyboardInterrupt")
release.set()
thread.join()
print(corvalin.solve_cholesky([[4.0]], [1.0]).tolist())
"""
)


def test_a_ctrl_c_interrupts_a_call_waiting_for_another():
    result = run_python(CTRL_C_WHILE_WAITING, timeout=60)
    assert result.stdout == "KeyboardInterrupt\n[0.25]\n", result.stderr
