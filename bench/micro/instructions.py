#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Instructions per request of the health request's hot path, counted by callgrind (exact and
free of the machine's noise, unlike the timings of micro_bench).

Usage: bench/micro/instructions.py [BUILD_DIR]   (default build-bench; needs valgrind)

Prints, per request: a whole keep-alive request served over the in-memory stream
(BM_ServeHealthRequest), a probe's head read alone (BM_ReadHead) and probe heads that differ in
their last field, read in turn (BM_ReadUnseenHead).
"""
import os
import re
import subprocess
import sys
import tempfile


def calls_into(profile, pattern):
    """Calls made to functions whose name matches `pattern`, and their inclusive cost."""
    names = {}
    calls = cost = 0
    pending = None
    target = re.compile(pattern)
    with open(profile) as f:
        for line in f:
            if line.startswith(("cfn=", "cfi=", "cob=")):
                m = re.match(r"(c?f[ni]|cob)=\((\d+)\)(?: (.*))?", line.strip())
                if m and line.startswith("cfn="):
                    key, name = m.group(2), m.group(3)
                    if name is not None:
                        names[key] = name
                    pending = names.get(key, "")
                continue
            if line.startswith("calls="):
                count = int(line.split("=")[1].split()[0])
                if pending is not None and target.search(pending):
                    calls += count
                    cost_line = next(f).split()
                    cost += int(cost_line[1]) if len(cost_line) > 1 else 0
                pending = None
                continue
            if line.startswith("fn="):
                m = re.match(r"fn=\((\d+)\)(?: (.*))?", line.strip())
                if m and m.group(2) is not None:
                    names[m.group(1)] = m.group(2)
    return calls, cost


def profile(binary, bench):
    out = tempfile.NamedTemporaryFile(prefix="healthd-cg-", delete=False).name
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, binary,
                    "--benchmark_filter=^" + bench + "$", "--benchmark_min_time=0.05"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-bench"
    binary = os.path.join(build, "micro_bench")
    serve = profile(binary, "BM_ServeHealthRequest")
    # Every request's head is buffered whole: one feed per request.
    requests, _ = calls_into(serve, r"^http::HeadParser::feed\(")
    _, served = calls_into(serve, r"^http::serveUntilIdle\(http::serveUntilIdle.*\[clone \.actor\]")
    head = profile(binary, "BM_ReadHead")
    heads, read = calls_into(head, r"^http::HeadParser::feed\(")
    _, built = calls_into(head, r"^http::HeadParser::HeadParser\(")
    unseen = profile(binary, "BM_ReadUnseenHead")
    unseenHeads, unseenRead = calls_into(unseen, r"^http::HeadParser::feed\(")
    _, unseenBuilt = calls_into(unseen, r"^http::HeadParser::HeadParser\(")
    for path in (serve, head, unseen):
        os.unlink(path)
    print(f"served request: {served / max(requests, 1):.0f} instructions ({requests} requests)")
    print(f"probe head:     {(read + built) / max(heads, 1):.0f} instructions ({heads} heads)")
    print(f"unseen head:    {(unseenRead + unseenBuilt) / max(unseenHeads, 1):.0f} instructions ({unseenHeads} heads)")


if __name__ == "__main__":
    main()
