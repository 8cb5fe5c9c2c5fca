/* TCP servers in the ownership graph: the server's count and edges (engine,
 * listeners, queued streams, waiters, first error), its bindings (the data
 * of its listeners, under the owned listener-event policy) and its accept
 * waiters, with the adapters whose preparation closes an open server. */
#include <tuz/memory.h>

#include <cstdlib>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "net/listener_internal.h"
#include "net/net_internal.h"
#include "net/net_wait_internal.h"
#include "net/server_internal.h"
#include "net/stream_internal.h"

namespace {

/* A listener's data while its server binds it: the listener's one strong
 * slot on the server. */
struct BindingSpec {
    using Type = xnetserverbinding;
    // Once a drop is posted, the binding stays busy, because its server edge may be about to go.
    static bool busy(const xnetserverbinding *b) { return b->DropPosted.load(std::memory_order_acquire); }
    // The binding has no counter of its own. The count comes from Live: exactly 1 while the
    // listener still holds the binding, and no answer at all afterwards.
    static bool count(const xnetserverbinding *b, size_t *count)
    {
        if (!b->Live.load(std::memory_order_acquire))
            return false;
        *count = 1; /* the listener's */
        return true;
    }
    static bool edges(const xnetserverbinding *b, tuzownershipvisitor visitor, ptr context);
};

/* An accept waiter answers Count and Trace at any time; busy only between
 * construction and listing, or while settling. */
struct WaiterSpec {
    using Type = xnetserverwaiter;
    static constexpr auto Refs = &xnetserverwaiter::Refs;
    static bool busy(const xnetserverwaiter *w) { return !w->Settled.load(std::memory_order_acquire) && !w->InList; }
    static bool certified(const xnetserverwaiter *) { return true; }
    static bool edges(const xnetserverwaiter *w, tuzownershipvisitor visitor, ptr context);
    // The hold counts only if the retain reports a positive count, so the caller must check the
    // result before it uses the waiter.
    static bool hold(xnetserverwaiter *w) { return tuzOwnershipRefRetain(&w->Refs) > 0; }
    static void drop(xnetserverwaiter *w) { tuzNetServerWaiterRelease(w); }
    static bool ready(const xnetserverwaiter *w) { return w->Settled.load(std::memory_order_acquire); }
    /* A pending waiter is never settled by the collector: the server's close does. */
    static tuzownershipprepareresult prepare(xnetserverwaiter *w, const void *token)
    {
        // Starts no work. Without a token the call fails, otherwise it reports whether settling
        // has already happened, so the caller has to ask again after BUSY.
        if (!token)
            return TUZ_OWNERSHIP_PREPARE_FAILED;
        return ready(w) ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_BUSY;
    }
};

struct ServerSpec {
    using Type = xnetserver;
    static constexpr auto Refs = &xnetserver::RefCount;
    // The claim word holds the token of the plan that owns the server; prepare compares its own
    // token with it.
    static constexpr auto Plan = &xnetserver::Claim;
    static constexpr bool ClaimCertified = false;
    static bool busy(const xnetserver *s) { return !tuzNetServerQuiet(s); }
    static bool edges(xnetserver *s, tuzownershipvisitor visitor, ptr context);
    static bool hold(xnetserver *s) { return tuzOwnershipRefRetain(&s->RefCount) > 0; }
    static void drop(xnetserver *s) { tuzNetServerRelease(s); }
    static bool ready(const xnetserver *s) { return s->Retired.load(std::memory_order_acquire); }
    static tuzownershipprepareresult prepare(xnetserver *s, const void *token);
};

using Binding = tuz::core::Ownership<BindingSpec>;
using Waiter = tuz::core::Ownership<WaiterSpec>;
using Server = tuz::core::Ownership<ServerSpec>;

// Defined below the aliases because the edge needs Server::kOps, which exists only once ServerSpec
// is declared.
bool BindingSpec::edges(const xnetserverbinding *b, tuzownershipvisitor visitor, ptr context)
{
    return visitor(tuzownershipref{b->Server, &Server::kOps}, context);
}

// tuzNetServerQuiet compares a listener's policy pointer with the address of this table, so the
// table must stay a single object.
const xnetlistenereventsownershipv1 kListenerPolicy = {
    sizeof(xnetlistenereventsownershipv1),
    {tuzNetServerOnAccept, tuzNetServerOnError, tuzNetServerOnClose},
    tuzNetServerOnDrop,
    &Binding::kOps,
};

bool WaiterSpec::edges(const xnetserverwaiter *w, tuzownershipvisitor visitor, ptr context)
{
    // A false from the visitor ends the walk at once and is passed on. The promise and the watch
    // are optional, and a missing one counts as visited.
    if (!visitor(tuzownershipref{w->Server, &Server::kOps}, context))
        return false;
    if (w->Promise && !visitor(tuzPromiseOwnership(w->Promise), context))
        return false;
    return !w->Watch || visitor(tuzCancelWatchOwnership(w->Watch), context);
}

xnetserverwaiter *waiterOf(ptr data) { return static_cast<xnetserverwaiter *>(data); }

// Gives back the one waiter reference that the promise's producer binding holds.
void waiterProducerDrop(ptr producer) { tuzNetServerWaiterRelease(waiterOf(producer)); }
const xfutureproducerownershipv1 kWaiterProducer = {sizeof(xfutureproducerownershipv1), waiterProducerDrop};

void waiterNotify(ptr data) { tuzNetServerWaiterCancelled(waiterOf(data)); }
void waiterDrop(ptr data) { tuzNetServerWaiterRelease(waiterOf(data)); }
// Notification and drop are separate steps: waiterNotify settles the waiter but keeps the watch's
// reference, which only waiterDrop returns.
const xcancelwatchownershipv1 kWaiterCancel = {sizeof(xcancelwatchownershipv1), waiterNotify, waiterDrop,
                                               &Waiter::kOps};

bool ServerSpec::edges(xnetserver *s, tuzownershipvisitor visitor, ptr context)
{
    // The engine edge is reported only while EngineHeld says that the server has a reference to
    // it.
    if (s->EngineHeld && !visitor(tuzNetEngineOwnership(s->Engine), context))
        return false;
    // Bounded by ListenersCreated rather than ListenerCount, so a start that stopped halfway shows
    // only the bindings it reached. A binding whose listener was already given up is skipped.
    for (size_t i = 0; i < s->ListenersCreated; i++)
        if (s->Bindings[i].Listener && !visitor(tuzNetListenerOwnership(s->Bindings[i].Listener), context))
            return false;
    // Keeps both lists stable during the walk. The visitor runs with this spin lock held, so it
    // must not call anything that takes AcceptLock, such as tuzNetServerQuiet on the same server.
    TuzSpinGuard guard(&s->AcceptLock);
    for (xnetstream *st = s->QueueHead; st; st = st->AcceptNext)
        if (!visitor(tuzNetStreamOwnership(st), context))
            return false;
    for (xnetserverwaiter *w = s->WaitHead; w; w = w->Next)
        if (!visitor(tuzownershipref{w, &Waiter::kOps}, context))
            return false;
    return !s->FirstError || visitor(tuzErrorOwnership(s->FirstError), context);
}

void runtimeRelease(ptr data) { tuzNetServerRelease(static_cast<xnetserver *>(data)); }

const xnetruntimeownershipv1 kRuntime = {sizeof(xnetruntimeownershipv1), &Server::kOps, runtimeRelease, nullptr, 0};

// Runs on the worker with the reference taken in prepare. That reference is returned last, since
// the server is used up to that point.
void prepareRun(xnetworker *, ptr data)
{
    auto *s = static_cast<xnetserver *>(data);
    {
        TuzErrorAside aside;
        tuzNetServerClose(s);
    }
    // Cleared before the retirement step, because tuzNetServerQuiet reports the server as not
    // quiet while this flag is set.
    s->PreparePosted.store(false, std::memory_order_release);
    tuzNetServerRetire(s);
    tuzNetServerRelease(s);
}

/* An open server is closed on a worker; BUSY until it retired. */
tuzownershipprepareresult ServerSpec::prepare(xnetserver *s, const void *token)
{
    // Only the plan whose token is stored in Claim may close the server; another token fails
    // without side effects.
    if (!token || s->Claim.load(std::memory_order_acquire) != token)
        return TUZ_OWNERSHIP_PREPARE_FAILED;
    if (ready(s))
        return TUZ_OWNERSHIP_PREPARE_READY;
    // PreparePost is a single embedded node and must not be queued twice. The first call turns the
    // flag from false to true and pushes; a second call before the task has run finds true and
    // returns BUSY without touching the node.
    bool expected = false;
    if (!s->PreparePosted.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        return TUZ_OWNERSHIP_PREPARE_BUSY;
    // Taken before the push, because the worker may run prepareRun and release the server before
    // the push even returns.
    tuzNetServerRetain(s);
    if (tuzNetWorkerPush(tuzNetEngineWorker(s->Engine, 0), &s->PreparePost, prepareRun, s))
        return TUZ_OWNERSHIP_PREPARE_BUSY;
    // The task will not run, so its flag and its reference are undone here; a later prepare can
    // then post again.
    s->PreparePosted.store(false, std::memory_order_release);
    tuzNetServerRelease(s);
    tuzRaiseState();
    return TUZ_OWNERSHIP_PREPARE_FAILED;
}

}  // namespace

bool tuzNetServerQuiet(const xnetserver *cs)
{
    // The cast is needed only to take AcceptLock; the server's data is not changed.
    xnetserver *s = const_cast<xnetserver *>(cs);
    // An entry in progress, a pending drop or a posted preparation can still change the edges, so
    // each one rules out a stable count.
    if (s->Gate.load() || s->PendingDrops.load() || s->PreparePosted.load())
        return false;
    // Live bindings are recounted and compared with the counter. With three listeners, one flag
    // already cleared and LiveBindings still 3, the recount gives 2 and the server is not quiet.
    size_t live = 0;
    for (size_t i = 0; i < s->ListenersCreated; i++) {
        const xnetserverbinding &b = s->Bindings[i];
        if (!b.Live.load())
            continue;
        live++;
        // A live binding must be linked both ways: its listener has to carry this file's policy
        // and point back to this very binding.
        if (!b.Listener || b.Listener->Policy != &kListenerPolicy ||
            b.Listener->Data.load(std::memory_order_acquire) != &b)
            return false;
    }
    if (live != s->LiveBindings.load())
        return false;
    TuzSpinGuard guard(&s->AcceptLock);
    // The lists are recounted under the lock, since their counters are separate atomics. Two
    // linked streams against a QueuedAccepts of 3 mean that an update is under way.
    uint32_t queued = 0, waiters = 0;
    for (xnetstream *st = s->QueueHead; st; st = st->AcceptNext)
        queued++;
    for (xnetserverwaiter *w = s->WaitHead; w; w = w->Next)
        waiters++;
    return queued == s->QueuedAccepts.load() && waiters == s->AcceptWaiters.load();
}

void tuzNetServerWaiterRelease(xnetserverwaiter *w)
{
    int32_t left = tuzOwnershipRefRelease(&w->Refs);
    // A negative count means more releases than references, so the process stops rather than
    // continue with a broken count.
    if (left < 0)
        abort();
    if (left > 0)
        return;
    // The server pointer is read before the waiter is freed. The waiter's server reference goes
    // last, so the server outlives its waiters.
    xnetserver *s = w->Server;
    tuzFree(w);
    tuzNetServerRelease(s);
}

tuzownershipref tuzNetServerWaiterOwnership(const xnetserverwaiter *w) { return tuzownershipref{w, &Waiter::kOps}; }

extern "C" {

tuzownershipref tuzNetServerOwnership(const xnetserver *server) { return Server::ref(server); }

const tuzownershipadapterv1 *tuzNetServerOwnershipAdapterV1(tuzownershipref ref,
                                                            const tuzownershippreparationv1 **preparation)
{
    return Server::adapter(ref, preparation);
}

const xnetruntimeownershipv1 *tuzNetServerRuntimeOwnershipV1Get(void) { return &kRuntime; }
const xnetlistenereventsownershipv1 *tuzNetServerListenerEventPolicyV1Get(void) { return &kListenerPolicy; }
const tuzownershipquiescencev1 *tuzNetServerOwnershipQuiescenceV1Get(void) { return &Server::kQuiescence; }
const tuzownershipquiescencev1 *tuzNetServerBindingOwnershipQuiescenceV1Get(void) { return &Binding::kQuiescence; }
const xfutureproducerownershipv1 *tuzNetServerFutureProducerPolicyV1Get(void) { return &kWaiterProducer; }
const xcancelwatchownershipv1 *tuzNetServerFutureCancelPolicyV1Get(void) { return &kWaiterCancel; }
const xfuturepayloadownershipv1 *tuzNetServerFutureStreamPayloadPolicyV1Get(void)
{
    // A waiter delivers an accepted stream, so the payload policy of TCP streams is reused
    // unchanged.
    return tuzNetTcpFutureStreamPayloadPolicyV1Get();
}
const tuzownershipquiescencev1 *tuzNetServerFutureOwnershipQuiescenceV1Get(void) { return &Waiter::kQuiescence; }

const tuzownershipadapterv1 *tuzNetServerFutureOwnershipAdapterV1(tuzownershipref ref,
                                                                  const tuzownershippreparationv1 **preparation)
{
    return Waiter::adapter(ref, preparation);
}

}  // extern "C"
