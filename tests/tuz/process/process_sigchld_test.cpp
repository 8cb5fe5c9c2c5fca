// ctest-label: concurrency
// Children of a host that ignores SIGCHLD (or sets SA_NOCLDWAIT), where the
// kernel would collect every child at its exit and take the status with
// it: the runtime's children still report how they ended, the host's own
// children are still collected for it, children start with SIGCHLD at its
// default, and the host's disposition is back once the last child went.
#include <tuz/process.h>
#include <tuz/thread.h>
#include <tuz/time.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "process/process_internal.h"
#include "tuz/peer_util.h"
#include "tuz/process/process_test_util.h"

namespace {

struct Disposition {
    const char *name;
    void (*handler)(int);
    int flags;
};
const Disposition kCollecting[] = {{"SIG_IGN", SIG_IGN, 0}, {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT}};

/* Sets SIGCHLD as a host would for one scope. */
struct HostSigchld {
    struct sigaction saved = {};
    explicit HostSigchld(const Disposition &d)
    {
        struct sigaction act = {};
        act.sa_handler = d.handler;
        act.sa_flags = d.flags;
        sigemptyset(&act.sa_mask);
        sigaction(SIGCHLD, &act, &saved);
    }
    ~HostSigchld() { sigaction(SIGCHLD, &saved, nullptr); }
};

struct sigaction currentSigchld()
{
    struct sigaction now = {};
    sigaction(SIGCHLD, nullptr, &now);
    return now;
}

size_t hubThreads()
{
    size_t n = 0;
    for (auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(entry.path() / "comm"), name);
        n += name == "tuz-signals";
    }
    return n;
}

/* Drops the last reference once the waiter let go of its own, so the child
 * is collected before this returns. */
void release(ProcessPtr &p)
{
    if (p->waiter) {
        ASSERT_EQ(tuzThreadWait(p->waiter), XWAIT_OK);
    }
    p.reset();
}

TEST(ProcessSigchld, ExitsAreReportedAndTheDispositionComesBack)
{
    for (const Disposition &d : kCollecting) {
        SCOPED_TRACE(d.name);
        HostSigchld host(d);
        struct Case {
            const char *script;
            xprocessexitkind kind;
            int32_t code, signal;
        } cases[] = {
            {"exit 7", XPROCESS_EXIT_CODE, 7, 0},
            {"kill -TERM $$", XPROCESS_EXIT_SIGNAL, -1, SIGTERM},
        };
        for (const Case &k : cases) {
            SCOPED_TRACE(k.script);
            Command cmd = sh(k.script);
            ProcessPtr p = spawn(cmd.config);
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
            xprocessstatus s = statusOf(p.get());
            EXPECT_EQ(s.Kind, k.kind);
            EXPECT_EQ(s.Code, k.code);
            EXPECT_EQ(s.Signal, k.signal);
            release(p);
            struct sigaction now = currentSigchld();
            EXPECT_EQ(now.sa_handler, d.handler);
            EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, d.flags);
            EXPECT_EQ(hubThreads(), 0u);
        }

        // A run watches its child through an exit descriptor; the child's
        // SIGCHLD is at its default, not the host's.
        Command cat("/bin/cat", {"/proc/self/status"});
        xprocessrunoptions options;
        tuzProcessRunOptionsInit(&options);
        xprocessresult result;
        ASSERT_TRUE(tuzProcessRun(&cat.config, &options, &result));
        EXPECT_EQ(result.Status.Kind, XPROCESS_EXIT_CODE);
        EXPECT_EQ(result.Status.Code, 0);
        std::string status(reinterpret_cast<const char *>(result.Stdout), result.StdoutSize);
        tuzProcessResultUnit(&result);
        size_t ign = status.find("SigIgn:\t");
        ASSERT_NE(ign, std::string::npos);
        EXPECT_EQ(strtoull(status.c_str() + ign + 8, nullptr, 16) & (1ull << (SIGCHLD - 1)), 0u);
        EXPECT_EQ(currentSigchld().sa_handler, d.handler);
    }
}

TEST(ProcessSigchld, TheHostsOwnChildrenAreStillCollected)
{
    for (const Disposition &d : kCollecting) {
        SCOPED_TRACE(d.name);
        HostSigchld host(d);
        Command cmd = sh("echo ready; read line; exit 4");
        cmd.pipes();
        ProcessPtr p = spawn(cmd.config);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(readLine(p.get(), XPROCESS_STDOUT), "ready");

        // A child of the host's own ends while the runtime holds SIGCHLD;
        // nobody waits for it, as the host expects, and it is collected.
        pid_t own = fork();
        if (own == 0)
            _exit(3);
        ASSERT_GT(own, 0);
        for (double end = tuzTimer() + 60;;) {
            siginfo_t info = {};
            if (waitid(P_PID, (id_t)own, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
                EXPECT_EQ(errno, ECHILD);
                break;
            }
            ASSERT_LT(tuzTimer(), end) << "the host's child was never collected";
            std::this_thread::yield();
        }

        writeAll(p.get(), "go\n");
        ASSERT_EQ(tuzProcessWait(p.get()), XWAIT_OK);
        EXPECT_EQ(statusOf(p.get()).Kind, XPROCESS_EXIT_CODE);
        EXPECT_EQ(statusOf(p.get()).Code, 4);
        release(p);
        EXPECT_EQ(currentSigchld().sa_handler, d.handler);
    }
}

}  // namespace
