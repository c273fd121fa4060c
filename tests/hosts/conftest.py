"""The tests of the distributed solve across simulated hosts: run by `./dev test-hosts`,
inside tests/hosts/cluster.sh's cluster, from its login node. Each test starts mpirun on
the first host and checks afterwards that no process of its job is left on any host."""

import subprocess

import pytest

import cluster

# Whatever a job leaves must be gone within this long of mpirun's end.
CLEAN_UP_SECONDS = 10


def pytest_report_header():
    return f"simulated hosts: {', '.join(cluster.ADDRESSES)} ({cluster.SLOTS} slots each)"


def pytest_collection_modifyitems(items):
    if not cluster.ADDRESSES:
        raise pytest.UsageError("tests/hosts runs inside its cluster: ./dev test-hosts")


@pytest.fixture(autouse=True)
def no_job_left():
    yield
    left = cluster.wait_until_no_job_processes(len(cluster.ADDRESSES), CLEAN_UP_SECONDS)
    assert not left, f"processes left on hosts: {left}"


def run(command, timeout):
    """COMMAND's status and output (both streams); a run past TIMEOUT fails the test."""
    result = subprocess.run(
        command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout
    )
    return result.returncode, result.stdout
