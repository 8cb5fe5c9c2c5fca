// Calls through HTTP proxies people run: plain http goes to the proxy as an
// absolute-form request with the proxy's credentials, https keeps the CONNECT
// tunnel, and a refused tunnel names the proxy's status line. Peers: tinyproxy
// with Basic credentials refusing CONNECT to ports other than 443, squid with
// Debian's stock access rules (which refuse it the same way), curl through
// the same proxies, and a raw peer reading the head a proxy receives.
// ctest-label: concurrency
#include "client_call_test_util.h"
#include "tuz/net/proxy_peer.h"

namespace {

using namespace client_call;

// One figure curl reports for a call through the proxy ("%{http_code}",
// "%{http_connect}"), whatever its exit status.
std::string curlFigure(const std::string &url, const std::string &proxy, const std::string &figure)
{
    return commandOutput("curl -s --max-time 30 --cacert '" + material().path("ca.pem") + "' -o /dev/null -w '" +
                         figure + "' -x '" + proxy + "' '" + url + "'");
}

class ProxyCalls : public ClientTest {
protected:
    // Submits one call through the proxy, reporting into rec.
    rimocall *submitThrough(xnetproxy *proxy, Record &rec, const std::string &url, const FieldList &fields = {})
    {
        rimorequest *r = request(url);
        for (const auto &[name, value] : fields)
            EXPECT_TRUE(tuzHttpRequestAddHeader(r, xstrview{name.data(), name.size()},
                                                xstrview{value.data(), value.size()}));
        rimocalloptions o = options();
        o.Proxy.Mode = RIMO_PROXY_EXPLICIT;
        o.Proxy.Proxy = proxy;
        rimocall *call = tuzHttpClientDo(client, r, &o, Record::done, &rec);
        tuzHttpRequestDestroy(r);
        EXPECT_NE(call, nullptr) << errorText();
        return call;
    }
    // Runs it to its end.
    void through(xnetproxy *proxy, Record &rec, const std::string &url)
    {
        rimocall *call = submitThrough(proxy, rec, url);
        EXPECT_TRUE(call && rec.wait());
        tuzHttpCallDestroy(call);
    }
};

// Plain http through tinyproxy: the body curl gets, the proxy's own answer
// to wrong credentials as the response (as curl sees it too), and an https
// target on another port than 443 refused with the proxy's status line.
TEST_F(ProxyCalls, TinyproxyForwardsPlainHttpAndRefusesOtherTunnels)
{
    PythonOrigin plain, secure(true);
    ProxyPeer tiny({"tinyproxy", "u", "p-ss", "443"});
    ASSERT_NE(tiny.port, 0) << tiny.child.output;

    xnetproxy *good = proxyFor(XNET_PROXY_HTTP_CONNECT, tiny.port, "u", "p-ss");
    Record ok;
    through(good, ok, plain.url("/plain"));
    EXPECT_EQ(ok.result, XNET_RESULT_OK) << ok.chain;
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, curl(plain.url("/plain"), "-x " + tiny.url("u:p-ss@")));
    EXPECT_EQ(ok.body, curl(plain.url("/plain")));

    Record refused;
    through(good, refused, secure.url("/plain"));
    EXPECT_EQ(refused.result, XNET_RESULT_ERROR);
    EXPECT_EQ(refused.code, RIMO_CLIENT_ERROR_PROXY);
    EXPECT_EQ(refused.message.rfind("HTTP proxy refused the tunnel: HTTP/1.", 0), 0u) << refused.chain;
    EXPECT_NE(refused.message.find(" 403 "), std::string::npos) << refused.message;
    EXPECT_EQ(curlFigure(secure.url("/plain"), tiny.url("u:p-ss@"), "%{http_connect}"), "403");
    tuzNetProxyRelease(good);

    xnetproxy *bad = proxyFor(XNET_PROXY_HTTP_CONNECT, tiny.port, "u", "wrong");
    Record denied;
    through(bad, denied, plain.url("/plain"));
    EXPECT_EQ(denied.result, XNET_RESULT_OK) << denied.chain;
    EXPECT_EQ(std::to_string(denied.status), curlFigure(plain.url("/plain"), tiny.url("u:wrong@"), "%{http_code}"));
    EXPECT_GE(denied.status, 400);
    tuzNetProxyRelease(bad);
}

TEST_F(ProxyCalls, DebiansStockSquidForwardsPlainHttpAndRefusesOtherTunnels)
{
    if (std::system("command -v squid >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "squid is not installed (scripts/packages.txt lists it)";
    PythonOrigin plain, secure(true);
    ProxyPeer squid({"squid"});
    ASSERT_NE(squid.port, 0) << squid.child.output;
    xnetproxy *proxy = proxyFor(XNET_PROXY_HTTP_CONNECT, squid.port);

    Record ok;
    through(proxy, ok, plain.url("/plain"));
    EXPECT_EQ(ok.result, XNET_RESULT_OK) << ok.chain;
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, curl(plain.url("/plain"), "-x " + squid.url()));
    EXPECT_EQ(ok.body, curl(plain.url("/plain")));

    Record refused;
    through(proxy, refused, secure.url("/plain"));
    EXPECT_EQ(refused.code, RIMO_CLIENT_ERROR_PROXY);
    EXPECT_EQ(refused.message, "HTTP proxy refused the tunnel: HTTP/1.1 403 Forbidden") << refused.chain;
    tuzNetProxyRelease(proxy);
}

// The head a forward proxy receives: absolute form, the target's Host, the
// proxy's Basic credentials unless the request brings its own; requests that
// must keep the tunnel (an upgrade, another target form) still CONNECT.
TEST_F(ProxyCalls, TheHeadAForwardProxyReceives)
{
    struct Case {
        const char *label;
        const char *user, *password;
        FieldList fields;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"credentials",
         "u",
         "p-ss",
         {},
         {"GET http://origin.test:8080/a?b=1 HTTP/1.1\r\n", "\r\nHost: origin.test:8080\r\n",
          "\r\nProxy-Authorization: Basic dTpwLXNz\r\n"},
         {}},
        {"no credentials", "", "", {}, {"GET http://origin.test:8080/a?b=1 HTTP/1.1\r\n"}, {"Proxy-Authorization"}},
        {"the request's own credentials",
         "u",
         "p-ss",
         {{"Proxy-Authorization", "Bearer own"}},
         {"\r\nProxy-Authorization: Bearer own\r\n"},
         {"Basic dTpwLXNz"}},
        {"an upgrade keeps the tunnel",
         "u",
         "p-ss",
         {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
         {"CONNECT origin.test:8080 HTTP/1.1\r\n"},
         {"GET "}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        RawPeer peer;
        xnetproxy *proxy = proxyFor(XNET_PROXY_HTTP_CONNECT, peer.listener.port, k.user, k.password);
        Record rec;
        rimocall *call = submitThrough(proxy, rec, "http://origin.test:8080/a?b=1#frag", k.fields);
        tuzNetProxyRelease(proxy);
        ASSERT_NE(call, nullptr);
        ASSERT_TRUE(peer.accept());
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (read(peer.fd, &c, 1) != 1)
                break;
            head += c;
        }
        for (const std::string &s : k.present)
            EXPECT_NE(head.find(s), std::string::npos) << s << " in\n" << head;
        for (const std::string &s : k.absent)
            EXPECT_EQ(head.find(s), std::string::npos) << s << " in\n" << head;
        peer.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
        EXPECT_TRUE(rec.wait());
        if (head.rfind("GET ", 0) == 0) {
            // A forwarded request's answer is the call's response.
            EXPECT_EQ(rec.result, XNET_RESULT_OK) << rec.chain;
            EXPECT_EQ(rec.status, 403);
            EXPECT_EQ(rec.body, "no");
        } else {
            EXPECT_EQ(rec.message, "HTTP proxy refused the tunnel: HTTP/1.1 403 Forbidden") << rec.chain;
        }
        tuzHttpCallDestroy(call);
    }
}

}  // namespace
