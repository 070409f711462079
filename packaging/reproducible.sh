#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `make test-reproducible`: the release built twice from two clones of this checkout's last
# commit, at two different paths (of different lengths), one after the other and with different
# umasks, must give the same SHA256SUMS. Prints every file whose checksum differs and exits 1
# then. What is not committed is not in the clones, so it is not tested.
#
#   packaging/reproducible.sh
#
# Each clone makes its own build trees and fetches its own arm64 libraries, as a new machine
# would; the two are removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
jobs=${JOBS:-$(nproc)}

work=$(mktemp -d /tmp/healthd-reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT
first=$work/a/healthd
second=$work/second/build/here/healthd-checkout

build() {
    local dir=$1 mask=$2
    git clone --quiet --no-local "$source" "$dir"
    echo "reproducible: make release in $dir (umask $mask)"
    (cd "$dir" && umask "$mask" && make --no-print-directory release JOBS="$jobs" >"$dir.log" 2>&1) ||
        { tail -30 "$dir.log"; echo "reproducible: make release failed in $dir" >&2; exit 1; }
}
build "$first" 0022
# A second later at the least, so a time taken from the clock would show.
sleep 1
build "$second" 0002

if cmp -s "$first/build-release/SHA256SUMS" "$second/build-release/SHA256SUMS"; then
    echo "reproducible: both builds gave the same $(wc -l <"$first/build-release/SHA256SUMS") files:"
    cat "$first/build-release/SHA256SUMS"
    exit 0
fi
echo "reproducible: the builds differ in:"
join -j 2 -a 1 -a 2 -e missing -o 0,1.1,2.1 \
    <(sort -k 2 "$first/build-release/SHA256SUMS") <(sort -k 2 "$second/build-release/SHA256SUMS") |
    awk '$2 != $3 { print "    " $1 }'
exit 1
