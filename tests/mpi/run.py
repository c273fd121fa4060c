"""Runs the tests of this folder under mpirun with 1, 2, 3 and 4 ranks, oversubscribed,
one OpenBLAS thread a rank. Each rank writes its own log; the first rank's is shown, and
every rank's when a run fails or outlives its time limit.

usage: python3.15 tests/mpi/run.py [PYTEST ARGS...]   (from the checkout)
"""

import os
import pathlib
import signal
import subprocess
import sys
import tempfile

RANKS = (1, 2, 3, 4)
# A run takes seconds; the tests' own hang guard ends a stuck rank after one minute.
TIME_LIMIT = 300
HERE = pathlib.Path(__file__).resolve().parent


def mpi_settings():
    """Open MPI's settings for ranks on one machine (mpi.env says why each)."""
    lines = (line.split("#")[0].strip() for line in (HERE / "mpi.env").read_text().splitlines())
    return dict(line.split("=", 1) for line in lines if line)


# One OpenBLAS thread a rank: the ranks are the parallelism.
ENVIRONMENT = mpi_settings() | {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}


def run(ranks, logs, pytest_args):
    # Each rank's output into its own file, named by the rank that Open MPI gives it.
    rank_command = 'exec "$@" >"$MRV_MPI_LOGS/rank-$OMPI_COMM_WORLD_RANK.log" 2>&1'
    command = [
        "mpirun",
        "--oversubscribe",
        "-np",
        str(ranks),
        "sh",
        "-c",
        rank_command,
        "rank",
        sys.executable,
        "-m",
        "pytest",
        "-p",
        "no:cacheprovider",
        str(HERE),
        *pytest_args,
    ]
    environment = os.environ | ENVIRONMENT | {"MRV_MPI_LOGS": str(logs)}
    with subprocess.Popen(command, env=environment, start_new_session=True) as process:
        try:
            return process.wait(timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            print(f"mpirun -np {ranks}: no end after {TIME_LIMIT} s, stopped", flush=True)
            return 1


def show(path):
    print(f"---- {path.name}", flush=True)
    print(path.read_text(errors="replace"), flush=True)


def main():
    failed = []
    for ranks in RANKS:
        with tempfile.TemporaryDirectory() as folder:
            logs = pathlib.Path(folder)
            print(f"==== mpirun -np {ranks}", flush=True)
            status = run(ranks, logs, sys.argv[1:])
            for log in sorted(logs.glob("rank-*.log")):
                if status != 0 or log.name == "rank-0.log":
                    show(log)
            if status != 0:
                failed.append(ranks)
    if failed:
        print(f"MPI tests failed with {', '.join(map(str, failed))} ranks", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
