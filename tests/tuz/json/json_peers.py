#!/usr/bin/env python3
"""The python3 side of the JSON peer test. Values are compared with their
types (1, 1.0 and True differ). Every problem is printed on a line starting
with FAIL; the last line is "checked N".

json_peers.py cases CASES_DIR RESULTS OUT_DIR
    RESULTS has one line per case: file, our verdict (accept|reject) and, for
    accepted cases, the paths of our compact and pretty outputs. python must
    agree with our verdict exactly when the manifest gives no reason; for
    cases both accept, both outputs must load to the value python reads from
    the case, and python's own dump is written to OUT_DIR/<file>.
json_peers.py forms LIST
    Each line of LIST holds the paths of several writings of one value: all
    must load to equal values; python's dump of the first goes to <first>.py.
json_peers.py lines JSONL LIST
    Line k of JSONL must load to the value of the first path on line k of LIST.
"""
import json
import os
import sys

problems = []
checked = 0


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a.keys()) == list(b.keys()) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float) and a == 0:
        return str(a) == str(b)  # the sign of zero
    return a == b


def load_bytes(data):
    return json.loads(data.decode('utf-8'))


def load(path):
    with open(path, 'rb') as f:
        return load_bytes(f.read())


def dump(value, path):
    with open(path, 'w', encoding='utf-8') as f:
        json.dump(value, f, ensure_ascii=False)


def cases(case_dir, results, out_dir):
    global checked
    manifest = {}
    for line in open(os.path.join(case_dir, 'manifest.tsv')):
        name, verdict, differs = line.rstrip('\n').split('\t')
        manifest[name] = (verdict, differs)
    seen = set()
    for line in open(results):
        fields = line.rstrip('\n').split('\t')
        name, ours = fields[0], fields[1]
        seen.add(name)
        checked += 1
        verdict, differs = manifest[name]
        with open(os.path.join(case_dir, name), 'rb') as f:
            data = f.read()
        try:
            theirs, value = 'accept', load_bytes(data)
        except (ValueError, RecursionError):
            theirs, value = 'reject', None
        if ours != verdict:
            problems.append('%s: ours %s, manifest %s' % (name, ours, verdict))
        if (theirs == ours) != (differs == '-'):
            problems.append('%s: python %s, ours %s, listed difference: %s' % (name, theirs, ours, differs))
        if ours == 'accept' and theirs == 'accept':
            for path in fields[2:]:
                if not same(load(path), value):
                    problems.append('%s: %s reads back to another value' % (name, path))
            dump(value, os.path.join(out_dir, name))
    for name in manifest:
        if name not in seen:
            problems.append('%s: not checked' % name)


def forms(listing):
    global checked
    for line in open(listing):
        paths = line.rstrip('\n').split('\t')
        checked += 1
        try:
            first = load(paths[0])
            for path in paths[1:]:
                if not same(load(path), first):
                    problems.append('%s: differs from %s' % (path, paths[0]))
            dump(first, paths[0] + '.py')
        except ValueError as e:
            problems.append('%s: %s' % (paths, e))


def lines(jsonl, listing):
    global checked
    with open(jsonl, 'rb') as f:
        records = f.read().split(b'\n')
    if records[-1] != b'':
        problems.append('the last record has no LF')
    records = records[:-1]
    expected = [line.rstrip('\n').split('\t')[0] for line in open(listing)]
    if len(records) != len(expected):
        problems.append('%d records for %d values' % (len(records), len(expected)))
    for record, path in zip(records, expected):
        checked += 1
        if not same(load_bytes(record), load(path)):
            problems.append('record of %s differs' % path)


def main():
    mode = sys.argv[1]
    if mode == 'cases':
        cases(*sys.argv[2:5])
    elif mode == 'forms':
        forms(sys.argv[2])
    elif mode == 'lines':
        lines(sys.argv[2], sys.argv[3])
    for p in problems:
        print('FAIL ' + p)
    print('checked %d' % checked)


if __name__ == '__main__':
    main()
