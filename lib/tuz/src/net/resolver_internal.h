/* Internal half of name resolution: the system lookup core, the resolver
 * record with its query table, queued FIFO, cache with its recency list and
 * delivery FIFO, the request record, and the steps the dial shares (owned
 * submission and the callback claim by which it abandons a request). */
#ifndef TUZ_NET_RESOLVER_INTERNAL_H
#define TUZ_NET_RESOLVER_INTERNAL_H

#include <tuz/memory.h>
#include <tuz/net.h>
#include <tuz/thread.h>

#include <atomic>

#include "platform/locks.h"

namespace tuz::net {

struct ResolveQuery;
struct ResolveEntry;

}  // namespace tuz::net

struct xnetresolver {
    std::atomic<int32_t> RefCount; /* the creator, each live request, each native use */
    xnetresolverconfig Config;
    tuzplatformmutex Lock;
    tuzplatformcond Cond;
    xthread **Threads;
    uint32_t ThreadCount;

    tuz::net::ResolveQuery **Queries; /* chained hash; Mask + 1 buckets */
    size_t QueryMask;
    tuz::net::ResolveQuery *QueueHead; /* oldest queued query */
    tuz::net::ResolveQuery *QueueTail;

    tuz::net::ResolveEntry **Cache; /* NULL without a cache */
    size_t CacheMask;
    tuz::net::ResolveEntry *Recent; /* most recently used */
    tuz::net::ResolveEntry *Oldest;

    xnetresolveop *ReadyHead;
    xnetresolveop *ReadyTail;
    xerror *CancelError;

    uint64_t Submitted, Rejected, CacheHits, CacheMisses, Coalesced, QueriesStarted, Resolved, Failed,
        Cancelled;
    size_t Outstanding, ActiveQueries, QueuedQueries, RunningQueries, ReadyCallbacks, CachedResults;
    uint32_t Parked, Exited, CallbacksRunning;

    bool Closing;
    bool Joining;
    bool Joined;
    bool CreatorAlive;
    std::atomic<bool> Retired;
    std::atomic<const void *> ClaimPlan;
    const xnetresolverlookupownershipv1 *LookupPolicy;
};

struct xnetresolveop {
    std::atomic<int32_t> RefCount; /* the caller and the delivery queue */
    std::atomic<uint32_t> State;
    std::atomic<uint32_t> Claimed; /* the callback consumed, 0 -> 1 once */
    std::atomic<bool> Finalizing;
    xnetresolver *Resolver;
    tuz::net::ResolveQuery *Query; /* while waiting on one */
    xnetresolveop *WaitPrev;
    xnetresolveop *WaitNext;
    xnetresolveop *ReadyNext;
    xnetaddrlist *List;
    xerror *Error;
    xnetresolveproc Done;
    ptr Data;
    const xnetresolveownershipv1 *Policy;
    bool Dispatching;
    bool Delivered;
};

TUZ_BEGIN_DECLS

/* Raises VALUE/FAMILY under operation unless family is 0, 4 or 6. */
bool tuzNetLookupFamilyValid(int32_t family, cstr operation);
xnetaddrlist *tuzNetLookupCore(cstr host, uint16_t port, xnetfamily family);

xnetresolver *tuzNetResolverCreateCore(const xnetresolverconfig *config, ptr lookupData,
                                       const xnetresolverlookupownershipv1 *policy);
xnetresolveop *tuzNetResolverSubmit(xnetresolver *resolver, cstr host, xnetfamily family,
                                    xnetresolveproc done, ptr data,
                                    const xnetresolveownershipv1 *policy);
int32_t tuzNetResolverThread(ptr resolver);
bool tuzNetResolveOpClaimCallback(xnetresolveop *request);
void tuzNetResolveOpRelease(xnetresolveop *request);
/* 1 joined, 0 busy, -1 failed. */
int tuzNetResolverShutdown(xnetresolver *resolver, bool wait, const void *plan);
void tuzNetResolverTeardown(xnetresolver *resolver);
bool tuzNetResolverRetain(xnetresolver *resolver);
void tuzNetResolverRelease(xnetresolver *resolver);
bool tuzNetResolverDefaultLookup(const xnetresolver *resolver);
/* Visits every cached list and error; the caller holds the lock. */
bool tuzNetResolverCacheTrace(const xnetresolver *resolver, tuzownershipvisitor visitor, ptr context);

TUZ_END_DECLS

#endif
