/* The send forms of a WebSocket stream: whole messages copied into one
 * frame (frames of FrameLimit for a larger one), Ping and Pong, and the
 * forms that spare a server over plain TCP the copy of a one-frame message
 * (immutable blocks and owned references behind a separately written
 * head). A client or a TLS stream copies anyway: the mask and the record
 * layer rewrite the bytes. */
#include "core/error_internal.h"
#include "websocket/ws_stream_send_internal.h"

#include <tuz/charset.h>

namespace tuz::ws {

namespace {

// Checks messages and sends them either straight to TCP without copying the payload or through
// wsStreamSendFrame. A message form opens an OwnedCall, checks the stream, runs messageCheck and
// then chooses the path; Ping and Pong leave messageCheck out. On the zero-copy paths admission
// comes first, then the head is built, then head and payload go to TCP as two parts of one send.
// The take forms are references whose release callback frees the memory. The helpers defined after
// the unnamed namespace also serve the compressed sends.
constexpr cstr kRefOp = "send-websocket-ref";
constexpr cstr kBytesOp = "send-websocket-bytes";
constexpr cstr kWriteRefOp = "write-websocket-ref";
constexpr cstr kRefHeadMessage = "WebSocket reference frame header construction failed";

// raise() yields false, so a failed check can return this call directly.
bool limitError(cstr message) { return raise(XERR_RANGE, kStreamDomain, XWS_STREAM_ERROR_LIMIT, kMessageOp, message); }

bool deflateRequired(const xwsstream *s)
{
    return s->Config.DeflateEnabled || raise(XERR_STATE, kStreamDomain, XWS_STREAM_ERROR_CONFIG,
                                             "compress-websocket-message",
                                             "WebSocket connection did not negotiate compression");
}

/* A server over TCP may hand the caller's bytes to TCP as they are, behind
 * one head; a message of several frames is copied around its heads. */
xnetstream *zeroCopyTcp(const xwsstream *s, size_t size)
{
    // A size equal to FrameLimit still fits one frame and qualifies. Null sends the caller to the
    // copying path.
    return wsStreamClient(s) || size > s->Config.FrameLimit ? nullptr : wsStreamTcp(s);
}

/* ---- owned references ---- */

/* The head of a reference frame, from the worker's node cache. Sending and
 * Released play the part of the copying node's marks: TCP may release the
 * head inside the send call. */
struct RefHead {
    // Kept in the node because the release callback needs the worker to give the node back to.
    xnetworker *Worker;
    // TCP may read these bytes after the send call has returned, so they live in the node and not
    // on the stack.
    uint8_t Head[XWS_FRAME_HEAD_MAX];
    // True only while tuzNetStreamSendRefs runs. A release during that time must not free the
    // node, since sendRefTcp still reads it.
    bool Sending;
    bool Released;
};
// Pointer, head and both flags have to fit these 24 bytes; growing past them stops the build.
static_assert(sizeof(RefHead) == 24, "a 24-byte node");

// TCP calls this when it is done with the head. During the send call it only records the fact and
// leaves the freeing to sendRefTcp; later it returns the node itself.
void refHeadRelease(ptr context, ptr, size_t)
{
    auto *h = static_cast<RefHead *>(context);
    if (h->Sending)
        h->Released = true;
    else
        tuzNetWorkerNodeFreeRelease(h->Worker, h, sizeof *h);
}

xnetresult sendRefTcp(xwsstream *s, xnetstream *tcp, xwsopcode opcode, const xnetref &ref)
{
    // Admission runs before the node is taken, so a refusal leaves nothing to undo.
    xnetresult r = admitFrame(s, SendClass::Data, ref.Size);
    if (r != XNET_RESULT_OK)
        return r;
    auto *h = static_cast<RefHead *>(tuzNetWorkerNodeAlloc(s->Worker, sizeof(RefHead)));
    if (!h) {
        raiseCause(XERR_MEMORY, kStreamDomain, XWS_STREAM_ERROR_MEMORY, kWriteRefOp,
                   "WebSocket reference frame header allocation failed");
        return XNET_RESULT_ERROR;
    }
    h->Worker = s->Worker;
    size_t size = dataHeadWrite(opcode, ref.Size, false, h->Head, kWriteRefOp, kRefHeadMessage);
    if (!size) {
        tuzNetWorkerNodeFree(s->Worker, h, sizeof *h);
        return XNET_RESULT_ERROR;
    }
    // Head and payload carry separate release callbacks, so TCP can let go of each on its own.
    xnetref refs[2] = {{h->Head, size, refHeadRelease, h}, ref};
    h->Sending = true;
    r = tuzNetStreamSendRefs(tcp, refs, 2);
    h->Sending = false;
    // The node is freed by one side only: here if TCP released it during the call or did not
    // accept the send, otherwise later by refHeadRelease. After OK without a release, h belongs to
    // TCP and must not be touched here.
    if (h->Released || r != XNET_RESULT_OK)
        tuzNetWorkerNodeFree(s->Worker, h, sizeof *h);
    return tcpOutcome(s, tcp, r, "TCP rejected a WebSocket reference frame");
}

// Checks a caller's reference and sends it by the zero-copy or the copying path. On the copying
// path Release runs only after OK, so after AGAIN, CLOSED or ERROR the caller still owns the bytes
// and may try again.
xnetresult sendRef(xwsstream *s, xwsopcode opcode, const xnetref *pRef)
{
    OwnedCall call(s);
    if (!call)
        return XNET_RESULT_ERROR;
    Span self{s, sizeof *s};
    if (!recordOk(span(pRef)) || !apart(span(pRef), self)) {
        raise(XERR_ARGUMENT, kStreamDomain, XWS_STREAM_ERROR_ARGUMENT, kRefOp,
              "WebSocket connection or reference range is invalid");
        return XNET_RESULT_ERROR;
    }
    // Works from a local copy, so the fields checked below are the ones sent and released.
    xnetref ref = load<xnetref>(pRef);
    Span bytes{ref.Data, ref.Size};
    // An empty reference is refused, so this form cannot send an empty message.
    if (!ref.Size || !ref.Data || !viewOk(bytes) || !apart(bytes, self) || !ref.Release) {
        raise(XERR_ARGUMENT, kStreamDomain, XWS_STREAM_ERROR_ARGUMENT, kRefOp,
              "WebSocket reference is incomplete, empty, or overlaps its connection");
        return XNET_RESULT_ERROR;
    }
    xnetresult r = sendGate(s, kRefOp);
    if (r != XNET_RESULT_OK)
        return r;
    xbytesview payload{static_cast<const uint8_t *>(ref.Data), ref.Size};
    if (!messageCheck(s, opcode, payload, false))
        return XNET_RESULT_ERROR;
    if (xnetstream *tcp = zeroCopyTcp(s, ref.Size))
        return sendRefTcp(s, tcp, opcode, ref);
    r = wsStreamSendFrame(s, opcode, payload, true, SendClass::Data, false);
    // The payload has been copied by now, so the caller's bytes are released before this call
    // returns.
    if (r == XNET_RESULT_OK)
        ref.Release(ref.Context, const_cast<void *>(ref.Data), ref.Size);
    return r;
}

void takeRelease(ptr, ptr data, size_t) { tuzFree(data); }

// data must come from the allocator that tuzFree belongs to. sendRef refuses a null or empty block
// without freeing it.
xnetresult sendTake(xwsstream *s, xwsopcode opcode, ptr data, size_t size)
{
    xnetref ref = {data, size, takeRelease, nullptr};
    return sendRef(s, opcode, &ref);
}

/* ---- immutable blocks ---- */

xnetresult sendBytesTcp(xwsstream *s, xnetstream *tcp, xwsopcode opcode, const xnetbytes *bytes, size_t offset,
                        size_t size)
{
    uint8_t head[XWS_FRAME_HEAD_MAX];
    size_t headSize = 0;
    xnetresult r = admitWithHead(s, opcode, size, false, head, headSize, kWriteRefOp, kRefHeadMessage);
    if (r != XNET_RESULT_OK)
        return r;
    // The vector send takes spans of immutable blocks, so the head built on the stack needs a
    // block of its own.
    xnetbytes *block = tuzNetBytesCopy(head, headSize);
    if (!block)
        return XNET_RESULT_ERROR;
    xnetbytesref spans[2] = {{block, 0, headSize}, {bytes, offset, size}};
    r = tuzNetStreamSendBytesVec(tcp, spans, 2);
    // Gives up this function's hold on the head block whatever the result was; the caller's bytes
    // are not destroyed here.
    tuzNetBytesDestroy(block);
    if (r == XNET_RESULT_ERROR) {
        raiseCause(XERR_IO, kStreamDomain, XWS_STREAM_ERROR_SEND, kFrameOp,
                   "TCP rejected a WebSocket immutable bytes frame");
        return r;
    }
    return tcpOutcome(s, tcp, r, nullptr);
}

xnetresult sendBytes(xwsstream *s, xwsopcode opcode, const xnetbytes *bytes, size_t offset, size_t size)
{
    if (!wsStreamValid(s) || !bytes) {
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    OwnedCall call(s);
    if (!call)
        return XNET_RESULT_ERROR;
    if (!wsStreamOnWorker(s, kBytesOp))
        return XNET_RESULT_ERROR;
    xbytesview block = tuzNetBytesView(bytes);
    // Compares by subtraction because offset + size could wrap: in a 10-byte block, offset 8 with
    // size 3 fails since 3 > 2. An offset equal to the block's size passes only with size 0.
    if (offset > block.Size || size > block.Size - offset) {
        tuzRaiseRange();
        return XNET_RESULT_ERROR;
    }
    // The state is read after the range check, so a bad range is an error even on a closed stream.
    if (wsStreamState(s) != XWS_STREAM_OPEN)
        return XNET_RESULT_CLOSED;
    xbytesview payload{static_cast<const uint8_t *>(block.Data) + offset, size};
    if (!messageCheck(s, opcode, payload, false))
        return XNET_RESULT_ERROR;
    if (s->Kind == kTransportTcp && !wsStreamClient(s) && size <= s->Config.FrameLimit) {
        xnetstream *tcp = wsStreamTcp(s);
        // A missing TCP stream means CLOSED here; the call does not fall back to copying.
        return tcp ? sendBytesTcp(s, tcp, opcode, bytes, offset, size) : XNET_RESULT_CLOSED;
    }
    return wsStreamSendFrame(s, opcode, payload, true, SendClass::Data, false);
}

xnetresult sendMessage(xwsstream *s, xwsopcode opcode, xbytesview payload)
{
    OwnedCall call(s);
    if (!call)
        return XNET_RESULT_ERROR;
    xnetresult r = sendGate(s, kMessageOp);
    if (r != XNET_RESULT_OK)
        return r;
    if (!messageCheck(s, opcode, payload, false))
        return XNET_RESULT_ERROR;
    return wsStreamSendFrame(s, opcode, payload, true, SendClass::Data, false);
}

// messageCheck is left out because it refuses opcodes other than Text and Binary. Ping and Pong
// each have a send class of their own, and with it a budget apart from data.
xnetresult sendControl(xwsstream *s, xwsopcode opcode, xbytesview payload)
{
    OwnedCall call(s);
    if (!call)
        return XNET_RESULT_ERROR;
    bool ping = opcode == XWS_OPCODE_PING;
    xnetresult r = sendGate(s, ping ? "send-websocket-ping" : "send-websocket-pong");
    if (r != XNET_RESULT_OK)
        return r;
    return wsStreamSendFrame(s, opcode, payload, true, ping ? SendClass::Ping : SendClass::Pong, false);
}

}  // namespace

// The order decides what is reported: a bad handle before a wrong worker, and a wrong worker
// before the state. CLOSED comes back without an error being raised here.
xnetresult sendGate(xwsstream *s, cstr tag)
{
    if (!wsStreamValid(s)) {
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    if (!wsStreamOnWorker(s, tag))
        return XNET_RESULT_ERROR;
    return wsStreamState(s) == XWS_STREAM_OPEN ? XNET_RESULT_OK : XNET_RESULT_CLOSED;
}

// The order of the tests decides which error the caller sees: compressed text that is not UTF-8
// reports that, even when compression was not negotiated.
bool messageCheck(xwsstream *s, xwsopcode opcode, xbytesview payload, bool compressed)
{
    // Compares the raw number, since a C caller can pass a value outside the enum.
    int32_t op = tuzEnumRaw(opcode);
    if (op != XWS_OPCODE_TEXT && op != XWS_OPCODE_BINARY)
        return raise(XERR_ARGUMENT, kStreamDomain, XWS_STREAM_ERROR_ARGUMENT, kMessageOp,
                     "WebSocket message opcode must be Text or Binary");
    if (!viewOk(span(payload)))
        return raise(XERR_ARGUMENT, kStreamDomain, XWS_STREAM_ERROR_ARGUMENT, kMessageOp,
                     "WebSocket message range is invalid");
    if (payload.Size > s->Config.MessageLimit)
        return limitError("WebSocket message exceeds its configured limit");
    // Binary needs no UTF-8 check. Both compressed cases return before the cost test below,
    // because sendCompressed limits the compressed size instead.
    if (compressed && op == XWS_OPCODE_BINARY)
        return deflateRequired(s);
    if (op == XWS_OPCODE_TEXT && !tuzUtf8Valid(xstrview{reinterpret_cast<const char *>(payload.Data), payload.Size}, nullptr))
        return raiseCause(XERR_VALUE, kStreamDomain, XWS_STREAM_ERROR_MESSAGE, kMessageOp,
                          "WebSocket text message is not valid UTF-8");
    if (compressed)
        return deflateRequired(s);
    uint64_t cost = 0;
    // A message costing more than the permanent budget could never go out, so it is an error here
    // and not AGAIN, which would invite endless retries. A cost that cannot be computed is treated
    // the same way.
    if (!messageCost(s, payload.Size, &cost) || cost > permanentBudget(s, SendClass::Data))
        return limitError("WebSocket message exceeds its permanent send capacity");
    return true;
}

// Zero can stand for failure because a frame head is never empty. The kind of the underlying error
// is kept when there is one.
size_t dataHeadWrite(xwsopcode opcode, uint64_t payload, bool rsv1, uint8_t (&out)[XWS_FRAME_HEAD_MAX], cstr tag,
                     cstr message)
{
    xwsframe f;
    tuzWsFrameInit(&f);
    f.Flags = uint32_t(XWS_FRAME_FIN) | (rsv1 ? uint32_t(XWS_FRAME_RSV1) : 0u);
    f.Opcode = uint8_t(opcode);
    f.PayloadSize = payload;
    xwsframeconfig config;
    tuzWsFrameConfigInit(&config);
    // The config has to permit the same RSV1 bit that the flags set, so the two must change
    // together.
    config.AllowedRsv = rsv1 ? XWS_FRAME_RSV1 : 0;
    size_t size = 0;
    if (!tuzWsFrameWrite(&f, &config, out, sizeof out, &size) || !size || size > sizeof out) {
        const xerror *e = tuzGetError();
        raiseCause(e ? tuzErrorKind(e) : XERR_INTERNAL, kStreamDomain, XWS_STREAM_ERROR_FRAME, tag, message);
        return 0;
    }
    return size;
}

// On a refused admission headSize keeps the caller's value and must not be used; a failed head
// sets it to 0.
xnetresult admitWithHead(xwsstream *s, xwsopcode opcode, uint64_t payload, bool rsv1, uint8_t (&head)[XWS_FRAME_HEAD_MAX],
                         size_t &headSize, cstr tag, cstr message)
{
    xnetresult r = admitFrame(s, SendClass::Data, payload);
    if (r != XNET_RESULT_OK)
        return r;
    headSize = dataHeadWrite(opcode, payload, rsv1, head, tag, message);
    return headSize ? XNET_RESULT_OK : XNET_RESULT_ERROR;
}

}  // namespace tuz::ws

using namespace tuz::ws;

namespace {

// Views the same bytes without copying, so the text must stay valid while the view is in use.
inline xbytesview textView(xstrview t) { return xbytesview{reinterpret_cast<const uint8_t *>(t.Data), t.Size}; }

}  // namespace

extern "C" {

xnetresult tuzWsStreamSend(xwsstream *stream, xwsopcode opcode, xbytesview payload)
{
    return sendMessage(stream, opcode, payload);
}

xnetresult tuzWsStreamText(xwsstream *stream, xstrview text)
{
    return sendMessage(stream, XWS_OPCODE_TEXT, textView(text));
}

xnetresult tuzWsStreamBinary(xwsstream *stream, xbytesview data)
{
    return sendMessage(stream, XWS_OPCODE_BINARY, data);
}

xnetresult tuzWsStreamSendRef(xwsstream *stream, xwsopcode opcode, const xnetref *ref)
{
    return sendRef(stream, opcode, ref);
}

// With the opcode fixed to Text, the bytes must be valid UTF-8; if they are not, the reference is
// returned unreleased.
xnetresult tuzWsStreamTextRef(xwsstream *stream, const xnetref *ref) { return sendRef(stream, XWS_OPCODE_TEXT, ref); }

xnetresult tuzWsStreamBinaryRef(xwsstream *stream, const xnetref *ref)
{
    return sendRef(stream, XWS_OPCODE_BINARY, ref);
}

xnetresult tuzWsStreamSendTake(xwsstream *stream, xwsopcode opcode, ptr data, size_t size)
{
    return sendTake(stream, opcode, data, size);
}

xnetresult tuzWsStreamTextTake(xwsstream *stream, ptr text, size_t size)
{
    return sendTake(stream, XWS_OPCODE_TEXT, text, size);
}

xnetresult tuzWsStreamBinaryTake(xwsstream *stream, ptr data, size_t size)
{
    return sendTake(stream, XWS_OPCODE_BINARY, data, size);
}

// offset and size select a byte range inside the block, so one block can serve several messages.
xnetresult tuzWsStreamSendBytes(xwsstream *stream, xwsopcode opcode, const xnetbytes *bytes, size_t offset,
                                size_t size)
{
    return sendBytes(stream, opcode, bytes, offset, size);
}

xnetresult tuzWsStreamPing(xwsstream *stream, xbytesview payload)
{
    return sendControl(stream, XWS_OPCODE_PING, payload);
}

// Sends just the payload it is given; nothing here compares it with a received Ping.
xnetresult tuzWsStreamPong(xwsstream *stream, xbytesview payload)
{
    return sendControl(stream, XWS_OPCODE_PONG, payload);
}

}  // extern "C"
