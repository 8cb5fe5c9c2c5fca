#!/usr/bin/env python3
"""Random instants across years 1..9999 with their calendar facts computed by
Python's datetime, one case a line, for the calendar cross-check.

usage: make_calendar_cases.py OUT [COUNT] [SEED]
line: t y mo d h mi s ms weekday0sun yearday isoY isoW isoD months t+months days_to_next unix
"""
import calendar
import random
import sys
from datetime import datetime, timedelta, timezone

ORIGIN = datetime(1, 1, 1, tzinfo=timezone.utc)
MS = timedelta(milliseconds=1)
LOW = 0
HIGH = (datetime(9999, 12, 31, 23, 59, 59, 999000, tzinfo=timezone.utc) - ORIGIN) // MS


def to_xtime(dt):
    return (dt - ORIGIN) // MS


def add_months(dt, months):
    total = dt.year * 12 + (dt.month - 1) + months
    year, month = divmod(total, 12)
    month += 1
    if not 1 <= year <= 9999:
        return None
    day = min(dt.day, calendar.monthrange(year, month)[1])
    return dt.replace(year=year, month=month, day=day)


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 20240310)
    with open(out, "w") as f:
        for _ in range(count):
            t = rng.randint(LOW, HIGH)
            other = rng.randint(LOW, HIGH)
            dt = ORIGIN + t * MS
            iso = dt.isocalendar()
            months = rng.randint(-240, 240)
            moved = add_months(dt, months)
            moved_t = to_xtime(moved) if moved else "x"
            days = (ORIGIN + other * MS - dt) // timedelta(days=1)
            days = int(days) if days >= 0 else -int((dt - (ORIGIN + other * MS)) // timedelta(days=1))
            unix = (dt - datetime(1970, 1, 1, tzinfo=timezone.utc)) // timedelta(seconds=1)
            f.write(
                f"{t} {dt.year} {dt.month} {dt.day} {dt.hour} {dt.minute} {dt.second} "
                f"{dt.microsecond // 1000} {dt.isoweekday() % 7} {dt.timetuple().tm_yday} "
                f"{iso[0]} {iso[1]} {iso[2]} {months} {moved_t} {other} {days} {unix}\n")


if __name__ == "__main__":
    main()
