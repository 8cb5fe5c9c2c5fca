// ctest-label: concurrency
// The event waiter: storage layout and info, polls and deadlines against an
// auto-reset and a manual-reset event, a set from another thread ending a
// wait without limit, and the argument, owner, event and active-wait errors
// of its own domain, none of which consumes a signal.
#include <tuz/event_waiter.h>
#include <tuz/thread.h>
#include <tuz/time.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "concurrency/sync_internal.h"
#include "tuz/expect_error.h"

namespace {

void expectWaiter(xerrkind kind, cstr operation)
{
    expectError({kind, "tuz.event_waiter", (int32_t)kind, operation, "event deadline waiter operation failed"});
}

/* Waits until the waiter's owner is inside its wait on the event. */
void untilWaiting(xevent *event)
{
    while (tuzEventWaiters(event) == 0)
        tuzThreadYield();
}

struct Fixture {
    xevent event;
    xeventwaiter waiter;
    explicit Fixture(bool manual = false)
    {
        EXPECT_TRUE(tuzEventInit(&event, manual, false));
        EXPECT_TRUE(tuzEventWaiterInit(&waiter, &event, 0));
    }
    ~Fixture()
    {
        tuzEventWaiterUnit(&waiter);
        tuzEventUnit(&event);
        tuzClearError();
    }
};

TEST(EventWaiter, LayoutAndInfo)
{
    Fixture f;
    EXPECT_EQ(sizeof(xeventwaiter), 32u);
    EXPECT_EQ(memcmp(f.waiter.Opaque, "1WEX", 4), 0);
    xeventwaiterinfo info;
    ASSERT_TRUE(tuzEventWaiterGet(&f.waiter, &info));
    EXPECT_EQ(info.StorageBytes, 32u);
    EXPECT_EQ(info.Backend, XEVENT_WAITER_POSIX_MONOTONIC);
    EXPECT_EQ(info.NativeTimers, 0u);

    // The precise flag holds on the monotonic backend.
    xeventwaiter precise;
    ASSERT_TRUE(tuzEventWaiterInit(&precise, &f.event, TUZ_EVENT_WAITER_REQUIRE_PRECISE));
    EXPECT_TRUE(tuzEventWaiterUnit(&precise));
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(EventWaiter, PollsAndDeadlines)
{
    Fixture autoReset;
    EXPECT_EQ(tuzEventWaiterWaitFor(&autoReset.waiter, 0), XWAIT_TIMEOUT);
    ASSERT_TRUE(tuzEventSet(&autoReset.event));
    EXPECT_EQ(tuzEventWaiterWaitFor(&autoReset.waiter, 0), XWAIT_OK);
    EXPECT_EQ(tuzEventTryWait(&autoReset.event), XWAIT_TIMEOUT) << "the poll took the one signal";

    // A set event wins at once, whatever the deadline.
    ASSERT_TRUE(tuzEventSet(&autoReset.event));
    EXPECT_EQ(tuzEventWaiterWaitFor(&autoReset.waiter, 50), XWAIT_OK);
    ASSERT_TRUE(tuzEventSet(&autoReset.event));
    EXPECT_EQ(tuzEventWaiterWaitFor(&autoReset.waiter, -1), XWAIT_OK);

    // A time-out never comes early.
    for (int64_t ms : {1, 5, 20}) {
        double start = tuzTimer();
        EXPECT_EQ(tuzEventWaiterWaitFor(&autoReset.waiter, ms), XWAIT_TIMEOUT);
        EXPECT_GE(tuzTimer() - start, (double)ms / 1000.0) << ms;
    }

    Fixture manual(true);
    ASSERT_TRUE(tuzEventSet(&manual.event));
    EXPECT_EQ(tuzEventWaiterWaitFor(&manual.waiter, 0), XWAIT_OK);
    EXPECT_EQ(tuzEventWaiterWaitFor(&manual.waiter, 10), XWAIT_OK) << "a manual-reset event stays set";
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(EventWaiter, SetFromAnotherThreadEndsTheWait)
{
    Fixture f;
    std::thread setter([&] {
        untilWaiting(&f.event);
        tuzEventSet(&f.event);
    });
    EXPECT_EQ(tuzEventWaiterWaitFor(&f.waiter, -1), XWAIT_OK);
    setter.join();
    std::thread again([&] {
        untilWaiting(&f.event);
        tuzEventSet(&f.event);
    });
    EXPECT_EQ(tuzEventWaiterWaitFor(&f.waiter, 600000), XWAIT_OK);
    again.join();
}

TEST(EventWaiter, RefusalsKeepTheSignal)
{
    Fixture f;
    ASSERT_TRUE(tuzEventSet(&f.event));
    EXPECT_EQ(tuzEventWaiterWaitFor(&f.waiter, -2), XWAIT_ERROR);
    expectWaiter(XERR_ARGUMENT, "wait.timeout");

    xwaitresult other = XWAIT_OK;
    std::thread stranger([&] {
        other = tuzEventWaiterWaitFor(&f.waiter, 0);
        expectWaiter(XERR_STATE, "wait.owner");
    });
    stranger.join();
    EXPECT_EQ(other, XWAIT_ERROR);
    EXPECT_EQ(tuzEventWaiterWaitFor(&f.waiter, 0), XWAIT_OK) << "the refused waits left the event set";

    // Unit from another thread while the owner waits.
    std::thread unit([&] {
        untilWaiting(&f.event);
        EXPECT_FALSE(tuzEventWaiterUnit(&f.waiter));
        expectWaiter(XERR_STATE, "unit.active");
        xeventwaiterinfo info;
        EXPECT_TRUE(tuzEventWaiterGet(&f.waiter, &info)) << "Get may run beside a wait";
        tuzEventSet(&f.event);
    });
    EXPECT_EQ(tuzEventWaiterWaitFor(&f.waiter, -1), XWAIT_OK);
    unit.join();

    // The waiter lives on while its event is gone.
    ASSERT_TRUE(tuzEventUnit(&f.event));
    EXPECT_EQ(tuzEventWaiterWaitFor(&f.waiter, 0), XWAIT_ERROR);
    expectWaiter(XERR_STATE, "wait.event");
    ASSERT_TRUE(tuzEventInit(&f.event, false, false));

    ASSERT_TRUE(tuzEventWaiterUnit(&f.waiter));
    EXPECT_EQ(f.waiter.Align, 0u);
    EXPECT_FALSE(tuzEventWaiterUnit(&f.waiter));
    expectWaiter(XERR_STATE, "unit");
    EXPECT_EQ(tuzEventWaiterWaitFor(&f.waiter, 0), XWAIT_ERROR);
    expectWaiter(XERR_STATE, "wait");
    xeventwaiterinfo info;
    EXPECT_FALSE(tuzEventWaiterGet(&f.waiter, &info));
    expectWaiter(XERR_STATE, "get");
    EXPECT_EQ(tuzEventWaiterWaitFor(nullptr, 0), XWAIT_ERROR);
    expectWaiter(XERR_ARGUMENT, "wait");
}

TEST(EventWaiter, InitAndGetArguments)
{
    xevent event;
    ASSERT_TRUE(tuzEventInit(&event, false, false));
    xeventwaiter waiter;
    memset(&waiter, 0xAB, sizeof waiter);
    EXPECT_FALSE(tuzEventWaiterInit(nullptr, &event, 0));
    expectWaiter(XERR_ARGUMENT, "init");
    EXPECT_FALSE(tuzEventWaiterInit(&waiter, nullptr, 0));
    expectWaiter(XERR_ARGUMENT, "init");
    EXPECT_FALSE(tuzEventWaiterInit(&waiter, &event, 2));
    expectWaiter(XERR_ARGUMENT, "init");
    // Waiter storage inside the event's.
    EXPECT_FALSE(tuzEventWaiterInit(reinterpret_cast<xeventwaiter *>(event.Opaque + 64), &event, 0));
    expectWaiter(XERR_ARGUMENT, "init");
    xevent never;
    memset(&never, 0, sizeof never);
    EXPECT_FALSE(tuzEventWaiterInit(&waiter, &never, 0));
    expectWaiter(XERR_STATE, "init.event");
    uint8_t untouched[sizeof waiter];
    memset(untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(memcmp(&waiter, untouched, sizeof waiter), 0) << "a refused init leaves the storage alone";

    ASSERT_TRUE(tuzEventWaiterInit(&waiter, &event, 0));
    EXPECT_FALSE(tuzEventWaiterGet(&waiter, nullptr));
    expectWaiter(XERR_ARGUMENT, "get.output");
    EXPECT_FALSE(tuzEventWaiterGet(&waiter, reinterpret_cast<xeventwaiterinfo *>(waiter.Opaque + 8)));
    expectWaiter(XERR_ARGUMENT, "get.output");
    EXPECT_FALSE(tuzEventWaiterGet(&waiter, reinterpret_cast<xeventwaiterinfo *>(event.Opaque + 16)));
    expectWaiter(XERR_ARGUMENT, "get.output");
    EXPECT_TRUE(tuzEventWaiterUnit(&waiter));
    EXPECT_TRUE(tuzEventUnit(&event));
}

}  // namespace
