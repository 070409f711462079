#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

check_deb_install() {
    need_root "dpkg -i"
    local deb listed
    deb=$(deb_file)
    [ -f "$deb" ] || fail "$deb is missing; run make deb"
    # An installation of the host's own is not this check's to remove.
    if dpkg -s "$PACKAGE" >/dev/null 2>&1; then skip "$PACKAGE is already installed on this host (dpkg -P $PACKAGE first)"; fi
    local log
    log=$(mktemp)
    # Whatever happens, the host is left without the package.
    at_exit "rm -f '$log'; dpkg -P '$PACKAGE' >/dev/null 2>&1 || true"
    dpkg -i "$deb" >"$log" 2>&1 || { cat "$log"; fail "dpkg -i $deb"; }
    listed=$(dpkg -L "$PACKAGE" | sort)
    [ -x /usr/bin/health-server ] && [ -x /usr/bin/health-probe ] || fail "programs not installed"

    # The installed unit, with the installed program.
    if command -v systemd-analyze >/dev/null; then
        local out
        out=$(systemd-analyze verify --man=no /usr/lib/systemd/system/health-server.service 2>&1) ||
            { echo "$out"; fail "systemd-analyze verify of the installed unit"; }
        say "installed unit: systemd-analyze verify clean"
    fi

    in_netns serve_installed || fail "the installed server did not serve"

    dpkg -r "$PACKAGE" >/dev/null || fail "dpkg -r"
    local left
    left=$(left_behind "$listed")
    [ -z "$left" ] || fail "left behind after dpkg -r: $(tr '\n' ' ' <<<"$left")"
    local pid
    for pid in /proc/[0-9]*; do
        [[ $(readlink "$pid/exe" 2>/dev/null) == /usr/bin/health-server* ]] &&
            fail "a health-server process (${pid#/proc/}) outlived the package"
    done
    # What dpkg itself keeps after -r is its record of the package (for postrm purge); purge
    # takes that too.
    dpkg -P "$PACKAGE" >/dev/null 2>&1 || true
    ! dpkg -s "$PACKAGE" >/dev/null 2>&1 || fail "dpkg still lists $PACKAGE after purge"
    say "dpkg -i, GET /health from /usr/bin/health-server, dpkg -r: $(grep -vc '^/\.$' <<<"$listed") paths listed, none left"
}

run_check check_deb_install "$@"
