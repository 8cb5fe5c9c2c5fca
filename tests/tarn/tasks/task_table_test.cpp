// The runtime task table: scheduled tasks through their states, retained
// result tails and bounded reads, the event ring and its ledger events,
// restore rules, snapshots, cancel and release, the table limit, owned
// creation with eviction, notices, the watchdog, and a process task around
// a real child whose whole group goes with the runtime.
#include "tarn_internal.h"
#include "tarn/tarn_test_util.h"

#include <tuz/process.h>

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using tarntest::createRuntime;
using tarntest::Runtime;

namespace {

// Init fills in the defaults and only the label is changed, so a test that edits one more field
// knows which field caused a refusal. The label pointer is borrowed here and must stay valid until
// the create call.
tarn_scheduled_task_config scheduledConfig(const char *label = "nightly report")
{
    tarn_scheduled_task_config c;
    tarnScheduledTaskConfigInit(&c);
    c.sLabel = label;
    return c;
}

// The id starts at 0, so a refused creation hands 0 to the caller. Checks in these helpers are
// EXPECT because ASSERT needs a function that returns void.
uint64_t createScheduled(tarn_runtime *rt, const tarn_scheduled_task_config &c)
{
    uint64_t id = 0;
    tarn_error e;
    EXPECT_TRUE(tarnRuntimeCreateScheduledTask(rt, &c, &id, &e)) << e.sMessage;
    return id;
}

uint64_t createScheduled(tarn_runtime *rt) { return createScheduled(rt, scheduledConfig()); }

// Leaves the task at revision 2: creation records revision 1 and the start records revision 2.
// Tests that count events build on this.
uint64_t runningScheduled(tarn_runtime *rt)
{
    uint64_t id = createScheduled(rt);
    tarn_error e;
    EXPECT_TRUE(tarnRuntimeStartScheduledTask(rt, id, &e)) << e.sMessage;
    return id;
}

// Takes a fresh snapshot of every owner (owner 0), copies the one record out and drops the
// snapshot again. The plain fields stay valid. A test that needs a task's strings must hold a
// snapshot of its own.
tarn_task_info infoOf(tarn_runtime *rt, uint64_t id)
{
    tarn_task_info info;
    tarnTaskInfoInit(&info);
    tarn_task_snapshot *s = tarnRuntimeTaskSnapshot(rt, 0, nullptr);
    EXPECT_TRUE(tarnTaskSnapshotFind(s, id, &info)) << id;
    tarnTaskSnapshotRelease(s);
    info.sOwnerSession = info.sLabel = info.sNotify = info.sScheduleId = nullptr;  // died with the snapshot
    return info;
}

// Returns the kept events whose revision is greater than after, oldest first; after = 0 asks for
// the whole history. lost tells whether wanted events had already left the ring.
std::vector<tarn_task_event> events(tarn_runtime *rt, uint64_t id, uint64_t after, bool *lost = nullptr)
{
    // Room for 32 events is twice what the ring keeps, so one call gets them all and no test
    // helper has to page.
    std::vector<tarn_task_event> out(32);
    size_t count = 0;
    uint64_t next = 0;
    bool historyLost = false;
    tarn_error e;
    EXPECT_TRUE(tarnRuntimeReadTaskEvents(rt, id, after, out.data(), out.size(), &count, &next, &historyLost, &e))
        << e.sMessage;
    out.resize(count);
    // The cursor is compared only when something was read, since an empty read has no last event
    // to compare it with.
    if (!out.empty()) {
        EXPECT_EQ(next, out.back().uRevision);
    }
    if (lost)
        *lost = historyLost;
    return out;
}

// Pins the exact message as well as the code, so rewording an error in the runtime also means
// changing the tests that expect it.
void expectError(const tarn_error &e, tarn_error_code code, const char *message)
{
    EXPECT_EQ(e.eCode, code) << e.sMessage;
    EXPECT_STREQ(e.sMessage, message);
}

// An entry built through the table's internal calls, as spawn would.
tarn::TaskEntry *insertVisible(tarn_runtime *rt, tarn_task_kind kind, tarn_task_state state)
{
    // Insertion gives the caller a reference next to the table's own. The caller must drop it with
    // tarnTaskRelease, also after the runtime has taken over the task.
    tarn::TaskEntry *t = tarn::tarnTaskTableInsert(rt, 0, nullptr);
    EXPECT_NE(t, nullptr);
    {
        tarn::LockGuard g(t->record.lock);
        t->kind = kind;
        t->state = state;
        tarn::tarnTaskRecordEvent(t, TARN_TASK_EVENT_CREATED);
    }
    // Publishing comes last. Until this store readers skip the entry, so nobody can see it without
    // its kind, state and first event.
    t->visible.store(1);
    return t;
}

}  // namespace

// Walks one task through create, start and finish with refused calls in between. The final
// revision 3 and the three events also prove that the refused calls recorded nothing.
TEST(TarnTasks, ScheduledTaskLifecycleAndLedger)
{
    Runtime rt(createRuntime());
    tarn_scheduled_task_config c = scheduledConfig();
    c.uOwnerAgentId = 7;
    c.uOwnerRunId = 9;
    c.sNotify = "tell me";
    c.sScheduleId = "nightly";
    c.uScheduleGeneration = 3;
    c.iScheduledAtUs = 1700000000000000;
    uint64_t id = createScheduled(rt, c);
    ASSERT_EQ(id, 1u);
    EXPECT_EQ(tarnRuntimeTaskCount(rt), 1u);

    tarn_error e;
    EXPECT_FALSE(tarnRuntimeFinishScheduledTask(rt, id, TARN_RESULT_OK, "x", &e));
    expectError(e, TARN_ERROR_CONTEXT, "scheduled task is not running");
    ASSERT_TRUE(tarnRuntimeStartScheduledTask(rt, id, &e));
    EXPECT_FALSE(tarnRuntimeStartScheduledTask(rt, id, &e));
    expectError(e, TARN_ERROR_CONTEXT, "scheduled task is not pending");
    // A result outside the accepted set is refused while the task is running, and the valid finish
    // that follows shows that the bad call left the state alone.
    EXPECT_FALSE(tarnRuntimeFinishScheduledTask(rt, id, static_cast<tarn_result>(1), "x", &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "invalid scheduled task completion");
    ASSERT_TRUE(tarnRuntimeFinishScheduledTask(rt, id, TARN_RESULT_OK, "all done", &e));

    tarn_task_snapshot *s = tarnRuntimeTaskSnapshot(rt, 0, &e);
    ASSERT_NE(s, nullptr);
    tarn_task_info info;
    tarnTaskInfoInit(&info);
    // Init has to run before the record is passed in, and the same record can then be filled again
    // by later calls.
    ASSERT_TRUE(tarnTaskSnapshotTaskAt(s, 0, &info));
    EXPECT_EQ(info.uSize, sizeof info);
    EXPECT_EQ(info.eKind, TARN_TASK_SCHEDULED);
    EXPECT_EQ(info.eState, TARN_TASK_SUCCEEDED);
    EXPECT_EQ(info.uRevision, 3u);
    EXPECT_EQ(info.uOwnerAgentId, 7u);
    EXPECT_EQ(info.iScheduledAtUs, c.iScheduledAtUs);
    EXPECT_GT(info.iStartedAtUs, 0);
    EXPECT_GE(info.iEndedAtUs, info.iStartedAtUs);
    EXPECT_STREQ(info.sLabel, "nightly report");
    EXPECT_STREQ(info.sNotify, "tell me");
    EXPECT_STREQ(info.sScheduleId, "nightly");
    EXPECT_EQ(info.uScheduleGeneration, 3u);
    // An index past the end returns false and is no error. Other tests use this as the end
    // condition of their loops.
    EXPECT_FALSE(tarnTaskSnapshotTaskAt(s, 1, &info));
    tarnTaskSnapshotRelease(s);

    std::vector<tarn_task_event> ev = events(rt, id, 0);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].eKind, TARN_TASK_EVENT_CREATED);
    EXPECT_EQ(ev[0].eState, TARN_TASK_PENDING);
    EXPECT_EQ(ev[1].eState, TARN_TASK_RUNNING);
    EXPECT_EQ(ev[2].eKind, TARN_TASK_EVENT_STATE_CHANGED);
    EXPECT_EQ(ev[2].eState, TARN_TASK_SUCCEEDED);

    // Every task event also reached the runtime's ledger.
    tarn_event_snapshot *ledger = tarnRuntimeEventSnapshot(rt, 0, 0, &e);
    // Exactly three entries: one per task event, with nothing added by creating the runtime or by
    // the refused calls.
    ASSERT_EQ(tarnEventSnapshotCount(ledger), 3u);
    tarn_event last;
    ASSERT_TRUE(tarnEventSnapshotAt(ledger, 2, &last));
    EXPECT_EQ(last.eKind, TARN_EVENT_TASK_UPDATED);
    EXPECT_EQ(last.uTaskId, id);
    EXPECT_EQ(last.uAgentId, 7u);
    EXPECT_EQ(last.uRunId, 9u);
    EXPECT_EQ(last.uTaskRevision, 3u);
    EXPECT_EQ(last.eTaskState, uint32_t(TARN_TASK_SUCCEEDED));
    EXPECT_EQ(last.eTaskKind, uint32_t(TARN_TASK_SCHEDULED));
    EXPECT_TRUE(last.bSuccess);
    // The text is built from pointer and length, so the check covers the reported length too. For
    // a task event the text is the label.
    EXPECT_EQ(std::string(last.sText, last.iTextLength), "nightly report");
    tarnEventSnapshotRelease(ledger);
}

// Only OK counts as success. ERROR and LIMIT both end as FAILED, while cancellation and timeout
// keep states of their own.
TEST(TarnTasks, FinishResultsMapToStates)
{
    Runtime rt(createRuntime());
    const struct {
        tarn_result result;
        tarn_task_state state;
        int32_t exitCode;
    } cases[] = {
        {TARN_RESULT_OK, TARN_TASK_SUCCEEDED, 0},         {TARN_RESULT_ERROR, TARN_TASK_FAILED, 1},
        {TARN_RESULT_CANCELLED, TARN_TASK_CANCELLED, 1}, {TARN_RESULT_LIMIT, TARN_TASK_FAILED, 1},
        {TARN_RESULT_TIMEOUT, TARN_TASK_TIMED_OUT, 1},
    };
    // Each case needs a new task because a finish is accepted only while the task is running. The
    // finished ones stay in the table, well below its limit.
    for (const auto &c : cases) {
        uint64_t id = runningScheduled(rt);
        tarn_error e;
        ASSERT_TRUE(tarnRuntimeFinishScheduledTask(rt, id, c.result, "", &e)) << e.sMessage;
        EXPECT_EQ(infoOf(rt, id).eState, c.state) << c.result;
    }
}

// Result offsets count from the start of the full result, not of the kept part. With 16 bytes
// written and 8 retained, the tail "89abcdef" covers offsets 8 to 16, and a read at 0 moves up to
// 8. A maximum of 0 sets no bound.
TEST(TarnTasks, RetainedResultTailAndBoundedReads)
{
    tarn_runtime_config config;
    tarnRuntimeConfigInit(&config);
    config.iMaxRetainedTaskBytes = 8;
    Runtime rt(tarnRuntimeCreate(&config, nullptr));
    uint64_t id = runningScheduled(rt);
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeFinishScheduledTask(rt, id, TARN_RESULT_OK, "0123456789abcdef", &e));

    const struct {
        uint64_t offset;
        size_t max;
        const char *text;
        uint64_t start;
        bool dropped;
    } cases[] = {
        {0, 0, "89abcdef", 8, true},  // before the kept tail: it starts there
        {10, 0, "abcdef", 10, true},
        {9, 3, "9ab", 9, true},
        {99, 0, "", 16, true},  // clamped to the end
    };
    tarn_task_output out;
    tarnTaskOutputInit(&out);
    for (const auto &c : cases) {
        // The stream offsets 5 and 6 differ from each other so that a mix-up of stdout and stderr
        // would show in the echoed values.
        ASSERT_TRUE(tarnRuntimeReadTaskOutput(rt, id, 5, 6, c.offset, c.max, &out, &e)) << e.sMessage;
        EXPECT_EQ(std::string(out.sResult, out.iResultSize), c.text) << c.offset;
        EXPECT_EQ(out.uResultStart, c.start) << c.offset;
        // The next offset is where a following read continues: the case with offset 9 and maximum
        // 3 returns "9ab" and gives 12.
        EXPECT_EQ(out.uResultNext, c.start + out.iResultSize);
        EXPECT_EQ(out.bResultDropped, c.dropped);
        EXPECT_TRUE(out.bComplete);
        // Without a capture the stream offsets are echoed.
        EXPECT_EQ(out.uStdoutStart, 5u);
        EXPECT_EQ(out.uStderrNext, 6u);
        EXPECT_EQ(out.pStdout, nullptr);
    }
    tarnTaskOutputUnit(&out);

    // A task without a result echoes the asked offset 4 and does not clamp it to 0, so a polling
    // reader keeps its place. Clamping, as with 99 becoming 16 above, applies once there is a
    // result.
    uint64_t pending = createScheduled(rt);
    ASSERT_TRUE(tarnRuntimeReadTaskOutput(rt, pending, 0, 0, 4, 0, &out, &e));
    EXPECT_EQ(out.sResult, nullptr);
    EXPECT_EQ(out.uResultNext, 4u);
    EXPECT_FALSE(out.bComplete);
    // Id 0 is treated as a missing argument, while 99 is a well-formed id that no task has. The
    // two give different messages.
    EXPECT_FALSE(tarnRuntimeReadTaskOutput(rt, 0, 0, 0, 0, 0, &out, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "runtime, task id, and output are required");
    EXPECT_FALSE(tarnRuntimeReadTaskOutput(rt, 99, 0, 0, 0, 0, &out, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "unknown or released task id");
}

// Every bad configuration gives the same error, so the case name in the failure output is what
// tells the rows apart.
TEST(TarnTasks, ScheduledConfigurationBounds)
{
    Runtime rt(createRuntime());
    // Lengths that creation must refuse. Raising one of the limits to such a length makes its row
    // fail, so the number here has to move with it.
    std::string longLabel(2049, 'l'), longNotify(501, 'n'), longSession(4097, 's'), longId(129, 'i');
    const struct {
        const char *name;
        // A plain function pointer, so the lambdas cannot capture; the long text reaches them as
        // the second argument. It lives in the case table, which keeps the c_str() pointers valid
        // during the create call.
        void (*edit)(tarn_scheduled_task_config &, const std::string &);
        std::string text;
    } cases[] = {
        {"empty label", [](tarn_scheduled_task_config &c, const std::string &) { c.sLabel = ""; }, ""},
        {"no label", [](tarn_scheduled_task_config &c, const std::string &) { c.sLabel = nullptr; }, ""},
        {"long label", [](tarn_scheduled_task_config &c, const std::string &t) { c.sLabel = t.c_str(); }, longLabel},
        {"long notify", [](tarn_scheduled_task_config &c, const std::string &t) { c.sNotify = t.c_str(); },
         longNotify},
        {"long session", [](tarn_scheduled_task_config &c, const std::string &t) { c.sOwnerSession = t.c_str(); },
         longSession},
        {"id without generation",
         [](tarn_scheduled_task_config &c, const std::string &) { c.sScheduleId = "a"; }, ""},
        {"generation without id",
         [](tarn_scheduled_task_config &c, const std::string &) { c.uScheduleGeneration = 1; }, ""},
        {"long id",
         [](tarn_scheduled_task_config &c, const std::string &t) {
             // A schedule id and a generation are accepted only together. The generation is set
             // here so that the length is the only thing wrong.
             c.sScheduleId = t.c_str();
             c.uScheduleGeneration = 1;
         },
         longId},
        {"negative time", [](tarn_scheduled_task_config &c, const std::string &) { c.iScheduledAtUs = -1; }, ""},
        {"abi", [](tarn_scheduled_task_config &c, const std::string &) { c.uAbiVersion = 9; }, ""},
        {"size", [](tarn_scheduled_task_config &c, const std::string &) { c.uSize = 8; }, ""},
    };
    for (const auto &c : cases) {
        tarn_scheduled_task_config config = scheduledConfig();
        c.edit(config, c.text);
        // Starts at 5 to prove that a refused creation writes 0 to the id and does not leave the
        // old value standing.
        uint64_t id = 5;
        tarn_error e;
        EXPECT_FALSE(tarnRuntimeCreateScheduledTask(rt, &config, &id, &e)) << c.name;
        expectError(e, TARN_ERROR_INVALID_ARGUMENT, "invalid scheduled task configuration");
        EXPECT_EQ(id, 0u);
    }
    // No refused configuration may leave a slot in use.
    EXPECT_EQ(tarnRuntimeTaskCount(rt), 0u);
}

TEST(TarnTasks, TableLimitAndIds)
{
    Runtime rt(createRuntime());
    // Ids count up from 1 on a new runtime. All 64 tasks stay pending, so the next creation finds
    // no free slot.
    for (uint64_t i = 1; i <= 64; i++)
        ASSERT_EQ(createScheduled(rt), i);
    uint64_t id = 0;
    tarn_error e;
    tarn_scheduled_task_config c = scheduledConfig();
    EXPECT_FALSE(tarnRuntimeCreateScheduledTask(rt, &c, &id, &e));
    expectError(e, TARN_ERROR_LIMIT, "runtime task limit reached");

    // A released slot is reused with a fresh id; ids never repeat.
    ASSERT_TRUE(tarnRuntimeCancelTask(rt, 3, &e));
    // The cancel has to come first, because release refuses a task that is still active.
    ASSERT_TRUE(tarnRuntimeReleaseTask(rt, 3, &e));
    // The id is 65 and not 66, which shows that the creation refused at the limit used up no id.
    EXPECT_EQ(createScheduled(rt), 65u);
}

TEST(TarnTasks, CancelAndReleaseRules)
{
    Runtime rt(createRuntime());
    uint64_t id = runningScheduled(rt);
    tarn_error e;
    EXPECT_FALSE(tarnRuntimeReleaseTask(rt, id, &e));
    expectError(e, TARN_ERROR_CONTEXT, "cannot release an active task");
    EXPECT_FALSE(tarnRuntimeReleaseTask(rt, 0, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "runtime and task id are required");
    EXPECT_FALSE(tarnRuntimeReleaseTask(nullptr, id, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "runtime and task id are required");

    // One snapshot is taken on each side of the cancel. The older one must go on reporting no stop
    // request, since a snapshot does not follow the live task.
    tarn_task_snapshot *before = tarnRuntimeTaskSnapshot(rt, 0, &e);
    ASSERT_TRUE(tarnRuntimeCancelTask(rt, id, &e)) << e.sMessage;
    // The repeated cancel succeeds but records nothing: exactly two events follow revision 2
    // below.
    ASSERT_TRUE(tarnRuntimeCancelTask(rt, id, &e)) << "a finished task cancels quietly";
    tarn_task_snapshot *after = tarnRuntimeTaskSnapshot(rt, 0, &e);
    EXPECT_FALSE(tarnTaskSnapshotStopRequested(before, id));
    EXPECT_TRUE(tarnTaskSnapshotStopRequested(after, id));
    // Asking a snapshot about id 0 gives false; this query has no error to report.
    EXPECT_FALSE(tarnTaskSnapshotStopRequested(after, 0));
    tarn_task_info info;
    tarnTaskInfoInit(&info);
    ASSERT_TRUE(tarnTaskSnapshotFind(after, id, &info));
    EXPECT_EQ(info.eState, TARN_TASK_CANCELLED);
    // Skips creation and start (revisions 1 and 2). What remains is the request at revision 3 and
    // the state change at 4, in that order.
    std::vector<tarn_task_event> ev = events(rt, id, 2);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].eKind, TARN_TASK_EVENT_CANCEL_REQUESTED);
    EXPECT_EQ(ev[1].eState, TARN_TASK_CANCELLED);

    ASSERT_TRUE(tarnRuntimeReleaseTask(rt, id, &e));
    EXPECT_EQ(tarnRuntimeTaskCount(rt), 0u);
    // A snapshot keeps its own copies after the task is gone.
    ASSERT_TRUE(tarnTaskSnapshotFind(after, id, &info));
    EXPECT_STREQ(info.sLabel, "nightly report");
    tarnTaskSnapshotRelease(before);
    tarnTaskSnapshotRelease(after);

    // A released id, zero and an id never given out are all the same to cancel and start. Release
    // differs for zero, which it reports as a missing argument.
    for (uint64_t gone : {id, uint64_t(0), uint64_t(77)}) {
        EXPECT_FALSE(tarnRuntimeCancelTask(rt, gone, &e));
        expectError(e, TARN_ERROR_INVALID_ARGUMENT, "unknown or released task id");
        EXPECT_FALSE(tarnRuntimeStartScheduledTask(rt, gone, &e));
        expectError(e, TARN_ERROR_INVALID_ARGUMENT, "unknown or released task id");
    }
    EXPECT_FALSE(tarnRuntimeReleaseTask(rt, id, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "unknown or released task id");
    // Preset to 9 to show that a failed read still sets the count to 0. A null buffer is allowed
    // with capacity 0, so the refusal here is about the id.
    size_t count = 9;
    EXPECT_FALSE(tarnRuntimeReadTaskEvents(rt, id, 0, nullptr, 0, &count, nullptr, nullptr, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "unknown or released task id");
    EXPECT_EQ(count, 0u);
    tarn_task_event one;
    EXPECT_FALSE(tarnRuntimeReadTaskEvents(rt, 0, 0, &one, 1, &count, nullptr, nullptr, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "invalid task event read request");
    // The request is checked before the task is looked up: the id is already released, yet the
    // error is about a null buffer with room for one event.
    EXPECT_FALSE(tarnRuntimeReadTaskEvents(rt, id, 0, nullptr, 1, &count, nullptr, nullptr, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "invalid task event read request");
    EXPECT_EQ(tarnRuntimeTaskSnapshot(nullptr, 0, &e), nullptr);
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "runtime is null or unavailable");
}

// Creation is revision 1, the sixteen state changes are 2 to 17 and the stop request is 18.
// Sixteen places hold 3 to 18, so revisions 1 and 2 have dropped out.
TEST(TarnTasks, EventRingKeepsTheLastSixteen)
{
    Runtime rt(createRuntime());
    tarn::TaskEntry *t = insertVisible(rt, TARN_TASK_AGENT, TARN_TASK_RUNNING);
    {
        // Recording an event and requesting a stop both change the entry's record, so the caller
        // holds its lock around them.
        tarn::LockGuard g(t->record.lock);
        for (int i = 0; i < 16; i++)
            tarn::tarnTaskRecordEvent(t, TARN_TASK_EVENT_STATE_CHANGED);
        tarn::tarnTaskRequestStop(t);
        tarn::tarnTaskRequestStop(t);  // once per task
    }
    uint64_t id = t->id;
    bool lost = false;
    std::vector<tarn_task_event> ev = events(rt, id, 0, &lost);
    EXPECT_TRUE(lost);
    ASSERT_EQ(ev.size(), 16u);
    EXPECT_EQ(ev.front().uRevision, 3u);
    EXPECT_EQ(ev.back().uRevision, 18u);
    EXPECT_EQ(ev.back().eKind, TARN_TASK_EVENT_CANCEL_REQUESTED);
    // A reader that has seen revision 2 wants 3 next, which is the oldest one kept, so nothing is
    // lost. Starting from 0 above missed 1 and 2.
    ev = events(rt, id, 2, &lost);
    EXPECT_FALSE(lost);
    EXPECT_EQ(ev.size(), 16u);
    // A reader that is up to date gets an empty list from a successful call, not an error.
    EXPECT_TRUE(events(rt, id, 18, &lost).empty());

    tarn_task_event page[4];
    size_t count = 0;
    uint64_t next = 0;
    tarn_error e;
    // Paging: after revision 10 with room for four gives 11 to 14, and the returned 14 is the
    // value to pass as after for the next page.
    ASSERT_TRUE(tarnRuntimeReadTaskEvents(rt, id, 10, page, 4, &count, &next, &lost, &e));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(page[0].uRevision, 11u);
    EXPECT_EQ(next, 14u);
    {
        tarn::LockGuard g(t->record.lock);
        // No worker stands behind this entry, so the test finishes it by hand. Otherwise the
        // runtime's teardown would wait for a task that nobody completes.
        t->finished = true;
        tarn::tarnTaskSetState(t, TARN_TASK_SUCCEEDED);
    }
    // Drops only the reference from insertion; the table still holds its own until the runtime
    // goes.
    tarn::tarnTaskRelease(t);
}

// Only a scheduled task that was still pending can carry on after a restore. Other unfinished work
// has no process or agent behind it any more and becomes LOST. The restore itself is recorded as
// revision 2, and turning the task LOST adds revision 3.
TEST(TarnTasks, RestoreTurnsRunningWorkLost)
{
    Runtime rt(createRuntime());
    const struct {
        tarn_task_kind kind;
        tarn_task_state state;
        tarn_task_state effective;
        uint64_t revision; /* after the restore */
    } cases[] = {
        {TARN_TASK_PROCESS, TARN_TASK_RUNNING, TARN_TASK_LOST, 3},
        {TARN_TASK_AGENT, TARN_TASK_PENDING, TARN_TASK_LOST, 3},
        {TARN_TASK_SCHEDULED, TARN_TASK_PENDING, TARN_TASK_PENDING, 2},
        {TARN_TASK_SCHEDULED, TARN_TASK_RUNNING, TARN_TASK_LOST, 3},
        {TARN_TASK_PROCESS, TARN_TASK_SUCCEEDED, TARN_TASK_SUCCEEDED, 2},
        {TARN_TASK_AGENT, TARN_TASK_TIMED_OUT, TARN_TASK_TIMED_OUT, 2},
    };
    uint64_t nextId = 100;
    for (const auto &c : cases) {
        tarn_task_info info;
        tarnTaskInfoInit(&info);
        info.uTaskId = nextId;
        info.eKind = c.kind;
        info.eState = c.state;
        info.sLabel = "restored";
        info.iCreatedAtUs = 1000;
        info.iStartedAtUs = 2000;
        // A notice already taken must stay taken, or the agent would be told about the same task
        // again after a restore.
        info.bNoticeTaken = true;
        uint64_t id = 0;
        tarn_error e;
        ASSERT_TRUE(tarnRuntimeRestoreTask(rt, &info, &id, &e)) << e.sMessage;
        // The increment happens after the comparison, so the six rows use ids 100 to 105 and
        // nextId ends at 106.
        EXPECT_EQ(id, nextId++);
        tarn_task_info got = infoOf(rt, id);
        EXPECT_EQ(got.eState, c.effective) << c.kind << "/" << c.state;
        EXPECT_EQ(got.uRevision, c.revision);
        EXPECT_EQ(got.iCreatedAtUs, 1000);
        EXPECT_TRUE(got.bNoticeTaken);
        // The record sets no end time, so restore has to supply one for each task that is terminal
        // afterwards, including those it has just turned LOST. A task still pending gets none.
        EXPECT_EQ(got.iEndedAtUs > 0, tarn::taskTerminal(c.effective));
        EXPECT_EQ(events(rt, id, 1).front().eKind, TARN_TASK_EVENT_RESTORED);
    }
    // Fresh ids continue after the largest restored one.
    EXPECT_EQ(createScheduled(rt), nextId);

    tarn_task_info dup;
    tarnTaskInfoInit(&dup);
    dup.uTaskId = 100;
    tarn_error e;
    EXPECT_FALSE(tarnRuntimeRestoreTask(rt, &dup, nullptr, &e));
    expectError(e, TARN_ERROR_CONTEXT, "task id is already in use");
    // Id 0 asks restore to pick one. The scheduled task above took 106, so this one gets 107.
    dup.uTaskId = 0;
    uint64_t fresh = 0;
    ASSERT_TRUE(tarnRuntimeRestoreTask(rt, &dup, &fresh, &e));
    EXPECT_EQ(fresh, nextId + 1);
}

TEST(TarnTasks, RestoreRefusesInconsistentRecords)
{
    Runtime rt(createRuntime());
    std::string longLabel(2049, 'x');
    // The number limits guard against wrapping. Fresh ids continue after the largest restored one,
    // so UINT64_MAX would leave none. A restore can add two revisions, and UINT64_MAX - 1 plus two
    // would wrap to 0.
    const struct {
        const char *name;
        void (*edit)(tarn_task_info &, const std::string &);
    } cases[] = {
        {"largest id", [](tarn_task_info &i, const std::string &) { i.uTaskId = UINT64_MAX; }},
        {"revision", [](tarn_task_info &i, const std::string &) { i.uRevision = UINT64_MAX - 1; }},
        {"own parent",
         [](tarn_task_info &i, const std::string &) {
             // The parent link needs a real id to be compared with, so both fields are set to 4.
             i.uTaskId = 4;
             i.uParentTaskId = 4;
         }},
        {"kind", [](tarn_task_info &i, const std::string &) { i.eKind = static_cast<tarn_task_kind>(3); }},
        {"state", [](tarn_task_info &i, const std::string &) { i.eState = static_cast<tarn_task_state>(7); }},
        {"negative time", [](tarn_task_info &i, const std::string &) { i.iScheduledAtUs = -5; }},
        {"started before created",
         [](tarn_task_info &i, const std::string &) {
             // Times must not run backwards: a task created at 10 cannot have started at 9. The
             // next row checks the same between start and end.
             i.iCreatedAtUs = 10;
             i.iStartedAtUs = 9;
         }},
        {"ended before started",
         [](tarn_task_info &i, const std::string &) {
             i.iStartedAtUs = 10;
             i.iEndedAtUs = 9;
         }},
        {"long label", [](tarn_task_info &i, const std::string &t) { i.sLabel = t.c_str(); }},
        {"generation without id", [](tarn_task_info &i, const std::string &) { i.uScheduleGeneration = 2; }},
        {"abi", [](tarn_task_info &i, const std::string &) { i.uAbiVersion = 11; }},
    };
    for (const auto &c : cases) {
        tarn_task_info info;
        tarnTaskInfoInit(&info);
        c.edit(info, longLabel);
        tarn_error e;
        // The id output may be null; the refusal comes from the edited field alone, since the
        // other fields keep their Init values.
        EXPECT_FALSE(tarnRuntimeRestoreTask(rt, &info, nullptr, &e)) << c.name;
        expectError(e, TARN_ERROR_INVALID_ARGUMENT, "invalid restored task metadata");
    }
    EXPECT_EQ(tarnRuntimeTaskCount(rt), 0u);
}

TEST(TarnTasks, SnapshotSortsAndFiltersByOwner)
{
    Runtime rt(createRuntime());
    for (uint64_t owner : {2, 1, 2}) {
        tarn_task_info info;
        tarnTaskInfoInit(&info);
        // Gives ids out of order: owner 2 with count 0 gives 4, owner 1 with count 1 gives 8,
        // owner 2 with count 2 gives 6. Insertion order is 4, 8, 6, so the ascending list below
        // can come only from sorting.
        info.uTaskId = 10 - owner * 3 + tarnRuntimeTaskCount(rt);
        info.uOwnerAgentId = owner;
        info.eKind = TARN_TASK_SCHEDULED;
        info.eState = TARN_TASK_SUCCEEDED;
        ASSERT_TRUE(tarnRuntimeRestoreTask(rt, &info, nullptr, nullptr));
    }
    // Invisible entries count for no reader.
    tarn::TaskEntry *hidden = tarn::tarnTaskTableInsert(rt, 0, nullptr);
    // This entry is never published. It takes a slot, but the count, the snapshots and the lookup
    // by id must all pass over it.
    ASSERT_NE(hidden, nullptr);
    EXPECT_EQ(tarnRuntimeTaskCount(rt), 3u);
    tarn_error e;
    // Owner 0 selects every task; another value selects only the tasks of that agent.
    tarn_task_snapshot *all = tarnRuntimeTaskSnapshot(rt, 0, &e);
    tarn_task_snapshot *two = tarnRuntimeTaskSnapshot(rt, 2, &e);
    ASSERT_EQ(tarnTaskSnapshotCount(all), 3u);
    ASSERT_EQ(tarnTaskSnapshotCount(two), 2u);
    std::vector<uint64_t> ids;
    tarn_task_info info;
    tarnTaskInfoInit(&info);
    for (size_t i = 0; tarnTaskSnapshotTaskAt(all, i, &info); i++)
        ids.push_back(info.uTaskId);
    EXPECT_EQ(ids, (std::vector<uint64_t>{4, 6, 8}));
    for (size_t i = 0; tarnTaskSnapshotTaskAt(two, i, &info); i++)
        EXPECT_EQ(info.uOwnerAgentId, 2u);
    // Ref returns the same pointer with one more reference, which is why the snapshot is released
    // twice below.
    EXPECT_EQ(tarnTaskSnapshotRef(all), all);
    tarnTaskSnapshotRelease(all);
    tarnTaskSnapshotRelease(all);
    tarnTaskSnapshotRelease(two);
    EXPECT_EQ(tarn::tarnTaskFind(rt, hidden->id), nullptr);
    tarn::tarnTaskRelease(hidden);  // the table keeps its reference until teardown
}

namespace {

// Gives each test a real agent on its own runtime and workspace directory. Tasks are created for
// that agent through the internal calls, without starting any work, so a test decides when each
// one finishes.
struct AgentFixture : ::testing::Test {
    std::filesystem::path dir;
    pova_session *session = nullptr;
    tarn_runtime *rt = nullptr;
    tarn_agent_definition *definition = nullptr;
    tarn_agent *agent = nullptr;
    tarn_tool_context context{};

    void SetUp() override
    {
        // The process id and the test name keep the directories apart when several test processes
        // run at the same time.
        dir = std::filesystem::path(::testing::TempDir()) /
              ("tarn_tasks_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        pova_error pe;
        session = povaSessionCreate(nullptr, &pe);
        rt = createRuntime();
        tarn_agent_definition_config dc;
        tarnAgentDefinitionConfigInit(&dc);
        dc.bRegisterBuiltinTools = false;
        definition = tarnAgentDefinitionCreate(&dc, nullptr);
        tarn_agent_options o;
        tarnAgentOptionsInit(&o);
        o.pSession = session;
        // Needs a named variable: the options keep only the c_str() pointer, which must stay valid
        // until the agent has been created.
        std::string root = dir.string();
        o.sWorkspaceRoot = root.c_str();
        o.sSessionPath = "sessions/main.json";
        tarn_error e;
        agent = tarnAgentCreateWithRuntime(rt, definition, &o, &e);
        ASSERT_NE(agent, nullptr) << e.sMessage;
        context.pAgent = agent;
        // Tasks created with this context are stamped with run 5, which the eviction test reads
        // back as the owner run.
        context.uRunId = 5;
    }
    void TearDown() override
    {
        // The agent goes first because it was built on the definition, the runtime and the
        // session. The directory goes last, after everything that could use it.
        tarnAgentDestroy(agent);
        tarnAgentDefinitionRelease(definition);
        tarnRuntimeRelease(rt);
        povaSessionDestroy(session);
        std::filesystem::remove_all(dir);
    }

    // An owned AGENT task made visible, finished as told.
    uint64_t owned(bool finish, const char *result = nullptr)
    {
        tarn::TaskEntry *t = tarn::tarnTaskCreateOwned(agent, &context, TARN_TASK_AGENT);
        // Creation is refused when the agent's tasks fill its share and none may be evicted. The
        // caller sees that as id 0, which no task has.
        if (!t)
            return 0;
        {
            tarn::LockGuard g(t->record.lock);
            if (result)
                t->resultText = tarn::copyString(result);
            if (finish) {
                // The flag, the clean exit and the state change are set under one lock, so no
                // reader sees a finished task that still looks running.
                t->finished = true;
                t->exitedCleanly = true;
                tarn::tarnTaskSetState(t, TARN_TASK_SUCCEEDED);
            }
        }
        t->visible.store(1);
        uint64_t id = t->id;
        // The id is read before the reference is given back. From then on the task is reached
        // through the table only.
        tarn::tarnTaskRelease(t);
        return id;
    }
};

}  // namespace

// An agent may hold eight tasks. A finished one can make room only after its notice was taken, so
// that no outcome disappears before the agent has heard of it.
TEST_F(AgentFixture, OwnedCreationEvictsOnlyNoticedFinishedTasks)
{
    std::vector<uint64_t> ids;
    for (int i = 0; i < 8; i++)
        ids.push_back(owned(true, i == 0 ? "first result" : nullptr));
    tarn_task_info first = infoOf(rt, ids[0]);
    EXPECT_EQ(first.uOwnerRunId, 5u);
    EXPECT_EQ(first.eState, TARN_TASK_SUCCEEDED);
    EXPECT_EQ(owned(false), 0u) << "every finished task still has a notice to give";

    tarn_task_notice notices[16];
    // There is room for sixteen but only eight are waiting; they arrive with the first created
    // task in front.
    ASSERT_EQ(tarnAgentTakeTaskNotices(agent, notices, 16), 8u);
    EXPECT_EQ(notices[0].uTaskId, ids[0]);
    EXPECT_STREQ(notices[0].sPreview, "first result");
    EXPECT_EQ(notices[0].iExitCode, 0);
    EXPECT_TRUE(notices[0].bExitedCleanly);
    EXPECT_EQ(tarnAgentTakeTaskNotices(agent, notices, 16), 0u) << "a notice is taken once";
    EXPECT_EQ(events(rt, ids[0], 0).back().eKind, TARN_TASK_EVENT_NOTICE_TAKEN);

    // With all notices taken the same call now succeeds. One old task is dropped for the new one,
    // so the count stays at eight.
    uint64_t ninth = owned(false);
    ASSERT_NE(ninth, 0u);
    tarn_error e;
    EXPECT_FALSE(tarnRuntimeCancelTask(rt, ids[7], &e)) << "the entry nearest the end was evicted";
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "unknown or released task id");
    EXPECT_EQ(tarnRuntimeTaskCount(rt), 8u);
    tarn_task_info info = infoOf(rt, ninth);
    EXPECT_EQ(info.eState, TARN_TASK_RUNNING);
    EXPECT_EQ(info.uOwnerAgentId, agent->id);
    // The session path is a string owned by the snapshot, and infoOf clears those pointers, so
    // this check needs a snapshot held by the test.
    tarn_task_snapshot *s = tarnRuntimeTaskSnapshot(rt, agent->id, nullptr);
    ASSERT_TRUE(tarnTaskSnapshotFind(s, ninth, &info));
    EXPECT_STREQ(info.sOwnerSession, "sessions/main.json");
    tarnTaskSnapshotRelease(s);
    // Mark the running one finished so teardown does not wait for a worker.
    tarn::TaskEntry *t = tarn::tarnTaskFind(rt, ninth);
    {
        tarn::LockGuard g(t->record.lock);
        t->finished = true;
    }
    tarn::tarnTaskRelease(t);
}

// Two things can wake an agent: a running task past its reminder time, asked about on each call,
// and a finished task whose notice nobody took, nudged once. The test moves the recorded clocks
// back instead of sleeping.
TEST_F(AgentFixture, WatchdogRemindersAndUncollectedNotices)
{
    tarn_watchdog_digest d;
    // Without tasks there is nothing to wait for, and a next wake of 0 means that no timer is
    // needed.
    ASSERT_TRUE(tarnTaskWatchdog(agent, &d));
    EXPECT_FALSE(d.bShouldWake);
    EXPECT_EQ(d.uNextWakeMs, 0u);

    uint64_t running = owned(false);
    uint64_t done = owned(true);
    tarn::TaskEntry *r = tarn::tarnTaskFind(rt, running);
    tarn::TaskEntry *f = tarn::tarnTaskFind(rt, done);
    // Read once, so that all the backdated times below are relative to the same moment.
    uint64_t now = povaClockUs();
    {
        tarn::LockGuard g(r->record.lock);
        r->remindAfterMs = 10000;
        // Created 4 seconds ago with a 10 second reminder, so 6 seconds are left.
        r->createdClock = now - 4000 * 1000;
    }
    {
        tarn::LockGuard g(f->record.lock);
        f->endedClock = now - 30ull * 1000 * 1000;
    }
    ASSERT_TRUE(tarnTaskWatchdog(agent, &d));
    EXPECT_FALSE(d.bShouldWake);
    EXPECT_EQ(d.iRunningTasks, 1u);
    EXPECT_EQ(d.iUncollectedNotices, 1u);
    // The reminder is due in about six seconds, the nudge in about thirty.
    EXPECT_GT(d.uNextWakeMs, 5000u);
    // The nearer of the two deadlines decides. The range of one second leaves room for the time
    // that passes between reading the clock and this call.
    EXPECT_LE(d.uNextWakeMs, 6000u);

    {
        tarn::LockGuard g(r->record.lock);
        // Eleven seconds is past the ten second reminder, and 61 seconds below is past the nudge,
        // so both reasons to wake now apply.
        r->createdClock = now - 11000ull * 1000;
    }
    {
        tarn::LockGuard g(f->record.lock);
        f->endedClock = now - 61ull * 1000 * 1000;
    }
    // The first call uses up the nudge, so the second wakes for the stalled task alone.
    for (int call = 0; call < 2; call++) {
        ASSERT_TRUE(tarnTaskWatchdog(agent, &d));
        EXPECT_TRUE(d.bShouldWake) << "a stalled task asks every time";
        EXPECT_EQ(d.iStalledTasks, 1u);
        EXPECT_EQ(d.iUncollectedNotices, 1u);
        EXPECT_EQ(d.uNextWakeMs, 0u);
    }
    {
        tarn::LockGuard g(r->record.lock);
        // Zero turns the reminder off, which leaves the old notice as the only possible reason to
        // wake.
        r->remindAfterMs = 0;
    }
    ASSERT_TRUE(tarnTaskWatchdog(agent, &d));
    EXPECT_FALSE(d.bShouldWake) << "the nudge for the old notice was given once";
    // The nudge does not collect the notice: it stays counted until the agent takes it.
    EXPECT_EQ(d.iUncollectedNotices, 1u);
    {
        tarn::LockGuard g(r->record.lock);
        r->finished = true;
    }
    tarn::tarnTaskRelease(r);
    tarn::tarnTaskRelease(f);
}

namespace {

// A PROCESS task around a real child in its own group whose grandchild
// would outlive it; the stdout pipe stays open while any of them lives.
struct ProcessTask {
    uint64_t id = 0;
    int pipe = -1;
    ProcessTask(tarn_runtime *rt, const char *script)
    {
        xprocessconfig c;
        tuzProcessConfigInit(&c);
        c.Target = XPROCESS_EXEC;
        c.Program = "/bin/sh";
        const char *args[] = {"-c", script};
        c.Args = args;
        c.ArgCount = 2;
        c.InheritEnv = true;
        // The group lets one signal reach the shell and everything it started, without touching
        // the test process itself.
        c.NewGroup = true;
        c.Stdin.Mode = XPROCESS_IO_NULL;
        c.Stdout.Mode = XPROCESS_IO_PIPE;
        c.Stderr.Mode = XPROCESS_IO_NULL;
        xprocess *p = tuzProcessSpawn(&c);
        EXPECT_NE(p, nullptr);
        // A separate descriptor for the same pipe. The process handle closes its own when the task
        // or the runtime goes, and the test must still be able to read afterwards.
        pipe = ::dup(int(tuzProcessStreamNative(p, XPROCESS_STDOUT)));
        tarn::TaskEntry *t = insertVisible(rt, TARN_TASK_PROCESS, TARN_TASK_RUNNING);
        {
            tarn::LockGuard g(t->record.lock);
            // The entry takes over the process handle here; the test does not release it itself.
            t->process = p;
            t->commandPreview = tarn::copyString(script);
        }
        id = t->id;
        tarn::tarnTaskRelease(t);
    }
    ~ProcessTask() { ::close(pipe); }
    // Read until every writer is gone; fails rather than hangs.
    bool groupGone()
    {
        char buffer[256];
        for (;;) {
            pollfd p{pipe, POLLIN, 0};
            // Waits at most a minute for each piece of output. A timeout returns 0 and a failure
            // -1, and both count as a group that is not gone.
            if (::poll(&p, 1, 60000) != 1)
                return false;
            ssize_t n = ::read(pipe, buffer, sizeof buffer);
            // A read of 0 is end of file, which a pipe gives only when every copy of its write end
            // is closed, so no child is left. A negative value is a read error and reports false.
            if (n <= 0)
                return n == 0;
        }
    }
};

}  // namespace

// The script leaves two sleepers in one group: one in the background and one that replaced the
// shell through exec. If only the direct child were killed, the other would hold the pipe open and
// groupGone would time out.
TEST(TarnTasks, ProcessTaskCancelStopsTheWholeGroup)
{
    Runtime rt(createRuntime());
    ProcessTask task(rt, "sleep 300 & exec sleep 300");
    EXPECT_EQ(infoOf(rt, task.id).eState, TARN_TASK_RUNNING);
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeCancelTask(rt, task.id, &e)) << e.sMessage;
    ASSERT_TRUE(task.groupGone());
    uint64_t done = 0;
    // The pipe proves that the processes are gone, but the recorded outcome may come later. The
    // wait makes sure the task is finished before its state is read.
    tarn_result r = tarnRuntimeWaitTasks(rt, &task.id, 1, TARN_TASK_WAIT_ANY, POVA_DEADLINE_NEVER, nullptr, &done, &e);
    ASSERT_EQ(r, TARN_RESULT_OK) << e.sMessage;
    EXPECT_EQ(done, task.id);
    tarn_task_info info = infoOf(rt, task.id);
    // The requested cancel decides the state, although the child died from a signal. Signal 9 is
    // SIGKILL, which a process cannot catch or ignore.
    EXPECT_EQ(info.eState, TARN_TASK_CANCELLED);
    EXPECT_TRUE(info.bExitStatusValid);
    EXPECT_EQ(info.iExitSignal, 9);
}

TEST(TarnTasks, ProcessTaskExitsAndRuntimeTeardownKillsTheRest)
{
    // Held as a plain pointer because the release in the middle of the test is the thing being
    // tested.
    tarn_runtime *rt = createRuntime();
    ProcessTask quick(rt, "exit 3");
    ProcessTask lasting(rt, "sleep 300 & exec sleep 300");
    ASSERT_TRUE(quick.groupGone());
    uint64_t done = 0;
    tarn_error e;
    ASSERT_EQ(tarnRuntimeWaitTasks(rt, &quick.id, 1, TARN_TASK_WAIT_ALL, POVA_DEADLINE_NEVER, nullptr, &done, &e),
              TARN_RESULT_OK);
    tarn_task_info info = infoOf(rt, quick.id);
    // An exit code other than zero makes the task FAILED, and the code itself is kept for the
    // reader.
    EXPECT_EQ(info.eState, TARN_TASK_FAILED);
    EXPECT_EQ(info.iExitCode, 3);
    tarnRuntimeRelease(rt);
    // Still readable without the runtime, because the pipe end belongs to ProcessTask.
    EXPECT_TRUE(lasting.groupGone()) << "the runtime's teardown stops the group";
}

TEST(TarnTasks, ProcessOutputReadsShareOneBudget)
{
    Runtime rt(createRuntime());
    tarn_process_output_options o;
    tarnProcessOutputOptionsInit(&o);
    tarn_error e;
    tarn_process_output *capture = tarnProcessOutputCreate(&o, &e);
    ASSERT_NE(capture, nullptr) << e.sMessage;
    // The flag chooses the stream: false writes to stdout and true to stderr. The capture then
    // holds 9 and 4 bytes.
    ASSERT_TRUE(tarnProcessOutputWrite(capture, false, "hello out", 9));
    ASSERT_TRUE(tarnProcessOutputWrite(capture, true, "err!", 4));
    tarn::TaskEntry *t = insertVisible(rt, TARN_TASK_PROCESS, TARN_TASK_RUNNING);
    {
        tarn::LockGuard g(t->record.lock);
        t->capture = capture;  // the task owns it from here
    }
    const struct {
        uint64_t outOffset, errOffset;
        size_t max;
        const char *out, *err;
        uint64_t outStart, errStart;
    } cases[] = {
        {0, 0, 7, "hello o", "", 0, 0},  // stdout first, stderr gets what is left
        {7, 0, 0, "ut", "err!", 7, 0},
        {100, 2, 0, "", "r!", 9, 2},  // starts clamp to what each stream holds
    };
    tarn_task_output out;
    tarnTaskOutputInit(&out);
    // The first row returns the next offsets 7 for stdout and 0 for stderr. The second row
    // continues from exactly these and gets the rest of both streams, which is how a reader pages.
    for (const auto &c : cases) {
        ASSERT_TRUE(tarnRuntimeReadTaskOutput(rt, t->id, c.outOffset, c.errOffset, 0, c.max, &out, &e))
            << e.sMessage;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.pStdout), out.iStdoutSize), c.out);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.pStderr), out.iStderrSize), c.err);
        EXPECT_EQ(out.uStdoutStart, c.outStart);
        EXPECT_EQ(out.uStdoutNext, c.outStart + out.iStdoutSize);
        EXPECT_EQ(out.uStderrStart, c.errStart);
        EXPECT_EQ(out.uStderrNext, c.errStart + out.iStderrSize);
        EXPECT_FALSE(out.bStdoutDropped);
        // Reading everything captured so far does not make the output complete; the task is still
        // running and may write more.
        EXPECT_FALSE(out.bComplete);
    }
    tarnTaskOutputUnit(&out);
    {
        tarn::LockGuard g(t->record.lock);
        t->finished = true;
        tarn::tarnTaskSetState(t, TARN_TASK_SUCCEEDED);
    }
    tarn::tarnTaskRelease(t);
}

// A process task can hold something borrowed from its owner. Releasing the task must give it back
// through the owner's callback exactly once.
TEST(TarnTasks, ReleaseReturnsTheProcessLease)
{
    Runtime rt(createRuntime());
    struct Owner {
        int released = 0;
        void *lease = nullptr;
    } owner;
    // Only the address matters: it is a unique value that the callback must receive unchanged.
    int leaseToken = 0;
    tarn::TaskEntry *t = insertVisible(rt, TARN_TASK_PROCESS, TARN_TASK_FAILED);
    {
        tarn::LockGuard g(t->record.lock);
        // Captures nothing, so that it converts to a plain function pointer; the counter is
        // reached through ownerUserData.
        t->ownerRelease = [](void *data, void *lease) {
            auto *o = static_cast<Owner *>(data);
            o->released++;
            o->lease = lease;
        };
        t->ownerUserData = &owner;
        t->lease = &leaseToken;
        t->leaseHeld = true;
        // Release accepts only a task that is no longer active, so the entry is marked finished as
        // well as FAILED.
        t->finished = true;
    }
    uint64_t id = t->id;
    tarn::tarnTaskRelease(t);
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeReleaseTask(rt, id, &e)) << e.sMessage;
    EXPECT_EQ(owner.released, 1);
    EXPECT_EQ(owner.lease, &leaseToken);
}

TEST(TarnTasks, EntryOutlivesItsRuntime)
{
    tarn_runtime *rt = createRuntime();
    uint64_t id = runningScheduled(rt);
    // The lookup returns its own reference, and this one alone keeps the entry in memory once the
    // table is gone.
    tarn::TaskEntry *held = tarn::tarnTaskFind(rt, id);
    ASSERT_NE(held, nullptr);
    tarnRuntimeRelease(rt);
    // The ledger went with the runtime: later events stay in the ring only.
    {
        tarn::LockGuard g(held->record.lock);
        // Teardown clears the pointer back to the runtime, so code holding an entry must check it
        // under the lock before using it.
        EXPECT_EQ(held->runtime, nullptr);
        tarn::tarnTaskSetState(held, TARN_TASK_SUCCEEDED);
        // Creation, start and this change make 3, so teardown itself recorded no event on the
        // task.
        EXPECT_EQ(held->revision, 3u);
    }
    tarn::tarnTaskRelease(held);
}
