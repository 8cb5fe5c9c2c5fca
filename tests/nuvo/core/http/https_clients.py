"""Python clients of the HTTPS end-to-end test, over the ssl module.

    https_clients.py keepalive PORT CAFILE BIGFILE  several requests on one connection
    https_clients.py limits PORT CAFILE             a server with recv_limit 2048 and idle_timeout
    https_clients.py gnutls PORT CAFILE NAME PATH   one request through gnutls-cli
    https_clients.py stalled PORT CAFILE BIGFILE    the big file to several slow readers at once
    https_clients.py trickle PORT CAFILE             a request sent one byte per TLS record
    https_clients.py halfclose PORT CAFILE NAME PATH VERSION
                                                    gnutls-cli given the request and the end of
                                                    its input at once (close_notify follows it);
                                                    prints the answer's body
    https_clients.py safari PORT HEXFILE            a recorded Safari ClientHello, raw; prints
                                                    the first handshake message type answered
    https_clients.py silent PORT CAFILE COUNT       COUNT silent sockets, then one request

Prints OK, or what went wrong.
"""
import hashlib
import http.client
import socket
import ssl
import subprocess
import sys


def context(cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    return ctx


def connect(port, cafile, name):
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    return context(cafile).wrap_socket(raw, server_hostname=name)


def keepalive(port, cafile, bigfile):
    conn = http.client.HTTPSConnection("beta.example", port, timeout=30)
    # Connected by hand: the name does not resolve, and http.client reuses a
    # socket it was given until the server closes it (then it would fail).
    conn.sock = connect(port, cafile, "beta.example")
    first = conn.sock
    with open(bigfile, "rb") as f:
        big = hashlib.sha256(f.read()).hexdigest()
    checks = [
        ("GET", "/", None, b"<h1>beta</h1>\n"),
        ("GET", "/api/one", None, b"api GET /api/one host=beta tls=1 body=0"),
        ("POST", "/api/two", b"x" * 70000, b"api POST /api/two host=beta tls=1 body=70000"),
        ("GET", "/big.bin", None, big),
        ("HEAD", "/big.bin", None, b""),
        ("GET", "/api/three", None, b"api GET /api/three host=beta tls=1 body=0"),
    ]
    for method, path, body, want in checks:
        conn.request(method, path, body=body)
        r = conn.getresponse()
        got = r.read()
        if method == "GET" and path == "/big.bin":
            got = hashlib.sha256(got).hexdigest()
        if r.status != 200 or got != want:
            return "%s %s: %d %r" % (method, path, r.status, got[:100])
        if conn.sock is not first:
            return "%s %s: a new connection" % (method, path)
    if conn.sock.version() not in ("TLSv1.2", "TLSv1.3"):
        return "version " + str(conn.sock.version())
    conn.close()
    return "OK"


def responses(sock, count, method="GET"):
    out = []
    for _ in range(count):
        r = http.client.HTTPResponse(sock, method=method)
        r.begin()
        out.append((r.status, r.read()))
    return out


def head(f):
    """Status and Content-Length of the next response on a buffered reader."""
    status = int(f.readline().split()[1])
    length = 0
    for line in iter(f.readline, b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    return status, length


def stalled(port, cafile, bigfile):
    # Tiny receive buffers read in turn: every sender meets a full socket and
    # a full queue many times over, and must resume when the queue drains.
    with open(bigfile, "rb") as f:
        want = hashlib.sha256(f.read()).hexdigest()
    readers = []
    for _ in range(8):
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.settimeout(30)
        raw.connect(("127.0.0.1", port))
        s = context(cafile).wrap_socket(raw, server_hostname="beta.example")
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: beta.example\r\n\r\n"
                  b"GET /api/after HTTP/1.1\r\nHost: beta.example\r\n\r\n")
        readers.append((s, s.makefile("rb")))
    left = []
    for _, f in readers:
        status, length = head(f)
        if status != 200:
            return "status %d" % status
        left.append(length)
    digests = [hashlib.sha256() for _ in readers]
    while any(left):
        for i, (_, f) in enumerate(readers):
            if left[i]:
                piece = f.read(min(4096, left[i]))
                if not piece:
                    return "reader %d cut short with %d left" % (i, left[i])
                digests[i].update(piece)
                left[i] -= len(piece)
    for i, d in enumerate(digests):
        if d.hexdigest() != want:
            return "reader %d: wrong bytes" % i
    for i, (s, f) in enumerate(readers):
        status, length = head(f)
        after = f.read(length)
        if (status, after) != (200, b"api GET /api/after host=beta tls=1 body=0"):
            return "reader %d after the file: %r" % (i, (status, after))
        f.close()
        s.close()
    return "OK"


def limits(port, cafile):
    # Two requests of 1500 bytes each in one record: 3000 bytes of plaintext
    # at once, more than the receive limit but within its TLS window.
    s = connect(port, cafile, "alpha.example")
    body = b"y" * 1400
    one = b"POST /api/a HTTP/1.1\r\nHost: alpha.example\r\nContent-Length: %d\r\n\r\n" % len(body) + body
    s.sendall(one + one.replace(b"/api/a", b"/api/b"))
    got = responses(s, 2)
    want = [(200, b"api POST /api/a host=default tls=1 body=1400"), (200, b"api POST /api/b host=default tls=1 body=1400")]
    if got != want:
        return "pipelined: %r" % got
    # A head that never ends within the receive limit, and a body above it.
    s.sendall(b"GET /api/c HTTP/1.1\r\nHost: alpha.example\r\nX-Pad: " + b"p" * 3000 + b"\r\n\r\n")
    status = responses(s, 1)[0][0]
    if status != 431:
        return "long head: %d" % status
    s.close()
    s = connect(port, cafile, "alpha.example")
    s.sendall(b"POST /api/d HTTP/1.1\r\nHost: alpha.example\r\nContent-Length: 4096\r\n\r\n")
    status = responses(s, 1)[0][0]
    if status != 413:
        return "large body: %d" % status
    s.close()
    # Taken over by the application, which answers and closes; the idle
    # sweep closes a connection that stays silent after its answer.
    for path, want in (("/api/take", b"took"), ("/api/e", b"api GET /api/e host=default tls=1 body=0")):
        got = answered_then_ended(port, cafile, path)
        if got != (200, want, True):
            return "%s: %r" % (path, got)
    return "OK"


def answered_then_ended(port, cafile, path):
    """One request's status and body, and whether the server then ends the
    connection (within the socket's timeout)."""
    s = connect(port, cafile, "alpha.example")
    s.sendall(b"GET %s HTTP/1.1\r\nHost: alpha.example\r\n\r\n" % path.encode())
    status, body = responses(s, 1)[0]
    try:
        ended = s.recv(1) == b""
    except (ssl.SSLError, ConnectionError):
        ended = True
    except socket.timeout:
        ended = False
    s.close()
    return status, body, ended


def gnutls(port, cafile, name, path):
    # Its input stays open until the answer is in: at the end of its input
    # gnutls-cli sends close_notify, and a session that received one sends
    # nothing more.
    cli = subprocess.Popen(["gnutls-cli", "--x509cafile", cafile, "--sni-hostname", name, "--verify-hostname", name,
                            "-p", str(port), "127.0.0.1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    cli.stdin.write(b"GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path.encode(), name.encode()))
    cli.stdin.flush()
    length = None
    while True:
        line = cli.stdout.readline()
        if not line or (line == b"\r\n" and length is not None):
            break
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    body = cli.stdout.read(length) if line and length else b""
    cli.stdin.close()
    cli.stdout.read()
    cli.wait(timeout=30)
    return body.decode(errors="replace").strip() or "no answer"


def trickle(port, cafile):
    # Unbuffered writers send each write as its own record.
    s = connect(port, cafile, "alpha.example")
    request = b"GET /api/bytes HTTP/1.1\r\nHost: alpha.example\r\nX-Pad: " + b"p" * 200 + b"\r\n\r\n"
    for i in range(len(request)):
        s.sendall(request[i:i + 1])
    got = responses(s, 1)
    s.close()
    if got != [(200, b"api GET /api/bytes host=default tls=1 body=0")]:
        return "trickled: %r" % got
    return "OK"


def halfclose(port, cafile, name, path, version):
    priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3" if version == "1.3" else "NORMAL:-VERS-ALL:+VERS-TLS1.2"
    request = b"GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path.encode(), name.encode())
    cli = subprocess.run(["gnutls-cli", "--x509cafile", cafile, "--sni-hostname", name, "--verify-hostname", name,
                          "--priority", priority, "-p", str(port), "127.0.0.1"],
                         input=request, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
    out = cli.stdout
    at = out.find(b"\r\n\r\n")
    if at < 0:
        return "no answer"
    length = 0
    for line in out[:at].split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    return out[at + 4:at + 4 + length].decode(errors="replace")


def safari(port, hexfile):
    with open(hexfile) as f:
        body = bytes.fromhex(f.read().strip())
    hello = b"\x01" + len(body).to_bytes(3, "big") + body
    record = b"\x16\x03\x01" + len(hello).to_bytes(2, "big") + hello
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(record)
    head = b""
    while len(head) < 6:
        piece = s.recv(6 - len(head))
        if not piece:
            return "ended"
        head += piece
    s.close()
    return "record %d message %d" % (head[0], head[5])


def silent(port, cafile, count):
    quiet = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(count)]
    got = answered_then_ended(port, cafile, "/api/late")
    for q in quiet:
        q.close()
    return "OK" if got[:2] == (200, b"api GET /api/late host=default tls=1 body=0") else "silent: %r" % (got,)


def main():
    mode, port, cafile = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if mode == "keepalive":
        print(keepalive(port, cafile, sys.argv[4]))
    elif mode == "stalled":
        print(stalled(port, cafile, sys.argv[4]))
    elif mode == "gnutls":
        print(gnutls(port, cafile, sys.argv[4], sys.argv[5]))
    elif mode == "trickle":
        print(trickle(port, cafile))
    elif mode == "halfclose":
        print(halfclose(port, cafile, sys.argv[4], sys.argv[5], sys.argv[6]))
    elif mode == "safari":
        print(safari(port, cafile))
    elif mode == "silent":
        print(silent(port, cafile, int(sys.argv[4])))
    else:
        print(limits(port, cafile))


if __name__ == "__main__":
    main()
