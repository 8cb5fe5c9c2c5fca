/* TCP listener object: configuration, creation (socket options, bind,
 * listen, engine hold, accept slots, runtime slot, start post), references,
 * queries, the pull-mode calls (taking a queued stream, accept futures and
 * the blocking accept) and the listener's view for the ownership checker.
 * The accept loop, dispatch and closing live in listener_accept.cpp. */
#include <tuz/memory.h>

#include <cstdlib>
#include <cstring>

#include "core/error_internal.h"
#include "net/accept_waiters_internal.h"
#include "net/listener_internal.h"
#include "net/net_internal.h"
#include "net/net_wait_internal.h"
#include "net/socket_internal.h"
#include "platform/socket.h"

using namespace tuz::net;

namespace {

constexpr cstr kCreate = "create-listener";
constexpr cstr kAccept = "accept-listener";

void raiseCreate(xerrkind kind, cstr message) { tuzNetRaise(kind, XNET_ERROR_LISTENER_CREATE, kCreate, message); }

/* Counts a public call in; ownership inspection refuses a listener inside one. */
class Gate {
public:
    // The destructor writes to the listener again, so the caller's reference must last until the
    // guard has gone out of scope.
    explicit Gate(xnetlistener *l) : l_(l) { l->Gate.fetch_add(1, std::memory_order_acq_rel); }
    ~Gate() { l_->Gate.fetch_sub(1, std::memory_order_acq_rel); }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

private:
    xnetlistener *l_;
};

/* Read as a number: a caller may store any value in the enum field. */
bool distributionValid(const xnetlistenconfig *c)
{
    uint32_t d;
    memcpy(&d, &c->Distribution, sizeof d);
    // Zero up to XNET_ACCEPT_LOCAL passes; a negative value stored in the field reads as a very
    // large unsigned number and is refused.
    return d <= XNET_ACCEPT_LOCAL;
}

bool policyValid(ptr data, const xnetlistenereventsownershipv1 *p)
{
    // The size is compared before the callbacks and the Ops table are read, so a structure of
    // another layout is turned away first. Data may not be null, because the policy describes a
    // reference to it.
    return data && p && p->size == sizeof(xnetlistenereventsownershipv1) && p->Drop && p->Ops &&
           p->Ops->Count && p->Ops->Trace;
}

void listenerFree(xnetlistener *l)
{
    // Only the slot array, the lock and the object go here. The socket, the engine hold and Data
    // are not touched, so they must have been given up before the last reference is dropped.
    tuzFree(l->Slots);
    tuzPlatformMutexDestroy(&l->Lock);
    tuzFree(l);
}

void runtimeRelease(ptr data) { listenerRelease(static_cast<xnetlistener *>(data)); }

bool listenerQuiet(const xnetlistener *l)
{
    // Any public call in progress or task still posted makes the listener busy. Ownership claims,
    // counts and the check in clear all rest on this answer.
    if (l->Gate.load() || l->StartPending.load() || l->CloseTaskPosted.load() || l->DropPending.load() ||
        l->ResumePosted.load())
        return false;
    // A retired listener is quiet whatever its engine is doing, and the short circuit means the
    // engine is not consulted at all in that case.
    return l->Retired.load() || !tuzNetEngineBusy(l->Engine);
}

/* Count certifies the listener (quiet, its lists agreeing with their
 * counters); Trace reports whatever it holds. */
struct ListenerSpec {
    using Type = xnetlistener;
    static bool certified(xnetlistener *) { return true; }
    static bool busy(xnetlistener *l) { return !listenerQuiet(l); }

    static bool count(const xnetlistener *cl, size_t *count)
    {
        auto *l = const_cast<xnetlistener *>(cl);
        int32_t c = l->RefCount.load(std::memory_order_acquire);
        // The count is given only for a live, quiet listener; on every false return the output is
        // left unwritten.
        if (c <= 0 || !listenerQuiet(l))
            return false;
        TuzPlatformLockGuard guard(&l->Lock);
        uint32_t queued = 0, waiters = 0;
        for (xnetstream *s = l->QueueHead; s; s = s->AcceptNext)
            queued++;
        for (AcceptWaiter *w = l->WaitHead; w; w = w->Next)
            waiters++;
        // The lists are walked under the lock and compared with the separate atomic counters. With
        // three streams linked but QueuedAccepts at 2, for example, the listener is not certified.
        if (queued != l->QueuedAccepts.load() || waiters != l->AcceptWaiters.load())
            return false;
        *count = (size_t)c;
        return true;
    }

    static bool edges(xnetlistener *l, tuzownershipvisitor visitor, ptr context)
    {
        // One edge is reported for each thing the listener holds: the engine, the caller's data,
        // each queued stream and each waiter's promise. A visitor that returns false ends the walk
        // at once.
        if (l->EngineHeld && !visitor(tuzNetEngineOwnership(l->Engine), context))
            return false;
        ptr d = l->Data.load(std::memory_order_acquire);
        // Data given without a policy is not reported, since only the policy supplies the Ops that
        // describe it.
        if (l->Policy && d && !visitor(tuzownershipref{d, l->Policy->Ops}, context))
            return false;
        // From here on the visitor runs with the listener lock held, so that the lists cannot
        // change under the walk. The engine and data edges above are visited without it.
        TuzPlatformLockGuard guard(&l->Lock);
        for (xnetstream *s = l->QueueHead; s; s = s->AcceptNext)
            if (!visitor(tuzNetStreamOwnership(s), context))
                return false;
        for (AcceptWaiter *w = l->WaitHead; w; w = w->Next)
            if (!visitor(tuzPromiseOwnership(w->Promise), context))
                return false;
        return true;
    }

    static bool hold(xnetlistener *l);
    static void drop(xnetlistener *l);
    static bool claim(xnetlistener *l, const void *token);
    static void restore(xnetlistener *l, const void *token);
    static void clear(xnetlistener *l, const void *token);
    static bool ready(xnetlistener *l);
    static tuzownershipprepareresult prepare(xnetlistener *l, const void *token);
};

using Listener = tuz::core::Ownership<ListenerSpec>;

const xnettimerproc kOwnedTimers[] = {tuzNetListenerRetry};

// The last number is the length of kOwnedTimers, so a timer added there must be counted here too.
// runtimeRelease drops one listener reference.
const xnetruntimeownershipv1 kRuntime = {
    sizeof(xnetruntimeownershipv1), &Listener::kOps, runtimeRelease, kOwnedTimers, 1,
};

/* Undoes a creation whose start was never posted. */
void creationUndo(xnetlistener *l)
{
    // The error that made creation fail is put aside first, because closing the socket may raise
    // one of its own; the caller gets the original back at the end.
    xerror *saved = tuzTakeError();
    l->State.store(XNET_LISTENER_CLOSED, std::memory_order_release);
    if (l->Socket && !tuzNetSocketClose(l->Socket))
        tuzClearError();
    l->Socket = nullptr;
    listenerLeaveEngine(l);
    // The object is freed outright although RefCount may still be 2: the start was never posted
    // and the caller receives null, so no one is left to drop those references.
    listenerFree(l);
    if (saved)
        tuzSetErrorTake(saved);
}

/* The stream options set on the listening socket once, so that connections
 * that inherit them need no call each; false when any did not take. */
bool inheritableOptions(xnetsocket *s, const xnetstreamconfig *c)
{
    // Where accepted sockets do not inherit options, the listening socket is left alone and the
    // answer is false.
    if (!tuz::platform::kAcceptInheritsOptions)
        return false;
    bool ok = tuzNetStreamSocketOptions(s, c);
    // A failure here does not stop creation. The error is cleared and the false result is kept in
    // OptionsInherited.
    if (!ok)
        tuzClearError();
    return ok;
}

/* Opens, configures, binds and listens; NULL with the socket layer's error. */
xnetsocket *listenSocket(const xnetlistenconfig *c)
{
    // All options are set before the bind, which is when address reuse and the IPv6-only choice
    // take effect. The chain stops at its first failure, so that step's error is the one reported.
    // For IPv6 the option is written for both true and false, which keeps the platform's default
    // from deciding.
    xnetsocket *s = tuzNetSocketOpen(c->Address.Family, XNET_SOCKET_STREAM, XNET_SOCKET_NONBLOCK);
    if (!s)
        return nullptr;
    /* Every listening socket may rebind a port whose old connections sit in
     * TIME_WAIT; two live listeners still conflict without ReusePort. */
    bool ok = tuzNetSocketSet(s, XNET_OPTION_REUSE_ADDRESS, 1) &&
              (!c->ReusePort || tuzNetSocketSet(s, XNET_OPTION_REUSE_PORT, 1)) &&
              (!c->ExclusiveAddress || tuzNetSocketSet(s, XNET_OPTION_EXCLUSIVE_ADDRESS, 1)) &&
              (c->Address.Family != XNET_FAMILY_IPV6 || tuzNetSocketSet(s, XNET_OPTION_IPV6_ONLY, c->IPv6Only)) &&
              tuzNetSocketBind(s, &c->Address) && tuzNetSocketListen(s, c->Backlog);
    if (ok)
        return s;
    xerror *e = tuzTakeError();
    if (!tuzNetSocketClose(s))
        tuzClearError();
    tuzSetErrorTake(e);
    return nullptr;
}

}  // namespace

/* ---- shared steps ---- */

bool tuz::net::listenerRetain(xnetlistener *l)
{
    // A compare-and-swap loop is used rather than a plain increment so that a count that has
    // reached zero is never revived and INT32_MAX never wraps. A failed exchange reloads the
    // value, and both limits are tested again.
    int32_t c = l->RefCount.load(std::memory_order_relaxed);
    do {
        if (c <= 0 || c == INT32_MAX)
            return false;
    } while (!l->RefCount.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel));
    return true;
}

void tuz::net::listenerRelease(xnetlistener *l)
{
    // fetch_sub returns the old count, so an old value of 1 gives 0 and this caller frees the
    // object. The acquire-release order lets the freeing thread see what the other holders wrote
    // before letting go.
    int32_t left = l->RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    TUZ_ASSERT(left >= 0);
    if (left == 0)
        listenerFree(l);
}

/* ---- configuration ---- */

void tuzNetListenConfigInit(xnetlistenconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return;
    }
    *config = xnetlistenconfig{};
    config->Address.Family = XNET_FAMILY_IPV4;
    tuzNetStreamConfigInit(&config->Stream);
    config->AcceptConcurrency = 16;
    config->AcceptQueueLimit = 256;
    config->Backlog = 256;
    config->Distribution = XNET_ACCEPT_ROUND_ROBIN;
    // With this default a caller who turns on ReuseAddress or ReusePort must also turn
    // ExclusiveAddress off, or the check below refuses the configuration.
    config->ExclusiveAddress = true;
}

bool tuzNetListenConfigCheck(const xnetlistenconfig *c)
{
    // AcceptConcurrency sizes the slot array, hence its bounds: 1 and 1024 pass, 0 and 1025 do
    // not. An exclusive address cannot be combined with either form of reuse.
    bool ok = (c->Address.Family == XNET_FAMILY_IPV4 || c->Address.Family == XNET_FAMILY_IPV6) &&
              c->AcceptConcurrency >= 1 && c->AcceptConcurrency <= 1024 && c->AcceptQueueLimit >= 1 &&
              c->Backlog > 0 && distributionValid(c) &&
              !(c->ExclusiveAddress && (c->ReuseAddress || c->ReusePort));
    if (ok && tuzNetStreamConfigCheck(&c->Stream))
        return true;
    // An error raised by the stream check is kept, and the general message fills in only when none
    // is set. This needs an empty error on entry, which is why both callers in this file clear it
    // first.
    if (!tuzGetError())
        raiseCreate(XERR_ARGUMENT, "invalid TCP listener configuration");
    return false;
}

bool tuzNetListenConfigValid(const xnetlistenconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return false;
    }
    tuzClearError();
    return tuzNetListenConfigCheck(config);
}

/* ---- creation ---- */

xnetlistener *tuzNetListenerCreate(xnetengine *engine, const xnetlistenconfig *config,
                                   const xnetlistenerevents *events, const xnetstreamevents *streamEvents,
                                   ptr data, const xnetlistenereventsownershipv1 *policy, const AcceptBound *bound)
{
    // Creation gathers resources step by step, and each failure gives back what was taken so far.
    // Nothing is visible to a worker until the start is posted near the end.
    if (!engine || !engineAccepts(engine)) {
        raiseCreate(engine ? XERR_CLOSED : XERR_ARGUMENT, "TCP listener requires a running engine");
        return nullptr;
    }
    xnetlistenconfig c;
    if (config)
        c = *config;
    else
        tuzNetListenConfigInit(&c);
    tuzClearError();
    if (!tuzNetListenConfigCheck(&c))
        return nullptr;
    // Affinity wraps around the worker count: with 4 workers, an Affinity of 5 picks the worker at
    // index 1.
    xnetworker *worker = &engine->Workers[c.Affinity % engine->WorkerCount];
    xnetsocket *socket = listenSocket(&c);
    if (!socket)
        return nullptr;
    auto *l = static_cast<xnetlistener *>(tuzCalloc(1, sizeof(xnetlistener)));
    if (!l) {
        xerror *e = tuzTakeError();
        if (!tuzNetSocketClose(socket))
            tuzClearError();
        tuzSetErrorTake(e);
        return nullptr;
    }
    l->Engine = engine;
    l->Worker = worker;
    l->Socket = socket;
    l->Config = c;
    // Two references exist from the start: the caller's, dropped by tuzNetListenerDestroy, and one
    // that stays behind for the engine side.
    l->RefCount.store(2);
    // The gate begins at 1 so that the listener counts as busy throughout creation; the matching
    // decrement is the last step before returning.
    l->Gate.store(1);
    l->State.store(XNET_LISTENER_OPEN);
    // This failure is unwound by hand because creationUndo would destroy a lock that was never
    // initialised.
    if (tuzsyserr e = tuzPlatformMutexInit(&l->Lock); e.Code) {
        raiseSystemFailure(XERR_NONE, XNET_ERROR_LISTENER_CREATE, kCreate, "creating the listener lock failed", e);
        if (!tuzNetSocketClose(socket))
            tuzClearError();
        tuzFree(l);
        return nullptr;
    }
    if (!tuzNetEngineHold(engine)) {
        l->Slots = nullptr;
        creationUndo(l);
        return nullptr;
    }
    l->EngineHeld = true;
    l->Slots = static_cast<AcceptSlot *>(tuzCalloc(c.AcceptConcurrency, sizeof(AcceptSlot)));
    // Local is read back from the bound socket, since a requested port of 0 becomes a real one
    // only at the bind.
    if (!l->Slots || !tuzNetSocketLocal(socket, &l->Local)) {
        creationUndo(l);
        return nullptr;
    }
    // True when the socket is bound to one specific address, false for a wildcard such as 0.0.0.0.
    l->LocalFixed = !tuzNetAddrIsUnspecified(&l->Local);
    l->OptionsInherited = inheritableOptions(socket, &c.Stream);
    // Each completion carries a pointer to its own slot, so the array must not be moved or resized
    // once this loop has run.
    for (uint32_t i = 0; i < c.AcceptConcurrency; i++) {
        l->Slots[i].Listener = l;
        tuzNetCompletionInit(&l->Slots[i].Completion, tuzNetListenerComplete, &l->Slots[i]);
    }
    l->Watch.Listener = l;
    tuzNetCompletionInit(&l->Watch.Completion, tuzNetListenerComplete, &l->Watch);
    if (events)
        l->Events = *events;
    // The mode is settled here by the presence of an Accept callback. The pull calls below test
    // Push and refuse a listener that has one; with no events given, the listener is in pull mode.
    l->Push = l->Events.Accept != nullptr;
    if (streamEvents) {
        l->StreamEvents = *streamEvents;
        l->HasStreamEvents = true;
    }
    l->Data.store(data, std::memory_order_release);
    if (bound)
        l->Bound = *bound;
    l->RoundRobin = c.Affinity;
    if (!tuzNetEngineSlotAttach(engine, &l->Slot, l, &kRuntime)) {
        creationUndo(l);
        return nullptr;
    }
    l->SlotAttached = true;
    // The policy is attached only after the earlier steps have succeeded, so a failure before this
    // point leaves the data reference with the caller.
    l->Policy = policy;
    // This is set before the post because the worker may run the start before the post call has
    // even returned.
    l->StartPending.store(1);
    if (!tuzNetEnginePostNative(engine, worker->Index, tuzNetListenerStart, l)) {
        l->Policy = nullptr; /* the caller keeps its data reference */
        creationUndo(l);
        return nullptr;
    }
    // The worker may already be using the listener by now; the caller's reference keeps it alive
    // for this last write.
    l->Gate.fetch_sub(1, std::memory_order_acq_rel);
    return l;
}

xnetlistener *tuzNetListen(xnetengine *engine, const xnetlistenconfig *config, const xnetlistenerevents *events,
                           const xnetstreamevents *streamEvents, ptr data)
{
    return tuzNetListenerCreate(engine, config, events, streamEvents, data, nullptr);
}

xnetlistener *tuzNetListenOwnedV1(xnetengine *engine, const xnetlistenconfig *config, ptr data,
                                  const xnetlistenereventsownershipv1 *policy)
{
    if (!policyValid(data, policy)) {
        tuzRaiseArgument();
        return nullptr;
    }
    // On success the listener takes over the caller's data reference; a null return leaves it with
    // the caller.
    return tuzNetListenerCreate(engine, config, &policy->Events, nullptr, data, policy);
}

/* ---- references and queries ---- */

xnetlistener *tuzNetListenerRef(xnetlistener *l)
{
    // Taking a reference fails when the count is already zero or at its upper limit, and both are
    // reported as a bad argument.
    if (!l || !listenerRetain(l)) {
        tuzRaiseArgument();
        return nullptr;
    }
    return l;
}

void tuzNetListenerDestroy(xnetlistener *l)
{
    if (l)
        listenerRelease(l);
}

xnetlistenerstate tuzNetListenerState(const xnetlistener *l)
{
    return l ? (xnetlistenerstate)listenerState(l) : XNET_LISTENER_CLOSED;
}

xnetworker *tuzNetListenerWorker(const xnetlistener *l) { return l ? l->Worker : nullptr; }

ptr tuzNetListenerData(const xnetlistener *l) { return l ? l->Data.load(std::memory_order_acquire) : nullptr; }

bool tuzNetListenerLocal(const xnetlistener *l, xnetaddr *address)
{
    if (!l || !address) {
        tuzRaiseArgument();
        return false;
    }
    *address = l->Local;
    return true;
}

bool tuzNetListenerStats(const xnetlistener *l, xnetlistenerstats *st)
{
    if (!l || !st) {
        tuzRaiseArgument();
        return false;
    }
    // Each figure is loaded on its own without the lock, so together they are not one consistent
    // snapshot: a stream may show in one counter before it shows in another.
    st->State = (xnetlistenerstate)listenerState(l);
    st->Accepted = l->Accepted.load(std::memory_order_relaxed);
    st->Rejected = l->Rejected.load(std::memory_order_relaxed);
    st->Errors = l->Errors.load(std::memory_order_relaxed);
    st->ActiveAccepts = l->ActiveAccepts.load(std::memory_order_relaxed);
    st->ActiveDispatches = l->ActiveDispatches.load(std::memory_order_relaxed);
    st->QueuedAccepts = l->QueuedAccepts.load(std::memory_order_relaxed);
    st->PeakQueuedAccepts = l->PeakQueuedAccepts.load(std::memory_order_relaxed);
    st->AcceptWaiters = l->AcceptWaiters.load(std::memory_order_relaxed);
    return true;
}

bool tuzNetListenerClose(xnetlistener *l)
{
    if (!l) {
        tuzRaiseArgument();
        return false;
    }
    Gate gate(l);
    return listenerCloseRequest(l);
}

/* ---- pull mode ---- */

xnetstream *tuzNetListenerAccept(xnetlistener *l)
{
    if (!l) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (l->Push) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_LISTENER_ACCEPT, kAccept,
                    "TCP listener is configured for push accept callbacks");
        return nullptr;
    }
    Gate gate(l);
    bool waiters;
    {
        TuzPlatformLockGuard guard(&l->Lock);
        waiters = l->WaitHead != nullptr;
    }
    // A direct take is refused while futures are waiting, so that it does not overtake them in
    // getting a stream.
    if (waiters) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_LISTENER_ACCEPT, kAccept,
                    "TCP listener already has an asynchronous accept consumer");
        return nullptr;
    }
    // A listener that is no longer open gives null without an error being raised here, unlike the
    // misuse cases above.
    if (listenerState(l) != XNET_LISTENER_OPEN)
        return nullptr;
    return tuzNetListenerPop(l);
}

namespace {

void waiterCancelled(ptr data)
{
    auto *w = static_cast<AcceptWaiter *>(data);
    xnetlistener *l = w->Listener;
    bool mine = false;
    {
        TuzPlatformLockGuard guard(&l->Lock);
        // Unlinking under the lock decides who settles the waiter. If it was already taken off the
        // list, the result is false and this callback must not touch it again. Settling itself
        // happens after the lock is released.
        mine = acceptWaiterUnlinkLocked(l, w);
    }
    if (mine) {
        TuzErrorAside aside;
        tuzNetListenerWaiterSettle(w, nullptr, true);
    }
}

}  // namespace

xfuture *tuzNetListenerAcceptAsync(xnetlistener *l)
{
    if (!l) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (l->Push) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_LISTENER_ACCEPT, kAccept,
                    "TCP accept Future requires a listener without an Accept callback");
        return nullptr;
    }
    Gate gate(l);
    auto *w = static_cast<AcceptWaiter *>(tuzCalloc(1, sizeof(AcceptWaiter)));
    if (!w)
        return nullptr;
    xfuture *future = nullptr;
    w->Promise = tuzPromiseCreate(&future, nullptr);
    // Each waiter holds its own listener reference, so the listener outlives the pending future.
    // When the promise could not be created its own error stands; only a refused reference raises
    // the argument error.
    if (!w->Promise || !listenerRetain(l)) {
        if (w->Promise) {
            tuzPromiseRelease(w->Promise);
            tuzFutureRelease(future);
            tuzRaiseArgument();
        }
        tuzFree(w);
        return nullptr;
    }
    w->Listener = l;
    /* Nobody holds the future yet, so the token cannot fire before the
     * waiter is queued. */
    w->Watch = tuzCancelWatch(tuzPromiseCancelToken(w->Promise), waiterCancelled, w);
    if (!w->Watch) {
        // The settle call takes over the waiter, which is neither freed nor read here afterwards.
        // The watch error is held aside meanwhile so that the caller sees that one.
        xerror *e = tuzTakeError();
        tuzNetListenerWaiterSettle(w, nullptr, false);
        tuzFutureRelease(future);
        tuzSetErrorTake(e);
        return nullptr;
    }
    bool queued = false;
    {
        TuzPlatformLockGuard guard(&l->Lock);
        // The test and the push share one lock section, so a close that marks Closed under this
        // lock cannot slip in between them.
        if (listenerState(l) == XNET_LISTENER_OPEN && !l->Closed) {
            acceptWaiterPushLocked(l, w);
            queued = true;
        }
    }
    // A listener that is not open still yields a future, one that is settled at once. A waiter
    // that was queued is served straight away, because a stream may already be sitting in the
    // queue with no later arrival to trigger the match.
    if (!queued)
        tuzNetListenerWaiterSettle(w, nullptr, false);
    else
        tuzNetListenerServeWaiters(l);
    return future;
}

xnetstream *tuzNetListenerAcceptWaitCore(xnetlistener *l, double deadline, xcancel *cancel)
{
    if (!l) {
        tuzRaiseArgument();
        return nullptr;
    }
    // The deadline is checked before the future is made, so an invalid one leaves no waiter
    // behind.
    if (!__tuzWaitValid(deadline))
        return nullptr;
    xfuture *future = tuzNetListenerAcceptAsync(l);
    if (!future)
        return nullptr;
    xfutureresult result;
    xnetstream *stream = nullptr;
    // The stream in the result belongs to the future, so a reference is taken for the caller
    // before the future is released.
    if (tuzNetFutureWait(future, l->Worker, deadline, cancel, XNET_ERROR_LISTENER_ACCEPT, kAccept,
                         "TCP listener accept did not complete", &result))
        stream = tuzNetStreamRef(static_cast<xnetstream *>(result.Value));
    tuzFutureRelease(future);
    return stream;
}

xnetstream *tuzNetListenerAcceptWait(xnetlistener *l, int64_t timeoutMs, xcancel *cancel)
{
    double deadline = __tuzWaitAfter(timeoutMs);
    if (!__tuzWaitValid(deadline))
        return nullptr;
    return tuzNetListenerAcceptWaitCore(l, deadline, cancel);
}

/* ---- ownership ---- */

namespace {

bool ListenerSpec::hold(xnetlistener *l) { return listenerRetain(l); }
void ListenerSpec::drop(xnetlistener *l) { listenerRelease(l); }

/* A plan may claim again with the token it holds. */
bool ListenerSpec::claim(xnetlistener *l, const void *token)
{
    if (!token || !listenerQuiet(l))
        return false;
    const void *expected = nullptr;
    // A failed exchange leaves the present holder in expected. If token A holds the claim, A
    // succeeds again while B is refused.
    return l->Claim.compare_exchange_strong(expected, token) || expected == token;
}

// The claim is cleared without comparing tokens, so only its holder may call this.
void ListenerSpec::restore(xnetlistener *l, const void *) { l->Claim.store(nullptr); }

void ListenerSpec::clear(xnetlistener *l, const void *)
{
    if (!listenerQuiet(l))
        abort(); /* a cleared listener with work in flight */
}

/* Close and retire on the worker, for an ownership preparation. */
void closeAndRetire(xnetworker *worker, ptr data)
{
    // Three states are told apart: already closed needs only retiring, open is moved to closing
    // and shut down here, and a close already under way is only helped to finish. Each branch
    // clears CloseTaskPosted before it goes on, because a set flag makes the listener busy and
    // blocks a new post.
    auto *l = static_cast<xnetlistener *>(data);
    uint32_t open = XNET_LISTENER_OPEN;
    if (listenerState(l) == XNET_LISTENER_CLOSED) {
        l->CloseTaskPosted.store(0);
        tuzNetListenerRetire(l);
    } else if (l->State.compare_exchange_strong(open, XNET_LISTENER_CLOSING)) {
        /* The shutdown runs as the close request's post would: it drops the
         * reference that request takes. */
        l->CloseTaskPosted.store(0);
        // A plain increment is enough because the reference held by this task keeps the count
        // above zero.
        l->RefCount.fetch_add(1, std::memory_order_acq_rel);
        l->ShutdownPending.store(1, std::memory_order_release);
        tuzNetListenerShutdown(worker, l);
    } else {
        l->CloseTaskPosted.store(0);
        tuzNetListenerFinishClose(l);
    }
    // This drops the reference taken in tuzNetListenerSchedule, and it comes last because the
    // listener may be freed by it.
    listenerRelease(l);
}

}  // namespace

bool tuzNetListenerSchedule(xnetlistener *l)
{
    // The exchange lets only one caller post. CloseTask is a single node inside the listener and
    // cannot be queued twice, so later callers get true while the first post is still pending.
    if (l->CloseTaskPosted.exchange(1))
        return true;
    // The task needs its own reference, as the caller may drop theirs before the worker runs it.
    // If the push fails, both the flag and the reference are taken back.
    if (!listenerRetain(l)) {
        l->CloseTaskPosted.store(0);
        tuzRaiseState();
        return false;
    }
    if (!tuzNetWorkerPush(l->Worker, &l->CloseTask, closeAndRetire, l)) {
        l->CloseTaskPosted.store(0);
        listenerRelease(l);
        return false;
    }
    return true;
}

namespace {

bool ListenerSpec::ready(xnetlistener *l)
{
    return listenerState(l) == XNET_LISTENER_CLOSED && l->Retired.load();
}

tuzownershipprepareresult ListenerSpec::prepare(xnetlistener *l, const void *)
{
    // Preparation is meant to be asked repeatedly. On an open listener the first call posts the
    // close task and answers busy; once the worker has closed and retired it, a later call answers
    // ready. Closed but not yet retired still counts as busy and posts again.
    if (ready(l))
        return TUZ_OWNERSHIP_PREPARE_READY;
    return tuzNetListenerSchedule(l) ? TUZ_OWNERSHIP_PREPARE_BUSY : TUZ_OWNERSHIP_PREPARE_FAILED;
}

/* Any listener of this kind; a refusal leaves preparation as it was. */
const tuzownershipadapterv1 *adapterFor(tuzownershipref ref, const tuzownershippreparationv1 **preparation)
{
    if (!Listener::certifiedOf(ref))
        return nullptr;
    if (preparation)
        *preparation = &Listener::kPreparation;
    return &Listener::kAdapter;
}

}  // namespace

tuzownershipref tuzNetListenerOwnership(const xnetlistener *l)
{
    return Listener::ref(l);
}

const tuzownershipadapterv1 *tuzNetListenerOwnershipAdapterV1(tuzownershipref ref,
                                                             const tuzownershippreparationv1 **preparation)
{
    // A listener with an ownership policy is refused by this version, which has no way to be told
    // which policies the caller accepts; the next one takes a list.
    if (ref.Data && ref.Ops == &Listener::kOps && Listener::of(ref.Data)->Policy)
        return nullptr;
    return adapterFor(ref, preparation);
}

const tuzownershipadapterv1 *tuzNetListenerOwnershipAdapterV2(tuzownershipref ref,
                                                             const xnetlistenereventsownershipv1 *const *policies,
                                                             size_t count,
                                                             const tuzownershippreparationv1 **preparation)
{
    // A null list is allowed only with a count of 0.
    if (!ref.Data || ref.Ops != &Listener::kOps || (!policies && count))
        return nullptr;
    const xnetlistenereventsownershipv1 *p = Listener::of(ref.Data)->Policy;
    // A listener without a policy passes whatever the list holds, while one with a policy passes
    // only if it is found among the given entries.
    if (p && !tuz::core::policyListed(p, policies, count))
        return nullptr;
    return adapterFor(ref, preparation);
}

const xnetruntimeownershipv1 *tuzNetListenerRuntimeOwnershipV1Get(void) { return &kRuntime; }

const tuzownershipquiescencev1 *tuzNetListenerOwnershipQuiescenceV1Get(void) { return &Listener::kQuiescence; }
