/* Futures and promises: one heap control block per pair, guarded by one
 * mutex, whose last word names the promise endpoint. Settlement publishes the
 * terminal state under the lock (after requesting the producer token for
 * CANCELLED and CLOSED), wakes blocking waiters, then runs the detached
 * watches through a per-fiber FIFO drain list so that settlements made inside
 * watch callbacks queue instead of recursing. */
#include <tuz/future.h>
#include <tuz/memory.h>
#include <tuz/thread.h>
#include <tuz/time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "concurrency/cancel_internal.h"
#include "core/core_internal.h"
#include "core/error_internal.h"
#include "concurrency/future_internal.h"
#include "core/spin_internal.h"
#include "concurrency/sync_internal.h"

namespace {

constexpr uint32_t kWatchMagic = 0x58574657; // "WFWX"

WatchRec *recOf(xfuturewatch *watch) { return reinterpret_cast<WatchRec *>(watch); }

// Accepts storage that is 8-byte aligned and does not wrap past the end of the address space. With
// size 16 the highest p let through by the range test is UINTPTR_MAX - 15, whose last byte sits
// exactly at UINTPTR_MAX; the alignment test then applies on top.
bool storageValid(const void *p, size_t size)
{
    return reinterpret_cast<uintptr_t>(p) <= UINTPTR_MAX - size + 1 &&
           (reinterpret_cast<uintptr_t>(p) & 7u) == 0;
}

/* ---- drain list --------------------------------------------------------- */

struct Drain {
    // Watches still to be notified, oldest first. head and tail are both null when the list is
    // empty, and runWatches relies on that when it appends.
    WatchRec *head;
    WatchRec *tail;
    // The watch whose callbacks are running now. It has already left the list, so drainHolds must
    // check it separately.
    WatchRec *current;
};

tuzslotrecord gDrainSlot;
volatile uint32_t gDrainSetup;

bool drainReady()
{
    return tuzSetupOnce(&gDrainSetup, [] {
               return tuzThreadSlotAlloc(&gDrainSlot, nullptr, 3, true) >= 0;
           }) == TUZ_SETUP_READY;
}

Drain *drainCurrent() { return drainReady() ? static_cast<Drain *>(tuzThreadSlotGet(&gDrainSlot)) : nullptr; }

// Runs one watch that settlement has already detached. The callbacks run without the future's
// mutex, so they may call back into the same future. Everything needed later is copied first,
// because clearing notifying hands the record back to its owner. Phased watches get their
// callbacks outside a mutation scope, the others inside one.
void notifyOne(WatchRec *w)
{
    xfuture *b = w->future;
    xfuturewatchproc notify = w->notify;
    xfuturewatchreleaseproc release = w->release;
    ptr data = w->data;
    bool phased = w->phased != 0;
    bool batchRef = w->batchRef != 0;
    w->next = nullptr;
    if (phased) {
        notify(data);
    } else {
        TuzMutationScope scope;
        notify(data);
    }
    {
        TuzMutexGuard lock(&b->mutex);
        // These three change together under the mutex because tuzFutureWatchRemove sleeps until
        // notifying drops or future changes, and tuzFutureWatchAdd refuses a record that is still
        // notifying.
        w->batchRef = 0;
        w->future = nullptr;
        w->notifying = 0;
        // Watch removers and state waiters sleep on the same condition, so a broadcast is needed:
        // a single wake could reach a thread whose own condition has not changed.
        if (b->sleepers)
            tuzCondBroadcast(&b->cond);
    }
    // The storage may be reused from here on: only the copies are used.
    if (release) {
        if (phased) {
            release(data);
        } else {
            TuzMutationScope scope;
            release(data);
        }
    }
    // The batch's reference goes last, since the mutex and condition used above live in the block
    // it keeps alive. This may be the release that frees the block.
    if (batchRef)
        tuzFutureRelease(b);
}

// Notifies a detached batch in FIFO order. If this fiber is already draining, the batch is
// appended to the outer list and the call returns before its callbacks have run. Example: A and B
// are queued, and A's callback settles another future that has watch C; the outer list goes from B
// to B, C, and the outer loop runs C after B, with no deeper stack.
void runWatches(WatchRec *head, WatchRec *tail)
{
    if (!head)
        return;
    Drain *outer = drainCurrent();
    if (outer) {
        if (outer->tail)
            outer->tail->next = head;
        else
            outer->head = head;
        outer->tail = tail;
        return;
    }
    Drain local = { head, tail, nullptr };
    if (!drainReady() || !tuzThreadSlotSet(&gDrainSlot, &local)) {
        // Without a usable slot the batch is run directly, and a settlement made inside a callback
        // then recurses. next is read first because notifyOne clears it and may give the record
        // back to its owner.
        for (WatchRec *w = head; w;) {
            WatchRec *next = w->next;
            notifyOne(w);
            w = next;
        }
        return;
    }
    while (local.head) {
        WatchRec *w = local.head;
        local.head = w->next;
        // tail would otherwise still point at the watch about to run, and a nested runWatches
        // would append behind a record that is no longer in the list.
        if (!local.head)
            local.tail = nullptr;
        local.current = w;
        notifyOne(w);
        local.current = nullptr;
    }
    // local is on this stack frame, so the slot must stop pointing at it before the function
    // returns.
    tuzThreadSlotSet(&gDrainSlot, nullptr);
}

// True when the watch waits in this fiber's drain list or is being notified by it.
bool drainHolds(const WatchRec *w)
{
    Drain *d = drainCurrent();
    if (!d)
        return false;
    if (d->current == w)
        return true;
    for (WatchRec *q = d->head; q; q = q->next)
        if (q == w)
            return true;
    return false;
}

/* ---- settlement --------------------------------------------------------- */

using Outcome = tuzfutureoutcome;

// The one test for whether a future can still be settled or bound. It refuses a terminal state, a
// cancellation whose terminal state is not published yet, and a cleared block. The relaxed load is
// enough because callers hold the mutex.
bool refusedLocked(const xfuture *b)
{
    return b->state.load(std::memory_order_relaxed) != XFUTURE_PENDING || b->cancelling || b->cleared;
}

} // namespace

// Moves a pending future to its terminal state exactly once and returns whether this call did it.
// On false nothing from the outcome was taken, so its value, error and source still belong to the
// caller. report chooses whether a refusal raises an error. The caller must hold a reference for
// the whole call.
bool tuzFutureSettle(xfuture *b, const Outcome *o, bool report)
{
    bool cancelling = o->State == XFUTURE_CANCELLED || o->State == XFUTURE_CLOSED;
    tuzownershipref producer;
    const xfutureproducerownershipv1 *producerPolicy;
    WatchRec *head, *tail;
    bool wake;
    {
        tuzownershipscope scope = {};
        tuzStateLockScoped(&scope, &b->mutex);
        if (refusedLocked(b)) {
            tuzStateUnlockScoped(&scope, &b->mutex);
            if (report)
                tuzRaiseState();
            return false;
        }
        if (cancelling) {
            b->cancelling = 1;
            // waitLocked compares this id with its own thread, so a token watch that waits on the
            // future being cancelled gets an error instead of blocking for good.
            b->cancellingThread = tuzThreadCurrentId();
            tuzStateUnlockScoped(&scope, &b->mutex);
            // The token's watches run now; concurrent settles are refused
            // until the terminal state is published.
            tuzCancelRequest(b->token);
            // No other settlement can have slipped in while the mutex was free, because
            // refusedLocked sees cancelling. Watches could still be added or detached in that gap,
            // which is why the list is read only after locking again.
            tuzStateLockScoped(&scope, &b->mutex);
        }
        // The producer leaves the block under the lock but is dropped after it, so the policy's
        // Drop never runs with this mutex held. Clearing producerPolicy also satisfies the check
        // in tuzFutureRelease, which aborts if a block dies with a producer bound.
        producer = b->producer;
        producerPolicy = b->producerPolicy;
        b->producer = tuzownershipref{ nullptr, nullptr };
        b->producerPolicy = nullptr;
        b->capability = nullptr;
        head = b->head;
        tail = b->tail;
        b->head = b->tail = nullptr;
        b->value = o->Value;
        b->destroy = o->Destroy;
        b->destroyContext = o->Context;
        b->trace = o->Trace;
        b->payloadPolicy = o->Policy;
        b->error = o->Error;
        b->source = o->Source;
        b->cancelling = 0;
        // Each watch goes from linked to notifying in the same critical section that publishes the
        // state. From here tuzFutureWatchDetach returns false for it, and tuzFutureWatchRemove
        // waits for its callback.
        for (WatchRec *w = head; w; w = w->next) {
            TUZ_ASSERT(w->linked && w->future == b && (w->next || w == tail));
            w->linked = 0;
            w->notifying = 1;
        }
        // One reference covers the whole batch and is carried by the tail, which FIFO order
        // notifies last. With a fresh pair and three watches, total goes from 2 to 3 here, stays
        // there through the first two notifications and returns to 2 after the third. This matters
        // because the batch may be queued on an outer drain and outlive this call.
        if (tail) {
            tail->batchRef = 1;
            tuzRefTryRetain(&b->total);
        }
        // Stored after the payload fields, with release order, because tuzFutureDone reads the
        // state without the mutex. Its acquire load pairs with this store.
        b->state.store(o->State, std::memory_order_release);
        wake = b->sleepers != 0;
        tuzStateUnlockScoped(&scope, &b->mutex);
    }
    // Woken after the unlock so that a waiter does not wake only to block on
    // the mutex; the settling caller's reference keeps the block alive.
    if (wake)
        tuzCondBroadcast(&b->cond);
    if (producerPolicy) {
        TuzErrorAside aside;
        producerPolicy->Drop(const_cast<void *>(producer.Data));
    }
    // Runs last, once the state is visible and the mutex is free, so a callback can read the
    // result of the future it was notified about.
    runWatches(head, tail);
    return true;
}

namespace {

// Shared path of the resolve, cancel and close calls. A false return leaves value with the caller,
// since destroy is not run for a refused settlement.
bool settleWith(xpromise *promise, uint32_t state, ptr value, xfuturefreeproc destroy, ptr context,
                xfutureownershiptrace trace, const xfuturepayloadownershipv1 *policy)
{
    xfuture *b = blockOf(promise);
    if (!b) {
        tuzRaiseArgument();
        return false;
    }
    Outcome o = { state, value, destroy, context, trace, policy, nullptr, nullptr };
    return tuzFutureSettle(b, &o, true);
}

// Takes a reference on the block, refusing a cleared block or a count that can no longer be
// raised; both raise a state error.
bool retainFuture(xfuture *b)
{
    TuzMutationScope scope;
    if (b->cleared) {
        tuzRaiseState();
        return false;
    }
    if (tuzRefTryRetain(&b->total) < 0) {
        tuzRaiseState();
        return false;
    }
    return true;
}

} // namespace

extern "C" {

// Builds the pair in one block and returns the promise, with the future passed through the out
// parameter. That parameter is set to null before anything can fail, and each failing step undoes
// the earlier ones in reverse order. The block's token is created as a child of parent.
xpromise *tuzPromiseCreate(xfuture **future, xcancel *parent)
{
    if (!future) {
        tuzRaiseArgument();
        return nullptr;
    }
    *future = nullptr;
    auto *b = static_cast<xfuture *>(tuzCallocAt(1, sizeof(xfuture), TUZ_HERE));
    if (!b)
        return nullptr;
    if (!tuzMutexInit(&b->mutex)) {
        tuzFree(b);
        return nullptr;
    }
    if (!tuzCondInit(&b->cond)) {
        tuzMutexUnit(&b->mutex);
        tuzFree(b);
        return nullptr;
    }
    b->token = tuzCancelChild(parent);
    if (!b->token) {
        tuzCondUnit(&b->cond);
        tuzMutexUnit(&b->mutex);
        tuzFree(b);
        return nullptr;
    }
    // total counts every reference of either kind, while producers counts the promise references
    // alone. The new pair therefore starts at 2 and 1: one future reference, and one promise
    // reference that appears in both counts.
    b->total = 2;
    b->producers = 1;
    // The promise handle is the address of this field, so it needs no allocation of its own and is
    // released through the block's counts.
    b->self = b;
    *future = b;
    return reinterpret_cast<xpromise *>(&b->self);
}

xfuture *tuzFutureRef(xfuture *future)
{
    if (!future) {
        tuzRaiseArgument();
        return nullptr;
    }
    return retainFuture(future) ? future : nullptr;
}

// Drops one reference and frees the block on the last one. A forwarded future holds a reference to
// its source, so the loop moves on to that source instead of recursing: for A forwarded from B
// forwarded from C, the last release of A can free all three at constant stack depth.
void tuzFutureRelease(xfuture *future)
{
    xfuture *b = future;
    while (b) {
        int32_t left;
        {
            TuzMutationScope scope;
            left = tuzRefTryRelease(&b->total);
        }
        if (left != 0)
            return;
        if (b->producerPolicy)
            abort(); // a bound producer outlives every reference: broken invariant
        // Everything is copied out so that the block is already gone when destroy runs; the
        // callback must not touch this future again.
        ptr value = b->value;
        xfuturefreeproc destroy = b->destroy;
        ptr context = b->destroyContext;
        bool phased = b->payloadPolicy != nullptr;
        xerror *error = b->error;
        xcancel *token = b->token;
        xfuture *source = b->source;
        Observation *obs = b->observation;
        tuzCondUnit(&b->cond);
        tuzMutexUnit(&b->mutex);
        tuzFree(b);
        if (obs) {
            tuzFree(obs->name);
            tuzFree(obs);
        }
        if (destroy) {
            if (phased) {
                destroy(value, context);
            } else {
                TuzMutationScope scope;
                destroy(value, context);
            }
        }
        tuzErrorFree(error);
        tuzCancelDestroy(token);
        // The source goes after the forwarded block, because a forwarded value is borrowed from it
        // and carries no destroy of its own.
        b = source;
    }
}

void tuzFutureDestroy(xfuture *future) { tuzFutureRelease(future); }

// A promise reference raises producers and total together. If the second raise fails the first is
// taken back, since otherwise producers could never fall to zero and the future would never be
// closed by its last producer.
xpromise *tuzPromiseRef(xpromise *promise)
{
    xfuture *b = blockOf(promise);
    if (!b) {
        tuzRaiseArgument();
        return nullptr;
    }
    TuzMutationScope scope;
    if (b->cleared || tuzRefTryRetain(&b->producers) < 0) {
        tuzRaiseState();
        return nullptr;
    }
    if (tuzRefTryRetain(&b->total) < 0) {
        tuzRefTryRelease(&b->producers);
        tuzRaiseState();
        return nullptr;
    }
    return promise;
}

// Gives back one promise reference. Example with a fresh pair: producers goes from 1 to 0, the
// pending future settles as CLOSED, and total goes from 2 to 1, leaving the future's holder to
// read that state. If the future was settled before, the attempt is refused without an error.
void tuzPromiseRelease(xpromise *promise)
{
    if (!promise)
        return;
    xfuture *b = blockOf(promise);
    if (!b) {
        tuzRaiseArgument();
        return;
    }
    int32_t left;
    {
        TuzMutationScope scope;
        left = tuzRefTryRelease(&b->producers);
    }
    if (left < 0) {
        tuzRaiseState();
        return;
    }
    if (left == 0) {
        // The last producer is gone: the future must not stay pending.
        Outcome o = { XFUTURE_CLOSED, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr };
        tuzFutureSettle(b, &o, false);
    }
    // Released last because the settlement above needs the block alive.
    tuzFutureRelease(b);
}

void tuzPromiseDestroy(xpromise *promise) { tuzPromiseRelease(promise); }

// A null promise raises an error yet counts as done, so a loop that polls until done still ends.
bool tuzPromiseDone(xpromise *promise)
{
    xfuture *b = blockOf(promise);
    if (!b) {
        tuzRaiseArgument();
        return true;
    }
    return tuzFutureDone(b);
}

bool tuzPromiseResolve(xpromise *promise, ptr value)
{
    return settleWith(promise, XFUTURE_RESOLVED, value, nullptr, nullptr, nullptr, nullptr);
}

// The value passes to the block when this returns true, and destroy then runs once, when the last
// reference goes. After false the caller still owns the value.
bool tuzPromiseResolveOwned(xpromise *promise, ptr value, xfuturefreeproc destroy, ptr context)
{
    if (!destroy) {
        tuzRaiseArgument();
        return false;
    }
    return settleWith(promise, XFUTURE_RESOLVED, value, destroy, context, nullptr, nullptr);
}

bool tuzPromiseResolveOwnedTraced(xpromise *promise, ptr value, xfuturefreeproc destroy,
                                  ptr context, xfutureownershiptrace trace)
{
    if (!destroy || !trace) {
        tuzRaiseArgument();
        return false;
    }
    return settleWith(promise, XFUTURE_RESOLVED, value, destroy, context, trace, nullptr);
}

bool tuzPromiseResolveOwnedPolicyV1(xpromise *promise, ptr value,
                                    const xfuturepayloadownershipv1 *policy)
{
    // The size must match exactly, so a policy struct built with a different layout is refused
    // before its function pointers are read.
    if (!policy || policy->size != sizeof(xfuturepayloadownershipv1) || !policy->Drop ||
        !policy->Trace) {
        tuzRaiseArgument();
        return false;
    }
    return settleWith(promise, XFUTURE_RESOLVED, value, policy->Drop, nullptr, policy->Trace, policy);
}

bool tuzPromiseReject(xpromise *promise, const xerror *error)
{
    xfuture *b = blockOf(promise);
    if (!b || !error) {
        tuzRaiseArgument();
        return false;
    }
    // The block needs its own reference to the error. A successful settlement takes it over, and a
    // refused one gives it back below.
    xerror *held = tuzErrorRef(error);
    if (!held)
        return false;
    Outcome o = { XFUTURE_FAILED, nullptr, nullptr, nullptr, nullptr, nullptr, held, nullptr };
    if (tuzFutureSettle(b, &o, true))
        return true;
    tuzErrorFree(held);
    return false;
}

bool tuzPromiseCancel(xpromise *promise)
{
    return settleWith(promise, XFUTURE_CANCELLED, nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool tuzPromiseClose(xpromise *promise)
{
    return settleWith(promise, XFUTURE_CLOSED, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Settles the promise with the outcome of a source that is already terminal; it does not wait, so
// a pending source fails with the error tuzFutureResult raises. A resolved value is shared, not
// copied, and the promise's block keeps the source alive for it. The other outcomes need nothing
// from the source afterwards, so its reference is dropped.
bool tuzPromiseForward(xpromise *promise, xfuture *source)
{
    xfuture *b = blockOf(promise);
    if (!b || !source) {
        tuzRaiseArgument();
        return false;
    }
    // A block forwarded from itself would hold a reference to itself and never be freed.
    if (source == b) {
        tuzRaiseState();
        return false;
    }
    if (!tuzFutureRef(source))
        return false;
    xfutureresult r;
    bool ok = false;
    if (tuzFutureResult(source, &r)) {
        if (r.State == XFUTURE_RESOLVED) {
            Outcome o = { XFUTURE_RESOLVED, r.Value, nullptr, nullptr, nullptr, nullptr, nullptr, source };
            if (tuzFutureSettle(b, &o, true))
                return true; // the block keeps the source reference
        } else if (r.State == XFUTURE_FAILED) {
            ok = tuzPromiseReject(promise, r.Error);
        } else if (r.State == XFUTURE_CANCELLED) {
            ok = tuzPromiseCancel(promise);
        } else {
            ok = tuzPromiseClose(promise);
        }
    }
    tuzFutureRelease(source);
    return ok;
}

xfuturestate tuzFutureState(xfuture *future)
{
    if (!future) {
        tuzRaiseArgument();
        return XFUTURE_CLOSED;
    }
    TuzMutexGuard lock(&future->mutex);
    return static_cast<xfuturestate>(future->state.load(std::memory_order_relaxed));
}

// Reads the state without the mutex, so polling is cheap. The acquire load makes the payload
// written before the state visible to a caller that sees it settled.
bool tuzFutureDone(xfuture *future)
{
    if (!future) {
        tuzRaiseArgument();
        return true;
    }
    return future->state.load(std::memory_order_acquire) != XFUTURE_PENDING;
}

// Copies out the state, value and error pointers without taking references, so they are borrowed
// from the future and the caller must keep its own reference while using them. A pending future
// raises the again error and leaves out untouched.
bool tuzFutureResult(xfuture *future, xfutureresult *out)
{
    if (!future || !out) {
        tuzRaiseArgument();
        return false;
    }
    TuzMutexGuard lock(&future->mutex);
    if (future->cleared) {
        tuzRaiseClosed();
        return false;
    }
    uint32_t state = future->state.load(std::memory_order_relaxed);
    if (state == XFUTURE_PENDING) {
        tuzRaiseAgain();
        return false;
    }
    out->State = static_cast<xfuturestate>(state);
    out->Value = future->value;
    out->Error = future->error;
    return true;
}

// Returns the value of a resolved future; any other state raises its matching error and returns
// null. A resolved value may itself be null, so the return alone does not show failure. The
// failure's error gets its own reference under the lock, which is then handed over outside it.
ptr tuzFutureValue(xfuture *future)
{
    if (!future) {
        tuzRaiseArgument();
        return nullptr;
    }
    uint32_t state;
    ptr value;
    xerror *error = nullptr;
    {
        TuzMutexGuard lock(&future->mutex);
        state = future->state.load(std::memory_order_relaxed);
        value = future->value;
        if (state == XFUTURE_FAILED)
            error = tuzErrorRef(future->error);
    }
    switch (state) {
    case XFUTURE_RESOLVED:
        return value;
    case XFUTURE_FAILED:
        if (error)
            tuzSetErrorTake(error);
        return nullptr;
    case XFUTURE_CANCELLED:
        tuzRaiseCancelled();
        return nullptr;
    case XFUTURE_CLOSED:
        tuzRaiseClosed();
        return nullptr;
    default:
        tuzRaiseAgain();
        return nullptr;
    }
}

// The returned error is borrowed from the future. Null means either that the future has not failed
// or that the argument was null, and only the latter raises an error.
const xerror *tuzFutureError(xfuture *future)
{
    if (!future) {
        tuzRaiseArgument();
        return nullptr;
    }
    TuzMutexGuard lock(&future->mutex);
    return future->state.load(std::memory_order_relaxed) == XFUTURE_FAILED ? future->error : nullptr;
}

/* ---- cancellation and producers ------------------------------------------ */

xcancel *tuzFutureCancelToken(xfuture *future)
{
    if (!future || future->cleared) {
        tuzRaiseArgument();
        return nullptr;
    }
    return tuzCancelRef(future->token);
}

xcancel *tuzPromiseCancelToken(xpromise *promise)
{
    xfuture *b = blockOf(promise);
    if (!b) {
        tuzRaiseArgument();
        return nullptr;
    }
    return tuzFutureCancelToken(b);
}

// Requests cancellation but does not settle the future: the state changes only if something
// reacting to the request settles it. Returns true for the call whose token request took effect,
// and false for a future that is already terminal.
bool tuzFutureCancel(xfuture *future)
{
    if (!future) {
        tuzRaiseArgument();
        return false;
    }
    xfuture *b = future;
    tuzownershipref producer = { nullptr, nullptr };
    const xfutureproducerownershipv1 *producerPolicy = nullptr;
    const xfutureproducercancellationv1 *capability = nullptr;
    xcancel *token = nullptr;
    {
        TuzMutationScope scope;
        TuzMutexGuard lock(&b->mutex);
        bool pending = b->state.load(std::memory_order_relaxed) == XFUTURE_PENDING;
        if (pending && !b->cancelling && !b->cleared && b->capability) {
            // The producer must be retained under the lock, because a settlement on another thread
            // may drop the block's own reference as soon as the mutex is free.
            if (!b->capability->Retain(const_cast<void *>(b->producer.Data))) {
                tuzRaiseState();
                return false;
            }
            producer = b->producer;
            producerPolicy = b->producerPolicy;
            capability = b->capability;
        }
        if (pending && !b->cleared)
            token = tuzCancelRef(b->token);
    }
    // The token request runs with the mutex released, since its watches may settle this very
    // future and would need the lock.
    bool first = token && tuzCancelRequest(token);
    if (capability) {
        if (first)
            capability->Request(const_cast<void *>(producer.Data));
        TuzErrorAside aside;
        // Balances the Retain above, and so runs even when another caller made the request first.
        producerPolicy->Drop(const_cast<void *>(producer.Data));
    }
    tuzCancelDestroy(token);
    return first;
}

} // extern "C"

namespace {

// Attaches a producer to a pair that nobody else has used yet. On success the block owns the
// producer reference and drops it at settlement; on failure it stays with the caller.
bool bindProducer(xpromise *promise, tuzownershipref producer,
                  const xfutureproducerownershipv1 *policy,
                  const xfutureproducercancellationv1 *capability, bool withCapability)
{
    xfuture *b = blockOf(promise);
    if (!b || !producer.Data || !producer.Ops || !producer.Ops->Count || !producer.Ops->Trace ||
        !policy || policy->size != sizeof(xfutureproducerownershipv1) || !policy->Drop ||
        (withCapability && (!capability || capability->size != sizeof(xfutureproducercancellationv1) ||
                            !capability->Retain || !capability->Request))) {
        tuzRaiseArgument();
        return false;
    }
    TuzMutationScope scope;
    TuzMutexGuard lock(&b->mutex);
    // Counts of exactly 2 and 1 mean that neither the future nor the promise has been referenced
    // again since creation. Together with the empty watch list this makes binding possible only
    // before the pair is shared.
    if (refusedLocked(b) || b->claim || b->producerPolicy || b->head ||
        __atomic_load_n(&b->total, __ATOMIC_ACQUIRE) != 2 ||
        __atomic_load_n(&b->producers, __ATOMIC_ACQUIRE) != 1) {
        tuzRaiseState();
        return false;
    }
    b->producer = producer;
    b->producerPolicy = policy;
    b->capability = withCapability ? capability : nullptr;
    return true;
}

} // namespace

extern "C" {

bool tuzPromiseProducerBindTakeV1(xpromise *promise, tuzownershipref producer,
                                  const xfutureproducerownershipv1 *policy)
{
    return bindProducer(promise, producer, policy, nullptr, false);
}

bool tuzPromiseProducerBindTakeV2(xpromise *promise, tuzownershipref producer,
                                  const xfutureproducerownershipv1 *policy,
                                  const xfutureproducercancellationv1 *cancellation)
{
    return bindProducer(promise, producer, policy, cancellation, true);
}

} // extern "C"

/* ---- watches -------------------------------------------------------------- */

namespace {

// Prepares a record for use. The storage is wiped without looking at its old contents, so calling
// this on a watch that is still linked or notifying would break the list it belongs to.
bool watchInit(xfuturewatch *watch, xfuturewatchproc notify, xfuturewatchreleaseproc release,
               ptr data, const void *traceOrPolicy, bool phased, uint8_t kind)
{
    if (!watch || !notify || !storageValid(watch, sizeof(xfuturewatch))) {
        tuzRaiseArgument();
        return false;
    }
    memset(watch, 0, sizeof(xfuturewatch));
    WatchRec *w = recOf(watch);
    w->notify = notify;
    w->release = release;
    w->data = data;
    w->phased = phased ? 1 : 0;
    w->initialised = 1;
    w->kind = kind;
    // Holds either a trace function or a policy struct, and kind says which one, so the two must
    // always be set together.
    w->traceOrPolicy = traceOrPolicy;
    w->magic = kWatchMagic;
    return true;
}

// The checks every watch call makes: NULL arguments, then the magic.
WatchRec *watchArgs(xfuture *future, xfuturewatch *watch)
{
    if (!future || !watch || !storageValid(watch, sizeof(xfuturewatch))) {
        tuzRaiseArgument();
        return nullptr;
    }
    WatchRec *w = recOf(watch);
    if (w->magic != kWatchMagic || !w->initialised) {
        tuzRaiseState();
        return nullptr;
    }
    return w;
}

// Unlinks w from b's FIFO list; caller holds b's mutex and knows w is linked there.
void unlinkLocked(xfuture *b, WatchRec *w)
{
    WatchRec *prev = nullptr;
    bool found = false;
    for (WatchRec *q = b->head; q; prev = q, q = q->next) {
        if (q != w)
            continue;
        if (prev)
            prev->next = q->next;
        else
            b->head = q->next;
        if (b->tail == q)
            b->tail = prev;
        found = true;
        break;
    }
    TUZ_ASSERT(found && !b->head == !b->tail);
    (void)found;
    w->next = nullptr;
    w->linked = 0;
    w->future = nullptr;
}

bool tracedInit(xfuturewatch *watch, xfuturewatchproc notify, xfuturewatchreleaseproc release,
                ptr data, xfutureownershiptrace trace, bool phased)
{
    if (!release || !trace) {
        tuzRaiseArgument();
        return false;
    }
    return watchInit(watch, notify, release, data, reinterpret_cast<const void *>(trace), phased,
                     kKindNone);
}

// Runs the release callback of a watch that will never be notified. Callers unlink it first and
// drop the mutex, so the callback may use the future again or reuse the record.
void releaseDetached(WatchRec *w)
{
    if (!w->release)
        return;
    if (w->phased) {
        w->release(w->data);
    } else {
        TuzMutationScope scope;
        w->release(w->data);
    }
}

} // namespace

extern "C" {

bool tuzFutureWatchInit(xfuturewatch *watch, xfuturewatchproc notify,
                        xfuturewatchreleaseproc release, ptr data)
{
    return watchInit(watch, notify, release, data, nullptr, false, kKindNone);
}

bool tuzFutureWatchInitTraced(xfuturewatch *watch, xfuturewatchproc notify,
                              xfuturewatchreleaseproc release, ptr data,
                              xfutureownershiptrace trace)
{
    return tracedInit(watch, notify, release, data, trace, false);
}

bool tuzFutureWatchInitPhased(xfuturewatch *watch, xfuturewatchproc notify,
                              xfuturewatchreleaseproc release, ptr data,
                              xfutureownershiptrace trace)
{
    return tracedInit(watch, notify, release, data, trace, true);
}

bool tuzFutureWatchInitOwnershipV1(xfuturewatch *watch, ptr data,
                                   const xfuturewatchownershipv1 *policy)
{
    if (!data || !policy || policy->size != sizeof(xfuturewatchownershipv1) || !policy->Notify ||
        !policy->Release || !policy->Ops || !policy->Ops->Count || !policy->Ops->Trace) {
        tuzRaiseArgument();
        return false;
    }
    return watchInit(watch, policy->Notify, policy->Release, data, policy, true, kKindPolicyV1);
}

bool tuzFutureWatchInitOwnershipV2(xfuturewatch *watch, ptr data,
                                   const xfuturewatchownershipv2 *policy)
{
    if (!data || !policy || policy->size != sizeof(xfuturewatchownershipv2) || !policy->Notify ||
        !policy->Release || !policy->Reference) {
        tuzRaiseArgument();
        return false;
    }
    return watchInit(watch, policy->Notify, policy->Release, data, policy, true, kKindPolicyV2);
}

// Links the watch while the future is pending. READY means the future is already terminal or
// cleared: the watch is not linked and neither of its callbacks will run, so the caller must act
// on the result itself.
xfuturewatchresult tuzFutureWatchAdd(xfuture *future, xfuturewatch *watch)
{
    WatchRec *w = watchArgs(future, watch);
    if (!w)
        return XFUTURE_WATCH_ERROR;
    TuzMutationScope scope;
    TuzMutexGuard lock(&future->mutex);
    // A record can sit in one list at a time. After its notification, or after a detach, both
    // flags are clear and it may be added again without a new init.
    if (!w->notify || w->linked || w->notifying) {
        tuzRaiseState();
        return XFUTURE_WATCH_ERROR;
    }
    if (future->state.load(std::memory_order_relaxed) != XFUTURE_PENDING || future->cleared)
        return XFUTURE_WATCH_READY;
    w->next = nullptr;
    w->future = future;
    TUZ_ASSERT(!future->head == !future->tail && (!future->tail || !future->tail->next));
    w->linked = 1;
    w->batchRef = 0;
    if (future->tail)
        future->tail->next = w;
    else
        future->head = w;
    future->tail = w;
    return XFUTURE_WATCH_PENDING;
}

// Takes the watch back if it has not been claimed by a settlement, and runs its release. False
// without an error means it is not linked here, for example because its notification is already
// under way; this call does not wait for that.
bool tuzFutureWatchDetach(xfuture *future, xfuturewatch *watch)
{
    WatchRec *w = watchArgs(future, watch);
    if (!w)
        return false;
    {
        TuzMutationScope scope;
        TuzMutexGuard lock(&future->mutex);
        if (!w->linked || w->future != future)
            return false;
        unlinkLocked(future, w);
    }
    releaseDetached(w);
    return true;
}

// Unlike a detach, this waits for a notification in progress, so on a normal return the callback
// is no longer using the record. If the watch was still linked it is unlinked and released here;
// otherwise notifyOne handles the release, which may still be running when this returns.
void tuzFutureWatchRemove(xfuture *future, xfuturewatch *watch)
{
    WatchRec *w = watchArgs(future, watch);
    if (!w)
        return;
    bool mine = false;
    {
        TuzMutationScope scope;
        TuzMutexGuard lock(&future->mutex);
        if (w->linked && w->future == future) {
            unlinkLocked(future, w);
            mine = true;
        } else if (w->notifying && w->future == future) {
            // Waiting here for a notification this very fiber has to run
            // would never end.
            if (drainHolds(w)) {
                tuzRaiseState();
                return;
            }
            future->sleepers++;
            // The loop absorbs spurious wakes and broadcasts meant for state waiters. Checking
            // future as well ends the wait if the record has since moved to another future.
            while (w->notifying && w->future == future)
                tuzCondWait(&future->cond, &future->mutex);
            future->sleepers--;
        }
    }
    if (mine)
        releaseDetached(w);
}

} // extern "C"

/* ---- blocking waits ------------------------------------------------------- */

namespace {

// Lives on the waiter's stack. cancelled is written and read under the future's mutex, which is
// why it needs no atomic.
struct WaitContext {
    xfuture *future;
    bool cancelled;
};

// Runs when the waiter's own token is cancelled. It sets the flag only while the future is
// pending, so a result that is already published wins over a later cancellation.
void waitCancelled(ptr data)
{
    auto *ctx = static_cast<WaitContext *>(data);
    TuzMutexGuard lock(&ctx->future->mutex);
    if (ctx->future->state.load(std::memory_order_relaxed) == XFUTURE_PENDING) {
        ctx->cancelled = true;
        tuzCondBroadcast(&ctx->future->cond);
    }
}

// The wait loop proper; caller holds the state mutex.
xwaitresult waitLocked(xfuture *future, double deadline, const WaitContext &ctx)
{
    // A token watch run by this very settlement would wait for itself.
    if (future->cancelling && future->cancellingThread == tuzThreadCurrentId()) {
        tuzRaiseState();
        return XWAIT_ERROR;
    }
    for (;;) {
        // Checked before the state: if the cancellation came first and the future settled before
        // this thread woke, the wait still reports CANCELLED.
        if (ctx.cancelled)
            return XWAIT_CANCELLED;
        if (future->state.load(std::memory_order_relaxed) != XFUTURE_PENDING)
            return XWAIT_OK;
        // Settlement broadcasts only when this count is not zero, so it must be raised before the
        // mutex is given up in the wait.
        future->sleepers++;
        xwaitresult r = tuzCondWaitUntil(&future->cond, &future->mutex, deadline);
        future->sleepers--;
        if (r == XWAIT_ERROR)
            return XWAIT_ERROR;
        // A settlement or cancellation can arrive between the deadline passing and the mutex being
        // taken again, so both are checked once more before a timeout is reported.
        if (r == XWAIT_TIMEOUT) {
            if (ctx.cancelled)
                return XWAIT_CANCELLED;
            return future->state.load(std::memory_order_relaxed) != XFUTURE_PENDING ? XWAIT_OK
                                                                                     : XWAIT_TIMEOUT;
        }
    }
}

} // namespace

extern "C" {

// Waits for settlement, the deadline or the token, whichever comes first. The extra reference
// keeps the block alive even if every other holder lets go during the wait.
xwaitresult tuzFutureWaitUntil(xfuture *future, double deadline, xcancel *token)
{
    if (!future) {
        tuzRaiseArgument();
        return XWAIT_ERROR;
    }
    if (!__tuzWaitValid(deadline))
        return XWAIT_ERROR;
    if (!retainFuture(future))
        return XWAIT_ERROR;
    WaitContext ctx = { future, false };
    xcancelwatch *watch = nullptr;
    if (token) {
        // Registered before the mutex is taken, because waitCancelled locks that same mutex.
        watch = tuzCancelWatch(token, waitCancelled, &ctx);
        if (!watch) {
            tuzFutureRelease(future);
            return XWAIT_ERROR;
        }
    }
    xwaitresult result;
    {
        TuzMutexGuard lock(&future->mutex);
        result = waitLocked(future, deadline, ctx);
    }
    // The order matters: the watch points at ctx on this stack and its callback locks the future's
    // mutex, so it must be removed before the reference is dropped and the frame ends.
    tuzCancelUnwatch(watch);
    tuzFutureRelease(future);
    return result;
}

xwaitresult __tuzFutureWaitUntil(xfuture *future, double deadline)
{
    return tuzFutureWaitUntil(future, deadline, nullptr);
}

xwaitresult __tuzFutureWaitUntilCancel(xfuture *future, double deadline, xcancel *token)
{
    return tuzFutureWaitUntil(future, deadline, token);
}

xwaitresult tuzFutureWait(xfuture *future)
{
    return tuzFutureWaitUntil(future, __tuzWaitInfinity(), nullptr);
}

xwaitresult tuzFutureWaitForCancel(xfuture *future, int64_t milliseconds, xcancel *token)
{
    if (!future) {
        tuzRaiseArgument();
        return XWAIT_ERROR;
    }
    double deadline = __tuzWaitAfter(milliseconds);
    // Only NaN differs from itself, so this catches the deadline that marks an invalid conversion.
    if (deadline != deadline)
        return XWAIT_ERROR;
    return tuzFutureWaitUntil(future, deadline, token);
}

xwaitresult tuzFutureWaitFor(xfuture *future, int64_t milliseconds)
{
    return tuzFutureWaitForCancel(future, milliseconds, nullptr);
}

} // extern "C"

/* ---- observation ---------------------------------------------------------- */

namespace {

// Creates or advances the observation record; caller holds the mutex.
bool observeLocked(xfuture *b)
{
    if (b->claim || b->cleared) {
        tuzRaiseState();
        return false;
    }
    xtime now = tuzNow();
    Observation *o = b->observation;
    if (!o) {
        o = static_cast<Observation *>(tuzCallocAt(1, sizeof(Observation), TUZ_HERE));
        if (!o)
            return false;
        o->first = now;
        b->observation = o;
    }
    // The terminal time is when a debug call first saw the future settled, not when it settled,
    // and it is recorded once. It is never earlier than the first observation: with first at 8 and
    // a clock that has stepped back to 5, 8 is stored.
    if (!o->terminalSeen && b->state.load(std::memory_order_relaxed) != XFUTURE_PENDING) {
        o->terminalSeen = true;
        o->firstTerminal = now > o->first ? now : o->first;
    }
    return true;
}

// The start of the reading debug calls: check, lock, observe, then read.
template <class Read>
bool withObservation(xfuture *future, const void *out, Read read)
{
    if (!future || !out) {
        tuzRaiseArgument();
        return false;
    }
    TuzMutexGuard lock(&future->mutex);
    return observeLocked(future) && read(future->observation);
}

} // namespace

extern "C" {

bool tuzFutureDebugSnapshot(xfuture *future, xfuturedebugsnapshot *out)
{
    return withObservation(future, out, [&](Observation *o) {
        size_t pending = 0;
        // Hidden watches are left out, so the count can be smaller than the list. After settlement
        // it is zero, because the list has been detached.
        for (WatchRec *w = future->head; w; w = w->next)
            pending += w->hidden ? 0 : 1;
        out->FirstObserved = o->first;
        out->FirstTerminalObserved = o->terminalSeen ? o->firstTerminal : 0;
        out->PendingWatches = pending;
        return true;
    });
}

bool tuzFutureDebugNameCopy(xfuture *future, xstrview *out)
{
    return withObservation(future, out, [&](Observation *o) {
        // The copy always has a terminator, so an unnamed future yields an empty string of size 0
        // in its own allocation, which the caller then owns.
        auto *copy = static_cast<char *>(tuzMallocAt(o->size + 1, TUZ_HERE));
        if (!copy)
            return false;
        if (o->size)
            memcpy(copy, o->name, o->size);
        copy[o->size] = '\0';
        out->Data = copy;
        out->Size = o->size;
        return true;
    });
}

bool tuzFutureDebugSetNameN(xfuture *future, const char *name, size_t size)
{
    // SIZE_MAX is refused because tuzFutureDebugNameCopy allocates size + 1 bytes, which would
    // wrap to 0. A null name is accepted with size 0 and clears the current name.
    if (!future || (!name && size) || size == SIZE_MAX) {
        tuzRaiseArgument();
        return false;
    }
    char *copy = nullptr;
    if (size) {
        copy = static_cast<char *>(tuzMemDupAt(name, size, TUZ_HERE));
        if (!copy)
            return false;
    }
    char *old;
    {
        TuzMutexGuard lock(&future->mutex);
        if (!observeLocked(future)) {
            tuzFree(copy);
            return false;
        }
        // The names are swapped under the lock, while the copy is made before it and the old name
        // freed after it, which keeps the allocator work for the name outside the critical
        // section.
        old = future->observation->name;
        future->observation->name = copy;
        future->observation->size = size;
    }
    tuzFree(old);
    return true;
}

// Enters the mutation scope before taking the mutex, the same order as the scope and guard pairs
// elsewhere in these calls. A failed lock aborts, since the caller would go on to change the state
// unguarded.
void tuzStateLockScoped(tuzownershipscope *scope, xmutex *mutex)
{
    tuzOwnershipMutationEnter(scope);
    if (!tuzMutexLock(mutex))
        abort();
}

// Undoes tuzStateLockScoped in reverse, so the scope still covers the moment of unlocking. It must
// be given the same scope object as the lock call.
void tuzStateUnlockScoped(tuzownershipscope *scope, xmutex *mutex)
{
    if (!tuzMutexUnlock(mutex))
        abort();
    tuzOwnershipMutationLeave(scope);
}

} // extern "C"
