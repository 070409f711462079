#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

check_unit() {
    # The settings the unit promises, each with its value.
    local setting
    for setting in Type=exec Restart=always DynamicUser=yes CapabilityBoundingSet= AmbientCapabilities= \
        NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes PrivateDevices=yes \
        ProtectKernelTunables=yes ProtectControlGroups=yes "RestrictAddressFamilies=AF_INET AF_INET6" \
        RestrictNamespaces=yes LockPersonality=yes MemoryDenyWriteExecute=yes SystemCallArchitectures=native \
        SystemCallFilter=@system-service ExecStart=/usr/bin/health-server; do
        grep -qxF "$setting" "$UNIT" || fail "the unit lacks $setting"
    done
    grep -qE '^LimitNOFILE=[0-9]+$' "$UNIT" || fail "the unit has no numeric LimitNOFILE"
    grep -q '^ProcSubset=' "$UNIT" && fail "ProcSubset= would hide /proc/sys/net/core/somaxconn"

    need systemd-analyze systemd
    # verify wants the program where ExecStart says; a copy that starts the built one instead.
    local dir out
    dir=$(mktemp -d)
    at_exit "rm -rf '$dir'"
    sed "s|^ExecStart=.*|ExecStart=$PWD/$DIST/server|" "$UNIT" >"$dir/health-server.service"
    if ! out=$(systemd-analyze verify --man=no "$dir/health-server.service" 2>&1); then
        if grep -qiE 'failed to (initialize|set up) manager|no such file or directory.*(cgroup|/run/systemd)' <<<"$out"; then
            skip "systemd-analyze verify cannot run here: $out"
        fi
        echo "$out"
        fail "systemd-analyze verify"
    fi
    [ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify printed warnings"; }
    say "systemd-analyze verify: clean"
    if out=$(systemd-analyze security --offline=yes --no-pager "$dir/health-server.service" 2>&1); then
        say "systemd-analyze security: $(grep -i 'overall exposure level' <<<"$out" | sed 's/.*exposure level for [^:]*: *//')"
    else
        say "systemd-analyze security --offline cannot score it here: $(tail -1 <<<"$out")"
    fi
}

run_check check_unit "$@"
