/* The heap core under tuzMalloc and friends: 64 size classes of 16-byte steps
 * carved from never-returned chunks, a per-thread cache in front of the
 * global class lists, direct backend blocks above 1024 bytes, and the table of
 * live blocks that lets frees recognise foreign pointers and double frees.
 * The public shells are in memory.cpp; debug, statistics and budget hooks are
 * in memory_debug.cpp, memory_stats.cpp and memory_budget.cpp. */
#define TUZ_MEMORY_DECLARATIONS_ONLY
#include "core_internal.h"
#include "error_internal.h"
#include "memory_internal.h"
#include "spin_internal.h"

#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

using namespace tuz::mem;

namespace {

constexpr uint32_t kGuardK1 = 0xA5C3E18Fu;
constexpr uint32_t kGuardK2 = 0x3C96D2B7u;

constexpr size_t kChunkHeaderSize = 32;
constexpr size_t kBucketCount = 4096;
/* The live table is locked per stripe of buckets so that threads allocating
 * different blocks do not serialise on one word; the debug counters, the ring
 * and the quarantine keep their single debug spin word. */
constexpr size_t kStripeCount = 64;
constexpr uint32_t kCacheRefill = 16;
constexpr uint32_t kCacheLimit = 32;
constexpr uint32_t kCacheSpill = 17;

struct alignas(64) ClassList {
    std::atomic<uint32_t> spin{0};
    void *head = nullptr;
    uint32_t freeCount = 0;
    uint32_t chunkCount = 0;
};

struct ChunkHeader {
    ChunkHeader *next;
    void *raw;
    uint16_t cls;
    uint16_t reserved;
    uint16_t count;
};
static_assert(sizeof(ChunkHeader) <= kChunkHeaderSize, "chunk header fits in 32 bytes");

struct Cache {
    void *heads[kClassCount];
    uint16_t counts[kClassCount];
};

struct alignas(64) Stripe {
    std::atomic<uint32_t> spin{0};
    /* Blocks in this stripe's buckets; written under the spin word. */
    std::atomic<size_t> live{0};
};

ClassList gLists[kClassCount];
std::atomic<uint32_t> gChunkSpin{0};
ChunkHeader *gChunks = nullptr;
uint8_t gClassOf[kClassCutoff + 1];
std::atomic<uint32_t> gSetupWord{0};

ptr defaultAlloc(ptr, size_t size) { return malloc(size); }
ptr defaultRealloc(ptr, ptr memory, size_t size) { return realloc(memory, size); }
void defaultFree(ptr, ptr memory) { free(memory); }

std::atomic<uint32_t> gAllocSpin{0};
xallocator gAllocator = {nullptr, defaultAlloc, defaultRealloc, defaultFree};
bool gBackendUsed = false;

Stripe gStripes[kStripeCount];
tuzheapheader *gBuckets[kBucketCount];

inline size_t bucketOf(const void *p)
{
    uint64_t v = reinterpret_cast<uintptr_t>(p);
    uint64_t h = ((v >> 4) ^ (v >> 15)) * 0x9E3779B1ull;
    h ^= h >> 16;
    return static_cast<size_t>(h & (kBucketCount - 1));
}
inline Stripe &stripeOf(size_t bucket) { return gStripes[bucket & (kStripeCount - 1)]; }

inline void *&linkOf(void *user) { return *static_cast<void **>(user); }

inline size_t strideOf(size_t cls) { return cls * 16 + 128; }
inline size_t chunkCountOf(size_t cls)
{
    size_t n = 4096 / strideOf(cls);
    return n < 8 ? 8 : n;
}

/* ---- per-fiber cache ---- */

/* The cache lives in a fiber slot (retirement order 2) whose destructor
 * flushes it; a second slot (order 3) marks a fiber whose cache is gone so
 * that late frees go straight to the global lists. A thread's own slot table
 * is cleared after its destructors ran, so the thread keeps its marker here. */
tuzslotrecord gCacheSlot;
tuzslotrecord gExitingSlot;
volatile uint32_t gCacheSetup = TUZ_SETUP_NONE;
thread_local bool tThreadExiting = false;

void cacheRetire(ptr value);

bool cacheSlotsReady()
{
    return tuzSetupOnce(&gCacheSetup, [] {
               if (tuzThreadSlotAlloc(&gCacheSlot, cacheRetire, 2, true) < 0)
                   return false;
               if (tuzThreadSlotAlloc(&gExitingSlot, nullptr, 3, true) < 0) {
                   tuzThreadSlotFree(&gCacheSlot);
                   return false;
               }
               return true;
           }) == TUZ_SETUP_READY;
}

Cache *cacheGet()
{
    if (!cacheSlotsReady())
        return nullptr;
    auto *c = static_cast<Cache *>(tuzThreadSlotGet(&gCacheSlot));
    if (c)
        return c;
    if (tuzThreadSlotGet(&gExitingSlot) || (tThreadExiting && !tuzPlatformFlsCurrent()))
        return nullptr;
    c = static_cast<Cache *>(tuzBackendAlloc(sizeof(Cache)));
    if (!c)
        return nullptr;
    memset(c, 0, sizeof(Cache));
    if (!tuzThreadSlotSet(&gCacheSlot, c)) {
        tuzBackendFree(c);
        return nullptr;
    }
    return c;
}

void spliceGlobal(size_t cls, void *first, void *last, uint32_t n)
{
    ClassList &l = gLists[cls];
    SpinGuard g(l.spin);
    linkOf(last) = l.head;
    l.head = first;
    l.freeCount += n;
}

/* Fiber end: every cached list goes back to its global list. */
void cacheRetire(ptr value)
{
    tuzThreadSlotSet(&gExitingSlot, reinterpret_cast<ptr>(uintptr_t(1)));
    if (!tuzPlatformFlsCurrent())
        tThreadExiting = true;
    auto *c = static_cast<Cache *>(value);
    for (size_t cls = 0; cls < kClassCount; ++cls) {
        void *first = c->heads[cls];
        if (!first)
            continue;
        void *last = first;
        uint32_t n = 1;
        while (linkOf(last)) {
            last = linkOf(last);
            ++n;
        }
        spliceGlobal(cls, first, last, n);
    }
    tuzBackendFree(c);
}

void *popGlobal(size_t cls)
{
    ClassList &l = gLists[cls];
    SpinGuard g(l.spin);
    void *b = l.head;
    if (b) {
        l.head = linkOf(b);
        --l.freeCount;
    }
    return b;
}

void *popCached(Cache *c, size_t cls)
{
    void *b = c->heads[cls];
    if (!b) {
        ClassList &l = gLists[cls];
        uint32_t n = 0;
        {
            SpinGuard g(l.spin);
            void *first = l.head;
            void *last = nullptr;
            for (void *x = first; x && n < kCacheRefill; x = linkOf(x)) {
                last = x;
                ++n;
            }
            if (n) {
                l.head = linkOf(last);
                l.freeCount -= n;
                linkOf(last) = nullptr;
                b = first;
            }
        }
        if (!b)
            return nullptr;
        c->counts[cls] = static_cast<uint16_t>(n);
    }
    c->heads[cls] = linkOf(b);
    --c->counts[cls];
    return b;
}

void pushFreed(size_t cls, void *user)
{
    Cache *c = cacheGet();
    if (!c) {
        spliceGlobal(cls, user, user, 1);
        return;
    }
    linkOf(user) = c->heads[cls];
    c->heads[cls] = user;
    if (++c->counts[cls] <= kCacheLimit)
        return;
    // The most recently freed blocks go to the global list; the oldest stay.
    void *first = user;
    void *last = first;
    for (uint32_t i = 1; i < kCacheSpill; ++i)
        last = linkOf(last);
    c->heads[cls] = linkOf(last);
    c->counts[cls] = static_cast<uint16_t>(c->counts[cls] - kCacheSpill);
    spliceGlobal(cls, first, last, kCacheSpill);
}

/* A new chunk of class cls: block 0 is returned, the rest go to the global list. */
void *carveChunk(size_t cls)
{
    size_t stride = strideOf(cls);
    size_t count = chunkCountOf(cls);
    void *raw = tuzBackendAlloc(count * stride + 47);
    if (!raw) {
        tuzRaiseMemory();
        return nullptr;
    }
    uintptr_t r = reinterpret_cast<uintptr_t>(raw);
    if (r > UINTPTR_MAX - 15) {
        tuzBackendFree(raw);
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    auto *chunk = reinterpret_cast<ChunkHeader *>((r + 15) & ~uintptr_t(15));
    memset(chunk, 0, kChunkHeaderSize);
    chunk->raw = raw;
    chunk->cls = static_cast<uint16_t>(cls);
    chunk->count = static_cast<uint16_t>(count);
    uint8_t *base = reinterpret_cast<uint8_t *>(chunk) + kChunkHeaderSize;
    for (size_t i = 0; i < count; ++i) {
        auto *h = reinterpret_cast<tuzheapheader *>(base + i * stride);
        memset(h, 0, sizeof(tuzheapheader));
        h->magic = kMagic;
        h->cls = static_cast<uint16_t>(cls);
        h->kind = kKindPooled;
        linkOf(userOf(h)) = i + 1 < count ? userOf(reinterpret_cast<tuzheapheader *>(base + (i + 1) * stride)) : nullptr;
    }
    {
        SpinGuard g(gChunkSpin);
        chunk->next = gChunks;
        gChunks = chunk;
    }
    void *first = base + sizeof(tuzheapheader);
    void *second = base + stride + sizeof(tuzheapheader);
    void *last = base + (count - 1) * stride + sizeof(tuzheapheader);
    {
        ClassList &l = gLists[cls];
        SpinGuard g(l.spin);
        linkOf(last) = l.head;
        l.head = second;
        l.freeCount += static_cast<uint32_t>(count - 1);
        ++l.chunkCount;
    }
    return first;
}

/* Freed pooled block found by its address inside a chunk. */
tuzheapheader *chunkFind(const void *p)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    SpinGuard g(gChunkSpin);
    for (ChunkHeader *c = gChunks; c; c = c->next) {
        uintptr_t start = reinterpret_cast<uintptr_t>(c) + 128;
        size_t stride = strideOf(c->cls);
        if (v < start || v >= start + c->count * stride)
            continue;
        if ((v - start) % stride != 0)
            return nullptr;
        return headerOf(p);
    }
    return nullptr;
}

/* Looks p up in its live-table bucket; the caller holds the bucket's stripe. */
tuzheapheader *bucketFind(size_t bucket, const void *p)
{
    for (tuzheapheader *x = gBuckets[bucket]; x; x = x->next)
        if (userOf(x) == p)
            return x;
    return nullptr;
}

void bucketUnlink(size_t bucket, tuzheapheader *h)
{
    if (h->prev)
        h->prev->next = h->next;
    else
        gBuckets[bucket] = h->next;
    if (h->next)
        h->next->prev = h->prev;
    h->prev = h->next = nullptr;
}

uint32_t stateOf(tuzheapheader *h)
{
    SpinGuard g(stripeOf(bucketOf(userOf(h))).spin);
    return h->state;
}

/* A block that is not live: in the quarantine or a freed pooled block. */
tuzheapheader *findNotLive(const void *p)
{
    tuzheapheader *h = chunkFind(p);
    if (h && headerValid(h))
        return h;
    h = headerOf(p);
    // Only a pointer the quarantine holds may be read as a header here.
    return debugQuarantineContains(h) ? h : nullptr;
}

/* Kept out of line so the fill is a call to the C library's memset rather
 * than an inlined string instruction with a slow start-up. */
__attribute__((noinline)) void fillBytes(void *p, uint8_t value, size_t n) { memset(p, value, n); }

void registerBlock(tuzheapheader *h, cstr file, uint32_t line)
{
    bool tracked = debugActive();
    writeGuards(h);
    h->allocFile = file;
    h->allocLine = line;
    h->state = tracked ? (kStateLive | kStateTracked) : kStateLive;
    size_t b = bucketOf(userOf(h));
    {
        Stripe &s = stripeOf(b);
        SpinGuard g(s.spin);
        h->prev = nullptr;
        h->next = gBuckets[b];
        if (h->next)
            h->next->prev = h;
        gBuckets[b] = h;
        s.live.store(s.live.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    if (tracked)
        debugOnRegister(h);
}

/* Tracked freed pooled block handed out again: its bytes must still read 0xDD. */
/* A tracked freed pooled block handed out again: checks in the same pass
 * that bytes 8 .. capacity + 4 still read 0xDD (the first 8 held the free-list
 * link) and fills 0 .. capacity + 4 with the new fill byte. Returns false when
 * the block was written after it was freed. */
bool checkFreedAndFill(uint8_t *u, size_t capacity, uint8_t fill)
{
    const __m128i freed = _mm_set1_epi8(static_cast<char>(kFillFreed));
    const __m128i value = _mm_set1_epi8(static_cast<char>(fill));
    // The first 16 bytes: only the upper 8 are checked.
    __m128i diff = _mm_and_si128(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(u)), freed),
                                 _mm_set_epi64x(-1, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(u), value);
    for (size_t i = 16; i < capacity; i += 16) {
        auto *p = reinterpret_cast<__m128i *>(u + i);
        diff = _mm_or_si128(diff, _mm_xor_si128(_mm_loadu_si128(p), freed));
        _mm_storeu_si128(p, value);
    }
    uint32_t tail;
    memcpy(&tail, u + capacity, 4);
    const uint32_t freedWord = 0x01010101u * kFillFreed;
    memset(u + capacity, fill, 4);
    return tail == freedWord && _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xFFFF;
}

void misuseFree(const void *p, cstr file, uint32_t line)
{
    tuzheapheader *h = findNotLive(p);
    if (!h) {
        if (debugActive())
            debugRecordMisuse(XMEMDEBUG_INVALID_FREE, p, 0, file, line);
        tuzRaiseArgument();
        return;
    }
    if ((stateOf(h) & kStateTracked) || debugActive())
        debugRecordMisuse(XMEMDEBUG_DOUBLE_FREE, p, static_cast<size_t>(h->size), file, line);
    tuzRaiseState();
}

}  // namespace

namespace tuz::mem {

uint32_t headGuardFor(const void *user)
{
    uint64_t v = reinterpret_cast<uintptr_t>(user);
    return static_cast<uint32_t>(v >> 32) ^ static_cast<uint32_t>(v) ^ kGuardK1;
}

uint32_t tailGuardFor(const void *user, uint64_t size)
{
    uint64_t v = reinterpret_cast<uintptr_t>(user);
    uint32_t f = static_cast<uint32_t>(v >> 32) ^ static_cast<uint32_t>(v);
    return f ^ static_cast<uint32_t>(size) ^ static_cast<uint32_t>(size >> 32) ^ kGuardK2;
}

void writeGuards(tuzheapheader *h)
{
    uint8_t *u = userOf(h);
    h->headGuard = headGuardFor(u);
    uint32_t tail = tailGuardFor(u, h->size);
    memcpy(u + h->size, &tail, 4);
}

bool headGuardIntact(const tuzheapheader *h) { return h->headGuard == headGuardFor(h + 1); }

bool tailGuardIntact(const tuzheapheader *h)
{
    uint32_t tail;
    memcpy(&tail, reinterpret_cast<const uint8_t *>(h + 1) + h->size, 4);
    return tail == tailGuardFor(h + 1, h->size);
}

void heapSetup()
{
    if (gSetupWord.load(std::memory_order_acquire) == 2)
        return;
    uint32_t expected = 0;
    if (gSetupWord.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        for (auto &l : gLists)
            l.spin.store(0, std::memory_order_relaxed);
        gChunkSpin.store(0, std::memory_order_relaxed);
        gClassOf[0] = 0;
        for (size_t s = 1; s <= kClassCutoff; ++s)
            gClassOf[s] = static_cast<uint8_t>((s - 1) >> 4);
        gSetupWord.store(2, std::memory_order_release);
        return;
    }
    while (gSetupWord.load(std::memory_order_acquire) != 2)
        yieldThread();
}

size_t liveTableCount()
{
    size_t n = 0;
    for (auto &s : gStripes)
        n += s.live.load(std::memory_order_acquire);
    return n;
}

size_t liveTableCopyTracked(xmemdebugallocation *out, size_t capacity)
{
    for (auto &s : gStripes)
        spinAcquire(s.spin);
    size_t n = 0;
    for (size_t b = 0; b < kBucketCount; ++b) {
        for (tuzheapheader *h = gBuckets[b]; h; h = h->next) {
            if (!(h->state & kStateTracked))
                continue;
            if (n < capacity)
                out[n] = {userOf(h), static_cast<size_t>(h->size), h->allocFile, h->allocLine};
            ++n;
        }
    }
    for (size_t i = kStripeCount; i-- > 0;)
        spinRelease(gStripes[i].spin);
    return n;
}

void heapClassCounts(size_t cls, uint32_t *cached, uint32_t *globalFree)
{
    Cache *c = cacheSlotsReady() ? static_cast<Cache *>(tuzThreadSlotGet(&gCacheSlot)) : nullptr;
    *cached = c ? c->counts[cls] : 0;
    SpinGuard g(gLists[cls].spin);
    *globalFree = gLists[cls].freeCount;
}

bool backendSet(const xallocator *allocator)
{
    SpinGuard g(gAllocSpin);
    if (gBackendUsed)
        return false;
    gAllocator = *allocator;
    return true;
}

void backendGet(xallocator *out)
{
    SpinGuard g(gAllocSpin);
    *out = gAllocator;
}

}  // namespace tuz::mem

extern "C" {

ptr tuzBackendAlloc(size_t size)
{
    xallocproc proc;
    ptr context;
    {
        SpinGuard g(gAllocSpin);
        gBackendUsed = true;
        proc = gAllocator.Alloc;
        context = gAllocator.Context;
    }
    ptr p = proc(context, size);
    statsCount(kBackingAllocCalls, kBackingAllocBytes, size);
    return p;
}

void tuzBackendFree(ptr memory)
{
    xfreeproc proc;
    ptr context;
    {
        SpinGuard g(gAllocSpin);
        proc = gAllocator.Free;
        context = gAllocator.Context;
    }
    proc(context, memory);
    statsCount(kBackingFreeCalls, kStatCounterCount, 0);
}

ptr tuzHeapAlloc(size_t size, bool zero, cstr file, uint32_t line, xallocationbudget *budget)
{
    if (budget && !budgetCharge(budget, size))
        return nullptr;
    heapSetup();
    const uint8_t fill = zero ? 0x00 : kFillNew;
    tuzheapheader *h;
    if (size > kClassCutoff) {
        if (size > UINT64_MAX - 5 || size + 115 < size) {
            if (budget)
                budgetUncharge(budget, size);
            tuzRaiseSizeOverflow();
            return nullptr;
        }
        void *raw = tuzBackendAlloc(size + 115);
        if (!raw) {
            if (budget)
                budgetUncharge(budget, size);
            tuzRaiseMemory();
            return nullptr;
        }
        uintptr_t r = reinterpret_cast<uintptr_t>(raw);
        if (r > UINTPTR_MAX - 0x70) {
            tuzBackendFree(raw);
            if (budget)
                budgetUncharge(budget, size);
            tuzRaiseSizeOverflow();
            return nullptr;
        }
        auto *user = reinterpret_cast<uint8_t *>((r + 111) & ~uintptr_t(15));
        h = headerOf(user);
        memset(h, 0, sizeof(tuzheapheader));
        h->magic = kMagic;
        h->cls = kClassDirect;
        h->kind = kKindDirect;
        h->size = size;
        h->raw = raw;
        memset(user, fill, size + 4);
        h->budget = budget;
        registerBlock(h, file, line);
        statsCountBlock(size, -1);
        return user;
    }
    size_t cls = gClassOf[size];
    Cache *c = cacheGet();
    void *user = c ? popCached(c, cls) : popGlobal(cls);
    if (!user)
        user = carveChunk(cls);
    if (!user) {
        if (budget)
            budgetUncharge(budget, size);
        return nullptr;
    }
    h = headerOf(user);
    const size_t capacity = (cls + 1) * 16;
    if (h->state == (kStateFreed | kStateTracked)) {
        if (!checkFreedAndFill(static_cast<uint8_t *>(user), capacity, fill))
            debugRecordMisuse(XMEMDEBUG_USE_AFTER_FREE, user, static_cast<size_t>(h->size), h->freeFile, h->freeLine);
    } else {
        fillBytes(user, fill, capacity + 4);
    }
    h->magic = kMagic;
    h->raw = nullptr;
    h->size = size;
    h->budget = budget;
    registerBlock(h, file, line);
    statsCountBlock(size, static_cast<int>(cls));
    return user;
}

void tuzHeapFree(ptr memory, cstr file, uint32_t line)
{
    if (!memory)
        return;
    size_t b = bucketOf(memory);
    tuzheapheader *h;
    bool tracked = false, headOk = true, tailOk = true;
    {
        Stripe &s = stripeOf(b);
        SpinGuard g(s.spin);
        h = bucketFind(b, memory);
        if (h) {
            bucketUnlink(b, h);
            s.live.store(s.live.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
            tracked = (h->state & kStateTracked) != 0;
            if (tracked) {
                headOk = headGuardIntact(h);
                tailOk = tailGuardIntact(h);
            }
            h->freeFile = file;
            h->freeLine = line;
            uint32_t freed = tracked && h->kind == kKindDirect ? kStateQuarantined : kStateFreed;
            h->state = tracked ? (freed | kStateTracked) : freed;
        }
    }
    if (!h) {
        misuseFree(memory, file, line);
        return;
    }
    const size_t size = static_cast<size_t>(h->size);
    fillBytes(memory, kFillFreed, capacityOf(h) + 4);
    if (tracked)
        debugOnFree(h, headOk, tailOk);
    statsCount(kBlockFreeCalls, kBlockFreeBytes, size);
    xallocationbudget *budget = h->budget;
    h->budget = nullptr;
    if (h->kind == kKindPooled) {
        pushFreed(h->cls, memory);
    } else if (tracked) {
        debugQuarantinePut(h);
    } else {
        void *raw = h->raw;
        h->magic = 0;
        tuzBackendFree(raw);
    }
    if (budget)
        budgetUncharge(budget, size);
    if (!headOk || !tailOk)
        tuzRaiseState();
}

ptr tuzHeapRealloc(ptr memory, size_t size, cstr file, uint32_t line)
{
    if (!memory) {
        if (!tuzMemDebugFailCheck())
            return nullptr;
        return tuzHeapAlloc(size, false, file, line, budgetInnermost());
    }
    if (size == 0) {
        tuzHeapFree(memory, file, line);
        return nullptr;
    }
    size_t b = bucketOf(memory);
    tuzheapheader *h;
    bool headOk = true, tailOk = true;
    {
        SpinGuard g(stripeOf(b).spin);
        h = bucketFind(b, memory);
        if (h && (h->state & kStateTracked)) {
            headOk = headGuardIntact(h);
            tailOk = tailGuardIntact(h);
        }
    }
    if (!h) {
        tuzheapheader *gone = findNotLive(memory);
        if (!gone) {
            if (debugActive())
                debugRecordMisuse(XMEMDEBUG_INVALID_FREE, memory, 0, file, line);
            tuzRaiseArgument();
            return nullptr;
        }
        if ((stateOf(gone) & kStateTracked) || debugActive())
            debugRecordMisuse(XMEMDEBUG_USE_AFTER_FREE, memory, static_cast<size_t>(gone->size), file, line);
        tuzRaiseState();
        return nullptr;
    }
    if (!headOk || !tailOk) {
        debugGuardEvents(h, headOk, tailOk, file, line);
        tuzRaiseState();
        return nullptr;
    }
    if (!tuzMemDebugFailCheck())
        return nullptr;
    xallocationbudget *budget = h->budget ? h->budget : budgetInnermost();
    const uint64_t oldSize = h->size;
    if (!budget && h->kind == kKindPooled && size <= kClassCutoff && gClassOf[size] == h->cls) {
        bool tracked;
        {
            SpinGuard g(stripeOf(b).spin);
            tracked = (h->state & kStateTracked) != 0;
            h->size = size;
            writeGuards(h);
            if (tracked) {
                h->allocFile = file;
                h->allocLine = line;
            }
        }
        if (tracked)
            debugOnResizeInPlace(h, oldSize, file, line);
        return memory;
    }
    void *fresh = tuzHeapAlloc(size, false, file, line, budget);
    if (!fresh)
        return nullptr;
    memcpy(fresh, memory, oldSize < size ? static_cast<size_t>(oldSize) : size);
    tuzHeapFree(memory, file, line);
    if (debugActive())
        debugOnResizeMoved(fresh, size, file, line);
    return fresh;
}

tuzheapheader *tuzHeapFindHeader(const void *memory)
{
    if (!memory)
        return nullptr;
    size_t b = bucketOf(memory);
    {
        SpinGuard g(stripeOf(b).spin);
        tuzheapheader *h = bucketFind(b, memory);
        if (h)
            return h;
    }
    return findNotLive(memory);
}

}  // extern "C"
