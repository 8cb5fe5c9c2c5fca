"""Helpers the servers' python clients share."""
import sys


def fail(text):
    print("FAIL " + text)
    sys.exit(1)


def recv_exact(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return data
