"""The module frame: import, the function table, documentation and argument matching."""

import importlib
import shutil
import sys

import pytest

from conftest import run_python
from morvane import corvalin

ARRAY = "typing.Annotated[numpy.typing.ArrayLike, numpy.float64]"
RESULT = "numpy.typing.NDArray[numpy.float64]"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"
INT = "typing.SupportsInt | typing.SupportsIndex"

DOCS = {
    "solve_cholesky": (
        f"solve_cholesky(K: {ARRAY}, y: {ARRAY}, regularize: {FLOAT} = 0.0) -> {RESULT}",
        "Solve Kx=y using Cholesky factorization.\n- K is overwritten with factorization\n"
        "- y is preserved\n- regularize is added to diagonal of K\n- alpha is returned",
    ),
    "cho_solve_rfp": (
        f"cho_solve_rfp(K_rfp: {ARRAY}, y: {ARRAY}, l2: {FLOAT} = 0.0) -> {RESULT}",
        "Solve (K + l2*I) @ alpha = y where K is in RFP packed format.\n"
        "K_rfp is overwritten with the Cholesky factor \u2014 pass K_rfp.copy() to preserve it.\n"
        "Uses TRANSR='N', UPLO='U' (the convention all morvane RFP kernels produce).\n"
        "l2: L2 regularization added to the diagonal before factorization (default 0.0).\n"
        "Returns alpha as a 1D numpy array of length n.",
    ),
    "full_to_rfp": (
        f"full_to_rfp(A: {ARRAY}, uplo: str = 'U', transr: str = 'N') -> {RESULT}",
        "Full (n\u00d7n, Fortran-order) -> RFP (1-D). No copies; A must be F-contiguous.",
    ),
    "rfp_to_full": (
        f"rfp_to_full(ARF: {ARRAY}, n: {INT}, uplo: str = 'U', transr: str = 'N') -> {RESULT}",
        "RFP (1-D) -> Full (n\u00d7n, Fortran-order). No extra copies; returns F-contiguous.",
    ),
    "solve_qr": (
        f"solve_qr(A: {ARRAY}, y: {ARRAY}) -> {RESULT}",
        "Solve min||A@x - y||_2 (overdetermined) or min||x||_2 s.t. A@x=y (underdetermined).\n"
        "A is m\u00d7n, y is length m; returns x of length n.\n"
        "Uses DGELS (QR/LQ decomposition). A must have full rank.",
    ),
    "solve_svd": (
        f"solve_svd(A: {ARRAY}, y: {ARRAY}, rcond: {FLOAT} = 0.0) -> {RESULT}",
        "Same as solve_qr but uses DGELSD (divide-and-conquer SVD).\n"
        "Handles rank-deficient A: singular values < rcond*sigma_max are treated as zero.\n"
        "rcond=0.0 uses machine epsilon as threshold.",
    ),
    "condition_number_ge": (
        f"condition_number_ge(A: {ARRAY}) -> float",
        "1-norm condition number of a square matrix A via LU factorization (DGETRF+DGECON).\n"
        "Works for any square matrix (not just symmetric/positive-definite).",
    ),
    "get_blas_info": (
        "get_blas_info() -> str",
        "Return a string identifying the BLAS backend and integer width, e.g. 'OpenBLAS ILP64'.",
    ),
}


def test_module_documentation():
    assert corvalin.__doc__ == "Mathematical utilities (Cholesky solvers, etc.)"


def test_functions_are_registered_in_table_order():
    public = [name for name in vars(corvalin) if not name.startswith("__")]
    assert public == list(DOCS)


@pytest.mark.parametrize("name", DOCS)
def test_function_documentation(name):
    signature, text = DOCS[name]
    assert getattr(corvalin, name).__doc__ == f"{signature}\n\n{text}\n"


def test_blas_info():
    assert corvalin.get_blas_info() == "OpenBLAS" + " LP64"
    with pytest.raises(TypeError, match=r"^get_blas_info\(\): incompatible function arguments"):
        corvalin.get_blas_info(1)


@pytest.mark.parametrize(
    "call",
    [
        lambda: corvalin.solve_cholesky([[2.0]], [1.0], alpha=1.0),
        lambda: corvalin.solve_cholesky([[2.0]]),
        lambda: corvalin.solve_cholesky([[2.0]], [1.0], 0.0, 1.0),
        lambda: corvalin.solve_cholesky([[2.0]], [1.0], K=[[2.0]]),
    ],
    ids=["unknown-keyword", "missing-argument", "extra-positional", "given-twice"],
)
def test_mismatched_arguments_raise_type_error(call):
    with pytest.raises(TypeError, match=r"^solve_cholesky\(\): incompatible function arguments"):
        call()


def test_keywords_in_any_order():
    assert corvalin.solve_cholesky(regularize=1.0, y=[2.0], K=[[3.0]]).tolist() == [0.5]
    assert corvalin.solve_svd(y=[3.0], A=[[2.0]], rcond=1e-10).tolist() == [1.5]
    assert corvalin.rfp_to_full(transr="N", n=1, ARF=[5.0]).tolist() == [[5.0]]


def test_reimport_returns_the_cached_module():
    functions = dict(vars(corvalin))
    del sys.modules["morvane.corvalin"]
    again = importlib.import_module("morvane.corvalin")
    assert again is corvalin
    assert dict(vars(again)) == functions


def test_import_does_not_load_numpy():
    result = run_python("import sys; from morvane import corvalin; print('numpy' in sys.modules)")
    assert result.stdout.strip() == "False", result.stderr


def test_without_numpy_only_array_functions_fail():
    result = run_python(
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "from morvane import corvalin\n"
        "print(corvalin.get_blas_info())\n"
        "try:\n"
        "    corvalin.solve_cholesky([[2.0]], [1.0])\n"
        "except ModuleNotFoundError:\n"
        "    print('ModuleNotFoundError')\n"
    )
    assert result.stdout.split("\n")[:2] == ["OpenBLAS LP64", "ModuleNotFoundError"], result.stderr


@pytest.mark.skipif(shutil.which("python3.14") is None, reason="needs a python3.14")
def test_other_interpreter_versions_are_refused():
    result = run_python(
        "import importlib.machinery, importlib.util, sys\n"
        "loader = importlib.machinery.ExtensionFileLoader('corvalin', sys.argv[1])\n"
        "spec = importlib.util.spec_from_loader('corvalin', loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as error:\n"
        "    print(error)\n"
        "print(sys.version)\n",
        corvalin.__file__,
        executable=shutil.which("python3.14"),
    )
    message, version = result.stdout.splitlines()[:2]
    assert message == (
        "Python version mismatch: module was compiled for Python 3.15, but the interpreter "
        f"version is incompatible: {version}."
    )


def test_subinterpreters_are_refused():
    from concurrent import interpreters

    interpreter = interpreters.create()
    try:
        with pytest.raises(interpreters.ExecutionFailed, match="subinterpreters"):
            interpreter.exec("from morvane import corvalin")
    finally:
        interpreter.close()
