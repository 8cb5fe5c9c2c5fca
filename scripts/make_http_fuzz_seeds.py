#!/usr/bin/env python3
"""Writes the seed inputs of the HTTP syntax fuzz target, one file each, named
seed-<sha1 prefix>: token lists, field blocks, parameters, directives,
weights, quoted strings, hosts and IP literals, request lines, and the
Connection, Upgrade, Expect and Trailer fields. The committed corpus is these
seeds merged with what the fuzzer found (make fuzz, then -merge=1).

usage: make_http_fuzz_seeds.py DIR
"""
import hashlib
import os
import sys

SEEDS = [
    b"keep-alive, Upgrade", b"a, , b", b"a b", b" ,,\t,",
    b"Host: example.com\r\nAccept: */*\r\nConnection: keep-alive\r\n",
    b"A: 1\r\nB:2\r\nC: 3", b"A: 1\nB: 2", b"X:  \t v \t ", b" folded: x",
    b"charset=utf-8; format=flowed", b"a=\"x;y\\\"z\" ; b", b"charset=utf-8;",
    b"no-cache, max-age=0, private=\"a, b\"", b"gzip;q=0.5, deflate, br;Q=0",
    b"gzip;level=1", b"\"a\\\"b\\\\c\"", b"\"unterminated", b"0.123", b"1.000",
    b"42", b"42, 42", b"18446744073709551616", b"example.com:8080", b"[::1]:443",
    b"[v1.fe:x]:", b"a:99999", b"user@host", b"::ffff:1.2.3.4", b"1:2:3:4:5:6:7:8",
    b"fe80::1%eth0", b"255.255.255.255", b"01.1.1.1",
    b"GET /a/b;c=d?x=1&y=%20 HTTP/1.1", b"GET http://Ex.com:81/x?y", b"CONNECT example.com:443",
    b"OPTIONS *", b"GET //host/x", b"GET /x#frag", b"GET urn:isbn:123",
    b"Connection: close\nConnection: keep-alive, Upgrade",
    b"Upgrade: websocket, h2c/1\nUpgrade: h2c / 1",
    b"Expect: 100-continue\nExpect: a=\"1,2\";x=1;;",
    b"Trailer: X-Checksum, Server-Timing\nX-Checksum: abc\nContent-Length: 5",
    b"100-Continue=1;a=b", b"websocket, HTTP/2.0,,IRC/6.9",
]


def write_seeds(out, seeds):
    """One file per seed in `out`, named after the seed's SHA-1."""
    os.makedirs(out, exist_ok=True)
    for seed in seeds:
        name = 'seed-' + hashlib.sha1(seed).hexdigest()[:16]
        with open(os.path.join(out, name), 'wb') as f:
            f.write(seed)


if __name__ == '__main__':
    write_seeds(sys.argv[1], SEEDS)
