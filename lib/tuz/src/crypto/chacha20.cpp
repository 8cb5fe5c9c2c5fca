/* ChaCha20 with a 96-bit nonce and a 32-bit block counter (RFC 8439
 * section 2.4). Sixteen blocks at a time run with AVX-512 and eight with
 * AVX2 where present, one state word of all the blocks per vector
 * register; single blocks and tails run in portable code. The cipher works only with additions, rotations
 * and XORs of whole words, so it has no secret-dependent branch or index. */
// GCC 12's AVX-512 intrinsics start some results from a deliberately
// uninitialised value, which its own warnings then flag inside the header.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__) // clang has no such warning and refuses the name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "crypto/chacha20_internal.h"
#include "core/error_internal.h"
#include "core/bytes.h"
#include "platform/cpu.h"

#include <bit>
#include <cstring>

#include <immintrin.h>

namespace tuz::crypto {

using core::loadLe32;
using core::storeLe32;

namespace {

// "expand 32-byte k"
constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

inline void quarterRound(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d)
{
    a += b, d = std::rotl(d ^ a, 16);
    c += d, b = std::rotl(b ^ c, 12);
    a += b, d = std::rotl(d ^ a, 8);
    c += d, b = std::rotl(b ^ c, 7);
}

void block(const uint32_t in[16], uint32_t out[16])
{
    uint32_t x[16];
    std::memcpy(x, in, sizeof x);
    for (int i = 0; i < 10; ++i) {
        quarterRound(x[0], x[4], x[8], x[12]);
        quarterRound(x[1], x[5], x[9], x[13]);
        quarterRound(x[2], x[6], x[10], x[14]);
        quarterRound(x[3], x[7], x[11], x[15]);
        quarterRound(x[0], x[5], x[10], x[15]);
        quarterRound(x[1], x[6], x[11], x[12]);
        quarterRound(x[2], x[7], x[8], x[13]);
        quarterRound(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i)
        out[i] = x[i] + in[i];
    tuzSecureZeroRaw(x, sizeof x);
}

// Whole blocks four bytes at a time, a last partial block byte by byte.
void xorPortable(uint32_t state[16], const uint8_t *in, uint8_t *out, size_t size)
{
    uint32_t ks[16];
    for (; size; ++state[12]) {
        block(state, ks);
        if (size >= 64) {
            for (int i = 0; i < 16; ++i)
                storeLe32(out + 4 * i, loadLe32(in + 4 * i) ^ ks[i]);
            in += 64, out += 64, size -= 64;
        } else {
            uint8_t bytes[64];
            for (int i = 0; i < 16; ++i)
                storeLe32(bytes + 4 * i, ks[i]);
            for (size_t i = 0; i < size; ++i)
                out[i] = in[i] ^ bytes[i];
            tuzSecureZeroRaw(bytes, sizeof bytes);
            size = 0;
        }
    }
    tuzSecureZeroRaw(ks, sizeof ks);
}

#define TUZ_AVX2 __attribute__((target("avx2")))
#define TUZ_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

template <int N>
TUZ_AVX2_INLINE __m256i rotl(__m256i x)
{
    if constexpr (N == 16) {
        const __m256i r16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                                             4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
        return _mm256_shuffle_epi8(x, r16);
    } else if constexpr (N == 8) {
        const __m256i r8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7, 4,
                                            5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
        return _mm256_shuffle_epi8(x, r8);
    } else {
        return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
    }
}

TUZ_AVX2_INLINE void quarterRound8(__m256i &a, __m256i &b, __m256i &c, __m256i &d)
{
    a = _mm256_add_epi32(a, b), d = rotl<16>(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d), b = rotl<12>(_mm256_xor_si256(b, c));
    a = _mm256_add_epi32(a, b), d = rotl<8>(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d), b = rotl<7>(_mm256_xor_si256(b, c));
}

// XORs 256 bytes: the 32-byte rows a..h are words 0..7 (or 8..15) of eight
// blocks, transposed so that row k holds those words of block k.
TUZ_AVX2_INLINE void transposeXor(__m256i x0, __m256i x1, __m256i x2, __m256i x3, __m256i x4, __m256i x5,
                                  __m256i x6, __m256i x7, const uint8_t *in, uint8_t *out)
{
    __m256i t0 = _mm256_unpacklo_epi32(x0, x1), t1 = _mm256_unpackhi_epi32(x0, x1);
    __m256i t2 = _mm256_unpacklo_epi32(x2, x3), t3 = _mm256_unpackhi_epi32(x2, x3);
    __m256i t4 = _mm256_unpacklo_epi32(x4, x5), t5 = _mm256_unpackhi_epi32(x4, x5);
    __m256i t6 = _mm256_unpacklo_epi32(x6, x7), t7 = _mm256_unpackhi_epi32(x6, x7);
    __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    const __m256i rows[8] = {
        _mm256_permute2x128_si256(u0, u4, 0x20), _mm256_permute2x128_si256(u1, u5, 0x20),
        _mm256_permute2x128_si256(u2, u6, 0x20), _mm256_permute2x128_si256(u3, u7, 0x20),
        _mm256_permute2x128_si256(u0, u4, 0x31), _mm256_permute2x128_si256(u1, u5, 0x31),
        _mm256_permute2x128_si256(u2, u6, 0x31), _mm256_permute2x128_si256(u3, u7, 0x31)};
    for (int k = 0; k < 8; ++k) {
        auto *src = reinterpret_cast<const __m256i *>(in + 64 * k);
        auto *dst = reinterpret_cast<__m256i *>(out + 64 * k);
        _mm256_storeu_si256(dst, _mm256_xor_si256(_mm256_loadu_si256(src), rows[k]));
    }
}

// Eight blocks per pass while at least eight remain; advances state[12].
TUZ_AVX2 size_t xorAvx2(uint32_t state[16], const uint8_t *in, uint8_t *out, size_t size)
{
    size_t done = 0;
    __m256i s[16];
    for (int i = 0; i < 16; ++i)
        s[i] = _mm256_set1_epi32((int)state[i]);
    s[12] = _mm256_add_epi32(s[12], _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i eight = _mm256_set1_epi32(8);
    for (; size - done >= 512; done += 512) {
        __m256i x0 = s[0], x1 = s[1], x2 = s[2], x3 = s[3], x4 = s[4], x5 = s[5], x6 = s[6], x7 = s[7];
        __m256i x8 = s[8], x9 = s[9], x10 = s[10], x11 = s[11], x12 = s[12], x13 = s[13], x14 = s[14],
                x15 = s[15];
        for (int i = 0; i < 10; ++i) {
            quarterRound8(x0, x4, x8, x12);
            quarterRound8(x1, x5, x9, x13);
            quarterRound8(x2, x6, x10, x14);
            quarterRound8(x3, x7, x11, x15);
            quarterRound8(x0, x5, x10, x15);
            quarterRound8(x1, x6, x11, x12);
            quarterRound8(x2, x7, x8, x13);
            quarterRound8(x3, x4, x9, x14);
        }
        x0 = _mm256_add_epi32(x0, s[0]), x1 = _mm256_add_epi32(x1, s[1]);
        x2 = _mm256_add_epi32(x2, s[2]), x3 = _mm256_add_epi32(x3, s[3]);
        x4 = _mm256_add_epi32(x4, s[4]), x5 = _mm256_add_epi32(x5, s[5]);
        x6 = _mm256_add_epi32(x6, s[6]), x7 = _mm256_add_epi32(x7, s[7]);
        x8 = _mm256_add_epi32(x8, s[8]), x9 = _mm256_add_epi32(x9, s[9]);
        x10 = _mm256_add_epi32(x10, s[10]), x11 = _mm256_add_epi32(x11, s[11]);
        x12 = _mm256_add_epi32(x12, s[12]), x13 = _mm256_add_epi32(x13, s[13]);
        x14 = _mm256_add_epi32(x14, s[14]), x15 = _mm256_add_epi32(x15, s[15]);
        // Words 0..7 of each block fill its first 32 bytes, words 8..15 the rest.
        transposeXor(x0, x1, x2, x3, x4, x5, x6, x7, in + done, out + done);
        transposeXor(x8, x9, x10, x11, x12, x13, x14, x15, in + done + 32, out + done + 32);
        s[12] = _mm256_add_epi32(s[12], eight);
        state[12] += 8;
    }
    // The key words sit in s; clear them along with the upper register halves.
    for (auto &v : s)
        v = _mm256_setzero_si256();
    tuzSecureZeroRaw(s, sizeof s);
    _mm256_zeroupper();
    return done;
}

#define TUZ_AVX512 __attribute__((target("avx512f")))
#define TUZ_AVX512_INLINE __attribute__((target("avx512f"), always_inline)) inline

TUZ_AVX512_INLINE void quarterRound16(__m512i &a, __m512i &b, __m512i &c, __m512i &d)
{
    a = _mm512_add_epi32(a, b), d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16);
    c = _mm512_add_epi32(c, d), b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12);
    a = _mm512_add_epi32(a, b), d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);
    c = _mm512_add_epi32(c, d), b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7);
}

// Words i..i+3 of sixteen blocks to rows: in 128-bit lane L, row m holds
// those words of block 4L + m.
TUZ_AVX512_INLINE void transpose4(__m512i &x0, __m512i &x1, __m512i &x2, __m512i &x3)
{
    __m512i t0 = _mm512_unpacklo_epi32(x0, x1), t1 = _mm512_unpackhi_epi32(x0, x1);
    __m512i t2 = _mm512_unpacklo_epi32(x2, x3), t3 = _mm512_unpackhi_epi32(x2, x3);
    x0 = _mm512_unpacklo_epi64(t0, t2), x1 = _mm512_unpackhi_epi64(t0, t2);
    x2 = _mm512_unpacklo_epi64(t1, t3), x3 = _mm512_unpackhi_epi64(t1, t3);
}

// XORs blocks m, 4 + m, 8 + m and 12 + m: a, b, c and d hold their words
// 0..3, 4..7, 8..11 and 12..15 lane by lane.
TUZ_AVX512_INLINE void rowsXor(__m512i a, __m512i b, __m512i c, __m512i d, const uint8_t *in, uint8_t *out)
{
    __m512i t0 = _mm512_shuffle_i32x4(a, b, 0x44), t1 = _mm512_shuffle_i32x4(a, b, 0xEE);
    __m512i t2 = _mm512_shuffle_i32x4(c, d, 0x44), t3 = _mm512_shuffle_i32x4(c, d, 0xEE);
    const __m512i rows[4] = {_mm512_shuffle_i32x4(t0, t2, 0x88), _mm512_shuffle_i32x4(t0, t2, 0xDD),
                             _mm512_shuffle_i32x4(t1, t3, 0x88), _mm512_shuffle_i32x4(t1, t3, 0xDD)};
    for (int l = 0; l < 4; ++l) {
        __m512i x = _mm512_loadu_si512(in + 256 * l);
        _mm512_storeu_si512(out + 256 * l, _mm512_xor_si512(x, rows[l]));
    }
}

// Sixteen blocks per pass while at least sixteen remain; advances state[12].
TUZ_AVX512 size_t xorAvx512(uint32_t state[16], const uint8_t *in, uint8_t *out, size_t size)
{
    size_t done = 0;
    __m512i s[16], x[16];
    for (int i = 0; i < 16; ++i)
        s[i] = _mm512_set1_epi32((int)state[i]);
    s[12] = _mm512_add_epi32(s[12], _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m512i sixteen = _mm512_set1_epi32(16);
    for (; size - done >= 1024; done += 1024) {
        for (int i = 0; i < 16; ++i)
            x[i] = s[i];
        for (int i = 0; i < 10; ++i) {
            quarterRound16(x[0], x[4], x[8], x[12]);
            quarterRound16(x[1], x[5], x[9], x[13]);
            quarterRound16(x[2], x[6], x[10], x[14]);
            quarterRound16(x[3], x[7], x[11], x[15]);
            quarterRound16(x[0], x[5], x[10], x[15]);
            quarterRound16(x[1], x[6], x[11], x[12]);
            quarterRound16(x[2], x[7], x[8], x[13]);
            quarterRound16(x[3], x[4], x[9], x[14]);
        }
        for (int i = 0; i < 16; ++i)
            x[i] = _mm512_add_epi32(x[i], s[i]);
        for (int i = 0; i < 16; i += 4)
            transpose4(x[i], x[i + 1], x[i + 2], x[i + 3]);
        for (int m = 0; m < 4; ++m)
            rowsXor(x[m], x[4 + m], x[8 + m], x[12 + m], in + done + 64 * m, out + done + 64 * m);
        s[12] = _mm512_add_epi32(s[12], sixteen);
        state[12] += 16;
    }
    for (int i = 0; i < 16; ++i)
        s[i] = x[i] = _mm512_setzero_si512();
    tuzSecureZeroRaw(s, sizeof s);
    tuzSecureZeroRaw(x, sizeof x);
    _mm256_zeroupper();
    return done;
}

} // namespace

void chacha20Xor(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, const uint8_t *in, uint8_t *out,
                 size_t size)
{
    uint32_t state[16];
    for (int i = 0; i < 4; ++i)
        state[i] = kSigma[i];
    for (int i = 0; i < 8; ++i)
        state[4 + i] = loadLe32(key + 4 * i);
    state[12] = counter;
    for (int i = 0; i < 3; ++i)
        state[13 + i] = loadLe32(nonce + 4 * i);
    if (size >= 1024 && cpuHas(kCpuAvx512)) {
        size_t done = xorAvx512(state, in, out, size);
        burnStack<4096>();
        in += done, out += done, size -= done;
    }
    if (size >= 512 && cpuHas(kCpuAvx2)) {
        size_t done = xorAvx2(state, in, out, size);
        burnStack<2560>();
        in += done, out += done, size -= done;
    }
    xorPortable(state, in, out, size);
    tuzSecureZeroRaw(state, sizeof state);
}

} // namespace tuz::crypto

extern "C" {

bool tuzChaCha20(const void *key, const void *nonce, uint32_t counter, const void *input, void *output, size_t size)
{
    if (!key || !nonce || !tuzMemRangeValid(input, size) || !tuzMemRangeValid(output, size) ||
        tuzMemRangesOverlap(output, size, key, TUZ_CHACHA20_KEY_SIZE) ||
        tuzMemRangesOverlap(output, size, nonce, TUZ_CHACHA20_NONCE_SIZE) ||
        (input != output && tuzMemRangesOverlap(input, size, output, size))) {
        tuzRaiseArgument();
        return false;
    }
    // The 32-bit counter never wraps: at most 2^32 - counter blocks.
    uint64_t blocks = size / 64 + (size % 64 != 0);
    if (blocks > (uint64_t(1) << 32) - counter) {
        tuzRaiseSizeOverflow();
        return false;
    }
    if (size == 0)
        return true;
    tuz::crypto::chacha20Xor(static_cast<const uint8_t *>(key), static_cast<const uint8_t *>(nonce), counter,
                             static_cast<const uint8_t *>(input), static_cast<uint8_t *>(output), size);
    return true;
}

} // extern "C"
