/* Internal half of the UDP object: the object record with its receive
 * slots carved from the same allocation, the owned packet record, the
 * admission and worker-hold guards, and the steps the lifecycle, receive
 * and ownership sources share. Everything here runs on the UDP's worker
 * unless its comment says otherwise. */
#ifndef TUZ_NET_UDP_INTERNAL_H
#define TUZ_NET_UDP_INTERNAL_H

#include <tuz/udp.h>

#include <atomic>

#include "core/spin_internal.h"
#include "net/engine_internal.h"

struct xnetudppacket {
    volatile int32_t RefCount;
    uint32_t Flags; /* XNET_UDP_MESSAGE_TRUNCATED */
    xnetudppacket *Next; /* the pull queue's link, not an ownership edge */
    xnetaddr Remote;
    xnetdgrammeta Meta;
    size_t Size;
    /* the payload follows */
};

namespace tuz::net {

struct UdpRecvSlot {
    xnetcompletion Completion; /* first: the port event's User */
    xnetudp *Udp;
    xnetbuf Buffer;
    uint64_t Operation;
    bool InFlight;
    bool Prepared;
};

/* One datagram in the send queue, from the worker's node cache; the payload
 * of a copy, the control and a vector's tables follow it in one node. */
struct UdpSendRecord {
    UdpSendRecord *Prev;
    UdpSendRecord *Next; /* also the chain link before the hand-over */
    xnetudp *Udp;        /* a reference */
    const uint8_t *Data;
    size_t Size;
    size_t Alloc; /* node bytes */
    xnetreleaseproc Release; /* caller's payload, run once when it leaves */
    ptr Context;
    void *Owner;  /* retained xnetbytes or packet of a slice */
    xnetspan *Spans;      /* vector: the slices ... */
    xnetbytes **Owners;   /* ... and the blocks they retain */
    uint32_t SpanCount;
    uint32_t Slot;
    uint8_t Kind;
    bool HasRemote;
    bool HasControl;
    bool InFlight;
    xnetaddr Remote;
    xnetdgramcontrol Control;
};

/* Record kinds. */
constexpr uint8_t kUdpSendCopy = 1;
constexpr uint8_t kUdpSendTaken = 2;
constexpr uint8_t kUdpSendRef = 3;
constexpr uint8_t kUdpSendBytes = 4;
constexpr uint8_t kUdpSendPacket = 5;
constexpr uint8_t kUdpSendVector = 6;

/* One submission in flight on a completion port. */
struct UdpSendSlot {
    xnetcompletion Completion; /* first: the port event's User */
    xnetudp *Udp;
    UdpSendRecord *Record;
    uint64_t Operation;
};

struct UdpWait;

/* Task word bits. */
constexpr uint32_t kUdpTaskQueued = 0x80000000u;
constexpr uint32_t kUdpTaskOpen = 0x1u;
constexpr uint32_t kUdpTaskClose = 0x2u;
constexpr uint32_t kUdpTaskAbort = 0x4u;
constexpr uint32_t kUdpTaskFinish = 0x8u;

/* Retire word bits. */
constexpr uint32_t kUdpDetached = 0x1u;
constexpr uint32_t kUdpCleared = 0x2u;

/* Admission word once sealed. */
constexpr int32_t kUdpSealed = -1;

/* Peaks only ever rise. */
template <class T>
inline void raisePeak(std::atomic<T> &peak, T value)
{
    T seen = peak.load(std::memory_order_relaxed);
    while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_acq_rel,
                                                       std::memory_order_relaxed)) {
    }
}

}  // namespace tuz::net

struct xnetudp {
    volatile int32_t RefCount; /* caller, registration, each task post */
    std::atomic<uint32_t> State;
    std::atomic<ptr> Data;

    xnetengine *Engine;
    xnetworker *Worker;
    xnetport *Port;
    xnetsocket *Socket; /* NULL once closed */
    xnetaddr Local;
    xnetaddr Peer;
    bool Connected;
    bool Completion; /* the worker's port completes operations */
    uint32_t SendControls;
    xnetudpconfig Config;
    xnetudpevents Events;

    /* Requests from any thread. */
    std::atomic<uint32_t> Task;
    xnetpostnode TaskPost;
    std::atomic<bool> CloseRequested;
    std::atomic<bool> CloseLatch;
    std::atomic<bool> AbortFlag;
    std::atomic<uint32_t> ForeignSenders; /* sending calls on foreign threads */
    std::atomic<uint32_t> PostedChains;   /* send chains posted, not yet run */
    std::atomic<uint32_t> ActiveReceives;
    std::atomic<uint32_t> ActiveSends;
    std::atomic<uint32_t> PeakActiveSends;

    /* Statistics. */
    std::atomic<uint64_t> ReceivedPackets;
    std::atomic<uint64_t> ReceivedBytes;
    std::atomic<uint64_t> SentPackets;
    std::atomic<uint64_t> SentBytes;
    std::atomic<uint64_t> Truncated;
    std::atomic<uint64_t> TruncatedDropped;
    std::atomic<uint64_t> DroppedNewest;
    std::atomic<uint64_t> DroppedOldest;
    std::atomic<uint64_t> ReceiveErrors;
    std::atomic<uint64_t> SendErrors;
    std::atomic<uint64_t> SendRejected;
    std::atomic<uint64_t> DatagramErrors;
    std::atomic<uint64_t> DatagramErrorsDropped;
    std::atomic<uint64_t> PathMtuUpdates;
    std::atomic<size_t> PathMtu;
    std::atomic<size_t> QueuedBytes;
    std::atomic<size_t> PeakQueuedBytes;
    std::atomic<size_t> QueuedPackets;
    std::atomic<size_t> PeakQueuedPackets;

    /* Admission, under AdmitLock. */
    volatile uint32_t AdmitLock; /* spin word */
    int32_t Admitted; /* calls inside (the registration counts one); -1 sealed */
    uint32_t Holds;   /* worker callbacks running */
    bool RetirePending;
    bool Detaching;
    std::atomic<const void *> Claim;
    std::atomic<uint32_t> Retire;

    /* Pull queue and waiter counts, under QueueLock. */
    volatile uint32_t QueueLock; /* spin word */
    xnetudppacket *QueueHead;
    xnetudppacket *QueueTail;
    bool QueueClosed;
    std::atomic<size_t> ReceiveQueued;
    std::atomic<size_t> PeakReceiveQueued;
    std::atomic<size_t> ReceiveQueuedBytes;
    std::atomic<size_t> PeakReceiveQueuedBytes;
    std::atomic<size_t> ReceiveWaiters;
    std::atomic<size_t> ErrorWaiters;

    /* The worker's own. */
    xerror *Terminal;
    xnetresult CloseResult;
    bool OpenDelivered;
    bool Closing;
    bool Aborting;
    bool EngineHeld;   /* an engine hold */
    bool EngineRef;    /* the engine reference kept after the hold until retired */
    bool Registered;   /* in the engine's slot list */
    bool SocketEscaped;
    bool Watching;     /* readiness: the socket watch is armed */
    uint32_t WatchInterest;
    uint64_t WatchOperation;
    xnetcompletion WatchCompletion;
    xnetpostnode RetirePost;
    xnetruntimeslot Slot;

    uint32_t SlotCount;
    tuz::net::UdpRecvSlot *Slots; /* carved after the record */

    /* Send queue, the worker's own: records before SendNext are in flight
     * or being written. */
    tuz::net::UdpSendRecord *SendHead;
    tuz::net::UdpSendRecord *SendTail;
    tuz::net::UdpSendRecord *SendNext;
    bool Pumping;
    bool HighWaterSignalled;
    uint32_t SendSlotCount;
    uint32_t SendSlotLast;
    tuz::net::UdpSendSlot *SendSlots; /* completion ports; carved after Slots */

    /* Waits, under QueueLock: readiness waits (writable included) and
     * consuming receives, each in registration order. */
    tuz::net::UdpWait *ReadyHead;
    tuz::net::UdpWait *ReadyTail;
    tuz::net::UdpWait *ConsumeHead;
    tuz::net::UdpWait *ConsumeTail;
    size_t ReadyReceiveWaits;
    std::atomic<bool> ReevaluatePosted;
    xnetpostnode ReevaluatePost;
};

TUZ_BEGIN_DECLS

/* ---- lifecycle (udp.cpp) ---- */
/* Any thread: sets task bits and posts the task once. */
bool tuzNetUdpRequest(xnetudp *udp, uint32_t bits);
/* Leaves a failure on a path that cannot continue: the current error
 * becomes the terminal error; receiveSide picks the counter. */
void tuzNetUdpFail(xnetudp *udp, bool receiveSide);
/* Begins a close or an abort (an abort also overrides a close under way). */
void tuzNetUdpBeginClosing(xnetudp *udp, bool abort);
/* Runs the finish step when nothing is left in flight. */
void tuzNetUdpFinish(xnetudp *udp);
/* Delivers a recoverable error through Error and counts it. */
void tuzNetUdpReport(xnetudp *udp, std::atomic<uint64_t> *counter);
/* Takes / gives back a worker callback hold. */
void tuzNetUdpHold(xnetudp *udp);
void tuzNetUdpHoldDrop(xnetudp *udp);
/* Admission of an API call: needWorker refuses while claimed. */
bool tuzNetUdpAdmit(xnetudp *udp, bool needWorker);
void tuzNetUdpAdmitLeave(xnetudp *udp);

/* ---- receive path (udp_receive.cpp) ---- */
bool tuzNetUdpSlotsPrepare(xnetudp *udp);
/* Submits every idle slot (completion) or arms the watch (readiness). */
bool tuzNetUdpReceiveStart(xnetudp *udp);
/* Cancels what is in flight; the completions still arrive. */
void tuzNetUdpReceiveCancel(xnetudp *udp);
/* Releases the slot buffers (finish step). */
void tuzNetUdpSlotsRelease(xnetudp *udp);
/* Unlinks the oldest queued packet; the caller holds QueueLock and has
 * seen the queue non-empty. */
xnetudppacket *tuzNetUdpQueuePop(xnetudp *udp);
/* Any thread: frees every queued packet (last reference). */
void tuzNetUdpQueueFree(xnetudp *udp);
/* Marks the pull queue closed. */
void tuzNetUdpQueueClose(xnetudp *udp);
/* Readiness: the socket watch's event. */
void tuzNetUdpOnReady(xnetworker *worker, xnetportevent *event, ptr data);

/* ---- send path (udp_send.cpp) ---- */
/* Completion ports: prepares the send slots' completions. */
void tuzNetUdpSendSlotsInit(xnetudp *udp);
/* Runs the pump when records wait and the state lets them go. */
void tuzNetUdpSendPump(xnetudp *udp);
/* Abort: cancels the submissions in flight and drops the unsent records. */
void tuzNetUdpSendAbort(xnetudp *udp);
/* Whether every accepted record has left the queue. */
bool tuzNetUdpSendIdle(const xnetudp *udp);
/* Readiness: the socket watch's interest now (XNET_POLL_… bits). */
uint32_t tuzNetUdpWatchInterest(const xnetudp *udp);
/* Readiness: arms, re-arms or removes the socket watch; false when arming
 * failed (error current). */
bool tuzNetUdpWatchUpdate(xnetudp *udp);

/* ---- waits (udp_wait.cpp) ---- */
/* Serves consuming waits and settles the waits whose condition holds; on a
 * foreign thread one re-evaluation is posted to the worker instead. */
void tuzNetUdpWaitsReevaluate(xnetudp *udp);
/* Whether any wait is registered (under no lock: a hint). */
bool tuzNetUdpWaitsAny(const xnetudp *udp);

/* ---- ownership (udp_ownership.cpp) ---- */
/* Whether the UDP has left its engine's slot list. */
bool tuzNetUdpRetired(const xnetudp *udp);
/* The engine's retire request: READY once detached, BUSY while it still
 * works (posting one abort), ERROR when not registered or refused. */
xnetretireresult tuzNetUdpRetireRequest(xnetudp *udp);
/* Any thread, under AdmitLock: whether detaching may start now. */
bool tuzNetUdpRetireDue(const xnetudp *udp);
/* Detaches from the engine; called once, outside every lock. */
void tuzNetUdpDetach(xnetudp *udp);

TUZ_END_DECLS

#endif
