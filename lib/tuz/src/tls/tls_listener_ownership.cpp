/* The TLS listener in the ownership graph. Owned listeners take an engine
 * hold and sit in the engine's slot list for their own reference; the TCP
 * listener runs under an owned event record whose data is one listener
 * reference, and accepted streams are owned with a forwarding record whose
 * data is the connection's record. Count answers once the listener is
 * quiet (no pinned call, the TCP listener closed, the lists agreeing with
 * their gauges). Preparation stops admissions and schedules the TCP
 * listener's close; Finish releases context, identity, owner data and the
 * engine hold outside any callback. Plain listeners are never admitted. */
#include <tuz/error.h>

#include <utility>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/ownership_adapter.h"
#include "core/spin_internal.h"
#include "net/listener_internal.h"
#include "tls/error_internal.h"
#include "tls/listener_internal.h"
#include "tls/stream_internal.h"

namespace tuz::tls {

namespace {

using core::visitIf;

// The acquire load pairs with the acq_rel fetch_or in clear() and finish(), so a thread that sees
// a bit also sees what was written before it was set.
uint32_t collectOf(const xtlslistener *l) { return l->Collect.load(std::memory_order_acquire); }

// A null token never matches, not even when ClaimPlan is null because nobody has claimed the
// listener.
bool holdsClaim(const xtlslistener *l, const void *token) { return token && l->ClaimPlan.load() == token; }

/* Quiet: no pinned call, the TCP listener closed, the lists matching. */
bool quiet(const xtlslistener *cl)
{
    // The cast is there only to take the lock; nothing on the listener is changed.
    auto *l = const_cast<xtlslistener *>(cl);
    if (l->Pins.load(std::memory_order_acquire))
        return false;
    // One lock hold covers the flags and all three walks, so the counts describe the lists at the
    // same moment.
    TuzSpinGuard guard(&l->Lock);
    if (!l->TcpClosed || l->SweepArmed || l->Checks.load())
        return false;
    uint32_t handshakes = 0, queued = 0, waiters = 0;
    for (ListenerConn *c = l->HandshakeHead; c; c = c->Next)
        handshakes++;
    for (ListenerConn *c = l->QueueHead; c; c = c->QueueNext)
        queued++;
    for (ListenerWaiter *w = l->WaitHead; w; w = w->Next)
        waiters++;
    // The handshake gauge may run ahead of its list but not behind it: 2 listed with a gauge of 3
    // passes, 3 listed with a gauge of 2 does not. The accept queue and the waiters must match
    // exactly.
    return handshakes <= l->ActiveHandshakes.load() && queued == l->QueuedAccepts.load() &&
           waiters == l->AcceptWaiters.load();
}

// Emptying Data first makes a second call harmless, which matters because both finish() and
// listenerOwnedRelease() come through here. Without a Policy the pointer is only cleared, since
// nothing says how to drop it.
void ownerDataDrop(xtlslistener *l)
{
    ptr data = std::exchange(l->Data, nullptr);
    if (data && l->Policy) {
        TuzErrorAside aside;
        l->Policy->Drop(data);
    }
}

// Gives the hold back at most once, however many teardown paths call it. The flag is a plain bool,
// so callers must not race. Call it last in a teardown: detaching the slot still needs l->Engine.
void engineHoldDrop(xtlslistener *l)
{
    if (std::exchange(l->EngineHeld, false))
        tuzNetEngineHoldDrop(l->Engine);
}

// The listener's hooks for core::Ownership. A claim is a token in ClaimPlan; clear() marks a quiet
// listener under that token, finish() then tears it down once, and restore() can back out only
// before the mark is set.
struct ListenerSpec {
    using Type = xtlslistener;
    static constexpr auto Refs = &xtlslistener::Refs;
    static constexpr auto Plan = &xtlslistener::ClaimPlan;

    static bool busy(const xtlslistener *l) { return !quiet(l); }

    // Reports what the listener refers to and stops with false as soon as the visitor refuses.
    // With an engine hold, no Policy, a TCP listener and two waiters, the visitor is called four
    // times before FirstError is looked at.
    static bool edges(xtlslistener *l, tuzownershipvisitor visitor, ptr context)
    {
        if (l->EngineHeld && !visitor(tuzNetEngineOwnership(l->Engine), context))
            return false;
        if (l->Policy && !visitIf(tuzownershipref{l->Data, l->Policy->Ops}, visitor, context))
            return false;
        // From here on the visitor runs under the listener's lock, which keeps Tcp, the waiter
        // list and FirstError steady. A visitor must therefore stay short and must not take this
        // lock itself.
        TuzSpinGuard guard(&l->Lock);
        if (l->Tcp && !visitor(tuzNetListenerOwnership(l->Tcp), context))
            return false;
        for (ListenerWaiter *w = l->WaitHead; w; w = w->Next)
            if (!visitor(tuzownershipref{w, waiterOwnershipOps()}, context))
                return false;
        return visitIf(tuzErrorOwnership(l->FirstError), visitor, context);
    }

    // Refuses once the listener is cleared, so no new reference can be gained this way between
    // clear() and finish().
    static bool hold(xtlslistener *l) { return !(collectOf(l) & kListenerCleared) && listenerRetain(l); }
    static void drop(xtlslistener *l) { listenerRelease(l); }

    // After clearing there is no way back: the token stays in ClaimPlan, where finish() still has
    // to find it.
    static void restore(xtlslistener *l, const void *token)
    {
        if (!(collectOf(l) & kListenerCleared))
            core::planRestore(l->ClaimPlan, token);
    }

    // Does nothing when the token is wrong or the listener has become busy again, and has no
    // result to say so. The caller learns of it from finish(), which fails when the cleared bit is
    // missing.
    static void clear(xtlslistener *l, const void *token)
    {
        if (holdsClaim(l, token) && quiet(l))
            l->Collect.fetch_or(kListenerCleared, std::memory_order_acq_rel);
    }

    // Needs both the matching token and the cleared bit; otherwise it raises a state error and
    // releases nothing.
    static bool finish(xtlslistener *l, const void *token)
    {
        if (!holdsClaim(l, token) || !(collectOf(l) & kListenerCleared))
            return raise(XERR_STATE, XTLS_ERROR_STATE, "tls-listener-ownership",
                         "TLS listener ownership step does not hold the cleared claim");
        // fetch_or returns the bits as they were before, so the first caller finds the finished
        // bit unset and goes on, while a repeated call finds it set and reports success without
        // releasing twice.
        if (l->Collect.fetch_or(kListenerFinished, std::memory_order_acq_rel) & kListenerFinished)
            return true;
        const xtlscontext *context;
        xtlsidentity *identity;
        xerror *error;
        {
            // The fields are only emptied inside the scope. The releases below wait until it has
            // ended, working on the local copies.
            TuzMutationScope scope;
            context = std::exchange(l->Tls.Context, nullptr);
            identity = std::exchange(l->Tls.Identity, nullptr);
            error = std::exchange(l->FirstError, nullptr);
        }
        if (context)
            tuzTlsContextRelease(const_cast<xtlscontext *>(context));
        tuzTlsIdentityRelease(identity);
        tuzErrorFree(error);
        // The owner data goes while the engine is still held, and the slot is detached before the
        // hold is dropped because the detach uses l->Engine.
        ownerDataDrop(l);
        listenerOwnedLeave(l);
        engineHoldDrop(l);
        return true;
    }

    // Stricter than quiet(): the listener must also have reached the closed state, given up its
    // own reference and left the engine's slot list.
    static bool ready(const xtlslistener *l)
    {
        return listenerState(l) == XTLS_LISTENER_CLOSED && !l->OwnHeld && !l->SlotRegistered && quiet(l);
    }

    /* Admissions stop at once; the TCP listener's close-and-retire does the
     * rest on its worker. */
    static tuzownershipprepareresult prepare(xtlslistener *l, const void *)
    {
        if (ready(l)) {
            l->Retired.store(1, std::memory_order_release);
            return TUZ_OWNERSHIP_PREPARE_READY;
        }
        uint32_t open = XTLS_LISTENER_OPEN;
        // Only an open listener moves to closing. One already closing or closed keeps its state,
        // so prepare() can be called again and again.
        l->State.compare_exchange_strong(open, XTLS_LISTENER_CLOSING, std::memory_order_acq_rel);
        xnetlistener *tcp = nullptr;
        {
            // The extra reference is taken under the lock, so the TCP listener stays alive through
            // the scheduling call, which is made after the lock is released.
            TuzSpinGuard guard(&l->Lock);
            if (l->Tcp && !l->TcpClosed)
                tcp = tuzNetListenerRef(l->Tcp);
        }
        // There is no TCP listener left to close, yet ready() said no, so something else is still
        // winding down, such as a pinned call or the slot. The caller has to ask again.
        if (!tcp)
            return TUZ_OWNERSHIP_PREPARE_BUSY;
        bool posted = tuzNetListenerSchedule(tcp);
        tuzNetListenerDestroy(tcp);
        // A posted close still answers busy because the work happens later; a later call finds the
        // listener ready. Failure means that the close could not be scheduled.
        return posted ? TUZ_OWNERSHIP_PREPARE_BUSY : TUZ_OWNERSHIP_PREPARE_FAILED;
    }
};

using ListenerOwnership = core::Ownership<ListenerSpec>;

/* A connection's record: its listener, and its stream while it holds one. */
struct ConnSpec {
    using Type = ListenerConn;
    static constexpr auto Refs = &ListenerConn::Refs;
    static bool certified(const ListenerConn *) { return true; }
    // The listener edge is reported before the lock is taken. The stream edge is read under the
    // listener's lock, as the flag and the pointer have to agree, and a record without a stream
    // simply succeeds.
    static bool edges(ListenerConn *c, tuzownershipvisitor visitor, ptr context)
    {
        if (!visitor(ListenerOwnership::ref(c->Listener), context))
            return false;
        TuzSpinGuard guard(&c->Listener->Lock);
        return !c->HoldsStream || visitor(tuzTlsStreamOwnership(c->Stream), context);
    }
    // Takes a reference only if the record is still alive. A count of 2 becomes 3; a count of 0 is
    // refused so that a dying record is not revived, and INT32_MAX is refused because adding one
    // would overflow.
    static bool hold(ListenerConn *c)
    {
        int32_t n = c->Refs.load(std::memory_order_relaxed);
        do {
            // A failed exchange reloads n, so both limits are tested again on each turn of the
            // loop.
            if (n <= 0 || n == INT32_MAX)
                return false;
        } while (!c->Refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
        return true;
    }
    static void drop(ListenerConn *c) { connRelease(c); }
    // The record must have given up its stream and be in neither the connection list nor the
    // accept queue. It takes the listener's lock itself, so don't call it with that lock held.
    static bool ready(ListenerConn *c)
    {
        TuzSpinGuard guard(&c->Listener->Lock);
        return !c->HoldsStream && !c->InList && !c->Queued;
    }
    /* The stream's own preparation ends it; the record only waits. */
    static tuzownershipprepareresult prepare(ListenerConn *c, const void *token)
    {
        if (!token)
            return TUZ_OWNERSHIP_PREPARE_FAILED;
        return ready(c) ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_BUSY;
    }
};

using ConnOwnership = core::Ownership<ConnSpec>;

/* An accept waiter answers at any time; busy only between construction and
 * listing, or while settling. */
struct WaiterSpec {
    using Type = ListenerWaiter;
    static constexpr auto Refs = &ListenerWaiter::Refs;
    static bool busy(const ListenerWaiter *w) { return !w->Settled.load(std::memory_order_acquire) && !w->InList; }
    static bool certified(const ListenerWaiter *) { return true; }
    // The chain of && ends the walk at the first refusal. The listener is always reported, while
    // the promise and the watch go through visitIf.
    static bool edges(const ListenerWaiter *w, tuzownershipvisitor visitor, ptr context)
    {
        return visitor(ListenerOwnership::ref(w->Listener), context) &&
               visitIf(tuzPromiseOwnership(w->Promise), visitor, context) &&
               visitIf(tuzCancelWatchOwnership(w->Watch), visitor, context);
    }
    // The helper's result is a number, not a bool: zero or less means that no reference was taken.
    static bool hold(ListenerWaiter *w) { return tuzOwnershipRefRetain(&w->Refs) > 0; }
    static void drop(ListenerWaiter *w) { waiterRelease(w); }
    static bool ready(const ListenerWaiter *w) { return w->Settled.load(std::memory_order_acquire); }
    /* A pending waiter is settled by the listener's close, never here. */
    static tuzownershipprepareresult prepare(ListenerWaiter *w, const void *token)
    {
        if (!token)
            return TUZ_OWNERSHIP_PREPARE_FAILED;
        return ready(w) ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_BUSY;
    }
};

using WaiterOwnership = core::Ownership<WaiterSpec>;

// Gives back the listener reference that the engine's slot stands for.
void runtimeRelease(ptr data) { listenerRelease(static_cast<xtlslistener *>(data)); }

const xnetruntimeownershipv1 kRuntime = {
    .size = sizeof(xnetruntimeownershipv1),
    .Ops = &ListenerOwnership::kOps,
    .Release = runtimeRelease,
    .OwnedTimers = nullptr,
    .OwnedTimerCount = 0,
};

void tcpDrop(ptr data) { listenerRelease(static_cast<xtlslistener *>(data)); }

// Events and Ops both describe the same data pointer, the TLS listener. Since the listener's edges
// report the TCP listener, this lets the graph show the cycle between the two.
const xnetlistenereventsownershipv1 kTcpPolicy = {
    .size = sizeof(xnetlistenereventsownershipv1),
    .Events = {.Accept = listenerTcpAccept, .Error = listenerTcpError, .Close = listenerTcpClose},
    .Drop = tcpDrop,
    .Ops = &ListenerOwnership::kOps,
};

/* The forwarders of owned accepted streams: the record's listener's stream
 * events with the listener's data. */
const xtlsstreamevents &eventsOf(ptr data) { return static_cast<ListenerConn *>(data)->Listener->StreamEvents; }
// Data is read at each event rather than stored in the record, so after ownerDataDrop() the
// callbacks would get null.
ptr dataOf(ptr data) { return static_cast<ListenerConn *>(data)->Listener->Data; }

// Slot picks the callback and Args holds whatever stands between the stream and the data. For
// Read, Args is const xnetbuf *, giving the signature (stream, buffer, data).
template <auto Slot, class... Args>
void forward(xtlsstream *s, Args... args, ptr data)
{
    // A callback the listener's owner left null is skipped here, which lets the tables below fill
    // their slots without knowing what was set.
    if (auto proc = eventsOf(data).*Slot)
        proc(s, args..., dataOf(data));
}

// Read is the one slot left null on request, since its presence is decided when the table is
// chosen and not at the time of the event.
constexpr xtlsstreamevents forwarders(bool read)
{
    return {
        .Open = forward<&xtlsstreamevents::Open>,
        .Read = read ? forward<&xtlsstreamevents::Read, const xnetbuf *> : nullptr,
        .End = forward<&xtlsstreamevents::End>,
        .Writable = forward<&xtlsstreamevents::Writable>,
        .Drain = forward<&xtlsstreamevents::Drain>,
        .Close = forward<&xtlsstreamevents::Close, xnetresult, const xerror *>,
        .Ticket = forward<&xtlsstreamevents::Ticket>,
    };
}

// Pull and push differ only in the Read slot. Dropping either releases the connection record that
// serves as the stream's event data.
const xtlsstreamownershipv1 kStreamPull = {
    .size = sizeof(xtlsstreamownershipv1),
    .Events = forwarders(false),
    .Drop = connDrop,
    .Ops = &ConnOwnership::kOps,
};

const xtlsstreamownershipv1 kStreamPush = {
    .size = sizeof(xtlsstreamownershipv1),
    .Events = forwarders(true),
    .Drop = connDrop,
    .Ops = &ConnOwnership::kOps,
};

ListenerWaiter *waiterOf(ptr data) { return static_cast<ListenerWaiter *>(data); }
// The future's producer side and the cancel watch each give back a waiter reference through their
// own drop.
void waiterProducerDrop(ptr producer) { waiterRelease(waiterOf(producer)); }
const xfutureproducerownershipv1 kProducer = {sizeof(xfutureproducerownershipv1), waiterProducerDrop};
// Notification only reports the cancellation; the watch's reference is given back separately in
// waiterDrop().
void waiterNotify(ptr data) { waiterCancelled(waiterOf(data)); }
void waiterDrop(ptr data) { waiterRelease(waiterOf(data)); }
const xcancelwatchownershipv1 kCancel = {sizeof(xcancelwatchownershipv1), waiterNotify, waiterDrop,
                                         &WaiterOwnership::kOps};

// Requires a Policy that the caller has listed, no pinned call and no cleared mark. Other
// unfinished work does not refuse the listener here; it shows up as busy through quiet().
bool admitted(const xtlslistener *l, const xtlslistenerownershipv1 *const *policies, size_t count)
{
    return l->Policy && !l->Pins.load(std::memory_order_acquire) && !(collectOf(l) & kListenerCleared) &&
           core::policyListed(l->Policy, policies, count);
}

}  // namespace

const tuzownershipops *listenerOwnershipOps() { return &ListenerOwnership::kOps; }
const tuzownershipops *connOwnershipOps() { return &ConnOwnership::kOps; }
const tuzownershipops *waiterOwnershipOps() { return &WaiterOwnership::kOps; }
const xnetlistenereventsownershipv1 *listenerTcpPolicy() { return &kTcpPolicy; }
const xtlsstreamownershipv1 *listenerStreamPolicy(bool push) { return push ? &kStreamPush : &kStreamPull; }

// Either both steps hold or neither does: if the slot cannot be attached, the engine hold just
// taken is dropped again. EngineHeld is set before the attach because engineHoldDrop() acts only
// on that flag.
bool listenerOwnedAdopt(xtlslistener *l)
{
    if (!tuzNetEngineHold(l->Engine))
        return false;
    l->EngineHeld = true;
    if (!tuzNetEngineSlotAttach(l->Engine, &l->Slot, l, &kRuntime)) {
        engineHoldDrop(l);
        return false;
    }
    l->SlotRegistered = true;
    return true;
}

// Clearing the flag first makes the detach happen once, whether finish() or listenerOwnedRelease()
// gets here first.
void listenerOwnedLeave(xtlslistener *l)
{
    if (!std::exchange(l->SlotRegistered, false))
        return;
    TuzErrorAside aside;
    tuzNetEngineSlotDetach(l->Engine, &l->Slot, nullptr);
}

// The teardown that needs no claim. Each step checks and clears its own field, so what finish()
// has already released is not released again. The engine hold goes last here too.
void listenerOwnedRelease(xtlslistener *l)
{
    listenerOwnedLeave(l);
    ownerDataDrop(l);
    engineHoldDrop(l);
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

tuzownershipref tuzTlsListenerOwnership(const xtlslistener *listener) { return ListenerOwnership::ref(listener); }

const tuzownershipquiescencev1 *tuzTlsListenerOwnershipQuiescenceV1Get(void)
{
    return &ListenerOwnership::kQuiescence;
}

const tuzownershipquiescencev1 *tuzTlsListenerStreamRecordOwnershipQuiescenceV1Get(void)
{
    return &ConnOwnership::kQuiescence;
}

const tuzownershipadapterv1 *tuzTlsListenerOwnershipAdapterV1(tuzownershipref ref,
                                                             const xtlslistenerownershipv1 *const *policies,
                                                             size_t count,
                                                             const tuzownershippreparationv1 **preparation)
{
    // The order matters: Ops is compared before ref.Data is treated as a listener, and a null
    // policies array is accepted only with a count of 0.
    bool ok = preparation && ref.Ops == &ListenerOwnership::kOps && ref.Data && (policies || !count) &&
              admitted(ListenerOwnership::of(ref.Data), policies, count);
    return ok ? ListenerOwnership::offer(true, preparation) : nullptr;
}

// Takes no policy list, unlike the listener's adapter; beyond the null test on preparation, the
// ref is passed on for ConnOwnership to judge.
const tuzownershipadapterv1 *tuzTlsListenerStreamRecordOwnershipAdapterV1(
    tuzownershipref ref, const tuzownershippreparationv1 **preparation)
{
    if (!preparation)
        return nullptr;
    return ConnOwnership::adapter(ref, preparation);
}

// Returns the very table that listenerOwnedAdopt() gives to the engine, so a caller can recognise
// it by address.
const xnetruntimeownershipv1 *tuzTlsListenerRuntimeOwnershipV1Get(void) { return &kRuntime; }
const xnetlistenereventsownershipv1 *tuzTlsListenerTransportOwnershipV1Get(void) { return &kTcpPolicy; }
const xtlsstreamownershipv1 *tuzTlsListenerStreamOwnershipV1Get(void) { return &kStreamPull; }
const xtlsstreamownershipv1 *tuzTlsListenerStreamPushOwnershipV1Get(void) { return &kStreamPush; }

// The future in these names is the accept waiter, seen from the public interface.
const tuzownershipquiescencev1 *tuzTlsListenerFutureOwnershipQuiescenceV1Get(void)
{
    return &WaiterOwnership::kQuiescence;
}

const tuzownershipadapterv1 *tuzTlsListenerFutureOwnershipAdapterV1(tuzownershipref ref,
                                                                   const tuzownershippreparationv1 **preparation)
{
    if (!preparation)
        return nullptr;
    return WaiterOwnership::adapter(ref, preparation);
}

const xfutureproducerownershipv1 *tuzTlsListenerFutureProducerPolicyV1Get(void) { return &kProducer; }
const xcancelwatchownershipv1 *tuzTlsListenerFutureCancelPolicyV1Get(void) { return &kCancel; }

}  // extern "C"
