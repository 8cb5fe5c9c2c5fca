/* The JSON reader: configuration, the DOM builder that turns scanner events
 * into a value tree (duplicate policies, no recursion: one stack entry per
 * depth), the decoded and lossless visitors, files, and the "tuz.json"
 * errors with their location data. Every form runs tuzTextScan. */
#include <tuz/memory.h>
#include <tuz/string.h>

#include <cstdio>
#include <cstring>

#include "core/error_internal.h"
#include "json/json_internal.h"
#include "json/notation_forms.h"
#include "json/text_scan.h"

namespace tuz::json {

namespace {

constexpr uint32_t kDepthMax = 256;

void raiseConfig(cstr message) { tuzJsonSetError(XERR_ARGUMENT, XJSON_ERROR_CONFIG, "read", message, nullptr); }

void readError(xerrkind kind, int32_t code, cstr message, const xjsonlocation *location, ptr)
{
    static const int32_t kCodes[] = {XJSON_ERROR_SYNTAX, XJSON_ERROR_LIMIT, XJSON_ERROR_NUMBER, XJSON_ERROR_STATE};
    const int32_t mapped = code >= 0 && code <= XTEXT_CODE_STATE ? kCodes[code] : XJSON_ERROR_SYNTAX;
    tuzJsonSetError(kind, mapped, "read", message, location);
}

xtextscanconfig scanConfig(const xjsonreadconfig &c, size_t *budget)
{
    xtextscanconfig s{};
    s.Mode = 0;
    s.Flags = c.Flags;
    s.BigIntegerAsFloat = tuzEnumRaw(c.BigInteger) == XJSON_BIGINT_FLOAT;
    s.MaxDepth = c.MaxDepth;
    s.MaxInputBytes = c.MaxInputBytes;
    s.MaxStringBytes = c.MaxStringBytes;
    s.MaxValues = c.MaxValues;
    s.MaxContainerItems = c.MaxContainerItems;
    s.ValueBudget = budget;
    return s;
}

// ---- visitors -----------------------------------------------------------

template <class Event, class Proc>
struct Adapter {
    Proc Visitor;
    ptr User;
};

void keyFields(const xvaluekey &key, bool *hasName, xstrview *name, size_t *index)
{
    *hasName = key.Type == XVALUE_KEY_STRING;
    *name = *hasName ? key.As.String : xstrview{nullptr, 0};
    *index = key.Type == XVALUE_KEY_INDEX ? key.As.Index : 0;
}

int32_t visitEvent(const xtextevent *ev, ptr user)
{
    static const int8_t kTypes[] = {XJSON_EVENT_NULL,        XJSON_EVENT_BOOL,        XJSON_EVENT_INT,
                                    XJSON_EVENT_FLOAT,       XJSON_EVENT_STRING,      -1,
                                    XJSON_EVENT_ARRAY_BEGIN, XJSON_EVENT_ARRAY_END,   -1,
                                    -1,                      -1,                      -1,
                                    XJSON_EVENT_OBJECT_BEGIN, XJSON_EVENT_OBJECT_END, XJSON_EVENT_UINT};
    auto *a = static_cast<Adapter<xjsonevent, xjsonvisitproc> *>(user);
    if (unsigned(ev->Kind) >= sizeof kTypes || kTypes[ev->Kind] < 0)
        return XJSON_VISIT_FAIL;
    xjsonevent out;
    out.Value.Unsigned = 0;
    out.Type = xjsoneventtype(kTypes[ev->Kind]);
    out.Location = ev->Location;
    out.Depth = ev->Depth;
    keyFields(ev->Key, &out.HasName, &out.Name, &out.Index);
    out.Raw = ev->Raw;
    switch (ev->Kind) {
    case XTEXT_BOOL:
        out.Value.Boolean = ev->Value.Boolean;
        break;
    case XTEXT_INT:
        out.Value.Integer = ev->Value.Integer;
        break;
    case XTEXT_UINT:
        out.Value.Unsigned = ev->Value.Unsigned;
        break;
    case XTEXT_FLOAT:
        out.Value.Float = ev->Value.Float;
        break;
    case XTEXT_STRING:
        out.Value.String = ev->Value.String;
        break;
    default:
        break;
    }
    return a->Visitor(&out, a->User);
}

int32_t scanEvent(const xtextevent *ev, ptr user)
{
    static const int8_t kTypes[] = {XJSON_SCAN_NULL,         XJSON_SCAN_BOOL,        -1, -1,
                                    XJSON_SCAN_STRING,       -1,                     XJSON_SCAN_ARRAY_BEGIN,
                                    XJSON_SCAN_ARRAY_END,    -1,                     -1,
                                    -1,                      -1,                     XJSON_SCAN_OBJECT_BEGIN,
                                    XJSON_SCAN_OBJECT_END,   -1,                     XJSON_SCAN_NUMBER};
    auto *a = static_cast<Adapter<xjsonscanevent, xjsonscanproc> *>(user);
    if (unsigned(ev->Kind) >= sizeof kTypes || kTypes[ev->Kind] < 0)
        return XJSON_VISIT_FAIL;
    xjsonscanevent out;
    out.Type = xjsonscantype(kTypes[ev->Kind]);
    out.Location = ev->Location;
    out.Depth = ev->Depth;
    keyFields(ev->Key, &out.HasName, &out.Name, &out.Index);
    out.Raw = ev->Raw;
    return a->Visitor(&out, a->User);
}

xjsonvisitresult visitResult(int scan)
{
    return scan < 0 ? XJSON_VISIT_ERROR : scan == 0 ? XJSON_VISIT_DONE : XJSON_VISIT_STOPPED;
}

struct JsonRead {
    using Config = xjsonreadconfig;
    static constexpr FileErrors kFileErrors = kJsonFileErrors;

    static bool init(xjsonreadconfig *c) { return tuzJsonReadConfigInit(c); }
    static bool valid(const xjsonreadconfig *c) { return readConfigValid(c); }
    static bool readText(xstrview text, const xjsonreadconfig &c, xvalue **out)
    {
        return tuz::json::readText(text, c, nullptr, out);
    }
};

using Forms = ReadForms<JsonRead>;

}  // namespace

// ---- DOM builder --------------------------------------------------------

using tuz::value::Put;

Dom::~Dom()
{
    // Only a failed read leaves anything here; its error outlives the releases.
    TuzErrorAside keep;
    for (Entry &e : stack_)
        if (e.Detached)
            tuzValueRelease(e.Container);
    for (size_t i = 0; i < count_; i++)
        tuzValueRelease(items_[i]);
    tuzFreeAt(items_, TUZ_HERE);
    tuzValueRelease(root_);
    tuz::value::arenaDone(&arena_);
}

xvalue *Dom::take()
{
    xvalue *root = root_;
    root_ = nullptr;
    return root;
}

int32_t Dom::guard(cstr message, const xtextevent &ev)
{
    tuzJsonSetError(XERR_STATE, XJSON_ERROR_STATE, "read", message, &ev.Location);
    return XJSON_VISIT_FAIL;
}

xvalue *Dom::make(const xtextevent &ev)
{
    using namespace tuz::value;
    if (ev.Kind == XTEXT_NULL)
        return tuzValueNull();
    if (ev.Kind == XTEXT_BOOL)
        return tuzValueBool(ev.Value.Boolean);
    switch (ev.Kind) {
    case XTEXT_INT:
        return newScalar(&arena_, XVALUE_INT, uint64_t(ev.Value.Integer));
    case XTEXT_UINT:
        return newScalar(&arena_, XVALUE_UINT, ev.Value.Unsigned);
    case XTEXT_FLOAT: {
        uint64_t bits;
        memcpy(&bits, &ev.Value.Float, sizeof bits);
        return newScalar(&arena_, XVALUE_FLOAT, bits);
    }
    case XTEXT_STRING:
        return newText(&arena_, XVALUE_STRING, ev.Value.String.Data, ev.Value.String.Size);
    case XTEXT_ARRAY_BEGIN:
        return newContainer(&arena_, XVALUE_ARRAY);
    default:
        return newContainer(&arena_, XVALUE_OBJECT);
    }
}

int32_t Dom::event(const xtextevent &ev)
{
    switch (ev.Kind) {
    case XTEXT_NULL:
    case XTEXT_BOOL:
    case XTEXT_INT:
    case XTEXT_UINT:
    case XTEXT_FLOAT:
    case XTEXT_STRING:
    case XTEXT_ARRAY_BEGIN:
    case XTEXT_OBJECT_BEGIN:
        break;
    case XTEXT_ARRAY_END:
    case XTEXT_OBJECT_END:
        return close(ev);
    default:
        return guard("JSON DOM got an event that is no JSON value", ev);
    }
    xvalue *v = make(ev);
    if (!v)
        return XJSON_VISIT_FAIL;
    const bool begin = ev.Kind == XTEXT_ARRAY_BEGIN || ev.Kind == XTEXT_OBJECT_BEGIN;
    bool detached = false;
    const int32_t answer = attach(ev, v, &detached);
    if (answer != XJSON_VISIT_NEXT)
        return answer;
    if (begin)
        stack_[ev.Depth] = Entry{v, count_, detached};
    return XJSON_VISIT_NEXT;
}

int32_t Dom::close(const xtextevent &ev)
{
    Entry *e = ev.Depth < kDepthMax ? &stack_[ev.Depth] : nullptr;
    if (!e || !e->Container)
        return guard("JSON DOM container stack is unbalanced", ev);
    xvalue *done = e->Container;
    // The builder's own nodes: never busy, so their types read directly.
    const bool array = done->Type == XVALUE_ARRAY;
    if (array != (ev.Kind == XTEXT_ARRAY_END))
        return guard("JSON DOM container stack is unbalanced", ev);
    if (array) {
        if (!tuz::value::buildArrayFill(done, items_ + e->Base, count_ - e->Base, &arena_))
            return XJSON_VISIT_FAIL;
        count_ = e->Base;
    }
    // A child stored while empty: its object parent learns its height now
    // (an array parent reads it when its own items are stored).
    if (e->Detached)
        tuzValueRelease(done);
    else if (xvalue *parent = ev.Depth ? stack_[ev.Depth - 1].Container : nullptr;
             parent && parent->Type == XVALUE_OBJECT)
        tuz::value::buildChildGrew(parent, done);
    *e = Entry{};
    return XJSON_VISIT_NEXT;
}

bool Dom::wait(xvalue *v)
{
    if (count_ == capacity_) {
        const size_t next = capacity_ ? capacity_ * 2 : 64;
        auto *grown = static_cast<xvalue **>(tuzReallocAt(items_, next * sizeof *items_, TUZ_HERE));
        if (!grown)
            return false;
        items_ = grown;
        capacity_ = next;
    }
    items_[count_++] = v;
    return true;
}

// Hands v (owned) to the root or to the parent at ev.Depth - 1. A kept
// duplicate container stays owned here, detached.
int32_t Dom::attach(const xtextevent &ev, xvalue *v, bool *detached)
{
    if (ev.Depth == 0) {
        if (root_) {
            tuzValueRelease(v);
            return guard("JSON DOM already has a root value", ev);
        }
        root_ = v;
        return XJSON_VISIT_NEXT;
    }
    xvalue *parent = ev.Depth <= kDepthMax ? stack_[ev.Depth - 1].Container : nullptr;
    if (!parent) {
        tuzValueRelease(v);
        return guard("JSON DOM parent is missing", ev);
    }
    switch (parent->Type) {
    case XVALUE_ARRAY:
        if (ev.Key.Type != XVALUE_KEY_INDEX) {
            tuzValueRelease(v);
            return guard("JSON array item has an invalid key", ev);
        }
        if (!wait(v)) {
            tuzValueRelease(v);
            return XJSON_VISIT_FAIL;
        }
        return XJSON_VISIT_NEXT;
    case XVALUE_OBJECT: {
        if (ev.Key.Type != XVALUE_KEY_STRING) {
            tuzValueRelease(v);
            return guard("JSON object value is missing its name", ev);
        }
        const Put put = tuz::value::buildObjectPut(parent, ev.Key.As.String, v, duplicate_ == XJSON_DUPLICATE_REPLACE,
                                                         &arena_);
        if (put == Put::Stored || (put == Put::Exists && duplicate_ == XJSON_DUPLICATE_REPLACE))
            return XJSON_VISIT_NEXT;
        if (put == Put::Exists && duplicate_ == XJSON_DUPLICATE_KEEP) {
            if (tuz::value::isContainer(v))
                *detached = true;
            else
                tuzValueRelease(v);
            return XJSON_VISIT_NEXT;
        }
        tuzValueRelease(v);
        if (put == Put::Exists)
            tuzJsonSetError(XERR_EXISTS, XJSON_ERROR_DUPLICATE, "read", "duplicate JSON object name", &ev.Location);
        return XJSON_VISIT_FAIL;
    }
    default:
        tuzValueRelease(v);
        return guard("JSON DOM parent is not a container", ev);
    }
}

bool readConfigValid(const xjsonreadconfig *c)
{
    if (!c) {
        tuzRaiseArgument();
        return false;
    }
    if (c->Flags > (XJSON_READ_COMMENTS | XJSON_READ_TRAILING_COMMA) ||
        uint32_t(tuzEnumRaw(c->Duplicate)) > XJSON_DUPLICATE_REPLACE ||
        uint32_t(tuzEnumRaw(c->BigInteger)) > XJSON_BIGINT_FLOAT || c->MaxDepth < 1 || c->MaxDepth > kDepthMax ||
        !c->MaxInputBytes || !c->MaxStringBytes || !c->MaxValues || !c->MaxContainerItems) {
        raiseConfig("invalid JSON read configuration");
        return false;
    }
    for (uint32_t r : c->Reserved)
        if (r) {
            raiseConfig("reserved JSON read configuration fields must be zero");
            return false;
        }
    return true;
}

bool readText(xstrview text, const xjsonreadconfig &config, size_t *budget, xvalue **out)
{
    xtextscanconfig scan = scanConfig(config, budget);
    if (!out)
        return tuzTextScan(text, &scan, nullptr, nullptr, readError, nullptr, false) == 0;
    scan.VisitorRaises = true;
    Dom dom(config);
    if (tuzTextScan(text, &scan, Dom::onEvent, &dom, readError, nullptr, true) != 0)
        return false;
    *out = dom.take();
    return true;
}

void raiseAt(cstr domain, xerrkind kind, int32_t code, cstr operation, cstr message, const xjsonlocation *location)
{
    char data[128];
    if (location)
        snprintf(data, sizeof data, "offset=%llu;line=%llu;column=%llu", (unsigned long long)location->Offset,
                 (unsigned long long)location->Line, (unsigned long long)location->Column);
    tuzRaiseErrorData(kind, domain, code, 0, operation, message, location ? data : nullptr);
}

bool errorLocation(const xerror *error, cstr domain, xjsonlocation *location)
{
    if (!error || !location) {
        tuzRaiseArgument();
        return false;
    }
    static const char *const kKeys[] = {"offset", "line", "column"};
    uint64_t v[3];
    if (!tuzStrEqual(tuzErrorDomainView(error), tuzStrView(domain)) ||
        !scanFields(tuzErrorDataView(error), kKeys, 3, v))
        return false;
    *location = {size_t(v[0]), size_t(v[1]), size_t(v[2])};
    return true;
}

bool scanFields(xstrview data, const char *const *keys, size_t count, uint64_t *values)
{
    uint64_t found[8];
    if (count > 8)
        return false;
    size_t p = 0;
    for (size_t k = 0; k < count; k++) {
        const size_t len = strlen(keys[k]);
        if (k && (p >= data.Size || data.Data[p++] != ';'))
            return false;
        if (data.Size - p < len + 1 || memcmp(data.Data + p, keys[k], len) != 0 || data.Data[p + len] != '=')
            return false;
        p += len + 1;
        const size_t digits = p;
        uint64_t v = 0;
        for (; p < data.Size && data.Data[p] >= '0' && data.Data[p] <= '9'; p++) {
            const unsigned d = unsigned(data.Data[p] - '0');
            if (v > (UINT64_MAX - d) / 10)
                return false;
            v = v * 10 + d;
        }
        if (p == digits)
            return false;
        found[k] = v;
    }
    if (p != data.Size)
        return false;
    memcpy(values, found, count * sizeof *values);
    return true;
}

}  // namespace tuz::json

using namespace tuz::json;

extern "C" {

bool tuzJsonReadConfigInit(xjsonreadconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return false;
    }
    memset(config, 0, sizeof *config);
    config->MaxDepth = XJSON_DEPTH_DEFAULT;
    config->MaxInputBytes = XJSON_INPUT_DEFAULT;
    config->MaxStringBytes = XJSON_STRING_DEFAULT;
    config->MaxValues = XJSON_VALUES_DEFAULT;
    config->MaxContainerItems = XJSON_CONTAINER_DEFAULT;
    return true;
}

xvalue *tuzJsonParse(xstrview text) { return Forms::parse(text); }

xvalue *tuzJsonRead(xstrview text, const xjsonreadconfig *config) { return Forms::read(text, config); }

bool tuzJsonValid(xstrview text) { return Forms::valid(text); }

xjsonvisitresult tuzJsonVisit(xstrview text, const xjsonreadconfig *config, xjsonvisitproc visitor, ptr user)
{
    if (!visitor) {
        tuzRaiseArgument();
        return XJSON_VISIT_ERROR;
    }
    if (!readConfigValid(config))
        return XJSON_VISIT_ERROR;
    const xtextscanconfig scan = scanConfig(*config, nullptr);
    Adapter<xjsonevent, xjsonvisitproc> adapter{visitor, user};
    return visitResult(tuzTextScan(text, &scan, visitEvent, &adapter, readError, nullptr, true));
}

xjsonvisitresult tuzJsonScan(xstrview text, const xjsonreadconfig *config, xjsonscanproc visitor, ptr user)
{
    if (!visitor) {
        tuzRaiseArgument();
        return XJSON_VISIT_ERROR;
    }
    if (!readConfigValid(config))
        return XJSON_VISIT_ERROR;
    if (!tuzMemRangeValid(text.Data, text.Size)) {
        tuzRaiseArgument();
        return XJSON_VISIT_ERROR;
    }
    xtextscanconfig scan = scanConfig(*config, nullptr);
    scan.Lossless = true;
    Adapter<xjsonscanevent, xjsonscanproc> adapter{visitor, user};
    return visitResult(tuzTextScan(text, &scan, scanEvent, &adapter, readError, nullptr, false));
}

xvalue *tuzJsonParseFile(cstr path) { return Forms::parseFile(path); }

xvalue *tuzJsonReadFile(cstr path, const xjsonreadconfig *config) { return Forms::readFile(path, config); }

bool tuzJsonErrorLocation(const xerror *error, xjsonlocation *location)
{
    return errorLocation(error, TUZ_JSON_DOMAIN, location);
}

void tuzJsonSetError(xerrkind kind, int32_t code, cstr operation, cstr message, const xjsonlocation *location)
{
    raiseAt(TUZ_JSON_DOMAIN, kind, code, operation, message, location);
}

}  // extern "C"
