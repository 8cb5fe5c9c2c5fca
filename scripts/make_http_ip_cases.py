#!/usr/bin/env python3
"""Writes IP literal cases with python's ipaddress verdicts: random IPv4 and
IPv6 addresses in their usual spellings (compressed, exploded, upper case,
embedded IPv4) and mutations of them (a byte dropped, doubled or replaced,
leading zeros, extra groups, zone identifiers).

usage: make_http_ip_cases.py OUT
Each line: family (4 or 6), the literal, python's verdict (0 or 1).
"""
import ipaddress
import random
import sys

ALPHABET = ':.0123456789abcdefABCDEFgx%/'


def ok(family, text):
    try:
        (ipaddress.IPv4Address if family == 4 else ipaddress.IPv6Address)(text)
        return 1
    except ValueError:
        return 0


def mutate(rng, text):
    i = rng.randrange(len(text) + 1)
    kind = rng.randrange(5)
    if kind == 0 and text:
        return text[:i] + text[i + 1:]
    if kind == 1:
        return text[:i] + rng.choice(ALPHABET) + text[i:]
    if kind == 2 and i < len(text):
        return text[:i] + rng.choice(ALPHABET) + text[i + 1:]
    if kind == 3:
        return text[:i] + '0' + text[i:]
    return text + rng.choice([':1', '::', '.1', ':', '%eth0', '%1'])


def main():
    rng = random.Random(20261214)
    cases = set()
    for _ in range(400):
        a4 = ipaddress.IPv4Address(rng.getrandbits(32) if rng.random() < 0.7 else rng.choice([0, 1, 0x7F000001, 0xFFFFFFFF]))
        a6 = ipaddress.IPv6Address(rng.getrandbits(128) >> (rng.randrange(8) * 16) << (rng.randrange(4) * 16) & (2**128 - 1))
        v4 = [str(a4)]
        v6 = [a6.compressed, a6.exploded, a6.compressed.upper(), '::ffff:' + str(a4),
              ':'.join(a6.exploded.split(':')[:6]) + ':' + str(a4), '64:ff9b::' + str(a4)]
        for t in v4:
            cases.add((4, t))
            cases.add((4, mutate(rng, t)))
        for t in v6:
            cases.add((6, t))
            cases.add((6, mutate(rng, t)))
            cases.add((6, mutate(rng, mutate(rng, t))))
    with open(sys.argv[1], 'w') as out:
        for family, text in sorted(cases):
            if text:
                out.write(f'{family} {text} {ok(family, text)}\n')


if __name__ == '__main__':
    main()
