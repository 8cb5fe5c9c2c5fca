// A writer killed at any moment: a child of this test binary appends one
// journal record per step and reports each step it completed through a
// pipe; the parent kills it with SIGKILL after a random number of reports.
// Recovery must give exactly the session of a reported step, or of the one
// step after it whose record was written but not yet acknowledged.
#include "pova-session/doc/doc_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

using namespace doctest;

extern "C" char **environ;

namespace {

constexpr uint64_t kMaxSteps = 2000;
constexpr int kReportFd = 3;

// Step n writes exactly one journal record, so after step n the journal
// sequence is n.
bool step(pova_session *s, uint64_t n)
{
    switch (n % 4) {
    case 1:
        return povaSessionBeginTurn(s) != 0;
    case 2: {
        // Now and then a record large enough that the kill can tear it.
        size_t size = n % 16 == 2 ? 32 * 1024 : (n * 7919) % 4000 + 1;
        std::string text(size, static_cast<char>('a' + n % 26));
        return povaSessionAddText(s, s->currentTurn, POVA_ROLE_USER, text.c_str(), 0);
    }
    case 3:
        return povaSessionNoteFileRead(s, ("/f/" + std::to_string(n)).c_str());
    default:
        return povaSessionAddText(s, s->currentTurn, POVA_ROLE_ASSISTANT, ("answer " + std::to_string(n)).c_str(), 0);
    }
}

pova_session_config crashConfig()
{
    pova_session_config c;
    povaSessionConfigInit(&c);
    c.eJournalDurability = POVA_SESSION_DURABILITY_APPEND;
    return c;
}

// The session after steps 1..n, without a journal.
void expectStepsApplied(const pova_session *recovered, uint64_t n)
{
    pova_session_config config = crashConfig();
    Session reference(&config);
    for (uint64_t i = 1; i <= n; i++)
        ASSERT_TRUE(step(reference, i)) << i;
    reference->journalSequence = n;
    expectSameSession(reference, recovered);
}

TEST(CrashChild, Run)
{
    const char *journal = getenv("POVA_CRASH_JOURNAL");
    if (!journal)
        GTEST_SKIP() << "runs as a child of RecoverCrash";
    pova_session_config config = crashConfig();
    Session s(&config);
    pova_error error;
    ASSERT_TRUE(povaSessionEnableJournal(s, journal, &error)) << error.sMessage;
    for (uint64_t n = 1; n <= kMaxSteps; n++) {
        ASSERT_TRUE(step(s, n)) << n;
        ASSERT_EQ(write(kReportFd, &n, sizeof n), static_cast<ssize_t>(sizeof n));
    }
}

TEST(RecoverCrash, AKilledWriterRecoversToAnAcknowledgedStep)
{
    std::random_device seed;
    unsigned base = seed();
    SCOPED_TRACE("seed " + std::to_string(base));
    std::mt19937 random(base);
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        env.push_back(*e);
    for (int round = 0; round < 50; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ScratchDir dir;
        std::string journal = dir / "j";
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::vector<std::string> childEnv = env;
        childEnv.push_back("POVA_CRASH_JOURNAL=" + journal);
        std::vector<char *> envp;
        for (std::string &e : childEnv)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string filter = "--gtest_filter=CrashChild.Run";
        std::vector<char *> argv{const_cast<char *>("/proc/self/exe"), filter.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (fds[0] != kReportFd)
            posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);

        uint64_t wanted = std::uniform_int_distribution<uint64_t>(1, 200)(random), last = 0, n;
        while (last < wanted && read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n))
            last = n;
        // The kill lands anywhere in the step that follows: right away or
        // after a random spin.
        uint64_t spin = std::uniform_int_distribution<uint64_t>(0, 3000000)(random);
        for (uint64_t i = 0; i < spin; i++)
            asm volatile("" ::: "memory");
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        while (read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n))
            last = n;
        close(fds[0]);
        ASSERT_GT(last, 0u) << "the child reported nothing; status " << status;

        pova_error error;
        pova_session_config config = crashConfig();
        pova_session *s = povaSessionRecover((dir / "none.snap").c_str(), journal.c_str(), &config, &error);
        ASSERT_NE(s, nullptr) << error.sMessage;
        uint64_t recovered = s->journalSequence;
        EXPECT_TRUE(recovered == last || (recovered == last + 1 && last < kMaxSteps))
            << "recovered step " << recovered << " after acknowledged step " << last;
        expectStepsApplied(s, recovered);
        EXPECT_EQ(readJournal(journal).status, 0);

        // The cut journal takes further records.
        bool stepped = step(s, recovered + 1);
        povaSessionDestroy(s);
        ASSERT_TRUE(stepped);
        s = povaSessionRecover((dir / "none.snap").c_str(), journal.c_str(), &config, &error);
        ASSERT_NE(s, nullptr) << error.sMessage;
        expectStepsApplied(s, recovered + 1);
        povaSessionDestroy(s);
    }
}

}  // namespace
