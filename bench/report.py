#!/usr/bin/env python3
"""Turns the raw records of bench/run.sh into its tables, its JSON and its chart.

Usage: report.py RECORDS.tsv META.env OUT_DIR [CHART_COPY]
(bench/results/latest.tsv and latest.env are the inputs of the last run, kept for re-drawing.)

RECORDS.tsv has one line per measurement:
    scenario  target  round  metric  value  cpu_use  steal_pct  busy_pct  errors
where cpu_use is the server's CPU time over (wall time x its CPUs), or "-" where the load is
not meant to fill the server, and steal_pct and busy_pct are the shares of the server CPUs'
time that was stolen or busy with anything at all. META.env holds KEY=VALUE lines about the machine and the run.
Writes OUT_DIR/latest.json and OUT_DIR/latest.png (gnuplot), prints the tables on stdout.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from collections import defaultdict

TARGETS = ["ours", "nginx", "haproxy", "limit"]
# A throughput run where the server used less than this share of its CPUs was held back by
# something else (the client, another process, steal); its number understates the server.
FULL_CPU_USE = 0.90
# A latency run whose achieved rate fell below this share of the offered rate met a stall.
FULL_RATE = 0.90

# key: (title, metric, unit, lower is better)
SCENARIOS = {
    "keepalive_64": ("keep-alive, 64 connections", "rps", "requests/s", False),
    "keepalive_1000": ("keep-alive, 1000 connections", "rps", "requests/s", False),
    "pipelined_64x16": ("pipelined, 64 connections x 16 requests per write", "rps", "requests/s", False),
    "close_64": ("new connection per request, 64 at once", "rps", "requests/s", False),
    "latency_p50": ("latency p50 at a fixed moderate rate", "p50_us", "microseconds", True),
    "latency_p99": ("latency p99 at a fixed moderate rate", "p99_us", "microseconds", True),
    "idle_memory": ("memory per idle keep-alive connection", "bytes_per_conn", "bytes", True),
}
CHART_LABELS = {
    "keepalive_64": "keep-alive 64",
    "keepalive_1000": "keep-alive 1000",
    "pipelined_64x16": "pipelined 64x16",
    "close_64": "conn per request",
    "latency_p50": "p50 latency",
    "latency_p99": "p99 latency",
    "idle_memory": "bytes/idle conn.",
}


def read_meta(path):
    meta = {}
    with open(path) as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                meta[key] = value
    return meta


def read_records(path):
    # records[scenario][target][round] = {"metric": value, ..., "cpu_use": x, ...}
    records = defaultdict(lambda: defaultdict(lambda: defaultdict(dict)))
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 9:
                continue
            scenario, target, rnd, metric, value, cpu_use, steal, busy, errors = fields
            row = records[scenario][target][int(rnd)]
            row[metric] = float(value)
            row["cpu_use"] = None if cpu_use == "-" else float(cpu_use)
            row["steal_pct"] = float(steal)
            row["busy_pct"] = float(busy)
            row["errors"] = row.get("errors", 0) + int(errors)
    return records


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def ratio_median(rows, base_rows, metric):
    """Median over rounds of this round's value over the base's value in the same round."""
    ratios = []
    for rnd, row in rows.items():
        base = base_rows.get(rnd, {}).get(metric)
        if base and metric in row:
            ratios.append(row[metric] / base)
    return median(ratios)


def summarize(records, meta):
    offered = float(meta.get("latency_offered_rps", "0") or 0)
    scenarios = []
    for key, (title, metric, unit, lower_better) in SCENARIOS.items():
        by_target = records.get(key)
        if not by_target:
            continue
        entry = {"name": key, "title": title, "unit": unit,
                 "better": "lower" if lower_better else "higher", "targets": {}}
        for target in TARGETS:
            rows = by_target.get(target)
            if not rows:
                continue
            rounds = [rows[r].get(metric) for r in sorted(rows)]
            cpu = [rows[r]["cpu_use"] for r in sorted(rows)]
            result = {
                "rounds": rounds,
                "median": median(rounds),
                "ratio_to_limit": ratio_median(rows, by_target.get("limit", {}), metric),
                "ratio_to_nginx": ratio_median(rows, by_target.get("nginx", {}), metric),
                "cpu_use": cpu,
                "cpus_busy_pct": [rows[r]["busy_pct"] for r in sorted(rows)],
                "errors": sum(rows[r]["errors"] for r in rows),
                "max_steal_pct": max(rows[r]["steal_pct"] for r in rows),
            }
            if all(c is not None for c in cpu):
                result["cpu_full"] = all(c >= FULL_CPU_USE for c in cpu)
            if key.startswith("latency") and offered > 0:
                rates = [rows[r].get("rate") for r in sorted(rows)]
                result["achieved_rps"] = rates
                result["rate_held"] = all(r is not None and r >= FULL_RATE * offered for r in rates)
            entry["targets"][target] = result
        scenarios.append(entry)
    return scenarios


def summarize_scaling(records):
    rows = records.get("scaling")
    if not rows:
        return None
    out = {}
    for name in ("ours", "limit"):
        low, high = rows.get(f"{name}_s2"), rows.get(f"{name}_s4")
        if not low or not high:
            continue
        out[name] = {
            "s2_rounds": [low[r]["rps"] for r in sorted(low)],
            "s4_rounds": [high[r]["rps"] for r in sorted(high)],
            "s2_median": median([low[r]["rps"] for r in low]),
            "s4_median": median([high[r]["rps"] for r in high]),
            "ratio_s4_to_s2": ratio_median(high, low, "rps"),
            "s2_cpu_use": [low[r]["cpu_use"] for r in sorted(low)],
            "s4_cpu_use": [high[r]["cpu_use"] for r in sorted(high)],
            "s2_cpus_busy_pct": [low[r]["busy_pct"] for r in sorted(low)],
            "s4_cpus_busy_pct": [high[r]["busy_pct"] for r in sorted(high)],
        }
    return out


def fmt(value, digits=0):
    if value is None:
        return "n/a"
    return f"{value:.{digits}f}"


def cpu_cell(value, cpu_use):
    """A round's value, marked when the server did not use its CPUs fully in that round."""
    full = cpu_use is None or cpu_use >= FULL_CPU_USE
    return fmt(value) + ("" if full else "*")


def print_tables(scenarios, scaling, meta):
    print()
    print(f"ours: {meta.get('ours', '?')}")
    print(f"machine: {meta.get('cpus')} CPUs; servers on CPUs {meta.get('server_cpus')} "
          f"(S = {meta.get('s')}), wrk on {meta.get('wrk_cpus')} with {meta.get('wrk_threads')} threads; "
          f"{meta.get('seconds')} s per run, {meta.get('rounds')} rounds")
    print(f"CPU steal during the run: {fmt(float(meta.get('steal_pct_all', 0)), 2)}% of all CPU time, "
          f"{fmt(float(meta.get('steal_pct_server', 0)), 2)}% on the server CPUs; "
          f"the CPUs were {meta.get('busy_before_pct', '?')}% busy before the start")
    print("Ratios are medians over rounds of the ratio within a round.")
    marks = False
    for entry in scenarios:
        print()
        print(f"{entry['title']}: {entry['unit']} ({entry['better']} is better)")
        rounds = max(len(t["rounds"]) for t in entry["targets"].values())
        header = f"  {'target':<8}" + "".join(f"{'round ' + str(i + 1):>11}" for i in range(rounds))
        header += f"{'median':>11}{'/limit':>8}{'/nginx':>8}"
        has_cpu = any("cpu_full" in t for t in entry["targets"].values())
        has_rate = any("achieved_rps" in t for t in entry["targets"].values())
        if has_cpu:
            header += f"{'server CPU':>12}{'CPUs busy':>11}"
        if has_rate:
            header += f"{'achieved req/s':>16}"
        print(header)
        for target, t in entry["targets"].items():
            cpu_use = t["cpu_use"] if has_cpu else [None] * len(t["rounds"])
            line = f"  {target:<8}" + "".join(f"{cpu_cell(v, c):>11}" for v, c in zip(t["rounds"], cpu_use))
            line += f"{fmt(t['median']):>11}{fmt(t['ratio_to_limit'], 2):>8}{fmt(t['ratio_to_nginx'], 2):>8}"
            if has_cpu and "cpu_full" in t:
                marks = marks or not t["cpu_full"]
                line += f"{fmt(median(t['cpu_use']) * 100) + '%':>12}"
                line += f"{fmt(median(t['cpus_busy_pct'])) + '%':>11}"
            if has_rate and "achieved_rps" in t:
                mark = "" if t["rate_held"] else " !"
                line += f"{fmt(median(t['achieved_rps'])) + mark:>16}"
            if t["errors"]:
                line += f"   ({t['errors']} errors)"
            print(line)
        if entry["name"].startswith("latency"):
            print(f"  ({meta.get('latency_method', '?')}; {meta.get('latency_connections', '?')} connections, "
                  f"{meta.get('latency_offered_rps', '?')} requests/s offered; "
                  f"! = achieved below {int(FULL_RATE * 100)}% of that)")
        if entry["name"] == "idle_memory":
            print(f"  ({meta.get('idle_connections', '?')} connections; resident memory of all the server's "
                  "processes, fresh servers; kernel socket memory is not included)")
        if entry["better"] == "lower":
            print("  (ratios above 1 mean more than limit / nginx)")
    if marks:
        print()
        print(f"* the server used less than {int(FULL_CPU_USE * 100)}% of its S CPUs in that round, so the "
              "number understates it. With the CPUs busy anyway (\"CPUs busy\"), other work shared them; "
              "with idle CPUs, the load did not fill the server.")
    if scaling:
        print()
        print("scaling: keep-alive, 64 connections, requests/s with S = 2 and S = 4 server CPUs "
              f"(the same wrk for both: {meta.get('scaling_wrk_threads')} threads on "
              f"{meta.get('scaling_wrk_cpus')}; limit as the reference)")
        print(f"  {'target':<8}{'S=2 median':>12}{'S=4 median':>12}{'S4/S2':>8}{'CPU use S=2':>14}{'CPU use S=4':>14}")
        for name, s in scaling.items():
            print(f"  {name:<8}{fmt(s['s2_median']):>12}{fmt(s['s4_median']):>12}{fmt(s['ratio_s4_to_s2'], 2):>8}"
                  f"{fmt(median(s['s2_cpu_use']) * 100) + '%':>14}{fmt(median(s['s4_cpu_use']) * 100) + '%':>14}")


def chart_rows(scenarios):
    """Rows (label, values) of the two panels; values are None where there is nothing to draw."""
    top, bottom = [], []
    for e in scenarios:
        t = e["targets"]
        label = CHART_LABELS[e["name"]]
        if e["better"] == "higher":
            top.append((label, [t.get(n, {}).get("ratio_to_limit") for n in ("ours", "nginx", "haproxy")]))
        values = []
        for n in ("ours", "haproxy", "limit"):
            r = t.get(n, {}).get("ratio_to_nginx")
            # Drawn as "better than nginx" either way: inverted where lower is better.
            if r is not None and e["better"] == "lower":
                r = 1 / r if r > 0 else None
            values.append(r)
        bottom.append((label + (" (inv.)" if e["better"] == "lower" else ""), values))
    return top, bottom


def write_rows(path, rows):
    with open(path, "w") as f:
        for label, values in rows:
            f.write(f'"{label}" ' + " ".join("NaN" if v is None else f"{v:.4f}" for v in values) + "\n")


def draw_chart(scenarios, path):
    """Two panels: throughput against the limit server, everything against nginx."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        print("report: gnuplot missing, no chart", file=sys.stderr)
        return False
    top, bottom = chart_rows(scenarios)
    if not top or not bottom:
        return False
    top_max = max([v for _, vs in top for v in vs if v is not None] + [1.0])
    low = [v for _, vs in bottom for v in vs if v is not None and v > 0] + [1.0]
    with tempfile.TemporaryDirectory() as tmp:
        top_file = os.path.join(tmp, "limit.dat")
        bottom_file = os.path.join(tmp, "nginx.dat")
        write_rows(top_file, top)
        write_rows(bottom_file, bottom)
        script = f"""
set terminal pngcairo size 1400,900 font "sans,10"
set output "{path}"
set multiplot layout 2,1
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set key outside top center horizontal
set grid ytics
set xtics noenhanced
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead dt 2 lc rgb "black" front
set xrange [-0.6:{len(top) - 0.4}]
set yrange [0:{top_max * 1.15:.3f}]
set title "requests/s relative to the limit server (1 = the least work possible)"
plot "{top_file}" using 2:xtic(1) title "ours" lc rgb "#1b7837", \\
     "" using 3 title "nginx" lc rgb "#762a83", \\
     "" using 4 title "haproxy" lc rgb "#e08214"
set title "relative to nginx, above 1 = better than nginx (inv.: nginx's value over the target's)"
set logscale y 2
set xrange [-0.6:{len(bottom) - 0.4}]
set yrange [{min(low) / 1.5:.4f}:{max(low) * 1.5:.4f}]
plot "{bottom_file}" using 2:xtic(1) title "ours" lc rgb "#1b7837", \\
     "" using 3 title "haproxy" lc rgb "#e08214", \\
     "" using 4 title "limit" lc rgb "#4d4d4d"
unset multiplot
"""
        result = subprocess.run([gnuplot], input=script, text=True, capture_output=True, timeout=60)
        if result.returncode != 0:
            print(f"report: gnuplot failed: {result.stderr}", file=sys.stderr)
            return False
    return True


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    records = read_records(sys.argv[1])
    meta = read_meta(sys.argv[2])
    out_dir = sys.argv[3]
    os.makedirs(out_dir, exist_ok=True)
    scenarios = summarize(records, meta)
    scaling = summarize_scaling(records)
    print_tables(scenarios, scaling, meta)
    document = {"run": {k: meta[k] for k in sorted(meta)}, "scenarios": scenarios, "scaling": scaling}
    with open(os.path.join(out_dir, "latest.json"), "w") as f:
        json.dump(document, f, indent=2)
        f.write("\n")
    chart = os.path.join(out_dir, "latest.png")
    if draw_chart(scenarios, chart) and len(sys.argv) == 5:
        shutil.copyfile(chart, sys.argv[4])
    print()
    print(f"wrote {os.path.join(out_dir, 'latest.json')} and {chart}")


if __name__ == "__main__":
    main()
