/* The HTTP client's connection pool: per-origin keep-alive reuse, connection
 * and waiting limits, idle expiry. The client creates one pool and hands it
 * hooks back into itself; each call embeds a PoolSlot and drives it through
 * the operations below on its worker. The pool never runs a call itself: a
 * call that waited is posted back to a worker through its slot and resumes
 * in PoolHooks::resume. */
#ifndef RIMO_CLIENT_POOL_INTERNAL_H
#define RIMO_CLIENT_POOL_INTERNAL_H

#include <tuz/memory.h>
#include <tuz/net.h>
#include <tuz/proxy.h>
#include <tuz/tcp.h>
#include <tuz/sync.h>
#include <tuz/tls_stream.h>

#include <atomic>

#include "client/client_internal.h"

namespace tuz::rimo {

struct Pool;
struct PoolOrigin;
struct PoolIdle;
struct PoolSlot;

/* The limits, in the fields of the client's pool configuration: 0 means no
 * bound for connections and waiting, and keeping none for idle; IdleTimeout
 * in microseconds, 0 for no expiry. */
struct PoolLimits {
    size_t MaxConnections;
    size_t MaxConnectionsPerOrigin;
    size_t MaxWaiting;
    size_t MaxWaitingPerOrigin;
    size_t MaxIdle;
    size_t MaxIdlePerOrigin;
    uint64_t IdleTimeout;
};

/* What the pool needs from the client that owns it and from its calls.
 * `client` is the pointer given to poolCreate. */
struct PoolHooks {
    /* An internal client reference, held by every idle record, armed sweep
     * timer and batch in progress; release may free the client (and the
     * pool), so the pool touches neither afterwards. */
    void (*retainClient)(ptr client);
    void (*releaseClient)(ptr client);
    /* Connections are kept only while the client is RUNNING. */
    bool (*clientRunning)(ptr client);
    /* Runs after pool work ended (poolOutstanding may have reached 0). */
    void (*closingRule)(ptr client);
    /* The call's cancel-requested flag; read under a shard lock. */
    bool (*callCancelled)(PoolSlot *slot);
    /* On `worker` (the slot's worker, updated by the pool): a call that
     * waited continues. Its slot says how: a handed connection (tcp or tls
     * set, worker now owns it), a fresh quota (holdsQuota, no stream: dial),
     * or neither (cancelled while waiting). */
    void (*resume)(xnetworker *worker, PoolSlot *slot);
    /* The resume post was refused (its error is current): the call must
     * complete as failed, dropping a handed connection (poolDropPooled) and
     * its slot (poolRelease). Runs on the thread that processed the batch. */
    void (*resumeFailed)(PoolSlot *slot);
};

/* A call's pool state. The call keeps it alive (its worker reference) while
 * it waits or a resume post is pending. Fields other than `call` and
 * `worker` are the pool's: the call reads them, never writes them. */
struct PoolSlot {
    ptr call;            /* given to poolSlotInit, for the hooks */
    Pool *pool;          /* set by poolAcquire */
    xnetworker *worker;  /* the call's worker; a handed connection's worker after a resume */
    uint32_t shard;
    PoolOrigin *origin;  /* while the call holds a quota or waits */
    PoolIdle *idle;      /* the record of a reused connection until poolTaken / poolDropPooled */
    xnetstream *tcp;     /* a handed connection (the call owns this reference), plain hop */
    xtlsstream *tls;     /* the same, secure hop */
    PoolSlot *waitPrev;
    PoolSlot *waitNext;
    PoolSlot *resumeNext; /* batch resume list */
    bool waiting;
    bool holdsQuota;
    bool countedOpen;    /* counted in ConnectionsOpened, or reused */
    xnetpost post;
};

/* Client-wide figures, each read atomically. */
struct PoolStats {
    size_t ActiveConnections; /* quota holders minus idle, never negative */
    size_t IdleConnections;
    size_t ClosingConnections;
    size_t WaitingCalls;
    uint64_t ConnectionsOpened;
    uint64_t ConnectionsReused;
    uint64_t ConnectionsClosed;
    uint64_t PoolWaits;
    uint64_t PoolRejected;
};

/* Shards (a power of two covering the engine's workers, at most 32) and
 * zeroed counters; null with the error when a shard mutex or the memory
 * fails. The engine must stay pinned for the pool's life. */
Pool *poolCreate(xnetengine *engine, const PoolLimits &limits, ptr client, const PoolHooks *hooks);
/* At the client's last internal reference: origin records (and their proxy
 * references), mutexes, shards. Null is ignored. */
void poolDestroy(Pool *pool);

/* Zeroes the slot and prepares its post; false with the error. */
bool poolSlotInit(PoolSlot *slot, ptr call);

/* Any thread: the worker of the connection poolAcquire would hand a call to
 * this origin now, or null when none is idle. A call started there takes
 * the connection without moving to another worker. */
xnetworker *poolIdleWorker(Pool *pool, xstrview host, uint16_t port, bool secure, const xnetproxy *proxy);

/* On the call's worker, for every hop. True with *startNow: dial now (a
 * fresh quota in the slot, or the call was already cancelled). True without:
 * the call waits, or was handed an idle connection; either way it resumes
 * through PoolHooks::resume. False: refused (XERR_AGAIN when the waiting
 * limit is reached, else the memory error); nothing is held. */
bool poolAcquire(Pool *pool, PoolSlot *slot, xnetworker *worker, xstrview host, uint16_t port, bool secure,
                 xnetproxy *proxy, bool *startNow);
/* Any thread: a waiting call leaves its queue and is posted back (it then
 * completes as cancelled). False when the call was not waiting. */
bool poolCancelWait(Pool *pool, PoolSlot *slot);
/* A fresh quota's connection is set up: ConnectionsOpened grows, once. */
void poolCountOpened(Pool *pool, PoolSlot *slot);
/* The handed connection is found usable and about to be attached: the
 * pool's events are removed and its idle record freed. The slot's tcp/tls
 * pointers are cleared; their reference is the call's. */
void poolTaken(Pool *pool, PoolSlot *slot);
/* The handed connection cannot be used: its pool events are removed, it is
 * aborted and its reference destroyed, ConnectionsClosed grows. The quota
 * stays with the call, which dials a fresh connection. */
void poolDropPooled(Pool *pool, PoolSlot *slot);
/* On the call's worker after a response: true when the pool took the
 * transport (and the caller's reference) to hand over or keep idle; false
 * when the caller must close it. Exactly one of tcp/tls is set. */
bool poolGiveBack(Pool *pool, PoolSlot *slot, xnetstream *tcp, xtlsstream *tls, size_t buffered, bool reusable,
                  bool upgraded);
/* The call's connection was upgraded: it leaves the accounting without
 * being counted closed; the quota goes at poolRelease. */
void poolKeepUpgraded(Pool *pool, PoolSlot *slot);
/* At the call's terminal switch and between hops: leaves the wait queue,
 * gives up a held quota (waiting calls then get served). */
void poolRelease(Pool *pool, PoolSlot *slot);
/* Any thread: closes every idle connection, returns how many. */
size_t poolCloseIdle(Pool *pool);

void poolStats(const Pool *pool, PoolStats *stats);
/* Quota holders, waiting calls, armed sweep timers and closing connections:
 * the client may close only once this is 0. */
uint64_t poolOutstanding(const Pool *pool);

/* ---- Inside the pool (pool.cpp, pool_idle.cpp) ---- */

uint64_t poolShardHash(xstrview host, uint16_t port, bool secure, const xnetproxy *proxy);
uint32_t poolShardCount(uint32_t workers);

/* Created on first use, freed once no quota, idle connection or waiting
 * call refers to it. */
struct PoolOrigin {
    PoolOrigin *next; /* most recently used first */
    char *host;
    size_t hostSize;
    uint16_t port;
    bool secure;
    xnetproxy *proxy; /* retained; compared by identity */
    size_t quota;
    size_t idle;
    size_t waiting;
};

enum class IdleState : uint8_t { Idle, Taken, Evicted, Closing, Closed, Freed };

/* A kept connection. Its pool events point at it; it holds a client
 * reference until freed. */
struct PoolIdle {
    PoolIdle *prev; /* idle list, oldest first */
    PoolIdle *next;
    PoolIdle *closeNext; /* batch close list */
    Pool *pool;
    PoolOrigin *origin; /* while the record holds the quota */
    uint32_t shard;
    xnetworker *worker;
    xnetstream *tcp;
    xtlsstream *tls;
    uint64_t expiry; /* monotonic microseconds; UINT64_MAX never */
    IdleState state;
    bool ownsStream; /* the pool still has a stream reference to destroy */
};

struct PoolShard {
    Pool *pool;
    uint32_t index;
    xmutex lock;
    PoolOrigin *origins;
    PoolIdle *idleHead;
    PoolIdle *idleTail;
    PoolSlot *waitHead;
    PoolSlot *waitTail;
    size_t quota;
    size_t idle;
    size_t closing;
    size_t waiting;
    uint64_t timerId; /* the armed sweep timer, 0 when none */
};

struct Pool {
    xnetengine *engine;
    ptr client;
    const PoolHooks *hooks;
    PoolLimits limits;
    uint32_t workers;
    uint32_t shardCount;
    PoolShard *shards;
    std::atomic<uint64_t> quota;
    std::atomic<uint64_t> idle;
    std::atomic<uint64_t> closing;
    std::atomic<uint64_t> waiting;
    std::atomic<uint64_t> timers;
    std::atomic<uint64_t> outstanding;
    std::atomic<uint64_t> opened;
    std::atomic<uint64_t> reused;
    std::atomic<uint64_t> closed;
    std::atomic<uint64_t> waits;
    std::atomic<uint64_t> rejected;
};

/* Work collected under a shard lock and done after it is released. */
struct PoolBatch {
    PoolIdle *close;
    PoolSlot *resumeHead;
    PoolSlot *resumeTail;
    bool quotaFreed;
    uint32_t freedShard;
};

class ShardLock {
public:
    explicit ShardLock(PoolShard &shard) : shard_(shard) { tuzMutexLock(&shard_.lock); }
    ~ShardLock() { tuzMutexUnlock(&shard_.lock); }
    ShardLock(const ShardLock &) = delete;
    ShardLock &operator=(const ShardLock &) = delete;

private:
    PoolShard &shard_;
};

/* Holds an internal client reference for a scope that may free records. */
class ClientHold {
public:
    explicit ClientHold(Pool &pool) : hooks_(pool.hooks), client_(pool.client) { hooks_->retainClient(client_); }
    ~ClientHold() { hooks_->releaseClient(client_); }
    ClientHold(const ClientHold &) = delete;
    ClientHold &operator=(const ClientHold &) = delete;

private:
    const PoolHooks *hooks_;
    ptr client_;
};

uint64_t poolNow();

/* counter += 1 unless that would pass max (0: no bound). */
inline bool raiseBounded(std::atomic<uint64_t> &counter, size_t max)
{
    uint64_t value = counter.load(std::memory_order_acquire);
    do {
        if (max && value >= max)
            return false;
    } while (!counter.compare_exchange_weak(value, value + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    return true;
}

/* Under the shard lock. */
void originDrop(PoolShard &shard, PoolOrigin *origin);
void serveQueue(PoolShard &shard, PoolBatch &batch);
/* A waiter leaves its queue keeping its origin reference (it got a
 * connection or quota), or dropping it. */
void unlinkWaiter(PoolShard &shard, PoolSlot *slot);
void dropWaiter(PoolShard &shard, PoolSlot *slot);
PoolIdle *newestIdleOf(PoolShard &shard, const PoolOrigin *origin);
void takeIdle(PoolShard &shard, PoolIdle *record, PoolSlot *slot, PoolBatch &batch);
void evictIdle(PoolShard &shard, PoolIdle *record, PoolBatch &batch);
void evictExpired(PoolShard &shard, uint64_t now, PoolBatch &batch);
void resumeLater(PoolBatch &batch, PoolSlot *slot);
/* A connection's quota goes back; waiters of every shard get served. */
void releaseQuota(PoolShard &shard, PoolOrigin *origin, PoolBatch &batch);
/* Without a lock: serves queues after a freed quota, closes, posts. */
void processBatch(Pool &pool, PoolBatch &batch);

}  // namespace tuz::rimo

#endif
