#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A fuzzing campaign: every target (or the ones named) runs for SECONDS at the same time, each in
# libFuzzer's fork mode with FUZZ_FORKS workers (default 2), from its committed corpus and its
# dictionary. What a target found that reaches new coverage is then merged into
# fuzz/corpus/<target>/ (libFuzzer's -merge=1 adds the fewest inputs that cover what the committed
# ones do not). Crash inputs land in BUILD_DIR as <target>-crash-*; the logs, with the final
# figures, in BUILD_DIR/campaign/<target>.log.
# Usage: fuzz/campaign.sh BUILD_DIR SECONDS [TARGET...]
set -euo pipefail
build=$(cd "${1:?usage: fuzz/campaign.sh BUILD_DIR SECONDS [TARGET...]}" && pwd)
seconds=${2:?usage: fuzz/campaign.sh BUILD_DIR SECONDS [TARGET...]}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
forks=${FUZZ_FORKS:-2}
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    for src in "$here"/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
work=$build/campaign
mkdir -p "$work"

pids=()
for name in "${targets[@]}"; do
    bin=$build/$name
    [[ -x $bin ]] || { echo "$name: $bin not built" >&2; exit 1; }
    rm -rf "${work:?}/$name"
    mkdir -p "$work/$name" "$here/corpus/$name"
    args=(-fork="$forks" -max_total_time="$seconds" -print_final_stats=1 -entropic_scale_per_exec_time=1
        -artifact_prefix="$build/$name-")
    [[ -f $here/$name.dict ]] && args+=(-dict="$here/$name.dict")
    echo "== $name: ${seconds}s, $forks workers"
    "$bin" "${args[@]}" "$work/$name" "$here/corpus/$name" >"$work/$name.log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        echo "${targets[$i]}: FAILED, see $work/${targets[$i]}.log and $build/${targets[$i]}-*" >&2
        status=1
    fi
done

for name in "${targets[@]}"; do
    before=$(find "$here/corpus/$name" -type f | wc -l)
    "$build/$name" -merge=1 "$here/corpus/$name" "$work/$name" >"$work/$name.merge.log" 2>&1
    after=$(find "$here/corpus/$name" -type f | wc -l)
    echo "$name: $(grep -E '^#[0-9]+: cov' "$work/$name.log" | tail -1 || true); corpus $before -> $after inputs"
done
exit $status
