/* The receive path of a WebSocket stream: the reader the drive task and the
 * transport's Read run on the worker, failing a stream with a close code,
 * and skipping the failed stream's input up to the peer's Close. Frame
 * heads are peeked (at most 14 bytes, the initial chain before the
 * transport's buffer); payloads are delivered from the chain's blocks,
 * unmasked through a 1024-byte stack buffer when masked, so a stream
 * allocates nothing to receive. */
#include "core/bytes.h"
#include "core/error_internal.h"
#include "core/spin_internal.h"
#include "websocket/ws_stream_internal.h"

#include <cstring>

namespace tuz::ws {

namespace {

constexpr size_t kUnmaskChunk = 1024;

enum class Step { Continue, Stop, Fail, Aborted };

/* The transport's receive chain, or null once it is gone. */
const xnetbuf *transportInput(xwsstream *s)
{
    if (xnetstream *tcp = wsStreamTcp(s))
        return tuzNetStreamBuffer(tcp);
    if (xtlsstream *tls = wsStreamTls(s))
        return tuzTlsStreamBuffer(tls);
    return nullptr;
}

/* Up to `size` bytes from the front of the input: the initial chain, then
 * the transport's chain. */
size_t inputPeek(xwsstream *s, uint8_t *out, size_t size)
{
    size_t n = tuzNetBufPeek(&s->Initial, 0, out, size);
    if (n < size)
        if (const xnetbuf *chain = transportInput(s))
            n += tuzNetBufPeek(chain, 0, out + n, size - n);
    return n;
}

/* The first contiguous span of the input. */
bool inputFront(xwsstream *s, xnetspan *span)
{
    if (tuzNetBufFront(&s->Initial, span) && span->Size)
        return true;
    const xnetbuf *chain = transportInput(s);
    return chain && tuzNetBufFront(chain, span) && span->Size;
}

bool inputConsume(xwsstream *s, size_t size)
{
    size_t initial = tuzNetBufSize(&s->Initial);
    size_t k = size < initial ? size : initial;
    if (k && tuzNetBufConsume(&s->Initial, k) != k)
        return false;
    size -= k;
    if (!size)
        return true;
    if (xnetstream *tcp = wsStreamTcp(s))
        return tuzNetStreamConsume(tcp, size) == size;
    if (xtlsstream *tls = wsStreamTls(s))
        return tuzTlsStreamConsume(tls, size);
    return false;
}

bool eventsLive(const xwsstream *s) { return !s->Failing && wsStreamState(s) != XWS_STREAM_CLOSED; }

/* A failure of a reading step: the close code (unless one is pending) and
 * the stored error, the current error as its cause. */
Step failStep(xwsstream *s, uint16_t closeCode, xerrkind kind, int32_t code, cstr tag, cstr message, bool wrap = true)
{
    if (!s->FailCode)
        s->FailCode = closeCode;
    wsStreamRecord(s, kind, code, tag, message, wrap);
    return Step::Fail;
}

uint16_t readerCode(const xwsmessageerrorinfo &e) { return e.CloseCode ? e.CloseCode : uint16_t(XWS_CLOSE_PROTOCOL); }

/* 1009 when the inflater hit its output limit, 1007 for anything else it
 * refused; a code already pending (a payload the message reader refused
 * from inside the inflater's output) is kept with its error. */
Step deflateFail(xwsstream *s, cstr tag, cstr message)
{
    if (s->FailCode)
        return Step::Fail;
    const xerror *e = tuzGetError();
    bool limit = e && !strcmp(tuzErrorDomain(e), kDeflateDomain) && tuzErrorCode(e) == XWS_DEFLATE_ERROR_LIMIT;
    return failStep(s, limit ? XWS_CLOSE_TOO_BIG : XWS_CLOSE_INVALID_DATA, XERR_PROTOCOL, XWS_STREAM_ERROR_MESSAGE,
                    tag, message);
}

/* A transport that lost bytes it had shown: nothing sensible can follow. */
Step consumeFail(xwsstream *s, cstr tag, cstr message)
{
    wsStreamRecord(s, XERR_INTERNAL, XWS_STREAM_ERROR_TRANSPORT, tag, message, true);
    wsStreamDeliverError(s);
    wsStreamAbortTransport(s);
    return Step::Aborted;
}

/* Semantic bytes of the current frame: through the message reader, then to
 * the control buffer or MessageData. */
bool deliver(xwsstream *s, xbytesview data)
{
    xwsmessageerrorinfo e;
    if (!tuzWsMessagePayload(&s->Reader, data, &e)) {
        failStep(s, readerCode(e), XERR_PROTOCOL, XWS_STREAM_ERROR_MESSAGE, "read-websocket-message",
                 "WebSocket message payload is invalid");
        return false;
    }
    if (s->Message.Flags & XWS_MESSAGE_CONTROL) {
        if (data.Size > kControlPayloadMax - s->ControlSize) {
            failStep(s, XWS_CLOSE_PROTOCOL, XERR_PROTOCOL, XWS_STREAM_ERROR_MESSAGE, "read-websocket-control",
                     "WebSocket control payload overflowed", false);
            return false;
        }
        if (data.Size)
            memcpy(s->Control + s->ControlSize, data.Data, data.Size);
        s->ControlSize = uint8_t(s->ControlSize + data.Size);
        return true;
    }
    if (s->MessageActive && eventsLive(s) && s->Events.MessageData)
        s->Events.MessageData(s, data, s->Data);
    return true;
}

bool inflateOutput(xbytesview data, ptr p) { return deliver(static_cast<xwsstream *>(p), data); }

bool compressedData(const xwsstream *s) { return s->Inflater && !(s->Message.Flags & XWS_MESSAGE_CONTROL); }

/* Into the frame whose head was consumed. */
void frameEnter(xwsstream *s)
{
    s->InFrame = true;
    s->FrameExpected = s->Frame.PayloadSize;
    s->FrameDelivered = 0;
    s->ControlSize = 0;
}

/* The peer's Close as received; whether this side's Close was sent. */
bool closeRecord(xwsstream *s, const xwsclose &close)
{
    TuzSpinGuard guard(&s->Spin);
    s->CloseReceived = true;
    s->RemoteCode = close.Code;
    s->ReasonSize = uint8_t(close.Reason.Size);
    if (close.Reason.Size)
        memcpy(s->Reason, close.Reason.Data, close.Reason.Size);
    s->Reason[close.Reason.Size] = '\0';
    return s->CloseSent;
}

/* Step 1: a new frame head. */
Step readHead(xwsstream *s)
{
    uint8_t head[XWS_FRAME_HEAD_MAX];
    size_t n = inputPeek(s, head, sizeof head);
    if (!n)
        return Step::Stop;
    xwsframeconfig config;
    tuzWsFrameConfigInit(&config);
    config.MaxPayload = s->Config.FrameLimit;
    config.Mask = wsStreamClient(s) ? XWS_MASK_FORBIDDEN : XWS_MASK_REQUIRED;
    config.AllowedRsv = s->Config.DeflateEnabled ? XWS_FRAME_RSV1 : 0;
    xwsframeerrorinfo fe{};
    xwsframestatus status = tuzWsFrameParse(xbytesview{head, n}, &s->Frame, &config, &fe);
    if (status == XWS_FRAME_ERROR) {
        const xerror *e = tuzGetError();
        bool big = fe.Code == XWS_FRAME_ERROR_LENGTH && e && tuzErrorKind(e) == XERR_RANGE;
        return failStep(s, big ? XWS_CLOSE_TOO_BIG : XWS_CLOSE_PROTOCOL, XERR_PROTOCOL, XWS_STREAM_ERROR_FRAME,
                        "read-websocket-frame", "WebSocket frame header is invalid");
    }
    if (status == XWS_FRAME_MORE) {
        // The TLS stream reads on only once its plaintext was taken; a
        // partial head asks it for more explicitly.
        xtlsstream *tls = wsStreamTls(s);
        if (tls && !tuzTlsStreamReadMore(tls)) {
            wsStreamRecord(s, XERR_IO, XWS_STREAM_ERROR_TRANSPORT, "read-more-websocket-frame",
                           "WebSocket TLS frame prefix could not grow", true);
            wsStreamDeliverError(s);
            wsStreamAbortTransport(s);
            return Step::Aborted;
        }
        return Step::Stop;
    }
    if (!inputConsume(s, s->Frame.HeadSize))
        return consumeFail(s, "consume-websocket-frame", "WebSocket transport did not consume its frame header");
    // In the frame before its checks: a failure then skips its payload.
    frameEnter(s);
    xwsmessageinfo info;
    xwsmessageerrorinfo me;
    if (!tuzWsMessageFrameBegin(&s->Reader, &s->Frame, &info, &me))
        return failStep(s, readerCode(me), XERR_PROTOCOL, XWS_STREAM_ERROR_MESSAGE, "begin-websocket-message",
                        "WebSocket frame violates message sequencing");
    s->Message = info;
    if ((info.Flags & (XWS_MESSAGE_BEGIN | XWS_MESSAGE_CONTROL)) != XWS_MESSAGE_BEGIN)
        return Step::Continue;
    if (s->Inflater && !tuzWsInflaterBegin(s->Inflater, (info.Flags & XWS_MESSAGE_EXTENDED) != 0))
        return deflateFail(s, "begin-websocket-inflate", "WebSocket compressed message could not begin");
    s->MessageActive = true;
    if (s->Events.MessageBegin) {
        xwsmessageinfo shown = info;
        if (info.Rsv & XWS_FRAME_RSV1)
            shown.Flags |= XWS_MESSAGE_COMPRESSED;
        s->Events.MessageBegin(s, &shown, s->Data);
    }
    return Step::Continue;
}

/* The peer's Close: recorded, then the handshake finished or answered. */
Step readClose(xwsstream *s)
{
    xwsclose close;
    if (!tuzWsCloseParse(xbytesview{s->Control, s->ControlSize}, &close)) {
        const xerror *e = tuzGetError();
        bool utf8 = e && tuzErrorCode(e) == XWS_CLOSE_ERROR_UTF8;
        return failStep(s, utf8 ? XWS_CLOSE_INVALID_DATA : XWS_CLOSE_PROTOCOL, XERR_PROTOCOL,
                        XWS_STREAM_ERROR_MESSAGE, "read-websocket-close", "WebSocket Close payload is invalid", false);
    }
    if (closeRecord(s, close)) {
        wsStreamFinishClose(s);
        return Step::Stop;
    }
    xnetresult r = wsStreamCloseSubmit(s, xbytesview{s->Control, s->ControlSize}, close.Code, true);
    // CLOSED: an abort got there first and the transport is going anyway.
    if (r != XNET_RESULT_OK && r != XNET_RESULT_CLOSED)
        return failStep(s, XWS_CLOSE_INTERNAL, r == XNET_RESULT_AGAIN ? XERR_AGAIN : XERR_IO, XWS_STREAM_ERROR_SEND,
                        "reply-websocket-close", "WebSocket Close reply could not be submitted");
    return Step::Stop;
}

/* Step 2: the frame's payload is complete. */
Step finishFrame(xwsstream *s)
{
    bool control = s->Message.Flags & XWS_MESSAGE_CONTROL;
    bool end = s->Message.Flags & XWS_MESSAGE_END;
    if (!control && end && s->Inflater && !tuzWsInflaterEnd(s->Inflater, inflateOutput, s))
        return deflateFail(s, "finish-websocket-inflate", "WebSocket compressed message could not finish");
    xwsmessageerrorinfo me;
    if (!tuzWsMessageFrameEnd(&s->Reader, &me))
        return failStep(s, readerCode(me), XERR_PROTOCOL, XWS_STREAM_ERROR_MESSAGE, "finish-websocket-frame",
                        "WebSocket message frame is incomplete or invalid");
    s->InFrame = false;
    s->FrameExpected = s->FrameDelivered = 0;
    xbytesview payload{s->Control, s->ControlSize};
    switch (control ? s->Message.FrameOpcode : 0) {
    case XWS_OPCODE_PING:
        if (s->Config.AutoPong && wsStreamState(s) == XWS_STREAM_OPEN) {
            xnetresult r = wsStreamSendFrame(s, XWS_OPCODE_PONG, payload, true, SendClass::Pong, false);
            if (r != XNET_RESULT_OK)
                return failStep(s, XWS_CLOSE_INTERNAL, r == XNET_RESULT_AGAIN ? XERR_AGAIN : XERR_IO,
                                XWS_STREAM_ERROR_SEND, "reply-websocket-ping",
                                "WebSocket automatic Pong could not be submitted");
        }
        if (eventsLive(s) && s->Events.Ping)
            s->Events.Ping(s, payload, s->Data);
        break;
    case XWS_OPCODE_PONG:
        if (eventsLive(s) && s->Events.Pong)
            s->Events.Pong(s, payload, s->Data);
        break;
    case XWS_OPCODE_CLOSE:
        return readClose(s);
    default:
        if (!control && end) {
            bool active = s->MessageActive;
            s->MessageActive = false;
            if (active && eventsLive(s) && s->Events.MessageEnd)
                s->Events.MessageEnd(s, s->Data);
        }
    }
    return Step::Continue;
}

/* Step 3: the next chunk of payload, at most one unmasking buffer. */
Step readPayload(xwsstream *s)
{
    xnetspan span;
    if (!inputFront(s, &span))
        return Step::Stop;
    size_t size = span.Size < s->FrameExpected ? span.Size : size_t(s->FrameExpected);
    bool masked = s->Frame.Flags & XWS_FRAME_MASKED;
    uint8_t clear[kUnmaskChunk];
    xbytesview chunk{span.Data, size};
    if (masked) {
        size = size < kUnmaskChunk ? size : kUnmaskChunk;
        memcpy(clear, span.Data, size);
        tuzWsMask(clear, size, s->Frame.Mask, s->FrameDelivered);
        chunk = xbytesview{clear, size};
    }
    if (compressedData(s)) {
        if (!tuzWsInflaterWrite(s->Inflater, chunk, inflateOutput, s))
            return deflateFail(s, "inflate-websocket-message", "WebSocket compressed payload is invalid");
    } else if (!deliver(s, chunk)) {
        return Step::Fail;
    }
    if (!inputConsume(s, size))
        return consumeFail(s, "consume-websocket-input", "WebSocket transport did not consume its payload");
    s->FrameExpected -= size;
    s->FrameDelivered += size;
    return Step::Continue;
}

Step readStep(xwsstream *s)
{
    if (!s->InFrame)
        return readHead(s);
    if (!s->FrameExpected)
        return finishFrame(s);
    return readPayload(s);
}

/* ---- after a failure's Close ---- */

/* The peer answers a failure's Close only after what it was already
 * sending, and closing with that still arriving would reset the connection
 * before the peer read the Close. So the input is skipped frame by frame up
 * to the peer's Close (or its end), within the drain bound and the close
 * timer. */
enum class Skip { Wait, PeerClosed, Stop };

/* Bytes a failing stream drops before it gives up on the peer's Close. */
constexpr uint64_t kFailDrainLimit = uint64_t(16) << 20;

bool skipConsume(xwsstream *s, size_t n)
{
    s->FailDiscarded += n;
    return inputConsume(s, n);
}

/* The Close collected while skipping: received, its code kept when valid. */
void skipCloseReceived(xwsstream *s)
{
    xwsclose close{};
    if (!tuzWsCloseParse(xbytesview{s->Control, s->ControlSize}, &close)) {
        tuzClearError();
        close = xwsclose{};
    }
    closeRecord(s, close);
}

/* The next frame head while skipping, read for its length alone (a head
 * the frame rules refuse is skipped like any other); false until it is
 * whole. A lying length only costs the drain bound. */
bool skipHead(xwsstream *s)
{
    uint8_t head[XWS_FRAME_HEAD_MAX];
    size_t n = inputPeek(s, head, sizeof head);
    size_t size = 2;
    uint64_t payload = n >= 2 ? head[1] & 0x7F : 0;
    if (payload >= 126)
        size += payload == 126 ? 2 : 8;
    bool masked = n >= 2 && (head[1] & 0x80);
    if (n < size + (masked ? XWS_MASK_SIZE : 0)) {
        // Over TLS a partial head is read on only when asked.
        xtlsstream *tls = wsStreamTls(s);
        if (n && tls && !tuzTlsStreamReadMore(tls))
            tuzClearError();
        return false;
    }
    if (payload >= 126)
        payload = payload == 126 ? tuz::core::loadBe16(head + 2) : tuz::core::loadBe64(head + 2);
    tuzWsFrameInit(&s->Frame);
    s->Frame.Flags = (head[0] & 0x80 ? uint32_t(XWS_FRAME_FIN) : 0u) | (masked ? uint32_t(XWS_FRAME_MASKED) : 0u);
    s->Frame.Opcode = head[0] & 0x0F;
    s->Frame.PayloadSize = payload;
    if (masked)
        memcpy(s->Frame.Mask, head + size, XWS_MASK_SIZE);
    s->Frame.HeadSize = size + (masked ? XWS_MASK_SIZE : 0);
    frameEnter(s);
    // Only a Close that fits the control buffer is the peer's answer.
    s->SkipCollect = s->Frame.Opcode == XWS_OPCODE_CLOSE && payload <= kControlPayloadMax;
    return true;
}

/* Drops the failing stream's input up to the peer's Close (PeerClosed),
 * until more arrives (Wait), or Stop past the byte bound or on a transport
 * fault. */
Skip skipInput(xwsstream *s)
{
    for (;;) {
        if (s->FailDiscarded > kFailDrainLimit)
            return Skip::Stop;
        if (s->FailBlind) {
            xnetspan span;
            if (!inputFront(s, &span))
                return Skip::Wait;
            if (!skipConsume(s, span.Size))
                return Skip::Stop;
            continue;
        }
        if (!s->InFrame) {
            if (!skipHead(s))
                return Skip::Wait;
            if (!skipConsume(s, s->Frame.HeadSize))
                return Skip::Stop;
            continue;
        }
        if (s->FrameExpected == 0) {
            s->InFrame = false;
            if (!s->SkipCollect)
                continue;
            skipCloseReceived(s);
            return Skip::PeerClosed;
        }
        xnetspan span;
        if (!inputFront(s, &span))
            return Skip::Wait;
        size_t size = span.Size < s->FrameExpected ? span.Size : size_t(s->FrameExpected);
        if (s->SkipCollect) {
            memcpy(s->Control + s->ControlSize, span.Data, size);
            if (s->Frame.Flags & XWS_FRAME_MASKED)
                tuzWsMask(s->Control + s->ControlSize, size, s->Frame.Mask, s->FrameDelivered);
            s->ControlSize = uint8_t(s->ControlSize + size);
        }
        if (!skipConsume(s, size))
            return Skip::Stop;
        s->FrameExpected -= size;
        s->FrameDelivered += size;
    }
}

}  // namespace

void wsStreamDrive(xwsstream *s)
{
    if (s->ReaderRunning || s->Failing || s->Paused.load() || !wsStreamRetain(s))
        return;
    s->ReaderRunning = true;
    Step step = Step::Continue;
    while (step == Step::Continue && !s->Failing && !s->Paused.load() && wsStreamState(s) != XWS_STREAM_CLOSED)
        step = readStep(s);
    if (step == Step::Fail)
        wsStreamFailClose(s, s->FailCode ? s->FailCode : uint16_t(XWS_CLOSE_PROTOCOL));
    s->ReaderRunning = false;
    wsStreamRelease(s);
}

void wsStreamDiscardInput(xwsstream *s)
{
    switch (skipInput(s)) {
    case Skip::Wait:
        return;
    case Skip::PeerClosed:
        wsStreamFinishClose(s);
        return;
    case Skip::Stop:
        tuzClearError();
        wsStreamAbortTransport(s);
        return;
    }
}

void wsStreamDropInput(xwsstream *s)
{
    s->FailBlind = true;
    if (skipInput(s) == Skip::Stop)
        tuzClearError();
}

void wsStreamFailClose(xwsstream *s, uint16_t closeCode)
{
    wsStreamDeliverError(s);
    bool sent;
    {
        TuzSpinGuard guard(&s->Spin);
        sent = s->CloseSent;
    }
    if (sent || wsStreamState(s) == XWS_STREAM_CLOSED) {
        wsStreamAbortTransport(s);
        return;
    }
    s->Failing = true;
    if (!s->FailCode)
        s->FailCode = closeCode;
    uint8_t payload[2] = {uint8_t(closeCode >> 8), uint8_t(closeCode)};
    if (wsStreamCloseSubmit(s, xbytesview{payload, sizeof payload}, closeCode, false) != XNET_RESULT_OK) {
        tuzClearError();
        {
            // No Close carries it, yet this is the code the stream ended with.
            TuzSpinGuard guard(&s->Spin);
            if (!s->CloseSent)
                s->LocalCode = closeCode;
        }
        wsStreamAbortTransport(s);
        return;
    }
    wsStreamDiscardInput(s);
}

}  // namespace tuz::ws
