#!/usr/bin/env python3
"""Reference answers for DAILY and WEEKLY schedule recurrences in a named
zone, by brute force over calendar days with zoneinfo (stdlib only).

usage: schedule_oracle.py ZONE SEED COUNT

Prints one case a line:
  frequency interval start_us weekday_mask fold after_us expected_us
with frequency 3 (daily) or 4 (weekly), fold 0 (earlier) or 1 (later) and
expected 0 when no occurrence follows. Cases cluster around the zone's
daylight-saving changes, where wall times are skipped or repeated.
"""
import random
import sys
from datetime import date, datetime, time, timedelta, timezone
from zoneinfo import ZoneInfo

EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
US = timedelta(microseconds=1)


def to_us(aware):
    return (aware - EPOCH) // US


def from_us(us, zone):
    return (EPOCH + timedelta(microseconds=us)).astimezone(zone)


def wall_instant(day, wall, fold, zone):
    """The instant of a local wall time on a day, None inside a gap."""
    naive = datetime.combine(day, wall)
    aware = naive.replace(tzinfo=zone, fold=fold)
    back = aware.astimezone(timezone.utc).astimezone(zone).replace(tzinfo=None)
    if back != naive:
        return None
    return to_us(aware)


def sunday_index(day):
    return (day.weekday() + 1) % 7


def expected(zone, frequency, interval, start_us, mask, fold, after_us):
    start = from_us(start_us, zone)
    wall = time(start.hour, start.minute, start.second, start.microsecond)
    start_date = start.date()
    after_date = from_us(max(after_us, 0), zone).date()
    if frequency == 3:
        allowed = lambda d: (d - start_date).days % interval == 0
        first = start_date
    else:
        if mask == 0:
            mask = 1 << sunday_index(start_date)
        origin = start_date - timedelta(days=sunday_index(start_date))
        allowed = lambda d: (mask >> sunday_index(d)) & 1 and ((d - origin).days // 7) % interval == 0
        first = origin
    day = max(first, after_date - timedelta(days=2))
    for _ in range(60 * interval):
        if allowed(day):
            instant = wall_instant(day, wall, fold, zone)
            if instant is not None and instant >= start_us and instant > after_us:
                return instant
        day += timedelta(days=1)
    raise SystemExit("no occurrence within the search window")


def transitions(zone, year):
    """UTC microseconds of the zone's offset changes in a year."""
    found = []
    t = datetime(year, 1, 1, tzinfo=timezone.utc)
    offset = t.astimezone(zone).utcoffset()
    while t.year == year:
        n = t + timedelta(hours=1)
        o = n.astimezone(zone).utcoffset()
        if o != offset:
            found.append(to_us(n))
            offset = o
        t = n
    return found


def main():
    zone = ZoneInfo(sys.argv[1])
    rng = random.Random(int(sys.argv[2]))
    count = int(sys.argv[3])
    changes = {y: transitions(zone, y) for y in range(2015, 2036)}
    for _ in range(count):
        frequency = rng.choice((3, 4))
        interval = rng.choice((1, 1, 1, 2, 3))
        year = rng.randrange(2015, 2034)
        change = rng.choice(changes[year])
        # Starts near a change at an hour that is often skipped or repeated.
        start_day = from_us(change, zone).date() - timedelta(days=rng.randrange(0, 30))
        hour = rng.choice((0, 1, 2, 2, 2, 3, 4, 12, 23))
        wall = time(hour, rng.choice((0, 15, 30, 59)), rng.randrange(60),
                    rng.choice((0, 0, rng.randrange(1000000))))
        start_fold = rng.randrange(2)
        start = datetime.combine(start_day, wall).replace(tzinfo=zone, fold=start_fold)
        start_us = to_us(start)
        # After instants land near the same or a later change.
        target = rng.choice(changes[year] + changes[year + 1])
        after_us = target + rng.randrange(-4 * 86400, 4 * 86400) * 1000000 + rng.randrange(1000000)
        if rng.random() < 0.1:
            after_us = start_us - rng.randrange(0, 3)
        mask = rng.randrange(128) if frequency == 4 and rng.random() < 0.6 else 0
        fold = rng.randrange(2)
        print(frequency, interval, start_us, mask, fold, after_us,
              expected(zone, frequency, interval, start_us, mask, fold, after_us))


if __name__ == "__main__":
    main()
