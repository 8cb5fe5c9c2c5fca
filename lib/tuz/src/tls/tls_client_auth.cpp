/* Client sessions with a certificate: the auth configuration, the
 * constructor that prepares the client-auth state (certificate records with
 * the scheme of each signature, the leaf's usages, the signature capacity,
 * the Certificate sizes), its release, the failure rule, and the Certificate
 * and CertificateVerify messages both versions send. Selection lives in
 * tls_client_auth_select.cpp, the flights beside it. */
#include <tuz/memory.h>
#include <tuz/tls.h>
#include <tuz/x509.h>

#include <cstring>

#include "core/error_internal.h"
#include "tls/client_auth_internal.h"
#include "tls/error_internal.h"
#include "tls/identity_internal.h"
#include "tls/record_internal.h"
#include "tls/session_internal.h"

namespace tuz::tls {

namespace {

constexpr cstr kAuthOp = "tls-client-auth";
// configValid accepts each limit only from 1 up to its ceiling, so zero is rejected and never
// means unlimited. The ceiling of 256 also keeps the allocation size that prepare computes from
// the certificate count far from overflow.
constexpr size_t kCertificatesMax = 256;
constexpr size_t kBytesMax = 16777216;
/* Type 11, length 3, empty list. */
constexpr uint8_t kEmptyCertificate12[] = {XTLS_HANDSHAKE_CERTIFICATE, 0, 0, 3, 0, 0, 0};
/* Type 11, length 4, empty context, empty list. */
constexpr uint8_t kEmptyCertificate13[] = {XTLS_HANDSHAKE_CERTIFICATE, 0, 0, 4, 0, 0, 0, 0};
/* Scheme, 16-bit signature length, then the message header. */
constexpr size_t kVerifyOverhead = 8;

bool configValid(const xtlsclientauthconfigv1 *c)
{
    // Size must match exactly, so a struct that never went through tuzTlsClientAuthConfigInitV1,
    // or that was built with another layout, is refused before its other fields are used.
    return c && c->Size == sizeof(xtlsclientauthconfigv1) && c->Identity && c->MaxCertificates >= 1 &&
           c->MaxCertificates <= kCertificatesMax && c->MaxCertificateBytes >= 1 &&
           c->MaxCertificateBytes <= kBytesMax && c->MaxTranscriptBytes >= 1 && c->MaxTranscriptBytes <= kBytesMax;
}

/* The TLS code of an X.509 digest: sha1 2, sha224 3, sha256 4, ... */
uint16_t hashCode(xx509hash hash)
{
    // The addition relies on the enum listing the digests consecutively in the TLS order;
    // reordering it would yield wrong codes without an error. Zero means the digest has no TLS
    // code.
    return hash >= X509_HASH_SHA1 && hash <= X509_HASH_SHA512 ? (uint16_t)(hash + 1) : 0;
}

/* The scheme that signed `cert` and its RSA-PSS alternative. `issuerKey`
 * is the type of the issuing key when the chain holds the issuer. */
void signatureSchemes(const xx509cert &cert, xx509keytype issuerKey, ClientAuthCertificate *record)
{
    // The record starts zeroed by tuzCalloc, so an algorithm that cannot be parsed leaves Scheme
    // at 0. That is not a failure: the error is cleared and preparation goes on.
    xx509signature s{};
    if (tuzX509SignatureParse(&cert.SignatureAlgorithm, &s) != X509_VALUE) {
        tuzClearError();
        return;
    }
    uint16_t h = hashCode(s.Hash);
    switch (s.Type) {
    case X509_SIGNATURE_RSA_PKCS1:
        // The hash code fills the high byte and the signature algorithm the low one: SHA-256 has
        // code 4, so RSA PKCS#1 gives 0x0401 and the ECDSA case below gives 0x0403. Without a hash
        // code the whole scheme is 0, not a half-filled value.
        record->Scheme = h ? (uint16_t)(h << 8 | 1) : 0;
        break;
    case X509_SIGNATURE_ECDSA:
        record->Scheme = h ? (uint16_t)(h << 8 | 3) : 0;
        break;
    case X509_SIGNATURE_ED25519:
        record->Scheme = XTLS_SIGNATURE_ED25519;
        break;
    case X509_SIGNATURE_ED448:
        record->Scheme = XTLS_SIGNATURE_ED448;
        break;
    case X509_SIGNATURE_RSA_PSS: {
        // Only the parameters TLS can name: MGF1 and salt follow the hash.
        static constexpr struct {
            xx509hash Hash;
            size_t Salt;
            uint16_t Rsae, Pss;
        } kPss[] = {{X509_HASH_SHA256, 32, XTLS_SIGNATURE_RSA_PSS_RSAE_SHA256, XTLS_SIGNATURE_RSA_PSS_PSS_SHA256},
                    {X509_HASH_SHA384, 48, XTLS_SIGNATURE_RSA_PSS_RSAE_SHA384, XTLS_SIGNATURE_RSA_PSS_PSS_SHA384},
                    {X509_HASH_SHA512, 64, XTLS_SIGNATURE_RSA_PSS_RSAE_SHA512, XTLS_SIGNATURE_RSA_PSS_PSS_SHA512}};
        for (const auto &row : kPss)
            if (s.Hash == row.Hash && s.MaskHash == row.Hash && s.SaltSize == row.Salt) {
                // TLS has two codes for the same PSS signature, told apart by the type of the
                // signing key, which is the issuer's and not this certificate's. With an unknown
                // issuer key the RSAE code becomes Scheme and the PSS code stays available as
                // Alternative. Parameters that match no row leave both at 0.
                bool pssKey = issuerKey == X509_KEY_RSA_PSS;
                record->Scheme = pssKey ? row.Pss : row.Rsae;
                record->Alternative = pssKey ? row.Rsae : row.Pss;
            }
        break;
    }
    default:
        break;
    }
}

/* Step 6: a self-issued last certificate is exempt when its own key checks
 * its signature. Only a memory failure is an error. */
bool exemptCheck(const xx509cert &cert, ClientAuthCertificate *record)
{
    xx509result same = tuzX509NameEqual(cert.Issuer, cert.Subject);
    bool selfIssued = same == X509_VALUE;
    // Equal names alone do not exempt a certificate; its signature must also verify with its own
    // key, hence the same certificate as both arguments.
    if (selfIssued && tuzX509CertificateVerify(&cert, &cert)) {
        record->Exempt = true;
        return true;
    }
    // Differing names, a failed comparison and a failed verification all arrive here. The caller
    // must come in with no stale error, or an old memory failure would be taken for one of this
    // check.
    const xerror *e = tuzGetError();
    if (e && tuzErrorKind(e) == XERR_MEMORY)
        return identityWrap(kAuthOp, "TLS client certificate self-signature check failed", XERR_MEMORY);
    tuzClearError();
    return true;
}

/* Step 7: the leaf may sign, and may be used for client authentication. */
bool leafUsageCheck(const xx509cert &leaf)
{
    uint16_t bits = 0;
    xx509result usage = tuzX509KeyUsage(&leaf, &bits);
    if (usage == X509_ERROR)
        return identityWrap(kAuthOp, "TLS client certificate key usage is malformed", XERR_VALUE);
    // Only a key usage extension that is present can forbid signing. A leaf without one passes, as
    // does a leaf without extended key usage below.
    if (usage == X509_VALUE && !(bits & X509_USAGE_DIGITAL_SIGNATURE))
        return clientAuthError(XERR_PERMISSION, "TLS client certificate does not permit signing");
    xx509oidcursor cursor;
    xx509result eku = tuzX509ExtendedKeyUsage(&leaf, &cursor);
    if (eku == X509_ERROR)
        return identityWrap(kAuthOp, "TLS client certificate extended key usage is malformed", XERR_VALUE);
    if (eku == X509_DONE)
        return true;
    static constexpr uint8_t kClientAuth[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};
    static constexpr uint8_t kAnyUsage[] = {0x55, 0x1D, 0x25, 0x00};
    xbytesview oid;
    // Reading stops at the first accepted usage, so a malformed entry is reported only when it
    // comes before a match. Sizes are compared before bytes, so an identifier that merely shares a
    // prefix does not match.
    for (xx509result r; (r = tuzX509OidRead(&cursor, &oid)) != X509_DONE;) {
        if (r == X509_ERROR)
            return identityWrap(kAuthOp, "TLS client certificate extended key usage is malformed", XERR_VALUE);
        if ((oid.Size == sizeof kClientAuth && std::memcmp(oid.Data, kClientAuth, oid.Size) == 0) ||
            (oid.Size == sizeof kAnyUsage && std::memcmp(oid.Data, kAnyUsage, oid.Size) == 0))
            return true;
    }
    return clientAuthError(XERR_PERMISSION, "TLS client certificate does not permit client authentication");
}

/* Step 8: the largest signature the key writes. */
size_t signatureCapacity(const xtlsidentity *identity)
{
    switch (identity->Type) {
    case XTLS_IDENTITY_RSA:
    case XTLS_IDENTITY_RSA_PSS: {
        // The view is a local copy, so skipping leading zeros leaves the identity's modulus alone.
        // A modulus stored as 257 bytes with one leading zero gives 256, the length of its
        // signatures. An all-zero or oversized modulus gives 0, which prepare reports as
        // unsupported.
        xbytesview m = identity->LeafKey.Modulus;
        while (m.Size && !m.Data[0]) {
            ++m.Data;
            --m.Size;
        }
        return m.Size <= kIdentitySignatureMax ? m.Size : 0;
    }
    // ECDSA signatures are DER and vary in length, so these are upper bounds. For P-256 each
    // integer takes at most 33 bytes plus 2 of header, so two take 70, and the sequence header
    // makes 72.
    case XTLS_IDENTITY_ECDSA_P256: return 72;
    case XTLS_IDENTITY_ECDSA_P384: return 104;
    case XTLS_IDENTITY_ECDSA_P521: return 141;
    case XTLS_IDENTITY_ED25519: return 64;
    case XTLS_IDENTITY_ED448: return 114;
    default: return 0;
    }
}

/* Steps 4 to 9 on a fresh session. */
bool prepare(xtlssession *session, const xtlsclientauthconfigv1 &config)
{
    const xtlsidentity *identity = config.Identity;
    size_t count = identity->CertificateCount;
    if (count < 1 || count > config.MaxCertificates)
        return clientAuthLimitError("TLS client certificate count exceeds its limit");
    // One block holds the state, then the entries, then the certificate records. clientAuthDestroy
    // repeats this formula to wipe the block, so the two must change together.
    size_t size = sizeof(ClientAuthState) + count * (sizeof(xtlscertificateentry) + sizeof(ClientAuthCertificate));
    auto *auth = static_cast<ClientAuthState *>(tuzCalloc(1, size));
    if (!auth)
        return identityWrap(kAuthOp, "TLS client authentication state allocation failed", XERR_MEMORY);
    // Count is set before any step that can fail, because the wipe in clientAuthDestroy derives
    // the block size from it.
    auth->Count = count;
    ClientState *state = clientState(session);
    // From here the session holds the state, so the failure paths below return without freeing it
    // and leave cleanup to the caller, which destroys the session.
    state->Auth = auth;
    // The entries keep views of the identity's certificate bytes, so this reference must last as
    // long as the state does.
    auth->Identity = tuzTlsIdentityRetain(config.Identity);
    if (!auth->Identity)
        return false;
    auth->MaxCertificates = config.MaxCertificates;
    auth->MaxCertificateBytes = config.MaxCertificateBytes;
    auth->MaxTranscriptBytes = config.MaxTranscriptBytes;
    auth->RequireCertificate = config.RequireCertificate;
    auth->Entries = reinterpret_cast<xtlscertificateentry *>(auth + 1);
    auth->Certificates = reinterpret_cast<ClientAuthCertificate *>(auth->Entries + count);
    auth->Leaf = identity->Leaf;

    size_t bytes = 0;
    // Walked from the top so that each certificate knows its issuer's key.
    xx509keytype issuerKey = X509_KEY_UNKNOWN;
    // With three certificates the order is 2, 1, 0, and issuerKey always describes the certificate
    // handled just before. The decrement inside the condition lets the unsigned index stop after 0
    // without wrapping.
    for (size_t i = count; i-- > 0;) {
        xbytesview der = identity->Certificates[i];
        // Comparing with the remaining allowance avoids overflow in a sum. With a limit of 1000
        // and 900 bytes used, a certificate of 150 exceeds the remaining 100 and fails.
        if (der.Size > auth->MaxCertificateBytes - bytes)
            return clientAuthLimitError("TLS client certificate bytes exceed their limit");
        bytes += der.Size;
        xx509cert cert;
        if (!tuzX509Parse(der.Data, der.Size, &cert))
            return identityWrap(kAuthOp, "TLS client certificate cannot be parsed", XERR_VALUE);
        ClientAuthCertificate &record = auth->Certificates[i];
        record.Issuer = cert.Issuer;
        bool last = i == count - 1;
        xx509pubkey key{};
        // The last certificate has no issuer above it in the chain. If it is self-issued, its own
        // key type stands in; otherwise the type stays unknown.
        if (last && tuzX509NameEqual(cert.Issuer, cert.Subject) == X509_VALUE && tuzX509PublicKey(&cert, &key))
            issuerKey = key.Type;
        // A key that cannot be read only leaves the type unknown. Its error must go before
        // exemptCheck looks at the current error.
        tuzClearError();
        signatureSchemes(cert, issuerKey, &record);
        if (last && !exemptCheck(cert, &record))
            return false;
        auth->Entries[i] = xtlscertificateentry{der, {nullptr, 0}};
        // This prepares the next pass, where the certificate below sees this one as its issuer.
        issuerKey = tuzX509PublicKey(&cert, &key) ? key.Type : X509_KEY_UNKNOWN;
        tuzClearError();
    }
    if (!leafUsageCheck(auth->Leaf))
        return false;
    auth->SignatureCapacity = signatureCapacity(identity);
    if (!auth->SignatureCapacity)
        return clientAuthError(XERR_UNSUPPORTED, "TLS client signing key has no bounded signature encoding");

    // Both sizes are computed even if the session offers one version. A failure shows as size 0,
    // and only the offered versions are checked below, so the error itself can be dropped.
    auth->Certificate12Size = tuzTlsCertificateSize(XTLS_VERSION_1_2, {nullptr, 0}, auth->Entries, count);
    auth->Certificate13Size = tuzTlsCertificateSize(XTLS_VERSION_1_3, {nullptr, 0}, auth->Entries, count);
    tuzClearError();
    size_t limit = session->Limits->HandshakeLimit;
    bool fits = auth->SignatureCapacity + kVerifyOverhead <= limit;
    for (size_t v = 0; v < state->VersionCount; ++v) {
        size_t body = state->Versions[v] == XTLS_VERSION_1_3 ? auth->Certificate13Size : auth->Certificate12Size;
        // The test against the limit comes before the subtraction so that it cannot wrap. With a
        // limit of 16384, a body of 16381 leaves 3 bytes, too few for the 4-byte header, and is
        // refused.
        fits = fits && body && body <= limit && limit - body >= kHandshakeHeaderSize;
    }
    if (!fits)
        return clientAuthLimitError("TLS client Certificate exceeds the handshake limit");
    // The stored sizes now cover the whole message; clientAuthCertificateWrite takes the header
    // off again to get the body size.
    auth->Certificate12Size += kHandshakeHeaderSize;
    auth->Certificate13Size += kHandshakeHeaderSize;
    return true;
}

bool tls13(const ClientState &state)
{
    // This reads the session's single Version, not the offered list, so the size and write
    // functions below depend on that field being settled.
    return state.Version == XTLS_VERSION_1_3;
}

}  // namespace

ClientAuthState *clientAuthState(const xtlssession *session)
{
    const ClientState *state = clientState(session);
    return state ? state->Auth : nullptr;
}

void clientAuthTranscriptFree(ClientAuthState &auth)
{
    if (auth.Transcript) {
        // The whole capacity is wiped, not just the used size. Resetting the fields afterwards
        // makes a repeated call harmless, which matters because clientAuthFail may run before
        // clientAuthDestroy.
        tuzSecureZero(auth.Transcript, auth.TranscriptCapacity);
        tuzFree(auth.Transcript);
    }
    auth.Transcript = nullptr;
    auth.TranscriptSize = auth.TranscriptCapacity = 0;
}

void clientAuthDestroy(ClientAuthState *auth)
{
    if (!auth)
        return;
    clientAuthTranscriptFree(*auth);
    // The release must precede the wipe, which erases the Identity pointer along with the rest of
    // the block.
    tuzTlsIdentityRelease(auth->Identity);
    tuzSecureZero(auth, sizeof *auth + auth->Count * (sizeof(xtlscertificateentry) + sizeof(ClientAuthCertificate)));
    tuzFree(auth);
}

bool clientAuthIdentityValid(const ClientAuthState *auth)
{
    // A session without client auth counts as valid; one with it needs an identity that is present
    // and built in.
    return !auth || (auth->Identity && identityBuiltIn(auth->Identity));
}

xtlsresult clientAuthFail(xtlssession *session)
{
    ClientAuthState *auth = clientAuthState(session);
    if (auth)
        clientAuthTranscriptFree(*auth);
    // The alert depends on the current error, so callers must set it first. A permission error
    // sends handshake_failure; anything else, including no error, takes the general path.
    const xerror *e = tuzGetError();
    if (e && tuzErrorKind(e) == XERR_PERMISSION)
        return sessionFailAlert(session, XTLS_ALERT_HANDSHAKE_FAILURE);
    return sessionFail(session);
}

size_t clientAuthCertificateSize(const ClientState &state)
{
    // Zero means no Certificate message is due at all. A request without a selected certificate
    // still needs an answer: the empty message, 8 bytes in TLS 1.3 and 7 in TLS 1.2.
    if (!state.CertificateRequested)
        return 0;
    const ClientAuthState *auth = state.Auth;
    if (auth && auth->Selected)
        return tls13(state) ? auth->Certificate13Size : auth->Certificate12Size;
    return tls13(state) ? sizeof kEmptyCertificate13 : sizeof kEmptyCertificate12;
}

bool clientAuthCertificateWrite(const ClientState &state, uint8_t *output, size_t capacity)
{
    size_t size = clientAuthCertificateSize(state);
    if (!size)
        return true;
    if (capacity < size)
        return clientAuthLimitError("TLS client Certificate output is too small");
    const ClientAuthState *auth = state.Auth;
    if (!auth || !auth->Selected) {
        std::memcpy(output, tls13(state) ? kEmptyCertificate13 : kEmptyCertificate12, size);
        return true;
    }
    // The body is encoded straight into its final place behind the room left for the header, and
    // the header is then written in front of it.
    size_t body = size - kHandshakeHeaderSize;
    return tuzTlsCertificateEncode(state.Version, {nullptr, 0}, auth->Entries, auth->Count,
                                   output + kHandshakeHeaderSize, body) &&
           tuzTlsHandshakeEncode(XTLS_HANDSHAKE_CERTIFICATE, {output + kHandshakeHeaderSize, body}, output, size);
}

size_t clientAuthVerifyCapacity(const ClientState &state)
{
    const ClientAuthState *auth = state.Auth;
    // This is the upper bound that clientAuthSign demands as output capacity; the message may turn
    // out shorter. Zero means there is nothing to sign.
    return auth && auth->Selected ? auth->SignatureCapacity + kVerifyOverhead : 0;
}

// The signature is written first, at offset 8, and the scheme, its length and the header are then
// filled in before it. A 64-byte Ed25519 signature gives a body of 68 and a message of 72. The
// size is stored only on success.
bool clientAuthSign(const ClientState &state, xbytesview content, uint8_t *output, size_t capacity, size_t *size)
{
    const ClientAuthState *auth = state.Auth;
    if (!auth || !auth->Selected)
        return clientAuthError(XERR_STATE, "TLS client has no selected certificate to sign with");
    if (capacity < auth->SignatureCapacity + kVerifyOverhead)
        return clientAuthLimitError("TLS client CertificateVerify output is too small");
    size_t signature = 0;
    {
        TuzErrorAside aside;
        bool signedOk = tuzTlsIdentitySign(auth->Identity, state.Version, auth->Scheme, content,
                                           output + kVerifyOverhead, auth->SignatureCapacity, &signature);
        // A signer that fails silently gets an internal error here, so a false result comes with a
        // diagnostic.
        if (!signedOk && !tuzGetError())
            clientAuthError(XERR_INTERNAL, "TLS client signer failed without a diagnostic");
        if (!aside.settle(signedOk))
            return false;
    }
    xtlscertificateverify verify{(uint16_t)auth->Scheme, {output + kVerifyOverhead, signature}};
    size_t body = signature + 4;
    if (!tuzTlsCertificateVerifyEncode(&verify, output + kHandshakeHeaderSize, body) ||
        !tuzTlsHandshakeEncode(XTLS_HANDSHAKE_CERTIFICATE_VERIFY, {output + kHandshakeHeaderSize, body}, output,
                               capacity))
        return false;
    *size = signature + kVerifyOverhead;
    return true;
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

bool tuzTlsClientAuthConfigInitV1(xtlsclientauthconfigv1 *config)
{
    if (!config)
        return clientAuthError(XERR_ARGUMENT, "TLS client auth config is null");
    // Identity stays null, which configValid rejects, so the caller has to set it before creating
    // a session.
    std::memset(config, 0, sizeof *config);
    config->Size = sizeof *config;
    config->MaxCertificates = XTLS_CLIENT_AUTH_CERTIFICATES_DEFAULT;
    config->MaxCertificateBytes = XTLS_CLIENT_AUTH_CERTIFICATE_BYTES_DEFAULT;
    config->MaxTranscriptBytes = XTLS_CLIENT_AUTH_TRANSCRIPT_BYTES_DEFAULT;
    config->RequireCertificate = true;
    return true;
}

xtlssession *tuzTlsClientCreateAuthV1(const xtlsclientconfig *config, const xtlsclientauthconfigv1 *authConfig,
                                      xnetbufpool *pool)
{
    // 1.
    if (!configValid(authConfig)) {
        clientAuthError(XERR_ARGUMENT, "TLS client authentication config or limits are invalid");
        return nullptr;
    }
    // 2.
    xtlsclientconfig c;
    // The session is created from a local copy, so clearing ResumeLimit below does not touch the
    // caller's config.
    if (config)
        c = *config;
    else
        tuzTlsClientConfigInit(&c);
    if (c.Resume || c.ResumeOnly) {
        clientAuthError(XERR_UNSUPPORTED, "TLS client auth requires a full certificate handshake");
        return nullptr;
    }
    c.ResumeLimit = 0;
    // 3.
    xtlssession *session = tuzTlsClientCreate(&c, pool);
    if (!session)
        return nullptr;
    // 4 to 10.
    if (!prepare(session, *authConfig)) {
        // The guard is constructed while the error from prepare is still current, ahead of the
        // teardown. Destroying the session also covers the partly built auth state attached to it.
        TuzErrorAside first;
        tuzTlsSessionDestroy(session);
        return nullptr;
    }
    return session;
}

bool tuzTlsClientCertificateQueuedV1(const xtlssession *session)
{
    // A session without client auth reports false, the same as one whose certificate is not queued
    // yet.
    const ClientAuthState *auth = clientAuthState(session);
    return auth && auth->Queued;
}

}  // extern "C"
