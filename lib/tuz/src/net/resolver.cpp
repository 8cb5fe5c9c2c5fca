/* The resolver pool: a few threads in front of a lookup procedure. Requests
 * are keyed by the ASCII-lowered host and the family; identical requests wait
 * on one query, answers and failures are cached with their own lifetimes and
 * evicted least recently used first, and every request is delivered once, in
 * FIFO order, on a resolver thread. One mutex guards everything; lookups and
 * callbacks run outside it. */
#include "core/ascii.h"
#include "core/core_internal.h"
#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/net_wait_internal.h"
#include "net/resolver_internal.h"

#include <tuz/hash.h>
#include <tuz/time.h>

#include <cmath>
#include <cstring>

using tuz::net::ResolveEntry;
using tuz::net::ResolveQuery;

namespace tuz::net {

// One lookup shared by the requests waiting on it. It is hashed from submission until its lookup
// has ended, but queued only until a thread starts it. The host is stored behind the struct in the
// same block.
struct ResolveQuery {
    ResolveQuery *Chain;
    ResolveQuery *Prev; /* queue links while queued */
    ResolveQuery *Next;
    xnetresolveop *WaitHead;
    xnetresolveop *WaitTail;
    uint64_t Key;
    uint16_t Family;
    // Once set, the query is off the queue and runQuery alone frees it; a cancel may only remove
    // waiters.
    bool Running;
    size_t Length;
    char Host[];
};

// One cached outcome, linked both in its hash bucket and in the recency list. Exactly one of List
// and Error is set, and the entry owns a reference to it.
struct ResolveEntry {
    ResolveEntry *Chain;
    ResolveEntry *Newer; /* recency links */
    ResolveEntry *Older;
    uint64_t Key;
    uint16_t Family;
    double Expiry; /* tuzTimer seconds; +infinity never */
    xnetaddrlist *List;
    xerror *Error;
    size_t Length;
    char Host[];
};

}  // namespace tuz::net

namespace {

constexpr cstr kSubmit = "submit-resolve";
constexpr size_t kStackHost = 256;
constexpr uint64_t kFamilyMix = 0x9E3779B97F4A7C15ull;

// Set for the whole run of a pool thread, so that shutdown can tell when it would be waiting for
// itself.
thread_local xnetresolver *tOwner; /* the resolver whose thread this is */

void lock(xnetresolver *r) { tuzPlatformMutexLock(&r->Lock); }
void unlock(xnetresolver *r) { tuzPlatformMutexUnlock(&r->Lock); }

bool retain(xnetresolver *r)
{
    TuzMutationScope scope;
    return tuz::net::countHold(r->RefCount);
}

// Frees the arrays but not what they point to, so threads must have been destroyed and the cache
// emptied first. It also serves a half-built resolver whose pointers may be null, but the lock and
// condition must exist.
void freeRecord(xnetresolver *r)
{
    tuzPlatformCondDestroy(&r->Cond);
    tuzPlatformMutexDestroy(&r->Lock);
    tuzErrorFree(r->CancelError);
    tuzFree(r->Queries);
    tuzFree(r->Cache);
    tuzFree(r->Threads);
    tuzFree(r);
}

void release(xnetresolver *r)
{
    int32_t left;
    {
        TuzMutationScope scope;
        // fetch_sub returns the old count, hence the minus one. The record is freed after the
        // scope has closed.
        left = r->RefCount.fetch_sub(1) - 1;
    }
    if (left == 0)
        freeRecord(r);
}

/* The smallest power of two >= 8 and >= 2 * limit. */
bool tableSize(size_t limit, size_t *buckets)
{
    // Keeps limit * 2 and the doubling below from wrapping. A limit of 5 needs at least 10 buckets
    // and gets 16; 4096 gets exactly 8192. A power of two lets the bucket index be a simple mask.
    if (limit > SIZE_MAX / 4) {
        tuzRaiseSizeOverflow();
        return false;
    }
    size_t n = 8;
    while (n < limit * 2)
        n <<= 1;
    *buckets = n;
    return true;
}

uint64_t keyOf(const char *host, size_t length, uint16_t family)
{
    // Mixes the family into the hash so that IPv4 and IPv6 questions for one host tend to land in
    // different buckets. Family 0 leaves the hash unchanged.
    return tuzHash64(host, length) ^ ((uint64_t)family * kFamilyMix);
}

template <class Node>
bool matches(const Node *n, uint64_t key, uint16_t family, const char *host, size_t length)
{
    // Equal keys do not prove equal hosts, as hashes can collide, so the text is compared too. The
    // lengths are compared first, which keeps memcmp inside both names. The host must already be
    // lowered.
    return n->Key == key && n->Family == family && n->Length == length && memcmp(n->Host, host, length) == 0;
}

// Adapts the system lookup to the configurable signature; its address also tells
// tuzNetResolverDefaultLookup that no custom lookup is in use.
xnetaddrlist *systemLookup(cstr host, xnetfamily family, ptr) { return tuzNetLookup(host, family); }

/* ---- delivery queue ---- */

void complete(xnetresolver *r, xnetresolveop *op, xnetaddrlist *list, const xerror *error, uint32_t state)
{
    // Called with the lock held and the request already off its query. Each request takes its own
    // reference, so the query or cache entry may disappear before the callback runs.
    if (list)
        op->List = tuzNetAddrListRef(list);
    else
        op->Error = tuzErrorRef(error);
    op->Query = nullptr;
    op->WaitPrev = op->WaitNext = nullptr;
    // Stored with release after the result, so that a reader who loads a final state with acquire
    // also sees the list or error.
    op->State.store(state, std::memory_order_release);
    op->ReadyNext = nullptr;
    if (r->ReadyTail)
        r->ReadyTail->ReadyNext = op;
    else
        r->ReadyHead = op;
    r->ReadyTail = op;
    r->ReadyCallbacks++;
    if (state == XNET_RESOLVE_RESOLVED)
        r->Resolved++;
    else if (state == XNET_RESOLVE_FAILED)
        r->Failed++;
    else
        r->Cancelled++;
}

/* ---- queries ---- */

ResolveQuery **queryBucket(xnetresolver *r, uint64_t key) { return &r->Queries[key & r->QueryMask]; }

ResolveQuery *queryFind(xnetresolver *r, uint64_t key, uint16_t family, const char *host, size_t length)
{
    for (ResolveQuery *q = *queryBucket(r, key); q; q = q->Chain)
        if (matches(q, key, family, host, length))
            return q;
    return nullptr;
}

void queryUnhash(xnetresolver *r, ResolveQuery *q)
{
    // Walks the links rather than the nodes, so removing the head of a bucket needs no special
    // case.
    for (ResolveQuery **link = queryBucket(r, q->Key); *link; link = &(*link)->Chain)
        if (*link == q) {
            *link = q->Chain;
            return;
        }
}

void queueUnlink(xnetresolver *r, ResolveQuery *q)
{
    (q->Prev ? q->Prev->Next : r->QueueHead) = q->Next;
    (q->Next ? q->Next->Prev : r->QueueTail) = q->Prev;
    // A missing neighbour above meant the queue's own head or tail was updated instead; a sole
    // query leaves both null.
    q->Prev = q->Next = nullptr;
}

void waiterAppend(ResolveQuery *q, xnetresolveop *op)
{
    // A set Query marks the request as still waiting; cancel relies on it being cleared on
    // completion.
    op->Query = q;
    op->WaitNext = nullptr;
    op->WaitPrev = q->WaitTail;
    (q->WaitTail ? q->WaitTail->WaitNext : q->WaitHead) = op;
    q->WaitTail = op;
}

void waiterUnlink(ResolveQuery *q, xnetresolveop *op)
{
    (op->WaitPrev ? op->WaitPrev->WaitNext : q->WaitHead) = op->WaitNext;
    (op->WaitNext ? op->WaitNext->WaitPrev : q->WaitTail) = op->WaitPrev;
    op->WaitPrev = op->WaitNext = nullptr;
    op->Query = nullptr;
}

/* ---- cache ---- */

ResolveEntry **cacheBucket(xnetresolver *r, uint64_t key) { return &r->Cache[key & r->CacheMask]; }

void recencyUnlink(xnetresolver *r, ResolveEntry *e)
{
    (e->Newer ? e->Newer->Older : r->Recent) = e->Older;
    (e->Older ? e->Older->Newer : r->Oldest) = e->Newer;
    e->Newer = e->Older = nullptr;
}

void recencyFront(xnetresolver *r, ResolveEntry *e)
{
    // The entry must not be linked in the recency list, so a hit is unlinked first. The old front
    // has to be read before Recent is overwritten.
    e->Newer = nullptr;
    e->Older = r->Recent;
    (r->Recent ? r->Recent->Newer : r->Oldest) = e;
    r->Recent = e;
}

/* Unlinks and frees; the caller holds the lock. */
void cacheRemove(xnetresolver *r, ResolveEntry *e)
{
    // The entry must leave both its bucket and the recency list before it is freed, or a later
    // search or eviction would follow a dead pointer.
    for (ResolveEntry **link = cacheBucket(r, e->Key); *link; link = &(*link)->Chain)
        if (*link == e) {
            *link = e->Chain;
            break;
        }
    recencyUnlink(r, e);
    r->CachedResults--;
    tuzNetAddrListDestroy(e->List);
    tuzErrorFree(e->Error);
    tuzFree(e);
}

/* A live entry for the key, or NULL; expired entries met on the way go. */
ResolveEntry *cacheFind(xnetresolver *r, uint64_t key, uint16_t family, const char *host, size_t length)
{
    ResolveEntry *e = *cacheBucket(r, key);
    while (e) {
        // Read first because cacheRemove frees the entry.
        ResolveEntry *next = e->Chain;
        if (matches(e, key, family, host, length)) {
            // Only a matching entry is tested for expiry; stale entries of other hosts in the
            // bucket remain until looked up, evicted or cleared. The comparison is strict, so an
            // entry expiring at 100.0 is already dead at 100.0.
            if (tuzTimer() < e->Expiry)
                return e;
            cacheRemove(r, e);
        }
        e = next;
    }
    return nullptr;
}

void cacheStore(xnetresolver *r, const ResolveQuery *q, xnetaddrlist *list, const xerror *error)
{
    // Called with the lock held. Answers and failures have separate lifetimes, and 0 turns off
    // caching for that kind alone: a FailureTTL of 0 still lets answers be kept.
    int64_t ttl = list ? r->Config.SuccessTTL : r->Config.FailureTTL;
    if (!r->Cache || ttl == 0)
        return;
    // Removes any previous entry so that a host and family have at most one; an expired one is
    // already removed by cacheFind itself.
    if (ResolveEntry *old = cacheFind(r, q->Key, q->Family, q->Host, q->Length))
        cacheRemove(r, old);
    // Makes room before inserting, so the count does not pass CacheEntries.
    if (r->CachedResults >= r->Config.CacheEntries && r->Oldest)
        cacheRemove(r, r->Oldest);
    auto *e = static_cast<ResolveEntry *>(tuzMalloc(sizeof(ResolveEntry) + q->Length + 1));
    if (!e) {
        tuzClearError(); /* caching is only an optimisation */
        return;
    }
    memset(e, 0, sizeof *e);
    e->Key = q->Key;
    e->Family = q->Family;
    // The lifetime is in milliseconds and the timer in seconds: 60000 expires 60.0 after now,
    // while -1 never expires.
    e->Expiry = ttl < 0 ? INFINITY : tuzTimer() + (double)ttl / 1000.0;
    e->List = list ? tuzNetAddrListRef(list) : nullptr;
    e->Error = list ? nullptr : tuzErrorRef(error);
    e->Length = q->Length;
    memcpy(e->Host, q->Host, q->Length + 1);
    ResolveEntry **bucket = cacheBucket(r, e->Key);
    e->Chain = *bucket;
    *bucket = e;
    recencyFront(r, e);
    r->CachedResults++;
}

void cacheClear(xnetresolver *r)
{
    while (r->Oldest)
        cacheRemove(r, r->Oldest);
}

/* ---- requests ---- */

void opFree(xnetresolveop *op)
{
    tuzNetAddrListDestroy(op->List);
    tuzErrorFree(op->Error);
    // Saved before the request is freed. The resolver's hold is given back last, as it may be the
    // final one and free the resolver too.
    xnetresolver *r = op->Resolver;
    tuzFree(op);
    release(r);
}

/* ---- the thread's two jobs ---- */

/* Called with the lock held; returns with it held. */
void deliver(xnetresolver *r, xnetresolveop *op)
{
    // The request is already off the ready queue. The lock is dropped around the callback so that
    // it may submit or cancel on the same resolver without deadlock.
    op->Dispatching = true;
    r->CallbacksRunning++;
    unlock(r);
    {
        TuzErrorAside aside;
        // The claim can be won once, so the callback runs at most once even if other code claims
        // it first.
        if (tuzNetResolveOpClaimCallback(op) && op->Done)
            op->Done(op, op->Data);
    }
    lock(r);
    // Taken out under the lock so that the data is dropped once. This comes after the callback,
    // which still uses that data.
    const xnetresolveownershipv1 *policy = op->Policy;
    op->Policy = nullptr;
    unlock(r);
    if (policy) {
        TuzErrorAside aside;
        policy->Drop(op->Data);
    }
    lock(r);
    op->Dispatching = false;
    op->Delivered = true;
    r->CallbacksRunning--;
    // Counted down only now: a request occupies its place under RequestLimit until its callback
    // and its drop have returned.
    r->Outstanding--;
    tuzPlatformCondBroadcast(&r->Cond);
    unlock(r);
    // Gives up the delivery queue's hold, which may free the request, so it is not touched
    // afterwards. Freeing happens without the lock.
    tuzNetResolveOpRelease(op);
    lock(r);
}

/* Whether list answers a query of family: non-empty, port 0, that family. */
bool listValid(const xnetaddrlist *list, uint16_t family)
{
    size_t n = tuzNetAddrListCount(list);
    if (n == 0)
        return false;
    // One wrong address rejects the whole list. Ports must be 0 because requests name none and the
    // list is shared between them; family 0 accepts either kind of address.
    for (size_t i = 0; i < n; i++) {
        const xnetaddr *a = tuzNetAddrListGet(list, i);
        if (a->Port != 0 || (family != 0 && a->Family != family))
            return false;
    }
    return true;
}

/* Called with the lock held; returns with it held. */
void runQuery(xnetresolver *r, ResolveQuery *q)
{
    // Leaves the queue but stays hashed, so identical requests can still join while the lookup
    // runs.
    queueUnlink(r, q);
    // Keeps a cancel from freeing the query while the lookup reads its host without the lock.
    q->Running = true;
    r->QueuedQueries--;
    r->RunningQueries++;
    r->QueriesStarted++;
    // Marks the requests waiting now; those that join later get the same state in
    // tuzNetResolverSubmit.
    for (xnetresolveop *op = q->WaitHead; op; op = op->WaitNext)
        op->State.store(XNET_RESOLVE_RUNNING, std::memory_order_release);
    unlock(r);

    xnetaddrlist *list;
    xerror *error = nullptr;
    {
        TuzErrorAside aside;
        // Clears older errors so that the test after the lookup sees only one raised by it.
        tuzClearError();
        list = r->Config.Lookup(q->Host, (xnetfamily)q->Family, r->Config.LookupData);
        // A malformed list is destroyed and handled as a failed lookup, so it reaches neither the
        // cache nor a request.
        if (list && !listValid(list, q->Family)) {
            tuzNetAddrListDestroy(list);
            list = nullptr;
            tuzNetRaise(XERR_VALUE, XNET_ERROR_RESOLVER_QUERY, "resolve",
                        "resolver lookup returned an invalid address list");
        } else if (!list && !tuzGetError()) {
            tuzNetRaise(XERR_IO, XNET_ERROR_RESOLVER_QUERY, "resolve",
                        "resolver lookup failed without an error");
        }
        if (!list)
            error = tuzTakeError();
    }
    // Falls back on the error built at creation, so that nothing new has to be built when memory
    // is short.
    if (!list && !error) /* the error itself could not be kept */
        error = tuzErrorRef(r->CancelError);

    lock(r);
    // Unhashing, caching and emptying the waiter list happen under one hold of the lock. An
    // identical request therefore either joins in time or finds the query gone and, where caching
    // applies, its result stored.
    queryUnhash(r, q);
    r->ActiveQueries--;
    r->RunningQueries--;
    cacheStore(r, q, list, error);
    // The list may be empty if all waiters were cancelled; the answer has then been offered to the
    // cache only.
    while (xnetresolveop *op = q->WaitHead) {
        waiterUnlink(q, op);
        complete(r, op, list, error, list ? XNET_RESOLVE_RESOLVED : XNET_RESOLVE_FAILED);
    }
    tuzPlatformCondBroadcast(&r->Cond);
    unlock(r);
    // Drops this function's own references; the cache entry and the requests hold theirs.
    tuzNetAddrListDestroy(list);
    tuzErrorFree(error);
    tuzFree(q);
    lock(r);
}

/* Frees the threads, tables and cache once every thread has ended. */
void teardownOnce(xnetresolver *r)
{
    // Must follow the end of the pool threads, which use the lookup data and the tables. The
    // Retired flag turns a repeated call into a no-op.
    const xnetresolverlookupownershipv1 *policy;
    lock(r);
    if (r->Retired.load()) {
        unlock(r);
        return;
    }
    cacheClear(r);
    policy = r->LookupPolicy;
    r->LookupPolicy = nullptr;
    r->Retired.store(true, std::memory_order_release);
    unlock(r);
    for (uint32_t i = 0; i < r->ThreadCount; i++)
        tuzThreadDestroy(r->Threads[i]);
    r->ThreadCount = 0;
    if (policy) {
        TuzErrorAside aside;
        // Released last, when no pool thread is left to call the lookup with it.
        policy->Drop(r->Config.LookupData);
    }
}

bool resolverUsable(const xnetresolver *r) { return r && r->CreatorAlive && !r->Retired.load(); }

}  // namespace

extern "C" {

/* ---- configuration and creation ---- */

void tuzNetResolverConfigInit(xnetresolverconfig *config)
{
    if (!config)
        return;
    *config = xnetresolverconfig{};
    // The lifetimes below are in milliseconds: a minute for answers, five seconds for failures.
    config->Workers = 2;
    config->RequestLimit = 8192;
    config->QueryLimit = 4096;
    config->CacheEntries = 256;
    config->SuccessTTL = 60000;
    config->FailureTTL = 5000;
    config->HostLimit = 1024;
}

xnetresolver *tuzNetResolverCreateCore(const xnetresolverconfig *config, ptr lookupData,
                                       const xnetresolverlookupownershipv1 *policy)
{
    xnetresolverconfig c;
    if (config)
        c = *config;
    else
        tuzNetResolverConfigInit(&c);
    /* TTLs below -1 would keep entries until eviction: refused with the rest. */
    if (c.Workers < 1 || c.Workers > 32 || c.RequestLimit == 0 || c.QueryLimit == 0 || c.HostLimit == 0 ||
        c.SuccessTTL < -1 || c.FailureTTL < -1) {
        tuzNetRaise(XERR_VALUE, XNET_ERROR_RESOLVER_CREATE, "create-resolver",
                    "resolver configuration contains a zero or unsupported limit");
        return nullptr;
    }
    // An ownership policy supplies both the lookup and its data; otherwise a missing lookup
    // selects the system one.
    if (policy) {
        c.Lookup = policy->Lookup;
        c.LookupData = lookupData;
    } else if (!c.Lookup) {
        c.Lookup = systemLookup;
    }
    size_t queryBuckets, cacheBuckets = 0;
    if (!tableSize(c.QueryLimit, &queryBuckets) || (c.CacheEntries && !tableSize(c.CacheEntries, &cacheBuckets)))
        return nullptr;
    auto *r = static_cast<xnetresolver *>(tuzCalloc(1, sizeof(xnetresolver)));
    if (!r)
        return nullptr;
    r->RefCount.store(1);
    r->Config = c;
    // The lock and condition are made before the tables because freeRecord destroys both
    // unconditionally. If either fails, only the bare record is freed.
    tuzsyserr err = tuzPlatformMutexInit(&r->Lock);
    if (err.Code == 0) {
        err = tuzPlatformCondInit(&r->Cond);
        if (err.Code != 0)
            tuzPlatformMutexDestroy(&r->Lock);
    }
    if (err.Code != 0) {
        tuzRaiseSystemData("tuz.net", XNET_ERROR_RESOLVER_CREATE, "create-resolver", err.Code,
                           "resolver lock could not be created", err.Data);
        tuzFree(r);
        return nullptr;
    }
    // The bucket counts are powers of two, so 8192 buckets give the mask 8191 and the low bits of
    // the key choose the bucket.
    r->QueryMask = queryBuckets - 1;
    r->CacheMask = cacheBuckets ? cacheBuckets - 1 : 0;
    r->Queries = static_cast<ResolveQuery **>(tuzCalloc(queryBuckets, sizeof(ResolveQuery *)));
    r->Cache = cacheBuckets ? static_cast<ResolveEntry **>(tuzCalloc(cacheBuckets, sizeof(ResolveEntry *)))
                            : nullptr;
    r->Threads = static_cast<xthread **>(tuzCalloc(c.Workers, sizeof(xthread *)));
    xerrordesc cancel = {};
    cancel.Kind = XERR_CANCELLED;
    cancel.Code = XNET_ERROR_RESOLVER_QUERY;
    cancel.Domain = "tuz.net";
    cancel.Operation = "cancel-resolve";
    cancel.Message = "DNS resolve operation was cancelled";
    // The error is built only if all the tables exist, so the single null test below covers each
    // failed allocation. Every cancelled request later shares this one error.
    r->CancelError = (r->Queries && (r->Cache || !cacheBuckets) && r->Threads) ? tuzErrorBuild(&cancel) : nullptr;
    if (!r->CancelError) {
        freeRecord(r);
        return nullptr;
    }
    r->CreatorAlive = true;
    for (uint32_t i = 0; i < c.Workers; i++) {
        xthread *t = tuzThreadCreate(tuzNetResolverThread, r, c.ThreadStack);
        if (!t) {
            // The creation error is set aside because the waits below may raise others. If the
            // third of four threads cannot start, the first two are told to close and waited for
            // before the record they use is freed.
            xerror *e = tuzTakeError();
            lock(r);
            r->Closing = true;
            tuzPlatformCondBroadcast(&r->Cond);
            unlock(r);
            for (uint32_t j = 0; j < r->ThreadCount; j++) {
                if (tuzThreadWait(r->Threads[j]) != XWAIT_OK)
                    tuzClearError();
                tuzThreadDestroy(r->Threads[j]);
            }
            freeRecord(r);
            tuzSetErrorTake(e);
            return nullptr;
        }
        // Threads started earlier are already running, so the array and its count change under the
        // lock.
        lock(r);
        r->Threads[r->ThreadCount++] = t;
        unlock(r);
    }
    // Set only after everything has succeeded: a failed creation does not drop the lookup data,
    // which remains the caller's.
    r->LookupPolicy = policy;
    return r;
}

xnetresolver *tuzNetResolverCreate(const xnetresolverconfig *config)
{
    return tuzNetResolverCreateCore(config, nullptr, nullptr);
}

xnetresolver *tuzNetResolverCreateOwnedV1(const xnetresolverconfig *config, ptr data,
                                          const xnetresolverlookupownershipv1 *policy)
{
    // The configuration must not name a lookup or lookup data of its own, since the policy
    // provides them. The size must match exactly.
    if (!data || !policy || policy->size != sizeof(*policy) || !policy->Lookup || !policy->Drop ||
        !policy->Ops || !policy->Ops->Count || !policy->Ops->Trace ||
        (config && (config->Lookup || config->LookupData))) {
        tuzRaiseArgument();
        return nullptr;
    }
    return tuzNetResolverCreateCore(config, data, policy);
}

/* ---- submission ---- */

xnetresolveop *tuzNetResolverSubmit(xnetresolver *r, cstr host, xnetfamily family, xnetresolveproc done,
                                    ptr data, const xnetresolveownershipv1 *policy)
{
    if (!r || !host || !*host) {
        tuzRaiseArgument();
        return nullptr;
    }
    int32_t f = tuzEnumRaw(family);
    if (!tuzNetLookupFamilyValid(f, kSubmit))
        return nullptr;
    // An early test without the lock, repeated under it below. The hold taken here belongs to the
    // request and is returned by opFree or by the failure paths.
    if (r->Retired.load(std::memory_order_acquire) || !retain(r)) {
        tuzNetRaise(XERR_CLOSED, XNET_ERROR_RESOLVER_CLOSED, kSubmit, "resolver is closed");
        return nullptr;
    }
    size_t length = strlen(host);
    if (length > r->Config.HostLimit) {
        release(r);
        tuzNetRaise(XERR_RANGE, XNET_ERROR_RESOLVER_SUBMIT, kSubmit, "host name exceeds the configured limit");
        return nullptr;
    }
    char stack[kStackHost];
    // Up to 255 characters and the NUL fit on the stack; longer names need the heap, so each exit
    // frees the buffer only if it is not the stack one.
    char *lowered = length < kStackHost ? stack : static_cast<char *>(tuzMalloc(length + 1));
    auto *op = static_cast<xnetresolveop *>(tuzCalloc(1, sizeof(xnetresolveop)));
    if (!lowered || !op) {
        if (lowered != stack)
            tuzFree(lowered);
        tuzFree(op);
        release(r);
        return nullptr;
    }
    for (size_t i = 0; i < length; i++)
        lowered[i] = tuz::core::asciiLower(host[i]);
    lowered[length] = 0;
    uint64_t key = keyOf(lowered, length, (uint16_t)f);
    // The caller returns its hold through tuzNetResolveOpDestroy, the delivery queue in deliver.
    op->RefCount.store(2); /* the caller and the delivery queue */
    op->Resolver = r;
    op->Done = done;
    op->Data = data;

    ResolveQuery *fresh = nullptr;
    lock(r);
    bool accepted = false;
    // The tests run in a fixed order: closing, request limit, cache, running or queued query,
    // query limit. At the request limit even a cached host is refused, because a hit also has to
    // be delivered.
    if (r->Closing || r->Retired.load() || r->ClaimPlan.load()) {
        r->Rejected++;
        tuzNetRaise(XERR_CLOSED, XNET_ERROR_RESOLVER_CLOSED, kSubmit, "resolver is closing");
    } else if (r->Outstanding >= r->Config.RequestLimit) {
        r->Rejected++;
        tuzNetRaise(XERR_AGAIN, XNET_ERROR_RESOLVER_SUBMIT, kSubmit, "resolver request limit reached");
    } else if (ResolveEntry *e = r->Cache ? cacheFind(r, key, (uint16_t)f, lowered, length) : nullptr) {
        // A hit becomes the most recently used entry. It is only put on the ready queue, so the
        // callback runs on a pool thread even though the answer is known.
        recencyUnlink(r, e);
        recencyFront(r, e);
        complete(r, op, e->List, e->Error, e->List ? XNET_RESOLVE_RESOLVED : XNET_RESOLVE_FAILED);
        r->CacheHits++;
        accepted = true;
    } else if (ResolveQuery *q = queryFind(r, key, (uint16_t)f, lowered, length)) {
        // Joining needs no new query, so it succeeds even when the query limit is reached.
        waiterAppend(q, op);
        // runQuery marked only the waiters present when it started, so a late one has to be marked
        // here.
        if (q->Running)
            op->State.store(XNET_RESOLVE_RUNNING, std::memory_order_release);
        r->CacheMisses++;
        r->Coalesced++;
        accepted = true;
    } else if (r->ActiveQueries >= r->Config.QueryLimit) {
        r->Rejected++;
        tuzNetRaise(XERR_AGAIN, XNET_ERROR_RESOLVER_SUBMIT, kSubmit, "resolver unique query limit reached");
    } else {
        fresh = static_cast<ResolveQuery *>(tuzMalloc(sizeof(ResolveQuery) + length + 1));
        if (fresh) {
            memset(fresh, 0, sizeof *fresh);
            fresh->Key = key;
            fresh->Family = (uint16_t)f;
            fresh->Length = length;
            // Copies the NUL as well, since the lookup reads the host as a C string.
            memcpy(fresh->Host, lowered, length + 1);
            ResolveQuery **bucket = queryBucket(r, key);
            fresh->Chain = *bucket;
            *bucket = fresh;
            // Added at the tail, while threads take from the head, so queries start in order of
            // submission.
            fresh->Prev = r->QueueTail;
            (r->QueueTail ? r->QueueTail->Next : r->QueueHead) = fresh;
            r->QueueTail = fresh;
            waiterAppend(fresh, op);
            r->QueuedQueries++;
            r->ActiveQueries++;
            r->CacheMisses++;
            accepted = true;
        }
    }
    if (accepted) {
        r->Submitted++;
        r->Outstanding++;
        // The request takes charge of the data only once accepted; after a refusal the policy is
        // not used and the data remains the caller's.
        op->Policy = policy;
        // One request adds one piece of work at most, so waking one thread is enough.
        tuzPlatformCondSignal(&r->Cond);
    }
    unlock(r);
    if (lowered != stack)
        tuzFree(lowered);
    if (!accepted) {
        // No other code has seen a refused request, so it is freed directly without counting down
        // its two holds.
        op->Done = nullptr;
        tuzFree(op);
        release(r);
        return nullptr;
    }
    return op;
}

xnetresolveop *tuzNetResolverResolve(xnetresolver *resolver, cstr host, xnetfamily family,
                                     xnetresolveproc done, ptr data)
{
    return tuzNetResolverSubmit(resolver, host, family, done, data, nullptr);
}

xnetresolveop *tuzNetResolverResolveOwnedV1(xnetresolver *resolver, cstr host, xnetfamily family, ptr data,
                                            const xnetresolveownershipv1 *policy)
{
    if (!data || !policy || policy->size != sizeof(*policy) || !policy->Done || !policy->Drop ||
        !policy->Ops || !policy->Ops->Count || !policy->Ops->Trace) {
        tuzRaiseArgument();
        return nullptr;
    }
    return tuzNetResolverSubmit(resolver, host, family, policy->Done, data, policy);
}

/* ---- threads ---- */

int32_t tuzNetResolverThread(ptr data)
{
    auto *r = static_cast<xnetresolver *>(data);
    tOwner = r;
    lock(r);
    for (;;) {
        // The condition is tested again after each wake-up, as another thread may have taken the
        // work or the wake-up may be spurious.
        while (!r->ReadyHead && !r->QueueHead && !r->Closing) {
            r->Parked++;
            tuzsyserr err;
            tuzplatformwait w = tuzPlatformCondWait(&r->Cond, &r->Lock, kTuzPlatformInfinite, &err);
            r->Parked--;
            // A failed wait closes the resolver; otherwise the loop would spin on the same
            // failure.
            if (w == TUZ_PLATFORM_FAILED)
                r->Closing = true;
        }
        // Finished requests go before new lookups, so answers do not wait behind slow queries.
        // Closing ends the thread only when both queues are empty, so accepted requests are still
        // delivered during shutdown.
        if (xnetresolveop *op = r->ReadyHead) {
            r->ReadyHead = op->ReadyNext;
            if (!r->ReadyHead)
                r->ReadyTail = nullptr;
            op->ReadyNext = nullptr;
            r->ReadyCallbacks--;
            deliver(r, op);
        } else if (ResolveQuery *q = r->QueueHead) {
            runQuery(r, q);
        } else {
            r->Exited++;
            tuzPlatformCondBroadcast(&r->Cond);
            unlock(r);
            tOwner = nullptr;
            return 0;
        }
    }
}

/* ---- requests ---- */

bool tuzNetResolveOpClaimCallback(xnetresolveop *op)
{
    // The flag goes from 0 to 1 once; whoever changes it has the sole right to run the callback.
    uint32_t expected = 0;
    return op && op->Claimed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

void tuzNetResolveOpRelease(xnetresolveop *op)
{
    int32_t left;
    {
        TuzMutationScope scope;
        left = op->RefCount.fetch_sub(1) - 1;
    }
    if (left == 0) {
        op->Finalizing.store(true);
        opFree(op);
    }
}

xnetresolveop *tuzNetResolveOpRef(xnetresolveop *op)
{
    if (!op || op->Finalizing.load()) {
        tuzRaiseArgument();
        return nullptr;
    }
    TuzMutationScope scope;
    if (!tuz::net::countHold(op->RefCount)) {
        tuzRaiseArgument();
        return nullptr;
    }
    return op;
}

void tuzNetResolveOpDestroy(xnetresolveop *op)
{
    // Gives up the caller's hold only. A pending request continues and its callback still runs;
    // stopping it takes tuzNetResolveOpCancel first.
    if (op)
        tuzNetResolveOpRelease(op);
}

bool tuzNetResolveOpCancel(xnetresolveop *op)
{
    if (!op) {
        tuzRaiseArgument();
        return false;
    }
    xnetresolver *r = op->Resolver;
    ResolveQuery *orphan = nullptr;
    lock(r);
    uint32_t state = op->State.load();
    ResolveQuery *q = op->Query;
    // A request that is already resolved, failed or cancelled is left alone and false returned
    // without raising an error.
    if ((state != XNET_RESOLVE_PENDING && state != XNET_RESOLVE_RUNNING) || !q) {
        unlock(r);
        return false;
    }
    // The cancelled request goes through the ready queue like the others, so its callback still
    // runs on a pool thread and sees the CANCELLED state.
    waiterUnlink(q, op);
    complete(r, op, nullptr, r->CancelError, XNET_RESOLVE_CANCELLED);
    // A query nobody waits for is dropped if it has not started. With two waiters, the first
    // cancel keeps it and the second removes it. A running one carries on, and its result can
    // still be cached.
    if (!q->WaitHead && !q->Running) {
        queueUnlink(r, q);
        queryUnhash(r, q);
        r->QueuedQueries--;
        r->ActiveQueries--;
        orphan = q;
    }
    tuzPlatformCondSignal(&r->Cond);
    unlock(r);
    // Freed outside the lock; null when the query had to stay.
    tuzFree(orphan);
    return true;
}

xnetresolveopstate tuzNetResolveOpState(const xnetresolveop *op)
{
    if (!op) {
        tuzRaiseArgument();
        return XNET_RESOLVE_FAILED;
    }
    return (xnetresolveopstate)op->State.load(std::memory_order_acquire);
}

xnetaddrlist *tuzNetResolveOpResult(const xnetresolveop *op)
{
    if (!op) {
        tuzRaiseArgument();
        return nullptr;
    }
    uint32_t state = op->State.load(std::memory_order_acquire);
    // Returns a new reference that the caller must destroy; it remains valid after the request is
    // gone.
    if (state == XNET_RESOLVE_RESOLVED)
        return tuzNetAddrListRef(op->List);
    if (state == XNET_RESOLVE_FAILED || state == XNET_RESOLVE_CANCELLED) {
        tuzSetError(op->Error);
        return nullptr;
    }
    tuzNetRaise(XERR_AGAIN, XNET_ERROR_RESOLVER_QUERY, "resolve-result", "DNS resolve operation is not complete");
    return nullptr;
}

const xerror *tuzNetResolveOpError(const xnetresolveop *op)
{
    if (!op) {
        tuzRaiseArgument();
        return nullptr;
    }
    uint32_t state = op->State.load(std::memory_order_acquire);
    // The error is lent, not referenced, so it may be used only while the caller holds the
    // request.
    return state == XNET_RESOLVE_FAILED || state == XNET_RESOLVE_CANCELLED ? op->Error : nullptr;
}

/* ---- cache, statistics, retirement ---- */

bool tuzNetResolverClear(xnetresolver *r)
{
    if (!r) {
        tuzRaiseArgument();
        return false;
    }
    lock(r);
    // Only stored results go. Queries in progress are untouched and may fill the cache again right
    // after; without a cache the call still succeeds.
    bool open = !r->Closing && !r->Retired.load();
    if (open && r->Cache)
        cacheClear(r);
    unlock(r);
    if (!open)
        tuzNetRaise(XERR_CLOSED, XNET_ERROR_RESOLVER_CLOSED, "clear-resolver", "resolver is closing or destroyed");
    return open;
}

bool tuzNetResolverStats(const xnetresolver *resolver, xnetresolverstats *stats)
{
    if (!resolver || !stats) {
        tuzRaiseArgument();
        return false;
    }
    // Taking the lock changes the record, hence the cast. All figures are copied under one hold,
    // so they fit together.
    auto *r = const_cast<xnetresolver *>(resolver);
    lock(r);
    stats->Workers = r->Config.Workers;
    stats->Submitted = r->Submitted;
    stats->Rejected = r->Rejected;
    stats->CacheHits = r->CacheHits;
    stats->CacheMisses = r->CacheMisses;
    stats->Coalesced = r->Coalesced;
    stats->QueriesStarted = r->QueriesStarted;
    stats->Resolved = r->Resolved;
    stats->Failed = r->Failed;
    stats->Cancelled = r->Cancelled;
    stats->Outstanding = r->Outstanding;
    stats->ActiveQueries = r->ActiveQueries;
    stats->QueuedQueries = r->QueuedQueries;
    stats->RunningQueries = r->RunningQueries;
    stats->ReadyCallbacks = r->ReadyCallbacks;
    stats->CachedResults = r->CachedResults;
    unlock(r);
    return true;
}

int tuzNetResolverShutdown(xnetresolver *r, bool wait, const void *plan)
{
    // Returns 1 when all threads have ended, 0 when that is not yet so or another caller is
    // joining, and -1 on an error. A resolver claimed by a plan can be shut down only with that
    // same plan.
    lock(r);
    const void *claim = r->ClaimPlan.load();
    if (claim && claim != plan) {
        unlock(r);
        tuzNetRaise(XERR_STATE, XNET_ERROR_RESOLVER_CLOSED, "destroy-resolver",
                    "resolver is claimed by an ownership plan");
        return -1;
    }
    if (r->Joined) {
        unlock(r);
        return 1;
    }
    if (r->Joining) {
        unlock(r);
        return 0;
    }
    // Not undone by a later timeout: after a result of 0 the resolver accepts no more requests and
    // the caller has to try again.
    r->Closing = true;
    tuzPlatformCondBroadcast(&r->Cond);
    // A pool thread cannot wait for its own end. Closing is set by now, so the pool still starts
    // to drain.
    if (tOwner == r) {
        unlock(r);
        return 0;
    }
    // The threads are waited for without the lock, which they need to finish; this flag keeps a
    // second caller from joining them meanwhile.
    r->Joining = true;
    unlock(r);
    int result = 1;
    // Stops at the first thread that has not ended. The next call starts again from the first one.
    for (uint32_t i = 0; i < r->ThreadCount && result == 1; i++) {
        xwaitresult w = wait ? tuzThreadWait(r->Threads[i]) : tuzThreadWaitFor(r->Threads[i], 0);
        if (w == XWAIT_TIMEOUT)
            result = 0;
        else if (w != XWAIT_OK)
            result = -1;
    }
    lock(r);
    r->Joining = false;
    r->Joined = result == 1;
    unlock(r);
    return result;
}

void tuzNetResolverTeardown(xnetresolver *r) { teardownOnce(r); }

bool tuzNetResolverRetain(xnetresolver *r) { return r && !r->Retired.load() && retain(r); }
void tuzNetResolverRelease(xnetresolver *r) { release(r); }
bool tuzNetResolverDefaultLookup(const xnetresolver *r) { return r->Config.Lookup == systemLookup; }

bool tuzNetResolverCacheTrace(const xnetresolver *r, tuzownershipvisitor visitor, ptr context)
{
    // Follows the recency list, which reaches each entry once. No lock is taken here, so the cache
    // must not change during the walk.
    for (const ResolveEntry *e = r->Recent; e; e = e->Older) {
        tuzownershipref ref = e->List ? tuzNetAddrListOwnership(e->List) : tuzErrorOwnership(e->Error);
        if (ref.Data && !visitor(ref, context))
            return false;
    }
    return true;
}

bool tuzNetResolverDestroy(xnetresolver *r)
{
    if (!r)
        return true;
    if (!resolverUsable(r)) {
        tuzRaiseState();
        return false;
    }
    // Refused before shutdown is called, so a mistaken call from a callback does not close the
    // resolver.
    if (tOwner == r) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_RESOLVER_CLOSED, "destroy-resolver",
                    "resolver cannot be destroyed by its own worker");
        return false;
    }
    // Blocks until the queues have drained, so the callbacks of all accepted requests have
    // returned by then.
    int joined = tuzNetResolverShutdown(r, true, nullptr);
    if (joined != 1) {
        if (joined == 0)
            tuzRaiseState(); /* another retirement is under way */
        return false;
    }
    tuzNetResolverTeardown(r);
    // Cleared before the release, which may free the record. Requests still held by callers keep
    // the record and its lock alive until they are destroyed.
    r->CreatorAlive = false;
    release(r);
    return true;
}

xnetretireresult tuzNetResolverTryDestroy(xnetresolver *r)
{
    if (!r)
        return XNET_RETIRE_READY;
    if (!resolverUsable(r)) {
        tuzRaiseState();
        return XNET_RETIRE_ERROR;
    }
    // Only a real shutdown failure is passed on to the caller, by the keepRaised call below.
    TuzErrorAside aside;
    int joined = tuzNetResolverShutdown(r, false, nullptr);
    if (joined < 0) {
        aside.keepRaised();
        return XNET_RETIRE_ERROR;
    }
    // The threads are still working, or this is one of them. New requests are already refused, and
    // the caller should call again until READY.
    if (joined == 0)
        return XNET_RETIRE_BUSY;
    tuzNetResolverTeardown(r);
    r->CreatorAlive = false;
    release(r);
    return XNET_RETIRE_READY;
}

}  // extern "C"
