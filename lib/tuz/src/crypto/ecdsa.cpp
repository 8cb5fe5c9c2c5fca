/* ECDSA on P-256 and P-384 (FIPS 186, SEC 1): deterministic signing with
 * the RFC 6979 HMAC-DRBG nonce over the digest's own hash and low S chosen by
 * mask, verification of a digest of any size through the raw and DER status
 * cores (a variable-time double-scalar multiplication: everything there is
 * public), the public shells and the curve descriptors of the cores. */
#include "crypto/p256_internal.h"
#include "crypto/hmac_internal.h"
#include "core/error_internal.h"

#include <cstring>

struct xeccurve {
    int bits;
    size_t scalarSize, pointSize;
};

namespace {

constexpr xeccurve kCurveP256 = {256, 32, 65};
constexpr xeccurve kCurveP384 = {384, 48, 97};

} // namespace

namespace tuz::crypto::ec {

namespace {

constexpr int kNonceCandidates = 64; // each is refused with probability below 2^-32

template <class C>
struct EcdsaTags;

template <>
struct EcdsaTags<P256> {
    static constexpr cstr kSign = "ecdsa-p256-sign", kVerify = "ecdsa-p256-verify";
};

template <>
struct EcdsaTags<P384> {
    static constexpr cstr kSign = "ecdsa-p384-sign", kVerify = "ecdsa-p384-verify";
};

// The digest cut to its leftmost bytes or left-padded with zeros to the
// scalar length, reduced modulo the order by one masked subtraction
// (bits2int, then bits2octets of RFC 6979).
template <class C>
void digestScalar(typename C::S::Fe &e, const uint8_t *digest, size_t size)
{
    constexpr size_t n = C::kSize;
    uint8_t bytes[n] = {};
    Wipe wipe(bytes);
    if (size >= n)
        std::memcpy(bytes, digest, n);
    else
        std::memcpy(bytes + n - size, digest, size);
    C::S::decode(e, bytes);
    C::S::reduceOnce(e);
}

// HMAC_DRBG of RFC 6979 section 3.2 over the HMAC H.
template <class H>
struct NonceDrbg {
    static constexpr size_t kLen = H::kOut;
    uint8_t k[kLen], v[kLen];

    // K = HMAC_K(V || sep || a || b); V = HMAC_K(V).
    bool update(uint8_t sep, const uint8_t *a, size_t aSize, const uint8_t *b, size_t bSize)
    {
        typename H::Record s;
        Wipe wipe(s);
        return hmacInit<H>(&s, k, kLen) && hmacUpdate<H>(&s, v, kLen) && hmacUpdate<H>(&s, &sep, 1) &&
               hmacUpdate<H>(&s, a, aSize) && hmacUpdate<H>(&s, b, bSize) && hmacFinal<H>(&s, k) && next();
    }
    bool next() { return hmacOneShot<H>(k, kLen, v, kLen, v); }
    // T = V || V' || ... cut to size.
    bool generate(uint8_t *t, size_t size)
    {
        for (size_t got = 0; got < size; got += kLen) {
            if (!next())
                return false;
            std::memcpy(t + got, v, size - got < kLen ? size - got : kLen);
        }
        return true;
    }
};

enum class Signed { Ok, Invalid, Failed };

// r || s from the private key d and the digest scalar h (bytes), the nonce
// of the DRBG; Failed means a digest failed (its error is current).
template <class C, class H>
Signed signWith(uint8_t *sig, const uint8_t *d, const uint8_t *h)
{
    using E = Curve<C>;
    using S = typename C::S;
    constexpr size_t n = C::kSize;
    NonceDrbg<H> drbg;
    uint8_t k[n];
    typename E::Point r;
    typename E::Fe x, y;
    typename S::Fe rs, ss, ks, ds, hs;
    Wipe w0(drbg);
    Wipe w1(k);
    Wipe w2(r);
    Wipe w3(x);
    Wipe w4(y);
    Wipe w5(rs);
    Wipe w6(ss);
    Wipe w7(ks);
    Wipe w8(ds);
    Wipe w9(hs);
    std::memset(drbg.v, 0x01, sizeof drbg.v);
    std::memset(drbg.k, 0x00, sizeof drbg.k);
    if (!drbg.update(0x00, d, n, h, n) || !drbg.update(0x01, d, n, h, n))
        return Signed::Failed;
    S::decode(ds, d);
    S::toMont(ds, ds);
    S::decode(hs, h);
    for (int candidate = 0; candidate < kNonceCandidates; ++candidate) {
        if (candidate > 0 && !drbg.update(0x00, nullptr, 0, nullptr, 0))
            return Signed::Failed;
        if (!drbg.generate(k, n))
            return Signed::Failed;
        // R = [k]G, r = x(R) mod n, s = k^-1 (h + r d) mod n.
        Limb ok = E::scalarValid(k);
        multiplyBase<C>(r, k);
        ok &= E::affine(x, y, r);
        for (size_t i = 0; i < E::N; ++i)
            rs.v[i] = x.v[i];
        S::reduceOnce(rs); // x < p < 2n
        S::decode(ks, k);
        S::toMont(ks, ks);
        S::invert(ks, ks);      // k^-1 R
        S::mul(ss, rs, ds);     // r d
        S::add(ss, ss, hs);     // h + r d
        S::mul(ss, ss, ks);     // s
        ok &= bn::mask((S::isZero(rs) | S::isZero(ss)) ^ 1);
        if (bn::revealMask(ok)) {
            S::lowHalf(ss);
            S::encode(sig, rs);
            S::encode(sig + n, ss);
            return Signed::Ok;
        }
    }
    return Signed::Invalid;
}

template <class C>
bool sign(xcryptohash hash, const void *digest, const void *privateKey, void *signature)
{
    constexpr size_t n = C::kSize;
    const cstr operation = EcdsaTags<C>::kSign;
    if (!digest || !privateKey || !signature || !tuzCryptoHashSize(hash)) {
        tuzRaiseArgument();
        return false;
    }
    if (hash != XCRYPTO_HASH_SHA256 && hash != XCRYPTO_HASH_SHA384 && hash != XCRYPTO_HASH_SHA512) {
        tuzRaiseUnsupported();
        return false;
    }
    uint8_t d[n], h[n], sig[2 * n];
    typename C::S::Fe e;
    Wipe w0(d);
    Wipe w1(h);
    Wipe w2(sig);
    Wipe w3(e);
    std::memcpy(d, privateKey, n);
    if (!bn::revealMask(Curve<C>::scalarValid(d))) {
        curveError(operation, "the ECDSA private key is invalid", XCRYPTO_ERROR_KEY);
        return false;
    }
    digestScalar<C>(e, static_cast<const uint8_t *>(digest), tuzCryptoHashSize(hash));
    C::S::encode(h, e);
    Signed result = hash == XCRYPTO_HASH_SHA256   ? signWith<C, HmacSha256>(sig, d, h)
                    : hash == XCRYPTO_HASH_SHA384 ? signWith<C, HmacSha384>(sig, d, h)
                                                  : signWith<C, HmacSha512>(sig, d, h);
    if (result == Signed::Failed)
        return false;
    if (result == Signed::Invalid) {
        curveError(operation, "ECDSA nonce point derivation failed", XCRYPTO_ERROR_SIGNATURE);
        return false;
    }
    std::memcpy(signature, sig, 2 * n);
    return true;
}

template <class C>
bool signDer(xcryptohash hash, const void *digest, const void *privateKey, void *der, size_t capacity, size_t *size)
{
    if (!size) {
        tuzRaiseArgument();
        return false;
    }
    uint8_t sig[2 * C::kSize];
    Wipe wipe(sig);
    return sign<C>(hash, digest, privateKey, sig) && tuzEcdsaDerEncode(sig, C::kSize, der, capacity, size);
}

// The raw verification core; every value is public.
template <class C>
int verifyRaw(const uint8_t *digest, size_t digestSize, const uint8_t *signature, const uint8_t *publicKey)
{
    using E = Curve<C>;
    using S = typename C::S;
    constexpr size_t n = C::kSize;
    if (!digest || !digestSize || !signature || !publicKey)
        return 3;
    typename S::Fe r, s, e, w;
    typename E::Point q, sum;
    Limb ok = S::decode(r, signature) & S::decode(s, signature + n) & (S::isZero(r) ^ 1) & (S::isZero(s) ^ 1);
    if (!(ok & E::decode(q, publicKey)))
        return 1;
    digestScalar<C>(e, digest, digestSize);
    S::toMont(w, s);
    S::invert(w, w); // s^-1 R
    S::mul(e, e, w); // u1
    S::mul(w, r, w); // u2
    uint8_t u1[n], u2[n];
    S::encode(u1, e);
    S::encode(u2, w);
    multiplyPublic<C>(sum, u1, u2, q);
    typename E::Fe x, y;
    if (!E::affine(x, y, sum))
        return 1;
    typename S::Fe xs;
    for (size_t i = 0; i < E::N; ++i)
        xs.v[i] = x.v[i];
    S::reduceOnce(xs);
    uint8_t got[n];
    S::encode(got, xs);
    return tuzConstTimeEqual(got, signature, n) ? 0 : 1;
}

template <class C>
int verifyDer(const uint8_t *digest, size_t digestSize, const uint8_t *der, size_t derSize, const uint8_t *publicKey)
{
    if (!digest || !digestSize || !der || !publicKey)
        return 3;
    uint8_t raw[2 * C::kSize];
    if (!ecdsaDerDecode(der, derSize, raw, C::kSize))
        return 1;
    return verifyRaw<C>(digest, digestSize, raw, publicKey);
}

template <class C>
bool verified(int status)
{
    if (status == 0)
        return true;
    if (status == 3)
        tuzRaiseArgument();
    else
        curveError(EcdsaTags<C>::kVerify, "the ECDSA signature verification failed", XCRYPTO_ERROR_SIGNATURE);
    return false;
}

// The curve a descriptor and sizes name, 0 when they do not match.
int curveOf(const xeccurve *curve, size_t scalarSize, size_t pointSize)
{
    if (!curve || curve->scalarSize != scalarSize || curve->pointSize != pointSize)
        return 0;
    return curve->bits;
}

} // namespace

} // namespace tuz::crypto::ec

using namespace tuz::crypto::ec;

extern "C" {

const xeccurve *tuzEcCurveP256(void) { return &kCurveP256; }
const xeccurve *tuzEcCurveP384(void) { return &kCurveP384; }

bool tuzEcdsaP256Sign(xcryptohash hash, const void *digest, const void *privateKey, void *signature)
{
    return sign<P256>(hash, digest, privateKey, signature);
}

bool tuzEcdsaP384Sign(xcryptohash hash, const void *digest, const void *privateKey, void *signature)
{
    return sign<P384>(hash, digest, privateKey, signature);
}

bool tuzEcdsaP256SignDer(xcryptohash hash, const void *digest, const void *privateKey, void *der, size_t capacity,
                         size_t *size)
{
    return signDer<P256>(hash, digest, privateKey, der, capacity, size);
}

bool tuzEcdsaP384SignDer(xcryptohash hash, const void *digest, const void *privateKey, void *der, size_t capacity,
                         size_t *size)
{
    return signDer<P384>(hash, digest, privateKey, der, capacity, size);
}

int tuzEcdsaVerifyRawStatus(const xeccurve *curve, const void *digest, size_t digestSize, const void *signature,
                            const void *publicKey, size_t scalarSize, size_t pointSize)
{
    const auto *d = static_cast<const uint8_t *>(digest);
    const auto *sig = static_cast<const uint8_t *>(signature);
    const auto *pub = static_cast<const uint8_t *>(publicKey);
    switch (curveOf(curve, scalarSize, pointSize)) {
    case 256:
        return verifyRaw<P256>(d, digestSize, sig, pub);
    case 384:
        return verifyRaw<P384>(d, digestSize, sig, pub);
    default:
        return 3;
    }
}

int tuzEcdsaVerifyDerStatus(const xeccurve *curve, const void *digest, size_t digestSize, const void *der,
                            size_t derSize, const void *publicKey, size_t scalarSize, size_t pointSize)
{
    const auto *d = static_cast<const uint8_t *>(digest);
    const auto *sig = static_cast<const uint8_t *>(der);
    const auto *pub = static_cast<const uint8_t *>(publicKey);
    switch (curveOf(curve, scalarSize, pointSize)) {
    case 256:
        return verifyDer<P256>(d, digestSize, sig, derSize, pub);
    case 384:
        return verifyDer<P384>(d, digestSize, sig, derSize, pub);
    default:
        return 3;
    }
}

bool tuzEcdsaP256Verify(const void *digest, size_t digestSize, const void *signature, const void *publicKey)
{
    return verified<P256>(tuzEcdsaVerifyRawStatus(&kCurveP256, digest, digestSize, signature, publicKey, 32, 65));
}

bool tuzEcdsaP384Verify(const void *digest, size_t digestSize, const void *signature, const void *publicKey)
{
    return verified<P384>(tuzEcdsaVerifyRawStatus(&kCurveP384, digest, digestSize, signature, publicKey, 48, 97));
}

bool tuzEcdsaP256VerifyDer(const void *digest, size_t digestSize, const void *der, size_t derSize,
                           const void *publicKey)
{
    return verified<P256>(tuzEcdsaVerifyDerStatus(&kCurveP256, digest, digestSize, der, derSize, publicKey, 32, 65));
}

bool tuzEcdsaP384VerifyDer(const void *digest, size_t digestSize, const void *der, size_t derSize,
                           const void *publicKey)
{
    return verified<P384>(tuzEcdsaVerifyDerStatus(&kCurveP384, digest, digestSize, der, derSize, publicKey, 48, 97));
}

} // extern "C"
