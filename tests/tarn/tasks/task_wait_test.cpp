// ctest-label: concurrency
// The runtime wait across threads: woken by a scheduled task another thread
// finishes, ALL waiting for every id, a task released mid-wait, a cancel
// from another thread, an expired deadline, and refused requests.
#include "tarn_internal.h"
#include "tarn/tarn_test_util.h"

#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

using tarntest::createRuntime;
using tarntest::Runtime;

namespace {

// Creates and starts a task, so the returned id belongs to one that stays unfinished until
// finish() is called on it. A failed step is reported without stopping the test.
uint64_t runningScheduled(tarn_runtime *rt)
{
    tarn_scheduled_task_config c;
    tarnScheduledTaskConfigInit(&c);
    c.sLabel = "job";
    uint64_t id = 0;
    EXPECT_TRUE(tarnRuntimeCreateScheduledTask(rt, &c, &id, nullptr));
    EXPECT_TRUE(tarnRuntimeStartScheduledTask(rt, id, nullptr));
    return id;
}

void finish(tarn_runtime *rt, uint64_t id)
{
    tarn_error e;
    EXPECT_TRUE(tarnRuntimeFinishScheduledTask(rt, id, TARN_RESULT_OK, "ok", &e)) << e.sMessage;
}

// Returns once the thread sleeps in the kernel: the waiter's only sleep is
// inside the wait's rounds, so the wait has taken its ids by then.
void untilAsleep(pid_t tid)
{
    for (;;) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The thread name in parentheses may itself contain spaces or a closing parenthesis, so
        // the last one is the reliable anchor. The state letter sits two characters after it: in
        // "42 (a) b) S 1" that is 'S'.
        size_t close = line.rfind(')');
        // A failed or short read leaves no match, so the loop simply tries again.
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S')
            return;
        sched_yield();
    }
}

}  // namespace

TEST(TarnTaskWait, AnyWokenByAnotherThread)
{
    Runtime rt(createRuntime());
    uint64_t ids[2] = {runningScheduled(rt), runningScheduled(rt)};
    // The latch only brings the finish close to the wait; it may still land just before or during
    // it, and both orders must give the same result.
    std::latch started(1);
    std::thread worker([&] {
        started.wait();
        finish(rt, ids[1]);
    });
    started.count_down();
    uint64_t done = 0;
    tarn_error e;
    EXPECT_EQ(tarnRuntimeWaitTasks(rt, ids, 2, TARN_TASK_WAIT_ANY, POVA_DEADLINE_NEVER, nullptr, &done, &e),
              TARN_RESULT_OK)
        << e.sMessage;
    // Only the second id was finished, so the wait must report that one and not the first in the
    // array.
    EXPECT_EQ(done, ids[1]);
    // The worker uses rt and ids, so it has to be joined before they leave scope.
    worker.join();
}

TEST(TarnTaskWait, AllWaitsForEveryIdInCallerOrder)
{
    Runtime rt(createRuntime());
    uint64_t ids[3] = {runningScheduled(rt), runningScheduled(rt), runningScheduled(rt)};
    std::thread worker([&] {
        // The finishing order is third, first, second, so the expected ids[0] is neither the first
        // nor the last to finish. Reporting by completion time would fail here.
        for (uint64_t id : {ids[2], ids[0], ids[1]})
            finish(rt, id);
    });
    uint64_t done = 0;
    tarn_error e;
    EXPECT_EQ(tarnRuntimeWaitTasks(rt, ids, 3, TARN_TASK_WAIT_ALL, POVA_DEADLINE_NEVER, nullptr, &done, &e),
              TARN_RESULT_OK);
    EXPECT_EQ(done, ids[0]) << "the first finished id in the caller's order";
    worker.join();
}

TEST(TarnTaskWait, ReleasedWhileWaiting)
{
    Runtime rt(createRuntime());
    uint64_t ids[2] = {runningScheduled(rt), runningScheduled(rt)};
    // Read on the main thread, since the same call inside the lambda would give the worker's own
    // id.
    pid_t waiter = gettid();
    std::thread worker([&] {
        // Without this the release could come before the wait takes its ids, and the wait would
        // then be refused for an unknown or released id instead.
        untilAsleep(waiter);
        // The other task is never finished, so the ALL wait cannot succeed and only the release
        // can end it.
        finish(rt, ids[0]);
        EXPECT_TRUE(tarnRuntimeReleaseTask(rt, ids[0], nullptr));
    });
    tarn_error e;
    EXPECT_EQ(tarnRuntimeWaitTasks(rt, ids, 2, TARN_TASK_WAIT_ALL, POVA_DEADLINE_NEVER, nullptr, nullptr, &e),
              TARN_RESULT_ERROR);
    EXPECT_EQ(e.eCode, TARN_ERROR_CONTEXT);
    EXPECT_STREQ(e.sMessage, "task was released while waiting");
    worker.join();
}

TEST(TarnTaskWait, CancelAndDeadline)
{
    Runtime rt(createRuntime());
    uint64_t id = runningScheduled(rt);
    xcancel *cancel = tuzCancelCreate();
    // The request may arrive before or during the wait. The task never finishes, so cancellation
    // is the only way out in both cases.
    std::thread canceller([&] { tuzCancelRequest(cancel); });
    tarn_error e;
    EXPECT_EQ(tarnRuntimeWaitTasks(rt, &id, 1, TARN_TASK_WAIT_ANY, POVA_DEADLINE_NEVER, cancel, nullptr, &e),
              TARN_RESULT_CANCELLED);
    EXPECT_EQ(e.eCode, TARN_ERROR_CANCELLED);
    EXPECT_STREQ(e.sMessage, "task wait was cancelled");
    // Joining first ensures tuzCancelRequest has returned before the object it uses is destroyed.
    canceller.join();
    tuzCancelDestroy(cancel);

    // The current time as a deadline has already been reached when the wait checks it. The task is
    // still running, so the result must be a timeout and not a completion.
    EXPECT_EQ(tarnRuntimeWaitTasks(rt, &id, 1, TARN_TASK_WAIT_ANY, povaClockUs(), nullptr, nullptr, &e),
              TARN_RESULT_TIMEOUT);
    EXPECT_EQ(e.eCode, TARN_ERROR_TIMEOUT);
    EXPECT_STREQ(e.sMessage, "task wait deadline expired");
}

TEST(TarnTaskWait, RefusedRequests)
{
    Runtime rt(createRuntime());
    uint64_t id = runningScheduled(rt);
    uint64_t unknown[2] = {id, 99};
    // The first five rows each break one argument rule. The count of 65537 comes with a single id,
    // so it must be refused before the array is read. The last row puts a live id ahead of 99,
    // showing that one bad id refuses the whole request. The mode is kept as an int so that the
    // out-of-range 2 fits in the table.
    const struct {
        tarn_runtime *runtime;
        const uint64_t *ids;
        size_t count;
        int mode;
        const char *message;
    } cases[] = {
        {nullptr, &id, 1, 0, "invalid task wait request"},
        {rt, nullptr, 1, 0, "invalid task wait request"},
        {rt, &id, 0, 0, "invalid task wait request"},
        {rt, &id, 65537, 0, "invalid task wait request"},
        {rt, &id, 1, 2, "invalid task wait request"},
        {rt, unknown, 2, 1, "task wait contains an unknown or released id"},
    };
    for (const auto &c : cases) {
        tarn_error e;
        // No deadline is set and the task never finishes, so a request accepted by mistake would
        // hang here and not fail an expectation.
        EXPECT_EQ(tarnRuntimeWaitTasks(c.runtime, c.ids, c.count, static_cast<tarn_task_wait_mode>(c.mode),
                                       POVA_DEADLINE_NEVER, nullptr, nullptr, &e),
                  TARN_RESULT_ERROR)
            << c.message;
        EXPECT_EQ(e.eCode, TARN_ERROR_INVALID_ARGUMENT);
        EXPECT_STREQ(e.sMessage, c.message);
    }
}
