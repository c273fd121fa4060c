"""A host lost while the solve runs on 3 hosts: its ranks killed, or its link to the other
hosts cut. mpirun must end with a failure that names the lost rank or host within
BOUND_SECONDS, and every other rank end with it, on every host."""

import pathlib
import subprocess
import tempfile
import time

import pytest

import cluster

HOSTS = len(cluster.ADDRESSES)
LOST = HOSTS - 1  # mpirun runs on the first host
# The keepalive of cluster.KEEPALIVE notices a silent host after 5 + 3 x 2 s; what a job
# leaves must be gone by then too (conftest.py's check).
BOUND_SECONDS = 60
# A process that finds a peer gone waits this long before it aborts the job, so that mpirun
# hears first from the lost host's daemon and names the lost processes; without it the
# first survivor's abort was all that mpirun reported, in one run of ten.
ABORT_DELAY = {"OMPI_MCA_opal_abort_delay": "2"}
# The job ends by itself after this long if nothing stops it.
JOB_SECONDS = 300


def kill_ranks(pids):
    cluster.on_host(LOST, "kill -KILL " + " ".join(pids))


def start_job(folder):
    command = cluster.mpirun(
        HOSTS,
        ["python3.15", "tests/hosts/solve_until_stopped.py", str(folder), str(JOB_SECONDS)],
        cluster.KEEPALIVE | ABORT_DELAY,
    )
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def ranks_when_solving(folder, ranks, job):
    """Each rank's host name and process id, once every rank has started to solve."""
    deadline = time.monotonic() + BOUND_SECONDS
    while len(list(folder.glob("rank-*"))) < ranks:
        assert job.poll() is None, job.stdout.read()
        assert time.monotonic() < deadline, "the job did not start"
        time.sleep(0.1)
    time.sleep(0.3)  # well inside the first solve, which takes more than a second
    return {int(path.name.split("-")[1]): path.read_text().split() for path in folder.iterdir()}


@pytest.mark.parametrize("lose", ["kill-its-ranks", "cut-its-link"])
def test_the_job_ends_on_every_host(lose):
    # On the file system that every host shares.
    folder = pathlib.Path(tempfile.mkdtemp(prefix=f"ranks-{lose}-", dir=cluster.RUN))
    job = start_job(folder)
    try:
        ranks = ranks_when_solving(folder, HOSTS * cluster.SLOTS, job)
        lost = {rank: pid for rank, (host, pid) in ranks.items() if host == cluster.host_name(LOST)}
        assert len(lost) == cluster.SLOTS, ranks
        start = time.monotonic()
        if lose == "kill-its-ranks":
            kill_ranks(lost.values())
            output, _ = job.communicate(timeout=BOUND_SECONDS)
            seconds = time.monotonic() - start
        else:
            with cluster.cut_off(LOST):
                output, _ = job.communicate(timeout=BOUND_SECONDS)
                seconds = time.monotonic() - start
                # While still cut off: the lost host's own processes must end by themselves.
                left = cluster.wait_until_no_job_processes(HOSTS, BOUND_SECONDS - seconds)
                assert not left, f"left on the hosts while {lose}: {left}"
    finally:
        if job.poll() is None:
            job.kill()
            job.communicate()
    print(f"{lose}: mpirun ended after {seconds:.1f} s, status {job.returncode}\n{output}")
    assert job.returncode != 0, output
    assert seconds < BOUND_SECONDS
    names = [cluster.ADDRESSES[LOST], cluster.host_name(LOST), *(f"rank {rank}" for rank in lost)]
    assert any(name in output for name in names), output
