#!/usr/bin/env python3
"""A lossy UDP relay between two local endpoints, for transfer tests.

Binds two sockets on 127.0.0.1 and prints their ports on one line; the
datagram "hello" on each socket names that side (--to PORT names side 1's
peer up front, for a peer that never speaks first). Every datagram is
forwarded to the other side, except that some are dropped, some sent twice and some
held back behind the next one (reordering). A datagram "quit" from either
side ends the relay, which then prints its counts.

With --rebind-after N the relay plays a NAT that rebinds the first side:
after N datagrams from it, their copies reach the second side from a new
port, and what the second side sends to that port goes back to the first.
The old port keeps working, as a NAT's old mapping does for a while.

    dasko_udp_relay.py [--loss P] [--duplicate P] [--reorder P] [--seed N]
                       [--rebind-after N] [--to PORT] [--sizes N]

--sizes N adds the sizes of the first N datagrams received, in arrival
order, to the counts ("sizes=144,136,...").
"""
import argparse
import random
import select
import socket
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--loss", type=float, default=0.0)
    parser.add_argument("--duplicate", type=float, default=0.0)
    parser.add_argument("--reorder", type=float, default=0.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rebind-after", type=int, default=0)
    parser.add_argument("--to", type=int, default=0)
    parser.add_argument("--sizes", type=int, default=0)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    sides = []
    for _ in range(2):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        sides.append(s)
    sockets = list(sides)  # the rebound port joins as the second side's
    peers = [None, ("127.0.0.1", args.to) if args.to else None]
    sizes = []
    held = [None, None]  # a datagram held back per direction, with its socket
    counts = {"forwarded": 0, "dropped": 0, "duplicated": 0, "reordered": 0, "rebound": 0}
    from_first = 0
    print(sides[0].getsockname()[1], sides[1].getsockname()[1], flush=True)
    while True:
        readable, _, _ = select.select(sockets, [], [], 30.0)
        if not readable:
            break  # the test is gone
        for s in readable:
            i = 0 if s is sides[0] else 1
            data, source = s.recvfrom(65536)
            if data == b"quit":
                line = " ".join("%s=%d" % kv for kv in sorted(counts.items()))
                if args.sizes:
                    line += " sizes=" + ",".join(str(n) for n in sizes)
                print(line, flush=True)
                return
            peers[i] = source
            if data == b"hello":
                continue  # registration only
            if len(sizes) < args.sizes:
                sizes.append(len(data))
            other = 1 - i
            if peers[other] is None:
                continue
            out = sides[0] if i == 1 else sockets[-1]
            if i == 0:
                from_first += 1
                if args.rebind_after and from_first == args.rebind_after:
                    moved = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    moved.bind(("127.0.0.1", 0))
                    sockets.append(moved)
                    out = moved
                    counts["rebound"] = moved.getsockname()[1]
            if rng.random() < args.loss:
                counts["dropped"] += 1
                continue
            if held[i] is None and rng.random() < args.reorder:
                held[i] = (data, out)
                counts["reordered"] += 1
                continue
            copies = 2 if rng.random() < args.duplicate else 1
            counts["duplicated"] += copies - 1
            for _ in range(copies):
                out.sendto(data, peers[other])
            counts["forwarded"] += 1
            if held[i] is not None:
                held[i][1].sendto(held[i][0], peers[other])
                held[i] = None


if __name__ == "__main__":
    sys.exit(main())
