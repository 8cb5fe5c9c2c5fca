#!/usr/bin/env python3
"""Includes point down only. Every area of the runtime (a directory under
lib/tuz/src) has a rank in AREAS, lowest first; a file may include headers of
its own area and of lower ones, never of a higher one. A public header
(lib/<lib>/include/<lib>/*.h) and a header of the host's interface
(lib/tuz/host/*.h) belong to the area that defines the functions it declares.
Across libraries the same holds with LIBS: an SDK library builds on the ones
before it, and no library reaches into the host (src/). Inside the host the
folders of src/core rank by HOST_FOLDERS the same way.

usage: check_layers.py SOURCE_DIR
"""
import collections
import os
import re
import sys

# Lowest first: the order the runtime builds up in.
AREAS = [
    'platform',
    'core',
    'memory',
    'hash',
    'text',
    'number',
    'containers',
    'time',
    'concurrency',
    'files',
    'io',
    'console',
    'process',
    'values',
    'json',
    'template',
    'ident',
    'regex',
    'pattern',
    'log',
    'compress',
    'http',
    'net',
    'crypto',
    'asn1',
    'x509',
    'tls',
    'websocket',
    'web',
    'host',
]

# The host's folders under src/core, lowest first; headers directly in
# src/core are shared by all of them.
HOST_FOLDERS = ['compile', 'pack', 'serve', 'http', 'start']

# Declarations every area builds on: the base types, the allocator that all
# library code allocates through, and the forward declarations of types
# several libraries name.
FOUNDATION = {'tuz/core.h', 'tuz/memory.h', 'tuz/forward.h'}

# Headers without functions of their own, placed by hand.
HEADER_AREAS = {'tuz_pack_layout.h': 'files', 'tuz/tls.h': 'tls'}

# SDK libraries, lowest first: each may include the public headers of the
# ones before it.
LIBS = ['tuz', 'rimo', 'plov', 'nuvo-image', 'pova', 'pova-session', 'tarn', 'dasko']

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
DECLARED = re.compile(r'\b([A-Za-z_]\w*)\s*\(')
DEFINED = re.compile(r'^[A-Za-z_][^;\n(]*?\b([A-Za-z_]\w*)\([^;{]*?\)\s*(?:noexcept\s*)?\{', re.M | re.S)
COMMENT = re.compile(r'/\*.*?\*/|//[^\n]*', re.S)

root = os.path.abspath(sys.argv[1])
failures = []


def read(path):
    with open(path, errors='replace') as f:
        return f.read()


def walk(top, exts=('.h', '.cpp', '.c')):
    for d, _, files in os.walk(top):
        for name in sorted(files):
            if name.endswith(exts):
                yield os.path.join(d, name)


def rank_of(name, order, what):
    if name not in order:
        failures.append(f'{what} "{name}" has no rank: add it to {"AREAS" if order is AREAS else "HOST_FOLDERS" if order is HOST_FOLDERS else "LIBS"} in '
                        f'{os.path.basename(__file__)}')
        return None
    return order.index(name)


def header_areas(src, dirs):
    """Maps each header under dirs (as included) to the area whose sources
    define most of the functions it declares."""
    defined = collections.defaultdict(set)
    for path in walk(src, ('.cpp', '.c')):
        area = os.path.relpath(path, src).split(os.sep)[0]
        for name in DEFINED.findall(COMMENT.sub('', read(path))):
            defined[name].add(area)
    out = {}
    for base, prefix in dirs:
        if not os.path.isdir(base):
            continue
        for path in walk(base, ('.h',)):
            rel = os.path.relpath(path, base)
            key = prefix + rel
            if rel in HEADER_AREAS:
                out[key] = HEADER_AREAS[rel]
                continue
            votes = collections.Counter()
            for name in DECLARED.findall(COMMENT.sub('', read(path))):
                votes.update(defined.get(name, ()))
            if votes:
                out[key] = votes.most_common(1)[0][0]
            elif key not in FOUNDATION:
                failures.append(f'{os.path.relpath(path, root)} declares no function defined under '
                                f'{os.path.relpath(src, root)}: place it in HEADER_AREAS')
    return out


def check_areas(lib):
    base = os.path.join(root, 'lib', lib)
    src = os.path.join(base, 'src')
    pub = os.path.join(base, 'include')
    host = os.path.join(base, 'host')
    owner = header_areas(src, [(pub, ''), (host, '')])
    areas = sorted(os.listdir(src))
    ranks = {a: rank_of(a, AREAS, 'area') for a in areas}
    files = [(p, os.path.relpath(p, src).split(os.sep)[0]) for p in walk(src)]
    files += [(p, owner.get(os.path.relpath(p, pub))) for p in walk(pub, ('.h',))]
    files += [(p, owner.get(os.path.relpath(p, host))) for p in walk(host, ('.h',))]
    for path, area in files:
        if area is None or ranks.get(area, rank_of(area, AREAS, 'area')) is None:
            continue
        for quote, target in INCLUDE.findall(read(path)):
            if target in FOUNDATION:
                continue
            # Private headers are quoted ("net/stream_internal.h"); <net/if.h> is the system's.
            first = target.split('/')[0]
            to = owner.get(target) or (first if quote == '"' and first in areas and '/' in target else None)
            if to is None or to == area or ranks.get(to) is None:
                continue
            if ranks[to] > ranks[area]:
                failures.append(f'{os.path.relpath(path, root)}: includes {target} of "{to}", which sits above '
                                f'"{area}"')


def check_libs():
    libs = sorted(d for d in os.listdir(os.path.join(root, 'lib')) if os.path.isdir(os.path.join(root, 'lib', d)))
    ranks = {lib: rank_of(lib, LIBS, 'library') for lib in libs}
    host_src = os.path.join(root, 'src')
    for lib in libs:
        if ranks[lib] is None:
            continue
        base = os.path.join(root, 'lib', lib)
        own_src = os.path.join(base, 'src')
        for path in walk(base):
            here = os.path.dirname(path)
            for quote, target in INCLUDE.findall(read(path)):
                first = target.split('/')[0]
                if first in ranks and first != lib and os.path.isdir(os.path.join(root, 'lib', first, 'include')):
                    if ranks[first] is None or ranks[first] > ranks[lib]:
                        failures.append(f'{os.path.relpath(path, root)}: includes {target} of the library '
                                        f'"{first}", which sits above "{lib}"')
                    continue
                # Quoted includes resolve beside the file, then in the
                # library's own source tree; what lands in the host is refused.
                candidates = [os.path.join(here, target)] if quote == '"' else []
                candidates.append(os.path.join(own_src, target))
                found = next((os.path.realpath(c) for c in candidates if os.path.exists(c)), None)
                in_host = found and found.startswith(host_src + os.sep)
                if in_host or (not found and os.path.exists(os.path.join(host_src, target))):
                    failures.append(f'{os.path.relpath(path, root)}: includes {target} from the host (src/)')


def check_host():
    core = os.path.join(root, 'src', 'core')
    folders = sorted(d for d in os.listdir(core) if os.path.isdir(os.path.join(core, d)))
    ranks = {d: rank_of(d, HOST_FOLDERS, 'host folder') for d in folders}
    for d in folders:
        if ranks[d] is None:
            continue
        for path in walk(os.path.join(core, d)):
            for quote, target in INCLUDE.findall(read(path)):
                parts = target.split('/')
                if quote != '"' or len(parts) < 3 or parts[0] != 'core' or parts[1] not in ranks:
                    continue
                to = parts[1]
                if ranks[to] is not None and ranks[to] > ranks[d]:
                    failures.append(f'{os.path.relpath(path, root)}: includes {target} of the host folder "{to}", '
                                    f'which sits above "{d}"')


check_libs()
check_areas('tuz')
check_host()
if failures:
    print(f'{len(failures)} include(s) against the layers:')
    print('\n'.join(failures))
    sys.exit(1)
print('includes point down only')
