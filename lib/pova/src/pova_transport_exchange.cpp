/* One POST over TCP or TLS: the request head written into an exact buffer,
 * a pooled connection or a dial, sends in pieces of at most 64 KiB, pull
 * receives, the head and body readers with the call's limits, and the body
 * handler that feeds the splitter or holds the body. Each asynchronous step is a future the call
 * watches; its notification steps on the settling worker under the
 * transport lock. */
#include "client_internal.h"

#include <stdio.h>

namespace pova {

namespace {

// One pending step. The watch owns a reference to its future until watchNotify takes it over or
// watchRelease drops it, and it is freed in watchRelease once the runtime has accepted it.
struct Watch {
    xfuturewatch storage;
    pova_call *call;
    xfuture *future;
};

bool timedOut(const xfutureresult &r)
{
    return r.State == XFUTURE_FAILED && r.Error && tuzErrorKind(r.Error) == XERR_TIMEOUT;
}

/* Records a failed future of a step: timeout, cancelled, or the step's own name. */
void failFuture(pova_call *call, const char *phase, const xfutureresult &r, const char *otherName)
{
    if (timedOut(r))
        povaTransportFail(call, phase, kStateTimedOut, "timeout", r.Error);
    else if (r.State == XFUTURE_CANCELLED)
        povaTransportFail(call, phase, kStateCancelled, "cancelled", r.Error);
    else
        povaTransportFail(call, phase, kStateFailed, otherName, r.Error);
    // povaTransportFail has just stored the kind in state, so the result matches the branch taken
    // above.
    povaTransportComplete(call, call->transport.state);
}

void failNow(pova_call *call, const char *phase, int kind, const char *name, const xerror *error = nullptr)
{
    povaTransportFail(call, phase, kind, name, error);
    povaTransportComplete(call, kind);
}

/* A runtime call failed: its current error is recorded, then cleared. */
void failRuntime(pova_call *call, const char *phase, const char *name)
{
    // The current error is passed on before it is cleared, as its code, operation and message go
    // into the recorded cause.
    failNow(call, phase, kStateFailed, name, tuzGetError());
    tuzClearError();
}

xfuture *stepFuture(pova_call *call, xfuture *settled);

void advance(pova_call *call, xfuture *future);

// Runs when a watched future settles: takes the future over from the watch, steps the exchange
// under the transport lock, and settles the call after the unlock. dataCallbacks stays raised from
// the first touch of the call to the last one here.
void watchNotify(ptr data)
{
    Watch *w = static_cast<Watch *>(data);
    pova_call *call = w->call;
    CallTransport &t = call->transport;
    t.dataCallbacks.fetch_add(1);
    // The transport lock comes before watchLock, here and when advance reaches watch from this
    // function; taking them the other way round could deadlock.
    tuzMutexLock(&t.lock);
    tuzMutexLock(&t.watchLock);
    if (t.watched == w->future)
        t.watched = nullptr;
    tuzMutexUnlock(&t.watchLock);
    xfuture *future = w->future;
    // Ownership moves to this function, so watchRelease finds null and does not release the future
    // a second time.
    w->future = nullptr;
    if (t.closing.load()) {
        // A destroy is waiting: end the exchange without another step.
        tuzFutureRelease(future);
        if (t.completions.load() == 0)
            failNow(call, "cancel", kStateCancelled, "cancelled");
    } else if (t.completions.load() == 0) {
        advance(call, future);
    } else {
        tuzFutureRelease(future);
    }
    tuzMutexUnlock(&t.lock);
    settleCall(call);
    t.dataCallbacks.fetch_sub(1);
}

void watchRelease(ptr data)
{
    Watch *w = static_cast<Watch *>(data);
    CallTransport &t = w->call->transport;
    // Still set when the watch goes away without a notification; then the reference is dropped
    // here, after watched has stopped pointing at it.
    if (w->future) {
        tuzMutexLock(&t.watchLock);
        if (t.watched == w->future)
            t.watched = nullptr;
        tuzMutexUnlock(&t.watchLock);
        tuzFutureRelease(w->future);
    }
    tuzFree(w);
    // The last touch of the call: destroy waits for this count.
    t.watches.fetch_sub(1);
}

/* Watches a pending future; false when it settled meanwhile (the caller
 * steps it at once) or the exchange already failed. */
bool watch(pova_call *call, xfuture *future, bool *failed)
{
    CallTransport &t = call->transport;
    Watch *w = static_cast<Watch *>(tuzCalloc(1, sizeof(Watch)));
    if (!w) {
        tuzFutureRelease(future);
        failNow(call, "submit", kStateFailed, "out_of_memory");
        *failed = true;
        return false;
    }
    w->call = call;
    w->future = future;
    tuzMutexLock(&t.watchLock);
    // Read under watchLock, the lock transportInterrupt takes to find the future. Once closing is
    // set, either this test sees it, or the future is already published in watched and can be
    // cancelled.
    if (t.closing.load()) {
        tuzMutexUnlock(&t.watchLock);
        tuzFree(w);
        tuzFutureRelease(future);
        failNow(call, "cancel", kStateCancelled, "cancelled");
        *failed = true;
        return false;
    }
    t.watched = future;
    // Raised before the add, because another thread may notify and release the watch before
    // tuzFutureWatchAdd returns. watchLock is held across the add, so such a notification cannot
    // clear watched until this function is done with it.
    t.watches.fetch_add(1);
    tuzFutureWatchInit(&w->storage, watchNotify, watchRelease, w);
    xfuturewatchresult added = tuzFutureWatchAdd(future, &w->storage);
    if (added == XFUTURE_WATCH_PENDING) {
        tuzMutexUnlock(&t.watchLock);
        return true;
    }
    // The watch was not taken on, so the pointer and the count are rolled back and the storage is
    // freed here, not in watchRelease.
    t.watched = nullptr;
    t.watches.fetch_sub(1);
    tuzMutexUnlock(&t.watchLock);
    tuzFree(w);
    // The future stays owned by the caller, and advance steps it at once.
    if (added == XFUTURE_WATCH_READY)
        return false;
    const xerror *error = tuzGetError();
    povaTransportFail(call, "submit", kStateFailed, "watch", error);
    tuzClearError();
    tuzFutureRelease(future);
    povaTransportComplete(call, POVA_TRANSPORT_FAILED);
    *failed = true;
    return false;
}

/* Steps settled futures until one is pending or the exchange is over. */
void advance(pova_call *call, xfuture *future)
{
    // Takes over the reference to future. Looping here, rather than having each step call the
    // next, keeps the stack flat when many futures are already settled. A step returns null when
    // it has ended the exchange.
    while (future) {
        if (call->transport.completions.load() != 0) {
            tuzFutureRelease(future);
            return;
        }
        if (!tuzFutureDone(future)) {
            bool failed = false;
            if (watch(call, future, &failed) || failed)
                return;
        }
        future = stepFuture(call, future);
    }
}

/* The next receive after the buffered bytes were used. */
xfuture *receiveMore(pova_call *call)
{
    CallTransport &t = call->transport;
    // step is set before the future exists, since it tells stepFuture how to read the result that
    // arrives.
    t.step = Step::Receive;
    xfuture *received = connectionReceive(t.connection);
    if (!received)
        failRuntime(call, "receive", "submit");
    return received;
}

/* The next piece of head or body: over TLS an asynchronous send, over TCP
 * a direct one with a writable wait on back-pressure; the first receive
 * once everything went out. */
xfuture *sendMore(pova_call *call)
{
    CallTransport &t = call->transport;
    Connection *c = t.connection;
    size_t total = t.headLength + call->bodyLength;
    while (t.sent < total) {
        const char *data;
        size_t left;
        // Head and body are one run of bytes indexed by sent, and a piece does not cross from one
        // to the other. With a head of 300 and a body of 100000 bytes the pieces are 300, 65536
        // and 34464.
        if (t.sent < t.headLength) {
            data = t.head + t.sent;
            left = t.headLength - t.sent;
        } else {
            data = call->body + (t.sent - t.headLength);
            left = total - t.sent;
        }
        size_t piece = left < kIoPiece ? left : kIoPiece;
        if (c->tls) {
            t.step = Step::Sent;
            // sent moves on when the future resolves, so the size of the piece in flight is kept
            // until stepFuture adds it.
            t.sending = piece;
            xfuture *sent = tuzTlsStreamSendAsync(c->secure, data, piece);
            if (!sent)
                failRuntime(call, "send", "send");
            return sent;
        }
        xnetresult sent = tuzNetStreamSend(c->tcp, data, piece);
        if (sent == XNET_RESULT_OK) {
            t.sent += piece;
            t.requestBytes += piece;
            continue;
        }
        if (sent == XNET_RESULT_AGAIN) {
            // sent is unchanged, so the same piece is offered again once the stream is writable.
            t.step = Step::Writable;
            xfuture *writable = tuzNetStreamWaitAsync(c->tcp, XNET_STREAM_WAIT_WRITE);
            if (!writable)
                failRuntime(call, "send", "send");
            return writable;
        }
        failRuntime(call, "send", "send");
        return nullptr;
    }
    // The head holds the credential: gone once it is on the wire.
    tuzSecureZero(t.head, t.headLength);
    t.requestSentMs = nowMs();
    t.phase = kPhaseReceiving;
    return receiveMore(call);
}

bool appendReceived(CallTransport &t, const uint8_t *bytes, size_t size)
{
    // Returns before the copy, so an empty receive needs no buffer and passes no null pointer to
    // memcpy.
    if (!size)
        return true;
    size_t need = t.receivedLength + size;
    if (need > t.receivedCapacity) {
        // Starts at one receive piece and doubles: 60000 bytes held plus 10000 new need 70000, so
        // capacity goes from 65536 to 131072.
        size_t capacity = t.receivedCapacity ? t.receivedCapacity : kIoPiece;
        while (capacity < need)
            capacity *= 2;
        uint8_t *grown = static_cast<uint8_t *>(tuzRealloc(t.received, capacity));
        if (!grown)
            return false;
        t.received = grown;
        t.receivedCapacity = capacity;
    }
    memcpy(t.received + t.receivedLength, bytes, size);
    t.receivedLength = need;
    return true;
}

/* A hint is a decimal integer followed only by white space; 0 otherwise. */
uint32_t retryHint(const rimofield *field, uint32_t scale)
{
    if (!field || !field->Value.Size)
        return 0;
    // The value is a view with a length, so each loop is bounded by end and does not look for a
    // NUL.
    const char *p = field->Value.Data, *end = p + field->Value.Size;
    uint64_t value = 0;
    const char *digits = p;
    while (p < end && *p >= '0' && *p <= '9') {
        value = value * 10 + uint64_t(*p - '0');
        // Keeps value within 32 bits, so neither the next digit nor the scaling below can wrap the
        // 64-bit sum.
        if (value > UINT32_MAX)
            return 0;
        p++;
    }
    if (p == digits)
        return 0;
    for (; p < end; p++)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            return 0;
    // "2" with scale 1000 gives 2000. "1.5" or a date has already returned 0, and 4294968 seconds
    // come to 4294968000 ms, which no longer fits and gives 0 as well.
    value *= scale;
    return value > UINT32_MAX ? 0 : uint32_t(value);
}

// A missing field gives an empty string, and a value too long for out is cut to capacity - 1
// bytes.
void copyField(char *out, size_t capacity, const rimofield *field)
{
    size_t n = field ? field->Value.Size : 0;
    if (n > capacity - 1)
        n = capacity - 1;
    if (n)
        memcpy(out, field->Value.Data, n);
    out[n] = '\0';
}

// Finds the type anywhere in the value and in either letter case, so "Text/Event-Stream;
// charset=utf-8" matches. A value shorter than the type never enters the loop.
bool containsEventStream(const char *type)
{
    static const char kType[] = "text/event-stream";
    size_t n = strlen(type), m = sizeof kType - 1;
    for (size_t i = 0; i + m <= n; i++) {
        size_t j = 0;
        // Setting bit 0x20 lowers ASCII capitals and leaves '/' and '-' as they are.
        while (j < m && (type[i + j] | 0x20) == kType[j])
            j++;
        if (j == m)
            return true;
    }
    return false;
}

/* Status, ids, type and hints of a complete head; RESPONSE_START last. */
bool inspectHead(pova_call *call)
{
    CallTransport &t = call->transport;
    const rimo1head &h = t.httpHead;
    t.httpStatus = h.Status;
    t.headFlags = h.Flags;
    t.version = h.Version;
    const rimofield *id = tuzHttp1Field(&h, textView("x-request-id"));
    if (!id)
        id = tuzHttp1Field(&h, textView("request-id"));
    copyField(t.requestId, sizeof t.requestId, id);
    copyField(t.contentType, sizeof t.contentType, tuzHttp1Field(&h, textView("content-type")));
    t.retryAfterMs = retryHint(tuzHttp1Field(&h, textView("retry-after-ms")), 1);
    // The millisecond field has priority; if it is absent, unusable or zero, the field in seconds
    // is tried and scaled.
    if (!t.retryAfterMs)
        t.retryAfterMs = retryHint(tuzHttp1Field(&h, textView("retry-after")), 1000);
    // An error status is not treated as a stream whatever its type says, so its body is held whole
    // by handleBody.
    t.eventStream = t.httpStatus >= 200 && t.httpStatus <= 299 && call->stream && containsEventStream(t.contentType);
    call->assembly.httpStatus = t.httpStatus;
    // The assembly gets a pointer into this transport record, not a copy, or null when the server
    // sent no id.
    call->assembly.requestId = t.requestId[0] ? t.requestId : nullptr;
    return emitResponseStart(call->assembly);
}

bool success2xx(const CallTransport &t) { return t.httpStatus >= 200 && t.httpStatus <= 299; }

/* One decoded body piece: held, or fed to the splitter. */
bool handleBody(pova_call *call, const char *data, size_t size)
{
    CallTransport &t = call->transport;
    // With holdBody set, even an event stream is collected in bodyBuffer and not fed to the
    // splitter here.
    if (t.eventStream && !call->holdBody)
        return povaSseFeed(call, data, size);
    if (t.bodyBuffer.length + size > call->limits.bodyBytes) {
        povaErrorSet(&call->error, POVA_ERROR_LIMIT, "provider response exceeds the configured body limit");
        return false;
    }
    if (!bufferAppend(t.bodyBuffer, data, size)) {
        povaErrorSet(&call->error, POVA_ERROR_OUT_OF_MEMORY, "failed to buffer provider response");
        return false;
    }
    // Recognises a stream sent under another content type by its first five bytes. Pieces are held
    // until that many are there, so "da" followed by "ta: x" is still found.
    bool sniffed = !t.eventStream && success2xx(t) && call->stream && t.bodyBuffer.length >= 5 &&
                   memcmp(t.bodyBuffer.data, "data:", 5) == 0;
    if (!sniffed)
        return true;
    t.eventStream = true;
    if (call->holdBody)
        return true;
    // All bytes held so far go to the splitter in one feed. eventStream is now set, so later
    // pieces reach it directly and the buffer is no longer needed.
    bool ok = povaSseFeed(call, t.bodyBuffer.data, t.bodyBuffer.length);
    bufferUnit(t.bodyBuffer);
    return ok;
}

/* Parses what the receive buffer holds; the next receive or NULL. */
xfuture *processReceived(pova_call *call)
{
    CallTransport &t = call->transport;
    if (!t.headParsed) {
        rimo1errorinfo info;
        xbytesview input = { t.received, t.receivedLength };
        // Each try parses from the start of the buffer; nothing is consumed until the head is
        // complete, so a head split over several receives is simply read again with more bytes.
        rimo1status status = tuzHttp1ResponseParse(input, &t.httpHead, &t.headLimits, &info);
        tuzClearError();
        if (status == RIMO1_ERROR || status == RIMO1_FIELDS) {
            failNow(call, "headers", kStateFailed, "http_protocol");
            return nullptr;
        }
        if (status == RIMO1_MORE) {
            // The buffer has reached the head limit without a complete head, so waiting for more
            // would let it grow past that limit.
            if (t.receivedLength >= call->limits.headBytes)
                failNow(call, "headers", kStateFailed, "http_protocol");
            else if (t.eof)
                failNow(call, "headers", kStateFailed, "unexpected_eof");
            else
                return receiveMore(call);
            return nullptr;
        }
        t.headParsed = true;
        t.headersMs = nowMs();
        // Whatever follows the head in the same receive is already body: with a head of 200 bytes
        // in 1000 received, the body reader starts at 200 with 800 bytes.
        t.bodyStart = t.httpHead.Bytes;
        if (!inspectHead(call)) {
            failNow(call, "headers", kStateCancelled, "callback_cancelled");
            return nullptr;
        }
        // The framing depends on the request method as well as on the head, hence the POST. The
        // response start has been reported by now, even if the framing is then refused.
        if (!tuzHttp1ResponseBodyPlan(&t.httpHead, textView("POST"), &t.plan)) {
            tuzClearError();
            failNow(call, "headers", kStateFailed, "http_framing");
            return nullptr;
        }
        rimo1bodylimits limits;
        tuzHttp1BodyLimitsInit(&limits);
        limits.MaxBody = call->limits.bodyBytes;
        if (!tuzHttp1BodyInit(&t.body, &t.plan, nullptr, 0, &limits)) {
            tuzClearError();
            failNow(call, "body", kStateFailed, "http_framing");
            return nullptr;
        }
    }
    for (;;) {
        rimo1errorinfo info;
        size_t consumed = 0;
        xbytesview data = {};
        xbytesview input = { t.received + t.bodyStart, t.receivedLength - t.bodyStart };
        rimo1bodystatus status = tuzHttp1BodyRead(&t.body, input, t.eof, &consumed, &data, &info);
        // Advanced before the status is looked at, as the reader can consume bytes, framing for
        // instance, without returning data.
        t.bodyStart += consumed;
        if (status == RIMO1_BODY_DATA) {
            t.responseBodyBytes += data.Size;
            // The name recorded is the same whether a consumer stopped the call or handleBody hit
            // a limit; in the latter case the specific error is already in call->error.
            if (!handleBody(call, reinterpret_cast<const char *>(data.Data), data.Size)) {
                failNow(call, "body", kStateCancelled, "callback_cancelled");
                return nullptr;
            }
            continue;
        }
        if (status == RIMO1_BODY_DONE) {
            bool close = t.plan.Mode == RIMO1_BODY_CLOSE || (t.headFlags & RIMO1_CONNECTION_CLOSE) ||
                         (t.version == RIMO_VERSION_1_0 && !(t.headFlags & RIMO1_KEEP_ALIVE));
            // Bytes left after the body belong to no request of ours: with 500 received and the
            // body ending at 480, the 20 extra bytes rule out parking the connection. An HTTP/1.0
            // peer must also have asked for keep-alive.
            t.reusable = !close && t.bodyStart == t.receivedLength && !t.eof;
            povaTransportComplete(call, POVA_TRANSPORT_OK);
            return nullptr;
        }
        if (status != RIMO1_BODY_MORE) {
            tuzClearError();
            // A reader told of the end reports a cut body as an error.
            bool cut = status == RIMO1_BODY_ERROR && t.eof && info.Code == RIMO1_ERROR_BODY_INCOMPLETE;
            failNow(call, "body", kStateFailed, cut ? "unexpected_eof" : "http_protocol");
            return nullptr;
        }
        // The stream has delivered its terminal event, so the call succeeds without waiting for
        // the end of the body. This comes before the eof test, so a peer that closes right after
        // that event is no failure. reusable is not set on this path, and the connection is
        // released, not parked.
        if (t.eventStream && call->assembly.terminal) {
            povaTransportComplete(call, POVA_TRANSPORT_OK);
            return nullptr;
        }
        if (t.eof) {
            failNow(call, "body", kStateFailed, "unexpected_eof");
            return nullptr;
        }
        // Keep only the unread bytes; the head's views are not used again.
        size_t unread = t.receivedLength - t.bodyStart;
        // The ranges can overlap, hence memmove. Of 700 bytes with 650 consumed, the last 50 go to
        // the front and the next receive is appended behind them.
        memmove(t.received, t.received + t.bodyStart, unread);
        t.receivedLength = unread;
        t.bodyStart = 0;
        return receiveMore(call);
    }
}

// Reads the settled future according to step, does that step's bookkeeping and starts the next
// operation. It returns the new future, or null once the exchange is over, and releases the
// settled one in both cases.
xfuture *stepFuture(pova_call *call, xfuture *settled)
{
    CallTransport &t = call->transport;
    xfutureresult r;
    tuzFutureResult(settled, &r);
    xfuture *next = nullptr;
    switch (t.step) {
    case Step::Dial:
        // A future that resolved without a stream counts as a failure too. The name chosen for
        // https contains "tls", which makes stageFor report the TLS stage.
        if (r.State != XFUTURE_RESOLVED || !r.Value) {
            failFuture(call, "connect", r, call->client->transport.tls ? "tls_connect" : "connect");
            break;
        }
        t.connection = connectionCreate(call->client->transport.tls, r.Value);
        if (!t.connection) {
            tuzClearError();
            failNow(call, "connect", kStateFailed, "out_of_memory");
            break;
        }
        t.connectedMs = nowMs();
        t.phase = kPhaseSending;
        snprintf(t.phaseName, sizeof t.phaseName, "send");
        next = sendMore(call);
        break;
    case Step::Writable:
        if (r.State != XFUTURE_RESOLVED) {
            failFuture(call, "send", r, "send");
            break;
        }
        next = sendMore(call);
        break;
    case Step::Sent:
        if (r.State != XFUTURE_RESOLVED) {
            failFuture(call, "send", r, "send");
            break;
        }
        t.sent += t.sending;
        t.requestBytes += t.sending;
        t.sending = 0;
        next = sendMore(call);
        break;
    case Step::Receive: {
        if (r.State == XFUTURE_RESOLVED && r.Value) {
            xbytesview bytes = tuzNetBytesView(static_cast<const xnetbytes *>(r.Value));
            if (!appendReceived(t, bytes.Data, bytes.Size)) {
                failNow(call, "receive", kStateFailed, "out_of_memory");
                break;
            }
            if (bytes.Size && !t.firstByteMs)
                t.firstByteMs = nowMs();
            // A plain stream can deliver its last bytes and already be closed, so the end is noted
            // together with the data. Over TLS the end arrives as a closed future instead.
            if (!t.connection->tls && tuzNetStreamState(t.connection->tcp) == XNET_STREAM_CLOSED)
                t.eof = true;
        } else if (r.State == XFUTURE_CLOSED) {
            // No failure yet: processReceived decides whether the response was complete without
            // further bytes.
            t.eof = true;
        } else {
            failFuture(call, "receive", r, "receive");
            break;
        }
        snprintf(t.phaseName, sizeof t.phaseName, "receive");
        next = processReceived(call);
        break;
    }
    }
    // Released last, since r's value and error are read from the settled future's result in the
    // branches above.
    tuzFutureRelease(settled);
    return next;
}

// Ends the exchange as timed out if nothing else has ended it. It does nothing to the exchange
// when the timer did not fire normally or a destroy is in progress, but it lowers timerCallbacks
// on every path.
void deadlineFired(xnetworker *, uint64_t, xnetresult result, ptr data)
{
    pova_call *call = static_cast<pova_call *>(data);
    CallTransport &t = call->transport;
    if (result == XNET_RESULT_OK && !t.closing.load()) {
        tuzMutexLock(&t.lock);
        if (t.completions.load() == 0) {
            // Aborted before povaTransportComplete, which releases the connection and clears the
            // pointer.
            if (t.connection)
                connectionAbort(t.connection);
            const char *phase = t.phase == kPhaseConnecting ? "connect" : t.phase == kPhaseSending ? "send" : "receive";
            povaTransportFail(call, phase, kStateTimedOut, "timeout", nullptr);
            povaTransportComplete(call, POVA_TRANSPORT_TIMED_OUT);
        }
        tuzMutexUnlock(&t.lock);
        settleCall(call);
    }
    t.timerCallbacks.fetch_sub(1);
}

/* The head in its fixed field order, written twice: once for its size,
 * then into an exact buffer. */
bool writeHead(pova_call *call)
{
    pova_client *client = call->client;
    CallTransport &t = call->transport;
    char length[24];
    snprintf(length, sizeof length, "%zu", call->bodyLength);
    HeaderField credentials[kMaxDialectHeaders] = {};
    size_t credentialCount = 0;
    // Without a key the dialect is not asked, and the request carries no credential headers.
    if (client->apiKey[0] && !call->dialect->headers(client->wire, credentials, kMaxDialectHeaders, &credentialCount))
        return false;
    // Six fixed fields, then credentials, then the call's own: one credential and two call headers
    // make 9 slots. A fixed field added below must raise the 6 too.
    size_t count = 6 + credentialCount + call->headerCount;
    rimofield *fields = static_cast<rimofield *>(tuzCalloc(count, sizeof(rimofield)));
    bool ok = fields != nullptr;
    if (ok) {
        size_t n = 0;
        fields[n++] = { textView("Host"), textView(client->transport.authority) };
        fields[n++] = { textView("Accept"), textView(call->stream ? "text/event-stream" : "application/json") };
        fields[n++] = { textView("Content-Type"), textView("application/json") };
        fields[n++] = { textView("Content-Length"), textView(length) };
        fields[n++] = { textView("User-Agent"), textView(client->userAgent) };
        fields[n++] = { textView("Connection"), textView("keep-alive") };
        for (size_t i = 0; i < credentialCount; i++)
            fields[n++] = { textView(credentials[i].name), textView(credentials[i].value) };
        for (size_t i = 0; i < call->headerCount; i++)
            fields[n++] = { textView(call->headers[i].sName), textView(call->headers[i].sValue) };
        xstrview method = textView("POST"), target = textView(client->transport.target);
        size_t size = 0;
        // The null buffer makes this pass report the size; the same arguments must be used again
        // below so that the second pass fits.
        ok = tuzHttp1RequestWrite(method, target, RIMO_VERSION_1_1, fields, n, nullptr, 0, &size);
        if (ok) {
            t.head = static_cast<char *>(tuzMalloc(size ? size : 1));
            ok = t.head && tuzHttp1RequestWrite(method, target, RIMO_VERSION_1_1, fields, n, t.head, size, &size);
            if (ok)
                t.headLength = size;
        }
        tuzSecureZero(fields, count * sizeof(rimofield));
        tuzFree(fields);
    }
    wipeHeaderFields(credentials, credentialCount);
    return ok;
}

}  // namespace

// Starts the exchange on a parked connection or a new dial and returns without waiting for it. It
// may end before this function returns, and in that case it is completed but its promise is not
// resolved here; settleCall still has to run.
void povaTransportStart(pova_call *call)
{
    pova_client *client = call->client;
    CallTransport &t = call->transport;
    t.startedMs = nowMs();
    t.state = kStateNone;
    snprintf(t.phaseName, sizeof t.phaseName, "connect");
    tuzHttp1LimitsInit(&t.headLimits);
    // The same number as the slots handed to tuzHttp1HeadInit, so the parser's limit and its
    // storage agree.
    t.headLimits.MaxFields = kHeadFieldSlots;
    t.headLimits.MaxHead = call->limits.headBytes;
    tuzHttp1HeadInit(&t.httpHead, t.fields, kHeadFieldSlots);
    if (tuzCancelRequested(call->cancel)) {
        failNow(call, "cancel", kStateCancelled, "cancelled");
        return;
    }
    if (!writeHead(call)) {
        failRuntime(call, "request", "request");
        return;
    }
    if (call->effectiveDeadline != POVA_DEADLINE_NEVER) {
        // Raised before scheduling, since the callback may run, and lower the count, before
        // tuzNetEngineSchedule returns. It is taken back if no timer was made.
        t.timerCallbacks.fetch_add(1);
        t.timerId = tuzNetEngineSchedule(client->transport.engine, t.affinity,
                                         povaDeadlineWaitMs(call->effectiveDeadline), deadlineFired, call);
        if (!t.timerId) {
            t.timerCallbacks.fetch_sub(1);
            failRuntime(call, "connect", "timer_unavailable");
            return;
        }
    }
    if ((t.connection = poolTake(client->transport)) != nullptr) {
        t.reused = true;
        // No dial took place, so connecting is shown as taking no time.
        t.connectedMs = t.startedMs;
        t.phase = kPhaseSending;
        snprintf(t.phaseName, sizeof t.phaseName, "send");
        advance(call, sendMore(call));
        return;
    }
    t.phase = kPhaseConnecting;
    t.step = Step::Dial;
    int64_t timeoutMs = -1;
    // -1 stands for no deadline and leaves the dial's default timeouts alone on the plain path.
    if (call->effectiveDeadline != POVA_DEADLINE_NEVER)
        timeoutMs = povaDeadlineWaitMs(call->effectiveDeadline);
    if (client->transport.tls) {
        const ClientTransport &ct = client->transport;
        // A proxy is considered for https alone; the plain path below dials the host directly.
        bool viaProxy = ct.proxy && !povaProxyBypassMatch(ct.bypass, ct.host);
        xfuture *dial = dialSecure(ct, viaProxy, t.affinity, timeoutMs);
        if (!dial) {
            failRuntime(call, "connect", "submit");
            return;
        }
        advance(call, dial);
        return;
    }
    xnetdialconfig config;
    tuzNetDialConfigInit(&config);
    config.Affinity = t.affinity;
    // Receives take up to 64 KiB at a time: let one read fill one.
    config.Stream.ReadSize = kIoPiece;
    if (timeoutMs >= 0) {
        // A deadline that has just run out gives 0, which is raised to 1 so that the dial still
        // gets a positive limit.
        config.Timeout = timeoutMs > 0 ? timeoutMs : 1;
        config.Stream.ConnectTimeout = config.Timeout;
    }
    xfuture *dial = tuzNetDialAsync(client->transport.engine, client->transport.resolver, client->transport.host,
                                    client->transport.port, &config, nullptr, nullptr);
    if (!dial) {
        failRuntime(call, "connect", "submit");
        return;
    }
    advance(call, dial);
}

}  // namespace pova
