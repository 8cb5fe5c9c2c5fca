/* Non-cryptographic hashes of the runtime (the 64-bit table hash, a 32-bit
 * hash and keyed SipHash-2-4), constant-time comparison and unaligned
 * byte-order loads and stores. All are pure functions of their input: no
 * allocation, no shared state, no alignment requirement. */
#ifndef TUZ_HASH_H
#define TUZ_HASH_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_HASH
#define TUZ_FEATURE_HASH 1
#endif
#endif

#ifdef TUZ_FEATURE_HASH

TUZ_BEGIN_DECLS

/* SipHash key: k0 = Low, k1 = High. */
typedef struct xsipkey {
    uint64_t Low;
    uint64_t High;
} xsipkey;

#define TUZ_SIPHASH_GUARD 0x53495032u /* "SIP2" */

/* Streaming SipHash-2-4 state; fields are public only so it can live on the stack. */
typedef struct xsiphash {
    uint64_t State[4];
    uint64_t Total;
    uint8_t Tail[8];
    uint32_t Guard;
    uint8_t TailSize;
} xsiphash;

uint64_t tuzHash64(const void *data, size_t size);
uint64_t tuzHash64Seed(const void *data, size_t size, uint64_t seed);
uint32_t tuzHash32(const void *data, size_t size);
uint32_t tuzHash32Seed(const void *data, size_t size, uint32_t seed);

xsipkey tuzSipKey(uint64_t low, uint64_t high);
void tuzSipHashInit(xsiphash *state, xsipkey key);
bool tuzSipHashUpdate(xsiphash *state, const void *data, size_t size);
uint64_t tuzSipHashFinal(const xsiphash *state);
uint64_t tuzSipHash(const void *data, size_t size, xsipkey key);

bool tuzConstTimeEqual(const void *a, const void *b, size_t size);

uint32_t tuzLoadBe32(const void *p);
uint64_t tuzLoadBe64(const void *p);
uint32_t tuzLoadLe32(const void *p);
uint64_t tuzLoadLe64(const void *p);
void tuzStoreBe32(void *p, uint32_t v);
void tuzStoreBe64(void *p, uint64_t v);
void tuzStoreLe32(void *p, uint32_t v);
void tuzStoreLe64(void *p, uint64_t v);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_HASH */

#endif
