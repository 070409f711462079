#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# An A/B of two builds of our server: bench/run.sh over the same scenarios and peers, once for
# each build in turn, PAIRS times (A B A B ...), so that both see the machine in the same state.
# Each run quotes its own ratios to the limit servers and nginx measured in that run; the summary
# puts the medians of the runs of each build side by side.
#
# Usage: bench/ab.sh A_SERVER B_SERVER [PAIRS]   (as root; default 2 pairs)
#   HEALTHD_BENCH_SCENARIOS  default "keepalive_64 keepalive_1000 close pipelined"
#   HEALTHD_BENCH_TARGETS    default "ours nginx limit_epoll limit_uring"
#   (and every other HEALTHD_BENCH_* setting of bench/run.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
a=${1:?usage: bench/ab.sh A_SERVER B_SERVER [PAIRS]}
b=${2:?usage: bench/ab.sh A_SERVER B_SERVER [PAIRS]}
pairs=${3:-2}
export HEALTHD_BENCH_SCENARIOS=${HEALTHD_BENCH_SCENARIOS:-"keepalive_64 keepalive_1000 close pipelined"}
export HEALTHD_BENCH_TARGETS=${HEALTHD_BENCH_TARGETS:-"ours nginx limit_epoll limit_uring"}
out=$here/results/ab
mkdir -p "$out"
for ((i = 1; i <= pairs; i++)); do
    for side in A B; do
        server=$a
        [[ $side == B ]] && server=$b
        echo "== run $i $side: $server"
        HEALTHD_BENCH_OURS=$server bash "$here/run.sh" >"$out/run$i-$side.txt" 2>&1
        cp "$here/results/latest.json" "$out/run$i-$side.json"
        grep -E "^CPU steal" "$out/run$i-$side.txt" || true
    done
done
python3 - "$out" "$pairs" <<'EOF'
import json, statistics, sys
out, pairs = sys.argv[1], int(sys.argv[2])
def rows(path):
    with open(path) as f:
        data = json.load(f)
    found = {}
    for scenario in data.get("scenarios", []):
        ours = scenario.get("targets", {}).get("ours")
        if ours and scenario.get("unit") == "requests/s":
            found[scenario["name"]] = (ours.get("median"), ours.get("ratio_to_limit"), ours.get("ratio_to_nginx"))
    return found
runs = {side: [rows(f"{out}/run{i}-{side}.json") for i in range(1, pairs + 1)] for side in "AB"}
names = sorted({n for side in runs.values() for r in side for n in r})
print(f"{'scenario':<22}{'A req/s':>12}{'B req/s':>12}{'B/A':>7}{'A /limit':>10}{'B /limit':>10}{'A /nginx':>10}{'B /nginx':>10}")
for n in names:
    def med(side, k):
        v = [r[n][k] for r in runs[side] if n in r and r[n][k] is not None]
        return statistics.median(v) if v else float("nan")
    ra, rb = med("A", 0), med("B", 0)
    print(f"{n:<22}{ra:>12.0f}{rb:>12.0f}{rb / ra:>7.2f}{med('A', 1):>10.2f}{med('B', 1):>10.2f}{med('A', 2):>10.2f}{med('B', 2):>10.2f}")
EOF
