/* Signature schemes of certificates and CRLs: the mapping from an
 * AlgorithmIdentifier to a scheme (PKCS#1, RSASSA-PSS with its RFC 4055
 * defaults, ECDSA, EdDSA), verification over the crypto primitives as a
 * three-way verdict that keeps the crypto layer's cause, and the public
 * forms that turn a verdict into an error only at their boundary. */
#include "asn1/der_internal.h"
#include "core/error_internal.h"
#include "crypto/digest_internal.h"
#include "x509/x509_internal.h"

#include <tuz/crypto.h>
#include <tuz/memory.h>

namespace tuz::x509 {

namespace {

// Turns a signature algorithm and its parameters into a scheme, then checks a signature over the
// signed bytes with a public key. The C entry points test their arguments first, parseScheme fills
// an xx509signature, and verifySignature hands it to the verifier for that key family, which
// matches key against scheme before it does the costly work. The verifiers return a Verdict, and
// publish turns it into a bool and an error. A scheme may be read only after parseScheme returned
// X509_VALUE, because its other results leave the output unwritten. The tables are constant, so
// calls share no mutable data defined here.
constexpr cstr kParse = "x509-signature-parse";
constexpr cstr kVerify = "x509-signature-verify";
constexpr cstr kBadPss = "RSASSA-PSS parameters are missing or malformed";

// One row maps an identifier to a scheme. The array has a fixed width of nine, so size says how
// many bytes count; a 3-byte entry leaves six zero bytes that must stay out of the comparison.
struct Known {
    uint8_t oid[9];
    uint8_t size;
    xx509signaturetype type;
    xx509hash hash;
};

// X509_HASH_NONE has two uses here: the EdDSA rows have no separate content hash, while the
// RSA-PSS row gets its hash later from the parameters. Identifiers must stay unique, since
// parseScheme keeps the last match.
constexpr Known kSchemes[] = {
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05}, 9, X509_SIGNATURE_RSA_PKCS1, X509_HASH_SHA1},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0E}, 9, X509_SIGNATURE_RSA_PKCS1, X509_HASH_SHA224},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}, 9, X509_SIGNATURE_RSA_PKCS1, X509_HASH_SHA256},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C}, 9, X509_SIGNATURE_RSA_PKCS1, X509_HASH_SHA384},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D}, 9, X509_SIGNATURE_RSA_PKCS1, X509_HASH_SHA512},
    {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x01}, 7, X509_SIGNATURE_ECDSA, X509_HASH_SHA1},
    {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x01}, 8, X509_SIGNATURE_ECDSA, X509_HASH_SHA224},
    {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}, 8, X509_SIGNATURE_ECDSA, X509_HASH_SHA256},
    {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03}, 8, X509_SIGNATURE_ECDSA, X509_HASH_SHA384},
    {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x04}, 8, X509_SIGNATURE_ECDSA, X509_HASH_SHA512},
    {{0x2B, 0x65, 0x70}, 3, X509_SIGNATURE_ED25519, X509_HASH_NONE},
    {{0x2B, 0x65, 0x71}, 3, X509_SIGNATURE_ED448, X509_HASH_NONE},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A}, 9, X509_SIGNATURE_RSA_PSS, X509_HASH_NONE},
};

struct Digest {
    uint8_t oid[9];
    uint8_t size;
    xx509hash hash;
};

// The digests accepted inside RSA-PSS parameters, both for the content hash and for the mask hash.
// A digest without a row makes the parameters malformed rather than unsupported.
constexpr Digest kDigests[] = {
    {{0x2B, 0x0E, 0x03, 0x02, 0x1A}, 5, X509_HASH_SHA1},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}, 9, X509_HASH_SHA224},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 9, X509_HASH_SHA256},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 9, X509_HASH_SHA384},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 9, X509_HASH_SHA512},
};

constexpr uint8_t kMgf1[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x08};

// Reports against the raw AlgorithmIdentifier as the context buffer, with no exact position in it.
// The bool result lets parsePss return it directly.
bool refuse(const xx509algorithm &algorithm, cstr message)
{
    return fail(Context{algorithm.Raw.Data, algorithm.Raw.Size, kParse}, X509_ERROR_SIGNATURE_ALGORITHM, message,
                nullptr);
}

// The same refusal for parseScheme, whose result type is three-way.
xx509result refused(const xx509algorithm &algorithm, cstr message)
{
    refuse(algorithm, message);
    return X509_ERROR;
}

/* A digest AlgorithmIdentifier: a known OID with NULL or absent parameters. */
bool digestAlgorithm(const xdervalue &value, xx509hash *out)
{
    xdercursor c = enter(value);
    xdervalue oid, parameters, extra;
    if (!isSequence(value) || !next(c, &oid) || !isUniversal(oid, XASN1_OBJECT_IDENTIFIER))
        return false;
    // Absent parameters make the first next fail, which skips the whole test. If something is
    // there it must be NULL and the last element, so NULL followed by another value is refused.
    if (next(c, &parameters) && (!isUniversal(parameters, XASN1_NULL) || next(c, &extra)))
        return false;
    for (const Digest &d : kDigests)
        if (sameBytes(oid.Value, d.oid, d.size)) {
            *out = d.hash;
            return true;
        }
    return false;
}

/* The one value a constructed [n] wraps. */
bool wrapped(const xdervalue &field, uint32_t number, xdervalue *inner)
{
    if (!tuzDerIs(&field, XASN1_CONTEXT, number, true))
        return false;
    xdercursor c = enter(field);
    xdervalue extra;
    // The second next has to fail: an empty wrapper and one with two values are both refused.
    return next(c, inner) && !next(c, &extra);
}

// Starts from the default scheme and overwrites it field by field, writing to the output only once
// every field has passed. A refused input therefore leaves the caller's scheme as it was.
bool parsePss(const xx509algorithm &algorithm, xx509signature *out)
{
    if (!algorithm.HasParameters)
        return refuse(algorithm, kBadPss);
    der::Fault fault;
    // Validating the whole encoding first lets the cursor steps below work on well-formed DER. The
    // decoding fault is raised before the parameter error, so the detail is reported first.
    if (!der::validate(algorithm.Parameters.Data, algorithm.Parameters.Size, &fault)) {
        der::raise(fault, "der-validate");
        return fail(Context{algorithm.Raw.Data, algorithm.Raw.Size, kParse}, X509_ERROR_SIGNATURE_ALGORITHM, kBadPss,
                    nullptr, true);
    }
    xdercursor whole{algorithm.Parameters.Data, algorithm.Parameters.Size, 0};
    xdervalue sequence;
    // The result can be ignored because validate has just accepted these bytes.
    next(whole, &sequence);
    if (!isSequence(sequence))
        return refuse(algorithm, kBadPss);
    // Defaults for omitted fields: SHA-1 for content and mask, a 20-byte salt and trailer 1. An
    // empty SEQUENCE (30 00) thus yields exactly this scheme.
    xx509signature scheme{X509_SIGNATURE_RSA_PSS, X509_HASH_SHA1, X509_HASH_SHA1, 20, 1};
    xdercursor c = enter(sequence);
    xdervalue field, inner;
    int last = -1;
    while (next(c, &field)) {
        // A field that is not context-specific becomes 4 and fails the range test. A tag number
        // too large for int turns negative and fails the order test, as last starts at -1.
        int number = field.Tag.Class == XASN1_CONTEXT ? (int)field.Tag.Number : 4;
        // Numbers must rise strictly, which refuses duplicates and wrong order but allows gaps:
        // [0] then [2] passes, while [2] then [0] fails because 0 <= 2.
        if (number > 3 || number <= last || !wrapped(field, (uint32_t)number, &inner))
            return refuse(algorithm, kBadPss);
        last = number;
        bool ok = true;
        switch (number) {
        case 0:
            ok = digestAlgorithm(inner, &scheme.Hash);
            break;
        case 1: {
            // The mask field is a SEQUENCE of the MGF1 identifier and a nested digest algorithm.
            // Unlike a digest's own parameters, the nested one is required here, and nothing may
            // follow it.
            xdercursor m = enter(inner);
            xdervalue oid, parameters, extra;
            ok = isSequence(inner) && next(m, &oid) && isUniversal(oid, XASN1_OBJECT_IDENTIFIER) &&
                 sameBytes(oid.Value, kMgf1, sizeof kMgf1) && next(m, &parameters) && !next(m, &extra) &&
                 digestAlgorithm(parameters, &scheme.MaskHash);
            break;
        }
        case 2: {
            uint64_t salt = 0;
            // The size limit and the sign bit test keep the salt between 0 and 2^63 - 1. Content
            // byte 0x20 gives 32, while 0x80 alone is a negative INTEGER and is refused. The
            // SIZE_MAX test matters where size_t is narrower than 64 bits.
            ok = isUniversal(inner, XASN1_INTEGER) && inner.Value.Size <= 8 && !(inner.Value.Data[0] & 0x80) &&
                 tuzDerUInt64(&inner, &salt) && salt <= SIZE_MAX;
            if (ok)
                scheme.SaltSize = (size_t)salt;
            break;
        }
        default:
            // Field [3], the trailer, may be spelled out, but only with the value 1 that the
            // default already holds.
            ok = isUniversal(inner, XASN1_INTEGER) && inner.Value.Size == 1 && inner.Value.Data[0] == 1;
            break;
        }
        if (!ok)
            return refuse(algorithm, kBadPss);
    }
    *out = scheme;
    return true;
}

// Checks a scheme that a caller filled in by hand, so that the verifiers see only combinations
// parseScheme could have formed. Fields a scheme does not use must be zero or X509_HASH_NONE, and
// the PSS salt size is left unrestricted.
bool wellFormed(const xx509signature &s)
{
    // Works on the raw integer, since a caller's enum field may hold a number with no enumerator.
    // The range test relies on the SHA values being contiguous from SHA-1 to SHA-512.
    auto hash = [](xx509hash h, bool none) {
        int32_t raw = tuzEnumRaw(h);
        return none ? raw == X509_HASH_NONE : raw >= X509_HASH_SHA1 && raw <= X509_HASH_SHA512;
    };
    switch (tuzEnumRaw(s.Type)) {
    case X509_SIGNATURE_RSA_PKCS1:
    case X509_SIGNATURE_ECDSA:
        return hash(s.Hash, false) && hash(s.MaskHash, true) && s.SaltSize == 0 && s.Trailer == 0;
    case X509_SIGNATURE_RSA_PSS:
        return hash(s.Hash, false) && hash(s.MaskHash, false) && s.Trailer == 1;
    case X509_SIGNATURE_ED25519:
    case X509_SIGNATURE_ED448:
        return hash(s.Hash, true) && hash(s.MaskHash, true) && s.SaltSize == 0 && s.Trailer == 0;
    default:
        return false;
    }
}

// Keeps the crypto code beside the X.509 message so that publish can build a cause from it. A bad
// key counts as a wrong value, a bad signature as a protocol error.
Verdict cryptoRejected(cstr message, int code)
{
    Verdict v = rejected(X509_ERROR_SIGNATURE, message);
    v.cryptoCode = code;
    v.cryptoKind = code == XCRYPTO_ERROR_KEY ? XERR_VALUE : XERR_PROTOCOL;
    return v;
}

/* The digest lives in the caller's 64-byte buffer, which every path wipes. */
struct DigestBuffer {
    // 64 bytes hold a SHA-512 result, the longest digest in the tables. A longer hash would need a
    // larger buffer.
    uint8_t bytes[64];
    ~DigestBuffer() { tuzSecureZeroRaw(bytes, sizeof bytes); }
};

bool hashContent(xx509hash hash, xbytesview content, DigestBuffer &out)
{
    // An empty view may carry a null pointer, so a dummy byte stands in and the digest code gets a
    // real address with size 0.
    static const uint8_t kEmpty = 0;
    const uint8_t *data = content.Data ? content.Data : &kEmpty;
    // visitDigest picks the algorithm at run time and passes an object whose type selects the
    // digestOneShot instance. The cast needs xx509hash and xcryptohash to number their hashes
    // alike.
    return tuz::crypto::visitDigest(static_cast<xcryptohash>(hash), [&](auto algorithm) {
        return tuz::crypto::digestOneShot<decltype(algorithm)>(data, content.Size, out.bytes);
    });
}

Verdict verifyEd25519(xbytesview content, xbytesview signature, const xx509pubkey &key)
{
    // Both sizes are checked here because the verify call below receives bare pointers for key and
    // signature, with no lengths.
    if (key.Type != X509_KEY_ED25519 || key.Key.Size != TUZ_ED25519_PUBLIC_SIZE ||
        signature.Size != TUZ_ED25519_SIGNATURE_SIZE)
        return rejected(X509_ERROR_SIGNATURE, "the Ed25519 signature or public key view is invalid");
    static const uint8_t kEmpty = 0;
    // Ed25519 takes the content itself, not a digest made here. Status -1 means the check could
    // not be carried out, which is kept apart from a rejection; 2 blames the key and other nonzero
    // values the signature.
    switch (tuzEd25519VerifyStatus(key.Key.Data, XED25519_PURE, nullptr, 0, content.Data ? content.Data : &kEmpty,
                                   content.Size, signature.Data)) {
    case 0:
        return valid();
    case -1:
        return failed();
    case 2:
        return cryptoRejected("the Ed25519 certificate signature is invalid", XCRYPTO_ERROR_KEY);
    default:
        return cryptoRejected("the Ed25519 certificate signature is invalid", XCRYPTO_ERROR_SIGNATURE);
    }
}

// Settles key type, curve and point size before hashing, so an unusable key costs no digest work.
// An unknown curve is unsupported, whereas a wrong point size is rejected.
Verdict verifyEcdsa(const xx509signature &scheme, xbytesview content, xbytesview signature, const xx509pubkey &key)
{
    if (key.Type != X509_KEY_EC || key.Key.Size == 0)
        return rejected(X509_ERROR_SIGNATURE, "ECDSA signature and public key types are incompatible");
    const xeccurve *curve;
    size_t scalar, point;
    if (key.Curve == X509_CURVE_P256) {
        if (key.Key.Size != TUZ_P256_PUBLIC_SIZE)
            return rejected(X509_ERROR_SIGNATURE, "the P-256 public key point has the wrong size");
        curve = tuzEcCurveP256(), scalar = TUZ_P256_PRIVATE_SIZE, point = TUZ_P256_PUBLIC_SIZE;
    } else if (key.Curve == X509_CURVE_P384) {
        if (key.Key.Size != TUZ_P384_PUBLIC_SIZE)
            return rejected(X509_ERROR_SIGNATURE, "the P-384 public key point has the wrong size");
        curve = tuzEcCurveP384(), scalar = TUZ_P384_PRIVATE_SIZE, point = TUZ_P384_PUBLIC_SIZE;
    } else {
        return unsupported(X509_ERROR_SIGNATURE, "the EC public key curve has no enabled verification backend");
    }
    DigestBuffer digest;
    if (!hashContent(scheme.Hash, content, digest))
        return failed();
    // Only the bytes the hash produced are passed on, for example 32 of the 64 for SHA-256; the
    // rest of the buffer is uninitialised.
    size_t size = tuzCryptoHashSize(static_cast<xcryptohash>(scheme.Hash));
    if (tuzEcdsaVerifyDerStatus(curve, digest.bytes, size, signature.Data, signature.Size, key.Key.Data, scalar,
                                point) == 0)
        return valid();
    return cryptoRejected("the ECDSA certificate signature is invalid", XCRYPTO_ERROR_SIGNATURE);
}

Verdict verifyRsa(const xx509signature &scheme, xbytesview content, xbytesview signature, const xx509pubkey &key)
{
    if (key.Modulus.Size == 0 || key.Exponent.Size == 0 || !key.Modulus.Data || !key.Exponent.Data)
        return rejected(X509_ERROR_SIGNATURE, "the RSA public key view is incomplete");
    bool pss = scheme.Type == X509_SIGNATURE_RSA_PSS;
    // A key marked for RSA-PSS cannot verify a PKCS#1 signature, while a plain RSA key serves both
    // schemes.
    if (!pss && key.Type != X509_KEY_RSA)
        return rejected(X509_ERROR_SIGNATURE, "RSA-PKCS#1 signatures require an unrestricted RSA key");
    if (pss && key.Type != X509_KEY_RSA && key.Type != X509_KEY_RSA_PSS)
        return rejected(X509_ERROR_SIGNATURE, "RSA-PSS signature and public key types are incompatible");
    // An RSA-PSS key may carry parameters that limit its use. Without them the key sets no limits
    // and this block is skipped.
    if (pss && key.Type == X509_KEY_RSA_PSS && key.Algorithm.HasParameters) {
        xx509signature limit{};
        switch (parseScheme(key.Algorithm, &limit)) {
        case X509_ERROR:
            return failed();
        case X509_DONE:
            return unsupported(X509_ERROR_SIGNATURE, "the RSA-PSS public key restriction is not supported");
        default:
            break;
        }
        // Hashes and trailer must match exactly, but the key's salt size is a minimum. With a
        // limit of 32, a signature salt of 32 or 48 passes and 20 is rejected. The type test is
        // needed because parseScheme accepts other schemes too.
        if (limit.Type != X509_SIGNATURE_RSA_PSS || limit.Hash != scheme.Hash || limit.MaskHash != scheme.MaskHash ||
            limit.Trailer != scheme.Trailer || limit.SaltSize > scheme.SaltSize)
            return rejected(X509_ERROR_SIGNATURE, "the signature violates RSA-PSS public key restrictions");
    }
    DigestBuffer digest;
    if (!hashContent(scheme.Hash, content, digest))
        return failed();
    xrsapublickey rsa{key.Modulus.Data, key.Modulus.Size, key.Exponent.Data, key.Exponent.Size};
    auto hash = static_cast<xcryptohash>(scheme.Hash);
    int status = pss ? tuzRsaPssVerifyStatus(&rsa, hash, static_cast<xcryptohash>(scheme.MaskHash), scheme.SaltSize,
                                             digest.bytes, signature.Data, signature.Size)
                     : tuzRsaPkcs1VerifyStatus(&rsa, hash, digest.bytes, signature.Data, signature.Size);
    if (status == 0)
        return valid();
    // Status 2 puts the blame on the key; other nonzero results count as a bad signature.
    return cryptoRejected("the RSA certificate signature is invalid",
                          status == 2 ? XCRYPTO_ERROR_KEY : XCRYPTO_ERROR_SIGNATURE);
}

// The last condition ties HasParameters to a non-empty view, which lets parseScheme and parsePss
// read the parameter bytes on the flag alone. Raw must be a valid view as errors are reported
// against it.
bool validAlgorithm(const xx509algorithm &a)
{
    return a.Oid.Data && a.Oid.Size > 0 && tuzBytesViewValid(a.Parameters) && tuzBytesViewValid(a.Raw) &&
           (a.Parameters.Size > 0) == a.HasParameters;
}

bool validCertificate(const xx509cert *cert)
{
    return cert && cert->Tbs.Data && cert->Tbs.Size > 0 && cert->Signature.Data && cert->Signature.Size > 0 &&
           validAlgorithm(cert->SignatureAlgorithm);
}

}  // namespace

// Returns X509_DONE for an unknown identifier without raising an error, X509_ERROR with one raised
// for bad parameters, and X509_VALUE with the scheme written. Callers decide what an unknown
// algorithm means to them.
xx509result parseScheme(const xx509algorithm &algorithm, xx509signature *out)
{
    const Known *known = nullptr;
    for (const Known &k : kSchemes)
        if (sameBytes(algorithm.Oid, k.oid, k.size))
            known = &k;
    if (!known)
        return X509_DONE;
    xx509signature scheme{known->type, known->hash, X509_HASH_NONE, 0, 0};
    xbytesview p = algorithm.Parameters;
    switch (known->type) {
    case X509_SIGNATURE_RSA_PKCS1:
        // Only the exact two-byte NULL encoding 05 00 passes when parameters are present.
        if (algorithm.HasParameters && !(p.Size == 2 && p.Data[0] == 0x05 && p.Data[1] == 0x00))
            return refused(algorithm, "RSA PKCS#1 signature parameters must be NULL or absent");
        break;
    case X509_SIGNATURE_ECDSA:
        if (algorithm.HasParameters)
            return refused(algorithm, "ECDSA signature parameters must be absent");
        break;
    case X509_SIGNATURE_ED25519:
        if (algorithm.HasParameters)
            return refused(algorithm, "Ed25519 signature parameters must be absent");
        break;
    case X509_SIGNATURE_ED448:
        if (algorithm.HasParameters)
            return refused(algorithm, "Ed448 signature parameters must be absent");
        break;
    default:
        // RSA-PSS is the one remaining type in the table, and parsePss replaces the whole scheme,
        // hash included.
        if (!parsePss(algorithm, &scheme))
            return X509_ERROR;
        break;
    }
    *out = scheme;
    return X509_VALUE;
}

// Expects a scheme from parseScheme or one that passed wellFormed, because the default branch
// treats every remaining type as RSA.
Verdict verifySignature(const xx509signature &scheme, xbytesview content, xbytesview signature,
                        const xx509pubkey &key)
{
    switch (scheme.Type) {
    case X509_SIGNATURE_ED448:
        return unsupported(X509_ERROR_SIGNATURE, "the Ed448 verification backend is not available");
    case X509_SIGNATURE_ED25519:
        return verifyEd25519(content, signature, key);
    case X509_SIGNATURE_ECDSA:
        return verifyEcdsa(scheme, content, signature, key);
    default:
        return verifyRsa(scheme, content, signature, key);
    }
}

// An unknown algorithm becomes an unsupported verdict, so a caller can tell it from a signature
// that was checked and refused.
Verdict verifyCertificate(const xx509cert &cert, const xx509pubkey &key)
{
    xx509signature scheme;
    switch (parseScheme(cert.SignatureAlgorithm, &scheme)) {
    case X509_ERROR:
        return failed();
    case X509_DONE:
        return unsupported(X509_ERROR_SIGNATURE, "the certificate signature algorithm is not supported");
    default:
        return verifySignature(scheme, cert.Tbs, cert.Signature, key);
    }
}

Verdict verifyCrl(const xx509crl &crl, const xx509pubkey &key)
{
    xx509signature scheme;
    switch (parseScheme(crl.SignatureAlgorithm, &scheme)) {
    case X509_ERROR:
        return failed();
    case X509_DONE:
        return unsupported(X509_ERROR_SIGNATURE, "the CRL signature algorithm is not supported");
    default:
        return verifySignature(scheme, crl.Tbs, crl.Signature, key);
    }
}

// Returns true for a valid verdict alone. The code and operation come from the caller, the message
// from the verdict.
bool publish(const Verdict &verdict, int32_t code, cstr operation)
{
    if (verdict.check == X509_CHECK_VALID)
        return true;
    // An error is expected to be raised already at this point, as parseScheme does, so adding
    // another would hide its cause.
    if (verdict.check == X509_CHECK_ERROR)
        return false;
    xerrkind kind = verdict.check == X509_CHECK_REJECTED ? XERR_PROTOCOL : XERR_UNSUPPORTED;
    xerror *cause = nullptr;
    // Only verdicts made by cryptoRejected set this code here. Others, such as a key type
    // mismatch, are raised without a cause.
    if (verdict.cryptoCode) {
        xerrordesc desc{verdict.cryptoKind, verdict.cryptoCode, 0, "tuz.crypto", operation, verdict.message,
                        nullptr, nullptr};
        if (!(cause = tuzErrorBuild(&desc)))
            return false;
    }
    tuzRaiseErrorCause(kind, TUZ_X509_DOMAIN, code, operation, verdict.message, cause);
    // The cause is still owned here after the raise and has to be released.
    tuzErrorFree(cause);
    return false;
}

}  // namespace tuz::x509

using namespace tuz::x509;

extern "C" {

xx509result tuzX509SignatureParse(const xx509algorithm *algorithm, xx509signature *signature)
{
    if (!algorithm || !signature || !validAlgorithm(*algorithm)) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    // X509_DONE passes through to the caller, with no error raised for an unknown algorithm.
    return parseScheme(*algorithm, signature);
}

bool tuzX509SignatureVerify(const xx509signature *scheme, xbytesview content, xbytesview signature,
                            const xx509pubkey *key)
{
    // This scheme comes straight from the caller and did not pass through parseScheme, hence
    // wellFormed. Content may be empty, but a signature may not.
    if (!scheme || !key || !wellFormed(*scheme) || !tuzBytesViewValid(content) || !signature.Data ||
        signature.Size == 0) {
        tuzRaiseArgument();
        return false;
    }
    return publish(verifySignature(*scheme, content, signature, *key), X509_ERROR_SIGNATURE, kVerify);
}

bool tuzX509CertificateVerifyKey(const xx509cert *cert, const xx509pubkey *key)
{
    if (!validCertificate(cert) || !key) {
        tuzRaiseArgument();
        return false;
    }
    return publish(verifyCertificate(*cert, *key), X509_ERROR_SIGNATURE, kVerify);
}

bool tuzX509CertificateVerify(const xx509cert *cert, const xx509cert *issuer)
{
    if (!validCertificate(cert) || !issuer) {
        tuzRaiseArgument();
        return false;
    }
    xx509pubkey key;
    // The issuer's key is extracted first, and a failure there ends the call before the
    // certificate's algorithm is looked at.
    if (!tuzX509PublicKey(issuer, &key))
        return false;
    return publish(verifyCertificate(*cert, key), X509_ERROR_SIGNATURE, kVerify);
}

}  // extern "C"
