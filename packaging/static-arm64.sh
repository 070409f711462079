#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The static arm64 pair (make static ARCH=arm64) under qemu-user: both programs are static,
# stripped aarch64 executables; the server, alone in an empty root with the emulator, answers
# /health over IPv4 and IPv6 byte for byte; the probe says it is healthy (status 0), and once
# the server is gone says why not (status 1).
#
# Needs root: the server runs in a network namespace of this script's own, so port 8080 on the
# host is never touched, and in a chroot.
#
#   packaging/static-arm64.sh [DIR]     the pair in DIR, by default build-static-arm64
set -euo pipefail
cd "$(dirname "$0")/.."
self="$PWD/packaging/static-arm64.sh"

fail() {
    echo "    FAIL: $*" >&2
    exit 1
}
say() { echo "    $*"; }

# The emulator is static too, so it runs in the empty root beside the server.
qemu=$(command -v qemu-aarch64-static) || fail "qemu-aarch64-static is missing (package qemu-user-static)"

# Sends a health request that asks for the close to ADDRESS on port 8080, and prints the answer.
ask() {
    local address=$1
    exec 3<>"/dev/tcp/$address/8080" || return 1
    printf 'GET /health HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n' >&3
    timeout 10 cat <&3
    exec 3<&-
}

serve() {
    local dir=$1
    # Not local: the trap below runs after this function has returned.
    ip link set lo up
    root=$(mktemp -d)
    log=$(mktemp)
    chmod 755 "$root"
    cp "$qemu" "$root/qemu-aarch64-static"
    cp "$dir/health-server" "$root/"
    # Nothing but the emulator and the program: no /proc, no /etc, no libraries, no environment.
    env -i "$(command -v chroot)" --userspec=65534:65534 "$root" /qemu-aarch64-static /health-server 2>"$log" &
    server=$!
    # Stop the server (by its id) and clean up, however this ends.
    trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$root" "$log"' EXIT

    local tries=0
    until (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; do
        kill -0 "$server" 2>/dev/null || fail "the server ended: $(cat "$log")"
        ((++tries < 200)) || fail "the server never listened on 8080"
        sleep 0.05
    done

    local date='(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT'
    local pattern="^HTTP/1\.1 200 OK"$'\r\n'"Content-Type: application/json"$'\r\n'"Date: $date"$'\r\n'
    pattern+="Content-Length: 16"$'\r\n'"Connection: close"$'\r\n\r\n''\{"success":true\}$'
    local address answer
    for address in 127.0.0.1 ::1; do
        answer=$(ask "$address") || fail "no connection to [$address]:8080"
        [[ $answer =~ $pattern ]] || fail "answer over $address: $(printf %q "$answer")"
    done

    local out
    out=$("$qemu" "$dir/health-probe" 2>&1) || fail "health-probe says unhealthy: $out"
    [ -z "$out" ] || fail "health-probe printed: $out"
    out=$("$qemu" "$dir/health-probe" '127.0.0.1:8080' 2>&1) || fail "health-probe 127.0.0.1:8080: $out"

    local line
    line=$(cat "$log")
    [[ $line =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9:]{8}\ server\ starting\ on\ :8080$ ]] ||
        fail "the server's log: $line"

    kill "$server"
    wait "$server" 2>/dev/null || true
    local status=0
    out=$("$qemu" "$dir/health-probe" 2>&1) || status=$?
    [ "$status" = 1 ] || fail "health-probe with no server: status $status ($out)"
    [[ $out == "health-probe: connection refused at 127.0.0.1:8080 and [::1]:8080" ]] ||
        fail "health-probe with no server: $out"
    say "in an empty root under $(basename "$qemu"): '$line', GET /health answered over IPv4 and IPv6,"
    say "health-probe: status 0 while it serves, status 1 and '$out' once it is gone"
}

if [ "${1:-}" = __netns ]; then
    serve "$2"
    exit
fi

dir=${1:-build-static-arm64}
[ "$(id -u)" = 0 ] || fail "needs root (a network namespace and a chroot of its own)"
echo "static arm64 pair ($dir)"
for program in health-server health-probe; do
    [ -x "$dir/$program" ] || fail "$dir/$program is missing; run make static ARCH=arm64"
    readelf -hW "$dir/$program" | grep -q 'Machine: *AArch64' || fail "$program is not an aarch64 program"
    readelf -lW "$dir/$program" | grep -q 'Requesting program interpreter' && fail "$program has an interpreter"
    readelf -dW "$dir/$program" | grep -q NEEDED && fail "$program needs shared libraries"
    readelf -SW "$dir/$program" | grep -q ' \.symtab ' && fail "$program is not stripped"
    say "$program: $(stat -c %s "$dir/$program") bytes, static aarch64, stripped"
done
unshare -n -- "$BASH" "$self" __netns "$dir"
echo "static arm64 pair: ok"
