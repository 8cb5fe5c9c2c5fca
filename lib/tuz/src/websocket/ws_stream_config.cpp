/* The settings record of a WebSocket stream: its defaults and its validity,
 * which with permessage-deflate includes that the negotiated response can be
 * written and that both of its directions fit the stream's inflater and
 * deflater configurations (the stream runs with them applied). */
#include "core/error_internal.h"
#include "websocket/ws_deflate_internal.h"

namespace tuz::ws {

namespace {

/* Three largest control frames (125 payload bytes, masked head 6 or plain
 * head 2) and one empty data frame. */
constexpr size_t kReserveClient = 3 * (125 + 6), kReserveServer = 3 * (125 + 2);
constexpr size_t kEmptyFrameClient = 6, kEmptyFrameServer = 2;
constexpr size_t kProtocolMax = 0xFFFFFFFFFFFFFBF6u;

xwsstreamconfig configLoad(const xwsstreamconfig *p)
{
    auto c = load<xwsstreamconfig>(p);
    c.AutoPong = loadFlag(p, offsetof(xwsstreamconfig, AutoPong));
    c.DeflateEnabled = loadFlag(p, offsetof(xwsstreamconfig, DeflateEnabled));
    c.Inflater = inflaterConfigLoad(fieldAt<xwsinflaterconfig>(p, offsetof(xwsstreamconfig, Inflater)));
    c.Deflater = deflaterConfigLoad(fieldAt<xwsdeflaterconfig>(p, offsetof(xwsstreamconfig, Deflater)));
    return c;
}

/* Both directions of the response applied; raises on failure. */
bool deflateApply(xwsstreamconfig &c)
{
    size_t size;
    xwsdeflatedirection receive, send;
    return tuzWsDeflateResponseWrite(&c.Deflate, nullptr, 0, &size) &&
           tuzWsDeflateDirection(&c.Deflate, c.Role, false, &receive) &&
           tuzWsInflaterConfigApply(&c.Inflater, &receive) && tuzWsDeflateDirection(&c.Deflate, c.Role, true, &send) &&
           tuzWsDeflaterConfigApply(&c.Deflater, &send);
}

}  // namespace

bool streamConfigResolve(const xwsstreamconfig *p, xwsstreamconfig &out)
{
    if (!recordOk(span(p)))
        return false;
    xwsstreamconfig c = configLoad(p);
    int32_t role = tuzEnumRaw(c.Role);
    if (role != XWS_ROLE_CLIENT && role != XWS_ROLE_SERVER)
        return false;
    bool client = role == XWS_ROLE_CLIENT;
    if (!viewOk(span(c.Protocol)) || c.Protocol.Size > kProtocolMax || !c.MessageLimit || int64_t(c.FrameLimit) <= 0 ||
        c.ControlReserve < (client ? kReserveClient : kReserveServer) || c.SendLimit < c.ControlReserve ||
        c.SendLimit - c.ControlReserve < (client ? kEmptyFrameClient : kEmptyFrameServer))
        return false;
    if (c.DeflateEnabled) {
        TuzErrorAside aside; // validity raises nothing
        if (!deflateApply(c))
            return false;
    }
    out = c;
    return true;
}

}  // namespace tuz::ws

using namespace tuz::ws;

extern "C" {

void tuzWsStreamConfigInit(xwsstreamconfig *pConfig)
{
    if (!recordOk(span(pConfig))) {
        raise(XERR_ARGUMENT, kStreamDomain, XWS_STREAM_ERROR_ARGUMENT, "config-init-websocket",
              "WebSocket connection configuration range is invalid");
        return;
    }
    xwsstreamconfig c;
    memset(&c, 0, sizeof c);
    c.Role = XWS_ROLE_SERVER;
    c.MessageLimit = XWS_STREAM_MESSAGE_LIMIT_DEFAULT;
    c.FrameLimit = XWS_STREAM_FRAME_LIMIT_DEFAULT;
    c.SendLimit = XWS_STREAM_SEND_LIMIT_DEFAULT;
    c.ControlReserve = XWS_STREAM_CONTROL_RESERVE_DEFAULT;
    c.CloseTimeout = XWS_STREAM_CLOSE_TIMEOUT_DEFAULT;
    c.AutoPong = true;
    tuzWsDeflateInit(&c.Deflate);
    tuzWsInflaterConfigInit(&c.Inflater);
    tuzWsDeflaterConfigInit(&c.Deflater);
    store(pConfig, c);
}

bool tuzWsStreamConfigValid(const xwsstreamconfig *pConfig)
{
    xwsstreamconfig c;
    return streamConfigResolve(pConfig, c);
}

}  // extern "C"
