#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What the arm64 build needs (make test-arm64, make static ARCH=arm64), on top of what the native
# build needs: Debian's cross compiler, qemu-user and GoogleTest's sources, installed with
# apt-get as root when missing; and liburing for arm64, unpacked from Debian's arm64 package
# into DIR (the arm64 programs run the epoll loop only when it cannot be had).
#
#   cmake/arm64-deps.sh DIR
#
# liburing-dev:arm64 is unpacked rather than installed through multiarch: installing it brings
# libc6:arm64, and apt then upgrades the build machine's own libc6 (and whatever shares its
# source) to the same version first. Unpacked, it changes nothing outside DIR but the list of
# architectures dpkg knows.
set -euo pipefail
dir=$1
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
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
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
[ -f "$archive" ] && exit 0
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
    local debs
    debs=$(mktemp -d)
    # apt fetches as its own user where that user may write.
    chown _apt "$debs" 2>/dev/null || true
    (cd "$debs" && apt-get download -qq liburing-dev:arm64) || { rm -rf "$debs"; return 1; }
    mkdir -p "$dir"
    dpkg-deb -x "$debs"/liburing-dev_*_arm64.deb "$dir"
    rm -rf "$debs"
    [ -f "$archive" ]
}
if uring; then
    echo "liburing for arm64: $archive"
else
    echo "liburing for arm64 could not be had: the arm64 programs run the epoll loop only"
fi
