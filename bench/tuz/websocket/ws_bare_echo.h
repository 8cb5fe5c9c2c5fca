// The bare WebSocket echo server of the echo benchmarks: built straight on
// the stream (server role, plain TCP, each echo handed to TCP with SendTake:
// no copy after the message was gathered), one worker thread, the upgrade
// answered by hand to the generator's one fixed request.
#ifndef NUVO_BENCH_WS_BARE_ECHO_H
#define NUVO_BENCH_WS_BARE_ECHO_H

#include <tuz/memory.h>
#include <tuz/net.h>
#include <tuz/tcp.h>
#include <tuz/websocket_stream.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

namespace ws_bare {

constexpr size_t kLarge = 1 << 20;

struct Echo {
    uint8_t *Message = nullptr; // the message being gathered (tuzMalloc)
    size_t Size = 0, Capacity = 0;
    xwsopcode Opcode = XWS_OPCODE_BINARY;
    std::deque<std::pair<uint8_t *, std::pair<size_t, xwsopcode>>> Waiting; // refused for budget
};

// Sends what waits; false while the stream refuses for budget.
inline bool echoFlush(xwsstream *s, Echo &e)
{
    while (!e.Waiting.empty()) {
        auto &[data, rest] = e.Waiting.front();
        xnetresult r = tuzWsStreamSendTake(s, rest.second, data, rest.first);
        if (r == XNET_RESULT_AGAIN)
            return false;
        if (r != XNET_RESULT_OK)
            tuzFree(data);
        e.Waiting.pop_front();
    }
    return true;
}

inline const xwsstreamevents kEchoEvents = {
    .MessageBegin =
        [](xwsstream *, const xwsmessageinfo *info, ptr d) {
            auto &e = *static_cast<Echo *>(d);
            e.Opcode = xwsopcode(info->Opcode);
            e.Size = 0;
            e.Capacity = std::max<size_t>(size_t(info->PayloadSize), 1);
            e.Message = static_cast<uint8_t *>(tuzMalloc(e.Capacity));
        },
    .MessageData =
        [](xwsstream *, xbytesview chunk, ptr d) {
            auto &e = *static_cast<Echo *>(d);
            if (e.Size + chunk.Size > e.Capacity) {
                e.Capacity = std::max(e.Capacity * 2, e.Size + chunk.Size);
                e.Message = static_cast<uint8_t *>(tuzRealloc(e.Message, e.Capacity));
            }
            memcpy(e.Message + e.Size, chunk.Data, chunk.Size);
            e.Size += chunk.Size;
        },
    .MessageEnd =
        [](xwsstream *s, ptr d) {
            auto &e = *static_cast<Echo *>(d);
            e.Waiting.push_back({e.Message, {e.Size, e.Opcode}});
            e.Message = nullptr;
            if (!echoFlush(s, e))
                tuzWsStreamPause(s); // read on once the echo went out
        },
    .Ping = nullptr,
    .Pong = nullptr,
    .Backpressure = nullptr,
    .Writable =
        [](xwsstream *s, size_t, ptr d) {
            if (echoFlush(s, *static_cast<Echo *>(d)) && tuzWsStreamPaused(s))
                tuzWsStreamResume(s);
        },
    .Drain = nullptr,
    .Error = nullptr,
    .Close =
        [](xwsstream *s, const xwsstreamclose *, ptr d) {
            auto *e = static_cast<Echo *>(d);
            for (auto &w : e->Waiting)
                tuzFree(w.first);
            tuzFree(e->Message);
            delete e;
            tuzWsStreamDestroy(s);
        },
};

inline xwsstreamconfig echoConfig()
{
    xwsstreamconfig c;
    tuzWsStreamConfigInit(&c);
    c.MessageLimit = 2 * kLarge;
    c.FrameLimit = 2 * kLarge;
    c.SendLimit = 8 * kLarge;
    return c;
}

// The upgrade, by hand: the generator sends one fixed request.
inline void handshakeRead(xnetstream *tcp, const xnetbuf *buffer, ptr)
{
    char head[4096];
    size_t n = tuzNetBufPeek(buffer, 0, head, sizeof head - 1);
    head[n] = 0;
    const char *end = strstr(head, "\r\n\r\n");
    const char *key = strstr(head, "Sec-WebSocket-Key: ");
    if (!end || !key)
        return;
    key += strlen("Sec-WebSocket-Key: ");
    char accept[XWS_ACCEPT_CAPACITY];
    if (!tuzWsAccept(xstrview{key, size_t(strchr(key, '\r') - key)}, accept, sizeof accept))
        return;
    std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                                     "Upgrade\r\nSec-WebSocket-Accept: ") +
                         accept + "\r\n\r\n";
    tuzNetStreamSend(tcp, answer.data(), answer.size());
    xwsstreamconfig config = echoConfig();
    auto *e = new Echo();
    if (!tuzWsStreamAttach(tcp, size_t(end + 4 - head), &config, &kEchoEvents, e)) {
        delete e;
        tuzNetStreamAbort(tcp);
    }
}

struct OurServer {
    xnetengine *Engine = nullptr;
    xnetlistener *Listener = nullptr;
    int Port = 0;

    bool Start()
    {
        xnetengineconfig ec;
        tuzNetEngineConfigInit(&ec);
        ec.Workers = 1;
        Engine = tuzNetEngineCreate(&ec);
        if (!Engine || !tuzNetEngineStart(Engine))
            return false;
        xnetlistenconfig lc;
        tuzNetListenConfigInit(&lc);
        tuzNetAddrLoopback(&lc.Address, 4, 0);
        lc.Stream.WriteLimit = 16 * kLarge;
        lc.Stream.ReadSize = 65536;
        xnetlistenerevents le = {};
        le.Accept = [](xnetlistener *, xnetstream *, ptr) { return true; };
        xnetstreamevents se = {};
        se.Read = handshakeRead;
        se.Close = [](xnetstream *s, xnetresult, const xerror *, ptr) { tuzNetStreamDestroy(s); };
        Listener = tuzNetListen(Engine, &lc, &le, &se, nullptr);
        xnetaddr local;
        if (!Listener || !tuzNetListenerLocal(Listener, &local))
            return false;
        Port = local.Port;
        return true;
    }
};

}  // namespace ws_bare

#endif
