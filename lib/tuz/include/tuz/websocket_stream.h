/* WebSocket connections: one xwsstream takes over an open TCP stream or TLS
 * stream after the upgrade handshake, reads frames straight out of the
 * transport's buffer chain and publishes each message as MessageBegin, zero
 * or more MessageData chunks and MessageEnd (never joined here). It answers
 * Ping and Close, runs the closing handshake with a time-out and reports
 * flow control. Every event of one stream runs serially on the network
 * worker that owns its transport; pause, resume, abort, the queries and the
 * reference operations may be called from any thread. Failures make one
 * error current in domain "tuz.websocket.stream" (xwsstreamerror codes of
 * tuz/websocket.h) with an operation tag; the stream keeps the first error
 * of its life and delivers it through Error at most once. */
#ifndef TUZ_WEBSOCKET_STREAM_H
#define TUZ_WEBSOCKET_STREAM_H

#include <tuz/core.h>
#include <tuz/forward.h>
#include <tuz/net.h>
#include <tuz/tcp.h>
#include <tuz/tls_stream.h>
#include <tuz/websocket.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_WEBSOCKET_STREAM
#define TUZ_FEATURE_WEBSOCKET_STREAM 1
#endif
#else
#if defined(TUZ_FEATURE_WEBSOCKET_STREAM) && (!defined(TUZ_FEATURE_WEBSOCKET) || !defined(TUZ_FEATURE_TCP) || \
                                              !defined(TUZ_FEATURE_TLS_STREAM))
#error "TUZ_FEATURE_WEBSOCKET_STREAM requires websocket, tcp and tls_stream"
#endif
#endif

#ifdef TUZ_FEATURE_WEBSOCKET_STREAM

TUZ_BEGIN_DECLS

/* OPEN from attachment; CLOSING once this side's Close was accepted for
 * sending or an abort was asked for; CLOSED (final) when the transport
 * reported its Close. */
typedef enum xwsstreamstate {
    XWS_STREAM_OPEN = 0,
    XWS_STREAM_CLOSING = 1,
    XWS_STREAM_CLOSED = 2
} xwsstreamstate;

/* Bits of xwsstreamclose.Flags. */
typedef enum xwsstreamcloseflag {
    XWS_STREAM_CLOSE_SENT = 0x1,     /* a Close frame was sent */
    XWS_STREAM_CLOSE_RECEIVED = 0x2, /* the peer's Close frame was received */
    XWS_STREAM_CLOSE_CLEAN = 0x4,    /* both exchanged and the transport closed with OK */
    XWS_STREAM_CLOSE_REMOTE = 0x8    /* the peer began the handshake and this side answered */
} xwsstreamcloseflag;

/* The final report. Codes are 0 when no Close (or one without a code) was
 * sent or received, except that a failure keeps its code in LocalCode when
 * its Close could not go out (SENT clear); Reason borrows the stream's
 * NUL-terminated copy of the peer's reason (at most 123 bytes), valid until
 * the stream is destroyed. */
typedef struct xwsstreamclose {
    uint32 Flags;
    xnetresult Transport; /* 0 until the transport closed */
    uint16 LocalCode;
    uint16 RemoteCode;
    xstrview Reason;
} xwsstreamclose;

/* Every slot is optional and runs on the worker with the attach data last.
 * MessageBegin lends the reader's record (XWS_MESSAGE_COMPRESSED added for a
 * compressed message); MessageData lends the next decompressed chunk for the
 * call; Ping follows the automatic Pong; Error comes at most once, Close
 * exactly once and last. */
typedef struct xwsstreamevents {
    void (*MessageBegin)(xwsstream *stream, const xwsmessageinfo *info, ptr data);
    void (*MessageData)(xwsstream *stream, xbytesview chunk, ptr data);
    void (*MessageEnd)(xwsstream *stream, ptr data);
    void (*Ping)(xwsstream *stream, xbytesview payload, ptr data);
    void (*Pong)(xwsstream *stream, xbytesview payload, ptr data);
    void (*Backpressure)(xwsstream *stream, size_t pending, ptr data);
    void (*Writable)(xwsstream *stream, size_t pending, ptr data);
    void (*Drain)(xwsstream *stream, ptr data);
    void (*Error)(xwsstream *stream, const xerror *error, ptr data);
    void (*Close)(xwsstream *stream, const xwsstreamclose *close, ptr data);
} xwsstreamevents;

/* ---- Streams ------------------------------------------------------------ */

/* Attachment runs on the transport's worker; a NULL config means the
 * defaults, NULL events no callbacks. Success takes the caller's transport
 * reference and returns a stream holding two references: the caller's
 * (tuzWsStreamDestroy) and the attachment's, dropped after Close.
 * prefix: bytes at the head of the transport's buffer (decrypted bytes over
 * TLS) that belong to the checked upgrade head, consumed with the take-over.
 * initial: an exclusive chain of bytes that came after the head, read
 * before any transport input; success moves its blocks into the stream,
 * failure leaves it as it was. */
xwsstream *tuzWsStreamAttach(xnetstream *tcp, size_t prefix, const xwsstreamconfig *config,
                             const xwsstreamevents *events, ptr data);
xwsstream *tuzWsStreamAttachBuffered(xnetstream *tcp, xnetbuf *initial, const xwsstreamconfig *config,
                                     const xwsstreamevents *events, ptr data);
xwsstream *tuzWsStreamAttachTls(xtlsstream *tls, size_t prefix, const xwsstreamconfig *config,
                                const xwsstreamevents *events, ptr data);
xwsstream *tuzWsStreamAttachTlsBuffered(xtlsstream *tls, xnetbuf *initial, const xwsstreamconfig *config,
                                        const xwsstreamevents *events, ptr data);

/* Never closes or aborts; the last reference frees the stream. */
xwsstream *tuzWsStreamRef(xwsstream *stream);
void tuzWsStreamDestroy(xwsstream *stream);

xwsstreamstate tuzWsStreamState(const xwsstream *stream);
xwsrole tuzWsStreamRole(const xwsstream *stream);
/* The stream's own NUL-terminated copy. */
xstrview tuzWsStreamProtocol(const xwsstream *stream);
/* True with the negotiated parameters when deflate is enabled. */
bool tuzWsStreamDeflate(const xwsstream *stream, xwsdeflate *deflate);
xnetworker *tuzWsStreamWorker(const xwsstream *stream);
/* Borrowed, on the worker only; NULL over the other transport or once the
 * transport closed. */
xnetstream *tuzWsStreamTcp(const xwsstream *stream);
xtlsstream *tuzWsStreamTls(const xwsstream *stream);
/* A new reference from any thread, or NULL as above. */
xnetstream *tuzWsStreamTcpRef(xwsstream *stream);
xtlsstream *tuzWsStreamTlsRef(xwsstream *stream);
/* The WebSocket output queue plus the transport's pending bytes. */
size_t tuzWsStreamPending(const xwsstream *stream);
bool tuzWsStreamPaused(const xwsstream *stream);
/* A snapshot of the close record, consistent with the worker's updates. */
bool tuzWsStreamCloseInfo(const xwsstream *stream, xwsstreamclose *close);
/* The first error, borrowed, or NULL. */
const xerror *tuzWsStreamError(const xwsstream *stream);

/* Application data events stop after the chunk being delivered; a stream
 * that is no longer OPEN keeps reading (the peer's Close must come in). */
void tuzWsStreamPause(xwsstream *stream);
/* Clears the pause and reads on the next worker turn; false once CLOSED. */
bool tuzWsStreamResume(xwsstream *stream);

/* ---- Sending ------------------------------------------------------------ */

/* On the worker. A message goes out as one frame with FIN set, or, larger
 * than FrameLimit and uncompressed, as frames of FrameLimit payload bytes
 * and a last one, all admitted at once against the budget. OK: the
 * stream or transport owns what was sent; AGAIN: retry after Writable (a
 * refused send takes nothing); CLOSED: not OPEN or no transport; ERROR with
 * the current error. */
xnetresult tuzWsStreamSend(xwsstream *stream, xwsopcode opcode, xbytesview payload);
xnetresult tuzWsStreamText(xwsstream *stream, xstrview text);
xnetresult tuzWsStreamBinary(xwsstream *stream, xbytesview data);
/* Only OK takes the reference; its Release runs once the bytes are done. */
xnetresult tuzWsStreamSendRef(xwsstream *stream, xwsopcode opcode, const xnetref *ref);
xnetresult tuzWsStreamTextRef(xwsstream *stream, const xnetref *ref);
xnetresult tuzWsStreamBinaryRef(xwsstream *stream, const xnetref *ref);
/* Only OK takes data, later freed with tuzFree. */
xnetresult tuzWsStreamSendTake(xwsstream *stream, xwsopcode opcode, ptr data, size_t size);
xnetresult tuzWsStreamTextTake(xwsstream *stream, ptr text, size_t size);
xnetresult tuzWsStreamBinaryTake(xwsstream *stream, ptr data, size_t size);
/* [offset, offset + size) of an immutable block; the caller keeps its own
 * reference, the stream takes one on OK. */
xnetresult tuzWsStreamSendBytes(xwsstream *stream, xwsopcode opcode, const xnetbytes *bytes, size_t offset,
                                size_t size);
/* One frame with RSV1 through the negotiated compressor. */
xnetresult tuzWsStreamSendCompressed(xwsstream *stream, xwsopcode opcode, xbytesview payload);
xnetresult tuzWsStreamTextCompressed(xwsstream *stream, xstrview text);
xnetresult tuzWsStreamBinaryCompressed(xwsstream *stream, xbytesview data);
/* Control frames of at most 125 bytes, within their reserves. */
xnetresult tuzWsStreamPing(xwsstream *stream, xbytesview payload);
xnetresult tuzWsStreamPong(xwsstream *stream, xbytesview payload);
/* Any thread: the wire cost of a data frame of that payload as sent. */
bool tuzWsStreamSendSize(const xwsstream *stream, size_t payload, size_t *required);
/* Any thread: the data budget that could be accepted now (0 unless OPEN)
 * and the permanent one. */
size_t tuzWsStreamWritable(const xwsstream *stream);
size_t tuzWsStreamWriteLimit(const xwsstream *stream);

/* ---- Receiving and closing ---------------------------------------------- */

/* On the worker: sends the single Close frame (code 0 with an empty reason
 * sends an empty payload) and starts the closing handshake with its timer;
 * CLOSED when a Close was already sent or the stream is not OPEN. */
xnetresult tuzWsStreamClose(xwsstream *stream, uint32 code, xstrview reason);
/* Any thread: the immediate abnormal close of the transport; false once
 * CLOSED. */
bool tuzWsStreamAbort(xwsstream *stream);

/* ---- Ownership ---------------------------------------------------------- */

/* The policy of an owned attachment; the record must outlive the stream and
 * is compared by identity. Drop releases the one reference of the data the
 * stream holds; Ops (Count and Trace) describe the data to the ownership
 * checker. Retire (optional) may only switch the application's callbacks
 * off through atomic state: it must not call into the stream, allocate,
 * wait or release references. */
typedef struct xwsstreamownershipv1 {
    size_t size;
    xwsstreamevents Events;
    void (*Drop)(ptr data);
    const tuzownershipops *Ops;
    void (*Retire)(ptr data);
} xwsstreamownershipv1;

/* The owned forms of the buffered attachments, on the transport's worker
 * (over TLS: an owned TLS stream, outside its callbacks, as its one-time
 * owned binding requires). All or nothing: success takes
 * the caller's transport reference, one reference of data and the blocks of
 * initial (which may be NULL); failure takes none of them and calls
 * nothing. While owned, abort, close, pause, resume and every send are
 * refused (STATE) once the ownership checker has claimed the stream. */
xwsstream *tuzWsStreamAttachOwnedV1(xnetstream *tcp, xnetbuf *initial, const xwsstreamconfig *config, ptr data,
                                    const xwsstreamownershipv1 *policy);
xwsstream *tuzWsStreamAttachTlsOwnedV1(xtlsstream *tls, xnetbuf *initial, const xwsstreamconfig *config, ptr data,
                                       const xwsstreamownershipv1 *policy);

/* {stream, its ops}; the ops are NULL for a plain stream. */
tuzownershipref tuzWsStreamOwnership(const xwsstream *stream);
/* The adapter of an owned stream whose policy is listed, when it is quiet
 * and consistent; NULL otherwise. preparation is required. */
const tuzownershipadapterv1 *tuzWsStreamOwnershipAdapterV1(tuzownershipref ref,
                                                          const xwsstreamownershipv1 *const *policies,
                                                          size_t count,
                                                          const tuzownershippreparationv1 **preparation);
const tuzownershipquiescencev1 *tuzWsStreamOwnershipQuiescenceV1Get(void);
/* The engine registration's descriptor; the close timer is its one owned
 * timer. */
const xnetruntimeownershipv1 *tuzWsStreamRuntimeOwnershipV1Get(void);
/* What an owned stream installs on its transport. */
const xnetstreameventsownershipv1 *tuzWsStreamTcpEventsOwnershipV1Get(void);
const xtlsstreamownershipv1 *tuzWsStreamTlsEventsOwnershipV1Get(void);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_WEBSOCKET_STREAM */

#endif
