#!/usr/bin/env python3
"""Peers for the connectivity-check tests: a relay that plays candidate
addresses and records what passes, and a sender that replays it.

  dasko_check_peer.py relay --to PORT --capture FILE --addresses ADDRESS...
                             [--silent ADDRESS]
      Binds one socket per ADDRESS (port 0) and prints their ports, then the
      silent socket's port, on one line. A datagram reaching a relay socket
      from anyone but 127.0.0.1:PORT goes on to that port from the same
      socket; what comes back goes to the last such sender. Every "DKC1"
      datagram is appended to FILE as "ab HEX" (towards PORT) or "ba HEX".
      The silent socket answers nothing; "quit" on it ends the relay, which
      prints "silent=N gaps=G,..." (the other datagrams the silent socket
      received and the milliseconds between them).

  dasko_check_peer.py send --to PORT --capture FILE --pick DIR:KIND
                           [--flip] [--count N] [--listen-ms MS]
      From a new port, sends N copies of the first captured datagram of that
      direction and kind (one MAC byte changed with --flip), then listens
      and prints "sent=N bytes=B received=M rbytes=R largest=L".

  dasko_check_peer.py quit --to PORT
"""
import argparse
import select
import socket
import sys
import time


def relay(args):
    target = ("127.0.0.1", args.to)
    sockets = []
    for address in args.addresses:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 0))
        sockets.append(s)
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind((args.silent, 0))
    clients = [None] * len(sockets)
    print(" ".join(str(s.getsockname()[1]) for s in sockets + [silent]), flush=True)
    heard = []
    with open(args.capture, "w") as capture:
        while True:
            readable, _, _ = select.select(sockets + [silent], [], [], 60.0)
            if not readable:
                break  # the test is gone
            for s in readable:
                data, source = s.recvfrom(65536)
                if s is silent:
                    if data == b"quit":
                        gaps = [round((b - a) * 1000) for a, b in zip(heard, heard[1:])]
                        print("silent=%d gaps=%s" % (len(heard), ",".join(map(str, gaps))), flush=True)
                        return
                    heard.append(time.monotonic())
                    continue
                i = sockets.index(s)
                towards = source != target
                if data[:4] == b"DKC1":
                    capture.write("%s %s\n" % ("ab" if towards else "ba", data.hex()))
                    capture.flush()
                if towards:
                    clients[i] = source
                    s.sendto(data, target)
                elif clients[i]:
                    s.sendto(data, clients[i])


def send(args):
    direction, kind = args.pick.split(":")
    datagram = None
    with open(args.capture) as capture:
        for line in capture:
            d, hexdata = line.split()
            data = bytes.fromhex(hexdata)
            if d == direction and data[4] == int(kind):
                datagram = bytearray(data)
                break
    if datagram is None:
        sys.exit("nothing captured for " + args.pick)
    if args.flip:
        datagram[-1] ^= 0x01
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    for _ in range(args.count):
        s.sendto(bytes(datagram), ("127.0.0.1", args.to))
    received = rbytes = largest = 0
    end = time.monotonic() + args.listen_ms / 1000.0
    while True:
        left = end - time.monotonic()
        if left <= 0 or not select.select([s], [], [], left)[0]:
            break
        data, _ = s.recvfrom(65536)
        received += 1
        rbytes += len(data)
        largest = max(largest, len(data))
    print("sent=%d bytes=%d received=%d rbytes=%d largest=%d"
          % (args.count, args.count * len(datagram), received, rbytes, largest), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["relay", "send", "quit"])
    parser.add_argument("--addresses", nargs="+", default=[])
    parser.add_argument("--to", type=int, required=True)
    parser.add_argument("--capture")
    parser.add_argument("--silent", default="127.0.0.4")
    parser.add_argument("--pick")
    parser.add_argument("--flip", action="store_true")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--listen-ms", type=int, default=0)
    args = parser.parse_args()
    if args.mode == "relay":
        relay(args)
    elif args.mode == "send":
        send(args)
    else:
        socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"quit", (args.silent, args.to))


if __name__ == "__main__":
    main()
