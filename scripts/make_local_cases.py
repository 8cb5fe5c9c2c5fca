#!/usr/bin/env python3
"""Local-time facts of one zone from Python's zoneinfo, for the local-time
cross-check.

usage: make_local_cases.py OUT ZONE YEAR
lines:
  S t y mo d h mi s offset            local split of the instant t (every 30 min)
  W y mo d h mi kind earlier later    wall time -> instants; kind is ok, gap or fold
"""
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

ORIGIN = datetime(1, 1, 1, tzinfo=timezone.utc)
MS = timedelta(milliseconds=1)


def to_xtime(dt):
    return (dt.astimezone(timezone.utc) - ORIGIN) // MS


def main():
    out, zone, year = sys.argv[1], ZoneInfo(sys.argv[2]), int(sys.argv[3])
    with open(out, "w") as f:
        t = datetime(year, 1, 1, tzinfo=timezone.utc)
        end = datetime(year + 1, 1, 1, tzinfo=timezone.utc)
        while t < end:
            local = t.astimezone(zone)
            offset = int(local.utcoffset().total_seconds())
            f.write(f"S {to_xtime(t)} {local.year} {local.month} {local.day} {local.hour} "
                    f"{local.minute} {local.second} {offset}\n")
            t += timedelta(minutes=30)
        wall = datetime(year, 1, 1)
        while wall.year == year:
            a = wall.replace(tzinfo=zone, fold=0)
            b = wall.replace(tzinfo=zone, fold=1)
            ta, tb = to_xtime(a), to_xtime(b)
            back = a.astimezone(timezone.utc).astimezone(zone).replace(tzinfo=None)
            if back != wall:
                kind = "gap"
            elif ta != tb:
                kind = "fold"
            else:
                kind = "ok"
            f.write(f"W {wall.year} {wall.month} {wall.day} {wall.hour} {wall.minute} {kind} "
                    f"{min(ta, tb)} {max(ta, tb)}\n")
            wall += timedelta(minutes=30)


if __name__ == "__main__":
    main()
