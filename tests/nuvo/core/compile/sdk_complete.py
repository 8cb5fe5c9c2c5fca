#!/usr/bin/env python3
"""The SDK is complete: every function a served header declares is registered
in exactly one of the tables a script's compiler gets (the runtime, host,
compiler, extension and C-library tables), and every registered name is
declared by a served header. A C file taking the address of every declared
function compiles through the SDK file system and relocates.

Names the compiler's own runtime library (libtcc1.a, linked into every
script) defines count as registered; <varargs.h>, which only refuses, is not
included.

usage: sdk_complete.py SDK_TABLES_TOOL NM LIBTCC1
"""
import collections
import os
import re
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../../../scripts'))
import make_sdk_symbols  # noqa: E402

tool, nm, libtcc1 = sys.argv[1:4]
env = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')


def run(*args):
    return subprocess.run([tool, *args], capture_output=True, text=True, env=env)


def declarations(text):
    """The functions and extern objects a header declares (not defines)."""
    for statement in make_sdk_symbols.file_scope(text).split(';'):
        s = ' '.join(statement.split())
        s = s.split('@')[-1].strip()
        if not s or s.startswith('typedef') or s.startswith('static'):
            continue
        m = re.match(r'^[^()]*?\b([A-Za-z_]\w*)\s*\((?!\s*\*).*\)(\s*__attribute__.*)?$', s)
        if m:
            yield m.group(1)
            continue
        m = re.match(r'^extern\b[^()]*?\b([A-Za-z_]\w*)$', s)
        if m:
            yield m.group(1)


listing = run('list')
if listing.returncode != 0:
    sys.exit(f'{tool} list failed:\n{listing.stderr}')
tables = collections.defaultdict(list)
macros = []
for line in listing.stdout.splitlines():
    table, name = line.split('\t')
    if table == 'macro':
        macros.append(name)
    else:
        tables[name].append(table)

symbols = subprocess.run([nm, '--defined-only', '-g', libtcc1], capture_output=True, text=True, check=True).stdout
runtime_library = {parts[2] for parts in map(str.split, symbols.splitlines()) if len(parts) == 3}

failures = []

# Feature macros: in this order (those of libraries not built left out), and
# an extension's macro exactly when its block is registered.
ORDER = ['NUVO_USE_POVA', 'NUVO_USE_POVA_SESSION', 'NUVO_USE_TARN'] + ['RIMO_FEATURE_' + f for f in (
    'HTTP_BODY', 'HTTP_CLIENT', 'HTTP_CLIENT_DECOMPRESS', 'HTTP_CLIENT_EASY', 'HTTP_CLIENT_EASY_FUTURE',
    'HTTP_CLIENT_FUTURE', 'HTTP_CLIENT_HTTPS', 'HTTP_CLIENT_POOL', 'HTTP_CLIENT_PREPARE', 'HTTP_CLIENT_PROXY',
    'HTTP_CLIENT_REDIRECT', 'HTTP_CLIENT_REQUEST', 'HTTP_CLIENT_RESPONSE', 'HTTP_CLIENT_STREAM', 'HTTP_CLIENT_TLS',
    'HTTP_EXCHANGE', 'HTTP_HEADERS', 'HTTP_SSE', 'HTTP_SSE_PARSER', 'URL')] + [
    'NUVO_USE_MD4C', 'NUVO_USE_PLOV', 'NUVO_USE_WEBVIEW', 'NUVO_USE_IMAGE', 'NUVO_USE_DASKO', 'TUZ_MODULE_ALL',
    'DASKO_MODULE_ALL'] + ['DASKO_FEATURE_RUDP_' + f for f in (
        'ACK', 'CONGESTION', 'COOKIE', 'CRYPTO', 'DATAGRAM', 'DISCOVERY', 'ENDPOINT', 'ENDPOINT_FUTURE', 'HANDSHAKE',
        'MESSAGE', 'NOISE', 'PUNCH', 'RECEIVE', 'SENT', 'SESSION', 'STUN', 'TIMING', 'TRANSMIT', 'WIRE')]
unknown = [m for m in macros if m not in ORDER]
if unknown:
    failures.append(f'feature macros outside the known list: {", ".join(unknown)}')
elif macros != sorted(macros, key=ORDER.index):
    failures.append(f'feature macros out of order: {", ".join(macros)}')
for macro, block in {'NUVO_USE_POVA': 'povaClientCreate', 'NUVO_USE_POVA_SESSION': 'povaSessionCreate',
                     'NUVO_USE_TARN': 'tarnRuntimeCreate', 'NUVO_USE_MD4C': 'md_html', 'NUVO_USE_PLOV': 'plovUrlEncode',
                     'NUVO_USE_WEBVIEW': 'nuvoWebviewAvailable', 'NUVO_USE_IMAGE': 'nuvoImageValidate',
                     'NUVO_USE_DASKO': 'tuzRudpEndpointBind'}.items():
    if (macro in macros) != ('extension' in tables.get(block, [])):
        failures.append(f'{macro} {"defined" if macro in macros else "missing"} but {block} '
                        f'{"registered" if block in tables else "not registered"}')
# Reliable UDP's module switches are all on with its block, those of
# modules still without a header included.
missing = [m for m in ORDER if m.startswith('DASKO_') and m not in macros]
if 'NUVO_USE_DASKO' in macros and missing:
    failures.append(f'NUVO_USE_DASKO defined without {", ".join(missing)}')
for name, where in sorted(tables.items()):
    if len(where) > 1:
        failures.append(f'{name}: registered in {", ".join(where)}')

with tempfile.TemporaryDirectory() as out:
    r = run('headers', out)
    if r.returncode != 0:
        sys.exit(f'{tool} headers failed:\n{r.stderr}')
    declared = {}
    includes = []
    for root, _, files in os.walk(out):
        for f in sorted(files):
            path = os.path.join(root, f)
            name = os.path.relpath(path, out)
            if name.endswith('/varargs.h'):
                continue
            includes.append(name.split('/', 1)[1] if name.startswith('nuvo/') else name[len('tcc/include/'):])
            with open(path, errors='replace') as h:
                for d in declarations(h.read()):
                    declared.setdefault(d, name)
    for name in sorted(set(declared) - set(tables) - runtime_library):
        failures.append(f'{name}: declared by {declared[name]} but registered nowhere')
    for name in sorted(set(tables) - set(declared)):
        failures.append(f'{name}: registered ({tables[name][0]}) but declared by no served header')

    # Every declared function's address, through the hook, relocated.
    objects = {'stdin', 'stdout', 'stderr'}
    source = ''.join(f'#include <{h}>\n' for h in sorted(includes))
    source += 'const void *nuvoSdkAddresses[] = {\n' + ''.join(
        f'    (const void *)&{n},\n' for n in sorted(declared) if n not in objects) + '};\n'
    program = os.path.join(out, 'addresses.c')
    with open(program, 'w') as f:
        f.write(source)
    r = run('compile', program)
    if r.returncode != 0:
        failures.append(f'the address of every declared function does not build:\n{r.stderr}')

counts = collections.Counter(t for where in tables.values() for t in where)
print('registered: ' + ', '.join(f'{t} {counts[t]}' for t in ('runtime', 'host', 'compiler', 'extension', 'c-library')))
if failures:
    print('\n'.join(failures))
    sys.exit(1)
print(f'{len(declared)} declared names, each registered once; every address relocates')
