/* AES and GHASH on the processor's AES and carry-less-multiply
 * instructions. Counter mode runs eight blocks at a time so the rounds of
 * independent blocks overlap; GHASH multiplies eight blocks by H^8..H^1
 * and reduces their sum once; sealing does both in one stitched pass.
 * Each function is compiled for the features of its Backend bit alone;
 * where the processor also has VAES, the counter-mode pass of opening runs
 * the same rounds two blocks per instruction (four with AVX-512), and with
 * AVX-512 and VPCLMULQDQ sealing runs sixteen blocks a pass, four per
 * instruction, for both the rounds and the multiplies. */
// GCC 12's AVX-512 intrinsics start some results from a deliberately
// uninitialised value, which its own warnings then flag inside the header.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__) // clang has no such warning and refuses the name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "crypto/aes_internal.h"
#include "core/bytes.h"
#include "platform/cpu.h"

#include <cstring>

#include <immintrin.h>

namespace tuz::crypto {

using core::loadBe32;

namespace {

#define TUZ_AES_TARGET __attribute__((target("aes,sse2")))
#define TUZ_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))
#define TUZ_GCM_TARGET __attribute__((target("aes,pclmul,ssse3")))
#define TUZ_AES_INLINE __attribute__((target("aes,sse2"), always_inline)) inline
#define TUZ_CLMUL_INLINE __attribute__((target("pclmul,ssse3"), always_inline)) inline
#define TUZ_VAES_TARGET __attribute__((target("aes,avx2,vaes")))

// The round keys of one call, in registers or aligned stack slots; wiped on
// every exit.
struct RoundKeys {
    __m128i k[15];
    uint32_t rounds;
};

TUZ_AES_INLINE void loadKeys(RoundKeys &keys, const xaes &state)
{
    keys.rounds = state.Rounds;
    for (uint32_t r = 0; r <= state.Rounds; ++r)
        keys.k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state.RoundKey + 16 * r));
}

TUZ_AES_INLINE void wipeKeys(RoundKeys &keys)
{
    for (auto &k : keys.k)
        k = _mm_setzero_si128();
    tuzSecureZeroRaw(&keys, sizeof keys);
}

TUZ_AES_INLINE __m128i encrypt(const RoundKeys &keys, __m128i x)
{
    x = _mm_xor_si128(x, keys.k[0]);
    for (uint32_t r = 1; r < keys.rounds; ++r)
        x = _mm_aesenc_si128(x, keys.k[r]);
    return _mm_aesenclast_si128(x, keys.k[keys.rounds]);
}

// Eight counter blocks through the rounds side by side.
TUZ_AES_INLINE void encrypt8(const RoundKeys &keys, __m128i b[8])
{
    for (int i = 0; i < 8; ++i)
        b[i] = _mm_xor_si128(b[i], keys.k[0]);
    for (uint32_t r = 1; r < keys.rounds; ++r) {
        const __m128i k = keys.k[r];
        for (int i = 0; i < 8; ++i)
            b[i] = _mm_aesenc_si128(b[i], k);
    }
    const __m128i last = keys.k[keys.rounds];
    for (int i = 0; i < 8; ++i)
        b[i] = _mm_aesenclast_si128(b[i], last);
}

// Counter blocks: the first twelve bytes of the initial block, then the
// 32-bit big-endian counter, which wraps on its own.
struct Counter {
    __m128i prefix;
    uint32_t next;

    TUZ_AES_INLINE explicit Counter(const uint8_t block[16])
    {
        uint8_t copy[16];
        std::memcpy(copy, block, 12);
        std::memset(copy + 12, 0, 4);
        prefix = _mm_loadu_si128(reinterpret_cast<const __m128i *>(copy));
        next = loadBe32(block + 12);
    }
    TUZ_AES_INLINE __m128i take()
    {
        __m128i c = _mm_slli_si128(_mm_cvtsi32_si128((int)__builtin_bswap32(next++)), 12);
        return _mm_or_si128(prefix, c);
    }
};

TUZ_AES_INLINE void xor8(const __m128i b[8], const uint8_t *in, uint8_t *out)
{
    for (int i = 0; i < 8; ++i) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), _mm_xor_si128(x, b[i]));
    }
}

// Counter mode over whatever is left after the eight-block loop.
TUZ_AES_INLINE void ctrTail(const RoundKeys &keys, Counter &ctr, const uint8_t *in, uint8_t *out, size_t size)
{
    alignas(16) uint8_t ks[16];
    while (size) {
        _mm_store_si128(reinterpret_cast<__m128i *>(ks), encrypt(keys, ctr.take()));
        size_t n = size < 16 ? size : 16;
        for (size_t i = 0; i < n; ++i)
            out[i] = in[i] ^ ks[i];
        in += n, out += n, size -= n;
    }
    tuzSecureZeroRaw(ks, sizeof ks);
}

// Sixteen counter blocks per pass in eight 256-bit registers; returns the
// bytes done and leaves the counter at the next block.
TUZ_VAES_TARGET size_t ctrVaes(const RoundKeys &keys, Counter &ctr, const uint8_t *in, uint8_t *out, size_t size)
{
    __m256i k[15], b[8];
    for (uint32_t r = 0; r <= keys.rounds; ++r)
        k[r] = _mm256_broadcastsi128_si256(keys.k[r]);
    size_t done = 0;
    for (; size - done >= 256; done += 256) {
        for (int i = 0; i < 8; ++i) {
            __m128i first = ctr.take();
            b[i] = _mm256_xor_si256(_mm256_set_m128i(ctr.take(), first), k[0]);
        }
        for (uint32_t r = 1; r < keys.rounds; ++r)
            for (int i = 0; i < 8; ++i)
                b[i] = _mm256_aesenc_epi128(b[i], k[r]);
        for (int i = 0; i < 8; ++i) {
            auto *src = reinterpret_cast<const __m256i *>(in + done + 32 * i);
            __m256i x = _mm256_aesenclast_epi128(b[i], k[keys.rounds]);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + done + 32 * i),
                                _mm256_xor_si256(_mm256_loadu_si256(src), x));
        }
    }
    for (auto &v : k)
        v = _mm256_setzero_si256();
    for (auto &v : b)
        v = _mm256_setzero_si256();
    tuzSecureZeroRaw(k, sizeof k);
    return done;
}

// ---- GHASH ----

TUZ_CLMUL_INLINE __m128i byteSwap(__m128i x)
{
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

TUZ_CLMUL_INLINE __m128i loadBlock(const uint8_t *p)
{
    return byteSwap(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// Sums of products waiting for one reduction. Four multiplies per block, not
// Karatsuba's three: Karatsuba's extra shuffle competes with the multiplies
// for the same execution port, and the four-multiply form measured faster.
struct Product {
    __m128i lo, hi, mid;
};

TUZ_CLMUL_INLINE void multiplyAdd(Product &p, __m128i x, __m128i h)
{
    p.lo = _mm_xor_si128(p.lo, _mm_clmulepi64_si128(x, h, 0x00));
    p.hi = _mm_xor_si128(p.hi, _mm_clmulepi64_si128(x, h, 0x11));
    p.mid = _mm_xor_si128(p.mid, _mm_xor_si128(_mm_clmulepi64_si128(x, h, 0x01), _mm_clmulepi64_si128(x, h, 0x10)));
}

// The 256-bit product of two bit-reflected values is the reflected product
// shifted right by one: shift it back, then fold the low half (the high
// powers) into the high half modulo x^128 + x^7 + x^2 + x + 1.
TUZ_CLMUL_INLINE __m128i reduce(const Product &p)
{
    __m128i lo = _mm_xor_si128(p.lo, _mm_slli_si128(p.mid, 8));
    __m128i hi = _mm_xor_si128(p.hi, _mm_srli_si128(p.mid, 8));
    __m128i loCarry = _mm_srli_epi64(lo, 63), hiCarry = _mm_srli_epi64(hi, 63);
    lo = _mm_or_si128(_mm_slli_epi64(lo, 1), _mm_slli_si128(loCarry, 8));
    hi = _mm_or_si128(_mm_or_si128(_mm_slli_epi64(hi, 1), _mm_slli_si128(hiCarry, 8)), _mm_srli_si128(loCarry, 8));
    __m128i s = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi64(lo, 63), _mm_slli_epi64(lo, 62)), _mm_slli_epi64(lo, 57));
    lo = _mm_xor_si128(lo, _mm_slli_si128(s, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(s, 8));
    __m128i t = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi64(lo, 1), _mm_srli_epi64(lo, 2)), _mm_srli_epi64(lo, 7));
    return _mm_xor_si128(hi, _mm_xor_si128(lo, t));
}

TUZ_CLMUL_INLINE __m128i multiply(__m128i a, __m128i b)
{
    Product p = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    multiplyAdd(p, a, b);
    return reduce(p);
}

TUZ_CLMUL_INLINE __m128i power(const GhashClmulKey &key, size_t i)
{
    return _mm_load_si128(reinterpret_cast<const __m128i *>(key.powers[i]));
}

// y = (y + x[0]) H^n + x[1] H^(n-1) + ... + x[n-1] H for n <= 8 blocks.
TUZ_CLMUL_INLINE __m128i absorbBlocks(const GhashClmulKey &key, __m128i y, const __m128i *x, size_t n)
{
    Product p = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    multiplyAdd(p, _mm_xor_si128(y, x[0]), power(key, n - 1));
    for (size_t i = 1; i < n; ++i)
        multiplyAdd(p, x[i], power(key, n - 1 - i));
    return reduce(p);
}

TUZ_CLMUL_INLINE __m128i absorb8(const GhashClmulKey &key, __m128i y, const uint8_t *data)
{
    __m128i x[8];
    for (int i = 0; i < 8; ++i)
        x[i] = loadBlock(data + 16 * i);
    return absorbBlocks(key, y, x, 8);
}

TUZ_CLMUL_INLINE __m128i absorb(const GhashClmulKey &key, __m128i y, const uint8_t *data, size_t size)
{
    for (; size >= 128; data += 128, size -= 128)
        y = absorb8(key, y, data);
    if (size) {
        alignas(16) uint8_t rest[128] = {};
        std::memcpy(rest, data, size);
        __m128i x[8];
        size_t n = (size + 15) / 16;
        for (size_t i = 0; i < n; ++i)
            x[i] = loadBlock(rest + 16 * i);
        y = absorbBlocks(key, y, x, n);
        tuzSecureZeroRaw(rest, sizeof rest);
    }
    return y;
}

TUZ_CLMUL_INLINE __m128i fromBlock(const Block128 &y) { return _mm_set_epi64x((long long)y.hi, (long long)y.lo); }

TUZ_CLMUL_INLINE void toBlock(__m128i v, Block128 &y)
{
    y.lo = (uint64_t)_mm_cvtsi128_si64(v);
    y.hi = (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v));
}

// ---- sixteen blocks a pass on 512-bit registers ----

#define TUZ_WIDE_TARGET __attribute__((target("aes,pclmul,ssse3,avx2,avx512f,avx512bw,avx512vl,vaes,vpclmulqdq")))
#define TUZ_WIDE_INLINE                                                                                            \
    __attribute__((target("aes,pclmul,ssse3,avx2,avx512f,avx512bw,avx512vl,vaes,vpclmulqdq"), always_inline)) inline

struct Product4 {
    __m512i lo, hi, mid;
};

TUZ_WIDE_INLINE void multiplyAdd4(Product4 &p, __m512i x, __m512i h)
{
    p.lo = _mm512_xor_si512(p.lo, _mm512_clmulepi64_epi128(x, h, 0x00));
    p.hi = _mm512_xor_si512(p.hi, _mm512_clmulepi64_epi128(x, h, 0x11));
    p.mid = _mm512_ternarylogic_epi64(p.mid, _mm512_clmulepi64_epi128(x, h, 0x01),
                                      _mm512_clmulepi64_epi128(x, h, 0x10), 0x96);
}

TUZ_WIDE_INLINE __m128i foldLanes(__m512i v)
{
    __m256i t = _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
}

TUZ_WIDE_INLINE __m128i reduce4(const Product4 &p)
{
    const Product sum = {foldLanes(p.lo), foldLanes(p.hi), foldLanes(p.mid)};
    return reduce(sum);
}

// Sealing while at least sixteen blocks remain: the rounds of four
// registers of counter blocks run while the previous sixteen ciphertext
// blocks are multiplied by H^16..H^1, one register per round. Returns the
// bytes done, with acc and the counter advanced.
TUZ_WIDE_TARGET size_t gcmEncryptWide(const RoundKeys &keys, const GhashClmulKey &key, __m128i &acc, Counter &ctr,
                                      const uint8_t *in, uint8_t *out, size_t size)
{
    // h[j] holds H^(16 - 4j - l) in lane l, the power block 4j + l of a pass meets.
    alignas(64) uint8_t powers[16][16];
    __m128i hp = power(key, 7);
    for (int i = 0; i < 8; ++i) {
        _mm_store_si128(reinterpret_cast<__m128i *>(powers[i]), multiply(hp, power(key, 7 - i)));
        _mm_store_si128(reinterpret_cast<__m128i *>(powers[8 + i]), power(key, 7 - i));
    }
    __m512i h[4], k[15], b[4], prev[4];
    for (int j = 0; j < 4; ++j)
        h[j] = _mm512_load_si512(powers[4 * j]);
    for (uint32_t r = 0; r <= keys.rounds; ++r)
        k[r] = _mm512_broadcast_i32x4(keys.k[r]);
    const __m512i swap = _mm512_broadcast_i32x4(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    // Counters kept little-endian in the last word of each lane, then
    // byte-swapped into place beside the prefix.
    const __m512i toBig = _mm512_broadcast_i32x4(
        _mm_set_epi8(12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    const __m512i prefix = _mm512_broadcast_i32x4(ctr.prefix);
    __m512i count[4];
    for (uint32_t j = 0; j < 4; ++j) {
        const uint32_t n = ctr.next + 4 * j;
        count[j] = _mm512_setr_epi32(0, 0, 0, (int)n, 0, 0, 0, (int)(n + 1), 0, 0, 0, (int)(n + 2), 0, 0, 0,
                                     (int)(n + 3));
    }
    const __m512i sixteen = _mm512_setr_epi32(0, 0, 0, 16, 0, 0, 0, 16, 0, 0, 0, 16, 0, 0, 0, 16);
    const uint32_t rounds = keys.rounds;
    size_t done = 0;
    bool pending = false;
    for (; size - done >= 256; done += 256) {
        for (int j = 0; j < 4; ++j) {
            __m512i block = _mm512_or_si512(prefix, _mm512_shuffle_epi8(count[j], toBig));
            b[j] = _mm512_xor_si512(block, k[0]);
            count[j] = _mm512_add_epi32(count[j], sixteen);
        }
        Product4 p = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
        for (uint32_t r = 1; r < rounds; ++r) {
            for (int j = 0; j < 4; ++j)
                b[j] = _mm512_aesenc_epi128(b[j], k[r]);
            if (pending && r <= 4) {
                __m512i x = prev[r - 1];
                if (r == 1)
                    x = _mm512_xor_si512(x, _mm512_inserti32x4(_mm512_setzero_si512(), acc, 0));
                multiplyAdd4(p, x, h[r - 1]);
            }
        }
        if (pending)
            acc = reduce4(p);
        for (int j = 0; j < 4; ++j) {
            __m512i x = _mm512_loadu_si512(in + done + 64 * j);
            __m512i c = _mm512_xor_si512(_mm512_aesenclast_epi128(b[j], k[rounds]), x);
            _mm512_storeu_si512(out + done + 64 * j, c);
            prev[j] = _mm512_shuffle_epi8(c, swap);
        }
        pending = true;
    }
    if (pending) {
        Product4 p = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
        multiplyAdd4(p, _mm512_xor_si512(prev[0], _mm512_inserti32x4(_mm512_setzero_si512(), acc, 0)), h[0]);
        for (int j = 1; j < 4; ++j)
            multiplyAdd4(p, prev[j], h[j]);
        acc = reduce4(p);
    }
    ctr.next += (uint32_t)(done / 16);
    for (int j = 0; j < 4; ++j)
        h[j] = b[j] = prev[j] = count[j] = _mm512_setzero_si512();
    for (auto &v : k)
        v = _mm512_setzero_si512();
    tuzSecureZeroRaw(k, sizeof k);
    tuzSecureZeroRaw(h, sizeof h);
    tuzSecureZeroRaw(powers, sizeof powers);
    _mm256_zeroupper();
    return done;
}

// Counter mode thirty-two blocks a pass in eight 512-bit registers; as ctrVaes.
TUZ_WIDE_TARGET size_t ctrWide(const RoundKeys &keys, Counter &ctr, const uint8_t *in, uint8_t *out, size_t size)
{
    __m512i k[15], b[8];
    for (uint32_t r = 0; r <= keys.rounds; ++r)
        k[r] = _mm512_broadcast_i32x4(keys.k[r]);
    const __m512i toBig = _mm512_broadcast_i32x4(
        _mm_set_epi8(12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    const __m512i prefix = _mm512_broadcast_i32x4(ctr.prefix);
    const uint32_t n = ctr.next;
    __m512i count = _mm512_setr_epi32(0, 0, 0, (int)n, 0, 0, 0, (int)(n + 1), 0, 0, 0, (int)(n + 2), 0, 0, 0,
                                      (int)(n + 3));
    const __m512i four = _mm512_setr_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);
    size_t done = 0;
    for (; size - done >= 512; done += 512) {
        for (int i = 0; i < 8; ++i) {
            b[i] = _mm512_xor_si512(_mm512_or_si512(prefix, _mm512_shuffle_epi8(count, toBig)), k[0]);
            count = _mm512_add_epi32(count, four);
        }
        for (uint32_t r = 1; r < keys.rounds; ++r)
            for (int i = 0; i < 8; ++i)
                b[i] = _mm512_aesenc_epi128(b[i], k[r]);
        for (int i = 0; i < 8; ++i) {
            __m512i x = _mm512_aesenclast_epi128(b[i], k[keys.rounds]);
            _mm512_storeu_si512(out + done + 64 * i, _mm512_xor_si512(_mm512_loadu_si512(in + done + 64 * i), x));
        }
    }
    ctr.next += (uint32_t)(done / 16);
    for (auto &v : k)
        v = _mm512_setzero_si512();
    for (auto &v : b)
        v = _mm512_setzero_si512();
    tuzSecureZeroRaw(k, sizeof k);
    _mm256_zeroupper();
    return done;
}

} // namespace

TUZ_AES_TARGET void aesNiEncryptBlock(const xaes &state, const uint8_t in[16], uint8_t out[16])
{
    RoundKeys keys;
    loadKeys(keys, state);
    __m128i x = encrypt(keys, _mm_loadu_si128(reinterpret_cast<const __m128i *>(in)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), x);
    wipeKeys(keys);
}

// The equivalent inverse cipher: round keys in reverse order, the inner ones
// through InvMixColumns, each derived as it is used.
TUZ_AES_TARGET void aesNiDecryptBlock(const xaes &state, const uint8_t in[16], uint8_t out[16])
{
    RoundKeys keys;
    loadKeys(keys, state);
    const uint32_t rounds = keys.rounds;
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)), keys.k[rounds]);
    for (uint32_t r = rounds - 1; r > 0; --r)
        x = _mm_aesdec_si128(x, _mm_aesimc_si128(keys.k[r]));
    x = _mm_aesdeclast_si128(x, keys.k[0]);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), x);
    wipeKeys(keys);
}

TUZ_AES_TARGET void aesNiCtr(const xaes &state, const uint8_t counter[16], const uint8_t *in, uint8_t *out,
                             size_t size)
{
    RoundKeys keys;
    loadKeys(keys, state);
    Counter ctr(counter);
    if (size >= 512 && cpuHas(kCpuAvx512 | kCpuVaes | kCpuVpclmul)) {
        size_t done = ctrWide(keys, ctr, in, out, size);
        in += done, out += done, size -= done;
    }
    if (size >= 256 && cpuHas(kCpuVaes)) {
        size_t done = ctrVaes(keys, ctr, in, out, size);
        in += done, out += done, size -= done;
    }
    __m128i b[8];
    for (; size >= 128; in += 128, out += 128, size -= 128) {
        for (int i = 0; i < 8; ++i)
            b[i] = ctr.take();
        encrypt8(keys, b);
        xor8(b, in, out);
    }
    ctrTail(keys, ctr, in, out, size);
    for (auto &v : b)
        v = _mm_setzero_si128();
    wipeKeys(keys);
}

TUZ_CLMUL_TARGET void ghashClmulPrepare(GhashClmulKey &key, const uint8_t hash[16])
{
    __m128i p[8];
    p[0] = loadBlock(hash);
    p[1] = multiply(p[0], p[0]);
    p[2] = multiply(p[1], p[0]);
    p[3] = multiply(p[1], p[1]);
    for (int i = 4; i < 8; ++i)
        p[i] = multiply(p[3], p[i - 4]);
    for (int i = 0; i < 8; ++i) {
        _mm_store_si128(reinterpret_cast<__m128i *>(key.powers[i]), p[i]);
        p[i] = _mm_setzero_si128();
    }
}

TUZ_CLMUL_TARGET void ghashClmulAbsorb(const GhashClmulKey &key, Block128 &y, const uint8_t *data, size_t size)
{
    toBlock(absorb(key, fromBlock(y), data, size), y);
}

// Stitched: while the rounds of one batch of eight counter blocks run, the
// previous batch's ciphertext goes through GHASH, one block per round, so
// the AES and the carry-less-multiply units work side by side.
TUZ_GCM_TARGET void aesNiGcmEncrypt(const xaes &state, const GhashClmulKey &key, Block128 &y,
                                    const uint8_t counter[16], const uint8_t *in, uint8_t *out, size_t size)
{
    RoundKeys keys;
    loadKeys(keys, state);
    Counter ctr(counter);
    __m128i acc = fromBlock(y), b[8], prev[8];
    if (size >= 512 && cpuHas(kCpuAvx512 | kCpuVaes | kCpuVpclmul)) {
        size_t done = gcmEncryptWide(keys, key, acc, ctr, in, out, size);
        in += done, out += done, size -= done;
    }
    const uint32_t rounds = keys.rounds;
    bool pending = false;
    for (; size >= 128; in += 128, out += 128, size -= 128) {
        for (int i = 0; i < 8; ++i)
            b[i] = _mm_xor_si128(ctr.take(), keys.k[0]);
        Product p = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
        for (uint32_t r = 1; r <= 8; ++r) {
            const __m128i k = keys.k[r];
            for (int i = 0; i < 8; ++i)
                b[i] = _mm_aesenc_si128(b[i], k);
            if (pending) {
                __m128i x = r == 1 ? _mm_xor_si128(acc, prev[0]) : prev[r - 1];
                multiplyAdd(p, x, power(key, 8 - r));
            }
        }
        for (uint32_t r = 9; r < rounds; ++r) {
            const __m128i k = keys.k[r];
            for (int i = 0; i < 8; ++i)
                b[i] = _mm_aesenc_si128(b[i], k);
        }
        if (pending)
            acc = reduce(p);
        const __m128i last = keys.k[rounds];
        for (int i = 0; i < 8; ++i) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * i));
            b[i] = _mm_xor_si128(_mm_aesenclast_si128(b[i], last), x);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), b[i]);
            prev[i] = byteSwap(b[i]);
        }
        pending = true;
    }
    if (pending)
        acc = absorbBlocks(key, acc, prev, 8);
    ctrTail(keys, ctr, in, out, size);
    acc = absorb(key, acc, out, size);
    toBlock(acc, y);
    for (int i = 0; i < 8; ++i)
        b[i] = prev[i] = _mm_setzero_si128();
    wipeKeys(keys);
}

} // namespace tuz::crypto
