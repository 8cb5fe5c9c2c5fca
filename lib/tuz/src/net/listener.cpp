/* TCP listener object: configuration, creation (socket options, bind,
 * listen, engine hold, accept slots, runtime slot, start post), references,
 * queries, the pull-mode calls (taking a queued stream, accept futures and
 * the blocking accept) and the listener's view for the ownership checker.
 * The accept loop, dispatch and closing live in listener_accept.cpp. */
#include <tuz/memory.h>

#include <cstdlib>
#include <cstring>

#include "core/error_internal.h"
#include "net/listener_internal.h"
#include "net/net_internal.h"
#include "net/net_wait_internal.h"
#include "net/socket_internal.h"

using namespace tuz::net;

namespace {

constexpr cstr kCreate = "create-listener";
constexpr cstr kAccept = "accept-listener";

void raiseCreate(xerrkind kind, cstr message) { tuzNetRaise(kind, XNET_ERROR_LISTENER_CREATE, kCreate, message); }

/* Counts a public call in; ownership inspection refuses a listener inside one. */
class Gate {
public:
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
    return d <= XNET_ACCEPT_LOCAL;
}

bool policyValid(ptr data, const xnetlistenereventsownershipv1 *p)
{
    return data && p && p->size == sizeof(xnetlistenereventsownershipv1) && p->Drop && p->Ops &&
           p->Ops->Count && p->Ops->Trace;
}

void listenerFree(xnetlistener *l)
{
    tuzFree(l->Slots);
    tuzPlatformMutexDestroy(&l->Lock);
    tuzFree(l);
}

void runtimeRelease(ptr data) { listenerRelease(static_cast<xnetlistener *>(data)); }

bool listenerQuiet(const xnetlistener *l)
{
    if (l->Gate.load() || l->StartPending.load() || l->CloseTaskPosted.load() || l->DropPending.load())
        return false;
    return l->Retired.load() || !tuzNetEngineBusy(l->Engine);
}

bool listenerCount(const void *data, size_t *count)
{
    auto *l = const_cast<xnetlistener *>(static_cast<const xnetlistener *>(data));
    int32_t c = l->RefCount.load(std::memory_order_acquire);
    if (c <= 0 || !listenerQuiet(l))
        return false;
    TuzPlatformLockGuard guard(&l->Lock);
    uint32_t queued = 0, waiters = 0;
    for (xnetstream *s = l->QueueHead; s; s = s->AcceptNext)
        queued++;
    for (AcceptWaiter *w = l->WaitHead; w; w = w->Next)
        waiters++;
    if (queued != l->QueuedAccepts.load() || waiters != l->AcceptWaiters.load())
        return false;
    *count = (size_t)c;
    return true;
}

bool listenerTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    auto *l = const_cast<xnetlistener *>(static_cast<const xnetlistener *>(data));
    if (l->EngineHeld && !visitor(tuzNetEngineOwnership(l->Engine), context))
        return false;
    ptr d = l->Data.load(std::memory_order_acquire);
    if (l->Policy && d && !visitor(tuzownershipref{d, l->Policy->Ops}, context))
        return false;
    TuzPlatformLockGuard guard(&l->Lock);
    for (xnetstream *s = l->QueueHead; s; s = s->AcceptNext)
        if (!visitor(tuzNetStreamOwnership(s), context))
            return false;
    for (AcceptWaiter *w = l->WaitHead; w; w = w->Next)
        if (!visitor(tuzPromiseOwnership(w->Promise), context))
            return false;
    return true;
}

const tuzownershipops kListenerOps = {listenerCount, listenerTrace};

const xnettimerproc kOwnedTimers[] = {tuzNetListenerRetry};

const xnetruntimeownershipv1 kRuntime = {
    sizeof(xnetruntimeownershipv1), &kListenerOps, runtimeRelease, kOwnedTimers, 1,
};

/* Undoes a creation whose start was never posted. */
void creationUndo(xnetlistener *l)
{
    xerror *saved = tuzTakeError();
    l->State.store(XNET_LISTENER_CLOSED, std::memory_order_release);
    if (l->Socket && !tuzNetSocketClose(l->Socket))
        tuzClearError();
    l->Socket = nullptr;
    if (l->SlotAttached) {
        l->SlotAttached = false;
        if (!tuzNetEngineSlotDetach(l->Engine, &l->Slot, nullptr))
            tuzClearError();
    }
    if (l->EngineHeld) {
        l->EngineHeld = false;
        tuzNetEngineHoldDrop(l->Engine);
    }
    listenerFree(l);
    if (saved)
        tuzSetErrorTake(saved);
}

/* Opens, configures, binds and listens; NULL with the socket layer's error. */
xnetsocket *listenSocket(const xnetlistenconfig *c)
{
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
    int32_t c = l->RefCount.load(std::memory_order_relaxed);
    do {
        if (c <= 0 || c == INT32_MAX)
            return false;
    } while (!l->RefCount.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel));
    return true;
}

void tuz::net::listenerRelease(xnetlistener *l)
{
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
    config->ExclusiveAddress = true;
}

bool tuzNetListenConfigCheck(const xnetlistenconfig *c)
{
    bool ok = (c->Address.Family == XNET_FAMILY_IPV4 || c->Address.Family == XNET_FAMILY_IPV6) &&
              c->AcceptConcurrency >= 1 && c->AcceptConcurrency <= 1024 && c->AcceptQueueLimit >= 1 &&
              c->Backlog > 0 && distributionValid(c) &&
              !(c->ExclusiveAddress && (c->ReuseAddress || c->ReusePort));
    if (ok && tuzNetStreamConfigCheck(&c->Stream))
        return true;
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
                                   ptr data, const xnetlistenereventsownershipv1 *policy)
{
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
    l->RefCount.store(2);
    l->Gate.store(1);
    l->State.store(XNET_LISTENER_OPEN);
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
    if (!l->Slots || !tuzNetSocketLocal(socket, &l->Local)) {
        creationUndo(l);
        return nullptr;
    }
    for (uint32_t i = 0; i < c.AcceptConcurrency; i++) {
        l->Slots[i].Listener = l;
        tuzNetCompletionInit(&l->Slots[i].Completion, tuzNetListenerComplete, &l->Slots[i]);
    }
    l->Watch.Listener = l;
    tuzNetCompletionInit(&l->Watch.Completion, tuzNetListenerComplete, &l->Watch);
    if (events)
        l->Events = *events;
    if (streamEvents) {
        l->StreamEvents = *streamEvents;
        l->HasStreamEvents = true;
    }
    l->Data.store(data, std::memory_order_release);
    l->RoundRobin = c.Affinity;
    if (!tuzNetEngineSlotAttach(engine, &l->Slot, l, &kRuntime)) {
        creationUndo(l);
        return nullptr;
    }
    l->SlotAttached = true;
    l->Policy = policy;
    l->StartPending.store(1);
    if (!tuzNetEnginePostNative(engine, worker->Index, tuzNetListenerStart, l)) {
        l->Policy = nullptr; /* the caller keeps its data reference */
        creationUndo(l);
        return nullptr;
    }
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
    return tuzNetListenerCreate(engine, config, &policy->Events, nullptr, data, policy);
}

/* ---- references and queries ---- */

xnetlistener *tuzNetListenerRef(xnetlistener *l)
{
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
    if (l->Events.Accept) {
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
    if (waiters) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_LISTENER_ACCEPT, kAccept,
                    "TCP listener already has an asynchronous accept consumer");
        return nullptr;
    }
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
        if (w->InList) {
            AcceptWaiter **at = &l->WaitHead;
            AcceptWaiter *prev = nullptr;
            while (*at != w) {
                prev = *at;
                at = &(*at)->Next;
            }
            *at = w->Next;
            if (l->WaitTail == w)
                l->WaitTail = prev;
            w->InList = false;
            l->AcceptWaiters.fetch_sub(1, std::memory_order_relaxed);
            mine = true;
        }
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
    if (l->Events.Accept) {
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
        xerror *e = tuzTakeError();
        tuzNetListenerWaiterSettle(w, nullptr, false);
        tuzFutureRelease(future);
        tuzSetErrorTake(e);
        return nullptr;
    }
    bool queued = false;
    {
        TuzPlatformLockGuard guard(&l->Lock);
        if (listenerState(l) == XNET_LISTENER_OPEN && !l->Closed) {
            if (l->WaitTail)
                l->WaitTail->Next = w;
            else
                l->WaitHead = w;
            l->WaitTail = w;
            w->InList = true;
            l->AcceptWaiters.fetch_add(1, std::memory_order_relaxed);
            queued = true;
        }
    }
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
    if (!__tuzWaitValid(deadline))
        return nullptr;
    xfuture *future = tuzNetListenerAcceptAsync(l);
    if (!future)
        return nullptr;
    xfutureresult result;
    xnetstream *stream = nullptr;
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

xnetlistener *mut(const void *data) { return const_cast<xnetlistener *>(static_cast<const xnetlistener *>(data)); }

bool adapterHold(const void *data) { return listenerRetain(mut(data)); }
void adapterDrop(const void *data) { listenerRelease(mut(data)); }

bool adapterClaim(const void *data, const void *token)
{
    xnetlistener *l = mut(data);
    if (!token || !listenerQuiet(l))
        return false;
    const void *expected = nullptr;
    return l->Claim.compare_exchange_strong(expected, token) || expected == token;
}

void adapterRestore(const void *data, const void *) { mut(data)->Claim.store(nullptr); }

void adapterClear(const void *data, const void *)
{
    if (!listenerQuiet(mut(data)))
        abort(); /* a cleared listener with work in flight */
}

const tuzownershipadapterv1 kAdapter = {
    sizeof(tuzownershipadapterv1), adapterHold, adapterDrop, adapterClaim, adapterRestore, nullptr,
    adapterClear, nullptr,
};

/* Close and retire on the worker, for an ownership preparation. */
void closeAndRetire(xnetworker *worker, ptr data)
{
    auto *l = static_cast<xnetlistener *>(data);
    uint32_t open = XNET_LISTENER_OPEN;
    if (listenerState(l) == XNET_LISTENER_CLOSED) {
        l->CloseTaskPosted.store(0);
        tuzNetListenerRetire(l);
    } else if (l->State.compare_exchange_strong(open, XNET_LISTENER_CLOSING)) {
        l->CloseTaskPosted.store(0);
        tuzNetListenerShutdown(worker, l);
    } else {
        l->CloseTaskPosted.store(0);
        tuzNetListenerFinishClose(l);
    }
    listenerRelease(l);
}

bool preparationReady(const void *data)
{
    xnetlistener *l = mut(data);
    return listenerState(l) == XNET_LISTENER_CLOSED && l->Retired.load();
}

tuzownershipprepareresult preparationPrepare(const void *data, const void *)
{
    xnetlistener *l = mut(data);
    if (preparationReady(l))
        return TUZ_OWNERSHIP_PREPARE_READY;
    if (l->CloseTaskPosted.exchange(1))
        return TUZ_OWNERSHIP_PREPARE_BUSY;
    if (!listenerRetain(l)) {
        l->CloseTaskPosted.store(0);
        return TUZ_OWNERSHIP_PREPARE_FAILED;
    }
    if (!tuzNetWorkerPush(l->Worker, &l->CloseTask, closeAndRetire, l)) {
        l->CloseTaskPosted.store(0);
        listenerRelease(l);
        return TUZ_OWNERSHIP_PREPARE_FAILED;
    }
    return TUZ_OWNERSHIP_PREPARE_BUSY;
}

const tuzownershippreparationv1 kPreparation = {
    sizeof(tuzownershippreparationv1), &kAdapter, preparationReady, preparationPrepare,
};

bool quiescentBusy(const void *data) { return !listenerQuiet(mut(data)); }

const tuzownershipquiescencev1 kQuiescence = {sizeof(tuzownershipquiescencev1), &kListenerOps, quiescentBusy};

const tuzownershipadapterv1 *adapterFor(tuzownershipref ref, const tuzownershippreparationv1 **preparation)
{
    if (!ref.Data || ref.Ops != &kListenerOps)
        return nullptr;
    if (preparation)
        *preparation = &kPreparation;
    return &kAdapter;
}

}  // namespace

tuzownershipref tuzNetListenerOwnership(const xnetlistener *l)
{
    return l ? tuzownershipref{l, &kListenerOps} : tuzownershipref{nullptr, nullptr};
}

const tuzownershipadapterv1 *tuzNetListenerOwnershipAdapterV1(tuzownershipref ref,
                                                             const tuzownershippreparationv1 **preparation)
{
    if (ref.Data && ref.Ops == &kListenerOps && static_cast<const xnetlistener *>(ref.Data)->Policy)
        return nullptr;
    return adapterFor(ref, preparation);
}

const tuzownershipadapterv1 *tuzNetListenerOwnershipAdapterV2(tuzownershipref ref,
                                                             const xnetlistenereventsownershipv1 *const *policies,
                                                             size_t count,
                                                             const tuzownershippreparationv1 **preparation)
{
    if (!ref.Data || ref.Ops != &kListenerOps || (!policies && count))
        return nullptr;
    if (const xnetlistenereventsownershipv1 *p = static_cast<const xnetlistener *>(ref.Data)->Policy) {
        bool listed = false;
        for (size_t i = 0; i < count && !listed; i++)
            listed = policies[i] == p;
        if (!listed)
            return nullptr;
    }
    return adapterFor(ref, preparation);
}

const xnetruntimeownershipv1 *tuzNetListenerRuntimeOwnershipV1Get(void) { return &kRuntime; }

const tuzownershipquiescencev1 *tuzNetListenerOwnershipQuiescenceV1Get(void) { return &kQuiescence; }
