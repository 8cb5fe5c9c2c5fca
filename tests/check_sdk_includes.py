#!/usr/bin/env python3
"""An SDK library builds against the runtime's public headers only: among
the include directories of each library target (what it links passes on
included) the runtime contributes lib/tuz/include alone, nothing of the host
(src/, sdk/) appears, and of another library only its include/ directory.

The list is written by CMake at the end of configuration, one target a line:
NAME<TAB>SOURCE_DIR<TAB>DIR;DIR;...

usage: check_sdk_includes.py SOURCE_DIR LIST
"""
import os
import sys

root = os.path.realpath(sys.argv[1])
lib_root = os.path.join(root, 'lib')


def allowed(directory, own):
    """None when the target may see directory, else the reason it may not."""
    d = os.path.realpath(directory)
    if d == own or d.startswith(own + os.sep):
        return None
    if not d.startswith(root + os.sep):
        return None  # the system's and the build's own directories
    if d.startswith(lib_root + os.sep):
        parts = os.path.relpath(d, lib_root).split(os.sep)
        if len(parts) >= 2 and parts[1] == 'include':
            return None
        return f'a private directory of the library "{parts[0]}"'
    if os.path.relpath(d, root).split(os.sep)[0] in ('src', 'sdk'):
        return 'the host'
    return 'a directory outside lib/*/include'


failures, count = [], 0
with open(sys.argv[2]) as f:
    for line in f:
        line = line.rstrip('\n')
        if not line:
            continue
        name, source, dirs = line.split('\t')
        count += 1
        own = os.path.realpath(source)
        for d in filter(None, dirs.split(';')):
            reason = allowed(d, own)
            if reason:
                failures.append(f'{name}: includes {d} ({reason})')
if failures:
    print('SDK libraries may include the runtime\'s public headers only:')
    print('\n'.join(failures))
    sys.exit(1)
print(f'{count} SDK librar{"y" if count == 1 else "ies"}: public runtime headers only')
