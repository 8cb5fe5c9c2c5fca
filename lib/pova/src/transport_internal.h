/* The model client's own HTTP/1.1 exchange: what a client keeps of its
 * endpoint and engine, the per-call state of one POST from the dial to the
 * last body byte, and the event-stream splitter that hands events to the
 * call's dialect. Engine callbacks of a call run under its transport lock;
 * start and abort run on the caller's thread under the same lock. */
#ifndef POVA_TRANSPORT_INTERNAL_H
#define POVA_TRANSPORT_INTERNAL_H

#include <pova/pova.h>

#include <tuz/http1.h>
#include <tuz/proxy.h>
#include <tuz/sync.h>
#include <tuz/tcp.h>
#include <tuz/tls.h>
#include <tuz/tls_stream.h>

#include <atomic>

namespace pova {

/* The four parser limits after defaults; each at most its ceiling. */
struct ParserLimits {
    uint32_t headBytes;
    uint32_t bodyBytes;
    uint32_t sseLineBytes;
    uint32_t sseEventBytes;
};

constexpr uint32_t kHeadCeiling = 65536;
constexpr uint32_t kBodyCeiling = 67108864;
constexpr uint32_t kSseLineCeiling = 1048576;
constexpr uint32_t kSseEventCeiling = 16777216;
constexpr size_t kHeadFieldSlots = 100;
constexpr size_t kIoPiece = 65536;
constexpr int64_t kAbortWaitMs = 3000;
constexpr int64_t kConnectionCloseWaitMs = 1000;
constexpr uint32_t kPoolSlots = 8;

/* One kept-alive connection: a plain TCP or a TLS stream (one reference),
 * the read watch pending while it idles, and when it was parked. */
struct Connection {
    bool tls;
    xnetstream *tcp;
    xtlsstream *secure;
    xfuture *idleWatch;
    uint64_t parkedMs;
};

/* What a client keeps of its endpoint and engine. */
struct ClientTransport {
    bool tls;
    uint16_t port;
    char *host;      /* without IPv6 brackets */
    char *authority; /* as written: the Host value */
    char *target;    /* the endpoint's path, or "/" */
    bool ipLiteral;  /* no SNI; the certificate must name the address */
    xnetengine *engine;
    bool ownsEngine;
    xnetresolver *resolver;
    xtlsverifier *verifier;
    xnetproxy *proxy;
    char *bypass;
    /* The idle pool: a stack, newest on top; the lock is held only to push
     * or pop. */
    xmutex poolLock;
    bool poolReady;
    Connection *idle[kPoolSlots];
    uint32_t idleCount;
    uint32_t poolSize;
    uint32_t idleTimeoutMs;
};

/* A growable byte buffer kept NUL-terminated. */
struct ByteBuffer {
    char *data;
    size_t length;
    size_t capacity;
};

bool bufferAppend(ByteBuffer &buffer, const void *bytes, size_t size);
/* Wipes nothing: for texts that hold no credential. */
void bufferUnit(ByteBuffer &buffer);

/* Transport phase and call state. */
enum : int { kPhaseConnecting = 0, kPhaseSending = 1, kPhaseReceiving = 2, kPhaseDone = 3 };
enum : int { kStateNone = 0, kStateFailed = 1, kStateTimedOut = 2, kStateCancelled = 3 };
/* What the watched future answers. */
enum class Step : int { Dial, Writable, Sent, Receive };

struct CallTransport {
    int phase;
    int state;
    int result;
    char error[32];
    char phaseName[32];
    int32_t systemError;
    char *head; /* holds the credential: wiped before it is freed */
    size_t headLength;
    size_t sent; /* of head and body together */
    uint8_t *received;
    size_t receivedLength;
    size_t receivedCapacity;
    bool headParsed;
    size_t bodyStart; /* unread body bytes begin here */
    rimo1limits headLimits;
    rimo1head httpHead;
    rimofield fields[kHeadFieldSlots];
    rimo1bodyplan plan;
    rimo1body body;
    uint32_t headFlags;
    rimoversion version;
    bool eof;
    bool reusable;
    uint64_t timerId;
    uint32_t affinity;
    Connection *connection;
    size_t sending; /* bytes of the TLS send in flight */
    Step step;
    xfuture *watched; /* under the watch lock */
    uint32_t httpStatus;
    char requestId[160];
    char contentType[160];
    uint32_t retryAfterMs;
    bool eventStream;
    bool reused;
    ByteBuffer bodyBuffer;
    ByteBuffer partialLine;
    ByteBuffer eventData;
    ByteBuffer eventName;
    bool eventHasData;
    bool eventHasName;
    uint64_t startedMs;
    uint64_t connectedMs;
    uint64_t requestSentMs;
    uint64_t firstByteMs;
    uint64_t headersMs;
    uint64_t completedMs;
    uint64_t requestBytes;
    uint64_t responseBodyBytes;
    xmutex lock;      /* engine steps, start and abort */
    xmutex watchLock; /* the watched future and the closing flag's effect on it */
    bool locksReady;
    std::atomic<int> completions;
    std::atomic<int> dataCallbacks;  /* watch notifications running */
    std::atomic<int> watches;        /* registered watches not yet released */
    std::atomic<int> timerCallbacks; /* an accepted deadline timer not yet run */
    std::atomic<int> cancelCallbacks;
    std::atomic<bool> closing;
};

/* A view of a NUL-terminated text; empty for NULL. */
inline xstrview textView(const char *text) { return xstrview{ text, text ? strlen(text) : 0 }; }

/* Monotonic milliseconds. */
uint64_t nowMs();

/* Parses the endpoint and sets up the engine, the resolver and, for https,
 * the verifier; err filled on failure (the caller tears down what was set
 * up). */
bool transportSetUp(ClientTransport &transport, const char *endpoint, const pova_client_config *config,
                    pova_error *err);
/* Drains the idle pool, then releases the proxy, resolver, engine and
 * verifier. */
void transportTearDown(ClientTransport &transport);
/* A host containing ':' or a dotted quad of decimal groups below 256. */
bool ipLiteral(const char *host);

/* The verifier of an https client: the borrowed store, else the PEM text
 * (at least one certificate), else the system store when verifying, else
 * one that accepts every chain. */
bool verifierSetUp(ClientTransport &transport, const pova_client_config *config, pova_error *err);
/* The TLS dial, direct or through the proxy; NULL with the runtime error
 * current. The future resolves with a TLS stream it holds. */
xfuture *dialSecure(const ClientTransport &transport, bool viaProxy, uint32_t affinity, int64_t timeoutMs);
/* The runtime proxy from the client's settings; NULL with err filled. */
xnetproxy *proxyCreate(const pova_client_config *config, pova_error *err);
/* The proxied TLS dial bridged into a future that resolves with the stream
 * it holds; NULL with the runtime error current. */
xfuture *proxyDialAsync(const ClientTransport &transport, const xtlsclientconfig *tls, const xtlsdialconfig *config);

/* Connections: a record around a stream reference taken from a settled
 * dial; NULL when memory ran out. */
Connection *connectionCreate(bool tls, void *stream);
bool connectionOpen(const Connection *connection);
void connectionAbort(Connection *connection);
/* Aborts and drops the stream; the caller must not be waiting on it. */
void connectionRelease(Connection *connection);
xfuture *connectionReceive(Connection *connection);
/* Parks a connection after a reusable exchange, or releases it. */
void poolPark(ClientTransport &transport, Connection *connection);
/* The newest idle connection proven open, fresh and quiet, or NULL; every
 * rejected one is released. */
Connection *poolTake(ClientTransport &transport);
/* Empties the pool; each connection aborted and awaited up to 1000 ms. */
void poolDrain(ClientTransport &transport);
/* The host is 127.0.0.0/8, ::1 or "localhost". */
bool loopbackHost(const char *host);

bool transportInit(CallTransport &transport);
void transportUnit(CallTransport &transport);

/* Begins the exchange; call's transport lock held. */
extern "C" void povaTransportStart(pova_call *call);
/* Records a failure: kind is the call state (failed, timed out, cancelled);
 * error may be NULL. */
extern "C" void povaTransportFail(pova_call *call, const char *phase, int kind, const char *errorName, const xerror *error);
/* Completes once; the promise is resolved by settleCall outside the lock. */
extern "C" void povaTransportComplete(pova_call *call, int result);
/* Resolves the call's promise once the exchange has completed. */
void settleCall(pova_call *call);
/* Aborts a running exchange and waits up to 3000 ms for it to complete;
 * false (nothing done) on one of the engine's workers. */
extern "C" bool povaTransportAbort(pova_call *call);
/* Aborts the stream and cancels the watched future without waiting. */
void transportInterrupt(pova_call *call);

/* The event-stream splitter; false stops the exchange with the call's
 * error set. */
extern "C" bool povaSseFeed(pova_call *call, const char *bytes, size_t size);
extern "C" bool povaSseLine(pova_call *call, const char *line, size_t size);
extern "C" bool povaSseDispatch(pova_call *call);
extern "C" bool povaSseFinish(pova_call *call);

}  // namespace pova

#endif
