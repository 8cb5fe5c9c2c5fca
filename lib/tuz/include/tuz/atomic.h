/* Checked atomic operations on 32-bit, 64-bit and pointer cells with explicit
 * memory orders. Misuse (NULL or misaligned cell, an order the operation does
 * not accept) raises the ARGUMENT preset and leaves the cell untouched. */
#ifndef TUZ_ATOMIC_H
#define TUZ_ATOMIC_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_ATOMIC
#define TUZ_FEATURE_ATOMIC 1
#endif
#endif

#ifdef TUZ_FEATURE_ATOMIC

TUZ_BEGIN_DECLS

typedef enum xmemoryorder {
    XMEMORY_RELAXED = 0,
    XMEMORY_ACQUIRE = 1,
    XMEMORY_RELEASE = 2,
    XMEMORY_ACQ_REL = 3,
    XMEMORY_SEQ_CST = 4
} xmemoryorder;

/* Cells: touched only through this API once shared. Natural alignment of the
 * member gives 4 (32-bit) and 8 (64-bit, pointer) on x86-64. */
typedef struct xatomic32 {
    volatile uint32_t Value;
} xatomic32;

typedef struct xatomic64 {
    volatile uint64_t Value;
} xatomic64;

typedef struct xatomicptr {
    void *volatile Value;
} xatomicptr;

/* Static initialisers for object definitions only. */
#define TUZ_ATOMIC32_INIT(v) { (v) }
#define TUZ_ATOMIC64_INIT(v) { (v) }
#define TUZ_ATOMICPTR_INIT(p) { (p) }

bool tuzAtomicIsLockFree(size_t size);

void tuzAtomic32Init(xatomic32 *a, uint32_t value);
uint32_t tuzAtomic32Load(const xatomic32 *a, xmemoryorder order);
void tuzAtomic32Store(xatomic32 *a, uint32_t value, xmemoryorder order);
uint32_t tuzAtomic32Exchange(xatomic32 *a, uint32_t value, xmemoryorder order);
uint32_t tuzAtomic32FetchAdd(xatomic32 *a, uint32_t value, xmemoryorder order);
uint32_t tuzAtomic32FetchSub(xatomic32 *a, uint32_t value, xmemoryorder order);
uint32_t tuzAtomic32FetchAnd(xatomic32 *a, uint32_t value, xmemoryorder order);
uint32_t tuzAtomic32FetchOr(xatomic32 *a, uint32_t value, xmemoryorder order);
uint32_t tuzAtomic32FetchXor(xatomic32 *a, uint32_t value, xmemoryorder order);
bool tuzAtomic32CompareExchange(xatomic32 *a, uint32_t *expected, uint32_t desired,
                                xmemoryorder success, xmemoryorder failure);

void tuzAtomic64Init(xatomic64 *a, uint64_t value);
uint64_t tuzAtomic64Load(const xatomic64 *a, xmemoryorder order);
void tuzAtomic64Store(xatomic64 *a, uint64_t value, xmemoryorder order);
uint64_t tuzAtomic64Exchange(xatomic64 *a, uint64_t value, xmemoryorder order);
uint64_t tuzAtomic64FetchAdd(xatomic64 *a, uint64_t value, xmemoryorder order);
uint64_t tuzAtomic64FetchSub(xatomic64 *a, uint64_t value, xmemoryorder order);
uint64_t tuzAtomic64FetchAnd(xatomic64 *a, uint64_t value, xmemoryorder order);
uint64_t tuzAtomic64FetchOr(xatomic64 *a, uint64_t value, xmemoryorder order);
uint64_t tuzAtomic64FetchXor(xatomic64 *a, uint64_t value, xmemoryorder order);
bool tuzAtomic64CompareExchange(xatomic64 *a, uint64_t *expected, uint64_t desired,
                                xmemoryorder success, xmemoryorder failure);

void tuzAtomicPtrInit(xatomicptr *a, ptr value);
ptr tuzAtomicPtrLoad(const xatomicptr *a, xmemoryorder order);
void tuzAtomicPtrStore(xatomicptr *a, ptr value, xmemoryorder order);
ptr tuzAtomicPtrExchange(xatomicptr *a, ptr value, xmemoryorder order);
bool tuzAtomicPtrCompareExchange(xatomicptr *a, ptr *expected, ptr desired,
                                 xmemoryorder success, xmemoryorder failure);

void tuzAtomicThreadFence(xmemoryorder order);
void tuzAtomicSignalFence(xmemoryorder order);
void tuzAtomicPause(void);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_ATOMIC */

#endif
