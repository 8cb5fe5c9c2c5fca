/* Internal half of the TCP server: the server record with its bindings (one
 * per listener) and endpoint addresses, the accept waiters of the pull
 * mode, and the steps shared by the start, the listener event handlers,
 * closing, retirement (server.cpp) and the collector views
 * (server_ownership.cpp). */
#ifndef TUZ_NET_SERVER_INTERNAL_H
#define TUZ_NET_SERVER_INTERNAL_H

#include <tuz/tcp_server.h>

#include <atomic>

#include "core/spin_internal.h"
#include "net/engine_internal.h"

struct xnetserverwaiter {
    volatile int32_t Refs; /* the list or settler, the promise's producer binding, the cancel watch */
    std::atomic<bool> Settled;
    bool InList;
    xnetserver *Server;
    xpromise *Promise;
    xcancelwatch *Watch;
    xnetserverwaiter *Next;
};

struct xnetserverbinding {
    xnetserver *Server;
    xnetlistener *Listener; /* the server's reference until retirement */
    xnetworker *Worker;
    xnetpostnode DropPost;
    size_t Endpoint;
    bool ClosedCounted;
    std::atomic<bool> Live;
    std::atomic<bool> DropPosted;
    bool HoldsServer;
};

struct xnetserver {
    volatile int32_t RefCount; /* the caller, the runtime slot, each binding, each waiter, a preparation */
    std::atomic<uint32_t> Gate; /* public entries; 1 during the start */
    std::atomic<uint32_t> LiveBindings;
    std::atomic<uint32_t> PendingDrops;
    std::atomic<uint32_t> State;
    std::atomic<bool> Retired;
    std::atomic<bool> PreparePosted;
    std::atomic<const void *> Claim;
    std::atomic<uint64_t> Accepted;
    std::atomic<uint64_t> Rejected;
    std::atomic<uint64_t> Errors;
    std::atomic<uint64_t> ClosedListeners;
    std::atomic<uint32_t> QueuedAccepts;
    std::atomic<uint32_t> PeakQueuedAccepts;
    std::atomic<uint32_t> AcceptWaiters;
    volatile uint32_t LifeLock;   /* bindings, first error, start and close flags */
    volatile uint32_t AcceptLock; /* queue and waiters */
    xnetengine *Engine;
    xnetserverevents Events;
    ptr Data;
    xnetstreamevents StreamEvents;
    bool HasStreamEvents;
    xnetserverbinding *Bindings;
    xnetaddr *Endpoints;
    size_t EndpointCount;
    size_t ListenerCount;
    size_t ListenersCreated;
    uint32_t QueueLimit;
    xnetstream *QueueHead;
    xnetstream *QueueTail;
    xnetserverwaiter *WaitHead;
    xnetserverwaiter *WaitTail;
    xerror *FirstError;
    bool StartDone;
    bool Opened;
    bool EngineHeld;
    bool SlotAttached;
    xnetruntimeslot Slot;
    xnetpostnode PreparePost;
};

TUZ_BEGIN_DECLS

/* The busy gate: false (STATE) when refuseClaimed and a plan claimed the
 * server; leaving the last entry runs the retirement check. */
bool tuzNetServerEnter(xnetserver *server, bool refuseClaimed);
void tuzNetServerLeave(xnetserver *server);
void tuzNetServerFailStart(xnetserver *server, const xerror *error);
void tuzNetServerDropQueue(xnetserver *server);
void tuzNetServerCloseListeners(xnetserver *server);
void tuzNetServerServeWaiters(xnetserver *server);
bool tuzNetServerOfferWaiter(xnetserver *server, xnetstream *stream);
void tuzNetServerFinishClose(xnetserver *server);
void tuzNetServerRetire(xnetserver *server);
void tuzNetServerWaiterSettle(xnetserverwaiter *waiter, xnetstream *stream, bool cancelled);
xnetstream *tuzNetServerAcceptWaitCore(xnetserver *server, double deadline, xcancel *cancel);

bool tuzNetServerOnAccept(xnetlistener *listener, xnetstream *stream, ptr binding);
void tuzNetServerOnError(xnetlistener *listener, const xerror *error, ptr binding);
void tuzNetServerOnClose(xnetlistener *listener, ptr binding);
void tuzNetServerOnDrop(ptr binding);
void tuzNetServerBindingDropTask(xnetworker *worker, ptr binding);

/* References of the server and its waiters. */
void tuzNetServerRetain(xnetserver *server);
void tuzNetServerRelease(xnetserver *server);
void tuzNetServerWaiterRelease(xnetserverwaiter *waiter);
tuzownershipref tuzNetServerWaiterOwnership(const xnetserverwaiter *waiter);
/* The cancel watch's notification: a listed waiter settles CANCELLED. */
void tuzNetServerWaiterCancelled(xnetserverwaiter *waiter);
/* Whether the server's counts are quiet enough to be certified. */
bool tuzNetServerQuiet(const xnetserver *server);

TUZ_END_DECLS

#endif
