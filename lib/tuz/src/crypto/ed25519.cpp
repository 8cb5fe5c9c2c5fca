/* Ed25519 signatures (RFC 8032) in the pure, context and prehash domains:
 * points in extended coordinates over the field of field25519_internal.h,
 * scalars modulo the group order L by Barrett reduction of fixed length,
 * the constant-time fixed-base multiplication over signed digits and a
 * generated table of affine multiples of B (ed25519_table.inc) read by a
 * masked scan, and strict verification with a variable-time double-scalar
 * multiplication, since it handles public data only. The base point and
 * that table are all the static storage; X25519 takes its fixed-base
 * multiples from them too. */
#include "crypto/field25519_internal.h"
#include "crypto/x25519_internal.h"
#include "core/error_internal.h"
#include "hash/random_internal.h"

#include <cstring>

namespace tuz::crypto {

using core::loadLe64;
using core::storeLe64;

namespace {

namespace fe = f25519;
using fe::Fe;
using u128 = unsigned __int128;

constexpr size_t kSize = 32;

// ---- points ----------------------------------------------------------------

// Extended coordinates: x = X/Z, y = Y/Z, xy = T/Z.
struct P3 {
    Fe X, Y, Z, T;
};
// Projective coordinates, enough for doubling and encoding.
struct P2 {
    Fe X, Y, Z;
};
// The completed result of an addition or doubling: x = X/Z, y = Y/T.
struct P1P1 {
    Fe X, Y, Z, T;
};
// An addend prepared for the mixed addition formulas.
struct Cached {
    Fe YplusX, YminusX, Z, T2d;
};

constexpr Fe kD = {{0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff}};
constexpr Fe kD2 = {{0x69b9426b2f159, 0x35050762add7a, 0x3cf44c0038052, 0x6738cc7407977, 0x2406d9dc56dff}};
constexpr Fe kSqrtM1 = {{0x61b274a0ea0b0, 0xd5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d}};
constexpr P3 kBase = {
    {{0x62d608f25d51a, 0x412a4b4f6592a, 0x75b7171a4b31d, 0x1ff60527118fe, 0x216936d3cd6e5}},
    {{0x6666666666658, 0x4cccccccccccc, 0x1999999999999, 0x3333333333333, 0x6666666666666}},
    fe::kOne,
    {{0x68ab3a5b7dda3, 0xeea2a5eadbb, 0x2af8df483c27e, 0x332b375274732, 0x67875f0fd78b7}},
};
constexpr P3 kNeutral = {fe::kZero, fe::kOne, fe::kOne, fe::kZero};

void toP2(P2 &r, const P1P1 &p)
{
    fe::mul(r.X, p.X, p.T);
    fe::mul(r.Y, p.Y, p.Z);
    fe::mul(r.Z, p.Z, p.T);
}

void toP3(P3 &r, const P1P1 &p)
{
    fe::mul(r.X, p.X, p.T);
    fe::mul(r.Y, p.Y, p.Z);
    fe::mul(r.Z, p.Z, p.T);
    fe::mul(r.T, p.X, p.Y);
}

void toP2(P2 &r, const P3 &p)
{
    r.X = p.X;
    r.Y = p.Y;
    r.Z = p.Z;
}

void toCached(Cached &r, const P3 &p)
{
    fe::add(r.YplusX, p.Y, p.X);
    fe::sub(r.YminusX, p.Y, p.X);
    r.Z = p.Z;
    fe::mul(r.T2d, p.T, kD2);
}

// 2p (dbl-2008-hwcd for a = -1).
void dbl(P1P1 &r, const P2 &p)
{
    Fe t;
    fe::sq(r.X, p.X);         // A
    fe::sq(r.Z, p.Y);         // B
    fe::sq(r.T, p.Z);
    fe::add(r.T, r.T, r.T);   // C = 2 Z^2
    fe::add(r.Y, p.X, p.Y);
    fe::sq(t, r.Y);           // (X + Y)^2
    fe::add(r.Y, r.Z, r.X);   // B + A
    fe::sub(r.Z, r.Z, r.X);   // B - A
    fe::sub(r.X, t, r.Y);     // E
    fe::sub(r.T, r.T, r.Z);   // C - (B - A)
    tuzSecureZeroRaw(&t, sizeof t);
}

// p + q, or p - q (add-2008-hwcd-3).
void addCached(P1P1 &r, const P3 &p, const Cached &q, bool subtract = false)
{
    Fe t;
    fe::add(r.X, p.Y, p.X);
    fe::sub(r.Y, p.Y, p.X);
    fe::mul(r.Z, r.X, subtract ? q.YminusX : q.YplusX);   // A
    fe::mul(r.Y, r.Y, subtract ? q.YplusX : q.YminusX);   // B
    fe::mul(r.T, q.T2d, p.T);                              // C
    fe::mul(r.X, p.Z, q.Z);
    fe::add(t, r.X, r.X);                                  // D
    fe::sub(r.X, r.Z, r.Y);                                // E
    fe::add(r.Y, r.Z, r.Y);                                // H
    if (subtract) {
        fe::sub(r.Z, t, r.T);
        fe::add(r.T, t, r.T);
    } else {
        fe::add(r.Z, t, r.T);                              // G
        fe::sub(r.T, t, r.T);                              // F
    }
    tuzSecureZeroRaw(&t, sizeof t);
}

// y with the low bit of x in bit 255.
template <class P>
void encode(uint8_t s[32], const P &p)
{
    Fe recip, x, y;
    fe::invert(recip, p.Z);
    fe::mul(x, p.X, recip);
    fe::mul(y, p.Y, recip);
    fe::toBytes(s, y);
    s[31] ^= (uint8_t)(fe::isNegative(x) << 7);
    tuzSecureZeroRaw(&recip, sizeof recip);
    tuzSecureZeroRaw(&x, sizeof x);
    tuzSecureZeroRaw(&y, sizeof y);
}

// RFC 8032 section 5.1.3, for public encodings only: y >= p, a y with no
// x, and x = 0 with the sign bit set are refused.
bool decode(P3 &r, const uint8_t s[32])
{
    uint8_t canonical[32];
    fe::fromBytes(r.Y, s);
    fe::toBytes(canonical, r.Y);
    canonical[31] |= s[31] & 0x80;
    if (std::memcmp(canonical, s, 32) != 0)
        return false;
    r.Z = fe::kOne;
    Fe u, v, v3, t, check;
    fe::sq(u, r.Y);
    fe::mul(v, u, kD);
    fe::sub(u, u, fe::kOne);   // y^2 - 1
    fe::add(v, v, fe::kOne);   // d y^2 + 1
    fe::sq(v3, v);
    fe::mul(v3, v3, v);        // v^3
    fe::sq(t, v3);
    fe::mul(t, t, v);
    fe::mul(t, t, u);          // u v^7
    fe::pow22523(t, t);
    fe::mul(t, t, v3);
    fe::mul(r.X, t, u);        // u v^3 (u v^7)^((p - 5) / 8)
    fe::sq(check, r.X);
    fe::mul(check, check, v);
    fe::sub(t, check, u);
    if (!fe::isZero(t)) {
        fe::add(t, check, u);
        if (!fe::isZero(t))
            return false;
        fe::mul(r.X, r.X, kSqrtM1);
    }
    uint64_t sign = s[31] >> 7;
    if (fe::isZero(r.X) && sign)
        return false;
    if (fe::isNegative(r.X) != sign)
        fe::neg(r.X, r.X);
    fe::mul(r.T, r.X, r.Y);
    return true;
}

template <class P>
bool isNeutral(const P &p)
{
    Fe t;
    fe::sub(t, p.Y, p.Z);
    return fe::isZero(p.X) && fe::isZero(t);
}

// An affine addend from the base table: z = 1.
struct Affine {
    Fe YplusX, YminusX, XY2d;
};

constexpr Affine kBaseTable[32][8] = {
#include "crypto/ed25519_table.inc"
};

// p + q for an affine q (madd-2008-hwcd-3 with Z2 = 1).
void addAffine(P1P1 &r, const P3 &p, const Affine &q)
{
    Fe t;
    fe::add(r.X, p.Y, p.X);
    fe::sub(r.Y, p.Y, p.X);
    fe::mul(r.Z, r.X, q.YplusX);   // A
    fe::mul(r.Y, r.Y, q.YminusX);  // B
    fe::mul(r.T, q.XY2d, p.T);     // C
    fe::add(t, p.Z, p.Z);          // D
    fe::sub(r.X, r.Z, r.Y);        // E
    fe::add(r.Y, r.Z, r.Y);        // H
    fe::add(r.Z, t, r.T);          // G
    fe::sub(r.T, t, r.T);          // F
    tuzSecureZeroRaw(&t, sizeof t);
}

void cmov(Affine &r, const Affine &p, uint64_t bit)
{
    fe::cmov(r.YplusX, p.YplusX, bit);
    fe::cmov(r.YminusX, p.YminusX, bit);
    fe::cmov(r.XY2d, p.XY2d, bit);
}

// d 16^(2 row) B for a signed digit d in -8..8: all eight entries of the
// row are read, the match kept by mask, and the result negated by mask.
void selectBase(Affine &r, int row, int8_t digit)
{
    const uint32_t d = (uint32_t)(int32_t)digit;
    const uint32_t negative = d >> 31;
    const uint32_t magnitude = (d ^ (0u - negative)) + negative;
    r = {fe::kOne, fe::kOne, fe::kZero};
    for (uint32_t j = 0; j < 8; ++j)
        cmov(r, kBaseTable[row][j], (((j + 1) ^ magnitude) - 1) >> 31);
    // -(x, y) = (-x, y): y + x and y - x trade places, 2dxy changes sign.
    Affine negated;
    negated.YplusX = r.YminusX;
    negated.YminusX = r.YplusX;
    fe::neg(negated.XY2d, r.XY2d);
    cmov(r, negated, negative);
    tuzSecureZeroRaw(&negated, sizeof negated);
}

// [k]B in constant time for k below 2^255: 64 signed four-bit digits d_i
// (-8..8), k = sum d_i 16^i. The odd digits' multiples are added first,
// the sum multiplied by 16, then the even digits' added; each comes from
// the row of the fixed table holding the multiples of 16^(2 row) B.
void fixedBase(P3 &r, const uint8_t k[32])
{
    int8_t digit[64];
    Affine pick;
    P2 q;
    P1P1 t;
    Wipe w0(digit);
    Wipe w1(pick);
    Wipe w2(q);
    Wipe w3(t);
    for (int i = 0; i < 32; ++i) {
        digit[2 * i] = (int8_t)(k[i] & 15);
        digit[2 * i + 1] = (int8_t)(k[i] >> 4);
    }
    // Digits above 7 borrow 16 from the next one; the top digit stays
    // within 8 since k < 2^255.
    int carry = 0;
    for (int i = 0; i < 63; ++i) {
        int d = digit[i] + carry;
        carry = (d + 8) >> 4;
        digit[i] = (int8_t)(d - carry * 16);
    }
    digit[63] = (int8_t)(digit[63] + carry);
    r = kNeutral;
    for (int i = 1; i < 64; i += 2) {
        selectBase(pick, i / 2, digit[i]);
        addAffine(t, r, pick);
        toP3(r, t);
    }
    toP2(q, r);
    for (int i = 0; i < 3; ++i) {
        dbl(t, q);
        toP2(q, t);
    }
    dbl(t, q);
    toP3(r, t);
    for (int i = 0; i < 64; i += 2) {
        selectBase(pick, i / 2, digit[i]);
        addAffine(t, r, pick);
        toP3(r, t);
    }
}

// Width-5 signed digits (odd, within +-15, zeros between) of a public
// 256-bit value below 2^255.
void nonAdjacentForm(int8_t naf[256], const uint8_t s[32])
{
    uint64_t k[4];
    for (int i = 0; i < 4; ++i)
        k[i] = loadLe64(s + 8 * i);
    for (int i = 0; i < 256; ++i) {
        int digit = 0;
        if (k[0] & 1) {
            digit = (int)(k[0] & 31);
            if (digit >= 16)
                digit -= 32;
            // k -= digit over four words (k stays non-negative and below 2^255)
            uint64_t delta = (uint64_t)(int64_t)digit;
            uint64_t fill = digit < 0 ? ~uint64_t(0) : 0;
            u128 acc = (u128)k[0] - delta;
            k[0] = (uint64_t)acc;
            for (int w = 1; w < 4; ++w) {
                acc = (u128)k[w] - fill - (uint64_t)((acc >> 64) & 1);
                k[w] = (uint64_t)acc;
            }
        }
        naf[i] = (int8_t)digit;
        for (int w = 0; w < 3; ++w)
            k[w] = k[w] >> 1 | k[w + 1] << 63;
        k[3] >>= 1;
    }
}

// The odd multiples P, 3P, ..., 15P.
void oddMultiples(Cached table[8], const P3 &p)
{
    P2 q;
    P1P1 t;
    P3 twice, acc = p;
    toP2(q, p);
    dbl(t, q);
    toP3(twice, t);
    Cached step;
    toCached(step, twice);
    toCached(table[0], acc);
    for (int i = 1; i < 8; ++i) {
        addCached(t, acc, step);
        toP3(acc, t);
        toCached(table[i], acc);
    }
}

// [a]A + [b]B in variable time, for public scalars below 2^255 (b may be
// null): interleaved signed sliding windows over both scalars.
void doubleScalarVartime(P2 &r, const uint8_t a[32], const P3 &A, const uint8_t *b)
{
    int8_t na[256], nb[256] = {};
    Cached ta[8], tb[8];
    nonAdjacentForm(na, a);
    oddMultiples(ta, A);
    if (b) {
        nonAdjacentForm(nb, b);
        oddMultiples(tb, kBase);
    }
    int top = 255;
    while (top >= 0 && !na[top] && !nb[top])
        --top;
    toP2(r, kNeutral);
    P1P1 t;
    P3 u;
    for (int i = top; i >= 0; --i) {
        dbl(t, r);
        if (na[i]) {
            toP3(u, t);
            addCached(t, u, ta[(na[i] < 0 ? -na[i] : na[i]) / 2], na[i] < 0);
        }
        if (nb[i]) {
            toP3(u, t);
            addCached(t, u, tb[(nb[i] < 0 ? -nb[i] : nb[i]) / 2], nb[i] < 0);
        }
        toP2(r, t);
    }
}

// ---- scalars modulo L = 2^252 + 27742317777372353535851937790883648493 ----

constexpr uint64_t kL[4] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0, 0x1000000000000000};
// floor(2^512 / L), the Barrett constant.
constexpr uint64_t kMu[5] = {0xed9ce5a30a2c131b, 0x2106215d086329a7, 0xffffffffffffffeb, 0xffffffffffffffff, 0xf};

// out (na + nb words) = a * b, schoolbook.
void mulWords(uint64_t *out, const uint64_t *a, int na, const uint64_t *b, int nb)
{
    for (int i = 0; i < na + nb; ++i)
        out[i] = 0;
    for (int i = 0; i < na; ++i) {
        uint64_t c = 0;
        for (int j = 0; j < nb; ++j) {
            u128 t = (u128)a[i] * b[j] + out[i + j] + c;
            out[i + j] = (uint64_t)t;
            c = (uint64_t)(t >> 64);
        }
        out[i + nb] = c;
    }
}

// r -= L when r >= L, by mask (r has five words).
void subtractLIfAbove(uint64_t r[5])
{
    uint64_t t[5];
    uint64_t borrow = 0;
    for (int i = 0; i < 5; ++i) {
        u128 d = (u128)r[i] - (i < 4 ? kL[i] : 0) - borrow;
        t[i] = (uint64_t)d;
        borrow = (uint64_t)(d >> 64) & 1;
    }
    uint64_t keep = 0 - borrow; // all ones when r < L
    for (int i = 0; i < 5; ++i)
        r[i] = (r[i] & keep) | (t[i] & ~keep);
}

// x (eight words, any 512-bit value) modulo L into 32 bytes: Barrett
// reduction with base 2^64 and k = 4, then at most two subtractions of L.
void reduceWords(uint8_t out[32], const uint64_t x[8])
{
    uint64_t q2[10], r2[9], r[5];
    Wipe w0(q2);
    Wipe w1(r2);
    Wipe w2(r);
    mulWords(q2, x + 3, 5, kMu, 5);    // floor(x / 2^192) * mu
    mulWords(r2, q2 + 5, 4, kL, 4);    // q3 * L, low words; q3 < 2^261 ...
    // ... whose small fifth word q2[9] adds q2[9] * L * 2^256.
    r2[8] = 0;
    uint64_t c = 0;
    for (int j = 0; j < 4; ++j) {
        u128 t = (u128)q2[9] * kL[j] + r2[4 + j] + c;
        r2[4 + j] = (uint64_t)t;
        c = (uint64_t)(t >> 64);
    }
    uint64_t borrow = 0;
    for (int i = 0; i < 5; ++i) {
        u128 d = (u128)x[i] - r2[i] - borrow;
        r[i] = (uint64_t)d;
        borrow = (uint64_t)(d >> 64) & 1;
    }
    subtractLIfAbove(r);
    subtractLIfAbove(r);
    for (int i = 0; i < 4; ++i)
        storeLe64(out + 8 * i, r[i]);
}

void reduce512(uint8_t out[32], const uint8_t in[64])
{
    uint64_t x[8];
    Wipe wipe(x);
    for (int i = 0; i < 8; ++i)
        x[i] = loadLe64(in + 8 * i);
    reduceWords(out, x);
}

// (a * b + c) mod L.
void mulAdd(uint8_t out[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32])
{
    uint64_t aw[4], bw[4], x[8];
    Wipe w0(aw);
    Wipe w1(bw);
    Wipe w2(x);
    for (int i = 0; i < 4; ++i) {
        aw[i] = loadLe64(a + 8 * i);
        bw[i] = loadLe64(b + 8 * i);
    }
    mulWords(x, aw, 4, bw, 4);
    uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        u128 t = (u128)x[i] + (i < 4 ? loadLe64(c + 8 * i) : 0) + carry;
        x[i] = (uint64_t)t;
        carry = (uint64_t)(t >> 64);
    }
    reduceWords(out, x);
}

bool belowL(const uint8_t s[32])
{
    for (int i = 3; i >= 0; --i) {
        uint64_t w = loadLe64(s + 8 * i);
        if (w != kL[i])
            return w < kL[i];
    }
    return false;
}

// ---- keys, domains and hashing ---------------------------------------------

constexpr uint8_t kOrderBytes[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

void clamp(uint8_t s[32])
{
    s[0] &= 248;
    s[31] &= 127;
    s[31] |= 64;
}

// Expands a seed into a record, guard included.
bool expand(xed25519key &key, const uint8_t seed[32])
{
    uint8_t h[64];
    P3 a;
    Wipe w0(h);
    Wipe w1(a);
    if (!tuzSha512(seed, kSize, h))
        return false;
    clamp(h);
    fixedBase(a, h);
    encode(key.Public, a);
    std::memcpy(key.Scalar, h, kSize);
    std::memcpy(key.Prefix, h + 32, kSize);
    key.Guard = TUZ_ED25519_GUARD;
    burnStack<2048>();
    return true;
}

bool contextValid(xed25519mode mode, const void *context, size_t contextSize)
{
    int32_t m = tuzEnumRaw(mode);
    if (m < XED25519_PURE || m > XED25519_PREHASH || contextSize > TUZ_ED25519_CONTEXT_MAX_SIZE ||
        !tuzMemRangeValid(context, contextSize))
        return false;
    return m != XED25519_PURE || contextSize == 0;
}

bool messageValid(xed25519mode mode, const void *message, size_t size)
{
    return tuzMemRangeValid(message, size) &&
           (tuzEnumRaw(mode) != XED25519_PREHASH || size == TUZ_ED25519_PREHASH_SIZE);
}

// SHA-512(dom2 || first || second || M), reduced modulo L; second may be null.
bool hashToScalar(uint8_t out[32], xed25519mode mode, const void *context, size_t contextSize, const uint8_t *first,
                  const uint8_t *second, const void *message, size_t size)
{
    xsha512 h;
    uint8_t digest[64];
    Wipe w0(h);
    Wipe w1(digest);
    tuzSha512Init(&h);
    if (tuzEnumRaw(mode) != XED25519_PURE) {
        static constexpr char kPrefix[] = "SigEd25519 no Ed25519 collisions";
        uint8_t tail[2] = {(uint8_t)(tuzEnumRaw(mode) == XED25519_PREHASH), (uint8_t)contextSize};
        if (!tuzSha512Update(&h, kPrefix, 32) || !tuzSha512Update(&h, tail, 2) ||
            !tuzSha512Update(&h, context, contextSize))
            return false;
    }
    if (!tuzSha512Update(&h, first, kSize) || (second && !tuzSha512Update(&h, second, kSize)) ||
        !tuzSha512Update(&h, message, size) || !tuzSha512Final(&h, digest))
        return false;
    reduce512(out, digest);
    return true;
}

bool sign(const xed25519key *key, xed25519mode mode, const void *context, size_t contextSize, const void *message,
          size_t size, void *signature)
{
    if (!signature || !key) {
        tuzRaiseArgument();
        return false;
    }
    if (key->Guard != TUZ_ED25519_GUARD) {
        tuzRaiseState();
        return false;
    }
    if (!messageValid(mode, message, size) || !contextValid(mode, context, contextSize)) {
        tuzRaiseArgument();
        return false;
    }
    uint8_t r[32], k[32], out[64];
    P3 R;
    Wipe w0(r);
    Wipe w1(k);
    Wipe w2(out);
    Wipe w3(R);
    if (!hashToScalar(r, mode, context, contextSize, key->Prefix, nullptr, message, size))
        return false;
    fixedBase(R, r);
    encode(out, R);
    burnStack<2048>();
    if (!hashToScalar(k, mode, context, contextSize, out, key->Public, message, size))
        return false;
    mulAdd(out + 32, k, key->Scalar, r);
    std::memcpy(signature, out, sizeof out);
    return true;
}

int verifyStatus(const void *publicKey, xed25519mode mode, const void *context, size_t contextSize,
                 const void *message, size_t size, const void *signature)
{
    if (!publicKey || !signature || !contextValid(mode, context, contextSize) || !messageValid(mode, message, size))
        return 3;
    const auto *pub = static_cast<const uint8_t *>(publicKey);
    const auto *sig = static_cast<const uint8_t *>(signature);
    P3 A, R;
    P2 check;
    if (!decode(A, pub) || isNeutral(A))
        return 2;
    doubleScalarVartime(check, kOrderBytes, A, nullptr);
    if (!isNeutral(check))
        return 2;
    if (!belowL(sig + 32) || !decode(R, sig))
        return 1;
    uint8_t k[32], encoded[32];
    if (!hashToScalar(k, mode, context, contextSize, sig, pub, message, size))
        return -1;
    // [S]B - [k]A equals R exactly when [S]B equals R + [k]A; R decoded, so
    // its encoding is the signature's first half.
    fe::neg(A.X, A.X);
    fe::neg(A.T, A.T);
    doubleScalarVartime(check, k, A, sig + 32);
    encode(encoded, check);
    return tuzConstTimeEqual(encoded, sig, kSize) ? 0 : 1;
}

} // namespace

// The Montgomery curve's u = (1 + y) / (1 - y) = (Z + Y) / (Z - Y) maps B to
// the base point 9 and [k]B to [k]9. A clamped k is below 2^255 as
// fixedBase needs, and 8 times a number between 2^251 and the order of B,
// so [k]B is never the neutral point and Z - Y never 0.
void x25519BaseMultiple(uint8_t out[32], const uint8_t k[32])
{
    uint8_t scalar[32], u[32];
    P3 a;
    Fe num, den;
    Wipe w0(scalar);
    Wipe w1(u);
    Wipe w2(a);
    Wipe w3(num);
    Wipe w4(den);
    std::memcpy(scalar, k, sizeof scalar);
    clamp(scalar);
    fixedBase(a, scalar);
    fe::add(num, a.Z, a.Y);
    fe::sub(den, a.Z, a.Y);
    fe::invert(den, den);
    fe::mul(num, num, den);
    fe::toBytes(u, num);
    burnStack<2048>();
    std::memcpy(out, u, sizeof u);
}

} // namespace tuz::crypto

using namespace tuz::crypto;

extern "C" {

bool tuzEd25519KeyInit(xed25519key *key, const void *seed)
{
    if (!key || !seed) {
        tuzRaiseArgument();
        return false;
    }
    xed25519key local;
    Wipe wipe(local);
    if (!expand(local, static_cast<const uint8_t *>(seed)))
        return false;
    std::memcpy(key, &local, sizeof local);
    return true;
}

void tuzEd25519KeyClear(xed25519key *key)
{
    if (key)
        tuzSecureZeroRaw(key, sizeof *key);
}

bool tuzEd25519Public(const void *seed, void *publicKey)
{
    if (!publicKey) {
        tuzRaiseArgument();
        return false;
    }
    xed25519key local;
    Wipe wipe(local);
    if (!tuzEd25519KeyInit(&local, seed))
        return false;
    std::memcpy(publicKey, local.Public, kSize);
    return true;
}

bool tuzEd25519KeyPair(void *seed, void *publicKey)
{
    if (!seed || !publicKey || tuzMemRangesOverlap(seed, kSize, publicKey, kSize)) {
        tuzRaiseArgument();
        return false;
    }
    uint8_t fresh[32];
    xed25519key local;
    Wipe w0(fresh);
    Wipe w1(local);
    if (!tuzSecureRandomFill(fresh, sizeof fresh) || !expand(local, fresh))
        return false;
    std::memcpy(seed, fresh, kSize);
    std::memcpy(publicKey, local.Public, kSize);
    return true;
}

bool tuzEd25519SignMode(const xed25519key *key, xed25519mode mode, const void *context, size_t contextSize,
                        const void *message, size_t size, void *signature)
{
    return sign(key, mode, context, contextSize, message, size, signature);
}

bool tuzEd25519SignKey(const xed25519key *key, const void *message, size_t size, void *signature)
{
    return sign(key, XED25519_PURE, nullptr, 0, message, size, signature);
}

bool tuzEd25519Sign(const void *seed, const void *message, size_t size, void *signature)
{
    xed25519key local;
    Wipe wipe(local);
    return tuzEd25519KeyInit(&local, seed) && sign(&local, XED25519_PURE, nullptr, 0, message, size, signature);
}

int tuzEd25519VerifyStatus(const void *publicKey, xed25519mode mode, const void *context, size_t contextSize,
                           const void *message, size_t size, const void *signature)
{
    return verifyStatus(publicKey, mode, context, contextSize, message, size, signature);
}

bool tuzEd25519VerifyMode(const void *publicKey, xed25519mode mode, const void *context, size_t contextSize,
                          const void *message, size_t size, const void *signature)
{
    switch (verifyStatus(publicKey, mode, context, contextSize, message, size, signature)) {
    case 0:
        return true;
    case 3:
        tuzRaiseArgument();
        return false;
    case 2:
        tuzCryptoRaise("ed25519-verify", "the Ed25519 signature or public key is invalid", XCRYPTO_ERROR_KEY);
        return false;
    case 1:
        tuzCryptoRaise("ed25519-verify", "the Ed25519 signature or public key is invalid", XCRYPTO_ERROR_SIGNATURE);
        return false;
    default: // hashing failed and has set its error
        return false;
    }
}

bool tuzEd25519Verify(const void *publicKey, const void *message, size_t size, const void *signature)
{
    return tuzEd25519VerifyMode(publicKey, XED25519_PURE, nullptr, 0, message, size, signature);
}

} // extern "C"
