// The OAuth2 HTTP transport against python3 servers over TCP and TLS (a test
// CA made with openssl req): the URL rules, the request head as the server
// read it, fixed, chunked and close-delimited bodies with their failure
// modes, the body limit, time-outs, certificate and server-name checks, and
// the handle's life cycle.
#include "http_tuz_internal.h"
#include "plov/http_tuz_harness.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace http_tuz;

namespace {

// Checks the transport by sending real requests to live servers and comparing the copied outcome
// with an expected table or message. Two plain tests call the URL parser directly and need no
// network; the fixture tests share one engine and two servers, one with TLS and one without, and
// each fixture test makes its own handles. A handle borrows the shared engine unless a test asks
// for a private one, so it has to be cleaned up before the suite destroys that engine. Failures
// are matched by exact message text, which shows at which stage a request stopped, so rewording a
// message in the transport means changing it here.
constexpr const char *kUrlInvalid = "http transport URL is invalid or unsupported";

// Holds what is costly to start, an engine and two server processes, in static members so that the
// tests reuse them. The URL parser tests use another suite name and so do not start any of it.
class HttpTuz : public ::testing::Test {
protected:
    static Engine *engine;
    static Server *tls;
    static Server *tcp;
    // Runs once before the first test of the suite. The static pointers are null until then, so
    // they can be used inside test bodies but not in static initialisers.
    static void SetUpTestSuite()
    {
        engine = new Engine;
        tls = new Server("server");
        tcp = new Server;
    }
    // Deletes in the reverse order of creation. The Engine destructor expects its destroy call to
    // succeed, so a handle still alive at this point could turn up as a failure here rather than
    // in the test that leaked it.
    static void TearDownTestSuite()
    {
        delete tcp;
        delete tls;
        delete engine;
    }
};

Engine *HttpTuz::engine = nullptr;
Server *HttpTuz::tls = nullptr;
Server *HttpTuz::tcp = nullptr;

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Runs accepted URLs through the parser and compares each part, since the host takes three forms:
// the one to dial, the one to check the certificate against, and the one for the Host header.
TEST(HttpTuzUrl, SplitsHostPortAndTarget)
{
    // One URL with its expected parts. The strings are compared exactly, so letter case and
    // brackets count.
    struct Case {
        const char *url;
        bool tls;
        bool ip;
        uint16_t port;
        const char *dial, *verify, *host, *target;
    };
    // The rows fix the normal form. A default port is left out of the Host value: port 443 with
    // https gives "example.com", while 65535 gives "example.com:65535". A final dot stays in the
    // dialled and Host forms but is dropped from the name to verify. IPv6 brackets appear only in
    // the Host value, a missing path becomes "/", and a fragment is cut off. Percent escapes and
    // the case of the host are kept as written.
    const Case cases[] = {
        {"https://example.com", true, false, 443, "example.com", "example.com", "example.com", "/"},
        {"HTTPS://Example.COM/a", true, false, 443, "Example.COM", "Example.COM", "Example.COM", "/a"},
        {"https://example.com:443/x", true, false, 443, "example.com", "example.com", "example.com", "/x"},
        {"https://example.com:65535?q=1", true, false, 65535, "example.com", "example.com", "example.com:65535",
         "/?q=1"},
        {"https://example.com./t#frag", true, false, 443, "example.com.", "example.com", "example.com.", "/t"},
        {"https://10.1.2.3:8443/p", true, true, 8443, "10.1.2.3", "10.1.2.3", "10.1.2.3:8443", "/p"},
        {"https://[2001:db8::1]/p", true, true, 443, "2001:db8::1", "2001:db8::1", "[2001:db8::1]", "/p"},
        {"http://[::1]:8080/p", false, true, 8080, "::1", "::1", "[::1]:8080", "/p"},
        {"http://localhost/a%2Fb", false, false, 80, "localhost", "localhost", "localhost", "/a%2Fb"},
        {"HTTP://auth.LOCALHOST:81", false, false, 81, "auth.LOCALHOST", "auth.LOCALHOST", "auth.LOCALHOST:81",
         "/"},
        {"http://127.9.9.9", false, true, 80, "127.9.9.9", "127.9.9.9", "127.9.9.9", "/"},
        {"https://a_b-c.example/~x!$&'()*+,;=:@/?", true, false, 443, "a_b-c.example", "a_b-c.example",
         "a_b-c.example", "/~x!$&'()*+,;=:@/?"},
    };
    for (const Case &c : cases) {
        tuz::plov::http::Url u;
        // Stops the test on failure, because the fields compared below mean nothing unless the
        // parse succeeded.
        ASSERT_TRUE(tuz::plov::http::urlParse(c.url, &u)) << c.url;
        EXPECT_EQ(u.Tls, c.tls) << c.url;
        EXPECT_EQ(u.IpLiteral, c.ip) << c.url;
        EXPECT_EQ(u.Port, c.port) << c.url;
        EXPECT_STREQ(u.DialHost, c.dial) << c.url;
        EXPECT_STREQ(u.VerifyName, c.verify) << c.url;
        EXPECT_STREQ(u.HostValue, c.host) << c.url;
        EXPECT_STREQ(u.Target, c.target) << c.url;
    }
}

// Tests each limit from both sides: 1023 characters for the target and 255 for the host.
TEST(HttpTuzUrl, TargetLengthLimits)
{
    tuz::plov::http::Url u;
    // The slash counts towards the target: 1 + 1022 is 1023 and fits, while one more character
    // makes 1024 and is refused.
    EXPECT_TRUE(tuz::plov::http::urlParse(("https://h/" + repeat('a', 1022)).c_str(), &u));
    EXPECT_FALSE(tuz::plov::http::urlParse(("https://h/" + repeat('a', 1023)).c_str(), &u));
    // With no path the parser puts a "/" before the "?", so 1021 characters of query already give
    // 2 + 1021 = 1023. The inserted slash has to be counted in the limit.
    EXPECT_TRUE(tuz::plov::http::urlParse(("https://h?" + repeat('a', 1021)).c_str(), &u));
    EXPECT_EQ(strlen(u.Target), 1023u);
    EXPECT_FALSE(tuz::plov::http::urlParse(("https://h?" + repeat('a', 1022)).c_str(), &u));
    // Here the repeated letters are the host itself, with 255 accepted and 256 refused.
    EXPECT_TRUE(tuz::plov::http::urlParse(("https://" + repeat('a', 255)).c_str(), &u));
    EXPECT_FALSE(tuz::plov::http::urlParse(("https://" + repeat('a', 256)).c_str(), &u));
}

// Every URL has to fail with the URL message and the argument code. A connect failure would carry
// other text, so the match also shows that the request stopped at the parser.
TEST_F(HttpTuz, RefusesBadUrlsBeforeConnecting)
{
    Handle h(engine->engine);
    const std::string refused[] = {
        "https://localhost:0/",
        "https://localhost:65536/",
        "https://localhost:123456/",
        "https://localhost:/",
        "https://user:pw@localhost/",
        "https://@localhost/",
        "https://127.1/",
        "https://1.2/",
        "https://0x7f.0.0.1/",
        "https://1.0x2.3.4/",
        "https://0x.1/",
        "https://300.1.1.1/",
        "https://127.0.0.1./",
        "https://.example.com/",
        "https://example.com../",
        "https://exa mple.com/",
        "https://[::1/",
        "https://[]/",
        "https://[zz::1]/",
        "https://[::1]x/",
        "https://" + repeat('a', 256) + "/",
        "https:///path",
        "https://",
        "ftp://localhost/",
        "localhost/",
        "https://localhost/a b",
        "https://localhost/%zz",
        "https://localhost/%4",
        "https://localhost/ok#bad frag",
        "https://localhost/\x7f",
        "https://localhost?" + repeat('a', 1022),
        "http://example.com/",
        "http://10.0.0.1/",
        "http://[::2]/",
        "http://[::ffff:127.0.0.1]/",
        "http://localhost.example/",
        "http://xlocalhost/",
    };
    for (const std::string &url : refused) {
        Outcome o = request(&h.h, url);
        EXPECT_FALSE(o.ok) << url;
        EXPECT_EQ(o.message, kUrlInvalid) << url;
        EXPECT_EQ(o.code, PLOV_ERROR_ARGUMENT) << url;
        // The request helper presets the status to -1, so 0 here was written by the transport.
        EXPECT_EQ(o.status, 0) << url;
        EXPECT_FALSE(o.hasBody) << url;
    }
}

// Compares the server's JSON echo of the request as text, so order, spelling and the absence of
// further fields are all tested at once.
TEST_F(HttpTuz, SendsTheHeadFieldsInOrder)
{
    Handle h(engine->engine);
    std::string port = std::to_string(tls->port);
    Outcome get = request(&h.h, tls->url("https", "localhost", "/echo?x=1#frag"));
    ASSERT_TRUE(get.ok) << get.message;
    EXPECT_EQ(get.status, 200);
    // The target arrives with its query but without "#frag", which stays on the client side.
    EXPECT_NE(get.body.find("\"method\": \"GET\", \"target\": \"/echo?x=1\""), std::string::npos) << get.body;
    // The opening "[[" makes Host the first field and the closing "]]" makes Connection the last,
    // so any additional field would break the match.
    EXPECT_NE(get.body.find("\"headers\": [[\"Host\", \"localhost:" + port +
                            "\"], [\"User-Agent\", \"plov\"], [\"Accept\", \"application/json\"], "
                            "[\"Connection\", \"close\"]]"),
              std::string::npos)
        << get.body;

    Outcome post = request(&h.h, tls->url("https", "localhost", "/echo"), "POST", "grant_type=x&code=y%20z",
                           "Basic YTpi");
    ASSERT_TRUE(post.ok) << post.message;
    // Authorization and the two content fields follow the fixed four. The length is the body's
    // byte count as sent: "grant_type=x" is 12, "&" is 1 and "code=y%20z" is 10, together 23. The
    // escape counts as three bytes because the body is not decoded.
    EXPECT_NE(post.body.find("[[\"Host\", \"localhost:" + port +
                             "\"], [\"User-Agent\", \"plov\"], [\"Accept\", \"application/json\"], "
                             "[\"Connection\", \"close\"], [\"Authorization\", \"Basic YTpi\"], "
                             "[\"Content-Type\", \"application/x-www-form-urlencoded\"], "
                             "[\"Content-Length\", \"23\"]]"),
              std::string::npos)
        << post.body;
    EXPECT_NE(post.body.find("\"body\": \"grant_type=x&code=y%20z\""), std::string::npos) << post.body;

    // An empty Authorization sends none; a value that would break the head is refused.
    Outcome empty = request(&h.h, tls->url("https", "localhost", "/echo"), "GET", nullptr, "");
    ASSERT_TRUE(empty.ok) << empty.message;
    EXPECT_EQ(empty.body.find("Authorization"), std::string::npos);
    Outcome split = request(&h.h, tls->url("https", "localhost", "/echo"), "GET", nullptr, "a\r\nX-Evil: 1");
    EXPECT_FALSE(split.ok);
    EXPECT_EQ(split.code, PLOV_ERROR_ARGUMENT);
}

// Mixes framings with both transports and with name, IPv4 and IPv6 hosts. The https rows with
// addresses also need the test certificate to be accepted for those addresses.
TEST_F(HttpTuz, ReadsEveryBodyFraming)
{
    Handle h(engine->engine);
    struct Case {
        std::string url;
        const char *body;
    };
    const Case cases[] = {
        {tls->url("https", "localhost", "/chunked"), "{\"chunked\":true}"},
        {tls->url("https", "localhost", "/close"), "close-delimited body"},
        {tls->url("https", "127.0.0.1", "/close"), "close-delimited body"},
        {tls->url("https", "[::1]", "/close"), "close-delimited body"},
        {tcp->url("http", "127.0.0.1", "/close"), "close-delimited body"},
        {tcp->url("http", "localhost", "/chunked"), "{\"chunked\":true}"},
        {tcp->url("http", "[::1]", "/status/400"), "{\"error\":\"invalid_grant\"}"},
    };
    for (const Case &c : cases) {
        Outcome o = request(&h.h, c.url);
        ASSERT_TRUE(o.ok) << c.url << ": " << o.message;
        EXPECT_EQ(o.body, c.body) << c.url;
    }
    // A 400 or 503 answer is still a completed exchange: the loop above asserts ok for the 400 and
    // reads its body. Callers have to look at the status to tell such answers from a 200.
    EXPECT_EQ(request(&h.h, tcp->url("http", "[::1]", "/status/400")).status, 400);
    EXPECT_EQ(request(&h.h, tls->url("https", "localhost", "/status/503")).status, 503);
}

// A partial body must not reach the caller: each failure gives false, a null body and status 0,
// even where the head had already been read.
TEST_F(HttpTuz, CutOffOrInvalidBodiesReturnNothing)
{
    // The limit is in microseconds, so this is three seconds. No list below contains a time-out
    // message, so a case that merely runs out of time fails the test.
    Handle h(engine->engine, 3000000);
    // A case may list several messages, because a reset can be noticed while reading either the
    // head or the body.
    struct Case {
        std::string url;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        // No close_notify: the end of a close-delimited body is not proven.
        {tls->url("https", "localhost", "/close-dirty"), {"http transport response body read failed"}},
        // A reset rather than an orderly end.
        {tcp->url("http", "127.0.0.1", "/close-dirty"),
         {"http transport response body read failed", "http transport response head read failed"}},
        {tls->url("https", "localhost", "/size/1048577"), {"http transport response body invalid"}},
        {tls->url("https", "localhost", "/cut/head"), {"http transport response head truncated"}},
        {tcp->url("http", "localhost", "/cut/head"), {"http transport response head truncated"}},
        {tls->url("https", "localhost", "/garbage"), {"http transport response head invalid"}},
        // The reader itself knows these bodies are short.
        {tls->url("https", "localhost", "/cut/fixed"), {"http transport response body invalid"}},
        {tcp->url("http", "localhost", "/cut/chunked"), {"http transport response body invalid"}},
        {tcp->url("http", "localhost", "/nul"), {"http transport response body invalid"}},
    };
    for (const Case &c : cases) {
        Outcome o = request(&h.h, c.url);
        EXPECT_FALSE(o.ok) << c.url;
        // Checks for a null pointer, which differs from an empty body.
        EXPECT_FALSE(o.hasBody) << c.url;
        EXPECT_EQ(o.status, 0) << c.url;
        EXPECT_EQ(o.code, PLOV_ERROR_NETWORK) << c.url << ": " << o.message;
        EXPECT_EQ(o.domain, "tuz.oauth2");
        EXPECT_TRUE(std::find(c.messages.begin(), c.messages.end(), o.message) != c.messages.end())
            << c.url << ": " << o.message;
    }
    // The largest body allowed, 1048576 bytes, arrives whole; the table above has the refusal at
    // one byte more.
    Outcome full = request(&h.h, tls->url("https", "localhost", "/size/1048576"));
    ASSERT_TRUE(full.ok) << full.message;
    EXPECT_EQ(full.body, repeat('a', 1048576));
}

// The server accepts the request but does not answer, so the 0.3 second limit has to expire while
// the transport waits for the head, over TLS and over plain TCP.
TEST_F(HttpTuz, SilentServerEndsInHeadTimeout)
{
    Handle h(engine->engine, 300000);
    // The pointer comparison picks the scheme that fits the server, as an https request to the
    // plain one would fail at connecting instead.
    for (const Server *s : {tls, tcp}) {
        Outcome o = request(&h.h, s->url(s == tls ? "https" : "http", "127.0.0.1", "/silent"), "POST", "a=b");
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.message, "http transport response head timeout");
        EXPECT_EQ(o.status, 0);
    }
}

// Covers the name sent in the handshake and then the refusal of servers whose certificates do not
// pass for localhost.
TEST_F(HttpTuz, VerifiesTheServerAndSendsNoNameForAddresses)
{
    Handle h(engine->engine, 2000000);
    // The server name as the server saw it: the host without its final dot,
    // and nothing for an address.
    const std::pair<std::string, const char *> sni[] = {
        {tls->url("https", "localhost", "/echo"), "\"sni\": \"localhost\""},
        {tls->url("https", "localhost.", "/echo"), "\"sni\": \"localhost\""},
        {tls->url("https", "127.0.0.1", "/echo"), "\"sni\": null"},
        {tls->url("https", "[::1]", "/echo"), "\"sni\": null"},
    };
    for (const auto &[url, want] : sni) {
        Outcome o = request(&h.h, url);
        ASSERT_TRUE(o.ok) << url << ": " << o.message;
        EXPECT_NE(o.body.find(want), std::string::npos) << url << ": " << o.body;
    }

    // These two servers run beside the shared ones and differ from the TLS one only in the
    // certificate presented. Verification is part of connecting, so a rejected certificate gives
    // the connect message and not one about the response.
    Server other("other"), rogue("rogue");
    for (const Server *s : {&other, &rogue}) {
        Outcome o = request(&h.h, s->url("https", "localhost", "/echo"));
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.message, "http transport connect failed");
        EXPECT_EQ(o.code, PLOV_ERROR_NETWORK);
    }
    // The system store does not know the test CA.
    Handle system(engine->engine, 10000000, "");
    EXPECT_EQ(request(&system.h, tls->url("https", "localhost", "/echo")).message, "http transport connect failed");
    // Plain TCP where TLS is expected fails to connect too.
    EXPECT_EQ(request(&h.h, tcp->url("https", "localhost", "/echo")).message, "http transport connect failed");
}

// 65535 is the highest port the parser accepts, so the URL passes and the failure comes from the
// connection attempt.
TEST_F(HttpTuz, NothingListeningFailsToConnect)
{
    Handle h(engine->engine, 2000000);
    Outcome o = request(&h.h, "https://127.0.0.1:65535/");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.message, "http transport connect failed");
}

// Takes one handle through failed init, init, cleanup and init again, so the order of the blocks
// matters: each starts from the state the one before it left.
TEST_F(HttpTuz, LifeCycle)
{
    // Arguments and state.
    char *body = nullptr;
    // Starts at 7 so that the 0 expected below must have been written by a refused call.
    int32 status = 7;
    plovhttptuz zero = {};
    EXPECT_FALSE(plovHttpTuz("GET", "https://localhost/", nullptr, nullptr, &body, &status, nullptr));
    // Called with no result of its own, outcomeOf just copies the current error and clears it, so
    // that the next check cannot see an old one.
    EXPECT_EQ(outcomeOf(false, nullptr, 0).message, "http transport: null argument");
    EXPECT_FALSE(plovHttpTuz(nullptr, "https://localhost/", nullptr, nullptr, &body, &status, &zero));
    EXPECT_EQ(outcomeOf(false, nullptr, 0).code, PLOV_ERROR_ARGUMENT);
    EXPECT_FALSE(plovHttpTuz("GET", "https://localhost/", nullptr, nullptr, &body, &status, &zero));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(outcomeOf(false, nullptr, 0).message, "http transport is not initialized or has been cleaned up");

    // A bundle without certificates fails Init with the cause kept.
    plovhttptuz h = {};
    EXPECT_FALSE(plovHttpTuzInit(&h, engine->engine, "not a certificate", 0));
    // The error is read through this pointer before tuzClearError, since the pointer should not be
    // used once the error is cleared.
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(tuzErrorMessage(e), "http transport init failed");
    EXPECT_EQ(tuzErrorKind(e), XERR_STATE);
    tuzClearError();
    // A failed init leaves no resolver or verifier behind, which lets the same handle be
    // initialised again below without a cleanup.
    EXPECT_EQ(h.pResolver, nullptr);
    EXPECT_EQ(h.pVerifier, nullptr);

    // Default time-out; cleanup twice; requests after it are refused; the
    // handle initialises again, here with a private engine.
    ASSERT_TRUE(plovHttpTuzInit(&h, engine->engine, pem("ca").c_str(), 0));
    // A time-out of 0 selects the default, 15000000 microseconds or 15 seconds.
    EXPECT_EQ(h.TimeoutUs, 15000000u);
    EXPECT_FALSE(h.OwnsEngine);
    EXPECT_TRUE(plovHttpTuzCleanup(&h));
    EXPECT_TRUE(plovHttpTuzUnit(&h));
    EXPECT_TRUE(plovHttpTuzCleanup(nullptr));
    EXPECT_EQ(request(&h, tls->url("https", "localhost", "/echo")).message,
              "http transport is not initialized or has been cleaned up");
    // The handle only borrowed this engine, so its cleanup must leave it running for the other
    // tests.
    EXPECT_EQ(tuzNetEngineState(engine->engine), XNET_ENGINE_RUNNING);

    // A null engine makes the handle create and own one, which its cleanup then has to destroy as
    // well.
    ASSERT_TRUE(plovHttpTuzInit(&h, nullptr, pem("ca").c_str(), 5000000));
    EXPECT_TRUE(h.OwnsEngine);
    Outcome o = request(&h, tls->url("https", "localhost", "/chunked"));
    EXPECT_TRUE(o.ok) << o.message;
    // Cleanup keeps an error that was current before it.
    tuzSetErrorInfo(XERR_IO, "test", 42, "earlier");
    EXPECT_TRUE(plovHttpTuzCleanup(&h));
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "earlier");
    tuzClearError();
    // The pointer is cleared once the private engine is gone, so the handle no longer refers to
    // it.
    EXPECT_EQ(h.pEngine, nullptr);

    // Create returns an allocated handle that is already initialised; Destroy is its counterpart
    // and also accepts null.
    plovhttptuz *created = plovHttpTuzCreate(nullptr, pem("ca").c_str(), 5000000);
    ASSERT_NE(created, nullptr);
    EXPECT_TRUE(request(created, tls->url("https", "localhost", "/close")).ok);
    plovHttpTuzDestroy(created);
    plovHttpTuzDestroy(nullptr);
    // The bundle has the right frame lines but no valid certificate inside. Create reports this
    // with a null result and leaves the error current for the caller, as the next check shows.
    EXPECT_EQ(plovHttpTuzCreate(engine->engine, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 0),
              nullptr);
    EXPECT_EQ(outcomeOf(false, nullptr, 0).message, "http transport init failed");
}

} // namespace
