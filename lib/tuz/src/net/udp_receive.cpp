/* UDP receive path: receive slots kept in flight on a completion port or
 * one slot read in bounded batches on a readiness port, the delivery of
 * each datagram (counters, truncation policy, push through Receive or one
 * copy into the bounded pull queue under its overflow policy), and the
 * direct pulls any thread makes on that queue. */
#include <tuz/memory.h>

#include <cstring>

#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/udp_internal.h"

using namespace tuz::net;

namespace {

constexpr cstr kReceive = "receive-udp";

// CloseLatch can be up while State still reads OPEN, as in retireRun before it begins closing, so
// both are tested.
bool open(const xnetudp *u)
{
    return u->State.load(std::memory_order_acquire) == XNET_UDP_OPEN &&
           !u->CloseLatch.load(std::memory_order_acquire);
}

bool metaWanted(const xnetudp *u) { return u->Config.ReceiveMeta != 0; }

/* Drops a slot's open reservation without touching the current error. */
void slotCancel(UdpRecvSlot *slot)
{
    if (slot->Buffer.Reserved) {
        TuzErrorAside aside;
        tuzNetBufCancel(&slot->Buffer);
    }
}

// Returns a packet with one reference, which passes to the queue and from there to whoever pulls
// it. The payload starts directly behind the header, where tuzNetUdpPacketData looks for it. Null
// means the allocation failed.
xnetudppacket *packetNew(const uint8_t *data, size_t n, const xnetaddr *remote,
                         const xnetdgrammeta *meta, bool truncated)
{
    auto *p = static_cast<xnetudppacket *>(tuzMalloc(sizeof(xnetudppacket) + n));
    if (!p)
        return nullptr;
    p->RefCount = 1;
    p->Flags = truncated ? XNET_UDP_MESSAGE_TRUNCATED : 0;
    p->Next = nullptr;
    p->Remote = *remote;
    p->Meta = *meta;
    p->Size = n;
    // An empty datagram arrives with a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (n)
        memcpy(p + 1, data, n);
    return p;
}

void packetsRelease(xnetudppacket *list)
{
    while (list) {
        // The link is read before the destroy, which may free the packet. It is also cleared, so a
        // packet someone else still references keeps no stale link.
        xnetudppacket *next = list->Next;
        list->Next = nullptr;
        tuzNetUdpPacketDestroy(list);
        list = next;
    }
}

}  // namespace

xnetudppacket *tuzNetUdpQueuePop(xnetudp *u)
{
    // The queue's reference moves to the caller. Link, tail and both gauges change under the one
    // lock, which is what lets queueSound compare them.
    xnetudppacket *p = u->QueueHead;
    u->QueueHead = p->Next;
    if (!u->QueueHead)
        u->QueueTail = nullptr;
    p->Next = nullptr;
    u->ReceiveQueued.fetch_sub(1, std::memory_order_acq_rel);
    u->ReceiveQueuedBytes.fetch_sub(p->Size, std::memory_order_acq_rel);
    return p;
}

namespace {

/* Pull mode, step 4 to 7 of a delivery. */
void enqueue(xnetudp *u, const uint8_t *data, size_t n, const xnetaddr *remote,
             const xnetdgrammeta *meta, bool truncated)
{
    // The packet is allocated and filled before QueueLock is taken, so the spin section covers
    // only links and counters.
    xnetudppacket *p = packetNew(data, n, remote, meta, truncated);
    if (!p) {
        u->DroppedNewest.fetch_add(1, std::memory_order_relaxed);
        tuzNetUdpReport(u, &u->ReceiveErrors);
        return;
    }
    const size_t L = u->Config.ReceiveQueueLimit;
    const size_t B = u->Config.ReceiveQueueByteLimit;
    xnetudppacket *dropped = nullptr;
    uint64_t droppedCount = 0;
    bool fits;
    {
        TuzSpinGuard guard(&u->QueueLock);
        // The byte test checks b <= B before subtracting, because a packet taken for a waiter can
        // push the queue past its limit. With B = 1000 and b = 1200, B - b would wrap to a huge
        // value and let everything in; with b = 900 and n = 200, only 100 bytes are left and the
        // packet is refused.
        auto room = [&] {
            size_t q = u->ReceiveQueued.load(std::memory_order_relaxed);
            size_t b = u->ReceiveQueuedBytes.load(std::memory_order_relaxed);
            return q < L && b <= B && B - b >= n;
        };
        /* A waiting consumer takes the packet whatever the limits. */
        fits = (u->ReceiveWaiters.load(std::memory_order_relaxed) &&
                !u->CloseLatch.load(std::memory_order_acquire)) ||
               room();
        // Evicts only when that can help: with L at zero or n above B, even an empty queue would
        // have no room and the old packets would be lost for nothing. With B = 1000, packets of
        // 400 and 500 bytes queued and n = 300, dropping the 400 leaves 500 bytes free and the
        // loop stops.
        if (!fits && u->Config.Overflow == XNET_UDP_DROP_OLDEST && L != 0 && B >= n) {
            while (!fits && u->QueueHead) {
                xnetudppacket *old = tuzNetUdpQueuePop(u);
                // The popped packet's free link chains it into a private list, so the packets can
                // be released after the lock is dropped.
                old->Next = dropped;
                dropped = old;
                droppedCount++;
                fits = room();
            }
        }
        if (fits) {
            if (u->QueueTail)
                u->QueueTail->Next = p;
            else
                u->QueueHead = p;
            u->QueueTail = p;
            raisePeak(u->PeakReceiveQueued, u->ReceiveQueued.fetch_add(1, std::memory_order_acq_rel) + 1);
            raisePeak(u->PeakReceiveQueuedBytes,
                      u->ReceiveQueuedBytes.fetch_add(n, std::memory_order_acq_rel) + n);
        }
    }
    if (dropped) {
        packetsRelease(dropped);
        u->DroppedOldest.fetch_add(droppedCount, std::memory_order_relaxed);
    }
    if (fits) {
        // Done outside QueueLock, since the waits are guarded by that same lock.
        if (tuzNetUdpWaitsAny(u))
            tuzNetUdpWaitsReevaluate(u);
        return;
    }
    // The new packet was never linked, so this still owns its only reference. Only the DROP_ERROR
    // policy reports the loss; the others just count it.
    u->DroppedNewest.fetch_add(1, std::memory_order_relaxed);
    tuzNetUdpPacketDestroy(p);
    if (u->Config.Overflow == XNET_UDP_DROP_ERROR) {
        tuzNetRaise(XERR_AGAIN, XNET_ERROR_UDP_RECEIVE_QUEUE, "queue-udp-receive",
                    "UDP receive queue limit reached");
        tuzNetUdpReport(u, &u->ReceiveErrors);
    }
}

/* One datagram of n captured bytes. */
void deliver(xnetudp *u, const uint8_t *data, size_t n, const xnetaddr *remote,
             const xnetdgrammeta *meta, bool truncated)
{
    // Counted before any policy applies, so a datagram dropped for truncation or for a full queue
    // still shows up as received.
    u->ReceivedPackets.fetch_add(1, std::memory_order_relaxed);
    u->ReceivedBytes.fetch_add(n, std::memory_order_relaxed);
    if (truncated) {
        u->Truncated.fetch_add(1, std::memory_order_relaxed);
        if (u->Config.Truncation != XNET_UDP_TRUNCATE_DELIVER) {
            u->TruncatedDropped.fetch_add(1, std::memory_order_relaxed);
            if (u->Config.Truncation == XNET_UDP_TRUNCATE_ERROR) {
                tuzNetRaise(XERR_RANGE, XNET_ERROR_UDP_RECEIVE, kReceive,
                            "UDP datagram exceeded the configured receive size");
                tuzNetUdpReport(u, &u->ReceiveErrors);
            }
            return;
        }
    }
    if (u->Events.Receive) {
        xnetudpmessage m;
        // The message points into the slot's buffer, which commitDeliver clears on return. A
        // handler that needs the bytes later has to copy them before it returns.
        m.Remote = *remote;
        m.Meta = *meta;
        m.Data = data;
        m.Size = n;
        m.Flags = truncated ? XNET_UDP_MESSAGE_TRUNCATED : 0;
        u->Events.Receive(u, &m, u->Data.load(std::memory_order_acquire));
        return;
    }
    enqueue(u, data, n, remote, meta, truncated);
}

/* Commits n received bytes of the slot's reservation and delivers them;
 * false (error current) when the buffer cannot give them back. */
bool commitDeliver(xnetudp *u, UdpRecvSlot *slot, size_t n, const xnetaddr *remote,
                   const xnetdgrammeta *meta, bool truncated)
{
    xnetspan span{nullptr, 0};
    // A zero-length datagram is valid and is still delivered, with a null span. There is nothing
    // to commit, so its reservation is cancelled instead.
    if (n == 0) {
        slotCancel(slot);
    } else if (!tuzNetBufCommit(&slot->Buffer, n) || !tuzNetBufFront(&slot->Buffer, &span) ||
               span.Size != n) {
        if (!tuzGetError())
            tuzNetRaise(XERR_STATE, XNET_ERROR_BUFFER_STATE, kReceive, "UDP receive buffer is not contiguous");
        return false;
    }
    deliver(u, span.Data, n, remote, meta, truncated);
    tuzNetBufClear(&slot->Buffer);
    return true;
}

/* ---- completion port ---- */

void onReceive(xnetworker *worker, xnetportevent *event, ptr data);

// Reserves space and hands it to the port as one receive operation. On failure the reservation is
// undone and the error left for the caller, who decides whether the UDP fails.
bool slotSubmit(xnetudp *u, UdpRecvSlot *slot)
{
    xnetwspan span;
    if (!tuzNetBufReserve(&slot->Buffer, u->Config.ReceiveSize, &span))
        return false;
    size_t length = span.Size < u->Config.ReceiveSize ? span.Size : u->Config.ReceiveSize;
    // An id of zero means none could be issued, and the short-circuit then skips the port call.
    uint64_t id = tuzNetWorkerOperationId(u->Worker);
    bool ok = id && (metaWanted(u) ? tuzNetPortRecvMsg(u->Port, u->Socket, span.Data, length, id, &slot->Completion)
                                   : tuzNetPortRecvFrom(u->Port, u->Socket, span.Data, length, id,
                                                        &slot->Completion));
    if (!ok) {
        slotCancel(slot);
        return false;
    }
    // Recorded only once the port has accepted the operation, so a refused submission leaves no
    // count or flag for onReceive to undo.
    slot->Operation = id;
    slot->InFlight = true;
    u->ActiveReceives.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

// Ends one receive operation and, while the UDP stays open, starts the next on the same slot. The
// hold spans the whole callback, so the UDP cannot be detached while a handler run from here
// closes it.
void onReceive(xnetworker *, xnetportevent *event, ptr data)
{
    auto *slot = static_cast<UdpRecvSlot *>(data);
    xnetudp *u = slot->Udp;
    tuzNetUdpHold(u);
    u->ActiveReceives.fetch_sub(1, std::memory_order_acq_rel);
    slot->InFlight = false;
    // During a close the data is discarded. Each returning slot tries the finish step, which takes
    // effect once nothing is left in flight.
    if (u->Closing || u->CloseLatch.load(std::memory_order_acquire)) {
        slotCancel(slot);
        tuzNetUdpFinish(u);
    } else {
        bool alive = true;
        // A failed receive is reported but does not end the UDP; the slot is submitted again
        // below. A truncated result still carries data and goes on to delivery.
        if (event->Result != XNET_RESULT_OK && event->Result != XNET_RESULT_TRUNCATED) {
            slotCancel(slot);
            uint32_t code = event->SystemCode;
            tuzNetRaiseSystem(code ? tuzNetSocketErrorKind(code) : XERR_IO, XNET_ERROR_UDP_RECEIVE, kReceive,
                              "UDP receive failed", code);
            tuzNetUdpReport(u, &u->ReceiveErrors);
        } else {
            size_t n = (size_t)event->Bytes;
            if (n > u->Config.ReceiveSize)
                n = u->Config.ReceiveSize;
            const xnetdgrammeta none{};
            alive = commitDeliver(u, slot, n, &event->Address,
                                  event->Type == XNET_PORT_EVENT_RECV_MSG ? &event->Meta : &none,
                                  event->Result == XNET_RESULT_TRUNCATED);
            if (!alive)
                tuzNetUdpFail(u, true);
        }
        // Tested afresh because the handler may have closed the UDP during the delivery. In that
        // case the slot stays idle and the finish step is tried instead.
        if (alive && open(u) && !slotSubmit(u, slot))
            tuzNetUdpFail(u, true);
        else if (u->Closing)
            tuzNetUdpFinish(u);
    }
    tuzNetUdpHoldDrop(u);
}

/* ---- readiness port ---- */

/* A readiness event with the error or hang-up flag: the backend's code, or
 * the socket's pending error, reported without ending the UDP. */
void readinessError(xnetudp *u, const xnetportevent *event)
{
    constexpr cstr op = "poll-udp";
    int64_t pending = 0;
    // The backend's own code comes first, then the socket's pending error. If neither gives a
    // cause, a general I/O error is raised, so the report below has an error to deliver.
    if (uint32_t code = event->SystemCode) {
        tuzNetRaiseSystem(tuzNetSocketErrorKind(code), XNET_ERROR_UDP_RECEIVE, op, "UDP readiness backend failed",
                          code);
    } else if (!tuzNetSocketGet(u->Socket, XNET_OPTION_ERROR, &pending)) {
        /* the socket layer's error stands */
    } else if (pending) {
        tuzNetRaiseSystem(tuzNetSocketErrorKind((uint32_t)pending), XNET_ERROR_UDP_RECEIVE, op,
                          "UDP readiness reported a socket error", (uint32_t)pending);
    } else {
        tuzNetRaise(XERR_IO, XNET_ERROR_UDP_RECEIVE, op, "UDP readiness reported an unspecified socket error");
    }
    tuzNetUdpReport(u, &u->ReceiveErrors);
}

/* Reads at most ReceiveBatch datagrams; false when the UDP failed. */
bool readBatch(xnetudp *u)
{
    // Readiness reads go one after another through the first slot, whose buffer is emptied after
    // each datagram.
    UdpRecvSlot *slot = &u->Slots[0];
    const size_t size = u->Config.ReceiveSize;
    for (uint32_t i = 0; i < u->Config.ReceiveBatch; i++) {
        xnetwspan span;
        if (!tuzNetBufReserve(&slot->Buffer, size, &span)) {
            tuzNetUdpFail(u, true);
            return false;
        }
        xnetdgrammeta meta{};
        xnetaddr remote{};
        size_t n = 0;
        xnetresult r = metaWanted(u) ? tuzNetSocketRecvMsg(u->Socket, span.Data, size, &n, &remote, &meta)
                                     : tuzNetSocketRecvFrom(u->Socket, span.Data, size, &n, &remote);
        // The socket is drained, which is the normal end of a batch and not an error.
        if (r == XNET_RESULT_AGAIN) {
            slotCancel(slot);
            return true;
        }
        if (r != XNET_RESULT_OK && r != XNET_RESULT_TRUNCATED) {
            slotCancel(slot);
            /* Under the receive code, as the completion path reports it. */
            const xerror *e = tuzGetError();
            // Code and kind are copied out before the raise below puts a new error in place of the
            // one e points to.
            uint32_t code = e ? (uint32_t)tuzErrorSystemCode(e) : 0;
            xerrkind kind = e ? tuzErrorKind(e) : XERR_IO;
            tuzNetRaiseSystem(kind, XNET_ERROR_UDP_RECEIVE, kReceive, "UDP receive failed", code);
            tuzNetUdpReport(u, &u->ReceiveErrors);
            return true;
        }
        if (n > size)
            n = size;
        if (!commitDeliver(u, slot, n, &remote, &meta, r == XNET_RESULT_TRUNCATED)) {
            tuzNetUdpFail(u, true);
            return false;
        }
        // A handler may have closed the UDP during the delivery, so the rest of the batch is given
        // up.
        if (u->State.load(std::memory_order_acquire) != XNET_UDP_OPEN)
            return true;
    }
    return true;
}

}  // namespace

void tuzNetUdpOnReady(xnetworker *, xnetportevent *event, ptr data)
{
    auto *u = static_cast<xnetudp *>(data);
    tuzNetUdpHold(u);
    // An event whose id is not the current watch's comes from a watch since replaced or removed,
    // and is ignored.
    if (u->Watching && event->Id == u->WatchOperation) {
        // The watch counts as spent once its event arrives. Clearing the flag makes
        // tuzNetUdpWatchUpdate below arm a new one even when the interest is unchanged.
        u->Watching = false;
        bool alive = true;
        if (open(u) && (event->Flags & (XNET_PORT_EVENT_ERROR | XNET_PORT_EVENT_HANGUP)))
            readinessError(u, event);
        if (open(u) && (event->Flags & XNET_PORT_EVENT_READ))
            alive = readBatch(u);
        // Not tied to open(), unlike the read above: the pump judges the state itself, so queued
        // records can still leave after a close was requested.
        if (alive && (event->Flags & XNET_PORT_EVENT_WRITE))
            tuzNetUdpSendPump(u);
        if (alive && u->State.load(std::memory_order_acquire) != XNET_UDP_CLOSED && !tuzNetUdpWatchUpdate(u))
            tuzNetUdpFail(u, true);
        else if (u->Closing)
            tuzNetUdpFinish(u);
    }
    tuzNetUdpHoldDrop(u);
}

bool tuzNetUdpSlotsPrepare(xnetudp *u)
{
    xnetbufpool *pool = tuzNetWorkerBufPool(u->Worker);
    if (!pool)
        return false;
    for (uint32_t i = 0; i < u->SlotCount; i++) {
        UdpRecvSlot *slot = &u->Slots[i];
        if (slot->Prepared)
            continue;
        if (!tuzNetBufInit(&slot->Buffer, pool))
            return false;
        // Set before the trial reservation, so tuzNetUdpSlotsRelease also covers a slot whose
        // reservation fails.
        slot->Prepared = true;
        tuzNetCompletionInit(&slot->Completion, onReceive, slot);
        xnetwspan span;
        // Reserves and cancels once, so a buffer that cannot provide ReceiveSize bytes fails here
        // and not at the first receive.
        if (!tuzNetBufReserve(&slot->Buffer, u->Config.ReceiveSize, &span))
            return false;
        slotCancel(slot);
    }
    tuzNetCompletionInit(&u->WatchCompletion, tuzNetUdpOnReady, u);
    return true;
}

bool tuzNetUdpReceiveStart(xnetudp *u)
{
    if (!u->Completion)
        return tuzNetUdpWatchUpdate(u);
    for (uint32_t i = 0; i < u->SlotCount; i++)
        if (!u->Slots[i].InFlight && !slotSubmit(u, &u->Slots[i]))
            return false;
    return true;
}

void tuzNetUdpReceiveCancel(xnetudp *u)
{
    TuzErrorAside aside;
    if (u->Watching) {
        tuzNetPortUnwatch(u->Port, u->Socket);
        u->Watching = false;
    }
    // InFlight stays set here; onReceive clears it when the cancelled operation's completion
    // arrives, and until then the port may still use the buffer.
    for (uint32_t i = 0; i < u->SlotCount; i++)
        if (u->Slots[i].InFlight)
            tuzNetPortCancel(u->Port, u->Slots[i].Operation);
}

void tuzNetUdpSlotsRelease(xnetudp *u)
{
    for (uint32_t i = 0; i < u->SlotCount; i++) {
        UdpRecvSlot *slot = &u->Slots[i];
        if (!slot->Prepared)
            continue;
        // An open reservation is cancelled before its buffer is cleared. Slots that were never
        // prepared are skipped, as their buffers were not initialised.
        slotCancel(slot);
        tuzNetBufClear(&slot->Buffer);
    }
}

void tuzNetUdpQueueClose(xnetudp *u)
{
    TuzSpinGuard guard(&u->QueueLock);
    u->QueueClosed = true;
}

void tuzNetUdpQueueFree(xnetudp *u)
{
    xnetudppacket *list;
    {
        // Only the list head is taken and the gauges reset under the lock; the packets are
        // released after it, however many there are.
        TuzSpinGuard guard(&u->QueueLock);
        list = u->QueueHead;
        u->QueueHead = u->QueueTail = nullptr;
        u->ReceiveQueued.store(0, std::memory_order_release);
        u->ReceiveQueuedBytes.store(0, std::memory_order_release);
    }
    packetsRelease(list);
}

bool tuzNetUdpWatchUpdate(xnetudp *u)
{
    if (u->Completion || !u->Socket)
        return true;
    uint32_t want = tuzNetUdpWatchInterest(u);
    // With nothing to wait for, the watch is removed altogether. The current error is set aside
    // meanwhile, so an unwatch failure cannot replace it.
    if (!want) {
        if (u->Watching) {
            TuzErrorAside aside;
            tuzNetPortUnwatch(u->Port, u->Socket);
            u->Watching = false;
        }
        return true;
    }
    if (u->Watching && u->WatchInterest == want)
        return true;
    // Each arming gets a new id. When the interest grows from read to read and write, an event
    // still pending for the old id no longer matches WatchOperation and tuzNetUdpOnReady drops it.
    uint64_t id = tuzNetWorkerOperationId(u->Worker);
    if (!id || !tuzNetPortWatch(u->Port, u->Socket, id, want, &u->WatchCompletion))
        return false;
    u->WatchOperation = id;
    u->WatchInterest = want;
    u->Watching = true;
    return true;
}

/* ---- direct pulls ---- */

namespace {

/* Admits a pull; false with the error when refused. */
bool pullBegin(xnetudp *u, cstr op)
{
    if (!u) {
        tuzRaiseArgument();
        return false;
    }
    // On success the caller is inside the admission and must call tuzNetUdpAdmitLeave on every
    // path. The push-mode refusal below leaves by itself.
    if (!tuzNetUdpAdmit(u, true))
        return false;
    if (!u->Events.Receive)
        return true;
    tuzNetRaise(XERR_STATE, XNET_ERROR_UDP_RECEIVE_QUEUE, op, "UDP is configured for push receive callbacks");
    tuzNetUdpAdmitLeave(u);
    return false;
}

void raiseRace(cstr op)
{
    tuzNetRaise(XERR_STATE, XNET_ERROR_UDP_RECEIVE_QUEUE, op,
                "direct UDP receive cannot race an asynchronous receive waiter");
}

}  // namespace

// Takes the oldest packet, whose reference the caller must then give back. Null has two meanings:
// an empty queue, for which no error is raised here, or a refused call, which raises one.
xnetudppacket *tuzNetUdpReceive(xnetudp *udp)
{
    constexpr cstr op = "receive-udp-packet";
    if (!pullBegin(udp, op))
        return nullptr;
    xnetudppacket *p = nullptr;
    bool race;
    {
        TuzSpinGuard guard(&udp->QueueLock);
        // Waiters and direct pulls would compete for the same packets, so one registered waiter
        // refuses the pull even when packets are queued. The check shares the lock with the pop,
        // and the error is raised after the lock is released.
        race = udp->ReceiveWaiters.load(std::memory_order_relaxed) != 0;
        if (!race && udp->QueueHead)
            p = tuzNetUdpQueuePop(udp);
    }
    if (race)
        raiseRace(op);
    tuzNetUdpAdmitLeave(udp);
    return p;
}

size_t tuzNetUdpReceiveBatch(xnetudp *udp, xnetudppacket **packets, size_t capacity)
{
    constexpr cstr op = "receive-udp-batch";
    // A null array is accepted with a capacity of zero; the call then makes its usual checks and
    // returns 0.
    if (!packets && capacity) {
        tuzRaiseArgument();
        return 0;
    }
    if (!pullBegin(udp, op))
        return 0;
    size_t n = 0;
    bool race;
    {
        TuzSpinGuard guard(&udp->QueueLock);
        race = udp->ReceiveWaiters.load(std::memory_order_relaxed) != 0;
        // Fills the array oldest first under a single lock hold, so no other pull takes packets in
        // between. With five queued and a capacity of three, it returns 3 and leaves two; entries
        // past the returned count are not written.
        while (!race && n < capacity && udp->QueueHead)
            packets[n++] = tuzNetUdpQueuePop(udp);
    }
    if (race)
        raiseRace(op);
    tuzNetUdpAdmitLeave(udp);
    return n;
}
