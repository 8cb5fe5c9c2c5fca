/* The event tables a WebSocket stream installs on its transport: reads go to
 * the reader (or are skipped while a failure's Close is out), the end of
 * input closes the transport, flow-control events go to the sending side
 * and the transport's Close ends the stream. */
#include "core/error_internal.h"
#include "websocket/ws_stream_internal.h"

namespace tuz::ws {

namespace {

xwsstream *of(ptr data) { return static_cast<xwsstream *>(data); }

/* The peer ended its input: close gracefully, abort when that is refused. */
template <class T>
void closeTransport(xwsstream *s, T *transport, bool (*close)(T *), bool (*abort)(T *))
{
    s->TransportClosing = true;
    if (!close(transport)) {
        tuzClearError();
        abort(transport);
    }
}

void tcpRead(xnetstream *tcp, const xnetbuf *, ptr data)
{
    xwsstream *s = of(data);
    if (s->Failing)
        wsStreamDiscardInput(s);
    else if (s->Paused.load())
        tuzNetStreamPause(tcp); // the pause raced with a read already under way
    else
        wsStreamDrive(s);
}

void tcpEnd(xnetstream *tcp, ptr data)
{
    xwsstream *s = of(data);
    if (s->Failing)
        wsStreamDropInput(s); // unread bytes would turn the close into a reset
    if (!s->CloseReceived)
        closeTransport(s, tcp, tuzNetStreamClose, tuzNetStreamAbort);
}

void tcpHighWater(xnetstream *, size_t, ptr data) { wsStreamOnHighWater(of(data)); }

void tcpLowWater(xnetstream *, size_t, ptr data) { wsStreamOnWritable(of(data)); }

void tcpDrain(xnetstream *, ptr data) { wsStreamOnDrain(of(data)); }

void tcpClose(xnetstream *, xnetresult result, const xerror *error, ptr data)
{
    wsStreamFinalClose(of(data), result, error);
}

/* The reader stops by itself while paused: decrypted bytes wait in the
 * TLS stream's buffer. */
void tlsRead(xtlsstream *, const xnetbuf *, ptr data)
{
    xwsstream *s = of(data);
    if (s->Failing)
        wsStreamDiscardInput(s);
    else
        wsStreamDrive(s);
}

void tlsEnd(xtlsstream *tls, ptr data)
{
    xwsstream *s = of(data);
    if (s->Failing)
        wsStreamDropInput(s);
    if (!s->TransportClosing)
        closeTransport(s, tls, tuzTlsStreamClose, tuzTlsStreamAbort);
}

void tlsWritable(xtlsstream *, ptr data) { wsStreamOnWritable(of(data)); }

void tlsDrain(xtlsstream *, ptr data) { wsStreamOnDrain(of(data)); }

void tlsClose(xtlsstream *, xnetresult result, const xerror *error, ptr data)
{
    wsStreamFinalClose(of(data), result, error);
}

constexpr xnetstreamevents kTcpEvents = {
    .Open = nullptr,
    .Read = tcpRead,
    .End = tcpEnd,
    .HighWater = tcpHighWater,
    .LowWater = tcpLowWater,
    .Drain = tcpDrain,
    .Close = tcpClose,
};

constexpr xtlsstreamevents kTlsEvents = {
    .Open = nullptr,
    .Read = tlsRead,
    .End = tlsEnd,
    .Writable = tlsWritable,
    .Drain = tlsDrain,
    .Close = tlsClose,
    .Ticket = nullptr,
};

}  // namespace

const xnetstreamevents *wsStreamTcpEvents() { return &kTcpEvents; }

const xtlsstreamevents *wsStreamTlsEvents() { return &kTlsEvents; }

}  // namespace tuz::ws
