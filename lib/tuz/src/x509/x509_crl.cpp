/* Certificate revocation lists: the strict CertificateList parser (one DER
 * validation, then the TBSCertList fields in order and every entry), entry
 * cursors and serial lookups over the raw entries, the CRL and entry
 * extension accessors with their criticality rules, and CRL signatures.
 * Results borrow the caller's bytes; nothing is allocated. Policy lives in
 * x509_crl_policy.cpp. */
#include "asn1/der_internal.h"
#include "core/bytes.h"
#include "core/error_internal.h"
#include "x509/x509_internal.h"

namespace tuz::x509 {

namespace {

using namespace crloid;

constexpr cstr kParse = "x509-crl-parse";
constexpr cstr kBadEntry = "CRL entry must contain a serial number and revocation time";

inline Context crlContext(const xx509crl &crl, cstr operation) { return Context{crl.Raw.Data, crl.Raw.Size, operation}; }
inline Context entryContext(const xx509crlentry &entry, cstr operation)
{
    return Context{entry.Raw.Data, entry.Raw.Size, operation};
}

/* One revokedCertificates entry: serial, time, extensions only in v2. */
bool parseEntry(const Context &context, const xdervalue &v, xx509crlversion version, xx509crlentry *out)
{
    if (!isSequence(v))
        return fail(context, X509_ERROR_CRL_ENTRY, kBadEntry, v.Raw.Data);
    xdercursor c = enter(v);
    xdervalue serial, when, extensions, extra;
    if (!next(c, &serial) || !next(c, &when))
        return fail(context, X509_ERROR_CRL_ENTRY, kBadEntry, v.Raw.Data);
    if (!serialInteger(serial))
        return fail(context, X509_ERROR_SERIAL, "serial number must be a canonical DER integer", serial.Raw.Data);
    xx509crlentry entry{v.Raw, serial.Value, 0, xbytesview{nullptr, 0}};
    if (!parseTime(context, when, &entry.RevokedAt))
        return false;
    if (next(c, &extensions)) {
        if (!isSequence(extensions))
            return fail(context, X509_ERROR_CRL_ENTRY, "CRL entry contains trailing fields", extensions.Raw.Data);
        if (version != X509_CRL_VERSION_2)
            return fail(context, X509_ERROR_VERSION, "CRL entry extensions require a v2 CRL", extensions.Raw.Data);
        if (!checkExtensions(context, extensions))
            return false;
        entry.Extensions = extensions.Raw;
        if (next(c, &extra))
            return fail(context, X509_ERROR_CRL_ENTRY, "CRL entry contains trailing fields", extra.Raw.Data);
    }
    *out = entry;
    return true;
}

bool parseTbsList(const Context &context, const xdervalue &tbs, xx509crl *crl)
{
    xdercursor c = enter(tbs);
    xdervalue v;
    next(c, &v);
    crl->Version = X509_CRL_VERSION_1;
    if (isUniversal(v, XASN1_INTEGER)) {
        if (v.Value.Size != 1 || v.Value.Data[0] != 1)
            return fail(context, X509_ERROR_VERSION, "an encoded CRL version must be v2", v.Raw.Data);
        crl->Version = X509_CRL_VERSION_2;
        if (!next(c, &v))
            return fail(context, X509_ERROR_CRL, "TBSCertList ends after its version", nullptr);
    }
    Algorithm signature;
    if (!parseAlgorithm(context, v, &signature))
        return false;
    crl->TbsSignature = signature.view;
    next(c, &v);
    if (!parseName(context, v, false))
        return false;
    crl->Issuer = v.Raw;
    next(c, &v);
    if (!parseTime(context, v, &crl->ThisUpdate))
        return false;

    bool more = next(c, &v);
    if (more && (isUniversal(v, XASN1_UTC_TIME) || isUniversal(v, XASN1_GENERALIZED_TIME))) {
        if (!parseTime(context, v, &crl->NextUpdate))
            return false;
        if (crl->NextUpdate < crl->ThisUpdate)
            return fail(context, X509_ERROR_TIME, "CRL nextUpdate precedes thisUpdate", v.Raw.Data);
        crl->HasNextUpdate = true;
        more = next(c, &v);
    }
    if (more && v.Tag.Class == XASN1_UNIVERSAL && v.Tag.Number == XASN1_SEQUENCE) {
        if (!isSequence(v))
            return fail(context, X509_ERROR_CRL_ENTRY, "revokedCertificates must be a DER sequence", v.Raw.Data);
        if (v.Value.Size == 0)
            return fail(context, X509_ERROR_CRL_ENTRY, "an encoded revokedCertificates list must not be empty",
                        v.Raw.Data);
        xdercursor entries = enter(v);
        xdervalue item;
        xx509crlentry entry;
        while (next(entries, &item))
            if (!parseEntry(context, item, crl->Version, &entry))
                return false;
        crl->Revoked = v.Raw;
        more = next(c, &v);
    }
    if (more && tuzDerIs(&v, XASN1_CONTEXT, 0, true)) {
        if (crl->Version != X509_CRL_VERSION_2)
            return fail(context, X509_ERROR_VERSION, "CRL extensions require a v2 CRL", v.Raw.Data);
        xdercursor wrapper = enter(v);
        xdervalue list, extra;
        if (!next(wrapper, &list) || !isSequence(list) || next(wrapper, &extra))
            return fail(context, X509_ERROR_EXTENSION, "CRL extensions must explicitly wrap one Extensions sequence",
                        v.Raw.Data);
        if (!checkExtensions(context, list))
            return false;
        crl->Extensions = list.Raw;
        more = next(c, &v);
    }
    if (more)
        return fail(context, X509_ERROR_CRL, "TBSCertList optional fields are unknown, out of order or trailing",
                    v.Raw.Data);
    return true;
}

bool parseList(const Context &context, xx509crl *crl)
{
    xdercursor whole{context.base, context.size, 0};
    xdervalue root, tbs, algorithm, signature, extra;
    next(whole, &root);
    xdercursor c = enter(root);
    if (!isSequence(root) || !next(c, &tbs) || !next(c, &algorithm) || !next(c, &signature) || next(c, &extra))
        return fail(context, X509_ERROR_CRL, "CertificateList must contain exactly TBS, algorithm and signature",
                    context.base);
    if (!isSequence(tbs) || tbs.Value.Size == 0)
        return fail(context, X509_ERROR_CRL, "TBSCertList is not a nonempty DER sequence", tbs.Raw.Data);
    crl->Raw = root.Raw;
    crl->Tbs = tbs.Raw;
    if (!parseTbsList(context, tbs, crl))
        return false;
    Algorithm outer;
    if (!parseAlgorithm(context, algorithm, &outer))
        return false;
    if (!tuzBytesViewEqual(outer.view.Raw, crl->TbsSignature.Raw))
        return fail(context, X509_ERROR_ALGORITHM, "TBS and outer CRL signature AlgorithmIdentifier differ",
                    algorithm.Raw.Data);
    crl->SignatureAlgorithm = outer.view;
    if (!isUniversal(signature, XASN1_BIT_STRING) || signature.Value.Data[0] != 0 || signature.Value.Size < 2)
        return fail(context, X509_ERROR_SIGNATURE, "CRL signature must be a nonempty octet-aligned BIT STRING",
                    signature.Raw.Data);
    crl->Signature = xbytesview{signature.Value.Data + 1, signature.Value.Size - 1};
    return true;
}

/* The CRL's extension with its criticality rule applied; DONE when absent. */
xx509result crlExtension(const xx509crl &crl, const Context &context, const uint8_t (&oid)[3], bool critical,
                         int32_t code, cstr criticality, Extension *out)
{
    if (!tuzBytesViewValid(crl.Extensions)) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    xx509result r = findInExtensions(context, crl.Extensions, oid, sizeof oid, out);
    if (r == X509_VALUE && out->critical != critical) {
        fail(context, code, criticality, out->raw.Data);
        return X509_ERROR;
    }
    return r;
}

xx509result entryExtension(const xx509crlentry &entry, const Context &context, const uint8_t (&oid)[3], bool critical,
                           int32_t code, cstr criticality, Extension *out)
{
    if (!tuzBytesViewValid(entry.Extensions) || !tuzBytesViewValid(entry.Raw)) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    xx509result r = findInExtensions(context, entry.Extensions, oid, sizeof oid, out);
    if (r == X509_VALUE && out->critical != critical) {
        fail(context, code, criticality, out->raw.Data);
        return X509_ERROR;
    }
    return r;
}

/* A non-negative INTEGER as its magnitude, any length. */
bool decodeNumber(const Context &context, xbytesview der, xbytesview *out)
{
    xdervalue v;
    if (!standalone(context, der, X509_ERROR_CRL_NUMBER, "CRL number is not one canonical non-negative DER INTEGER",
                    &v))
        return false;
    xbytesview magnitude;
    if (!tuzDerUnsigned(&v, &magnitude))
        return fail(context, X509_ERROR_CRL_NUMBER, "CRL number is not a non-negative DER INTEGER", v.Raw.Data, true);
    *out = magnitude;
    return true;
}

bool decodeReason(const Context &context, xbytesview der, xx509crlreason *out)
{
    xdervalue v;
    if (!standalone(context, der, X509_ERROR_CRL_REASON, "CRLReason is not one canonical DER ENUMERATED", &v))
        return false;
    uint8_t n = v.Value.Size == 1 ? v.Value.Data[0] : 0xFF;
    if (!isUniversal(v, XASN1_ENUMERATED) || n == 7 || n > 10)
        return fail(context, X509_ERROR_CRL_REASON, "CRLReason contains an undefined protocol value", v.Raw.Data);
    *out = static_cast<xx509crlreason>(n);
    return true;
}

bool decodeInvalidityDate(const Context &context, xbytesview der, xtime *out)
{
    xdervalue v;
    if (!standalone(context, der, X509_ERROR_CRL_INVALIDITY_DATE,
                    "InvalidityDate is not one canonical DER GeneralizedTime", &v))
        return false;
    if (!isUniversal(v, XASN1_GENERALIZED_TIME)) {
        fail(context, X509_ERROR_TIME, "X.509 field must use GeneralizedTime", v.Raw.Data);
        return fail(context, X509_ERROR_CRL_INVALIDITY_DATE, "InvalidityDate is not a valid GeneralizedTime",
                    v.Raw.Data, true);
    }
    if (!parseTime(context, v, out))
        return fail(context, X509_ERROR_CRL_INVALIDITY_DATE, "InvalidityDate is not a valid GeneralizedTime",
                    v.Raw.Data, true);
    return true;
}

/* One identifier octet and a definite length of at most four octets, all
 * within [p, end): the content start and the item's end. */
inline bool tlvHeader(const uint8_t *p, const uint8_t *end, uint8_t tag, const uint8_t **content, const uint8_t **next)
{
    if (end - p < 2 || p[0] != tag)
        return false;
    size_t length = p[1], header = 2;
    if (length & 0x80) {
        size_t octets = length & 0x7F;
        if (octets == 0 || octets > 4 || (size_t)(end - p) < 2 + octets)
            return false;
        length = core::loadBeN(p + 2, octets);
        header += octets;
    }
    if ((size_t)(end - p) - header < length)
        return false;
    *content = p + header;
    *next = p + header + length;
    return true;
}

bool validCrl(const xx509crl *crl)
{
    return crl && tuzBytesViewValid(crl->Raw) && tuzBytesViewValid(crl->Revoked) &&
           tuzBytesViewValid(crl->Extensions);
}

bool validEntry(const xx509crlentry *entry)
{
    return entry && tuzBytesViewValid(entry->Raw) && tuzBytesViewValid(entry->Extensions);
}

bool decodeIssuingPoint(const Context &context, xbytesview der, xx509issuingpoint *out)
{
    constexpr cstr kInvalid = "IssuingDistributionPoint has invalid fields, defaults or scope";
    xdervalue v;
    if (!standalone(context, der, X509_ERROR_CRL_ISSUING_POINT,
                    "IssuingDistributionPoint is not one canonical DER sequence", &v))
        return false;
    if (!isSequence(v) || v.Value.Size == 0)
        return fail(context, X509_ERROR_CRL_ISSUING_POINT, kInvalid, v.Raw.Data);
    xx509issuingpoint point{};
    xdercursor c = enter(v);
    xdervalue item;
    int previous = -1;
    while (next(c, &item)) {
        int number = (int)item.Tag.Number;
        if (item.Tag.Class != XASN1_CONTEXT || number > 5 || number <= previous)
            return fail(context, X509_ERROR_CRL_ISSUING_POINT, kInvalid, item.Raw.Data);
        previous = number;
        if (number == 0) {
            if (!item.Tag.Constructed)
                return fail(context, X509_ERROR_CRL_ISSUING_POINT, kInvalid, item.Raw.Data);
            if (!distributionName(context, item, &point.DistributionPoint))
                return fail(context, X509_ERROR_CRL_ISSUING_POINT, kInvalid, item.Raw.Data, true);
            point.HasDistributionPoint = true;
            continue;
        }
        if (number == 3) {
            if (!reasonFlags(item, &point.Reasons))
                return fail(context, X509_ERROR_CRL_ISSUING_POINT, kInvalid, item.Raw.Data);
            point.HasReasons = true;
            continue;
        }
        // A BOOLEAN written out must be TRUE: DER omits the DEFAULT FALSE.
        if (item.Tag.Constructed || item.Value.Size != 1 || item.Value.Data[0] != 0xFF)
            return fail(context, X509_ERROR_CRL_ISSUING_POINT, kInvalid, item.Raw.Data);
        (number == 1 ? point.OnlyUserCertificates
                     : number == 2 ? point.OnlyCaCertificates
                                   : number == 4 ? point.Indirect : point.OnlyAttributeCertificates) = true;
    }
    if (point.OnlyUserCertificates + point.OnlyCaCertificates + point.OnlyAttributeCertificates > 1)
        return fail(context, X509_ERROR_CRL_ISSUING_POINT, kInvalid, v.Raw.Data);
    *out = point;
    return true;
}

}  // namespace

}  // namespace tuz::x509

using namespace tuz::x509;

extern "C" {

bool tuzX509CrlParse(const void *der, size_t size, xx509crl *crl)
{
    if (!der || size == 0 || !crl) {
        tuzRaiseArgument();
        return false;
    }
    Context context{static_cast<const uint8_t *>(der), size, kParse};
    if (!tuzDerValidate(der, size))
        return fail(context, X509_ERROR_DER, "CRL is not one complete canonical DER value", nullptr, true);
    xx509crl view{};
    if (!parseList(context, &view))
        return false;
    *crl = view;
    return true;
}

bool tuzX509CrlValidAt(const xx509crl *crl, xtime time)
{
    if (!crl) {
        tuzRaiseArgument();
        return false;
    }
    return crl->ThisUpdate <= time && (!crl->HasNextUpdate || time <= crl->NextUpdate);
}

bool tuzX509CrlEntryInit(const xx509crl *crl, xx509crlcursor *cursor)
{
    if (!validCrl(crl) || !cursor) {
        tuzRaiseArgument();
        return false;
    }
    xbytesview revoked = crl->Revoked;
    if (revoked.Size == 0) {
        *cursor = xx509crlcursor{xdercursor{revoked.Data, 0, 0}, crl->Version};
        return true;
    }
    tuz::der::Fault fault;
    xdervalue v;
    if (!tuz::der::parseItem(revoked.Data, revoked.Size, 0, &v, &fault) || v.Raw.Size != revoked.Size || !isSequence(v)) {
        tuzRaiseAt(XERR_PROTOCOL, TUZ_X509_DOMAIN, X509_ERROR_CRL_ENTRY, "x509-crl-entry-init",
                   "revokedCertificates view is not one DER sequence", UINT64_MAX, false);
        return false;
    }
    *cursor = xx509crlcursor{enter(v), crl->Version};
    return true;
}

xx509result tuzX509CrlEntryRead(xx509crlcursor *cursor, xx509crlentry *entry)
{
    if (!cursor || !entry || !validCursor(cursor->Items)) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    xdercursor c = cursor->Items;
    if (c.Offset == c.Size)
        return X509_DONE;
    Context context{c.Data, c.Size, "x509-crl-entry-read"};
    xdervalue v;
    // A hand-made cursor gets the whole rule; entries of a parsed CRL pass it again cheaply.
    if (!readItem(context, c, &v, X509_ERROR_CRL_ENTRY, kBadEntry) ||
        !requireDer(context, v.Raw, X509_ERROR_CRL_ENTRY, kBadEntry, v.Raw.Data))
        return X509_ERROR;
    xx509crlentry parsed;
    if (!parseEntry(context, v, cursor->Version, &parsed))
        return X509_ERROR;
    *entry = parsed;
    cursor->Items = c;
    return X509_VALUE;
}

xx509result tuzX509CrlFind(const xx509crl *crl, xbytesview serial, xx509crlentry *entry)
{
    if (!validCrl(crl) || !serial.Data || serial.Size == 0) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    xx509crlcursor cursor;
    if (!tuzX509CrlEntryInit(crl, &cursor))
        return X509_ERROR;
    if (cursor.Items.Size == 0)
        return X509_DONE;
    // Only each entry's header and serial are read, bounds-checked but not
    // re-validated: a parsed CRL's entries were checked whole, and a match
    // with an output goes through the full entry rule.
    const uint8_t *p = cursor.Items.Data + cursor.Items.Offset, *end = cursor.Items.Data + cursor.Items.Size;
    while (p < end) {
        const uint8_t *content, *next, *number, *after;
        if (!tlvHeader(p, end, 0x30, &content, &next) || !tlvHeader(content, next, 0x02, &number, &after)) {
            tuzRaiseAt(XERR_PROTOCOL, TUZ_X509_DOMAIN, X509_ERROR_CRL_ENTRY, "x509-crl-find", kBadEntry,
                       (uint64_t)(p - cursor.Items.Data), false);
            return X509_ERROR;
        }
        if ((size_t)(after - number) == serial.Size && memcmp(number, serial.Data, serial.Size) == 0) {
            if (!entry)
                return X509_VALUE;
            xx509crlcursor single{xdercursor{cursor.Items.Data, cursor.Items.Size, (size_t)(p - cursor.Items.Data)},
                                  crl->Version};
            return tuzX509CrlEntryRead(&single, entry);
        }
        p = next;
    }
    return X509_DONE;
}

xx509result tuzX509CrlRevokes(const xx509crl *crl, const xx509cert *cert, xx509crlentry *entry)
{
    if (!cert) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    return tuzX509CrlFind(crl, cert->Serial, entry);
}

bool tuzX509CrlNumberParse(xbytesview der, xbytesview *number)
{
    if (!number || !tuzBytesViewValid(der)) {
        tuzRaiseArgument();
        return false;
    }
    return decodeNumber(Context{der.Data, der.Size, "x509-crl-number"}, der, number);
}

xx509result tuzX509CrlNumber(const xx509crl *crl, xbytesview *number)
{
    if (!validCrl(crl) || !number) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    Context context = crlContext(*crl, "x509-crl-number");
    Extension e;
    xx509result r =
        crlExtension(*crl, context, kCrlNumber, false, X509_ERROR_CRL_NUMBER, "CRLNumber must be non-critical", &e);
    if (r != X509_VALUE)
        return r;
    return decodeNumber(context, e.value, number) ? X509_VALUE : X509_ERROR;
}

xx509result tuzX509CrlDeltaBase(const xx509crl *crl, xbytesview *number)
{
    if (!validCrl(crl) || !number) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    Context context = crlContext(*crl, "x509-crl-delta");
    Extension e;
    xx509result r = crlExtension(*crl, context, kDeltaIndicator, true, X509_ERROR_CRL_NUMBER,
                                 "DeltaCRLIndicator must be critical", &e);
    if (r != X509_VALUE)
        return r;
    return decodeNumber(context, e.value, number) ? X509_VALUE : X509_ERROR;
}

xx509result tuzX509CrlAuthorityKeyId(const xx509crl *crl, xx509authoritykeyid *keyId)
{
    if (!validCrl(crl) || !keyId) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    Context context = crlContext(*crl, "x509-crl-authority-key-id");
    Extension e;
    xx509result r = crlExtension(*crl, context, kAuthorityKeyId, false, X509_ERROR_KEY_IDENTIFIER,
                                 "CRL AuthorityKeyIdentifier must be non-critical", &e);
    if (r != X509_VALUE)
        return r;
    return decodeAuthorityKeyId(context, e.value, keyId) ? X509_VALUE : X509_ERROR;
}

bool tuzX509IssuingPointParse(xbytesview der, xx509issuingpoint *point)
{
    if (!point || !tuzBytesViewValid(der)) {
        tuzRaiseArgument();
        return false;
    }
    return decodeIssuingPoint(Context{der.Data, der.Size, "x509-crl-issuing-point"}, der, point);
}

xx509result tuzX509CrlIssuingPoint(const xx509crl *crl, xx509issuingpoint *point)
{
    if (!validCrl(crl) || !point) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    Context context = crlContext(*crl, "x509-crl-issuing-point");
    Extension e;
    xx509result r = crlExtension(*crl, context, kIssuingPoint, true, X509_ERROR_CRL_ISSUING_POINT,
                                 "IssuingDistributionPoint must be critical", &e);
    if (r != X509_VALUE)
        return r;
    return decodeIssuingPoint(context, e.value, point) ? X509_VALUE : X509_ERROR;
}

xx509result tuzX509CrlFreshest(const xx509crl *crl, xx509distributioncursor *cursor)
{
    if (!validCrl(crl) || !cursor) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    Context context = crlContext(*crl, "x509-crl-freshest");
    Extension e, delta;
    xx509result r = crlExtension(*crl, context, kFreshestCrl, false, X509_ERROR_DISTRIBUTION_POINT,
                                 "CRL FreshestCRL must be non-critical", &e);
    if (r != X509_VALUE)
        return r;
    xx509result isDelta = findInExtensions(context, crl->Extensions, kDeltaIndicator, sizeof kDeltaIndicator, &delta);
    if (isDelta == X509_ERROR)
        return X509_ERROR;
    if (isDelta == X509_VALUE) {
        fail(context, X509_ERROR_DISTRIBUTION_POINT, "FreshestCRL must not appear in a delta CRL", e.raw.Data);
        return X509_ERROR;
    }
    xx509distributioncursor points;
    if (!initDistribution(context, e.value, &points))
        return X509_ERROR;
    xx509distributioncursor walk = points;
    xx509distributionpoint point;
    xx509result step;
    while ((step = tuzX509DistributionRead(&walk, &point)) == X509_VALUE)
        if (!point.HasName || point.HasReasons || point.HasIssuer) {
            fail(context, X509_ERROR_DISTRIBUTION_POINT, "CRL FreshestCRL points may contain only a distribution name",
                 point.Raw.Data);
            return X509_ERROR;
        }
    if (step == X509_ERROR)
        return X509_ERROR;
    *cursor = points;
    return X509_VALUE;
}

bool tuzX509CrlReasonParse(xbytesview der, xx509crlreason *reason)
{
    if (!reason || !tuzBytesViewValid(der)) {
        tuzRaiseArgument();
        return false;
    }
    return decodeReason(Context{der.Data, der.Size, "x509-crl-reason"}, der, reason);
}

xx509result tuzX509CrlEntryReason(const xx509crlentry *entry, xx509crlreason *reason)
{
    if (!validEntry(entry) || !reason) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    Context context = entryContext(*entry, "x509-crl-entry-reason");
    Extension e;
    xx509result r = entryExtension(*entry, context, kReasonCode, false, X509_ERROR_CRL_REASON,
                                   "Reason Code must be non-critical", &e);
    if (r != X509_VALUE)
        return r;
    return decodeReason(retag(context, "x509-crl-reason"), e.value, reason) ? X509_VALUE : X509_ERROR;
}

bool tuzX509CrlInvalidityDateParse(xbytesview der, xtime *time)
{
    if (!time || !tuzBytesViewValid(der)) {
        tuzRaiseArgument();
        return false;
    }
    return decodeInvalidityDate(Context{der.Data, der.Size, "x509-crl-invalidity-date"}, der, time);
}

xx509result tuzX509CrlEntryInvalidityDate(const xx509crlentry *entry, xtime *time)
{
    if (!validEntry(entry) || !time) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    Context context = entryContext(*entry, "x509-crl-entry-invalidity-date");
    Extension e;
    xx509result r = entryExtension(*entry, context, kInvalidityDate, false, X509_ERROR_CRL_INVALIDITY_DATE,
                                   "Invalidity Date must be non-critical", &e);
    if (r != X509_VALUE)
        return r;
    return decodeInvalidityDate(retag(context, "x509-crl-invalidity-date"), e.value, time) ? X509_VALUE : X509_ERROR;
}

xx509result tuzX509CrlEntryIssuer(const xx509crlentry *entry, xx509gencursor *cursor)
{
    if (!validEntry(entry) || !cursor) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    Context context = entryContext(*entry, "x509-crl-entry-issuer");
    Extension e;
    xx509result r = entryExtension(*entry, context, kCertificateIssuer, true, X509_ERROR_CRL_CERTIFICATE_ISSUER,
                                   "Certificate Issuer must be critical", &e);
    if (r != X509_VALUE)
        return r;
    return initGeneralNames(context, e.value, cursor) ? X509_VALUE : X509_ERROR;
}

bool tuzX509CrlVerifyKey(const xx509crl *crl, const xx509pubkey *key)
{
    if (!crl || !key || !crl->Tbs.Data || crl->Tbs.Size == 0 || !crl->Signature.Data || crl->Signature.Size == 0 ||
        !tuzBytesViewValid(crl->SignatureAlgorithm.Parameters)) {
        tuzRaiseArgument();
        return false;
    }
    return publish(verifyCrl(*crl, *key), X509_ERROR_SIGNATURE, "x509-crl-verify");
}

bool tuzX509CrlVerify(const xx509crl *crl, const xx509cert *issuer)
{
    if (!crl || !issuer) {
        tuzRaiseArgument();
        return false;
    }
    xx509pubkey key;
    if (!tuzX509PublicKey(issuer, &key))
        return false;
    return tuzX509CrlVerifyKey(crl, &key);
}

}  // extern "C"
