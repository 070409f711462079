#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Binutils for an architecture's programs.
tool_for() { if [ "$1" = arm64 ]; then echo "aarch64-linux-gnu-$2"; else echo "$2"; fi; }

# The path of the library `lib` that an `arch` program loads, from the system (amd64) or from the
# root of Debian's arm64 packages the arm64 programs were built against (arm64).
library_path() {
    local lib=$1 arch=$2
    if [ "$arch" = amd64 ]; then
        # awk reads the whole list: leaving early would end ldconfig by SIGPIPE, which pipefail
        # takes for a failure.
        ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ && !found {found = $NF} END {print found}'
    else
        local path
        for path in "$ARM64_DEPS/lib/aarch64-linux-gnu/$lib" "$ARM64_DEPS/usr/lib/aarch64-linux-gnu/$lib"; do
            [ -e "$path" ] && { echo "$path"; return 0; }
        done
    fi
}

# The Debian package that provides `path` on an `arch` system: dpkg's owner for amd64, for
# arm64 the package of the root whose file list holds it (what an arm64 machine installs).
library_owner() {
    local path=$1 arch=$2 owner
    if [ "$arch" = arm64 ]; then
        local file=${path#"$ARM64_DEPS"} list
        for list in "$ARM64_DEPS"/control/*/files; do
            grep -qxF "$file" "$list" && { basename "$(dirname "$list")"; return 0; }
        done
        return 1
    fi
    owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -1 | cut -d: -f1) ||
        owner=$(dpkg -S "$path" | head -1 | cut -d: -f1)
    echo "$owner"
}

deb_contents() {
    local arch=$1 deb files depends
    deb=$(deb_file "$arch")
    need_file "$deb"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb is for $(dpkg-deb -f "$deb" Architecture)"
    files=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|')
    for path in /usr/bin/health-server /usr/bin/health-probe /usr/lib/systemd/system/health-server.service \
        /usr/share/man/man8/health-server.8.gz /usr/share/man/man1/health-probe.1.gz \
        /usr/share/doc/health-server/copyright /usr/share/doc/health-server/changelog.gz; do
        grep -qx "$path" <<<"$files" || fail "$path is not in the package"
    done
    say "$(basename "$deb"): $(grep -vc '/$' <<<"$files") files, $(stat -c %s "$deb") bytes"

    # Every library the programs load comes from a package named in Depends.
    depends=$(dpkg-deb -f "$deb" Depends)
    say "Depends: $depends"
    local tmp lib path owner objdump
    objdump=$(tool_for "$arch" objdump)
    tmp=$(mktemp -d)
    at_exit "rm -rf '$tmp'"
    dpkg-deb -x "$deb" "$tmp"
    for program in health-server health-probe; do
        for lib in $($objdump -p "$tmp/usr/bin/$program" | awk '$1 == "NEEDED" {print $2}'); do
            path=$(library_path "$lib" "$arch")
            [ -n "$path" ] || fail "$program needs $lib, which is not on this system"
            owner=$(library_owner "$path" "$arch") || fail "no package is known to provide $path"
            [[ ", $depends" == *", $owner "* || ", $depends" == *", $owner,"* || ", $depends" == *", $owner" ]] ||
                fail "$program needs $lib from $owner, which Depends does not name"
        done
    done
    for program in health-server health-probe; do
        file "$tmp/usr/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
        [ "$arch" = arm64 ] && { file "$tmp/usr/bin/$program" | grep -q 'ARM aarch64' || fail "$program is not an aarch64 program"; }
        # Built with _FORTIFY_SOURCE: some libc call goes through its checked form.
        $objdump -T "$tmp/usr/bin/$program" | grep -q ' __[a-z_]*_chk$' || fail "$program calls no checked libc function"
    done

    # The change log's newest entry is this version.
    local logged
    logged=$(gzip -dc "$tmp/usr/share/doc/health-server/changelog.gz" | head -1 | sed -n 's/^health-server (\([^)]*\)).*/\1/p')
    [ "$logged" = "$(version)" ] || fail "packaging/debian/changelog starts with $logged, the project is $(version)"
    # Manual pages render without a warning.
    for page in man8/health-server.8.gz man1/health-probe.1.gz; do
        local warnings
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$tmp/usr/share/man/$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$page: $warnings"
    done
}

check_deb_contents() {
    need objdump binutils
    need aarch64-linux-gnu-objdump binutils-aarch64-linux-gnu
    need file file
    need man man-db
    local arch
    for arch in "${ARCHES[@]}"; do deb_contents "$arch"; done
}

run_check check_deb_contents "$@"
