/* The receive-side message reader: frame heads and their semantic payload
 * in, message semantics out. It enforces fragmentation order, the RSV bits
 * extensions may use, the message size limit, UTF-8 across frame boundaries
 * and the Close payload rules, in a fixed-size state that buffers nothing.
 * Every call works on a copy of the state and stores it only on success; a
 * protocol failure stores nothing but the failed mark. */
#include <tuz/charset.h>
#include <tuz/websocket.h>

#include "websocket/websocket_internal.h"

namespace tuz::ws {
namespace {

// Checks a received message frame by frame while the caller keeps the bytes. After init, each
// frame goes through frame-begin, any number of payload calls and frame-end; a control frame may
// come between the fragments of a message, because message fields and frame fields are kept apart
// in the state. Each of these three calls builds a Call, changes its working copy s, and leaves
// through commit or fail. Once the failed mark is set, or a Close frame has ended, further frames
// are refused until reset or init.
constexpr uint32_t kRsvBits = XWS_FRAME_RSV1 | XWS_FRAME_RSV2 | XWS_FRAME_RSV3;
constexpr uint64_t kWireMax = XWS_FRAME_PAYLOAD_MAX;

// The three masks may name RSV bits only; any other bit in any of them makes the configuration
// invalid.
bool configValid(const xwsmessageconfig &c)
{
    return !((c.FirstRsv | c.ContinuationRsv | c.ControlRsv) & ~kRsvBits);
}

xwsmessageconfig defaultConfig()
{
    // No practical size limit, no RSV bit allowed in any position, and text validation switched
    // on.
    return xwsmessageconfig{SIZE_MAX, 0, 0, 0, true};
}

// Bit 3 separates the two kinds: Close is 8, Ping 9 and Pong 10, while continuation, text and
// binary are 0, 1 and 2.
bool isControl(uint8_t opcode) { return opcode & 8; }

/* One call: the caller's state, its working copy and the error record. */
class Call {
public:
    Call(xwsmessagestate *state, xwsmessageerrorinfo *error, cstr operation)
        : state_(state), error_(error), operation_(operation), s(load<xwsmessagestate>(state))
    {
    }

    /* A failure with its row of the table; `markFailed` sets the caller's
     * failed mark and nothing else. */
    bool fail(xerrkind kind, xwsmessageerror code, uint16_t close, size_t offset, bool markFailed, cstr message)
    {
        if (markFailed) {
            // The caller's state is loaded afresh instead of storing s, which may already hold
            // half-made changes such as an advanced UTF-8 state. Without the mark, the caller's
            // state is not written, and a call made out of order can be followed by the right one.
            xwsmessagestate original = load<xwsmessagestate>(state_);
            original.Failed = true;
            store(state_, original);
        }
        if (error_)
            store(error_, xwsmessageerrorinfo{code, close, offset});
        return raise(kind, kMessageDomain, code, operation_, message, offset == TUZ_NPOS ? kNoOffset : offset);
    }
    bool protocol(xwsmessageerror code, uint16_t close, size_t offset, cstr message)
    {
        return fail(XERR_PROTOCOL, code, close, offset, true, message);
    }

    bool commit()
    {
        store(state_, s);
        // Success overwrites the error record with code 0 and no offset, so an earlier failure
        // does not linger in it.
        if (error_)
            store(error_, xwsmessageerrorinfo{xwsmessageerror(0), 0, TUZ_NPOS});
        return true;
    }

    /* Whether the frame's semantic size is tied to its wire size. */
    bool plainFrame() const { return !(s.FrameRsv | (isControl(s.FrameOpcode) ? 0 : s.MessageRsv)); }
    // Opcode here is the message's, not the frame's, so continuation frames of a text message are
    // validated as well. Callers rule out control frames first, since a Ping within a text message
    // would also match.
    bool validatingText() const { return s.Config.ValidateText && s.Opcode == XWS_OPCODE_TEXT; }
    /* An active frame in a usable state, else the STATE row of the call. */
    bool frameReady(cstr message)
    {
        if (s.Initialized && !s.Failed && !s.Closed && s.FrameActive)
            return true;
        // Calling out of order does not set the failed mark.
        return fail(XERR_STATE, XWS_MESSAGE_ERROR_STATE, 0, s.Size, false, message);
    }

    void endFrame()
    {
        // Only frame-level fields are cleared; Size, Opcode, MessageRsv and Utf8 must survive for
        // the next fragment.
        s.FrameActive = s.FrameFinal = false;
        s.FrameSize = 0;
        s.FramePayloadSize = 0;
        s.FrameRsv = 0;
        s.FrameOpcode = 0;
        s.CloseHead[0] = s.CloseHead[1] = 0;
        s.CloseHeadSize = 0;
        tuzUtf8StateInit(&s.CloseUtf8);
    }

private:
    xwsmessagestate *state_;
    xwsmessageerrorinfo *error_;
    cstr operation_;

public:
    xwsmessagestate s;
};

/* An optional error record apart from the other records. */
bool errorApart(const xwsmessageerrorinfo *error, std::initializer_list<Span> others)
{
    if (!error)
        return true;
    if (!recordOk(span(error)))
        return false;
    for (Span o : others)
        if (!apart(span(error), o))
            return false;
    return true;
}

/* The whole-text validator is faster than the streaming one, so a piece
 * that starts on a sequence boundary goes through it, and only what follows
 * its first fault (an invalid byte, or a sequence the next piece completes)
 * goes through the streaming state, which then reports as if it had seen
 * the whole piece. */
bool feedFailed(xutf8state *utf8, xstrview piece, bool final)
{
    // The fast path needs a state with no pending bytes and a total that cannot overflow. Take a
    // piece of "ab" and the byte C3: the fault is at 2, Total grows by 2, and C3 alone goes to the
    // streaming state, where it waits. The next piece then finds PendingSize set and is streamed
    // whole.
    if (!final && !utf8->PendingSize && !utf8->Failed && piece.Size <= SIZE_MAX - utf8->Total) {
        size_t fault = TUZ_NPOS;
        if (tuzUtf8Valid(piece, &fault)) {
            utf8->Total += piece.Size;
            return false;
        }
        // Total must include the skipped prefix, or later error offsets would be counted from the
        // wrong place.
        utf8->Total += fault;
        piece = xstrview{piece.Data + fault, piece.Size - fault};
    }
    xutfstatus st = tuzUtf8StateFeed(utf8, piece, final);
    // XUTF_MORE is no failure, merely a sequence still open at the end of the piece.
    return st != XUTF_OK && st != XUTF_MORE;
}

void configInit(xwsmessageconfig *config, size_t maxSize)
{
    xwsmessageconfig c = defaultConfig();
    c.MaxSize = maxSize;
    initRecord(config, c, kMessageDomain, "config-init", "WebSocket message configuration range is invalid");
}

/* Everything but the configuration back to a fresh connection. */
void startOver(xwsmessagestate &s, xwsmessageconfig config)
{
    // The configuration is taken by value because this line wipes the one inside s, and reset
    // passes exactly that one.
    s = xwsmessagestate{};
    s.Config = config;
    tuzUtf8StateInit(&s.Utf8);
    tuzUtf8StateInit(&s.CloseUtf8);
    s.Initialized = true;
}

}  // namespace
}  // namespace tuz::ws

using namespace tuz::ws;

void tuzWsMessageConfigInit(xwsmessageconfig *config) { configInit(config, SIZE_MAX); }

// Differs from the plain initializer only in the size limit.
void tuzWsMessageConfigInitSafe(xwsmessageconfig *config) { configInit(config, XWS_MESSAGE_SIZE_SAFE_DEFAULT); }

bool tuzWsMessageInit(xwsmessagestate *state, const xwsmessageconfig *config)
{
    if (!recordOk(span(state)) || (config && (!recordOk(span(config)) || !apart(span(state), span(config)))))
        return raise(XERR_ARGUMENT, kMessageDomain, XWS_MESSAGE_ERROR_ARGUMENT, "init",
                     "WebSocket message init ranges are invalid or overlap");
    // A NULL configuration selects the defaults.
    xwsmessageconfig c = config ? load<xwsmessageconfig>(config) : defaultConfig();
    if (!configValid(c))
        return raise(XERR_VALUE, kMessageDomain, XWS_MESSAGE_ERROR_CONFIG, "init", "invalid WebSocket message configuration");
    xwsmessagestate s;
    startOver(s, c);
    store(state, s);
    return true;
}

bool tuzWsMessageReset(xwsmessagestate *state)
{
    if (!recordOk(span(state)))
        return raise(XERR_ARGUMENT, kMessageDomain, XWS_MESSAGE_ERROR_ARGUMENT, "reset",
                     "WebSocket message state range is invalid");
    xwsmessagestate s = load<xwsmessagestate>(state);
    // Only Initialized is required, so reset also revives a failed or closed state and drops a
    // frame in progress; the configuration is kept.
    if (!s.Initialized)
        return raise(XERR_STATE, kMessageDomain, XWS_MESSAGE_ERROR_STATE, "reset",
                     "WebSocket message state is not initialized");
    startOver(s, s.Config);
    store(state, s);
    return true;
}

bool tuzWsMessageFrameBegin(xwsmessagestate *state, const xwsframe *frame, xwsmessageinfo *info,
                            xwsmessageerrorinfo *error)
{
    Span st = span(state), fr = span(frame), in = span(info);
    // When this check fails, the error record is not written either, since its own range may be
    // the invalid one.
    if (!recordOk(st) || !recordOk(fr) || !recordOk(in) || !allApart({st, fr, in}) || !errorApart(error, {st, fr, in}))
        return raise(XERR_ARGUMENT, kMessageDomain, XWS_MESSAGE_ERROR_ARGUMENT, "frame-begin",
                     "invalid WebSocket message frame arguments");
    Call call(state, error, "frame-begin");
    xwsmessagestate &s = call.s;
    // The configuration is checked again because it lives in the caller's record. No offset is
    // given, as Size means nothing before init.
    if (!s.Initialized || !configValid(s.Config))
        return call.fail(XERR_STATE, XWS_MESSAGE_ERROR_STATE, 0, TUZ_NPOS, false,
                         "WebSocket message state is not initialized");
    if (s.Failed || s.Closed || s.FrameActive)
        return call.fail(XERR_STATE, XWS_MESSAGE_ERROR_STATE, 0, s.Size, false,
                         "WebSocket message state cannot begin another frame");
    xwsframe f = load<xwsframe>(frame);
    if (f.Flags > 0x1F)
        return call.protocol(XWS_MESSAGE_ERROR_RSV, XWS_CLOSE_PROTOCOL, s.Size, "WebSocket frame contains unknown flags");
    // The comparison with 15 comes first and keeps the shift count within the width of the
    // integer.
    if (f.Opcode > 15 || !(XWS_OPCODES_STANDARD & (1u << f.Opcode)))
        return call.protocol(XWS_MESSAGE_ERROR_OPCODE, XWS_CLOSE_PROTOCOL, s.Size,
                             "WebSocket frame contains an unsupported opcode");
    if (f.PayloadSize > kWireMax)
        return call.protocol(XWS_MESSAGE_ERROR_PAYLOAD, XWS_CLOSE_PROTOCOL, s.Size,
                             "WebSocket frame payload length exceeds the wire limit");
    uint32_t rsv = f.Flags & kRsvBits;
    bool fin = f.Flags & XWS_FRAME_FIN;
    uint32_t allowed;
    if (isControl(f.Opcode)) {
        // A control frame must be complete in itself and declare at most 125 bytes. A Close
        // payload is either empty or starts with a two-byte status code, so a declared size of 1
        // cannot be right.
        if (!fin || f.PayloadSize > 125 || (f.Opcode == XWS_OPCODE_CLOSE && f.PayloadSize == 1))
            return call.protocol(XWS_MESSAGE_ERROR_PAYLOAD, XWS_CLOSE_PROTOCOL, 0, "invalid WebSocket control frame");
        allowed = s.Config.ControlRsv;
    } else if (f.Opcode != XWS_OPCODE_CONTINUATION) {
        // Fragmented is set when a non-final data frame ends and cleared when the final one does;
        // between the two, only continuation and control frames are accepted.
        if (s.Fragmented)
            return call.protocol(XWS_MESSAGE_ERROR_FRAGMENT, XWS_CLOSE_PROTOCOL, s.Size,
                                 "new WebSocket data frame interrupts a fragmented message");
        allowed = s.Config.FirstRsv;
    } else {
        if (!s.Fragmented)
            return call.protocol(XWS_MESSAGE_ERROR_FRAGMENT, XWS_CLOSE_PROTOCOL, 0,
                                 "WebSocket continuation frame has no fragmented message");
        allowed = s.Config.ContinuationRsv;
    }
    // Each position has its own mask. With RSV1 in FirstRsv alone, a text frame may carry it, but
    // a continuation carrying it fails here.
    if (rsv & ~allowed)
        return call.protocol(XWS_MESSAGE_ERROR_RSV, XWS_CLOSE_PROTOCOL, s.Size,
                             "WebSocket frame uses an RSV bit outside its negotiated position");
    bool first = f.Opcode == XWS_OPCODE_TEXT || f.Opcode == XWS_OPCODE_BINARY;
    /* Without RSV bits the wire size is the semantic size, so the limit can
     * be checked before any byte arrives; an extension may change it. */
    if (!isControl(f.Opcode) && !rsv && (first || !s.MessageRsv)) {
        size_t before = first ? 0 : s.Size;
        // Written as a subtraction so that no sum can overflow; it cannot wrap, because Size is
        // kept at or below MaxSize. With a limit of 1000 and 600 bytes received, a continuation of
        // 500 exceeds the remaining 400. Frames of extended messages are left to the payload call,
        // which sees their real size.
        if (f.PayloadSize > s.Config.MaxSize - before)
            return call.fail(XERR_RANGE, XWS_MESSAGE_ERROR_SIZE, XWS_CLOSE_TOO_BIG, s.Size, true,
                             "WebSocket message exceeds its configured size limit");
    }
    // Message fields are set by the first data frame only. Continuations build on them, and
    // control frames pass without touching them.
    if (first) {
        s.Size = 0;
        s.MessageRsv = rsv;
        s.Opcode = f.Opcode;
        tuzUtf8StateInit(&s.Utf8);
    }
    s.FramePayloadSize = f.PayloadSize;
    s.FrameSize = 0;
    s.FrameRsv = rsv;
    s.FrameOpcode = f.Opcode;
    s.FrameActive = true;
    s.FrameFinal = fin;
    if (f.Opcode == XWS_OPCODE_CLOSE) {
        s.CloseHead[0] = s.CloseHead[1] = 0;
        s.CloseHeadSize = 0;
        tuzUtf8StateInit(&s.CloseUtf8);
    }

    xwsmessageinfo out{};
    out.FrameOpcode = f.Opcode;
    out.PayloadSize = f.PayloadSize;
    if (isControl(f.Opcode)) {
        // Offset stays 0 for a control frame, which is a whole message of its own.
        out.Flags = XWS_MESSAGE_BEGIN | XWS_MESSAGE_END | XWS_MESSAGE_CONTROL;
        out.Rsv = uint16_t(rsv);
        out.Opcode = f.Opcode;
    } else {
        // A single-frame message gets both flags; a middle fragment gets neither.
        out.Flags = (first ? XWS_MESSAGE_BEGIN : 0) | (fin ? XWS_MESSAGE_END : 0);
        // A continuation reports the RSV bits of its message's first frame too, so the receiver
        // can tell that its payload is still extended.
        out.Rsv = uint16_t(rsv | s.MessageRsv);
        out.Opcode = s.Opcode;
        // The number of message bytes before this frame, 0 for the first one because Size was just
        // reset.
        out.Offset = s.Size;
    }
    if (out.Rsv)
        out.Flags |= XWS_MESSAGE_EXTENDED;
    // Nothing can fail between this store and the commit, so a protocol failure leaves info
    // unwritten.
    store(info, out);
    return call.commit();
}

bool tuzWsMessagePayload(xwsmessagestate *state, xbytesview payload, xwsmessageerrorinfo *error)
{
    Span st = span(state), pl = span(payload);
    if (!recordOk(st) || !viewOk(pl) || !apart(st, pl) || !errorApart(error, {st, pl}))
        return raise(XERR_ARGUMENT, kMessageDomain, XWS_MESSAGE_ERROR_ARGUMENT, "payload",
                     "invalid WebSocket message payload arguments");
    Call call(state, error, "payload");
    xwsmessagestate &s = call.s;
    if (!call.frameReady("WebSocket message state has no writable frame"))
        return false;
    size_t n = payload.Size;
    if (n > SIZE_MAX - s.FrameSize)
        return call.fail(XERR_RANGE, XWS_MESSAGE_ERROR_PAYLOAD, 0, s.FrameSize, true,
                         "WebSocket frame payload accounting overflowed");
    // A continuation of an extended message may have no RSV bit of its own, yet its payload no
    // longer matches the wire size; plainFrame therefore looks at MessageRsv too. For a plain
    // frame declared as 10 bytes, 8 and then 3 fail here on the second call.
    if (call.plainFrame() && s.FrameSize + n > s.FramePayloadSize)
        return call.fail(XERR_STATE, XWS_MESSAGE_ERROR_PAYLOAD, 0, s.FrameSize, true,
                         "more semantic payload was supplied than the frame declares");
    xstrview text{reinterpret_cast<const char *>(payload.Data), n};
    if (!isControl(s.FrameOpcode)) {
        // This is the check that keeps Size within MaxSize, on which the subtractions here and in
        // frame-begin depend.
        if (n > s.Config.MaxSize - s.Size)
            return call.fail(XERR_RANGE, XWS_MESSAGE_ERROR_SIZE, XWS_CLOSE_TOO_BIG, s.Size, true,
                             "WebSocket message exceeds its configured size limit");
        if (call.validatingText() && feedFailed(&s.Utf8, text, false)) {
            // Size has not been advanced yet, so the fallback offset is the start of this piece.
            size_t at = tuzUtf8StateError(&s.Utf8);
            return call.protocol(XWS_MESSAGE_ERROR_UTF8, XWS_CLOSE_INVALID_DATA, at == TUZ_NPOS ? s.Size : at,
                                 "WebSocket text message is not valid UTF-8");
        }
        s.Size += n;
    } else if (s.FrameOpcode == XWS_OPCODE_CLOSE) {
        size_t used = 0;
        // The status code may arrive split over two calls, so its bytes are gathered in the state.
        while (s.CloseHeadSize < 2 && used < n)
            s.CloseHead[s.CloseHeadSize++] = payload.Data[used++];
        // Testing used confines the check to the call that completes the code; later pieces add
        // nothing to the head. The bytes 03 E8 combine to 3 * 256 + 232 = 1000.
        if (used && s.CloseHeadSize == 2 && !tuzWsCloseCodeValid(uint32_t(s.CloseHead[0] << 8 | s.CloseHead[1])))
            return call.protocol(XWS_MESSAGE_ERROR_CLOSE, XWS_CLOSE_PROTOCOL, 0,
                                 "WebSocket Close payload contains a forbidden status code");
        // The reason is validated even when ValidateText is off. Its UTF-8 state starts counting
        // after the status code, hence the 2 added to turn its offset into one within the payload.
        xstrview reason{text.Data + used, n - used};
        if (reason.Size && feedFailed(&s.CloseUtf8, reason, false)) {
            size_t at = tuzUtf8StateError(&s.CloseUtf8);
            return call.protocol(XWS_MESSAGE_ERROR_UTF8, XWS_CLOSE_INVALID_DATA,
                                 at == TUZ_NPOS ? s.FrameSize + used : at + 2,
                                 "WebSocket Close reason is not valid UTF-8");
        }
    }
    // For Ping and Pong this count is the only thing a payload call changes.
    s.FrameSize += n;
    return call.commit();
}

bool tuzWsMessageFrameEnd(xwsmessagestate *state, xwsmessageerrorinfo *error)
{
    Span st = span(state);
    if (!recordOk(st) || !errorApart(error, {st}))
        return raise(XERR_ARGUMENT, kMessageDomain, XWS_MESSAGE_ERROR_ARGUMENT, "frame-end",
                     "invalid WebSocket message frame-end arguments");
    Call call(state, error, "frame-end");
    xwsmessagestate &s = call.s;
    if (!call.frameReady("WebSocket message state has no frame to finish"))
        return false;
    // Too much payload was already refused as it came in, so what this catches is a frame ended
    // too early.
    if (call.plainFrame() && s.FrameSize != s.FramePayloadSize)
        return call.fail(XERR_STATE, XWS_MESSAGE_ERROR_PAYLOAD, 0, s.FrameSize, true,
                         "semantic payload size does not match the frame");
    if (!isControl(s.FrameOpcode)) {
        // The UTF-8 state is not closed here, since a character may be split between two frames.
        if (!s.FrameFinal) {
            s.Fragmented = true;
        } else {
            // An empty final piece makes a sequence still waiting for bytes count as a failure.
            if (call.validatingText() && feedFailed(&s.Utf8, xstrview{nullptr, 0}, true)) {
                size_t at = tuzUtf8StateError(&s.Utf8);
                return call.protocol(XWS_MESSAGE_ERROR_UTF8, XWS_CLOSE_INVALID_DATA, at == TUZ_NPOS ? s.Size : at,
                                     "WebSocket text message ends with incomplete UTF-8");
            }
            // The message is over, so its fields return to their idle values, and a continuation
            // arriving next is refused.
            s.Opcode = 0;
            s.Size = 0;
            s.MessageRsv = 0;
            s.Fragmented = false;
            tuzUtf8StateInit(&s.Utf8);
        }
    } else if (s.FrameOpcode == XWS_OPCODE_CLOSE) {
        // A declared size of 1 was refused at frame-begin, but an extended Close frame can still
        // deliver a single byte.
        if (s.FrameSize == 1)
            return call.protocol(XWS_MESSAGE_ERROR_CLOSE, XWS_CLOSE_PROTOCOL, 0,
                                 "WebSocket Close payload cannot contain one byte");
        // An empty Close is valid and has no reason to finish; with exactly 2 bytes the reason is
        // empty and passes.
        if (s.FrameSize >= 2 && feedFailed(&s.CloseUtf8, xstrview{nullptr, 0}, true)) {
            size_t at = tuzUtf8StateError(&s.CloseUtf8);
            return call.protocol(XWS_MESSAGE_ERROR_UTF8, XWS_CLOSE_INVALID_DATA, at == TUZ_NPOS ? s.FrameSize : at + 2,
                                 "WebSocket Close reason ends with incomplete UTF-8");
        }
        // From here on frame-begin refuses every frame, control frames included.
        s.Closed = true;
    }
    // Comes last because the branches above still need FrameOpcode, FrameFinal and FrameSize.
    call.endFrame();
    return call.commit();
}
