/* HTTP/1 connections of "http" and "app" servers: heads parsed straight
 * from the stream's receive buffer, the virtual host chosen, the whole body
 * buffered before dispatch, the host script's RequestProc called (or the
 * static site answering), pipelined requests served in order, take-over,
 * and the host's own status answers. Every event of a connection runs on
 * its stream's worker; the record is reference counted because the file
 * pump, the registry's close requests and drain timers overlap with them. */
#include "core/http/http_server.h"
#include "core/serve/script.h"
#include "core/serve/tls_runtime.h"

#include <tuz/error.h>
#include <tuz/http1_net.h>
#include <tuz/memory.h>
#include <tuz/time.h>
#include <tuz/tls_stream.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr size_t kPiece = 16384;
constexpr size_t kKeptHeadBuffer = 65536;
constexpr size_t kDrainBytes = 65536;
constexpr int64_t kDrainMs = 2000;
// Empty lines ignored before a request line (a body followed by a stray CR LF).
constexpr uint32_t kLeadingEmptyLines = 4;

nuvoscript *scriptOf(nuvohttpconn *c) { return static_cast<nuvoscript *>(c->Base.State); }

void connRelease(nuvohttpconn *c)
{
    if (c->Base.Refs.fetch_sub(1) != 1)
        return;
    nuvoHttpFileClear(c);
    tuzFree(c->HeadBuffer);
    nuvoScriptRelease(scriptOf(c));
    nuvogeneration *g = c->Base.Generation;
    c->~nuvohttpconn();
    tuzFree(c);
    nuvoGenerationConnectionEnd(g);
}

// Holds the connection and its stream for one event.
struct EventHold {
    nuvohttpconn *Conn;
    explicit EventHold(void *data)
        : Conn(data && nuvoConnRetain(static_cast<nuvoconn *>(data)) ? static_cast<nuvohttpconn *>(data) : nullptr)
    {
        if (Conn)
            nuvoTransportRef(&Conn->Base.Transport);
    }
    ~EventHold()
    {
        if (!Conn)
            return;
        nuvoTransportDestroy(&Conn->Base.Transport);
        connRelease(Conn);
    }
    EventHold(const EventHold &) = delete;
    EventHold &operator=(const EventHold &) = delete;
};

nuvotransport *transportOf(nuvohttpconn *c) { return &c->Base.Transport; }
xnetbuf *bufferOf(nuvohttpconn *c) { return nuvoTransportBuffer(transportOf(c)); }
size_t buffered(nuvohttpconn *c) { return tuzNetBufSize(bufferOf(c)); }
void consume(nuvohttpconn *c, size_t n)
{
    if (n)
        nuvoTransportConsume(transportOf(c), n);
}

/* ---- closing ---- */

// The timer holds the connection and its stream: by the time it fires the
// stream may have closed, and without its reference its record could be
// serving another connection.
void drainTimeout(xnetworker *, uint64_t, xnetresult, ptr data)
{
    auto *c = static_cast<nuvohttpconn *>(data);
    nuvoTransportClose(transportOf(c));
    nuvoTransportDestroy(transportOf(c));
    connRelease(c);
}

// An error answer leaves request bytes unread: a plain close would reset the
// connection before the client read the answer, so the write side ends and
// input is discarded for a bounded time and amount first.
bool startDrain(nuvohttpconn *c)
{
    xnetstreamstats stats;
    if (!nuvoTransportStats(transportOf(c), &stats) || stats.ReadEnded || !nuvoTransportShutdownWrite(transportOf(c))) {
        tuzClearError();
        return false;
    }
    c->Draining = true;
    consume(c, buffered(c));
    if (!nuvoConnRetain(&c->Base))
        return false;
    nuvoTransportRef(transportOf(c));
    xnetengine *engine = c->Server->Base.Server->Engine;
    if (tuzNetEngineSchedule(engine, nuvoAnyWorker(), kDrainMs, drainTimeout, c) == 0) {
        tuzClearError();
        nuvoTransportDestroy(transportOf(c));
        connRelease(c);
        return false;
    }
    return true;
}

void closeNow(nuvohttpconn *c, bool drain)
{
    c->CloseRequested = true;
    nuvoHttpWaitSet(c, NUVO_HTTP_WAIT_NONE);
    if (c->Draining)
        return;
    if (drain && startDrain(c))
        return;
    nuvoTransportClose(transportOf(c));
}

// Closes once a file being sent has gone out.
void closeConn(nuvohttpconn *c, bool drain = false)
{
    if (c->State == NUVO_HTTP_SENDING_FILE) {
        c->File.CloseAfterSend = true;
        c->DrainOnClose = c->DrainOnClose || drain;
        return;
    }
    closeNow(c, drain);
}

// An answer of the host's own, then the connection closes.
void fail(nuvohttpconn *c, uint16_t status)
{
    if (!c->RequestHost)
        c->RequestHost = c->Server->Base.DefaultHost;
    c->CloseRequested = true;
    nuvoHttpSendError(c, status);
    closeConn(c, true);
}

/* ---- heads and bodies ---- */

void headReset(nuvohttpconn *c)
{
    tuzHttp1HeadInit(&c->Head, c->Fields, NUVO_HTTP_FIELD_SLOTS);
    c->RequestHost = c->Server->Base.DefaultHost;
}

// Empty lines before the request line are skipped, a few at most: 1 skipped
// (or none there), 0 waits for the LF of a lone CR, -1 too many.
int skipEmptyLines(nuvohttpconn *c)
{
    for (;;) {
        uint8_t two[2];
        size_t n = tuzNetBufPeek(bufferOf(c), 0, two, 2);
        size_t line = n >= 1 && two[0] == '\n' ? 1 : n == 2 && two[0] == '\r' && two[1] == '\n' ? 2 : 0;
        if (line == 0)
            return n == 1 && two[0] == '\r' ? 0 : 1;
        if (++c->EmptyLines > kLeadingEmptyLines)
            return -1;
        consume(c, line);
    }
}

// The request line holds a method and its space within the limit: what ran
// over is the target.
bool targetTooLong(const uint8_t *line, size_t size, size_t limit)
{
    size_t end = size < limit ? size : limit;
    const void *space = memchr(line, ' ', end);
    size_t method = space ? size_t(static_cast<const uint8_t *>(space) - line) : 0;
    return method > 0 && tuzHttpTokenValid(xstrview{reinterpret_cast<const char *>(line), method});
}

// A well-formed HTTP-version whose major version is not 1.
bool otherMajorVersion(const uint8_t *text, size_t size)
{
    const void *cr = memchr(text, '\r', size);
    size_t n = cr ? size_t(static_cast<const uint8_t *>(cr) - text) : size;
    auto digit = [](uint8_t b) { return b >= '0' && b <= '9'; };
    return n == 8 && memcmp(text, "HTTP/", 5) == 0 && digit(text[5]) && text[6] == '.' && digit(text[7]) &&
           text[5] != '1';
}

// The status a refused head is answered with; the parser saw the front of
// the chain, which `front` is.
uint16_t headRefusal(const nuvohttpconn *c, rimo1status status, const rimo1errorinfo &error, xnetspan front)
{
    // FIELDS for more fields than slots.
    if (status != RIMO1_ERROR)
        return 431;
    switch (error.Code) {
    case RIMO1_ERROR_HEAD_TOO_LARGE:
    case RIMO1_ERROR_FIELD_LINE_TOO_LARGE:
    case RIMO1_ERROR_TOO_MANY_FIELDS:
        return 431;
    case RIMO1_ERROR_START_LINE_TOO_LARGE:
        return targetTooLong(front.Data, front.Size, c->Server->Limits.MaxStartLine) ? 414 : 431;
    case RIMO1_ERROR_VERSION:
        return error.Offset < front.Size &&
                       otherMajorVersion(front.Data + error.Offset, front.Size - error.Offset)
                   ? 505
                   : 400;
    default:
        return 400;
    }
}

// -2 body too large, -1 bad body, 0 incomplete, 1 the whole body is buffered.
int bodyComplete(nuvohttpconn *c)
{
    size_t have = buffered(c);
    bool atLimit = have >= c->Server->RecvLimit;
    switch (c->Plan.Mode) {
    case RIMO1_BODY_NONE:
        return 1;
    case RIMO1_BODY_FIXED:
        return have >= c->Plan.Length ? 1 : atLimit ? -2 : 0;
    case RIMO1_BODY_CHUNKED:
        break;
    default:
        return -1;
    }
    uint8_t piece[kPiece];
    while (c->ScanOffset < have) {
        size_t n = tuzNetBufPeek(bufferOf(c), size_t(c->ScanOffset), piece, sizeof piece);
        size_t used = 0;
        xbytesview data;
        rimo1errorinfo error{};
        rimo1bodystatus status = tuzHttp1BodyRead(&c->Scan, xbytesview{piece, n}, false, &used, &data, &error);
        c->ScanOffset += used;
        if (status == RIMO1_BODY_DONE)
            return 1;
        if (status == RIMO1_BODY_ERROR) {
            tuzClearError();
            return error.Code == RIMO1_ERROR_BODY_TOO_LARGE ? -2 : -1;
        }
        if (status == RIMO1_BODY_FIELDS)
            return -1;
        if (used == 0)
            break;
    }
    return atLimit ? -2 : 0;
}

// Skips what the application left of the body: -1 error, 1 done. The
// completeness check already walked the whole body to find its end, so the
// rest is consumed up to there instead of being decoded a second time.
int bodyFinish(nuvohttpconn *c)
{
    if (tuzHttp1BodyDone(&c->Body))
        return 1;
    uint64_t end = c->Plan.Mode == RIMO1_BODY_CHUNKED ? c->ScanOffset
                   : c->Plan.Mode == RIMO1_BODY_FIXED ? c->Plan.Length
                                                      : 0;
    uint64_t read = c->Body.WireBytes;
    // A reader that failed on bytes the check accepted was fed something
    // else; the whole body was buffered before dispatch, so it is all here.
    if (c->Body.State == RIMO1_BODY_STATE_FAILED || read > end || end - read > buffered(c))
        return -1;
    consume(c, size_t(end - read));
    return 1;
}

/* ---- the processing loop ---- */

enum class Step { Continue, Wait, Stop };

void startNextRequest(nuvohttpconn *c)
{
    headReset(c);
    c->CloseRequested = false;
    c->State = NUVO_HTTP_AWAIT_HEAD;
    nuvoHttpWaitSet(c, NUVO_HTTP_WAIT_REQUEST);
    c->EmptyLines = 0;
    if (c->HeadCapacity > kKeptHeadBuffer) {
        tuzFree(c->HeadBuffer);
        c->HeadBuffer = nullptr;
        c->HeadCapacity = 0;
    }
}

// The request is over: the connection persists unless the head says it
// must not (HTTP/1.1 without "close", HTTP/1.0 only with keep-alive).
Step endRequest(nuvohttpconn *c)
{
    if (!(c->Head.Flags & RIMO1_KEEP_ALIVE) || c->CloseRequested) {
        closeConn(c);
        return Step::Stop;
    }
    startNextRequest(c);
    return Step::Continue;
}

Step finishBody(nuvohttpconn *c)
{
    int done = bodyFinish(c);
    if (done < 0) {
        closeConn(c);
        return Step::Stop;
    }
    if (done == 0) {
        c->State = NUVO_HTTP_FINISH_BODY;
        nuvoHttpBodyWait(c, c->Body.WireBytes);
        return Step::Wait;
    }
    return endRequest(c);
}

void takeOverClose(nuvotransport *transport, xnetresult result, const xerror *error, void *data);
void takeOverEnd(nuvotransport *transport, void *) { nuvoTransportClose(transport); }
// The application reads for itself from now on: no Read, so the stream
// keeps its bytes for the application's waits.
const nuvotransportevents kTakeOverEvents = {
    .Read = nullptr,
    .End = takeOverEnd,
    .Writable = nullptr,
    .Close = takeOverClose,
    .Open = nullptr,
};

// What the connection has sent or queued so far, records and ciphertext
// included: it moves once an application answered anything. The worker
// that calls the application is the only one that moves it meanwhile.
uint64_t outputMark(nuvohttpconn *c, bool *open)
{
    xnetstream *tcp = nullptr;
    xtlsstream *tls = nullptr;
    nuvoTransportExpose(transportOf(c), &tcp, &tls);
    xnetstream *wire = tls ? tuzTlsStreamTransport(tls) : tcp;
    xnetstreamstats stats;
    *open = wire && tuzNetStreamStats(wire, &stats) && stats.State == XNET_STREAM_OPEN &&
            (!tls || tuzTlsStreamState(tls) == XTLS_STREAM_OPEN);
    if (!*open) {
        tuzClearError();
        return 0;
    }
    return stats.SentBytes + stats.QueuedBytes + (tls ? tuzTlsStreamPending(tls) : 0);
}

// A RequestProc that said it answered and queued nothing (such as a write to
// the tcp stream of a TLS request, which is null): the client would wait for
// ever, so it gets a 500, and the host says so once per script.
void answerSilent(nuvohttpconn *c, nuvoscript *script)
{
    if (std::atomic_ref<int32_t>(script->SilentTold).exchange(1) == 0) {
        const NUVO_HostInfo *host = c->RequestHost;
        fprintf(stderr,
                "[nuvo] server '%s' host '%s': RequestProc returned NUVO_OK without answering %.*s %.*s; the client "
                "got 500 (told once per script)\n",
                c->Server->Base.Server->Name, host && host->Name ? host->Name : "?", int(c->Head.Method.Size),
                c->Head.Method.Data, int(c->Head.Target.Size < 200 ? c->Head.Target.Size : 200), c->Head.Target.Data);
    }
    fail(c, 500);
}

Step dispatch(nuvohttpconn *c)
{
    NUVO_HostInfo *host = c->RequestHost;
    nuvoscript *script = nuvoScriptAcquire(host);
    if (!script && nuvoHostHasScript(host)) {
        fail(c, 503);
        return Step::Stop;
    }
    auto proc = script ? reinterpret_cast<NUVO_RequestProcProc>(script->Entries[NUVO_SCRIPT_REQUEST_PROC]) : nullptr;
    NUVO_RequestResult result = NUVO_FALLBACK;
    bool silent = false;
    if (proc) {
        NUVO_HttpReq request{nullptr, nullptr, &c->Head, &c->Body, host, c->Server->Base.Server};
        nuvoTransportExpose(transportOf(c), &request.tcp, &request.tls);
        uint64_t before = c->Body.WireBytes;
        bool open;
        uint64_t sent = outputMark(c, &open);
        nuvoscript *previous = nuvoScriptEnter(script);
        result = proc(&request);
        nuvoScriptLeave(previous);
        uint64_t after = c->Body.WireBytes;
        silent = result == NUVO_OK && open && outputMark(c, &open) == sent && open;
        if (after < before || after - before > buffered(c)) {
            nuvoScriptRelease(script);
            closeConn(c);
            return Step::Stop;
        }
        consume(c, size_t(after - before));
    }
    if (result == NUVO_TAKEOVER) {
        c->Base.State = script;
        if (!nuvoTransportSetEvents(transportOf(c), &kTakeOverEvents, c)) {
            tuzClearError();
            c->Base.State = nullptr;
            nuvoScriptRelease(script);
            closeConn(c);
            return Step::Stop;
        }
        c->Base.TakenOver.store(1);
        return Step::Stop;
    }
    if (silent) {
        answerSilent(c, script);
        nuvoScriptRelease(script);
        return Step::Stop;
    }
    nuvoScriptRelease(script);
    if (result == NUVO_FALLBACK) {
        nuvoHttpServeStatic(c);
        if (c->CloseRequested) {
            closeConn(c);
            return Step::Stop;
        }
        if (c->State == NUVO_HTTP_SENDING_FILE)
            return Step::Stop;
    } else if (result != NUVO_OK) {
        closeConn(c);
        return Step::Stop;
    }
    return finishBody(c);
}

Step bodyStep(nuvohttpconn *c)
{
    switch (bodyComplete(c)) {
    case -2:
        fail(c, 413);
        return Step::Stop;
    case -1:
        fail(c, 400);
        return Step::Stop;
    case 0:
        c->State = NUVO_HTTP_AWAIT_BODY;
        nuvoHttpBodyWait(c, buffered(c));
        return Step::Wait;
    default:
        return dispatch(c);
    }
}

// Answers "100 Continue" to a client that waits for it before its body.
void continueIfExpected(nuvohttpconn *c)
{
    const rimofield *expect = tuzHttp1Field(&c->Head, TUZ_STR_LITERAL("Expect"));
    if (c->Head.Version == RIMO_VERSION_1_1 && expect &&
        tuzHttpTokenEqual(expect->Value, TUZ_STR_LITERAL("100-continue"))) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        nuvoTransportSend(transportOf(c), kContinue, sizeof kContinue - 1);
    }
}

// Points every view of the head that lies in [from, from + size) at the
// same offset of to.
void rebaseHead(rimo1head &head, const uint8_t *from, uint8_t *to, size_t size)
{
    auto move = [&](xstrview &view) {
        uintptr_t at = reinterpret_cast<uintptr_t>(view.Data), base = reinterpret_cast<uintptr_t>(from);
        if (view.Data && at >= base && at - base <= size)
            view.Data = reinterpret_cast<const char *>(to + (at - base));
    };
    move(head.Method);
    move(head.Target);
    move(head.Reason);
    for (size_t i = 0; i < head.FieldCount && i < head.FieldCapacity; ++i) {
        move(head.Fields[i].Name);
        move(head.Fields[i].Value);
    }
}

Step headStep(nuvohttpconn *c)
{
    nuvohttpserver *s = c->Server;
    headReset(c);
    int skipped = skipEmptyLines(c);
    if (skipped < 0) {
        fail(c, 400);
        return Step::Stop;
    }
    if (skipped == 0)
        return Step::Wait;
    // The library carries its search on from where the last event left it,
    // so a head costs linear work however it arrives.
    rimo1errorinfo error{};
    rimo1status status = nuvoTransportParseRequest(transportOf(c), &c->Head, &s->Limits, &error);
    if (status == RIMO1_MORE) {
        if (buffered(c) >= s->RecvLimit) {
            fail(c, 431);
            return Step::Stop;
        }
        // Measured from the first byte, however slowly the rest comes.
        if (buffered(c) != 0 && nuvoHttpWaitKind(c) == NUVO_HTTP_WAIT_REQUEST)
            nuvoHttpWaitSet(c, NUVO_HTTP_WAIT_HEAD);
        return Step::Wait;
    }
    if (status != RIMO1_READY) {
        tuzClearError();
        xnetspan front{};
        tuzNetBufFront(bufferOf(c), &front);
        fail(c, headRefusal(c, status, error, front));
        return Step::Stop;
    }
    // One copy of the head, so its views outlive the consumed bytes.
    size_t size = c->Head.Bytes;
    if (c->HeadCapacity < size) {
        tuzFree(c->HeadBuffer);
        c->HeadBuffer = static_cast<uint8_t *>(tuzMalloc(size));
        c->HeadCapacity = c->HeadBuffer ? size : 0;
        if (!c->HeadBuffer) {
            fail(c, 500);
            return Step::Stop;
        }
    }
    // A parsed head lies whole at the chain's front: its views move with the
    // bytes instead of parsing the copy again.
    xnetspan front{};
    if (!tuzNetBufFront(bufferOf(c), &front) || front.Size < size) {
        tuzClearError();
        fail(c, 500);
        return Step::Stop;
    }
    memcpy(c->HeadBuffer, front.Data, size);
    rebaseHead(c->Head, front.Data, c->HeadBuffer, size);
    consume(c, size);
    nuvoHttpWaitSet(c, NUVO_HTTP_WAIT_NONE);
    // A stopped server's generation was retired by a reload: this request is
    // still answered here, and the answer ends the connection.
    if (s->Base.Stopped.load())
        c->Head.Flags &= ~uint32_t(RIMO1_KEEP_ALIVE);
    NUVO_HostInfo *host = nullptr;
    int resolved = nuvoVhostResolve(&s->Vhosts, &c->Head, c->Head.Version == RIMO_VERSION_1_1, &host);
    if (resolved <= 0) {
        fail(c, resolved < 0 ? 400 : 404);
        return Step::Stop;
    }
    c->RequestHost = host;
    if (s->LoopbackOnly && !nuvoVhostLoopbackNamed(&s->Vhosts, &c->Head)) {
        fail(c, 421);
        return Step::Stop;
    }
    if (!tuzHttp1RequestBodyPlan(&c->Head, &c->Plan)) {
        tuzClearError();
        fail(c, 400);
        return Step::Stop;
    }
    // Framed by chunked, but under a coding the host cannot undo.
    if (c->Head.Flags & RIMO1_TRANSFER_OTHER) {
        fail(c, 501);
        return Step::Stop;
    }
    tuzHttp1BodyLimitsInit(&c->BodyLimits);
    c->BodyLimits.MaxBody = s->BodyLimit;
    c->BodyLimits.MaxTrailers = NUVO_HTTP_TRAILER_SLOTS;
    c->BodyLimits.MaxTrailer = 16384;
    c->BodyLimits.MaxTrailerLine = 16384;
    if (c->Plan.Mode == RIMO1_BODY_FIXED && (c->Plan.Length > s->BodyLimit || c->Plan.Length > s->RecvLimit)) {
        fail(c, 413);
        return Step::Stop;
    }
    if (!tuzHttp1BodyInit(&c->Body, &c->Plan, c->BodyTrailers, NUVO_HTTP_TRAILER_SLOTS, &c->BodyLimits) ||
        !tuzHttp1BodyInit(&c->Scan, &c->Plan, c->ScanTrailers, NUVO_HTTP_TRAILER_SLOTS, &c->BodyLimits)) {
        tuzClearError();
        fail(c, 400);
        return Step::Stop;
    }
    c->ScanOffset = 0;
    Step step = bodyStep(c);
    if (step == Step::Wait)
        continueIfExpected(c);
    return step;
}

// A stream that holds unconsumed bytes may tell no more arrivals until
// asked; one that cannot read on is cut.
void waitMore(nuvohttpconn *c)
{
    if (c->CloseRequested || c->Draining || buffered(c) == 0 || nuvoTransportReadMore(transportOf(c)))
        return;
    tuzClearError();
    nuvoTransportAbort(transportOf(c));
}

void process(nuvohttpconn *c)
{
    while (!c->CloseRequested && !c->Draining) {
        Step step;
        switch (c->State) {
        case NUVO_HTTP_SENDING_FILE:
            return;
        case NUVO_HTTP_FINISH_BODY: {
            int done = bodyFinish(c);
            if (done == 0) {
                nuvoHttpBodyWait(c, c->Body.WireBytes);
                waitMore(c);
                return;
            }
            if (done < 0) {
                fail(c, 400);
                return;
            }
            step = endRequest(c);
            break;
        }
        case NUVO_HTTP_AWAIT_BODY:
            step = bodyStep(c);
            break;
        default:
            step = headStep(c);
            break;
        }
        if (step == Step::Wait)
            waitMore(c);
        if (step != Step::Continue)
            return;
    }
}

/* ---- events ---- */

void streamRead(nuvotransport *, const xnetbuf *, void *data)
{
    EventHold hold(data);
    nuvohttpconn *c = hold.Conn;
    if (!c)
        return;
    nuvoConnRegistryTouch(&c->Base);
    if (c->Draining) {
        size_t n = buffered(c);
        c->Drained += n;
        consume(c, n);
        if (c->Drained > kDrainBytes)
            nuvoTransportClose(transportOf(c));
        return;
    }
    process(c);
}

void streamEnd(nuvotransport *transport, void *) { nuvoTransportClose(transport); }

void streamWritable(nuvotransport *, void *data)
{
    EventHold hold(data);
    if (hold.Conn && hold.Conn->State == NUVO_HTTP_SENDING_FILE)
        nuvoHttpFileResume(hold.Conn);
}

void streamClose(nuvotransport *transport, xnetresult, const xerror *, void *data)
{
    auto *c = static_cast<nuvohttpconn *>(data);
    nuvoConnRegistryRemove(c->Base.Registry, &c->Base);
    nuvoTransportDestroy(transport);
    connRelease(c);
}

void takeOverClose(nuvotransport *transport, xnetresult result, const xerror *error, void *data)
{
    streamClose(transport, result, error, data);
}

const nuvotransportevents kStreamEvents = {
    .Read = streamRead,
    .End = streamEnd,
    .Writable = streamWritable,
    .Close = streamClose,
    .Open = nullptr,
};

// A connection on a lease of owner's generation g: registered and attached
// to its stream, whose transport record init fills; a refused one ends the
// lease with the record.
template <typename Init>
nuvoadmit admit(void *owner, nuvogeneration *g, Init init)
{
    auto *server = static_cast<nuvohttpserver *>(owner);
    void *memory = tuzCalloc(1, sizeof(nuvohttpconn));
    if (!memory) {
        nuvoGenerationConnectionEnd(g);
        return NUVO_ADMIT_REFUSED;
    }
    auto *c = new (memory) nuvohttpconn();
    c->Base.Refs.store(1);
    c->Base.Generation = g;
    c->Base.Host = server->Base.DefaultHost;
    c->Server = server;
    // Set before the registry publishes the record: its sweeps and close-all read it.
    init(transportOf(c));
    nuvoHttpWaitSet(c, NUVO_HTTP_WAIT_REQUEST);
    c->SweepSendSeen = c->SweepPendingSeen = nuvoHttpClockMs();
    headReset(c);
    nuvoadmit admitted = nuvoConnPublish(&server->Base, &c->Base);
    if (admitted != NUVO_ADMIT_DONE)
        connRelease(c);
    return admitted;
}

bool listenerAccept(xnetlistener *, xnetstream *stream, ptr data)
{
    return nuvoAcceptLeased(static_cast<nuvoslotendpoint *>(data)->Slot, [stream](void *owner, nuvogeneration *g) {
        return admit(owner, g, [stream](nuvotransport *t) { nuvoTransportTcpInit(t, stream, &kStreamEvents); });
    });
}

// The session's cookie names the generation whose identities it was given:
// a generation replaced since then does not get the connection.
bool tlsAccept(xtlslistener *, xtlsstream *stream, ptr data)
{
    nuvolistenerslot *slot = static_cast<nuvoslotendpoint *>(data)->Slot;
    nuvoListenerSlotAccepted(slot);
    void *owner;
    nuvogeneration *g;
    if (!nuvoTlsAcceptCheck(slot, stream, &owner, &g))
        return false;
    return admit(owner, g, [stream](nuvotransport *t) { nuvoTransportTlsInit(t, stream, &kStreamEvents); }) ==
           NUVO_ADMIT_DONE;
}

// The error and close events of either listener kind.
template <typename Listener>
void listenerError(Listener *, const xerror *error, ptr data)
{
    nuvoListenerSlotAcceptFailed(static_cast<nuvoslotendpoint *>(data)->Slot, error);
}

template <typename Listener, void (*Destroy)(Listener *)>
void listenerClose(Listener *listener, ptr data)
{
    auto *endpoint = static_cast<nuvoslotendpoint *>(data);
    nuvoListenerSlotEndpointClosed(endpoint->Slot, endpoint->Index);
    Destroy(listener);
}

}  // namespace

extern "C" {

xnetlistener *nuvoHttpListen(nuvohttpserver *server, const xnetlistenconfig *config, uint32_t index)
{
    static const xnetlistenerevents listenerEvents = {
        .Accept = listenerAccept,
        .Error = listenerError<xnetlistener>,
        .Close = listenerClose<xnetlistener, tuzNetListenerDestroy>,
    };
    return nuvoTransportTcpListen(server->Base.Server->Engine, config, &listenerEvents, &kStreamEvents,
                                  nuvoListenerSlotEndpoint(server->Base.Slot, index));
}

xtlslistener *nuvoHttpListenTls(nuvohttpserver *server, const xtlslistenerconfig *config)
{
    static const xtlslistenerevents listenerEvents = {
        .Accept = tlsAccept,
        .HandshakeError = nuvoTlsHandshakeFailed,
        .Error = listenerError<xtlslistener>,
        .Close = listenerClose<xtlslistener, tuzTlsListenerDestroy>,
    };
    return nuvoTransportTlsListen(server->Base.Server->Engine, config, &listenerEvents,
                                  nuvoListenerSlotEndpoint(server->Base.Slot, NUVO_ENDPOINT_TLS));
}

bool nuvoHttpWriteHead(nuvohttpconn *c, const nuvohttpresponse *r)
{
    char length[24];
    int lengthSize = snprintf(length, sizeof length, "%llu", static_cast<unsigned long long>(r->ContentLength));
    rimofield fields[16];
    size_t n = 0;
    xstrview date = nuvoHttpDate();
    if (date.Size)
        fields[n++] = rimofield{TUZ_STR_LITERAL("Date"), date};
    fields[n++] = rimofield{TUZ_STR_LITERAL("Content-Length"), xstrview{length, size_t(lengthSize)}};
    if (r->ContentType)
        fields[n++] = rimofield{TUZ_STR_LITERAL("Content-Type"), xstrview{r->ContentType, strlen(r->ContentType)}};
    for (uint32_t i = 0; i < r->ExtraCount && n < 15; ++i)
        fields[n++] = r->Extra[i];
    bool http10 = c->Head.Version == RIMO_VERSION_1_0;
    bool persistent = (c->Head.Flags & RIMO1_KEEP_ALIVE) && !c->CloseRequested;
    // The client learns whether the connection stays: HTTP/1.0 persists only when told.
    if (!persistent)
        fields[n++] = rimofield{TUZ_STR_LITERAL("Connection"), TUZ_STR_LITERAL("close")};
    else if (http10)
        fields[n++] = rimofield{TUZ_STR_LITERAL("Connection"), TUZ_STR_LITERAL("keep-alive")};
    rimoversion version = http10 ? RIMO_VERSION_1_0 : RIMO_VERSION_1_1;
    xstrview reason = tuzHttpStatusText(r->Status);
    size_t need = 0;
    if (!tuzHttp1ResponseWrite(version, r->Status, reason, fields, n, nullptr, 0, &need))
        return false;
    char local[2048];
    char *out = need <= sizeof local ? local : static_cast<char *>(tuzMalloc(need));
    bool ok = out && tuzHttp1ResponseWrite(version, r->Status, reason, fields, n, out, need, &need);
    if (ok && r->BodySize) {
        xnetspan spans[2] = {{reinterpret_cast<const uint8_t *>(out), need},
                             {static_cast<const uint8_t *>(r->Body), r->BodySize}};
        ok = nuvoTransportSendVec(transportOf(c), spans, 2) == XNET_RESULT_OK;
    } else if (ok) {
        ok = nuvoHttpSend(c, out, need);
    }
    if (out != local)
        tuzFree(out);
    return ok;
}

xstrview nuvoHttpDate(void)
{
    // Each worker keeps its own copy: one clock read per answer, no sharing.
    thread_local int64_t second = INT64_MIN;
    thread_local char text[32];
    thread_local size_t size = 0;
    int64_t now = tuzNow() / TUZ_TIME_SECOND;
    if (now != second) {
        second = now;
        size = tuzTimeWriteHTTPDate(text, sizeof text, now * TUZ_TIME_SECOND);
        if (size == TUZ_NPOS) {
            tuzClearError();
            size = 0;
        }
    }
    return xstrview{text, size};
}

bool nuvoHttpSend(nuvohttpconn *c, const void *data, size_t size)
{
    if (size == 0)
        return true;
    return nuvoTransportSend(transportOf(c), data, size) == XNET_RESULT_OK;
}

void nuvoHttpConnClose(nuvohttpconn *c)
{
    bool drain = c->DrainOnClose;
    c->DrainOnClose = false;
    closeNow(c, drain);
}

void nuvoHttpConnProcess(nuvohttpconn *c)
{
    if (c->State == NUVO_HTTP_AWAIT_HEAD || c->State == NUVO_HTTP_FINISH_BODY) {
        if (c->State == NUVO_HTTP_FINISH_BODY) {
            if (finishBody(c) != Step::Continue)
                return;
        }
        process(c);
    }
}

}  // extern "C"
