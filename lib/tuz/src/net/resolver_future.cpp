/* The resolver's future adapter: a small record linking one request to a
 * promise through the future bridge. The request's callback settles the
 * promise on a resolver thread (list, error or cancellation); a cancellation
 * of the future reaches the request through an owned cancel watch. The record
 * lives until both the request and the watch have let it go. */
#include <tuz/future_bridge.h>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/net_wait_internal.h"
#include "net/resolver_internal.h"

namespace {

// Starts a name lookup and hands back a future for its address list. tuzNetResolveAsync submits
// the request with settle as its callback, then attaches the cancel watch, while settle waits on
// the bridge until setup ends in Ready or Fail. The request's final state then resolves, rejects
// or cancels the promise. Request and watch each hold one count on the record, and the last
// futureRelease frees it. The remaining functions and tables let the ownership machinery count,
// trace and hold the record, and refuse it while it is busy.
struct ResolveFuture {
    xfuturebridge Bridge;
    std::atomic<int32_t> RefCount; /* the request's callback and the cancel watch */
    // Owns the reference that submission returned; null until tuzNetResolveAsync stores it, which
    // futureBusy reads as busy.
    xnetresolveop *Op;
};

constexpr cstr kComplete = "complete-resolver-future";

// Drops one count. With both holders present the count goes 2 to 1, then 1 to 0, and only the
// second call destroys the request reference and frees the record. The mutation scope covers just
// the decrement, so the teardown runs after it has closed.
void futureRelease(ptr data)
{
    auto *f = static_cast<ResolveFuture *>(data);
    int32_t left;
    {
        TuzMutationScope scope;
        left = f->RefCount.fetch_sub(1) - 1;
    }
    if (left == 0) {
        tuzNetResolveOpDestroy(f->Op);
        tuzFree(f);
    }
}

bool futureCount(const void *data, size_t *count)
{
    return data && tuz::net::countRead(static_cast<const ResolveFuture *>(data)->RefCount, count);
}

// Reports the request as the only outgoing reference. A record with nothing to visit still counts
// as a successful trace; a null record or visitor does not.
bool futureTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    if (!data || !visitor)
        return false;
    const auto *f = static_cast<const ResolveFuture *>(data);
    tuzownershipref op = tuzNetResolveOpOwnership(f->Op);
    return !op.Data || visitor(op, context);
}

const tuzownershipops kFutureOps = {.Count = futureCount, .Trace = futureTrace};

void listDrop(ptr value, ptr) { tuzNetAddrListDestroy(static_cast<xnetaddrlist *>(value)); }

bool listTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    tuzownershipref ref = tuzNetAddrListOwnership(static_cast<const xnetaddrlist *>(data));
    return !ref.Data || visitor(ref, context);
}

void producerDrop(ptr producer) { tuzNetResolveOpDestroy(static_cast<xnetresolveop *>(producer)); }

void cancelNotify(ptr data)
{
    TuzErrorAside aside;
    tuzNetResolveOpCancel(static_cast<ResolveFuture *>(data)->Op);
}

void settle(xnetresolveop *op, ptr data);

/* Busy until the request has been delivered: the callback still uses it. */
bool futureBusy(const void *data)
{
    const auto *f = static_cast<const ResolveFuture *>(data);
    return !f->Op || !f->Op->Delivered || f->Op->Dispatching;
}

bool futureHold(const void *data)
{
    auto *f = static_cast<ResolveFuture *>(const_cast<void *>(data));
    TuzMutationScope scope;
    return tuz::net::countHold(f->RefCount);
}

void futureDrop(const void *data) { futureRelease(const_cast<void *>(data)); }
// Claiming changes nothing in the record, which is why Restore and Clear can share an empty
// function. Busy is tested again here because the adapter lookup tested it earlier.
bool futureClaim(const void *data, const void *token) { return token && !futureBusy(data); }
void futureNothing(const void *, const void *) {}

const tuzownershipadapterv1 kFutureAdapter = {
    .size = sizeof(tuzownershipadapterv1),
    .Hold = futureHold,
    .Drop = futureDrop,
    .Claim = futureClaim,
    .Restore = futureNothing,
    .Finalize = nullptr,
    .Clear = futureNothing,
    .Finish = nullptr,
};

const tuzownershipquiescencev1 kFutureQuiescence = {
    .size = sizeof(tuzownershipquiescencev1),
    .Ops = &kFutureOps,
    .Busy = futureBusy,
};

const xfuturepayloadownershipv1 kPayload = {sizeof(xfuturepayloadownershipv1), listDrop, listTrace};
const xfutureproducerownershipv1 kProducer = {sizeof(xfutureproducerownershipv1), producerDrop};
const xcancelwatchownershipv1 kCancel = {sizeof(xcancelwatchownershipv1), cancelNotify, futureRelease,
                                         &kFutureOps};
// Names the same release function and ops as kCancel, since either holder gives up one count on
// the same record.
const xnetresolveownershipv1 kRequest = {sizeof(xnetresolveownershipv1), settle, futureRelease, &kFutureOps};

void settle(xnetresolveop *op, ptr data)
{
    auto *f = static_cast<ResolveFuture *>(data);
    TuzErrorAside aside;
    xpromise *promise = tuzFutureBridgePromise(&f->Bridge);
    // False means setup failed after submission: no watch was attached and the caller gets no
    // future, so only the promise reference is left to release.
    if (tuzFutureBridgeWait(&f->Bridge)) {
        uint32_t state = op->State.load(std::memory_order_acquire);
        if (state == XNET_RESOLVE_RESOLVED) {
            // Takes a separate reference for the promise, because the request keeps its own list.
            // If the promise does not accept it, the reference is given back below.
            xnetaddrlist *list = op->List ? tuzNetAddrListRef(op->List) : nullptr;
            if (!list) {
                tuzNetRaise(XERR_INTERNAL, XNET_ERROR_RESOLVER_QUERY, kComplete,
                            "resolver reported success without an address list");
                tuzPromiseReject(promise, tuzGetError());
            } else if (!tuzPromiseResolveOwnedPolicyV1(promise, list, &kPayload)) {
                tuzNetAddrListDestroy(list); /* nobody waits for it any more */
            }
        } else if (state == XNET_RESOLVE_FAILED) {
            if (!op->Error)
                tuzNetRaise(XERR_INTERNAL, XNET_ERROR_RESOLVER_QUERY, kComplete, "resolver failed without an error");
            tuzPromiseReject(promise, op->Error ? op->Error : tuzGetError());
        } else {
            // Any state other than resolved or failed ends as a cancellation.
            tuzPromiseCancel(promise);
        }
        tuzFutureBridgeUnwatch(&f->Bridge);
    }
    tuzPromiseRelease(promise);
}

}  // namespace

extern "C" {

xfuture *tuzNetResolveAsync(xnetresolver *resolver, cstr host, xnetfamily family)
{
    auto *f = static_cast<ResolveFuture *>(tuzCalloc(1, sizeof(ResolveFuture)));
    if (!f)
        return nullptr;
    xfuture *future = tuzFutureBridgeCreate(&f->Bridge, nullptr);
    if (!future) {
        tuzFree(f);
        return nullptr;
    }
    xpromise *promise = tuzFutureBridgePromise(&f->Bridge);
    // Set before submission, because the callback may run on a resolver thread before the submit
    // call returns. This count is the callback's.
    f->RefCount.store(1);
    xnetresolveop *op = tuzNetResolverSubmit(resolver, host, family, settle, f, &kRequest);
    if (!op) {
        // The error is set aside so that the cleanup calls cannot replace it. The record is freed
        // directly: no callback will drop its count, and Op is still null.
        xerror *e = tuzTakeError();
        tuzPromiseRelease(promise);
        tuzFutureRelease(future);
        tuzFree(f);
        tuzSetErrorTake(e);
        return nullptr;
    }
    // Must be stored before the watch is attached and before Ready, since cancelNotify and the
    // final release both read it.
    f->Op = op;
    /* The promise names the request as its producer. */
    if (tuzNetResolveOpRef(op) && !tuzPromiseProducerBindTakeV1(promise, tuzNetResolveOpOwnership(op), &kProducer))
        tuzNetResolveOpDestroy(op);
    // Naming the producer is optional. If it fails, the extra request reference is returned and
    // the leftover error cleared, and the lookup goes on.
    tuzClearError();
    // The watch's count, taking the total from 1 to 2 before the watch can release it.
    f->RefCount.fetch_add(1);
    if (!tuzFutureBridgeWatchOwnedV1(&f->Bridge, f, &kCancel)) {
        xerror *e = tuzTakeError();
        // Returns the watch's count, 2 to 1. The callback's count keeps the record and op alive
        // for the cancel below, as settle cannot finish before Fail lets it through.
        futureRelease(f);
        tuzNetResolveOpCancel(op);
        tuzFutureBridgeFail(&f->Bridge); /* the callback now only releases the promise */
        tuzFutureRelease(future);
        tuzSetErrorTake(e);
        return nullptr;
    }
    // Lets settle proceed. From here the record may be freed at any moment, so only the future is
    // used afterwards.
    tuzFutureBridgeReady(&f->Bridge);
    return future;
}

const tuzownershipadapterv1 *tuzNetResolverFutureOwnershipAdapterV1(tuzownershipref ref,
                                                                   const tuzownershippreparationv1 **preparation)
{
    if (preparation)
        *preparation = nullptr;
    // The address of kFutureOps serves as the type tag, so it is compared before the data pointer
    // is read as a ResolveFuture.
    if (ref.Ops != &kFutureOps || !ref.Data || futureBusy(ref.Data))
        return nullptr;
    return &kFutureAdapter;
}

const tuzownershipquiescencev1 *tuzNetResolverFutureOwnershipQuiescenceV1Get(void) { return &kFutureQuiescence; }

const xfutureproducerownershipv1 *tuzNetResolverFutureProducerPolicyV1Get(void) { return &kProducer; }
const xcancelwatchownershipv1 *tuzNetResolverFutureCancelPolicyV1Get(void) { return &kCancel; }
const xnetresolveownershipv1 *tuzNetResolverFutureRequestPolicyV1Get(void) { return &kRequest; }
const xfuturepayloadownershipv1 *tuzNetResolverFuturePayloadPolicyV1Get(void) { return &kPayload; }

}  // extern "C"
