/* Internal half of the TLS stream: the stream record, the entry and pin
 * rules every operation passes, the TCP event table the stream installs on
 * its transport, and the steps the object, the drive, the data path, the
 * close and the ownership view share. Worker flags are touched on the TCP
 * stream's worker alone; the atomics are the only state other threads see. */
#ifndef TUZ_TLS_STREAM_INTERNAL_H
#define TUZ_TLS_STREAM_INTERNAL_H

#include <tuz/tls_stream.h>

#include <atomic>

#include "net/engine_internal.h"

/* Flags word bits. */
enum : uint32_t { XTLS_STREAM_RETIRED = 1 };

/* An internal gate the dial and listener put in front of Open (false
 * withholds the event) and their view of the final Close. */
typedef bool (*xtlsstreamopenhook)(xtlsstream *stream, ptr data);
typedef void (*xtlsstreamclosehook)(xtlsstream *stream, xnetresult result, const xerror *error, ptr data);
/* The listener's: a server session took its (first) ClientHello. */
typedef void (*xtlsstreamhellohook)(xtlsstream *stream, ptr data);

namespace tuz::tls {

struct StreamAsyncOp; /* the asynchronous operations' records */

}  // namespace tuz::tls

struct xtlsstream {
    /* ---- references, entry and claims ---- */
    std::atomic<int32_t> Refs;   /* the creator and the stream's own, which lives until Close */
    std::atomic<uint32_t> Flags; /* XTLS_STREAM_RETIRED */
    std::atomic<uint32_t> Pins;  /* any-thread calls in progress */
    std::atomic<const void *> ClaimPlan;

    /* ---- engine ---- */
    xnetengine *Engine;
    xnetworker *Worker;  /* the transport's */
    bool EngineHeld;     /* the hold taken at creation, dropped when the worker is done */
    bool EngineOwnerHeld; /* owned forms: the extra hold, dropped with the last reference */
    bool SlotRegistered;
    xnetruntimeslot Slot;
    const xtlsstreamownershipv1 *Policy; /* owned forms: the creation-time owner */
    const xtlsstreamownershipv1 *BoundPolicy; /* after tuzTlsStreamBindEventsOwnedV1 */
    ptr BoundData;

    /* ---- shared state, any thread ---- */
    std::atomic<uint32_t> State;          /* xtlsstreamstate */
    std::atomic<uint32_t> CloseRequested;
    std::atomic<uint32_t> AbortRequested;
    std::atomic<int32_t> Result;          /* xnetresult; 0 until decided */
    std::atomic<uint32_t> Finished;       /* Close delivered, set under Lock */
    std::atomic<uint64_t> Available;      /* plaintext bytes */
    std::atomic<uint64_t> Pending;        /* ciphertext bytes in the session */
    std::atomic<xnetstream *> Transport;  /* owned once bound */
    std::atomic<ptr> Data;
    uint32_t Lock;                        /* spin word: asynchronous queues, event table, close decision */

    /* ---- owned ---- */
    xtlssession *Session;
    xerror *Error; /* the first root cause, stored before FAILED is published */
    xtlsstreamconfig Config;
    xtlsstreamevents Events;

    /* ---- timers and posts, worker ---- */
    uint64_t HandshakeTimer; /* 0: none */
    uint64_t CloseTimer;
    xnetpostnode DrivePost;
    xnetpostnode ClosePost;
    xnetpostnode PumpPost;

    /* ---- asynchronous operations (tls_stream_async.cpp) ---- */
    tuz::tls::StreamAsyncOp *AsyncSendHead; /* the FIFOs, under Lock */
    tuz::tls::StreamAsyncOp *AsyncSendTail;
    tuz::tls::StreamAsyncOp *AsyncWaitHead; /* receives and waits */
    tuz::tls::StreamAsyncOp *AsyncWaitTail;
    std::atomic<size_t> AsyncBytes;        /* payload held by unsettled operations */
    std::atomic<uint32_t> AsyncCount;      /* unsettled operations */
    std::atomic<uint32_t> AsyncSends;      /* unsettled sends */
    std::atomic<uint32_t> AsyncReceives;   /* unsettled receives and read waits */
    bool AsyncPosted;                      /* under Lock: the pump's post is queued */
    bool AsyncRunning;                     /* under Lock: one pump at a time */
    bool AsyncRerun;
    bool AsyncDone;      /* under Lock: Close delivered, operations settle where they are made */
    uint8_t *AsyncLeftover; /* the plaintext left at Close, for receives made after it */
    size_t AsyncLeftoverSize;
    size_t AsyncLeftoverAt;

    /* ---- dial and listener hooks, worker ---- */
    xtlsstreamopenhook OpenHook;
    xtlsstreamclosehook CloseHook;
    xtlsstreamhellohook HelloHook; /* once, then cleared */
    ptr HookData;

    /* ---- worker flags ---- */
    bool Server;
    bool Opened;          /* Open reached: the open hook or Open has started */
    bool EndDelivered;
    bool CloseDelivered;
    bool ReadOutstanding; /* Read delivered, plaintext not consumed yet */
    bool ReadPaused;      /* this stream paused TCP reading */
    bool Driving;
    bool Sending;
    bool Again;           /* another drive iteration asked for */
    bool RedrivePosted;
    bool WritableWanted;
    bool DrainWanted;
    bool Failed;
    bool CloseStarted;
    bool CloseUnanswered; /* TCP closed after our close_notify, the peer's not awaited */
    bool TcpCloseRequested;
    bool OwnHeld;         /* the stream's own reference is still held */
    bool OwnDeferred;     /* its release waits for Depth to reach 0 */
    bool ReadMore;
    size_t ReadMoreMark;  /* plaintext size when ReadMore was asked for */
    size_t TicketCount;   /* clients: tickets published at the last look */
    uint32_t Depth;       /* TCP handlers on the stack */

    /* ---- drive, data and close, worker ---- */
    uint32_t Calling;     /* application callbacks on the stack */
    bool ClosePending;    /* the TCP Close came while one was: deliver Close when it returns */
    xnetresult PendingResult;
    xerror *PendingError; /* the TCP close error, one reference */

    /* ---- a collector's progress (tls_stream_ownership.cpp) ---- */
    std::atomic<uint32_t> Collect; /* kStreamCleared, kStreamFinished */
};

namespace tuz::tls {

using Stream = ::xtlsstream;

inline constexpr cstr kWorkerMessage = "TLS stream operation requires its network worker";
inline constexpr cstr kNullMessage = "TLS stream is null";

/* ---- object (tls_stream.cpp) ---- */

inline xtlsstreamstate streamState(const xtlsstream *s)
{
    return (xtlsstreamstate)s->State.load(std::memory_order_acquire);
}
inline void streamSetState(xtlsstream *s, xtlsstreamstate state)
{
    s->State.store((uint32_t)state, std::memory_order_release);
}
inline xnetstream *streamTransport(const xtlsstream *s) { return s->Transport.load(std::memory_order_acquire); }
inline bool streamRetired(const xtlsstream *s)
{
    return (s->Flags.load(std::memory_order_acquire) & XTLS_STREAM_RETIRED) != 0;
}
/* Retired, or quarantined by a collector claim. */
inline bool streamBarred(const xtlsstream *s) { return streamRetired(s) || s->ClaimPlan.load() != nullptr; }
/* The data the events receive: the rebound data once bound. */
inline ptr streamEventData(const xtlsstream *s)
{
    return s->BoundPolicy ? s->BoundData : s->Data.load(std::memory_order_acquire);
}

bool streamRetain(xtlsstream *s);
void streamRelease(xtlsstream *s);
/* Releases the stream's own reference once, deferred while a TCP handler is
 * on the stack. */
void streamReleaseOwn(xtlsstream *s);

/* The worker check of every worker operation: a null stream (ARGUMENT "TLS
 * stream is null" under operation), a barred one (the preset STATE), no
 * transport or a foreign thread (STATE kWorkerMessage). */
bool streamEnter(const xtlsstream *s, cstr operation);

/* The pin of every any-thread call, holding a reference until unpinned: null
 * is the preset ARGUMENT, barred or exhausted the preset STATE. */
bool streamPin(xtlsstream *s);
void streamUnpin(xtlsstream *s);
class StreamPin {
public:
    explicit StreamPin(xtlsstream *s) : s_(s), held_(streamPin(s)) {}
    ~StreamPin()
    {
        if (held_)
            streamUnpin(s_);
    }
    explicit operator bool() const { return held_; }
    StreamPin(const StreamPin &) = delete;
    StreamPin &operator=(const StreamPin &) = delete;

private:
    xtlsstream *s_;
    bool held_;
};

/* A TCP handler on the stack; the last one out runs a deferred release. */
class StreamDepth {
public:
    explicit StreamDepth(xtlsstream *s) : s_(s) { s->Depth++; }
    ~StreamDepth();
    StreamDepth(const StreamDepth &) = delete;
    StreamDepth &operator=(const StreamDepth &) = delete;

private:
    xtlsstream *s_;
};

/* The table installed on the transport: plain events with the TLS stream
 * as data, and the owned record whose Drop releases one stream reference. */
const xnetstreamevents *streamTcpEvents();
const xnetstreameventsownershipv1 *streamTcpPolicy();

/* The TCP-open step: the transport recorded, an early abort carried out,
 * the session on the worker's pool, the handshake timer, HANDSHAKE, drive. */
void streamTransportOpen(xtlsstream *s, xnetstream *transport);

/* Creation cores; a policy makes the owned form (validated by the caller).
 * On failure nothing is left behind and nothing of the caller's changes. */
xtlsstream *streamConnectCore(xnetengine *engine, const xnetaddr *remote, uint32_t affinity,
                              const xnetstreamconfig *transport, const xtlsclientconfig *tls,
                              const xtlsstreamconfig *config, const xtlsstreamevents *events, ptr data,
                              const xtlsstreamownershipv1 *policy);
bool streamClientCore(xnetstream *transport, const xtlsclientconfig *tls, const xtlsstreamconfig *config,
                      const xtlsstreamevents *events, ptr data, const xtlsstreamownershipv1 *policy,
                      xtlsstream **out);
bool streamAttachCore(xnetstream *transport, xtlssession *session, const xtlsstreamconfig *config,
                      const xtlsstreamevents *events, ptr data, const xtlsstreamownershipv1 *policy,
                      xtlsstream **out);
bool streamAcceptCore(xnetstream *transport, const xtlsserverconfig *tls, const xtlsstreamconfig *config,
                      const xtlsstreamevents *events, ptr data, const xtlsstreamownershipv1 *policy,
                      xtlsstream **out);

/* The dial's stream: a client in CONNECTING with no transport and no
 * events yet, owning the session, its open and close gated by the hooks;
 * the transport dial binds it to the TCP stream it wins. Discard undoes
 * one that never got a transport (the session goes with it). */
xtlsstream *streamDialCreate(xnetengine *engine, xnetworker *worker, xtlssession *session,
                             const xtlsstreamconfig *config, xtlsstreamopenhook open, xtlsstreamclosehook close,
                             ptr hookData);
void streamDialDiscard(xtlsstream *s);
/* The rule every creation applies: the TCP send queue holds at least what
 * the session may queue. */
bool streamWriteLimitCheck(const xtlssession *session, size_t writeLimit);

/* ---- drive, data and close (tls_stream_drive.cpp, tls_stream_io.cpp,
 * tls_stream_close.cpp) ---- */

/* The drive loop; a nested call only asks for another iteration. */
void streamDrive(xtlsstream *s);
/* Fails the stream once with the current error as root cause. */
void streamFail(xtlsstream *s);
/* Arms the handshake timer when due; false (the error current) when it
 * cannot be armed. */
bool streamHandshakeTimerStart(xtlsstream *s);
/* TCP End, LowWater (drained false) and Drain (drained true). */
void streamTransportEnded(xtlsstream *s);
void streamTransportWritable(xtlsstream *s, bool drained);
/* TCP Close: the final state, the close hook, Close, then the own
 * reference released. */
void streamDeliverClose(xtlsstream *s, xnetresult result, const xerror *error);

/* The Writable and Drain checks: each event once per request, never while
 * a send or a callback is on the stack (those ask for another pass). */
void streamWritableCheck(xtlsstream *s);
void streamDrainCheck(xtlsstream *s);
/* End once the peer's close_notify arrived and the plaintext before it was
 * taken. */
void streamEndCheck(xtlsstream *s);
/* The close step after each drive, TCP end and drain: the TCP close once
 * both close_notify messages were exchanged, or once a failed stream's
 * alert went to TCP; the close timer while one is awaited. */
void streamAdvanceClose(xtlsstream *s);
/* A timer's failure: `message` as root cause unless one is recorded,
 * result TIMEOUT, FAILED, TCP aborted. */
void streamTimeout(xtlsstream *s, int32_t code, cstr operation, cstr message);
void streamAbortTransport(xtlsstream *s);
/* Hands the session's ciphertext to the TCP send queue without a copy;
 * AGAIN keeps it for the transport-driven retry. Refreshes Pending. */
xtlsresult streamFlush(xtlsstream *s);
/* Refreshes Available; the plaintext size. */
size_t streamPublishPlain(xtlsstream *s);
/* One continuation of the drive at a time, holding a reference. */
void streamRedrivePost(xtlsstream *s);
/* An engine timer on the worker holding a reference; 0 and -1 arm none. */
bool streamTimerStart(xtlsstream *s, uint64_t *timer, int64_t timeoutMs, xnettimerproc proc);
void streamTimerCancel(xtlsstream *s, uint64_t *timer);

/* An application callback on the stack: drives and checks it would start
 * wait for it, and a Close the TCP stream delivered meanwhile follows when
 * the outermost returns. */
class StreamCall {
public:
    explicit StreamCall(xtlsstream *s) : s_(s) { s->Calling++; }
    ~StreamCall();
    StreamCall(const StreamCall &) = delete;
    StreamCall &operator=(const StreamCall &) = delete;

private:
    xtlsstream *s_;
};

/* ---- asynchronous operations (tls_stream_async.cpp) ---- */

/* After each drive: a pump pass is posted while operations are queued. */
void streamAsyncKick(xtlsstream *s);
/* Whether the close request waits for asynchronous sends still queued (the
 * pump starts it after the last). */
bool streamAsyncHoldsClose(const xtlsstream *s);
/* In the final Close on the worker, after the Close event (which may still
 * read): keeps the plaintext left for later receives and settles every
 * queued operation. */
void streamAsyncFinish(xtlsstream *s);
/* With the stream's memory. */
void streamAsyncFree(xtlsstream *s);
/* The queues' references to their records for the stream's Trace; false
 * when the queues and the counters disagree. */
bool streamAsyncTrace(const xtlsstream *s, tuzownershipvisitor visitor, ptr context);
/* The close a request asked for (tls_stream_close.cpp). */
void streamCloseStart(xtlsstream *s);

/* ---- ownership (tls_stream_ownership.cpp) ---- */

/* The stream's Count and Trace. */
const tuzownershipops *streamOwnershipOps();
/* Owned forms at creation: the extra engine hold and the engine slot;
 * false with the error current. */
bool streamOwnedAdopt(xtlsstream *s);
/* At the last reference: the policies' Drop calls, the slot, the extra
 * hold. */
void streamOwnedRelease(xtlsstream *s);
/* A creation that failed after streamOwnedAdopt: the slot and the extra
 * hold go, the data stays the caller's and no Drop runs. */
void streamOwnedUndo(xtlsstream *s);
/* The own reference of an owned stream goes: its engine slot is unlinked. */
void streamOwnedLeave(xtlsstream *s);
/* A collector's steps: cleared refuses new holds, finished has released
 * what the stream owned. */
enum : uint32_t { kStreamCleared = 1, kStreamFinished = 2 };

}  // namespace tuz::tls

#endif
