// ctest-label: concurrency
// ws servers in the built nuvo: python3 websockets and autobahn clients
// over ws:// and wss:// get their echoes through WsText and WsBinary, pings
// reach WsPing and closes WsClose with the peer's code; subprotocols,
// declined deflate, the message limit, frames sent with the upgrade, a head
// in two segments, the status answers to refused heads (with the loopback
// Host and Origin rules and the version the server speaks), the idle sweep,
// the deadlines before and after the upgrade, a reload hand-over, a flood
// resumed in WsWritable and the stop's Close 1001; npm's ws sees 1009 for a
// message over the limit and gets whole echoes of the limit; start-up
// refusals end with exit 1.
#include "nuvo/core/host_process.h"

using namespace hosttest;

namespace {

std::string source(const std::string &name)
{
    return std::string(NUVO_SOURCE_DIR) + "/tests/nuvo/core/serve/" + name;
}

std::string clients(const std::string &args)
{
    // The Debian packages of the peers install for the system's python3.
    return capture("cd " + source("") + " && timeout 120 /usr/bin/python3 ws_clients.py " + args + " 2>&1");
}

std::string npmClients(const std::string &args)
{
    return capture("cd " + source("") + " && NODE_PATH=" + std::string(NUVO_BINARY_DIR) +
                   "/ws-peer/node_modules timeout 300 node ws_npm_clients.js " + args + " 2>&1");
}

// npm's ws installed into the build tree once; the reason when it cannot be.
std::string installNpmWs()
{
    if (capture("command -v node").empty())
        return "node is not installed";
    std::string dir = std::string(NUVO_BINARY_DIR) + "/ws-peer";
    // Tests run in parallel: one installs under the lock, the others find
    // the marker it leaves once the package is in place.
    std::string out = capture("mkdir -p " + dir + " && cd " + dir +
                              " && flock .lock sh -c 'test -e .installed || (npm install --no-audit --no-fund"
                              " --prefix . ws@8.23.3 >/dev/null 2>&1 && touch .installed)' && test -e .installed"
                              " && echo ready");
    return out == "ready\n" ? "" : "npm could not install ws (no network?)";
}

size_t count(const std::string &out, const std::string &text)
{
    size_t n = 0;
    for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1))
        ++n;
    return n;
}

class WsRun : public ::testing::Test {
protected:
    TempDir dir;
    uint16_t chat = freePort(), chatTls = freePort(), proto = freePort(), open = freePort(), big = freePort(),
             timed = freePort();
    void SetUp() override
    {
        writeFile(dir / "echo.c", readFile(source("ws_echo.c")));
        std::string command = "cd " + d() +
                              " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout a.key"
                              " -out a.pem -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 2 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    std::string d() const { return dir.path().string(); }
    std::string p(uint16_t port) const { return std::to_string(port); }
    // "chat": plain and TLS, a message limit, host "greet" beside the
    // default; "proto": a required subprotocol and an idle timeout; "open":
    // no loopback checks and a small receive limit; "big": messages up to
    // 4 MiB; "timed": short deadlines.
    std::string siteConfig() const
    {
        return R"({"engine": {"workers": 2}, "services": [
          {"class": "ws", "name": "chat", "ip": "127.0.0.1", "port": )" +
               p(chat) + R"(, "tls": true, "port_tls": )" + p(chatTls) +
               R"(, "devfile": "echo.c", "ws_message_limit": 70000,
           "host_default": {"tls_cert": "a.pem", "tls_key": "a.key"},
           "hosts": [{"name": "greet", "host": "greet.test", "devfile": "echo.c"}]},
          {"class": "ws", "name": "proto", "ip": "127.0.0.1", "port": )" +
               p(proto) + R"(, "devfile": "echo.c", "ws_protocol": "chat.v2, chat.v1", "idle_timeout": 400},
          {"class": "ws", "name": "open", "ip": "127.0.0.1", "port": )" +
               p(open) + R"(, "devfile": "echo.c", "loopback_host_check": false, "recv_limit": 4096},
          {"class": "ws", "name": "big", "ip": "127.0.0.1", "port": )" +
               p(big) + R"(, "devfile": "echo.c", "ws_message_limit": 4194304},
          {"class": "ws", "name": "timed", "ip": "127.0.0.1", "port": )" +
               p(timed) + R"(, "devfile": "echo.c", "head_timeout": 800, "keepalive_timeout": 1000,
           "ws_idle_timeout": 1000}]})";
    }
};

}  // namespace

TEST_F(WsRun, PeersEchoAndRefusedRequestsLeaveTheServerServing)
{
    writeFile(dir / "nuvo.json", siteConfig());
    Process nuvo(NUVO_EXE, {(dir / "nuvo.json").string()}, d());
    ASSERT_TRUE(nuvo.waitFor("[nuvo] running, press Ctrl+C to stop")) << nuvo.output();
    std::string out = nuvo.output();
    EXPECT_NE(out.find("[nuvo] server 'chat' ws+wss bound on 127.0.0.1:" + p(chat) + " and 127.0.0.1:" + p(chatTls) +
                       "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[nuvo] server 'proto' ws bound on 127.0.0.1:" + p(proto) +
                       " (subprotocol required) (idle protected)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(clients("interop " + p(chat) + " " + p(chatTls) + " " + d() + "/a.pem 70000"), "OK\n");
    EXPECT_EQ(clients("autobahn " + p(chat)), "OK\n");
    EXPECT_EQ(clients("protocol " + p(proto)), "OK\n");
    EXPECT_EQ(clients("limit " + p(chat) + " 70000"), "OK\n");
    EXPECT_EQ(clients("over " + p(chat) + " 10000000 20"), "OK\n");
    EXPECT_EQ(clients("status " + p(chat) + " " + p(open)), "OK\n");
    EXPECT_EQ(clients("early " + p(chat)), "OK\n");
    EXPECT_EQ(clients("split " + p(chat)), "OK\n");
    EXPECT_EQ(clients("idle " + p(proto)), "OK\n");
    // Everything above leaves the servers serving.
    EXPECT_EQ(clients("autobahn " + p(chat)), "OK\n");
    nuvo.signal(SIGTERM);
    Result r = nuvo.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    EXPECT_EQ(count(r.Out, "ws close 1001 'bye'\n"), 1u) << r.Out;
    EXPECT_GE(count(r.Out, "ws close 1000 ''\n"), 4u) << r.Out;
    EXPECT_EQ(count(r.Out, "ws close 1009 "), 21u) << r.Out;
    EXPECT_EQ(listening(chat) + listening(chatTls) + listening(proto) + listening(open), "");
}

// npm's ws: a message over the limit gets 1009 every time although the
// client is still sending it; messages of the whole limit come back whole,
// in one frame at the default limit and in four at 4 MiB.
TEST_F(WsRun, NpmWsSeesTheLimitsCloseAndWholeEchoes)
{
    std::string reason = installNpmWs();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    writeFile(dir / "nuvo.json", siteConfig());
    Process nuvo(NUVO_EXE, {(dir / "nuvo.json").string()}, d());
    ASSERT_TRUE(nuvo.waitFor("[nuvo] running, press Ctrl+C to stop")) << nuvo.output();
    EXPECT_EQ(npmClients("limit " + p(chat) + " 10000000 20"), "OK\n");
    EXPECT_EQ(npmClients("echo " + p(open) + " 1048576"), "OK\n");
    EXPECT_EQ(npmClients("echo " + p(big) + " 4194304"), "OK\n");
    nuvo.signal(SIGTERM);
    Result r = nuvo.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    EXPECT_EQ(count(r.Out, "ws close 1009 "), 20u) << r.Out;
}

// A connection that stays silent before its upgrade, or trickles its head,
// is closed by the HTTP deadlines; an upgraded one that answers the Pings
// stays, a silent one is closed with 1001. A script that floods past its
// send budget goes on in WsWritable.
TEST_F(WsRun, DeadlinesAndTheWritableEvent)
{
    writeFile(dir / "nuvo.json", siteConfig());
    Process nuvo(NUVO_EXE, {(dir / "nuvo.json").string()}, d());
    ASSERT_TRUE(nuvo.waitFor("[nuvo] running, press Ctrl+C to stop")) << nuvo.output();
    EXPECT_EQ(clients("deadlines " + p(timed) + " 800 1000 1000"), "OK\n");
    EXPECT_EQ(clients("flood " + p(big)), "OK\n");
    nuvo.signal(SIGTERM);
    Result r = nuvo.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    EXPECT_EQ(count(r.Out, "ws close 1001 "), 1u) << r.Out; // the silent client's
}

// A reload hands the listener to the new generation: a kept connection goes
// on with the old script, new ones reach the new one.
TEST_F(WsRun, ReloadHandsTheListenerOver)
{
    writeFile(dir / "nuvo.json", siteConfig());
    Process nuvo(NUVO_EXE, {(dir / "nuvo.json").string()}, d());
    ASSERT_TRUE(nuvo.waitFor("[nuvo] running, press Ctrl+C to stop")) << nuvo.output();
    EXPECT_EQ(clients("reload " + p(proto)), "OK\n");
    nuvo.signal(SIGTERM);
    Result r = nuvo.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    EXPECT_NE(r.Out.find("[nuvo] server 'proto' ws prepared on 127.0.0.1:" + p(proto)), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("[nuvo] server reload 'proto': candidate active on retained listener"), std::string::npos)
        << r.Out;
}

TEST_F(WsRun, RefusalsEndTheStartUp)
{
    writeFile(dir / "plain.c", "int Nothing(void) { return 0; }\n");
    struct Case {
        std::string Keys, Line;
    } cases[] = {
        {R"("devfile": "echo.c", "ws_protocol": 5)", "custom field 'ws_protocol' expect string"},
        {R"("devfile": "echo.c", "ws_protocol": "a,,b")", "custom field 'ws_protocol' is invalid"},
        {R"("devfile": "echo.c", "ws_protocol": "a b")", "custom field 'ws_protocol' is invalid"},
        {R"("devfile": "plain.c")", "ws host 's/default' requires script exporting WsText/WsBinary"},
        {R"("devfile": "echo.c", "hosts": [{"name": "two", "host": "two.test", "devfile": "plain.c"}])",
         "ws host 's/two' requires script exporting WsText/WsBinary"},
        {R"("devfile": "echo.c", "tls": true, "port_tls": )" + p(chatTls),
         "wss server 's' has no usable tls identity"},
        {R"("devfile": "echo.c", "head_timeout": -1)", "ws server 's' custom field 'head_timeout' expect non-negative int"},
        {R"("devfile": "echo.c", "ws_idle_timeout": 100000000000)",
         "ws server 's' custom field 'ws_idle_timeout' expect at most 86400000 milliseconds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Line);
        writeFile(dir / "nuvo.json", R"({"services": [{"class": "ws", "name": "s", "ip": "127.0.0.1", "port": )" +
                                         p(chat) + ", " + c.Keys + "}]}");
        Result r = run({(dir / "nuvo.json").string()}, d());
        EXPECT_EQ(r.Code, 1) << r.Out;
        size_t line = r.Out.find(c.Line);
        EXPECT_NE(line, std::string::npos) << r.Out;
        EXPECT_LT(line, r.Out.find("[nuvo] assemble failed, exit\n")) << r.Out;
        EXPECT_EQ(listening(chat), "");
    }
}

// The conformance case table over the host's server: framing, control
// frames, fragmentation, UTF-8, closes and the message limit.
TEST_F(WsRun, ConformanceCases)
{
    writeFile(dir / "nuvo.json", siteConfig());
    Process nuvo(NUVO_EXE, {(dir / "nuvo.json").string()}, d());
    ASSERT_TRUE(nuvo.waitFor("[nuvo] running, press Ctrl+C to stop")) << nuvo.output();
    std::string out = capture("timeout 300 python3 " + std::string(NUVO_SOURCE_DIR) +
                              "/tests/tuz/websocket/ws_cases.py ws://127.0.0.1:" + p(chat) +
                              "/chat --limit 70000 2>&1; echo exit $?");
    EXPECT_NE(out.find(" cases passed\nexit 0\n"), std::string::npos) << out;
    nuvo.signal(SIGTERM);
    EXPECT_EQ(nuvo.finish().Code, 0);
}

// Shutdown ends open WebSocket connections with Close 1001: a websockets
// client sees it and answers, a raw client that never answers sees it too
// and is let go without holding the stop to its end.
TEST_F(WsRun, ShutdownClosesWithGoingAway)
{
    writeFile(dir / "nuvo.json", siteConfig());
    Process nuvo(NUVO_EXE, {(dir / "nuvo.json").string()}, d());
    ASSERT_TRUE(nuvo.waitFor("[nuvo] running, press Ctrl+C to stop")) << nuvo.output();
    Process client("/usr/bin/python3", {source("ws_clients.py"), "hold", p(chat)}, source(""));
    Process mute("/usr/bin/python3", {source("ws_clients.py"), "mute", p(big)}, source(""));
    ASSERT_TRUE(client.waitFor("held")) << client.output();
    ASSERT_TRUE(mute.waitFor("held")) << mute.output();
    nuvo.signal(SIGTERM);
    Result r = nuvo.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    EXPECT_EQ(count(r.Out, "ws close 1001 "), 2u) << r.Out;
    EXPECT_EQ(client.finish().Out, "held\nclosed 1001 'going away'\nOK\n");
    EXPECT_EQ(mute.finish().Out, "held\nclose 1001\nended\nOK\n");
}
