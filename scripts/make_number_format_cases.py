#!/usr/bin/env python3
"""Display-format cases with Python's format() as the reference.

Writes one case per line: kind ("i" signed integer, "u" unsigned, "f"
double as 16 hex digits of its bits), value, spec and the expected text as
hex of its UTF-8 bytes, tab separated. Only the part of Python's format-spec
language that matches ours is used: no fill or alignment, no type-less float
specs, no width for 'c' (Python left-aligns it) and no '%' (Python
multiplies by 100 in floating point, we move the decimal point of the exact
value). Zero padding with grouping is in: both count the separators into
the width.
Usage: make_number_format_cases.py OUTPUT [COUNT]
"""
import math
import random
import struct
import sys


def spec_of(rng, types, allow_precision):
    sign = rng.choice(["", "", "+", "-"])
    alternate = rng.choice(["", "", "#"])
    group = rng.choice(["", "", ",", "_"])
    zero = rng.choice(["", "0"])
    width = rng.choice(["", "", str(rng.randint(1, 30))])
    precision = ""
    if allow_precision and rng.random() < 0.8:
        precision = "." + str(rng.randint(0, 25))
    return sign + alternate + zero + width + group + precision + rng.choice(types)


def int_case(rng):
    kind = rng.choice(["i", "u"])
    bits = rng.randint(0, 64)
    value = rng.getrandbits(bits) if bits else 0
    if kind == "i":
        value = max(min(value - (1 << (bits - 1) if bits else 0), 2**63 - 1), -(2**63))
    if rng.random() < 0.1:
        scalar = rng.choice([rng.randint(0, 0x7F), rng.randint(0x80, 0xD7FF), rng.randint(0xE000, 0x10FFFF)])
        return kind, str(scalar), "c", chr(scalar)
    spec = spec_of(rng, ["", "d", "x", "X", "o", "b"], False)
    if "," in spec and spec[-1] in "xXob":
        spec = spec.replace(",", "_")
    if kind == "u" and value < 0:
        value = -value
    return kind, str(value), spec, format(value, spec)


def float_value(rng):
    pick = rng.random()
    if pick < 0.4:
        while True:
            d = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
            if math.isfinite(d):
                return d
    if pick < 0.7:
        return math.ldexp(rng.randint(0, 100000), rng.randint(-40, 20)) * rng.choice([1, -1])
    return rng.randint(-10**9, 10**9) / rng.choice([1, 8, 1000, 10**6])


def float_case(rng):
    d = float_value(rng)
    spec = spec_of(rng, ["e", "E", "f", "F", "g", "G"], True)
    if abs(d) > 1e40 and spec[-1] in "fF":
        spec = spec[:-1] + "e"
    bits = struct.unpack("<Q", struct.pack("<d", d))[0]
    return "f", "%016x" % bits, spec, format(d, spec)


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    rng = random.Random(1128)
    with open(out, "w", encoding="ascii") as f:
        for i in range(count):
            kind, value, spec, text = int_case(rng) if i % 2 else float_case(rng)
            f.write("%s\t%s\t%s\t%s\n" % (kind, value, spec, text.encode("utf-8").hex()))


if __name__ == "__main__":
    main()
