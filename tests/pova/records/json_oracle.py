#!/usr/bin/env python3
"""Judges raw JSON texts for the records' JSON test: one hex-encoded text a
line in, one verdict a line out: "0" not JSON, "1" a JSON value, "2" a JSON
object. A text must be UTF-8 first; NaN and Infinity are not JSON. As in
I-JSON (RFC 7493), which the runtime's reader follows, an escaped lone
surrogate and a number beyond the double range are refused too.

usage: json_oracle.py FILE
"""
import json
import math
import sys


def reject(name):
    raise ValueError(name)


def finite(text):
    value = float(text)
    if math.isinf(value):
        raise ValueError(text)
    return value


def strings(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for k, v in value.items():
            yield k
            yield from strings(v)
    elif isinstance(value, list):
        for v in value:
            yield from strings(v)


for line in open(sys.argv[1]):
    data = bytes.fromhex(line.strip())
    try:
        value = json.loads(data.decode('utf-8'), parse_constant=reject, parse_float=finite)
        for s in strings(value):
            s.encode('utf-8')
    except (UnicodeError, ValueError):
        print(0)
        continue
    print(2 if isinstance(value, dict) else 1)
