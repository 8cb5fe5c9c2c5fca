/* SHA-1 (FIPS 180-4), kept for protocols that still require it (WebSocket
 * handshakes, historic signatures). Blocks are compressed with the SHA
 * extensions where the processor has them, otherwise with portable code
 * over a rolling 16-word schedule; both give the same state after every
 * block, so a stream may be split anywhere. */
#include "crypto/digest_internal.h"
#include "platform/cpu.h"

#include <bit>
#include <utility>

#include <immintrin.h>

namespace tuz::crypto {

using core::loadBe32;

namespace {

void compressPortable(uint32_t state[5], const uint8_t *blocks, size_t count)
{
    uint32_t w[16];
    for (; count; --count, blocks += 64) {
        uint32_t v[5] = {state[0], state[1], state[2], state[3], state[4]};
#pragma GCC unroll 80
        for (int i = 0; i < 80; ++i) {
            uint32_t wi;
            if (i < 16)
                wi = w[i] = loadBe32(blocks + 4 * i);
            else
                wi = w[i & 15] = std::rotl(w[(i - 3) & 15] ^ w[(i - 8) & 15] ^ w[(i - 14) & 15] ^ w[i & 15], 1);
            // Registers rotate by renaming, as in the SHA-2 compressions.
            uint32_t &a = v[(5 - i % 5) % 5], &b = v[(6 - i % 5) % 5], &c = v[(7 - i % 5) % 5];
            uint32_t &d = v[(8 - i % 5) % 5], &e = v[(9 - i % 5) % 5];
            uint32_t f, k;
            if (i < 20) {
                f = d ^ (b & (c ^ d));
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (d & (b | c));
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            e += std::rotl(a, 5) + f + k + wi;
            b = std::rotl(b, 30);
        }
        for (int i = 0; i < 5; ++i)
            state[i] += v[i];
    }
    tuzSecureZeroRaw(w, sizeof w);
}

#define TUZ_SHA_TARGET __attribute__((target("sha,sse4.1"), always_inline)) inline

// One group of four rounds (G = 0..19) of the SHA-extension compression.
// m[G % 4] holds message words 4G..4G+3; the same step finishes group G + 1
// (msg2), adds group G into the partial group G + 2 (xor) and starts group
// G + 3 (msg1), as the schedule recurrence W[i] = rotl1(W[i-3] ^ W[i-8] ^
// W[i-14] ^ W[i-16]) allows.
template <int G>
TUZ_SHA_TARGET void sha1Group(__m128i &abcd, __m128i &e0, __m128i &e1, __m128i *m)
{
    __m128i &cur = m[G % 4];
    __m128i &e = G % 2 == 0 ? e0 : e1;
    __m128i &saved = G % 2 == 0 ? e1 : e0;
    if constexpr (G == 0)
        e = _mm_add_epi32(e, cur);
    else
        e = _mm_sha1nexte_epu32(e, cur);
    saved = abcd;
    if constexpr (G >= 3 && G <= 18)
        m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], cur);
    abcd = _mm_sha1rnds4_epu32(abcd, e, G / 5);
    if constexpr (G >= 1 && G <= 16)
        m[(G + 3) % 4] = _mm_sha1msg1_epu32(m[(G + 3) % 4], cur);
    if constexpr (G >= 2 && G <= 17)
        m[(G + 2) % 4] = _mm_xor_si128(m[(G + 2) % 4], cur);
}

template <int... G>
TUZ_SHA_TARGET void sha1Groups(__m128i &abcd, __m128i &e0, __m128i &e1, __m128i *m,
                               std::integer_sequence<int, G...>)
{
    (sha1Group<G>(abcd, e0, e1, m), ...);
}

__attribute__((target("sha,sse4.1"))) void compressSha(uint32_t state[5], const uint8_t *blocks, size_t count)
{
    const __m128i reverse = _mm_set_epi64x(0x0001020304050607ll, 0x08090a0b0c0d0e0fll);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32((int)state[4], 0, 0, 0);
    for (; count; --count, blocks += 64) {
        __m128i abcdSaved = abcd, eSaved = e0, e1;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * i)), reverse);
        sha1Groups(abcd, e0, e1, m, std::make_integer_sequence<int, 20>());
        e0 = _mm_sha1nexte_epu32(e0, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}

} // namespace

void sha1Compress(uint32_t state[5], const uint8_t *blocks, size_t count)
{
    if (cpuHas(kCpuSha | kCpuSse41))
        compressSha(state, blocks, count);
    else
        compressPortable(state, blocks, count);
}

} // namespace tuz::crypto

extern "C" {
TUZ_DIGEST_FUNCTIONS(Sha1, tuz::crypto::Sha1)
}
