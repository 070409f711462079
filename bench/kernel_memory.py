#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What one idle keep-alive connection costs the server: its own resident memory and the
kernel's memory for the server's side of the connection, for each worker loop.

How: the server runs alone in a memory cgroup of its own (cgroup v1, a child of this process's
memory cgroup), and the client (bench/idle_conns.py) in another. The kernel charges what it
allocates for a process to that process's cgroup: the socket with its inode, the file, the
dentry, the epoll item or the io_uring request armed on it, the growth of the descriptor table,
page tables. An accepted socket is made in softirq, where nothing is charged, and is charged at
accept() to the cgroup of the process that accepts it (the tcp_sock object and what its buffers
hold). So the server's cgroup sees the kernel memory of the server's side of every connection,
and none of the client's nor of any other process on the machine, all of which /proc/slabinfo
and /proc/net/sockstat would mix in. Per connection:

    user       the server's VmRSS with the connections, less before, over their count
    kernel     memory.kmem.usage_in_bytes (slab objects, descriptor table, page tables, ...) plus
               memory.kmem.tcp.usage_in_bytes (socket buffers) of the server's cgroup, the same way
    total      the two: what counts against a container's memory limit
    uncharged  the growth of the kmalloc caches that nothing is charged to a cgroup from, over
               the count; machine-wide, so not in the total. io_uring keeps some state per armed
               request there. /proc/slabinfo counts the free objects of per-CPU slabs as in use,
               which hides up to a few hundred KB: trust this figure at 10000 connections, not
               at 1000.

Each is read 1 s after the server started and 1 s after the last connection got its answer;
the server is new every time, in new cgroups. Under cgroup v1 the kernel charges accepted
sockets and socket buffers to cgroups only once socket accounting is on, which a write to
memory.kmem.tcp.limit_in_bytes turns on ("-1": no limit). The server's cgroup gets that write,
so that it is charged as cgroup v2 charges every container; without it the tcp_sock object
(2.6 KB for an IPv6 socket) would be charged to nobody. memory.usage_in_bytes is not used: it
includes pages charged ahead in per-CPU batches.

Each connection is opened and has one "GET /health" answered, then stays idle and open. Such a
connection holds no socket buffer (the lines per measurement show it); one with unread or unsent bytes
holds those as well, up to the maximums of net.ipv4.tcp_rmem and tcp_wmem. Only idle ones are
measured here.

The loops: io_uring is what the server runs where the kernel allows it; for epoll the server is
started under a system call filter that refuses io_uring_setup with EPERM, as a container's
filter may, and its workers fall back to epoll. Which loop ran is read from the kinds of the
server's descriptors.

Runs as root, in a network namespace of its own (it re-runs itself under "unshare --net"), and
ends every process it started by its pid. Needs the cgroup v1 memory controller with kmem
accounting at /sys/fs/cgroup/memory. Prints a line per measurement on standard error (with the
kernel memory of the client's side, as a check that the two sides were kept apart) and the
medians of the rounds with their spread (min-max) on standard output.
"""

import argparse
import ctypes
import json
import os
import resource
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MEMCG_ROOT = "/sys/fs/cgroup/memory"
NETNS_MARK = "HEALTHD_KMEM_OUTER_NETNS"
PORT = 8080

PR_SET_PDEATHSIG = 1
PR_SET_SECCOMP = 22
PR_SET_NO_NEW_PRIVS = 38
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
# io_uring_setup has one number on every architecture (the generic system call table).
NR_IO_URING_SETUP = 425
AUDIT_ARCH = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}

libc = ctypes.CDLL(None, use_errno=True)


def say(message):
    print(f"kernel_memory: {message}", file=sys.stderr, flush=True)


def fail(message):
    say(f"error: {message}")
    sys.exit(1)


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def refuse_io_uring_filter():
    """A seccomp program: io_uring_setup fails with EPERM, every other call passes."""
    arch = AUDIT_ARCH.get(os.uname().machine)
    if arch is None:
        fail(f"no AUDIT_ARCH value for {os.uname().machine}: cannot force the epoll loop")

    def stmt(code, k):
        return struct.pack("HBBI", code, 0, 0, k)

    def jump(code, k, jt, jf):
        return struct.pack("HBBI", code, jt, jf, k)

    ld_w_abs, jeq_k, ret_k = 0x20, 0x15, 0x06
    code = b"".join([
        stmt(ld_w_abs, 4),                      # seccomp_data.arch
        jump(jeq_k, arch, 1, 0),
        stmt(ret_k, SECCOMP_RET_ALLOW),         # another ABI: let it through
        stmt(ld_w_abs, 0),                      # seccomp_data.nr
        jump(jeq_k, NR_IO_URING_SETUP, 0, 1),
        stmt(ret_k, SECCOMP_RET_ERRNO | 1),     # EPERM
        stmt(ret_k, SECCOMP_RET_ALLOW),
    ])
    buffer = ctypes.create_string_buffer(code, len(code))
    return buffer, SockFprog(len(code) // 8, ctypes.cast(buffer, ctypes.c_void_p))


def own_memcg():
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if "memory" in controllers.split(","):
                return MEMCG_ROOT + path.rstrip("/")
    fail("this process is in no cgroup v1 memory cgroup; the measurement needs the v1 memory "
         f"controller at {MEMCG_ROOT}")


class Cgroup:
    """A child memory cgroup of ours, removed again once its processes have gone."""

    def __init__(self, parent, name, socket_accounting):
        self.path = f"{parent}/{name}"
        os.mkdir(self.path)
        if socket_accounting:
            try:
                self.write("memory.kmem.tcp.limit_in_bytes", "-1")
            except OSError as e:
                self.remove()
                fail(f"cannot turn socket accounting on in {self.path}: {e}")

    def write(self, name, value):
        with open(f"{self.path}/{name}", "w") as f:
            f.write(value)

    def read(self, name):
        with open(f"{self.path}/{name}") as f:
            return int(f.read())

    def kernel(self):
        """(kmem, tcp) bytes charged to the cgroup now."""
        return self.read("memory.kmem.usage_in_bytes"), self.read("memory.kmem.tcp.usage_in_bytes")

    def remove(self):
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except FileNotFoundError:
                return
            except OSError:
                time.sleep(0.1)
        say(f"warning: could not remove {self.path}")


def joiner(cgroup, seccomp=None):
    """What the child runs between fork and exec: it joins the cgroup before the program starts,
    so that everything the program allocates is charged there, and dies with us."""
    procs = f"{cgroup.path}/cgroup.procs"

    def run():
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        with open(procs, "w") as f:
            f.write(str(os.getpid()))
        if seccomp is not None:
            if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
                os._exit(126)
            if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(seccomp[1]), 0, 0) != 0:
                os._exit(126)

    return run


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stop(process, seconds=5):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    fail(f"no VmRSS for pid {pid}")


def uncharged_slab_bytes():
    """Bytes in use in the kmalloc caches that no allocation is charged to a cgroup from (the
    kmalloc-cg-* ones are), machine-wide."""
    total = 0
    with open("/proc/slabinfo") as f:
        for line in f.readlines()[2:]:
            fields = line.split()
            name = fields[0]
            if name.startswith(("kmalloc-", "dma-kmalloc-")) and "cg-" not in name:
                total += int(fields[1]) * int(fields[3])
    return total


def loop_descriptors(pid):
    """(io_uring instances, epoll instances) among the server's descriptors."""
    rings = epolls = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            kind = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        rings += kind == "anon_inode:[io_uring]"
        epolls += kind == "anon_inode:[eventpoll]"
    return rings, epolls


def wait_listening(server, log):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if server.poll() is not None:
            fail(f"the server exited at start ({server.returncode}): {read_tail(log)}")
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    fail(f"the server does not accept on port {PORT} after 10 s")


def read_tail(path, lines=3):
    with open(path, errors="replace") as f:
        return " | ".join(f.read().splitlines()[-lines:])


def read_line(stream, prefix, deadline, process):
    """The first line on stream that starts with prefix, before deadline."""
    buffer = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], max(0.0, min(0.5, deadline - time.monotonic())))
        if ready:
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                break
            buffer += chunk
            # Whole lines only: a count can come in two reads.
            for line in buffer.split(b"\n")[:-1]:
                if line.startswith(prefix):
                    return line.decode()
        elif process.poll() is not None:
            break
    return None


def measure(args, loop, count, tmp, seccomp):
    """One measurement with a new server: a dict of per-connection bytes."""
    parent = own_memcg()
    tag = f"healthd-kmem-{os.getpid()}"
    server_cg = Cgroup(parent, f"{tag}-server", socket_accounting=True)
    client_cg = Cgroup(parent, f"{tag}-client", socket_accounting=True)
    server = client = None
    log = f"{tmp}/server.log"
    try:
        with open(log, "w") as out:
            server = subprocess.Popen(args.cpu_prefix + [args.server], stdin=subprocess.DEVNULL,
                                      stdout=out, stderr=out,
                                      preexec_fn=joiner(server_cg, seccomp if loop == "epoll" else None))
        wait_listening(server, log)
        time.sleep(1)
        rings, epolls = loop_descriptors(server.pid)
        ran = "io_uring" if rings > 0 and epolls == 0 else "epoll" if epolls > 0 and rings == 0 else None
        if ran != loop:
            fail(f"asked for the {loop} loop, the server has {rings} rings and {epolls} epoll "
                 "instances" + (" (io_uring is not offered here?)" if loop == "io_uring" else ""))
        rss0 = rss_bytes(server.pid)
        kmem0, tcp0 = server_cg.kernel()
        ckmem0, ctcp0 = client_cg.kernel()
        slab0 = uncharged_slab_bytes()

        client = subprocess.Popen(
            [sys.executable, f"{HERE}/idle_conns.py", "--port", str(PORT), "--count", str(count),
             "--timeout", "90", "--hold", "150"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=joiner(client_cg))
        if read_line(client.stdout, b"ready ", time.monotonic() + 100, client) is None:
            stop(client)
            fail(f"idle connections not ready: {client.stderr.read().decode(errors='replace').strip()}")
        time.sleep(1)
        if not alive(server.pid):
            fail("the server died holding the idle connections")
        rss1 = rss_bytes(server.pid)
        kmem1, tcp1 = server_cg.kernel()
        ckmem1, ctcp1 = client_cg.kernel()
        slab1 = uncharged_slab_bytes()
        workers = rings or epolls

        client.send_signal(signal.SIGTERM)
        line = read_line(client.stdout, b"closed_by_server ", time.monotonic() + 30, client)
        stop(client)
        if line is None:
            fail(f"the connection opener did not report: {client.stderr.read().decode(errors='replace').strip()}")
        closed = int(line.split()[1])
        if closed:
            fail(f"the server closed {closed} of the idle connections while they were measured")
    finally:
        if client is not None:
            stop(client)
        if server is not None:
            stop(server)
        server_cg.remove()
        client_cg.remove()

    user = (rss1 - rss0) / count
    kernel = (kmem1 - kmem0 + tcp1 - tcp0) / count
    return {"user": user, "kernel": kernel, "total": user + kernel, "buffers": (tcp1 - tcp0) / count,
            "client": (ckmem1 - ckmem0 + ctcp1 - ctcp0) / count, "uncharged": (slab1 - slab0) / count,
            "workers": workers}


def fmt(values):
    return f"{statistics.median(values):7.0f} [{min(values):.0f}-{max(values):.0f}]"


def enter_netns(argv, limit):
    here = os.readlink("/proc/self/ns/net")
    if NETNS_MARK not in os.environ:
        os.execvp("timeout", ["timeout", "--foreground", "--kill-after=20", str(limit), "unshare",
                              "--net", "--", "env", f"{NETNS_MARK}={here}", sys.executable,
                              os.path.abspath(__file__)] + argv)
    if here == os.environ[NETNS_MARK]:
        fail("not inside a network namespace of our own")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default=os.environ.get("HEALTHD_SERVER", f"{ROOT}/build/server"),
                        help="the server binary (default $HEALTHD_SERVER, else build/server)")
    parser.add_argument("--counts", default="1000,10000",
                        help="connection counts, comma-separated (default 1000,10000)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of each figure (default 3)")
    parser.add_argument("--loops", default="io_uring,epoll", help="default io_uring,epoll")
    parser.add_argument("--cpus", default="",
                        help="CPU list for the server (taskset -c), one worker each; default all")
    parser.add_argument("--record", default="",
                        help="write the figures of the largest count to this JSON file, the one the "
                             "documents' figures are checked against (bench/figures_check.py)")
    args = parser.parse_args()

    counts = [int(c) for c in args.counts.split(",")]
    loops = args.loops.split(",")
    if os.geteuid() != 0:
        fail("run as root: it makes a network namespace and memory cgroups")
    if not os.access(args.server, os.X_OK):
        fail(f"{args.server} is missing: run 'make build' first")
    if not 1 <= args.rounds <= 9 or any(c < 1 for c in counts) or not set(loops) <= {"io_uring", "epoll"}:
        fail("--rounds is 1..9, --counts positive, --loops io_uring and/or epoll")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if max(counts) + 64 > hard:
        fail(f"{max(counts)} connections need {max(counts) + 64} descriptors; the hard limit is {hard}")
    parent = own_memcg()
    for name in ("memory.kmem.usage_in_bytes", "memory.kmem.tcp.limit_in_bytes"):
        if not os.path.exists(f"{parent}/{name}"):
            fail(f"{parent}/{name} is missing: the kernel offers no cgroup v1 kmem accounting")
    enter_netns(sys.argv[1:], 60 + args.rounds * len(counts) * len(loops) * 120)

    args.cpu_prefix = ["taskset", "-c", args.cpus] if args.cpus else []
    seccomp = refuse_io_uring_filter()
    tmp = tempfile.mkdtemp(prefix="healthd-kmem.")
    # timeout(1) ends us with TERM: the servers must be stopped and the cgroups removed then too.
    signal.signal(signal.SIGTERM, lambda signum, frame: fail("terminated (time limit?)"))
    say(f"server {args.server}, kernel {os.uname().release}, {args.rounds} rounds")
    results = {}
    try:
        for round_ in range(1, args.rounds + 1):
            # Alternate the order, so that neither loop always runs on a machine the other warmed.
            order = loops if round_ % 2 else loops[::-1]
            for count in counts:
                for loop in order:
                    r = measure(args, loop, count, tmp, seccomp)
                    results.setdefault((loop, count), []).append(r)
                    say(f"round {round_} {loop:8} {count:6} connections, {r['workers']} workers: "
                        f"user {r['user']:.1f} B, kernel {r['kernel']:.1f} B (socket buffers "
                        f"{r['buffers']:.1f} B), total {r['total']:.1f} B per connection; "
                        f"uncharged kmalloc {r['uncharged']:.1f} B; the client's side: kernel "
                        f"{r['client']:.1f} B")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    workers = {r["workers"] for rs in results.values() for r in rs}
    print(f"\nbytes per idle keep-alive connection, the server's side ({'/'.join(map(str, sorted(workers)))} "
          f"workers), median [min-max] of {args.rounds} rounds")
    print("user: the server's RSS; kernel: charged to the server's cgroup; total: the two;")
    print("uncharged: kmalloc growth charged to no cgroup, machine-wide (not in total)")
    columns = ("user", "kernel", "total", "uncharged")
    print(f"{'loop':9} {'conns':>6}" + "".join(f" {c:>18}" for c in columns))
    for loop in loops:
        for count in counts:
            rs = results[(loop, count)]
            print(f"{loop:9} {count:6}" + "".join(f" {fmt([r[c] for r in rs]):>18}" for c in columns))
    sys.stdout.flush()
    if args.record:
        record(args, results, loops, max(counts), workers)


def record(args, results, loops, count, workers):
    """The figures the documents state, with when and on what they were measured."""
    version = subprocess.run(["bash", f"{ROOT}/packaging/version.sh"], capture_output=True, text=True).stdout.strip()
    figures = {
        "measured": time.strftime("%Y-%m-%d", time.gmtime()),
        "version": version,
        "kernel": os.uname().release,
        "command": "make kernel-memory",
        "connections": count,
        "workers": sorted(workers),
        "rounds": args.rounds,
    }
    for loop in loops:
        rs = results[(loop, count)]
        figures[loop] = {c: {"median": round(statistics.median([r[c] for r in rs]), 1),
                             "min": round(min(r[c] for r in rs), 1), "max": round(max(r[c] for r in rs), 1)}
                         for c in ("user", "kernel", "total", "uncharged")}
    with open(args.record, "w", encoding="utf-8") as f:
        json.dump(figures, f, indent=2, sort_keys=True)
        f.write("\n")
    say(f"recorded in {args.record}")

if __name__ == "__main__":
    main()
