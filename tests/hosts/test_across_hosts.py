"""The distributed solve on simulated hosts, 2 ranks each, over TCP only: the MPI test
suite on 2 hosts and more, the distributed demo and the C++ example built against the
installed package on every host, then the suite again with every link delayed (1 ms and
5 ms one way, give or take 1 ms)."""

import pytest

import cluster
from conftest import run

HOSTS = len(cluster.ADDRESSES)
# Generous: the runs take seconds to tens of seconds on 2 cores.
TIME_LIMIT = 600


def mpi_suite(hosts):
    ranks = hosts * cluster.SLOTS
    return cluster.remote_command(
        [
            "python3.15",
            "tests/mpi/run.py",
            "--hostfile",
            str(cluster.hostfile(hosts)),
            "--network",
            cluster.NETWORK,
            "--ranks",
            str(ranks),
            "-q",
        ],
        cluster.tcp_settings(),
    )


@pytest.mark.parametrize("hosts", range(2, HOSTS + 1), ids=lambda hosts: f"{hosts}-hosts")
def test_mpi_suite(hosts):
    status, output = run(mpi_suite(hosts), TIME_LIMIT)
    assert status == 0, output


def test_distributed_demo_on_every_host():
    status, output = run(
        cluster.mpirun(HOSTS, ["python3.15", "examples/kernel_ridge_mpi.py"]), TIME_LIMIT
    )
    assert status == 0 and "all checks passed" in output, output


def test_cpp_example_of_the_installed_package_on_every_host():
    # The package check installs the package and builds the example against it.
    package = "/src/build/dev-cpp"
    status, output = run(["tests/packaging/check_cpp_package.sh", package], TIME_LIMIT)
    assert status == 0, output
    example = f"{package}/example/cmake-mpi/morvane_dist_example"
    status, output = run(cluster.mpirun(HOSTS, [example]), TIME_LIMIT)
    assert status == 0 and ", residual " in output, output


@pytest.mark.parametrize(("delay", "jitter"), [(1, 1), (5, 1)], ids=["1ms", "5ms"])
def test_mpi_suite_with_delayed_links(delay, jitter):
    with cluster.delayed_links(delay, jitter):
        round_trip = cluster.round_trip_ms(0, HOSTS - 1)
        # Twice the delay give or take the jitter (a median of 1.44 ms has been seen at 1 ms).
        assert round_trip >= delay, round_trip
        status, output = run(mpi_suite(HOSTS), TIME_LIMIT)
    assert status == 0, output
