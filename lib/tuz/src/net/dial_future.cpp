/* Dial futures: one state machine wraps a native dial (TCP, proxy or TLS)
 * as a future whose value is what the dial produced. The state holds the
 * promise, an owned cancel watch that turns a cancelled future into a
 * cancelled dial, and a completion that arrived while the dial was still
 * being started. State changes happen under the mutex; promise, dial and
 * watch calls happen outside it. */
#include <tuz/memory.h>

#include <cstdlib>

#include "concurrency/sync_internal.h"
#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/net_wait_internal.h"

// Shared by up to four holders: the creator, the promise's producer binding, the cancel watch and
// the pending completion. Promise, Watch, Dial, Value and Error are owned here until deliver or
// detach moves them out, and all must be null when the last reference goes.
struct xnetdialfuture {
    std::atomic<int32_t> Refs;
    xmutex Lock;
    uint32_t InFlight; /* deliveries and cancellations running */
    // True until create has stored what start returned. A completion that arrives meanwhile is
    // only recorded, and create delivers it.
    bool Starting;
    bool Completed;
    bool Delivering;
    // Set once the owned members have been taken out. From then on cancellation finds no dial, and
    // a further completion aborts.
    bool Detached;
    // Remembers a cancellation that came before Dial was stored, so that create can pass it on.
    bool CancelRequested;
    // Tells whether the state owns Context. It stays false when creation fails, which leaves the
    // context with the caller.
    bool HasContext;
    const xnetdialkind *Kind;
    xpromise *Promise;
    xcancelwatch *Watch;
    ptr Dial;
    xnetresult Result;
    ptr Value;
    // A reference of the state's own, freed after delivery even when the result does not use it.
    xerror *Error;
    xnetdialcontext Context;
};

namespace {

[[noreturn]] void brokenContract() { abort(); }

xnetdialfuture *stateOf(const void *data) { return static_cast<xnetdialfuture *>(const_cast<void *>(data)); }

// The caller must already hold a reference, which is why relaxed order is enough. The old count is
// tested: 1 becomes 2, while 0 means the state was already dying and aborts.
void retain(xnetdialfuture *d)
{
    if (d->Refs.fetch_add(1, std::memory_order_relaxed) <= 0)
        brokenContract();
}

void stateDrop(ptr data) { tuzNetDialFutureRelease(stateOf(data)); }

bool stateCount(const void *data, size_t *count) { return data && tuz::net::countRead(stateOf(data)->Refs, count); }

// Reports the owned references under the mutex, so delivery cannot move them out halfway through.
// Null members are skipped, and the first false from the visitor ends the trace with false.
bool stateTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    xnetdialfuture *d = stateOf(data);
    if (!d || !visitor)
        return false;
    TuzMutexGuard lock(&d->Lock);
    if (d->Promise && !visitor(tuzPromiseOwnership(d->Promise), context))
        return false;
    if (d->Dial && !visitor(d->Kind->Ownership(d->Dial), context))
        return false;
    if (d->Value && !d->Kind->ValuePolicy->Trace(d->Value, visitor, context))
        return false;
    return !d->Error || visitor(tuzErrorOwnership(d->Error), context);
}

const tuzownershipops kStateOps = {.Count = stateCount, .Trace = stateTrace};

void cancelNotify(ptr data);

const xfutureproducerownershipv1 kProducerPolicy = {
    .size = sizeof(xfutureproducerownershipv1),
    .Drop = stateDrop,
};
// Drop gives back the reference that create takes for the watch just before registering it.
const xcancelwatchownershipv1 kCancelPolicy = {
    .size = sizeof(xcancelwatchownershipv1),
    .Notify = cancelNotify,
    .Drop = stateDrop,
    .Ops = &kStateOps,
};

bool adapterHold(const void *data) { return tuz::net::countHold(stateOf(data)->Refs); }
void adapterDrop(const void *data) { tuzNetDialFutureRelease(stateOf(data)); }
/* Only a delivered, quiet state may be taken: a running dial is live work. */
bool adapterClaim(const void *data, const void *token)
{
    xnetdialfuture *d = stateOf(data);
    TuzMutexGuard lock(&d->Lock);
    // Detached alone is not enough: deliver sets it before it calls the promise, and InFlight
    // stays above zero until those calls are over.
    return token && d->Detached && !d->InFlight;
}
constexpr const tuzownershipadapterv1 &kAdapter = tuz::net::kQuietAdapter<adapterHold, adapterDrop, adapterClaim>;

// ReleaseContext is not required here, since only a kind used with a context needs it; create
// tests that case itself.
bool kindComplete(const xnetdialkind *k)
{
    const xfuturepayloadownershipv1 *v = k ? k->ValuePolicy : nullptr;
    return k && k->Ref && k->Destroy && k->Cancel && k->Ownership && k->AbortValue && v &&
           v->size == sizeof(xfuturepayloadownershipv1) && v->Drop && v->Trace;
}

// For a value no future will own. The abort comes first because Drop gives up the reference
// through which the value is reached.
void valueDiscard(const xnetdialkind *k, ptr value)
{
    k->AbortValue(value);
    k->ValuePolicy->Drop(value, nullptr);
}

// Settles the promise, once per state: either the completion calls it, or create does when the
// completion came during start. Everything owned is moved to locals under the mutex, and the calls
// run after it is released, so they may re-enter the state. The caller must hold a reference
// throughout, as the state is touched again at the end.
void deliver(xnetdialfuture *d)
{
    xcancelwatch *watch;
    ptr dial, value;
    xpromise *promise;
    xerror *error;
    xnetresult result;
    {
        TuzStateLock lock(&d->Lock);
        watch = d->Watch;
        dial = d->Dial;
        promise = d->Promise;
        value = d->Value;
        error = d->Error;
        result = d->Result;
        d->Watch = nullptr;
        d->Dial = nullptr;
        d->Promise = nullptr;
        d->Value = nullptr;
        d->Error = nullptr;
        d->Detached = true;
        d->Delivering = true;
        d->InFlight++;
    }
    // Sets the thread's current error aside, so that errors raised by the calls below do not
    // replace it; they are freed when it is put back.
    xerror *saved = tuzErrorSwap(nullptr);
    const xnetdialkind *k = d->Kind;
    if (watch)
        tuzCancelWatchRemove(watch);
    if (dial)
        k->Destroy(dial);
    if (result == XNET_RESULT_OK && value) {
        // A promise that refuses the value leaves it with us, so it has to be discarded here.
        if (!tuzPromiseResolveOwnedPolicyV1(promise, value, k->ValuePolicy))
            valueDiscard(k, value);
    } else {
        if (value)
            valueDiscard(k, value);
        // Cancellation goes before any error that came with it. An error result without an error
        // object closes the promise instead of rejecting it.
        if (result == XNET_RESULT_CANCELLED)
            tuzPromiseCancel(promise);
        else if (error)
            tuzPromiseReject(promise, error);
        else
            tuzPromiseClose(promise);
    }
    tuzErrorFree(error);
    tuzPromiseRelease(promise);
    tuzErrorFree(tuzErrorSwap(saved));
    TuzStateLock lock(&d->Lock);
    d->Delivering = false;
    d->InFlight--;
}

/* The dial reference is taken under the mutex: once delivery took the dial
 * out, the state no longer keeps it alive. */
void cancelNotify(ptr data)
{
    xnetdialfuture *d = stateOf(data);
    xerror *saved = tuzErrorSwap(nullptr);
    ptr dial = nullptr;
    {
        TuzStateLock lock(&d->Lock);
        d->InFlight++;
        d->CancelRequested = true;
        // With no dial stored yet, the flag set above is all that happens here, and create cancels
        // the dial once start has returned it.
        if (d->Dial && !d->Detached)
            dial = d->Kind->Ref(d->Dial);
    }
    if (dial) {
        d->Kind->Cancel(dial);
        // Drops only the reference taken above; the state's own is destroyed by deliver.
        d->Kind->Destroy(dial);
    }
    {
        TuzStateLock lock(&d->Lock);
        d->InFlight--;
    }
    tuzErrorFree(tuzErrorSwap(saved));
}

/* Creation failed before a completion arrived: the future closes. */
void detach(xnetdialfuture *d, xfuture *future)
{
    xcancelwatch *watch;
    xpromise *promise;
    {
        TuzStateLock lock(&d->Lock);
        watch = d->Watch;
        promise = d->Promise;
        d->Watch = nullptr;
        d->Promise = nullptr;
        d->Detached = true;
    }
    // Keeps the error that made creation fail across the calls below, so the caller of create
    // still finds it.
    xerror *e = tuzTakeError();
    if (watch)
        tuzCancelWatchRemove(watch);
    tuzPromiseClose(promise);
    tuzPromiseRelease(promise);
    tuzFutureRelease(future);
    tuzErrorFree(tuzErrorSwap(e));
}

// Builds the state, binds it to a promise and a cancel watch, then starts the dial. Each party
// gets its reference before it can use the state: if none is dropped meanwhile, Refs goes 1, 2, 3,
// 4 before start runs. A failed step gives back its own reference, then detaches, then drops the
// creator's, because the last release aborts on a state that still holds its promise.
xfuture *create(const xnetdialkind *kind, xnetdialstartproc start, ptr parameters, xnetdialcontext context)
{
    // Pointer and Tag of a context must be both set or both null, and a context needs a kind that
    // can release it. Anything else is a programming error and aborts.
    if (!kindComplete(kind) || !start || !context.Pointer != !context.Tag ||
        (context.Pointer && !kind->ReleaseContext))
        brokenContract();
    auto *d = static_cast<xnetdialfuture *>(tuzCalloc(1, sizeof(xnetdialfuture)));
    if (!d)
        return nullptr;
    if (!tuzMutexInit(&d->Lock)) {
        // Freed directly, because tuzNetDialFutureRelease would tear down a mutex that was never
        // set up.
        tuzFree(d);
        return nullptr;
    }
    d->Refs.store(1, std::memory_order_relaxed);
    d->Starting = true;
    d->Kind = kind;
    d->Context = context;
    xfuture *future = nullptr;
    d->Promise = tuzPromiseCreate(&future, nullptr);
    if (!d->Promise) {
        // Nothing else has seen the state yet, so no lock is needed; the flag is what the final
        // release insists on.
        d->Detached = true;
        tuzNetDialFutureRelease(d);
        return nullptr;
    }
    retain(d);
    if (!tuzPromiseProducerBindTakeV1(d->Promise, tuzownershipref{d, &kStateOps}, &kProducerPolicy)) {
        tuzNetDialFutureRelease(d);
        detach(d, future);
        tuzNetDialFutureRelease(d);
        return nullptr;
    }
    retain(d);
    xcancelwatch *watch = tuzCancelWatchOwnedV1(tuzPromiseCancelToken(d->Promise), d, &kCancelPolicy);
    if (!watch) {
        tuzNetDialFutureRelease(d);
        detach(d, future);
        tuzNetDialFutureRelease(d);
        return nullptr;
    }
    {
        TuzStateLock lock(&d->Lock);
        if (!d->Detached)
            d->Watch = watch;
    }
    retain(d); /* the completion's */
    // Called without the mutex, because the dial may complete before start returns and
    // tuzNetDialFutureComplete takes that mutex.
    ptr dial = start(d, parameters);
    bool completed, cancel = false;
    ptr cancelDial = nullptr;
    {
        TuzStateLock lock(&d->Lock);
        // Reading Completed and clearing Starting under one lock decides who delivers. A
        // completion that came earlier saw Starting and left delivery to this call; one that comes
        // later sees it cleared and delivers itself.
        completed = d->Completed;
        // The state takes over the context in just the cases where a future is returned below.
        d->HasContext = (dial || completed) && context.Pointer;
        if (dial) {
            d->Dial = dial;
            cancel = d->CancelRequested && !completed;
            // An extra reference, since a completion on another thread may deliver and destroy the
            // state's own as soon as the mutex is released.
            if (cancel)
                cancelDial = kind->Ref(dial);
        }
        d->Starting = false;
    }
    if (completed) {
        // The future carries the outcome, so an error left by start must not make this successful
        // call look failed.
        if (!dial)
            tuzClearError();
        deliver(d);
    } else if (!dial) {
        tuzNetDialFutureRelease(d); /* the completion never comes */
        detach(d, future);
        tuzNetDialFutureRelease(d);
        return nullptr;
    } else if (cancel) {
        kind->Cancel(cancelDial);
        kind->Destroy(cancelDial);
    }
    tuzNetDialFutureRelease(d);
    return future;
}

}  // namespace

extern "C" {

xfuture *tuzNetDialFutureCreate(const xnetdialkind *kind, xnetdialstartproc start, ptr parameters)
{
    return create(kind, start, parameters, xnetdialcontext{nullptr, nullptr});
}

xfuture *tuzNetDialFutureCreateWith(const xnetdialkind *kind, xnetdialstartproc start, ptr parameters,
                                    xnetdialcontext context)
{
    return create(kind, start, parameters, context);
}

// Takes over value and borrows error, of which it keeps its own reference. Success without a value
// is turned into an error: OK with null becomes XNET_RESULT_ERROR with the error raised here, and
// the future is rejected. A second completion, or one after detach, aborts.
bool tuzNetDialFutureComplete(xnetdialfuture *state, xnetresult result, ptr value, const xerror *error)
{
    if (!state)
        brokenContract();
    xerror *held = nullptr;
    if (result == XNET_RESULT_OK && !value) {
        // The swaps capture the raised error in held and leave the thread's own error as it was.
        xerror *saved = tuzErrorSwap(nullptr);
        tuzNetRaise(XERR_INTERNAL, XNET_ERROR_DIAL_CONNECT, "complete-dial-future",
                    "native Dial reported success without a value");
        held = tuzErrorSwap(saved);
        result = XNET_RESULT_ERROR;
    } else if (error) {
        held = tuzErrorRef(error);
    }
    bool now;
    {
        TuzStateLock lock(&state->Lock);
        if (state->Completed || state->Detached)
            brokenContract();
        state->Completed = true;
        state->Result = result;
        state->Value = value;
        state->Error = held;
        now = !state->Starting;
    }
    if (now)
        deliver(state);
    return true;
}

void tuzNetDialFutureRelease(xnetdialfuture *state)
{
    if (!state)
        return;
    // Acquire and release order lets the thread that drops the last reference see the writes of
    // the others before it frees the state. A count of 1 leaves 0 and goes on to free; 2 leaves 1
    // and returns.
    int32_t left = state->Refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left < 0)
        brokenContract();
    if (left > 0)
        return;
    // Reaching zero before deliver or detach has emptied the state would leak what it holds or
    // leave the future unsettled, so it aborts.
    if (!state->Detached || state->Promise || state->Watch || state->Dial || state->Value || state->Error)
        brokenContract();
    if (state->HasContext)
        state->Kind->ReleaseContext(state->Context);
    tuzMutexUnit(&state->Lock);
    tuzFree(state);
}

// Only for states created with a context; others abort. What it points to stays the state's, so
// the caller needs a reference to the state while using it.
xnetdialcontext tuzNetDialFutureContext(const xnetdialfuture *state)
{
    if (!state || !state->Context.Pointer)
        brokenContract();
    return state->Context;
}

const tuzownershipadapterv1 *tuzNetDialFutureAdapterFind(tuzownershipref ref, const xnetdialkind *kind,
                                                         const tuzownershippreparationv1 **out)
{
    if (out)
        *out = nullptr;
    // The operations table is compared first, because Data can be read as a dial state only when
    // it matches.
    if (ref.Ops != &kStateOps || !ref.Data || !kind || stateOf(ref.Data)->Kind != kind)
        return nullptr;
    return &kAdapter;
}

// Describes the state without adding a reference; null gives an empty pair.
tuzownershipref tuzNetDialFutureOwnership(const xnetdialfuture *state)
{
    return state ? tuzownershipref{state, &kStateOps} : tuzownershipref{nullptr, nullptr};
}

const xfutureproducerownershipv1 *tuzNetDialFutureProducerPolicy(void) { return &kProducerPolicy; }
const xcancelwatchownershipv1 *tuzNetDialFutureCancelPolicy(void) { return &kCancelPolicy; }
const tuzownershipops *tuzNetDialFutureOps(void) { return &kStateOps; }

bool tuzNetDialFutureBusy(const void *state)
{
    xnetdialfuture *d = stateOf(state);
    TuzMutexGuard lock(&d->Lock);
    // Busy until the state is detached and no delivery or cancellation is still running in it, the
    // same condition adapterClaim tests.
    return !d->Detached || d->InFlight;
}

}  // extern "C"
