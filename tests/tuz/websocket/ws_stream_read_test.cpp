// The receive path and the closing handshake of a WebSocket stream against
// raw socket peers that write and read exact bytes: frames split anywhere,
// unmasking in stack-sized chunks, automatic Pong and Close echo, failing
// with a close code for each kind of bad input, the close timer, resets and
// pausing mid-message.
// ctest-label: concurrency
#include <tuz/websocket_stream.h>

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "tuz/websocket/ws_stream_harness.h"

using namespace ws_harness;

namespace {

constexpr cstr kDomain = "tuz.websocket.stream";

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes filled(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

// Compressed with the module's own deflater (a complete message, no tail).
Bytes deflated(const Bytes &message)
{
    xwsdeflater *d = tuzWsDeflaterCreate(nullptr);
    Bytes out;
    auto collect = [](xbytesview v, ptr p) {
        auto *o = static_cast<Bytes *>(p);
        o->insert(o->end(), v.Data, v.Data + v.Size);
        return true;
    };
    EXPECT_TRUE(tuzWsDeflaterBegin(d, true));
    EXPECT_TRUE(tuzWsDeflaterWrite(d, xbytesview{message.data(), message.size()}, collect, &out));
    EXPECT_TRUE(tuzWsDeflaterEnd(d, collect, &out));
    tuzWsDeflaterDestroy(d);
    return out;
}

// The peer's side of a graceful end: its Close, then the end of the stream.
void answerClose(Session &s, uint16_t code)
{
    s.send(frame(XWS_OPCODE_CLOSE, closePayload(code), s.config.Role == XWS_ROLE_SERVER));
}

// A short exchange: a text message in two frames with a Ping between them,
// a binary message with a 16-bit length and an empty text message.
Bytes exchange()
{
    return join({frame(XWS_OPCODE_TEXT, asBytes("Hel"), true, false), frame(XWS_OPCODE_PING, asBytes("p"), true),
                 frame(XWS_OPCODE_CONTINUATION, asBytes("lo"), true, true), frame(XWS_OPCODE_BINARY, filled(130), true),
                 frame(XWS_OPCODE_TEXT, {}, true)});
}

void expectExchange(Session &s)
{
    ASSERT_TRUE(s.log.waitEnded(3));
    std::lock_guard<std::mutex> lock(s.log.m);
    ASSERT_EQ(s.log.messages.size(), 3u);
    EXPECT_EQ(s.log.messages[0].opcode, XWS_OPCODE_TEXT);
    EXPECT_EQ(text(s.log.messages[0].data), "Hello");
    EXPECT_EQ(s.log.messages[1].opcode, XWS_OPCODE_BINARY);
    EXPECT_EQ(s.log.messages[1].data, filled(130));
    EXPECT_EQ(s.log.messages[2].opcode, XWS_OPCODE_TEXT);
    EXPECT_TRUE(s.log.messages[2].data.empty());
    ASSERT_EQ(s.log.pings.size(), 1u);
    EXPECT_EQ(text(s.log.pings[0]), "p");
}

// Pong "p", then the echo of the peer's Close; the stream then ends.
void expectPongAndEcho(Session &s, uint16_t code)
{
    FrameReader r = s.reader();
    std::vector<WireFrame> frames = r.untilClose();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, XWS_OPCODE_PONG);
    EXPECT_EQ(text(frames[0].payload), "p");
    EXPECT_EQ(frames[1].opcode, XWS_OPCODE_CLOSE);
    EXPECT_EQ(frames[1].closeCode(), code);
    EXPECT_TRUE(r.atEnd());
}

TEST(WsStreamRead, EverySplitBetweenInitialChainAndTransportReadsTheSame)
{
    Bytes all = exchange();
    for (size_t split = 0; split <= all.size(); ++split) {
        SCOPED_TRACE(split);
        Session s;
        s.plan.buffered = true;
        s.plan.initial.assign(all.begin(), all.begin() + long(split));
        ASSERT_TRUE(s.start()) << s.attachError;
        s.send(Bytes(all.begin() + long(split), all.end()));
        expectExchange(s);
        answerClose(s, 1000);
        expectPongAndEcho(s, 1000);
        ASSERT_TRUE(s.log.waitClosed());
        EXPECT_EQ(s.log.errors, 0);
    }
}

TEST(WsStreamRead, BytesArrivingOneAtATimeAndAPrefixAttach)
{
    // The upgrade head is still in the TCP stream's buffer: the prefix
    // consumes it with the take-over.
    std::string head = "GET /chat HTTP/1.1\r\n\r\n";
    Session s;
    s.plan.prefix = head.size();
    s.engine = startEngine(1);
    xnetaddr address = s.listener.address();
    // The head must be buffered before the attach: hold the open until the
    // peer wrote it.
    struct Gate {
        Session *s;
    } gate{&s};
    xnetstreamevents events = {};
    events.Read = [](xnetstream *tcp, const xnetbuf *b, ptr d) {
        auto *g = static_cast<Gate *>(d);
        if (b->Size >= g->s->plan.prefix && !g->s->attached)
            Session::onOpen(tcp, g->s);
    };
    s.tcp = tuzNetStreamConnect(s.engine, &address, 0, &s.tcpConfig, &events, &gate);
    ASSERT_NE(s.tcp, nullptr);
    s.peer = s.listener.acceptOne();
    int one = 1;
    setsockopt(s.peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    s.send(asBytes(head));
    {
        std::unique_lock<std::mutex> lock(s.m);
        s.cv.wait(lock, [&] { return s.attached; });
    }
    ASSERT_NE(s.ws, nullptr) << s.attachError;
    for (uint8_t byte : exchange())
        s.send(Bytes{byte});
    expectExchange(s);
    answerClose(s, 1001);
    expectPongAndEcho(s, 1001);
    ASSERT_TRUE(s.log.waitClosed());
}

// Bytes that came after the upgrade head, handed over as one block.
void handOverInOneBlock(Session &s, const Bytes &wire)
{
    s.plan.buffered = true;
    s.plan.oneBlock = true;
    s.plan.initial = wire;
}

TEST(WsStreamRead, MaskedFrameIsUnmaskedInStackChunks)
{
    Session s;
    Bytes payload = filled(3000, 9);
    handOverInOneBlock(s, frame(XWS_OPCODE_BINARY, payload, true));
    ASSERT_TRUE(s.start()) << s.attachError;
    ASSERT_TRUE(s.log.waitEnded(1));
    {
        std::lock_guard<std::mutex> lock(s.log.m);
        EXPECT_EQ(s.log.messages[0].chunks, (std::vector<size_t>{1024, 1024, 952}));
        EXPECT_EQ(s.log.messages[0].data, payload);
    }
}

TEST(WsStreamRead, PingIsAnsweredBeforeItsEventUnlessAutoPongIsOff)
{
    for (bool autoPong : {true, false}) {
        SCOPED_TRACE(autoPong);
        Session s;
        s.config.AutoPong = autoPong;
        ASSERT_TRUE(s.start()) << s.attachError;
        Bytes payload = filled(125, 3);
        s.send(frame(XWS_OPCODE_PING, payload, true));
        ASSERT_TRUE(s.log.waitUntil([&] { return !s.log.pings.empty(); }));
        answerClose(s, 1000);
        std::vector<WireFrame> frames = s.reader().untilClose();
        ASSERT_EQ(frames.size(), autoPong ? 2u : 1u);
        if (autoPong) {
            EXPECT_EQ(frames[0].opcode, XWS_OPCODE_PONG);
            EXPECT_EQ(frames[0].payload, payload);
            EXPECT_FALSE(frames[0].masked);
            EXPECT_GE(s.log.sentAtPing, 127u); // the Pong was handed over first
        }
        EXPECT_EQ(frames.back().opcode, XWS_OPCODE_CLOSE);
        ASSERT_TRUE(s.log.waitClosed());
        EXPECT_EQ(s.log.pings[0], payload);
    }
}

// Bad input: the stream reports its first error once, sends a Close with
// the code, skips what follows up to the peer's answer (or its end), ends
// the transport gracefully and reports Close once.
TEST(WsStreamRead, BadInputFailsWithItsCloseCode)
{
    Bytes big = filled(5000, 0);
    std::fill(big.begin(), big.end(), 0);
    struct Case {
        const char *name;
        xwsrole role;
        Bytes wire;
        uint16_t closeCode;
        int32_t code;
        const char *tag;
        std::function<void(xwsstreamconfig &)> tweak;
        // The peer answers the Close; or ends its side instead; or its bad
        // input was a Close already, malformed (received without a code).
        enum { Answers, Ends, Closed } peer = Answers;
    } cases[] = {
        {"unmasked to a server", XWS_ROLE_SERVER, frame(XWS_OPCODE_TEXT, asBytes("hi"), false), 1002,
         XWS_STREAM_ERROR_FRAME, "read-websocket-frame", {}},
        {"masked to a client", XWS_ROLE_CLIENT, frame(XWS_OPCODE_TEXT, asBytes("hi"), true), 1002,
         XWS_STREAM_ERROR_FRAME, "read-websocket-frame", {}},
        {"payload over FrameLimit", XWS_ROLE_SERVER, frame(XWS_OPCODE_BINARY, filled(101), true), 1009,
         XWS_STREAM_ERROR_FRAME, "read-websocket-frame", [](xwsstreamconfig &c) { c.FrameLimit = 100; }},
        {"message over MessageLimit", XWS_ROLE_SERVER,
         join({frame(XWS_OPCODE_BINARY, filled(60), true, false),
               frame(XWS_OPCODE_CONTINUATION, filled(60), true)}),
         1009, XWS_STREAM_ERROR_MESSAGE, "begin-websocket-message", [](xwsstreamconfig &c) { c.MessageLimit = 100; }},
        {"invalid UTF-8 text", XWS_ROLE_SERVER, frame(XWS_OPCODE_TEXT, Bytes{'a', 0xff, 'b'}, true), 1007,
         XWS_STREAM_ERROR_MESSAGE, "read-websocket-message", {}},
        {"one-byte Close", XWS_ROLE_SERVER, frame(XWS_OPCODE_CLOSE, Bytes{0x03}, true), 1002, XWS_STREAM_ERROR_FRAME,
         "read-websocket-frame", {}, Case::Closed},
        {"Close reason not UTF-8", XWS_ROLE_SERVER, frame(XWS_OPCODE_CLOSE, join({closePayload(1000), {0xc3}}), true),
         1007, XWS_STREAM_ERROR_MESSAGE, nullptr, {}},
        {"Close code 1005 on the wire", XWS_ROLE_SERVER, frame(XWS_OPCODE_CLOSE, closePayload(1005), true), 1002,
         XWS_STREAM_ERROR_MESSAGE, nullptr, {}},
        {"126-byte Ping", XWS_ROLE_SERVER, frame(XWS_OPCODE_PING, filled(126), true), 1002, XWS_STREAM_ERROR_FRAME,
         "read-websocket-frame", {}, Case::Ends},
        {"RSV1 without deflate", XWS_ROLE_SERVER, frame(XWS_OPCODE_TEXT, asBytes("x"), true, true, 0x40), 1002,
         XWS_STREAM_ERROR_FRAME, "read-websocket-frame", {}},
        {"inflating past the limit", XWS_ROLE_SERVER, frame(XWS_OPCODE_BINARY, deflated(big), true, true, 0x40), 1009,
         XWS_STREAM_ERROR_MESSAGE, nullptr,
         [](xwsstreamconfig &c) {
             c.DeflateEnabled = true;
             c.Inflater.OutputLimit = 1000;
         }},
        {"corrupt compressed message", XWS_ROLE_SERVER,
         frame(XWS_OPCODE_BINARY, Bytes{0xff, 0xff, 0xff, 0xff}, true, true, 0x40), 1007, XWS_STREAM_ERROR_MESSAGE,
         nullptr, [](xwsstreamconfig &c) { c.DeflateEnabled = true; }},
    };
    for (Case &k : cases) {
        SCOPED_TRACE(k.name);
        Session s(k.role);
        if (k.tweak)
            k.tweak(s.config);
        ASSERT_TRUE(s.start()) << s.attachError;
        s.send(k.wire);
        FrameReader r = s.reader();
        std::vector<WireFrame> frames = r.untilClose();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().opcode, XWS_OPCODE_CLOSE);
        EXPECT_EQ(frames.back().payload.size(), 2u);
        EXPECT_EQ(frames.back().closeCode(), k.closeCode);
        EXPECT_EQ(frames.back().masked, k.role == XWS_ROLE_CLIENT);
        if (k.peer == Case::Ends)
            ::shutdown(s.peer, SHUT_WR);
        else if (k.peer == Case::Answers)
            answerClose(s, k.closeCode);
        EXPECT_TRUE(r.atEnd()); // input skipped to the answer or the end, transport closed gracefully
        EXPECT_FALSE(r.reset);
        ASSERT_TRUE(s.log.waitClosed());
        std::lock_guard<std::mutex> lock(s.log.m);
        EXPECT_EQ(s.log.errors, 1);
        EXPECT_EQ(s.log.closes, 1);
        EXPECT_EQ(s.log.errorDomain, kDomain);
        EXPECT_EQ(s.log.errorCode, k.code) << s.log.errorMessage;
        if (k.tag) {
            EXPECT_EQ(s.log.errorTag, k.tag) << s.log.errorMessage;
        }
        uint32_t answered = k.peer == Case::Ends ? 0 : XWS_STREAM_CLOSE_RECEIVED | XWS_STREAM_CLOSE_CLEAN;
        EXPECT_EQ(s.log.close.Flags, uint32_t(XWS_STREAM_CLOSE_SENT) | answered);
        EXPECT_EQ(s.log.close.LocalCode, k.closeCode);
        EXPECT_EQ(s.log.close.RemoteCode, k.peer == Case::Answers ? k.closeCode : 0);
        // Nothing of the message after the error; Close is last.
        auto error = std::find(s.log.events.begin(), s.log.events.end(), "error");
        EXPECT_EQ(std::count(error, s.log.events.end(), "data") + std::count(error, s.log.events.end(), "end"), 0);
        EXPECT_EQ(s.log.events.back(), "close");
        const xerror *first = tuzWsStreamError(s.ws);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(tuzErrorOperation(first), s.log.errorTag);
    }
}

// A peer that is still sending a message over the limit gets the 1009
// first and answers it only behind the rest: the stream skips those bytes
// and ends gracefully on the answer, so the Close is never reset away. Past
// the drain bound a peer that never answers is reset.
TEST(WsStreamRead, FailureWaitsForThePeersAnswerBehindItsMessage)
{
    for (size_t rest : {size_t(4) << 20, size_t(20) << 20}) {
        bool answers = rest < (size_t(16) << 20);
        SCOPED_TRACE(answers ? "answering peer" : "peer past the drain bound");
        Session s;
        s.config.MessageLimit = 1000;
        ASSERT_TRUE(s.start()) << s.attachError;
        std::thread writer([&] {
            Bytes message = frame(XWS_OPCODE_BINARY, filled(rest), true);
            s.send(message);
            if (answers)
                answerClose(s, 1009);
        });
        FrameReader r = s.reader();
        std::vector<WireFrame> frames = r.untilClose();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().closeCode(), 1009);
        EXPECT_TRUE(r.atEnd());
        EXPECT_EQ(r.reset, !answers);
        if (!answers)
            ::shutdown(s.peer, SHUT_RDWR); // the writer's blocked send ends
        writer.join();
        ASSERT_TRUE(s.log.waitClosed());
        std::lock_guard<std::mutex> lock(s.log.m);
        EXPECT_EQ(s.log.close.LocalCode, 1009);
        EXPECT_EQ(s.log.close.Flags & XWS_STREAM_CLOSE_CLEAN, answers ? uint32_t(XWS_STREAM_CLOSE_CLEAN) : 0u);
        EXPECT_EQ(s.log.messages.size(), 0u);
    }
}

// Both orders of the closing handshake, for both roles.
TEST(WsStreamRead, ClosingHandshakes)
{
    for (xwsrole role : {XWS_ROLE_SERVER, XWS_ROLE_CLIENT}) {
        bool masked = role == XWS_ROLE_SERVER; // what the peer sends
        SCOPED_TRACE(role);
        for (const Bytes &payload : {closePayload(1000, "bye"), Bytes{}}) {
            Session s(role);
            ASSERT_TRUE(s.start()) << s.attachError;
            s.send(frame(XWS_OPCODE_CLOSE, payload, masked));
            FrameReader r = s.reader();
            std::vector<WireFrame> frames = r.untilClose();
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].payload, payload); // echoed byte for byte
            EXPECT_EQ(frames[0].masked, !masked);
            EXPECT_TRUE(r.atEnd());
            ASSERT_TRUE(s.log.waitClosed());
            EXPECT_EQ(s.log.errors, 0);
            uint16_t code = payload.empty() ? 0 : 1000;
            EXPECT_EQ(s.log.close.Flags, uint32_t(XWS_STREAM_CLOSE_SENT | XWS_STREAM_CLOSE_RECEIVED |
                                                  XWS_STREAM_CLOSE_CLEAN | XWS_STREAM_CLOSE_REMOTE));
            EXPECT_EQ(s.log.close.LocalCode, code);
            EXPECT_EQ(s.log.close.RemoteCode, code);
            EXPECT_EQ(s.log.reason, payload.empty() ? "" : "bye");
            EXPECT_EQ(s.log.close.Transport, XNET_RESULT_OK);
            EXPECT_EQ(tuzWsStreamState(s.ws), XWS_STREAM_CLOSED);
        }

        // This side first; a second Close sends nothing.
        Session s(role);
        ASSERT_TRUE(s.start()) << s.attachError;
        xnetresult first = XNET_RESULT_ERROR, second = XNET_RESULT_ERROR;
        s.onWorker([&] {
            first = tuzWsStreamClose(s.ws, 4000, xstrview{"x", 1});
            second = tuzWsStreamClose(s.ws, 1000, xstrview{nullptr, 0});
        });
        EXPECT_EQ(first, XNET_RESULT_OK);
        EXPECT_EQ(second, XNET_RESULT_CLOSED);
        EXPECT_EQ(tuzWsStreamState(s.ws), XWS_STREAM_CLOSING);
        FrameReader r = s.reader();
        WireFrame f;
        ASSERT_TRUE(r.next(f));
        EXPECT_EQ(f.payload, closePayload(4000, "x"));
        s.send(frame(XWS_OPCODE_CLOSE, closePayload(4000, "ok"), masked));
        EXPECT_TRUE(r.atEnd());
        ASSERT_TRUE(s.log.waitClosed());
        EXPECT_EQ(s.log.close.Flags,
                  uint32_t(XWS_STREAM_CLOSE_SENT | XWS_STREAM_CLOSE_RECEIVED | XWS_STREAM_CLOSE_CLEAN));
        EXPECT_EQ(s.log.close.LocalCode, 4000);
        EXPECT_EQ(s.log.close.RemoteCode, 4000);
        EXPECT_EQ(s.log.reason, "ok");
        xwsstreamclose info;
        ASSERT_TRUE(tuzWsStreamCloseInfo(s.ws, &info));
        EXPECT_EQ(info.Flags, s.log.close.Flags);
        EXPECT_EQ(std::string(info.Reason.Data), "ok"); // NUL-terminated copy
        EXPECT_EQ(s.log.errors, 0);
    }
}

// Without a close timer the stream waits for the peer and keeps reading
// while CLOSING; a Ping then gets no automatic Pong.
TEST(WsStreamRead, ClosingStreamReadsOnWithoutATimer)
{
    Session s;
    s.config.CloseTimeout = 0;
    ASSERT_TRUE(s.start()) << s.attachError;
    s.onWorker([&] { EXPECT_EQ(tuzWsStreamClose(s.ws, 1001, xstrview{nullptr, 0}), XNET_RESULT_OK); });
    FrameReader r = s.reader();
    WireFrame f;
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(f.closeCode(), 1001);
    s.send(join({frame(XWS_OPCODE_PING, asBytes("late"), true), frame(XWS_OPCODE_CLOSE, closePayload(1000), true)}));
    EXPECT_TRUE(r.atEnd()); // no Pong, then the end of the stream
    ASSERT_TRUE(s.log.waitClosed());
    std::lock_guard<std::mutex> lock(s.log.m);
    ASSERT_EQ(s.log.pings.size(), 1u);
    EXPECT_EQ(s.log.errors, 0);
    EXPECT_EQ(s.log.close.Flags,
              uint32_t(XWS_STREAM_CLOSE_SENT | XWS_STREAM_CLOSE_RECEIVED | XWS_STREAM_CLOSE_CLEAN));
    EXPECT_EQ(s.log.close.RemoteCode, 1000);
}

TEST(WsStreamRead, CloseArgumentsAndThreadAreChecked)
{
    Session s;
    ASSERT_TRUE(s.start()) << s.attachError;
    tuzClearError();
    EXPECT_EQ(tuzWsStreamClose(s.ws, 1000, xstrview{nullptr, 0}), XNET_RESULT_ERROR);
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "WebSocket connection operation requires its network worker");
    xnetresult bad = XNET_RESULT_OK;
    std::string message;
    s.onWorker([&] {
        bad = tuzWsStreamClose(s.ws, 1005, xstrview{nullptr, 0});
        message = tuzGetError() ? tuzErrorMessage(tuzGetError()) : "";
        tuzClearError();
    });
    EXPECT_EQ(bad, XNET_RESULT_ERROR);
    EXPECT_EQ(message, "WebSocket Close code or reason is invalid");
    EXPECT_EQ(tuzWsStreamState(s.ws), XWS_STREAM_OPEN);
    EXPECT_EQ(tuzWsStreamError(s.ws), nullptr); // not stored
    tuzClearError();
}

TEST(WsStreamRead, SilentPeerTimesOutTheHandshake)
{
    Session s;
    s.config.CloseTimeout = 50;
    ASSERT_TRUE(s.start()) << s.attachError;
    s.onWorker([&] { EXPECT_EQ(tuzWsStreamClose(s.ws, 1000, xstrview{nullptr, 0}), XNET_RESULT_OK); });
    FrameReader r = s.reader();
    WireFrame f;
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(f.opcode, XWS_OPCODE_CLOSE);
    ASSERT_TRUE(s.log.waitClosed());
    std::lock_guard<std::mutex> lock(s.log.m);
    EXPECT_EQ(s.log.errors, 1);
    EXPECT_EQ(s.log.errorMessage, "WebSocket close handshake timed out");
    EXPECT_EQ(s.log.errorKind, XERR_TIMEOUT);
    EXPECT_EQ(s.log.errorCode, XWS_STREAM_ERROR_TIMEOUT);
    EXPECT_EQ(s.log.errorTag, "close-websocket");
    EXPECT_EQ(s.log.close.Flags, uint32_t(XWS_STREAM_CLOSE_SENT));
    EXPECT_EQ(s.log.closes, 1);
}

TEST(WsStreamRead, ResetMidMessageReportsTheTransportError)
{
    Session s;
    ASSERT_TRUE(s.start()) << s.attachError;
    Bytes half = frame(XWS_OPCODE_BINARY, filled(400), true);
    half.resize(200);
    s.send(half);
    ASSERT_TRUE(s.log.waitUntil([&] { return !s.log.messages.empty() && !s.log.messages[0].chunks.empty(); }));
    linger hard = {1, 0};
    setsockopt(s.peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(s.peer);
    s.peer = -1;
    ASSERT_TRUE(s.log.waitClosed());
    std::lock_guard<std::mutex> lock(s.log.m);
    EXPECT_EQ(s.log.errors, 1);
    EXPECT_EQ(s.log.errorMessage, "WebSocket transport closed with an error");
    EXPECT_EQ(s.log.errorTag, "close-websocket-transport");
    EXPECT_EQ(s.log.errorCode, XWS_STREAM_ERROR_TRANSPORT);
    EXPECT_NE(s.log.close.Transport, XNET_RESULT_OK);
    EXPECT_EQ(s.log.close.Flags, 0u);
    EXPECT_EQ(s.log.closes, 1);
    auto events = s.log.events;
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "error");
    EXPECT_EQ(events.back(), "close");
}

TEST(WsStreamRead, PauseStopsAfterTheChunkAndResumeContinuesInOrder)
{
    Session s;
    Bytes payload = filled(3000, 5);
    handOverInOneBlock(s, frame(XWS_OPCODE_BINARY, payload, true));
    s.log.onData = [](xwsstream *ws, size_t index) {
        if (index == 0)
            tuzWsStreamPause(ws);
    };
    ASSERT_TRUE(s.start()) << s.attachError;
    ASSERT_TRUE(s.log.waitUntil([&] { return !s.log.messages.empty() && !s.log.messages[0].chunks.empty(); }));
    // The reader ran in one worker turn: a task posted now runs after it.
    size_t chunks = 0;
    bool paused = false;
    s.onWorker([&] {
        std::lock_guard<std::mutex> lock(s.log.m);
        chunks = s.log.messages[0].chunks.size();
        paused = tuzWsStreamPaused(s.ws);
    });
    EXPECT_EQ(chunks, 1u);
    EXPECT_TRUE(paused);
    EXPECT_TRUE(tuzWsStreamResume(s.ws));
    ASSERT_TRUE(s.log.waitEnded(1));
    std::lock_guard<std::mutex> lock(s.log.m);
    EXPECT_EQ(s.log.messages[0].chunks, (std::vector<size_t>{1024, 1024, 952}));
    EXPECT_EQ(s.log.messages[0].data, payload);
}

#ifdef __SANITIZE_ADDRESS__
// Freed blocks wait in the sanitizer's quarantine (256 MiB by default) and
// would count as resident; a small one keeps the size check meaningful.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=16"; }
#endif

size_t residentBytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return size_t(std::stoull(line.substr(6))) * 1024;
    return 0;
}

// A peer that writes 100 MiB as fast as it can at an application that
// takes one message per resume: the stream reads no further than its
// transport's bounded buffer while paused, so the process does not grow
// with what the peer has written.
TEST(WsStreamRead, PausedStreamHoldsBackAFastPeer)
{
    constexpr size_t kMessage = 65536, kCount = 1600;
    Session s;
    s.log.keepData = false;
    s.log.onEnd = [&s](xwsstream *ws, Log::Message &) {
        tuzWsStreamPause(ws);
        s.log.note("paused");
    };
    ASSERT_TRUE(s.start()) << s.attachError;
    size_t before = residentBytes(), peak = before;
    struct Writer {
        Session &s;
        std::thread t;
        ~Writer()
        {
            ::shutdown(s.peer, SHUT_RDWR); // ends a writer the test gave up on
            t.join();
        }
    } writer{s, std::thread([&] {
                 Bytes wire = frame(XWS_OPCODE_BINARY, filled(kMessage), true);
                 for (size_t i = 0; i < kCount; ++i)
                     writeAll(s.peer, wire);
             })};
    auto pausedCount = [&] { return size_t(std::count(s.log.events.begin(), s.log.events.end(), "paused")); };
    for (size_t i = 1; i <= kCount; ++i) {
        ASSERT_TRUE(s.log.waitUntil([&] { return pausedCount() >= i || s.log.closes; }));
        ASSERT_TRUE(tuzWsStreamPaused(s.ws));
        peak = std::max(peak, residentBytes());
        {
            // Nothing of the next message before the resume.
            std::lock_guard<std::mutex> lock(s.log.m);
            ASSERT_EQ(s.log.messages.size(), i);
        }
        ASSERT_TRUE(tuzWsStreamResume(s.ws));
    }
    EXPECT_EQ(s.log.bytesSeen, kMessage * kCount);
#ifndef __SANITIZE_THREAD__
    // The thread sanitizer keeps freed memory and its shadow resident.
    EXPECT_LT(peak - before, size_t(48) << 20);
#endif
}

// A compressed message from the peer is inflated and flagged; an abort from
// another thread closes without a handshake.
TEST(WsStreamRead, CompressedMessageAndAbort)
{
    Session s;
    s.config.DeflateEnabled = true;
    ASSERT_TRUE(s.start()) << s.attachError;
    Bytes message = asBytes(std::string(4000, 'z') + "end");
    s.send(frame(XWS_OPCODE_TEXT, deflated(message), true, true, 0x40));
    ASSERT_TRUE(s.log.waitEnded(1));
    {
        std::lock_guard<std::mutex> lock(s.log.m);
        EXPECT_EQ(s.log.messages[0].data, message);
        EXPECT_TRUE(s.log.messages[0].flags & XWS_MESSAGE_COMPRESSED);
    }
    EXPECT_TRUE(tuzWsStreamAbort(s.ws));
    ASSERT_TRUE(s.log.waitClosed());
    EXPECT_FALSE(tuzWsStreamAbort(s.ws));
    EXPECT_EQ(s.log.close.Flags, 0u);
    EXPECT_TRUE(s.reader().atEnd());
}

}  // namespace
