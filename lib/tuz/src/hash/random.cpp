/* Random numbers: the PCG32 generator (XSH-RR output) with unbiased bounded
 * draws, ranges, reals, shuffles and alphabet text; the per-thread fast
 * family on top of it; and the secure family over the platform CSPRNG with
 * rejection sampling for text, so every alphabet character is equally likely. */
#include <tuz/random.h>

#include "core/error_internal.h"
#include "platform/random.h"
#include "platform/syserr.h"
#include "hash/random_internal.h"
#include "hash/mix_internal.h"

#include <tuz/error.h>
#include <tuz/memory.h>

#include <bit>
#include <cstring>
#include <ctime>

namespace {

constexpr uint64_t kPcgMultiplier = 6364136223846793005ull;
constexpr size_t kMaxAlphabet = 94;

inline uint32_t pcgStep(xrng *rng)
{
    uint64_t old = rng->State;
    rng->State = old * kPcgMultiplier + rng->Increment;
    uint32_t x = (uint32_t)(((old >> 18) ^ old) >> 27);
    return std::rotr(x, (int)(old >> 59));
}

inline uint64_t pcgStep64(xrng *rng)
{
    uint64_t lo = pcgStep(rng);
    uint64_t hi = pcgStep(rng);
    return lo | (hi << 32);
}

bool ready(const xrng *rng)
{
    return rng && rng->Guard == TUZ_RNG_GUARD && (rng->Increment & 1);
}

// The generator check every explicit function starts with.
bool checkRng(const xrng *rng)
{
    if (!rng) {
        tuzRaiseArgument();
        return false;
    }
    if (!ready(rng)) {
        tuzRaiseState();
        return false;
    }
    return true;
}

// Unbiased draw below bound: rejects the first (2^bits - bound) mod bound values.
template <typename T, T (*step)(xrng *)>
T below(xrng *rng, T bound)
{
    T threshold = (T)(T(0) - bound) % bound;
    for (;;) {
        T r = step(rng);
        if (r >= threshold)
            return r % bound;
    }
}

uint32_t below32(xrng *rng, uint32_t bound) { return below<uint32_t, pcgStep>(rng, bound); }
uint64_t below64(xrng *rng, uint64_t bound) { return below<uint64_t, pcgStep64>(rng, bound); }

template <typename T>
T checkedBelow(xrng *rng, T bound)
{
    if (!checkRng(rng))
        return 0;
    if (bound == 0) {
        tuzRaiseArgument();
        return 0;
    }
    if constexpr (sizeof(T) == 4)
        return below32(rng, bound);
    else
        return below64(rng, bound);
}

uint64_t span(xrng *rng, uint64_t n)
{
    if (n == 0)
        return pcgStep64(rng);
    if (n < (1ull << 32))
        return below32(rng, (uint32_t)n);
    if (n == (1ull << 32))
        return pcgStep(rng);
    return below64(rng, n);
}

// Alphabet rule: 1 to 94 distinct printable ASCII characters (no space).
bool alphabetSize(cstr alphabet, size_t *size)
{
    if (!alphabet) {
        tuzRaiseArgument();
        return false;
    }
    bool seen[128] = {};
    size_t n = 0;
    for (; alphabet[n]; ++n) {
        uint8_t c = (uint8_t)alphabet[n];
        if (n >= kMaxAlphabet || c < 0x21 || c > 0x7E || seen[c]) {
            tuzRaiseArgument();
            return false;
        }
        seen[c] = true;
    }
    if (n == 0) {
        tuzRaiseArgument();
        return false;
    }
    *size = n;
    return true;
}

// Checks shared by the text writers after the alphabet: out, length, capacity.
bool checkTextOut(const char *out, size_t capacity, size_t length)
{
    if (!out) {
        tuzRaiseArgument();
        return false;
    }
    if (length == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return false;
    }
    if (length >= capacity) {
        tuzRaiseRange();
        return false;
    }
    return true;
}

void rngTextWrite(xrng *rng, cstr alphabet, size_t a, char *out, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        out[i] = alphabet[below32(rng, (uint32_t)a)];
    out[length] = 0;
}

// Checks the alphabet and length of a heap string and allocates it.
char *allocText(cstr alphabet, size_t length, size_t *a)
{
    if (!alphabetSize(alphabet, a))
        return nullptr;
    if (length == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    return static_cast<char *>(tuzMallocAt(length + 1, TUZ_HERE));
}

str rngStringFrom(xrng *rng, cstr alphabet, size_t length)
{
    size_t a;
    char *out = allocText(alphabet, length, &a);
    if (out)
        rngTextWrite(rng, alphabet, a, out, length);
    return out;
}

// Test seam: replaces the platform source to exercise failure paths.
tuzsyserr (*secureSource)(void *, size_t) = tuzPlatformRandomFill;

// Per-thread generator of the fast family.
struct ThreadRng {
    xrng rng;
    bool seeded;
};
thread_local ThreadRng threadRng;

uint64_t splitmix64(uint64_t z)
{
    return tuz::mix64(z + 0x9E3779B97F4A7C15ull);
}

xrng *threadGenerator()
{
    ThreadRng &t = threadRng;
    if (!t.seeded) {
        uint64_t tid = 0, pid = 0;
        tuzPlatformRandomSeedIds(&tid, &pid);
        uint64_t mix = (uint64_t)std::time(nullptr) ^ tid ^ (uint64_t)(uintptr_t)&t.rng ^
                       ((uint64_t)std::clock() << 32) ^ (pid << 16);
        tuzRngSeed(&t.rng, splitmix64(mix), splitmix64(mix ^ 0xD1B54A32D192ED03ull));
        t.seeded = true;
    }
    return &t.rng;
}

void wipe(void *data, size_t size)
{
    volatile uint8_t *p = static_cast<volatile uint8_t *>(data);
    for (size_t i = 0; i < size; ++i)
        p[i] = 0;
}

// Rejection sampling over batches of secure bytes; zeroes out on failure.
bool secureTextWrite(cstr alphabet, size_t a, char *out, size_t length)
{
    uint8_t batch[256];
    size_t threshold = 256 - (256 % a);
    size_t used = sizeof batch;
    bool ok = true;
    for (size_t i = 0; i < length;) {
        if (used == sizeof batch) {
            if (!tuzSecureRandomFill(batch, sizeof batch)) {
                ok = false;
                break;
            }
            used = 0;
        }
        uint8_t b = batch[used++];
        if (b < threshold)
            out[i++] = alphabet[b % a];
    }
    wipe(batch, sizeof batch);
    if (!ok) {
        std::memset(out, 0, length + 1);
        return false;
    }
    out[length] = 0;
    return true;
}

void raiseSecureFailure(tuzsyserr err)
{
    tuzRaiseErrorData(XERR_IO, "tuz.random", XRANDOM_ERROR_SYSTEM, (int32_t)err.Code, "secure-random",
                      "operating system secure random generation failed", err.Data);
}

} // namespace

extern "C" {

// Explicit generator -----------------------------------------------------------

void tuzRngSeed(xrng *rng, uint64_t seed, uint64_t stream)
{
    if (!rng) {
        tuzRaiseArgument();
        return;
    }
    rng->Increment = (stream << 1) | 1;
    rng->State = rng->Increment + seed;
    rng->Guard = TUZ_RNG_GUARD;
    rng->Reserved = 0;
    (void)pcgStep(rng);
}

bool tuzRngReady(const xrng *rng) { return ready(rng); }

uint32_t tuzRng32(xrng *rng) { return checkRng(rng) ? pcgStep(rng) : 0; }

uint64_t tuzRng64(xrng *rng) { return checkRng(rng) ? pcgStep64(rng) : 0; }

bool tuzRngBytes(xrng *rng, void *data, size_t size)
{
    if (!checkRng(rng))
        return false;
    if (size == 0)
        return true;
    if (!tuzMemRangeValid(data, size) || tuzMemRangesOverlap(data, size, rng, sizeof *rng)) {
        tuzRaiseArgument();
        return false;
    }
    auto *p = static_cast<uint8_t *>(data);
    for (size_t i = 0; i < size;) {
        uint32_t r = pcgStep(rng);
        for (int k = 0; k < 4 && i < size; ++k, r >>= 8)
            p[i++] = (uint8_t)r;
    }
    return true;
}

uint32_t tuzRngBelow32(xrng *rng, uint32_t bound)
{
    return checkedBelow(rng, bound);
}

uint64_t tuzRngBelow64(xrng *rng, uint64_t bound)
{
    return checkedBelow(rng, bound);
}

uint64_t tuzRngSpan(xrng *rng, uint64_t n)
{
    return checkRng(rng) ? span(rng, n) : 0;
}

int64_t tuzRngRange(xrng *rng, int64_t min, int64_t max)
{
    if (!checkRng(rng))
        return 0;
    if (min >= max) {
        tuzRaiseArgument();
        return 0;
    }
    return (int64_t)((uint64_t)min + span(rng, (uint64_t)max - (uint64_t)min));
}

int64_t tuzRngRangeClosed(xrng *rng, int64_t min, int64_t max)
{
    if (!checkRng(rng))
        return 0;
    if (max < min) {
        tuzRaiseArgument();
        return 0;
    }
    // The whole int64 domain is a span of 2^64, which span() reads as 0.
    return (int64_t)((uint64_t)min + span(rng, (uint64_t)max - (uint64_t)min + 1));
}

double tuzRngReal(xrng *rng)
{
    if (!checkRng(rng))
        return 0.0;
    return (double)(pcgStep64(rng) >> 11) * 0x1.0p-53;
}

bool tuzRngShuffle(xrng *rng, void *data, size_t count, size_t itemSize)
{
    if (!checkRng(rng))
        return false;
    if (count == 0)
        return true;
    if (!data || itemSize == 0) {
        tuzRaiseArgument();
        return false;
    }
    if (itemSize > SIZE_MAX / count) {
        tuzRaiseSizeOverflow();
        return false;
    }
    size_t total = count * itemSize;
    if (!tuzMemRangeValid(data, total) || tuzMemRangesOverlap(data, total, rng, sizeof *rng)) {
        tuzRaiseArgument();
        return false;
    }
    auto *base = static_cast<uint8_t *>(data);
    for (size_t i = count - 1; i > 0; --i) {
        size_t j = (size_t)span(rng, (uint64_t)i + 1);
        if (j == i)
            continue;
        uint8_t *a = base + i * itemSize, *b = base + j * itemSize;
        for (size_t k = 0; k < itemSize; ++k) {
            uint8_t t = a[k];
            a[k] = b[k];
            b[k] = t;
        }
    }
    return true;
}

bool tuzRngText(xrng *rng, cstr alphabet, char *out, size_t capacity, size_t length)
{
    size_t a;
    if (!checkRng(rng) || !alphabetSize(alphabet, &a) || !checkTextOut(out, capacity, length))
        return false;
    if (tuzMemRangesOverlap(out, length + 1, alphabet, a + 1) ||
        tuzMemRangesOverlap(out, length + 1, rng, sizeof *rng)) {
        tuzRaiseArgument();
        return false;
    }
    rngTextWrite(rng, alphabet, a, out, length);
    return true;
}

str tuzRngStringFrom(xrng *rng, cstr alphabet, size_t length)
{
    return checkRng(rng) ? rngStringFrom(rng, alphabet, length) : nullptr;
}

str tuzRngString(xrng *rng, size_t length)
{
    return tuzRngStringFrom(rng, TUZ_RANDOM_URL_ALPHABET, length);
}

// Fast family ----------------------------------------------------------------

void tuzRandSeed(uint64_t seed, uint64_t stream)
{
    xrng *rng = threadGenerator();
    tuzRngSeed(rng, seed, stream);
}

uint32_t tuzRand(void) { return tuzRng32(threadGenerator()); }
uint32_t tuzRand32(void) { return tuzRng32(threadGenerator()); }
uint64_t tuzRand64(void) { return tuzRng64(threadGenerator()); }
bool tuzRandBytes(void *data, size_t size) { return tuzRngBytes(threadGenerator(), data, size); }
uint64_t tuzRandBelow(uint64_t bound) { return tuzRngBelow64(threadGenerator(), bound); }
int64_t tuzRandRange(int64_t min, int64_t max) { return tuzRngRange(threadGenerator(), min, max); }
int64_t tuzRandRangeClosed(int64_t min, int64_t max) { return tuzRngRangeClosed(threadGenerator(), min, max); }
double tuzRandReal(void) { return tuzRngReal(threadGenerator()); }
bool tuzRandShuffle(void *data, size_t count, size_t itemSize)
{
    return tuzRngShuffle(threadGenerator(), data, count, itemSize);
}
bool tuzRandText(cstr alphabet, char *out, size_t capacity, size_t length)
{
    return tuzRngText(threadGenerator(), alphabet, out, capacity, length);
}
str tuzRandStringFrom(cstr alphabet, size_t length) { return tuzRngStringFrom(threadGenerator(), alphabet, length); }
str tuzRandString(size_t length) { return tuzRngString(threadGenerator(), length); }

void tuzFastRandSeed(uint64_t seed, uint64_t stream) { tuzRandSeed(seed, stream); }
uint32_t tuzFastRand(void) { return tuzRand32(); }
uint32_t tuzFastRand32(void) { return tuzRand32(); }
uint64_t tuzFastRand64(void) { return tuzRand64(); }
bool tuzFastRandBytes(void *data, size_t size) { return tuzRandBytes(data, size); }
uint64_t tuzFastRandBelow(uint64_t bound) { return tuzRandBelow(bound); }
int64_t tuzFastRandRange(int64_t min, int64_t max) { return tuzRandRange(min, max); }
int64_t tuzFastRandRangeClosed(int64_t min, int64_t max) { return tuzRandRangeClosed(min, max); }
double tuzFastRandReal(void) { return tuzRandReal(); }
bool tuzFastRandShuffle(void *data, size_t count, size_t itemSize) { return tuzRandShuffle(data, count, itemSize); }

// Secure family ----------------------------------------------------------------

bool tuzSecureRandomFill(void *data, size_t size)
{
    if (size == 0)
        return true;
    if (!tuzMemRangeValid(data, size)) {
        tuzRaiseArgument();
        return false;
    }
    tuzsyserr err = secureSource(data, size);
    if (err.Code) {
        std::memset(data, 0, size);
        raiseSecureFailure(err);
        return false;
    }
    return true;
}

bool tuzSecureRandom(void *data, size_t size)
{
    if (size == 0)
        return true;
    if (!data) {
        tuzRaiseArgument();
        return false;
    }
    return tuzSecureRandomFill(data, size);
}

bool tuzSecureText(cstr alphabet, char *out, size_t capacity, size_t length)
{
    size_t a;
    if (!alphabetSize(alphabet, &a) || !checkTextOut(out, capacity, length))
        return false;
    if (tuzMemRangesOverlap(out, length + 1, alphabet, a + 1)) {
        tuzRaiseArgument();
        return false;
    }
    return secureTextWrite(alphabet, a, out, length);
}

str tuzSecureStringFrom(cstr alphabet, size_t length)
{
    size_t a;
    char *out = allocText(alphabet, length, &a);
    if (!out)
        return nullptr;
    if (!secureTextWrite(alphabet, a, out, length)) {
        tuzFreeAt(out, TUZ_HERE);
        return nullptr;
    }
    return out;
}

void tuzSecureRandomSetSource(tuzsyserr (*fill)(void *data, size_t size))
{
    secureSource = fill ? fill : tuzPlatformRandomFill;
}

str tuzSecureString(size_t length)
{
    return tuzSecureStringFrom(TUZ_RANDOM_URL_ALPHABET, length);
}

} // extern "C"
