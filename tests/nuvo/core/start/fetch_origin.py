#!/usr/bin/env python3
"""The origin of the fetch tests: python3 http.server on a loopback port
(keep-alive). /hello answers a small text with repeated fields in a known
order, /empty an empty body without a type, /echo the method, the request's
fields as "name: value" lines, an empty line and the body, /hops/N counts
down to /hops/0 with relative 302s, /gzip a gzip-coded text (/plain is the
same text uncoded), /cut a chunked body the server abandons midway, /stats
the number of connections accepted so far. With a certificate and its key
after the port it serves HTTPS, and /cut then ends the TCP stream without a
close_notify. Prints "port N" once listening; serves until killed.

    fetch_origin.py [PORT [CERT KEY]]"""
import gzip
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PLAIN = b"".join(b"line %d of a body worth compressing\n" % i for i in range(200))
accepted = 0
lock = threading.Lock()


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def process_request(self, request, client_address):
        global accepted
        with lock:
            accepted += 1
        super().process_request(request, client_address)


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
        self.wfile.write(data)

    def handle_any(self):
        path = self.path.split("?")[0].strip("/").split("/")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if path[0] == "hello":
            self.send(200, b"hello fetch", [("Content-Type", "text/plain; charset=utf-8"), ("X-Order", "first"),
                                            ("X-Other", "middle"), ("X-Order", "last")])
        elif path[0] == "empty":
            self.send(200, b"")
        elif path[0] == "echo":
            lines = [self.command]
            lines += ["%s: %s" % (k, v) for k, v in self.headers.items()]
            self.send(200, ("\n".join(lines) + "\n\n").encode() + body, [("Content-Type", "text/plain")])
        elif path[0] == "hops":
            n = int(path[1])
            if n == 0:
                self.send(200, b"arrived", [("Content-Type", "text/plain")])
            else:
                self.send(302, b"", [("Location", "/hops/%d" % (n - 1))])
        elif path[0] == "gzip":
            self.send(200, gzip.compress(PLAIN, mtime=0), [("Content-Type", "text/plain"), ("Content-Encoding", "gzip")])
        elif path[0] == "plain":
            self.send(200, PLAIN, [("Content-Type", "text/plain")])
        elif path[0] == "cut":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\ne\r\npart of a body\r\n")
            self.wfile.flush()
            self.close_connection = True
        elif path[0] == "stats":
            with lock:
                count = accepted
            self.send(200, str(count).encode(), [("Connection", "close")])
            self.close_connection = True
        else:
            self.send(404, b"no such path")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


server = Server(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0), Handler)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    # The handshake runs on the first read, in the request's own thread; the
    # server's shutdown of a request is a plain TCP one, never a close_notify.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
