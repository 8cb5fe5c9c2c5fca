// The summary quality gate and its repair, the built-in summary call (with
// the python3 mock provider checking the routing key), the threshold check
// and automatic compaction with its loop guard, and the overflow ladder.
#include "compact_fixture.h"

#include "pova/client/client_mock.h"
#include "pova/pova_test_util.h"

#include <tuz/memory.h>

using namespace compacttest;
using sessiontest::ScratchDir;
using sessiontest::stats;

namespace {

// A session with an open transaction to evaluate summaries against.
struct Open {
    Session s;
    Tx tx;
    // Two finished turns are the least that gives compaction something to fold, because the newest
    // turn is kept. The transaction is only checked with EXPECT here, since a constructor cannot
    // use ASSERT, so a test that depends on it asserts it again. Members are destroyed in reverse
    // order, so tx goes while the session still exists.
    explicit Open(const pova_session_config *c = nullptr) : s(c)
    {
        chatTurn(s, "q", "a");
        chatTurn(s, "q2", "a2");
        pova_error error;
        tx.c = povaSessionPrepareCompaction(s, true, &error);
        EXPECT_NE(tx.c, nullptr) << error.sMessage;
    }
};

// A maxBytes of 0 keeps the limit set by povaSessionConfigInit, while a required mask of 0 is
// written as it is.
pova_session_config styled(const char *style, uint32_t required = 0, uint32_t maxBytes = 0)
{
    pova_session_config c;
    povaSessionConfigInit(&c);
    c.sSummaryStyle = style;
    c.uCompactionRequiredSections = required;
    if (maxBytes)
        c.uSummaryMaxBytes = maxBytes;
    return c;
}

TEST(SessionSummaryGate, HeadingsAreFoundOnlyAsWholeLeadingWords)
{
    // The present mask is only compared inside the required sections, so it need not list other
    // headings. In the first row, "## Progress: half" and "key decisions; C++" count because
    // punctuation ends the heading, but "**Next Steps** test" does not because another word
    // follows. That leaves 0x100, 0x400 and 0x800, and the row is rejected for the missing rest.
    struct Case {
        const char *style;
        uint32_t required, maxBytes;
        const char *summary;
        uint32_t present;
        bool accepted;
    } cases[] = {
        {"coding", 0, 0,
         "## Goal\n## Progress: half\nkey decisions; C++\n**Next Steps** test\n## Goals\n", 0x100 | 0x400 | 0x800,
         false},
        {nullptr, 0, 0, kGoodSummary, 0x3F00, true},
        {"coding", 0, 0, " \t#*# GOAL \t\r\nconstraints & preferences\n## Progress\n## Key Decisions:\n"
                         "Next Steps;\n# critical context", 0x3F00, true},
        {"coding", 0, 40, kGoodSummary, 0x3F00, false},
        {"coding", 0x100 | 0x400, 0, "## Goal\n## Progress\n", 0x3F00 & (0x100 | 0x400), false},
        {"coding", 0x1, 0, kGoodSummary, 0x3F00, false},
        {"coding", 0x1, 0, "Objective:\n", 0x1, true},
        {"general", 0, 0, "Goal\nConstraints\nProgress\nKey Decisions\nNext Steps\nCritical Context\n", 0x3F00, true},
        {"durable", 0, 0,
         "Objective\nConstraints\nArchitecture and decisions\nCompleted work\nCurrent repository state\n"
         "Verification evidence\nOpen issues and risks\nExact next actions\n",
         0xFF, true},
        {"durable", 0x3, 0, "# Objective\n# Constraints\n", 0x3, true},
        {"coding", 0, 0, "", 0, false},
    };
    for (const Case &k : cases) {
        pova_session_config c = styled(k.style, k.required, k.maxBytes);
        // Style, required mask and byte limit belong to the session's config, so each row needs
        // its own session and transaction.
        Open o(&c);
        ASSERT_NE(o.tx.c, nullptr);
        pova_compaction_quality q;
        pova_error error;
        // The return value only says that the evaluation ran. A summary that fails the gate still
        // returns true here, and the verdict is in bAccepted.
        ASSERT_TRUE(povaCompactionEvaluateSummary(o.tx, k.summary, &q, &error)) << error.sMessage;
        EXPECT_EQ(q.uPresentSections & q.uRequiredSections, k.present & q.uRequiredSections) << k.summary;
        EXPECT_EQ(q.bAccepted, k.accepted) << k.summary;
        EXPECT_EQ(q.uMissingSections, q.uRequiredSections & ~q.uPresentSections);
        EXPECT_EQ(q.uSummaryBytes, strlen(k.summary));
        // The minimum is reported but does not decide these rows: "Objective:\n" is 11 bytes, far
        // below 64 tokens, and is still accepted because its one required heading is there.
        EXPECT_EQ(q.uMinimumSummaryTokens, 64u);
        EXPECT_EQ(q.uSourceTokens, 0u);
    }
    pova_compaction_quality q;
    pova_error error;
    // Each of the three arguments is left out in turn, and the other two are valid, so a refusal
    // can only come from the null one.
    Open o;
    EXPECT_FALSE(povaCompactionEvaluateSummary(o.tx, nullptr, &q, &error));
    EXPECT_STREQ(error.sMessage, "compaction, summary, and quality report are required");
    EXPECT_FALSE(povaCompactionEvaluateSummary(nullptr, kGoodSummary, &q, &error));
    EXPECT_FALSE(povaCompactionEvaluateSummary(o.tx, kGoodSummary, nullptr, &error));
}

TEST(SessionSummaryGate, NormalizingAddsPlaceholdersOnlyForMissingHeadings)
{
    Open o;
    // The filler lifts the candidate over the minimum token count. Without it the repair would be
    // refused, as the short case further down shows.
    std::string body = words(120);
    // Five of the six headings are given and only Next Steps is left out, so exactly one
    // placeholder is expected.
    std::string candidate = "## Goal\ng\n## Constraints & Preferences\nc\n## Progress\n" + body +
                            "\n## Key Decisions\nk\n## Critical Context\nx\n";
    pova_error error;
    // A non-null start value shows that the call itself writes the pointer.
    char *out = reinterpret_cast<char *>(1);
    ASSERT_TRUE(povaCompactionNormalizeSummary(o.tx, candidate.c_str(), &out, &error)) << error.sMessage;
    // The repair puts the placeholder sections first and then the whole candidate unchanged, so no
    // text of the summarizer is lost or reordered.
    EXPECT_EQ(std::string(out), "## Next Steps\nNot separately specified. Refer to the complete candidate below; do not "
                                "infer completion.\n\n## Original candidate (verbatim)\n" +
                                    candidate);
    // Committing the repaired text to the same transaction shows that it now passes as a summary.
    // The text is heap memory owned by the caller and is released with free().
    ASSERT_TRUE(povaSessionCommitCompaction(o.s, o.tx, out, &error)) << error.sMessage;
    free(out);

    // The first transaction has been used up by the commit, so the refusals need a fresh one. None
    // of them commits, so all can share it.
    Open again;
    struct Case {
        std::string candidate;
    } refused[] = {
        {kGoodSummary + std::string("\n") + body}, // already accepted
        {"## Goal\ntoo short\n"},                   // below the minimum tokens
        {"## Goal\n" + std::string(40000, 'x')},    // over the byte limit
    };
    for (const Case &k : refused) {
        // Reset for each case, so that the null found afterwards comes from this refusal and not
        // from the one before.
        out = reinterpret_cast<char *>(1);
        EXPECT_FALSE(povaCompactionNormalizeSummary(again.tx, k.candidate.c_str(), &out, &error));
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_FALSE(povaCompactionNormalizeSummary(again.tx, candidate.c_str(), nullptr, &error));
}

// A scripted summarizer: records what it was asked and answers text.
struct Summarizer {
    // The default answer passes the built-in gate. Tests change answer, fail or inputTokens before
    // the call they want to influence.
    std::string answer = kGoodSummary;
    bool fail = false;
    int calls = 0;
    uint64_t inputTokens = 321;
    // Starts as true so that a later check for false can only pass if a call has really been
    // recorded.
    bool stream = true;
    uint32_t maxOutput = 0;
    size_t messages = 0;
    std::string key, headerName;

    // A static function fits the plain function pointer the session takes, and the object itself
    // travels in data. The request is recorded before any failure is played, so failed calls are
    // counted too.
    static pova_result call(void *data, const pova_request *request, const pova_stream_callbacks *callbacks,
                            pova_response **out, pova_error *error)
    {
        auto *z = static_cast<Summarizer *>(data);
        z->calls++;
        // Either the flag or a set of callbacks counts as streaming, so one check covers both ways
        // of asking for it.
        z->stream = request->bStream || callbacks;
        z->maxOutput = request->uMaxOutputTokens;
        z->messages = request->iMessageCount;
        // Name and value are copied into strings so that tests can read them after the request is
        // gone. With any other number of headers the earlier values stay.
        if (request->iExtraHeaderCount == 1) {
            z->headerName = request->pExtraHeaders[0].sName;
            z->key = request->pExtraHeaders[0].sValue;
        }
        if (z->fail) {
            povaErrorSet(error, POVA_ERROR_NETWORK, "scripted failure");
            return POVA_RESULT_ERROR;
        }
        auto *r = static_cast<pova_response *>(tuzCalloc(1, sizeof(pova_response)));
        // An empty answer leaves sContent null, which plays a provider that returns no content.
        // Otherwise size() + 1 bytes are copied to include the terminator.
        if (!r || (!z->answer.empty() &&
                   !(r->sContent = static_cast<char *>(tuzMemDup(z->answer.c_str(), z->answer.size() + 1))))) {
            povaResponseDestroy(r);
            povaErrorSet(error, POVA_ERROR_OUT_OF_MEMORY, "scripted response");
            return POVA_RESULT_ERROR;
        }
        // These counts travel into the stored summary: 321 and 45 come back as its prompt and
        // output tokens at birth.
        r->tUsage.uInputTokens = z->inputTokens;
        r->tUsage.uOutputTokens = 45;
        *out = r;
        return POVA_RESULT_OK;
    }
};

// Pressure reaches COMPACT after a few turns of this window.
pova_session_config tight()
{
    pova_session_config c;
    povaSessionConfigInit(&c);
    c.uContextWindowTokens = 60000;
    c.uMaxOutputTokens = 4096;
    // Both triggers are set very low, so a few turns of generated words are enough and the tests
    // need no huge texts. The 4096 output limit above also caps the summary call.
    c.fPruneTrigger = 0.05;
    c.fCompactTrigger = 0.1;
    return c;
}

// The session is given the address of z, so a Driven must stay where it was built and must not be
// copied.
struct Driven {
    Summarizer z;
    pova_session *s;
    explicit Driven(const pova_session_config &c)
    {
        pova_error error;
        s = povaSessionCreateForTest(&c, Summarizer::call, &z, &error);
        EXPECT_NE(s, nullptr) << error.sMessage;
    }
    // The destructor body runs before the members are destroyed, so the session is gone before the
    // summarizer it points to.
    ~Driven() { povaSessionDestroy(s); }
};

// Accepts only the lower-case 8-4-4-4-12 form, with the version digit 4 at index 14 and one of 8,
// 9, a or b at index 19. The length is tested first, which keeps those two indexes in range.
bool lowerUuid4(const std::string &v)
{
    if (v.size() != 36 || v[14] != '4' || !strchr("89ab", v[19]))
        return false;
    for (size_t i = 0; i < v.size(); i++)
        if (i == 8 || i == 13 || i == 18 || i == 23 ? v[i] != '-' : !strchr("0123456789abcdef", v[i]))
            return false;
    return true;
}

TEST(SessionAutoCompaction, ThresholdCheckSummarizesThroughTheDriver)
{
    pova_session_config c = tight();
    Driven d(c);
    pova_error error;
    // Starts as true so that the false below must have been written by the check. Returning true
    // with compacted false means that the check worked and found nothing to do.
    bool compacted = true;
    chatTurn(d.s, "small", "talk");
    ASSERT_TRUE(povaSessionMaybeCompact(d.s, &compacted, &error));
    EXPECT_FALSE(compacted);
    EXPECT_EQ(d.z.calls, 0);
    // These turns are added directly and do not go through the driver, so the call counter stays
    // at 0 until a summary is asked for.
    for (int i = 0; i < 4; i++)
        chatTurn(d.s, words(800), words(800));
    // Without this pressure the host's refusal below would prove nothing, as the check would
    // decline anyway.
    ASSERT_GE(stats(d.s).ePressure, POVA_SESSION_PRESSURE_COMPACT);

    // A host that says no is asked under the hook guard.
    pova_compaction_ops ops{};
    // The hook tries to open a compaction of its own, and this must be refused with a hook error
    // instead of nesting inside the running check.
    ops.pShouldCompact = [](pova_session *s, const pova_session_stats *, void *) {
        pova_error nested;
        EXPECT_EQ(povaSessionPrepareCompaction(s, true, &nested), nullptr);
        EXPECT_EQ(nested.eCode, POVA_ERROR_HOOK);
        return POVA_COMPACT_NO;
    };
    ASSERT_TRUE(povaSessionSetCompactionOps(d.s, &ops));
    ASSERT_TRUE(povaSessionMaybeCompact(d.s, &compacted, &error));
    EXPECT_FALSE(compacted);
    // Putting the default steps back removes the host's refusal, so the same session under the
    // same pressure now compacts.
    ASSERT_TRUE(povaSessionSetCompactionOps(d.s, povaSessionDefaultCompactionOps()));

    ASSERT_TRUE(povaSessionMaybeCompact(d.s, &compacted, &error)) << error.sMessage;
    EXPECT_TRUE(compacted);
    EXPECT_EQ(d.z.calls, 1);
    EXPECT_FALSE(d.z.stream);
    EXPECT_EQ(d.z.maxOutput, 4096u) << "the summary ceiling, capped by the max output";
    // The whole transcript goes out as a single prompt message, not as the original turns.
    EXPECT_EQ(d.z.messages, 1u);
    EXPECT_EQ(d.z.headerName, "pova-routing-key");
    EXPECT_TRUE(lowerUuid4(d.z.key)) << d.z.key;
    pova_session_summary summary;
    ASSERT_TRUE(povaSessionGetSummary(d.s, &summary));
    EXPECT_STREQ(summary.sText, kGoodSummary);
    EXPECT_EQ(summary.uPromptTokensAtBirth, 321u);
    EXPECT_EQ(summary.uOutputTokensAtBirth, 45u);
    // The bound is exclusive. Five turns of two entries use sequences 0 to 9, and the newest turn,
    // 8 and 9, stays in the tail.
    EXPECT_EQ(summary.uThroughSequence, 8u);
    std::string first = d.z.key;
    // A further turn gives the next compaction something to fold. povaSessionAutoCompact is called
    // directly, so the pressure does not matter here.
    chatTurn(d.s, "more", "talk");
    ASSERT_TRUE(povaSessionAutoCompact(d.s, &error)) << error.sMessage;
    EXPECT_NE(d.z.key, first) << "a fresh key per call";

    EXPECT_FALSE(povaSessionMaybeCompact(nullptr, &compacted, &error));
    EXPECT_STREQ(error.sMessage, "session is required");
}

// A turn sent through the driver compacts on its own once the context is
// under pressure; the summary call goes through the same driver.
TEST(SessionAutoCompaction, SendCompactsAfterTheTurnUnderPressure)
{
    Driven d(tight());
    for (int i = 0; i < 4; i++)
        chatTurn(d.s, words(800), words(800));
    // 40000 of the 60000 token window is about 0.67, far above the compact trigger of 0.1.
    d.z.inputTokens = 40000; // the provider's count puts the context under pressure
    pova_response *response = nullptr;
    pova_error error;
    ASSERT_EQ(povaSessionSend(d.s, "and now?", nullptr, &response, &error), POVA_RESULT_OK) << error.sMessage;
    EXPECT_EQ(error.eCode, POVA_ERROR_NONE) << error.sMessage;
    povaResponseDestroy(response);
    // Both calls get the same scripted answer, so it serves first as the reply to the turn and
    // then as a summary that passes the gate.
    EXPECT_EQ(d.z.calls, 2) << "the turn and the summary";
    EXPECT_EQ(stats(d.s).uCompactionCount, 1u);
    EXPECT_EQ(povaSessionGetState(d.s), POVA_SESSION_STATE_TURN_COMPLETE);
}

// Host strategy steps replace the built-in ones and see the summary once
// it is committed.
TEST(SessionAutoCompaction, HostStepsReplaceTheBuiltInOnes)
{
    // Lambdas without captures convert to the plain function pointers of the ops, so they reach
    // this record through pUserData. It is declared before the session and therefore outlives it.
    struct Host {
        std::vector<std::string> seen;
        uint64_t committedThrough = 0;
    } host;
    // The braces zero every step, and those left null do not stop the compaction. The scripted
    // summary still has to pass the built-in gate.
    pova_compaction_ops ops{};
    // The range is half open: "0-2" covers sequences 0 and 1, the first turn. The text is
    // allocated with strdup and handed over through the pointer, as in the next two steps.
    ops.pSerialize = [](pova_session *, uint64_t from, uint64_t to, char **text, void *data) {
        static_cast<Host *>(data)->seen.push_back("serialize " + std::to_string(from) + "-" + std::to_string(to));
        return (*text = strdup("TRANSCRIPT")) != nullptr;
    };
    ops.pBuildPrompt = [](pova_session *, const char *, const char *candidates, char **prompt, void *data) {
        static_cast<Host *>(data)->seen.push_back(std::string("prompt ") + candidates);
        return (*prompt = strdup("PROMPT")) != nullptr;
    };
    ops.pSummarize = [](pova_session *s, const char *prompt, char **summary, pova_usage *usage, void *data) {
        // A turn cannot be started while the summary is being made. The refusal shows as turn
        // number 0.
        EXPECT_EQ(povaSessionBeginTurn(s), 0u) << "under the hook guard";
        static_cast<Host *>(data)->seen.push_back(std::string("summarize ") + prompt);
        // The count reported here comes back as uSummaryTokensExact at the end of the test.
        usage->uOutputTokens = 7;
        return (*summary = strdup(kGoodSummary)) != nullptr;
    };
    ops.pOnCommitted = [](pova_session *, const pova_session_summary *summary, void *data) {
        static_cast<Host *>(data)->committedThrough = summary->uThroughSequence;
    };
    ops.pUserData = &host;
    Session s;
    chatTurn(s, "q", "a");
    chatTurn(s, "q2", "a2");
    ASSERT_TRUE(povaSessionSetCompactionOps(s, &ops));
    pova_error error;
    ASSERT_TRUE(povaSessionAutoCompact(s, &error)) << error.sMessage;
    // Each step receives the output of the one before, so the list proves both the order and the
    // hand-over.
    EXPECT_EQ(host.seen, (std::vector<std::string>{"serialize 0-2", "prompt TRANSCRIPT", "summarize PROMPT"}));
    EXPECT_EQ(host.committedThrough, 2u);
    EXPECT_EQ(stats(s).uSummaryTokensExact, 7u);
}

TEST(SessionAutoCompaction, LoopGuardStopsTheFourthCompactionWithoutAUserEntry)
{
    Driven d(tight());
    pova_error error;
    for (int i = 0; i < 3; i++)
        chatTurn(d.s, "q", "a");
    // All rounds add to this one turn, so no user entry comes between the compactions, which is
    // what the guard counts.
    uint64_t turn = povaSessionCurrentTurn(d.s);
    for (int round = 0; round < 4; round++) {
        std::string id = "r" + std::to_string(round);
        // Each round adds a call, its result and a closing text, so there is always new material
        // to fold. The ids r0 to r3 keep the pairs apart.
        ASSERT_TRUE(addCall(d.s, turn, id.c_str(), "probe"));
        ASSERT_TRUE(povaSessionAddToolResult(d.s, turn, id.c_str(), "out"));
        ASSERT_TRUE(povaSessionAddText(d.s, turn, POVA_ROLE_ASSISTANT, "noted", 0));
        bool ok = povaSessionAutoCompact(d.s, &error);
        if (round < 3) {
            ASSERT_TRUE(ok) << round << " " << error.sMessage;
            // The first compaction follows a user entry and leaves the streak at 0, the next two
            // raise it to 1 and 2, and the fourth is refused.
            EXPECT_EQ(stats(d.s).uAutoCompactStreak, static_cast<uint32_t>(round));
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.eCode, POVA_ERROR_LIMIT);
        EXPECT_STREQ(error.sMessage, "auto-compaction loop guard engaged; widen the window or lower keep-recent");
    }
    // The refused round must not be counted.
    EXPECT_EQ(stats(d.s).uCompactionCount, 3u);
    // A new user entry ends the streak.
    chatTurn(d.s, "new question", "new answer");
    ASSERT_TRUE(povaSessionAutoCompact(d.s, &error)) << error.sMessage;
    EXPECT_EQ(stats(d.s).uAutoCompactStreak, 0u);
}

TEST(SessionAutoCompaction, SummaryFailuresAbortAndLeaveTheSessionAsItWas)
{
    // Each row breaks the summary step in one way: no driver, a failing host step, a failing call,
    // or an answer without content. The reason is the one carried by the abort event, and the
    // message is the one returned to the caller.
    struct Case {
        bool driver, hostFails, callFails, empty;
        pova_error_code code;
        const char *message, *reason;
    } cases[] = {
        {false, false, false, false, POVA_ERROR_HOOK,
         "auto compaction needs a bound client or a custom pSummarize; drive it manually", "no_meta_call"},
        {true, true, false, false, POVA_ERROR_HOOK, "compaction summarize hook failed", "summarize"},
        {true, false, true, false, POVA_ERROR_NETWORK, "scripted failure", "summarize"},
        {true, false, false, true, POVA_ERROR_UPSTREAM, "the summary call returned no content", "summarize"},
    };
    for (const Case &k : cases) {
        Driven d(tight());
        if (!k.driver) {
            // Removing the test call leaves the session with neither a client nor a host
            // summarizer.
            ASSERT_TRUE(povaSessionSetTestCall(d.s, nullptr, nullptr));
        }
        chatTurn(d.s, "q", "a");
        chatTurn(d.s, "q", "a");
        d.z.fail = k.callFails;
        if (k.empty)
            d.z.answer.clear();
        pova_compaction_ops ops{};
        ops.pSummarize = [](pova_session *, const char *, char **out, pova_usage *, void *) {
            *out = nullptr;
            return false;
        };
        if (k.hostFails) {
            // The driver stays bound in this row, so the failure also shows that the host's step
            // is preferred to it.
            ASSERT_TRUE(povaSessionSetCompactionOps(d.s, &ops));
        }
        EventLog log;
        ASSERT_TRUE(povaSessionSetHooks(d.s, &log.hooks));
        // Taken after all the setup, so that only the failed compaction lies between the two
        // fingerprints.
        std::string before = fingerprint(d.s);
        pova_error error;
        EXPECT_FALSE(povaSessionAutoCompact(d.s, &error));
        EXPECT_EQ(error.eCode, k.code) << k.message;
        EXPECT_STREQ(error.sMessage, k.message);
        EXPECT_TRUE(log.has(POVA_SESSION_EVENT_COMPACT_ABORT, k.reason)) << k.message;
        EXPECT_EQ(fingerprint(d.s), before);
    }
}

TEST(SessionAutoCompaction, AllocationFailuresLeaveTheSessionAsItWas)
{
    Driven d(tight());
    chatTurn(d.s, words(50), words(50));
    chatTurn(d.s, "q", "a");
    pova_error error;
    size_t failures = povatest::failEachAllocation([&] { return povaSessionAutoCompact(d.s, &error); },
                                                   [&] { return fingerprint(d.s); });
    // A count above 0 shows that failures really were injected. The compaction count of 1 then
    // shows that only the run that succeeded was committed.
    EXPECT_GT(failures, 0u);
    EXPECT_EQ(stats(d.s).uCompactionCount, 1u);
}

TEST(SessionAutoCompaction, MockProviderSeesAVersionFourRoutingKey)
{
    povatest::MockProvider mock;
    ASSERT_GT(mock.port(), 0);
    povatest::Client client(mock.url("json"));
    ASSERT_NE(client.c, nullptr) << client.err.sMessage;
    pova_error error;
    // This session is bound to a real client, so the summary request goes over HTTP to the mock
    // and its actual headers can be inspected.
    pova_session *s = povaSessionCreateBound(nullptr, client.c, &error);
    ASSERT_NE(s, nullptr) << error.sMessage;
    chatTurn(s, "q", "a");
    chatTurn(s, "q2", "a2");
    // The mock answers "whole"; a host gate takes it.
    pova_compaction_ops ops{};
    // The built-in gate would reject "whole", which has none of the headings.
    ops.pEvaluate = [](pova_session *, const char *, pova_compaction_quality *q, void *) {
        q->bAccepted = true;
        return true;
    };
    ASSERT_TRUE(povaSessionSetCompactionOps(s, &ops));
    ASSERT_TRUE(povaSessionAutoCompact(s, &error)) << error.sMessage;
    pova_session_summary summary;
    ASSERT_TRUE(povaSessionGetSummary(s, &summary));
    EXPECT_STREQ(summary.sText, "whole");
    povaSessionDestroy(s);

    // The turns above were added without a request, so the first one the mock received is the
    // summary call.
    std::string head = mock.head(0);
    size_t at = head.find("pova-routing-key: ");
    ASSERT_NE(at, std::string::npos) << head;
    // The header name with its colon and space is 18 characters long, and the value runs from
    // there to the carriage return.
    std::string key = head.substr(at + 18, head.find('\r', at) - at - 18);
    // Python's UUID parser also takes other spellings, such as upper case or no dashes. Comparing
    // the parsed form with the argument insists on the canonical text as well as on version 4.
    std::string check = std::string(NUVO_PYTHON) + " -c \"import sys,uuid; u=uuid.UUID(sys.argv[1]); "
                                                   "sys.exit(0 if u.version == 4 and str(u) == sys.argv[1] else 1)\" " +
                        key;
    EXPECT_EQ(system(check.c_str()), 0) << key;
    EXPECT_EQ(mock.body(0).find("\"stream\":true"), std::string::npos) << mock.body(0);
}

TEST(SessionOverflowLadder, BelowCompactPressureTheTailIsTruncatedAndJournalled)
{
    ScratchDir dir;
    std::string journal = dir / "j.jsonl";
    pova_session_config c;
    povaSessionConfigInit(&c);
    // A small retained tail leaves most of the six turns open to truncation, while the total stays
    // below compact pressure.
    c.uKeepRecentTokens = 60;
    Session s(&c);
    pova_error error;
    // The journal is enabled before any content is added, because the recovery at the end rebuilds
    // the session from it.
    ASSERT_TRUE(povaSessionEnableJournal(s, journal.c_str(), &error));
    ASSERT_TRUE(povaSessionSetSystemPrompt(s, "rules", &error));
    for (int i = 0; i < 6; i++)
        chatTurn(s, words(20), words(20));
    EventLog log;
    ASSERT_TRUE(povaSessionSetHooks(s, &log.hooks));
    // The ladder's first level is compaction, and it is skipped below this pressure. If the turns
    // grew past it, the test would take another path.
    ASSERT_LT(stats(s).ePressure, POVA_SESSION_PRESSURE_COMPACT);

    // An unwritable journal leaves the tail as it was.
    ASSERT_TRUE(povaSessionAttachJournal(s, (dir / "missing/j.jsonl").c_str(), &error));
    // The truncation has to be journalled before it takes effect. Otherwise a failed write would
    // leave memory ahead of the file, and recovery would bring back the dropped turns.
    std::string before = fingerprint(s);
    EXPECT_FALSE(povaSessionOverflowLadder(s, &error));
    EXPECT_EQ(error.eCode, POVA_ERROR_NETWORK);
    EXPECT_EQ(fingerprint(s), before);
    ASSERT_TRUE(povaSessionAttachJournal(s, journal.c_str(), &error));

    ASSERT_TRUE(povaSessionOverflowLadder(s, &error)) << error.sMessage;
    EXPECT_FALSE(log.has(POVA_SESSION_EVENT_COMPACT_PREPARE)) << "level 1 is skipped";
    uint64_t floor = s->tailFloor;
    EXPECT_GT(floor, 1u);
    EXPECT_TRUE(povaSessionPairSafe(s, floor));
    EXPECT_TRUE(log.has(POVA_SESSION_EVENT_LADDER_TRUNCATE, "overflow_l2"));
    // Truncation moves the summary generation on, although no compaction took place and none is
    // counted.
    EXPECT_EQ(stats(s).uSummaryGeneration, 1u);
    EXPECT_EQ(stats(s).uCompactionCount, 0u);
    std::string lines = sessiontest::readFile(journal);
    // The recorded end of the range equals the new floor, so the floor is the first sequence that
    // is kept.
    EXPECT_NE(lines.find(",\"type\":\"truncate\",\"from_sequence\":0,\"to_sequence\":" + std::to_string(floor) +
                         ",\"reason\":\"overflow_l2\""),
              std::string::npos);
    EXPECT_EQ(sessiontest::readJournal(journal).status, 0);

    pova_request request;
    povaRequestInit(&request);
    ASSERT_TRUE(povaSessionBuildRequest(s, &request, &error)) << error.sMessage;
    // The system prompt survives the truncation and stays first. The note about the dropped turns
    // follows it, ahead of what is left of the tail.
    ASSERT_GE(request.iMessageCount, 2u);
    EXPECT_STREQ(request.pMessages[0].sContent, "rules");
    EXPECT_STREQ(request.pMessages[1].sContent,
                 "[Earlier turns of the retained tail were truncated by overflow recovery.]");
    povaRequestUnit(&request);

    // No snapshot exists under this name, so the floor can only come back from the truncate record
    // in the journal.
    pova_session *back = povaSessionRecover((dir / "none.json").c_str(), journal.c_str(), nullptr, &error);
    ASSERT_NE(back, nullptr) << error.sMessage;
    EXPECT_EQ(back->tailFloor, floor);
    povaSessionDestroy(back);

    // Once only the newest turn is left nothing more can go.
    while (povaSessionOverflowLadder(s, &error))
        ASSERT_GT(s->tailFloor, floor);
    // The loop ends at the first refusal, so error describes that call. Each earlier success had
    // to leave the floor beyond the first one.
    EXPECT_EQ(error.eCode, POVA_ERROR_LIMIT);
    EXPECT_STREQ(error.sMessage, "overflow ladder exhausted; the tail cannot be reduced further");
}

}  // namespace
