/* Path validation in a fixed RFC 5280 profile: per-certificate checks
 * (duplicates, validity, algorithm, every extension decoded, unknown critical
 * ones to the caller), the target's use, the CA rules of intermediates, name
 * constraints from the anchor and every CA, then chaining and signatures. A
 * target that is itself an anchor stands alone and is trusted as it is.
 * The first failing check is the decision; a decision is not an error, so
 * path building can try other candidates, and only the boolean form raises. */
#include "core/error_internal.h"
#include "x509/x509_internal.h"

namespace tuz::x509 {

namespace {

// Decides whether an ordered list of certificates leads from a target to a trust anchor. Index 0
// is the target, higher indexes lie nearer the anchor, and the depth in a verdict is such an
// index. Both exported check functions test their arguments and call decidePath, which sets errors
// aside around decide. There the stages run in a fixed order: certificates one by one, the target,
// the intermediates, names, then chaining, with one SelfIssued cache shared by the intermediate
// and name stages. The accessors answer VALUE for present, DONE for absent or finished and ERROR
// for failure, and the stages turn these into a Verdict.
constexpr cstr kPath = "x509-path";
// Bare OID contents without tag or length, the form in which hasPurpose compares it with the OIDs
// it reads.
constexpr uint8_t kAnyPurpose[] = {0x55, 0x1D, 0x25, 0x00};
constexpr uint8_t kBasicConstraints[] = {0x55, 0x1D, 0x13};

// None stands for an OID that is not handled here; checkExtensions then skips it or, when it is
// critical, hands it to the configured procedure.
enum class Known { None, SubjectAltName, KeyUsage, BasicConstraints, ExtendedKeyUsage, SubjectKeyId, AuthorityKeyId,
                   NameConstraints };

Known knownExtension(xbytesview oid)
{
    // The size test comes first, so the three byte reads stay inside the view. The recognised OIDs
    // share their first two bytes and differ only in the third.
    if (oid.Size != 3 || oid.Data[0] != 0x55 || oid.Data[1] != 0x1D)
        return Known::None;
    switch (oid.Data[2]) {
    case 0x0E: return Known::SubjectKeyId;
    case 0x0F: return Known::KeyUsage;
    case 0x11: return Known::SubjectAltName;
    case 0x13: return Known::BasicConstraints;
    case 0x1E: return Known::NameConstraints;
    case 0x23: return Known::AuthorityKeyId;
    case 0x25: return Known::ExtendedKeyUsage;
    default: return Known::None;
    }
}

// Works on its own copy of the verdict, so the one passed in keeps its depth.
Verdict at(Verdict v, size_t depth)
{
    v.depth = depth;
    return v;
}

Verdict reject(int32_t reason, cstr message, size_t depth) { return at(rejected(reason, message), depth); }

/* The recognised extension decoded by its accessor: VALUE, or ERROR. */
xx509result decodeKnown(const xx509cert &cert, Known kind)
{
    // The decoded value is thrown away, since only the success of decoding matters here. One call
    // fills one member, so the members can share storage.
    union {
        xx509gencursor names;
        uint16_t usage;
        xx509basicconstraints basic;
        xx509oidcursor oids;
        xbytesview keyId;
        xx509authoritykeyid authority;
        xx509nameconstraints constraints;
    } out;
    xx509result r;
    switch (kind) {
    case Known::SubjectAltName: r = tuzX509SubjectAltName(&cert, &out.names); break;
    case Known::KeyUsage: r = tuzX509KeyUsage(&cert, &out.usage); break;
    case Known::BasicConstraints: r = tuzX509BasicConstraints(&cert, &out.basic); break;
    case Known::ExtendedKeyUsage: r = tuzX509ExtendedKeyUsage(&cert, &out.oids); break;
    case Known::SubjectKeyId: r = tuzX509SubjectKeyId(&cert, &out.keyId); break;
    case Known::AuthorityKeyId: r = tuzX509AuthorityKeyId(&cert, &out.authority); break;
    // Takes NameConstraints, the one kind without a case. Known::None would land here too, so the
    // caller must filter it out first.
    default: r = tuzX509NameConstraints(&cert, &out.constraints); break;
    }
    // DONE means the accessor found no such extension, yet the caller has just read it from the
    // same certificate. The contradiction becomes a raised error, so the caller only has to test
    // for ERROR.
    if (r == X509_DONE) {
        tuzRaiseErrorCause(XERR_STATE, TUZ_X509_DOMAIN, X509_ERROR_PATH, kPath,
                           "a recognized certificate extension disappeared during processing", nullptr);
        r = X509_ERROR;
    }
    return r;
}

/* Check 1e: every extension read, recognised ones decoded, unknown critical ones to the caller. */
Verdict checkExtensions(const xx509cert &cert, size_t depth, const xx509pathconfig &config)
{
    xx509extcursor cursor;
    xx509ext extension;
    if (!tuzX509ExtensionInit(&cert, &cursor))
        return failed();
    // One pass over the extensions, which leaves at the first failure or rejection. The
    // certificate passes only when the cursor reports DONE.
    for (;;) {
        xx509result r = tuzX509ExtensionRead(&cursor, &extension);
        if (r == X509_ERROR)
            return failed();
        if (r == X509_DONE)
            return valid();
        Known kind = knownExtension(extension.Oid);
        if (kind != Known::None) {
            if (decodeKnown(cert, kind) == X509_ERROR)
                return failed();
            // A recognised extension that decodes is finished here whether critical or not. What
            // it demands is enforced later by checkTarget, checkIntermediate and checkNames.
            continue;
        }
        if (!extension.Critical)
            continue;
        constexpr cstr kUnsupported = "certificate contains an unsupported critical extension";
        // With no procedure configured nobody can vouch for the extension, so an unknown critical
        // one rejects the path.
        if (!config.Critical)
            return reject(X509_ERROR_CRITICAL_EXTENSION, kUnsupported, depth);
        // The procedure's errors count only when it reports a failure.
        int32_t answer;
        {
            TuzErrorAside aside;
            // Held as a plain integer so that an answer other than the three named results can
            // still be told apart and reach the last branch.
            answer = tuzEnumRaw(config.Critical(&cert, &extension, depth, config.UserData));
            // An ERROR answer returns at once when keepRaised gives false. Otherwise it matches
            // neither test below and ends in the argument error, like an answer outside the enum.
            if (answer == X509_ERROR && !aside.keepRaised())
                return failed();
        }
        // VALUE means the caller accepts the extension, so the loop goes on to the next one. DONE
        // means it does not know it either, which gives the same rejection as having no procedure.
        if (answer == X509_VALUE)
            continue;
        if (answer == X509_DONE)
            return reject(X509_ERROR_CRITICAL_EXTENSION, kUnsupported, depth);
        tuzRaiseArgument();
        return failed();
    }
}

// Searches the list for the purpose or the any-purpose OID. The cursor is passed by value, so the
// caller's copy does not move. On false the caller must look at *r: DONE means the list ended
// without a match, ERROR that a read failed.
bool hasPurpose(xx509oidcursor oids, xbytesview purpose, xx509result *r)
{
    xbytesview oid;
    while ((*r = tuzX509OidRead(&oids, &oid)) == X509_VALUE)
        if (tuzBytesViewEqual(oid, purpose) || sameBytes(oid, kAnyPurpose, sizeof kAnyPurpose))
            return true;
    return false;
}

/* Self-issued: subject equals issuer. Cached per index (-2 unknown). */
struct SelfIssued {
    const xx509cert *const *path;
    // Room for the first 64 indexes. Later ones are compared afresh on each call, which costs time
    // but gives the same answer.
    int8_t known[64];
    xx509result get(size_t i)
    {
        if (i < sizeof known && known[i] != -2)
            return static_cast<xx509result>(known[i]);
        xx509result r = tuzX509NameEqual(path[i]->Subject, path[i]->Issuer);
        // An ERROR is not stored, so a later call repeats the comparison instead of returning a
        // failure from the cache.
        if (i < sizeof known && r != X509_ERROR)
            known[i] = (int8_t)r;
        return r;
    }
};

/* A lone target that is an anchor byte for byte: trusted as it stands, like
 * any anchor, so neither its signature nor its algorithm is examined; its
 * validity, extensions, use and names still are. */
bool directlyTrusted(const xx509cert *const *path, size_t count, const xx509anchor &anchor)
{
    // An anchor may consist of a name and key only. With an empty Certificate there is nothing to
    // match, and a lone target then goes through the normal chain check.
    return count == 1 && anchor.Certificate.Size && tuzBytesViewEqual(anchor.Certificate, path[0]->Raw);
}

// Runs the checks that need one certificate and its place in the path. The cheap comparisons come
// first and the extensions last, so the configured procedure is not called for a certificate
// already rejected on other grounds.
Verdict checkCertificate(const xx509cert *const *path, size_t i, const xx509anchor &anchor,
                         const xx509pathconfig &config, bool direct)
{
    const xx509cert &cert = *path[i];
    // Compares only with earlier entries; as i runs over the path, each pair is met once. Two
    // entries that start at the same buffer address count as duplicates without a byte comparison.
    for (size_t k = 0; k < i; ++k)
        if (path[k]->Raw.Data == cert.Raw.Data || tuzBytesViewEqual(path[k]->Raw, cert.Raw))
            return reject(X509_ERROR_PATH, "a certificate appears more than once in the path", i);
    // The anchor is passed separately and must not also close the path. Only the lone target that
    // is itself the anchor is exempt.
    if (!direct && anchor.Certificate.Size && tuzBytesViewEqual(anchor.Certificate, cert.Raw))
        return reject(X509_ERROR_PATH, "the trust anchor certificate must not appear in the path", i);
    if (!tuzX509ValidAt(&cert, config.Time))
        return reject(X509_ERROR_TIME, "certificate is not valid at the requested time", i);
    // Leaves before the algorithm is parsed, because the signature of a directly trusted target is
    // not verified and an unknown or SHA-1 algorithm must not reject it.
    if (direct)
        return checkExtensions(cert, i, config);
    xx509signature scheme;
    switch (parseScheme(cert.SignatureAlgorithm, &scheme)) {
    case X509_ERROR:
        return failed();
    // DONE means the algorithm is not one parseScheme knows. The verdict is then unsupported
    // rather than rejected, which keeps the two cases apart for the caller.
    case X509_DONE:
        return at(unsupported(X509_ERROR_SIGNATURE_ALGORITHM,
                              "certificate path uses an unsupported signature algorithm"), i);
    default:
        break;
    }
    // The hash is judged here, before any signature in the path is verified, so the refusal does
    // not depend on whether the signature would hold.
    if (scheme.Hash == X509_HASH_SHA1 && !(config.Flags & X509_PATH_ALLOW_SHA1))
        return reject(X509_ERROR_SIGNATURE_ALGORITHM, "certificate path uses SHA-1 without explicit legacy policy", i);
    return checkExtensions(cert, i, config);
}

// Checks that the target may be used as the caller asks. An absent extension restricts nothing,
// unless the matching REQUIRE flag makes its absence a rejection.
Verdict checkTarget(const xx509cert &target, const xx509pathconfig &config)
{
    if (config.KeyUsage || (config.Flags & X509_PATH_REQUIRE_KEY_USAGE)) {
        uint16_t usage;
        xx509result r = tuzX509KeyUsage(&target, &usage);
        if (r == X509_ERROR)
            return failed();
        // All requested bits must be present, not just one. With a request of 0x05 and a
        // certificate value of 0x01, the AND gives 0x01, which differs from 0x05, so the target is
        // rejected.
        if (r == X509_VALUE && (usage & config.KeyUsage) != config.KeyUsage)
            return reject(X509_ERROR_KEY_USAGE, "target certificate KeyUsage does not allow the requested use", 0);
        if (r == X509_DONE && (config.Flags & X509_PATH_REQUIRE_KEY_USAGE))
            return reject(X509_ERROR_KEY_USAGE, "target certificate does not contain required KeyUsage", 0);
    }
    if (config.Purpose.Size || (config.Flags & X509_PATH_REQUIRE_PURPOSE)) {
        xx509oidcursor oids;
        xx509result r = tuzX509ExtendedKeyUsage(&target, &oids);
        if (r == X509_ERROR)
            return failed();
        if (r == X509_VALUE) {
            // hasPurpose overwrites r, so after a false result r tells a failed read from a list
            // without the purpose.
            if (!hasPurpose(oids, config.Purpose, &r))
                return r == X509_ERROR ? failed()
                                       : reject(X509_ERROR_PURPOSE,
                                                "target certificate ExtendedKeyUsage does not allow the requested use",
                                                0);
        } else if (config.Flags & X509_PATH_REQUIRE_PURPOSE) {
            return reject(X509_ERROR_PURPOSE, "target certificate does not contain required ExtendedKeyUsage", 0);
        }
    }
    return valid();
}

// Applies the CA rules to one certificate above the target. It runs after checkCertificate has
// passed the whole path, so the recognised extensions read here have decoded once already.
Verdict checkIntermediate(const xx509cert *const *path, size_t i, const xx509pathconfig &config,
                          SelfIssued &selfIssued)
{
    const xx509cert &cert = *path[i];
    xx509basicconstraints basic;
    Extension extension;
    xx509result r = tuzX509BasicConstraints(&cert, &basic);
    if (r == X509_ERROR)
        return failed();
    if (r == X509_DONE || !basic.CA)
        return reject(X509_ERROR_PATH_CONSTRAINT, "intermediate certificate is not authorized as a CA", i);
    // The accessor above yields the decoded value but not the critical flag, so the raw extension
    // is looked up for it. Anything but VALUE is a failure, because the extension was found a
    // moment ago.
    if (findExtension(cert, kBasicConstraints, sizeof kBasicConstraints, &extension) != X509_VALUE)
        return failed();
    if (!extension.critical)
        return reject(X509_ERROR_PATH_CONSTRAINT, "intermediate CA BasicConstraints is not critical", i);
    xx509namecursor subject;
    xx509nameattr attribute;
    // Reading a single attribute is enough to tell an empty name: DONE on the first read means
    // there is none.
    if (!tuzX509NameInit(cert.Subject, &subject) || (r = tuzX509NameRead(&subject, &attribute)) == X509_ERROR)
        return failed();
    if (r == X509_DONE)
        return reject(X509_ERROR_PATH_CONSTRAINT, "intermediate CA subject name is empty", i);
    uint16_t usage = 0;
    xx509result hasUsage = tuzX509KeyUsage(&cert, &usage);
    if (hasUsage == X509_ERROR)
        return failed();
    // A CA without KeyUsage passes this test. It is refused below only if it also carries a path
    // limit.
    if (hasUsage == X509_VALUE && !(usage & X509_USAGE_CERT_SIGN))
        return reject(X509_ERROR_PATH_CONSTRAINT, "intermediate certificate KeyUsage forbids certificate signing", i);
    if (basic.HasPathLimit) {
        if (hasUsage != X509_VALUE)
            return reject(X509_ERROR_PATH_CONSTRAINT, "CA pathLenConstraint requires KeyUsage keyCertSign", i);
        // Counts the intermediates between this CA and the target, leaving out the target and
        // self-issued ones. For i = 3 with path[1] self-issued and path[2] not, between is 1, so a
        // limit of 0 rejects and a limit of 1 passes.
        uint64_t between = 0;
        for (size_t k = 1; k < i; ++k) {
            xx509result self = selfIssued.get(k);
            if (self == X509_ERROR)
                return failed();
            // DONE from the name comparison means subject and issuer differ, so the certificate is
            // not self-issued and counts.
            between += self == X509_DONE;
        }
        if (between > basic.PathLimit)
            return reject(X509_ERROR_PATH_CONSTRAINT, "intermediate certificate pathLenConstraint was exceeded", i);
    }
    // A purpose list in a CA limits what may be issued below it, so it must allow the requested
    // purpose too. A CA without the list passes even under X509_PATH_REQUIRE_PURPOSE, which
    // concerns the target only.
    if (config.Purpose.Size) {
        xx509oidcursor oids;
        r = tuzX509ExtendedKeyUsage(&cert, &oids);
        if (r == X509_ERROR)
            return failed();
        if (r == X509_VALUE && !hasPurpose(oids, config.Purpose, &r))
            return r == X509_ERROR ? failed()
                                   : reject(X509_ERROR_PURPOSE,
                                            "intermediate CA ExtendedKeyUsage forbids the requested purpose", i);
    }
    return valid();
}

/* One constraints record over certificates 0 .. end - 1, self-issued ones above 0 exempt. */
Verdict constrain(const xx509nameconstraints &constraints, const xx509cert *const *path, size_t end,
                  SelfIssued &selfIssued)
{
    for (size_t k = 0; k < end; ++k) {
        // The target is checked even when it is self-issued; the exemption is for the
        // intermediates.
        if (k > 0) {
            xx509result self = selfIssued.get(k);
            if (self == X509_ERROR)
                return failed();
            if (self == X509_VALUE)
                continue;
        }
        Verdict v = checkNameConstraints(constraints, *path[k]);
        // The depth names the certificate whose names break the constraints, not the CA that set
        // them.
        if (v.check != X509_CHECK_VALID)
            return at(v, k);
    }
    return valid();
}

// Applies the anchor's constraints to the whole path, then those of each CA to the certificates
// below it. Each record is checked separately, so a name has to satisfy all that cover it.
Verdict checkNames(const xx509cert *const *path, size_t count, const xx509anchor &anchor, SelfIssued &selfIssued)
{
    if (anchor.HasNameConstraints) {
        Verdict v = constrain(anchor.NameConstraints, path, count, selfIssued);
        if (v.check != X509_CHECK_VALID)
            return v;
    }
    for (size_t i = 0; i < count; ++i) {
        xx509nameconstraints constraints;
        xx509result r = tuzX509NameConstraints(path[i], &constraints);
        if (r == X509_ERROR)
            return failed();
        if (r == X509_DONE)
            continue;
        // Index 0 is the target, which has nothing below it to constrain. This holds for a
        // directly trusted target as well.
        if (i == 0)
            return reject(X509_ERROR_NAME_CONSTRAINTS, "NameConstraints is only valid in a CA certificate", 0);
        // Passing i as the end leaves the CA itself out. Constraints found at i = 2 cover path[0]
        // and path[1].
        Verdict v = constrain(constraints, path, i, selfIssued);
        if (v.check != X509_CHECK_VALID)
            return v;
    }
    return valid();
}

// Links each certificate to its issuer by name and then by signature. The names are compared
// first, so a wrong order of certificates is reported as an issuer mismatch rather than a bad
// signature.
Verdict checkChain(const xx509cert *const *path, size_t count, const xx509anchor &anchor)
{
    for (size_t j = 0; j < count; ++j) {
        // The anchor's name and key serve the last certificate; the others take theirs from the
        // next entry. With three certificates, path[0] is checked against path[1], path[1] against
        // path[2] and path[2] against the anchor.
        xbytesview issuerName = anchor.Name;
        xx509pubkey key = anchor.PublicKey;
        if (j + 1 < count) {
            issuerName = path[j + 1]->Subject;
            if (!tuzX509PublicKey(path[j + 1], &key))
                return failed();
        }
        xx509result r = tuzX509NameEqual(path[j]->Issuer, issuerName);
        if (r == X509_ERROR)
            return failed();
        if (r == X509_DONE)
            return reject(X509_ERROR_ISSUER, "certificate issuer does not match the next path name", j);
        Verdict v = verifyCertificate(*path[j], key);
        if (v.check != X509_CHECK_VALID)
            return at(v, j);
    }
    return valid();
}

// Runs the stages in order and returns the first verdict that is not valid. Signatures come last,
// so the public key work is spent only on a path that has passed the other checks.
Verdict decide(const xx509cert *const *path, size_t count, const xx509anchor &anchor, const xx509pathconfig &config)
{
    const bool direct = directlyTrusted(path, count, anchor);
    for (size_t i = 0; i < count; ++i) {
        Verdict v = checkCertificate(path, i, anchor, config, direct);
        if (v.check != X509_CHECK_VALID)
            return v;
    }
    Verdict v = checkTarget(*path[0], config);
    if (v.check != X509_CHECK_VALID)
        return v;
    SelfIssued selfIssued{path, {}};
    // Brace initialisation leaves zeros, which get would take for stored results, so the entries
    // are set to the unknown mark before first use.
    for (int8_t &k : selfIssued.known)
        k = -2;
    for (size_t i = 1; i < count; ++i)
        if ((v = checkIntermediate(path, i, config, selfIssued)).check != X509_CHECK_VALID)
            return v;
    if ((v = checkNames(path, count, anchor, selfIssued)).check != X509_CHECK_VALID)
        return v;
    // A directly trusted target has passed its use and name checks by now, and only chaining is
    // left out.
    return direct ? valid() : checkChain(path, count, anchor);
}

// Guards both entry points. The null tests stand before the member reads and rely on short-circuit
// order. Names and raw bytes must not be empty, while the anchor's Certificate may be, since
// directlyTrusted and checkCertificate test its size.
bool validArguments(const xx509cert *const *path, size_t count, const xx509anchor *anchor,
                    const xx509pathconfig *config)
{
    if (!path || count == 0 || !anchor || !config || !anchor->Name.Data || anchor->Name.Size == 0 ||
        !tuzBytesViewValid(anchor->Certificate) || !wellFormedPolicy(*config))
        return false;
    for (size_t i = 0; i < count; ++i)
        if (!path[i] || !path[i]->Raw.Data || path[i]->Raw.Size == 0)
            return false;
    return true;
}

}  // namespace

// Accepts only the three lowest flag bits and key usage values up to 0x1FF; a flag value of 8, for
// example, is refused. A REQUIRE flag needs the value it refers to, because requiring an extension
// without saying what it must allow would leave checkTarget nothing to compare.
bool wellFormedPolicy(const xx509pathconfig &c)
{
    return !(c.Flags & ~7u) && c.KeyUsage < 0x200 && (!(c.Flags & X509_PATH_REQUIRE_KEY_USAGE) || c.KeyUsage) &&
           tuzBytesViewValid(c.Purpose) && (!(c.Flags & X509_PATH_REQUIRE_PURPOSE) || c.Purpose.Size);
}

Verdict decidePath(const xx509cert *const *path, size_t count, const xx509anchor &anchor,
                   const xx509pathconfig &config)
{
    // Errors raised while deciding are held apart from the one the caller may already have, so a
    // rejected candidate does not disturb it.
    TuzErrorAside aside;
    Verdict v = decide(path, count, anchor, config);
    if (v.check == X509_CHECK_ERROR && !aside.keepRaised())
        return v;
    aside.restore();
    // An ERROR verdict that gets this far had no raised error to keep, so an internal one is
    // raised after the restore, and the caller does not see ERROR without a cause.
    if (v.check == X509_CHECK_ERROR)
        tuzRaiseInternal();
    return v;
}

}  // namespace tuz::x509

using namespace tuz::x509;

extern "C" {

void tuzX509PathConfigInit(xx509pathconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return;
    }
    *config = xx509pathconfig{};
    // The remaining fields stay at their defaults, so the check uses the present time unless the
    // caller sets another.
    config->Time = tuzNow();
}

// Builds an anchor from a certificate without judging its validity, extensions or signature. Name
// and Certificate are views into the certificate's bytes, so those bytes must outlive the anchor.
bool tuzX509Anchor(const xx509cert *cert, xx509anchor *anchor)
{
    if (!cert || !anchor || !cert->Subject.Data || cert->Subject.Size == 0) {
        tuzRaiseArgument();
        return false;
    }
    // Filled in a local first, so the caller's anchor is unchanged when a later step fails.
    xx509anchor result{};
    result.Name = cert->Subject;
    result.Certificate = cert->Raw;
    if (!tuzX509PublicKey(cert, &result.PublicKey))
        return false;
    xx509result r = tuzX509NameConstraints(cert, &result.NameConstraints);
    if (r == X509_ERROR)
        return false;
    result.HasNameConstraints = r == X509_VALUE;
    *anchor = result;
    return true;
}

// Reports the outcome without raising a rejection. The decision is written for valid and rejected
// paths alike, but stays untouched when the result is X509_CHECK_ERROR.
xx509check tuzX509PathCheck(const xx509cert *const *path, size_t count, const xx509anchor *anchor,
                            const xx509pathconfig *config, xx509pathdecision *decision)
{
    if (!decision || !validArguments(path, count, anchor, config)) {
        tuzRaiseArgument();
        return X509_CHECK_ERROR;
    }
    Verdict v = decidePath(path, count, *anchor, *config);
    if (v.check != X509_CHECK_ERROR)
        *decision = xx509pathdecision{static_cast<xx509error>(v.reason), v.depth, v.message};
    return v.check;
}

// The boolean form: a rejection is raised as an error and gives false.
bool tuzX509PathValidate(const xx509cert *const *path, size_t count, const xx509anchor *anchor,
                         const xx509pathconfig *config)
{
    if (!validArguments(path, count, anchor, config)) {
        tuzRaiseArgument();
        return false;
    }
    Verdict v = decidePath(path, count, *anchor, *config);
    // The finer reasons are folded into broader codes for the raised error: time into path, key
    // usage into purpose, signature algorithm into signature. tuzX509PathCheck still reports the
    // fine reason.
    int32_t code = v.reason;
    if (code == X509_ERROR_TIME)
        code = X509_ERROR_PATH;
    else if (code == X509_ERROR_KEY_USAGE)
        code = X509_ERROR_PURPOSE;
    else if (code == X509_ERROR_SIGNATURE_ALGORITHM)
        code = X509_ERROR_SIGNATURE;
    if (publish(v, code, kPath))
        return true;
    // Signature and name constraint rejections get an outer path error with the first error as its
    // cause. An ERROR verdict is left out, because it already carries the error of the step that
    // failed.
    if (v.check != X509_CHECK_ERROR && (code == X509_ERROR_SIGNATURE || code == X509_ERROR_NAME_CONSTRAINTS)) {
        xerror *first = tuzTakeError();
        tuzRaiseErrorCause(XERR_PROTOCOL, TUZ_X509_DOMAIN, code, kPath, v.message, first);
        // The error taken above belongs to this function, so it is freed once it has been passed
        // on as the cause.
        tuzErrorFree(first);
    }
    return false;
}

}  // extern "C"
