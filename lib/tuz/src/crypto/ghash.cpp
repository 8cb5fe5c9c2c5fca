/* GHASH of AES-GCM in constant-time software. A carry-less 64x64-bit
 * product comes from integer multiplies of operands masked to every fourth
 * bit (the carries of each product land in the three bits between, which
 * are masked off); the high half of a product is the low half of the
 * bit-reversed operands' product. Karatsuba needs three such products per
 * block, then the 256-bit result is reduced modulo x^128 + x^7 + x^2 + x + 1
 * in the bit-reflected order of SP 800-38D. */
#include "crypto/aes_internal.h"
#include "core/bytes.h"

#include <cstring>

namespace tuz::crypto {

using core::loadBe64;

namespace {

constexpr uint64_t kM0 = 0x1111111111111111, kM1 = 0x2222222222222222, kM2 = 0x4444444444444444,
                   kM3 = 0x8888888888888888;

// Low 64 bits of the carry-less product. Each masked integer product has at
// most 16 terms per bit, so its carries stay within the masked-off bits
// below 64 (a sum of 16 only occurs at bits 60..63 and carries past bit 63).
inline uint64_t clmulLow(uint64_t x, uint64_t y)
{
    const uint64_t x0 = x & kM0, x1 = x & kM1, x2 = x & kM2, x3 = x & kM3;
    const uint64_t y0 = y & kM0, y1 = y & kM1, y2 = y & kM2, y3 = y & kM3;
    uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
    uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
    uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
    uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
    return (z0 & kM0) | (z1 & kM1) | (z2 & kM2) | (z3 & kM3);
}

inline uint64_t reverseBits(uint64_t x)
{
    x = ((x >> 1) & 0x5555555555555555) | ((x & 0x5555555555555555) << 1);
    x = ((x >> 2) & 0x3333333333333333) | ((x & 0x3333333333333333) << 2);
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0F) | ((x & 0x0F0F0F0F0F0F0F0F) << 4);
    return __builtin_bswap64(x);
}

// y = y * H. With the block read big-endian the polynomial's coefficients
// are bit-reversed, so the product of the two integers is the reversed
// product shifted right by one: it is shifted back, then the low 128 bits
// (the high powers) are folded in twice, 64 bits at a time.
void multiply(const GhashSoftKey &key, Block128 &y)
{
    const uint64_t x[3] = {y.hi, y.lo, y.hi ^ y.lo};
    uint64_t low[3], high[3];
    for (int i = 0; i < 3; ++i) {
        low[i] = clmulLow(x[i], key.h[i]);
        high[i] = reverseBits(clmulLow(reverseBits(x[i]), key.hr[i])) >> 1;
    }
    // Products: hi*hi = high[0]:low[0], lo*lo = high[1]:low[1], middle term
    // from the sums less the other two.
    uint64_t midLow = low[2] ^ low[0] ^ low[1], midHigh = high[2] ^ high[0] ^ high[1];
    uint64_t w3 = high[0], w2 = low[0] ^ midHigh, w1 = high[1] ^ midLow, w0 = low[1];
    w3 = (w3 << 1) | (w2 >> 63);
    w2 = (w2 << 1) | (w1 >> 63);
    w1 = (w1 << 1) | (w0 >> 63);
    w0 <<= 1;
    w2 ^= w0 ^ (w0 >> 1) ^ (w0 >> 2) ^ (w0 >> 7);
    w1 ^= (w0 << 63) ^ (w0 << 62) ^ (w0 << 57);
    w3 ^= w1 ^ (w1 >> 1) ^ (w1 >> 2) ^ (w1 >> 7);
    w2 ^= (w1 << 63) ^ (w1 << 62) ^ (w1 << 57);
    y.hi = w3;
    y.lo = w2;
}

} // namespace

void ghashSoftPrepare(GhashSoftKey &key, const uint8_t hash[16])
{
    key.h[0] = loadBe64(hash);
    key.h[1] = loadBe64(hash + 8);
    key.h[2] = key.h[0] ^ key.h[1];
    for (int i = 0; i < 3; ++i)
        key.hr[i] = reverseBits(key.h[i]);
}

void ghashSoftAbsorb(const GhashSoftKey &key, Block128 &y, const uint8_t *data, size_t size)
{
    for (; size >= 16; data += 16, size -= 16) {
        y.hi ^= loadBe64(data);
        y.lo ^= loadBe64(data + 8);
        multiply(key, y);
    }
    if (size) {
        uint8_t last[16] = {};
        std::memcpy(last, data, size);
        y.hi ^= loadBe64(last);
        y.lo ^= loadBe64(last + 8);
        multiply(key, y);
        tuzSecureZeroRaw(last, sizeof last);
    }
}

} // namespace tuz::crypto
