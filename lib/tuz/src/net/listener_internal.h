/* Internal half of the TCP listener: the listener record with its accept
 * slots, pull queue and accept waiters, and the steps creation, the accept
 * loop on both port kinds, dispatch, delivery, closing and retirement share.
 * Accept, dispatch-completion and close work runs on the listener worker;
 * delivery runs on the accepted stream's worker. */
#ifndef TUZ_NET_LISTENER_INTERNAL_H
#define TUZ_NET_LISTENER_INTERNAL_H

#include <tuz/cancel.h>
#include <tuz/future.h>
#include <tuz/tcp.h>

#include <atomic>

#include "net/engine_internal.h"
#include "net/stream_internal.h"
#include "platform/locks.h"

namespace tuz::net {

/* One accept outstanding on a completion port (or the readiness watch): the
 * port user pointer; a completion must carry the slot's pending id. */
struct AcceptSlot {
    xnetcompletion Completion; /* Data points back at the slot */
    xnetlistener *Listener;
    uint64_t Id; /* 0: free */
};

/* An accept future waiting for a stream; queued on the listener. */
struct AcceptWaiter {
    AcceptWaiter *Next;
    bool InList;
    xnetlistener *Listener; /* one reference */
    xpromise *Promise;
    xcancelwatch *Watch;
};

/* A bound its owner puts in front of accepting: every accept outstanding
 * or attempted holds one of the owner's slots, given back when it yields
 * no connection (a delivered one's slot passes to the owner's Accept). A
 * refused slot pauses accepting, the connections waiting in the backlog,
 * until the owner calls tuzNetListenerResume. Both procedures run on any
 * thread. */
struct AcceptBound {
    bool (*Reserve)(ptr owner);
    void (*Release)(ptr owner);
    ptr Owner;
};

/* An accepted connection on its way to its stream's worker. */
struct Dispatch {
    xnetpostnode Post;
    xnetlistener *Listener; /* one reference */
    xnetstream *Stream;
    xerror *Error; /* set on the target worker, reported on the listener's */
};

}  // namespace tuz::net

struct xnetlistener {
    xnetruntimeslot Slot;
    std::atomic<const void *> Claim; /* an ownership plan's token */
    std::atomic<uint32_t> Gate;      /* public calls inside; 1 during creation */
    std::atomic<uint32_t> CloseTaskPosted;
    xnetpostnode CloseTask;          /* close-and-retire of an ownership preparation */
    std::atomic<int32_t> RefCount;   /* the caller and the runtime slot */
    std::atomic<uint32_t> State;

    std::atomic<uint64_t> Accepted;
    std::atomic<uint64_t> Rejected;
    std::atomic<uint64_t> Errors;
    std::atomic<uint32_t> ActiveAccepts;
    std::atomic<uint32_t> ActiveDispatches;
    std::atomic<uint32_t> QueuedAccepts;
    std::atomic<uint32_t> PeakQueuedAccepts;
    std::atomic<uint32_t> AcceptWaiters;

    xnetengine *Engine;
    xnetworker *Worker;
    xnetsocket *Socket; /* NULL once closed */
    xnetlistenconfig Config;
    xnetlistenerevents Events;
    bool Push; /* an Accept callback: fixed at creation, read anywhere */
    xnetstreamevents StreamEvents;
    bool HasStreamEvents;
    std::atomic<ptr> Data;
    const xnetlistenereventsownershipv1 *Policy;
    xnetpostnode DropPost;
    std::atomic<uint32_t> DropPending;
    xnetpostnode ClosePost; /* the close request */
    xnetaddr Local;
    bool LocalFixed;     /* bound to one address: every connection's local address */
    bool OptionsInherited; /* accepted sockets come with the stream's options */

    tuz::net::AcceptBound Bound; /* Reserve null: none */
    std::atomic<uint32_t> BoundPaused;  /* a refused slot stopped accepting */
    std::atomic<uint32_t> ResumePosted; /* the resume's post */
    xnetpostnode ResumePost;

    tuz::net::AcceptSlot Watch; /* readiness ports */
    tuz::net::AcceptSlot *Slots;
    uint64_t RetryTimer;
    uint32_t RetryDelay; /* ms; 0: not set */
    uint64_t RoundRobin;

    tuzplatformmutex Lock; /* queue, waiters, Closed */
    xnetstream *QueueHead;
    xnetstream *QueueTail;
    tuz::net::AcceptWaiter *WaitHead;
    tuz::net::AcceptWaiter *WaitTail;

    bool Closed;
    bool WatchRegistered;
    std::atomic<uint32_t> StartPending;
    std::atomic<uint32_t> ShutdownPending; /* the close request's post */
    bool EngineHeld;
    bool SlotAttached;
    std::atomic<uint32_t> Retired;
};

TUZ_BEGIN_DECLS

/* ---- creation, references and queries (listener.cpp) ---- */
bool tuzNetListenConfigCheck(const xnetlistenconfig *config);
xnetlistener *tuzNetListenerCreate(xnetengine *engine, const xnetlistenconfig *config,
                                   const xnetlistenerevents *events, const xnetstreamevents *streamEvents,
                                   ptr data, const xnetlistenereventsownershipv1 *policy,
                                   const tuz::net::AcceptBound *bound = nullptr);
/* Any thread, after a slot of the bound came free: accepting starts again
 * on the worker when the bound had paused it. */
bool tuzNetListenerResume(xnetlistener *listener);
xnetstream *tuzNetListenerAcceptWaitCore(xnetlistener *listener, double deadline, xcancel *cancel);
/* Posts the close-and-retire work to the listener's worker once (true too
 * when it is already pending): an ownership preparation's one step. */
bool tuzNetListenerSchedule(xnetlistener *listener);

/* ---- accepting, dispatch and closing (listener_accept.cpp) ---- */
void tuzNetListenerStart(xnetworker *worker, ptr data);
bool tuzNetListenerArmAccepts(xnetlistener *listener);
bool tuzNetListenerArmWatch(xnetlistener *listener);
void tuzNetListenerComplete(xnetworker *worker, xnetportevent *event, ptr data);
bool tuzNetListenerBackoff(xnetlistener *listener);
void tuzNetListenerRetry(xnetworker *worker, uint64_t id, xnetresult result, ptr data);
void tuzNetListenerDispatch(xnetlistener *listener, xnetsocket *socket, const xnetaddr *remote);
void tuzNetListenerDeliver(xnetworker *worker, ptr data);
void tuzNetListenerDispatchDone(xnetworker *worker, ptr data);
/* Counts the error and hands it (borrowed; NULL when none) to Error. */
void tuzNetListenerReportError(xnetlistener *listener, const xerror *error);
void tuzNetListenerShutdown(xnetworker *worker, ptr data);
void tuzNetListenerFinishClose(xnetlistener *listener);
void tuzNetListenerRetire(xnetlistener *listener);
void tuzNetListenerServeWaiters(xnetlistener *listener);
void tuzNetListenerWaiterSettle(tuz::net::AcceptWaiter *waiter, xnetstream *stream, bool cancelled);
/* The oldest queued stream (its queue reference passes on) or NULL. */
xnetstream *tuzNetListenerPop(xnetlistener *listener);

TUZ_END_DECLS

namespace tuz::net {

inline uint32_t listenerState(const xnetlistener *l) { return l->State.load(std::memory_order_acquire); }
bool listenerRetain(xnetlistener *l);
void listenerRelease(xnetlistener *l);
/* Reports the current error (taken) and starts closing on the worker. */
void listenerFailClose(xnetlistener *l);
/* A slot of the bound for one accept; false pauses accepting. */
bool boundTake(xnetlistener *l);
void boundGive(xnetlistener *l);
/* Detaches the runtime slot and drops the engine hold, each if held. */
void listenerLeaveEngine(xnetlistener *l);
/* OPEN to CLOSING and the shutdown posted; false with the error raised. */
bool listenerCloseRequest(xnetlistener *l);

}  // namespace tuz::net

#endif
