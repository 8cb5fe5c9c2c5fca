#!/usr/bin/env python3
"""Real TLS peers for the hello codec tests.

capture DIR TOOL [ARGS...]  Runs a client (TOOL: openssl, gnutls, python)
    against a plain listening socket, reads its first handshake message and
    prints the ClientHello body as hex. openssl ARGS go to s_client; the
    word SESSION is replaced by a session file made against a local
    s_server first (for pre_shared_key). python takes one optional ARG, the
    comma-separated ALPN names (default h2,http/1.1).
serve DIR HEX [ARGS...]  Starts `openssl s_server` (ARGS added), connects,
    sends the bytes HEX (whole records) and prints, as hex, every record the
    server answers until a complete first handshake message or an alert.

Everything waits on the peer's output or on socket reads, never on sleeps;
every wait has a deadline so a broken peer fails the test instead of
hanging it."""
import os
import select
import socket
import ssl
import subprocess
import sys
import threading
import time

DEADLINE = 20.0


def fresh(path):
    """A file kept from an earlier run is reused only for an hour: the
    session ticket it holds lives two hours, the certificate two days."""
    return os.path.exists(path) and time.time() - os.path.getmtime(path) < 3600


def key_pair(d):
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    if not fresh(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def start_server(d, extra, cert=None, key=None):
    if cert is None:
        cert, key = key_pair(d)
    proc = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key,
                             "-naccept", "1"] + extra,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    # The port is on the "ACCEPT host:port" line; read the pipe unbuffered so
    # select sees every byte that has not been looked at.
    pending = b""
    while True:
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            if line.startswith(b"ACCEPT"):
                return proc, int(line.strip().rsplit(b":", 1)[1])
        ready, _, _ = select.select([proc.stdout], [], [], DEADLINE)
        chunk = os.read(proc.stdout.fileno(), 4096) if ready else b""
        if not chunk:
            proc.kill()
            sys.exit("s_server did not start")
        pending += chunk


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        ready, _, _ = select.select([sock], [], [], DEADLINE)
        if not ready:
            raise TimeoutError("peer is silent")
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("peer closed")
        data += chunk
    return data


def read_records(sock, stop):
    """Reads whole records until stop(records) is true; returns the records."""
    records = []
    while not stop(records):
        header = read_exact(sock, 5)
        records.append(header + read_exact(sock, int.from_bytes(header[3:5], "big")))
    return records


def first_handshake(records):
    """The first handshake message across handshake records, or None."""
    data = b"".join(r[5:] for r in records if r[0] == 22)
    if len(data) < 4:
        return None
    n = int.from_bytes(data[1:4], "big")
    return data[:4 + n] if len(data) >= 4 + n else None


def session_file(d):
    path = os.path.join(d, "session.pem")
    if fresh(path):
        return path
    server, port = start_server(d, ["-www"])
    client = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-tls1_3",
                             "-sess_out", path, "-ign_eof"], input=b"GET / HTTP/1.0\r\n\r\n",
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=DEADLINE)
    server.kill()
    server.wait()
    if client.returncode != 0 or not os.path.exists(path):
        sys.exit("could not make a session file")
    return path


def capture(d, tool, args):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    proc = None
    if tool == "openssl":
        args = [session_file(d) if a == "SESSION" else a for a in args]
        proc = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port] + args,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elif tool == "gnutls":
        proc = subprocess.Popen(["gnutls-cli", "--insecure", "-p", str(port)] + args + ["127.0.0.1"],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elif tool == "python":
        protocols = args[0].split(",") if args else ["h2", "http/1.1"]

        def run():
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            context.set_alpn_protocols(protocols)
            try:
                with socket.create_connection(("127.0.0.1", port)) as raw:
                    with context.wrap_socket(raw, server_hostname="python.example"):
                        pass
            except (OSError, ssl.SSLError):
                pass
        threading.Thread(target=run, daemon=True).start()
    else:
        sys.exit("unknown tool " + tool)
    listener.settimeout(DEADLINE)
    conn, _ = listener.accept()
    try:
        message = first_handshake(read_records(conn, first_handshake))
    finally:
        conn.close()
        listener.close()
        if proc:
            proc.kill()
            proc.wait()
    if message[0] != 1:
        sys.exit("first message is not a ClientHello")
    print(message[4:].hex())


def serve(d, hello, args):
    server, port = start_server(d, args)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as sock:
            sock.sendall(bytes.fromhex(hello))
            done = lambda rs: bool(rs) and (rs[-1][0] == 21 or first_handshake(rs) is not None)
            try:
                records = read_records(sock, done)
            except EOFError:
                records = []
    finally:
        server.kill()
        server.wait()
    print("".join(r.hex() for r in records))


def main():
    command, d = sys.argv[1], sys.argv[2]
    os.makedirs(d, exist_ok=True)
    if command == "capture":
        capture(d, sys.argv[3], sys.argv[4:])
    elif command == "serve":
        serve(d, sys.argv[3], sys.argv[4:])
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()
