#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What the arm64 build needs (make test-arm64, make static ARCH=arm64, make deb ARCH=arm64), on
# top of what the native build needs: Debian's cross compiler and qemu-user, and with --tests
# GoogleTest's sources, installed with apt-get as root when missing; and liburing for arm64,
# unpacked from Debian's arm64 packages (liburing-dev, liburing2) into DIR (the arm64 programs
# run the epoll loop only when it cannot be had). Only the test tree needs GoogleTest: what is
# shipped builds without it.
#
#   cmake/arm64-deps.sh DIR [--tests]
#
# Beside the unpacked files it leaves two records:
#   DIR/packages.tsv   what was unpacked: package, version, architecture and source package, one
#                      per line, tab-separated (the release's SBOMs name them)
#   DIR/depends        the arm64 package's Depends line (make deb ARCH=arm64). dpkg-shlibdeps
#                      looks a library's package up among the installed ones, and the arm64
#                      libraries here belong to the cross toolchain's packages (libc6-arm64-cross,
#                      ...) or to none, so it cannot work this out. The line is read from the same
#                      shlibs records it would read: the cross packages' and liburing2's own.
#
# liburing-dev:arm64 is unpacked rather than installed through multiarch: installing it brings
# libc6:arm64, and apt then upgrades the build machine's own libc6 (and whatever shares its
# source) to the same version first. Unpacked, it changes nothing outside DIR but the list of
# architectures dpkg knows.
set -euo pipefail
dir=$1
tests=${2:-}
export DEBIAN_FRONTEND=noninteractive
root=0
[ "$(id -u)" = 0 ] && root=1

updated=0
update() {
    [ "$updated" = 1 ] || apt-get update -qq
    updated=1
}

need=()
command -v aarch64-linux-gnu-g++ >/dev/null || need+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64-static >/dev/null || need+=(qemu-user-static)
[ "$tests" != --tests ] || [ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
if [ ${#need[@]} -gt 0 ]; then
    if [ "$root" = 0 ]; then
        echo "arm64 build: missing ${need[*]}; install them, or run this as root" >&2
        exit 1
    fi
    echo "installing: ${need[*]}"
    update
    apt-get install -y -qq "${need[@]}" >/dev/null
fi

archive="$dir/usr/lib/aarch64-linux-gnu/liburing.a"
uring() {
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        [ "$root" = 1 ] || return 1
        dpkg --add-architecture arm64
        updated=0
        # A mirror without arm64 would leave every later apt-get update failing: take it back.
        if ! update; then
            dpkg --remove-architecture arm64
            updated=0
            update || true
            return 1
        fi
    fi
    update || return 1
    local debs deb
    debs=$(mktemp -d)
    # apt fetches as its own user where that user may write.
    chown _apt "$debs" 2>/dev/null || true
    (cd "$debs" && apt-get download -qq liburing-dev:arm64 liburing2:arm64) || { rm -rf "$debs"; return 1; }
    rm -rf "$dir"
    mkdir -p "$dir/control"
    for deb in "$debs"/liburing-dev_*_arm64.deb "$debs"/liburing2_*_arm64.deb; do
        dpkg-deb -x "$deb" "$dir"
        dpkg-deb -e "$deb" "$dir/control/$(dpkg-deb -f "$deb" Package)"
        dpkg-deb -f "$deb" Package Version Architecture Source |
            awk -F': ' '{ v[NR] = $2 } END { print v[1] "\t" v[2] "\t" v[3] "\t" (v[4] ? v[4] : v[1]) }' >>"$dir/packages.tsv"
    done
    rm -rf "$debs"
    [ -f "$archive" ]
}

# "LIB MAJOR PACKAGE[:ARCH] [(>= VERSION)]" records -> "PACKAGE (>= VERSION)". A record without a
# version gets the upstream version of the package built against, so the package never claims
# to run with older libraries than those it was linked with.
depends_on() {
    local record=$1 library=$2 built=$3 line package version
    line=$(awk -v lib="${library% *}" -v major="${library#* }" '$1 == lib && $2 == major' "$record")
    [ -n "$line" ] || { echo "arm64 build: $record has no record of $library" >&2; return 1; }
    package=$(awk '{ print $3 }' <<<"$line")
    package=${package%%:*}
    version=$(sed -n 's/.*(>= *\([^)]*\)).*/\1/p' <<<"$line")
    [ -n "$version" ] || version=$(dpkg-query -W -f '${Version}' "$built")
    version=${version#*:}
    version=${version%%-*}
    echo "$package (>= $version)"
}
write_depends() {
    local info=/var/lib/dpkg/info
    {
        depends_on "$info/libc6-arm64-cross.shlibs" "libc 6" libc6-arm64-cross
        depends_on "$info/libgcc-s1-arm64-cross.shlibs" "libgcc_s 1" libgcc-s1-arm64-cross
        depends_on "$info/libstdc++6-arm64-cross.shlibs" "libstdc++ 6" libstdc++6-arm64-cross
        depends_on "$dir/control/liburing2/shlibs" "liburing 2" liburing2
    } | paste -sd, | sed 's/,/, /g' >"$dir/depends"
}

if [ -f "$archive" ] && [ -f "$dir/depends" ]; then exit 0; fi
if uring; then
    write_depends
    echo "liburing for arm64: $archive; the arm64 package depends on: $(cat "$dir/depends")"
else
    echo "liburing for arm64 could not be had: the arm64 programs run the epoll loop only"
fi
