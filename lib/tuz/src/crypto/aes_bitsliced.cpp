/* AES in constant-time software: bitsliced AES on 64-bit words. Four blocks
 * sit side by side in eight words, word b holding bit b of all 64 bytes at
 * position 16 * row + 4 * column + lane; the S-box is the Boyar-Peralta
 * boolean circuit, ShiftRows and MixColumns are masks, shifts and
 * rotations. No table, branch or memory index depends on the key or the
 * data. The key schedule takes its SubWord from the same circuit. */
#include "crypto/aes_internal.h"
#include "core/bytes.h"

#include <bit>
#include <cstring>

namespace tuz::crypto {

using core::loadBe32;
using core::loadLe32;
using core::storeBe32;
using core::storeLe32;

namespace {

inline void swapBits(uint64_t &x, uint64_t &y, uint64_t lowMask, int shift)
{
    uint64_t a = x, b = y;
    x = (a & lowMask) | ((b & lowMask) << shift);
    y = ((a >> shift) & lowMask) | (b & ~lowMask);
}

// Transposes the 8x8 bit matrices formed by byte m of the eight words:
// bit b of byte m of word k trades places with bit k of byte m of word b.
// Its own inverse.
void transpose(uint64_t q[8])
{
    for (int i = 0; i < 8; i += 2)
        swapBits(q[i], q[i + 1], 0x5555555555555555, 1);
    for (int base = 0; base < 8; base += 4)
        for (int i = base; i < base + 2; ++i)
            swapBits(q[i], q[i + 2], 0x3333333333333333, 2);
    for (int i = 0; i < 4; ++i)
        swapBits(q[i], q[i + 4], 0x0F0F0F0F0F0F0F0F, 4);
}

// Bytes 0..3 of x to the even bytes of the result, and back.
inline uint64_t spreadBytes(uint32_t x)
{
    uint64_t v = x;
    v = (v | v << 16) & 0x0000FFFF0000FFFF;
    return (v | v << 8) & 0x00FF00FF00FF00FF;
}

inline uint32_t gatherBytes(uint64_t v)
{
    v &= 0x00FF00FF00FF00FF;
    v = (v | v >> 8) & 0x0000FFFF0000FFFF;
    return (uint32_t)(v | v >> 16);
}

// Lane j of the result holds block j; missing blocks are zero. Word k before
// the transpose holds, in byte 2 * row + column / 2, the byte of lane k % 4 at
// that row in column 2 * (column / 2) + k / 4; the transpose then puts bit b
// of that byte into word b at the same position.
void load(uint64_t q[8], const uint8_t *in, size_t blocks)
{
    for (size_t lane = 0; lane < 4; ++lane) {
        uint32_t c[4] = {};
        if (lane < blocks)
            for (int i = 0; i < 4; ++i)
                c[i] = loadLe32(in + 16 * lane + 4 * i);
        q[lane] = spreadBytes(c[0]) | spreadBytes(c[2]) << 8;
        q[lane + 4] = spreadBytes(c[1]) | spreadBytes(c[3]) << 8;
    }
    transpose(q);
}

void store(uint64_t q[8], uint8_t *out, size_t blocks)
{
    transpose(q);
    for (size_t lane = 0; lane < blocks; ++lane) {
        storeLe32(out + 16 * lane, gatherBytes(q[lane]));
        storeLe32(out + 16 * lane + 4, gatherBytes(q[lane + 4]));
        storeLe32(out + 16 * lane + 8, gatherBytes(q[lane] >> 8));
        storeLe32(out + 16 * lane + 12, gatherBytes(q[lane + 4] >> 8));
    }
}

// The S-box of every byte: inversion in GF(2^8) and the affine map as the
// 113-gate circuit of Boyar and Peralta (top linear layer, shared non-linear
// middle, bottom linear layer). x0 is the most significant bit.
void subBytes(uint64_t q[8])
{
    const uint64_t x0 = q[7], x1 = q[6], x2 = q[5], x3 = q[4], x4 = q[3], x5 = q[2], x6 = q[1], x7 = q[0];

    const uint64_t y14 = x3 ^ x5, y13 = x0 ^ x6, y9 = x0 ^ x3, y8 = x0 ^ x5, t0 = x1 ^ x2;
    const uint64_t y1 = t0 ^ x7, y4 = y1 ^ x3, y12 = y13 ^ y14, y2 = y1 ^ x0, y5 = y1 ^ x6;
    const uint64_t y3 = y5 ^ y8, t1 = x4 ^ y12, y15 = t1 ^ x5, y20 = t1 ^ x1, y6 = y15 ^ x7;
    const uint64_t y10 = y15 ^ t0, y11 = y20 ^ y9, y7 = x7 ^ y11, y17 = y10 ^ y11, y19 = y10 ^ y8;
    const uint64_t y16 = t0 ^ y11, y21 = y13 ^ y16, y18 = x0 ^ y16;

    const uint64_t t2 = y12 & y15, t3 = y3 & y6, t4 = t3 ^ t2, t5 = y4 & x7, t6 = t5 ^ t2;
    const uint64_t t7 = y13 & y16, t8 = y5 & y1, t9 = t8 ^ t7, t10 = y2 & y7, t11 = t10 ^ t7;
    const uint64_t t12 = y9 & y11, t13 = y14 & y17, t14 = t13 ^ t12, t15 = y8 & y10, t16 = t15 ^ t12;
    const uint64_t t17 = t4 ^ t14, t18 = t6 ^ t16, t19 = t9 ^ t14, t20 = t11 ^ t16;
    const uint64_t t21 = t17 ^ y20, t22 = t18 ^ y19, t23 = t19 ^ y21, t24 = t20 ^ y18;
    const uint64_t t25 = t21 ^ t22, t26 = t21 & t23, t27 = t24 ^ t26, t28 = t25 & t27, t29 = t28 ^ t22;
    const uint64_t t30 = t23 ^ t24, t31 = t22 ^ t26, t32 = t31 & t30, t33 = t32 ^ t24, t34 = t23 ^ t33;
    const uint64_t t35 = t27 ^ t33, t36 = t24 & t35, t37 = t36 ^ t34, t38 = t27 ^ t36, t39 = t29 & t38;
    const uint64_t t40 = t25 ^ t39, t41 = t40 ^ t37, t42 = t29 ^ t33, t43 = t29 ^ t40, t44 = t33 ^ t37;
    const uint64_t t45 = t42 ^ t41;
    const uint64_t z0 = t44 & y15, z1 = t37 & y6, z2 = t33 & x7, z3 = t43 & y16, z4 = t40 & y1;
    const uint64_t z5 = t29 & y7, z6 = t42 & y11, z7 = t45 & y17, z8 = t41 & y10, z9 = t44 & y12;
    const uint64_t z10 = t37 & y3, z11 = t33 & y4, z12 = t43 & y13, z13 = t40 & y5, z14 = t29 & y2;
    const uint64_t z15 = t42 & y9, z16 = t45 & y14, z17 = t41 & y8;

    const uint64_t t46 = z15 ^ z16, t47 = z10 ^ z11, t48 = z5 ^ z13, t49 = z9 ^ z10, t50 = z2 ^ z12;
    const uint64_t t51 = z2 ^ z5, t52 = z7 ^ z8, t53 = z0 ^ z3, t54 = z6 ^ z7, t55 = z16 ^ z17;
    const uint64_t t56 = z12 ^ t48, t57 = t50 ^ t53, t58 = z4 ^ t46, t59 = z3 ^ t54, t60 = t46 ^ t57;
    const uint64_t t61 = z14 ^ t57, t62 = t52 ^ t58, t63 = t49 ^ t58, t64 = z4 ^ t59, t65 = t61 ^ t62;
    const uint64_t t66 = z1 ^ t63, s0 = t59 ^ t63, s6 = t56 ^ ~t62, s7 = t48 ^ ~t60, t67 = t64 ^ t65;
    const uint64_t s3 = t53 ^ t66, s4 = t51 ^ t66, s5 = t47 ^ t65, s1 = t64 ^ ~s3, s2 = t55 ^ ~t67;

    q[7] = s0, q[6] = s1, q[5] = s2, q[4] = s3, q[3] = s4, q[2] = s5, q[1] = s6, q[0] = s7;
}

// The inverse affine map y -> rotr(y, 2) ^ rotr(y, 5) ^ rotr(y, 7) ^ 0x05 on
// every byte. Inversion is the S-box between two of them, which spares a
// second circuit.
void inverseAffine(uint64_t q[8])
{
    uint64_t r[8];
    for (int i = 0; i < 8; ++i)
        r[i] = q[(i + 2) & 7] ^ q[(i + 5) & 7] ^ q[(i + 7) & 7];
    r[0] = ~r[0];
    r[2] = ~r[2];
    std::memcpy(q, r, sizeof r);
    tuzSecureZeroRaw(r, sizeof r);
}

void invSubBytes(uint64_t q[8])
{
    inverseAffine(q);
    subBytes(q);
    inverseAffine(q);
}

// Row r (bits 16r..16r+15) turns left by r columns of four bits.
void shiftRows(uint64_t q[8])
{
    for (int i = 0; i < 8; ++i) {
        uint64_t x = q[i];
        q[i] = (x & 0x000000000000FFFF) | ((x & 0x00000000FFF00000) >> 4) | ((x & 0x00000000000F0000) << 12) |
               ((x & 0x0000FF0000000000) >> 8) | ((x & 0x000000FF00000000) << 8) |
               ((x & 0xF000000000000000) >> 12) | ((x & 0x0FFF000000000000) << 4);
    }
}

void invShiftRows(uint64_t q[8])
{
    for (int i = 0; i < 8; ++i) {
        uint64_t x = q[i];
        q[i] = (x & 0x000000000000FFFF) | ((x & 0x000000000FFF0000) << 4) | ((x & 0x00000000F0000000) >> 12) |
               ((x & 0x0000FF0000000000) >> 8) | ((x & 0x000000FF00000000) << 8) |
               ((x & 0x000F000000000000) << 12) | ((x & 0xFFF0000000000000) >> 4);
    }
}

// Multiplication of every byte by x: bit i takes bit i - 1, and the top bit
// folds into bits 0, 1, 3 and 4 (x^8 = x^4 + x^3 + x + 1).
inline void xtime(uint64_t t[8])
{
    uint64_t top = t[7];
    for (int i = 7; i > 0; --i)
        t[i] = t[i - 1];
    t[0] = top;
    t[1] ^= top;
    t[3] ^= top;
    t[4] ^= top;
}

// out[r] = 2 a[r] + 3 a[r+1] + a[r+2] + a[r+3] = 2 (a[r] + a[r+1]) + a[r+1] +
// (a[r+2] + a[r+3]); rotating a word right by 16 bits brings row r + 1 to row r.
void mixColumns(uint64_t q[8])
{
    uint64_t r[8], t[8];
    for (int i = 0; i < 8; ++i) {
        r[i] = std::rotr(q[i], 16);
        t[i] = q[i] ^ r[i];
    }
    uint64_t twice[8];
    std::memcpy(twice, t, sizeof t);
    xtime(twice);
    for (int i = 0; i < 8; ++i)
        q[i] = twice[i] ^ r[i] ^ std::rotr(t[i], 32);
}

// The inverse matrix (14 11 13 9) is (2 3 1 1) times (5 0 4 0): first
// a[r] + 4 (a[r] + a[r+2]), then MixColumns.
void invMixColumns(uint64_t q[8])
{
    uint64_t t[8];
    for (int i = 0; i < 8; ++i)
        t[i] = q[i] ^ std::rotr(q[i], 32);
    xtime(t);
    xtime(t);
    for (int i = 0; i < 8; ++i)
        q[i] ^= t[i];
    mixColumns(q);
}

inline void addRoundKey(uint64_t q[8], const uint64_t k[8])
{
    for (int i = 0; i < 8; ++i)
        q[i] ^= k[i];
}

void encryptLanes(const AesBitsliced &key, uint64_t q[8])
{
    addRoundKey(q, key.rk[0]);
    for (uint32_t r = 1; r < key.rounds; ++r) {
        subBytes(q);
        shiftRows(q);
        mixColumns(q);
        addRoundKey(q, key.rk[r]);
    }
    subBytes(q);
    shiftRows(q);
    addRoundKey(q, key.rk[key.rounds]);
}

void decryptLanes(const AesBitsliced &key, uint64_t q[8])
{
    addRoundKey(q, key.rk[key.rounds]);
    for (uint32_t r = key.rounds - 1; r > 0; --r) {
        invShiftRows(q);
        invSubBytes(q);
        addRoundKey(q, key.rk[r]);
        invMixColumns(q);
    }
    invShiftRows(q);
    invSubBytes(q);
    addRoundKey(q, key.rk[0]);
}

void throughLanes(const AesBitsliced &key, const uint8_t *in, uint8_t *out, size_t blocks,
                  void (*rounds)(const AesBitsliced &, uint64_t[8]))
{
    uint64_t q[8];
    load(q, in, blocks);
    rounds(key, q);
    store(q, out, blocks);
    tuzSecureZeroRaw(q, sizeof q);
}

} // namespace

uint32_t aesSubWord(uint32_t word)
{
    // The four bytes go to positions 0, 8, 16 and 24 of the bit planes; the
    // circuit works on every position alike, so the rest is ignored.
    uint64_t q[8] = {word};
    transpose(q);
    subBytes(q);
    transpose(q);
    uint32_t out = (uint32_t)q[0];
    tuzSecureZeroRaw(q, sizeof q);
    return out;
}

void aesBitslicedSchedule(AesBitsliced &key, const xaes &state)
{
    key.rounds = state.Rounds;
    uint8_t four[64];
    for (uint32_t r = 0; r <= state.Rounds; ++r) {
        for (int lane = 0; lane < 4; ++lane)
            std::memcpy(four + 16 * lane, state.RoundKey + 16 * r, 16);
        load(key.rk[r], four, 4);
    }
    tuzSecureZeroRaw(four, sizeof four);
}

void aesBitslicedEncrypt(const AesBitsliced &key, const uint8_t *in, uint8_t *out, size_t blocks)
{
    throughLanes(key, in, out, blocks, encryptLanes);
}

void aesBitslicedDecrypt(const AesBitsliced &key, const uint8_t *in, uint8_t *out, size_t blocks)
{
    throughLanes(key, in, out, blocks, decryptLanes);
}

void aesBitslicedCtr(const AesBitsliced &key, const uint8_t counter[16], const uint8_t *in, uint8_t *out,
                     size_t size)
{
    uint8_t blocks[64], stream[64];
    uint32_t ctr = loadBe32(counter + 12);
    for (int lane = 0; lane < 4; ++lane)
        std::memcpy(blocks + 16 * lane, counter, 12);
    while (size) {
        for (uint32_t lane = 0; lane < 4; ++lane)
            storeBe32(blocks + 16 * lane + 12, ctr + lane);
        ctr += 4;
        size_t n = size < 64 ? size : 64;
        aesBitslicedEncrypt(key, blocks, stream, (n + 15) / 16);
        for (size_t i = 0; i < n; ++i)
            out[i] = in[i] ^ stream[i];
        in += n, out += n, size -= n;
    }
    tuzSecureZeroRaw(blocks, sizeof blocks);
    tuzSecureZeroRaw(stream, sizeof stream);
}

} // namespace tuz::crypto
