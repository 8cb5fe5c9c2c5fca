#!/usr/bin/env python3
"""Writes the seed inputs of the HTTP/1 exchange fuzz target, one file each,
named seed-<sha1 prefix>. Each input is a pick byte (bits 0-1: GET, HEAD,
CONNECT or PUT with "Expect: 100-continue"; bit 2: small limits; bit 3: raw
transfer codings allowed; bit 4: the transport ends after the input), a seed
byte for the cuts, then a response: informational heads, fixed, chunked and
close-delimited bodies, trailers, upgrades, refused framings. The committed
corpus is these seeds merged with what the fuzzer found (make fuzz, then
-merge=1).

usage: make_exchange_fuzz_seeds.py DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_http_fuzz_seeds import write_seeds  # noqa: E402

GET, HEAD, CONNECT, PUT, SMALL, RAW, END = 0, 1, 2, 3, 4, 8, 16

RESPONSES = [
    (GET, b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
    (GET | END, b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"),
    (GET, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
          b"5;a=\"b c\"\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 9\r\n\r\nNEXT"),
    (GET | SMALL, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-A: 1\r\nX-B: 2\r\nX-C: 3\r\n\r\n"),
    (GET | END, b"HTTP/1.0 200 OK\r\n\r\nclose-delimited body"),
    (GET | SMALL | END, b"HTTP/1.0 200 OK\r\n\r\n" + b"x" * 80),
    (GET, b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
          b"HTTP/1.1 204 No Content\r\n\r\n"),
    (GET | SMALL, b"HTTP/1.1 100 Continue\r\n\r\n" * 3 + b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
    (PUT, b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\nbody"),
    (PUT | END, b"HTTP/1.1 100 Continue\r\n\r\n"),
    (HEAD, b"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"),
    (GET, b"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"),
    (CONNECT, b"HTTP/1.1 200 Connection Established\r\nContent-Length: 3\r\n\r\ntunnel"),
    (CONNECT, b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 2\r\n\r\nno"),
    (GET, b"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x00"),
    (GET, b"HTTP/1.1 101 Switching Protocols\r\n\r\n"),
    (GET, b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
    (GET, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw"),
    (GET | RAW | END, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw"),
    (GET | RAW, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nraw\r\n0\r\n\r\n"),
    (GET, b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"),
    (GET, b"HTTP/1.1 200 OK\r\nTrailer: a b\r\nContent-Length: 0\r\n\r\n"),
    (GET | SMALL, b"HTTP/1.1 200 OK\r\nX-Long: " + b"y" * 300 + b"\r\n\r\n"),
    (GET | SMALL, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;aaaaaaaaaaaaaaaaaaaa\r\nx\r\n0\r\n\r\n"),
    (GET, b"HTTP/1.1 200 OK\nContent-Length: 0\n\n\r\n\r\n"),
    (GET, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nContent-Length: 1\r\n\r\n"),
    (GET, b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"),
]


def main():
    write_seeds(sys.argv[1], [bytes([pick, 7]) + body for pick, body in RESPONSES])


if __name__ == '__main__':
    main()
