/* The heap core under tuzMalloc and friends: 64 size classes of 16-byte steps
 * carved from never-returned chunks, a per-thread cache in front of the
 * global class lists, direct backend blocks above 1024 bytes, and the live
 * set that lets frees recognise foreign pointers and double frees: a pooled
 * block is found through the page index of its chunk and is live by its state
 * word; direct blocks sit in the striped live table. The public shells are in
 * memory.cpp; debug, statistics and budget hooks are in memory_debug.cpp,
 * memory_stats.cpp and memory_budget.cpp. */
#define TUZ_MEMORY_DECLARATIONS_ONLY
#include "core/core_internal.h"
#include "core/error_internal.h"
#include "memory/memory_internal.h"
#include "core/spin_internal.h"
#include "platform/vmem.h"

#include <immintrin.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>

#include <cstdlib>
#include <cstring>

using namespace tuz::mem;

namespace {

constexpr size_t kChunkHeaderSize = 32;
constexpr size_t kBucketCount = 4096;
/* The live table of direct blocks is locked per stripe of buckets so that
 * threads allocating different blocks do not serialise on one word; the debug
 * counters, the ring and the quarantine keep their single debug spin word. */
constexpr size_t kStripeCount = 64;
constexpr uint32_t kCacheRefill = 16;
constexpr uint32_t kCacheLimit = 32;
constexpr uint32_t kCacheSpill = 17;
/* Direct blocks from this size on are mapped (while the backend is the
 * default): the C library maps them too, so nothing is lost by skipping it. */
constexpr size_t kMapFrom = size_t(32) << 20;
/* Freed mappings kept for reuse at their exact length, so a block that comes
 * and goes (a parse arena's chunk, a whole-file read) skips the kernel's
 * clearing of fresh pages. Bounded in slots and bytes, oldest first. */
constexpr size_t kSpareSlots = 4;
constexpr size_t kSpareBytes = size_t(320) << 20;

/* Besides the loose list of single blocks, a class list keeps whole batches
 * of kCacheRefill blocks that a cache spilled, chained through the second
 * word of each batch's first block, so a refill detaches one in O(1). */
struct alignas(64) ClassList {
    volatile uint32_t spin = 0;
    void *head = nullptr;
    uint32_t freeCount = 0;
    uint32_t chunkCount = 0;
    void *batches = nullptr;
};

struct ChunkHeader {
    ChunkHeader *next;
    void *raw;
    uint16_t cls;
    uint16_t reserved;
    uint16_t count;
};
static_assert(sizeof(ChunkHeader) <= kChunkHeaderSize, "chunk header fits in 32 bytes");

/* A class list of the cache is a stack; while it holds 17 blocks or more,
 * spillFrom is the 17th from the bottom, pushed when the count went from 16
 * to 17, so a spill at 33 detaches the newest 17 without walking them. NULL
 * when the list was set whole (a fresh chunk) and a spill must walk. */
struct Cache {
    void *heads[kClassCount];
    uint16_t counts[kClassCount];
    void *spillFrom[kClassCount];
};

struct alignas(64) Stripe {
    volatile uint32_t spin = 0;
    /* Blocks in this stripe's buckets; written under the spin word. */
    std::atomic<size_t> live{0};
};

ClassList gLists[kClassCount];
volatile uint32_t gChunkSpin = 0;
ChunkHeader *gChunks = nullptr;
uint8_t gClassOf[kClassCutoff + 1];
/* floor(2^32 / stride) + 1 per class: (offset * it) >> 32 is offset / stride
 * exactly for every offset inside a chunk. */
uint64_t gStrideRecip[kClassCount];

/* Page index of the chunks: every 4 KiB page that holds a block of a chunk
 * maps to that chunk, so a free finds a pooled block without a lock and
 * without walking the chunk list. Entries are only ever added (under the
 * chunk spin word) and published with a release store; lookups read them
 * with acquire loads. A page can hold blocks of up to three chunks, so a
 * lookup checks every entry of its page. */
struct PageEntry {
    uintptr_t page;
    PageEntry *next;
    /* The chunk's block area [start, end) and class, copied so a lookup
     * reads one entry and not the chunk header. */
    uintptr_t start;
    uint32_t size;
    /* floor(2^32 / stride) + 1, the class and its stride: the lookup's
     * division by the stride reads nothing beyond the entry. */
    uint32_t recip;
    uint16_t cls;
    uint16_t stride;
};
constexpr size_t kPageShift = 12;
/* Page numbers of 48-bit addresses (36 bits) in three levels of 12 bits:
 * neighbouring chunks share leaf lines, so the lookup stays in a few cache
 * lines and pages where a hashed table would scatter it. */
constexpr size_t kRadixBits = 12;
constexpr size_t kRadixFan = size_t(1) << kRadixBits;
constexpr size_t kPageSlab = size_t(1) << 14;
struct PageLeaf {
    std::atomic<PageEntry *> pages[kRadixFan];
};
struct PageMid {
    std::atomic<PageLeaf *> leaves[kRadixFan];
};
std::atomic<PageMid *> gPageRoot[kRadixFan];
PageEntry gPageFirstSlab[kPageSlab];
PageEntry *gPageSlab = gPageFirstSlab;
size_t gPageSlabUsed = 0;
/* Set when a chunk could not be indexed: lookups that miss then walk the list. */
std::atomic<bool> gPageIndexIncomplete{false};

/* The leaf slot of a page, or NULL when no chunk was ever indexed near it. */
inline std::atomic<PageEntry *> *pageSlotOf(uintptr_t page)
{
    if (page >> (3 * kRadixBits))
        return nullptr;
    PageMid *mid = gPageRoot[page >> (2 * kRadixBits)].load(std::memory_order_acquire);
    if (!mid)
        return nullptr;
    PageLeaf *leaf = mid->leaves[(page >> kRadixBits) & (kRadixFan - 1)].load(std::memory_order_acquire);
    return leaf ? &leaf->pages[page & (kRadixFan - 1)] : nullptr;
}

/* Makes the levels above a page's slot exist; nodes are installed by
 * compare-exchange, so this runs without the chunk spin word. False when no
 * memory was left or the address is out of range. */
template <typename Node>
Node *radixNode(std::atomic<Node *> &cell)
{
    Node *n = cell.load(std::memory_order_acquire);
    if (n)
        return n;
    // Fresh pages come zeroed and are only touched where chunks lie.
    auto *fresh = static_cast<Node *>(tuz::platform::vmemMap(sizeof(Node)));
    if (!fresh)
        return nullptr;
    if (cell.compare_exchange_strong(n, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
        return fresh;
    tuz::platform::vmemUnmap(fresh, sizeof(Node));
    return n;
}
bool pageSlotReserve(uintptr_t page)
{
    if (page >> (3 * kRadixBits))
        return false;
    PageMid *mid = radixNode(gPageRoot[page >> (2 * kRadixBits)]);
    return mid && radixNode(mid->leaves[(page >> kRadixBits) & (kRadixFan - 1)]);
}

inline uint32_t loadState(const tuzheapheader *h, int order = __ATOMIC_ACQUIRE)
{
    return __atomic_load_n(&h->state, order);
}
inline void storeState(tuzheapheader *h, uint32_t v, int order = __ATOMIC_RELEASE) { __atomic_store_n(&h->state, v, order); }

ptr defaultAlloc(ptr, size_t size) { return malloc(size); }
ptr defaultRealloc(ptr, ptr memory, size_t size) { return realloc(memory, size); }
void defaultFree(ptr, ptr memory) { free(memory); }

volatile uint32_t gAllocSpin = 0;
xallocator gAllocator = {nullptr, defaultAlloc, defaultRealloc, defaultFree};
bool gBackendUsed = false;

struct SpareMapping {
    void *raw;
    size_t length;
};
volatile uint32_t gSpareSpin = 0;
SpareMapping gSpares[kSpareSlots];
size_t gSpareBytes = 0;

Stripe gStripes[kStripeCount];
alignas(64) tuzheapheader *gBuckets[kBucketCount];

inline size_t bucketOf(const void *p)
{
    uint64_t v = reinterpret_cast<uintptr_t>(p);
    uint64_t h = ((v >> 4) ^ (v >> 15)) * 0x9E3779B1ull;
    h ^= h >> 16;
    return static_cast<size_t>(h & (kBucketCount - 1));
}
/* Contiguous runs of buckets share a stripe, so two stripes never write the
 * same cache line of bucket heads. */
inline Stripe &stripeOf(size_t bucket) { return gStripes[bucket / (kBucketCount / kStripeCount)]; }

inline void *&linkOf(void *user) { return *static_cast<void **>(user); }
inline void *&batchLinkOf(void *user) { return static_cast<void **>(user)[1]; }
/* A detached batch's first block gets its freed fill back where the batch
 * link was, so the use-after-free check of a tracked block still holds. */
inline void *detachBatch(void *first)
{
    memset(static_cast<uint8_t *>(first) + 8, kFillFreed, 8);
    return first;
}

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
__thread bool tThreadExiting TUZ_HEAP_TLS = false;
/* The cache of the thread's own fiber table, so the common case (no
 * coroutine installed) skips the slot lookup. Cleared when that cache
 * retires. */
__thread Cache *tOwnCache TUZ_HEAP_TLS;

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

Cache *cacheCreate()
{
    if (!cacheSlotsReady())
        return nullptr;
    auto *c = static_cast<Cache *>(tuzThreadSlotGet(&gCacheSlot));
    if (!c) {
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
    }
    if (!tuzPlatformFlsCurrent())
        tOwnCache = c;
    return c;
}

/* Outside coroutines the thread's own cache is one TLS read away; inside one
 * the fiber slot is read directly. */
inline Cache *cacheGet()
{
    Cache *own = tOwnCache;
    if (__builtin_expect(own != nullptr, 1) && !tuz::platform::flsCurrent())
        return own;
    if (__builtin_expect(__atomic_load_n(&gCacheSetup, __ATOMIC_ACQUIRE) == TUZ_SETUP_READY, 1)) {
        if (auto *c = static_cast<Cache *>(tuzPlatformFlsGet(gCacheSlot.index)))
            return c;
    }
    return cacheCreate();
}

void spliceGlobal(size_t cls, void *first, void *last, uint32_t n)
{
    ClassList &l = gLists[cls];
    TuzSpinGuard g(&l.spin);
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
    if (c == tOwnCache)
        tOwnCache = nullptr;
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
    TuzSpinGuard g(&l.spin);
    if (!l.head && l.batches) {
        l.head = l.batches;
        l.batches = batchLinkOf(l.head);
        detachBatch(l.head);
    }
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
            TuzSpinGuard g(&l.spin);
            if (l.batches) {
                b = l.batches;
                l.batches = batchLinkOf(b);
                n = kCacheRefill;
                l.freeCount -= n;
            } else {
                // Only loose blocks (carved chunks, single frees): walk them.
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
        }
        if (n == kCacheRefill)
            detachBatch(b);
        if (!b)
            return nullptr;
        c->counts[cls] = static_cast<uint16_t>(n);
    }
    c->heads[cls] = linkOf(b);
    --c->counts[cls];
    return b;
}

/* The cache list of cls just went over its limit: the most recently freed
 * blocks go to the global list, the oldest stay: the newest one loose, the 16
 * behind it as one batch. */
__attribute__((noinline)) void spillCache(Cache *c, size_t cls, void *user)
{
    void *batch = linkOf(user);
    void *last = c->spillFrom[cls];
    if (!last) {
        last = batch;
        for (uint32_t i = 1; i < kCacheRefill; ++i)
            last = linkOf(last);
    }
    c->heads[cls] = linkOf(last);
    c->counts[cls] = static_cast<uint16_t>(c->counts[cls] - kCacheSpill);
    linkOf(last) = nullptr;
    ClassList &l = gLists[cls];
    TuzSpinGuard g(&l.spin);
    linkOf(user) = l.head;
    l.head = user;
    batchLinkOf(batch) = l.batches;
    l.batches = batch;
    l.freeCount += kCacheSpill;
}

inline void pushCached(Cache *c, size_t cls, void *user)
{
    linkOf(user) = c->heads[cls];
    c->heads[cls] = user;
    const uint32_t n = ++c->counts[cls];
    if (n == kCacheLimit - kCacheRefill + 1)
        c->spillFrom[cls] = user;
    else if (__builtin_expect(n > kCacheLimit, 0))
        spillCache(c, cls, user);
}

void pushFreed(size_t cls, void *user)
{
    Cache *c = cacheGet();
    if (!c) {
        spliceGlobal(cls, user, user, 1);
        return;
    }
    pushCached(c, cls, user);
}

/* Huge blocks and pooled chunks come straight from the kernel while the
 * backend is the default one: the C library would map huge blocks itself, and
 * a mapping can be given back without its freed fill. A replaced backend gets
 * every block. */
bool backendMapsHuge()
{
    TuzSpinGuard g(&gAllocSpin);
    if (gAllocator.Alloc != defaultAlloc || gAllocator.Free != defaultFree)
        return false;
    gBackendUsed = true;
    return true;
}

/* Pooled chunks, while the backend is the default, are carved from regions
 * mapped on large pages where the kernel allows. A walk over a document
 * touches blocks of a dozen size classes, each class in chunks of its own:
 * from 4 KiB pages that costs a TLB miss on nearly every block once the
 * document outgrows the TLB. Chunks are never given back, nor are regions. */
constexpr size_t kRegionSize = tuz::platform::kVmemLargePage;
volatile uint32_t gRegionSpin = 0;
uint8_t *gRegionCursor = nullptr;
uint8_t *gRegionEnd = nullptr;

void *regionCarve(size_t size)
{
    size = (size + 63) & ~size_t(63);
    uint8_t *fresh = nullptr;
    for (;;) {
        void *p = nullptr;
        bool installed = false;
        {
            TuzSpinGuard g(&gRegionSpin);
            if (fresh && size_t(gRegionEnd - gRegionCursor) < size) {
                // The rest of the old region is too small for a chunk.
                gRegionCursor = fresh;
                gRegionEnd = fresh + kRegionSize;
                installed = true;
            }
            if (size_t(gRegionEnd - gRegionCursor) >= size) {
                p = gRegionCursor;
                gRegionCursor += size;
            }
        }
        if (installed) {
            statsCount(kBackingAllocCalls, kBackingAllocBytes, kRegionSize);
#if defined(__SANITIZE_ADDRESS__)
            // A pooled block may hold the only pointer to a C library block.
            __lsan_register_root_region(fresh, kRegionSize);
#endif
        } else if (fresh) {
            tuz::platform::vmemUnmap(fresh, kRegionSize);  // a racing thread's region came first
        }
        if (p)
            return p;
        // Mapped outside the spin word: a kernel call is no place to spin on.
        fresh = static_cast<uint8_t *>(tuz::platform::vmemMapLarge(kRegionSize));
        if (!fresh)
            return nullptr;
    }
}

/* A new chunk of class cls: block 0 is returned, the rest go to the
 * calling thread's (empty) cache list, or to the global list without a cache.
 * Kept whole by one thread, neighbouring blocks of a fresh chunk do not end
 * up with threads that write the cache line they share at every allocation
 * and free. */
void *carveChunk(size_t cls, Cache *cache)
{
    size_t stride = strideOf(cls);
    size_t count = chunkCountOf(cls);
    const bool regional = backendMapsHuge();
    void *raw = regional ? regionCarve(count * stride + 47) : tuzBackendAlloc(count * stride + 47);
    if (!raw) {
        tuzRaiseMemory();
        return nullptr;
    }
    uintptr_t r = reinterpret_cast<uintptr_t>(raw);
    if (r > UINTPTR_MAX - 15) {
        if (!regional)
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
    const uintptr_t start = reinterpret_cast<uintptr_t>(base) + sizeof(tuzheapheader);
    const size_t pages = ((start + count * stride - 1) >> kPageShift) - (start >> kPageShift) + 1;
    // A fresh slab is taken before the lock: the backend is never called under it.
    PageEntry *spare = nullptr;
    bool reserved = true;
    for (uintptr_t page = start >> kPageShift; page <= (start + count * stride - 1) >> kPageShift; ++page)
        reserved = reserved && pageSlotReserve(page);
    if (__atomic_load_n(&gPageSlabUsed, __ATOMIC_RELAXED) + pages > kPageSlab)
        spare = static_cast<PageEntry *>(tuzBackendAlloc(kPageSlab * sizeof(PageEntry)));
    {
        TuzSpinGuard g(&gChunkSpin);
        chunk->next = gChunks;
        gChunks = chunk;
        if (gPageSlabUsed + pages > kPageSlab && spare) {
            gPageSlab = spare;
            __atomic_store_n(&gPageSlabUsed, size_t(0), __ATOMIC_RELAXED);
            spare = nullptr;
        }
        if (!reserved || gPageSlabUsed + pages > kPageSlab) {
            gPageIndexIncomplete.store(true, std::memory_order_release);
        } else {
            for (uintptr_t page = start >> kPageShift; page <= (start + count * stride - 1) >> kPageShift; ++page) {
                PageEntry *e = &gPageSlab[gPageSlabUsed];
                __atomic_store_n(&gPageSlabUsed, gPageSlabUsed + 1, __ATOMIC_RELAXED);
                std::atomic<PageEntry *> &head = *pageSlotOf(page);
                e->page = page;
                e->start = start;
                e->size = static_cast<uint32_t>(count * stride);
                e->recip = static_cast<uint32_t>(gStrideRecip[cls]);
                e->cls = static_cast<uint16_t>(cls);
                e->stride = static_cast<uint16_t>(stride);
                e->next = head.load(std::memory_order_relaxed);
                head.store(e, std::memory_order_release);
            }
        }
    }
    if (spare)
        tuzBackendFree(spare);
    void *first = base + sizeof(tuzheapheader);
    void *second = base + stride + sizeof(tuzheapheader);
    void *last = base + (count - 1) * stride + sizeof(tuzheapheader);
    ClassList &l = gLists[cls];
    TuzSpinGuard g(&l.spin);
    ++l.chunkCount;
    if (cache && !cache->heads[cls]) {
        linkOf(last) = nullptr;
        cache->heads[cls] = second;
        cache->counts[cls] = static_cast<uint16_t>(count - 1);
        cache->spillFrom[cls] = nullptr;
        return first;
    }
    linkOf(last) = l.head;
    l.head = second;
    l.freeCount += static_cast<uint32_t>(count - 1);
    return first;
}

/* A stray write over a header must not be trusted: class and size decide
 * how many bytes a free fills and where the tail guard is read. */
inline bool pooledHeaderIntact(const tuzheapheader *h, size_t cls)
{
    return h->magic == kMagic && h->kind == kKindPooled && h->cls == cls && h->size <= (cls + 1) * 16;
}
/* A direct block's raw pointer must be the one its user pointer was aligned from. */
inline bool directHeaderIntact(tuzheapheader *h)
{
    return headerValid(h) && h->kind == kKindDirect &&
           ((reinterpret_cast<uintptr_t>(h->raw) + 111) & ~uintptr_t(15)) == reinterpret_cast<uintptr_t>(userOf(h));
}

/* Freed pooled block found by its address inside a chunk. */
tuzheapheader *chunkFind(const void *p)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    TuzSpinGuard g(&gChunkSpin);
    for (ChunkHeader *c = gChunks; c; c = c->next) {
        uintptr_t start = reinterpret_cast<uintptr_t>(c) + 128;
        size_t stride = strideOf(c->cls);
        if (v < start || v >= start + c->count * stride)
            continue;
        if ((v - start) % stride != 0)
            return nullptr;
        return pooledHeaderIntact(headerOf(p), c->cls) ? headerOf(p) : nullptr;
    }
    return nullptr;
}

/* The header of the pooled block whose user area starts at p (live or not),
 * or NULL when p is no pooled block's user pointer. Takes no lock. */
inline tuzheapheader *pooledHeaderOf(const void *p)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    const uintptr_t page = v >> kPageShift;
    std::atomic<PageEntry *> *slot = pageSlotOf(page);
    for (PageEntry *e = slot ? slot->load(std::memory_order_acquire) : nullptr; e; e = e->next) {
        if (e->page != page || v - e->start >= e->size)
            continue;
        const uint64_t offset = v - e->start;
        const uint64_t index = (offset * e->recip) >> 32;
        if (index * e->stride != offset)
            return nullptr;
        tuzheapheader *h = headerOf(p);
        return pooledHeaderIntact(h, e->cls) ? h : nullptr;
    }
    if (gPageIndexIncomplete.load(std::memory_order_acquire))
        return chunkFind(p);
    return nullptr;
}

/* Looks p up in its live-table bucket; the caller holds the bucket's stripe. */
tuzheapheader *bucketFind(size_t bucket, const void *p)
{
    for (tuzheapheader *x = gBuckets[bucket]; x; x = x->next)
        if (userOf(x) == p)
            return directHeaderIntact(x) ? x : nullptr;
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

uint32_t stateOf(tuzheapheader *h) { return loadState(h); }

/* A direct block that is no longer live: only the quarantine holds one. */
tuzheapheader *findNotLive(const void *p)
{
    tuzheapheader *h = headerOf(p);
    // Only a pointer the quarantine holds may be read as a header here.
    return debugQuarantineContains(h) && directHeaderIntact(h) ? h : nullptr;
}

/* Kept out of line so the fill is a call to the C library's memset rather
 * than an inlined string instruction with a slow start-up. */
__attribute__((noinline)) void fillBytes(void *p, uint8_t value, size_t n) { memset(p, value, n); }

/* Fills a huge block with non-temporal stores: the pages were just faulted in
 * and would otherwise be read for ownership only to be overwritten. */
void streamFill(uint8_t *p, uint8_t value, size_t n)
{
    size_t head = (16 - (reinterpret_cast<uintptr_t>(p) & 15)) & 15;
    if (head > n)
        head = n;
    memset(p, value, head);
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    size_t i = head;
    for (; i + 64 <= n; i += 64) {
        auto *q = reinterpret_cast<__m128i *>(p + i);
        _mm_stream_si128(q, v);
        _mm_stream_si128(q + 1, v);
        _mm_stream_si128(q + 2, v);
        _mm_stream_si128(q + 3, v);
    }
    for (; i + 16 <= n; i += 16)
        _mm_stream_si128(reinterpret_cast<__m128i *>(p + i), v);
    _mm_sfence();
    memset(p + i, value, n - i);
}

size_t mappedLength(size_t size)
{
    return (size + 115 + tuz::platform::kVmemPage - 1) & ~(tuz::platform::kVmemPage - 1);
}

/* A kept mapping of the length a block of size needs, or NULL. */
void *takeSpare(size_t size)
{
    const size_t length = mappedLength(size);
    TuzSpinGuard g(&gSpareSpin);
    for (size_t i = 0; i < kSpareSlots && gSpares[i].raw; i++) {
        if (gSpares[i].length == length) {
            void *raw = gSpares[i].raw;
            gSpareBytes -= length;
            memmove(gSpares + i, gSpares + i + 1, (kSpareSlots - 1 - i) * sizeof gSpares[0]);
            gSpares[kSpareSlots - 1] = SpareMapping{};
            return raw;
        }
    }
    return nullptr;
}

/* Keeps a freed mapping, giving the oldest kept ones back to make room. Not
 * while debugging: a block given back faults on a use after free, a kept one
 * would not. */
bool keepSpare(void *raw, size_t size)
{
    const size_t length = mappedLength(size);
    if (debugActive() || length > kSpareBytes)
        return false;
    SpareMapping evicted[kSpareSlots] = {};
    {
        TuzSpinGuard g(&gSpareSpin);
        size_t k = 0;
        while (gSpares[kSpareSlots - 1].raw || length > kSpareBytes - gSpareBytes) {
            evicted[k] = gSpares[0];
            gSpareBytes -= gSpares[0].length;
            memmove(gSpares, gSpares + 1, sizeof gSpares - sizeof gSpares[0]);
            gSpares[kSpareSlots - 1] = SpareMapping{};
            k++;
        }
        size_t at = 0;
        while (gSpares[at].raw)
            at++;
        gSpares[at] = SpareMapping{raw, length};
        gSpareBytes += length;
    }
    for (const SpareMapping &e : evicted) {
        if (e.raw) {
            tuz::platform::vmemUnmap(e.raw, e.length);
            statsCount(kBackingFreeCalls, kStatCounterCount, 0);
        }
    }
    return true;
}

void liveInsert(tuzheapheader *h)
{
    size_t b = bucketOf(userOf(h));
    Stripe &s = stripeOf(b);
    TuzSpinGuard g(&s.spin);
    h->prev = nullptr;
    h->next = gBuckets[b];
    if (h->next)
        h->next->prev = h;
    gBuckets[b] = h;
    s.live.store(s.live.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

/* A pooled block joins the live set by its state word alone (its chunk is
 * in the page index); a tracked one under the debug spin word, so live
 * snapshots see whole blocks. A direct block goes into the live table. */
inline void registerBlock(tuzheapheader *h, cstr file, uint32_t line)
{
    TUZ_ASSERT((loadState(h, __ATOMIC_RELAXED) & 0xFF) != kStateLive);
    bool tracked = debugActive();
    writeGuards(h);
    h->allocFile = file;
    h->allocLine = line;
    if (h->kind == kKindPooled) {
        if (tracked)
            debugOnRegister(h, kStateLive | kStateTracked);
        else
            storeState(h, kStateLive);
        return;
    }
    storeState(h, tracked ? (kStateLive | kStateTracked) : kStateLive, __ATOMIC_RELAXED);
    liveInsert(h);
    if (tracked)
        debugOnRegister(h, 0);
}

/* A tracked freed pooled block handed out again: checks in the same pass
 * that bytes 8 .. capacity + 4 still read 0xDD (the first 8 held the free-list
 * link) and fills 0 .. capacity + 4 with the new fill byte. Returns false when
 * the block was written after it was freed. */
bool checkFreedAndFillSse2(uint8_t *u, size_t capacity, uint8_t fill)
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

/* The same with 32-byte vectors; capacity is a multiple of 16. */
__attribute__((target("avx2"))) bool checkFreedAndFillAvx2(uint8_t *u, size_t capacity, uint8_t fill)
{
    const __m256i freed = _mm256_set1_epi8(static_cast<char>(kFillFreed));
    const __m256i value = _mm256_set1_epi8(static_cast<char>(fill));
    __m256i diff = _mm256_setzero_si256();
    size_t i = 0;
    if (capacity >= 32) {
        // The first 32 bytes: the lowest 8 are not checked.
        auto *p = reinterpret_cast<__m256i *>(u);
        diff = _mm256_and_si256(_mm256_xor_si256(_mm256_loadu_si256(p), freed), _mm256_set_epi64x(-1, -1, -1, 0));
        _mm256_storeu_si256(p, value);
        for (i = 32; i + 32 <= capacity; i += 32) {
            p = reinterpret_cast<__m256i *>(u + i);
            diff = _mm256_or_si256(diff, _mm256_xor_si256(_mm256_loadu_si256(p), freed));
            _mm256_storeu_si256(p, value);
        }
    }
    bool clean = _mm256_testz_si256(diff, diff);
    // At most 16 bytes before the tail word (or the first 16 of a class-0 block).
    if (i < capacity) {
        auto *p = reinterpret_cast<__m128i *>(u + i);
        __m128i d = _mm_xor_si128(_mm_loadu_si128(p), _mm256_castsi256_si128(freed));
        if (i == 0)
            d = _mm_and_si128(d, _mm_set_epi64x(-1, 0));
        _mm_storeu_si128(p, _mm256_castsi256_si128(value));
        clean = clean && _mm_testz_si128(d, d);
    }
    uint32_t tail;
    memcpy(&tail, u + capacity, 4);
    memset(u + capacity, fill, 4);
    return clean && tail == 0x01010101u * kFillFreed;
}

using CheckFillProc = bool (*)(uint8_t *, size_t, uint8_t);
CheckFillProc gCheckFreedAndFill = checkFreedAndFillSse2;

/* Free of a block that is not live (h) or of no block at all (h NULL). */
void misuseFree(tuzheapheader *h, const void *p, cstr file, uint32_t line)
{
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

void directRelease(tuzheapheader *h)
{
    void *raw = h->raw;
    h->magic = 0;
    if (directMapped(h)) {
        if (keepSpare(raw, static_cast<size_t>(h->size)))
            return;
        tuz::platform::vmemUnmap(raw, static_cast<size_t>(h->size) + 115);
        statsCount(kBackingFreeCalls, kStatCounterCount, 0);
    } else {
        tuzBackendFree(raw);
    }
}

void heapSetupSlow()
{
    if (gHeapSetupWord.load(std::memory_order_acquire) == 2)
        return;
    uint32_t expected = 0;
    if (gHeapSetupWord.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        for (auto &l : gLists)
            l.spin = 0;
        gChunkSpin = 0;
        if (__builtin_cpu_supports("avx2"))
            gCheckFreedAndFill = checkFreedAndFillAvx2;
        for (size_t c = 0; c < kClassCount; ++c)
            gStrideRecip[c] = (uint64_t(1) << 32) / strideOf(c) + 1;
        gClassOf[0] = 0;
        for (size_t s = 1; s <= kClassCutoff; ++s)
            gClassOf[s] = static_cast<uint8_t>((s - 1) >> 4);
        gHeapSetupWord.store(2, std::memory_order_release);
        return;
    }
    while (gHeapSetupWord.load(std::memory_order_acquire) != 2)
        yieldThread();
}

size_t liveTableCount()
{
    size_t n = 0;
    for (auto &s : gStripes)
        n += s.live.load(std::memory_order_acquire);
    TuzSpinGuard g(&gChunkSpin);
    for (ChunkHeader *c = gChunks; c; c = c->next) {
        uint8_t *base = reinterpret_cast<uint8_t *>(c) + kChunkHeaderSize;
        for (size_t i = 0; i < c->count; ++i)
            if ((loadState(reinterpret_cast<tuzheapheader *>(base + i * strideOf(c->cls)), __ATOMIC_RELAXED) & 0xFF) ==
                kStateLive)
                ++n;
    }
    return n;
}

/* Tracked pooled blocks change state only under the debug spin word and
 * direct ones under their stripes, so holding both gives one point. */
size_t liveTableCopyTracked(xmemdebugallocation *out, size_t capacity)
{
    debugLock();
    size_t n = 0;
    {
        TuzSpinGuard g(&gChunkSpin);
        for (ChunkHeader *c = gChunks; c; c = c->next) {
            uint8_t *base = reinterpret_cast<uint8_t *>(c) + kChunkHeaderSize;
            for (size_t i = 0; i < c->count; ++i) {
                auto *h = reinterpret_cast<tuzheapheader *>(base + i * strideOf(c->cls));
                if (loadState(h, __ATOMIC_RELAXED) != (kStateLive | kStateTracked))
                    continue;
                if (n < capacity)
                    out[n] = {userOf(h), static_cast<size_t>(h->size), h->allocFile, h->allocLine};
                ++n;
            }
        }
    }
    for (auto &s : gStripes)
        tuzSpinAcquireInline(&s.spin);
    for (size_t b = 0; b < kBucketCount; ++b) {
        for (tuzheapheader *h = gBuckets[b]; h; h = h->next) {
            if (!(loadState(h, __ATOMIC_RELAXED) & kStateTracked))
                continue;
            if (n < capacity)
                out[n] = {userOf(h), static_cast<size_t>(h->size), h->allocFile, h->allocLine};
            ++n;
        }
    }
    for (size_t i = kStripeCount; i-- > 0;)
        tuzSpinRelease(&gStripes[i].spin);
    // Pooled blocks are in no bucket chain; the snapshot lists every block
    // where the live table would hold it: by bucket, newest first in a bucket.
    // Headers stay readable while the debug spin word is held: a tracked
    // direct block reaches the backend only through the quarantine.
    if (n <= capacity)
        std::sort(out, out + n, [](const xmemdebugallocation &a, const xmemdebugallocation &b) {
            size_t ba = bucketOf(a.Address), bb = bucketOf(b.Address);
            if (ba != bb)
                return ba < bb;
            return liveSerialOf(headerOf(a.Address)) > liveSerialOf(headerOf(b.Address));
        });
    debugUnlock();
    return n;
}

void heapClassCounts(size_t cls, uint32_t *cached, uint32_t *globalFree)
{
    Cache *c = cacheSlotsReady() ? static_cast<Cache *>(tuzThreadSlotGet(&gCacheSlot)) : nullptr;
    *cached = c ? c->counts[cls] : 0;
    TuzSpinGuard g(&gLists[cls].spin);
    *globalFree = gLists[cls].freeCount;
}

bool backendSet(const xallocator *allocator)
{
    TuzSpinGuard g(&gAllocSpin);
    if (gBackendUsed)
        return false;
    gAllocator = *allocator;
    return true;
}

void backendGet(xallocator *out)
{
    TuzSpinGuard g(&gAllocSpin);
    *out = gAllocator;
}

}  // namespace tuz::mem

namespace {

/* Free of a pooled block: the state word is claimed from live to freed by
 * compare-exchange, so of two racing frees exactly one releases the block. */
void freePooled(tuzheapheader *h, void *memory, cstr file, uint32_t line)
{
    uint32_t state = loadState(h);
    bool headOk = true, tailOk = true;
    for (;;) {
        if ((state & 0xFF) != kStateLive) {
            misuseFree(h, memory, file, line);
            return;
        }
        if (state & kStateTracked) {
            if (!debugClaimTracked(h, file, line, &headOk, &tailOk)) {
                state = loadState(h);
                continue;
            }
            break;
        }
        // A plain store would be cheaper, but two racing frees of one block
        // would then both push it and link it into two lists.
        if (__atomic_compare_exchange_n(&h->state, &state, kStateFreed, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            h->freeFile = file;
            h->freeLine = line;
            break;
        }
    }
    const size_t size = static_cast<size_t>(h->size);
    const size_t cls = h->cls;
    fillBytes(memory, kFillFreed, (cls + 1) * 16 + 4);
    statsCount(kBlockFreeCalls, kBlockFreeBytes, size);
    xallocationbudget *budget = h->budget;
    h->budget = nullptr;
    pushFreed(cls, memory);
    if (budget)
        budgetUncharge(budget, size);
    if (!headOk || !tailOk)
        tuzRaiseState();
}

/* The allocation core. The first `keep` bytes are about to be overwritten by
 * the caller (a moving resize copies them), so their fill is skipped. */
ptr heapAlloc(size_t size, bool zero, cstr file, uint32_t line, xallocationbudget *budget, size_t keep)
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
        const bool map = size >= kMapFrom && backendMapsHuge();
        void *raw = map ? takeSpare(size) : nullptr;
        const bool spare = raw != nullptr;
        if (!spare)
            raw = map ? tuz::platform::vmemMapFilled(size + 115) : tuzBackendAlloc(size + 115);
        if (map && !spare)
            statsCount(kBackingAllocCalls, kBackingAllocBytes, size + 115);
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
        if (map) {
            h->reserved[3] = kMappedMark;
            // Fresh pages are zero already; anything else is written once,
            // around the caches.
            if (!zero || spare)
                streamFill(user + keep, fill, size + 4 - keep);
        } else {
            memset(user + keep, fill, size + 4 - keep);
        }
        h->budget = budget;
        registerBlock(h, file, line);
        statsCountBlock(size, -1);
        return user;
    }
    size_t cls = gClassOf[size];
    Cache *c = cacheGet();
    void *user = c ? popCached(c, cls) : popGlobal(cls);
    if (!user)
        user = carveChunk(cls, c);
    if (!user) {
        if (budget)
            budgetUncharge(budget, size);
        return nullptr;
    }
    h = headerOf(user);
    const size_t capacity = (cls + 1) * 16;
    if (loadState(h, __ATOMIC_RELAXED) == (kStateFreed | kStateTracked)) {
        if (!gCheckFreedAndFill(static_cast<uint8_t *>(user), capacity, fill))
            debugRecordMisuse(XMEMDEBUG_USE_AFTER_FREE, user, static_cast<size_t>(h->size), h->freeFile, h->freeLine);
    } else {
        fillBytes(static_cast<uint8_t *>(user) + keep, fill, capacity + 4 - keep);
    }
    h->magic = kMagic;
    h->cls = static_cast<uint16_t>(cls);
    h->kind = kKindPooled;
    h->raw = nullptr;
    h->size = size;
    h->budget = budget;
    registerBlock(h, file, line);
    statsCountBlock(size, static_cast<int>(cls));
    return user;
}

/* Resizes a mapped, untracked direct block by moving its pages: a growing
 * buffer pays for the new pages only, not for a copy of the old ones. The
 * block leaves the live table meanwhile and comes back at its new address;
 * statistics count it as the move it replaces. */
ptr remapDirect(tuzheapheader *h, size_t size, cstr file, uint32_t line)
{
    if (size > UINT64_MAX - 5 || size + 115 < size) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    void *memory = userOf(h);
    const size_t oldSize = static_cast<size_t>(h->size);
    {
        size_t b = bucketOf(memory);
        Stripe &s = stripeOf(b);
        TuzSpinGuard g(&s.spin);
        bucketUnlink(b, h);
        s.live.store(s.live.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
    void *raw = tuz::platform::vmemRemap(h->raw, oldSize + 115, size + 115);
    if (!raw) {
        liveInsert(h);
        tuzRaiseMemory();
        return nullptr;
    }
    statsCount(kBackingReallocCalls, kBackingReallocBytes, size + 115);
    // A mapping starts on a page, so the header sits at its start as before.
    h = static_cast<tuzheapheader *>(raw);
    uint8_t *user = userOf(h);
    h->raw = raw;
    h->size = size;
    if (size > oldSize)
        streamFill(user + oldSize, kFillNew, size - oldSize);
    writeGuards(h);
    h->allocFile = file;
    h->allocLine = line;
    liveInsert(h);
    statsCount(kBlockFreeCalls, kBlockFreeBytes, oldSize);
    statsCountBlock(size, -1);
    return user;
}

}  // namespace

namespace {

/* ---- the common path: an untracked pooled block from or to the calling
 * thread's own cache, with statistics, budgets, debugging and the failure
 * injection all off. Anything else goes through the core above. ---- */

/* magic, class and kind as the one 64-bit word they form at the header's
 * start: written in one store, so the free's combined load of them is
 * forwarded from it instead of stalling on three narrow stores. */
inline void writeHeadWord(tuzheapheader *h, size_t cls)
{
    const uint64_t word = uint64_t(kMagic) | uint64_t(cls) << 32 | uint64_t(kKindPooled) << 48;
    __builtin_memcpy(h, &word, 8);
}

/* The thread's own cache when no coroutine is installed, else NULL. */
inline Cache *ownCache()
{
    Cache *c = tOwnCache;
    return __builtin_expect(c != nullptr, 1) && !tuz::platform::flsCurrent() ? c : nullptr;
}

__attribute__((always_inline)) inline ptr allocFast(size_t size, bool zero, cstr file, uint32_t line)
{
    Cache *c = ownCache();
    if (__builtin_expect(!c || size > kClassCutoff, 0))
        return nullptr;
    if (__builtin_expect((gStatsEnabled.load(std::memory_order_relaxed) |
                          (gDebugMode.load(std::memory_order_relaxed) ^ 2)) != 0,
                         0))
        return nullptr;
    const HeapThread &t = tHeapThread;
    if (__builtin_expect(t.failArmed || t.innermost, 0))
        return nullptr;
    const size_t cls = gClassOf[size];
    void *user = c->heads[cls];
    if (!user)
        return nullptr;
    tuzheapheader *h = headerOf(user);
    // Fresh from a chunk (0) or freed untracked: a tracked block gets its
    // use-after-free check in the core.
    if ((loadState(h, __ATOMIC_RELAXED) | kStateFreed) != kStateFreed)
        return nullptr;
    c->heads[cls] = linkOf(user);
    --c->counts[cls];
    fillBytes(user, zero ? 0x00 : kFillNew, (cls + 1) * 16 + 4);
    writeHeadWord(h, cls);
    h->size = size;
    h->raw = nullptr;
    h->budget = nullptr;
    h->allocFile = file;
    h->allocLine = line;
    writeGuards(h);
    storeState(h, kStateLive);
    return user;
}

/* True when the block was an untracked live pooled block and is now freed;
 * false when nothing was changed and the core must look at it. */
__attribute__((always_inline)) inline bool freeFast(ptr memory, cstr file, uint32_t line)
{
    if (__builtin_expect(gStatsEnabled.load(std::memory_order_relaxed) != 0, 0))
        return false;
    tuzheapheader *h = pooledHeaderOf(memory);
    if (!h)
        return false;
    // Of two racing frees exactly one wins the state word; this costs one
    // locked instruction, which a plain store would save at the price of
    // the block entering two lists.
    uint32_t expected = kStateLive;
    if (!__atomic_compare_exchange_n(&h->state, &expected, kStateFreed, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        return false;
    h->freeFile = file;
    h->freeLine = line;
    const size_t cls = h->cls;
    xallocationbudget *budget = h->budget;
    fillBytes(memory, kFillFreed, (cls + 1) * 16 + 4);
    if (__builtin_expect(budget != nullptr, 0)) {
        const size_t size = static_cast<size_t>(h->size);
        h->budget = nullptr;
        budgetUncharge(budget, size);
    }
    if (Cache *c = ownCache())
        pushCached(c, cls, memory);
    else
        pushFreed(cls, memory);
    return true;
}

}  // namespace

namespace tuz::mem {

ptr heapAllocCounted(size_t size, bool zero, cstr file, uint32_t line)
{
    if (void *p = allocFast(size, zero, file, line))
        return p;
    if (!failCheck())
        return nullptr;
    return heapAlloc(size, zero, file, line, budgetInnermost(), 0);
}

}  // namespace tuz::mem

namespace {

/* The rest of an allocation whose fast path declined. */
__attribute__((noinline)) ptr mallocSlow(size_t size, cstr file, uint32_t line)
{
    if (!failCheck())
        return nullptr;
    return heapAlloc(size, false, file, line, budgetInnermost(), 0);
}

}  // namespace

namespace tuz::mem {

ptr allocForOverwrite(size_t size, cstr file, uint32_t line)
{
    statsCount(kMallocCalls, kMallocBytes, size);
    if (!failCheck())
        return nullptr;
    return heapAlloc(size, false, file, line, budgetInnermost(), size);
}

}  // namespace tuz::mem

extern "C" {

ptr tuzBackendAlloc(size_t size)
{
    xallocproc proc;
    ptr context;
    {
        TuzSpinGuard g(&gAllocSpin);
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
        TuzSpinGuard g(&gAllocSpin);
        proc = gAllocator.Free;
        context = gAllocator.Context;
    }
    proc(context, memory);
    statsCount(kBackingFreeCalls, kStatCounterCount, 0);
}

ptr tuzHeapAlloc(size_t size, bool zero, cstr file, uint32_t line, xallocationbudget *budget)
{
    return heapAlloc(size, zero, file, line, budget, 0);
}
void tuzHeapFree(ptr memory, cstr file, uint32_t line)
{
    if (!memory)
        return;
    if (tuzheapheader *ph = pooledHeaderOf(memory)) {
        freePooled(ph, memory, file, line);
        return;
    }
    size_t b = bucketOf(memory);
    tuzheapheader *h;
    bool tracked = false, headOk = true, tailOk = true;
    {
        Stripe &s = stripeOf(b);
        TuzSpinGuard g(&s.spin);
        h = bucketFind(b, memory);
        if (h) {
            TUZ_ASSERT((loadState(h, __ATOMIC_RELAXED) & 0xFF) == kStateLive);
            bucketUnlink(b, h);
            s.live.store(s.live.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
            tracked = (loadState(h, __ATOMIC_RELAXED) & kStateTracked) != 0;
            if (tracked) {
                headOk = headGuardIntact(h);
                tailOk = tailGuardIntact(h);
            }
            h->freeFile = file;
            h->freeLine = line;
            storeState(h, tracked ? (kStateQuarantined | kStateTracked) : kStateFreed, __ATOMIC_RELAXED);
        }
    }
    if (!h) {
        misuseFree(findNotLive(memory), memory, file, line);
        return;
    }
    const size_t size = static_cast<size_t>(h->size);
    // Pages about to go back to the kernel need no freed fill: nothing can
    // read them afterwards without faulting.
    if (tracked || !directMapped(h))
        fillBytes(memory, kFillFreed, capacityOf(h) + 4);
    if (tracked)
        debugOnFree(h, headOk, tailOk);
    statsCount(kBlockFreeCalls, kBlockFreeBytes, size);
    xallocationbudget *budget = h->budget;
    h->budget = nullptr;
    if (tracked)
        debugQuarantinePut(h);
    else
        directRelease(h);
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
    tuzheapheader *h = pooledHeaderOf(memory);
    tuzheapheader *gone = nullptr;
    bool headOk = true, tailOk = true;
    if (h) {
        const uint32_t state = loadState(h);
        if ((state & 0xFF) != kStateLive) {
            gone = h;
            h = nullptr;
        } else if (state & kStateTracked) {
            headOk = headGuardIntact(h);
            tailOk = tailGuardIntact(h);
        }
    } else {
        size_t b = bucketOf(memory);
        {
            TuzSpinGuard g(&stripeOf(b).spin);
            h = bucketFind(b, memory);
            if (h && (loadState(h, __ATOMIC_RELAXED) & kStateTracked)) {
                headOk = headGuardIntact(h);
                tailOk = tailGuardIntact(h);
            }
        }
        if (!h)
            gone = findNotLive(memory);
    }
    if (!h) {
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
        // A tracked block is rewritten under the debug spin word, where live
        // snapshots read it.
        if (loadState(h, __ATOMIC_RELAXED) & kStateTracked) {
            debugOnResizeInPlace(h, size, file, line);
        } else {
            h->size = size;
            writeGuards(h);
        }
        return memory;
    }
    if (!budget && h->kind == kKindDirect && directMapped(h) && size >= kMapFrom &&
        !(loadState(h, __ATOMIC_RELAXED) & kStateTracked) && !debugActive())
        return remapDirect(h, size, file, line);
    void *fresh = heapAlloc(size, false, file, line, budget, oldSize < size ? static_cast<size_t>(oldSize) : size);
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
    if (tuzheapheader *h = pooledHeaderOf(memory))
        return h;
    size_t b = bucketOf(memory);
    {
        TuzSpinGuard g(&stripeOf(b).spin);
        tuzheapheader *h = bucketFind(b, memory);
        if (h)
            return h;
    }
    return findNotLive(memory);
}

}  // extern "C"

extern "C" {

ptr tuzMallocAt(size_t size, cstr file, uint32_t line)
{
    if (void *p = allocFast(size, false, file, line))
        return p;
    statsCount(kMallocCalls, kMallocBytes, size);
    return mallocSlow(size, file, line);
}

ptr tuzMalloc(size_t size)
{
    if (void *p = allocFast(size, false, nullptr, 0))
        return p;
    statsCount(kMallocCalls, kMallocBytes, size);
    return mallocSlow(size, nullptr, 0);
}

void tuzFreeAt(ptr memory, cstr file, uint32_t line)
{
    if (memory && freeFast(memory, file, line))
        return;
    statsCount(kFreeCalls, kStatCounterCount, 0);
    tuzHeapFree(memory, file, line);
}

void tuzFree(ptr memory)
{
    if (memory && freeFast(memory, nullptr, 0))
        return;
    statsCount(kFreeCalls, kStatCounterCount, 0);
    tuzHeapFree(memory, nullptr, 0);
}

}  // extern "C"
