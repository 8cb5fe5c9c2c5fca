/* Field rules of X.509 structures: AlgorithmIdentifier, Name (syntax only),
 * UTCTime and GeneralizedTime, and the extension list, together with the
 * module's error builder and element reader. The standalone AlgorithmIdentifier
 * and time parsers validate their input as DER first, then apply the rule. */
#include <tuz/error.h>
#include <tuz/time.h>

#include "asn1/der_internal.h"
#include "core/error_internal.h"
#include "x509/x509_internal.h"

namespace tuz::x509 {

bool raiseAt(const Context &context, xerrkind kind, int32_t code, cstr message, const uint8_t *at, bool wrapCurrent)
{
    uint64_t offset = der::kNoOffset;
    uintptr_t p = (uintptr_t)at, base = (uintptr_t)context.base;
    if (at && p >= base && p - base <= context.size)
        offset = p - base;
    tuzRaiseAt(kind, TUZ_X509_DOMAIN, code, context.operation, message, offset, wrapCurrent);
    return false;
}

bool requireDer(const Context &context, xbytesview der, int32_t code, cstr message, const uint8_t *at)
{
    der::Fault fault;
    if (der::validate(der.Data, der.Size, &fault))
        return true;
    der::raise(fault, "der-validate");
    return fail(context, code, message, at, true);
}

bool standalone(const Context &context, xbytesview der, int32_t code, cstr message, xdervalue *value)
{
    if (!requireDer(context, der, code, message, nullptr))
        return false;
    xdercursor c{der.Data, der.Size, 0};
    next(c, value);
    return true;
}

bool next(xdercursor &cursor, xdervalue *value)
{
    der::Fault fault;
    if (cursor.Offset < cursor.Size && der::parseItem(cursor.Data, cursor.Size, cursor.Offset, value, &fault)) {
        cursor.Offset += value->Raw.Size;
        return true;
    }
    const uint8_t *end = cursor.Data ? cursor.Data + cursor.Size : nullptr;
    *value = xdervalue{xasn1tag{XASN1_UNIVERSAL, 0, false}, xbytesview{end, 0}, xbytesview{end, 0}, 0};
    return false;
}

bool readItem(const Context &context, xdercursor &cursor, xdervalue *value, int32_t code, cstr message)
{
    der::Fault fault;
    if (!der::parseItem(cursor.Data, cursor.Size, cursor.Offset, value, &fault)) {
        der::raise(fault, "der-read");
        return fail(context, code, message, cursor.Data + cursor.Offset, true);
    }
    cursor.Offset += value->Raw.Size;
    return true;
}

xdercursor enter(const xdervalue &value) { return xdercursor{value.Value.Data, value.Value.Size, 0}; }

bool parseAlgorithm(const Context &context, const xdervalue &value, Algorithm *out)
{
    if (!isSequence(value))
        return fail(context, X509_ERROR_ALGORITHM, "AlgorithmIdentifier must be a DER sequence", value.Raw.Data);
    xdercursor c = enter(value);
    xdervalue oid, parameters, extra;
    next(c, &oid);
    if (!isUniversal(oid, XASN1_OBJECT_IDENTIFIER))
        return fail(context, X509_ERROR_ALGORITHM, "AlgorithmIdentifier is missing its object identifier", oid.Raw.Data);
    bool has = next(c, &parameters);
    if (next(c, &extra))
        return fail(context, X509_ERROR_ALGORITHM, "AlgorithmIdentifier contains more than one parameter value",
                    extra.Raw.Data);
    out->view = xx509algorithm{value.Raw, oid.Value, has ? parameters.Raw : xbytesview{nullptr, 0}, has};
    out->parameters = parameters;
    return true;
}

bool parseName(const Context &context, const xdervalue &value, bool allowEmpty, AttributeVisitor visit, void *user)
{
    if (!isSequence(value))
        return fail(context, X509_ERROR_NAME, "X.509 Name must be a DER sequence", value.Raw.Data);
    xdercursor rdns = enter(value);
    xdervalue rdn;
    for (size_t index = 0; next(rdns, &rdn); ++index) {
        if (!tuzDerIs(&rdn, XASN1_UNIVERSAL, XASN1_SET, true))
            return fail(context, X509_ERROR_NAME, "X.509 Name RDN must be a DER set", rdn.Raw.Data);
        xdercursor attributes = enter(rdn);
        xdervalue attribute;
        size_t count = 0;
        for (; next(attributes, &attribute); ++count) {
            xdercursor parts = enter(attribute);
            xdervalue oid, any, extra;
            bool ok = isSequence(attribute) && next(parts, &oid) && isUniversal(oid, XASN1_OBJECT_IDENTIFIER) &&
                      next(parts, &any) && !next(parts, &extra);
            if (!ok)
                return fail(context, X509_ERROR_NAME, "Name attribute must contain exactly an OID and one value",
                            attribute.Raw.Data);
            if (visit && !visit(user, attribute, oid, any, index))
                return false;
        }
        if (count == 0)
            return fail(context, X509_ERROR_NAME, "X.509 Name RDN must contain at least one valid attribute",
                        rdn.Raw.Data);
    }
    if (rdns.Offset != rdns.Size || (!allowEmpty && value.Value.Size == 0))
        return fail(context, X509_ERROR_NAME, "X.509 Name is malformed or unexpectedly empty", value.Raw.Data);
    return true;
}

namespace {

bool digits(const uint8_t *p, size_t n, int *out)
{
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + (p[i] - '0');
    }
    *out = v;
    return true;
}

}  // namespace

bool parseTime(const Context &context, const xdervalue &value, xtime *out)
{
    const uint8_t *p = value.Value.Data;
    size_t n = value.Value.Size;
    int year, month, day, hour, minute, second;
    if (isUniversal(value, XASN1_UTC_TIME)) {
        int yy;
        if (n != 13 || p[12] != 'Z' || !digits(p, 2, &yy))
            return fail(context, X509_ERROR_TIME, "UTCTime must be exactly YYMMDDHHMMSSZ", value.Raw.Data);
        year = yy < 50 ? 2000 + yy : 1900 + yy;
        p += 2;
    } else if (isUniversal(value, XASN1_GENERALIZED_TIME)) {
        if (n != 15 || p[14] != 'Z' || !digits(p, 4, &year))
            return fail(context, X509_ERROR_TIME, "GeneralizedTime must be exactly YYYYMMDDHHMMSSZ", value.Raw.Data);
        p += 4;
    } else {
        return fail(context, X509_ERROR_TIME, "X.509 time uses an unsupported ASN.1 type", value.Raw.Data);
    }
    if (!digits(p, 2, &month) || !digits(p + 2, 2, &day) || !digits(p + 4, 2, &hour) ||
        !digits(p + 6, 2, &minute) || !digits(p + 8, 2, &second))
        return fail(context, X509_ERROR_TIME,
                    n == 13 ? "UTCTime must be exactly YYMMDDHHMMSSZ" : "GeneralizedTime must be exactly YYYYMMDDHHMMSSZ",
                    value.Raw.Data);
    if (second >= 60)
        return fail(context, X509_ERROR_TIME, "X.509 time contains an invalid second", value.Raw.Data);
    xtime t;
    if (!tuzDateTime(year, month, day, hour, minute, second, 0, &t))
        return fail(context, X509_ERROR_TIME, "X.509 time contains an invalid calendar value", value.Raw.Data, true);
    *out = t;
    return true;
}

bool parseExtension(const Context &context, const xdervalue &value, Extension *out)
{
    if (!isSequence(value))
        return fail(context, X509_ERROR_EXTENSION, "X.509 Extension must be a DER sequence", value.Raw.Data);
    xdercursor c = enter(value);
    xdervalue oid, item, extra;
    next(c, &oid);
    if (!isUniversal(oid, XASN1_OBJECT_IDENTIFIER) || !next(c, &item))
        return fail(context, X509_ERROR_EXTENSION, "X.509 Extension is missing its OID or value", value.Raw.Data);
    bool critical = false;
    if (isUniversal(item, XASN1_BOOLEAN)) {
        // DER forbids writing the DEFAULT FALSE, and a flag must be followed by the value.
        const uint8_t *flag = item.Raw.Data;
        if (item.Value.Data[0] != 0xFF || !next(c, &item))
            return fail(context, X509_ERROR_EXTENSION, "Extension critical DEFAULT must be omitted when false", flag);
        critical = true;
    }
    if (!isUniversal(item, XASN1_OCTET_STRING) || next(c, &extra))
        return fail(context, X509_ERROR_EXTENSION, "X.509 Extension must end with exactly one OCTET STRING",
                    value.Raw.Data);
    if (!requireDer(context, item.Value, X509_ERROR_EXTENSION, "X.509 extnValue does not contain one valid DER value",
                    item.Raw.Data))
        return false;
    *out = Extension{value.Raw, oid, critical, item.Value};
    return true;
}

bool checkExtensions(const Context &context, const xdervalue &list)
{
    if (!isSequence(list))
        return fail(context, X509_ERROR_EXTENSION, "Extensions must be a DER sequence", list.Raw.Data);
    if (list.Value.Size == 0)
        return fail(context, X509_ERROR_EXTENSION, "Extensions must contain at least one Extension", list.Raw.Data);
    xdercursor c = enter(list);
    xdervalue value;
    while (next(c, &value)) {
        Extension extension;
        if (!parseExtension(context, value, &extension))
            return false;
        // Each OID against every earlier one: quadratic, but bounded by the DER size.
        xdercursor earlier = enter(list);
        xdervalue before;
        while (next(earlier, &before) && before.Raw.Data != value.Raw.Data) {
            xdercursor parts = enter(before);
            xdervalue oid;
            next(parts, &oid);
            if (tuzBytesViewEqual(oid.Value, extension.oid.Value))
                return fail(context, X509_ERROR_DUPLICATE_EXTENSION, "Extensions repeat an object identifier",
                            value.Raw.Data);
        }
    }
    return true;
}

}  // namespace tuz::x509

using namespace tuz::x509;

extern "C" {

bool tuzX509AlgorithmParse(xbytesview der, xx509algorithm *algorithm)
{
    if (!algorithm || !tuzBytesViewValid(der)) {
        tuzRaiseArgument();
        return false;
    }
    Context context{der.Data, der.Size, "x509-algorithm"};
    xdervalue value;
    Algorithm parsed;
    if (!standalone(context, der, X509_ERROR_DER, "AlgorithmIdentifier is not valid DER", &value) ||
        !parseAlgorithm(context, value, &parsed))
        return false;
    *algorithm = parsed.view;
    return true;
}

bool tuzX509TimeParse(xbytesview der, xtime *time)
{
    if (!time || !der.Data || der.Size == 0) {
        tuzRaiseArgument();
        return false;
    }
    Context context{der.Data, der.Size, "x509-time"};
    xdervalue value;
    return standalone(context, der, X509_ERROR_DER, "X.509 time is not one complete canonical DER value", &value) &&
           parseTime(context, value, time);
}

}  // extern "C"
