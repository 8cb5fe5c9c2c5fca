#!/usr/bin/env python3
"""Writes UTF conversion fixtures decoded and re-encoded by python3's codecs.

Usage: make_utf_fixtures.py OUTPUT

One case per line: FROM TO SOURCE STRICT REPLACE, where FROM and TO are
encoding numbers (1 UTF-8, 2 UTF-16 LE, 3 UTF-16 BE, 4 UTF-32 LE, 5 UTF-32 BE),
SOURCE and REPLACE are hex ("-" when empty) and STRICT is "ok:HEX" or
"err:OFFSET" (byte offset of the first ill-formed sequence). Inputs are
seeded-random valid texts, some of them corrupted with ill-formed sequences.
"""
import random
import struct
import sys

CODECS = {1: "utf-8", 2: "utf-16-le", 3: "utf-16-be", 4: "utf-32-le", 5: "utf-32-be"}

# Scalars from every UTF-8 length class, around the edges of each.
POOL = (
    list(range(0x20, 0x7F)) + [0x00, 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x20AC, 0xD7FF, 0xE000,
                               0xFEFF, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF]
)

BAD_UTF8 = [b"\x80", b"\xbf", b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80", b"\xe0\x9f\xbf",
            b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf",
            b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xfe", b"\xff", b"\xe2\x82", b"\xf0\x9f\x98",
            b"\xc3", b"\xe2\x82A"]


def random_text(rng, n):
    return "".join(chr(rng.choice(POOL)) for _ in range(n))


def corrupt(rng, enc, data):
    """Inserts one ill-formed sequence of the encoding form into data."""
    if enc == 1:
        at = rng.randrange(len(data) + 1)
        # Keep insertions on scalar boundaries so the damage is exactly the bad bytes.
        while at < len(data) and (data[at] & 0xC0) == 0x80:
            at += 1
        return data[:at] + rng.choice(BAD_UTF8) + data[at:]
    big = enc in (3, 5)
    size = 2 if enc in (2, 3) else 4
    fmt = (">" if big else "<") + ("H" if size == 2 else "I")
    cut = len(data) - len(data) % size
    body, tail = data[:cut], data[cut:]
    units = [body[i:i + size] for i in range(0, len(body), size)]
    if rng.randrange(3) == 2 and not tail:
        tail = bytes(rng.randrange(1, size))
    else:
        values = [0xD800, 0xDBFF, 0xDC00, 0xDFFF] if size == 2 else [0xD800, 0xDFFF, 0x110000, 0xFFFFFFFF]
        at = rng.randrange(len(units) + 1)
        # Never split a surrogate pair: step past a low surrogate.
        while size == 2 and at < len(units) and 0xDC00 <= struct.unpack(fmt, units[at])[0] <= 0xDFFF:
            at += 1
        units.insert(at, struct.pack(fmt, rng.choice(values)))
    # A high surrogate followed by one odd byte: python's codec folds both into
    # one replacement where ours replaces each, so keep that shape out.
    if size == 2 and tail and units and 0xD800 <= struct.unpack(fmt, units[-1])[0] <= 0xDBFF:
        tail = b""
    return b"".join(units) + tail


def hexs(b):
    return b.hex() if b else "-"


def main():
    rng = random.Random(20261214)
    lines = []
    for src in CODECS:
        inputs = [b""]
        for _ in range(60):
            text = random_text(rng, rng.randrange(0, 24))
            data = text.encode(CODECS[src], "surrogatepass")
            inputs.append(data)
            bad = data
            for _ in range(rng.randrange(1, 3)):
                bad = corrupt(rng, src, bad)
            inputs.append(bad)
        for data in inputs:
            try:
                text = data.decode(CODECS[src])
            except UnicodeDecodeError as e:
                text = None
                failed_at = e.start
            replaced = data.decode(CODECS[src], "replace")
            for dst in CODECS:
                strict = "ok:" + hexs(text.encode(CODECS[dst])) if text is not None else "err:%d" % failed_at
                lines.append("%d %d %s %s %s" % (src, dst, hexs(data), strict, hexs(replaced.encode(CODECS[dst]))))
    with open(sys.argv[1], "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
