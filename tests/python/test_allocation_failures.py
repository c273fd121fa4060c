"""When the module's own memory runs out: a result array or a kernel's scratch that cannot be
allocated raises MemoryError, leaves the arguments as they were, and the next call works."""

import json

import pytest

from conftest import run_python

# Runs in a child, so that an allocation of OpenBLAS's own that meets the limit (which ends
# the process) cannot take the test run with it. Small calls first, which set OpenBLAS and
# the thread pools up (GNU OpenMP ends the process when it cannot start a thread), and the
# large arguments; then the private memory may grow by `headroom` bytes only,
# less than the allocation under test needs, whatever the machine's overcommit policy; the
# same small call afterwards shows that the failure left nothing behind (a lock, a state).
CHILD = r"""
import json, resource, sys
import numpy as np
from morvane import corvalin

def private_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmData:"):
                return int(line.split()[1]) * 1024

name, headroom, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(7)
make = {
    "rfp_to_full": lambda n: [rng.standard_normal(n * (n + 1) // 2), n],
    "full_to_rfp": lambda n: [rng.standard_normal((n, n))],
    "solve_qr": lambda n: [rng.standard_normal((n, n // 2)), rng.standard_normal(n)],
    "solve_svd": lambda n: [rng.standard_normal((n // 2, n)), rng.standard_normal(n // 2)],
    "condition_number_ge": lambda n: [rng.standard_normal((n, n))],
    # Not symmetric: the module copies it, into scratch taken when the kernel is to run.
    "solve_cholesky": lambda n: [np.asfortranarray(np.eye(n) + np.triu(np.ones((n, n)), 1)),
                                 rng.standard_normal(n)],
}[name]
function = getattr(corvalin, name)
small = make(8)
expected = function(*small)
function(*make(256))  # starts the thread pools that the large call's copies may use
arguments = make(n)
before = [np.copy(argument) for argument in arguments]
soft, hard = resource.getrlimit(resource.RLIMIT_DATA)
resource.setrlimit(resource.RLIMIT_DATA, (private_bytes() + headroom, hard))
try:
    function(*arguments)
    raised = None
except BaseException as error:
    raised = f"{type(error).__name__}: {error}"
resource.setrlimit(resource.RLIMIT_DATA, (soft, hard))
print(json.dumps({
    "raised": raised,
    "intact": all(np.array_equal(a, b) for a, b in zip(arguments, before)),
    "again": bool(np.array_equal(function(*small), expected)),
}))
"""

N = 2048
HEADROOM = 8 << 20  # half of the allocation that must fail, or less

ALLOCATIONS = [
    pytest.param("rfp_to_full", id="result-of-rfp_to_full"),  # n x n doubles, 32 MiB
    pytest.param("full_to_rfp", id="result-of-full_to_rfp"),  # n(n+1)/2 doubles, 16 MiB
    # The column-major copy of A, 16 MiB, for m > n and for m < n.
    pytest.param("solve_qr", id="scratch-of-solve_qr"),
    pytest.param("solve_svd", id="scratch-of-solve_svd"),
    pytest.param("condition_number_ge", id="scratch-of-condition_number_ge"),
]


@pytest.mark.parametrize("name", ALLOCATIONS)
def test_failed_allocation_raises_memory_error_and_leaves_arguments_intact(name):
    child = run_python(CHILD, name, str(HEADROOM), str(N))
    assert child.returncode == 0, child.stderr
    outcome = json.loads(child.stdout)
    # The module's own allocations, not NumPy's ("Unable to allocate ..."), which would mean
    # that an argument was converted.
    assert outcome == {"raised": "MemoryError: std::bad_alloc", "intact": True, "again": True}


def test_a_fortran_ordered_K_without_memory_for_its_copy_gets_numpys_memory_error():
    # Scratch of n x n doubles, 32 MiB; failing that, NumPy's conversion, as any K that the
    # module cannot have is converted, and its MemoryError.
    child = run_python(CHILD, "solve_cholesky", str(HEADROOM), str(N))
    assert child.returncode == 0, child.stderr
    outcome = json.loads(child.stdout)
    assert outcome["raised"].startswith("MemoryError: Unable to allocate 32.0 MiB")
    assert outcome["intact"] and outcome["again"]
