"""A user's typed script: ./dev test runs it and checks it with mypy --strict.

The result types are asserted; each misuse at the end is an error that mypy must
report, since --strict's warn_unused_ignores fails on an ignore that is not needed.
"""

from typing import assert_type

import numpy as np
import numpy.typing as npt

import morvane
from morvane import corvalin

Array = npt.NDArray[np.float64]

assert_type(morvane.__version__, str)

K = np.array([[4.0, 2.0], [2.0, 3.0]])
y = [1.0, 1.0]
assert_type(corvalin.solve_cholesky(K, y, regularize=1.0), Array)
packed = corvalin.full_to_rfp(K, uplo="L")
assert_type(packed, Array)
assert_type(corvalin.full_to_rfp(K, b"L", transr=b"T"), Array)
assert_type(corvalin.cho_solve_rfp(packed.copy(), y, np.float64(1.0)), Array)
assert_type(corvalin.rfp_to_full(packed, np.int32(2), "L", transr="N"), Array)
assert_type(corvalin.rfp_to_full(packed, 2, uplo=b"L", transr=b"N"), Array)

A = [[1.0, 0.0], [1.0, 1.0], [1.0, 2.0]]
b = np.array([1.0, 2.0, 2.0], dtype=np.float32)
assert_type(corvalin.solve_qr(A, b), Array)
assert_type(corvalin.solve_svd(A=A, y=b, rcond=1e-12), Array)
assert_type(corvalin.condition_number_ge(K), float)
assert_type(corvalin.get_blas_info(), str)


def misuses() -> None:
    """Calls that raise TypeError at run time and that mypy refuses beforehand."""
    corvalin.rfp_to_full(packed)  # type: ignore[call-arg]
    corvalin.rfp_to_full(packed, 2.5)  # type: ignore[arg-type]
    corvalin.solve_svd(A, b, rcond="tiny")  # type: ignore[arg-type]
    corvalin.full_to_rfp(K, lower=True)  # type: ignore[call-arg]
    corvalin.get_blas_info(1)  # type: ignore[call-arg]
