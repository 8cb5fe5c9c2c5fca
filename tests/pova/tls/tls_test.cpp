// The model client over https against the python3 ssl mock: every dialect
// streams with a private CA, IP literals are verified as addresses without
// SNI, the four kinds of trust, and certificates for another name or from
// another CA failing the TLS stage.
#include "pova/tls/tls_peers.h"

using namespace povatest;

namespace {

std::string gCaPem;

void withCa(pova_client_config &config) { config.sCaPem = gCaPem.c_str(); }

void responsesWithCa(pova_client_config &config)
{
    withCa(config);
    config.eProvider = POVA_PROVIDER_OPENAI_RESPONSES;
}

void messagesWithCa(pova_client_config &config)
{
    withCa(config);
    config.eProvider = POVA_PROVIDER_ANTHROPIC;
    config.sApiKey = "ak-tls";
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestPki::get().ok()) << "openssl could not make the test PKI";
        gCaPem = TestPki::get().caPem();
    }
};

}  // namespace

TEST_F(TlsTest, EveryDialectStreamsOverHttps)
{
    struct Case {
        const char *scenario;
        void (*adjust)(pova_client_config &);
        const char *text;
    } cases[] = {
        { "chat", withCa, "Hello, world" },
        { "fixture-responses_stream.sse", responsesWithCa, "Hi there" },
        { "fixture-messages_stream.sse/v1", messagesWithCa, nullptr },
    };
    MockProvider mock(TestPki::get().serve("server"));
    for (const Case &c : cases) {
        Client client(httpsUrl(mock, c.scenario, "localhost"), c.adjust);
        ASSERT_NE(client.c, nullptr) << client.err.sMessage;
        Chat request;
        Recorder events;
        pova_stream_callbacks cb = events.callbacks();
        Outcome out;
        run(client.c, &request.r, out, &cb);
        ASSERT_EQ(out.result, POVA_RESULT_OK) << c.scenario << ": " << out.err.sMessage << " / "
                                              << out.diag().sTransportError;
        if (c.text) {
            EXPECT_EQ(events.text, c.text) << c.scenario;
        }
        EXPECT_FALSE(events.kinds.empty()) << c.scenario;
        EXPECT_GT(out.diag().uResponseBodyBytes, 0u) << c.scenario;
    }
    std::string head = mock.head(2);
    EXPECT_NE(head.find("x-api-key: ak-tls\r\n"), std::string::npos) << head;
    EXPECT_EQ(mock.recorded(0, "sni"), "localhost");
}

TEST_F(TlsTest, IpLiteralsAreVerifiedAsAddressesWithoutSni)
{
    struct Case {
        const char *bind;
        const char *host;
    } cases[] = { { nullptr, "127.0.0.1" }, { "::1", "[::1]" } };
    for (const Case &c : cases) {
        MockProvider mock(TestPki::get().serve("server", c.bind));
        Client client(httpsUrl(mock, "json", c.host), withCa);
        ASSERT_NE(client.c, nullptr) << client.err.sMessage;
        Chat request(false);
        Outcome out;
        run(client.c, &request.r, out);
        ASSERT_EQ(out.result, POVA_RESULT_OK) << c.host << ": " << out.err.sMessage;
        EXPECT_STREQ(out.response->sContent, "whole");
        EXPECT_EQ(mock.recorded(0, "sni"), "-") << c.host;
    }
}

TEST_F(TlsTest, WrongCertificatesFailTheTlsStage)
{
    static std::string otherCa;
    otherCa = TestPki::get().otherCaPem();
    struct Case {
        const char *leaf;
        const char *host;
        void (*adjust)(pova_client_config &);
    } cases[] = {
        // Names another host only: neither the literal nor a DNS name matches.
        { "othername", "127.0.0.1", withCa },
        { "othername", "localhost", withCa },
        // Signed by a CA the client does not trust.
        { "otherca", "localhost", withCa },
        // The right leaf, but the client trusts only the other CA.
        { "server", "127.0.0.1", [](pova_client_config &c) { c.sCaPem = otherCa.c_str(); } },
        // The system store knows no test CA.
        { "server", "localhost", nullptr },
    };
    for (const Case &c : cases) {
        MockProvider mock(TestPki::get().serve(c.leaf));
        Client client(httpsUrl(mock, "json", c.host), c.adjust);
        ASSERT_NE(client.c, nullptr) << client.err.sMessage;
        Chat request(false);
        Outcome out;
        run(client.c, &request.r, out);
        SCOPED_TRACE(std::string(c.leaf) + " at " + c.host);
        EXPECT_EQ(out.result, POVA_RESULT_ERROR);
        EXPECT_EQ(out.err.eCode, POVA_ERROR_NETWORK) << out.err.sMessage;
        EXPECT_STREQ(out.diag().sTransportError, "tls_connect");
        EXPECT_STREQ(out.diag().sTransportPhase, "connect");
        EXPECT_EQ(out.err.tCause.eDomain, POVA_ERROR_DOMAIN_TRANSPORT);
        EXPECT_EQ(out.err.tCause.eStage, POVA_ERROR_STAGE_TLS);
        EXPECT_FALSE(out.diag().bResponseStarted);
    }
}

TEST_F(TlsTest, TrustComesFromTheStoreThePemOrNothing)
{
    xx509store *store = tuzX509StoreCreate();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(tuzX509StoreAddPem(store, gCaPem.data(), gCaPem.size(), nullptr));
    static xx509store *gStore;
    gStore = store;
    static std::string otherCa;
    otherCa = TestPki::get().otherCaPem();
    struct Case {
        const char *name;
        const char *leaf;
        void (*adjust)(pova_client_config &);
    } cases[] = {
        { "borrowed store", "server", [](pova_client_config &c) { c.pX509Store = gStore; } },
        { "borrowed store wins over the PEM", "server",
          [](pova_client_config &c) {
              c.pX509Store = gStore;
              c.sCaPem = otherCa.c_str();
          } },
        { "PEM", "server", withCa },
        { "no verification accepts any chain", "otherca", [](pova_client_config &c) { c.bVerifyPeer = false; } },
    };
    for (const Case &c : cases) {
        MockProvider mock(TestPki::get().serve(c.leaf));
        Client client(httpsUrl(mock, "json", "localhost"), c.adjust);
        ASSERT_NE(client.c, nullptr) << c.name << ": " << client.err.sMessage;
        Chat request(false);
        Outcome out;
        run(client.c, &request.r, out);
        EXPECT_EQ(out.result, POVA_RESULT_OK) << c.name << ": " << out.err.sMessage;
    }
    // The client copied the store: it may go before the client's calls end.
    tuzX509StoreFree(store);
}

TEST_F(TlsTest, LargeBodiesGoOutInPieces)
{
    MockProvider mock(TestPki::get().serve("server"));
    Client client(httpsUrl(mock, "json"), withCa);
    ASSERT_NE(client.c, nullptr) << client.err.sMessage;
    Request request;
    std::string text(300000, 'q');
    ASSERT_TRUE(povaRequestAddTextMessage(&request.r, POVA_ROLE_USER, text.c_str()));
    Outcome out;
    run(client.c, &request.r, out);
    ASSERT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage;
    EXPECT_NE(mock.body(0).find(text), std::string::npos);
    EXPECT_EQ(out.diag().uRequestBytes, mock.head(0).size() + 2 + mock.body(0).size());
}

TEST_F(TlsTest, AllocationFailuresInTheSecureSetUpLeaveNothingBehind)
{
    xnetengineconfig engineConfig;
    tuzNetEngineConfigInit(&engineConfig);
    engineConfig.Workers = 1;
    xnetengine *engine = tuzNetEngineCreate(&engineConfig);
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(tuzNetEngineStart(engine));
    pova_client_config config;
    povaClientConfigInit(&config);
    config.sBaseUrl = "https://127.0.0.1:9/v1";
    config.sModel = "m";
    config.sApiKey = "sk-secret";
    config.sCaPem = gCaPem.c_str();
    config.eProxyKind = POVA_PROXY_SOCKS5;
    config.sProxyHost = "127.0.0.1";
    config.uProxyPort = 1080;
    config.sProxyUser = "user";
    config.sProxyPass = "pass";
    config.sProxyBypass = "*.internal";
    config.pNetEngine = engine;
    pova_error err;
    // One full creation first: what the runtime and the worker create on
    // first use must not count against the sweep's first run.
    povaClientDestroy(povaClientCreate(&config, &err));
    size_t failures = sweepAllocations([&] {
        pova_client *client = povaClientCreate(&config, &err);
        EXPECT_TRUE(client || err.eCode == POVA_ERROR_OUT_OF_MEMORY || err.eCode == POVA_ERROR_NETWORK)
            << err.sMessage;
        povaClientDestroy(client);
    });
    EXPECT_GT(failures, 8u);
    tuzNetEngineStop(engine);
    tuzNetEngineDestroy(engine);
}
