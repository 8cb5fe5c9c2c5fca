/* CRL distribution points: the DistributionPoint rule (context fields in
 * order, a name or a CRL issuer, never reasons alone), DistributionPointName
 * in its full-name and relative-name forms, minimally encoded ReasonFlags,
 * the cursor over CRLDistributionPoints, and the CRLDistributionPoints and
 * FreshestCRL accessors. Part of reading CRL scopes; nothing is allocated. */
#include "asn1/der_internal.h"
#include "core/error_internal.h"
#include "x509/x509_internal.h"

namespace tuz::x509 {

namespace {

// pointsOf takes the OID as a reference to an array of exactly three bytes, so sizeof gives the
// true length there and an OID of another length would not compile. The bytes are compared without
// tag and length.
constexpr uint8_t kCrlDistributionPoints[] = {0x55, 0x1D, 0x1F};
constexpr uint8_t kFreshestCrl[] = {0x55, 0x1D, 0x2E};

constexpr cstr kBadPoint = "DistributionPoint is empty, reasons-only, malformed or out of order";
constexpr cstr kBadName = "DistributionPointName has an invalid choice or relative name";
constexpr cstr kBadReasons = "ReasonFlags has an invalid tag, length or named-bit encoding";
constexpr cstr kBadList = "CRLDistributionPoints must contain at least one valid point";

/* nameRelativeToCRLIssuer: a non-empty SET OF AttributeTypeAndValue in DER order. */
bool relativeName(const xdervalue &v)
{
    // The caller has checked the constructed [1] choice that v holds. Its implicit tag replaces
    // the SET tag, so the members are read directly from the content.
    xdercursor c = enter(v);
    xdervalue attribute;
    xbytesview previous{nullptr, 0};
    size_t count = 0;
    for (; next(c, &attribute); ++count) {
        xdercursor parts = enter(attribute);
        // An attribute is exactly an OID followed by one value of any type. The read into extra
        // must fail, because a third element makes the attribute invalid.
        xdervalue oid, value, extra;
        if (!isSequence(attribute) || !next(parts, &oid) || !isUniversal(oid, XASN1_OBJECT_IDENTIFIER) ||
            !next(parts, &value) || next(parts, &extra) || (count && der::sortsAfter(previous.Data, previous.Size, attribute.Raw.Data, attribute.Raw.Size)))
            return false;
        previous = attribute.Raw;
    }
    // The loop also ends when next cannot read an item, so the offset must have reached the end
    // before the set counts as fully read. An empty set fails on the count.
    return count > 0 && c.Offset == c.Size;
}

}  // namespace

// The wrapper is the point's [0] field, and its content must be exactly one constructed choice,
// [0] or [1]. *out is written on success alone, so a caller's structure keeps its old content
// after a failure.
bool distributionName(const Context &context, const xdervalue &wrapper, xx509distributionname *out)
{
    xdercursor c = enter(wrapper);
    xdervalue choice, extra;
    if (!next(c, &choice) || next(c, &extra) || choice.Tag.Class != XASN1_CONTEXT ||
        !choice.Tag.Constructed || choice.Tag.Number > 1)
        return fail(context, X509_ERROR_DISTRIBUTION_POINT, kBadName, wrapper.Raw.Data);
    if (choice.Tag.Number == 0) {
        if (!checkGeneralNames(context, enter(choice), choice.Raw.Data))
            return fail(context, X509_ERROR_DISTRIBUTION_POINT, kBadName, choice.Raw.Data, true);
        *out = xx509distributionname{X509_DISTRIBUTION_FULL_NAME, choice.Raw, choice.Value, {enter(choice)}};
        return true;
    }
    // relativeName has no context to report with and just returns false, so the error is raised
    // here. The name cursor stays empty for this form, and readers must use the choice's raw bytes
    // or value instead.
    if (!relativeName(choice))
        return fail(context, X509_ERROR_DISTRIBUTION_POINT, kBadName, choice.Raw.Data);
    *out = xx509distributionname{X509_DISTRIBUTION_RELATIVE_NAME, choice.Raw, choice.Value, {xdercursor{}}};
    return true;
}

/* ReasonFlags as the body of a BIT STRING: 1 to 9 named bits, the last one set. */
bool reasonFlags(const xdervalue &v, uint16_t *out)
{
    const uint8_t *p = v.Value.Data;
    size_t n = v.Value.Size;
    der::Fault fault;
    // The first content octet counts unused bits, so n of 2 or 3 means one or two octets of flags.
    // The field carries a context tag that hides its real type, which is why the content is
    // checked explicitly as a BIT STRING.
    if (v.Tag.Constructed || n < 2 || n > 3 ||
        !der::checkContent(xasn1tag{XASN1_UNIVERSAL, XASN1_BIT_STRING, false}, p, n, der::kNoOffset, &fault))
        return false;
    // Content 06 40 gives 8 * 1 - 6 = 2 bits, and three octets with 7 unused give 16 - 7 = 9, the
    // maximum. An unused count above the available bits would wrap to a huge size_t and fail the
    // range test.
    size_t bits = 8 * (n - 1) - p[0];
    if (bits < 1 || bits > 9)
        return false;
    uint16_t flags = 0;
    // Bit 0 of the string is the top bit of its first octet but becomes the lowest bit of flags.
    // So 06 40 sets i = 1 and yields flags 2.
    for (size_t i = 0; i < bits; ++i)
        if (p[1 + i / 8] & (0x80 >> (i % 8)))
            flags |= (uint16_t)(1u << i);
    // A trailing zero bit is not minimal. 05 40 claims 3 bits with flags 2, and 2 >> 2 is 0, so it
    // is refused; 06 40 passes because 2 >> 1 is 1. Accepted flags are therefore never zero.
    if (!(flags >> (bits - 1)))
        return false;
    *out = flags;
    return true;
}

namespace {

// Builds the point in a local copy and assigns *out after the last check, so a failed parse leaves
// no half-filled result. Both initDistribution and the read and parse entry points rely on it for
// the complete rule.
bool distributionPoint(const Context &context, const xdervalue &v, xx509distributionpoint *out)
{
    if (!isSequence(v))
        return fail(context, X509_ERROR_DISTRIBUTION_POINT, kBadPoint, v.Raw.Data);
    xx509distributionpoint point{};
    point.Raw = v.Raw;
    xdercursor c = enter(v);
    xdervalue item;
    int previous = -1;
    while (next(c, &item)) {
        int number = (int)item.Tag.Number;
        // Requiring rising numbers refuses duplicates and wrong order in one test, while gaps are
        // fine because the fields are optional. A number that the cast turns negative is refused
        // too, since previous never drops below -1.
        if (item.Tag.Class != XASN1_CONTEXT || number > 2 || number <= previous)
            return fail(context, X509_ERROR_DISTRIBUTION_POINT, kBadPoint, item.Raw.Data);
        previous = number;
        if (number == 0) {
            if (!item.Tag.Constructed)
                return fail(context, X509_ERROR_DISTRIBUTION_POINT, kBadPoint, item.Raw.Data);
            if (!distributionName(context, item, &point.Name))
                return false;
            point.HasName = true;
        } else if (number == 1) {
            if (!reasonFlags(item, &point.Reasons))
                return fail(context, X509_ERROR_DISTRIBUTION_POINT, kBadReasons, item.Raw.Data);
            point.HasReasons = true;
        } else {
            if (!item.Tag.Constructed)
                return fail(context, X509_ERROR_DISTRIBUTION_POINT, kBadPoint, item.Raw.Data);
            if (!checkGeneralNames(context, enter(item), item.Raw.Data))
                return fail(context, X509_ERROR_DISTRIBUTION_POINT, kBadPoint, item.Raw.Data, true);
            point.HasIssuer = true;
            point.Issuer.Items = enter(item);
        }
    }
    // Leftover content means that next stopped early. The second half refuses both an empty
    // sequence and one that carries nothing but reasons.
    if (c.Offset != c.Size || (!point.HasName && !point.HasIssuer))
        return fail(context, X509_ERROR_DISTRIBUTION_POINT, kBadPoint, v.Raw.Data);
    *out = point;
    return true;
}

// Shared path of the two certificate accessors. An absent extension comes back as X509_DONE with
// the cursor untouched, and a null mustBeNonCritical accepts either criticality.
xx509result pointsOf(const xx509cert *cert, xx509distributioncursor *cursor, const uint8_t (&oid)[3], cstr operation,
                     cstr mustBeNonCritical)
{
    if (!cert || !cursor) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    Context context = certificateContext(*cert, operation);
    Extension e;
    xx509result r = findExtension(*cert, oid, sizeof oid, &e);
    if (r != X509_VALUE)
        return r;
    if (mustBeNonCritical && e.critical) {
        fail(context, X509_ERROR_DISTRIBUTION_POINT, mustBeNonCritical, e.raw.Data);
        return X509_ERROR;
    }
    return initDistribution(context, e.value, cursor) ? X509_VALUE : X509_ERROR;
}

}  // namespace

bool initDistribution(const Context &context, xbytesview points, xx509distributioncursor *cursor)
{
    constexpr cstr kNotSequence = "CRLDistributionPoints is not one canonical DER sequence";
    xdervalue v;
    if (!standalone(context, points, X509_ERROR_DISTRIBUTION_POINT, kNotSequence, &v))
        return false;
    if (!isSequence(v))
        return fail(context, X509_ERROR_DISTRIBUTION_POINT, kNotSequence, v.Raw.Data);
    xdercursor c = enter(v);
    xdervalue item;
    // Every point is decoded once here and thrown away, so a bad point late in the list fails the
    // init before the caller has read any. The cursor is set after that pass.
    xx509distributionpoint ignored;
    while (next(c, &item))
        if (!distributionPoint(context, item, &ignored))
            return fail(context, X509_ERROR_DISTRIBUTION_POINT, kBadList, v.Raw.Data, true);
    if (v.Value.Size == 0 || c.Offset != c.Size)
        return fail(context, X509_ERROR_DISTRIBUTION_POINT, kBadList, v.Raw.Data);
    cursor->Items = enter(v);
    return true;
}

}  // namespace tuz::x509

using namespace tuz::x509;

extern "C" {

bool tuzX509DistributionInit(xbytesview points, xx509distributioncursor *cursor)
{
    if (!cursor || !tuzBytesViewValid(points)) {
        tuzRaiseArgument();
        return false;
    }
    return initDistribution(Context{points.Data, points.Size, "x509-distribution-init"}, points, cursor);
}

xx509result tuzX509DistributionRead(xx509distributioncursor *cursor, xx509distributionpoint *point)
{
    if (!cursor || !point || !validCursor(cursor->Items)) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    // Work happens on a copy that is stored back after the point has parsed. On an error the
    // cursor stays in front of the bad point, so calling again does not skip it.
    xdercursor c = cursor->Items;
    if (c.Offset == c.Size)
        return X509_DONE;
    Context context{c.Data, c.Size, "x509-distribution-read"};
    xdervalue v;
    // The point is checked again although initDistribution did so, because a caller can fill in
    // the public cursor without going through an init.
    if (!readItem(context, c, &v, X509_ERROR_DISTRIBUTION_POINT, kBadPoint) || !distributionPoint(context, v, point))
        return X509_ERROR;
    cursor->Items = c;
    return X509_VALUE;
}

bool tuzX509DistributionPointParse(xbytesview der, xx509distributionpoint *point)
{
    if (!point || !tuzBytesViewValid(der)) {
        tuzRaiseArgument();
        return false;
    }
    Context context{der.Data, der.Size, "x509-distribution-point"};
    xdervalue v;
    // The order matters: v is filled by standalone, and distributionPoint may look at it only when
    // that succeeded.
    return standalone(context, der, X509_ERROR_DISTRIBUTION_POINT, "DistributionPoint is not one canonical DER value",
                      &v) &&
           distributionPoint(context, v, point);
}

xx509result tuzX509CrlPoints(const xx509cert *cert, xx509distributioncursor *cursor)
{
    return pointsOf(cert, cursor, kCrlDistributionPoints, "x509-crl-points", nullptr);
}

xx509result tuzX509FreshestCrl(const xx509cert *cert, xx509distributioncursor *cursor)
{
    return pointsOf(cert, cursor, kFreshestCrl, "x509-freshest-crl", "FreshestCRL must be non-critical");
}

}  // extern "C"
