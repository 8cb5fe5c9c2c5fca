// ctest-label: concurrency
// Signal watches: the table and its errors, batches and totals, registration
// order, once watches, ignore/restore with the previous disposition put back,
// raise, Off and Shutdown joining a running callback, and real signals sent by
// kill(1) from a shell reaching the watches on the dispatcher thread.
#include <tuz/signal.h>
#include <tuz/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "tuz/expect_error.h"
#include "tuz/peer_util.h"

namespace {

using Callback = std::function<void(xsignalwatch *, const xsignalevent &)>;

/* Events seen by the watches, with the thread each ran on. */
struct Seen {
    struct Entry {
        xsignalevent event;
        uint64_t thread;
        int tag;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Entry> entries;

    void add(const xsignalevent &e, int tag)
    {
        std::lock_guard<std::mutex> lock(m);
        entries.push_back({e, tuzThreadCurrentId(), tag});
        cv.notify_all();
    }
    /* Waits for n entries; the time limit only turns a hang into a failure. */
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return entries.size() >= n; });
    }
    std::vector<Entry> snapshot()
    {
        std::lock_guard<std::mutex> lock(m);
        return entries;
    }
};

/* A latch a callback can block on. */
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release()
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    void pass()
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return open; });
    }
};

void callThrough(xsignalwatch *watch, const xsignalevent *event, ptr data)
{
    (*static_cast<Callback *>(data))(watch, *event);
}

void ignoreEvent(xsignalwatch *, const xsignalevent *, ptr) {}

void countFree(ptr data) { ++*static_cast<std::atomic<int> *>(data); }

void recordTo(xsignalwatch *, const xsignalevent *event, ptr data) { static_cast<Seen *>(data)->add(*event, 0); }

void (*disposition(int signo))(int)
{
    struct sigaction current = {};
    sigaction(signo, nullptr, &current);
    return current.sa_handler;
}

void expectSignal(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    expectError({kind, "tuz.signal", code, operation, message});
}

class Signal : public ::testing::Test {
protected:
    void TearDown() override
    {
        EXPECT_TRUE(tuzSignalShutdown());
        EXPECT_EQ(tuzGetError(), nullptr);
        tuzClearError();
    }
};

TEST_F(Signal, TableAndBadArguments)
{
    struct Row {
        xsignal code;
        const char *name;
        bool supported;
    };
    const Row rows[] = {{XSIGNAL_INT, "INT", true},       {XSIGNAL_TERM, "TERM", true},
                        {XSIGNAL_HUP, "HUP", true},       {XSIGNAL_BREAK, "BREAK", true},
                        {XSIGNAL_CLOSE, "CLOSE", true},   {XSIGNAL_LOGOFF, "LOGOFF", false},
                        {XSIGNAL_SHUTDOWN, "SHUTDOWN", false}};
    for (const Row &r : rows) {
        EXPECT_STREQ(tuzSignalName(r.code), r.name);
        EXPECT_EQ(tuzSignalSupported(r.code), r.supported) << r.name;
    }
    EXPECT_STREQ(tuzSignalName((xsignal)9999), "UNKNOWN");
    EXPECT_STREQ(tuzSignalName(XSIGNAL_NONE), "UNKNOWN");
    EXPECT_FALSE(tuzSignalSupported((xsignal)9999));
    EXPECT_EQ(tuzGetError(), nullptr);

    Seen seen;
    std::atomic<int> freed{0};
    EXPECT_EQ(tuzSignalOn(XSIGNAL_LOGOFF, recordTo, &seen), nullptr);
    expectSignal(XERR_UNSUPPORTED, XSIGNAL_ERROR_UNSUPPORTED, "code", "signal is not supported on this platform");
    EXPECT_EQ(tuzSignalOnOwned((xsignal)9999, recordTo, &freed, countFree), nullptr);
    expectSignal(XERR_ARGUMENT, XSIGNAL_ERROR_CODE, "code", "signal code is invalid");
    EXPECT_EQ(tuzSignalOnceOwned(XSIGNAL_NONE, recordTo, &freed, countFree), nullptr);
    expectSignal(XERR_ARGUMENT, XSIGNAL_ERROR_CODE, "code", "signal code is invalid");
    EXPECT_EQ(freed, 0) << "a failed creation does not take owned data";
    EXPECT_EQ(tuzSignalOn(XSIGNAL_INT, nullptr, nullptr), nullptr);
    expectArgument();
    EXPECT_FALSE(tuzSignalIgnore(XSIGNAL_SHUTDOWN));
    expectSignal(XERR_UNSUPPORTED, XSIGNAL_ERROR_UNSUPPORTED, "code", "signal is not supported on this platform");
    EXPECT_FALSE(tuzSignalRestore((xsignal)-1));
    expectSignal(XERR_ARGUMENT, XSIGNAL_ERROR_CODE, "code", "signal code is invalid");

    for (xsignal code : {XSIGNAL_CLOSE, XSIGNAL_HUP, XSIGNAL_BREAK}) {
        EXPECT_FALSE(tuzSignalRaise(code));
        expectSignal(XERR_UNSUPPORTED, XSIGNAL_ERROR_UNSUPPORTED, "raise",
                     "signal cannot be raised programmatically on this platform");
    }
    EXPECT_EQ(tuzSignalCount((xsignal)9999), 0u);
    expectSignal(XERR_ARGUMENT, XSIGNAL_ERROR_CODE, "count", "signal code is invalid");
    EXPECT_FALSE(tuzSignalReceived((xsignal)9999));
    expectSignal(XERR_ARGUMENT, XSIGNAL_ERROR_CODE, "count", "signal code is invalid");
    EXPECT_FALSE(tuzSignalClear((xsignal)9999));
    expectSignal(XERR_ARGUMENT, XSIGNAL_ERROR_CODE, "clear", "signal code is invalid");

    EXPECT_EQ(tuzSignalRef(nullptr), nullptr);
    expectArgument();
    EXPECT_FALSE(tuzSignalOff(nullptr));
    expectArgument();
    tuzSignalFree(nullptr);
    EXPECT_FALSE(tuzSignalActive(nullptr));
    EXPECT_EQ(tuzSignalCode(nullptr), XSIGNAL_NONE);
    EXPECT_TRUE(tuzSignalHealthy());
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST_F(Signal, RaisedIntIsDispatchedWithTotals)
{
    void (*before)(int) = disposition(SIGINT);
    Seen seen;
    xsignalwatch *w = tuzSignalOn(XSIGNAL_INT, recordTo, &seen);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(tuzSignalActive(w));
    EXPECT_EQ(tuzSignalCode(w), XSIGNAL_INT);
    EXPECT_NE(disposition(SIGINT), before) << "the hub's handler is installed";

    xtime start = tuzNow();
    ASSERT_TRUE(tuzSignalRaise(XSIGNAL_INT));
    ASSERT_TRUE(seen.waitFor(1));
    auto e = seen.snapshot()[0];
    EXPECT_EQ(e.event.Code, XSIGNAL_INT);
    EXPECT_EQ(e.event.SystemCode, 2);
    EXPECT_EQ(e.event.Count, 1u);
    EXPECT_EQ(e.event.Total, 1u);
    EXPECT_STREQ(e.event.Name, "INT");
    EXPECT_GE(e.event.Time, start);
    EXPECT_LE(e.event.Time, tuzNow());
    EXPECT_NE(e.thread, tuzThreadCurrentId()) << "callbacks run on the dispatcher";

    EXPECT_EQ(tuzSignalCount(XSIGNAL_INT), 1u);
    EXPECT_EQ(tuzSignalCount(XSIGNAL_NONE), 1u);
    EXPECT_TRUE(tuzSignalReceived(XSIGNAL_INT));
    EXPECT_FALSE(tuzSignalReceived(XSIGNAL_TERM));
    EXPECT_TRUE(tuzSignalClear(XSIGNAL_NONE));
    EXPECT_EQ(tuzSignalCount(XSIGNAL_INT), 0u);

    EXPECT_TRUE(tuzSignalOff(w));
    EXPECT_TRUE(tuzSignalOff(w)) << "Off is idempotent";
    EXPECT_FALSE(tuzSignalActive(w));
    EXPECT_EQ(disposition(SIGINT), before) << "the last watch puts the disposition back";
    tuzSignalFree(w);
}

TEST_F(Signal, NotificationsMergeWhileTheDispatcherIsBusy)
{
    Seen seen;
    Gate first, second;
    std::atomic<int> calls{0};
    Callback cb = [&](xsignalwatch *, const xsignalevent &e) {
        seen.add(e, 0);
        int n = ++calls;
        if (n == 1)
            first.pass();
        if (n == 3)
            second.pass();
    };
    xsignalwatch *w = tuzSignalOn(XSIGNAL_INT, callThrough, &cb);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(tuzSignalRaise(XSIGNAL_INT));
    ASSERT_TRUE(seen.waitFor(1));  // the dispatcher now sits in the callback
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(tuzSignalRaise(XSIGNAL_INT));
    first.release();
    ASSERT_TRUE(seen.waitFor(2));
    auto batch = seen.snapshot()[1].event;
    EXPECT_EQ(batch.Count, 10u);
    EXPECT_EQ(batch.Total, 11u);
    EXPECT_EQ(tuzSignalCount(XSIGNAL_INT), 11u);

    // Clear drops what the busy dispatcher has not taken yet.
    ASSERT_TRUE(tuzSignalRaise(XSIGNAL_INT));
    ASSERT_TRUE(seen.waitFor(3));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(tuzSignalRaise(XSIGNAL_INT));
    EXPECT_TRUE(tuzSignalClear(XSIGNAL_INT));
    EXPECT_EQ(tuzSignalCount(XSIGNAL_INT), 0u);
    second.release();
    ASSERT_TRUE(tuzSignalRaise(XSIGNAL_INT));
    ASSERT_TRUE(seen.waitFor(4));
    auto after = seen.snapshot();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3].event.Count, 1u);
    EXPECT_EQ(after[3].event.Total, 1u);
    tuzSignalFree(w);
}

TEST_F(Signal, WatchesRunInRegistrationOrder)
{
    Seen seen;
    xsignalwatch *late = nullptr;
    Callback lateCb = [&](xsignalwatch *, const xsignalevent &e) { seen.add(e, 3); };
    Callback firstCb = [&](xsignalwatch *, const xsignalevent &e) {
        seen.add(e, 1);
        if (!late)
            late = tuzSignalOn(XSIGNAL_TERM, callThrough, &lateCb);
    };
    Callback secondCb = [&](xsignalwatch *, const xsignalevent &e) { seen.add(e, 2); };
    xsignalwatch *a = tuzSignalOn(XSIGNAL_TERM, callThrough, &firstCb);
    xsignalwatch *b = tuzSignalOn(XSIGNAL_TERM, callThrough, &secondCb);
    ASSERT_TRUE(a && b);

    ASSERT_TRUE(tuzSignalRaise(XSIGNAL_TERM));  // a real SIGTERM, now handled
    ASSERT_TRUE(seen.waitFor(2));
    ASSERT_TRUE(tuzSignalRaise(XSIGNAL_TERM));
    ASSERT_TRUE(seen.waitFor(5));
    auto all = seen.snapshot();
    ASSERT_EQ(all.size(), 5u) << "the watch added during the first batch saw only the second";
    int order[5];
    for (int i = 0; i < 5; ++i) {
        order[i] = all[i].tag;
        EXPECT_EQ(all[i].event.SystemCode, 15);
        EXPECT_EQ(all[i].event.Count, 1u);
        EXPECT_EQ(all[i].thread, all[0].thread);
    }
    EXPECT_EQ(std::vector<int>(order, order + 5), (std::vector<int>{1, 2, 1, 2, 3}));
    EXPECT_EQ(all[4].event.Total, 2u);
    tuzSignalFree(a);
    tuzSignalFree(b);
    tuzSignalFree(late);
}

TEST_F(Signal, OnceWatchIsGoneBeforeItsCallback)
{
    void (*before)(int) = disposition(SIGTERM);
    Seen seen;
    std::atomic<bool> activeInside{true};
    std::atomic<bool> restoredInside{false};
    xsignalwatch *w = nullptr;
    std::atomic<int> freed{0};
    Callback cb = [&](xsignalwatch *self, const xsignalevent &e) {
        activeInside = tuzSignalActive(self);
        restoredInside = disposition(SIGTERM) == before;
        seen.add(e, 0);
    };
    w = tuzSignalOnceOwned(XSIGNAL_TERM, callThrough, &cb, nullptr);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(tuzSignalRaise(XSIGNAL_TERM));
    ASSERT_TRUE(seen.waitFor(1));
    EXPECT_FALSE(activeInside);
    EXPECT_TRUE(restoredInside) << "the last watch of TERM is gone: its default is back during the callback";
    EXPECT_TRUE(tuzSignalOff(w));
    tuzSignalFree(w);

    // A once watch beside a lasting one: one call against two.
    Seen counts;
    Callback onceCb = [&](xsignalwatch *, const xsignalevent &e) { counts.add(e, 1); };
    Callback onCb = [&](xsignalwatch *, const xsignalevent &e) { counts.add(e, 2); };
    xsignalwatch *once = tuzSignalOnceOwned(XSIGNAL_INT, callThrough, &onceCb, nullptr);
    xsignalwatch *on = tuzSignalOnOwned(XSIGNAL_INT, ignoreEvent, &freed, countFree);
    ASSERT_TRUE(once && on);
    tuzSignalFree(on);
    EXPECT_EQ(freed, 1) << "the owned data goes with the last reference";
    on = tuzSignalOn(XSIGNAL_INT, callThrough, &onCb);
    ASSERT_TRUE(tuzSignalRaise(XSIGNAL_INT));
    ASSERT_TRUE(counts.waitFor(2));
    ASSERT_TRUE(tuzSignalRaise(XSIGNAL_INT));
    ASSERT_TRUE(counts.waitFor(3));
    auto all = counts.snapshot();
    EXPECT_EQ(all[0].tag, 1);
    EXPECT_EQ(all[1].tag, 2);
    EXPECT_EQ(all[2].tag, 2);
    EXPECT_FALSE(tuzSignalActive(once));
    EXPECT_TRUE(tuzSignalActive(on));
    tuzSignalFree(once);
    tuzSignalFree(on);
}

int gHupHandled;
void onHupForTest(int) { ++gHupHandled; }

TEST_F(Signal, IgnoreAndRestorePutBackThePreviousDisposition)
{
    struct sigaction own = {}, saved = {};
    own.sa_handler = onHupForTest;
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(sigaction(SIGHUP, &own, &saved), 0);
    gHupHandled = 0;

    Seen seen;
    xsignalwatch *hup = tuzSignalOnOwned(XSIGNAL_HUP, recordTo, &seen, nullptr);
    Callback closeCb = [&](xsignalwatch *, const xsignalevent &e) { seen.add(e, 2); };
    xsignalwatch *close = tuzSignalOn(XSIGNAL_CLOSE, callThrough, &closeCb);
    ASSERT_TRUE(hup && close);
    EXPECT_NE(disposition(SIGHUP), onHupForTest);

    // HUP and CLOSE are both SIGHUP.
    raise(SIGHUP);
    ASSERT_TRUE(seen.waitFor(2));
    for (auto &e : seen.snapshot())
        EXPECT_EQ(e.event.SystemCode, SIGHUP);
    EXPECT_EQ(gHupHandled, 0);

    // Ignoring HUP ends its watches; CLOSE still hears SIGHUP.
    ASSERT_TRUE(tuzSignalIgnore(XSIGNAL_HUP));
    EXPECT_FALSE(tuzSignalActive(hup));
    EXPECT_TRUE(tuzSignalActive(close));
    raise(SIGHUP);
    ASSERT_TRUE(seen.waitFor(3));
    EXPECT_EQ(seen.snapshot()[2].tag, 2);
    EXPECT_EQ(tuzSignalCount(XSIGNAL_HUP), 1u);
    EXPECT_EQ(tuzSignalCount(XSIGNAL_CLOSE), 2u);

    // With CLOSE restored too, only the ignore is left: SIG_IGN.
    ASSERT_TRUE(tuzSignalRestore(XSIGNAL_CLOSE));
    EXPECT_FALSE(tuzSignalActive(close));
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
    raise(SIGHUP);
    EXPECT_EQ(gHupHandled, 0);

    ASSERT_TRUE(tuzSignalRestore(XSIGNAL_HUP));
    EXPECT_EQ(disposition(SIGHUP), onHupForTest);
    raise(SIGHUP);
    EXPECT_EQ(gHupHandled, 1);

    // Ignored INT: raising it does nothing at all.
    ASSERT_TRUE(tuzSignalIgnore(XSIGNAL_INT));
    EXPECT_TRUE(tuzSignalRaise(XSIGNAL_INT));
    EXPECT_TRUE(tuzSignalRestoreAll());
    EXPECT_EQ(tuzSignalCount(XSIGNAL_INT), 0u);

    tuzSignalFree(hup);
    tuzSignalFree(close);
    sigaction(SIGHUP, &saved, nullptr);
}

TEST_F(Signal, OffAndShutdownJoinARunningCallback)
{
    Seen seen;
    std::atomic<bool> finished{false};
    Callback slow = [&](xsignalwatch *self, const xsignalevent &e) {
        seen.add(e, 0);
        // Active reads false only once Off or Shutdown holds the module lock
        // and is waiting for this callback.
        while (tuzSignalActive(self))
            tuzThreadYield();
        finished = true;
    };
    xsignalwatch *w = tuzSignalOn(XSIGNAL_INT, callThrough, &slow);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(tuzSignalRaise(XSIGNAL_INT));
    ASSERT_TRUE(seen.waitFor(1));
    EXPECT_TRUE(tuzSignalOff(w));
    EXPECT_TRUE(finished) << "Off returned while the callback still ran";
    tuzSignalFree(w);

    finished = false;
    uint64_t firstDispatcher = seen.snapshot()[0].thread;
    w = tuzSignalOn(XSIGNAL_INT, callThrough, &slow);
    ASSERT_TRUE(tuzSignalRaise(XSIGNAL_INT));
    ASSERT_TRUE(seen.waitFor(2));
    EXPECT_TRUE(tuzSignalShutdown());
    EXPECT_TRUE(finished) << "Shutdown returned while the callback still ran";
    EXPECT_FALSE(tuzSignalActive(w));
    EXPECT_EQ(tuzSignalCount(XSIGNAL_INT), 0u);
    tuzSignalFree(w);

    // A new watch starts a fresh dispatcher.
    Seen again;
    w = tuzSignalOn(XSIGNAL_INT, recordTo, &again);
    ASSERT_TRUE(tuzSignalRaise(XSIGNAL_INT));
    ASSERT_TRUE(again.waitFor(1));
    EXPECT_NE(again.snapshot()[0].thread, firstDispatcher);
    EXPECT_EQ(again.snapshot()[0].event.Total, 1u);
    tuzSignalFree(w);
}

TEST_F(Signal, CallbacksMayEndTheirWatchButNotTheDispatcher)
{
    Seen seen;
    std::atomic<bool> shutdownRefused{false}, offWorked{false};
    Callback cb = [&](xsignalwatch *self, const xsignalevent &e) {
        shutdownRefused = !tuzSignalShutdown();
        const xerror *err = tuzGetError();
        shutdownRefused = shutdownRefused && err && tuzErrorKind(err) == XERR_STATE &&
                          tuzErrorCode(err) == XSIGNAL_ERROR_STATE &&
                          std::string(tuzErrorOperation(err)) == "shutdown" &&
                          std::string(tuzErrorMessage(err)) == "signal dispatcher cannot shut itself down";
        tuzClearError();
        offWorked = tuzSignalOff(self) && !tuzSignalActive(self);
        seen.add(e, 0);
    };
    xsignalwatch *w = tuzSignalOn(XSIGNAL_INT, callThrough, &cb);
    xsignalwatch *ref = tuzSignalRef(w);
    ASSERT_EQ(ref, w);
    ASSERT_TRUE(tuzSignalRaise(XSIGNAL_INT));
    ASSERT_TRUE(seen.waitFor(1));
    EXPECT_TRUE(shutdownRefused);
    EXPECT_TRUE(offWorked);
    tuzSignalFree(w);
    EXPECT_EQ(tuzSignalCode(ref), XSIGNAL_INT) << "the second reference keeps the watch";
    EXPECT_TRUE(tuzSignalOff(ref));
    tuzSignalFree(ref);
}

TEST_F(Signal, KillFromAShellReachesTheWatches)
{
    Seen seen;
    struct Watch {
        xsignal code;
        int native;
    };
    const Watch watches[] = {{XSIGNAL_INT, SIGINT}, {XSIGNAL_TERM, SIGTERM}, {XSIGNAL_BREAK, SIGQUIT},
                             {XSIGNAL_HUP, SIGHUP}, {XSIGNAL_CLOSE, SIGHUP}};
    std::vector<xsignalwatch *> made;
    for (const Watch &w : watches) {
        made.push_back(tuzSignalOn(w.code, recordTo, &seen));
        ASSERT_NE(made.back(), nullptr);
    }
    std::string cmd = "kill -INT " + std::to_string(getpid()) + " && kill -TERM " + std::to_string(getpid()) +
                      " && kill -QUIT " + std::to_string(getpid()) + " && kill -HUP " + std::to_string(getpid());
    // popen, not system(): system() ignores SIGINT and SIGQUIT while it waits.
    runCommand(cmd);
    ASSERT_TRUE(seen.waitFor(5));
    auto all = seen.snapshot();
    for (const Watch &w : watches) {
        bool found = false;
        for (auto &e : all) {
            if (e.event.Code != w.code)
                continue;
            found = true;
            EXPECT_EQ(e.event.SystemCode, w.native) << tuzSignalName(w.code);
            EXPECT_EQ(e.thread, all[0].thread) << "one dispatcher thread";
            EXPECT_NE(e.thread, tuzThreadCurrentId());
        }
        EXPECT_TRUE(found) << tuzSignalName(w.code);
    }
    for (xsignalwatch *w : made)
        tuzSignalFree(w);
}

}  // namespace
