/* UDP waits and futures: level-triggered readiness waits (open, receive,
 * drain, close, writable) and consuming receives of packets and batches,
 * each one small record bound to a promise as its producer and to the
 * future's cancel token. Conditions are evaluated and waits unlinked under
 * the receive-queue lock; promises are settled outside every lock. Also the
 * owned batches, the blocking forms over the shared network wait, and the
 * datagram error entries, which this system never captures. */
#include <tuz/memory.h>
#include <tuz/wait.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/net_wait_internal.h"
#include "net/udp_internal.h"

using namespace tuz::net;

// The alignment makes sizeof a multiple of the slot alignment, so the slot array can start
// directly at this + 1, in the same allocation as the header.
struct alignas(std::atomic<xnetudppacket *>) xnetudpbatch {
    volatile int32_t RefCount;
    // Number of slots that serve filled. Taking a packet empties its slot but leaves Count as it
    // is, so indexes stay stable and a slot below Count can hold null.
    uint32_t Count;
    uint32_t Capacity;
    std::atomic<xnetudppacket *> *slots() { return reinterpret_cast<std::atomic<xnetudppacket *> *>(this + 1); }
    const std::atomic<xnetudppacket *> *slots() const
    {
        return reinterpret_cast<const std::atomic<xnetudppacket *> *>(this + 1);
    }
};

// Header and payload share one allocation: the data begins at entry + 1 and Size gives its length.
struct xnetudperrorpacket {
    volatile int32_t RefCount;
    xnetudperrorpacket *Next;
    xnetdgramerror Error;
    size_t Size;
    /* the payload prefix follows */
};

namespace tuz::net {

// None leaves a wait pending. Ready resolves with a null value, while Value resolves with the
// packet or batch stored on the wait. The other three reject, cancel or close the promise.
enum class Settle : uint8_t { None, Ready, Value, Fail, Cancel, Close };

// The lists own no reference of their own. A linked wait lives on the creator's reference, which
// publish gives up after settling, while the binding and the watch hold theirs separately.
struct UdpWait {
    volatile int32_t RefCount; /* the creator's until settled, the producer binding, the cancel watch */
    // Retained in waitCreate and dropped as the last step of waitRelease, so the queue lock and
    // the lists outlive the wait.
    xnetudp *Udp;
    bool EngineHeld; /* until settled: a pending future keeps the engine */
    // Chooses the list and the counter the wait belongs to, so it must not change while the wait
    // is linked.
    bool Consuming;
    bool Writable;
    // Changed under QueueLock. Whoever turns it from true to false takes over the duty to settle
    // the wait, which keeps two threads from settling the same promise.
    bool Linked;
    uint8_t Kind;
    Settle Result;
    size_t Size;     /* writable: the datagram size */
    size_t Capacity; /* consuming batch: 1 .. 256; 0 for a single packet */
    xpromise *Promise;
    xcancelwatch *Watch;
    // Packet or Batch owns what serve handed over, until a promise accepts it and publish clears
    // the pointer.
    xnetudppacket *Packet;
    xnetudpbatch *Batch;
    UdpWait *Prev;
    UdpWait *Next;
};

}  // namespace tuz::net

namespace {

constexpr size_t kBatchMax = 256;

UdpWait *waitOf(const void *data) { return static_cast<UdpWait *>(const_cast<void *>(data)); }

/* ---- batches ---- */

xnetudpbatch *batchNew(size_t capacity)
{
    // With 8-byte pointers the header takes 16 bytes, so 256 slots need 16 + 2048 = 2064 bytes.
    // The limit of 256 checked in tuzNetUdpReceiveBatchAsync also makes the narrowing of capacity
    // harmless.
    auto *b = static_cast<xnetudpbatch *>(
        tuzCalloc(1, sizeof(xnetudpbatch) + capacity * sizeof(std::atomic<xnetudppacket *>)));
    if (!b)
        return nullptr;
    b->RefCount = 1;
    b->Capacity = (uint32_t)capacity;
    // Placement new starts the lifetime of the atomics; zeroed memory alone does not create the
    // objects.
    for (size_t i = 0; i < capacity; i++)
        new (&b->slots()[i]) std::atomic<xnetudppacket *>(nullptr);
    return b;
}

/* ---- wait records ---- */

void waitRelease(UdpWait *w)
{
    // A negative result means more releases than retains. The count can no longer be relied on, so
    // the process stops rather than risk freeing twice.
    int32_t left = tuzOwnershipRefRelease(&w->RefCount);
    if (left < 0)
        abort();
    if (left)
        return;
    // Read out before the record is freed, because both the engine hold and the final release
    // still need it. The hold is dropped first, since u->Engine is reached through the reference
    // released last.
    xnetudp *u = w->Udp;
    tuzNetUdpPacketDestroy(w->Packet);
    tuzNetUdpBatchDestroy(w->Batch);
    // Still set when creation fails before the wait is published; publish clears it on the normal
    // path.
    if (w->EngineHeld)
        tuzNetEngineHoldDrop(u->Engine);
    tuzFree(w);
    tuzNetUdpDestroy(u);
}

bool waitCount(const void *data, size_t *count)
{
    return data && count && tuzOwnershipCountRead(&waitOf(data)->RefCount, count);
}

// Visits the references the wait owns at this moment: the socket, then a packet or batch if
// present. A visitor that returns false ends the walk, and the false is passed on.
bool waitTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    if (!data || !visitor)
        return false;
    const UdpWait *w = waitOf(data);
    if (!visitor(tuzNetUdpOwnership(w->Udp), context))
        return false;
    if (w->Packet && !visitor(tuzNetUdpPacketOwnership(w->Packet), context))
        return false;
    return !w->Batch || visitor(tuzNetUdpBatchOwnership(w->Batch), context);
}

const tuzownershipops kWaitOps = {.Count = waitCount, .Trace = waitTrace};

// A linked wait can still be reached from the socket's lists and settled from there, so it counts
// as busy until it is unlinked.
bool waitBusy(const void *data) { return waitOf(data)->Linked; }

const tuzownershipquiescencev1 kWaitQuiescence = {
    .size = sizeof(tuzownershipquiescencev1),
    .Ops = &kWaitOps,
    .Busy = waitBusy,
};

// Gives back the reference waitCreate takes just before binding the wait as producer.
void producerDrop(ptr data) { waitRelease(static_cast<UdpWait *>(data)); }

const xfutureproducerownershipv1 kProducerPolicy = {sizeof(xfutureproducerownershipv1), producerDrop};

// Declared early because the policy table below needs its address, while the definition depends on
// the list and settling code further down.
void onCancel(ptr data);
// Gives back the reference waitCreate takes for the cancel watch. It does not settle anything;
// that is onCancel's part.
void cancelDrop(ptr data) { waitRelease(static_cast<UdpWait *>(data)); }

const xcancelwatchownershipv1 kCancelPolicy = {sizeof(xcancelwatchownershipv1), onCancel, cancelDrop, &kWaitOps};

// The payload policies let a future own its value: the drop releases the reference that publish
// moved into it, and the trace reports that same reference to an ownership walk.
void packetPayloadDrop(ptr value, ptr) { tuzNetUdpPacketDestroy(static_cast<xnetudppacket *>(value)); }
bool packetPayloadTrace(const void *value, tuzownershipvisitor visitor, ptr context)
{
    return visitor(tuzNetUdpPacketOwnership(static_cast<const xnetudppacket *>(value)), context);
}
void batchPayloadDrop(ptr value, ptr) { tuzNetUdpBatchDestroy(static_cast<xnetudpbatch *>(value)); }
bool batchPayloadTrace(const void *value, tuzownershipvisitor visitor, ptr context)
{
    return visitor(tuzNetUdpBatchOwnership(static_cast<const xnetudpbatch *>(value)), context);
}
void errorPayloadDrop(ptr value, ptr) { tuzNetUdpErrorPacketDestroy(static_cast<xnetudperrorpacket *>(value)); }
bool errorPayloadTrace(const void *value, tuzownershipvisitor visitor, ptr context)
{
    return visitor(tuzNetUdpErrorPacketOwnership(static_cast<const xnetudperrorpacket *>(value)), context);
}

const xfuturepayloadownershipv1 kPacketPolicy = {sizeof(xfuturepayloadownershipv1), packetPayloadDrop,
                                                 packetPayloadTrace};
const xfuturepayloadownershipv1 kBatchPolicy = {sizeof(xfuturepayloadownershipv1), batchPayloadDrop,
                                                batchPayloadTrace};
const xfuturepayloadownershipv1 kErrorPolicy = {sizeof(xfuturepayloadownershipv1), errorPayloadDrop,
                                                errorPayloadTrace};

bool waitHold(const void *data) { return tuzOwnershipRefRetain(&waitOf(data)->RefCount) > 0; }
void waitDrop(const void *data) { waitRelease(waitOf(data)); }

/* ---- lists (under QueueLock) ---- */

void listLink(UdpWait *&head, UdpWait *&tail, UdpWait *w)
{
    // Appends at the tail, so serve, which takes from the head, satisfies consuming waits in the
    // order they were registered.
    w->Prev = tail;
    w->Next = nullptr;
    (tail ? tail->Next : head) = w;
    tail = w;
    w->Linked = true;
}

void listUnlink(xnetudp *u, UdpWait *w)
{
    // References to the real head and tail pointers let the two assignments below also handle the
    // first, last and sole element without special cases.
    UdpWait *&head = w->Consuming ? u->ConsumeHead : u->ReadyHead;
    UdpWait *&tail = w->Consuming ? u->ConsumeTail : u->ReadyTail;
    (w->Prev ? w->Prev->Next : head) = w->Next;
    (w->Next ? w->Next->Prev : tail) = w->Prev;
    w->Prev = w->Next = nullptr;
    w->Linked = false;
    // Undoes the count made when the wait was linked. ReceiveWaiters covers linked consuming
    // waits, ReadyReceiveWaits linked readiness waits for receive; waitCreate relies on both to
    // refuse mixing, so a missed decrement would block the other kind for good.
    if (w->Consuming)
        u->ReceiveWaiters.fetch_sub(1, std::memory_order_acq_rel);
    else if (w->Kind == XNET_UDP_WAIT_RECEIVE && !w->Writable)
        u->ReadyReceiveWaits--;
}

/* Settled waits travel on a private list through Next. */
struct Ready {
    // Adding at the front means settling runs in reverse order of adding. Packets are already
    // assigned by then, so this affects the order of settlement but not who gets which packet.
    UdpWait *Head = nullptr;
    void add(UdpWait *w, Settle s)
    {
        // Next is reused for this list, so the wait must be unlinked from the socket's lists
        // first; otherwise their chain would be cut here.
        w->Result = s;
        w->Next = Head;
        w->Prev = nullptr;
        Head = w;
    }
};

// Hands queued packets to consuming waits, oldest to oldest, until either side runs out. Must run
// under QueueLock. Once the close latch is set nothing more is handed out, and the remaining waits
// are left to evaluate.
void serve(xnetudp *u, Ready &ready)
{
    if (u->CloseLatch.load(std::memory_order_acquire))
        return;
    while (u->QueueHead && u->ConsumeHead) {
        UdpWait *w = u->ConsumeHead;
        listUnlink(u, w);
        if (w->Batch) {
            uint32_t n = 0;
            // A batch takes what is there and does not wait to fill up. With 5 packets queued and
            // waits for a batch of 3, a single packet and a batch of 4, they receive 3, 1 and 1.
            while (n < w->Batch->Capacity && u->QueueHead)
                w->Batch->slots()[n++].store(tuzNetUdpQueuePop(u), std::memory_order_release);
            w->Batch->Count = n;
        } else {
            w->Packet = tuzNetUdpQueuePop(u);
        }
        ready.add(w, Settle::Value);
    }
}

// Meaningful once the socket is closed. Cancellation is tested first and so wins over a stored
// terminal error, while a terminal error wins over an OK result: OK with Terminal set gives Fail,
// OK without it gives Close.
Settle closeOutcome(const xnetudp *u)
{
    if (u->CloseResult == XNET_RESULT_CANCELLED)
        return Settle::Cancel;
    if (u->CloseResult == XNET_RESULT_ERROR || u->Terminal)
        return Settle::Fail;
    return Settle::Close;
}

// Decides from the present state alone whether a wait can settle, without changing anything.
// Called under QueueLock, because it looks at QueueHead.
Settle evaluate(const xnetudp *u, const UdpWait *w)
{
    uint32_t st = u->State.load(std::memory_order_acquire);
    bool latched = u->CloseLatch.load(std::memory_order_acquire);
    bool closed = st == XNET_UDP_CLOSED;
    // Stays None until the state is CLOSED. A latched socket that has not finished closing
    // therefore keeps its waits pending instead of giving them an early outcome.
    Settle end = closed ? closeOutcome(u) : Settle::None;
    // Must come before the switch, because writable waits carry the DRAIN kind and would otherwise
    // be judged by the drain rule.
    if (w->Writable) {
        if (st == XNET_UDP_OPEN && !latched) {
            size_t bytes = u->QueuedBytes.load(std::memory_order_acquire);
            // Testing bytes against the limit first keeps the unsigned subtraction from wrapping.
            // With a limit of 1000 and 700 bytes queued, a size of 300 fits and 301 does not; with
            // 1100 queued the second test already fails, where 1000 - 1100 would wrap to a huge
            // number.
            bool fits = u->QueuedPackets.load(std::memory_order_acquire) < u->Config.SendPacketLimit &&
                        bytes <= u->Config.SendLimit && u->Config.SendLimit - bytes >= w->Size;
            return fits ? Settle::Ready : Settle::None;
        }
        return end;
    }
    switch (w->Kind) {
    case XNET_UDP_WAIT_OPEN:
        return st == XNET_UDP_OPEN && !latched ? Settle::Ready : end;
    case XNET_UDP_WAIT_RECEIVE:
        // A consuming wait is excluded because serve must give it a packet; Ready would resolve it
        // with null. Packets queued while the socket is still opening count as well.
        if ((st == XNET_UDP_OPENING || st == XNET_UDP_OPEN) && !latched && u->QueueHead && !w->Consuming)
            return Settle::Ready;
        return end;
    case XNET_UDP_WAIT_DRAIN:
        // Does not look at the state, so a closed socket with an empty queue still reports
        // drained. After an abort an empty queue does not count, and the wait takes the close
        // outcome instead.
        if (!u->AbortFlag.load(std::memory_order_acquire) && u->QueuedPackets.load(std::memory_order_acquire) == 0)
            return Settle::Ready;
        return end;
    case XNET_UDP_WAIT_CLOSE:
        // Succeeds for a close that ended OK and left no terminal error. Any other finished close
        // goes through closeOutcome, and an unfinished one yields None.
        return closed && u->CloseResult == XNET_RESULT_OK && !u->Terminal ? Settle::Ready : end;
    default:
        return end;
    }
}

/* Under the lock: serve, then unlink every wait whose condition holds. */
void collect(xnetudp *u, Ready &ready)
{
    // Serving comes first so that waits with data available get a value. The heads are read for
    // the loop afterwards, when served waits are already off the list.
    serve(u, ready);
    for (UdpWait *head : {u->ReadyHead, u->ConsumeHead}) {
        for (UdpWait *w = head, *next; w; w = next) {
            // Saved now because ready.add overwrites Next.
            next = w->Next;
            Settle s = evaluate(u, w);
            if (s == Settle::None)
                continue;
            listUnlink(u, w);
            ready.add(w, s);
        }
    }
}

// Settles one wait that is already unlinked, then gives up the promise and the creator's
// reference. Call without QueueLock, and do not touch w afterwards, as this may have been the last
// reference.
void publish(UdpWait *w)
{
    xnetudp *u = w->Udp;
    {
        TuzErrorAside aside;
        // Also reached from within onCancel, so the watch may be removed from inside its own
        // callback.
        tuzCancelWatchRemove(w->Watch);
    }
    // Clearing the flag keeps the waitRelease below from dropping the same hold a second time.
    if (w->EngineHeld) {
        /* Before the result: whoever sees it may stop the engine at once. */
        w->EngineHeld = false;
        tuzNetEngineHoldDrop(u->Engine);
    }
    bool accepted = true;
    switch (w->Result) {
    case Settle::Ready:
        tuzPromiseResolve(w->Promise, nullptr);
        break;
    case Settle::Value:
        if (w->Batch) {
            // On acceptance the future owns the batch, so the pointer is cleared; otherwise
            // waitRelease would destroy a value the future still holds.
            accepted = tuzPromiseResolveOwnedPolicyV1(w->Promise, w->Batch, &kBatchPolicy);
            if (accepted)
                w->Batch = nullptr;
        } else {
            accepted = tuzPromiseResolveOwnedPolicyV1(w->Promise, w->Packet, &kPacketPolicy);
            if (accepted)
                w->Packet = nullptr;
        }
        break;
    case Settle::Fail:
        // The socket's own terminal error explains the failure best and is passed on unchanged.
        // Without one, an error is raised just long enough to be read back and given to the
        // promise.
        if (const xerror *terminal = u->Terminal) {
            tuzPromiseReject(w->Promise, terminal);
        } else {
            // Indexed by wait kind, so the rows must stay in the order of the XNET_UDP_WAIT
            // values. Kinds above XNET_UDP_WAIT_CLOSE are refused in waitCreate, which keeps the
            // index in range.
            static constexpr struct {
                int32_t Code;
                cstr Message;
            } kFailures[] = {
                {XNET_ERROR_UDP_CREATE, "UDP open wait failed"},
                {XNET_ERROR_UDP_RECEIVE, "UDP receive wait failed"},
                {XNET_ERROR_UDP_RECEIVE, "UDP datagram error wait failed"},
                {XNET_ERROR_UDP_SEND, "UDP send wait failed"},
                {XNET_ERROR_UDP_CLOSE, "UDP close wait failed"},
            };
            auto f = kFailures[w->Writable ? (uint32_t)XNET_UDP_WAIT_DRAIN : w->Kind];
            TuzErrorAside aside;
            tuzNetRaise(XERR_IO, f.Code, nullptr, f.Message);
            tuzPromiseReject(w->Promise, tuzGetError());
        }
        break;
    case Settle::Cancel:
        tuzPromiseCancel(w->Promise);
        break;
    case Settle::Close:
        tuzPromiseClose(w->Promise);
        break;
    case Settle::None:
        break;
    }
    (void)accepted; /* a refused payload stays on the wait and goes with it */
    tuzPromiseRelease(w->Promise);
    w->Promise = nullptr;
    waitRelease(w);
}

void settleAll(Ready &ready)
{
    TuzErrorAside aside;
    for (UdpWait *w = ready.Head, *next; w; w = next) {
        // Read before publish, which may free w.
        next = w->Next;
        w->Next = nullptr;
        publish(w);
    }
}

// Evaluates on the calling thread. Waits gathered by collect are already unlinked when the lock is
// released, so a cancel arriving before settleAll finds Linked false and leaves them alone.
void reevaluateHere(xnetudp *u)
{
    Ready ready;
    {
        TuzSpinGuard guard(&u->QueueLock);
        collect(u, ready);
    }
    settleAll(ready);
}

void reevaluateRun(xnetworker *, ptr data)
{
    auto *u = static_cast<xnetudp *>(data);
    // Cleared before evaluating, not after. A change that arrives during the evaluation can then
    // post another run; with the opposite order it would find the flag set and be missed.
    u->ReevaluatePosted.store(false, std::memory_order_release);
    reevaluateHere(u);
    // Drops the reference taken when this run was posted.
    tuzNetUdpDestroy(u);
}

void onCancel(ptr data)
{
    auto *w = static_cast<UdpWait *>(data);
    xnetudp *u = w->Udp;
    bool was;
    {
        TuzSpinGuard guard(&u->QueueLock);
        // Decided under the lock. If collect or serve has already unlinked the wait, that result
        // stands and the cancel does nothing.
        was = w->Linked;
        if (was)
            listUnlink(u, w);
    }
    if (!was)
        return;
    Ready ready;
    ready.add(w, Settle::Cancel);
    settleAll(ready);
    tuzNetUdpWaitsReevaluate(u);
}

/* ---- creation ---- */

constexpr cstr kWaitReceive = "wait-udp-receive";

// Shared creation path for the futures here. It checks the request, builds the record, binds
// promise, producer and cancel watch, then links the wait and tests its condition under one lock.
// A condition that already holds settles before the future is returned. Null means failure, with
// whatever was built so far undone.
xfuture *waitCreate(xnetudp *u, uint32_t kind, bool consuming, bool writable, size_t size, size_t capacity)
{
    if (!u) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!tuzNetUdpAdmit(u, true))
        return nullptr;
    // Pairs with the admission above on each return path from here on, including the early errors.
    struct Leave {
        xnetudp *u;
        ~Leave() { tuzNetUdpAdmitLeave(u); }
    } leave{u};
    // Checked on the full 32-bit value, before it is narrowed to uint8_t below; a kind of 256
    // would otherwise turn into 0.
    if (kind > XNET_UDP_WAIT_CLOSE) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (kind == XNET_UDP_WAIT_RECEIVE && u->Events.Receive) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_UDP_RECEIVE_QUEUE, kWaitReceive,
                    "UDP receive Futures require pull mode without a Receive callback");
        return nullptr;
    }
    if (kind == XNET_UDP_WAIT_ERROR) {
        /* No UDP of this system has the datagram error part. */
        tuzNetRaise(XERR_STATE, XNET_ERROR_UDP_RECEIVE_QUEUE, "wait-udp-error",
                    "UDP error Futures require pulled datagram errors");
        return nullptr;
    }
    // Such a size would fail the fit test even with an empty queue, so the future would hang until
    // the socket closed. With a limit of 1000, a request for 1001 is refused here.
    if (writable && (size > XNET_UDP_PAYLOAD_MAX || size > u->Config.SendLimit)) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_UDP_SEND, "wait-udp-writable",
                    "requested UDP datagram can never fit the configured send limit");
        return nullptr;
    }
    bool finished;
    {
        TuzSpinGuard guard(&u->QueueLock);
        finished = u->QueueClosed;
    }
    bool held = false;
    // A closed queue needs no engine hold, since reevaluation then runs on the calling thread
    // instead of being posted to the worker. If the hold is not granted creation goes on, and
    // EngineHeld records that there is nothing to drop.
    if (!finished) {
        TuzErrorAside aside;
        held = tuzNetEngineHold(u->Engine);
    }
    /* Heap storage: a settled future may outlive the engine. */
    auto *w = static_cast<UdpWait *>(tuzCalloc(1, sizeof(UdpWait)));
    if (!w) {
        if (held)
            tuzNetEngineHoldDrop(u->Engine);
        return nullptr;
    }
    memset(w, 0, sizeof *w);
    // Has to come before the first waitRelease below, which gives this reference back.
    tuzOwnershipRefRetain(&u->RefCount);
    w->RefCount = 1;
    w->Udp = u;
    w->EngineHeld = held;
    w->Kind = (uint8_t)kind;
    w->Consuming = consuming;
    w->Writable = writable;
    w->Size = size;
    w->Capacity = capacity;
    // Allocated up front, so serve can fill the batch under the spin lock without allocating
    // there.
    if (capacity && !(w->Batch = batchNew(capacity))) {
        waitRelease(w);
        return nullptr;
    }
    xfuture *future = nullptr;
    w->Promise = tuzPromiseCreate(&future, nullptr);
    if (!w->Promise) {
        waitRelease(w);
        return nullptr;
    }
    // Undoes a wait that has a promise but was not linked. It must not be used on a linked wait,
    // because the socket's list would keep pointing at a record that may be freed.
    auto fail = [&] {
        TuzErrorAside aside;
        tuzCancelWatchRemove(w->Watch);
        tuzPromiseCancel(w->Promise);
        tuzPromiseRelease(w->Promise);
        w->Promise = nullptr;
        tuzFutureRelease(future);
        waitRelease(w);
        return nullptr;
    };
    // Taken before the call because producerDrop releases it once the binding is made. If binding
    // fails it is given back directly; the creator's reference is still there, so the count goes
    // from 2 to 1 and cannot reach zero.
    tuzOwnershipRefRetain(&w->RefCount);
    if (!tuzPromiseProducerBindTakeV1(w->Promise, {w, &kWaitOps}, &kProducerPolicy)) {
        tuzOwnershipRefRelease(&w->RefCount);
        return fail();
    }
    xcancel *token = tuzPromiseCancelToken(w->Promise);
    if (!token)
        return fail();
    // Same pattern for the watch: the reference exists before the callback can fire, and is taken
    // back if no watch was made.
    tuzOwnershipRefRetain(&w->RefCount);
    w->Watch = tuzCancelWatchOwnedV1(token, w, &kCancelPolicy);
    tuzCancelDestroy(token);
    if (!w->Watch) {
        tuzOwnershipRefRelease(&w->RefCount);
        return fail();
    }
    Ready ready;
    bool mixed = false;
    {
        TuzSpinGuard guard(&u->QueueLock);
        // A packet announced by a readiness wait could be taken by a consuming one before its
        // reader arrives, so the two kinds exclude each other. Testing under the lock that also
        // covers linking keeps two concurrent creations from both passing.
        if (kind == XNET_UDP_WAIT_RECEIVE)
            mixed = consuming ? u->ReadyReceiveWaits != 0 : u->ReceiveWaiters.load(std::memory_order_relaxed) != 0;
        if (!mixed) {
            if (consuming) {
                // Linked behind older waits before serving, so a newcomer cannot overtake them for
                // a queued packet.
                listLink(u->ConsumeHead, u->ConsumeTail, w);
                u->ReceiveWaiters.fetch_add(1, std::memory_order_acq_rel);
                serve(u, ready);
            } else {
                listLink(u->ReadyHead, u->ReadyTail, w);
                if (kind == XNET_UDP_WAIT_RECEIVE && !writable)
                    u->ReadyReceiveWaits++;
            }
            // False when serve has just satisfied this wait. Otherwise the condition is tested at
            // once, since no later change may come: a drain wait on an idle socket with an empty
            // queue settles right here.
            if (w->Linked) {
                Settle s = evaluate(u, w);
                if (s != Settle::None) {
                    listUnlink(u, w);
                    ready.add(w, s);
                }
            }
        }
    }
    // Raised after the lock is released. The wait was not linked, so fail may dispose of it.
    if (mixed) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_UDP_RECEIVE_QUEUE, kWaitReceive,
                    "readiness and consuming UDP receive Futures cannot be mixed");
        return fail();
    }
    settleAll(ready);
    return future;
}

/* Blocking form over a new future; result borrows the value. */
template <class Take>
auto blockOn(xnetudp *u, xfuture *future, int64_t timeout, xcancel *cancel, int32_t code, cstr op, cstr message,
             Take take) -> decltype(take(nullptr))
{
    // Creation has already raised its error. Returning here also protects u->Worker below, as a
    // null socket yields a null future.
    if (!future)
        return decltype(take(nullptr))();
    double deadline = __tuzWaitAfter(timeout);
    decltype(take(nullptr)) out{};
    // An invalid deadline skips the wait; the future is still released and the zero value
    // returned.
    if (__tuzWaitValid(deadline)) {
        xfutureresult result;
        // take must run before the future is released, because the value belongs to the future.
        // The receive forms take their own reference there, which the caller later has to destroy.
        if (tuzNetFutureWait(future, u->Worker, deadline, cancel, code, op, message, &result))
            out = take(result.Value);
    }
    tuzFutureRelease(future);
    return out;
}

}  // namespace

// To be called after a state change that may satisfy a wait. It evaluates directly on the socket's
// worker, or on any thread once the queue is closed; otherwise it posts a run to the worker.
void tuzNetUdpWaitsReevaluate(xnetudp *u)
{
    if (!tuzNetUdpWaitsAny(u))
        return;
    bool here = tuzNetEngineCurrentWorker() == u->Worker;
    if (!here) {
        TuzSpinGuard guard(&u->QueueLock);
        here = u->QueueClosed;
    }
    if (here) {
        reevaluateHere(u);
        return;
    }
    bool idle = false;
    // The socket has a single ReevaluatePost node, so one run at most may be pending. Further
    // requests are covered by that run, which clears the flag before it looks at the state.
    if (!u->ReevaluatePosted.compare_exchange_strong(idle, true, std::memory_order_acq_rel))
        return;
    // Keeps the socket alive until reevaluateRun has finished; given back at once if the push
    // fails.
    tuzOwnershipRefRetain(&u->RefCount);
    if (!tuzNetWorkerPush(u->Worker, &u->ReevaluatePost, reevaluateRun, u)) {
        u->ReevaluatePosted.store(false, std::memory_order_release);
        tuzNetUdpDestroy(u);
    }
}

bool tuzNetUdpWaitsAny(const xnetudp *u)
{
    /* A racy hint: a wait registering concurrently evaluates itself. */
    auto *v = const_cast<xnetudp *>(u);
    TuzSpinGuard guard(&v->QueueLock);
    return u->ReadyHead || u->ConsumeHead;
}

/* ---- futures ---- */

xfuture *tuzNetUdpWaitAsync(xnetudp *udp, xnetudpwait wait)
{
    uint32_t kind;
    // Copies the raw bits so that an out-of-range value reaches the check in waitCreate as a plain
    // integer. The enum must be at least four bytes wide for this.
    memcpy(&kind, &wait, sizeof kind);
    return waitCreate(udp, kind, false, false, 0, 0);
}

xfuture *tuzNetUdpWritableAsync(xnetudp *udp, size_t size)
{
    // Passes DRAIN as the kind, so a failure is reported with the send error; the writable flag
    // selects the actual condition.
    return waitCreate(udp, XNET_UDP_WAIT_DRAIN, false, true, size, 0);
}

xfuture *tuzNetUdpReceiveAsync(xnetudp *udp) { return waitCreate(udp, XNET_UDP_WAIT_RECEIVE, true, false, 0, 0); }

xfuture *tuzNetUdpReceiveBatchAsync(xnetudp *udp, size_t capacity)
{
    if (capacity == 0 || capacity > kBatchMax) {
        tuzRaiseArgument();
        return nullptr;
    }
    return waitCreate(udp, XNET_UDP_WAIT_RECEIVE, true, false, 0, capacity);
}

// Ends in null in every case, as waitCreate refuses the ERROR kind after its argument and
// admission checks.
xfuture *tuzNetUdpReceiveErrorAsync(xnetudp *udp) { return waitCreate(udp, XNET_UDP_WAIT_ERROR, true, false, 0, 0); }

/* ---- blocking forms ---- */

bool tuzNetUdpWait(xnetudp *udp, xnetudpwait wait, int64_t timeout, xcancel *cancel)
{
    // Indexed by kind, in the same order as the failure table in publish. An out-of-range kind
    // gets the receive code, though its future is refused anyway.
    static constexpr int32_t kCodes[] = {XNET_ERROR_UDP_CREATE, XNET_ERROR_UDP_RECEIVE, XNET_ERROR_UDP_RECEIVE,
                                         XNET_ERROR_UDP_SEND, XNET_ERROR_UDP_CLOSE};
    uint32_t kind;
    memcpy(&kind, &wait, sizeof kind);
    int32_t code = kind <= XNET_UDP_WAIT_CLOSE ? kCodes[kind] : XNET_ERROR_UDP_RECEIVE;
    // Readiness carries no value, so take ignores its argument and just reports success.
    return blockOn(udp, tuzNetUdpWaitAsync(udp, wait), timeout, cancel, code, "wait-udp", "UDP wait did not complete", [](ptr) { return true; });
}

bool tuzNetUdpWritable(xnetudp *udp, size_t size, int64_t timeout, xcancel *cancel)
{
    constexpr cstr op = "wait-udp-writable", msg = "UDP writable wait did not complete";
    return blockOn(udp, tuzNetUdpWritableAsync(udp, size), timeout, cancel, XNET_ERROR_UDP_SEND, op, msg,
                   [](ptr) { return true; });
}

xnetudppacket *tuzNetUdpReceiveWait(xnetudp *udp, int64_t timeout, xcancel *cancel)
{
    constexpr cstr op = "receive-udp", msg = "UDP receive did not complete";
    return blockOn(udp, tuzNetUdpReceiveAsync(udp), timeout, cancel, XNET_ERROR_UDP_RECEIVE, op, msg,
                   [](ptr v) { return tuzNetUdpPacketRef(static_cast<xnetudppacket *>(v)); });
}

xnetudpbatch *tuzNetUdpReceiveBatchWait(xnetudp *udp, size_t capacity, int64_t timeout, xcancel *cancel)
{
    constexpr cstr op = "receive-udp-batch", msg = "UDP batch receive did not complete";
    return blockOn(udp, tuzNetUdpReceiveBatchAsync(udp, capacity), timeout, cancel, XNET_ERROR_UDP_RECEIVE, op, msg,
                   [](ptr v) { return tuzNetUdpBatchRef(static_cast<xnetudpbatch *>(v)); });
}

xnetudperrorpacket *tuzNetUdpReceiveErrorWait(xnetudp *udp, int64_t timeout, xcancel *cancel)
{
    constexpr cstr op = "receive-udp-error", msg = "UDP datagram error receive did not complete";
    return blockOn(udp, tuzNetUdpReceiveErrorAsync(udp), timeout, cancel, XNET_ERROR_UDP_RECEIVE, op, msg,
                   [](ptr v) { return tuzNetUdpErrorPacketRef(static_cast<xnetudperrorpacket *>(v)); });
}

/* ---- batches ---- */

size_t tuzNetUdpBatchCount(const xnetudpbatch *batch) { return batch ? batch->Count : 0; }

const xnetudppacket *tuzNetUdpBatchPacket(const xnetudpbatch *batch, size_t index)
{
    if (!batch || index >= batch->Count) {
        tuzRaiseArgument();
        return nullptr;
    }
    // Borrowed: the batch keeps the packet, and a concurrent take or the batch's destruction can
    // end its life. Null without an error means the slot was already taken.
    return batch->slots()[index].load(std::memory_order_acquire);
}

xnetudppacket *tuzNetUdpBatchTake(xnetudpbatch *batch, size_t index)
{
    if (!batch || index >= batch->Count) {
        tuzRaiseArgument();
        return nullptr;
    }
    // The exchange moves the slot's reference to the caller. If two threads take the same index,
    // one gets the packet and the other null, with no error raised.
    return batch->slots()[index].exchange(nullptr, std::memory_order_acq_rel);
}

xnetudpbatch *tuzNetUdpBatchRef(xnetudpbatch *batch)
{
    if (!batch || tuzOwnershipRefRetain(&batch->RefCount) < 0) {
        tuzRaiseArgument();
        return nullptr;
    }
    return batch;
}

void tuzNetUdpBatchDestroy(xnetudpbatch *batch)
{
    if (!batch)
        return;
    int32_t left = tuzOwnershipRefRelease(&batch->RefCount);
    if (left < 0)
        abort();
    if (left)
        return;
    // Runs over Capacity rather than Count, so it also holds for a batch that was not served and
    // has a Count of 0.
    for (uint32_t i = 0; i < batch->Capacity; i++)
        tuzNetUdpPacketDestroy(batch->slots()[i].exchange(nullptr, std::memory_order_acq_rel));
    tuzFree(batch);
}

namespace {

bool batchCount(const void *data, size_t *count)
{
    return data && count && tuzOwnershipCountRead(&static_cast<const xnetudpbatch *>(data)->RefCount, count);
}

bool batchTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    if (!data || !visitor)
        return false;
    auto *b = static_cast<const xnetudpbatch *>(data);
    // Taken and unfilled slots are null and are skipped; the remaining ones are references the
    // batch still owns.
    for (uint32_t i = 0; i < b->Capacity; i++)
        if (const xnetudppacket *p = b->slots()[i].load(std::memory_order_acquire))
            if (!visitor(tuzNetUdpPacketOwnership(p), context))
                return false;
    return true;
}

const tuzownershipops kBatchOps = {.Count = batchCount, .Trace = batchTrace};

bool batchHold(const void *data) { return tuzNetUdpBatchRef(static_cast<xnetudpbatch *>(const_cast<void *>(data))); }
void batchDrop(const void *data) { tuzNetUdpBatchDestroy(static_cast<xnetudpbatch *>(const_cast<void *>(data))); }

/* ---- error entries ---- */

bool entryCount(const void *data, size_t *count)
{
    return data && count && tuzOwnershipCountRead(&static_cast<const xnetudperrorpacket *>(data)->RefCount, count);
}

// An entry holds no counted references, so there is nothing to visit and valid arguments are
// enough for success.
bool entryTrace(const void *data, tuzownershipvisitor visitor, ptr) { return data && visitor; }

const tuzownershipops kEntryOps = {.Count = entryCount, .Trace = entryTrace};

bool entryHold(const void *data)
{
    return tuzNetUdpErrorPacketRef(static_cast<xnetudperrorpacket *>(const_cast<void *>(data)));
}
void entryDrop(const void *data)
{
    tuzNetUdpErrorPacketDestroy(static_cast<xnetudperrorpacket *>(const_cast<void *>(data)));
}

/* Error pulls: no UDP here captures datagram errors. */
bool errorPullRefused(xnetudp *u, cstr op)
{
    // Returns true on each path; what differs is the error left behind: bad argument, refused
    // admission, or wrong state. Admission is checked first, so a socket that refuses it reports
    // that reason.
    if (!u) {
        tuzRaiseArgument();
        return true;
    }
    if (!tuzNetUdpAdmit(u, true))
        return true;
    tuzNetRaise(XERR_STATE, XNET_ERROR_UDP_RECEIVE_QUEUE, op, "UDP is not configured for pulled datagram errors");
    tuzNetUdpAdmitLeave(u);
    return true;
}

}  // namespace

tuzownershipref tuzNetUdpBatchOwnership(const xnetudpbatch *batch)
{
    return batch ? tuzownershipref{batch, &kBatchOps} : tuzownershipref{nullptr, nullptr};
}

const tuzownershipadapterv1 *tuzNetUdpBatchOwnershipAdapterV1(tuzownershipref ref)
{
    size_t count;
    // The address of the ops table identifies the type before Data is cast. Reading the count then
    // rejects a null object or one whose count cannot be read.
    if (ref.Ops != &kBatchOps || !batchCount(ref.Data, &count))
        return nullptr;
    return &kLeafAdapter<batchHold, batchDrop>;
}

xnetudperrorpacket *tuzNetUdpReceiveError(xnetudp *udp)
{
    errorPullRefused(udp, "receive-udp-error");
    return nullptr;
}

size_t tuzNetUdpReceiveErrorBatch(xnetudp *udp, xnetudperrorpacket **entries, size_t capacity)
{
    // A null array is accepted with a capacity of 0, where no entry could be stored.
    if (!entries && capacity) {
        tuzRaiseArgument();
        return 0;
    }
    errorPullRefused(udp, "receive-udp-error-batch");
    return 0;
}

const xnetdgramerror *tuzNetUdpErrorPacketInfo(const xnetudperrorpacket *entry)
{
    return entry ? &entry->Error : nullptr;
}

const uint8_t *tuzNetUdpErrorPacketData(const xnetudperrorpacket *entry)
{
    return entry ? reinterpret_cast<const uint8_t *>(entry + 1) : nullptr;
}

size_t tuzNetUdpErrorPacketSize(const xnetudperrorpacket *entry) { return entry ? entry->Size : 0; }

xnetudperrorpacket *tuzNetUdpErrorPacketRef(xnetudperrorpacket *entry)
{
    if (!entry || tuzOwnershipRefRetain(&entry->RefCount) < 0) {
        tuzRaiseArgument();
        return nullptr;
    }
    return entry;
}

void tuzNetUdpErrorPacketDestroy(xnetudperrorpacket *entry)
{
    if (!entry)
        return;
    int32_t left = tuzOwnershipRefRelease(&entry->RefCount);
    if (left < 0)
        abort();
    if (left == 0)
        tuzFree(entry);
}

tuzownershipref tuzNetUdpErrorPacketOwnership(const xnetudperrorpacket *entry)
{
    return entry ? tuzownershipref{entry, &kEntryOps} : tuzownershipref{nullptr, nullptr};
}

const tuzownershipadapterv1 *tuzNetUdpErrorPacketOwnershipAdapterV1(tuzownershipref ref)
{
    size_t count;
    if (ref.Ops != &kEntryOps || !entryCount(ref.Data, &count))
        return nullptr;
    return &kLeafAdapter<entryHold, entryDrop>;
}

/* ---- ownership descriptors ---- */

const xfutureproducerownershipv1 *tuzNetUdpFutureProducerPolicyV1Get(void) { return &kProducerPolicy; }
// The cancel policy and its neighbours are static tables, so callers may keep the pointers and
// compare them by address.
const xcancelwatchownershipv1 *tuzNetUdpFutureCancelPolicyV1Get(void) { return &kCancelPolicy; }
const xfuturepayloadownershipv1 *tuzNetUdpFuturePacketPayloadPolicyV1Get(void) { return &kPacketPolicy; }
const xfuturepayloadownershipv1 *tuzNetUdpFutureBatchPayloadPolicyV1Get(void) { return &kBatchPolicy; }
const xfuturepayloadownershipv1 *tuzNetUdpFutureErrorPayloadPolicyV1Get(void) { return &kErrorPolicy; }
const tuzownershipquiescencev1 *tuzNetUdpFutureOwnershipQuiescenceV1Get(void) { return &kWaitQuiescence; }

const tuzownershipadapterv1 *tuzNetUdpFutureOwnershipAdapterV1(tuzownershipref ref)
{
    size_t count;
    // The ops check has to come first, since waitCount treats Data as a UdpWait without testing
    // its type.
    if (ref.Ops != &kWaitOps || !waitCount(ref.Data, &count))
        return nullptr;
    return &kLeafAdapter<waitHold, waitDrop>;
}
