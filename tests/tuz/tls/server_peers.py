#!/usr/bin/env python3
"""TLS client relays for the server peer tests.

relay PORT [SERVERNAME]  Connects with python's ssl module (TLS 1.3 only,
    no certificate check), sends everything read from standard input and
    writes everything received to standard output. At the end of its input
    it sends close_notify, waits for the server's and exits 0.
relay12 PORT  The same limited to TLS 1.2, with "version cipher" printed
    on the first line.

Waits are select calls with a deadline, never sleeps."""
import os
import select
import socket
import ssl
import sys

DEADLINE = 60.0


def relay(port, name, tls12=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if tls12:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    raw = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    s = ctx.wrap_socket(raw, server_hostname=name)
    out = sys.stdout.buffer
    if tls12:
        out.write(("%s %s\n" % (s.version(), s.cipher()[0])).encode())
        out.flush()
    s.setblocking(False)
    stdin = sys.stdin.buffer.raw
    pending = b""
    reading = True
    while reading or pending:
        want_write = [s] if pending else []
        watch = [s] + ([stdin] if reading and not pending else [])
        ready, writable, _ = select.select(watch, want_write, [], DEADLINE)
        if not ready and not writable and not s.pending():
            raise SystemExit("relay timed out")
        if stdin in ready:
            chunk = os.read(stdin.fileno(), 65536)
            if chunk:
                pending += chunk
            else:
                reading = False
        if pending and (s in writable or s in ready):
            try:
                sent = s.send(pending)
                pending = pending[sent:]
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                pass
        while s in ready or s.pending():
            try:
                data = s.recv(65536)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                break
            if not data:
                return 1
            out.write(data)
            out.flush()
            if not s.pending():
                break
    # The test closes our input only after the whole echo came back, so
    # close_notify is all that is left in both directions.
    s.setblocking(True)
    s.unwrap()
    return 0


def main():
    if sys.argv[1] == "relay":
        sys.exit(relay(int(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else None))
    if sys.argv[1] == "relay12":
        sys.exit(relay(int(sys.argv[2]), "python.test", tls12=True))
    raise SystemExit("unknown mode")


if __name__ == "__main__":
    main()
