#!/usr/bin/env python3
"""Generates tests/data/x509/name_cases.txt.gz: random DirectoryString pairs and
what RFC 4518 preparation answers for them.

The answers come from a model of the preparation written straight from the
RFCs on python3's standard library: transcoding with python's codecs, the
RFC 4518 2.2 map with stringprep's table B.2 (str.casefold for the case pairs
Unicode added later), NFKC from unicodedata.ucd_3_2_0, the prohibited tables
from stringprep, and insignificant spaces applied by framing the string as
RFC 4518 2.6.1 describes. It shares no code with the C++ side or with
make_x509_tables.py.

Pairs mix string types, case, space runs, removed and space-like characters,
combining marks in any order, compatibility characters, Hangul in its three
forms, characters Unicode 3.2 does not know, and malformed encodings. Each
line: left tag, left hex, right tag, right hex, then VALUE, DONE or
ERROR<TAB>kind<TAB>message (kind 15 protocol, 16 unsupported). Usage:
    make_x509_name_cases.py [--count N] [--seed S] [OUTPUT]
"""
import argparse
import gzip
import random
import stringprep
import sys
import unicodedata

UCD = unicodedata.ucd_3_2_0

UTF8, PRINTABLE, TELETEX, UNIVERSAL, BMP = 12, 19, 20, 28, 30
PRINTABLE_SET = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 '()+,-./:=?")

REMOVED = set(range(0x00, 0x09)) | set(range(0x0E, 0x20)) | set(range(0x7F, 0x85)) | set(range(0x86, 0xA0))
REMOVED |= {0xAD, 0x34F, 0x6DD, 0x70F, 0x1806, 0xFEFF, 0xE0001}
for lo, hi in ((0x180B, 0x180E), (0x200B, 0x200F), (0x202A, 0x202E), (0x2060, 0x2063), (0x206A, 0x206F),
               (0xFE00, 0xFE0F), (0xFFF9, 0xFFFC), (0x1D173, 0x1D17A), (0xE0020, 0xE007F)):
    REMOVED |= set(range(lo, hi + 1))
SPACES = set(range(0x09, 0x0E)) | {0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}
SPACES |= set(range(0x2000, 0x200B))

PROTOCOL, UNSUPPORTED = 15, 16


class Refused(Exception):
    def __init__(self, kind, message):
        super().__init__(message)
        self.kind = kind
        self.message = message


def transcode(tag, data):
    if not data:
        raise Refused(PROTOCOL, "DirectoryString must not be empty")
    if tag == UTF8:
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError:
            raise Refused(PROTOCOL, "DirectoryString contains invalid UTF-8")
    if tag == PRINTABLE:
        if any(chr(b) not in PRINTABLE_SET for b in data):
            raise Refused(PROTOCOL, "DirectoryString contains an invalid PrintableString character")
        return data.decode("ascii")
    if tag == TELETEX:
        if any(b >= 0x80 for b in data):
            raise Refused(UNSUPPORTED, "non-ASCII TeletexString mapping is implementation-defined")
        return data.decode("ascii")
    if tag == BMP:
        if len(data) % 2:
            raise Refused(PROTOCOL, "BMPString has an incomplete code unit")
        units = [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)]
        if any(0xD800 <= u <= 0xDFFF for u in units):
            raise Refused(PROTOCOL, "BMPString contains a surrogate")
        return "".join(map(chr, units))
    if len(data) % 4:
        raise Refused(PROTOCOL, "UniversalString has an incomplete code unit")
    units = [int.from_bytes(data[i:i + 4], "big") for i in range(0, len(data), 4)]
    if any(u > 0x10FFFF or 0xD800 <= u <= 0xDFFF for u in units):
        raise Refused(PROTOCOL, "UniversalString contains an invalid Unicode scalar")
    return "".join(map(chr, units))


def map_character(ch):
    c = ord(ch)
    if c in REMOVED:
        return ""
    if c in SPACES:
        return " "
    folded = stringprep.map_table_b2(ch)
    return ch.casefold() if folded == ch else folded


def prohibited(ch):
    return (stringprep.in_table_a1(ch) or stringprep.in_table_c3(ch) or stringprep.in_table_c4(ch)
            or stringprep.in_table_c5(ch) or stringprep.in_table_c8(ch) or ch == "\uFFFD")


def prepare(tag, data):
    text = UCD.normalize("NFKC", "".join(map_character(ch) for ch in transcode(tag, data)))
    if any(prohibited(ch) for ch in text):
        raise Refused(PROTOCOL, "DirectoryString contains a prohibited Unicode code point")
    return text


def frame(text):
    """RFC 4518 2.6.1: SPACE not followed by a combining mark is insignificant."""
    def space(i):
        return text[i] == " " and not (i + 1 < len(text) and UCD.category(text[i + 1]) in ("Mn", "Mc", "Me"))
    start, end = 0, len(text)
    while start < end and space(start):
        start += 1
    while end > start and space(end - 1):
        end -= 1
    out, run = [" "], False
    for i in range(start, end):
        if space(i):
            run = True
            continue
        if run:
            out.append("  ")
            run = False
        out.append(text[i])
    out.append(" ")
    return "".join(out)


def answer(left, right):
    try:
        a = frame(prepare(*left))
        b = frame(prepare(*right))
    except Refused as refused:
        return f"ERROR\t{refused.kind}\t{refused.message}"
    return "VALUE" if a == b else "DONE"


# ---- generation -------------------------------------------------------------

LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
PIECES = {
    "ascii": list(LETTERS) + list("'()+,-./:=?"),
    "space": [" ", " ", " ", "\u00A0", "\u3000", "\u2003", "\t", "\n", "\u1680"],
    "removed": ["\u00AD", "\u200B", "\uFEFF", "\x00", "\x01", "\u034F", "\u180B", "\uFE0F", "\U000E0041"],
    "latin": list("éÉåÅßÀçÇñÑøØœŒıİĳſµÿŸǅǆǄ"),
    "greek": list("ΣσςΐΰΆάΩωϐϑϒϕϖϰϱϴϵ"),
    "cyrillic": list("ЖжЁёЙй"),
    "mark": ["\u0301", "\u0300", "\u030A", "\u0327", "\u0323", "\u0308", "\u0345", "\u031B", "\u0340", "\u0344",
             "\u05B0", "\u093C", "\u3099", "\u20DD"],
    "compat": list("ﬁﬂﬃ①⑴㎏㍱½²ⅣＡａ℃℉ℌ™㈀㈎㋀ﾊﾟ") + ["\uFDFA", "\U0001D400", "\U0001D7CE", "\u2126", "\u212B",
                                                   "\u017F\u0307", "\u1E9B", "\u2FA1D"],
    "hangul": list("가각힣한글") + ["\u1100", "\u1161", "\u11A8", "\u3131", "\u314F", "\u1100\u1161\u11A8"],
    "wide": ["\U00010400", "\U00010428", "\U00020000", "\u4E00", "\u3042", "\u30AC", "\u30AB\u3099"],
    "later": ["\u1E9E", "\u03F9", "\u2C2F", "\uA7C0", "\U00010570", "\U0001E921", "\u0378", "\u1C89", "\u0221"],
    "banned": ["\uE000", "\uFFFD", "\U000F0000", "\uFDD0", "\u202E", "\u206B", "\u0341"],
}
WEIGHTS = {"ascii": 40, "space": 12, "removed": 3, "latin": 10, "greek": 5, "cyrillic": 3, "mark": 8,
           "compat": 6, "hangul": 6, "wide": 3, "later": 2, "banned": 1}


def piece(rng):
    group = rng.choices(list(WEIGHTS), weights=list(WEIGHTS.values()))[0]
    return rng.choice(PIECES[group])


def random_text(rng):
    if rng.random() < 0.3:  # a plain ASCII value, as most certificates hold
        return "".join(rng.choice(LETTERS + "  -.") for _ in range(rng.randint(1, 12)))
    return "".join(piece(rng) for _ in range(rng.randint(1, 7)))


def change_case(rng, text):
    return "".join((ch.upper() if rng.random() < 0.5 else ch.lower()) if rng.random() < 0.5 else ch for ch in text)


def respace(rng, text):
    words = text.split(" ")
    return (" " * rng.randint(0, 3)) + (" " * rng.randint(1, 3)).join(words) + (" " * rng.randint(0, 3))


def variant(rng, text):
    """A string that often prepares to the same value as text."""
    kind = rng.randrange(9)
    if kind == 0:
        return change_case(rng, text)
    if kind == 1:
        return respace(rng, text)
    if kind == 2:
        return UCD.normalize(rng.choice(["NFD", "NFC", "NFKD", "NFKC"]), text)
    if kind == 3:
        spot = rng.randint(0, len(text))
        return text[:spot] + rng.choice(PIECES["removed"]) + text[spot:]
    if kind == 4:  # swap two adjacent marks: equal only when their classes differ
        marks = [i for i in range(len(text) - 1) if UCD.combining(text[i]) and UCD.combining(text[i + 1])]
        if marks:
            i = rng.choice(marks)
            return text[:i] + text[i + 1] + text[i] + text[i + 2:]
        return text + rng.choice(PIECES["mark"]) + rng.choice(PIECES["mark"])
    if kind == 5:  # one character changed
        if text:
            i = rng.randrange(len(text))
            return text[:i] + piece(rng) + text[i + 1:]
        return piece(rng)
    if kind == 6:
        return random_text(rng)
    if kind == 7:
        return change_case(rng, respace(rng, UCD.normalize("NFD", text)))
    return text


def encodings(text):
    tags = [UTF8, UNIVERSAL]
    if all(ord(ch) <= 0xFFFF for ch in text):
        tags.append(BMP)
    if all(ch in PRINTABLE_SET for ch in text):
        tags.append(PRINTABLE)
    if all(ord(ch) < 0x80 for ch in text):
        tags.append(TELETEX)
    return tags


def encode(tag, text):
    if tag == UTF8:
        return text.encode("utf-8")
    if tag in (PRINTABLE, TELETEX):
        return text.encode("ascii")
    if tag == BMP:
        return text.encode("utf-16-be")
    return text.encode("utf-32-be")


BROKEN = [
    (UTF8, b"\xC0\x80"), (UTF8, b"a\x80"), (UTF8, b"\xED\xA0\x80"), (UTF8, b"\xF4\x90\x80\x80"),
    (UTF8, b"\xE2\x82"), (UTF8, b"\xF8\x88\x80\x80\x80"), (BMP, b"\x00a\x00"), (BMP, b"\xD8\x00\xDC\x00"),
    (BMP, b"\x00a\xDF\xFF"), (UNIVERSAL, b"\x00\x00\x00a\x00"), (UNIVERSAL, b"\x00\x11\x00\x00"),
    (UNIVERSAL, b"\x00\x00\xD8\x00"), (PRINTABLE, b"a_b"), (PRINTABLE, b"a@b"), (PRINTABLE, b"caf\xE9"),
    (TELETEX, b"caf\xE9"), (UTF8, b""), (PRINTABLE, b""),
]


def side(rng, text):
    if rng.random() < 0.04:
        tag, data = rng.choice(BROKEN)
        if rng.random() < 0.5 and tag in (UTF8, PRINTABLE, TELETEX) and data:
            data = encode(tag, rng.choice(LETTERS)) + data
        return tag, data
    tag = rng.choice(encodings(text))
    return tag, encode(tag, text)


def cases(count, seed):
    rng = random.Random(seed)
    for _ in range(count):
        text = random_text(rng)
        left = side(rng, text)
        right = side(rng, variant(rng, text))
        if rng.random() < 0.5:
            left, right = right, left
        yield left, right, answer(left, right)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--count", type=int, default=100000)
    ap.add_argument("--seed", type=int, default=4518)
    ap.add_argument("output", nargs="?", default="tests/data/x509/name_cases.txt.gz")
    args = ap.parse_args()
    tally = {}
    lines = []
    for (lt, ld), (rt, rd), result in cases(args.count, args.seed):
        lines.append(f"{lt}\t{ld.hex()}\t{rt}\t{rd.hex()}\t{result}\n")
        key = result.split("\t")[0]
        tally[key] = tally.get(key, 0) + 1
    # mtime 0: the same cases give the same bytes.
    with open(args.output, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", mtime=0, filename="") as f:
        f.write("".join(lines).encode())
    print(" ".join(f"{k} {v}" for k, v in sorted(tally.items())), file=sys.stderr)


if __name__ == "__main__":
    main()
