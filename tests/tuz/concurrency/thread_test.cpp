// ctest-label: concurrency
// Runtime threads: the two references, waiting (on oneself, with time-outs,
// many waiters), the fixed exit order seen through a detach hook and key
// destructors, thread-key passes, once cells and the processor count.
#include <tuz/sync.h>
#include <tuz/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/error_internal.h"
#include "concurrency/thread_internal.h"
#include "tuz/expect_error.h"

namespace {

using namespace std::chrono_literals;

int32_t returnData(ptr data) { return (int32_t)(intptr_t)data; }

TEST(Thread, RunsAndReportsExitCode)
{
    struct Seen {
        xthread *self;
        uint64_t id;
        ptr data;
    } seen{};
    auto proc = [](ptr p) -> int32_t {
        auto *s = static_cast<Seen *>(p);
        s->self = tuzThreadCurrent();
        s->id = tuzThreadCurrentId();
        s->data = tuzThreadCurrentData(+[](ptr) -> int32_t { return 0; });
        return -42;
    };
    xthread *t = tuzThreadCreate(proc, &seen, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(tuzThreadId(t), 0u);
    EXPECT_NE(tuzThreadId(t), tuzThreadCurrentId());
    ASSERT_EQ(tuzThreadWait(t), XWAIT_OK);
    EXPECT_EQ(tuzThreadState(t), XTHREAD_FINISHED);
    EXPECT_EQ(tuzThreadExitCode(t), -42);
    EXPECT_EQ(seen.self, t);
    EXPECT_EQ(seen.id, tuzThreadId(t));
    EXPECT_EQ(seen.data, nullptr);  // a different procedure
    EXPECT_EQ(tuzThreadCurrent(), nullptr);
    EXPECT_EQ(tuzThreadCurrentData(returnData), nullptr);
    tuzThreadDestroy(t);

    xthread *big = tuzThreadCreate(returnData, (ptr)7, 1 << 20);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(tuzThreadWait(big), XWAIT_OK);
    EXPECT_EQ(tuzThreadExitCode(big), 7);
    tuzThreadRelease(big);

    EXPECT_EQ(tuzThreadCreate(nullptr, nullptr, 0), nullptr);
    expectArgument();
}

TEST(Thread, WaitRulesAndTimeouts)
{
    xevent *go = tuzEventCreate(true, false);
    ASSERT_NE(go, nullptr);
    auto proc = [](ptr p) -> int32_t {
        // Waiting on oneself fails at once instead of deadlocking.
        EXPECT_EQ(tuzThreadWait(tuzThreadCurrent()), XWAIT_ERROR);
        expectState();
        EXPECT_FALSE(tuzThreadStopRequested(tuzThreadCurrent()));
        EXPECT_EQ(tuzEventWait(static_cast<xevent *>(p)), XWAIT_OK);
        return tuzThreadStopping() ? 1 : 0;
    };
    xthread *t = tuzThreadCreate(proc, go, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tuzThreadWaitFor(t, 0), XWAIT_TIMEOUT);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tuzThreadWaitFor(t, 25), XWAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
    EXPECT_EQ(tuzThreadWaitFor(t, -2), XWAIT_ERROR);
    expectWaitError();
    EXPECT_EQ(tuzThreadExitCode(t), 0);
    expectState();
    xthreadstate state = XTHREAD_FINISHED;
    EXPECT_TRUE(tuzThreadStateTry(t, &state));
    EXPECT_EQ(state, XTHREAD_RUNNING);

    // Several waiters at once.
    std::vector<std::thread> waiters;
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (tuzThreadWaitFor(t, 10000) == XWAIT_OK)
                done.fetch_add(1);
        });
    EXPECT_TRUE(tuzThreadStop(t));
    EXPECT_TRUE(tuzThreadStop(t));
    EXPECT_TRUE(tuzThreadStopRequested(t));
    EXPECT_TRUE(tuzEventSet(go));
    for (auto &w : waiters)
        w.join();
    EXPECT_EQ(done.load(), 4);
    EXPECT_EQ(tuzThreadExitCode(t), 1);
    tuzThreadDestroy(t);
    EXPECT_TRUE(tuzEventDestroy(go));

    EXPECT_EQ(tuzThreadWait(nullptr), XWAIT_ERROR);
    expectArgument();
    EXPECT_EQ(tuzThreadWaitFor(nullptr, -5), XWAIT_ERROR);
    expectWaitError();
    EXPECT_EQ(tuzThreadState(nullptr), XTHREAD_FINISHED);
    expectArgument();
    EXPECT_FALSE(tuzThreadStateTry(nullptr, &state));
    EXPECT_FALSE(tuzThreadStopRequested(nullptr));
    EXPECT_FALSE(tuzThreadStopping());
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(tuzThreadStop(nullptr));
    expectArgument();
    EXPECT_EQ(tuzThreadId(nullptr), 0u);
    expectArgument();
    tuzThreadDestroy(nullptr);
}

// The kernel reuses the ids of ended threads: a wait on a finished thread
// whose recorded id is now the caller's is an ordinary wait, not a self-wait.
TEST(Thread, WaitOnFinishedThreadWhoseIdWasReused)
{
    xthread *t = tuzThreadCreate([](ptr) -> int32_t { return 7; }, nullptr, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tuzThreadWait(t), XWAIT_OK);
    t->id = tuzThreadCurrentId();
    EXPECT_EQ(tuzThreadWait(t), XWAIT_OK);
    EXPECT_EQ(tuzThreadWaitFor(t, 0), XWAIT_OK);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzThreadExitCode(t), 7);
    tuzThreadDestroy(t);
}

TEST(Thread, DetachedThreadFreesItself)
{
    struct Events {
        xevent *go = tuzEventCreate(true, false);
        xevent *finished = tuzEventCreate(true, false);
    } events;
    ASSERT_TRUE(events.go && events.finished);
    auto proc = [](ptr p) -> int32_t {
        auto *e = static_cast<Events *>(p);
        tuzEventWait(e->go);
        tuzEventSet(e->finished);
        return 0;
    };
    xthread *t = tuzThreadCreate(proc, &events, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tuzThreadRef(t), t);
    tuzThreadRelease(t);
    std::string task = "/proc/self/task/" + std::to_string(tuzThreadId(t));
    tuzThreadDestroy(t);  // detaches the thread, still waiting for go
    EXPECT_TRUE(tuzEventSet(events.go));
    EXPECT_EQ(tuzEventWait(events.finished), XWAIT_OK);
    // The object is freed before the native thread ends (a leak would show
    // under ASan); the kernel drops the task entry once it has.
    while (access(task.c_str(), F_OK) == 0)
        std::this_thread::yield();
    EXPECT_TRUE(tuzEventDestroy(events.go));
    EXPECT_TRUE(tuzEventDestroy(events.finished));
    EXPECT_EQ(tuzThreadRef(nullptr), nullptr);
    expectArgument();
}

// The exit order: procedure, coroutine detach, key destructors (the current
// error still set), current error dropped, FINISHED.
std::string gOrder;
xthreadkey *gOrderKey;

TEST(Thread, ExitOrder)
{
    gOrder.clear();
    gOrderKey = tuzThreadKeyCreate([](ptr value) {
        gOrder += static_cast<const char *>(value);
        gOrder += tuzGetError() ? "+error;" : "-error;";
        gOrder += tuzThreadCurrent() ? "current;" : "foreign;";
    });
    ASSERT_NE(gOrderKey, nullptr);
    tuzThreadSetCoDetachHook([] { gOrder += "detach;"; });
    auto proc = [](ptr) -> int32_t {
        gOrder += "proc;";
        tuzThreadKeySet(gOrderKey, (ptr) "key");
        tuzRaiseErrorCause(XERR_IO, "tuz.test", 9, "exit", "left behind", nullptr);
        return 0;
    };
    xthread *t = tuzThreadCreate(proc, nullptr, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tuzThreadWait(t), XWAIT_OK);
    tuzThreadSetCoDetachHook(nullptr);
    EXPECT_EQ(gOrder, "proc;detach;key+error;current;");
    tuzThreadDestroy(t);
    EXPECT_TRUE(tuzThreadKeyDestroy(gOrderKey));
}

std::vector<std::string> gDestroyed;

TEST(ThreadKey, SetReplaceTakeAndDestroy)
{
    gDestroyed.clear();
    xthreadkey *key = tuzThreadKeyCreate([](ptr v) { gDestroyed.push_back(static_cast<const char *>(v)); });
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(tuzThreadKeyGet(key), nullptr);
    EXPECT_TRUE(tuzThreadKeySet(key, nullptr));  // clearing an unset key
    char a[] = "a", b[] = "b", c[] = "c";
    ASSERT_TRUE(tuzThreadKeySet(key, a));
    ASSERT_TRUE(tuzThreadKeySet(key, a));  // same pointer: nothing runs
    EXPECT_TRUE(gDestroyed.empty());
    ASSERT_TRUE(tuzThreadKeySet(key, b));
    EXPECT_EQ(gDestroyed, std::vector<std::string>{"a"});
    EXPECT_EQ(tuzThreadKeyGet(key), b);
    EXPECT_EQ(tuzThreadKeyTake(key), b);
    EXPECT_EQ(tuzThreadKeyGet(key), nullptr);
    EXPECT_EQ(tuzThreadKeyTake(key), nullptr);
    EXPECT_EQ(gDestroyed.size(), 1u);

    // Values belong to their thread; a runtime thread drops its own at exit.
    ASSERT_TRUE(tuzThreadKeySet(key, c));
    auto proc = [](ptr k) -> int32_t {
        auto *key = static_cast<xthreadkey *>(k);
        EXPECT_EQ(tuzThreadKeyGet(key), nullptr);
        static char other[] = "other";
        EXPECT_TRUE(tuzThreadKeySet(key, other));
        return 0;
    };
    xthread *t = tuzThreadCreate(proc, key, 0);
    ASSERT_EQ(tuzThreadWait(t), XWAIT_OK);
    tuzThreadDestroy(t);
    EXPECT_EQ(gDestroyed, (std::vector<std::string>{"a", "other"}));
    EXPECT_EQ(tuzThreadKeyGet(key), c);

    ASSERT_TRUE(tuzThreadKeyDestroy(key));
    EXPECT_EQ(gDestroyed.back(), "c");
}

TEST(ThreadKey, ClosedKeyFailsWithState)
{
    xthreadkey *key = tuzThreadKeyCreate(nullptr);
    ASSERT_NE(key, nullptr);
    xevent *set = tuzEventCreate(true, false), *release = tuzEventCreate(true, false);
    struct Ctx {
        xthreadkey *key;
        xevent *set, *release;
    } ctx{key, set, release};
    // Another thread keeps a value, so the key outlives its Destroy.
    auto holder = [](ptr p) -> int32_t {
        auto *c = static_cast<Ctx *>(p);
        EXPECT_TRUE(tuzThreadKeySet(c->key, (ptr)1));
        tuzEventSet(c->set);
        tuzEventWait(c->release);
        return 0;
    };
    xthread *t = tuzThreadCreate(holder, &ctx, 0);
    ASSERT_EQ(tuzEventWait(set), XWAIT_OK);
    ASSERT_TRUE(tuzThreadKeyDestroy(key));
    EXPECT_EQ(tuzThreadKeyGet(key), nullptr);
    expectState();
    EXPECT_FALSE(tuzThreadKeySet(key, (ptr)2));
    expectState();
    EXPECT_EQ(tuzThreadKeyTake(key), nullptr);
    expectState();
    EXPECT_FALSE(tuzThreadKeyDestroy(key));
    expectState();
    tuzEventSet(release);
    EXPECT_EQ(tuzThreadWait(t), XWAIT_OK);  // the holder's exit frees the key
    tuzThreadDestroy(t);
    tuzEventDestroy(set);
    tuzEventDestroy(release);
    EXPECT_TRUE(tuzThreadKeyDestroy(nullptr));
    EXPECT_EQ(tuzThreadKeyGet(nullptr), nullptr);
    expectArgument();
}

xthreadkey *gFirst, *gSecond;
int gResets;

TEST(ThreadKey, ClearRunsUpToFourPasses)
{
    // A destructor that sets a key already cleared in this pass has that value
    // destroyed in the next pass.
    gResets = 0;
    gSecond = tuzThreadKeyCreate([](ptr) { ++gResets; });
    gFirst = tuzThreadKeyCreate([](ptr) { tuzThreadKeySet(gSecond, (ptr)2); });
    ASSERT_TRUE(tuzThreadKeySet(gFirst, (ptr)1));
    ASSERT_TRUE(tuzThreadKeySet(gSecond, (ptr)3));  // newest: cleared first
    EXPECT_TRUE(tuzThreadKeysClear());
    EXPECT_EQ(gResets, 2);
    EXPECT_EQ(tuzThreadKeyGet(gSecond), nullptr);
    EXPECT_TRUE(tuzThreadKeysClear());  // nothing left

    // A destructor that keeps setting values outlasts the four passes.
    gResets = 0;
    xthreadkey *again = tuzThreadKeyCreate([](ptr v) {
        ++gResets;
        tuzThreadKeySet(gFirst, v);
    });
    tuzThreadKeyDestroy(gFirst);
    gFirst = again;
    ASSERT_TRUE(tuzThreadKeySet(gFirst, (ptr)5));
    EXPECT_FALSE(tuzThreadKeysClear());
    expectState();
    EXPECT_EQ(gResets, 4);
    ASSERT_EQ(tuzThreadKeyTake(gFirst), (ptr)5);
    EXPECT_TRUE(tuzThreadKeyDestroy(gFirst));
    EXPECT_TRUE(tuzThreadKeyDestroy(gSecond));
}

TEST(Once, RunsUntilItSucceeds)
{
    xonce once = TUZ_ONCE_INIT;
    static_assert(sizeof(xonce) == TUZ_ONCE_STORAGE_SIZE && alignof(xonce) == 8);
    int calls = 0;
    auto fail = [](ptr p) {
        ++*static_cast<int *>(p);
        return false;
    };
    auto succeed = [](ptr p) {
        ++*static_cast<int *>(p);
        return true;
    };
    EXPECT_FALSE(tuzOnce(&once, fail, &calls));
    EXPECT_TRUE(tuzOnce(&once, succeed, &calls));
    EXPECT_TRUE(tuzOnce(&once, succeed, &calls));
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(tuzOnce(nullptr, succeed, &calls));
    expectArgument();
    EXPECT_FALSE(tuzOnce(&once, nullptr, nullptr));
    expectArgument();

    // Recursive use fails instead of deadlocking.
    static xonce inner = TUZ_ONCE_INIT;
    auto recursive = [](ptr) {
        EXPECT_FALSE(tuzOnce(&inner, [](ptr) { return true; }, nullptr));
        expectState();
        return true;
    };
    EXPECT_TRUE(tuzOnce(&inner, recursive, nullptr));
}

TEST(Once, ConcurrentCallersRunItOnce)
{
    static xonce once = TUZ_ONCE_INIT;
    static std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (tuzOnce(&once,
                        [](ptr) {
                            runs.fetch_add(1);
                            std::this_thread::sleep_for(5ms);
                            return true;
                        },
                        nullptr))
                ok.fetch_add(1);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(ok.load(), 8);
}

TEST(Thread, CpuCountAndYield)
{
    EXPECT_GE(tuzCpuCount(), 1u);
    tuzThreadYield();
    EXPECT_EQ(tuzThreadCurrentId(), tuzThreadCurrentId());
}

}  // namespace
