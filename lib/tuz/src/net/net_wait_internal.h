/* Internal half of the network futures: the wait record one future of a
 * stream (or listener) stands for, the blocking wait every blocking network
 * call shares, and the dial-future state machine the TCP, proxy and TLS
 * dials wrap their native dial in. The blocking wait refuses to block on the
 * worker that would have to settle the future, so a misplaced call fails at
 * once instead of hanging. */
#ifndef TUZ_NET_WAIT_INTERNAL_H
#define TUZ_NET_WAIT_INTERNAL_H

#include <tuz/future.h>
#include <tuz/net.h>

#ifdef __cplusplus
#include <atomic>

#include "core/ownership_adapter.h"

namespace tuz::net {

/* One record per future. Refs counts the creator, the owner's list while the
 * record is queued, the promise's producer binding, the cancel watch and each
 * in-flight use; Uses counts the in-flight uses alone. The record holds one
 * owner reference and, when it came from the worker's node cache, one engine
 * hold; both go when it is freed. */
struct NetWait {
    std::atomic<int32_t> Refs;
    std::atomic<int32_t> Uses;
    std::atomic<uint32_t> Finished;
    bool Listener;
    bool Queued;
    bool Retired;
    xpromise *Promise;
    xcancelwatch *Watch;
    xnetworker *Cache; /* NULL: from the heap */
    size_t Size;
    void *Owner;
    void (*OwnerRelease)(void *owner);
    xnetengine *Engine; /* the hold, with Cache */
    /* streams */
    uint8_t Kind;       /* xnetstreamwait */
    bool DeliverBytes;  /* a receive */
    size_t Maximum;     /* 0: everything buffered */
    size_t Minimum;
    NetWait *Next;
};

/* Reference counts of wait records and dial-future states as the ownership
 * checker sees them: a positive count reads, a hold never revives 0. */
using core::countRead;

inline bool countHold(std::atomic<int32_t> &refs)
{
    int32_t n = refs.load(std::memory_order_relaxed);
    do {
        if (n <= 0 || n == INT32_MAX)
            return false;
    } while (!refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    return true;
}

using core::kQuietAdapter;

/* What a network future settles with: RESOLVED (with an owned byte block for
 * a receive), FAILED with an error reference the settlement consumes,
 * CANCELLED or CLOSED. */
struct FutureOutcome {
    xfuturestate State;
    xerror *Error;
    xnetbytes *Bytes;
};

/* Removes the cancel watch, settles the promise (a byte block through the
 * bytes payload policy, destroyed when nobody takes it) and releases it.
 * Both handles are cleared; the caller's current error survives. */
void futureSettle(xpromise **promise, xcancelwatch **watch, FutureOutcome outcome);

}  // namespace tuz::net

typedef tuz::net::NetWait xnetwaitrecord;
#else
typedef struct xnetwaitrecord xnetwaitrecord;
#endif

/* A dial's identity for the caller context: both NULL, or both set. */
typedef struct xnetdialcontext {
    ptr Pointer;
    const void *Tag;
} xnetdialcontext;

/* One static table per dial kind (TCP, proxy, TLS). */
typedef struct xnetdialkind {
    ptr (*Ref)(ptr dial);
    void (*Destroy)(ptr dial);
    bool (*Cancel)(ptr dial); /* asks the dial to finish CANCELLED */
    tuzownershipref (*Ownership)(ptr dial);
    const xfuturepayloadownershipv1 *ValuePolicy;
    void (*AbortValue)(ptr value); /* a value that cannot be delivered */
    void (*ReleaseContext)(xnetdialcontext context);
} xnetdialkind;

typedef struct xnetdialfuture xnetdialfuture;

/* Starts the native dial with tuzNetDialFutureComplete as its completion and
 * state as its completion context; the dial owns one state reference, which
 * it drops with tuzNetDialFutureRelease after the completion returned.
 * Returns the dial (one reference for the state), or NULL with the error. */
typedef ptr (*xnetdialstartproc)(xnetdialfuture *state, ptr parameters);

TUZ_BEGIN_DECLS

/* Waits for future until deadline (tuzTimer seconds, +infinity for none) or
 * cancel (may be NULL). True when it resolved: result then borrows the value
 * from the future. Otherwise false with a current error: the future's own
 * error when it failed, else a "tuz.net" error with code, operation and
 * message (TIMEOUT, CANCELLED or CLOSED); every unsettled exit cancels the
 * future first. worker (may be NULL) is the worker that settles it; calling
 * from that worker fails with STATE. */
bool tuzNetFutureWait(xfuture *future, const xnetworker *worker, double deadline, xcancel *cancel,
                      int32_t code, cstr operation, cstr message, xfutureresult *result);

/* Drops one in-flight use of a wait record; a broken count ends the process. */
void tuzNetWaitOpRelease(xnetwaitrecord *record);
/* Reports an owned byte block as one edge (a payload Trace). */
bool tuzNetBytesOwnershipVisit(const void *bytes, tuzownershipvisitor visitor, ptr context);

/* ---- dial futures (dial_future.cpp) ---- */
/* Both return the future, or NULL with the error of the failing step; the
 * context is released with the state, and only when a future was returned.
 * An incomplete kind table or a half-set context ends the process. */
xfuture *tuzNetDialFutureCreate(const xnetdialkind *kind, xnetdialstartproc start, ptr parameters);
xfuture *tuzNetDialFutureCreateWith(const xnetdialkind *kind, xnetdialstartproc start, ptr parameters,
                                    xnetdialcontext context);
/* The dial's completion, once, on the dial's worker. */
bool tuzNetDialFutureComplete(xnetdialfuture *state, xnetresult result, ptr value, const xerror *error);
void tuzNetDialFutureRelease(xnetdialfuture *state);
xnetdialcontext tuzNetDialFutureContext(const xnetdialfuture *state);
tuzownershipref tuzNetDialFutureOwnership(const xnetdialfuture *state);
/* The adapter of a dial future's producer reference of that kind, or NULL. */
const tuzownershipadapterv1 *tuzNetDialFutureAdapterFind(tuzownershipref ref, const xnetdialkind *kind,
                                                         const tuzownershippreparationv1 **out);
/* The machine's own descriptors, for the dial kinds' policy getters. */
const xfutureproducerownershipv1 *tuzNetDialFutureProducerPolicy(void);
const xcancelwatchownershipv1 *tuzNetDialFutureCancelPolicy(void);
const tuzownershipops *tuzNetDialFutureOps(void);
/* Whether the state is still at work (not delivered, or a call in flight). */
bool tuzNetDialFutureBusy(const void *state);

TUZ_END_DECLS

#ifdef __cplusplus
#include <tuz/tcp.h>

#include "core/error_internal.h"

namespace tuz::net {

/* What a native dial type needs to run under the dial-future machine: its
 * kind table (the value is a stream, aborted when undeliverable), the owned
 * completion policy that settles the future, and the future's quiescence. */
template <class Dial, auto Retain, auto Destroy, auto Cancel, auto Ownership>
const xnetdialkind &dialFutureKind()
{
    static const xnetdialkind kind = {
        [](ptr d) -> ptr { return Retain(static_cast<Dial *>(d)) ? d : nullptr; },
        [](ptr d) { Destroy(static_cast<Dial *>(d)); },
        [](ptr d) {
            TuzErrorAside aside; /* a dial already decided refuses quietly or with STATE */
            return Cancel(static_cast<Dial *>(d));
        },
        [](ptr d) { return Ownership(static_cast<const Dial *>(d)); },
        tuzNetTcpFutureStreamPayloadPolicyV1Get(),
        [](ptr value) { tuzNetStreamAbort(static_cast<xnetstream *>(value)); },
        nullptr};
    return kind;
}

template <class Policy, class Dial>
const Policy &dialFuturePolicy()
{
    static const Policy policy = {
        sizeof(Policy),
        [](Dial *, xnetresult result, xnetstream *stream, const xerror *error, ptr data) {
            tuzNetDialFutureComplete(static_cast<xnetdialfuture *>(data), result, stream, error);
        },
        [](ptr data) { tuzNetDialFutureRelease(static_cast<xnetdialfuture *>(data)); }, tuzNetDialFutureOps()};
    return policy;
}

inline const tuzownershipquiescencev1 &dialFutureQuiescence()
{
    static const tuzownershipquiescencev1 quiescence = {
        .size = sizeof(tuzownershipquiescencev1),
        .Ops = tuzNetDialFutureOps(),
        .Busy = tuzNetDialFutureBusy,
    };
    return quiescence;
}

}  // namespace tuz::net
#endif

#endif
