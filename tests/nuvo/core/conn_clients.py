#!/usr/bin/env python3
"""Hostile and careless clients of an HTTP server for conn_run_test.cpp, one
mode per argument; PORT is the server's.
recycle PORT   threads whose requests get an error answer and close at once,
               beside threads whose keep-alive connections must outlive the
               error answers' drain period uncut
Prints OK on success, else the failures, and exits 1."""
import socket
import sys
import threading
import time

HOST = "127.0.0.1"
failures = []
lock = threading.Lock()


def check(cond, text):
    if not cond:
        with lock:
            failures.append(text)


def recv_response(sock, buffered=b""):
    """One response with a Content-Length body; (status, rest) or (None, why)."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None, "closed before the head: %r" % data[:80]
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None, "closed inside the body"
        rest += chunk
    parts = head.split(b" ")
    return int(parts[1]), rest[length:]


# The host waits this long for unread input after an error answer.
DRAIN_SECONDS = 2.0


def recycle(port):
    done = threading.Event()
    bad_count = 1000

    def bad():
        for _ in range(bad_count):
            try:
                with socket.create_connection((HOST, port), timeout=10) as s:
                    s.sendall(b"BAD\r\n\r\n")
                    status, _ = recv_response(s)
                    check(status == 400, "error answer %r" % status)
            except OSError as e:
                check(False, "error client: %r" % e)
                return

    def keep():
        # New connections all the time, so that they take stream records the
        # error connections left; each lives past a whole drain period.
        live = []
        request = b"GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n"
        try:
            while not done.is_set() or live:
                if not done.is_set() and (not live or time.monotonic() - live[-1][1] > 0.1):
                    s = socket.create_connection((HOST, port), timeout=10)
                    live.append([s, time.monotonic(), b""])
                for entry in list(live):
                    s, born, rest = entry
                    s.sendall(request)
                    status, rest = recv_response(s, rest)
                    if status != 200:
                        check(False, "keep-alive connection cut after %.2f s: %s" % (time.monotonic() - born, rest))
                        live.remove(entry)
                        s.close()
                        continue
                    entry[2] = rest
                    if time.monotonic() - born > DRAIN_SECONDS + 1:
                        live.remove(entry)
                        s.close()
        except OSError as e:
            check(False, "keep-alive client: %r" % e)
        for s, _, _ in live:
            s.close()

    bads = [threading.Thread(target=bad) for _ in range(8)]
    keeps = [threading.Thread(target=keep) for _ in range(8)]
    for t in bads + keeps:
        t.start()
    for t in bads:
        t.join()
    done.set()
    for t in keeps:
        t.join()


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    {"recycle": recycle}[mode](port)
    if failures:
        print("\n".join("FAIL " + f for f in failures[:20]))
        sys.exit(1)
    print("OK")


if __name__ == "__main__":
    main()
