/* Stream waits and pull receives: futures on a stream's level conditions
 * (open, readable, writable, drained, closed) and receives that settle with
 * an owned byte block. Records queue on the stream's wait list; the worker
 * evaluates the list wherever what a wait sees changes and settles the
 * decided records in list order; a wait made after CLOSED settles at once on
 * the calling thread. The blocking twins end in tuzNetFutureWait. */
#include <tuz/memory.h>

#include <cstdlib>

#include "core/error_internal.h"
#include "net/buffer_internal.h"
#include "net/net_internal.h"
#include "net/stream_internal.h"

using namespace tuz::net;

namespace {

// A count found at zero or below means a reference was dropped twice, so the process stops here
// before freed memory can be used.
[[noreturn]] void brokenCount() { abort(); }

constexpr cstr kWaitOp = "wait-stream";

// Close does not name the outcome itself: closeOutcome then picks cancelled, failed, closed or,
// for some kinds, resolved.
enum class Verdict { Pending, Resolve, Close };

bool readKind(const NetWait *w) { return w->Kind == XNET_STREAM_WAIT_READ; }

xnetstream *ownerOf(const NetWait *w) { return static_cast<xnetstream *>(w->Owner); }

/* ---- the record ---- */

void waitFree(NetWait *w)
{
    // The fields are copied out first because the record's memory goes before the references it
    // held. The engine hold outlives the return of the node to the worker's cache, and the stream
    // reference is dropped last.
    void *owner = w->Owner;
    void (*ownerRelease)(void *) = w->OwnerRelease;
    xnetengine *engine = w->Engine;
    if (w->Cache)
        tuzNetWorkerNodeFree(w->Cache, w, w->Size);
    else
        tuzFree(w);
    if (engine)
        tuzNetEngineHoldDrop(engine);
    if (owner)
        ownerRelease(owner);
}

// Relaxed order is enough since the caller already owns a reference. An old value of zero or less
// would mean reviving a freed record.
void waitRetain(NetWait *w)
{
    if (w->Refs.fetch_add(1, std::memory_order_relaxed) <= 0)
        brokenCount();
}

void waitRelease(NetWait *w)
{
    // fetch_sub returns the old count, so an old value of 1 gives 0 left and frees the record. The
    // acquire-release order makes the other holders' writes visible to the thread that frees it.
    int32_t left = w->Refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left < 0)
        brokenCount();
    if (left == 0)
        waitFree(w);
}

NetWait *waitOf(const void *data) { return static_cast<NetWait *>(const_cast<void *>(data)); }
void waitDrop(ptr data) { waitRelease(waitOf(data)); }

bool waitCount(const void *data, size_t *count) { return data && countRead(waitOf(data)->Refs, count); }

bool waitTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    const NetWait *w = waitOf(data);
    if (!w || !visitor)
        return false;
    // The owner is reported as a stream only when Listener is clear, because ownerOf casts the
    // untyped pointer without a check.
    if (w->Owner && !w->Listener && !visitor(tuzNetStreamOwnership(ownerOf(w)), context))
        return false;
    if (w->Engine && !visitor(tuzNetEngineOwnership(w->Engine), context))
        return false;
    // A record without a promise still counts as fully traced; a false from the visitor ends the
    // walk at once.
    return !w->Promise || visitor(tuzPromiseOwnership(w->Promise), context);
}

const tuzownershipops kWaitOps = {.Count = waitCount, .Trace = waitTrace};

void waitCancelNotify(ptr data);

const xfutureproducerownershipv1 kProducerPolicy = {
    .size = sizeof(xfutureproducerownershipv1),
    .Drop = waitDrop,
};
// Both policies drop through waitDrop, so the promise and the cancel watch each account for one
// reference that waitMake took for them.
const xcancelwatchownershipv1 kCancelPolicy = {
    .size = sizeof(xcancelwatchownershipv1),
    .Notify = waitCancelNotify,
    .Drop = waitDrop,
    .Ops = &kWaitOps,
};

void bytesDrop(ptr value, ptr) { tuzNetBytesDestroy(static_cast<xnetbytes *>(value)); }
const xfuturepayloadownershipv1 kBytesPayload = {
    .size = sizeof(xfuturepayloadownershipv1),
    .Drop = bytesDrop,
    .Trace = tuzNetBytesOwnershipVisit,
};

/* A stream value is one reference: dropping it never closes the stream. */
void streamValueDrop(ptr value, ptr) { tuzNetStreamDestroy(static_cast<xnetstream *>(value)); }
bool streamValueTrace(const void *value, tuzownershipvisitor visitor, ptr context)
{
    return visitor(tuzNetStreamOwnership(static_cast<const xnetstream *>(value)), context);
}
const xfuturepayloadownershipv1 kStreamPayload = {
    .size = sizeof(xfuturepayloadownershipv1),
    .Drop = streamValueDrop,
    .Trace = streamValueTrace,
};

// Finished alone is not enough: an operation counted in Uses may still be working on a record that
// has already settled.
bool waitBusy(const void *data)
{
    const NetWait *w = waitOf(data);
    return w->Uses.load(std::memory_order_acquire) > 0 || !w->Finished.load(std::memory_order_acquire);
}
const tuzownershipquiescencev1 kQuiescence = {
    .size = sizeof(tuzownershipquiescencev1),
    .Ops = &kWaitOps,
    .Busy = waitBusy,
};

bool adapterHold(const void *data) { return countHold(waitOf(data)->Refs); }
void adapterDrop(const void *data) { waitRelease(waitOf(data)); }
/* Only a settled, quiet record may be taken: a pending one is still the
 * stream's work. */
bool adapterClaim(const void *data, const void *token) { return token && !waitBusy(data); }
constexpr const tuzownershipadapterv1 &kAdapter = kQuietAdapter<adapterHold, adapterDrop, adapterClaim>;

/* ---- settling ---- */

using Outcome = FutureOutcome;

struct KindText {
    xneterror Code;
    cstr Message;
};

// Write and drain waits share the default text and code, as both depend on the sending side.
KindText failureText(uint8_t kind)
{
    switch (kind) {
    case XNET_STREAM_WAIT_OPEN:
        return {XNET_ERROR_STREAM_CONNECT, "TCP stream open wait failed"};
    case XNET_STREAM_WAIT_READ:
        return {XNET_ERROR_STREAM_READ, "TCP stream read wait failed"};
    case XNET_STREAM_WAIT_CLOSE:
        return {XNET_ERROR_STREAM_CLOSE, "TCP stream close wait failed"};
    default:
        return {XNET_ERROR_STREAM_WRITE, "TCP stream write wait failed"};
    }
}

/* The outcome of a wait whose condition can no longer hold. CLOSE and DRAIN
 * waits resolve on a clean close. */
Outcome closeOutcome(const xnetstream *s, const NetWait *w, bool closed)
{
    // Until the stream has decided its result, the Result field is not consulted and the ending
    // counts as clean.
    xnetresult result = s->Decided ? s->Result : XNET_RESULT_OK;
    // Cancellation is tested before the error, so a cancelled stream gives cancelled waits even
    // when it also stores an error.
    if (result == XNET_RESULT_CANCELLED)
        return {XFUTURE_CANCELLED, nullptr, nullptr};
    if (s->Error || result == XNET_RESULT_ERROR || result == XNET_RESULT_TIMEOUT) {
        // Each failed wait takes its own reference to the stream's error, so several waits can
        // fail with the same one. Without a stored error one is built from the kind: a read wait
        // on a timed-out stream gets XERR_TIMEOUT with XNET_ERROR_STREAM_READ.
        xerror *e = s->Error ? tuzErrorRef(s->Error) : nullptr;
        if (!e) {
            KindText t = failureText(w->Kind);
            e = tuzErrorCreate(result == XNET_RESULT_TIMEOUT ? XERR_TIMEOUT : XERR_IO, "tuz.net", t.Code, t.Message);
        }
        if (!e) /* no memory for the error: the future still ends */
            return {XFUTURE_CLOSED, nullptr, nullptr};
        return {XFUTURE_FAILED, e, nullptr};
    }
    if (closed && (w->Kind == XNET_STREAM_WAIT_CLOSE || w->Kind == XNET_STREAM_WAIT_DRAIN))
        return {XFUTURE_RESOLVED, nullptr, nullptr};
    // Reached, for example, by a read wait whose peer ended cleanly with too few bytes buffered:
    // no error, but the condition can't come true any more.
    return {XFUTURE_CLOSED, nullptr, nullptr};
}

/* Under the wait lock, on the worker (or after CLOSED). */
Verdict decide(const xnetstream *s, const NetWait *w)
{
    uint32_t state = streamState(s);
    // Relies on CLOSING and the states after it being the highest values of the state enum.
    bool ending = state >= XNET_STREAM_CLOSING;
    switch (w->Kind) {
    case XNET_STREAM_WAIT_OPEN:
        return state == XNET_STREAM_OPEN ? Verdict::Resolve : ending ? Verdict::Close : Verdict::Pending;
    case XNET_STREAM_WAIT_READ:
        // Buffered bytes are looked at before the end of the stream, so data that arrived ahead of
        // a close can still be read. With a minimum of 100 and ReadEnded set, 120 buffered bytes
        // resolve the wait and 40 close it. A minimum of 0 resolves in any state but CLOSED.
        if (state != XNET_STREAM_CLOSED && s->Input.Size >= w->Minimum)
            return Verdict::Resolve;
        return ending || s->ReadEnded.load() ? Verdict::Close : Verdict::Pending;
    case XNET_STREAM_WAIT_WRITE: {
        // A shutdown that is merely requested already counts, as no later write could follow it.
        bool shut = s->ShutdownPending || s->ShutdownRequested.load() || s->WriteEnded.load();
        if (ending || shut)
            return Verdict::Close;
        uint64_t pending = s->Pending.load(std::memory_order_acquire);
        // The two marks keep a waiter from waking on every small change. With a low mark of 100
        // and a high mark of 400, 250 pending bytes resolve the wait while the stream is not
        // backpressured; once it is, the wait holds until pending falls to 100.
        if (state == XNET_STREAM_OPEN &&
            (pending <= s->Config.WriteLowWater || (!s->Backpressured.load() && pending < s->Config.WriteHighWater)))
            return Verdict::Resolve;
        return Verdict::Pending;
    }
    case XNET_STREAM_WAIT_DRAIN: {
        uint64_t pending = s->Pending.load(std::memory_order_acquire);
        // At CLOSED the pending count no longer decides; closeOutcome does, and it resolves a
        // drain wait if the close was clean.
        if (state == XNET_STREAM_CLOSED)
            return Verdict::Close;
        bool cleanSoFar = !s->Decided || s->Result == XNET_RESULT_OK;
        if (pending == 0 && (!ending || cleanSoFar))
            return Verdict::Resolve;
        // A clean close with bytes still pending keeps the wait queued, since those bytes may yet
        // go out. Only a close already decided as not OK ends it early.
        return ending && !cleanSoFar ? Verdict::Close : Verdict::Pending;
    }
    default:
        // Close waits land here. They ignore CLOSING and end at CLOSED, where closeOutcome turns a
        // clean end into a resolved future.
        return state == XNET_STREAM_CLOSED ? Verdict::Close : Verdict::Pending;
    }
}

// The caller holds WaitLock and the record must be queued, since ReadWaits is lowered without
// checking that the walk found it. Clearing Queued is what claims the record: whoever unlinks it
// has to settle it.
void unlinkLocked(xnetstream *s, NetWait *w)
{
    for (NetWait **link = &s->Waits; *link; link = &(*link)->Next) {
        if (*link == w) {
            *link = w->Next;
            break;
        }
    }
    w->Next = nullptr;
    w->Queued = false;
    if (readKind(w))
        s->ReadWaits--;
}

/* Settles an unlinked record and lets go of its list reference. */
void settle(NetWait *w, Outcome o)
{
    // Callers get here with WaitLock released. Finished is stored after the promise has settled,
    // so a reader that sees it through waitBusy also sees the settled state.
    futureSettle(&w->Promise, &w->Watch, o);
    w->Finished.store(1, std::memory_order_release);
    waitRelease(w);
}

/* Copies and consumes a receive's bytes; on the worker. */
Outcome receive(xnetstream *s, const NetWait *w)
{
    size_t buffered = s->Input.Size;
    // A maximum of 0 means no limit. With 1000 bytes buffered, a maximum of 4096 or 0 takes 1000
    // and a maximum of 256 takes 256.
    size_t n = w->Maximum && w->Maximum < buffered ? w->Maximum : buffered;
    xnetwspan span = {};
    xnetbytes *bytes = tuzNetBytesAlloc(n, &span);
    if (!bytes)
        return {XFUTURE_FAILED, tuzTakeError(), nullptr};
    size_t got = tuzNetBufRead(&s->Input, span.Data, n);
    tuzNetStreamReadUpdate(s, false);
    // The worker alone consumes the input, so the n bytes counted above must still be there. A
    // short read means that rule was broken, and the partial block is discarded instead of being
    // delivered.
    if (got < n) {
        tuzNetBytesDestroy(bytes);
        tuzNetRaise(XERR_INTERNAL, XNET_ERROR_STREAM_READ, "receive-stream",
                    "TCP receive buffer changed outside its worker");
        return {XFUTURE_FAILED, tuzTakeError(), nullptr};
    }
    return {XFUTURE_RESOLVED, nullptr, bytes};
}

void waitCancelNotify(ptr data)
{
    NetWait *w = waitOf(data);
    xnetstream *s = ownerOf(w);
    bool take = false;
    {
        // The worker may be deciding the same record at this moment. Queued, read under the lock,
        // lets just one side win; the loser leaves the record alone, so the future settles once.
        TuzPlatformLockGuard guard(&s->WaitLock);
        if (w->Queued) {
            unlinkLocked(s, w);
            take = true;
        }
    }
    if (take)
        settle(w, {XFUTURE_CANCELLED, nullptr, nullptr});
}

void evaluatePosted(xnetworker *, ptr data)
{
    auto *s = static_cast<xnetstream *>(data);
    // The flag is cleared before the evaluation. A request that comes in while the list is being
    // walked then posts again, where clearing it afterwards could lose that request.
    s->WaitPosted.store(0, std::memory_order_release);
    streamWaitsEvaluate(s);
    // Gives back the stream reference that evaluateRequest took for the post.
    streamRelease(s);
}

/* One evaluation post at a time; a refused post leaves the records to the
 * stream's closing, which evaluates once more after CLOSED. */
void evaluateRequest(xnetstream *s)
{
    // WaitPost is a single node inside the stream, so it must not be pushed again while still
    // queued. A caller that finds the flag set relies on the evaluation already on its way.
    if (s->WaitPosted.exchange(1, std::memory_order_acq_rel))
        return;
    // The post needs its own reference, as the stream's other holders may let go before the worker
    // reaches it.
    if (!streamRetain(s)) {
        s->WaitPosted.store(0);
        return;
    }
    if (!tuzNetWorkerPush(s->Worker, &s->WaitPost, evaluatePosted, s)) {
        s->WaitPosted.store(0);
        streamRelease(s);
    }
}

void streamRefDrop(void *owner) { tuzNetStreamDestroy(static_cast<xnetstream *>(owner)); }

/* Makes and queues one record; the future, or NULL with the error. */
xfuture *waitMake(xnetstream *s, uint8_t kind, size_t minimum, size_t maximum, bool bytes, cstr rangeOp)
{
    if (!s) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (kind > XNET_STREAM_WAIT_CLOSE) {
        tuzRaiseArgument();
        return nullptr;
    }
    // Refused up front, before anything is allocated or retained.
    if (kind == XNET_STREAM_WAIT_READ && minimum > s->Config.ReadLimit) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_STREAM_READ, rangeOp, "minimum readable bytes exceed the TCP receive limit");
        return nullptr;
    }
    // This reference becomes the record's Owner and is dropped by waitFree. Until the record
    // exists, the failure paths below have to drop it by hand.
    if (!streamRetain(s)) {
        tuzRaiseState();
        return nullptr;
    }
    // This first look only chooses where the memory comes from. The stream can still close before
    // the record is queued, so the flag is read again under the lock further down.
    bool closed;
    {
        TuzPlatformLockGuard guard(&s->WaitLock);
        closed = s->WaitsClosed;
    }
    xnetengine *engine = nullptr;
    if (!closed) {
        // An open stream's record comes from the worker's node cache, and the engine hold keeps
        // that cache usable until waitFree has returned the node. After the close a plain
        // allocation needs no hold.
        if (!tuzNetEngineHold(s->Engine)) {
            streamRelease(s);
            return nullptr;
        }
        engine = s->Engine;
    }
    NetWait *w = static_cast<NetWait *>(engine ? tuzNetWorkerNodeAlloc(s->Worker, sizeof(NetWait))
                                               : tuzCalloc(1, sizeof(NetWait)));
    if (!w) {
        if (engine)
            tuzNetEngineHoldDrop(engine);
        streamRelease(s);
        return nullptr;
    }
    // The first reference belongs to this function and is dropped just before the future is
    // returned.
    w->Refs.store(1, std::memory_order_relaxed);
    // Cache also tells waitFree which allocator the record came from; null means tuzFree.
    w->Cache = engine ? s->Worker : nullptr;
    w->Size = sizeof(NetWait);
    w->Engine = engine;
    w->Owner = s;
    w->OwnerRelease = streamRefDrop;
    w->Kind = kind;
    w->DeliverBytes = bytes;
    w->Minimum = minimum;
    w->Maximum = maximum;

    xfuture *future = nullptr;
    w->Promise = tuzPromiseCreate(&future, nullptr);
    // From here on waitRelease undoes everything above: record, engine hold and stream reference.
    if (!w->Promise) {
        waitRelease(w);
        return nullptr;
    }
    // The reference is taken before the bind because the promise may own it as soon as the call
    // succeeds. On failure it was not taken over and is dropped here. The cancel watch below
    // follows the same pattern.
    waitRetain(w);
    if (!tuzPromiseProducerBindTakeV1(w->Promise, tuzownershipref{w, &kWaitOps}, &kProducerPolicy)) {
        waitRelease(w);
        goto undo;
    }
    waitRetain(w);
    w->Watch = tuzCancelWatchOwnedV1(tuzPromiseCancelToken(w->Promise), w, &kCancelPolicy);
    if (!w->Watch) {
        waitRelease(w);
        goto undo;
    }
    {
        TuzPlatformLockGuard guard(&s->WaitLock);
        // Tested under the same lock that queues the record, so the check and the new ReadWaits
        // count form one step. A Read callback and read waits would compete for the same bytes.
        if (readKind(w) && s->HasRead.load(std::memory_order_relaxed)) {
            tuzNetRaise(XERR_STATE, XNET_ERROR_STREAM_READ, kWaitOp, "read waits require a stream without a Read callback");
            goto undo;
        }
        // The list's own reference, which settle drops after the record is unlinked.
        waitRetain(w);
        // Appending at the tail keeps creation order, which is the order the worker settles in.
        // The walk makes each new wait linear in the number already queued.
        w->Queued = true;
        NetWait **tail = &s->Waits;
        while (*tail)
            tail = &(*tail)->Next;
        *tail = w;
        if (readKind(w))
            s->ReadWaits++;
        // If the stream closed since the first look, no later evaluation is certain to find this
        // record. It is taken off again, which also restores ReadWaits, and settled on this
        // thread.
        closed = s->WaitsClosed;
        if (closed)
            unlinkLocked(s, w);
    }
    if (closed)
        settle(w, closeOutcome(s, w, true));
    else
        evaluateRequest(s);
    waitRelease(w);
    return future;

undo : {
    // The error is set aside first, since the cleanup calls could replace it, and is put back at
    // the end. A record that comes here was never queued, so there is no list reference to drop.
    xerror *e = tuzTakeError();
    if (xcancelwatch *watch = w->Watch) {
        w->Watch = nullptr;
        tuzCancelWatchRemove(watch);
    }
    xpromise *p = w->Promise;
    w->Promise = nullptr;
    // Marks the record as no longer pending, so waitBusy does not report it as the stream's work
    // while other holders let go.
    w->Finished.store(1);
    tuzPromiseClose(p);
    tuzPromiseRelease(p);
    tuzFutureRelease(future);
    tuzErrorFree(tuzErrorSwap(e));
    waitRelease(w);
    return nullptr;
}
}

/* Deadline first: an invalid time-out is the wait's argument error. */
bool deadlineOf(int64_t timeoutMs, double *deadline)
{
    *deadline = __tuzWaitAfter(timeoutMs);
    return __tuzWaitValid(*deadline);
}

KindText blockingText(uint8_t kind)
{
    // The error code stays that of the wait's kind; only the message changes, as the blocking call
    // may have ended without the stream failing.
    KindText t = failureText(kind);
    t.Message = "TCP stream wait did not complete";
    return t;
}

}  // namespace

/* Worker only; from another thread it is posted. */
void tuz::net::streamWaitsEvaluate(xnetstream *s)
{
    if (!streamOnWorker(s)) {
        evaluateRequest(s);
        return;
    }
    // Remembers that some bytes were taken, so the closing read update runs once for the whole
    // batch and not after each receive.
    bool consumed = false;
    for (;;) {
        NetWait *w = nullptr;
        Verdict v = Verdict::Pending;
        {
            TuzPlatformLockGuard guard(&s->WaitLock);
            if (!s->Waits)
                break;
            // Each round takes one record and starts again at the head, because the lock is
            // released to settle and a receive changes what later records see. With 10 bytes
            // buffered and two unlimited receives queued, the first takes all 10 and the second is
            // decided anew against 0 and stays pending.
            for (NetWait *it = s->Waits; it; it = it->Next) {
                v = decide(s, it);
                if (v != Verdict::Pending) {
                    w = it;
                    unlinkLocked(s, w);
                    break;
                }
            }
        }
        if (!w)
            break;
        Outcome o = {XFUTURE_RESOLVED, nullptr, nullptr};
        if (v == Verdict::Close) {
            o = closeOutcome(s, w, streamState(s) == XNET_STREAM_CLOSED);
        } else if (w->DeliverBytes) {
            // Only receives consume input. A plain read wait resolves without a value and leaves
            // the bytes for whoever reads next.
            o = receive(s, w);
            consumed = true;
        }
        settle(w, o);
    }
    if (consumed && streamState(s) == XNET_STREAM_OPEN)
        tuzNetStreamReadUpdate(s, true);
}

extern "C" {

void tuzNetWaitOpRelease(xnetwaitrecord *record)
{
    // Uses is lowered while the operation's reference still keeps the record alive; only then is
    // that reference dropped.
    if (record->Uses.fetch_sub(1, std::memory_order_acq_rel) <= 0)
        brokenCount();
    waitRelease(record);
}

bool tuzNetBytesOwnershipVisit(const void *bytes, tuzownershipvisitor visitor, ptr context)
{
    return bytes && visitor && visitor(tuzNetBytesOwnership(static_cast<const xnetbytes *>(bytes)), context);
}

xfuture *tuzNetStreamWaitAsync(xnetstream *stream, xnetstreamwait wait)
{
    // Checked at full width before the cast to uint8_t: a value of 256 would become 0 and pass the
    // check in waitMake.
    if ((uint32_t)wait > XNET_STREAM_WAIT_CLOSE) {
        tuzRaiseArgument();
        return nullptr;
    }
    // A plain read wait asks for at least one byte; the other kinds don't look at the minimum.
    return waitMake(stream, (uint8_t)wait, wait == XNET_STREAM_WAIT_READ ? 1 : 0, 0, false, kWaitOp);
}

xfuture *tuzNetStreamWaitAvailableAsync(xnetstream *stream, size_t minimum)
{
    return waitMake(stream, XNET_STREAM_WAIT_READ, minimum, 0, false, "wait-stream-available");
}

xfuture *tuzNetStreamRecvAsync(xnetstream *stream, size_t maximum)
{
    // The minimum of 1 means a resolved receive holds at least one byte. A peer that ends with
    // nothing buffered closes the future instead of giving an empty block.
    return waitMake(stream, XNET_STREAM_WAIT_READ, 1, maximum, true, "receive-stream");
}

bool tuzNetStreamWait(xnetstream *stream, xnetstreamwait wait, int64_t timeoutMs, xcancel *cancel)
{
    double deadline;
    if (!deadlineOf(timeoutMs, &deadline))
        return false;
    xfuture *f = tuzNetStreamWaitAsync(stream, wait);
    if (!f)
        return false;
    KindText t = blockingText((uint8_t)wait);
    xfutureresult r;
    // A null stream has already failed in the asynchronous call, so stream->Worker is read only
    // when there is a stream.
    bool ok = tuzNetFutureWait(f, stream->Worker, deadline, cancel, t.Code, kWaitOp, t.Message, &r);
    tuzFutureRelease(f);
    return ok;
}

bool tuzNetStreamWaitAvailable(xnetstream *stream, size_t minimum, int64_t timeoutMs, xcancel *cancel)
{
    double deadline;
    if (!deadlineOf(timeoutMs, &deadline))
        return false;
    xfuture *f = tuzNetStreamWaitAvailableAsync(stream, minimum);
    if (!f)
        return false;
    xfutureresult r;
    bool ok = tuzNetFutureWait(f, stream->Worker, deadline, cancel, XNET_ERROR_STREAM_READ, "wait-stream-available",
                               "TCP stream readable byte wait did not complete", &r);
    tuzFutureRelease(f);
    return ok;
}

xnetbytes *tuzNetStreamRecv(xnetstream *stream, size_t maximum, int64_t timeoutMs, xcancel *cancel)
{
    double deadline;
    if (!deadlineOf(timeoutMs, &deadline))
        return nullptr;
    xfuture *f = tuzNetStreamRecvAsync(stream, maximum);
    if (!f)
        return nullptr;
    xfutureresult r;
    xnetbytes *out = nullptr;
    if (tuzNetFutureWait(f, stream->Worker, deadline, cancel, XNET_ERROR_STREAM_READ, "receive-stream",
                         "TCP stream receive did not complete", &r))
        out = tuzNetBytesRef(static_cast<xnetbytes *>(r.Value));
    tuzFutureRelease(f);
    return out;
}

const xfutureproducerownershipv1 *tuzNetTcpFutureProducerPolicyV1Get(void) { return &kProducerPolicy; }
const xcancelwatchownershipv1 *tuzNetTcpFutureCancelPolicyV1Get(void) { return &kCancelPolicy; }
const xfuturepayloadownershipv1 *tuzNetTcpFutureBytesPayloadPolicyV1Get(void) { return &kBytesPayload; }
const xfuturepayloadownershipv1 *tuzNetTcpFutureStreamPayloadPolicyV1Get(void) { return &kStreamPayload; }
const tuzownershipquiescencev1 *tuzNetTcpFutureOwnershipQuiescenceV1Get(void) { return &kQuiescence; }

const tuzownershipadapterv1 *tuzNetTcpFutureOwnershipAdapterV1(tuzownershipref ref)
{
    // The address of the ops table identifies the record type; a reference with another table gets
    // null.
    return ref.Ops == &kWaitOps && ref.Data ? &kAdapter : nullptr;
}

}  // extern "C"
