/* Internal half of the TLS listener: the listener record, the record of one
 * connection from its TCP accept to its stream's Close, the accept waiter,
 * and the steps the object, the connection path and the ownership view
 * share. The spin word guards the four lists, the sweep timer and the close
 * marks; counters are atomics. */
#ifndef TUZ_TLS_LISTENER_INTERNAL_H
#define TUZ_TLS_LISTENER_INTERNAL_H

#include <tuz/cancel.h>
#include <tuz/future.h>
#include <tuz/tls_stream.h>

#include <atomic>

#include "net/engine_internal.h"
#include "net/listener_internal.h"

namespace tuz::tls {

/* One accepted connection. Its one reference is the stream's close hook's,
 * or in the owned form the owned stream's data reference. */
struct ListenerConn {
    std::atomic<int32_t> Refs;
    ListenerConn *Prev, *Next;             /* handshake list */
    ListenerConn *QueuePrev, *QueueNext;   /* accept queue */
    ListenerConn *SilentPrev, *SilentNext; /* waiting for the ClientHello, oldest first */
    xtlslistener *Listener;                /* one reference */
    xtlsstream *Stream;
    double Admitted; /* tuzTimer at the accept */
    xnetpostnode CheckPost; /* the silence check on the stream's worker */
    bool CheckPosted;
    bool HoldsStream; /* the creator's stream reference */
    bool Active;      /* counted in ActiveHandshakes */
    bool InList;
    bool Queued;
    bool Silent;
    bool Aborting; /* a close or a drop collected it already */
};

/* One tuzTlsListenerAcceptAsync. Refs: the creator until listed (then the
 * list, then the settler), the promise's producer binding, the cancel watch. */
struct ListenerWaiter {
    volatile int32_t Refs;
    std::atomic<bool> Settled;
    bool InList;
    xtlslistener *Listener; /* one reference */
    xpromise *Promise;
    xcancelwatch *Watch;
    ListenerWaiter *Next;
};

}  // namespace tuz::tls

struct xtlslistener {
    std::atomic<int32_t> Refs; /* the caller's and the listener's own, released after the TCP Close */
    std::atomic<uint32_t> Pins;
    std::atomic<uint32_t> Retired;
    std::atomic<const void *> ClaimPlan;
    std::atomic<uint32_t> State;

    std::atomic<uint64_t> Handshakes;
    std::atomic<uint64_t> Accepted;
    std::atomic<uint64_t> Rejected;
    std::atomic<uint64_t> HandshakeErrors;
    std::atomic<uint64_t> Dropped;
    std::atomic<uint32_t> Slots; /* of the bound: handshakes and accepts outstanding */
    std::atomic<uint32_t> ActiveHandshakes;
    std::atomic<uint32_t> PeakHandshakes;
    std::atomic<uint32_t> QueuedAccepts;
    std::atomic<uint32_t> PeakQueuedAccepts;
    std::atomic<uint32_t> AcceptWaiters;

    uint32_t Lock;
    xnetengine *Engine;
    xnetlistener *Tcp; /* under Lock; null once its Close came */
    xtlsserverconfig Tls;
    xtlsstreamconfig StreamConfig;
    xtlslistenerevents Events;
    xtlsstreamevents StreamEvents;
    bool Push;
    ptr Data;
    uint32_t AcceptQueueLimit;
    uint32_t HandshakeLimit;
    int64_t HelloTimeout; /* ms; 0: none */

    tuz::tls::ListenerConn *HandshakeHead;
    tuz::tls::ListenerConn *SilentHead, *SilentTail;
    bool SweepArmed;       /* under Lock: a sweep timer is pending or running */
    std::atomic<uint32_t> Checks; /* silence checks posted, not yet run */
    uint64_t SweepTimer;   /* under Lock: its id, for the cancel at close */
    uint32_t SweepWorker;  /* the TCP listener's */
    tuz::tls::ListenerConn *QueueHead, *QueueTail;
    tuz::tls::ListenerWaiter *WaitHead, *WaitTail;
    xerror *FirstError; /* a TCP error seen while starting */

    bool StartFinished; /* under Lock */
    bool TcpClosed;     /* under Lock */
    bool OwnHeld;

    /* owned form */
    const xtlslistenerownershipv1 *Policy;
    bool EngineHeld; /* one hold and one reference */
    bool SlotRegistered;
    xnetruntimeslot Slot;
    std::atomic<uint32_t> Collect; /* kListenerCleared, kListenerFinished */
};

namespace tuz::tls {

using Listener = ::xtlslistener;

inline xtlslistenerstate listenerState(const xtlslistener *l)
{
    return (xtlslistenerstate)l->State.load(std::memory_order_acquire);
}
/* OPEN and not quarantined by a collector's claim. */
inline bool listenerAdmits(const xtlslistener *l)
{
    return listenerState(l) == XTLS_LISTENER_OPEN && !l->ClaimPlan.load(std::memory_order_acquire);
}

/* ---- object (tls_listener.cpp) ---- */
bool listenerRetain(xtlslistener *l);
void listenerRelease(xtlslistener *l);
/* The pin of the any-thread calls: null the preset ARGUMENT, retired,
 * claimed or exhausted the preset STATE. */
bool listenerPin(xtlslistener *l);
void listenerUnpin(xtlslistener *l);
class ListenerPin {
public:
    explicit ListenerPin(xtlslistener *l) : l_(l), held_(listenerPin(l)) {}
    ~ListenerPin()
    {
        if (held_)
            listenerUnpin(l_);
    }
    explicit operator bool() const { return held_; }
    ListenerPin(const ListenerPin &) = delete;
    ListenerPin &operator=(const ListenerPin &) = delete;

private:
    xtlslistener *l_;
    bool held_;
};

/* ---- connections, queue and waiters (tls_listener_accept.cpp) ---- */
/* The TCP listener's events with the TLS listener as data. */
bool listenerTcpAccept(xnetlistener *tcp, xnetstream *stream, ptr data);
void listenerTcpError(xnetlistener *tcp, const xerror *error, ptr data);
void listenerTcpClose(xnetlistener *tcp, ptr data);
/* Aborts the connections still in handshake, drops the queue and closes the
 * waiters; every step outside the lock. */
void listenerCleanUp(xtlslistener *l);
/* The bound the TCP listener accepts under: one slot per handshake. */
tuz::net::AcceptBound listenerBound(xtlslistener *l);
/* After the TCP listener's Close: the sweep timer is cancelled (its
 * callback still runs once and drops its reference). */
void listenerSweepStop(xtlslistener *l);
void connRelease(ListenerConn *c);
void waiterRelease(ListenerWaiter *w);
void waiterCancelled(ListenerWaiter *w);
/* The owned accepted streams' events, whose data is the connection record. */
void connDrop(ptr data);

/* ---- ownership (tls_listener_ownership.cpp) ---- */
const tuzownershipops *listenerOwnershipOps();
const tuzownershipops *connOwnershipOps();
const tuzownershipops *waiterOwnershipOps();
const xnetlistenereventsownershipv1 *listenerTcpPolicy();
const xtlsstreamownershipv1 *listenerStreamPolicy(bool push);
/* Owned form at start: the engine hold and slot; false with the error. */
bool listenerOwnedAdopt(xtlslistener *l);
/* The own reference goes: the engine slot is left. */
void listenerOwnedLeave(xtlslistener *l);
/* At the last reference: the owner's Drop, the slot, the engine hold. */
void listenerOwnedRelease(xtlslistener *l);
enum : uint32_t { kListenerCleared = 1, kListenerFinished = 2 };

}  // namespace tuz::tls

#endif
