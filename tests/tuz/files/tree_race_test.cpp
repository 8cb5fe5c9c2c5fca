// ctest-label: concurrency
// A subdirectory of a tree being removed is exchanged with a link to an
// outside directory (renameat2 RENAME_EXCHANGE) in a tight loop while
// tuzDirRemoveAll runs. The removal may fail when it meets the swap, but the
// outside directory keeps every file.
#include "tuz/files/fs_fixture.h"

#include <atomic>
#include <cstdio>
#include <sys/stat.h>
#include <thread>

extern "C" {
#include <tuz/file.h>
}

using namespace fs_test;

namespace {

int Iterations()
{
    const char *env = getenv("NUVO_TREE_RACE_COUNT");
    return env ? atoi(env) : 150;
}

class TreeRaceTest : public ScratchTest {};

TEST_F(TreeRaceTest, SwappedSubdirectoryNeverLeadsOutside)
{
    constexpr int kFiles = 24;
    Shell("mkdir -p '" + P("out/deep") + "'");
    for (int i = 0; i < kFiles; ++i)
        Write("out/f" + std::to_string(i), "outside");
    Write("out/deep/x", "outside");
    int removed = 0, swaps = 0;
    for (int round = 0; round < Iterations(); ++round) {
        Shell("mkdir -p '" + P("t/sub/deep") + "'");
        for (int i = 0; i < kFiles; ++i)
            Write("t/sub/f" + std::to_string(i), "inside");
        ASSERT_EQ(symlink(P("out").c_str(), P("t/swap").c_str()), 0);

        std::atomic<bool> started{false}, stop{false};
        std::thread swapper([&] {
            started = true;
            while (!stop.load())
                if (renameat2(AT_FDCWD, P("t/sub").c_str(), AT_FDCWD, P("t/swap").c_str(), RENAME_EXCHANGE) == 0)
                    swaps++;
        });
        while (!started.load())
            std::this_thread::yield();
        if (tuzDirRemoveAll(P("t").c_str()))
            removed++;
        tuzClearError();
        stop = true;
        swapper.join();
        Shell("rm -rf '" + P("t") + "'");  // rm never follows the link either

        ASSERT_EQ(Shell("ls '" + P("out") + "' | wc -l"), std::to_string(kFiles + 1)) << "round " << round;
        ASSERT_EQ(Read("out/deep/x"), "outside");
    }
    EXPECT_GT(swaps, 0);
    RecordProperty("removed", removed);
}

}  // namespace
