#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The version of the sources here, as every artifact names it. project() in CMakeLists.txt names
# the next release. The commit tagged v<that version> is that release, and gets it as it is; any
# other commit gets <next>~dev.<N>+g<commit>, where N counts the commits since the last release
# tag (or since the first commit), so that in Debian's order it sorts after the last release,
# before the next one, and after every earlier commit's build. A tree that is not a git checkout
# gets the plain version.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
next=$(sed -n 's/^project(healthd VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
[ -n "$next" ] || { echo "version.sh: no version in CMakeLists.txt" >&2; exit 1; }
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1 || [ "$(git rev-parse --show-toplevel)" != "$PWD" ]; then
    echo "$next"
    exit 0
fi
if [ "$(git tag --points-at HEAD --list "v$next")" = "v$next" ]; then
    echo "$next"
    exit 0
fi
if last=$(git describe --tags --abbrev=0 --match 'v[0-9]*' HEAD 2>/dev/null); then
    count=$(git rev-list --count "$last..HEAD")
else
    count=$(git rev-list --count HEAD)
fi
echo "$next~dev.$count+g$(git rev-parse --short=12 HEAD)"
