#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The GNU build ID the linker gave `program`; stripping keeps it.
build_id() { readelf -nW "$1" | sed -n 's/.*Build ID: *//p'; }

# `make install` under DESTDIR for two prefixes: the programs built in $DIST, stripped; the unit
# and the server's manual page naming the paths under that prefix; then `make uninstall` takes
# every file away again.
check_install() {
    need file file
    need readelf binutils
    local root prefix program page installed left
    root=$(mktemp -d)
    at_exit "rm -rf '$root'"
    for prefix in /usr/local /opt/healthd; do
        make --no-print-directory -s install DIST="$DIST" DESTDIR="$root" PREFIX="$prefix" >/dev/null
        for program in health-server health-probe; do
            [ -x "$root$prefix/bin/$program" ] || fail "$prefix/bin/$program not installed"
            file "$root$prefix/bin/$program" | grep -q ', stripped' || fail "$prefix/bin/$program is not stripped"
        done
        [ -n "$(build_id "$DIST/server")" ] && [ "$(build_id "$DIST/server")" = "$(build_id "$root$prefix/bin/health-server")" ] ||
            fail "$prefix/bin/health-server is not $DIST/server"
        grep -qx "ExecStart=$prefix/bin/health-server" "$root$prefix/lib/systemd/system/health-server.service" ||
            fail "the unit under $prefix does not start $prefix/bin/health-server"
        [ -f "$root$prefix/share/man/man8/health-server.8.gz" ] || fail "no manual page under $prefix"
        page=$(gzip -dc "$root$prefix/share/man/man8/health-server.8.gz")
        grep -qxF ".I $prefix/lib/systemd/system/health-server.service" <<<"$page" ||
            fail "the manual page under $prefix does not name $prefix/lib/systemd/system/health-server.service"
        installed=$(cd "$root$prefix" && find . ! -type d | sort | tr '\n' ' ')

        make --no-print-directory -s uninstall DIST="$DIST" DESTDIR="$root" >/dev/null
        left=$(find "$root" ! -type d)
        [ -z "$left" ] || fail "make uninstall left: $left"
    done
    [ ! -e /opt/healthd ] || fail "DESTDIR was not honoured: /opt/healthd exists"
    say "installed under DESTDIR for /usr/local and /opt/healthd, stripped: $installed"
    say "make uninstall: no file left under DESTDIR, only $(find "$root" -mindepth 1 -type d | wc -l) empty directories"
}

run_check check_install "$@"
