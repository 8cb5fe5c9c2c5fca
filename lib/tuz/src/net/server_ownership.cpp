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

xnetserver *serverOf(const void *data) { return static_cast<xnetserver *>(const_cast<void *>(data)); }
xnetserverbinding *bindingOf(const void *data)
{
    return static_cast<xnetserverbinding *>(const_cast<void *>(data));
}
xnetserverwaiter *waiterOf(const void *data) { return static_cast<xnetserverwaiter *>(const_cast<void *>(data)); }

extern const tuzownershipops kServerOps;

/* ---- bindings ---- */

bool bindingBusy(const void *data) { return bindingOf(data)->DropPosted.load(std::memory_order_acquire); }

bool bindingCount(const void *data, size_t *count)
{
    if (!data || !count || bindingBusy(data) || !bindingOf(data)->Live.load(std::memory_order_acquire))
        return false;
    *count = 1; /* the listener's */
    return true;
}

bool bindingTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    return data && visitor && !bindingBusy(data) &&
           visitor(tuzownershipref{bindingOf(data)->Server, &kServerOps}, context);
}

const tuzownershipops kBindingOps = {.Count = bindingCount, .Trace = bindingTrace};

const xnetlistenereventsownershipv1 kListenerPolicy = {
    sizeof(xnetlistenereventsownershipv1),
    {tuzNetServerOnAccept, tuzNetServerOnError, tuzNetServerOnClose},
    tuzNetServerOnDrop,
    &kBindingOps,
};

const tuzownershipquiescencev1 kBindingQuiescence = {sizeof(tuzownershipquiescencev1), &kBindingOps, bindingBusy};

/* ---- waiters ---- */

/* Between construction and listing, or while settling. */
bool waiterBusy(const void *data)
{
    const xnetserverwaiter *w = waiterOf(data);
    return !w->Settled.load(std::memory_order_acquire) && !w->InList;
}

bool waiterCount(const void *data, size_t *count)
{
    return data && count && tuzOwnershipCountRead(&waiterOf(data)->Refs, count);
}

bool waiterTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    if (!data || !visitor)
        return false;
    xnetserverwaiter *w = waiterOf(data);
    if (!visitor(tuzownershipref{w->Server, &kServerOps}, context))
        return false;
    if (w->Promise && !visitor(tuzPromiseOwnership(w->Promise), context))
        return false;
    return !w->Watch || visitor(tuzCancelWatchOwnership(w->Watch), context);
}

const tuzownershipops kWaiterOps = {.Count = waiterCount, .Trace = waiterTrace};

void waiterProducerDrop(ptr producer) { tuzNetServerWaiterRelease(waiterOf(producer)); }
const xfutureproducerownershipv1 kWaiterProducer = {sizeof(xfutureproducerownershipv1), waiterProducerDrop};

void waiterNotify(ptr data) { tuzNetServerWaiterCancelled(waiterOf(data)); }
void waiterDrop(ptr data) { tuzNetServerWaiterRelease(waiterOf(data)); }
const xcancelwatchownershipv1 kWaiterCancel = {sizeof(xcancelwatchownershipv1), waiterNotify, waiterDrop, &kWaiterOps};

const tuzownershipquiescencev1 kWaiterQuiescence = {sizeof(tuzownershipquiescencev1), &kWaiterOps, waiterBusy};

bool waiterHold(const void *data) { return tuzOwnershipRefRetain(&waiterOf(data)->Refs) > 0; }
void waiterRelease(const void *data) { tuzNetServerWaiterRelease(waiterOf(data)); }
bool waiterClaim(const void *data, const void *token) { return data && token; }
bool waiterReady(const void *data) { return waiterOf(data)->Settled.load(std::memory_order_acquire); }

/* A pending waiter is never settled by the collector: the server's close does. */
tuzownershipprepareresult waiterPrepare(const void *data, const void *token)
{
    if (!token)
        return TUZ_OWNERSHIP_PREPARE_FAILED;
    return waiterReady(data) ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_BUSY;
}

const tuzownershippreparationv1 kWaiterPreparation = {
    sizeof(tuzownershippreparationv1), &tuz::net::kQuietAdapter<waiterHold, waiterRelease, waiterClaim>, waiterReady,
    waiterPrepare};

/* ---- the server ---- */

bool serverBusy(const void *data) { return !tuzNetServerQuiet(serverOf(data)); }

bool serverCount(const void *data, size_t *count)
{
    return data && count && !serverBusy(data) && tuzOwnershipCountRead(&serverOf(data)->RefCount, count);
}

bool serverTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    if (!data || !visitor || serverBusy(data))
        return false;
    xnetserver *s = serverOf(data);
    if (s->EngineHeld && !visitor(tuzNetEngineOwnership(s->Engine), context))
        return false;
    for (size_t i = 0; i < s->ListenersCreated; i++)
        if (s->Bindings[i].Listener && !visitor(tuzNetListenerOwnership(s->Bindings[i].Listener), context))
            return false;
    TuzSpinGuard guard(&s->AcceptLock);
    for (xnetstream *st = s->QueueHead; st; st = st->AcceptNext)
        if (!visitor(tuzNetStreamOwnership(st), context))
            return false;
    for (xnetserverwaiter *w = s->WaitHead; w; w = w->Next)
        if (!visitor(tuzownershipref{w, &kWaiterOps}, context))
            return false;
    return !s->FirstError || visitor(tuzErrorOwnership(s->FirstError), context);
}

const tuzownershipops kServerOps = {.Count = serverCount, .Trace = serverTrace};

void runtimeRelease(ptr data) { tuzNetServerRelease(serverOf(data)); }

const xnetruntimeownershipv1 kRuntime = {sizeof(xnetruntimeownershipv1), &kServerOps, runtimeRelease, nullptr, 0};

const tuzownershipquiescencev1 kServerQuiescence = {sizeof(tuzownershipquiescencev1), &kServerOps, serverBusy};

bool serverHold(const void *data) { return tuzOwnershipRefRetain(&serverOf(data)->RefCount) > 0; }
void serverDrop(const void *data) { tuzNetServerRelease(serverOf(data)); }

bool serverClaim(const void *data, const void *token) { return tuz::net::planClaim(serverOf(data)->Claim, token); }
void serverRestore(const void *data, const void *token) { tuz::net::planRestore(serverOf(data)->Claim, token); }

bool serverReady(const void *data) { return serverOf(data)->Retired.load(std::memory_order_acquire); }

void prepareRun(xnetworker *, ptr data)
{
    xnetserver *s = serverOf(data);
    {
        TuzErrorAside aside;
        tuzNetServerClose(s);
    }
    s->PreparePosted.store(false, std::memory_order_release);
    tuzNetServerRetire(s);
    tuzNetServerRelease(s);
}

/* An open server is closed on a worker; BUSY until it retired. */
tuzownershipprepareresult serverPrepare(const void *data, const void *token)
{
    xnetserver *s = serverOf(data);
    if (!token || s->Claim.load(std::memory_order_acquire) != token)
        return TUZ_OWNERSHIP_PREPARE_FAILED;
    if (serverReady(data))
        return TUZ_OWNERSHIP_PREPARE_READY;
    bool expected = false;
    if (!s->PreparePosted.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        return TUZ_OWNERSHIP_PREPARE_BUSY;
    tuzNetServerRetain(s);
    if (tuzNetWorkerPush(tuzNetEngineWorker(s->Engine, 0), &s->PreparePost, prepareRun, s))
        return TUZ_OWNERSHIP_PREPARE_BUSY;
    s->PreparePosted.store(false, std::memory_order_release);
    tuzNetServerRelease(s);
    tuzRaiseState();
    return TUZ_OWNERSHIP_PREPARE_FAILED;
}

const tuzownershipadapterv1 kServerAdapter = {
    .size = sizeof(tuzownershipadapterv1),
    .Hold = serverHold,
    .Drop = serverDrop,
    .Claim = serverClaim,
    .Restore = serverRestore,
    .Finalize = nullptr,
    .Clear = tuz::net::adapterNothing,
    .Finish = nullptr,
};

const tuzownershippreparationv1 kServerPreparation = {sizeof(tuzownershippreparationv1), &kServerAdapter,
                                                      serverReady, serverPrepare};

}  // namespace

bool tuzNetServerQuiet(const xnetserver *cs)
{
    xnetserver *s = const_cast<xnetserver *>(cs);
    if (s->Gate.load() || s->PendingDrops.load() || s->PreparePosted.load())
        return false;
    size_t live = 0;
    for (size_t i = 0; i < s->ListenersCreated; i++) {
        const xnetserverbinding &b = s->Bindings[i];
        if (!b.Live.load())
            continue;
        live++;
        if (!b.Listener || b.Listener->Policy != &kListenerPolicy ||
            b.Listener->Data.load(std::memory_order_acquire) != &b)
            return false;
    }
    if (live != s->LiveBindings.load())
        return false;
    TuzSpinGuard guard(&s->AcceptLock);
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
    if (left < 0)
        abort();
    if (left > 0)
        return;
    xnetserver *s = w->Server;
    tuzFree(w);
    tuzNetServerRelease(s);
}

tuzownershipref tuzNetServerWaiterOwnership(const xnetserverwaiter *w) { return tuzownershipref{w, &kWaiterOps}; }

extern "C" {

tuzownershipref tuzNetServerOwnership(const xnetserver *server)
{
    return server ? tuzownershipref{server, &kServerOps} : tuzownershipref{nullptr, nullptr};
}

const tuzownershipadapterv1 *tuzNetServerOwnershipAdapterV1(tuzownershipref ref,
                                                            const tuzownershippreparationv1 **preparation)
{
    if (preparation)
        *preparation = nullptr;
    if (ref.Ops != &kServerOps || !ref.Data || serverBusy(ref.Data))
        return nullptr;
    if (preparation)
        *preparation = &kServerPreparation;
    return &kServerAdapter;
}

const xnetruntimeownershipv1 *tuzNetServerRuntimeOwnershipV1Get(void) { return &kRuntime; }
const xnetlistenereventsownershipv1 *tuzNetServerListenerEventPolicyV1Get(void) { return &kListenerPolicy; }
const tuzownershipquiescencev1 *tuzNetServerOwnershipQuiescenceV1Get(void) { return &kServerQuiescence; }
const tuzownershipquiescencev1 *tuzNetServerBindingOwnershipQuiescenceV1Get(void) { return &kBindingQuiescence; }
const xfutureproducerownershipv1 *tuzNetServerFutureProducerPolicyV1Get(void) { return &kWaiterProducer; }
const xcancelwatchownershipv1 *tuzNetServerFutureCancelPolicyV1Get(void) { return &kWaiterCancel; }
const xfuturepayloadownershipv1 *tuzNetServerFutureStreamPayloadPolicyV1Get(void)
{
    return tuzNetTcpFutureStreamPayloadPolicyV1Get();
}
const tuzownershipquiescencev1 *tuzNetServerFutureOwnershipQuiescenceV1Get(void) { return &kWaiterQuiescence; }

const tuzownershipadapterv1 *tuzNetServerFutureOwnershipAdapterV1(tuzownershipref ref,
                                                                  const tuzownershippreparationv1 **preparation)
{
    if (preparation)
        *preparation = nullptr;
    if (ref.Ops != &kWaiterOps || !ref.Data)
        return nullptr;
    if (preparation)
        *preparation = &kWaiterPreparation;
    return kWaiterPreparation.Adapter;
}

}  // extern "C"
