#!/usr/bin/env python3
"""Peers of the template tests.

formats FILE: each line "int|float<TAB>value<TAB>spec<TAB>output" holds our
    number output for a format spec; python's format() must give the same
    text. Prints FAIL lines and "checked N".
cases DIR COUNT SEED: writes COUNT generated templates (N.tpl) with JSON data
    (N.json) and the reference rendering (N.out, or the single line <error>
    when the reference refuses) for a subset of the language: text, $ paths,
    % numbers, if/elseif/else, for, foreach and inline conditions with
    comparisons.
"""
import json
import math
import os
import random
import sys


# ---- the reference renderer ------------------------------------------------

class RenderError(Exception):
    pass


UNDEFINED = object()


def kind(v):
    if v is None or v is UNDEFINED:
        return "null"
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, (int, float)):
        return "number"
    if isinstance(v, str):
        return "text"
    return "container"


def truthy(v):
    if v is UNDEFINED or v is None:
        return False
    if isinstance(v, float) and math.isnan(v):
        return True
    return bool(v)


def split_top(text, sep=":"):
    parts, depth, quote, start, i = [], 0, None, 0, 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            i += 2
            continue
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        elif c == sep and depth == 0:
            parts.append(text[start:i].strip(" \t\r\n"))
            start = i + 1
        i += 1
    parts.append(text[start:].strip(" \t\r\n"))
    return parts


class Expr:
    """Recursive descent over or / and / one comparison / not / primary."""

    OPS = [">=", "<=", "!=", "~=", "==", "=", ">", "<"]

    def __init__(self, text):
        self.s, self.i = text, 0
        self.tree = self.parse_or()
        self.ws()
        assert self.i == len(self.s), text

    def ws(self):
        while self.i < len(self.s) and self.s[self.i] in " \t\r\n":
            self.i += 1

    def word(self, w):
        self.ws()
        j = self.i + len(w)
        if self.s.startswith(w, self.i) and (j == len(self.s) or not (self.s[j].isalnum() or self.s[j] == "_")):
            self.i = j
            return True
        return False

    def sym(self, t):
        self.ws()
        if self.s.startswith(t, self.i):
            self.i += len(t)
            return True
        return False

    def parse_or(self):
        left = self.parse_and()
        while self.word("or") or self.sym("||"):
            left = ("or", left, self.parse_and())
        return left

    def parse_and(self):
        left = self.parse_cmp()
        while self.word("and") or self.sym("&&"):
            left = ("and", left, self.parse_cmp())
        return left

    def parse_cmp(self):
        left = self.parse_unary()
        for op in self.OPS:
            if self.sym(op):
                return ("cmp", "==" if op == "=" else op, left, self.parse_unary())
        return left

    def parse_unary(self):
        if self.word("not") or self.sym("!"):
            return ("not", self.parse_unary())
        return self.parse_primary()

    def parse_primary(self):
        self.ws()
        c = self.s[self.i]
        if c == "(":
            self.i += 1
            e = self.parse_or()
            assert self.sym(")")
            return e
        if c in "'\"":
            j = self.i + 1
            out = ""
            while self.s[j] != c:
                if self.s[j] == "\\":
                    j += 1
                out += self.s[j]
                j += 1
            self.i = j + 1
            return ("lit", out)
        j = self.i
        while j < len(self.s) and self.s[j] not in " \t\r\n!&()<=>|~":
            j += 1
        tok, self.i = self.s[self.i:j], j
        if tok in ("true", "false"):
            return ("lit", tok == "true")
        if tok == "null":
            return ("lit", None)
        body = tok[1:] if tok[0] in "+-" else tok
        if body.isdigit():
            return ("lit", int(tok))
        if any(ch.isdigit() for ch in body) and all(ch.isdigit() or ch in "+-.eE" for ch in body):
            return ("lit", float(tok))
        return ("path", tok)


def compare(op, a, b):
    ka, kb = kind(a), kind(b)
    if ka == kb == "number":
        if op == "~=":
            a, b = float(a), float(b)
            return abs(a - b) <= max(1.0, abs(a), abs(b)) * 1e-9
        c = (a > b) - (a < b)
    elif ka == kb and ka in ("text", "bool", "null"):
        if ka == "text":
            a, b = a.encode(), b.encode()
        elif ka == "null":
            a = b = 0
        c = (a > b) - (a < b)
    else:
        if op in ("==", "!="):
            return op == "!="
        raise RenderError("not compatible scalars")
    return {"==": c == 0, "~=": c == 0, "!=": c != 0, ">": c > 0, "<": c < 0, ">=": c >= 0, "<=": c <= 0}[op]


class Renderer:
    def __init__(self, root):
        self.root, self.this, self.loops, self.out = root, root, [], []

    def path(self, text):
        segs = []
        for part in text.split("."):
            name, rest = part.split("[", 1) if "[" in part else (part, "")
            segs.append(("key", name))
            for idx in filter(None, rest.split("[")):
                segs.append(("index", int(idx.rstrip("]"))))
        first = segs[0][1]
        if first == "loop":
            if not self.loops or len(segs) < 2 or segs[1][0] != "key":
                return UNDEFINED
            f, name = self.loops[-1], segs[1][1]
            if name == "value" and f["foreach"]:
                v, segs = f["value"], segs[2:]
                if segs and kind(v) == "null" or (segs and segs[0][0] == "key" and not isinstance(v, dict)) \
                        or (segs and segs[0][0] == "index" and not isinstance(v, list)):
                    raise RenderError("incompatible container")
                return self.walk(v, segs)
            table = {"value": f["value"], "index": f["index"], "number": f["index"] + 1, "depth": len(self.loops),
                     "first": f["index"] == 0, "last": f["index"] + 1 == f["count"], "key": f["key"]}
            if name not in table or table[name] is UNDEFINED:
                return UNDEFINED
            if len(segs) > 2:
                raise RenderError("loop scalar")
            return table[name]
        if first == "this":
            v = self.this
        elif first == "root":
            v = self.root
        else:
            v = self.this.get(first, UNDEFINED) if isinstance(self.this, dict) else UNDEFINED
        return self.walk(v, segs[1:])

    def walk(self, v, segs):
        for k, s in segs:
            if v is UNDEFINED or v is None:
                return UNDEFINED
            if k == "key":
                if not isinstance(v, dict):
                    raise RenderError("key requires an object")
                v = v.get(s, UNDEFINED)
            else:
                if not isinstance(v, list):
                    raise RenderError("index requires an array")
                if not -len(v) <= s < len(v):
                    return UNDEFINED
                v = v[s]
        return v

    def eval(self, e):
        t = e[0]
        if t == "lit":
            return e[1]
        if t == "path":
            v = self.path(e[1])
            return None if v is UNDEFINED else v
        if t == "not":
            return not truthy(self.eval(e[1]))
        if t == "and":
            return truthy(self.eval(e[1])) and truthy(self.eval(e[2]))
        if t == "or":
            return truthy(self.eval(e[1])) or truthy(self.eval(e[2]))
        return compare(e[1], self.eval(e[2]), self.eval(e[3]))

    def text(self, v):
        if v is UNDEFINED or v is None:
            return ""
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, int):
            return str(v)
        if isinstance(v, str):
            return v
        raise RenderError("text output requires a scalar")

    def run(self, nodes):
        for n in nodes:
            t = n[0]
            if t == "text":
                self.out.append(n[1])
            elif t == "$":
                self.out.append(self.text(self.path(n[1])))
            elif t == "%":
                v = self.path(n[1])
                if v is UNDEFINED:
                    continue
                if kind(v) != "number":
                    raise RenderError("number output")
                self.out.append(format(v, n[2]))
            elif t == "?":
                self.out.append(n[2] if truthy(self.eval(n[1])) else n[3])
            elif t == "if":
                for cond, body in n[1]:
                    if cond is None or truthy(self.eval(cond)):
                        self.run(body)
                        break
            elif t == "for":
                a, b = self.eval(n[1]), self.eval(n[2])
                s = self.eval(n[3]) if n[3] is not None else (-1 if b < a else 1)
                if kind(a) != "number" or isinstance(a, float):
                    raise RenderError("bounds")
                count = abs(b - a) // abs(s) + 1 if (s > 0 and b >= a) or (s < 0 and b <= a) else 0
                for i in range(count):
                    self.loops.append({"foreach": False, "value": a + i * s, "index": i, "count": count, "key": i})
                    self.run(n[4])
                    self.loops.pop()
            elif t == "foreach":
                v = self.eval(n[1])
                if isinstance(v, list):
                    items = list(enumerate(v))
                elif isinstance(v, dict):
                    items = list(v.items())
                else:
                    raise RenderError("foreach")
                saved = self.this
                for i, (k, item) in enumerate(items):
                    self.loops.append({"foreach": True, "value": item, "index": i, "count": len(items), "key": k})
                    self.this = item
                    self.run(n[2])
                    self.this = saved
                    self.loops.pop()


def parse(src):
    """Source to nodes; the generator only writes well-formed templates."""
    pos = 0
    stack = [[]]  # node lists
    blocks = []   # open block nodes

    def add(n):
        stack[-1].append(n)

    while pos < len(src):
        o = src.find("{", pos)
        if o < 0:
            add(("text", src[pos:]))
            break
        if o > pos:
            add(("text", src[pos:o]))
        if src.startswith("{{", o):
            add(("text", "{"))
            pos = o + 2
            continue
        c = o + 1
        while src[c] != "}":
            c += 2 if src[c] == "\\" else 1
        body, pos = src[o + 1:c].strip(" \t\r\n"), c + 1
        k = body[0]
        if k in "$%":
            path, _, fmt = body[1:].partition(":")
            add((k, path.strip(), fmt.strip()))
        elif k == "?":
            cond, yes, no = split_top(body[1:])
            add(("?", Expr(cond).tree, yes, no))
        else:
            kw, _, args = body[1:].partition(":")
            kw, args = kw.strip(), args.strip()
            if kw == "if":
                n = ["if", [(Expr(args).tree, [])]]
                add(n)
                blocks.append(n)
                stack.append(n[1][-1][1])
            elif kw in ("elseif", "else"):
                n = blocks[-1]
                stack.pop()
                n[1].append((Expr(args).tree if kw == "elseif" else None, []))
                stack.append(n[1][-1][1])
            elif kw == "for":
                parts = [Expr(p).tree for p in split_top(args)]
                n = ["for", parts[0], parts[1], parts[2] if len(parts) > 2 else None, []]
                add(n)
                blocks.append(n)
                stack.append(n[4])
            elif kw == "foreach":
                n = ["foreach", Expr(args).tree, []]
                add(n)
                blocks.append(n)
                stack.append(n[2])
            elif kw == "end":
                blocks.pop()
                stack.pop()
    return stack[0]


def reference(src, data):
    r = Renderer(data)
    r.run(parse(src))
    return "".join(r.out)


# ---- generation ------------------------------------------------------------

INT_SPECS = ["", "d", "+d", "05d", "8d", ",", "_", "x", "X", "#x", "o", "#o", "b", "#b", "+,", "#010x"]
FLOAT_SPECS = [".2f", "f", ".0f", "e", ".3e", "E", ".4g", "g", "G", ".1%", "+.2f", "010.3f", ",.2f", "#.0f"]
WORDS = ["alpha", "beta", "gamma", "δέλτα", "x<y", "a&b", "", "Zed", "m"]


def gen_data(rng):
    return {
        "name": rng.choice(WORDS),
        "n": rng.randint(-5000, 5000),
        "f": round(rng.uniform(-1e4, 1e4), rng.randint(0, 6)),
        "big": rng.choice([2**53 + 1, -(2**63), 2**63 - 1, 0]),
        "flag": rng.random() < 0.5,
        "nothing": None,
        "items": [rng.randint(-9, 9) for _ in range(rng.randint(0, 5))],
        "words": [rng.choice(WORDS) for _ in range(rng.randint(0, 4))],
        "user": {"name": rng.choice(WORDS), "age": rng.randint(0, 99), "tags": {"a": 1, "b": "two"}},
    }


def gen_expr(rng, depth=0, loop=False):
    r = rng.random()
    if depth < 2 and r < 0.25:
        op = rng.choice([" and ", " or ", " && ", " || "])
        return gen_expr(rng, depth + 1, loop) + op + gen_expr(rng, depth + 1, loop)
    if depth < 2 and r < 0.35:
        return rng.choice(["not ", "!"]) + "(" + gen_expr(rng, depth + 1, loop) + ")"
    numbers = ["n", "f", "big", "user.age", "items[0]", "items[-1]", "missing"] + (["loop.index", "loop.value"] if loop else [])
    texts = ["name", "user.name", "words[0]", "nothing"]
    if r < 0.7:
        lit = rng.choice(["0", "1", "-3", "2.5", "1e3", "9007199254740992.0", "9223372036854775807", "-0.0"])
        return rng.choice(numbers) + rng.choice([" == ", " != ", " < ", " > ", " <= ", " >= ", "=", " ~= "]) + lit
    if r < 0.85:
        lit = rng.choice(["'alpha'", '"beta"', "'x<y'", "''", "'Zed'"])
        return rng.choice(texts) + rng.choice([" == ", " != ", " < ", " >= "]) + lit
    return rng.choice(["flag", "name", "items", "user", "nothing", "true", "false", "null"] + numbers)


def gen_body(rng, depth, loop):
    out = []
    for _ in range(rng.randint(1, 4)):
        r = rng.random()
        if r < 0.2:
            out.append(rng.choice(["text ", " } ", "{{", "\n", "é", "-"]))
        elif r < 0.4:
            paths = ["name", "n", "flag", "user.name", "user.age", "items[0]", "words[-1]", "missing", "nothing", "big"]
            if loop:
                paths += ["loop.index", "loop.number", "loop.first", "loop.last", "loop.depth", "loop.key"]
            out.append("{$" + rng.choice(paths) + "}")
        elif r < 0.55:
            if rng.random() < 0.5:
                out.append("{%" + rng.choice(["n", "big", "user.age"]) + ":" + rng.choice(INT_SPECS) + "}")
            else:
                out.append("{%f:" + rng.choice(FLOAT_SPECS) + "}")
        elif r < 0.7:
            out.append("{?" + gen_expr(rng, 0, loop) + ":" + rng.choice(["yes", "", "Y"]) + ":" + rng.choice(["no", "", "N"]) + "}")
        elif depth < 3 and r < 0.8:
            s = "{#if:" + gen_expr(rng, 0, loop) + "}" + gen_body(rng, depth + 1, loop)
            for _ in range(rng.randint(0, 2)):
                s += "{#elseif:" + gen_expr(rng, 0, loop) + "}" + gen_body(rng, depth + 1, loop)
            if rng.random() < 0.5:
                s += "{#else}" + gen_body(rng, depth + 1, loop)
            out.append(s + "{#end}")
        elif depth < 3 and r < 0.9:
            a, b = rng.randint(-3, 3), rng.randint(-3, 3)
            step = rng.choice(["", ":1", ":-1", ":2", ":-2"])
            out.append("{#for:%d:%d%s}" % (a, b, step) + gen_body(rng, depth + 1, True) + "{#end}")
        elif depth < 3:
            out.append("{#foreach:" + rng.choice(["items", "words", "user", "user.tags"]) + "}" +
                       gen_body(rng, depth + 1, True) + "{#end}")
    return "".join(out)


def write_cases(directory, count, seed):
    rng = random.Random(seed)
    for i in range(count):
        src, data = gen_body(rng, 0, False), gen_data(rng)
        try:
            out = reference(src, data)
        except (RenderError, TypeError, ValueError):
            out = "<error>\n"
        base = os.path.join(directory, str(i))
        with open(base + ".tpl", "w", encoding="utf-8", newline="") as f:
            f.write(src)
        with open(base + ".json", "w", encoding="utf-8") as f:
            json.dump(data, f, ensure_ascii=False)
        with open(base + ".out", "w", encoding="utf-8", newline="") as f:
            f.write(out)
    print("wrote %d" % count)


def check_formats(path):
    checked = 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            k, value, spec, ours = line.rstrip("\n").split("\t")
            v = int(value) if k == "int" else float(value)
            want = format(v, spec)
            if want != ours:
                print("FAIL %s %r spec %r: python %r, ours %r" % (k, value, spec, want, ours))
            checked += 1
    print("checked %d" % checked)


if __name__ == "__main__":
    if sys.argv[1] == "formats":
        check_formats(sys.argv[2])
    elif sys.argv[1] == "cases":
        write_cases(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
