#!/usr/bin/env python3
"""A keep-alive origin for the pool tests: python3 http.server on a loopback
port, HTTP/1.1 with persistent connections. Every answer's body is the
client's port, so a test sees which connection served it. /id answers and
keeps the connection; /close answers with "Connection: close"; /bye answers
as if it kept the connection, then closes it; /poke?port=P writes stray
bytes on the still open connection from client port P; /held answers
like /id once a line "release" arrives on standard input. Usage:
pool_origin.py [CERT KEY] (TLS with that identity); prints "port N" once
listening and serves until its standard input closes."""
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

CONNECTIONS = {}
LOCK = threading.Lock()
RELEASED = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        with LOCK:
            CONNECTIONS[self.client_address[1]] = self.connection

    def finish(self):
        with LOCK:
            CONNECTIONS.pop(self.client_address[1], None)
        super().finish()

    def answer(self, body, close=False):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        if close:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        url = urlsplit(self.path)
        body = str(self.client_address[1]).encode()
        if url.path == "/close":
            self.answer(body, close=True)
            self.close_connection = True
        elif url.path == "/bye":
            self.answer(body)
            self.close_connection = True
        elif url.path == "/poke":
            port = int(parse_qs(url.query)["port"][0])
            with LOCK:
                conn = CONNECTIONS.get(port)
            if conn is not None:
                conn.sendall(b"stray bytes")
            self.answer(b"poked" if conn is not None else b"unknown")
        elif url.path == "/held":
            RELEASED.wait()
            self.answer(body)
        else:
            self.answer(body)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    for line in sys.stdin:
        if line.strip() == "release":
            RELEASED.set()
    RELEASED.set()
    server.shutdown()


if __name__ == "__main__":
    main()
