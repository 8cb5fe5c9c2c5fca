#!/usr/bin/env python3
"""TLS server that requires a client certificate, for the client-auth peer tests.

CERT KEY CAFILE VERSION  Listens on a loopback port (VERSION "1.3" or "1.2"
    only), prints "PORT n" once ready, accepts one connection with
    CERT_REQUIRED against CAFILE, prints "PEER version common-name" after the
    handshake (or "FAILED reason" and exits 1), echoes one line and closes.

Waits are select calls with a deadline, never sleeps."""
import select
import socket
import ssl
import sys

DEADLINE = 60.0


def serve(cert, key, cafile, version):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    pinned = ssl.TLSVersion.TLSv1_3 if version == "1.3" else ssl.TLSVersion.TLSv1_2
    ctx.minimum_version = ctx.maximum_version = pinned
    ctx.load_cert_chain(cert, key)
    ctx.load_verify_locations(cafile)
    ctx.verify_mode = ssl.CERT_REQUIRED
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    ready, _, _ = select.select([listener], [], [], DEADLINE)
    if not ready:
        raise SystemExit("no client")
    raw, _ = listener.accept()
    raw.settimeout(DEADLINE)
    try:
        s = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError) as e:
        print("FAILED %s" % e, flush=True)
        raise SystemExit(1)
    subject = dict(x[0] for x in s.getpeercert()["subject"])
    print("PEER %s %s" % (s.version(), subject.get("commonName")), flush=True)
    line = b""
    while not line.endswith(b"\n"):
        data = s.recv(4096)
        if not data:
            break
        line += data
    s.sendall(line)
    s.unwrap()
    s.close()


if __name__ == "__main__":
    serve(*sys.argv[1:])
