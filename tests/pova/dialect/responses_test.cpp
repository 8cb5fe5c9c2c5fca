// The Responses dialect: the item-list body (instructions, message items,
// function calls and their outputs, the part writer), typed stream events
// with the item-id map, whole bodies, error bodies, and broken streams.
#include "dialect_test_util.h"

using namespace povatest;

namespace {

const pova_dialect &dialect() { return pova::responsesDialect(); }

}  // namespace

// This dialect sends a flat list of items, so one message of the request may become several
// entries of input, or none. The comparison is on the complete string, field order included.
TEST(ResponsesDialect, GoldenBody)
{
    Client c(POVA_PROVIDER_OPENAI_RESPONSES);
    Request r;
    // The two system texts stand on either side of a user message, yet both leave the input list
    // and are joined with a blank line in instructions: "One.\n\nTwo.". Their position in the
    // conversation is lost.
    povaRequestAddTextMessage(&r, POVA_ROLE_SYSTEM, "One.");
    povaRequestAddTextMessage(&r, POVA_ROLE_USER, "hi");
    povaRequestAddTextMessage(&r, POVA_ROLE_SYSTEM, "Two.");
    // This one message turns into three items: the text first, then one function_call for each
    // call in the order added.
    Message a(POVA_ROLE_ASSISTANT);
    povaMessageSetContent(&a, "calling");
    // Arguments travel as a JSON string and not as an object, so the quotes inside {"q":1} are
    // escaped in the expected body.
    povaMessageAddToolCall(&a, "call_1", "search", "{\"q\":1}");
    // Null arguments are sent as the string "{}", so the field holds valid JSON in either case.
    povaMessageAddToolCall(&a, "call_2", "read", nullptr);
    povaRequestAddMessage(&r, &a);
    povaRequestAddToolResult(&r, "call_1", "r1");
    // A tool message made of parts gives an output array, while the plain result for call_1 above
    // gives a string. The call id set here is what ties the image to call_2.
    Message tool(POVA_ROLE_TOOL);
    povaMessageSetToolCallId(&tool, "call_2");
    Part img(POVA_PART_IMAGE);
    povaPartSetImageUrl(&img, "https://x/i.png", nullptr);
    povaMessageAddPart(&tool, &img);
    povaRequestAddMessage(&r, &tool);
    // Without content there is no message item for this turn, just its function_call.
    Message only(POVA_ROLE_ASSISTANT);
    povaMessageAddToolCall(&only, "call_3", "ls", "{}");
    povaRequestAddMessage(&r, &only);
    // No tool choice is set on this request, but the body states "auto" once a tool is present.
    // The second request has no tools and no such field.
    povaRequestAddTool(&r, "search", "Find", nullptr, true);
    povaRequestSetReasoningEffort(&r, "high");
    // Neither the stop text nor the reasoning budget of 99 has a place in this body. Both are left
    // out without an error, so a caller gets no sign that they had no effect.
    povaRequestSetStop(&r, "never sent");
    r->uReasoningBudgetTokens = 99;
    r->uMaxOutputTokens = 100;
    r->bHasTopP = true;
    r->fTopP = 0.5;
    const std::string body = serialize(c, &r);
    EXPECT_EQ(body,
              "{\"model\":\"gpt-x\",\"instructions\":\"One.\\n\\nTwo.\",\"store\":false,\"max_output_tokens\":100,"
              "\"top_p\":0.5,\"reasoning\":{\"effort\":\"high\"},\"tools\":[{\"type\":\"function\",\"name\":"
              "\"search\",\"description\":\"Find\",\"parameters\":{\"type\":\"object\",\"properties\":{}},"
              "\"strict\":true}],\"tool_choice\":\"auto\",\"input\":[{\"type\":\"message\",\"role\":\"user\","
              "\"content\":\"hi\"},{\"role\":\"assistant\",\"content\":\"calling\"},{\"type\":\"function_call\","
              "\"call_id\":\"call_1\",\"name\":\"search\",\"arguments\":\"{\\\"q\\\":1}\"},{\"type\":"
              "\"function_call\",\"call_id\":\"call_2\",\"name\":\"read\",\"arguments\":\"{}\"},{\"type\":"
              "\"function_call_output\",\"call_id\":\"call_1\",\"output\":\"r1\"},{\"type\":"
              "\"function_call_output\",\"call_id\":\"call_2\",\"output\":[{\"type\":\"input_image\","
              "\"detail\":\"auto\",\"image_url\":\"https://x/i.png\"}]},{\"type\":\"function_call\",\"call_id\":\"call_3\",\"name\":"
              "\"ls\",\"arguments\":\"{}\"}],\"stream\":true}");

    // Assistant parts: two counted parts make a typed message with
    // output_text; image bytes become a data URL.
    Request r2;
    Message parts(POVA_ROLE_ASSISTANT);
    Part t1, t2;
    povaPartSetText(&t1, "a");
    povaPartSetText(&t2, "b");
    povaMessageAddPart(&parts, &t1);
    povaMessageAddPart(&parts, &t2);
    povaRequestAddMessage(&r2, &parts);
    Message user(POVA_ROLE_USER);
    Part bytes(POVA_PART_IMAGE);
    // One byte, 0xFF, gives the base64 text "/w==": six one-bits make the slash, the last two bits
    // padded with zeros make the w, and two padding signs fill the group.
    povaPartSetImageData(&bytes, "\xff", 1, "image/gif");
    povaMessageAddPart(&user, &bytes);
    povaRequestAddMessage(&r2, &user);
    r2->bStream = false;
    // JSON mode is written under text.format here, not as a top-level response format.
    r2->eJsonMode = POVA_JSON_OBJECT;
    // The value "off" suppresses the reasoning object; it is not passed on as an effort.
    povaRequestSetReasoningEffort(&r2, "off");
    // The members of the extra object are spliced into the top level behind the other fields,
    // without their outer braces.
    povaRequestSetExtraBody(&r2, "{\"truncation\":\"auto\"}");
    const std::string body2 = serialize(c, &r2);
    EXPECT_EQ(body2,
              "{\"model\":\"gpt-x\",\"store\":false,\"max_output_tokens\":65536,\"text\":{\"format\":{\"type\":"
              "\"json_object\"}},\"input\":[{\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":"
              "\"output_text\",\"text\":\"a\"},{\"type\":\"output_text\",\"text\":\"b\"}]},{\"type\":\"message\","
              "\"role\":\"user\",\"content\":[{\"type\":\"input_image\",\"detail\":\"auto\",\"image_url\":"
              "\"data:image/gif;base64,/w==\"}]}"
              "],\"truncation\":\"auto\"}");
    std::string verdict;
    EXPECT_TRUE(pythonParsesAll({body, body2}, &verdict)) << verdict;
}

TEST(ResponsesDialect, UnsupportedPartsAndStampedRequests)
{
    Client c(POVA_PROVIDER_OPENAI_RESPONSES);
    Request r;
    Message m(POVA_ROLE_USER);
    // One unsupported part fails the whole build. The text part that follows would be fine alone,
    // but the message isn't sent without its audio.
    Part audio(POVA_PART_AUDIO);
    povaPartSetAudioData(&audio, "a", 1, "audio/wav");
    povaMessageAddPart(&m, &audio);
    Part text;
    povaPartSetText(&text, "x");
    povaMessageAddPart(&m, &text);
    povaRequestAddMessage(&r, &m);
    pova_error err;
    // The helper returns an empty string when serializing fails, and the reason is in the error
    // record.
    EXPECT_EQ(serialize(c, &r, &err), "");
    EXPECT_STREQ(err.sMessage, "content part kind is not supported by the responses dialect");

    // No prefix cache in this dialect: a stamped build empties the client's.
    Request ok;
    povaRequestAddTextMessage(&ok, POVA_ROLE_USER, "u");
    // Just the address of this variable matters. Client cache and request name the same owner, and
    // the cache holds 3 messages where the request needs 1, so the cache looks usable and is still
    // emptied.
    int owner = 0;
    c.c.cache.owner = &owner;
    c.c.cache.messages = 3;
    // The buffer gets some text first, so that the length of 0 below shows a real reset and not
    // the initial state.
    pova::bufferAppend(c.c.cache.text, "{}");
    ok->pStablePrefixOwner = &owner;
    ok->iStableMessages = 1;
    EXPECT_NE(serialize(c, &ok), "");
    EXPECT_EQ(c.c.cache.messages, 0u);
    EXPECT_EQ(c.c.cache.text.length, 0u);
    EXPECT_EQ(c.c.cache.owner, nullptr);
}

TEST(ResponsesDialect, StreamEventsFillTheResponse)
{
    Call call;
    ASSERT_TRUE(feedStream(dialect(), call.a, fixture("responses_stream.sse"))) << call.err.sMessage;
    EXPECT_TRUE(pova::streamComplete(dialect(), call.a));
    ASSERT_TRUE(call.finalize()) << call.err.sMessage;
    // The events have the same shape as in the Messages dialect, with the tool event ahead of its
    // block event. Usage comes once, at the end: 30 + 9 = 39, where the 10 cached and 2 reasoning
    // tokens are not added to the total.
    const std::vector<std::string> expected = {
        "block 0 1",
        "reasoning 0 Consider.",
        "block 1 0",
        "text 1 Hi",
        "text 1  there",
        "tool 0@2 call_r1 search -",
        "block 2 2",
        "tool 0@3 - - {\"q\":",
        "tool 0@3 - - \"tea\"}",
        "usage 30/9/39 cached 10 write 0 reasoning 2",
        "done 200 req-1",
    };
    EXPECT_EQ(call.events, expected);
    const pova_response *r = call.response();
    EXPECT_STREQ(r->sContent, "Hi there");
    EXPECT_STREQ(r->sReasoningContent, "Consider.");
    // The count is asserted, not just expected, because the next line reads the first call.
    ASSERT_EQ(r->iToolCallCount, 1u);
    EXPECT_STREQ(r->pToolCalls[0].sArgumentsJson, "{\"q\":\"tea\"}");
    EXPECT_EQ(r->eFinish, POVA_FINISH_TOOL_CALLS);
    EXPECT_STREQ(r->sId, "resp_1");
    EXPECT_STREQ(r->sModel, "gpt-r");
}

TEST(ResponsesDialect, IncompleteAndZeroUsageEnds)
{
    struct Case {
        const char *file;
        pova_finish finish;
        const char *raw;
        bool usage;
    };
    // An incomplete answer takes its raw finish from the reason given; without details it falls
    // back to max_output_tokens and a length finish. The last row shows that a usage of zeros
    // produces no usage event, while the finish is still reported.
    const Case cases[] = {
        {"responses_incomplete.sse", POVA_FINISH_CONTENT_FILTER, "content_filter", true},
        {"responses_incomplete_nodetails.sse", POVA_FINISH_LENGTH, "max_output_tokens", true},
        {"responses_zero_usage.sse", POVA_FINISH_STOP, "completed", false},
    };
    for (const Case &tc : cases) {
        Call call;
        ASSERT_TRUE(feedStream(dialect(), call.a, fixture(tc.file))) << tc.file;
        // An incomplete response ends the stream as properly as a completed one, so it counts as
        // terminal and can be finalized.
        EXPECT_TRUE(call.a.terminal) << tc.file;
        ASSERT_TRUE(call.finalize()) << tc.file;
        EXPECT_EQ(call.response()->eFinish, tc.finish) << tc.file;
        EXPECT_STREQ(call.response()->sFinishReason, tc.raw) << tc.file;
        bool sawUsage = false;
        // Searching backwards from position 0 can match at the very start alone, so this tests for
        // the prefix "usage" and ignores the word elsewhere in an event.
        for (const std::string &e : call.events)
            sawUsage = sawUsage || e.rfind("usage", 0) == 0;
        EXPECT_EQ(sawUsage, tc.usage) << tc.file;
    }
}

TEST(ResponsesDialect, ItemIdsFindTheirToolCalls)
{
    {
        // Without call_id the item id names the call and still maps deltas.
        Call call;
        ASSERT_TRUE(feedStream(dialect(), call.a, fixture("responses_no_callid.sse")));
        ASSERT_TRUE(call.finalize());
        ASSERT_EQ(call.response()->iToolCallCount, 1u);
        // The item id takes the place of the call id, so a later tool result has to be sent under
        // fc_9.
        EXPECT_STREQ(call.response()->pToolCalls[0].sId, "fc_9");
        EXPECT_STREQ(call.response()->pToolCalls[0].sArgumentsJson, "{}");
    }
    {
        // Argument deltas for an unknown item are ignored.
        Call call;
        ASSERT_TRUE(feedStream(dialect(), call.a, fixture("responses_unknown_item.sse")));
        ASSERT_TRUE(call.finalize());
        EXPECT_EQ(call.response()->iToolCallCount, 0u);
    }
    {
        // A 64-byte item id is the provider's protocol fault, not a cancel.
        Call call;
        // The fixture's id has 64 bytes, so the longest id accepted is shorter than that. It is
        // refused and not cut, since two cut ids could become equal and send deltas to the wrong
        // call.
        EXPECT_FALSE(feedStream(dialect(), call.a, fixture("responses_long_item.sse")));
        EXPECT_EQ(call.err.eCode, POVA_ERROR_PROTOCOL);
        EXPECT_STREQ(call.err.sMessage, "provider item id exceeds the supported length");
        EXPECT_FALSE(call.a.cancelledByCallback);
        // The failure comes before the call is recorded, so no half-built entry is left behind.
        EXPECT_EQ(pova::toolCallCount(call.a), 0u);
    }
}

TEST(ResponsesDialect, FailuresAndMissingTerminal)
{
    // The library's own message tells a failed response from an error event, while the provider's
    // text and code are kept in separate fields.
    struct Case {
        const char *file;
        const char *message;
        const char *providerMessage;
        const char *providerCode;
    };
    const Case cases[] = {
        {"responses_failed.sse", "provider reported a failed response", "The model failed.", "server_error"},
        {"responses_error_event.sse", "provider returned a stream error", "Slow down.", "rate_limit_exceeded"},
    };
    for (const Case &tc : cases) {
        Call call;
        EXPECT_FALSE(feedStream(dialect(), call.a, fixture(tc.file))) << tc.file;
        EXPECT_EQ(call.err.eCode, POVA_ERROR_UPSTREAM) << tc.file;
        EXPECT_STREQ(call.err.sMessage, tc.message) << tc.file;
        EXPECT_STREQ(call.err.sProviderMessage, tc.providerMessage) << tc.file;
        EXPECT_STREQ(call.err.sProviderCode, tc.providerCode) << tc.file;
    }
    Call open;
    // Missing the terminal event is no feeding error; streamComplete is what reveals it.
    ASSERT_TRUE(feedStream(dialect(), open.a, fixture("responses_missing_terminal.sse")));
    EXPECT_FALSE(pova::streamComplete(dialect(), open.a));
    Call bad;
    // The blank line ends the event, so the cut-off JSON is handed to the parser. The code is a
    // parse error here, in contrast to the protocol error for an overlong item id.
    EXPECT_FALSE(feedStream(dialect(), bad.a, "data: {\"type\":\n\n"));
    EXPECT_EQ(bad.err.eCode, POVA_ERROR_PARSE);
    EXPECT_STREQ(bad.err.sMessage, "invalid JSON in provider event stream");
}

// One answer, streamed or whole: the same raw finish and the same
// normalized one, function calls deciding a completed answer.
TEST(ResponsesDialect, StreamedAndWholeAnswersFinishAlike)
{
    // Each row holds the same answer in both forms and one expected result, so the two parsing
    // paths can't drift apart unnoticed.
    struct Case {
        const char *name;
        std::string stream;
        std::string body;
        pova_finish finish;
        const char *raw;
    };
    const std::string call = "{\"type\":\"function_call\",\"id\":\"fc_1\",\"call_id\":\"c1\",\"name\":\"ls\","
                             "\"arguments\":\"{}\"}";
    const std::string text = "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"assistant\",\"content\":"
                             "[{\"type\":\"output_text\",\"text\":\"ok\",\"annotations\":[]}]}";
    // The last argument is pasted in after "status":, so it must start with a quoted status and
    // may go on with further members. A text item also needs a delta event to deliver its "ok";
    // the function call needs none, as its item already holds the arguments.
    auto streamOf = [](const std::string &item, const std::string &last, const std::string &tail) {
        std::string s = "data: {\"type\":\"response.output_item.added\",\"item\":" + item + "}\n\n";
        if (item.find("output_text") != std::string::npos)
            s += "data: {\"type\":\"response.output_text.delta\",\"delta\":\"ok\"}\n\n";
        return s + "data: {\"type\":\"" + last + "\",\"response\":{\"status\":" + tail + "}}\n\n";
    };
    auto bodyOf = [](const std::string &item, const std::string &tail) {
        return "{\"id\":\"r\",\"output\":[" + item + "],\"status\":" + tail + "}";
    };
    // This closes the quoted status and adds a second member, giving
    // {"status":"incomplete","incomplete_details":{...}} once pasted in.
    const std::string incomplete = "\"incomplete\",\"incomplete_details\":{\"reason\":\"content_filter\"}";
    // The first two rows share the raw finish "completed" and differ in the normalized one: the
    // presence of a function call turns a stop into tool calls. The last row checks that the
    // fallback for a missing reason is the same in both forms.
    const Case cases[] = {
        {"function call", streamOf(call, "response.completed", "\"completed\""), bodyOf(call, "\"completed\""),
         POVA_FINISH_TOOL_CALLS, "completed"},
        {"text", streamOf(text, "response.completed", "\"completed\""), bodyOf(text, "\"completed\""),
         POVA_FINISH_STOP, "completed"},
        {"incomplete", streamOf(text, "response.incomplete", incomplete), bodyOf(text, incomplete),
         POVA_FINISH_CONTENT_FILTER, "content_filter"},
        {"incomplete without reason", streamOf(text, "response.incomplete", "\"incomplete\""),
         bodyOf(text, "\"incomplete\""), POVA_FINISH_LENGTH, "max_output_tokens"},
    };
    for (const Case &tc : cases) {
        Call streamed, whole;
        ASSERT_TRUE(feedStream(dialect(), streamed.a, tc.stream)) << tc.name;
        ASSERT_TRUE(dialect().parse_response(whole.a, tc.body.data(), tc.body.size())) << tc.name;
        // Looping over pointers lets the comparison with &whole choose the label, so a failure
        // names the form that broke.
        for (Call *c : {&streamed, &whole}) {
            ASSERT_TRUE(c->finalize()) << tc.name << (c == &whole ? " whole" : " streamed");
            EXPECT_EQ(c->response()->eFinish, tc.finish) << tc.name << (c == &whole ? " whole" : " streamed");
            EXPECT_STREQ(c->response()->sFinishReason, tc.raw) << tc.name << (c == &whole ? " whole" : " streamed");
        }
    }
}

TEST(ResponsesDialect, WholeBodyAndErrorBody)
{
    // The expected call id, raw finish and total of 39 tokens match what the stream tests above
    // look for, here read from one complete body.
    std::string body = fixture("responses_body.json");
    Call call;
    ASSERT_TRUE(dialect().parse_response(call.a, body.data(), body.size()));
    ASSERT_TRUE(call.finalize());
    const pova_response *r = call.response();
    EXPECT_STREQ(r->sContent, "Hi");
    EXPECT_STREQ(r->sReasoningContent, "Plan.");
    ASSERT_EQ(r->iToolCallCount, 1u);
    EXPECT_STREQ(r->pToolCalls[0].sId, "call_r1");
    EXPECT_STREQ(r->sFinishReason, "completed");
    EXPECT_EQ(r->eFinish, POVA_FINISH_TOOL_CALLS);
    EXPECT_EQ(r->tUsage.uTotalTokens, 39u);

    std::string error = fixture("responses_error.json");
    // Status 404 and the provider code model_not_found still give the general upstream code. The
    // finer reason is found in the provider fields alone.
    Call failed(404);
    dialect().parse_error(failed.a, error.data(), error.size());
    EXPECT_STREQ(failed.err.sProviderMessage, "No such model");
    EXPECT_STREQ(failed.err.sProviderCode, "model_not_found");
    EXPECT_STREQ(failed.err.sProviderType, "invalid_request_error");
    EXPECT_EQ(failed.err.eCode, POVA_ERROR_UPSTREAM);

    Call inBody;
    // An error object outweighs the output array beside it, even with the default status of the
    // call. The size is reduced by one so that the string's terminating zero isn't parsed as part
    // of the body.
    const char kErrorBody[] = "{\"error\":{\"message\":\"nope\"},\"output\":[]}";
    EXPECT_FALSE(dialect().parse_response(inBody.a, kErrorBody, sizeof kErrorBody - 1));
    EXPECT_STREQ(inBody.err.sMessage, "provider returned an error");
    EXPECT_STREQ(inBody.err.sProviderMessage, "nope");
}
