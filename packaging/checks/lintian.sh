#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

check_lintian() {
    need lintian lintian
    local arch deb out
    for arch in "${ARCHES[@]}"; do
        deb=$(deb_file "$arch")
        need_file "$deb"
        # lintian warns that it runs as root; that is not about the package.
        out=$(lintian --pedantic --display-info --fail-on error,warning "$deb" 2>&1 | grep -v 'running with root privileges') ||
            { echo "$out"; fail "lintian reports errors or warnings on $deb"; }
        if [ -z "$out" ]; then say "lintian $arch: no tags"; else say "lintian $arch (no errors, no warnings):" && sed 's/^/      /' <<<"$out"; fi
    done
}

run_check check_lintian "$@"
