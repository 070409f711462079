#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The effective filter of the unit: the groups and calls of its SystemCallFilter= lines, those
# with "~" taken away. Groups are expanded by systemd-analyze itself.
expand_syscalls() {
    local name
    for name in "$@"; do
        if [[ $name == @* ]]; then
            expand_syscalls $(systemd-analyze syscall-filter --no-pager "$name" |
                awk 'NR > 1 && $1 !~ /^#/ && NF {print $1}')
        else
            echo "$name"
        fi
    done
}

unit_allowed_syscalls() {
    local allow=() deny=() line value
    while IFS= read -r line; do
        value=${line#SystemCallFilter=}
        if [[ $value == ~* ]]; then deny+=(${value#\~}); else allow+=($value); fi
    done < <(grep '^SystemCallFilter=' "$UNIT")
    comm -23 <(expand_syscalls "${allow[@]}" | sort -u) <(expand_syscalls "${deny[@]}" | sort -u)
}

# The server under strace, serving a few requests; prints the names of the calls it made.
traced_calls() {
    local trace=$1
    shift
    in_netns trace_server "$trace" "$@"
    awk '{ sub(/^[0-9]+ +/, ""); if (match($0, /^[a-z0-9_]+\(/)) print substr($0, 1, RLENGTH - 1) }' "$trace" | sort -u
}

trace_server() {
    local trace=$1
    shift
    strace -f -qq -o "$trace" "$@" "$PWD/$DIST/server" 2>/dev/null &
    local tracer=$!
    at_exit "stop_traced '$trace' $tracer"
    for _ in $(seq 100); do
        if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then break; fi
        sleep 0.05
    done
    for _ in 1 2 3; do expect_health; done
}

# The server is the process strace started: the first line of the trace is its execve. It is
# ended by that id, once its executable shows it is still that process.
stop_traced() {
    local trace=$1 tracer=$2 pid
    pid=$(head -1 "$trace" | cut -d' ' -f1)
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$PWD/$DIST/server" ] && kill "$pid"
    wait "$tracer" 2>/dev/null || true
}

check_unit_syscalls() {
    need_root "network namespaces"
    need systemd-analyze systemd
    need strace strace
    local dir allowed calls refused
    dir=$(mktemp -d)
    at_exit "rm -rf '$dir'"
    allowed=$(unit_allowed_syscalls)
    [ -n "$allowed" ] || skip "systemd-analyze cannot list the filter's system calls"
    calls=$(traced_calls "$dir/trace")
    refused=$(comm -23 <(echo "$calls") <(echo "$allowed"))
    [ -z "$refused" ] || fail "the unit's filter would refuse: $(tr '\n' ' ' <<<"$refused")"
    if grep -qx io_uring_setup <<<"$calls" && grep -qx io_uring_enter <<<"$calls"; then
        say "io_uring loop: all $(wc -l <<<"$calls") calls the server made are inside the unit's filter"
    else
        say "epoll loop (io_uring not offered here): all $(wc -l <<<"$calls") calls are inside the unit's filter"
    fi
    # Were io_uring_setup refused the way the filter refuses (EPERM), the workers run epoll.
    calls=$(traced_calls "$dir/trace2" -e inject=io_uring_setup:error=EPERM)
    grep -qx epoll_wait <<<"$calls" || fail "with io_uring_setup refused, no epoll loop ran"
    grep -qx io_uring_enter <<<"$calls" && fail "with io_uring_setup refused, a ring was still entered"
    say "io_uring_setup refused with EPERM: served by the epoll loops"
}

run_check check_unit_syscalls "$@"
