/* TLS listener connections: admission under the handshake bound (a slot is
 * taken before the TCP accept, so connections beyond it wait in the
 * backlog), the sweep that drops handshakes without a ClientHello in time
 * and, at the bound, those silent longest, the open gate that publishes a
 * handshaken stream to Accept, a waiting future or the queue, the close
 * hook of connections that end unpublished, the pull calls and their
 * waiters, the TCP listener's Error and Close, and the clean-up of a
 * closing listener. Futures settle and streams abort outside the lock. */
#include <tuz/memory.h>

#include <new>

#include "core/error_internal.h"
#include "core/spin_internal.h"
#include "net/accept_waiters_internal.h"
#include "net/listener_internal.h"
#include "net/socket_internal.h"
#include "net/stream_internal.h"
#include "tls/error_internal.h"
#include "tls/listener_internal.h"
#include "tls/stream_internal.h"

namespace tuz::tls {

namespace {

constexpr cstr kAccept = "accept-tls-listener";
/* Streams aborted per lock hold of a clean-up. */
constexpr size_t kBatch = 32;

void raisePeak(std::atomic<uint32_t> &peak, uint32_t value)
{
    uint32_t seen = peak.load(std::memory_order_relaxed);
    while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

/* One slot of the bound, taken for an accept before it happens. */
bool slotReserve(xtlslistener *l)
{
    uint32_t n = l->Slots.load(std::memory_order_relaxed);
    do {
        if (n >= l->HandshakeLimit)
            return false;
    } while (!l->Slots.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    return true;
}

/* A freed slot lets a TCP listener the bound paused accept again. */
void slotRelease(xtlslistener *l)
{
    l->Slots.fetch_sub(1);
    xnetlistener *tcp = nullptr;
    {
        TuzSpinGuard guard(&l->Lock);
        if (l->Tcp && !l->TcpClosed)
            tcp = l->Tcp;
        if (tcp && !tuz::net::listenerRetain(tcp))
            tcp = nullptr;
    }
    if (tcp) {
        TuzErrorAside aside;
        tuzNetListenerResume(tcp);
        tuz::net::listenerRelease(tcp);
    }
}

/* A connection's handshake holds the slot its accept took. */
void handshakeBegin(xtlslistener *l)
{
    raisePeak(l->PeakHandshakes, l->ActiveHandshakes.fetch_add(1, std::memory_order_acq_rel) + 1);
}

void handshakeEnd(xtlslistener *l)
{
    l->ActiveHandshakes.fetch_sub(1, std::memory_order_acq_rel);
    slotRelease(l);
}

bool boundReserve(ptr owner) { return slotReserve(static_cast<xtlslistener *>(owner)); }
void boundRelease(ptr owner) { slotRelease(static_cast<xtlslistener *>(owner)); }

void count(std::atomic<uint64_t> &counter) { counter.fetch_add(1, std::memory_order_relaxed); }

void streamDrop(xtlsstream *s)
{
    TuzErrorAside aside;
    tuzTlsStreamAbort(s);
    streamRelease(s);
}

void handshakeUnlinkLocked(xtlslistener *l, ListenerConn *c)
{
    if (!c->InList)
        return;
    if (c->Prev)
        c->Prev->Next = c->Next;
    else
        l->HandshakeHead = c->Next;
    if (c->Next)
        c->Next->Prev = c->Prev;
    c->Prev = c->Next = nullptr;
    c->InList = false;
}

/* The two lists with a tail (the accept queue and the silent handshakes),
 * through their own link members. */
template <ListenerConn *ListenerConn::*Prev, ListenerConn *ListenerConn::*Next>
void linkTail(ListenerConn *&head, ListenerConn *&tail, ListenerConn *c)
{
    c->*Prev = tail;
    if (tail)
        tail->*Next = c;
    else
        head = c;
    tail = c;
}

template <ListenerConn *ListenerConn::*Prev, ListenerConn *ListenerConn::*Next>
void unlink(ListenerConn *&head, ListenerConn *&tail, ListenerConn *c)
{
    if (c->*Prev)
        (c->*Prev)->*Next = c->*Next;
    else
        head = c->*Next;
    if (c->*Next)
        (c->*Next)->*Prev = c->*Prev;
    else
        tail = c->*Prev;
    c->*Prev = c->*Next = nullptr;
}

void queueUnlinkLocked(xtlslistener *l, ListenerConn *c)
{
    unlink<&ListenerConn::QueuePrev, &ListenerConn::QueueNext>(l->QueueHead, l->QueueTail, c);
    c->Queued = false;
    l->QueuedAccepts.fetch_sub(1, std::memory_order_relaxed);
}

/* The oldest queued stream, its reference passing to the caller. */
xtlsstream *queuePopLocked(xtlslistener *l)
{
    ListenerConn *c = l->QueueHead;
    if (!c)
        return nullptr;
    queueUnlinkLocked(l, c);
    c->HoldsStream = false;
    return c->Stream;
}

void silentUnlinkLocked(xtlslistener *l, ListenerConn *c)
{
    if (!c->Silent)
        return;
    unlink<&ListenerConn::SilentPrev, &ListenerConn::SilentNext>(l->SilentHead, l->SilentTail, c);
    c->Silent = false;
}

void silentAppendLocked(xtlslistener *l, ListenerConn *c)
{
    linkTail<&ListenerConn::SilentPrev, &ListenerConn::SilentNext>(l->SilentHead, l->SilentTail, c);
    c->Silent = true;
}

/* The stream took its ClientHello: its slot is no longer at stake. */
void connHello(xtlsstream *, ptr data)
{
    auto *c = static_cast<ListenerConn *>(data);
    TuzSpinGuard guard(&c->Listener->Lock);
    silentUnlinkLocked(c->Listener, c);
}

/* Sweeps run at an eighth of the ClientHello time-out (a deadline is late
 * by at most that), and a handshake that has not sent a byte for half of it
 * may lose its slot to waiting ones. */
int64_t sweepPeriod(const xtlslistener *l) { return l->HelloTimeout / 8 > 10 ? l->HelloTimeout / 8 : 10; }
double silentGrace(const xtlslistener *l) { return (double)l->HelloTimeout / 2000.0; }

void sweepRun(xnetworker *, uint64_t id, xnetresult result, ptr data);

/* Arms the sweep once the decision to was taken under the lock. */
void sweepSchedule(xtlslistener *l)
{
    uint64_t id = 0;
    if (listenerRetain(l)) {
        TuzErrorAside aside;
        id = tuzNetEngineSchedule(l->Engine, l->SweepWorker, sweepPeriod(l), sweepRun, l);
        if (!id)
            listenerRelease(l);
    }
    TuzSpinGuard guard(&l->Lock);
    if (id)
        l->SweepTimer = id;
    else
        l->SweepArmed = false; /* the next admission tries again */
}

/* Whether the peer is as silent as its age needs: nothing waits unread for
 * it, and for a drop that makes room it never sent a byte. Run on the
 * stream's worker, so that a worker behind on its reads never takes a
 * client's bytes for silence. */
bool unheard(xtlsstream *s, bool nothingAtAll)
{
    xnetstream *t = streamTransport(s);
    if (!t || (nothingAtAll && t->Received.load(std::memory_order_relaxed)))
        return false;
    size_t waiting = 0;
    uint32_t system = 0;
    return !t->Socket || !tuzNetSocketAvailableCore(t->Socket, &waiting, &system) || waiting == 0;
}

void silenceCheck(xnetworker *, ptr data)
{
    auto *c = static_cast<ListenerConn *>(data);
    xtlslistener *l = c->Listener;
    xtlsstream *s = c->Stream;
    double age = tuzTimer() - c->Admitted;
    bool candidate;
    {
        TuzSpinGuard guard(&l->Lock);
        c->CheckPosted = false;
        candidate = c->Silent && !c->Aborting && listenerAdmits(l);
    }
    bool late = age >= (double)l->HelloTimeout / 1000.0;
    bool full = l->Slots.load() >= l->HandshakeLimit;
    bool drop = candidate && (late ? unheard(s, false) : full && age >= silentGrace(l) && unheard(s, true));
    if (drop) {
        TuzSpinGuard guard(&l->Lock);
        drop = !c->Aborting;
        c->Aborting = true;
    }
    if (drop) {
        l->Dropped.fetch_add(1, std::memory_order_relaxed);
        TuzErrorAside aside;
        tuzTlsStreamAbort(s);
    }
    streamRelease(s);
    l->Checks.fetch_sub(1, std::memory_order_acq_rel);
    connRelease(c);
}

/* Collects the silent handshakes past their deadline and, while every slot
 * is taken, those silent past the grace, each to be checked on its own
 * worker: the list is oldest first, so the walk ends at the first that may
 * stay. */
size_t sweepCollectLocked(xtlslistener *l, double now, ListenerConn **batch, size_t capacity)
{
    bool full = l->Slots.load() >= l->HandshakeLimit;
    double deadline = (double)l->HelloTimeout / 1000.0, grace = silentGrace(l);
    size_t n = 0;
    for (ListenerConn *c = l->SilentHead; c && n < capacity; c = c->SilentNext) {
        double age = now - c->Admitted;
        if (age < grace || (age < deadline && !full))
            break;
        if (c->Aborting || c->CheckPosted || !c->HoldsStream || !streamRetain(c->Stream))
            continue;
        c->CheckPosted = true;
        c->Refs.fetch_add(1, std::memory_order_relaxed);
        l->Checks.fetch_add(1, std::memory_order_acq_rel);
        batch[n++] = c;
    }
    return n;
}

void sweepRun(xnetworker *, uint64_t, xnetresult result, ptr data)
{
    auto *l = static_cast<xtlslistener *>(data);
    double now = tuzTimer();
    for (;;) {
        ListenerConn *batch[kBatch];
        size_t n;
        {
            TuzSpinGuard guard(&l->Lock);
            l->SweepTimer = 0;
            n = result == XNET_RESULT_OK && listenerAdmits(l) ? sweepCollectLocked(l, now, batch, kBatch) : 0;
        }
        for (size_t i = 0; i < n; i++) {
            ListenerConn *c = batch[i];
            if (tuzNetWorkerPush(c->Stream->Worker, &c->CheckPost, silenceCheck, c))
                continue;
            {
                TuzSpinGuard guard(&l->Lock);
                c->CheckPosted = false;
            }
            streamRelease(c->Stream);
            l->Checks.fetch_sub(1, std::memory_order_acq_rel);
            connRelease(c);
        }
        if (n < kBatch)
            break;
    }
    bool again;
    {
        TuzSpinGuard guard(&l->Lock);
        again = result == XNET_RESULT_OK && l->SilentHead && listenerAdmits(l);
        l->SweepArmed = again;
    }
    if (again)
        sweepSchedule(l);
    listenerRelease(l);
}

/* A stream value is one reference: dropping it never closes the stream. */
void streamValueDrop(ptr value, ptr) { tuzTlsStreamDestroy(static_cast<xtlsstream *>(value)); }
bool streamValueTrace(const void *value, tuzownershipvisitor visitor, ptr context)
{
    return visitor(tuzTlsStreamOwnership(static_cast<const xtlsstream *>(value)), context);
}

/* Settles once: with the stream (whose reference the future takes), as
 * cancelled, or closed. */
void waiterSettle(ListenerWaiter *w, xtlsstream *s, bool cancelled)
{
    tuz::net::acceptWaiterSettleOnce(w, s, cancelled, tuzTlsListenerFutureStreamPayloadPolicyV1Get(), streamDrop,
                                     waiterRelease);
}

/* Pairs waiters with queued streams; a listener no longer open closes them. */
void serveWaiters(xtlslistener *l)
{
    tuz::net::acceptWaitersServe<TuzSpinGuard>(
        l, &l->Lock, [l] { return listenerAdmits(l); }, [l] { return queuePopLocked(l); },
        [](ListenerWaiter *w, xtlsstream *s) { waiterSettle(w, s, false); });
}

ptr eventData(const xtlslistener *l) { return l->Data; }

void reportHandshakeError(xtlslistener *l, const xerror *error)
{
    count(l->HandshakeErrors);
    if (l->Events.HandshakeError)
        l->Events.HandshakeError(l, error, eventData(l));
}

/* The handshake finished: the gate before the stream's Open. */
bool connOpened(xtlsstream *s, ptr data)
{
    auto *c = static_cast<ListenerConn *>(data);
    xtlslistener *l = c->Listener;
    bool open;
    {
        TuzSpinGuard guard(&l->Lock);
        handshakeUnlinkLocked(l, c);
        silentUnlinkLocked(l, c);
        open = listenerAdmits(l);
    }
    if (c->Active) {
        c->Active = false;
        handshakeEnd(l);
    }
    if (!open) {
        count(l->Rejected);
        TuzErrorAside aside;
        tuzTlsStreamAbort(s);
        return false;
    }
    if (l->Push) {
        bool taken;
        {
            TuzSpinGuard guard(&l->Lock);
            c->HoldsStream = false; /* the record's reference is the one Accept may take */
        }
        {
            StreamCall call(s);
            taken = l->Events.Accept(l, s, eventData(l));
        }
        if (taken) {
            count(l->Accepted);
            return true;
        }
        count(l->Rejected);
        streamDrop(s);
        return false;
    }
    ListenerWaiter *w = nullptr;
    bool queued = false;
    {
        TuzSpinGuard guard(&l->Lock);
        if (!listenerAdmits(l)) {
        } else if (l->WaitHead) {
            w = tuz::net::acceptWaiterPopLocked(l);
            c->HoldsStream = false;
        } else if (l->QueuedAccepts.load(std::memory_order_relaxed) < l->AcceptQueueLimit) {
            linkTail<&ListenerConn::QueuePrev, &ListenerConn::QueueNext>(l->QueueHead, l->QueueTail, c);
            c->Queued = true;
            raisePeak(l->PeakQueuedAccepts, l->QueuedAccepts.fetch_add(1, std::memory_order_relaxed) + 1);
            queued = true;
        }
    }
    if (!w && !queued) {
        count(l->Rejected);
        TuzErrorAside aside;
        tuzTlsStreamAbort(s);
        return false;
    }
    count(l->Accepted);
    if (w)
        waiterSettle(w, s, false);
    serveWaiters(l);
    return true;
}

/* The stream's Close: a connection that ends unpublished or queued leaves
 * the lists; one still in handshake is a handshake failure while the
 * listener is open. */
void connClosed(xtlsstream *, xnetresult, const xerror *error, ptr data)
{
    auto *c = static_cast<ListenerConn *>(data);
    xtlslistener *l = c->Listener;
    xtlsstream *held = nullptr;
    {
        TuzSpinGuard guard(&l->Lock);
        handshakeUnlinkLocked(l, c);
        silentUnlinkLocked(l, c);
        if (c->Queued)
            queueUnlinkLocked(l, c);
        if (c->HoldsStream) {
            c->HoldsStream = false;
            held = c->Stream;
        }
    }
    if (c->Active) {
        c->Active = false;
        handshakeEnd(l);
        count(l->Rejected);
        if (listenerState(l) == XTLS_LISTENER_OPEN)
            reportHandshakeError(l, error);
    }
    if (held)
        streamRelease(held);
    /* An owned stream holds the record as its data until its last reference. */
    if (!l->Policy)
        connRelease(c);
}

ListenerConn *connCreate(xtlslistener *l)
{
    auto *c = static_cast<ListenerConn *>(tuzCalloc(1, sizeof(ListenerConn)));
    if (!c)
        return nullptr;
    new (c) ListenerConn();
    if (!listenerRetain(l)) {
        c->~ListenerConn();
        tuzFree(c);
        tuzRaiseState();
        return nullptr;
    }
    c->Refs.store(1, std::memory_order_relaxed);
    c->Listener = l;
    c->Active = true;
    handshakeBegin(l);
    return c;
}

}  // namespace

void connRelease(ListenerConn *c)
{
    int32_t left = c->Refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    TUZ_ASSERT(left >= 0);
    if (left)
        return;
    xtlslistener *l = c->Listener;
    c->~ListenerConn();
    tuzFree(c);
    listenerRelease(l);
}

void connDrop(ptr data) { connRelease(static_cast<ListenerConn *>(data)); }

void waiterRelease(ListenerWaiter *w)
{
    int32_t left = tuzOwnershipRefRelease(&w->Refs);
    TUZ_ASSERT(left >= 0);
    if (left)
        return;
    xtlslistener *l = w->Listener;
    w->~ListenerWaiter();
    tuzFree(w);
    listenerRelease(l);
}

void waiterCancelled(ListenerWaiter *w)
{
    xtlslistener *l = w->Listener;
    bool mine;
    {
        TuzSpinGuard guard(&l->Lock);
        mine = tuz::net::acceptWaiterUnlinkLocked(l, w);
    }
    if (mine)
        waiterSettle(w, nullptr, true);
}

/* ---- TCP listener events ---- */

bool listenerTcpAccept(xnetlistener *, xnetstream *transport, ptr data)
{
    auto *l = static_cast<xtlslistener *>(data);
    /* The accept came with a slot of the bound. */
    if (!listenerAdmits(l)) {
        slotRelease(l);
        count(l->Rejected);
        return false;
    }
    count(l->Handshakes);
    ListenerConn *c = connCreate(l);
    xtlsstream *s = nullptr;
    bool made = false;
    if (c && l->Policy) {
        const xtlsstreamownershipv1 *policy = listenerStreamPolicy(l->StreamEvents.Read != nullptr);
        made = streamAcceptCore(transport, &l->Tls, &l->StreamConfig, &policy->Events, c, policy, &s);
    } else if (c) {
        made = streamAcceptCore(transport, &l->Tls, &l->StreamConfig, &l->StreamEvents, l->Data, nullptr, &s);
    }
    if (!made) {
        xerror *e = tuzTakeError();
        if (c) {
            c->Active = false;
            handshakeEnd(l);
        } else {
            slotRelease(l);
        }
        count(l->Rejected);
        reportHandshakeError(l, e);
        tuzErrorFree(e);
        if (c)
            connRelease(c);
        return false;
    }
    c->Stream = s;
    c->HoldsStream = true;
    c->Admitted = tuzTimer();
    s->OpenHook = connOpened;
    s->CloseHook = connClosed;
    if (l->HelloTimeout)
        s->HelloHook = connHello;
    s->HookData = c;
    bool rejected, arm = false;
    {
        TuzSpinGuard guard(&l->Lock);
        rejected = !listenerAdmits(l);
        if (!rejected) {
            c->Next = l->HandshakeHead;
            if (c->Next)
                c->Next->Prev = c;
            l->HandshakeHead = c;
            c->InList = true;
            if (l->HelloTimeout) {
                silentAppendLocked(l, c);
                arm = !l->SweepArmed;
                l->SweepArmed = true;
            }
        }
    }
    if (arm)
        sweepSchedule(l);
    if (rejected) {
        TuzErrorAside aside;
        tuzTlsStreamAbort(s);
    }
    return true;
}

void listenerTcpError(xnetlistener *, const xerror *error, ptr data)
{
    auto *l = static_cast<xtlslistener *>(data);
    {
        TuzSpinGuard guard(&l->Lock);
        if (!l->StartFinished && !l->FirstError && error)
            l->FirstError = tuzErrorRef(error);
    }
    if (l->Events.Error)
        l->Events.Error(l, error, eventData(l));
}

void listenerTcpClose(xnetlistener *, ptr data)
{
    auto *l = static_cast<xtlslistener *>(data);
    bool finished;
    xnetlistener *tcp;
    {
        TuzSpinGuard guard(&l->Lock);
        l->TcpClosed = true;
        finished = l->StartFinished;
        tcp = l->Tcp;
        l->Tcp = nullptr;
    }
    l->State.store(XTLS_LISTENER_CLOSED, std::memory_order_release);
    listenerCleanUp(l);
    listenerSweepStop(l);
    if (!finished)
        return; /* the start undoes itself */
    if (l->Events.Close)
        l->Events.Close(l, eventData(l));
    tuzNetListenerDestroy(tcp);
    if (l->OwnHeld) {
        l->OwnHeld = false;
        listenerOwnedLeave(l);
        listenerRelease(l);
    }
}

/* ---- closing ---- */

void listenerSweepStop(xtlslistener *l)
{
    uint64_t id;
    {
        TuzSpinGuard guard(&l->Lock);
        id = l->SweepTimer;
    }
    TuzErrorAside aside;
    if (id)
        tuzNetEngineTimerCancel(l->Engine, id);
}

tuz::net::AcceptBound listenerBound(xtlslistener *l) { return tuz::net::AcceptBound{boundReserve, boundRelease, l}; }

void listenerCleanUp(xtlslistener *l)
{
    /* Connections in handshake stay listed until their Close; the mark
     * keeps a second pass from aborting one twice. */
    for (;;) {
        xtlsstream *batch[kBatch];
        size_t n = 0;
        {
            TuzSpinGuard guard(&l->Lock);
            for (ListenerConn *c = l->HandshakeHead; c && n < kBatch; c = c->Next)
                if (!c->Aborting && c->HoldsStream && streamRetain(c->Stream)) {
                    c->Aborting = true;
                    batch[n++] = c->Stream;
                }
        }
        for (size_t i = 0; i < n; i++)
            streamDrop(batch[i]);
        if (n < kBatch)
            break;
    }
    for (;;) {
        xtlsstream *batch[kBatch];
        size_t n = 0;
        {
            TuzSpinGuard guard(&l->Lock);
            while (n < kBatch && l->QueueHead)
                batch[n++] = queuePopLocked(l);
        }
        for (size_t i = 0; i < n; i++)
            streamDrop(batch[i]);
        if (n < kBatch)
            break;
    }
    serveWaiters(l);
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

xtlsstream *tuzTlsListenerAccept(xtlslistener *l)
{
    if (!l)
        return argumentError(kAccept, "TLS listener is null"), nullptr;
    ListenerPin pin(l);
    if (!pin)
        return nullptr;
    if (l->Push) {
        raise(XERR_STATE, XTLS_ERROR_STATE, kAccept, "TLS listener is configured for push callbacks");
        return nullptr;
    }
    TuzSpinGuard guard(&l->Lock);
    if (l->WaitHead) {
        raise(XERR_STATE, XTLS_ERROR_STATE, kAccept, "TLS listener already has an asynchronous accept consumer");
        return nullptr;
    }
    return listenerState(l) == XTLS_LISTENER_OPEN ? queuePopLocked(l) : nullptr;
}

xfuture *tuzTlsListenerAcceptAsync(xtlslistener *l)
{
    ListenerPin pin(l);
    if (!pin)
        return nullptr;
    if (l->Push) {
        raise(XERR_STATE, XTLS_ERROR_STATE, kAccept, "TLS listener accept Future requires no Accept callback");
        return nullptr;
    }
    auto *w = static_cast<ListenerWaiter *>(tuzCalloc(1, sizeof(ListenerWaiter)));
    if (!w)
        return nullptr;
    new (w) ListenerWaiter();
    xfuture *future = nullptr;
    w->Promise = tuzPromiseCreate(&future, nullptr);
    if (!w->Promise || !listenerRetain(l)) {
        if (w->Promise) {
            tuzPromiseRelease(w->Promise);
            tuzFutureRelease(future);
            tuzRaiseState();
        }
        w->~ListenerWaiter();
        tuzFree(w);
        return nullptr;
    }
    w->Refs = 1;
    w->Listener = l;
    /* The producer binding and the cancel watch each hold the waiter. */
    tuzOwnershipRefRetain(&w->Refs);
    if (!tuzPromiseProducerBindTakeV1(w->Promise, tuzownershipref{w, waiterOwnershipOps()},
                                      tuzTlsListenerFutureProducerPolicyV1Get()))
        waiterRelease(w);
    /* Nobody holds the future yet: the token cannot fire before the waiter
     * is listed. */
    tuzOwnershipRefRetain(&w->Refs);
    xcancel *token = tuzPromiseCancelToken(w->Promise);
    w->Watch = token ? tuzCancelWatchOwnedV1(token, w, tuzTlsListenerFutureCancelPolicyV1Get()) : nullptr;
    tuzCancelDestroy(token);
    if (!w->Watch) {
        waiterRelease(w);
        xerror *e = tuzTakeError();
        waiterSettle(w, nullptr, false);
        tuzFutureRelease(future);
        tuzSetErrorTake(e);
        return nullptr;
    }
    bool queued = false;
    xtlsstream *ready = nullptr;
    {
        TuzSpinGuard guard(&l->Lock);
        if (listenerAdmits(l)) {
            if (!l->WaitHead && l->QueueHead) {
                ready = queuePopLocked(l);
            } else {
                tuz::net::acceptWaiterPushLocked(l, w);
                queued = true;
            }
        }
    }
    if (!queued)
        waiterSettle(w, ready, false);
    else
        serveWaiters(l);
    return future;
}

const xfuturepayloadownershipv1 *tuzTlsListenerFutureStreamPayloadPolicyV1Get(void)
{
    static constexpr xfuturepayloadownershipv1 kPayload = {
        .size = sizeof(xfuturepayloadownershipv1),
        .Drop = streamValueDrop,
        .Trace = streamValueTrace,
    };
    return &kPayload;
}

}  // extern "C"
