// ctest-label: concurrency
// Runs on their own threads: creation rules for prompts, user messages and
// resume decisions; start, wait from several threads, cancel, destroy while
// the model is answering, the run-exclusion gate, and the run's deadline.
#include "tarn/loop/loop_fixture.h"

#include <tuz/cancel.h>

#include <atomic>
#include <future>
#include <thread>

using namespace tarntest;

namespace {

// Drives agent runs through their public calls against a scripted model held by a LoopWorld, which
// also collects the events a run emits. The first two tests only create and destroy runs to pin
// what creation accepts. The later ones start a run, wait on it, read its info and destroy it, in
// that order. Where a test must act in the middle of a model call, Blocking holds the model there
// and signals a promise, so the test thread knows the run has got that far.
struct Message {
    pova_message m;
    // Adds the text part first, even when the text is empty, then one image part per pair. The
    // single part variable is cleaned up after each add and initialised again before the next use.
    // The image bytes are filler, so a case turns on the size and the declared type.
    explicit Message(const char *text, std::vector<std::pair<size_t, const char *>> images)
    {
        povaMessageInit(&m, POVA_ROLE_USER);
        pova_part part;
        povaPartInit(&part, POVA_PART_TEXT);
        povaPartSetText(&part, text);
        povaMessageAddPart(&m, &part);
        povaPartUnit(&part);
        for (auto &[size, type] : images) {
            std::string bytes(size, '\x89');
            povaPartInit(&part, POVA_PART_IMAGE);
            povaPartSetImageData(&part, bytes.data(), bytes.size(), type);
            povaMessageAddPart(&m, &part);
            povaPartUnit(&part);
        }
    }
    ~Message() { povaMessageUnit(&m); }
};

TEST(Run, CreationRules)
{
    LoopWorld w;
    constexpr size_t MiB = size_t(1) << 20;
    struct Case {
        const char *name;
        const char *prompt;
        const char *partText;
        std::vector<std::pair<size_t, const char *>> images;
        bool accepted;
    };
    // The accepted rows mark the bounds: one to four images of PNG, JPEG or WebP, 8 MiB (8388608
    // bytes) for one image, and 16 MiB together. The message text has to equal the prompt, and a
    // null prompt goes with empty text.
    std::vector<Case> cases = {
        {"one image", "look", "look", {{1, "image/png"}}, true},
        {"four images", "look", "look", {{1, "image/png"}, {2, "image/jpeg"}, {3, "image/webp"}, {4, "image/png"}}, true},
        {"five images", "look", "look", {{1, "image/png"}, {1, "image/png"}, {1, "image/png"}, {1, "image/png"},
                                         {1, "image/png"}}, false},
        {"text only", "look", "look", {}, false},
        {"text differs", "look", "lool", {{1, "image/png"}}, false},
        {"null prompt, empty text", nullptr, "", {{1, "image/png"}}, true},
        {"null prompt, text", nullptr, "x", {{1, "image/png"}}, false},
        {"gif", "look", "look", {{1, "image/gif"}}, false},
        {"8 MiB", "look", "look", {{8 * MiB, "image/png"}}, true},
        {"8 MiB and a byte", "look", "look", {{8 * MiB + 1, "image/png"}}, false},
        {"16 MiB in two", "look", "look", {{8 * MiB, "image/png"}, {8 * MiB, "image/png"}}, true},
        {"24 MiB in three", "look", "look", {{8 * MiB, "image/png"}, {8 * MiB, "image/png"}, {8 * MiB, "image/png"}},
         false},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        Message m(c.partText, c.images);
        tarn_run_config config;
        tarnRunConfigInit(&config);
        config.sPrompt = c.prompt;
        tarn_error e;
        tarn_run *run = tarnRunCreateWithUserMessage(w.agent, &config, &m.m, &e);
        EXPECT_EQ(run != nullptr, c.accepted) << e.sMessage;
        if (!c.accepted) {
            // Every refusal gives this same message, so only the case name in the trace tells
            // which rule was hit.
            EXPECT_STREQ(e.sMessage, "agent and a valid prompt or resume run configuration are required");
        }
        // For a refused case the run is null here, so the destroy call has to accept null.
        tarnRunDestroy(run);
    }
    tarn_run_config config;
    tarnRunConfigInit(&config);
    tarn_error e;
    // Without a user message or the resume flag, neither a null nor an empty prompt is enough.
    EXPECT_EQ(tarnRunCreate(w.agent, &config, &e), nullptr);
    config.sPrompt = "";
    EXPECT_EQ(tarnRunCreate(w.agent, &config, &e), nullptr);
    // The prompt is made usable in the same step, which leaves the ABI version as the only cause
    // for a refusal.
    config.uAbiVersion = 9;
    config.sPrompt = "x";
    EXPECT_EQ(tarnRunCreate(w.agent, &config, &e), nullptr);
}

TEST(Run, ResumeDecisionRules)
{
    LoopWorld w;
    std::vector<std::string> ids;
    // The list is filled before any c_str() pointer is taken. Growing the vector moves its
    // strings, and short ones such as "call-7" may keep their characters inside the string object.
    for (int i = 0; i < 4097; i++)
        ids.push_back("call-" + std::to_string(i));
    std::vector<tarn_recovery_decision> decisions(4097);
    for (size_t i = 0; i < decisions.size(); i++) {
        tarnRecoveryDecisionInit(&decisions[i]);
        decisions[i].sToolCallId = ids[i].c_str();
    }
    // Tries a resume run with the first count decisions and destroys it at once, before the
    // options on this stack frame go away.
    auto create = [&](size_t count, const char **message) {
        tarn_resume_options options;
        tarnResumeOptionsInit(&options);
        options.pDecisions = decisions.data();
        options.iDecisionCount = count;
        tarn_run_config config;
        tarnRunConfigInit(&config);
        config.bResume = true;
        config.pResumeOptions = &options;
        tarn_error e;
        tarn_run *run = tarnRunCreate(w.agent, &config, &e);
        // The error ends with the lambda, so its text is copied into storage that outlives the
        // call. The next create overwrites it, so a message must be checked before then.
        static thread_local std::string kept;
        kept = e.sMessage;
        *message = kept.c_str();
        bool ok = run != nullptr;
        tarnRunDestroy(run);
        return ok;
    };
    const char *message;
    EXPECT_TRUE(create(4096, &message)) << message;
    // One decision past the limit: 4096 passed just above with the same array.
    EXPECT_FALSE(create(4097, &message));
    EXPECT_STREQ(message, "resume options are invalid or exceed the decision limit");
    // Entry 7 now repeats "call-3", and both lie within the first 10 decisions handed over.
    decisions[7].sToolCallId = ids[3].c_str();
    EXPECT_FALSE(create(10, &message));
    EXPECT_STREQ(message, "recovery decisions contain a duplicate tool-call ID");
    // Each change is undone before the next one, so that a refusal has one cause.
    decisions[7].sToolCallId = ids[7].c_str();
    decisions[2].eAction = tarn_recovery_action(3);
    EXPECT_FALSE(create(10, &message));
    EXPECT_STREQ(message, "a recovery decision is invalid");
    // Restoring the action matters here, because a bad action and an empty ID give the same
    // message.
    decisions[2].eAction = TARN_RECOVERY_DEFAULT;
    decisions[2].sToolCallId = "";
    EXPECT_FALSE(create(10, &message));
    EXPECT_STREQ(message, "a recovery decision is invalid");
}

TEST(Run, WaitersEachGetTheirOwnFinalText)
{
    LoopWorld w;
    w.script = {text("the answer")};
    tarn_run_config config;
    tarnRunConfigInit(&config);
    config.sPrompt = "hello";
    tarn_error e;
    tarn_run *run = tarnRunCreate(w.agent, &config, &e);
    ASSERT_NE(run, nullptr) << e.sMessage;
    tarn_run_result early;
    // Waiting on a run that was not started reports an error at once, even with an endless
    // deadline.
    EXPECT_EQ(tarnRunWait(run, POVA_DEADLINE_NEVER, &early, &e), TARN_RESULT_ERROR);
    EXPECT_STREQ(e.sMessage, "run has not been started");
    ASSERT_TRUE(tarnRunStart(run, &e)) << e.sMessage;
    // A second start is refused without disturbing the first, which the waiters below see through
    // to its end.
    EXPECT_FALSE(tarnRunStart(run, &e));
    EXPECT_STREQ(e.sMessage, "run has already been started");
    std::vector<std::thread> waiters;
    // Sized up front so that each thread writes its own element and no lock is needed.
    std::vector<std::string> texts(4);
    for (size_t i = 0; i < texts.size(); i++)
        waiters.emplace_back([&, i] {
            // Each waiter has its own result, copies the text out and then cleans the result up. A
            // waiter that fails leaves its element empty, which the comparison after the joins
            // reports.
            tarn_run_result r;
            tarn_error we;
            if (tarnRunWait(run, POVA_DEADLINE_NEVER, &r, &we) == TARN_RESULT_OK && r.sFinalText)
                texts[i] = r.sFinalText;
            tarnRunResultUnit(&r);
        });
    for (auto &t : waiters)
        t.join();
    for (const std::string &t : texts)
        EXPECT_EQ(t, "the answer");
    tarn_run_info info;
    tarnRunInfoInit(&info);
    ASSERT_TRUE(tarnRunGetInfo(run, &info));
    EXPECT_EQ(info.eState, TARN_RUN_SUCCEEDED);
    EXPECT_NE(info.uRunId, 0u);
    // Equal times are allowed, since a short run can pass through two states within one
    // microsecond.
    EXPECT_LE(info.uCreatedUs, info.uStartedUs);
    EXPECT_LE(info.uStartedUs, info.uEndedUs);
    tarnRunDestroy(run);
}

// The model blocks until the run's token fires.
struct Blocking {
    std::promise<void> entered;
    // Lets only the first model call fulfil the promise; setting a promise twice throws.
    std::atomic<bool> once{false};
    // The hook captures this object, so it has to outlive every model call made through the hook.
    // The script is replaced as well, so a test that wants another reply sets it after install.
    void install(LoopWorld &w)
    {
        w.onModel = [this](const pova_request *request) {
            if (!once.exchange(true))
                entered.set_value();
            while (!tuzCancelRequested(request->pCancel) && !povaDeadlineExpired(request->uDeadline))
                std::this_thread::yield();
        };
        w.script = {failure(0, "", false, POVA_RESULT_CANCELLED)};
    }
};

TEST(Run, DestroyWhileTheModelAnswersCancelsAndJoins)
{
    LoopWorld w;
    Blocking model;
    model.install(w);
    tarn_run_config config;
    tarnRunConfigInit(&config);
    config.sPrompt = "hello";
    tarn_error e;
    tarn_run *run = tarnRunCreate(w.agent, &config, &e);
    ASSERT_TRUE(tarnRunStart(run, &e)) << e.sMessage;
    // Ensures that destroy meets a run inside the model call and not one that has yet to reach it.
    model.entered.get_future().wait();
    // Nothing else in this test requests a cancel, so the model loop can end only if destroy fires
    // the run's token.
    tarnRunDestroy(run);
    // The thread has ended: the agent takes the next run at once, which
    // resumes the prompt the cancelled run left unanswered.
    w.onModel = nullptr;
    auto o = w.resume({text("fine")});
    EXPECT_EQ(o->result, TARN_RESULT_OK) << o->error.sMessage;
}

TEST(Run, CancelEndsCancelledAndWaitDeadlineLeavesItRunning)
{
    LoopWorld w;
    Blocking model;
    model.install(w);
    xcancel *host = tuzCancelCreate();
    tarn_run_config config;
    tarnRunConfigInit(&config);
    config.sPrompt = "hello";
    config.pCancel = host;
    tarn_error e;
    tarn_run *run = tarnRunCreate(w.agent, &config, &e);
    ASSERT_TRUE(tarnRunStart(run, &e)) << e.sMessage;
    model.entered.get_future().wait();
    tarn_run_result r;
    // The deadline is the present moment, so this wait gives up while the model is still blocked.
    // The timeout belongs to the wait and not to the run.
    EXPECT_EQ(tarnRunWait(run, povaClockUs(), &r, &e), TARN_RESULT_TIMEOUT);
    EXPECT_STREQ(e.sMessage, "run wait deadline was exceeded; the run remains active");
    // The host's own token has to reach the one the model polls, or the endless wait below would
    // not return.
    tuzCancelRequest(host);
    EXPECT_EQ(tarnRunWait(run, POVA_DEADLINE_NEVER, &r, &e), TARN_RESULT_CANCELLED);
    tarn_run_info info;
    tarnRunInfoInit(&info);
    ASSERT_TRUE(tarnRunGetInfo(run, &info));
    EXPECT_EQ(info.eState, TARN_RUN_CANCELLED);
    // A cancelled run still closes its event stream with the done event, marked as unsuccessful.
    EXPECT_EQ(w.events.back().kind, TARN_EVENT_AGENT_DONE);
    EXPECT_FALSE(w.events.back().success);
    tarnRunResultUnit(&r);
    tarnRunDestroy(run);
    // The token goes last, after the run that was configured with it.
    tuzCancelDestroy(host);
}

TEST(Run, StartWhileTheAgentRunsFails)
{
    LoopWorld w;
    Blocking model;
    model.install(w);
    // Occupies the agent through the synchronous call, which shows that it shares the gate with
    // run objects.
    std::thread sync([&] {
        tarn_run_result r;
        tarn_error e;
        tarnAgentRun(w.agent, "first", &r, &e);
        tarnRunResultUnit(&r);
    });
    model.entered.get_future().wait();
    tarn_run_config config;
    tarnRunConfigInit(&config);
    config.sPrompt = "second";
    tarn_error e;
    // Creation is allowed while the agent is busy; only the start is refused.
    tarn_run *run = tarnRunCreate(w.agent, &config, &e);
    EXPECT_FALSE(tarnRunStart(run, &e));
    EXPECT_STREQ(e.sMessage, "agent is already running");
    tarn_run_info info;
    tarnRunInfoInit(&info);
    ASSERT_TRUE(tarnRunGetInfo(run, &info));
    // A refused start is final: the run ends as failed and gets an end time although it never
    // reached the model.
    EXPECT_EQ(info.eState, TARN_RUN_FAILED);
    EXPECT_EQ(info.eResult, TARN_RESULT_ERROR);
    EXPECT_NE(info.uEndedUs, 0u);
    tarnRunDestroy(run);
    // Releases the blocked model. Without it the join below would wait for ever.
    tarnAgentCancel(w.agent);
    sync.join();
}

TEST(Run, EventsStopOnceTheRunDeadlinePassed)
{
    LoopWorld w;
    Blocking model;
    model.install(w);
    // Has to follow install, which sets a cancelled reply of its own.
    w.script = {failure(0, "", false, POVA_RESULT_TIMEOUT)};
    tarn_run_config config;
    tarnRunConfigInit(&config);
    config.sPrompt = "hello";
    // One second from now. Nobody cancels here, so it is the expired deadline that lets the model
    // loop go.
    config.uDeadline = povaDeadlineAfterUs(1000000);
    tarn_error e;
    tarn_run *run = tarnRunCreate(w.agent, &config, &e);
    ASSERT_TRUE(tarnRunStart(run, &e)) << e.sMessage;
    tarn_run_result r;
    // This wait has no deadline, so the timeout can come only from the run, as the timed-out state
    // below confirms.
    EXPECT_EQ(tarnRunWait(run, POVA_DEADLINE_NEVER, &r, &e), TARN_RESULT_TIMEOUT);
    EXPECT_EQ(e.eCode, TARN_ERROR_TIMEOUT);
    // The model's start came before the deadline and is reported once, while the failure came
    // after it and raises no error event.
    EXPECT_EQ(w.count(TARN_EVENT_ERROR), 0u);
    EXPECT_EQ(w.count(TARN_EVENT_MODEL_START), 1u);
    tarn_run_info info;
    tarnRunInfoInit(&info);
    ASSERT_TRUE(tarnRunGetInfo(run, &info));
    EXPECT_EQ(info.eState, TARN_RUN_TIMED_OUT);
    tarnRunResultUnit(&r);
    tarnRunDestroy(run);
}

TEST(Run, RunExtensionMayHandleTheRun)
{
    // The callback captures nothing, so the counter is static, and it is reset because it outlives
    // one pass of the test.
    static int raised;
    raised = 0;
    LoopWorld w([](tarn_agent_config &c) {
        c.OnExtension = [](void *, tarn_agent_extension_context *context, tarn_error *) {
            if (context->ePhase == TARN_EXTENSION_RUN) {
                raised++;
                // Claims the run only when the context offers both the default function and a
                // result. If either were missing, the default run would go ahead and the zero
                // model calls expected below would not hold.
                context->bHandled = context->DefaultRun != nullptr && context->pResult != nullptr;
            }
            return TARN_RESULT_OK;
        };
    });
    auto o = w.run("hello", {text("unused")});
    EXPECT_EQ(o->result, TARN_RESULT_OK) << o->error.sMessage;
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(o->record.uModelCalls, 0u);
    // A handled run leaves the session untouched: not even the prompt is stored.
    EXPECT_EQ(povaSessionEntryCount(w.session), 0u);
}

}  // namespace
