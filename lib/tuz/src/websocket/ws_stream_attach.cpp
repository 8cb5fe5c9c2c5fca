/* Attaching a WebSocket stream to an open TCP or TLS stream: creation from
 * the settings, the check that the send budgets fit the transport, the
 * take-over with the upgrade head's prefix consumed, and the buffered forms
 * that move the caller's leftover blocks into the stream without a copy. */
#include "core/core_internal.h"
#include "core/error_internal.h"
#include "net/buffer_internal.h"
#include "websocket/ws_stream_internal.h"

namespace tuz::ws {

namespace {

/* A control frame's wire cost may be tripled without overflow. */
constexpr uint64_t kControlCostMax = 0x5555555555555555ull;

/* What differs between the two transports: the texts and the calls. */
struct Transport {
    uint8_t kind;
    cstr tag;
    cstr nullMessage;
    cstr stateMessage;
    cstr budgetMessage;
    cstr consumeMessage;
};

constexpr Transport kTcp = {kTransportTcp, "attach-websocket", "WebSocket TCP Stream is null",
                            "WebSocket TCP Stream or consumed prefix is invalid",
                            "WebSocket send budget is incompatible with its TCP Stream",
                            "WebSocket TCP prefix consumption failed"};
constexpr Transport kTls = {kTransportTls, "attach-websocket-tls", "WebSocket TLS Stream is null",
                            "WebSocket TLS Stream or consumed prefix is invalid",
                            "WebSocket send budget is incompatible with its TLS Stream",
                            "WebSocket TLS prefix consumption failed"};
/* The owned forms raise the preset errors but for the budget check. */
constexpr cstr kOwnedTag = "__tuzWsOwnedAttach-owned-websocket";
constexpr cstr kOwnedBudget = "WebSocket send budget is incompatible with transport";
constexpr Transport kTcpOwned = {kTransportTcp, kOwnedTag, "", "", kOwnedBudget, ""};
constexpr Transport kTlsOwned = {kTransportTls, kOwnedTag, "", "", kOwnedBudget, ""};

xnetworker *transportWorker(const Transport &t, ptr p)
{
    xnetstream *tcp = t.kind == kTransportTcp ? static_cast<xnetstream *>(p)
                                              : tuzTlsStreamTransport(static_cast<xtlsstream *>(p));
    return tcp ? tuzNetStreamWorker(tcp) : nullptr;
}

bool transportOnWorker(const Transport &t, ptr p)
{
    xnetworker *w = transportWorker(t, p);
    return w && tuzNetWorkerIsCurrent(w);
}

/* Open, on its worker, with at least `prefix` bytes buffered. */
bool transportReady(const Transport &t, ptr p, size_t prefix)
{
    TuzErrorAside aside; // the probes' own errors give way to the attach's
    if (!transportOnWorker(t, p))
        return false;
    if (t.kind == kTransportTcp) {
        auto *tcp = static_cast<xnetstream *>(p);
        return tuzNetStreamState(tcp) == XNET_STREAM_OPEN && tuzNetStreamAvailable(tcp) >= prefix;
    }
    auto *tls = static_cast<xtlsstream *>(p);
    return tuzTlsStreamState(tls) == XTLS_STREAM_OPEN && tuzTlsStreamAvailable(tls) >= prefix;
}

const xnetbuf *transportBuffer(const Transport &t, ptr p)
{
    TuzErrorAside aside;
    return t.kind == kTransportTcp ? tuzNetStreamBuffer(static_cast<xnetstream *>(p))
                                   : tuzTlsStreamBuffer(static_cast<xtlsstream *>(p));
}

bool transportSetEvents(const Transport &t, ptr p, xwsstream *s)
{
    if (t.kind == kTransportTcp)
        return tuzNetStreamSetEvents(static_cast<xnetstream *>(p), s ? wsStreamTcpEvents() : nullptr, s);
    return tuzTlsStreamSetEvents(static_cast<xtlsstream *>(p), s ? wsStreamTlsEvents() : nullptr, s);
}

bool transportConsume(const Transport &t, ptr p, size_t n)
{
    if (t.kind == kTransportTcp)
        return tuzNetStreamConsume(static_cast<xnetstream *>(p), n) == n;
    return tuzTlsStreamConsume(static_cast<xtlsstream *>(p), n);
}

bool createError(xerrkind kind, int32_t code, cstr message)
{
    return raise(kind, kStreamDomain, code, "attach-websocket", message);
}

/* A half-built stream goes; the caller keeps its transport reference. */
void discard(xwsstream *s)
{
    s->Transport.store(nullptr);
    s->Refs.store(1);
    wsStreamRelease(s);
}

/* The object from the settings, reader and compression state included. */
xwsstream *create(const Transport &t, ptr transport, const xwsstreamconfig *config, const xwsstreamevents *events,
                  ptr data)
{
    if (config && !recordOk(span(config)))
        return createError(XERR_ARGUMENT, XWS_STREAM_ERROR_ARGUMENT, "WebSocket connection config range is invalid"),
               nullptr;
    if (events && !recordOk(span(events)))
        return createError(XERR_ARGUMENT, XWS_STREAM_ERROR_ARGUMENT, "WebSocket connection event range is invalid"),
               nullptr;
    xwsstreamconfig given, c;
    if (!config) {
        tuzWsStreamConfigInit(&given);
        config = &given;
    }
    if (!streamConfigResolve(config, c))
        return createError(XERR_VALUE, XWS_STREAM_ERROR_CONFIG, "WebSocket connection configuration is invalid"),
               nullptr;
    xwsstream *s = wsStreamAllocate(c.Protocol.Size);
    if (!s)
        return createError(XERR_MEMORY, XWS_STREAM_ERROR_MEMORY, "WebSocket connection allocation failed"), nullptr;
    s->Refs.store(2);
    if (c.Protocol.Size)
        memcpy(s->ProtocolCopy, c.Protocol.Data, c.Protocol.Size);
    c.Protocol = xstrview{s->ProtocolCopy, c.Protocol.Size};
    s->Config = c;
    if (events)
        s->Events = load<xwsstreamevents>(events);
    s->Data = data;
    s->Kind = t.kind;
    s->Transport.store(transport);
    s->Worker = transportWorker(t, transport);
    s->Engine = tuzNetWorkerEngine(s->Worker);
    tuzNetBufInit(&s->Initial, nullptr);
    tuzNetPostInit(&s->DrivePost);

    xwsmessageconfig reader;
    tuzWsMessageConfigInit(&reader);
    reader.MaxSize = c.MessageLimit;
    if (c.DeflateEnabled)
        reader.FirstRsv = XWS_FRAME_RSV1;
    if (!tuzWsMessageInit(&s->Reader, &reader))
        return discard(s), nullptr;
    if (c.DeflateEnabled) {
        s->Inflater = tuzWsInflaterCreate(&s->Config.Inflater);
        s->Deflater = s->Inflater ? tuzWsDeflaterCreate(&s->Config.Deflater) : nullptr;
        if (!s->Deflater) {
            raiseCause(XERR_MEMORY, kStreamDomain, XWS_STREAM_ERROR_MEMORY, "attach-websocket-deflate",
                       "WebSocket compression state allocation failed");
            return discard(s), nullptr;
        }
    }
    return s;
}

/* The send budgets against the transport: TLS records with one constant
 * overhead, room for three largest control frames and an empty data frame,
 * and over TCP a write limit that never refuses an admitted frame. */
bool budgetCheck(xwsstream *s, const Transport &t)
{
    auto fail = [&] { return raise(XERR_RANGE, kStreamDomain, XWS_STREAM_ERROR_CONFIG, t.tag, t.budgetMessage); };
    const xwsstreamconfig &c = s->Config;
    if (t.kind == kTransportTls) {
        auto *tls = wsStreamTls(s);
        size_t one, full;
        if (!tuzTlsStreamSendBound(tls, 1, &one) || !tuzTlsStreamSendBound(tls, kTlsRecord, &full))
            return fail();
        if (one < 2 || full < kTlsRecord + 1 || full - (kTlsRecord - 1) != one)
            return fail();
        s->TlsOverhead = one - 1;
    }
    uint64_t control, empty;
    if (!frameCost(s, kControlPayloadMax, &control) || control > kControlCostMax || c.ControlReserve < 3 * control)
        return fail();
    if (!frameCost(s, 0, &empty) || c.SendLimit - c.ControlReserve < empty)
        return fail();
    if (t.kind == kTransportTcp) {
        size_t limit = tuzNetStreamWriteLimit(wsStreamTcp(s));
        if (limit < c.ControlReserve || limit - c.ControlReserve < empty)
            return fail();
    }
    s->ControlCost = control;
    return true;
}

xwsstream *attach(const Transport &t, ptr transport, size_t prefix, const xwsstreamconfig *config,
                  const xwsstreamevents *events, ptr data)
{
    if (!transport)
        return raise(XERR_ARGUMENT, kStreamDomain, XWS_STREAM_ERROR_ARGUMENT, t.tag, t.nullMessage), nullptr;
    if (!transportReady(t, transport, prefix))
        return raise(XERR_STATE, kStreamDomain, XWS_STREAM_ERROR_STATE, t.tag, t.stateMessage), nullptr;
    xwsstream *s = create(t, transport, config, events, data);
    if (!s)
        return nullptr;
    if (!budgetCheck(s, t) || !transportSetEvents(t, transport, s))
        return discard(s), nullptr;
    if (prefix && !transportConsume(t, transport, prefix)) {
        {
            TuzErrorAside aside;
            transportSetEvents(t, transport, nullptr);
        }
        raiseCause(XERR_STATE, kStreamDomain, XWS_STREAM_ERROR_TRANSPORT, t.tag, t.consumeMessage);
        return discard(s), nullptr;
    }
    // Bytes already buffered behind the prefix are read on the next turn.
    wsStreamDrivePost(s);
    return s;
}

/* The owned binding of the transport's events; data is the stream. */
bool transportBindOwned(const Transport &t, ptr p, xwsstream *s)
{
    if (t.kind == kTransportTcp)
        return tuzNetStreamSetEventsOwnedV1(static_cast<xnetstream *>(p), s, tuzWsStreamTcpEventsOwnershipV1Get());
    return tuzTlsStreamBindEventsOwnedV1(static_cast<xtlsstream *>(p), s, tuzWsStreamTlsEventsOwnershipV1Get());
}

/* The caller's chain: its own (not the transport's), in range, with no
 * file range and no open write reservation, so its blocks can move. */
bool initialMovable(const Transport &t, ptr transport, const xnetbuf *initial)
{
    if (!initial || !recordOk(span(initial)) || initial == transportBuffer(t, transport) || initial->Reserved)
        return false;
    for (const xnetblock *b = initial->Head; b; b = b->Next)
        if (b->Class == XNET_BLOCK_FILE)
            return false;
    return true;
}

/* Blocks move by relinking; a failure puts them back and restores the
 * chain's epoch, so the caller's chain is exactly as it was. */
class InitialMove {
public:
    explicit InitialMove(xnetbuf *initial) : initial_(initial), epoch_(initial ? initial->Epoch : 0)
    {
        tuzNetBufInit(&moved_, initial ? initial->Pool : nullptr);
        if (initial)
            tuzNetBufSplice(&moved_, initial);
    }
    void undo()
    {
        if (!initial_)
            return;
        tuzNetBufSplice(initial_, &moved_);
        initial_->Epoch = epoch_;
    }
    void into(xwsstream *s) { tuzNetBufSplice(&s->Initial, &moved_); }

private:
    xnetbuf *initial_;
    uint64_t epoch_;
    xnetbuf moved_;
};

xwsstream *attachBuffered(const Transport &t, ptr transport, xnetbuf *initial, const xwsstreamconfig *config,
                          const xwsstreamevents *events, ptr data)
{
    if (!transport)
        return raise(XERR_ARGUMENT, kStreamDomain, XWS_STREAM_ERROR_ARGUMENT, t.tag, t.nullMessage), nullptr;
    if (!transportOnWorker(t, transport))
        return tuzRaiseState(), nullptr;
    if (!initialMovable(t, transport, initial))
        return tuzRaiseArgument(), nullptr;
    InitialMove move(initial);
    xwsstream *s = attach(t, transport, 0, config, events, data);
    if (!s) {
        move.undo();
        return nullptr;
    }
    move.into(s);
    return s;
}

/* All or nothing, inside one mutation scope: the stream is registered
 * before the transport's owned binding takes the attachment's reference,
 * and a failure at any step undoes every earlier one without calling the
 * policy. The drive task comes last, once nothing can fail. */
xwsstream *attachOwned(const Transport &t, ptr transport, xnetbuf *initial, const xwsstreamconfig *config,
                       ptr data, const xwsstreamownershipv1 *policy)
{
    if (!transport || !data || !wsStreamPolicyValid(policy))
        return tuzRaiseArgument(), nullptr;
    if (!transportReady(t, transport, 0))
        return tuzRaiseState(), nullptr;
    if (initial && !initialMovable(t, transport, initial))
        return tuzRaiseArgument(), nullptr;
    TuzMutationScope scope;
    InitialMove move(initial);
    xwsstream *s = create(t, transport, config, &policy->Events, data);
    if (s && wsStreamOwnedRegister(s, policy) && budgetCheck(s, t) && transportBindOwned(t, transport, s)) {
        s->EventsBound = true;
        move.into(s);
        wsStreamDrivePost(s);
        return s;
    }
    if (s) {
        wsStreamOwnedUndo(s);
        discard(s);
    }
    move.undo();
    return nullptr;
}

}  // namespace

}  // namespace tuz::ws

using namespace tuz::ws;

extern "C" {

xwsstream *tuzWsStreamAttach(xnetstream *tcp, size_t prefix, const xwsstreamconfig *config,
                             const xwsstreamevents *events, ptr data)
{
    return attach(kTcp, tcp, prefix, config, events, data);
}

xwsstream *tuzWsStreamAttachBuffered(xnetstream *tcp, xnetbuf *initial, const xwsstreamconfig *config,
                                     const xwsstreamevents *events, ptr data)
{
    return attachBuffered(kTcp, tcp, initial, config, events, data);
}

xwsstream *tuzWsStreamAttachTls(xtlsstream *tls, size_t prefix, const xwsstreamconfig *config,
                                const xwsstreamevents *events, ptr data)
{
    return attach(kTls, tls, prefix, config, events, data);
}

xwsstream *tuzWsStreamAttachTlsBuffered(xtlsstream *tls, xnetbuf *initial, const xwsstreamconfig *config,
                                        const xwsstreamevents *events, ptr data)
{
    return attachBuffered(kTls, tls, initial, config, events, data);
}

xwsstream *tuzWsStreamAttachOwnedV1(xnetstream *tcp, xnetbuf *initial, const xwsstreamconfig *config, ptr data,
                                    const xwsstreamownershipv1 *policy)
{
    return attachOwned(kTcpOwned, tcp, initial, config, data, policy);
}

xwsstream *tuzWsStreamAttachTlsOwnedV1(xtlsstream *tls, xnetbuf *initial, const xwsstreamconfig *config, ptr data,
                                       const xwsstreamownershipv1 *policy)
{
    return attachOwned(kTlsOwned, tls, initial, config, data, policy);
}

}  // extern "C"
