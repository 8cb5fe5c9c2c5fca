/* The model transport around one exchange: endpoint parsing and the engine
 * a client sets up, the per-call transport record, and the three ways an
 * exchange ends (a recorded failure, the single completion, and an abort
 * from the caller's thread bounded by 3000 ms). */
#include "client_internal.h"

#include <tuz/time.h>

#include <stdio.h>

namespace pova {

namespace {

void failSetUp(pova_error *err, pova_error_code code, const char *message)
{
    povaErrorSet(err, code, message);
}

// Returns a NUL-terminated copy of the range, which the receiver frees with tuzFree. *out is
// written only on success.
bool copyRange(const char *begin, size_t size, char **out)
{
    char *p = static_cast<char *>(tuzMalloc(size + 1));
    if (!p)
        return false;
    memcpy(p, begin, size);
    p[size] = '\0';
    *out = p;
    return true;
}

/* A decimal port 1..65535 filling the whole range. */
bool parsePort(const char *p, const char *end, uint16_t *port)
{
    // A colon with nothing after it is refused here and does not fall back to the default port of
    // the scheme.
    if (p == end)
        return false;
    uint32_t value = 0;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + uint32_t(*p - '0');
        // Tested after each digit, so value never passes 655359 and cannot wrap, however long the
        // digits run; 65536 is refused at its fifth digit.
        if (value > 65535)
            return false;
    }
    if (value == 0)
        return false;
    *port = uint16_t(value);
    return true;
}

bool contains(const char *text, const char *part) { return text && strstr(text, part); }

// The first match wins and the order matters: error name "tls_connect" in phase "connect" gives
// the TLS stage, not CONNECT, and a proxy mention beats both. Phases without a stage of their own,
// such as "submit", "cancel" and "abort", end as WAIT.
pova_error_stage stageFor(const char *phase, const char *errorName)
{
    if (contains(errorName, "proxy") || contains(phase, "proxy"))
        return POVA_ERROR_STAGE_PROXY;
    if (contains(errorName, "tls") || contains(phase, "tls"))
        return POVA_ERROR_STAGE_TLS;
    if (strcmp(phase, "resolve") == 0 || strcmp(phase, "dns") == 0)
        return POVA_ERROR_STAGE_RESOLVE;
    if (strcmp(phase, "connect") == 0)
        return POVA_ERROR_STAGE_CONNECT;
    if (strcmp(phase, "send") == 0 || strcmp(phase, "request") == 0)
        return POVA_ERROR_STAGE_WRITE;
    if (strcmp(phase, "receive") == 0 || strcmp(phase, "body") == 0)
        return POVA_ERROR_STAGE_READ;
    if (strcmp(phase, "headers") == 0)
        return POVA_ERROR_STAGE_HTTP;
    return POVA_ERROR_STAGE_WAIT;
}

// Text longer than the field is cut, and the result is NUL-terminated in either case.
template <size_t N> void setName(char (&field)[N], const char *text) { snprintf(field, N, "%s", text); }

void releaseConnection(CallTransport &t)
{
    connectionRelease(t.connection);
    t.connection = nullptr;
}

}  // namespace

uint64_t nowMs() { return povaClockUs() / 1000; }

// Appends bytes and keeps a NUL after them that length does not count, so the data also reads as a
// C string. On failure the old contents and length stay valid.
bool bufferAppend(ByteBuffer &buffer, const void *bytes, size_t size)
{
    // The 1 is room for the NUL; this test keeps the sum below from wrapping.
    if (size > SIZE_MAX - buffer.length - 1)
        return false;
    size_t need = buffer.length + size + 1;
    if (need > buffer.capacity) {
        size_t capacity = buffer.capacity ? buffer.capacity : 256;
        // Capacity doubles from 256 until it fits: 250 bytes held plus 10 new need 261, so 512 are
        // allocated. Near SIZE_MAX the exact need is taken, since doubling would wrap.
        while (capacity < need)
            capacity = capacity > SIZE_MAX / 2 ? need : capacity * 2;
        char *grown = static_cast<char *>(tuzRealloc(buffer.data, capacity));
        if (!grown)
            return false;
        buffer.data = grown;
        buffer.capacity = capacity;
    }
    if (size)
        memcpy(buffer.data + buffer.length, bytes, size);
    buffer.length += size;
    buffer.data[buffer.length] = '\0';
    return true;
}

void bufferUnit(ByteBuffer &buffer)
{
    tuzFree(buffer.data);
    // Back to the empty state, so the buffer can be filled or freed again; handleBody releases
    // bodyBuffer in mid-call and transportUnit does so once more.
    buffer = {};
}

bool loopbackHost(const char *host)
{
    if (asciiCaseEqual(host, "localhost") || strcmp(host, "::1") == 0)
        return true;
    // A dotted quad whose first group is 127.
    unsigned a, b, c, d;
    char tail;
    if (sscanf(host, "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4)
        return false;
    return a == 127 && b < 256 && c < 256 && d < 256;
}

// Splits the base URL into host, authority and target, then sets up the pool lock, engine,
// resolver and, for https, the verifier. For "[::1]:8443/v1" after the scheme, host is "::1",
// authority "[::1]:8443", port 8443 and target "/v1". Most failures return with what was built so
// far still in t, for transportTearDown to release.
bool transportSetUp(ClientTransport &t, const char *endpoint, const pova_client_config *c, pova_error *err)
{
    const char *p;
    if (strncmp(endpoint, "https://", 8) == 0) {
        t.tls = true;
        t.port = 443;
        p = endpoint + 8;
    } else if (strncmp(endpoint, "http://", 7) == 0) {
        t.port = 80;
        p = endpoint + 7;
    } else {
        failSetUp(err, POVA_ERROR_INVALID_ARGUMENT, "base URL must use http or https");
        return false;
    }
    const char *slash = strchr(p, '/');
    const char *end = slash ? slash : p + strlen(p);
    // The '@' search stops at the authority, so a path may contain one; the '#' search covers the
    // whole rest of the URL.
    if (end == p || memchr(p, '@', size_t(end - p)) || strchr(p, '#')) {
        failSetUp(err, POVA_ERROR_INVALID_ARGUMENT, "base URL contains an invalid authority or fragment");
        return false;
    }
    const char *hostBegin = p, *hostEnd, *portBegin = nullptr;
    if (*p == '[') {
        const char *close = static_cast<const char *>(memchr(p, ']', size_t(end - p)));
        // The brackets must hold something, and after them comes either the end of the authority
        // or a colon with a port.
        bool ok = close && close > p + 1 && (close + 1 == end || close[1] == ':');
        if (!ok) {
            failSetUp(err, POVA_ERROR_INVALID_ARGUMENT, "base URL contains an invalid host or port");
            return false;
        }
        hostBegin = p + 1;
        hostEnd = close;
        if (close + 1 < end)
            portBegin = close + 2;
    } else {
        // Without brackets the first colon ends the host, so a bare "::1" leaves an empty host and
        // is refused below.
        const char *colon = static_cast<const char *>(memchr(p, ':', size_t(end - p)));
        hostEnd = colon ? colon : end;
        if (colon)
            portBegin = colon + 1;
    }
    if (hostEnd == hostBegin || (portBegin && !parsePort(portBegin, end, &t.port))) {
        failSetUp(err, POVA_ERROR_INVALID_ARGUMENT, "base URL contains an invalid host or port");
        return false;
    }
    const char *target = slash ? slash : "/";
    if (!copyRange(hostBegin, size_t(hostEnd - hostBegin), &t.host) || !copyRange(p, size_t(end - p), &t.authority) ||
        !copyRange(target, strlen(target), &t.target)) {
        failSetUp(err, POVA_ERROR_OUT_OF_MEMORY, "failed to parse base URL");
        return false;
    }
    t.ipLiteral = ipLiteral(t.host);
    if (!tuzMutexInit(&t.poolLock)) {
        tuzClearError();
        failSetUp(err, POVA_ERROR_NETWORK, "failed to initialize TUZ HTTP transport");
        return false;
    }
    t.poolReady = true;
    // An engine from the config is borrowed: ownsEngine stays unset, and transportTearDown neither
    // stops nor destroys it.
    if (c->pNetEngine) {
        t.engine = c->pNetEngine;
    } else {
        xnetengineconfig config;
        tuzNetEngineConfigInit(&config);
        t.engine = tuzNetEngineCreate(&config);
        if (t.engine)
            t.ownsEngine = true;
        // The teardown also frees the host strings and leaves engine and resolver null, so the
        // check further down reports the failure.
        if (t.engine && !tuzNetEngineStart(t.engine)) {
            transportTearDown(t);
            t.engine = nullptr;
        }
    }
    if (t.engine) {
        xnetresolverconfig config;
        tuzNetResolverConfigInit(&config);
        t.resolver = tuzNetResolverCreate(&config);
    }
    if (!t.engine || !t.resolver) {
        tuzClearError();
        failSetUp(err, POVA_ERROR_NETWORK, "failed to initialize TUZ HTTP transport");
        return false;
    }
    return !t.tls || verifierSetUp(t, c, err);
}

// Parked connections go first, while the pool lock and the engine still exist, and the resolver
// goes before the engine it was set up beside.
void transportTearDown(ClientTransport &t)
{
    poolDrain(t);
    if (t.poolReady)
        tuzMutexUnit(&t.poolLock);
    t.poolReady = false;
    tuzNetProxyRelease(t.proxy);
    t.proxy = nullptr;
    if (t.resolver)
        tuzNetResolverDestroy(t.resolver);
    t.resolver = nullptr;
    if (t.ownsEngine && t.engine) {
        tuzNetEngineStop(t.engine);
        tuzNetEngineDestroy(t.engine);
    }
    t.engine = nullptr;
    t.ownsEngine = false;
    tuzTlsVerifierRelease(t.verifier);
    t.verifier = nullptr;
    tuzFree(t.host);
    tuzFree(t.authority);
    tuzFree(t.target);
    tuzFree(t.bypass);
    t.host = t.authority = t.target = t.bypass = nullptr;
}

// Both locks are ready or neither is; locksReady tells transportUnit whether there is anything to
// undo.
bool transportInit(CallTransport &t)
{
    if (!tuzMutexInit(&t.lock))
        return false;
    if (!tuzMutexInit(&t.watchLock)) {
        tuzMutexUnit(&t.lock);
        return false;
    }
    t.locksReady = true;
    setName(t.error, "none");
    setName(t.phaseName, "connect");
    return true;
}

void transportUnit(CallTransport &t)
{
    // An exchange that ended before its last send still has the credentials in the head, so it is
    // wiped before it is freed.
    if (t.head) {
        tuzSecureZero(t.head, t.headLength);
        tuzFree(t.head);
        t.head = nullptr;
    }
    releaseConnection(t);
    if (t.watched)
        tuzFutureRelease(t.watched);
    t.watched = nullptr;
    tuzFree(t.received);
    t.received = nullptr;
    bufferUnit(t.bodyBuffer);
    bufferUnit(t.partialLine);
    bufferUnit(t.eventData);
    bufferUnit(t.eventName);
    if (t.locksReady) {
        tuzMutexUnit(&t.watchLock);
        tuzMutexUnit(&t.lock);
        t.locksReady = false;
    }
}

// Records a failure without ending the exchange; povaTransportComplete must follow. An earlier
// transport cause is replaced, while a cause from another domain is kept.
void povaTransportFail(pova_call *call, const char *phase, int kind, const char *errorName, const xerror *error)
{
    CallTransport &t = call->transport;
    t.state = kind;
    setName(t.phaseName, phase);
    setName(t.error, errorName);
    t.systemError = error ? tuzErrorSystemCode(error) : 0;
    const pova_error_cause &cause = call->error.tCause;
    bool noCause = cause.eDomain == POVA_ERROR_DOMAIN_NONE;
    if (!noCause && cause.eDomain != POVA_ERROR_DOMAIN_TRANSPORT)
        return;
    // Without a runtime error, or where its texts are empty, phase and errorName stand in as
    // operation and message.
    const char *operation = error ? tuzErrorOperation(error) : nullptr;
    const char *message = error ? tuzErrorMessage(error) : nullptr;
    povaErrorSetCause(&call->error, POVA_ERROR_DOMAIN_TRANSPORT, stageFor(phase, errorName),
                      error ? int32_t(tuzErrorKind(error)) : 0, error ? tuzErrorCode(error) : 0, t.systemError,
                      operation && *operation ? operation : phase, message && *message ? message : errorName);
}

// Ends the exchange once: the first caller to raise completions does the work and later ones
// return. The promise is not resolved here, because this can run under the transport lock;
// settleCall does that after the unlock.
void povaTransportComplete(pova_call *call, int result)
{
    CallTransport &t = call->transport;
    if (t.completions.fetch_add(1) != 0)
        return;
    t.phase = kPhaseDone;
    t.result = result;
    t.completedMs = nowMs();
    if (result == POVA_TRANSPORT_OK) {
        setName(t.phaseName, "complete");
        setName(t.error, "none");
    } else if (t.state == kStateNone) {
        // A failure recorded beforehand keeps its own state; the bare result is used where none
        // was recorded.
        t.state = result;
    }
    if (t.timerId)
        tuzNetEngineTimerCancel(call->client->transport.engine, t.timerId);
    t.timerId = 0;
    // Only a clean, reusable exchange leaves a connection worth keeping.
    if (result == POVA_TRANSPORT_OK && t.reusable && t.connection)
        poolPark(call->client->transport, t.connection);
    else
        connectionRelease(t.connection);
    t.connection = nullptr;
}

// Resolves the promise once, however many threads get here. The order of the two tests matters:
// resolved must not be set while the exchange is still running, or the later, real settle would be
// skipped.
void settleCall(pova_call *call)
{
    if (call->transport.completions.load() == 0 || call->resolved.exchange(true))
        return;
    tuzPromiseResolve(call->promise, nullptr);
}

// Pushes a blocked exchange to its end by aborting the connection and cancelling the watched
// future. It completes nothing itself; the notification that follows does.
void transportInterrupt(pova_call *call)
{
    CallTransport &t = call->transport;
    tuzMutexLock(&t.lock);
    if (t.connection && t.completions.load() == 0)
        connectionAbort(t.connection);
    tuzMutexUnlock(&t.lock);
    // Outside the transport lock: a cancelled future may notify on this thread.
    tuzMutexLock(&t.watchLock);
    // The extra reference is taken under watchLock, where the watch clears the pointer before it
    // drops its own reference, so the future outlives the unlock.
    xfuture *watched = t.watched ? tuzFutureRef(t.watched) : nullptr;
    tuzMutexUnlock(&t.watchLock);
    if (watched) {
        tuzFutureCancel(watched);
        tuzFutureRelease(watched);
    }
}

// Returns false, with nothing aborted, on an engine worker, since waiting there could hold up the
// worker that has to settle the future. Elsewhere the exchange is over and settled when it returns
// true.
bool povaTransportAbort(pova_call *call)
{
    CallTransport &t = call->transport;
    if (onEngineWorker(call->client))
        return false;
    if (t.completions.load() != 0) {
        settleCall(call);
        return true;
    }
    transportInterrupt(call);
    // Up to 150 waits of 20 ms; the loop ends early once a notification has settled the call.
    for (int64_t waited = 0; waited < kAbortWaitMs; waited += 20) {
        if (tuzFutureWaitFor(call->future, 20) == XWAIT_OK)
            break;
    }
    tuzClearError();
    tuzMutexLock(&t.lock);
    // Asked again under the lock, as a worker may have completed the exchange since the last wait.
    // If not, the failure is forced here.
    if (t.completions.load() == 0) {
        povaTransportFail(call, "abort", kStateFailed, "aborted", nullptr);
        povaTransportComplete(call, POVA_TRANSPORT_FAILED);
    }
    tuzMutexUnlock(&t.lock);
    settleCall(call);
    return true;
}

}  // namespace pova
