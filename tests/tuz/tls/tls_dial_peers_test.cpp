// The TLS dial against real peers: openssl s_server -www with -tlsextdebug
// reached by host name (the host arrives as the server name) and by IP
// literal (no server name; the certificate's IP entry is what verifies),
// the same server through tinyproxy (HTTP CONNECT with Basic credentials)
// and microsocks (SOCKS5), directly and as a future, a server whose
// certificate names another host, and curl's view of the same server and
// proxies as a cross-check.
#include "tuz/net/proxy_peer.h"
#include "tuz/tls/dial_harness.h"

using namespace dial_harness;

namespace {

// openssl s_server -www on a port of ours, printing the extensions it sees.
struct WwwServer {
    Child child;
    uint16_t port = freePort();
    explicit WwwServer(const std::string &cert = "server")
    {
        EXPECT_TRUE(child.start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                 material().path(cert + ".pem"), "-key", material().path(cert + ".key"), "-www",
                                 "-tlsextdebug"}));
        EXPECT_TRUE(child.waitFor("ACCEPT")) << child.output;
    }
};

class TlsDialPeers : public StreamPeerTest {
protected:
    xnetresolver *resolver = nullptr;
    void SetUp() override
    {
        StreamPeerTest::SetUp();
        resolver = tuzNetResolverCreate(nullptr);
        ASSERT_NE(resolver, nullptr);
    }
    void TearDown() override
    {
        EXPECT_TRUE(tuzNetResolverDestroy(resolver));
        StreamPeerTest::TearDown();
    }

    // Dials host:port (through proxy when given) with the server name left
    // to the dial, asks for "/" once open and returns the response head.
    std::string fetch(const char *host, uint16_t port, xnetproxy *proxy, Outcome &o, Conn &c)
    {
        c.echo = false;
        c.onOpen = [](Conn &self, xtlsstream *s) { self.send(s, "GET / HTTP/1.0\r\n\r\n"); };
        o.conn = &c;
        xtlsclientconfig tls = clientConfig();
        tls.ServerName = {};
        xtlsstreamevents events = Conn::table();
        xtlsdial *dial = proxy ? tuzTlsDialProxy(engine, resolver, proxy, host, port, &tls, nullptr, &events, &c,
                                                 Outcome::done, &o)
                               : tuzTlsDial(engine, resolver, host, port, &tls, nullptr, &events, &c, Outcome::done, &o);
        EXPECT_NE(dial, nullptr) << errorText();
        if (!dial || !o.wait())
            return {};
        tuzTlsDialDestroy(dial);
        if (o.result != XNET_RESULT_OK)
            return {};
        EXPECT_TRUE(o.openBeforeDone);
        std::swap(c.stream, o.stream); // the Conn aborts it and waits for its Close
        c.waitUntil([&] { return c.closed || c.received.find("\r\n\r\n") != std::string::npos; });
        return c.text();
    }
};

bool curlFetches(const std::vector<std::string> &extra, const std::string &url)
{
    std::string cmd = "curl -sS -o /dev/null -w '%{http_code}' --cacert '" + material().path("ca.pem") + "' ";
    for (const std::string &e : extra)
        cmd += e + " ";
    cmd += "'" + url + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    char code[16] = {};
    size_t n = fread(code, 1, sizeof code - 1, p);
    pclose(p);
    return std::string(code, n) == "200";
}

TEST_P(TlsDialPeers, HostNameIsTheServerNameAndAnIpLiteralSendsNone)
{
    WwwServer server;
    {
        Outcome o;
        Conn c;
        std::string response = fetch("localhost", server.port, nullptr, o, c);
        ASSERT_EQ(o.result, XNET_RESULT_OK) << o.message << " / " << o.rootMessage;
        EXPECT_EQ(response.substr(0, 12), "HTTP/1.0 200") << response;
        ASSERT_TRUE(server.child.waitFor("TLS client extension \"server name\""));
        ASSERT_TRUE(server.child.waitFor("localhost")) << "the host is the server name";
    }
    server.child.output.clear();
    {
        Outcome o;
        Conn c;
        std::string response = fetch("127.0.0.1", server.port, nullptr, o, c);
        ASSERT_EQ(o.result, XNET_RESULT_OK) << o.message << " / " << o.rootMessage;
        EXPECT_EQ(response.substr(0, 12), "HTTP/1.0 200") << response;
        ASSERT_TRUE(server.child.waitFor("TLS client extension \"supported versions\""));
        EXPECT_EQ(server.child.output.find("\"server name\""), std::string::npos) << server.child.output;
    }
    EXPECT_TRUE(curlFetches({}, "https://localhost:" + std::to_string(server.port) + "/"));
}

TEST_P(TlsDialPeers, ThroughTinyproxyAndMicrosocks)
{
    WwwServer server;
    ProxyPeer http({"tinyproxy", "user", "pa55", std::to_string(server.port)});
    ProxyPeer socks({"microsocks"});
    ASSERT_NE(http.port, 0) << http.child.output;
    ASSERT_NE(socks.port, 0) << socks.child.output;
    struct Case {
        xnetproxytype type;
        uint16_t port;
        const char *user, *password, *curlProxy;
    } cases[] = {
        {XNET_PROXY_HTTP_CONNECT, http.port, "user", "pa55", "http://user:pa55@127.0.0.1:"},
        {XNET_PROXY_SOCKS5, socks.port, "", "", "socks5h://127.0.0.1:"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.curlProxy);
        xnetproxy *proxy = proxyFor(k.type, k.port, k.user, k.password);
        Outcome o;
        Conn c;
        std::string response = fetch("localhost", server.port, proxy, o, c);
        tuzNetProxyRelease(proxy);
        ASSERT_EQ(o.result, XNET_RESULT_OK) << o.message << " / " << o.rootMessage;
        EXPECT_EQ(response.substr(0, 12), "HTTP/1.0 200") << response;
        EXPECT_TRUE(curlFetches({"-x", std::string(k.curlProxy) + std::to_string(k.port)},
                                "https://localhost:" + std::to_string(server.port) + "/"));
    }
    // The owned future form through SOCKS5: the record's Open precedes the
    // resolution, and the data goes back once the stream is released.
    struct Data {
        Conn conn;
        std::atomic<int> drops{0};
    } data;
    data.conn.echo = false;
    static const tuzownershipops ops = {.Count = [](const void *, size_t *n) {
                                            *n = 1;
                                            return true;
                                        },
                                        .Trace = [](const void *, tuzownershipvisitor, ptr) { return true; }};
    xtlsstreamownershipv1 record = {sizeof record, Conn::table(), [](ptr p) { static_cast<Data *>(p)->drops++; },
                                    &ops};
    xnetproxy *proxy = proxyFor(XNET_PROXY_SOCKS5, socks.port);
    xtlsclientconfig tls = clientConfig();
    xfuture *f = tuzTlsDialProxyAsyncOwnedV1(engine, resolver, proxy, "localhost", server.port, &tls, nullptr, &data,
                                             &record);
    tuzNetProxyRelease(proxy);
    ASSERT_NE(f, nullptr) << errorText();
    ASSERT_EQ(tuzFutureWait(f), XWAIT_OK);
    ASSERT_EQ(tuzFutureState(f), XFUTURE_RESOLVED) << errorText(tuzFutureError(f));
    EXPECT_EQ(data.conn.countOf("open"), 1u);
    auto *s = static_cast<xtlsstream *>(tuzFutureValue(f));
    EXPECT_TRUE(tuzTlsStreamClose(s));
    ASSERT_TRUE(data.conn.waitClosed());
    tuzFutureRelease(f);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (data.drops.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(data.drops.load(), 1);
}

TEST_P(TlsDialPeers, CertificateForAnotherNameFails)
{
    WwwServer server("other");
    Outcome o;
    Conn c;
    fetch("localhost", server.port, nullptr, o, c);
    EXPECT_EQ(o.result, XNET_RESULT_ERROR);
    EXPECT_EQ(o.state, XTLS_DIAL_FAILED);
    EXPECT_EQ(o.stream, nullptr);
    EXPECT_EQ(c.countOf("open"), 0u);
    EXPECT_FALSE(curlFetches({}, "https://localhost:" + std::to_string(server.port) + "/"));
}

INSTANTIATE_TEST_SUITE_P(Backends, TlsDialPeers, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT),
                         [](const testing::TestParamInfo<xnetportbackend> &info) { return backendName(info.param); });

}  // namespace
