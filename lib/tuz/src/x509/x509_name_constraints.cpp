/* NameConstraints (RFC 5280 4.2.1.10): the strict extension and
 * GeneralSubtree readers, containment of one GeneralName in a subtree base
 * for the five forms with matching rules, and the check of one certificate's
 * subject, SubjectAltName entries (or emailAddress attributes) against one
 * constraints record. The record's cursors are copied for every walk, so one
 * record serves any number of certificates. */
#include "asn1/der_internal.h"
#include "core/error_internal.h"
#include "x509/x509_internal.h"

#include <cstring>

namespace tuz::x509 {

namespace {

constexpr uint8_t kNameConstraints[] = {0x55, 0x1D, 0x1E};
constexpr uint8_t kEmailAddress[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};

constexpr cstr kParse = "x509-name-constraints";
constexpr cstr kWithin = "x509-general-name-within";
constexpr cstr kCheck = "x509-name-constraints-check";
constexpr cstr kShape = "NameConstraints is empty, malformed, duplicated or out of order";
constexpr cstr kBadSubtrees = "GeneralSubtrees must contain at least one canonical subtree";
constexpr cstr kBadSubtree = "GeneralSubtree has an invalid base, distance or field order";
constexpr cstr kBadBase = "NameConstraints base has an invalid DNS, email or URI form";
constexpr cstr kInvalid = "GeneralName or its constraint has an invalid value";
constexpr cstr kBadMailbox = "rfc822Name or its constraint is malformed";
constexpr cstr kNoRules = "the constrained GeneralName form has no RFC 5280 matching rules";
constexpr cstr kEmptyList = "NameConstraints contains an empty GeneralSubtrees value";

/* Outcome of containment: the xx509result values plus a form without rules. */
enum Within { kError = -1, kOutside = 0, kInside = 1, kNoRulesForm = 2 };

bool atext(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c && strchr("!#$%&'*+-/=?^_{|}~`", c));
}

/* An rfc822 mailbox: local part (dot-atom or quoted string), one at sign, a
 * DNS domain without wildcard. */
bool mailbox(xstrview text, xstrview *local, xstrview *domain)
{
    if (text.Size < 3)
        return false;
    const char *s = text.Data;
    size_t i = 0;
    if (s[0] == '"') {
        for (i = 1; i < text.Size && s[i] != '"'; ++i) {
            if (s[i] == '\\')
                ++i;
            if (i >= text.Size || s[i] < 0x20 || s[i] > 0x7E)
                return false;
        }
        if (i >= text.Size)
            return false;
        ++i; // closing quote
    } else {
        for (; i < text.Size && s[i] != '@'; ++i)
            if (!(atext(s[i]) || (s[i] == '.' && i > 0 && s[i - 1] != '.')))
                return false;
        if (i == 0 || s[i - 1] == '.')
            return false;
    }
    if (i == 0 || i > 64 || i >= text.Size || s[i] != '@')
        return false;
    *local = xstrview{s, i};
    *domain = xstrview{s + i + 1, text.Size - i - 1};
    return dnsName(domain, false);
}

/* A domain that may start with "." (URI and rfc822 bases); `dot` says whether it did. */
bool dottedDomain(xstrview text, xstrview *domain, bool *dot)
{
    *dot = text.Size > 0 && text.Data[0] == '.';
    *domain = *dot ? xstrview{text.Data + 1, text.Size - 1} : text;
    return dnsName(domain, false);
}

bool validBase(const xx509genname &base)
{
    xstrview text = textOf(base.Value), a, b;
    bool dot;
    switch (base.Type) {
    case X509_NAME_DNS:
        return dnsName(&text, false);
    case X509_NAME_URI:
        return dottedDomain(text, &a, &dot);
    case X509_NAME_EMAIL:
        return find(text, '@') ? mailbox(text, &a, &b) : dottedDomain(text, &a, &dot);
    default:
        return true;
    }
}

/* The host of an absolute URI with an authority: scheme "://" [userinfo "@"] host [":" port]. */
bool uriHost(xstrview uri, xstrview *host)
{
    const char *s = uri.Data;
    size_t n = uri.Size, i = 0;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (n == 0 || !alpha(s[0]))
        return false;
    while (i < n && (alpha(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' || s[i] == '-' || s[i] == '.'))
        ++i;
    if (n - i < 3 || memcmp(s + i, "://", 3) != 0)
        return false;
    size_t start = i + 3, end = start;
    while (end < n && s[end] != '/' && s[end] != '?' && s[end] != '#')
        ++end;
    xstrview authority{s + start, end - start};
    if (authority.Size == 0)
        return false;
    const char *at = find(authority, '@');
    if (at) {
        size_t skip = (size_t)(at - authority.Data) + 1;
        authority = xstrview{authority.Data + skip, authority.Size - skip};
        if (find(authority, '@'))
            return false;
    }
    if (authority.Size == 0 || authority.Data[0] == '[')
        return false;
    const char *colon = find(authority, ':');
    if (colon) {
        size_t at2 = (size_t)(colon - authority.Data);
        if (at2 + 1 == authority.Size)
            return false;
        for (size_t k = at2 + 1; k < authority.Size; ++k)
            if (authority.Data[k] < '0' || authority.Data[k] > '9')
                return false;
        authority.Size = at2;
    }
    *host = authority;
    return authority.Size > 0 && dnsName(host, false);
}

Within invalid(cstr message = kInvalid)
{
    tuzRaiseAt(XERR_PROTOCOL, TUZ_X509_DOMAIN, X509_ERROR_NAME_CONSTRAINTS, kWithin, message, UINT64_MAX, false);
    return kError;
}

Within fromBool(bool inside) { return inside ? kInside : kOutside; }

Within within(const xx509genname &name, const xx509genname &base)
{
    if (name.Type != base.Type)
        return kOutside;
    xstrview text = textOf(name.Value), limit = textOf(base.Value);
    switch (name.Type) {
    case X509_NAME_EMAIL: {
        xstrview local, domain, baseLocal, baseDomain;
        if (!mailbox(text, &local, &domain))
            return invalid(kBadMailbox);
        if (find(limit, '@')) {
            if (!mailbox(limit, &baseLocal, &baseDomain))
                return invalid(kBadMailbox);
            return fromBool(local.Size == baseLocal.Size && !memcmp(local.Data, baseLocal.Data, local.Size) &&
                            equalNoCase(domain, baseDomain));
        }
        bool dot;
        if (!dottedDomain(limit, &baseDomain, &dot))
            return invalid(kBadMailbox);
        return fromBool(dot ? properSubdomain(domain, baseDomain) : equalNoCase(domain, baseDomain));
    }
    case X509_NAME_DNS:
        if (!dnsName(&text, false) || !dnsName(&limit, false))
            return invalid();
        return fromBool(equalNoCase(text, limit) || properSubdomain(text, limit));
    case X509_NAME_DIRECTORY:
        switch (tuzX509NameWithin(name.Value, base.Value)) {
        case X509_ERROR:
            return kError;
        case X509_VALUE:
            return kInside;
        default:
            return kOutside;
        }
    case X509_NAME_URI: {
        xstrview host, domain;
        bool dot;
        if (!uriHost(text, &host) || !dottedDomain(limit, &domain, &dot))
            return invalid();
        // RFC 5280: a base without the leading dot names one host, not its subdomains.
        return fromBool(dot ? properSubdomain(host, domain) : equalNoCase(host, domain));
    }
    case X509_NAME_IP: {
        size_t n = name.Value.Size;
        if (!((n == 4 && base.Value.Size == 8) || (n == 16 && base.Value.Size == 32)))
            return invalid();
        const uint8_t *address = base.Value.Data, *mask = base.Value.Data + n;
        for (size_t i = 0; i < n; ++i)
            if ((name.Value.Data[i] ^ address[i]) & mask[i])
                return kOutside;
        return kInside;
    }
    default:
        return kNoRulesForm;
    }
}

/* A distance: a primitive [n] with a canonical non-negative INTEGER body;
 * the magnitude drops the sign octet. */
bool distance(const xdervalue &v, uint32_t number, xbytesview *magnitude)
{
    der::Fault fault;
    if (!tuzDerIs(&v, XASN1_CONTEXT, number, false) || v.Value.Size == 0 || (v.Value.Data[0] & 0x80) ||
        !der::checkContent(xasn1tag{XASN1_UNIVERSAL, XASN1_INTEGER, false}, v.Value.Data, v.Value.Size,
                           der::kNoOffset, &fault))
        return false;
    xbytesview m = v.Value;
    if (m.Data[0] == 0)
        m = xbytesview{m.Data + 1, m.Size - 1};
    *magnitude = m;
    return true;
}

/* One GeneralSubtree out of validated DER. */
bool parseSubtree(const Context &context, const xdervalue &v, xx509subtree *out)
{
    xdercursor c = enter(v);
    xdervalue base, item;
    if (!isSequence(v) || !next(c, &base))
        return fail(context, X509_ERROR_NAME_CONSTRAINTS, kBadSubtree, v.Raw.Data);
    if (!checkGeneralName(context, base, true))
        return fail(context, X509_ERROR_NAME_CONSTRAINTS, kBadSubtree, base.Raw.Data, true);
    xx509subtree subtree{v.Raw, xx509genname{static_cast<xx509gennametype>(base.Tag.Number), base.Raw, base.Value},
                         false, {}, false, {}};
    if (!validBase(subtree.Base))
        return fail(context, X509_ERROR_NAME_CONSTRAINTS, kBadBase, base.Raw.Data);
    bool more = next(c, &item);
    if (more && item.Tag.Class == XASN1_CONTEXT && item.Tag.Number == 0) {
        if (!distance(item, 0, &subtree.Minimum) || subtree.Minimum.Size == 0)
            return fail(context, X509_ERROR_NAME_CONSTRAINTS, kBadSubtree, item.Raw.Data);
        subtree.HasMinimum = true;
        more = next(c, &item);
    }
    if (more && item.Tag.Class == XASN1_CONTEXT && item.Tag.Number == 1) {
        if (!distance(item, 1, &subtree.Maximum))
            return fail(context, X509_ERROR_NAME_CONSTRAINTS, kBadSubtree, item.Raw.Data);
        subtree.HasMaximum = true;
        more = next(c, &item);
    }
    if (more)
        return fail(context, X509_ERROR_NAME_CONSTRAINTS, kBadSubtree, item.Raw.Data);
    *out = subtree;
    return true;
}

bool parseConstraints(const Context &context, xbytesview der, xx509nameconstraints *out)
{
    xdervalue v;
    if (!standalone(context, der, X509_ERROR_NAME_CONSTRAINTS, "NameConstraints is not one canonical DER value", &v))
        return false;
    if (!isSequence(v))
        return fail(context, X509_ERROR_NAME_CONSTRAINTS, kShape, v.Raw.Data);
    xx509nameconstraints result{};
    xdercursor c = enter(v);
    xdervalue list;
    int last = -1;
    while (next(c, &list)) {
        int number = list.Tag.Class == XASN1_CONTEXT && list.Tag.Constructed ? (int)list.Tag.Number : 2;
        if (number > 1 || number <= last)
            return fail(context, X509_ERROR_NAME_CONSTRAINTS, kShape, list.Raw.Data);
        last = number;
        xdercursor items = enter(list);
        xdervalue item;
        xx509subtree subtree;
        if (items.Size == 0)
            return fail(context, X509_ERROR_NAME_CONSTRAINTS, kBadSubtrees, list.Raw.Data);
        while (next(items, &item))
            if (!parseSubtree(context, item, &subtree))
                return fail(context, X509_ERROR_NAME_CONSTRAINTS, kBadSubtrees, list.Raw.Data, true);
        (number == 0 ? result.HasPermitted : result.HasExcluded) = true;
        (number == 0 ? result.Permitted : result.Excluded).Items = enter(list);
    }
    if (last < 0)
        return fail(context, X509_ERROR_NAME_CONSTRAINTS, kShape, v.Raw.Data);
    *out = result;
    return true;
}

xx509result readSubtree(xx509subtreecursor &cursor, xx509subtree *subtree)
{
    xdercursor c = cursor.Items;
    if (c.Offset == c.Size)
        return X509_DONE;
    Context context{c.Data, c.Size, "x509-subtree-read"};
    xdervalue v;
    if (!readItem(context, c, &v, X509_ERROR_NAME_CONSTRAINTS, kBadSubtree) || !parseSubtree(context, v, subtree))
        return X509_ERROR;
    cursor.Items = c;
    return X509_VALUE;
}

Verdict nameVerdict(xx509check check, cstr message)
{
    return Verdict{check, X509_ERROR_NAME_CONSTRAINTS, SIZE_MAX, message, 0, XERR_NONE};
}

/* Visits the subtrees of one list whose base has the name's type; `*typed`
 * says whether there was one, `*inside` whether one holds the name. False
 * with `*verdict` set when the walk itself decides (distance, form without
 * rules) or fails. */
bool visit(xx509subtreecursor list, const xx509genname &name, bool *typed, bool *inside, Verdict *verdict)
{
    xx509subtree subtree;
    *typed = *inside = false;
    for (;;) {
        xx509result r = readSubtree(list, &subtree);
        if (r == X509_DONE)
            return true;
        Within w = kError;
        if (r == X509_VALUE) {
            if (subtree.Base.Type != name.Type)
                continue;
            *typed = true;
            if (subtree.HasMinimum || subtree.HasMaximum) {
                *verdict = nameVerdict(X509_CHECK_UNSUPPORTED, "non-default GeneralSubtree distance is not supported");
                return false;
            }
            w = within(name, subtree.Base);
        }
        if (w == kInside) {
            *inside = true;
            return true;
        }
        if (w == kOutside)
            continue;
        *verdict = w == kNoRulesForm ? nameVerdict(X509_CHECK_UNSUPPORTED, kNoRules) : failed();
        return false;
    }
}

Verdict checkName(const xx509nameconstraints &constraints, const xx509genname &name)
{
    Verdict verdict = valid();
    bool typed, inside;
    if (constraints.HasExcluded) {
        if (!visit(constraints.Excluded, name, &typed, &inside, &verdict))
            return verdict;
        if (inside)
            return nameVerdict(X509_CHECK_REJECTED, "certificate name is within an excluded subtree");
    }
    if (constraints.HasPermitted) {
        if (!visit(constraints.Permitted, name, &typed, &inside, &verdict))
            return verdict;
        if (typed && !inside)
            return nameVerdict(X509_CHECK_REJECTED, "certificate name is outside all permitted subtrees");
    }
    return verdict;
}

bool listComplete(bool present, xx509subtreecursor list)
{
    if (!present)
        return true;
    xx509subtree subtree;
    size_t count = 0;
    xx509result r;
    while ((r = readSubtree(list, &subtree)) == X509_VALUE)
        ++count;
    if (r == X509_ERROR)
        return false;
    if (count == 0) {
        tuzRaiseAt(XERR_PROTOCOL, TUZ_X509_DOMAIN, X509_ERROR_NAME_CONSTRAINTS, kCheck, kEmptyList, UINT64_MAX, false);
        return false;
    }
    return true;
}

}  // namespace

Verdict checkNameConstraints(const xx509nameconstraints &constraints, const xx509cert &cert)
{
    if (!(constraints.HasPermitted || constraints.HasExcluded)) {
        tuzRaiseAt(XERR_PROTOCOL, TUZ_X509_DOMAIN, X509_ERROR_NAME_CONSTRAINTS, kCheck, kEmptyList, UINT64_MAX, false);
        return failed();
    }
    if (!listComplete(constraints.HasPermitted, constraints.Permitted) ||
        !listComplete(constraints.HasExcluded, constraints.Excluded))
        return failed();
    xx509namecursor subject;
    xx509nameattr attribute;
    if (!tuzX509NameInit(cert.Subject, &subject))
        return failed();
    xx509result r = tuzX509NameRead(&subject, &attribute);
    if (r == X509_ERROR)
        return failed();
    if (r == X509_VALUE) {
        Verdict v = checkName(constraints, xx509genname{X509_NAME_DIRECTORY, cert.Subject, cert.Subject});
        if (v.check != X509_CHECK_VALID)
            return v;
    }
    xx509gencursor names;
    xx509genname name;
    r = tuzX509SubjectAltName(&cert, &names);
    if (r == X509_ERROR)
        return failed();
    if (r == X509_VALUE) {
        while ((r = tuzX509GeneralNameRead(&names, &name)) == X509_VALUE) {
            Verdict v = checkName(constraints, name);
            if (v.check != X509_CHECK_VALID)
                return v;
        }
        return r == X509_ERROR ? failed() : valid();
    }
    if (!tuzX509NameInit(cert.Subject, &subject))
        return failed();
    while ((r = tuzX509NameRead(&subject, &attribute)) == X509_VALUE) {
        if (!sameBytes(attribute.Oid, kEmailAddress, sizeof kEmailAddress))
            continue;
        Verdict v = checkName(constraints, xx509genname{X509_NAME_EMAIL, attribute.Raw, attribute.Value});
        if (v.check != X509_CHECK_VALID)
            return v;
    }
    return r == X509_ERROR ? failed() : valid();
}

}  // namespace tuz::x509

using namespace tuz::x509;

extern "C" {

bool tuzX509NameConstraintsParse(xbytesview der, xx509nameconstraints *constraints)
{
    if (!constraints || !tuzBytesViewValid(der)) {
        tuzRaiseArgument();
        return false;
    }
    return parseConstraints(Context{der.Data, der.Size, kParse}, der, constraints);
}

xx509result tuzX509NameConstraints(const xx509cert *cert, xx509nameconstraints *constraints)
{
    if (!cert || !constraints || !tuzBytesViewValid(cert->Raw)) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    Extension extension;
    xx509result r = findExtension(*cert, kNameConstraints, sizeof kNameConstraints, &extension);
    if (r != X509_VALUE)
        return r;
    Context context = certificateContext(*cert, kParse);
    if (!extension.critical) {
        fail(context, X509_ERROR_NAME_CONSTRAINTS, "NameConstraints must be critical", extension.raw.Data);
        return X509_ERROR;
    }
    return parseConstraints(context, extension.value, constraints) ? X509_VALUE : X509_ERROR;
}

xx509result tuzX509SubtreeRead(xx509subtreecursor *cursor, xx509subtree *subtree)
{
    if (!cursor || !subtree || !validCursor(cursor->Items)) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    return readSubtree(*cursor, subtree);
}

xx509result tuzX509GeneralNameWithin(const xx509genname *name, const xx509genname *base)
{
    if (!name || !base || !tuzBytesViewValid(name->Value) || !tuzBytesViewValid(base->Value)) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    if (name->Type == base->Type && !validBase(*base)) {
        invalid();
        return X509_ERROR;
    }
    switch (within(*name, *base)) {
    case kInside:
        return X509_VALUE;
    case kOutside:
        return X509_DONE;
    case kNoRulesForm:
        tuzRaiseAt(XERR_UNSUPPORTED, TUZ_X509_DOMAIN, X509_ERROR_NAME_CONSTRAINTS, kWithin, kNoRules, UINT64_MAX,
                   false);
        return X509_ERROR;
    default:
        return X509_ERROR;
    }
}

bool tuzX509NameConstraintsCheck(const xx509nameconstraints *constraints, const xx509cert *cert)
{
    if (!constraints || !cert || !validCursor(constraints->Permitted.Items) ||
        !validCursor(constraints->Excluded.Items) || !tuzBytesViewValid(cert->Subject) || cert->Subject.Size == 0) {
        tuzRaiseArgument();
        return false;
    }
    return publish(checkNameConstraints(*constraints, *cert), X509_ERROR_NAME_CONSTRAINTS, kCheck);
}

}  // extern "C"
