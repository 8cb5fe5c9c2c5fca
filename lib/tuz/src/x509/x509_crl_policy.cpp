/* CRL policy: validation of a parsed CRL against its signer (names,
 * currency with skew, cRLSign, key identifiers, numbers, delta and scope
 * extensions, signature, critical extensions, every entry), the revocation
 * check of one certificate within the CRL's scope (issuing point,
 * distribution points, reasons, indirect entries), complete and delta sets,
 * and the merger of partitioned answers. Only borrowed views are kept. */
#include "asn1/der_internal.h"
#include "core/error_internal.h"
#include "x509/x509_internal.h"

namespace tuz::x509 {

namespace {

using namespace crloid;

constexpr cstr kPolicy = "x509-crl-policy";
// Low six bits. wellFormedConfig rejects a config with a bit outside this mask, so a new flag
// needs the mask widened or its callers get an argument error.
constexpr uint32_t kKnownFlags = 0x3F;

// Raises a protocol error in the X509 domain and returns false, so a bool check can raise and
// leave with one `return refuse(...)`. Functions that return xx509result must call it and then
// return X509_ERROR themselves. wrapCurrent is passed as true where a lower call has already
// raised an error that the new one should enclose.
bool refuse(int32_t code, cstr message, bool wrapCurrent = false)
{
    tuzRaiseAt(XERR_PROTOCOL, TUZ_X509_DOMAIN, code, kPolicy, message, UINT64_MAX, wrapCurrent);
    return false;
}

// Besides unknown bits, this rejects a combination that makes no sense:
// X509_CRL_REQUIRE_KEY_IDENTIFIER asks for a field inside AuthorityKeyIdentifier, so it must come
// with X509_CRL_REQUIRE_AUTHORITY_KEY_ID. Without that rule, a CRL lacking the whole extension
// would pass checkAuthority although its key identifier was demanded.
bool wellFormedConfig(const xx509crlconfig &c)
{
    return !(c.Flags & ~kKnownFlags) &&
           (!(c.Flags & X509_CRL_REQUIRE_KEY_IDENTIFIER) || (c.Flags & X509_CRL_REQUIRE_AUTHORITY_KEY_ID));
}

// Taking the array by reference keeps its length in the type, so sizeof gives 3 and not the size
// of a pointer. An OID of another encoded length needs its own overload.
bool sameOid(xbytesview oid, const uint8_t (&known)[3]) { return sameBytes(oid, known, sizeof known); }

/* Unsigned big-endian magnitudes of any length, leading zero octets ignored. */
int compareNumbers(xbytesview a, xbytesview b)
{
    // Stripping zeros first lets the sizes decide. 00 80 against 7F becomes 80 against 7F and
    // gives 1; 01 00 against FF gives 1 on length alone. A value of zero shrinks to an empty view,
    // so 00 and 00 00 compare equal.
    while (a.Size && a.Data[0] == 0)
        a = xbytesview{a.Data + 1, a.Size - 1};
    while (b.Size && b.Data[0] == 0)
        b = xbytesview{b.Data + 1, b.Size - 1};
    if (a.Size != b.Size)
        return a.Size < b.Size ? -1 : 1;
    // memcmp is skipped for two zeros, whose views are empty by now. Its result may be any
    // positive or negative number, so the next line reduces it to -1, 0 or 1.
    int c = a.Size ? memcmp(a.Data, b.Data, a.Size) : 0;
    return (c > 0) - (c < 0);
}

/* A critical extension the validator does not handle goes to the caller's procedure. */
bool askCaller(const xx509crl &crl, const xx509crlentry *entry, const xx509ext &ext, const xx509crlconfig &config)
{
    cstr unsupported =
        entry ? "CRL entry contains an unsupported critical extension" : "CRL contains an unsupported critical extension";
    // With no callback, an unhandled critical extension refuses the CRL. Ignoring it would drop a
    // restriction that the CRL's issuer marked as mandatory.
    if (!config.Critical)
        return refuse(X509_ERROR_CRITICAL_EXTENSION, unsupported);
    int32_t answer;
    bool raised;
    {
        // The inner block ends the lifetime of aside before refuse can raise anything, so the
        // callback's error handling is finished by the time a new error is made.
        TuzErrorAside aside;
        answer = tuzEnumRaw(config.Critical(&crl, entry, &ext, config.UserData));
        raised = answer == X509_ERROR && !aside.keepRaised();
    }
    // X509_VALUE is the one answer that accepts the extension. X509_DONE, or a number outside the
    // enum, falls through to the same refusal as having no callback.
    if (answer == X509_VALUE)
        return true;
    if (answer == X509_ERROR)
        return refuse(X509_ERROR_CRITICAL_EXTENSION, "custom critical CRL extension processing failed", raised);
    return refuse(X509_ERROR_CRITICAL_EXTENSION, unsupported);
}

/* The AuthorityKeyIdentifier must name the signer (step 5). */
bool checkAuthority(const xx509crl &crl, const xx509cert &issuer, uint32_t flags, bool *has)
{
    xx509authoritykeyid id;
    xx509result r = tuzX509CrlAuthorityKeyId(&crl, &id);
    if (r == X509_ERROR)
        return false;
    *has = r == X509_VALUE;
    // Absence passes unless the flag demands the extension; id holds nothing usable here, so the
    // function has to leave before the checks below.
    if (r == X509_DONE)
        return !(flags & X509_CRL_REQUIRE_AUTHORITY_KEY_ID) ||
               refuse(X509_ERROR_CRL_POLICY, "CRL does not contain AuthorityKeyIdentifier");
    if ((flags & X509_CRL_REQUIRE_KEY_IDENTIFIER) && !id.HasKeyId)
        return refuse(X509_ERROR_CRL_POLICY, "CRL AuthorityKeyIdentifier does not use keyIdentifier");
    if (id.HasKeyId) {
        xbytesview subjectId;
        r = tuzX509SubjectKeyId(&issuer, &subjectId);
        if (r == X509_ERROR)
            return false;
        // A mismatch is refused whatever the flags say. A signer without SubjectKeyIdentifier
        // gives nothing to compare, so that case is an error only under
        // X509_CRL_REQUIRE_KEY_IDENTIFIER.
        if (r == X509_VALUE && !tuzBytesViewEqual(subjectId, id.KeyId))
            return refuse(X509_ERROR_CRL_POLICY, "CRL keyIdentifier does not match issuer SubjectKeyIdentifier");
        if (r == X509_DONE && (flags & X509_CRL_REQUIRE_KEY_IDENTIFIER))
            return refuse(X509_ERROR_CRL_POLICY, "CRL issuer certificate does not contain SubjectKeyIdentifier");
    }
    if (id.HasIssuer) {
        bool named = false;
        xx509genname name;
        // Looks for a directoryName equal to the signer's own Issuer, not its Subject, because
        // issuer and serial together identify the signer's certificate. Other name types are
        // skipped. The serial is compared after the loop, so a matching name with a different
        // serial is still refused.
        while ((r = tuzX509GeneralNameRead(&id.Issuer, &name)) == X509_VALUE && !named) {
            if (name.Type != X509_NAME_DIRECTORY)
                continue;
            xx509result equal = tuzX509NameEqual(name.Value, issuer.Issuer);
            if (equal == X509_ERROR)
                return false;
            named = equal == X509_VALUE;
        }
        if (r == X509_ERROR)
            return false;
        if (!named || !tuzBytesViewEqual(id.Serial, issuer.Serial))
            return refuse(X509_ERROR_CRL_POLICY, "CRL authority issuer and serial do not identify the signer");
    }
    return true;
}

/* Step 10 and 11: a known scheme, SHA-1 only by policy, then the signature. */
bool checkSignature(const xx509crl &crl, const xx509cert &issuer, uint32_t flags)
{
    constexpr cstr kUnsupported = "CRL uses an unsupported signature algorithm";
    xx509signature scheme;
    // parseScheme has two ways to fail: X509_ERROR comes with an error that is wrapped, X509_DONE
    // without one. Both end in the same message.
    switch (parseScheme(crl.SignatureAlgorithm, &scheme)) {
    case X509_ERROR:
        return refuse(X509_ERROR_SIGNATURE, kUnsupported, true);
    case X509_DONE:
        return refuse(X509_ERROR_SIGNATURE, kUnsupported);
    default:
        break;
    }
    // Tested before the verification, so a SHA-1 CRL is turned away without any key operation
    // unless the caller opted in.
    if (scheme.Hash == X509_HASH_SHA1 && !(flags & X509_CRL_ALLOW_SHA1))
        return refuse(X509_ERROR_SIGNATURE, "CRL uses SHA-1 without explicit legacy policy");
    if (!tuzX509CrlVerify(&crl, &issuer))
        return refuse(X509_ERROR_SIGNATURE, "CRL signature verification failed", true);
    return true;
}

/* Step 12: critical CRL extensions beyond the two the check itself applies. */
bool checkCriticalExtensions(const xx509crl &crl, const xx509crlconfig &config)
{
    xx509extcursor cursor;
    xx509ext ext;
    if (!tuzX509ExtensionListInit(crl.Extensions, &cursor))
        return false;
    xx509result r;
    while ((r = tuzX509ExtensionRead(&cursor, &ext)) == X509_VALUE) {
        if (!ext.Critical || sameOid(ext.Oid, kDeltaIndicator) || sameOid(ext.Oid, kIssuingPoint))
            continue;
        if (!askCaller(crl, nullptr, ext, config))
            return false;
    }
    return r == X509_DONE;
}

/* Step 13: every entry's extensions. */
bool checkEntries(const xx509crl &crl, bool delta, bool indirect, const xx509crlconfig &config)
{
    xx509crlcursor cursor;
    xx509crlentry entry;
    if (!tuzX509CrlEntryInit(&crl, &cursor))
        return false;
    xx509result r;
    while ((r = tuzX509CrlEntryRead(&cursor, &entry)) == X509_VALUE) {
        if (entry.Extensions.Size == 0)
            continue;
        xx509crlreason reason;
        xtime when;
        xx509gencursor names;
        xx509result step = tuzX509CrlEntryReason(&entry, &reason);
        if (step == X509_ERROR)
            return false;
        // removeFromCRL takes an entry off an earlier complete list, so it has no meaning in a
        // complete CRL. tuzX509CrlSetCheck relies on this: an answer from the base cannot be
        // X509_REVOCATION_REMOVED.
        if (step == X509_VALUE && reason == X509_CRL_REASON_REMOVE && !delta)
            return refuse(X509_ERROR_CRL_DELTA, "removeFromCRL may appear only in a delta CRL");
        if (tuzX509CrlEntryInvalidityDate(&entry, &when) == X509_ERROR)
            return false;
        step = tuzX509CrlEntryIssuer(&entry, &names);
        if (step == X509_ERROR)
            return false;
        if (step == X509_VALUE) {
            bool directory = false;
            xx509genname name;
            // The list is read to its end even after a directoryName was found, so that a
            // malformed name further on is still noticed.
            while ((step = tuzX509GeneralNameRead(&names, &name)) == X509_VALUE)
                directory = directory || name.Type == X509_NAME_DIRECTORY;
            if (step == X509_ERROR)
                return false;
            // Refusing CertificateIssuer in a direct CRL is what lets findEntry search such a CRL
            // by serial alone.
            if (!directory || !indirect)
                return refuse(X509_ERROR_CRL_CERTIFICATE_ISSUER,
                              "CertificateIssuer requires an indirect CRL and directoryName");
        }
        xx509extcursor extensions;
        xx509ext ext;
        if (!tuzX509ExtensionListInit(entry.Extensions, &extensions))
            return false;
        // A second pass over the same extensions, this time for criticality. The three types
        // decoded above are exempt; other critical ones go to the caller along with the entry they
        // belong to.
        while ((step = tuzX509ExtensionRead(&extensions, &ext)) == X509_VALUE) {
            if (!ext.Critical || sameOid(ext.Oid, kReasonCode) || sameOid(ext.Oid, kInvalidityDate) ||
                sameOid(ext.Oid, kCertificateIssuer))
                continue;
            if (!askCaller(crl, &entry, ext, config))
                return false;
        }
        if (step == X509_ERROR)
            return false;
    }
    return r == X509_DONE;
}

// Runs the checks in order and stops at the first failure, with the cheap comparisons ahead of the
// signature. The result is built in a local record and copied to out at the very end, so a refused
// CRL leaves the caller's record untouched. The record points at crl and issuer, which therefore
// must outlive it.
bool validate(const xx509crl &crl, const xx509cert &issuer, const xx509crlconfig &config, xx509crlvalid *out)
{
    uint32_t flags = config.Flags;
    xx509result r = tuzX509NameEqual(crl.Issuer, issuer.Subject);
    if (r == X509_ERROR)
        return false;
    if (r == X509_DONE)
        return refuse(X509_ERROR_ISSUER, "CRL issuer Name does not match signer certificate Subject");
    if ((flags & X509_CRL_REQUIRE_NEXT_UPDATE) && !crl.HasNextUpdate)
        return refuse(X509_ERROR_CRL_POLICY, "CRL does not contain nextUpdate");
    // Differences in unsigned arithmetic: any two xtime values are at most 2^64 apart.
    bool early = config.Time < crl.ThisUpdate && (uint64_t)crl.ThisUpdate - (uint64_t)config.Time > config.Skew;
    // The skew widens both ends and its limit is inclusive. With NextUpdate 1000 and Skew 300, a
    // policy time of 1300 is accepted and 1301 is late. The ordering test comes first because the
    // unsigned difference would wrap to a huge value if the policy time were the smaller one.
    bool late = crl.HasNextUpdate && config.Time > crl.NextUpdate &&
                (uint64_t)config.Time - (uint64_t)crl.NextUpdate > config.Skew;
    if (early || late)
        return refuse(X509_ERROR_TIME, "CRL is not current at the policy time");

    uint16_t usage;
    r = tuzX509KeyUsage(&issuer, &usage);
    if (r == X509_ERROR)
        return false;
    // A KeyUsage that is present must allow CRL signing regardless of flags; the flag governs only
    // whether the extension may be missing.
    if (r == X509_VALUE && !(usage & X509_USAGE_CRL_SIGN))
        return refuse(X509_ERROR_CRL_POLICY, "CRL issuer certificate is not authorized for cRLSign");
    if (r == X509_DONE && (flags & X509_CRL_REQUIRE_KEY_USAGE))
        return refuse(X509_ERROR_CRL_POLICY, "CRL issuer certificate does not contain KeyUsage");

    xx509crlvalid valid{};
    valid.Crl = &crl;
    valid.Issuer = &issuer;
    if (!checkAuthority(crl, issuer, flags, &valid.HasAuthorityKeyId))
        return false;

    r = tuzX509CrlNumber(&crl, &valid.Number);
    if (r == X509_ERROR)
        return false;
    valid.HasNumber = r == X509_VALUE;
    if (!valid.HasNumber && (flags & X509_CRL_REQUIRE_NUMBER))
        return refuse(X509_ERROR_CRL_NUMBER, "CRL does not contain CRLNumber");
    r = tuzX509CrlDeltaBase(&crl, &valid.BaseNumber);
    if (r == X509_ERROR)
        return false;
    valid.Delta = r == X509_VALUE;
    // A delta describes changes from BaseNumber up to Number, so Number has to be larger. A delta
    // without a number is refused even when X509_CRL_REQUIRE_NUMBER is off, since there would be
    // nothing to compare.
    if (valid.Delta && (!valid.HasNumber || compareNumbers(valid.Number, valid.BaseNumber) <= 0))
        return refuse(X509_ERROR_CRL_DELTA, "delta CRL requires a CRLNumber greater than BaseCRLNumber");

    r = tuzX509CrlIssuingPoint(&crl, &valid.IssuingPoint);
    if (r == X509_ERROR)
        return false;
    valid.HasIssuingPoint = r == X509_VALUE;
    if (valid.HasIssuingPoint && valid.IssuingPoint.HasReasons &&
        (valid.IssuingPoint.Reasons & X509_CRL_REASON_FLAG_UNUSED))
        return refuse(X509_ERROR_CRL_SCOPE, "IssuingDistributionPoint uses the reserved ReasonFlags bit");
    xx509distributioncursor freshest;
    // The cursor is not used afterwards. The call is there so that a malformed extension refuses
    // the CRL.
    if (tuzX509CrlFreshest(&crl, &freshest) == X509_ERROR)
        return false;

    // The short circuit matters: the caller's Critical callback runs only after the signature has
    // verified. checkEntries comes last because it walks the whole list and needs the delta and
    // indirect properties found above.
    if (!checkSignature(crl, issuer, flags) || !checkCriticalExtensions(crl, config) ||
        !checkEntries(crl, valid.Delta, valid.HasIssuingPoint && valid.IssuingPoint.Indirect, config))
        return false;

    Context context{crl.Raw.Data, crl.Raw.Size, kPolicy};
    Extension e;
    // Keeps the raw extension values so that tuzX509CrlSetInit can compare two CRLs byte for byte.
    // An absent extension leaves its view empty from the initialisation of valid.
    if (valid.HasAuthorityKeyId && findInExtensions(context, crl.Extensions, kAuthorityKeyId, 3, &e) == X509_VALUE)
        valid.AuthorityKeyIdDer = e.value;
    if (valid.HasIssuingPoint && findInExtensions(context, crl.Extensions, kIssuingPoint, 3, &e) == X509_VALUE)
        valid.IssuingPointDer = e.value;
    *out = valid;
    return true;
}

/* Some entry of two GeneralNames lists is byte-identical; the cursors are copies. */
xx509result shareName(xx509gencursor a, xx509gencursor b)
{
    xx509genname left, right;
    xx509result r;
    while ((r = tuzX509GeneralNameRead(&a, &left)) == X509_VALUE) {
        // The inner list restarts from b for each name of a, which is why walk is a fresh copy.
        // The cost is the product of the two lengths.
        xx509gencursor walk = b;
        xx509result s;
        while ((s = tuzX509GeneralNameRead(&walk, &right)) == X509_VALUE)
            if (tuzBytesViewEqual(left.Raw, right.Raw))
                return X509_VALUE;
        if (s == X509_ERROR)
            return X509_ERROR;
    }
    return r;
}

/* A directoryName of the list is byte-identical to the Name TLV. */
xx509result namesDirectory(xx509gencursor names, xbytesview name)
{
    xx509genname item;
    xx509result r;
    while ((r = tuzX509GeneralNameRead(&names, &item)) == X509_VALUE)
        if (item.Type == X509_NAME_DIRECTORY && tuzBytesViewEqual(item.Value, name))
            return X509_VALUE;
    return r;
}

/* A directoryName equal byte for byte to the issuer's Name followed by one
 * more RDN: the full form of a name relative to that issuer. */
bool expands(xbytesview name, xbytesview issuer, xbytesview rdn)
{
    tuz::der::Fault fault;
    xdervalue full, base;
    if (!tuz::der::parseItem(name.Data, name.Size, 0, &full, &fault) ||
        !tuz::der::parseItem(issuer.Data, issuer.Size, 0, &base, &fault))
        return false;
    // Six bytes fit the longest header: the SET tag, one length byte and up to four length octets.
    // An rdn of 20 bytes gives 31 14; one of 300 bytes (0x012C) gives 31 82 01 2C and headerSize
    // 4. DER allows just the shortest length form, so a byte comparison is enough.
    uint8_t header[6] = {0x31};
    size_t headerSize = 2;
    if (rdn.Size < 128) {
        header[1] = (uint8_t)rdn.Size;
    } else {
        size_t octets = 0;
        for (size_t n = rdn.Size; n; n >>= 8)
            ++octets;
        if (octets > 4)
            return false;
        header[1] = (uint8_t)(0x80 | octets);
        for (size_t i = 0; i < octets; ++i)
            header[2 + i] = (uint8_t)(rdn.Size >> (8 * (octets - 1 - i)));
        headerSize = 2 + octets;
    }
    xbytesview rest = full.Value;
    size_t head = base.Value.Size;
    // The total size is compared first, which keeps the memcmp calls behind it inside rest. The
    // zero tests avoid calling memcmp for an issuer with no RDNs or an empty rdn.
    return rest.Size == head + headerSize + rdn.Size && (head == 0 || memcmp(rest.Data, base.Value.Data, head) == 0) &&
           memcmp(rest.Data + head, header, headerSize) == 0 &&
           (rdn.Size == 0 || memcmp(rest.Data + head + headerSize, rdn.Data, rdn.Size) == 0);
}

/* Some directoryName of the list is the issuer's Name extended by the RDN. */
xx509result expandsIn(xx509gencursor names, xbytesview issuer, xbytesview rdn)
{
    xx509genname item;
    xx509result r;
    while ((r = tuzX509GeneralNameRead(&names, &item)) == X509_VALUE)
        if (item.Type == X509_NAME_DIRECTORY && expands(item.Value, issuer, rdn))
            return X509_VALUE;
    return r;
}

/* Step 4c: the certificate's point against the CRL's issuing point name. A
 * name relative to the CRL issuer stands for that issuer's Name plus the
 * RDN, so it is compared with the full form's directoryNames. */
xx509result pointMatches(const xx509crlvalid &valid, const xx509distributionpoint &point)
{
    const xx509issuingpoint &idp = valid.IssuingPoint;
    if (!valid.HasIssuingPoint || !idp.HasDistributionPoint)
        return X509_VALUE;
    const xx509distributionname &name = idp.DistributionPoint;
    xbytesview issuer = valid.Crl->Issuer;
    bool idpRelative = name.Type == X509_DISTRIBUTION_RELATIVE_NAME;
    if (point.HasName) {
        bool pointRelative = point.Name.Type == X509_DISTRIBUTION_RELATIVE_NAME;
        // Two relative names share the same base, so comparing their RDNs alone suffices. When
        // just one side is relative, it is expanded and searched for in the other side's full
        // names.
        if (pointRelative && idpRelative)
            return tuzBytesViewEqual(point.Name.Value, name.Value) ? X509_VALUE : X509_DONE;
        if (pointRelative)
            return expandsIn(name.FullNames, issuer, point.Name.Value);
        if (idpRelative)
            return expandsIn(point.Name.FullNames, issuer, name.Value);
        return shareName(point.Name.FullNames, name.FullNames);
    }
    // A point without a name is identified by its issuer list, which takes the place of the full
    // names.
    if (idpRelative)
        return expandsIn(point.Issuer, issuer, name.Value);
    return shareName(point.Issuer, name.FullNames);
}

/* Step 4: the reasons the certificate's distribution points let this CRL cover. */
xx509result coveredByPoints(const xx509crlvalid &valid, const xx509cert &cert, bool sameIssuer, uint16_t crlReasons,
                            uint16_t *covered)
{
    xx509distributioncursor points;
    xx509result r = tuzX509CrlPoints(&cert, &points);
    if (r != X509_VALUE)
        return r;
    bool indirect = valid.HasIssuingPoint && valid.IssuingPoint.Indirect;
    xx509distributionpoint point;
    while ((r = tuzX509DistributionRead(&points, &point)) == X509_VALUE) {
        if (point.HasReasons && (point.Reasons & X509_CRL_REASON_FLAG_UNUSED)) {
            refuse(X509_ERROR_CRL_SCOPE, "CRLDistributionPoints uses the reserved ReasonFlags bit");
            return X509_ERROR;
        }
        xx509result usable = sameIssuer ? X509_VALUE : X509_DONE;
        // A point that names a CRL issuer is served by an indirect CRL from that issuer, so a
        // direct CRL is skipped for it even if sameIssuer holds. A point without one expects the
        // CRL to come from the certificate's issuer.
        if (point.HasIssuer)
            usable = indirect ? namesDirectory(point.Issuer, valid.Crl->Issuer) : X509_DONE;
        if (usable != X509_VALUE) {
            if (usable == X509_ERROR)
                return X509_ERROR;
            continue;
        }
        xx509result match = pointMatches(valid, point);
        if (match == X509_ERROR)
            return X509_ERROR;
        // Both sides may limit the reasons, so their intersection counts, and the results of
        // several points are joined. A point with 0x06 against a CRL with 0x0C adds 0x04. A point
        // without reasons stands for all of them.
        if (match == X509_VALUE)
            *covered |= (point.HasReasons ? point.Reasons : (uint16_t)X509_CRL_REASON_FLAG_ALL) & crlReasons;
    }
    return r == X509_DONE ? X509_VALUE : X509_ERROR;
}

/* Step 5: the issuing point's full name must name the certificate's issuer. */
xx509result issuerNamed(const xx509issuingpoint &idp, const xx509cert &cert)
{
    if (!idp.HasDistributionPoint)
        return X509_VALUE;
    if (idp.DistributionPoint.Type != X509_DISTRIBUTION_FULL_NAME)
        return X509_DONE;
    xx509gencursor alt;
    xx509result hasAlt = tuzX509IssuerAltName(&cert, &alt);
    if (hasAlt == X509_ERROR)
        return X509_ERROR;
    xx509gencursor names = idp.DistributionPoint.FullNames;
    xx509genname name;
    xx509result r;
    while ((r = tuzX509GeneralNameRead(&names, &name)) == X509_VALUE) {
        if (name.Type == X509_NAME_DIRECTORY) {
            xx509result equal = tuzX509NameEqual(name.Value, cert.Issuer);
            // Leaves the loop on a match or an error alike; X509_DONE goes on to the alternative
            // names.
            if (equal != X509_DONE)
                return equal;
        }
        if (hasAlt == X509_VALUE) {
            xx509gencursor walk = alt;
            xx509genname other;
            xx509result s;
            while ((s = tuzX509GeneralNameRead(&walk, &other)) == X509_VALUE)
                if (tuzBytesViewEqual(other.Raw, name.Raw))
                    return X509_VALUE;
            if (s == X509_ERROR)
                return X509_ERROR;
        }
    }
    return r;
}

/* Steps 6 to 8: the first entry that applies to the certificate. */
xx509result findEntry(const xx509crlvalid &valid, const xx509cert &cert, bool sameIssuer, uint16_t covered,
                      xx509revocation *out)
{
    const xx509crl &crl = *valid.Crl;
    xx509crlentry entry{};
    xx509result r;
    if (!(valid.HasIssuingPoint && valid.IssuingPoint.Indirect)) {
        // A direct CRL lists its own issuer's certificates only.
        r = sameIssuer ? tuzX509CrlFind(&crl, cert.Serial, &entry) : X509_DONE;
    } else {
        xx509crlcursor cursor;
        if (!tuzX509CrlEntryInit(&crl, &cursor))
            return X509_ERROR;
        bool named = false;
        xx509gencursor names{};
        while ((r = tuzX509CrlEntryRead(&cursor, &entry)) == X509_VALUE) {
            xx509gencursor current;
            // Read before the serial is compared, because an entry without CertificateIssuer
            // inherits it from the nearest earlier entry that has one. With serials 5 (issuer A),
            // 7 and 9 (issuer B), entry 7 belongs to A. Skipping nonmatching entries first would
            // lose A.
            xx509result has = tuzX509CrlEntryIssuer(&entry, &current);
            if (has == X509_ERROR)
                return X509_ERROR;
            if (has == X509_VALUE) {
                named = true;
                names = current;
            }
            if (!tuzBytesViewEqual(entry.Serial, cert.Serial))
                continue;
            // Until an entry names an issuer, entries belong to the CRL's own issuer. The same
            // serial may occur under several issuers, so an entry that does not apply lets the
            // walk continue.
            xx509result applies = named ? namesDirectory(names, cert.Issuer) : sameIssuer ? X509_VALUE : X509_DONE;
            if (applies == X509_ERROR)
                return X509_ERROR;
            if (applies == X509_VALUE)
                break;
        }
    }
    if (r == X509_ERROR)
        return X509_ERROR;
    xx509revocation answer{};
    answer.CoveredReasons = covered;
    if (r == X509_DONE) {
        // A delta lists changes only, so absence must not be reported as good. tuzX509CrlSetCheck
        // takes X509_DONE as the signal to ask the base.
        if (valid.Delta)
            return X509_DONE;
        answer.State = X509_REVOCATION_GOOD;
        *out = answer;
        return X509_VALUE;
    }
    answer.Entry = entry;
    r = tuzX509CrlEntryReason(&entry, &answer.Reason);
    if (r == X509_ERROR)
        return X509_ERROR;
    answer.HasReason = r == X509_VALUE;
    r = tuzX509CrlEntryInvalidityDate(&entry, &answer.InvalidityDate);
    if (r == X509_ERROR)
        return X509_ERROR;
    answer.HasInvalidityDate = r == X509_VALUE;
    // Without a reason code the entry counts as a plain revocation. HasReason is tested first
    // because Reason has no meaning when the extension is absent.
    answer.State = answer.HasReason && answer.Reason == X509_CRL_REASON_REMOVE ? X509_REVOCATION_REMOVED
                                                                                  : X509_REVOCATION_REVOKED;
    *out = answer;
    return X509_VALUE;
}

// Narrows down whether the CRL can speak for the certificate at all, then lets findEntry look it
// up. X509_DONE means out of scope, or not listed in a delta; it is not a statement that the
// certificate is good.
xx509result check(const xx509crlvalid &valid, const xx509cert &cert, xx509revocation *out)
{
    const xx509issuingpoint &idp = valid.IssuingPoint;
    if (valid.HasIssuingPoint && (idp.OnlyAttributeCertificates || idp.OnlyUserCertificates || idp.OnlyCaCertificates)) {
        if (idp.OnlyAttributeCertificates)
            return X509_DONE;
        xx509basicconstraints constraints;
        xx509result r = tuzX509BasicConstraints(&cert, &constraints);
        if (r == X509_ERROR)
            return X509_ERROR;
        // A certificate without BasicConstraints counts as a user certificate. The comparison
        // below covers both restrictions: with OnlyUserCertificates true, a CA gives true == true
        // and is out of scope; with only OnlyCaCertificates set, a user certificate gives false ==
        // false and is out too.
        bool ca = r == X509_VALUE && constraints.CA;
        if (ca == idp.OnlyUserCertificates)
            return X509_DONE;
    }
    xx509result equal = tuzX509NameEqual(cert.Issuer, valid.Crl->Issuer);
    if (equal == X509_ERROR)
        return X509_ERROR;
    bool sameIssuer = equal == X509_VALUE;
    // A different issuer is conceivable only for an indirect CRL, and being indirect is declared
    // in the issuing point. With one present, the decision is left to coveredByPoints.
    if (!valid.HasIssuingPoint && !sameIssuer)
        return X509_DONE;
    uint16_t crlReasons = valid.HasIssuingPoint && idp.HasReasons ? idp.Reasons : (uint16_t)X509_CRL_REASON_FLAG_ALL;
    uint16_t covered = 0;
    if (coveredByPoints(valid, cert, sameIssuer, crlReasons, &covered) == X509_ERROR)
        return X509_ERROR;
    // No point contributed a reason, so the CRL can still apply as one from the certificate's own
    // issuer. It must then name that issuer in its issuing point, if it has a name there, and
    // covers all reasons it claims for itself.
    if (covered == 0) {
        if (!sameIssuer)
            return X509_DONE;
        xx509result named = valid.HasIssuingPoint ? issuerNamed(idp, cert) : X509_VALUE;
        if (named != X509_VALUE)
            return named;
        covered = crlReasons;
    }
    return findEntry(valid, cert, sameIssuer, covered, out);
}

// Tests for a filled-in record, not for the outcome of a validation. A zeroed record fails; the
// checks trust the rest of its fields to come from tuzX509CrlValidate.
bool validRecord(const xx509crlvalid *v) { return v && v->Crl && v->Issuer; }

// Keeps two outcomes apart: false means a key could not be read, while a readable but different
// key returns true with same set to false. Comparing keys and not certificates lets a base and a
// delta use different certificates of one signer.
bool samePublicKey(const xx509cert &a, const xx509cert &b, bool *same)
{
    xx509pubkey left, right;
    if (!tuzX509PublicKey(&a, &left) || !tuzX509PublicKey(&b, &right))
        return false;
    *same = left.Type == right.Type && left.Curve == right.Curve && tuzBytesViewEqual(left.Key, right.Key);
    return true;
}

}  // namespace

}  // namespace tuz::x509

using namespace tuz::x509;

extern "C" {

// Sets the policy time to now with no skew and turns on the five requirements. SHA-1 stays refused
// until the caller adds X509_CRL_ALLOW_SHA1. The time is fixed at this call, so a config kept for
// long needs its Time refreshed.
void tuzX509CrlConfigInit(xx509crlconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return;
    }
    *config = xx509crlconfig{tuzNow(), 0,
                             X509_CRL_REQUIRE_NEXT_UPDATE | X509_CRL_REQUIRE_NUMBER |
                                 X509_CRL_REQUIRE_AUTHORITY_KEY_ID | X509_CRL_REQUIRE_KEY_IDENTIFIER |
                                 X509_CRL_REQUIRE_KEY_USAGE,
                             nullptr, nullptr};
}

bool tuzX509CrlValidate(const xx509crl *crl, const xx509cert *issuer, const xx509crlconfig *config,
                        xx509crlvalid *valid)
{
    // Filled only when the caller passes no config, and used only during this call.
    xx509crlconfig defaults;
    if (!config) {
        tuzX509CrlConfigInit(&defaults);
        config = &defaults;
    }
    // The null tests stand first, so the short circuit protects the dereferences behind them.
    if (!crl || !issuer || !valid || !wellFormedConfig(*config) || !tuzBytesViewValid(crl->Extensions) ||
        !tuzBytesViewValid(crl->Revoked) || !crl->Raw.Data) {
        tuzRaiseArgument();
        return false;
    }
    return validate(*crl, *issuer, *config, valid);
}

xx509result tuzX509CrlCheck(const xx509crlvalid *valid, const xx509cert *cert, xx509revocation *revocation)
{
    if (!validRecord(valid) || !cert || !revocation) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    return check(*valid, *cert, revocation);
}

// Validates and checks in one call. For many certificates against one CRL, validate once and call
// tuzX509CrlCheck for each, which avoids repeating the signature check and the walk over all
// entries.
xx509result tuzX509CrlStatus(const xx509crl *crl, const xx509cert *issuer, const xx509cert *cert,
                             const xx509crlconfig *config, xx509revocation *revocation)
{
    if (!cert || !revocation) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    xx509crlvalid valid;
    if (!tuzX509CrlValidate(crl, issuer, config, &valid))
        return X509_ERROR;
    return check(valid, *cert, revocation);
}

// Pairs a complete CRL with a delta after proving that they describe the same list. The records
// are copied into set, but the CRLs and certificates they point to are not, so those must outlive
// it.
bool tuzX509CrlSetInit(xx509crlset *set, const xx509crlvalid *base, const xx509crlvalid *delta)
{
    if (!set || !validRecord(base) || !validRecord(delta)) {
        tuzRaiseArgument();
        return false;
    }
    if (base->Delta || !base->HasNumber || !delta->Delta || !delta->HasNumber)
        return refuse(X509_ERROR_CRL_DELTA, "CRL set requires numbered complete and delta CRLs");
    xx509result names = tuzX509NameEqual(base->Crl->Issuer, delta->Crl->Issuer);
    bool sameKey = false;
    if (names == X509_ERROR || !samePublicKey(*base->Issuer, *delta->Issuer, &sameKey))
        return false;
    // Scope and key identifier must agree byte for byte, and the numbers must join up. For a delta
    // with BaseNumber 8 and Number 12, a base numbered 8 to 11 fits; 7 would leave changes missing
    // between the two, and 12 already includes the delta.
    bool compatible = names == X509_VALUE && sameKey && base->HasAuthorityKeyId == delta->HasAuthorityKeyId &&
                      tuzBytesViewEqual(base->AuthorityKeyIdDer, delta->AuthorityKeyIdDer) &&
                      base->HasIssuingPoint == delta->HasIssuingPoint &&
                      tuzBytesViewEqual(base->IssuingPointDer, delta->IssuingPointDer) &&
                      compareNumbers(base->Number, delta->BaseNumber) >= 0 &&
                      compareNumbers(base->Number, delta->Number) < 0;
    if (!compatible)
        return refuse(X509_ERROR_CRL_DELTA, "complete and delta CRLs have incompatible issuer, scope or numbers");
    *set = xx509crlset{*base, *delta};
    return true;
}

xx509result tuzX509CrlSetCheck(const xx509crlset *set, const xx509cert *cert, xx509revocation *revocation)
{
    if (!set || !validRecord(&set->Base) || !validRecord(&set->Delta) || !cert || !revocation) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    // The delta is newer, so its entry wins and the base is asked only if the delta has none. A
    // local answer keeps the caller's result untouched until the removal case has been converted.
    xx509revocation answer;
    xx509result r = check(set->Delta, *cert, &answer);
    if (r == X509_ERROR)
        return X509_ERROR;
    if (r == X509_VALUE) {
        // removeFromCRL in the delta takes the certificate off the base's list.
        if (answer.State == X509_REVOCATION_REMOVED)
            answer = xx509revocation{X509_REVOCATION_GOOD, answer.CoveredReasons, {}, false, {}, false, 0};
        *revocation = answer;
        return X509_VALUE;
    }
    // Reached when the delta gave X509_DONE, so the status in the complete CRL still stands.
    // X509_DONE from here means the base does not cover the certificate either.
    return check(set->Base, *cert, revocation);
}

void tuzX509RevocationInit(xx509revocationcheck *check)
{
    if (!check) {
        tuzRaiseArgument();
        return;
    }
    *check = xx509revocationcheck{};
}

// Merges answers from CRLs that each cover some reasons. X509_VALUE means the outcome is settled,
// X509_DONE that more answers are needed. Start with tuzX509RevocationInit and use one check per
// certificate, because nothing here ties an answer to a certificate.
xx509result tuzX509RevocationUpdate(xx509revocationcheck *check, const xx509revocation *revocation)
{
    if (!check || !revocation) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    int32_t state = tuzEnumRaw(revocation->State);
    uint16_t reasons = revocation->CoveredReasons;
    // An answer covering no reasons could never move the merger forward, and bits outside
    // X509_CRL_REASON_FLAG_ALL would keep the equality test for completeness from ever succeeding.
    if (state < 0 || state > 2 || reasons == 0 || (reasons & ~X509_CRL_REASON_FLAG_ALL)) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    // The first settled outcome stays. Later answers pass the argument checks but change nothing.
    if (check->Determined)
        return X509_VALUE;
    // A removal makes sense only against its base, which this function does not know.
    // tuzX509CrlSetCheck resolves it to good before the answer gets here.
    if (state == X509_REVOCATION_REMOVED) {
        refuse(X509_ERROR_REVOCATION, "removeFromCRL requires complete/delta combination before aggregation");
        return X509_ERROR;
    }
    check->CoveredReasons |= reasons;
    // One revocation decides at once, whatever reasons are still open. Good needs all of them: if
    // a first answer covers some reasons and a second covers the rest, the first call gives
    // X509_DONE and the second X509_VALUE.
    if (state == X509_REVOCATION_REVOKED) {
        check->Revocation = *revocation;
        check->Revocation.CoveredReasons = check->CoveredReasons;
        check->Determined = true;
        return X509_VALUE;
    }
    if (check->CoveredReasons != X509_CRL_REASON_FLAG_ALL)
        return X509_DONE;
    check->Revocation = xx509revocation{X509_REVOCATION_GOOD, X509_CRL_REASON_FLAG_ALL, {}, false, {}, false, 0};
    check->Determined = true;
    return X509_VALUE;
}

// X509_DONE leaves revocation unwritten and means some reasons are still uncovered. Callers must
// treat it as unknown status, not as good.
xx509result tuzX509RevocationResult(const xx509revocationcheck *check, xx509revocation *revocation)
{
    if (!check || !revocation) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    if (!check->Determined)
        return X509_DONE;
    *revocation = check->Revocation;
    return X509_VALUE;
}

}  // extern "C"
