/* TCP streams: one connection bound for its whole life to one engine worker,
 * with a bounded receive buffer, a send queue under a fixed byte budget, push
 * events delivered on that worker and close, abort and write shutdown that
 * any thread may request. Sends never block: they answer AGAIN when the
 * budget is full and CLOSED once the stream no longer accepts data. */
#ifndef TUZ_TCP_H
#define TUZ_TCP_H

#include <tuz/core.h>
#include <tuz/file.h>
#include <tuz/future.h>
#include <tuz/net.h>
#include <tuz/wait.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_TCP
#define TUZ_FEATURE_TCP 1
#endif
#else
#if defined(TUZ_FEATURE_TCP) && !defined(TUZ_FEATURE_FILE)
#error "TUZ_FEATURE_TCP requires file"
#endif
#if defined(TUZ_FEATURE_TCP) && !defined(TUZ_FEATURE_WAIT)
#error "TUZ_FEATURE_TCP requires wait"
#endif
#if defined(TUZ_FEATURE_TCP) && !defined(TUZ_FEATURE_FUTURE)
#error "TUZ_FEATURE_TCP requires future"
#endif
#if defined(TUZ_FEATURE_TCP) && !defined(TUZ_FEATURE_NET)
#error "TUZ_FEATURE_TCP requires net"
#endif
#endif

#ifdef TUZ_FEATURE_TCP

TUZ_BEGIN_DECLS

typedef struct xnetstream xnetstream;

typedef enum xnetstreamreadmode {
    XNET_STREAM_READ_ADAPTIVE = 0, /* probe while idle, receive directly while busy */
    XNET_STREAM_READ_DIRECT = 1,
    XNET_STREAM_READ_PROBE = 2
} xnetstreamreadmode;

typedef enum xnetstreamstate {
    XNET_STREAM_CONNECTING = 0,
    XNET_STREAM_OPEN = 1,
    XNET_STREAM_CLOSING = 2,
    XNET_STREAM_CLOSED = 3
} xnetstreamstate;

/* Every byte size is a hard bound. */
typedef struct xnetstreamconfig {
    size_t ReadSize;        /* 2048: largest single receive */
    size_t ReadLimit;       /* 1 MiB: reading stops while this much is buffered */
    size_t WriteHighWater;  /* 256 KiB: HighWater at or above */
    size_t WriteLowWater;   /* 64 KiB: LowWater at or below, after a HighWater */
    size_t WriteLimit;      /* 1 MiB: bytes accepted and not yet sent */
    int64_t ConnectTimeout; /* 30000 ms; 0 and -1: none */
    xnetstreamreadmode ReadMode;
    bool NoDelay;   /* true */
    bool KeepAlive; /* false */
} xnetstreamconfig;

/* All optional, all called on the stream's worker, in this order of life:
 * Open first, Read after each receive that added bytes, End after the last
 * Read, HighWater and LowWater alternating, Drain once the send queue
 * emptied after holding data, Close last (after the state became CLOSED).
 * The buffer given to Read is the stream's receive buffer, borrowed for the
 * call; consume from it with tuzNetStreamRead or tuzNetStreamConsume. */
typedef struct xnetstreamevents {
    void (*Open)(xnetstream *stream, ptr data);
    void (*Read)(xnetstream *stream, const xnetbuf *buffer, ptr data);
    void (*End)(xnetstream *stream, ptr data);
    void (*HighWater)(xnetstream *stream, size_t queued, ptr data);
    void (*LowWater)(xnetstream *stream, size_t queued, ptr data);
    void (*Drain)(xnetstream *stream, ptr data);
    void (*Close)(xnetstream *stream, xnetresult result, const xerror *error, ptr data);
} xnetstreamevents;

/* An event table with one owned data reference: Drop(data) runs on the
 * worker after the callback stack that retired the binding has returned. */
typedef struct xnetstreameventsownershipv1 {
    size_t size;
    xnetstreamevents Events;
    void (*Drop)(ptr data);
    const tuzownershipops *Ops;
} xnetstreameventsownershipv1;

typedef struct xnetstreamstats {
    xnetstreamstate State;
    uint64_t ReceivedBytes;
    uint64_t SentBytes;
    uint64_t ReadEvents;   /* receives that added bytes */
    uint64_t WriteEvents;  /* send completions with progress */
    uint64_t SendRejected; /* sends refused for budget */
    size_t BufferedBytes;
    size_t QueuedBytes;
    size_t PeakQueuedBytes;
    bool ReadPaused;
    bool ReadBlocked;
    bool ReadEnded;
    bool WriteEnded;
    bool WriteBackpressured;
} xnetstreamstats;

void tuzNetStreamConfigInit(xnetstreamconfig *config);
bool tuzNetStreamConfigValid(const xnetstreamconfig *config);

/* Dials one numeric address; a NULL config means the defaults. Events and
 * data are in place before anything runs. A close before the connect
 * completed discards whatever was sent meanwhile: Close reports CANCELLED
 * and no Open is delivered. */
xnetstream *tuzNetStreamConnect(xnetengine *engine, const xnetaddr *remote, uint32_t affinity,
                                const xnetstreamconfig *config, const xnetstreamevents *events,
                                ptr data);
/* Success consumes the one data reference; failure consumes none. */
xnetstream *tuzNetStreamConnectOwnedV1(xnetengine *engine, const xnetaddr *remote, uint32_t affinity,
                                       const xnetstreamconfig *config, ptr data,
                                       const xnetstreameventsownershipv1 *policy);

/* References: Destroy drops one and never closes. */
xnetstream *tuzNetStreamRef(xnetstream *stream);
void tuzNetStreamDestroy(xnetstream *stream);
/* Until CLOSED with only the caller's reference left; never on a worker. */
xwaitresult tuzNetStreamWaitRetired(xnetstream *stream, int64_t timeoutMs);

xnetstreamstate tuzNetStreamState(const xnetstream *stream);
xnetworker *tuzNetStreamWorker(const xnetstream *stream);
/* Borrowed, on the stream's worker only; neither close it nor do I/O on it. */
xnetsocket *tuzNetStreamSocket(xnetstream *stream);
bool tuzNetStreamLocal(const xnetstream *stream, xnetaddr *address);
bool tuzNetStreamRemote(const xnetstream *stream, xnetaddr *address);
/* The close error once CLOSED (NULL after a clean close). */
const xerror *tuzNetStreamError(const xnetstream *stream);
bool tuzNetStreamStats(const xnetstream *stream, xnetstreamstats *stats);

/* On the worker, OPEN streams only; NULL events clears every slot. */
bool tuzNetStreamSetEvents(xnetstream *stream, const xnetstreamevents *events, ptr data);
bool tuzNetStreamSetEventsOwnedV1(xnetstream *stream, ptr data,
                                  const xnetstreameventsownershipv1 *policy);
bool tuzNetStreamSetData(xnetstream *stream, ptr data);
ptr tuzNetStreamData(const xnetstream *stream);

/* Reading. Buffer, Read and Consume run on the worker only. */
size_t tuzNetStreamAvailable(const xnetstream *stream);
const xnetbuf *tuzNetStreamBuffer(xnetstream *stream);
size_t tuzNetStreamRead(xnetstream *stream, void *output, size_t size);
size_t tuzNetStreamConsume(xnetstream *stream, size_t size);
void tuzNetStreamPause(xnetstream *stream);
bool tuzNetStreamResume(xnetstream *stream);

/* Sending, from any thread; all or nothing. A send larger than WriteLimit
 * can never fit and fails with RANGE instead of answering AGAIN. */
size_t tuzNetStreamPending(const xnetstream *stream);
size_t tuzNetStreamWritable(const xnetstream *stream);
size_t tuzNetStreamWriteLimit(const xnetstream *stream);
xnetresult tuzNetStreamSend(xnetstream *stream, const void *data, size_t size);
xnetresult tuzNetStreamSendVec(xnetstream *stream, const xnetspan *spans, size_t count);
/* release(context, data, size) runs once on the worker after the bytes left
 * the queue or the stream dropped them. */
xnetresult tuzNetStreamSendRef(xnetstream *stream, const void *data, size_t size,
                               xnetreleaseproc release, ptr context);
xnetresult tuzNetStreamSendRefs(xnetstream *stream, const xnetref *refs, size_t count);
/* data from tuzMalloc, freed with tuzFree once sent. */
xnetresult tuzNetStreamSendTake(xnetstream *stream, ptr data, size_t size);
xnetresult tuzNetStreamSendBytes(xnetstream *stream, const xnetbytes *bytes, size_t offset,
                                 size_t size);
xnetresult tuzNetStreamSendBytesVec(xnetstream *stream, const xnetbytesref *refs, size_t count);
/* Moves the whole chain; on anything but OK the chain is left as it was. */
xnetresult tuzNetStreamSendBuffer(xnetstream *stream, xnetbuf *buffer);
/* A range of a readable file through the kernel; the caller may close its
 * file at once. Needs a port with XNET_PORT_CAP_SEND_FILE. */
xnetresult tuzNetStreamSendFile(xnetstream *stream, xfile *file, uint64_t offset, size_t size);

/* Requests carried to the worker; their effects (Close included) come later. */
bool tuzNetStreamShutdownWrite(xnetstream *stream);
bool tuzNetStreamClose(xnetstream *stream);
bool tuzNetStreamAbort(xnetstream *stream);

/* Level conditions a future can wait for; a wait made while its condition
 * already holds settles at the stream's next evaluation. */
typedef enum xnetstreamwait {
    XNET_STREAM_WAIT_OPEN = 0,  /* the stream is OPEN */
    XNET_STREAM_WAIT_READ = 1,  /* at least one byte buffered */
    XNET_STREAM_WAIT_WRITE = 2, /* sends would be taken without back-pressure */
    XNET_STREAM_WAIT_DRAIN = 3, /* nothing left to send */
    XNET_STREAM_WAIT_CLOSE = 4  /* CLOSED after a clean close */
} xnetstreamwait;

/* Pull mode: futures settled on the stream's worker. A condition that can no
 * longer hold ends the future: CANCELLED after an abort, FAILED with the
 * stream's error (or a TIMEOUT or IO error of its own), CLOSED otherwise.
 * Read waits and receives need a stream without a Read callback. */
xfuture *tuzNetStreamWaitAsync(xnetstream *stream, xnetstreamwait wait);
/* At least minimum bytes buffered, none consumed; 0 only reaches the worker. */
xfuture *tuzNetStreamWaitAvailableAsync(xnetstream *stream, size_t minimum);
/* Resolves with an xnetbytes block of up to maximum buffered bytes (0: all of
 * them), consumed from the stream; the future owns the block and lends it. */
xfuture *tuzNetStreamRecvAsync(xnetstream *stream, size_t maximum);
/* Blocking twins; never on the stream's own worker. timeoutMs -1 waits
 * without deadline; cancel may be NULL. Recv returns one caller reference. */
bool tuzNetStreamWait(xnetstream *stream, xnetstreamwait wait, int64_t timeoutMs, xcancel *cancel);
bool tuzNetStreamWaitAvailable(xnetstream *stream, size_t minimum, int64_t timeoutMs, xcancel *cancel);
xnetbytes *tuzNetStreamRecv(xnetstream *stream, size_t maximum, int64_t timeoutMs, xcancel *cancel);

/* Descriptors the stream futures are bound with, for the ownership checker. */
const xfutureproducerownershipv1 *tuzNetTcpFutureProducerPolicyV1Get(void);
const xcancelwatchownershipv1 *tuzNetTcpFutureCancelPolicyV1Get(void);
const xfuturepayloadownershipv1 *tuzNetTcpFutureBytesPayloadPolicyV1Get(void);
const xfuturepayloadownershipv1 *tuzNetTcpFutureStreamPayloadPolicyV1Get(void);
const tuzownershipquiescencev1 *tuzNetTcpFutureOwnershipQuiescenceV1Get(void);
/* The adapter of a stream future's producer reference, NULL for others. */
const tuzownershipadapterv1 *tuzNetTcpFutureOwnershipAdapterV1(tuzownershipref ref);

/* The ownership checker's view of a stream. */
tuzownershipref tuzNetStreamOwnership(const xnetstream *stream);
const tuzownershipadapterv1 *tuzNetStreamOwnershipAdapterV1(
    tuzownershipref ref, const tuzownershippreparationv1 **preparation);
const tuzownershipadapterv1 *tuzNetStreamOwnershipAdapterV2(
    tuzownershipref ref, const xnetstreameventsownershipv1 *const *policies, size_t count,
    const tuzownershippreparationv1 **preparation);
const xnetruntimeownershipv1 *tuzNetStreamRuntimeOwnershipV1Get(void);
const tuzownershipquiescencev1 *tuzNetStreamOwnershipQuiescenceV1Get(void);
/* Whether native work or engine activity of the stream is in flight. */
bool tuzNetStreamBusy(const xnetstream *stream);
/* Posts the retirement abort to the worker at most once. */
bool tuzNetStreamSchedule(xnetstream *stream);

/* ---- Listener --------------------------------------------------------- */

/* One bound, listening address on one worker. Accepted connections become
 * OPEN streams on the worker the distribution picks and are handed over
 * through Accept (push) or a bounded queue read by the pull calls. */
typedef struct xnetlistener xnetlistener;

typedef enum xnetacceptdistribution {
    XNET_ACCEPT_ROUND_ROBIN = 0, /* rotate over all workers */
    XNET_ACCEPT_LOCAL = 1        /* keep on the listener's worker */
} xnetacceptdistribution;

typedef enum xnetlistenerstate {
    XNET_LISTENER_OPEN = 0,
    XNET_LISTENER_CLOSING = 1,
    XNET_LISTENER_CLOSED = 2
} xnetlistenerstate;

typedef struct xnetlistenconfig {
    xnetaddr Address;          /* IPv4 any, port 0: the system picks a port */
    xnetstreamconfig Stream;   /* every accepted stream */
    uint64_t Affinity;         /* listener worker; first round-robin position */
    uint32_t AcceptConcurrency; /* 16: accepts outstanding, 1 .. 1024 */
    uint32_t AcceptQueueLimit; /* 256: pull mode, streams waiting to be taken */
    int Backlog;               /* 256 */
    xnetacceptdistribution Distribution;
    bool ReuseAddress;         /* false */
    bool ReusePort;            /* false */
    bool ExclusiveAddress;     /* true; excludes both reuse flags */
    bool IPv6Only;             /* false */
} xnetlistenconfig;

/* Accept runs on the accepted stream's worker (several at once on different
 * workers): true takes over one stream reference, false rejects the
 * connection at once. Error (borrowed) and Close (once, last) run on the
 * listener's worker. */
typedef struct xnetlistenerevents {
    bool (*Accept)(xnetlistener *listener, xnetstream *stream, ptr data);
    void (*Error)(xnetlistener *listener, const xerror *error, ptr data);
    void (*Close)(xnetlistener *listener, ptr data);
} xnetlistenerevents;

typedef struct xnetlistenereventsownershipv1 {
    size_t size; /* 48 */
    xnetlistenerevents Events;
    void (*Drop)(ptr data);
    const tuzownershipops *Ops;
} xnetlistenereventsownershipv1;

typedef struct xnetlistenerstats {
    xnetlistenerstate State;
    uint64_t Accepted;
    uint64_t Rejected;
    uint64_t Errors;
    uint32_t ActiveAccepts;    /* accepts outstanding */
    uint32_t ActiveDispatches; /* connections travelling to their worker */
    uint32_t QueuedAccepts;
    uint32_t PeakQueuedAccepts;
    uint32_t AcceptWaiters;
} xnetlistenerstats;

void tuzNetListenConfigInit(xnetlistenconfig *config);
bool tuzNetListenConfigValid(const xnetlistenconfig *config);

/* Binds and listens before returning; accepting starts on the worker. A NULL
 * config means the defaults. Accepted streams get a copy of streamEvents and
 * NULL data. */
xnetlistener *tuzNetListen(xnetengine *engine, const xnetlistenconfig *config,
                           const xnetlistenerevents *events, const xnetstreamevents *streamEvents,
                           ptr data);
/* Success consumes the one data reference; accepted streams have no events. */
xnetlistener *tuzNetListenOwnedV1(xnetengine *engine, const xnetlistenconfig *config, ptr data,
                                  const xnetlistenereventsownershipv1 *policy);

/* Pull mode. Accept never blocks: the oldest queued stream (the caller's
 * reference) or NULL without an error. The future's value is a stream held
 * by the future. AcceptWait refuses the listener's own worker. */
xnetstream *tuzNetListenerAccept(xnetlistener *listener);
xfuture *tuzNetListenerAcceptAsync(xnetlistener *listener);
xnetstream *tuzNetListenerAcceptWait(xnetlistener *listener, int64_t timeoutMs, xcancel *cancel);

/* OPEN to CLOSING; Close follows on the worker. Accepted streams stay. */
bool tuzNetListenerClose(xnetlistener *listener);
xnetlistener *tuzNetListenerRef(xnetlistener *listener);
void tuzNetListenerDestroy(xnetlistener *listener);
xnetlistenerstate tuzNetListenerState(const xnetlistener *listener);
xnetworker *tuzNetListenerWorker(const xnetlistener *listener);
ptr tuzNetListenerData(const xnetlistener *listener);
bool tuzNetListenerLocal(const xnetlistener *listener, xnetaddr *address);
bool tuzNetListenerStats(const xnetlistener *listener, xnetlistenerstats *stats);

tuzownershipref tuzNetListenerOwnership(const xnetlistener *listener);
const tuzownershipadapterv1 *tuzNetListenerOwnershipAdapterV1(
    tuzownershipref ref, const tuzownershippreparationv1 **preparation);
const tuzownershipadapterv1 *tuzNetListenerOwnershipAdapterV2(
    tuzownershipref ref, const xnetlistenereventsownershipv1 *const *policies, size_t count,
    const tuzownershippreparationv1 **preparation);
const xnetruntimeownershipv1 *tuzNetListenerRuntimeOwnershipV1Get(void);
const tuzownershipquiescencev1 *tuzNetListenerOwnershipQuiescenceV1Get(void);

/* ---- Dialling a host with address racing ---------------------------------- */

/* Turns a host and port (through a resolver) or a resolved address list
 * into one connected stream: candidates alternate between the two address
 * families, each further attempt starts FallbackDelay after the previous one
 * while earlier ones are still pending (at once when one fails), the first
 * to connect wins and the others are aborted. Done runs exactly once, on the
 * dial's worker, never inside the creating call. */
typedef struct xnetdial xnetdial;

typedef struct xnetdialconfig {
    xnetstreamconfig Stream; /* every attempt; its ConnectTimeout bounds each one */
    xnetfamily Family;       /* 0; 4 or 6 keeps only that family */
    uint64_t Affinity;       /* the dial's worker: Affinity % worker count */
    int64_t Timeout;         /* 30000 ms over the whole dial; 0 and -1: none */
    int64_t FallbackDelay;   /* 250 ms; 0 starts every candidate at once */
    uint32_t MaxAttempts;    /* 8; 1..64 addresses tried */
} xnetdialconfig;

typedef enum xnetdialstate {
    XNET_DIAL_RESOLVING = 0,
    XNET_DIAL_CONNECTING = 1,
    XNET_DIAL_CONNECTED = 2,
    XNET_DIAL_FAILED = 3,
    XNET_DIAL_CANCELLED = 4
} xnetdialstate;

typedef struct xnetdialstats {
    xnetdialstate State;
    uint32_t Addresses; /* candidates built */
    uint32_t AttemptsStarted;
    uint32_t AttemptsFailed;
    uint32_t ActiveAttempts;
    uint32_t PeakAttempts;
    size_t WinnerIndex; /* valid with HasWinner */
    bool HasWinner;     /* only in CONNECTED */
} xnetdialstats;

/* OK comes with the stream, whose reference passes to the callee; ERROR,
 * TIMEOUT and CANCELLED with a borrowed error. */
typedef void (*xnetdialproc)(xnetdial *dial, xnetresult result, xnetstream *stream, const xerror *error,
                             ptr data);

typedef struct xnetdialownershipv1 {
    size_t size; /* 32 */
    xnetdialproc Done;
    void (*Drop)(ptr data);
    const tuzownershipops *Ops;
} xnetdialownershipv1;

void tuzNetDialConfigInit(xnetdialconfig *config);
bool tuzNetDialConfigValid(const xnetdialconfig *config);
/* Events and data go to the winning stream before any event of it runs. A
 * caller on another thread may see Done run before the call returns. */
xnetdial *tuzNetDial(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                     const xnetdialconfig *config, const xnetstreamevents *events, ptr streamData,
                     xnetdialproc done, ptr doneData);
xnetdial *tuzNetDialOwnedV1(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                            const xnetdialconfig *config, const xnetstreamevents *events, ptr streamData,
                            ptr doneData, const xnetdialownershipv1 *policy);
/* Every entry of the eligible family must carry a non-zero port. */
xnetdial *tuzNetDialAddresses(xnetengine *engine, xnetaddrlist *addresses, const xnetdialconfig *config,
                              const xnetstreamevents *events, ptr streamData, xnetdialproc done,
                              ptr doneData);
xnetdial *tuzNetDialAddressesOwnedV1(xnetengine *engine, xnetaddrlist *addresses,
                                     const xnetdialconfig *config, const xnetstreamevents *events,
                                     ptr streamData, ptr doneData, const xnetdialownershipv1 *policy);

xnetdial *tuzNetDialRef(xnetdial *dial);
void tuzNetDialDestroy(xnetdial *dial);
/* True guarantees the result CANCELLED; false without an error when the
 * dial was already decided. */
bool tuzNetDialCancel(xnetdial *dial);
xnetdialstate tuzNetDialState(const xnetdial *dial);
const xerror *tuzNetDialError(const xnetdial *dial);
bool tuzNetDialStats(const xnetdial *dial, xnetdialstats *stats);

/* Futures resolving with the connected stream, which the future holds;
 * cancelling one cancels the dial and settles with its real completion. */
xfuture *tuzNetDialAsync(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                         const xnetdialconfig *config, const xnetstreamevents *events, ptr streamData);
xfuture *tuzNetDialAddressesAsync(xnetengine *engine, xnetaddrlist *addresses, const xnetdialconfig *config,
                                  const xnetstreamevents *events, ptr streamData);
/* Blocking dial; never on a worker of the engine. timeoutMs -1 waits without
 * deadline; cancel may be NULL. Returns a new stream reference. */
xnetstream *tuzNetConnect(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                          const xnetdialconfig *config, const xnetstreamevents *events, ptr streamData,
                          int64_t timeoutMs, xcancel *cancel);
/* The same with an absolute deadline of the wait clock (__tuzWaitAfter). */
xnetstream *tuzNetConnectWait(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                              const xnetdialconfig *config, const xnetstreamevents *events, ptr streamData,
                              double deadline, xcancel *cancel);

/* The ownership checker's view of a dial. */
tuzownershipref tuzNetDialOwnership(const xnetdial *dial);
const tuzownershipadapterv1 *tuzNetDialOwnershipAdapterV1(tuzownershipref ref,
                                                          const xnetdialownershipv1 *const *policies,
                                                          size_t count);
const tuzownershipquiescencev1 *tuzNetDialOwnershipQuiescenceV1Get(void);
const xnetruntimeownershipv1 *tuzNetDialRuntimeOwnershipV1Get(void);
const xnetresolveownershipv1 *tuzNetDialResolverPolicyV1Get(void);
const xfutureproducerownershipv1 *tuzNetDialFutureProducerPolicyV1Get(void);
const xcancelwatchownershipv1 *tuzNetDialFutureCancelPolicyV1Get(void);
const xnetdialownershipv1 *tuzNetDialFutureDialPolicyV1Get(void);
const xfuturepayloadownershipv1 *tuzNetDialFuturePayloadPolicyV1Get(void);
const tuzownershipadapterv1 *tuzNetDialFutureOwnershipAdapterV1(tuzownershipref ref,
                                                                const tuzownershippreparationv1 **preparation);
const tuzownershipquiescencev1 *tuzNetDialFutureOwnershipQuiescenceV1Get(void);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_TCP */

#endif
