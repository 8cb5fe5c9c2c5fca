/* The template renderer: walks a compiled template's node ranges over xvalue
 * data, resolves paths, evaluates expressions with exact mixed-type number
 * comparisons, formats the three output kinds through one budgeted output
 * gate (optionally HTML-escaped), runs loops over stable snapshots, includes
 * and extension calls. All render state lives on the caller's stack; nesting
 * is clamped to kNestingCap whatever the configuration allows. */
#include <tuz/charset.h>
#include <tuz/number.h>
#include <tuz/string.h>
#include <tuz/time.h>

#include "core/error_internal.h"
#include "template/template_internal.h"

#include <cmath>

namespace tuz::templ {
namespace {

constexpr size_t kNestingCap = 256;
// The largest size that still fits an int64_t. The depth, loop and include limits of a
// configuration may not exceed it.
constexpr size_t kSizeMax63 = size_t(INT64_MAX);
constexpr size_t kStackFormat = 128;

// How a node range ended. Break and Continue travel up through enclosing ranges until a loop
// consumes them; includes, extension bodies and the top level turn them into syntax errors
// instead.
enum class Flow { Done, Break, Continue, Failed };

// One running loop. It lives on the stack of renderFor or renderForeach and is linked into State
// only while a body runs, where resolveLoop reads it.
struct LoopFrame {
    const LoopFrame *Outer;
    bool Foreach;
    const xvalue *Item;
    // Set by for loops only; a foreach leaves it 0 and uses Item.
    int64_t Number;
    xvaluekey Key;
    // Index starts at 0 and Depth at 1 for the outermost loop. Count is fixed before the first
    // pass, which is how the last pass can be recognised.
    uint64_t Index, Count, Depth;
};

// One link per template or definition now being rendered, innermost first. The links sit on the
// stacks of render and renderInclude, so the chain unwinds with the calls.
struct IncludeLink {
    const IncludeLink *Outer;
    const xtemplate *Template;
    uint32_t Definition;  // kNone: the whole template
};

// Everything one render call changes. Written and Steps only grow and are shared with includes and
// extension callbacks, while Depth and IncludeDepth return to their old values when a range or
// include ends. T, Current, Loop and Chain are swapped for nested work and put back by the
// function that changed them.
struct State {
    const xtemplate *T;
    const xtemplaterenderconfig *Cfg;
    xtemplatewritefn Write;
    ptr User;
    const xvalue *Current;
    const LoopFrame *Loop;
    const IncludeLink *Chain;
    size_t Written, Iterations, Steps, Depth, IncludeDepth;
    // The configured limits after clamping. MaxDepth bounds nested ranges and also, counted
    // separately from 0, the recursion of each expression.
    size_t MaxDepth, MaxIncludeDepth;
};

/* An evaluated value plus where it came from. */
struct Value {
    xtemplatevalue V;
    bool Defined;
};

// Raises a located error and returns false, so callers can return its result directly. The offsets
// are looked up in s.T, so code that switched to another template must switch back before
// reporting one of its own nodes.
bool fail(State &s, xerrkind kind, int32_t code, const char *op, const char *message, uint32_t offset,
          uint32_t size, bool wrap = false)
{
    raiseAt(kind, code, op, message, {s.T->Source, s.T->SourceSize}, offset, size, wrap);
    return false;
}

// Charges one unit of work. Nodes, path segments and expression records each cost one, so an
// output node for user.name takes three: the node, user and name. With MaxSteps at 3 the fourth
// charge fails.
bool step(State &s, uint32_t offset, uint32_t size)
{
    if (s.Steps >= s.Cfg->MaxSteps)
        return fail(s, XERR_RANGE, XTEMPLATE_ERROR_LIMIT, "render", "template render step limit exceeded", offset, size);
    s.Steps++;
    return true;
}

/* ---- output ---- */

bool writerFailed(State &s, bool ownError, uint32_t offset, uint32_t size)
{
    if (ownError)
        return false;  // the writer's own error stays current
    // The writer returned false without raising anything, so an error with a location is made for
    // it.
    return fail(s, XERR_IO, XTEMPLATE_ERROR_WRITE, "write", "template writer rejected output", offset, size);
}

/* The one gate every piece goes through: budget, then the writer, which
 * sees no current error and whose errors count only when it fails. */
bool emit(State &s, xstrview text, uint32_t offset, uint32_t size)
{
    // The writer is never called with an empty piece, so callers need not test for one.
    if (!text.Size)
        return true;
    // Written never exceeds the limit, so this subtraction cannot wrap, whereas adding the two
    // sizes could. With a limit of 10 and 8 bytes written, 2 more pass and 3 fail.
    if (text.Size > s.Cfg->MaxOutputBytes - s.Written)
        return fail(s, XERR_RANGE, XTEMPLATE_ERROR_LIMIT, "render", "template output byte limit exceeded", offset, size);
    if (tuzGetError()) {
        // Rare (an extension writing with its own error current): set it aside.
        TuzErrorAside aside;
        if (!s.Write(s.User, text))
            return writerFailed(s, !aside.keepRaised(), offset, size);
    } else if (!s.Write(s.User, text)) {
        // No error was current before this call, so one that is current now came from the writer.
        return writerFailed(s, tuzGetError() != nullptr, offset, size);
    } else if (tuzGetError()) {
        // The writer reported success, so an error it left behind is discarded and cannot be taken
        // for a render failure later.
        tuzClearError();
    }
    // Counted only once the writer has accepted the piece. Escaped text counts with its entities,
    // so one '<' uses 4 bytes of the budget.
    s.Written += text.Size;
    return true;
}

// Writes text that comes from data. With the escape flag set, plain runs are passed on uncopied
// and each special character is replaced by its entity.
bool emitEscaped(State &s, xstrview text, uint32_t offset, uint32_t size)
{
    if (!(s.Cfg->Flags & XTEMPLATE_ESCAPE_HTML_TEXT))
        return emit(s, text, offset, size);
    size_t run = 0;
    for (size_t i = 0; i < text.Size; i++) {
        const char *entity;
        switch (text.Data[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#39;"; break;
        default: continue;
        }
        // For "a<b" this emits "a" and "&lt;" at i = 1, moves run to 2, and the final emit writes
        // "b". Adjacent special characters leave an empty run, which emit skips.
        if (!emit(s, {text.Data + run, i - run}, offset, size) || !emit(s, {entity, strlen(entity)}, offset, size))
            return false;
        run = i + 1;
    }
    return emit(s, {text.Data + run, text.Size - run}, offset, size);
}

/* Formats into a 128-byte stack buffer; longer text is formatted again into
 * a heap buffer of its measured size. The whole text is checked against the
 * budget before any of it is written. */
template <class F>
bool emitFormatted(State &s, F &&format, const char *op, const char *message, uint32_t offset, uint32_t size)
{
    char stack[kStackFormat];
    char *buffer = stack;
    size_t length = 0;
    if (!format(stack, sizeof stack, &length)) {
        // A formatter reports the length it needs. A failure with a length that would have fitted
        // therefore has another cause, and it is wrapped as a format error.
        if (length < kStackFormat)
            return fail(s, XERR_INTERNAL, XTEMPLATE_ERROR_FORMAT, op, message, offset, size, true);
        tuzClearError();  // only too long for the stack buffer
    }
    // This compares the unescaped length. Escaping can make the text longer, so emit still checks
    // each piece.
    if (length > s.Cfg->MaxOutputBytes - s.Written)
        return fail(s, XERR_RANGE, XTEMPLATE_ERROR_LIMIT, "render", "template output byte limit exceeded", offset, size);
    // A text of 127 bytes is used from the stack; one of 128 no longer fits there and gets a heap
    // buffer of 129.
    if (length >= kStackFormat) {
        if (!(buffer = static_cast<char *>(tuzMalloc(length + 1))))
            return false;
        if (!format(buffer, length + 1, &length)) {
            tuzFree(buffer);
            return fail(s, XERR_INTERNAL, XTEMPLATE_ERROR_FORMAT, op, message, offset, size, true);
        }
    }
    const bool ok = emitEscaped(s, {buffer, length}, offset, size);
    if (buffer != stack)
        tuzFree(buffer);
    return ok;
}

// Expects a type that passed isNumber. What remains after INT and FLOAT is UINT or CHAR, both held
// in Unsigned, so the character 'A' is formatted as the number 65.
bool emitNumber(State &s, const xtemplatevalue &v, xstrview fmt, uint32_t offset, uint32_t size)
{
    const char *op = "format-number", *message = "failed to format a template number";
    if (v.Type == XVALUE_INT)
        return emitFormatted(s, [&](char *b, size_t c, size_t *n) { return tuzIntFormatTo(v.Integer, fmt, b, c, n); },
                             op, message, offset, size);
    if (v.Type == XVALUE_FLOAT)
        return emitFormatted(s, [&](char *b, size_t c, size_t *n) { return tuzNumFormatTo(v.Float, fmt, b, c, n); },
                             op, message, offset, size);
    return emitFormatted(s, [&](char *b, size_t c, size_t *n) { return tuzUIntFormatTo(v.Unsigned, fmt, b, c, n); },
                         op, message, offset, size);
}

bool emitTime(State &s, xtime t, xstrview fmt, uint32_t offset, uint32_t size)
{
    return emitFormatted(
        s,
        [&](char *b, size_t c, size_t *n) {
            // An empty format selects RFC 3339.
            const size_t n2 = fmt.Size ? tuzTimeWrite(b, c, t, 0, fmt) : tuzTimeWriteRFC3339(b, c, t, 0);
            // A real failure must report length 0. Otherwise emitFormatted would take it for a
            // text too long for the stack buffer, clear the error and try again.
            if (n2 == TUZ_NPOS) {
                *n = 0;
                return false;
            }
            *n = n2;
            // A length equal to the capacity counts as too long. The second attempt gets one byte
            // more than the text and passes.
            return n2 < c;
        },
        "format-time", "failed to format a template time", offset, size);
}

/* ---- values ---- */

/* Reads a data value's scalar into v; false after the getter's error. */
bool readValue(const xvalue *value, xtemplatevalue *v)
{
    *v = xtemplatevalue{};
    // A non-null Value marks data, as opposed to a literal or a computed result. truthy and
    // renderForeach depend on this.
    v->Value = value;
    v->Type = tuzValueType(value);
    uint32_t ch;
    switch (v->Type) {
    case XVALUE_BOOL: return tuzValueGetBool(value, &v->Bool);
    case XVALUE_INT: { int64 i; if (!tuzValueGetInt(value, &i)) return false; v->Integer = i; return true; }
    case XVALUE_UINT: { uint64 u; if (!tuzValueGetUInt(value, &u)) return false; v->Unsigned = u; return true; }
    // CHAR shares Unsigned with UINT, and BYTES below shares Text with STRING. Number and text
    // code can thus treat each pair alike.
    case XVALUE_CHAR: if (!tuzValueGetChar(value, &ch)) return false; v->Unsigned = ch; return true;
    case XVALUE_FLOAT: return tuzValueGetFloat(value, &v->Float);
    case XVALUE_STRING: return tuzValueGetString(value, &v->Text);
    case XVALUE_BYTES: {
        xbytesview b;
        if (!tuzValueGetBytes(value, &b))
            return false;
        v->Text = {reinterpret_cast<const char *>(b.Data), b.Size};
        return true;
    }
    case XVALUE_TIME: return tuzValueGetTime(value, &v->Time);
    // An invalid value is handled as null from here on.
    case XVALUE_INVALID: v->Type = XVALUE_NULL; return true;
    // Null and containers carry only Type and Value; their scalar fields stay zero.
    default: return true;
    }
}

xtemplatevalue intValue(int64_t i)
{
    xtemplatevalue v{};
    v.Type = XVALUE_INT;
    v.Integer = i;
    return v;
}

xtemplatevalue boolValue(bool b)
{
    xtemplatevalue v{};
    v.Type = XVALUE_BOOL;
    v.Bool = b;
    return v;
}

bool truthy(const xtemplatevalue &v)
{
    // Data is judged by the value library, containers included. The switch below serves values
    // without a data source: literals, operator results and loop variables.
    if (v.Value)
        return tuzValueTruthy(v.Value);
    switch (v.Type) {
    case XVALUE_BOOL: return v.Bool;
    case XVALUE_INT: return v.Integer != 0;
    case XVALUE_UINT: case XVALUE_CHAR: return v.Unsigned != 0;
    // NaN counts as true, although it compares as unordered with every number.
    case XVALUE_FLOAT: return v.Float != 0.0 || std::isnan(v.Float);
    case XVALUE_STRING: case XVALUE_BYTES: return v.Text.Size != 0;
    case XVALUE_TIME: return true;
    default: return false;
    }
}

/* ---- paths ---- */

bool pathFail(State &s, const char *message, const Segment &seg)
{
    return fail(s, XERR_TYPE, XTEMPLATE_ERROR_TYPE, "resolve", message, seg.Offset, seg.Size);
}

/* One step from a container value along a segment; *next NULL: undefined. */
bool descend(State &s, const xvalue *v, const Segment &seg, const char *incompatible, const xvalue **next)
{
    *next = nullptr;
    const xvaluetype type = tuzValueType(v);
    if (seg.Kind == kSegKey) {
        // A key on anything but an object is an error even without strict mode. Only a failed
        // lookup inside the right kind of container leaves the path undefined.
        if (type != XVALUE_OBJECT)
            return pathFail(s, incompatible ? incompatible : "template path key requires an object", seg);
        *next = tuzValueObjectGet(v, sourceView(s.T, seg.Offset, seg.Size));
        return true;
    }
    if (type != XVALUE_ARRAY)
        return pathFail(s, incompatible ? incompatible : "template path index requires an array", seg);
    const size_t n = tuzValueCount(v);
    // Negative indices count from the end. With three elements, -1 becomes 2 and -3 becomes 0,
    // while -4 and 3 leave *next null. Negating in unsigned arithmetic also works for INT64_MIN,
    // whose positive counterpart does not fit int64_t.
    const uint64_t magnitude = seg.Index < 0 ? 0 - uint64_t(seg.Index) : uint64_t(seg.Index);
    if (seg.Index < 0 ? magnitude > n : magnitude >= n)
        return true;
    *next = tuzValueArrayGet(v, seg.Index < 0 ? n - size_t(magnitude) : size_t(magnitude));
    return true;
}

// Compares the segment's source bytes with a word, case included. Index segments never match, and
// the size test keeps memcmp within both texts.
bool isKey(const xtemplate *t, const Segment &seg, const char *word)
{
    const size_t n = strlen(word);
    return seg.Kind == kSegKey && seg.Size == n && memcmp(t->Source + seg.Offset, word, n) == 0;
}

/* The loop variables; data after "value" of a foreach goes on in walk. */
bool resolveLoop(State &s, const Segment *segs, uint32_t count, Value *out, const xvalue **data)
{
    const LoopFrame *f = s.Loop;
    *data = nullptr;
    // Outside a loop, or when loop stands alone or is followed by an index, the path is undefined
    // rather than an error.
    if (!f || count < 2 || segs[1].Kind != kSegKey)
        return true;
    // The walk in resolve starts behind the segments used here, so this function charges for them
    // itself.
    if (!step(s, segs[1].Offset, segs[1].Size))
        return false;
    const Segment &name = segs[1];
    const bool isValue = isKey(s.T, name, "value");
    if (isValue && f->Foreach) {
        if (count > 2 && !step(s, segs[2].Offset, segs[2].Size))
            return false;
        // The first segment below value is taken here because a wrong container gets a message of
        // its own. For loop.value.name.first this consumes name, and resolve goes on with first.
        if (count > 2 && !descend(s, f->Item, segs[2], "template loop value path has an incompatible container", data))
            return false;
        if (count == 2)
            *data = f->Item;
        out->Defined = *data != nullptr;
        return true;
    }
    xtemplatevalue v{};
    if (isValue)
        v = intValue(f->Number);
    else if (isKey(s.T, name, "index"))
        v = intValue(int64_t(f->Index));
    else if (isKey(s.T, name, "number"))
        v = intValue(int64_t(f->Index + 1));
    else if (isKey(s.T, name, "depth"))
        v = intValue(int64_t(f->Depth));
    else if (isKey(s.T, name, "first"))
        v = boolValue(f->Index == 0);
    else if (isKey(s.T, name, "last"))
        v = boolValue(f->Index + 1 == f->Count);
    else if (isKey(s.T, name, "key")) {
        // The type of the key decides the type of the result. A for loop stores an index key equal
        // to loop.index; any key type not listed leaves the path undefined.
        switch (f->Key.Type) {
        case XVALUE_KEY_INDEX: v = intValue(int64_t(f->Key.As.Index)); break;
        case XVALUE_KEY_INT: v = intValue(f->Key.As.Integer); break;
        case XVALUE_KEY_STRING: v.Type = XVALUE_STRING; v.Text = f->Key.As.String; break;
        default: return true;
        }
    } else
        return true;
    // The variables reaching this point are plain scalars, so a path such as loop.index.x is a
    // type error even without strict mode.
    if (count > 2)
        return pathFail(s, "template loop scalar cannot have child path segments", segs[2]);
    // Value stays null because the result was computed and does not point at data. A foreach over
    // a loop scalar is refused for that reason.
    out->V = v;
    out->Defined = true;
    return true;
}

/* Resolves a path; out->Defined false when it is undefined. Data values are
 * read into out->V with V.Value set. */
bool resolve(State &s, uint32_t first, uint32_t count, Value *out, bool *readFailed)
{
    *out = Value{};
    *readFailed = false;
    // A compiled path must have at least one segment, since the first is read without a check of
    // count.
    const Segment *segs = &s.T->Segments[first];
    if (!step(s, segs[0].Offset, segs[0].Size))
        return false;
    const xvalue *v = nullptr;
    uint32_t i = 1;
    // These four words take precedence over fields of the current object. A field called root can
    // still be reached as this.root.
    if (isKey(s.T, segs[0], "this"))
        v = s.Current;
    else if (isKey(s.T, segs[0], "root"))
        v = s.Cfg->Root;
    else if (isKey(s.T, segs[0], "global"))
        v = s.Cfg->Global;
    else if (isKey(s.T, segs[0], "loop")) {
        if (!resolveLoop(s, segs, count, out, &v))
            return false;
        // Without a data value there is nothing left to walk: out already holds a loop scalar, or
        // the path is undefined.
        if (!v)
            return true;
        // Skips what resolveLoop consumed: loop and value, plus the first child segment when there
        // is one.
        i = count > 2 ? 3 : 2;
    } else if (tuzValueType(s.Current) == XVALUE_OBJECT)
        v = tuzValueObjectGet(s.Current, sourceView(s.T, segs[0].Offset, segs[0].Size));
    for (; v && i < count; i++) {
        if (!step(s, segs[i].Offset, segs[i].Size))
            return false;
        // A null in the middle of a path ends it without a type error. If user is null, user.name
        // is undefined, while user alone is a defined null.
        if (tuzValueType(v) == XVALUE_NULL) {
            v = nullptr;
            break;
        }
        if (!descend(s, v, segs[i], nullptr, &v))
            return false;
    }
    if (!v)
        return true;
    out->Defined = true;
    // readFailed tells the caller that the current error comes from a getter and still needs
    // wrapping with a location. Other failures were already raised through fail.
    if (!readValue(v, &out->V)) {
        *readFailed = true;
        return false;
    }
    return true;
}

/* ---- expressions ---- */

/* Exact order of two numbers: -1, 0, 1, or 2 when unordered (NaN). */
int compareIntDouble(int64_t i, double d)
{
    if (std::isnan(d))
        return 2;
    // The constant is 2^63, one above the largest int64_t. Both bounds must be tested before the
    // cast below, because converting an out-of-range double to an integer is undefined. Exactly
    // -2^63 passes, as it equals INT64_MIN.
    if (d >= 9223372036854775808.0)
        return -1;
    if (d < -9223372036854775808.0)
        return 1;
    const double t = std::trunc(d);
    const int64_t ti = int64_t(t);
    // The whole parts are compared as integers, because turning i into a double could round it.
    // 9007199254740993 against 9007199254740992.0 gives 1, though both would be the same double.
    if (i != ti)
        return i < ti ? -1 : 1;
    // With equal whole parts the fraction decides: 5 against 5.5 gives -1, and -5 against -5.5
    // gives 1.
    return d > t ? -1 : d < t ? 1 : 0;
}

int compareUIntDouble(uint64_t u, double d)
{
    if (std::isnan(d))
        return 2;
    // The constant is 2^64, the first double beyond uint64_t. Together with the negative test
    // below it keeps the cast in range.
    if (d >= 18446744073709551616.0)
        return -1;
    if (d < 0)
        return 1;
    const double t = std::trunc(d);
    const uint64_t tu = uint64_t(t);
    if (u != tu)
        return u < tu ? -1 : 1;
    // Only values from 0 up remain, so a fraction can only make d the larger one.
    return d > t ? -1 : 0;
}

// A CHAR takes part in number comparisons and number output through its code.
bool isNumber(xvaluetype t) { return t == XVALUE_INT || t == XVALUE_UINT || t == XVALUE_CHAR || t == XVALUE_FLOAT; }
bool isText(xvaluetype t) { return t == XVALUE_STRING || t == XVALUE_BYTES; }

int compareNumbers(const xtemplatevalue &a, const xtemplatevalue &b)
{
    const bool af = a.Type == XVALUE_FLOAT, bf = b.Type == XVALUE_FLOAT;
    const bool ai = a.Type == XVALUE_INT, bi = b.Type == XVALUE_INT;
    if (af && bf) {
        if (std::isnan(a.Float) || std::isnan(b.Float))
            return 2;
        return a.Float < b.Float ? -1 : a.Float > b.Float ? 1 : 0;
    }
    // Exactly one side is a float. The helpers compare integer against float, so the result is
    // negated when the float is a. For 2.5 against 2 the helper gives -1, which becomes 1; the
    // unordered 2 must not be negated.
    if (af || bf) {
        const xtemplatevalue &n = af ? b : a;
        const double d = af ? a.Float : b.Float;
        const int c = n.Type == XVALUE_INT ? compareIntDouble(n.Integer, d) : compareUIntDouble(n.Unsigned, d);
        return c == 2 ? 2 : af ? -c : c;
    }
    if (ai && bi)
        return a.Integer < b.Integer ? -1 : a.Integer > b.Integer ? 1 : 0;
    // The sign is tested before the cast. Otherwise -1 would turn into the largest uint64_t and
    // compare as greater than every smaller unsigned value.
    if (ai)
        return a.Integer < 0 ? -1 : uint64_t(a.Integer) < b.Unsigned ? -1 : uint64_t(a.Integer) > b.Unsigned ? 1 : 0;
    if (bi)
        return b.Integer < 0 ? 1 : a.Unsigned < uint64_t(b.Integer) ? -1 : a.Unsigned > uint64_t(b.Integer) ? 1 : 0;
    return a.Unsigned < b.Unsigned ? -1 : a.Unsigned > b.Unsigned ? 1 : 0;
}

// Large integers may be rounded here, so only the approximate comparison uses it; the ordered ones
// go through compareNumbers.
double asDouble(const xtemplatevalue &v)
{
    return v.Type == XVALUE_FLOAT ? v.Float : v.Type == XVALUE_INT ? double(v.Integer) : double(v.Unsigned);
}

// Reduces a pair of scalars to c, which is -1, 0, 1 or 2 for unordered, and then applies the
// operator. With 2 only "not equal" holds, so NaN is unequal to itself and neither greater nor
// less than anything.
bool compare(State &s, const Expr &e, const xtemplatevalue &a, const xtemplatevalue &b, bool *result)
{
    int c;
    if (isNumber(a.Type) && isNumber(b.Type)) {
        if (e.Kind == kExApprox) {
            const double x = asDouble(a), y = asDouble(b);
            // The tolerance grows with the larger operand but never falls below 1e-9. For 1000000
            // and 1000000.0005 it is 0.001, so the difference of 0.0005 counts as equal.
            const double scale = std::fmax(1.0, std::fmax(std::fabs(x), std::fabs(y)));
            *result = !std::isnan(x) && !std::isnan(y) && std::fabs(x - y) <= scale * 1e-9;
            return true;
        }
        c = compareNumbers(a, b);
    } else if (isText(a.Type) && isText(b.Type)) {
        const size_t n = a.Text.Size < b.Text.Size ? a.Text.Size : b.Text.Size;
        // With no common bytes memcmp is skipped, so it never receives the pointer of an empty
        // view.
        c = n ? memcmp(a.Text.Data, b.Text.Data, n) : 0;
        // memcmp may return any positive or negative number, but the switch below tests for
        // exactly 1 and -1. If the common bytes match, the shorter text comes first, so "ab" is
        // less than "abc".
        c = c < 0 ? -1 : c > 0 ? 1 : a.Text.Size < b.Text.Size ? -1 : a.Text.Size > b.Text.Size ? 1 : 0;
    } else if (a.Type == XVALUE_BOOL && b.Type == XVALUE_BOOL) {
        // Orders false before true.
        c = int(a.Bool) - int(b.Bool);
    } else if (a.Type == XVALUE_NULL && b.Type == XVALUE_NULL) {
        c = 0;
    } else {
        // Operands of unrelated kinds, such as a string and a number, can still be tested for
        // equality and are simply unequal. Ordering or approximate comparison of them is an error.
        if (e.Kind != kExEq && e.Kind != kExNe)
            return fail(s, XERR_TYPE, XTEMPLATE_ERROR_TYPE, "evaluate-expression",
                        "template comparison operands are not compatible scalars", e.Offset, e.Size);
        c = 2;
    }
    switch (e.Kind) {
    case kExEq: case kExApprox: *result = c == 0; break;
    case kExNe: *result = c != 0; break;
    case kExGt: *result = c == 1; break;
    case kExLt: *result = c == -1; break;
    case kExGe: *result = c == 1 || c == 0; break;
    default: *result = c == -1 || c == 0; break;
    }
    return true;
}

// Evaluates one expression record by recursing into its operands. Callers outside start with depth
// 0, so each expression has the full depth limit to itself, while its steps count against the
// whole render.
bool evaluate(State &s, uint32_t index, size_t depth, xtemplatevalue *out)
{
    const Expr &e = s.T->Exprs[index];
    if (depth >= s.MaxDepth)
        return fail(s, XERR_RANGE, XTEMPLATE_ERROR_LIMIT, "evaluate-expression",
                    "template expression render depth limit exceeded", e.Offset, e.Size);
    if (!step(s, e.Offset, e.Size))
        return false;
    *out = xtemplatevalue{};
    xtemplatevalue a, b;
    switch (e.Kind) {
    case kExNull: out->Type = XVALUE_NULL; return true;
    case kExBool: *out = boolValue(e.Lit.Bool); return true;
    case kExInt: *out = intValue(e.Lit.Int); return true;
    case kExFloat: out->Type = XVALUE_FLOAT; out->Float = e.Lit.Float; return true;
    // The result is a view into the template's literal buffer and is valid only while the template
    // exists.
    case kExString: out->Type = XVALUE_STRING; out->Text = literalView(s.T, e.LitOffset, e.LitSize); return true;
    case kExPath: {
        Value v;
        bool readFailed;
        // A getter failure is wrapped with this expression's location. Any other failure is
        // already complete and passes through unchanged.
        if (!resolve(s, e.FirstSegment, e.SegmentCount, &v, &readFailed))
            return readFailed ? fail(s, XERR_INTERNAL, XTEMPLATE_ERROR_TYPE, "evaluate-expression",
                                     "failed to read a template scalar value", e.Offset, e.Size, true)
                              : false;
        if (!v.Defined && (s.Cfg->Flags & XTEMPLATE_STRICT_UNDEFINED))
            return fail(s, XERR_NOT_FOUND, XTEMPLATE_ERROR_UNDEFINED, "evaluate-expression",
                        "template expression path is undefined", e.Offset, e.Size);
        *out = v.V;
        return true;
    }
    case kExNot:
        if (!evaluate(s, e.Left, depth + 1, &a))
            return false;
        *out = boolValue(!truthy(a));
        return true;
    case kExAnd: case kExOr: {
        if (!evaluate(s, e.Left, depth + 1, &a))
            return false;
        const bool left = truthy(a);
        // A true left side settles "or" and a false one settles "and". The right side is then not
        // evaluated, costs no steps and cannot raise an undefined-path error. The result is a
        // boolean, not the operand itself.
        if (left == (e.Kind == kExOr)) {
            *out = boolValue(left);
            return true;
        }
        if (!evaluate(s, e.Right, depth + 1, &b))
            return false;
        *out = boolValue(truthy(b));
        return true;
    }
    case kExEq: case kExNe: case kExApprox: case kExGt: case kExLt: case kExGe: case kExLe: {
        bool r;
        // The operands are evaluated from left to right, and the first failure stops the rest.
        if (!evaluate(s, e.Left, depth + 1, &a) || !evaluate(s, e.Right, depth + 1, &b) || !compare(s, e, a, b, &r))
            return false;
        *out = boolValue(r);
        return true;
    }
    default:
        return fail(s, XERR_STATE, XTEMPLATE_ERROR_TYPE, "render", "template contains an unknown compiled node",
                    e.Offset, e.Size);
    }
}

/* ---- nodes ---- */

Flow renderRange(State &s, uint32_t first, uint32_t end);

bool renderOutput(State &s, const Node &n)
{
    Value v;
    bool readFailed;
    if (!resolve(s, n.U.Out.FirstSegment, n.U.Out.SegmentCount, &v, &readFailed))
        return readFailed ? fail(s, XERR_INTERNAL, XTEMPLATE_ERROR_TYPE, "render-text",
                                 "failed to read a template scalar value", n.Offset, n.Size, true)
                          : false;
    // Without strict mode an undefined path renders as nothing.
    if (!v.Defined) {
        if (s.Cfg->Flags & XTEMPLATE_STRICT_UNDEFINED)
            return fail(s, XERR_NOT_FOUND, XTEMPLATE_ERROR_UNDEFINED, "resolve", "template value path is undefined",
                        n.U.Out.PathOffset, n.U.Out.PathSize);
        return true;
    }
    const xtemplatevalue &x = v.V;
    const xstrview fmt = literalView(s.T, n.U.Out.FormatOffset, n.U.Out.FormatSize);
    switch (n.Output) {
    case XTEMPLATE_OUTPUT_NUMBER:
        // Nothing is converted: the string "12" is refused even though it reads as a number.
        if (!isNumber(x.Type))
            return fail(s, XERR_TYPE, XTEMPLATE_ERROR_TYPE, "render-number",
                        "template number output requires an integer or float", n.Offset, n.Size);
        return emitNumber(s, x, fmt, n.Offset, n.Size);
    case XTEMPLATE_OUTPUT_TIME:
        if (x.Type != XVALUE_TIME)
            return fail(s, XERR_TYPE, XTEMPLATE_ERROR_TYPE, "render-time", "template time output requires a time value",
                        n.Offset, n.Size);
        return emitTime(s, x.Time, fmt, n.Offset, n.Size);
    default:
        break;
    }
    // Text output picks the form from the value's type. Numbers and times use an empty format, and
    // containers end in the type error below.
    switch (x.Type) {
    // A null that was found is not undefined, so it renders as nothing in strict mode too.
    case XVALUE_NULL:
        return true;
    case XVALUE_BOOL:
        return emitEscaped(s, x.Bool ? xstrview{"true", 4} : xstrview{"false", 5}, n.Offset, n.Size);
    case XVALUE_INT: case XVALUE_UINT: case XVALUE_FLOAT:
        return emitNumber(s, x, {"", 0}, n.Offset, n.Size);
    case XVALUE_STRING: case XVALUE_BYTES:
        return emitEscaped(s, x.Text, n.Offset, n.Size);
    case XVALUE_TIME:
        return emitTime(s, x.Time, {"", 0}, n.Offset, n.Size);
    case XVALUE_CHAR: {
        char utf8[4];
        // A length of 0 means the code has no UTF-8 form. It is reported, as emit would silently
        // accept the empty text.
        const size_t len = tuzUtf8Encode(uint32_t(x.Unsigned), utf8);
        if (!len)
            return fail(s, XERR_VALUE, XTEMPLATE_ERROR_TYPE, "render-text", "failed to read a template scalar value",
                        n.Offset, n.Size);
        return emitEscaped(s, {utf8, len}, n.Offset, n.Size);
    }
    default:
        return fail(s, XERR_TYPE, XTEMPLATE_ERROR_TYPE, "render-text", "template text output requires a scalar value",
                    n.Offset, n.Size);
    }
}

bool loopBudget(State &s, uint64_t count, const char *op, const Node &n)
{
    if (count > s.Cfg->MaxLoopIterations - s.Iterations)
        return fail(s, XERR_RANGE, XTEMPLATE_ERROR_LIMIT, op, "template loop iteration limit exceeded", n.Offset, n.Size);
    return true;
}

/* Runs one loop body; false when the loop must stop (break or failure). */
bool iterate(State &s, LoopFrame &frame, uint32_t first, uint32_t end, bool *failed)
{
    const LoopFrame *outer = s.Loop;
    s.Loop = &frame;
    s.Iterations++;
    const Flow flow = renderRange(s, first, end);
    // Unlinked whatever the outcome, because the frame belongs to the caller's stack and must not
    // stay reachable after the loop.
    s.Loop = outer;
    *failed = flow == Flow::Failed;
    // Continue is used up here and just lets the next pass start. A break returns false with
    // *failed false, which the loops report as success.
    return flow == Flow::Done || flow == Flow::Continue;
}

bool renderFor(State &s, const Node &n)
{
    const char *op = "render-for";
    xtemplatevalue start, end, stepValue = intValue(0);
    if (!evaluate(s, n.U.For.Start, 0, &start) || !evaluate(s, n.U.For.End, 0, &end) ||
        (n.U.For.Step != kNone && !evaluate(s, n.U.For.Step, 0, &stepValue)))
        return false;
    // Only signed integers are taken. UINT and CHAR data is refused, as is a float such as 2.0.
    if (start.Type != XVALUE_INT || end.Type != XVALUE_INT || (n.U.For.Step != kNone && stepValue.Type != XVALUE_INT))
        return fail(s, XERR_TYPE, XTEMPLATE_ERROR_TYPE, op, "template for bounds and step must be integers", n.Offset,
                    n.Size);
    const int64_t a = start.Integer, b = end.Integer;
    // Without a step the direction follows the bounds: 3 to 1 runs 3, 2, 1. Equal bounds give a
    // stride of 1 and a single pass.
    const int64_t stride = n.U.For.Step == kNone ? (b < a ? -1 : 1) : stepValue.Integer;
    // A zero stride would divide by zero in the count below.
    if (!stride)
        return fail(s, XERR_VALUE, XTEMPLATE_ERROR_TYPE, op, "template for step cannot be zero", n.Offset, n.Size);
    uint64_t count = 0;
    // A step that leads away from the end gives no pass at all: 1 to 5 with step -1 leaves count
    // at 0.
    if ((stride > 0 && b >= a) || (stride < 0 && b <= a)) {
        // Unsigned subtraction gives the exact distance even where b - a would overflow int64_t.
        const uint64_t span = b >= a ? uint64_t(b) - uint64_t(a) : uint64_t(a) - uint64_t(b);
        const uint64_t magnitude = stride < 0 ? 0 - uint64_t(stride) : uint64_t(stride);
        // The end is inclusive. From 10 to 1 with step -4 the span is 9 and q is 2, so three
        // passes run with 10, 6 and 2.
        const uint64_t q = span / magnitude;
        // From INT64_MIN to INT64_MAX with step 1, q is already UINT64_MAX, and adding 1 would
        // wrap to an empty loop.
        count = q == UINT64_MAX ? UINT64_MAX : q + 1;
    }
    if (!loopBudget(s, count, op, n))
        return false;
    // Depth is one more than that of the enclosing loop, even when that loop runs in an including
    // template, because includes leave s.Loop in place.
    LoopFrame frame{s.Loop, false, nullptr, 0, {}, 0, count, s.Loop ? s.Loop->Depth + 1 : 1};
    for (uint64_t i = 0; i < count; i++) {
        frame.Index = i;
        // Computed in unsigned arithmetic, where wrapping is defined. For a = 10, a stride of -4
        // and i = 2 the product wraps, and the sum still comes out as 2.
        frame.Number = int64_t(uint64_t(a) + i * uint64_t(stride));
        frame.Key.Type = XVALUE_KEY_INDEX;
        frame.Key.As.Index = size_t(i);
        bool failed;
        if (!iterate(s, frame, n.U.For.BodyFirst, n.U.For.BodyEnd, &failed))
            return !failed;
    }
    return true;
}

/* Closes a foreach snapshot on every way out. */
struct IterGuard {
    // Declared before the iteration begins, so the iterator is also ended when beginning it fails.
    xvalueiter It{};
    ~IterGuard() { tuzValueIterEnd(&It); }
};

bool renderForeach(State &s, const Node &n)
{
    const char *op = "render-foreach";
    xtemplatevalue v;
    if (!evaluate(s, n.U.Foreach.Expr, 0, &v))
        return false;
    const xvaluetype t = v.Type;
    // The container must come from data. Literals and operator results have no Value and are
    // refused along with scalars.
    if (!v.Value || !(t == XVALUE_ARRAY || t == XVALUE_INT_MAP || t == XVALUE_SET || t == XVALUE_OBJECT))
        return fail(s, XERR_TYPE, XTEMPLATE_ERROR_TYPE, op, "template foreach requires an array, map, set or object",
                    n.Offset, n.Size);
    // Taken from the container before the snapshot; loop.last compares against this number.
    const size_t count = tuzValueCount(v.Value);
    if (!loopBudget(s, count, op, n))
        return false;
    const char *snapshot = "failed to create a stable template iteration snapshot";
    IterGuard guard;
    if (!tuzValueIterBegin(v.Value, &guard.It))
        return fail(s, XERR_INTERNAL, XTEMPLATE_ERROR_ITERATE, op, snapshot, n.Offset, n.Size, true);
    LoopFrame frame{s.Loop, true, nullptr, 0, {}, 0, count, s.Loop ? s.Loop->Depth + 1 : 1};
    const xvalue *saved = s.Current;
    for (uint64_t i = 0;; i++) {
        xvalue *item = nullptr;
        // The key goes straight into the frame, where loop.key reads it during the pass.
        const xvalueiterresult r = tuzValueIterAdvance(&guard.It, &frame.Key, &item);
        if (r == XVALUE_ITER_END)
            break;
        // An iterator error fails the render, so a loop cut short is not mistaken for a finished
        // one.
        if (r == XVALUE_ITER_ERROR)
            return fail(s, XERR_INTERNAL, XTEMPLATE_ERROR_ITERATE, op, snapshot, n.Offset, n.Size, true);
        frame.Index = i;
        frame.Item = item;
        // Inside the body, this and bare names refer to the item. A for loop leaves Current alone.
        s.Current = item;
        bool failed;
        const bool more = iterate(s, frame, n.U.Foreach.BodyFirst, n.U.Foreach.BodyEnd, &failed);
        // Put back before the outcome is looked at, so a break or a failure also leaves the
        // surrounding data in place.
        s.Current = saved;
        if (!more)
            return !failed;
    }
    return true;
}

// Template and definition are compared as a pair. Two definitions of one template may therefore
// include each other's content once, but none may reach itself again.
bool onChain(const State &s, const xtemplate *t, uint32_t definition)
{
    for (const IncludeLink *l = s.Chain; l; l = l->Outer)
        if (l->Template == t && l->Definition == definition)
            return true;
    return false;
}

/* Releases a resolved template after its include. */
struct TemplateHold {
    // Stays null for a definition of the same template, in which case the release has nothing to
    // do.
    xtemplate *T = nullptr;
    ~TemplateHold() { tuzTemplateRelease(T); }
};

bool renderInclude(State &s, const Node &n)
{
    const char *op = "render-include";
    xtemplatevalue name;
    if (!evaluate(s, n.U.Include.Expr, 0, &name))
        return false;
    if (!isText(name.Type))
        return fail(s, XERR_TYPE, XTEMPLATE_ERROR_TYPE, op, "template include name must be text or bytes", n.Offset,
                    n.Size);
    const xtemplate *target = s.T;
    uint32_t definition = kNone;
    TemplateHold hold;
    // Definition names are never empty, so an empty name goes to the resolver.
    const void *found = s.T->Definitions && name.Text.Size
                            ? tuzMapConstGet(s.T->Definitions, {(const uint8_t *)name.Text.Data, name.Text.Size})
                            : nullptr;
    // A definition takes precedence over the resolver. The lookup uses the template being rendered
    // now, so an included template sees its own definitions and not those of its includer.
    if (found) {
        memcpy(&definition, found, sizeof definition);
    } else {
        if (s.Cfg->Resolve) {
            TuzErrorAside aside;
            // A template returned here comes with a reference that hold gives back when this
            // function returns, after its nodes have been rendered.
            const bool ok = s.Cfg->Resolve(s.Cfg->ResolveData, name.Text, &hold.T);
            if (!ok) {
                // A failing resolver may still have stored a template. It is released here, and
                // clearing the pointer keeps hold from releasing it a second time.
                tuzTemplateRelease(hold.T);
                hold.T = nullptr;
                if (aside.keepRaised())
                    tuzClearError();  // no error of its own: the cause stays empty
                return fail(s, XERR_INTERNAL, XTEMPLATE_ERROR_CALLBACK, "resolve-include",
                            "template include resolver failed", n.Offset, n.Size, true);
            }
            aside.restore();
        }
        // Reached without a resolver, or when the resolver succeeded but gave no template.
        if (!hold.T)
            return fail(s, XERR_NOT_FOUND, XTEMPLATE_ERROR_INCLUDE, op, "template include was not found", n.Offset,
                        n.Size);
        target = hold.T;
    }
    if (s.IncludeDepth >= s.MaxIncludeDepth)
        return fail(s, XERR_RANGE, XTEMPLATE_ERROR_LIMIT, op, "template include depth limit exceeded", n.Offset, n.Size);
    // Stops A including B including A; render puts the starting template on the chain as well.
    // Templates are compared by address, so a resolver returning a new object each time is stopped
    // by the depth limit instead.
    if (onChain(s, target, definition))
        return fail(s, XERR_STATE, XTEMPLATE_ERROR_CYCLE, op, "template include cycle detected", n.Offset, n.Size);
    const IncludeLink link{s.Chain, target, definition};
    const xtemplate *including = s.T;
    s.Chain = &link;
    // From here offsets refer to the target's source. Current and Loop are kept, so the included
    // text can read the includer's data and loop variables.
    s.T = target;
    s.IncludeDepth++;
    // A definition renders only its body range, while a resolved template renders all its nodes.
    const Node *d = definition == kNone ? nullptr : &target->Nodes[definition];
    const Flow flow = d ? renderRange(s, d->U.Define.BodyFirst, d->U.Define.BodyEnd) : renderRange(s, 0, target->Nodes.Count);
    s.IncludeDepth--;
    // Must precede the error below, because the offsets of n belong to the including template.
    s.T = including;
    s.Chain = link.Outer;
    if (flow == Flow::Break || flow == Flow::Continue)
        return fail(s, XERR_STATE, XTEMPLATE_ERROR_SYNTAX, op, "template loop control cannot cross an include boundary",
                    n.Offset, n.Size);
    return flow == Flow::Done;
}

}  // namespace
}  // namespace tuz::templ

// The handle an extension callback works with. It lives on the stack of renderExtension, so it
// must not be used after the callback has returned.
struct xtemplatecall {
    tuz::templ::State *S;
    const tuz::templ::Node *N;
    const tuz::templ::Entry *E;
};

namespace tuz::templ {
namespace {

bool renderExtension(State &s, const Node &n)
{
    const Entry &entry = s.T->Registry->Entries[n.U.Ext.Entry];
    xtemplatecall call{&s, &n, &entry};
    TuzErrorAside aside;
    // The return value alone decides: after true the render goes on even if the callback left an
    // error behind.
    if (entry.Call(&call)) {
        aside.restore();
        return true;
    }
    if (aside.keepRaised())
        tuzClearError();  // no error of its own: INTERNAL below
    const xerror *e = tuzGetError();
    // An error of this module, for instance from an argument evaluated by the callback, already
    // has a precise location and passes unchanged. Errors from elsewhere become the cause of a
    // callback error.
    if (e && strcmp(tuzErrorDomain(e), kDomain) == 0)
        return false;
    return fail(s, XERR_INTERNAL, XTEMPLATE_ERROR_CALLBACK, "render-extension", "template extension callback failed",
                n.Offset, n.Size, true);
}

// Renders the nodes from first up to, but not including, end. Bodies lie in the same flat array as
// their owners, so a block node renders its body through a nested call and then jumps to its Next,
// while simple nodes go on to i + 1. The first outcome other than Done ends the range and is
// handed to the caller.
Flow renderRange(State &s, uint32_t first, uint32_t end)
{
    // Returns before Depth is raised, so the count stays balanced with the decrement at the end.
    if (s.Depth >= s.MaxDepth) {
        fail(s, XERR_RANGE, XTEMPLATE_ERROR_LIMIT, "render", "template render depth limit exceeded", 0, 0);
        return Flow::Failed;
    }
    s.Depth++;
    Flow flow = Flow::Done;
    const xtemplate *t = s.T;
    for (uint32_t i = first; i < end && flow == Flow::Done;) {
        const Node &n = t->Nodes[i];
        bool ok = step(s, n.Offset, n.Size);
        uint32_t next = i + 1;
        if (ok) {
            switch (n.Type) {
            case XTEMPLATE_NODE_TEXT: case XTEMPLATE_NODE_RAW:
                // The template's own text goes directly to emit and is not escaped; the two
                // literals of an inline condition are treated the same way.
                ok = emit(s, sourceView(t, n.U.Text.Offset, n.U.Text.Size), n.Offset, n.Size);
                break;
            case XTEMPLATE_NODE_OUTPUT:
                ok = renderOutput(s, n);
                break;
            case XTEMPLATE_NODE_INLINE_IF: {
                xtemplatevalue c;
                ok = evaluate(s, n.U.Inline.Expr, 0, &c);
                if (ok)
                    ok = truthy(c) ? emit(s, literalView(t, n.U.Inline.TrueOffset, n.U.Inline.TrueSize), n.Offset, n.Size)
                                   : emit(s, literalView(t, n.U.Inline.FalseOffset, n.U.Inline.FalseSize), n.Offset, n.Size);
                break;
            }
            case XTEMPLATE_NODE_IF: {
                next = n.U.If.Next;
                uint32_t b = n.U.If.FirstBranch;
                // The branches form a linked list, and at most one of them is rendered. Counting
                // with BranchCount ends the walk whatever the links contain.
                for (uint32_t k = 0; ok && k < n.U.If.BranchCount; k++) {
                    if (b >= t->Branches.Count) {
                        ok = fail(s, XERR_STATE, XTEMPLATE_ERROR_TYPE, "render-if",
                                  "template contains an invalid compiled branch", n.Offset, n.Size);
                        break;
                    }
                    const Branch &br = t->Branches[b];
                    // An else branch has no condition and is taken whenever the walk reaches it.
                    bool taken = br.Cond == kNone;
                    if (!taken) {
                        xtemplatevalue c;
                        ok = evaluate(s, br.Cond, 0, &c);
                        taken = ok && truthy(c);
                    }
                    if (taken) {
                        // A break or continue in the branch becomes the outcome of this range too,
                        // and so reaches the loop around the condition.
                        flow = renderRange(s, br.BodyFirst, br.BodyEnd);
                        ok = flow != Flow::Failed;
                        break;
                    }
                    b = br.Next;
                }
                break;
            }
            case XTEMPLATE_NODE_FOR:
                next = n.U.For.Next;
                ok = renderFor(s, n);
                break;
            case XTEMPLATE_NODE_FOREACH:
                next = n.U.Foreach.Next;
                ok = renderForeach(s, n);
                break;
            case XTEMPLATE_NODE_BREAK:
                flow = Flow::Break;
                break;
            case XTEMPLATE_NODE_CONTINUE:
                flow = Flow::Continue;
                break;
            case XTEMPLATE_NODE_DEFINE:
                // A definition renders nothing where it stands. Its body is skipped here and runs
                // only when an include names it.
                next = n.U.Define.Next;
                break;
            case XTEMPLATE_NODE_INCLUDE:
                ok = renderInclude(s, n);
                break;
            case XTEMPLATE_NODE_EXTENSION:
                // Jumps past the extension's body, which is rendered only if the callback asks for
                // it.
                next = n.U.Ext.Next;
                ok = renderExtension(s, n);
                break;
            default:
                ok = fail(s, XERR_STATE, XTEMPLATE_ERROR_TYPE, "render", "template contains an unknown compiled node",
                          n.Offset, n.Size);
                break;
            }
        }
        if (!ok)
            flow = Flow::Failed;
        i = next;
    }
    s.Depth--;
    return flow;
}

// A limit of 0 is refused rather than read as unlimited. Larger depth limits are valid here and
// are clamped later in render.
bool renderConfigValid(const xtemplaterenderconfig *c)
{
    return c->MaxOutputBytes && c->MaxSteps && c->MaxDepth && c->MaxDepth <= kSizeMax63 && c->MaxLoopIterations &&
           c->MaxLoopIterations <= kSizeMax63 && c->MaxIncludeDepth && c->MaxIncludeDepth <= kSizeMax63 && c->Flags <= 3;
}

bool render(const xtemplate *t, const xtemplaterenderconfig *c, xtemplatewritefn write, ptr user)
{
    if (!t || !c || !write) {
        tuzRaiseArgument();
        return false;
    }
    if (!renderConfigValid(c)) {
        raise(XERR_ARGUMENT, XTEMPLATE_ERROR_CONFIG, "render", "invalid template render configuration");
        return false;
    }
    // The first link stands for the starting template as a whole, so an include leading back to it
    // is found as a cycle.
    const IncludeLink top{nullptr, t, kNone};
    State s{};
    s.T = t;
    s.Cfg = c;
    s.Write = write;
    s.User = user;
    // Without a separate current value, rendering starts at the root.
    s.Current = c->Current ? c->Current : c->Root;
    s.Chain = &top;
    // The recursion uses the caller's stack, so a configured depth of 1000 is cut to 256.
    s.MaxDepth = c->MaxDepth < kNestingCap ? c->MaxDepth : kNestingCap;
    s.MaxIncludeDepth = c->MaxIncludeDepth < kNestingCap ? c->MaxIncludeDepth : kNestingCap;
    const Flow flow = renderRange(s, 0, t->Nodes.Count);
    // No loop was left to take the signal. The outcome carries no position, so the error points at
    // the start of the source.
    if (flow == Flow::Break || flow == Flow::Continue)
        return fail(s, XERR_STATE, XTEMPLATE_ERROR_SYNTAX, "render", "template break or continue has no enclosing loop",
                    0, 0);
    return flow == Flow::Done;
}

// The writer behind tuzTemplateRenderTo; the user pointer is the output buffer.
bool appendPiece(ptr user, xstrview text) { return tuzStrBufAppend(static_cast<xstrbuf *>(user), text); }

// Shared by the two body-rendering calls. The separate replace flag lets a caller pass a null
// current value on purpose, which differs from keeping the present one.
bool renderBody(xtemplatecall *call, const xvalue *current, bool replace)
{
    if (!call) {
        tuzRaiseArgument();
        return false;
    }
    // Functions, statements and raw blocks are refused with a state error.
    if (call->E->Type != XTEMPLATE_EXTENSION_BLOCK) {
        tuzRaiseState();
        return false;
    }
    State &s = *call->S;
    const Node &n = *call->N;
    const xvalue *saved = s.Current;
    if (replace)
        s.Current = current;
    const Flow flow = renderRange(s, n.U.Ext.BodyFirst, n.U.Ext.BodyEnd);
    // Restored after failures too, as the callback may carry on and ask for the body again.
    s.Current = saved;
    if (flow == Flow::Break || flow == Flow::Continue)
        return fail(s, XERR_STATE, XTEMPLATE_ERROR_SYNTAX, "render-extension",
                    "template loop control cannot cross an extension boundary", n.Offset, n.Size);
    return flow == Flow::Done;
}

}  // namespace
}  // namespace tuz::templ

using namespace tuz::templ;

extern "C" {

// Fills in the default limits and leaves everything else zero: no data, no resolver and no flags.
bool tuzTemplateRenderConfigInit(xtemplaterenderconfig *pConfig)
{
    if (!pConfig) {
        tuzRaiseArgument();
        return false;
    }
    *pConfig = xtemplaterenderconfig{};
    pConfig->MaxOutputBytes = XTEMPLATE_OUTPUT_DEFAULT;
    pConfig->MaxSteps = XTEMPLATE_STEPS_DEFAULT;
    pConfig->MaxDepth = XTEMPLATE_RENDER_DEPTH_DEFAULT;
    pConfig->MaxLoopIterations = XTEMPLATE_LOOP_DEFAULT;
    pConfig->MaxIncludeDepth = XTEMPLATE_INCLUDE_DEPTH_DEFAULT;
    return true;
}

bool tuzTemplateRenderHtmlConfigInit(xtemplaterenderconfig *pConfig)
{
    if (!tuzTemplateRenderConfigInit(pConfig))
        return false;
    pConfig->Flags |= XTEMPLATE_ESCAPE_HTML_TEXT;
    return true;
}

// Streams the output piece by piece. If the render fails later, pieces the writer has accepted are
// not taken back; tuzTemplateRenderTo offers that.
bool tuzTemplateWrite(const xtemplate *pTemplate, const xtemplaterenderconfig *pConfig, xtemplatewritefn pWrite,
                      ptr pUserData)
{
    return render(pTemplate, pConfig, pWrite, pUserData);
}

bool tuzTemplateRenderTo(const xtemplate *pTemplate, const xtemplaterenderconfig *pConfig, xstrbuf *pOutput)
{
    if (!tuzStrBufValid(pOutput))
        return false;
    // New text is appended after what the buffer holds; this size is the point a failed render
    // returns to.
    const size_t before = pOutput->Size;
    if (render(pTemplate, pConfig, appendPiece, pOutput))
        return true;
    // The render error is set aside while the buffer is cut back, so it is still the one the
    // caller sees.
    TuzErrorAside aside;
    tuzStrBufResize(pOutput, before);
    return false;
}

str tuzTemplateRender(const xtemplate *pTemplate, const xvalue *pData, size_t *pSize)
{
    // Cleared first, so that a failed call reports a size of 0.
    if (pSize)
        *pSize = 0;
    xtemplaterenderconfig config;
    tuzTemplateRenderConfigInit(&config);
    // The data serves as both root and current value. With no resolver set, includes can reach
    // only definitions inside the template, and text is not escaped.
    config.Root = config.Current = pData;
    xstrbuf out{};
    if (!tuzTemplateRenderTo(pTemplate, &config, &out)) {
        tuzStrBufFree(&out);
        return nullptr;
    }
    // Read before the take, which hands the text over and leaves the buffer without it.
    const size_t size = out.Size;
    str text = tuzStrBufTake(&out);
    if (text && pSize)
        *pSize = size;
    return text;
}

// The result is a view into the template's source, not a copy, so it lasts only as long as the
// template.
xstrview tuzTemplateCallName(const xtemplatecall *pCall)
{
    if (!pCall) {
        tuzRaiseArgument();
        return {"", 0};
    }
    return sourceView(pCall->S->T, pCall->N->U.Ext.NameOffset, pCall->N->U.Ext.NameSize);
}

ptr tuzTemplateCallData(const xtemplatecall *pCall)
{
    if (!pCall) {
        tuzRaiseArgument();
        return nullptr;
    }
    return pCall->E->Data;
}

size_t tuzTemplateCallArgumentCount(const xtemplatecall *pCall)
{
    if (!pCall) {
        tuzRaiseArgument();
        return 0;
    }
    return pCall->N->U.Ext.ArgCount;
}

// Describes an argument by position without evaluating it; Source is its text in the template.
// Evaluation is left to tuzTemplateCallEval.
bool tuzTemplateCallArgument(const xtemplatecall *pCall, size_t iIndex, xtemplateargview *pArgument)
{
    if (!pCall || !pArgument) {
        tuzRaiseArgument();
        return false;
    }
    if (iIndex >= pCall->N->U.Ext.ArgCount) {
        tuzRaiseRange();
        return false;
    }
    const xtemplate *t = pCall->S->T;
    const Arg &a = t->Args[pCall->N->U.Ext.FirstArg + uint32_t(iIndex)];
    pArgument->Index = iIndex;
    pArgument->Name = a.NameSize ? sourceView(t, a.NameOffset, a.NameSize) : xstrview{"", 0};
    pArgument->Source = sourceView(t, a.Offset, a.Size);
    return true;
}

// Finds the first argument with this name. Finding none raises no error: the view is cleared and
// false returned. An empty name matches nothing, so positional arguments are never found here.
bool tuzTemplateCallFind(const xtemplatecall *pCall, xstrview Name, xtemplateargview *pArgument)
{
    if (!pCall || !pArgument || !tuzStrViewValid(Name)) {
        tuzRaiseArgument();
        return false;
    }
    const xtemplate *t = pCall->S->T;
    for (uint32_t i = 0; Name.Size && i < pCall->N->U.Ext.ArgCount; i++) {
        const Arg &a = t->Args[pCall->N->U.Ext.FirstArg + i];
        if (a.NameSize == Name.Size && memcmp(t->Source + a.NameOffset, Name.Data, Name.Size) == 0)
            return tuzTemplateCallArgument(pCall, i, pArgument);
    }
    *pArgument = xtemplateargview{};
    return false;
}

// Evaluates an argument on demand, using only the view's Index. Nothing is cached, so each call
// evaluates anew and costs steps again.
bool tuzTemplateCallEval(xtemplatecall *pCall, const xtemplateargview *pArgument, xtemplatevalue *pValue)
{
    if (!pCall || !pArgument || !pValue || pArgument->Index >= pCall->N->U.Ext.ArgCount) {
        tuzRaiseArgument();
        return false;
    }
    State &s = *pCall->S;
    return evaluate(s, s.T->Args[pCall->N->U.Ext.FirstArg + uint32_t(pArgument->Index)].Expr, 0, pValue);
}

bool tuzTemplateCallWrite(xtemplatecall *pCall, xstrview Text)
{
    if (!pCall || !tuzStrViewValid(Text)) {
        tuzRaiseArgument();
        return false;
    }
    // Goes through the budget but not through HTML escaping, so a callback producing markup gets
    // it written unchanged. Errors are located at the extension's node.
    return emit(*pCall->S, Text, pCall->N->Offset, pCall->N->Size);
}

bool tuzTemplateCallRender(xtemplatecall *pCall) { return renderBody(pCall, nullptr, false); }

bool tuzTemplateCallRenderCurrent(xtemplatecall *pCall, const xvalue *pCurrent)
{
    return renderBody(pCall, pCurrent, true);
}

xstrview tuzTemplateCallRaw(const xtemplatecall *pCall)
{
    if (!pCall) {
        tuzRaiseArgument();
        return {"", 0};
    }
    // For other extension types the text is simply empty and no error is raised.
    if (pCall->E->Type != XTEMPLATE_EXTENSION_RAW_BLOCK)
        return {"", 0};
    return sourceView(pCall->S->T, pCall->N->U.Ext.RawOffset, pCall->N->U.Ext.RawSize);
}

const xvalue *tuzTemplateCallCurrent(const xtemplatecall *pCall)
{
    if (!pCall) {
        tuzRaiseArgument();
        return nullptr;
    }
    // Reads the live state, so inside a foreach body this is the item of the present pass.
    return pCall->S->Current;
}

const xvalue *tuzTemplateCallRoot(const xtemplatecall *pCall)
{
    if (!pCall) {
        tuzRaiseArgument();
        return nullptr;
    }
    // Comes from the configuration, so neither a foreach nor a replaced current value changes it.
    return pCall->S->Cfg->Root;
}

const xvalue *tuzTemplateCallGlobal(const xtemplatecall *pCall)
{
    if (!pCall) {
        tuzRaiseArgument();
        return nullptr;
    }
    return pCall->S->Cfg->Global;
}

}  // extern "C"
