/* HMAC (RFC 2104) over the digest engine: traits naming the record and
 * guard of each keyed hash, and the Init, Update, Final and one-shot
 * templates that hmac.cpp exports and HKDF builds on. */
#ifndef TUZ_CRYPTO_HMAC_INTERNAL_H
#define TUZ_CRYPTO_HMAC_INTERNAL_H

#include "crypto/digest_internal.h"

namespace tuz::crypto {

template <class D, class R, uint32_t G>
struct Hmac {
    using Digest = D;
    using Record = R;
    static constexpr uint32_t kGuard = G;
    static constexpr size_t kOut = D::kOut;
};

using HmacSha256 = Hmac<Sha256, xhmacsha256, TUZ_HMAC_SHA256_GUARD>;
using HmacSha384 = Hmac<Sha384, xhmacsha384, TUZ_HMAC_SHA384_GUARD>;
using HmacSha512 = Hmac<Sha512, xhmacsha512, TUZ_HMAC_SHA512_GUARD>;

template <class H>
bool hmacValid(const typename H::Record *s)
{
    if (!s) {
        tuzRaiseArgument();
        return false;
    }
    if (s->Guard != H::kGuard) {
        tuzRaiseState();
        return false;
    }
    return true;
}

// Builds the keyed record locally and publishes it only when every step
// worked, so a failure leaves the caller's state as it was.
template <class H>
bool hmacInit(typename H::Record *s, const void *key, size_t keySize)
{
    using D = typename H::Digest;
    if (!s || !tuzMemRangeValid(key, keySize)) {
        tuzRaiseArgument();
        return false;
    }
    uint8_t block[D::kBlock] = {};
    typename H::Record local;
    Wipe wipeBlock(block);
    Wipe wipeLocal(local);
    if (keySize > D::kBlock) {
        if (!digestOneShot<D>(key, keySize, block))
            return false;
    } else if (keySize) {
        std::memcpy(block, key, keySize);
    }
    for (uint8_t &b : block)
        b ^= 0x36;
    digestInit<D>(&local.Inner);
    if (!digestUpdate<D>(&local.Inner, block, D::kBlock))
        return false;
    for (uint8_t &b : block)
        b ^= 0x36 ^ 0x5C;
    digestInit<D>(&local.Outer);
    if (!digestUpdate<D>(&local.Outer, block, D::kBlock))
        return false;
    local.Guard = H::kGuard;
    *s = local;
    return true;
}

template <class H>
bool hmacUpdate(typename H::Record *s, const void *data, size_t size)
{
    return hmacValid<H>(s) && digestUpdate<typename H::Digest>(&s->Inner, data, size);
}

// Reads the state only: finishes a copy of the outer digest.
template <class H>
bool hmacFinal(const typename H::Record *s, uint8_t *mac)
{
    using D = typename H::Digest;
    if (!hmacValid<H>(s))
        return false;
    if (!mac) {
        tuzRaiseArgument();
        return false;
    }
    uint8_t inner[D::kOut], result[D::kOut];
    typename D::Record outer = s->Outer;
    Wipe wipeInner(inner);
    Wipe wipeResult(result);
    Wipe wipeOuter(outer);
    if (!digestFinal<D>(&s->Inner, inner) || !digestUpdate<D>(&outer, inner, D::kOut) ||
        !digestFinal<D>(&outer, result))
        return false;
    std::memcpy(mac, result, D::kOut);
    return true;
}

template <class H>
bool hmacOneShot(const void *key, size_t keySize, const void *data, size_t size, uint8_t *mac)
{
    if (!mac) {
        tuzRaiseArgument();
        return false;
    }
    typename H::Record s;
    Wipe wipe(s);
    return hmacInit<H>(&s, key, keySize) && hmacUpdate<H>(&s, data, size) && hmacFinal<H>(&s, mac);
}

} // namespace tuz::crypto

#endif
