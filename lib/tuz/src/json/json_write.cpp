/* The JSON writer: configuration, the incremental writer over the text
 * writer core, value trees walked with snapshot iterators on an explicit
 * path (depth and cycle checks, the non-finite and unsupported policies,
 * compatible int maps and sets), the whole-value and file forms, and the
 * public quoting routines. Errors are "tuz.json", operation "write". */
#include <tuz/memory.h>
#include <tuz/number.h>

#include <cmath>
#include <cstring>
#include <new>

#include "core/error_internal.h"
#include "json/json_internal.h"
#include "json/notation_forms.h"
#include "json/text_write.h"
#include "json/tree_write.h"
#include "text/charset_internal.h"

using tuz::text::Writer;

// The handle of the incremental writer. The configuration is kept beside the text core because the
// non-finite policy is applied outside it: tuzJsonWriterFloat passes both to writeFloat, while the
// other scalar calls go straight to Core.
struct xjsonwriter {
    xjsonwriteconfig Config;
    Writer Core;
};

namespace tuz::json {

namespace {

using namespace tuz::text;

constexpr uint32_t kDepthMax = 256;
constexpr uint32_t kIndentMax = 16;
// An exclusive bound, unlike the two maxima above: flags 0x1F pass writeConfigValid and 0x20 does
// not. A new flag bit needs a larger limit or it is refused.
constexpr uint32_t kFlagsLimit = 0x20;

// How a value type is written under the configuration.
enum class Shape { Scalar, Array, Object, IntMap, Set, NoJson, Extended };

// Int maps and sets alone depend on the flags: without XJSON_WRITE_CONTAINER_COMPAT they become
// Extended and fall under the unsupported policy. A type with no case here ends as NoJson,
// whatever the flags.
Shape shapeOf(xvaluetype type, uint32_t flags)
{
    const bool compat = flags & XJSON_WRITE_CONTAINER_COMPAT;
    switch (type) {
    case XVALUE_NULL:
    case XVALUE_BOOL:
    case XVALUE_INT:
    case XVALUE_UINT:
    case XVALUE_CHAR:
    case XVALUE_FLOAT:
    case XVALUE_STRING:
        return Shape::Scalar;
    case XVALUE_ARRAY:
        return Shape::Array;
    case XVALUE_OBJECT:
        return Shape::Object;
    case XVALUE_INT_MAP:
        return compat ? Shape::IntMap : Shape::Extended;
    case XVALUE_SET:
        return compat ? Shape::Set : Shape::Extended;
    default:
        return Shape::NoJson;
    }
}

bool unsupportedShape(Shape s) { return s == Shape::NoJson || s == Shape::Extended; }

// A null pointer is not skipped, even under the SKIP policy, so JsonItems::item can report it as
// an argument error.
bool skipped(const xvalue *v, const xjsonwriteconfig &c)
{
    return v && tuzEnumRaw(c.Unsupported) == XJSON_UNSUPPORTED_SKIP &&
           unsupportedShape(shapeOf(tuzValueType(v), c.Flags));
}

// Tree scalars and tuzJsonWriterFloat both come through here, so one non-finite policy holds for
// the two ways of writing.
bool writeFloat(Writer &w, const xjsonwriteconfig &c, double d)
{
    if (std::isfinite(d))
        return w.number(d);
    switch (tuzEnumRaw(c.NonFinite)) {
    case XJSON_NONFINITE_NULL:
        return w.null();
    case XJSON_NONFINITE_STRING:
        // NaN must be tested first: it compares false with zero, so d > 0 alone would write it as
        // "-Infinity". After that test the comparison only has to tell the two infinities apart.
        return w.string(std::isnan(d) ? TUZ_STR_LITERAL("NaN")
                        : d > 0       ? TUZ_STR_LITERAL("Infinity")
                                      : TUZ_STR_LITERAL("-Infinity"));
    default:
        return w.fail(XERR_VALUE, kCodeUnsupported, "non-finite floating-point value is not JSON");
    }
}

// How each value of a tree is written: a scalar, a container to open, or
// the unsupported policy.
struct JsonItems {
    Writer &W;
    const xjsonwriteconfig &C;

    bool skip(const xvalue *v) const { return skipped(v, C); }

    // Returns 0 when the value is completely written, -1 when it failed, and kArray or kObject
    // when the caller has to open a container and walk its members. A set is opened as an array
    // and an int map as an object.
    int item(const xvalue *v)
    {
        if (!v)
            return fail(XERR_ARGUMENT, "cannot write a null Value pointer as JSON");
        const xvaluetype type = tuzValueType(v);
        switch (shapeOf(type, C.Flags)) {
        case Shape::Scalar:
            return scalar(v, type) ? 0 : -1;
        case Shape::Array:
        case Shape::Set:
            return kArray;
        case Shape::Object:
        case Shape::IntMap:
            return kObject;
        case Shape::Extended:
            return unsupported("extended Value container requires JSON compatibility mapping");
        default:
            return unsupported("Value type has no JSON representation");
        }
    }

    // The code is kCodeUnsupported even for a null pointer, so only the kind and the message tell
    // the failures apart.
    int fail(xerrkind kind, cstr message)
    {
        W.fail(kind, kCodeUnsupported, message);
        return -1;
    }

    // Only the NULL policy turns the value into output. Under any other policy, SKIP included, a
    // value that gets this far is an error.
    int unsupported(cstr message)
    {
        if (tuzEnumRaw(C.Unsupported) == XJSON_UNSUPPORTED_NULL)
            return W.null() ? 0 : -1;
        return fail(XERR_UNSUPPORTED, message);
    }

    // Each getter is joined to its write by &&, so a failure of either gives false. A char is
    // written as its number: 'A' comes out as 65, not as a string.
    bool scalar(const xvalue *v, xvaluetype type)
    {
        switch (type) {
        case XVALUE_NULL:
            return W.null();
        case XVALUE_BOOL: {
            bool b = false;
            return tuzValueGetBool(v, &b) && W.boolean(b);
        }
        case XVALUE_INT: {
            int64 i = 0;
            return tuzValueGetInt(v, &i) && W.integer(i);
        }
        case XVALUE_UINT: {
            uint64 u = 0;
            return tuzValueGetUInt(v, &u) && W.unsignedInteger(u);
        }
        case XVALUE_CHAR: {
            uint32 ch = 0;
            return tuzValueGetChar(v, &ch) && W.unsignedInteger(ch);
        }
        case XVALUE_FLOAT: {
            double d = 0;
            return tuzValueGetFloat(v, &d) && writeFloat(W, C, d);
        }
        // Relies on shapeOf: strings are the one Scalar type without a case above. A type added
        // there as Scalar needs a case here, or it is read as a string.
        default: {
            xstrview s{};
            return tuzValueGetString(v, &s) && W.string(s);
        }
        }
    }
};

constexpr TreeMessages kTreeMessages{"root or direct JSON value cannot be skipped",
                                     "JSON Value nesting exceeds configured depth",
                                     "cyclic Value graph cannot be written as JSON"};

bool writeTree(Writer &w, const xjsonwriteconfig &c, const xvalue *value)
{
    return operate(w, [&] {
        JsonItems items{w, c};
        TreeWriter<JsonItems> tree(w, items, c.MaxDepth, kTreeMessages);
        return tree.run(value);
    });
}

// Flags outside kEscapeFlags are refused here, whereas tuzJsonQuoteStream masks them off and goes
// on.
bool quoteCheck(uint32_t flags, bool procGiven)
{
    if (!procGiven || (flags & ~kEscapeFlags)) {
        tuzJsonSetError(XERR_ARGUMENT, XJSON_ERROR_CONFIG, "quote", "invalid JSON quote configuration", nullptr);
        return false;
    }
    return true;
}

void raiseWriteConfig(cstr message)
{
    tuzJsonSetError(XERR_ARGUMENT, XJSON_ERROR_CONFIG, "write", message, nullptr);
}

// Binds the shared WriteForms template to JSON: its types, error codes and hooks. The public
// functions below enter through Forms, and the template reaches the JSON rules through the members
// here.
struct JsonWrite {
    using Config = xjsonwriteconfig;
    using Handle = xjsonwriter;
    static constexpr FileErrors kFileErrors = kJsonFileErrors;
    static constexpr uint32_t kPretty = XJSON_WRITE_PRETTY;
    static constexpr int32_t kStateCode = XJSON_ERROR_STATE;

    static bool init(xjsonwriteconfig *c) { return tuzJsonWriteConfigInit(c); }
    static bool valid(const xjsonwriteconfig *c) { return writeConfigValid(c); }
    static void writeError(xerrkind kind, int32_t code, cstr message, ptr)
    {
        // Indexed by the core's own code, so the entries must keep the order of the codes from
        // kCodeLimit up to, but not including, kCodeOutput. A code outside that range is reported
        // as an output error.
        static const int32_t kCodes[] = {XJSON_ERROR_LIMIT, XJSON_ERROR_STATE, XJSON_ERROR_UNSUPPORTED};
        const int32_t mapped = code >= kCodeLimit && code < kCodeOutput ? kCodes[code] : XJSON_ERROR_OUTPUT;
        tuzJsonSetError(kind, mapped, "write", message, nullptr);
    }
    static bool tree(Writer &w, const xjsonwriteconfig &c, const xvalue *v) { return writeTree(w, c, v); }
};

using Forms = WriteForms<JsonWrite>;

}  // namespace

bool writeConfigValid(const xjsonwriteconfig *c)
{
    if (!c) {
        tuzRaiseArgument();
        return false;
    }
    // The enums are compared as unsigned, so a negative value fails the same upper bound: -1
    // becomes 4294967295. Depth must lie in 1 to 256 and indent in 0 to 16. An output limit of
    // zero is invalid, not unlimited.
    if (c->Flags >= kFlagsLimit || uint32_t(tuzEnumRaw(c->NonFinite)) > XJSON_NONFINITE_STRING ||
        uint32_t(tuzEnumRaw(c->Unsupported)) > XJSON_UNSUPPORTED_SKIP || c->MaxDepth < 1 || c->MaxDepth > kDepthMax ||
        c->Indent > kIndentMax || !c->MaxOutputBytes) {
        raiseWriteConfig("invalid JSON write configuration");
        return false;
    }
    for (uint32_t r : c->Reserved)
        if (r) {
            raiseWriteConfig("reserved JSON write configuration fields must be zero");
            return false;
        }
    return true;
}

// The JSON Lines encoder writes each record through this form. It checks nothing itself and hands
// the configuration straight to Forms.
bool writeValue(const xvalue *value, const xjsonwriteconfig &config, xjsonwriteproc proc, ptr user)
{
    return Forms::writeValue(value, config, proc, user);
}

str stringify(const xvalue *value, const xjsonwriteconfig &config, size_t *size)
{
    return Forms::stringify(value, config, size);
}

}  // namespace tuz::json

using namespace tuz::json;

extern "C" {

bool tuzJsonWriteConfigInit(xjsonwriteconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return false;
    }
    // Zeroing clears Flags, so pretty printing and container compatibility start switched off, and
    // clears the reserved fields, which writeConfigValid requires. MaxDepth and MaxOutputBytes
    // must then be set, as zero is refused for both.
    memset(config, 0, sizeof *config);
    config->MaxDepth = XJSON_DEPTH_DEFAULT;
    config->Indent = 2;
    config->MaxOutputBytes = kOutputDefault;
    return true;
}

str tuzJsonStringify(const xvalue *value, bool pretty, size_t *size)
{
    return stringify(value, Forms::defaults(pretty), size);
}

bool tuzJsonWrite(const xvalue *value, const xjsonwriteconfig *config, xjsonwriteproc proc, ptr user)
{
    return Forms::write(value, config, proc, user);
}

bool tuzJsonWriteFile(cstr path, const xvalue *value, const xjsonwriteconfig *config)
{
    return Forms::writeFile(path, value, config);
}

bool tuzJsonStringifyFile(cstr path, const xvalue *value, bool pretty)
{
    return Forms::stringifyFile(path, value, pretty);
}

xjsonwriter *tuzJsonWriterCreate(const xjsonwriteconfig *config) { return Forms::create(config, nullptr, nullptr); }

xjsonwriter *tuzJsonWriterCreateSink(const xjsonwriteconfig *config, xjsonwriteproc proc, ptr user)
{
    return Forms::createSink(config, proc, user);
}

// The calls from here to tuzJsonWriterString share one pattern: the step is passed to
// Forms::operate as a lambda, so w->Core is not touched until operate runs it.
bool tuzJsonWriterObject(xjsonwriter *w)
{
    return Forms::operate(w, [&] { return w->Core.open(kObject); });
}

bool tuzJsonWriterArray(xjsonwriter *w)
{
    return Forms::operate(w, [&] { return w->Core.open(kArray); });
}

bool tuzJsonWriterEnd(xjsonwriter *w)
{
    return Forms::operate(w, [&] { return w->Core.close(); });
}

bool tuzJsonWriterName(xjsonwriter *w, xstrview name)
{
    return Forms::operate(w, [&] { return w->Core.name(name); });
}

bool tuzJsonWriterNull(xjsonwriter *w)
{
    return Forms::operate(w, [&] { return w->Core.null(); });
}

bool tuzJsonWriterBool(xjsonwriter *w, bool value)
{
    return Forms::operate(w, [&] { return w->Core.boolean(value); });
}

bool tuzJsonWriterInt(xjsonwriter *w, int64 value)
{
    return Forms::operate(w, [&] { return w->Core.integer(value); });
}

bool tuzJsonWriterUInt(xjsonwriter *w, uint64 value)
{
    return Forms::operate(w, [&] { return w->Core.unsignedInteger(value); });
}

bool tuzJsonWriterFloat(xjsonwriter *w, double value)
{
    return Forms::operate(w, [&] { return writeFloat(w->Core, w->Config, value); });
}

bool tuzJsonWriterString(xjsonwriter *w, xstrview text)
{
    return Forms::operate(w, [&] { return w->Core.string(text); });
}

bool tuzJsonWriterValue(xjsonwriter *w, const xvalue *value) { return Forms::value(w, value); }

bool tuzJsonWriterFinish(xjsonwriter *w) { return Forms::finish(w); }

str tuzJsonWriterTake(xjsonwriter *w, size_t *size) { return Forms::take(w, size); }

void tuzJsonWriterFree(xjsonwriter *w) { Forms::free(w); }

// Reports through its result and the two out parameters and raises no error of its own.
// tuzJsonQuoteWrite is built on it and adds the errors.
xjsonquoteresult tuzJsonQuoteStream(xstrview text, uint32_t flags, xjsonquoteproc proc, ptr user, size_t *written,
                                    size_t *badOffset)
{
    // Both outputs are cleared before the first check, so they are defined on every return. A null
    // proc gives INVALID with offset 0, the same answer as bad UTF-8 in the first byte.
    if (written)
        *written = 0;
    if (badOffset)
        *badOffset = 0;
    if (!proc || !tuzStrViewValid(text))
        return XJSON_QUOTE_INVALID;
    // The whole text is checked before any of it is quoted, so proc receives nothing of a text
    // whose error lies in the middle.
    const size_t bad = tuz::utf8FirstError(reinterpret_cast<const uint8_t *>(text.Data), text.Size);
    if (bad != TUZ_NPOS) {
        if (badOffset)
            *badOffset = bad;
        return XJSON_QUOTE_INVALID;
    }
    size_t count = 0;
    const xjsonquoteresult r =
        quoteValid(text, flags & kEscapeFlags, [&](const void *d, size_t n) { return proc(d, n, user); }, &count);
    if (written)
        *written = count;
    return r;
}

bool tuzJsonQuoteWrite(xstrview text, uint32_t flags, xjsonquoteproc proc, ptr user, size_t *written)
{
    if (written)
        *written = 0;
    if (!quoteCheck(flags, proc != nullptr))
        return false;
    if (!tuzStrViewValid(text)) {
        tuzRaiseArgument();
        return false;
    }
    // The slot is emptied before the call, so an error found in it afterwards was raised during
    // the call. On success the earlier error goes back and anything the callback left is freed. On
    // failure the earlier one is freed, because a new error takes its place.
    xerror *saved = tuzErrorSwap(nullptr);
    size_t bad = 0;
    const xjsonquoteresult r = tuzJsonQuoteStream(text, flags, proc, user, written, &bad);
    if (r == XJSON_QUOTE_OK) {
        tuzErrorFree(tuzErrorSwap(saved));
        return true;
    }
    tuzErrorFree(saved);
    if (r == XJSON_QUOTE_INVALID) {
        // The position comes from the byte offset alone: offset 4 gives {4, 1, 5}. Line breaks
        // inside the text are not counted.
        const xjsonlocation at{bad, 1, bad + 1};
        tuzJsonSetError(XERR_VALUE, XJSON_ERROR_UNSUPPORTED, "quote", "string is not valid UTF-8", &at);
    } else if (r == XJSON_QUOTE_OVERFLOW) {
        tuzRaiseSizeOverflow();
    } else if (!tuzErrorSlotGet()) {
        // Fills the slot only when it is empty, so an error raised by the callback itself stays
        // current.
        tuzJsonSetError(XERR_IO, XJSON_ERROR_OUTPUT, "quote", "JSON quote output callback failed", nullptr);
    }
    return false;
}

}  // extern "C"
