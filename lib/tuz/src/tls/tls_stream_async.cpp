/* TLS stream futures: sends that copy their plaintext, pull receives and
 * level-condition waits any thread may start. Each is one record queued on
 * the stream (sends on one FIFO, receives and waits on the other) under the
 * stream's spin word and settled by the pump, which runs on the worker after
 * each drive and whenever a submission or a cancellation posts it. Once the
 * final Close ran, the pump runs where it is asked for and everything
 * settles with the stream's ending. Futures never settle under the lock. */
#include <tuz/cancel.h>
#include <tuz/memory.h>

#include <cstdlib>
#include <cstring>

#include "core/error_internal.h"
#include "core/ownership_adapter.h"
#include "core/spin_internal.h"
#include "net/buffer_internal.h"
#include "net/net_wait_internal.h"
#include "tls/error_internal.h"
#include "tls/session_internal.h"
#include "tls/stream_internal.h"

namespace tuz::tls {

using net::FutureOutcome;

// Numbered from 1, so a zeroed record does not pass for a valid kind.
enum class OpKind : uint8_t { Send = 1, Receive = 2, Wait = 3 };

/* Receives and READ waits take plaintext a Read callback would get. */
inline bool pullKind(OpKind kind, uint8_t wait)
{
    // These are the operations counted in AsyncReceives, and the ones refused while a Read
    // callback is set, because both would compete for the same plaintext.
    return kind == OpKind::Receive || (kind == OpKind::Wait && wait == XTLS_STREAM_WAIT_READ);
}

// One asynchronous operation, with a copy of its payload behind it in the same allocation. It is
// created by opCreate, queued by submit, settled by the pump, and freed when the last of its
// holders lets go.
struct StreamAsyncOp {
    std::atomic<int32_t> Refs; /* the submission, the queue, the producer binding, the cancel watch */
    // Set after the future has settled. opBusy reads it to decide whether the record may be
    // claimed.
    std::atomic<uint32_t> Finished;
    // Only a request: it is set on the cancelling side, and the pump decides what becomes of the
    // operation.
    std::atomic<bool> Cancelled;
    StreamAsyncOp *Next;
    xtlsstream *Stream;  /* one reference */
    xnetworker *Cache;   /* the node cache it came from (holding Engine), or none */
    xnetengine *Engine;
    // Kept because the node cache wants the size back when the node is returned.
    size_t AllocSize;
    xpromise *Promise;
    xcancelwatch *Watch;
    size_t Size;     /* payload bytes (sends) */
    size_t Progress; /* accepted by the session (sends, pump only) */
    size_t Maximum;  /* receives: 0 takes everything */
    OpKind Kind;
    uint8_t Wait;    /* xtlsstreamwait */
    bool Queued;     /* under Lock */

    // The payload starts directly behind the struct, not at kHeader; the rounding in kHeader only
    // leaves a few spare bytes at the end.
    uint8_t *payload() { return reinterpret_cast<uint8_t *>(this + 1); }
    bool pull() const { return pullKind(Kind, Wait); }
};

namespace {

using Op = StreamAsyncOp;

// Struct size rounded up to a multiple of 16: a size of 104 would give 112.
constexpr size_t kHeader = (sizeof(Op) + 15) & ~size_t(15);
// Largest record, header included, that is taken from the worker's node cache; bigger ones come
// from the heap.
constexpr size_t kCacheBound = 1024;
constexpr cstr kSubmitOp = "submit-tls-stream-async";
constexpr cstr kCompleteOp = "complete-tls-stream-async";
constexpr cstr kReceiveOp = "receive-tls-stream-async";

// A count that falls below zero, or is raised from zero, means the record may already be freed.
// Stopping here is better than working on memory that has a new owner.
[[noreturn]] void brokenCount() { abort(); }

/* ---- the record ---- */

void opFree(Op *op)
{
    // All fields are read before the memory goes. The node returns to its cache while the engine
    // hold is still in place, and the stream reference is last because it may free the stream.
    xtlsstream *s = op->Stream;
    xnetengine *engine = op->Engine;
    if (op->Cache)
        tuzNetWorkerNodeFree(op->Cache, op, op->AllocSize);
    else
        tuzFree(op);
    if (engine)
        tuzNetEngineHoldDrop(engine);
    streamRelease(s);
}

void opRetain(Op *op)
{
    // Relaxed order is enough: the caller already holds a reference, so the record cannot go away
    // meanwhile.
    if (op->Refs.fetch_add(1, std::memory_order_relaxed) <= 0)
        brokenCount();
}

void opRelease(Op *op)
{
    // The acquire and release order lets the thread that frees the record see the writes made by
    // earlier holders.
    int32_t left = op->Refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left < 0)
        brokenCount();
    if (left == 0)
        opFree(op);
}

Op *opOf(const void *data) { return static_cast<Op *>(const_cast<void *>(data)); }
void opDrop(ptr data) { opRelease(opOf(data)); }

bool opCount(const void *data, size_t *count) { return data && core::countRead(opOf(data)->Refs, count); }

// Names what the record holds: the stream, the engine if it came from a cache, and the promise
// while it has one. A false from the visitor ends the walk.
bool opTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    const Op *op = opOf(data);
    if (!op || !visitor)
        return false;
    if (!visitor(tuzTlsStreamOwnership(op->Stream), context))
        return false;
    if (op->Engine && !visitor(tuzNetEngineOwnership(op->Engine), context))
        return false;
    return !op->Promise || visitor(tuzPromiseOwnership(op->Promise), context);
}

const tuzownershipops kOpOps = {.Count = opCount, .Trace = opTrace};

void cancelNotify(ptr data);

// Drop gives back the reference opCreate took for the producer binding; the cancel policy below
// does the same for the watch.
const xfutureproducerownershipv1 kProducerPolicy = {
    .size = sizeof(xfutureproducerownershipv1),
    .Drop = opDrop,
};
const xcancelwatchownershipv1 kCancelPolicy = {
    .size = sizeof(xcancelwatchownershipv1),
    .Notify = cancelNotify,
    .Drop = opDrop,
    .Ops = &kOpOps,
};

bool opBusy(const void *data) { return !opOf(data)->Finished.load(std::memory_order_acquire); }
const tuzownershipquiescencev1 kQuiescence = {
    .size = sizeof(tuzownershipquiescencev1),
    .Ops = &kOpOps,
    .Busy = opBusy,
};
bool adapterHold(const void *data) { return net::countHold(opOf(data)->Refs); }
void adapterDrop(const void *data) { opRelease(opOf(data)); }
/* Only a settled record may be taken: a pending one is still the stream's. */
bool adapterClaim(const void *data, const void *token) { return token && !opBusy(data); }
constexpr const tuzownershipadapterv1 &kAdapter = core::kQuietAdapter<adapterHold, adapterDrop, adapterClaim>;

/* ---- the queues, under Lock ---- */

void enqueue(xtlsstream *s, Op *op)
{
    Op **head = op->Kind == OpKind::Send ? &s->AsyncSendHead : &s->AsyncWaitHead;
    Op **tail = op->Kind == OpKind::Send ? &s->AsyncSendTail : &s->AsyncWaitTail;
    op->Next = nullptr;
    // An empty queue has a null tail, and then the head has to be set as well.
    if (*tail)
        (*tail)->Next = op;
    else
        *head = op;
    *tail = op;
    op->Queued = true;
}

void unlink(xtlsstream *s, Op *op)
{
    Op **head = op->Kind == OpKind::Send ? &s->AsyncSendHead : &s->AsyncWaitHead;
    Op **tail = op->Kind == OpKind::Send ? &s->AsyncSendTail : &s->AsyncWaitTail;
    Op *prev = nullptr;
    // The list is singly linked, so the predecessor has to be searched for. Records do leave from
    // the middle, when they are cancelled or when a later wait is met first.
    for (Op *it = *head; it; prev = it, it = it->Next) {
        if (it != op)
            continue;
        (prev ? prev->Next : *head) = op->Next;
        // The tail moves back to the predecessor, which is null if this was the only record,
        // leaving the queue empty at both ends.
        if (*tail == op)
            *tail = prev;
        break;
    }
    op->Next = nullptr;
    op->Queued = false;
}

/* ---- outcomes ---- */

/* A failure of the stream with no recorded cause. */
xerror *failure(const xtlsstream *s, cstr operation, cstr message)
{
    // A timeout keeps its own error kind, so a caller can tell it from other transport failures.
    xerrkind kind = s->Result.load(std::memory_order_acquire) == XNET_RESULT_TIMEOUT ? XERR_TIMEOUT : XERR_IO;
    raise(kind, XTLS_ERROR_CLOSED, operation, message);
    // Raised and taken at once: the caller owns the error and the thread's current one is left
    // empty. Null is possible and is handled by rejected.
    return tuzTakeError();
}

FutureOutcome rejected(xerror *error)
{
    /* No memory for the error: the future still ends. */
    return error ? FutureOutcome{XFUTURE_FAILED, error, nullptr} : FutureOutcome{XFUTURE_CLOSED, nullptr, nullptr};
}

/* The current error, else the stream's failure with this message. */
FutureOutcome rejectedCurrent(const xtlsstream *s, cstr operation, cstr message)
{
    return rejected(tuzGetError() ? tuzTakeError() : failure(s, operation, message));
}

/* For operations that can no longer succeed. An abort cancels even when
 * the worker saw the transport go first and recorded that as a failure. */
FutureOutcome terminal(const xtlsstream *s)
{
    int32_t result = s->Result.load(std::memory_order_acquire);
    if (result == XNET_RESULT_CANCELLED || s->AbortRequested.load(std::memory_order_acquire))
        return {XFUTURE_CANCELLED, nullptr, nullptr};
    // The root cause is shared by reference, so each future that ends this way has its own hold on
    // the same error.
    if (s->Error || result == XNET_RESULT_ERROR || result == XNET_RESULT_TIMEOUT ||
        streamState(s) == XTLS_STREAM_FAILED)
        return rejected(s->Error ? tuzErrorRef(s->Error) : failure(s, kCompleteOp, "TLS stream asynchronous operation failed"));
    return {XFUTURE_CLOSED, nullptr, nullptr};
}

// NotYet leaves the record queued. The other verdicts take it off the queue, and outcomeOf turns
// them into the future's result.
enum class Verdict { NotYet, Resolve, Receive, Close, Cancel, Terminal };

/* Plaintext a receive may take: the session's on the worker, the kept rest
 * once done. */
size_t plainAvailable(const xtlsstream *s)
{
    return s->AsyncDone ? s->AsyncLeftoverSize - s->AsyncLeftoverAt : s->Session->Plain.Size;
}

/* A queued receive or wait against the stream as it is now; under Lock. */
Verdict evaluate(const xtlsstream *s, const Op *op)
{
    // Cancellation is tested first, so a cancelled receive does not consume plaintext.
    if (op->Cancelled.load(std::memory_order_acquire))
        return Verdict::Cancel;
    bool receive = op->Kind == OpKind::Receive;
    bool plain = plainAvailable(s) != 0;
    // Plaintext is looked at before the state: data that arrived ahead of a failure or a close can
    // still be received.
    if (plain && (receive || op->Wait == XTLS_STREAM_WAIT_READ))
        return receive ? Verdict::Receive : Verdict::Resolve;
    xtlsstreamstate state = streamState(s);
    if (state == XTLS_STREAM_FAILED)
        return Verdict::Terminal;
    if (state == XTLS_STREAM_CLOSED) {
        if (receive)
            return Verdict::Close;
        switch (op->Wait) {
        case XTLS_STREAM_WAIT_CLOSE: return Verdict::Resolve;
        // The end counts as reached if it was delivered or if no plaintext is left in front of it.
        // With unread plaintext after Close the wait ends as closed.
        case XTLS_STREAM_WAIT_END: return s->EndDelivered || !plain ? Verdict::Resolve : Verdict::Close;
        // Closed with bytes still pending means they were never sent, so the drain did not happen.
        case XTLS_STREAM_WAIT_DRAIN: return tuzTlsStreamPending(s) ? Verdict::Close : Verdict::Resolve;
        default: return Verdict::Close;
        }
    }
    bool requested = s->CloseRequested.load(std::memory_order_acquire) || s->AbortRequested.load(std::memory_order_acquire);
    bool sends = s->AsyncSends.load(std::memory_order_acquire) != 0;
    Verdict pending = Verdict::NotYet;
    if (receive)
        return s->EndDelivered ? Verdict::Close : Verdict::NotYet;
    switch (op->Wait) {
    case XTLS_STREAM_WAIT_OPEN:
        // A requested close or abort keeps the wait from resolving even though the state is still
        // OPEN; the record stays queued until the state changes.
        if (state == XTLS_STREAM_OPEN && !requested)
            return Verdict::Resolve;
        pending = state == XTLS_STREAM_CLOSING ? Verdict::Terminal : Verdict::NotYet;
        break;
    case XTLS_STREAM_WAIT_READ: return s->EndDelivered ? Verdict::Close : Verdict::NotYet;
    case XTLS_STREAM_WAIT_WRITE: {
        const xtlslimits *limits = s->Session->Limits;
        // Queued sends would take the room first, so WRITE is met only when there are none and the
        // send queue is below its limit.
        if (!sends && state == XTLS_STREAM_OPEN && !requested && limits && s->Session->Send.Size < limits->SendLimit)
            return Verdict::Resolve;
        pending = state == XTLS_STREAM_CLOSING ? Verdict::Terminal : Verdict::NotYet;
        break;
    }
    // Queued sends are tested as well, since their payload has not reached the stream's pending
    // count yet.
    case XTLS_STREAM_WAIT_DRAIN: return !sends && !tuzTlsStreamPending(s) ? Verdict::Resolve : Verdict::NotYet;
    case XTLS_STREAM_WAIT_END: return s->EndDelivered ? Verdict::Resolve : Verdict::NotYet;
    default: break;
    }
    return pending;
}

/* Copies and consumes a receive's plaintext: on the worker through the
 * stream's read path, once done from the kept rest. */
FutureOutcome receive(xtlsstream *s, const Op *op)
{
    size_t available = plainAvailable(s);
    // A maximum of 0 takes everything. With 5000 bytes available, 0 gives 5000, 1000 gives 1000
    // and 8000 gives 5000.
    size_t n = op->Maximum && op->Maximum < available ? op->Maximum : available;
    xnetwspan span = {};
    // Allocated before anything is consumed: if it fails this future fails, but the plaintext is
    // still there for the next receive.
    xnetbytes *bytes = tuzNetBytesAlloc(n, &span);
    if (!bytes)
        return rejected(tuzTakeError());
    if (s->AsyncDone) {
        // The offset changes without the lock, which works because AsyncRunning admits one pump at
        // a time.
        memcpy(span.Data, s->AsyncLeftover + s->AsyncLeftoverAt, n);
        s->AsyncLeftoverAt += n;
        s->Available.store(s->AsyncLeftoverSize - s->AsyncLeftoverAt, std::memory_order_release);
        return {XFUTURE_RESOLVED, nullptr, bytes};
    }
    size_t got = 0;
    xtlsresult r = tuzTlsStreamRead(s, span.Data, n, &got);
    // A short read counts as a failure too, because the buffer was made for exactly n bytes and
    // its rest would be unset.
    if (r == XTLS_OK && got == n)
        return {XFUTURE_RESOLVED, nullptr, bytes};
    tuzNetBytesDestroy(bytes);
    return rejectedCurrent(s, kReceiveOp, "TLS stream asynchronous receive failed");
}

/* Settles an unlinked record: the counters first, then the future, then
 * the queue's reference. */
void settle(xtlsstream *s, Op *op, FutureOutcome o)
{
    // A thread woken by the future may submit again at once and must find the room already
    // returned. Size is 0 for receives and waits.
    s->AsyncBytes.fetch_sub(op->Size, std::memory_order_acq_rel);
    if (op->Kind == OpKind::Send)
        s->AsyncSends.fetch_sub(1, std::memory_order_acq_rel);
    if (op->pull())
        s->AsyncReceives.fetch_sub(1, std::memory_order_acq_rel);
    s->AsyncCount.fetch_sub(1, std::memory_order_acq_rel);
    net::futureSettle(&op->Promise, &op->Watch, o);
    // Comes after the settling, so that a record is not claimable while its promise is still in
    // use. The release that follows may free it.
    op->Finished.store(1, std::memory_order_release);
    opRelease(op);
}

// Runs without the lock, as a receive allocates and reads the session. NotYet does not get here,
// because pumpWaits unlinks only decided records.
FutureOutcome outcomeOf(xtlsstream *s, Op *op, Verdict v)
{
    switch (v) {
    case Verdict::Resolve: return {XFUTURE_RESOLVED, nullptr, nullptr};
    case Verdict::Receive: return receive(s, op);
    case Verdict::Cancel: return {XFUTURE_CANCELLED, nullptr, nullptr};
    case Verdict::Close: return {XFUTURE_CLOSED, nullptr, nullptr};
    default: return terminal(s);
    }
}

/* ---- the pump ---- */

bool pumpRequest(xtlsstream *s);

/* Sends in FIFO order while the budget lasts; a cancelled send that has
 * not started goes first wherever it waits. */
void pumpSends(xtlsstream *s, uint32_t &budget)
{
    // The budget is shared with pumpWaits: each settled record costs one, and what the sends leave
    // over goes to the waits.
    while (budget) {
        Op *op = nullptr;
        bool cancelled = false;
        xtlsstreamstate state;
        {
            TuzSpinGuard guard(&s->Lock);
            state = streamState(s);
            // Only a send with no progress can be withdrawn. Once part of it has been accepted,
            // those bytes are on their way and the rest has to follow.
            for (Op *it = s->AsyncSendHead; it && !op; it = it->Next)
                if (it->Progress == 0 && it->Cancelled.load(std::memory_order_acquire))
                    op = it;
            cancelled = op != nullptr;
            // States numbered below OPEN leave the sends queued. From OPEN on the head is taken,
            // and past OPEN it ends with the stream's outcome.
            if (!op && state >= XTLS_STREAM_OPEN)
                op = s->AsyncSendHead;
            if (!op)
                return;
            // A head that is about to be sent stays linked, since it may need several passes and
            // must keep its place.
            if (cancelled || state != XTLS_STREAM_OPEN)
                unlink(s, op);
        }
        budget--;
        if (cancelled || state != XTLS_STREAM_OPEN) {
            settle(s, op, cancelled ? FutureOutcome{XFUTURE_CANCELLED, nullptr, nullptr} : terminal(s));
            continue;
        }
        xtlsresult r = XTLS_OK;
        // An empty send skips the session and resolves when its turn comes.
        if (op->Progress < op->Size) {
            size_t written = 0;
            r = tuzTlsStreamSend(s, op->payload() + op->Progress, op->Size - op->Progress, &written);
            // Progress counts even when the call fails. If 32768 of 50000 bytes were accepted, the
            // next pass goes on with the remaining 17232.
            op->Progress += written;
        }
        FutureOutcome o = {XFUTURE_RESOLVED, nullptr, nullptr};
        if (op->Progress < op->Size) {
            // The budget gets its unit back. If it were left at zero here, pump would take that
            // for unfinished work and post another round although no room has come free.
            if (r == XTLS_OK || r == XTLS_AGAIN) {
                /* The session is full: the head waits for the next pass. */
                budget++;
                return;
            }
            // When the stream itself is ending, the future reports that ending and not the error
            // of this one call.
            bool ended = r == XTLS_CLOSED || s->AbortRequested.load(std::memory_order_acquire);
            if (ended)
                tuzClearError();
            o = ended ? terminal(s) : rejectedCurrent(s, kCompleteOp, "TLS stream asynchronous operation failed");
        }
        {
            TuzSpinGuard guard(&s->Lock);
            unlink(s, op);
        }
        settle(s, op, o);
    }
}

void pumpWaits(xtlsstream *s, uint32_t &budget)
{
    while (budget) {
        Op *op = nullptr;
        Verdict v = Verdict::NotYet;
        {
            TuzSpinGuard guard(&s->Lock);
            // Takes the first record that is decided, so an unmet wait at the head does not block
            // those behind it. Evaluation starts over each time: if one receive takes all the
            // plaintext, the next one is NotYet again.
            for (Op *it = s->AsyncWaitHead; it && !op; it = it->Next) {
                v = evaluate(s, it);
                if (v != Verdict::NotYet)
                    op = it;
            }
            if (!op)
                return;
            unlink(s, op);
        }
        budget--;
        settle(s, op, outcomeOf(s, op, v));
    }
}

/* One instance at a time: a request while it runs asks for another round. */
void pump(xtlsstream *s)
{
    {
        TuzSpinGuard guard(&s->Lock);
        if (s->AsyncRunning) {
            s->AsyncRerun = true;
            return;
        }
        s->AsyncRunning = true;
    }
    // The caller's current error is set aside, so that rejectedCurrent finds only what was raised
    // in here. It is put back at the end and anything left over is freed.
    xerror *saved = tuzErrorSwap(nullptr);
    bool done;
    for (;;) {
        {
            TuzSpinGuard guard(&s->Lock);
            done = s->AsyncDone;
            // Cleared before the passes, so a request made while they run is still seen
            // afterwards.
            s->AsyncRerun = false;
        }
        // After the final Close there is no later worker turn to leave work for, so the round runs
        // without a limit.
        uint32_t budget = done ? UINT32_MAX : s->Config.AsyncBatch;
        // Sends go first, so that WRITE and DRAIN waits are judged by what the sends have left.
        pumpSends(s, budget);
        pumpWaits(s, budget);
        bool again;
        {
            TuzSpinGuard guard(&s->Lock);
            again = s->AsyncRerun || (!budget && (s->AsyncSendHead || s->AsyncWaitHead));
            done = s->AsyncDone;
            // The flag falls under the same lock as the decision. A request can then either set
            // AsyncRerun in time or start its own pump; it cannot slip between the two.
            if (!(again && done))
                s->AsyncRunning = false;
        }
        if (!again)
            break;
        // Yielding between batches lets the worker serve other work even when many operations are
        // queued.
        if (!done) {
            /* The next round waits for the worker's next turn. */
            if (!pumpRequest(s))
                tuzClearError();
            break;
        }
    }
    // A close asked for while sends were queued is held back by streamAsyncHoldsClose. It starts
    // here, once the last of them has settled.
    if (!done && s->CloseRequested.load(std::memory_order_acquire) && !s->AsyncSends.load(std::memory_order_acquire))
        streamCloseStart(s);
    tuzErrorFree(tuzErrorSwap(saved));
}

void pumpRun(xnetworker *, ptr data)
{
    auto *s = static_cast<xtlsstream *>(data);
    {
        // The depth scope has to end before the release below, as its destructor still uses the
        // stream.
        StreamDepth depth(s);
        {
            TuzSpinGuard guard(&s->Lock);
            // Cleared before pumping, so a request that comes in during the run can post again.
            s->AsyncPosted = false;
        }
        pump(s);
    }
    streamRelease(s);
}

/* Posts the pump to the worker once, or runs it here once the stream is
 * done; false when the worker takes no posts. */
bool pumpRequest(xtlsstream *s)
{
    bool done;
    {
        TuzSpinGuard guard(&s->Lock);
        done = s->AsyncDone;
        // The stream has a single PumpPost node, so one post can be outstanding. A request that
        // finds it posted is served by that run.
        if (!done && s->AsyncPosted)
            return true;
        s->AsyncPosted = !done;
    }
    if (done) {
        pump(s);
        return true;
    }
    // The post carries a reference that pumpRun gives back, so the stream outlives the wait in the
    // worker's queue.
    if (streamRetain(s)) {
        if (tuzNetWorkerPush(s->Worker, &s->PumpPost, pumpRun, s))
            return true;
        streamRelease(s);
    }
    // With the mark taken back, a later request can try to post again.
    TuzSpinGuard guard(&s->Lock);
    s->AsyncPosted = false;
    return false;
}

void cancelNotify(ptr data)
{
    Op *op = opOf(data);
    xtlsstream *s = op->Stream;
    // Set before the queue is looked at. If the record is not queued yet, no pump is asked for
    // here; submit does that after queueing, and the pump then finds the mark.
    op->Cancelled.store(true, std::memory_order_release);
    bool queued;
    {
        TuzSpinGuard guard(&s->Lock);
        queued = op->Queued;
    }
    TuzErrorAside aside;
    if (queued)
        pumpRequest(s);
}

/* ---- submission ---- */

struct Request {
    // Lives only as long as the submit call. The spans point at the caller's memory, and opCreate
    // copies them before submit returns.
    OpKind Kind;
    uint8_t Wait;
    size_t Maximum;
    const xnetspan *Spans; /* sends: the payload, validated */
    size_t Count;
    size_t Size;
};

/* Raises the operation count and the held bytes within the limits. */
bool reserve(xtlsstream *s, size_t size)
{
    uint32_t limit = s->Config.AsyncCountLimit;
    // submit holds the lock here, but settle lowers these counters without it, hence the exchange
    // loops.
    uint32_t n = s->AsyncCount.load(std::memory_order_acquire);
    do {
        if (n >= limit)
            return raise(XERR_AGAIN, XTLS_ERROR_LIMIT, kSubmitOp, "TLS stream asynchronous operation queue is full");
    } while (!s->AsyncCount.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    size_t bytes = s->AsyncBytes.load(std::memory_order_acquire);
    do {
        // Written as a subtraction so that it cannot overflow: with a limit of 1000 and 900 held,
        // 150 is more than the 100 left and is refused. The count raised above is then taken back.
        if (size > s->Config.AsyncBytesLimit - bytes) {
            s->AsyncCount.fetch_sub(1, std::memory_order_acq_rel);
            return raise(XERR_AGAIN, XTLS_ERROR_LIMIT, kSubmitOp, "TLS stream asynchronous payload queue is full");
        }
    } while (!s->AsyncBytes.compare_exchange_weak(bytes, bytes + size, std::memory_order_acq_rel));
    return true;
}

/* The record, the future and the watch; counters already raised. The
 * stream reference passes to the record, gone with it on failure. */
Op *opCreate(xtlsstream *s, const Request &r, bool cache, xfuture **future)
{
    // Cannot overflow, since submit has checked the size against kHeader.
    size_t total = kHeader + r.Size;
    // The hold keeps the engine there until the node goes back to the worker's cache. Without it
    // the record comes from the heap, and the error of the failed attempt is cleared.
    xnetengine *engine = cache && tuzNetEngineHold(s->Engine) ? s->Engine : nullptr;
    tuzClearError();
    Op *op = static_cast<Op *>(engine ? tuzNetWorkerNodeAlloc(s->Worker, total) : tuzCalloc(1, total));
    if (!op) {
        if (engine)
            tuzNetEngineHoldDrop(engine);
        // No record exists to carry the stream reference, so it is given back here.
        streamRelease(s);
        return nullptr;
    }
    // The first reference belongs to the submission and is released at the end of submit.
    op->Refs.store(1, std::memory_order_relaxed);
    op->Stream = s;
    op->Cache = engine ? s->Worker : nullptr;
    op->Engine = engine;
    op->AllocSize = total;
    op->Size = r.Size;
    op->Maximum = r.Maximum;
    op->Kind = r.Kind;
    op->Wait = r.Wait;
    uint8_t *at = op->payload();
    for (size_t i = 0; i < r.Count; i++) {
        // An empty span may have a null pointer, which memcpy does not accept even for zero bytes.
        if (r.Spans[i].Size)
            memcpy(at, r.Spans[i].Data, r.Spans[i].Size);
        at += r.Spans[i].Size;
    }
    op->Promise = tuzPromiseCreate(future, nullptr);
    if (!op->Promise) {
        op->Finished.store(1);
        opRelease(op);
        return nullptr;
    }
    // The references for the producer binding and the watch are taken before each is made, because
    // from then on either may call back into the record. A failed one is returned here.
    opRetain(op);
    bool bound = tuzPromiseProducerBindTakeV1(op->Promise, tuzownershipref{op, &kOpOps}, &kProducerPolicy);
    if (bound) {
        opRetain(op);
        op->Watch = tuzCancelWatchOwnedV1(tuzPromiseCancelToken(op->Promise), op, &kCancelPolicy);
        if (!op->Watch)
            opRelease(op);
    } else {
        opRelease(op);
    }
    if (op->Watch)
        return op;
    // Taken before the cleanup, which could replace it, and set again at the end so the caller
    // sees why the submission failed.
    xerror *e = tuzTakeError();
    xpromise *p = op->Promise;
    // Cleared before the promise is released, so that opTrace does not name a promise that is
    // going away.
    op->Promise = nullptr;
    op->Finished.store(1);
    tuzPromiseClose(p);
    tuzPromiseRelease(p);
    tuzFutureRelease(*future);
    *future = nullptr;
    opRelease(op);
    tuzSetErrorTake(e);
    return nullptr;
}

// Undoes submit's counting for a request that got no record. For one that was queued, settle does
// this.
void unreserve(xtlsstream *s, const Request &r)
{
    s->AsyncBytes.fetch_sub(r.Size, std::memory_order_acq_rel);
    if (r.Kind == OpKind::Send)
        s->AsyncSends.fetch_sub(1, std::memory_order_acq_rel);
    if (pullKind(r.Kind, r.Wait))
        s->AsyncReceives.fetch_sub(1, std::memory_order_acq_rel);
    s->AsyncCount.fetch_sub(1, std::memory_order_acq_rel);
}

xfuture *submit(xtlsstream *s, const Request &r)
{
    if (r.Size >= SIZE_MAX - kHeader) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    // Holds the stream for the length of this call and refuses a null or barred one. The reference
    // taken next is separate and passes to the record.
    StreamPin pin(s);
    if (!pin)
        return nullptr;
    if (!streamRetain(s)) {
        raise(XERR_STATE, XTLS_ERROR_STATE, kSubmitOp, "TLS stream is retired or its reference count is exhausted");
        return nullptr;
    }
    bool send = r.Kind == OpKind::Send;
    bool pull = pullKind(r.Kind, r.Wait);
    bool cache = false, ok;
    {
        // Checks and counting are one step under the lock. Otherwise a Read callback could be set
        // between the test of Events.Read and the raise of AsyncReceives.
        TuzSpinGuard guard(&s->Lock);
        xtlsstreamstate state = streamState(s);
        bool terminalState = state == XTLS_STREAM_CLOSED || state == XTLS_STREAM_FAILED;
        // A stream that has already ended still accepts the send; its future then settles with the
        // stream's outcome instead of the call failing.
        if (send && !terminalState &&
            (s->CloseRequested.load(std::memory_order_acquire) || s->AbortRequested.load(std::memory_order_acquire)))
            ok = raise(XERR_STATE, XTLS_ERROR_STATE, kSubmitOp, "TLS stream no longer accepts asynchronous sends");
        else if (pull && s->Events.Read)
            ok = raise(XERR_STATE, XTLS_ERROR_STATE, kSubmitOp, "TLS stream pull reads require no Read callback");
        else if (r.Size > s->Config.AsyncBytesLimit)
            ok = raise(XERR_RANGE, XTLS_ERROR_LIMIT, kSubmitOp, "TLS stream asynchronous payload exceeds its hard byte limit");
        else
            ok = reserve(s, r.Size);
        if (ok) {
            // Raised before the record is queued, so a close is held back from this moment on.
            if (send)
                s->AsyncSends.fetch_add(1, std::memory_order_acq_rel);
            if (pull)
                s->AsyncReceives.fetch_add(1, std::memory_order_acq_rel);
            // The cache is used only for small records and while the worker still serves the
            // stream.
            cache = !s->AsyncDone && !terminalState && kHeader + r.Size <= kCacheBound;
        }
    }
    if (!ok) {
        streamRelease(s);
        return nullptr;
    }
    xfuture *future = nullptr;
    Op *op = opCreate(s, r, cache, &future);
    // opCreate has already given back the stream reference, which leaves only the counters to
    // undo.
    if (!op) {
        unreserve(s, r);
        return nullptr;
    }
    {
        TuzSpinGuard guard(&s->Lock);
        // This reference is the queue's. The submission keeps its own, because the pump may settle
        // the record before the lines below are done with it.
        opRetain(op);
        enqueue(s, op);
    }
    // The worker takes no posts. If the record is still queued it is settled with an error, and
    // the caller gets a failed future rather than null.
    if (!pumpRequest(s)) {
        bool queued;
        {
            TuzSpinGuard guard(&s->Lock);
            queued = op->Queued;
            if (queued)
                unlink(s, op);
        }
        if (queued) {
            raise(XERR_STATE, XTLS_ERROR_STATE, kSubmitOp, "TLS stream has no active network worker");
            settle(s, op, rejected(tuzTakeError()));
        }
    }
    opRelease(op);
    return future;
}

}  // namespace

void streamAsyncKick(xtlsstream *s)
{
    // Leaves without taking the lock when nothing is outstanding, which keeps the call after each
    // drive cheap.
    if (!s->AsyncCount.load(std::memory_order_acquire))
        return;
    TuzErrorAside aside;
    pumpRequest(s);
}

bool streamAsyncHoldsClose(const xtlsstream *s) { return s->AsyncSends.load(std::memory_order_acquire) != 0; }

void streamAsyncFinish(xtlsstream *s)
{
    /* Plaintext nobody took stays for pull receives made after Close; a
     * Read callback has had it already. */
    uint8_t *leftover = nullptr;
    size_t size = 0;
    if (s->Session && s->Session->Plain.Size && !s->Events.Read) {
        size = s->Session->Plain.Size;
        leftover = static_cast<uint8_t *>(tuzMalloc(size));
        size_t got = 0;
        // If the copy fails nothing is kept, and receives made later end with the stream.
        if (!leftover || tuzTlsSessionRead(s->Session, leftover, size, &got) != XTLS_OK)
            got = 0;
        size = got;
        tuzClearError();
    }
    {
        // The rest and AsyncDone change together under the lock, because plainAvailable switches
        // from the session to the kept rest on that flag.
        TuzSpinGuard guard(&s->Lock);
        s->AsyncLeftover = leftover;
        s->AsyncLeftoverSize = size;
        s->AsyncLeftoverAt = 0;
        s->AsyncDone = true;
    }
    s->Available.store(size, std::memory_order_release);
    TuzErrorAside aside;
    // If a pump is already running further up the stack, this only marks a rerun, and that pump
    // goes on without a budget once it sees AsyncDone.
    pump(s);
}

bool streamAsyncTrace(const xtlsstream *s, tuzownershipvisitor visitor, ptr context)
{
    /* A record is counted before it joins a queue and leaves it before it
     * is counted out: more queued than counted is never right. */
    TuzSpinGuard guard(const_cast<uint32_t *>(&s->Lock));
    size_t queued = 0;
    for (Op *head : {s->AsyncSendHead, s->AsyncWaitHead}) {
        for (Op *op = head; op; op = op->Next, queued++)
            if (!visitor(tuzownershipref{op, &kOpOps}, context))
                return false;
    }
    return queued <= s->AsyncCount.load(std::memory_order_acquire);
}

void streamAsyncFree(xtlsstream *s)
{
    // The kept rest is decrypted data and is erased before it is freed. Records hold stream
    // references, so none is queued any more when streamFree gets here.
    tuzSecureZeroRaw(s->AsyncLeftover, s->AsyncLeftoverSize);
    tuzFree(s->AsyncLeftover);
    s->AsyncLeftover = nullptr;
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

xfuture *tuzTlsStreamSendAsync(xtlsstream *stream, const void *data, size_t size)
{
    // A null stream is passed on for submit to refuse. Null data is accepted with size 0 and makes
    // an empty send.
    if (stream && !data && size) {
        argumentError("send-tls-stream-async", "TLS stream asynchronous send argument is invalid");
        return nullptr;
    }
    xnetspan span = {static_cast<const uint8_t *>(data), size};
    return submit(stream, {OpKind::Send, 0, 0, &span, 1, size});
}

xfuture *tuzTlsStreamSendVecAsync(xtlsstream *stream, const xnetspan *spans, size_t count)
{
    constexpr cstr op = "send-tls-stream-vector-async";
    if (stream && !spans && count) {
        argumentError(op, "TLS stream asynchronous send vector is invalid");
        return nullptr;
    }
    size_t total = 0;
    // With a null stream the spans are not read at all, and submit raises the error.
    for (size_t i = 0; stream && i < count; i++) {
        if (!spans[i].Data && spans[i].Size) {
            argumentError(op, "TLS stream asynchronous send span is invalid");
            return nullptr;
        }
        // Compared against the room left, so that the sum itself cannot wrap.
        if (spans[i].Size > SIZE_MAX - total) {
            raise(XERR_RANGE, XTLS_ERROR_LIMIT, op, "TLS stream asynchronous send vector size overflows");
            return nullptr;
        }
        total += spans[i].Size;
    }
    return submit(stream, {OpKind::Send, 0, 0, spans, count, total});
}

xfuture *tuzTlsStreamRecvAsync(xtlsstream *stream, size_t max)
{
    return submit(stream, {OpKind::Receive, 0, max, nullptr, 0, 0});
}

xfuture *tuzTlsStreamWaitAsync(xtlsstream *stream, xtlsstreamwait wait)
{
    // Relies on CLOSE being the highest wait value. The unsigned cast turns a negative value into
    // a large one, which is refused too.
    if (stream && (uint32_t)wait > XTLS_STREAM_WAIT_CLOSE) {
        argumentError("wait-tls-stream-async", "TLS stream asynchronous wait argument is invalid");
        return nullptr;
    }
    return submit(stream, {OpKind::Wait, (uint8_t)wait, 0, nullptr, 0, 0});
}

size_t tuzTlsStreamAsyncBytes(const xtlsstream *stream)
{
    // A send counts with its full size until it settles, even when the session has already
    // accepted part of it.
    return stream ? stream->AsyncBytes.load(std::memory_order_acquire) : 0;
}

uint32_t tuzTlsStreamAsyncCount(const xtlsstream *stream)
{
    return stream ? stream->AsyncCount.load(std::memory_order_acquire) : 0;
}

const tuzownershipquiescencev1 *tuzTlsStreamFutureOwnershipQuiescenceV1Get(void) { return &kQuiescence; }

const tuzownershipadapterv1 *tuzTlsStreamFutureOwnershipAdapterV1(tuzownershipref ref,
                                                                 const tuzownershippreparationv1 **preparation)
{
    if (preparation)
        *preparation = nullptr;
    // Hands out the adapter only for this file's records and only after they have settled; a
    // pending one still belongs to the stream.
    if (ref.Ops != &kOpOps || !ref.Data || opBusy(ref.Data))
        return nullptr;
    return &kAdapter;
}

const xfutureproducerownershipv1 *tuzTlsStreamFutureProducerPolicyV1Get(void) { return &kProducerPolicy; }
const xcancelwatchownershipv1 *tuzTlsStreamFutureCancelPolicyV1Get(void) { return &kCancelPolicy; }
const xfuturepayloadownershipv1 *tuzTlsStreamFutureBytesPayloadPolicyV1Get(void)
{
    // A receive resolves with the same byte object as a TCP future, so the TCP payload policy
    // serves both.
    return tuzNetTcpFutureBytesPayloadPolicyV1Get();
}

}  // extern "C"
