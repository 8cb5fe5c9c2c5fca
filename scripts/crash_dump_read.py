#!/usr/bin/env python3
"""Reads a nuvo crash dump (layout in docs/crash-dump-format.md).

usage: crash_dump_read.py DUMP [--json]
Prints the header, the registers, the mapping count and the memory ranges;
--json prints one object instead (memory bytes left out, each range's
SHA-256 given). Exits 1 on a dump that does not follow the layout.
"""
import hashlib
import json
import mmap
import os
import struct
import sys

MAGIC = b"NUVODMP1"
HEADER = struct.Struct("<8sIIIiiIQIIqII")
SECTION = struct.Struct("<IIQ")
RANGE = struct.Struct("<QQQ")
REGISTERS = ["r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rdi", "rsi", "rbp", "rbx", "rdx",
             "rax", "rcx", "rsp", "rip", "eflags", "csgsfs", "err", "trapno", "oldmask", "cr2"]
SECTION_REGISTERS, SECTION_MAPS, SECTION_MEMORY, SECTION_END = 1, 2, 3, 0xFFFFFFFF
KINDS = {0: "normal", 2: "full"}


class DumpError(Exception):
    pass


def parse(data, digests=False):
    """The dump as a dict; raises DumpError where the layout is broken. Each
    memory range gives its offset in data (and its SHA-256 with digests)."""
    data = memoryview(data)
    if len(data) < HEADER.size:
        raise DumpError("shorter than the header")
    (magic, version, kind, flags, signal, si_code, code, fault, pid, tid, seconds, nanos,
     header_size) = HEADER.unpack_from(data, 0)
    if magic != MAGIC or version != 1 or header_size != HEADER.size:
        raise DumpError("not a version 1 dump")
    if kind not in KINDS:
        raise DumpError("unknown kind %d" % kind)
    dump = {"kind": KINDS[kind], "flags": flags, "signal": signal, "si_code": si_code,
            "code": "%08x" % code, "fault_address": fault, "pid": pid, "tid": tid,
            "time": seconds + nanos / 1e9, "registers": None, "maps": None, "ranges": [],
            "complete": False}
    at = header_size
    while at < len(data):
        if at + SECTION.size > len(data):
            raise DumpError("section head cut at %d" % at)
        kind_of, _, length = SECTION.unpack_from(data, at)
        at += SECTION.size
        if at + length > len(data):
            raise DumpError("section %#x cut at %d" % (kind_of, at))
        body = data[at:at + length]
        if kind_of == SECTION_REGISTERS:
            values = struct.unpack("<%dQ" % (length // 8), body)
            dump["registers"] = dict(zip(REGISTERS, values))
        elif kind_of == SECTION_MAPS:
            dump["maps"] = bytes(body).decode("utf-8", "replace")
        elif kind_of == SECTION_MEMORY:
            address, size, unreadable = RANGE.unpack_from(body, 0)
            if RANGE.size + size != length:
                raise DumpError("range at %#x has %d bytes for %d" % (address, length - RANGE.size, size))
            entry = {"address": address, "size": size, "unreadable": unreadable, "offset": at + RANGE.size}
            if digests:
                entry["sha256"] = hashlib.sha256(body[RANGE.size:]).hexdigest()
            dump["ranges"].append(entry)
        elif kind_of == SECTION_END:
            dump["complete"] = True
            at += length
            break
        else:
            raise DumpError("unknown section %#x" % kind_of)
        at += length
    if (flags & 1) != (dump["registers"] is not None):
        raise DumpError("register flag and section disagree")
    if not dump["complete"]:
        raise DumpError("no end section")
    return dump


def load(path):
    """The dump file's bytes, mapped rather than read: full dumps are large."""
    with open(path, "rb") as f:
        if os.fstat(f.fileno()).st_size == 0:
            return b""
        return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        dump = parse(load(sys.argv[1]), digests="--json" in sys.argv[2:])
    except DumpError as e:
        print("crash_dump_read: %s" % e, file=sys.stderr)
        return 1
    if "--json" in sys.argv[2:]:
        print(json.dumps(dump))
        return 0
    print("kind %s, signal %d (si_code %d), code %s, fault address %#x" %
          (dump["kind"], dump["signal"], dump["si_code"], dump["code"], dump["fault_address"]))
    print("process %d, thread %d, time %.3f" % (dump["pid"], dump["tid"], dump["time"]))
    if dump["registers"]:
        for name, value in dump["registers"].items():
            print("  %-8s %#018x" % (name, value))
    print("%d mappings" % len((dump["maps"] or "").splitlines()))
    for r in dump["ranges"]:
        print("  range %#x +%d (%d unreadable)" % (r["address"], r["size"], r["unreadable"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
