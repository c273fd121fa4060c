"""The distributed module is apart from corvalin: corvalin never needs mpi4py, and the
distributed module needs it at import. Its solves are tested under mpirun (tests/mpi)."""

import importlib.util
import pathlib

import pytest

from conftest import run_python

built = importlib.util.find_spec("morvane.corvalin_mpi") is not None


def mpi_settings():
    """Open MPI's settings of the MPI tests (tests/mpi/mpi.env, read by tests/mpi/run.py),
    which also keep a single process (MPI's singleton start) quiet in a sandbox."""
    path = pathlib.Path(__file__).resolve().parents[1] / "mpi" / "run.py"
    spec = importlib.util.spec_from_file_location("mpi_run", path)
    run = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(run)
    return run.mpi_settings()


MPI_ENV = mpi_settings()


def test_importing_corvalin_imports_no_mpi4py():
    result = run_python("import sys; from morvane import corvalin; print('mpi4py' in sys.modules)")
    assert result.stdout.strip() == "False", result.stderr


@pytest.mark.skipif(not built, reason="built without the distributed module (CORVALIN_MPI)")
def test_importing_the_distributed_module_needs_mpi4py():
    result = run_python(
        "import sys\n"
        "sys.modules['mpi4py'] = None\n"
        "try:\n"
        "    from morvane import corvalin_mpi\n"
        "except ImportError as error:\n"
        "    print(type(error.__cause__).__name__, error.__cause__.name)\n",
        env=MPI_ENV,
    )
    assert result.stdout.strip() == "ModuleNotFoundError mpi4py.MPI", result.stderr


@pytest.mark.skipif(not built, reason="built without the distributed module (CORVALIN_MPI)")
def test_a_single_process_solves_without_mpirun():
    result = run_python(
        "import numpy as np\n"
        "from mpi4py import MPI\n"
        "from morvane import corvalin_mpi\n"
        "K = np.asfortranarray([[4.0, 2.0], [2.0, 3.0]])\n"
        "alpha = corvalin_mpi.solve_cholesky(MPI.COMM_WORLD, K, [1.0, 1.0], 1.0)\n"
        "print(np.allclose(alpha, [0.125, 0.1875], rtol=1e-15), K.tolist())\n",
        env=MPI_ENV,
    )
    assert result.stdout.strip() == "True [[4.0, 2.0], [2.0, 3.0]]", result.stderr
