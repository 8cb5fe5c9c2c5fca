#!/usr/bin/env python3
"""A TLS 1.2 client relay for the TLS 1.2 server peer tests.

relay PORT  Connects with python's ssl module limited to TLS 1.2 (no
    certificate check), prints "version cipher" on its first line, then
    sends everything read from standard input and writes everything
    received to standard output. At the end of its input it sends
    close_notify, waits for the server's and exits 0.

Waits are select calls with a deadline, never sleeps."""
import os
import select
import socket
import ssl
import sys

DEADLINE = 60.0


def relay(port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    raw = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    s = ctx.wrap_socket(raw, server_hostname="python.test")
    out = sys.stdout.buffer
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
    # The test closes our input only after the whole echo came back.
    s.setblocking(True)
    s.unwrap()
    return 0


def main():
    if sys.argv[1] == "relay":
        sys.exit(relay(int(sys.argv[2])))
    raise SystemExit("unknown mode")


if __name__ == "__main__":
    main()
