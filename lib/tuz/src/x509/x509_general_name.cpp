/* GeneralNames and OID lists: the GeneralName rule (context tags 0 to 8, the
 * form each CHOICE takes, ASCII text names, address sizes, canonical
 * registeredID, a valid Name inside directoryName), the cursors over a
 * GeneralNames SEQUENCE and over a SEQUENCE OF OBJECT IDENTIFIER, and the
 * SubjectAltName and IssuerAltName accessors built on them. */
#include "asn1/der_internal.h"
#include "core/error_internal.h"
#include "x509/x509_internal.h"

namespace tuz::x509 {

namespace {

constexpr uint8_t kSubjectAltName[] = {0x55, 0x1D, 0x11};
constexpr uint8_t kIssuerAltName[] = {0x55, 0x1D, 0x12};

constexpr cstr kBadName = "GeneralName has an invalid tag, form or content";
constexpr cstr kBadNames = "GeneralNames must contain at least one valid name";
constexpr cstr kBadList = "OID list is empty, malformed or contains duplicates";

bool ascii(xbytesview v)
{
    for (size_t i = 0; i < v.Size; ++i)
        if (v.Data[i] >= 0x80)
            return false;
    return v.Size > 0;
}

xx509result altName(const xx509cert *cert, xx509gencursor *cursor, const uint8_t *oid)
{
    if (!cert || !cursor) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    Extension extension;
    xx509result r = findExtension(*cert, oid, 3, &extension);
    if (r != X509_VALUE)
        return r;
    return initGeneralNames(certificateContext(*cert, "x509-general-names"), extension.value, cursor) ? X509_VALUE
                                                                                                     : X509_ERROR;
}

}  // namespace

bool checkGeneralName(const Context &context, const xdervalue &v, bool subtree)
{
    uint32_t n = v.Tag.Number;
    bool constructed = n == X509_NAME_OTHER || n == X509_NAME_X400 || n == X509_NAME_DIRECTORY || n == X509_NAME_EDI;
    if (v.Tag.Class != XASN1_CONTEXT || n > X509_NAME_REGISTERED_ID || v.Tag.Constructed != constructed)
        return fail(context, X509_ERROR_GENERAL_NAME, kBadName, v.Raw.Data);
    bool ok;
    switch (n) {
    case X509_NAME_EMAIL:
    case X509_NAME_DNS:
    case X509_NAME_URI:
        ok = ascii(v.Value);
        break;
    case X509_NAME_DIRECTORY: {
        xdercursor inner = enter(v);
        xdervalue name, extra;
        if (!next(inner, &name) || next(inner, &extra))
            return fail(context, X509_ERROR_GENERAL_NAME, kBadName, v.Raw.Data);
        if (!parseName(retag(context, "x509-name"), name, true))
            return fail(context, X509_ERROR_GENERAL_NAME, kBadName, v.Raw.Data, true);
        ok = true;
        break;
    }
    case X509_NAME_IP:
        ok = subtree ? v.Value.Size == 8 || v.Value.Size == 32 : v.Value.Size == 4 || v.Value.Size == 16;
        break;
    case X509_NAME_REGISTERED_ID: {
        der::Fault fault;
        ok = der::checkContent(xasn1tag{XASN1_UNIVERSAL, XASN1_OBJECT_IDENTIFIER, false}, v.Value.Data, v.Value.Size,
                               der::kNoOffset, &fault);
        break;
    }
    default: // otherName, x400Address, ediPartyName: opaque
        ok = v.Value.Size > 0;
        break;
    }
    return ok || fail(context, X509_ERROR_GENERAL_NAME, kBadName, v.Raw.Data);
}

bool checkGeneralNames(const Context &context, xdercursor items, const uint8_t *at)
{
    if (items.Size == 0)
        return fail(context, X509_ERROR_GENERAL_NAME, kBadNames, at);
    xdervalue item;
    while (next(items, &item))
        if (!checkGeneralName(context, item, false))
            return fail(context, X509_ERROR_GENERAL_NAME, kBadNames, at, true);
    return items.Offset == items.Size || fail(context, X509_ERROR_GENERAL_NAME, kBadNames, at);
}

bool initGeneralNames(const Context &context, xbytesview names, xx509gencursor *cursor)
{
    constexpr cstr kNotSequence = "GeneralNames is not one valid DER sequence";
    xdervalue v;
    if (!standalone(context, names, X509_ERROR_GENERAL_NAME, kNotSequence, &v))
        return false;
    if (!isSequence(v))
        return fail(context, X509_ERROR_GENERAL_NAME, kNotSequence, v.Raw.Data);
    if (!checkGeneralNames(context, enter(v), v.Raw.Data))
        return false;
    cursor->Items = enter(v);
    return true;
}

bool initOids(const Context &context, xbytesview oids, xx509oidcursor *cursor)
{
    constexpr cstr kNotSequence = "OID list is not one valid DER sequence";
    xdervalue v;
    if (!standalone(context, oids, X509_ERROR_OID_LIST, kNotSequence, &v))
        return false;
    if (!isSequence(v))
        return fail(context, X509_ERROR_OID_LIST, kNotSequence, v.Raw.Data);
    xdercursor items = enter(v);
    xdervalue item;
    while (next(items, &item)) {
        if (!isUniversal(item, XASN1_OBJECT_IDENTIFIER))
            return fail(context, X509_ERROR_OID_LIST, kBadList, item.Raw.Data);
        // Each OID against all before it: a list is short, and the DER size bounds it.
        xdercursor earlier = enter(v);
        xdervalue before;
        while (next(earlier, &before) && before.Raw.Data != item.Raw.Data)
            if (tuzBytesViewEqual(before.Value, item.Value))
                return fail(context, X509_ERROR_OID_LIST, kBadList, item.Raw.Data);
    }
    if (v.Value.Size == 0 || items.Offset != items.Size)
        return fail(context, X509_ERROR_OID_LIST, kBadList, v.Raw.Data);
    cursor->Items = enter(v);
    return true;
}

}  // namespace tuz::x509

using namespace tuz::x509;

extern "C" {

bool tuzX509GeneralNameInit(xbytesview names, xx509gencursor *cursor)
{
    if (!cursor || !tuzBytesViewValid(names)) {
        tuzRaiseArgument();
        return false;
    }
    return initGeneralNames(Context{names.Data, names.Size, "x509-general-names"}, names, cursor);
}

xx509result tuzX509GeneralNameRead(xx509gencursor *cursor, xx509genname *name)
{
    if (!cursor || !name || !validCursor(cursor->Items)) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    xdercursor c = cursor->Items;
    if (c.Offset == c.Size)
        return X509_DONE;
    Context context{c.Data, c.Size, "x509-general-name-read"};
    xdervalue v;
    if (!readItem(context, c, &v, X509_ERROR_GENERAL_NAME, "GeneralNames cursor contains malformed DER") ||
        !checkGeneralName(context, v, false))
        return X509_ERROR;
    *name = xx509genname{static_cast<xx509gennametype>(v.Tag.Number), v.Raw, v.Value};
    cursor->Items = c;
    return X509_VALUE;
}

xx509result tuzX509SubjectAltName(const xx509cert *cert, xx509gencursor *cursor)
{
    return altName(cert, cursor, kSubjectAltName);
}

xx509result tuzX509IssuerAltName(const xx509cert *cert, xx509gencursor *cursor)
{
    return altName(cert, cursor, kIssuerAltName);
}

bool tuzX509OidInit(xbytesview oids, xx509oidcursor *cursor)
{
    if (!cursor || !tuzBytesViewValid(oids)) {
        tuzRaiseArgument();
        return false;
    }
    return initOids(Context{oids.Data, oids.Size, "x509-oids"}, oids, cursor);
}

xx509result tuzX509OidRead(xx509oidcursor *cursor, xbytesview *oid)
{
    if (!cursor || !oid || !validCursor(cursor->Items)) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    xdercursor c = cursor->Items;
    if (c.Offset == c.Size)
        return X509_DONE;
    Context context{c.Data, c.Size, "x509-oid-read"};
    xdervalue v;
    if (!readItem(context, c, &v, X509_ERROR_OID_LIST, "OID cursor contains malformed DER"))
        return X509_ERROR;
    if (!isUniversal(v, XASN1_OBJECT_IDENTIFIER)) {
        fail(context, X509_ERROR_OID_LIST, "OID cursor item is not an OBJECT IDENTIFIER", v.Raw.Data);
        return X509_ERROR;
    }
    *oid = v.Value;
    cursor->Items = c;
    return X509_VALUE;
}

}  // extern "C"
