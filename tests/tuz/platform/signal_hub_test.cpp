// ctest-label: concurrency
// The process-wide signal hub: claims of several subscriptions decide one
// disposition and put the one found back, every handling subscription and
// the signal module hear the same signal, refused signals, and a broken
// self-pipe reported to the subscriptions and to tuzSignalHealthy, with a
// restart after tuzSignalShutdown.
#include <tuz/signal.h>
#include <tuz/time.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/signal.h"
#include "tuz/expect_error.h"

namespace {

/* What one subscription heard: merged counts per signal. */
struct Heard {
    std::mutex m;
    std::condition_variable cv;
    std::map<int, uint32_t> counts;

    static void proc(void *data, int signo, uint32_t count)
    {
        auto *h = static_cast<Heard *>(data);
        std::lock_guard<std::mutex> lock(h->m);
        h->counts[signo] += count;
        h->cv.notify_all();
    }
    bool waitFor(int signo, uint32_t total)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return counts[signo] >= total; });
    }
    uint32_t count(int signo)
    {
        std::lock_guard<std::mutex> lock(m);
        return counts[signo];
    }
};

void (*disposition(int signo))(int)
{
    struct sigaction current = {};
    sigaction(signo, nullptr, &current);
    return current.sa_handler;
}

void ownHandler(int) {}

TEST(SignalHub, ClaimsDecideTheDisposition)
{
    struct sigaction own = {}, saved = {};
    own.sa_handler = ownHandler;
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &own, &saved), 0);

    Heard a, b;
    tuzplatformsignalsub subA, subB;
    tuzPlatformSignalSubscribe(&subA, Heard::proc, &a);
    tuzPlatformSignalSubscribe(&subB, Heard::proc, &b);
    EXPECT_EQ(tuzPlatformSignalSet(&subB, SIGUSR1, TUZ_PSIG_IGNORE).Code, 0u);
    EXPECT_EQ(disposition(SIGUSR1), SIG_IGN);
    EXPECT_EQ(tuzPlatformSignalSet(&subA, SIGUSR1, TUZ_PSIG_HANDLE).Code, 0u);
    void (*hub)(int) = disposition(SIGUSR1);
    EXPECT_NE(hub, SIG_IGN);
    EXPECT_NE(hub, ownHandler);

    for (int i = 0; i < 3; ++i)
        raise(SIGUSR1);
    ASSERT_TRUE(a.waitFor(SIGUSR1, 3));
    EXPECT_EQ(b.count(SIGUSR1), 0u) << "an ignoring subscription hears nothing";

    // The ignore is left when the handler goes, the found handler after it.
    EXPECT_EQ(tuzPlatformSignalSet(&subA, SIGUSR1, TUZ_PSIG_DEFAULT).Code, 0u);
    EXPECT_EQ(disposition(SIGUSR1), SIG_IGN);
    EXPECT_EQ(tuzPlatformSignalSet(&subA, SIGUSR1, TUZ_PSIG_HANDLE).Code, 0u);
    EXPECT_EQ(tuzPlatformSignalUnsubscribe(&subB).Code, 0u);
    EXPECT_EQ(disposition(SIGUSR1), hub);
    EXPECT_EQ(tuzPlatformSignalUnsubscribe(&subA).Code, 0u);
    EXPECT_EQ(disposition(SIGUSR1), ownHandler);

    tuzplatformsignalsub subC;
    tuzPlatformSignalSubscribe(&subC, Heard::proc, &a);
    for (int signo : {0, SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGILL, SIGFPE, kTuzPlatformSignalMax + 1})
        EXPECT_EQ(tuzPlatformSignalSet(&subC, signo, TUZ_PSIG_HANDLE).Code, 87u) << signo;
    EXPECT_EQ(tuzPlatformSignalSet(&subC, SIGUSR1, (tuzplatformsignalmode)3).Code, 87u);
    EXPECT_EQ(tuzPlatformSignalUnsubscribe(&subC).Code, 0u);
    EXPECT_EQ(tuzPlatformSignalSet(&subC, SIGUSR1, TUZ_PSIG_HANDLE).Code, 87u) << "unsubscribed";
    sigaction(SIGUSR1, &saved, nullptr);
}

struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<xsignalevent> events;
    static void proc(xsignalwatch *, const xsignalevent *e, ptr data)
    {
        auto *s = static_cast<Seen *>(data);
        std::lock_guard<std::mutex> lock(s->m);
        s->events.push_back(*e);
        s->cv.notify_all();
    }
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= n; });
    }
};

TEST(SignalHub, OneSignalReachesTheModuleAndTheRuntime)
{
    Heard runtime;
    tuzplatformsignalsub sub;
    tuzPlatformSignalSubscribe(&sub, Heard::proc, &runtime);
    ASSERT_EQ(tuzPlatformSignalSet(&sub, SIGINT, TUZ_PSIG_HANDLE).Code, 0u);
    Seen seen;
    xsignalwatch *w = tuzSignalOn(XSIGNAL_INT, Seen::proc, &seen);
    ASSERT_NE(w, nullptr);
    raise(SIGINT);
    ASSERT_TRUE(runtime.waitFor(SIGINT, 1));
    ASSERT_TRUE(seen.waitFor(1));
    EXPECT_EQ(seen.events[0].SystemCode, SIGINT);

    // The application ignoring INT does not silence the runtime's own claim.
    ASSERT_TRUE(tuzSignalIgnore(XSIGNAL_INT));
    EXPECT_FALSE(tuzSignalActive(w));
    raise(SIGINT);
    ASSERT_TRUE(runtime.waitFor(SIGINT, 2));
    EXPECT_EQ(tuzSignalCount(XSIGNAL_INT), 1u);
    tuzSignalFree(w);
    EXPECT_TRUE(tuzSignalShutdown());
    EXPECT_EQ(tuzPlatformSignalUnsubscribe(&sub).Code, 0u);
}

/* The hub's pipe: the read end is the blocking end whose pipe has a
 * non-blocking write end in this process. */
int hubReadFd()
{
    std::map<std::string, std::pair<int, int>> pipes;  // inode -> {read fd, write fd}
    for (auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || target.rfind("pipe:", 0) != 0)
            continue;
        int flags = fcntl(fd, F_GETFL);
        auto &ends = pipes.try_emplace(target, -1, -1).first->second;
        if ((flags & O_ACCMODE) == O_RDONLY && !(flags & O_NONBLOCK))
            ends.first = fd;
        else if ((flags & O_ACCMODE) == O_WRONLY && (flags & O_NONBLOCK))
            ends.second = fd;
    }
    for (auto &[inode, ends] : pipes)
        if (ends.first >= 0 && ends.second >= 0)
            return ends.first;
    return -1;
}

TEST(SignalHub, ABrokenPipeFailsTheDispatcherUntilShutdown)
{
    Heard runtime;
    tuzplatformsignalsub sub;
    tuzPlatformSignalSubscribe(&sub, Heard::proc, &runtime);
    ASSERT_EQ(tuzPlatformSignalSet(&sub, SIGUSR2, TUZ_PSIG_HANDLE).Code, 0u);
    Seen seen;
    xsignalwatch *w = tuzSignalOn(XSIGNAL_TERM, Seen::proc, &seen);
    ASSERT_NE(w, nullptr);
    void (*before)(int) = SIG_DFL;

    // Some other code replaces the hub's descriptor. The hub, blocked in a
    // read of the old pipe, notices at its next read; a signal makes it read.
    raise(SIGUSR2);
    ASSERT_TRUE(runtime.waitFor(SIGUSR2, 1));
    int fd = hubReadFd();
    ASSERT_GE(fd, 0);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(dup2(null, fd), fd);
    close(null);
    raise(SIGUSR2);
    ASSERT_TRUE(runtime.waitFor(0, 1));
    EXPECT_EQ(runtime.count(0), 109u) << "broken pipe";

    // The module's dispatcher takes the failure on its own thread: it
    // restores the rows and stays failed.
    for (double end = tuzTimer() + 20; tuzSignalHealthy() && tuzTimer() < end;)
        sched_yield();
    EXPECT_FALSE(tuzSignalHealthy());
    expectError({XERR_IO, "tuz.signal", XSIGNAL_ERROR_SYSTEM, "dispatch", "signal dispatcher wait failed"});
    EXPECT_FALSE(tuzSignalActive(w));
    EXPECT_EQ(disposition(SIGTERM), before);
    xsignalwatch *refused = tuzSignalOn(XSIGNAL_INT, Seen::proc, &seen);
    EXPECT_EQ(refused, nullptr);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(tuzErrorMessage(e), "signal dispatcher failed; call tuzSignalShutdown before restart");
    EXPECT_STREQ(tuzErrorOperation(e), "start");
    EXPECT_EQ(tuzErrorSystemCode(e), 109);
    tuzClearError();
    tuzSignalFree(w);

    // Shutdown clears the failure; a new handle claim brings a new pipe.
    EXPECT_TRUE(tuzSignalShutdown());
    EXPECT_TRUE(tuzSignalHealthy());
    w = tuzSignalOn(XSIGNAL_TERM, Seen::proc, &seen);
    ASSERT_NE(w, nullptr);
    raise(SIGTERM);
    ASSERT_TRUE(seen.waitFor(1));
    EXPECT_EQ(seen.events[0].SystemCode, SIGTERM);
    uint32_t before2 = runtime.count(SIGUSR2);
    raise(SIGUSR2);
    ASSERT_TRUE(runtime.waitFor(SIGUSR2, before2 + 1));
    tuzSignalFree(w);
    EXPECT_TRUE(tuzSignalShutdown());
    EXPECT_EQ(tuzPlatformSignalUnsubscribe(&sub).Code, 0u);
}

/* Threads of this process, and those of them that are the hub's. */
struct Tasks {
    size_t all = 0, hub = 0;
    std::string hubTask;  // its /proc entry
};
Tasks tasks()
{
    Tasks t;
    for (auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(entry.path() / "comm"), name);
        t.all++;
        if (name == "tuz-signals") {
            t.hub++;
            t.hubTask = entry.path();
        }
    }
    return t;
}

TEST(SignalHub, TheThreadStopsWithTheLastHandleClaimAndStartsAgain)
{
    const Tasks before = tasks();
    ASSERT_EQ(before.hub, 0u) << "an earlier test left a handle claim";
    Heard heard;
    tuzplatformsignalsub sub, ignoring;
    tuzPlatformSignalSubscribe(&sub, Heard::proc, &heard);
    tuzPlatformSignalSubscribe(&ignoring, Heard::proc, &heard);
    EXPECT_EQ(tuzPlatformSignalSet(&ignoring, SIGUSR2, TUZ_PSIG_IGNORE).Code, 0u);
    EXPECT_EQ(tasks().hub, 0u) << "ignoring needs no thread";
    for (uint32_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(tuzPlatformSignalSet(&sub, SIGUSR1, TUZ_PSIG_HANDLE).Code, 0u);
        ASSERT_EQ(tuzPlatformSignalSet(&sub, SIGUSR2, TUZ_PSIG_HANDLE).Code, 0u);
        Tasks running = tasks();
        EXPECT_EQ(running.hub, 1u);
        raise(SIGUSR1);
        ASSERT_TRUE(heard.waitFor(SIGUSR1, round));
        // One of two claims going keeps the thread; the last one stops it.
        EXPECT_EQ(tuzPlatformSignalSet(&sub, SIGUSR2, TUZ_PSIG_DEFAULT).Code, 0u);
        EXPECT_EQ(tasks().hub, 1u);
        EXPECT_EQ(disposition(SIGUSR2), SIG_IGN);
        if (round == 3)
            EXPECT_EQ(tuzPlatformSignalUnsubscribe(&sub).Code, 0u);
        else
            EXPECT_EQ(tuzPlatformSignalSet(&sub, SIGUSR1, TUZ_PSIG_DEFAULT).Code, 0u);
        // Joined: the kernel has dropped the thread, not merely its name.
        Tasks after = tasks();
        EXPECT_EQ(after.hub, 0u);
        EXPECT_FALSE(std::filesystem::exists(running.hubTask));
        EXPECT_LE(after.all, before.all) << "threads of earlier tests may still be ending";
        EXPECT_EQ(hubReadFd(), -1) << "the pipe is closed";
    }
    EXPECT_EQ(tuzPlatformSignalUnsubscribe(&ignoring).Code, 0u);

    // The signal module's watches hold the thread as long as one is active.
    Seen seen;
    xsignalwatch *w = tuzSignalOn(XSIGNAL_INT, Seen::proc, &seen);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(tasks().hub, 1u);
    raise(SIGINT);
    ASSERT_TRUE(seen.waitFor(1));
    tuzSignalFree(w);
    EXPECT_EQ(tasks().hub, 0u);
    EXPECT_TRUE(tuzSignalShutdown());
    EXPECT_EQ(tasks().hub, 0u);
}

}  // namespace
