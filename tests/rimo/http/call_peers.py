#!/usr/bin/env python3
"""Origins for the HTTP/1 call tests: a python3 http.server on a loopback
port with handlers for the cases the calls run into (fixed and chunked
bodies, 100 Continue, large and endless bodies, a peer closing or resetting
in the middle of a body, bytes after a response, an upgrade with bytes after
its head). Usage: call_peers.py [--tls CERT KEY]; prints "port N" once
listening and serves until its standard input closes."""
import os
import socket
import ssl
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


def pattern(n):
    block = bytes((i * 7 + 3) % 251 for i in range(65536))
    return (block * (n // len(block) + 1))[:n]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def send(self, status, data, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def cut(self, reset):
        self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 100)
        if reset:
            # Closed here: the server's own shutdown would send a FIN first.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            os.close(self.connection.detach())
        else:
            self.connection.shutdown(socket.SHUT_WR)
            self.rfile.read()
        self.close_connection = True

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        path = url.path
        if path == "/fixed":
            self.send(200, b"fixed body!", [("X-Method", self.command)])
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (b"hello, ", b"world"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\nX-Checksum: 1234\r\n\r\n")
        elif path in ("/echo", "/continue"):
            data = self.body()
            self.send(201 if path == "/continue" else 200, data, [("X-Method", self.command)])
        elif path == "/big":
            self.send(200, pattern(int(query["n"][0])))
        elif path == "/endless":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b"%x\r\n%s\r\n" % (16384, b"e" * 16384)
            try:
                while True:
                    self.wfile.write(piece)
            except OSError:
                self.close_connection = True
        elif path == "/cut":
            self.cut(reset=False)
        elif path == "/reset":
            self.cut(reset=True)
        elif path == "/extra":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA")
            self.rfile.read()
            self.close_connection = True
        elif path == "/upgrade":
            self.raw(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\nAFTER")
            self.rfile.read()
            self.close_connection = True
        elif path == "/until-close":
            self.raw(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the connection closes")
            if isinstance(self.connection, ssl.SSLSocket):
                self.connection.unwrap()  # close_notify ends the body, not a truncation
            self.close_connection = True
        else:
            self.send(404, b"missing")

    do_POST = do_PUT = do_HEAD = do_GET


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
    server.shutdown()


if __name__ == "__main__":
    main()
