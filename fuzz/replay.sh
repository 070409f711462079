#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs every committed input of every fuzz target once, no fuzzing: a target that is not built,
# or an input that crashes, trips a sanitizer, leaks or hangs again, fails the replay. Targets are
# the fuzz/*_fuzz.cpp files, so a new one is replayed as soon as it is added; one without a corpus
# in fuzz/corpus/<target>/ yet is reported and passes. A failing target's output is shown; its
# last "Running:" line names the input.
# Usage: fuzz/replay.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: fuzz/replay.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# UndefinedBehaviorSanitizer only prints what it finds and goes on unless told to stop; a replay
# that passed over it would hide the fault the input was committed for.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

shopt -s nullglob
sources=("$here"/*_fuzz.cpp)
if [[ ${#sources[@]} -eq 0 ]]; then
    echo "replay: no fuzz/*_fuzz.cpp found" >&2
    exit 1
fi

status=0
start=$(date +%s%N)
for src in "${sources[@]}"; do
    name=$(basename "$src" .cpp)
    bin=$build/$name
    if [[ ! -x $bin ]]; then
        echo "$name: FAILED, $bin not built" >&2
        status=1
        continue
    fi
    # Files, not the folder: libFuzzer then runs each input once, whole, and stops; given a folder
    # it would cut inputs longer than its -max_len (1 MB at most when not set).
    inputs=()
    if [[ -d $here/corpus/$name ]]; then
        mapfile -d '' -t inputs < <(find "$here/corpus/$name" -type f -print0 | sort -z)
    fi
    if [[ ${#inputs[@]} -eq 0 ]]; then
        echo "$name: no corpus in fuzz/corpus/$name/, nothing to replay"
        continue
    fi
    t0=$(date +%s%N)
    # An input that runs for 10 s is a hang: the largest committed ones take milliseconds.
    if "$bin" -timeout=10 "${inputs[@]}" >"$log" 2>&1; then
        echo "$name: ${#inputs[@]} inputs replayed in $((($(date +%s%N) - t0) / 1000000)) ms"
    else
        cat "$log" >&2
        echo "$name: FAILED replaying fuzz/corpus/$name/, see the output above" >&2
        status=1
    fi
done
echo "replay: ${#sources[@]} targets in $((($(date +%s%N) - start) / 1000000)) ms, $([[ $status -eq 0 ]] && echo passed || echo FAILED)"
exit $status
