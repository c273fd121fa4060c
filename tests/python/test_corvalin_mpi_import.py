"""The distributed module is apart from corvalin: corvalin never needs mpi4py, and the
distributed module needs it at import. Its solves are tested under mpirun (tests/mpi)."""

import importlib.util
import pathlib
import shutil

import pytest

import morvane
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
        "layout = corvalin_mpi.block_cyclic(MPI.COMM_WORLD, 2)\n"
        "alpha = corvalin_mpi.solve_cholesky(layout, K, [1.0, 1.0], 1.0)\n"
        "print(np.allclose(alpha, [0.125, 0.1875], rtol=1e-15), K.tolist())\n",
        env=MPI_ENV,
    )
    assert result.stdout.strip() == "True [[4.0, 2.0], [2.0, 3.0]]", result.stderr


def test_a_missing_distributed_module_says_why(tmp_path):
    # The package as a build without the distributed module leaves it.
    package = pathlib.Path(morvane.__file__).parent
    shutil.copytree(package, tmp_path / "morvane", ignore=shutil.ignore_patterns("corvalin_mpi.*"))
    (tmp_path / "morvane" / "_distributed.py").write_text('MISSING = "ScaLAPACK not found"\n')
    result = run_python("from morvane import corvalin_mpi", env={"PYTHONPATH": str(tmp_path)})
    assert result.returncode != 0
    message = result.stderr.strip().splitlines()[-1]
    assert message.startswith(
        "ImportError: morvane.corvalin_mpi is not available: ScaLAPACK "
        "not found. It needs Open MPI, ScaLAPACK and mpi4py"
    ), message
    assert "libscalapack-openmpi-dev, python3-mpi4py" in message
