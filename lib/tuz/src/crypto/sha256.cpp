/* SHA-224 and SHA-256 (FIPS 180-4). Blocks are compressed with the SHA
 * extensions where the processor has them (the schedule stays in vector
 * registers), otherwise with portable code over a rolling 16-word schedule
 * that is wiped after each call; both give the same state after every
 * block. SHA-224 differs only in its initial value, guard and length. */
#include "crypto/digest_internal.h"
#include "platform/cpu.h"

#include <bit>
#include <utility>

#include <immintrin.h>

namespace tuz::crypto {

using core::loadBe32;

namespace {

alignas(16) constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t bigSigma0(uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
inline uint32_t bigSigma1(uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
inline uint32_t smallSigma0(uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
inline uint32_t smallSigma1(uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }

void compressPortable(uint32_t state[8], const uint8_t *blocks, size_t count)
{
    uint32_t w[16];
    for (; count; --count, blocks += 64) {
        uint32_t v[8];
        for (int i = 0; i < 8; ++i)
            v[i] = state[i];
#pragma GCC unroll 64
        for (int i = 0; i < 64; ++i) {
            uint32_t wi;
            if (i < 16)
                wi = w[i] = loadBe32(blocks + 4 * i);
            else
                wi = w[i & 15] += smallSigma1(w[(i - 2) & 15]) + w[(i - 7) & 15] + smallSigma0(w[(i - 15) & 15]);
            // Registers rotate by renaming: round i sees a at v[-i mod 8].
            uint32_t &a = v[(0 - i) & 7], &b = v[(1 - i) & 7], &c = v[(2 - i) & 7], &d = v[(3 - i) & 7];
            uint32_t &e = v[(4 - i) & 7], &f = v[(5 - i) & 7], &g = v[(6 - i) & 7], &h = v[(7 - i) & 7];
            uint32_t t1 = h + bigSigma1(e) + (g ^ (e & (f ^ g))) + kK[i] + wi;
            uint32_t t2 = bigSigma0(a) + ((a & b) | (c & (a | b)));
            d += t1;
            h = t1 + t2;
        }
        for (int i = 0; i < 8; ++i)
            state[i] += v[i];
    }
    tuzSecureZeroRaw(w, sizeof w);
}

#define TUZ_SHA_TARGET __attribute__((target("sha,sse4.1"), always_inline)) inline

// Four rounds (G = 0..15) of the SHA-extension compression. The state is
// kept as ABEF and CDGH; m[G % 4] holds message words 4G..4G+3, and for
// G >= 4 it is first computed from the four groups before it.
template <int G>
TUZ_SHA_TARGET void sha256Group(__m128i &abef, __m128i &cdgh, __m128i *m)
{
    __m128i &cur = m[G % 4];
    if constexpr (G >= 4) {
        __m128i w7 = _mm_alignr_epi8(m[(G + 3) % 4], m[(G + 2) % 4], 4);
        cur = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(cur, m[(G + 1) % 4]), w7), m[(G + 3) % 4]);
    }
    __m128i wk = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i *>(kK + 4 * G)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

template <int... G>
TUZ_SHA_TARGET void sha256Groups(__m128i &abef, __m128i &cdgh, __m128i *m, std::integer_sequence<int, G...>)
{
    (sha256Group<G>(abef, cdgh, m), ...);
}

__attribute__((target("sha,sse4.1"))) void compressSha(uint32_t state[8], const uint8_t *blocks, size_t count)
{
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0xB1);
    __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
    for (; count; --count, blocks += 64) {
        __m128i abefSaved = abef, cdghSaved = cdgh;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * i)), swap);
        sha256Groups(abef, cdgh, m, std::make_integer_sequence<int, 16>());
        abef = _mm_add_epi32(abef, abefSaved);
        cdgh = _mm_add_epi32(cdgh, cdghSaved);
    }
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

} // namespace

void sha256Compress(uint32_t state[8], const uint8_t *blocks, size_t count)
{
    if (cpuHas(kCpuSha | kCpuSse41))
        compressSha(state, blocks, count);
    else
        compressPortable(state, blocks, count);
}

} // namespace tuz::crypto

extern "C" {
TUZ_DIGEST_FUNCTIONS(Sha224, tuz::crypto::Sha224)
TUZ_DIGEST_FUNCTIONS(Sha256, tuz::crypto::Sha256)
}
