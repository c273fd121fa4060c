"""Runs the tests of this folder under mpirun with 1, 2, 3 and 4 ranks, oversubscribed,
one OpenBLAS thread a rank. Each rank writes its own log; the first rank's is shown, and
every rank's when a run fails or outlives its time limit.

With --hostfile the ranks are those of the hostfile's machines (tests/hosts/ runs it on
simulated ones), --ranks of them, over TCP only (tcp.env, on top of mpi.env) and on the
network --network names; the logs are then written next to the hostfile, on the file
system that every machine shares.

usage: python3.15 tests/mpi/run.py [--hostfile FILE --network CIDR --ranks N ...]
           [PYTEST ARGS...]   (from the checkout)
"""

import argparse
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
# What every rank needs from mpirun's environment, which reaches remote machines only
# when named.
FORWARDED = ("PYTHONPATH", "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MRV_MPI_LOGS")


def mpi_settings(name="mpi.env"):
    """Open MPI's settings of one file of this folder (each file says why each)."""
    lines = (line.split("#")[0].strip() for line in (HERE / name).read_text().splitlines())
    return dict(line.split("=", 1) for line in lines if line)


# One OpenBLAS thread a rank: the ranks are the parallelism.
ENVIRONMENT = mpi_settings() | {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}


def placement(options):
    """mpirun's arguments that place the ranks, and the settings of that placement."""
    if options.hostfile is None:
        return ["--oversubscribe"], {}
    network = {
        "OMPI_MCA_btl_tcp_if_include": options.network,
        "PRTE_MCA_prte_if_include": options.network,
    }
    forwarded = [word for name in FORWARDED for word in ("-x", name)]
    return ["--hostfile", str(options.hostfile), *forwarded], mpi_settings("tcp.env") | network


def run(ranks, logs, options, pytest_args):
    # Each rank's output into its own file, named by the rank that Open MPI gives it.
    rank_command = 'exec "$@" >"$MRV_MPI_LOGS/rank-$OMPI_COMM_WORLD_RANK.log" 2>&1'
    where, settings = placement(options)
    command = [
        "mpirun",
        *where,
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
    environment = os.environ | ENVIRONMENT | settings | {"MRV_MPI_LOGS": str(logs)}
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
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--hostfile", type=pathlib.Path)
    parser.add_argument("--network")
    parser.add_argument("--ranks", type=int, nargs="+", default=list(RANKS))
    options, pytest_args = parser.parse_known_args()
    if (options.hostfile is None) != (options.network is None):
        parser.error("--hostfile and --network go together")
    shared = None if options.hostfile is None else options.hostfile.parent
    failed = []
    for ranks in options.ranks:
        with tempfile.TemporaryDirectory(dir=shared) as folder:
            logs = pathlib.Path(folder)
            print(f"==== mpirun -np {ranks}", flush=True)
            status = run(ranks, logs, options, pytest_args)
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
