/* The TLS output queue of a WebSocket stream and the transports' flow
 * events. A TLS stream may take only part of a frame; the rest waits here
 * in order, later frames behind it, and its wire cost counts as pending
 * until the TLS stream takes it on its next Writable or Drain. */
#include "core/error_internal.h"
#include "websocket/ws_stream_send_internal.h"

namespace tuz::ws {

namespace {

constexpr cstr kDrainOp = "drain-websocket-output";

bool queueFailed(xwsstream *s)
{
    wsStreamRecordError(s, tuzErrorRef(tuzGetError()));
    wsStreamDeliverError(s);
    wsStreamAbortTransport(s);
    return false;
}

/* Accounts for `written` more bytes of the head node; false when the cost
 * of the rest cannot be computed or grew. */
bool advance(xwsstream *s, OutNode *n, size_t written)
{
    n->Accepted += written;
    uint64_t cost = 0;
    if (!wireCost(s->TlsOverhead, n->Size - n->Accepted, &cost) || cost > n->Cost)
        return raise(XERR_INTERNAL, kStreamDomain, XWS_STREAM_ERROR_SEND, kDrainOp,
                     "TLS short-write accounting became invalid");
    s->OutPending.fetch_sub(n->Cost - cost);
    n->Cost = cost;
    if (n->Accepted == n->Size) {
        s->OutHead = n->Next;
        if (!s->OutHead)
            s->OutTail = nullptr;
        tuzFree(n);
    }
    return true;
}

/* Sends what waits, in order; false after a failure (stored, Error
 * delivered, transport aborted). */
bool outputContinue(xwsstream *s)
{
    xtlsstream *tls = wsStreamTls(s);
    while (OutNode *n = s->OutHead) {
        if (!tls)
            return true; // the final close frees the queue
        size_t written = 0;
        xtlsresult r = tuzTlsStreamSend(tls, n->bytes() + n->Accepted, n->Size - n->Accepted, &written);
        if (written && !advance(s, n, written))
            return queueFailed(s);
        if (r == XTLS_ERROR || r == XTLS_CLOSED) {
            const xerror *saved = tuzTlsStreamError(tls);
            xerror *cause = tuzErrorRef(saved ? saved : tuzGetError());
            tuzRaiseErrorCause(r == XTLS_CLOSED ? XERR_CLOSED : XERR_IO, kStreamDomain, XWS_STREAM_ERROR_SEND,
                               kDrainOp, "TLS could not continue a WebSocket frame", cause);
            tuzErrorFree(cause);
            return queueFailed(s);
        }
        if (r == XTLS_AGAIN || !written)
            return true;
    }
    writableRule(s);
    wsStreamFinishClose(s);
    return true;
}

}  // namespace

void wsStreamOnWritable(xwsstream *s)
{
    if (s->Kind == kTransportTls && !outputContinue(s))
        return;
    writableRule(s);
}

void wsStreamOnDrain(xwsstream *s)
{
    if (s->Kind == kTransportTls && !outputContinue(s))
        return;
    drainRule(s);
}

}  // namespace tuz::ws
