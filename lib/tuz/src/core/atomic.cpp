/* Checked atomics: validate the cell and the memory order, then one locked
 * instruction. On x86-64 every accepted order is served sequentially
 * consistent, which satisfies each weaker request. */
#include <tuz/atomic.h>

#include "core/error_internal.h"
#include "core/spin_internal.h"

namespace {

bool loadOrder(const xmemoryorder &order)
{
    int32_t o = tuzEnumRaw(order);
    return o == XMEMORY_RELAXED || o == XMEMORY_ACQUIRE || o == XMEMORY_SEQ_CST;
}

bool storeOrder(const xmemoryorder &order)
{
    int32_t o = tuzEnumRaw(order);
    return o == XMEMORY_RELAXED || o == XMEMORY_RELEASE || o == XMEMORY_SEQ_CST;
}

bool anyOrder(const xmemoryorder &order) { return (uint32_t)tuzEnumRaw(order) <= XMEMORY_SEQ_CST; }

bool casOrders(const xmemoryorder &successOrder, const xmemoryorder &failureOrder)
{
    int32_t success = tuzEnumRaw(successOrder), failure = tuzEnumRaw(failureOrder);
    switch (success) {
    case XMEMORY_RELAXED:
    case XMEMORY_RELEASE:
        return failure == XMEMORY_RELAXED;
    case XMEMORY_ACQUIRE:
    case XMEMORY_ACQ_REL:
        return failure == XMEMORY_RELAXED || failure == XMEMORY_ACQUIRE;
    case XMEMORY_SEQ_CST:
        return failure == XMEMORY_RELAXED || failure == XMEMORY_ACQUIRE || failure == XMEMORY_SEQ_CST;
    }
    return false;
}

template <class Cell>
bool cellOk(const Cell *a)
{
    constexpr uintptr_t align = sizeof(a->Value) == 4 ? 4 : 8;
    if (a && ((uintptr_t)a & (align - 1)) == 0)
        return true;
    tuzRaiseArgument();
    return false;
}

bool orderOk(bool ok)
{
    if (!ok)
        tuzRaiseArgument();
    return ok;
}

template <class T, class Cell>
T doLoad(const Cell *a, xmemoryorder o)
{
    if (!cellOk(a) || !orderOk(loadOrder(o)))
        return T();
    return __atomic_load_n(&a->Value, __ATOMIC_SEQ_CST);
}

template <class T, class Cell>
void doStore(Cell *a, T v, xmemoryorder o)
{
    if (cellOk(a) && orderOk(storeOrder(o)))
        __atomic_store_n(&a->Value, v, __ATOMIC_SEQ_CST);
}

template <class T, class Cell>
void doInit(Cell *a, T v)
{
    if (cellOk(a))
        a->Value = v;
}

template <class T, class Cell>
T doExchange(Cell *a, T v, xmemoryorder o)
{
    if (!cellOk(a) || !orderOk(anyOrder(o)))
        return T();
    return __atomic_exchange_n(&a->Value, v, __ATOMIC_SEQ_CST);
}

enum class Op { Add, Sub, And, Or, Xor };

template <Op op, class T, class Cell>
T doFetch(Cell *a, T v, xmemoryorder o)
{
    if (!cellOk(a) || !orderOk(anyOrder(o)))
        return 0;
    if constexpr (op == Op::Add)
        return __atomic_fetch_add(&a->Value, v, __ATOMIC_SEQ_CST);
    else if constexpr (op == Op::Sub)
        return __atomic_fetch_add(&a->Value, (T)(~v + 1), __ATOMIC_SEQ_CST);
    else {
        T old = __atomic_load_n(&a->Value, __ATOMIC_RELAXED);
        T next;
        do {
            next = op == Op::And ? (old & v) : op == Op::Or ? (old | v) : (old ^ v);
        } while (!__atomic_compare_exchange_n(&a->Value, &old, next, false, __ATOMIC_SEQ_CST,
                                              __ATOMIC_RELAXED));
        return old;
    }
}

template <class T, class Cell>
bool doCas(Cell *a, T *expected, T desired, xmemoryorder s, xmemoryorder f)
{
    if (!cellOk(a) || !orderOk(expected != nullptr && casOrders(s, f)))
        return false;
    return __atomic_compare_exchange_n(&a->Value, expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

}  // namespace

extern "C" {

bool tuzAtomicIsLockFree(size_t size) { return size == 4 || size == 8; }

void tuzAtomic32Init(xatomic32 *a, uint32_t v) { doInit<uint32_t>(a, v); }
uint32_t tuzAtomic32Load(const xatomic32 *a, xmemoryorder o) { return doLoad<uint32_t>(a, o); }
void tuzAtomic32Store(xatomic32 *a, uint32_t v, xmemoryorder o) { doStore<uint32_t>(a, v, o); }
uint32_t tuzAtomic32Exchange(xatomic32 *a, uint32_t v, xmemoryorder o) { return doExchange<uint32_t>(a, v, o); }
uint32_t tuzAtomic32FetchAdd(xatomic32 *a, uint32_t v, xmemoryorder o) { return doFetch<Op::Add, uint32_t>(a, v, o); }
uint32_t tuzAtomic32FetchSub(xatomic32 *a, uint32_t v, xmemoryorder o) { return doFetch<Op::Sub, uint32_t>(a, v, o); }
uint32_t tuzAtomic32FetchAnd(xatomic32 *a, uint32_t v, xmemoryorder o) { return doFetch<Op::And, uint32_t>(a, v, o); }
uint32_t tuzAtomic32FetchOr(xatomic32 *a, uint32_t v, xmemoryorder o) { return doFetch<Op::Or, uint32_t>(a, v, o); }
uint32_t tuzAtomic32FetchXor(xatomic32 *a, uint32_t v, xmemoryorder o) { return doFetch<Op::Xor, uint32_t>(a, v, o); }
bool tuzAtomic32CompareExchange(xatomic32 *a, uint32_t *e, uint32_t d, xmemoryorder s, xmemoryorder f)
{
    return doCas<uint32_t>(a, e, d, s, f);
}

void tuzAtomic64Init(xatomic64 *a, uint64_t v) { doInit<uint64_t>(a, v); }
uint64_t tuzAtomic64Load(const xatomic64 *a, xmemoryorder o) { return doLoad<uint64_t>(a, o); }
void tuzAtomic64Store(xatomic64 *a, uint64_t v, xmemoryorder o) { doStore<uint64_t>(a, v, o); }
uint64_t tuzAtomic64Exchange(xatomic64 *a, uint64_t v, xmemoryorder o) { return doExchange<uint64_t>(a, v, o); }
uint64_t tuzAtomic64FetchAdd(xatomic64 *a, uint64_t v, xmemoryorder o) { return doFetch<Op::Add, uint64_t>(a, v, o); }
uint64_t tuzAtomic64FetchSub(xatomic64 *a, uint64_t v, xmemoryorder o) { return doFetch<Op::Sub, uint64_t>(a, v, o); }
uint64_t tuzAtomic64FetchAnd(xatomic64 *a, uint64_t v, xmemoryorder o) { return doFetch<Op::And, uint64_t>(a, v, o); }
uint64_t tuzAtomic64FetchOr(xatomic64 *a, uint64_t v, xmemoryorder o) { return doFetch<Op::Or, uint64_t>(a, v, o); }
uint64_t tuzAtomic64FetchXor(xatomic64 *a, uint64_t v, xmemoryorder o) { return doFetch<Op::Xor, uint64_t>(a, v, o); }
bool tuzAtomic64CompareExchange(xatomic64 *a, uint64_t *e, uint64_t d, xmemoryorder s, xmemoryorder f)
{
    return doCas<uint64_t>(a, e, d, s, f);
}

void tuzAtomicPtrInit(xatomicptr *a, ptr v) { doInit<ptr>(a, v); }
ptr tuzAtomicPtrLoad(const xatomicptr *a, xmemoryorder o) { return doLoad<ptr>(a, o); }
void tuzAtomicPtrStore(xatomicptr *a, ptr v, xmemoryorder o) { doStore<ptr>(a, v, o); }
ptr tuzAtomicPtrExchange(xatomicptr *a, ptr v, xmemoryorder o) { return doExchange<ptr>(a, v, o); }
bool tuzAtomicPtrCompareExchange(xatomicptr *a, ptr *e, ptr d, xmemoryorder s, xmemoryorder f)
{
    return doCas<ptr>(a, e, d, s, f);
}

void tuzAtomicThreadFence(xmemoryorder o)
{
    if (orderOk(anyOrder(o)))
        __asm__ __volatile__("mfence" ::: "memory");
}

void tuzAtomicSignalFence(xmemoryorder o)
{
    if (orderOk(anyOrder(o)))
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

void tuzAtomicPause(void) { __builtin_ia32_pause(); }

uint32_t tuzAtomic32LoadFull(volatile uint32_t *cell)
{
    uint32_t expected = 0;
    __atomic_compare_exchange_n(cell, &expected, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

}  // extern "C"
