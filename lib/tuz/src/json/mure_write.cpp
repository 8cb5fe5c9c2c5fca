/* The mure writer: the text writer core with tags on top (bytes as Base64
 * in fixed stack chunks, times, chars, non-finite floats, custom tags),
 * integer maps and sets as their own containers, value trees walked on an
 * explicit path of snapshot iterators, and the encoder protocol for POINTER
 * and HANDLE values: a pinned snapshot, the original lent read-only, the
 * writer busy. Errors are "tuz.mure", operation "write". */
#include <tuz/charset.h>
#include <tuz/codec.h>
#include <tuz/memory.h>
#include <tuz/string.h>
#include <tuz/time.h>

#include <cmath>
#include <cstring>
#include <new>

#include "core/error_internal.h"
#include "json/mure_internal.h"
#include "json/notation_forms.h"
#include "json/text_write.h"
#include "json/tree_write.h"
#include "text/charset_internal.h"
#include "values/value_internal.h"

using tuz::text::Writer;

// Values reach the output by two routes that share the same tag helpers. Whole trees go through
// writeTree, where MureItems tells the tree writer to open a container or writes the scalar on the
// spot; the incremental functions run one Core operation at a time inside Forms::operate. Helpers
// return false on failure, so chained calls stop at the first piece refused. A handle keeps its
// own copy of the checked configuration beside Core, because a later tree write needs MaxDepth,
// Unsupported and the encoder again.
struct xmurewriter {
    xmurewriteconfig Config;
    Writer Core;
};

namespace tuz::mure {

namespace {

using namespace tuz::text;

constexpr uint32_t kDepthMax = 256;
constexpr uint32_t kIndentMax = 16;
// writeConfigValid compares Flags with this union by size, which rejects unknown bits only while
// the flags fill the low bits without a gap. A new flag has to be added here and keep that
// property.
constexpr uint32_t kFlagsMax =
    XMURE_WRITE_PRETTY | XMURE_WRITE_ESCAPE_SLASH | XMURE_WRITE_ESCAPE_HTML | XMURE_WRITE_ESCAPE_NON_ASCII;
// 64 MiB, that is 64 * 1024 * 1024.
constexpr size_t kOutputDefault = 67108864;
// Has to stay a multiple of 3: Base64 turns 3 bytes into 4 characters, so full chunks end without
// padding and their texts can be joined.
constexpr size_t kBase64Chunk = 3072;  // 4096 characters

// Guards names supplied from outside, by an encoder or tuzMureWriterTag. The built-in helpers call
// tag() directly, since they write these very names. Callers check the view before passing it.
bool reservedName(xstrview name)
{
    static const xstrview kReserved[] = {TUZ_STR_LITERAL("bytes"), TUZ_STR_LITERAL("char"), TUZ_STR_LITERAL("time"),
                                         TUZ_STR_LITERAL("float"), TUZ_STR_LITERAL("set"),  TUZ_STR_LITERAL("intmap")};
    for (const xstrview &r : kReserved)
        if (tuzStrEqual(name, r))
            return true;
    return false;
}

// name("payload"), the payload quoted like any string. Nothing is written
// unless the name and the payload are valid.
bool tag(Writer &w, xstrview name, xstrview payload)
{
    if (!tuzStrViewValid(name) || !tuzStrViewValid(payload)) {
        w.markFailed();
        tuzRaiseArgument();
        return false;
    }
    // The loop below would not run for an empty name and so would let it pass.
    if (!name.Size)
        return w.fail(XERR_ARGUMENT, kCodeUnsupported, "tag name is invalid");
    for (size_t i = 0; i < name.Size; i++) {
        const uint8_t c = uint8_t(name.Data[i]);
        // Setting bit 0x20 folds upper case onto lower case, and the unsigned wrap makes one
        // comparison enough: 'T' gives 19 and passes, '[' gives 26 and '@' wraps to 255, so both
        // fail.
        const bool letter = uint8_t((c | 0x20) - 'a') < 26 || c == '_';
        // Digits, '-' and '.' are accepted after the first byte only: "v1.2" passes, "1v" fails at
        // index 0.
        if (!letter && (i == 0 || !(uint8_t(c - '0') < 10 || c == '-' || c == '.')))
            return w.fail(XERR_ARGUMENT, kCodeUnsupported, "tag name contains an invalid byte");
    }
    if (tuz::utf8FirstError(reinterpret_cast<const uint8_t *>(payload.Data), payload.Size) != TUZ_NPOS)
        return w.fail(XERR_VALUE, kCodeUnsupported, "string is not valid UTF-8");
    return w.valueStart() && w.raw(name.Data, name.Size) && w.raw("(", 1) && w.quote(payload) && w.raw(")", 1);
}

bool bytesTag(Writer &w, xbytesview data)
{
    // A null pointer with size 0 is accepted and gives bytes("").
    if (!data.Data && data.Size)
        return w.fail(XERR_ARGUMENT, kCodeUnsupported, "Base64 tag input is invalid");
    // Goes around tag() so that the Base64 text never has to exist as one payload. Raw output is
    // enough because the Base64 alphabet contains neither quotes nor backslashes.
    if (!w.valueStart() || !w.raw("bytes(\"", 7))
        return false;
    char text[kBase64Chunk / 3 * 4 + 1];
    for (size_t done = 0; done < data.Size;) {
        // 7000 bytes go out as chunks of 3072, 3072 and 856. The first two give 4096 characters
        // each; the last gives 1144, ending in the only padding.
        const size_t n = data.Size - done < kBase64Chunk ? data.Size - done : kBase64Chunk;
        size_t size = 0;
        if (!tuzBase64Encode(data.Data + done, n, text, sizeof text, &size, nullptr)) {
            w.markFailed();
            return false;
        }
        if (!w.raw(text, size))
            return false;
        done += n;
    }
    return w.raw("\")", 2);
}

bool charTag(Writer &w, uint32_t scalar)
{
    // Surrogates such as U+D800 and values above U+10FFFF stop here, before they are encoded.
    if (!tuzUnicodeScalar(scalar))
        return w.fail(XERR_VALUE, kCodeUnsupported, "character is not a Unicode scalar");
    // Four bytes hold the longest UTF-8 sequence. There is no terminator; the view passed to tag()
    // carries the size.
    char utf8[4];
    const size_t size = tuzUtf8Encode(scalar, utf8);
    return tag(w, TUZ_STR_LITERAL("char"), {utf8, size});
}

bool timeTag(Writer &w, xtime t)
{
    char text[40];
    const size_t size = tuzTimeWriteRFC3339(text, sizeof text, t, 0);
    if (size == TUZ_NPOS) {
        w.markFailed();
        return false;
    }
    return tag(w, TUZ_STR_LITERAL("time"), {text, size});
}

bool floatValue(Writer &w, double d)
{
    if (std::isfinite(d))
        return w.number(d);
    // NaN is tested first because it compares false with everything: d > 0 alone would turn it
    // into "-inf".
    return tag(w, TUZ_STR_LITERAL("float"),
               std::isnan(d) ? TUZ_STR_LITERAL("nan") : d > 0 ? TUZ_STR_LITERAL("inf") : TUZ_STR_LITERAL("-inf"));
}

bool lendable(xvaluetype type) { return type == XVALUE_POINTER || type == XVALUE_HANDLE; }

// The answer does not depend on c.Encode: under SKIP a POINTER or HANDLE counts as skippable even
// with an encoder set. A null pointer never does, so item() can still report it, and other
// unsupported types fail in scalar().
bool skipped(const xvalue *v, const xmurewriteconfig &c)
{
    return v && tuzEnumRaw(c.Unsupported) == XMURE_UNSUPPORTED_SKIP && lendable(tuzValueType(v));
}

// A POINTER or HANDLE through the caller's encoder. The encoder reads a
// pinned snapshot while the original is lent read-only; the writer is busy
// all along, so the encoder cannot re-enter it.
bool encoded(Writer &w, const xmurewriteconfig &c, const xvalue *v)
{
    if (!c.Encode)
        return w.fail(XERR_UNSUPPORTED, kCodeUnsupported, "Value type has no MURE representation");
    xvalue snapshot;
    // A failed lendBegin returns without lendEnd; once it succeeds, the lendEnd after the callback
    // must run.
    if (!tuz::value::lendBegin(v, &snapshot)) {
        w.markFailed();
        return false;
    }
    // Remembered so that an error raised by the encoder itself can be told from one that was
    // already in the slot.
    const xerror *before = tuzErrorSlotGet();
    // Start empty, so an encoder that reports OK without setting a name is refused by tag().
    xstrview name{nullptr, 0}, payload{nullptr, 0};
    const int32_t result = c.Encode(&snapshot, &name, &payload, c.EncodeData);
    // The loan ends before the result is examined, so every branch below may return directly. The
    // name and payload are read after this point, so the encoder must return memory that outlives
    // its own call.
    tuz::value::lendEnd(v);
    switch (result) {
    case XMURE_CODE_OK:
        // An invalid view skips the name comparison and goes on to tag(), which raises the
        // argument error for it.
        if (tuzStrViewValid(name) && reservedName(name))
            return w.fail(XERR_VALUE, kCodeUnsupported, "custom encoder returned a reserved MURE tag");
        return tag(w, name, payload);
    case XMURE_CODE_ERROR:
        // An error the encoder raised is kept and the writer only marked failed; the general
        // message is used when the encoder left none.
        if (tuzErrorSlotGet() != before && tuzErrorSlotGet()) {
            w.markFailed();
            return false;
        }
        return w.fail(XERR_VALUE, kCodeUnsupported, "custom MURE encoder failed");
    case XMURE_CODE_UNSUPPORTED:
        return w.fail(XERR_UNSUPPORTED, kCodeUnsupported, "custom MURE encoder did not handle Value");
    default:
        return w.fail(XERR_STATE, kCodeState, "custom MURE encoder returned an invalid result");
    }
}

// How each value of a tree is written: scalars and tags here, containers
// opened by the tree writer (integer maps iterate in ascending key order).
struct MureItems {
    Writer &W;
    const xmurewriteconfig &C;

    bool skip(const xvalue *v) const { return skipped(v, C); }

    // Returns the container kind for the tree writer to open, 0 when a scalar has been written
    // completely, or -1 on failure. The container kinds must therefore differ from 0 and -1.
    int item(const xvalue *v)
    {
        if (!v) {
            W.fail(XERR_ARGUMENT, kCodeUnsupported, "cannot write a null Value pointer as MURE");
            return -1;
        }
        switch (tuzValueType(v)) {
        case XVALUE_ARRAY:
            return kArray;
        case XVALUE_OBJECT:
            return kObject;
        case XVALUE_INT_MAP:
            return kIntMap;
        case XVALUE_SET:
            return kSet;
        default:
            return scalar(v) ? 0 : -1;
        }
    }

    // Each case writes only after its getter has succeeded, so the initial zero values never reach
    // the output in place of a value that could not be read.
    bool scalar(const xvalue *v)
    {
        switch (tuzValueType(v)) {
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
        case XVALUE_FLOAT: {
            double d = 0;
            return tuzValueGetFloat(v, &d) && floatValue(W, d);
        }
        case XVALUE_STRING: {
            xstrview s{};
            return tuzValueGetString(v, &s) && W.string(s);
        }
        case XVALUE_BYTES: {
            xbytesview b{};
            return tuzValueGetBytes(v, &b) && bytesTag(W, b);
        }
        case XVALUE_TIME: {
            xtime t = 0;
            return tuzValueGetTime(v, &t) && timeTag(W, t);
        }
        case XVALUE_CHAR: {
            uint32 ch = 0;
            return tuzValueGetChar(v, &ch) && charTag(W, ch);
        }
        case XVALUE_POINTER:
        case XVALUE_HANDLE:
            return encoded(W, C, v);
        default:
            return W.fail(XERR_UNSUPPORTED, kCodeUnsupported, "Value type has no MURE representation");
        }
    }
};

constexpr TreeMessages kTreeMessages{"root or direct MURE value cannot be skipped",
                                     "MURE Value nesting exceeds configured depth",
                                     "cyclic Value graph cannot be written as MURE"};

// The whole tree is one operation of the text core. It uses the general operate even for memory
// output, where Forms::operate would choose the direct one, because an encoder may run caller code
// in the middle of the tree.
bool writeTree(Writer &w, const xmurewriteconfig &c, const xvalue *value)
{
    return operate(w, [&] {
        MureItems items{w, c};
        TreeWriter<MureItems> tree(w, items, c.MaxDepth, kTreeMessages);
        return tree.run(value);
    });
}

void raiseWriteConfig(cstr message) { raise(XERR_ARGUMENT, XMURE_ERROR_CONFIG, "write", message); }

struct MureWrite {
    using Config = xmurewriteconfig;
    using Handle = xmurewriter;
    static constexpr tuz::json::FileErrors kFileErrors = tuz::mure::kFileErrors;
    static constexpr uint32_t kPretty = XMURE_WRITE_PRETTY;
    static constexpr int32_t kStateCode = XMURE_ERROR_STATE;

    static bool init(xmurewriteconfig *c) { return tuzMureWriteConfigInit(c); }
    static bool valid(const xmurewriteconfig *c) { return writeConfigValid(c); }
    static void writeError(xerrkind kind, int32_t code, cstr message, ptr)
    {
        static const int32_t kCodes[] = {XMURE_ERROR_LIMIT, XMURE_ERROR_STATE, XMURE_ERROR_UNSUPPORTED};
        // The core's code is itself the index, so kCodes must follow the order of the core codes
        // below kCodeOutput. Codes outside that range are reported as output errors.
        const int32_t mapped = code >= kCodeLimit && code < kCodeOutput ? kCodes[code] : XMURE_ERROR_OUTPUT;
        raise(kind, mapped, "write", message);
    }
    static bool tree(Writer &w, const xmurewriteconfig &c, const xvalue *v) { return writeTree(w, c, v); }
};

using Forms = tuz::json::WriteForms<MureWrite>;

}  // namespace

// Also checks the record configuration of murel, so a limit changed here changes there too.
bool writeConfigValid(const xmurewriteconfig *c)
{
    if (!c) {
        tuzRaiseArgument();
        return false;
    }
    // The unsigned cast makes a negative Unsupported value large, so one comparison covers both
    // ends. Depth must be 1 to 256 and the output limit nonzero, while an indent of 0 is allowed.
    if (c->Flags > kFlagsMax || uint32_t(tuzEnumRaw(c->Unsupported)) > XMURE_UNSUPPORTED_SKIP || c->MaxDepth < 1 ||
        c->MaxDepth > kDepthMax || c->Indent > kIndentMax || !c->MaxOutputBytes) {
        raiseWriteConfig("invalid MURE write configuration");
        return false;
    }
    for (uint32_t r : c->Reserved)
        if (r) {
            raiseWriteConfig("reserved MURE write configuration fields must be zero");
            return false;
        }
    return true;
}

// Does not check the configuration; the caller must have passed it through writeConfigValid.
bool writeValue(const xvalue *value, const xmurewriteconfig &config, xmurewriteproc proc, ptr user)
{
    return Forms::writeValue(value, config, proc, user);
}

}  // namespace tuz::mure

using namespace tuz::mure;
using namespace tuz::text;

extern "C" {

bool tuzMureWriteConfigInit(xmurewriteconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return false;
    }
    // Zeroing leaves no flags and no encoder, and clears the reserved fields as writeConfigValid
    // demands.
    memset(config, 0, sizeof *config);
    config->MaxDepth = XMURE_DEPTH_DEFAULT;
    config->Indent = 2;
    config->MaxOutputBytes = kOutputDefault;
    return true;
}

str tuzMureStringify(const xvalue *value, bool pretty, size_t *size)
{
    return Forms::stringify(value, Forms::defaults(pretty), size);
}

bool tuzMureWrite(const xvalue *value, const xmurewriteconfig *config, xmurewriteproc proc, ptr user)
{
    return Forms::write(value, config, proc, user);
}

// The text is built completely in memory before it is saved, so MaxOutputBytes also bounds what is
// held there.
bool tuzMureWriteFile(cstr path, const xvalue *value, const xmurewriteconfig *config)
{
    return Forms::writeFile(path, value, config);
}

bool tuzMureStringifyFile(cstr path, const xvalue *value, bool pretty)
{
    return Forms::stringifyFile(path, value, pretty);
}

// Without a proc the text collects in memory, to be fetched with tuzMureWriterTake.
xmurewriter *tuzMureWriterCreate(const xmurewriteconfig *config) { return Forms::create(config, nullptr, nullptr); }

xmurewriter *tuzMureWriterCreateSink(const xmurewriteconfig *config, xmurewriteproc proc, ptr user)
{
    return Forms::createSink(config, proc, user);
}

bool tuzMureWriterObject(xmurewriter *w)
{
    return Forms::operate(w, [&] { return w->Core.open(kObject); });
}

bool tuzMureWriterArray(xmurewriter *w)
{
    return Forms::operate(w, [&] { return w->Core.open(kArray); });
}

bool tuzMureWriterIntMap(xmurewriter *w)
{
    return Forms::operate(w, [&] { return w->Core.open(kIntMap); });
}

bool tuzMureWriterSet(xmurewriter *w)
{
    return Forms::operate(w, [&] { return w->Core.open(kSet); });
}

// Closes any of the four container kinds; close() gets no kind and relies on what Core has open.
bool tuzMureWriterEnd(xmurewriter *w)
{
    return Forms::operate(w, [&] { return w->Core.close(); });
}

bool tuzMureWriterName(xmurewriter *w, xstrview name)
{
    return Forms::operate(w, [&] { return w->Core.name(name); });
}

bool tuzMureWriterKey(xmurewriter *w, int64 key)
{
    return Forms::operate(w, [&] { return w->Core.intKey(key); });
}

bool tuzMureWriterNull(xmurewriter *w)
{
    return Forms::operate(w, [&] { return w->Core.null(); });
}

bool tuzMureWriterBool(xmurewriter *w, bool value)
{
    return Forms::operate(w, [&] { return w->Core.boolean(value); });
}

bool tuzMureWriterInt(xmurewriter *w, int64 value)
{
    return Forms::operate(w, [&] { return w->Core.integer(value); });
}

bool tuzMureWriterUInt(xmurewriter *w, uint64 value)
{
    return Forms::operate(w, [&] { return w->Core.unsignedInteger(value); });
}

bool tuzMureWriterChar(xmurewriter *w, uint32 scalar)
{
    return Forms::operate(w, [&] { return charTag(w->Core, scalar); });
}

bool tuzMureWriterFloat(xmurewriter *w, double value)
{
    return Forms::operate(w, [&] { return floatValue(w->Core, value); });
}

bool tuzMureWriterString(xmurewriter *w, xstrview text)
{
    return Forms::operate(w, [&] { return w->Core.string(text); });
}

bool tuzMureWriterBytes(xmurewriter *w, xbytesview data)
{
    return Forms::operate(w, [&] { return bytesTag(w->Core, data); });
}

bool tuzMureWriterTime(xmurewriter *w, xtime value)
{
    return Forms::operate(w, [&] { return timeTag(w->Core, value); });
}

bool tuzMureWriterTag(xmurewriter *w, xstrview name, xstrview payload)
{
    return Forms::operate(w, [&] {
        // A reserved name is an argument error here, but a value error when it comes from an
        // encoder.
        if (tuzStrViewValid(name) && reservedName(name))
            return w->Core.fail(XERR_ARGUMENT, kCodeUnsupported, "custom MURE tag uses a reserved name");
        return tag(w->Core, name, payload);
    });
}

// Not wrapped in Forms::operate like its neighbours, because writeTree starts an operation of its
// own.
bool tuzMureWriterValue(xmurewriter *w, const xvalue *value) { return Forms::value(w, value); }

bool tuzMureWriterFinish(xmurewriter *w) { return Forms::finish(w); }

str tuzMureWriterTake(xmurewriter *w, size_t *size) { return Forms::take(w, size); }

// Null is ignored. A busy writer raises a state error and stays allocated, since the running
// operation still uses it.
void tuzMureWriterFree(xmurewriter *w) { Forms::free(w); }

}  // extern "C"
