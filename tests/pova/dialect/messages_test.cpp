// The Messages dialect: the body (system text, tool-result groups, signed
// thinking replay, no empty text block anywhere, block writer), the two head
// fields, events by SSE name or JSON type, the usage merge where figures
// only grow, whole bodies, errors and the overloaded retry rule.
#include "dialect_test_util.h"

using namespace povatest;

namespace {

// Each test below reaches the dialect through this accessor, so serializing, parsing, headers and
// retry rule are checked on the one object that messagesDialect returns.
const pova_dialect &dialect() { return pova::messagesDialect(); }

}  // namespace

// Both bodies are compared as complete strings, so the order of the fields is part of the
// contract. A new field, or one that moves, breaks this test even when the JSON means the same.
TEST(MessagesDialect, GoldenBody)
{
    Client c(POVA_PROVIDER_ANTHROPIC);
    c.c.model = "claude-x";
    Request r;
    povaRequestAddTextMessage(&r, POVA_ROLE_SYSTEM, "Be kind.");
    povaRequestAddTextMessage(&r, POVA_ROLE_USER, "go");

    // A signed response replayed: thinking with its signature first, then
    // the text and the tool call.
    Call signedCall;
    // The fixture supplies the thinking text, its signature and the tool call toolu_2, which come
    // back in the expected assistant message. Changing the fixture therefore means changing the
    // golden string too.
    std::string body = fixture("messages_body.json");
    ASSERT_TRUE(dialect().parse_response(signedCall.a, body.data(), body.size()));
    ASSERT_TRUE(signedCall.finalize());
    Message replay;
    ASSERT_TRUE(povaMessageFromResponse(signedCall.response(), &replay));
    povaRequestAddMessage(&r, &replay);
    // Three separate tool messages in a row come out as one user message with three tool_result
    // blocks, in the order they were added. The ids t2 and t3 answer no tool_use in this request,
    // and the body is still written. The user text that follows stays a message of its own and
    // isn't merged into the group.
    for (const char *id : {"toolu_2", "t2", "t3"})
        povaRequestAddToolResult(&r, id, "ok");
    povaRequestAddTextMessage(&r, POVA_ROLE_USER, "next");
    // An assistant message with neither content nor parts leaves no entry in the expected messages
    // array.
    Message empty(POVA_ROLE_ASSISTANT);
    povaRequestAddMessage(&r, &empty);
    // The null schema is written as an object schema with empty properties, so input_schema is
    // present even for a tool without one. The trailing true, which the Responses body turns into
    // "strict":true, leaves no trace here.
    povaRequestAddTool(&r, "read", "Read", nullptr, true);
    // The required choice is spelled {"type":"any"} in this dialect.
    povaRequestSetToolChoice(&r, POVA_TOOL_CHOICE_REQUIRED, nullptr);
    r->uReasoningBudgetTokens = 2048;
    // Effort and budget are both set, but the expected body carries just the budget, as
    // budget_tokens 2048; "high" appears nowhere in it.
    povaRequestSetReasoningEffort(&r, "high");
    povaRequestSetStop(&r, "STOP");
    r->bHasTemperature = true;
    r->fTemperature = 0.25;
    // No output limit was set on this request, so the 65536 in max_tokens is the default that the
    // serializer fills in. The second request sets 10 and gets 10.
    const std::string out = serialize(c, &r);
    EXPECT_EQ(out,
              "{\"model\":\"claude-x\",\"max_tokens\":65536,\"system\":\"Be kind.\",\"messages\":["
              "{\"role\":\"user\",\"content\":\"go\"},"
              "{\"role\":\"assistant\",\"content\":[{\"type\":\"thinking\",\"thinking\":\"Plan.\",\"signature\":"
              "\"sig==\"},{\"type\":\"text\",\"text\":\"Sure.\"},{\"type\":\"tool_use\",\"id\":\"toolu_2\","
              "\"name\":\"read\",\"input\":{\"path\":\"a.txt\"}}]},"
              "{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"toolu_2\",\"content\":"
              "\"ok\"},{\"type\":\"tool_result\",\"tool_use_id\":\"t2\",\"content\":\"ok\"},{\"type\":"
              "\"tool_result\",\"tool_use_id\":\"t3\",\"content\":\"ok\"}]},"
              "{\"role\":\"user\",\"content\":\"next\"}],"
              "\"tools\":[{\"name\":\"read\",\"description\":\"Read\",\"input_schema\":{\"type\":\"object\","
              "\"properties\":{}}}],\"tool_choice\":{\"type\":\"any\"},\"temperature\":0.25,\"stop_sequences\":"
              "[\"STOP\"],\"thinking\":{\"type\":\"enabled\",\"budget_tokens\":2048},\"stream\":true}");

    // Media blocks and a tool result group that ends the conversation.
    Request media;
    Message u(POVA_ROLE_USER);
    Part img(POVA_PART_IMAGE);
    povaPartSetImageUrl(&img, "https://x/a.png", nullptr);
    povaMessageAddPart(&u, &img);
    Part doc(POVA_PART_FILE);
    // Four bytes make one full group of three and one byte left over, so the base64 text is eight
    // characters with two padding signs: JVBERg==.
    povaPartSetFileData(&doc, "%PDF", 4, "application/pdf");
    povaMessageAddPart(&u, &doc);
    povaRequestAddMessage(&media, &u);
    // No message follows this result, so the group has to be closed by the end of the list and not
    // by the next message. A writer that closes it only on a change of role would leave the array
    // open.
    povaRequestAddToolResult(&media, "t9", "done");
    // With streaming off the expected body has no "stream" field at all, rather than a false one.
    media->bStream = false;
    media->uMaxOutputTokens = 10;
    const std::string out2 = serialize(c, &media);
    EXPECT_EQ(out2,
              "{\"model\":\"claude-x\",\"max_tokens\":10,\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":"
              "\"image\",\"source\":{\"type\":\"url\",\"url\":\"https://x/a.png\"}},{\"type\":\"document\","
              "\"source\":{\"type\":\"base64\",\"media_type\":\"application/pdf\",\"data\":\"JVBERg==\"}}]},"
              "{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"t9\",\"content\":"
              "\"done\"}]}]}");
    // The comparisons above only show that the output equals the typed strings. Parsing both with
    // Python shows that those strings are valid JSON as well.
    std::string verdict;
    EXPECT_TRUE(pythonParsesAll({out, out2}, &verdict)) << verdict;
}

// The second turn of a thinking model that called a tool without text: the
// replayed turn keeps thinking, signature and tool_use in order and carries
// no text block without visible text, nor does any other message.
TEST(MessagesDialect, SecondTurnCarriesNoEmptyTextBlock)
{
    // The model isn't set here, so the expected body shows the helper's own default, gpt-x.
    Client c(POVA_PROVIDER_ANTHROPIC);
    Call first;
    std::string stream = fixture("messages_thinking_tool.sse");
    ASSERT_TRUE(feedStream(dialect(), first.a, stream));
    ASSERT_TRUE(first.finalize());
    ASSERT_STREQ(first.response()->sContent, "");
    Message replay;
    ASSERT_TRUE(povaMessageFromResponse(first.response(), &replay));
    // The parts are checked before serializing. The serializer drops blank text itself, so an
    // empty text part created while building the replay would not show in the body below.
    for (size_t i = 0; i < replay->iPartCount; i++)
        EXPECT_NE(replay->pParts[i].eKind, POVA_PART_TEXT) << i;

    Request r;
    povaRequestAddTextMessage(&r, POVA_ROLE_USER, "weather?");
    povaRequestAddMessage(&r, &replay);
    // An empty result keeps its block, because the tool_use with the same id still needs its
    // answer; just the content field is left out.
    povaRequestAddToolResult(&r, "toolu_w", "");
    Message blank(POVA_ROLE_ASSISTANT);
    // Content made of whitespace alone counts as no text. This message has nothing else to send,
    // so it disappears from the body entirely.
    povaMessageSetContent(&blank, " \n");
    povaRequestAddMessage(&r, &blank);
    Message spaced(POVA_ROLE_USER);
    Part gap, words;
    // Here the blank is one part among two, so that part is dropped and the message survives. What
    // remains is still written as an array of blocks, not shortened to a plain string.
    povaPartSetText(&gap, "\n\n");
    povaPartSetText(&words, "and now?");
    povaMessageAddPart(&spaced, &gap);
    povaMessageAddPart(&spaced, &words);
    povaRequestAddMessage(&r, &spaced);
    r->uReasoningBudgetTokens = 1024;
    EXPECT_EQ(serialize(c, &r),
              "{\"model\":\"gpt-x\",\"max_tokens\":65536,\"messages\":[{\"role\":\"user\",\"content\":"
              "\"weather?\"},{\"role\":\"assistant\",\"content\":[{\"type\":\"thinking\",\"thinking\":"
              "\"Need the tool.\",\"signature\":\"c2ln\"},{\"type\":\"tool_use\",\"id\":\"toolu_w\",\"name\":"
              "\"weather\",\"input\":{\"city\":\"Oslo\"}}]},{\"role\":\"user\",\"content\":[{\"type\":"
              "\"tool_result\",\"tool_use_id\":\"toolu_w\"}]},{\"role\":\"user\",\"content\":[{\"type\":"
              "\"text\",\"text\":\"and now?\"}]}],\"thinking\":{\"type\":\"enabled\",\"budget_tokens\":1024},"
              "\"stream\":true}");
}

TEST(MessagesDialect, HeadersCarryKeyAndVersion)
{
    Client c(POVA_PROVIDER_ANTHROPIC);
    pova::HeaderField fields[pova::kMaxDialectHeaders] = {};
    // The count starts at a wrong value on purpose: reading 0 afterwards proves that the call
    // writes it even when there are no fields to return.
    size_t n = 7;
    // A missing key isn't an error. The call succeeds with no headers, and the version header is
    // withheld along with the key.
    ASSERT_TRUE(dialect().headers(c.c, fields, pova::kMaxDialectHeaders, &n));
    EXPECT_EQ(n, 0u);
    c.c.apiKey = "ak";
    ASSERT_TRUE(dialect().headers(c.c, fields, pova::kMaxDialectHeaders, &n));
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(fields[0].name, "x-api-key");
    EXPECT_STREQ(fields[0].value, "ak");
    EXPECT_STREQ(fields[1].name, "anthropic-version");
    EXPECT_STREQ(fields[1].value, "2023-06-01");
    // This has to come after the comparisons, which still read the values in these fields.
    pova::wipeHeaderFields(fields, n);
}

TEST(MessagesDialect, StreamWithThinkingTextAndToolUse)
{
    Call call;
    ASSERT_TRUE(feedStream(dialect(), call.a, fixture("messages_stream.sse"))) << call.err.sMessage;
    EXPECT_TRUE(pova::streamComplete(dialect(), call.a));
    ASSERT_TRUE(call.finalize()) << call.err.sMessage;
    // A block event gives index and kind: 0 is text, 1 reasoning, 2 a tool call. The tool event
    // comes before its block event, and the number after @ goes from 2 to 3 once that block is
    // announced. Dashes mark argument fragments that carry no id or name. In the usage lines the
    // total is input plus output, 125 + 50 = 175; the cached and written figures are not added on
    // top.
    const std::vector<std::string> expected = {
        "usage 125/1/126 cached 20 write 5 reasoning 0",
        "block 0 1",
        "reasoning 0 Let me",
        "reasoning 0  think.",
        "block 1 0",
        "text 1 Hello",
        "tool 0@2 toolu_1 search -",
        "block 2 2",
        "tool 0@3 - - {\"q\":",
        "tool 0@3 - - \"tea\"}",
        "usage 125/50/175 cached 20 write 5 reasoning 0",
        "done 200 req-1",
    };
    EXPECT_EQ(call.events, expected);
    const pova_response *r = call.response();
    // No event above carries this value; it is read from the finished response, on the reasoning
    // block.
    EXPECT_STREQ(r->pBlocks[0].sNative, "c2lnbmF0dXJl");
    EXPECT_STREQ(r->sContent, "Hello");
    EXPECT_STREQ(r->sReasoningContent, "Let me think.");
    // The two fragments, {"q": and "tea"}, are joined in order of arrival and become valid JSON
    // only as a whole.
    EXPECT_STREQ(r->pToolCalls[0].sArgumentsJson, "{\"q\":\"tea\"}");
    EXPECT_EQ(r->eFinish, POVA_FINISH_TOOL_CALLS);
    EXPECT_STREQ(r->sId, "msg_01");

    Call unnamed;
    ASSERT_TRUE(feedStream(dialect(), unnamed.a, fixture("messages_unnamed.sse")));
    EXPECT_TRUE(unnamed.a.terminal) << "JSON type selects the action without SSE names";
}

TEST(MessagesDialect, UsageFiguresOnlyGrow)
{
    {
        Call call;
        ASSERT_TRUE(feedStream(dialect(), call.a, fixture("messages_usage_only_output.sse")));
        ASSERT_TRUE(call.finalize());
        // The total is derived again from the merged figures: 100 + 50 = 150.
        const pova_usage &u = call.response()->tUsage;
        EXPECT_EQ(u.uInputTokens, 100u);
        EXPECT_EQ(u.uOutputTokens, 50u);
        EXPECT_EQ(u.uTotalTokens, 150u);
    }
    {
        Call call;
        ASSERT_TRUE(feedStream(dialect(), call.a, fixture("messages_usage_shrink.sse")));
        ASSERT_TRUE(call.finalize());
        EXPECT_EQ(call.response()->tUsage.uInputTokens, 125u) << "a smaller later figure never lowers the total";
    }
    {
        Call call;
        // The overflow makes feeding itself fail, so there is no response to finalize and the
        // checks read the error record.
        EXPECT_FALSE(feedStream(dialect(), call.a, fixture("messages_usage_overflow.sse")));
        EXPECT_EQ(call.err.eCode, POVA_ERROR_PROTOCOL);
        EXPECT_STREQ(call.err.sMessage, "Anthropic token usage overflows");
    }
    {
        // A usage so far whose cached part exceeds its input is inconsistent.
        Call call;
        pova_usage broken = {};
        broken.uInputTokens = 1;
        broken.uCachedInputTokens = 2;
        // Recording accepts the pair as it stands; the refusal comes when the next message_delta
        // is merged into it. With 2 cached out of 1 input token, the uncached rest would be 1 - 2,
        // which an unsigned figure can't hold. The error text is the same as for a real overflow.
        ASSERT_TRUE(pova::recordUsage(call.a, broken));
        EXPECT_FALSE(feedStream(dialect(), call.a,
                                "data: {\"type\":\"message_delta\",\"delta\":{},\"usage\":{\"output_tokens\":1}}\n\n"));
        EXPECT_STREQ(call.err.sMessage, "Anthropic token usage overflows");
    }
}

TEST(MessagesDialect, BrokenAndUnfinishedStreams)
{
    {
        Call call;
        // Feeding reports success although the answer is cut short. A caller must also ask
        // streamComplete before trusting the result.
        ASSERT_TRUE(feedStream(dialect(), call.a, fixture("messages_no_stop.sse")));
        EXPECT_FALSE(pova::streamComplete(dialect(), call.a)) << "a stop reason alone does not complete Messages";
    }
    {
        Call call;
        // Valid JSON that maps to no action is no error, unlike the unparsable data in the last
        // case of this test.
        ASSERT_TRUE(feedStream(dialect(), call.a, fixture("messages_unmapped_json.sse")));
        ASSERT_TRUE(call.finalize());
        EXPECT_EQ(call.response()->iToolCallCount, 0u);
    }
    {
        Call call;
        EXPECT_FALSE(feedStream(dialect(), call.a, fixture("messages_error_event.sse")));
        EXPECT_EQ(call.err.eCode, POVA_ERROR_UPSTREAM);
        EXPECT_STREQ(call.err.sMessage, "provider returned a stream error");
        EXPECT_STREQ(call.err.sProviderType, "overloaded_error");
        // The verdict has to come from the provider type kept in the error record, as this failure
        // arrived inside a stream and not as an HTTP error answer.
        EXPECT_TRUE(dialect().retryable_error(&call.err));
    }
    {
        Call call;
        // A known event name doesn't help when its data can't be parsed: the stream fails.
        EXPECT_FALSE(feedStream(dialect(), call.a, "event: message_start\ndata: not json\n\n"));
        EXPECT_STREQ(call.err.sMessage, "invalid JSON in provider event stream");
    }
}

TEST(MessagesDialect, ErrorBodiesAndRetryRule)
{
    struct Case {
        const char *file;
        const char *type;
        bool retryable;
    };
    const Case cases[] = {
        {"messages_overloaded.json", "overloaded_error", true},
        {"messages_error.json", "invalid_request_error", false},
    };
    for (const Case &tc : cases) {
        std::string body = fixture(tc.file);
        // Both rows use status 529, so the status can't be what separates the verdicts. The
        // provider type decides: overloaded_error is retried, invalid_request_error is not.
        Call call(529);
        dialect().parse_error(call.a, body.data(), body.size());
        EXPECT_STREQ(call.err.sProviderType, tc.type) << tc.file;
        EXPECT_EQ(call.err.eCode, POVA_ERROR_UPSTREAM) << tc.file;
        EXPECT_EQ(dialect().retryable_error(&call.err), tc.retryable) << tc.file;

        // The same bytes also go through the path for successful answers, which must recognize the
        // error object and refuse it instead of producing an empty response.
        Call asBody;
        EXPECT_FALSE(dialect().parse_response(asBody.a, body.data(), body.size())) << tc.file;
        EXPECT_STREQ(asBody.err.sMessage, "provider returned an error") << tc.file;
    }
}
