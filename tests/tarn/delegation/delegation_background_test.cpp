// ctest-label: concurrency
// Background delegation: the AGENT task and its report, the concurrency
// ceiling shared by the tree, cancellation through the task, the retained
// report tail, and a parent (with its session) destroyed while its child
// still runs.
#include "tarn/delegation/delegation_fixture.h"

namespace {

using namespace tarntest;

constexpr const char *kBack = "You run behind.";

tarn_subagent_definition_config backEntry()
{
    tarn_subagent_definition_config c = subagent("back", kBack);
    c.bAllowBackground = true;
    return c;
}

uint64_t taskIdOf(const std::string &answer)
{
    unsigned long long id = 0;
    EXPECT_EQ(sscanf(answer.c_str(), "task_id: %llu\n", &id), 1) << answer;
    return id;
}

struct Finished {
    tarn_task_state state = TARN_TASK_PENDING;
    std::string label;
    std::string notify;
    std::string result;
    uint64_t resultStart = 0;
    bool dropped = false;
};

Finished waitTask(tarn_runtime *runtime, uint64_t id)
{
    tarn_error e;
    EXPECT_EQ(tarnRuntimeWaitTasks(runtime, &id, 1, TARN_TASK_WAIT_ALL, POVA_DEADLINE_NEVER, nullptr, nullptr, &e),
              TARN_RESULT_OK)
        << e.sMessage;
    Finished f;
    tarn_task_snapshot *snapshot = tarnRuntimeTaskSnapshot(runtime, 0, &e);
    tarn_task_info info;
    tarnTaskInfoInit(&info);
    if (tarnTaskSnapshotFind(snapshot, id, &info)) {
        f.state = info.eState;
        f.label = info.sLabel ? info.sLabel : "";
        f.notify = info.sNotify ? info.sNotify : "";
    }
    tarnTaskSnapshotRelease(snapshot);
    tarn_task_output out;
    tarnTaskOutputInit(&out);
    EXPECT_TRUE(tarnRuntimeReadTaskOutput(runtime, id, 0, 0, 0, 0, &out, &e)) << e.sMessage;
    f.result = out.sResult ? std::string(out.sResult, out.iResultSize) : "";
    f.resultStart = out.uResultStart;
    f.dropped = out.bResultDropped;
    tarnTaskOutputUnit(&out);
    return f;
}

TEST(DelegationBackground, TaskCarriesTheReport)
{
    DelegationWorld w;
    w.roster({backEntry()});
    Gate gate;
    w.script(kBack, {text("background report")}, &gate);
    const std::string notify(500, 'n');
    auto c = w.call(agentArgs("back", "work", ",\"background\":true,\"remind_after_ms\":3600000,\"notify\":" +
                                                   jsonQuote(notify)));
    ASSERT_EQ(c.result, TARN_RESULT_OK) << c.error.sMessage;
    ASSERT_TRUE(c.success) << c.text;
    uint64_t id = taskIdOf(c.text);
    EXPECT_EQ(c.text, "task_id: " + std::to_string(id) + "\nstate: running\ndelegation: back\n");

    gate.awaitWaiting(1);
    tarn_error e;
    tarn_task_snapshot *snapshot = tarnRuntimeTaskSnapshot(w.runtime, 0, &e);
    tarn_task_info info;
    tarnTaskInfoInit(&info);
    ASSERT_TRUE(tarnTaskSnapshotFind(snapshot, id, &info));
    EXPECT_EQ(info.eKind, TARN_TASK_AGENT);
    EXPECT_EQ(info.eState, TARN_TASK_RUNNING);
    tarnTaskSnapshotRelease(snapshot);
    gate.release();

    Finished f = waitTask(w.runtime, id);
    EXPECT_EQ(f.state, TARN_TASK_SUCCEEDED);
    EXPECT_EQ(f.result, "background report");
    EXPECT_EQ(f.label, "back");
    EXPECT_EQ(f.notify, notify);
    EXPECT_EQ(w.requestsOf(kBack).at(0).user, "work");
    std::lock_guard<std::mutex> guard(w.lock);
    for (const auto &ev : w.events) {
        if (ev.depth == 1) {
            EXPECT_EQ(ev.taskId, id);
        }
    }
}

TEST(DelegationBackground, FifthConcurrentDelegationIsRefused)
{
    DelegationWorld w;
    w.roster({backEntry()});
    Gate gate;
    w.script(kBack, {text("done")}, &gate);
    const std::string args = agentArgs("back", "work", ",\"background\":true");
    std::vector<uint64_t> ids;
    for (int i = 0; i < 4; i++) {
        auto c = w.call(args);
        ASSERT_TRUE(c.success) << c.text;
        ids.push_back(taskIdOf(c.text));
    }
    auto fifth = w.call(args);
    EXPECT_EQ(fifth.result, TARN_RESULT_OK);
    EXPECT_FALSE(fifth.success);
    EXPECT_EQ(fifth.text, "subagent concurrency ceiling reached; wait for an active delegation");
    // A foreground delegation shares the ceiling.
    EXPECT_EQ(w.call(agentArgs("back", "now")).text, fifth.text);

    gate.release();
    for (uint64_t id : ids)
        EXPECT_EQ(waitTask(w.runtime, id).state, TARN_TASK_SUCCEEDED);
    // Every slot came back.
    auto again = w.call(args);
    ASSERT_TRUE(again.success) << again.text;
    waitTask(w.runtime, taskIdOf(again.text));
}

TEST(DelegationBackground, CancellingTheTaskCancelsTheChild)
{
    DelegationWorld w;
    w.roster({backEntry()});
    Gate gate;
    w.script(kBack, {text("too late")}, &gate);
    auto c = w.call(agentArgs("back", "work", ",\"background\":true"));
    ASSERT_TRUE(c.success) << c.text;
    uint64_t id = taskIdOf(c.text);
    gate.awaitWaiting(1);
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeCancelTask(w.runtime, id, &e)) << e.sMessage;
    gate.release();
    EXPECT_EQ(waitTask(w.runtime, id).state, TARN_TASK_CANCELLED);
    // The parent's own token is untouched.
    EXPECT_FALSE(tuzCancelRequested(w.agent->cancel));
}

TEST(DelegationBackground, FailedChildFailsTheTaskWithItsError)
{
    DelegationWorld w;
    w.roster({backEntry()});
    w.script(kBack, {failure(500)});
    auto c = w.call(agentArgs("back", "work", ",\"background\":true"));
    ASSERT_TRUE(c.success) << c.text;
    Finished f = waitTask(w.runtime, taskIdOf(c.text));
    EXPECT_EQ(f.state, TARN_TASK_FAILED);
    EXPECT_NE(f.result.find("model call failed"), std::string::npos) << f.result;
}

TEST(DelegationBackground, LongReportKeepsItsTail)
{
    DelegationWorld w(nullptr, [](tarn_runtime_config &r) { r.iMaxRetainedTaskBytes = 16; });
    w.roster({backEntry()});
    w.script(kBack, {text("0123456789abcdefghijklmnopqrstuvwxyz")});
    auto c = w.call(agentArgs("back", "work", ",\"background\":true"));
    ASSERT_TRUE(c.success) << c.text;
    Finished f = waitTask(w.runtime, taskIdOf(c.text));
    EXPECT_EQ(f.state, TARN_TASK_SUCCEEDED);
    EXPECT_EQ(f.result, "klmnopqrstuvwxyz");
    EXPECT_EQ(f.resultStart, 20u);
    EXPECT_TRUE(f.dropped);
}

// The job holds the parent, its roster, catalogue and delegation state;
// the child owns its session. Nothing of the parent's session is reached
// once the tool call has returned.
TEST(DelegationBackground, ParentDestroyedWhileChildRuns)
{
    DelegationWorld w;
    {
        std::ofstream(w.root + "/data.txt") << "still here\n";
    }
    w.roster({backEntry()});
    Gate gate;
    w.script(kBack, {tools({{"read", "{\"path\":\"data.txt\"}"}}), text("read it")}, &gate);
    w.script("", {tools({{"agent", agentArgs("back", "work", ",\"background\":true")}}), text("parent done")});
    auto o = w.run("start");
    ASSERT_EQ(o->result, TARN_RESULT_OK) << o->error.sMessage;
    std::vector<uint64_t> ids = w.taskIds();
    ASSERT_EQ(ids.size(), 1u);

    gate.awaitWaiting(1);
    tarnAgentDestroy(w.agent);
    w.agent = nullptr;
    povaSessionDestroy(w.session);
    w.session = nullptr;
    gate.release();

    Finished f = waitTask(w.runtime, ids[0]);
    EXPECT_EQ(f.state, TARN_TASK_SUCCEEDED);
    EXPECT_EQ(f.result, "read it");
    auto child = w.requestsOf(kBack);
    ASSERT_EQ(child.size(), 2u);
    ASSERT_EQ(child[1].toolResults.size(), 1u);
    EXPECT_NE(child[1].toolResults[0].find("still here"), std::string::npos);
}

}  // namespace
