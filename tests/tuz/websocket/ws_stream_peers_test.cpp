// WebSocket streams against independent implementations: python3 websockets
// (both roles, plain and TLS, with and without permessage-deflate) and
// python3 autobahn. The test runs the opening handshake itself with the
// wire layer (request and response fields, HTTP/1 heads read from a buffer
// chain), attaches the stream with the bytes after the head, and echoes
// every message; the peer checks sizes, fragmentation, Ping, Pong and the
// close codes of both directions.
// ctest-label: concurrency
#include "tuz/websocket/ws_stream_peer_run.h"

using ws_harness::Bytes;
using ws_harness::errorText;
using ws_harness::Log;

namespace {

using WsStreamPeers = ws_peers::PeerRun;
using ws_peers::peerScript;

TEST_F(WsStreamPeers, WebsocketsServerAndClientOverTcp)
{
    run({.role = XWS_ROLE_CLIENT, .big = true});
    run({.role = XWS_ROLE_CLIENT, .buffered = true, .remoteClose = true});
    run({.role = XWS_ROLE_SERVER, .big = true});
    run({.role = XWS_ROLE_SERVER, .buffered = true, .remoteClose = true});
}

TEST_F(WsStreamPeers, WebsocketsOverTls)
{
    run({.role = XWS_ROLE_CLIENT, .tls = true, .big = true});
    run({.role = XWS_ROLE_CLIENT, .tls = true, .buffered = true, .remoteClose = true});
    run({.role = XWS_ROLE_SERVER, .tls = true, .big = true});
    run({.role = XWS_ROLE_SERVER, .tls = true, .buffered = true, .remoteClose = true});
}

TEST_F(WsStreamPeers, WebsocketsWithPermessageDeflate)
{
    // The stream as client: the server picks the windows and context rules.
    for (int window = 9; window <= 15; ++window) {
        std::string params = "smwb=" + std::to_string(window) + ",cmwb=" + std::to_string(24 - window);
        run({.role = XWS_ROLE_CLIENT, .buffered = window % 2 == 0, .deflate = params.c_str()});
    }
    run({.role = XWS_ROLE_CLIENT, .deflate = "snct", .remoteClose = true});
    // The stream as server: the python client offers.
    run({.role = XWS_ROLE_SERVER, .deflate = "cmwb=10,smwb=11"});
    run({.role = XWS_ROLE_SERVER, .deflate = "snct,cnct", .remoteClose = true});
    run({.role = XWS_ROLE_SERVER, .tls = true, .deflate = "smwb=9", .big = true});
}

// Frames written one byte per TLS record: every head is peeked whole from
// decrypted bytes that arrived in pieces, and the close ends cleanly.
TEST_F(WsStreamPeers, HeadsSplitOverTlsRecords)
{
    auto &mat = stream_harness::material();
    stream_harness::Child peer;
    ASSERT_TRUE(peer.start({NUVO_PYTHON, peerScript(), "tls-records", mat.path("server.pem"), mat.path("server.key")}));
    ASSERT_TRUE(peer.waitFor("\n", 30)) << peer.output;
    struct Side {
        Log log;
        xwsstreamconfig config;
        std::mutex m;
        std::condition_variable cv;
        xwsstream *ws = nullptr;
        bool done = false;
    } side;
    tuzWsStreamConfigInit(&side.config);
    side.config.Role = XWS_ROLE_CLIENT;
    xtlsstreamevents e = {};
    e.Open = [](xtlsstream *tls, ptr d) {
        auto *s = static_cast<Side *>(d);
        xwsstreamevents events = Log::table();
        xwsstream *ws = tuzWsStreamAttachTls(tls, 0, &s->config, &events, &s->log);
        std::lock_guard<std::mutex> lock(s->m);
        s->ws = ws;
        s->done = true;
        s->cv.notify_all();
    };
    xnetaddr address = {};
    tuzNetAddrLoopback(&address, 4, uint16_t(peer.number("port")));
    xtlsclientconfig tc = stream_harness::clientConfig();
    xtlsstream *tls = tuzTlsStreamConnect(engine, &address, 0, nullptr, &tc, nullptr, &e, &side);
    ASSERT_NE(tls, nullptr) << errorText();
    {
        std::unique_lock<std::mutex> lock(side.m);
        side.cv.wait_for(lock, std::chrono::seconds(30), [&] { return side.done; });
    }
    ASSERT_NE(side.ws, nullptr) << errorText();
    ASSERT_TRUE(peer.waitFor("close", 60)) << peer.output;
    peer.finish(30);
    EXPECT_NE(peer.output.find("close 1000"), std::string::npos) << peer.output;
    ASSERT_TRUE(side.log.waitClosed());
    {
        std::lock_guard<std::mutex> lock(side.log.m);
        ASSERT_EQ(side.log.messages.size(), 2u);
        EXPECT_EQ(ws_harness::text(side.log.messages[0].data), "hello");
        EXPECT_EQ(side.log.messages[1].data.size(), 300u);
        EXPECT_EQ(side.log.messages[1].data[299], uint8_t(299 % 251));
        EXPECT_EQ(side.log.errors, 0) << side.log.errorMessage;
        uint32_t both = XWS_STREAM_CLOSE_SENT | XWS_STREAM_CLOSE_RECEIVED | XWS_STREAM_CLOSE_REMOTE;
        EXPECT_EQ(side.log.close.Flags & both, both);
        EXPECT_EQ(side.log.close.RemoteCode, 1000);
    }
    tuzWsStreamDestroy(side.ws);
}

TEST_F(WsStreamPeers, AutobahnEchoAndClose)
{
    run({.impl = "autobahn", .role = XWS_ROLE_CLIENT});
    run({.impl = "autobahn", .role = XWS_ROLE_CLIENT, .remoteClose = true});
    run({.impl = "autobahn", .role = XWS_ROLE_SERVER, .buffered = true});
    run({.impl = "autobahn", .role = XWS_ROLE_SERVER, .remoteClose = true});
}

}  // namespace
