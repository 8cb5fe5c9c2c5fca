// Every dialect end to end over plain HTTP against the mock provider: the
// request reaches the dialect's path with its head fields, the fixture
// stream is assembled into the response, and broken or unfinished streams
// end the call with the dialect's error.
#include "pova/client/client_mock.h"

using namespace povatest;

namespace {

void anthropicWithKey(pova_client_config &config)
{
    config.eProvider = POVA_PROVIDER_ANTHROPIC;
    config.sApiKey = "ak-test";
}

void responses(pova_client_config &config) { config.eProvider = POVA_PROVIDER_OPENAI_RESPONSES; }

}  // namespace

TEST(DialectEndToEnd, ResponsesStreamOverHttp)
{
    MockProvider mock;
    Client client(mock.url("fixture-responses_stream.sse"), responses);
    ASSERT_NE(client.c, nullptr) << client.err.sMessage;
    Chat request;
    Recorder events;
    pova_stream_callbacks cb = events.callbacks();
    Outcome out;
    run(client.c, &request.r, out, &cb);
    ASSERT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage;
    EXPECT_STREQ(out.response->sContent, "Hi there");
    ASSERT_EQ(out.response->iToolCallCount, 1u);
    EXPECT_STREQ(out.response->pToolCalls[0].sArgumentsJson, "{\"q\":\"tea\"}");
    EXPECT_EQ(out.response->tUsage.uInputTokens, 30u);
    EXPECT_STREQ(out.diag().sDialect, "responses");
    EXPECT_EQ(events.text, "Hi there");
    EXPECT_NE(mock.head(0).find("POST /fixture-responses_stream.sse/responses HTTP/1.1"), std::string::npos);
    EXPECT_EQ(mock.body(0).rfind("{\"model\":\"mock-model\",\"store\":false", 0), 0u) << mock.body(0);
}

TEST(DialectEndToEnd, MessagesStreamOverHttpWithItsHeadFields)
{
    MockProvider mock;
    Client client(mock.url("fixture-messages_stream.sse/v1"), anthropicWithKey);
    ASSERT_NE(client.c, nullptr) << client.err.sMessage;
    Chat request;
    Outcome out;
    run(client.c, &request.r, out);
    ASSERT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage;
    EXPECT_STREQ(out.response->sReasoningContent, "Let me think.");
    EXPECT_STREQ(out.response->pBlocks[0].sNative, "c2lnbmF0dXJl");
    EXPECT_EQ(out.response->tUsage.uOutputTokens, 50u);
    EXPECT_EQ(out.response->eFinish, POVA_FINISH_TOOL_CALLS);
    std::string head = mock.head(0);
    EXPECT_NE(head.find("POST /fixture-messages_stream.sse/v1/messages HTTP/1.1"), std::string::npos) << head;
    EXPECT_NE(head.find("x-api-key: ak-test\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("anthropic-version: 2023-06-01\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
}

TEST(DialectEndToEnd, StreamsThatEndBadly)
{
    struct Case {
        const char *scenario;
        void (*adjust)(pova_client_config &);
        pova_error_code code;
        const char *message;
    };
    const Case cases[] = {
        {"fixture-messages_no_stop.sse", anthropicWithKey, POVA_ERROR_INCOMPLETE_RESPONSE,
         "provider event stream ended before its terminal event"},
        {"fixture-responses_missing_terminal.sse", responses, POVA_ERROR_INCOMPLETE_RESPONSE,
         "provider event stream ended before its terminal event"},
        {"fixture-responses_long_item.sse", responses, POVA_ERROR_PROTOCOL,
         "provider item id exceeds the supported length"},
        {"fixture-messages_usage_overflow.sse", anthropicWithKey, POVA_ERROR_PROTOCOL,
         "Anthropic token usage overflows"},
        {"fixture-chat_tool_badargs.sse", nullptr, POVA_ERROR_PARSE,
         "provider returned invalid tool-call arguments JSON"},
        {"fixture-chat_array_chunk.sse", nullptr, POVA_ERROR_PARSE, "invalid JSON in provider event stream"},
    };
    MockProvider mock;
    for (const Case &tc : cases) {
        Client client(mock.url(tc.scenario), tc.adjust);
        ASSERT_NE(client.c, nullptr) << client.err.sMessage;
        Chat request;
        Outcome out;
        run(client.c, &request.r, out);
        EXPECT_EQ(out.result, POVA_RESULT_ERROR) << tc.scenario;
        EXPECT_EQ(out.err.eCode, tc.code) << tc.scenario;
        EXPECT_STREQ(out.err.sMessage, tc.message) << tc.scenario;
        EXPECT_EQ(out.response, nullptr) << tc.scenario;
    }
}
