/* Tool arguments: the JSON object of a tool call and the readers every tool
 * uses, so a missing member, a JSON null, a negative number or a wrong type
 * is treated alike everywhere; and the setters of tools' result objects. */
#include "tarn_internal.h"

#include <tuz/error.h>
#include <tuz/json.h>

namespace tarn {

namespace {

// A null text gives an empty view, because strlen must not be given a null pointer.
xstrview view(const char *text) { return xstrview{text, text ? strlen(text) : 0}; }

}  // namespace

// The caller owns the returned object. A null result means either that the text is not a JSON
// object or that memory ran out, and the library error is cleared on each of these paths.
xvalue *tarnArgsParse(const char *json)
{
    // A call without arguments reads as an empty object, so the readers below fall back for each
    // member instead of failing.
    if (!json) {
        xvalue *empty = tuzValueObject();
        if (!empty)
            tuzClearError();
        return empty;
    }
    xvalue *parsed = tuzJsonParse(view(json));
    if (!parsed) {
        tuzClearError();
        return nullptr;
    }
    // Valid JSON of another type, such as [1,2], is released and refused here, since the readers
    // look members up by name.
    if (tuzValueType(parsed) != XVALUE_OBJECT) {
        tuzValueRelease(parsed);
        return nullptr;
    }
    return parsed;
}

// An explicit JSON null is reported as missing, which is how the readers built on this come to use
// their fallback for both.
const xvalue *tarnArgsMember(const xvalue *object, const char *name)
{
    if (!object || !name || tuzValueType(object) != XVALUE_OBJECT)
        return nullptr;
    const xvalue *member = tuzValueObjectGet(object, view(name));
    return member && tuzValueType(member) != XVALUE_NULL ? member : nullptr;
}

// A missing member is valid and yields the fallback; a wrong type also yields it but sets valid to
// false. Pass valid to tell the two apart.
bool tarnArgsBool(const xvalue *object, const char *name, bool fallback, bool *valid)
{
    const xvalue *member = tarnArgsMember(object, name);
    bool value = fallback;
    bool ok = !member || (tuzValueType(member) == XVALUE_BOOL && tuzValueGetBool(member, &value));
    if (valid)
        *valid = ok;
    return ok ? value : fallback;
}

uint64_t tarnArgsUInt(const xvalue *object, const char *name, uint64_t fallback, bool *valid)
{
    const xvalue *member = tarnArgsMember(object, name);
    uint64_t value = fallback;
    bool ok = !member;
    if (member) {
        int64_t signedValue = 0;
        switch (tuzValueType(member)) {
        case XVALUE_UINT:
            ok = tuzValueGetUInt(member, &value);
            break;
        case XVALUE_INT:
            ok = tuzValueGetInt(member, &signedValue) && signedValue >= 0;
            // For -1 this cast gives 18446744073709551615, but ok is already false by then, so the
            // return below picks the fallback.
            value = static_cast<uint64_t>(signedValue);
            break;
        default:
            break;
        }
    }
    if (valid)
        *valid = ok;
    return ok ? value : fallback;
}

// There is no valid flag here: a missing member and one of the wrong type both give null.
const char *tarnArgsString(const xvalue *object, const char *name)
{
    const xvalue *member = tarnArgsMember(object, name);
    xstrview text{};
    if (!member || tuzValueType(member) != XVALUE_STRING || !tuzValueGetString(member, &text))
        return nullptr;
    return text.Data;
}

// On success the caller owns n copied strings and the array holding them. On failure out is null
// and count is 0, provided both pointers were given.
bool tarnArgsStringArray(const xvalue *object, const char *name, char ***out, size_t *count, size_t max)
{
    if (!out || !count)
        return false;
    *out = nullptr;
    *count = 0;
    const xvalue *member = tarnArgsMember(object, name);
    if (!member || tuzValueType(member) != XVALUE_ARRAY)
        return false;
    size_t n = tuzValueCount(member);
    if (n < 1 || n > max)
        return false;
    // An empty string is accepted only in "argv" and only after the first item: ["ls",""] passes,
    // ["","x"] does not.
    bool argv = strcmp(name, "argv") == 0;
    char **copies = static_cast<char **>(tuzCalloc(n, sizeof(char *)));
    if (!copies)
        return false;
    for (size_t i = 0; i < n; i++) {
        const xvalue *item = tuzValueArrayGet(member, i);
        xstrview text{};
        bool ok = item && tuzValueType(item) == XVALUE_STRING && tuzValueGetString(item, &text) &&
                  memchr(text.Data, '\0', text.Size) == nullptr && (text.Size > 0 || (argv && i > 0));
        if (!ok || !(copies[i] = copyBytes(text.Data, text.Size))) {
            // Only the i slots before the failing one hold copies, so just those are handed over
            // for freeing.
            freeStringArray(copies, i);
            return false;
        }
    }
    *out = copies;
    *count = n;
    return true;
}

namespace {

// Takes over item even when it fails early, so the setters can pass a freshly made value straight
// in. A null item means that making it failed.
bool setMember(xvalue *object, const char *key, xvalue *item)
{
    if (!object || !key || !item) {
        tuzValueRelease(item);
        return false;
    }
    return tuzValueObjectSetNew(object, view(key), item);
}

}  // namespace

bool jsonSetBool(xvalue *object, const char *key, bool value) { return setMember(object, key, tuzValueBool(value)); }

bool jsonSetUInt(xvalue *object, const char *key, uint64_t value)
{
    return setMember(object, key, tuzValueUInt(value));
}

bool jsonSetString(xvalue *object, const char *key, const char *value)
{
    return setMember(object, key, tuzValueString(view(value ? value : "")));
}

// Stricter than tarnArgsUInt: there is no fallback, so a missing, null, negative or non-integer
// member returns false.
bool jsonGetUInt(const xvalue *object, const char *key, uint64_t *out)
{
    const xvalue *member = object && key ? tuzValueObjectGet(object, view(key)) : nullptr;
    int64_t signedValue = 0;
    switch (tuzValueType(member)) {
    case XVALUE_UINT:
        return tuzValueGetUInt(member, out);
    case XVALUE_INT:
        if (!tuzValueGetInt(member, &signedValue) || signedValue < 0)
            return false;
        *out = static_cast<uint64_t>(signedValue);
        return true;
    default:
        return false;
    }
}

}  // namespace tarn
