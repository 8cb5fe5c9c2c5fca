/* CRC-32/ISO-HDLC. The core folds 64-byte blocks with carry-less multiplies
 * when the processor has them (PCLMULQDQ, unless TUZ_CRYPTO_CPU=portable)
 * and uses slicing-by-8 tables for short inputs, tails and older
 * processors; both give exactly the bytewise reflected result. tuzCrc32 and tuzCrc32Update wrap the core with the
 * usual inversions. */
#include <tuz/crc32.h>

#include "hash/crc32_internal.h"
#include "core/error_internal.h"
#include "platform/cpu.h"

#include <tuz/memory.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define TUZ_CRC32_CLMUL 1
#endif

namespace {

constexpr uint32_t kPoly = 0xEDB88320u;

struct SliceTables {
    uint32_t t[8][256];
    constexpr SliceTables() : t()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (kPoly & (0u - (c & 1)));
            t[0][i] = c;
        }
        for (int s = 1; s < 8; ++s)
            for (uint32_t i = 0; i < 256; ++i)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};
constexpr SliceTables kTables;

uint32_t crcSlice8(uint32_t c, const uint8_t *p, size_t n)
{
    const auto &t = kTables.t;
    while (n && (reinterpret_cast<uintptr_t>(p) & 7)) {
        c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
        --n;
    }
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= c;
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    while (n--)
        c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
    return c;
}

#ifdef TUZ_CRC32_CLMUL

// Folding constants for the reflected polynomial: x^(4*128+32), x^(4*128-32)
// (four lanes), x^(128+32), x^(128-32) (one lane), x^64 and the Barrett pair
// (P', mu), all bit-reflected.
alignas(16) const uint64_t kFold4[2] = {0x154442BD4ull, 0x1C6E41596ull};
alignas(16) const uint64_t kFold1[2] = {0x1751997D0ull, 0x0CCAA009Eull};
alignas(16) const uint64_t kFold64[2] = {0x163CD6124ull, 0};
alignas(16) const uint64_t kBarrett[2] = {0x1DB710641ull, 0x1F7011641ull};

#define TUZ_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

TUZ_CLMUL_TARGET inline __m128i load(const uint8_t *q)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
}

// Carries x forward by the distance k encodes and adds the next block.
TUZ_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Needs n >= 64 and n a multiple of 16.
TUZ_CLMUL_TARGET uint32_t crcClmul(uint32_t c, const uint8_t *p, size_t n)
{
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128((int)c));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    n -= 64;
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i *>(kFold4));
    for (; n >= 64; p += 64, n -= 64) {
        x1 = fold(x1, k, load(p));
        x2 = fold(x2, k, load(p + 16));
        x3 = fold(x3, k, load(p + 32));
        x4 = fold(x4, k, load(p + 48));
    }
    k = _mm_load_si128(reinterpret_cast<const __m128i *>(kFold1));
    x1 = fold(x1, k, x2);
    x1 = fold(x1, k, x3);
    x1 = fold(x1, k, x4);
    for (; n >= 16; p += 16, n -= 16)
        x1 = fold(x1, k, load(p));

    // 128 -> 64 bits.
    __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i t = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(kFold64));
    t = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x00), t);

    // Barrett reduction to 32 bits.
    k = _mm_load_si128(reinterpret_cast<const __m128i *>(kBarrett));
    t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask), k, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return (uint32_t)_mm_extract_epi32(x1, 1);
}

// Through the shared feature word, so TUZ_CRYPTO_CPU=portable reaches the
// slicing code too.
bool haveClmul() { return tuz::cpuHas(tuz::kCpuPclmul | tuz::kCpuSse41); }

#endif

} // namespace

extern "C" {

uint32_t tuzCrc32Core(uint32_t state, const void *data, size_t size)
{
    const auto *p = static_cast<const uint8_t *>(data);
#ifdef TUZ_CRC32_CLMUL
    if (size >= 128 && haveClmul()) {
        size_t bulk = size & ~(size_t)15;
        state = crcClmul(state, p, bulk);
        p += bulk;
        size -= bulk;
    }
#endif
    return crcSlice8(state, p, size);
}

uint32_t tuzCrc32Update(uint32_t crc, const void *data, size_t size)
{
    if (!tuzMemRangeValid(data, size)) {
        tuzRaiseArgument();
        return 0;
    }
    if (size == 0)
        return crc;
    return ~tuzCrc32Core(~crc, data, size);
}

uint32_t tuzCrc32(const void *data, size_t size)
{
    return tuzCrc32Update(0, data, size);
}

} // extern "C"
