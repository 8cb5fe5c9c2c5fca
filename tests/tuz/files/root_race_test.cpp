// ctest-label: concurrency
// A directory inside the root is swapped for a link to an outside directory
// (renameat2 RENAME_EXCHANGE) in a tight loop while other threads open,
// stat, create, change and remove through the root. Every lookup is judged
// on what it found at the moment it opened it, so nothing outside is ever
// reached: checked by inode, by the outside directory's listing and modes.
#include "tuz/files/fs_fixture.h"

#include <atomic>
#include <cstdio>
#include <sys/stat.h>
#include <thread>
#include <vector>

extern "C" {
#include <tuz/file.h>
}

using namespace fs_test;

namespace {

int Iterations()
{
    const char *env = getenv("NUVO_ROOT_RACE_COUNT");
    return env ? atoi(env) : 1500;
}

class RootRaceTest : public ScratchTest {};

TEST_F(RootRaceTest, SwappedDirectoryNeverLeadsOutside)
{
    Shell("mkdir -p '" + P("in/sw/sub") + "' '" + P("out/sub") + "'");
    for (const char *f : {"f", "victim", "sub/x"}) {
        Write(std::string("in/sw/") + f, "inside");
        Write(std::string("out/") + f, "outside");
    }
    ASSERT_EQ(chmod(P("out/f").c_str(), 0644), 0);
    for (const char *target : {"../out", ""}) {
        std::string t = *target ? target : P("out");
        Shell("rm -f '" + P("in/lnk") + "'");
        ASSERT_EQ(symlink(t.c_str(), P("in/lnk").c_str()), 0);
        SCOPED_TRACE(t);

        struct stat sb;
        ASSERT_EQ(stat(P("out/f").c_str(), &sb), 0);
        const ino_t outsideFile = sb.st_ino;
        ASSERT_EQ(stat(P("out/sub/x").c_str(), &sb), 0);
        const ino_t outsideSub = sb.st_ino;
        ASSERT_EQ(stat(P("out/victim").c_str(), &sb), 0);
        const ino_t outsideVictim = sb.st_ino;

        xroot *root = tuzRootOpen(P("in").c_str());
        ASSERT_NE(root, nullptr);
        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0}, reachedOutside{0}, opened{0};
        std::thread swapper([&] {
            while (!stop.load()) {
                if (renameat2(AT_FDCWD, P("in/sw").c_str(), AT_FDCWD, P("in/lnk").c_str(), RENAME_EXCHANGE) == 0)
                    swaps++;
            }
        });
        auto worker = [&](int id) {
            tuzClearError();
            const int n = Iterations();
            xfileoptions create{XFILE_WRITE | XFILE_CREATE, 0666, XFILE_SHARE_ALL};
            for (int i = 0; i < n; i++) {
                for (const char *path : {"sw/f", "sw/sub/x"}) {
                    if (xfile *f = tuzRootFileOpen(root, path, nullptr)) {
                        xfileinfo info;
                        EXPECT_TRUE(tuzFileStat(f, &info));
                        if (info.Identity == outsideFile || info.Identity == outsideSub)
                            reachedOutside++;
                        opened++;
                        tuzClose(f);
                    }
                    xfileinfo info;
                    if (tuzRootStat(root, path, true, &info) &&
                        (info.Identity == outsideFile || info.Identity == outsideSub))
                        reachedOutside++;
                }
                std::string made = "sw/made-" + std::to_string(id) + "-" + std::to_string(i);
                if (xfile *f = tuzRootFileOpen(root, made.c_str(), &create))
                    tuzClose(f);
                tuzRootRemove(root, made.c_str());
                tuzRootDirCreate(root, (made + "d").c_str(), 0777);
                tuzRootRemove(root, (made + "d").c_str());
                tuzRootSetMode(root, "sw/f", true, 0600);
                if (xfile *f = tuzRootFileOpen(root, "sw/victim", &create))
                    tuzClose(f);
                tuzRootRemove(root, "sw/victim");
                tuzRootFileRename(root, "sw/sub/x", "sw/sub/y", true);
                tuzRootFileRename(root, "sw/sub/y", "sw/sub/x", true);
                tuzClearError();
            }
        };
        std::vector<std::thread> workers;
        for (int id = 0; id < 3; id++)
            workers.emplace_back(worker, id);
        for (auto &t : workers)
            t.join();
        stop = true;
        swapper.join();
        EXPECT_TRUE(tuzRootClose(root));

        EXPECT_GT(swaps.load(), 0);
        EXPECT_GT(opened.load(), 0);
        EXPECT_EQ(reachedOutside.load(), 0);
        // The outside directory holds exactly what it held, unchanged.
        EXPECT_EQ(Shell("ls -A '" + P("out") + "'"), "f\nsub\nvictim");
        EXPECT_EQ(Shell("ls -A '" + P("out/sub") + "'"), "x");
        EXPECT_EQ(Read("out/f"), "outside");
        ASSERT_EQ(stat(P("out/f").c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0644u);
        ASSERT_EQ(stat(P("out/victim").c_str(), &sb), 0);
        EXPECT_EQ(sb.st_ino, outsideVictim);
        // Put the directory back where it started for the next target form.
        struct stat l;
        if (lstat(P("in/sw").c_str(), &l) == 0 && S_ISLNK(l.st_mode)) {
            ASSERT_EQ(renameat2(AT_FDCWD, P("in/sw").c_str(), AT_FDCWD, P("in/lnk").c_str(), RENAME_EXCHANGE), 0);
        }
        Write("in/sw/victim", "inside");
    }
}

}  // namespace
