#!/usr/bin/env python3
"""Every public header of a library must compile as C: with TinyCC (the hosted
application's compiler) and with gcc in strict C99, each header alone and all
together, and with g++; with clang and clang++ too where clang is installed.
Every brace initialiser macro (NAME_INIT) must initialise its type without a
warning in C and C++, at file and block scope.

Feature switches (named by the library's prefix, TUZ_FEATURE_ unless
--feature says otherwise; the example below uses it) are read from the
headers themselves: a header turns on the switches it defines, and a rule

    #if defined(TUZ_FEATURE_X) && (!defined(TUZ_FEATURE_Y) || ...)
    #error "TUZ_FEATURE_X requires y"

makes X need Y (the head may also be "(defined(X) || defined(W))"). With TUZ_FEATURE_SELECT each header must compile given only
its own switches and what they need, and each rule must stop the build with
its message when one of the needed switches is left out.

usage: check_headers.py [--feature PREFIX] [--flat] INCLUDE_DIR LIB [EXTRA_INCLUDE_DIR...]
       (headers are INCLUDE_DIR/LIB/*.h, or INCLUDE_DIR/*.h with --flat for a
       library included as <name.h>; the extra directories hold the headers
       they build on, whose switches they leave on)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

argv = sys.argv[1:]
feature = 'TUZ_FEATURE_'
if argv[:1] == ['--feature']:
    feature, argv = argv[1], argv[2:]
flat = argv[:1] == ['--flat']
if flat:
    argv = argv[1:]
inc, lib, extra = argv[0], argv[1], argv[2:]
select = feature + 'SELECT'
hdir = inc if flat else os.path.join(inc, lib)
headers = sorted(h for h in os.listdir(hdir) if h.endswith('.h'))

F = re.escape(feature)
RULE = re.compile(rf'#if (\(?defined\({F}\w+\)(?: \|\| defined\({F}\w+\))*\)?) &&(.*?)\n#error "([^"]*)"', re.S)
SWITCH = re.compile(rf'defined\(({F}\w+)\)')
DEFINE = re.compile(rf'^#define ({F}\w+) 1$', re.M)
ASKED = re.compile(rf'!defined\(({F}\w+)\)')

own, rules, needs = {}, [], {}
for h in headers:
    text = open(os.path.join(hdir, h)).read().replace('\\\n', ' ')
    own[h] = DEFINE.findall(text)
    for head, cond, message in RULE.findall(text):
        asked = ASKED.findall(cond)
        for switch in SWITCH.findall(head):
            rules.append((h, switch, asked, message))
            needs.setdefault(switch, set()).update(asked)


def closure(switches, without=frozenset()):
    out, todo = set(), list(switches)
    while todo:
        s = todo.pop()
        if s in out or s in without:
            continue
        out.add(s)
        todo.extend(needs.get(s, ()))
    return out


failures = []
tmp = tempfile.mkdtemp()


def compile_c(source, compilers, expect=None, label=''):
    path = os.path.join(tmp, 'probe.c')
    with open(path, 'w') as f:
        f.write(source)
    for cc in compilers:
        r = subprocess.run(cc + ['-I' + inc] + ['-I' + d for d in extra] + [path], capture_output=True, text=True)
        if expect is None and r.returncode != 0:
            failures.append(f'{cc[0]} {label}:\n{r.stdout}{r.stderr}')
        elif expect is not None and (r.returncode == 0 or expect not in r.stdout + r.stderr):
            failures.append(f'{cc[0]} {label}: expected "{expect}"\n{r.stdout}{r.stderr}')


TCC = ['tcc', '-c', '-o', os.path.join(tmp, 'probe.o')]
GCC = ['gcc', '-std=c99', '-pedantic', '-Wall', '-Wextra', '-Werror', '-fsyntax-only']
GXX = ['g++', '-std=c++20', '-Wall', '-Wextra', '-Werror', '-fsyntax-only', '-x', 'c++']
CLANG = ['clang'] + GCC[1:]
CLANGXX = ['clang++'] + GXX[1:]
C_COMPILERS = [GCC] + ([CLANG] if shutil.which('clang') else [])
CXX_COMPILERS = [GXX] + ([CLANGXX] if shutil.which('clang++') else [])
include = lambda h: f'#include <{h}>\n' if flat else f'#include <{lib}/{h}>\n'

for h in headers:
    compile_c(include(h), [TCC] + C_COMPILERS, label=h)
every = ''.join(include(h) for h in headers)
compile_c(every, [TCC] + C_COMPILERS + CXX_COMPILERS, label='all headers together')

# Beside every header of the libraries it builds on, in both orders: a type
# that two libraries both declare passes each alone and fails strict C99 here.
if extra:
    theirs = ''
    for d in extra:
        for sub in sorted(os.listdir(d)):
            if os.path.isdir(os.path.join(d, sub)):
                theirs += ''.join(f'#include <{sub}/{h}>\n' for h in sorted(os.listdir(os.path.join(d, sub)))
                                  if h.endswith('.h'))
    compile_c(every + theirs, [TCC] + C_COMPILERS, label='with the headers it builds on')
    compile_c(theirs + every, [TCC] + C_COMPILERS, label='after the headers it builds on')

# The type and a sample argument list of every initialiser macro.
INITIALISERS = {
    'TUZ_ATOMIC32_INIT': ('xatomic32', '(1)'),
    'TUZ_ATOMIC64_INIT': ('xatomic64', '(1)'),
    'TUZ_ATOMICPTR_INIT': ('xatomicptr', '(NULL)'),
    'TUZ_BYTES_INIT': ('xbytesview', '("ab")'),
    'TUZ_CO_CLEANUP_INIT': ('xcocleanup', ''),
    'TUZ_LIST_INIT': ('xlist', ''),
    'TUZ_LIST_NODE_INIT': ('xlistnode', ''),
    'TUZ_ONCE_INIT': ('xonce', ''),
    'TUZ_SPIN_INIT': ('xspinlock', ''),
    'TUZ_STR_INIT': ('xstrview', '("ab")'),
}
INIT_MACRO = re.compile(r'^#define (\w+_INIT)(?:\([^)]*\))?\s+\{', re.M)
probes = []
for h in headers:
    for name in INIT_MACRO.findall(open(os.path.join(hdir, h)).read()):
        if name not in INITIALISERS:
            failures.append(f'{h}: no initialiser probe for {name} (add it to INITIALISERS)')
            continue
        kind, args = INITIALISERS[name]
        probes.append(f'static {kind} file_{name} = {name}{args};\n'
                      f'void use_{name}(void);\nvoid use_{name}(void) {{ {kind} v = {name}{args}; (void)v; (void)&file_{name}; }}\n')
if probes:
    compile_c(every + ''.join(probes), [TCC] + C_COMPILERS + CXX_COMPILERS, label='initialiser macros')

for h in headers:
    if extra and not own[h]:
        continue  # builds on another library's headers with their default switches
    chosen = closure(own[h])
    src = f'#define {select} 1\n' + ''.join(f'#define {s} 1\n' for s in sorted(chosen))
    compile_c(src + include(h) + 'int tuz_selected_probe;\n', [TCC] + C_COMPILERS, label=f'selected {h}')

asked_anywhere = {s for _, _, asked, _ in rules for s in asked}
defined_anywhere = {s for v in own.values() for s in v}
for s in sorted(asked_anywhere - defined_anywhere):
    failures.append(f'no header defines {s}')

for h, switch, asked, message in rules:
    for gone in asked:
        # Leave out the needed switch and every switch that would need it too,
        # so that only this rule can fire.
        chosen = closure({switch}, without={gone})
        chosen = {s for s in chosen if s == switch or gone not in closure({s})}
        src = f'#define {select} 1\n' + ''.join(f'#define {s} 1\n' for s in sorted(chosen))
        compile_c(src + include(h), C_COMPILERS + [TCC], expect=message,
                  label=f'{h} without {gone}')

if failures:
    print('\n'.join(failures))
    sys.exit(1)
compilers = ', '.join(cc[0] for cc in [TCC] + C_COMPILERS + CXX_COMPILERS)
print(f'headers: {len(headers)} compile ({compilers}); {len(probes)} initialisers, {len(rules)} switch rules checked')
