#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks that every document states the memory an idle connection costs as the latest
`make kernel-memory` measured it (bench/kernel-memory.json), within its spread.

    bench/figures_check.py

The documents say it in fixed phrases, which this reads: "N bytes in the server and M KB in the
kernel" (io_uring), "with epoll, N bytes and M KB", "about T KB of memory" (the io_uring total),
"about U KB per connection that it charges to no cgroup", and the date the figures were measured
on, after "make kernel-memory". Any other "about N bytes of memory" or "N bytes per idle" is a
figure of its own, and refused. A figure given in bytes may be off by its rounding and the
rounds' spread; one in KB by its last digit.
"""
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The documents that state the figures; every other page is read for figures of its own.
DOCUMENTS = ("docs/sizing.md", "docs/benchmarks.md", "docs/kubernetes.md", "packaging/health-server.8",
             "packaging/health-server.service")
OTHERS = ("README.md", "docs/operating.md", "docs/building.md", "docs/protocol.md", "docs/architecture.md")


def main():
    with open(os.path.join(ROOT, "bench/kernel-memory.json"), encoding="utf-8") as f:
        figures = json.load(f)
    problems = []

    def near_bytes(stated, figure, what, where):
        if not figure["min"] - 1 <= stated <= figure["max"] + 1:
            problems.append(f"{where}: {stated} bytes for {what}; measured {figure['median']:.0f} "
                            f"[{figure['min']:.0f}-{figure['max']:.0f}]")

    def near_kb(stated, figure, what, where):
        digits = len(stated.split(".")[1]) if "." in stated else 0
        slack = 0.5 * 10 ** -digits
        value = float(stated)
        if not figure["min"] / 1000 - slack <= value <= figure["max"] / 1000 + slack:
            problems.append(f"{where}: {stated} KB for {what}; measured {figure['median'] / 1000:.3f} KB")

    for name in DOCUMENTS + OTHERS:
        with open(os.path.join(ROOT, name), encoding="utf-8") as f:
            # Lines joined, as a phrase may wrap.
            text = re.sub(r"\s+", " ", f.read().replace("\\-", "-").replace("# ", " "))
        found = 0
        for m in re.finditer(r"(\d+) bytes in the server and (\d+(?:\.\d+)?) KB in the kernel", text):
            near_bytes(int(m.group(1)), figures["io_uring"]["user"], "the server's share", name)
            near_kb(m.group(2), figures["io_uring"]["kernel"], "the kernel's share", name)
            found += 1
        for m in re.finditer(r"with epoll, (\d+) bytes and (\d+(?:\.\d+)?) KB", text):
            near_bytes(int(m.group(1)), figures["epoll"]["user"], "epoll's server share", name)
            near_kb(m.group(2), figures["epoll"]["kernel"], "epoll's kernel share", name)
        for m in re.finditer(r"about (\d+(?:\.\d+)?) KB of memory", text):
            near_kb(m.group(1), figures["io_uring"]["total"], "the total", name)
        for m in re.finditer(r"about (\d+(?:\.\d+)?) KB per connection that it charges to no cgroup", text):
            near_kb(m.group(1), figures["io_uring"]["uncharged"], "what is charged to no cgroup", name)
        for m in re.finditer(r"about (\d+) bytes of memory|(\d+) bytes per idle", text):
            problems.append(f"{name}: '{m.group(0)}' is a figure that no measurement of record gives")
        dates = re.findall(r"make kernel-memory[^.]*?(\d{4}-\d{2}-\d{2})", text)
        if name in OTHERS:
            continue
        if found == 0:
            problems.append(f"{name}: states no figure in the form 'N bytes in the server and M KB in the kernel'")
        if not dates:
            problems.append(f"{name}: does not say when make kernel-memory measured its figures")
        for date in dates:
            if date != figures["measured"]:
                problems.append(f"{name}: figures of {date}; the latest measurement is of {figures['measured']}")
    for problem in problems:
        print(f"figures: {problem}", file=sys.stderr)
    if problems:
        sys.exit(1)
    print(f"figures: {', '.join(DOCUMENTS)} state make kernel-memory's figures of {figures['measured']} "
          f"({figures['version']})")


if __name__ == "__main__":
    main()
