/* Hashes of the runtime: tuzHash64 (rapidhash, the hash of every table),
 * tuzHash32 (a deterministic 32-bit hash of our own), keyed SipHash-2-4 with
 * a streaming state, constant-time comparison and the exported byte-order
 * helpers. Everything here is a pure function of its input. */
#include <tuz/hash.h>

#include "core/bytes.h"
#include "core/error_internal.h"

#include <tuz/memory.h>

#include <bit>

namespace {

using tuz::core::loadLe16;
using tuz::core::loadLe32;
using tuz::core::loadLe64;

// rapidhash multiplier constants.
constexpr uint64_t kRapid[8] = {0x2D358DCCAA6C78A5ull, 0x8BB84B93962EACC9ull, 0x4B33A62ED433D4A3ull,
                                0x4D5A2DA51DE1AA47ull, 0xA0761D6478BD642Full, 0xE7037ED1A0B428DBull,
                                0x90ED1765281C388Cull, 0xAAAAAAAAAAAAAAAAull};

inline void rapidMum(uint64_t &a, uint64_t &b)
{
    unsigned __int128 r = (unsigned __int128)a * b;
    a = (uint64_t)r;
    b = (uint64_t)(r >> 64);
}

inline uint64_t rapidMix(uint64_t a, uint64_t b)
{
    rapidMum(a, b);
    return a ^ b;
}

uint64_t rapidHash(const uint8_t *p, size_t len, uint64_t seed)
{
    seed ^= rapidMix(seed ^ kRapid[2], kRapid[1]);
    uint64_t a = 0, b = 0;
    size_t i = len;
    if (len <= 16) {
        if (len >= 4) {
            seed ^= len;
            if (len >= 8) {
                a = loadLe64(p);
                b = loadLe64(p + len - 8);
            } else {
                a = loadLe32(p);
                b = loadLe32(p + len - 4);
            }
        } else if (len > 0) {
            a = ((uint64_t)p[0] << 45) | p[len - 1];
            b = p[len >> 1];
        }
    } else {
        if (len > 112) {
            uint64_t s[7] = {seed, seed, seed, seed, seed, seed, seed};
            do {
                for (int j = 0; j < 7; ++j)
                    s[j] = rapidMix(loadLe64(p + 16 * j) ^ kRapid[j], loadLe64(p + 16 * j + 8) ^ s[j]);
                p += 112;
                i -= 112;
            } while (i > 112);
            seed = s[0] ^ s[1] ^ s[2] ^ s[3] ^ s[4] ^ s[5] ^ s[6];
        }
        if (i > 16) {
            static constexpr uint64_t kLane[6] = {kRapid[2], kRapid[2], kRapid[1],
                                                  kRapid[1], kRapid[2], kRapid[1]};
            seed = rapidMix(loadLe64(p) ^ kLane[0], loadLe64(p + 8) ^ seed);
            for (size_t o = 16, k = 1; k < 6 && i > o + 16; o += 16, ++k)
                seed = rapidMix(loadLe64(p + o) ^ kLane[k], loadLe64(p + o + 8) ^ seed);
        }
        a = loadLe64(p + i - 16) ^ i;
        b = loadLe64(p + i - 8);
    }
    a ^= kRapid[1];
    b ^= seed;
    rapidMum(a, b);
    return rapidMix(a ^ kRapid[7], b ^ kRapid[1] ^ i);
}

// tuzHash32 ------------------------------------------------------------------

constexpr uint32_t kP1 = 0x11049A7Du, kP2 = 0xBCCCDC7Bu, kP3 = 0x065E9DADu;

// Big-endian words of the first 128 bytes of the XXH3 default secret.
constexpr uint32_t kStirTable[32] = {
    0xB8FE6C39, 0x23A44BBE, 0x7C01812C, 0xF721AD1C, 0xDED46DE9, 0x839097DB, 0x7240A4A4, 0xB7B3671F,
    0xCB79E64E, 0xCCC0E578, 0x825AD07D, 0xCCFF7221, 0xB8084674, 0xF743248E, 0xE03590E6, 0x813A264C,
    0x3C2852BB, 0x91C300CB, 0x88D0658B, 0x1B532EA3, 0x71644897, 0xA20DF94E, 0x3819EF46, 0xA9DEACD8,
    0xA8FA763F, 0xE39C343F, 0xF9DCBBC7, 0xC70B4F1D, 0x8A51E04B, 0xCDB45931, 0xC89F7EC9, 0xD9787364,
};

inline uint32_t rotl32(uint32_t v, int r) { return std::rotl(v, r); }
inline uint32_t rotr32(uint32_t v, int r) { return std::rotr(v, r); }

// Multiplies the 16-bit halves separately, each product kept modulo 2^16.
inline uint32_t mul16(uint32_t v, uint32_t k)
{
    uint32_t lo = ((v & 0xFFFFu) * (k & 0xFFFFu)) & 0xFFFFu;
    uint32_t hi = ((v >> 16) * (k >> 16)) & 0xFFFFu;
    return lo | (hi << 16);
}

uint32_t hash32Tiny(const uint8_t *p, size_t n, uint32_t seed)
{
    uint32_t v, s;
    switch (n) {
    case 0: v = 0; s = seed - 0x7A143589u; break;
    case 1: v = p[0]; s = seed - 0x79143587u; break;
    case 2: v = loadLe16(p); s = seed - 0x78143585u; break;
    case 3: v = ((uint32_t)p[2] << 16) | loadLe16(p); s = seed - 0x77143583u; break;
    default: v = loadLe32(p); s = seed - 0x61C8864Fu; break;
    }
    uint32_t h = (v ^ s) * 0xBDAB1EA9u + rotr32(s, 1);
    h ^= h >> 18;
    h *= 0xA7896A1Bu;
    h ^= h >> 12;
    h *= 0x83796A2Du;
    h ^= h >> 16;
    return h;
}

uint32_t hash32Short(const uint8_t *p, size_t n, uint32_t seed)
{
    uint32_t k = seed ^ loadLe32(p + n - 4);
    uint32_t x = (loadLe32(p) ^ 0xC2B2AE3Du) + k;
    x ^= x >> n;
    x *= kP1;
    x ^= x >> 23;
    x *= kP2;
    uint32_t y = rotl32(k, 3) ^ x;
    y ^= y >> 12;
    y *= kP3;
    return y ^ (y >> 12);
}

uint32_t hash32Medium(const uint8_t *p, size_t n, uint32_t seed)
{
    uint32_t A = 0x27D4EB2Fu, B = 0xC2B2AE3Du, C = seed, D = seed;
    size_t blocks = (n - 1) / 16;
    const uint8_t *q = p;
    for (size_t i = 0; i < blocks; ++i, q += 16) {
        uint32_t w0 = loadLe32(q), w1 = loadLe32(q + 4), w2 = loadLe32(q + 8), w3 = loadLe32(q + 12);
        C ^= w1;
        B = (B ^ w0 ^ C) * kP1;
        C = rotl32(C, 4);
        B ^= B >> 23;
        B *= kP2;
        B ^= C;
        B ^= B >> 12;
        B *= kP3;
        B ^= B >> 12;
        D ^= w3;
        A = (A ^ w2 ^ D) * kP1;
        D = rotl32(D, 3);
        A ^= A >> 23;
        A *= kP2;
        A ^= D;
        A ^= A >> 12;
        A *= kP3;
        A ^= A >> 12;
    }
    size_t t = (n - 1) % 16;
    if (t >= 8) {
        uint32_t x0 = loadLe32(q);
        if (t & 4) {
            D ^= loadLe32(q + 4);
            uint32_t T = (x0 ^ A ^ D) * kP1;
            D = rotl32(D, 4);
            T ^= T >> 23;
            T *= kP2;
            D ^= T;
            D ^= D >> 12;
            A = D * kP3;
        } else {
            A ^= x0 + D;
            A ^= A >> 16;
            A *= 0xA52FB2CDu;
            A ^= A >> 15;
            A *= 0x551E4D49u;
        }
        C ^= loadLe32(p + n - 4);
        B = B ^ loadLe32(p + n - 8) ^ C;
        C = rotl32(C, 3);
        B *= kP1;
        B ^= B >> 23;
        B *= kP2;
        B ^= C;
        B ^= B >> 12;
        B *= kP3;
    } else {
        if (t & 4) {
            D += loadLe32(q);
            D ^= A;
            D ^= D >> 16;
            D *= 0xA52FB2CDu;
            D ^= D >> 15;
            A = D * 0x551E4D49u;
        }
        C += loadLe32(p + n - 4);
        C ^= B;
        C ^= C >> 16;
        B = C * 0xA52FB2CDu;
        B ^= B >> 15;
        B *= 0x551E4D49u;
    }
    B ^= (uint32_t)n;
    uint32_t h = rotr32(A, 5) ^ B;
    h ^= h >> 14;
    h *= 0x141CC535u;
    return h;
}

void hash32Stir(const uint8_t *b, uint32_t *acc, uint32_t *lanes)
{
    for (int w = 0; w < 32; ++w) {
        uint32_t x = loadLe32(b + 128 + 4 * w) ^ lanes[w];
        uint32_t y = (loadLe32(b + 4 * w) ^ acc[w]) + x;
        x ^= y >> 1;
        lanes[w] = x;
        y = mul16(y, 0xF0D9649Bu);
        y ^= (y >> 13) ^ (y << 5);
        y = mul16(y, 0x29A7935Du);
        x ^= y;
        x ^= (x >> 9) ^ (x << 11);
        x = mul16(x, 0x55D35831u);
        x ^= (x >> 10) ^ (x >> 20);
        acc[w] = x;
    }
}

uint32_t hash32Long(const uint8_t *p, size_t n, uint32_t seed)
{
    uint32_t acc[32], lanes[32];
    for (int w = 0; w < 32; ++w) {
        acc[w] = kStirTable[w];
        lanes[w] = seed;
    }
    size_t blocks = (n - 1) / 256;
    for (size_t i = 0; i < blocks; ++i)
        hash32Stir(p + 256 * i, acc, lanes);
    hash32Stir(p + n - 256, acc, lanes);
    uint32_t sum = 0;
    for (int w = 0; w < 32; ++w)
        sum += acc[w] ^ kStirTable[w];
    uint64_t n64 = n;
    uint32_t h = (sum + (uint32_t)(n64 >> 32)) ^ (uint32_t)n64;
    h ^= h >> 15;
    h *= 0xD168AAADu;
    h ^= h >> 15;
    h *= 0xAF723597u;
    h ^= h >> 15;
    return h;
}

uint32_t hash32(const uint8_t *p, size_t n, uint32_t seed)
{
    if (n <= 4)
        return hash32Tiny(p, n, seed);
    if (n <= 8)
        return hash32Short(p, n, seed);
    if (n <= 255)
        return hash32Medium(p, n, seed);
    return hash32Long(p, n, seed);
}

// SipHash-2-4 ------------------------------------------------------------------

inline void sipRound(uint64_t v[4])
{
    v[0] += v[1];
    v[1] = std::rotl(v[1], 13);
    v[1] ^= v[0];
    v[0] = std::rotl(v[0], 32);
    v[2] += v[3];
    v[3] = std::rotl(v[3], 16);
    v[3] ^= v[2];
    v[0] += v[3];
    v[3] = std::rotl(v[3], 21);
    v[3] ^= v[0];
    v[2] += v[1];
    v[1] = std::rotl(v[1], 17);
    v[1] ^= v[2];
    v[2] = std::rotl(v[2], 32);
}

inline void sipCompress(uint64_t v[4], uint64_t m)
{
    v[3] ^= m;
    sipRound(v);
    sipRound(v);
    v[0] ^= m;
}

bool sipValid(const xsiphash *s)
{
    return s->Guard == TUZ_SIPHASH_GUARD && s->TailSize <= 7 && (s->Total & 7) == s->TailSize;
}

} // namespace

extern "C" {

uint64_t tuzHash64(const void *data, size_t size)
{
    return tuzHash64Seed(data, size, 0);
}

uint64_t tuzHash64Seed(const void *data, size_t size, uint64_t seed)
{
    if (!tuzMemRangeValid(data, size)) {
        tuzRaiseArgument();
        return 0;
    }
    return rapidHash(static_cast<const uint8_t *>(data), size, seed);
}

uint32_t tuzHash32(const void *data, size_t size)
{
    return tuzHash32Seed(data, size, 0);
}

uint32_t tuzHash32Seed(const void *data, size_t size, uint32_t seed)
{
    if (!tuzMemRangeValid(data, size)) {
        tuzRaiseArgument();
        return 0;
    }
    return hash32(static_cast<const uint8_t *>(data), size, seed);
}

xsipkey tuzSipKey(uint64_t low, uint64_t high)
{
    xsipkey key;
    key.Low = low;
    key.High = high;
    return key;
}

void tuzSipHashInit(xsiphash *state, xsipkey key)
{
    if (!state) {
        tuzRaiseArgument();
        return;
    }
    state->State[0] = key.Low ^ 0x736F6D6570736575ull;
    state->State[1] = key.High ^ 0x646F72616E646F6Dull;
    state->State[2] = key.Low ^ 0x6C7967656E657261ull;
    state->State[3] = key.High ^ 0x7465646279746573ull;
    state->Total = 0;
    for (uint8_t &b : state->Tail)
        b = 0;
    state->TailSize = 0;
    state->Guard = TUZ_SIPHASH_GUARD;
}

bool tuzSipHashUpdate(xsiphash *state, const void *data, size_t size)
{
    if (!state || !tuzMemRangeValid(data, size) || tuzMemRangesOverlap(data, size, state, sizeof *state)) {
        tuzRaiseArgument();
        return false;
    }
    if (!sipValid(state)) {
        tuzRaiseState();
        return false;
    }
    if (state->Total + size < state->Total) {
        tuzRaiseSizeOverflow();
        return false;
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t left = size;
    uint64_t v[4] = {state->State[0], state->State[1], state->State[2], state->State[3]};
    size_t tail = state->TailSize;
    if (tail > 0) {
        size_t take = 8 - tail < left ? 8 - tail : left;
        std::memcpy(state->Tail + tail, p, take);
        tail += take;
        p += take;
        left -= take;
        if (tail == 8) {
            sipCompress(v, loadLe64(state->Tail));
            tail = 0;
        }
    }
    for (; left >= 8; p += 8, left -= 8)
        sipCompress(v, loadLe64(p));
    if (left > 0) {
        std::memcpy(state->Tail, p, left);
        tail = left;
    }
    for (int i = 0; i < 4; ++i)
        state->State[i] = v[i];
    state->TailSize = (uint8_t)tail;
    state->Total += size;
    return true;
}

uint64_t tuzSipHashFinal(const xsiphash *state)
{
    if (!state) {
        tuzRaiseArgument();
        return 0;
    }
    if (!sipValid(state)) {
        tuzRaiseState();
        return 0;
    }
    uint64_t v[4] = {state->State[0], state->State[1], state->State[2], state->State[3]};
    uint64_t last = state->Total << 56;
    for (size_t i = 0; i < state->TailSize; ++i)
        last |= (uint64_t)state->Tail[i] << (8 * i);
    sipCompress(v, last);
    v[2] ^= 0xFF;
    for (int i = 0; i < 4; ++i)
        sipRound(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

uint64_t tuzSipHash(const void *data, size_t size, xsipkey key)
{
    xsiphash state;
    tuzSipHashInit(&state, key);
    if (!tuzSipHashUpdate(&state, data, size))
        return 0;
    return tuzSipHashFinal(&state);
}

bool tuzConstTimeEqual(const void *a, const void *b, size_t size)
{
    if (size == 0)
        return true;
    if (!a || !b) {
        tuzRaiseArgument();
        return false;
    }
    const uint8_t *pa = static_cast<const uint8_t *>(a);
    const uint8_t *pb = static_cast<const uint8_t *>(b);
    uint8_t diff = 0;
    for (size_t i = 0; i < size; ++i) {
        diff |= pa[i] ^ pb[i];
        // Keeps the compiler from turning the loop into an early exit.
        __asm__ volatile("" : "+r"(diff));
    }
    return diff == 0;
}

uint32_t tuzLoadBe32(const void *p) { return tuz::core::loadBe32(p); }
uint64_t tuzLoadBe64(const void *p) { return tuz::core::loadBe64(p); }
uint32_t tuzLoadLe32(const void *p) { return tuz::core::loadLe32(p); }
uint64_t tuzLoadLe64(const void *p) { return tuz::core::loadLe64(p); }
void tuzStoreBe32(void *p, uint32_t v) { tuz::core::storeBe32(p, v); }
void tuzStoreBe64(void *p, uint64_t v) { tuz::core::storeBe64(p, v); }
void tuzStoreLe32(void *p, uint32_t v) { tuz::core::storeLe32(p, v); }
void tuzStoreLe64(void *p, uint64_t v) { tuz::core::storeLe64(p, v); }

} // extern "C"
