#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs every fuzz target for a bounded time, seeded from fuzz/corpus/<target>/ (left untouched;
# new inputs go to a scratch directory). Crash inputs land in BUILD_DIR as <target>-crash-*.
# Usage: fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]   (default 60, or $FUZZ_SECONDS)
set -euo pipefail
build=$(cd "${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]}" && pwd)
seconds=${2:-${FUZZ_SECONDS:-60}}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A finding of UndefinedBehaviorSanitizer stops the run and leaves its input, as a crash does.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

status=0
for src in "$here"/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    bin=$build/$name
    if [[ ! -x $bin ]]; then
        echo "$name: $bin not built" >&2
        status=1
        continue
    fi
    # Inputs that take a long time (a head near the megabyte budget) are picked less often, or
    # they would take most of the run.
    args=(-max_total_time="$seconds" -print_final_stats=1 -entropic_scale_per_exec_time=1
        -artifact_prefix="$build/$name-")
    [[ -f $here/$name.dict ]] && args+=(-dict="$here/$name.dict")
    mkdir -p "$scratch/$name"
    echo "== $name, ${seconds}s"
    if ! "$bin" "${args[@]}" "$scratch/$name" "$here/corpus/$name"; then
        echo "$name: FAILED, see $build/$name-*" >&2
        status=1
    fi
done
exit $status
