#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Depends line of the arm64 package, printed: dpkg-shlibdeps on its programs, as CPack runs
# it for the native package, with each run-time library found among the arm64 packages that
# cmake/arm64-deps.sh unpacked into DIR/shlibdeps/ (-S: a package's build tree, with its control
# files as DEBIAN/). So the versions come from those packages' own symbols and shlibs files, and
# the names are the packages an arm64 machine installs (libc6, not libc6-arm64-cross).
#
#   cmake/arm64-depends.sh DIR PROGRAM...
set -euo pipefail
dir=$(realpath "$1")
shift
programs=()
for program in "$@"; do programs+=("$(realpath "$program")"); done
[ -d "$dir/shlibdeps" ] || { echo "arm64 depends: no $dir/shlibdeps; run cmake/arm64-deps.sh $dir" >&2; exit 1; }
trees=()
for tree in "$dir"/shlibdeps/*/; do trees+=("-S${tree%/}"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# dpkg-shlibdeps reads debian/control of the folder it runs in; it needs nothing from it here.
mkdir "$work/debian"
touch "$work/debian/control"
# The programs are not in a package's tree yet, which it warns of; anything else is said.
line=$(cd "$work" && DEB_HOST_ARCH=arm64 dpkg-shlibdeps -O "${trees[@]}" "${programs[@]}" 2> >(grep -v 'should already be installed in their package' >&2))
line=${line#shlibs:Depends=}
[ -n "$line" ] || { echo "arm64 depends: dpkg-shlibdeps gave no dependencies" >&2; exit 1; }
echo "$line"
