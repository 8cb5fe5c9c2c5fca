// The chat-completions dialect: request bodies byte for byte for both
// providers (member order, profile bits, the escape table, the extra-body
// splice), the wire-prefix cache across stamped builds, the chunk reader on
// fixture streams and whole bodies, error extraction, and broken provider
// output.
#include "dialect_test_util.h"

using namespace povatest;

namespace {

// Used both as input and inside the expected bodies, so a schema that is reformatted on its way
// into the request shows up as a mismatch.
const char *kSchema = "{\"type\":\"object\",\"properties\":{\"q\":{\"type\":\"string\"}}}";

// One request body with the exact text it must equal. A body with duplicateKey set is compared as
// bytes but kept away from the Python parse.
struct Golden {
    const char *name;
    std::string body;
    std::string expected;
    bool duplicateKey;
};

// Each case builds its client and request in its own braces and keeps only the serialized string,
// so no setting leaks from one case into the next.
std::vector<Golden> goldenBodies()
{
    std::vector<Golden> out;
    {
        // For this provider the effort "high" becomes a "thinking" object instead of
        // "reasoning_effort", a request with tools gains "tool_stream", and there is no
        // "stream_options". The strict flag passed with the tool is not written either.
        Client c(POVA_PROVIDER_GLM);
        c.c.model = "glm-5";
        Request r;
        povaRequestAddTextMessage(&r, POVA_ROLE_SYSTEM, "You are terse.");
        povaRequestAddTextMessage(&r, POVA_ROLE_USER, "hi");
        povaRequestAddTool(&r, "search", "Find", kSchema, true);
        povaRequestSetReasoningEffort(&r, "high");
        out.push_back({"glm tools and effort", serialize(c, &r),
                       "{\"model\":\"glm-5\",\"messages\":[{\"role\":\"system\",\"content\":\"You are terse.\"},"
                       "{\"role\":\"user\",\"content\":\"hi\"}],\"store\":false,\"max_tokens\":65536,"
                       "\"thinking\":{\"type\":\"enabled\",\"clear_thinking\":false},\"tools\":[{\"type\":"
                       "\"function\",\"function\":{\"name\":\"search\",\"description\":\"Find\",\"parameters\":" +
                           std::string(kSchema) +
                           "}}],\"tool_choice\":\"auto\",\"tool_stream\":true,\"stream\":true}",
                       false});
    }
    {
        Client c;
        c.c.hasProfile = true;
        // The first bit renames "max_tokens" to "max_completion_tokens" and the second sends the
        // system message under the role "developer".
        c.c.capabilities = POVA_CAP_MAX_COMPLETION_TOKENS | POVA_CAP_DEVELOPER_ROLE;
        Request r;
        povaRequestAddTextMessage(&r, POVA_ROLE_SYSTEM, "s");
        povaRequestAddTextMessage(&r, POVA_ROLE_USER, "u");
        r->bHasTemperature = true;
        // Doubles are written with 17 significant digits, enough to read back the same value,
        // hence 0.10000000000000001 in the expected text.
        r->fTemperature = 0.1;
        povaRequestSetStop(&r, "END");
        r->eJsonMode = POVA_JSON_OBJECT;
        povaRequestSetReasoningEffort(&r, "xhigh");
        out.push_back({"openai with both profile bits", serialize(c, &r),
                       "{\"model\":\"gpt-x\",\"messages\":[{\"role\":\"developer\",\"content\":\"s\"},"
                       "{\"role\":\"user\",\"content\":\"u\"}],\"store\":false,\"max_completion_tokens\":65536,"
                       "\"temperature\":0.10000000000000001,\"stop\":\"END\",\"response_format\":{\"type\":"
                       "\"json_object\"},\"reasoning_effort\":\"xhigh\",\"stream\":true,\"stream_options\":"
                       "{\"include_usage\":true}}",
                       false});
    }
    {
        Client c;
        Request r;
        povaRequestAddTextMessage(&r, POVA_ROLE_USER, "u");
        // The null description is written as an empty string and the null schema as an object
        // schema without properties, so the tool entry keeps its full shape.
        povaRequestAddTool(&r, "f", nullptr, nullptr, true);
        povaRequestSetToolChoice(&r, POVA_TOOL_CHOICE_REQUIRED, nullptr);
        r->bParallelToolCalls = false;
        povaRequestSetReasoningEffort(&r, "off");
        // The extra body loses its outer whitespace and braces, and its members are spliced in
        // just before "stream". Since it brings its own "store", the default "store":false is left
        // out and the key appears once.
        povaRequestSetExtraBody(&r, " {\"store\":true,\"seed\":1}\n");
        out.push_back({"extra body with store", serialize(c, &r),
                       "{\"model\":\"gpt-x\",\"messages\":[{\"role\":\"user\",\"content\":\"u\"}],"
                       "\"max_tokens\":65536,\"tools\":[{\"type\":\"function\",\"function\":{\"name\":\"f\","
                       "\"description\":\"\",\"parameters\":{\"type\":\"object\",\"properties\":{}},\"strict\":true}}],"
                       "\"tool_choice\":\"required\",\"parallel_tool_calls\":false,\"store\":true,\"seed\":1,"
                       "\"stream\":true,\"stream_options\":{\"include_usage\":true}}",
                       false});
    }
    {
        Client c;
        // Zero means no limit is sent: "max_tokens" disappears from the body instead of being
        // written as 0.
        c.c.maxOutputTokens = 0;
        Request r;
        povaRequestAddTextMessage(&r, POVA_ROLE_USER, "a\vb/c\x7f\"\\\n\t\x01\xc3\xa9");
        r->bStream = false;
        out.push_back({"escape table", serialize(c, &r),
                       "{\"model\":\"gpt-x\",\"messages\":[{\"role\":\"user\",\"content\":"
                       "\"a\\u000bb/c\x7f\\\"\\\\\\n\\t\\u0001\xc3\xa9\"}],\"store\":false}",
                       false});
    }
    {
        // A key in both the body and the extra body travels twice.
        Client c;
        Request r;
        povaRequestAddTextMessage(&r, POVA_ROLE_USER, "u");
        r->bHasTemperature = true;
        // A whole number is written without a decimal point, so this gives 1 and not 1.0.
        r->fTemperature = 1;
        r->bStream = false;
        povaRequestSetReasoningEffort(&r, "off");
        povaRequestSetExtraBody(&r, "{\"temperature\":0}");
        out.push_back({"duplicate key", serialize(c, &r),
                       "{\"model\":\"gpt-x\",\"messages\":[{\"role\":\"user\",\"content\":\"u\"}],\"store\":false,"
                       "\"max_tokens\":65536,\"temperature\":1,\"temperature\":0}",
                       true});
    }
    {
        // Conversation shapes: GLM reasoning replay, tool calls with null
        // content, a tool result, a named choice, parts as array or string.
        Client c(POVA_PROVIDER_GLM);
        Request r;
        povaRequestAddTextMessage(&r, POVA_ROLE_USER, "look");
        // The assistant message carries reasoning and a call but no text. Its null arguments
        // become "{}", and its null content is written as JSON null after the calls, not omitted.
        Message a(POVA_ROLE_ASSISTANT);
        povaMessageSetReasoning(&a, "why");
        povaMessageAddToolCall(&a, "call_1", "search", nullptr);
        a->sContent = nullptr;
        povaRequestAddMessage(&r, &a);
        povaRequestAddToolResult(&r, "call_1", "found");
        Message u(POVA_ROLE_USER);
        Part t;
        povaPartSetText(&t, "see ");
        povaMessageAddPart(&u, &t);
        Part img(POVA_PART_IMAGE);
        // An image part forces the content into array form. The three bytes 01 02 03 become AQID
        // inside a data URL built from the media type.
        povaPartSetImageData(&img, "\x01\x02\x03", 3, "image/png");
        povaMessageAddPart(&u, &img);
        povaRequestAddMessage(&r, &u);
        // A message whose visible parts are all text is sent as one string: "see " and "b" give
        // "see b". The reasoning part is left out and does not force the array form.
        Message joined(POVA_ROLE_USER);
        Part t2;
        povaPartSetText(&t2, "b");
        // The same text part was already added to the previous message; adding it leaves the part
        // usable for a second one.
        povaMessageAddPart(&joined, &t);
        povaMessageAddPart(&joined, &t2);
        Part reasoning(POVA_PART_REASONING);
        povaPartSetText(&reasoning, "hidden");
        // The kind is set again after povaPartSetText, so the part enters the message as reasoning
        // whatever kind the setter leaves behind.
        reasoning.p.eKind = POVA_PART_REASONING;
        povaMessageAddPart(&joined, &reasoning);
        povaRequestAddMessage(&r, &joined);
        povaRequestAddTool(&r, "search", "", kSchema, false);
        povaRequestSetToolChoice(&r, POVA_TOOL_CHOICE_NAMED, "search");
        povaRequestSetReasoningEffort(&r, "off");
        // Turning streaming off removes "stream", but the expected body still holds "tool_stream",
        // which follows the tools and not this flag.
        r->bStream = false;
        out.push_back({"conversation shapes", serialize(c, &r),
                       "{\"model\":\"gpt-x\",\"messages\":[{\"role\":\"user\",\"content\":\"look\"},"
                       "{\"role\":\"assistant\",\"reasoning_content\":\"why\",\"tool_calls\":[{\"id\":\"call_1\","
                       "\"type\":\"function\",\"function\":{\"name\":\"search\",\"arguments\":\"{}\"}}],"
                       "\"content\":null},{\"role\":\"tool\",\"tool_call_id\":\"call_1\",\"content\":\"found\"},"
                       "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"see \"},{\"type\":"
                       "\"image_url\",\"image_url\":{\"url\":\"data:image/png;base64,AQID\"}}]},"
                       "{\"role\":\"user\",\"content\":\"see b\"}],\"store\":false,\"max_tokens\":65536,"
                       "\"tools\":[{\"type\":\"function\",\"function\":{\"name\":\"search\",\"description\":\"\","
                       "\"parameters\":" +
                           std::string(kSchema) +
                           "}}],\"tool_choice\":{\"type\":\"function\",\"function\":{\"name\":\"search\"}},"
                           "\"tool_stream\":true}",
                       false});
    }
    return out;
}

}  // namespace

TEST(ChatDialect, GoldenBodiesByteForByte)
{
    std::vector<std::string> parseable;
    for (const Golden &g : goldenBodies()) {
        EXPECT_EQ(g.body, g.expected) << g.name;
        // Bodies with a repeated key are left out here; the others go to Python in one batch, as a
        // check of the JSON that does not depend on the expected strings.
        if (!g.duplicateKey)
            parseable.push_back(g.body);
    }
    std::string verdict;
    EXPECT_TRUE(pythonParsesAll(parseable, &verdict)) << verdict;
}

TEST(ChatDialect, RequestRefusals)
{
    // Each setup spoils one thing in a request that would otherwise be accepted, often by writing
    // fields directly so that the serializer meets the bad state itself.
    struct Case {
        const char *name;
        std::function<void(Client &, Request &)> setup;
        const char *message;
    };
    const Case cases[] = {
        {"no model", [](Client &c, Request &) { c.c.model = ""; }, "no model is configured"},
        {"no messages", [](Client &, Request &r) { r->iMessageCount = 0; }, "request has no messages"},
        {"bad schema",
         [](Client &, Request &r) {
             povaRequestAddTool(&r, "f", "", "{}", false);
             // It is the name that is spoiled here, not the schema. The tool is added with a valid
             // name, which is then emptied in place; both faults share one message.
             r->pTools[0].sName[0] = '\0';
         },
         "tool has an invalid name or JSON parameter schema"},
        {"named without name",
         [](Client &, Request &r) {
             povaRequestAddTool(&r, "f", "", nullptr, false);
             // Setting the field directly skips povaRequestSetToolChoice, so the choice says
             // "named" while no name was given.
             r->eToolChoice = POVA_TOOL_CHOICE_NAMED;
         },
         "named tool choice is missing a tool name"},
        {"choice out of range",
         [](Client &, Request &r) {
             povaRequestAddTool(&r, "f", "", nullptr, false);
             r->eToolChoice = static_cast<pova_tool_choice>(9);
         },
         "invalid tool choice"},
        {"bad role", [](Client &, Request &r) { r->pMessages[0].eRole = static_cast<pova_role>(7); },
         "message has an invalid role"},
        {"tool without id",
         [](Client &, Request &r) {
             povaRequestAddToolResult(&r, "x", "r");
             // Index 1 is the tool result, because the loop below has already added a user message
             // at index 0.
             r->pMessages[1].sToolCallId[0] = '\0';
         },
         "tool message is missing tool_call_id"},
        {"image without source",
         [](Client &, Request &r) {
             // The image has a kind but no source, and a valid text part follows it; the good part
             // must not hide the bad one.
             Part p(POVA_PART_IMAGE);
             p.p.eKind = POVA_PART_IMAGE;
             Message m(POVA_ROLE_USER);
             povaMessageAddPart(&m, &p);
             Part t;
             povaPartSetText(&t, "x");
             povaMessageAddPart(&m, &t);
             povaRequestAddMessage(&r, &m);
         },
         "image part has neither bytes nor URL"},
        {"audio without type",
         [](Client &, Request &r) {
             Message m(POVA_ROLE_USER);
             Part p(POVA_PART_AUDIO);
             povaMessageAddPart(&m, &p);
             povaRequestAddMessage(&r, &m);
         },
         "audio part requires bytes and a media type"},
        {"extra body not JSON",
         [](Client &, Request &r) {
             // Written straight into the field; the 4 bytes are the three characters and the NUL,
             // and the request owns them afterwards.
             r->sExtraBodyJson = static_cast<char *>(tuzMalloc(4));
             memcpy(r->sExtraBodyJson, "{x:", 4);
         },
         "extra body JSON is not a valid JSON object"},
    };
    for (const Case &tc : cases) {
        Client c;
        Request r;
        povaRequestAddTextMessage(&r, POVA_ROLE_USER, "u");
        tc.setup(c, r);
        pova_error err;
        // Counted after the setup, so the comparison covers only what the failed serialization
        // itself allocated.
        size_t live = liveBlocks();
        // The helper reports a failed build as an empty string; the reason has to be read from
        // err.
        EXPECT_EQ(serialize(c, &r, &err), "") << tc.name;
        EXPECT_EQ(err.eCode, POVA_ERROR_INVALID_ARGUMENT) << tc.name;
        EXPECT_STREQ(err.sMessage, tc.message) << tc.name;
        EXPECT_EQ(liveBlocks(), live) << tc.name;
    }
}

TEST(ChatDialect, MediaPartsAndNativeParts)
{
    Client c;
    Request r;
    Message m(POVA_ROLE_USER);
    Part url(POVA_PART_IMAGE);
    povaPartSetImageUrl(&url, "https://x/y.png", nullptr);
    // The detail string is allocated by hand with the library's allocator because the part owns
    // it. Four bytes hold "low" and its NUL.
    url.p.sDetail = static_cast<char *>(tuzMalloc(4));
    memcpy(url.p.sDetail, "low", 4);
    povaMessageAddPart(&m, &url);
    Part audio(POVA_PART_AUDIO);
    // The bytes "ab" become YWI= and the format "wav" is the media type without its "audio/"
    // prefix. Audio is sent as bare base64, unlike images and files, which use a data URL.
    povaPartSetAudioData(&audio, "ab", 2, "audio/wav");
    povaMessageAddPart(&m, &audio);
    Part file(POVA_PART_FILE);
    // No file name is given, so the media type is sent as the filename.
    povaPartSetFileData(&file, "pdf", 3, "application/pdf");
    povaMessageAddPart(&m, &file);
    Part native(POVA_PART_NATIVE);
    // The JSON of a native part goes into the content array as it stands, without a wrapper around
    // it.
    povaPartSetNative(&native, "x", "{\"type\":\"x\"}");
    povaMessageAddPart(&m, &native);
    povaRequestAddMessage(&r, &m);
    r->bStream = false;
    povaRequestSetReasoningEffort(&r, "off");
    EXPECT_EQ(serialize(c, &r),
              "{\"model\":\"gpt-x\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"image_url\","
              "\"image_url\":{\"url\":\"https://x/y.png\",\"detail\":\"low\"}},{\"type\":\"input_audio\","
              "\"input_audio\":{\"data\":\"YWI=\",\"format\":\"wav\"}},{\"type\":\"file\",\"file\":{\"filename\":"
              "\"application/pdf\",\"file_data\":\"data:application/pdf;base64,cGRm\"}},{\"type\":\"x\"}]}],"
              "\"store\":false,\"max_tokens\":65536}");
}

// The cache is checked by tampering with it: a changed byte that turns up in the next body proves
// that the stored text was reused and message 0 was not serialized again.
TEST(ChatDialect, PrefixCacheSerializesOnlyNewStableMessages)
{
    Client c;
    Request r;
    // Only the address matters: together with the stamp it identifies whose conversation the
    // cached prefix belongs to.
    int owner = 0;
    for (int i = 0; i < 10; i++)
        povaRequestAddTextMessage(&r, POVA_ROLE_USER, ("m" + std::to_string(i)).c_str());
    r->pStablePrefixOwner = &owner;
    r->uStablePrefixStamp = 7;
    r->iStableMessages = 10;
    std::string first = serialize(c, &r);
    EXPECT_EQ(c.c.cache.messages, 10u);

    // Poison the cached text: a rebuild that re-serialized message 0 would
    // not show the marker.
    std::string cached(c.c.cache.text.data, c.c.cache.text.length);
    size_t at = cached.find("m0");
    ASSERT_NE(at, std::string::npos);
    // Turns the cached "m0" into "mX" without changing the length, so the rest of the cached text
    // stays valid.
    c.c.cache.text.data[at + 1] = 'X';
    povaRequestAddTextMessage(&r, POVA_ROLE_USER, "m10");
    // Raising the count with the same owner and stamp tells the serializer that the first ten
    // messages have not changed and may come from the cache.
    r->iStableMessages = 11;
    std::string second = serialize(c, &r);
    EXPECT_NE(second.find("\"mX\""), std::string::npos) << "the cached prefix was reused";
    // The seam between cached and new text must hold exactly one comma, and the array must close
    // right after the new message.
    EXPECT_NE(second.find("{\"role\":\"user\",\"content\":\"m9\"},{\"role\":\"user\",\"content\":\"m10\"}]"),
              std::string::npos);
    EXPECT_EQ(c.c.cache.messages, 11u);

    // A changed stamp serializes everything again.
    r->uStablePrefixStamp = 8;
    std::string third = serialize(c, &r);
    EXPECT_EQ(third.find("\"mX\""), std::string::npos);
    EXPECT_NE(third.find("\"m0\""), std::string::npos);

    // Unstamped requests empty the cache.
    r->pStablePrefixOwner = nullptr;
    // The unstamped body equals the freshly stamped one, so caching affects the work done and not
    // the bytes sent.
    EXPECT_EQ(serialize(c, &r), third);
    EXPECT_EQ(c.c.cache.messages, 0u);
    EXPECT_EQ(c.c.cache.owner, nullptr);
}

TEST(ChatDialect, PrefixCacheKeepsExactlyTheStableMessages)
{
    // Twelve messages of which eight are stable: the next build must not
    // repeat the four unstable ones after the cached eight.
    Client c;
    Request r;
    int owner = 0;
    for (int i = 0; i < 12; i++)
        povaRequestAddTextMessage(&r, POVA_ROLE_USER, ("m" + std::to_string(i)).c_str());
    r->pStablePrefixOwner = &owner;
    r->uStablePrefixStamp = 1;
    // Messages 8 to 11 are sent in this build but may still change, so the cache must end after
    // message 7.
    r->iStableMessages = 8;
    std::string first = serialize(c, &r);
    EXPECT_EQ(c.c.cache.messages, 8u);
    // Now the remaining four become stable too. The cached eight are followed by four new ones,
    // and the body must match the first, with nothing repeated or lost.
    r->iStableMessages = 12;
    std::string second = serialize(c, &r);
    EXPECT_EQ(first, second);
    // A new client with no stamp gives a reference body that no cache can have touched.
    Client fresh;
    r->pStablePrefixOwner = nullptr;
    EXPECT_EQ(serialize(fresh, &r), second);

    // A failed stamped build leaves the cache empty, not half-filled.
    r->pStablePrefixOwner = &owner;
    r->uStablePrefixStamp = 2;
    // The bad role sits in the last message, so the build fails only after eleven good ones; that
    // is when a half-filled cache could be left behind.
    r->pMessages[11].eRole = static_cast<pova_role>(9);
    pova_error err;
    EXPECT_EQ(serialize(c, &r, &err), "");
    EXPECT_EQ(c.c.cache.messages, 0u);
    EXPECT_EQ(c.c.cache.text.length, 0u);
}

TEST(ChatDialect, BuildFailsCleanlyWhenMemoryRunsOut)
{
    Client c;
    Request r;
    povaRequestAddTextMessage(&r, POVA_ROLE_USER, "hello");
    povaRequestAddTool(&r, "f", "d", kSchema, true);
    int owner = 0;
    // The request is stamped so that the allocations for the prefix cache are among those that
    // fail.
    r->pStablePrefixOwner = &owner;
    r->iStableMessages = 1;
    pova_error err;
    failEachAllocation(
        [&] {
            // The error object is shared by all passes and must be reset, or a code from an
            // earlier pass could satisfy the checks of a later one.
            povaErrorInit(&err);
            char *body = pova::serializeRequest(c.dialect(), c.c, &r, &err);
            bool ok = body != nullptr;
            povaFree(body);
            if (!ok) {
                EXPECT_EQ(err.eCode, POVA_ERROR_OUT_OF_MEMORY);
                EXPECT_STREQ(err.sMessage, "failed to build request JSON");
                // The cache belongs to the client, which outlives the passes, so a failed pass has
                // to release it here before the next one starts.
                pova::prefixCacheUnit(c.c.cache);
            }
            return ok;
        },
        [&] { return std::string(); });
}

TEST(ChatDialect, TextStreamBecomesBlocksUsageAndFinish)
{
    Call call;
    // The start event is sent by this call and not by the stream reader, so it has to come before
    // the first chunk is fed.
    ASSERT_TRUE(pova::emitResponseStart(call.a));
    ASSERT_TRUE(feedStream(pova::chatDialect(), call.a, fixture("chat_text_stream.sse")));
    EXPECT_TRUE(call.a.terminal);
    EXPECT_TRUE(pova::streamComplete(pova::chatDialect(), call.a));
    ASSERT_TRUE(call.finalize()) << call.err.sMessage;
    // In a block event the first number is the block and the second its kind: 1 for reasoning, 0
    // for text. Deltas arrive one by one as the stream sent them, and are joined only in the
    // response. The usage line reads input, output and total, here 12 + 7 = 19.
    const std::vector<std::string> expected = {
        "start 200 req-1",
        "block 0 1",
        "reasoning 0 Think",
        "reasoning 0 ing.",
        "block 1 0",
        "text 1 Hello",
        "text 1 , world",
        "usage 12/7/19 cached 4 write 0 reasoning 3",
        "done 200 req-1",
    };
    EXPECT_EQ(call.events, expected);
    const pova_response *r = call.response();
    EXPECT_STREQ(r->sId, "chatcmpl-1");
    EXPECT_STREQ(r->sModel, "gpt-x");
    EXPECT_STREQ(r->sContent, "Hello, world");
    EXPECT_STREQ(r->sReasoningContent, "Thinking.");
    EXPECT_STREQ(r->sFinishReason, "stop");
    EXPECT_EQ(r->eFinish, POVA_FINISH_STOP);
    EXPECT_STREQ(r->sRequestId, "req-1");
    EXPECT_EQ(r->tUsage.uTotalTokens, 19u);
    EXPECT_TRUE(call.a.modelData);
    EXPECT_NE(call.a.firstTokenMs, 0u);
}

// Streamed chunks are read by one pass over their JSON events when they are
// ordinary deltas and by the tree reader otherwise; either way each chunk
// gives what the tree reader's rules give: the first choice whose index is
// zero or missing, wherever its index stands, the first of repeated
// members, strings only, reasoning_content before reasoning before thinking.
TEST(ChatDialect, StreamChunksReadInOnePassFollowTheTreeReadersRules)
{
    using pova::ChunkRead;
    // Each row lists what a chunk must produce through the full stream path, and in "pass" whether
    // the one-pass reader takes it or leaves it to the tree reader.
    struct Case {
        const char *name;
        std::string chunk;
        std::vector<std::string> events;
        const char *id, *model, *finish;
        ChunkRead pass;
    };
    // Longer than the room the one-pass reader has for unescaped text. The limit is tested
    // together with an escape, since escaped text has to be copied.
    const std::string big = std::string(2000, 'b');
    // The choice cannot be judged before its index is known: in "index after the delta" the text
    // "no" comes first, yet belongs to index 1 and must not be sent. A number too large for 64
    // bits reads as a float, counts as a missing index, and so selects its choice. A first choice
    // of 7 ends the search, and the object after it is ignored.
    const Case cases[] = {
        {"plain delta", R"({"id":"c1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},"finish_reason":null}]})",
         {"block 0 0", "text 0 Hi"}, "c1", "m", nullptr, ChunkRead::Applied},
        {"escapes", R"({"choices":[{"delta":{"content":"a\nb \"q\" \u00e9"}}]})", {"block 0 0", "text 0 a\nb \"q\" \xc3\xa9"},
         nullptr, nullptr, nullptr, ChunkRead::Applied},
        {"index after the delta", R"({"choices":[{"delta":{"content":"no"},"index":1},{"delta":{"content":"yes"},"index":0}]})",
         {"block 0 0", "text 0 yes"}, nullptr, nullptr, nullptr, ChunkRead::Applied},
        {"missing index comes first", R"({"choices":[{"delta":{"content":"first"}},{"index":0,"delta":{"content":"second"}}]})",
         {"block 0 0", "text 0 first"}, nullptr, nullptr, nullptr, ChunkRead::Applied},
        {"negative index is another choice", R"({"choices":[{"index":-1,"delta":{"content":"a"}},{"delta":{"content":"b"}}]})",
         {"block 0 0", "text 0 b"}, nullptr, nullptr, nullptr, ChunkRead::Applied},
        {"index beyond 64 bits reads as a float", R"({"choices":[{"index":123456789012345678901234567890,"delta":{"content":"big"}}]})",
         {"block 0 0", "text 0 big"}, nullptr, nullptr, nullptr, ChunkRead::Applied},
        {"a first choice that is no object", R"({"choices":[7,{"delta":{"content":"x"}}]})", {}, nullptr, nullptr,
         nullptr, ChunkRead::Applied},
        {"reasoning_content first", R"({"choices":[{"delta":{"thinking":"t","reasoning":"r","reasoning_content":"rc"}}]})",
         {"block 0 1", "reasoning 0 rc"}, nullptr, nullptr, nullptr, ChunkRead::Applied},
        {"an empty reasoning_content still wins", R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"r"}}]})",
         {}, nullptr, nullptr, nullptr, ChunkRead::Applied},
        {"strings only", R"({"id":5,"model":"m","choices":[{"delta":{"content":null,"reasoning":7},"finish_reason":"stop"}]})",
         {}, nullptr, "m", "stop", ChunkRead::Applied},
        {"same names deeper are not members", R"({"x":{"choices":[{"delta":{"content":"deep"}}]},"choices":[{"logprobs":{"content":[{"token":"t"}]},"delta":{"content":"real","extra":{"content":"no"}}}],"error":null,"usage":null})",
         {"block 0 0", "text 0 real"}, nullptr, nullptr, nullptr, ChunkRead::Applied},
        {"repeated member: the first", R"({"choices":[{"delta":{"content":"one","content":"two"}}]})",
         {"block 0 0", "text 0 one"}, nullptr, nullptr, nullptr, ChunkRead::Declined},
        {"repeated root member", R"({"id":"a","id":"b","choices":[]})", {}, "a", nullptr, nullptr,
         ChunkRead::Declined},
        {"escaped text beyond the copy room", R"({"choices":[{"delta":{"content":"\n)" + big + R"("}}]})",
         {"block 0 0", "text 0 \n" + big}, nullptr, nullptr, nullptr, ChunkRead::Declined},
        {"usage", R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
         {"usage 1/2/3 cached 0 write 0 reasoning 0"}, nullptr, nullptr, nullptr, ChunkRead::Declined},
        {"message instead of a delta", R"({"choices":[{"message":{"content":"whole"}}]})",
         {"block 0 0", "text 0 whole"}, nullptr, nullptr, nullptr, ChunkRead::Declined},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Call streamed;
        // The chunk is wrapped as one event of the stream, with the blank line that ends it, and
        // takes the same path as provider data.
        ASSERT_TRUE(feedStream(pova::chatDialect(), streamed.a, "data: " + tc.chunk + "\n\n")) << streamed.err.sMessage;
        EXPECT_EQ(streamed.events, tc.events);
        const pova_response *r = streamed.response();
        // The response or the member may be null. Both cases come out as null, which EXPECT_STREQ
        // accepts as equal to a null expectation.
        auto field = [&](char *pova_response::*member) { return r && r->*member ? r->*member : nullptr; };
        EXPECT_STREQ(field(&pova_response::sId), tc.id);
        EXPECT_STREQ(field(&pova_response::sModel), tc.model);
        EXPECT_STREQ(field(&pova_response::sFinishReason), tc.finish);
        // Holds even for rows without events: a chunk that yields no text still counts as data
        // from the model.
        EXPECT_TRUE(streamed.a.modelData);
        // Whether the one-pass reader took it: a declined chunk leaves no trace.
        Call direct;
        // A second, untouched Call is used, so whatever state it holds afterwards comes from the
        // one-pass reader alone.
        EXPECT_EQ(pova::readStreamChunk(direct.a, tc.chunk.data(), tc.chunk.size()), tc.pass);
        if (tc.pass == ChunkRead::Declined) {
            // Declining must happen before any output. The tree reader starts the same chunk from
            // the beginning, and text already sent would then appear twice.
            EXPECT_EQ(direct.a.response, nullptr);
            EXPECT_TRUE(direct.events.empty());
        }
    }
}

// Chunks the one-pass reader refuses to judge get the tree reader's verdict.
TEST(ChatDialect, StreamChunksTheOnePassReaderLeavesFailAsBefore)
{
    // The rows are a chunk cut inside a string, a root that is no object, and an error object. The
    // one-pass reader sets no verdict for them.
    struct Case {
        const char *chunk;
        pova_error_code code;
        const char *message;
    } cases[] = {
        {R"({"choices":[{"delta":{"content":"cut)", POVA_ERROR_PARSE, "invalid JSON in provider event stream"},
        {"[1]", POVA_ERROR_PARSE, "invalid JSON in provider event stream"},
        {R"({"error":{"message":"overloaded","type":"server_error"}})", POVA_ERROR_UPSTREAM,
         "provider returned an error"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.chunk);
        Call call;
        EXPECT_FALSE(feedStream(pova::chatDialect(), call.a, std::string("data: ") + tc.chunk + "\n\n"));
        EXPECT_EQ(call.err.eCode, tc.code);
        EXPECT_STREQ(call.err.sMessage, tc.message);
        // The answer must be Declined and not a failure, because the error code and message above
        // come from the tree reader.
        EXPECT_EQ(pova::readStreamChunk(call.a, tc.chunk, strlen(tc.chunk)), pova::ChunkRead::Declined);
    }
}

TEST(ChatDialect, ToolCallStreamsWithAndWithoutIndex)
{
    {
        Call call;
        ASSERT_TRUE(feedStream(pova::chatDialect(), call.a, fixture("chat_tool_stream.sse")));
        ASSERT_TRUE(call.finalize()) << call.err.sMessage;
        const pova_response *r = call.response();
        ASSERT_EQ(r->iToolCallCount, 2u);
        EXPECT_STREQ(r->pToolCalls[0].sId, "call_a");
        EXPECT_STREQ(r->pToolCalls[0].sName, "search");
        EXPECT_STREQ(r->pToolCalls[0].sArgumentsJson, "{\"q\":\"tea\"}");
        EXPECT_STREQ(r->pToolCalls[1].sName, "read");
        EXPECT_EQ(r->eFinish, POVA_FINISH_TOOL_CALLS);
        // Chat streams open no TOOL_CALL block: finalization appends them.
        ASSERT_EQ(r->iBlockCount, 2u);
        EXPECT_EQ(r->pBlocks[1].iToolIndex, 1u);
        // A dash marks a piece the delta did not carry. The first delta brings id and name, later
        // ones only arguments, and the slot puts them together.
        EXPECT_EQ(call.events[0], "tool 0@0 call_a search -");
        EXPECT_EQ(call.events[1], "tool 0@0 - - {\"q\":");
    }
    {
        Call call;
        // Without an index in the chunks the calls must still land in separate slots and not run
        // into one.
        ASSERT_TRUE(feedStream(pova::chatDialect(), call.a, fixture("chat_tool_noindex.sse")));
        ASSERT_TRUE(call.finalize());
        const pova_response *r = call.response();
        ASSERT_EQ(r->iToolCallCount, 2u);
        EXPECT_STREQ(r->pToolCalls[0].sName, "ls");
        EXPECT_STREQ(r->pToolCalls[1].sArgumentsJson, "{\"p\":2}");
    }
}

TEST(ChatDialect, StreamEndsAndCompleteness)
{
    {
        Call call;
        ASSERT_TRUE(feedStream(pova::chatDialect(), call.a, fixture("chat_finish_only.sse")));
        // The terminal flag is not set by a finish reason alone, so completeness has to be asked
        // through streamComplete and not read from the flag.
        EXPECT_FALSE(call.a.terminal);
        EXPECT_TRUE(pova::streamComplete(pova::chatDialect(), call.a)) << "a finish reason completes chat";
    }
    {
        Call call;
        ASSERT_TRUE(feedStream(pova::chatDialect(), call.a, fixture("chat_unterminated.sse")));
        // Feeding succeeds here although the stream is incomplete; a caller that checks only the
        // feed result would take a cut answer for a whole one.
        EXPECT_FALSE(pova::streamComplete(pova::chatDialect(), call.a));
    }
}

TEST(ChatDialect, WholeBodyParses)
{
    std::string body = fixture("chat_body.json");
    Call call;
    // A whole body fills the same call state as a stream, so finalize must follow here too before
    // the response is read.
    ASSERT_TRUE(pova::chatDialect().parse_response(call.a, body.data(), body.size()));
    ASSERT_TRUE(call.finalize());
    const pova_response *r = call.response();
    EXPECT_STREQ(r->sContent, "Looking.");
    EXPECT_STREQ(r->sReasoningContent, "Plan.");
    EXPECT_STREQ(r->sModel, "gpt-x-2024");
    ASSERT_EQ(r->iToolCallCount, 1u);
    EXPECT_STREQ(r->pToolCalls[0].sArgumentsJson, "{\"q\":\"tea\"}");
    EXPECT_EQ(r->eFinish, POVA_FINISH_TOOL_CALLS);
    EXPECT_EQ(r->tUsage.uCachedInputTokens, 4u);
}

TEST(ChatDialect, ErrorBodiesFillTheProviderFields)
{
    struct Case {
        const char *file;
        const char *message;
        const char *type;
        const char *code;
    };
    // The second row shows the fallbacks: the missing type is an empty string, not null, and the
    // code is given as text.
    const Case cases[] = {
        {"chat_error_text.json", "Incorrect API key provided", "invalid_request_error", "invalid_api_key"},
        {"chat_error_int.json", "m", "", "1234"},
    };
    for (const Case &tc : cases) {
        std::string body = fixture(tc.file);
        Call call(401);
        pova::chatDialect().parse_error(call.a, body.data(), body.size());
        EXPECT_STREQ(call.err.sProviderMessage, tc.message) << tc.file;
        EXPECT_STREQ(call.err.sProviderType, tc.type) << tc.file;
        EXPECT_STREQ(call.err.sProviderCode, tc.code) << tc.file;
        EXPECT_EQ(call.err.eCode, POVA_ERROR_UPSTREAM) << tc.file;
        EXPECT_STREQ(call.err.sMessage, "provider returned an error") << tc.file;
    }
    Call raw(500);
    // A body that is not JSON is kept as the provider message. Of its 3000 characters 2047 remain,
    // which with the NUL makes 2048 bytes.
    std::string html(3000, 'h');
    pova::chatDialect().parse_error(raw.a, html.data(), html.size());
    EXPECT_EQ(strlen(raw.err.sProviderMessage), 2047u);
}

// Some faults show while a chunk is read, others only once a tool call is complete. feedFails says
// which stage must report the error, and the memory count must return to its start in both.
TEST(ChatDialect, BrokenProviderOutput)
{
    struct Case {
        const char *file;
        bool feedFails;  // else finalization fails
        pova_error_code code;
        const char *message;
    };
    const Case cases[] = {
        {"chat_bad_json.sse", true, POVA_ERROR_PARSE, "invalid JSON in provider event stream"},
        {"chat_array_chunk.sse", true, POVA_ERROR_PARSE, "invalid JSON in provider event stream"},
        {"chat_error_stream.sse", true, POVA_ERROR_UPSTREAM, "provider returned an error"},
        {"chat_tool_noname.sse", false, POVA_ERROR_PROTOCOL, "provider returned a tool call without a function name"},
        {"chat_tool_badargs.sse", false, POVA_ERROR_PARSE, "provider returned invalid tool-call arguments JSON"},
        {"chat_length_tool.sse", false, POVA_ERROR_OUTPUT_LIMIT,
         "model output limit interrupted tool-call generation"},
    };
    size_t live = liveBlocks();
    for (const Case &tc : cases) {
        {
            Call call;
            bool fed = feedStream(pova::chatDialect(), call.a, fixture(tc.file));
            EXPECT_EQ(fed, !tc.feedFails) << tc.file;
            if (fed) {
                // Only reached when the feed succeeded; finalizing after a failed feed could hide
                // the error that is checked next.
                EXPECT_FALSE(call.finalize()) << tc.file;
            }
            EXPECT_EQ(call.err.eCode, tc.code) << tc.file;
            EXPECT_STREQ(call.err.sMessage, tc.message) << tc.file;
        }
        EXPECT_EQ(liveBlocks(), live) << tc.file;
    }
    Call body;
    // The same wrong root as in the stream case, but a whole body has its own message.
    EXPECT_FALSE(pova::chatDialect().parse_response(body.a, "[1]", 3));
    EXPECT_STREQ(body.err.sMessage, "invalid JSON provider response");
    std::string streamError = fixture("chat_error_stream.sse");
    Call coded;
    // The feed result is ignored because the table above already covers the failure; this checks
    // that the code of a stream error reaches the error fields.
    feedStream(pova::chatDialect(), coded.a, streamError);
    EXPECT_STREQ(coded.err.sProviderCode, "1302");
}

TEST(ChatDialect, BearerHeaderOnlyWithAKey)
{
    Client c;
    pova::HeaderField fields[pova::kMaxDialectHeaders] = {};
    // Starts at a wrong value, so the 0 expected below must have been written by the headers call.
    size_t n = 9;
    ASSERT_TRUE(c.dialect().headers(c.c, fields, pova::kMaxDialectHeaders, &n));
    EXPECT_EQ(n, 0u);
    // A key adds exactly one field, with "Bearer " put in front of the key.
    c.c.apiKey = "sk-1";
    ASSERT_TRUE(c.dialect().headers(c.c, fields, pova::kMaxDialectHeaders, &n));
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(fields[0].name, "Authorization");
    EXPECT_STREQ(fields[0].value, "Bearer sk-1");
    // The value holds the key, so the fields are wiped after use; the value pointer must be null
    // afterwards.
    pova::wipeHeaderFields(fields, n);
    EXPECT_EQ(fields[0].value, nullptr);
}
