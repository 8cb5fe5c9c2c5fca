#!/usr/bin/env python3
"""The URL test's python peer: reads hex-encoded URLs a line, splits each
with urllib.parse.urlsplit and prints a line of hex-encoded fields: scheme,
netloc, path, query, fragment, hostname, port, username, password; "-" for
None, "E" for a field that raised, and "E" alone when the split raised."""
import sys
from urllib.parse import urlsplit


def enc(value):
    if value is None:
        return '-'
    return str(value).encode('latin-1').hex() or '='


for line in sys.stdin:
    url = bytes.fromhex(line.strip()).decode('latin-1')
    try:
        u = urlsplit(url)
    except ValueError:
        print('E')
        continue
    fields = [u.scheme, u.netloc, u.path, u.query, u.fragment]
    for name in ('hostname', 'port', 'username', 'password'):
        try:
            fields.append(getattr(u, name))
        except ValueError:
            fields.append(ValueError)
    print(' '.join('E' if f is ValueError else enc(f) for f in fields))
