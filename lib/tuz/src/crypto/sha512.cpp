/* SHA-384, SHA-512 and SHA-512/256 (FIPS 180-4): one 64-bit compression
 * function in portable code with a rolling 16-word message schedule; with
 * AVX2 the schedules of four blocks run side by side, one block per 64-bit
 * lane, and the rounds read the finished W + K words. The public shells of
 * the three algorithms differ only in their initial value, guard and output
 * length. */
#include "crypto/digest_internal.h"
#include "platform/cpu.h"

#include <bit>

#include <immintrin.h>

namespace tuz::crypto {

using core::loadBe64;

namespace {

constexpr uint64_t kK[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

inline uint64_t bigSigma0(uint64_t x) { return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39); }
inline uint64_t bigSigma1(uint64_t x) { return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41); }
inline uint64_t smallSigma0(uint64_t x) { return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7); }
inline uint64_t smallSigma1(uint64_t x) { return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6); }

// The eight working variables through round i, with the round's W + K.
// Registers rotate by renaming: round i sees a..h at v[(8 - i) & 7 ...].
// Maj(a, b, c) = ((a ^ b) & (b ^ c)) ^ b, and this round's a ^ b is the
// next round's b ^ c, carried in bc. The sums are ordered so Sigma1(e),
// the longest path, joins last.
#define TUZ_SHA512_ROUND(v, i, wk, bc)                                                                              \
    do {                                                                                                           \
        uint64_t &a = v[(0 - (i)) & 7], &b = v[(1 - (i)) & 7], &d = v[(3 - (i)) & 7];                             \
        uint64_t &e = v[(4 - (i)) & 7], &f = v[(5 - (i)) & 7], &g = v[(6 - (i)) & 7], &h = v[(7 - (i)) & 7];      \
        const uint64_t t0 = h + (wk) + ((e & f) + (~e & g));                                                       \
        const uint64_t s1 = bigSigma1(e);                                                                          \
        const uint64_t ab = a ^ b;                                                                                 \
        const uint64_t t2 = bigSigma0(a) + ((ab & bc) ^ b);                                                        \
        bc = ab;                                                                                                   \
        d = (d + t0) + s1;                                                                                         \
        h = (t0 + t2) + s1;                                                                                        \
    } while (0)

void compressPortable(uint64_t state[8], const uint8_t *blocks, size_t count)
{
    uint64_t w[16];
    for (; count; --count, blocks += 128) {
        uint64_t v[8];
        for (int i = 0; i < 8; ++i)
            v[i] = state[i];
        uint64_t bc = v[1] ^ v[2];
#pragma GCC unroll 80
        for (int i = 0; i < 80; ++i) {
            uint64_t wi;
            if (i < 16) {
                wi = w[i] = loadBe64(blocks + 8 * i);
            } else {
                wi = w[i & 15] += smallSigma1(w[(i - 2) & 15]) + w[(i - 7) & 15] + smallSigma0(w[(i - 15) & 15]);
            }
            TUZ_SHA512_ROUND(v, i, kK[i] + wi, bc);
        }
        for (int i = 0; i < 8; ++i)
            state[i] += v[i];
    }
    tuzSecureZeroRaw(w, sizeof w);
}

#define TUZ_AVX2 __attribute__((target("avx2,bmi2")))
#define TUZ_AVX2_INLINE __attribute__((target("avx2,bmi2"), always_inline)) inline

template <int N>
TUZ_AVX2_INLINE __m256i rotr4(__m256i x)
{
    return _mm256_or_si256(_mm256_srli_epi64(x, N), _mm256_slli_epi64(x, 64 - N));
}

TUZ_AVX2_INLINE __m256i smallSigma0x4(__m256i x)
{
    return _mm256_xor_si256(_mm256_xor_si256(rotr4<1>(x), rotr4<8>(x)), _mm256_srli_epi64(x, 7));
}

TUZ_AVX2_INLINE __m256i smallSigma1x4(__m256i x)
{
    return _mm256_xor_si256(_mm256_xor_si256(rotr4<19>(x), rotr4<61>(x)), _mm256_srli_epi64(x, 6));
}

// Words 0..15 of up to four blocks, one block per lane, into the ring w and
// (plus K) into wk[t][j] for block j; lanes past `lanes` repeat the last
// block, so nothing past the input is read.
TUZ_AVX2_INLINE void scheduleLoad(__m256i w[16], uint64_t (*wk)[4], const uint8_t *blocks, size_t lanes)
{
    const uint8_t *p[4];
    for (size_t j = 0; j < 4; ++j)
        p[j] = blocks + 128 * (j < lanes ? j : lanes - 1);
    const __m256i swap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1,
                                          0, 15, 14, 13, 12, 11, 10, 9, 8);
    // Words t..t+3 of each block, transposed so that one register holds word t of all four.
    for (int t = 0; t < 16; t += 4) {
        __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p[0] + 8 * t));
        __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p[1] + 8 * t));
        __m256i r2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p[2] + 8 * t));
        __m256i r3 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p[3] + 8 * t));
        __m256i a = _mm256_unpacklo_epi64(r0, r1), b = _mm256_unpackhi_epi64(r0, r1);
        __m256i c = _mm256_unpacklo_epi64(r2, r3), d = _mm256_unpackhi_epi64(r2, r3);
        w[t] = _mm256_shuffle_epi8(_mm256_permute2x128_si256(a, c, 0x20), swap);
        w[t + 1] = _mm256_shuffle_epi8(_mm256_permute2x128_si256(b, d, 0x20), swap);
        w[t + 2] = _mm256_shuffle_epi8(_mm256_permute2x128_si256(a, c, 0x31), swap);
        w[t + 3] = _mm256_shuffle_epi8(_mm256_permute2x128_si256(b, d, 0x31), swap);
    }
    for (int t = 0; t < 16; ++t) {
        __m256i k = _mm256_set1_epi64x((long long)kK[t]);
        _mm256_store_si256(reinterpret_cast<__m256i *>(wk[t]), _mm256_add_epi64(w[t], k));
    }
}

// Word t >= 16 of the four lanes; r = t mod 16 is the ring slot.
TUZ_AVX2_INLINE void scheduleStep(__m256i w[16], uint64_t (*wk)[4], int t, int r)
{
    __m256i x = _mm256_add_epi64(smallSigma1x4(w[(r - 2) & 15]), w[(r - 7) & 15]);
    x = _mm256_add_epi64(x, smallSigma0x4(w[(r - 15) & 15]));
    w[r] = _mm256_add_epi64(x, w[r]);
    __m256i k = _mm256_set1_epi64x((long long)kK[t]);
    _mm256_store_si256(reinterpret_cast<__m256i *>(wk[t]), _mm256_add_epi64(w[r], k));
}

// Four blocks a group: while the scalar rounds of one group run, the vector
// units build the next group's schedule, one word every five rounds, into
// the other half of wk.
TUZ_AVX2 void compressAvx2(uint64_t state[8], const uint8_t *blocks, size_t count)
{
    alignas(32) uint64_t wk[2][80][4];
    __m256i w[16];
    int cur = 0;
    scheduleLoad(w, wk[0], blocks, count < 4 ? count : 4);
#pragma GCC unroll 64
    for (int t = 16; t < 80; ++t)
        scheduleStep(w, wk[0], t, t & 15);
    while (count) {
        const size_t lanes = count < 4 ? count : 4, rest = count - lanes;
        // A group after this one means this one has four blocks.
        if (rest)
            scheduleLoad(w, wk[cur ^ 1], blocks + 128 * lanes, rest < 4 ? rest : 4);
        for (size_t j = 0; j < lanes; ++j) {
            uint64_t v[8];
            for (int i = 0; i < 8; ++i)
                v[i] = state[i];
            uint64_t bc = v[1] ^ v[2];
#pragma GCC unroll 80
            for (int i = 0; i < 80; ++i) {
                TUZ_SHA512_ROUND(v, i, wk[cur][i][j], bc);
                if (rest && i % 5 == 4)
                    scheduleStep(w, wk[cur ^ 1], 16 + 16 * (int)j + i / 5, i / 5);
            }
            for (int i = 0; i < 8; ++i)
                state[i] += v[i];
        }
        blocks += 128 * lanes;
        count = rest;
        cur ^= 1;
    }
    for (auto &x : w)
        x = _mm256_setzero_si256();
    tuzSecureZeroRaw(wk, sizeof wk);
    _mm256_zeroupper();
}

} // namespace

void sha512Compress(uint64_t state[8], const uint8_t *blocks, size_t count)
{
    // One lone block keeps the portable rounds: the four-lane schedule would
    // do four blocks' work for it.
    if (count >= 2 && cpuHas(kCpuAvx2 | kCpuBmi2)) {
        compressAvx2(state, blocks, count);
        return;
    }
    compressPortable(state, blocks, count);
}

} // namespace tuz::crypto

extern "C" {
TUZ_DIGEST_FUNCTIONS(Sha384, tuz::crypto::Sha384)
TUZ_DIGEST_FUNCTIONS(Sha512, tuz::crypto::Sha512)
TUZ_DIGEST_FUNCTIONS(Sha512_256, tuz::crypto::Sha512_256)
}
