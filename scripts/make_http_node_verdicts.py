#!/usr/bin/env python3
"""Writes node's verdicts on every byte as an HTTP field name (token) and as a
field value: http.validateHeaderName and http.validateHeaderValue, run once
on a machine with node; the output is committed, so the test needs no node.

usage: make_http_node_verdicts.py OUT
Each line: byte name-ok value-ok (0 or 1); bytes 0x80..0xFF are passed as the
Latin-1 characters node maps them to on the wire.
"""
import subprocess
import sys

SCRIPT = r"""
const http = require('http');
const ok = (f) => { try { f(); return 1; } catch (e) { return 0; } };
const lines = [];
for (let b = 0; b < 256; b++) {
  const c = String.fromCharCode(b);
  lines.push(`${b} ${ok(() => http.validateHeaderName(c))} ${ok(() => http.validateHeaderValue('x', 'a' + c + 'b'))}`);
}
process.stdout.write(lines.join('\n') + '\n');
"""


def main():
    out = subprocess.run(['node', '-e', SCRIPT], check=True, capture_output=True, text=True).stdout
    version = subprocess.run(['node', '--version'], check=True, capture_output=True, text=True).stdout.strip()
    with open(sys.argv[1], 'w') as f:
        f.write(f'# node {version}: byte name-ok value-ok\n')
        f.write(out)


if __name__ == '__main__':
    main()
