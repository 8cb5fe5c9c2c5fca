// Pending tool calls after an interruption: the snapshot the host inspects,
// the plan built from its decisions and its execution, and the host's
// recovery wait.
#include "tarn/pipeline/pipeline_fixture.h"

#include "recovery_internal.h"

#include <pova/session.h>

#include <string>
#include <vector>

using namespace tarntest;

namespace {

// Filled by position in recordEvent, so the order of the fields must match the initialiser there.
// The texts are copies and remain readable after the callback.
struct Seen {
    tarn_event_kind kind;
    std::string text, status, tool, id;
    uint32_t attempt, retryAfter;
    uint64_t turn;
    tarn_tool_effects effects;
    uint32_t action;
    bool success, automatic, uncertain;
};

// What the callbacks of one test see and answer.
struct Host {
    std::vector<Seen> events;
    // One copy per recovery call, taken after the policy ran, so it shows the question together
    // with the answer. Pointers inside are copied as pointers.
    std::vector<tarn_agent_extension_context> raises;
    std::function<void(tarn_agent_extension_context *)> policy;
    // Decides the answer to an event; without it each event is accepted.
    std::function<bool(const tarn_event *)> onEvent;
    // What the extension returns. It is read after the policy, so a policy can change the result
    // of the very call it is handling.
    tarn_result extensionResult = TARN_RESULT_OK;
    int toolRuns = 0;

    // Copies the matching events in the order they arrived.
    std::vector<Seen> of(tarn_event_kind kind) const
    {
        std::vector<Seen> out;
        for (const Seen &s : events)
            if (s.kind == kind)
                out.push_back(s);
        return out;
    }
};

// The text is taken by its length and not up to a terminator, and null strings become empty ones.
// The event is stored before onEvent is asked, so a declined event is still counted.
bool recordEvent(void *data, const tarn_event *e)
{
    auto *host = static_cast<Host *>(data);
    host->events.push_back(Seen{e->eKind, e->sText ? std::string(e->sText, e->iTextLength) : "",
                                e->sProviderCode ? e->sProviderCode : "", e->sToolName ? e->sToolName : "",
                                e->sToolCallId ? e->sToolCallId : "", e->tDiagnostics.uAttemptCount,
                                e->tDiagnostics.uRetryAfterMs, e->uAgentTurn, e->uEffects, e->eRecoveryAction,
                                e->bSuccess, e->bRecoveryAutomatic, e->bRecoveryUncertain});
    return host->onEvent ? host->onEvent(e) : true;
}

// Phases other than recovery pass with OK and leave no trace, so raises counts recovery questions
// alone.
tarn_result extension(void *data, tarn_agent_extension_context *c, tarn_error *)
{
    auto *host = static_cast<Host *>(data);
    if (c->ePhase != TARN_EXTENSION_RECOVERY)
        return TARN_RESULT_OK;
    // Runs before the context is stored: inside a policy, raises.size() is the number of earlier
    // questions, 0 at the first one.
    if (host->policy)
        host->policy(c);
    host->raises.push_back(*c);
    return host->extensionResult;
}

// Points the bench's callbacks at host, which must therefore be declared before the Bench and
// outlive it. Without the extension, events are still recorded.
Settings hosted(Host *host, bool withExtension = true)
{
    Settings s;
    s.onEvent = recordEvent;
    s.onExtension = withExtension ? extension : nullptr;
    s.userData = host;
    return s;
}

// Borrowed strings, which have to live until addPending returns. The arguments may be null.
struct PendingCall {
    const char *id, *name, *args;
};

// One turn whose assistant message asked for calls that have no results.
uint64_t addPending(pova_session *session, const std::vector<PendingCall> &calls)
{
    // The calls are pending because the assistant message names them and no tool result follows.
    // EXPECT is used throughout because the function returns a value, and it also lets execution
    // reach the release of the message.
    uint64_t turn = povaSessionBeginTurn(session);
    EXPECT_NE(turn, 0u);
    EXPECT_TRUE(povaSessionAddText(session, turn, POVA_ROLE_USER, "change the file", 0));
    pova_message m;
    povaMessageInit(&m, POVA_ROLE_ASSISTANT);
    for (const PendingCall &c : calls)
        EXPECT_TRUE(povaMessageAddToolCall(&m, c.id, c.name, c.args));
    EXPECT_TRUE(povaSessionAddMessage(session, turn, &m, 0));
    povaMessageUnit(&m);
    return turn;
}

// The text of the newest tool result entry in the session.
std::string lastToolResult(pova_session *session)
{
    // Counts down without letting the unsigned index wrap: with three entries i is 2, 1, 0, and
    // with none the body is skipped.
    for (size_t i = povaSessionEntryCount(session); i-- > 0;) {
        pova_session_entry_view v{};
        // The record states its own size before the call fills it in, and it is new for each
        // entry, so nothing remains from the previous one.
        v.iSize = sizeof v;
        if (povaSessionEntryAt(session, i, &v) && v.pMessage && v.pMessage->eRole == POVA_ROLE_TOOL)
            return v.pMessage->sContent ? v.pMessage->sContent : "";
    }
    return "";
}

// Registers read (READ), write (WORKSPACE_WRITE) and the bookkeeping.
void addTools(Bench &b, Host &host)
{
    // Builds a tool body that counts its runs in host. It keeps a reference to host and the bare
    // text pointer, so host must outlive the tools and the texts are literals.
    auto counted = [&host](const char *text) {
        return [&host, text](const tarn_tool_context *, const char *, tarn_tool_output *o, tarn_error *) {
            host.toolRuns++;
            return tarnToolOutputSet(o, true, text) ? TARN_RESULT_OK : TARN_RESULT_ERROR;
        };
    };
    // The effects are what matters here: a pending read may be run again without a decision, a
    // pending write may not.
    b.add("read", TARN_TOOL_EFFECT_READ, ToolBody{counted("contents")});
    b.add("write", TARN_TOOL_EFFECT_WORKSPACE_WRITE, ToolBody{counted("written")});
}

// Releases its one reference at the end of the test, also when an ASSERT returns early. A copy
// would release the same reference twice, so it must not be copied.
struct Snapshot {
    tarn_recovery_snapshot *p;
    ~Snapshot() { tarnRecoverySnapshotRelease(p); }
};

// Takes the action as a plain number so that tests can also pass values outside the enum. The id
// is borrowed and must outlive the decision.
tarn_recovery_decision decision(const char *id, uint32_t action)
{
    tarn_recovery_decision d;
    tarnRecoveryDecisionInit(&d);
    d.sToolCallId = id;
    d.eAction = static_cast<tarn_recovery_action>(action);
    return d;
}

// Stands in for the run loop: it counts what the plan reports through its hooks and can be told to
// fail a save.
struct LoopState {
    uint32_t failures = 0;
    int retried = 0, saves = 0;
    bool failSave = false;
};

// Returns the length of the current run of failures, which the plan holds against its limit. Fail,
// fail, success, fail gives 1, 2, 0, 1.
uint32_t noteRetried(void *loop, const char *, bool, tarn_tool_effects, bool success, bool)
{
    auto *s = static_cast<LoopState *>(loop);
    s->retried++;
    s->failures = success ? 0 : s->failures + 1;
    return s->failures;
}

// Counts the attempt even if it is made to fail, and sets the error only in that case.
bool saveStep(void *loop, tarn_error *error)
{
    auto *s = static_cast<LoopState *>(loop);
    s->saves++;
    if (s->failSave)
        setError(error, TARN_ERROR_IO, "failed to save session");
    return !s->failSave;
}

// Plans and executes a resume with the decisions; the error's code and text.
struct Resumed {
    // executed keeps its OK when preparing failed, because nothing was executed then; look at
    // prepared first.
    tarn_result prepared, executed = TARN_RESULT_OK;
    tarn_error error;
};

// decisions is taken by value, so the array behind the options lives through both preparing and
// executing. Without options the plan gets a null pointer, which means no decisions.
Resumed resume(tarn_agent *agent, std::vector<tarn_recovery_decision> decisions, LoopState *loop,
               bool withOptions = true)
{
    tarn_resume_options o;
    tarnResumeOptionsInit(&o);
    o.pDecisions = decisions.data();
    o.iDecisionCount = decisions.size();
    Resumed r{};
    tarnErrorInit(&r.error);
    tarn::RecoveryPlan *plan = nullptr;
    r.prepared = tarn::recoveryPlanPrepare(agent, withOptions ? &o : nullptr, &plan, &r.error);
    // Executes only a plan that was accepted, so after a refused one neither hook has been called.
    if (r.prepared == TARN_RESULT_OK) {
        tarn::RecoveryLoopHooks hooks{loop, noteRetried, saveStep};
        r.executed = tarn::recoveryPlanExecute(agent, plan, &hooks, &r.error);
    }
    // Reached on each path; after a failed prepare the plan may still be null.
    tarn::recoveryPlanDestroy(plan);
    return r;
}

TEST(RecoverySnapshot, DescribesEachPendingCall)
{
    Host host;
    Bench b(hosted(&host));
    addTools(b, host);
    b.add("gone", TARN_TOOL_EFFECT_READ, ToolBody{answer("x")});
    // One call of each sort: a read, a write whose null arguments must come back as "{}", and a
    // tool that is about to disappear.
    uint64_t turn = addPending(b.session, {{"c1", "read", "{\"path\":\"a\"}"},
                                           {"c2", "write", nullptr},
                                           {"c3", "gone", "{}"}});
    tarn_error e;
    // The call stays pending although its tool is gone, so the snapshot can no longer ask the tool
    // for its effects.
    ASSERT_TRUE(tarnAgentUnregisterTool(b.agent, "gone", &e)) << e.sMessage;

    Snapshot s{tarnAgentRecoverySnapshot(b.agent, &e)};
    ASSERT_NE(s.p, nullptr) << e.sMessage;
    ASSERT_EQ(tarnRecoverySnapshotCount(s.p), 3u);
    // An unavailable tool is described by the worst case: all effects, and no retry without a
    // decision.
    struct Want {
        const char *id, *name, *args;
        tarn_tool_effects effects;
        bool available, retrySafe;
    } wants[] = {
        {"c1", "read", "{\"path\":\"a\"}", TARN_TOOL_EFFECT_READ, true, true},
        {"c2", "write", "{}", TARN_TOOL_EFFECT_WORKSPACE_WRITE, true, false},
        {"c3", "gone", "{}", TARN_TOOL_EFFECTS_ALL, false, false},
    };
    for (size_t i = 0; i < 3; i++) {
        tarn_recovery_call_info info;
        tarnRecoveryCallInfoInit(&info);
        ASSERT_TRUE(tarnRecoverySnapshotAt(s.p, i, &info));
        EXPECT_EQ(info.uTurn, turn);
        EXPECT_STREQ(info.sToolCallId, wants[i].id);
        EXPECT_STREQ(info.sToolName, wants[i].name);
        EXPECT_STREQ(info.sArgumentsJson, wants[i].args);
        EXPECT_EQ(info.uEffects, wants[i].effects) << i;
        EXPECT_EQ(info.bToolAvailable, wants[i].available) << i;
        EXPECT_EQ(info.bAutomaticRetrySafe, wants[i].retrySafe) << i;
        EXPECT_NE(info.uCatalogGeneration, 0u);
    }

    // Independent of later changes; refused records and indexes.
    ASSERT_TRUE(tarnAgentUnregisterTool(b.agent, "read", &e));
    tarn_recovery_call_info info;
    tarnRecoveryCallInfoInit(&info);
    ASSERT_TRUE(tarnRecoverySnapshotAt(s.p, 0, &info));
    EXPECT_TRUE(info.bToolAvailable);
    // Three calls have the indexes 0 to 2, so 3 is the first one refused.
    EXPECT_FALSE(tarnRecoverySnapshotAt(s.p, 3, &info));
    // The caller's record is checked before it is filled: first an unknown ABI version, then,
    // after a fresh init, a size that is too small.
    info.uAbiVersion = 9;
    EXPECT_FALSE(tarnRecoverySnapshotAt(s.p, 0, &info));
    tarnRecoveryCallInfoInit(&info);
    info.uSize = 8;
    EXPECT_FALSE(tarnRecoverySnapshotAt(s.p, 0, &info));
    EXPECT_FALSE(tarnRecoverySnapshotAt(nullptr, 0, &info));
    EXPECT_EQ(tarnRecoverySnapshotCount(nullptr), 0u);
    // Returns the same pointer with one more reference. The release below gives that one back, and
    // the Snapshot object drops its own at the end.
    EXPECT_EQ(tarnRecoverySnapshotRef(s.p), s.p);
    tarnRecoverySnapshotRelease(s.p);
}

TEST(RecoverySnapshot, RefusedWhileRunningOrWithoutAgent)
{
    Host host;
    Bench b(hosted(&host));
    tarn_error e;
    EXPECT_EQ(tarnAgentRecoverySnapshot(nullptr, &e), nullptr);
    EXPECT_EQ(e.eCode, TARN_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(e.sMessage, "agent is null or unavailable");
    // Puts the agent into its running state without a model, enough to have the inspection
    // refused.
    ASSERT_TRUE(tarnAgentRunBegin(b.agent, &e));
    EXPECT_EQ(tarnAgentRecoverySnapshot(b.agent, &e), nullptr);
    EXPECT_EQ(e.eCode, TARN_ERROR_CONTEXT);
    EXPECT_STREQ(e.sMessage, "recovery calls can be inspected only while the agent is idle");
    tarnAgentRunEnd(b.agent);
    // Idle with nothing pending gives an empty snapshot. Null is kept for errors, so the two cases
    // can be told apart.
    Snapshot s{tarnAgentRecoverySnapshot(b.agent, &e)};
    ASSERT_NE(s.p, nullptr);
    EXPECT_EQ(tarnRecoverySnapshotCount(s.p), 0u);
}

TEST(RecoverySnapshot, RunningOutOfMemoryLeavesNothingBehind)
{
    Host host;
    Bench b(hosted(&host));
    addTools(b, host);
    addPending(b.session, {{"c1", "read", "{}"}, {"c2", "write", "{\"path\":\"f\"}"}});
    // The lambda reports whether the capture was complete. If it was not, it must have returned
    // null with this message and not a snapshot holding one of the two calls.
    failEachAllocation([&] {
        tarn_error e;
        tarn_recovery_snapshot *s = tarnAgentRecoverySnapshot(b.agent, &e);
        bool ok = s && tarnRecoverySnapshotCount(s) == 2;
        if (!s) {
            EXPECT_STREQ(e.sMessage, "failed to capture durable recovery calls");
        }
        // Also called with null after a failed capture.
        tarnRecoverySnapshotRelease(s);
        return ok;
    });
    failEachAllocation([&] {
        tarn_resume_options o;
        tarnResumeOptionsInit(&o);
        // The write needs a decision or the plan would be refused for lack of one, which has
        // nothing to do with memory.
        tarn_recovery_decision d = decision("c2", TARN_RECOVERY_RECORD_UNCERTAIN);
        o.pDecisions = &d;
        o.iDecisionCount = 1;
        tarn::RecoveryPlan *plan = nullptr;
        tarn_error e;
        bool ok = tarn::recoveryPlanPrepare(b.agent, &o, &plan, &e) == TARN_RESULT_OK && plan;
        tarn::recoveryPlanDestroy(plan);
        return ok;
    });
    EXPECT_EQ(host.toolRuns, 0);
}

TEST(RecoveryPlan, RefusesBadDecisionsWithoutTouchingTheSession)
{
    Host host;
    Bench b(hosted(&host));
    addTools(b, host);
    addPending(b.session, {{"c1", "write", "{}"}, {"c2", "write", "{}"}});
    // All 4097 entries name the same call, so the expected message also shows that the count is
    // checked before duplicates are.
    std::vector<tarn_recovery_decision> many(4097, decision("c1", 1));
    tarn_recovery_decision badAbi = decision("c1", 1);
    badAbi.uAbiVersion = 9;
    // Each list is refused as a whole, even if some of its decisions are valid, as c1 is beside
    // the unknown c9. The duplicate case differs in its actions, so the id alone makes a
    // duplicate.
    struct Case {
        const char *label;
        std::vector<tarn_recovery_decision> decisions;
        const char *message;
    } cases[] = {
        {"4097 decisions", many, "resume options are invalid or exceed the decision limit"},
        {"action 3", {decision("c1", 3)}, "a recovery decision is invalid"},
        {"empty id", {decision("", 1)}, "a recovery decision is invalid"},
        {"null id", {decision(nullptr, 1)}, "a recovery decision is invalid"},
        {"abi", {badAbi}, "a recovery decision is invalid"},
        {"duplicate", {decision("c1", 1), decision("c2", 2), decision("c1", 2)},
         "recovery decisions contain a duplicate tool-call ID"},
        {"not pending", {decision("c1", 1), decision("c9", 2)},
         "a recovery decision does not match a pending tool-call ID"},
    };
    // The cases share one session. Each depends on the one before having left both calls pending,
    // which the last check of the loop confirms.
    for (const Case &c : cases) {
        LoopState loop;
        Resumed r = resume(b.agent, c.decisions, &loop);
        EXPECT_EQ(r.prepared, TARN_RESULT_ERROR) << c.label;
        EXPECT_EQ(r.error.eCode, TARN_ERROR_INVALID_ARGUMENT) << c.label;
        EXPECT_STREQ(r.error.sMessage, c.message) << c.label;
        EXPECT_EQ(povaSessionPendingToolCallCount(b.session), 2u) << c.label;
    }
    // An array missing for a non-zero count, and a record of another ABI.
    tarn_resume_options o;
    tarnResumeOptionsInit(&o);
    o.iDecisionCount = 1;
    tarn::RecoveryPlan *plan = nullptr;
    tarn_error e;
    EXPECT_EQ(tarn::recoveryPlanPrepare(b.agent, &o, &plan, &e), TARN_RESULT_ERROR);
    EXPECT_STREQ(e.sMessage, "resume options are invalid or exceed the decision limit");
    tarnResumeOptionsInit(&o);
    o.uAbiVersion = 11;
    EXPECT_EQ(tarn::recoveryPlanPrepare(b.agent, &o, &plan, &e), TARN_RESULT_ERROR);
    // A refused plan hands nothing out: the pointer is still null after both failures.
    EXPECT_EQ(plan, nullptr);
    EXPECT_EQ(host.toolRuns, 0);
    EXPECT_TRUE(host.of(TARN_EVENT_RECOVERY_RESOLVED).empty());
}

TEST(RecoveryPlan, WriteWithoutDecisionRequiresOne)
{
    Host host;
    Bench b(hosted(&host));
    addTools(b, host);
    // The read comes first on purpose: it could be run again at once, so it would show if
    // execution began before the plan was complete.
    uint64_t turn = addPending(b.session, {{"r1", "read", "{}"}, {"w1", "write", "{\"path\":\"f\"}"}});
    LoopState loop;
    Resumed r = resume(b.agent, {}, &loop);
    EXPECT_EQ(r.prepared, TARN_RESULT_ERROR);
    EXPECT_EQ(r.error.eCode, TARN_ERROR_RECOVERY_REQUIRED);
    // The error and the event carry the same text, naming both the tool and the call.
    const char *want = "recovery decision required for pending tool 'write' (call 'w1')";
    EXPECT_STREQ(r.error.sMessage, want);
    auto required = host.of(TARN_EVENT_RECOVERY_REQUIRED);
    ASSERT_EQ(required.size(), 1u);
    EXPECT_EQ(required[0].text, want);
    EXPECT_EQ(required[0].tool, "write");
    EXPECT_EQ(required[0].id, "w1");
    EXPECT_EQ(required[0].turn, turn);
    EXPECT_EQ(required[0].effects, TARN_TOOL_EFFECT_WORKSPACE_WRITE);
    // Nothing ran, not even the retry-safe read before it.
    EXPECT_EQ(host.toolRuns, 0);
    EXPECT_EQ(povaSessionPendingToolCallCount(b.session), 2u);
    // Nothing was saved because resume does not execute a plan that failed to prepare.
    EXPECT_EQ(loop.saves, 0);
}

TEST(RecoveryPlan, ExecutesEachDecisionInOrder)
{
    Host host;
    Bench b(hosted(&host));
    addTools(b, host);
    addPending(b.session, {{"r1", "read", "{}"}, {"w1", "write", "{}"}, {"w2", "write", "{}"}});
    LoopState loop;
    // The decisions are given as w2, w1 and none for r1. Execution follows the order of the calls
    // in the session, as the resolved events below show.
    Resumed r = resume(b.agent, {decision("w2", TARN_RECOVERY_RECORD_UNCERTAIN), decision("w1", 1)}, &loop);
    ASSERT_EQ(r.prepared, TARN_RESULT_OK) << r.error.sMessage;
    ASSERT_EQ(r.executed, TARN_RESULT_OK) << r.error.sMessage;
    EXPECT_EQ(host.toolRuns, 2); // read and the first write; the second was not executed
    // The hook hears of calls that were run again, so the one recorded as uncertain is missing
    // from this count.
    EXPECT_EQ(loop.retried, 2);
    // One save for each settled call, including the one that was not run.
    EXPECT_EQ(loop.saves, 3);
    EXPECT_EQ(povaSessionPendingToolCallCount(b.session), 0u);
    // w2 is settled last, so its record is the newest tool result. It tells the model that the
    // outcome is unknown instead of claiming success or failure.
    EXPECT_EQ(lastToolResult(b.session),
              "status: uncertain\nrecovery: not_retried\ntool: write\ncall_id: w2\nmessage: The previous process "
              "may have completed this call before its durable result was recorded. tarn did not execute it again. "
              "Inspect external state before relying on the result.");

    auto resolved = host.of(TARN_EVENT_RECOVERY_RESOLVED);
    ASSERT_EQ(resolved.size(), 3u);
    const char *retried = "Pending tool call was retried after explicit recovery preflight.";
    const char *uncertain = "Pending tool call was not retried and was recorded as uncertain.";
    EXPECT_EQ(strlen(retried), 64u);
    EXPECT_EQ(strlen(uncertain), 64u);
    // r1 had no decision and counts as automatic; w1 was run because of its decision. w2 was not
    // run, so it is uncertain and not a success.
    struct Want {
        const char *id, *text;
        uint32_t action;
        bool success, automatic, uncertain;
    } wants[] = {{"r1", retried, 1, true, true, false},
                 {"w1", retried, 1, true, false, false},
                 {"w2", uncertain, 2, false, false, true}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(resolved[i].id, wants[i].id);
        EXPECT_EQ(resolved[i].text, wants[i].text);
        EXPECT_EQ(resolved[i].action, wants[i].action);
        EXPECT_EQ(resolved[i].success, wants[i].success) << i;
        EXPECT_EQ(resolved[i].automatic, wants[i].automatic) << i;
        EXPECT_EQ(resolved[i].uncertain, wants[i].uncertain) << i;
    }
}

TEST(RecoveryPlan, StopsAtAChangedSessionAndAFailedSave)
{
    Host host;
    Bench b(hosted(&host));
    addTools(b, host);
    uint64_t turn = addPending(b.session, {{"r1", "read", "{}"}, {"r2", "read", "{}"}});
    tarn::RecoveryPlan *plan = nullptr;
    tarn_error e;
    // Both calls are reads, so a plan without options is accepted.
    ASSERT_EQ(tarn::recoveryPlanPrepare(b.agent, nullptr, &plan, &e), TARN_RESULT_OK);
    // The first call got its result behind the plan's back.
    ASSERT_TRUE(povaSessionAddToolResult(b.session, turn, "r1", "late"));
    LoopState loop;
    tarn::RecoveryLoopHooks hooks{&loop, noteRetried, saveStep};
    // Execution compares the plan with what is pending now. Had it gone on, r1 would have received
    // a second result.
    EXPECT_EQ(tarn::recoveryPlanExecute(b.agent, plan, &hooks, &e), TARN_RESULT_ERROR);
    EXPECT_EQ(e.eCode, TARN_ERROR_CONTEXT);
    EXPECT_STREQ(e.sMessage, "durable pending tool calls changed after recovery preflight");
    tarn::recoveryPlanDestroy(plan);
    EXPECT_EQ(host.toolRuns, 0);

    // A failed save ends execution after the appended result, before the
    // announcement.
    loop.failSave = true;
    // r2 is the call still pending. Its tool runs and its result is appended before the save
    // fails, so the pending count drops to 0 even though the step ends in an error.
    Resumed r = resume(b.agent, {}, &loop, false);
    EXPECT_EQ(r.executed, TARN_RESULT_ERROR);
    EXPECT_STREQ(r.error.sMessage, "failed to save session");
    EXPECT_EQ(povaSessionPendingToolCallCount(b.session), 0u);
    EXPECT_TRUE(host.of(TARN_EVENT_RECOVERY_RESOLVED).empty());
}

TEST(RecoveryPlan, ConsecutiveRecoveredFailuresTripTheGuard)
{
    Host host;
    Bench b(hosted(&host));
    b.add("flaky", TARN_TOOL_EFFECT_READ, ToolBody{answer("broken", false)});
    std::vector<PendingCall> calls;
    // The ids are all stored before a pointer to any of them is taken. Growing the vector moves
    // the strings, which would leave earlier c_str() pointers dangling.
    std::vector<std::string> ids;
    for (int i = 0; i < 6; i++)
        ids.push_back("f" + std::to_string(i));
    for (const std::string &id : ids)
        calls.push_back({id.c_str(), "flaky", "{}"});
    addPending(b.session, calls);
    LoopState loop;
    Resumed r = resume(b.agent, {}, &loop, false);
    // A limit and not an error, so the caller can tell a guard that stopped the work from a step
    // that broke.
    EXPECT_EQ(r.executed, TARN_RESULT_LIMIT);
    EXPECT_EQ(r.error.eCode, TARN_ERROR_LOOP_GUARD);
    EXPECT_STREQ(r.error.sMessage, "too many consecutive recovered tool failures");
    // f0 to f4 fail and bring the count to 5, which stops the plan. f5 is not run and remains
    // pending, 6 - 5 = 1.
    EXPECT_EQ(loop.retried, 5); // the default limit
    EXPECT_EQ(povaSessionPendingToolCallCount(b.session), 1u);
}

// ---- the recovery wait ----

TEST(RecoveryWait, WithoutExtensionOrStageAnswersAtOnce)
{
    Host host;
    Bench b(hosted(&host, false));
    tarn_error e;
    // A prepared error shows whether the wait leaves the caller's error alone when it declines.
    setError(&e, TARN_ERROR_IO, "disk full");
    EXPECT_FALSE(tarnAgentWaitRecovery(b.agent, "storage", &e, 1));
    EXPECT_STREQ(e.sMessage, "disk full");
    EXPECT_FALSE(tarnAgentWaitRecovery(nullptr, "storage", &e, 1));
    EXPECT_TRUE(host.events.empty());

    Bench hostedBench(hosted(&host));
    // This policy would accept anything, so the refusals below can only come from the missing
    // stage; raises confirms that it was not asked.
    host.policy = [](tarn_agent_extension_context *c) { c->bRecoveryHandled = true; };
    EXPECT_FALSE(tarnAgentWaitRecovery(hostedBench.agent, "", &e, 1));
    EXPECT_FALSE(tarnAgentWaitRecovery(hostedBench.agent, nullptr, &e, 1));
    EXPECT_TRUE(host.raises.empty());
}

TEST(RecoveryWait, DelayIsBracketedByTwoWaitEvents)
{
    Host host;
    Bench b(hosted(&host));
    // Handling with a delay means: wait this long, then let the caller try again.
    host.policy = [](tarn_agent_extension_context *c) {
        c->bRecoveryHandled = true;
        c->uRecoveryDelayMs = 200;
    };
    tarn_error e;
    setError(&e, TARN_ERROR_OUT_OF_MEMORY, "no memory");
    uint64_t start = povaClockUs();
    EXPECT_TRUE(tarnAgentWaitRecovery(b.agent, "resource", &e, 3));
    // Microseconds to milliseconds, rounded down: 199999 gives 199 and would fail, so the full
    // delay must have passed.
    uint64_t elapsedMs = (povaClockUs() - start) / 1000;
    EXPECT_GE(elapsedMs, 200u);
    ASSERT_EQ(host.raises.size(), 1u);
    EXPECT_STREQ(host.raises[0].sRecoveryStage, "resource");
    EXPECT_EQ(host.raises[0].uRecoveryAttempt, 3u);
    // The first question is not a probe; probes come only while a change is awaited.
    EXPECT_TRUE(host.raises[0].bRecoverySafe);
    EXPECT_FALSE(host.raises[0].bRecoveryProbe);
    auto waits = host.of(TARN_EVENT_RECOVERY_WAIT);
    ASSERT_EQ(waits.size(), 2u);
    // The first event announces the delay, the second has 0 and says that the wait is over. Stage,
    // status and attempt are the same in both.
    EXPECT_EQ(waits[0].retryAfter, 200u);
    EXPECT_EQ(waits[1].retryAfter, 0u);
    for (const Seen &w : waits) {
        EXPECT_EQ(w.text, "resource");
        EXPECT_EQ(w.status, "recovering_resource");
        EXPECT_EQ(w.attempt, 3u);
    }
}

TEST(RecoveryWait, StatusFollowsTheStage)
{
    Host host;
    Bench b(hosted(&host));
    bool waiting = false;
    // Captures waiting by reference, so each case sets the answer without a new policy. No delay
    // is given, so the waits end without a pause.
    host.policy = [&waiting](tarn_agent_extension_context *c) {
        c->bRecoveryHandled = true;
        c->bRecoveryWaiting = waiting;
    };
    // The status depends on the stage, and for resource also on whether the host is waiting: here
    // waiting_resource, in the test before recovering_resource. Silent stages still wait and
    // return true but send no event.
    struct Case {
        const char *stage;
        bool waiting;
        const char *status; // nullptr: a silent stage
    } cases[] = {
        {"loop_guard", false, "waiting_tools"},     {"verification", false, "waiting_verification"},
        {"callback", false, "waiting_callback"},    {"context", false, "waiting_context"},
        {"compaction", false, "waiting_compaction"}, {"compaction_quality", false, "waiting_compaction"},
        {"resource", true, "waiting_resource"},      {"tool_resource", false, "recovering_resource"},
        {"storage", false, nullptr},                 {"callback_quiet", false, nullptr},
        {"callback_resource_quiet", true, nullptr},
    };
    for (const Case &c : cases) {
        // Each case counts its own two events, so those of the case before must go.
        host.events.clear();
        waiting = c.waiting;
        tarn_error e;
        tarnErrorInit(&e);
        EXPECT_TRUE(tarnAgentWaitRecovery(b.agent, c.stage, &e, 1)) << c.stage;
        auto waits = host.of(TARN_EVENT_RECOVERY_WAIT);
        if (!c.status) {
            EXPECT_TRUE(waits.empty()) << c.stage;
            continue;
        }
        ASSERT_EQ(waits.size(), 2u) << c.stage;
        EXPECT_EQ(waits[0].status, c.status) << c.stage;
    }
}

TEST(RecoveryWait, RefusalsEndTheWait)
{
    Host host;
    Bench b(hosted(&host));
    tarn_error e;
    setError(&e, TARN_ERROR_IO, "disk full");
    // Not handled, or the extension failing: the caller's error stays.
    EXPECT_FALSE(tarnAgentWaitRecovery(b.agent, "resource", &e, 1));
    host.policy = [](tarn_agent_extension_context *c) { c->bRecoveryHandled = true; };
    // The policy accepts, but the failing result of the extension outweighs it.
    host.extensionResult = TARN_RESULT_ERROR;
    EXPECT_FALSE(tarnAgentWaitRecovery(b.agent, "resource", &e, 1));
    EXPECT_STREQ(e.sMessage, "disk full");
    host.extensionResult = TARN_RESULT_OK;

    // A foreground child may not wait for something outside the agent.
    host.policy = [](tarn_agent_extension_context *c) {
        c->bRecoveryHandled = true;
        c->bRecoveryWaiting = true;
    };
    // The flag counts here because the policy says it is waiting for something; the wait is
    // refused although the extension handled it.
    b.agent->mayNotWaitForRecovery = true;
    EXPECT_FALSE(tarnAgentWaitRecovery(b.agent, "resource", &e, 1));
    b.agent->mayNotWaitForRecovery = false;

    // The host declining the first event.
    host.onEvent = [](const tarn_event *) { return false; };
    EXPECT_FALSE(tarnAgentWaitRecovery(b.agent, "resource", &e, 1));
    // One event in the whole test: the earlier refusals sent none, and a declined announcement is
    // not followed by a closing event.
    EXPECT_TRUE(host.of(TARN_EVENT_RECOVERY_WAIT).size() == 1);
    EXPECT_STREQ(e.sMessage, "disk full");
}

TEST(RecoveryWait, DeadlineAndCancellationStopAWait)
{
    Host host;
    Bench b(hosted(&host));
    host.policy = [](tarn_agent_extension_context *c) {
        c->bRecoveryHandled = true;
        c->uRecoveryDelayMs = 60000;
    };
    tarn_error e;
    tarnErrorInit(&e);
    // Remembered so that the later steps run without a deadline of the test's making.
    uint64_t none = b.agent->deadline;
    // 50 ms from now against a delay of 60 s, so the deadline has to end the wait.
    b.agent->deadline = povaClockUs() + 50000;
    EXPECT_FALSE(tarnAgentWaitRecovery(b.agent, "resource", &e, 1));
    EXPECT_EQ(e.eCode, TARN_ERROR_TIMEOUT);
    EXPECT_STREQ(e.sMessage, "recovery deadline exceeded");
    // A change that never comes: probes keep answering not ready until the
    // deadline ends the wait.
    host.policy = [](tarn_agent_extension_context *c) {
        c->bRecoveryHandled = true;
        c->bRecoveryNeedsChange = true;
    };
    tarnErrorInit(&e);
    // 1.1 s leave time for at least one probe before the deadline, which the check on the last
    // raise confirms.
    b.agent->deadline = povaClockUs() + 1100000;
    EXPECT_FALSE(tarnAgentWaitRecovery(b.agent, "resource", &e, 1));
    EXPECT_STREQ(e.sMessage, "recovery deadline exceeded");
    EXPECT_TRUE(host.raises.back().bRecoveryProbe);
    b.agent->deadline = none;
    host.policy = [](tarn_agent_extension_context *c) {
        c->bRecoveryHandled = true;
        c->uRecoveryDelayMs = 60000;
    };

    // Cancelled as the wait is announced.
    host.onEvent = [&b](const tarn_event *) { return tarnAgentCancel(b.agent); };
    tarnErrorInit(&e);
    EXPECT_FALSE(tarnAgentWaitRecovery(b.agent, "resource", &e, 1));
    EXPECT_EQ(e.eCode, TARN_ERROR_CANCELLED);
    EXPECT_STREQ(e.sMessage, "recovery was cancelled");
    // Once stopped, no extension is asked at all.
    size_t raised = host.raises.size();
    EXPECT_FALSE(tarnAgentWaitRecovery(b.agent, "resource", &e, 1));
    EXPECT_EQ(host.raises.size(), raised);
}

TEST(RecoveryWait, NeedsChangeWaitsForAReadyProbe)
{
    Host host;
    Bench b(hosted(&host));
    // The first question asks to wait for a change; the probes after it report whether the change
    // has come. At the first probe one question is stored, so it is not ready; at the second two
    // are stored and it is.
    host.policy = [&host](tarn_agent_extension_context *c) {
        if (!c->bRecoveryProbe) {
            c->bRecoveryHandled = true;
            c->bRecoveryWaiting = true;
            c->bRecoveryNeedsChange = true;
            c->uRecoveryDelayMs = 1; // no time end while a change is awaited
            return;
        }
        c->bRecoveryReady = host.raises.size() >= 2;
    };
    tarn_error e;
    tarnErrorInit(&e);
    EXPECT_TRUE(tarnAgentWaitRecovery(b.agent, "resource", &e, 1));
    // The opening question and two probes.
    ASSERT_EQ(host.raises.size(), 3u);
    EXPECT_TRUE(host.raises[1].bRecoveryProbe);
    EXPECT_FALSE(host.raises[1].bRecoveryReady);
    EXPECT_TRUE(host.raises[2].bRecoveryProbe);
    // Probing sends no events of its own; there is still one at the start and one at the end.
    EXPECT_EQ(host.of(TARN_EVENT_RECOVERY_WAIT).size(), 2u);

    // A failing probe ends the wait.
    host.raises.clear();
    host.policy = [&host](tarn_agent_extension_context *c) {
        c->bRecoveryHandled = true;
        c->bRecoveryNeedsChange = true;
        // Changes the result during the probe itself. The opening question has already returned
        // OK, so the wait begins and then ends at its first probe, after two questions.
        if (c->bRecoveryProbe)
            host.extensionResult = TARN_RESULT_ERROR;
    };
    EXPECT_FALSE(tarnAgentWaitRecovery(b.agent, "context", &e, 1));
    EXPECT_EQ(host.raises.size(), 2u);
}

}  // namespace
