#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Soaks the real binary in a network namespace of its own: as many connections as its descriptor
# limit allows (or a fixed number), held at once, and a fixed number of requests of every kind
# across them, each answer checked byte for byte (tests/soak/soak_client.cpp).
#
# Usage: tests/soak/run.sh BUILD_DIR [full|quick]
#   full:  every descriptor the server may have, 10 million requests (a few minutes)
#   quick: 2000 connections, 200000 requests (well under a minute)
# Needs root (the namespace). The server and the client are bounded by `timeout`.
set -euo pipefail

die() {
    printf 'soak: error: %s\n' "$*" >&2
    exit 1
}

build=$(cd "${1:?usage: tests/soak/run.sh BUILD_DIR [full|quick]}" && pwd)
mode=${2:-full}
case $mode in
full) connections=max requests=10000000 seconds=900 checkRss=1 ;;
# The allocator's slack alone moves a small run's RSS by more than 10 % from one run to the
# next, so the quick run reports the figure and leaves the verdict to the full one.
quick) connections=2000 requests=200000 seconds=60 checkRss=0 ;;
*) die "unknown mode $mode (full or quick)" ;;
esac
[[ -x $build/server && -x $build/soak_client ]] || die "$build/server or $build/soak_client is not built"
[[ $(id -u) == 0 ]] || die "run as root: the soak makes a network namespace of its own"
export PATH="$PATH:/usr/sbin:/sbin"

if [[ -z ${HEALTHD_SOAK_OUTER_NETNS:-} ]]; then
    exec timeout --foreground --kill-after=20 $((seconds + 240)) unshare --net -- \
        env HEALTHD_SOAK_OUTER_NETNS="$(readlink /proc/self/ns/net)" bash "$0" "$@"
fi
[[ $(readlink /proc/self/ns/net) != "$HEALTHD_SOAK_OUTER_NETNS" ]] || die "not inside a network namespace of our own"
ip link set lo up
# Ports for the client's many connections, none of them the server's.
sysctl -q -w net.ipv4.ip_local_port_range="10000 65000"
ulimit -Sn "$(ulimit -Hn)"

# The server and the client on separate CPUs where there are enough of them.
read -r -a cpus <<<"$(taskset -pc $$ | sed 's/.*: //' | tr ',' ' ')"
all=()
for part in "${cpus[@]}"; do
    if [[ $part == *-* ]]; then all+=($(seq "${part%-*}" "${part#*-}")); else all+=("$part"); fi
done
serverPin=() clientPin=() threads=2
if ((${#all[@]} >= 4)); then
    half=$((${#all[@]} / 2))
    serverPin=(taskset -c "$(IFS=,; echo "${all[*]:0:half}")")
    clientPin=(taskset -c "$(IFS=,; echo "${all[*]:half}")")
    threads=$(((${#all[@]} - half) / 2))
fi

tmp=$(mktemp -d /tmp/healthd-soak.XXXXXX)
log=$tmp/server.log
server=""
cleanup() {
    if [[ -n $server ]] && kill -0 "$server" 2>/dev/null; then
        kill -TERM "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

setpriv --pdeathsig TERM -- "${serverPin[@]}" "$build/server" 2>"$log" </dev/null &
server=$!
for ((i = 0; i < 200; i++)); do
    kill -0 "$server" 2>/dev/null || die "the server ended at start: $(cat "$log")"
    if timeout 2 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080' 2>/dev/null; then break; fi
    sleep 0.05
done
sleep 0.2

limit=$(awk '/^Max open files/ {print $4}' "/proc/$server/limits")
held=$(find "/proc/$server/fd" -mindepth 1 -maxdepth 1 | wc -l)
if [[ $connections == max ]]; then
    # Everything the limit leaves, but room for the connections a graceful close still holds
    # for half a second after the client has gone: every close over unread bytes is one, and at
    # full speed on 15 CPUs about a thousand of them wait at once while the client reopens each
    # straight away (400 left the server at its limit).
    connections=$((limit - held - 1500))
fi
echo "soak: server pid $server, descriptor limit $limit, $held in use at the start;" \
    "$connections connections, $requests requests, ${threads} threads in each of 2 client processes"

rc=0
"${clientPin[@]}" "$build/soak_client" --server-pid="$server" --connections="$connections" \
    --requests="$requests" --processes=2 --threads="$threads" --seconds="$seconds" --check-rss="$checkRss" || rc=$?

kill -0 "$server" 2>/dev/null || { echo "soak: FAIL: the server ended: $(tail -n 5 "$log")"; exit 1; }
# The start line is the only one expected; a retried accept shows the limit was reached.
extra=$(tail -n +2 "$log")
if [[ -n $extra ]]; then
    echo "soak: the server logged:"
    printf '%s\n' "$extra" | head -n 20
    rc=1
fi
exit $rc
