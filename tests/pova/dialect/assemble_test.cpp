// Response assembly: block grouping, tool-call slots and their defaults,
// the pOnToolCall drop with block renumbering, finish normalization,
// refusals, joined texts, callback cancellation, the provider maps, and
// allocation failures that leave nothing behind.
#include "dialect_test_util.h"

using namespace povatest;

namespace {

// The length comes from strlen, so a delta with an embedded NUL cannot be fed this way. False
// means the append was refused, for instance by a callback.
bool text(Call &c, pova_block_kind kind, const char *s) { return pova::povaResponseAppendDelta(c.a, kind, s, strlen(s)); }

// A null pointer becomes a null delta of length 0 and never reaches strlen; tool() relies on this
// to leave out an id, a name or arguments.
pova::Delta d(const char *s) { return pova::Delta{s, s ? strlen(s) : 0}; }

bool tool(Call &c, size_t index, const char *id, const char *name, const char *args)
{
    return pova::povaResponseAppendToolDelta(c.a, index, d(id), d(name), d(args));
}

}  // namespace

// Neighbouring deltas of one kind share a block, and a change of kind opens a new one. Here "a"
// and "b" fill block 0, "r" opens block 1, and "c" opens block 2 instead of going back to block 0.
// The empty delta adds neither a block nor text.
TEST(Assembly, DeltasGroupIntoBlocksInArrivalOrder)
{
    Call call;
    ASSERT_TRUE(text(call, POVA_BLOCK_TEXT, "a"));
    ASSERT_TRUE(text(call, POVA_BLOCK_TEXT, "b"));
    ASSERT_TRUE(text(call, POVA_BLOCK_REASONING, "r"));
    ASSERT_TRUE(text(call, POVA_BLOCK_TEXT, "c"));
    ASSERT_TRUE(text(call, POVA_BLOCK_TEXT, ""));
    ASSERT_TRUE(call.finalize());
    const pova_response *r = call.response();
    ASSERT_EQ(r->iBlockCount, 3u);
    EXPECT_STREQ(r->pBlocks[0].sText, "ab");
    // The joined text skips over the reasoning between its blocks: "ab" from block 0 plus "c" from
    // block 2.
    EXPECT_STREQ(r->sContent, "abc");
    EXPECT_STREQ(r->sReasoningContent, "r");
    EXPECT_EQ(call.events.front(), "block 0 0");
    // Event 2 is already the second text delta, which shows that no second block event was sent
    // between "a" and "b".
    EXPECT_EQ(call.events[2], "text 0 b");
}

TEST(Assembly, EmptyResponseAndMetadataDefaults)
{
    Call call(200, "req-9", "model-e");
    ASSERT_TRUE(call.finalize());
    const pova_response *r = call.response();
    EXPECT_STREQ(r->sContent, "");
    // Missing reasoning stays null while missing content becomes an empty string, so a reader of
    // the response must check sReasoningContent before using it.
    EXPECT_EQ(r->sReasoningContent, nullptr);
    EXPECT_STREQ(r->sRequestId, "req-9");
    EXPECT_STREQ(r->sModel, "model-e");
    EXPECT_EQ(r->eFinish, POVA_FINISH_STOP);
    EXPECT_EQ(call.events, std::vector<std::string>{"done 200 req-9"});
}

// Each row finalizes one tool call that has nothing but a name. Without a raw reason the presence
// of the call decides the finish; a recorded reason overrides that, and a recorded refusal
// overrides even "stop".
TEST(Assembly, ToolCallDefaultsAndFinishRules)
{
    struct Case {
        const char *name;
        const char *raw;
        const char *refusal;
        pova_finish expected;
    };
    const Case cases[] = {
        {"no raw reason with calls", nullptr, nullptr, POVA_FINISH_TOOL_CALLS},
        {"raw stop keeps stop", "stop", nullptr, POVA_FINISH_STOP},
        {"unknown reason", "weird", nullptr, POVA_FINISH_OTHER},
        {"filter", "content_filter", nullptr, POVA_FINISH_CONTENT_FILTER},
        {"refusal wins", "stop", "no.", POVA_FINISH_REFUSAL},
    };
    for (const Case &tc : cases) {
        Call call;
        ASSERT_TRUE(tool(call, 0, nullptr, "f", nullptr)) << tc.name;
        // A null entry skips the recording altogether, so the first row tests a finish that was
        // never reported rather than an empty one.
        if (tc.raw) {
            ASSERT_TRUE(pova::recordFinish(call.a, tc.raw, strlen(tc.raw)));
        }
        if (tc.refusal) {
            ASSERT_TRUE(pova::recordRefusal(call.a, tc.refusal, strlen(tc.refusal)));
        }
        ASSERT_TRUE(call.finalize()) << tc.name;
        const pova_response *r = call.response();
        EXPECT_EQ(r->eFinish, tc.expected) << tc.name;
        // The missing id is built from the slot number, so slot 0 gives "call_0", and missing
        // arguments become an empty JSON object.
        EXPECT_STREQ(r->pToolCalls[0].sId, "call_0") << tc.name;
        EXPECT_STREQ(r->pToolCalls[0].sArgumentsJson, "{}") << tc.name;
    }
    // The second column is the numeric value of the expected pova_finish. Renumbering that enum
    // breaks these rows even if the mapping of reasons stays right.
    const char *const reasons[][2] = {{"end_turn", "0"},       {"stop_sequence", "0"}, {"completed", "0"},
                                      {"max_tokens", "1"},     {"length", "1"},        {"max_output_tokens", "1"},
                                      {"function_call", "2"},  {"tool_use", "2"},      {"tool_calls", "2"}};
    for (const auto &row : reasons)
        EXPECT_EQ(pova::povaFinishFromReason(row[0], false), atoi(row[1])) << row[0];
}

namespace {

// Hook that records the indices it is given, rejects call 0 and rewrites the arguments of call 1.
// Its return value decides whether the call stays.
struct DropFirst {
    std::vector<size_t> seen;
    static bool hook(void *self, pova_tool_call *call, size_t index)
    {
        auto *d = static_cast<DropFirst *>(self);
        d->seen.push_back(index);
        if (index == 1) {
            // An edit the hook makes is kept.
            povaFree(call->sArgumentsJson);
            // The call owns its arguments string, so the old one is freed and the new one comes
            // from the library's allocator. The size is the 7 characters of {"e":1} plus the NUL.
            call->sArgumentsJson = static_cast<char *>(tuzMalloc(8));
            memcpy(call->sArgumentsJson, "{\"e\":1}", 8);
        }
        return index != 0;
    }
};

}  // namespace

// Before the drop the blocks are call 0, text, and the appended block of call 1. Dropping call 0
// removes the first block and moves call 1 into slot 0, so the index in its block must change from
// 1 to 0 as well.
TEST(Assembly, HookDropRenumbersBlocks)
{
    Call call;
    DropFirst drop;
    call.a.onToolCall = &DropFirst::hook;
    // The hook is a static function, so the object it writes to travels separately and must be
    // alive whenever the hook runs.
    call.a.hookContext = &drop;
    ASSERT_TRUE(tool(call, 0, "a", "first", "{}"));
    ASSERT_TRUE(pova::povaResponseAddToolBlock(call.a, 0));
    ASSERT_TRUE(text(call, POVA_BLOCK_TEXT, "between"));
    ASSERT_TRUE(tool(call, 1, "b", "second", "{}"));
    // The second call has no block of its own: finalization appends one.
    ASSERT_TRUE(call.finalize());
    const pova_response *r = call.response();
    // The hook sees the original indices: dropping call 0 does not make the next call arrive as 0
    // again.
    EXPECT_EQ(drop.seen, (std::vector<size_t>{0, 1}));
    ASSERT_EQ(r->iToolCallCount, 1u);
    EXPECT_STREQ(r->pToolCalls[0].sName, "second");
    EXPECT_STREQ(r->pToolCalls[0].sArgumentsJson, "{\"e\":1}");
    ASSERT_EQ(r->iBlockCount, 2u);
    EXPECT_EQ(r->pBlocks[0].eKind, POVA_BLOCK_TEXT);
    EXPECT_EQ(r->pBlocks[1].eKind, POVA_BLOCK_TOOL_CALL);
    EXPECT_EQ(r->pBlocks[1].iToolIndex, 0u);
    EXPECT_EQ(r->eFinish, POVA_FINISH_TOOL_CALLS);
    EXPECT_TRUE(call.a.toolCallDropped);
}

TEST(Assembly, FinalizationRefusals)
{
    struct Case {
        const char *name;
        std::function<void(Call &)> feed;
        pova_error_code code;
        const char *message;
    };
    // The feeds ignore their results because the failure is expected from finalize. In the "no
    // name" row only slot 1 is filled, which leaves slot 0 as a call without a name.
    const Case cases[] = {
        {"length during a tool call",
         [](Call &c) {
             // These arguments are also broken JSON, but the length finish must win, so the error
             // names the output limit and not a parse failure.
             tool(c, 0, "x", "f", "{\"a\":");
             pova::recordFinish(c.a, "length", 6);
         },
         POVA_ERROR_OUTPUT_LIMIT, "model output limit interrupted tool-call generation"},
        {"no name", [](Call &c) { tool(c, 1, "x", "f", "{}"); }, POVA_ERROR_PROTOCOL,
         "provider returned a tool call without a function name"},
        {"arguments not JSON", [](Call &c) { tool(c, 0, "x", "f", "{\"a\":"); }, POVA_ERROR_PARSE,
         "provider returned invalid tool-call arguments JSON"},
    };
    // The baseline is taken outside the inner braces, so each Call is destroyed before the counts
    // are compared.
    size_t live = liveBlocks();
    for (const Case &tc : cases) {
        {
            Call call;
            tc.feed(call);
            EXPECT_FALSE(call.finalize()) << tc.name;
            EXPECT_EQ(call.err.eCode, tc.code) << tc.name;
            EXPECT_STREQ(call.err.sMessage, tc.message) << tc.name;
        }
        EXPECT_EQ(liveBlocks(), live) << tc.name;
    }
}

TEST(Assembly, FalseCallbackCancelsTheCall)
{
    Call call;
    // Callbacks are counted from 0, so 1 lets the block event through and refuses the delta that
    // follows it.
    call.refuseAt = 1;  // block meta first, then the first TEXT_DELTA
    EXPECT_FALSE(text(call, POVA_BLOCK_TEXT, "hi"));
    EXPECT_TRUE(call.a.cancelledByCallback);
    EXPECT_EQ(call.err.eCode, POVA_ERROR_CANCELLED);
    EXPECT_STREQ(call.err.sMessage, "stream callback cancelled the model call");

    Call quiet;
    // With no callbacks set there is nobody to refuse, and the append must succeed.
    quiet.a.callbacks = pova_stream_callbacks{};
    EXPECT_TRUE(text(quiet, POVA_BLOCK_TEXT, "no callback"));
}

TEST(Assembly, ProviderMaps)
{
    Call call;
    // Lookups return the block number plus one, keeping 0 for "not mapped": provider index 20
    // mapped to block 2 reads back as 3.
    EXPECT_EQ(pova::lookupBlockIndex(call.a, 3), 0u);
    ASSERT_TRUE(pova::mapBlockIndex(call.a, 20, 2));
    EXPECT_EQ(pova::lookupBlockIndex(call.a, 20), 3u);
    EXPECT_EQ(pova::lookupBlockIndex(call.a, 1000), 0u);
    // A map sized to index + 1 would wrap to 0 for this index, so it has to be refused.
    EXPECT_FALSE(pova::mapBlockIndex(call.a, SIZE_MAX, 0));

    // An id of 63 bytes is still accepted and one of 64 is refused, not cut; a cut id could match
    // another item.
    std::string id63(63, 'a'), id64(64, 'a');
    ASSERT_TRUE(pova::mapItem(call.a, id63.data(), id63.size(), 4));
    EXPECT_FALSE(pova::mapItem(call.a, id64.data(), id64.size(), 5));
    size_t slot = 0;
    EXPECT_TRUE(pova::lookupItem(call.a, id63.data(), id63.size(), &slot));
    EXPECT_EQ(slot, 4u);
    EXPECT_FALSE(pova::lookupItem(call.a, id63.data(), 62, &slot)) << "the whole id is compared";
    // A hostile tool index is refused instead of growing the slots to it.
    EXPECT_FALSE(tool(call, 1u << 30, "x", "f", "{}"));
    EXPECT_EQ(call.err.eCode, POVA_ERROR_PROTOCOL);
}

TEST(Assembly, AllocationFailuresLeaveNothingBehind)
{
    // Every allocation of a stream's assembly and finalization fails in
    // turn; the call's state is released by its owner either way.
    std::string stream = fixture("messages_stream.sse");
    // The Call is built inside the lambda, so its destructor has run before a pass ends. The
    // fixture is read beforehand to keep its loading out of the failing passes.
    failEachAllocation(
        [&] {
            Call call;
            // The && keeps finalize from running on a stream that failed halfway, so the error
            // checked below is the first one.
            bool ok = feedStream(pova::messagesDialect(), call.a, stream) && call.finalize();
            if (!ok) {
                EXPECT_EQ(call.err.eCode, POVA_ERROR_OUT_OF_MEMORY) << call.err.sMessage;
            }
            return ok;
        },
        [] { return std::string(); });
}
