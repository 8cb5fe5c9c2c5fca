#!/usr/bin/env python3
"""Hostile and careless clients of an HTTP server for conn_run_test.cpp, one
mode per argument; PORT is the server's.
recycle PORT   threads whose requests get an error answer and close at once,
               beside threads whose keep-alive connections must outlive the
               error answers' drain period uncut
The deadline modes take the server's deadlines in milliseconds as
HEAD KEEPALIVE SEND BODY after PORT:
silent        a connection that never sends is closed by the keep-alive deadline
slowloris     a head trickled in with gaps shorter than any deadline is closed by
              the head deadline, measured from its first byte
idle          a keep-alive connection left idle after an answer is closed
slowbody      a body trickled in is served, one that stops is closed
garbage       a head with bare LF line ends and a TLS hello sent to the plain
              port do not hold their connections past the deadlines
bodyrate RATE  (bytes a second, the server's body_min_rate) a body sent in
              pieces with gaps well inside the body deadline but parked
              short of its end is cut once the grace and what its bytes
              earned ran out; one sent steadily above the rate is served
nonreader PID PATH  a client that never reads a download of the large file PATH
              is cut and process PID lets go of the file; one reading slowly
              gets all of it
Prints OK on success, else the failures, and exits 1."""
import os
import socket
import sys
import threading
import time

from client_util import closed_after, trickle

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


# Generous: a loaded machine may be late, the server must never be early.
LATE = 10.0
EARLY = 0.02


def silent(port, head, keepalive, send, body):
    with socket.create_connection((HOST, port), timeout=LATE) as s:
        took = closed_after(s, LATE)
        check(took is not None and took >= keepalive - EARLY, "silent connection: %r s" % took)


def slowloris(port, head, keepalive, send, body):
    request = b"GET /index.html HTTP/1.1\r\nHost: a\r\nX-Slow: " + b"x" * 1000
    with socket.create_connection((HOST, port), timeout=LATE) as s:
        # Silent for a while first: the head deadline starts with the first byte.
        time.sleep(keepalive / 4)
        first = time.monotonic()
        ended = trickle(s, (bytes([b]) for b in request), head / 8)
        check(ended is not None, "trickled head never cut")
        if ended is not None:
            check(ended - first >= head - EARLY, "head cut %.3f s after its first byte" % (ended - first))
            check(ended - first < head + LATE, "head cut late")


def idle(port, head, keepalive, send, body):
    with socket.create_connection((HOST, port), timeout=LATE) as s:
        for _ in range(2):
            s.sendall(b"GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n")
            status, rest = recv_response(s)
            check(status == 200 and rest == b"", "keep-alive answer %r %r" % (status, rest))
        took = closed_after(s, LATE)
        check(took is not None and took >= keepalive - EARLY, "idle keep-alive connection: %r s" % took)


def slowbody(port, head, keepalive, send, body):
    size = 12
    request = b"POST /api/up HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % size
    with socket.create_connection((HOST, port), timeout=LATE) as s:
        s.sendall(request)
        # Well past the body deadline in all, each gap well inside it.
        gap = body * 0.15
        for _ in range(size):
            s.sendall(b"z")
            time.sleep(gap)
        status, _ = recv_response(s)
        check(status == 200, "a body trickled with short gaps is served: %r" % status)
        s.sendall(request + b"z" * 10)
        took = closed_after(s, LATE)
        check(took is not None and took >= body - EARLY, "stalled body: %r s" % took)


def bodyrate(port, head, keepalive, send, body, rate):
    size = 10000
    request = b"POST /api/up HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % size
    with socket.create_connection((HOST, port), timeout=LATE) as s:
        # Nine tenths at once, then a byte per gap: every gap inside the
        # body deadline, the whole allowed body + 9000 / rate seconds.
        s.sendall(request + b"p" * (size - 1000))
        start = time.monotonic()
        ended = trickle(s, iter(lambda: b"p" if time.monotonic() - start < LATE else b"", b""), body / 4)
        allowed = body + (size - 1000) / rate
        check(ended is not None and ended - start >= allowed - EARLY,
              "a parked body: cut after %r s, allowed %.3f s" % (ended and ended - start, allowed))
    with socket.create_connection((HOST, port), timeout=LATE) as s:
        # Three times the rate, a piece every twentieth of a second unless
        # the server ends the connection meanwhile.
        s.sendall(request)
        piece, sent, cut = int(rate * 3 / 20), 0, False
        s.settimeout(0.05)
        while sent < size and not cut:
            n = min(piece, size - sent)
            s.sendall(b"q" * n)
            sent += n
            try:
                cut = sent < size and s.recv(65536) == b""
            except socket.timeout:
                pass
        s.settimeout(LATE)
        status, _ = recv_response(s)
        check(not cut and status == 200, "a body above the rate is served: %r" % status)


# The start of a TLS 1.2 ClientHello record.
TLS_HELLO = bytes.fromhex("16030100c8010000c40303") + bytes(range(32)) + b"\x00\x00\x02\x13\x01\x01\x00"


def garbage(port, head, keepalive, send, body):
    for name, data in (("bare LF head", b"GET /index.html HTTP/1.1\nHost: a\n\n"), ("TLS hello", TLS_HELLO)):
        with socket.create_connection((HOST, port), timeout=LATE) as s:
            s.sendall(data)
            took = closed_after(s, head + keepalive + LATE)
            check(took is not None, "%s holds its connection" % name)


def files_open(pid, name):
    count = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            count += os.path.basename(os.readlink("/proc/%d/fd/%s" % (pid, fd))) == name
        except OSError:
            pass
    return count


def wait_until(condition, limit):
    deadline = time.monotonic() + limit
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


def server_ended(sock, port):
    """Whether the peer ended sock's connection, from the kernel's table:
    our side saw its FIN (CLOSE_WAIT), or its side is closed or closing. A
    FIN queued behind data we never read does not reach us, so the server's
    own entry counts too."""
    local = "%04X" % sock.getsockname()[1]
    remote = "%04X" % port
    ours = theirs = None
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        fields = line.split()
        if fields[1].endswith(":" + local) and fields[2].endswith(":" + remote):
            ours = fields[3]
        elif fields[1].endswith(":" + remote) and fields[2].endswith(":" + local):
            theirs = fields[3]
    if ours is None or ours == "08":  # gone (reset) or CLOSE_WAIT
        return True
    return theirs is None or theirs != "01"  # anything but ESTABLISHED


def nonreader(port, head, keepalive, send, body, pid, path):
    name = os.path.basename(path)
    size = os.path.getsize(path)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(LATE)
    s.connect((HOST, port))
    s.sendall(b"GET /%s HTTP/1.1\r\nHost: a\r\n\r\n" % name.encode())
    check(wait_until(lambda: files_open(pid, name) > 0, LATE), "the download never opened the file")
    # The site's open-file cache keeps one descriptor of the file, which the
    # send shares: the cut is seen on the connection, which the server ended
    # (half-closed here, or reset and gone).
    check(wait_until(lambda: server_ended(s, port), send + LATE), "the file stays open for a client that never reads")
    check(files_open(pid, name) <= 1, "the cut send left its descriptor open")
    # What it got before the cut is short of the file: the connection ended.
    got = 0
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
    except ConnectionResetError:
        pass
    except socket.timeout:
        check(False, "the connection of a client that never read stays open")
    check(got < size, "a cut download delivered the whole file")
    s.close()

    # Slow but steady: every read within the send deadline.
    with socket.create_connection((HOST, port), timeout=LATE) as r:
        r.sendall(b"GET /%s HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" % name.encode())
        got, paused = 0, 0
        while True:
            chunk = r.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
            if got >> 22 > paused:
                paused = got >> 22
                time.sleep(send / 5)
        check(got > size, "a slow reader got %d of %d bytes" % (got, size))


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "recycle":
        recycle(port)
    else:
        deadlines = [int(v) / 1000.0 for v in sys.argv[3:7]]
        extra = ([int(sys.argv[7]), sys.argv[8]] if mode == "nonreader" else
                 [int(sys.argv[7])] if mode == "bodyrate" else [])
        {"silent": silent, "slowloris": slowloris, "idle": idle, "slowbody": slowbody, "garbage": garbage,
         "bodyrate": bodyrate, "nonreader": nonreader}[mode](port, *deadlines, *extra)
    if failures:
        print("\n".join("FAIL " + f for f in failures[:20]))
        sys.exit(1)
    print("OK")


if __name__ == "__main__":
    main()
