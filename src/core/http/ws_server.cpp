/* WebSocket servers ("ws"): each accepted connection, plain or TLS, reads
 * its HTTP/1.1 upgrade request here (under the HTTP head and keep-alive
 * deadlines), is answered 101 and handed to a WebSocket stream whose whole
 * messages go to the host script's WsText and WsBinary (control events to
 * WsPing, WsPong, WsClose, room to send again to WsWritable). Refused
 * upgrades get a status answer and a graceful close. A silent upgraded
 * connection is pinged, then closed; a stop closes with 1001. Connection
 * events run on their stream's worker; the registry, the sweep and the stop
 * reach them from other threads through references. */
#include "core/http/http_server.h"
#include "core/serve/script.h"
#include "core/serve/tls_runtime.h"

#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/time.h>
#include <tuz/value.h>
#include <tuz/websocket_stream.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

// A connection of a ws server; the registry reaches it through Base.
struct nuvowsconn {
    nuvoconn Base; /* Base.State: the chosen host's retained script */
    nuvowsserver *Server;
    xwsstream *Ws; /* set under the registry mutex once upgraded */
    rimo1head Head;
    rimofield Fields[NUVO_WS_FIELD_SLOTS];
    uint8_t *Message;
    size_t MessageSize;
    size_t MessageCapacity;
    uint8_t Opcode;
    bool HeadParsed;
    bool Upgraded;
    bool Overflowed;
    bool Answered; /* a status answer went out; input is discarded until the close */
    size_t Drained;
    /* The TCP or TLS class of the transport, which the upgrade replaced by
     * the stream's own (under the registry mutex, with Ws). */
    const nuvotransportclass *Carrier;
    /* Before the upgrade, what the connection waits for and since when. */
    std::atomic<uint64_t> Wait;
    /* What a task on the stream's worker is to do (kIdleCheck, kGoingAway);
     * one task carries whatever was asked before it ran. */
    std::atomic<uint32_t> Requests;
    /* The last activity an idle Ping went out for. */
    std::atomic<int64_t> PingedFor;
};

namespace {

constexpr size_t kStatusHead = 512;
constexpr size_t kFirstMessageBuffer = 4096;
// A buffer larger than this goes after its message: a connection that once
// took a big message does not keep it while idle.
constexpr size_t kKeptMessageBuffer = 262144;
// How long and how much an answered client may still send before the close.
constexpr int64_t kDrainMs = 2000;
constexpr size_t kDrainBytes = 65536;
// Silence after the upgrade: a Ping at half of it, a Close at the whole.
constexpr uint64_t kWsIdleTimeout = 60000;
// What a TLS record may add to its plaintext: header and expansion.
constexpr uint64_t kRecordExpansion = 5 + 256;
constexpr uint64_t kRecordPlaintext = 16384;

constexpr uint32_t kIdleCheck = 1, kGoingAway = 2;

nuvoscript *scriptOf(nuvowsconn *c) { return static_cast<nuvoscript *>(c->Base.State); }
nuvotransport *transportOf(nuvowsconn *c) { return &c->Base.Transport; }

void connRelease(nuvowsconn *c)
{
    if (c->Base.Refs.fetch_sub(1) != 1)
        return;
    tuzFree(c->Message);
    nuvoScriptRelease(scriptOf(c));
    nuvogeneration *g = c->Base.Generation;
    c->~nuvowsconn();
    tuzFree(c);
    nuvoGenerationConnectionEnd(g);
}

// Runs an entry point of the connection's script inside its context.
template <typename Proc, typename... Args>
void callEntry(nuvowsconn *c, int entry, Args... args)
{
    nuvoscript *script = scriptOf(c);
    auto proc = script ? reinterpret_cast<Proc>(script->Entries[entry]) : nullptr;
    if (!proc)
        return;
    nuvoscript *previous = nuvoScriptEnter(script);
    proc(c->Base.Host, args...);
    nuvoScriptLeave(previous);
}

/* ---- before the upgrade ---- */

// Holds the connection and its transport for one event.
struct TransportHold {
    nuvowsconn *Conn;
    explicit TransportHold(void *data)
        : Conn(data && nuvoConnRetain(static_cast<nuvoconn *>(data)) ? static_cast<nuvowsconn *>(data) : nullptr)
    {
        if (Conn)
            nuvoTransportRef(transportOf(Conn));
    }
    ~TransportHold()
    {
        if (!Conn)
            return;
        nuvoTransportDestroy(transportOf(Conn));
        connRelease(Conn);
    }
    TransportHold(const TransportHold &) = delete;
    TransportHold &operator=(const TransportHold &) = delete;
};

// The close of an answered connection whose client neither closed nor
// stopped sending in time. The timer holds the connection and its transport.
void drainEnd(xnetworker *, uint64_t, xnetresult, ptr data)
{
    auto *c = static_cast<nuvowsconn *>(data);
    nuvoTransportClose(transportOf(c));
    nuvoTransportDestroy(transportOf(c));
    connRelease(c);
}

// A status answer with nothing but "Content-Length: 0", then a graceful
// close. Closing with unread input would reset the connection before the
// client read the answer, so the write side ends first and what the client
// still sends is dropped until it closes, for a bounded time and amount.
void answer(nuvowsconn *c, uint16_t status, bool versionRefused = false)
{
    c->Answered = true;
    c->Wait.store(nuvoWaitWord(NUVO_HTTP_WAIT_NONE), std::memory_order_release);
    // A version the server does not speak is answered with the one it does.
    static const rimofield kFields[] = {{TUZ_STR_LITERAL("Content-Length"), TUZ_STR_LITERAL("0")},
                                        {TUZ_STR_LITERAL("Sec-WebSocket-Version"), TUZ_STR_LITERAL("13")}};
    rimoversion version = c->HeadParsed && c->Head.Version == RIMO_VERSION_1_0 ? RIMO_VERSION_1_0 : RIMO_VERSION_1_1;
    char head[kStatusHead];
    size_t size = 0;
    nuvotransport *t = transportOf(c);
    if (tuzHttp1ResponseWrite(version, status, tuzHttpStatusText(status), kFields, versionRefused ? 2 : 1, head,
                              sizeof head, &size))
        nuvoTransportSend(t, head, size);
    if (size_t n = tuzNetBufSize(nuvoTransportBuffer(t)))
        nuvoTransportConsume(t, n);
    if (nuvoTransportShutdownWrite(t) && nuvoConnRetain(&c->Base)) {
        nuvoTransportRef(t);
        if (tuzNetEngineSchedule(c->Server->Base.Server->Engine, nuvoAnyWorker(), kDrainMs, drainEnd, c) != 0) {
            tuzClearError();
            return;
        }
        nuvoTransportDestroy(t);
        connRelease(c);
    }
    tuzClearError();
    nuvoTransportClose(t);
}

void wsMessageBegin(xwsstream *, const xwsmessageinfo *info, ptr data);
void wsMessageData(xwsstream *, xbytesview chunk, ptr data);
void wsMessageEnd(xwsstream *, ptr data);
void wsPing(xwsstream *, xbytesview payload, ptr data);
void wsPong(xwsstream *, xbytesview payload, ptr data);
void wsWritable(xwsstream *stream, size_t pending, ptr data);
void wsClose(xwsstream *stream, const xwsstreamclose *close, ptr data);

const xwsstreamevents kWsEvents = {
    .MessageBegin = wsMessageBegin,
    .MessageData = wsMessageData,
    .MessageEnd = wsMessageEnd,
    .Ping = wsPing,
    .Pong = wsPong,
    .Backpressure = nullptr,
    .Writable = wsWritable,
    .Drain = nullptr,
    .Error = nullptr,
    .Close = wsClose,
};

// The 101 head into out: at most four fields, deflate is never offered back.
bool switchingHead(const xwsupgrade &upgrade, char (&out)[kStatusHead], size_t *size)
{
    rimofield fields[4];
    size_t count = 0;
    return tuzWsUpgradeResponseFields(xstrview{upgrade.Accept, strlen(upgrade.Accept)}, upgrade.Protocol,
                                      xstrview{nullptr, 0}, fields, 4, &count) &&
           tuzHttp1ResponseWrite(RIMO_VERSION_1_1, 101, TUZ_STR_LITERAL("Switching Protocols"), fields, count, out,
                                 sizeof out, size);
}

// The server's message limit, when it has one, is the stream's; a message
// of it may come as one frame, as browsers send them.
void messageLimits(xwsstreamconfig *config, size_t messageLimit)
{
    if (messageLimit != 0)
        config->MessageLimit = messageLimit;
    if (config->FrameLimit < config->MessageLimit)
        config->FrameLimit = config->MessageLimit;
}

/* ---- the stream's worker, asked from other threads ---- */

// A Close, or an abort when it cannot be sent (a Close already sent stands).
void closeStream(xwsstream *ws, uint16_t code, xstrview reason)
{
    xnetresult r = tuzWsStreamClose(ws, code, reason);
    if (r == XNET_RESULT_ERROR || r == XNET_RESULT_AGAIN) {
        tuzClearError();
        tuzWsStreamAbort(ws);
    }
}

// A silent connection's first check past half its idle timeout pings it
// (the peer's Pong is activity); one past the whole closes it.
void idleCheck(nuvowsconn *c, xwsstream *ws)
{
    uint64_t limit = c->Server->WsIdleTimeout;
    int64_t last = c->Base.LastActivity.load(), now = tuzNow();
    uint64_t idle = last < now ? uint64_t(now - last) : 0;
    if (idle > limit)
        closeStream(ws, XWS_CLOSE_GOING_AWAY, TUZ_STR_LITERAL("idle"));
    else if (idle > limit / 2 && c->PingedFor.exchange(last) != last &&
             tuzWsStreamPing(ws, xbytesview{nullptr, 0}) != XNET_RESULT_OK)
        tuzClearError();
}

// The end of a stop's grace for the peer's answer; the timer holds the
// connection and its stream.
void goingAwayEnd(xnetworker *, uint64_t, xnetresult, ptr data)
{
    auto *c = static_cast<nuvowsconn *>(data);
    if (tuzWsStreamState(c->Ws) != XWS_STREAM_CLOSED)
        tuzWsStreamAbort(c->Ws);
    tuzWsStreamDestroy(c->Ws);
    connRelease(c);
}

// A stop's Close 1001. A peer that leaves it unanswered is let go after
// half of what remains of the stop (the close timeout at most), so it does
// not hold the stop to its end; the timer takes the task's references.
bool goingAway(nuvowsconn *c, xwsstream *ws)
{
    closeStream(ws, XWS_CLOSE_GOING_AWAY, TUZ_STR_LITERAL("going away"));
    int64_t remaining = nuvoShutdownRemaining();
    int64_t grace = remaining < 0 || remaining / 2 > XWS_STREAM_CLOSE_TIMEOUT_DEFAULT
                        ? XWS_STREAM_CLOSE_TIMEOUT_DEFAULT
                        : remaining / 2;
    xnetworker *worker = tuzWsStreamWorker(ws);
    if (tuzNetEngineSchedule(c->Server->Base.Server->Engine, tuzNetWorkerIndex(worker), grace, goingAwayEnd, c))
        return true;
    tuzClearError();
    return false;
}

// Runs what was asked of the connection; the task holds it and its stream.
void workerTask(xnetworker *, uint64_t, xnetresult result, ptr data)
{
    auto *c = static_cast<nuvowsconn *>(data);
    xwsstream *ws = c->Ws;
    uint32_t requests = c->Requests.exchange(0);
    if (result == XNET_RESULT_OK && (requests & kGoingAway) && goingAway(c, ws))
        return;
    if (result == XNET_RESULT_OK && (requests & kIdleCheck))
        idleCheck(c, ws);
    tuzWsStreamDestroy(ws);
    connRelease(c);
}

// Asks the worker of an upgraded connection to act: any thread, under the
// registry mutex, so the connection and its stream are still there. False
// when no task could be scheduled.
bool askWorker(nuvowsconn *c, uint32_t request)
{
    if (c->Requests.fetch_or(request) != 0)
        return true; // the task on its way takes this one too
    xnetworker *worker = tuzWsStreamWorker(c->Ws);
    if (worker && nuvoConnRetain(&c->Base)) {
        tuzWsStreamRef(c->Ws);
        if (tuzNetEngineSchedule(c->Server->Base.Server->Engine, tuzNetWorkerIndex(worker), 0, workerTask, c) != 0)
            return true;
        tuzWsStreamDestroy(c->Ws);
        connRelease(c);
    }
    tuzClearError();
    c->Requests.store(0);
    return false;
}

/* ---- the transport of an upgraded connection ---- */

// The connection's stream is its transport now: the registry's close (a
// stop) sends Close 1001 from the worker, its abort aborts the stream;
// references and statistics stay the carrier's. Nothing else reaches the
// transport of an upgraded connection.
nuvowsconn *upgradedOf(const nuvotransport *t) { return static_cast<nuvowsconn *>(t->Data); }

bool upgradedClose(nuvotransport *t)
{
    nuvowsconn *c = upgradedOf(t);
    return askWorker(c, kGoingAway) || tuzWsStreamAbort(c->Ws);
}

bool upgradedAbort(nuvotransport *t) { return tuzWsStreamAbort(upgradedOf(t)->Ws); }
void upgradedRef(nuvotransport *t) { upgradedOf(t)->Carrier->Ref(t); }
void upgradedDestroy(nuvotransport *t) { upgradedOf(t)->Carrier->Destroy(t); }
bool upgradedStats(const nuvotransport *t, xnetstreamstats *stats)
{
    return upgradedOf(t)->Carrier->Stats(t, stats);
}
void upgradedExpose(const nuvotransport *t, xnetstream **tcp, xtlsstream **tls)
{
    upgradedOf(t)->Carrier->Expose(t, tcp, tls);
}

const nuvotransportclass kUpgraded = {
    .Send = nullptr,
    .SendVec = nullptr,
    .SendSome = nullptr,
    .SendFileRef = nullptr,
    .Buffer = nullptr,
    .Consume = nullptr,
    .ParseRequest = nullptr,
    .ReadMore = nullptr,
    .SetEvents = nullptr,
    .SetData = nullptr,
    .Ref = upgradedRef,
    .Destroy = upgradedDestroy,
    .Close = upgradedClose,
    .Abort = upgradedAbort,
    .ShutdownWrite = nullptr,
    .Writable = nullptr,
    .Stats = upgradedStats,
    .Expose = upgradedExpose,
};

}  // namespace

// The upgrade of a parsed head; a refusal answers its status.
extern "C" void nuvoWsUpgrade(nuvowsconn *c)
{
    nuvowsserver *s = c->Server;
    NUVO_HostInfo *host = nullptr;
    nuvoscript *script = nullptr;
    xwsupgrade negotiated;
    bool version = false;
    if (uint16_t status = nuvoWsUpgradeCheck(s, &c->Head, &host, &script, &negotiated, &version)) {
        answer(c, status, version);
        return;
    }
    c->Base.Host = host;
    c->Base.State = script;
    char head[kStatusHead];
    size_t headSize = 0;
    // The chosen subprotocol points into the request, which is consumed
    // before the stream copies it: the stream gets a copy of its own.
    char protocol[kStatusHead];
    xwsstreamconfig config;
    tuzWsStreamConfigInit(&config);
    bool ready = switchingHead(negotiated, head, &headSize) && negotiated.Protocol.Size < sizeof protocol &&
                 tuzWsUpgradeStreamConfig(&config, XWS_ROLE_SERVER, &negotiated);
    if (!ready) {
        tuzClearError();
        answer(c, 500);
        return;
    }
    if (negotiated.Protocol.Size)
        memcpy(protocol, negotiated.Protocol.Data, negotiated.Protocol.Size);
    config.Protocol = xstrview{protocol, negotiated.Protocol.Size};
    messageLimits(&config, s->MessageLimit);
    if (s->SendLimit > config.SendLimit)
        config.SendLimit = s->SendLimit;
    // Exactly the head: frames the client sent behind it stay for the stream.
    nuvotransport *t = transportOf(c);
    nuvoTransportConsume(t, c->Head.Bytes);
    xnetstream *tcp = nullptr;
    xtlsstream *tls = nullptr;
    nuvoTransportExpose(t, &tcp, &tls);
    // The attachment takes a transport reference; the connection keeps its
    // own until the stream's Close, so the registry may reach the transport.
    nuvoTransportRef(t);
    xwsstream *ws = tcp ? tuzWsStreamAttach(tcp, 0, &config, &kWsEvents, c)
                        : tuzWsStreamAttachTls(tls, 0, &config, &kWsEvents, c);
    if (!ws) {
        tuzClearError();
        nuvoTransportDestroy(t);
        answer(c, 500);
        return;
    }
    // Published under the registry's mutex: the sweep and the stop read
    // them there.
    tuzMutexLock(&s->Registry.Mutex);
    c->Ws = ws;
    c->Upgraded = true;
    c->Carrier = t->Class;
    t->Class = &kUpgraded;
    tuzMutexUnlock(&s->Registry.Mutex);
    if (!tuzWsStreamRef(ws)) {
        tuzClearError();
        tuzWsStreamAbort(ws);
        return;
    }
    // The stream reads nothing before the worker's next turn: WsOpen runs
    // before any message, and what it sends follows the 101.
    if (c->Carrier->Send(t, head, headSize) == XNET_RESULT_OK) {
        callEntry<NUVO_WsOpenProc>(c, NUVO_SCRIPT_WS_OPEN, ws);
    } else {
        tuzClearError();
        tuzWsStreamAbort(ws);
    }
    tuzWsStreamDestroy(ws);
}

namespace {

void connRead(nuvotransport *, const xnetbuf *, void *data)
{
    TransportHold hold(data);
    nuvowsconn *c = hold.Conn;
    if (!c || c->Upgraded)
        return;
    nuvoConnRegistryTouch(&c->Base);
    nuvotransport *t = transportOf(c);
    size_t buffered = tuzNetBufSize(nuvoTransportBuffer(t));
    if (c->Answered || c->HeadParsed) {
        c->Drained += buffered;
        if (buffered)
            nuvoTransportConsume(t, buffered);
        if (c->Drained > kDrainBytes)
            nuvoTransportClose(t);
        return;
    }
    nuvowsserver *s = c->Server;
    rimo1errorinfo error{};
    tuzHttp1HeadInit(&c->Head, c->Fields, NUVO_WS_FIELD_SLOTS);
    rimo1status status = nuvoTransportParseRequest(t, &c->Head, &s->Limits, &error);
    switch (status) {
    case RIMO1_READY:
        c->HeadParsed = true;
        c->Wait.store(nuvoWaitWord(NUVO_HTTP_WAIT_NONE), std::memory_order_release);
        nuvoWsUpgrade(c);
        return;
    case RIMO1_MORE:
        // The head deadline counts from its first byte, however slowly the
        // rest comes.
        if (buffered && nuvoWaitKindOf(c->Wait.load(std::memory_order_relaxed)) == NUVO_HTTP_WAIT_REQUEST)
            c->Wait.store(nuvoWaitWord(NUVO_HTTP_WAIT_HEAD), std::memory_order_release);
        if (buffered >= s->ReadBound)
            answer(c, 431);
        else if (!nuvoTransportReadMore(t)) {
            tuzClearError();
            nuvoTransportAbort(t);
        }
        return;
    default:
        // More fields than slots is a head too large for this server.
        tuzClearError();
        bool large = status == RIMO1_FIELDS || error.Code == RIMO1_ERROR_HEAD_TOO_LARGE ||
                     error.Code == RIMO1_ERROR_START_LINE_TOO_LARGE ||
                     error.Code == RIMO1_ERROR_FIELD_LINE_TOO_LARGE || error.Code == RIMO1_ERROR_TOO_MANY_FIELDS;
        answer(c, large ? 431 : 400);
        return;
    }
}

void connEnd(nuvotransport *transport, void *) { nuvoTransportClose(transport); }

// Before an upgrade the transport's Close ends the connection; after it the
// stream's Close does.
void connClose(nuvotransport *transport, xnetresult, const xerror *, void *data)
{
    auto *c = static_cast<nuvowsconn *>(data);
    if (c->Upgraded)
        return;
    nuvoConnRegistryRemove(c->Base.Registry, &c->Base);
    nuvoTransportDestroy(transport);
    connRelease(c);
}

const nuvotransportevents kConnEvents = {
    .Read = connRead,
    .End = connEnd,
    .Writable = nullptr,
    .Close = connClose,
    .Open = nullptr,
};

/* ---- after the upgrade ---- */

// Holds the connection and its stream for one stream event.
struct StreamHold {
    nuvowsconn *Conn;
    xwsstream *Stream;
    // received: the event is the peer's doing, activity of the connection.
    StreamHold(xwsstream *stream, void *data, bool received = true)
        : Conn(data && nuvoConnRetain(static_cast<nuvoconn *>(data)) ? static_cast<nuvowsconn *>(data) : nullptr),
          Stream(Conn ? tuzWsStreamRef(stream) : nullptr)
    {
        if (Conn && !Stream) {
            tuzClearError();
            connRelease(Conn);
            Conn = nullptr;
        }
        if (Conn && received)
            nuvoConnRegistryTouch(&Conn->Base);
    }
    ~StreamHold()
    {
        if (!Conn)
            return;
        tuzWsStreamDestroy(Stream);
        connRelease(Conn);
    }
    StreamHold(const StreamHold &) = delete;
    StreamHold &operator=(const StreamHold &) = delete;
};

void wsMessageBegin(xwsstream *stream, const xwsmessageinfo *info, ptr data)
{
    StreamHold hold(stream, data);
    if (!hold.Conn)
        return;
    hold.Conn->MessageSize = 0;
    hold.Conn->Opcode = info->Opcode;
    hold.Conn->Overflowed = false;
}

// The capacity that holds need: twice the old one, at least the first
// buffer's, doubled on; exactly need when doubling overflows.
size_t grownCapacity(size_t capacity, size_t need)
{
    size_t next = capacity > SIZE_MAX / 2 ? need : capacity * 2;
    if (next < kFirstMessageBuffer)
        next = kFirstMessageBuffer;
    while (next < need)
        next = next > SIZE_MAX / 2 ? need : next * 2;
    return next;
}

void overflow(nuvowsconn *c, xwsstream *stream, uint32_t code, xstrview reason)
{
    c->Overflowed = true;
    tuzWsStreamClose(stream, code, reason);
    tuzClearError();
}

void wsMessageData(xwsstream *stream, xbytesview chunk, ptr data)
{
    StreamHold hold(stream, data);
    nuvowsconn *c = hold.Conn;
    if (!c || c->Overflowed || chunk.Size == 0)
        return;
    size_t limit = c->Server->MessageLimit;
    if (chunk.Size > SIZE_MAX - c->MessageSize || (limit != 0 && c->MessageSize + chunk.Size > limit)) {
        overflow(c, stream, XWS_CLOSE_TOO_BIG, TUZ_STR_LITERAL("message too big"));
        return;
    }
    size_t need = c->MessageSize + chunk.Size;
    if (need > c->MessageCapacity) {
        size_t capacity = grownCapacity(c->MessageCapacity, need);
        auto *grown = static_cast<uint8_t *>(tuzRealloc(c->Message, capacity));
        if (!grown) {
            overflow(c, stream, XWS_CLOSE_INTERNAL, TUZ_STR_LITERAL("oom"));
            return;
        }
        c->Message = grown;
        c->MessageCapacity = capacity;
    }
    memcpy(c->Message + c->MessageSize, chunk.Data, chunk.Size);
    c->MessageSize = need;
}

void wsMessageEnd(xwsstream *stream, ptr data)
{
    StreamHold hold(stream, data);
    nuvowsconn *c = hold.Conn;
    if (!c)
        return;
    if (!c->Overflowed && c->Opcode == XWS_OPCODE_TEXT)
        callEntry<NUVO_WsTextProc>(c, NUVO_SCRIPT_WS_TEXT, stream,
                                   xstrview{reinterpret_cast<const char *>(c->Message), c->MessageSize});
    else if (!c->Overflowed && c->Opcode == XWS_OPCODE_BINARY)
        callEntry<NUVO_WsBinaryProc>(c, NUVO_SCRIPT_WS_BINARY, stream, xbytesview{c->Message, c->MessageSize});
    c->MessageSize = 0;
    if (c->MessageCapacity > kKeptMessageBuffer) {
        tuzFree(c->Message);
        c->Message = nullptr;
        c->MessageCapacity = 0;
    }
}

void wsPing(xwsstream *stream, xbytesview payload, ptr data)
{
    StreamHold hold(stream, data);
    if (hold.Conn)
        callEntry<NUVO_WsPingProc>(hold.Conn, NUVO_SCRIPT_WS_PING, stream, payload);
}

void wsPong(xwsstream *stream, xbytesview payload, ptr data)
{
    StreamHold hold(stream, data);
    if (hold.Conn)
        callEntry<NUVO_WsPongProc>(hold.Conn, NUVO_SCRIPT_WS_PONG, stream, payload);
}

// Room to send again after a send the stream refused with AGAIN.
void wsWritable(xwsstream *stream, size_t, ptr data)
{
    StreamHold hold(stream, data, false);
    if (hold.Conn)
        callEntry<NUVO_WsWritableProc>(hold.Conn, NUVO_SCRIPT_WS_WRITABLE, stream);
}

// The last event of an attached stream, also of one whose 101 was not sent.
// The script gets the code of the side that began the closing: the peer's
// when this side answered it, else this side's (a failure's, a stop's).
void wsClose(xwsstream *stream, const xwsstreamclose *close, ptr data)
{
    auto *c = static_cast<nuvowsconn *>(data);
    bool peers = (close->Flags & XWS_STREAM_CLOSE_REMOTE) || close->LocalCode == 0;
    uint16_t code = peers ? close->RemoteCode : close->LocalCode;
    callEntry<NUVO_WsCloseProc>(c, NUVO_SCRIPT_WS_CLOSE, stream, code, close->Reason);
    // Out of the registry, the sweep no longer reaches the stream.
    nuvoConnRegistryRemove(c->Base.Registry, &c->Base);
    tuzWsStreamDestroy(stream);
    nuvoTransportDestroy(transportOf(c));
    connRelease(c);
}

/* ---- accepting ---- */

// A connection on a lease of owner's generation g, its transport set by
// init; a refused one ends the lease with the record, and the listener
// keeps the stream's reference.
template <typename Init>
nuvoadmit admit(void *owner, nuvogeneration *g, Init init)
{
    auto *server = static_cast<nuvowsserver *>(owner);
    void *memory = tuzCalloc(1, sizeof(nuvowsconn));
    if (!memory) {
        nuvoGenerationConnectionEnd(g);
        return NUVO_ADMIT_REFUSED;
    }
    auto *c = new (memory) nuvowsconn();
    c->Base.Refs.store(1);
    c->Base.Generation = g;
    c->Base.Host = server->Base.DefaultHost;
    c->Server = server;
    init(transportOf(c));
    tuzHttp1HeadInit(&c->Head, c->Fields, NUVO_WS_FIELD_SLOTS);
    // Before the registry publishes the record: its sweep reads it.
    c->Wait.store(nuvoWaitWord(NUVO_HTTP_WAIT_REQUEST), std::memory_order_release);
    nuvoadmit admitted = nuvoConnPublish(&server->Base, &c->Base);
    if (admitted != NUVO_ADMIT_DONE)
        connRelease(c);
    return admitted;
}

bool tcpAccept(xnetlistener *, xnetstream *stream, ptr data)
{
    return nuvoAcceptLeased(static_cast<nuvolistenerslot *>(data), [stream](void *owner, nuvogeneration *g) {
        return admit(owner, g, [stream](nuvotransport *t) { nuvoTransportTcpInit(t, stream, &kConnEvents); });
    });
}

// The session's cookie names the generation whose identity it was given.
bool tlsAccept(xtlslistener *, xtlsstream *stream, ptr data)
{
    auto *slot = static_cast<nuvolistenerslot *>(data);
    nuvoListenerSlotAccepted(slot);
    void *owner;
    nuvogeneration *g;
    if (!nuvoTlsAcceptCheck(slot, stream, &owner, &g))
        return false;
    return admit(owner, g, [stream](nuvotransport *t) { nuvoTransportTlsInit(t, stream, &kConnEvents); }) ==
           NUVO_ADMIT_DONE;
}

void listenerError(xnetlistener *, const xerror *error, ptr data)
{
    nuvoListenerSlotAcceptFailed(static_cast<nuvolistenerslot *>(data), error);
}

void listenerClose(xnetlistener *listener, ptr data)
{
    nuvoListenerSlotEndpointClosed(static_cast<nuvolistenerslot *>(data), NUVO_ENDPOINT_TCP);
    tuzNetListenerDestroy(listener);
}

const xnetlistenerevents kListenerEvents = {
    .Accept = tcpAccept,
    .Error = listenerError,
    .Close = listenerClose,
};

/* ---- deadlines ---- */

struct Sweep {
    const nuvowsserver *Server;
    int64_t Now;   /* tuzNow, what last activity is stamped with */
    int64_t Clock; /* monotonic, what waits are stamped with */
};

// Any silence past idle_timeout aborts; before the upgrade a connection
// that waits too long for its first byte or the rest of its head is closed;
// after it a silent one is pinged, then closed with 1001.
void sweepConn(nuvoconn *each, void *context)
{
    auto *c = reinterpret_cast<nuvowsconn *>(each);
    const Sweep &sweep = *static_cast<const Sweep *>(context);
    const nuvowsserver *s = sweep.Server;
    nuvotransport *t = &c->Base.Transport;
    if (!nuvoTransportAttached(t))
        return;
    int64_t last = c->Base.LastActivity.load();
    // A clock stepped back leaves a last activity in the future: not idle.
    uint64_t idle = last < sweep.Now ? uint64_t(sweep.Now - last) : 0;
    if (s->IdleTimeout != 0 && idle > s->IdleTimeout) {
        if (!nuvoTransportAbort(t))
            tuzClearError();
        return;
    }
    if (!c->Upgraded) {
        uint64_t wait = c->Wait.load(std::memory_order_acquire);
        uint32_t kind = nuvoWaitKindOf(wait);
        uint64_t limit = kind == NUVO_HTTP_WAIT_REQUEST ? s->KeepAliveTimeout
                         : kind == NUVO_HTTP_WAIT_HEAD  ? s->HeadTimeout
                                                        : 0;
        if (nuvoDeadlinePassed(sweep.Clock, nuvoWaitSinceOf(wait), limit) && !nuvoTransportClose(t))
            tuzClearError();
        return;
    }
    // One Ping per silence past half, the Close past the whole.
    uint64_t limit = s->WsIdleTimeout;
    if (limit != 0 && idle > limit / 2 && tuzWsStreamState(c->Ws) == XWS_STREAM_OPEN &&
        (idle > limit || c->PingedFor.load() != last))
        askWorker(c, kIdleCheck);
}

// The period that keeps every deadline within half of itself, 0 for none.
uint64_t sweepTimeout(const nuvowsserver *s)
{
    uint64_t shortest = 0;
    for (uint64_t t : {s->IdleTimeout, s->KeepAliveTimeout, s->HeadTimeout, (s->WsIdleTimeout + 1) / 2})
        if (t != 0 && (shortest == 0 || t < shortest))
            shortest = t;
    return shortest;
}

int64_t sweepAll(nuvoprotocolserver *p)
{
    auto *s = reinterpret_cast<nuvowsserver *>(p);
    Sweep sweep{s, tuzNow(), nuvoHttpClockMs()};
    nuvoConnRegistryVisit(&s->Registry, sweepConn, &sweep);
    return nuvoConnSweepPeriod(sweepTimeout(s));
}

void sweepTick(xnetworker *, uint64_t, xnetresult result, ptr data)
{
    auto *s = static_cast<nuvowsserver *>(data);
    nuvoSweepTick(&s->Base, &s->IdleNode, result, sweepAll, sweepTick);
}

// A reload leaves the retired server's connections open (a WebSocket has no
// request boundary to end them at); its deadlines still apply.
void retiredTick(xnetworker *, uint64_t, xnetresult result, ptr data)
{
    nuvoRetiredSweepTick(static_cast<nuvoprotocolserver *>(data), result, sweepAll, retiredTick);
}

int64_t retiredDelay(nuvoprotocolserver *p)
{
    uint64_t timeout = sweepTimeout(reinterpret_cast<nuvowsserver *>(p));
    return timeout != 0 ? nuvoConnSweepPeriod(timeout) : 0;
}

void freeServer(nuvoprotocolserver *p)
{
    auto *s = reinterpret_cast<nuvowsserver *>(p);
    nuvoVhostTableFree(&s->Vhosts);
    nuvoTlsIdentitySetFree(&s->Identities);
    tuzFree(s->Protocols);
    nuvoProtocolServerFree(s);
}

const nuvoprotocolclass kWsClass = {
    .RetiredSweep = retiredTick,
    .RetiredDelay = retiredDelay,
    .Free = freeServer,
};

/* ---- start ---- */

const char *hostName(const NUVO_HostInfo *h) { return h && h->Name ? h->Name : "?"; }

// Every enabled host has a script with a message entry point.
bool checkHosts(const NUVO_ServerInfo *server, char *error)
{
    for (uint32_t i = 0; i <= server->HostCount; ++i) {
        NUVO_HostInfo *h = i == 0 ? server->DefaultHost : server->Hosts[i - 1];
        if (!h || !h->Enabled)
            continue;
        nuvoscript *script = nuvoScriptAcquire(h);
        bool ok = script && (script->Entries[NUVO_SCRIPT_WS_TEXT] || script->Entries[NUVO_SCRIPT_WS_BINARY]);
        nuvoScriptRelease(script);
        if (!ok) {
            nuvoFormatMessage(error, "ws host '%s/%s' requires script exporting WsText/WsBinary", server->Name,
                              hostName(h));
            return false;
        }
    }
    return true;
}

// A send budget that holds one whole message of the limit (the stream's
// own when 0) as frames in TLS records, and the control reserve: a message
// the server accepted can always be sent back.
size_t sendBudget(size_t messageLimit)
{
    xwsstreamconfig c;
    tuzWsStreamConfigInit(&c);
    messageLimits(&c, messageLimit);
    uint64_t frames = c.MessageLimit / c.FrameLimit + 1;
    uint64_t bytes = c.MessageLimit + frames * XWS_FRAME_HEAD_MAX;
    uint64_t records = bytes / kRecordPlaintext + 1, budget = 0;
    if (__builtin_mul_overflow(records, kRecordExpansion, &records) || __builtin_add_overflow(bytes, records, &budget) ||
        __builtin_add_overflow(budget, c.ControlReserve, &budget) || budget > SIZE_MAX)
        return SIZE_MAX;
    return size_t(budget);
}

bool readKeys(nuvowsserver *s, char *error)
{
    const NUVO_ServerInfo *server = s->Base.Server;
    int64_t limit = 0, idle = 0;
    char message[NUVO_MESSAGE_SIZE];
    if (!nuvoConfigCustomInt(server->Custom, "ws_message_limit", &limit, message) ||
        !nuvoConfigCustomInt(server->Custom, "idle_timeout", &idle, message)) {
        nuvoFormatMessage(error, "%s", message);
        return false;
    }
    s->MessageLimit = uint64_t(limit) > SIZE_MAX ? SIZE_MAX : size_t(limit);
    s->IdleTimeout = uint64_t(idle);
    s->SendLimit = sendBudget(s->MessageLimit);
    if (!nuvoHeadDeadlinesRead(server, "ws", &s->HeadTimeout, &s->KeepAliveTimeout, error) ||
        !nuvoDeadlineRead(server, "ws", "ws_idle_timeout", kWsIdleTimeout, &s->WsIdleTimeout, error))
        return false;
    xvalue *v = server->Custom ? tuzValueObjectGet(server->Custom, TUZ_STR_LITERAL("ws_protocol")) : nullptr;
    if (!v)
        return true;
    xstrview text{};
    if (tuzValueType(v) != XVALUE_STRING || !tuzValueGetString(v, &text)) {
        tuzClearError();
        nuvoFormatMessage(error, "custom field 'ws_protocol' expect string");
        return false;
    }
    if (text.Size == 0)
        return true;
    if (!tuzWsProtocolListValid(text)) {
        tuzClearError();
        nuvoFormatMessage(error, "custom field 'ws_protocol' is invalid");
        return false;
    }
    s->Protocols = static_cast<char *>(tuzMalloc(text.Size + 1));
    if (!s->Protocols) {
        nuvoFormatMessage(error, "out of memory reading ws_protocol");
        return false;
    }
    memcpy(s->Protocols, text.Data, text.Size);
    s->Protocols[text.Size] = 0;
    return true;
}

// Begins the endpoint at index, opens it (open returns the endpoint or
// null) and attaches it; the messages name the scheme.
template <typename Open>
bool openEndpoint(nuvowsserver *s, uint32_t index, const xnetlistenconfig *listen, Open open, char *error)
{
    NUVO_ServerInfo *server = s->Base.Server;
    bool tls = index == NUVO_ENDPOINT_TLS;
    if (!nuvoListenerSlotBegin(s->Base.Slot, index)) {
        nuvoFormatMessage(error, "%s listener slot create failed", tls ? "wss" : "ws");
        return false;
    }
    void *endpoint = open(s->Base.Slot);
    if (!endpoint) {
        nuvoListenFailed(error, tls ? "wss" : "ws", server->Name, &listen->Address);
        nuvoListenerSlotAbort(s->Base.Slot, index);
        return false;
    }
    if (!nuvoListenerSlotAttach(s->Base.Slot, index, endpoint)) {
        nuvoFormatMessage(error, "%s server '%s' listener closed during start", tls ? "wss" : "ws", server->Name);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

uint16_t nuvoWsUpgradeCheck(const nuvowsserver *s, const rimo1head *head, NUVO_HostInfo **host,
                            nuvoscript **script, xwsupgrade *upgrade, bool *version)
{
    xwsupgradeserverconfig config;
    tuzWsUpgradeServerConfigInit(&config);
    if (s->Protocols)
        config.Protocols = xstrview{s->Protocols, strlen(s->Protocols)};
    if (!tuzWsUpgradeRequestCheck(head, &config, upgrade)) {
        // The check's version code also stands for HTTP/1.0, which it tests first.
        const xerror *e = tuzGetError();
        if (version)
            *version = e && tuzErrorCode(e) == XWS_HANDSHAKE_ERROR_VERSION && head->Version == RIMO_VERSION_1_1;
        tuzClearError();
        return 400;
    }
    // The check settles on no subprotocol when none is shared; a server
    // that lists some requires one.
    if (s->Protocols && upgrade->Protocol.Size == 0)
        return 400;
    int resolved = nuvoVhostResolve(&s->Vhosts, head, true, host);
    if (resolved <= 0)
        return resolved < 0 ? 400 : 404;
    if (s->LoopbackOnly && !nuvoVhostLoopbackNamed(&s->Vhosts, head))
        return 421;
    if (s->LoopbackOnly && !nuvoVhostLoopbackOrigin(&s->Vhosts, head))
        return 403;
    *script = nuvoScriptAcquire(*host);
    if (!*script || !((*script)->Entries[NUVO_SCRIPT_WS_TEXT] || (*script)->Entries[NUVO_SCRIPT_WS_BINARY])) {
        nuvoScriptRelease(*script);
        *script = nullptr;
        return 503;
    }
    return 0;
}

bool nuvoWsServerStart(NUVO_ServerInfo *server, bool bind, char *error)
{
    auto *s = nuvoProtocolServerCreate<nuvowsserver>(server, &kWsClass);
    if (!s) {
        nuvoFormatMessage(error, "out of memory");
        return false;
    }
    if (!nuvoConnRegistryInit(&s->Registry)) {
        nuvoFormatMessage(error, "out of memory");
        return false;
    }
    s->Base.Registry = &s->Registry;
    if (!checkHosts(server, error) || !nuvoVhostTableBuild(server, &s->Vhosts, error))
        return false;
    xnetlistenconfig config, tlsConfig;
    if (!nuvoServerListenConfig(server, server->IP, server->Port, &config)) {
        tuzClearError();
        nuvoFormatMessage(error, "ws server '%s' addr parse failed", server->Name);
        return false;
    }
    const char *tlsIp = nuvoIpOrAny(server->IPTLS && *server->IPTLS ? server->IPTLS : server->IP);
    if (server->TLS && !nuvoServerListenConfig(server, tlsIp, server->PortTLS, &tlsConfig)) {
        tuzClearError();
        nuvoFormatMessage(error, "wss server '%s' tls addr parse failed", server->Name);
        return false;
    }
    tuzHttp1LimitsInit(&s->Limits);
    if (s->Limits.MaxFields > NUVO_WS_FIELD_SLOTS)
        s->Limits.MaxFields = NUVO_WS_FIELD_SLOTS;
    s->ReadBound = config.Stream.ReadLimit;
    s->LoopbackOnly = nuvoServerLoopbackOnly(server);
    if (!readKeys(s, error))
        return false;
    // TCP takes a whole message of the limit at once.
    if (config.Stream.WriteLimit < s->SendLimit)
        config.Stream.WriteLimit = s->SendLimit;
    if (server->TLS && !nuvoServerIdentitiesLoad(&s->Base, &s->Identities, "wss", error))
        return false;
    if (bind) {
        if (!nuvoProtocolServerSlotCreate(&s->Base)) {
            nuvoFormatMessage(error, "ws listener slot create failed");
            return false;
        }
        xnetlistener *listener = nullptr;
        if (!openEndpoint(
                s, NUVO_ENDPOINT_TCP, &config,
                [&](nuvolistenerslot *slot) {
                    return listener = nuvoTransportTcpListen(server->Engine, &config, &kListenerEvents, &kConnEvents,
                                                             slot);
                },
                error))
            return false;
        xnetaddr local;
        if (tuzNetListenerLocal(listener, &local))
            server->PortBound = local.Port;
        if (s->Base.Tls && !openEndpoint(
                               s, NUVO_ENDPOINT_TLS, &tlsConfig,
                               [&](nuvolistenerslot *slot) {
                                   return nuvoTlsListenerStart(server->Engine, &tlsConfig, nuvoTlsRuntimeContext(),
                                                               &s->Identities, slot, tlsAccept);
                               },
                               error))
            return false;
    }
    if (uint64_t timeout = sweepTimeout(s);
        timeout != 0 &&
        !nuvoGenerationTimerStart(s->Base.Generation, nuvoConnSweepPeriod(timeout), sweepTick, s, s, &s->IdleNode)) {
        nuvoFormatMessage(error, "ws server '%s' idle timer start failed", server->Name);
        return false;
    }
    printf("[nuvo] server '%s' ws%s %s on %s:%u", server->Name, s->Base.Tls ? "+wss" : "", bind ? "bound" : "prepared",
           nuvoIpOrAny(server->IP), unsigned(bind && server->PortBound ? server->PortBound : server->Port));
    if (s->Base.Tls)
        printf(" and %s:%u", tlsIp, unsigned(server->PortTLS));
    printf("%s%s\n", s->Protocols ? " (subprotocol required)" : "", s->IdleTimeout != 0 ? " (idle protected)" : "");
    return true;
}

void nuvoWsServerStop(nuvoprotocolserver *server) { nuvoProtocolServerStop(server); }

}  // extern "C"
