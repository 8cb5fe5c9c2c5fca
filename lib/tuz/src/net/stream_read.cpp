/* TCP stream read path and completion dispatch: the connect start and its
 * time-out, the dispatcher every port event of a stream goes through, the
 * readiness watch of "select" ports, receiving by probe or directly under
 * ReadLimit, delivery of Read and End, and the consuming calls. */
#include <tuz/memory.h>

#include "core/error_internal.h"
#include "net/buffer_internal.h"
#include "net/net_internal.h"
#include "net/port_internal.h"
#include "net/socket_internal.h"
#include "net/stream_internal.h"
#include "platform/syserr.h"

using namespace tuz::net;

namespace {

// Caps the receives one ready event may run, so a peer that sends without pause cannot keep the
// worker from its other streams.
constexpr size_t kReadinessPasses = 16;

xnetport *portOf(const xnetstream *s) { return s->Worker->Port; }
// Splits the read path in two: a completion port is handed an operation and reports its result,
// any other port reports readiness and the stream receives by itself.
bool completionPort(const xnetstream *s) { return portOf(s)->Caps & XNET_PORT_CAP_COMPLETION; }

/* Rewraps the current socket error of a failed connect under the stream's
 * code, keeping its system code. */
void raiseConnectFailed(uint32_t system)
{
    // The current error has to be read before the raise below puts a new one in its place. If
    // neither source has a code, connection refused is reported.
    if (!system) {
        if (const xerror *e = tuzGetError())
            system = (uint32_t)tuzErrorSystemCode(e);
    }
    tuzNetRaiseWin32(XNET_ERROR_STREAM_CONNECT, "connect-stream", "TCP connect failed", system ? system : TUZ_SYSERR_WSA_CONNECTION_REFUSED);
}

// The single gate for reading, asked before arming, between passes of readLoop and when the watch
// is computed. A pause therefore acts at the next check; a receive already in flight is still
// delivered.
bool readAllowed(const xnetstream *s)
{
    return streamState(s) == XNET_STREAM_OPEN && !s->CloseRequested.load() && !s->AbortRequested.load() &&
           !s->Closing && !s->ReadPaused.load() && !s->ReadBlocked.load() && !s->ReadEnded.load();
}

// Input belongs to the worker, so its size is copied into an atomic that tuzNetStreamAvailable can
// read from any thread.
void publishBuffered(xnetstream *s) { s->Buffered.store(s->Input.Size, std::memory_order_release); }

/* Delivers n committed bytes; whether the stream is still OPEN. */
bool deliver(xnetstream *s, size_t n)
{
    if (!tuzNetBufCommit(&s->Input, n)) {
        streamFail(s);
        return false;
    }
    s->Received.fetch_add(n, std::memory_order_relaxed);
    s->ReadEvents.fetch_add(1, std::memory_order_relaxed);
    publishBuffered(s);
    if (s->Events.Read) {
        /* A head and a body sent one after the other go out in one write. */
        bool held = s->SendHeld;
        s->SendHeld = true;
        s->Events.Read(s, &s->Input, s->Data.load(std::memory_order_acquire));
        s->SendHeld = held;
        // Restoring the earlier value leaves the write to the outermost delivery, should
        // deliveries nest. The pending flag is cleared before the pump so that a request made
        // while it runs is not lost.
        if (!held && s->SendHeldPending) {
            s->SendHeldPending = false;
            streamSendPump(s);
        }
    }
    publishBuffered(s);
    // Computed after Read, because only what the callback left behind counts. With a ReadLimit of
    // 65536, leaving 65536 bytes blocks reading until a consume brings the size to 65535 or less
    // and tuzNetStreamReadUpdate clears the flag.
    s->ReadBlocked.store(s->Input.Size >= s->Config.ReadLimit ? 1 : 0);
    if (!s->Events.Read) {
        streamWaitsEvaluate(s);
        publishBuffered(s);
    }
    // The callback may have closed or aborted the stream, so callers must stop arming when this is
    // false.
    return streamState(s) == XNET_STREAM_OPEN;
}

void cancelReservation(xnetstream *s)
{
    // Clearing a failed cancel also wipes the current error, so callers that still need that error
    // save it or its system code first.
    if (s->Input.Reserved && !tuzNetBufCancel(&s->Input))
        tuzClearError();
}

/* Room for the next receive, 0 when none. */
size_t readWant(const xnetstream *s)
{
    size_t buffered = s->Input.Size;
    // The comparison comes first because the unsigned subtraction would wrap once the buffer is at
    // or over the limit. With a limit of 10000, 9000 buffered and a step of 4096, the result is
    // 1000.
    size_t room = buffered >= s->Config.ReadLimit ? 0 : s->Config.ReadLimit - buffered;
    return room < s->ReadStep ? room : s->ReadStep;
}

/* A receive that filled what it offered doubles the next request. */
void stepAfterReceive(xnetstream *s, size_t got, size_t offered)
{
    // Comparing with half of ReadSize keeps the doubling from overshooting or overflowing. With a
    // ReadSize of 5000 the step goes 2048, 4096, 5000 and then stays.
    if (got == offered && s->ReadStep < s->Config.ReadSize)
        s->ReadStep = s->ReadStep > s->Config.ReadSize / 2 ? s->Config.ReadSize : s->ReadStep * 2;
}

/* Reserves for a receive of up to want bytes. A tail block with at least a
 * quarter of the request left takes the receive, so a peer trickling a byte
 * at a time fills blocks instead of costing one per byte (ReadLimit counts
 * bytes, not blocks); a nearly full tail gets a fresh full-size block, so
 * bulk receives still land in spans of at least a quarter, mostly full. */
bool reserveReceive(xnetstream *s, size_t want, xnetwspan *span)
{
    // With a step of 8192, a tail with 3000 free bytes is used and one with 1000 is not. Steps
    // below 4 would give 0 and accept a full tail, hence the floor of 1.
    size_t useful = s->ReadStep / 4;
    if (useful == 0)
        useful = 1;
    // Near ReadLimit the request can be smaller than a quarter step; a tail that holds all of it
    // is then good enough.
    if (useful > want)
        useful = want;
    const xnetblock *tail = s->Input.Tail;
    size_t minimum = tail && blockRoom(tail) >= useful ? useful : want;
    return tuzNetBufReserve(&s->Input, minimum, span);
}

void readLoop(xnetstream *s);

// Puts at most one operation in flight: a probe, which reserves no memory while the peer is
// silent, or a receive into a reserved span. Each carries its own stream reference until its event
// has been dispatched.
void readArmCompletion(xnetstream *s)
{
    xnetport *port = portOf(s);
    uint64_t id = tuzNetWorkerOperationId(s->Worker);
    if (!id) {
        streamFail(s);
        return;
    }
    if (s->Config.ReadMode != XNET_STREAM_READ_DIRECT && !s->Hint && (port->Caps & XNET_PORT_CAP_READ_PROBE)) {
        // Taken before the submit, so the operation is covered from the start. If the submit fails
        // no event will give the reference back, so it is dropped here; the plain decrement relies
        // on the caller holding another one.
        s->RefCount.fetch_add(1);
        if (!tuzNetPortReadProbe(port, s->Socket, id, &s->Completion)) {
            s->RefCount.fetch_sub(1);
            streamFail(s);
            return;
        }
        s->RecvInFlight = true;
        s->RecvLength = 0;
        s->RecvId = id;
        return;
    }
    size_t want = readWant(s);
    if (!want)
        return;
    xnetwspan span;
    if (!reserveReceive(s, want, &span)) {
        streamFail(s);
        return;
    }
    // The reserved span can be longer than the limit allows. With a limit of 10000 and 9000
    // buffered, a span of 4096 is cut to 1000, so Input cannot pass ReadLimit.
    size_t room = s->Config.ReadLimit - s->Input.Size;
    size_t n = span.Size < room ? span.Size : room;
    s->RefCount.fetch_add(1);
    if (!tuzNetPortRecv(port, s->Socket, span.Data, n, id, &s->Completion)) {
        s->RefCount.fetch_sub(1);
        // The error is set aside because cancelReservation may clear it, then put back for
        // streamFail to record as the cause.
        xerror *e = tuzTakeError();
        cancelReservation(s);
        tuzSetErrorTake(e);
        streamFail(s);
        return;
    }
    s->RecvInFlight = true;
    // Kept so that onReceive can tell a full receive from a short one.
    s->RecvLength = n;
    s->RecvId = id;
}

/* A Read that consumes re-arms reading; inside the loop that only lets the
 * loop go on, so a peer that keeps sending cannot nest receives without
 * bound. */
void readArmReadiness(xnetstream *s)
{
    if (s->Delivering)
        return;
    s->Delivering = true;
    readLoop(s);
    s->Delivering = false;
    // Bytes left in the kernel after the last pass are not lost: the watch is level-triggered and
    // reports them again. A closed stream must not be watched anew.
    if (streamState(s) != XNET_STREAM_CLOSED)
        streamWatchUpdate(s);
}

// Relies on the caller having checked readAllowed, and repeats that check after each delivery,
// since Read may pause, close or fill the buffer. Each exit without data cancels its reservation.
void readLoop(xnetstream *s)
{
    for (size_t pass = 0; pass < kReadinessPasses; pass++) {
        size_t want = readWant(s);
        if (!want)
            break;
        xnetwspan span;
        if (!reserveReceive(s, want, &span)) {
            streamFail(s);
            return;
        }
        size_t room = s->Config.ReadLimit - s->Input.Size;
        size_t offered = span.Size < room ? span.Size : room;
        size_t got = 0;
        xnetresult r = tuzNetSocketRecv(s->Socket, span.Data, offered, &got);
        if (r == XNET_RESULT_AGAIN) {
            cancelReservation(s);
            break;
        }
        // A successful receive of zero bytes is how TCP reports that the peer has finished
        // sending, so it is an orderly end and not an error.
        if (r == XNET_RESULT_CLOSED || (r == XNET_RESULT_OK && got == 0)) {
            cancelReservation(s);
            streamEnd(s);
            return;
        }
        if (r != XNET_RESULT_OK) {
            // Read before the reservation is cancelled, since that step may clear the error
            // holding the code.
            uint32_t system = (uint32_t)tuzErrorSystemCode(tuzGetError());
            cancelReservation(s);
            tuzNetRaiseWin32(XNET_ERROR_STREAM_READ, "receive-stream", "TCP receive failed", system);
            streamFail(s);
            return;
        }
        stepAfterReceive(s, got, offered);
        /* A short read emptied the kernel queue; the level-triggered watch
         * that re-arms after the loop reports whatever comes next, so the
         * receive that would only see EAGAIN is skipped. */
        if (!deliver(s, got) || !readAllowed(s) || got < offered)
            break;
    }
}

/* The readable hint after a receive that got bytes of offered. */
void hintAfterReceive(xnetstream *s, size_t got, size_t offered)
{
    // Decides whether the next arming may skip the probe. DIRECT needs no hint, as
    // readArmCompletion tests that mode first.
    switch (s->Config.ReadMode) {
    case XNET_STREAM_READ_ADAPTIVE: {
        if (got < offered) {
            s->Hint = false;
            break;
        }
        size_t more = 0;
        uint32_t system = 0;
        // A full receive suggests more is waiting, so the socket is asked. If the query fails the
        // stream counts as readable, and the receive that follows brings out the real state.
        s->Hint = !tuzNetSocketAvailableCore(s->Socket, &more, &system) || more > 0;
        break;
    }
    case XNET_STREAM_READ_PROBE: s->Hint = false; break;
    default: break;
    }
}

void onConnect(xnetstream *s, const xnetportevent *e)
{
    // Cleared on every path, as the operation is over. A connect that succeeded after a close or
    // abort request is still finalized, not opened.
    s->ConnectInFlight = false;
    if (s->Closing || s->CloseRequested.load() || s->AbortRequested.load() ||
        streamState(s) != XNET_STREAM_CONNECTING) {
        streamFinalize(s);
        return;
    }
    if (e->Result != XNET_RESULT_OK) {
        raiseConnectFailed(e->SystemCode);
        streamFail(s);
        return;
    }
    streamOpen(s);
}

void onReceive(xnetstream *s, const xnetportevent *e)
{
    // Must come first: streamReadArm returns at once while this is set, including the call that a
    // consuming Read makes from inside deliver.
    s->RecvInFlight = false;
    s->RecvId = 0;
    bool closing = s->Closing || s->CloseRequested.load() || s->AbortRequested.load();
    if (e->Type == XNET_PORT_EVENT_READ_PROBE) {
        if (closing) {
            streamFinalize(s);
            return;
        }
        if (e->Result != XNET_RESULT_OK) {
            tuzNetRaiseWin32(XNET_ERROR_STREAM_READ, "probe-stream", "TCP readability probe failed", e->SystemCode);
            streamFail(s);
            return;
        }
        // A probe brings no bytes, it only says a receive will not wait. The hint makes
        // streamReadArm submit the real receive instead of another probe.
        s->Hint = true;
        streamReadArm(s);
        return;
    }
    // Bytes that arrive once closing has been asked for are dropped with their reservation and not
    // delivered.
    if (closing) {
        cancelReservation(s);
        streamFinalize(s);
        return;
    }
    // The end of the stream can show up in three ways. This test stands before the error test, so
    // an EOF flag counts as an end even with a failing result.
    if (e->Result == XNET_RESULT_CLOSED || (e->Result == XNET_RESULT_OK && e->Bytes == 0) ||
        (e->Flags & XNET_PORT_EVENT_EOF)) {
        cancelReservation(s);
        streamEnd(s);
        return;
    }
    if (e->Result != XNET_RESULT_OK) {
        cancelReservation(s);
        tuzNetRaiseWin32(XNET_ERROR_STREAM_READ, "receive-stream", "TCP receive failed", e->SystemCode);
        streamFail(s);
        return;
    }
    /* A Read that consumes arms the next receive inside deliver. */
    size_t offered = s->RecvLength;
    // Grown before deliver, so a receive armed from inside Read already uses the larger step.
    stepAfterReceive(s, (size_t)e->Bytes, offered);
    if (!deliver(s, (size_t)e->Bytes))
        return;
    hintAfterReceive(s, (size_t)e->Bytes, offered);
    // Does nothing if Read has already armed a receive, paused the stream or left the buffer at
    // its limit.
    streamReadArm(s);
}

void onReady(xnetstream *s, const xnetportevent *e)
{
    if (!s->Interest || !s->Socket)
        return; /* a watch removed while its event was on the way */
    uint32_t was = s->Interest;
    // Reported directions count as no longer watched, so streamWatchUpdate sees a difference and
    // registers them again. With read and write watched, a read event leaves write; an error or
    // hangup clears both.
    if (e->Flags & (XNET_PORT_EVENT_ERROR | XNET_PORT_EVENT_HANGUP))
        s->Interest = 0;
    else
        s->Interest &= ~(e->Flags & (XNET_POLL_READ | XNET_POLL_WRITE));
    // A non-zero Interest owns one stream reference. If this event emptied it, that reference is
    // dropped at the very end; a watch set in between has taken its own.
    bool released = was && !s->Interest;
    uint32_t state = streamState(s);
    if (state == XNET_STREAM_CONNECTING) {
        if (s->Closing || s->CloseRequested.load() || s->AbortRequested.load()) {
            s->ConnectInFlight = false;
            streamFinalize(s);
        } else {
            // Writability only says that the attempt may have ended; this call fetches its
            // outcome. On AGAIN, ConnectInFlight stays set, because streamWatchUpdate asks for
            // write readiness only while it is.
            xnetresult r = tuzNetSocketFinishConnect(s->Socket);
            if (r == XNET_RESULT_OK) {
                s->ConnectInFlight = false;
                streamOpen(s);
            } else if (r == XNET_RESULT_AGAIN) {
                streamWatchUpdate(s);
            } else {
                s->ConnectInFlight = false;
                raiseConnectFailed(0);
                streamFail(s);
            }
        }
    } else if (state == XNET_STREAM_OPEN || state == XNET_STREAM_CLOSING) {
        bool acted = false;
        // A hangup is handled as readable, so bytes still queued are received before the end is
        // seen.
        if (e->Flags & (XNET_PORT_EVENT_READ | XNET_PORT_EVENT_HANGUP)) {
            acted = true;
            if (readAllowed(s))
                readArmReadiness(s);
        }
        if (e->Flags & XNET_PORT_EVENT_WRITE) {
            acted = true;
            streamSendPump(s);
        }
        // An error flag that comes with a read, write or hangup is left to those paths. On its own
        // nothing would pick it up, so the code is fetched from the socket and the stream fails
        // here.
        if (!acted && (e->Flags & XNET_PORT_EVENT_ERROR) && !s->Closing) {
            int64_t code = 0;
            if (!tuzNetSocketGet(s->Socket, XNET_OPTION_ERROR, &code))
                tuzClearError();
            tuzNetRaiseWin32(XNET_ERROR_STREAM_READ, "poll-stream", "TCP readiness backend reported a socket error",
                             (uint32_t)code);
            streamFail(s);
        } else if (s->Closing) {
            streamFinalize(s);
        } else {
            streamWatchUpdate(s);
        }
    }
    if (released)
        streamRelease(s);
}

}  // namespace

/* ---- connect start and time-out ---- */

void tuz::net::streamConnectStart(xnetworker *, ptr data)
{
    // Runs on the worker with a reference that came with the post and is released last. The inner
    // scope matters: the StreamNest destructor still uses the stream, so it has to run before that
    // release.
    auto *s = static_cast<xnetstream *>(data);
    {
        StreamNest nest(s);
        s->ConnectPosted = false;
        // A close or abort may have come in between the post and this run; no connect is started
        // then.
        if (streamState(s) != XNET_STREAM_CONNECTING || s->CloseRequested.load() || s->AbortRequested.load()) {
            streamFinalize(s);
        } else if (!s->BuffersReady && !(tuzNetBufInit(&s->Input, s->Worker->Pool) &&
                                         tuzNetBufInit(&s->Output, s->Worker->Pool))) {
            streamFail(s);
        } else {
            s->BuffersReady = true;
            bool ok = true;
            if (s->Config.ConnectTimeout > 0) {
                // This reference belongs to the timer procedure, which runs once even when
                // cancelled and releases it. If scheduling fails the procedure will not run, so it
                // is taken back here.
                s->RefCount.fetch_add(1);
                s->Timer = tuzNetEngineSchedule(s->Engine, s->Worker->Index, s->Config.ConnectTimeout,
                                                tuzNetStreamConnectTimeout, s);
                if (!s->Timer) {
                    s->RefCount.fetch_sub(1);
                    ok = false;
                    streamFail(s);
                }
            }
            if (ok && completionPort(s)) {
                uint64_t id = tuzNetWorkerOperationId(s->Worker);
                s->RefCount.fetch_add(1);
                if (!id || !tuzNetPortConnect(portOf(s), s->Socket, &s->Remote, id, &s->Completion)) {
                    s->RefCount.fetch_sub(1);
                    streamFail(s);
                } else {
                    s->ConnectInFlight = true;
                    s->ConnectId = id;
                }
            } else if (ok) {
                // A non-blocking connect may finish at once, stay in progress (AGAIN, then write
                // readiness reports the end) or fail.
                xnetresult r = tuzNetSocketConnect(s->Socket, &s->Remote);
                if (r == XNET_RESULT_OK) {
                    streamOpen(s);
                } else if (r == XNET_RESULT_AGAIN) {
                    s->ConnectInFlight = true;
                    streamWatchUpdate(s);
                } else {
                    raiseConnectFailed(0);
                    streamFail(s);
                }
            }
        }
    }
    streamRelease(s);
}

void tuzNetStreamConnectTimeout(xnetworker *, uint64_t id, xnetresult result, ptr data)
{
    auto *s = static_cast<xnetstream *>(data);
    {
        StreamNest nest(s);
        if (s->Timer == id)
            s->Timer = 0;
        // The procedure runs for an expiry and for a cancel alike; only OK means the time ran out.
        // An expiry that finds the stream no longer connecting changes nothing, apart from
        // finalizing one that is closing.
        if (result == XNET_RESULT_OK && streamState(s) == XNET_STREAM_CONNECTING && !s->Closing) {
            tuzNetRaise(XERR_TIMEOUT, XNET_ERROR_STREAM_CONNECT, "connect-stream", "TCP connect timed out");
            streamFailWith(s, XNET_RESULT_TIMEOUT);
        } else if (s->Closing) {
            streamFinalize(s);
        }
    }
    streamRelease(s);
}

void tuz::net::streamTimerCancel(xnetstream *s)
{
    if (!s->Timer)
        return;
    uint64_t id = s->Timer;
    if (!tuzNetEngineTimerCancelCurrent(s->Engine, id))
        tuzClearError();
    /* The procedure still runs once (CANCELLED) and drops its reference. */
}

/* ---- dispatcher ---- */

void tuzNetStreamOnEvent(xnetworker *, xnetportevent *event, ptr data)
{
    auto *s = static_cast<xnetstream *>(data);
    // A reference for the dispatch itself: the cases below release the one their operation held,
    // and the stream must outlive that and the StreamNest destructor. READY has no release here
    // because onReady settles the watch's reference.
    if (!streamRetain(s)) {
        tuzClearError();
        return;
    }
    {
        StreamNest nest(s);
        switch (event->Type) {
        case XNET_PORT_EVENT_READY: onReady(s, event); break;
        case XNET_PORT_EVENT_CONNECT:
            onConnect(s, event);
            streamRelease(s);
            break;
        case XNET_PORT_EVENT_READ_PROBE:
        case XNET_PORT_EVENT_RECV:
            onReceive(s, event);
            streamRelease(s);
            break;
        case XNET_PORT_EVENT_SEND:
        case XNET_PORT_EVENT_SEND_FILE:
            streamSendCompleted(s, event);
            streamRelease(s);
            break;
        default: break;
        }
    }
    streamRelease(s);
}

/* ---- arming and watching ---- */

void tuz::net::streamReadArm(xnetstream *s)
{
    // Makes the call harmless to repeat, so consuming, resuming and completing can each ask for it
    // without starting a second receive.
    if (!readAllowed(s) || s->RecvInFlight)
        return;
    if (completionPort(s))
        readArmCompletion(s);
    else
        readArmReadiness(s);
}

// Derives the wanted directions from the current state and touches the port only when they differ
// from Interest, so it can be called after any change.
void tuz::net::streamWatchUpdate(xnetstream *s)
{
    if (completionPort(s) || !s->Socket)
        return;
    uint32_t want = 0;
    uint32_t state = streamState(s);
    if (!s->Finalized) {
        if (state == XNET_STREAM_CONNECTING) {
            if (s->ConnectInFlight && !s->Closing)
                want = XNET_POLL_WRITE;
        } else if (state == XNET_STREAM_OPEN || state == XNET_STREAM_CLOSING) {
            if (readAllowed(s))
                want |= XNET_POLL_READ;
            // Write is watched only while output is queued; a level-triggered watch on an idle,
            // writable socket would fire without end.
            if (s->Output.Size && !s->WriteEnded.load() && !s->Discard && !s->AbortRequested.load())
                want |= XNET_POLL_WRITE;
        }
    }
    if (want == s->Interest)
        return;
    if (!want) {
        if (!tuzNetPortUnwatch(portOf(s), s->Socket))
            tuzClearError();
        s->Interest = 0;
        // Gives back the watch's reference, possibly the last one, so the stream is not touched
        // after it.
        streamRelease(s);
        return;
    }
    if (!tuzNetPortWatch(portOf(s), s->Socket, 0, want, &s->Completion)) {
        streamFail(s);
        return;
    }
    // Only the step from no interest to some takes a reference. Going from read to read and write
    // keeps the same one.
    if (!s->Interest)
        s->RefCount.fetch_add(1);
    s->Interest = want;
}

void tuz::net::streamEnd(xnetstream *s)
{
    // Set before End runs, so the callback already sees reading as over and a resume from it is
    // refused. EndDelivered keeps the event to one call even if the end is met again.
    s->ReadEnded.store(1);
    if (!s->EndDelivered) {
        s->EndDelivered = true;
        if (s->Events.End)
            s->Events.End(s, s->Data.load(std::memory_order_acquire));
    }
    streamWaitsEvaluate(s);
    streamWatchUpdate(s);
}

/* ---- public read calls ---- */

size_t tuzNetStreamAvailable(const xnetstream *s) { return s ? (size_t)s->Buffered.load(std::memory_order_acquire) : 0; }

static bool bufferRefused(xnetstream *s)
{
    // The order matters: BuffersReady is a plain worker field and must not be read until the
    // thread is known to be the worker.
    if (streamOnWorker(s) && s->BuffersReady)
        return false;
    tuzNetRaise(XERR_STATE, XNET_ERROR_STREAM_READ, "get-stream-buffer", "stream buffer is only available on its worker");
    return true;
}

// Hands out the live Input, not a copy, so its contents change with later receives and consumes.
const xnetbuf *tuzNetStreamBuffer(xnetstream *s)
{
    if (!s) {
        tuzRaiseArgument();
        return nullptr;
    }
    return bufferRefused(s) ? nullptr : &s->Input;
}

static size_t readOrConsume(xnetstream *s, void *output, size_t size, bool copy)
{
    if (!s || (copy && !output && size)) {
        tuzRaiseArgument();
        return 0;
    }
    if (size == 0)
        return 0;
    if (bufferRefused(s))
        return 0;
    size_t n = copy ? tuzNetBufRead(&s->Input, output, size) : tuzNetBufConsume(&s->Input, size);
    // On a readiness port this may receive and run Read before returning. The count was fixed
    // beforehand, so the result still describes this call alone.
    tuzNetStreamReadUpdate(s, true);
    streamWaitsEvaluate(s);
    return n;
}

size_t tuzNetStreamRead(xnetstream *s, void *output, size_t size) { return readOrConsume(s, output, size, true); }

size_t tuzNetStreamConsume(xnetstream *s, size_t size) { return readOrConsume(s, nullptr, size, false); }

void tuzNetStreamReadUpdate(xnetstream *s, bool rearm)
{
    if (!s)
        return;
    size_t buffered = s->Input.Size;
    publishBuffered(s);
    bool blocked = buffered >= s->Config.ReadLimit;
    s->ReadBlocked.store(blocked ? 1 : 0);
    // Off the worker only the published size and blocked flag are updated. The extra watch update
    // covers the cases where streamReadArm returns early, such as a paused stream.
    if (rearm && !blocked && streamOnWorker(s)) {
        streamReadArm(s);
        if (!completionPort(s))
            streamWatchUpdate(s);
    }
}

// Sets a flag and no more, so it works from any thread. A read watch still in place is dropped at
// the next watch update.
void tuzNetStreamPause(xnetstream *s)
{
    if (s)
        s->ReadPaused.store(1);
}

bool tuzNetStreamResumeCore(xnetstream *s)
{
    if (streamState(s) != XNET_STREAM_OPEN || s->CloseRequested.load() || s->AbortRequested.load() ||
        s->ReadEnded.load()) {
        tuzNetRaise(XERR_CLOSED, XNET_ERROR_STREAM_READ, "resume-stream", "TCP stream is not open");
        return false;
    }
    // Cleared before the request is posted, so the worker finds reading allowed when it handles
    // the resume.
    s->ReadPaused.store(0);
    tuzNetStreamControl(s, XNET_STREAM_REQ_RESUME);
    return true;
}

bool tuzNetStreamResume(xnetstream *s)
{
    if (!s) {
        tuzRaiseArgument();
        return false;
    }
    return tuzNetStreamResumeCore(s);
}
