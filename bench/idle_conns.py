#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Opens COUNT keep-alive connections to a server on this host, makes one "GET /health" on
each, reads its answer, and then keeps every connection open and idle.

Prints "ready COUNT" on standard output once every connection has its answer, then waits until
SIGTERM (or --hold seconds). On the way out it prints "closed_by_server N": the idle
connections that the server had closed meanwhile, which would make a memory reading wrong.

Connections come from several 127.0.0.x source addresses, so that tens of thousands of them
never run out of local ports. Exits 1 with a message on any failure.
"""

import argparse
import errno
import resource
import selectors
import signal
import socket
import sys
import time

# Linux: let connect() choose the local port, so one source address can reach many ports.
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)
REQUEST = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"


class Stopped(Exception):
    pass


def fail(message):
    print(f"idle_conns: {message}", file=sys.stderr, flush=True)
    sys.exit(1)


def raise_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < needed:
        fail(f"need {needed} descriptors, the limit is {hard}")


def answer_complete(data):
    """True once data holds a whole head and the Content-Length bytes after it."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = 0
    for line in data[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return len(data) >= end + 4 + length


def open_all(args, sources, idle):
    selector = selectors.DefaultSelector()
    pending = 0
    opened = 0
    deadline = time.monotonic() + args.timeout
    while len(idle) < args.count:
        while pending < args.parallel and opened < args.count:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            sock.setsockopt(socket.SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            sock.bind((sources[opened % len(sources)], 0))
            err = sock.connect_ex((args.host, args.port))
            if err not in (0, errno.EINPROGRESS):
                fail(f"connect #{opened}: {errno.errorcode.get(err, err)}")
            selector.register(sock, selectors.EVENT_WRITE, bytearray())
            opened += 1
            pending += 1
        if time.monotonic() > deadline:
            fail(f"only {len(idle)} of {args.count} connections answered in {args.timeout}s")
        for key, mask in selector.select(timeout=0.5):
            sock, data = key.fileobj, key.data
            if mask & selectors.EVENT_WRITE:
                err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    fail(f"connect: {errno.errorcode.get(err, err)}")
                # A 40-byte request always fits an empty send buffer.
                sock.send(REQUEST)
                selector.modify(sock, selectors.EVENT_READ, data)
                continue
            try:
                chunk = sock.recv(4096)
            except OSError as e:
                fail(f"read: {e}")
            if not chunk:
                fail(f"server closed a connection before answering ({len(idle)} answered)")
            data += chunk
            if answer_complete(data):
                if not data.startswith(b"HTTP/1.1 200 "):
                    fail(f"unexpected answer: {bytes(data[:80])!r}")
                selector.unregister(sock)
                idle.append(sock)
                pending -= 1
    selector.close()


def count_closed(idle):
    """Idle connections that turned readable: the server closed them (or wrote to them)."""
    selector = selectors.DefaultSelector()
    for sock in idle:
        selector.register(sock, selectors.EVENT_READ)
    closed = len(selector.select(timeout=0))
    selector.close()
    return closed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--sources", type=int, default=8,
                        help="source addresses 127.0.0.2 onwards")
    parser.add_argument("--parallel", type=int, default=256,
                        help="connections being opened at once (stays below listen backlogs)")
    parser.add_argument("--timeout", type=float, default=60, help="seconds to open them all")
    parser.add_argument("--hold", type=float, default=120, help="seconds to hold them at most")
    args = parser.parse_args()

    def stop(signum, frame):
        # timeout(1) passes a TERM on twice (to us and to our process group): the second must
        # not cut the report short.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        raise Stopped()

    signal.signal(signal.SIGTERM, stop)
    raise_descriptor_limit(args.count + 64)
    sources = [f"127.0.0.{2 + i}" for i in range(args.sources)]
    idle = []
    try:
        open_all(args, sources, idle)
        print(f"ready {len(idle)}", flush=True)
        time.sleep(args.hold)
        fail(f"not stopped within {args.hold}s")
    except Stopped:
        pass
    # Read by the caller after the memory has been measured.
    print(f"closed_by_server {count_closed(idle)}", flush=True)


if __name__ == "__main__":
    main()
