#!/usr/bin/env python3
"""Archives for the host's tests, built and read independently of the host
with struct, zlib and lzma (the layout helpers of make_pack_fixtures.py).

usage: host_archives.py build OUT BASE KIND
         OUT = BASE + an archive of KIND (see KINDS), mode 0755
       host_archives.py check PACKED BASE SITE
         reads every header, index and trailer field of a `nuvo pack`
         output and every entry (raw LZMA1 after 5 property bytes), and
         compares them with BASE and the files of SITE
"""
import lzma
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "scripts"))
from make_pack_fixtures import LZMA1, STORE, entry, nvopack, zozaver  # noqa: E402

CONFIG = b'{"services": [], "engine": {"workers": 1}}'


def site_entries():
    return [entry("nuvo.json", CONFIG), entry("www/index.html", b"<p>archive</p>" * 40, codec=LZMA1)]


def corrupt_index(base_size):
    data = bytearray(zozaver(site_entries()))
    index_off = struct.unpack_from("<Q", data, 40)[0]
    data[index_off + 40] ^= 0x20  # first path byte: the index CRC no longer matches
    return bytes(data)


def trailer(size_field):
    return b"TUZPEND\0" + struct.pack("<QQII", size_field, 0, 0, 0)


def legacy_trailer(start):
    return b"NVOPACK\0" + struct.pack("<QII", start, 0, 0)


KINDS = {
    "zoz": lambda n: zozaver(site_entries()),
    "legacy": lambda n: nvopack(site_entries(), start=n),
    "size111": lambda n: b"\0" * 200 + trailer(111),
    "size-past": lambda n: trailer(n + 33),
    "size-wrap": lambda n: trailer(2**64 - 16),
    "not-header": lambda n: b"\0" * 200 + trailer(232),
    "legacy-short": lambda n: b"\0" * 63 + legacy_trailer(n),
    "legacy-wrap": lambda n: b"\0" * 100 + legacy_trailer(2**64 - 8),
    "legacy-not-header": lambda n: b"\0" * 100 + legacy_trailer(n),
    "bad-index": corrupt_index,
}


def build(out, base, kind):
    data = open(base, "rb").read()
    with open(out, "wb") as f:
        f.write(data + KINDS[kind](len(data)))
    os.chmod(out, 0o755)


def fail(message):
    print("check failed:", message)
    sys.exit(1)


def check(packed, base, site):
    blob = open(packed, "rb").read()
    base_bytes = open(base, "rb").read()
    magic, total, zero16, meta_crc, zero28 = struct.unpack("<8sQQII", blob[-32:])
    if magic != b"TUZPEND\0" or zero16 or zero28:
        fail("trailer")
    start = len(blob) - total
    if blob[:start] != base_bytes:
        fail("base bytes differ")
    header = blob[start:start + 80]
    (hmagic, version, flags, hsize, zero, count, data_off, data_size, index_off, index_size, total2, decoded,
     index_crc, zero76) = struct.unpack("<8sHHIIIQQQQQQII", header)
    if (hmagic, version, flags, hsize, zero, data_off, zero76) != (b"ZOZAVER\0", 1, 0, 80, 0, 80, 0):
        fail("header constants")
    if index_off != 80 + data_size or total2 != total or total != data_size + index_size + 112:
        fail("header sizes")
    if meta_crc != zlib.crc32(blob[-32:-8] + header) & 0xFFFFFFFF:
        fail("trailer crc")
    index = blob[start + index_off:start + index_off + index_size]
    if index_crc != zlib.crc32(index) & 0xFFFFFFFF:
        fail("index crc")
    files = {}
    for root, _, names in os.walk(site):
        for name in names:
            full = os.path.join(root, name)
            files[os.path.relpath(full, site).encode()] = open(full, "rb").read()
    pos, paths, expect_off, total_decoded = 0, [], 80, 0
    for _ in range(count):
        plen, codec, r1, r2, off, stored, size, crc, r3 = struct.unpack_from("<HBBIQQQII", index, pos)
        path = index[pos + 40:pos + 40 + plen]
        pos += 40 + plen
        if r1 or r2 or r3 or off != expect_off:
            fail("record fields of %r" % path)
        expect_off += stored
        raw = blob[start + off:start + off + stored]
        if codec == STORE:
            content = raw
        elif codec == LZMA1:
            props = raw[0]
            dict_size = struct.unpack_from("<I", raw, 1)[0]
            if props != 93 or size <= 64 or stored >= size:
                fail("lzma entry %r" % path)
            filt = {"id": lzma.FILTER_LZMA1, "lc": 3, "lp": 0, "pb": 2, "dict_size": dict_size}
            content = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[filt]).decompress(raw[5:], max_length=size)
        else:
            fail("codec")
        if len(content) != size or zlib.crc32(content) & 0xFFFFFFFF != crc or files.get(path) != content:
            fail("content of %r" % path)
        total_decoded += size
        paths.append(path)
    if pos != index_size or paths != sorted(files) or expect_off - 80 != data_size or decoded != total_decoded:
        fail("index order or totals")
    print("ok", count)


if __name__ == "__main__":
    if sys.argv[1] == "build":
        build(*sys.argv[2:5])
    else:
        check(*sys.argv[2:5])
