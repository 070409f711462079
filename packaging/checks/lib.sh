#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What the packaging checks in this folder share: where things are, the release's files, the
# helpers for running a server in a network namespace of its own, and what is undone when a
# check ends. Each check is a file of its own that sources this one and ends with
# `run_check check_NAME "$@"`; it can be run alone (bash packaging/checks/NAME.sh, as root, from
# anywhere), and packaging/test.sh runs them all. A check re-runs its own file to enter a
# network or mount namespace (see in_netns and the dispatch in run_check).
#
# The lists of system call names are split on purpose.
# shellcheck disable=SC2046,SC2206
set -euo pipefail
shopt -s inherit_errexit
# The check that is running, which re-runs itself for what runs in a namespace.
self=$(realpath "$0")
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

# What is installed and packaged is built there (make dist), without the test suites.
DIST=${DIST:-build-dist}
RELEASE=${RELEASE:-build-release}
ARM64_DEPS=build-arm64-deps
ARCHES=(amd64 arm64)
# An arm64 program of the package, run under qemu-user in the root of Debian's arm64 packages
# that cmake/arm64-deps.sh unpacked (it was built against them): their loader and libraries.
ARM64_RUN=(qemu-aarch64-static -L "$PWD/$ARM64_DEPS")
# Debian's Python, which python3-debian is for (packaging/sbom.py, packaging/sbom_check.py).
PYTHON=/usr/bin/python3
PACKAGE=health-server
UNIT=packaging/health-server.service
IMAGE_USER=65532:65532
SKIP=77
# env -i empties PATH, so chroot is named by its path.
CHROOT=$(command -v chroot || echo /usr/sbin/chroot)

version() { sed -n 's/^HEALTHD_VERSION_STRING:STRING=//p' "$DIST/CMakeCache.txt"; }
# The release's files, by architecture.
deb_file() { echo "$RELEASE/${PACKAGE}_$(version)_${1:-amd64}.deb"; }
static_file() { echo "$RELEASE/$1-$(version)-linux-$2"; }
need_file() { [ -f "$1" ] || fail "$1 is missing; run make release"; }

# Commands run when this process ends, however it ends: servers it started are stopped, its
# temporary files removed.
AT_EXIT=()
at_exit() { AT_EXIT+=("$1"); }
run_at_exit() {
    local i
    for ((i = ${#AT_EXIT[@]} - 1; i >= 0; i--)); do eval "${AT_EXIT[i]}" || true; done
}
trap run_at_exit EXIT

say() { echo "    $*"; }
fail() {
    echo "    FAIL: $*" >&2
    exit 1
}
skip() {
    echo "    SKIP: $*"
    exit "$SKIP"
}

# Makes sure `command` is there, installing `package` with apt-get when it can; skips the check
# when it cannot.
need() {
    local command=$1 package=$2
    command -v "$command" >/dev/null && return 0
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        say "installing $package"
        if { [ -n "${APT_UPDATED:-}" ] || apt-get update -qq; } &&
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package" >/dev/null; then
            export APT_UPDATED=1
            command -v "$command" >/dev/null && return 0
        fi
    fi
    skip "$command is not available (package $package could not be installed)"
}

# python3-debian for Debian's Python, installed as root when missing; else the check is skipped.
need_python_debian() {
    if [ "$(id -u)" = 0 ]; then
        say "installing python3-debian"
        { [ -n "${APT_UPDATED:-}" ] || apt-get update -qq; } && export APT_UPDATED=1 &&
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-debian >/dev/null || true
    fi
    "$PYTHON" -c 'import debian' 2>/dev/null || skip "python3-debian is not available"
}

need_root() { [ "$(id -u)" = 0 ] || skip "needs root ($1)"; }

# Runs `function args...` of this script in a network namespace of its own with loopback up.
in_netns() {
    unshare -n -- "$BASH" "$self" __netns "$@"
}

# The health answer, byte for byte, with a well-formed Date.
health_pattern() {
    local date='(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT'
    printf '^HTTP/1\\.1 200 OK\r\nContent-Type: application/json\r\nDate: %s\r\nContent-Length: 16\r\n\r\n\\{"success":true\\}$' "$date"
}
# Its length: the Date value is always 29 bytes.
ANSWER_BYTES=124

# Sends GET /health on a kept connection and reads exactly one answer's bytes.
get_health() {
    local host=$1
    timeout 5 "$BASH" -c '
        exec 3<>"/dev/tcp/$1/8080"
        printf "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n" >&3
        head -c "$2" <&3' get "$host" "$ANSWER_BYTES"
}

expect_health() {
    local host=${1:-127.0.0.1} got
    got=$(get_health "$host") || fail "no answer from $host:8080"
    [[ $got =~ $(health_pattern) ]] || fail "unexpected answer from $host:8080: $(printf '%q' "$got")"
}

# Starts `command...` in the background (its standard error to $SERVER_LOG) and waits until
# port 8080 accepts; SERVER_PID is its process id.
start_server() {
    if [ -z "${SERVER_LOG:-}" ]; then
        SERVER_LOG=$(mktemp)
        at_exit "rm -f '$SERVER_LOG'"
    fi
    "$@" 2>"$SERVER_LOG" </dev/null &
    SERVER_PID=$!
    at_exit stop_server
    local i
    for i in $(seq 100); do
        if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then return 0; fi
        kill -0 "$SERVER_PID" 2>/dev/null || fail "server ended at start: $(cat "$SERVER_LOG")"
        sleep 0.05
    done
    fail "server did not listen on 8080 within 5 s"
}

# Our own child, so its id stays ours until it is waited for.
stop_server() {
    [ -n "${SERVER_PID:-}" ] || return 0
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
}

# ---------------------------------------------------------------------------------------------











# Writes stand-ins for `tool...` into `dir`, each of which only appends "tool ARGS" to dir/calls.
stand_ins() {
    local dir=$1 tool
    shift
    for tool in "$@"; do
        printf '#!/bin/sh\necho "%s $*" >>%s\n' "$tool" "$dir/calls" >"$dir/$tool"
        chmod +x "$dir/$tool"
    done
}


# Runs `command...` as if systemd ran this machine, in the mount namespace this script was
# started in: /run is a tmpfs holding /run/systemd/system, and the stand-ins in `stubs` come
# first in PATH, which dpkg hands on to the maintainer scripts.
under_systemd() {
    local stubs=$1
    shift
    mount -t tmpfs none /run
    mkdir -p /run/systemd/system
    PATH="$stubs:$PATH" "$@"
}

serve_installed() {
    start_server /usr/bin/health-server
    expect_health 127.0.0.1
    expect_health ::1
    /usr/bin/health-probe || fail "health-probe says unhealthy"
    stop_server
}

# What of the package is still on disk, one path a line: of the paths in `listed` (what dpkg -L
# gave), those that are not directories, which other packages share (/usr/bin); its own doc
# directory; the unit's enablement links and deb-systemd-helper's record of them.
left_behind() {
    local path
    while IFS= read -r path; do
        [ -d "$path" ] && continue
        if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
    done <<<"$1"
    if [ -d /usr/share/doc/health-server ]; then echo /usr/share/doc/health-server; fi
    find /etc/systemd /var/lib/systemd -name '*health-server*' 2>/dev/null || true
}

# Upgrading in place. The package is built once more, one patch version up and without
# health-probe's manual page: a file that a newer version no longer ships, which dpkg must take
# away. The release's package is installed, then the newer one over it with dpkg -i as if
# systemd ran this machine. The unit keeps the state the operator left it in, enabled or
# disabled; the service is restarted; every file of the package is the new version's.
UNIT_NAME=health-server.service
UNIT_LINK=/etc/systemd/system/multi-user.target.wants/$UNIT_NAME
DROPPED=/usr/share/man/man1/health-probe.1.gz





# packaging/static-arm64.sh on the arm64 pair in `dir`, its lines without the first and last.
arm64_pair() { bash packaging/static-arm64.sh "$1" | sed 1d | grep -v '^static arm64 pair: ok$'; }








# The HAProxy lines of docs/operating.md against the real server: the backend that sends them sees it up;
# HAProxy's default check (OPTIONS / HTTP/1.0) gets 404 and HTTP/1.1 without Host gets 400.
HAPROXY_SEND='http-check send meth GET uri /health ver HTTP/1.1 hdr Host localhost'
HAPROXY_EXPECTED='told=UP/L7OK/200 default=DOWN/L7STS/404 nohost=DOWN/L7STS/400 '

# The SPDX documents of a release (packaging/sbom.py), checked by packaging/sbom_check.py against
# the artifacts and this machine's packages. RELEASE is the release's folder, ARM64_ROOT the root of
# arm64 packages cmake/arm64-deps.sh unpacked. Each artifact's document is made twice and must come out the same bytes; a document the release already holds must be those bytes too,
# made again at the time it gives. The static programs must link what the .deb's programs load;
# the generator must refuse, in one line, what it cannot know; and the checker must refuse
# documents that are wrong in the ways that matter.
ARM64_ROOT=${ARM64_ROOT:-$ARM64_DEPS}
SPDX_LICENCES=/usr/share/nodejs/spdx-license-ids/index.json
SPDX_EXCEPTIONS=/usr/share/nodejs/spdx-exceptions/index.json

# Runs the check, or, when the check re-ran its own file for it, what it asked for there.
run_check() {
    local check=$1
    shift
    case "${1:-}" in
    __netns)
        shift
        ip link set lo up
        "$@"
        ;;
    __maintainer_scripts)
        maintainer_scripts_inside "$2"
        ;;
    __under_systemd)
        shift
        under_systemd "$@"
        ;;
    *)
        "$check"
        ;;
    esac
}
