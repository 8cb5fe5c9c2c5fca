#!/usr/bin/env python3
"""An origin for the client front-end tests: python3 http.server on a
loopback port. /echo answers "METHOD PATH", the request's fields as lines
"name: value", an empty line and the request body; /file serves 4096 bytes
of a repeated pattern; /held/N answers "held N" only after a line "release"
arrived on standard input and prints "holding N" when a request waits
there. Usage: client_front_origin.py; prints "port N" once listening and
serves until its standard input closes."""
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FILE = bytes(i % 251 for i in range(4096))
released = threading.Event()
out = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, data):
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_GET(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/echo":
            lines = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            self.send(("%s %s\n%s\n" % (self.command, self.path, lines)).encode() + body)
        elif self.path == "/file":
            self.send(FILE)
        elif self.path.startswith("/held/"):
            with out:
                print("holding %s" % self.path[6:], flush=True)
            released.wait()
            self.send(("held %s" % self.path[6:]).encode())
        else:
            self.send_error(404)

    do_HEAD = do_GET
    do_POST = do_GET
    do_PUT = do_GET
    do_PATCH = do_GET
    do_DELETE = do_GET


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with out:
        print("port %d" % server.server_address[1], flush=True)
    for line in sys.stdin:
        if line.strip() == "release":
            released.set()
    released.set()
    server.shutdown()


main()
