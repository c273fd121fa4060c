"""Kernel ridge regression and least squares with corvalin, checked against scikit-learn.

On two data sets that come with scikit-learn, diabetes (n = 442) and digits (n = 1797,
regressing the digit's label), it fits kernel ridge regression with an RBF kernel by
corvalin's dense and RFP Cholesky solvers, by SciPy and by scikit-learn's KernelRidge, and
scores it by 5-fold cross-validation next to scikit-learn's own. On diabetes it also fits a
linear model by corvalin's QR and SVD solvers, NumPy's lstsq and scikit-learn's
LinearRegression.

Every solution is checked against a reference solution of the same linear system: both
must have a backward error of a few rounding errors per row, and they may differ only as
far as their residuals and the system's condition number allow. Anything else stops the
demo with an AssertionError. Times are medians of a few runs, for information only.
"""

import statistics
import time
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt
import scipy.linalg
from sklearn.datasets import load_diabetes, load_digits
from sklearn.kernel_ridge import KernelRidge
from sklearn.linear_model import LinearRegression
from sklearn.metrics import r2_score
from sklearn.metrics.pairwise import rbf_kernel
from sklearn.model_selection import KFold, cross_validate
from sklearn.utils import Bunch

from morvane import corvalin

Array = npt.NDArray[np.float64]
Indices = npt.NDArray[np.intp]

EPS = float(np.finfo(np.float64).eps)
REPEATS = 3
FOLDS = 5
# A backward-stable solve leaves a backward error of a few rounding errors per row.
ROUNDING_ERRORS_PER_ROW = 10.0
# Each solution lies within about condition x backward error (relative) of the exact one;
# the factor covers the first-order bound and the condition estimate's slack.
DIFFERENCE_SLACK = 10.0


@dataclass(frozen=True)
class LinearSystem:
    """matrix @ x = rhs, with an estimate of the matrix's infinity-norm condition number."""

    matrix: Array
    rhs: Array
    condition: float


@dataclass(frozen=True)
class Solution:
    solver: str
    seconds: float
    x: Array


@dataclass(frozen=True)
class KernelProblem:
    """Kernel ridge regression of target on features with the kernel exp(-gamma |a - b|^2)."""

    name: str
    features: Array
    target: Array
    gamma: float
    regularize: float


def as_floats(values: object) -> Array:
    return np.asarray(values, dtype=np.float64)


def standardised(values: Array) -> Array:
    return as_floats((values - values.mean()) / values.std())


def infinity_norm(values: Array) -> float:
    return float(np.linalg.norm(values, np.inf))


def timed(solver: str, solve: Callable[[], Array]) -> Solution:
    """solve()'s result with the median time of REPEATS runs."""
    seconds = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        x = solve()
        seconds.append(time.perf_counter() - start)
    return Solution(solver, statistics.median(seconds), x)


def linear_system(matrix: Array, rhs: Array) -> LinearSystem:
    return LinearSystem(matrix, rhs, corvalin.condition_number_ge(matrix))


def ridge_system(kernel: Array, target: Array, regularize: float) -> LinearSystem:
    """(kernel + regularize * I) @ alpha = target, the system of kernel ridge regression."""
    return linear_system(kernel + regularize * np.eye(len(target)), target)


def backward_error(system: LinearSystem, x: Array) -> float:
    """The smallest relative change of matrix and rhs (infinity norm) that x solves exactly."""
    residual = system.matrix @ x - system.rhs
    scale = infinity_norm(system.matrix) * infinity_norm(x) + infinity_norm(system.rhs)
    return infinity_norm(residual) / scale


def check_agreement(system: LinearSystem, x: Array, reference: Array) -> tuple[float, float, float]:
    """Asserts that x and reference both solve the system and agree as far as their residuals
    allow; returns x's backward error, their largest difference and the largest allowed."""
    errors = backward_error(system, x), backward_error(system, reference)
    limit = ROUNDING_ERRORS_PER_ROW * len(system.rhs) * EPS
    assert max(errors) <= limit, f"backward errors {errors} above {limit:.1e}"
    allowed = DIFFERENCE_SLACK * system.condition * sum(errors) * infinity_norm(reference)
    difference = infinity_norm(x - reference)
    assert difference <= allowed, f"solutions differ by {difference:.1e}, allowed {allowed:.1e}"
    return errors[0], difference, allowed


def print_solutions(system: LinearSystem, solutions: list[Solution]) -> None:
    """One line per solution, each checked against the first one."""
    print(
        f"  {'solver (reference first)':<38}{'ms':>9}{'backward error':>16}"
        f"{'max |diff|':>12}{'allowed':>10}"
    )
    for solution in solutions:
        error, difference, allowed = check_agreement(system, solution.x, solutions[0].x)
        print(
            f"  {solution.solver:<38}{solution.seconds * 1e3:>9.2f}{error:>16.1e}"
            f"{difference:>12.1e}{allowed:>10.1e}"
        )


def kernel_problem(name: str, data: Bunch, gamma: float, regularize: float) -> KernelProblem:
    target = standardised(as_floats(data.target))
    return KernelProblem(name, as_floats(data.data), target, gamma, regularize)


def kernel_problems() -> list[KernelProblem]:
    """gamma and regularize come from a coarse search for the best cross-validated score."""
    return [
        kernel_problem("diabetes", load_diabetes(), gamma=4.0, regularize=0.1),
        kernel_problem(
            "digits, regressing the digit's label", load_digits(), gamma=1e-3, regularize=1e-2
        ),
    ]


def kernel_ridge_solutions(
    kernel: Array, packed: Array, system: LinearSystem, regularize: float
) -> list[Solution]:
    y = system.rhs

    def fit_kernel_ridge() -> Array:
        model = KernelRidge(alpha=regularize, kernel="precomputed")
        return as_floats(model.fit(kernel, y).dual_coef_)

    return [
        timed("sklearn KernelRidge.fit (precomputed K)", fit_kernel_ridge),
        timed(
            "scipy.linalg.solve (assume_a='pos')",
            lambda: as_floats(scipy.linalg.solve(system.matrix, y, assume_a="pos")),
        ),
        timed("corvalin.solve_cholesky", lambda: corvalin.solve_cholesky(kernel, y, regularize)),
        # cho_solve_rfp leaves the factor in its argument, so each run gets a fresh copy.
        timed(
            "corvalin.cho_solve_rfp (on a copy)",
            lambda: corvalin.cho_solve_rfp(packed.copy(), y, regularize),
        ),
    ]


def kib(*arrays: Array) -> str:
    return f"{sum(array.nbytes for array in arrays) / 1024:.0f} KiB"


def print_rfp_memory(kernel: Array, packed: Array) -> None:
    print(
        f"  memory: K takes {kib(kernel)}, its RFP array {kib(packed)} (0.5 n^2 doubles); "
        f"packing it from K needs both at once,"
    )
    print(
        f"  {kib(kernel, packed)} (1.5 n^2 doubles) at the peak, and saves memory only once K "
        f"is released"
    )


def fold_score(
    problem: KernelProblem, kernel: Array, train: Indices, test: Indices, theirs: KernelRidge
) -> tuple[float, float]:
    """corvalin's held-out R^2 on one fold, and the largest relative difference between its
    predictions and those of scikit-learn's model fitted on the same fold."""
    train_kernel = kernel[np.ix_(train, train)]
    system = ridge_system(train_kernel, problem.target[train], problem.regularize)
    alpha = corvalin.solve_cholesky(train_kernel, system.rhs, problem.regularize)
    check_agreement(system, alpha, as_floats(theirs.dual_coef_))
    predictions = kernel[np.ix_(test, train)] @ alpha
    their_predictions = as_floats(theirs.predict(problem.features[test]))
    difference = infinity_norm(predictions - their_predictions) / infinity_norm(their_predictions)
    return float(r2_score(problem.target[test], predictions)), difference


def print_cross_validation(problem: KernelProblem, kernel: Array) -> None:
    folds = KFold(FOLDS, shuffle=True, random_state=0)
    model = KernelRidge(alpha=problem.regularize, kernel="rbf", gamma=problem.gamma)
    theirs = cross_validate(
        model, problem.features, problem.target, cv=folds, return_estimator=True
    )
    ours = [
        fold_score(problem, kernel, train, test, estimator)
        for (train, test), estimator in zip(folds.split(problem.features), theirs["estimator"])
    ]
    scores = np.array([score for score, _ in ours])
    their_scores = as_floats(theirs["test_score"])
    print(
        f"  {FOLDS}-fold cross-validated R^2: corvalin {scores.mean():.4f}, scikit-learn's "
        f"cross_validate(KernelRidge) {their_scores.mean():.4f};"
    )
    print(
        f"  largest difference of a fold's score {infinity_norm(scores - their_scores):.1e}, "
        f"of held-out predictions {max(difference for _, difference in ours):.1e} (relative)"
    )


def kernel_ridge(problem: KernelProblem) -> None:
    n = len(problem.target)
    print(
        f"Kernel ridge regression, {problem.name}: n = {n}, RBF gamma = {problem.gamma}, "
        f"lambda = {problem.regularize}"
    )
    kernel = as_floats(rbf_kernel(problem.features, gamma=problem.gamma))
    system = ridge_system(kernel, problem.target, problem.regularize)
    print(
        f"  condition number of K + lambda*I, estimated by corvalin.condition_number_ge: "
        f"{system.condition:.2e}"
    )
    packed = corvalin.full_to_rfp(kernel, uplo="L")  # the arrangement cho_solve_rfp reads
    print_solutions(system, kernel_ridge_solutions(kernel, packed, system, problem.regularize))
    print_rfp_memory(kernel, packed)
    print_cross_validation(problem, kernel)


def least_squares(features: Array, target: Array) -> None:
    """Linear regression with an intercept: a column of ones in the design matrix, which
    LinearRegression(fit_intercept=True) handles by centring instead."""
    design = np.column_stack([np.ones(len(features)), features])
    print(
        f"Linear least squares, diabetes: {design.shape[0]} x {design.shape[1]} with the "
        f"intercept; checked on the normal equations A^T A x = A^T y"
    )
    system = linear_system(design.T @ design, design.T @ target)

    def linear_regression() -> Array:
        model = LinearRegression().fit(features, target)
        return as_floats(np.concatenate([[model.intercept_], model.coef_]))

    print_solutions(
        system,
        [
            timed("numpy.linalg.lstsq", lambda: as_floats(np.linalg.lstsq(design, target)[0])),
            timed("corvalin.solve_qr", lambda: corvalin.solve_qr(design, target)),
            timed("corvalin.solve_svd", lambda: corvalin.solve_svd(design, target)),
            timed("sklearn LinearRegression.fit", linear_regression),
        ],
    )


def main() -> None:
    print(f"BLAS: {corvalin.get_blas_info()}; times are medians of {REPEATS} runs")
    problems = kernel_problems()
    for problem in problems:
        kernel_ridge(problem)
    least_squares(problems[0].features, problems[0].target)


if __name__ == "__main__":
    main()
