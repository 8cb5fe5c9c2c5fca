#!/usr/bin/env python3
"""Independent socket peers of the socket and port tests. Each mode binds to
the loopback address, prints its port (or "ready") on a line of its own and
then serves; results are printed as single lines the test reads back."""
import hashlib
import socket
import sys

IP_RECVTOS = getattr(socket, "IP_RECVTOS", 13)
IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


def say(*parts):
    print(*parts, flush=True)


def echo():
    """Echoes one TCP connection until the client ends it."""
    with socket.create_server(("127.0.0.1", 0)) as server:
        say(server.getsockname()[1])
        conn, _ = server.accept()
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)
    say("done")


def sha256_sink():
    """Reads one TCP connection to its end and prints the digest and size."""
    with socket.create_server(("127.0.0.1", 0)) as server:
        say(server.getsockname()[1])
        conn, _ = server.accept()
        digest, size = hashlib.sha256(), 0
        with conn:
            while data := conn.recv(1 << 20):
                digest.update(data)
                size += len(data)
    say(digest.hexdigest(), size)


def meta_receive():
    """Receives one datagram with recvmsg and prints what the kernel said
    about it: source, destination and interface (IP_PKTINFO), TTL and TOS."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        for option in (IP_PKTINFO, IP_RECVTTL, IP_RECVTOS):
            s.setsockopt(socket.IPPROTO_IP, option, 1)
        say(s.getsockname()[1])
        data, ancillary, _, source = s.recvmsg(65536, 1024)
        fields = {"src": source[0], "size": len(data)}
        for level, kind, value in ancillary:
            if level != socket.IPPROTO_IP:
                continue
            if kind == IP_PKTINFO:
                fields["ifindex"] = int.from_bytes(value[0:4], sys.byteorder)
                fields["dst"] = socket.inet_ntoa(value[8:12])
            elif kind == socket.IP_TTL:
                fields["ttl"] = int.from_bytes(value[:4], sys.byteorder)
            elif kind == socket.IP_TOS:
                fields["tos"] = value[0]
        say(" ".join(f"{k}={v}" for k, v in sorted(fields.items())))


def count(expected):
    """Counts datagrams until `expected` arrived or none came for 10 s."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        say(s.getsockname()[1])
        s.settimeout(10)
        sizes = []
        try:
            while len(sizes) < expected:
                sizes.append(len(s.recv(65536)))
        except socket.timeout:
            pass
    say(len(sizes), " ".join(sorted(set(map(str, sizes)))))


def send(port, ttl, tos):
    """Sends one datagram "peer" with the given TTL and TOS."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, tos)
        s.sendto(b"peer", ("127.0.0.1", port))
        say("sent", s.getsockname()[1])


def send_sizes(port, *sizes):
    """Sends one datagram of each size (bytes i % 251) to the loopback port,
    in order."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for size in sizes:
            s.sendto(bytes(i % 251 for i in range(size)), ("127.0.0.1", port))
        say("sent", s.getsockname()[1])


def main():
    mode, args = sys.argv[1], [int(a) for a in sys.argv[2:]]
    {"echo": echo, "sha256-sink": sha256_sink, "meta-receive": meta_receive,
     "count": count, "send": send, "send-sizes": send_sizes}[mode](*args)


if __name__ == "__main__":
    main()
