#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Turns the raw records of bench/run.sh into its tables, its JSON and its charts.

Usage: report.py RECORDS.tsv META.env OUT_DIR [CHART_DIR]
(bench/results/latest.tsv and latest.env are the inputs of the last run, kept for re-drawing.)

RECORDS.tsv has one line per measurement:
    scenario  target  round  metric  value  cpu_use  steal_pct  busy_pct  errors
where cpu_use is the server's CPU time over (wall time x its CPUs), or "-" where the load is
not meant to fill the server, and steal_pct and busy_pct are the shares of the server CPUs'
time that was stolen or busy with anything at all. META.env holds KEY=VALUE lines about the
machine and the run. Writes OUT_DIR/latest.json, OUT_DIR/latest.png (ratios) and
OUT_DIR/latency.png (p99 against offered load) with gnuplot, prints the tables on stdout, and
copies the two charts to CHART_DIR/chart.png and CHART_DIR/latency.png when CHART_DIR is given.

"The limit" is, round by round, the better of the two limit servers (limit_epoll, limit_uring).
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from collections import defaultdict

TARGETS = ["ours", "nginx", "haproxy", "h2o", "lighttpd", "limit_epoll", "limit_uring"]
LIMITS = ["limit_epoll", "limit_uring"]
PEERS = ["ours", "nginx", "haproxy", "h2o", "lighttpd"]
COLORS = {"ours": "#1b7837", "nginx": "#762a83", "haproxy": "#e08214", "h2o": "#2166ac",
          "lighttpd": "#b2182b", "limit_epoll": "#4d4d4d", "limit_uring": "#999999"}
# A throughput run where the server used less than this share of its CPUs was held back by
# something else (the client, the kernel, another process, steal); its number understates it.
FULL_CPU_USE = 0.90
# An open-loop point whose achieved rate fell below this share of the offered rate fell behind.
FULL_RATE = 0.97
# The latency goal: our p99 at most this share of nginx's at every load point.
P99_GOAL = 0.8

# key: (title, metric, unit, lower is better)
SCENARIOS = {
    "keepalive_64": ("keep-alive, 64 connections", "rps", "requests/s", False),
    "keepalive_1000": ("keep-alive, 1000 connections", "rps", "requests/s", False),
    "pipelined_64x16": ("pipelined, 64 connections x 16 requests per write", "rps", "requests/s", False),
    "close_64": ("new connection per request, 64 at once", "rps", "requests/s", False),
    "startup_rss_all": ("resident memory 1 s after start, every CPU of the machine", "bytes", "bytes", True),
    "startup_rss": ("resident memory 1 s after start, S server CPUs", "bytes", "bytes", True),
    "idle_memory": ("memory per idle keep-alive connection", "bytes_per_conn", "bytes", True),
}
CHART_LABELS = {
    "keepalive_64": "keep-alive 64",
    "keepalive_1000": "keep-alive 1000",
    "pipelined_64x16": "pipelined 64x16",
    "close_64": "conn per request",
    "startup_rss_all": "RSS at start, all CPUs",
    "startup_rss": "RSS at start, S CPUs",
    "idle_memory": "bytes/idle conn.",
}
LATENCY_METRICS = [("p50_us", "p50"), ("p99_us", "p99"), ("p999_us", "p99.9")]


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
            if cpu_use != "-" or "cpu_use" not in row:
                row["cpu_use"] = None if cpu_use == "-" else float(cpu_use)
            row["steal_pct"] = max(row.get("steal_pct", 0.0), float(steal))
            row["busy_pct"] = max(row.get("busy_pct", 0.0), float(busy))
            row["errors"] = row.get("errors", 0) + int(errors)
    return records


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def limit_rows(by_target, metric, lower_better):
    """Per round, the better of the limit servers' values: the limit of that round."""
    rows = {}
    for target in LIMITS:
        for rnd, row in by_target.get(target, {}).items():
            value = row.get(metric)
            if value is None:
                continue
            best = rows.get(rnd, {}).get(metric)
            if best is None or (value < best if lower_better else value > best):
                rows[rnd] = {metric: value, "by": target}
    return rows


def ratio_median(rows, base_rows, metric):
    """Median over rounds of this round's value over the base's value in the same round."""
    ratios = []
    for rnd, row in rows.items():
        base = base_rows.get(rnd, {}).get(metric)
        if base and metric in row:
            ratios.append(row[metric] / base)
    return median(ratios)


def summarize(records):
    scenarios = []
    for key, (title, metric, unit, lower_better) in SCENARIOS.items():
        by_target = records.get(key)
        if not by_target:
            continue
        limit = limit_rows(by_target, metric, lower_better)
        entry = {"name": key, "title": title, "unit": unit,
                 "better": "lower" if lower_better else "higher", "targets": {},
                 "limit_by_round": {str(r): limit[r]["by"] for r in sorted(limit)}}
        for target in TARGETS:
            rows = by_target.get(target)
            if not rows:
                continue
            order = sorted(rows)
            cpu = [rows[r].get("cpu_use") for r in order]
            result = {
                "rounds": [rows[r].get(metric) for r in order],
                "median": median([rows[r].get(metric) for r in order]),
                "ratio_to_limit": ratio_median(rows, limit, metric),
                "ratio_to_nginx": ratio_median(rows, by_target.get("nginx", {}), metric),
                "cpu_use": cpu,
                "cpus_busy_pct": [rows[r]["busy_pct"] for r in order],
                "load_cpu_use": [rows[r].get("load_cpu") for r in order],
                "errors": sum(rows[r]["errors"] for r in rows),
                "max_steal_pct": max(rows[r]["steal_pct"] for r in rows),
            }
            if all(c is not None for c in cpu):
                result["cpu_full"] = all(c >= FULL_CPU_USE for c in cpu)
            entry["targets"][target] = result
        scenarios.append(entry)
    return scenarios


def summarize_latency(records, meta):
    points = [int(p) for p in meta.get("latency_points", "").split()]
    out = []
    for pct in points:
        by_target = records.get(f"latency_{pct}")
        if not by_target:
            continue
        entry = {"load_pct": pct, "targets": {}}
        for target in TARGETS:
            rows = by_target.get(target)
            if not rows:
                continue
            order = sorted(rows)
            t = {"offered_rps": median([rows[r].get("offered") for r in order]),
                 "achieved_rps": [rows[r].get("rate") for r in order],
                 "cpu_use": [rows[r].get("cpu_use") for r in order],
                 "lag_p99_us": [rows[r].get("lag_p99_us") for r in order],
                 "errors": sum(rows[r]["errors"] for r in rows)}
            for metric, _ in LATENCY_METRICS:
                t[metric] = [rows[r].get(metric) for r in order]
                t[metric + "_median"] = median(t[metric])
            t["p99_ratio_to_nginx"] = ratio_median(rows, by_target.get("nginx", {}), "p99_us")
            t["rate_held"] = all(rows[r].get("rate", 0) >= FULL_RATE * rows[r].get("offered", 0) for r in order)
            entry["targets"][target] = t
        out.append(entry)
    return out


def summarize_scaling(records):
    rows = records.get("scaling")
    if not rows:
        return None
    out = {}
    for name in ["ours"] + LIMITS:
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


def print_tables(scenarios, latency, scaling, meta):
    print()
    print(f"ours: {meta.get('ours', '?')}")
    print(f"machine: {meta.get('cpus')} CPUs; servers on CPUs {meta.get('server_cpus')} "
          f"(S = {meta.get('s')}), load generator on {meta.get('load_cpus')} with {meta.get('load_threads')} threads; "
          f"{meta.get('seconds')} s per throughput run, {meta.get('rounds')} rounds "
          f"({meta.get('memory_rounds', meta.get('rounds'))} for memory); the run took "
          f"{meta.get('duration_s', '?')} s")
    print(f"CPU steal during the run: {fmt(float(meta.get('steal_pct_all', 0)), 2)}% of all CPU time, "
          f"{fmt(float(meta.get('steal_pct_server', 0)), 2)}% on the server CPUs; "
          f"the CPUs were {meta.get('busy_before_pct', '?')}% busy before the start")
    if meta.get("skipped"):
        print(f"skipped: {meta['skipped']}")
    print("Ratios are medians over rounds of the ratio within a round; /limit is to the better of the two "
          "limit servers in that round.")
    below = []
    for entry in scenarios:
        print()
        print(f"{entry['title']}: {entry['unit']} ({entry['better']} is better)")
        rounds = max(len(t["rounds"]) for t in entry["targets"].values())
        header = f"  {'target':<12}" + "".join(f"{'round ' + str(i + 1):>11}" for i in range(rounds))
        header += f"{'median':>11}{'/limit':>8}{'/nginx':>8}"
        has_cpu = any("cpu_full" in t for t in entry["targets"].values())
        if has_cpu:
            header += f"{'server CPU':>12}{'CPUs busy':>11}{'load CPU':>10}"
        print(header)
        for target, t in entry["targets"].items():
            cpu_use = t["cpu_use"] if has_cpu else [None] * len(t["rounds"])
            line = f"  {target:<12}" + "".join(f"{cpu_cell(v, c):>11}" for v, c in zip(t["rounds"], cpu_use))
            line += f"{fmt(t['median']):>11}{fmt(t['ratio_to_limit'], 2):>8}{fmt(t['ratio_to_nginx'], 2):>8}"
            if has_cpu and "cpu_full" in t:
                if not t["cpu_full"]:
                    below.append(f"{entry['name']}/{target}")
                line += f"{fmt(median(t['cpu_use']) * 100) + '%':>12}"
                line += f"{fmt(median(t['cpus_busy_pct'])) + '%':>11}"
                load = median(t["load_cpu_use"])
                line += f"{(fmt(load * 100) + '%') if load is not None else 'n/a':>10}"
            if t["errors"]:
                line += f"   ({t['errors']} {'closed by server' if entry['name'] == 'idle_memory' else 'failures'})"
            print(line)
        if entry["name"] == "idle_memory":
            print(f"  ({meta.get('idle_connections', '?')} connections; resident memory of all the server's "
                  "serving processes, fresh servers; kernel socket memory is not included)")
        if entry["name"].startswith("startup_rss"):
            print("  (all serving processes of the server, one second after it listens, the peers with one "
                  "worker per CPU and sized for the scenarios' connections; h2o's crash-report helper "
                  "process is not counted)")
        if entry["better"] == "lower":
            print("  (ratios above 1 mean more than limit / nginx)")
    if below:
        print()
        print(f"* the server used less than {int(FULL_CPU_USE * 100)}% of its S CPUs in that round, so the "
              "number understates it. With the CPUs busy anyway (\"CPUs busy\"), other work shared them; "
              "with idle CPUs, the load or the kernel did not let it fill them. \"load CPU\" is the load "
              "generator's own use of its CPUs.")
        print(f"  below {int(FULL_CPU_USE * 100)}% in some round: {', '.join(below)}")
    if latency:
        print_latency(latency, meta)
    if scaling:
        print()
        print("scaling: keep-alive, 64 connections, requests/s with S = 2 and S = 4 server CPUs "
              f"(the same load for both: {meta.get('scaling_load_threads')} threads on "
              f"{meta.get('scaling_load_cpus')})")
        print(f"  {'target':<12}{'S=2 median':>12}{'S=4 median':>12}{'S4/S2':>8}{'CPU use S=2':>14}{'CPU use S=4':>14}")
        for name, s in scaling.items():
            print(f"  {name:<12}{fmt(s['s2_median']):>12}{fmt(s['s4_median']):>12}{fmt(s['ratio_s4_to_s2'], 2):>8}"
                  f"{fmt(median(s['s2_cpu_use']) * 100) + '%':>14}{fmt(median(s['s4_cpu_use']) * 100) + '%':>14}")


def print_latency(latency, meta):
    print()
    print(f"latency under load, open loop: microseconds (lower is better); offered load as a share of "
          f"nginx's keep-alive throughput in this run ({fmt(float(meta.get('nginx_saturation_rps', 0)))} req/s)")
    print(f"  ({meta.get('latency_method', '?')}; {meta.get('latency_connections', '?')} connections, "
          f"{meta.get('latency_seconds', '?')} s per point, {meta.get('latency_rounds', meta.get('rounds', '?'))} rounds; "
          f"medians of the rounds' percentiles; "
          f"! = achieved below {int(FULL_RATE * 100)}% of the offered rate: the server fell behind)")
    header = f"  {'load':>5} {'target':<12}{'p50':>9}{'p99':>9}{'p99.9':>10}{'p99 rounds':>36}{'p99/nginx':>11}" \
             f"{'achieved':>12}{'server CPU':>12}{'load lag p99':>14}"
    print(header)
    goal_met = True
    for entry in latency:
        for target, t in entry["targets"].items():
            rounds = "/".join(fmt(v) for v in t["p99_us"])
            mark = "" if t["rate_held"] else " !"
            line = (f"  {str(entry['load_pct']) + '%':>5} {target:<12}{fmt(t['p50_us_median']):>9}"
                    f"{fmt(t['p99_us_median']):>9}{fmt(t['p999_us_median']):>10}{rounds:>36}"
                    f"{fmt(t['p99_ratio_to_nginx'], 2):>11}{fmt(median(t['achieved_rps'])) + mark:>12}"
                    f"{fmt(median(t['cpu_use']) * 100 if median(t['cpu_use']) is not None else None) + '%':>12}"
                    f"{fmt(median(t['lag_p99_us'])):>14}")
            if t["errors"]:
                line += f"   ({t['errors']} failures)"
            print(line)
        ours = entry["targets"].get("ours", {}).get("p99_ratio_to_nginx")
        if ours is None or ours > P99_GOAL:
            goal_met = False
    verdicts = []
    for entry in latency:
        ours = entry["targets"].get("ours", {}).get("p99_ratio_to_nginx")
        verdicts.append(f"{entry['load_pct']}%: {fmt(ours, 2)}")
    print(f"  goal, our p99 at most {P99_GOAL} x nginx's at every point: {'met' if goal_met else 'NOT met'} "
          f"({', '.join(verdicts)})")


def chart_rows(scenarios):
    """Rows (label, values) of the two panels; values are None where there is nothing to draw."""
    top, bottom = [], []
    for e in scenarios:
        t = e["targets"]
        label = CHART_LABELS[e["name"]]
        if e["better"] == "higher":
            top.append((label, [t.get(n, {}).get("ratio_to_limit") for n in PEERS]))
        values = []
        for n in [p for p in PEERS if p != "nginx"] + LIMITS:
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


def run_gnuplot(script):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        print("report: gnuplot missing, no chart", file=sys.stderr)
        return False
    result = subprocess.run([gnuplot], input=script, text=True, capture_output=True, timeout=60)
    if result.returncode != 0:
        print(f"report: gnuplot failed: {result.stderr}", file=sys.stderr)
        return False
    return True


def plot_columns(names, first_column):
    parts = []
    for i, name in enumerate(names):
        source = '"{file}"' if i == 0 else '""'
        xtic = ":xtic(1)" if i == 0 else ""
        parts.append(f'{source} using {first_column + i}{xtic} title "{name}" lc rgb "{COLORS[name]}"')
    return ", \\\n     ".join(parts)


def draw_chart(scenarios, path):
    """Two panels: throughput against the limit, everything against nginx."""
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
        top_plot = plot_columns(PEERS, 2).replace("{file}", top_file)
        bottom_plot = plot_columns([p for p in PEERS if p != "nginx"] + LIMITS, 2).replace("{file}", bottom_file)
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
set key noenhanced
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead dt 2 lc rgb "black" front
set xrange [-0.6:{len(top) - 0.4}]
set yrange [0:{top_max * 1.15:.3f}]
set title "requests/s relative to the limit (the better of the epoll and io_uring limit servers in each round)" noenhanced
plot {top_plot}
set title "relative to nginx, above 1 = better than nginx (inv.: nginx's value over the target's)" noenhanced
set logscale y 2
set xrange [-0.6:{len(bottom) - 0.4}]
set yrange [{min(low) / 1.5:.4f}:{max(low) * 1.5:.4f}]
plot {bottom_plot}
unset multiplot
"""
        return run_gnuplot(script)


def draw_latency(latency, meta, path):
    """p99 against offered load, one line per server, log scale."""
    if not latency:
        return False
    names = [n for n in TARGETS if any(n in e["targets"] for e in latency)]
    values = [e["targets"][n]["p99_us_median"] for e in latency for n in names
              if n in e["targets"] and e["targets"][n]["p99_us_median"]]
    if not values:
        return False
    saturation = float(meta.get("nginx_saturation_rps", 0) or 0)
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "latency.dat")
        with open(data, "w") as f:
            for e in latency:
                row = [str(e["load_pct"])]
                for n in names:
                    v = e["targets"].get(n, {}).get("p99_us_median")
                    row.append("NaN" if v is None else f"{v:.1f}")
                f.write(" ".join(row) + "\n")
        lines = ", \\\n     ".join(
            f'"{data}" using 1:{i + 2} with linespoints lw 2 pt 7 lc rgb "{COLORS[n]}" title "{n}"'
            for i, n in enumerate(names))
        script = f"""
set terminal pngcairo size 1000,620 font "sans,10"
set output "{path}"
set title "p99 latency under open-loop load ({meta.get('latency_connections', '?')} connections; 100% = nginx's keep-alive throughput, {saturation:.0f} req/s)" noenhanced
set xlabel "offered load, % of nginx's saturation rate"
set ylabel "p99 latency, microseconds (log scale)"
set logscale y 10
set grid xtics ytics mytics
set key outside right top noenhanced
set xrange [20:95]
set xtics ({", ".join(str(e["load_pct"]) for e in latency)})
set yrange [{min(values) / 1.5:.1f}:{max(values) * 1.5:.1f}]
plot {lines}
"""
        return run_gnuplot(script)


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    records = read_records(sys.argv[1])
    meta = read_meta(sys.argv[2])
    out_dir = sys.argv[3]
    os.makedirs(out_dir, exist_ok=True)
    scenarios = summarize(records)
    latency = summarize_latency(records, meta)
    scaling = summarize_scaling(records)
    print_tables(scenarios, latency, scaling, meta)
    document = {"run": {k: meta[k] for k in sorted(meta)}, "scenarios": scenarios, "latency": latency,
                "scaling": scaling}
    with open(os.path.join(out_dir, "latest.json"), "w") as f:
        json.dump(document, f, indent=2)
        f.write("\n")
    charts = [("latest.png", "chart.png", draw_chart(scenarios, os.path.join(out_dir, "latest.png"))),
              ("latency.png", "latency.png", draw_latency(latency, meta, os.path.join(out_dir, "latency.png")))]
    if len(sys.argv) == 5:
        for name, copy, drawn in charts:
            if drawn:
                shutil.copyfile(os.path.join(out_dir, name), os.path.join(sys.argv[4], copy))
    print()
    print(f"wrote {os.path.join(out_dir, 'latest.json')}, {os.path.join(out_dir, 'latest.png')} and "
          f"{os.path.join(out_dir, 'latency.png')}")


if __name__ == "__main__":
    main()
