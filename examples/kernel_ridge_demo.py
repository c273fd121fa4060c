"""Kernel ridge regression and least squares on scikit-learn's bundled diabetes data.

Builds an RBF kernel matrix of the 442 patients, solves (K + lambda*I) alpha = y with
corvalin (on the full matrix and on its RFP packed form) and with SciPy, estimates the
condition number of the regularised system, and fits a linear model with corvalin's QR
and SVD solvers against NumPy's lstsq; it prints the time, residual and agreement of each.
"""

import time
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.linalg
from sklearn.datasets import load_diabetes

from morvane import corvalin

REGULARIZE = 1e-2

Array = npt.NDArray[np.floating[Any]]


def rbf_kernel(x: Array, gamma: float) -> Array:
    squared = np.sum(x * x, axis=1)
    distances = squared[:, None] + squared[None, :] - 2.0 * x @ x.T
    kernel: Array = np.exp(-gamma * np.maximum(distances, 0.0))
    return kernel


def timed(solve: Callable[[], Array], repeats: int = 20) -> tuple[Array, float]:
    best = np.inf
    for _ in range(repeats):
        start = time.perf_counter()
        result = solve()
        best = min(best, time.perf_counter() - start)
    return result, best


def relative_residual(a: Array, x: Array, y: Array) -> float:
    return float(np.linalg.norm(a @ x - y)
                 / (np.linalg.norm(a, 2) * np.linalg.norm(x) + np.linalg.norm(y)))


def print_table(title: str, rows: list[tuple[str, float, Array]], reference: Array,
                residual: Callable[[Array], float]) -> None:
    print(title)
    print(f"  {'solver':<28}{'time (ms)':>12}{'residual':>12}{'max |diff| vs reference':>26}")
    for name, seconds, solution in rows:
        print(f"  {name:<28}{seconds * 1e3:>12.3f}{residual(solution):>12.1e}"
              f"{np.max(np.abs(solution - reference)):>26.1e}")


def kernel_ridge(x: Array, y: Array) -> None:
    y = (y - y.mean()) / y.std()
    K = rbf_kernel(x, gamma=1.0 / x.shape[1])
    n = K.shape[0]
    system = K + REGULARIZE * np.eye(n)

    reference, scipy_time = timed(lambda: scipy.linalg.solve(system, y, assume_a="pos"))
    rows = [("scipy.linalg.solve (pos)", scipy_time, reference)]
    alpha, ours = timed(lambda: corvalin.solve_cholesky(K, y, REGULARIZE))
    rows.append(("corvalin.solve_cholesky", ours, alpha))
    packed = corvalin.full_to_rfp(K, uplo="L")  # the arrangement cho_solve_rfp reads
    packed_alpha, packed_time = timed(lambda: corvalin.cho_solve_rfp(packed.copy(), y, REGULARIZE))
    rows.append(("corvalin.cho_solve_rfp", packed_time, packed_alpha))

    print_table(f"Kernel ridge regression: n = {n}, lambda = {REGULARIZE}, reference SciPy",
                rows, reference, lambda solution: relative_residual(system, solution, y))
    print(f"  RFP storage: {packed.nbytes / 1024:.0f} KiB against {K.nbytes / 1024:.0f} KiB "
          f"for the full matrix; max |diff| against the dense solve "
          f"{np.max(np.abs(packed_alpha - alpha)):.1e}")
    print(f"  condition number estimate of K + lambda*I: "
          f"{corvalin.condition_number_ge(system):.3e} "
          f"(NumPy, exact 1-norm: {np.linalg.cond(system, 1):.3e})")
    fitted = K @ alpha
    print(f"  training R^2: {1 - np.sum((fitted - y) ** 2) / np.sum(y ** 2):.3f}")


def linear_model(x: Array, y: Array) -> None:
    design = np.column_stack([np.ones(len(x)), x])
    reference, numpy_time = timed(lambda: np.linalg.lstsq(design, y)[0])
    rows = [("numpy.linalg.lstsq", numpy_time, reference)]
    for name, solve in (("corvalin.solve_qr", corvalin.solve_qr),
                        ("corvalin.solve_svd", corvalin.solve_svd)):
        coefficients, seconds = timed(lambda: solve(design, y))
        rows.append((name, seconds, coefficients))

    def normal_equations(coefficients: Array) -> float:
        residual = design @ coefficients - y
        return float(np.linalg.norm(design.T @ residual)
                     / (np.linalg.norm(design, 2) * np.linalg.norm(y)))

    print_table(f"Linear least squares: {design.shape[0]} x {design.shape[1]}, reference NumPy",
                rows, reference, normal_equations)


def main() -> None:
    x, y = load_diabetes(return_X_y=True)
    y = (y - y.mean()) / y.std()
    print(f"Diabetes data, BLAS: {corvalin.get_blas_info()}")
    kernel_ridge(x, y)
    linear_model(x, y)


if __name__ == "__main__":
    main()
