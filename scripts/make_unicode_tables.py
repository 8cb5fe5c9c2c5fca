#!/usr/bin/env python3
"""Generates the Unicode 15.1 tables the runtime shares (lib/tuz/src/text/unicode_tables_data.h).

Reads the npm package @unicode/unicode-15.1.0 through node (its data files are
JavaScript modules): the Script values (without Unknown), the two-letter
General_Category values and simple case folding (CaseFolding.txt status C and
S). Properties are sorted by name; each one's ranges are a byte stream of
LEB128 pairs (gap from the previous range's end, length - 1). Case classes are
stored as a sorted point list with the next member of each point's class, the
folded form flagged in bit 31. Usage:
    make_unicode_tables.py --package DIR [OUTPUT]   write the C++ source
    make_unicode_tables.py --package DIR --dump     print ranges and folds as text
DIR is the installed package (.../node_modules/@unicode/unicode-15.1.0); install
it outside the tree: npm install --prefix /tmp/unicode @unicode/unicode-15.1.0
"""
import argparse
import json
import os
import subprocess
import sys

CATEGORIES = {
    "Cc": "Control", "Cf": "Format", "Co": "Private_Use", "Cs": "Surrogate",
    "Ll": "Lowercase_Letter", "Lm": "Modifier_Letter", "Lo": "Other_Letter",
    "Lt": "Titlecase_Letter", "Lu": "Uppercase_Letter", "Mc": "Spacing_Mark",
    "Me": "Enclosing_Mark", "Mn": "Nonspacing_Mark", "Nd": "Decimal_Number",
    "Nl": "Letter_Number", "No": "Other_Number", "Pc": "Connector_Punctuation",
    "Pd": "Dash_Punctuation", "Pe": "Close_Punctuation", "Pf": "Final_Punctuation",
    "Pi": "Initial_Punctuation", "Po": "Other_Punctuation", "Ps": "Open_Punctuation",
    "Sc": "Currency_Symbol", "Sk": "Modifier_Symbol", "Sm": "Math_Symbol",
    "So": "Other_Symbol", "Zl": "Line_Separator", "Zp": "Paragraph_Separator",
    "Zs": "Space_Separator",
}

NODE_READER = r"""
const base = process.argv[1];
const fs = await import('node:fs');
const out = {scripts: {}, categories: {}, folds: []};
for (const name of fs.readdirSync(base + '/Script')) {
  if (name === 'Unknown' || name.includes('.')) continue;
  const ranges = (await import(base + '/Script/' + name + '/ranges.mjs')).default;
  out.scripts[name] = ranges.map(r => [r.begin, r.end - 1]);
}
for (const [short, long] of Object.entries(JSON.parse(process.argv[2]))) {
  const ranges = (await import(base + '/General_Category/' + long + '/ranges.mjs')).default;
  out.categories[short] = ranges.map(r => [r.begin, r.end - 1]);
}
for (const status of ['C', 'S']) {
  const map = (await import(base + '/Case_Folding/' + status + '/code-points.mjs')).default;
  for (const [from, to] of map) out.folds.push([from, to]);
}
process.stdout.write(JSON.stringify(out));
"""


def read_package(package):
    package = os.path.abspath(package)
    if not os.path.isfile(os.path.join(package, "package.json")):
        sys.exit(f"make_unicode_tables: no package at {package}")
    with open(os.path.join(package, "package.json")) as f:
        if json.load(f)["name"] != "@unicode/unicode-15.1.0":
            sys.exit("make_unicode_tables: expected @unicode/unicode-15.1.0")
    text = subprocess.run(
        ["node", "--input-type=module", "-e", NODE_READER, package, json.dumps(CATEGORIES)],
        check=True, capture_output=True, text=True).stdout
    data = json.loads(text)
    props = dict(data["scripts"])
    props.update(data["categories"])
    return props, data["folds"]


def merge(ranges):
    """The package lists adjacent ranges separately at times; join them."""
    out = []
    for lo, hi in sorted(ranges):
        if out and lo <= out[-1][1] + 1:
            out[-1][1] = max(out[-1][1], hi)
        else:
            out.append([lo, hi])
    return out


def case_classes(folds):
    """Sorted points of non-trivial classes, and each point's next member."""
    target = {}
    for src, dst in folds:
        assert src not in target, f"two simple folds for {src:X}"
        target[src] = dst
    members = {}
    for src, dst in target.items():
        assert target.get(dst, dst) == dst, f"fold of {dst:X} is not stable"
        members.setdefault(dst, {dst}).add(src)
    nxt = {}
    for dst, group in members.items():
        ordered = sorted(group)
        for i, cp in enumerate(ordered):
            nxt[cp] = (ordered[(i + 1) % len(ordered)], cp == dst)
    return sorted(nxt.items())


def leb128(value, out):
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return


def dump(props, classes):
    for name in sorted(props):
        print(name, " ".join(f"{lo:X}-{hi:X}" for lo, hi in merge(props[name])))
    for cp, (n, is_fold) in classes:
        print(f"fold {cp:X} {n:X} {int(is_fold)}")


def render(props, classes):
    names = sorted(props, key=lambda s: s.encode())
    stream = bytearray()
    entries = []
    for name in names:
        ranges = merge(props[name])
        assert ranges[-1][1] < 0x10FFFF, f"{name} reaches U+10FFFF"
        entries.append((name, len(ranges), len(stream)))
        prev = 0
        for lo, hi in ranges:
            leb128(lo - prev, stream)
            leb128(hi - lo, stream)
            prev = hi + 1
    lines = [
        "/* Generated by scripts/make_unicode_tables.py from Unicode 15.1; do not edit.",
        " * Script and General_Category ranges (sorted by name; LEB128 pairs of gap",
        " * and length - 1) and the simple case-folding classes (status C and S). */",
        "#ifndef TUZ_UNICODE_TABLES_DATA_H",
        "#define TUZ_UNICODE_TABLES_DATA_H",
        "",
        "// Included by text/unicode_tables.h, after Property and the counts.",
        "namespace tuz::unicode {",
        "",
        f"static_assert(kPropertyCount == {len(entries)});",
        f"static_assert(kFoldCount == {len(classes)});",
        "",
        "inline constexpr Property kProperties[kPropertyCount] = {",
    ]
    for name, count, offset in entries:
        lines.append(f'    {{"{name}", {len(name)}, {count}, {offset}}},')
    lines += ["};", "", f"inline constexpr uint8_t kPropertyRanges[{len(stream)}] = {{"]
    for i in range(0, len(stream), 16):
        lines.append("    " + ", ".join(str(b) for b in stream[i:i + 16]) + ",")
    lines += ["};", "", "inline constexpr uint32_t kFoldPoints[kFoldCount] = {"]
    for i in range(0, len(classes), 8):
        lines.append("    " + ", ".join(f"0x{cp:X}" for cp, _ in classes[i:i + 8]) + ",")
    lines += ["};", "", "inline constexpr uint32_t kFoldNext[kFoldCount] = {"]
    for i in range(0, len(classes), 8):
        row = classes[i:i + 8]
        lines.append("    " + ", ".join(
            f"0x{n | (0x80000000 if f else 0):X}" for _, (n, f) in row) + ",")
    lines += ["};", "", "}  // namespace tuz::unicode", "", "#endif", ""]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--package", required=True)
    ap.add_argument("--dump", action="store_true")
    ap.add_argument("output", nargs="?")
    args = ap.parse_args()
    props, folds = read_package(args.package)
    classes = case_classes(folds)
    if args.dump:
        dump(props, classes)
        return
    text = render(props, classes)
    if args.output:
        with open(args.output, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
