#!/usr/bin/env python3
"""An origin for the client layer tests: python3 http.server on a loopback
port. /r/STATUS?to=URL redirects with STATUS to URL (a relative or absolute
Location), /hops/N counts down to /hops/0 with relative 302s, /echo answers
the request's fields as lines "name: value", /coded/KIND serves the
client_bodies.py body of KIND with its Content-Encoding ("br" is sent as is,
undecoded), /plain the plain body, /size/N N bytes of a pattern, /drip/N N
chunks of 1000 bytes 50 ms apart. Usage: client_origin.py [--tls CERT KEY]
(python's ssl); prints "port N" once listening and serves until its
standard input closes."""
import gzip
import ssl
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

PLAIN = b"".join(b"line %d of a body worth compressing\n" % i for i in range(200))
CODED = {
    "gzip": ("gzip", gzip.compress(PLAIN)),
    "zlib": ("deflate", zlib.compress(PLAIN)),
    "raw": ("deflate", zlib.compress(PLAIN)[2:-4]),
    "deflate-gzip": ("deflate, gzip", gzip.compress(zlib.compress(PLAIN))),
    "br": ("br", b"\x0b\x02\x80not really brotli\x03"),
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, data, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_GET(self):
        url = urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        if self.headers.get("Content-Length"):
            self.rfile.read(int(self.headers["Content-Length"]))
        if parts[0] == "r":
            to = parse_qs(url.query)["to"][0]
            self.send(int(parts[1]), b"redirected", [("Location", to), ("Content-Encoding", "gzip")])
        elif parts[0] == "hops":
            n = int(parts[1])
            if n:
                self.send(302, b"", [("Location", str(n - 1))])
            else:
                self.send(200, b"arrived")
        elif parts[0] == "echo":
            lines = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            self.send(200, ("%s %s\n" % (self.command, self.path) + lines).encode())
        elif parts[0] == "coded":
            coding, body = CODED[parts[1]]
            self.send(200, body, [("Content-Encoding", coding), ("Content-Type", "text/plain")])
        elif parts[0] == "plain":
            self.send(200, PLAIN, [("Content-Type", "text/plain")])
        elif parts[0] == "size":
            self.send(200, (bytes(range(256)) * (int(parts[1]) // 256 + 1))[: int(parts[1])])
        elif parts[0] == "drip":
            self.drip(int(parts[1]))
        else:
            self.send(404, b"missing")

    def drip(self, chunks):
        self.send_response(200)
        self.send_header("Content-Length", str(chunks * 1000))
        self.end_headers()
        try:
            for _ in range(chunks):
                self.wfile.write(b"d" * 1000)
                self.wfile.flush()
                time.sleep(0.05)
        except OSError:
            pass

    do_HEAD = do_GET
    do_POST = do_GET
    do_PUT = do_GET


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if sys.argv[1:2] == ["--tls"]:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


main()
