#!/usr/bin/env python3
"""Python ssl clients of the TLS listener tests.

  lines PORT CA       Handshakes and prints "open"; then each line read from
      standard input is sent and its echo awaited ("echo LINE"); at the end
      of input sends close_notify, waits for the server's and prints
      "closed".
  refused PORT CA     Prints "refused" when the handshake cannot complete
      (the listener refused the connection), "open" otherwise.

Every wait is a blocking call with a deadline, never a sleep.
"""
import socket
import ssl
import sys

DEADLINE = 60.0


def say(*parts):
    sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
    sys.stdout.flush()


def connect(port, ca):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(ca)
    raw = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def lines(port, ca):
    s = connect(port, ca)
    say("open")
    for line in sys.stdin:
        s.sendall(line.encode())
        got = b""
        while not got.endswith(b"\n"):
            data = s.recv(4096)
            if not data:
                say("ended")
                return 1
            got += data
        say("echo", got.decode().rstrip("\n"))
    s.unwrap()
    s.close()
    say("closed")
    return 0


def refused(port, ca):
    try:
        s = connect(port, ca)
    except (OSError, ssl.SSLError):
        say("refused")
        return 0
    say("open")
    s.close()
    return 0


def main():
    mode, port, ca = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    return {"lines": lines, "refused": refused}[mode](port, ca)


if __name__ == "__main__":
    sys.exit(main())
