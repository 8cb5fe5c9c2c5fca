/* Plain TCP connections: the transport's calls go straight to the stream,
 * and the host's events are delivered through a stream table with exactly
 * the host's slots filled, so a stream without Read stays one. */
#include "core/serve/transport.h"

#include <tuz/http1_net.h>
#include <tuz_host.h>

#include <atomic>

namespace {

// Binds a transport record to a plain TCP stream. Calls go down through a constant class table
// whose functions unwrap the stream and forward to the runtime; events come up through callbacks
// that take the record from the stream's data and hand the host its own Data. The two directions
// join when SetEvents or SetData makes the record the stream's data. Two class tables differ only
// in SendFileRef, and one atomic pointer decides which a new record gets.
xnetstream *streamOf(const nuvotransport *t) { return static_cast<xnetstream *>(t->Stream); }

// A null data pointer means no record is attached yet, and the event is dropped. The Read slot is
// called untested because streamEvents installs this callback only for a filled slot, so the
// record's Events must be the table the stream's events were built from.
void onRead(xnetstream *, const xnetbuf *buffer, ptr data)
{
    if (auto *t = static_cast<nuvotransport *>(data))
        t->Events->Read(t, buffer, t->Data);
}

void onEnd(xnetstream *, ptr data)
{
    if (auto *t = static_cast<nuvotransport *>(data))
        t->Events->End(t, t->Data);
}

// Low water and drain both end here, so the host's Writable must not count its calls or take one
// to mean an empty queue.
void onDrain(xnetstream *, ptr data)
{
    if (auto *t = static_cast<nuvotransport *>(data))
        t->Events->Writable(t, t->Data);
}

void onLowWater(xnetstream *stream, size_t, ptr data) { onDrain(stream, data); }

void onClose(xnetstream *, xnetresult result, const xerror *error, ptr data)
{
    if (auto *t = static_cast<nuvotransport *>(data))
        t->Events->Close(t, result, error, t->Data);
}

// Null events give a table with every slot null. A host table with only Read and Close filled
// yields just those two callbacks.
xnetstreamevents streamEvents(const nuvotransportevents *events)
{
    return xnetstreamevents{
        .Open = nullptr,
        .Read = events && events->Read ? onRead : nullptr,
        .End = events && events->End ? onEnd : nullptr,
        .HighWater = nullptr,
        .LowWater = events && events->Writable ? onLowWater : nullptr,
        .Drain = events && events->Writable ? onDrain : nullptr,
        .Close = events && events->Close ? onClose : nullptr,
    };
}

xnetresult tcpSend(nuvotransport *t, const void *data, size_t size) { return tuzNetStreamSend(streamOf(t), data, size); }

xnetresult tcpSendVec(nuvotransport *t, const xnetspan *spans, size_t count)
{
    return tuzNetStreamSendVec(streamOf(t), spans, count);
}

// The count is all or nothing: 1000 bytes give 1000 on OK and 0 on AGAIN, so
// nuvoFileSourceSendCopy keeps its buffer untouched and offers it again.
xnetresult tcpSendSome(nuvotransport *t, const void *data, size_t size, size_t *accepted)
{
    xnetresult result = tuzNetStreamSend(streamOf(t), data, size);
    *accepted = result == XNET_RESULT_OK ? size : 0;
    return result;
}

// nuvoFileSourceSend takes a reference before this call and drops none on failure, so it relies on
// release being run whatever the result.
xnetresult tcpSendFileRef(nuvotransport *t, xfile *file, uint64_t offset, size_t size, xnetreleaseproc release,
                          ptr context)
{
    return tuz::host::streamSendFileRef(streamOf(t), file, offset, size, release, context);
}

xnetbuf *tcpBuffer(nuvotransport *t) { return const_cast<xnetbuf *>(tuzNetStreamBuffer(streamOf(t))); }
void tcpConsume(nuvotransport *t, size_t size) { tuzNetStreamConsume(streamOf(t), size); }

rimo1status tcpParseRequest(nuvotransport *t, rimo1head *head, const rimo1limits *limits, rimo1errorinfo *error)
{
    return tuzHttp1RequestParseBuffer(tcpBuffer(t), head, limits, error);
}

// A TCP stream reads on while it has room and tells every arrival.
bool tcpReadMore(nuvotransport *) { return true; }

bool tcpSetEvents(nuvotransport *t, const nuvotransportevents *events, void *data)
{
    xnetstreamevents table = streamEvents(events);
    // The stream copies the table; the record must be complete before it
    // can deliver through it.
    t->Events = events;
    t->Data = data;
    // The stream now holds the record's address, so the record must not move or be freed while
    // events can still arrive.
    return tuzNetStreamSetEvents(streamOf(t), &table, t);
}

bool tcpSetData(nuvotransport *t, void *data)
{
    // Events stays as it is, since the stream keeps the table it was listened with. Data is stored
    // first so that an event arriving at once finds it.
    t->Data = data;
    return tuzNetStreamSetData(streamOf(t), t);
}

void tcpRef(nuvotransport *t) { tuzNetStreamRef(streamOf(t)); }
void tcpDestroy(nuvotransport *t) { tuzNetStreamDestroy(streamOf(t)); }
bool tcpClose(nuvotransport *t) { return tuzNetStreamClose(streamOf(t)); }
bool tcpAbort(nuvotransport *t) { return tuzNetStreamAbort(streamOf(t)); }
bool tcpShutdownWrite(nuvotransport *t) { return tuzNetStreamShutdownWrite(streamOf(t)); }
size_t tcpWritable(const nuvotransport *t) { return tuzNetStreamWritable(streamOf(t)); }
bool tcpStats(const nuvotransport *t, xnetstreamstats *stats) { return tuzNetStreamStats(streamOf(t), stats); }

void tcpExpose(const nuvotransport *t, xnetstream **tcp, xtlsstream **tls)
{
    *tcp = streamOf(t);
    *tls = nullptr;
}

constexpr nuvotransportclass kTcp = {
    .Send = tcpSend,
    .SendVec = tcpSendVec,
    .SendSome = tcpSendSome,
    .SendFileRef = tcpSendFileRef,
    .Buffer = tcpBuffer,
    .Consume = tcpConsume,
    .ParseRequest = tcpParseRequest,
    .ReadMore = tcpReadMore,
    .SetEvents = tcpSetEvents,
    .SetData = tcpSetData,
    .Ref = tcpRef,
    .Destroy = tcpDestroy,
    .Close = tcpClose,
    .Abort = tcpAbort,
    .ShutdownWrite = tcpShutdownWrite,
    .Writable = tcpWritable,
    .Stats = tcpStats,
    .Expose = tcpExpose,
};

// The same stream, its files read and sent.
constexpr nuvotransportclass withoutFileRef(nuvotransportclass c)
{
    // The parameter is a copy, so kTcp keeps its slot. Both nuvoFileSourceBegin functions test for
    // this null to choose the read-and-send path.
    c.SendFileRef = nullptr;
    return c;
}
constexpr nuvotransportclass kTcpCopy = withoutFileRef(kTcp);

// Relaxed order is enough: both tables are compile-time constants, so the pointer publishes no
// other data.
std::atomic<const nuvotransportclass *> g_tcpClass{&kTcp};

}  // namespace

extern "C" {

void nuvoTransportTcpInit(nuvotransport *t, xnetstream *stream, const nuvotransportevents *events)
{
    // Read once per record: a later switch of zero copy leaves this connection on its table.
    t->Class = g_tcpClass.load(std::memory_order_relaxed);
    t->Stream = stream;
    t->Events = events;
    t->Data = nullptr;
}

xnetlistener *nuvoTransportTcpListen(xnetengine *engine, const xnetlistenconfig *config,
                                     const xnetlistenerevents *listenerEvents, const nuvotransportevents *events,
                                     ptr data)
{
    xnetstreamevents table = streamEvents(events);
    return tuzNetListen(engine, config, listenerEvents, &table, data);
}

void nuvoTransportTcpSetZeroCopy(bool on) { g_tcpClass.store(on ? &kTcp : &kTcpCopy, std::memory_order_relaxed); }

}  // extern "C"
