// Whole runs of the built-in loop against a real model client answering
// offline: final answers, tool batches through the real pipeline with the
// built-in read, write and exec tools and host tools, the guards and the
// verification gate, overflow and empty answers, interrupted sessions, and
// the snapshot the run leaves read back by python3.
#include "tarn/loop/loop_fixture.h"

#include "pova/client/client_mock.h"

using namespace tarntest;

namespace {

TEST(Loop, ToolsInModelOrderThenFinalAnswerLeaveASnapshotPython3Reads)
{
    LoopWorld w;
    spit(fs::path(w.root) / "notes.txt", "alpha\n");
    auto o = w.run("read, change and check", {
        tools({{"read", "{\"path\":\"notes.txt\"}"}}),
        tools({{"write", "{\"path\":\"out.txt\",\"content\":\"beta\\n\"}"}}),
        tools({{"exec", "{\"argv\":[\"cat\",\"out.txt\"]}"}}),
        text("done"),
    });
    ASSERT_EQ(o->result, TARN_RESULT_OK) << o->error.sMessage;
    EXPECT_EQ(o->final(), "done");
    EXPECT_EQ(o->record.uModelCalls, 4u);
    EXPECT_EQ(o->record.uAgentTurns, 4u);
    EXPECT_EQ(o->record.uToolCalls, 3u);
    EXPECT_EQ(slurp(fs::path(w.root) / "out.txt"), "beta\n");
    EXPECT_EQ(w.count(TARN_EVENT_AGENT_START), 1u);
    EXPECT_EQ(w.count(TARN_EVENT_MODEL_DONE), 4u);
    EXPECT_EQ(w.count(TARN_EVENT_AGENT_DONE), 1u);
    EXPECT_EQ(w.count(TARN_EVENT_ERROR), 0u);
    for (const Seen &s : w.events) {
        if (s.kind == TARN_EVENT_MODEL_START) {
            EXPECT_EQ(s.fingerprint.size(), 16u);
        }
    }
    // The snapshot on disk holds the prompt, three tool rounds and the answer.
    std::string script = "import json,sys\nd=json.load(open(sys.argv[1]))\n"
                         "def walk(v):\n"
                         "  if isinstance(v,dict):\n"
                         "    for x in v.values(): yield from walk(x)\n"
                         "  elif isinstance(v,list):\n"
                         "    for x in v: yield from walk(x)\n"
                         "  elif isinstance(v,str): yield v\n"
                         "s=list(walk(d))\n"
                         "print(int('read, change and check' in s), int('done' in s), int(any('alpha' in x for x in s)))\n";
    spit(w.dir / "check.py", script);
    EXPECT_EQ(shell(std::string(NUVO_PYTHON) + " '" + (w.dir / "check.py").string() + "' '" + w.sessionPath + "'"),
              "1 1 1");
}

TEST(Loop, AnswersThatEndTheRun)
{
    struct Case {
        const char *name;
        std::vector<Step> steps;
        tarn_result result;
        tarn_error_code code;
        const char *message;
        const char *providerCode;
    };
    std::vector<Case> cases = {
        {"blank answer", {text("\n \t")}, TARN_RESULT_ERROR, TARN_ERROR_MODEL,
         "model returned only reasoning or no usable text/tool calls", "empty_response"},
        {"data already delivered", {failure(413, "", true)}, TARN_RESULT_ERROR, TARN_ERROR_MODEL,
         "scripted failure 413", ""},
        {"not an overflow code", {failure(400, "context_length")}, TARN_RESULT_ERROR, TARN_ERROR_MODEL,
         "scripted failure 400", "context_length"},
        {"client time-out", {failure(0, "", false, POVA_RESULT_TIMEOUT)}, TARN_RESULT_TIMEOUT, TARN_ERROR_TIMEOUT,
         "scripted failure 0", ""},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopWorld w;
        size_t before = povaSessionEntryCount(w.session);
        auto o = w.run("hello", c.steps);
        EXPECT_EQ(o->result, c.result);
        EXPECT_EQ(o->error.eCode, c.code);
        EXPECT_STREQ(o->error.sMessage, c.message);
        EXPECT_STREQ(o->error.tModelError.sProviderCode, c.providerCode);
        // Only the prompt was appended.
        EXPECT_EQ(povaSessionEntryCount(w.session), before + 1);
        // A model failure before any deadline is reported.
        ASSERT_EQ(w.count(TARN_EVENT_ERROR), 1u);
        EXPECT_EQ(w.events.back().code, c.providerCode);
    }
}

// A summary with every heading of the default summary style.
const char kSummary[] = "## Goal\nship the parser\n## Constraints & Preferences\nC++ only\n## Progress\n"
                        "tokenizer done, tests at src/lex_test.cpp pass\n## Key Decisions\nhand-written lexer\n"
                        "## Next Steps\nwrite the grammar\n## Critical Context\nsrc/lex.cpp holds the state\n";

void compactable(pova_session_config &c)
{
    c.uKeepRecentTokens = 200;
    c.uSummaryMinTokens = 16;
}

TEST(Loop, OverflowCompactsAndRunsTheCycleAgain)
{
    for (const char *code : {"", "1261", "context_length_exceeded"}) {
        SCOPED_TRACE(code);
        LoopWorld w(nullptr, compactable);
        w.chat(6, 300);
        auto o = w.run("hello", {failure(*code ? 400 : 413, code), text(kSummary), text("fits now")});
        EXPECT_EQ(o->result, TARN_RESULT_OK) << o->error.sMessage;
        EXPECT_EQ(o->final(), "fits now");
        EXPECT_EQ(o->record.uModelCalls, 3u);
        EXPECT_EQ(o->record.uCompactions, 1u);
    }
}

TEST(Loop, AlwaysOverflowingEndsOnceTheFreeRetriesAreSpent)
{
    // One free retry by default; the second overflow asks the recovery
    // wait, which refuses without an extension.
    LoopWorld w(nullptr, compactable);
    w.chat(6, 300);
    auto o = w.run("hello", {failure(413), text(kSummary), failure(413)});
    EXPECT_EQ(o->result, TARN_RESULT_ERROR);
    EXPECT_EQ(o->error.eCode, TARN_ERROR_MODEL);
    EXPECT_EQ(o->error.tModelError.iHttpStatus, 413);
    EXPECT_EQ(o->record.uModelCalls, 3u);
    EXPECT_EQ(o->record.uCompactions, 1u);
}

TEST(Loop, TurnLimitEndsTheRunAfterToolCalls)
{
    LoopWorld w([](tarn_agent_config &c) { c.uMaxAgentTurns = 1; });
    auto o = w.run("hello", {tools({{"ls", "{}"}}), text("never")});
    EXPECT_EQ(o->result, TARN_RESULT_LIMIT);
    EXPECT_EQ(o->error.eCode, TARN_ERROR_LOOP_GUARD);
    EXPECT_STREQ(o->error.sMessage, "configured agent-turn limit reached");
    EXPECT_EQ(o->record.uModelCalls, 1u);
    EXPECT_EQ(o->record.uToolCalls, 1u);
}

TEST(Loop, VerificationGateAsksTwiceThenStops)
{
    LoopWorld w;
    auto o = w.run("change it", {tools({{"write", "{\"path\":\"a.txt\",\"content\":\"x\"}"}}), text("finished")});
    EXPECT_EQ(o->result, TARN_RESULT_LIMIT);
    EXPECT_STREQ(o->error.sMessage, "agent repeatedly attempted to finish without verifying workspace changes");
    size_t gates = 0;
    for (const std::string &e : w.ledger())
        gates += e.find("Completion verification gate:") != std::string::npos;
    EXPECT_EQ(gates, 2u);
    EXPECT_EQ(o->record.uModelCalls, 4u);
}

TEST(Loop, ExecAfterTheWriteVerifiesButNotBefore)
{
    {
        LoopWorld w;
        auto o = w.run("change it", {tools({{"write", "{\"path\":\"a.txt\",\"content\":\"x\"}"}}),
                                     tools({{"exec", "{\"argv\":[\"true\"]}"}}), text("verified")});
        EXPECT_EQ(o->result, TARN_RESULT_OK) << o->error.sMessage;
        EXPECT_EQ(o->final(), "verified");
    }
    {
        LoopWorld w;
        auto o = w.run("change it", {tools({{"exec", "{\"argv\":[\"true\"]}"}}),
                                     tools({{"write", "{\"path\":\"a.txt\",\"content\":\"x\"}"}}), text("done")});
        EXPECT_EQ(o->result, TARN_RESULT_LIMIT);
    }
}

TEST(Loop, ConsecutiveFailuresTripTheGuardAcrossBatches)
{
    // Five failures in a row (three then two) trip it; four then a success do not.
    LoopWorld w;
    int calls = 0;
    w.addTool("flaky", TARN_TOOL_EFFECT_READ, [&](const std::string &, std::string &out) {
        out = "no";
        return ++calls > 100;
    });
    w.addTool("fine", TARN_TOOL_EFFECT_READ, [](const std::string &, std::string &out) {
        out = "ok";
        return true;
    });
    auto o = w.run("go", {tools({{"flaky", "{\"n\":1}"}, {"flaky", "{\"n\":2}"}, {"flaky", "{\"n\":3}"}}),
                          tools({{"flaky", "{\"n\":4}"}, {"flaky", "{\"n\":5}"}}), text("never")});
    EXPECT_EQ(o->result, TARN_RESULT_LIMIT);
    EXPECT_STREQ(o->error.sMessage, "consecutive tool failure limit reached");
    EXPECT_EQ(w.agent->policy.maxParallelTools, 1u);

    LoopWorld v;
    calls = 0;
    v.addTool("flaky", TARN_TOOL_EFFECT_READ, [&](const std::string &, std::string &out) {
        out = "no";
        return ++calls > 4;
    });
    auto p = v.run("go", {tools({{"flaky", "{\"n\":1}"}, {"flaky", "{\"n\":2}"}}),
                          tools({{"flaky", "{\"n\":3}"}, {"flaky", "{\"n\":4}"}, {"flaky", "{\"n\":5}"}}),
                          text("recovered")});
    EXPECT_EQ(p->result, TARN_RESULT_OK) << p->error.sMessage;
}

TEST(Loop, RepeatedReadsAddOneHintThenPause)
{
    // With the default limits the fifth identical batch trips the loop
    // guard first; a higher failure limit leaves the observation guard.
    LoopWorld w([](tarn_agent_config &c) { c.uConsecutiveFailureLimit = 20; });
    spit(fs::path(w.root) / "same.txt", "unchanged\n");
    auto o = w.run("look", {tools({{"read", "{\"path\":\"same.txt\"}"}})});
    EXPECT_EQ(o->result, TARN_RESULT_LIMIT);
    EXPECT_EQ(o->error.eCode, TARN_ERROR_LOOP_GUARD);
    EXPECT_STREQ(o->error.sMessage, "Task paused after repeated file reads returned unchanged results. Continue "
                                    "with a different approach or explain what should be checked.");
    size_t hints = 0;
    for (const std::string &e : w.ledger())
        hints += e.find("The same file tools returned the same data repeatedly.") != std::string::npos;
    EXPECT_EQ(hints, 1u);
    EXPECT_EQ(o->record.uToolCalls, 8u);
}

TEST(Loop, InterruptedSessionsNeedAResume)
{
    LoopWorld w;
    uint64_t turn = povaSessionBeginTurn(w.session);
    ASSERT_TRUE(povaSessionAddText(w.session, turn, POVA_ROLE_USER, "left behind", 0));
    auto refused = w.run("another", {text("no")});
    EXPECT_EQ(refused->result, TARN_RESULT_ERROR);
    EXPECT_STREQ(refused->error.sMessage,
                 "durable session contains an interrupted run; resume it before adding another prompt");
    size_t entries = povaSessionEntryCount(w.session);
    auto resumed = w.resume({text("picked up")});
    EXPECT_EQ(resumed->result, TARN_RESULT_OK) << resumed->error.sMessage;
    EXPECT_EQ(resumed->final(), "picked up");
    EXPECT_EQ(povaSessionEntryCount(w.session), entries + 1);
    bool announced = false;
    for (const Seen &s : w.events)
        announced |= s.kind == TARN_EVENT_AGENT_START && s.text == "Resuming interrupted durable agent run.";
    EXPECT_TRUE(announced);
    auto nothing = w.resume({text("no")});
    EXPECT_EQ(nothing->result, TARN_RESULT_ERROR);
    EXPECT_STREQ(nothing->error.sMessage, "durable session has no interrupted run to resume");
}

TEST(Loop, RefusedEventsCancelTheRun)
{
    struct Case {
        tarn_event_kind kind;
        const char *message;
    };
    for (Case c : {Case{TARN_EVENT_AGENT_START, "agent was cancelled at start"},
                   Case{TARN_EVENT_MODEL_START, "agent was cancelled before model call"},
                   Case{TARN_EVENT_MODEL_DONE, "agent was cancelled after model call"}}) {
        SCOPED_TRACE(c.message);
        LoopWorld w;
        w.refuseKind = c.kind;
        auto o = w.run("hello", {text("hi")});
        EXPECT_EQ(o->result, TARN_RESULT_CANCELLED);
        EXPECT_STREQ(o->error.sMessage, c.message);
        ASSERT_FALSE(w.events.empty());
        EXPECT_EQ(w.events.back().kind, TARN_EVENT_AGENT_DONE);
        EXPECT_FALSE(w.events.back().success);
    }
}

// The phase whose extension call fails; every other phase passes.
tarn_extension_phase failingPhase;
bool compactAlways;

tarn_result failingExtension(void *, tarn_agent_extension_context *context, tarn_error *error)
{
    if (context->ePhase == TARN_EXTENSION_REQUEST && compactAlways) {
        context->bCompactAndRetry = true;
        return TARN_RESULT_OK;
    }
    if (context->ePhase != failingPhase)
        return TARN_RESULT_OK;
    tarn::tarnErrorSet(error, TARN_ERROR_POLICY, "host refused");
    return TARN_RESULT_ERROR;
}

TEST(Loop, ExtensionsThatFailEndTheRun)
{
    struct Case {
        tarn_extension_phase phase;
        tarn_error_code code;
        uint64_t modelCalls;
    };
    for (Case c : {Case{TARN_EXTENSION_RUN, TARN_ERROR_POLICY, 0}, Case{TARN_EXTENSION_CONTEXT, TARN_ERROR_POLICY, 0},
                   Case{TARN_EXTENSION_REQUEST, TARN_ERROR_POLICY, 0},
                   Case{TARN_EXTENSION_RESPONSE, TARN_ERROR_POLICY, 1},
                   Case{TARN_EXTENSION_MODEL_DISPATCH, TARN_ERROR_MODEL, 1}}) {
        SCOPED_TRACE(int(c.phase));
        failingPhase = c.phase;
        compactAlways = false;
        LoopWorld w([](tarn_agent_config &cfg) { cfg.OnExtension = failingExtension; });
        auto o = w.run("hello", {text("unused")});
        EXPECT_EQ(o->result, TARN_RESULT_ERROR);
        EXPECT_EQ(o->error.eCode, c.code);
        EXPECT_EQ(o->record.uModelCalls, c.modelCalls);
        if (c.phase == TARN_EXTENSION_MODEL_DISPATCH) {
            EXPECT_EQ(o->error.tModelError.eCode, POVA_ERROR_HOOK);
            EXPECT_STREQ(o->error.tModelError.sMessage, "host refused");
        }
    }
    // A request that never fits after one compaction.
    failingPhase = TARN_EXTENSION_RELEASE;
    compactAlways = true;
    LoopWorld w([](tarn_agent_config &cfg) { cfg.OnExtension = failingExtension; }, compactable);
    w.chat(6, 300);
    auto o = w.run("hello", {text(kSummary)});
    EXPECT_EQ(o->result, TARN_RESULT_LIMIT);
    EXPECT_STREQ(o->error.sMessage,
                 "role context and tool schemas still exceed the input budget after safe compaction");
    EXPECT_EQ(o->record.uCompactions, 1u);
}

TEST(Loop, StreamRestartAnnouncedAfterDeliveredText)
{
    LoopWorld w;
    tarn::StreamState state{w.agent, 7, {false}};
    pova_stream_callbacks callbacks = tarn::streamAdapter(&state);
    pova_event start{};
    start.eKind = POVA_EVENT_RESPONSE_START;
    start.u.tResponse.uHttpStatus = 200;
    pova_event delta{};
    delta.eKind = POVA_EVENT_TEXT_DELTA;
    delta.u.tText.sData = "par";
    delta.u.tText.iLen = 3;
    EXPECT_TRUE(callbacks.OnEvent(callbacks.pUserData, &start));
    EXPECT_TRUE(callbacks.OnEvent(callbacks.pUserData, &delta));
    EXPECT_TRUE(callbacks.OnEvent(callbacks.pUserData, &start));
    EXPECT_TRUE(callbacks.OnEvent(callbacks.pUserData, &delta));
    ASSERT_EQ(w.events.size(), 3u);
    EXPECT_EQ(w.events[0].kind, TARN_EVENT_MODEL_TEXT_DELTA);
    EXPECT_EQ(w.events[1].kind, TARN_EVENT_MODEL_START);
    EXPECT_EQ(w.events[1].text, "stream_restart");
    EXPECT_EQ(w.events[2].text, "par");
    tarnAgentCancel(w.agent);
    EXPECT_FALSE(callbacks.OnEvent(callbacks.pUserData, &delta));
}

// A flushed journal of at most 1 MiB already holds a step, so only a
// larger one is checkpointed after it (and the save right after that, as
// the checkpoint removed the journal file); the journal python3 reads back.
TEST(Loop, SmallFlushedJournalSkipsTheStepCheckpoint)
{
    struct Case {
        size_t output;
        size_t checkpoints;
    };
    for (Case c : {Case{100 << 10, 2}, Case{2 << 20, 4}}) {
        SCOPED_TRACE(c.output);
        LoopWorld w([](tarn_agent_config &cfg) { cfg.iMaxInlineToolBytes = 4 << 20; },
                    [](pova_session_config &sc) {
                        sc.uToolResultCapBytes = 0;
                        sc.uContextWindowTokens = 8000000;
                    });
        std::string journal = (w.dir / "session.journal").string();
        pova_error pe;
        ASSERT_TRUE(povaSessionEnableJournal(w.session, journal.c_str(), &pe)) << pe.sMessage;
        static size_t checkpoints;
        checkpoints = 0;
        pova_session_hooks hooks{};
        hooks.pOnEvent = [](pova_session *, const pova_session_event *event, void *) {
            checkpoints += event->eType == POVA_SESSION_EVENT_CHECKPOINT_SAVED;
        };
        ASSERT_TRUE(povaSessionSetHooks(w.session, &hooks));
        size_t size = c.output;
        w.addTool("dump", TARN_TOOL_EFFECT_READ, [size](const std::string &, std::string &out) {
            out.assign(size, 'd');
            return true;
        });
        auto o = w.run("dump it", {tools({{"dump", "{}"}}), text("dumped")});
        ASSERT_EQ(o->result, TARN_RESULT_OK) << o->error.sMessage;
        EXPECT_EQ(checkpoints, c.checkpoints);
        // The journal after the final checkpoint holds whole JSON records.
        std::string check = std::string(NUVO_PYTHON) +
                            " -c \"import json,sys\nn=0\nfor l in open(sys.argv[1]):\n  json.loads(l); n+=1\nprint('ok')\" '" +
                            journal + "' 2>&1";
        if (fs::exists(journal)) {
            EXPECT_EQ(shell(check), "ok");
        }
    }
}

TEST(Loop, EntryChecks)
{
    LoopWorld w;
    tarn_run_result r;
    tarn_error e;
    EXPECT_EQ(tarnAgentLoopRun(nullptr, "x", nullptr, false, nullptr, &r, &e), TARN_RESULT_ERROR);
    EXPECT_STREQ(e.sMessage, "agent, prompt, and result are required");
    EXPECT_EQ(tarnAgentLoopRun(nullptr, nullptr, nullptr, true, nullptr, &r, &e), TARN_RESULT_ERROR);
    EXPECT_STREQ(e.sMessage, "agent and result are required");
    EXPECT_EQ(tarnAgentLoopRun(w.agent, "", nullptr, false, nullptr, &r, &e), TARN_RESULT_ERROR);
    EXPECT_EQ(e.eCode, TARN_ERROR_INVALID_ARGUMENT);
}

TEST(Loop, SessionDirectoryThatCannotBeCreatedFailsTheRun)
{
    LoopWorld w;
    spit(w.dir / "state", "a file where the directory should be");
    auto o = w.run("hello", {text("hi")});
    EXPECT_EQ(o->result, TARN_RESULT_ERROR);
    EXPECT_EQ(o->error.eCode, TARN_ERROR_IO);
    EXPECT_STREQ(o->error.sMessage, "failed to create session directory");
}

TEST(Loop, RequestFingerprint)
{
    auto build = [](const char *description, uint8_t pixel) {
        auto *r = new pova_request;
        povaRequestInit(r);
        povaRequestSetModel(r, "m");
        pova_message m;
        povaMessageInit(&m, POVA_ROLE_USER);
        pova_part part;
        povaPartInit(&part, POVA_PART_TEXT);
        povaPartSetText(&part, "look");
        povaMessageAddPart(&m, &part);
        povaPartUnit(&part);
        povaPartInit(&part, POVA_PART_IMAGE);
        povaPartSetImageData(&part, &pixel, 1, "image/png");
        povaMessageAddPart(&m, &part);
        povaPartUnit(&part);
        povaRequestAddMessage(r, &m);
        povaMessageUnit(&m);
        povaRequestAddTool(r, "read", description, "{}", true);
        return r;
    };
    auto fp = [&](const char *description, uint8_t pixel) {
        pova_request *r = build(description, pixel);
        uint64_t h = tarn::requestFingerprint(r);
        povaRequestUnit(r);
        delete r;
        return h;
    };
    EXPECT_EQ(fp("reads", 1), fp("reads", 1));
    EXPECT_NE(fp("reads", 1), fp("readz", 1));
    EXPECT_EQ(fp("reads", 1), fp("reads", 2));
}

}  // namespace

namespace {

// Over loopback: a whole answer, then a 413 on a session with nothing that
// could be compacted, which ends the run with the compaction's refusal.
TEST(LoopPeer, MockProviderAnswersAndRefuses)
{
    povatest::MockProvider mock;
    ASSERT_GT(mock.port(), 0);
    {
        povatest::Client client(mock.url("json"));
        ASSERT_NE(client.c, nullptr) << client.err.sMessage;
        LoopWorld w([&](tarn_agent_config &c) {
            c.pClient = client.c;
            c.OnModelComplete = nullptr;
        });
        auto o = w.run("hello over the wire", {});
        EXPECT_EQ(o->result, TARN_RESULT_OK) << o->error.sMessage;
        EXPECT_EQ(o->final(), "whole");
        EXPECT_NE(mock.body(0).find("hello over the wire"), std::string::npos);
    }
    {
        povatest::Client client(mock.url("status-413"));
        ASSERT_NE(client.c, nullptr) << client.err.sMessage;
        LoopWorld w([&](tarn_agent_config &c) {
            c.pClient = client.c;
            c.OnModelComplete = nullptr;
        });
        auto o = w.run("far too long", {});
        EXPECT_EQ(o->result, TARN_RESULT_ERROR);
        EXPECT_EQ(o->error.eCode, TARN_ERROR_CONTEXT);
        EXPECT_EQ(o->record.uModelCalls, 1u);
        EXPECT_EQ(w.count(TARN_EVENT_ERROR), 1u);
    }
}

}  // namespace
