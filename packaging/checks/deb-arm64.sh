#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

serve_arm64_package() {
    local root=$1
    start_server "${ARM64_RUN[@]}" "$root/usr/bin/health-server"
    expect_health 127.0.0.1
    expect_health ::1
    "${ARM64_RUN[@]}" "$root/usr/bin/health-probe" || fail "health-probe says unhealthy"
    stop_server
    say "the arm64 package's programs under qemu-user: health-probe --version and --help, GET /health over IPv4 and IPv6, the probe healthy"
}

check_deb_arm64() {
    need_root "network namespaces"
    need qemu-aarch64-static qemu-user-static
    local deb root out
    deb=$(deb_file arm64)
    need_file "$deb"
    root=$(mktemp -d)
    at_exit "rm -rf '$root'"
    dpkg-deb -x "$deb" "$root"
    out=$("${ARM64_RUN[@]}" "$root/usr/bin/health-probe" --version) || fail "health-probe --version"
    [ "$out" = "health-probe $(version)" ] || fail "health-probe --version printed: $out"
    "${ARM64_RUN[@]}" "$root/usr/bin/health-probe" --help | grep -q '^usage: health-probe' || fail "health-probe --help"
    in_netns serve_arm64_package "$root"
}

run_check check_deb_arm64 "$@"
