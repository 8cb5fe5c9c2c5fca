// The static file cache against real files: what it serves within and past
// its recheck interval when a file changes, is removed or is replaced by a
// rename, and how it keeps within its entry and byte bounds. Time is passed
// in, so nothing here waits.
#include "core/http/file_cache.h"

#include <tuz/error.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr int64_t kRecheck = 1000;

struct Dir {
    fs::path root;
    Dir()
    {
        root = fs::temp_directory_path() / ("nuvo_file_cache_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    ~Dir() { fs::remove_all(root); }
    void write(const std::string &name, const std::string &text) const
    {
        std::ofstream(root / name, std::ios::binary | std::ios::trunc) << text;
    }
};

bool statIn(void *context, const char *name, xfileinfo *info)
{
    auto *dir = static_cast<Dir *>(context);
    bool ok = tuzPathStat((dir->root / name).c_str(), true, info);
    tuzClearError();
    return ok;
}

struct Cache {
    nuvofilecache *c;
    Dir &dir;
    uint64_t epoch = 0;
    explicit Cache(Dir &d, nuvofilecachelimits limits = {.Entries = 8, .Bytes = 1024, .FileBytes = 256,
                                                         .RecheckMs = kRecheck})
        : c(nuvoFileCacheCreate(&limits)), dir(d)
    {
    }
    ~Cache() { nuvoFileCacheFree(c); }
    // Stamps, then reads, then keeps: the order the server uses.
    bool fill(const std::string &name, int64_t now)
    {
        xfileinfo stamp;
        if (!statIn(&dir, name.c_str(), &stamp))
            return false;
        std::ifstream in(dir.root / name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        return nuvoFileCachePut(c, name.c_str(), &stamp, bytes.data(), bytes.size(), now, epoch);
    }
    // The cached bytes, or "<miss>".
    std::string get(const std::string &name, int64_t now)
    {
        char out[256];
        size_t size = 0;
        if (!nuvoFileCacheGet(c, name.c_str(), now, epoch, statIn, &dir, out, &size))
            return "<miss>";
        return std::string(out, size);
    }
};

TEST(HttpFileCache, ChangedFilesAreDroppedAtTheRecheck)
{
    struct Case {
        const char *what;
        void (*change)(Dir &);
    } cases[] = {
        {"rewritten with another size", [](Dir &d) { d.write("a.txt", "longer text"); }},
        {"rewritten with the same size and a later time", [](Dir &d) {
             d.write("a.txt", "fifth");
             fs::last_write_time(d.root / "a.txt", fs::last_write_time(d.root / "a.txt") + std::chrono::seconds(2));
         }},
        {"removed", [](Dir &d) { fs::remove(d.root / "a.txt"); }},
        {"replaced by a rename", [](Dir &d) {
             d.write("b.txt", "other");
             fs::rename(d.root / "b.txt", d.root / "a.txt");
         }},
        {"replaced by a directory", [](Dir &d) {
             fs::remove(d.root / "a.txt");
             fs::create_directory(d.root / "a.txt");
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Dir dir;
        dir.write("a.txt", "first");
        Cache cache(dir);
        ASSERT_TRUE(cache.fill("a.txt", 0));
        k.change(dir);
        // Within the interval the kept bytes answer without a look at the disk.
        EXPECT_EQ(cache.get("a.txt", kRecheck - 1), "first");
        // At the interval the change shows, and the entry is gone for good.
        EXPECT_EQ(cache.get("a.txt", kRecheck), "<miss>");
        EXPECT_EQ(nuvoFileCacheCount(cache.c), 0u);
        EXPECT_EQ(nuvoFileCacheBytes(cache.c), 0u);
        EXPECT_EQ(cache.get("a.txt", kRecheck + 1), "<miss>");
    }
}

TEST(HttpFileCache, UnchangedFileIsConfirmedAndKept)
{
    Dir dir;
    dir.write("a.txt", "same");
    Cache cache(dir);
    ASSERT_TRUE(cache.fill("a.txt", 0));
    EXPECT_EQ(cache.get("a.txt", kRecheck), "same");
    // The confirmation restarts the interval: the next rechecks come from it.
    fs::remove(dir.root / "a.txt");
    EXPECT_EQ(cache.get("a.txt", 2 * kRecheck - 1), "same");
    EXPECT_EQ(cache.get("a.txt", 2 * kRecheck), "<miss>");
}

// The stat stands in for the server's, which also refuses private names.
TEST(HttpFileCache, MovedEpochRechecksBeforeTheInterval)
{
    Dir dir;
    dir.write("a.txt", "kept");
    Cache cache(dir);
    ASSERT_TRUE(cache.fill("a.txt", 0));
    cache.epoch = 1;
    EXPECT_EQ(cache.get("a.txt", 1), "kept") << "an unchanged file is confirmed under the new epoch";
    fs::remove(dir.root / "a.txt");
    EXPECT_EQ(cache.get("a.txt", 2), "kept");
    cache.epoch = 2;
    EXPECT_EQ(cache.get("a.txt", 3), "<miss>");
}

TEST(HttpFileCache, ChangeBetweenStampAndReadIsCaughtAtTheRecheck)
{
    Dir dir;
    dir.write("a.txt", "old");
    Cache cache(dir);
    xfileinfo stamp;
    ASSERT_TRUE(statIn(&dir, "a.txt", &stamp));
    // The file changes after its stamp but before its bytes are read.
    dir.write("a.txt", "newer!");
    ASSERT_TRUE(nuvoFileCachePut(cache.c, "a.txt", &stamp, "newer!", 6, 0, 0));
    EXPECT_EQ(cache.get("a.txt", kRecheck), "<miss>");
}

TEST(HttpFileCache, StaysWithinItsBounds)
{
    Dir dir;
    for (char n = 'a'; n <= 'e'; ++n)
        dir.write(std::string(1, n), std::string(100, n));
    dir.write("big", std::string(257, 'x'));
    Cache cache(dir, {.Entries = 3, .Bytes = 250, .FileBytes = 256, .RecheckMs = kRecheck});

    EXPECT_FALSE(cache.fill("big", 0)) << "larger than a kept file may be";
    ASSERT_TRUE(cache.fill("a", 0));
    ASSERT_TRUE(cache.fill("b", 0));
    // The bytes bound: a third 100-byte file pushes out the least recently used.
    EXPECT_EQ(cache.get("a", 1), std::string(100, 'a'));
    ASSERT_TRUE(cache.fill("c", 2));
    EXPECT_EQ(cache.get("b", 3), "<miss>");
    EXPECT_EQ(cache.get("a", 3), std::string(100, 'a'));
    EXPECT_EQ(nuvoFileCacheBytes(cache.c), 200u);

    // The entry bound, with files small enough for the bytes bound.
    for (char n = 'a'; n <= 'e'; ++n)
        dir.write(std::string(1, n), std::string(10, n));
    Cache few(dir, {.Entries = 3, .Bytes = 250, .FileBytes = 256, .RecheckMs = kRecheck});
    for (char n = 'a'; n <= 'e'; ++n)
        ASSERT_TRUE(few.fill(std::string(1, n), n));
    EXPECT_EQ(nuvoFileCacheCount(few.c), 3u);
    EXPECT_EQ(few.get("b", 'f'), "<miss>");
    EXPECT_EQ(few.get("c", 'f'), std::string(10, 'c'));
    EXPECT_EQ(few.get("e", 'f'), std::string(10, 'e'));

    // A name put again replaces its entry instead of adding one.
    dir.write("e", "E");
    ASSERT_TRUE(few.fill("e", 'g'));
    EXPECT_EQ(nuvoFileCacheCount(few.c), 3u);
    EXPECT_EQ(few.get("e", 'g'), "E");
}

}  // namespace
