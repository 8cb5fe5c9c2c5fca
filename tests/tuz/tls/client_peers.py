#!/usr/bin/env python3
"""TLS server for the client peer tests.

echo CERT KEY [ALPN] [1.2]  Listens on a loopback port (TLS 1.3 only, or
    TLS 1.2 only with "1.2"; an empty ALPN offers none), prints
    "PORT n" once ready, accepts one connection, prints "VERSION cipher
    alpn" after the handshake, echoes every byte it receives and, at the
    client's close_notify, answers with its own and exits 0. A line "bye"
    makes it close first: its close_notify, then it waits for the client's.

Waits are select calls with a deadline, never sleeps."""
import select
import socket
import ssl
import sys

DEADLINE = 60.0


def echo(cert, key, alpn=None, version=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if version == "1.2":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(cert, key)
    if alpn:
        ctx.set_alpn_protocols(alpn.split(","))
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    ready, _, _ = select.select([listener], [], [], DEADLINE)
    if not ready:
        raise SystemExit("no client")
    raw, _ = listener.accept()
    raw.settimeout(DEADLINE)
    s = ctx.wrap_socket(raw, server_side=True)
    print("%s %s %s" % (s.version(), s.cipher()[0], s.selected_alpn_protocol()), flush=True)
    while True:
        try:
            data = s.recv(65536)
        except ssl.SSLZeroReturnError:
            break
        if not data:
            break
        s.sendall(data)
        if data.endswith(b"bye\n"):
            break
    s.unwrap()
    s.close()
    print("closed", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "echo":
        echo(*sys.argv[2:])
    else:
        raise SystemExit("unknown command")
