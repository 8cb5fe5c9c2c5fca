/* Raw RSA (RFC 8017 RSAEP and RSASP1): the public-key check, the public
 * operation, and the private operation: blinding by a random invertible r
 * (up to 64 draws), the CRT core with its shape rules or the plain private
 * exponent, a re-check of the core's result and of the unblinded result with
 * the public exponent, and the output written last. Key validity is folded
 * into masks and revealed once, so nothing branches on a private value. */
#include "crypto/bigint_internal.h"
#include "crypto/rsa_internal.h"
#include "core/error_internal.h"
#include "hash/random_internal.h"

namespace tuz::crypto::rsa {

namespace {

using namespace bn;

constexpr Limb kOne[kMaxLimbs] = {1};
constexpr size_t kCrtFieldMaxSize = 513; // 4096 bits and a sign byte
constexpr int kBlindingDraws = 64;

// The modulus in limbs, its Montgomery constants and the public exponent
// without its leading zero bytes.
struct Modulus {
    Limb n[kMaxLimbs];
    Limb r2[kMaxLimbs];
    Limb n0i;
    size_t size, limbs, bits;
    const uint8_t *e;
    size_t eSize;
};

// R^2 is needed by the private operation only.
void loadModulus(Modulus &m, const xrsapublickey *key, bool withR2)
{
    m.size = key->ModulusSize;
    m.limbs = limbsFor(m.size);
    decode(m.n, m.limbs, key->Modulus, m.size);
    m.n0i = negInverse(m.n[0]);
    m.bits = bitLength(m.n, m.limbs);
    if (withR2)
        r2Public(m.r2, m.n, m.limbs);
    m.e = key->Exponent;
    m.eSize = key->ExponentSize;
    while (*m.e == 0) {
        ++m.e;
        --m.eSize;
    }
}

// x = x^e mod n for x < n. A secret x enters the Montgomery domain by a
// multiplication with R^2; a public one by the faster long division.
void powExponent(Limb *x, const Modulus &m, bool secretX = true)
{
    if (secretX)
        montMul(x, x, m.r2, m.n, m.n0i, m.limbs);
    else
        shiftMod(x, m.n, m.limbs, m.limbs);
    powPublic(x, m.e, m.eSize, m.n, m.n0i, m.limbs);
    fromMont(x, m.n, m.n0i, m.limbs);
}

// d = a * b mod n.
void mulMod(Limb *d, const Limb *a, const Limb *b, const Modulus &m)
{
    montMul(d, a, b, m.n, m.n0i, m.limbs);
    montMul(d, d, m.r2, m.n, m.n0i, m.limbs);
}

// Length without leading zero bytes, counted without a branch on the bytes.
Limb byteLength(const uint8_t *p, size_t size)
{
    Limb seen = 0, length = 0;
    for (size_t i = 0; i < size; ++i) {
        seen |= nonZero(p[i]);
        length += seen;
    }
    return length;
}

// 1 when lo <= x <= hi.
Limb within(Limb x, Limb lo, Limb hi) { return (below(x, lo) | below(hi, x)) ^ 1; }

// 1 when the value is odd and at least 3 (length is its byteLength).
Limb oddAtLeastThree(const uint8_t *p, size_t size, Limb length)
{
    Limb last = p[size - 1];
    return (last & 1) & ((equalWord(length, 1) & equalWord(last, 1)) ^ 1);
}

// The trailing bytes that fit L limbs; the caller's length checks make sure
// no dropped byte was non-zero.
void decodeTail(Limb *x, size_t L, const uint8_t *p, size_t size)
{
    size_t take = size < 8 * L ? size : 8 * L;
    decode(x, L, p + size - take, take);
}

// x = c mod p for a 2L-limb c < p R: c R^-1, then one multiplication by R^2.
void plainResidue(Limb *x, const Limb *c, size_t cLimbs, const Limb *p, Limb p0i, const Limb *r2, size_t L, Limb *wide)
{
    copy(wide, c, cLimbs);
    zero(wide + cLimbs, 2 * L - cLimbs);
    montReduce(x, wide, p, p0i, L);
    montMul(x, x, r2, p, p0i, L);
}

// x = c R mod p likewise.
void toResidue(Limb *x, const Limb *c, size_t cLimbs, const Limb *p, Limb p0i, const Limb *r2, size_t L, Limb *wide)
{
    plainResidue(x, c, cLimbs, p, p0i, r2, L, wide);
    montMul(x, x, r2, p, p0i, L);
}

enum class Shape { Invalid, Exponent, Crt };

// The shape rules, on sizes and pointers only.
Shape keyShape(const xrsaprivatekey *key)
{
    const uint8_t *crt[] = {key->Prime1, key->Prime2, key->Exponent1, key->Exponent2, key->Coefficient};
    const size_t sizes[] = {key->Prime1Size, key->Prime2Size, key->Exponent1Size, key->Exponent2Size,
                            key->CoefficientSize};
    if ((key->PrivateExponent != nullptr) != (key->PrivateExponentSize != 0))
        return Shape::Invalid;
    int present = 0;
    for (int i = 0; i < 5; ++i) {
        if ((crt[i] != nullptr) != (sizes[i] != 0) || sizes[i] > kCrtFieldMaxSize)
            return Shape::Invalid;
        present += sizes[i] != 0;
    }
    if (present == 5)
        return Shape::Crt;
    if (present == 0 && key->PrivateExponentSize != 0 && key->PrivateExponentSize <= key->Public.ModulusSize)
        return Shape::Exponent;
    return Shape::Invalid;
}

// out = c^d mod n with the full private exponent; returns the key's mask.
Limb exponentCore(Limb *out, const Limb *c, const Modulus &m, const xrsaprivatekey *key)
{
    Limb one[kMaxLimbs];
    Wipe wipe(one);
    const uint8_t *d = key->PrivateExponent;
    size_t size = key->PrivateExponentSize;
    Limb ok = oddAtLeastThree(d, size, byteLength(d, size));
    montMul(one, m.r2, kOne, m.n, m.n0i, m.limbs);
    montMul(out, c, m.r2, m.n, m.n0i, m.limbs);
    powSecret(out, d, size, m.n, m.n0i, one, m.limbs);
    montMul(out, out, kOne, m.n, m.n0i, m.limbs);
    return ok;
}

// The CRT values of a key as limbs, with their Montgomery constants, and
// the mask of every shape rule they must meet, p q = n included.
struct CrtKey {
    Limb p[kHalfLimbs], q[kHalfLimbs], qInv[kHalfLimbs], r2p[kHalfLimbs], r2q[kHalfLimbs];
    Limb wide[2 * kHalfLimbs];
    Limb p0i, q0i;
    size_t H;
};

Limb loadCrt(CrtKey &w, const Modulus &m, const xrsaprivatekey *key)
{
    const size_t k = m.size, L = m.limbs, half = (k + 1) / 2, H = limbsFor(half);
    w.H = H;
    Limb lp = byteLength(key->Prime1, key->Prime1Size), lq = byteLength(key->Prime2, key->Prime2Size);
    Limb ldp = byteLength(key->Exponent1, key->Exponent1Size), ldq = byteLength(key->Exponent2, key->Exponent2Size);
    Limb lqi = byteLength(key->Coefficient, key->CoefficientSize);
    Limb ok = within(lp, 1, half) & within(lq, 1, half) & within(lp + lq, k, k + 1);
    ok &= key->Prime1[key->Prime1Size - 1] & key->Prime2[key->Prime2Size - 1] & 1;
    ok &= within(ldp, 1, lp) & oddAtLeastThree(key->Exponent1, key->Exponent1Size, ldp);
    ok &= within(ldq, 1, lq) & oddAtLeastThree(key->Exponent2, key->Exponent2Size, ldq);
    decodeTail(w.p, H, key->Prime1, key->Prime1Size);
    decodeTail(w.q, H, key->Prime2, key->Prime2Size);
    decodeTail(w.qInv, H, key->Coefficient, key->CoefficientSize);
    ok &= (equal(w.p, w.q, H) ^ 1) & within(lqi, 1, lp) & less(w.qInv, w.p, H);
    mulPlain(w.wide, w.p, w.q, H);
    ok &= equal(w.wide, m.n, L) & isZero(w.wide + L, 2 * H - L);

    // With p q = n and both at most `half` bytes, each prime exceeds 2^low.
    size_t low = m.bits - 1 > 8 * half ? m.bits - 1 - 8 * half : 0;
    w.p0i = negInverse(w.p[0]);
    w.q0i = negInverse(w.q[0]);
    montR2(w.r2p, w.p, w.p0i, H, low);
    montR2(w.r2q, w.q, w.q0i, H, low);
    return ok;
}

// out = m2 + q ((m1 - m2) q^-1 mod p) (Garner) for m1 R mod p and m2 < q;
// returns 1 when the result is below n.
Limb recombine(Limb *out, Limb *m1, const Limb *m2, CrtKey &w, const Modulus &m, Limb *t)
{
    const size_t H = w.H, L = m.limbs;
    montMul(t, m2, w.r2p, w.p, w.p0i, H); // m2 R mod p
    addIf(m1, w.p, H, subIf(m1, t, H, 1));
    montMul(t, m1, w.qInv, w.p, w.p0i, H); // h
    mulPlain(w.wide, w.q, t, H);
    Limb carry = addIf(w.wide, m2, H, 1);
    for (size_t i = H; i < 2 * H; ++i) {
        Wide z = (Wide)w.wide[i] + carry;
        w.wide[i] = (Limb)z;
        carry = (Limb)(z >> 64);
    }
    Limb ok = isZero(w.wide + L, 2 * H - L) & less(w.wide, m.n, L);
    copy(out, w.wide, L);
    return ok;
}

// out = c^d mod n through p, q, d mod (p - 1), d mod (q - 1) and q^-1 mod p
// of a loaded key; returns the mask of the result's range.
Limb crtCore(Limb *out, const Limb *c, const Modulus &m, const xrsaprivatekey *key, CrtKey &k)
{
    const size_t L = m.limbs, H = k.H;
    struct Work {
        Limb m1[kHalfLimbs], m2[kHalfLimbs], t[kHalfLimbs];
    } w;
    Wipe wipe(w);
    if (powSecretPairAvailable(H)) {
        // Both halves at once on plain residues; m1 then enters the
        // Montgomery form the recombination works in.
        plainResidue(w.m1, c, L, k.p, k.p0i, k.r2p, H, k.wide);
        plainResidue(w.m2, c, L, k.q, k.q0i, k.r2q, H, k.wide);
        powSecretPair(w.m1, key->Exponent1, key->Exponent1Size, k.p, k.r2p, w.m2, key->Exponent2,
                      key->Exponent2Size, k.q, k.r2q, H);
        montMul(w.m1, w.m1, k.r2p, k.p, k.p0i, H);
    } else {
        toResidue(w.m1, c, L, k.p, k.p0i, k.r2p, H, k.wide);
        montMul(w.t, k.r2p, kOne, k.p, k.p0i, H);
        powSecret(w.m1, key->Exponent1, key->Exponent1Size, k.p, k.p0i, w.t, H);
        toResidue(w.m2, c, L, k.q, k.q0i, k.r2q, H, k.wide);
        montMul(w.t, k.r2q, kOne, k.q, k.q0i, H);
        powSecret(w.m2, key->Exponent2, key->Exponent2Size, k.q, k.q0i, w.t, H);
        montMul(w.m2, w.m2, kOne, k.q, k.q0i, H);
    }
    return recombine(out, w.m1, w.m2, k, m, w.t);
}

struct PrivateWork {
    Modulus mod;
    Limb c[kMaxLimbs], r[kMaxLimbs], rInv[kMaxLimbs], x[kMaxLimbs], t[kMaxLimbs];
    uint8_t bytes[TUZ_RSA_MODULUS_MAX_SIZE];
    CrtKey crt;
};

// rInv = r^-1 mod n from its inverses modulo p and q, each a division at
// half the size (a quarter of the work); returns 1 when r is invertible.
// Only for a key whose CRT values passed their rules, so n = p q.
Limb inverseByHalves(PrivateWork &w)
{
    CrtKey &k = w.crt;
    const size_t H = k.H, L = w.mod.limbs;
    struct Work {
        Limb ip[kHalfLimbs], iq[kHalfLimbs], rp[kHalfLimbs], rq[kHalfLimbs], t[kHalfLimbs];
    } h;
    Wipe wipe(h);
    plainResidue(h.rp, w.r, L, k.p, k.p0i, k.r2p, H, k.wide);
    plainResidue(h.rq, w.r, L, k.q, k.q0i, k.r2q, H, k.wide);
    copy(h.ip, kOne, H);
    copy(h.iq, kOne, H);
    Limb ok = modDiv(h.ip, h.rp, k.p, H) & modDiv(h.iq, h.rq, k.q, H);
    montMul(h.ip, h.ip, k.r2p, k.p, k.p0i, H);
    recombine(w.rInv, h.ip, h.iq, k, w.mod, h.t);
    return ok;
}

// Draws r below n, neither 0 nor 1, with its inverse.
Failure drawBlinding(PrivateWork &w, bool byHalves)
{
    const size_t k = w.mod.size, L = w.mod.limbs;
    for (int draw = 0; draw < kBlindingDraws; ++draw) {
        if (!tuzSecureRandomFill(w.bytes, k))
            return Failure::Reported;
        w.bytes[0] &= 0xFF >> (8 * k - w.mod.bits);
        decode(w.r, L, w.bytes, k);
        Limb ok = less(w.r, w.mod.n, L) & (isZero(w.r, L) ^ 1) & (equal(w.r, kOne, L) ^ 1);
        if (byHalves) {
            ok &= inverseByHalves(w);
        } else {
            copy(w.rInv, kOne, L);
            ok &= modDiv(w.rInv, w.r, w.mod.n, L);
        }
        if (revealMask(mask(ok)))
            return Failure::None;
    }
    tuzCryptoRaise("crypto.rsa.blind", "secure random did not yield an invertible RSA blinding factor",
                   XCRYPTO_ERROR_KEY);
    return Failure::Reported;
}

Limb equalLimbs(const Limb *a, const Limb *b, size_t L) { return tuzConstTimeEqual(a, b, L * sizeof(Limb)); }

} // namespace

bool publicKeyValid(const xrsapublickey *key)
{
    if (!key || !key->Modulus || !key->Exponent)
        return false;
    size_t k = key->ModulusSize, e = key->ExponentSize;
    if (k < TUZ_RSA_MODULUS_MIN_SIZE || k > TUZ_RSA_MODULUS_MAX_SIZE || e < 1 || e > k)
        return false;
    if (key->Modulus[0] == 0 || !(key->Modulus[k - 1] & 1))
        return false;
    return oddAtLeastThree(key->Exponent, e, byteLength(key->Exponent, e)) != 0;
}

Failure publicOp(const xrsapublickey *key, const uint8_t *in, size_t inSize, uint8_t *out)
{
    if (!key || !in || !out || inSize != key->ModulusSize)
        return Failure::InputOutput;
    if (!publicKeyValid(key))
        return Failure::Key;
    struct Work {
        Modulus mod;
        Limb x[kMaxLimbs];
    } w;
    Wipe wipe(w);
    loadModulus(w.mod, key, false);
    decode(w.x, w.mod.limbs, in, inSize);
    if (!less(w.x, w.mod.n, w.mod.limbs))
        return Failure::InputOutput;
    powExponent(w.x, w.mod, false);
    encode(out, inSize, w.x, w.mod.limbs);
    return Failure::None;
}

Failure privateOp(const xrsaprivatekey *key, const uint8_t *in, size_t inSize, uint8_t *out)
{
    if (!key || !in || !out)
        return Failure::InputOutput;
    if (!publicKeyValid(&key->Public) || inSize != key->Public.ModulusSize)
        return Failure::Key;
    PrivateWork w;
    Wipe wipe(w);
    loadModulus(w.mod, &key->Public, true);
    const size_t L = w.mod.limbs;
    decode(w.c, L, in, inSize);
    // Signing may hand in an encoding with secret parts (a PSS salt): only
    // the range verdict leaves.
    if (!revealMask(mask(less(w.c, w.mod.n, L))))
        return Failure::InputOutput;
    // A key whose CRT values hold (the verdict the result would reveal
    // anyway) lets the blinding inverse work modulo p and q.
    Shape shape = keyShape(key);
    Limb crtOk = shape == Shape::Crt ? loadCrt(w.crt, w.mod, key) : 0;
    if (Failure f = drawBlinding(w, revealMask(mask(crtOk))); f != Failure::None)
        return f;
    // x = c r^e, the blinded input.
    copy(w.t, w.r, L);
    powExponent(w.t, w.mod);
    mulMod(w.x, w.c, w.t, w.mod);
    if (shape == Shape::Invalid)
        return Failure::Key;
    Limb ok = shape == Shape::Crt ? crtOk & crtCore(w.t, w.x, w.mod, key, w.crt) : exponentCore(w.t, w.x, w.mod, key);
    // The core's result raised to e must give its input back, and so must
    // the unblinded result the caller's input; the two powers are
    // independent, so they may run side by side.
    copy(w.r, w.t, L);
    mulMod(w.t, w.t, w.rInv, w.mod);
    copy(w.rInv, w.t, L);
    if (powPublicPairAvailable(L)) {
        powPublicPair(w.r, w.rInv, w.mod.e, w.mod.eSize, w.mod.n, w.mod.r2, L);
    } else {
        powExponent(w.r, w.mod);
        powExponent(w.rInv, w.mod);
    }
    ok &= equalLimbs(w.r, w.x, L) & equalLimbs(w.rInv, w.c, L);
    if (!revealMask(mask(ok)))
        return Failure::Key;
    encode(out, inSize, w.t, L);
    return Failure::None;
}

} // namespace tuz::crypto::rsa

using namespace tuz::crypto::rsa;

extern "C" {

bool tuzRsaPublic(const xrsapublickey *key, const void *input, size_t inputSize, void *output)
{
    switch (publicOp(key, static_cast<const uint8_t *>(input), inputSize, static_cast<uint8_t *>(output))) {
    case Failure::None:
        return true;
    case Failure::Key:
        tuzCryptoRaise("crypto.rsa.public", "the RSA modulus or exponent is invalid", XCRYPTO_ERROR_KEY);
        return false;
    default:
        tuzCryptoRaise("crypto.rsa.public", "the RSA input or output is invalid", XCRYPTO_ERROR_KEY);
        return false;
    }
}

bool tuzRsaPrivate(const xrsaprivatekey *key, const void *input, size_t inputSize, void *output)
{
    switch (privateOp(key, static_cast<const uint8_t *>(input), inputSize, static_cast<uint8_t *>(output))) {
    case Failure::None:
        return true;
    case Failure::Reported:
        return false;
    case Failure::Key:
        tuzCryptoRaise("crypto.rsa.private", "the RSA private key or CRT result is invalid", XCRYPTO_ERROR_KEY);
        return false;
    default:
        tuzCryptoRaise("crypto.rsa.private", "the RSA private input or output is invalid", XCRYPTO_ERROR_KEY);
        return false;
    }
}

} // extern "C"
