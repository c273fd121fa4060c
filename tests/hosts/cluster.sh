#!/usr/bin/env bash
# A cluster of simulated hosts on this machine, for the distributed solve's tests across
# machines: H network namespaces (mrvh-h0 ...), each with an address of its own on a bridge
# that lives in a namespace of its own (mrvh-net), an sshd of the project's root listening
# there with keys made for this run, and the project's root and checkout at the same paths
# on every host, as a cluster's shared file system gives them. Each host is a sandbox with
# its own process and host-name namespaces, so that the processes of a job on it can be
# listed and none outlives the host. CMD then runs in a sandbox of the bridge's namespace
# (the cluster's login node, 10.213.0.1), with the cluster described in its environment
# (tests/hosts/cluster.py reads it). Everything made here is removed on every exit; the
# leftovers of a run that was killed are found by their names and removed first.
#
# usage: tests/hosts/cluster.sh ROOT H CMD ARGS...   (as root, on the machine itself, from
# the checkout; ROOT is the development root, or / when the machine is that environment)
set -euo pipefail

root=$1
hosts=$2
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
prefix=mrvh-
subnet=10.213.0
net_ns=${prefix}net
lock_file=/run/lock/${prefix}cluster.lock
path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

say() { printf '==> %s\n' "$*" >&2; }
die() {
	printf 'test-hosts: %s\n' "$*" >&2
	exit 1
}

host_ns() { echo "$prefix"h"$1"; }
host_address() { echo "$subnet.$((10 + $1))"; }

# The namespaces of this script, from the kernel's list (ours only: by their prefix).
our_namespaces() { ip netns list | awk -v p="$prefix" 'index($1, p) == 1 { print $1 }'; }

# Every process in each of our namespaces, then the namespaces (with their bridge, veth
# pairs and taps), then the folders of earlier runs.
clear_cluster() {
	local ns pids
	for ns in $(our_namespaces); do
		pids=$(ip netns pids "$ns" 2>/dev/null || true)
		# shellcheck disable=SC2086 # one process id a word
		[ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
	done
	for ns in $(our_namespaces); do
		ip netns del "$ns" 2>/dev/null || true
	done
	rm -rf /tmp/"$prefix"run.*
}

# The machine's own view before and after: our namespaces and the processes in them, any
# link of ours outside them, and the folders of runs.
leftovers() {
	local ns
	{
		for ns in $(our_namespaces); do
			echo "namespace $ns, processes: $(ip netns pids "$ns" 2>/dev/null | paste -sd' ')"
		done
		ip -o link show | awk -F': ' -v p="$prefix" 'index($2, p) == 1 { print "link " $2 }'
		compgen -G "/tmp/${prefix}run.*" || true
	} | sort
}

# This run's namespaces by inode: a process still in one after it lost its name is found.
namespace_inodes=()
remember_namespace() { namespace_inodes+=("$(stat -L -c %i "/run/netns/$1")"); }

# The processes of the machine that are still in one of this run's namespaces, if any
# after a few seconds (killed processes take a moment to go).
processes_in_our_namespaces() {
	local tries inode pid found ours
	for ((tries = 0; tries < 50; tries++)); do
		found=
		for pid in /proc/[0-9]*; do
			inode=$(stat -L -c %i "$pid/ns/net" 2>/dev/null) || continue
			for ours in "${namespace_inodes[@]}"; do
				[ "$inode" != "$ours" ] || found+=" ${pid#/proc/}"
			done
		done
		[ -n "$found" ] || return 0
		sleep 0.1
	done
	echo "processes$found"
}

# A sandbox of the project's root, read-only as ./dev mounts it, in namespace NS (without
# the lock, which would outlive a killed run in it), its own process and host-name
# namespaces when a host: dies with its parent, and with it every process inside.
sandbox() {
	local ns=$1 name=$2
	shift 2
	ip netns exec "$ns" bwrap --ro-bind "$root" / --proc /proc --dev /dev \
		--dev-bind /dev/net/tun /dev/net/tun --ro-bind /sys /sys \
		--tmpfs /tmp --tmpfs /run --perms 0755 --dir /run/sshd --tmpfs /root \
		--ro-bind /run/netns /run/netns \
		--bind "$here" /src --bind "$run" "$run" --chdir /src \
		--unshare-pid --unshare-uts --hostname "$name" --die-with-parent --clearenv \
		--setenv PATH "$path" --setenv HOME /root --setenv LANG C.UTF-8 \
		--setenv PYTHONPATH /src/build/dev/python --setenv PYTHONDONTWRITEBYTECODE 1 "$@" 7>&-
}

make_network() {
	local i ns
	ip netns add "$net_ns"
	remember_namespace "$net_ns"
	ip -n "$net_ns" link set lo up
	# A bridge's address is otherwise the lowest of its ports' and changes as the delayed
	# links add and remove theirs, which leaves the hosts sending the login node's frames
	# to an address it no longer has.
	ip -n "$net_ns" link add "$prefix"br address 02:00:0a:d5:00:01 type bridge
	ip -n "$net_ns" addr add "$subnet.1/24" dev "$prefix"br
	ip -n "$net_ns" link set "$prefix"br up
	for ((i = 0; i < hosts; i++)); do
		ns=$(host_ns "$i")
		ip netns add "$ns"
		remember_namespace "$ns"
		ip -n "$ns" link set lo up
		ip -n "$net_ns" link add "$prefix"p"$i" type veth peer name eth0 netns "$ns"
		ip -n "$net_ns" link set "$prefix"p"$i" master "$prefix"br up
		ip -n "$ns" addr add "$(host_address "$i")/24" dev eth0
		ip -n "$ns" link set eth0 up
	done
	fixed_neighbours
}

mac_of() { ip -n "$1" -o link show "$2" | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2; }

# Every address of the network bound to its MAC for good on every host and the login node:
# address resolution through the delayed links (user-space forwarding on a busy machine)
# was seen to fail ("No route to host"), and nothing here needs it.
fixed_neighbours() {
	local i j ns dev
	local -a ips macs
	ips=("$subnet.1")
	macs=("$(mac_of "$net_ns" "$prefix"br)")
	for ((i = 0; i < hosts; i++)); do
		ips+=("$(host_address "$i")")
		macs+=("$(mac_of "$(host_ns "$i")" eth0)")
	done
	for ((i = 0; i <= hosts; i++)); do
		if [ "$i" -eq 0 ]; then ns=$net_ns dev="$prefix"br; else ns=$(host_ns $((i - 1))) dev=eth0; fi
		for ((j = 0; j <= hosts; j++)); do
			[ "$i" -eq "$j" ] ||
				ip -n "$ns" neigh replace "${ips[j]}" lladdr "${macs[j]}" dev "$dev" nud permanent
		done
	done
}

# Keys of this run only: the hosts' key (one for all, known to the client up front) and
# the client's, authorised on every host.
make_keys() {
	sandbox "$net_ns" keys ssh-keygen -q -t ed25519 -N '' -C hosts -f "$run/host_key"
	sandbox "$net_ns" keys ssh-keygen -q -t ed25519 -N '' -C client -f "$run/client_key"
	cp "$run/client_key.pub" "$run/authorized_keys"
	echo "$subnet.* $(cut -d' ' -f1,2 "$run/host_key.pub")" >"$run/known_hosts"
	cat >"$run/ssh_config" <<EOF
Host *
	User root
	IdentityFile $run/client_key
	IdentitiesOnly yes
	UserKnownHostsFile $run/known_hosts
	StrictHostKeyChecking yes
	BatchMode yes
	# Through delayed links on a busy machine a connection has been seen to time out.
	ConnectTimeout 20
	ConnectionAttempts 3
	LogLevel ERROR
EOF
}

start_sshd() {
	local i=$1 address
	address=$(host_address "$i")
	cat >"$run/sshd_config-$i" <<EOF
ListenAddress $address
HostKey $run/host_key
AuthorizedKeysFile $run/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
MaxStartups 100
MaxSessions 100
# The round-trip probes connect and leave without logging in.
PerSourcePenalties no
EOF
	sandbox "$(host_ns "$i")" "$(host_ns "$i")" /usr/sbin/sshd -D -e -f "$run/sshd_config-$i" \
		</dev/null >"$run/sshd-$i.log" 2>&1 7>&- &
}

wait_for_hosts() {
	local i tries
	for ((i = 0; i < hosts; i++)); do
		for ((tries = 0; ; tries++)); do
			sandbox "$net_ns" probe ssh -F "$run/ssh_config" "$(host_address "$i")" true 2>/dev/null && break
			[ "$tries" -lt 50 ] || {
				cat "$run/sshd-$i.log" >&2
				die "the sshd of host $i does not answer"
			}
			sleep 0.2
		done
	done
}

finish() {
	local status=$?
	trap - EXIT INT TERM
	clear_cluster
	local left
	left=$(
		leftovers
		processes_in_our_namespaces
	)
	if [ -n "$left" ]; then
		printf 'test-hosts: left behind:\n%s\n' "$left" >&2
		status=1
	else
		say "after: no namespace, link, process or folder of this run is left"
	fi
	exit "$status"
}

[[ $hosts =~ ^[0-9]+$ ]] && [ "$hosts" -ge 2 ] && [ "$hosts" -le 200 ] ||
	die "the number of hosts is from 2 to 200, not '$hosts'"
[ "$(id -u)" -eq 0 ] || die "simulated hosts need root (network namespaces, CAP_NET_ADMIN)"
exec 7>"$lock_file"
flock -n 7 || {
	say "waiting for another run of the simulated hosts on this machine"
	flock 7
}
stale=$(leftovers)
if [ -n "$stale" ]; then
	say "clearing what an earlier run left: $(echo "$stale" | paste -sd' ')"
	clear_cluster
fi
if ! ip netns add "${prefix}probe" 2>/dev/null; then
	die "cannot make network namespaces here (CAP_NET_ADMIN and ip netns are needed)"
fi
ip netns del "${prefix}probe"
say "before: no namespace, link or folder of ours (ip netns, ip link, /tmp)"
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
run=$(mktemp -d /tmp/"$prefix"run.XXXXXX)
chmod 755 "$run"
make_network
make_keys
for ((i = 0; i < hosts; i++)); do
	start_sshd "$i"
done
wait_for_hosts
addresses=$(for ((i = 0; i < hosts; i++)); do host_address "$i"; done | paste -sd,)
say "$hosts hosts up: $addresses"
# In the background, so that an interrupt ends the run at once (the traps run while the
# script waits, not while a command runs in the foreground).
sandbox "$net_ns" login --setenv MRV_HOSTS "$addresses" --setenv MRV_HOSTS_RUN "$run" \
	--setenv MRV_HOSTS_SUBNET "$subnet.0/24" --setenv MRV_HOSTS_PREFIX "$prefix" \
	"$@" &
wait $!
