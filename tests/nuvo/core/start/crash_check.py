#!/usr/bin/env python3
"""Checks a crash dump and its summary against each other and the fault the
test caused, through the committed reader (scripts/crash_dump_read.py).

usage: crash_check.py DUMP SUMMARY CODE SIGNAL KIND
Prints "ok", or one line per disagreement.
"""
import datetime
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "scripts"))
import crash_dump_read  # noqa: E402

SUMMARY = re.compile(r"code=([0-9a-f]{8}) thread=(\d+) flags=00000000 addr=(0x[0-9a-f]+)\r\n"
                     r"rip/pc=(0x[0-9a-f]+) rsp/sp=(0x[0-9a-f]+)\r\n\Z")
NAME = re.compile(r"crash_(\d+)_(\d{8}_\d{6})\.dmp\Z")


def check(dump_path, summary_path, code, signal, kind):
    problems = []
    dump = crash_dump_read.parse(crash_dump_read.load(dump_path))
    with open(summary_path, "rb") as f:
        summary = f.read().decode()
    m = SUMMARY.match(summary)
    if not m:
        return ["summary %r" % summary]
    s_code, s_thread, s_addr, s_ip, s_sp = m.groups()
    # "any": the full dump, or the normal one written when the full one ran
    # out of time; either is then checked as what it is.
    if kind == "any" and dump["kind"] in ("full", "normal"):
        kind = dump["kind"]
    ip, sp = int(s_ip, 16), int(s_sp, 16)
    name = NAME.search(os.path.basename(dump_path))
    expect = {"code": (dump["code"], code), "summary code": (s_code, code), "signal": (dump["signal"], signal),
              "kind": (dump["kind"], kind), "thread": (dump["tid"], int(s_thread)),
              "addr is rip": (s_addr, s_ip), "pid in name": (dump["pid"], int(name.group(1)) if name else -1)}
    # The name's UTC time, computed without the C library, agrees with the
    # header's seconds (taken a moment later).
    if name:
        named = datetime.datetime.strptime(name.group(2), "%Y%m%d_%H%M%S").replace(tzinfo=datetime.timezone.utc)
        if not 0 <= dump["time"] - named.timestamp() < 60:
            problems.append("name time %s, header time %s" % (name.group(2), dump["time"]))
    if kind == "full":
        regs = dump["registers"] or {}
        expect["rip"] = (regs.get("rip"), ip)
        expect["rsp"] = (regs.get("rsp"), sp)
    for what, (got, want) in expect.items():
        if got != want:
            problems.append("%s: %r, expected %r" % (what, got, want))
    # An overflow's stack pointer may already lie below the stack's mapping:
    # then the range starts just above it.
    near = 65536 if code == "c00000fd" else 0
    if not any(r["address"] <= sp + near and sp < r["address"] + r["size"] for r in dump["ranges"]):
        problems.append("no memory range holds the stack pointer %#x" % sp)
    starts = {line.split("-")[0] for line in dump["maps"].splitlines()}
    if kind == "full" and any("%08x" % r["address"] not in starts for r in dump["ranges"]):
        problems.append("a full dump's range is no mapping of the maps text")
    return problems


def main():
    try:
        problems = check(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    except crash_dump_read.DumpError as e:
        problems = ["dump: %s" % e]
    print("\n".join(problems) if problems else "ok")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
