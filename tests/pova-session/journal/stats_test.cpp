// Session statistics: thresholds in extended precision, the estimates of
// the rendered history with old tool output pruned, the usage anchor and
// the increment since it, next max output, the pressure levels with their
// change events, saturation, and a cache that never goes stale.
#include "journal_internal.h"
#include "session_internal.h"

#include "pova-session/session_test_util.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

using namespace sessiontest;

namespace {

// A fraction of zero or less, or NaN, gives 0, and a fraction of 1 or more gives the whole budget,
// so infinity never reaches the multiplication's result. Between these the product is rounded
// down: 164032 x 0.95 is 155830.4 and yields 155830. The double nearest 0.7 lies slightly below
// 0.7, so its exact product with 10 stays under 7 and yields 6, while a product rounded to double
// would be 7.
TEST(SessionStats, ThresholdsUseExtendedPrecision)
{
    struct Case {
        uint64_t budget;
        double fraction;
        uint64_t expected;
    } cases[] = {
        {164032, 0.75, 123024},
        {164032, 0.95, 155830},
        // Where a double product would round up instead.
        {10, 0.7, 6},
        {10, 0.3, 2},
        {UINT64_MAX, 0.5, 9223372036854775807ull},
        {UINT64_MAX, 0.95, 17524406870024073215ull},
        {100, 0.0, 0},
        {100, -0.5, 0},
        {100, NAN, 0},
        {100, 1.0, 100},
        {100, INFINITY, 100},
        {0, 0.5, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pova::session::threshold(c.budget, c.fraction), c.expected) << c.budget << " x " << c.fraction;
}

// The defaults hang together: 204800 context less 32768 output reserve less 8000 safety reserve is
// the 164032 input budget, and 0.75 and 0.95 of that are the two thresholds. An empty history
// would leave 204800 - 8000 = 196800 for output, so the maximum of 131072 is what limits it.
TEST(SessionStats, NewDefaultSession)
{
    Session s;
    pova_session_stats st = stats(s);
    EXPECT_EQ(st.uContextWindowTokens, 204800u);
    EXPECT_EQ(st.uInputBudgetTokens, 164032u);
    EXPECT_EQ(st.uOutputReserveTokens, 32768u);
    EXPECT_EQ(st.uRawActiveTokens, 0u);
    EXPECT_EQ(st.uRenderedActiveTokens, 0u);
    EXPECT_EQ(st.uPruneThresholdTokens, 123024u);
    EXPECT_EQ(st.uCompactThresholdTokens, 155830u);
    EXPECT_EQ(st.ePressure, POVA_SESSION_PRESSURE_NONE);
    EXPECT_EQ(st.uNextMaxOutputTokens, 131072u);
    // UINT64_MAX stands for "no exact fill" while bFillExactValid is false; it must not be used as
    // a token count.
    EXPECT_EQ(st.uFillExact, UINT64_MAX);
    EXPECT_EQ(st.uIncrementMax, 0u);
    EXPECT_FALSE(st.bFillExactValid);
    EXPECT_FALSE(st.bJournalEnabled);
    EXPECT_EQ(st.eWindowMode, POVA_WINDOW_SHARED_CONTEXT);
    EXPECT_EQ(st.uMaxInputTokens, 204800u);
    EXPECT_EQ(st.uMaxOutputTokens, 131072u);
    EXPECT_EQ(st.uSafetyReserveTokens, 8000u);
    EXPECT_FALSE(povaSessionGetStats(nullptr, &st));
    EXPECT_FALSE(povaSessionGetStats(s, nullptr));
}

struct Events {
    std::vector<pova_session_event> seen;
    static void onEvent(pova_session *, const pova_session_event *event, void *user)
    {
        static_cast<Events *>(user)->seen.push_back(*event);
    }
    // The two sequence fields carry different payloads by event type. In these tests FILL_UPDATED
    // has the new fill in uSeqTo and PRESSURE_CHANGED has the new level in uSeqFrom, so the caller
    // picks the field with the flag.
    std::vector<uint64_t> of(pova_session_event_type type, bool to) const
    {
        std::vector<uint64_t> v;
        for (const auto &e : seen)
            if (e.eType == type)
                v.push_back(to ? e.uSeqTo : e.uSeqFrom);
        return v;
    }
};

// Session with a recording hook installed before the test does anything. The hook's user pointer
// is the address of the events member, so a Watched has to stay where it was constructed.
struct Watched {
    Session s;
    Events events;
    pova_session_hooks hooks{};
    explicit Watched(const pova_session_config *config = nullptr) : s(config)
    {
        hooks.pOnEvent = Events::onEvent;
        hooks.pUserData = &events;
        EXPECT_TRUE(povaSessionSetHooks(s, &hooks));
    }
};

pova_usage usageOf(uint64_t input, uint64_t output)
{
    pova_usage u{};
    u.uInputTokens = input;
    u.uOutputTokens = output;
    return u;
}

TEST(SessionStats, UsageAnchorsFillAndPressure)
{
    Watched w;
    pova_usage usage = usageOf(150000, 2000);
    usage.uCachedInputTokens = 1234;
    ASSERT_TRUE(povaSessionRecordUsage(w.s, &usage));
    pova_session_stats st = stats(w.s);
    EXPECT_TRUE(st.bFillExactValid);
    // The fill is input plus output, 150000 + 2000. The cached tokens are reported separately and
    // not added on top. 152000 lies between 123024 and 155830, hence PRUNE.
    EXPECT_EQ(st.uFillExact, 152000u);
    EXPECT_EQ(st.uCachedInputTokens, 1234u);
    EXPECT_EQ(st.ePressure, POVA_SESSION_PRESSURE_PRUNE);
    // 204800 context - 152000 fill - 8000 safety reserve = 44800, now below the configured maximum
    // of 131072.
    EXPECT_EQ(st.uNextMaxOutputTokens, 44800u);
    EXPECT_EQ(w.events.of(POVA_SESSION_EVENT_FILL_UPDATED, true), (std::vector<uint64_t>{152000}));
    EXPECT_EQ(w.events.of(POVA_SESSION_EVENT_PRESSURE_CHANGED, false),
              (std::vector<uint64_t>{POVA_SESSION_PRESSURE_PRUNE}));

    // Growth after the anchor adds its estimate to the exact fill.
    uint64_t turn = povaSessionBeginTurn(w.s);
    ASSERT_TRUE(povaSessionAddText(w.s, turn, POVA_ROLE_USER, std::string(20000, 'x').c_str(), 0));
    st = stats(w.s);
    uint64_t growth = w.s->entries[0].tokens;
    EXPECT_EQ(st.uIncrementMax, growth);
    EXPECT_EQ(st.uFillExact, 152000u);
    EXPECT_EQ(st.uNextMaxOutputTokens, 44800u - growth);
    // The level follows fill plus increment, so 3830 more tokens are enough to reach COMPACT at
    // 155830. The expectation is computed from the entry's own estimate to stay independent of the
    // estimator.
    EXPECT_EQ(st.ePressure, 152000 + growth >= 155830 ? POVA_SESSION_PRESSURE_COMPACT : POVA_SESSION_PRESSURE_PRUNE);

    // Without the anchor the estimate alone decides.
    size_t changes = w.events.of(POVA_SESSION_EVENT_PRESSURE_CHANGED, false).size();
    povaSessionInvalidateUsage(w.s);
    st = stats(w.s);
    EXPECT_FALSE(st.bFillExactValid);
    EXPECT_EQ(st.uFillExact, UINT64_MAX);
    EXPECT_EQ(st.uIncrementMax, 0u);
    EXPECT_EQ(st.ePressure, POVA_SESSION_PRESSURE_NONE);
    std::vector<uint64_t> pressures = w.events.of(POVA_SESSION_EVENT_PRESSURE_CHANGED, false);
    ASSERT_EQ(pressures.size(), changes + 1);
    EXPECT_EQ(pressures.back(), uint64_t{POVA_SESSION_PRESSURE_NONE});
    // The same pressure again is not announced.
    povaSessionNotePressure(w.s);
    EXPECT_EQ(w.events.of(POVA_SESSION_EVENT_PRESSURE_CHANGED, false).size(), changes + 1);
}

// A report with neither input nor output tokens is accepted but ignored: the call returns true,
// sets no anchor, emits no event and drops even the cached count of 99. Only a null session or a
// null usage makes it return false.
TEST(SessionStats, EmptyUsageChangesNothing)
{
    Watched w;
    pova_usage zero = usageOf(0, 0);
    zero.uCachedInputTokens = 99;
    EXPECT_TRUE(povaSessionRecordUsage(w.s, &zero));
    pova_session_stats st = stats(w.s);
    EXPECT_FALSE(st.bFillExactValid);
    EXPECT_EQ(st.uCachedInputTokens, 0u);
    EXPECT_TRUE(w.events.seen.empty());
    EXPECT_FALSE(povaSessionRecordUsage(w.s, nullptr));
    EXPECT_FALSE(povaSessionRecordUsage(nullptr, &zero));
}

// Sums clamp at UINT64_MAX instead of wrapping. Wrapped, the fill of UINT64_MAX + 5 would be 4,
// which would look like an almost empty window and report no pressure.
TEST(SessionStats, SumsSaturate)
{
    Session s;
    pova_usage huge = usageOf(UINT64_MAX, 5);
    ASSERT_TRUE(povaSessionRecordUsage(s, &huge));
    ASSERT_NE(povaSessionBeginTurn(s), 0u);
    ASSERT_TRUE(povaSessionAddText(s, 1, POVA_ROLE_USER, "x", 0));
    s->entries[0].tokens = UINT64_MAX;
    s->summary = strdup("");
    // Writing to the session's fields directly bypasses the calls that invalidate the cached
    // figures, so the flag has to be set by hand or stats could return the old ones.
    s->statsDirty = true;
    pova_session_stats st = stats(s);
    EXPECT_EQ(st.uFillExact, UINT64_MAX);
    EXPECT_EQ(st.uRawActiveTokens, UINT64_MAX);
    EXPECT_EQ(st.uRenderedActiveTokens, UINT64_MAX);
    EXPECT_EQ(st.ePressure, POVA_SESSION_PRESSURE_OVERFLOW);
    // The fill exceeds the window, so the remaining room stops at 0 rather than wrapping to a huge
    // allowance.
    EXPECT_EQ(st.uNextMaxOutputTokens, 0u);
}

// A summary counts as soon as the pointer is set, whatever its length; the 24 tokens are its fixed
// overhead and apply to the raw and the rendered figure alike.
TEST(SessionStats, SummaryOfEmptyTextCostsTwentyFourTokens)
{
    Session s;
    s->summary = strdup("");
    s->statsDirty = true;
    pova_session_stats st = stats(s);
    EXPECT_EQ(st.uRawActiveTokens, 24u);
    EXPECT_EQ(st.uRenderedActiveTokens, 24u);
}

// With separate input and output limits the fill takes nothing from the output, even at 500001
// tokens against an input limit of 100000. The output count of 1 keeps the first round from being
// an empty usage, which would be ignored.
TEST(SessionStats, SplitModeOffersTheConfiguredOutput)
{
    pova_session_config c;
    povaSessionConfigInit(&c);
    c.eWindowMode = POVA_WINDOW_SPLIT_INPUT_OUTPUT;
    c.uMaxInputTokens = 100000;
    c.uMaxOutputTokens = 16000;
    Session s(&c);
    for (uint64_t fill : {uint64_t{0}, uint64_t{99000}, uint64_t{500000}}) {
        pova_usage u = usageOf(fill, 1);
        ASSERT_TRUE(povaSessionRecordUsage(s, &u));
        EXPECT_EQ(stats(s).uNextMaxOutputTokens, 16000u) << fill;
    }
}

// Old tool output above uToolPruneBytes renders cut down once the raw
// history reaches the prune threshold; recent turns keep theirs.
TEST(SessionStats, RenderedTokensPruneOldToolOutput)
{
    // A small window lets one large output cross the threshold: 24576 - 4096 - 8000 = 12480
    // budget, of which 0.75 is 9360. At about four bytes per token, 40000 bytes come to roughly
    // 10000 tokens.
    pova_session_config c;
    povaSessionConfigInit(&c);
    c.uContextWindowTokens = 24576;
    c.uMaxOutputTokens = 4096;
    c.uToolPruneBytes = 256;
    c.uToolResultCapBytes = 0;
    c.uRecentTurnsToKeep = 1;
    Session s(&c);
    pova_session_stats st = stats(s);
    ASSERT_EQ(st.uInputBudgetTokens, 12480u);
    ASSERT_EQ(st.uPruneThresholdTokens, 9360u);

    // Each call adds four entries in order: user text, tool call, tool result, closing text. The
    // result of the first turn is therefore entry 2.
    auto toolTurn = [&](const std::string &output) {
        uint64_t turn = povaSessionBeginTurn(s);
        ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_USER, "go", 0));
        pova_message call;
        povaMessageInit(&call, POVA_ROLE_ASSISTANT);
        ASSERT_TRUE(povaMessageAddToolCall(&call, "call-id", "read", nullptr));
        ASSERT_TRUE(povaSessionAddMessage(s, turn, &call, 0));
        povaMessageUnit(&call);
        ASSERT_TRUE(povaSessionAddToolResult(s, turn, "call-id", output.c_str()));
        ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_ASSISTANT, "done", 0));
    };
    std::string big(40000, 'o');
    toolTurn(big);
    toolTurn("small");
    uint64_t sum = 0;
    for (size_t i = 0; i < s->entryCount; i++)
        sum += s->entries[i].tokens;
    // Taken after the last entry has been added; the rest of the test only opens a turn, which
    // leaves the entries as they are.
    const pova::session::Entry &old = s->entries[2];
    ASSERT_EQ(old.message.eRole, POVA_ROLE_TOOL);

    // Turn 1 + 1 is not below turn 2 yet: nothing is prunable.
    st = stats(s);
    EXPECT_EQ(st.uRawActiveTokens, sum);
    ASSERT_GE(st.uRawActiveTokens, st.uPruneThresholdTokens);
    EXPECT_EQ(st.uRenderedActiveTokens, sum);

    // Opening turn 3 is enough to age turn 1, since 1 + 1 is below 3. Turn 2 is still within the
    // one recent turn kept, and its output is under 256 bytes anyway.
    ASSERT_NE(povaSessionBeginTurn(s), 0u);
    st = stats(s);
    // A pruned result costs its call id, the 256 kept bytes at four per token rounded up, (256 +
    // 3) / 4 = 64, and 32 tokens of overhead.
    uint64_t pruned = povaEstimateTextTokens("call-id") + (256 + 3) / 4 + 32;
    EXPECT_EQ(st.uRawActiveTokens, sum);
    EXPECT_EQ(st.uRenderedActiveTokens, sum - old.tokens + pruned);
    // Overflow and compaction are judged on the rendered figure, overflow strictly above the
    // budget and compaction from its threshold on. PRUNE has no lower bound here: the raw history
    // still reaches 9360, so the level holds even when pruning has brought the rendered figure
    // below that.
    EXPECT_EQ(st.ePressure, st.uRenderedActiveTokens > st.uInputBudgetTokens ? POVA_SESSION_PRESSURE_OVERFLOW
                            : st.uRenderedActiveTokens >= st.uCompactThresholdTokens ? POVA_SESSION_PRESSURE_COMPACT
                                                                                      : POVA_SESSION_PRESSURE_PRUNE);
}

// Hidden entries and superseded system prompts count toward neither
// figure; only the newest pinned system entry renders.
TEST(SessionStats, OnlyRenderedEntriesCount)
{
    Session s;
    pova_error error;
    ASSERT_TRUE(povaSessionSetSystemPrompt(s, std::string(4000, 'a').c_str(), &error));
    ASSERT_TRUE(povaSessionSetSystemPrompt(s, "short", &error));
    uint64_t turn = povaSessionBeginTurn(s);
    ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_USER, "one", 0));
    ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_ASSISTANT, "two", 0));
    const pova::session::Entry *e = s->entries;
    EXPECT_EQ(stats(s).uRawActiveTokens, e[1].tokens + e[2].tokens + e[3].tokens);
    // Hides entries up to sequence 3, which is the user text e[2]. The system prompt e[1] is older
    // than that mark and still counts, and uEntryCount keeps reporting all four stored entries.
    s->compactedThrough = 3;
    s->statsDirty = true;
    EXPECT_EQ(stats(s).uRawActiveTokens, e[1].tokens + e[3].tokens);
    EXPECT_EQ(stats(s).uEntryCount, 4u);
}

// Every public change shows in the next stats: the cache is never stale.
TEST(SessionStats, CacheFollowsEveryChange)
{
    // Declared before the session so that it is destroyed after it, and the journal's directory
    // outlives its user.
    ScratchDir dir;
    Session s;
    // Fills the cache first, so that each later check would see old figures if a change failed to
    // invalidate them.
    pova_session_stats st = stats(s);
    uint64_t turn = povaSessionBeginTurn(s);
    EXPECT_EQ(stats(s).uCurrentTurn, turn);
    ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_USER, "hello there", 0));
    st = stats(s);
    EXPECT_EQ(st.uEntryCount, 1u);
    EXPECT_GT(st.uRawActiveTokens, 0u);
    pova_message call;
    povaMessageInit(&call, POVA_ROLE_ASSISTANT);
    ASSERT_TRUE(povaMessageAddToolCall(&call, "a", "t", nullptr));
    ASSERT_TRUE(povaMessageAddToolCall(&call, "b", "t", nullptr));
    ASSERT_TRUE(povaSessionAddMessage(s, turn, &call, 0));
    povaMessageUnit(&call);
    EXPECT_EQ(stats(s).uPendingToolCalls, 2u);
    ASSERT_TRUE(povaSessionAddToolResult(s, turn, "a", "r"));
    EXPECT_EQ(stats(s).uPendingToolCalls, 1u);
    pova_error error;
    ASSERT_TRUE(povaSessionEnableJournal(s, (dir / "j").c_str(), &error));
    EXPECT_TRUE(stats(s).bJournalEnabled);
    ASSERT_TRUE(povaSessionAddToolResult(s, turn, "b", "r"));
    // The history holds four entries by now, yet the sequence is 1: the three added before the
    // journal was enabled do not each advance it.
    EXPECT_EQ(stats(s).uJournalSequence, 1u);
    povaSessionDisableJournal(s);
    EXPECT_FALSE(stats(s).bJournalEnabled);
}

// Recording usage from inside an event callback is refused and leaves no anchor behind. The usage
// is nonzero, so it is not simply the ignored empty case.
TEST(SessionStats, HooksCannotRecordUsage)
{
    Session s;
    struct Probe {
        // recorded starts as true so that only a refused call can turn it false; tried shows that
        // the hook ran at all.
        bool tried = false, recorded = true;
        static void onEvent(pova_session *session, const pova_session_event *, void *user)
        {
            auto *p = static_cast<Probe *>(user);
            if (p->tried)
                return;
            // Set before the call, so an event raised by recording would return at once instead of
            // recursing.
            p->tried = true;
            pova_usage u{};
            u.uInputTokens = 7;
            p->recorded = povaSessionRecordUsage(session, &u);
        }
    } probe;
    pova_session_hooks hooks{};
    hooks.pOnEvent = Probe::onEvent;
    hooks.pUserData = &probe;
    ASSERT_TRUE(povaSessionSetHooks(s, &hooks));
    ASSERT_NE(povaSessionBeginTurn(s), 0u);
    ASSERT_TRUE(probe.tried);
    EXPECT_FALSE(probe.recorded);
    EXPECT_FALSE(stats(s).bFillExactValid);
}

}  // namespace
