#!/usr/bin/env python3
"""Writes the seed inputs of the HTTP/1 fuzz target, one file each, named
seed-<sha1 prefix>: request and response heads (framing and connection
fields, limits, broken line ends), whole messages with fixed, chunked and
close-delimited bodies, chunked bodies with extensions and trailers, trailer
sections and Transfer-Encoding values. The committed corpus is these seeds
merged with what the fuzzer found (make fuzz, then -merge=1).

usage: make_http1_fuzz_seeds.py DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_http_fuzz_seeds import write_seeds  # noqa: E402

SEEDS = [
    b"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
    b"POST /upload?x=1 HTTP/1.1\r\nHost: example.com\r\nContent-Length: 5\r\n\r\nhello",
    b"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5;a=b\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n",
    b"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    b"GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket, h2c/1\r\n\r\n",
    b"GET / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5, 5\r\n\r\n12345",
    b"GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
    b"GET / HTTP/1.1\r\nTransfer-Encoding: chunked;q=1\r\n\r\n",
    b"GET / HTTP/1.1\r\n folded: x\r\n\r\n",
    b"GET / HTTP/1.1\nHost: a\n\n",
    b"GET / HTTP/1.1\r\nHost: a\rX\r\n\r\n",
    b"\r\nGET / HTTP/1.1\r\n\r\n",
    b"GET  HTTP/1.1\r\n\r\n",
    b"OPTIONS * HTTP/1.1\r\n\r\n",
    b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA",
    b"HTTP/1.1 200 \r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
    b"HTTP/1.0 200 OK\r\n\r\nclose-delimited body",
    b"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x00",
    b"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n",
    b"HTTP/1.1 099 Odd\r\n\r\n",
    b"HTTP/1.1 200\r\n\r\n",
    b"HTTP/1.2 200 OK\r\n\r\n",
    b"4\r\nWiki\r\n0\r\n\r\n",
    b"5;name\r\nhello\r\n6;a=\"x\\\"y\" ; b = c\r\n world\r\n0;last\r\nX-A: 1\r\nX-B: 2\r\n\r\n",
    b"ffffffffffffffff\r\n",
    b"1ffffffffffffffff\r\n",
    b"0000000000000000000001\r\nx\r\n0\r\n\r\n",
    b"5 \r\nhello\r\n",
    b"5;a \r\n",
    b"2\r\nab\n0\r\n\r\n",
    b"X-A: 1\r\nX-B:  2 \r\n\r\n",
    b"X-A: 1\n\r\n",
    b"gzip;level=1, chunked",
    b"gzip, , chunked",
    b";a=b ; c=\"q\"",
    b";ext",
]


if __name__ == '__main__':
    write_seeds(sys.argv[1], SEEDS)
