/* TLS streams: one TCP stream and one TLS session joined into one
 * reference-counted connection driven on the TCP stream's worker. Ciphertext
 * read from TCP feeds the session, plaintext it yields is published through
 * events, plaintext the application sends is sealed into records and queued
 * on TCP, and the authenticated close (close_notify both ways, then the TCP
 * close) runs under time limits. Every event runs on that worker, serially;
 * Close, Abort and the snapshots may be called from any thread. */
#ifndef TUZ_TLS_STREAM_H
#define TUZ_TLS_STREAM_H

#include <tuz/core.h>
#include <tuz/forward.h>
#include <tuz/future.h>
#include <tuz/net.h>
#include <tuz/proxy.h>
#include <tuz/tcp.h>
#include <tuz/tls.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_TLS_STREAM
#define TUZ_FEATURE_TLS_STREAM 1
#endif
#else
#if defined(TUZ_FEATURE_TLS_STREAM) && !defined(TUZ_FEATURE_TCP)
#error "TUZ_FEATURE_TLS_STREAM requires tcp"
#endif
#if defined(TUZ_FEATURE_TLS_STREAM) && !defined(TUZ_FEATURE_TLS)
#error "TUZ_FEATURE_TLS_STREAM requires tls"
#endif
#if defined(TUZ_FEATURE_TLS_STREAM) && !defined(TUZ_FEATURE_PROXY)
#error "TUZ_FEATURE_TLS_STREAM requires proxy"
#endif
#endif

#ifdef TUZ_FEATURE_TLS_STREAM

TUZ_BEGIN_DECLS

/* ---- Configuration, states and events ---- */

#define XTLS_STREAM_HANDSHAKE_TIMEOUT_DEFAULT 10000
#define XTLS_STREAM_CLOSE_TIMEOUT_DEFAULT 5000
#define XTLS_STREAM_ASYNC_BYTES_DEFAULT 1048576u
#define XTLS_STREAM_ASYNC_COUNT_DEFAULT 1024u
#define XTLS_STREAM_ASYNC_BATCH_DEFAULT 64u

/* Time-outs in milliseconds: 0 switches the timer off, -1 arms none (a
 * deadline that never comes); other negative values fail the stream when
 * the timer is armed. The asynchronous bounds must be non-zero. */
typedef struct xtlsstreamconfig {
    int64_t HandshakeTimeout; /* from TCP open to the session being ready */
    int64_t CloseTimeout;     /* from the start of the close (or a failure's flush) to the end */
    /* A close the application starts ends once its close_notify has left,
     * without the peer's answer (RFC 8446 6.1): TCP closes then, and the
     * stream ends CLOSED. Off by default: the close is authenticated both
     * ways. Either way a close does not wait for an answer while the
     * stream holds plaintext the application left unread: that peer is
     * sending, not reading. */
    bool CloseUnanswered;
    size_t AsyncBytesLimit;   /* payload bytes held by unfinished asynchronous operations */
    uint32_t AsyncCountLimit; /* unfinished asynchronous operations */
    uint32_t AsyncBatch;      /* operations completed in one worker pass */
} xtlsstreamconfig;

/* CLOSED: the authenticated close completed; FAILED keeps the root cause.
 * Both are final. */
typedef enum xtlsstreamstate {
    XTLS_STREAM_CONNECTING = 0,
    XTLS_STREAM_HANDSHAKE = 1,
    XTLS_STREAM_OPEN = 2,
    XTLS_STREAM_CLOSING = 3,
    XTLS_STREAM_CLOSED = 4,
    XTLS_STREAM_FAILED = 5
} xtlsstreamstate;

/* Each slot may be null; all run on the worker. Read lends the session's
 * plaintext chain for the call; End follows the peer's close_notify (on a
 * TLS 1.3 server the stream then stays open for sending until it is closed;
 * without an End slot it closes at once); Close (exactly once, last) lends
 * the error, null after a clean end; Ticket (clients only) follows new
 * resumption tickets. */
typedef struct xtlsstreamevents {
    void (*Open)(xtlsstream *stream, ptr data);
    void (*Read)(xtlsstream *stream, const xnetbuf *buffer, ptr data);
    void (*End)(xtlsstream *stream, ptr data);
    void (*Writable)(xtlsstream *stream, ptr data);
    void (*Drain)(xtlsstream *stream, ptr data);
    void (*Close)(xtlsstream *stream, xnetresult result, const xerror *error, ptr data);
    void (*Ticket)(xtlsstream *stream, ptr data);
} xtlsstreamevents;

/* The owner record of the owned forms. */
typedef struct xtlsstreamownershipv1 {
    size_t size;
    xtlsstreamevents Events;
    void (*Drop)(ptr data);
    const tuzownershipops *Ops;
} xtlsstreamownershipv1;

bool tuzTlsStreamConfigInit(xtlsstreamconfig *config);

/* ---- Streams ---- */

/* Every creation refuses a TCP WriteLimit below the session context's
 * SendLimit; a null config means the defaults. A null transport config of
 * Connect means the TCP defaults with a 2048-byte read size. */
xtlsstream *tuzTlsStreamConnect(xnetengine *engine, const xnetaddr *remote, uint32_t affinity,
                                const xnetstreamconfig *transport, const xtlsclientconfig *tls,
                                const xtlsstreamconfig *config, const xtlsstreamevents *events, ptr data);
/* A client session over a connected TCP stream, whose reference passes to
 * the stream on success. */
bool tuzTlsStreamClient(xnetstream *transport, const xtlsclientconfig *tls, const xtlsstreamconfig *config,
                        const xtlsstreamevents *events, ptr data, xtlsstream **out);
/* On the transport's worker: adopts an open, published TCP stream and a
 * session still in its handshake; on failure both stay the caller's,
 * exactly as they were. */
bool tuzTlsStreamAttach(xnetstream *transport, xtlssession *session, const xtlsstreamconfig *config,
                        const xtlsstreamevents *events, ptr data, xtlsstream **out);
/* Inside a TCP listener's Accept callback, whose result it should be. */
bool tuzTlsStreamAccept(xnetstream *transport, const xtlsserverconfig *tls, const xtlsstreamconfig *config,
                        const xtlsstreamevents *events, ptr data, xtlsstream **out);

/* References: Destroy drops one and never closes. */
xtlsstream *tuzTlsStreamRef(xtlsstream *stream);
void tuzTlsStreamDestroy(xtlsstream *stream);

/* Snapshots from any thread. Error lends the root cause while FAILED only;
 * Transport is borrowed (never drive its I/O); Pending adds the TCP
 * stream's queued bytes to the session's ciphertext. */
xtlsstreamstate tuzTlsStreamState(const xtlsstream *stream);
const xerror *tuzTlsStreamError(const xtlsstream *stream);
ptr tuzTlsStreamData(const xtlsstream *stream);
xnetstream *tuzTlsStreamTransport(const xtlsstream *stream);
size_t tuzTlsStreamAvailable(const xtlsstream *stream);
size_t tuzTlsStreamPending(const xtlsstream *stream);
/* On the worker: the session, borrowed. */
xtlssession *tuzTlsStreamSession(xtlsstream *stream);

/* On the worker, OPEN streams once Open is reached (from Open itself too);
 * null events clears every slot. Buffered plaintext is not replayed. */
bool tuzTlsStreamSetEvents(xtlsstream *stream, const xtlsstreamevents *events, ptr data);

/* ---- Data ---- */

/* On the worker. The chain is borrowed until the plaintext next changes. */
const xnetbuf *tuzTlsStreamBuffer(xtlsstream *stream);
bool tuzTlsStreamPullup(xtlsstream *stream, size_t size, xnetspan *span);
xtlsresult tuzTlsStreamRead(xtlsstream *stream, void *output, size_t capacity, size_t *read);
bool tuzTlsStreamConsume(xtlsstream *stream, size_t size);
bool tuzTlsStreamReadMore(xtlsstream *stream);
xtlsresult tuzTlsStreamSend(xtlsstream *stream, const void *data, size_t size, size_t *written);
xtlsresult tuzTlsStreamSendVec(xtlsstream *stream, const xnetspan *spans, size_t count, size_t *written);
xtlsresult tuzTlsStreamFlush(xtlsstream *stream);
bool tuzTlsStreamSendBound(xtlsstream *stream, size_t size, size_t *bound);

/* Any thread. */
bool tuzTlsStreamClose(xtlsstream *stream);
bool tuzTlsStreamAbort(xtlsstream *stream);

/* ---- Asynchronous operations ---- */

/* Level conditions a wait future resolves on. */
typedef enum xtlsstreamwait {
    XTLS_STREAM_WAIT_OPEN = 0,  /* OPEN, no close or abort requested */
    XTLS_STREAM_WAIT_READ = 1,  /* plaintext available (pull mode) */
    XTLS_STREAM_WAIT_WRITE = 2, /* no send queued and room in the session */
    XTLS_STREAM_WAIT_DRAIN = 3, /* no send queued and nothing pending */
    XTLS_STREAM_WAIT_END = 4,   /* the peer's close_notify delivered as End */
    XTLS_STREAM_WAIT_CLOSE = 5  /* resolves on a clean Close */
} xtlsstreamwait;

/* Futures any thread may start, settled on the stream's worker in FIFO
 * order. Sends copy the plaintext and resolve once the session accepted all
 * of it (await DRAIN for the wire); receives (pull mode: no Read callback)
 * resolve with an owned xnetbytes of at most max bytes (0: all available).
 * Once the stream ended, operations settle at once: cancelled after an
 * abort, rejected with the stream's error after a failure, else closed. */
xfuture *tuzTlsStreamSendAsync(xtlsstream *stream, const void *data, size_t size);
xfuture *tuzTlsStreamSendVecAsync(xtlsstream *stream, const xnetspan *spans, size_t count);
xfuture *tuzTlsStreamRecvAsync(xtlsstream *stream, size_t max);
xfuture *tuzTlsStreamWaitAsync(xtlsstream *stream, xtlsstreamwait wait);
/* Snapshots: payload bytes and operations not yet settled (0 for null). */
size_t tuzTlsStreamAsyncBytes(const xtlsstream *stream);
uint32_t tuzTlsStreamAsyncCount(const xtlsstream *stream);

/* The futures' ownership descriptors; receives resolve through the bytes
 * payload policy. */
const tuzownershipquiescencev1 *tuzTlsStreamFutureOwnershipQuiescenceV1Get(void);
const tuzownershipadapterv1 *tuzTlsStreamFutureOwnershipAdapterV1(tuzownershipref ref,
                                                                 const tuzownershippreparationv1 **preparation);
const xfutureproducerownershipv1 *tuzTlsStreamFutureProducerPolicyV1Get(void);
const xcancelwatchownershipv1 *tuzTlsStreamFutureCancelPolicyV1Get(void);
const xfuturepayloadownershipv1 *tuzTlsStreamFutureBytesPayloadPolicyV1Get(void);

/* ---- Ownership ---- */

/* Owned forms: the events come from the owner record, which must stay
 * resident while the stream lives. The record is checked first (preset
 * "invalid argument"); success consumes one reference of data, dropped
 * through the record's Drop with the stream's last reference; failure
 * consumes none and calls nothing. */
xtlsstream *tuzTlsStreamConnectOwnedV1(xnetengine *engine, const xnetaddr *remote, uint32_t affinity,
                                       const xnetstreamconfig *transport, const struct xtlsclientconfig *tls,
                                       const xtlsstreamconfig *config, ptr data, const xtlsstreamownershipv1 *policy);
bool tuzTlsStreamClientOwnedV1(xnetstream *transport, const struct xtlsclientconfig *tls,
                               const xtlsstreamconfig *config, ptr data, const xtlsstreamownershipv1 *policy,
                               xtlsstream **out);
bool tuzTlsStreamAttachOwnedV1(xnetstream *transport, xtlssession *session, const xtlsstreamconfig *config,
                               ptr data, const xtlsstreamownershipv1 *policy, xtlsstream **out);
bool tuzTlsStreamAcceptOwnedV1(xnetstream *transport, const xtlsserverconfig *tls, const xtlsstreamconfig *config,
                               ptr data, const xtlsstreamownershipv1 *policy, xtlsstream **out);
/* Once per owned stream, on its worker, while OPEN after Open with no
 * callback, drive, send, ReadMore or pull receive in progress: a second
 * owner's events and data replace the first's, whose record and data stay
 * until the last reference. */
bool tuzTlsStreamBindEventsOwnedV1(xtlsstream *stream, ptr data, const xtlsstreamownershipv1 *policy);

/* The ownership checker's view of a stream. Only owned streams whose
 * records a plan lists are admitted; their preparation shuts the TCP stream
 * down. The runtime descriptor is the stream's engine slot, the transport
 * descriptor the event record the stream binds on its TCP stream. */
tuzownershipref tuzTlsStreamOwnership(const xtlsstream *stream);
const tuzownershipquiescencev1 *tuzTlsStreamOwnershipQuiescenceV1Get(void);
const tuzownershipadapterv1 *tuzTlsStreamOwnershipAdapterV1(tuzownershipref ref,
                                                           const xtlsstreamownershipv1 *const *policies, size_t count,
                                                           const tuzownershippreparationv1 **preparation);
const xnetruntimeownershipv1 *tuzTlsStreamRuntimeOwnershipV1Get(void);
const xnetstreameventsownershipv1 *tuzTlsStreamTransportOwnershipV1Get(void);

/* ---- Listeners ---- */

/* A TCP listener whose connections become TLS server streams, published
 * only once their handshake finished: to Accept (push) or to a bounded
 * queue read by the pull calls. Handshakes in progress are bounded before
 * any TLS session is allocated: at the bound, further connections wait in
 * the listen backlog (never reset). A handshake must bring its ClientHello
 * within HelloTimeout of its accept, and while the bound is reached the
 * handshakes that have not sent a byte for half of that are dropped, the
 * oldest first, so that silent connections cannot hold every slot. A
 * client's bytes still waiting for a busy worker count as sent.
 * Closing the listener never closes streams already published. */
typedef struct xtlslistener xtlslistener;

#define XTLS_LISTENER_ACCEPT_QUEUE_DEFAULT 1024u
#define XTLS_LISTENER_HANDSHAKE_DEFAULT 128u
#define XTLS_LISTENER_HELLO_TIMEOUT_DEFAULT 2000

/* Listen binds and configures the accepted TCP streams; Tls's context and
 * identity are retained and its protocol list copied, the selector's and
 * resume lookup's contexts stay the caller's until the Close event has
 * returned. */
typedef struct xtlslistenerconfig {
    xnetlistenconfig Listen;
    xtlsserverconfig Tls;
    xtlsstreamconfig Stream;
    uint32_t AcceptQueueLimit; /* handshaken streams waiting for a pull */
    uint32_t HandshakeLimit;   /* concurrent handshakes */
    int64_t HelloTimeout;      /* ms from the accept to the ClientHello; 0: none */
} xtlslistenerconfig;

typedef enum xtlslistenerstate {
    XTLS_LISTENER_OPEN = 0,
    XTLS_LISTENER_CLOSING = 1,
    XTLS_LISTENER_CLOSED = 2
} xtlslistenerstate;

/* Accept runs on the stream's worker (several at once): true takes over one
 * stream reference, false aborts the stream. HandshakeError reports one
 * connection's failure (borrowed), Error a TCP listener error; Close comes
 * once, last. */
typedef struct xtlslistenerevents {
    bool (*Accept)(xtlslistener *listener, xtlsstream *stream, ptr data);
    void (*HandshakeError)(xtlslistener *listener, const xerror *error, ptr data);
    void (*Error)(xtlslistener *listener, const xerror *error, ptr data);
    void (*Close)(xtlslistener *listener, ptr data);
} xtlslistenerevents;

/* The totals stay readable after close. */
typedef struct xtlslistenerstats {
    xtlslistenerstate State;
    uint64_t Handshakes;      /* connections admitted to a handshake */
    uint64_t Accepted;        /* handed to Accept (true), a future or the queue */
    uint64_t Rejected;        /* ended before publication */
    uint64_t HandshakeErrors;
    uint64_t Dropped;         /* no ClientHello in time, or made room at the bound */
    uint32_t ActiveHandshakes;
    uint32_t PeakHandshakes;
    uint32_t QueuedAccepts;
    uint32_t PeakQueuedAccepts;
    uint32_t AcceptWaiters;
} xtlslistenerstats;

/* The owner record of the owned form: both event tables. */
typedef struct xtlslistenerownershipv1 {
    size_t size;
    xtlslistenerevents Events;
    xtlsstreamevents StreamEvents;
    void (*Drop)(ptr data);
    const tuzownershipops *Ops;
} xtlslistenerownershipv1;

bool tuzTlsListenerConfigInit(xtlslistenerconfig *config);

/* Binds synchronously; accepting runs on the engine. events may be null
 * (pull without callbacks); every published stream gets streamEvents and
 * data. */
xtlslistener *tuzTlsListenerStart(xnetengine *engine, const xtlslistenerconfig *config,
                                  const xtlslistenerevents *events, const xtlsstreamevents *streamEvents, ptr data);
/* Success consumes one reference of data, dropped through the record's Drop
 * with the listener's last reference. */
xtlslistener *tuzTlsListenerStartOwnedV1(xnetengine *engine, const xtlslistenerconfig *config, ptr data,
                                         const xtlslistenerownershipv1 *policy);

/* References: Destroy drops one and never closes. */
xtlslistener *tuzTlsListenerRef(xtlslistener *listener);
void tuzTlsListenerDestroy(xtlslistener *listener);

/* Pull mode, any thread. Accept never blocks (null without an error when
 * nothing is queued); the future's value is a stream the future holds;
 * AcceptWait refuses the engine's workers. */
xtlsstream *tuzTlsListenerAccept(xtlslistener *listener);
xfuture *tuzTlsListenerAcceptAsync(xtlslistener *listener);
xtlsstream *tuzTlsListenerAcceptWait(xtlslistener *listener, int64_t timeoutMs, xcancel *cancel);

/* Any thread: stops accepting, aborts handshakes and queued streams, closes
 * waiting futures; Close follows. */
bool tuzTlsListenerClose(xtlslistener *listener);
xtlslistenerstate tuzTlsListenerState(const xtlslistener *listener);
bool tuzTlsListenerLocal(const xtlslistener *listener, xnetaddr *address);
ptr tuzTlsListenerData(const xtlslistener *listener);
bool tuzTlsListenerStats(const xtlslistener *listener, xtlslistenerstats *stats);

/* The ownership checker's view of a listener, of the records of its
 * connections and of its accept futures. Only owned listeners whose record
 * a plan lists are admitted; preparation stops admissions and closes the
 * TCP listener. The stream records are those accepted streams are owned
 * with in pull and push mode. */
tuzownershipref tuzTlsListenerOwnership(const xtlslistener *listener);
const tuzownershipquiescencev1 *tuzTlsListenerOwnershipQuiescenceV1Get(void);
const tuzownershipquiescencev1 *tuzTlsListenerStreamRecordOwnershipQuiescenceV1Get(void);
const tuzownershipadapterv1 *tuzTlsListenerOwnershipAdapterV1(tuzownershipref ref,
                                                             const xtlslistenerownershipv1 *const *policies,
                                                             size_t count,
                                                             const tuzownershippreparationv1 **preparation);
const tuzownershipadapterv1 *tuzTlsListenerStreamRecordOwnershipAdapterV1(
    tuzownershipref ref, const tuzownershippreparationv1 **preparation);
const xnetruntimeownershipv1 *tuzTlsListenerRuntimeOwnershipV1Get(void);
const xnetlistenereventsownershipv1 *tuzTlsListenerTransportOwnershipV1Get(void);
const xtlsstreamownershipv1 *tuzTlsListenerStreamOwnershipV1Get(void);
const xtlsstreamownershipv1 *tuzTlsListenerStreamPushOwnershipV1Get(void);
const tuzownershipquiescencev1 *tuzTlsListenerFutureOwnershipQuiescenceV1Get(void);
const tuzownershipadapterv1 *tuzTlsListenerFutureOwnershipAdapterV1(tuzownershipref ref,
                                                                   const tuzownershippreparationv1 **preparation);
const xfutureproducerownershipv1 *tuzTlsListenerFutureProducerPolicyV1Get(void);
const xcancelwatchownershipv1 *tuzTlsListenerFutureCancelPolicyV1Get(void);
const xfuturepayloadownershipv1 *tuzTlsListenerFutureStreamPayloadPolicyV1Get(void);

/* ---- Dials ---- */

/* A host name and port turned into an open, handshaken stream: resolution
 * and a race of TCP connects (or a tunnel through a proxy, with TLS end to
 * end to the real target), then the client handshake, under one optional
 * overall deadline and one cancellation. Done runs once, on the worker,
 * after the stream's Open. */
typedef struct xtlsdial xtlsdial;

typedef struct xtlsdialconfig {
    xnetdialconfig Transport;  /* resolution, racing, per-stage time-outs, TCP settings, worker */
    xtlsstreamconfig Stream;   /* the stream that is created */
    int64_t Timeout;           /* ms over DNS, TCP (or proxy) and TLS; 0 and -1: none */
    bool ServerNameFromHost;   /* an empty ServerName becomes the host (no SNI for an IP literal) */
} xtlsdialconfig;

typedef enum xtlsdialstate {
    XTLS_DIAL_RESOLVING = 0,
    XTLS_DIAL_CONNECTING = 1,
    XTLS_DIAL_HANDSHAKE = 2,
    XTLS_DIAL_CONNECTED = 3,
    XTLS_DIAL_FAILED = 4,
    XTLS_DIAL_CANCELLED = 5
} xtlsdialstate;

/* OK passes one stream reference to the callee; a failure comes with a
 * null stream and a borrowed error. */
typedef void (*xtlsdialproc)(xtlsdial *dial, xnetresult result, xtlsstream *stream, const xerror *error,
                             ptr data);

/* The owner record of the owned dials; Done is required. */
typedef struct xtlsdialownershipv1 {
    size_t size;
    xtlsstreamevents StreamEvents;
    xtlsdialproc Done;
    void (*Drop)(ptr data);
    const tuzownershipops *Ops;
} xtlsdialownershipv1;

/* Transport and Stream at their defaults, ServerNameFromHost true, Timeout 0. */
bool tuzTlsDialConfigInit(xtlsdialconfig *config);
/* Null tls or config means the defaults; the stream events and data become
 * the delivered stream's. Null with the error current when the dial cannot
 * start, and then nothing was called. */
xtlsdial *tuzTlsDial(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                     const xtlsclientconfig *tls, const xtlsdialconfig *config, const xtlsstreamevents *streamEvents,
                     ptr streamData, xtlsdialproc done, ptr doneData);
/* The proxy is borrowed during the call. */
xtlsdial *tuzTlsDialProxy(xnetengine *engine, xnetresolver *resolver, xnetproxy *proxy, cstr host, uint16_t port,
                          const xtlsclientconfig *tls, const xtlsdialconfig *config,
                          const xtlsstreamevents *streamEvents, ptr streamData, xtlsdialproc done, ptr doneData);
/* Owned forms: the record supplies the events and Done, which receive data;
 * success consumes one reference of data. */
xtlsdial *tuzTlsDialOwnedV1(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                            const xtlsclientconfig *tls, const xtlsdialconfig *config, ptr data,
                            const xtlsdialownershipv1 *policy);
xtlsdial *tuzTlsDialProxyOwnedV1(xnetengine *engine, xnetresolver *resolver, xnetproxy *proxy, cstr host,
                                 uint16_t port, const xtlsclientconfig *tls, const xtlsdialconfig *config, ptr data,
                                 const xtlsdialownershipv1 *policy);

/* Futures resolving with the stream (which the future holds) after its
 * Open; cancelling one cancels the dial's current stage. */
xfuture *tuzTlsDialAsync(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                         const xtlsclientconfig *tls, const xtlsdialconfig *config,
                         const xtlsstreamevents *streamEvents, ptr streamData);
xfuture *tuzTlsDialAsyncOwnedV1(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                                const xtlsclientconfig *tls, const xtlsdialconfig *config, ptr data,
                                const xtlsstreamownershipv1 *policy);
xfuture *tuzTlsDialProxyAsyncOwnedV1(xnetengine *engine, xnetresolver *resolver, xnetproxy *proxy, cstr host,
                                     uint16_t port, const xtlsclientconfig *tls, const xtlsdialconfig *config,
                                     ptr data, const xtlsstreamownershipv1 *policy);

/* Any thread. Cancel's true guarantees the dial will not succeed. State is
 * read from the transport before the handshake; Error lends the cause while
 * FAILED or CANCELLED; TransportStats copies the TCP dial's statistics (a
 * proxy dial's Transport member). */
xtlsdial *tuzTlsDialRef(xtlsdial *dial);
void tuzTlsDialDestroy(xtlsdial *dial);
bool tuzTlsDialCancel(xtlsdial *dial);
xtlsdialstate tuzTlsDialState(const xtlsdial *dial);
const xerror *tuzTlsDialError(const xtlsdial *dial);
bool tuzTlsDialTransportStats(const xtlsdial *dial, xnetdialstats *stats);

/* The ownership checker's view of dials and their futures. Only owned dials
 * whose record a plan lists are admitted; preparing one that still runs
 * cancels it. The stream records are those an owned dial installs (without
 * Read for callers whose events have none, with it otherwise); a future
 * form's context owns the caller's data. */
tuzownershipref tuzTlsDialOwnership(const xtlsdial *dial);
const tuzownershipquiescencev1 *tuzTlsDialOwnershipQuiescenceV1Get(void);
const tuzownershipadapterv1 *tuzTlsDialOwnershipAdapterV1(tuzownershipref ref,
                                                         const xtlsdialownershipv1 *const *policies, size_t count,
                                                         const tuzownershippreparationv1 **preparation);
const xnetruntimeownershipv1 *tuzTlsDialRuntimeOwnershipV1Get(void);
const xnettimerownershipv1 *tuzTlsDialTimerOwnershipV1Get(void);
const xnetdialownershipv1 *tuzTlsDialTransportOwnershipV1Get(void);
const xnetproxydialownershipv1 *tuzTlsDialProxyTransportOwnershipV1Get(void);
const xtlsstreamownershipv1 *tuzTlsDialStreamOwnershipV1Get(void);
const xtlsstreamownershipv1 *tuzTlsDialStreamPushOwnershipV1Get(void);
const tuzownershipquiescencev1 *tuzTlsDialFutureOwnershipQuiescenceV1Get(void);
const tuzownershipquiescencev1 *tuzTlsDialFutureContextOwnershipQuiescenceV1Get(void);
const tuzownershipadapterv1 *tuzTlsDialFutureOwnershipAdapterV1(tuzownershipref ref,
                                                               const tuzownershippreparationv1 **preparation);
const tuzownershipadapterv1 *tuzTlsDialFutureContextOwnershipAdapterV1(
    tuzownershipref ref, const xtlsstreamownershipv1 *const *policies, size_t count,
    const tuzownershippreparationv1 **preparation);
const xtlsdialownershipv1 *tuzTlsDialFutureDialPolicyV1Get(void);
const xtlsdialownershipv1 *tuzTlsDialFutureDialPushPolicyV1Get(void);
const xfutureproducerownershipv1 *tuzTlsDialFutureProducerPolicyV1Get(void);
const xcancelwatchownershipv1 *tuzTlsDialFutureCancelPolicyV1Get(void);
const xfuturepayloadownershipv1 *tuzTlsDialFuturePayloadPolicyV1Get(void);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_TLS_STREAM */

#endif
