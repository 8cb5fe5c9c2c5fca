/* Block pools: four size classes with LIFO free lists under a per-class count
 * limit and a byte budget, leases (every live block holds one pool
 * reference, and the first holds the engine reference of a worker's pool),
 * the block allocation and release every chain operation goes through, and
 * the pool's ownership-graph descriptors. A pool belongs to one thread; its
 * counts are atomic so that a destroy elsewhere refuses instead of racing. */
#include <tuz/memory.h>

#include <cstdlib>
#include <cstring>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "net/buffer_internal.h"
#include "net/net_internal.h"

using tuz::net::blockPayload;

namespace {

constexpr size_t kHeader = sizeof(xnetblock);
constexpr uint32_t kRefMax = 0x7FFFFFFF;
constexpr xnetbufpoolconfig kDefaults = {
    {512, 2048, 8192, 32768}, {256, 128, 64, 16}, 2097152};

void brokenCount() { abort(); }

size_t leasesOf(uint64_t state) { return (size_t)((state & kPoolLeaseMask) >> 32); }
uint32_t refsOf(uint64_t state) { return (uint32_t)(state & kPoolRefMask); }
bool dead(uint64_t state) { return (state & (kPoolRefMask | kPoolLeaseMask)) == 0; }

int classOf(const xnetbufpoolconfig &c, size_t n)
{
    for (int i = 0; i < XNET_BUFFER_CLASS_COUNT; i++)
        if (c.BlockSize[i] >= n)
            return i;
    return XNET_BLOCK_DYNAMIC;
}

bool quiet(const xnetbufpool *p)
{
    return p->Busy.load(std::memory_order_seq_cst) == 0 &&
           leasesOf(p->State.load(std::memory_order_seq_cst)) == 0;
}

void freeCache(xnetbufpool *p)
{
    for (int c = 0; c < XNET_BUFFER_CLASS_COUNT; c++) {
        while (xnetblock *b = p->Free[c]) {
            p->Free[c] = b->Next;
            tuzFreeAt(b, TUZ_HERE);
        }
        p->Cached[c] = 0;
    }
    p->Info.CachedBlocks = 0;
    p->Info.CachedBytes = 0;
}

/* After the last reference and lease went: frees the record, which requires
 * a destroyed, idle pool without blocks or engine ties. */
void poolFree(xnetbufpool *p)
{
    if (p->Valid || !p->Destroyed || p->Busy.load() || p->Info.LiveBlocks || p->Info.CachedBlocks ||
        p->EngineHeld || p->Engine)
        brokenCount();
    tuzFreeAt(p, TUZ_HERE);
}

/* One more reference while the pool is referenced at all. */
bool refRetain(xnetbufpool *p)
{
    TuzMutationScope scope;
    uint64_t st = p->State.load(std::memory_order_relaxed);
    do {
        if (refsOf(st) < 1 || refsOf(st) >= kRefMax)
            return false;
    } while (!p->State.compare_exchange_weak(st, st + 1, std::memory_order_acq_rel));
    return true;
}

/* Drops one reference; the last of references and leases frees the pool. */
void refRelease(xnetbufpool *p)
{
    uint64_t st;
    {
        TuzMutationScope scope;
        st = p->State.load(std::memory_order_relaxed);
        do {
            if (refsOf(st) < 1)
                brokenCount();
        } while (!p->State.compare_exchange_weak(st, st - 1, std::memory_order_acq_rel));
    }
    if (dead(st - 1))
        poolFree(p);
}

bool countOverflows(const xnetbufpool *p, size_t bytes)
{
    const xnetbufpoolinfo &i = p->Info;
    return i.LiveBlocks == SIZE_MAX || i.LiveBytes > SIZE_MAX - bytes || i.AllocCount == UINT64_MAX;
}

void account(xnetbufpool *p, size_t bytes)
{
    xnetbufpoolinfo &i = p->Info;
    i.LiveBlocks++;
    i.LiveBytes += bytes;
    if (i.LiveBlocks > i.PeakBlocks)
        i.PeakBlocks = i.LiveBlocks;
    if (i.LiveBytes > i.PeakBytes)
        i.PeakBytes = i.LiveBytes;
}

size_t liveBytesOf(const xnetblock *b)
{
    return b->Class == XNET_BLOCK_FILE ? 0 : b->Class == XNET_BLOCK_REF ? b->RefSize : b->Capacity;
}

/* A cleared header for kind and capacity, leased from the pool when given. */
xnetblock *take(xnetbufpool *p, uint8_t kind, size_t capacity)
{
    size_t live = kind == XNET_BLOCK_FILE ? 0 : capacity;
    size_t payload = kind < XNET_BLOCK_REF ? capacity : 0;
    if (payload > SIZE_MAX - kHeader) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    xnetblock *b = nullptr;
    if (p) {
        if (!tuzNetBufPoolLease(p))
            return nullptr;
        if (countOverflows(p, live)) {
            tuzNetBufPoolUnlease(p);
            tuzRaiseSizeOverflow();
            return nullptr;
        }
        if (kind < XNET_BLOCK_DYNAMIC && (b = p->Free[kind])) {
            p->Free[kind] = b->Next;
            p->Cached[kind]--;
            p->Info.CachedBlocks--;
            p->Info.CachedBytes -= capacity;
            p->Info.ReuseCount++;
        }
    }
    if (!b) {
        b = static_cast<xnetblock *>(tuzMallocAt(kHeader + payload, TUZ_HERE));
        if (!b) {
            if (p)
                tuzNetBufPoolUnlease(p);
            return nullptr;
        }
        if (p) {
            p->Info.AllocCount++;
            if (kind == XNET_BLOCK_DYNAMIC)
                p->Info.DynamicCount++;
            else if (kind == XNET_BLOCK_REF)
                p->Info.RefCount++;
        }
    }
    *b = xnetblock{};
    b->Pool = p;
    b->Class = kind;
    b->Capacity = payload;
    if (p)
        account(p, live);
    return b;
}

bool cacheAdmits(const xnetbufpool *p, const xnetblock *b)
{
    const xnetbufpoolconfig &c = p->Config;
    return b->Class < XNET_BLOCK_DYNAMIC && p->Valid && c.MaxCacheBytes >= b->Capacity &&
           p->Cached[b->Class] < c.CacheLimit[b->Class] &&
           p->Info.CachedBytes <= c.MaxCacheBytes - b->Capacity;
}

/* ---- ownership ---- */

bool poolCount(const void *data, size_t *count)
{
    if (!data || !count)
        return false;
    auto *p = static_cast<const xnetbufpool *>(data);
    uint64_t st = p->State.load(std::memory_order_seq_cst);
    size_t leases = leasesOf(st);
    bool engineAgrees = p->EngineHeld == (leases > 0 && p->Engine != nullptr);
    if (p->Busy.load(std::memory_order_seq_cst) || !engineAgrees || leases != p->Info.LiveBlocks ||
        refsOf(st) < (p->Valid ? 1u : 0u) || dead(st))
        return false;
    *count = refsOf(st) + leases;
    return true;
}

bool poolTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    if (!data || !visitor)
        return false;
    auto *p = static_cast<const xnetbufpool *>(data);
    if (!p->EngineHeld)
        return true;
    return visitor(p->EngineOps->Ownership(p->Engine), context);
}

bool poolBusy(const void *data) { return data && !quiet(static_cast<const xnetbufpool *>(data)); }

const tuzownershipops kPoolOps = {.Count = poolCount, .Trace = poolTrace};
const tuzownershipquiescencev1 kPoolQuiescence = {sizeof(tuzownershipquiescencev1), &kPoolOps,
                                                  poolBusy};

xnetbufpool *poolOf(const void *data) { return static_cast<xnetbufpool *>(const_cast<void *>(data)); }

bool adapterHold(const void *data)
{
    xnetbufpool *p = poolOf(data);
    return !p->Frozen && refRetain(p);
}

void adapterDrop(const void *data) { refRelease(poolOf(data)); }

bool adapterClaim(const void *data, const void *token)
{
    xnetbufpool *p = poolOf(data);
    size_t count;
    if (!token || !poolCount(p, &count) || (p->Claim && p->Claim != token))
        return false;
    p->Claim = token;
    return true;
}

void adapterRestore(const void *data, const void *token)
{
    xnetbufpool *p = poolOf(data);
    if (p->Claim != token)
        brokenCount();
    p->Claim = nullptr;
    p->Frozen = 0;
}

void adapterClear(const void *data, const void *token)
{
    xnetbufpool *p = poolOf(data);
    if (p->Claim != token || !quiet(p))
        brokenCount();
    p->State.fetch_or(kPoolDestroyed, std::memory_order_acq_rel);
    freeCache(p);
    p->Valid = 0;
    p->Destroyed = 1;
    p->Engine = nullptr;
    p->EngineOps = nullptr;
}

bool prepareReady(const void *data) { return quiet(poolOf(data)); }

tuzownershipprepareresult prepare(const void *data, const void *token)
{
    xnetbufpool *p = poolOf(data);
    if (!token || p->Claim != token)
        return TUZ_OWNERSHIP_PREPARE_FAILED;
    if (!quiet(p))
        return TUZ_OWNERSHIP_PREPARE_BUSY;
    p->Frozen = 1;
    return TUZ_OWNERSHIP_PREPARE_READY;
}

const tuzownershipadapterv1 kPoolAdapter = {
    .size = sizeof(tuzownershipadapterv1),
    .Hold = adapterHold,
    .Drop = adapterDrop,
    .Claim = adapterClaim,
    .Restore = adapterRestore,
    .Finalize = nullptr,
    .Clear = adapterClear,
    .Finish = nullptr,
};
const tuzownershippreparationv1 kPoolPreparation = {sizeof(tuzownershippreparationv1),
                                                    &kPoolAdapter, prepareReady, prepare};

}  // namespace

namespace tuz::net {

bool bufPoolBindEngine(xnetbufpool *pool, void *engine, const EngineOwnerOps *ops)
{
    if (!pool || (engine && (!ops || !ops->Retain || !ops->Release || !ops->Ownership))) {
        tuzRaiseArgument();
        return false;
    }
    TuzMutationScope scope;
    if (!pool->Valid || leasesOf(pool->State.load(std::memory_order_acquire)) != 0) {
        tuzRaiseState();
        return false;
    }
    pool->Engine = engine;
    pool->EngineOps = engine ? ops : nullptr;
    return true;
}

xnetblock *blockExternal(xnetbufpool *pool, uint8_t kind, void *data, size_t size,
                         xnetreleaseproc release, ptr context)
{
    xnetblock *b = take(pool, kind, size);
    if (!b)
        return nullptr;
    b->External = data;
    b->Release = release;
    b->Context = context;
    b->End = b->RefSize = size;
    return b;
}

}  // namespace tuz::net

extern "C" {

void tuzNetBufPoolConfigInit(xnetbufpoolconfig *config)
{
    if (config)
        *config = kDefaults;
}

bool tuzNetBufPoolConfigCheck(const xnetbufpoolconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return false;
    }
    if (config->MaxCacheBytes == 0) {
        tuzNetRaise(XERR_VALUE, XNET_ERROR_BUFFER_STATE, "create-buffer-pool",
                    "buffer pool cache budget must be non-zero");
        return false;
    }
    for (int i = 0; i < XNET_BUFFER_CLASS_COUNT; i++) {
        size_t size = config->BlockSize[i];
        if (size == 0 || size > SIZE_MAX - kHeader || (i && size <= config->BlockSize[i - 1])) {
            tuzNetRaise(XERR_VALUE, XNET_ERROR_BUFFER_STATE, "create-buffer-pool",
                        "buffer pool classes must be non-zero and strictly increasing");
            return false;
        }
    }
    return true;
}

xnetbufpool *tuzNetBufPoolCreate(const xnetbufpoolconfig *config)
{
    if (config && !tuzNetBufPoolConfigCheck(config))
        return nullptr;
    auto *p = static_cast<xnetbufpool *>(tuzCallocAt(1, sizeof(xnetbufpool), TUZ_HERE));
    if (!p)
        return nullptr;
    p->Config = config ? *config : kDefaults;
    p->State.store(1, std::memory_order_relaxed);
    p->Valid = 1;
    return p;
}

bool tuzNetBufPoolDestroy(xnetbufpool *pool)
{
    if (!pool)
        return true;
    {
        TuzMutationScope scope;
        if (!pool->Valid || pool->Destroyed || pool->Claim) {
            tuzRaiseState();
            return false;
        }
        /* Only with no lease out; then no new lease can begin. */
        uint64_t st = pool->State.load(std::memory_order_acquire);
        bool busy;
        do {
            busy = leasesOf(st) != 0;
        } while (!busy && !pool->State.compare_exchange_weak(st, st | kPoolDestroyed,
                                                             std::memory_order_seq_cst));
        if (!busy && pool->Busy.load(std::memory_order_seq_cst)) {
            pool->State.fetch_and(~kPoolDestroyed, std::memory_order_acq_rel);
            busy = true;
        }
        if (busy) {
            tuzNetRaise(XERR_STATE, XNET_ERROR_POOL_BUSY, "destroy-buffer-pool",
                        "buffer pool still owns block leases or release work");
            return false;
        }
        freeCache(pool);
        pool->Valid = 0;
        pool->Destroyed = 1;
        pool->Engine = nullptr;
        pool->EngineOps = nullptr;
    }
    refRelease(pool);
    return true;
}

size_t tuzNetBufPoolTrim(xnetbufpool *pool, size_t retainBytes)
{
    if (!pool) {
        tuzRaiseArgument();
        return 0;
    }
    pool->Busy.fetch_add(1, std::memory_order_seq_cst);
    struct Leave {
        xnetbufpool *pool;
        ~Leave() { pool->Busy.fetch_sub(1, std::memory_order_seq_cst); }
    } leave{pool};
    if (pool->State.load(std::memory_order_seq_cst) & kPoolDestroyed) {
        tuzRaiseState();
        return 0;
    }
    size_t freed = 0;
    for (int c = XNET_BUFFER_CLASS_COUNT - 1; c >= 0; c--) {
        while (pool->Info.CachedBytes > retainBytes && pool->Free[c]) {
            xnetblock *b = pool->Free[c];
            pool->Free[c] = b->Next;
            pool->Cached[c]--;
            pool->Info.CachedBlocks--;
            pool->Info.CachedBytes -= b->Capacity;
            tuzFreeAt(b, TUZ_HERE);
            freed++;
        }
    }
    return freed;
}

void tuzNetBufPoolGet(const xnetbufpool *pool, xnetbufpoolinfo *info)
{
    if (info)
        *info = pool ? pool->Info : xnetbufpoolinfo{};
}

bool tuzNetBufPoolLease(xnetbufpool *pool)
{
    TuzMutationScope scope;
    /* Leases change only on the pool's thread, so this bound holds until the
     * increment; the increment comes first so that a destroy elsewhere either
     * sees it or has already marked the pool. */
    if (leasesOf(pool->State.load(std::memory_order_relaxed)) == leasesOf(kPoolLeaseMask)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    uint64_t st = pool->State.fetch_add(kPoolLease, std::memory_order_acq_rel);
    bool refused = (st & kPoolDestroyed) || !pool->Valid || pool->Frozen || pool->Claim;
    if (!refused && leasesOf(st) == 0 && pool->Engine) {
        refused = !pool->EngineOps->Retain(pool->Engine);
        pool->EngineHeld = !refused;
    }
    if (refused) {
        pool->State.fetch_sub(kPoolLease, std::memory_order_acq_rel);
        tuzRaiseState();
        return false;
    }
    return true;
}

void tuzNetBufPoolUnlease(xnetbufpool *pool)
{
    void *engine = nullptr;
    const tuz::net::EngineOwnerOps *ops = nullptr;
    uint64_t st;
    {
        TuzMutationScope scope;
        /* Leases change only on the pool's thread: the count read here holds. */
        size_t leases = leasesOf(pool->State.load(std::memory_order_relaxed));
        if (leases == 0)
            brokenCount();
        if (leases == 1 && pool->EngineHeld) {
            pool->EngineHeld = 0;
            engine = pool->Engine;
            ops = pool->EngineOps;
        }
        st = pool->State.fetch_sub(kPoolLease, std::memory_order_acq_rel) - kPoolLease;
    }
    if (engine)
        ops->Release(engine);
    if (dead(st))
        poolFree(pool);
}

xnetblock *tuzNetBlockAlloc(xnetbufpool *pool, size_t n)
{
    if (n == 0)
        n = 1;
    int kind = classOf(pool ? pool->Config : kDefaults, n);
    size_t capacity = kind < XNET_BLOCK_DYNAMIC ? (pool ? pool->Config : kDefaults).BlockSize[kind] : n;
    return take(pool, (uint8_t)kind, capacity);
}

xnetblock *tuzNetBlockRef(xnetbufpool *pool, void *data, size_t size, xnetreleaseproc release,
                          ptr context)
{
    return tuz::net::blockExternal(pool, XNET_BLOCK_REF, data, size, release, context);
}

void tuzNetBlockFree(xnetblock *block)
{
    xnetreleaseproc release = block->Release;
    void *context = block->Context, *external = block->External;
    size_t size = block->RefSize;
    bool external_ = block->Class >= XNET_BLOCK_REF;
    xnetbufpool *p = block->Pool;
    if (p) {
        xnetbufpoolinfo &i = p->Info;
        size_t bytes = liveBytesOf(block);
        i.LiveBlocks -= i.LiveBlocks ? 1 : 0;
        i.LiveBytes -= i.LiveBytes >= bytes ? bytes : i.LiveBytes;
        if (cacheAdmits(p, block)) {
            block->Next = p->Free[block->Class];
            p->Free[block->Class] = block;
            p->Cached[block->Class]++;
            i.CachedBlocks++;
            i.CachedBytes += block->Capacity;
            block = nullptr;
        }
    }
    if (block)
        tuzFreeAt(block, TUZ_HERE);
    if (p)
        tuzNetBufPoolUnlease(p);
    if (external_ && release)
        release(context, external, size);
}

tuzownershipref tuzNetBufPoolOwnership(const xnetbufpool *pool)
{
    return pool ? tuzownershipref{pool, &kPoolOps} : tuzownershipref{nullptr, nullptr};
}

const tuzownershipadapterv1 *tuzNetBufPoolOwnershipAdapterV1(
    tuzownershipref ref, const tuzownershippreparationv1 **preparation)
{
    size_t count;
    if (ref.Ops != &kPoolOps || !ref.Data || !poolCount(ref.Data, &count))
        return nullptr;
    if (preparation)
        *preparation = &kPoolPreparation;
    return &kPoolAdapter;
}

const tuzownershipquiescencev1 *tuzNetBufPoolOwnershipQuiescenceV1Get(void)
{
    return &kPoolQuiescence;
}

}  // extern "C"
