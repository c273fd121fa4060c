"""Kernel ridge regression on MPI processes with corvalin_mpi, checked against corvalin and
scikit-learn.

Run as `mpirun -np 4 python3.15 examples/kernel_ridge_mpi.py` (`./dev demo-mpi`). Every
process draws the same synthetic data set (n = 8000 points in 8 dimensions), computes only
its own tiles of the RBF kernel matrix K, and takes part in the distributed solve of
(K + regularize*I) alpha = y. The first process then builds the whole K once more and
checks the distributed alpha against corvalin.solve_cholesky and scikit-learn's
KernelRidge (its dual coefficients and its predictions on held-out points): both solutions
must have a backward error of a few rounding errors per row, and may differ only as far as
their residuals and the system's condition number allow. Anything else stops the demo with
an AssertionError on every process. Times are for information only.
"""

import resource
import time

import numpy as np
import numpy.typing as npt
from mpi4py import MPI
from sklearn.kernel_ridge import KernelRidge
from sklearn.metrics import r2_score

from morvane import corvalin, corvalin_mpi

Array = npt.NDArray[np.float64]

N_TRAIN = 8000
N_TEST = 1000
DIMENSIONS = 8
GAMMA = 0.1
REGULARIZE = 1e-2
EPS = float(np.finfo(np.float64).eps)
# A backward-stable solve leaves a backward error of a few rounding errors per row.
ROUNDING_ERRORS_PER_ROW = 10.0
# Two solutions lie within about condition x (sum of backward errors) of each other.
DIFFERENCE_SLACK = 10.0


def synthetic_data(n: int, seed: int) -> tuple[Array, Array]:
    """Points in [-1, 1]^d and a smooth target with noise, the same on every process."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 1.0, size=(n, DIMENSIONS))
    target = np.sin(3.0 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.standard_normal(n)
    return X, np.asarray(target, dtype=np.float64)


def kernel(A: Array, B: Array) -> Array:
    """exp(-gamma |a - b|^2) from the differences themselves, in slices of rows: unlike
    |a|^2 + |b|^2 - 2 a.b (scikit-learn's rbf_kernel), it gives element (i, j) and element
    (j, i) bit for bit alike, wherever each is computed. The solve rebuilds the factored
    triangle of K from the other one, so only an exactly symmetric K comes back unchanged."""
    rows_per_slice = max(1, 2**22 // max(1, B.size))  # a slice of differences of 32 MiB
    K = np.empty((len(A), len(B)))
    for start in range(0, len(A), rows_per_slice):
        differences = A[start : start + rows_per_slice, None, :] - B[None, :, :]
        K[start : start + rows_per_slice] = np.exp(-GAMMA * np.square(differences).sum(axis=2))
    return K


def local_tiles(X: Array, layout: corvalin_mpi.BlockCyclic) -> Array:
    """This process's block of K in Fortran order, without a second copy: the transpose of
    the C-ordered block of K's transpose (the same matrix, K being symmetric)."""
    return kernel(X[layout.cols], X[layout.rows]).T


def backward_error(A: Array, x: Array, b: Array) -> float:
    """Largest row residual relative to that row's size: |A x - b|_i / (|A| |x| + |b|)_i."""
    scale = np.abs(A) @ np.abs(x) + np.abs(b)
    return float(np.max(np.abs(A @ x - b) / scale))


def condition_bound(A: Array) -> float:
    """An upper bound of the 2-norm condition number of A = K + regularize*I: its largest
    eigenvalue is at most the infinity norm, its smallest at least regularize (K is PSD)."""
    return float(np.max(np.abs(A).sum(axis=1))) / REGULARIZE


def check_close(name: str, x: Array, reference: Array, errors: float, condition: float) -> None:
    difference = float(np.linalg.norm(x - reference) / np.linalg.norm(reference))
    bound = DIFFERENCE_SLACK * condition * errors
    print(f"  alpha against {name}: relative difference {difference:.1e} (bound {bound:.1e})")
    assert difference <= bound, (name, difference, bound)


def wait_quietly(comm: MPI.Intracomm) -> None:
    """A barrier that sleeps instead of spinning, so that waiting processes leave the
    cores to the first one's checks (the ranks may outnumber the cores)."""
    request = comm.Ibarrier()
    while not request.Test():
        time.sleep(0.05)


def check_on_first_process(X: Array, y: Array, alpha: Array, solve_seconds: float) -> None:
    X_test, y_test = synthetic_data(N_TEST, seed=2)
    K = kernel(X, X)
    A = K + REGULARIZE * np.eye(len(y))
    limit = ROUNDING_ERRORS_PER_ROW * EPS
    errors = {"corvalin_mpi": backward_error(A, alpha, y)}

    start = time.perf_counter()
    reference = corvalin.solve_cholesky(K, y, REGULARIZE)
    corvalin_seconds = time.perf_counter() - start
    errors["corvalin"] = backward_error(A, reference, y)

    start = time.perf_counter()
    ridge = KernelRidge(alpha=REGULARIZE, kernel="rbf", gamma=GAMMA).fit(X, y)
    sklearn_seconds = time.perf_counter() - start
    dual = np.asarray(ridge.dual_coef_, dtype=np.float64)
    errors["KernelRidge"] = backward_error(A, dual, y)

    for name, error in errors.items():
        print(f"  backward error of {name}: {error:.1e} (limit {limit:.1e})")
        assert error <= limit, (name, error)
    condition = condition_bound(A)
    print(f"  condition number of K + regularize*I at most {condition:.1e}")
    check_close(
        "corvalin", alpha, reference, errors["corvalin_mpi"] + errors["corvalin"], condition
    )
    check_close(
        "KernelRidge", alpha, dual, errors["corvalin_mpi"] + errors["KernelRidge"], condition
    )

    # scikit-learn's kernel differs from this one in the last bits: alpha and its dual
    # coefficients differ as the condition number allows.
    predicted = kernel(X_test, X) @ alpha
    predicted_sklearn = np.asarray(ridge.predict(X_test), dtype=np.float64)
    spread = float(np.max(np.abs(predicted - predicted_sklearn)))
    scale = float(np.max(np.abs(kernel(X_test, X)).sum(axis=1)) * np.max(np.abs(alpha - dual)))
    print(
        f"  predictions: R^2 {r2_score(y_test, predicted):.6f} (KernelRidge "
        f"{r2_score(y_test, predicted_sklearn):.6f}), largest difference {spread:.1e}"
    )
    assert spread <= 2.0 * scale + 1e3 * EPS * float(np.max(np.abs(predicted_sklearn)))
    print(
        f"  seconds: corvalin_mpi {solve_seconds:.2f}, corvalin {corvalin_seconds:.2f}, "
        f"KernelRidge fit {sklearn_seconds:.2f} (one OpenBLAS thread each)"
    )


def main() -> None:
    comm = MPI.COMM_WORLD
    X, y = synthetic_data(N_TRAIN, seed=1)
    layout = corvalin_mpi.block_cyclic(comm, N_TRAIN)
    start = time.perf_counter()
    K_local = local_tiles(X, layout)
    tile_seconds = comm.allreduce(time.perf_counter() - start, op=MPI.MAX)

    comm.Barrier()
    start = time.perf_counter()
    alpha = corvalin_mpi.solve_cholesky(layout, K_local, y, REGULARIZE)
    solve_seconds = comm.allreduce(time.perf_counter() - start, op=MPI.MAX)
    block_mib = comm.gather(K_local.nbytes / 2**20)
    peak_mib = comm.gather(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**10)
    assert np.array_equal(K_local, local_tiles(X, layout)), "K_local not given back"
    assert all(np.array_equal(alpha, other) for other in comm.allgather(alpha))
    failure = None
    if comm.rank == 0:
        assert block_mib is not None and peak_mib is not None
        print(
            f"kernel ridge regression, n = {N_TRAIN}, {comm.size} processes on a "
            f"{layout.grid[0]} x {layout.grid[1]} grid, blocks of {layout.block}"
        )
        print(
            f"  local blocks {min(block_mib):.0f} to {max(block_mib):.0f} MiB, peak resident "
            f"{min(peak_mib):.0f} to {max(peak_mib):.0f} MiB a process after the solve"
        )
        print(f"  tiles of K computed in {tile_seconds:.2f} s, solved in {solve_seconds:.2f} s")
        try:
            check_on_first_process(X, y, alpha, solve_seconds)
        except AssertionError as error:
            failure = repr(error)
    wait_quietly(comm)
    failure = comm.bcast(failure)
    assert failure is None, failure
    if comm.rank == 0:
        print("all checks passed")


if __name__ == "__main__":
    main()
