/* RSA identities: the key DER (PKCS#1, or PKCS#8 as rsaEncryption with NULL
 * parameters or RSASSA-PSS with optional restrictions) copied into the key
 * area, checked against the leaf in constant time and by one private
 * operation; the PKCS#1 v1.5 and PSS support rules; signing with the
 * scheme's digest and a salt as long as the digest. */
#include <tuz/asn1.h>
#include <tuz/error.h>
#include <tuz/hash.h>
#include <tuz/memory.h>

#include <cstring>

#include "tls/identity_internal.h"

namespace tuz::tls {

namespace {

// Creates RSA identities and answers for them which schemes they support and how to sign. The
// entry point parses the leaf to learn the identity type, then has identityBuild make a key area
// that holds an RsaKeyArea followed by the key DER. readKey fills in the integers and the private
// key's restrictions, and checkKey, which depends on both, adds the certificate's restrictions and
// proves the key usable. From then on rsaSupports and rsaSign work from that area alone.
constexpr cstr kCreate = "create-tls-rsa-identity";
constexpr cstr kParse = "parse-tls-rsa-key";
constexpr cstr kSign = "sign-tls-rsa-identity";

constexpr uint8_t kOidRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr uint8_t kOidRsaPss[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};
constexpr uint8_t kDerNull[] = {0x05, 0x00};

// The parts of a TLS scheme that matter for signing. Under PSS the one Hash serves as message
// digest and as MGF1 hash, and HashSize is also the salt length that restrictions are measured
// against.
struct Scheme {
    xcryptohash Hash;
    size_t HashSize;
    bool Pss;
};

// The RSAE and PSS variants of a hash share one entry because the signature is computed the same
// way; they differ in the certificate's key type, which this result does not tell. Returns false
// for a scheme that is not RSA and leaves out unset.
bool schemeOf(xtlssignature signature, Scheme *out)
{
    switch (signature) {
    case XTLS_SIGNATURE_RSA_PKCS1_SHA256:
        *out = Scheme{XCRYPTO_HASH_SHA256, TUZ_SHA256_SIZE, false};
        return true;
    case XTLS_SIGNATURE_RSA_PKCS1_SHA384:
        *out = Scheme{XCRYPTO_HASH_SHA384, TUZ_SHA384_SIZE, false};
        return true;
    case XTLS_SIGNATURE_RSA_PKCS1_SHA512:
        *out = Scheme{XCRYPTO_HASH_SHA512, TUZ_SHA512_SIZE, false};
        return true;
    case XTLS_SIGNATURE_RSA_PSS_RSAE_SHA256:
    case XTLS_SIGNATURE_RSA_PSS_PSS_SHA256:
        *out = Scheme{XCRYPTO_HASH_SHA256, TUZ_SHA256_SIZE, true};
        return true;
    case XTLS_SIGNATURE_RSA_PSS_RSAE_SHA384:
    case XTLS_SIGNATURE_RSA_PSS_PSS_SHA384:
        *out = Scheme{XCRYPTO_HASH_SHA384, TUZ_SHA384_SIZE, true};
        return true;
    case XTLS_SIGNATURE_RSA_PSS_RSAE_SHA512:
    case XTLS_SIGNATURE_RSA_PSS_PSS_SHA512:
        *out = Scheme{XCRYPTO_HASH_SHA512, TUZ_SHA512_SIZE, true};
        return true;
    default:
        return false;
    }
}

// The default branch is SHA-512, which is right only for the three hashes that schemeOf hands out.
// The digest buffer must hold TUZ_SHA512_SIZE bytes.
bool digestOf(xcryptohash hash, xbytesview message, uint8_t *digest)
{
    switch (hash) {
    case XCRYPTO_HASH_SHA256:
        return tuzSha256(message.Data, message.Size, digest);
    case XCRYPTO_HASH_SHA384:
        return tuzSha384(message.Data, message.Size, digest);
    default:
        return tuzSha512(message.Data, message.Size, digest);
    }
}

const RsaKeyArea &areaOf(const xtlsidentity *identity)
{
    return *(const RsaKeyArea *)identityKeyArea(identity);
}

// Builds the backend's key struct from pointers into the key area. No key bytes are copied, so the
// result may be used only while the identity exists.
xrsaprivatekey privateKey(const RsaKeyArea &k)
{
    const xbytesview *v = k.Integers;
    return xrsaprivatekey{
        .Public = {.Modulus = v[kRsaN].Data, .ModulusSize = v[kRsaN].Size, .Exponent = v[kRsaE].Data,
                   .ExponentSize = v[kRsaE].Size},
        .PrivateExponent = v[kRsaD].Data,
        .PrivateExponentSize = v[kRsaD].Size,
        .Prime1 = v[kRsaP].Data,
        .Prime1Size = v[kRsaP].Size,
        .Prime2 = v[kRsaQ].Data,
        .Prime2Size = v[kRsaQ].Size,
        .Exponent1 = v[kRsaDp].Data,
        .Exponent1Size = v[kRsaDp].Size,
        .Exponent2 = v[kRsaDq].Data,
        .Exponent2Size = v[kRsaDq].Size,
        .Coefficient = v[kRsaQinv].Data,
        .CoefficientSize = v[kRsaQinv].Size,
    };
}

/* A PSS restriction allows a scheme that uses its hash for both the digest
 * and MGF1 and salts no longer than it demands at least. */
bool restrictionAllows(const xx509signature &limit, const Scheme &scheme)
{
    // SaltSize is a minimum, and the salt used here is as long as the digest: with SHA-256, a
    // limit of 32 passes (32 <= 32) and a limit of 48 fails. The casts compare the hashes by
    // number, so the X.509 and crypto hash values must stay aligned.
    return limit.Type == X509_SIGNATURE_RSA_PSS && (int)limit.Hash == (int)scheme.Hash &&
           (int)limit.MaskHash == (int)scheme.Hash && limit.Trailer == 1 && limit.SaltSize <= scheme.HashSize;
}

bool rsaSupports(const xtlsidentity *identity, xtlsversion, xtlssignature signature)
{
    const RsaKeyArea &k = areaOf(identity);
    Scheme scheme;
    if (!schemeOf(signature, &scheme))
        return false;
    // PKCS#1 v1.5 is ruled out when the private key itself was marked as PSS only.
    if (!scheme.Pss)
        return !k.PssOnly;
    // Key and certificate can each carry a restriction, and a scheme has to satisfy both. Without
    // its flag a restriction was not parsed, so the flag is tested before the struct is read.
    return (!k.KeyRestricted || restrictionAllows(k.KeyRestriction, scheme)) &&
           (!k.CertRestricted || restrictionAllows(k.CertRestriction, scheme));
}

bool rsaSign(const xtlsidentity *identity, xtlsversion, xtlssignature signature, xbytesview message,
             uint8_t *output, size_t capacity, size_t *size)
{
    const RsaKeyArea &k = areaOf(identity);
    // An RSA signature is as long as the modulus, so a 256-byte modulus needs 256 bytes of output.
    // The size query below returns this before the scheme is looked at.
    size_t modulus = k.Integers[kRsaN].Size;
    if (!output) {
        *size = modulus;
        return true;
    }
    if (capacity < modulus)
        return identityError(XERR_RANGE, kSign, "RSA identity signature buffer is too small");
    Scheme scheme;
    if (!schemeOf(signature, &scheme))
        return identityError(XERR_VALUE, kSign, "RSA identity signature scheme is unsupported");
    uint8_t digest[TUZ_SHA512_SIZE];
    // checkKey has bounded the modulus by this maximum, so a signature of any finished identity
    // fits.
    uint8_t temp[TUZ_RSA_MODULUS_MAX_SIZE];
    xrsaprivatekey key = privateKey(k);
    // A failed digest stops the chain before the private key is used on an unfilled buffer.
    bool ok = digestOf(scheme.Hash, message, digest) &&
              (scheme.Pss ? tuzRsaPssSign(&key, scheme.Hash, scheme.Hash, digest, temp)
                          : tuzRsaPkcs1Sign(&key, scheme.Hash, digest, temp));
    // Output and size change only on success.
    if (ok) {
        memcpy(output, temp, modulus);
        *size = modulus;
    }
    tuzSecureZero(digest, sizeof digest);
    tuzSecureZero(temp, modulus);
    return ok;
}

/* Reads the key DER already copied into the area: PKCS#8 when the outer
 * SEQUENCE's second element is a SEQUENCE, else PKCS#1. */
bool readKey(RsaKeyArea &k)
{
    xbytesview der{k.Der, k.KeySize};
    xdercursor c;
    xdervalue outer, first, second;
    // The complete encoding is validated before any element is read from it.
    if (!tuzDerValidate(der.Data, der.Size) || !tuzDerInit(&c, der.Data, der.Size) ||
        tuzDerRead(&c, &outer) != XDER_VALUE || !tuzDerIs(&outer, XASN1_UNIVERSAL, XASN1_SEQUENCE, true))
        return identityWrap(kParse, "RSA private key DER is malformed", XERR_PROTOCOL);
    xdercursor fields;
    tuzDerEnter(&outer, &fields);
    xdercursor probe = fields;
    // The probe is a copy, so fields still stands at the first element for the strict PKCS#8
    // reading below. In PKCS#1 the second element is the modulus INTEGER; in PKCS#8 it is the
    // algorithm SEQUENCE.
    bool pkcs8 = tuzDerRead(&probe, &first) == XDER_VALUE && tuzDerPeek(&probe, &second) == XDER_VALUE &&
                 tuzDerIs(&second, XASN1_UNIVERSAL, XASN1_SEQUENCE, true);
    xbytesview pkcs1 = der;
    if (pkcs8) {
        xdervalue version, algorithmValue, octets;
        xbytesview magnitude;
        // Only version 0 is accepted, and nothing may follow the OCTET STRING, so a PrivateKeyInfo
        // with trailing attributes is refused.
        if (!tuzDerExpect(&fields, XASN1_UNIVERSAL, XASN1_INTEGER, false, &version) ||
            !tuzDerUnsigned(&version, &magnitude) || magnitude.Size != 1 || magnitude.Data[0] != 0 ||
            !tuzDerExpect(&fields, XASN1_UNIVERSAL, XASN1_SEQUENCE, true, &algorithmValue) ||
            !tuzDerExpect(&fields, XASN1_UNIVERSAL, XASN1_OCTET_STRING, false, &octets) || !tuzDerDone(&fields))
            return identityWrap(kParse, "RSA private key is not a canonical PKCS#8 PrivateKeyInfo", XERR_PROTOCOL);
        xx509algorithm algorithm;
        if (!tuzX509AlgorithmParse(algorithmValue.Raw, &algorithm))
            return identityWrap(kParse, "PKCS#8 RSA algorithm identifier is malformed", XERR_PROTOCOL);
        bool rsa = algorithm.Oid.Size == sizeof kOidRsaEncryption &&
                   memcmp(algorithm.Oid.Data, kOidRsaEncryption, sizeof kOidRsaEncryption) == 0;
        bool pss = algorithm.Oid.Size == sizeof kOidRsaPss &&
                   memcmp(algorithm.Oid.Data, kOidRsaPss, sizeof kOidRsaPss) == 0;
        if (!rsa && !pss)
            return identityError(XERR_VALUE, kParse, "PKCS#8 private key algorithm is not RSA");
        // Absent parameters are refused as well as different ones.
        if (rsa && (!algorithm.HasParameters || algorithm.Parameters.Size != sizeof kDerNull ||
                    memcmp(algorithm.Parameters.Data, kDerNull, sizeof kDerNull) != 0))
            return identityError(XERR_PROTOCOL, kParse, "PKCS#8 rsaEncryption requires canonical NULL parameters");
        if (pss) {
            // The PSS algorithm alone bars PKCS#1 v1.5, even without parameters; KeyRestricted is
            // added only when there are parameters to enforce.
            k.PssOnly = true;
            if (algorithm.HasParameters) {
                if (tuzX509SignatureParse(&algorithm, &k.KeyRestriction) != X509_VALUE)
                    return identityWrap(kParse, "PKCS#8 RSA-PSS restrictions are malformed", XERR_PROTOCOL);
                k.KeyRestricted = true;
            }
        }
        pkcs1 = octets.Value;
    }
    // The integers become views into the DER passed in, which is why readKey works on the area's
    // copy and not on the caller's buffer.
    return rsaKeyParse(pkcs1, k.Integers);
}

// Drops leading zeros but keeps the last byte, so 00 01 00 01 becomes 01 00 01 and a lone 00
// stays. An empty view comes back unchanged.
xbytesview stripZeros(xbytesview v)
{
    while (v.Size > 1 && v.Data[0] == 0)
        v = xbytesview{v.Data + 1, v.Size - 1};
    return v;
}

/* Sizes are public; the bytes are compared in constant time. */
bool sameInteger(xbytesview a, xbytesview b)
{
    a = stripZeros(a);
    b = stripZeros(b);
    // The middle test makes two empty views unequal, so a missing integer cannot pass as a match.
    return a.Size == b.Size && a.Size && tuzConstTimeEqual(a.Data, b.Data, a.Size);
}

// Runs after readKey, and k must be the identity's own key area: the restriction stored here is
// read again through the identity by rsaSupports at the end.
bool checkKey(const xtlsidentity *identity, RsaKeyArea &k)
{
    const xx509pubkey &leaf = identity->LeafKey;
    if (leaf.Type == X509_KEY_RSA_PSS && leaf.Algorithm.HasParameters) {
        if (tuzX509SignatureParse(&leaf.Algorithm, &k.CertRestriction) != X509_VALUE)
            return identityWrap(kCreate, "RSA-PSS certificate restrictions are malformed", XERR_PROTOCOL);
        k.CertRestricted = true;
    }
    // Only this pairing is refused. A private key labelled rsaEncryption may still go with an
    // RSA-PSS certificate.
    if (k.PssOnly && identity->Type == XTLS_IDENTITY_RSA)
        return identityError(XERR_VALUE, kCreate, "restricted RSA-PSS private key requires an RSA-PSS certificate");
    if (!sameInteger(k.Integers[kRsaN], leaf.Modulus) || !sameInteger(k.Integers[kRsaE], leaf.Exponent))
        return identityError(XERR_VALUE, kCreate, "RSA private key does not match the leaf certificate");
    size_t modulus = k.Integers[kRsaN].Size;
    // Must precede the trial operation: the bounds keep modulus - 1 inside the buffers below, and
    // a size of 0 would wrap.
    if (modulus < TUZ_RSA_MODULUS_MIN_SIZE || modulus > TUZ_RSA_MODULUS_MAX_SIZE)
        return identityError(XERR_RANGE, kCreate, "RSA identity modulus size is outside supported limits");
    // One private operation on 2 runs the CRT path and the backend's
    // public re-check, so inconsistent CRT values surface here.
    uint8_t two[TUZ_RSA_MODULUS_MAX_SIZE] = {}, out[TUZ_RSA_MODULUS_MAX_SIZE];
    // Big-endian 2, padded to the modulus length: with 256 bytes, two[255] is 2 and the rest is
    // zero.
    two[modulus - 1] = 2;
    xrsaprivatekey key = privateKey(k);
    bool ok = tuzRsaPrivate(&key, two, modulus, out);
    // Wiped before the result is tested, so the failure path is covered too.
    tuzSecureZero(out, modulus);
    if (!ok)
        return identityWrap(kCreate, "RSA identity private parameters are inconsistent");
    const xtlssignature pssSchemes[] = {XTLS_SIGNATURE_RSA_PSS_PSS_SHA256, XTLS_SIGNATURE_RSA_PSS_PSS_SHA384,
                                        XTLS_SIGNATURE_RSA_PSS_PSS_SHA512};
    bool anyPss = false;
    // Asks rsaSupports itself, so this check cannot drift from what is offered later. A
    // certificate limited to SHA-256 with a key limited to SHA-384, for example, leaves no scheme,
    // and the PSS identity is refused now instead of at its first handshake.
    for (xtlssignature scheme : pssSchemes)
        anyPss = anyPss || rsaSupports(identity, XTLS_VERSION_1_3, scheme);
    if (identity->Type == XTLS_IDENTITY_RSA_PSS && !anyPss)
        return identityError(XERR_VALUE, kCreate,
                             "RSA-PSS certificate and private-key restrictions have no supported TLS scheme");
    return true;
}

}  // namespace

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" xtlsidentity *tuzTlsIdentityRsa(const xbytesview *certificates, size_t count, xbytesview privateKey)
{
    // The upper bound keeps sizeof(RsaKeyArea) + privateKey.Size, computed further down, from
    // wrapping to a small area.
    if (!tuzBytesViewValid(privateKey) || privateKey.Size == 0 || privateKey.Size > SIZE_MAX - sizeof(RsaKeyArea)) {
        identityError(XERR_ARGUMENT, kCreate, "RSA identity private key is empty or too large");
        return nullptr;
    }
    if (!certificates || count == 0) {
        identityError(XERR_ARGUMENT, kCreate, "RSA identity certificate chain is empty");
        return nullptr;
    }
    // The leaf is parsed ahead of identityBuild because the RSA or RSA-PSS type has to be passed
    // to it.
    xx509cert leaf;
    xx509pubkey leafKey;
    if (!certificates[0].Data || !tuzX509Parse(certificates[0].Data, certificates[0].Size, &leaf) ||
        !tuzX509PublicKey(&leaf, &leafKey)) {
        identityWrap(kCreate, "RSA identity leaf certificate parsing failed");
        return nullptr;
    }
    xtlsidentitytype type = identityTypeOf(leafKey);
    if (type != XTLS_IDENTITY_RSA && type != XTLS_IDENTITY_RSA_PSS) {
        identityError(XERR_VALUE, kCreate, "RSA identity requires an RSA leaf certificate");
        return nullptr;
    }
    void *area = nullptr;
    xtlsidentity *identity =
        identityBuild(certificates, count, type, sizeof(RsaKeyArea) + privateKey.Size, rsaSupports, rsaSign, &area);
    if (!identity)
        return nullptr;
    auto *k = (RsaKeyArea *)area;
    // The DER lies directly behind the struct, in the extra privateKey.Size bytes requested above.
    // As bytes it needs no alignment.
    k->Der = (uint8_t *)(k + 1);
    k->KeySize = privateKey.Size;
    memcpy(k->Der, privateKey.Data, privateKey.Size);
    // The copy has to be in place first, and checkKey needs the integers readKey stores. Both only
    // ever set the area's flags to true, so they rely on these starting out false.
    if (!readKey(*k) || !checkKey(identity, *k)) {
        identityDiscard(identity);
        return nullptr;
    }
    return identity;
}
