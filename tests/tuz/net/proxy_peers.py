#!/usr/bin/env python3
"""Peers of the proxy dial tests. Every mode prints "port N" once it accepts
connections and then serves until it is terminated.

  serve DIR                 an HTTP file server (the tunnels' target)
  microsocks [USER PASS]    the microsocks SOCKS5 proxy, started and awaited
  tinyproxy USER PASS PORT  tinyproxy with Basic credentials, CONNECT to PORT
  squid                     squid with Debian's stock access rules: plain
                            requests to safe ports, CONNECT to port 443 only
  fake KIND                 a scripted proxy for what real ones rarely do
"""
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def await_port(port, child):
    while child.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            return
        except OSError:
            threading.Event().wait(0.01)
    sys.exit("peer exited early")


def run_child(argv, port, cleanup=None):
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The main thread waits for the child; the handler only passes the signal on.
    signal.signal(signal.SIGTERM, lambda *_: child.terminate())
    await_port(port, child)
    print("port", port, flush=True)
    child.wait()
    if cleanup:
        cleanup()


def serve(directory):
    handler = lambda *a: http.server.SimpleHTTPRequestHandler(*a, directory=directory)
    http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


def microsocks(args):
    port = free_port()
    argv = ["microsocks", "-i", "127.0.0.1", "-p", str(port)]
    if args:
        argv += ["-u", args[0], "-P", args[1]]
    run_child(argv, port)


def tinyproxy(user, password, target):
    port = free_port()
    folder = tempfile.mkdtemp()
    config = os.path.join(folder, "tinyproxy.conf")
    with open(config, "w") as f:
        f.write(f"Port {port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\n"
                f"BasicAuth {user} {password}\nConnectPort {target}\nLogLevel Critical\n")
    run_child(["tinyproxy", "-d", "-c", config], port, lambda: shutil.rmtree(folder))


# The access rules of Debian's stock squid.conf, in its order.
SQUID_RULES = """acl SSL_ports port 443
acl Safe_ports port 80 21 443 70 210 1025-65535 280 488 591 777
acl CONNECT method CONNECT
http_access deny !Safe_ports
http_access deny CONNECT !SSL_ports
http_access allow localhost manager
http_access deny manager
http_access allow localhost
http_access deny all
"""


def squid():
    port = free_port()
    folder = tempfile.mkdtemp()
    config = os.path.join(folder, "squid.conf")
    with open(config, "w") as f:
        f.write(f"http_port 127.0.0.1:{port}\n{SQUID_RULES}pid_filename none\naccess_log none\n"
                "cache_log /dev/null\ncache deny all\npinger_enable off\nshutdown_lifetime 0 seconds\n")
    run_child(["squid", "-N", "-f", config], port, lambda: shutil.rmtree(folder))


def read_exact(c, n):
    data = b""
    while len(data) < n:
        chunk = c.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_head(c):
    data = b""
    while not data.endswith(b"\r\n\r\n"):
        chunk = c.recv(1)
        if not chunk:
            raise EOFError
        data += chunk
    return data


def socks5_accept(c):
    """Reads the greeting (no authentication) and the CONNECT request."""
    _, count = read_exact(c, 2)
    read_exact(c, count)
    c.sendall(b"\x05\x00")
    head = read_exact(c, 4)
    kind = head[3]
    size = 4 if kind == 1 else 16 if kind == 4 else read_exact(c, 1)[0]
    read_exact(c, size + 2)


def fake(kind, c):
    if kind == "silent":
        c.recv(1 << 16)
        threading.Event().wait()
    elif kind == "close-after-greeting":
        read_exact(c, 3)
    elif kind == "socks5-split":
        socks5_accept(c)
        for b in b"\x05\x00\x00\x03\x04bndx\x1f\x90":
            c.sendall(bytes([b]))
        c.sendall(b"hello")
        echo(c)
    elif kind == "socks5-code":
        socks5_accept(c)
        c.sendall(b"\x05\x63\x00\x01\x00\x00\x00\x00\x00\x00")
    elif kind == "http-glued":
        read_head(c)
        c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\nhello")
        echo(c)
    elif kind == "http-interim":
        read_head(c)
        c.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        c.sendall(b"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\n\r\n")
        echo(c)
    elif kind == "http-101":
        read_head(c)
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\n\r\n")
        echo(c)
    c.close()


def echo(c):
    while True:
        data = c.recv(4096)
        if not data:
            return
        c.sendall(data)


def fake_server(kind):
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print("port", server.getsockname()[1], flush=True)
    while True:
        c, _ = server.accept()
        threading.Thread(target=lambda: guarded(kind, c), daemon=True).start()


def guarded(kind, c):
    try:
        fake(kind, c)
    except (EOFError, OSError):
        c.close()


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "serve":
        serve(args[0])
    elif mode == "microsocks":
        microsocks(args)
    elif mode == "tinyproxy":
        tinyproxy(*args)
    elif mode == "squid":
        squid()
    elif mode == "fake":
        fake_server(args[0])
