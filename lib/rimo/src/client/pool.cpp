/* The connection pool's shards and the call side: creation, the origin
 * records, acquisition with its wait queue, cancellation, the release of a
 * call's quota and the statistics. Kept connections (give-back, eviction,
 * sweeping, closing) are in pool_idle.cpp. */
#include <tuz/http.h>
#include <tuz/time.h>

#include <new>

#include "client/pool_internal.h"

namespace tuz::rimo {

namespace {

constexpr uint64_t kHashBasis = 0x14650fb0739d0383ull;
constexpr uint64_t kHashPrime = 0x100000001b3ull;
constexpr uint32_t kShardsMax = 32;

// A hit moves to the front of the shard's list, so origins in steady use are found in few steps.
// The proxy is compared by pointer: two proxy objects with equal settings make two origins.
PoolOrigin *originFind(PoolShard &shard, xstrview host, uint16_t port, bool secure, const xnetproxy *proxy)
{
    PoolOrigin **link = &shard.origins;
    for (PoolOrigin *o = *link; o; link = &o->next, o = o->next) {
        if (o->port != port || o->secure != secure || o->proxy != proxy ||
            !tuzHttpHostEqual({o->host, o->hostSize}, host))
            continue;
        *link = o->next;
        o->next = shard.origins;
        shard.origins = o;
        return o;
    }
    return nullptr;
}

// The record owns a copy of the host and its own proxy reference; originFree gives both back. Its
// counters start at zero, so the caller must give it a use or pass it to originDrop.
PoolOrigin *originCreate(PoolShard &shard, xstrview host, uint16_t port, bool secure, xnetproxy *proxy)
{
    auto *o = static_cast<PoolOrigin *>(tuzCalloc(1, sizeof(PoolOrigin)));
    if (!o)
        return nullptr;
    o->host = static_cast<char *>(tuzMalloc(host.Size + 1));
    if (!o->host) {
        tuzFree(o);
        return nullptr;
    }
    if (proxy && !(o->proxy = tuzNetProxyRetain(proxy))) {
        tuzFree(o->host);
        tuzFree(o);
        return nullptr;
    }
    if (host.Size)
        memcpy(o->host, host.Data, host.Size);
    o->host[host.Size] = 0;
    o->hostSize = host.Size;
    o->port = port;
    o->secure = secure;
    o->next = shard.origins;
    shard.origins = o;
    return o;
}

void originFree(PoolOrigin *o)
{
    if (o->proxy)
        tuzNetProxyRelease(o->proxy);
    tuzFree(o->host);
    tuzFree(o);
}

/* A fresh quota for a call of `origin`, within both connection limits. */
bool takeQuota(PoolShard &shard, PoolOrigin *origin, PoolSlot *slot)
{
    Pool &pool = *shard.pool;
    size_t perOrigin = pool.limits.MaxConnectionsPerOrigin;
    // The origin's limit, where 0 means none, is tested first: raiseBounded takes the pool-wide
    // unit when it succeeds, and a later refusal would have to return it.
    if ((perOrigin && origin->quota >= perOrigin) || !raiseBounded(pool.quota, pool.limits.MaxConnections))
        return false;
    pool.outstanding.fetch_add(1, std::memory_order_acq_rel);
    shard.quota++;
    origin->quota++;
    slot->holdsQuota = true;
    slot->countedOpen = false;
    return true;
}

bool callCancelled(const Pool &pool, PoolSlot *slot) { return pool.hooks->callCancelled(slot); }

}  // namespace

// Takes back the counts poolAcquire raised when it queued the slot. slot->origin stays set,
// because a served waiter keeps it together with its quota.
void unlinkWaiter(PoolShard &shard, PoolSlot *slot)
{
    (slot->waitPrev ? slot->waitPrev->waitNext : shard.waitHead) = slot->waitNext;
    (slot->waitNext ? slot->waitNext->waitPrev : shard.waitTail) = slot->waitPrev;
    slot->waitPrev = slot->waitNext = nullptr;
    slot->waiting = false;
    shard.waiting--;
    slot->origin->waiting--;
    shard.pool->waiting.fetch_sub(1, std::memory_order_acq_rel);
    shard.pool->outstanding.fetch_sub(1, std::memory_order_acq_rel);
}

void dropWaiter(PoolShard &shard, PoolSlot *slot)
{
    unlinkWaiter(shard, slot);
    PoolOrigin *origin = slot->origin;
    slot->origin = nullptr;
    originDrop(shard, origin);
}

// Host letters are lowered so that "Example.com" and "example.com" choose the same shard, the only
// one searched for the origin. The proxy enters by address, matching the pointer test in
// originFind.
uint64_t poolShardHash(xstrview host, uint16_t port, bool secure, const xnetproxy *proxy)
{
    uint64_t h = kHashBasis;
    for (size_t i = 0; i < host.Size; i++) {
        auto c = static_cast<unsigned char>(host.Data[i]);
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        h = (h ^ c) * kHashPrime;
    }
    h = (h ^ port) * kHashPrime;
    h = (h ^ (secure ? 1u : 0u)) * kHashPrime;
    return (h ^ reinterpret_cast<uintptr_t>(proxy)) * kHashPrime;
}

// Rounds up to a power of two and stops at 32: 0 or 1 worker gives 1 shard, 6 give 8, 100 give 32.
uint32_t poolShardCount(uint32_t workers)
{
    uint32_t count = 1;
    while (count < workers && count < kShardsMax)
        count <<= 1;
    return count;
}

uint64_t poolNow()
{
    double t = tuzTimer() * 1e6;
    if (!(t > 0))
        return 0;
    // Converting 2^64 or more to uint64_t is undefined, hence the cap. It stops one below
    // UINT64_MAX, the expiry that stands for no timeout, so such a record is not found expired.
    if (t >= 18446744073709551616.0)
        return UINT64_MAX - 1;
    return static_cast<uint64_t>(t);
}

Pool *poolCreate(xnetengine *engine, const PoolLimits &limits, ptr client, const PoolHooks *hooks)
{
    auto *pool = static_cast<Pool *>(tuzCalloc(1, sizeof(Pool)));
    if (!pool)
        return nullptr;
    new (pool) Pool{};
    pool->engine = engine;
    pool->client = client;
    pool->hooks = hooks;
    pool->limits = limits;
    pool->workers = tuzNetEngineWorkerCount(engine);
    pool->shardCount = poolShardCount(pool->workers);
    pool->shards = static_cast<PoolShard *>(tuzCalloc(pool->shardCount, sizeof(PoolShard)));
    if (!pool->shards) {
        tuzFree(pool);
        return nullptr;
    }
    for (uint32_t i = 0; i < pool->shardCount; i++) {
        PoolShard &shard = pool->shards[i];
        shard.pool = pool;
        shard.index = i;
        if (!tuzMutexInit(&shard.lock)) {
            // Undoes only the locks already initialised: a failure at i = 2 releases 1 and 0.
            while (i--)
                tuzMutexUnit(&pool->shards[i].lock);
            tuzFree(pool->shards);
            tuzFree(pool);
            return nullptr;
        }
    }
    return pool;
}

// Requires empty idle and waiter lists in each shard, which the assertion checks. Origin records
// still listed are freed here.
void poolDestroy(Pool *pool)
{
    if (!pool)
        return;
    for (uint32_t i = 0; i < pool->shardCount; i++) {
        PoolShard &shard = pool->shards[i];
        RIMO_ASSERT(!shard.idleHead && !shard.waitHead);
        while (PoolOrigin *o = shard.origins) {
            shard.origins = o->next;
            originFree(o);
        }
        tuzMutexUnit(&shard.lock);
    }
    tuzFree(pool->shards);
    pool->~Pool();
    tuzFree(pool);
}

bool poolSlotInit(PoolSlot *slot, ptr call)
{
    memset(static_cast<void *>(slot), 0, sizeof *slot);
    slot->call = call;
    return tuzNetPostInit(&slot->post);
}

// Frees the record once no quota, idle connection or waiter counts on it. Callers therefore lower
// their counter first and then treat the pointer as gone.
void originDrop(PoolShard &shard, PoolOrigin *origin)
{
    if (!origin || origin->quota || origin->idle || origin->waiting)
        return;
    for (PoolOrigin **link = &shard.origins; *link; link = &(*link)->next)
        if (*link == origin) {
            *link = origin->next;
            break;
        }
    originFree(origin);
}

// Walks back from the tail, where poolGiveBack appends, so the connection kept last is reused
// first and older ones are left to expire.
PoolIdle *newestIdleOf(PoolShard &shard, const PoolOrigin *origin)
{
    for (PoolIdle *r = shard.idleTail; r; r = r->prev)
        if (r->origin == origin)
            return r;
    return nullptr;
}

// The counterpart of takeQuota. The origin record stays, so callers follow with originDrop. The
// batch mark makes processBatch offer the unit to the queues of all shards, because MaxConnections
// is pool-wide.
void releaseQuota(PoolShard &shard, PoolOrigin *origin, PoolBatch &batch)
{
    shard.quota--;
    origin->quota--;
    shard.pool->quota.fetch_sub(1, std::memory_order_acq_rel);
    shard.pool->outstanding.fetch_sub(1, std::memory_order_acq_rel);
    batch.quotaFreed = true;
    batch.freedShard = shard.index;
}

void resumeLater(PoolBatch &batch, PoolSlot *slot)
{
    slot->resumeNext = nullptr;
    (batch.resumeTail ? batch.resumeTail->resumeNext : batch.resumeHead) = slot;
    batch.resumeTail = slot;
}

// Goes through the whole queue instead of stopping at a waiter it cannot serve: one held back by
// its origin's limit does not block another origin behind it. Caller holds the shard lock.
void serveQueue(PoolShard &shard, PoolBatch &batch)
{
    Pool &pool = *shard.pool;
    for (PoolSlot *slot = shard.waitHead, *next; slot; slot = next) {
        next = slot->waitNext;
        if (callCancelled(pool, slot)) {
            dropWaiter(shard, slot);
            resumeLater(batch, slot);
        } else if (PoolIdle *record = newestIdleOf(shard, slot->origin)) {
            unlinkWaiter(shard, slot);
            takeIdle(shard, record, slot, batch);
        } else if (takeQuota(shard, slot->origin, slot)) {
            // Uncounted as a waiter only after takeQuota raised outstanding, so the total does not
            // dip between the two states.
            unlinkWaiter(shard, slot);
            resumeLater(batch, slot);
        }
    }
}

// True with *startNow set lets the caller go on at once. True without it means the call is queued
// or was given an idle connection, and continues through its posted task. False is a failure or a
// full queue. A cancelled call also gets *startNow, but no quota.
bool poolAcquire(Pool *pool, PoolSlot *slot, xnetworker *worker, xstrview host, uint16_t port, bool secure,
                 xnetproxy *proxy, bool *startNow)
{
    *startNow = false;
    slot->pool = pool;
    slot->worker = worker;
    // Cancel-wait reads it from another thread.
    __atomic_store_n(&slot->shard, static_cast<uint32_t>(poolShardHash(host, port, secure, proxy) % pool->shardCount),
                     __ATOMIC_RELAXED);
    PoolShard &shard = pool->shards[slot->shard];
    PoolBatch batch{};
    bool rejected = false;
    {
        ShardLock lock(shard);
        // poolCancelWait does nothing for a slot that is not waiting, so a cancel that came
        // earlier has to be noticed here, under the lock, or the call would queue after its cancel
        // had passed.
        if (callCancelled(*pool, slot)) {
            *startNow = true;
            return true;
        }
        PoolOrigin *origin = originFind(shard, host, port, secure, proxy);
        if (!origin && !(origin = originCreate(shard, host, port, secure, proxy)))
            return false;
        slot->origin = origin;
        if (pool->limits.IdleTimeout)
            evictExpired(shard, poolNow(), batch);
        serveQueue(shard, batch);
        size_t waitingPerOrigin = pool->limits.MaxWaitingPerOrigin;
        if (PoolIdle *record = newestIdleOf(shard, origin)) {
            takeIdle(shard, record, slot, batch);
        } else if (takeQuota(shard, origin, slot)) {
            *startNow = true;
        } else if ((waitingPerOrigin && origin->waiting >= waitingPerOrigin) ||
                   !raiseBounded(pool->waiting, pool->limits.MaxWaiting)) {
            pool->rejected.fetch_add(1, std::memory_order_relaxed);
            slot->origin = nullptr;
            // The record may have been created just for this call; with no quota, idle connection
            // or waiter it is freed again.
            originDrop(shard, origin);
            rejected = true;
        } else {
            pool->outstanding.fetch_add(1, std::memory_order_acq_rel);
            slot->waitPrev = shard.waitTail;
            slot->waitNext = nullptr;
            (shard.waitTail ? shard.waitTail->waitNext : shard.waitHead) = slot;
            shard.waitTail = slot;
            slot->waiting = true;
            shard.waiting++;
            origin->waiting++;
            pool->waits.fetch_add(1, std::memory_order_relaxed);
        }
    }
    processBatch(*pool, batch);
    // Raised after the batch, because closing streams there clears the current error.
    if (rejected)
        return raise(XERR_AGAIN, kClientDomain, RIMO_CLIENT_ERROR_POOL, "acquire-http-connection",
                     "HTTP connection pool waiting limit reached");
    return true;
}

// Only a hint: nothing is reserved, and the record can be taken or evicted as soon as the lock is
// released.
xnetworker *poolIdleWorker(Pool *pool, xstrview host, uint16_t port, bool secure, const xnetproxy *proxy)
{
    PoolShard &shard = pool->shards[poolShardHash(host, port, secure, proxy) % pool->shardCount];
    ShardLock lock(shard);
    PoolOrigin *origin = originFind(shard, host, port, secure, proxy);
    PoolIdle *record = origin && origin->idle ? newestIdleOf(shard, origin) : nullptr;
    return record ? record->worker : nullptr;
}

// False when the slot is not queued, for example because it has just been served; nothing changes
// then. Otherwise the call leaves the queue and is resumed without quota or connection.
bool poolCancelWait(Pool *pool, PoolSlot *slot)
{
    PoolShard &shard = pool->shards[__atomic_load_n(&slot->shard, __ATOMIC_RELAXED)];
    PoolBatch batch{};
    {
        ShardLock lock(shard);
        if (!slot->waiting)
            return false;
        dropWaiter(shard, slot);
        resumeLater(batch, slot);
    }
    processBatch(*pool, batch);
    return true;
}

void poolCountOpened(Pool *pool, PoolSlot *slot)
{
    if (slot->holdsQuota && !slot->countedOpen) {
        slot->countedOpen = true;
        pool->opened.fetch_add(1, std::memory_order_relaxed);
    }
}

// With the mark cleared, poolRelease frees the quota without adding to the closed count, and
// poolGiveBack refuses the connection.
void poolKeepUpgraded(Pool *, PoolSlot *slot) { slot->countedOpen = false; }

// A second call finds the flags cleared and returns early, as does one for a slot that never
// reached poolAcquire. A pooled connection the call did not take over is dropped first, which also
// clears countedOpen, so its close is counted once.
void poolRelease(Pool *pool, PoolSlot *slot)
{
    if (slot->tcp || slot->tls)
        poolDropPooled(pool, slot);
    if (!slot->pool)
        return;
    PoolShard &shard = pool->shards[slot->shard];
    PoolBatch batch{};
    {
        /* A queue server on another thread may be taking the call out. */
        ShardLock lock(shard);
        if (!slot->waiting && !slot->holdsQuota)
            return;
        if (slot->waiting)
            unlinkWaiter(shard, slot);
        if (slot->holdsQuota) {
            if (slot->countedOpen)
                pool->closed.fetch_add(1, std::memory_order_relaxed);
            releaseQuota(shard, slot->origin, batch);
        }
        slot->holdsQuota = slot->countedOpen = false;
        PoolOrigin *origin = slot->origin;
        slot->origin = nullptr;
        originDrop(shard, origin);
    }
    processBatch(*pool, batch);
    pool->hooks->closingRule(pool->client);
}

// The counters are read one by one, not as a snapshot. Idle connections hold quota, so quota 5 and
// idle 2 give 3 active. Changes between the two loads can make idle the larger, and the result is
// then 0.
void poolStats(const Pool *pool, PoolStats *stats)
{
    uint64_t quota = pool->quota.load(std::memory_order_acquire);
    uint64_t idle = pool->idle.load(std::memory_order_acquire);
    stats->ActiveConnections = quota > idle ? static_cast<size_t>(quota - idle) : 0;
    stats->IdleConnections = static_cast<size_t>(idle);
    stats->ClosingConnections = static_cast<size_t>(pool->closing.load(std::memory_order_acquire));
    stats->WaitingCalls = static_cast<size_t>(pool->waiting.load(std::memory_order_acquire));
    stats->ConnectionsOpened = pool->opened.load(std::memory_order_relaxed);
    stats->ConnectionsReused = pool->reused.load(std::memory_order_relaxed);
    stats->ConnectionsClosed = pool->closed.load(std::memory_order_relaxed);
    stats->PoolWaits = pool->waits.load(std::memory_order_relaxed);
    stats->PoolRejected = pool->rejected.load(std::memory_order_relaxed);
}

// Adds up quota units, queued calls, closing records and sweep timers that have not finished.
uint64_t poolOutstanding(const Pool *pool) { return pool->outstanding.load(std::memory_order_acquire); }

}  // namespace tuz::rimo
