/* TCP stream send path and closing: admission and the lock-free write
 * budget, send records from the worker's node cache and their landing on
 * the worker, the send pump (gathered sends, kernel file sends, readiness
 * sends), water marks and Drain, the control word that carries resume,
 * write shutdown, close and abort to the worker, and close finalisation. */
#include <tuz/memory.h>

#include <climits>
#include <cstring>

#include "core/error_internal.h"
#include "net/buffer_internal.h"
#include "net/net_internal.h"
#include "net/port_internal.h"
#include "net/socket_internal.h"
#include "net/stream_file_ref.h"
#include "net/stream_internal.h"
#include "platform/file.h"

using namespace tuz::net;

namespace {

// Upper bound on the spans handed to one gathered send. Whatever does not fit stays in Output for
// the next pass or the next completion.
constexpr size_t kGather = 64;
// Bounds the send loop of streamSendPump on a port without completions, so a socket that keeps
// accepting bytes cannot hold the worker in one call. On a completion port the loop returns in its
// first pass.
constexpr size_t kReadinessPasses = 16;
// Most bytes one kernel file operation may cover. If each operation completes in full, a range of
// 5000000000 bytes goes out as 2147483647, 2147483647 and 705032706.
constexpr size_t kFileChunk = 2147483647;
// The requests that must wait until sends from other threads have landed. controlRun holds back
// exactly these bits; resume and finish act at once.
constexpr uint32_t kEndRequests = XNET_STREAM_REQ_SHUTDOWN | XNET_STREAM_REQ_CLOSE | XNET_STREAM_REQ_ABORT;

xnetport *portOf(const xnetstream *s) { return s->Worker->Port; }
bool completionPort(const xnetstream *s) { return portOf(s)->Caps & XNET_PORT_CAP_COMPLETION; }
ptr dataOf(const xnetstream *s) { return s->Data.load(std::memory_order_acquire); }

bool endRequested(const xnetstream *s)
{
    return s->ShutdownRequested.load() || s->CloseRequested.load() || s->AbortRequested.load();
}

// States up to OPEN take sends, so bytes can be queued before the connection stands;
// streamSendPump leaves them in Output until then. An end request shuts the door as soon as its
// flag is set, before the worker has acted on it.
bool accepting(const xnetstream *s)
{
    uint32_t st = streamState(s);
    return st <= XNET_STREAM_OPEN && !endRequested(s) && !s->WriteEnded.load();
}

// Creates both stream buffers on first use. They draw on the worker's pool, so this runs on the
// worker. BuffersReady stays false when either init fails, and a later call starts again with
// both.
bool buffersEnsure(xnetstream *s)
{
    if (s->BuffersReady)
        return true;
    if (!tuzNetBufInit(&s->Input, s->Worker->Pool) || !tuzNetBufInit(&s->Output, s->Worker->Pool))
        return false;
    s->BuffersReady = true;
    return true;
}

/* Leaves an admitted call: the last off-worker sender lets a deferred
 * shutdown, close or abort run. */
void leave(xnetstream *s, bool off)
{
    if (off && s->SendsInProgress.fetch_sub(1, std::memory_order_acq_rel) == 1 && endRequested(s))
        tuzNetStreamControl(s, XNET_STREAM_REQ_FINISH);
    // ApiCalls drops last because the control call above still uses the stream.
    s->ApiCalls.fetch_sub(1, std::memory_order_release);
}

/* 0 reserved, AGAIN, or ERROR for a size that can never fit. */
xnetresult budgetReserve(xnetstream *s, size_t n, cstr op)
{
    // Such a send could not fit even into an empty queue. AGAIN would let the caller wait for room
    // that cannot come, so this is an error.
    if (n > s->Config.WriteLimit) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_STREAM_WRITE, op, "TCP send exceeds the stream write limit");
        return XNET_RESULT_ERROR;
    }
    uint64_t p = s->Pending.load(std::memory_order_relaxed);
    do {
        // Comparing against the remaining room avoids an overflow in p + n. With a limit of 100
        // and 70 pending, 30 more bytes fit exactly while 40 give AGAIN. A failed exchange reloads
        // p, so the test repeats with the fresh value.
        if (s->Config.WriteLimit - p < n) {
            s->Rejected.fetch_add(1, std::memory_order_relaxed);
            return XNET_RESULT_AGAIN;
        }
    } while (!s->Pending.compare_exchange_weak(p, p + n, std::memory_order_acq_rel));
    uint64_t peak = s->Peak.load(std::memory_order_relaxed);
    // Raises the peak unless another thread has already stored a higher one. A failed exchange
    // reloads peak, which ends the loop once it is high enough.
    while (p + n > peak && !s->Peak.compare_exchange_weak(peak, p + n, std::memory_order_relaxed)) {
    }
    return XNET_RESULT_OK;
}

// Ends the life of a record. The stream pointer is copied out first, and the record's stream
// reference goes last because the worker that takes the node back is reached through the stream.
void recordFree(SendRecord *r)
{
    xnetstream *s = r->Stream;
    if (r->Wipe)
        tuzSecureZeroRaw(r, r->NodeSize);
    tuzNetWorkerNodeFree(s->Worker, r, r->NodeSize);
    streamRelease(s);
}

/* The block release of one queued entry. */
void entryRelease(ptr context, ptr, size_t)
{
    // An entry carries a held byte block, a release callback, or neither when its bytes lie in the
    // record's own payload.
    auto *e = static_cast<SendEntry *>(context);
    if (e->Bytes)
        tuzNetBytesDestroy(const_cast<xnetbytes *>(e->Bytes));
    else if (e->Release)
        e->Release(e->Context, const_cast<uint8_t *>(e->Data), e->Size);
    // The entries sit inside the record's node, so the record must outlive all of them. Live
    // counts those still unreleased and the last one frees the node; e must not be touched after
    // that.
    SendRecord *r = e->Record;
    if (--r->Live == 0)
        recordFree(r);
}

// Gives tuzFree the shape of a release callback, so memory taken over by tuzNetStreamSendTake
// travels as an ordinary reference.
void takeRelease(ptr, ptr data, size_t) { tuzFree(data); }

// Runs when the queued file range is finished or thrown away. With a FileRelease the handle is
// borrowed and must stay open, so the owner is told instead; otherwise the handle is the record's
// own duplicate and is closed here.
void fileRelease(ptr context, ptr, size_t)
{
    auto *r = static_cast<SendRecord *>(context);
    if (r->FileRelease)
        r->FileRelease(r->FileContext, nullptr, r->Total);
    else if (tuzsyserr err = tuzPlatformHandleClose(r->File); err.Code)
        (void)err; /* nothing waits for this descriptor */
    recordFree(r);
}

/* Drops a record before anything of it was queued; its releases run. */
void recordDiscard(SendRecord *r)
{
    switch (r->Kind) {
    case SendKind::Buffer: tuzNetBufClear(&r->Chain); recordFree(r); break;
    case SendKind::File: fileRelease(r, nullptr, 0); break;
    default: {
        // No entry would count Live down to zero here, so the record is freed directly.
        if (r->Live == 0) {
            recordFree(r);
            break;
        }
        SendEntry *e = recordEntries(r);
        // The count is copied before the loop because the last entryRelease frees r, and reading
        // r->Count after that would touch freed memory.
        for (uint32_t i = 0, n = r->Count; i < n; i++)
            entryRelease(&e[i], nullptr, 0); /* the last one frees r */
        break;
    }
    }
}

/* Undoes a record that was never accepted: the caller keeps ownership, so
 * only references the record took itself are dropped. */
void recordUndo(SendRecord *r)
{
    SendEntry *e = recordEntries(r);
    // Count may cover filled entries only. tuzNetStreamSendVecRecord lowers it to the number
    // already built before it comes here with a half-made record.
    for (uint32_t i = 0; i < r->Count; i++)
        if (e[i].Bytes)
            tuzNetBytesDestroy(const_cast<xnetbytes *>(e[i].Bytes));
    if (r->Kind == SendKind::File && r->FileRelease)
        r->FileRelease(r->FileContext, nullptr, r->Total); /* borrowed ranges release on every path */
    else if (r->Kind == SendKind::File && r->File >= 0)
        (void)tuzPlatformHandleClose(r->File);
    recordFree(r);
}

// Follows each append to Output on the worker. It rearms Drain, reports high water and starts
// sending. HighWater runs before the pump, so the size it gets still includes the new bytes.
void afterQueued(xnetstream *s)
{
    s->DrainDelivered = false;
    uint64_t p = s->Pending.load(std::memory_order_acquire);
    // Backpressured makes this fire once per crossing. With a high mark of 64 and a low mark of
    // 16, growing from 60 to 70 reports, growing on to 90 does not, and only after a fall to 16 or
    // less can it report again.
    if (p >= s->Config.WriteHighWater && !s->Backpressured.load()) {
        s->Backpressured.store(1);
        if (s->Events.HighWater)
            s->Events.HighWater(s, (size_t)p, dataOf(s));
    }
    streamSendPump(s);
}

// Reports the effect of sent bytes, low water first and Drain second. Pending also counts sends
// from other threads that have not landed yet, so Drain waits for those too. The callbacks may
// send, close or abort, so callers must check the stream again afterwards.
void progress(xnetstream *s)
{
    if (s->Discard || s->AbortRequested.load())
        return;
    uint64_t p = s->Pending.load(std::memory_order_acquire);
    bool low = false;
    if (p <= s->Config.WriteLowWater && s->Backpressured.load()) {
        s->Backpressured.store(0);
        low = true;
        if (s->Events.LowWater) {
            s->Events.LowWater(s, (size_t)p, dataOf(s));
            // The callback may have queued more: Drain only when nothing is.
            p = s->Pending.load(std::memory_order_acquire);
        }
    }
    // DrainDelivered keeps an empty queue from being reported twice; afterQueued clears it when
    // new bytes arrive.
    if (p == 0 && !s->DrainDelivered) {
        s->DrainDelivered = true;
        if (s->Events.Drain)
            s->Events.Drain(s, dataOf(s));
        streamWaitsEvaluate(s);
    } else if (low) {
        streamWaitsEvaluate(s);
    }
}

// Lands a posted record on the worker. The record's own stream reference may go during the append,
// so another one is held for the rest of the function, and r is not used again after the append.
void landRun(xnetworker *, ptr data)
{
    auto *r = static_cast<SendRecord *>(data);
    xnetstream *s = r->Stream;
    s->RefCount.fetch_add(1);
    {
        StreamNest nest(s);
        // The count drops before the append because the append can lead to streamFinalize, which
        // refuses to finish while SendsPosted is above zero.
        bool last = s->SendsPosted.fetch_sub(1, std::memory_order_acq_rel) == 1;
        if (tuzNetStreamNodeAppend(s, r) == XNET_RESULT_ERROR)
            tuzClearError(); /* recorded on the stream */
        // An end request may have been parked by controlRun until this record landed. Posting
        // FINISH starts controlRun again, which then picks up the parked bits.
        if (last && endRequested(s))
            tuzNetStreamControl(s, XNET_STREAM_REQ_FINISH);
    }
    streamRelease(s);
}

/* Hands an accepted record to the worker: appended at once on the worker,
 * posted from elsewhere. */
xnetresult recordForward(xnetstream *s, SendRecord *r, bool off)
{
    // CLOSED from the append becomes OK: the send was already accepted, and losing its bytes to a
    // concurrent close is no failure of the call.
    if (!off)
        return tuzNetStreamNodeAppend(s, r) == XNET_RESULT_ERROR ? XNET_RESULT_ERROR : XNET_RESULT_OK;
    // Counted before the push, since the worker may run landRun and count down before the push
    // even returns.
    s->SendsPosted.fetch_add(1, std::memory_order_acq_rel);
    // The push failed, so landRun will not run and the steps are taken back here. The budget is
    // returned before recordUndo because r->Total is gone once the record is freed.
    if (!tuzNetWorkerPush(s->Worker, &r->Post, landRun, r)) {
        s->SendsPosted.fetch_sub(1, std::memory_order_acq_rel);
        streamBudgetReturn(s, r->Total);
        recordUndo(r);
        tuzNetRaise(XERR_CLOSED, XNET_ERROR_STREAM_WRITE, "send-stream", "network worker is not accepting posts");
        return XNET_RESULT_ERROR;
    }
    return XNET_RESULT_OK;
}

/* Admits a send of total bytes: CLOSED, AGAIN, ERROR or OK with the budget
 * reserved and the call counted in (leave() it). */
xnetresult sendEnter(xnetstream *s, size_t total, cstr op, bool *off)
{
    if (!tuzNetStreamAdmit(s, off))
        return XNET_RESULT_CLOSED;
    // An empty send is already left here and holds no budget. Since the result is OK as well, a
    // caller that can pass zero must test total before it goes on, as sendCopy does.
    if (total == 0) {
        leave(s, *off);
        return XNET_RESULT_OK;
    }
    xnetresult r = budgetReserve(s, total, op);
    if (r != XNET_RESULT_OK)
        leave(s, *off);
    return r;
}

/* A record of count entries (plus payload bytes) holding a stream
 * reference; NULL with the budget of total returned. */
SendRecord *recordMake(xnetstream *s, size_t total, size_t count, size_t payload, SendKind kind)
{
    // The record, its entries and the payload share one node, so a single allocation covers a
    // send. Each part is checked against the room left by the previous one, so the sum below
    // cannot wrap.
    size_t size = sizeof(SendRecord);
    if (count > (SIZE_MAX - size) / sizeof(SendEntry) || count > UINT32_MAX ||
        payload > SIZE_MAX - size - count * sizeof(SendEntry)) {
        tuzRaiseSizeOverflow();
        streamBudgetReturn(s, total);
        return nullptr;
    }
    size += count * sizeof(SendEntry) + payload;
    auto *r = static_cast<SendRecord *>(tuzNetWorkerNodeAlloc(s->Worker, size));
    if (!r) {
        streamBudgetReturn(s, total);
        return nullptr;
    }
    r->Stream = s;
    r->NodeSize = size;
    r->Total = total;
    r->Kind = kind;
    r->Count = (uint32_t)count;
    // Marks the absence of a handle, so recordUndo does not close one that was never set.
    r->File = -1;
    s->RefCount.fetch_add(1);
    return r;
}

// Translates the codes of tuzNetStreamSendVecRecord: 2 is closed, 1 is no room, anything else
// counts as an error with the reason already raised.
xnetresult recordResult(int rc)
{
    return rc == 2 ? XNET_RESULT_CLOSED : rc == 1 ? XNET_RESULT_AGAIN : XNET_RESULT_ERROR;
}

// Forwarding must come before leave. SendsPosted then rises before SendsInProgress falls, and the
// worker cannot find both at zero while a record is still on its way, which would let an end
// request overtake it.
xnetresult finish(xnetstream *s, SendRecord *r, bool off)
{
    xnetresult res = recordForward(s, r, off);
    leave(s, off);
    return res;
}

/* Copying sends: on the worker straight into pool blocks, elsewhere into
 * one node queued by reference. */
xnetresult sendCopy(xnetstream *s, const xnetspan *spans, size_t count, size_t total, bool wipe)
{
    bool off;
    xnetresult res = sendEnter(s, total, "send-stream", &off);
    if (res != XNET_RESULT_OK || total == 0)
        return res;
    // Pool blocks may be filled directly on the worker. A wiping send takes the record path there
    // too, because the Wipe mark lives on the record.
    if (!off && !wipe) {
        res = tuzNetStreamCopyLocal(s, spans, count, total, false);
        leave(s, off);
        return res;
    }
    SendRecord *r = recordMake(s, total, 1, total, SendKind::Copy);
    if (!r) {
        leave(s, off);
        return XNET_RESULT_ERROR;
    }
    r->Wipe = wipe;
    uint8_t *at = recordPayload(r);
    // Packs the spans without gaps: sizes 3, 0 and 5 land at offsets 0 and 3 of an 8 byte payload.
    // An empty span may have a null pointer, so memcpy is skipped for it.
    for (size_t i = 0; i < count; i++) {
        if (spans[i].Size)
            memcpy(at, spans[i].Data, spans[i].Size);
        at += spans[i].Size;
    }
    SendEntry *e = recordEntries(r);
    *e = SendEntry{r, recordPayload(r), total, nullptr, nullptr, nullptr};
    // Must be set before the record is handed on, because entryRelease counts it down and frees
    // the record at zero.
    r->Live = 1;
    return finish(s, r, off);
}

// Checks the spans and adds up their sizes. A null pointer is accepted only with size zero, and
// the caller's total is written only on success.
bool spansTotal(const xnetspan *spans, size_t count, size_t *total)
{
    if (!spans && count) {
        tuzRaiseArgument();
        return false;
    }
    size_t t = 0;
    for (size_t i = 0; i < count; i++) {
        if (!spans[i].Data && spans[i].Size) {
            tuzRaiseArgument();
            return false;
        }
        if (spans[i].Size > SIZE_MAX - t) {
            tuzRaiseSizeOverflow();
            return false;
        }
        t += spans[i].Size;
    }
    *total = t;
    return true;
}

bool blockRangeValid(const xnetbytes *b, size_t offset, size_t size)
{
    // Subtracting after the offset test keeps offset + size from wrapping. For a block of 10 bytes
    // and offset 4, size 6 passes and 7 fails; offset 10 with size 0 passes.
    if (offset > b->Size || size > b->Size - offset) {
        tuzRaiseRange();
        return false;
    }
    return true;
}

/* Every check of a chain handed to SendBuffer; the chain is not touched. */
bool chainCheck(const xnetstream *s, const xnetbuf *c, bool off)
{
    constexpr cstr op = "send-stream-buffer";
    if (!c->Head) {
        tuzNetRaise(XERR_INTERNAL, XNET_ERROR_BUFFER_STATE, op, "non-empty network buffer has no blocks");
        return false;
    }
    if (c->Blocks > UINT32_MAX) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_BUFFER_STATE, op, "network buffer block count overflows send metadata");
        return false;
    }
    size_t blocks = 0, bytes = 0;
    for (const xnetblock *b = c->Head; b; b = b->Next) {
        // Stops the walk once it has seen more blocks than the buffer claims, so a chain that
        // loops back on itself still ends.
        if (++blocks > c->Blocks) {
            tuzNetRaise(XERR_INTERNAL, XNET_ERROR_BUFFER_STATE, op, "network buffer block count is inconsistent");
            return false;
        }
        // Classes below XNET_BLOCK_REF have storage of their own, so their end is also held
        // against Capacity. For the other classes only the order of Start and End is checked.
        bool owned = b->Class < XNET_BLOCK_REF;
        if (b->Start > b->End || b->Class > XNET_BLOCK_FILE || (owned && b->End > b->Capacity)) {
            tuzNetRaise(XERR_INTERNAL, XNET_ERROR_BUFFER_STATE, op, "network buffer block metadata is inconsistent");
            return false;
        }
        // The blocks will be released on the stream's worker, so a block passed from another
        // thread must have no pool or belong to that worker's pool.
        if (off && b->Pool && b->Pool != s->Worker->Pool) {
            tuzNetRaise(XERR_STATE, XNET_ERROR_BUFFER_STATE, op,
                        "off-worker take cannot transfer a foreign thread-affine pool");
            return false;
        }
        bytes += blockVisible(b);
    }
    // The budget is reserved from the buffer's Size, so it has to match the bytes really present
    // in the blocks; otherwise Pending would drift from what is sent.
    if (blocks != c->Blocks || bytes != c->Size) {
        tuzNetRaise(XERR_INTERNAL, XNET_ERROR_BUFFER_STATE, op,
                    blocks != c->Blocks ? "network buffer block count is inconsistent"
                                        : "network buffer byte count is inconsistent");
        return false;
    }
    return true;
}

// Splicing Output into itself would corrupt the queue, and a buffer with an open reservation still
// has a writer working on its tail. Both are refused before the buffer is looked at further.
bool bufferRefused(const xnetstream *s, const xnetbuf *buffer)
{
    constexpr cstr op = "send-stream-buffer";
    if (buffer == &s->Output) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_BUFFER_STATE, op, "stream write buffer cannot send itself");
        return true;
    }
    if (buffer->Reserved) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_BUFFER_STATE, op, "network buffer has an active write reservation");
        return true;
    }
    return false;
}

/* ---- closing steps (worker) ---- */

void decide(xnetstream *s, xnetresult result)
{
    if (!s->Decided) {
        s->Result = result;
        s->Decided = true;
    }
}

// Moves the stream into closing and stops its input. With discard the queued output is given up;
// without it the send in flight and the queue are allowed to finish. Discard only goes from false
// to true.
void enterClosing(xnetstream *s, bool discard)
{
    s->Closing = true;
    if (discard)
        s->Discard = true;
    uint32_t st = streamState(s);
    // Raises the state but does not lower it: a failed exchange reloads st, and the loop ends if
    // the stream has already reached CLOSING or CLOSED.
    while (st < XNET_STREAM_CLOSING && !s->State.compare_exchange_weak(st, XNET_STREAM_CLOSING)) {
    }
    s->ReadPaused.store(1);
    streamWaitsEvaluate(s);
    // Comes after Discard is set, because tuzNetStreamCancelIo cancels a running send only when
    // that flag is up.
    tuzNetStreamCancelIo(s);
}

void closeRun(xnetstream *s)
{
    if (streamState(s) == XNET_STREAM_CLOSED)
        return;
    // Queued bytes have no use after an abort, without a connection, or after an error. In the
    // other case the queue is still sent, and streamFinalize returns without closing until it is
    // empty.
    if (s->AbortRequested.load() || streamState(s) == XNET_STREAM_CONNECTING || s->Error) {
        decide(s, XNET_RESULT_CANCELLED);
        enterClosing(s, true);
    } else {
        decide(s, XNET_RESULT_OK);
        enterClosing(s, false);
        streamSendPump(s);
    }
    streamFinalize(s);
}

void shutdownRun(xnetstream *s)
{
    if (streamState(s) >= XNET_STREAM_CLOSING || s->Closing || s->ShutdownPending)
        return;
    // Only records the wish. The write side is ended by tuzNetStreamQueueEmpty once Output has run
    // dry; the pump below reaches it at once if nothing is queued.
    s->ShutdownPending = true;
    streamWaitsEvaluate(s);
    streamSendPump(s);
}

void controlRun(xnetworker *, ptr data)
{
    auto *s = static_cast<xnetstream *>(data);
    {
        StreamNest nest(s);
        uint32_t keep = 0;
        for (;;) {
            // Takes all requests in one step and leaves PENDING set, so tuzNetStreamControl on
            // other threads just adds bits while this loop runs and does not push the same post
            // again.
            uint32_t bits = (s->Control.exchange(XNET_STREAM_REQ_PENDING) & ~XNET_STREAM_REQ_PENDING) | keep;
            keep = 0;
            if ((bits & XNET_STREAM_REQ_RESUME) && s->BuffersReady) {
                streamReadArm(s);
                streamWatchUpdate(s);
            }
            // Ends wait while a sender is still being admitted or a record is in transit, so bytes
            // accepted before the end are queued ahead of it. If several ends are set, abort goes
            // before close and close before shutdown.
            if (uint32_t end = bits & kEndRequests) {
                if (s->SendsInProgress.load() || s->SendsPosted.load())
                    keep = end;
                else if (end & XNET_STREAM_REQ_ABORT)
                    tuzNetStreamAbortNow(s);
                else if (end & XNET_STREAM_REQ_CLOSE)
                    closeRun(s);
                else
                    shutdownRun(s);
            }
            if (bits & XNET_STREAM_REQ_FINISH)
                streamFinalize(s);
            // Succeeds only if no request came in meanwhile; otherwise the loop runs again with
            // the kept bits merged in. On success the kept bits stay in the word without PENDING,
            // so the FINISH of the last sender can post a new run that finds them.
            uint32_t expected = XNET_STREAM_REQ_PENDING;
            if (s->Control.compare_exchange_strong(expected, keep))
                break;
        }
    }
    // Drops the reference taken by tuzNetStreamControl, after the nest above has ended.
    streamRelease(s);
}

}  // namespace

/* ---- shared steps ---- */

void tuz::net::streamBudgetReturn(xnetstream *s, size_t n)
{
    if (n)
        s->Pending.fetch_sub(n, std::memory_order_acq_rel);
}

// For an accepted record that can no longer be queued. The budget goes back first because
// recordDiscard may free the record.
void tuz::net::streamRecordDrop(SendRecord *r)
{
    streamBudgetReturn(r->Stream, r->Total);
    recordDiscard(r);
}

void tuz::net::streamFail(xnetstream *s)
{
    // The stream takes over the thread's current error. If it already has one, that one is kept
    // and the later error is cleared.
    if (!s->Error)
        s->Error = tuzTakeError();
    else
        tuzClearError();
    streamFailWith(s, XNET_RESULT_ERROR);
}

// Ends the stream at once with the given result. For results other than ERROR and CANCELLED the
// thread's current error is stored here; for ERROR, streamFail has usually done so before.
void tuz::net::streamFailWith(xnetstream *s, xnetresult result)
{
    if (result != XNET_RESULT_ERROR && result != XNET_RESULT_CANCELLED) {
        if (!s->Error)
            s->Error = tuzTakeError();
        else
            tuzClearError();
    }
    if (streamState(s) == XNET_STREAM_CLOSED)
        return;
    // Must come before AbortRequested is set for the finalise step: streamFinalize decides
    // CANCELLED for an aborted stream, which would hide the real result if none were recorded yet.
    decide(s, result);
    s->AbortRequested.store(1);
    s->CloseRequested.store(1);
    s->ShutdownRequested.store(1);
    enterClosing(s, true);
    streamFinalize(s);
}

// Picks the form of ending from the thread's error: a cancellation clears it, a present error
// becomes the stream's own, and without one the stream ends with ERROR and no new details.
void tuzNetStreamCloseWith(xnetstream *s, bool cancelled)
{
    if (cancelled) {
        tuzClearError();
        streamFailWith(s, XNET_RESULT_CANCELLED);
    } else if (tuzGetError()) {
        streamFail(s);
    } else {
        streamFailWith(s, XNET_RESULT_ERROR);
    }
}

void tuzNetStreamAbortNow(xnetstream *s)
{
    if (streamState(s) == XNET_STREAM_CLOSED)
        return;
    // Decides and discards on the worker without waiting for the queue. streamFinalize may still
    // return early here; a late completion or the last sender then brings the stream to its end.
    decide(s, XNET_RESULT_CANCELLED);
    enterClosing(s, true);
    streamFinalize(s);
}

void tuzNetStreamCancelIo(xnetstream *s)
{
    xnetport *port = portOf(s);
    // The watch holds a stream reference, which goes with it. The stream is still used below, so
    // the caller must hold a reference of its own.
    if (s->Interest) {
        if (!tuzNetPortUnwatch(port, s->Socket))
            tuzClearError();
        s->Interest = 0;
        s->ConnectInFlight = false; /* a readiness connect is only its watch */
        streamRelease(s);
    }
    if (!completionPort(s))
        return;
    // Cancelling only asks the port to stop. The in-flight flags stay set until the completions
    // arrive, and streamFinalize waits for them.
    if (s->ConnectInFlight && !tuzNetPortCancel(port, s->ConnectId))
        tuzClearError();
    if (s->RecvInFlight && !tuzNetPortCancel(port, s->RecvId))
        tuzClearError();
    // A close that still delivers its queue must not cut off the send in progress, so this one is
    // cancelled only when output is discarded.
    if (s->Discard && s->SendInFlight && !tuzNetPortCancel(port, s->SendId))
        tuzClearError();
}

// Tries to complete the close and may be called as often as needed: each early return means
// something is still outstanding, and whoever finishes it calls again. Past the checks it releases
// the socket and buffers, reports the result once and leaves the stream CLOSED.
void tuz::net::streamFinalize(xnetstream *s)
{
    if (streamState(s) == XNET_STREAM_CLOSED)
        return;
    if (s->AbortRequested.load()) {
        s->Closing = true;
        s->Discard = true;
        decide(s, XNET_RESULT_CANCELLED);
    }
    if (streamState(s) != XNET_STREAM_CLOSING || !s->Closing)
        return;
    // Sends from other threads still refer to the stream and may bring records, so the last of
    // them posts FINISH and the close resumes then.
    if (s->SendsInProgress.load() || s->SendsPosted.load())
        return;
    streamTimerCancel(s);
    if (s->ConnectPosted || s->ConnectInFlight || s->RecvInFlight || s->SendInFlight) {
        /* Everything is sent and only the cancelled receive holds the close
         * back until its completion comes round: the end goes out now, so the
         * peer does not close first and keep the connection's wait state. */
        if (!s->Discard && !s->ConnectPosted && !s->ConnectInFlight && !s->SendInFlight && s->Socket &&
            s->Output.Size == 0 && !s->WriteEnded.load()) {
            if (tuzNetSocketShutdown(s->Socket, XNET_SHUTDOWN_WRITE))
                s->WriteEnded.store(1);
            else
                tuzClearError();
        }
        return;
    }
    // A graceful close still has bytes to deliver. The pump comes back here through
    // tuzNetStreamQueueEmpty when the last of them are gone.
    if (!s->Discard && s->BuffersReady && s->Output.Size) {
        streamSendPump(s);
        return;
    }
    StreamNest nest(s);
    // A readiness send can have set the watch again after closing began, so it is removed once
    // more before the socket goes.
    if (s->Interest) {
        if (!tuzNetPortUnwatch(portOf(s), s->Socket))
            tuzClearError();
        s->Interest = 0;
        streamRelease(s);
    }
    if (s->Socket) {
        // A send made with portSendVecLast counted on the end following it. Shutting down the
        // write side here supplies that end, unless it already went out.
        if (s->EndHeld && !s->Discard && !s->WriteEnded.load() &&
            !tuzNetSocketShutdown(s->Socket, XNET_SHUTDOWN_WRITE))
            tuzClearError();
        if (s->Discard && streamState(s) != XNET_STREAM_CONNECTING &&
            !tuzNetSocketSet(s->Socket, XNET_OPTION_LINGER, 0))
            tuzClearError();
        if (!tuzNetSocketClose(s->Socket))
            tuzClearError();
        s->Socket = nullptr;
    }
    if (s->BuffersReady) {
        // Bytes still queued were reserved and will not be sent. They are given back before the
        // clear, while Size still tells how many there are.
        streamBudgetReturn(s, s->Output.Size);
        if (s->Input.Reserved && !tuzNetBufCancel(&s->Input))
            tuzClearError();
        tuzNetBufClear(&s->Input);
        tuzNetBufClear(&s->Output);
    }
    s->Buffered.store(0);
    s->ReadBlocked.store(0);
    {
        TuzPlatformLockGuard guard(&s->WaitLock);
        s->WaitsClosed = true;
    }
    xnetresult result = s->Decided ? s->Result : XNET_RESULT_OK;
    const xerror *error = result == XNET_RESULT_OK ? nullptr : s->Error;
    // The state changes before the callbacks run, so a send from inside them gets CLOSED and a
    // nested streamFinalize returns at its first check.
    s->State.store(XNET_STREAM_CLOSED, std::memory_order_release);
    if (s->Events.Close)
        s->Events.Close(s, result, error, dataOf(s));
    if (s->HasHooks) {
        s->Hooks.Closed(s, result, error, s->Hooks.Context);
        tuzNetStreamHooksDrop(s);
    }
    streamWaitsEvaluate(s);
    streamClose(s);
}

// Removes n sent bytes from the front of the queue, which releases blocks as they are used up, and
// makes room in the budget. False means the stream has already been failed and the caller must
// stop.
bool tuzNetStreamConsumeSent(xnetstream *s, size_t n)
{
    if (s->Output.Size < n) {
        tuzNetRaise(XERR_INTERNAL, XNET_ERROR_STREAM_WRITE, "consume-stream-write",
                    "network backend reported more bytes than were queued");
        streamFail(s);
        return false;
    }
    tuzNetBufConsume(&s->Output, n);
    streamBudgetReturn(s, n);
    s->Sent.fetch_add(n, std::memory_order_relaxed);
    s->WriteEvents.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Decides what an empty queue means: a closing stream can be finalised, a pending shutdown can now
// end the write side since no data is left in front of it, and otherwise the watch is brought up
// to date.
void tuzNetStreamQueueEmpty(xnetstream *s)
{
    if (s->Closing) {
        streamFinalize(s);
        return;
    }
    if (s->ShutdownPending && !s->WriteEnded.load()) {
        if (!tuzNetSocketShutdown(s->Socket, XNET_SHUTDOWN_WRITE)) {
            streamFail(s);
            return;
        }
        s->WriteEnded.store(1);
        streamWaitsEvaluate(s);
    }
    streamWatchUpdate(s);
}

void tuz::net::streamSendPump(xnetstream *s)
{
    // While sending is held, only the fact that a pump was wanted is noted.
    if (s->SendHeld) {
        s->SendHeldPending = true;
        return;
    }
    uint32_t st = streamState(s);
    // One send at a time keeps the byte order. SendPumping stops the callbacks run by progress
    // from entering again when they queue more; the running loop picks those bytes up itself.
    if (s->SendInFlight || s->SendPumping || s->Discard || s->AbortRequested.load() ||
        (st != XNET_STREAM_OPEN && st != XNET_STREAM_CLOSING) || !s->BuffersReady || !s->Socket)
        return;
    StreamNest nest(s);
    s->SendPumping = true;
    // Clears the flag on each return path. It is declared after the nest, so it is destroyed first
    // and the flag is reset before the nest ends.
    struct PumpScope {
        xnetstream *s;
        ~PumpScope() { s->SendPumping = false; }
    } scope{s};
    xnetport *port = portOf(s);
    bool completion = completionPort(s);
    for (size_t pass = 0; pass < kReadinessPasses; pass++) {
        if (s->Output.Size == 0) {
            tuzNetStreamQueueEmpty(s);
            return;
        }
        if (s->WriteEnded.load()) {
            tuzNetRaise(XERR_CLOSED, XNET_ERROR_STREAM_WRITE, "send-stream", "TCP write side is closed");
            streamFail(s);
            return;
        }
        ptr desc = nullptr;
        size_t offset = 0, remaining = 0;
        if (tuzNetBufFrontFile(&s->Output, &desc, &offset, &remaining)) {
            if (!completion) {
                tuzNetRaise(XERR_UNSUPPORTED, XNET_ERROR_STREAM_WRITE, "send-stream-file",
                            "this platform has no kernel file send path");
                streamFail(s);
                return;
            }
            auto *r = static_cast<SendRecord *>(desc);
            // An id of zero counts as failure, the same as a refused submit.
            uint64_t id = tuzNetWorkerOperationId(s->Worker);
            size_t n = remaining < kFileChunk ? remaining : kFileChunk;
            // The reference belongs to the operation in flight and is taken before submitting. If
            // the submit fails, nothing will complete, so it is taken back at once.
            s->RefCount.fetch_add(1);
            // The position is the range's start plus what is already consumed: a range from file
            // offset 1000 with 300 bytes sent continues at 1300.
            if (!id || !tuzNetPortSendFile(port, s->Socket, r->File, (int64_t)(r->Offset + offset), n, id,
                                           &s->Completion)) {
                s->RefCount.fetch_sub(1);
                streamFail(s);
                return;
            }
            s->SendInFlight = true;
            s->SendId = id;
            return;
        }
        xnetspan spans[kGather];
        BufFileRange file;
        // Collects memory spans up to the first file range, which is described in file so that it
        // can share the operation.
        size_t count = bufSpansToFile(&s->Output, spans, kGather, &file);
        if (count == 0) {
            tuzNetStreamQueueEmpty(s);
            return;
        }
        if (completion) {
            uint64_t id = tuzNetWorkerOperationId(s->Worker);
            s->RefCount.fetch_add(1);
            // Bytes queued before a file (a response head) leave with its
            // first range: one operation, and no segment of their own.
            size_t before = 0;
            for (size_t i = 0; i < count; i++)
                before += spans[i].Size;
            bool sent = false;
            // The memory bytes and the file part together stay within kFileChunk. With a 200 byte
            // head and a 3000000000 byte file, the first operation takes 2147483447 bytes of the
            // file. The head must be below the chunk size so that at least one file byte fits.
            if (file.Descriptor && before < kFileChunk) {
                auto *r = static_cast<SendRecord *>(file.Descriptor);
                size_t n = file.Size < kFileChunk - before ? file.Size : kFileChunk - before;
                sent = id && portSendFileAfter(port, s->Socket, spans, count, r->File,
                                               (int64_t)(r->Offset + file.Offset), n, id, &s->Completion);
            } else if (endRequested(s) && !s->AbortRequested.load() && before == s->Output.Size &&
                       !s->SendsInProgress.load() && !s->SendsPosted.load()) {
                // Nothing can follow but the end: it leaves in the same segment.
                sent = id && portSendVecLast(port, s->Socket, spans, count, id, &s->Completion);
                s->EndHeld = s->EndHeld || sent;
            } else {
                sent = id && tuzNetPortSendVec(port, s->Socket, spans, count, id, &s->Completion);
            }
            if (!sent) {
                s->RefCount.fetch_sub(1);
                streamFail(s);
                return;
            }
            s->SendInFlight = true;
            s->SendId = id;
            return;
        }
        size_t sent = 0;
        xnetresult r = tuzNetSocketSendVec(s->Socket, spans, count, &sent);
        // The socket is full. Leaving the loop reaches the watch update, and the rest goes out
        // when the socket becomes writable.
        if (r == XNET_RESULT_AGAIN)
            break;
        if (r != XNET_RESULT_OK) {
            // The system code is read before the new error is raised, because raising replaces the
            // error it comes from.
            uint32_t system = (uint32_t)tuzErrorSystemCode(tuzGetError());
            tuzNetRaiseWin32(XNET_ERROR_STREAM_WRITE, "send-stream", "TCP send failed", system);
            streamFail(s);
            return;
        }
        if (!tuzNetStreamConsumeSent(s, sent))
            return;
        progress(s);
        // The callbacks in progress may have ended the stream, and Output or the socket may be
        // gone by now.
        if (s->Discard || s->AbortRequested.load() || streamState(s) == XNET_STREAM_CLOSED)
            return;
    }
    streamWatchUpdate(s);
}

void tuz::net::streamSendCompleted(xnetstream *s, const xnetportevent *e)
{
    // Cleared before anything else, since both streamFinalize and streamSendPump do nothing
    // further while a send is marked in flight.
    s->SendInFlight = false;
    s->SendId = 0;
    if (s->Discard || s->AbortRequested.load()) {
        streamFinalize(s);
        return;
    }
    if (e->Result != XNET_RESULT_OK) {
        tuzNetRaiseWin32(XNET_ERROR_STREAM_WRITE, "send-stream", "TCP send failed", e->SystemCode);
        streamFail(s);
        return;
    }
    // Sends are submitted only with bytes queued, so zero bytes means no progress. Submitting
    // again could repeat this without end, so the stream fails instead.
    if (e->Bytes == 0) {
        tuzNetRaise(XERR_CLOSED, XNET_ERROR_STREAM_WRITE, "send-stream", "TCP send completed without progress");
        streamFail(s);
        return;
    }
    // A completion may cover less than was submitted. Only the reported bytes leave the queue, and
    // the pump below submits the remainder.
    if (!tuzNetStreamConsumeSent(s, (size_t)e->Bytes))
        return;
    progress(s);
    streamSendPump(s);
}

/* ---- admission, records, landing ---- */

bool tuzNetStreamAdmit(xnetstream *s, bool *offWorker)
{
    s->ApiCalls.fetch_add(1, std::memory_order_acq_rel);
    if (streamState(s) == XNET_STREAM_CLOSED) {
        s->ApiCalls.fetch_sub(1, std::memory_order_release);
        return false;
    }
    bool off = !streamOnWorker(s);
    *offWorker = off;
    // Counted before accepting looks at the end flags, so the worker holds an end request back
    // while this sender is still queueing.
    if (off)
        s->SendsInProgress.fetch_add(1, std::memory_order_acq_rel);
    if (!accepting(s)) {
        leave(s, off);
        return false;
    }
    return true;
}

// Builds a record of references without copying data and returns 0, or a code for recordResult.
// The caller must already be admitted. On any failure the budget is back, no release callback has
// run and the caller still owns its memory.
int tuzNetStreamSendVecRecord(xnetstream *s, const void *items, size_t count, size_t total, bool bytes,
                              SendRecord **record)
{
    *record = nullptr;
    if (!accepting(s))
        return 2;
    xnetresult r = budgetReserve(s, total, "send-stream");
    if (r != XNET_RESULT_OK)
        return r == XNET_RESULT_AGAIN ? 1 : -1;
    size_t used = 0;
    // Empty items get no entry. Sizes 10, 0 and 5 give two entries, so Live becomes 2 and not 3.
    for (size_t i = 0; i < count; i++)
        used += bytes ? static_cast<const xnetbytesref *>(items)[i].Size != 0
                      : static_cast<const xnetref *>(items)[i].Size != 0;
    SendRecord *rec = recordMake(s, total, used, 0, SendKind::Refs);
    if (!rec)
        return -1;
    SendEntry *e = recordEntries(rec);
    size_t k = 0;
    for (size_t i = 0; i < count; i++) {
        if (bytes) {
            const xnetbytesref &b = static_cast<const xnetbytesref *>(items)[i];
            if (!b.Size)
                continue;
            xnetbytes *held = tuzNetBytesRef(const_cast<xnetbytes *>(b.Bytes));
            if (!held) {
                // Entries from k on are not filled in yet, and recordUndo must not read them.
                rec->Count = (uint32_t)k;
                streamBudgetReturn(s, total);
                recordUndo(rec);
                return -1;
            }
            e[k++] = SendEntry{rec, b.Bytes->Data + b.Offset, b.Size, nullptr, nullptr, held};
        } else {
            const xnetref &ref = static_cast<const xnetref *>(items)[i];
            if (ref.Size)
                e[k++] = SendEntry{rec, static_cast<const uint8_t *>(ref.Data), ref.Size, ref.Release, ref.Context,
                                   nullptr};
        }
    }
    rec->Live = rec->Count;
    *record = rec;
    return 0;
}

// Puts a record into Output on the worker and takes it over on every path, so the caller must not
// use r afterwards. Its budget stays reserved while the bytes are queued and comes back as they
// are sent or dropped.
xnetresult tuzNetStreamNodeAppend(xnetstream *s, SendRecord *r)
{
    if (streamState(s) == XNET_STREAM_CLOSED || s->Discard) {
        streamRecordDrop(r);
        return XNET_RESULT_CLOSED;
    }
    if (!buffersEnsure(s)) {
        streamRecordDrop(r);
        streamFail(s);
        return XNET_RESULT_ERROR;
    }
    switch (r->Kind) {
    case SendKind::Buffer:
        tuzNetBufSplice(&s->Output, &r->Chain);
        // The blocks now belong to Output and the record was just their carrier, so it can go at
        // once.
        recordFree(r);
        break;
    case SendKind::File:
        if (!tuzNetBufAppendFile(&s->Output, r, r->Total, fileRelease, r)) {
            // The error is set aside while the record is dropped, because the release callbacks
            // run there and could replace it.
            xerror *e = tuzTakeError();
            streamRecordDrop(r);
            tuzSetErrorTake(e);
            streamFail(s);
            return XNET_RESULT_ERROR;
        }
        break;
    default: {
        // The entries are gathered in a chain of their own, so Output receives all of them or
        // none.
        xnetbuf chain;
        tuzNetBufInit(&chain, s->Output.Pool);
        SendEntry *e = recordEntries(r);
        // Copied because the cleanup below can free the record before its loop ends.
        uint32_t n = r->Count;
        for (uint32_t i = 0; i < n; i++) {
            uint8_t origin = e[i].Bytes ? XNET_ORIGIN_PRIVATE + 2 : XNET_ORIGIN_PRIVATE;
            if (!tuzNetBufAppendReference(&chain, e[i].Data, e[i].Size, entryRelease, &e[i], origin)) {
                xerror *err = tuzTakeError();
                streamBudgetReturn(s, r->Total);
                /* Entries from i on never queued; the queued ones run as
                 * the chain clears, and the last release frees the record. */
                for (uint32_t k = i; k < n; k++)
                    entryRelease(&e[k], nullptr, 0);
                tuzNetBufClear(&chain);
                tuzSetErrorTake(err);
                streamFail(s);
                return XNET_RESULT_ERROR;
            }
        }
        tuzNetBufSplice(&s->Output, &chain);
        break;
    }
    }
    afterQueued(s);
    return XNET_RESULT_OK;
}

// Copies into pool blocks on the worker. The budget for total must already be reserved and is
// returned on failure. A failed copy leaves Output as it was and the stream open, unlike a failed
// tuzNetStreamNodeAppend.
xnetresult tuzNetStreamCopyLocal(xnetstream *s, const xnetspan *spans, size_t count, size_t total, bool wipe)
{
    (void)wipe;
    if (!buffersEnsure(s)) {
        streamBudgetReturn(s, total);
        return XNET_RESULT_ERROR;
    }
    xnetbuf chain;
    tuzNetBufInit(&chain, s->Output.Pool);
    for (size_t i = 0; i < count; i++) {
        if (spans[i].Size && !tuzNetBufAppend(&chain, spans[i].Data, spans[i].Size)) {
            tuzNetBufClear(&chain);
            streamBudgetReturn(s, total);
            return XNET_RESULT_ERROR;
        }
    }
    tuzNetBufSplice(&s->Output, &chain);
    afterQueued(s);
    return XNET_RESULT_OK;
}

void tuzNetStreamControl(xnetstream *s, uint32_t bits)
{
    // Requests collect in one word, and the call that first sets PENDING posts controlRun.
    // ControlPost is a single node inside the stream, so it must not be pushed again while it is
    // queued; PENDING prevents that.
    uint32_t prev = s->Control.fetch_or(bits | XNET_STREAM_REQ_PENDING, std::memory_order_acq_rel);
    if (prev & XNET_STREAM_REQ_PENDING)
        return;
    s->RefCount.fetch_add(1);
    if (!tuzNetWorkerPush(s->Worker, &s->ControlPost, controlRun, s)) {
        // Without PENDING a later request can try the push again. The request bits themselves stay
        // in the word.
        s->Control.fetch_and(~XNET_STREAM_REQ_PENDING, std::memory_order_acq_rel);
        streamRelease(s);
    }
}

/* ---- public sends ---- */

size_t tuzNetStreamPending(const xnetstream *s) { return s ? (size_t)s->Pending.load(std::memory_order_acquire) : 0; }

size_t tuzNetStreamWriteLimit(const xnetstream *s) { return s ? s->Config.WriteLimit : 0; }

// A snapshot: other threads may reserve the room before the caller uses it, so a send of this size
// can still get AGAIN.
size_t tuzNetStreamWritable(const xnetstream *s)
{
    if (!s)
        return 0;
    uint64_t p = s->Pending.load(std::memory_order_acquire);
    return p >= s->Config.WriteLimit ? 0 : s->Config.WriteLimit - (size_t)p;
}

static xnetresult sendOne(xnetstream *s, const void *data, size_t size, bool wipe)
{
    if (!s || (!data && size)) {
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    xnetspan span = {static_cast<const uint8_t *>(data), size};
    return sendCopy(s, &span, 1, size, wipe);
}

xnetresult tuzNetStreamSend(xnetstream *s, const void *data, size_t size) { return sendOne(s, data, size, false); }

xnetresult tuzNetStreamSendSecret(xnetstream *s, const void *data, size_t size) { return sendOne(s, data, size, true); }

xnetresult tuzNetStreamSendVec(xnetstream *s, const xnetspan *spans, size_t count)
{
    size_t total = 0;
    if (!s) {
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    if (!spansTotal(spans, count, &total))
        return XNET_RESULT_ERROR;
    return sendCopy(s, spans, count, total, false);
}

// Shared path of all sends by reference. Unless the record is queued, the memory stays the
// caller's, so after CLOSED or AGAIN no release has run. A send of zero bytes returns OK and runs
// no release either.
static xnetresult sendRefsCore(xnetstream *s, const void *items, size_t count, size_t total, bool bytes)
{
    bool off;
    if (!tuzNetStreamAdmit(s, &off))
        return XNET_RESULT_CLOSED;
    if (total == 0) {
        leave(s, off);
        return XNET_RESULT_OK;
    }
    SendRecord *r;
    int rc = tuzNetStreamSendVecRecord(s, items, count, total, bytes, &r);
    if (rc != 0) {
        leave(s, off);
        return recordResult(rc);
    }
    return finish(s, r, off);
}

xnetresult tuzNetStreamSendRef(xnetstream *s, const void *data, size_t size, xnetreleaseproc release, ptr context)
{
    if (!s || (size && (!data || !release))) {
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    xnetref ref = {data, size, release, context};
    return sendRefsCore(s, &ref, 1, size, false);
}

xnetresult tuzNetStreamSendTake(xnetstream *s, ptr data, size_t size)
{
    // Memory with size zero is refused: empty items get no entry, so nothing would free it later.
    if (!s || (!data && size) || (data && !size)) {
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    xnetref ref = {data, size, takeRelease, nullptr};
    return sendRefsCore(s, &ref, 1, size, false);
}

xnetresult tuzNetStreamSendRefs(xnetstream *s, const xnetref *refs, size_t count)
{
    if (!s || (!refs && count)) {
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    size_t total = 0;
    // All items are checked before the stream is asked, so a bad item in the middle leaves nothing
    // queued. Empty items are skipped, and their Release is not called.
    for (size_t i = 0; i < count; i++) {
        if (!refs[i].Size)
            continue;
        if (!refs[i].Data || !refs[i].Release) {
            tuzRaiseArgument();
            return XNET_RESULT_ERROR;
        }
        if (refs[i].Size > SIZE_MAX - total) {
            tuzRaiseSizeOverflow();
            return XNET_RESULT_ERROR;
        }
        total += refs[i].Size;
    }
    return sendRefsCore(s, refs, count, total, false);
}

// Queues a part of a byte block without copying. The record takes a reference of its own, so the
// caller may drop its reference after the call.
xnetresult tuzNetStreamSendBytes(xnetstream *s, const xnetbytes *bytes, size_t offset, size_t size)
{
    if (!s || !bytes) {
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    if (!blockRangeValid(bytes, offset, size))
        return XNET_RESULT_ERROR;
    xnetbytesref ref = {bytes, offset, size};
    return sendRefsCore(s, &ref, 1, size, true);
}

xnetresult tuzNetStreamSendBytesVec(xnetstream *s, const xnetbytesref *refs, size_t count)
{
    if (!s || (!refs && count)) {
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    size_t total = 0;
    for (size_t i = 0; i < count; i++) {
        if (!refs[i].Bytes) {
            tuzRaiseArgument();
            return XNET_RESULT_ERROR;
        }
        if (!blockRangeValid(refs[i].Bytes, refs[i].Offset, refs[i].Size))
            return XNET_RESULT_ERROR;
        if (refs[i].Size > SIZE_MAX - total) {
            tuzRaiseSizeOverflow();
            return XNET_RESULT_ERROR;
        }
        total += refs[i].Size;
    }
    return sendRefsCore(s, refs, count, total, true);
}

// Moves the blocks of buffer into the stream without copying. On OK the buffer has been emptied
// into the queue; when a check or the admission refuses it, it is unchanged.
xnetresult tuzNetStreamSendBuffer(xnetstream *s, xnetbuf *buffer)
{
    if (!s || !buffer) {
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    if (bufferRefused(s, buffer))
        return XNET_RESULT_ERROR;
    if (buffer->Size == 0)
        return XNET_RESULT_OK;
    // The ownership of pools depends on the calling thread, so this is found out before admission
    // and the checks can fail without anything to undo.
    bool offNow = !streamOnWorker(s);
    if (!chainCheck(s, buffer, offNow))
        return XNET_RESULT_ERROR;
    bool off;
    xnetresult res = sendEnter(s, buffer->Size, "send-stream-buffer", &off);
    if (res != XNET_RESULT_OK)
        return res;
    // If the stream buffers cannot be created, the record path below is taken instead; its append
    // tries once more and reports the failure on the stream.
    if (!off && buffersEnsure(s)) {
        tuzNetBufSplice(&s->Output, buffer);
        afterQueued(s);
        leave(s, off);
        return XNET_RESULT_OK;
    }
    // Made before the splice, so a failed allocation leaves the blocks with the caller.
    SendRecord *r = recordMake(s, buffer->Size, 0, 0, SendKind::Buffer);
    if (!r) {
        leave(s, off);
        return XNET_RESULT_ERROR;
    }
    // This chain carries existing blocks and allocates none, so it needs no pool.
    tuzNetBufInit(&r->Chain, nullptr);
    tuzNetBufSplice(&r->Chain, buffer);
    xnetresult out = recordForward(s, r, off);
    leave(s, off);
    return out;
}

xnetresult tuzNetStreamSendBufferLocal(xnetstream *s, xnetbuf *buffer)
{
    if (!s || !buffer) {
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    if (streamState(s) == XNET_STREAM_CLOSED)
        return XNET_RESULT_CLOSED;
    if (!streamOnWorker(s)) {
        tuzRaiseState();
        return XNET_RESULT_ERROR;
    }
    return tuzNetStreamSendBuffer(s, buffer);
}

namespace {

/* A file range on a duplicate of the file's handle, or on the handle itself
 * when release is set: the caller then vouches for the range and keeps the
 * file open until release has run, which it does once on every path. */
xnetresult sendFileCore(xnetstream *s, xfile *file, uint64_t offset, size_t size, xnetreleaseproc release,
                        ptr context)
{
    constexpr cstr op = "send-stream-file";
    // Ends a call that queued nothing. A borrowed range is released here as well, which gives the
    // caller one release whatever the outcome.
    auto refuse = [&](xnetresult result) {
        if (release)
            release(context, nullptr, size);
        return result;
    };
    if (size == 0)
        return refuse(XNET_RESULT_OK);
    if (!(portOf(s)->Caps & XNET_PORT_CAP_SEND_FILE)) {
        tuzNetRaise(XERR_UNSUPPORTED, XNET_ERROR_STREAM_WRITE, op, "selected backend has no kernel file send path");
        return refuse(XNET_RESULT_ERROR);
    }
    uint64_t fileSize = 0;
    if (!release && !tuzFileSize(file, &fileSize))
        return XNET_RESULT_ERROR;
    // Positions are passed to the port as signed 64-bit values, so the end of the range must fit
    // one. For an owned duplicate it must also lie in the file: with 1000 bytes and offset 900,
    // size 100 passes and 101 fails.
    if (offset > (uint64_t)INT64_MAX || size > (uint64_t)INT64_MAX - offset ||
        (!release && (offset > fileSize || size > fileSize - offset))) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_STREAM_WRITE, op, "file send range exceeds the current file size");
        return refuse(XNET_RESULT_ERROR);
    }
    bool off;
    xnetresult res = sendEnter(s, size, op, &off);
    if (res != XNET_RESULT_OK)
        return refuse(res);
    // The call is already admitted and its budget reserved, so from here on a refusal has to
    // return the budget and leave.
    if (!(tuzFileFlags(file) & XFILE_READ)) {
        tuzNetRaise(XERR_PERMISSION, XNET_ERROR_STREAM_WRITE, op, "file range send requires a readable file");
        streamBudgetReturn(s, size);
        leave(s, off);
        return refuse(XNET_RESULT_ERROR);
    }
    intptr_t handle = tuzFileNative(file);
    if (!release) {
        // The duplicate lets the caller close its file right after the call while the range is
        // still queued.
        if (tuzsyserr err = tuzPlatformHandleDup(handle, &handle); err.Code) {
            raiseSystemFailure(XERR_NONE, XNET_ERROR_STREAM_WRITE, op, "duplicating file handle failed", err);
            streamBudgetReturn(s, size);
            leave(s, off);
            return XNET_RESULT_ERROR;
        }
    }
    SendRecord *r = recordMake(s, size, 0, 0, SendKind::File);
    // recordMake has already returned the budget, so only the duplicate handle and the admission
    // are left to undo.
    if (!r) {
        if (!release)
            (void)tuzPlatformHandleClose(handle);
        leave(s, off);
        return refuse(XNET_RESULT_ERROR);
    }
    r->File = handle;
    r->Offset = offset;
    r->FileRelease = release;
    r->FileContext = context;
    // From here the record owns the handle and the release, so refuse must not be used any more.
    return finish(s, r, off);
}

}  // namespace

xnetresult tuzNetStreamSendFile(xnetstream *s, xfile *file, uint64_t offset, size_t size)
{
    if (!s || !file) {
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    return sendFileCore(s, file, offset, size, nullptr, nullptr);
}

xnetresult tuzNetStreamSendFileRef(xnetstream *s, xfile *file, uint64_t offset, size_t size, xnetreleaseproc release,
                                   ptr context)
{
    if (!s || !file || !release || tuzFileNative(file) < 0) {
        // The release runs before the error is raised, so the callback cannot replace the error
        // the caller will see.
        if (release)
            release(context, nullptr, size);
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    return sendFileCore(s, file, offset, size, release, context);
}

/* ---- ending ---- */

bool tuzNetStreamShutdownWrite(xnetstream *s)
{
    if (!s) {
        tuzRaiseArgument();
        return false;
    }
    // True also when an earlier request already covers this one. The exchange lets one caller
    // through; its flag refuses new sends at once, while bytes accepted before are still sent
    // ahead of the end.
    if (streamState(s) == XNET_STREAM_CLOSED || s->CloseRequested.load() || s->AbortRequested.load() ||
        s->ShutdownRequested.exchange(1))
        return true;
    tuzNetStreamControl(s, XNET_STREAM_REQ_SHUTDOWN);
    return true;
}

bool tuzNetStreamClose(xnetstream *s)
{
    if (!s) {
        tuzRaiseArgument();
        return false;
    }
    // A close may follow a shutdown but not an abort, which already goes further. Queued bytes are
    // still delivered if the stream is connected and without error.
    if (streamState(s) == XNET_STREAM_CLOSED || s->AbortRequested.load() || s->CloseRequested.exchange(1))
        return true;
    tuzNetStreamControl(s, XNET_STREAM_REQ_CLOSE);
    return true;
}

bool tuzNetStreamAbort(xnetstream *s)
{
    if (!s) {
        tuzRaiseArgument();
        return false;
    }
    // Does not look at CloseRequested, so an abort can still cut short a close that is waiting for
    // its queue to be sent.
    if (streamState(s) == XNET_STREAM_CLOSED || s->AbortRequested.exchange(1))
        return true;
    tuzNetStreamControl(s, XNET_STREAM_REQ_ABORT);
    // With these set, later calls to tuzNetStreamClose and tuzNetStreamShutdownWrite return
    // without posting anything.
    s->CloseRequested.store(1);
    s->ShutdownRequested.store(1);
    return true;
}
