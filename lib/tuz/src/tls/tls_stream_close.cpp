/* TLS stream endings: failure, the TCP end, writable and drain checks, the
 * authenticated close, abort and the final Close. Placeholder until the
 * endings land: every ending is a failure and Close is delivered once. */
#include "core/error_internal.h"
#include "tls/error_internal.h"
#include "tls/stream_internal.h"

namespace tuz::tls {

void streamFail(xtlsstream *s)
{
    if (!s->Error)
        s->Error = tuzTakeError();
    tuzClearError();
    s->Failed = true;
    streamSetState(s, XTLS_STREAM_FAILED);
    if (xnetstream *t = streamTransport(s); t && !tuzNetStreamAbort(t))
        tuzClearError();
}

void streamTransportEnded(xtlsstream *) {}

void streamTransportWritable(xtlsstream *, bool) {}

void streamDeliverClose(xtlsstream *s, xnetresult result, const xerror *)
{
    if (s->CloseDelivered)
        return;
    s->CloseDelivered = true;
    if (streamState(s) != XTLS_STREAM_CLOSED)
        streamSetState(s, XTLS_STREAM_FAILED);
    if (s->Events.Close)
        s->Events.Close(s, result ? result : XNET_RESULT_ERROR, s->Error, streamEventData(s));
    streamReleaseOwn(s);
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

bool tuzTlsStreamClose(xtlsstream *s)
{
    StreamPin pin(s);
    if (!pin)
        return false;
    xnetstream *t = streamTransport(s);
    return t && tuzNetStreamAbort(t);
}

bool tuzTlsStreamAbort(xtlsstream *s)
{
    StreamPin pin(s);
    if (!pin)
        return false;
    s->AbortRequested.store(1);
    xnetstream *t = streamTransport(s);
    return t && tuzNetStreamAbort(t);
}

}  // extern "C"
