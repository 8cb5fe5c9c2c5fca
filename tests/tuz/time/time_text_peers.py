#!/usr/bin/env python3
"""Peer side of the time text test. Reads lines "unix-ms offset-seconds
rfc3339 http-date" (tab-separated, the last two written by the runtime) and
prints, per line and tab-separated: Python's isoformat (milliseconds), its
email.utils HTTP-date, its strftime of the format given as argv[1] (C locale),
then the Unix milliseconds and offset Python reads from our RFC 3339 text and
the Unix seconds it reads from our HTTP-date."""
import datetime
import email.utils
import sys

EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
MS = datetime.timedelta(milliseconds=1)
fmt = sys.argv[1]
out = []
for line in sys.stdin:
    ms, offset, rfc, http = line.rstrip('\n').split('\t')
    ms, offset = int(ms), int(offset)
    zone = datetime.timezone(datetime.timedelta(seconds=offset))
    local = (EPOCH + ms * MS).astimezone(zone)
    ours = datetime.datetime.fromisoformat(rfc)
    out.append('\t'.join([
        local.isoformat(timespec='milliseconds'),
        email.utils.formatdate(ms // 1000, usegmt=True),
        local.strftime(fmt),
        str((ours - EPOCH) // MS),
        str(int(ours.utcoffset().total_seconds())),
        str(int(email.utils.parsedate_to_datetime(http).timestamp())),
    ]))
print('\n'.join(out))
