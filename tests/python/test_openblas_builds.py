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
