#!/usr/bin/env python3
"""A TLS client the ownership tests steer line by line on standard input.

Connects to 127.0.0.1:PORT without verifying the server, prints "open" after
the handshake and then obeys: "send N" (N bytes of 'x'), "wait" (reads until
the connection ends and prints "ended"), "quit". Every answer is one line.
"""
import socket
import ssl
import sys


def main():
    port = int(sys.argv[1])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", port))
    tls = ctx.wrap_socket(raw, server_hostname="p256.test")
    print("open", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "send":
            tls.sendall(b"x" * int(words[1]))
            print("sent", flush=True)
        elif words[0] == "wait":
            try:
                while tls.recv(65536):
                    pass
            except (OSError, ssl.SSLError):
                pass
            print("ended", flush=True)
        elif words[0] == "quit":
            break
    raw.close()


if __name__ == "__main__":
    main()
