#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

maintainer_scripts_inside() {
    local calls=$1/calls scripts=packaging/debian
    sh "$scripts/postinst" configure
    grep -qx 'deb-systemd-helper enable health-server.service' "$calls" || fail "postinst does not enable the unit"
    grep -qx 'deb-systemd-invoke start health-server.service' "$calls" || fail "postinst does not start the unit"
    : >"$calls"
    sh "$scripts/postinst" configure 0.0.9
    grep -qx 'deb-systemd-invoke restart health-server.service' "$calls" || fail "an upgrade does not restart the unit"
    : >"$calls"
    sh "$scripts/prerm" remove
    grep -qx 'deb-systemd-invoke stop health-server.service' "$calls" || fail "prerm does not stop the unit"
    : >"$calls"
    sh "$scripts/postrm" remove
    grep -qx 'deb-systemd-helper purge health-server.service' "$calls" ||
        fail "postrm remove leaves the unit's enablement behind"
    grep -qx 'systemctl --system daemon-reload' "$calls" || fail "postrm does not reload systemd"
    say "postinst enables and starts (restarts on upgrade), prerm stops, postrm forgets the unit"
}

# The maintainer scripts where systemd runs: /run/systemd/system is made in a mount namespace of
# their own, and the systemd helpers are stand-ins that record how they are called.
check_maintainer_scripts() {
    need_root "a mount namespace"
    local stubs
    stubs=$(mktemp -d)
    at_exit "rm -rf '$stubs'"
    stand_ins "$stubs" deb-systemd-helper deb-systemd-invoke systemctl
    unshare -m -- "$BASH" "$self" __under_systemd "$stubs" "$BASH" "$self" __maintainer_scripts "$stubs"
}

run_check check_maintainer_scripts "$@"
