#!/usr/bin/env python3
"""The origin of the client call tests: python3 http.server on a loopback
port, plain or with python's ssl (--tls CERT KEY). /plain serves a fixed
body, /size/N N bytes of a pattern, /hops/N counts down to /hops/0 with
relative 302s, /echo answers the request's fields as lines "name: value",
/gzip the plain body gzip-coded, /drip/N sends N chunks of 1000 bytes, one
every 50 ms. Usage: client_call_origin.py [--tls CERT KEY]; prints "port N"
once listening and serves until its standard input closes."""
import gzip
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PLAIN = b"".join(b"line %d of the origin's body\n" % i for i in range(100))


def pattern(n):
    block = bytes(range(256))
    return (block * (n // 256 + 1))[:n]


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
        parts = self.path.split("?")[0].strip("/").split("/")
        if parts[0] == "plain":
            self.send(200, PLAIN, [("Content-Type", "text/plain"), ("X-Origin", "python")])
        elif parts[0] == "size":
            self.send(200, pattern(int(parts[1])))
        elif parts[0] == "hops":
            n = int(parts[1])
            if n == 0:
                self.send(200, b"landed")
            else:
                self.send(302, b"", [("Location", "/hops/%d" % (n - 1))])
        elif parts[0] == "echo":
            self.send(200, "".join("%s: %s\n" % (k.lower(), v) for k, v in self.headers.items()).encode())
        elif parts[0] == "gzip":
            self.send(200, gzip.compress(PLAIN, mtime=0), [("Content-Encoding", "gzip")])
        elif parts[0] == "drip":
            self.send_response(200)
            self.send_header("Content-Length", str(int(parts[1]) * 1000))
            self.end_headers()
            try:
                for _ in range(int(parts[1])):
                    self.wfile.write(b"d" * 1000)
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
        else:
            self.send(404, b"not here")

    do_HEAD = do_GET

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send(200, body, [("X-Method", "POST")])


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port", server.server_address[1], flush=True)
    sys.stdin.read()


main()
