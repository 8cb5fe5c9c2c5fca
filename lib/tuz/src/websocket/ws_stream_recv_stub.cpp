/* Placeholders of the receive side and the close until they land (this
 * file goes then). The final close and the abort are the least that ends a
 * stream without leaking it. */
#include "core/error_internal.h"
#include "core/spin_internal.h"
#include "websocket/ws_stream_internal.h"

namespace tuz::ws {

void wsStreamDrive(xwsstream *) {}
void wsStreamDiscardInput(xwsstream *) {}
void wsStreamFinishClose(xwsstream *) {}

bool wsStreamAbortTransport(xwsstream *s)
{
    ptr t = wsStreamTransportRef(s);
    if (!t)
        return false;
    bool done = s->Kind == kTransportTcp ? tuzNetStreamAbort(static_cast<xnetstream *>(t))
                                         : tuzTlsStreamAbort(static_cast<xtlsstream *>(t));
    wsStreamTransportDrop(s, t);
    return done;
}

void wsStreamFailClose(xwsstream *s, uint16_t)
{
    wsStreamDeliverError(s);
    wsStreamAbortTransport(s);
}

void wsStreamFinalClose(xwsstream *s, xnetresult result, const xerror *)
{
    s->TransportResult.store(result);
    s->State.store(XWS_STREAM_CLOSED);
    wsStreamOutputFree(s);
    if (!s->CloseDelivered) {
        s->CloseDelivered = true;
        xwsstreamclose close = wsStreamCloseSnapshot(s);
        if (s->Events.Close)
            s->Events.Close(s, &close, s->Data);
    }
    ptr t;
    {
        TuzSpinGuard guard(&s->Spin);
        t = s->Transport.exchange(nullptr);
    }
    wsStreamTransportDrop(s, t);
    wsStreamRelease(s);
}

}  // namespace tuz::ws

using namespace tuz::ws;

extern "C" {

xnetresult tuzWsStreamClose(xwsstream *, uint32, xstrview)
{
    raise(XERR_STATE, kStreamDomain, XWS_STREAM_ERROR_STATE, "close-websocket", "WebSocket stream is not built yet");
    return XNET_RESULT_ERROR;
}

bool tuzWsStreamAbort(xwsstream *)
{
    return raise(XERR_STATE, kStreamDomain, XWS_STREAM_ERROR_STATE, "abort-websocket",
                 "WebSocket stream is not built yet");
}

}  // extern "C"
