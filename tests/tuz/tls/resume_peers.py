#!/usr/bin/env python3
"""A TLS 1.3 client that resumes, for the server ticket tests.

resume PORT1 PORT2  Connects to PORT1 with python's ssl module (no
    certificate check), sends "first" (and "again" until a ticket came),
    reads the echoes and keeps the session; then connects to PORT2 offering
    that session, prints "reused=True" or "reused=False", sends "second" and
    reads the echo. Prints "done" at the end.

Waits are socket timeouts, never sleeps."""
import socket
import ssl
import sys

DEADLINE = 60.0


def echo(s, line):
    s.sendall(line)
    got = b""
    while not got.endswith(b"\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    if got != line:
        print("FAIL echo", got, flush=True)


def exchange(ctx, port, line, session=None):
    raw = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    s = ctx.wrap_socket(raw, server_hostname="resume.test", session=session)
    echo(s, line)
    # The server may echo before it issues the ticket; a later echo comes
    # after it.
    for _ in range(8):
        if session or s.session.has_ticket:
            break
        echo(s, b"again\n")
    kept = s.session
    reused = s.session_reused
    s.close()
    return kept, reused


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    session, reused = exchange(ctx, int(sys.argv[1]), b"first\n")
    print("first reused=%s" % reused, flush=True)
    _, reused = exchange(ctx, int(sys.argv[2]), b"second\n", session)
    print("second reused=%s" % reused, flush=True)
    print("done", flush=True)


if __name__ == "__main__":
    main()
