#!/usr/bin/env python3
"""The python3 side of the jeda peer test. Each line of FILE holds a jeda
text and the hex of its 24 bytes: the text must decode to those bytes with
base64.b64decode once its alphabet is translated to the standard one, and
sorting by text bytes, by python's str order and by the identifier bytes
must agree. Problems are printed on lines starting with FAIL; the last line
is "checked N".

jeda_peers.py FILE
"""
import base64
import sys

OURS = '-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz'
STANDARD = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'


def main():
    table = str.maketrans(OURS, STANDARD)
    with open(sys.argv[1], encoding='ascii') as f:
        rows = [line.split() for line in f.read().splitlines()]
    checked = 0
    for text, hexed in rows:
        raw = base64.b64decode(text.translate(table), validate=True)
        if raw.hex() != hexed:
            print('FAIL', text, 'decodes to', raw.hex(), 'not', hexed)
        checked += 1
    by_bytes = sorted(rows, key=lambda r: bytes.fromhex(r[1]))
    if sorted(rows, key=lambda r: r[0].encode('ascii')) != by_bytes or sorted(rows) != by_bytes:
        print('FAIL text order and byte order differ')
    print('checked', checked)


if __name__ == '__main__':
    main()
