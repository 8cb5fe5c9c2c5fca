/* UDP send path: every send form is admitted on the calling thread against
 * the packet and byte budgets, built into one record per datagram from the
 * worker's node cache and handed to the worker as one chain; the worker's
 * pump writes records in queue order (readiness ports, batched when
 * SendConcurrency allows) or keeps up to SendConcurrency submissions in
 * flight (completion ports), completes them, runs each payload's release
 * exactly once and raises HighWater, LowWater and Drain. */
#include <tuz/memory.h>

#include <climits>
#include <cstring>

#include "core/error_internal.h"
#include "net/buffer_internal.h"
#include "net/net_internal.h"
#include "net/socket_internal.h"
#include "net/udp_internal.h"

using namespace tuz::net;

namespace {

// Operation names attached to raised errors. An Item names kSendMessage for its control errors by
// default, and the owned batch swaps in kSendOwned.
constexpr cstr kSend = "send-udp";
constexpr cstr kSendMessage = "send-udp-message";
constexpr cstr kSendOwned = "send-udp-owned";
// Caps the records one pump run handles, so a long queue cannot hold the worker for an unbounded
// time. On readiness ports the rest stay queued, and SendNext keeps the write interest set for the
// next run.
constexpr uint32_t kPumpBudget = 64;

bool onWorker(const xnetudp *u) { return tuzNetEngineCurrentWorker() == u->Worker; }
ptr userData(const xnetudp *u) { return u->Data.load(std::memory_order_acquire); }

// Aborting and AbortFlag both count as an abort. The flag is loaded with acquire, so whatever was
// written before it was stored with release is visible here.
bool abortingNow(const xnetudp *u) { return u->Aborting || u->AbortFlag.load(std::memory_order_acquire); }

/* What one datagram sends, before it becomes a record. */
struct Payload {
    uint8_t Kind = kUdpSendCopy;
    const uint8_t *Data = nullptr;
    size_t Size = 0;
    const xnetspan *Spans = nullptr; /* a gathered copy */
    size_t SpanCount = 0;
    const xnetbytesref *Refs = nullptr; /* a vector */
    void *Owner = nullptr;              /* a bytes or packet slice */
    xnetreleaseproc Release = nullptr;
    ptr Context = nullptr;
};

/* ---- records ---- */

void takeRelease(ptr, ptr data, size_t) { tuzFree(data); }

/* Gives back what the record holds: retained owners always, the caller's
 * payload only when it was handed over. */
void payloadRelease(UdpSendRecord *r, bool caller)
{
    switch (r->Kind) {
    case kUdpSendTaken:
    case kUdpSendRef:
        if (caller && r->Release)
            r->Release(r->Context, const_cast<uint8_t *>(r->Data), r->Size);
        break;
    case kUdpSendBytes:
        tuzNetBytesDestroy(static_cast<xnetbytes *>(r->Owner));
        break;
    case kUdpSendPacket:
        tuzNetUdpPacketDestroy(static_cast<xnetudppacket *>(r->Owner));
        break;
    case kUdpSendVector:
        for (uint32_t i = 0; i < r->SpanCount; i++)
            tuzNetBytesDestroy(r->Owners[i]);
        break;
    default:
        break;
    }
    // Clearing these fields makes a second pass harmless for the caller's payload and for vectors:
    // no release is left to run and no owners are left to walk.
    r->Release = nullptr;
    r->Owner = nullptr;
    r->SpanCount = r->Kind == kUdpSendVector ? 0 : r->SpanCount;
}

// Must mirror exactly what admit reserved: one packet and the record's Size. It is used where no
// water mark event is due; recordLeave does its own subtraction because it needs the resulting
// totals.
void budgetReturn(xnetudp *u, size_t size)
{
    u->QueuedBytes.fetch_sub(size, std::memory_order_acq_rel);
    u->QueuedPackets.fetch_sub(1, std::memory_order_acq_rel);
}

/* Frees the node and drops the record's UDP reference. */
void recordFree(UdpSendRecord *r)
{
    // The pointer is read out first because the node is gone after the free. The UDP reference
    // goes last, since it may be the final one and the node free still needs u->Worker.
    xnetudp *u = r->Udp;
    tuzNetWorkerNodeFree(u->Worker, r, r->Alloc);
    tuzNetUdpDestroy(u);
}

/* A record that never reached the queue: budgets back, owners released;
 * the caller's payload stays the caller's. */
void recordUndo(UdpSendRecord *r)
{
    payloadRelease(r, false);
    budgetReturn(r->Udp, r->Size);
    recordFree(r);
}

void chainUndo(UdpSendRecord *chain)
{
    // Next is saved before the undo, which frees the node it is stored in.
    while (chain) {
        UdpSendRecord *next = chain->Next;
        recordUndo(chain);
        chain = next;
    }
}

// The queue runs from SendHead through records already submitted to the first unsent one at
// SendNext, then on to SendTail. Completions may arrive out of order, so a record can leave from
// the middle. SendNext moves on only if it pointed at this record; for an in-flight record it
// already lies further along.
void unlink(xnetudp *u, UdpSendRecord *r)
{
    if (u->SendNext == r)
        u->SendNext = r->Next;
    (r->Prev ? r->Prev->Next : u->SendHead) = r->Next;
    (r->Next ? r->Next->Prev : u->SendTail) = r->Prev;
    r->Prev = r->Next = nullptr;
}

/* A record leaves the queue (worker). Dropped records raise no events and
 * count nothing as sent. */
void recordLeave(xnetudp *u, UdpSendRecord *r, bool ok, bool dropped)
{
    unlink(u, r);
    if (ok) {
        u->SentPackets.fetch_add(1, std::memory_order_relaxed);
        u->SentBytes.fetch_add(r->Size, std::memory_order_relaxed);
    }
    payloadRelease(r, true);
    // fetch_sub returns the value before the subtraction, so the size is taken off again to get
    // the new total. With 500 bytes queued and a record of 200, bytes becomes 300.
    size_t bytes = u->QueuedBytes.fetch_sub(r->Size, std::memory_order_acq_rel) - r->Size;
    size_t packets = u->QueuedPackets.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (!dropped && !abortingNow(u)) {
        // The water marks work with hysteresis. With a high mark of 100 and a low mark of 40,
        // HighWater is raised at 100, nothing follows at 70, and LowWater is raised at 40 or less.
        // Only after that can HighWater be raised again.
        if (u->HighWaterSignalled && bytes <= u->Config.SendLowWater) {
            u->HighWaterSignalled = false;
            if (u->Events.LowWater)
                u->Events.LowWater(u, bytes, packets, userData(u));
        }
        // The counter includes datagrams admitted by other threads whose chains have not reached
        // the worker yet, so Drain waits for those too and not just for an empty queue.
        if (packets == 0 && u->Events.Drain)
            u->Events.Drain(u, userData(u));
    }
    tuzNetUdpWaitsReevaluate(u);
    recordFree(r);
}

/* Reports the current error through Error, counted as a send error, and
 * completes the record as failed. */
void recordFail(xnetudp *u, UdpSendRecord *r)
{
    tuzNetUdpReport(u, &u->SendErrors);
    recordLeave(u, r, false, false);
}

// In-flight records lie before SendNext and are not touched; they leave through their own
// completion. The loop ends because unlink moves SendNext forward on each pass. Release callbacks
// still run for the dropped payloads.
void dropUnsent(xnetudp *u)
{
    while (UdpSendRecord *r = u->SendNext)
        recordLeave(u, r, false, true);
}

/* Appends a chain on the worker, then pumps and checks for the finish. */
void chainAppend(xnetudp *u, UdpSendRecord *chain)
{
    while (chain) {
        UdpSendRecord *r = chain;
        // The chain moves on before r is linked or freed. Next is reused for the queue link, and
        // the HighWater callback below may send again and so change the queue.
        chain = chain->Next;
        r->Next = nullptr;
        // The sender already got OK for this record, so ownership has passed: the payload is
        // released here even though the datagram is never written. No event is raised and nothing
        // counts as sent.
        if (abortingNow(u) || u->State.load(std::memory_order_acquire) == XNET_UDP_CLOSED) {
            payloadRelease(r, true);
            budgetReturn(u, r->Size);
            recordFree(r);
            continue;
        }
        r->Prev = u->SendTail;
        (u->SendTail ? u->SendTail->Next : u->SendHead) = r;
        u->SendTail = r;
        // A null SendNext means that everything ahead is already in flight, or that the queue was
        // empty, so this record is the first unsent one.
        if (!u->SendNext)
            u->SendNext = r;
        // This total was raised at admission, not here. A batch of ten is therefore counted in
        // full when its first record is appended, and HighWater may be raised before the other
        // nine are linked.
        size_t bytes = u->QueuedBytes.load(std::memory_order_acquire);
        if (!u->HighWaterSignalled && bytes >= u->Config.SendHighWater) {
            u->HighWaterSignalled = true;
            if (u->Events.HighWater)
                u->Events.HighWater(u, bytes, u->QueuedPackets.load(std::memory_order_acquire), userData(u));
        }
    }
    tuzNetUdpSendPump(u);
    tuzNetUdpFinish(u);
}

// Runs on the worker for a chain posted by another thread. Appending can send and free each
// record, and each record drops a UDP reference, so the function takes a reference of its own
// before touching the queue and gives it back as its very last step.
void chainRun(xnetworker *, ptr data)
{
    auto *chain = static_cast<UdpSendRecord *>(data);
    xnetudp *u = chain->Udp;
    tuzOwnershipRefRetain(&u->RefCount);
    tuzNetUdpHold(u);
    // The count drops before the append, but the finish is requested only after it, so the finish
    // check follows the queueing of this chain. The request is made only by the last outstanding
    // chain, and only once the close has latched.
    bool last = u->PostedChains.fetch_sub(1, std::memory_order_seq_cst) == 1;
    chainAppend(u, chain);
    if (last && u->CloseLatch.load(std::memory_order_acquire))
        tuzNetUdpRequest(u, kUdpTaskFinish);
    tuzNetUdpHoldDrop(u);
    tuzNetUdpDestroy(u);
}

/* ---- submission ---- */

/* Steps 3 and 7: the call inside the UDP, counted as a foreign sender off
 * the worker. */
class SendCall {
public:
    explicit SendCall(xnetudp *u) : u_(u) {}
    ~SendCall() { end(); }
    SendCall(const SendCall &) = delete;
    SendCall &operator=(const SendCall &) = delete;

    /* OK, CLOSED or ERROR (admission refused with its error). */
    xnetresult begin()
    {
        if (!tuzNetUdpAdmit(u_, true))
            return XNET_RESULT_CLOSED;
        entered_ = true;
        // Off the worker, the sender is counted before the state and close flags are read, all
        // with sequentially consistent order. A closer that sets its flag and then reads the count
        // either finds this sender or has its flag seen here, so the two cannot miss each other.
        foreign_ = !onWorker(u_);
        if (foreign_)
            u_->ForeignSenders.fetch_add(1, std::memory_order_seq_cst);
        uint32_t st = u_->State.load(std::memory_order_seq_cst);
        // Sends are accepted while the UDP is still opening; pumpAllowed keeps them queued until
        // it is open. A CLOSED result leaves entered_ set, so the destructor still undoes the
        // admission and the sender count.
        if ((st != XNET_UDP_OPENING && st != XNET_UDP_OPEN) || u_->CloseRequested.load(std::memory_order_seq_cst) ||
            u_->CloseLatch.load(std::memory_order_seq_cst) || u_->AbortFlag.load(std::memory_order_seq_cst))
            return XNET_RESULT_CLOSED;
        return XNET_RESULT_OK;
    }
    bool foreign() const { return foreign_; }
    void end()
    {
        // Makes end idempotent, and a no-op when tuzNetUdpAdmit refused the call and nothing was
        // counted.
        if (!entered_)
            return;
        entered_ = false;
        // The last foreign sender to leave after the close latched asks the worker to check for
        // the finish again, as an earlier check may have been held up by this sender. The aside
        // keeps the error the send call is about to return from being disturbed by that request.
        if (foreign_ && u_->ForeignSenders.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            u_->CloseLatch.load(std::memory_order_seq_cst)) {
            TuzErrorAside aside;
            tuzNetUdpRequest(u_, kUdpTaskFinish);
        }
        tuzNetUdpAdmitLeave(u_);
    }

private:
    xnetudp *u_;
    bool entered_ = false;
    bool foreign_ = false;
};

// A null remote is valid only on a connected UDP. An explicit one needs the local address family
// and a nonzero port, and on a connected UDP it must equal the peer; admit then leaves it out of
// the record, so the plain connected send is used.
bool remoteCheck(const xnetudp *u, const xnetaddr *remote)
{
    if (!remote) {
        if (u->Connected)
            return true;
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_UDP_SEND, kSend, "unconnected UDP requires a remote address");
        return false;
    }
    if (remote->Family == u->Local.Family && remote->Port != 0 &&
        (!u->Connected || tuzNetAddrEqual(remote, &u->Peer)))
        return true;
    tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_UDP_SEND, kSend, "invalid UDP remote address");
    return false;
}

// Control data with no flags set counts as absent, so such a datagram stays a plain record and can
// still join a batch.
bool controlGiven(const xnetdgramcontrol *c) { return c && c->Flags; }

// A trial encoding into a scratch buffer whose bytes are discarded. It lets invalid control data
// fail on the calling thread before any budget is taken; the record keeps the control structure
// itself, which is handed to the socket layer at write time.
bool controlCheck(xnetudp *u, const xnetdgramcontrol *c, size_t size, cstr op)
{
    alignas(8) uint8_t native[TUZ_PLATFORM_CMSG_SEND_MAX];
    size_t length = 0;
    return tuzNetDgramControlEncode(u->Socket, c, size, native, sizeof native, &length, XNET_ERROR_UDP_SEND, op);
}

bool blockSliceValid(const xnetbytes *b, size_t offset, size_t size)
{
    // Written as a subtraction because offset + size could wrap. With a block of 12, offset 8 and
    // size 5, the room left is 4, so the slice is refused; the offset test first keeps the
    // subtraction from underflowing.
    return b && offset <= b->Size && size <= b->Size - offset;
}

/* Owned payloads are checked strictly before admission. */
bool ownedCheck(const xnetudpownedmessage *m, Payload *p)
{
    switch (m->Kind) {
    case XNET_UDP_OWNED_BYTES: {
        const xnetbytesref &ref = m->Payload.Bytes;
        if (!ref.Bytes) {
            tuzRaiseArgument();
            return false;
        }
        if (!blockSliceValid(ref.Bytes, ref.Offset, ref.Size)) {
            tuzRaiseRange();
            return false;
        }
        p->Kind = kUdpSendBytes;
        p->Data = ref.Bytes->Data + ref.Offset;
        p->Size = ref.Size;
        p->Owner = const_cast<xnetbytes *>(ref.Bytes);
        return true;
    }
    case XNET_UDP_OWNED_PACKET: {
        const xnetudppacketref &ref = m->Payload.Packet;
        if (!ref.Packet) {
            tuzRaiseArgument();
            return false;
        }
        if (ref.Offset > ref.Packet->Size || ref.Size > ref.Packet->Size - ref.Offset) {
            tuzRaiseRange();
            return false;
        }
        p->Kind = kUdpSendPacket;
        p->Data = tuzNetUdpPacketData(ref.Packet) + ref.Offset;
        p->Size = ref.Size;
        p->Owner = const_cast<xnetudppacket *>(ref.Packet);
        return true;
    }
    case XNET_UDP_OWNED_VECTOR: {
        size_t count = m->Payload.Vector.Count;
        const xnetbytesref *refs = m->Payload.Vector.Items;
        if (count > XNET_UDP_VECTOR_MAX || (count && !refs)) {
            tuzRaiseArgument();
            return false;
        }
        size_t total = 0;
        for (size_t i = 0; i < count; i++) {
            if (!refs[i].Bytes) {
                tuzRaiseArgument();
                return false;
            }
            // The total never exceeds XNET_UDP_PAYLOAD_MAX, so the subtraction cannot underflow
            // and the sum cannot overflow.
            if (!blockSliceValid(refs[i].Bytes, refs[i].Offset, refs[i].Size) ||
                refs[i].Size > XNET_UDP_PAYLOAD_MAX - total) {
                tuzRaiseRange();
                return false;
            }
            total += refs[i].Size;
        }
        p->Kind = kUdpSendVector;
        p->Refs = refs;
        p->SpanCount = count;
        p->Size = total;
        return true;
    }
    }
    tuzRaiseArgument();
    return false;
}

/* Step 1 for a gathered copy: the spans and their total. */
bool spansCheck(const xnetspan *spans, size_t count, Payload *p)
{
    // A null span array is fine with a count of zero, and a null Data is fine with a size of zero.
    // Only overflow of the sum is checked here; the payload maximum is left to admit.
    if (count && !spans) {
        tuzRaiseArgument();
        return false;
    }
    size_t total = 0;
    for (size_t i = 0; i < count; i++) {
        if (!spans[i].Data && spans[i].Size) {
            tuzRaiseArgument();
            return false;
        }
        if (spans[i].Size > SIZE_MAX - total) {
            tuzRaiseSizeOverflow();
            return false;
        }
        total += spans[i].Size;
    }
    p->Spans = spans;
    p->SpanCount = count;
    p->Size = total;
    return true;
}

/* Step 5: budgets, then the record. AGAIN and ERROR leave nothing behind. */
xnetresult admit(xnetudp *u, const xnetaddr *remote, const xnetdgramcontrol *control, const Payload &p,
                 UdpSendRecord **out)
{
    const size_t n = p.Size;
    if (n > XNET_UDP_PAYLOAD_MAX) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_UDP_SEND, kSend, "UDP payload exceeds the supported maximum");
        return XNET_RESULT_ERROR;
    }
    if (n > u->Config.SendLimit) {
        /* It could never fit: AGAIN would have the caller retry forever. */
        tuzNetRaise(XERR_RANGE, XNET_ERROR_UDP_SEND, kSend, "UDP datagram exceeds the send limit");
        return XNET_RESULT_ERROR;
    }
    // Reserves with a compare-and-swap loop, so concurrent senders cannot pass the limit together:
    // a failed exchange reloads the count and tests it again. After the loop, packets holds the
    // value before this reservation, hence the + 1 for the peak.
    size_t packets = u->QueuedPackets.load(std::memory_order_relaxed);
    do {
        if (packets >= u->Config.SendPacketLimit) {
            u->SendRejected.fetch_add(1, std::memory_order_relaxed);
            return XNET_RESULT_AGAIN;
        }
    } while (!u->QueuedPackets.compare_exchange_weak(packets, packets + 1, std::memory_order_acq_rel,
                                                     std::memory_order_relaxed));
    size_t bytes = u->QueuedBytes.load(std::memory_order_relaxed);
    do {
        // The queued total is clamped to the limit before subtracting, so the unsigned result
        // cannot wrap. With a limit of 1000, 900 queued and a datagram of 200, only 100 is left
        // and the answer is AGAIN. The packet reserved above must then be given back.
        if (u->Config.SendLimit - (bytes < u->Config.SendLimit ? bytes : u->Config.SendLimit) < n) {
            u->QueuedPackets.fetch_sub(1, std::memory_order_acq_rel);
            u->SendRejected.fetch_add(1, std::memory_order_relaxed);
            return XNET_RESULT_AGAIN;
        }
    } while (!u->QueuedBytes.compare_exchange_weak(bytes, bytes + n, std::memory_order_acq_rel,
                                                   std::memory_order_relaxed));
    raisePeak(u->PeakQueuedPackets, packets + 1);
    raisePeak(u->PeakQueuedBytes, bytes + n);

    // One allocation holds the record and its variable part. A copy puts its bytes straight after
    // the record. A vector rounds the record size up to 8 for alignment (100 would become 104),
    // then places the span array followed by the owner array, both sized for the full count even
    // if empty slices are skipped later.
    size_t alloc = sizeof(UdpSendRecord);
    if (p.Kind == kUdpSendCopy)
        alloc += n;
    else if (p.Kind == kUdpSendVector)
        alloc = (alloc + 7) / 8 * 8 + p.SpanCount * (sizeof(xnetspan) + sizeof(xnetbytes *));
    auto *r = static_cast<UdpSendRecord *>(tuzNetWorkerNodeAlloc(u->Worker, alloc));
    if (!r) {
        // No record exists yet and no UDP reference was taken, so only the budgets go back. From
        // the retain below onward, failures go through recordUndo.
        budgetReturn(u, n);
        return XNET_RESULT_ERROR;
    }
    memset(r, 0, sizeof *r);
    tuzOwnershipRefRetain(&u->RefCount);
    r->Udp = u;
    r->Alloc = alloc;
    r->Size = n;
    r->Kind = p.Kind;
    if (remote && !u->Connected) {
        r->HasRemote = true;
        r->Remote = *remote;
    }
    if (controlGiven(control)) {
        r->HasControl = true;
        r->Control = *control;
    }
    switch (p.Kind) {
    case kUdpSendCopy: {
        auto *dst = reinterpret_cast<uint8_t *>(r + 1);
        r->Data = dst;
        if (p.Spans) {
            for (size_t i = 0; i < p.SpanCount; i++)
                if (p.Spans[i].Size) {
                    memcpy(dst, p.Spans[i].Data, p.Spans[i].Size);
                    dst += p.Spans[i].Size;
                }
        } else if (n) {
            memcpy(dst, p.Data, n);
        }
        break;
    }
    case kUdpSendTaken:
    case kUdpSendRef:
        r->Data = p.Data;
        r->Release = p.Release;
        r->Context = p.Context;
        break;
    case kUdpSendBytes:
    case kUdpSendPacket:
        r->Data = p.Data;
        // An empty slice needs no bytes, so no reference is taken and Owner stays null from the
        // memset. Owner is set only after the reference succeeds, so an undo cannot drop one that
        // was never taken.
        if (n) {
            bool held = p.Kind == kUdpSendBytes
                            ? tuzNetBytesRef(static_cast<xnetbytes *>(p.Owner)) != nullptr
                            : tuzNetUdpPacketRef(static_cast<xnetudppacket *>(p.Owner)) != nullptr;
            if (!held) {
                recordUndo(r);
                return XNET_RESULT_ERROR;
            }
            r->Owner = p.Owner;
        }
        break;
    case kUdpSendVector: {
        auto *base = reinterpret_cast<uint8_t *>(r) + (sizeof(UdpSendRecord) + 7) / 8 * 8;
        // Gives a vector with only empty slices a valid non-null Data pointer, since it is sent as
        // a plain datagram of size zero.
        static const uint8_t kEmpty = 0;
        r->Data = &kEmpty;
        r->Spans = reinterpret_cast<xnetspan *>(base);
        r->Owners = reinterpret_cast<xnetbytes **>(base + p.SpanCount * sizeof(xnetspan));
        uint32_t kept = 0;
        for (size_t i = 0; i < p.SpanCount; i++) {
            const xnetbytesref &ref = p.Refs[i];
            if (!ref.Size)
                continue;
            auto *b = const_cast<xnetbytes *>(ref.Bytes);
            // SpanCount follows the references actually held. If the third of five non-empty
            // slices fails, kept is 2 and the undo drops exactly two owners.
            if (!tuzNetBytesRef(b)) {
                r->SpanCount = kept;
                recordUndo(r);
                return XNET_RESULT_ERROR;
            }
            r->Spans[kept] = {ref.Bytes->Data + ref.Offset, ref.Size};
            r->Owners[kept++] = b;
            r->SpanCount = kept;
        }
        break;
    }
    default:
        break;
    }
    *out = r;
    return XNET_RESULT_OK;
}

/* Step 6: the chain goes to the worker. */
bool handOver(xnetudp *u, UdpSendRecord *chain, bool foreign)
{
    if (!chain)
        return true;
    if (!foreign) {
        chainAppend(u, chain);
        return true;
    }
    // Counted before posting, while the calling SendCall is still counted as a foreign sender.
    // There is thus no moment when a chain is on its way and both counters read zero.
    u->PostedChains.fetch_add(1, std::memory_order_seq_cst);
    if (tuzNetEnginePostCall(u->Engine, u->Worker->Index, chainRun, chain))
        return true;
    u->PostedChains.fetch_sub(1, std::memory_order_seq_cst);
    TuzErrorAside aside;
    // Payloads go back to the caller without a release, and the aside keeps the error of the
    // failed post intact during the cleanup.
    chainUndo(chain);
    return false;
}

/* One item of a batch or a single send: steps 2, 4 and 5. */
struct Item {
    const xnetaddr *Remote = nullptr;
    const xnetdgramcontrol *Control = nullptr;
    cstr ControlOp = kSendMessage;
    Payload Body;
};

// The address and control checks come before admit, so a malformed item fails without touching the
// budgets or the rejected counter.
xnetresult itemBuild(xnetudp *u, const Item &item, UdpSendRecord **out)
{
    if (!remoteCheck(u, item.Remote))
        return XNET_RESULT_ERROR;
    if (controlGiven(item.Control) && !controlCheck(u, item.Control, item.Body.Size, item.ControlOp))
        return XNET_RESULT_ERROR;
    return admit(u, item.Remote, item.Control, item.Body, out);
}

/* Sends count items produced by next(i, item) (false: the item's own
 * argument error); prefix acceptance. */
template <class Next>
xnetresult submit(xnetudp *u, size_t count, size_t *accepted, Next next)
{
    if (accepted)
        *accepted = 0;
    if (count == 0)
        return XNET_RESULT_OK;
    SendCall call(u);
    xnetresult r = call.begin();
    if (r != XNET_RESULT_OK) {
        if (r == XNET_RESULT_CLOSED)
            tuzClearError();
        return r;
    }
    UdpSendRecord *head = nullptr, *tail = nullptr;
    size_t built = 0;
    r = XNET_RESULT_OK;
    for (size_t i = 0; i < count; i++) {
        Item item;
        UdpSendRecord *rec = nullptr;
        r = next(i, &item) ? itemBuild(u, item, &rec) : XNET_RESULT_ERROR;
        if (r != XNET_RESULT_OK)
            break;
        (tail ? tail->Next : head) = rec;
        tail = rec;
        built++;
    }
    bool handed;
    {
        /* The failed item's error survives the events the hand-over runs. */
        TuzErrorAside aside;
        handed = handOver(u, head, call.foreign());
        if (!handed)
            aside.keepRaised();
    }
    // All the records were undone, so accepted keeps the zero set at the start and the posting
    // error replaces any item error.
    if (!handed)
        return XNET_RESULT_ERROR;
    if (accepted)
        *accepted = built;
    return r;
}

xnetresult sendOne(xnetudp *u, const Item &item)
{
    return submit(u, 1, nullptr, [&](size_t, Item *out) {
        *out = item;
        return true;
    });
}

// For the referenced and taken kinds, ownership passes only on OK. With any other result the
// release does not run and the caller keeps the data. After OK the release runs on the worker, so
// the data must stay valid and unchanged until then.
xnetresult sendPlain(xnetudp *u, const xnetaddr *remote, const xnetdgramcontrol *control, uint8_t kind,
                     const void *data, size_t size, xnetreleaseproc release, ptr context)
{
    if (!u || (size && !data) || (kind == kUdpSendRef && !release)) {
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    Item item;
    item.Remote = remote;
    item.Control = control;
    item.Body.Kind = kind;
    item.Body.Data = static_cast<const uint8_t *>(data);
    item.Body.Size = size;
    item.Body.Release = kind == kUdpSendTaken ? takeRelease : release;
    item.Body.Context = context;
    return sendOne(u, item);
}

xnetresult sendGather(xnetudp *u, const xnetaddr *remote, const xnetspan *spans, size_t count)
{
    Item item;
    item.Remote = remote;
    if (!u || !spansCheck(spans, count, &item.Body)) {
        if (!u)
            tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    return sendOne(u, item);
}

/* ---- the pump ---- */

bool pumpAllowed(const xnetudp *u)
{
    uint32_t st = u->State.load(std::memory_order_acquire);
    return (st == XNET_UDP_OPEN || st == XNET_UDP_CLOSING) && !abortingNow(u) && u->Socket;
}

const xnetaddr *destination(const UdpSendRecord *r) { return r->HasRemote ? &r->Remote : nullptr; }

/* An empty vector goes as one plain empty datagram. */
bool vectorRecord(const UdpSendRecord *r) { return r->Kind == kUdpSendVector && r->SpanCount; }

bool plainRecord(const UdpSendRecord *r) { return !r->HasControl && !vectorRecord(r); }

/* One synchronous write: 1 done (completed either way), 0 AGAIN. */
int writeOne(xnetudp *u, UdpSendRecord *r, cstr partialOp)
{
    size_t sent = 0;
    xnetresult res;
    const xnetdgramcontrol *control = r->HasControl ? &r->Control : nullptr;
    if (vectorRecord(r))
        res = tuzNetSocketSendMsgVec(u->Socket, r->Spans, r->SpanCount, &sent, destination(r), control);
    else if (control)
        res = tuzNetSocketSendMsg(u->Socket, r->Data, r->Size, &sent, destination(r), control);
    else if (!r->HasRemote)
        res = tuzNetSocketSend(u->Socket, r->Data, r->Size, &sent);
    else
        res = tuzNetSocketSendTo(u->Socket, r->Data, r->Size, &sent, &r->Remote);
    if (res == XNET_RESULT_AGAIN) {
        tuzClearError();
        return 0;
    }
    if (res == XNET_RESULT_OK && sent == r->Size) {
        recordLeave(u, r, true, false);
        return 1;
    }
    // A datagram cannot be continued with its remaining bytes, so a short count is a failure and
    // not a reason to write again. Other results that left no error set get an internal one, so
    // Error has something to report.
    if (res == XNET_RESULT_OK)
        tuzNetRaise(XERR_IO, XNET_ERROR_UDP_SEND, partialOp, "UDP send completed with a partial datagram");
    else if (!tuzGetError())
        tuzRaiseInternal();
    recordFail(u, r);
    return 1;
}

/* Readiness port: synchronous writes, plain runs batched. */
void pumpReadiness(xnetudp *u)
{
    const uint32_t width = u->Config.SendConcurrency;
    uint32_t budget = kPumpBudget;
    while (budget && u->SendNext && pumpAllowed(u)) {
        UdpSendRecord *r = u->SendNext;
        if (width < 2 || !plainRecord(r)) {
            if (!writeOne(u, r, width < 2 ? kSend : kSendMessage))
                return;
            budget--;
            continue;
        }
        xnetdgramsend items[XNET_DGRAM_BATCH_MAX];
        UdpSendRecord *recs[XNET_DGRAM_BATCH_MAX];
        size_t n = 0;
        // Collects only consecutive plain records and stops at the first that needs its own call,
        // which preserves queue order. For plain, plain, control, plain with a width of 8, the
        // first batch has 2 entries, the control record is written alone and the last plain one
        // follows.
        for (UdpSendRecord *q = r; q && plainRecord(q) && n < width && n < budget; q = q->Next) {
            items[n] = {destination(q), q->Data, q->Size};
            recs[n++] = q;
        }
        size_t sent = 0;
        xnetresult res = tuzNetSocketSendBatch(u->Socket, items, n, &sent);
        if (sent > n) {
            tuzClearError();
            tuzNetRaise(XERR_INTERNAL, XNET_ERROR_UDP_SEND, kSend, "socket batch returned an invalid sent count");
            tuzNetUdpReport(u, &u->SendErrors);
            return;
        }
        // Release, LowWater and Drain callbacks run inside recordLeave and could overwrite the
        // batch's error. It is set aside and restored before the result is examined.
        TuzErrorAside aside;
        for (size_t i = 0; i < sent; i++)
            recordLeave(u, recs[i], true, false);
        aside.restore();
        budget -= (uint32_t)sent;
        // The socket took fewer than offered. The rest stay queued from SendNext and the pump
        // stops until the next run.
        if (res == XNET_RESULT_AGAIN || (res == XNET_RESULT_OK && sent < n)) {
            tuzClearError();
            return;
        }
        // The record after the last one sent is the one that failed. With five offered, two sent
        // and an error, records 0 and 1 are complete, record 2 fails and the loop goes on with
        // record 3. If all were sent, no record is to blame, so the error is only reported.
        if (res == XNET_RESULT_ERROR) {
            if (sent == n) {
                tuzNetUdpReport(u, &u->SendErrors);
                return;
            }
            recordFail(u, recs[sent]);
            budget--;
        }
    }
}

void onSendComplete(xnetworker *worker, xnetportevent *event, ptr data);

/* Completion port: fill the free slots round robin. */
void pumpCompletion(xnetudp *u)
{
    for (uint32_t budget = kPumpBudget; budget && u->SendNext && pumpAllowed(u); budget--) {
        uint32_t count = u->SendSlotCount, pick = count;
        // The search starts after the slot used last and wraps around. With 4 slots and slot 1
        // last used, it tries 2, 3, 0 and 1. If all are busy, or there are no slots, pick stays at
        // count and the pump returns; the next completion pumps again.
        for (uint32_t k = 1; k <= count; k++) {
            uint32_t i = (u->SendSlotLast + k) % count;
            if (!u->SendSlots[i].Record) {
                pick = i;
                break;
            }
        }
        if (pick == count)
            return;
        UdpSendSlot *slot = &u->SendSlots[pick];
        UdpSendRecord *r = u->SendNext;
        // SendNext moves past the record while it stays linked in the queue. That keeps dropUnsent
        // away from memory an operation is using, and keeps the queue from looking idle.
        u->SendNext = r->Next;
        u->SendSlotLast = pick;
        r->InFlight = true;
        r->Slot = pick;
        slot->Record = r;
        raisePeak(u->PeakActiveSends, u->ActiveSends.fetch_add(1, std::memory_order_acq_rel) + 1);
        uint64_t id = tuzNetWorkerOperationId(u->Worker);
        const xnetdgramcontrol *control = r->HasControl ? &r->Control : nullptr;
        bool ok = id != 0;
        if (ok && vectorRecord(r))
            ok = tuzNetPortSendMsgVec(u->Port, u->Socket, r->Spans, r->SpanCount, destination(r), control, id,
                                      &slot->Completion);
        else if (ok && control)
            ok = tuzNetPortSendMsg(u->Port, u->Socket, r->Data, r->Size, destination(r), control, id,
                                   &slot->Completion);
        else if (ok && !r->HasRemote)
            ok = tuzNetPortSend(u->Port, u->Socket, r->Data, r->Size, id, &slot->Completion);
        else if (ok)
            ok = tuzNetPortSendTo(u->Port, u->Socket, r->Data, r->Size, &r->Remote, id, &slot->Completion);
        if (ok) {
            slot->Operation = id;
            continue;
        }
        // Nothing was submitted, so no completion will come: the slot is freed here and the record
        // fails at once. The loop then goes on with the next record.
        slot->Record = nullptr;
        r->InFlight = false;
        u->ActiveSends.fetch_sub(1, std::memory_order_acq_rel);
        if (!tuzGetError())
            tuzRaiseInternal();
        recordFail(u, r);
    }
}

// Reads slot->Record and slot->Operation, so it must run before the slot is cleared, and only with
// a record present.
bool completionMatches(const UdpSendSlot *slot, const xnetportevent *e)
{
    return (e->Type == XNET_PORT_EVENT_SEND || e->Type == XNET_PORT_EVENT_SEND_TO ||
            e->Type == XNET_PORT_EVENT_SEND_MSG) &&
           e->Id == slot->Operation && e->Bytes == slot->Record->Size;
}

void onSendComplete(xnetworker *, xnetportevent *event, ptr data)
{
    auto *slot = static_cast<UdpSendSlot *>(data);
    xnetudp *u = slot->Udp;
    UdpSendRecord *r = slot->Record;
    tuzNetUdpHold(u);
    bool matches = r && completionMatches(slot, event);
    // The slot is emptied before the record leaves. Callbacks run from recordLeave may send again,
    // and that nested pump can reuse this slot straight away.
    slot->Record = nullptr;
    slot->Operation = 0;
    u->ActiveSends.fetch_sub(1, std::memory_order_acq_rel);
    if (r) {
        r->InFlight = false;
        bool failed = event->Result != XNET_RESULT_OK;
        // A cancellation during an abort is expected and drops the record without events. One at
        // any other time is reported as a failed send.
        if (event->Result == XNET_RESULT_CANCELLED && abortingNow(u)) {
            recordLeave(u, r, false, true);
        } else if (!failed && matches) {
            recordLeave(u, r, true, false);
        } else {
            uint32_t code = event->SystemCode;
            if (failed)
                tuzNetRaiseSystem(code ? tuzNetSocketErrorKind(code) : XERR_IO, XNET_ERROR_UDP_SEND, kSend,
                                  "UDP send failed", code);
            else
                tuzNetRaise(XERR_IO, XNET_ERROR_UDP_SEND, kSend, "UDP completion did not match the submitted datagram");
            recordFail(u, r);
        }
    }
    tuzNetUdpSendPump(u);
    tuzNetUdpFinish(u);
    tuzNetUdpHoldDrop(u);
}

}  // namespace

/* ---- worker entry points ---- */

void tuzNetUdpSendSlotsInit(xnetudp *u)
{
    for (uint32_t i = 0; i < u->SendSlotCount; i++) {
        // Constructs each slot in place. The slot is its own completion context, and its Udp
        // pointer leads onSendComplete back to the socket.
        new (&u->SendSlots[i]) UdpSendSlot();
        u->SendSlots[i].Udp = u;
        tuzNetCompletionInit(&u->SendSlots[i].Completion, onSendComplete, &u->SendSlots[i]);
    }
    // Starting at the last index makes the round robin search pick slot 0 first.
    u->SendSlotLast = u->SendSlotCount ? u->SendSlotCount - 1 : 0;
}

void tuzNetUdpSendPump(xnetudp *u)
{
    // Callbacks fired while pumping may send again. Their records are appended, and the running
    // loop picks them up as far as its budget allows, instead of a second pump starting inside the
    // first.
    if (u->Pumping)
        return;
    if (abortingNow(u)) {
        dropUnsent(u);
        return;
    }
    if (!u->SendNext || !pumpAllowed(u))
        return;
    u->Pumping = true;
    {
        TuzErrorAside aside;
        if (u->Completion)
            pumpCompletion(u);
        else
            pumpReadiness(u);
    }
    u->Pumping = false;
    // Readiness ports need their watch brought in line with the queue: write interest while
    // something is unsent, none once it is empty. Completion ports are driven by the completions
    // themselves.
    if (!u->Completion && !tuzNetUdpWatchUpdate(u))
        tuzNetUdpFail(u, false);
}

// In-flight operations are only cancelled here. Their records, and the payloads the system may
// still be reading, stay until onSendComplete runs for them; unsent records go right away.
void tuzNetUdpSendAbort(xnetudp *u)
{
    TuzErrorAside aside;
    for (uint32_t i = 0; i < u->SendSlotCount; i++)
        if (u->SendSlots[i].Record)
            tuzNetPortCancel(u->Port, u->SendSlots[i].Operation);
    dropUnsent(u);
}

// Tests the head and not SendNext, so records still in flight count as work to wait for.
bool tuzNetUdpSendIdle(const xnetudp *u) { return !u->SendHead; }

// Reading stops once the close latches, while write interest lasts through closing as long as
// something is unsent.
uint32_t tuzNetUdpWatchInterest(const xnetudp *u)
{
    uint32_t st = u->State.load(std::memory_order_acquire);
    uint32_t want = 0;
    if ((st == XNET_UDP_OPENING || st == XNET_UDP_OPEN) && !u->CloseLatch.load(std::memory_order_acquire))
        want |= XNET_POLL_READ;
    if (u->SendNext && (st == XNET_UDP_OPEN || st == XNET_UDP_CLOSING) && !abortingNow(u))
        want |= XNET_POLL_WRITE;
    return want;
}

/* ---- sends ---- */

xnetresult tuzNetUdpSendTo(xnetudp *udp, const xnetaddr *remote, const void *data, size_t size)
{
    return sendPlain(udp, remote, nullptr, kUdpSendCopy, data, size, nullptr, nullptr);
}

xnetresult tuzNetUdpSend(xnetudp *udp, const void *data, size_t size)
{
    return sendPlain(udp, nullptr, nullptr, kUdpSendCopy, data, size, nullptr, nullptr);
}

xnetresult tuzNetUdpSendVecTo(xnetudp *udp, const xnetaddr *remote, const xnetspan *spans, size_t count)
{
    return sendGather(udp, remote, spans, count);
}

xnetresult tuzNetUdpSendVec(xnetudp *udp, const xnetspan *spans, size_t count)
{
    return sendGather(udp, nullptr, spans, count);
}

xnetresult tuzNetUdpSendRefTo(xnetudp *udp, const xnetaddr *remote, const void *data, size_t size,
                              xnetreleaseproc release, ptr context)
{
    return sendPlain(udp, remote, nullptr, kUdpSendRef, data, size, release, context);
}

xnetresult tuzNetUdpSendRef(xnetudp *udp, const void *data, size_t size, xnetreleaseproc release, ptr context)
{
    return sendPlain(udp, nullptr, nullptr, kUdpSendRef, data, size, release, context);
}

xnetresult tuzNetUdpSendTakeTo(xnetudp *udp, const xnetaddr *remote, ptr data, size_t size)
{
    return sendPlain(udp, remote, nullptr, kUdpSendTaken, data, size, nullptr, nullptr);
}

xnetresult tuzNetUdpSendTake(xnetudp *udp, ptr data, size_t size)
{
    return sendPlain(udp, nullptr, nullptr, kUdpSendTaken, data, size, nullptr, nullptr);
}

xnetresult tuzNetUdpSendMsg(xnetudp *udp, const xnetaddr *remote, const xnetdgramcontrol *control,
                            const void *data, size_t size)
{
    return sendPlain(udp, remote, control, kUdpSendCopy, data, size, nullptr, nullptr);
}

xnetresult tuzNetUdpSendMsgRef(xnetudp *udp, const xnetaddr *remote, const xnetdgramcontrol *control,
                               const void *data, size_t size, xnetreleaseproc release, ptr context)
{
    return sendPlain(udp, remote, control, kUdpSendRef, data, size, release, context);
}

xnetresult tuzNetUdpSendMsgTake(xnetudp *udp, const xnetaddr *remote, const xnetdgramcontrol *control, ptr data,
                                size_t size)
{
    return sendPlain(udp, remote, control, kUdpSendTaken, data, size, nullptr, nullptr);
}

xnetresult tuzNetUdpSendBatch(xnetudp *udp, const xnetdgramsend *items, size_t count, size_t *accepted)
{
    if (!udp || !accepted || (count && !items)) {
        if (accepted)
            *accepted = 0;
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    // Body.Kind keeps its copy default, so the caller may reuse the buffers as soon as the call
    // returns. An invalid item is found only when its turn comes, after the items before it were
    // built, and those are still sent.
    return submit(udp, count, accepted, [&](size_t i, Item *item) {
        if (!items[i].Data && items[i].Size) {
            tuzRaiseArgument();
            return false;
        }
        item->Remote = items[i].Remote;
        item->Body.Data = items[i].Data;
        item->Body.Size = items[i].Size;
        return true;
    });
}

xnetresult tuzNetUdpSendOwnedBatch(xnetudp *udp, const xnetudpownedmessage *items, size_t count, size_t *accepted)
{
    if (!udp || !accepted || (count && !items)) {
        if (accepted)
            *accepted = 0;
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    return submit(udp, count, accepted, [&](size_t i, Item *item) {
        item->Remote = items[i].Remote;
        item->Control = items[i].Control;
        item->ControlOp = kSendOwned;
        return ownedCheck(&items[i], &item->Body);
    });
}

namespace {

// Wraps one owned message as a batch of one, which also brings the null checks and ownedCheck with
// it. For a vector, size carries the number of refs and offset is unused. The accepted count can
// be ignored, because with a single item the result already tells whether it was taken.
xnetresult sendOwned(xnetudp *u, const xnetaddr *remote, const xnetdgramcontrol *control, xnetudpownedkind kind,
                     const void *owner, size_t offset, size_t size)
{
    xnetudpownedmessage m{};
    m.Remote = remote;
    m.Control = control;
    m.Kind = kind;
    if (kind == XNET_UDP_OWNED_BYTES)
        m.Payload.Bytes = {static_cast<const xnetbytes *>(owner), offset, size};
    else if (kind == XNET_UDP_OWNED_PACKET)
        m.Payload.Packet = {static_cast<const xnetudppacket *>(owner), offset, size};
    else
        m.Payload.Vector = {static_cast<const xnetbytesref *>(owner), size};
    size_t accepted;
    return tuzNetUdpSendOwnedBatch(u, &m, 1, &accepted);
}

}  // namespace

xnetresult tuzNetUdpSendMsgBytes(xnetudp *udp, const xnetaddr *remote, const xnetdgramcontrol *control,
                                 const xnetbytes *bytes, size_t offset, size_t size)
{
    return sendOwned(udp, remote, control, XNET_UDP_OWNED_BYTES, bytes, offset, size);
}

xnetresult tuzNetUdpSendMsgPacket(xnetudp *udp, const xnetaddr *remote, const xnetdgramcontrol *control,
                                  const xnetudppacket *packet, size_t offset, size_t size)
{
    return sendOwned(udp, remote, control, XNET_UDP_OWNED_PACKET, packet, offset, size);
}

xnetresult tuzNetUdpSendMsgBytesVec(xnetudp *udp, const xnetaddr *remote, const xnetdgramcontrol *control,
                                    const xnetbytesref *refs, size_t count)
{
    return sendOwned(udp, remote, control, XNET_UDP_OWNED_VECTOR, refs, 0, count);
}
