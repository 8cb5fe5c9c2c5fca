// Model clients without traffic: configuration defaults and clamps, the
// refusals of creation, endpoint and authority parsing, the profile seal and
// the request body a client builds.
#include "pova/client/client_mock.h"

#include "client_internal.h"

#include <tuz/memory.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace povatest;

namespace {

pova_model_profile testProfile(pova_provider provider = POVA_PROVIDER_OPENAI_COMPAT)
{
    pova_model_profile p;
    povaModelProfileInit(&p);
    p.sId = "test-profile";
    p.sModel = "mock-model";
    p.eProvider = provider;
    p.uCapabilities = 0xFFF; // every capability, both chat-completions bits included
    p.uContextWindowTokens = 200000;
    p.uMaxInputTokens = 100000;
    p.uMaxOutputTokens = 32000;
    return p;
}

TEST(ClientTest, ConfigInitWritesTheDefaults)
{
    pova_client_config c;
    memset(&c, 0x5a, sizeof c);
    povaClientConfigInit(&c);
    EXPECT_EQ(c.sReasoningEffort, nullptr) << "the dialect's default";
    EXPECT_STREQ(c.sUserAgent, "pova/3.0");
    EXPECT_EQ(c.uMaxOutputTokens, 65536u);
    EXPECT_EQ(c.uTimeoutMs, 1800000u);
    EXPECT_EQ(c.uIdleTimeoutMs, 300000u);
    EXPECT_EQ(c.uMaxAttempts, 3u);
    EXPECT_EQ(c.uRetryBaseDelayMs, 250u);
    EXPECT_EQ(c.uRetryMaxDelayMs, 30000u);
    EXPECT_EQ(c.uMaxIdleConnections, 4u);
    EXPECT_TRUE(c.bVerifyPeer);
    EXPECT_EQ(c.eProvider, POVA_PROVIDER_OPENAI_COMPAT);
    EXPECT_EQ(c.uMaxHttpHeadBytes, 65536u);
    EXPECT_EQ(c.uMaxResponseBodyBytes, 67108864u);
    EXPECT_EQ(c.uMaxSseLineBytes, 1048576u);
    EXPECT_EQ(c.uMaxSseEventBytes, 16777216u);
    EXPECT_EQ(c.sBaseUrl, nullptr);
    EXPECT_EQ(c.pNetEngine, nullptr);
    EXPECT_EQ(c.eProxyKind, POVA_PROXY_NONE);
    povaClientConfigInit(nullptr);
}

TEST(ClientTest, CreationRefusesBadSettings)
{
    static const pova_model_profile invalid = [] {
        pova_model_profile p = testProfile();
        p.sId = "";
        return p;
    }();
    static const pova_model_profile profile = testProfile();
    struct Case {
        const char *name;
        void (*adjust)(pova_client_config &);
        pova_error_code code;
        const char *message;
    } cases[] = {
        { "unknown provider", [](pova_client_config &c) { c.eProvider = pova_provider(9); },
          POVA_ERROR_INVALID_ARGUMENT, "provider has no wire dialect in this build" },
        { "no base URL", [](pova_client_config &c) { c.sBaseUrl = ""; }, POVA_ERROR_INVALID_ARGUMENT,
          "base URL and model are required" },
        { "no model", [](pova_client_config &c) { c.sModel = nullptr; }, POVA_ERROR_INVALID_ARGUMENT,
          "base URL and model are required" },
        { "SSE line above its ceiling", [](pova_client_config &c) { c.uMaxSseLineBytes = 2000000; },
          POVA_ERROR_INVALID_ARGUMENT, "parser limit exceeds the library hard ceiling" },
        { "head above its ceiling", [](pova_client_config &c) { c.uMaxHttpHeadBytes = 65537; },
          POVA_ERROR_INVALID_ARGUMENT, "parser limit exceeds the library hard ceiling" },
        { "proxy user without a kind", [](pova_client_config &c) { c.sProxyUser = "u"; },
          POVA_ERROR_INVALID_ARGUMENT, "proxy kind, host, and port must be configured together" },
        { "complete proxy over http",
          [](pova_client_config &c) {
              c.eProxyKind = POVA_PROXY_HTTP_CONNECT;
              c.sProxyHost = "proxy.test";
              c.uProxyPort = 3128;
          },
          POVA_ERROR_INVALID_ARGUMENT, "outbound proxy requires an HTTPS base URL" },
        { "CA PEM without a certificate",
          [](pova_client_config &c) {
              c.sBaseUrl = "https://api.test/v1";
              c.sCaPem = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
          },
          POVA_ERROR_NETWORK, "failed to load the configured CA PEM trust store" },
        { "CA PEM that is no PEM",
          [](pova_client_config &c) {
              c.sBaseUrl = "https://api.test/v1";
              c.sCaPem = "garbage";
          },
          POVA_ERROR_NETWORK, "failed to load the configured CA PEM trust store" },
        { "other scheme", [](pova_client_config &c) { c.sBaseUrl = "ftp://api.test"; },
          POVA_ERROR_INVALID_ARGUMENT, "base URL must use http or https" },
        { "user part", [](pova_client_config &c) { c.sBaseUrl = "http://user@127.0.0.1/v1"; },
          POVA_ERROR_INVALID_ARGUMENT, "base URL contains an invalid authority or fragment" },
        { "fragment", [](pova_client_config &c) { c.sBaseUrl = "http://127.0.0.1/v1#x"; },
          POVA_ERROR_INVALID_ARGUMENT, "base URL contains an invalid authority or fragment" },
        { "empty authority", [](pova_client_config &c) { c.sBaseUrl = "http:///v1"; },
          POVA_ERROR_INVALID_ARGUMENT, "base URL contains an invalid authority or fragment" },
        { "port 0", [](pova_client_config &c) { c.sBaseUrl = "http://127.0.0.1:0/v1"; },
          POVA_ERROR_INVALID_ARGUMENT, "base URL contains an invalid host or port" },
        { "port 70000", [](pova_client_config &c) { c.sBaseUrl = "http://127.0.0.1:70000/v1"; },
          POVA_ERROR_INVALID_ARGUMENT, "base URL contains an invalid host or port" },
        { "empty host", [](pova_client_config &c) { c.sBaseUrl = "http://:80/v1"; },
          POVA_ERROR_INVALID_ARGUMENT, "base URL contains an invalid host or port" },
        { "open bracket", [](pova_client_config &c) { c.sBaseUrl = "http://[::1/v1"; },
          POVA_ERROR_INVALID_ARGUMENT, "base URL contains an invalid host or port" },
        { "empty brackets", [](pova_client_config &c) { c.sBaseUrl = "http://[]:80/v1"; },
          POVA_ERROR_INVALID_ARGUMENT, "base URL contains an invalid host or port" },
        { "key in clear text to a remote host",
          [](pova_client_config &c) {
              c.sBaseUrl = "http://192.0.2.1/v1";
              c.sApiKey = "sk-secret";
          },
          POVA_ERROR_INVALID_ARGUMENT, "API key requires an https base URL unless the host is loopback" },
        { "invalid profile", [](pova_client_config &c) { c.pModelProfile = &invalid; }, POVA_ERROR_INVALID_ARGUMENT,
          nullptr },
        { "model other than the profile's",
          [](pova_client_config &c) {
              c.pModelProfile = &profile;
              c.sModel = "other";
          },
          POVA_ERROR_INVALID_ARGUMENT, "client model does not match the model profile" },
        { "output above the profile's",
          [](pova_client_config &c) {
              c.pModelProfile = &profile;
              c.uMaxOutputTokens = 64000;
          },
          POVA_ERROR_INVALID_ARGUMENT, "client output limit exceeds the model profile" },
    };
    for (const Case &c : cases) {
        size_t live = liveBlocks();
        Client client("http://127.0.0.1:8080/v1", c.adjust);
        EXPECT_EQ(client.c, nullptr) << c.name;
        EXPECT_EQ(client.err.eCode, c.code) << c.name << ": " << client.err.sMessage;
        if (c.message) {
            EXPECT_STREQ(client.err.sMessage, c.message) << c.name;
        }
        EXPECT_EQ(liveBlocks(), live) << c.name;
    }
}

TEST(ClientTest, ParsesTheEndpoint)
{
    struct Case {
        const char *base;
        pova_provider provider;
        const char *host, *authority, *target;
        uint16_t port;
    } cases[] = {
        { "http://[::1]:8443/v1", POVA_PROVIDER_OPENAI_COMPAT, "::1", "[::1]:8443", "/v1/chat/completions", 8443 },
        { "http://localhost/v1///", POVA_PROVIDER_GLM, "localhost", "localhost", "/v1/chat/completions", 80 },
        { "http://127.0.0.1:9/custom/chat/completions?x=1", POVA_PROVIDER_OPENAI_COMPAT, "127.0.0.1", "127.0.0.1:9",
          "/custom/chat/completions?x=1", 9 },
        { "http://127.0.0.1:9", POVA_PROVIDER_OPENAI_COMPAT, "127.0.0.1", "127.0.0.1:9", "/chat/completions", 9 },
        { "http://127.0.0.1:9/v1", POVA_PROVIDER_ANTHROPIC, "127.0.0.1", "127.0.0.1:9", "/v1/messages", 9 },
        { "http://127.0.0.1:9/api/", POVA_PROVIDER_OPENAI_RESPONSES, "127.0.0.1", "127.0.0.1:9", "/api/responses", 9 },
    };
    for (const Case &c : cases) {
        static pova_provider provider;
        provider = c.provider;
        Client client(c.base, [](pova_client_config &cfg) { cfg.eProvider = provider; });
        ASSERT_NE(client.c, nullptr) << c.base << ": " << client.err.sMessage;
        const pova::ClientTransport &t = client.c->transport;
        EXPECT_STREQ(t.host, c.host) << c.base;
        EXPECT_STREQ(t.authority, c.authority) << c.base;
        EXPECT_STREQ(t.target, c.target) << c.base;
        EXPECT_EQ(t.port, c.port) << c.base;
        EXPECT_FALSE(t.tls);
    }
}

TEST(ClientTest, ClampsItsNumbers)
{
    struct Case {
        uint32_t attempts, idle, expectAttempts, expectIdle;
    } cases[] = { { 0, 0, 1, 4 }, { 20, 9, 8, 8 }, { 5, 2, 5, 2 } };
    for (const Case &c : cases) {
        static Case current;
        current = c;
        Client client("http://127.0.0.1:9", [](pova_client_config &cfg) {
            cfg.uMaxAttempts = current.attempts;
            cfg.uMaxIdleConnections = current.idle;
            cfg.uMaxSseLineBytes = 0;
        });
        ASSERT_NE(client.c, nullptr);
        EXPECT_EQ(client.c->maxAttempts, c.expectAttempts);
        EXPECT_EQ(client.c->maxIdleConnections, c.expectIdle);
        EXPECT_EQ(client.c->limits.sseLineBytes, 1048576u) << "a zero limit takes its default";
    }
}

TEST(ClientTest, DefaultRequestsAskForTheDefaultCapAndEffort)
{
    Client client("http://127.0.0.1:9", [](pova_client_config &c) {
        c.sModel = "m";
        c.sApiKey = "sk-local";
    });
    ASSERT_NE(client.c, nullptr) << client.err.sMessage;
    Chat chat(false);
    pova_error err;
    char *body = povaClientBuildRequestJson(client.c, &chat.r, &err);
    ASSERT_NE(body, nullptr) << err.sMessage;
    std::string text = body;
    povaFree(body);
    EXPECT_NE(text.find("\"max_tokens\":65536"), std::string::npos) << text;
    EXPECT_EQ(text.find("reasoning"), std::string::npos) << "no effort unless the caller sets one: " << text;
    EXPECT_EQ(text.find("sk-local"), std::string::npos) << "no credential in the body";
    EXPECT_EQ(povaClientBuildRequestJson(client.c, nullptr, &err), nullptr);
    EXPECT_STREQ(err.sMessage, "client and request are required");
}

// Each dialect's default effort, and a caller's value checked against the
// values of the dialects whose bodies carry it, at creation and per request.
TEST(ClientTest, ReasoningEffortDefaultsAndDocumentedValues)
{
    struct Case {
        pova_provider provider;
        const char *config;  // the client's effort (NULL: unset)
        const char *request; // the request's effort (NULL: unset)
        const char *sent;    // the body's effort member, "" for none
        const char *refusal; // the refusal, at creation or build
    };
    const Case cases[] = {
        {POVA_PROVIDER_OPENAI_COMPAT, nullptr, nullptr, "", nullptr},
        {POVA_PROVIDER_OPENAI_RESPONSES, nullptr, nullptr, "", nullptr},
        {POVA_PROVIDER_GLM, nullptr, nullptr, "\"thinking\":{\"type\":\"enabled\",\"clear_thinking\":false}", nullptr},
        {POVA_PROVIDER_GLM, "off", nullptr, "", nullptr},
        {POVA_PROVIDER_GLM, "max", nullptr, "\"thinking\":{\"type\":\"enabled\"", nullptr},
        {POVA_PROVIDER_ANTHROPIC, "max", nullptr, "", nullptr},
        {POVA_PROVIDER_OPENAI_COMPAT, "low", nullptr, "\"reasoning_effort\":\"low\"", nullptr},
        {POVA_PROVIDER_OPENAI_COMPAT, "low", "xhigh", "\"reasoning_effort\":\"xhigh\"", nullptr},
        {POVA_PROVIDER_OPENAI_COMPAT, "low", "off", "", nullptr},
        {POVA_PROVIDER_OPENAI_RESPONSES, "none", nullptr, "\"reasoning\":{\"effort\":\"none\"}", nullptr},
        {POVA_PROVIDER_OPENAI_COMPAT, "max", nullptr, "",
         "reasoning effort \"max\" is not a value of the completions dialect (none, minimal, low, medium, high, "
         "xhigh, or off to send none)"},
        {POVA_PROVIDER_OPENAI_RESPONSES, nullptr, "High", "",
         "reasoning effort \"High\" is not a value of the responses dialect (none, minimal, low, medium, high, "
         "xhigh, or off to send none)"},
    };
    for (const Case &tc : cases) {
        const std::string label = std::to_string(tc.provider) + " " + (tc.config ? tc.config : "unset") + "/" +
                                  (tc.request ? tc.request : "unset");
        pova_client_config config;
        povaClientConfigInit(&config);
        config.sBaseUrl = "http://127.0.0.1:9";
        config.sModel = "m";
        config.eProvider = tc.provider;
        config.sReasoningEffort = tc.config;
        pova_error err;
        pova_client *client = povaClientCreate(&config, &err);
        if (!client) {
            EXPECT_EQ(err.eCode, POVA_ERROR_INVALID_ARGUMENT) << label;
            EXPECT_STREQ(err.sMessage, tc.refusal) << label;
            EXPECT_TRUE(tc.refusal && !tc.request) << label << ": " << err.sMessage;
            continue;
        }
        Chat chat(false);
        if (tc.request)
            povaRequestSetReasoningEffort(&chat.r, tc.request);
        char *body = povaClientBuildRequestJson(client, &chat.r, &err);
        povaClientDestroy(client);
        if (tc.refusal) {
            EXPECT_EQ(body, nullptr) << label;
            EXPECT_STREQ(err.sMessage, tc.refusal) << label;
            povaFree(body);
            continue;
        }
        ASSERT_NE(body, nullptr) << label << ": " << err.sMessage;
        std::string text = body;
        povaFree(body);
        if (*tc.sent)
            EXPECT_NE(text.find(tc.sent), std::string::npos) << label << ": " << text;
        else
            EXPECT_TRUE(text.find("effort") == std::string::npos && text.find("thinking") == std::string::npos)
                << label << ": " << text;
    }
}

TEST(ClientTest, TheProfileSealsOnFirstUse)
{
    Client client("http://127.0.0.1:9");
    ASSERT_NE(client.c, nullptr);
    pova_model_profile out;
    EXPECT_FALSE(povaClientGetModelProfile(client.c, &out)) << "no profile yet";
    pova_model_profile profile = testProfile();
    pova_error err;
    ASSERT_TRUE(povaClientSetModelProfile(client.c, &profile, &err)) << err.sMessage;
    pova_model_profile glm = testProfile(POVA_PROVIDER_GLM);
    EXPECT_FALSE(povaClientSetModelProfile(client.c, &glm, &err));
    EXPECT_STREQ(err.sMessage, "profile provider must match the client's fixed wire dialect");
    ASSERT_TRUE(povaClientGetModelProfile(client.c, &out));
    EXPECT_STREQ(out.sId, "test-profile");
    EXPECT_STREQ(out.sModel, "mock-model");
    EXPECT_FALSE(povaClientSetModelProfile(client.c, &profile, &err));
    EXPECT_EQ(err.eCode, POVA_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(err.sMessage, "model profile is immutable after the client is first used");
    EXPECT_FALSE(povaClientSetModelProfile(nullptr, &profile, &err));
    EXPECT_STREQ(err.sMessage, "client and profile are required");
}

TEST(ClientTest, AProfileSelectsTheBodyItsBitsAsk)
{
    static const pova_model_profile profile = testProfile();
    Client client("http://127.0.0.1:9", [](pova_client_config &c) {
        c.pModelProfile = &profile;
        c.sModel = "";
        c.uMaxOutputTokens = 0;
    });
    ASSERT_NE(client.c, nullptr) << client.err.sMessage;
    Request request;
    povaRequestAddTextMessage(&request.r, POVA_ROLE_SYSTEM, "rules");
    povaRequestAddTextMessage(&request.r, POVA_ROLE_USER, "hi");
    pova_error err;
    char *body = povaClientBuildRequestJson(client.c, &request.r, &err);
    ASSERT_NE(body, nullptr) << err.sMessage;
    std::string text = body;
    povaFree(body);
    EXPECT_NE(text.find("\"role\":\"developer\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"max_completion_tokens\":32000"), std::string::npos) << text;
    EXPECT_NE(text.find("\"model\":\"mock-model\""), std::string::npos) << text;
}

TEST(ClientTest, StartRefusesBadExtraHeaders)
{
    Client client("http://127.0.0.1:9");
    struct Case {
        pova_header header;
    } cases[] = { { { "", "v" } }, { { nullptr, "v" } }, { { "X-Null", nullptr } } };
    for (const Case &c : cases) {
        Chat chat;
        chat.r.pExtraHeaders = &c.header;
        chat.r.iExtraHeaderCount = 1;
        size_t live = liveBlocks();
        pova_error err;
        EXPECT_EQ(povaClientStart(client.c, &chat.r, nullptr, &err), nullptr);
        EXPECT_EQ(err.eCode, POVA_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(liveBlocks(), live);
    }
    pova_error err;
    EXPECT_EQ(povaClientStart(nullptr, nullptr, nullptr, &err), nullptr);
    EXPECT_STREQ(err.sMessage, "client and request are required");
}

TEST(ClientTest, ResolvesARelativeTimeoutIntoTheDeadline)
{
    Request request;
    request.r.iTimeout = 1000;
    uint64_t before = povaClockUs();
    pova_request copy = pova::povaResolveTimeout(&request.r);
    EXPECT_EQ(copy.iTimeout, -1);
    EXPECT_GE(copy.uDeadline, before + 1000000);
    EXPECT_LE(copy.uDeadline, povaClockUs() + 1000000);
    request.r.uDeadline = before;
    copy = pova::povaResolveTimeout(&request.r);
    EXPECT_EQ(copy.uDeadline, before) << "the earlier deadline wins";
    request.r.iTimeout = -1;
    request.r.uDeadline = POVA_DEADLINE_NEVER;
    copy = pova::povaResolveTimeout(&request.r);
    EXPECT_EQ(copy.uDeadline, POVA_DEADLINE_NEVER);
}

TEST(ClientTest, ACloneOwnsEverythingAndDropsTheStamp)
{
    Request request;
    povaRequestAddTextMessage(&request.r, POVA_ROLE_USER, "hi");
    povaRequestAddTool(&request.r, "tool", "d", nullptr, true);
    povaRequestSetModel(&request.r, "m");
    povaRequestSetStop(&request.r, "END");
    request.r.pStablePrefixOwner = &request;
    request.r.uStablePrefixStamp = 7;
    request.r.iStableMessages = 1;
    request.r.bStream = true;
    pova_request *clone = pova::povaRequestClone(&request.r);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(describe(*clone), describe(request.r));
    EXPECT_EQ(clone->pStablePrefixOwner, nullptr);
    EXPECT_EQ(clone->uStablePrefixStamp, 0u);
    EXPECT_TRUE(clone->bStream);
    EXPECT_NE(clone->sModel, request.r.sModel);
    pova::requestCloneDestroy(clone);
    failEachAllocation(
        [&] {
            pova_request *c = pova::povaRequestClone(&request.r);
            pova::requestCloneDestroy(c);
            return c != nullptr;
        },
        [&] { return describe(request.r); });
}

TEST(ClientTest, StampedBuildsMatchFreshOnesWhenTheStableCountLags)
{
    // A stamp that claims fewer stable messages than the request holds must
    // not leave the prefix cache holding more than it claims.
    Client client("http://127.0.0.1:9");
    int owner = 0;
    Request request;
    povaRequestAddTextMessage(&request.r, POVA_ROLE_USER, "one");
    povaRequestAddTextMessage(&request.r, POVA_ROLE_ASSISTANT, "two");
    povaRequestAddTextMessage(&request.r, POVA_ROLE_USER, "three");
    auto build = [&](bool stamped, size_t stable) {
        request.r.pStablePrefixOwner = stamped ? &owner : nullptr;
        request.r.uStablePrefixStamp = stamped ? 1 : 0;
        request.r.iStableMessages = stamped ? stable : 0;
        pova_error err;
        char *body = povaClientBuildRequestJson(client.c, &request.r, &err);
        std::string text = body ? body : "";
        povaFree(body);
        return text;
    };
    std::string first = build(true, 2);
    EXPECT_EQ(first, build(false, 0));
    std::string again = build(true, 2);
    EXPECT_EQ(again, first);
    povaRequestAddTextMessage(&request.r, POVA_ROLE_ASSISTANT, "four");
    std::string grown = build(true, 3);
    EXPECT_EQ(grown, build(false, 0));
    EXPECT_EQ(grown.find("\"three\""), grown.rfind("\"three\"")) << grown;
}

TEST(ClientTest, AllocationFailuresLeaveNothingBehind)
{
    xnetengineconfig engineConfig;
    tuzNetEngineConfigInit(&engineConfig);
    engineConfig.Workers = 1;
    xnetengine *engine = tuzNetEngineCreate(&engineConfig);
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(tuzNetEngineStart(engine));
    pova_client_config config;
    povaClientConfigInit(&config);
    config.sBaseUrl = "http://localhost:9/v1";
    config.sModel = "m";
    config.sApiKey = "sk-local";
    config.sProxyBypass = "*.internal";
    config.pNetEngine = engine;
    pova_error err;
    size_t failures = sweepAllocations([&] {
        pova_client *client = povaClientCreate(&config, &err);
        EXPECT_TRUE(client || err.eCode == POVA_ERROR_OUT_OF_MEMORY || err.eCode == POVA_ERROR_NETWORK)
            << err.sMessage;
        povaClientDestroy(client);
    });
    EXPECT_GT(failures, 5u);

    // An offline call from start to destroy.
    pova_client *client = povaClientCreate(&config, &err);
    ASSERT_NE(client, nullptr);
    static const char kBody[] = "{\"choices\":[{\"message\":{\"content\":\"x\"}}]}";
    pova_hooks hooks = {};
    hooks.pOnResponseBody = [](pova_client *, pova_wire *wire, void *) {
        if (!wire->sBody) {
            wire->sBody = static_cast<char *>(tuzMalloc(sizeof kBody));
            if (!wire->sBody)
                return false;
            memcpy(wire->sBody, kBody, sizeof kBody);
            wire->iBodySize = sizeof kBody - 1;
        }
        return true;
    };
    Chat chat(false);
    pova_header header = { "X-Trace", "t" };
    chat.r.pExtraHeaders = &header;
    chat.r.iExtraHeaderCount = 1;
    chat.r.pHooks = &hooks;
    failures = sweepAllocations([&] {
        pova_call *call = povaClientStart(client, &chat.r, nullptr, &err);
        if (!call)
            return;
        pova_response *response = nullptr;
        povaCallWait(call, &response, &err);
        povaResponseDestroy(response);
        povaCallDestroy(call);
    });
    EXPECT_GT(failures, 5u);
    povaClientDestroy(client);
    tuzNetEngineStop(engine);
    tuzNetEngineDestroy(engine);
}

}  // namespace
