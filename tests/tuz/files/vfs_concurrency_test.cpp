// ctest-label: concurrency
// Virtual file system under threads: mounts and unmounts racing lookups and
// listings, concurrent opens of one archive entry that must decode once, and
// ASCII-insensitive disk lookups sharing kept directory names while the disk
// changes under them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <tuz/hash.h>
#include <tuz/vfs.h>

#include "files/pack_format.h"
#include "tuz/files/fs_fixture.h"
#include "tuz/files/vfs_test_util.h"

using namespace vfs_test;

namespace {

// Builds a sealed tree holding the single file dir/file. The caller owns the result and must
// destroy it. Checks use EXPECT because the ASSERT macros cannot be used in a function that
// returns a value.
xvfsmemory *Sealed(const std::string &content)
{
    xvfsmemory *m = tuzVfsMemoryCreate();
    EXPECT_TRUE(tuzVfsMemoryPutCopy(m, "dir/file", content.data(), content.size()));
    EXPECT_TRUE(tuzVfsMemorySeal(m));
    return m;
}

TEST(VfsConcurrency, MountsAndLookupsRace)
{
    xvfs *vfs = tuzVfsCreate();
    // Both contents are four bytes long, so the readers can demand a size of 4 whichever mount
    // answers.
    xvfsmemory *base = Sealed("base");
    xvfsmemory *over = Sealed("over");
    xvfsmount *baseMount = tuzVfsMemoryMount(vfs, "/app", 0, XVFS_CASE_SENSITIVE, base, 0);
    ASSERT_NE(baseMount, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::string got = ReadAll(vfs, "/app/dir/file");
                // The overlay has priority 10 against 0 and wins while mounted, so either text is
                // right at any moment. An error or a mixture of the two is not.
                if (got != "base" && got != "over")
                    wrong++;
                auto names = List(vfs, "/app/dir");
                // Both mounts contain this name while the overlay is up, and the merged listing
                // must still show it once.
                if (names != std::vector<std::string>{"file"})
                    wrong++;
                xfileinfo info;
                if (!tuzVfsStat(vfs, "/app/dir/file", true, &info) || info.Size != 4)
                    wrong++;
                reads++;
            }
        });
    }
    std::thread mounter([&] {
        for (int i = 0; i < 300; i++) {
            xvfsmount *m = tuzVfsMemoryMount(vfs, "/app", 10, XVFS_CASE_SENSITIVE, over, 0);
            if (!m) {
                wrong++;
                continue;
            }
            std::this_thread::yield();
            tuzVfsUnmount(m);
            tuzVfsMountDestroy(m);
        }
    });
    mounter.join();
    // The mounter may finish before the readers have done much, so the test waits for at least 100
    // completed rounds in total before stopping them.
    while (reads.load() < 100)
        std::this_thread::yield();
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ReadAll(vfs, "/app/dir/file"), "base");
    tuzVfsMountDestroy(baseMount);
    tuzVfsDestroy(vfs);
    tuzVfsMemoryDestroy(base);
    tuzVfsMemoryDestroy(over);
}

// An archive source whose data reads wait at a gate, so every opener is
// parked behind the first load before it finishes.
struct GatedSource {
    std::string Bytes;
    uint64_t DataEnd;
    // Guards Open. DataReads is atomic instead because the test thread polls it without taking the
    // lock.
    std::mutex Mutex;
    std::condition_variable Cond;
    bool Open = false;
    std::atomic<int> DataReads{0};

    // Holds back only reads that start in the range from 80 up to DataEnd. Other reads pass at
    // once, which lets the pack be created on the test thread while the gate is still shut; a held
    // read there would wait forever.
    static bool ReadAt(ptr state, uint64_t offset, void *buffer, size_t size, size_t *read)
    {
        auto *s = static_cast<GatedSource *>(state);
        if (offset < s->DataEnd && offset >= 80) {
            // Counted before waiting, because the test opens the gate only after it has seen the
            // first data read arrive.
            s->DataReads++;
            std::unique_lock<std::mutex> lock(s->Mutex);
            s->Cond.wait(lock, [s] { return s->Open; });
        }
        // Clamps the read to what is left: with 100 bytes in total, asking for 50 at offset 90
        // yields 10. A read at or past the end succeeds with a count of 0.
        size_t n = offset >= s->Bytes.size() ? 0 : std::min<uint64_t>(size, s->Bytes.size() - offset);
        memcpy(buffer, s->Bytes.data() + offset, n);
        *read = n;
        return true;
    }
    // There is nothing to release, since the source lives on the test's stack and serves both
    // passes of its loop.
    static bool Close(ptr) { return true; }
};

// The basic archive of the fixture generator, written once per run.
const std::string &BasicArchive()
{
    // A function-local static is initialised once even when threads call in together, so the
    // generator script runs at most once per process. If it produces no file, the string is empty,
    // and the callers assert against that.
    static const std::string bytes = [] {
        std::string dir = std::string(NUVO_BINARY_DIR) + "/vfs_concurrency_fixtures";
        std::string self = std::filesystem::read_symlink("/proc/self/exe");
        std::string cmd =
            std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/make_pack_fixtures.py " + dir + " " + self;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream in(dir + "/zoz_basic.pack", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    return bytes;
}

TEST(VfsConcurrency, ConcurrentOpensDecodeOnce)
{
    GatedSource source;
    source.Bytes = BasicArchive();
    ASSERT_FALSE(source.Bytes.empty());
    // The bound is read from the archive itself, as a little-endian 64-bit value at byte 40, so
    // the gate follows the generated file's layout.
    source.DataEnd = tuzLoadLe64(reinterpret_cast<const uint8_t *>(source.Bytes.data()) + 40);
    static const xfilebackendops table = {
        .Size = XFILE_BACKEND_SIZE, .Version = XFILE_BACKEND_VERSION, .Caps = XFILE_CAP_READ_AT,
        .Read = nullptr, .Write = nullptr, .ReadAt = GatedSource::ReadAt, .WriteAt = nullptr,
        .Seek = nullptr, .Stat = nullptr, .Resize = nullptr, .Flush = nullptr, .Native = nullptr,
        .NativeControl = nullptr, .AsyncBind = nullptr, .Close = GatedSource::Close,
    };
    for (uint64_t cache : {uint64_t(TUZ_VFS_PACK_CACHE_BYTES_DEFAULT), uint64_t(0)}) {
        SCOPED_TRACE(cache);
        // Both passes share the source, so the gate is shut and the counter cleared before the
        // next pack is created. No other thread is running at this point, so the lock is not
        // needed.
        source.Open = false;
        source.DataReads = 0;
        xvfspackoptions o;
        tuzVfsPackOptionsInit(&o);
        o.CacheBytes = cache;
        xvfspack *pack = tuzVfsPackCreate(tuzFileFromVfs(&table, &source, XFILE_READ), 0, source.Bytes.size(), &o);
        ASSERT_NE(pack, nullptr) << Message();
        xvfs *vfs = tuzVfsCreate();
        xvfsmount *mount = tuzVfsPackMount(vfs, "/p", 0, XVFS_CASE_SENSITIVE, pack, 0);
        ASSERT_NE(mount, nullptr);
        constexpr int kThreads = 8;
        // Sized in advance so that each thread writes only its own element and the vector never
        // reallocates while they run.
        std::vector<std::string> results(kThreads);
        std::vector<std::thread> threads;
        std::atomic<int> started{0};
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                started++;
                results[t] = ReadAll(vfs, "/p/big/text.txt");
            });
        while (source.DataReads.load() < 1 || started.load() < kThreads)
            std::this_thread::yield();
        // The started counter shows that a thread is running, not that it has reached the pending
        // load. The pause gives the remaining openers time to get there before the gate opens.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        {
            // Setting the flag under the mutex keeps a reader from missing the wakeup between
            // testing the flag and going to sleep.
            std::lock_guard<std::mutex> lock(source.Mutex);
            source.Open = true;
        }
        source.Cond.notify_all();
        for (auto &t : threads)
            t.join();
        for (const std::string &r : results)
            EXPECT_EQ(r.size(), 200000u);
        xvfspackstats s;
        ASSERT_TRUE(tuzVfsPackStats(pack, &s));
        // Everyone parked behind the first load shares its result; without a
        // cache a thread that arrived after the load would decode again.
        if (cache)
            EXPECT_EQ(s.Loads, 1u);
        else
            EXPECT_GE(s.Loads, 1u);
        // One data read per load ties the pack's own statistics to what the source saw. Each of
        // the eight opens must also count as exactly one hit or one miss.
        EXPECT_EQ(source.DataReads.load(), int(s.Loads));
        EXPECT_EQ(s.Misses + s.Hits, uint64_t(kThreads));
        EXPECT_EQ(s.Failures, 0u);
        tuzVfsMountDestroy(mount);
        tuzVfsDestroy(vfs);
        tuzVfsPackDestroy(pack);
    }
}

// A cache smaller than the working set: loads, hits and evictions interleave
// across threads while open files keep their own data.
TEST(VfsConcurrency, EvictionUnderLoad)
{
    const std::string &bytes = BasicArchive();
    ASSERT_FALSE(bytes.empty());
    xvfspackoptions o;
    tuzVfsPackOptionsInit(&o);
    o.CacheBytes = 3500;
    xvfspack *pack = tuzVfsPackCreate(OpenBytes(bytes), 0, bytes.size(), &o);
    ASSERT_NE(pack, nullptr);
    xvfs *vfs = tuzVfsCreate();
    xvfsmount *mount = tuzVfsPackMount(vfs, "/p", 0, XVFS_CASE_SENSITIVE, pack, 0);
    const char *paths[] = {"/p/README", "/p/a/x.txt", "/p/a/y.bin", "/p/big/plain.txt", "/p/web/index.html"};
    // Read by one thread before the race starts, these results are the reference for every later
    // read.
    std::vector<std::string> expected;
    for (const char *p : paths)
        expected.push_back(ReadAll(vfs, p));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 150; i++) {
                // Shifting by the thread number spreads the requests: at step 0, thread 0 asks for
                // README and thread 1 for a/x.txt, while thread 5 wraps round to README again.
                // Different entries thus compete for the cache at the same time.
                size_t k = size_t(t + i) % 5;
                if (ReadAll(vfs, paths[k]) != expected[k])
                    wrong++;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    xvfspackstats s;
    ASSERT_TRUE(tuzVfsPackStats(pack, &s));
    EXPECT_LE(s.ResidentBytes, 3500u);
    // Without evictions the cache would have held everything and the test would not have exercised
    // what it is for.
    EXPECT_GT(s.Evictions, 0u);
    tuzVfsMountDestroy(mount);
    tuzVfsDestroy(vfs);
    tuzVfsPackDestroy(pack);
}

// More directories than names are kept for, read by several threads while
// one keeps adding and removing a second spelling of a name: every answer is
// the file or the ambiguity, and the kept names are shared without races.
class VfsDiskConcurrency : public fs_test::ScratchTest {};

TEST_F(VfsDiskConcurrency, KeptNamesUnderChange)
{
    constexpr int kDirs = 80;
    for (int i = 0; i < kDirs; i++) {
        fs_test::Shell("mkdir -p '" + P("disk/d" + std::to_string(i)) + "'");
        Write("disk/d" + std::to_string(i) + "/File.txt", std::to_string(i));
    }
    Write("disk/shared.txt", "shared");
    // UTIME_OMIT leaves the access time alone; the second entry sets the modification time to 2
    // January 2020, far enough back for a directory's names to be kept.
    const timespec past[2] = {{0, UTIME_OMIT}, {1577934245, 0}};
    auto settle = [&](const std::string &name) { return utimensat(AT_FDCWD, P(name).c_str(), past, 0) == 0; };
    for (int i = 0; i < kDirs; i++)
        ASSERT_TRUE(settle("disk/d" + std::to_string(i)));
    // Runs after all files are written, because creating an entry updates the modification time of
    // its directory.
    ASSERT_TRUE(settle("disk"));
    xvfs *vfs = tuzVfsCreate();
    xvfsdisk *disk = tuzVfsDiskCreate(P("disk").c_str(), XVFS_DISK_READ);
    ASSERT_NE(disk, nullptr);
    xvfsmount *mount = tuzVfsDiskMount(vfs, "/app", 0, XVFS_CASE_ASCII_INSENSITIVE, disk, 0);
    tuzVfsDiskDestroy(disk);
    ASSERT_NE(mount, nullptr);

    const std::string ambiguous = "<error: the disk path is ambiguous under ASCII folding>";
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&, t] {
            // Runs until told to stop, but for at least 160 steps, so every reader passes through
            // all 80 directories twice even if the writer finishes first.
            for (int i = t; !stop.load() || i < t + 2 * kDirs; i++) {
                int k = i % kDirs;
                std::string path = "/app/D" + std::to_string(k) + "/file.TXT";
                // These files never change, so only the exact content is accepted, although the
                // request spells both the directory and the file differently from the disk.
                if (ReadAll(vfs, path.c_str()) != std::to_string(k))
                    wrong++;
                std::string shared = ReadAll(vfs, "/app/SHARED.txt");
                // While Shared.TXT exists next to shared.txt, the folded name matches both and the
                // lookup must report the ambiguity.
                if (shared != "shared" && shared != ambiguous)
                    wrong++;
            }
        });
    bool settled = true;
    for (int round = 0; round < 40; round++) {
        Write("disk/Shared.TXT", "second");
        unlink(P("disk/Shared.TXT").c_str());
        // Puts the old modification time back after each change, so that time alone cannot tell
        // the readers that the directory was altered. Failures are collected and checked after the
        // joins, since leaving the test early would destroy threads that are still joinable and
        // end the process.
        settled = settled && settle("disk");
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_TRUE(settled);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ReadAll(vfs, "/app/shared.TXT"), "shared");
    tuzVfsMountDestroy(mount);
    tuzVfsDestroy(vfs);
}

}  // namespace
