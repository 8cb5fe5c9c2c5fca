/* The three bounded queues of queue.h. SPSC is a plain pointer ring whose
 * two cursors have one writer each. MPSC and MPMC share one sequence-ring
 * engine (producers reserve by compare-and-swap on Tail and publish a slot's
 * sequence after its item) and differ only in how consumers advance Head.
 * Every call first checks the record, since it lives in caller storage. */
#include <tuz/queue.h>
#include <tuz/memory.h>

#include <cstring>

#include "core/error_internal.h"

namespace {

/* Spin hint for busy retries: never a yield or a sleep. */
inline void cpuPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

inline uint32_t load(const xatomic32 &a, int order) { return __atomic_load_n(&a.Value, order); }
inline void store(xatomic32 &a, uint32_t v, int order) { __atomic_store_n(&a.Value, v, order); }
/* On failure `expected` holds the current value. */
inline bool swap(xatomic32 &a, uint32_t &expected, uint32_t desired)
{
    return __atomic_compare_exchange_n(&a.Value, &expected, desired, true, __ATOMIC_RELAXED,
                                       __ATOMIC_RELAXED);
}

/* What differs between the three records: the ring's element, where the ring
 * pointer lives and the smallest capacity. */
template <class Q>
struct Kind;

template <>
struct Kind<xspscqueue> {
    using Elem = ptr;
    static constexpr size_t kMinimum = 1;
    static Elem *ring(const xspscqueue *q) { return q->Items; }
    static void setRing(xspscqueue *q, Elem *ring) { q->Items = ring; }
};

template <>
struct Kind<xmpscqueue> {
    using Elem = xqueueslot;
    static constexpr size_t kMinimum = 2;
    static constexpr bool kManyConsumers = false;
    static Elem *ring(const xmpscqueue *q) { return q->Slots; }
    static void setRing(xmpscqueue *q, Elem *ring) { q->Slots = ring; }
};

template <>
struct Kind<xmpmcqueue> {
    using Elem = xqueueslot;
    static constexpr size_t kMinimum = 2;
    static constexpr bool kManyConsumers = true;
    static Elem *ring(const xmpmcqueue *q) { return q->Slots; }
    static void setRing(xmpmcqueue *q, Elem *ring) { q->Slots = ring; }
};

template <class Q>
using Elem = typename Kind<Q>::Elem;

constexpr xqueuebatchresult batch(xqueueresult r, size_t n) { return xqueuebatchresult{ r, n }; }

template <class Q>
bool capacityValid(size_t capacity)
{
    return capacity >= Kind<Q>::kMinimum && capacity <= TUZ_QUEUE_MAX_CAPACITY &&
           (capacity & (capacity - 1)) == 0;
}

bool aligned8(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 7u) == 0; }

/* The record's invariants: NULL is ARGUMENT, anything else broken is STATE. */
template <class Q>
bool valid(const Q *q)
{
    if (!q) {
        tuzRaiseArgument();
        return false;
    }
    const Elem<Q> *ring = Kind<Q>::ring(q);
    size_t capacity = q->Capacity;
    if (!ring || !aligned8(ring) || (q->Allocation && q->Allocation != ring) ||
        !capacityValid<Q>(capacity) || q->Mask != capacity - 1 ||
        tuzMemRangesOverlap(ring, capacity * sizeof(Elem<Q>), q, sizeof *q)) {
        tuzRaiseState();
        return false;
    }
    return true;
}

/* A caller array of `count` pointers: present, 8-aligned, clear of the queue
 * and its ring. */
template <class Q>
bool arrayUsable(const Q *q, const void *items, size_t count)
{
    size_t bytes;
    if (!items || !aligned8(items) || __builtin_mul_overflow(count, sizeof(ptr), &bytes) ||
        !tuzMemRangeValid(items, bytes) || tuzMemRangesOverlap(items, bytes, q, sizeof *q) ||
        tuzMemRangesOverlap(items, bytes, Kind<Q>::ring(q), q->Capacity * sizeof(Elem<Q>))) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

void resetRing(ptr *items, size_t capacity) { memset(items, 0, capacity * sizeof(ptr)); }

void resetRing(xqueueslot *slots, size_t capacity)
{
    for (size_t i = 0; i < capacity; ++i) {
        store(slots[i].Sequence, static_cast<uint32_t>(i), __ATOMIC_RELAXED);
        slots[i].Item = nullptr;
    }
}

template <class Q>
void adopt(Q *q, Elem<Q> *ring, size_t capacity, bool owned)
{
    memset(q, 0, sizeof *q);
    Kind<Q>::setRing(q, ring);
    q->Allocation = owned ? ring : nullptr;
    q->Capacity = capacity;
    q->Mask = capacity - 1;
    resetRing(ring, capacity);
}

template <class Q>
bool init(Q *q, size_t minimum)
{
    if (!q) {
        tuzRaiseArgument();
        return false;
    }
    memset(q, 0, sizeof *q);
    size_t capacity = tuzQueueCapacity(minimum);
    if (!capacity)
        return false;
    if (capacity < Kind<Q>::kMinimum)
        capacity = Kind<Q>::kMinimum;
    size_t bytes;
    if (__builtin_mul_overflow(capacity, sizeof(Elem<Q>), &bytes)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    auto *ring = static_cast<Elem<Q> *>(tuzMallocAt(bytes, TUZ_HERE));
    if (!ring)
        return false;
    adopt(q, ring, capacity, true);
    return true;
}

template <class Q>
bool initBuffer(Q *q, Elem<Q> *ring, size_t capacity)
{
    if (!q) {
        tuzRaiseArgument();
        return false;
    }
    size_t bytes;
    if (__builtin_mul_overflow(capacity, sizeof(Elem<Q>), &bytes)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    if (!ring || !aligned8(ring) || !capacityValid<Q>(capacity) || !tuzMemRangeValid(ring, bytes) ||
        tuzMemRangesOverlap(ring, bytes, q, sizeof *q)) {
        tuzRaiseArgument();
        return false;
    }
    adopt(q, ring, capacity, false);
    return true;
}

/* Queue objects of Create start a cache span and fill whole spans, so that
 * no cursor shares a line with the heap around them. The allocation's start
 * is kept in the word before the object. */
constexpr size_t kSpan = TUZ_QUEUE_CACHE_SPAN;

template <class Q>
Q *create(size_t minimum)
{
    constexpr size_t kBytes = (sizeof(Q) + kSpan - 1) / kSpan * kSpan + kSpan + sizeof(void *);
    auto *raw = static_cast<uint8_t *>(tuzMallocAt(kBytes, TUZ_HERE));
    if (!raw)
        return nullptr;
    uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + sizeof(void *) + kSpan - 1) & ~(uintptr_t{ kSpan } - 1);
    auto *q = reinterpret_cast<Q *>(at);
    memcpy(reinterpret_cast<uint8_t *>(q) - sizeof(void *), &raw, sizeof raw);
    if (!init(q, minimum)) {
        tuzFree(raw);
        return nullptr;
    }
    return q;
}

template <class Q>
bool unit(Q *q)
{
    if (!valid(q))
        return false;
    tuzFree(q->Allocation); // never the items
    memset(q, 0, sizeof *q);
    return true;
}

template <class Q>
void destroy(Q *q)
{
    if (!q || !unit(q))
        return;
    void *raw;
    memcpy(&raw, reinterpret_cast<uint8_t *>(q) - sizeof(void *), sizeof raw);
    tuzFree(raw);
}

/* Head is read before Tail: Tail never falls behind a Head read earlier. */
template <class Q>
size_t used(const Q *q)
{
    uint32_t head = load(q->Head.Position, __ATOMIC_ACQUIRE);
    uint32_t tail = load(q->Tail.Position, __ATOMIC_ACQUIRE);
    size_t n = tail - head;
    return n < q->Capacity ? n : q->Capacity;
}

template <class Q>
size_t count(const Q *q)
{
    return valid(q) ? used(q) : 0;
}

template <class Q>
void markClosed(Q *q)
{
    if (valid(q))
        store(q->Closed, 1, __ATOMIC_RELEASE);
}

template <class Q>
bool isClosed(const Q *q)
{
    return valid(q) && load(q->Closed, __ATOMIC_ACQUIRE) != 0;
}

template <class Q>
bool isDrained(const Q *q)
{
    return valid(q) && load(q->Closed, __ATOMIC_ACQUIRE) != 0 && used(q) == 0;
}

/* Caller-exclusive: refuses a queue that still holds positions. */
template <class Q>
bool reset(Q *q)
{
    if (!valid(q))
        return false;
    if (load(q->Tail.Position, __ATOMIC_ACQUIRE) != load(q->Head.Position, __ATOMIC_ACQUIRE)) {
        tuzRaiseAgain();
        return false;
    }
    resetRing(Kind<Q>::ring(q), q->Capacity);
    store(q->Tail.Position, 0, __ATOMIC_RELAXED);
    store(q->Head.Position, 0, __ATOMIC_RELAXED);
    store(q->Closed, 0, __ATOMIC_RELEASE);
    return true;
}

/* ---- SPSC: one writer per cursor, no sequences ---- */

xqueueresult spscPush(xspscqueue *q, const ptr *items, size_t n, size_t *pushed)
{
    *pushed = 0;
    if (load(q->Closed, __ATOMIC_ACQUIRE))
        return XQUEUE_CLOSED;
    uint32_t tail = load(q->Tail.Position, __ATOMIC_RELAXED);
    uint32_t head = load(q->Head.Position, __ATOMIC_ACQUIRE);
    size_t busy = static_cast<uint32_t>(tail - head);
    if (busy > q->Capacity) {
        tuzRaiseState();
        return XQUEUE_ERROR;
    }
    size_t room = q->Capacity - busy;
    if (room == 0)
        return XQUEUE_FULL;
    if (n > room)
        n = room;
    for (size_t i = 0; i < n; ++i)
        q->Items[(tail + i) & q->Mask] = items[i];
    store(q->Tail.Position, static_cast<uint32_t>(tail + n), __ATOMIC_RELEASE);
    *pushed = n;
    return XQUEUE_OK;
}

xqueueresult spscPop(xspscqueue *q, ptr *out, size_t n, size_t *popped)
{
    *popped = 0;
    uint32_t head = load(q->Head.Position, __ATOMIC_RELAXED);
    uint32_t tail = load(q->Tail.Position, __ATOMIC_ACQUIRE);
    if (tail == head) {
        if (!load(q->Closed, __ATOMIC_ACQUIRE))
            return XQUEUE_EMPTY;
        // A push may have landed between the two reads.
        tail = load(q->Tail.Position, __ATOMIC_ACQUIRE);
        if (tail == head)
            return XQUEUE_CLOSED;
    }
    size_t busy = static_cast<uint32_t>(tail - head);
    if (busy > q->Capacity) {
        tuzRaiseState();
        return XQUEUE_ERROR;
    }
    if (n > busy)
        n = busy;
    for (size_t i = 0; i < n; ++i) {
        ptr *entry = &q->Items[(head + i) & q->Mask];
        out[i] = *entry;
        *entry = nullptr;
    }
    store(q->Head.Position, static_cast<uint32_t>(head + n), __ATOMIC_RELEASE);
    *popped = n;
    return XQUEUE_OK;
}

/* ---- sequence rings (MPSC, MPMC) ---- */

inline int32_t distance(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

/* Reserves up to n consecutive free positions (n >= 1), stores the items and
 * publishes their sequences in order. */
template <class Q>
xqueueresult seqPush(Q *q, const ptr *items, size_t n, size_t *pushed)
{
    *pushed = 0;
    xqueueslot *ring = q->Slots;
    size_t mask = q->Mask;
    if (n > q->Capacity)
        n = q->Capacity;
    uint32_t pos = load(q->Tail.Position, __ATOMIC_RELAXED);
    for (;;) {
        if (load(q->Closed, __ATOMIC_ACQUIRE))
            return XQUEUE_CLOSED;
        int32_t d = distance(load(ring[pos & mask].Sequence, __ATOMIC_ACQUIRE), pos);
        if (d < 0)
            return XQUEUE_FULL;
        if (d > 0) {
            // Another producer moved Tail on.
            cpuPause();
            pos = load(q->Tail.Position, __ATOMIC_RELAXED);
            continue;
        }
        size_t room = 1;
        while (room < n &&
               load(ring[(pos + room) & mask].Sequence, __ATOMIC_ACQUIRE) == static_cast<uint32_t>(pos + room))
            ++room;
        if (swap(q->Tail.Position, pos, static_cast<uint32_t>(pos + room))) {
            // The reserved slots cannot change: only the owner of a position
            // publishes it.
            for (size_t i = 0; i < room; ++i) {
                xqueueslot &slot = ring[(pos + i) & mask];
                slot.Item = items[i];
                store(slot.Sequence, static_cast<uint32_t>(pos + i + 1), __ATOMIC_RELEASE);
            }
            *pushed = room;
            return XQUEUE_OK;
        }
        cpuPause();
    }
}

/* Nothing to take at pos: EMPTY, or CLOSED once the queue is closed and both
 * cursors meet. A reserved push still being published reads as EMPTY. */
template <class Q>
xqueueresult seqNothing(Q *q, uint32_t pos, uint32_t seq, bool *retry)
{
    *retry = false;
    if (!load(q->Closed, __ATOMIC_ACQUIRE))
        return XQUEUE_EMPTY;
    if (load(q->Slots[pos & q->Mask].Sequence, __ATOMIC_ACQUIRE) != seq ||
        load(q->Head.Position, __ATOMIC_ACQUIRE) != pos) {
        *retry = true;
        return XQUEUE_EMPTY;
    }
    return load(q->Tail.Position, __ATOMIC_ACQUIRE) == pos ? XQUEUE_CLOSED : XQUEUE_EMPTY;
}

/* Takes up to n consecutive full slots from Head (n >= 1). */
template <class Q>
xqueueresult seqPop(Q *q, ptr *out, size_t n, size_t *popped)
{
    *popped = 0;
    xqueueslot *ring = q->Slots;
    size_t mask = q->Mask;
    size_t capacity = q->Capacity;
    if (n > capacity)
        n = capacity;
    uint32_t pos = load(q->Head.Position, __ATOMIC_RELAXED);
    for (;;) {
        uint32_t seq = load(ring[pos & mask].Sequence, __ATOMIC_ACQUIRE);
        int32_t d = distance(seq, pos + 1);
        if (d < 0) {
            bool retry;
            xqueueresult r = seqNothing(q, pos, seq, &retry);
            if (!retry)
                return r;
            pos = load(q->Head.Position, __ATOMIC_RELAXED);
            continue;
        }
        if (d > 0) {
            if (!Kind<Q>::kManyConsumers) {
                // The slot was emptied ahead of the only consumer.
                tuzRaiseState();
                return XQUEUE_ERROR;
            }
            cpuPause();
            pos = load(q->Head.Position, __ATOMIC_RELAXED);
            continue;
        }
        size_t full = 1;
        while (full < n &&
               load(ring[(pos + full) & mask].Sequence, __ATOMIC_ACQUIRE) == static_cast<uint32_t>(pos + full + 1))
            ++full;
        if (Kind<Q>::kManyConsumers) {
            if (!swap(q->Head.Position, pos, static_cast<uint32_t>(pos + full))) {
                cpuPause();
                continue;
            }
        }
        for (size_t i = 0; i < full; ++i) {
            xqueueslot &slot = ring[(pos + i) & mask];
            out[i] = slot.Item;
            slot.Item = nullptr;
            store(slot.Sequence, static_cast<uint32_t>(pos + i + capacity), __ATOMIC_RELEASE);
        }
        if (!Kind<Q>::kManyConsumers)
            store(q->Head.Position, static_cast<uint32_t>(pos + full), __ATOMIC_RELEASE);
        *popped = full;
        return XQUEUE_OK;
    }
}

xqueueresult pushSome(xspscqueue *q, const ptr *items, size_t n, size_t *done) { return spscPush(q, items, n, done); }
xqueueresult popSome(xspscqueue *q, ptr *out, size_t n, size_t *done) { return spscPop(q, out, n, done); }
template <class Q>
xqueueresult pushSome(Q *q, const ptr *items, size_t n, size_t *done) { return seqPush(q, items, n, done); }
template <class Q>
xqueueresult popSome(Q *q, ptr *out, size_t n, size_t *done) { return seqPop(q, out, n, done); }

template <class Q>
xqueueresult tryPush(Q *q, ptr item)
{
    if (!valid(q))
        return XQUEUE_ERROR;
    size_t done;
    return pushSome(q, &item, 1, &done);
}

template <class Q>
xqueueresult tryPop(Q *q, ptr *out)
{
    if (!valid(q) || !arrayUsable(q, out, 1))
        return XQUEUE_ERROR;
    ptr item = nullptr;
    size_t done;
    xqueueresult r = popSome(q, &item, 1, &done);
    *out = item;
    return r;
}

template <class Q>
xqueuebatchresult pushBatch(Q *q, const ptr *items, size_t n)
{
    if (!valid(q))
        return batch(XQUEUE_ERROR, 0);
    if (n == 0)
        return batch(XQUEUE_OK, 0);
    if (!arrayUsable(q, items, n))
        return batch(XQUEUE_ERROR, 0);
    size_t done;
    xqueueresult r = pushSome(q, items, n, &done);
    return batch(r, done);
}

template <class Q>
xqueuebatchresult popBatch(Q *q, ptr *out, size_t n)
{
    if (!valid(q))
        return batch(XQUEUE_ERROR, 0);
    if (n == 0)
        return batch(XQUEUE_OK, 0);
    if (!arrayUsable(q, out, n))
        return batch(XQUEUE_ERROR, 0);
    size_t done;
    xqueueresult r = popSome(q, out, n, &done);
    return batch(r, done);
}

template <class Q>
size_t drain(Q *q, xqueuedrainfn fn, ptr context)
{
    if (!valid(q))
        return 0;
    size_t n = 0;
    for (;;) {
        ptr item;
        size_t done;
        if (popSome(q, &item, 1, &done) != XQUEUE_OK)
            return n;
        ++n;
        if (fn)
            fn(item, context);
    }
}

} // namespace

extern "C" {

size_t tuzQueueCapacity(size_t minimum)
{
    if (minimum == 0) {
        tuzRaiseArgument();
        return 0;
    }
    if (minimum > TUZ_QUEUE_MAX_CAPACITY) {
        tuzRaiseSizeOverflow();
        return 0;
    }
    size_t capacity = 1;
    while (capacity < minimum)
        capacity <<= 1;
    return capacity;
}

bool tuzSPSCQueueInit(xspscqueue *queue, size_t minimum) { return init(queue, minimum); }
bool tuzSPSCQueueInitBuffer(xspscqueue *queue, ptr *ring, size_t capacity) { return initBuffer(queue, ring, capacity); }
xspscqueue *tuzSPSCQueueCreate(size_t minimum) { return create<xspscqueue>(minimum); }
void tuzSPSCQueueUnit(xspscqueue *queue) { unit(queue); }
void tuzSPSCQueueDestroy(xspscqueue *queue) { destroy(queue); }
xqueueresult tuzSPSCQueueTryPush(xspscqueue *queue, ptr item) { return tryPush(queue, item); }
xqueuebatchresult tuzSPSCQueuePushBatch(xspscqueue *queue, const ptr *items, size_t count) { return pushBatch(queue, items, count); }
xqueueresult tuzSPSCQueueTryPop(xspscqueue *queue, ptr *out) { return tryPop(queue, out); }
xqueuebatchresult tuzSPSCQueuePopBatch(xspscqueue *queue, ptr *items, size_t capacity) { return popBatch(queue, items, capacity); }
size_t tuzSPSCQueueCount(const xspscqueue *queue) { return count(queue); }
void tuzSPSCQueueClose(xspscqueue *queue) { markClosed(queue); }
bool tuzSPSCQueueIsClosed(const xspscqueue *queue) { return isClosed(queue); }
bool tuzSPSCQueueIsDrained(const xspscqueue *queue) { return isDrained(queue); }
size_t tuzSPSCQueueDrain(xspscqueue *queue, xqueuedrainfn fn, ptr context) { return drain(queue, fn, context); }
bool tuzSPSCQueueReset(xspscqueue *queue) { return reset(queue); }

bool tuzMPSCQueueInit(xmpscqueue *queue, size_t minimum) { return init(queue, minimum); }
bool tuzMPSCQueueInitBuffer(xmpscqueue *queue, xqueueslot *ring, size_t capacity) { return initBuffer(queue, ring, capacity); }
xmpscqueue *tuzMPSCQueueCreate(size_t minimum) { return create<xmpscqueue>(minimum); }
void tuzMPSCQueueUnit(xmpscqueue *queue) { unit(queue); }
void tuzMPSCQueueDestroy(xmpscqueue *queue) { destroy(queue); }
xqueueresult tuzMPSCQueueTryPush(xmpscqueue *queue, ptr item) { return tryPush(queue, item); }
xqueuebatchresult tuzMPSCQueuePushBatch(xmpscqueue *queue, const ptr *items, size_t count) { return pushBatch(queue, items, count); }
xqueueresult tuzMPSCQueueTryPop(xmpscqueue *queue, ptr *out) { return tryPop(queue, out); }
xqueuebatchresult tuzMPSCQueuePopBatch(xmpscqueue *queue, ptr *items, size_t capacity) { return popBatch(queue, items, capacity); }
size_t tuzMPSCQueueCount(const xmpscqueue *queue) { return count(queue); }
void tuzMPSCQueueClose(xmpscqueue *queue) { markClosed(queue); }
bool tuzMPSCQueueIsClosed(const xmpscqueue *queue) { return isClosed(queue); }
bool tuzMPSCQueueIsDrained(const xmpscqueue *queue) { return isDrained(queue); }
size_t tuzMPSCQueueDrain(xmpscqueue *queue, xqueuedrainfn fn, ptr context) { return drain(queue, fn, context); }
bool tuzMPSCQueueReset(xmpscqueue *queue) { return reset(queue); }

bool tuzMPMCQueueInit(xmpmcqueue *queue, size_t minimum) { return init(queue, minimum); }
bool tuzMPMCQueueInitBuffer(xmpmcqueue *queue, xqueueslot *ring, size_t capacity) { return initBuffer(queue, ring, capacity); }
xmpmcqueue *tuzMPMCQueueCreate(size_t minimum) { return create<xmpmcqueue>(minimum); }
void tuzMPMCQueueUnit(xmpmcqueue *queue) { unit(queue); }
void tuzMPMCQueueDestroy(xmpmcqueue *queue) { destroy(queue); }
xqueueresult tuzMPMCQueueTryPush(xmpmcqueue *queue, ptr item) { return tryPush(queue, item); }
xqueuebatchresult tuzMPMCQueuePushBatch(xmpmcqueue *queue, const ptr *items, size_t count) { return pushBatch(queue, items, count); }
xqueueresult tuzMPMCQueueTryPop(xmpmcqueue *queue, ptr *out) { return tryPop(queue, out); }
xqueuebatchresult tuzMPMCQueuePopBatch(xmpmcqueue *queue, ptr *items, size_t capacity) { return popBatch(queue, items, capacity); }
size_t tuzMPMCQueueCount(const xmpmcqueue *queue) { return count(queue); }
void tuzMPMCQueueClose(xmpmcqueue *queue) { markClosed(queue); }
bool tuzMPMCQueueIsClosed(const xmpmcqueue *queue) { return isClosed(queue); }
bool tuzMPMCQueueIsDrained(const xmpmcqueue *queue) { return isDrained(queue); }
size_t tuzMPMCQueueDrain(xmpmcqueue *queue, xqueuedrainfn fn, ptr context) { return drain(queue, fn, context); }
bool tuzMPMCQueueReset(xmpmcqueue *queue) { return reset(queue); }

} // extern "C"
