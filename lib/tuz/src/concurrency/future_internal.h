/* Internal half of the futures module: the control block, and the one
 * settlement path every settling call goes through, for the modules built on
 * futures (combinators, task pools) that settle blocks with outcomes of their
 * own. */
#ifndef TUZ_FUTURE_INTERNAL_H
#define TUZ_FUTURE_INTERNAL_H

#include <tuz/future.h>

TUZ_BEGIN_DECLS

typedef struct tuzfutureoutcome {
    uint32_t State;
    ptr Value;
    xfuturefreeproc Destroy;
    ptr Context;
    xfutureownershiptrace Trace;
    const xfuturepayloadownershipv1 *Policy;
    xerror *Error;    /* a reference the settlement takes over */
    xfuture *Source;  /* a reference the settlement takes over */
} tuzfutureoutcome;

/* True only for the call that settled; report raises STATE on refusal. On
 * refusal nothing of the outcome is consumed. The caller holds a reference
 * to the block (normally its promise) for the whole call. */
bool tuzFutureSettle(xfuture *future, const tuzfutureoutcome *outcome, bool report);

/* Continuation kinds and aggregate kinds. */
enum {
    TUZ_FUTURE_CONTINUE = 0,
    TUZ_FUTURE_THEN = 1,
    TUZ_FUTURE_CATCH = 2,
    TUZ_FUTURE_FINALLY = 3
};
enum { TUZ_FUTURE_ANY = 1, TUZ_FUTURE_ALL = 2, TUZ_FUTURE_RACE = 3 };

/* What one continuation is made from; Destroy NULL borrows Data. */
typedef struct tuzfuturecontinuation {
    uint32_t Kind;
    xfuturecontinueproc Proc;  /* Continue, Then, Catch */
    xfuturefinallyproc Finally; /* Finally */
    ptr Data;
    xfuturefreeproc Destroy;
    ptr Context;
    bool CancelSource;
} tuzfuturecontinuation;

/* The output of a continuation of `source`, or NULL with nothing consumed. */
xfuture *tuzFutureContinueCreate(xfuture *source, const tuzfuturecontinuation *spec);

/* What one aggregate is made from: no mapper, a traced mapper (Destroy and
 * Trace set) or a policy mapper. */
typedef struct tuzfuturecombination {
    uint32_t Kind;
    xfutureallmapproc AllMap;
    xfuturepickmapproc PickMap;
    ptr Data;
    xfuturefreeproc Destroy;
    ptr Context;
    xfutureownershiptrace Trace;
    const xfuturecombineownershipv1 *Policy;
} tuzfuturecombination;

/* The output of an aggregate of `sources`, or NULL with nothing consumed. */
xfuture *tuzFutureCombineCreate(xfuture *const *sources, size_t count,
                                const tuzfuturecombination *spec);

TUZ_END_DECLS

#ifdef __cplusplus
#include <tuz/sync.h>

#include <atomic>

/* The control block of a future/promise pair and the records it links,
 * managed by future.cpp and viewed by the collector adapters of
 * future_ownership.cpp. */
enum : uint8_t { kKindNone = 0, kKindPolicyV1 = 1, kKindPolicyV2 = 2 };

// The layout of xfuturewatch storage.
struct WatchRec {
    WatchRec *next;
    xfuturewatchproc notify;
    xfuturewatchreleaseproc release;
    ptr data;
    xfuture *future;
    uint8_t linked;
    uint8_t notifying;
    uint8_t batchRef;
    uint8_t phased;
    uint8_t initialised;
    uint8_t kind;
    uint8_t hidden; // a coroutine await's own watch: not a pending public watch
    uint8_t pad;
    const void *traceOrPolicy;
    uint32_t magic;
    uint32_t zero;
};
static_assert(sizeof(WatchRec) == TUZ_FUTURE_WATCH_STORAGE_SIZE, "watch storage size");

struct Observation {
    char *name;
    size_t size;
    xtime first;
    xtime firstTerminal;
    bool terminalSeen;
};

struct xfuture {
    volatile int32_t total;
    volatile int32_t producers;
    xmutex mutex;
    xcond cond;
    std::atomic<uint32_t> state;
    uint32_t sleepers; // threads in a condition wait on this block (under the mutex)
    uint8_t cancelling;
    uint64_t cancellingThread; // the thread requesting the producer token while cancelling
    ptr value;
    xfuturefreeproc destroy;
    ptr destroyContext;
    xfutureownershiptrace trace;
    const xfuturepayloadownershipv1 *payloadPolicy;
    tuzownershipref producer;
    const xfutureproducerownershipv1 *producerPolicy;
    const xfutureproducercancellationv1 *capability;
    const void *claim;
    bool cleared;
    xfuture *source;
    xerror *error;
    xcancel *token;
    WatchRec *head;
    WatchRec *tail;
    Observation *observation;
    xfuture *self; // the promise endpoint: an xpromise* is &self
};

/* The block behind a promise endpoint; NULL for anything else. */
inline xfuture *blockOf(xpromise *promise)
{
    if (!promise)
        return nullptr;
    auto *self = *reinterpret_cast<xfuture **>(promise);
    if (!self || reinterpret_cast<xpromise *>(&self->self) != promise)
        return nullptr;
    return self;
}
#endif

#endif
