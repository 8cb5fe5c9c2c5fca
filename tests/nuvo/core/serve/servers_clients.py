#!/usr/bin/env python3
"""Clients of the servers end-to-end test, one mode per argument:
tcp PORT N    N concurrent connections: greeting first, then an echo each
idle PORT MS  a silent connection is closed after MS, a chatty one stays
udp PORT      datagrams echoed, up to 2048 bytes each
Prints OK on success, else the failure, and exits 1."""
import socket
import sys
import time

from client_util import echo_all, fail, recv_exact


def tcp(port, count):
    echo_all(count, lambda: socket.create_connection(("127.0.0.1", port), timeout=20), 200, b"hello\n")


def idle(port, timeout_ms):
    # The server's clock starts at its accept, so ours starts before connecting.
    began = time.monotonic()
    silent = socket.create_connection(("127.0.0.1", port), timeout=20)
    chatty = socket.create_connection(("127.0.0.1", port), timeout=20)
    recv_exact(silent, 6)
    recv_exact(chatty, 6)
    # The silent one ends with EOF; the chatty one talks every third of the timeout.
    silent.settimeout(timeout_ms / 3000)
    while True:
        try:
            if silent.recv(1) == b"":
                break
        except socket.timeout:
            chatty.sendall(b"x")
            if recv_exact(chatty, 1) != b"x":
                fail("chatty echo")
            if time.monotonic() - began > 20:
                fail("silent connection never closed")
    waited = (time.monotonic() - began) * 1000
    if waited < timeout_ms:
        fail("closed after %d ms, before %d" % (waited, timeout_ms))
    chatty.sendall(b"y")
    if recv_exact(chatty, 1) != b"y":
        fail("chatty connection closed with the silent one")


def udp(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(10)
        for size in (1, 100, 2048):
            payload = bytes(i % 251 for i in range(size))
            s.sendto(payload, ("127.0.0.1", port))
            data, _ = s.recvfrom(65535)
            if data != payload:
                fail("udp echo of %d bytes came back as %d" % (size, len(data)))


mode, port = sys.argv[1], int(sys.argv[2])
if mode == "tcp":
    tcp(port, int(sys.argv[3]))
elif mode == "idle":
    idle(port, int(sys.argv[3]))
else:
    udp(port)
print("OK")
