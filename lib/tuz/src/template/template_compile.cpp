/* The template compiler: scans the source for tags, parses control blocks,
 * paths and expressions by recursive descent into the flat record arrays of
 * xtemplate, and raises every compile error with its source location. Also
 * the compile configuration, the template's life cycle and node inspection.
 * Nesting (blocks, parentheses, negations) is clamped to kNestingCap so a
 * large configured limit cannot exhaust the stack. */
#include <tuz/file.h>
#include <tuz/number.h>
#include <tuz/string.h>

#include "core/error_internal.h"
#include "template/template_internal.h"

#include <cstdio>
#include <new>

namespace tuz::templ {

// Raises an error without a location, for failures that concern the configuration or the source as
// a whole. Errors tied to a place in the template go through raiseAt instead.
void raise(xerrkind kind, int32_t code, const char *operation, const char *message)
{
    tuzRaiseErrorCause(kind, kDomain, code, operation, message, nullptr);
}

xtemplatelocation locate(xstrview source, size_t offset, size_t size)
{
    xtemplatelocation at{};
    at.Offset = offset < source.Size ? offset : source.Size;
    // Subtracting the already clamped Offset cannot underflow, and comparing against the remainder
    // avoids the overflow that Offset + Size could have.
    at.Size = size < source.Size - at.Offset ? size : source.Size - at.Offset;
    at.Line = 1;
    size_t lineStart = 0;
    for (size_t i = 0; i < at.Offset; i++)
        if (source.Data[i] == '\n') {
            at.Line++;
            lineStart = i + 1;
        }
    at.Column = at.Offset - lineStart + 1;
    return at;
}

// Publishes an error whose data string carries the location in numbers. With wrapCurrent the
// pending error is taken off as the cause, and its kind replaces the kind argument, so a caller
// sees the underlying failure class under a template code.
void raiseAt(xerrkind kind, int32_t code, const char *operation, const char *message, xstrview source,
             size_t offset, size_t size, bool wrapCurrent)
{
    const xtemplatelocation at = locate(source, offset, size);
    char data[96];
    // tuzTemplateErrorLocation parses this exact text back, so keys, order and separators must
    // change in both places. For a source within the UINT32_MAX bound that configValid sets, each
    // number has at most 10 digits: 27 bytes of keys and separators plus 40 digits fit in the
    // buffer.
    snprintf(data, sizeof data, "offset=%llu;size=%llu;line=%llu;column=%llu", (unsigned long long)at.Offset,
             (unsigned long long)at.Size, (unsigned long long)at.Line, (unsigned long long)at.Column);
    xerror *cause = wrapCurrent ? tuzTakeError() : nullptr;
    // The kind has to be settled before desc copies it. If wrapping was asked for but no error was
    // pending, the result is an internal error.
    if (wrapCurrent)
        kind = cause ? tuzErrorKind(cause) : XERR_INTERNAL;
    xerrordesc desc{kind, code, 0, kDomain, operation, message, data, cause};
    // When the error cannot be built, nothing is published here, but the cause is still freed
    // below.
    if (xerror *e = tuzErrorBuild(&desc))
        tuzErrorPublish(e);
    tuzErrorFree(cause);
}

// Turns the pending error into the cause of a new template error and keeps its kind. It gives no
// location, which is what sets it apart from raiseAt with wrapCurrent.
void raiseWrap(int32_t code, const char *operation, const char *message)
{
    xerror *cause = tuzTakeError();
    tuzRaiseErrorCause(cause ? tuzErrorKind(cause) : XERR_INTERNAL, kDomain, code, operation, message, cause);
    tuzErrorFree(cause);
}

// Accepts an ASCII letter or underscore followed by letters, digits or underscores. The empty name
// is refused, which compileExtension relies on to tell named arguments from unnamed ones.
bool isIdentifier(xstrview name)
{
    if (!name.Size)
        return false;
    for (size_t i = 0; i < name.Size; i++) {
        const unsigned char c = (unsigned char)name.Data[i];
        // Setting bit 0x20 folds upper case onto lower case, so one range test covers both. Going
        // through unsigned char keeps bytes from 0x80 up above 'z', so they are rejected.
        const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
        if (!(letter || c == '_' || (i && c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

namespace {

// The configured depth limits are tested together with this cap, and the lower one wins. It
// applies to block depth and expression depth separately.
constexpr size_t kNestingCap = 256;
constexpr const char *kOpCompile = "compile";
constexpr const char *kOpControl = "compile-control";
constexpr const char *kOpExpression = "compile-expression";
constexpr const char *kOpExtension = "compile-extension";

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool isWordByte(char c)
{
    const unsigned char u = (unsigned char)c;
    return ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') || (u >= '0' && u <= '9') || u == '_';
}
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
// These bytes end a bare token in parsePrimary. Plus and minus are absent on purpose of the
// grammar: they belong to numbers such as -5 and 1e-3 and to indexes such as a[-1].
inline bool isOperatorByte(char c)
{
    switch (c) {
    case '!': case '&': case '(': case ')': case '<': case '=': case '>': case '|': case '~':
        return true;
    default:
        return false;
    }
}

/* A span of the source. */
struct Span {
    size_t Begin = 0, End = 0;
    size_t size() const { return End - Begin; }
};

/* How a parsed sequence ended; the tag's span and argument text go back to
 * the enclosing block. */
enum class Stop { Eof, Elseif, Else, End };
// Filled by controlTag and read by the block that called parseSequence. Args matters only for an
// elseif, whose condition compileIf compiles after it has closed the branch before.
struct Terminator {
    Stop Kind = Stop::Eof;
    Span Tag, Args;
};

// One instance serves one compile call. It holds the configuration by reference, so that must
// outlive the parse. Methods return false once an error has been raised, and the caller then drops
// the whole template, so depth counters and half-written records need no rollback on failure.
struct Compiler {
    xtemplate *T;
    const char *Src;
    size_t N;
    xstrview Open, Close;
    const xtemplateconfig &Cfg;
    // Raised by enterBlock and lowered by finishBlock, so it equals the number of blocks still
    // open while parsing succeeds.
    size_t BlockDepth = 0;
    // Counts the open parentheses and pending negations of the expression being parsed.
    // compileExpr starts it at zero for each expression.
    size_t ExprDepth = 0;
    Span ExprRange;  // the expression being parsed, for its errors
    // The next source byte parseSequence will read. Tag handlers start with it just past their own
    // tag, and a block handler leaves it just past the matching end tag.
    size_t Cursor = 0;

    Compiler(xtemplate *t, const xtemplateconfig &cfg)
        : T(t), Src(t->Source), N(t->SourceSize), Open(cfg.Open), Close(cfg.Close), Cfg(cfg)
    {
    }

    xstrview source() const { return {Src, N}; }
    // Returns false after raising, so callers can write "return fail(...)" as both the report and
    // the result. syntax and limit do the same with their kind and code filled in.
    bool fail(xerrkind kind, int32_t code, const char *op, const char *message, Span at)
    {
        raiseAt(kind, code, op, message, source(), at.Begin, at.size());
        return false;
    }
    bool syntax(const char *op, const char *message, Span at) { return fail(XERR_VALUE, XTEMPLATE_ERROR_SYNTAX, op, message, at); }
    bool limit(const char *op, const char *message, Span at) { return fail(XERR_RANGE, XTEMPLATE_ERROR_LIMIT, op, message, at); }

    Span trim(Span s) const
    {
        while (s.Begin < s.End && isSpace(Src[s.Begin]))
            s.Begin++;
        while (s.End > s.Begin && isSpace(Src[s.End - 1]))
            s.End--;
        return s;
    }
    bool startsWith(size_t at, xstrview what) const
    {
        // Needs at <= N, since the subtraction would wrap otherwise. Callers get this from
        // findOpen, which only returns positions where a whole marker fits.
        return what.Size <= N - at && memcmp(Src + at, what.Data, what.Size) == 0;
    }
    size_t findOpen(size_t from) const
    {
        // Unlike findClose this gives backslashes no meaning, so text outside tags cannot escape
        // an opener with one. A literal opener is written doubled, and parseSequence resolves
        // that.
        for (size_t i = from; i + Open.Size <= N; i++)
            if (Src[i] == Open.Data[0] && startsWith(i, Open))
                return i;
        return SIZE_MAX;
    }
    /* The closer after from; a backslash makes the next byte ordinary. */
    size_t findClose(size_t from) const
    {
        // Quotes are not tracked here, so a closer inside a string ends the tag unless it is
        // written with a backslash. With "}" as closer, the string in {?a=="\}":x:y} needs the
        // backslash, and literal removes it later.
        for (size_t i = from; i < N; i++) {
            if (Src[i] == '\\') {
                i++;
                continue;
            }
            if (Src[i] == Close.Data[0] && startsWith(i, Close))
                return i;
        }
        return SIZE_MAX;
    }

    /* ---- records ---- */

    bool addNode(uint16_t type, Span at, uint32_t *index)
    {
        // Checked before the record is added, so MaxNodes is the exact number of nodes a template
        // may hold. Text, doubled openers and control tags all count towards it.
        if (T->Nodes.Count >= Cfg.MaxNodes)
            return limit(kOpCompile, "template node limit exceeded", at);
        const uint32_t i = T->Nodes.add();
        if (i == kNone) {
            tuzRaiseMemory();
            return false;
        }
        // Node order carries the tree: a block's node is added before its body is parsed, so its
        // descendants follow it directly in the array. Size covers only the given span at first;
        // block handlers widen it once the end is known.
        Node &n = T->Nodes[i];
        n.Type = type;
        n.Offset = uint32_t(at.Begin);
        n.Size = uint32_t(at.size());
        if (index)
            *index = i;
        return true;
    }
    template <class R>
    bool addRecord(Records<R> &records, uint32_t *index)
    {
        *index = records.add();
        if (*index == kNone) {
            tuzRaiseMemory();
            return false;
        }
        return true;
    }
    /* Unescapes a span (a backslash and the byte after it become that byte)
     * into the literal buffer. */
    bool literal(Span s, uint32_t *offset, uint32_t *size)
    {
        // Offsets are returned rather than pointers because the buffer goes on growing as more
        // literals are appended.
        const size_t before = T->Literals.Size;
        for (size_t i = s.Begin; i < s.End; i++) {
            size_t run = i;
            while (run < s.End && Src[run] != '\\')
                run++;
            // Copies the stretch up to the next backslash in one append. For a\:b the rounds
            // append "a", then ":", then "b", which gives a:b.
            if (run > i && !tuzStrBufAppend(&T->Literals, {Src + i, run - i}))
                return false;
            // A backslash that is the last byte of the span has nothing to escape and is dropped.
            if (run + 1 < s.End && !tuzStrBufAppendByte(&T->Literals, Src[run + 1]))
                return false;
            // Leaves i on the escaped byte, and the loop's own increment then moves past it.
            // Without this an escaped backslash would be read as the start of a new escape.
            i = run + 1;
        }
        *offset = uint32_t(before);
        *size = uint32_t(T->Literals.Size - before);
        return true;
    }

    /* ---- argument lists ---- */

    /* Calls part(span) for each top-level colon-separated part of s,
     * trimmed. Quotes and parentheses protect colons; a backslash makes the
     * next byte ordinary. */
    template <class F>
    bool splitParts(Span s, F &&part)
    {
        // For a:(b:c):"d:e" the callback gets a, then (b:c), then "d:e" with its quotes. An empty
        // span still produces one call with an empty part, so callers that allow no arguments must
        // test for that first.
        size_t depth = 0, start = s.Begin;
        char quote = 0;
        for (size_t i = s.Begin; i < s.End; i++) {
            const char c = Src[i];
            if (c == '\\') {
                i++;
                continue;
            }
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '(') {
                depth++;
            } else if (c == ')') {
                // A closing parenthesis without an opener is refused here because depth is
                // unsigned and would wrap, after which no further colon would split.
                if (!depth)
                    return syntax(kOpControl, "invalid template control argument list", s);
                depth--;
            } else if (c == ':' && !depth) {
                if (!part(trim(Span{start, i})))
                    return false;
                start = i + 1;
            }
        }
        // An open quote or parenthesis at the end would have swallowed colons meant as separators,
        // so the list is refused instead of returned with too few parts.
        if (quote || depth)
            return syntax(kOpControl, "invalid template control argument list", s);
        return part(trim(Span{start, s.End}));
    }
    /* Up to max parts into out; more is the argument-list error. */
    bool splitFixed(Span s, Span *out, size_t max, size_t *count)
    {
        *count = 0;
        // The callback refuses the part after the last slot before writing it, so out never
        // overflows. On success count may be anything from 1 to max, and the caller checks the
        // lower bound.
        return splitParts(s, [&](Span p) {
            if (*count == max)
                return syntax(kOpControl, "invalid template control argument list", s);
            out[(*count)++] = p;
            return true;
        });
    }

    /* ---- paths ---- */

    bool addSegment(Span path, uint32_t first, uint8_t kind, Span name, int64_t index)
    {
        // Two limits apply: one for the segments of this path, counted from first, and one for the
        // segments of the whole template. The first needs the path's segments to be contiguous,
        // which holds because parsePath adds nothing else between them.
        if (T->Segments.Count - first >= Cfg.MaxPathDepth || T->Segments.Count >= Cfg.MaxPathSegments)
            return limit("compile-path", "template path segment limit exceeded", path);
        uint32_t i;
        if (!addRecord(T->Segments, &i))
            return false;
        Segment &s = T->Segments[i];
        s.Kind = kind;
        // For a key this is the name in the source. For an index it is the bracketed text such as
        // [-1], while the number itself is in Index.
        s.Offset = uint32_t(name.Begin);
        s.Size = uint32_t(name.size());
        s.Index = index;
        return true;
    }
    // Returns at unchanged when no identifier starts there, which parsePath takes as a missing
    // key. A digit may follow but not lead.
    size_t identifierEnd(size_t at, size_t end) const
    {
        if (at >= end || !(isWordByte(Src[at]) && !isDigit(Src[at])))
            return at;
        while (at < end && isWordByte(Src[at]))
            at++;
        return at;
    }
    bool parsePath(Span path, uint32_t *first, uint32_t *count)
    {
        *first = T->Segments.Count;
        // Reports the whole path instead of the byte that failed, so the message shows the reader
        // the complete expression.
        const auto invalid = [&] { return syntax("compile-path", "invalid template value path", path); };
        size_t at = path.Begin;
        // Each round reads one key and any indexes after it, then needs either the end or a dot.
        // user.items[-1] becomes the key user, the key items and the index -1. A trailing dot
        // fails because the next round finds no key.
        for (;;) {
            const size_t keyEnd = identifierEnd(at, path.End);
            if (keyEnd == at)
                return invalid();
            if (!addSegment(path, *first, kSegKey, Span{at, keyEnd}, 0))
                return false;
            at = keyEnd;
            while (at < path.End && Src[at] == '[') {
                size_t p = at + 1;
                const bool negative = p < path.End && Src[p] == '-';
                if (p < path.End && (Src[p] == '-' || Src[p] == '+'))
                    p++;
                const size_t digits = p;
                uint64_t magnitude = 0;
                for (; p < path.End && isDigit(Src[p]); p++) {
                    const uint64_t d = uint64_t(Src[p] - '0');
                    // The bound is 2^63, one more than INT64_MAX, because the smallest negative
                    // index has that magnitude. The division test comes first so the
                    // multiplication beside it cannot overflow.
                    if (magnitude > (uint64_t(1) << 63) / 10 || magnitude * 10 + d > (uint64_t(1) << 63))
                        return invalid();
                    magnitude = magnitude * 10 + d;
                }
                // Refuses brackets without digits, a missing "]" and a positive index of exactly
                // 2^63, which the loop let through only for the negative case.
                if (p == digits || p >= path.End || Src[p] != ']' || (!negative && magnitude > uint64_t(INT64_MAX)))
                    return invalid();
                // Negating while still unsigned avoids signed overflow: for a magnitude of 2^63
                // the result is the bit pattern of INT64_MIN.
                const int64_t index = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
                if (!addSegment(path, *first, kSegIndex, Span{at, p + 1}, index))
                    return false;
                at = p + 1;
            }
            if (at == path.End)
                break;
            if (Src[at] != '.')
                return invalid();
            at++;
        }
        *count = T->Segments.Count - *first;
        return true;
    }

    /* ---- expressions ---- */

    bool exprLimit(Span at) { return limit(kOpExpression, "template expression depth limit exceeded", at); }
    bool addExpr(uint16_t kind, Span at, uint32_t left, uint32_t right, uint32_t *index)
    {
        // The location is the whole expression, not the node that broke the limit, since the limit
        // is on the template's total and no single operand is at fault.
        if (T->Exprs.Count >= Cfg.MaxExpressions)
            return limit(kOpExpression, "template expression node limit exceeded", ExprRange);
        if (!addRecord(T->Exprs, index))
            return false;
        // Left and Right are indexes into the same array, with kNone for an absent operand.
        // Operands are added before the operator that uses them, so the root of an expression is
        // its last record.
        Expr &e = T->Exprs[*index];
        e.Kind = kind;
        e.Offset = uint32_t(at.Begin);
        e.Size = uint32_t(at.size());
        e.Left = left;
        e.Right = right;
        // Marks the record as having no path. bareToken overwrites this for path expressions.
        e.FirstSegment = kNone;
        return true;
    }
    // Stops at the end of the current expression, not the end of the source, so the parser cannot
    // run on into the next argument or past the tag.
    size_t skipSpace(size_t at) const
    {
        while (at < ExprRange.End && isSpace(Src[at]))
            at++;
        return at;
    }
    bool word(size_t at, const char *w, size_t len) const
    {
        // The byte after the word must not be a word byte, so a name such as nothing or order is
        // not read as an operator followed by a name.
        return len <= ExprRange.End - at && memcmp(Src + at, w, len) == 0 &&
               (at + len == ExprRange.End || !isWordByte(Src[at + len]));
    }
    bool symbol(size_t at, const char *s, size_t len) const
    {
        return len <= ExprRange.End - at && memcmp(Src + at, s, len) == 0;
    }

    /* Parses one expression over s (already known non-empty). */
    bool compileExpr(Span s, uint32_t *out)
    {
        // The trimmed span becomes ExprRange, the bound that word, symbol, skipSpace and
        // parsePrimary all check. Compiling an expression from a tag argument therefore never
        // reads a byte outside that argument.
        s = trim(s);
        if (!s.size())
            return syntax(kOpExpression, "template expression is empty", Span{s.Begin, s.Begin});
        const Span saved = ExprRange;
        ExprRange = s;
        ExprDepth = 0;
        size_t at = s.Begin;
        bool ok = parseOr(&at, out);
        if (ok) {
            at = skipSpace(at);
            // parseOr stops at the first thing it cannot use, so leftovers show up only here. In
            // "a b" the path a is parsed and b is reported.
            if (at != s.End)
                ok = syntax(kOpExpression, "template expression contains trailing syntax", Span{at, s.End});
        }
        ExprRange = saved;
        return ok;
    }
    template <class Next>
    bool parseBinary(size_t *at, uint32_t *out, const char *w, size_t wlen, const char *sym, uint16_t kind, Next next)
    {
        const size_t begin = skipSpace(*at);
        if (!(this->*next)(at, out))
            return false;
        for (;;) {
            // Works on a copy so that *at stays just after the last complete operand when no
            // operator follows.
            size_t p = skipSpace(*at);
            if (word(p, w, wlen))
                p += wlen;
            else if (symbol(p, sym, 2))
                p += 2;
            else
                return true;
            uint32_t right;
            if (!(this->*next)(&p, &right))
                return false;
            // out is both the left operand and the result. The left index is passed by value, so
            // it is read before addExpr stores the new one.
            if (!addExpr(kind, Span{begin, p}, *out, right, out))
                return false;
            *at = p;
        }
    }
    // Precedence comes from the call chain: or calls and, which calls comparison, which calls
    // negation, which calls the primary. "a or b and c" therefore groups as a or (b and c).
    bool parseOr(size_t *at, uint32_t *out) { return parseBinary(at, out, "or", 2, "||", kExOr, &Compiler::parseAnd); }
    bool parseAnd(size_t *at, uint32_t *out) { return parseBinary(at, out, "and", 3, "&&", kExAnd, &Compiler::parseCompare); }
    // Takes at most one comparison. In "a < b < c" the second "<" is left unread, and compileExpr
    // reports it as trailing syntax; parentheses are needed to compare a result.
    bool parseCompare(size_t *at, uint32_t *out)
    {
        // Longer operators come before their prefixes, because the first match wins. If ">" stood
        // ahead of ">=", then "a >= b" would be cut after ">" and the "=" would fail as an
        // operand. "=" and "==" mean the same.
        static constexpr struct { const char *Text; size_t Size; uint16_t Kind; } kOps[] = {
            {">=", 2, kExGe}, {"<=", 2, kExLe}, {"!=", 2, kExNe}, {"~=", 2, kExApprox},
            {"==", 2, kExEq}, {"=", 1, kExEq},  {">", 1, kExGt},  {"<", 1, kExLt},
        };
        const size_t begin = skipSpace(*at);
        // Negation binds tighter than comparison, so "!a == b" compares the negated a with b.
        if (!parseUnary(at, out))
            return false;
        size_t p = skipSpace(*at);
        for (const auto &op : kOps) {
            if (!symbol(p, op.Text, op.Size))
                continue;
            p += op.Size;
            uint32_t right;
            if (!parseUnary(&p, &right) || !addExpr(op.Kind, Span{begin, p}, *out, right, out))
                return false;
            *at = p;
            return true;
        }
        return true;
    }
    /* Negations are read in a loop and counted with the parentheses, so a
     * long run of "!" is a depth error, never deep recursion. */
    bool parseUnary(size_t *at, uint32_t *out)
    {
        size_t p = skipSpace(*at);
        size_t nots = 0;
        const size_t first = p;
        for (;;) {
            size_t len = 0;
            if (word(p, "not", 3))
                len = 3;
            else if (p < ExprRange.End && Src[p] == '!')
                len = 1;
            else
                break;
            // The depth is shared with parentheses: "!!(a)" needs three levels. The location is
            // the operator that went over the limit.
            if (ExprDepth + 1 > Cfg.MaxExpressionDepth || ExprDepth + 1 > kNestingCap)
                return exprLimit(Span{p, p + len});
            ExprDepth++;
            nots++;
            p = skipSpace(p + len);
        }
        const bool ok = parsePrimary(&p, out);
        // Wraps the operand once per negation. All of these records share one span, from the first
        // operator to the end of the operand.
        for (size_t i = 0; ok && i < nots; i++)
            if (!addExpr(kExNot, Span{first, p}, *out, kNone, out))
                return false;
        // Gives the levels back so that later operands of the same expression start from the
        // enclosing depth.
        ExprDepth -= nots;
        *at = p;
        return ok;
    }
    bool parsePrimary(size_t *at, uint32_t *out)
    {
        size_t p = skipSpace(*at);
        if (p == ExprRange.End)
            return syntax(kOpExpression, "template expression is incomplete", Span{p, p});
        const char c = Src[p];
        if (c == '(') {
            // A parenthesis is the only way the expression parser calls itself again from the top,
            // so this test bounds its recursion.
            if (ExprDepth + 1 > Cfg.MaxExpressionDepth || ExprDepth + 1 > kNestingCap)
                return exprLimit(Span{p, p + 1});
            ExprDepth++;
            p++;
            if (!parseOr(&p, out))
                return false;
            p = skipSpace(p);
            if (p == ExprRange.End || Src[p] != ')')
                return syntax(kOpExpression, "template expression has no closing parenthesis", Span{p, p});
            ExprDepth--;
            *at = p + 1;
            return true;
        }
        if (c == '"' || c == '\'') {
            size_t q = p + 1;
            // Steps over an escaped byte so that \" does not end the string. The step can land
            // past the end when a backslash is the last byte, which is why the test below is >=
            // and not ==.
            while (q < ExprRange.End && Src[q] != c)
                q += Src[q] == '\\' ? 2 : 1;
            if (q >= ExprRange.End)
                return syntax(kOpExpression, "template string literal has no closing quote", Span{p, ExprRange.End});
            if (!addExpr(kExString, Span{p, q + 1}, kNone, kNone, out))
                return false;
            // The record is added first and filled in here. Its span includes the quotes, while
            // the literal holds the unescaped text between them.
            Expr &e = T->Exprs[*out];
            if (!literal(Span{p + 1, q}, &e.LitOffset, &e.LitSize))
                return false;
            *at = q + 1;
            return true;
        }
        size_t q = p;
        while (q < ExprRange.End && !isSpace(Src[q]) && !isOperatorByte(Src[q]))
            q++;
        // Nothing was consumed because the first byte is an operator with no meaning here, such as
        // ")" or "=". The check also guarantees bareToken a non-empty token, whose first byte it
        // reads.
        if (q == p)
            return syntax(kOpExpression, "invalid template expression token", Span{p, p + 1});
        *at = q;
        return bareToken(Span{p, q}, out);
    }
    // Classifies a token in a fixed order: true, false and null by exact, case-sensitive match,
    // then integer, then floating point, and what remains must be a path. A name equal to one of
    // those three words can therefore not be read as a path here.
    bool bareToken(Span tok, uint32_t *out)
    {
        const xstrview text{Src + tok.Begin, tok.size()};
        const auto is = [&](const char *w) { return text.Size == strlen(w) && memcmp(text.Data, w, text.Size) == 0; };
        if (is("true") || is("false")) {
            if (!addExpr(kExBool, tok, kNone, kNone, out))
                return false;
            T->Exprs[*out].Lit.Bool = is("true");
            return true;
        }
        if (is("null"))
            return addExpr(kExNull, tok, kNone, kNone, out);
        // A leading sign is left out of the classification, so -5 still counts as an integer.
        // Signs further on, as in 1e-3, point to a float.
        size_t i = (text.Data[0] == '+' || text.Data[0] == '-') ? 1 : 0;
        bool digit = false, other = false, floaty = false;
        for (size_t k = i; k < text.Size; k++) {
            const char c = text.Data[k];
            if (isDigit(c))
                digit = true;
            else if (c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')
                floaty = true;
            else
                other = true;
        }
        // Only digits after the optional sign. a1 and a[0] also contain digits, but their other
        // bytes send them on to the path parser.
        if (digit && !other && !floaty) {
            int64_t v;
            // The parser takes an optional "-" itself; a leading "+" is ours.
            const xstrview digits = text.Data[0] == '+' ? xstrview{text.Data + 1, text.Size - 1} : text;
            if (!tuzIntParse(digits, 10, 0, &v)) {
                // The number parser has already raised its own error, for example for a value out
                // of range. It is wrapped as the cause so the location is added without losing the
                // reason.
                raiseAt(XERR_VALUE, XTEMPLATE_ERROR_SYNTAX, kOpExpression, "invalid template integer literal",
                        source(), tok.Begin, tok.size(), true);
                return false;
            }
            if (!addExpr(kExInt, tok, kNone, kNone, out))
                return false;
            T->Exprs[*out].Lit.Int = v;
            return true;
        }
        if (digit && !other) {
            double v;
            const xstrview number = text.Data[0] == '+' ? xstrview{text.Data + 1, text.Size - 1} : text;
            if (!tuzNumParse(number, 0, &v)) {
                raiseAt(XERR_VALUE, XTEMPLATE_ERROR_SYNTAX, kOpExpression, "invalid template floating-point literal",
                        source(), tok.Begin, tok.size(), true);
                return false;
            }
            if (!addExpr(kExFloat, tok, kNone, kNone, out))
                return false;
            T->Exprs[*out].Lit.Float = v;
            return true;
        }
        uint32_t first, count;
        // Segments are added before the expression record, so first and count are known by the
        // time the record is filled in. parsePath gives the error for a token that is neither a
        // number nor a path.
        if (!parsePath(tok, &first, &count) || !addExpr(kExPath, tok, kNone, kNone, out))
            return false;
        T->Exprs[*out].FirstSegment = first;
        T->Exprs[*out].SegmentCount = count;
        return true;
    }

    /* ---- blocks ---- */

    bool enterBlock(Span tag, const char *op)
    {
        if (BlockDepth >= Cfg.MaxBlockDepth || BlockDepth >= kNestingCap)
            return limit(op, "template block depth limit exceeded", tag);
        BlockDepth++;
        return true;
    }
    /* A body that must end with {#end}; anything else is message. */
    bool bodyToEnd(Span tag, const char *op, const char *message, uint32_t *first, uint32_t *end)
    {
        Terminator t;
        *first = T->Nodes.Count;
        if (!parseSequence(true, &t))
            return false;
        *end = T->Nodes.Count;
        // The tag that stopped the body may be an elseif or else, which only compileIf accepts.
        // The error points at the opening tag, whose block lacks its end.
        if (t.Kind != Stop::End)
            return syntax(op, message, tag);
        Cursor = t.Tag.End;
        return true;
    }
    void finishBlock(uint32_t node, Span tag)
    {
        BlockDepth--;
        // Extends the node from its opening tag to the byte after the end tag. For
        // {#for:1:3}x{#end} that is 10 + 1 + 6 = 17 bytes. Cursor must already stand after the end
        // tag.
        T->Nodes[node].Size = uint32_t(Cursor - tag.Begin);
    }

    // Builds one node and a linked list of branches. {#if:a}x{#else}y{#end} gives node 0 for the
    // if, node 1 for x and node 2 for y; the branches own the ranges 1 to 2 and 2 to 3, and Next
    // is 3. Branches are linked rather than contiguous because nested ifs add their own in
    // between.
    bool compileIf(Span tag, Span args)
    {
        const char *op = "compile-if";
        if (!args.size())
            return syntax(op, "template if branch requires a condition", tag);
        if (!enterBlock(tag, kOpControl))
            return false;
        uint32_t cond, node;
        if (!compileExpr(args, &cond) || !addNode(XTEMPLATE_NODE_IF, tag, &node))
            return false;
        uint32_t prev = kNone, count = 0;
        Span branchTag = tag;
        bool inElse = false;
        for (;;) {
            Terminator t;
            const uint32_t first = T->Nodes.Count;
            // Parses the body of the branch whose condition is already in cond. The tag that ends
            // it describes the following branch, so it is looked at only after this one is
            // recorded.
            if (!parseSequence(true, &t))
                return false;
            // Branches have no setting of their own and share the value of MaxNodes as their
            // limit.
            if (T->Branches.Count >= Cfg.MaxNodes)
                return limit(op, "template branch limit exceeded", tag);
            uint32_t b;
            if (!addRecord(T->Branches, &b))
                return false;
            Branch &br = T->Branches[b];
            // A branch without a condition is the else. An expression index is never kNone,
            // because addRecord reports that value as a failure.
            br.Cond = inElse ? kNone : cond;
            br.Offset = uint32_t(branchTag.Begin);
            br.Size = uint32_t(branchTag.size());
            br.BodyFirst = first;
            br.BodyEnd = T->Nodes.Count;
            br.Next = kNone;
            if (prev == kNone)
                T->Nodes[node].U.If.FirstBranch = b;
            else
                T->Branches[prev].Next = b;
            prev = b;
            count++;
            Cursor = t.Tag.End;
            if (t.Kind == Stop::End)
                break;
            // After an else only an end may follow, so a second else or a later elseif is refused
            // here.
            if (inElse)
                return syntax(op, "invalid template if branch structure", t.Tag);
            if (t.Kind == Stop::Else) {
                inElse = true;
            } else {
                if (!t.Args.size())
                    return syntax(op, "template if branch requires a condition", t.Tag);
                if (!compileExpr(t.Args, &cond))
                    return false;
            }
            // The next branch is located by the tag that opens it, which is the one that ended the
            // branch before.
            branchTag = t.Tag;
        }
        Node &n = T->Nodes[node];
        n.U.If.BranchCount = count;
        // Index of the first node after all branches, where processing goes on once the block is
        // done.
        n.U.If.Next = T->Nodes.Count;
        finishBlock(node, tag);
        return true;
    }

    bool compileFor(Span tag, Span args)
    {
        const char *op = "compile-for";
        const char *message = "template for requires start, end and optional step expressions followed by end";
        Span parts[3];
        size_t count = 0;
        // Empty arguments skip the split, because splitting an empty span would count one empty
        // part. The count test below then reports the missing start and end.
        if (args.size() && !splitFixed(args, parts, 3, &count))
            return false;
        // Counts parts only. A part that is present but empty, as in {#for::3}, is caught by
        // compileExpr as an empty expression.
        if (count < 2)
            return syntax(op, message, tag);
        if (!enterBlock(tag, kOpControl))
            return false;
        uint32_t start, end, step = kNone, node;
        if (!compileExpr(parts[0], &start) || !compileExpr(parts[1], &end) ||
            (count == 3 && !compileExpr(parts[2], &step)) || !addNode(XTEMPLATE_NODE_FOR, tag, &node))
            return false;
        uint32_t first, last;
        if (!bodyToEnd(tag, op, message, &first, &last))
            return false;
        // The node is looked up by index after the body has been parsed, since the body adds nodes
        // of its own to the same array. Step stays kNone when no third part was given.
        auto &f = T->Nodes[node].U.For;
        f.Start = start;
        f.End = end;
        f.Step = step;
        f.BodyFirst = first;
        f.BodyEnd = last;
        f.Next = last;
        finishBlock(node, tag);
        return true;
    }

    bool compileForeach(Span tag, Span args)
    {
        const char *op = "compile-foreach";
        const char *message = "template foreach requires one expression followed by end";
        if (!args.size())
            return syntax(op, message, tag);
        if (!enterBlock(tag, kOpControl))
            return false;
        uint32_t expr, node, first, last;
        if (!compileExpr(args, &expr) || !addNode(XTEMPLATE_NODE_FOREACH, tag, &node) ||
            !bodyToEnd(tag, op, message, &first, &last))
            return false;
        auto &f = T->Nodes[node].U.Foreach;
        f.Expr = expr;
        // Besides the compiled form the expression's source span is kept, which tuzTemplateNode
        // returns as the Expression of the node.
        f.ExprOffset = uint32_t(args.Begin);
        f.ExprSize = uint32_t(args.size());
        f.BodyFirst = first;
        f.BodyEnd = last;
        f.Next = last;
        finishBlock(node, tag);
        return true;
    }

    bool compileDefine(Span tag, Span args)
    {
        const char *op = "compile-define";
        // The size test comes before reading the first byte, so an empty argument is never
        // indexed. The name itself must have at least one byte between the quotes.
        const char q = args.size() >= 2 ? Src[args.Begin] : 0;
        bool valid = (q == '"' || q == '\'') && Src[args.End - 1] == q && args.size() > 2;
        // An unescaped quote inside the name would mean several strings side by side, such as "a"
        // "b", and makes it invalid.
        for (size_t i = args.Begin + 1; valid && i < args.End - 1; i++) {
            if (Src[i] == '\\')
                i++;
            else if (Src[i] == q)
                valid = false;
        }
        // A trailing backslash would escape the closing quote.
        if (valid) {
            size_t slashes = 0;
            // Counts the backslashes directly before the closing quote. An odd number leaves that
            // quote escaped, as in "a\", while an even number is made of escaped backslashes, as
            // in "a\\".
            for (size_t i = args.End - 2; i > args.Begin && Src[i] == '\\'; i--)
                slashes++;
            valid = slashes % 2 == 0;
        }
        if (!valid)
            return syntax(op, "template definition name must be one non-empty quoted string", args);
        if (!enterBlock(tag, kOpControl))
            return false;
        uint32_t node, nameOffset, nameSize, first, last;
        if (!literal(Span{args.Begin + 1, args.End - 1}, &nameOffset, &nameSize) ||
            !addNode(XTEMPLATE_NODE_DEFINE, tag, &node) ||
            !bodyToEnd(tag, op, "template definition requires one matching end tag", &first, &last))
            return false;
        auto &d = T->Nodes[node].U.Define;
        d.NameOffset = nameOffset;
        d.NameSize = nameSize;
        d.BodyFirst = first;
        d.BodyEnd = last;
        d.Next = last;
        finishBlock(node, tag);
        // The map exists only in templates that define something, so it is created on the first
        // definition. It maps the unescaped name to the index of its node.
        if (!T->Definitions && !(T->Definitions = tuzMapCreate(sizeof(uint32_t))))
            return false;
        // The view is made only after the body is parsed, because the body may append to the
        // literal buffer this name lies in.
        const xstrview name = literalView(T, nameOffset, nameSize);
        bool added = false;
        uint32_t *slot = static_cast<uint32_t *>(tuzMapGetOrAdd(T->Definitions, {(const uint8_t *)name.Data, name.Size}, &added));
        if (!slot)
            return false;
        // Names are unique in the whole template, whatever the nesting. A definition registers
        // once its body is complete, so for an outer and an inner one of the same name the outer
        // is reported.
        if (!added)
            return syntax(op, "template definition name is duplicated", tag);
        *slot = node;
        return true;
    }

    /* Finds the {#end} of a verbatim body that starts at from. */
    bool rawBody(Span tag, const char *op, Span *body)
    {
        size_t at = tag.End;
        for (;;) {
            const size_t open = findOpen(at);
            if (open == SIZE_MAX)
                break;
            // A doubled opener is stepped over so that it cannot pair up with the closer of the
            // end tag. It stays doubled in the body, which is a plain span of the source.
            if (startsWith(open + Open.Size, Open)) {
                at = open + 2 * Open.Size;
                continue;
            }
            const size_t close = findClose(open + Open.Size);
            if (close == SIZE_MAX)
                break;
            // Spaces just inside the markers do not matter, so { #end } ends the body too. The
            // first such tag ends it: blocks in the body are not parsed, so their end tags are not
            // matched up.
            const Span inner = trim(Span{open + Open.Size, close});
            if (inner.size() == 4 && memcmp(Src + inner.Begin, "#end", 4) == 0) {
                *body = Span{tag.End, open};
                Cursor = close + Close.Size;
                return true;
            }
            at = close + Close.Size;
        }
        // The location runs from the opening tag to the end of the source, since the whole rest
        // was searched.
        return syntax(op, "template raw block has no end tag", Span{tag.Begin, N});
    }

    bool compileRaw(Span tag)
    {
        Span body;
        uint32_t node;
        // Raw blocks do not call enterBlock, because their body is never parsed and adds no
        // recursion.
        if (!addNode(XTEMPLATE_NODE_RAW, tag, &node) || !rawBody(tag, "compile-raw", &body))
            return false;
        Node &n = T->Nodes[node];
        n.U.Text.Offset = uint32_t(body.Begin);
        n.U.Text.Size = uint32_t(body.size());
        n.Size = uint32_t(Cursor - tag.Begin);
        return true;
    }

    // Serves both registered statements and functions. The entry decides how many arguments are
    // allowed and whether a parsed body, a verbatim body or none follows the tag.
    bool compileExtension(Span tag, Span name, Span args, bool hasArgs, uint32_t entryIndex)
    {
        const Entry &entry = T->Registry->Entries[entryIndex];
        // All arguments are compiled before a body is parsed, and expressions add no arguments of
        // their own, so this call's arguments form one contiguous run from here.
        const uint32_t firstArg = T->Args.Count;
        uint32_t count = 0;
        if (hasArgs) {
            const bool ok = splitParts(args, [&](Span part) {
                if (count >= Cfg.MaxCallArguments || T->Args.Count >= Cfg.MaxArguments)
                    return limit(kOpExtension, "template extension argument limit exceeded", args);
                if (!part.size())
                    return syntax(kOpExtension, "template extension contains an empty argument", args);
                Span argName{}, expr = part;
                if (namedArgument(part, &argName, &expr)) {
                    // Compares with the earlier arguments of this call only. Unnamed ones have
                    // size zero and cannot match, since a name found by namedArgument is never
                    // empty.
                    for (uint32_t k = firstArg; k < T->Args.Count; k++) {
                        const Arg &other = T->Args[k];
                        if (other.NameSize == argName.size() &&
                            memcmp(Src + other.NameOffset, Src + argName.Begin, argName.size()) == 0)
                            return fail(XERR_EXISTS, XTEMPLATE_ERROR_SYNTAX, kOpExtension,
                                        "template extension named argument is duplicated", argName);
                    }
                }
                // An argument such as "width=" has an empty expression and is refused by
                // compileExpr.
                uint32_t e, a;
                if (!compileExpr(expr, &e) || !addRecord(T->Args, &a))
                    return false;
                Arg &r = T->Args[a];
                r.NameOffset = uint32_t(argName.Begin);
                r.NameSize = uint32_t(argName.size());
                r.Offset = uint32_t(expr.Begin);
                r.Size = uint32_t(expr.size());
                r.Expr = e;
                count++;
                return true;
            });
            if (!ok)
                return false;
        }
        // Tested before any body is parsed, so a wrong call is reported at its own tag rather than
        // by a later error inside its block.
        if (count < entry.MinArguments || count > entry.MaxArguments)
            return syntax(kOpExtension, "template extension argument count is outside its registered range", tag);
        const bool block = entry.Type == XTEMPLATE_EXTENSION_BLOCK;
        if (block && !enterBlock(tag, kOpExtension))
            return false;
        uint32_t node;
        if (!addNode(XTEMPLATE_NODE_EXTENSION, tag, &node))
            return false;
        // Extensions without a parsed body keep this empty range, and those without a verbatim
        // body keep a raw span of size zero.
        uint32_t first = T->Nodes.Count, last = T->Nodes.Count;
        Span raw{};
        if (block && !bodyToEnd(tag, kOpExtension, "template extension block requires one matching end tag", &first, &last))
            return false;
        if (entry.Type == XTEMPLATE_EXTENSION_RAW_BLOCK && !rawBody(tag, "compile-raw", &raw))
            return false;
        auto &x = T->Nodes[node].U.Ext;
        x.Entry = entryIndex;
        x.NameOffset = uint32_t(name.Begin);
        x.NameSize = uint32_t(name.size());
        x.FirstArg = firstArg;
        x.ArgCount = count;
        x.BodyFirst = first;
        x.BodyEnd = last;
        x.RawOffset = uint32_t(raw.Begin);
        x.RawSize = uint32_t(raw.size());
        x.Next = T->Nodes.Count;
        if (block)
            finishBlock(node, tag);
        else
            T->Nodes[node].Size = uint32_t(Cursor - tag.Begin);
        return true;
    }
    /* A part is named by a top-level "=" that is no comparison and has an
     * identifier before it. */
    bool namedArgument(Span part, Span *name, Span *expr) const
    {
        char quote = 0;
        size_t depth = 0;
        // "width=10" gives the name width and the expression 10. "a==b" stays a comparison, and so
        // does "(a=b)", because its "=" is inside parentheses. A bare "a=b" is always taken as a
        // named argument. Parts come from splitParts, so their parentheses balance and depth
        // cannot wrap.
        for (size_t i = part.Begin; i < part.End; i++) {
            const char c = Src[i];
            if (c == '\\') {
                i++;
                continue;
            }
            if (quote) {
                if (c == quote)
                    quote = 0;
                continue;
            }
            if (c == '"' || c == '\'')
                quote = c;
            else if (c == '(')
                depth++;
            else if (c == ')')
                depth--;
            else if (c == '=' && !depth) {
                const char before = i > part.Begin ? Src[i - 1] : 0;
                const char after = i + 1 < part.End ? Src[i + 1] : 0;
                // Skips both bytes of "==" and goes on, so a later single "=" can still be found.
                if (after == '=') {
                    i++;
                    continue;
                }
                if (before == '=' || before == '!' || before == '<' || before == '>' || before == '~')
                    continue;
                const Span n = trim(Span{part.Begin, i});
                // The first single "=" decides: in "a.b=c" the text before it is no identifier, so
                // the whole part is compiled as a comparison.
                if (!isIdentifier({Src + n.Begin, n.size()}))
                    return false;
                *name = n;
                *expr = trim(Span{i + 1, part.End});
                return true;
            }
        }
        return false;
    }
    bool lookup(const xmap &map, Span name, uint32_t *entry) const
    {
        if (!T->Registry)
            return false;
        const void *v = tuzMapConstGet(&map, {(const uint8_t *)Src + name.Begin, name.size()});
        if (!v)
            return false;
        // The map stores the index of the entry in the registry's Entries, copied out as raw
        // bytes.
        memcpy(entry, v, sizeof *entry);
        return true;
    }

    /* ---- tags ---- */

    bool controlTag(Span tag, Span body, Terminator *term, bool *ended)
    {
        // Splits at the first colon only. Further colons stay in args, so {#define:"a:b"} keeps
        // its name whole and {#for:1:3} is split again by compileFor.
        size_t colon = body.Begin + 1;
        while (colon < body.End && Src[colon] != ':')
            colon++;
        const Span keyword = trim(Span{body.Begin + 1, colon});
        // True for a colon with nothing after it as well, so {#else:} is malformed even though its
        // arguments are empty.
        const bool hasArgs = colon < body.End;
        const Span args = hasArgs ? trim(Span{colon + 1, body.End}) : Span{body.End, body.End};
        const xstrview kw{Src + keyword.Begin, keyword.size()};
        const auto is = [&](const char *w) { return kw.Size == strlen(w) && memcmp(kw.Data, w, kw.Size) == 0; };
        const auto malformed = [&] { return syntax(kOpControl, "unknown or malformed template control tag", tag); };
        // These tags create no node. They are handed up through term and ended, and parseSequence
        // decides whether a block is open to receive them.
        if (is("elseif") || is("else") || is("end")) {
            if (!is("elseif") && (hasArgs))
                return malformed();
            term->Kind = is("end") ? Stop::End : is("else") ? Stop::Else : Stop::Elseif;
            term->Tag = tag;
            term->Args = args;
            *ended = true;
            return true;
        }
        if (is("if"))
            return compileIf(tag, args);
        if (is("for"))
            return compileFor(tag, args);
        if (is("foreach"))
            return compileForeach(tag, args);
        if (is("define"))
            return compileDefine(tag, args);
        if (is("include")) {
            uint32_t expr, node;
            if (!args.size())
                return syntax("compile-include", "template include requires one name expression", tag);
            if (!compileExpr(args, &expr) || !addNode(XTEMPLATE_NODE_INCLUDE, tag, &node))
                return false;
            auto &inc = T->Nodes[node].U.Include;
            inc.Expr = expr;
            inc.ExprOffset = uint32_t(args.Begin);
            inc.ExprSize = uint32_t(args.size());
            return true;
        }
        if (is("raw")) {
            if (hasArgs)
                return malformed();
            return compileRaw(tag);
        }
        if (is("break") || is("continue")) {
            if (hasArgs)
                return malformed();
            return addNode(is("break") ? XTEMPLATE_NODE_BREAK : XTEMPLATE_NODE_CONTINUE, tag, nullptr);
        }
        // Reached only when no built-in keyword matched, so a statement registered under a
        // built-in name is never looked up.
        if (!isIdentifier(kw))
            return malformed();
        uint32_t entry;
        // The registry test must come first here, because passing its Statements map already
        // dereferences the registry before lookup can check it.
        if (!T->Registry || !lookup(T->Registry->Statements, keyword, &entry))
            return fail(XERR_NOT_FOUND, XTEMPLATE_ERROR_UNDEFINED, "compile-statement",
                        "template statement extension is not registered", tag);
        return compileExtension(tag, keyword, args, hasArgs, entry);
    }

    bool functionTag(Span tag, Span body)
    {
        size_t colon = body.Begin + 1;
        while (colon < body.End && Src[colon] != ':')
            colon++;
        const Span name = trim(Span{body.Begin + 1, colon});
        if (!isIdentifier({Src + name.Begin, name.size()}))
            return syntax("compile-function", "invalid template function tag", tag);
        uint32_t entry;
        if (!T->Registry || !lookup(T->Registry->Functions, name, &entry))
            return fail(XERR_NOT_FOUND, XTEMPLATE_ERROR_UNDEFINED, "compile-function",
                        "template function is not registered", name);
        // The distinction matters to compileExtension: {@f} passes no arguments, while {@f:} has
        // one empty argument and is an error.
        const bool hasArgs = colon < body.End;
        return compileExtension(tag, name, hasArgs ? trim(Span{colon + 1, body.End}) : Span{body.End, body.End},
                                hasArgs, entry);
    }

    bool outputTag(Span tag, Span body)
    {
        const char *op = "compile-output";
        size_t colon = body.Begin + 1;
        while (colon < body.End && Src[colon] != ':')
            colon += Src[colon] == '\\' ? 2 : 1;
        // A backslash as the last byte makes the loop step one past the end. Without the clamp the
        // spans below would reach beyond the tag body.
        if (colon > body.End)
            colon = body.End;
        const Span path = trim(Span{body.Begin + 1, colon});
        const bool hasFormat = colon < body.End;
        const char kind = Src[body.Begin];
        // Text output with "$" takes no format, so even an empty one after a colon is refused. The
        // "%" and "&" forms may leave it out.
        if (!path.size() || (kind == '$' && hasFormat))
            return syntax(op, "invalid template output tag", tag);
        uint32_t node, first, count, fOffset = 0, fSize = 0;
        // The node is added last, after the path segments and the format, so nothing is left to
        // fail once it exists.
        if (!parsePath(path, &first, &count) ||
            (hasFormat && !literal(trim(Span{colon + 1, body.End}), &fOffset, &fSize)) ||
            !addNode(XTEMPLATE_NODE_OUTPUT, tag, &node))
            return false;
        Node &n = T->Nodes[node];
        n.Output = kind == '$' ? XTEMPLATE_OUTPUT_TEXT : kind == '%' ? XTEMPLATE_OUTPUT_NUMBER : XTEMPLATE_OUTPUT_TIME;
        auto &o = n.U.Out;
        o.PathOffset = uint32_t(path.Begin);
        o.PathSize = uint32_t(path.size());
        o.FirstSegment = first;
        o.SegmentCount = count;
        o.FormatOffset = fOffset;
        o.FormatSize = fSize;
        return true;
    }

    bool inlineTag(Span tag, Span body)
    {
        const char *message = "inline template condition requires expression, true text and false text";
        Span parts[3];
        size_t count = 0;
        // {?ok:yes:no} gives the condition ok and the texts yes and no. A fourth part already
        // fails in splitFixed, so the test below only has to catch too few.
        if (!splitFixed(Span{body.Begin + 1, body.End}, parts, 3, &count))
            return false;
        if (count != 3 || !parts[0].size())
            return syntax("compile-inline-if", message, tag);
        uint32_t expr, node, tOff, tSize, fOff, fSize;
        // The two texts are not expressions: they are copied with escapes resolved, and quotes
        // that protected a colon stay in the result. Either text may be empty.
        if (!compileExpr(parts[0], &expr) || !literal(parts[1], &tOff, &tSize) || !literal(parts[2], &fOff, &fSize) ||
            !addNode(XTEMPLATE_NODE_INLINE_IF, tag, &node))
            return false;
        auto &i = T->Nodes[node].U.Inline;
        i.CondOffset = uint32_t(parts[0].Begin);
        i.CondSize = uint32_t(parts[0].size());
        i.Expr = expr;
        i.TrueOffset = tOff;
        i.TrueSize = tSize;
        i.FalseOffset = fOff;
        i.FalseSize = fSize;
        return true;
    }

    bool addText(Span text)
    {
        // Adjacent tags leave an empty span between them, which produces no node and does not
        // count towards the node limit.
        if (!text.size())
            return true;
        uint32_t node;
        if (!addNode(XTEMPLATE_NODE_TEXT, text, &node))
            return false;
        // Text nodes point into the source copy instead of the literal buffer, since backslashes
        // outside tags are ordinary bytes and need no unescaping.
        T->Nodes[node].U.Text.Offset = uint32_t(text.Begin);
        T->Nodes[node].U.Text.Size = uint32_t(text.size());
        return true;
    }

    /* Parses nodes from the cursor up to the end of the source or to an
     * elseif, else or end tag, which goes back in term. */
    bool parseSequence(bool inBlock, Terminator *term)
    {
        for (;;) {
            const size_t open = findOpen(Cursor);
            if (open == SIZE_MAX) {
                const Span rest{Cursor, N};
                if (!addText(rest))
                    return false;
                // Only the outermost call may run out of source. A nested one is still waiting for
                // its end tag.
                if (inBlock)
                    return syntax(kOpControl, "template block has no end tag", rest);
                term->Kind = Stop::Eof;
                Cursor = N;
                return true;
            }
            if (!addText(Span{Cursor, open}))
                return false;
            if (startsWith(open + Open.Size, Open)) {
                // Emits the opener once for the pair. "a{{b" becomes three text nodes: "a", "{"
                // and "b".
                if (!addText(Span{open, open + Open.Size}))
                    return false;
                Cursor = open + 2 * Open.Size;
                continue;
            }
            const size_t close = findClose(open + Open.Size);
            if (close == SIZE_MAX)
                return syntax(kOpCompile, "template tag has no closing marker", Span{open, N});
            const Span tag{open, close + Close.Size};
            const Span body = trim(Span{open + Open.Size, close});
            // Moved before the handler runs, because block handlers continue parsing from here.
            // The body of a nested block is consumed inside the handler, and the loop then resumes
            // after its end tag.
            Cursor = tag.End;
            if (!body.size())
                return syntax(kOpCompile, "template tag is empty", tag);
            bool ended = false;
            bool ok;
            switch (Src[body.Begin]) {
            case '$': case '%': case '&':
                ok = outputTag(tag, body);
                break;
            case '?':
                ok = inlineTag(tag, body);
                break;
            case '@':
                ok = functionTag(tag, body);
                break;
            case '#':
                ok = controlTag(tag, body, term, &ended);
                break;
            default:
                return syntax("compile-output", "invalid template output tag", tag);
            }
            if (!ok)
                return false;
            if (ended) {
                // A stray end, else or elseif is found here, because controlTag does not know
                // whether a block is open.
                if (!inBlock)
                    return syntax(kOpControl, "template branch or end appears outside a block", tag);
                return true;
            }
        }
    }
};

bool configValid(const xtemplateconfig *c)
{
    // The upper bound lets offsets, sizes and record counts be stored in 32 bits, so the uint32_t
    // casts across the compiler lose nothing. Zero is refused, as no limit here has a meaning of
    // "unlimited".
    const auto inRange = [](size_t v) { return v >= 1 && v <= UINT32_MAX; };
    // Markers must be non-empty because findOpen and findClose read their first byte, and an empty
    // one would match everywhere without moving the cursor.
    return tuzStrViewValid(c->Open) && c->Open.Size && tuzStrViewValid(c->Close) && c->Close.Size &&
           inRange(c->MaxSourceBytes) && inRange(c->MaxNodes) && inRange(c->MaxPathSegments) &&
           inRange(c->MaxPathDepth) && inRange(c->MaxExpressions) && inRange(c->MaxBlockDepth) &&
           inRange(c->MaxExpressionDepth) && inRange(c->MaxArguments) && inRange(c->MaxCallArguments);
}

bool checkConfig(const xtemplateconfig *c)
{
    if (!c) {
        tuzRaiseArgument();
        return false;
    }
    if (!configValid(c)) {
        raise(XERR_ARGUMENT, XTEMPLATE_ERROR_CONFIG, kOpCompile, "invalid template compile configuration");
        return false;
    }
    return true;
}

// Also called on a template that failed halfway, so the definitions and the registry may be
// absent. The object lives in memory from tuzCalloc, hence the explicit destructor call followed
// by tuzFree.
void destroy(xtemplate *t)
{
    if (t->Definitions)
        tuzMapDestroy(t->Definitions);
    if (t->Registry)
        tuzTemplateRegistryRelease(t->Registry);
    tuzStrBufFree(&t->Literals);
    tuzFree(t->Source);
    t->~xtemplate();
    tuzFree(t);
}

// All public compile functions end here. On success the caller owns one reference; on failure an
// error has been raised, everything allocated is released and null is returned. An empty source is
// valid and gives a template without nodes.
xtemplate *compile(xstrview source, const xtemplateconfig *config)
{
    if (!tuzStrViewValid(source)) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!checkConfig(config))
        return nullptr;
    // Checked before anything is allocated. Together with configValid it also guarantees that the
    // size fits the 32-bit SourceSize.
    if (source.Size > config->MaxSourceBytes) {
        raise(XERR_RANGE, XTEMPLATE_ERROR_LIMIT, kOpCompile, "template source exceeds its byte limit");
        return nullptr;
    }
    void *block = tuzCalloc(1, sizeof(xtemplate));
    if (!block)
        return nullptr;
    xtemplate *t = new (block) xtemplate{};
    t->Count.store(1, std::memory_order_relaxed);
    // The template keeps its own copy, which its spans refer to, so the caller may free the source
    // right after compiling. The extra byte holds a terminator and keeps the allocation non-zero
    // for an empty source.
    t->Source = static_cast<char *>(tuzMalloc(source.Size + 1));
    if (!t->Source) {
        destroy(t);
        return nullptr;
    }
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (source.Size)
        memcpy(t->Source, source.Data, source.Size);
    t->Source[source.Size] = 0;
    t->SourceSize = uint32_t(source.Size);
    // The reference keeps the registry's entries alive as long as the template, whose extension
    // nodes store indexes into them.
    if (config->Registry) {
        // The registry is immutable; only its count changes.
        t->Registry = tuzTemplateRegistryRef(const_cast<xtemplateregistry *>(config->Registry));
        if (!t->Registry) {
            destroy(t);
            return nullptr;
        }
    }
    Compiler c(t, *config);
    Terminator term;
    if (!c.parseSequence(false, &term)) {
        destroy(t);
        return nullptr;
    }
    return t;
}

}  // namespace
}  // namespace tuz::templ

using namespace tuz::templ;

extern "C" {

// Fills every limit with its default and sets single braces as markers. Callers that want other
// settings should start here and change fields, since a configuration with any limit left at zero
// is refused.
bool tuzTemplateConfigInit(xtemplateconfig *pConfig)
{
    if (!pConfig) {
        tuzRaiseArgument();
        return false;
    }
    *pConfig = xtemplateconfig{};
    pConfig->Open = {"{", 1};
    pConfig->Close = {"}", 1};
    pConfig->MaxSourceBytes = XTEMPLATE_SOURCE_DEFAULT;
    pConfig->MaxNodes = XTEMPLATE_NODES_DEFAULT;
    pConfig->MaxPathSegments = XTEMPLATE_PATH_SEGMENTS_DEFAULT;
    pConfig->MaxPathDepth = XTEMPLATE_PATH_DEPTH_DEFAULT;
    pConfig->MaxExpressions = XTEMPLATE_EXPRESSIONS_DEFAULT;
    pConfig->MaxBlockDepth = XTEMPLATE_BLOCK_DEPTH_DEFAULT;
    pConfig->MaxExpressionDepth = XTEMPLATE_EXPRESSION_DEPTH_DEFAULT;
    pConfig->MaxArguments = XTEMPLATE_ARGUMENTS_DEFAULT;
    pConfig->MaxCallArguments = XTEMPLATE_CALL_ARGUMENTS_DEFAULT;
    return true;
}

xtemplate *tuzTemplateCompile(xstrview Source)
{
    xtemplateconfig config;
    tuzTemplateConfigInit(&config);
    return compile(Source, &config);
}

xtemplate *tuzTemplateCompileConfig(xstrview Source, const xtemplateconfig *pConfig)
{
    return compile(Source, pConfig);
}

// The file is read with the source limit as its bound, then compiled like source in memory.
xtemplate *tuzTemplateCompileFileConfig(cstr sPath, const xtemplateconfig *pConfig)
{
    // Has to precede the read, which already uses MaxSourceBytes. compile checks the configuration
    // once more.
    if (!checkConfig(pConfig))
        return nullptr;
    if (!sPath) {
        tuzRaiseArgument();
        return nullptr;
    }
    size_t size = 0;
    bytes text = tuzFileReadAllLimit(sPath, pConfig->MaxSourceBytes, &size);
    if (!text)
        return nullptr;
    xtemplate *t = compile({reinterpret_cast<const char *>(text), size}, pConfig);
    // Freed whether or not compiling succeeded, since the template has its own copy.
    tuzFree(text);
    return t;
}

xtemplate *tuzTemplateCompileFile(cstr sPath)
{
    xtemplateconfig config;
    tuzTemplateConfigInit(&config);
    return tuzTemplateCompileFileConfig(sPath, &config);
}

// Adds a reference and returns the same pointer, not a copy. Each successful call must be matched
// by one tuzTemplateRelease. A count that cannot be raised gives a state error and null.
xtemplate *tuzTemplateRef(xtemplate *pTemplate)
{
    if (!pTemplate) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!countRetain(pTemplate->Count)) {
        tuzRaiseState();
        return nullptr;
    }
    return pTemplate;
}

void tuzTemplateRelease(xtemplate *pTemplate)
{
    // The thread that takes the count from 1 to 0 destroys the template. Acquire-release ordering
    // makes what other threads did before their release visible to it. Null is ignored here
    // without an error.
    if (pTemplate && pTemplate->Count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        destroy(pTemplate);
}

// The view points into the template and ends with it. On null it raises an error and returns an
// empty string, which looks the same as an empty source.
xstrview tuzTemplateSource(const xtemplate *pTemplate)
{
    if (!pTemplate) {
        tuzRaiseArgument();
        return {"", 0};
    }
    return {pTemplate->Source, pTemplate->SourceSize};
}

// Counts all nodes in the flat array, nested ones included, which is the index range
// tuzTemplateNode accepts.
size_t tuzTemplateNodeCount(const xtemplate *pTemplate)
{
    if (!pTemplate) {
        tuzRaiseArgument();
        return 0;
    }
    return pTemplate->Nodes.Count;
}

// Describes one node by its index. The returned views point into the template's source and literal
// buffer, so they are valid only while a reference is held. On failure pView is left untouched.
bool tuzTemplateNode(const xtemplate *pTemplate, size_t iIndex, xtemplatenodeview *pView)
{
    if (!pTemplate || !pView) {
        tuzRaiseArgument();
        return false;
    }
    // Also makes the narrowing to uint32_t below lossless.
    if (iIndex >= pTemplate->Nodes.Count) {
        tuzRaiseRange();
        return false;
    }
    const xtemplate *t = pTemplate;
    const Node &n = t->Nodes[uint32_t(iIndex)];
    const xstrview empty{"", 0};
    *pView = xtemplatenodeview{};
    pView->Type = xtemplatenodetype(n.Type);
    pView->Output = xtemplateoutputtype(n.Output);
    // Computed from the start of the source on each call, so visiting the nodes of a large
    // template one by one rescans it each time.
    pView->Location = locate({t->Source, t->SourceSize}, n.Offset, n.Size);
    pView->Source = sourceView(t, n.Offset, n.Size);
    pView->Expression = pView->Format = pView->Name = empty;
    // Fields that do not apply to a type stay empty strings. That includes if and for nodes, whose
    // several expressions do not fit the single Expression field.
    switch (n.Type) {
    case XTEMPLATE_NODE_OUTPUT:
        pView->Expression = sourceView(t, n.U.Out.PathOffset, n.U.Out.PathSize);
        // Format and definition names come from the literal buffer because they were unescaped;
        // the other texts are shown as written in the source.
        pView->Format = literalView(t, n.U.Out.FormatOffset, n.U.Out.FormatSize);
        break;
    case XTEMPLATE_NODE_INLINE_IF:
        pView->Expression = sourceView(t, n.U.Inline.CondOffset, n.U.Inline.CondSize);
        break;
    case XTEMPLATE_NODE_FOREACH:
        pView->Expression = sourceView(t, n.U.Foreach.ExprOffset, n.U.Foreach.ExprSize);
        break;
    case XTEMPLATE_NODE_INCLUDE:
        pView->Expression = sourceView(t, n.U.Include.ExprOffset, n.U.Include.ExprSize);
        break;
    case XTEMPLATE_NODE_DEFINE:
        pView->Name = literalView(t, n.U.Define.NameOffset, n.U.Define.NameSize);
        break;
    case XTEMPLATE_NODE_EXTENSION:
        pView->Name = sourceView(t, n.U.Ext.NameOffset, n.U.Ext.NameSize);
        break;
    default:
        break;
    }
    return true;
}

// Recovers the numbers raiseAt wrote into the error's data. An error from another domain, or one
// without data, returns false without raising anything; only null arguments raise. pLocation is
// written only on success.
bool tuzTemplateErrorLocation(const xerror *pError, xtemplatelocation *pLocation)
{
    if (!pError || !pLocation) {
        tuzRaiseArgument();
        return false;
    }
    const char *domain = tuzErrorDomain(pError);
    const char *data = tuzErrorData(pError);
    if (!domain || strcmp(domain, kDomain) != 0 || !data)
        return false;
    // Must match the format string in raiseAt in both spelling and order, and the order must also
    // be that of the fields of xtemplatelocation.
    static constexpr const char *kKeys[] = {"offset=", "size=", "line=", "column="};
    size_t values[4];
    const char *p = data;
    for (size_t k = 0; k < 4; k++) {
        const size_t len = strlen(kKeys[k]);
        if (strncmp(p, kKeys[k], len) != 0)
            return false;
        p += len;
        // At least one digit is needed, so "line=;" is refused instead of being read as zero.
        if (!isDigit(*p))
            return false;
        uint64_t v = 0;
        for (; isDigit(*p); p++) {
            // Below this bound v * 10 + 9 still fits in 64 bits, so the next digit cannot overflow
            // whatever it is.
            if (v > (UINT64_MAX - 9) / 10)
                return false;
            v = v * 10 + uint64_t(*p - '0');
        }
        values[k] = size_t(v);
        // A separator follows each value but the last. The test also steps past it, so p stands on
        // the next key.
        if (k < 3 && *p++ != ';')
            return false;
    }
    // Anything after the column means the text did not come from raiseAt in this form, so it is
    // not accepted as a location.
    if (*p)
        return false;
    *pLocation = {values[0], values[1], values[2], values[3]};
    return true;
}

}  // extern "C"
