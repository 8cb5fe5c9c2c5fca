#!/usr/bin/env python3
"""An executable that is copied to other machines may load glibc's own
libraries only: ldd must list nothing else, and nothing it cannot find.

usage: check_deps.py EXECUTABLE
"""
import re
import subprocess
import sys

GLIBC = {'linux-vdso.so.1', 'ld-linux-x86-64.so.2', 'libc.so.6', 'libm.so.6', 'libpthread.so.0', 'libdl.so.2',
         'librt.so.1'}

exe = sys.argv[1]
r = subprocess.run(['ldd', exe], capture_output=True, text=True)
out = r.stdout + r.stderr
if 'statically linked' in out:
    print(f'{exe}: statically linked')
    sys.exit(0)
if r.returncode != 0:
    print(f'ldd {exe} failed:\n{out}')
    sys.exit(1)

bad = []
for line in r.stdout.splitlines():
    line = line.strip()
    if not line:
        continue
    name = line.split()[0]
    soname = name.rsplit('/', 1)[-1]
    if 'not found' in line or soname not in GLIBC:
        bad.append(line)
if bad:
    print(f'{exe} needs libraries beyond glibc:\n  ' + '\n  '.join(bad))
    sys.exit(1)
names = sorted(re.findall(r'^\s*(\S+)', r.stdout, re.M))
print(f'{exe}: glibc only ({", ".join(n.rsplit("/", 1)[-1] for n in names)})')
