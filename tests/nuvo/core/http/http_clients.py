#!/usr/bin/env python3
"""Clients of the HTTP servers end-to-end test against nuvo serving the test
site (http_run_test.cpp), one mode per argument; PORT is the main server's.
basic PORT       keep-alive, HEAD, POST bodies, HTTP/1.0, pipelining, virtual hosts
errors PORT      every status answer the host gives, each on its own connection,
                 the server still answering afterwards
slow PORT        a half head held open does not stop other clients
loopback PORT    421 for foreign names on a loopback-bound server
framing PORT     line ends, empty lines before a request, the statuses of
                 refused request lines and codings, Date, Allow, and the
                 redirect of a directory named without its slash
hidden PORT HOST PATH...  each PATH answers exactly as a missing file does
                 (Date aside); HOST is the Host field
served PORT HOST PATH...  each PATH answers 200
big PORT PATH    sha-256 of a download equals that of the file at PATH
large PORT PATH  a file above the size kept as bytes (served kept open): GET,
                 HEAD and pipelined answers whole and in step, then replaced
                 by a rename and removed: each answer one whole version, the
                 change showing within the recheck
fresh PORT PATH  a small file (kept as bytes) written at PATH, rewritten in
                 place, removed and written again: each change shows within
                 the recheck, the removal as a 404
abandon PORT PID PATH  downloads of PATH reset half-way and small files served
                 whole leave no descriptor of them open in process PID but
                 the one the open-file cache keeps of PATH
Prints OK on success, else the failures, and exits 1."""
import email.utils
import hashlib
import http.client
import os
import re
import socket
import struct
import sys
import time

HOST = "127.0.0.1"
failures = []


def check(cond, text):
    if not cond:
        failures.append(text)


def read_to_close(sock):
    """What arrives until the server closes; a reset or time-out is marked at the end."""
    out = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout) as e:
            return out + b"<%s>" % type(e).__name__.encode()
        if not chunk:
            return out
        out += chunk


def raw(port, data, timeout=10):
    """Sends data on a fresh connection; returns what arrives until the server closes."""
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.sendall(data)
        return read_to_close(s)


def status_of(response):
    line = response.split(b"\r\n", 1)[0]
    parts = line.split(b" ")
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def basic(port):
    c = http.client.HTTPConnection(HOST, port, timeout=10)
    for i in range(3):
        c.request("GET", "/api/echo?n=%d" % i)
        r = c.getresponse()
        body = r.read()
        check(r.status == 200 and body == b"api GET /api/echo?n=%d host=default body=0" % i, "keep-alive %d %r" % (i, body))
    c.request("HEAD", "/index.html")
    r = c.getresponse()
    check(r.status == 200 and r.getheader("Content-Length") == "15" and r.read() == b"", "HEAD of a file")
    c.request("POST", "/api/echo", body=b"x" * 100000)
    r = c.getresponse()
    check(r.read() == b"api POST /api/echo host=default body=100000", "POST body read by the application")
    c.request("POST", "/api/ignore", body=b"y" * 5000)
    r = c.getresponse()
    check(r.read() == b"ignored", "body the application left unread")
    c.request("GET", "/")
    r = c.getresponse()
    check(r.read() == b"<h1>index</h1>\n" and r.getheader("Content-Type") == "text/html; charset=utf-8", "index of /")
    c.request("GET", "/sub/")
    r = c.getresponse()
    r.read()
    check(r.status == 404, "directory without an index %d" % r.status)
    c.request("GET", "/sub/Page.HTML")
    r = c.getresponse()
    r.read()
    check(r.getheader("Content-Type") == "text/html; charset=utf-8" and r.getheader("X-Site") == "test",
          "upper-case .HTML and the site's extra field")
    c.request("GET", "/sub/data.tar.unknown")
    r = c.getresponse()
    r.read()
    check(r.getheader("Content-Type") == "application/octet-stream", "unknown compound extension")
    c.request("GET", "/missing")
    r = c.getresponse()
    check(r.status == 404 and r.read() == b"custom not found\n", "custom 404 page")
    c.close()

    # Chunked request body, then two pipelined requests in one segment.
    got = raw(port, b"POST /api/echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
              b"5\r\nhello\r\n0\r\n\r\n"
              b"GET /api/one HTTP/1.1\r\nHost: a\r\n\r\nGET /api/two HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    check(got.count(b"HTTP/1.1 200") == 3, "chunked then pipelined: %r" % got)
    i1, i2, i3 = got.find(b"body=5"), got.find(b"/api/one"), got.find(b"/api/two")
    check(0 <= i1 < i2 < i3, "pipelined answers in order")
    chunked_bodies(port)

    # HTTP/1.0: persistent only with keep-alive.
    with socket.create_connection((HOST, port), timeout=10) as s:
        s.sendall(b"GET /index.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        first = s.recv(65536)
        check(first.startswith(b"HTTP/1.0 200") and b"Connection: keep-alive" in first, "1.0 keep-alive %r" % first)
        s.sendall(b"GET /api/b HTTP/1.0\r\n\r\n")
        rest = read_to_close(s)
        check(b"/api/b" in rest, "1.0 without keep-alive answered then closed")

    # Virtual hosts: alias, absolute-form authority wins, port plays no part.
    got = raw(port, b"GET /api/v HTTP/1.1\r\nHost: Other.Example:1234\r\nConnection: close\r\n\r\n")
    check(b"host=other" in got, "alias in another letter case %r" % got)
    got = raw(port, b"GET http://other.example/api/v HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    check(b"host=other" in got, "absolute-form authority wins %r" % got)
    got = raw(port, b"GET /api/v HTTP/1.0\r\n\r\n")
    check(b"host=default" in got, "HTTP/1.0 without Host goes to the default host")
    got = raw(port, b"GET /api/take HTTP/1.1\r\nHost: a\r\n\r\nping")
    check(got.endswith(b"taken:ping"), "take-over: the application reads the stream itself %r" % got)


def chunked_bodies(port):
    """Chunk extensions and trailers, a body cut inside a chunk size and a
    chunk extension (the 100 Continue shows the first part was read), and
    http.client's own chunked encoding."""
    got = raw(port, b"POST /api/echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n" + CLOSE + b"\r\n"
              b"5;name=value\r\nhello\r\n6;q=\"a b\";r\r\n world\r\n0\r\nX-Trailer: t\r\nX-Other: u\r\n\r\n")
    check(status_of(got) == 200 and got.endswith(b"body=11"), "extensions and trailers: %r" % got[-120:])
    for first, rest in ((b"1", b"0\r\n" + b"z" * 16 + b"\r\n0\r\n\r\n"),
                        (b"10;ext=\"quo", b"ted\"\r\n" + b"z" * 16 + b"\r\n0\r\nX-T: 1\r\n\r\n")):
        with socket.create_connection((HOST, port), timeout=10) as s:
            s.sendall(b"POST /api/echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n" +
                      CLOSE + b"\r\n" + first)
            interim = b""
            while b"\r\n\r\n" not in interim:
                chunk = s.recv(1)
                if not chunk:
                    break
                interim += chunk
            check(interim.startswith(b"HTTP/1.1 100"), "100 Continue before the rest: %r" % interim)
            s.sendall(rest)
            got = read_to_close(s)
            check(status_of(got) == 200 and got.endswith(b"body=16"), "body cut after %r: %r" % (first, got[-120:]))
    # Bodies the application leaves unread, partly read, or that the static
    # site ignores are skipped up to their end; the next request follows.
    body = b"4;x=y\r\nabcd\r\n3\r\nefg\r\n0\r\nX-T: 1\r\n\r\n"
    head = b" HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
    got = raw(port, b"POST /api/ignore" + head + body + b"GET /index.html" + head + body +
              b"GET /api/after HTTP/1.1\r\nHost: a\r\n" + CLOSE + b"\r\n")
    check(got.count(b"HTTP/1.1 200") == 3 and b"ignored" in got and b"<h1>index</h1>" in got and
          got.endswith(b"/api/after host=default body=0"), "unread chunked bodies skipped: %r" % got[-200:])
    c = http.client.HTTPConnection(HOST, port, timeout=10)
    c.request("POST", "/api/echo", body=iter([b"abc", b"", b"defg" * 5000]), encode_chunked=True,
              headers={"Transfer-Encoding": "chunked"})
    r = c.getresponse()
    check(r.read() == b"api POST /api/echo host=default body=20003", "http.client chunked body")
    c.close()


ERRORS = [
    (400, b"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 without Host"),
    (400, b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "two Host fields"),
    (400, b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "bad Host"),
    (400, b"G@T / HTTP/1.1\r\nHost: a\r\n\r\n", "bad method"),
    (400, b"GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", "raw byte above 0x7F in the target"),
    (400, b"GET /a%00b HTTP/1.1\r\nHost: a\r\n\r\n", "encoded NUL"),
    (400, b"GET /%ff%fe HTTP/1.1\r\nHost: a\r\n\r\n", "decoded path not UTF-8"),
    (400, b"POST /api/x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     "Content-Length with Transfer-Encoding"),
    (400, b"POST /api/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "bad chunk"),
    (403, b"GET /.env HTTP/1.1\r\nHost: a\r\n\r\n", "dot file"),
    (403, b"GET /%2eenv HTTP/1.1\r\nHost: a\r\n\r\n", "encoded dot file"),
    (403, b"GET /sub/../index.html HTTP/1.1\r\nHost: a\r\n\r\n", "dot-dot"),
    (403, b"GET /sub/%2e%2e/index.html HTTP/1.1\r\nHost: a\r\n\r\n", "encoded dot-dot"),
    (403, b"GET /sub%5cx HTTP/1.1\r\nHost: a\r\n\r\n", "encoded backslash"),
    (403, b"GET /%2fetc/passwd HTTP/1.1\r\nHost: a\r\n\r\n", "decoded double slash"),
    (404, b"GET /nothing HTTP/1.1\r\nHost: static.example\r\n\r\n", "missing file on a host without script"),
    (405, b"DELETE /index.html HTTP/1.1\r\nHost: static.example\r\n\r\n", "DELETE without RequestProc"),
    (413, b"POST /api/x HTTP/1.1\r\nHost: a\r\nContent-Length: 999999999\r\n\r\n", "Content-Length above the limit"),
    (413, b"POST /api/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
     (b"10000\r\n" + b"z" * 65536 + b"\r\n") * 3, "chunked body past the limit"),
    (414, b"GET /" + b"a" * 2100 + b" HTTP/1.1\r\nHost: a\r\n\r\n", "path above path_limit"),
    (431, b"GET / HTTP/1.1\r\nHost: a\r\n" + b"".join(b"X-F%d: v\r\n" % i for i in range(48)) + b"\r\n", "49 fields"),
    (431, b"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + b"b" * 20000 + b"\r\n\r\n", "head above the limit"),
    (None, b"GET /api/seven HTTP/1.1\r\nHost: a\r\n\r\n", "RequestProc returning 7 closes without an answer"),
]


def errors(port):
    for status, request, name in ERRORS:
        # Answers that keep the connection would leave it open: ask for the close.
        line_end = request.index(b"\r\n") + 2
        got = raw(port, request[:line_end] + b"Connection: close\r\n" + request[line_end:])
        if status is None:
            check(got == b"", "%s: %r" % (name, got[:80]))
        else:
            check(status_of(got) == status, "%s: want %d, got %r" % (name, status, got[:80]))
        if status in (400, 413, 431):
            check(b"Connection: close" in got, "%s: the error answer says the connection closes" % name)
    # After all of them the server still answers.
    check(status_of(raw(port, b"GET /api/ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")) == 200,
          "still answering")


def slow(port):
    with socket.create_connection((HOST, port), timeout=10) as held:
        held.sendall(b"GET /api/slow HTTP/1.1\r\nHo")
        for i in range(20):
            got = raw(port, b"GET /api/other HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            check(status_of(got) == 200, "other clients answered while a head is half sent")
        held.sendall(b"st: a\r\nConnection: close\r\n\r\n")
        rest = read_to_close(held)
        check(status_of(rest) == 200, "the slow head completes")
    # Byte by byte.
    with socket.create_connection((HOST, port), timeout=10) as s:
        for b in b"GET /api/bytes HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n":
            s.send(bytes([b]))
        check(status_of(s.recv(65536)) == 200, "head sent byte by byte")


def loopback(port):
    for host, refused in ((b"localhost", False), (b"app.localhost:9", False), (b"127.0.0.1", False),
                          (b"[::1]", False), (b"other.example", False), (b"evil.example", True),
                          (b"10.0.0.1", True)):
        got = raw(port, b"GET /api/l HTTP/1.1\r\nHost: " + host + b"\r\nConnection: close\r\n\r\n")
        check((status_of(got) == 421) == refused, "Host %s: %r" % (host, got[:60]))
    got = raw(port, b"GET http://evil.example/api/l HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    check(status_of(got) == 421, "absolute-form foreign authority")


def header(response, name):
    """The value of the first field called name in a raw response head, or None."""
    head = response.split(b"\r\n\r\n", 1)[0]
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower():
            return value.strip().decode("latin-1")
    return None


def without_date(response):
    return re.sub(rb"\r\nDate: [^\r]*", b"", response)


IMF_FIXDATE = re.compile(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                         r"\d{4} \d\d:\d\d:\d\d GMT$")


def check_date(response, name):
    """Date is present once, an IMF-fixdate, and near the local clock."""
    value = header(response, b"Date")
    if value is None or not IMF_FIXDATE.match(value):
        check(False, "%s: Date %r in %r" % (name, value, response[:200]))
        return
    check(response.count(b"\r\nDate:") == 1, "%s: one Date field" % name)
    skew = abs(email.utils.parsedate_to_datetime(value).timestamp() - time.time())
    check(skew < 300, "%s: Date %s is %d s off" % (name, value, skew))


CLOSE = b"Connection: close\r\n"

# (request bytes, expected status of the single answer, what it shows)
FRAMING = [
    (b"GET /api/lf HTTP/1.1\nHost: a\n\n", 400, "bare LF line ends"),
    (b"GET /api/lf HTTP/1.1\r\nHost: a\n\r\n", 400, "one bare LF among CR LF"),
    (b"GET /api/lf HTTP/1.1\r\nHost: a\r\n\n", 400, "head ended by CR LF LF"),
    (b"\r\nGET /index.html HTTP/1.1\r\nHost: a\r\n" + CLOSE + b"\r\n", 200, "one empty line first"),
    (b"\n\r\n\r\n\nGET /index.html HTTP/1.1\r\nHost: a\r\n" + CLOSE + b"\r\n", 200, "four empty lines first"),
    (b"\r\n" * 5 + b"GET /index.html HTTP/1.1\r\nHost: a\r\n" + CLOSE + b"\r\n", 400, "five empty lines first"),
    (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: a\r\n" + CLOSE + b"\r\n", 414, "request line over its limit"),
    (b"M" * 9000 + b" / HTTP/1.1\r\nHost: a\r\n" + CLOSE + b"\r\n", 431, "method over the line limit"),
    (b"GET / HTTP/2.0\r\nHost: a\r\n" + CLOSE + b"\r\n", 505, "major version 2"),
    (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, "HTTP/2 preface"),
    (b"GET / HTTP/0.9\r\nHost: a\r\n" + CLOSE + b"\r\n", 505, "major version 0"),
    (b"GET / HTTP/1.2\r\nHost: a\r\n" + CLOSE + b"\r\n", 400, "unknown minor version"),
    (b"GET / HTTP/2\r\nHost: a\r\n" + CLOSE + b"\r\n", 400, "malformed version"),
    (b"POST /api/x HTTP/1.1\r\nHost: a\r\n" + CLOSE + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
     "unknown coding under chunked"),
    (b"POST /api/x HTTP/1.1\r\nHost: a\r\n" + CLOSE + b"Transfer-Encoding: gzip\r\n\r\n", 400,
     "chunked not the final coding"),
    (b"DELETE /index.html HTTP/1.1\r\nHost: static.example\r\n" + CLOSE + b"\r\n", 405, "method the site lacks"),
    (b"GET /dir HTTP/1.1\r\nHost: a\r\n" + CLOSE + b"\r\n", 301, "directory without its slash"),
    (b"GET /index.html HTTP/1.1\r\nHost: a\r\n" + CLOSE + b"\r\n", 200, "static file"),
    (b"GET /missing HTTP/1.1\r\nHost: static.example\r\n" + CLOSE + b"\r\n", 404, "missing file"),
]


def framing(port):
    for request, status, name in FRAMING:
        got = raw(port, request)
        check(status_of(got) == status, "%s: want %d, got %r" % (name, status, got[:80]))
        check(got.count(b"HTTP/1.") == 1, "%s: one answer" % name)
        check_date(got, name)
    got = raw(port, b"DELETE /index.html HTTP/1.1\r\nHost: static.example\r\n" + CLOSE + b"\r\n")
    check(header(got, b"Allow") == "GET, HEAD", "405 names the methods: %r" % got[:200])

    # A POST body followed by a stray CR LF, then the next request: one
    # segment, then the same split so that the lone CR ends a segment.
    post = b"POST /api/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello\r\n"
    second = b"GET /api/second HTTP/1.1\r\nHost: a\r\n" + CLOSE + b"\r\n"
    got = raw(port, post + second)
    check(got.count(b"HTTP/1.1 200") == 2 and 0 <= got.find(b"body=5") < got.find(b"/api/second"),
          "pipelined POST with a trailing CR LF: %r" % got)
    with socket.create_connection((HOST, port), timeout=10) as s:
        s.sendall(post[:-1])
        first = b""
        while b"body=5" not in first:
            chunk = s.recv(65536)
            if not chunk:
                break
            first += chunk
        check(b"body=5" in first, "POST answered before its stray CR LF is complete %r" % first)
        s.sendall(b"\n" + second)
        check(b"/api/second" in read_to_close(s), "the next request after a CR and an LF sent apart")

    # The redirect keeps the encoded path and the query; the index is served
    # at the name with the slash; a directory without an index stays 404.
    for target, location in ((b"/dir", "/dir/"), (b"/d%69r?a=1&b=%20", "/d%69r/?a=1&b=%20"),
                             (b"http://a/dir", "/dir/")):
        got = raw(port, b"GET " + target + b" HTTP/1.1\r\nHost: a\r\n" + CLOSE + b"\r\n")
        check(status_of(got) == 301 and header(got, b"Location") == location and
              header(got, b"Content-Length") == "0" and header(got, b"X-Site") == "test",
              "redirect of %r: %r" % (target, got[:300]))
    got = raw(port, b"HEAD /dir HTTP/1.1\r\nHost: a\r\n" + CLOSE + b"\r\n")
    check(status_of(got) == 301 and header(got, b"Location") == "/dir/", "HEAD redirect %r" % got[:200])
    c = http.client.HTTPConnection(HOST, port, timeout=10)
    c.request("GET", "/dir/")
    r = c.getresponse()
    check(r.status == 200 and r.read() == b"<h1>dir</h1>\n", "index at the name with the slash")
    c.request("GET", "/sub")
    r = c.getresponse()
    r.read()
    check(r.status == 404, "directory without an index is not redirected: %d" % r.status)
    c.close()


def hidden(port, host, paths):
    def answer(path):
        return raw(port, b"GET " + path.encode() + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\n" + CLOSE + b"\r\n")
    missing = without_date(answer("/no-such-file"))
    check(status_of(missing) == 404, "a missing file: %r" % missing[:80])
    for path in paths:
        got = without_date(answer(path))
        check(got == missing, "%s on %s: %r" % (path, host, got[:120]))


def served(port, host, paths):
    for path in paths:
        got = raw(port, b"GET " + path.encode() + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\n" + CLOSE + b"\r\n")
        check(status_of(got) == 200, "%s on %s: %r" % (path, host, got[:120]))


def big(port, path):
    c = http.client.HTTPConnection(HOST, port, timeout=60)
    c.request("GET", "/big.bin")
    r = c.getresponse()
    digest = hashlib.sha256()
    while True:
        chunk = r.read(1 << 20)
        if not chunk:
            break
        digest.update(chunk)
    with open(path, "rb") as f:
        want = hashlib.sha256(f.read()).hexdigest()
    check(digest.hexdigest() == want, "download digest")
    c.request("GET", "/api/after")
    check(c.getresponse().status == 200, "the connection serves on after the file")


def responses(data, heads=()):
    """The (status, headers, body) of each Content-Length framed answer in
    data; the answers numbered in heads are to HEAD and have no body."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            out.append((None, {}, data))
            break
        lines = head.split(b"\r\n")
        fields = {}
        for line in lines[1:]:
            k, _, v = line.partition(b":")
            fields[k.strip().lower()] = v.strip()
        size = 0 if len(out) in heads else int(fields.get(b"content-length", b"0"))
        out.append((status_of(head), fields, rest[:size]))
        data = rest[size:]
    return out


def large(port, path):
    name = os.path.basename(path).encode()
    with open(path, "rb") as f:
        old = f.read()
    c = http.client.HTTPConnection(HOST, port, timeout=10)
    for i in range(3):  # the first fills the cache, the others are served from it
        c.request("GET", "/" + name.decode())
        r = c.getresponse()
        body = r.read()
        check(r.status == 200 and body == old and r.getheader("Content-Length") == str(len(old)),
              "GET %d of the large file: %d bytes" % (i, len(body)))
    c.request("HEAD", "/" + name.decode())
    r = c.getresponse()
    check(r.status == 200 and r.getheader("Content-Length") == str(len(old)) and r.read() == b"",
          "HEAD of the large file")
    c.request("GET", "/index.html")
    check(c.getresponse().read() == b"<h1>index</h1>\n", "a small file after the HEAD")

    get = b"GET /%s HTTP/1.1\r\nHost: a\r\n\r\n" % name
    got = responses(raw(port, get + b"HEAD /%s HTTP/1.1\r\nHost: a\r\n\r\n" % name + get +
                        b"GET /index.html HTTP/1.1\r\nHost: a\r\n" + CLOSE + b"\r\n"), heads=(1,))
    check([(st, body) for st, _, body in got] == [(200, old), (200, b""), (200, old), (200, b"<h1>index</h1>\n")],
          "pipelined GET, HEAD, GET and a small file: %r" % [(st, len(body)) for st, _, body in got])
    check(len(got) == 4 and got[1][1].get(b"content-length") == str(len(old)).encode(), "pipelined HEAD length")
    got = raw(port, b"GET /%s HTTP/1.0\r\n\r\n" % name)
    check(responses(got)[0][2] == old and got.startswith(b"HTTP/1.0 200"), "HTTP/1.0 download")

    # Replaced by a rename, then removed: stale for at most the recheck, never mixed.
    new = bytes(reversed(old))[: len(old) // 2 + 7]
    with open(path + ".new", "wb") as f:
        f.write(new)
    os.rename(path + ".new", path)
    until_shown(c, name.decode(), (old, new), new, "replaced")
    os.remove(path)
    until_shown(c, name.decode(), (old, new), None, "removed")
    c.close()


def until_shown(c, name, versions, want, what, absent=False):
    """GETs name until want shows (a 404 when want is None), within a bound
    well past the cache's recheck; every answer on the way must be one whole
    version of the file, or a 404 where the file may be absent."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        c.request("GET", "/" + name)
        r = c.getresponse()
        body = r.read()
        whole = r.status == 200 and r.getheader("Content-Length") == str(len(body)) and body in versions
        if not whole and not (r.status == 404 and (absent or want is None)):
            check(False, "an answer while the %s file changes: %d, %d bytes" % (what, r.status, len(body)))
            return
        if (r.status == 404) if want is None else (whole and body == want):
            return
    check(False, "the %s file shows within the recheck" % what)


def fresh(port, path):
    """A small file (kept as bytes) rewritten in place at the same size,
    removed and written again: each change shows, and a miss is not kept."""
    name = os.path.basename(path)
    versions = (b"first version\n" * 20, b"other version\n" * 20, b"third\n")
    with open(path, "wb") as f:
        f.write(versions[0])
    c = http.client.HTTPConnection(HOST, port, timeout=10)
    for i in range(2):  # the first fills the cache, the second is served from it
        c.request("GET", "/" + name)
        r = c.getresponse()
        check(r.status == 200 and r.read() == versions[0], "GET %d of the small file" % i)
    # Same inode, same size: only the times tell. The file clock ticks
    # coarsely, so the rewrite's time is set a second on, as a later save has.
    before = os.stat(path).st_mtime_ns
    with open(path, "r+b") as f:
        f.write(versions[1])
    os.utime(path, ns=(before + 10**9, before + 10**9))
    until_shown(c, name, versions, versions[1], "rewritten")
    os.remove(path)
    until_shown(c, name, versions, None, "removed")
    with open(path, "wb") as f:
        f.write(versions[2])
    until_shown(c, name, versions, versions[2], "written again", absent=True)
    c.close()


def files_open(pid, names):
    """How many descriptors of process pid name one of names."""
    count = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue  # closed meanwhile
        count += os.path.basename(target) in names
    return count


def abandon(port, pid, path):
    name = os.path.basename(path)
    for _ in range(8):
        with socket.create_connection((HOST, port), timeout=10) as s:
            s.sendall(b"GET /%s HTTP/1.1\r\nHost: a\r\n\r\n" % name.encode())
            check(s.recv(65536).startswith(b"HTTP/1.1 200 "), "download did not start")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c = http.client.HTTPConnection(HOST, port, timeout=10)
    for target in ("/index.html", "/sub/", "/sub/index.html", "/index.html/", "/none/"):
        c.request("GET", target)
        c.getresponse().read()
    # Polled: the workers see the resets apart from this client. The site's
    # open-file cache keeps one descriptor of the large file; small files
    # are kept as bytes.
    def left():
        return files_open(pid, (name,)) > 1 or files_open(pid, ("index.html", "404.html")) > 0
    deadline = time.monotonic() + 10
    while left() and time.monotonic() < deadline:
        time.sleep(0.01)
    check(not left(), "descriptors of served files left open")


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "abandon":
        abandon(port, int(sys.argv[3]), sys.argv[4])
    elif mode in ("hidden", "served"):
        (hidden if mode == "hidden" else served)(port, sys.argv[3], sys.argv[4:])
    elif mode == "framing":
        framing(port)
    elif mode in ("large", "fresh"):
        (large if mode == "large" else fresh)(port, sys.argv[3])
    else:
        {"basic": basic, "errors": errors, "slow": slow, "loopback": loopback}.get(mode, lambda p: big(p, sys.argv[3]))(port)
    if failures:
        print("\n".join("FAIL " + f for f in failures))
        sys.exit(1)
    print("OK")


if __name__ == "__main__":
    main()
