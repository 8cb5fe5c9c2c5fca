#!/usr/bin/env python3
"""Peer of the OAuth2 HTTP transport tests.

  http_tuz_peer.py certs DIR
      writes a test CA (ca.pem), a server certificate for localhost, 127.0.0.1
      and ::1 (server.pem/.key), one for another name (other.pem/.key) and one
      for localhost from a CA nobody trusts (rogue.pem/.key), with openssl req.
  http_tuz_peer.py serve [--tls DIR/NAME]
      serves HTTP/1.1 (over TLS with NAME.pem/.key) on a free loopback port of
      both families, prints "port N", and answers by path:
        /echo...          JSON of the request: method, target, header list, body, sni
        /token            a token response to a POSTed form
        /chunked          a chunked JSON body with a trailer
        /close            a body ended by a clean close (close_notify over TLS)
        /close-dirty      a body ended by a close without close_notify (TLS) or a reset (TCP)
        /size/N           N bytes of 'a' with a Content-Length
        /nul              a body holding a NUL byte
        /status/N         status N with a JSON error body
        /cut/head         part of a head, then a clean close
        /cut/fixed        half of a Content-Length body, then a clean close
        /cut/chunked      part of a chunk, then a clean close
        /garbage          something that is not an HTTP response
        /silent           reads the request and never answers
"""
import json
import os
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(d, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "30",
            "-subj", f"/CN={name}", "-keyout", f"{d}/{name}.key", "-out", f"{d}/{name}.pem",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")


def make_leaf(d, name, ca, san):
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", f"/CN={name}",
            "-keyout", f"{d}/{name}.key", "-out", f"{d}/{name}.csr")
    ext = f"{d}/{name}.ext"
    with open(ext, "w") as f:
        f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/{ca}.pem", "-CAkey", f"{d}/{ca}.key",
            "-CAcreateserial", "-days", "30", "-extfile", ext, "-out", f"{d}/{name}.pem")


def certs(d):
    make_ca(d, "ca")
    make_ca(d, "rogueca")
    make_leaf(d, "server", "ca", "DNS:localhost,IP:127.0.0.1,IP:::1")
    make_leaf(d, "other", "ca", "DNS:other.test")
    make_leaf(d, "rogue", "rogueca", "DNS:localhost,IP:127.0.0.1")


CUT = {
    "/cut/head": b"HTTP/1.1 200 OK\r\nContent-Le",
    "/cut/fixed": b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345",
    "/cut/chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
    "/garbage": b"SMTP ready\r\n\r\n",
}


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn = self.request
        self.sni = None
        if self.server.tls:
            def record(sock, name, _ctx):
                self.sni = name
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(self.server.tls + ".pem", self.server.tls + ".key")
            ctx.sni_callback = record
            try:
                self.conn = ctx.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError):
                self.conn = None

    def read_request(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = [line.split(": ", 1) for line in lines[1:]]
        length = int(dict((k.lower(), v) for k, v in headers).get("content-length", "0"))
        while len(rest) < length:
            chunk = self.conn.recv(65536)
            if not chunk:
                break
            rest += chunk
        return method, target, headers, rest

    def send(self, data):
        self.conn.sendall(data)

    def clean_close(self):
        try:
            if self.server.tls:
                self.conn = self.conn.unwrap()
            self.conn.shutdown(socket.SHUT_WR)
            while self.conn.recv(4096):
                pass
        except (ssl.SSLError, OSError):
            pass

    def dirty_close(self):
        # The TLS socket owns the descriptor: a plain shutdown sends no
        # close_notify; over TCP a zero linger turns the close into a reset.
        if self.server.tls:
            self.conn.shutdown(socket.SHUT_RDWR)
        else:
            self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.conn.close()

    def fixed(self, status, body, kind="application/json"):
        self.send(b"HTTP/1.1 %d X\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                  % (status, kind.encode(), len(body)) + body)
        self.clean_close()

    def handle(self):
        if self.conn is None:
            return
        try:
            req = self.read_request()
        except (ssl.SSLError, OSError):
            return
        if req is None:
            return
        method, target, headers, body = req
        path = target.split("?")[0]
        if path.startswith("/echo"):
            self.fixed(200, json.dumps({"method": method, "target": target, "headers": headers,
                                        "body": body.decode("latin-1"), "sni": self.sni}).encode())
        elif path == "/token" and method == "POST" and b"grant_type=" in body:
            self.fixed(200, b'{"access_token":"at-0123456789","token_type":"Bearer","expires_in":3600,'
                            b'"refresh_token":"rt-0123456789","scope":"openid email"}')
        elif path == "/chunked":
            self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                      b"4\r\n{\"ch\r\n7\r\nunked\":\r\n5\r\ntrue}\r\n0\r\nX-Sum: 1\r\n\r\n")
            self.clean_close()
        elif path == "/close":
            self.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nclose-delimited body")
            self.clean_close()
        elif path == "/close-dirty":
            self.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nclose-delimited body")
            self.dirty_close()
        elif path.startswith("/size/"):
            self.fixed(200, b"a" * int(path[6:]), "text/plain")
        elif path in CUT:
            self.send(CUT[path])
            self.clean_close()
        elif path == "/nul":
            self.fixed(200, b"a\0b", "text/plain")
        elif path.startswith("/status/"):
            self.fixed(int(path[8:]), b'{"error":"invalid_grant"}')
        elif path == "/silent":
            try:
                while self.conn.recv(4096):
                    pass
            except (ssl.SSLError, OSError):
                pass


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


class Server6(Server):
    address_family = socket.AF_INET6


def loopback_pair():
    """One port on 127.0.0.1 and ::1, never on other interfaces."""
    for _ in range(64):
        v6 = Server6(("::1", 0), Handler)
        try:
            v4 = Server(("127.0.0.1", v6.server_address[1]), Handler)
        except OSError:
            v6.server_close()
            continue
        return v4, v6
    raise SystemExit("no loopback port free on both families")


def serve(tls):
    servers = loopback_pair()
    for server in servers:
        server.tls = tls
    print("port", servers[0].server_address[1], flush=True)
    threading.Thread(target=servers[1].serve_forever, daemon=True).start()
    servers[0].serve_forever()


def main():
    if sys.argv[1] == "certs":
        certs(sys.argv[2])
    elif sys.argv[1] == "serve":
        serve(sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--tls" else None)


if __name__ == "__main__":
    main()
