#!/usr/bin/env python3
"""Seeds of the networking fuzz target (tests/tuz/net/corpus): the
first byte picks the target (0 address, 1 endpoint, 2 line framer, 3 length
framer), the rest is its input as net_fuzz_driver.h reads it."""
import os
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "tests", "tuz", "net", "corpus")
os.makedirs(out, exist_ok=True)

addresses = [b"1.2.3.4", b"01.2.3.4", b"255.255.255.255", b"::", b"::1", b"1::",
             b"::ffff:1.2.3.4", b"fe80::1%12", b"fe80::1%lo", b"2001:db8:0:0:1:0:0:1",
             b"1:2:3:4:5:6:7:8:9", b"12345::", b"1::2::3", b"fe80::1%", b"%1",
             b"1:2:3:4:5:6:1.2.3.4", b"1.2.3.4%1"]
endpoints = [b"[::1]:8080", b"127.0.0.1:80", b"::1", b"[::1]x", b"[1.2.3.4]:80",
             b"[::1]:65536", b"[::1]:", b"[::1", b"[]", b"host:80", b"[fe80::1%3]:0"]
# Line seeds: delimiter length, delimiter bytes (0 LF, 1 '\v', 2 '\f' offsets), max, include.
lines = [b"\x00\x00\x20\x00abc\ndef\nghi", b"\x01\x03\x00\x10\x01ab\r\x0b\x0c\nrest\x0b\x0c",
         b"\x00\x00\x04\x00" + b"x" * 9 + b"\n", b"\x02\x00\x01\x02\x3f\x01a\n\x0b\x0cb\n\x0b"]
# Length seeds: offset, size, adjustment, extreme flag, strip, max frame, order.
lengths = [b"\x00\x03\x00\x01\x04\xc7\x00\x00\x00\x00\x03abc\x00\x00\x00\x01z",
           b"\x01\x01\xff\x01\x00\x63\x01T\x03\x00xy",
           b"\x00\x07\x00\x01\x08\xc7\x00" + b"\xff" * 8,
           b"\x00\x00\x80\x00\x00\x63\x00\x05abcde"]

n = 0
for mode, seeds in enumerate([addresses, endpoints, lines, lengths]):
    for seed in seeds:
        with open(os.path.join(out, "seed-%02d" % n), "wb") as f:
            f.write(bytes([mode]) + seed)
        n += 1
