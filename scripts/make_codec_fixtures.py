#!/usr/bin/env python3
"""Writes codec cross-check cases: random inputs with their encodings by
Python's base64, binascii and urllib.parse.quote(safe="-._~").

usage: make_codec_fixtures.py OUT
Each line: hex(input) b64 b64url b64-unpadded hex-upper percent ("-" for empty).
"""
import base64, binascii, random, sys, urllib.parse


def main():
    rng = random.Random(20261214)
    cases = []
    for n in list(range(0, 40)) + [63, 64, 65, 255, 256, 257, 1000, 4097]:
        for _ in range(3):
            kind = rng.randrange(3)
            if kind == 0:
                data = bytes(rng.randrange(256) for _ in range(n))
            elif kind == 1:  # mostly URL-ish text
                data = bytes(rng.choice(b"abcXYZ019-._~ /?&=%+:@!$'()*,;#[]\x00\x7f\x80\xff") for _ in range(n))
            else:
                data = bytes(rng.randrange(0x20, 0x7f) for _ in range(n))
            cases.append(data)
    with open(sys.argv[1], "w") as out:
        for d in cases:
            fields = [
                d.hex(),
                base64.b64encode(d).decode(),
                base64.urlsafe_b64encode(d).decode(),
                base64.b64encode(d).decode().rstrip("="),
                binascii.hexlify(d).decode().upper(),
                urllib.parse.quote(d, safe="-._~"),
            ]
            out.write(" ".join(f if f else "-" for f in fields) + "\n")


if __name__ == "__main__":
    main()
