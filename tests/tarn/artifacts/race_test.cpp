// ctest-label: concurrency
// Publications racing each other and a workspace directory being swapped
// for a link to an outside directory: ids and names stay unique, and no
// resolution or publication ever lands outside the workspace.
#include "tarn/paths/paths_fixture.h"

#include <atomic>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

using tarntest::Options;
using tarntest::Workspace;
namespace fs = std::filesystem;

// Starts 16 threads that publish 8 artifacts each, then compares what the publishers were told
// with the runtime's records and with digests computed from the files on disk.
TEST(TarnRace, SixteenPublishersGetUniqueIdsAndNames)
{
    constexpr int kThreads = 16, kEach = 8;
    Workspace w(Options{.store = true});
    // Holds every publisher until the sixteenth arrives, so the publications overlap instead of
    // running thread after thread.
    std::latch start(kThreads);
    // Sized before the threads start, so each thread appends to its own slot and no lock is
    // needed.
    std::vector<std::vector<std::pair<uint64_t, std::string>>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; i++) {
                std::string data = "thread " + std::to_string(t) + " item " + std::to_string(i);
                uint64_t id = 0;
                char *path = nullptr;
                tarn_error e;
                if (tarn::tarnArtifactPublish(w.agent, "tool", data.data(), data.size(), nullptr, &id, &path, &e))
                    results[t].emplace_back(id, path);
                // Freed on failure too; path starts as null in each round, so no earlier pointer
                // is freed twice.
                tuzFree(path);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    std::set<uint64_t> ids;
    std::set<std::string> names;
    // One sha256sum over the run directory: "<digest>  <name>" lines.
    std::string sums = tarntest::shell("cd '" + w.storePath + "/run-00000000000000000000' && sha256sum *");
    for (const auto &list : results) {
        EXPECT_EQ(list.size(), size_t(kEach));
        for (const auto &[id, path] : list) {
            ids.insert(id);
            names.insert(path);
            tarn_artifact_info info;
            tarnArtifactInfoInit(&info);
            ASSERT_TRUE(tarnRuntimeArtifactGetInfo(w.runtime, id, &info));
            // Rebuilds the line sha256sum prints, with two spaces between digest and name, so one
            // search checks the stored digest and the file name together.
            std::string line = std::string(info.sSha256) + "  " + fs::path(path).filename().string();
            EXPECT_NE(sums.find(line), std::string::npos) << line;
        }
    }
    EXPECT_EQ(ids.size(), size_t(kThreads * kEach));
    EXPECT_EQ(names.size(), size_t(kThreads * kEach));
    // With 128 distinct ids, a lowest of 1 and a highest of 128 leave no room for a gap.
    EXPECT_EQ(*ids.begin(), 1u);
    EXPECT_EQ(*ids.rbegin(), uint64_t(kThreads * kEach));
    EXPECT_EQ(tarnRuntimeArtifactCount(w.runtime), size_t(kThreads * kEach));
}

TEST(TarnRace, SwappedLinkNeverLeadsOutside)
{
    constexpr int kThreads = 8, kEach = 150;
    // The artifact directory lies below "sub", the name being swapped, so publications cross the
    // moving component as well as resolutions.
    Workspace w(Options{.artifactDirectory = "sub/arts"});
    fs::path root = w.root;
    fs::create_directory_symlink(w.outside, root / "swap");
    struct stat outsideBefore;
    ASSERT_EQ(stat(w.outside.c_str(), &outsideBefore), 0);

    std::atomic<bool> done{false};
    std::atomic<long> swaps{0}, published{0}, resolved{0}, created{0};
    std::atomic<int> escapes{0};
    // The extra count is for the swapper, so swapping and resolving begin together.
    std::latch start(kThreads + 1);
    std::thread swapper([&] {
        int dir = open(w.root.c_str(), O_DIRECTORY | O_RDONLY);
        start.arrive_and_wait();
        while (!done.load()) {
            // RENAME_EXCHANGE trades the two names in one step, so "sub" is never absent: it is
            // either the real directory or the link to the outside.
            if (renameat2(dir, "sub", dir, "swap", RENAME_EXCHANGE) == 0)
                swaps.fetch_add(1);
        }
        close(dir);
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; i++) {
                tarn_error e;
                std::string name = "sub/new-" + std::to_string(t) + "-" + std::to_string(i) + ".txt";
                char *path = tarnAgentResolvePath(w.agent, name.c_str(), &e);
                // A refused resolution is an acceptable answer while the link is in place, so null
                // is skipped and not counted as a failure.
                if (path) {
                    resolved.fetch_add(1);
                    if (!tarn::pathContains(w.root.c_str(), path))
                        escapes.fetch_add(1);
                    // Create the file the way a tool does: through the anchor.
                    const char *relative = nullptr;
                    // The anchor is taken after the path was resolved, which leaves a window for a
                    // swap between the two steps.
                    xroot *anchor = tarn::agentPathAnchor(w.agent, path, &relative);
                    xfileoptions options;
                    tuzFileOptionsInit(&options);
                    // Names are unique by thread and round, so exclusive creation never meets a
                    // file made by another worker.
                    options.Flags = XFILE_WRITE | XFILE_CREATE | XFILE_EXCLUSIVE | XFILE_NOFOLLOW;
                    xfile *file = anchor ? tuzRootFileOpen(anchor, relative, &options) : nullptr;
                    if (file) {
                        created.fetch_add(1);
                        tuzClose(file);
                    }
                    // A failed open is an expected outcome during the swaps, so its error is
                    // cleared before the publication below.
                    tuzClearError();
                    if (anchor)
                        tuzRootClose(anchor);
                }
                tuzFree(path);
                uint64_t id = 0;
                char *shown = nullptr;
                if (tarn::tarnArtifactPublish(w.agent, "tool", "x", 1, nullptr, &id, &shown, &e))
                    published.fetch_add(1);
                tuzFree(shown);
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    // Set after the workers are joined, so the swapping lasts through the last publication.
    done.store(true);
    swapper.join();

    // Without a single successful swap the checks below would pass without having tested the race.
    EXPECT_GT(swaps.load(), 0);
    EXPECT_EQ(escapes.load(), 0);
    // The outside directory is the same inode, and nothing was made in it.
    struct stat outsideAfter;
    ASSERT_EQ(stat(w.outside.c_str(), &outsideAfter), 0);
    EXPECT_EQ(outsideAfter.st_ino, outsideBefore.st_ino);
    EXPECT_TRUE(fs::is_empty(w.outside)) << "published " << published.load() << ", resolved " << resolved.load()
                                         << ", created " << created.load();
    // Whatever was published lies below the real directory.
    fs::path real = fs::is_symlink(root / "sub") ? root / "swap" : root / "sub";
    // An odd number of swaps leaves the real directory under the name "swap", hence the choice
    // above. Regular files whose names start with ".tarn-" are left out of the count.
    size_t files = 0;
    if (fs::exists(real / "arts"))
        for (const auto &entry : fs::recursive_directory_iterator(real / "arts"))
            files += entry.is_regular_file() && entry.path().filename().string().rfind(".tarn-", 0) != 0;
    // Equality works both ways: a publication reported as done has its file here, and a failed one
    // left no ordinary file behind.
    EXPECT_EQ(files, size_t(published.load()));
}
