/* Placeholders of the sending side until it lands (this file goes then). */
#include "core/error_internal.h"
#include "websocket/ws_stream_internal.h"

namespace tuz::ws {

namespace {

// Lets code that calls the sending side link while every send fails in the same way. The send
// entry points and wsStreamSendFrame go through notBuilt(), which raises a state error and returns
// XNET_RESULT_ERROR without looking at the stream or the payload. The functions share their names
// with the real sending side, so linking both into one program gives duplicate definitions.
xnetresult notBuilt()
{
    raise(XERR_STATE, kStreamDomain, XWS_STREAM_ERROR_STATE, "send-websocket-message",
          "WebSocket stream is not built yet");
    return XNET_RESULT_ERROR;
}

}  // namespace

xnetresult wsStreamSendFrame(xwsstream *, xwsopcode, xbytesview, bool, SendClass, bool) { return notBuilt(); }
// The flow events do nothing and raise nothing, so a transport may report them at any time.
void wsStreamOnHighWater(xwsstream *) {}
void wsStreamOnWritable(xwsstream *) {}
void wsStreamOnDrain(xwsstream *) {}

}  // namespace tuz::ws

using namespace tuz::ws;

extern "C" {

xnetresult tuzWsStreamSend(xwsstream *, xwsopcode, xbytesview) { return notBuilt(); }
xnetresult tuzWsStreamText(xwsstream *, xstrview) { return notBuilt(); }
xnetresult tuzWsStreamBinary(xwsstream *, xbytesview) { return notBuilt(); }
xnetresult tuzWsStreamSendRef(xwsstream *, xwsopcode, const xnetref *) { return notBuilt(); }
xnetresult tuzWsStreamTextRef(xwsstream *, const xnetref *) { return notBuilt(); }
xnetresult tuzWsStreamBinaryRef(xwsstream *, const xnetref *) { return notBuilt(); }
// The block is not freed, so it stays with the caller.
xnetresult tuzWsStreamSendTake(xwsstream *, xwsopcode, ptr, size_t) { return notBuilt(); }
xnetresult tuzWsStreamTextTake(xwsstream *, ptr, size_t) { return notBuilt(); }
xnetresult tuzWsStreamBinaryTake(xwsstream *, ptr, size_t) { return notBuilt(); }
xnetresult tuzWsStreamSendBytes(xwsstream *, xwsopcode, const xnetbytes *, size_t, size_t) { return notBuilt(); }
xnetresult tuzWsStreamSendCompressed(xwsstream *, xwsopcode, xbytesview) { return notBuilt(); }
xnetresult tuzWsStreamTextCompressed(xwsstream *, xstrview) { return notBuilt(); }
xnetresult tuzWsStreamBinaryCompressed(xwsstream *, xbytesview) { return notBuilt(); }
xnetresult tuzWsStreamPing(xwsstream *, xbytesview) { return notBuilt(); }
xnetresult tuzWsStreamPong(xwsstream *, xbytesview) { return notBuilt(); }
// The comma drops notBuilt()'s result but keeps the error it raised. The output size is not
// written, so the caller must not read it after false.
bool tuzWsStreamSendSize(const xwsstream *, size_t, size_t *) { return notBuilt(), false; }
// Zero reads as no room, and the raised error tells it apart from a full queue.
size_t tuzWsStreamWritable(const xwsstream *) { return notBuilt(), 0; }
size_t tuzWsStreamWriteLimit(const xwsstream *) { return notBuilt(), 0; }

}  // extern "C"
