/* The TLS 1.3 CertificateVerify content and the two signatures that bind the
 * peer's certificate key to a handshake: CertificateVerify in TLS 1.3 and the
 * ECDHE ServerKeyExchange in TLS 1.2. A scheme is mapped onto the X.509
 * signature check with the TLS rules on top; the signed content is assembled
 * on the stack and wiped afterwards. No trust decision is consulted here. */
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/tls.h>

#include <cstring>

#include "core/error_internal.h"
#include "tls/error_internal.h"
#include "tls/handshake_signature_internal.h"

namespace tuz::tls {

namespace {

constexpr size_t kContentPrefix = 98;  // 64 spaces, 33-byte context string, zero byte
// 98 + 48 = 146 bytes, enough for the longer of the two accepted transcript hashes.
constexpr size_t kContentLimit = kContentPrefix + 48;
constexpr size_t kRandomSize = 32;
// The ECDHE parameters are a curve type byte, a two-byte curve and a point with a one-byte length:
// 4 bytes without the point, 4 + 255 = 259 at most.
constexpr size_t kParametersMin = 4, kParametersMax = 259;
// 64 + 259 = 323 bytes; the range check on the parameters keeps the copy within this.
constexpr size_t kServerKeyExchangeLimit = 2 * kRandomSize + kParametersMax;

constexpr cstr kIncompatible = "TLS signature scheme and certificate key are incompatible";

/* One row of the scheme table. */
struct SchemeRow {
    uint16_t scheme;
    xx509signaturetype type;
    xx509hash hash;
    // The key type the certificate must have. It separates rows with equal signature settings:
    // 0x0804 needs a plain RSA key, 0x0809 an RSA-PSS key.
    xx509keytype key;
    xx509curve curve13;  // the curve TLS 1.3 binds to the scheme, UNKNOWN for any
    // Set on rows that are refused when the version is TLS 1.3.
    bool tls12Only;
};

// A scheme without a row is refused. Scheme values must stay unique, because the search ends at
// the first row with the value, whether or not that row fits the key.
constexpr SchemeRow kSchemes[] = {
    {0x0401, X509_SIGNATURE_RSA_PKCS1, X509_HASH_SHA256, X509_KEY_RSA, X509_CURVE_UNKNOWN, true},
    {0x0501, X509_SIGNATURE_RSA_PKCS1, X509_HASH_SHA384, X509_KEY_RSA, X509_CURVE_UNKNOWN, true},
    {0x0601, X509_SIGNATURE_RSA_PKCS1, X509_HASH_SHA512, X509_KEY_RSA, X509_CURVE_UNKNOWN, true},
    {0x0403, X509_SIGNATURE_ECDSA, X509_HASH_SHA256, X509_KEY_EC, X509_CURVE_P256, false},
    {0x0503, X509_SIGNATURE_ECDSA, X509_HASH_SHA384, X509_KEY_EC, X509_CURVE_P384, false},
    {0x0603, X509_SIGNATURE_ECDSA, X509_HASH_SHA512, X509_KEY_EC, X509_CURVE_UNKNOWN, true},
    {0x0804, X509_SIGNATURE_RSA_PSS, X509_HASH_SHA256, X509_KEY_RSA, X509_CURVE_UNKNOWN, false},
    {0x0805, X509_SIGNATURE_RSA_PSS, X509_HASH_SHA384, X509_KEY_RSA, X509_CURVE_UNKNOWN, false},
    {0x0806, X509_SIGNATURE_RSA_PSS, X509_HASH_SHA512, X509_KEY_RSA, X509_CURVE_UNKNOWN, false},
    {0x0807, X509_SIGNATURE_ED25519, X509_HASH_NONE, X509_KEY_ED25519, X509_CURVE_UNKNOWN, false},
    {0x0809, X509_SIGNATURE_RSA_PSS, X509_HASH_SHA256, X509_KEY_RSA_PSS, X509_CURVE_UNKNOWN, false},
    {0x080A, X509_SIGNATURE_RSA_PSS, X509_HASH_SHA384, X509_KEY_RSA_PSS, X509_CURVE_UNKNOWN, false},
    {0x080B, X509_SIGNATURE_RSA_PSS, X509_HASH_SHA512, X509_KEY_RSA_PSS, X509_CURVE_UNKNOWN, false},
};

// Gives the digest length, used as the PSS salt length.
size_t hashSize(xx509hash hash)
{
    switch (hash) {
    case X509_HASH_SHA256: return 32;
    case X509_HASH_SHA384: return 48;
    case X509_HASH_SHA512: return 64;
    default: return 0;
    }
}

// Compares the raw number, since a C caller can pass a value outside the enum.
bool signerValid(xtlsrole signer)
{
    int32_t raw = tuzEnumRaw(signer);
    return raw == XTLS_CLIENT || raw == XTLS_SERVER;
}

// Lays out 64 spaces, the context string at 64 to 96, a zero at 97 and the hash from 98. output
// needs 98 + hash.Size bytes, and the caller must have checked the signer: a value other than
// XTLS_SERVER gets the client string.
void writeContent(xtlsrole signer, xbytesview hash, uint8_t *output)
{
    static const char kServer[] = "TLS 1.3, server CertificateVerify";
    static const char kClient[] = "TLS 1.3, client CertificateVerify";
    static_assert(sizeof kServer == 34 && sizeof kClient == 34, "33-byte context strings");
    // The hash goes first: it may sit where the prefix is written.
    std::memmove(output + kContentPrefix, hash.Data, hash.Size);
    std::memset(output, 0x20, 64);
    // Copies 33 of the 34 bytes, leaving out the terminator; the separator at 97 is written on its
    // own.
    std::memcpy(output + 64, tuzEnumRaw(signer) == XTLS_SERVER ? kServer : kClient, 33);
    output[97] = 0;
}

/* Wipes the signed content on every way out. */
template <size_t N>
struct ContentBuffer {
    uint8_t bytes[N];
    // Runs after the return value has been computed, so the verification still sees the content.
    ~ContentBuffer() { tuzSecureZeroRaw(bytes, sizeof bytes); }
};

// Fails in two ways with different errors: signatureParams reports a scheme that does not suit the
// key or version, and message reports a signature that does not match.
bool verifyContent(xtlsversion version, xtlssignature scheme, xbytesview content, xbytesview signature,
                   const xx509pubkey *key, cstr operation, cstr message)
{
    xx509signature params;
    if (!signatureParams(version, scheme, key, &params, operation))
        return false;
    if (tuzX509SignatureVerify(&params, content, signature, key))
        return true;
    return verifyError(operation, message);
}

}  // namespace

// Finds the row for the scheme and fills params from it. A null pointer, another version, an
// unknown scheme and an unsuitable key end in the same error, and params is written only on
// success.
bool signatureParams(xtlsversion version, xtlssignature scheme, const xx509pubkey *key, xx509signature *params,
                     cstr operation)
{
    const bool tls13 = version == XTLS_VERSION_1_3;
    if (key && params && (tls13 || version == XTLS_VERSION_1_2)) {
        const int32_t keyType = tuzEnumRaw(key->Type);
        for (const SchemeRow &row : kSchemes) {
            if (row.scheme != scheme)
                continue;
            // The curve counts only in TLS 1.3: scheme 0x0403 with a P-384 key passes for TLS 1.2,
            // where the scheme names just ECDSA with SHA-256, but is refused for TLS 1.3, where it
            // also means P-256. The break leads straight to the error.
            if (keyType != row.key || (tls13 && row.tls12Only) ||
                (tls13 && row.curve13 != X509_CURVE_UNKNOWN && tuzEnumRaw(key->Curve) != row.curve13))
                break;
            // For PSS the mask generation uses the same hash and the salt is as long as the
            // digest, as TLS requires: 0x0805 gives SHA-384 twice and a salt of 48. Other types
            // get no second hash and zeros.
            const bool pss = row.type == X509_SIGNATURE_RSA_PSS;
            *params = xx509signature{row.type, row.hash, pss ? row.hash : X509_HASH_NONE, pss ? hashSize(row.hash) : 0,
                                     pss ? 1u : 0u};
            return true;
        }
    }
    return raise(XERR_PROTOCOL, XTLS_ERROR_VERIFY, operation, kIncompatible);
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

// Returns 130 for a 32-byte hash and 146 for a 48-byte one, the SHA-256 and SHA-384 lengths used
// by TLS 1.3 suites. Zero means an error.
size_t tuzTls13CertificateVerifyContentSize(xtlsrole signer, size_t transcriptHashSize)
{
    if (!signerValid(signer) || (transcriptHashSize != 32 && transcriptHashSize != 48)) {
        argumentError("size-tls13-certificate-verify-content",
                      "TLS 1.3 CertificateVerify signer or transcript hash size is invalid");
        return 0;
    }
    return kContentPrefix + transcriptHashSize;
}

// Writes the bytes to be signed into the caller's buffer. The hash may lie inside output, since
// writeContent moves it first. Nothing is written when a check fails.
bool tuzTls13CertificateVerifyContentEncode(xtlsrole signer, xbytesview transcriptHash, uint8_t *output,
                                            size_t capacity)
{
    constexpr cstr op = "write-tls13-certificate-verify-content";
    if (!transcriptHash.Data || !output)
        return argumentError(op, "TLS 1.3 CertificateVerify transcript or output is invalid");
    if (!signerValid(signer) || (transcriptHash.Size != 32 && transcriptHash.Size != 48))
        return argumentError(op, "TLS 1.3 CertificateVerify signer or transcript hash size is invalid");
    size_t size = kContentPrefix + transcriptHash.Size;
    if (capacity < size)
        return raise(XERR_RANGE, XTLS_ERROR_VERIFY, op, "TLS 1.3 CertificateVerify output buffer is too small");
    writeContent(signer, transcriptHash, output);
    return true;
}

// signer is the side that made the signature, so a client checking its server passes XTLS_SERVER;
// the wrong role changes the context string and the check fails. The transcript hash need not have
// the length of the scheme's hash, because the scheme hashes the whole content again.
bool tuzTls13CertificateVerifySignature(xtlsrole signer, xtlssignature scheme, xbytesview transcriptHash,
                                        xbytesview signature, const xx509pubkey *key)
{
    constexpr cstr op = "verify-tls13-certificate-signature";
    if (!signerValid(signer) || !transcriptHash.Data || (transcriptHash.Size != 32 && transcriptHash.Size != 48) ||
        !signature.Data || !signature.Size || !key)
        return raise(XERR_ARGUMENT, XTLS_ERROR_VERIFY, op, "TLS 1.3 CertificateVerify input is invalid");
    ContentBuffer<kContentLimit> content;
    writeContent(signer, transcriptHash, content.bytes);
    // The view covers only the bytes written: 130 of the 146 for a 32-byte hash. The rest of the
    // buffer is uninitialized and must stay out of the check.
    return verifyContent(XTLS_VERSION_1_3, scheme, {content.bytes, kContentPrefix + transcriptHash.Size}, signature,
                         key, op, "TLS 1.3 CertificateVerify signature is invalid");
}

// The signed content is the client random, the server random and the parameters, in that order and
// without a context string. parameters must be the bytes exactly as received, since a re-encoded
// form could differ from what the server signed.
bool tuzTls12ServerKeyExchangeVerify(xtlssignature scheme, xbytesview clientRandom, xbytesview serverRandom,
                                     xbytesview parameters, xbytesview signature, const xx509pubkey *key)
{
    constexpr cstr op = "verify-tls12-server-key-exchange";
    // The upper bound on parameters is what protects the fixed buffer below from the third copy.
    if (!clientRandom.Data || clientRandom.Size != kRandomSize || !serverRandom.Data ||
        serverRandom.Size != kRandomSize || !parameters.Data || parameters.Size < kParametersMin ||
        parameters.Size > kParametersMax || !signature.Data || !signature.Size || !key)
        return raise(XERR_ARGUMENT, XTLS_ERROR_VERIFY, op, "TLS 1.2 ServerKeyExchange signature input is invalid");
    ContentBuffer<kServerKeyExchangeLimit> content;
    std::memcpy(content.bytes, clientRandom.Data, kRandomSize);
    std::memcpy(content.bytes + kRandomSize, serverRandom.Data, kRandomSize);
    std::memcpy(content.bytes + 2 * kRandomSize, parameters.Data, parameters.Size);
    // An X25519 exchange has 4 + 32 = 36 parameter bytes, so 64 + 36 = 100 bytes are checked.
    return verifyContent(XTLS_VERSION_1_2, scheme, {content.bytes, 2 * kRandomSize + parameters.Size}, signature, key,
                         op, "TLS 1.2 ServerKeyExchange signature is invalid");
}

}  // extern "C"
