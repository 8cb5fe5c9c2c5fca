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
#include <tuz/net.h>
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
 * plaintext chain for the call; Close (exactly once, last) lends the error,
 * null after a clean end; Ticket (clients only) follows new resumption
 * tickets. */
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

/* ---- Ownership ---- */

TUZ_END_DECLS

#endif /* TUZ_FEATURE_TLS_STREAM */

#endif
