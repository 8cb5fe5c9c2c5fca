/* P-256 and P-384 key operations (SEC 1): point validation, multiplication
 * by a private scalar, point addition, public keys, ECDH shared secrets and
 * key pairs, one template per operation for both curves. Inputs are copied
 * before anything is written, so buffers may overlap; secret-derived
 * verdicts leave only through revealMask. */
#include "crypto/p256_internal.h"
#include "core/error_internal.h"
#include "hash/random_internal.h"

#include <cstring>

namespace tuz::crypto::ec {

namespace {

// A random P-256 candidate is rejected about once in 2^32 draws, because the group order lies
// roughly 2^224 below 2^256; for P-384 it is far rarer still. Reaching 64 rejections therefore
// points to the random source.
constexpr int kKeyPairDraws = 64;

// The primary template is only declared, so using an operation with a curve that has no tags fails
// to compile.
template <class C>
struct Tags;

template <>
struct Tags<P256> {
    static constexpr cstr kMultiply = "p256-multiply", kAdd = "p256-add", kPublic = "p256-public",
                          kShared = "p256-shared", kKeyPair = "p256-keypair";
};

template <>
struct Tags<P384> {
    static constexpr cstr kMultiply = "p384-multiply", kAdd = "p384-add", kPublic = "p384-public",
                          kShared = "p384-shared", kKeyPair = "p384-keypair";
};

// A null pointer raises an argument error, while a malformed or off-curve point simply answers
// false with no curveError. The input must be kPoint bytes long: 65 for P-256, 97 for P-384.
template <class C>
bool valid(const void *publicKey)
{
    if (!publicKey) {
        tuzRaiseArgument();
        return false;
    }
    typename Curve<C>::Point p;
    return bn::revealMask(Curve<C>::decode(p, static_cast<const uint8_t *>(publicKey)));
}

template <class C>
bool multiply(const void *scalar, const void *point, void *output)
{
    using E = Curve<C>;
    if (!scalar || !point || !output) {
        tuzRaiseArgument();
        return false;
    }
    uint8_t k[E::kSize], out[E::kPoint];
    typename E::Point p, r;
    Wipe w0(k);
    Wipe w1(out);
    Wipe w2(r);
    std::memcpy(k, scalar, E::kSize);
    // Both checks run and are joined with & rather than &&, and the multiplication goes ahead
    // whatever they say. The verdict becomes a branch only at revealMask, and the result of a bad
    // input is discarded there.
    Limb ok = E::scalarValid(k) & E::decode(p, static_cast<const uint8_t *>(point));
    multiplyPoint<C>(r, k, p);
    // encode clears the mask when the product is the point at infinity, which has no encoding of
    // this form.
    ok &= E::encode(out, r);
    if (!bn::revealMask(ok)) {
        curveError(Tags<C>::kMultiply, "the private scalar or public point is invalid", XCRYPTO_ERROR_KEY);
        return false;
    }
    std::memcpy(output, out, E::kPoint);
    return true;
}

template <class C>
bool add(const void *left, const void *right, void *output)
{
    using E = Curve<C>;
    if (!left || !right || !output) {
        tuzRaiseArgument();
        return false;
    }
    typename E::Point a, b, r;
    uint8_t out[E::kPoint];
    // Both inputs are public points, so the verdict may be revealed before the addition, unlike in
    // multiply.
    bool ok = bn::revealMask(E::decode(a, static_cast<const uint8_t *>(left)) &
                             E::decode(b, static_cast<const uint8_t *>(right)));
    if (ok) {
        // addPublic handles equal and opposite points as well. P + P is computed by doubling, and
        // P + (-P) gives infinity, which encode then reports as a failure.
        E::addPublic(r, a, b);
        ok = bn::revealMask(E::encode(out, r));
    }
    if (!ok) {
        curveError(Tags<C>::kAdd, "the points are invalid or their sum is the point at infinity", XCRYPTO_ERROR_KEY);
        return false;
    }
    std::memcpy(output, out, E::kPoint);
    return true;
}

// [k]G into out; the mask says the result is a point (always, for a valid k).
template <class C>
Limb derivePublic(uint8_t *out, const uint8_t *k)
{
    using E = Curve<C>;
    typename E::Point r;
    Wipe wipe(r);
    multiplyBase<C>(r, k);
    return E::encode(out, r);
}

template <class C>
bool publicKey(const void *privateKey, void *publicKey)
{
    using E = Curve<C>;
    if (!privateKey || !publicKey) {
        tuzRaiseArgument();
        return false;
    }
    uint8_t k[E::kSize], out[E::kPoint];
    Wipe w0(k);
    Wipe w1(out);
    std::memcpy(k, privateKey, E::kSize);
    // Checking the scalar first gives an invalid key its own message and means derivePublic runs
    // only on a k in [1, n - 1].
    if (!bn::revealMask(E::scalarValid(k))) {
        curveError(Tags<C>::kPublic, "the private scalar is invalid", XCRYPTO_ERROR_KEY);
        return false;
    }
    if (!bn::revealMask(derivePublic<C>(out, k))) {
        curveError(Tags<C>::kPublic, "public key derivation failed", XCRYPTO_ERROR_KEY);
        return false;
    }
    std::memcpy(publicKey, out, E::kPoint);
    return true;
}

// The output is the bare X coordinate of [k]Q, 32 or 48 bytes, with no key derivation applied. As
// in multiply, the work continues on invalid input and the mask decides at the end.
template <class C>
bool shared(const void *privateKey, const void *peerPublicKey, void *sharedOut)
{
    using E = Curve<C>;
    if (!privateKey || !peerPublicKey || !sharedOut) {
        tuzRaiseArgument();
        return false;
    }
    uint8_t k[E::kSize], out[E::kSize];
    typename E::Point q, r;
    typename E::Fe x, y;
    Wipe w0(k);
    Wipe w1(out);
    Wipe w2(r);
    Wipe w3(x);
    Wipe w4(y);
    std::memcpy(k, privateKey, E::kSize);
    Limb ok = E::scalarValid(k) & E::decode(q, static_cast<const uint8_t *>(peerPublicKey));
    multiplyPoint<C>(r, k, q);
    // The mask is zero if the product is at infinity. affine yields both coordinates, so y is
    // wiped along with x although only x is encoded.
    ok &= E::affine(x, y, r);
    E::F::encode(out, x);
    if (!bn::revealMask(ok)) {
        curveError(Tags<C>::kShared, "the private key or peer public key is invalid", XCRYPTO_ERROR_KEY_AGREEMENT);
        return false;
    }
    std::memcpy(sharedOut, out, E::kSize);
    return true;
}

// Draws until a candidate is a valid private scalar; a source that keeps
// giving invalid ones (never, for a working one) ends the call.
template <class C>
bool keyPair(void *privateKey, void *publicKey)
{
    using E = Curve<C>;
    // Both results are written, so overlapping outputs would destroy one of them. For P-256, a
    // publicKey starting 16 bytes into privateKey would overwrite half of the scalar.
    if (!privateKey || !publicKey || tuzMemRangesOverlap(privateKey, E::kSize, publicKey, E::kPoint)) {
        tuzRaiseArgument();
        return false;
    }
    uint8_t k[E::kSize], out[E::kPoint];
    Wipe w0(k);
    Wipe w1(out);
    for (int draw = 0;; ++draw) {
        if (draw == kKeyPairDraws) {
            curveError(Tags<C>::kKeyPair, "secure random did not yield a valid private scalar", XCRYPTO_ERROR_KEY);
            return false;
        }
        if (!tuzSecureRandomFill(k, E::kSize))
            return false;
        // An unsuitable candidate is drawn again in full rather than reduced modulo the order,
        // which would make some small scalars more likely than others.
        if (bn::revealMask(E::scalarValid(k)))
            break;
    }
    if (!bn::revealMask(derivePublic<C>(out, k))) {
        curveError(Tags<C>::kPublic, "public key derivation failed", XCRYPTO_ERROR_KEY);
        return false;
    }
    // Both outputs are written only once both values exist, so a failed call never leaves half a
    // pair behind.
    std::memcpy(privateKey, k, E::kSize);
    std::memcpy(publicKey, out, E::kPoint);
    return true;
}

} // namespace

// Defined outside the unnamed namespace because the header declares it for other signature and
// curve code as well.
void curveError(cstr operation, cstr message, int32_t code)
{
    tuzRaiseErrorCause(XERR_PROTOCOL, "tuz.crypto", code, operation, message, nullptr);
}

} // namespace tuz::crypto::ec

using namespace tuz::crypto::ec;

extern "C" {

bool tuzP256Valid(const void *publicKey) { return valid<P256>(publicKey); }
bool tuzP256Multiply(const void *scalar, const void *point, void *output) { return multiply<P256>(scalar, point, output); }
bool tuzP256Add(const void *left, const void *right, void *output) { return add<P256>(left, right, output); }
// The qualified name is needed because the parameter publicKey hides the function template of the
// same name; the shared wrappers have the same clash.
bool tuzP256Public(const void *privateKey, void *publicKey) { return tuz::crypto::ec::publicKey<P256>(privateKey, publicKey); }
bool tuzP256Shared(const void *privateKey, const void *peerPublicKey, void *shared)
{
    return tuz::crypto::ec::shared<P256>(privateKey, peerPublicKey, shared);
}
bool tuzP256KeyPair(void *privateKey, void *publicKey) { return keyPair<P256>(privateKey, publicKey); }

// The P-384 entry points take no lengths either: scalars and shared secrets are 48 bytes and
// points 97, and the caller must supply buffers of those sizes.
bool tuzP384Valid(const void *publicKey) { return valid<P384>(publicKey); }
bool tuzP384Multiply(const void *scalar, const void *point, void *output) { return multiply<P384>(scalar, point, output); }
bool tuzP384Add(const void *left, const void *right, void *output) { return add<P384>(left, right, output); }
bool tuzP384Public(const void *privateKey, void *publicKey) { return tuz::crypto::ec::publicKey<P384>(privateKey, publicKey); }
bool tuzP384Shared(const void *privateKey, const void *peerPublicKey, void *shared)
{
    return tuz::crypto::ec::shared<P384>(privateKey, peerPublicKey, shared);
}
bool tuzP384KeyPair(void *privateKey, void *publicKey) { return keyPair<P384>(privateKey, publicKey); }

} // extern "C"
