/* The mure reader: the text scanner in its mure mode, each event resolved
 * (a tag by its name: bytes measured before decoding and charged to the
 * limits first, char, time, float, custom) and handed to the DOM builder or
 * the caller's visitor. The DOM adds bytes, times, chars, integer maps and
 * sets to the JSON shapes, with one duplicate policy for names and keys. */
#include <tuz/charset.h>
#include <tuz/codec.h>
#include <tuz/memory.h>
#include <tuz/string.h>
#include <tuz/time.h>

#include <bit>
#include <cstring>

#include "core/error_internal.h"
#include "json/json_internal.h"
#include "json/mure_internal.h"
#include "json/notation_forms.h"
#include "json/text_scan.h"

namespace tuz::mure {

namespace {

// The largest MaxDepth a configuration may ask for and also the length of the Dom stack, so the
// two move together. With 8-byte pointers the stack takes 256 * 16 = 4096 bytes inside each Dom,
// which readText keeps as a local variable.
constexpr uint32_t kDepthMax = 256;
// Doubles as the upper bound in readConfigValid, so a new read flag has to be added here before a
// configuration may carry it.
constexpr uint32_t kFlagsMax = XMURE_READ_COMMENTS | XMURE_READ_TRAILING_COMMA | XMURE_READ_CUSTOM;
// XMURE_READ_CUSTOM is left out because Resolver acts on it, not the scanner.
constexpr uint32_t kScanFlags = XMURE_READ_COMMENTS | XMURE_READ_TRAILING_COMMA;

void raiseConfig(cstr message) { raise(XERR_ARGUMENT, XMURE_ERROR_CONFIG, "read", message); }

// Translates the scanner's codes by position, so the table must keep their order up to
// XTEXT_CODE_STATE: code 1 becomes XMURE_ERROR_LIMIT. A code outside the table is reported as a
// syntax error.
void scanError(xerrkind kind, int32_t code, cstr message, const xjsonlocation *location, ptr)
{
    static const int32_t kCodes[] = {XMURE_ERROR_SYNTAX, XMURE_ERROR_LIMIT, XMURE_ERROR_NUMBER, XMURE_ERROR_STATE};
    const int32_t mapped = code >= 0 && code <= XTEXT_CODE_STATE ? kCodes[code] : XMURE_ERROR_SYNTAX;
    raise(kind, mapped, "read", message, location);
}

// Raises the error and returns the answer that stops the scan, so a handler can do both in one
// return statement.
int32_t fail(xerrkind kind, int32_t code, cstr message, const xjsonlocation &at)
{
    raise(kind, code, "read", message, &at);
    return XMURE_VISIT_FAIL;
}

// The value budget is handed over as a pointer, not a number, so what one read uses up is still
// gone when the next read gets the same budget. MaxDecodedBytes has no place here, since Resolver
// enforces it.
xtextscanconfig scanConfig(const xmurereadconfig &c, size_t *budget)
{
    xtextscanconfig s{};
    s.Mode = 1;
    s.Flags = c.Flags & kScanFlags;
    s.BigIntegerAsFloat = tuzEnumRaw(c.BigInteger) == XMURE_BIGINT_FLOAT;
    s.MaxDepth = c.MaxDepth;
    s.MaxInputBytes = c.MaxInputBytes;
    s.MaxStringBytes = c.MaxStringBytes;
    s.MaxValues = c.MaxValues;
    s.MaxContainerItems = c.MaxContainerItems;
    s.ValueBudget = budget;
    return s;
}

// Who receives the resolved events.
typedef int32_t (*SinkProc)(const xmureevent &ev, ptr user);

// Scanner events in, resolved mure events out. The bytes scratch buffer
// lives as long as the read and grows to the largest tag seen.
class Resolver {
public:
    // Keeps a reference to the configuration and the bare budget and user pointers, so all of them
    // must outlive the scan. A null budget means that only the limit per tag applies.
    Resolver(const xmurereadconfig &c, size_t *decodedBudget, SinkProc sink, ptr user)
        : c_(c), budget_(decodedBudget), sink_(sink), user_(user)
    {
    }
    ~Resolver() { tuzFreeAt(scratch_, TUZ_HERE); }
    Resolver(const Resolver &) = delete;
    Resolver &operator=(const Resolver &) = delete;

    static int32_t onEvent(const xtextevent *ev, ptr user) { return static_cast<Resolver *>(user)->event(*ev); }

private:
    // Builds the resolved event in a local variable and passes it to the sink, so the event itself
    // is gone once the sink returns.
    int32_t event(const xtextevent &in)
    {
        // Indexed by the scanner's event kind, so the order must match that enumeration. The -1
        // stands at the place of the tag event, which resolveTag handles instead. As the entries
        // are one byte wide, sizeof is also their number.
        static const int8_t kTypes[] = {XMURE_EVENT_NULL,          XMURE_EVENT_BOOL,        XMURE_EVENT_INT,
                                        XMURE_EVENT_FLOAT,         XMURE_EVENT_STRING,      -1,
                                        XMURE_EVENT_ARRAY_BEGIN,   XMURE_EVENT_ARRAY_END,   XMURE_EVENT_INT_MAP_BEGIN,
                                        XMURE_EVENT_INT_MAP_END,   XMURE_EVENT_SET_BEGIN,   XMURE_EVENT_SET_END,
                                        XMURE_EVENT_OBJECT_BEGIN,  XMURE_EVENT_OBJECT_END,  XMURE_EVENT_UINT};
        xmureevent ev;
        ev.Location = in.Location;
        ev.Depth = in.Depth;
        ev.Key = in.Key;
        ev.Raw = in.Raw;
        // Gives the value a defined content for events that carry none, such as the begin and end
        // of a container.
        ev.Value.Tag = xmuretag{{nullptr, 0}, {nullptr, 0}};
        if (in.Kind == XTEXT_TAG) {
            // NEXT means here that the tag is resolved but not yet delivered. Any other answer
            // ends the scan without the sink being called.
            const int32_t answer = resolveTag(in, ev);
            if (answer != XMURE_VISIT_NEXT)
                return answer;
        } else if (unsigned(in.Kind) < sizeof kTypes && kTypes[in.Kind] >= 0) {
            ev.Type = xmureeventtype(kTypes[in.Kind]);
            switch (in.Kind) {
            case XTEXT_BOOL:
                ev.Value.Boolean = in.Value.Boolean;
                break;
            case XTEXT_INT:
                ev.Value.Integer = in.Value.Integer;
                break;
            case XTEXT_UINT:
                ev.Value.Unsigned = in.Value.Unsigned;
                break;
            case XTEXT_FLOAT:
                ev.Value.Float = in.Value.Float;
                break;
            case XTEXT_STRING:
                ev.Value.String = in.Value.String;
                break;
            default:
                break;
            }
        } else {
            return fail(XERR_STATE, XMURE_ERROR_STATE, "unknown internal MURE event", in.Location);
        }
        return sink_(ev, user_);
    }

    // Fills in the type and value of ev and leaves delivery to event(). The built-in names are
    // compared first, so a custom decoder can never take over bytes, char, time or float.
    int32_t resolveTag(const xtextevent &in, xmureevent &ev)
    {
        const xstrview name = in.Value.Tag.Name, payload = in.Value.Tag.Payload;
        const xjsonlocation &at = in.Location;
        if (tuzStrEqual(name, TUZ_STR_LITERAL("bytes")))
            return bytesTag(payload, ev, at);
        if (tuzStrEqual(name, TUZ_STR_LITERAL("char"))) {
            uint32_t scalar = 0;
            size_t used = 0;
            // An empty payload is refused before decoding. Comparing used with the size refuses
            // anything after the first scalar: "ab" decodes one byte of two and fails, while a
            // single two-byte character uses both and passes.
            if (!payload.Size || tuzUtf8DecodeOne(payload.Data, payload.Size, &scalar, &used) != XUTF_OK ||
                used != payload.Size)
                return fail(XERR_VALUE, XMURE_ERROR_TAG, "char tag requires exactly one Unicode scalar", at);
            ev.Type = XMURE_EVENT_CHAR;
            ev.Value.Character = scalar;
            return XMURE_VISIT_NEXT;
        }
        if (tuzStrEqual(name, TUZ_STR_LITERAL("time"))) {
            xtime t = 0;
            // The parser's own error is cleared and replaced, so the caller gets a "tuz.mure"
            // error with the location of the tag.
            if (!tuzTimeParseRFC3339(payload, &t)) {
                tuzClearError();
                return fail(XERR_VALUE, XMURE_ERROR_TAG, "time tag requires strict RFC 3339 text", at);
            }
            ev.Type = XMURE_EVENT_TIME;
            ev.Value.Time = t;
            return XMURE_VISIT_NEXT;
        }
        if (tuzStrEqual(name, TUZ_STR_LITERAL("float"))) {
            double d;
            // The fixed bit pattern is a quiet NaN with a clear sign bit, so this tag gives the
            // same bits each time.
            if (tuzStrEqual(payload, TUZ_STR_LITERAL("nan")))
                d = std::bit_cast<double>(uint64_t(0x7FF8000000000000));
            else if (tuzStrEqual(payload, TUZ_STR_LITERAL("inf")))
                d = __builtin_inf();
            else if (tuzStrEqual(payload, TUZ_STR_LITERAL("-inf")))
                d = -__builtin_inf();
            else
                return fail(XERR_VALUE, XMURE_ERROR_TAG, "float tag payload must be nan, inf or -inf", at);
            ev.Type = XMURE_EVENT_FLOAT;
            ev.Value.Float = d;
            return XMURE_VISIT_NEXT;
        }
        if (!(c_.Flags & XMURE_READ_CUSTOM))
            return fail(XERR_UNSUPPORTED, XMURE_ERROR_UNSUPPORTED, "custom MURE tag is disabled", at);
        ev.Type = XMURE_EVENT_CUSTOM;
        ev.Value.Tag = xmuretag{name, payload};
        return XMURE_VISIT_NEXT;
    }

    // The decoded size is known before anything is allocated, so no tag
    // can make the reader hold more than the limits allow.
    int32_t bytesTag(xstrview payload, xmureevent &ev, const xjsonlocation &at)
    {
        size_t size = 0;
        // Without an output buffer this call only measures. Running out of memory is passed on
        // unchanged, as it says nothing about the payload; other failures become a tag error.
        if (!tuzBase64Decode(payload.Data, payload.Size, nullptr, 0, &size, nullptr)) {
            if (tuzErrorKind(tuzErrorSlotGet()) == XERR_MEMORY)
                return XMURE_VISIT_FAIL;
            tuzClearError();
            return fail(XERR_VALUE, XMURE_ERROR_TAG, "bytes tag contains invalid Base64", at);
        }
        // MaxDecodedBytes bounds each tag alone, the budget their sum. With a budget of 10, a
        // first tag of 6 bytes leaves 4, and a second of 6 fails. The check comes before the
        // subtraction, which would otherwise wrap around.
        if (size > c_.MaxDecodedBytes || (budget_ && size > *budget_))
            return fail(XERR_RANGE, XMURE_ERROR_LIMIT, "decoded bytes exceed configured limit", at);
        if (budget_)
            *budget_ -= size;
        if (size > capacity_) {
            // The result goes into a separate variable because a failed reallocation leaves the
            // old buffer allocated; scratch_ still points to it and the destructor frees it.
            auto *grown = static_cast<uint8_t *>(tuzReallocAt(scratch_, size, TUZ_HERE));
            if (!grown)
                return XMURE_VISIT_FAIL;
            scratch_ = grown;
            capacity_ = size;
        }
        size_t written = 0;
        // An empty payload skips the decoding, because scratch_ may still be null when no earlier
        // tag needed memory.
        if (size && !tuzBase64Decode(payload.Data, payload.Size, scratch_, size, &written, nullptr)) {
            tuzClearError();
            return fail(XERR_VALUE, XMURE_ERROR_TAG, "bytes tag could not be decoded", at);
        }
        ev.Type = XMURE_EVENT_BYTES;
        // The view points into the scratch buffer, which the next bytes tag may overwrite or move.
        // A sink that wants the bytes for longer must copy them.
        ev.Value.Bytes = xbytesview{scratch_, size};
        return XMURE_VISIT_NEXT;
    }

    const xmurereadconfig &c_;
    size_t *budget_;
    SinkProc sink_;
    ptr user_;
    uint8_t *scratch_ = nullptr;
    size_t capacity_ = 0;
};

// ---- DOM builder --------------------------------------------------------

// Resolved events into a value tree, one stack entry per depth: the
// container being filled, borrowed from its parent, or owned when it is a
// kept duplicate and so detached. A failed read releases what is left.
class Dom {
public:
    explicit Dom(const xmurereadconfig &c) : c_(c), duplicate_(tuzEnumRaw(c.Duplicate)) {}
    ~Dom()
    {
        TuzErrorAside keep;
        // Entries are still detached here only if the read stopped before their END. They do not
        // belong to the root, so releasing the root would not reach them.
        for (Entry &e : stack_)
            if (e.Detached)
                tuzValueRelease(e.Container);
        tuzValueRelease(root_);
    }
    Dom(const Dom &) = delete;
    Dom &operator=(const Dom &) = delete;

    static int32_t onEvent(const xmureevent &ev, ptr user) { return static_cast<Dom *>(user)->event(ev); }

    // Moves the tree out: root_ is cleared so the destructor does not release what the caller now
    // owns.
    xvalue *take()
    {
        xvalue *root = root_;
        root_ = nullptr;
        return root;
    }

private:
    struct Entry {
        xvalue *Container;
        // True when this entry holds the reference itself and must release it; false when the
        // parent container owns it.
        bool Detached;
    };

    int32_t guard(cstr message, const xmureevent &ev)
    {
        return fail(XERR_STATE, XMURE_ERROR_STATE, message, ev.Location);
    }

    // Each value is created, attached to its parent and, if it begins a container, entered in the
    // stack. A container is thus attached while still empty and filled in place, so its END has
    // nothing to hand upwards and only clears the entry.
    int32_t event(const xmureevent &ev)
    {
        xvalue *v;
        switch (ev.Type) {
        case XMURE_EVENT_NULL:
            v = tuzValueNull();
            break;
        case XMURE_EVENT_BOOL:
            v = tuzValueBool(ev.Value.Boolean);
            break;
        case XMURE_EVENT_INT:
            v = tuzValueInt(ev.Value.Integer);
            break;
        case XMURE_EVENT_UINT:
            v = tuzValueUInt(ev.Value.Unsigned);
            break;
        case XMURE_EVENT_FLOAT:
            v = tuzValueFloat(ev.Value.Float);
            break;
        case XMURE_EVENT_STRING:
            v = tuzValueString(ev.Value.String);
            break;
        case XMURE_EVENT_BYTES:
            v = tuzValueBytes(ev.Value.Bytes);
            break;
        case XMURE_EVENT_TIME:
            v = tuzValueTime(ev.Value.Time);
            break;
        case XMURE_EVENT_CHAR:
            v = tuzValueChar(ev.Value.Character);
            break;
        case XMURE_EVENT_CUSTOM:
            v = custom(ev);
            break;
        case XMURE_EVENT_ARRAY_BEGIN:
            v = tuzValueArray();
            break;
        case XMURE_EVENT_INT_MAP_BEGIN:
            v = tuzValueIntMap();
            break;
        case XMURE_EVENT_SET_BEGIN:
            v = tuzValueSet();
            break;
        case XMURE_EVENT_OBJECT_BEGIN:
            v = tuzValueObject();
            break;
        case XMURE_EVENT_ARRAY_END:
        case XMURE_EVENT_INT_MAP_END:
        case XMURE_EVENT_SET_END:
        case XMURE_EVENT_OBJECT_END: {
            // A container's begin and end events must carry the same depth, as the entry is found
            // by depth alone. An empty entry means an END without its BEGIN.
            Entry *e = ev.Depth < kDepthMax ? &stack_[ev.Depth] : nullptr;
            if (!e || !e->Container)
                return guard("MURE DOM container stack is unbalanced", ev);
            // A kept duplicate has received its members like any other container and is dropped
            // here as a whole, before the entry that names it is cleared.
            if (e->Detached)
                tuzValueRelease(e->Container);
            *e = Entry{};
            return XMURE_VISIT_NEXT;
        }
        default:
            return guard("unknown internal MURE event", ev);
        }
        if (!v)
            return XMURE_VISIT_FAIL;
        bool detached = false;
        const int32_t answer = attach(ev, v, &detached);
        if (answer != XMURE_VISIT_NEXT)
            return answer;
        if (tuzValueIsContainer(v) && (ev.Type == XMURE_EVENT_ARRAY_BEGIN || ev.Type == XMURE_EVENT_INT_MAP_BEGIN ||
                                       ev.Type == XMURE_EVENT_SET_BEGIN || ev.Type == XMURE_EVENT_OBJECT_BEGIN))
            stack_[ev.Depth] = Entry{v, detached};
        return XMURE_VISIT_NEXT;
    }

    // The decoder is the caller's code: an error of its own stays current.
    xvalue *custom(const xmureevent &ev)
    {
        if (!c_.Decode) {
            fail(XERR_UNSUPPORTED, XMURE_ERROR_UNSUPPORTED, "custom MURE tag has no decoder", ev.Location);
            return nullptr;
        }
        // Remembered before the call so that an older error still in the slot is not mistaken for
        // one from the decoder. If the decoder returns null and the slot is unchanged, the general
        // tag error is raised.
        const xerror *before = tuzErrorSlotGet();
        xvalue *v = c_.Decode(ev.Value.Tag.Name, ev.Value.Tag.Payload, c_.DecodeData);
        if (!v && tuzErrorSlotGet() == before)
            fail(XERR_VALUE, XMURE_ERROR_TAG, "custom MURE decoder rejected tag", ev.Location);
        return v;
    }

    // A duplicate under KEEP: a container stays owned here, detached, until
    // its END; anything else is dropped at once.
    int32_t keepFirst(xvalue *v, bool *detached)
    {
        if (tuzValueIsContainer(v))
            *detached = true;
        else
            tuzValueRelease(v);
        return XMURE_VISIT_NEXT;
    }

    // Takes over v: it goes to the root or into the parent container, to keepFirst, or is released
    // here. The caller must not release it after a failure.
    int32_t attach(const xmureevent &ev, xvalue *v, bool *detached)
    {
        if (ev.Depth == 0) {
            if (root_) {
                tuzValueRelease(v);
                return guard("MURE DOM already has a root value", ev);
            }
            root_ = v;
            return XMURE_VISIT_NEXT;
        }
        // The parent is the container entered one level up: a value at depth 3 looks in stack_[2].
        // The bound allows depth 256, whose parent sits in the last entry.
        xvalue *parent = ev.Depth <= kDepthMax ? stack_[ev.Depth - 1].Container : nullptr;
        if (!parent) {
            tuzValueRelease(v);
            return guard("MURE DOM parent is missing", ev);
        }
        const xvaluetype type = tuzValueType(parent);
        // The kind of key has to fit the parent: an index for arrays, an integer for int maps, a
        // string for objects. Sets fall through to no key at all.
        const xvaluekeytype want = type == XVALUE_ARRAY     ? XVALUE_KEY_INDEX
                                   : type == XVALUE_INT_MAP ? XVALUE_KEY_INT
                                   : type == XVALUE_OBJECT  ? XVALUE_KEY_STRING
                                                            : XVALUE_KEY_NONE;
        if (ev.Key.Type != want) {
            tuzValueRelease(v);
            return XMURE_VISIT_FAIL;  // the scanner reports a visitor failure
        }
        switch (type) {
        case XVALUE_ARRAY:
            return tuzValueArrayAppendNew(parent, v) ? XMURE_VISIT_NEXT : XMURE_VISIT_FAIL;
        case XVALUE_SET:
            return tuzValueSetAddNew(parent, v) ? XMURE_VISIT_NEXT : XMURE_VISIT_FAIL;
        case XVALUE_INT_MAP: {
            const int64 key = ev.Key.As.Integer;
            // KEEP must look the key up before inserting, since setting it would replace the first
            // value. The other two policies save this lookup.
            if (duplicate_ == XMURE_DUPLICATE_KEEP && tuzValueIntMapHas(parent, key))
                return keepFirst(v, detached);
            // Taken before the insertion so that added() can tell a new member from a replacement.
            const size_t before = tuzValueCount(parent);
            if (!tuzValueIntMapSetNew(parent, key, v))
                return XMURE_VISIT_FAIL;
            return added(ev, parent, before, "duplicate MURE integer map key");
        }
        // Objects come here: stack entries are made only for the four BEGIN events, and the other
        // three container types have their own cases.
        default: {
            const xstrview name = ev.Key.As.String;
            if (duplicate_ == XMURE_DUPLICATE_KEEP && tuzValueObjectHas(parent, name))
                return keepFirst(v, detached);
            const size_t before = tuzValueCount(parent);
            if (!tuzValueObjectSetNew(parent, name, v))
                return XMURE_VISIT_FAIL;
            return added(ev, parent, before, "duplicate MURE object name");
        }
        }
    }

    // Under REJECT a replacement shows as an unchanged count: one lookup per
    // member, and the read then fails, so the value it dropped is never seen.
    int32_t added(const xmureevent &ev, const xvalue *parent, size_t before, cstr duplicate)
    {
        // With two members before the call, a new name makes three and the read goes on. A
        // repeated name leaves two, which REJECT turns into an error. REPLACE accepts either
        // count.
        if (duplicate_ != XMURE_DUPLICATE_REJECT || tuzValueCount(parent) != before)
            return XMURE_VISIT_NEXT;
        return fail(XERR_EXISTS, XMURE_ERROR_DUPLICATE, duplicate, ev.Location);
    }

    const xmurereadconfig &c_;
    int32_t duplicate_;
    xvalue *root_ = nullptr;
    Entry stack_[kDepthMax] = {};
};

// ---- visiting -----------------------------------------------------------

struct Visit {
    xmurevisitproc Visitor;
    ptr User;
};

// The visitor gets a pointer to an event that lives only for this call. Its answer goes back to
// the scanner unchanged.
int32_t visitSink(const xmureevent &ev, ptr user)
{
    const auto *v = static_cast<const Visit *>(user);
    return v->Visitor(&ev, v->User);
}

// The sink for a verdict alone: tags have already been resolved when it is called, so their errors
// are still found.
int32_t acceptAll(const xmureevent &, ptr) { return XMURE_VISIT_NEXT; }

// A negative scan result is an error, zero a complete read, and a positive one a stop asked for on
// the way.
xmurevisitresult visitResult(int scan)
{
    return scan < 0 ? XMURE_VISIT_ERROR : scan == 0 ? XMURE_VISIT_DONE : XMURE_VISIT_STOPPED;
}

// The common path of DOM reads, verdicts and visits, which differ only in the sink. The scanner
// calls Resolver::onEvent, which resolves the event and calls the sink; the sink's answer travels
// back the same way.
int scan(xstrview text, const xmurereadconfig &c, size_t *values, size_t *decoded, SinkProc sink, ptr user)
{
    const xtextscanconfig s = scanConfig(c, values);
    Resolver resolver(c, decoded, sink, user);
    return tuzTextScan(text, &s, Resolver::onEvent, &resolver, scanError, nullptr, true);
}

struct MureRead {
    using Config = xmurereadconfig;
    static constexpr tuz::json::FileErrors kFileErrors = tuz::mure::kFileErrors;

    static bool init(xmurereadconfig *c) { return tuzMureReadConfigInit(c); }
    static bool valid(const xmurereadconfig *c) { return readConfigValid(c); }
    static bool readText(xstrview text, const xmurereadconfig &c, xvalue **out)
    {
        // A single text shares no budget with others, so both are null and only the limits of the
        // configuration apply.
        return tuz::mure::readText(text, c, nullptr, nullptr, out);
    }
};

using Forms = tuz::json::ReadForms<MureRead>;

}  // namespace

bool readConfigValid(const xmurereadconfig *c)
{
    if (!c) {
        tuzRaiseArgument();
        return false;
    }
    // The casts make negative enum values fail the same upper bound. A limit of zero is refused
    // and does not mean unlimited, so a configuration that was only zeroed is invalid.
    if (c->Flags > kFlagsMax || uint32_t(tuzEnumRaw(c->Duplicate)) > XMURE_DUPLICATE_REPLACE ||
        uint32_t(tuzEnumRaw(c->BigInteger)) > XMURE_BIGINT_FLOAT || c->MaxDepth < 1 || c->MaxDepth > kDepthMax ||
        !c->MaxInputBytes || !c->MaxStringBytes || !c->MaxValues || !c->MaxContainerItems || !c->MaxDecodedBytes) {
        raiseConfig("invalid MURE read configuration");
        return false;
    }
    for (uint32_t r : c->Reserved)
        if (r) {
            raiseConfig("reserved MURE read configuration fields must be zero");
            return false;
        }
    return true;
}

bool readText(xstrview text, const xmurereadconfig &config, size_t *valueBudget, size_t *decodedBudget,
              xvalue **out)
{
    // No tree is built for a verdict. Custom tags need XMURE_READ_CUSTOM here as well, but the
    // decoder is not called, because only Dom does that.
    if (!out)
        return scan(text, config, valueBudget, decodedBudget, acceptAll, nullptr) == 0;
    Dom dom(config);
    // On failure *out is left untouched, and the destructor of dom releases the partial tree.
    if (scan(text, config, valueBudget, decodedBudget, Dom::onEvent, &dom) != 0)
        return false;
    *out = dom.take();
    return true;
}

}  // namespace tuz::mure

using namespace tuz::mure;

extern "C" {

bool tuzMureReadConfigInit(xmurereadconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return false;
    }
    // Clears the flags, the decoder and the reserved fields, so comments, trailing commas and
    // custom tags start switched off. The limits have to follow, because readConfigValid refuses
    // zeros.
    memset(config, 0, sizeof *config);
    config->MaxDepth = XMURE_DEPTH_DEFAULT;
    config->MaxInputBytes = XMURE_INPUT_DEFAULT;
    config->MaxStringBytes = XMURE_STRING_DEFAULT;
    config->MaxValues = XMURE_VALUES_DEFAULT;
    config->MaxContainerItems = XMURE_CONTAINER_DEFAULT;
    config->MaxDecodedBytes = XMURE_DECODED_DEFAULT;
    return true;
}

xvalue *tuzMureParse(xstrview text) { return Forms::parse(text); }

xvalue *tuzMureRead(xstrview text, const xmurereadconfig *config) { return Forms::read(text, config); }

bool tuzMureValid(xstrview text) { return Forms::valid(text); }

// Events go to the visitor without a tree in between. The Duplicate policy is applied by Dom
// alone, so a visitor that cares about repeated names has to track them itself.
xmurevisitresult tuzMureVisit(xstrview text, const xmurereadconfig *config, xmurevisitproc visitor, ptr user)
{
    if (!visitor) {
        tuzRaiseArgument();
        return XMURE_VISIT_ERROR;
    }
    if (!readConfigValid(config))
        return XMURE_VISIT_ERROR;
    // A local variable is enough for the pair, because the scan finishes before this function
    // returns.
    Visit v{visitor, user};
    return visitResult(scan(text, *config, nullptr, nullptr, visitSink, &v));
}

xvalue *tuzMureParseFile(cstr path) { return Forms::parseFile(path); }

xvalue *tuzMureReadFile(cstr path, const xmurereadconfig *config) { return Forms::readFile(path, config); }

bool tuzMureErrorLocation(const xerror *error, xmurelocation *location)
{
    return tuz::json::errorLocation(error, TUZ_MURE_DOMAIN, location);
}

}  // extern "C"
