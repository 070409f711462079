#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What the arm64 build needs (make test-arm64, make static ARCH=arm64, make deb ARCH=arm64), on
# top of what the native build needs: Debian's cross compiler and qemu-user, and with --tests
# GoogleTest's sources, installed with apt-get as root when missing; and a root of Debian's own
# arm64 packages of glibc, GCC's runtime, the kernel's headers and liburing, unpacked into DIR,
# which the cross compiler builds against (cmake/aarch64-linux-gnu.cmake) and qemu-user runs the
# dynamically linked programs in. Only the test tree needs GoogleTest: what is shipped builds
# without it.
#
#   cmake/arm64-deps.sh DIR [--tests]
#
# Each arm64 package is taken at the version of its amd64 counterpart on this machine, the one
# the native build links, so that an arm64 artifact carries the same glibc, GCC runtime and
# liburing as the amd64 one. A version that apt cannot fetch stops it, saying what to upgrade;
# only the kernel's headers, which nothing links, fall back to the newest arm64 version there is.
#
# Beside the unpacked files it leaves:
#   DIR/packages.tsv        what was unpacked: package, version, architecture and source package
#                           as dpkg-deb gives it, one per line, tab-separated
#   DIR/control/PKG/        each package's control files (dpkg-deb -e), and in files the paths
#                           it put into DIR, one a line (which package a linked file came from)
#   DIR/shlibdeps/PKG/      the run-time library packages unpacked once more, each with its
#                           control files as DEBIAN/, as dpkg-shlibdeps -S reads a package's
#                           build tree (cmake/arm64-depends.sh)
#   DIR/wanted              the PACKAGE=VERSION list it was made for: when the host's versions
#                           move, the root is made again
#
# The packages are unpacked rather than installed through multiarch: installing libc6:arm64
# makes apt upgrade the build machine's own libc6 (and whatever shares its source) to the same
# version first, and the compiler would need the cross packages' paths anyway. Unpacked, they
# change nothing outside DIR but the list of architectures dpkg knows. Absolute symbolic links
# in them (libm.so -> /lib/...) are made relative, so they point into DIR and not at the host.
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
fail() {
    echo "arm64 build: $*" >&2
    exit 1
}

need=()
command -v aarch64-linux-gnu-g++ >/dev/null || need+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64-static >/dev/null || need+=(qemu-user-static)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
[ "$tests" != --tests ] || [ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
if [ ${#need[@]} -gt 0 ]; then
    [ "$root" = 1 ] || fail "missing ${need[*]}; install them, or run this as root"
    echo "installing: ${need[*]}"
    update
    apt-get install -y -qq "${need[@]}" >/dev/null
fi

# The arm64 packages and the amd64 package whose version each takes. The -dev packages are what
# is linked; the run-time ones are what the arm64 .deb's programs load and depend on.
COUNTERPARTS=(libc6 libc6-dev libgcc-s1 libgcc-12-dev libstdc++6 libstdc++-12-dev liburing2 liburing-dev linux-libc-dev)
RUNTIME=(libc6 libgcc-s1 libstdc++6 liburing2)
host=$(dpkg --print-architecture)

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    [ "$root" = 1 ] || fail "dpkg does not know arm64 as a foreign architecture; run this as root once"
    dpkg --add-architecture arm64
    updated=0
    # A mirror without arm64 would leave every later apt-get update failing: take it back.
    if ! update; then
        dpkg --remove-architecture arm64
        updated=0
        update || true
        fail "apt-get update failed with arm64 added"
    fi
fi

# PACKAGE:arm64=VERSION for each, the host's version where apt has it for arm64.
available() { apt-cache madison "$1:arm64" 2>/dev/null | awk -F' *[|] *' -v v="$2" '$2 == v {found = 1} END {exit !found}'; }
wanted() {
    local package version
    for package in "${COUNTERPARTS[@]}"; do
        version=$(dpkg-query -W -f '${db:Status-Abbrev} ${Version}' "$package:$host" 2>/dev/null | awk '$1 == "ii" {print $2}')
        if [ -z "$version" ]; then
            fail "$package:$host is not installed, so there is no version for $package:arm64 to match (install it)"
        elif ! available "$package" "$version"; then
            [ "$updated" = 1 ] || update
            updated=1
            if available "$package" "$version"; then
                :
            elif [ "$package" = linux-libc-dev ]; then
                version=$(apt-cache policy "$package:arm64" | awk '$1 == "Candidate:" {print $2}')
                echo "arm64 build: linux-libc-dev $version for arm64 (the host's is no longer to be had; nothing links it)" >&2
            else
                fail "$package:arm64 $version, the version of the host's $package, is no longer to be had; upgrade the host's (apt-get install --only-upgrade $package) and build again"
            fi
        fi
        echo "$package=$version"
    done
}
# A machine that builds for CI (HEALTHD_UPGRADE_HOST=1, as root) takes the current versions of
# these libraries first, security updates included, for its own architecture and so for arm64:
# what it releases carries the archive's newest, and a machine older than anything the archive
# still has for arm64 can build at all. Run before anything is built against them.
if [ "${HEALTHD_UPGRADE_HOST:-}" = 1 ] && [ "$root" = 1 ]; then
    update
    before=$(dpkg-query -W -f '${Package} ${Version}\n' "${COUNTERPARTS[@]/%/:$host}" 2>/dev/null || true)
    apt-get install -y -qq --only-upgrade "${COUNTERPARTS[@]/%/:$host}" >/dev/null
    after=$(dpkg-query -W -f '${Package} ${Version}\n' "${COUNTERPARTS[@]/%/:$host}" 2>/dev/null || true)
    [ "$before" = "$after" ] || echo "arm64 build: upgraded on this machine: $(diff <(echo "$before") <(echo "$after") | sed -n 's/^> //p' | paste -sd, | sed 's/,/, /g')"
fi

# Checked before the mirror is asked: the versions the host has and the root was made for.
list=$(wanted)
if [ -f "$dir/wanted" ] && [ "$(cat "$dir/wanted")" = "$list" ] && [ -f "$dir/packages.tsv" ]; then exit 0; fi

# A newer version of the same package means security fixes the host has not taken yet; both
# architectures would carry the same older one, so say it.
while IFS== read -r package version; do
    candidate=$(apt-cache policy "$package:$host" | awk '$1 == "Candidate:" {print $2}')
    if [ -n "$candidate" ] && dpkg --compare-versions "$candidate" gt "$version"; then
        echo "arm64 build: note: the host's $package is $version, $candidate can be had (apt-get upgrade brings it to both architectures)"
    fi
done <<<"$list"

update
debs=$(mktemp -d)
trap 'rm -rf "$debs"' EXIT
# apt fetches as its own user where that user may write.
chown _apt "$debs" 2>/dev/null || true
(cd "$debs" && apt-get download -qq $(sed 's/=/:arm64=/' <<<"$list")) || fail "apt-get download of the arm64 packages failed"

rm -rf "$dir"
mkdir -p "$dir/control" "$dir/shlibdeps"
while IFS== read -r package version; do
    deb=$(echo "$debs/${package}_"*"_arm64.deb")
    [ -f "$deb" ] || fail "apt-get download left no $package for arm64"
    dpkg-deb -x "$deb" "$dir"
    dpkg-deb -e "$deb" "$dir/control/$package"
    # What the package holds but directories: "./usr/lib/..." as /usr/lib/...
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|; /\/$/!p' >"$dir/control/$package/files"
    dpkg-deb -f "$deb" Package Version Architecture Source |
        awk -F': ' '{ v[NR] = $2 } END { print v[1] "\t" v[2] "\t" v[3] "\t" (v[4] ? v[4] : v[1]) }' >>"$dir/packages.tsv"
    if printf '%s\n' "${RUNTIME[@]}" | grep -qx "$package"; then
        dpkg-deb -x "$deb" "$dir/shlibdeps/$package"
        dpkg-deb -e "$deb" "$dir/shlibdeps/$package/DEBIAN"
    fi
done <<<"$list"
find "$dir" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
    # Into the tree the link is in: the root, or one package's copy under shlibdeps/.
    top=$dir
    if [[ $link == "$dir/shlibdeps/"* ]]; then
        rel=${link#"$dir/shlibdeps/"}
        top=$dir/shlibdeps/${rel%%/*}
    fi
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$top$(readlink "$link")")" "$link"
done
printf '%s\n' "$list" >"$dir/wanted"
echo "arm64 root in $dir: $(cut -f1,2 "$dir/packages.tsv" | tr '\t' ' ' | paste -sd, | sed 's/,/, /g')"
