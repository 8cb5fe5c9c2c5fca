/* Random numbers: xrng, a caller-held PCG32 generator with reproducible
 * output; the fast family (tuzRand..., alias tuzFastRand...) on a per-thread
 * generator seeded automatically, not for keys, nonces or tokens; and the
 * secure family, bytes and text from the operating system's CSPRNG. */
#ifndef TUZ_RANDOM_H
#define TUZ_RANDOM_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_RANDOM
#define TUZ_FEATURE_RANDOM 1
#endif
#endif

#ifdef TUZ_FEATURE_RANDOM

TUZ_BEGIN_DECLS

#define TUZ_RNG_GUARD 0x524E4731u /* "RNG1" */

/* PCG32 state; Increment is always odd. */
typedef struct xrng {
    uint64_t State;
    uint64_t Increment;
    uint32_t Guard;
    uint32_t Reserved;
} xrng;

/* A fixed, reproducible default sequence. */
#define TUZ_RNG_INITIALIZER { 0x853C49E6748FEA9BULL, 0xDA3E39CB94B95BDBULL, TUZ_RNG_GUARD, 0 }

/* Code of every secure-source failure; domain "tuz.random", operation "secure-random". */
typedef enum xrandomerror {
    XRANDOM_ERROR_SYSTEM = 1
} xrandomerror;

#define TUZ_RANDOM_URL_ALPHABET "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_"

void tuzRngSeed(xrng *rng, uint64_t seed, uint64_t stream);
bool tuzRngReady(const xrng *rng);
uint32_t tuzRng32(xrng *rng);
uint64_t tuzRng64(xrng *rng);
bool tuzRngBytes(xrng *rng, void *data, size_t size);
uint32_t tuzRngBelow32(xrng *rng, uint32_t bound);
uint64_t tuzRngBelow64(xrng *rng, uint64_t bound);
int64_t tuzRngRange(xrng *rng, int64_t min, int64_t max);
int64_t tuzRngRangeClosed(xrng *rng, int64_t min, int64_t max);
double tuzRngReal(xrng *rng);
bool tuzRngShuffle(xrng *rng, void *data, size_t count, size_t itemSize);
bool tuzRngText(xrng *rng, cstr alphabet, char *out, size_t capacity, size_t length);
str tuzRngStringFrom(xrng *rng, cstr alphabet, size_t length);
str tuzRngString(xrng *rng, size_t length);

/* Fast family: the calling thread's own generator. */
void tuzRandSeed(uint64_t seed, uint64_t stream);
uint32_t tuzRand(void);
uint32_t tuzRand32(void);
uint64_t tuzRand64(void);
bool tuzRandBytes(void *data, size_t size);
uint64_t tuzRandBelow(uint64_t bound);
int64_t tuzRandRange(int64_t min, int64_t max);
int64_t tuzRandRangeClosed(int64_t min, int64_t max);
double tuzRandReal(void);
bool tuzRandShuffle(void *data, size_t count, size_t itemSize);
bool tuzRandText(cstr alphabet, char *out, size_t capacity, size_t length);
str tuzRandStringFrom(cstr alphabet, size_t length);
str tuzRandString(size_t length);

void tuzFastRandSeed(uint64_t seed, uint64_t stream);
uint32_t tuzFastRand(void);
uint32_t tuzFastRand32(void);
uint64_t tuzFastRand64(void);
bool tuzFastRandBytes(void *data, size_t size);
uint64_t tuzFastRandBelow(uint64_t bound);
int64_t tuzFastRandRange(int64_t min, int64_t max);
int64_t tuzFastRandRangeClosed(int64_t min, int64_t max);
double tuzFastRandReal(void);
bool tuzFastRandShuffle(void *data, size_t count, size_t itemSize);

/* Secure family. */
bool tuzSecureRandom(void *data, size_t size);
bool tuzSecureText(cstr alphabet, char *out, size_t capacity, size_t length);
str tuzSecureStringFrom(cstr alphabet, size_t length);
str tuzSecureString(size_t length);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_RANDOM */

#endif
