#!/usr/bin/env python3
"""Every public header of a library must compile as C: with TinyCC (the hosted
application's compiler) and with gcc in strict C99, each header alone and all
together, and with g++.

Feature switches are read from the headers themselves: a header turns on the
switches it defines, and a rule

    #if defined(TUZ_FEATURE_X) && (!defined(TUZ_FEATURE_Y) || ...)
    #error "TUZ_FEATURE_X requires y"

makes X need Y (the head may also be "(defined(X) || defined(W))"). With TUZ_FEATURE_SELECT each header must compile given only
its own switches and what they need, and each rule must stop the build with
its message when one of the needed switches is left out.

usage: check_headers.py INCLUDE_DIR LIB [EXTRA_INCLUDE_DIR...]
       (headers are INCLUDE_DIR/LIB/*.h; the extra directories hold the
       headers they build on, whose switches they leave on)
"""
import os
import re
import subprocess
import sys
import tempfile

inc, lib, extra = sys.argv[1], sys.argv[2], sys.argv[3:]
hdir = os.path.join(inc, lib)
headers = sorted(h for h in os.listdir(hdir) if h.endswith('.h'))

RULE = re.compile(r'#if (\(?defined\(TUZ_FEATURE_\w+\)(?: \|\| defined\(TUZ_FEATURE_\w+\))*\)?) &&(.*?)\n#error "([^"]*)"',
                  re.S)
SWITCH = re.compile(r'defined\((TUZ_FEATURE_\w+)\)')
DEFINE = re.compile(r'^#define (TUZ_FEATURE_\w+) 1$', re.M)
ASKED = re.compile(r'!defined\((TUZ_FEATURE_\w+)\)')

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
include = lambda h: f'#include <{lib}/{h}>\n'

for h in headers:
    compile_c(include(h), [TCC, GCC], label=h)
every = ''.join(include(h) for h in headers)
compile_c(every, [TCC, GCC, GXX], label='all headers together')

for h in headers:
    if extra and not own[h]:
        continue  # builds on another library's headers with their default switches
    chosen = closure(own[h])
    src = '#define TUZ_FEATURE_SELECT 1\n' + ''.join(f'#define {s} 1\n' for s in sorted(chosen))
    compile_c(src + include(h) + 'int tuz_selected_probe;\n', [TCC, GCC], label=f'selected {h}')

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
        src = '#define TUZ_FEATURE_SELECT 1\n' + ''.join(f'#define {s} 1\n' for s in sorted(chosen))
        compile_c(src + include(h), [GCC, TCC], expect=message,
                  label=f'{h} without {gone}')

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print(f'headers: {len(headers)} compile as C; {len(rules)} switch rules checked')
