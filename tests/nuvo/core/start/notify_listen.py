#!/usr/bin/env python3
"""A service manager's notification socket for the service-mode tests.

usage: notify_listen.py ADDRESS
Binds an AF_UNIX datagram socket at ADDRESS (a path, or "@name" for an
abstract one), prints "bound", then one line per datagram with its line
feeds shown as "|", until a datagram holds "STATUS=stopped" or "END", or
60 s pass without one.
"""
import os
import socket
import sys


def main():
    address = sys.argv[1]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind("\0" + address[1:] if address.startswith("@") else address)
    sock.settimeout(60)
    print("bound", flush=True)
    try:
        while True:
            text = sock.recv(4096).decode()
            print(text.replace("\n", "|"), flush=True)
            if "STATUS=stopped" in text or text == "END":
                return 0
    except socket.timeout:
        print("timeout", flush=True)
        return 1
    finally:
        if not address.startswith("@"):
            os.unlink(address)


if __name__ == "__main__":
    sys.exit(main())
