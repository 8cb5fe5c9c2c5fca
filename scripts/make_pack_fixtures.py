#!/usr/bin/env python3
"""Writes ZOZAVER v1 and NVOPACK v1 archive fixtures for the archive provider
tests, built independently of the runtime with struct, zlib and lzma.

usage: make_pack_fixtures.py OUTDIR EXECUTABLE

OUTDIR receives the archives, copies of EXECUTABLE with archives appended,
cases.txt (one case per line: file, format, expected outcome, error code,
stage, message, entry to open, entry error message; tab separated) and
entries.txt (path, codec, hex content of every entry of the basic archives).
LZMA1 entries come in both forms: with an end marker (the lzma module's raw
encoder) and without one (a literal-only range coder below).
"""
import lzma
import os
import shutil
import struct
import sys
import zlib

STORE, LZMA1 = 0, 1
CORRUPT, LIMIT, CHECKSUM = 12, 11, 13


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


# ---- raw LZMA1 ----

def lzma1_props(dict_size):
    return bytes([3 + 0 * 9 + 2 * 45]) + struct.pack("<I", dict_size)


def lzma1_with_marker(data):
    dict_size = max(4096, len(data))
    stream = lzma.compress(data, format=lzma.FORMAT_RAW,
                           filters=[{"id": lzma.FILTER_LZMA1, "preset": 9, "dict_size": dict_size,
                                     "lc": 3, "lp": 0, "pb": 2}])
    return lzma1_props(dict_size) + stream


class RangeEncoder:
    def __init__(self):
        self.low, self.range, self.cache, self.cache_size = 0, 0xFFFFFFFF, 0, 1
        self.out = bytearray()

    def shift_low(self):
        if (self.low & 0xFFFFFFFF) < 0xFF000000 or (self.low >> 32):
            temp = self.cache
            while True:
                self.out.append((temp + (self.low >> 32)) & 0xFF)
                temp = 0xFF
                self.cache_size -= 1
                if not self.cache_size:
                    break
            self.cache = (self.low >> 24) & 0xFF
        self.cache_size += 1
        self.low = (self.low & 0x00FFFFFF) << 8

    def bit(self, probs, i, b):
        p = probs[i]
        bound = (self.range >> 11) * p
        if b:
            self.low += bound
            self.range -= bound
            probs[i] = p - (p >> 5)
        else:
            self.range = bound
            probs[i] = p + ((2048 - p) >> 5)
        while self.range < (1 << 24):
            self.range = (self.range << 8) & 0xFFFFFFFF
            self.shift_low()

    def flush(self):
        for _ in range(5):
            self.shift_low()


def lzma1_without_marker(data):
    """Every byte as a literal (lc 3, lp 0, pb 2), no end marker."""
    rc = RangeEncoder()
    is_match = [1024] * (12 << 4)
    literal = [1024] * (0x300 << 3)
    prev = 0
    for pos, byte in enumerate(data):
        rc.bit(is_match, (0 << 4) + (pos & 3), 0)  # the state stays 0 after literals
        base = 0x300 * (prev >> 5)
        sym = byte | 0x100
        while sym < 0x10000:
            rc.bit(literal, base + (sym >> 8), (sym >> 7) & 1)
            sym <<= 1
        prev = byte
    rc.flush()
    return lzma1_props(max(4096, len(data))) + bytes(rc.out)


# ---- archive writers with every field overridable ----

def entry(path, content, codec=STORE, stored=None):
    if isinstance(path, str):
        path = path.encode()
    if stored is None:
        stored = content if codec == STORE else (lzma1_with_marker(content))
    return {"path": path, "content": content, "codec": codec, "stored": stored,
            "stored_size": len(stored), "size": len(content), "crc": crc(content),
            "r1": 0, "r2": 0, "r3": 0, "offset": None, "flags": 0}


def zozaver(entries, tweak=None, gap=b""):
    t = tweak or {}
    data = bytearray()
    index = bytearray()
    for e in entries:
        off = 80 + len(data) if e["offset"] is None else e["offset"]
        data += e["stored"]
        index += struct.pack("<HBBIQQQII", len(e["path"]), e["codec"], e["r1"], e["r2"], off,
                             e["stored_size"], e["size"], e["crc"], e["r3"]) + e["path"]
    data += gap
    index += t.get("index_tail", b"")
    data_size = len(data)
    index_off = 80 + data_size
    total = index_off + len(index) + 32
    decoded = t.get("decoded", sum(e["size"] for e in entries))
    header = struct.pack("<8sHHIIIQQQQQQII", b"ZOZAVER\0", t.get("version", 1), t.get("flags", 0), 80, 0,
                         t.get("count", len(entries)), 80, data_size, index_off, len(index), total, decoded,
                         crc(bytes(index)), 0)
    trailer_head = struct.pack("<8sQQ", b"TUZPEND\0", total, 0)
    meta = crc(trailer_head + header)
    return header + bytes(data) + bytes(index) + trailer_head + struct.pack("<II", meta, 0)


def nvopack(entries, start=0, tweak=None):
    t = tweak or {}
    data = bytearray()
    index = bytearray()
    for e in entries:
        off = 64 + len(data) if e["offset"] is None else e["offset"]
        data += e["stored"]
        index += struct.pack("<H", len(e["path"])) + e["path"] + struct.pack(
            "<BBQIQI", e["codec"], e["flags"], off, e["stored_size"], e["size"], e["crc"])
    index_off = 64 + len(data)
    total = index_off + len(index) + 24
    header = struct.pack("<8sHHIQQQIIQQ", b"NVOFHDR\0", 1, 64, t.get("count", len(entries)), 64, index_off, total,
                         crc(bytes(index)), 0, 0, 0)
    trailer_head = struct.pack("<8sQ", b"NVOPACK\0", start)
    meta = crc(trailer_head + header)
    return header + bytes(data) + bytes(index) + trailer_head + struct.pack("<II", meta, 0)


# ---- contents ----

def text(n):
    words = b"archive entry decoded lazily through the namespace cache "
    return (words * (n // len(words) + 1))[:n]


def noise(n, seed):
    out = bytearray()
    x = seed
    while len(out) < n:
        x = (x * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
        out += struct.pack("<Q", x)
    return bytes(out[:n])


def basic_entries():
    y = noise(3000, 7)
    plain = text(5000)
    return [
        entry("README", b"top-level readme\n"),
        entry("a-b.txt", b"sorts between a and a/\n"),
        entry("a/x.txt", text(700), LZMA1),
        entry("a/y.bin", y, LZMA1, lzma1_without_marker(y)),
        entry("big/plain.txt", plain, LZMA1, lzma1_without_marker(plain)),
        entry("big/text.txt", text(200000), LZMA1),
        entry("empty", b""),
        entry("web/css/site.css", b"body { margin: 0 }\n"),
        entry("web/index.html", b"<!doctype html><title>x</title>\n"),
        entry("\u00fcn\u00ef/\u00e7\u00f8d\u00e9.txt", b"utf-8 path\n"),
    ]


def main():
    out, exe = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    cases = []

    def write(name, blob):
        with open(os.path.join(out, name), "wb") as f:
            f.write(blob)

    def ok(name, blob, fmt, bad_entry="", bad_message=""):
        write(name, blob)
        cases.append((name, fmt, "ok", 0, "", "", bad_entry, bad_message))

    def fail(name, blob, fmt, code, stage, message):
        write(name, blob)
        cases.append((name, fmt, "fail", code, stage, message, "", ""))

    basic = basic_entries()
    zoz = zozaver(basic)
    nvo = nvopack(basic)
    ok("zoz_basic.pack", zoz, 1)
    ok("nvo_basic.pack", nvo, 2)
    ok("zoz_empty.pack", zozaver([]), 1)
    ok("zoz_case.pack", zozaver([entry("README", b"upper"), entry("readme", b"lower")]), 1)

    # A flipped data byte breaks only its own entry.
    def data_flip(entries, target, at):
        es = [dict(e) for e in entries]
        for e in es:
            if e["path"] == target.encode():
                s = bytearray(e["stored"])
                s[at] ^= 0x5A
                e["stored"] = bytes(s)
        return es

    ok("zoz_bad_store.pack", zozaver(data_flip(basic, "README", 3)), 1, "README",
       "the decoded entry checksum is invalid")
    ok("zoz_bad_lzma.pack", zozaver(data_flip(basic, "a/x.txt", 40)), 1, "a/x.txt", "*")
    ok("nvo_bad_store.pack", nvopack(data_flip(basic, "web/index.html", 0)), 2, "web/index.html",
       "the decoded entry checksum is invalid")

    # Layout faults behind valid checksums.
    def e2(*pairs):
        return [entry(p, c) for p, c in pairs]

    region = "the archive index does not exactly describe the data region"
    unsorted = e2(("b", b"1"), ("a", b"2"))
    fail("zoz_unsorted.pack", zozaver(unsorted), 1, CORRUPT, "pack-index",
         "archive paths are duplicated or not strictly sorted")
    fail("zoz_duplicate.pack", zozaver(e2(("a", b"1"), ("a", b"2"))), 1, CORRUPT, "pack-index",
         "archive paths are duplicated or not strictly sorted")
    gap = e2(("a", b"12"), ("b", b"34"))
    gap[1]["offset"] = 80 + 3
    fail("zoz_gap.pack", zozaver(gap, gap=b"\0"), 1, CORRUPT, "pack-index", region)
    overlap = e2(("a", b"12"), ("b", b"34"))
    overlap[1]["offset"] = 81
    fail("zoz_overlap.pack", zozaver(overlap), 1, CORRUPT, "pack-index", region)
    fail("zoz_decoded_mismatch.pack", zozaver(e2(("a", b"12")), {"decoded": 3}), 1, CORRUPT, "pack-index",
         region)
    fail("zoz_index_tail.pack", zozaver(e2(("a", b"12")), {"index_tail": b"\0"}), 1, CORRUPT, "pack-index",
         region)
    fail("zoz_count_high.pack", zozaver(e2(("a", b"12")), {"count": 2}), 1, CORRUPT, "pack-index",
         "the archive index record is truncated")
    reserved = e2(("a", b"12"))
    reserved[0]["r3"] = 1
    fail("zoz_record_reserved.pack", zozaver(reserved), 1, CORRUPT, "pack-index",
         "the archive index record fields are invalid")
    for i, bad in enumerate([b"a/./b", b"a//b", b"/a", b"a/", b"a\\b", b"\xff", b"..", b"a\0b"]):
        fail("zoz_path_%d.pack" % i, zozaver([entry(bad, b"x")]), 1, CORRUPT, "pack-index",
             "the archive contains a non-canonical UTF-8 path")
    codec = e2(("a", b"12"))
    codec[0]["codec"] = 2
    fail("zoz_codec.pack", zozaver(codec), 1, CORRUPT, "pack-index", "the archive uses an unsupported codec")
    sizes = e2(("a", b"12"))
    sizes[0]["size"] = 3
    fail("zoz_store_sizes.pack", zozaver(sizes, {"decoded": 3}), 1, CORRUPT, "pack-index",
         "a STORE entry has different stored and original sizes")
    short = [entry("a", b"x", LZMA1, b"\x5d\0\0\1")]
    fail("zoz_lzma_short.pack", zozaver(short), 1, CORRUPT, "pack-index", "an LZMA1 entry has invalid lengths")
    zero = [entry("a", b"", LZMA1, lzma1_props(4096) + b"\0" * 5)]
    fail("zoz_lzma_zero.pack", zozaver(zero), 1, CORRUPT, "pack-index", "an LZMA1 entry has invalid lengths")
    fail("zoz_file_dir.pack", zozaver(e2(("a", b"1"), ("a/b", b"2"))), 1, CORRUPT, "pack-index",
         "an archive path is both a file and a directory")
    fail("zoz_version.pack", zozaver(e2(("a", b"1")), {"version": 2}), 1, CORRUPT, "pack-header",
         "the TUZ pack header version, size, flags, or reserved fields are invalid")
    nflags = e2(("a", b"1"))
    nflags[0]["flags"] = 1
    fail("nvo_flags.pack", nvopack(nflags), 2, CORRUPT, "pack-index", "the NVOPACK entry flags are not zero")
    fail("nvo_start.pack", nvopack(e2(("a", b"1")), start=5), 2, CORRUPT, "pack-trailer",
         "the NVOPACK trailer is invalid for the supplied range")
    fail("nvo_unsorted.pack", nvopack(unsorted), 2, CORRUPT, "pack-index",
         "archive paths are duplicated or not strictly sorted")
    ngap = e2(("a", b"12"), ("b", b"34"))
    ngap[1]["offset"] = 64 + 1
    fail("nvo_overlap.pack", nvopack(ngap), 2, CORRUPT, "pack-index",
         "the NVOPACK index does not exactly describe the data region")
    fail("nvo_count_high.pack", nvopack(e2(("a", b"12")), tweak={"count": 2}), 2, CORRUPT, "pack-index",
         "the NVOPACK index record is truncated")

    # Archives appended to a copy of an executable.
    with open(exe, "rb") as f:
        program = f.read()
    ok("app_zoz.bin", program + zoz, 1)
    ok("app_nvo.bin", program + nvopack(basic, start=len(program)), 2)
    ok("app_none.bin", program, 0)
    shutil.copymode(exe, os.path.join(out, "app_zoz.bin"))

    with open(os.path.join(out, "cases.txt"), "w") as f:
        for c in cases:
            f.write("\t".join(str(x) for x in c) + "\n")
    with open(os.path.join(out, "entries.txt"), "w") as f:
        for e in basic:
            f.write("%s\t%d\t%s\n" % (e["path"].decode(), e["codec"], e["content"].hex()))
    # Raw streams for the decoder tests: with and without an end marker.
    sample = text(100000) + noise(20000, 3)
    write("sample.bin", sample)
    write("sample_marker.lzma1", lzma1_with_marker(sample))
    write("sample_nomarker.lzma1", lzma1_without_marker(sample[:20000]))


if __name__ == "__main__":
    main()
