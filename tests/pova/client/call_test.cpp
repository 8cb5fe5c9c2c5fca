// Model calls end to end against the mock provider over loopback: streamed
// and whole answers, HTTP errors, malformed framing and provider output,
// limits, deadlines, cancellation and the hooks around a call.
#include "pova/client/client_mock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

using namespace povatest;

namespace {

MockProvider &mock()
{
    static MockProvider m;
    return m;
}

TEST(CallTest, StreamsAChatAnswerEndToEnd)
{
    Client client(mock().url("chat"));
    ASSERT_NE(client.c, nullptr) << client.err.sMessage;
    Chat chat;
    Recorder rec;
    pova_stream_callbacks cb = rec.callbacks();
    Outcome out;
    run(client.c, &chat.r, out, &cb);
    ASSERT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage << " " << out.diag().sTransportError;
    ASSERT_NE(out.response, nullptr);
    EXPECT_STREQ(out.response->sContent, "Hello, world");
    EXPECT_STREQ(out.response->sReasoningContent, "thinking");
    EXPECT_EQ(out.response->eFinish, POVA_FINISH_STOP);
    EXPECT_EQ(out.response->uHttpStatus, 200u);
    EXPECT_STREQ(out.response->sRequestId, "req-mock-1");
    EXPECT_EQ(out.response->tUsage.uOutputTokens, 7u);
    EXPECT_EQ(rec.text, "Hello, world");
    EXPECT_EQ(rec.reasoning, "thinking");
    ASSERT_FALSE(rec.kinds.empty());
    EXPECT_EQ(rec.kinds.front(), POVA_EVENT_RESPONSE_START);
    EXPECT_EQ(rec.kinds.back(), POVA_EVENT_RESPONSE_DONE);
    EXPECT_STREQ(out.diag().sTransportError, "none");
    EXPECT_STREQ(out.diag().sTransportPhase, "complete");
    EXPECT_STREQ(out.diag().sDialect, "completions");
    EXPECT_STREQ(out.diag().sContextStatus, "none");
    EXPECT_TRUE(out.diag().bModelDataDelivered);
    EXPECT_GT(out.response->tStats.uResponseBytes, 0u);
    EXPECT_EQ(out.response->tStats.uAttempts, 1u);
}

TEST(CallTest, WritesTheHeadInItsFieldOrderAndTheBodyAsBuilt)
{
    Client client(mock().url("chat"), [](pova_client_config &c) { c.sApiKey = "sk-test"; });
    ASSERT_NE(client.c, nullptr) << client.err.sMessage;
    Chat chat;
    pova_header extra[] = { { "X-Extra", "1" }, { "idempotency-key", "k1" } };
    chat.r.pExtraHeaders = extra;
    chat.r.iExtraHeaderCount = 2;
    pova_error err;
    char *built = povaClientBuildRequestJson(client.c, &chat.r, &err);
    ASSERT_NE(built, nullptr);
    std::string body = built;
    povaFree(built);
    Outcome out;
    run(client.c, &chat.r, out);
    ASSERT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage;
    // The mock numbers requests from 0 across the whole run: find ours by body.
    std::string head;
    for (int n = 0; n < 1000 && head.empty(); n++)
        if (mock().body(n) == body && mock().head(n).find("X-Extra") != std::string::npos)
            head = mock().head(n);
    std::string expected = "POST /chat/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(mock().port()) +
                           "\r\nAccept: text/event-stream\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) +
                           "\r\nUser-Agent: pova/3.0\r\nConnection: keep-alive\r\nAuthorization: Bearer sk-test\r\n"
                           "X-Extra: 1\r\nidempotency-key: k1\r\n";
    EXPECT_EQ(head, expected);
    EXPECT_TRUE(out.diag().bIdempotencyKeyPresent);
    EXPECT_EQ(out.diag().uRequestBytes, expected.size() + 2 + body.size());
}

TEST(CallTest, ReadsAWholeJsonAnswer)
{
    Client client(mock().url("json"));
    Chat chat(false);
    Outcome out;
    run(client.c, &chat.r, out);
    ASSERT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage;
    EXPECT_STREQ(out.response->sContent, "whole");
    EXPECT_STREQ(out.response->sRequestId, "req-json");
    EXPECT_EQ(out.response->tUsage.uTotalTokens, 18u);
}

TEST(CallTest, AcceptsTheEndingsProvidersUse)
{
    // An HTTP/1.0 close-delimited stream, a finish reason without [DONE], a
    // stream whose request asked for JSON, bytes after a whole body.
    struct Case {
        const char *scenario;
        bool stream;
        const char *content;
    } cases[] = {
        { "http10", true, "Hello, world" },
        { "nodone", true, "Hello, world" },
        { "trailing", false, "t" },
    };
    for (const Case &c : cases) {
        Client client(mock().url(c.scenario));
        Chat chat(c.stream);
        Outcome out;
        run(client.c, &chat.r, out);
        ASSERT_EQ(out.result, POVA_RESULT_OK) << c.scenario << ": " << out.err.sMessage;
        EXPECT_STREQ(out.response->sContent, c.content) << c.scenario;
    }
}

TEST(CallTest, MapsHttpErrorsOntoCodes)
{
    struct Case {
        const char *scenario;
        pova_error_code code;
        const char *message;
        const char *providerMessage;
        const char *providerCode;
        uint32_t retryAfterMs;
    } cases[] = {
        { "status-404", POVA_ERROR_MODEL_NOT_FOUND, "provider endpoint or model was not found", "mock failure", "404", 0 },
        { "status-429-2", POVA_ERROR_RATE_LIMIT, "provider rate limit exceeded", "mock failure", "429", 2000 },
        { "status-401", POVA_ERROR_AUTH, "provider authentication failed", "mock failure", "401", 0 },
        { "status-403", POVA_ERROR_AUTH, "provider authentication failed", "mock failure", "403", 0 },
        { "status-500-x", POVA_ERROR_UPSTREAM, "provider returned an HTTP error", "mock failure", "500", 0 },
        { "errtext-503", POVA_ERROR_UPSTREAM, "provider returned an HTTP error", "plain failure text", "", 0 },
    };
    for (const Case &c : cases) {
        Client client(mock().url(c.scenario));
        Chat chat;
        Outcome out;
        run(client.c, &chat.r, out);
        EXPECT_EQ(out.result, POVA_RESULT_ERROR) << c.scenario;
        EXPECT_EQ(out.err.eCode, c.code) << c.scenario;
        EXPECT_STREQ(out.err.sMessage, c.message) << c.scenario;
        EXPECT_STREQ(out.err.sProviderMessage, c.providerMessage) << c.scenario;
        EXPECT_STREQ(out.err.sProviderCode, c.providerCode) << c.scenario;
        EXPECT_EQ(out.diag().uRetryAfterMs, c.retryAfterMs) << c.scenario;
        EXPECT_TRUE(out.diag().bResponseStarted) << c.scenario;
        EXPECT_EQ(out.response, nullptr);
    }
}

TEST(CallTest, RefusesBrokenFramingAndOverLimitOutput)
{
    struct Case {
        const char *scenario;
        uint32_t bodyLimit;
        pova_result result;
        pova_error_code code;
        const char *message;
        const char *phase;
        const char *error;
    } cases[] = {
        { "manyfields", 0, POVA_RESULT_ERROR, POVA_ERROR_NETWORK, "model request failed", "headers", "http_protocol" },
        { "bighead", 0, POVA_RESULT_ERROR, POVA_ERROR_NETWORK, "model request failed", "headers", "http_protocol" },
        { "trailers", 0, POVA_RESULT_ERROR, POVA_ERROR_NETWORK, "model request failed", "body", "http_protocol" },
        { "midclose", 0, POVA_RESULT_ERROR, POVA_ERROR_NETWORK, "model request failed", "body", "unexpected_eof" },
        { "midclose-plain", 0, POVA_RESULT_ERROR, POVA_ERROR_INCOMPLETE_RESPONSE,
          "provider event stream ended before its terminal event", "complete", "none" },
        { "longline", 0, POVA_RESULT_ERROR, POVA_ERROR_LIMIT, "provider event exceeds the configured SSE line limit",
          "body", "callback_cancelled" },
        { "bigevent", 0, POVA_RESULT_ERROR, POVA_ERROR_LIMIT, "provider event exceeds the configured SSE event limit",
          "body", "callback_cancelled" },
        { "fixture-missing", 0, POVA_RESULT_ERROR, POVA_ERROR_NETWORK, "model request failed", "headers",
          "unexpected_eof" },
    };
    for (const Case &c : cases) {
        Client client(mock().url(c.scenario));
        Chat chat;
        Outcome out;
        run(client.c, &chat.r, out);
        EXPECT_EQ(out.result, c.result) << c.scenario;
        EXPECT_EQ(out.err.eCode, c.code) << c.scenario << ": " << out.err.sMessage;
        EXPECT_STREQ(out.err.sMessage, c.message) << c.scenario;
        EXPECT_STREQ(out.diag().sTransportPhase, c.phase) << c.scenario;
        EXPECT_STREQ(out.diag().sTransportError, c.error) << c.scenario;
        EXPECT_EQ(out.response, nullptr);
    }
}

TEST(CallTest, HoldsAWholeBodyOnlyUpToItsLimit)
{
    Client client(mock().url("bigbody"), [](pova_client_config &c) { c.uMaxResponseBodyBytes = 1048576; });
    Chat chat(false);
    Outcome out;
    run(client.c, &chat.r, out);
    EXPECT_EQ(out.result, POVA_RESULT_ERROR);
    EXPECT_NE(out.err.eCode, POVA_ERROR_NONE);
    EXPECT_EQ(out.response, nullptr);
    EXPECT_LE(out.diag().uResponseBodyBytes, 1048576u);
}

TEST(CallTest, ReportsARefusedConnection)
{
    // A port that was free a moment ago: nothing listens there.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), size), 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &size);
    close(fd);
    Client client("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    Chat chat;
    Outcome out;
    run(client.c, &chat.r, out);
    EXPECT_EQ(out.result, POVA_RESULT_ERROR);
    EXPECT_EQ(out.err.eCode, POVA_ERROR_NETWORK);
    EXPECT_STREQ(out.diag().sTransportPhase, "connect");
    EXPECT_STREQ(out.diag().sTransportError, "connect");
    EXPECT_EQ(out.err.tCause.eStage, POVA_ERROR_STAGE_CONNECT);
    EXPECT_FALSE(out.diag().bResponseStarted);
    EXPECT_TRUE(out.diag().bRetryable);
}

}  // namespace
