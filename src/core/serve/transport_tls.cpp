/* TLS connections: the transport's calls go to the TLS stream, whose
 * plaintext is the receive chain. A send may be split at record bounds, so
 * Send counts only a whole acceptance as success and SendSome reports what
 * went; a stream keeps unconsumed plaintext without telling more arrivals
 * unless asked (ReadMore); files are always read and sent. */
#include "core/serve/transport.h"

#include <tuz/error.h>
#include <tuz/http1_tls.h>

#include <cstdint>

namespace {

xtlsstream *streamOf(const nuvotransport *t) { return static_cast<xtlsstream *>(t->Stream); }

void onOpen(xtlsstream *, ptr data)
{
    if (auto *t = static_cast<nuvotransport *>(data))
        t->Events->Open(t, t->Data);
}

void onRead(xtlsstream *, const xnetbuf *buffer, ptr data)
{
    if (auto *t = static_cast<nuvotransport *>(data))
        t->Events->Read(t, buffer, t->Data);
}

void onEnd(xtlsstream *, ptr data)
{
    if (auto *t = static_cast<nuvotransport *>(data))
        t->Events->End(t, t->Data);
}

void onWritable(xtlsstream *, ptr data)
{
    if (auto *t = static_cast<nuvotransport *>(data))
        t->Events->Writable(t, t->Data);
}

void onClose(xtlsstream *, xnetresult result, const xerror *error, ptr data)
{
    if (auto *t = static_cast<nuvotransport *>(data))
        t->Events->Close(t, result, error, t->Data);
}

xtlsstreamevents streamEvents(const nuvotransportevents *events)
{
    return xtlsstreamevents{
        .Open = events && events->Open ? onOpen : nullptr,
        .Read = events && events->Read ? onRead : nullptr,
        .End = events && events->End ? onEnd : nullptr,
        .Writable = events && events->Writable ? onWritable : nullptr,
        .Drain = events && events->Writable ? onWritable : nullptr,
        .Close = events && events->Close ? onClose : nullptr,
        .Ticket = nullptr,
    };
}

xnetresult netResult(xtlsresult result)
{
    switch (result) {
    case XTLS_OK:
        return XNET_RESULT_OK;
    case XTLS_AGAIN:
        return XNET_RESULT_AGAIN;
    case XTLS_CLOSED:
        return XNET_RESULT_CLOSED;
    default:
        return XNET_RESULT_ERROR;
    }
}

// A part of a whole send is a failure: what went cannot be taken back, and
// the rest would reach the peer out of order with what follows.
xnetresult whole(xtlsresult result, size_t written, size_t total)
{
    if (result == XTLS_OK && written != total)
        return XNET_RESULT_ERROR;
    return netResult(result);
}

xnetresult tlsSend(nuvotransport *t, const void *data, size_t size)
{
    size_t written = 0;
    xtlsresult result = tuzTlsStreamSend(streamOf(t), data, size, &written);
    return whole(result, written, size);
}

xnetresult tlsSendVec(nuvotransport *t, const xnetspan *spans, size_t count)
{
    size_t total = 0, written = 0;
    for (size_t i = 0; i < count; ++i)
        total += spans[i].Size;
    xtlsresult result = tuzTlsStreamSendVec(streamOf(t), spans, count, &written);
    return whole(result, written, total);
}

xnetresult tlsSendSome(nuvotransport *t, const void *data, size_t size, size_t *accepted)
{
    return netResult(tuzTlsStreamSend(streamOf(t), data, size, accepted));
}

xnetbuf *tlsBuffer(nuvotransport *t) { return const_cast<xnetbuf *>(tuzTlsStreamBuffer(streamOf(t))); }

void tlsConsume(nuvotransport *t, size_t size)
{
    if (!tuzTlsStreamConsume(streamOf(t), size))
        tuzClearError();
}

rimo1status tlsParseRequest(nuvotransport *t, rimo1head *head, const rimo1limits *limits, rimo1errorinfo *error)
{
    return tuzHttp1RequestParseTls(streamOf(t), head, limits, error);
}

bool tlsReadMore(nuvotransport *t)
{
    xtlsstream *s = streamOf(t);
    const xnetbuf *plain = tuzTlsStreamBuffer(s);
    if (!plain || tuzNetBufSize(plain) == 0 || tuzTlsStreamState(s) != XTLS_STREAM_OPEN) {
        tuzClearError();
        return true;
    }
    return tuzTlsStreamReadMore(s);
}

bool tlsSetEvents(nuvotransport *t, const nuvotransportevents *events, void *data)
{
    xtlsstreamevents table = streamEvents(events);
    t->Events = events;
    t->Data = data;
    return tuzTlsStreamSetEvents(streamOf(t), &table, t);
}

bool tlsSetData(nuvotransport *t, void *data) { return tlsSetEvents(t, t->Events, data); }

void tlsRef(nuvotransport *t) { tuzTlsStreamRef(streamOf(t)); }
void tlsDestroy(nuvotransport *t) { tuzTlsStreamDestroy(streamOf(t)); }
bool tlsClose(nuvotransport *t) { return tuzTlsStreamClose(streamOf(t)); }
bool tlsAbort(nuvotransport *t) { return tuzTlsStreamAbort(streamOf(t)); }

// No half close under TLS: a close sends close_notify and ends the stream.
bool tlsShutdownWrite(nuvotransport *) { return false; }

// Ciphertext queued beyond this only waits in memory while the socket
// buffer keeps the link busy; sealing a whole file ahead made every record
// a fresh heap block. A send that went leaves Drain asked for, so a pump
// that stops here is woken once the queue is out.
constexpr size_t kQueueBound = 256 * 1024;

size_t tlsWritable(const nuvotransport *t)
{
    xtlsstream *s = streamOf(t);
    if (tuzTlsStreamState(s) != XTLS_STREAM_OPEN)
        return 0;
    xnetstream *tcp = tuzTlsStreamTransport(s);
    size_t queued = tuzTlsStreamPending(s) + (tcp ? tuzNetStreamPending(tcp) : 0);
    return queued < kQueueBound ? kQueueBound - queued : 0;
}

// The TCP stream's counters, with the queue the session's ciphertext too.
bool tlsStats(const nuvotransport *t, xnetstreamstats *stats)
{
    xtlsstream *s = streamOf(t);
    xnetstream *tcp = tuzTlsStreamTransport(s);
    if (!tcp || !tuzNetStreamStats(tcp, stats))
        return false;
    stats->QueuedBytes = tuzTlsStreamPending(s);
    xtlsstreamstate state = tuzTlsStreamState(s);
    if (state == XTLS_STREAM_CLOSED || state == XTLS_STREAM_FAILED)
        stats->State = XNET_STREAM_CLOSED;
    return true;
}

void tlsExpose(const nuvotransport *t, xnetstream **tcp, xtlsstream **tls)
{
    *tcp = nullptr;
    *tls = streamOf(t);
}

constexpr nuvotransportclass kTls = {
    .Send = tlsSend,
    .SendVec = tlsSendVec,
    .SendSome = tlsSendSome,
    .SendFileRef = nullptr,
    .Buffer = tlsBuffer,
    .Consume = tlsConsume,
    .ParseRequest = tlsParseRequest,
    .ReadMore = tlsReadMore,
    .SetEvents = tlsSetEvents,
    .SetData = tlsSetData,
    .Ref = tlsRef,
    .Destroy = tlsDestroy,
    .Close = tlsClose,
    .Abort = tlsAbort,
    .ShutdownWrite = tlsShutdownWrite,
    .Writable = tlsWritable,
    .Stats = tlsStats,
    .Expose = tlsExpose,
};

}  // namespace

extern "C" {

void nuvoTransportTlsInit(nuvotransport *t, xtlsstream *stream, const nuvotransportevents *events)
{
    t->Class = &kTls;
    t->Stream = stream;
    t->Events = events;
    t->Data = nullptr;
}

xtlslistener *nuvoTransportTlsListen(xnetengine *engine, const xtlslistenerconfig *config,
                                     const xtlslistenerevents *listenerEvents, ptr data)
{
    static const xtlsstreamevents kNone = {};
    return tuzTlsListenerStart(engine, config, listenerEvents, &kNone, data);
}

}  // extern "C"
