#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

serve_static() {
    local root log
    root=$(mktemp -d)
    log=$(mktemp)
    at_exit "rm -rf '$root' '$log'"
    chmod 755 "$root"
    cp "$(static_file health-server amd64)" "$root/health-server"
    local before
    before=$(date -u +%s)
    # Nothing but the program: no /proc, no /etc, no zone files, no environment, no account.
    SERVER_LOG=$log start_server env -i "$CHROOT" --userspec=65534:65534 "$root" /health-server
    expect_health 127.0.0.1
    "$(static_file health-probe amd64)" || fail "health-probe says unhealthy"
    local backlog
    backlog=$(ss -Hltn 'sport = :8080' | awk '{print $3}')
    stop_server
    [ "$backlog" = 128 ] || fail "listen backlog is $backlog, not 128 without /proc"
    local line stamp logged
    line=$(head -1 "$log")
    [[ $line =~ ^([0-9]{4})/([0-9]{2})/([0-9]{2})\ ([0-9]{2}:[0-9]{2}:[0-9]{2})\ server\ starting\ on\ :8080$ ]] ||
        fail "start line: $line"
    stamp="${BASH_REMATCH[1]}-${BASH_REMATCH[2]}-${BASH_REMATCH[3]} ${BASH_REMATCH[4]}"
    logged=$(date -u -d "$stamp" +%s)
    ((logged >= before - 1 && logged <= $(date -u +%s) + 1)) || fail "start line is not in UTC: $line (now $(date -u))"
    [ "$(wc -l <"$log")" = 1 ] || fail "more than the start line: $(cat "$log")"
    say "in an empty root: '$line' (UTC), GET /health answered, backlog 128"
}

# The release's static programs: amd64's served from an empty root here, arm64's by
# packaging/static-arm64.sh under qemu-user.
check_static() {
    need_root "chroot"
    need readelf binutils
    need file file
    need ss iproute2
    local arch program path size
    for arch in "${ARCHES[@]}"; do
        for program in health-server health-probe; do
            path=$(static_file "$program" "$arch")
            need_file "$path"
            [ -x "$path" ] || fail "$path is not executable"
            readelf -lW "$path" | grep -q 'Requesting program interpreter' && fail "$path has an interpreter"
            readelf -dW "$path" | grep -q NEEDED && fail "$path needs shared libraries"
            file "$path" | grep -q ', stripped' || fail "$path is not stripped"
        done
        path=$(static_file health-server "$arch")
        size=$(stat -c %s "$path")
        say "$path: $size bytes ($((size / 1024)) KiB), $(file -b "$path" | cut -d, -f1-2,4)"
    done
    in_netns serve_static
    local arm64
    arm64=$(mktemp -d)
    at_exit "rm -rf '$arm64'"
    cp "$(static_file health-server arm64)" "$arm64/health-server"
    cp "$(static_file health-probe arm64)" "$arm64/health-probe"
    arm64_pair "$arm64" || fail "the arm64 pair"
}

run_check check_static "$@"
