/* Distinguished Names: the attribute cursor and lookup, and the RFC 5280 7.1
 * comparison behind Equal and Within. A comparison reads both Names into
 * arrays with 16 entries inline, matches RDN against RDN (multi-valued RDNs
 * in any order, greedily, without backtracking), prepares a value only when
 * it meets one of the same type, and validates every value before it answers
 * "different", so a malformed Name never passes for a mismatch. */
#include "asn1/der_internal.h"
#include "core/ascii.h"
#include "x509/x509_prepare.h"

namespace tuz::x509 {

namespace {

constexpr uint8_t kDomainComponent[] = {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19};
constexpr uint8_t kEmailAddress[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};

constexpr cstr kMalformedRdn = "X.509 Name cursor contains a malformed RDN";

/* Init's checks: one canonical DER value that passes the Name rule. */
bool checkName(xbytesview name, xdervalue *value, AttributeVisitor visit = nullptr, void *user = nullptr)
{
    Context context{name.Data, name.Size, "x509-name"};
    if (!requireDer(context, name, X509_ERROR_DER, "X.509 Name is not valid DER", nullptr))
        return false;
    xdercursor whole{name.Data, name.Size, 0};
    next(whole, value);
    return parseName(context, *value, true, visit, user);
}

bool initCursor(xbytesview name, xx509namecursor *cursor)
{
    xdervalue value;
    if (!checkName(name, &value))
        return false;
    *cursor = xx509namecursor{enter(value), xdercursor{nullptr, 0, 0}, 0, false};
    return true;
}

/* Advances a copy of the caller's cursor; `valueAt` is the value's TLV.
 * Offsets are positions in the cursor's RDN bytes. */
xx509result readAttribute(xx509namecursor &c, xx509nameattr *out, const uint8_t **valueAt)
{
    Context context{c.Rdns.Data, c.Rdns.Size, "x509-name-read"};
    for (;;) {
        if (c.Active) {
            if (c.Attributes.Offset < c.Attributes.Size) {
                xdervalue attribute, oid, value, extra;
                if (!readItem(context, c.Attributes, &attribute, X509_ERROR_NAME, kMalformedRdn))
                    return X509_ERROR;
                xdercursor parts = enter(attribute);
                if (!isSequence(attribute) || !next(parts, &oid) || !isUniversal(oid, XASN1_OBJECT_IDENTIFIER) ||
                    !next(parts, &value) || next(parts, &extra)) {
                    fail(context, X509_ERROR_NAME, "Name attribute must contain exactly an OID and one value",
                         attribute.Raw.Data);
                    return X509_ERROR;
                }
                *out = xx509nameattr{attribute.Raw, oid.Value, value.Tag, value.Value, c.Rdn - 1};
                *valueAt = value.Raw.Data;
                return X509_VALUE;
            }
            c.Active = false;
        }
        if (c.Rdns.Offset == c.Rdns.Size)
            return X509_DONE;
        xdervalue rdn;
        if (!readItem(context, c.Rdns, &rdn, X509_ERROR_NAME, kMalformedRdn))
            return X509_ERROR;
        if (!tuzDerIs(&rdn, XASN1_UNIVERSAL, XASN1_SET, true)) {
            fail(context, X509_ERROR_NAME, kMalformedRdn, rdn.Raw.Data);
            return X509_ERROR;
        }
        c.Attributes = enter(rdn);
        c.Rdn++;
        c.Active = true;
    }
}

enum class Ia5 { None, DomainComponent, Email };

Ia5 ia5Kind(xbytesview oid)
{
    if (sameBytes(oid, kDomainComponent, sizeof kDomainComponent))
        return Ia5::DomainComponent;
    if (sameBytes(oid, kEmailAddress, sizeof kEmailAddress))
        return Ia5::Email;
    return Ia5::None;
}

struct Entry {
    xx509nameattr attr;
    const uint8_t *valueAt;
    bool used;
};

constexpr GrowthErrors kEntryErrors{"X.509 Name has too many attributes", "X.509 Name attribute allocation failed"};

struct PreparedName {
    explicit PreparedName(xbytesview v) : view(v), context{v.Data, v.Size, "x509-name-compare"} {}
    xbytesview view;
    Context context;
    Growable<Entry, 16> entries;
    size_t rdns = 0;

    /* What Init and a full walk of Read do, in one pass over the validated DER. */
    bool load()
    {
        xdervalue value;
        if (!checkName(view, &value, collect, this))
            return false;
        rdns = entries.size() ? entries[entries.size() - 1].attr.Rdn + 1 : 0;
        return true;
    }

    static bool collect(void *user, const xdervalue &attribute, const xdervalue &oid, const xdervalue &value,
                        size_t rdn)
    {
        Entry e{xx509nameattr{attribute.Raw, oid.Value, value.Tag, value.Value, rdn}, value.Raw.Data, false};
        return static_cast<PreparedName *>(user)->entries.push(e, kEntryErrors);
    }
};

/* caseIgnoreIA5Match's value rules for domainComponent and emailAddress. */
bool checkIa5(const Context &context, const Entry &e, Ia5 kind)
{
    auto bad = [&](cstr message) { return fail(context, X509_ERROR_NAME, message, e.valueAt); };
    if (e.attr.ValueTag.Class != XASN1_UNIVERSAL || e.attr.ValueTag.Number != XASN1_IA5_STRING ||
        e.attr.ValueTag.Constructed)
        return bad("caseIgnoreIA5Match attribute is not IA5String");
    const uint8_t *s = e.attr.Value.Data;
    size_t n = e.attr.Value.Size;
    if (kind == Ia5::DomainComponent && (n == 0 || n >= 64))
        return bad("domainComponent label length is invalid");
    if (kind == Ia5::Email && (n == 0 || n >= 256))
        return bad("emailAddress length is invalid");
    for (size_t i = 0; i < n; ++i)
        if (s[i] >= 0x80)
            return bad("IA5String contains a non-ASCII octet");
    if (kind == Ia5::DomainComponent) {
        for (size_t i = 0; i < n; ++i) {
            bool ok = core::isAsciiAlpha(s[i]) || core::isAsciiDigit(s[i]) || (s[i] == '-' && i > 0 && i + 1 < n);
            if (!ok)
                return bad("domainComponent is not one RFC 4519 label");
        }
    }
    return true;
}

bool ia5Equal(xbytesview a, xbytesview b)
{
    if (a.Size != b.Size)
        return false;
    return core::asciiEqualFold(a.Data, b.Data, a.Size);
}

bool sameTag(const xasn1tag &a, const xasn1tag &b)
{
    return a.Class == b.Class && a.Number == b.Number && a.Constructed == b.Constructed;
}

class Comparison {
public:
    Comparison(xbytesview first, xbytesview second) : first_(first), second_(second) {}

    xx509result run(bool within)
    {
        if (!first_.load() || !second_.load())
            return X509_ERROR;
        bool aligned = within ? first_.rdns >= second_.rdns : first_.rdns == second_.rdns;
        if (aligned) {
            xx509result r = matchRdns(second_.rdns);
            if (r != X509_DONE)
                return r;
        }
        return validate(first_) && validate(second_) ? X509_DONE : X509_ERROR;
    }

private:
    /* A left value prepared once for all the candidates it meets. */
    struct Left {
        const Entry &entry;
        bool ready;
        Prepared prepared;
    };

    xx509result matchValue(Left &left, const Entry &right)
    {
        const Entry &a = left.entry;
        Ia5 kind = ia5Kind(a.attr.Oid);
        if (kind != Ia5::None) {
            if (!checkIa5(first_.context, a, kind) || !checkIa5(second_.context, right, kind))
                return X509_ERROR;
            return ia5Equal(a.attr.Value, right.attr.Value) ? X509_VALUE : X509_DONE;
        }
        if (isDirectoryString(a.attr.ValueTag) && isDirectoryString(right.attr.ValueTag)) {
            if (!left.ready) {
                if (!prepare(first_.context, a.attr.ValueTag, a.attr.Value, a.valueAt, firstPoints_, &left.prepared))
                    return X509_ERROR;
                left.ready = true;
            }
            Prepared other;
            if (!prepare(second_.context, right.attr.ValueTag, right.attr.Value, right.valueAt, secondPoints_, &other))
                return X509_ERROR;
            return preparedEqual(left.prepared, other) ? X509_VALUE : X509_DONE;
        }
        return sameTag(a.attr.ValueTag, right.attr.ValueTag) && tuzBytesViewEqual(a.attr.Value, right.attr.Value)
                   ? X509_VALUE
                   : X509_DONE;
    }

    /* Each attribute of the first RDN takes the first unused match of the second. */
    xx509result matchRdn(size_t a, size_t aEnd, size_t b, size_t bEnd)
    {
        if (aEnd - a != bEnd - b)
            return X509_DONE;
        for (size_t j = b; j < bEnd; ++j)
            second_.entries[j].used = false;
        for (size_t i = a; i < aEnd; ++i) {
            Left left{first_.entries[i], false, {}};
            bool found = false;
            for (size_t j = b; j < bEnd && !found; ++j) {
                Entry &candidate = second_.entries[j];
                if (candidate.used || !tuzBytesViewEqual(left.entry.attr.Oid, candidate.attr.Oid))
                    continue;
                xx509result r = matchValue(left, candidate);
                if (r == X509_ERROR)
                    return X509_ERROR;
                found = candidate.used = r == X509_VALUE;
            }
            if (!found)
                return X509_DONE;
        }
        return X509_VALUE;
    }

    /* RDN i of the first Name against RDN i of the second, for i < count. */
    xx509result matchRdns(size_t count)
    {
        size_t a = 0, b = 0;
        for (size_t rdn = 0; rdn < count; ++rdn) {
            size_t aEnd = a, bEnd = b;
            while (aEnd < first_.entries.size() && first_.entries[aEnd].attr.Rdn == rdn)
                ++aEnd;
            while (bEnd < second_.entries.size() && second_.entries[bEnd].attr.Rdn == rdn)
                ++bEnd;
            xx509result r = matchRdn(a, aEnd, b, bEnd);
            if (r != X509_VALUE)
                return r;
            a = aEnd;
            b = bEnd;
        }
        return X509_VALUE;
    }

    bool validate(const PreparedName &name)
    {
        for (size_t i = 0; i < name.entries.size(); ++i) {
            const Entry &e = name.entries[i];
            Ia5 kind = ia5Kind(e.attr.Oid);
            Prepared ignored;
            if (kind != Ia5::None ? !checkIa5(name.context, e, kind)
                                  : isDirectoryString(e.attr.ValueTag) &&
                                        !prepare(name.context, e.attr.ValueTag, e.attr.Value, e.valueAt, firstPoints_,
                                                 &ignored))
                return false;
        }
        return true;
    }

    PreparedName first_, second_;
    Points firstPoints_, secondPoints_;
};

bool validOid(const void *oid, size_t size) { return oid && size > 0; }

}  // namespace

}  // namespace tuz::x509

using namespace tuz::x509;

extern "C" {

bool tuzX509NameInit(xbytesview name, xx509namecursor *cursor)
{
    if (!cursor || !tuzBytesViewValid(name)) {
        tuzRaiseArgument();
        return false;
    }
    return initCursor(name, cursor);
}

xx509result tuzX509NameRead(xx509namecursor *cursor, xx509nameattr *attribute)
{
    if (!cursor || !attribute || !validCursor(cursor->Rdns) || (cursor->Active && !validCursor(cursor->Attributes))) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    xx509namecursor c = *cursor;
    xx509nameattr a;
    const uint8_t *valueAt;
    xx509result r = readAttribute(c, &a, &valueAt);
    if (r == X509_ERROR)
        return r;
    *cursor = c;
    if (r == X509_VALUE)
        *attribute = a;
    return r;
}

bool tuzX509NameFind(xbytesview name, const void *oid, size_t size, xx509nameattr *attribute)
{
    if (!attribute || !tuzBytesViewValid(name) || !validOid(oid, size)) {
        tuzRaiseArgument();
        return false;
    }
    xx509namecursor c;
    if (!initCursor(name, &c))
        return false;
    xx509nameattr a;
    const uint8_t *valueAt;
    xx509result r;
    while ((r = readAttribute(c, &a, &valueAt)) == X509_VALUE) {
        if (sameBytes(a.Oid, static_cast<const uint8_t *>(oid), size)) {
            *attribute = a;
            return true;
        }
    }
    if (r == X509_DONE)
        tuzRaiseAt(XERR_NOT_FOUND, TUZ_X509_DOMAIN, X509_ERROR_NOT_FOUND, "x509-name-find",
                   "requested X.509 Name attribute was not found", UINT64_MAX, false);
    return false;
}

xx509result tuzX509NameEqual(xbytesview left, xbytesview right)
{
    if (!tuzBytesViewValid(left) || !tuzBytesViewValid(right)) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    return Comparison(left, right).run(false);
}

xx509result tuzX509NameWithin(xbytesview name, xbytesview base)
{
    if (!tuzBytesViewValid(name) || !tuzBytesViewValid(base)) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    return Comparison(name, base).run(true);
}

}  // extern "C"
