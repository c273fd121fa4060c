"""The job that tests/hosts/test_lost_host.py takes a host from: every rank records its
host and process id in FOLDER just before the first solve, then the ranks solve
(K + I) alpha = y at n = 8000 again and again (more than a second a solve on 6 ranks over
TCP) for at most SECONDS, and end normally if nothing stopped them.

usage: mpirun ... python3.15 tests/hosts/solve_until_stopped.py FOLDER SECONDS
"""

import os
import pathlib
import socket
import sys
import time

import numpy as np
from mpi4py import MPI

from morvane import corvalin_mpi

N = 8000


def main() -> None:
    folder, seconds = pathlib.Path(sys.argv[1]), float(sys.argv[2])
    comm = MPI.COMM_WORLD
    layout = corvalin_mpi.block_cyclic(comm, N)
    # K(i, j) = 1 / (1 + |i - j|): symmetric positive definite, built from the indices alone.
    K_local = np.asfortranarray(1.0 / (1.0 + np.abs(layout.rows[:, None] - layout.cols[None, :])))
    y = np.ones(N)
    comm.Barrier()
    (folder / f"rank-{comm.rank}").write_text(f"{socket.gethostname()} {os.getpid()}\n")
    end = time.monotonic() + seconds
    while comm.allreduce(time.monotonic() < end, op=MPI.LAND):
        corvalin_mpi.solve_cholesky(layout, K_local, y, 1.0)


if __name__ == "__main__":
    main()
