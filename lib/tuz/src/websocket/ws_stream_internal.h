/* Internal half of the WebSocket stream: the stream record, the frame size
 * and wire cost rules the attachment check and the send path share, and the
 * steps the object, the sending side, the reader and the close share. Worker
 * fields are touched on the transport's worker alone; the atomics and the
 * fields under the spin word are what other threads see. */
#ifndef TUZ_WS_STREAM_INTERNAL_H
#define TUZ_WS_STREAM_INTERNAL_H

#include <tuz/websocket_stream.h>

#include <atomic>

#include "net/engine_internal.h"
#include "websocket/ws_deflate_internal.h"

namespace tuz::ws {

/* The transport kinds of Kind. */
enum : uint8_t { kTransportNone = 0, kTransportTcp = 1, kTransportTls = 2 };

/* The send classes and the part of SendLimit each must leave free. */
enum class SendClass : uint8_t {
    Data = 0,  /* Text and Binary: ControlReserve */
    Ping = 1,  /* 2 x control cost */
    Pong = 2,  /* 1 x control cost (the automatic answer too) */
    Close = 3, /* 0 */
};

/* One frame of the TLS output queue: head then payload, already masked,
 * in the same allocation behind the node (tuzMalloc). */
struct OutNode {
    OutNode *Next;
    size_t Size;     /* frame bytes */
    size_t Accepted; /* taken by the TLS stream */
    uint64_t Cost;   /* wire cost of the rest, counted in Pending */
    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(this + 1); }
};

inline constexpr size_t kControlPayloadMax = 125;

/* Participant bits of an owned stream. */
inline constexpr uint32_t kClaimed = 0x1;
inline constexpr uint32_t kFinalized = 0x2;
inline constexpr uint32_t kFinished = 0x4;
inline constexpr size_t kTlsRecord = 16384;

}  // namespace tuz::ws

struct xwsstream {
    /* ---- references, any thread ---- */
    std::atomic<uint32_t> Refs; /* the caller's and the attachment's at first */

    /* ---- owned attachments (participant state; unused by the plain forms) ---- */
    std::atomic<uint32_t> Calls;            /* API calls in progress */
    std::atomic<uint32_t> Participant;      /* kClaimed, kFinalized, kFinished */
    std::atomic<const void *> ClaimToken;
    const xwsstreamownershipv1 *Policy;     /* the owned attachment's policy record */
    xnetengine *Domain;                     /* the worker's ownership domain */
    xnetruntimeslot Registration;           /* holds a stream reference and a domain hold */
    bool DomainPinned;
    bool Registered;
    bool DataHeld;
    bool EventsBound;
    bool RetireIssued;                      /* preparation retired the data and aborted */
    bool FinishAnswer;                      /* what the first Finish returned */

    /* ---- transport ---- */
    std::atomic<ptr> Transport; /* xnetstream or xtlsstream, one reference; exchanged under Spin */
    uint8_t Kind;               /* kTransportTcp or kTransportTls */
    xnetworker *Worker;
    xnetengine *Engine;
    mutable volatile uint32_t Spin; /* the close record and every read-and-retain or exchange of Transport */

    /* ---- settings ---- */
    xwsstreamconfig Config;   /* Protocol points at ProtocolCopy */
    uint64_t TlsOverhead;     /* per TLS record; 0 over TCP */
    uint64_t ControlCost;     /* wire cost of the largest control frame */
    char *ProtocolCopy;       /* behind the fixed part, NUL-terminated */
    xwsstreamevents Events;
    ptr Data;

    /* ---- receive side, worker ---- */
    xnetbuf Initial; /* bytes handed over at attachment, read before the transport's */
    xwsmessagestate Reader;
    xwsinflater *Inflater; /* both only with deflate */
    xwsdeflater *Deflater;
    xwsframe Frame;          /* the current frame head */
    xwsmessageinfo Message;  /* the current message */
    uint64_t FrameExpected;  /* payload bytes still to come */
    uint64_t FrameDelivered; /* payload bytes already delivered */
    uint8_t Control[tuz::ws::kControlPayloadMax];
    uint8_t ControlSize;
    uint64_t FailDiscarded; /* input dropped since a failure's Close */

    /* ---- close record, under Spin ---- */
    uint16_t LocalCode;
    uint16_t RemoteCode;
    uint16_t FailCode; /* the pending failure close code; 0 none */
    char Reason[XWS_CLOSE_REASON_MAX + 1];
    uint8_t ReasonSize;

    /* ---- shared state, any thread ---- */
    std::atomic<uint32_t> State;           /* xwsstreamstate */
    std::atomic<xerror *> FirstError;      /* set once, never replaced */
    std::atomic<uint64_t> OutPending;      /* wire cost of the TLS queue */
    std::atomic<uint32_t> Paused;
    std::atomic<uint32_t> DrivePosted;
    std::atomic<int32_t> TransportResult;  /* xnetresult of the transport's close */

    /* ---- TLS output queue, timer and drive post, worker ---- */
    tuz::ws::OutNode *OutHead;
    tuz::ws::OutNode *OutTail;
    uint64_t CloseTimer; /* 0: none */
    xnetpost DrivePost;

    /* ---- flags, worker (the close flags under Spin) ---- */
    bool InFrame;
    bool MessageActive;   /* MessageBegin delivered, MessageEnd due */
    bool ReaderRunning;
    bool CloseSent;
    bool CloseReceived;
    bool PeerInitiated;
    bool Failing;         /* a failure Close was sent; input is skipped to the peer's Close */
    bool FailBlind;       /* the peer ended: what is left is dropped whole */
    bool SkipCollect;     /* the frame being skipped is the peer's Close */
    bool TransportClosing; /* the transport's close was requested */
    bool BackpressureReported;
    bool SentSinceDrain;
    bool ErrorDelivered;
    bool CloseDelivered;
};

namespace tuz::ws {

using Stream = ::xwsstream;

inline constexpr cstr kWorkerMessage = "WebSocket connection operation requires its network worker";
inline constexpr cstr kRangeMessage = "WebSocket connection range is invalid";

/* ---- object (ws_stream.cpp) ---- */

inline xwsstreamstate wsStreamState(const xwsstream *s) { return xwsstreamstate(s->State.load()); }
inline bool wsStreamClient(const xwsstream *s) { return s->Config.Role == XWS_ROLE_CLIENT; }
/* The transport, worker side (the worker is the only writer). */
inline xnetstream *wsStreamTcp(const xwsstream *s)
{
    return s->Kind == kTransportTcp ? static_cast<xnetstream *>(s->Transport.load()) : nullptr;
}
inline xtlsstream *wsStreamTls(const xwsstream *s)
{
    return s->Kind == kTransportTls ? static_cast<xtlsstream *>(s->Transport.load()) : nullptr;
}

/* The zeroed object with room for the subprotocol copy behind it. */
xwsstream *wsStreamAllocate(size_t protocolSize);
/* A stream pointer that is non-null and does not wrap. */
bool wsStreamValid(const xwsstream *s);
/* The worker check of worker operations: STATE/STATE kWorkerMessage under
 * the tag when called elsewhere (the stream must be valid). */
bool wsStreamOnWorker(const xwsstream *s, cstr tag);
/* A reference for a task, a timer or a callback; false when the count is
 * no longer between 1 and 0x7FFFFFFE. */
bool wsStreamRetain(xwsstream *s);
void wsStreamRelease(xwsstream *s);

/* Builds an error of the stream's domain and offers it to the first-error
 * slot; the current error then is the stream's first error. With `wrap` the
 * current error (if any) becomes the cause and its kind wins over `kind`.
 * Returns false for `return wsStreamRecord(...)`. */
bool wsStreamRecord(xwsstream *s, xerrkind kind, int32_t code, cstr tag, cstr message, bool wrap);
/* Stores an already built error (taken) as the first error unless one is
 * there; the current error then is the first error. */
void wsStreamRecordError(xwsstream *s, xerror *error);
/* Error with the first error, at most once; nothing when there is none. */
void wsStreamDeliverError(xwsstream *s);

/* Posts one drive task unless one is posted (compare-exchange on the
 * flag); the task holds a reference. */
void wsStreamDrivePost(xwsstream *s);
/* The transport's pending bytes plus the TLS queue, saturating. */
size_t wsStreamPending(const xwsstream *s);
/* A strong reference to the transport taken under the spin word (any
 * thread), or null once it is gone; give it back with wsStreamTransportDrop. */
ptr wsStreamTransportRef(const xwsstream *s);
void wsStreamTransportDrop(const xwsstream *s, ptr transport);
/* The close record as the final report shows it, taken under the spin word. */
xwsstreamclose wsStreamCloseSnapshot(const xwsstream *s);
/* Frees every queued TLS node and zeroes OutPending. */
void wsStreamOutputFree(xwsstream *s);

/* Frame size of a payload for the role; false when not representable. */
inline bool frameSize(bool client, uint64_t payload, uint64_t *size)
{
    uint64_t head = (payload < 126 ? 2 : payload <= 65535 ? 4 : 10) + (client ? XWS_MASK_SIZE : 0);
    if (payload > UINT64_MAX - head)
        return false;
    *size = payload + head;
    return true;
}
/* Wire cost of f frame bytes: over TLS one overhead per 16384-byte record. */
inline bool wireCost(uint64_t overhead, uint64_t f, uint64_t *cost)
{
    uint64_t records = f / kTlsRecord + (f % kTlsRecord != 0);
    uint64_t extra;
    if (__builtin_mul_overflow(overhead, records, &extra) || __builtin_add_overflow(f, extra, cost))
        return false;
    return true;
}
inline bool frameCost(const xwsstream *s, uint64_t payload, uint64_t *cost)
{
    uint64_t f;
    return frameSize(wsStreamClient(s), payload, &f) && wireCost(s->TlsOverhead, f, cost);
}
/* Frame bytes of a data message cut into frames of FrameLimit payload bytes
 * and a shorter last one (the only frame of an empty message); false when
 * not representable. */
inline bool messageSize(const xwsstream *s, uint64_t payload, uint64_t *size)
{
    bool client = wsStreamClient(s);
    uint64_t piece = s->Config.FrameLimit;
    uint64_t full = payload / piece, rest = payload % piece;
    uint64_t fullFrame = 0, restFrame = 0, heads = 0;
    if (!frameSize(client, piece, &fullFrame) || !frameSize(client, rest, &restFrame) ||
        __builtin_mul_overflow(full, fullFrame - piece, &heads))
        return false;
    uint64_t last = rest != 0 || full == 0 ? restFrame - rest : 0;
    return !__builtin_add_overflow(heads, last, &heads) && !__builtin_add_overflow(payload, heads, size);
}
inline bool messageCost(const xwsstream *s, uint64_t payload, uint64_t *cost)
{
    uint64_t f;
    return messageSize(s, payload, &f) && wireCost(s->TlsOverhead, f, cost);
}

/* ---- sending (ws_stream_send*.cpp) ---- */

/* Frame submission on the copying path: admission for the class, one node
 * with head and (masked) payload, handed to the transport or queued. */
xnetresult wsStreamSendFrame(xwsstream *s, xwsopcode opcode, xbytesview payload, bool final, SendClass cls,
                           bool rsv1);
/* TCP HighWater: the Backpressure rule. */
void wsStreamOnHighWater(xwsstream *s);
/* TCP LowWater, TLS Writable: over TLS the queue continues first, then the
 * Writable rule. */
void wsStreamOnWritable(xwsstream *s);
/* The transport's Drain: over TLS the queue continues first, then the
 * Drain rule. */
void wsStreamOnDrain(xwsstream *s);

/* ---- receiving and closing (ws_stream_read*.cpp, ws_stream_close.cpp) ---- */

/* The reader: never re-entered, stops while paused or failing. */
void wsStreamDrive(xwsstream *s);
/* The transport Read while failing: skips buffered input (initial chain
 * first) frame by frame; the peer's Close found there finishes the close,
 * a transport fault or more than the drain bound aborts. */
void wsStreamDiscardInput(xwsstream *s);
/* The peer's end while failing: whatever is buffered is dropped. */
void wsStreamDropInput(xwsstream *s);
/* Failing with a close code: Error once, then a Close with the code (or an
 * abort when one was already sent), input skipped to the peer's Close. */
void wsStreamFailClose(xwsstream *s, uint16_t closeCode);
/* wsStreamRecord (wrapping the current error) then wsStreamFailClose. */
void wsStreamFail(xwsstream *s, xerrkind kind, int32_t code, uint16_t closeCode, cstr tag, cstr message);
/* The single Close frame (send class close) with the close record set
 * under the spin word and undone when the frame is refused; then CLOSING,
 * a paused reader resumed, the close timer armed or the close finished.
 * CLOSED when a Close was already sent or the stream is not OPEN. */
xnetresult wsStreamCloseSubmit(xwsstream *s, xbytesview payload, uint16_t localCode, bool peerInitiated);
/* Closes the transport gracefully once the peer's Close came (or a failing
 * stream drained its input) and the TLS queue is empty. */
void wsStreamFinishClose(xwsstream *s);
/* Aborts the transport (taken under the spin word); false when gone. */
bool wsStreamAbortTransport(xwsstream *s);
/* The transport's Close: CLOSED, timer cancelled, Error for a failed
 * transport, queue freed, Close delivered once, transport released, the
 * attachment reference dropped. */
void wsStreamFinalClose(xwsstream *s, xnetresult result, const xerror *error);

/* The close timer's procedure (the owned timer of the registration). */
void wsStreamCloseTimerFired(xnetworker *worker, uint64_t id, xnetresult result, ptr data);

/* ---- ownership (ws_stream_own*.cpp) ---- */

inline bool wsStreamOwned(const xwsstream *s) { return s->Policy != nullptr; }

/* The call guard of owned streams: refused (STATE, false) once the stream
 * is finalized or claimed, when the call count is saturated or when no
 * reference can be taken; otherwise the call is counted and holds a
 * reference until the guard ends. Plain and invalid streams pass. */
class OwnedCall {
public:
    explicit OwnedCall(xwsstream *s);
    ~OwnedCall();
    OwnedCall(const OwnedCall &) = delete;
    OwnedCall &operator=(const OwnedCall &) = delete;
    explicit operator bool() const { return ok_; }

private:
    xwsstream *s_ = nullptr;
    bool ok_ = true;
};

/* The policy checks of the owned attachments. */
bool wsStreamPolicyValid(const xwsstreamownershipv1 *policy);
/* Records the policy, pins the domain, holds the data and registers the
 * stream (with a reference and a second hold); false with the error
 * current, the half-done steps left for wsStreamOwnedUndo. */
bool wsStreamOwnedRegister(xwsstream *s, const xwsstreamownershipv1 *policy);
/* Undoes the registration without dropping the data: the stream is plain
 * again. */
void wsStreamOwnedUndo(xwsstream *s);
/* The final close of an owned stream: out of its domain, marked claimed,
 * the registration's hold and reference dropped. */
void wsStreamOwnedDetach(xwsstream *s);
/* The last reference of an owned stream that was never finished: the
 * data and the domain's pin go (outside any scope). */
void wsStreamOwnedFree(xwsstream *s);
/* The registration's descriptor. */
const xnetruntimeownershipv1 *wsStreamRuntime();

/* ---- transport event tables (ws_stream_events.cpp) ---- */

const xnetstreamevents *wsStreamTcpEvents();
const xtlsstreamevents *wsStreamTlsEvents();

}  // namespace tuz::ws

#endif
