#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The release made twice more, from two clones of the last commit at other paths, one after the
# other, with other umasks: the same bytes (packaging/reproducible.sh, make test-reproducible).
check_reproducible() {
    need git git
    bash packaging/reproducible.sh | sed 's/^/    /' || fail "the two builds differ"
}

run_check check_reproducible "$@"
