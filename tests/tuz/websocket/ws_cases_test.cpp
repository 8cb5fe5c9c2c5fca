// The conformance case table (ws_cases.py) against a bare stream echo
// server: a loopback listener that answers the upgrade with the handshake
// functions, attaches a server stream and echoes each joined message.
#include <tuz/tcp.h>
#include <tuz/websocket_stream.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tuz/net/stream_test_util.h"
#include "tuz/peer_util.h"

namespace {

// Runs an external Python script of cases against an echo server on a loopback port and judges the
// printed result. upgradeRead takes a TCP connection through the HTTP upgrade and then attaches a
// WebSocket stream with the kEcho callbacks. Those callbacks share one heap-allocated Echo per
// connection, which gathers a message, queues it and is deleted when the stream closes. Reading
// pauses while the queue cannot be sent and resumes from Writable. This limit is used for messages
// and frames, and is also passed to the script so both sides agree on it.
constexpr size_t kLimit = 100000;

struct Echo {
    std::vector<uint8_t> message;
    xwsopcode opcode = XWS_OPCODE_BINARY;
    std::deque<std::pair<xwsopcode, std::vector<uint8_t>>> waiting; // refused for budget
};

// Sends what waits; false while the stream refuses for budget.
bool flush(xwsstream *s, Echo &e)
{
    while (!e.waiting.empty()) {
        auto &[op, bytes] = e.waiting.front();
        // Only AGAIN keeps the message at the front, so it is retried first and the order of
        // echoes holds. Any other result removes it.
        if (tuzWsStreamSend(s, op, xbytesview{bytes.data(), bytes.size()}) == XNET_RESULT_AGAIN)
            return false;
        e.waiting.pop_front();
    }
    return true;
}

const xwsstreamevents kEcho = {
    .MessageBegin =
        [](xwsstream *, const xwsmessageinfo *info, ptr d) {
            auto &e = *static_cast<Echo *>(d);
            // The message's opcode is remembered so that the echo goes back with the same type.
            e.opcode = xwsopcode(info->Opcode);
            e.message.clear();
        },
    .MessageData =
        [](xwsstream *, xbytesview chunk, ptr d) {
            auto &e = *static_cast<Echo *>(d);
            e.message.insert(e.message.end(), chunk.Data, chunk.Data + chunk.Size);
        },
    .MessageEnd =
        [](xwsstream *s, ptr d) {
            auto &e = *static_cast<Echo *>(d);
            // Queued first even when nothing waits, so a new message cannot overtake an older one.
            // The clear below puts the moved-from vector into a known state.
            e.waiting.emplace_back(e.opcode, std::move(e.message));
            e.message.clear();
            // Pausing stops further input from growing the queue while the stream refuses to send.
            if (!flush(s, e))
                tuzWsStreamPause(s);
        },
    .Ping = nullptr,
    .Pong = nullptr,
    .Backpressure = nullptr,
    .Writable =
        [](xwsstream *s, size_t, ptr d) {
            // Resumes only when the queue is empty; if flush is refused again, the stream stays
            // paused until the next Writable.
            if (flush(s, *static_cast<Echo *>(d)) && tuzWsStreamPaused(s))
                tuzWsStreamResume(s);
        },
    .Drain = nullptr,
    .Error = nullptr,
    .Close =
        [](xwsstream *s, const xwsstreamclose *, ptr d) {
            // Pairs with the new in upgradeRead: once attached, the stream's Close callback owns
            // the Echo.
            delete static_cast<Echo *>(d);
            tuzWsStreamDestroy(s);
        },
};

// Waits for the whole head, answers 101 and hands the connection over;
// anything behind the head stays for the stream.
void upgradeRead(xnetstream *tcp, const xnetbuf *buffer, ptr)
{
    char head[8192];
    // Reads at most 8191 bytes, leaving room for the terminating zero the string searches need. It
    // starts at offset 0 on each call, so a head arriving in parts is looked at again in full.
    size_t n = tuzNetBufPeek(buffer, 0, head, sizeof head - 1);
    head[n] = 0;
    const char *end = strstr(head, "\r\n\r\n");
    if (!end) {
        // A full buffer without a blank line can never become a complete head here, so the
        // connection is dropped instead of waiting on.
        if (n == sizeof head - 1)
            tuzNetStreamAbort(tcp);
        return;
    }
    // Header names are case-insensitive, and the leading line break keeps the match at the start
    // of a line.
    const char *key = strcasestr(head, "\r\nSec-WebSocket-Key:");
    char accept[XWS_ACCEPT_CAPACITY];
    // A match past the blank line belongs to the bytes behind the head, not to the request.
    if (!key || key > end) {
        tuzNetStreamAbort(tcp);
        return;
    }
    key += strlen("\r\nSec-WebSocket-Key:");
    while (*key == ' ')
        key++;
    // The search for '\r' always finds one, at the latest in the blank line that ends the head.
    if (!tuzWsAccept(xstrview{key, size_t(strchr(key, '\r') - key)}, accept, sizeof accept)) {
        tuzNetStreamAbort(tcp);
        return;
    }
    std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                     "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                         accept + "\r\n\r\n";
    // Sent before attaching, so the 101 answer goes out ahead of any frame.
    tuzNetStreamSend(tcp, answer.data(), answer.size());
    xwsstreamconfig config;
    tuzWsStreamConfigInit(&config);
    config.MessageLimit = kLimit;
    config.FrameLimit = kLimit;
    config.CloseTimeout = 2000;
    auto *e = new Echo();
    // The count covers the head with its blank line: if the blank line's four bytes start at 200,
    // it is 204.
    if (!tuzWsStreamAttach(tcp, size_t(end + 4 - head), &config, &kEcho, e)) {
        // A refused attach never reaches the Close callback, so the Echo is freed here.
        delete e;
        tuzNetStreamAbort(tcp);
    }
}

struct EchoServer {
    xnetengine *engine = nullptr;
    xnetlistener *listener = nullptr;
    int port = 0;

    bool start()
    {
        engine = startEngine(1);
        xnetlistenconfig lc;
        tuzNetListenConfigInit(&lc);
        // Port 0 lets the system choose a free port, which is read back after listening starts.
        tuzNetAddrLoopback(&lc.Address, 4, 0);
        lc.Stream.ReadSize = 65536;
        xnetlistenerevents le = {};
        le.Accept = [](xnetlistener *, xnetstream *, ptr) { return true; };
        xnetstreamevents se = {};
        se.Read = upgradeRead;
        se.Close = [](xnetstream *s, xnetresult, const xerror *, ptr) { tuzNetStreamDestroy(s); };
        listener = tuzNetListen(engine, &lc, &le, &se, nullptr);
        xnetaddr local;
        if (!listener || !tuzNetListenerLocal(listener, &local))
            return false;
        port = local.Port;
        return true;
    }
    // Also cleans up after a start that failed halfway, hence the two checks. The listener goes
    // first so that no new connection arrives while the engine drains.
    ~EchoServer()
    {
        if (listener) {
            tuzNetListenerClose(listener);
            tuzNetListenerDestroy(listener);
        }
        if (engine) {
            // The last connections may still be closing.
            xnetenginestats st;
            EXPECT_TRUE(eventually([&] { return tuzNetEngineStats(engine, &st) && st.LiveObjects == 0; }));
            EXPECT_TRUE(tuzNetEngineDestroy(engine));
        }
    }
};

TEST(WsCases, BareStreamEchoPassesEveryCase)
{
    EchoServer server;
    ASSERT_TRUE(server.start());
    std::string script = std::string(NUVO_SOURCE_DIR) + "/tests/tuz/websocket/ws_cases.py";
    // 2>&1 brings Python's error output into the text shown when a check fails.
    std::string out = runCommand(std::string(NUVO_PYTHON) + " " + script + " ws://127.0.0.1:" +
                                 std::to_string(server.port) + "/echo --limit " + std::to_string(kLimit) + " 2>&1");
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    // The absence of FAIL proves nothing if the script never ran, so its summary must be present
    // too.
    EXPECT_NE(out.find("cases passed"), std::string::npos) << out;
}

}  // namespace
