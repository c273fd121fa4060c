"""The module takes whichever OpenBLAS build the system selects, as NumPy does: Debian's
pthread and OpenMP builds (one folder each) both work, in either order of import."""

import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

from morvane import corvalin

LIBRARY_DIR = pathlib.Path("/usr/lib/x86_64-linux-gnu")
# openblas_get_parallel() and threadpoolctl's threading layer of each build
BUILDS = [("pthread", 1, "pthreads"), ("openmp", 2, "openmp")]


def test_module_pins_no_openblas_folder():
    dynamic = subprocess.run(
        ["readelf", "--dynamic", corvalin.__file__], capture_output=True, text=True, check=True
    ).stdout
    search_paths = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r\w*path: \[(.*)\]", dynamic)
    assert [path for path in ":".join(search_paths).split(":") if "openblas" in path] == []
    assert "[libopenblas.so.0]" in dynamic


@pytest.mark.parametrize("build, parallel, layer", BUILDS, ids=[b[0] for b in BUILDS])
def test_import_before_numpy_uses_the_selected_build(build, parallel, layer):
    folder = LIBRARY_DIR / f"openblas-{build}"
    if not (folder / "libopenblas.so.0").exists():
        pytest.skip(f"no {folder}")
    script = textwrap.dedent(
        """
        import ctypes
        from morvane import corvalin
        import numpy as np
        from threadpoolctl import threadpool_info

        K = np.array([[4.0, 2.0], [2.0, 3.0]])
        alpha = corvalin.solve_cholesky(K, np.ones(2), 1.0)
        assert np.allclose((K + np.eye(2)) @ alpha, 1.0), alpha
        assert np.allclose(np.linalg.cholesky(K) @ np.linalg.cholesky(K).T, K)
        print(ctypes.CDLL("libopenblas.so.0").openblas_get_parallel())
        print(*sorted({pool["threading_layer"] for pool in threadpool_info()
                       if pool["internal_api"] == "openblas"}))
        """
    )
    env = dict(os.environ, LD_LIBRARY_PATH=str(folder))
    result = subprocess.run(
        [sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(parallel), layer]


# A child forked after OpenBLAS factorised on its threads, solving again: with the pthread
# build it finishes as it is; with the OpenMP build OpenBLAS's threads do not survive the
# fork (its first threaded call would wait for them until the alarm), and it finishes once
# OpenBLAS is limited to one thread in the child.
FORKED_CHILD = """
import os, signal, sys
import numpy as np
from threadpoolctl import threadpool_limits
from morvane import corvalin

n = 600
K = np.eye(n) * n + 0.5
corvalin.solve_cholesky(K, np.ones(n))
child = os.fork()
if child == 0:
    signal.alarm(60)
    if sys.argv[1] == "one-blas-thread":
        threadpool_limits(1, user_api="blas")
    alpha = corvalin.solve_cholesky(K, np.ones(n))
    os._exit(0 if np.allclose(K @ alpha, 1.0) else 1)
print(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
"""
FORKED_CHILD_CASES = [("pthread", "as-it-is"), ("openmp", "one-blas-thread")]


@pytest.mark.parametrize("build, child", FORKED_CHILD_CASES, ids=[c[0] for c in FORKED_CHILD_CASES])
def test_a_forked_child_solves_as_its_build_allows(build, child):
    folder = LIBRARY_DIR / f"openblas-{build}"
    if not (folder / "libopenblas.so.0").exists():
        pytest.skip(f"no {folder}")
    env = dict(os.environ, LD_LIBRARY_PATH=str(folder))
    result = subprocess.run(
        [sys.executable, "-W", "ignore", "-c", FORKED_CHILD, child],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0"]
