/* SubjectPublicKeyInfo: the algorithm, the key bits and the per-algorithm
 * rules (RSA and RSA-PSS moduli and exponents, named EC curves with the
 * uncompressed point length of the NIST curves, and the fixed key sizes of
 * the RFC 8410 algorithms). The key type never depends on what the build
 * can verify; unknown algorithms parse with their views available. */
#include <cstring>

#include "asn1/der_internal.h"
#include "core/error_internal.h"
#include "x509/x509_internal.h"

namespace tuz::x509 {

namespace {

constexpr uint8_t kRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr uint8_t kRsaPss[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};
constexpr uint8_t kEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};

struct Curve {
    uint8_t oid[8];
    size_t oidSize;
    xx509curve curve;
    size_t pointSize;
};
constexpr Curve kCurves[] = {
    {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 8, X509_CURVE_P256, 65},
    {{0x2B, 0x81, 0x04, 0x00, 0x22}, 5, X509_CURVE_P384, 97},
    {{0x2B, 0x81, 0x04, 0x00, 0x23}, 5, X509_CURVE_P521, 133},
};

/* RFC 8410: 1.3.101.110 to 1.3.101.113, no parameters, fixed key sizes. */
struct Rfc8410 {
    uint8_t arc;
    xx509keytype type;
    size_t keySize;
};
constexpr Rfc8410 kRfc8410[] = {
    {110, X509_KEY_X25519, 32},
    {111, X509_KEY_X448, 56},
    {112, X509_KEY_ED25519, 32},
    {113, X509_KEY_ED448, 57},
};

constexpr cstr kRsaKey = "RSA subjectPublicKey must contain positive modulus and exponent";

bool isPositiveInteger(const xdervalue &v, xbytesview *magnitude)
{
    return isUniversal(v, XASN1_INTEGER) && !(v.Value.Data[0] & 0x80) && tuzDerUnsigned(&v, magnitude) &&
           !(magnitude->Size == 1 && magnitude->Data[0] == 0);
}

bool parseRsaKey(const Context &context, const xdervalue &bits, xbytesview key, xx509pubkey *out)
{
    if (!requireDer(context, key, X509_ERROR_PUBLIC_KEY, kRsaKey, bits.Raw.Data))
        return false;
    xdercursor outer{key.Data, key.Size, 0};
    xdervalue sequence, modulus, exponent, extra;
    next(outer, &sequence);
    xdercursor c = enter(sequence);
    if (!isSequence(sequence) || !next(c, &modulus) || !next(c, &exponent) || next(c, &extra) ||
        !isPositiveInteger(modulus, &out->Modulus) || !isPositiveInteger(exponent, &out->Exponent))
        return fail(context, X509_ERROR_PUBLIC_KEY, kRsaKey, bits.Raw.Data);
    return true;
}

}  // namespace

bool parsePublicKey(const Context &context, const xdervalue &value, xx509pubkey *out)
{
    constexpr cstr kShape = "SubjectPublicKeyInfo must contain exactly algorithm and key";
    xdercursor c = enter(value);
    xdervalue algorithmValue, bits, extra;
    if (!isSequence(value) || !next(c, &algorithmValue) || !next(c, &bits) || next(c, &extra))
        return fail(context, X509_ERROR_PUBLIC_KEY, kShape, value.Raw.Data);
    Algorithm algorithm;
    if (!parseAlgorithm(context, algorithmValue, &algorithm))
        return false;
    if (!isUniversal(bits, XASN1_BIT_STRING) || bits.Value.Data[0] != 0 || bits.Value.Size < 2)
        return fail(context, X509_ERROR_PUBLIC_KEY, "subjectPublicKey must be a nonempty octet-aligned BIT STRING",
                    bits.Raw.Data);
    xx509pubkey key{};
    key.Algorithm = algorithm.view;
    key.Key = xbytesview{bits.Value.Data + 1, bits.Value.Size - 1};
    xbytesview oid = algorithm.view.Oid;
    const xdervalue &parameters = algorithm.parameters;
    bool hasParameters = algorithm.view.HasParameters;
    if (sameBytes(oid, kRsa, sizeof kRsa) || sameBytes(oid, kRsaPss, sizeof kRsaPss)) {
        bool pss = sameBytes(oid, kRsaPss, sizeof kRsaPss);
        // PSS parameters are key restrictions, read where signatures are checked.
        if (!pss && !(hasParameters && isUniversal(parameters, XASN1_NULL)))
            return fail(context, X509_ERROR_PUBLIC_KEY, "rsaEncryption key parameters must be exactly NULL",
                        algorithmValue.Raw.Data);
        key.Type = pss ? X509_KEY_RSA_PSS : X509_KEY_RSA;
        if (!parseRsaKey(context, bits, key.Key, &key))
            return false;
    } else if (sameBytes(oid, kEcPublicKey, sizeof kEcPublicKey)) {
        if (!hasParameters || !isUniversal(parameters, XASN1_OBJECT_IDENTIFIER))
            return fail(context, X509_ERROR_PUBLIC_KEY, "EC SubjectPublicKeyInfo requires named-curve OID parameters",
                        algorithmValue.Raw.Data);
        key.Type = X509_KEY_EC;
        for (const Curve &curve : kCurves) {
            if (!sameBytes(parameters.Value, curve.oid, curve.oidSize))
                continue;
            if (key.Key.Size != curve.pointSize || key.Key.Data[0] != 0x04)
                return fail(context, X509_ERROR_PUBLIC_KEY, "known NIST curve public key has an invalid point encoding",
                            bits.Raw.Data);
            key.Curve = curve.curve;
        }
    } else if (oid.Size == 3 && oid.Data[0] == 0x2B && oid.Data[1] == 0x65) {
        for (const Rfc8410 &known : kRfc8410) {
            if (oid.Data[2] != known.arc)
                continue;
            if (hasParameters || key.Key.Size != known.keySize)
                return fail(context, X509_ERROR_PUBLIC_KEY, "RFC 8410 public key has parameters or an invalid key size",
                            hasParameters ? algorithmValue.Raw.Data : bits.Raw.Data);
            key.Type = known.type;
        }
    }
    *out = key;
    return true;
}

}  // namespace tuz::x509

using namespace tuz::x509;

namespace {

bool publicKeyIn(const Context &context, xbytesview der, xx509pubkey *key)
{
    xdervalue value;
    return standalone(context, der, X509_ERROR_PUBLIC_KEY, "SubjectPublicKeyInfo DER is malformed", &value) &&
           parsePublicKey(context, value, key);
}

}  // namespace

extern "C" {

bool tuzX509PublicKeyParse(xbytesview der, xx509pubkey *key)
{
    if (!key || !der.Data || der.Size == 0) {
        tuzRaiseArgument();
        return false;
    }
    return publicKeyIn(Context{der.Data, der.Size, "x509-public-key"}, der, key);
}

bool tuzX509PublicKey(const xx509cert *cert, xx509pubkey *key)
{
    if (!cert || !key || !cert->SubjectPublicKeyInfo.Data || cert->SubjectPublicKeyInfo.Size == 0 ||
        !tuzBytesViewValid(cert->Raw)) {
        tuzRaiseArgument();
        return false;
    }
    // Offsets count from the certificate when the key lies inside it.
    return publicKeyIn(Context{cert->Raw.Data, cert->Raw.Size, "x509-public-key"}, cert->SubjectPublicKeyInfo, key);
}

}  // extern "C"
