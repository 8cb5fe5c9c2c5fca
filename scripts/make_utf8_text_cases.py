#!/usr/bin/env python3
"""Writes cases for the scalar text operations, answered by python3's str.

Usage: make_utf8_text_cases.py OUTPUT [COUNT] [SEED]

Texts are seeded-random well-formed strings drawn from ASCII, Latin, CJK,
emoji and combining marks. One case per line, fields separated by spaces;
strings are UTF-8 in hex ("-" when empty), numbers decimal, -1 for "none":

  range TEXT START COUNT SLICE      text[start:][:count], or to the end when count < 0
  remove TEXT START COUNT RESULT    text without that slice
  insert TEXT POSITION PART RESULT  text[:position] + part + text[position:]
  find|casefind TEXT PART START INDEX
  rfind|caserfind TEXT PART INDEX
  trim TEXT SET LEFT RIGHT BOTH     lstrip, rstrip and strip with the set's scalars
  any TEXT SET 0|1
  filter TEXT SET RESULT            the text without the set's scalars
  reverse TEXT RESULT               text[::-1]
  ljust|rjust TEXT WIDTH FILL RESULT
  distance LEFT RIGHT LIMIT RESULT  Levenshtein over scalars, -1 above LIMIT
                                    (LIMIT -1: no limit)

The case forms fold ASCII letters only, so scalar indices stay those of the
original text. COUNT (default 150) is the number of texts per operation.
"""
import random
import sys

ASCII = [chr(c) for c in range(0x20, 0x7F)]
LATIN = list("éèêëàâäçñöøßÿÉÀÄÇÑÖØŒœıİſĀāŁł")
CJK = list("中文字漢語日本語한국어かなカナ")
EMOJI = ["\U0001F600", "\U0001F389", "\U0001F44D", "\U0001F3FD", "\U0001F1EB", "\U0001F1F7", "\U0010FFFF"]
MARKS = ["\u0301", "\u0308", "\u0323", "\u20DD", "\uFE0F"]
FLAVOURS = [ASCII, LATIN, CJK, EMOJI, MARKS]
EVERYTHING = ASCII + LATIN + CJK + EMOJI + MARKS
FOLD = {c: c + 32 for c in range(ord("A"), ord("Z") + 1)}


def text(rng, lo=0, hi=24):
    """Mostly one flavour with a sprinkling of the others."""
    main = rng.choice(FLAVOURS)
    return "".join(rng.choice(main) if rng.random() < 0.8 else rng.choice(EVERYTHING)
                   for _ in range(rng.randint(lo, hi)))


def hexs(s):
    return s.encode("utf-8").hex() or "-"


def part_of(rng, t):
    if t and rng.random() < 0.7:
        a = rng.randrange(len(t))
        return t[a:a + rng.randint(0, 4)]
    return text(rng, 0, 3)


def members(rng, t):
    """A set drawn mostly from the text's own scalars, duplicates allowed."""
    pool = list(t) or EVERYTHING
    return "".join(rng.choice(pool if rng.random() < 0.8 else EVERYTHING) for _ in range(rng.randint(0, 5)))


def signed(rng, n):
    return rng.choice([rng.randint(-n - 3, n + 3), 0, -1, n, -n, 2**63 - 1, -2**63])


def fold(s):
    return s.translate(FOLD)


def levenshtein(a, b):
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (ca != cb))
    return row[-1]


def mutate(rng, s):
    s = list(s)
    for _ in range(rng.randint(0, 6)):
        op = rng.randrange(3)
        at = rng.randint(0, len(s))
        if op == 0:
            s.insert(at, rng.choice(EVERYTHING))
        elif s and at < len(s):
            if op == 1:
                del s[at]
            else:
                s[at] = rng.choice(EVERYTHING)
    return "".join(s)


def cases(rng, count):
    for _ in range(count):
        t = text(rng)
        n = len(t)
        start, cnt = signed(rng, n), signed(rng, n)
        piece = t[start:] if cnt < 0 else t[start:][:cnt]
        yield f"range {hexs(t)} {start} {cnt} {hexs(piece)}"
        before = len(t[:start])
        yield f"remove {hexs(t)} {start} {cnt} {hexs(t[:before] + t[before + len(piece):])}"
        pos, part = signed(rng, n), text(rng, 0, 3)
        yield f"insert {hexs(t)} {pos} {hexs(part)} {hexs(t[:pos] + part + t[pos:])}"

        # Find parts taken from a case-scrambled copy, so the case forms find more.
        scrambled = "".join(c.swapcase() if c.isascii() and rng.random() < 0.5 else c for c in t)
        part = part_of(rng, scrambled if rng.random() < 0.5 else t)
        at = rng.randint(0, n)
        yield f"find {hexs(t)} {hexs(part)} {at} {t.find(part, at)}"
        yield f"casefind {hexs(t)} {hexs(part)} {at} {fold(t).find(fold(part), at)}"
        yield f"rfind {hexs(t)} {hexs(part)} {t.rfind(part)}"
        yield f"caserfind {hexs(t)} {hexs(part)} {fold(t).rfind(fold(part))}"

        # Member runs at both ends make the trims work.
        s = members(rng, t)
        edge = list(s) or [" "]
        framed = "".join(rng.choice(edge) for _ in range(rng.randint(0, 3))) + t + \
            "".join(rng.choice(edge) for _ in range(rng.randint(0, 3)))
        yield f"trim {hexs(framed)} {hexs(s)} {hexs(framed.lstrip(s))} {hexs(framed.rstrip(s))} {hexs(framed.strip(s))}"
        yield f"any {hexs(t)} {hexs(s)} {int(any(c in s for c in t))}"
        yield f"filter {hexs(framed)} {hexs(s)} {hexs(''.join(c for c in framed if c not in s))}"
        yield f"reverse {hexs(t)} {hexs(t[::-1])}"

        width = rng.randint(0, n + 8)
        fill = rng.choice(EVERYTHING) if rng.random() < 0.8 else ""
        pad = fill or " "
        yield f"ljust {hexs(t)} {width} {hexs(fill)} {hexs(t.ljust(width, pad))}"
        yield f"rjust {hexs(t)} {width} {hexs(fill)} {hexs(t.rjust(width, pad))}"

        a = text(rng, 0, 40)
        b = mutate(rng, a) if rng.random() < 0.8 else text(rng, 0, 40)
        if rng.random() < 0.5:
            a, b = b, a
        d = levenshtein(a, b)
        for limit in (-1, 0, 1, 2, 3, 5, 8, rng.randint(0, 45)):
            got = d if limit < 0 or d <= limit else -1
            yield f"distance {hexs(a)} {hexs(b)} {limit} {got}"


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 150
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 119
    rng = random.Random(seed)
    with open(out, "w", encoding="ascii") as f:
        for line in cases(rng, count):
            f.write(line + "\n")


if __name__ == "__main__":
    main()
