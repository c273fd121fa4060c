"""The simulated cluster of tests/hosts/cluster.sh as its login node sees it: the hosts'
addresses, commands on a host over ssh, mpirun started on the first host with a hostfile
and the TCP transport only, delays on the hosts' links (vde_switch and wirefilter), a
host cut off from the others (nftables), and the processes left on each host."""

import contextlib
import os
import pathlib
import shlex
import signal
import socket
import subprocess
import sys
import time
from collections.abc import Iterator, Sequence
from typing import IO

RUN = pathlib.Path(os.environ.get("MRV_HOSTS_RUN", "/nonexistent"))
ADDRESSES = tuple(filter(None, os.environ.get("MRV_HOSTS", "").split(",")))
NETWORK = os.environ.get("MRV_HOSTS_SUBNET", "")
PREFIX = os.environ.get("MRV_HOSTS_PREFIX", "mrvh-")
CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
SSH = ("ssh", "-F", str(RUN / "ssh_config"))
SLOTS = 2
# A job ended within seconds of losing a daemon's connection: the TCP keepalive of the
# daemons' connections, idle 5 s, then 3 probes 2 s apart (the defaults, 300 s and 9 probes
# 20 s apart, wait 8 minutes). Only where a host is lost on purpose: on a congested link
# three lost probes in a row would end a job that is well.
KEEPALIVE = {
    "PRTE_MCA_prte_keepalive_time": "5",
    "PRTE_MCA_prte_keepalive_intvl": "2",
    "PRTE_MCA_prte_keepalive_probes": "3",
}


def mpi_settings(name: str) -> dict[str, str]:
    path = CHECKOUT / "tests" / "mpi" / name
    lines = (line.split("#")[0].strip() for line in path.read_text().splitlines())
    return dict(line.split("=", 1) for line in lines if line)


def tcp_settings() -> dict[str, str]:
    """Open MPI's settings on top of those of one machine (tests/mpi/mpi.env): the TCP
    transport only, on the cluster's network, launched over ssh with this run's keys."""
    return (
        mpi_settings("mpi.env")
        | mpi_settings("tcp.env")
        | {
            "OMPI_MCA_btl_tcp_if_include": NETWORK,
            "PRTE_MCA_prte_if_include": NETWORK,
            "PRTE_MCA_plm_ssh_agent": shlex.join(SSH),
        }
    )


def host_name(index: int) -> str:
    """The host name of host INDEX, which its network namespace is named after."""
    return f"{PREFIX}h{index}"


def hostfile(hosts: int) -> pathlib.Path:
    """A hostfile of the first HOSTS hosts, SLOTS processes each, on the shared folder."""
    path = RUN / f"hostfile-{hosts}"
    path.write_text("".join(f"{address} slots={SLOTS}\n" for address in ADDRESSES[:hosts]))
    return path


def remote_command(command: Sequence[str], environment: dict[str, str]) -> list[str]:
    """COMMAND on the first host, in the checkout, with ENVIRONMENT added to the session's."""
    settings = [f"{name}={value}" for name, value in environment.items()]
    line = "cd /src && exec " + shlex.join(
        ["env", "PYTHONPATH=/src/build/dev/python", *settings, *command]
    )
    return [*SSH, ADDRESSES[0], line]


def on_host(index: int, line: str, timeout: float = 30) -> str:
    """LINE's output on host INDEX. ssh's own failures (status 255, seen once in a
    benchmark's run through delayed links under load) are tried again twice."""
    for _ in range(3):
        done = subprocess.run(
            [*SSH, ADDRESSES[index], line], capture_output=True, text=True, timeout=timeout
        )
        if done.returncode != 255:
            break
        print(f"ssh to {ADDRESSES[index]} failed, again: {done.stderr}", file=sys.stderr)
    if done.returncode != 0:
        raise RuntimeError(
            f"{line!r} on {ADDRESSES[index]}: status {done.returncode}\n{done.stderr}"
        )
    return done.stdout


def mpirun(
    hosts: int,
    command: Sequence[str],
    environment: dict[str, str] | None = None,
    forward: Sequence[str] = (),
) -> list[str]:
    """mpirun on the first host over the first HOSTS hosts, SLOTS ranks each, one OpenBLAS
    thread a rank; the environment's PYTHONPATH, OpenBLAS settings and FORWARD reach every
    rank."""
    names = ["PYTHONPATH", "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", *forward]
    line = [
        "mpirun",
        "--hostfile",
        str(hostfile(hosts)),
        "-np",
        str(hosts * SLOTS),
        *(word for name in names for word in ("-x", name)),
        *command,
    ]
    return remote_command(
        line,
        tcp_settings()
        | {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
        | (environment or {}),
    )


def job_processes(index: int) -> list[str]:
    """The processes on host INDEX other than its sshd and this listing's own session."""
    listing = on_host(index, "ps -e -o pid=,ppid=,comm=,args=")
    rows = [line.split(None, 3) for line in listing.splitlines()]
    mine = {row[0] for row in rows if row[2] == "ps"}
    # This listing: ps, the shell that runs it and the sshd-session processes above it.
    parents = {row[0]: row[1] for row in rows}
    for pid in list(mine):
        while pid in parents and pid != "1":
            mine.add(pid)
            pid = parents[pid]
    return [
        row[3] if len(row) > 3 else row[2]
        for row in rows
        if row[0] not in mine and row[2] not in ("bwrap", "sshd")
    ]


def wait_until_no_job_processes(hosts: int, seconds: float) -> dict[int, list[str]]:
    """Each host's job processes once none remains, or after SECONDS (what remained)."""
    deadline = time.monotonic() + seconds
    while True:
        remaining = {index: job_processes(index) for index in range(hosts)}
        remaining = {index: left for index, left in remaining.items() if left}
        if not remaining or time.monotonic() > deadline:
            return remaining
        time.sleep(0.5)


def ip(*arguments: str) -> None:
    subprocess.run(["ip", *arguments], check=True)


@contextlib.contextmanager
def delayed_links(milliseconds: float, jitter: float) -> Iterator[None]:
    """Every host's link delays what it delivers to its host by MILLISECONDS +- JITTER, so
    that a message from one host to another takes that much longer one way. Each host's
    veth end moves from the network's bridge to a bridge of its own with tap A; a hub
    (vde_switch) on A and a wirefilter between the hub and tap B, which is on the network's
    bridge, carry the traffic. Undone on leaving."""
    started = []
    try:
        for index in range(len(ADDRESSES)):
            started.append(working_delayed_link(index, milliseconds, jitter))
        yield
    finally:
        for index, (hub, wire) in enumerate(started):
            undo_delay(index, hub, wire)


def delay_link(
    index: int, milliseconds: float, jitter: float
) -> tuple[subprocess.Popen[bytes], subprocess.Popen[bytes]]:
    bridge, tap_a, tap_b, sock = (
        f"{PREFIX}l{index}",
        f"{PREFIX}a{index}",
        f"{PREFIX}b{index}",
        RUN / f"vde-{index}",
    )
    ip("link", "add", bridge, "type", "bridge")
    ip("link", "set", bridge, "up")
    ip("link", "set", f"{PREFIX}p{index}", "master", bridge)
    for tap, master in ((tap_a, bridge), (tap_b, f"{PREFIX}br")):
        ip("tuntap", "add", "dev", tap, "mode", "tap")
        ip("link", "set", tap, "master", master, "up")
    # Both read commands from their standard input and end at its end: one that never
    # ends. LR is from the hub (the host) to the network, RL towards the host.
    with open(RUN / f"vde-{index}.log", "ab") as log:
        hub = forever(f"vde_switch --hub --tap {tap_a} --sock {sock}", log)
        wait_for(sock / "ctl")
        wire = forever(f"wirefilter -v {sock}:tap://{tap_b} -d RL{milliseconds}+{jitter}", log)
    return hub, wire


def working_delayed_link(
    index: int, milliseconds: float, jitter: float
) -> tuple[subprocess.Popen[bytes], subprocess.Popen[bytes]]:
    """delay_link, once host INDEX's sshd answers through it; made again when it does not
    within 5 s. Links made one after another without such a check have let nothing
    through now and then (the hub and the filter running, frames passing the filter both
    ways, none reaching the host; the cause is not known); with it, 120 links made in a
    row all worked, one of them when made the second time."""
    for _ in range(3):
        hub, wire = delay_link(index, milliseconds, jitter)
        if reachable(ADDRESSES[index], seconds=5):
            return hub, wire
        print(f"the delayed link of host {index} lets nothing through: made again", file=sys.stderr)
        undo_delay(index, hub, wire)
    raise RuntimeError(f"no working delayed link to host {index}")


def reachable(address: str, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection((address, 22), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def forever(line: str, log: IO[bytes]) -> subprocess.Popen[bytes]:
    return subprocess.Popen(
        f"sleep infinity | exec {line}", shell=True, stdout=log, stderr=log, start_new_session=True
    )


def wait_for(path: pathlib.Path, seconds: float = 10) -> None:
    deadline = time.monotonic() + seconds
    while not path.exists():
        if time.monotonic() > deadline:
            raise TimeoutError(f"no {path} after {seconds} s")
        time.sleep(0.02)


def undo_delay(index: int, hub: subprocess.Popen[bytes], wire: subprocess.Popen[bytes]) -> None:
    for process in (wire, hub):
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    for tap in (f"{PREFIX}a{index}", f"{PREFIX}b{index}"):
        ip("link", "del", tap)
    ip("link", "set", f"{PREFIX}p{index}", "master", f"{PREFIX}br")
    ip("link", "del", f"{PREFIX}l{index}")


def nft_on_host(index: int, rules: str) -> None:
    """nftables RULES in host INDEX's network namespace."""
    subprocess.run(
        ["nsenter", f"--net=/run/netns/{host_name(index)}", "nft", "-f", "-"],
        input=rules,
        text=True,
        check=True,
    )


@contextlib.contextmanager
def cut_off(index: int) -> Iterator[None]:
    """Host INDEX's packets to and from every other host dropped (the login node, which is
    no host of the jobs, still reaches it, to list what is left on it). Undone on leaving."""
    others = ", ".join(address for i, address in enumerate(ADDRESSES) if i != index)
    table = f"{PREFIX}cut"
    rules = (
        f"table inet {table} {{\n"
        f" chain in {{ type filter hook input priority 0; ip saddr {{ {others} }} drop; }}\n"
        f" chain out {{ type filter hook output priority 0; ip daddr {{ {others} }} drop; }}\n"
        "}\n"
    )
    nft_on_host(index, rules)
    try:
        yield
    finally:
        nft_on_host(index, f"delete table inet {table}\n")


ROUND_TRIP = """
import pathlib, socket, statistics, sys, time
samples = []
stop = pathlib.Path(sys.argv[3])
while len(samples) < int(sys.argv[2]) or stop.name and not stop.exists():
    start = time.perf_counter()
    socket.create_connection((sys.argv[1], 22)).close()
    samples.append(time.perf_counter() - start)
    if stop.name:
        time.sleep(0.05)
print(statistics.median(samples) * 1e3)
"""


def round_trip_ms(source: int, target: int, samples: int = 20) -> float:
    """The median time of a TCP connection from host SOURCE to host TARGET (one round
    trip), in milliseconds."""
    line = shlex.join(["python3.15", "-c", ROUND_TRIP, ADDRESSES[target], str(samples), ""])
    return float(on_host(source, line))


@contextlib.contextmanager
def round_trips_meanwhile(source: int, target: int) -> Iterator[list[float]]:
    """The median round trip from host SOURCE to host TARGET, sampled every 50 ms while the
    block runs (a CPU that is busy delays the packets that it forwards), in the list
    yielded once the block has ended."""
    stop = RUN / f"stop-round-trips-{source}-{target}"
    stop.unlink(missing_ok=True)
    line = shlex.join(["python3.15", "-c", ROUND_TRIP, ADDRESSES[target], "1", str(stop)])
    median: list[float] = []
    with subprocess.Popen(
        [*SSH, ADDRESSES[source], line], stdout=subprocess.PIPE, text=True
    ) as probe:
        try:
            yield median
        finally:
            stop.touch()
            output, _ = probe.communicate(timeout=30)
            stop.unlink()
    median.append(float(output))


RECEIVE = """
import socket
server = socket.create_server(("0.0.0.0", 5001))
print("listening", flush=True)
connection, _ = server.accept()
while connection.recv(1 << 20):
    pass
"""
SEND = """
import socket, sys, time
connection = socket.create_connection((sys.argv[1], 5001))
chunk = bytes(1 << 20)
start = time.perf_counter()
for _ in range(int(sys.argv[2])):
    connection.sendall(chunk)
connection.shutdown(socket.SHUT_WR)
connection.recv(1)
print(int(sys.argv[2]) / (time.perf_counter() - start))
"""


def throughput_mib_s(source: int, target: int, mib: int = 100) -> float:
    """MiB a second that one TCP connection carries from host SOURCE to host TARGET."""
    line = shlex.join(["python3.15", "-c", RECEIVE])
    with subprocess.Popen(
        [*SSH, ADDRESSES[target], line], stdout=subprocess.PIPE, text=True
    ) as receiver:
        assert receiver.stdout is not None and receiver.stdout.readline() == "listening\n"
        rate = float(
            on_host(
                source,
                shlex.join(["python3.15", "-c", SEND, ADDRESSES[target], str(mib)]),
                timeout=300,
            )
        )
        receiver.wait(timeout=30)
    return rate
