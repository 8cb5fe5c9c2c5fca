// The compaction driver against a model client answering from a script
// offline (and once the mock provider refusing a summary as too long).
#include "tarn/tarn_test_util.h"

#include "pova/client/client_mock.h"
#include "tarn/recovery/scripted_client.h"
#include "pova/client/mock_process.h"
#include "recovery_internal.h"

#include <pova/session.h>
#include <tuz/memory.h>

#include <string>
#include <vector>

using namespace tarntest;

namespace {

// The six headings the quality gate looks for, each with a line of content. The line breaks are
// the two characters backslash and n, as a JSON string spells them, because the text goes into a
// response body. Tests recognise the stored summary by "hand-written lexer", so keep that phrase.
const char kGoodSummary[] = "## Goal\\nship the parser\\n## Constraints & Preferences\\nC++ only\\n## Progress\\n"
                            "tokenizer done, tests at src/lex_test.cpp pass\\n## Key Decisions\\nhand-written lexer\\n"
                            "## Next Steps\\nwrite the grammar\\n## Critical Context\\nsrc/lex.cpp holds the state\\n";


// Filler of a known size: words are numbered modulo 10 and so have five characters each. words(12)
// runs word0 to word9, then word0 word1; words(200) is 200 * 5 + 199 = 1199 bytes. A count of 0
// gives an empty string.
std::string words(size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; i++)
        text += (i ? " " : "") + std::string("word") + std::to_string(i % 10);
    return text;
}


// The values a test checks later, copied out of the event so that nothing refers to it once the
// callback has returned.
struct Seen {
    tarn_event_kind kind;
    uint32_t attempt;
    bool success;
    pova_compaction_quality quality;
};

// Stands for "no event": onEvent compares each kind with it and keeps answering true as long as
// none is equal.
constexpr auto kRefuseNothing = static_cast<tarn_event_kind>(1000);

// Shared by the event callback and the recovery policy, which both receive it as their user data.
struct Host {
    std::vector<Seen> events;
    // The kind onEvent answers false to; the driver takes that answer as a cancellation.
    tarn_event_kind refuse = kRefuseNothing;
    int retriesAllowed = 0;                          // by the recovery policy
    // Relies on the compaction kinds being neighbours in the enum, with the rejected kind between
    // start and done. Recovery waits fall outside the range, so tests count those from events
    // directly.
    std::vector<tarn_event_kind> kinds() const
    {
        std::vector<tarn_event_kind> out;
        for (const Seen &s : events)
            if (s.kind >= TARN_EVENT_COMPACTION_START && s.kind <= TARN_EVENT_COMPACTION_DONE)
                out.push_back(s.kind);
        return out;
    }
};

// Records before it answers, so a refused event still shows up in events.
bool onEvent(void *data, const tarn_event *e)
{
    auto *host = static_cast<Host *>(data);
    host->events.push_back(Seen{e->eKind, e->uCompactionAttempt, e->bSuccess, e->tCompactionQuality});
    return e->eKind != host->refuse;
}

// Tests fill this by position, as in Config{400, 1, url, 32, 16}, so a new field belongs at the
// end and the order must not change.
struct Config {
    uint64_t window = 16000;
    // Corrections after the first attempt: 1 allows two attempts, 0 makes the first attempt the
    // last one.
    uint32_t retries = 1;
    const char *url = "http://127.0.0.1:9";
    uint32_t output = 1024;
    uint32_t reserves = 0; // output and safety reserves; 0 derives them
    tarn_agent_extension_fn policy = nullptr;
};

// An agent with a bound scripted client on a session of turns history.
struct Stage {
    // Script and host are declared before client because the client's hooks and the agent's
    // callbacks point into them. Members are destroyed in reverse order, so both outlive the
    // client. For the same reason a Stage must stay where it was built.
    Script script;
    Host host;
    povatest::Client client;
    pova_session *session = nullptr;
    tarn_runtime *runtime = nullptr;
    tarn_agent_definition *definition = nullptr;
    tarn_agent *agent = nullptr;
    std::string root = ::testing::TempDir();

    // Failures are reported with EXPECT because the ASSERT macros return from the enclosing
    // function, which a constructor does not allow. A test therefore goes on even when the session
    // or the agent could not be created.
    explicit Stage(const Config &c = Config()) : client(c.url)
    {
        // From here on the client is answered by the script and not by the network, so the url in
        // Config needs no server behind it.
        povaClientSetHooks(client.c, &script.hooks);
        pova_session_config sc;
        povaSessionConfigInit(&sc);
        sc.uContextWindowTokens = c.window;
        sc.uMaxOutputTokens = c.output;
        sc.uOutputReserveTokens = c.reserves;
        sc.uSafetyReserveTokens = c.reserves;
        // Small beside the six turns of 400 words most tests use, so a forced compaction finds
        // older history to summarise.
        sc.uKeepRecentTokens = 200;
        // Low enough for the short kGoodSummary to reach.
        sc.uSummaryMinTokens = 16;
        pova_error pe;
        session = povaSessionCreate(&sc, &pe);
        EXPECT_NE(session, nullptr) << pe.sMessage;
        runtime = createRuntime();
        tarn_agent_definition_config dc;
        tarnAgentDefinitionConfigInit(&dc);
        dc.bRegisterBuiltinTools = false;
        dc.uCompactionQualityRetries = c.retries;
        tarn_error e;
        definition = tarnAgentDefinitionCreate(&dc, &e);
        tarn_agent_options ao;
        tarnAgentOptionsInit(&ao);
        ao.pSession = session;
        ao.sWorkspaceRoot = root.c_str();
        ao.pClient = client.c;
        ao.OnEvent = onEvent;
        // Events and extension calls get the same pointer; onEvent and qualityOnce both cast it
        // back to Host.
        ao.pEventUserData = &host;
        ao.OnExtension = c.policy;
        ao.pExtensionUserData = &host;
        agent = tarnAgentCreateWithRuntime(runtime, definition, &ao, &e);
        EXPECT_NE(agent, nullptr) << e.sMessage;
    }
    // The agent goes first because it was created from the other three; the definition, the
    // runtime and the session follow.
    ~Stage()
    {
        tarnAgentDestroy(agent);
        tarnAgentDefinitionRelease(definition);
        tarnRuntimeRelease(runtime);
        povaSessionDestroy(session);
    }

    // Adds a user and an assistant message per turn: chat(6, 200) makes 12 messages with 2400
    // words. A failing ASSERT ends this function but not the calling test.
    void chat(size_t turns, size_t wordsPerTurn)
    {
        for (size_t i = 0; i < turns; i++) {
            uint64_t turn = povaSessionBeginTurn(session);
            ASSERT_TRUE(povaSessionAddText(session, turn, POVA_ROLE_USER, words(wordsPerTurn).c_str(), 0));
            ASSERT_TRUE(povaSessionAddText(session, turn, POVA_ROLE_ASSISTANT, words(wordsPerTurn).c_str(), 0));
        }
    }

    pova_session_stats stats() const
    {
        // Zeroed first, so that a failed call reports the expectation and hands back zeros instead
        // of stray values.
        pova_session_stats s{};
        EXPECT_TRUE(povaSessionGetStats(session, &s));
        return s;
    }

    // What must stay as it was when a compaction fails.
    std::string fingerprint() const
    {
        pova_session_stats s = stats();
        // The zeroed record leaves sText null when there is no summary to fill in, and the last
        // part then reads "-".
        pova_session_summary summary{};
        (void)povaSessionGetSummary(session, &summary);
        // Counts, sequences, state and summary text stand side by side, so a mismatch prints which
        // of them moved.
        return std::to_string(s.uEntryCount) + "/" + std::to_string(s.uCompactionCount) + "/" +
               std::to_string(s.uCompactedThroughSequence) + "/" + std::to_string(s.uJournalSequence) + "/" +
               std::to_string(povaSessionGetState(session)) + "/" + (summary.sText ? summary.sText : "-");
    }

    // Names the session's current turn as the one in progress; the turns before it are the history
    // that may be summarised.
    tarn_result compact(tarn_compaction_mode mode, tarn_run_result *result, tarn_error *e)
    {
        return tarnAgentCompactContext(agent, povaSessionCurrentTurn(session), result, mode, e);
    }
};

// A plain substring search. Request bodies are JSON, so a line break in the searched part must be
// written in its escaped form.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(CompactionDriver, AutomaticModeWaitsForPressure)
{
    Stage s;
    s.chat(2, 20);
    // Without this precondition the test would prove nothing. The comparison relies on the
    // pressure levels rising in enum order.
    ASSERT_LT(s.stats().ePressure, POVA_SESSION_PRESSURE_COMPACT);
    tarn_run_result r{};
    tarn_error e;
    // Having nothing to do counts as success. The script holds no answers, and the checks below
    // show that the model was not asked and no event was sent.
    EXPECT_EQ(s.compact(TARN_COMPACTION_AUTOMATIC, &r, &e), TARN_RESULT_OK);
    EXPECT_EQ(r.uModelCalls, 0u);
    EXPECT_TRUE(s.script.requests.empty());
    EXPECT_TRUE(s.host.kinds().empty());
}

TEST(CompactionDriver, ForcedCompactionCommitsAnAcceptedSummary)
{
    Stage s;
    s.chat(6, 200);
    // A single answer is enough: one call, one commit, no rejection.
    s.script.answers = {textBody(kGoodSummary)};
    tarn_run_result r{};
    tarn_error e;
    ASSERT_EQ(s.compact(TARN_COMPACTION_FORCED, &r, &e), TARN_RESULT_OK) << e.sMessage;
    EXPECT_EQ(r.uModelCalls, 1u);
    EXPECT_EQ(r.uCompactions, 1u);
    EXPECT_EQ(r.uRejectedCompactionSummaries, 0u);
    EXPECT_EQ(s.stats().uCompactionCount, 1u);
    pova_session_summary summary{};
    ASSERT_TRUE(povaSessionGetSummary(s.session, &summary));
    EXPECT_TRUE(has(summary.sText, "hand-written lexer"));
    // The whole sequence is compared, so an extra or repeated event fails the test too.
    EXPECT_EQ(s.host.kinds(), (std::vector<tarn_event_kind>{TARN_EVENT_COMPACTION_START, TARN_EVENT_COMPACTION_DONE}));
    EXPECT_TRUE(s.host.events.back().success);
    // The request: the instruction as system message, no tools wanted.
    ASSERT_EQ(s.script.requests.size(), 1u);
    const std::string &body = s.script.requests[0];
    EXPECT_TRUE(has(body, "Create a precise continuation summary for another agent turn.")) << body;
    EXPECT_FALSE(has(body, "\"tools\"")) << body;
    // Either field name will do; what matters is that the request bounds the length of the
    // summary.
    EXPECT_TRUE(has(body, "\"max_tokens\"") || has(body, "\"max_completion_tokens\"")) << body;
}

TEST(CompactionDriver, RejectedSummaryIsCorrectedOnce)
{
    Stage s;
    s.chat(6, 200);
    // The first answer has no headings and is rejected; the default single retry then fetches the
    // second.
    s.script.answers = {textBody("Short notes without any headings."), textBody(kGoodSummary)};
    tarn_run_result r{};
    tarn_error e;
    ASSERT_EQ(s.compact(TARN_COMPACTION_FORCED, &r, &e), TARN_RESULT_OK) << e.sMessage;
    EXPECT_EQ(r.uModelCalls, 2u);
    EXPECT_EQ(r.uRejectedCompactionSummaries, 1u);
    EXPECT_EQ(r.uCompactions, 1u);
    EXPECT_EQ(s.host.kinds(), (std::vector<tarn_event_kind>{TARN_EVENT_COMPACTION_START, TARN_EVENT_COMPACTION_REJECTED,
                                                            TARN_EVENT_COMPACTION_DONE}));
    // Both verdicts travel with their events: what was missing, then a pass.
    std::vector<Seen> verdicts;
    // Start events are left out because a verdict exists only after a summary was judged.
    for (const Seen &seen : s.host.events)
        if (seen.kind == TARN_EVENT_COMPACTION_REJECTED || seen.kind == TARN_EVENT_COMPACTION_DONE)
            verdicts.push_back(seen);
    ASSERT_EQ(verdicts.size(), 2u);
    // References into verdicts, valid because the vector is not changed any more.
    const pova_compaction_quality &rejected = verdicts[0].quality, &accepted = verdicts[1].quality;
    EXPECT_FALSE(rejected.bAccepted);
    EXPECT_NE(rejected.uMissingSections, 0u);
    // Present and missing sections together make up exactly the required ones, so no section drops
    // out of the verdict.
    EXPECT_EQ(rejected.uPresentSections | rejected.uMissingSections, rejected.uRequiredSections);
    EXPECT_GT(rejected.uSummaryTokens, 0u);
    EXPECT_TRUE(accepted.bAccepted);
    EXPECT_EQ(accepted.uMissingSections, 0u);
    EXPECT_EQ(accepted.uPresentSections, accepted.uRequiredSections);
    // An accepted summary keeps to both bounds, and the bounds may themselves be met.
    EXPECT_GE(accepted.uSummaryTokens, accepted.uMinimumSummaryTokens);
    EXPECT_LE(accepted.uSummaryTokens, accepted.uMaximumSummaryTokens);
    ASSERT_EQ(s.script.requests.size(), 2u);
    EXPECT_FALSE(has(s.script.requests[0], "previous candidate"));
    const std::string &second = s.script.requests[1];
    // Ends after four of the eight hex digits, so the test does not depend on which sections were
    // reported missing.
    EXPECT_TRUE(has(second, "The previous candidate was rejected (missing_sections=0x0000")) << second;
    EXPECT_TRUE(has(second, "Produce a complete replacement, not commentary.")) << second;
    // The second request quotes the rejected text, so the model can see what it has to replace.
    EXPECT_TRUE(has(second, "<rejected_summary>\\nShort notes without any headings.\\n</rejected_summary>"))
        << second;
}

// Lets the quality stage try once more, refuses everything else.
tarn_result qualityOnce(void *data, tarn_agent_extension_context *c, tarn_error *)
{
    auto *host = static_cast<Host *>(data);
    // Steps in when the second attempt has failed, which is where the default single retry ends,
    // and only while the test still grants a retry.
    if (c->ePhase == TARN_EXTENSION_RECOVERY && strcmp(c->sRecoveryStage, "compaction_quality") == 0 &&
        c->uRecoveryAttempt == 2 && host->retriesAllowed > 0) {
        host->retriesAllowed--;
        c->bRecoveryHandled = true;
    }
    // A refusal is expressed by leaving bRecoveryHandled untouched, not by an error result.
    return TARN_RESULT_OK;
}

TEST(CompactionDriver, QualityRecoveryStartsTheAttemptsAgain)
{
    Config c;
    c.policy = qualityOnce;
    Stage s(c);
    s.host.retriesAllowed = 1;
    s.chat(6, 200);
    // Two rounds of two attempts: "no" and "still no" use up the first, the policy grants another,
    // "no again" fails and the last answer passes. That makes four calls and three rejections.
    s.script.answers = {textBody("no"), textBody("still no"), textBody("no again"), textBody(kGoodSummary)};
    tarn_run_result r{};
    tarn_error e;
    ASSERT_EQ(s.compact(TARN_COMPACTION_FORCED, &r, &e), TARN_RESULT_OK) << e.sMessage;
    EXPECT_EQ(r.uModelCalls, 4u);
    EXPECT_EQ(r.uRejectedCompactionSummaries, 3u);
    EXPECT_EQ(r.uCompactions, 1u);
    size_t waits = 0;
    for (const Seen &seen : s.host.events)
        waits += seen.kind == TARN_EVENT_RECOVERY_WAIT;
    // One granted wait sends two events, one when it begins and one when it ends.
    EXPECT_EQ(waits, 2u);
    // The restarted attempts still carry the latest rejected candidate.
    EXPECT_TRUE(has(s.script.requests[2], "<rejected_summary>\\nstill no\\n</rejected_summary>"));

    // Refused the second time round: the failure stands, nothing changed.
    Stage t(c);
    // Again one extra round, but now no answer ever passes, so the policy is asked a second time
    // with nothing left to grant.
    t.host.retriesAllowed = 1;
    t.chat(6, 200);
    std::string before = t.fingerprint();
    t.script.answers.assign(4, textBody("no"));
    EXPECT_EQ(t.compact(TARN_COMPACTION_FORCED, &r, &e), TARN_RESULT_ERROR);
    // Four attempts were made, yet the message says 2 because the count starts again with each
    // round. The mask has six bits set, as many as kGoodSummary has headings.
    EXPECT_STREQ(e.sMessage, "compaction summary failed quality policy after 2 attempt(s); missing_sections=0x00003f00");
    EXPECT_EQ(t.fingerprint(), before);
    // Both rounds really used their answers; the failure did not come early.
    EXPECT_EQ(t.script.next, 4u);
}

TEST(CompactionDriver, LastAttemptNormalisesHeadinglessSummary)
{
    // With no retries the first attempt is also the last, where missing headings can be supplied
    // instead of being rejected.
    Stage s(Config{16000, 0});
    s.chat(6, 200);
    // Sixty words give the driver enough text to put under headings. The bare "no" of the other
    // tests is still refused on its last attempt.
    s.script.answers = {textBody(words(60))};
    tarn_run_result r{};
    tarn_error e;
    ASSERT_EQ(s.compact(TARN_COMPACTION_FORCED, &r, &e), TARN_RESULT_OK) << e.sMessage;
    EXPECT_EQ(r.uModelCalls, 1u);
    EXPECT_EQ(r.uCompactions, 1u);
    pova_session_summary summary{};
    ASSERT_TRUE(povaSessionGetSummary(s.session, &summary));
    EXPECT_TRUE(has(summary.sText, "## Goal")) << summary.sText;
}

TEST(CompactionDriver, FailuresLeaveTheSessionAsItWas)
{
    // One way to fail per entry; the loop checks the error, the unchanged session and that a later
    // compaction works.
    struct Case {
        const char *label;
        // Empty where the driver must stop before it asks the model.
        std::vector<std::string> answers;
        tarn_event_kind refuse;
        tarn_result result;
        tarn_error_code code;
        const char *message; // a prefix
    } cases[] = {
        {"never passes the gate",
         {textBody("no"), textBody("still no")},
         kRefuseNothing,
         TARN_RESULT_ERROR,
         TARN_ERROR_CONTEXT,
         "compaction summary failed quality policy after 2 attempt(s); missing_sections=0x"},
        {"cancelled at the start", {}, TARN_EVENT_COMPACTION_START, TARN_RESULT_CANCELLED, TARN_ERROR_CANCELLED,
         "agent was cancelled before context compaction"},
        {"cancelled after a rejection",
         {textBody("no")},
         TARN_EVENT_COMPACTION_REJECTED,
         TARN_RESULT_CANCELLED,
         TARN_ERROR_CANCELLED,
         "agent was cancelled after a rejected compaction summary"},
        {"model failure", {"{\"error\":{\"message\":\"bad gateway\"}"}, kRefuseNothing, TARN_RESULT_ERROR,
         TARN_ERROR_MODEL, ""},
    };
    for (const Case &c : cases) {
        // A new Stage for each case, so no history or event carries over from the one before.
        Stage s;
        s.chat(6, 200);
        // Taken after the history is in place, so any difference comes from the failed compaction.
        std::string before = s.fingerprint();
        s.script.answers = c.answers;
        s.host.refuse = c.refuse;
        tarn_run_result r{};
        tarn_error e;
        EXPECT_EQ(s.compact(TARN_COMPACTION_FORCED, &r, &e), c.result) << c.label;
        EXPECT_EQ(e.eCode, c.code) << c.label << ": " << e.sMessage;
        // rfind with position 0 matches only at the start, which makes this a prefix test; an
        // empty message accepts any text.
        EXPECT_EQ(std::string(e.sMessage).rfind(c.message, 0), 0u) << c.label << ": " << e.sMessage;
        EXPECT_EQ(r.uCompactions, 0u) << c.label;
        EXPECT_EQ(s.fingerprint(), before) << c.label;
        // The session still takes a compaction afterwards.
        s.host.refuse = kRefuseNothing;
        s.script.answers = {textBody(kGoodSummary)};
        // next is the position in answers. The vector was just replaced, so the script must start
        // from its beginning again.
        s.script.next = 0;
        EXPECT_EQ(tarnAgentCompact(s.agent, &e), TARN_RESULT_OK) << c.label << ": " << e.sMessage;
    }
}

TEST(CompactionDriver, BudgetAndHistoryLimits)
{
    {
        // A window of 400 tokens with reserves set by hand is too small for the summary
        // instructions themselves, so the driver gives up before any call.
        Stage s(Config{400, 1, "http://127.0.0.1:9", 32, 16});
        s.chat(3, 30);
        tarn_run_result r{};
        tarn_error e;
        EXPECT_EQ(s.compact(TARN_COMPACTION_FORCED, &r, &e), TARN_RESULT_ERROR);
        EXPECT_EQ(e.eCode, TARN_ERROR_CONTEXT);
        EXPECT_STREQ(e.sMessage, "summary input budget cannot fit its required instructions");
        EXPECT_EQ(r.uModelCalls, 0u);
    }
    {
        // Only the current turn: nothing completed to compact.
        Stage s;
        uint64_t turn = povaSessionBeginTurn(s.session);
        // One message of 30000 words, 179999 bytes, overflows the window alone, and it belongs to
        // the turn in progress.
        ASSERT_TRUE(povaSessionAddText(s.session, turn, POVA_ROLE_USER, words(30000).c_str(), 0));
        ASSERT_EQ(s.stats().ePressure, POVA_SESSION_PRESSURE_OVERFLOW);
        tarn_run_result r{};
        tarn_error e;
        EXPECT_EQ(s.compact(TARN_COMPACTION_FORCED, &r, &e), TARN_RESULT_ERROR);
        EXPECT_STREQ(e.sMessage, "Context exceeds the model input budget and no completed history can be "
                                 "compacted. Shorten the input or use a model with a larger input budget.");
        EXPECT_EQ(r.uModelCalls, 0u);
    }
}

TEST(CompactionDriver, AutomaticModeCompactsUnderPressure)
{
    Stage s;
    // Forty turns of 360 words, 14400 in all, bring the session to the level at which automatic
    // mode acts.
    s.chat(40, 180);
    ASSERT_GE(s.stats().ePressure, POVA_SESSION_PRESSURE_COMPACT);
    // Six is an upper bound, not an expected count; the driver stops as soon as the pressure is
    // low enough.
    s.script.answers.assign(6, textBody(kGoodSummary));
    tarn_run_result r{};
    tarn_error e;
    ASSERT_EQ(s.compact(TARN_COMPACTION_AUTOMATIC, &r, &e), TARN_RESULT_OK) << e.sMessage;
    EXPECT_GE(r.uCompactions, 1u);
    EXPECT_EQ(r.uCompactions, s.stats().uCompactionCount);
    EXPECT_LT(s.stats().ePressure, POVA_SESSION_PRESSURE_COMPACT) << r.uCompactions;
    // With every answer accepted, each compaction costs exactly one call.
    EXPECT_EQ(r.uModelCalls, r.uCompactions);
}

TEST(CompactionDriver, RunCompactsBeforeItsModelCycle)
{
    Stage s;
    s.chat(40, 180);
    ASSERT_GE(s.stats().ePressure, POVA_SESSION_PRESSURE_COMPACT);
    // Summaries until the pressure is gone; the answer is one more of them.
    s.script.answers.assign(8, textBody(kGoodSummary));
    tarn_run_result r{};
    tarn_error e;
    ASSERT_EQ(tarnAgentRun(s.agent, "carry on", &r, &e), TARN_RESULT_OK) << e.sMessage;
    EXPECT_GE(r.uCompactions, 1u);
    // The one call beyond the compactions is the answer to "carry on".
    EXPECT_EQ(r.uModelCalls, r.uCompactions + 1);
    // Some answers are left over, so the loop ended because the pressure was gone and not because
    // the script ran out.
    EXPECT_LT(s.script.next, 8u);
    EXPECT_LT(s.stats().ePressure, POVA_SESSION_PRESSURE_COMPACT);
    // The counters of r have been read by now; nothing below uses it.
    tarnRunResultUnit(&r);
    // The answering request sees the summary, not the compacted turns.
    const std::string &last = s.script.requests.back();
    EXPECT_TRUE(has(last, "hand-written lexer"));
    EXPECT_TRUE(has(last, "carry on"));
    // Shows that the last request is the model cycle itself and not one more summary.
    EXPECT_FALSE(has(last, "Create a precise continuation summary"));
}

TEST(CompactionDriver, RefusedSummaryRequestShrinksTheBudget)
{
    povatest::MockProvider mock;
    ASSERT_GT(mock.port(), 0);
    // Kept in a variable because Config holds a bare pointer to its characters while the Stage is
    // built.
    std::string url = mock.url("script-413-json");
    Stage s(Config{16000, 1, url.c_str()});
    // Takes the script's hooks off again, so that the requests really reach the mock provider.
    povaClientSetHooks(s.client.c, nullptr);
    s.chat(12, 200);
    std::string before = s.fingerprint();
    tarn_run_result r{};
    tarn_error e;
    (void)s.compact(TARN_COMPACTION_FORCED, &r, &e);
    ASSERT_GE(r.uModelCalls, 2u) << e.sMessage;
    // The refused request and the smaller one prepared after it.
    EXPECT_LT(mock.body(1).size(), mock.body(0).size() * 4 / 5);
    // The outcome is left open on purpose; if no compaction was committed, the session must be
    // untouched.
    if (r.uCompactions == 0) {
        EXPECT_EQ(s.fingerprint(), before);
    }
}

TEST(CompactionDriver, ForcedCompactionEntryPoint)
{
    tarn_error e;
    EXPECT_EQ(tarnAgentCompact(nullptr, &e), TARN_RESULT_ERROR);
    EXPECT_STREQ(e.sMessage, "agent is null");

    Stage s;
    s.chat(6, 200);
    s.script.answers = {textBody(kGoodSummary)};
    // Marks the agent as running, which is the state in which a forced compaction has to be
    // refused.
    ASSERT_TRUE(tarnAgentRunBegin(s.agent, &e));
    EXPECT_EQ(tarnAgentCompact(s.agent, &e), TARN_RESULT_ERROR);
    EXPECT_EQ(s.stats().uCompactionCount, 0u);
    tarnAgentRunEnd(s.agent);
    // The same call works once the run has ended. The single scripted answer is still there
    // because the refused call did not use it.
    ASSERT_EQ(tarnAgentCompact(s.agent, &e), TARN_RESULT_OK) << e.sMessage;
    EXPECT_EQ(s.stats().uCompactionCount, 1u);

    // An agent with nothing to ask.
    Runtime runtime(createRuntime());
    tarn_agent_definition_config dc;
    tarnAgentDefinitionConfigInit(&dc);
    dc.bRegisterBuiltinTools = false;
    tarn_agent_definition *definition = tarnAgentDefinitionCreate(&dc, &e);
    pova_error pe;
    pova_session *session = povaSessionCreate(nullptr, &pe);
    tarn_agent_options ao;
    tarnAgentOptionsInit(&ao);
    ao.pSession = session;
    std::string root = ::testing::TempDir();
    ao.sWorkspaceRoot = root.c_str();
    // Neither a client nor a callback is set in the options. Creating such an agent is allowed;
    // only the compaction is refused.
    tarn_agent *bare = tarnAgentCreateWithRuntime(runtime, definition, &ao, &e);
    ASSERT_NE(bare, nullptr) << e.sMessage;
    EXPECT_EQ(tarnAgentCompact(bare, &e), TARN_RESULT_ERROR);
    EXPECT_EQ(e.eCode, TARN_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(e.sMessage, "forced compaction requires a bound client or a model callback");
    // The same order as in ~Stage; the runtime is a local object and goes when the test returns.
    tarnAgentDestroy(bare);
    tarnAgentDefinitionRelease(definition);
    povaSessionDestroy(session);
}

}  // namespace
