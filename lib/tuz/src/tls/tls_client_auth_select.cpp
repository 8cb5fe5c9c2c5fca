/* Whether the client's chain answers a CertificateRequest, and with which
 * scheme: the authorities the server names, the oid_filters against the
 * leaf, the schemes of the chain's signatures, the TLS 1.2 certificate
 * types, then the first scheme of the client's own offer that the server
 * lists and the identity can sign with. Also the rule that a required
 * certificate must have been asked for. */
#include <tuz/asn1.h>
#include <tuz/tls.h>
#include <tuz/x509.h>

#include <cstring>

#include "core/bytes.h"
#include "core/error_internal.h"
#include "tls/certificate_internal.h"
#include "tls/client_auth_internal.h"
#include "tls/error_internal.h"

namespace tuz::tls {

namespace {

// Decides whether the configured identity may answer a server's request. clientAuthRequest13 and
// clientAuthRequest12 turn their version's message into one ClientAuthRequest, and
// clientAuthSelect judges it against the chain. The helpers keep two outcomes apart: a false
// return means malformed or oversized input, or a failed check, while a mere mismatch travels
// through an output flag. The decision is stored in the shared ClientAuthState as Selected and
// Scheme, so a true return from the selection does not by itself mean that a certificate was
// chosen. clientAuthRequired is the later check, for use once the server can no longer ask.
constexpr cstr kSelectOp = "select-client-certificate";
constexpr size_t kAuthoritiesMax = 256;
constexpr size_t kFiltersMax = 64;
constexpr size_t kUsagesMax = 128;
constexpr uint8_t kKeyUsageOid[] = {0x55, 0x1D, 0x0F};
constexpr uint8_t kExtKeyUsageOid[] = {0x55, 0x1D, 0x25};
constexpr uint8_t kAnyUsageOid[] = {0x55, 0x1D, 0x25, 0x00};

// The sizes must agree first, which keeps memcmp within both buffers and stops a prefix from
// matching: the extKeyUsage identifier is the first three bytes of anyExtendedKeyUsage.
bool sameBytes(xbytesview a, const uint8_t *b, size_t size)
{
    return a.Size == size && std::memcmp(a.Data, b, size) == 0;
}

bool filterError(cstr message)
{
    return raise(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, kSelectOp, message);
}

bool filterLimit(cstr message)
{
    return raise(XERR_RANGE, XTLS_ERROR_LIMIT, kSelectOp, message);
}

/* Code EXTENSION over the current error: kind MEMORY when that is a
 * memory failure, PROTOCOL otherwise. */
bool requestError(cstr message)
{
    const xerror *e = tuzGetError();
    bool memory = e && tuzErrorIs(e, XERR_MEMORY);
    return raiseCause(memory ? XERR_MEMORY : XERR_PROTOCOL, XTLS_ERROR_EXTENSION, kSelectOp, message, kNoOffset, e);
}

/* The request's fault as the selection reports it, under the fault's own
 * message; a fault already in that form stays as it is. */
bool requestFault()
{
    // Kind and code are compared only together with the domain. A limit error from filterLimit
    // does not have this form, so it is wrapped as PROTOCOL and EXTENSION with its message kept.
    const xerror *e = tuzGetError();
    if (e && tuzErrorKind(e) == XERR_PROTOCOL && tuzErrorCode(e) == XTLS_ERROR_EXTENSION &&
        std::strcmp(tuzErrorDomain(e), "tuz.tls") == 0)
        return false;
    return requestError(e ? tuzErrorMessage(e) : "TLS certificate request is malformed");
}

/* `bytes` holds exactly one DER value. */
bool oneValue(xbytesview bytes, xdervalue *value)
{
    xdercursor cursor;
    bool ok = tuzDerInit(&cursor, bytes.Data, bytes.Size) && tuzDerRead(&cursor, value) == XDER_VALUE &&
              tuzDerDone(&cursor);
    // The error is cleared on success and failure alike; callers raise their own message when the
    // value is refused.
    tuzClearError();
    return ok;
}

/* Step 1: every name valid, a match with an issuer of the chain required
 * when any name is listed; the names after a match are still checked. */
bool authoritiesMatch(const ClientAuthState &auth, xbytesview data, bool *matched)
{
    *matched = true;
    // No authority data puts no condition on the chain, so the match stays true. The same holds
    // for data that turns out to list no names, through the count test at the end.
    if (!data.Size)
        return true;
    xtlsauthoritycursor cursor;
    if (!tuzTlsAuthorities(data, &cursor))
        return false;
    size_t count = 0;
    bool found = false;
    xbytesview name;
    for (xtlsitemresult r; (r = tuzTlsAuthoritiesRead(&cursor, &name)) != XTLS_ITEM_DONE;) {
        if (r == XTLS_ITEM_ERROR)
            return false;
        // The count is raised before the test, so the 256th name is still accepted and the 257th
        // fails.
        if (++count > kAuthoritiesMax)
            return filterLimit("TLS client certificate authority count exceeds its limit");
        xx509namecursor names;
        xx509nameattr attribute;
        // The attributes are read to the end only to validate the name. A failed init is folded
        // into the same error result, so one test after the loop covers both.
        xx509result read = tuzX509NameInit(name, &names) ? X509_VALUE : X509_ERROR;
        while (read == X509_VALUE)
            read = tuzX509NameRead(&names, &attribute);
        if (read == X509_ERROR)
            return requestError("TLS certificate authority name is invalid");
        // The issuer of each chain certificate is tried, not just the leaf's, so a server that
        // names only a root can match through an intermediate. Once found is set the comparisons
        // stop, but the outer loop keeps parsing names.
        for (size_t i = 0; !found && i < auth.Count; ++i) {
            xx509result equal = tuzX509NameEqual(name, auth.Certificates[i].Issuer);
            if (equal == X509_ERROR)
                return requestError("TLS certificate authority comparison failed");
            found = equal == X509_VALUE;
        }
    }
    *matched = !count || found;
    return true;
}

/* A keyUsage filter: a BIT STRING of one or two bytes, at most 9 bits, at
 * least one set; every bit must be in the leaf's KeyUsage. */
bool keyUsageFilter(const xx509cert &leaf, xbytesview values, bool *satisfied)
{
    uint16_t leafBits = 0;
    // A KeyUsage that is absent or unreadable counts as not present. That makes the filter
    // unsatisfied rather than the request faulty, hence the cleared error.
    bool present = tuzX509KeyUsage(&leaf, &leafBits) == X509_VALUE;
    tuzClearError();
    *satisfied = present;
    // A filter without values asks only that the leaf carry the extension.
    if (!values.Size)
        return true;
    xdervalue value;
    xbytesview bits;
    uint8_t unused = 0;
    // Two bytes with 7 unused bits give 16 - 7 = 9 and pass; with 6 unused bits they give 10 and
    // are refused.
    bool valid = oneValue(values, &value) && tuzDerBitString(&value, &bits, &unused) && bits.Size >= 1 &&
                 bits.Size <= 2 && bits.Size * 8 - unused <= 9;
    tuzClearError();
    if (!valid)
        return filterError("TLS key-usage filter is not a valid KeyUsage value");
    uint16_t wanted = 0;
    // BIT STRING bits count from the top of the first byte, while the mask counts from its lowest
    // bit. A byte 0xA0 sets bits 0 and 2, so wanted is 0x5, and a leaf with only 0x1 does not
    // satisfy it.
    for (size_t i = 0; i < bits.Size * 8; ++i)
        if (bits.Data[i / 8] & (0x80 >> (i % 8)))
            wanted |= (uint16_t)(1u << i);
    // An empty mask would be satisfied by whatever KeyUsage the leaf has, so it is refused
    // instead.
    if (!wanted)
        return filterError("TLS key-usage filter is empty");
    *satisfied = present && (leafBits & wanted) == wanted;
    return true;
}

/* Whether the leaf's ExtendedKeyUsage lists `oid`. */
bool leafHasUsage(const xx509cert &leaf, xbytesview oid)
{
    xx509oidcursor cursor;
    xbytesview have;
    bool found = false;
    // Each lookup starts a new cursor, so the filter may list usages in another order than the
    // leaf. A read error ends the search as not found.
    if (tuzX509ExtendedKeyUsage(&leaf, &cursor) == X509_VALUE)
        while (!found && tuzX509OidRead(&cursor, &have) == X509_VALUE)
            found = sameBytes(have, oid.Data, oid.Size);
    tuzClearError();
    return found;
}

/* An extKeyUsage filter: a sequence of at most 128 OIDs, never
 * anyExtendedKeyUsage; every one must be in the leaf's ExtendedKeyUsage. */
bool extKeyUsageFilter(const xx509cert &leaf, xbytesview values, bool *satisfied)
{
    // This cursor serves only to learn whether the extension is there; leafHasUsage opens its own.
    xx509oidcursor leafCursor;
    bool present = tuzX509ExtendedKeyUsage(&leaf, &leafCursor) == X509_VALUE;
    tuzClearError();
    *satisfied = present;
    if (!values.Size)
        return true;
    xx509oidcursor cursor;
    if (!tuzX509OidInit(values, &cursor))
        return filterError("TLS extended-key-usage filter is invalid");
    size_t count = 0;
    bool all = true;
    xbytesview oid;
    for (xx509result r; (r = tuzX509OidRead(&cursor, &oid)) != X509_DONE;) {
        if (r == X509_ERROR)
            return filterError("TLS extended-key-usage filter is invalid");
        if (++count > kUsagesMax)
            return filterLimit("TLS extended-key-usage filter has too many values");
        if (sameBytes(oid, kAnyUsageOid, sizeof kAnyUsageOid))
            return filterError("TLS extended-key-usage filter contains anyExtendedKeyUsage");
        // After the first missing usage the lookups are skipped, but the loop still checks the
        // remaining OIDs for errors.
        all = all && leafHasUsage(leaf, oid);
    }
    *satisfied = present && all;
    return true;
}

/* Step 3: every certificate that is not exempt was signed with a listed
 * scheme, or its RSA-PSS alternative is listed. */
bool chainSignaturesListed(const ClientAuthState &auth, const xtlsids &listed)
{
    for (size_t i = 0; i < auth.Count; ++i) {
        const ClientAuthCertificate &c = auth.Certificates[i];
        if (c.Exempt)
            continue;
        // A zero Scheme or Alternative is no candidate. A certificate that is not exempt and has
        // neither fails the whole chain.
        bool ok = (c.Scheme && tuzTlsIdsContain(&listed, c.Scheme)) ||
                  (c.Alternative && tuzTlsIdsContain(&listed, c.Alternative));
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

// Walks a two-byte total length, then entries of a one-byte identifier length, the DER OID, a
// two-byte values length and the values. One keyUsage entry with a 5-byte OID and 4 bytes of
// values takes 1 + 5 + 2 + 4 = 12, so the data is 14 bytes and the offset goes 2, 8, 14. An
// unsatisfied filter does not end the walk, since later entries must still be well formed.
// *satisfied has meaning only when the result is true.
bool clientAuthOidFilters(const ClientAuthState &auth, xbytesview data, bool *satisfied)
{
    *satisfied = true;
    if (!data.Size)
        return true;
    const uint8_t *p = data.Data;
    size_t size = data.Size;
    if (size < 2 || core::loadBe16(p) != size - 2)
        return filterError("TLS OID filter vector length is invalid");
    xbytesview seen[kFiltersMax];
    size_t count = 0;
    bool all = true;
    for (size_t at = 2; at < size;) {
        if (count == kFiltersMax)
            return filterLimit("TLS OID filter count exceeds its limit");
        size_t oidSize = p[at];
        // The loop condition keeps at below size, so the subtraction cannot wrap.
        if (!oidSize || oidSize > size - at - 1)
            return filterError("TLS OID filter identifier is truncated");
        xdervalue value;
        xbytesview oid;
        bool one = oneValue({p + at + 1, oidSize}, &value) && tuzDerOid(&value, &oid);
        tuzClearError();
        if (!one)
            return filterError("TLS OID filter identifier is not one DER OID");
        // The views in seen point into the request data, so nothing is copied; the limit of 64
        // filters bounds this pairwise search.
        for (size_t i = 0; i < count; ++i)
            if (sameBytes(seen[i], oid.Data, oid.Size))
                return filterError("TLS OID filter identifier is repeated");
        seen[count++] = oid;
        at += 1 + oidSize;
        // Two remaining bytes are established before the length is loaded, which keeps the load
        // inside the data.
        if (size - at < 2 || core::loadBe16(p + at) > size - at - 2)
            return filterError("TLS OID filter values are truncated");
        xbytesview values{p + at + 2, core::loadBe16(p + at)};
        at += 2 + values.Size;
        bool ok = true;
        // An identifier that is neither of the two known ones leaves ok true: its values are
        // stepped over and do not affect the answer.
        if (sameBytes(oid, kKeyUsageOid, sizeof kKeyUsageOid) && !keyUsageFilter(auth.Leaf, values, &ok))
            return false;
        if (sameBytes(oid, kExtKeyUsageOid, sizeof kExtKeyUsageOid) && !extKeyUsageFilter(auth.Leaf, values, &ok))
            return false;
        all = all && ok;
    }
    *satisfied = all;
    return true;
}

bool clientAuthSelect(ClientState &state, const ClientAuthRequest &request)
{
    ClientAuthState *auth = state.Auth;
    if (!auth)
        return true;
    TuzErrorAside aside;
    // Cleared before the first check that can fail, so no failure leaves an earlier selection
    // standing.
    auth->Selected = false;
    bool matched = false, satisfied = false;
    if (!authoritiesMatch(*auth, request.Authorities, &matched) ||
        !clientAuthOidFilters(*auth, request.OidFilters, &satisfied))
        return aside.settle(requestFault());
    // Only TLS 1.3 demands an X.509 version 3 leaf here.
    bool leafVersion = state.Version != XTLS_VERSION_1_3 || auth->Leaf.Version == X509_VERSION_3;
    if (request.TypesAllowed && matched && satisfied && leafVersion &&
        chainSignaturesListed(*auth, request.CertificateSignatures)) {
        // The client's preference decides: if it offers A then B and the server lists B then A, A
        // wins provided the identity can sign with it.
        for (size_t i = 0; i < state.SignatureCount && !auth->Selected; ++i) {
            xtlssignature scheme = state.Signatures[i];
            if (!tuzTlsIdsContain(&request.Signatures, (uint16_t)scheme))
                continue;
            bool can = tuzTlsIdentityCanSign(auth->Identity, state.Version, scheme);
            // False without a current error means the identity cannot use this scheme, and the
            // next one is tried. With an error the check itself failed, which ends the selection.
            if (!can && tuzGetError())
                return aside.settle(false);
            if (can) {
                auth->Scheme = scheme;
                auth->Selected = true;
            }
        }
    }
    // Without a match the handshake may go on with no certificate, unless the configuration
    // insists on one.
    if (!auth->Selected && auth->RequireCertificate)
        return aside.settle(raise(XERR_PERMISSION, XTLS_ERROR_IDENTITY, kSelectOp,
                                  "TLS certificate request has no compatible configured identity"));
    return aside.settle(true);
}

bool clientAuthRequest13(ClientState &state, const xtls13certificaterequest &request)
{
    if (!state.Auth)
        return true;
    xtlsextension filters{};
    xtlsitemresult found = tuzTlsExtensionsFind(request.Extensions, XTLS_EXTENSION_OID_FILTERS, &filters);
    if (found == XTLS_ITEM_ERROR)
        return false;
    ClientAuthRequest r{};
    r.Signatures = request.Signatures;
    // When the server sends no separate list for certificate signatures, its general signature
    // list governs the chain too.
    r.CertificateSignatures = request.CertificateSignatures.Data.Size ? request.CertificateSignatures
                                                                      : request.Signatures;
    r.Authorities = request.AuthorityData;
    // An empty view makes clientAuthOidFilters report satisfied, so a missing extension sets no
    // condition.
    r.OidFilters = found == XTLS_ITEM_VALUE ? filters.Data : xbytesview{nullptr, 0};
    r.TypesAllowed = true;
    return clientAuthSelect(state, r);
}

bool clientAuthRequest12(ClientState &state, const xtls12certificaterequest &request)
{
    const ClientAuthState *auth = state.Auth;
    if (!auth)
        return true;
    // TLS 1.2 also names acceptable key types. Both RSA kinds map to the RSA type and the other
    // identities to the ECDSA type; if the server does not list it, selection finds no match.
    xtlsidentitytype type = tuzTlsIdentityType(auth->Identity);
    uint8_t wanted = type == XTLS_IDENTITY_RSA || type == XTLS_IDENTITY_RSA_PSS ? XTLS_CERTIFICATE_RSA_SIGN
                                                                                 : XTLS_CERTIFICATE_ECDSA_SIGN;
    // OidFilters stays empty from this initialisation, as TLS 1.2 has no such extension.
    ClientAuthRequest r{};
    r.Signatures = request.Signatures;
    r.CertificateSignatures = request.Signatures;
    r.Authorities = request.AuthorityData;
    r.TypesAllowed = std::memchr(request.CertificateTypes.Data, wanted, request.CertificateTypes.Size) != nullptr;
    return clientAuthSelect(state, r);
}

bool clientAuthRequired(const ClientState &state)
{
    const ClientAuthState *auth = state.Auth;
    // Selected counts only together with CertificateRequested. Clients without authentication
    // state, or whose certificate is optional, pass straight away.
    if (!auth || !auth->RequireCertificate || (state.CertificateRequested && auth->Selected))
        return true;
    return clientAuthError(XERR_PERMISSION, "TLS server did not request a compatible local certificate");
}

}  // namespace tuz::tls
