/* TCP server: the start that binds every endpoint's listeners before it
 * returns, the listener event handlers that feed the server's events or
 * its pull queue, the accept waiters, closing as a whole and retirement.
 * Listeners are made in owned mode with a binding as their data; a
 * binding's drop gives its server reference back on the listener's worker. */
#include <tuz/memory.h>

#include <cstring>
#include <new>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "net/accept_waiters_internal.h"
#include "net/listener_internal.h"
#include "net/net_internal.h"
#include "net/net_wait_internal.h"
#include "net/server_internal.h"
#include "net/stream_internal.h"

using namespace tuz::net;

namespace {

constexpr cstr kStart = "start-server";
constexpr cstr kConfigure = "configure-server";
constexpr cstr kAccept = "accept-server";

[[noreturn]] void brokenInvariant() { abort(); }

// The acquire load pairs with the release stores of State, so a reader that sees OPEN also sees
// what the start wrote before it. Callers that must act on the answer test it again under a lock.
xnetserverstate stateOf(const xnetserver *s) { return (xnetserverstate)s->State.load(std::memory_order_acquire); }

void raiseConfig(cstr operation, cstr message, const xerror *cause = nullptr)
{
    if (cause)
        tuzRaiseErrorCause(XERR_ARGUMENT, "tuz.net", XNET_ERROR_SERVER_CONFIG, operation, message, cause);
    else
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_SERVER_CONFIG, operation, message);
}

/* A new error of the cause's kind (IO without one) with the cause attached. */
xerror *wrapped(const xerror *cause, int32_t code, cstr operation, cstr message)
{
    // The kind is taken from the cause so that callers can still tell, say, an argument error from
    // an IO one. The new error is raised and taken straight back, which replaces the current
    // error; the caller owns the result.
    xerrkind kind = cause ? tuzErrorKind(cause) : XERR_IO;
    if (kind == XERR_NONE)
        kind = XERR_IO;
    tuzRaiseErrorCause(kind, "tuz.net", code, operation, message, cause);
    return tuzTakeError();
}

bool isStartError(const xerror *e)
{
    // The code is compared together with the domain, since the same number could mean something
    // else in another domain.
    return e && tuzErrorCode(e) == XNET_ERROR_SERVER_START && tuzErrorDomain(e) &&
           strcmp(tuzErrorDomain(e), "tuz.net") == 0;
}

xnetserverbinding *bindingOf(ptr data) { return static_cast<xnetserverbinding *>(data); }

xnetstream *queuePopLocked(xnetserver *s)
{
    // The caller holds AcceptLock. Popping the last stream must also clear QueueTail, or the next
    // push would link onto a stream that has left the queue. The queue's reference passes to the
    // caller.
    xnetstream *st = s->QueueHead;
    if (!st)
        return nullptr;
    s->QueueHead = st->AcceptNext;
    if (!s->QueueHead)
        s->QueueTail = nullptr;
    st->AcceptNext = nullptr;
    s->QueuedAccepts.fetch_sub(1, std::memory_order_relaxed);
    return st;
}

void streamDrop(xnetstream *st)
{
    // Drops happen in the middle of other work, so the caller's current error is set aside around
    // them.
    TuzErrorAside aside;
    tuzNetStreamAbort(st);
    tuzNetStreamDestroy(st);
}

/* Configuration checks of the start, in order; the endpoint count out. */
bool configCheck(const xnetserverconfig *c, size_t *endpoints, uint16_t *groupPort)
{
    uint32_t mode; /* read as a number: a caller may store any value in the enum field */
    memcpy(&mode, &c->Mode, sizeof mode);
    if (c->AcceptQueueLimit == 0 || mode > XNET_SERVER_REUSE_PORT) {
        raiseConfig(kConfigure, "invalid TCP server configuration");
        return false;
    }
    // The bound keeps both later sums in range: AdditionalCount times the entry size cannot
    // overflow, and AdditionalCount + 1 cannot wrap to zero.
    if (c->AdditionalCount > (SIZE_MAX - 1) / sizeof(xnetlistenconfig)) {
        raiseConfig(kConfigure, "invalid TCP server configuration");
        return false;
    }
    if (c->AdditionalCount &&
        (!c->Additional || !tuzMemRangeValid(c->Additional, c->AdditionalCount * sizeof(xnetlistenconfig)))) {
        raiseConfig(kConfigure, "TCP server additional endpoint range is invalid");
        return false;
    }
    *endpoints = c->AdditionalCount + 1;
    *groupPort = 0;
    for (size_t i = 0; i < *endpoints; i++) {
        const xnetlistenconfig &l = i == 0 ? c->Listen : c->Additional[i - 1];
        // Clearing first means the error taken after a failed check comes from that check and not
        // from earlier work.
        tuzClearError();
        if (!tuzNetListenConfigCheck(&l)) {
            xerror *cause = tuzTakeError();
            raiseConfig(kConfigure, "TCP server endpoint configuration is invalid", cause);
            tuzErrorFree(cause);
            return false;
        }
        uint16_t port = l.Address.Port;
        if (!c->SharedPort || port == 0)
            continue;
        // The first nonzero port becomes the group's and later nonzero ones must equal it. Ports
        // 0, 8080, 0 give 8080; 8080, 9090 is refused; all zeros leave 0, and bindOne fills it in
        // from the first bound listener.
        if (*groupPort == 0)
            *groupPort = port;
        else if (port != *groupPort) {
            raiseConfig(kConfigure, "shared-port server endpoints must use one port");
            return false;
        }
    }
    return true;
}

void serverFree(xnetserver *s)
{
    // Retirement has already cleared the listeners it destroyed, hence the null test. Endpoints
    // and Bindings lie in the same block as the server, so one free covers them.
    for (size_t i = 0; i < s->ListenersCreated; i++)
        if (s->Bindings[i].Listener)
            tuzNetListenerDestroy(s->Bindings[i].Listener);
    tuzErrorFree(s->FirstError);
    tuzFree(s);
}

/* Creates listener k of endpoint e; false with the error current. */
bool bindOne(xnetserver *s, const xnetserverconfig *config, size_t e, size_t k, uint16_t *groupPort)
{
    xnetlistenconfig c = e == 0 ? config->Listen : config->Additional[e - 1];
    // The port is changed in a local copy, so the caller's configuration stays as it was. While
    // the group port is still 0, the system picks one for this listener.
    if (config->SharedPort && c.Address.Port == 0)
        c.Address.Port = *groupPort;
    if (config->Mode == XNET_SERVER_REUSE_PORT) {
        // Listener k is tied to worker k. Later listeners reuse the port that listener 0 really
        // got: if port 0 was bound as 40000, listeners 1 to 3 ask for 40000 and share it.
        c.Affinity = k;
        c.Distribution = XNET_ACCEPT_LOCAL;
        c.ReusePort = true;
        c.ExclusiveAddress = false;
        if (k > 0)
            c.Address.Port = s->Endpoints[e].Port;
    }
    size_t index = s->ListenersCreated;
    xnetserverbinding *b = &s->Bindings[index];
    b->Server = s;
    b->Endpoint = e;
    // The reference and the live count are taken before the listener exists, because its drop
    // handler gives both back and may run on another thread as soon as it does.
    tuzNetServerRetain(s);
    b->HoldsServer = true;
    b->Live.store(true);
    s->LiveBindings.fetch_add(1);
    xnetlistener *l = tuzNetListenerCreate(s->Engine, &c, &tuzNetServerListenerEventPolicyV1Get()->Events,
                                           s->HasStreamEvents ? &s->StreamEvents : nullptr, b,
                                           tuzNetServerListenerEventPolicyV1Get());
    if (!l) {
        b->Live.store(false);
        b->HoldsServer = false;
        s->LiveBindings.fetch_sub(1);
        // No listener will give the reference back, so it is undone here. The error is taken first
        // and restored last, so that the release cannot disturb it.
        xerror *err = tuzTakeError();
        tuzNetServerRelease(s);
        tuzSetErrorTake(err);
        return false;
    }
    {
        // Listener and count are published together under LifeLock, because closing and lookup
        // walk the bindings under that lock. A failed create leaves the count alone, so its slot
        // stays outside those walks.
        TuzSpinGuard guard(&s->LifeLock);
        b->Listener = l;
        b->Worker = tuzNetListenerWorker(l);
        s->ListenersCreated++;
    }
    // Listener 0 records the bound address that its siblings copy and tuzNetServerLocal reports.
    // With SharedPort it may also settle the port for the endpoints that follow.
    if (k == 0) {
        tuzNetListenerLocal(l, &s->Endpoints[e]);
        if (config->SharedPort && *groupPort == 0)
            *groupPort = s->Endpoints[e].Port;
    }
    return true;
}

void waiterCancelled(xnetserverwaiter *w)
{
    xnetserver *s = w->Server;
    bool mine;
    {
        TuzSpinGuard guard(&s->AcceptLock);
        // Cancelling races with a stream being handed over. Whoever takes the waiter off the list
        // under AcceptLock settles it, so a waiter already popped is left alone here.
        mine = acceptWaiterUnlinkLocked(s, w);
    }
    if (mine) {
        TuzErrorAside aside;
        tuzNetServerWaiterSettle(w, nullptr, true);
    }
}

class Entry {
public:
    // Holds the gate for the length of a call, which keeps retirement from completing underneath
    // it. The destructor may itself run the retirement, so it should be the last thing to touch
    // the server.
    explicit Entry(xnetserver *s) : s_(s), ok_(tuzNetServerEnter(s, false)) {}
    ~Entry()
    {
        if (ok_)
            tuzNetServerLeave(s_);
    }
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;

private:
    xnetserver *s_;
    bool ok_;
};

}  // namespace

/* ---- references and the gate ---- */

void tuzNetServerRetain(xnetserver *s)
{
    if (tuzOwnershipRefRetain(&s->RefCount) < 0)
        brokenInvariant();
}

void tuzNetServerRelease(xnetserver *s)
{
    // A negative result means the count was already spent; the process aborts, since the memory
    // can no longer be relied on. Reaching zero frees the server on the calling thread.
    int32_t left = tuzOwnershipRefRelease(&s->RefCount);
    if (left < 0)
        brokenInvariant();
    if (left == 0)
        serverFree(s);
}

bool tuzNetServerEnter(xnetserver *s, bool refuseClaimed)
{
    // The claim matters only to callers that ask for the test; with refuseClaimed false, entering
    // succeeds. Each success must be matched by one tuzNetServerLeave.
    if (refuseClaimed && s->Claim.load(std::memory_order_acquire)) {
        tuzRaiseState();
        return false;
    }
    s->Gate.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void tuzNetServerLeave(xnetserver *s)
{
    /* The retirement check may drop the slot's reference: keep one. */
    tuzNetServerRetain(s);
    // fetch_sub returns the old value, so 1 means the last one out. Retirement may have been put
    // off because the gate was occupied, and this is where it is tried again.
    if (s->Gate.fetch_sub(1, std::memory_order_acq_rel) == 1)
        tuzNetServerRetire(s);
    tuzNetServerRelease(s);
}

/* ---- the pull queue and its waiters ---- */

void tuzNetServerDropQueue(xnetserver *s)
{
    xnetstream *queue;
    {
        TuzSpinGuard guard(&s->AcceptLock);
        // The whole list is detached under the lock and the streams are aborted outside it, so the
        // spin lock is not held during that work.
        queue = s->QueueHead;
        s->QueueHead = s->QueueTail = nullptr;
        s->QueuedAccepts.store(0, std::memory_order_relaxed);
    }
    while (xnetstream *st = queue) {
        // The link is read before the drop, which may free the stream.
        queue = st->AcceptNext;
        st->AcceptNext = nullptr;
        streamDrop(st);
    }
}

bool tuzNetServerOfferWaiter(xnetserver *s, xnetstream *st)
{
    xnetserverwaiter *w;
    {
        TuzSpinGuard guard(&s->AcceptLock);
        // State is tested under AcceptLock together with the pop, so no stream is given out on an
        // OPEN read before the lock. On false the stream still belongs to the caller, who may
        // queue it.
        if (stateOf(s) != XNET_SERVER_OPEN)
            return false;
        w = acceptWaiterPopLocked(s);
    }
    if (!w)
        return false;
    tuzNetServerWaiterSettle(w, st, false);
    return true;
}

void tuzNetServerServeWaiters(xnetserver *s)
{
    // Supplies the shared loop with the open test, the queue pop and the settling step. It is
    // called after a push on either side, and also once the state has left OPEN, so the test must
    // read the current state.
    acceptWaitersServe<TuzSpinGuard>(
        s, &s->AcceptLock, [s] { return stateOf(s) == XNET_SERVER_OPEN; }, [s] { return queuePopLocked(s); },
        [](xnetserverwaiter *w, xnetstream *st) { tuzNetServerWaiterSettle(w, st, false); });
}

void tuzNetServerWaiterSettle(xnetserverwaiter *w, xnetstream *st, bool cancelled)
{
    // Delivery, cancellation and failed set-up all settle through here, with the same ways to drop
    // a stream and release the waiter.
    acceptWaiterSettleOnce(w, st, cancelled, tuzNetServerFutureStreamPayloadPolicyV1Get(), streamDrop,
                           tuzNetServerWaiterRelease);
}

/* ---- closing and retirement ---- */

void tuzNetServerCloseListeners(xnetserver *s)
{
    for (size_t i = 0;; i++) {
        xnetlistener *l = nullptr;
        {
            TuzSpinGuard guard(&s->LifeLock);
            if (i >= s->ListenersCreated)
                return;
            // The extra reference keeps the listener alive after the lock is released, even if the
            // binding's own is given up meanwhile. Closing happens outside LifeLock because the
            // close handler takes that lock.
            if (s->Bindings[i].Listener)
                l = tuzNetListenerRef(s->Bindings[i].Listener);
        }
        if (l) {
            TuzErrorAside aside;
            tuzNetListenerClose(l);
            tuzNetListenerDestroy(l);
        }
    }
}

void tuzNetServerFinishClose(xnetserver *s)
{
    bool closed = false;
    {
        TuzSpinGuard guard(&s->LifeLock);
        // Several paths call this, and the one that finds the last listener counted makes the
        // change to CLOSED. With four listeners, counts 1 to 3 return early and 4 passes. If none
        // were created, 0 equals 0 and a failed start closes at once.
        if (s->StartDone && stateOf(s) == XNET_SERVER_CLOSING &&
            s->ClosedListeners.load(std::memory_order_acquire) == s->ListenersCreated) {
            s->State.store(XNET_SERVER_CLOSED, std::memory_order_release);
            closed = true;
        }
    }
    if (!closed)
        return;
    tuzNetServerServeWaiters(s);
    // Opened is set only when the start succeeds, so a server that failed to start reports no
    // Close event.
    if (s->Opened && s->Events.Close)
        s->Events.Close(s, s->Data);
    tuzNetServerRetire(s);
}

void tuzNetServerRetire(xnetserver *s)
{
    {
        TuzSpinGuard guard(&s->LifeLock);
        // Each path that clears one of these conditions can call in, and the call that finds them
        // all met goes on. Retired is set under the same lock, so the steps below run once.
        if (!s->SlotAttached || !s->EngineHeld || stateOf(s) != XNET_SERVER_CLOSED ||
            s->LiveBindings.load() || s->Gate.load() || s->PendingDrops.load() || s->PreparePosted.load() ||
            s->Retired.load())
            return;
        // The pointers can be followed without a null test: they are cleared only further down,
        // after Retired is set, and the test above turns later calls away.
        for (size_t i = 0; i < s->ListenersCreated; i++)
            if (!s->Bindings[i].Listener->Retired.load(std::memory_order_acquire))
                return;
        s->Retired.store(true, std::memory_order_release);
        s->SlotAttached = false;
        s->EngineHeld = false;
    }
    {
        TuzErrorAside aside;
        tuzNetEngineSlotDetach(s->Engine, &s->Slot, nullptr);
    }
    for (size_t i = 0; i < s->ListenersCreated; i++) {
        xnetlistener *l;
        {
            // tuzNetServerListener reads the binding under the same lock.
            TuzSpinGuard guard(&s->LifeLock);
            l = s->Bindings[i].Listener;
            s->Bindings[i].Listener = nullptr;
        }
        tuzNetListenerDestroy(l);
    }
    // The engine hold is given up after the listeners are destroyed, so the engine is held while
    // they go. The release then returns the runtime slot's reference; without another one the
    // server may be gone afterwards.
    tuzNetEngineHoldDrop(s->Engine);
    tuzNetServerRuntimeOwnershipV1Get()->Release(s);
}

void tuzNetServerFailStart(xnetserver *s, const xerror *error)
{
    // An error that already says the start failed is shared as it is, so it does not get wrapped
    // twice.
    xerror *err = isStartError(error) ? tuzErrorRef(error)
                                      : wrapped(error, XNET_ERROR_SERVER_START, kStart, "TCP server failed to start");
    {
        TuzSpinGuard guard(&s->LifeLock);
        // A listener error recorded earlier takes precedence and the new one is freed. A second
        // reference is then taken for raising, because FirstError may go with the server below.
        if (!s->FirstError)
            s->FirstError = err;
        else
            tuzErrorFree(err);
        // StartDone must be set before tuzNetServerFinishClose runs, which otherwise refuses to
        // close the server.
        s->StartDone = true;
        s->State.store(XNET_SERVER_CLOSING, std::memory_order_release);
        err = s->FirstError ? tuzErrorRef(s->FirstError) : nullptr;
    }
    tuzNetServerDropQueue(s);
    tuzNetServerServeWaiters(s);
    tuzNetServerCloseListeners(s);
    tuzNetServerFinishClose(s);
    // This leaves the gate that the start has occupied since creation. Together with the next line
    // it gives up the start's hold, so the server must not be touched afterwards.
    tuzNetServerLeave(s);
    tuzNetServerRelease(s); /* the caller's */
    // The error is raised last, because the clean-up above may change the current one.
    if (err)
        tuzSetErrorTake(err);
    else
        tuzNetRaise(XERR_IO, XNET_ERROR_SERVER_START, kStart, "TCP server failed to start");
}

/* ---- listener events ---- */

bool tuzNetServerOnAccept(xnetlistener *, xnetstream *st, ptr data)
{
    xnetserver *s = bindingOf(data)->Server;
    bool taken = false;
    // With an Accept callback its answer decides who keeps the stream. Otherwise a waiter is tried
    // first, then the queue; false leaves the stream with the listener.
    if (stateOf(s) == XNET_SERVER_OPEN) {
        tuzNetStreamSetData(st, s->Data);
        if (s->Events.Accept) {
            taken = s->Events.Accept(s, bindingOf(data)->Endpoint, st, s->Data);
        } else {
            /* Taking it keeps the listener's reference. */
            taken = tuzNetServerOfferWaiter(s, st);
            if (!taken) {
                TuzSpinGuard guard(&s->AcceptLock);
                uint32_t queued = s->QueuedAccepts.load(std::memory_order_relaxed);
                // State is read again under the lock. Closing changes State before it empties the
                // queue, so a stream added earlier is dropped there and a later one is refused
                // here. With a limit of 1024, the stream that finds 1023 queued fits and the next
                // is refused.
                if (stateOf(s) == XNET_SERVER_OPEN && queued < s->QueueLimit) {
                    st->AcceptNext = nullptr;
                    if (s->QueueTail)
                        s->QueueTail->AcceptNext = st;
                    else
                        s->QueueHead = st;
                    s->QueueTail = st;
                    s->QueuedAccepts.store(queued + 1, std::memory_order_relaxed);
                    // A plain load and store are enough for the peak, since it is written under
                    // AcceptLock.
                    if (queued + 1 > s->PeakQueuedAccepts.load(std::memory_order_relaxed))
                        s->PeakQueuedAccepts.store(queued + 1, std::memory_order_relaxed);
                    taken = true;
                }
            }
        }
    }
    (taken ? s->Accepted : s->Rejected).fetch_add(1, std::memory_order_relaxed);
    // A waiter may have been listed after the offer found none and before the stream was queued.
    // Serving again brings the two together.
    if (taken && !s->Events.Accept)
        tuzNetServerServeWaiters(s);
    return taken;
}

void tuzNetServerOnError(xnetlistener *, const xerror *error, ptr data)
{
    xnetserverbinding *b = bindingOf(data);
    xnetserver *s = b->Server;
    s->Errors.fetch_add(1, std::memory_order_relaxed);
    bool open;
    {
        TuzSpinGuard guard(&s->LifeLock);
        xnetserverstate state = stateOf(s);
        // During the start the first error is kept for tuzNetServerStart to find. While OPEN it is
        // reported and closes the server; in the closing states it is only counted.
        if (state == XNET_SERVER_STARTING && !s->FirstError && error)
            s->FirstError = tuzErrorRef(error);
        open = state == XNET_SERVER_OPEN;
    }
    if (!open)
        return;
    TuzErrorAside aside;
    xerror *report = wrapped(error, XNET_ERROR_SERVER_ACCEPT, kAccept, "TCP server listener failed");
    if (s->Events.Error)
        s->Events.Error(s, b->Endpoint, report ? report : error, s->Data);
    tuzErrorFree(report);
    // One failing listener brings down the whole server, not just its own endpoint. The callback
    // has returned by now and its report is freed.
    tuzNetServerClose(s);
}

void tuzNetServerOnClose(xnetlistener *, ptr data)
{
    xnetserverbinding *b = bindingOf(data);
    xnetserver *s = b->Server;
    bool open;
    {
        TuzSpinGuard guard(&s->LifeLock);
        // A repeated close must not count twice, because tuzNetServerFinishClose compares the
        // total with the number of listeners for equality.
        if (!b->ClosedCounted) {
            b->ClosedCounted = true;
            s->ClosedListeners.fetch_add(1, std::memory_order_acq_rel);
        }
        // A listener that closes while the server is OPEN takes the others with it. During the
        // start it is just counted, and tuzNetServerStart treats a nonzero count as failure.
        open = stateOf(s) == XNET_SERVER_OPEN;
    }
    if (open) {
        TuzErrorAside aside;
        tuzNetServerClose(s);
    }
    tuzNetServerFinishClose(s);
}

/* A worker that no longer takes posts runs the drop here, so the binding's
 * server reference is still given back exactly once. */
void tuzNetServerOnDrop(ptr data)
{
    xnetserverbinding *b = bindingOf(data);
    xnetserver *s = b->Server;
    b->Live.store(false, std::memory_order_release);
    b->DropPosted.store(true, std::memory_order_release);
    // PendingDrops goes up before LiveBindings goes down. In the other order, retirement could see
    // both at zero while this drop is still to run.
    s->PendingDrops.fetch_add(1, std::memory_order_acq_rel);
    s->LiveBindings.fetch_sub(1, std::memory_order_acq_rel);
    if (!tuzNetWorkerPush(b->Worker, &b->DropPost, tuzNetServerBindingDropTask, b))
        tuzNetServerBindingDropTask(b->Worker, b);
}

void tuzNetServerBindingDropTask(xnetworker *, ptr data)
{
    xnetserverbinding *b = bindingOf(data);
    xnetserver *s = b->Server;
    // The gate is entered before PendingDrops falls, so retirement cannot start in between;
    // leaving tries it again with the new counts.
    tuzNetServerEnter(s, false);
    b->DropPosted.store(false, std::memory_order_release);
    s->PendingDrops.fetch_sub(1, std::memory_order_acq_rel);
    bool holds = b->HoldsServer;
    b->HoldsServer = false;
    tuzNetServerLeave(s);
    // The binding lies inside the server's memory, so HoldsServer was copied out earlier. This
    // release may free both.
    if (holds)
        tuzNetServerRelease(s);
}

/* ---- blocking accept ---- */

xnetstream *tuzNetServerAcceptWaitCore(xnetserver *s, double deadline, xcancel *cancel)
{
    Entry entry(s);
    if (!__tuzWaitValid(deadline))
        return nullptr;
    if (stateOf(s) != XNET_SERVER_OPEN) {
        tuzNetRaise(XERR_CLOSED, XNET_ERROR_SERVER_ACCEPT, kAccept, "TCP server is closed");
        return nullptr;
    }
    // The blocked worker could be the one needed to accept the connection, and the wait might then
    // never end.
    if (tuzNetEngineCurrent(s->Engine)) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_SERVER_ACCEPT, kAccept, "an Engine Worker cannot block on a TCP server");
        return nullptr;
    }
    xfuture *future = tuzNetServerAcceptAsync(s);
    if (!future)
        return nullptr;
    xfutureresult result;
    xnetstream *st = nullptr;
    if (tuzNetFutureWait(future, nullptr, deadline, cancel, XNET_ERROR_SERVER_ACCEPT, kAccept,
                         "TCP server accept did not complete", &result))
        st = tuzNetStreamRef(static_cast<xnetstream *>(result.Value));
    tuzFutureRelease(future);
    return st;
}

extern "C" {

void tuzNetServerConfigInit(xnetserverconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return;
    }
    *config = xnetserverconfig{};
    tuzNetListenConfigInit(&config->Listen);
    config->AcceptQueueLimit = 1024;
    config->Mode = XNET_SERVER_SHARED;
}

xnetserver *tuzNetServerStart(xnetengine *engine, const xnetserverconfig *config, const xnetserverevents *events,
                              const xnetstreamevents *streamEvents, ptr data)
{
    if (!engine || !config) {
        raiseConfig(kStart, "TCP server requires an Engine and configuration");
        return nullptr;
    }
    size_t endpoints;
    uint16_t groupPort;
    if (!configCheck(config, &endpoints, &groupPort))
        return nullptr;
    if (tuzNetEngineState(engine) != XNET_ENGINE_RUNNING) {
        tuzNetRaise(XERR_CLOSED, XNET_ERROR_SERVER_START, kStart, "TCP server requires a running Engine");
        return nullptr;
    }
    // With port reuse, two endpoints on an engine of four workers make eight listeners; in the
    // other modes they make two.
    size_t perEndpoint = config->Mode == XNET_SERVER_REUSE_PORT ? tuzNetEngineWorkerCount(engine) : 1;
    size_t listeners, bytes;
    if (__builtin_mul_overflow(endpoints, perEndpoint, &listeners) ||
        __builtin_mul_overflow(listeners, sizeof(xnetserverbinding), &bytes) ||
        __builtin_add_overflow(bytes, sizeof(xnetserver) + endpoints * sizeof(xnetaddr), &bytes)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    if (!tuzNetEngineHold(engine))
        return nullptr;
    auto *s = static_cast<xnetserver *>(tuzCallocAt(1, bytes, TUZ_HERE));
    if (!s) {
        tuzNetEngineHoldDrop(engine);
        return nullptr;
    }
    s->RefCount = 2; /* the caller and the runtime slot */
    // The start counts as being inside the gate, so the server cannot retire before it has
    // finished. tuzNetServerLeave ends this on success, tuzNetServerFailStart on failure.
    s->Gate.store(1);
    s->State.store(XNET_SERVER_STARTING);
    s->Engine = engine;
    s->EngineHeld = true;
    if (events)
        s->Events = *events;
    if (streamEvents) {
        s->StreamEvents = *streamEvents;
        s->HasStreamEvents = true;
    }
    s->Data = data;
    // One allocation holds the server, then the endpoint addresses, then the bindings, so these
    // pointers stay valid for as long as the server does.
    s->Endpoints = reinterpret_cast<xnetaddr *>(s + 1);
    s->Bindings = reinterpret_cast<xnetserverbinding *>(s->Endpoints + endpoints);
    for (size_t i = 0; i < listeners; i++)
        new (&s->Bindings[i]) xnetserverbinding{};
    s->EndpointCount = endpoints;
    s->ListenerCount = listeners;
    s->QueueLimit = config->AcceptQueueLimit;
    // Nothing else knows the server yet, so a failed attach undoes the hold and frees the block
    // directly, without going through the reference count.
    if (!tuzNetEngineSlotAttach(engine, &s->Slot, s, tuzNetServerRuntimeOwnershipV1Get())) {
        tuzNetEngineHoldDrop(engine);
        tuzFree(s);
        return nullptr;
    }
    s->SlotAttached = true;
    // Bindings are filled endpoint by endpoint, so listener k of endpoint e has index e *
    // perEndpoint + k: with four workers, listener 2 of endpoint 1 is number 6.
    for (size_t e = 0; e < endpoints; e++)
        for (size_t k = 0; k < perEndpoint; k++)
            if (!bindOne(s, config, e, k, &groupPort)) {
                xerror *cause = tuzTakeError();
                tuzNetServerFailStart(s, cause);
                tuzErrorFree(cause);
                return nullptr;
            }
    xerror *failure = nullptr;
    {
        TuzSpinGuard guard(&s->LifeLock);
        s->StartDone = true;
        // The result is decided under LifeLock, where the handlers record errors and closes. A
        // close without an error also fails the start; failure is then null and a general start
        // error is made.
        if (s->FirstError || s->ClosedListeners.load())
            failure = s->FirstError ? tuzErrorRef(s->FirstError) : nullptr;
        else {
            s->Opened = true;
            s->State.store(XNET_SERVER_OPEN, std::memory_order_release);
        }
    }
    if (stateOf(s) != XNET_SERVER_OPEN) {
        tuzNetServerFailStart(s, failure);
        tuzErrorFree(failure);
        return nullptr;
    }
    tuzNetServerLeave(s);
    return s;
}

xnetstream *tuzNetServerAccept(xnetserver *s)
{
    if (!s) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (s->Events.Accept) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_SERVER_ACCEPT, kAccept, "TCP server is configured for push accept callbacks");
        return nullptr;
    }
    Entry entry(s);
    xnetstream *st = nullptr;
    {
        TuzSpinGuard guard(&s->AcceptLock);
        // A direct accept must not overtake consumers already waiting. An empty queue or a closed
        // server returns null without raising an error here.
        if (s->WaitHead) {
            tuzNetRaise(XERR_STATE, XNET_ERROR_SERVER_ACCEPT, kAccept,
                        "TCP server already has an asynchronous accept consumer");
            return nullptr;
        }
        if (stateOf(s) == XNET_SERVER_OPEN)
            st = queuePopLocked(s);
    }
    return st;
}

xfuture *tuzNetServerAcceptAsync(xnetserver *s)
{
    if (!s) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (s->Events.Accept) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_SERVER_ACCEPT, kAccept, "TCP server accept Future requires no Accept callback");
        return nullptr;
    }
    Entry entry(s);
    auto *w = static_cast<xnetserverwaiter *>(tuzCallocAt(1, sizeof(xnetserverwaiter), TUZ_HERE));
    if (!w)
        return nullptr;
    xfuture *future = nullptr;
    w->Promise = tuzPromiseCreate(&future, nullptr);
    if (!w->Promise) {
        tuzFree(w);
        return nullptr;
    }
    w->Refs = 1;
    w->Server = s;
    tuzNetServerRetain(s);
    /* The producer binding and the cancel watch each hold the waiter. */
    tuzOwnershipRefRetain(&w->Refs);
    if (!tuzPromiseProducerBindTakeV1(w->Promise, tuzNetServerWaiterOwnership(w),
                                      tuzNetServerFutureProducerPolicyV1Get()))
        tuzNetServerWaiterRelease(w);
    /* Nobody holds the future yet: the token cannot fire before the waiter
     * is listed. */
    tuzOwnershipRefRetain(&w->Refs);
    xcancel *token = tuzPromiseCancelToken(w->Promise);
    w->Watch = token ? tuzCancelWatchOwnedV1(token, w, tuzNetServerFutureCancelPolicyV1Get()) : nullptr;
    tuzCancelDestroy(token);
    if (!w->Watch) {
        tuzNetServerWaiterRelease(w);
        // The error is taken before the waiter is settled and the future released, as either could
        // replace it, and is restored for the caller.
        xerror *e = tuzTakeError();
        tuzNetServerWaiterSettle(w, nullptr, false);
        tuzFutureRelease(future);
        tuzSetErrorTake(e);
        return nullptr;
    }
    bool queued = false;
    xnetstream *ready = nullptr;
    {
        TuzSpinGuard guard(&s->AcceptLock);
        if (stateOf(s) == XNET_SERVER_OPEN) {
            // A queued stream is taken directly only if nobody waits already, which keeps requests
            // in order. Test and listing share one lock, so closing cannot slip in between them.
            if (!s->WaitHead && s->QueueHead) {
                ready = queuePopLocked(s);
            } else {
                acceptWaiterPushLocked(s, w);
                queued = true;
            }
        }
    }
    // Not queued means either a stream is ready or the server is not open, where ready is null;
    // the future is returned in both cases. Once listed, the waiter may be settled by another
    // thread, so it is not touched again.
    if (!queued)
        tuzNetServerWaiterSettle(w, ready, false);
    else
        tuzNetServerServeWaiters(s);
    return future;
}

xnetstream *tuzNetServerAcceptWait(xnetserver *s, int64_t timeoutMs, xcancel *cancel)
{
    if (!s) {
        tuzRaiseArgument();
        return nullptr;
    }
    double deadline = __tuzWaitAfter(timeoutMs);
    // Infinity is let through before the validity test, so waiting without a limit does not depend
    // on that test accepting it.
    if (deadline != __tuzWaitInfinity() && !__tuzWaitValid(deadline))
        return nullptr;
    return tuzNetServerAcceptWaitCore(s, deadline, cancel);
}

bool tuzNetServerClose(xnetserver *s)
{
    if (!s) {
        tuzRaiseArgument();
        return false;
    }
    Entry entry(s);
    uint32_t expected = XNET_SERVER_OPEN;
    // The exchange lets one caller do the closing. On failure expected holds the state found:
    // STARTING gives false, while CLOSING or CLOSED gives true, so closing again is harmless.
    if (!s->State.compare_exchange_strong(expected, XNET_SERVER_CLOSING, std::memory_order_acq_rel))
        return expected != XNET_SERVER_STARTING;
    tuzNetServerDropQueue(s);
    tuzNetServerServeWaiters(s);
    tuzNetServerCloseListeners(s);
    // Retirement tried from here finds the gate occupied by entry and returns. It is tried again
    // when entry is destroyed.
    tuzNetServerFinishClose(s);
    return true;
}

xnetserverstate tuzNetServerState(const xnetserver *s) { return s ? stateOf(s) : XNET_SERVER_CLOSED; }

size_t tuzNetServerEndpointCount(const xnetserver *s) { return s ? s->EndpointCount : 0; }

size_t tuzNetServerListenerCount(const xnetserver *s) { return s ? s->ListenerCount : 0; }

bool tuzNetServerLocal(const xnetserver *s, size_t endpoint, xnetaddr *address)
{
    if (!s || !address || endpoint >= s->EndpointCount) {
        tuzRaiseArgument();
        return false;
    }
    *address = s->Endpoints[endpoint];
    return true;
}

xnetlistener *tuzNetServerListener(xnetserver *s, size_t index)
{
    if (!s || index >= s->ListenerCount) {
        tuzRaiseArgument();
        return nullptr;
    }
    auto *m = const_cast<xnetserver *>(s);
    TuzSpinGuard guard(&m->LifeLock);
    // An index in range whose listener is closed or gone gives null with no error raised here.
    // Otherwise the caller receives a reference of its own and must give it back.
    if (index >= m->ListenersCreated || !m->Bindings[index].Listener || m->Bindings[index].ClosedCounted ||
        tuzNetListenerState(m->Bindings[index].Listener) == XNET_LISTENER_CLOSED)
        return nullptr;
    return tuzNetListenerRef(m->Bindings[index].Listener);
}

ptr tuzNetServerData(const xnetserver *s) { return s ? s->Data : nullptr; }

bool tuzNetServerStats(const xnetserver *s, xnetserverstats *st)
{
    if (!s || !st) {
        tuzRaiseArgument();
        return false;
    }
    st->State = stateOf(s);
    // The counters are read one by one without a lock, so under load they need not add up to a
    // single moment.
    st->Accepted = s->Accepted.load(std::memory_order_relaxed);
    st->Rejected = s->Rejected.load(std::memory_order_relaxed);
    st->Errors = s->Errors.load(std::memory_order_relaxed);
    st->Endpoints = s->EndpointCount;
    st->Listeners = s->ListenerCount;
    st->ClosedListeners = (size_t)s->ClosedListeners.load(std::memory_order_relaxed);
    st->QueuedAccepts = s->QueuedAccepts.load(std::memory_order_relaxed);
    st->PeakQueuedAccepts = s->PeakQueuedAccepts.load(std::memory_order_relaxed);
    st->AcceptWaiters = s->AcceptWaiters.load(std::memory_order_relaxed);
    return true;
}

xnetserver *tuzNetServerRef(xnetserver *s)
{
    // Unlike tuzNetServerRetain, which aborts, a count that can no longer be raised is reported
    // here as an argument error.
    if (!s || tuzOwnershipRefRetain(&s->RefCount) < 0) {
        tuzRaiseArgument();
        return nullptr;
    }
    return s;
}

void tuzNetServerDestroy(xnetserver *s)
{
    // This gives back one reference and does not close the server. An open server is still held by
    // its slot and live bindings, so it must be closed for them to let go.
    if (s)
        tuzNetServerRelease(s);
}

}  // extern "C"

void tuzNetServerWaiterCancelled(xnetserverwaiter *w) { waiterCancelled(w); }
