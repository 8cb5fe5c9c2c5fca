// Outbound proxies: the bypass list, every dialect over https through
// tinyproxy (HTTP CONNECT) and microsocks (SOCKS5 with a password), and
// proxies that refuse, answer junk or are bypassed.
#include "pova/tls/tls_peers.h"

using namespace povatest;

// The rows fix the pattern rules. Entries are split at commas, semicolons and spaces, and empty
// ones are skipped, so " , ;*" is just "*". A star counts at either end of an entry: "*.internal"
// matches an ending, "api.*" a beginning, "*model*" any position. One star is taken from each end,
// so "**" leaves nothing and matches every host, while "***" leaves an embedded star and matches
// none.
TEST(ProxyBypass, Lists)
{
    struct Case {
        const char *list;
        const char *host;
        bool match;
    } cases[] = {
        { "*.internal; api.test", "svc.internal", true },
        { "*.internal; api.test", "SVC.Internal", true },
        { "*.internal; api.test", "API.TEST", true },
        { "*.internal; api.test", "internal.example", false },
        { "*.internal; api.test", "api.test.example", false },
        { "*", "anything.example", true },
        { "**", "anything.example", true },
        { " , ;*", "x", true },
        { "api.*", "api.example", true },
        { "api.*", "www.api.example", false },
        { "*model*", "my.model.host", true },
        { "*model*", "my.mode.host", false },
        { "*.example.com,10.0.0.1", "10.0.0.1", true },
        // An embedded '*' never matches, not even its own text.
        { "a*b", "a*b", false },
        { "a*b", "axb", false },
        { "*a*b*", "xa*bx", false },
        { "***", "x", false },
        // A pattern longer than the host.
        { "*longer.than.host", "host", false },
        { "", "x", false },
        { "x", "", false },
        { nullptr, "x", false },
        { "x", nullptr, false },
        // Only ASCII letters fold.
        { "\xc3\x84pi", "\xc3\xa4pi", false },
    };
    for (const Case &c : cases) {
        // The null checks in the message matter because streaming a null char pointer is
        // undefined, and two rows pass NULL.
        EXPECT_EQ(povaProxyBypassMatch(c.list, c.host), c.match)
            << (c.list ? c.list : "(null)") << " / " << (c.host ? c.host : "(null)");
    }
}

namespace {

// The globals from here to gProvider are the parameters of viaProxy(), which receives nothing but
// the config. gCaPem also owns the text that sCaPem points to, so it must not change while a
// config refers to it.
std::string gCaPem;
int gProxyPort;
pova_proxy_kind gKind;
const char *gUser;
const char *gPassword;
const char *gBypass;
pova_provider gProvider;

// Runs while a Client is being created, so use(), gBypass and gProvider have to be set before
// that.
void viaProxy(pova_client_config &c)
{
    c.sCaPem = gCaPem.c_str();
    c.eProxyKind = gKind;
    c.sProxyHost = "127.0.0.1";
    c.uProxyPort = uint16_t(gProxyPort);
    c.sProxyUser = gUser;
    c.sProxyPass = gPassword;
    c.sProxyBypass = gBypass;
    c.eProvider = gProvider;
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestPki::get().ok());
        gCaPem = TestPki::get().caPem();
        // Credentials, bypass list and provider go back to their defaults for each test. Kind and
        // port do not, so a test calls use() before creating a client through viaProxy().
        gUser = gPassword = gBypass = nullptr;
        gProvider = POVA_PROVIDER_OPENAI_COMPAT;
    }
    // Omitted credentials are stored as NULL, so switching from SOCKS5 to CONNECT does not carry
    // the old user and password along. The bypass list and the provider are left as they are.
    void use(pova_proxy_kind kind, int port, const char *user = nullptr, const char *password = nullptr)
    {
        gKind = kind;
        gProxyPort = port;
        gUser = user;
        gPassword = password;
    }
};

// Tells a failed dial from a failed exchange: the error must come from the connect phase and no
// response may have begun.
void expectProxyFailure(Outcome &out, const char *what)
{
    EXPECT_EQ(out.result, POVA_RESULT_ERROR) << what;
    EXPECT_EQ(out.err.eCode, POVA_ERROR_NETWORK) << what << ": " << out.err.sMessage;
    EXPECT_STREQ(out.diag().sTransportError, "tls_connect") << what;
    EXPECT_STREQ(out.diag().sTransportPhase, "connect") << what;
    EXPECT_FALSE(out.diag().bResponseStarted) << what;
}

}  // namespace

TEST_F(ProxyTest, EveryDialectThroughBothProxyKinds)
{
    MockProvider mock(TestPki::get().serve("server"));
    // The argument is the port this proxy lets CONNECT reach, here the one the mock listens on.
    Tinyproxy tinyproxy(mock.port());
    Microsocks microsocks("pova", "s3cret");
    ASSERT_TRUE(tinyproxy.ok() && microsocks.ok());
    struct Dialect {
        pova_provider provider;
        const char *scenario;
    } dialects[] = {
        { POVA_PROVIDER_OPENAI_COMPAT, "chat" },
        { POVA_PROVIDER_OPENAI_RESPONSES, "fixture-responses_stream.sse" },
        { POVA_PROVIDER_ANTHROPIC, "fixture-messages_stream.sse/v1" },
    };
    // Counts requests across both loops, because the one mock records them all in sequence: 0 to 2
    // arrive through CONNECT and 3 to 5 through SOCKS5.
    int request = 0;
    for (int socks = 0; socks < 2; socks++) {
        if (socks)
            use(POVA_PROXY_SOCKS5, microsocks.port(), "pova", "s3cret");
        else
            use(POVA_PROXY_HTTP_CONNECT, tinyproxy.port());
        for (const Dialect &d : dialects) {
            // Set before the Client below, since viaProxy() copies it into the config at creation.
            gProvider = d.provider;
            Client client(httpsUrl(mock, d.scenario, "localhost"), viaProxy);
            ASSERT_NE(client.c, nullptr) << client.err.sMessage;
            Chat chat;
            Recorder events;
            pova_stream_callbacks cb = events.callbacks();
            Outcome out;
            run(client.c, &chat.r, out, &cb);
            SCOPED_TRACE(std::string(socks ? "socks5 " : "connect ") + d.scenario);
            ASSERT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage << " / " << out.diag().sTransportError;
            // Streamed text is demanded of the two OpenAI dialects; for the Anthropic fixture the
            // test accepts a stream without text.
            EXPECT_FALSE(events.text.empty() && d.provider != POVA_PROVIDER_ANTHROPIC);
            // TLS runs end to end: the server saw the real name.
            EXPECT_EQ(mock.recorded(request++, "sni"), "localhost");
        }
    }
}

TEST_F(ProxyTest, RefusingAndBrokenProxiesFailTheDial)
{
    MockProvider mock(TestPki::get().serve("server"));
    MockProvider junk({ "--garbage" });
    // Allows CONNECT to the port after the mock's, so a request for the mock itself is turned down
    // while the proxy is up and answering.
    Tinyproxy wrongPort(mock.port() + 1);
    // Demands a password, which lets one proxy serve two cases: wrong credentials and none at all.
    Microsocks microsocks("pova", "s3cret");
    ASSERT_TRUE(wrongPort.ok() && microsocks.ok());
    struct Case {
        const char *name;
        pova_proxy_kind kind;
        int port;
        const char *user;
        const char *password;
    } cases[] = {
        { "CONNECT to a port the proxy refuses", POVA_PROXY_HTTP_CONNECT, wrongPort.port(), nullptr, nullptr },
        { "SOCKS5 with a wrong password", POVA_PROXY_SOCKS5, microsocks.port(), "pova", "wrong" },
        { "SOCKS5 without credentials", POVA_PROXY_SOCKS5, microsocks.port(), nullptr, nullptr },
        { "CONNECT answered with junk", POVA_PROXY_HTTP_CONNECT, junk.port(), nullptr, nullptr },
        { "SOCKS5 answered with junk", POVA_PROXY_SOCKS5, junk.port(), nullptr, nullptr },
    };
    // The mock behind the proxies works, so each failure comes from the proxy step. What went
    // wrong differs, but the caller must see the same network error in the connect phase.
    for (const Case &c : cases) {
        use(c.kind, c.port, c.user, c.password);
        Client client(httpsUrl(mock, "json"), viaProxy);
        ASSERT_NE(client.c, nullptr) << client.err.sMessage;
        Chat chat(false);
        Outcome out;
        run(client.c, &chat.r, out);
        expectProxyFailure(out, c.name);
    }
}

TEST_F(ProxyTest, BypassedHostsAreDialledDirectly)
{
    MockProvider mock(TestPki::get().serve("server"));
    Tinyproxy wrongPort(mock.port() + 1);
    ASSERT_TRUE(wrongPort.ok());
    // One refusing proxy serves every case, and just the bypass list changes. A call that succeeds
    // must have gone around the proxy.
    use(POVA_PROXY_HTTP_CONNECT, wrongPort.port());
    // The refusing proxy proves which path each call took.
    struct Case {
        // "local*" matches localhost by its beginning. "local*host" has its star in the middle,
        // which never matches, so that call goes to the proxy and fails.
        const char *bypass;
        bool direct;
    } cases[] = { { "*.internal; LOCALHOST", true }, { "*", true }, { "local*", true },
                  { "*.internal", false }, { "local*host", false } };
    for (const Case &c : cases) {
        // Points into the case table, which outlives the client made in this round.
        gBypass = c.bypass;
        Client client(httpsUrl(mock, "json", "localhost"), viaProxy);
        ASSERT_NE(client.c, nullptr) << client.err.sMessage;
        Chat chat(false);
        Outcome out;
        run(client.c, &chat.r, out);
        if (c.direct) {
            EXPECT_EQ(out.result, POVA_RESULT_OK) << c.bypass << ": " << out.err.sMessage;
        } else {
            // The failure must be the proxy's refusal, not just any error, to prove that the host
            // was not bypassed.
            expectProxyFailure(out, c.bypass);
        }
    }
}

// Both configurations must be refused while the client is created, so no call is made and nothing
// has to listen at these addresses.
TEST_F(ProxyTest, ProxySettingsAreCheckedAtCreate)
{
    // Kept in a named string so that the pointer from c_str() in the table stays valid for the
    // whole test.
    static const std::string longHost(1100, 'h');
    struct Case {
        const char *name;
        const char *url;
        pova_proxy_kind kind;
        const char *host;
        const char *message;
    } cases[] = {
        { "plain http endpoint", "http://127.0.0.1:9/v1", POVA_PROXY_SOCKS5, "127.0.0.1",
          "outbound proxy requires an HTTPS base URL" },
        { "host longer than a proxy host may be", "https://127.0.0.1:9/v1", POVA_PROXY_HTTP_CONNECT,
          longHost.c_str(), "failed to create outbound proxy configuration" },
    };
    for (const Case &c : cases) {
        // The configuring lambda captures nothing, but it may use a variable with static storage.
        // This pointer is how it learns which case is running, so it must be set before the Client
        // is built.
        static const Case *current;
        current = &c;
        Client client(c.url, [](pova_client_config &config) {
            config.sCaPem = gCaPem.c_str();
            config.eProxyKind = current->kind;
            config.sProxyHost = current->host;
            config.uProxyPort = 1080;
            config.sProxyUser = "user";
            config.sProxyPass = "pass";
        });
        // A refused configuration leaves no client behind, and the reason is found in the error
        // record.
        EXPECT_EQ(client.c, nullptr) << c.name;
        EXPECT_EQ(client.err.eCode, POVA_ERROR_INVALID_ARGUMENT) << c.name;
        EXPECT_STREQ(client.err.sMessage, c.message) << c.name;
    }
}
