#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Interleaved rounds of two micro_bench binaries, pinned to one CPU: the median, the fastest and
the slowest round of each benchmark for each binary, and the CPU steal of each round.

Usage: bench/micro/compare.py OLD_BINARY NEW_BINARY [ROUNDS] [CPU] [FILTER]
       (default 5 rounds on CPU 2; run it under `flock /work/heavy.lock` on a shared machine)
"""
import json
import statistics
import subprocess
import sys


def cpu_times(cpu):
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith(f"cpu{cpu} "):
                values = [int(v) for v in line.split()[1:]]
                return sum(values), values[7]  # all jiffies, steal
    raise SystemExit(f"no cpu{cpu} in /proc/stat")


def run(binary, cpu, bench_filter):
    out = subprocess.run(["taskset", "-c", str(cpu), binary, "--benchmark_filter=" + bench_filter,
                          "--benchmark_min_time=0.5", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    return {b["name"]: b["cpu_time"] * scale[b["time_unit"]] for b in json.loads(out)["benchmarks"]
            if "error_occurred" not in b}


def main():
    old, new = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    cpu = int(sys.argv[4]) if len(sys.argv) > 4 else 2
    bench_filter = sys.argv[5] if len(sys.argv) > 5 else "."
    times = {old: {}, new: {}}
    steals = []
    for r in range(rounds):
        total0, steal0 = cpu_times(cpu)
        # Each round runs both, in turn; the order swaps every round.
        for binary in ((old, new) if r % 2 == 0 else (new, old)):
            for bench, ns in run(binary, cpu, bench_filter).items():
                times[binary].setdefault(bench, []).append(ns)
        total1, steal1 = cpu_times(cpu)
        steals.append(100.0 * (steal1 - steal0) / max(total1 - total0, 1))
    print(f"{rounds} interleaved rounds on CPU {cpu}; steal per round: " +
          ", ".join(f"{s:.1f}%" for s in steals))
    print(f"{'benchmark':28} {'old median [min-max] ns':>28} {'new median [min-max] ns':>28}  new/old")
    for bench in times[old]:
        o, n = times[old][bench], times[new].get(bench)
        if not n:
            continue
        mo, mn = statistics.median(o), statistics.median(n)
        print(f"{bench:28} {mo:9.1f} [{min(o):6.1f}-{max(o):6.1f}]      {mn:9.1f} [{min(n):6.1f}-{max(n):6.1f}]   {mn / mo:5.2f}")


if __name__ == "__main__":
    main()
