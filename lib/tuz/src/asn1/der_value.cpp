/* Typed readers of DER values: each requires a primitive universal value of
 * its type, runs the content rules again (the record may not come from the
 * parser) and interprets the content. Results borrow the value's bytes. */
#include <cstring>

#include "asn1/der_internal.h"
#include "core/error_internal.h"

namespace {

using namespace tuz::der;

constexpr cstr kWrongType = "DER value has the wrong universal type";

/* Type and content check shared by every reader; false has raised. */
bool typed(const xdervalue *value, uint32_t number, cstr operation)
{
    if (!value || !tuzBytesViewValid(value->Value)) {
        tuzRaiseArgument();
        return false;
    }
    const xasn1tag &tag = value->Tag;
    if (tuzEnumRaw(tag.Class) != XASN1_UNIVERSAL || tag.Constructed || tag.Number != number) {
        raise(XERR_TYPE, XASN1_ERROR_TYPE, operation, kWrongType);
        return false;
    }
    Fault fault;
    if (!checkContent(tag, value->Value.Data, value->Value.Size, kNoOffset, &fault)) {
        raise(fault, operation);
        return false;
    }
    return true;
}

bool unsignedMagnitude(const xdervalue *value, xbytesview *result)
{
    if (!result) {
        tuzRaiseArgument();
        return false;
    }
    if (!typed(value, XASN1_INTEGER, "der-unsigned"))
        return false;
    xbytesview v = value->Value;
    if (v.Data[0] & 0x80) {
        raise(XERR_VALUE, XASN1_ERROR_VALUE, "der-unsigned", "DER integer is negative");
        return false;
    }
    if (v.Size > 1 && v.Data[0] == 0)
        v = xbytesview{v.Data + 1, v.Size - 1};
    *result = v;
    return true;
}

}  // namespace

extern "C" {

bool tuzDerBoolean(const xdervalue *value, bool *result)
{
    if (!result) {
        tuzRaiseArgument();
        return false;
    }
    if (!typed(value, XASN1_BOOLEAN, "der-boolean"))
        return false;
    *result = value->Value.Data[0] != 0;
    return true;
}

bool tuzDerUnsigned(const xdervalue *value, xbytesview *magnitude) { return unsignedMagnitude(value, magnitude); }

bool tuzDerUInt64(const xdervalue *value, uint64_t *result)
{
    xbytesview m;
    if (!result) {
        tuzRaiseArgument();
        return false;
    }
    if (!unsignedMagnitude(value, &m))
        return false;
    if (m.Size > 8) {
        raise(XERR_RANGE, XASN1_ERROR_RANGE, "der-uint64", "DER integer does not fit in uint64");
        return false;
    }
    uint64_t r = 0;
    for (size_t i = 0; i < m.Size; ++i)
        r = r << 8 | m.Data[i];
    *result = r;
    return true;
}

bool tuzDerInt64(const xdervalue *value, int64_t *result)
{
    if (!result) {
        tuzRaiseArgument();
        return false;
    }
    if (!typed(value, XASN1_INTEGER, "der-int64"))
        return false;
    xbytesview v = value->Value;
    if (v.Size > 8) {
        raise(XERR_RANGE, XASN1_ERROR_RANGE, "der-int64", "DER integer does not fit in int64");
        return false;
    }
    uint64_t r = (v.Data[0] & 0x80) ? ~uint64_t(0) : 0;
    for (size_t i = 0; i < v.Size; ++i)
        r = r << 8 | v.Data[i];
    *result = static_cast<int64_t>(r);
    return true;
}

bool tuzDerBitString(const xdervalue *value, xbytesview *bits, uint8_t *unused)
{
    if (!bits || !unused) {
        tuzRaiseArgument();
        return false;
    }
    if (!typed(value, XASN1_BIT_STRING, "der-bit-string"))
        return false;
    *bits = xbytesview{value->Value.Data + 1, value->Value.Size - 1};
    *unused = value->Value.Data[0];
    return true;
}

bool tuzDerOctets(const xdervalue *value, xbytesview *result)
{
    if (!result) {
        tuzRaiseArgument();
        return false;
    }
    if (!typed(value, XASN1_OCTET_STRING, "der-octets"))
        return false;
    *result = value->Value;
    return true;
}

bool tuzDerOid(const xdervalue *value, xbytesview *result)
{
    if (!result) {
        tuzRaiseArgument();
        return false;
    }
    if (!typed(value, XASN1_OBJECT_IDENTIFIER, "der-oid"))
        return false;
    *result = value->Value;
    return true;
}

bool tuzDerOidEqual(const xdervalue *value, const void *oid, size_t size)
{
    if (!value || tuzEnumRaw(value->Tag.Class) != XASN1_UNIVERSAL || value->Tag.Constructed ||
        value->Tag.Number != XASN1_OBJECT_IDENTIFIER || value->Value.Size != size || (size && !oid) ||
        !tuzBytesViewValid(value->Value))
        return false;
    return size == 0 || std::memcmp(value->Value.Data, oid, size) == 0;
}

}  // extern "C"
