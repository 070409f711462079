#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks that a running limit server (bench/limit_server.cpp) does what the benchmark counts on.

Usage: limit_check.py PORT

Heads split over many reads and several heads in one read each get one answer; nothing answers
a head that is not complete yet; "Connection: close" (in any letter case, split anywhere) gets
the closing answer and then the close, and leaves a pipelined request after it unanswered;
other values keep the connection; answers a slow reader leaves behind still arrive whole; the
Date moves on. Exits 1 with the failed case.
"""

import re
import socket
import sys
import threading
import time

DATE = rb"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT"
ANSWER = re.compile(rb"HTTP/1\.1 200 OK\r\nContent-Type: application/json\r\nDate: " + DATE
                    + rb"\r\nContent-Length: 16\r\n\r\n\{\"success\":true\}")
CLOSING = re.compile(rb"HTTP/1\.1 200 OK\r\nContent-Type: application/json\r\nDate: " + DATE
                     + rb"\r\nConnection: close\r\nContent-Length: 16\r\n\r\n\{\"success\":true\}")
ANSWER_LENGTH = 124
REQUEST = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"
QUIET = 0.2


def closing_request(field):
    return b"GET /health HTTP/1.1\r\nHost: bench\r\n" + field + b"\r\n\r\n"


class Client:
    def __init__(self, port, receive_buffer=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(5)
        self.sock.connect(("127.0.0.1", port))

    def send(self, data, piece=0):
        if piece == 0:
            self.sock.sendall(data)
            return
        for i in range(0, len(data), piece):
            self.sock.sendall(data[i:i + piece])
            time.sleep(0.001)

    def receive(self, length):
        data = b""
        try:
            while len(data) < length:
                chunk = self.sock.recv(length - len(data))
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            pass
        return data

    def rest(self):
        """Everything until the peer closes or stays quiet; and whether it closed."""
        data = b""
        self.sock.settimeout(QUIET)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return data, True
                data += chunk
        except socket.timeout:
            return data, False
        finally:
            self.sock.settimeout(5)

    def close(self):
        self.sock.close()


def expect(condition, label, detail=b""):
    if not condition:
        sys.exit(f"limit_check: {label}: {detail[:300]!r}")


def answers_in(data, count):
    return len(data) == count * ANSWER_LENGTH and all(
        ANSWER.fullmatch(data[i * ANSWER_LENGTH:(i + 1) * ANSWER_LENGTH]) for i in range(count))


def main():
    port = int(sys.argv[1])

    # (label, bytes sent, send piece size, answers expected)
    keep_alive_cases = [
        ("one request", REQUEST, 0, 1),
        ("byte by byte", REQUEST, 1, 1),
        ("three in one write", REQUEST * 3, 0, 3),
        ("CR before the blank line", b"GET / HTTP/1.1\r\n\r\r\n\r\n", 0, 1),
        ("incomplete head", REQUEST[:-1], 0, 0),
        ("closed is not close", closing_request(b"Connection: closed"), 0, 1),
        ("keep-alive", closing_request(b"Connection: keep-alive"), 0, 1),
    ]
    for label, data, piece, count in keep_alive_cases:
        client = Client(port)
        client.send(data, piece)
        got = client.receive(count * ANSWER_LENGTH)
        rest, closed = client.rest()
        expect(answers_in(got, count) and not rest and not closed, label, got + rest)
        client.close()

    client = Client(port)
    client.send(REQUEST * 2 + REQUEST[:7])
    expect(answers_in(client.receive(2 * ANSWER_LENGTH), 2), "head completed later: first two")
    expect(client.rest() == (b"", False), "head completed later: nothing early")
    client.send(REQUEST[7:])
    expect(answers_in(client.receive(ANSWER_LENGTH), 1), "head completed later: the third")
    client.close()

    # (label, field, send piece size, bytes after the closing head)
    for label, field, piece, after in [
        ("close, then a pipelined request", b"Connection: close", 0, REQUEST),
        ("close, lower case", b"connection: close", 0, b""),
        ("close, upper case", b"CONNECTION: CLOSE", 0, b""),
        ("close, split in threes", b"Connection: close", 3, b""),
    ]:
        client = Client(port)
        client.send(closing_request(field) + after, piece)
        got, closed = client.rest()
        expect(CLOSING.fullmatch(got) is not None and closed, label, got)
        client.close()

    # More answers than the socket buffers hold: the rest waits until the reader catches up.
    # The requests go from a thread of their own, since the server stops reading meanwhile.
    client = Client(port, receive_buffer=16384)
    many = 40000
    sender = threading.Thread(target=client.send, args=(REQUEST * many,))
    sender.start()
    time.sleep(0.3)
    got = client.receive(many * ANSWER_LENGTH)
    sender.join()
    expect(answers_in(got, many), "slow reader", got[-200:])
    client.sock.shutdown(socket.SHUT_WR)
    expect(client.rest() == (b"", True), "end of input closes")
    client.close()

    client = Client(port)
    client.send(REQUEST)
    first = client.receive(ANSWER_LENGTH)
    time.sleep(1.1)
    client.send(REQUEST)
    second = client.receive(ANSWER_LENGTH)
    expect(ANSWER.fullmatch(second) is not None and first[55:84] != second[55:84], "Date moves on",
           first + second)
    client.close()
    print("limit_check: all cases pass")


if __name__ == "__main__":
    main()
