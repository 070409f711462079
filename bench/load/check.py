#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks that the load generator counts only good answers, and counts latency the open-loop way.

Usage: check.py LOAD_BINARY [PORT]

Runs LOAD_BINARY against a small server of its own on 127.0.0.1:PORT (default 8099) that answers
every request head in a way each case chooses: good answers (whole, split byte by byte, many in
one write), wrong ones (status, framing, body), closes and stalls. Exits 1 with the failed case.
"""

import re
import socket
import subprocess
import sys
import threading
import time

BODY = b'{"success":true}'


def answer(body=BODY, status=b"200 OK", length=None, extra=b""):
    length = len(body) if length is None else length
    return (b"HTTP/1.1 " + status + b"\r\nContent-Type: application/json\r\n" + extra
            + b"Content-Length: " + str(length).encode() + b"\r\n\r\n" + body)


GOOD = answer()


class Server:
    """Answers each complete head with behave(conn, head_number) on a thread per connection."""

    def __init__(self, port, behave):
        self.behave = behave
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(512)
        self.stopped = False
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        pending = b""
        heads = 0
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                pending += data
                while b"\r\n\r\n" in pending:
                    _, _, pending = pending.partition(b"\r\n\r\n")
                    heads += 1
                    if self.behave(conn, heads) == "close":
                        conn.close()
                        return
        except OSError:
            pass
        conn.close()

    def stop(self):
        self.stopped = True
        # Wakes the accepting thread, which close() alone would leave holding the port.
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()


def run_load(binary, port, *args):
    out = subprocess.run([binary, "--port", str(port), "--threads", "1", *args], capture_output=True,
                         text=True, timeout=60)
    line = next((l for l in out.stdout.splitlines() if l.startswith("LOAD ")), None)
    if line is None:
        sys.exit(f"load_check: no result line: {out.stdout} {out.stderr}")
    return {k: float(v) if re.fullmatch(r"[0-9.]+", v) else v
            for k, v in (field.split("=", 1) for field in line.split()[1:])}


def expect(condition, label, result):
    if not condition:
        sys.exit(f"load_check: {label}: {result}")


def send(conn, data, piece=0):
    if piece == 0:
        conn.sendall(data)
        return
    for i in range(0, len(data), piece):
        conn.sendall(data[i:i + piece])
        time.sleep(0.0005)


def main():
    binary = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 8099

    # (label, behave, load options, check of the result)
    cases = [
        ("good answers", lambda c, n: send(c, GOOD), ["--mode", "keepalive"],
         lambda r: r["answers"] > 100 and r["failures"] == 0),
        ("answers split byte by byte", lambda c, n: send(c, GOOD, 1 if n <= 3 else 0), ["--mode", "keepalive"],
         lambda r: r["answers"] > 3 and r["failures"] == 0),
        ("status 404", lambda c, n: send(c, answer(status=b"404 Not Found")), ["--mode", "keepalive"],
         lambda r: r["answers"] == 0 and r["bad_answers"] > 0),
        ("chunked instead of a length",
         lambda c, n: send(c, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + BODY + b"\r\n0\r\n\r\n"),
         ["--mode", "keepalive"], lambda r: r["answers"] == 0 and r["bad_answers"] > 0),
        ("another length", lambda c, n: send(c, answer(body=BODY + b" ")), ["--mode", "keepalive"],
         lambda r: r["answers"] == 0 and r["bad_answers"] > 0),
        ("a wrong body of the right length", lambda c, n: send(c, answer(body=BODY.upper())), ["--mode", "keepalive"],
         lambda r: r["answers"] == 0 and r["bad_answers"] > 0),
        ("a body cut short by the close", lambda c, n: (send(c, GOOD[:-6]), "close")[1],
         ["--mode", "keepalive"], lambda r: r["answers"] == 0 and r["lost_connections"] > 0),
        ("closed before answering", lambda c, n: "close", ["--mode", "keepalive"],
         lambda r: r["answers"] == 0 and r["lost_connections"] > 0),
        ("an extra answer", lambda c, n: send(c, GOOD + GOOD), ["--mode", "keepalive"],
         lambda r: r["bad_answers"] > 0),
        ("keep-alive closed by the server after saying so",
         lambda c, n: (send(c, answer(extra=b"Connection: close\r\n")), "close")[1], ["--mode", "keepalive"],
         lambda r: r["answers"] > 10 and r["failures"] == 0 and r["server_closes"] > 0),
        ("pipelined", lambda c, n: send(c, GOOD), ["--mode", "pipelined", "--depth", "16"],
         lambda r: r["answers"] > 100 and r["failures"] == 0),
        ("a new connection per request", lambda c, n: (send(c, answer(extra=b"Connection: close\r\n")), "close")[1],
         ["--mode", "close"], lambda r: r["answers"] > 10 and r["failures"] == 0),
        ("connection per request, closed early", lambda c, n: (send(c, GOOD[:30]), "close")[1],
         ["--mode", "close"], lambda r: r["answers"] == 0 and r["lost_connections"] > 0),
    ]
    for label, behave, options, check in cases:
        server = Server(port, behave)
        result = run_load(binary, port, "--connections", "4", "--seconds", "0.5", *options)
        server.stop()
        expect(check(result), label, result)

    # Open loop, answers 20 ms late: every latency is at least that.
    server = Server(port, lambda c, n: (time.sleep(0.02), send(c, GOOD)))
    result = run_load(binary, port, "--mode", "open", "--connections", "4", "--seconds", "1", "--rate", "100")
    server.stop()
    expect(result["failures"] == 0 and result["answers"] >= 95 and result["p50_us"] >= 20000, "open loop, 20 ms late",
           result)

    # Open loop through a 300 ms stall: the requests scheduled during the stall wait for it to end,
    # so about a tenth of them see 150 ms or more. Counted from the previous answer instead (as a
    # closed loop does), only one request per connection would.
    stall_at = []

    def stalling(conn, n):
        if not stall_at:
            stall_at.append(time.monotonic() + 0.8)
        if stall_at[0] <= time.monotonic() < stall_at[0] + 0.3:
            time.sleep(stall_at[0] + 0.3 - time.monotonic())
        send(conn, GOOD)

    server = Server(port, stalling)
    result = run_load(binary, port, "--mode", "open", "--connections", "1", "--seconds", "1.5", "--rate", "200")
    server.stop()
    expect(result["failures"] == 0 and result["p90_us"] >= 100000 and result["p50_us"] < 100000,
           "open loop through a stall", result)
    print("load_check: all cases pass")


if __name__ == "__main__":
    main()
