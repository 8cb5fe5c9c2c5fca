/* Kept connections: give-back with direct hand-over to a waiter, idle
 * records and their stream events (an idle connection must stay silent),
 * eviction, the per-shard sweep timer, closing idle connections, and the
 * batch that closes streams and posts calls once no shard lock is held. */
#include "client/pool_internal.h"

namespace tuz::rimo {

namespace {

/* The longest sweep delay; a later expiry is swept again then. */
constexpr int64_t kSweepDelayMax = INT32_MAX;

xnetworker *streamWorker(xnetstream *tcp, xtlsstream *tls)
{
    return tuzNetStreamWorker(tcp ? tcp : tuzTlsStreamTransport(tls));
}

// Takes the record out of the idle list and the idle counts, but its quota stays counted: takeIdle
// passes that to a call, evictIdle and idleClosed release it. r->origin must still be set.
void unlinkIdle(PoolShard &shard, PoolIdle *r)
{
    (r->prev ? r->prev->next : shard.idleHead) = r->next;
    (r->next ? r->next->prev : shard.idleTail) = r->prev;
    r->prev = r->next = nullptr;
    shard.idle--;
    r->origin->idle--;
    shard.pool->idle.fetch_sub(1, std::memory_order_acq_rel);
}

void resumeTask(xnetworker *worker, ptr data)
{
    auto *slot = static_cast<PoolSlot *>(data);
    slot->pool->hooks->resume(worker, slot);
}

void idleRead(xnetstream *, const xnetbuf *, ptr data);
void idleEnd(xnetstream *, ptr data);
void idleClose(xnetstream *, xnetresult, const xerror *, ptr data);
void idleTlsRead(xtlsstream *, const xnetbuf *, ptr data);
void idleTlsEnd(xtlsstream *, ptr data);
void idleTlsClose(xtlsstream *, xnetresult, const xerror *, ptr data);

// Data or an end from the peer leads to eviction, whatever the bytes are; the close event is the
// one that can finish the record.
const xnetstreamevents kIdleEvents = {
    .Open = nullptr,
    .Read = idleRead,
    .End = idleEnd,
    .HighWater = nullptr,
    .LowWater = nullptr,
    .Drain = nullptr,
    .Close = idleClose,
};

const xtlsstreamevents kIdleTlsEvents = {
    .Open = nullptr,
    .Read = idleTlsRead,
    .End = idleTlsEnd,
    .Writable = nullptr,
    .Drain = nullptr,
    .Close = idleTlsClose,
    .Ticket = nullptr,
};

/* Installs (record set) or removes the pool's events. */
bool setIdleEvents(xnetstream *tcp, xtlsstream *tls, PoolIdle *record)
{
    bool ok = tcp ? tuzNetStreamSetEvents(tcp, record ? &kIdleEvents : nullptr, record)
                  : tuzTlsStreamSetEvents(tls, record ? &kIdleTlsEvents : nullptr, record);
    if (!ok)
        tuzClearError();
    return ok;
}

/* A graceful close, else an abort; true when either was accepted. */
bool closeStream(xnetstream *tcp, xtlsstream *tls)
{
    bool ok = tcp ? (tuzNetStreamClose(tcp) || tuzNetStreamAbort(tcp)) : (tuzTlsStreamClose(tls) || tuzTlsStreamAbort(tls));
    tuzClearError();
    return ok;
}

void destroyStream(xnetstream *tcp, xtlsstream *tls)
{
    if (tcp)
        tuzNetStreamDestroy(tcp);
    else
        tuzTlsStreamDestroy(tls);
}

/* The record's memory and client reference go; a closing record also ends
 * its pool work. Last in every path: it may free the pool. */
void freeRecord(PoolIdle *r, bool wasClosing)
{
    // Copied out because both hooks below run after the record is freed, when r->pool can no
    // longer be read.
    Pool &pool = *r->pool;
    const PoolHooks *hooks = pool.hooks;
    ptr client = pool.client;
    if (wasClosing) {
        pool.closing.fetch_sub(1, std::memory_order_acq_rel);
        pool.outstanding.fetch_sub(1, std::memory_order_acq_rel);
    }
    r->state = IdleState::Freed;
    tuzFree(r);
    hooks->closingRule(client);
    hooks->releaseClient(client);
}

/* A record that will not be kept turns closing: its stream's close report
 * (events still installed) finishes it. */
void markClosing(PoolShard &shard, PoolIdle *r)
{
    // Caller holds the shard lock. The stream belongs to the call, so ownsStream is cleared and
    // idleClosed frees only the record. Until then the raised counts keep it visible in
    // poolOutstanding.
    r->state = IdleState::Closing;
    r->ownsStream = false;
    shard.closing++;
    shard.pool->closing.fetch_add(1, std::memory_order_acq_rel);
    shard.pool->outstanding.fetch_add(1, std::memory_order_acq_rel);
}

/* The record's stream reported an event that ends an idle connection. */
void idleEvicts(PoolIdle *r)
{
    Pool &pool = *r->pool;
    ClientHold hold(pool);
    PoolShard &shard = pool.shards[r->shard];
    PoolBatch batch{};
    {
        ShardLock lock(shard);
        if (r->state == IdleState::Idle)
            evictIdle(shard, r, batch);
    }
    processBatch(pool, batch);
}

// The state, read under the lock, decides who finishes the record. Idle and Closing records end
// here; Evicted and Taken ones only get the Closed mark, which processBatch or letGo reads before
// freeing. A close report that overlaps a batch thus still leaves one path to free the record.
void idleClosed(PoolIdle *r)
{
    Pool &pool = *r->pool;
    ClientHold hold(pool);
    PoolShard &shard = pool.shards[r->shard];
    PoolBatch batch{};
    bool free = false, wasClosing = false, destroy = false;
    {
        ShardLock lock(shard);
        switch (r->state) {
        case IdleState::Idle: {
            unlinkIdle(shard, r);
            pool.closed.fetch_add(1, std::memory_order_relaxed);
            PoolOrigin *origin = r->origin;
            r->origin = nullptr;
            releaseQuota(shard, origin, batch);
            originDrop(shard, origin);
            free = true;
            break;
        }
        case IdleState::Closing:
            shard.closing--;
            free = wasClosing = true;
            break;
        case IdleState::Evicted:
        case IdleState::Taken:
            /* Finished by its batch, or by the call that took it. */
            r->state = IdleState::Closed;
            break;
        default:
            break;
        }
        // Settled under the lock so that this function and processBatch cannot both destroy the
        // stream.
        destroy = free && r->ownsStream;
        r->ownsStream = r->ownsStream && !destroy;
    }
    if (destroy)
        destroyStream(r->tcp, r->tls);
    processBatch(pool, batch);
    if (free)
        freeRecord(r, wasClosing);
}

void idleRead(xnetstream *, const xnetbuf *, ptr data) { idleEvicts(static_cast<PoolIdle *>(data)); }
void idleEnd(xnetstream *, ptr data) { idleEvicts(static_cast<PoolIdle *>(data)); }
void idleClose(xnetstream *, xnetresult, const xerror *, ptr data) { idleClosed(static_cast<PoolIdle *>(data)); }
void idleTlsRead(xtlsstream *, const xnetbuf *, ptr data) { idleEvicts(static_cast<PoolIdle *>(data)); }
void idleTlsEnd(xtlsstream *, ptr data) { idleEvicts(static_cast<PoolIdle *>(data)); }
void idleTlsClose(xtlsstream *, xnetresult, const xerror *, ptr data) { idleClosed(static_cast<PoolIdle *>(data)); }

void sweepFired(xnetworker *, uint64_t id, xnetresult result, ptr data);

/* Under the lock: one timer per shard, due at its oldest record's expiry.
 * Holds a client reference and counts as pool work until it ran. */
bool armSweep(PoolShard &shard)
{
    Pool &pool = *shard.pool;
    // Needs a non-empty idle list. The head expires first, as poolGiveBack appends records with
    // one common timeout.
    uint64_t now = poolNow(), due = shard.idleHead->expiry;
    int64_t delay = 0;
    if (due > now) {
        // Rounded up to whole milliseconds: 1500 microseconds left give 2. Rounded down, the timer
        // could fire before the expiry and find nothing to evict.
        uint64_t ms = (due - now + 999) / 1000;
        delay = ms > static_cast<uint64_t>(kSweepDelayMax) ? kSweepDelayMax : static_cast<int64_t>(ms);
    }
    // The reference and counts are taken before scheduling, because sweepFired, which gives them
    // back, may run on another thread before tuzNetEngineSchedule returns.
    pool.hooks->retainClient(pool.client);
    pool.timers.fetch_add(1, std::memory_order_acq_rel);
    pool.outstanding.fetch_add(1, std::memory_order_acq_rel);
    uint32_t affinity = pool.workers ? shard.index % pool.workers : 0;
    uint64_t id = tuzNetEngineSchedule(pool.engine, affinity, delay, sweepFired, &shard);
    if (!id) {
        tuzClearError();
        pool.timers.fetch_sub(1, std::memory_order_acq_rel);
        pool.outstanding.fetch_sub(1, std::memory_order_acq_rel);
        /* The caller holds another reference: this one is never the last. */
        pool.hooks->releaseClient(pool.client);
        return false;
    }
    // Stored under the caller's lock, so a timer that fires at once waits for the lock and then
    // finds its own id.
    shard.timerId = id;
    return true;
}

void sweepFired(xnetworker *, uint64_t id, xnetresult result, ptr data)
{
    PoolShard &shard = *static_cast<PoolShard *>(data);
    Pool &pool = *shard.pool;
    PoolBatch batch{};
    {
        ShardLock lock(shard);
        // poolCloseIdle zeroes timerId, so a sweep it detached evicts nothing, though the counts
        // and the reference below are still given back.
        if (result == XNET_RESULT_OK && shard.timerId == id) {
            shard.timerId = 0;
            evictExpired(shard, poolNow(), batch);
            // If no new timer can be armed, nothing would expire the remaining records on time, so
            // all of them are evicted now.
            if (shard.idleHead && !armSweep(shard))
                while (shard.idleHead)
                    evictIdle(shard, shard.idleHead, batch);
        }
    }
    pool.timers.fetch_sub(1, std::memory_order_acq_rel);
    pool.outstanding.fetch_sub(1, std::memory_order_acq_rel);
    processBatch(pool, batch);
    pool.hooks->closingRule(pool.client);
    pool.hooks->releaseClient(pool.client);
}

PoolIdle *oldestIdleOf(PoolShard &shard, const PoolOrigin *origin)
{
    PoolIdle *r = shard.idleHead;
    while (r->origin != origin)
        r = r->next;
    return r;
}

/* The call lets go of its handed connection's record: the pool's events
 * leave the stream with it or, when they cannot be removed, the record waits
 * as closing for the close report. */
void letGo(Pool &pool, PoolSlot *slot)
{
    PoolIdle *r = slot->idle;
    slot->idle = nullptr;
    bool removed = setIdleEvents(slot->tcp, slot->tls, nullptr);
    if (!r)
        return;
    {
        PoolShard &shard = pool.shards[r->shard];
        ShardLock lock(shard);
        // With the events still installed, a later close report will use the record, so it must
        // stay allocated. If they are removed, or the stream has already closed, the record can be
        // freed.
        if (!removed && r->state != IdleState::Closed)
            return markClosing(shard, r);
    }
    freeRecord(r, false);
}

enum class HandOver { None, Handed, OtherOrigin };

/* Under the lock (Give-back steps 1 and 4): the connection goes straight to
 * the first waiter it can serve, unless a waiter of another origin that a
 * freed quota would serve comes first. */
HandOver handOver(PoolShard &shard, PoolSlot *giver, xnetstream *tcp, xtlsstream *tls, PoolIdle *record,
                  PoolBatch &batch)
{
    Pool &pool = *shard.pool;
    size_t perOrigin = pool.limits.MaxConnectionsPerOrigin;
    for (PoolSlot *w = shard.waitHead, *next; w; w = next) {
        next = w->waitNext;
        if (pool.hooks->callCancelled(w)) {
            dropWaiter(shard, w);
            resumeLater(batch, w);
            continue;
        }
        // The giver's own unit is left out, since it is about to move or be freed. With a limit of
        // 2 and 2 in use, a waiter of the giver's origin sees 1 holder and can be served; one of
        // another full origin sees 2 and is skipped.
        size_t holders = w->origin->quota - (w->origin == giver->origin ? 1 : 0);
        if (perOrigin && holders >= perOrigin)
            continue;
        if (w->origin != giver->origin)
            return HandOver::OtherOrigin;
        unlinkWaiter(shard, w);
        // The quota unit passes from giver to waiter, so the quota counts stay as they are. The
        // giver's flags are cleared below, or poolRelease would free the unit a second time.
        w->holdsQuota = w->countedOpen = true;
        w->tcp = tcp;
        w->tls = tls;
        w->idle = record;
        if (record) {
            record->state = IdleState::Taken;
            record->ownsStream = false;
        }
        w->worker = streamWorker(tcp, tls);
        pool.reused.fetch_add(1, std::memory_order_relaxed);
        resumeLater(batch, w);
        giver->holdsQuota = giver->countedOpen = false;
        giver->origin = nullptr;
        return HandOver::Handed;
    }
    return HandOver::None;
}

}  // namespace

// Moves a connection and its quota unit from the record to the slot without changing the quota
// counts. The call now answers for the stream, but the record stays allocated as the target of the
// pool's events until letGo.
void takeIdle(PoolShard &shard, PoolIdle *record, PoolSlot *slot, PoolBatch &batch)
{
    unlinkIdle(shard, record);
    record->state = IdleState::Taken;
    record->ownsStream = false;
    slot->idle = record;
    slot->tcp = record->tcp;
    slot->tls = record->tls;
    slot->origin = record->origin;
    slot->holdsQuota = slot->countedOpen = true;
    slot->worker = record->worker;
    record->origin = nullptr;
    shard.pool->reused.fetch_add(1, std::memory_order_relaxed);
    resumeLater(batch, slot);
}

// Only queues the close; processBatch closes the stream once the lock is released. The origin
// record can be freed here if this was its last use.
void evictIdle(PoolShard &shard, PoolIdle *record, PoolBatch &batch)
{
    Pool &pool = *shard.pool;
    unlinkIdle(shard, record);
    shard.closing++;
    pool.closing.fetch_add(1, std::memory_order_acq_rel);
    // Closing is counted before releaseQuota lowers outstanding, so the total does not dip while
    // the connection still has to be closed.
    pool.outstanding.fetch_add(1, std::memory_order_acq_rel);
    pool.closed.fetch_add(1, std::memory_order_relaxed);
    PoolOrigin *origin = record->origin;
    record->origin = nullptr;
    releaseQuota(shard, origin, batch);
    originDrop(shard, origin);
    record->state = IdleState::Evicted;
    record->closeNext = batch.close;
    batch.close = record;
}

// Testing the head is enough, as the list is in order of expiry.
void evictExpired(PoolShard &shard, uint64_t now, PoolBatch &batch)
{
    while (shard.idleHead && shard.idleHead->expiry <= now)
        evictIdle(shard, shard.idleHead, batch);
}

// Call with no shard lock held. It offers freed quota, closes evicted streams and then posts
// resumes, in that order because serveQueue in the first step can add calls to the resume list.
void processBatch(Pool &pool, PoolBatch &batch)
{
    if (!batch.quotaFreed && !batch.close && !batch.resumeHead)
        return;
    ClientHold hold(pool);
    if (batch.quotaFreed)
        for (uint32_t i = 1; i <= pool.shardCount; i++) {
            // Starts behind the shard that freed quota and ends with it: freed shard 2 of 4 gives
            // 3, 0, 1, 2. Waiters of other shards thus get the first chance.
            PoolShard &shard = pool.shards[(batch.freedShard + i) % pool.shardCount];
            ShardLock lock(shard);
            serveQueue(shard, batch);
        }
    for (PoolIdle *r = batch.close, *next; r; r = next) {
        next = r->closeNext;
        // The close runs without the lock, so its report may reach idleClosed before the state is
        // read below. Still Evicted means the report will free the record; Closed means the report
        // has passed and this loop must.
        bool closed = closeStream(r->tcp, r->tls);
        PoolShard &shard = pool.shards[r->shard];
        bool finish = false, destroy = false;
        xnetstream *tcp = r->tcp;
        xtlsstream *tls = r->tls;
        {
            ShardLock lock(shard);
            if (r->state == IdleState::Evicted) {
                r->state = IdleState::Closing;
            } else if (r->state == IdleState::Closed) {
                finish = true;
                shard.closing--;
            }
            /* Without an accepted close the report may still come: it destroys. */
            destroy = r->ownsStream && (closed || finish);
            r->ownsStream = r->ownsStream && !destroy;
        }
        /* A closing record may be freed by its close report from here on. */
        if (destroy)
            destroyStream(tcp, tls);
        if (finish)
            freeRecord(r, true);
    }
    for (PoolSlot *slot = batch.resumeHead, *next; slot; slot = next) {
        // A posted call may run at once on its worker, so the link is read first.
        next = slot->resumeNext;
        if (!tuzNetPost(slot->worker, &slot->post, resumeTask, slot))
            pool.hooks->resumeFailed(slot);
    }
    batch = PoolBatch{};
}

// True means the stream and the quota unit have left the slot, for a waiter or the idle list; on
// false the caller still has both. A direct hand-over is tried first, and only a connection that
// may be kept gets a record and the pool's events.
bool poolGiveBack(Pool *pool, PoolSlot *slot, xnetstream *tcp, xtlsstream *tls, size_t buffered, bool reusable,
                  bool upgraded)
{
    if (!reusable || upgraded || buffered || !tcp == !tls || !slot->holdsQuota || !slot->countedOpen)
        return false;
    Pool &p = *pool;
    const PoolLimits &limits = p.limits;
    PoolShard &shard = p.shards[slot->shard];
    PoolBatch batch{};
    /* Kept idle only when no other shard has a waiter a freed quota could serve. */
    auto mayKeep = [&] {
        // Either idle limit at 0 turns keeping off. With 3 calls waiting in the pool and 1 in this
        // shard, 2 wait elsewhere, and the connection is not kept so that its quota can reach
        // them.
        return limits.MaxIdle && limits.MaxIdlePerOrigin && p.waiting.load(std::memory_order_acquire) == shard.waiting;
    };
    HandOver decided;
    bool keep;
    {
        ShardLock lock(shard);
        if (!p.hooks->clientRunning(p.client))
            return false;
        decided = handOver(shard, slot, tcp, tls, nullptr, batch);
        keep = decided == HandOver::None && mayKeep();
    }
    if (!keep) {
        processBatch(p, batch);
        return decided == HandOver::Handed;
    }

    auto *r = static_cast<PoolIdle *>(tuzCalloc(1, sizeof(PoolIdle)));
    if (!r) {
        tuzClearError();
        processBatch(p, batch);
        return false;
    }
    r->pool = pool;
    r->shard = slot->shard;
    r->worker = streamWorker(tcp, tls);
    r->tcp = tcp;
    r->tls = tls;
    // Taken until it is listed, so an event that arrives before the second lock does not touch the
    // idle list.
    r->state = IdleState::Taken;
    p.hooks->retainClient(p.client);
    if (!setIdleEvents(tcp, tls, r)) {
        freeRecord(r, false);
        processBatch(p, batch);
        return false;
    }

    bool kept = false, handed = false;
    {
        ShardLock lock(shard);
        if (p.hooks->clientRunning(p.client)) {
            // Decided again, because the lock was released meanwhile and a call may have queued.
            decided = handOver(shard, slot, tcp, tls, r, batch);
            handed = decided == HandOver::Handed;
        }
        if (!handed && decided == HandOver::None && p.hooks->clientRunning(p.client) && mayKeep()) {
            PoolOrigin *origin = slot->origin;
            // With a limit of 2 and 2 idle, one is evicted. The slot's own quota keeps the origin
            // record from being freed in this loop, and mayKeep has ruled out a limit of 0, so
            // oldestIdleOf has a record to find.
            while (origin->idle >= limits.MaxIdlePerOrigin)
                evictIdle(shard, oldestIdleOf(shard, origin), batch);
            if (raiseBounded(p.idle, limits.MaxIdle)) {
                uint64_t now = poolNow();
                // Without a timeout, or if the sum would overflow, the record gets the largest
                // value and does not expire.
                r->expiry = limits.IdleTimeout && now <= UINT64_MAX - limits.IdleTimeout ? now + limits.IdleTimeout
                                                                                         : UINT64_MAX;
                r->origin = origin;
                r->state = IdleState::Idle;
                r->ownsStream = true;
                r->prev = shard.idleTail;
                (shard.idleTail ? shard.idleTail->next : shard.idleHead) = r;
                shard.idleTail = r;
                shard.idle++;
                origin->idle++;
                kept = true;
                // A pending timer is enough, since it rearms itself for what is left. If arming
                // fails, the record is unlisted again, which also returns the idle count, and the
                // slot keeps its quota.
                if (limits.IdleTimeout && !shard.timerId && !armSweep(shard)) {
                    unlinkIdle(shard, r);
                    r->origin = nullptr;
                    r->state = IdleState::Taken;
                    r->ownsStream = false;
                    kept = false;
                }
                if (kept) {
                    slot->holdsQuota = slot->countedOpen = false;
                    slot->origin = nullptr;
                }
            }
        }
    }
    if (!kept && !handed) {
        // The stream stays with the caller. The record goes at once if its events can be removed;
        // otherwise it waits as Closing for the stream's close report.
        if (setIdleEvents(tcp, tls, nullptr)) {
            freeRecord(r, false);
        } else {
            ShardLock lock(shard);
            markClosing(shard, r);
        }
    }
    processBatch(p, batch);
    return kept || handed;
}

// The call now owns the stream itself. Clearing the pointers keeps poolRelease from aborting it;
// the quota stays with the slot.
void poolTaken(Pool *pool, PoolSlot *slot)
{
    if (slot->idle)
        letGo(*pool, slot);
    slot->tcp = nullptr;
    slot->tls = nullptr;
}

// For a pooled connection the call did not take over. The quota unit is left for poolRelease, and
// clearing countedOpen keeps that from counting the close again.
void poolDropPooled(Pool *pool, PoolSlot *slot)
{
    xnetstream *tcp = slot->tcp;
    xtlsstream *tls = slot->tls;
    if (!tcp && !tls)
        return;
    letGo(*pool, slot);
    slot->tcp = nullptr;
    slot->tls = nullptr;
    if (slot->countedOpen) {
        slot->countedOpen = false;
        pool->closed.fetch_add(1, std::memory_order_relaxed);
    }
    if (tcp)
        tuzNetStreamAbort(tcp);
    else
        tuzTlsStreamAbort(tls);
    tuzClearError();
    destroyStream(tcp, tls);
}

size_t poolCloseIdle(Pool *pool)
{
    Pool &p = *pool;
    ClientHold hold(p);
    PoolBatch batch{};
    // Sized by the ceiling of poolShardCount, 32; the two must change together.
    uint64_t timers[32] = {};
    size_t evicted = 0;
    for (uint32_t i = 0; i < p.shardCount; i++) {
        PoolShard &shard = p.shards[i];
        ShardLock lock(shard);
        for (; shard.idleHead; evicted++)
            evictIdle(shard, shard.idleHead, batch);
        timers[i] = shard.timerId;
        shard.timerId = 0;
        // The evictions above freed quota, so this shard's waiters are tried at once; processBatch
        // later offers what is left to all shards.
        serveQueue(shard, batch);
    }
    for (uint64_t id : timers)
        if (id && !tuzNetEngineTimerCancel(p.engine, id))
            tuzClearError();
    processBatch(p, batch);
    p.hooks->closingRule(p.client);
    return evicted;
}

}  // namespace tuz::rimo
