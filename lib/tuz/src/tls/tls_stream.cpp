/* TLS stream object: references and the stream's own reference, the worker
 * check and the pin of any-thread calls, the TCP event table the stream
 * installs and its open step, event replacement and the snapshots. Creation
 * lives in tls_stream_create.cpp; the drive, the data path and the endings
 * in tls_stream_drive.cpp, tls_stream_io.cpp and tls_stream_close.cpp. */
#include <tuz/memory.h>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/spin_internal.h"
#include "tls/error_internal.h"
#include "tls/session_internal.h"
#include "tls/stream_internal.h"

namespace tuz::tls {

namespace {

// Highest pin count. streamPin refuses at this value instead of letting the counter run on.
constexpr uint32_t kPinMax = 0x7FFFFFFF;

// Runs once, when the last reference falls, on whichever thread that happens. The engine hold is
// dropped after the session and the transport are gone.
void streamFree(xtlsstream *s)
{
    if (s->Policy)
        streamOwnedRelease(s);
    tuzTlsSessionDestroy(s->Session);
    if (xnetstream *t = streamTransport(s))
        tuzNetStreamDestroy(t);
    tuzErrorFree(s->Error);
    streamAsyncFree(s);
    // Still set only if releaseOwnNow has not dropped the hold already.
    if (s->EngineHeld)
        tuzNetEngineHoldDrop(s->Engine);
    tuzFree(s);
}

/* The worker is done with the stream: the session's queues go back to the
 * worker's pool here (a pool belongs to its thread), so the last reference
 * may fall on any thread. */
void releaseOwnNow(xtlsstream *s)
{
    // Feed and Send carry records in wire form and are just cleared; Plain and Scratch carry
    // decrypted data and are erased.
    if (s->Session) {
        tuzNetBufClear(&s->Session->Feed);
        tuzNetBufClear(&s->Session->Send);
        tuzNetBufWipe(&s->Session->Plain);
        tuzNetBufWipe(&s->Session->Scratch);
        // No caller can act on a failure here, so its error is cleared and does not linger as the
        // thread's current one.
        if (!sessionSetBufferPool(s->Session, nullptr))
            tuzClearError();
    }
    // The flag falls before the hold is dropped, so that a streamFree reached through the release
    // below does not drop it a second time.
    if (s->EngineHeld) {
        s->EngineHeld = false;
        tuzNetEngineHoldDrop(s->Engine);
    }
    if (s->Policy)
        streamOwnedLeave(s);
    // Comes last because it may free the stream; s must not be touched afterwards.
    streamRelease(s);
}

xtlsstream *eventStream(ptr data) { return static_cast<xtlsstream *>(data); }

// Like the event handlers after it, this opens a StreamDepth first. If something inside gives up
// the stream's own reference, that waits until the handler unwinds, and s stays valid to the end.
void tcpOpen(xnetstream *transport, ptr data)
{
    xtlsstream *s = eventStream(data);
    StreamDepth depth(s);
    streamTransportOpen(s, transport);
}

void tcpRead(xnetstream *, const xnetbuf *, ptr data)
{
    xtlsstream *s = eventStream(data);
    StreamDepth depth(s);
    streamDrive(s);
}

void tcpEnd(xnetstream *, ptr data)
{
    xtlsstream *s = eventStream(data);
    StreamDepth depth(s);
    streamTransportEnded(s);
}

void tcpLowWater(xnetstream *, size_t, ptr data)
{
    xtlsstream *s = eventStream(data);
    StreamDepth depth(s);
    // False means the transport fell to its low-water mark, true in tcpDrain that it is empty.
    streamTransportWritable(s, false);
}

void tcpDrain(xnetstream *, ptr data)
{
    xtlsstream *s = eventStream(data);
    StreamDepth depth(s);
    streamTransportWritable(s, true);
}

void tcpClose(xnetstream *, xnetresult result, const xerror *error, ptr data)
{
    xtlsstream *s = eventStream(data);
    StreamDepth depth(s);
    streamDeliverClose(s, result, error);
}

// Releases the reference that went with the event data. There is no StreamDepth here, since its
// destructor would touch a stream that may be gone.
void tcpDrop(ptr data) { streamRelease(eventStream(data)); }

// HighWater is null: the stream reacts when room comes back in the transport, not when it fills
// up.
constexpr xnetstreamevents kTcpEvents = {
    .Open = tcpOpen,
    .Read = tcpRead,
    .End = tcpEnd,
    .HighWater = nullptr,
    .LowWater = tcpLowWater,
    .Drain = tcpDrain,
    .Close = tcpClose,
};

}  // namespace

// Adds a reference unless the count has already reached zero, which would revive a stream being
// freed, or is at its maximum. It raises no error, that is left to the caller.
bool streamRetain(xtlsstream *s)
{
    TuzMutationScope scope;
    int32_t n = s->Refs.load(std::memory_order_relaxed);
    // A failed exchange reloads n, so the range test runs against the fresh value on every round.
    do {
        if (n <= 0 || n == INT32_MAX)
            return false;
    } while (!s->Refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    return true;
}

void streamRelease(xtlsstream *s)
{
    int32_t left;
    {
        // The scope closes before streamFree is called, so the teardown does not run inside it.
        TuzMutationScope scope;
        left = s->Refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    }
    if (left == 0)
        streamFree(s);
}

// Gives up the reference the stream holds on itself. Further calls do nothing once OwnHeld is
// false.
void streamReleaseOwn(xtlsstream *s)
{
    if (!s->OwnHeld)
        return;
    // A handler further up the stack still uses s. The outermost StreamDepth completes the
    // release, and OwnHeld stays true until then.
    if (s->Depth) {
        s->OwnDeferred = true;
        return;
    }
    s->OwnHeld = false;
    releaseOwnNow(s);
}

StreamDepth::~StreamDepth()
{
    // Only the outermost scope acts: with two nested, the inner one goes from 2 to 1 and leaves
    // the flag alone, the outer one reaches 0 and releases. The flags are cleared first because
    // the stream may be freed by the call.
    if (--s_->Depth == 0 && s_->OwnDeferred) {
        s_->OwnDeferred = false;
        s_->OwnHeld = false;
        releaseOwnNow(s_);
    }
}

// Gate for calls that must run on the stream's worker.
bool streamEnter(const xtlsstream *s, cstr operation)
{
    if (!s)
        return argumentError(operation, kNullMessage);
    if (streamBarred(s)) {
        tuzRaiseState();
        return false;
    }
    // A stream without a transport gets the same error as a call from the wrong thread.
    if (!streamTransport(s) || !tuzNetWorkerIsCurrent(s->Worker))
        return raise(XERR_STATE, XTLS_ERROR_STATE, operation, kWorkerMessage);
    return true;
}

// Gate for calls from any thread. Success leaves the caller with a pin and a reference, and
// streamUnpin must give back both.
bool streamPin(xtlsstream *s)
{
    if (!s) {
        tuzRaiseArgument();
        return false;
    }
    uint32_t n = s->Pins.load(std::memory_order_relaxed);
    do {
        // Tested again on each round, so a stream barred while the exchange is retried is refused
        // without the count having changed.
        if (streamBarred(s) || n >= kPinMax) {
            tuzRaiseState();
            return false;
        }
    } while (!s->Pins.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    /* A retirement that raced the pin wins; the pin is given back. The
     * reference keeps the stream alive when a handler on the worker drops
     * the caller's last one while this call still runs. */
    if (streamBarred(s) || !streamRetain(s)) {
        s->Pins.fetch_sub(1, std::memory_order_acq_rel);
        tuzRaiseState();
        return false;
    }
    return true;
}

void streamUnpin(xtlsstream *s)
{
    // The pin goes first, because the release may free the stream and the pin count with it.
    s->Pins.fetch_sub(1, std::memory_order_acq_rel);
    streamRelease(s);
}

const xnetstreamevents *streamTcpEvents() { return &kTcpEvents; }

const xnetstreameventsownershipv1 *streamTcpPolicy()
{
    // Built on the first call, as streamOwnershipOps has to be called for it; C++ guarantees that
    // concurrent first calls initialize it once.
    static const xnetstreameventsownershipv1 policy = {
        .size = sizeof(xnetstreameventsownershipv1),
        .Events = kTcpEvents,
        .Drop = tcpDrop,
        .Ops = streamOwnershipOps(),
    };
    return &policy;
}

void streamTransportOpen(xtlsstream *s, xnetstream *transport)
{
    s->Transport.store(transport, std::memory_order_release);
    // An abort asked for before there was a transport is carried out here, and the handshake does
    // not begin.
    if (s->AbortRequested.load(std::memory_order_acquire)) {
        if (!tuzNetStreamAbort(transport))
            tuzClearError();
        return;
    }
    // Both come before the first drive: the session's queues then draw on the worker's pool, and
    // the timer bounds a handshake with a silent peer.
    if (!sessionSetBufferPool(s->Session, tuzNetWorkerBufPool(s->Worker)) || !streamHandshakeTimerStart(s)) {
        streamFail(s);
        return;
    }
    // After a successful exchange expected still reads CONNECTING, after a failed one it holds the
    // real state. A stream that has moved past the handshake, to closing for example, is neither
    // overwritten nor driven.
    uint32_t expected = XTLS_STREAM_CONNECTING;
    s->State.compare_exchange_strong(expected, XTLS_STREAM_HANDSHAKE, std::memory_order_acq_rel);
    if (expected != XTLS_STREAM_CONNECTING && expected != XTLS_STREAM_HANDSHAKE)
        return;
    streamDrive(s);
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

// Writes the whole struct, so the caller may pass uninitialized memory, and a field not named here
// becomes zero.
bool tuzTlsStreamConfigInit(xtlsstreamconfig *config)
{
    if (!config)
        return argumentError("init-tls-stream-config", "TLS stream config is null");
    *config = xtlsstreamconfig{
        .HandshakeTimeout = XTLS_STREAM_HANDSHAKE_TIMEOUT_DEFAULT,
        .CloseTimeout = XTLS_STREAM_CLOSE_TIMEOUT_DEFAULT,
        .CloseUnanswered = false,
        .AsyncBytesLimit = XTLS_STREAM_ASYNC_BYTES_DEFAULT,
        .AsyncCountLimit = XTLS_STREAM_ASYNC_COUNT_DEFAULT,
        .AsyncBatch = XTLS_STREAM_ASYNC_BATCH_DEFAULT,
    };
    return true;
}

xtlsstream *tuzTlsStreamRef(xtlsstream *s)
{
    constexpr cstr op = "retain-tls-stream";
    if (!s) {
        argumentError(op, kNullMessage);
        return nullptr;
    }
    // A retired stream is refused even while other references keep it alive.
    if (streamRetired(s) || !streamRetain(s)) {
        raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS stream is retired or its reference count is exhausted");
        return nullptr;
    }
    return s;
}

// Drops the caller's reference only. The stream lives on while its own reference, a pin or a
// queued operation still holds it.
void tuzTlsStreamDestroy(xtlsstream *s)
{
    if (s)
        streamRelease(s);
}

xtlsstreamstate tuzTlsStreamState(const xtlsstream *s)
{
    // FAILED is also the answer for null, with an argument error raised to tell the two apart.
    if (!s) {
        argumentError("state-tls-stream", kNullMessage);
        return XTLS_STREAM_FAILED;
    }
    return streamState(s);
}

// The error is borrowed. It is freed with the stream, so it stays valid as long as the caller
// keeps a reference.
const xerror *tuzTlsStreamError(const xtlsstream *s)
{
    /* The root cause is stored before FAILED is published, and never
     * replaced. */
    return s && streamState(s) == XTLS_STREAM_FAILED ? s->Error : nullptr;
}

ptr tuzTlsStreamData(const xtlsstream *s) { return s ? s->Data.load(std::memory_order_acquire) : nullptr; }

xnetstream *tuzTlsStreamTransport(const xtlsstream *s) { return s ? streamTransport(s) : nullptr; }

size_t tuzTlsStreamAvailable(const xtlsstream *s)
{
    if (!s)
        return 0;
    uint64_t n = s->Available.load(std::memory_order_acquire);
    // The counter has 64 bits; where size_t is narrower the value is capped, not cut.
    return n > SIZE_MAX ? SIZE_MAX : (size_t)n;
}

size_t tuzTlsStreamPending(const xtlsstream *s)
{
    if (!s)
        return 0;
    // Adds what the stream still holds to what the transport has not sent. The two are read one
    // after the other, so the sum is a snapshot that may be slightly off, and it caps at SIZE_MAX
    // instead of wrapping.
    uint64_t n = s->Pending.load(std::memory_order_acquire);
    xnetstream *t = streamTransport(s);
    size_t tcp = t ? tuzNetStreamPending(t) : 0;
    if (n > SIZE_MAX - tcp)
        return SIZE_MAX;
    return (size_t)n + tcp;
}

xtlssession *tuzTlsStreamSession(xtlsstream *s)
{
    return streamEnter(s, "session-tls-stream") ? s->Session : nullptr;
}

bool tuzTlsStreamSetEvents(xtlsstream *s, const xtlsstreamevents *events, ptr data)
{
    constexpr cstr op = "set-tls-stream-events";
    if (!streamEnter(s, op))
        return false;
    // Events installed with an ownership policy cannot be replaced through this call.
    if (s->Policy) {
        tuzRaiseState();
        return false;
    }
    /* "Open reached": OPEN with the opened mark, set before the open hook
     * and Open run, so either may hand the stream to its next owner. */
    if (streamState(s) != XTLS_STREAM_OPEN || !s->Opened)
        return raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS stream events require an open stream");
    if (s->ReadMore)
        return raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS stream has a pending incremental read");
    // submit tests Events.Read and raises AsyncReceives under the same lock, so a Read callback
    // and pull receives cannot both get in.
    TuzSpinGuard guard(&s->Lock);
    if (events && events->Read && s->AsyncReceives)
        return raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS stream has pending asynchronous read operations");
    // Null events clear the whole table, but data is stored all the same.
    s->Events = events ? *events : xtlsstreamevents{};
    s->Data.store(data, std::memory_order_release);
    return true;
}

}  // extern "C"
