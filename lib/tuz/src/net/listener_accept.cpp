/* The listener's work on its worker: accept slots on completion ports and
 * the readiness watch with non-blocking accepts, each taking a slot of the
 * owner's bound when it has one (accepting pauses while none is free),
 * failure reports and the back-off after resource shortages, dispatch of
 * accepted sockets to their stream workers and the handover there (push
 * callback, accept waiters or the bounded pull queue), closing, the
 * owned-policy drop and retirement. */
#include <tuz/memory.h>

#include "core/error_internal.h"
#include "net/accept_waiters_internal.h"
#include "net/listener_internal.h"
#include "net/net_internal.h"
#include "net/port_internal.h"
#include "net/socket_internal.h"
#include "platform/syserr.h"

using namespace tuz::net;

namespace {

constexpr cstr kAccept = "accept-listener";

xnetport *portOf(const xnetlistener *l) { return l->Worker->Port; }
bool completionPort(const xnetlistener *l) { return portOf(l)->Caps & XNET_PORT_CAP_COMPLETION; }

// Accepts null, which failed accepts may pass. A failed close is dropped from the current error,
// so it can't be mistaken later for the reason an accept failed.
void socketDiscard(xnetsocket *socket)
{
    if (socket && !tuzNetSocketClose(socket))
        tuzClearError();
}

/* Reports the current error (taken) through Error. */
void reportCurrent(xnetlistener *l)
{
    // Taking the error clears it from the thread before user code runs. The Error callback only
    // borrows it, since it is freed as soon as the report returns.
    xerror *e = tuzTakeError();
    tuzNetListenerReportError(l, e);
    if (e)
        tuzErrorFree(e);
}

/* Reports the current error as a failed accept; true for a shortage. */
bool acceptFailed(xnetlistener *l, uint32_t system)
{
    // The system code does two jobs: it goes into the reported error, and it decides the return
    // value. True sends the caller to tuzNetListenerBackoff instead of arming again at once, which
    // would hit the same shortage.
    tuzNetRaiseWin32(XNET_ERROR_LISTENER_ACCEPT, kAccept, "TCP accept failed", system);
    reportCurrent(l);
    return tuz::platform::descriptorShortage(system);
}

bool arm(xnetlistener *l) { return completionPort(l) ? tuzNetListenerArmAccepts(l) : tuzNetListenerArmWatch(l); }

/* A stream made for a connection that never reached its worker. */
void streamUndo(xnetstream *s)
{
    // The socket is closed here and the pointer cleared, so the detach and release that follow
    // find a closed stream without a socket.
    socketDiscard(s->Socket);
    s->Socket = nullptr;
    s->State.store(XNET_STREAM_CLOSED, std::memory_order_release);
    streamDetach(s);
    streamRelease(s);
}

void dropRun(xnetworker *, ptr data)
{
    auto *l = static_cast<xnetlistener *>(data);
    const xnetlistenereventsownershipv1 *p = l->Policy;
    // Data, Events and Policy are emptied before Drop runs, so no later callback can be handed
    // data that the policy has already destroyed. The policy pointer is kept in a local for the
    // call.
    ptr d = l->Data.exchange(nullptr, std::memory_order_acq_rel);
    l->Events = xnetlistenerevents{};
    l->Policy = nullptr;
    p->Drop(d);
    // Cleared only after Drop has returned: tuzNetListenerRetire does nothing while it is set, so
    // this order keeps the listener attached until its data is gone. The last release matches the
    // reference taken in tuzNetListenerFinishClose.
    l->DropPending.store(0, std::memory_order_release);
    tuzNetListenerRetire(l);
    listenerRelease(l);
}

}  // namespace

/* ---- requests and reports ---- */

bool tuz::net::listenerCloseRequest(xnetlistener *l)
{
    uint32_t open = XNET_LISTENER_OPEN;
    // Only the caller that moves OPEN to CLOSING posts the shutdown, because ClosePost is a single
    // node and can't be queued twice. Later requests count as successful.
    if (!l->State.compare_exchange_strong(open, XNET_LISTENER_CLOSING))
        return true;
    l->ShutdownPending.store(1, std::memory_order_release);
    // This reference belongs to the post. tuzNetListenerShutdown releases it, or the failure
    // branch below does when the worker refuses the post.
    l->RefCount.fetch_add(1, std::memory_order_acq_rel);
    if (!tuzNetWorkerPush(l->Worker, &l->ClosePost, tuzNetListenerShutdown, l)) {
        // A refused post is undone completely: the state returns to OPEN, so a later request can
        // try again and tuzNetListenerFinishClose doesn't act on a shutdown that will not run.
        l->ShutdownPending.store(0, std::memory_order_release);
        l->State.store(XNET_LISTENER_OPEN, std::memory_order_release);
        listenerRelease(l);
        tuzNetRaise(XERR_CLOSED, XNET_ERROR_LISTENER_CLOSE, "close-listener", "network worker shutdown is sealed");
        return false;
    }
    return true;
}

void tuz::net::listenerFailClose(xnetlistener *l)
{
    // The cause is reported first, since the close request may raise an error of its own; that
    // second error is cleared.
    reportCurrent(l);
    if (!listenerCloseRequest(l))
        tuzClearError();
}

bool tuz::net::boundTake(xnetlistener *l)
{
    if (!l->Bound.Reserve || l->Bound.Reserve(l->Bound.Owner))
        return true;
    /* Paused first, then one more try: a slot freed in between either shows
     * here or finds the mark and resumes. */
    l->BoundPaused.store(1);
    // A false return leaves BoundPaused set, which is what tuzNetListenerResume looks for. If the
    // retry succeeds after a resume has already seen the mark, the extra post is harmless because
    // resumeRun checks what is already armed.
    if (!l->Bound.Reserve(l->Bound.Owner))
        return false;
    l->BoundPaused.store(0);
    return true;
}

void tuz::net::boundGive(xnetlistener *l)
{
    if (l->Bound.Release)
        l->Bound.Release(l->Bound.Owner);
}

namespace {

void resumeRun(xnetworker *, ptr data)
{
    auto *l = static_cast<xnetlistener *>(data);
    // Cleared before arming, so that a pause met by the arm below can be followed by a new resume
    // post.
    l->ResumePosted.store(0, std::memory_order_release);
    // Completion ports can be armed at any time, since tuzNetListenerArmAccepts skips busy slots.
    // A readiness port has one watch, which must not be registered twice. While a retry timer is
    // pending nothing is armed here, as the timer will do it.
    bool idle = completionPort(l) || !l->WatchRegistered;
    if (listenerState(l) == XNET_LISTENER_OPEN && !l->RetryTimer && idle && !arm(l))
        listenerFailClose(l);
    listenerRelease(l);
}

}  // namespace

bool tuzNetListenerResume(xnetlistener *l)
{
    // The order of the two exchanges matters: without the pause mark, ResumePosted stays
    // untouched. With the mark and a post already pending, the mark is cleared and that one post
    // serves both calls.
    if (!l->BoundPaused.exchange(0) || l->ResumePosted.exchange(1))
        return true;
    l->RefCount.fetch_add(1, std::memory_order_acq_rel);
    if (tuzNetWorkerPush(l->Worker, &l->ResumePost, resumeRun, l))
        return true;
    /* A sealed worker: the listener is closing anyway. */
    l->ResumePosted.store(0, std::memory_order_release);
    listenerRelease(l);
    return false;
}

void tuzNetListenerReportError(xnetlistener *l, const xerror *error)
{
    l->Errors.fetch_add(1, std::memory_order_relaxed);
    if (l->Events.Error)
        l->Events.Error(l, error, l->Data.load(std::memory_order_acquire));
}

/* ---- accepting ---- */

void tuzNetListenerStart(xnetworker *, ptr data)
{
    auto *l = static_cast<xnetlistener *>(data);
    // Cleared first because tuzNetListenerFinishClose returns early while it is set. A listener
    // closed before its start ran would otherwise never finish closing.
    l->StartPending.store(0, std::memory_order_release);
    if (listenerState(l) != XNET_LISTENER_OPEN) {
        tuzNetListenerFinishClose(l);
        return;
    }
    if (!arm(l))
        listenerFailClose(l);
}

bool tuzNetListenerArmAccepts(xnetlistener *l)
{
    // Fills every free slot and leaves busy ones alone, so it can be called after each completion.
    // `all` turns false only on a real failure; a refused bound slot keeps it true, so a pause is
    // a success even with nothing armed.
    bool armed = false, all = true;
    for (uint32_t i = 0; i < l->Config.AcceptConcurrency; i++) {
        AcceptSlot *slot = &l->Slots[i];
        if (slot->Id)
            continue;
        if (!boundTake(l))
            break; /* the owner resumes us */
        uint64_t id = tuzNetWorkerOperationId(l->Worker);
        if (!id || !tuzNetPortAccept(portOf(l), l->Socket, id, &slot->Completion)) {
            boundGive(l);
            all = false;
            break;
        }
        // Recorded only once the port has taken the accept, so after a failure the slot still
        // counts as free and is tried again by the next call.
        slot->Id = id;
        l->ActiveAccepts.fetch_add(1, std::memory_order_relaxed);
        armed = true;
    }
    if (all)
        return true;
    // One outstanding accept is enough to keep going. With a concurrency of 4, if slots 0 and 1
    // are armed and slot 2 fails, the error is cleared and the next completion tries the free
    // slots again. False means that nothing is outstanding, with the error left for the caller.
    if (armed || l->ActiveAccepts.load(std::memory_order_relaxed)) {
        tuzClearError();
        return true;
    }
    return false;
}

bool tuzNetListenerArmWatch(xnetlistener *l)
{
    uint64_t id = tuzNetWorkerOperationId(l->Worker);
    if (!id || !tuzNetPortWatch(portOf(l), l->Socket, id, XNET_POLL_READ, &l->Watch.Completion))
        return false;
    // The watch counts as one active accept whatever AcceptConcurrency is, and it holds no bound
    // slot; completeReady takes one for each attempt.
    l->Watch.Id = id;
    l->WatchRegistered = true;
    l->ActiveAccepts.fetch_add(1, std::memory_order_relaxed);
    return true;
}

namespace {

void completeAccept(xnetlistener *l, AcceptSlot *slot, xnetportevent *e)
{
    // A completion must carry the id its slot waits for. On a mismatch the slot and the counters
    // are left as they are, as they may belong to another accept, and the listener is closed.
    if (slot->Id == 0 || slot->Id != e->Id) {
        tuzNetRaise(XERR_INTERNAL, XNET_ERROR_LISTENER_ACCEPT, "complete-accept",
                    "TCP accept completion identity mismatch");
        socketDiscard(e->Accepted);
        e->Accepted = nullptr;
        listenerFailClose(l);
        return;
    }
    // The slot is freed before anything else, so the arm at the end can use it again and the
    // closing check below sees the lowered count.
    slot->Id = 0;
    l->ActiveAccepts.fetch_sub(1, std::memory_order_relaxed);
    // Accepts cancelled by the shutdown arrive here. Any connection they carry is dropped, their
    // bound slot goes back, and the last one may let the close finish.
    if (listenerState(l) != XNET_LISTENER_OPEN) {
        socketDiscard(e->Accepted);
        e->Accepted = nullptr;
        boundGive(l);
        tuzNetListenerFinishClose(l);
        return;
    }
    bool backoff = false;
    if (e->Result != XNET_RESULT_OK) {
        socketDiscard(e->Accepted);
        e->Accepted = nullptr;
        boundGive(l);
        backoff = acceptFailed(l, e->SystemCode);
    } else {
        // A success resets the back-off, so the next shortage starts from 10 ms again. The bound
        // slot isn't given back here; it travels on with the connection into
        // tuzNetListenerDispatch.
        l->RetryDelay = 10;
        xnetsocket *accepted = e->Accepted;
        e->Accepted = nullptr;
        tuzNetListenerDispatch(l, accepted, &e->Address);
    }
    // Checked again because the reports above may have run the Error callback, which can close the
    // listener.
    if (listenerState(l) != XNET_LISTENER_OPEN) {
        tuzNetListenerFinishClose(l);
        return;
    }
    if (!(backoff ? tuzNetListenerBackoff(l) : tuzNetListenerArmAccepts(l)))
        listenerFailClose(l);
}

void completeReady(xnetlistener *l, const xnetportevent *e)
{
    if (!l->WatchRegistered || e->Id != l->Watch.Id)
        return; /* a watch removed by the close */
    // A watch serves one event: it is marked gone here and registered again at the end if
    // accepting goes on.
    l->WatchRegistered = false;
    l->ActiveAccepts.fetch_sub(1, std::memory_order_relaxed);
    bool failed = false, backoff = false, paused = false;
    // One event takes at most AcceptConcurrency connections. With a limit of 4 and ten waiting,
    // four are dispatched and the other six are left to the watch armed again below. The state is
    // read on each pass, since a dispatch may report an error and so lead to a close.
    for (uint32_t i = 0; i < l->Config.AcceptConcurrency && listenerState(l) == XNET_LISTENER_OPEN; i++) {
        if (!boundTake(l)) {
            paused = true; /* the owner resumes us */
            break;
        }
        xnetsocket *accepted = nullptr;
        xnetaddr remote;
        xnetresult r = tuzNetSocketAccept(l->Socket, &accepted, &remote);
        if (r == XNET_RESULT_OK) {
            l->RetryDelay = 10;
            tuzNetListenerDispatch(l, accepted, &remote);
            continue;
        }
        // The attempt produced no connection, so its bound slot goes back. AGAIN only means the
        // backlog is empty and isn't reported.
        boundGive(l);
        if (r == XNET_RESULT_AGAIN)
            break;
        failed = true;
        backoff = acceptFailed(l, (uint32_t)tuzErrorSystemCode(tuzGetError()));
        break;
    }
    // Looked at after the accept loop, so connections already waiting are still taken. When the
    // loop has already reported a failure, the listener is closed without a second report.
    if (e->Flags & (XNET_PORT_EVENT_ERROR | XNET_PORT_EVENT_HANGUP)) {
        if (!failed) {
            if (e->SystemCode)
                tuzNetRaiseWin32(XNET_ERROR_LISTENER_ACCEPT, kAccept,
                                 "TCP readiness backend reported a listener error", e->SystemCode);
            else
                tuzNetRaise(XERR_IO, XNET_ERROR_LISTENER_ACCEPT, kAccept,
                            "TCP readiness backend reported a listener error");
            listenerFailClose(l);
        } else if (!listenerCloseRequest(l)) {
            tuzClearError();
        }
        tuzNetListenerFinishClose(l);
        return;
    }
    if (listenerState(l) != XNET_LISTENER_OPEN) {
        tuzNetListenerFinishClose(l);
        return;
    }
    // Without a free slot the watch stays unregistered, because waiting connections would wake the
    // worker with nothing it may accept. resumeRun registers it again.
    if (paused)
        return;
    if (!(backoff ? tuzNetListenerBackoff(l) : tuzNetListenerArmWatch(l)))
        listenerFailClose(l);
}

}  // namespace

void tuzNetListenerComplete(xnetworker *, xnetportevent *event, ptr data)
{
    auto *slot = static_cast<AcceptSlot *>(data);
    // The port's user pointer is a slot on both port kinds, either one of Slots or the embedded
    // Watch, and leads back to the listener.
    xnetlistener *l = slot->Listener;
    if (event->Type == XNET_PORT_EVENT_ACCEPT)
        completeAccept(l, slot, event);
    else if (event->Type == XNET_PORT_EVENT_READY)
        completeReady(l, event);
}

bool tuzNetListenerBackoff(xnetlistener *l)
{
    // One timer serves the whole listener, so several slots failing in the same shortage neither
    // stack timers nor double the delay more than once.
    if (l->RetryTimer)
        return true;
    uint32_t delay = l->RetryDelay ? l->RetryDelay : 10;
    // The timer holds a reference until tuzNetListenerRetry releases it. If scheduling fails it is
    // released here, and the caller closes the listener.
    l->RefCount.fetch_add(1, std::memory_order_acq_rel);
    uint64_t id = tuzNetEngineSchedule(l->Engine, l->Worker->Index, delay, tuzNetListenerRetry, l);
    if (!id) {
        listenerRelease(l);
        return false;
    }
    if (!tuzNetWorkerTimerAdopt(l->Worker, id, tuzNetListenerRuntimeOwnershipV1Get()))
        tuzClearError();
    l->RetryTimer = id;
    // Stores the delay for the next shortage. Repeated failures wait 10, 20, 40, 80, 160, 320, 640
    // and then 1000 ms: 320 is below 500 and doubles, while 640 isn't and goes to the ceiling.
    l->RetryDelay = delay < 500 ? delay * 2 : 1000;
    return true;
}

void tuzNetListenerRetry(xnetworker *, uint64_t id, xnetresult result, ptr data)
{
    auto *l = static_cast<xnetlistener *>(data);
    if (l->RetryTimer == id)
        l->RetryTimer = 0;
    // Any result other than OK arms nothing and only gives back the timer's reference.
    if (result == XNET_RESULT_OK && listenerState(l) == XNET_LISTENER_OPEN && !arm(l))
        listenerFailClose(l);
    listenerRelease(l);
}

/* ---- dispatch and delivery ---- */

void tuzNetListenerDispatch(xnetlistener *l, xnetsocket *socket, const xnetaddr *remote)
{
    xnetengine *e = l->Engine;
    xnetworker *target = l->Worker;
    // The counter is used before it grows: with three workers, connections go to workers 0, 1, 2
    // and then 0 again. Other distributions keep the stream on the listener's worker.
    if (l->Config.Distribution == XNET_ACCEPT_ROUND_ROBIN)
        target = &e->Workers[l->RoundRobin++ % e->WorkerCount];
    xnetstream *s = nullptr;
    // Sockets that inherit the options skip setting them. If setting them fails, s stays null and
    // shares the cleanup path for a failed allocation.
    if (l->OptionsInherited || tuzNetStreamSocketOptions(socket, &l->Config.Stream))
        s = tuzNetStreamAlloc(e, target, socket, &l->Config.Stream,
                              l->HasStreamEvents ? &l->StreamEvents : nullptr, nullptr);
    if (!s) {
        {
            // The creation error is put aside during the cleanup, whose helpers clear the current
            // error, and is current again when the scope ends for reportCurrent to take.
            TuzErrorAside aside;
            socketDiscard(socket);
            boundGive(l);
        }
        reportCurrent(l);
        return;
    }
    s->Remote = *remote;
    auto *d = static_cast<Dispatch *>(tuzNetWorkerNodeAlloc(l->Worker, sizeof(Dispatch)));
    if (!d) {
        {
            TuzErrorAside aside;
            streamUndo(s);
            boundGive(l);
        }
        reportCurrent(l);
        return;
    }
    // Reference and count are taken before the post, since delivery may run on another thread
    // before this function returns. The count keeps tuzNetListenerFinishClose from completing
    // while the connection is on its way.
    l->RefCount.fetch_add(1, std::memory_order_acq_rel);
    l->ActiveDispatches.fetch_add(1, std::memory_order_relaxed);
    d->Listener = l;
    d->Stream = s;
    if (!tuzNetEnginePostNative(e, target->Index, tuzNetListenerDeliver, d)) {
        l->ActiveDispatches.fetch_sub(1, std::memory_order_relaxed);
        // The node came from the listener worker's allocator and is returned to the same worker,
        // here as in tuzNetListenerDispatchDone.
        tuzNetWorkerNodeFree(l->Worker, d, sizeof(Dispatch));
        listenerRelease(l);
        {
            TuzErrorAside aside;
            streamUndo(s);
            boundGive(l);
        }
        reportCurrent(l);
    }
}

namespace {

/* A listener bound to one address knows every connection's local address;
 * a wildcard one asks the kernel which address the peer reached. */
bool streamLocal(const xnetlistener *l, xnetstream *s)
{
    if (!l->LocalFixed)
        return tuzNetSocketLocal(s->Socket, &s->Local);
    s->Local = l->Local;
    return true;
}

/* Under the lock: the oldest queued stream, unlinked, or NULL. */
xnetstream *queuePopLocked(xnetlistener *l)
{
    xnetstream *s = l->QueueHead;
    if (!s)
        return nullptr;
    l->QueueHead = s->AcceptNext;
    if (!l->QueueHead)
        l->QueueTail = nullptr;
    s->AcceptNext = nullptr;
    l->QueuedAccepts.fetch_sub(1, std::memory_order_relaxed);
    return s;
}

/* Pull mode: the oldest waiter takes the stream, else the queue while there
 * is room. 1 queued or given to a waiter, 0 refused. */
bool pullTake(xnetlistener *l, xnetstream *s)
{
    AcceptWaiter *w = nullptr;
    {
        TuzPlatformLockGuard guard(&l->Lock);
        if (listenerState(l) != XNET_LISTENER_OPEN || l->Closed)
            return false;
        // A waiter gets the stream directly, without using queue room. It is only unlinked under
        // the lock; the promise is settled after the lock is released.
        if (l->WaitHead) {
            w = acceptWaiterPopLocked(l);
        } else {
            uint32_t queued = l->QueuedAccepts.load(std::memory_order_relaxed);
            // With a limit of 2 and two streams queued, the third is refused;
            // tuzNetListenerDeliver then counts it as rejected and aborts it.
            if (queued >= l->Config.AcceptQueueLimit)
                return false;
            s->AcceptNext = nullptr;
            if (l->QueueTail)
                l->QueueTail->AcceptNext = s;
            else
                l->QueueHead = s;
            l->QueueTail = s;
            // A plain store loses no update, because the count changes under the lock.
            l->QueuedAccepts.store(queued + 1, std::memory_order_relaxed);
            if (queued + 1 > l->PeakQueuedAccepts.load(std::memory_order_relaxed))
                l->PeakQueuedAccepts.store(queued + 1, std::memory_order_relaxed);
        }
    }
    if (w) {
        /* The future takes the reference; refused, the stream is aborted. */
        s->RefCount.fetch_add(1, std::memory_order_acq_rel);
        tuzNetListenerWaiterSettle(w, s, false);
        streamRelease(s);
    }
    return true;
}

}  // namespace

void tuzNetListenerDeliver(xnetworker *worker, ptr data)
{
    auto *d = static_cast<Dispatch *>(data);
    xnetlistener *l = d->Listener;
    xnetstream *s = d->Stream;
    bool open = listenerState(l) == XNET_LISTENER_OPEN;
    // `counted` tells whether a stream that isn't taken is a rejection. Arriving at a closing
    // listener or failing setup isn't, so Rejected grows only when the callback or the pull queue
    // refuses.
    bool counted = open, taken = false;
    if (!open)
        boundGive(l); /* no Accept takes the slot */
    {
        StreamNest nest(s);
        if (open) {
            // The buffers come from the pool of the stream's own worker, which is why they are set
            // up here and not during dispatch.
            s->BuffersReady = tuzNetBufInit(&s->Input, worker->Pool) && tuzNetBufInit(&s->Output, worker->Pool);
            if (!s->BuffersReady || !streamLocal(l, s)) {
                // The error travels back in the dispatch, so the Error callback for it runs on the
                // listener's worker.
                d->Error = tuzTakeError();
                counted = false;
                boundGive(l);
            } else {
                // Published with release order after streamLocal has written the address, so a
                // thread that sees the flag can read Local. The stream is then opened before the
                // Accept callback gets it.
                s->LocalPublished.store(1, std::memory_order_release);
                s->State.store(XNET_STREAM_OPEN, std::memory_order_release);
                if (l->Push) {
                    // No bound slot is given back here, whatever the callback answers: the slot
                    // passes to the owner together with the stream.
                    taken = l->Events.Accept(l, s, l->Data.load(std::memory_order_acquire));
                } else {
                    taken = pullTake(l, s);
                    boundGive(l); /* the bound covers push owners only */
                }
            }
        }
        if (taken) {
            l->Accepted.fetch_add(1, std::memory_order_relaxed);
            // The Accept callback, or a consumer who got the stream from the queue, may already
            // have closed it. Open is delivered at most once, and only for a stream still open.
            if (!s->CloseRequested.load() && !s->AbortRequested.load() && !s->OpenDelivered &&
                streamState(s) == XNET_STREAM_OPEN) {
                s->OpenDelivered = true;
                if (s->Events.Open)
                    s->Events.Open(s, s->Data.load(std::memory_order_acquire));
            }
            streamWaitsEvaluate(s);
            if (!l->Push)
                tuzNetListenerServeWaiters(l);
            // Everything is checked again, since Open and the waiters run outside code that may
            // close the stream. The state is read once more after the pump, which can end the
            // stream itself.
            if (streamState(s) == XNET_STREAM_OPEN && !s->CloseRequested.load() && !s->AbortRequested.load()) {
                streamSendPump(s);
                if (streamState(s) == XNET_STREAM_OPEN)
                    streamReadArm(s);
            }
        } else {
            if (counted)
                l->Rejected.fetch_add(1, std::memory_order_relaxed);
            // Callbacks and data are detached before the abort, so the user hears nothing more
            // about a stream that was never taken.
            s->Events = xnetstreamevents{};
            s->HasRead.store(false, std::memory_order_relaxed);
            s->Data.store(nullptr, std::memory_order_release);
            tuzNetStreamCloseWith(s, true);
            streamRelease(s);
        }
    }
    // If the listener's worker takes no more posts, the completion runs here instead; otherwise
    // the dispatch count and reference would remain and the close could never finish.
    if (!tuzNetWorkerPush(l->Worker, &d->Post, tuzNetListenerDispatchDone, d))
        tuzNetListenerDispatchDone(l->Worker, d);
}

void tuzNetListenerDispatchDone(xnetworker *, ptr data)
{
    auto *d = static_cast<Dispatch *>(data);
    xnetlistener *l = d->Listener;
    if (d->Error) {
        tuzNetListenerReportError(l, d->Error);
        tuzErrorFree(d->Error);
    }
    // Lowered before tuzNetListenerFinishClose, which returns while any dispatch is active. The
    // dispatch's reference is released last because the listener is used up to that point.
    l->ActiveDispatches.fetch_sub(1, std::memory_order_relaxed);
    if (listenerState(l) == XNET_LISTENER_CLOSING)
        tuzNetListenerFinishClose(l);
    tuzNetWorkerNodeFree(l->Worker, d, sizeof(Dispatch));
    listenerRelease(l);
}

/* ---- pull queue and waiters ---- */

xnetstream *tuzNetListenerPop(xnetlistener *l)
{
    TuzPlatformLockGuard guard(&l->Lock);
    return queuePopLocked(l);
}

void tuzNetListenerServeWaiters(xnetlistener *l)
{
    acceptWaitersServe<TuzPlatformLockGuard>(
        l, &l->Lock, [l] { return listenerState(l) == XNET_LISTENER_OPEN && !l->Closed; },
        [l] { return queuePopLocked(l); }, [](AcceptWaiter *w, xnetstream *s) { tuzNetListenerWaiterSettle(w, s, false); });
}

void tuzNetListenerWaiterSettle(AcceptWaiter *w, xnetstream *s, bool cancelled)
{
    // The cancel watch is removed before the waiter is freed at the end. This function consumes
    // the waiter, including its promise and listener references.
    if (w->Watch && !tuzCancelWatchRemove(w->Watch))
        tuzClearError();
    w->Watch = nullptr;
    if (s) {
        // On success the future takes over the stream reference. If the promise refuses, nobody
        // would own the stream, so it is aborted and that reference released here.
        if (!tuzPromiseResolveOwnedPolicyV1(w->Promise, s, tuzNetTcpFutureStreamPayloadPolicyV1Get())) {
            tuzClearError();
            if (!tuzNetStreamAbort(s))
                tuzClearError();
            streamRelease(s);
        }
    } else if (cancelled) {
        if (!tuzPromiseCancel(w->Promise))
            tuzClearError();
    } else if (!tuzPromiseClose(w->Promise)) {
        tuzClearError();
    }
    tuzPromiseRelease(w->Promise);
    if (w->Listener)
        listenerRelease(w->Listener);
    tuzFree(w);
}

/* ---- closing and retirement ---- */

void tuzNetListenerShutdown(xnetworker *, ptr data)
{
    auto *l = static_cast<xnetlistener *>(data);
    // The timer's reference isn't released here; that is left to tuzNetListenerRetry.
    if (l->RetryTimer && !tuzNetEngineTimerCancelAny(l->Engine, l->RetryTimer))
        tuzClearError();
    xnetstream *queue;
    {
        TuzPlatformLockGuard guard(&l->Lock);
        // The whole queue is unhooked under the lock and aborted outside it, so closing streams
        // doesn't run with the lock held.
        queue = l->QueueHead;
        l->QueueHead = l->QueueTail = nullptr;
        l->QueuedAccepts.store(0, std::memory_order_relaxed);
    }
    while (xnetstream *s = queue) {
        // The next link is read first, because the release at the end of the pass may free the
        // stream.
        queue = s->AcceptNext;
        s->AcceptNext = nullptr;
        if (!tuzNetStreamAbort(s))
            tuzClearError();
        streamRelease(s);
    }
    tuzNetListenerServeWaiters(l);
    // A removed watch is counted off at once. An event for it that is already on its way is
    // ignored by completeReady, which checks WatchRegistered.
    if (l->WatchRegistered) {
        if (!tuzNetPortUnwatch(portOf(l), l->Socket))
            tuzClearError();
        l->WatchRegistered = false;
        l->ActiveAccepts.fetch_sub(1, std::memory_order_relaxed);
    }
    // Cancelling only asks for the end of an accept. Slot, count and bound slot are given back
    // when the completion reaches completeAccept.
    for (uint32_t i = 0; i < l->Config.AcceptConcurrency; i++)
        if (l->Slots[i].Id && !tuzNetPortCancel(portOf(l), l->Slots[i].Id))
            tuzClearError();
    l->ShutdownPending.store(0, std::memory_order_release);
    tuzNetListenerFinishClose(l);
    listenerRelease(l);
}

void tuzNetListenerFinishClose(xnetlistener *l)
{
    // Several paths call this, and only the one that finds nothing pending gets through. With two
    // accepts and one dispatch outstanding, the shutdown's call and both completions return here,
    // and the dispatch's completion, if last, finishes the close.
    if (listenerState(l) != XNET_LISTENER_CLOSING || l->StartPending.load() || l->ShutdownPending.load() ||
        l->ActiveAccepts.load(std::memory_order_relaxed) || l->ActiveDispatches.load(std::memory_order_relaxed))
        return;
    socketDiscard(l->Socket);
    l->Socket = nullptr;
    {
        TuzPlatformLockGuard guard(&l->Lock);
        l->Closed = true;
    }
    // The engine hold ends here only if no drop or close task is still to come; otherwise
    // listenerLeaveEngine drops it later.
    if (l->EngineHeld && !l->Policy && !l->CloseTaskPosted.load()) {
        l->EngineHeld = false;
        tuzNetEngineHoldDrop(l->Engine);
    }
    // Set before the Close callback, so the callback sees a closed listener and later calls of
    // this function stop at the first check.
    l->State.store(XNET_LISTENER_CLOSED, std::memory_order_release);
    if (l->Events.Close)
        l->Events.Close(l, l->Data.load(std::memory_order_acquire));
    if (!l->Policy) {
        tuzNetListenerRetire(l);
        return;
    }
    /* Drop runs once the callback stack has returned; a worker that takes no
     * more posts runs it here, since it must run exactly once either way. */
    l->DropPending.store(1, std::memory_order_release);
    // The reference is for dropRun, which releases it whether it runs from the post or directly.
    l->RefCount.fetch_add(1, std::memory_order_acq_rel);
    if (!tuzNetWorkerPush(l->Worker, &l->DropPost, dropRun, l))
        dropRun(l->Worker, l);
}

void tuz::net::listenerLeaveEngine(xnetlistener *l)
{
    // Each flag is cleared before its call, so calling this twice detaches the slot and drops the
    // hold only once.
    if (l->SlotAttached) {
        l->SlotAttached = false;
        if (!tuzNetEngineSlotDetach(l->Engine, &l->Slot, nullptr))
            tuzClearError();
    }
    if (l->EngineHeld) {
        l->EngineHeld = false;
        tuzNetEngineHoldDrop(l->Engine);
    }
}

void tuzNetListenerRetire(xnetlistener *l)
{
    // SlotAttached makes retirement happen once. With a drop pending the call does nothing, and
    // dropRun calls again when it is done.
    if (!l->SlotAttached || l->CloseTaskPosted.load() || l->DropPending.load())
        return;
    listenerLeaveEngine(l);
    l->Retired.store(1, std::memory_order_release);
    // Gives back the runtime slot's reference, which may be the last, so the listener must not be
    // touched after this line.
    tuzNetListenerRuntimeOwnershipV1Get()->Release(l);
}
