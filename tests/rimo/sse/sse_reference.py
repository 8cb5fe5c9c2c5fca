#!/usr/bin/env python3
"""A plain reader of text/event-stream written from the WHATWG HTML rules
("Interpreting an event stream"), used as the peer of the parser's tests.

The stream is decoded as UTF-8 with replacement characters and one leading
BOM dropped, cut into lines at CR LF, CR or LF, and each complete line is
processed in order: an empty line dispatches, ":" starts a comment, otherwise
the field name runs to the first ":" and one blank after it is dropped from
the value; data, event, id (unless it holds NUL) and retry (ASCII digits
only) are the fields. A line or event still open at the end is discarded.

Input: one stream per line of stdin, hex-encoded. Output: for each stream a
line per dispatched event, "<type> <data> <last event id> <retry>" with the
three texts as UTF-8 in hex ("-" for empty) and the reconnection time in
decimal, then the line "end".

usage: sse_reference.py [--retry MS] < streams
"""
import re
import sys

DIGITS = re.compile(r'[0-9]+')


def read(stream, retry):
    text = stream.decode('utf-8', errors='replace')
    if text.startswith('\ufeff'):
        text = text[1:]
    lines = re.split(r'\r\n|\r|\n', text)
    lines.pop()  # what follows the last line end is not a line
    events, data, kind, last_id = [], '', '', ''
    for line in lines:
        if line == '':
            if data:
                events.append((kind or 'message', data[:-1] if data.endswith('\n') else data, last_id, retry))
            data, kind = '', ''
            continue
        if line.startswith(':'):
            continue
        name, colon, value = line.partition(':')
        if colon and value.startswith(' '):
            value = value[1:]
        if name == 'data':
            data += value + '\n'
        elif name == 'event':
            kind = value
        elif name == 'id':
            if '\0' not in value:
                last_id = value
        elif name == 'retry':
            if DIGITS.fullmatch(value):
                retry = int(value)
    return events


def hexed(text):
    return text.encode('utf-8').hex() or '-'


def main():
    retry = 3000
    if sys.argv[1:2] == ['--retry']:
        retry = int(sys.argv[2])
    out = sys.stdout
    for line in sys.stdin:
        for kind, data, last_id, ms in read(bytes.fromhex(line.strip()), retry):
            out.write(f'{hexed(kind)} {hexed(data)} {hexed(last_id)} {ms}\n')
        out.write('end\n')


if __name__ == '__main__':
    main()
