#!/usr/bin/env python3
"""A library exports its API and nothing else: hosted programs are linked
against the running process, so every other global name could collide with
an application's own.

Every global symbol an archive defines (nm -g --defined-only) must be a
mangled C++ name (_Z...), start with one of the library's prefixes, or be a
name its public headers declare (the x... type names). Sanitizer builds add
"__odr_asan.NAME" companions for non-inline globals: those are refused too,
so shared tables are inline variables or live in one file.

usage: check_exports.py NM ARCHIVE INCLUDE_DIR PREFIX...
"""
import os
import re
import subprocess
import sys

nm, archive, include, prefixes = sys.argv[1], sys.argv[2], sys.argv[3], tuple(sys.argv[4:])

declared = set()
for root, _, files in os.walk(include):
    for name in files:
        if name.endswith('.h'):
            with open(os.path.join(root, name)) as f:
                declared.update(re.findall(r'\bx\w+', f.read()))

listing = subprocess.run([nm, '-g', '--defined-only', archive], capture_output=True, text=True, check=True).stdout
member, bad = '?', []
for line in listing.splitlines():
    if line.endswith(':'):
        member = line[:-1]
        continue
    fields = line.split()
    if len(fields) < 3:
        continue
    symbol = fields[2]
    if symbol.startswith('_Z') or symbol.startswith(prefixes) or symbol in declared:
        continue
    bad.append(f'{member}: {fields[1]} {symbol}')

if bad:
    print(f'{archive} defines {len(bad)} global symbol(s) outside {", ".join(prefixes)}, the declared x names and mangled C++ names:')
    print('\n'.join(bad))
    sys.exit(1)
print(f'{os.path.basename(archive)}: only the API is exported')
