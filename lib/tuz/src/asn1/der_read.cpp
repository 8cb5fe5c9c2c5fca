/* DER reading: the item parser (identifier, length, content rules), the
 * cursor operations built on it and the whole-input validator, which walks
 * nested values with an explicit stack of at most 64 open levels. Lengths are
 * compared with what remains before any offset arithmetic, so a declared
 * length near 2^64 cannot wrap past the end of the input. */
#include <cstring>

#include "asn1/der_internal.h"
#include "core/bytes.h"
#include "core/error_internal.h"

namespace tuz::der {

namespace {

constexpr cstr kTagTruncated = "high ASN.1 tag number is truncated";
constexpr cstr kTagNotMinimal = "high ASN.1 tag number is not minimally encoded";
constexpr cstr kTagTooLarge = "ASN.1 tag number exceeds 32 bits";
constexpr cstr kTagLowNumber = "high ASN.1 tag form encodes a low tag number";
constexpr cstr kNoLength = "DER value is truncated before its length";
constexpr cstr kLengthForm = "DER length is indefinite, oversized or truncated";
constexpr cstr kLengthZero = "DER length contains a redundant leading zero";
constexpr cstr kLengthLong = "DER long-form length is not minimal";
constexpr cstr kContentPast = "DER content extends beyond the input";
constexpr cstr kReserved = "reserved ASN.1 universal tag is not valid DER";
constexpr cstr kMustConstruct = "DER sequence and set values must be constructed";
constexpr cstr kMustPrimitive = "DER primitive value uses a constructed encoding";
constexpr cstr kBoolean = "DER boolean must contain exactly 00 or FF";
constexpr cstr kInteger = "DER integer is empty or not minimally encoded";
constexpr cstr kBitsEmpty = "DER bit string is missing the unused-bit count";
constexpr cstr kBitsUnused = "DER bit string has invalid or nonzero unused bits";
constexpr cstr kNull = "DER null value must be empty";
constexpr cstr kOid = "DER object identifier is empty, truncated or nonminimal";
constexpr cstr kTrailing = "input must contain exactly one DER value";
constexpr cstr kOrder = "DER set elements are not in canonical order";
constexpr cstr kDepth = "DER nesting exceeds 64 levels";
constexpr cstr kMissing = "required DER value is missing";
constexpr cstr kUnexpected = "DER value has an unexpected tag";
constexpr cstr kEnterPrimitive = "cannot enter a primitive DER value";

inline bool fail(Fault *f, xerrkind kind, int32_t code, cstr message, uint64_t offset)
{
    *f = Fault{kind, code, message, offset};
    return false;
}

inline bool protocol(Fault *f, int32_t code, cstr message, uint64_t offset)
{
    return fail(f, XERR_PROTOCOL, code, message, offset);
}

/* Universal types whose constructed form DER forbids: 1-6, 10, 12, 13, 18-30. */
constexpr uint32_t kPrimitiveOnly = 0x7Eu | 1u << 10 | 1u << 12 | 1u << 13 | 0x7FFC0000u;

bool checkOid(const uint8_t *p, size_t n)
{
    if (n == 0 || (p[n - 1] & 0x80))
        return false;
    bool start = true;
    for (size_t i = 0; i < n; ++i) {
        if (start && p[i] == 0x80)
            return false;
        start = !(p[i] & 0x80);
    }
    return true;
}

bool validCursor(const xdercursor *c)
{
    return c && (c->Data || c->Size == 0) && c->Offset <= c->Size;
}

xderresult peekAt(const xdercursor *cursor, xdervalue *value, cstr operation)
{
    if (!validCursor(cursor) || !value) {
        tuzRaiseArgument();
        return XDER_ERROR;
    }
    if (cursor->Offset == cursor->Size)
        return XDER_DONE;
    Fault fault;
    if (!parseItem(cursor->Data, cursor->Size, cursor->Offset, value, &fault)) {
        raise(fault, operation);
        return XDER_ERROR;
    }
    return XDER_VALUE;
}

}  // namespace

bool sortsAfter(const uint8_t *a, size_t an, const uint8_t *b, size_t bn)
{
    int r = std::memcmp(a, b, an < bn ? an : bn);
    return r > 0 || (r == 0 && an > bn);
}

bool checkContent(const xasn1tag &tag, const uint8_t *p, size_t n, uint64_t at, Fault *f)
{
    if (tag.Class != XASN1_UNIVERSAL)
        return true;
    uint32_t number = tag.Number;
    if (number == 0 || number == 15)
        return protocol(f, XASN1_ERROR_TAG, kReserved, at);
    if ((number == XASN1_SEQUENCE || number == XASN1_SET) && !tag.Constructed)
        return protocol(f, XASN1_ERROR_TAG, kMustConstruct, at);
    if (tag.Constructed) {
        if (number < 32 && (kPrimitiveOnly >> number & 1))
            return protocol(f, XASN1_ERROR_TAG, kMustPrimitive, at);
        return true;
    }
    switch (number) {
    case XASN1_BOOLEAN:
        if (n != 1 || (p[0] != 0 && p[0] != 0xFF))
            return protocol(f, XASN1_ERROR_VALUE, kBoolean, at);
        return true;
    case XASN1_INTEGER:
    case XASN1_ENUMERATED:
        if (n == 0 || (n >= 2 && ((p[0] == 0 && !(p[1] & 0x80)) || (p[0] == 0xFF && (p[1] & 0x80)))))
            return protocol(f, XASN1_ERROR_VALUE, kInteger, at);
        return true;
    case XASN1_BIT_STRING:
        if (n == 0)
            return protocol(f, XASN1_ERROR_VALUE, kBitsEmpty, at);
        if (p[0] > 7 || (p[0] != 0 && (n == 1 || (p[n - 1] & ((1u << p[0]) - 1)))))
            return protocol(f, XASN1_ERROR_VALUE, kBitsUnused, at);
        return true;
    case XASN1_NULL:
        if (n != 0)
            return protocol(f, XASN1_ERROR_VALUE, kNull, at);
        return true;
    case XASN1_OBJECT_IDENTIFIER:
    case XASN1_RELATIVE_OID:
        if (!checkOid(p, n))
            return protocol(f, XASN1_ERROR_VALUE, kOid, at);
        return true;
    default:
        return true;
    }
}

bool parseItem(const uint8_t *data, size_t limit, size_t at, xdervalue *value, Fault *f)
{
    size_t p = at;
    uint8_t id = data[p++];
    uint32_t number = id & 0x1F;
    if (number == 0x1F) {
        if (p >= limit)
            return protocol(f, XASN1_ERROR_TAG, kTagTruncated, limit);
        if ((data[p] & 0x7F) == 0)
            return protocol(f, XASN1_ERROR_TAG, kTagNotMinimal, p);
        number = 0;
        for (;;) {
            if (p >= limit)
                return protocol(f, XASN1_ERROR_TAG, kTagTruncated, limit);
            uint8_t c = data[p];
            if (number >> 25)
                return fail(f, XERR_RANGE, XASN1_ERROR_TAG, kTagTooLarge, p);
            number = number << 7 | (c & 0x7F);
            ++p;
            if (!(c & 0x80))
                break;
        }
        if (number <= 30)
            return protocol(f, XASN1_ERROR_TAG, kTagLowNumber, at);
    }
    if (p >= limit)
        return protocol(f, XASN1_ERROR_LENGTH, kNoLength, p);
    size_t lengthAt = p;
    uint8_t first = data[p++];
    uint64_t length = first;
    if (first & 0x80) {
        size_t count = first & 0x7F;
        if (count == 0 || count > 8 || count > limit - p)
            return protocol(f, XASN1_ERROR_LENGTH, kLengthForm, lengthAt);
        if (data[p] == 0)
            return protocol(f, XASN1_ERROR_LENGTH, kLengthZero, p);
        length = core::loadBeN(data + p, count);
        p += count;
        if (length < 128)
            return protocol(f, XASN1_ERROR_LENGTH, kLengthLong, lengthAt);
    }
    if (length > limit - p)
        return protocol(f, XASN1_ERROR_LENGTH, kContentPast, p);
    xasn1tag tag{static_cast<xasn1class>(id >> 6), number, (id & 0x20) != 0};
    const uint8_t *content = data + p;
    if (!checkContent(tag, content, (size_t)length, at, f))
        return false;
    value->Tag = tag;
    value->HeaderSize = p - at;
    value->Raw = xbytesview{data + at, value->HeaderSize + (size_t)length};
    value->Value = xbytesview{content, (size_t)length};
    return true;
}

bool validate(const uint8_t *data, size_t size, Fault *f)
{
    struct Level {
        size_t end;
        bool set;
        const uint8_t *prev; /* previous element's encoding, SET levels only */
        size_t prevSize;
    };
    if (size == 0)
        return protocol(f, XASN1_ERROR_TRAILING, kTrailing, 0);
    Level levels[TUZ_DER_MAX_DEPTH + 1];
    size_t depth = 0, pos = 0;
    levels[0] = Level{size, false, nullptr, 0};
    for (;;) {
        while (depth > 0 && pos == levels[depth].end)
            --depth;
        if (depth == 0 && pos > 0)
            break;
        Level &level = levels[depth];
        xdervalue v;
        if (!parseItem(data, level.end, pos, &v, f))
            return false;
        if (level.set) {
            if (level.prev && sortsAfter(level.prev, level.prevSize, v.Raw.Data, v.Raw.Size))
                return protocol(f, XASN1_ERROR_ORDER, kOrder, pos);
            level.prev = v.Raw.Data;
            level.prevSize = v.Raw.Size;
        }
        if (!v.Tag.Constructed) {
            pos += v.Raw.Size;
            continue;
        }
        if (depth == TUZ_DER_MAX_DEPTH)
            return fail(f, XERR_RANGE, XASN1_ERROR_DEPTH, kDepth, pos);
        bool set = v.Tag.Class == XASN1_UNIVERSAL && v.Tag.Number == XASN1_SET;
        levels[++depth] = Level{pos + v.Raw.Size, set, nullptr, 0};
        pos += v.HeaderSize;
    }
    if (pos != size)
        return protocol(f, XASN1_ERROR_TRAILING, kTrailing, size);
    return true;
}

void raise(const Fault &fault, cstr operation)
{
    tuzRaiseAt(fault.kind, TUZ_ASN1_DOMAIN, fault.code, operation, fault.message, fault.offset, false);
}

void raise(xerrkind kind, int32_t code, cstr operation, cstr message, uint64_t offset)
{
    tuzRaiseAt(kind, TUZ_ASN1_DOMAIN, code, operation, message, offset, false);
}

}  // namespace tuz::der

using namespace tuz::der;

extern "C" {

bool tuzDerInit(xdercursor *cursor, const void *data, size_t size)
{
    if (!cursor || (!data && size)) {
        tuzRaiseArgument();
        return false;
    }
    *cursor = xdercursor{static_cast<const uint8_t *>(data), size, 0};
    return true;
}

xderresult tuzDerRead(xdercursor *cursor, xdervalue *value)
{
    xdervalue v;
    xderresult r = peekAt(cursor, value ? &v : nullptr, "der-read");
    if (r == XDER_VALUE) {
        cursor->Offset += v.Raw.Size;
        *value = v;
    }
    return r;
}

xderresult tuzDerPeek(const xdercursor *cursor, xdervalue *value)
{
    xdervalue v;
    xderresult r = peekAt(cursor, value ? &v : nullptr, "der-peek");
    if (r == XDER_VALUE)
        *value = v;
    return r;
}

bool tuzDerExpect(xdercursor *cursor, xasn1class tagClass, uint32_t number, bool constructed,
                  xdervalue *value)
{
    int32_t cls = tuzEnumRaw(tagClass);
    if (!validCursor(cursor) || !value || cls < 0 || cls > 3) {
        tuzRaiseArgument();
        return false;
    }
    xdervalue v;
    xderresult r = peekAt(cursor, &v, "der-peek");
    if (r == XDER_ERROR)
        return false;
    if (r == XDER_DONE) {
        raise(XERR_PROTOCOL, XASN1_ERROR_END, "der-expect", kMissing, cursor->Offset);
        return false;
    }
    if (v.Tag.Class != cls || v.Tag.Number != number || v.Tag.Constructed != constructed) {
        raise(XERR_TYPE, XASN1_ERROR_TYPE, "der-expect", kUnexpected, cursor->Offset);
        return false;
    }
    cursor->Offset += v.Raw.Size;
    *value = v;
    return true;
}

bool tuzDerEnter(const xdervalue *value, xdercursor *child)
{
    if (!value || !child || !tuzBytesViewValid(value->Value)) {
        tuzRaiseArgument();
        return false;
    }
    if (!value->Tag.Constructed) {
        raise(XERR_TYPE, XASN1_ERROR_TYPE, "der-enter", kEnterPrimitive);
        return false;
    }
    *child = xdercursor{value->Value.Data, value->Value.Size, 0};
    return true;
}

bool tuzDerDone(const xdercursor *cursor) { return validCursor(cursor) && cursor->Offset == cursor->Size; }

size_t tuzDerRemaining(const xdercursor *cursor)
{
    if (!validCursor(cursor)) {
        tuzRaiseArgument();
        return 0;
    }
    return cursor->Size - cursor->Offset;
}

bool tuzDerIs(const xdervalue *value, xasn1class tagClass, uint32_t number, bool constructed)
{
    return value && tuzEnumRaw(value->Tag.Class) == tuzEnumRaw(tagClass) && value->Tag.Number == number &&
           value->Tag.Constructed == constructed;
}

bool tuzDerValidate(const void *data, size_t size)
{
    if (!data || size == 0) {
        tuzRaiseArgument();
        return false;
    }
    Fault fault;
    if (!validate(static_cast<const uint8_t *>(data), size, &fault)) {
        raise(fault, "der-validate");
        return false;
    }
    return true;
}

}  // extern "C"
