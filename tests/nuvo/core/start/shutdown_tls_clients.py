#!/usr/bin/env python3
"""Clients of the TLS stop test (shutdown_run_test.cpp) that keep their
sockets open through the stop.

usage: shutdown_tls_clients.py PORT CAFILE IDLE UPLOADS PID
Opens IDLE keep-alive connections, each answered once and then left idle
without reading, and UPLOADS connections whose POST body stops half-way,
prints "ready", then reads every connection to its end: each idle one must
end with the server's close_notify, each upload with an end of any kind.
The sockets stay open, unanswered, until process PID (the server) has
exited. Prints OK, else the failures (60 s bound on every wait).
"""
import os
import select
import socket
import ssl
import sys

DEADLINE = 60


def dial(port, context):
    raw = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    # A TCP end without close_notify raises instead of reading as an end.
    return context.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False)


def main():
    port, cafile, idle, uploads, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    server = os.pidfd_open(pid)
    context = ssl.create_default_context(cafile=cafile)
    failures = []
    kept = []
    for i in range(idle):
        s = dial(port, context)
        s.sendall(b"GET /api/idle HTTP/1.1\r\nHost: localhost\r\n\r\n")
        answer = b""
        while not answer.endswith(b"body=0"):
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
        if not answer.startswith(b"HTTP/1.1 200 OK"):
            failures.append("idle %d answered %r" % (i, answer[:40]))
        kept.append(s)
    uploading = []
    for i in range(uploads):
        s = dial(port, context)
        s.sendall(b"POST /api/upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000\r\n\r\n" + b"u" * 5000)
        uploading.append(s)
    print("ready", flush=True)
    for i, s in enumerate(kept):
        try:
            rest = s.recv(4096)
            if rest:
                failures.append("idle %d got %r" % (i, rest[:40]))
        except (ssl.SSLError, OSError) as e:
            failures.append("idle %d ended without close_notify: %s" % (i, e))
    for i, s in enumerate(uploading):
        try:
            while s.recv(4096):
                pass
        except (ssl.SSLError, OSError):
            pass
    if not select.select([server], [], [], DEADLINE)[0]:
        failures.append("the server did not exit")
    print("\n".join(failures) if failures else "OK", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
