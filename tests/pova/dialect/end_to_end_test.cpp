// Every dialect end to end over plain HTTP against the strict mock
// provider: the request reaches the dialect's path with its head fields and
// passes the published request schema, whole conversations (tools, their
// results, images, reasoning, a thinking model's second turn) included; the
// mock refuses what a strict provider refuses; the fixture stream is
// assembled into the response, and broken or unfinished streams end the
// call with the dialect's error.
#include "pova/client/client_mock.h"

#include <tuz/memory.h>

#include <string.h>

using namespace povatest;

namespace {

// Handed over as the config adjustment wherever a test needs the Messages dialect. The key is
// repeated literally in the check for the x-api-key head field, so the two strings have to change
// together.
void anthropicWithKey(pova_client_config &config)
{
    config.eProvider = POVA_PROVIDER_ANTHROPIC;
    config.sApiKey = "ak-test";
}

void responses(pova_client_config &config) { config.eProvider = POVA_PROVIDER_OPENAI_RESPONSES; }

// A conversation that uses every kind of message the dialects write: the
// system text, a user turn with an image, an assistant turn that called two
// tools, both results and a follow-up.
void conversation(Request &r)
{
    povaRequestAddTextMessage(&r, POVA_ROLE_SYSTEM, "Be brief.");
    Message u(POVA_ROLE_USER);
    // words takes the default part kind and is filled as text, while image has to name its kind
    // before it gets data. The parts are added in this order, text before picture.
    Part words, image(POVA_PART_IMAGE);
    povaPartSetText(&words, "What is in the picture, and the weather?");
    // The hex escape stops at P, which is no hex digit, so the literal holds the four bytes 0x89,
    // P, N and G that the length 4 states. The length is passed because the data is binary and not
    // measured as a string.
    povaPartSetImageData(&image, "\x89PNG", 4, "image/png");
    povaMessageAddPart(&u, &words);
    povaMessageAddPart(&u, &image);
    povaRequestAddMessage(&r, &u);
    Message a(POVA_ROLE_ASSISTANT);
    // Text and tool calls share one assistant message, so each dialect has to write both from the
    // same turn.
    povaMessageSetContent(&a, "Looking.");
    // The ids call_1 and call_2 tie these calls to the two results added below. A result whose id
    // no call carries is refused by the mock with "unexpected tool_use_id" in the Messages
    // dialect.
    povaMessageAddToolCall(&a, "call_1", "describe", "{\"what\":\"picture\"}");
    povaMessageAddToolCall(&a, "call_2", "weather", "{\"city\":\"Oslo\"}");
    povaRequestAddMessage(&r, &a);
    povaRequestAddToolResult(&r, "call_1", "a cat");
    // The empty result covers a tool that returned nothing: the call still needs its answer, and
    // the body still has to pass the schema.
    povaRequestAddToolResult(&r, "call_2", "");
    povaRequestAddTextMessage(&r, POVA_ROLE_USER, "Thanks. Anything else?");
    // The two tools are opposites on purpose of coverage: describe has a description, a parameter
    // schema and a true last argument, weather has null for both texts and false. Bodies must be
    // valid with and without the optional parts.
    povaRequestAddTool(&r, "describe", "Describes a picture", "{\"type\":\"object\",\"properties\":{\"what\":"
                                                              "{\"type\":\"string\"}}}", true);
    povaRequestAddTool(&r, "weather", nullptr, nullptr, false);
}

}  // namespace

// Each dialect's whole conversation as the strict provider sees it.
TEST(DialectEndToEnd, StrictProvidersTakeWholeConversations)
{
    struct Case {
        const char *scenario;
        pova_provider provider;
        const char *effort;
        pova_tool_choice choice;
    };
    // Scenario and dialect go together: the OPENAI_COMPAT rows name a plain JSON answer and the
    // others an event stream, which matches how bStream is set in the loop. A new row has to keep
    // to that pairing.
    const Case cases[] = {
        {"json/v1", POVA_PROVIDER_OPENAI_COMPAT, "low", POVA_TOOL_CHOICE_AUTO},
        {"json/v1", POVA_PROVIDER_OPENAI_COMPAT, nullptr, POVA_TOOL_CHOICE_NAMED},
        {"fixture-responses_stream.sse/v1", POVA_PROVIDER_OPENAI_RESPONSES, "medium", POVA_TOOL_CHOICE_REQUIRED},
        {"fixture-responses_stream.sse/v1", POVA_PROVIDER_OPENAI_RESPONSES, nullptr, POVA_TOOL_CHOICE_NAMED},
        {"fixture-messages_stream.sse", POVA_PROVIDER_ANTHROPIC, nullptr, POVA_TOOL_CHOICE_AUTO},
        {"fixture-messages_stream.sse", POVA_PROVIDER_ANTHROPIC, nullptr, POVA_TOOL_CHOICE_NONE},
    };
    MockProvider mock;
    // Counts the requests the shared mock has received. Each row sends one, so row 0 reads
    // refusal(0), row 1 refusal(1) and so on; a row that sent two would shift the rows after it.
    int n = 0;
    for (const Case &tc : cases) {
        pova_client_config config;
        povaClientConfigInit(&config);
        // The config stores a bare pointer, so the string needs a name that lives past
        // povaClientCreate. Calling c_str() on the temporary would leave sBaseUrl dangling.
        std::string url = mock.url(tc.scenario);
        config.sBaseUrl = url.c_str();
        config.sModel = "mock-model";
        config.eProvider = tc.provider;
        config.sReasoningEffort = tc.effort;
        pova_error err;
        pova_client *client = povaClientCreate(&config, &err);
        ASSERT_NE(client, nullptr) << err.sMessage;
        Request r;
        conversation(r);
        // The name given with each choice is a tool that conversation() declared, so the NAMED
        // rows point at a tool present in the same request.
        povaRequestSetToolChoice(&r, tc.choice, "weather");
        r->bStream = tc.provider != POVA_PROVIDER_OPENAI_COMPAT;
        if (tc.provider == POVA_PROVIDER_ANTHROPIC)
            r->uReasoningBudgetTokens = 2048;
        Outcome out;
        run(client, &r.r, out);
        // The client is a raw pointer here, and no ASSERT stands between its null check and this
        // call. One added in between would return early and leak it.
        povaClientDestroy(client);
        // The refusal is checked ahead of the result so that a failing row first reports what the
        // mock objected to. Both checks are EXPECTs, so the remaining rows still run and n stays
        // in step.
        EXPECT_EQ(mock.refusal(n), "") << tc.scenario << " " << tc.choice;
        EXPECT_EQ(out.result, POVA_RESULT_OK) << tc.scenario << " " << tc.choice << ": " << out.err.sMessage << " "
                                              << out.err.sProviderMessage;
        n++;
    }
}

// A thinking model that called a tool without text, then the turn that
// carries the result back: the strict provider takes the second request
// (thinking, signature and tool_use in order, no empty text block).
TEST(DialectEndToEnd, MessagesSecondTurnAfterThinkingAndATool)
{
    MockProvider mock;
    Client client(mock.url("script-messages_thinking_tool.sse-messages_stream.sse"), anthropicWithKey);
    ASSERT_NE(client.c, nullptr) << client.err.sMessage;
    Request r;
    povaRequestAddTextMessage(&r, POVA_ROLE_USER, "Weather in Oslo?");
    povaRequestAddTool(&r, "weather", "Weather of a city", nullptr, false);
    // Thinking counts towards the output limit in the Messages API, so the budget of 1024 has to
    // stay below the 4096 set next.
    r->uReasoningBudgetTokens = 1024;
    r->uMaxOutputTokens = 4096;
    Outcome first;
    run(client.c, &r.r, first);
    ASSERT_EQ(first.result, POVA_RESULT_OK) << first.err.sMessage;
    // These are ASSERTs because the code below dereferences the response and reads pToolCalls[0].
    ASSERT_EQ(first.response->iToolCallCount, 1u);
    EXPECT_EQ(first.response->eFinish, POVA_FINISH_TOOL_CALLS);
    Message turn;
    ASSERT_TRUE(povaMessageFromResponse(first.response, &turn));
    // The same request grows into the second one: user text, then the assistant turn rebuilt from
    // the response, then the result. The turn must come before the result, which answers a call
    // inside it.
    povaRequestAddMessage(&r, &turn);
    // The id is taken from the response and not written out, so the result matches the tool_use
    // block the rebuilt turn sends back.
    povaRequestAddToolResult(&r, first.response->pToolCalls[0].sId, "12 degrees, rain");
    Outcome second;
    run(client.c, &r.r, second);
    // Index 1 is the second request on this mock. An EXPECT placed before the ASSERT lets the
    // refusal text appear even when the call failed.
    EXPECT_EQ(mock.refusal(1), "");
    ASSERT_EQ(second.result, POVA_RESULT_OK) << second.err.sMessage << " " << second.err.sProviderMessage;
    std::string body = mock.body(1);
    EXPECT_EQ(body.find("\"text\":\"\""), std::string::npos) << body;
    // find returns npos, the largest size, when the signature is absent, so this fails for a lost
    // signature as well as for one written after the tool call.
    EXPECT_LT(body.find("\"signature\":\"c2ln\""), body.find("\"type\":\"tool_use\"")) << body;
}

// The mock is as strict as the providers: the faults a lenient one hid (an
// empty text block, an undocumented effort, an image without its detail, a
// tool result nothing asked for) come back as the provider's 400 with the
// reason.
TEST(DialectEndToEnd, TheStrictMockRefusesWhatProvidersRefuse)
{
    // The body replaces what the client would have sent, and the reason is a fragment of the
    // mock's message. A null adjust leaves the config as Client sets it up.
    struct Case {
        const char *scenario;
        void (*adjust)(pova_client_config &);
        const char *body;
        const char *reason;
    };
    // Reasons give the place as a path counted from 0. In the first row messages/1/content/1/text
    // is the second message's second block: block 0 is the thinking, block 1 the empty text. The
    // second row is about a relation between messages, a result without its call, and not about a
    // field's form.
    const Case cases[] = {
        {"json/v1/messages", anthropicWithKey,
         "{\"model\":\"m\",\"max_tokens\":9,\"messages\":[{\"role\":\"user\",\"content\":\"hi\"},{\"role\":"
         "\"assistant\",\"content\":[{\"type\":\"thinking\",\"thinking\":\"t\",\"signature\":\"s\"},{\"type\":"
         "\"text\",\"text\":\"\"}]}]}",
         "messages/1/content/1/text: '' is too short"},
        {"json/v1/messages", anthropicWithKey,
         "{\"model\":\"m\",\"max_tokens\":9,\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":"
         "\"tool_result\",\"tool_use_id\":\"t1\"}]}]}",
         "unexpected tool_use_id found in tool_result blocks: t1"},
        {"json/v1", nullptr,
         "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],\"reasoning_effort\":\"max\"}",
         "reasoning_effort: 'max' is not one of"},
        {"json/v1", responses,
         "{\"model\":\"m\",\"input\":[{\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":"
         "\"input_image\",\"image_url\":\"https://x/a.png\"}]}]}",
         "input/0/content/0: 'detail' is a required property"},
    };
    MockProvider mock;
    int n = 0;
    for (const Case &tc : cases) {
        Client client(mock.url(tc.scenario), tc.adjust);
        ASSERT_NE(client.c, nullptr) << client.err.sMessage;
        pova_hooks hooks{};
        // The hook's user data is a plain void pointer, hence the const_cast. The literal behind
        // it is only read and copied.
        hooks.pUserData = const_cast<char *>(tc.body);
        hooks.pOnRequestBody = [](pova_client *, pova_wire *wire, void *data) {
            const char *body = static_cast<const char *>(data);
            // The copy takes strlen + 1 bytes to include the terminator, while iBodySize leaves it
            // out, so the body's size is that of the JSON text alone.
            wire->sBody = static_cast<char *>(tuzMemDup(body, strlen(body) + 1));
            wire->iBodySize = strlen(body);
            return true;
        };
        Chat chat(false);
        chat.r.pHooks = &hooks;
        Outcome out;
        run(client.c, &chat.r, out);
        EXPECT_EQ(out.result, POVA_RESULT_ERROR) << tc.reason;
        EXPECT_EQ(out.err.iHttpStatus, 400) << tc.reason;
        // The reason is looked for on both sides: here in the error the client made of the 400
        // answer, and below in the mock's own record of the refusal.
        EXPECT_NE(std::string(out.err.sProviderMessage).find(tc.reason), std::string::npos)
            << out.err.sProviderMessage;
        // The macro evaluates its argument once, so n moves on by one for each case and keeps
        // matching the case's single request.
        EXPECT_NE(mock.refusal(n++).find(tc.reason), std::string::npos) << tc.reason;
    }
}

TEST(DialectEndToEnd, ResponsesStreamOverHttp)
{
    MockProvider mock;
    Client client(mock.url("fixture-responses_stream.sse"), responses);
    ASSERT_NE(client.c, nullptr) << client.err.sMessage;
    Chat request;
    // Records what the callbacks receive, so the streamed text can be compared with the content of
    // the assembled response; both must be "Hi there".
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
    // The base URL has no version segment, and the expected path shows that the dialect appends
    // just /responses to it.
    EXPECT_NE(mock.head(0).find("POST /fixture-responses_stream.sse/responses HTTP/1.1"), std::string::npos);
    // rfind with position 0 can match at the very start only, which makes this a prefix test that
    // also fixes the order of the first two fields.
    EXPECT_EQ(mock.body(0).rfind("{\"model\":\"mock-model\",\"store\":false", 0), 0u) << mock.body(0);
}

// The same Responses answer with a function call, streamed and whole over
// HTTP, finishes with TOOL_CALLS either way.
TEST(DialectEndToEnd, ResponsesToolCallsFinishAlikeStreamedAndWhole)
{
    MockProvider mock;
    for (const char *scenario : {"fixture-responses_stream.sse", "fixture-responses_body.json"}) {
        Client client(mock.url(scenario), responses);
        ASSERT_NE(client.c, nullptr) << client.err.sMessage;
        // The scenario's suffix decides whether the request streams, so the request's mode follows
        // the kind of fixture the mock answers with.
        Chat request(strstr(scenario, ".sse") != nullptr);
        Outcome out;
        run(client.c, &request.r, out);
        ASSERT_EQ(out.result, POVA_RESULT_OK) << scenario << ": " << out.err.sMessage;
        EXPECT_EQ(out.response->iToolCallCount, 1u) << scenario;
        // The provider's own reason is "completed" in both forms, so TOOL_CALLS cannot be read
        // from that word alone; the function call in the answer has to count.
        EXPECT_EQ(out.response->eFinish, POVA_FINISH_TOOL_CALLS) << scenario;
        EXPECT_STREQ(out.response->sFinishReason, "completed") << scenario;
    }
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
    // The base already ends in /v1, and the path must gain /messages without a second version
    // segment.
    EXPECT_NE(head.find("POST /fixture-messages_stream.sse/v1/messages HTTP/1.1"), std::string::npos) << head;
    // Including the line end pins the whole value, so a key with anything appended would not
    // match.
    EXPECT_NE(head.find("x-api-key: ak-test\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("anthropic-version: 2023-06-01\r\n"), std::string::npos) << head;
    // The key travels in x-api-key for this dialect, so the bearer head field has to be absent
    // altogether.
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
    // The rows fall into three pairs: a stream that stops before its terminal event is
    // INCOMPLETE_RESPONSE, a value beyond what the client supports is PROTOCOL, and JSON it cannot
    // accept is PARSE. Messages are compared whole, so rewording one means changing its row.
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
        // A failed call hands out no partial response, even if deltas had arrived before the
        // stream broke.
        EXPECT_EQ(out.response, nullptr) << tc.scenario;
    }
}
