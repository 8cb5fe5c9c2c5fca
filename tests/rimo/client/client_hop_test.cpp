// Transports of calls against real peers: HTTPS to python ssl origins,
// nginx and openssl s_server behind a test CA (verification by host name
// and by IP literal without a server name, certificates for another name or
// from an unknown CA, an ALPN refusal), and calls carried by tinyproxy
// (HTTP CONNECT) and microsocks (SOCKS5), as the client's default proxy or
// the call's own, with curl fetching the same URLs as the reference.
// ctest-label: concurrency
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "client_call_test_util.h"
#include "tuz/net/proxy_peer.h"

namespace {

using namespace client_call;

// Leaves for the address-literal cases, made once beside the test CA.
void makeLiteralLeaves()
{
    // The initializer of a local static runs once per process, so tests may call this freely and
    // the certificates are made only the first time.
    static bool made = [] {
        material().leaf("iponly", "127.0.0.1", "IP:127.0.0.1");
        material().leaf("dnsonly", "localhost", "DNS:localhost");
        return true;
    }();
    (void)made;
}

// openssl s_server -www on a port of ours, printing the extensions it sees.
struct SServer {
    Child child;
    // Chosen before the start because the port is part of the command line.
    uint16_t port = stream_harness::freePort();
    explicit SServer(const std::string &leaf, const std::vector<std::string> &extra = {})
    {
        // The -tlsextdebug option makes the server print the extensions of each ClientHello. The
        // server name checks read them from child.output, so they depend on it; -www makes it
        // answer requests with a status page.
        std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                      material().path(leaf + ".pem"), "-key", material().path(leaf + ".key"), "-www",
                                      "-tlsextdebug"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        EXPECT_TRUE(child.start(argv));
        // The server prints this once it is ready to accept; a call made earlier could find nobody
        // listening.
        EXPECT_TRUE(child.waitFor("ACCEPT")) << child.output;
    }
    std::string url(const std::string &host = "127.0.0.1") const
    {
        return "https://" + host + ":" + std::to_string(port) + "/";
    }
};

// nginx in the foreground with its own prefix, plain and TLS 1.3 listeners.
struct Nginx {
    TempDir dir{"rimo_client_nginx"};
    Child child;
    uint16_t port = stream_harness::freePort(), tlsPort = stream_harness::freePort();
    Nginx()
    {
        std::filesystem::create_directories(dir.path / "www");
        std::filesystem::create_directories(dir.path / "logs");
        // Numbered lines make a missing or reordered piece visible. The page is 46890 bytes: 10
        // lines of 13, 90 of 14, 900 of 15 and 2000 of 16.
        std::string page;
        for (int i = 0; i < 3000; ++i)
            page += "nginx line " + std::to_string(i) + "\n";
        std::ofstream(dir.path / "www/page.txt") << page;
        // The stream is a temporary, closed at the end of the statement, so the whole
        // configuration is on disk before nginx is started. With daemon and master process off,
        // nginx stays the one process that child started.
        std::ofstream(dir.path / "nginx.conf")
            << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "pid " << (dir.path / "nginx.pid").string() << ";\nerror_log stderr;\n"
            << "events { worker_connections 64; }\nhttp {\n access_log off;\n"
            << " client_body_temp_path " << (dir.path / "tmp").string() << ";\n server {\n"
            << "  listen 127.0.0.1:" << port << ";\n  listen 127.0.0.1:" << tlsPort << " ssl;\n"
            << "  ssl_certificate " << material().path("server.pem") << ";\n"
            << "  ssl_certificate_key " << material().path("server.key") << ";\n  ssl_protocols TLSv1.3;\n"
            << "  root " << (dir.path / "www").string() << ";\n  add_header X-Served nginx always;\n"
            << "  location = /moved { return 301 /page.txt; }\n"
            << " }\n}\n";
        EXPECT_TRUE(
            child.start({"/usr/sbin/nginx", "-p", dir.path.string(), "-c", (dir.path / "nginx.conf").string()}));
        // nginx says nothing once listening; its ports answering is the sign.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Both listeners have to answer. Running out of time only ends the loop, without reporting
        // it, which is why the test probes the TLS port again before using it.
        while (!(answers(port) && answers(tlsPort)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    static bool answers(uint16_t p)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopbackSockaddr(p);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
    std::string url(const std::string &path, bool tls = false) const
    {
        // The TLS form uses localhost because that is the name in the server certificate; the
        // plain form has no name to verify and uses the address.
        return std::string(tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(tls ? tlsPort : port) +
               path;
    }
};

class HopTls : public ClientTest {};

TEST_F(HopTls, PythonSslOriginByHostName)
{
    PythonOrigin origin(true);
    Record rec;
    rimocall *call = run(rec, origin.url("/plain", "localhost"));
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(rec.result, XNET_RESULT_OK) << rec.chain;
    EXPECT_EQ(rec.status, 200);
    EXPECT_EQ(rec.body, curl(origin.url("/plain", "localhost")));
    EXPECT_TRUE(rec.info.Secure);
    // Strictly greater, since the connection and the TLS handshake both lie between the two times.
    EXPECT_GT(rec.info.TransportReady, rec.info.Started);
    tuzHttpCallDestroy(call);
}

TEST_F(HopTls, NginxPlainAndTls13MatchCurl)
{
    Nginx nginx;
    ASSERT_TRUE(Nginx::answers(nginx.tlsPort)) << nginx.child.output;
    for (bool tls : {false, true}) {
        // One path for each outcome: a page, a redirect to that page, and a missing file. The call
        // succeeds in all three, as even the last is a full HTTP response.
        for (const char *path : {"/page.txt", "/moved", "/absent"}) {
            Record rec;
            rimocall *call = run(rec, nginx.url(path, tls));
            ASSERT_NE(call, nullptr);
            EXPECT_EQ(rec.result, XNET_RESULT_OK) << rec.chain;
            // The body is thrown away and only the status is printed. With -L it is the status
            // after the redirect, so /moved compares as 200 and not 301, the same way the client
            // follows it.
            std::string status = curl(nginx.url(path, tls), "-L -o /dev/null -w '%{http_code}'");
            EXPECT_EQ(std::to_string(rec.status), status) << path << " tls " << tls;
            EXPECT_EQ(rec.body, curl(nginx.url(path, tls), "-L")) << path << " tls " << tls;
            // Only /moved takes a hop, and exactly one: its target is served directly.
            EXPECT_EQ(rec.info.Redirects, std::string(path) == "/moved" ? 1u : 0u);
            EXPECT_EQ(rec.info.Secure, tls);
            tuzHttpCallDestroy(call);
        }
    }
}

// An address literal is the verification name and sends no server name.
TEST_F(HopTls, AddressLiteralVerifiesTheAddressWithoutServerName)
{
    // Must come first, as the servers below are started with these certificate files.
    makeLiteralLeaves();
    SServer byAddress("iponly"), byName("dnsonly");
    Record good, bad;
    rimocall *a = run(good, byAddress.url());
    rimocall *b = run(bad, byName.url());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(good.result, XNET_RESULT_OK) << good.chain;
    EXPECT_EQ(good.status, 200);
    EXPECT_NE(good.body.find("s_server"), std::string::npos);
    // Everything s_server printed about the ClientHello is in the pipe by now.
    EXPECT_TRUE(byAddress.child.waitFor("TLS client extension"));
    // An absence proves something only after the wait above: before it, the output could simply
    // not have arrived yet.
    EXPECT_EQ(byAddress.child.output.find("server name"), std::string::npos) << byAddress.child.output;
    EXPECT_EQ(bad.code, RIMO_CLIENT_ERROR_TLS) << bad.chain;
    EXPECT_EQ(bad.message, "HTTPS dial or TLS handshake failed");
    // The same server reached by name hears that name.
    Record named;
    // Succeeds with the certificate that was refused a moment ago, which shows that the earlier
    // failure was about the address and not about the certificate's issuer.
    rimocall *c = run(named, byName.url("localhost"));
    EXPECT_EQ(named.status, 200) << named.chain;
    EXPECT_TRUE(byName.child.waitFor("server name")) << byName.child.output;
    tuzHttpCallDestroy(a);
    tuzHttpCallDestroy(b);
    tuzHttpCallDestroy(c);
}

TEST_F(HopTls, OtherNameUnknownCaAndAlpnRefusalFailAsTls)
{
    // The second server accepts only h2 in ALPN, so its handshake is expected to fail although its
    // certificate is the good localhost one.
    SServer other("other"), alpn("server", {"-alpn", "h2"});
    PythonOrigin origin(true);
    // Created without the test CA's verifier, so the python origin's certificate comes from an
    // issuer this client does not know.
    rimoclient *systemTrust = tuzHttpClientCreateTls(engine, nullptr, nullptr);
    ASSERT_NE(systemTrust, nullptr) << errorText();
    struct Case {
        const char *name;
        std::string url;
        rimoclient *client;
    } cases[] = {
        {"another name", other.url("localhost"), client},
        {"unknown CA", origin.url("/plain", "localhost"), systemTrust},
        {"ALPN h2 only", alpn.url("localhost"), client},
    };
    for (const Case &c : cases) {
        Record rec;
        rimocall *call = run(rec, c.url, nullptr, c.client);
        ASSERT_NE(call, nullptr) << c.name;
        EXPECT_EQ(rec.code, RIMO_CLIENT_ERROR_TLS) << c.name << ": " << rec.chain;
        EXPECT_EQ(rec.info.State, RIMO_CALL_FAILED) << c.name;
        // The phase tells a refused handshake from a failed connection, which the error code alone
        // does not: its message covers both the dial and the handshake.
        EXPECT_EQ(rec.info.Phase, RIMO_CALL_PHASE_TLS) << c.name;
        tuzHttpCallDestroy(call);
    }
    EXPECT_TRUE(tuzHttpClientAbort(systemTrust));
    tuzHttpClientDestroy(systemTrust);
}

class HopProxy : public ClientTest {};

// tinyproxy and microsocks carry plain and HTTPS calls; the proxy is the
// client's default in one round and the call's own in the other.
TEST_F(HopProxy, TinyproxyAndMicrosocksCarryPlainAndHttps)
{
    PythonOrigin plain, secure(true);
    ProxyPeer socks({"microsocks"});
    // Each tinyproxy is started with the port of one origin, so the plain and the HTTPS target get
    // a proxy each.
    ProxyPeer connectPlain({"tinyproxy", "user", "secret", std::to_string(plain.port)});
    ProxyPeer connectSecure({"tinyproxy", "user", "secret", std::to_string(secure.port)});
    xnetproxy *socksProxy = proxyFor(XNET_PROXY_SOCKS5, socks.port);
    xnetproxy *plainProxy = proxyFor(XNET_PROXY_HTTP_CONNECT, connectPlain.port, "user", "secret");
    xnetproxy *secureProxy = proxyFor(XNET_PROXY_HTTP_CONNECT, connectSecure.port, "user", "secret");
    // Fetched without a proxy option; a body carried through a proxy has to equal what the origin
    // gives directly.
    std::string wantPlain = curl(plain.url("/plain")), wantSecure = curl(secure.url("/plain", "localhost"));
    struct Case {
        const char *name;
        xnetproxy *proxy;
        std::string url, want;
    } cases[] = {
        {"socks plain", socksProxy, plain.url("/plain"), wantPlain},
        {"socks https", socksProxy, secure.url("/plain", "localhost"), wantSecure},
        {"connect plain", plainProxy, plain.url("/plain"), wantPlain},
        {"connect https", secureProxy, secure.url("/plain", "localhost"), wantSecure},
    };
    for (const Case &c : cases) {
        rimoclient *viaDefault = makeClient([&](rimoclientconfig &cfg) { cfg.Proxy = c.proxy; });
        rimocalloptions own = options();
        // This call runs on the fixture's client, which was given no proxy, so the proxy can only
        // come from these options.
        own.Proxy.Mode = RIMO_PROXY_EXPLICIT;
        own.Proxy.Proxy = c.proxy;
        Record a, b;
        // run() blocks until the callback, so the two calls follow each other and never share the
        // proxy at the same moment.
        rimocall *first = run(a, c.url, nullptr, viaDefault);
        rimocall *second = run(b, c.url, &own);
        for (Record *rec : {&a, &b}) {
            EXPECT_EQ(rec->result, XNET_RESULT_OK) << c.name << ": " << rec->chain;
            EXPECT_EQ(rec->body, c.want) << c.name;
        }
        // Info keeps the last phase reached: a finished call ends in the response body, not in the
        // proxy phase it passed through earlier.
        EXPECT_EQ(a.info.Phase, RIMO_CALL_PHASE_RESPONSE_BODY);
        tuzHttpCallDestroy(first);
        tuzHttpCallDestroy(second);
        tuzHttpClientAbort(viaDefault);
        tuzHttpClientDestroy(viaDefault);
    }
    // DIRECT ignores the client's default proxy.
    rimoclient *viaDefault = makeClient([&](rimoclientconfig &cfg) { cfg.Proxy = plainProxy; });
    rimocalloptions direct = options();
    // The default set just above is plainProxy, started with the plain origin's port, while this
    // call goes to the TLS origin.
    direct.Proxy.Mode = RIMO_PROXY_DIRECT;
    Record d;
    rimocall *call = run(d, secure.url("/plain", "localhost"), &direct, viaDefault);
    EXPECT_EQ(d.body, wantSecure) << d.chain;
    tuzHttpCallDestroy(call);
    tuzHttpClientAbort(viaDefault);
    tuzHttpClientDestroy(viaDefault);
    // The test owns these three references and gives them back last, after the clients and options
    // that pointed at the proxies are done with.
    tuzNetProxyRelease(socksProxy);
    tuzNetProxyRelease(plainProxy);
    tuzNetProxyRelease(secureProxy);
}

TEST_F(HopProxy, ProxyRefusingTheTunnelIsAProxyFailure)
{
    PythonOrigin secure(true);
    ProxyPeer connect({"tinyproxy", "user", "secret", std::to_string(secure.port)});
    // The user is right and only the password differs, so the refusal comes from the proxy's
    // credential check and not from the target.
    xnetproxy *wrong = proxyFor(XNET_PROXY_HTTP_CONNECT, connect.port, "user", "wrong");
    rimocalloptions o = options();
    o.Proxy.Mode = RIMO_PROXY_EXPLICIT;
    o.Proxy.Proxy = wrong;
    Record rec;
    rimocall *call = run(rec, secure.url("/plain", "localhost"), &o);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(rec.code, RIMO_CLIENT_ERROR_PROXY) << rec.chain;
    // The client appends the proxy's own status line to its message, so this text also depends on
    // how tinyproxy words its answer.
    EXPECT_EQ(rec.message, "HTTP proxy refused the tunnel: HTTP/1.0 401 Unauthorized");
    // The tunnel was never opened, so the call stops here and does not reach the TLS phase,
    // although the URL is HTTPS.
    EXPECT_EQ(rec.info.Phase, RIMO_CALL_PHASE_PROXY);
    tuzHttpCallDestroy(call);
    tuzNetProxyRelease(wrong);
}

}  // namespace
