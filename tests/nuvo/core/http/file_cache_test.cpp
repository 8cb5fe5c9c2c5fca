// The static file cache against real files: what it serves within and past
// its recheck interval when a file changes, is removed or is replaced by a
// rename, and how it keeps within its entry, byte and open-file bounds; kept
// bytes and kept-open files alike. Time is passed in, so nothing here waits.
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
                                                         .Handles = 4, .RecheckMs = kRecheck})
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
    // Opens, stamps what was opened and keeps it open: the server's order
    // for files too large to keep as bytes.
    bool fillOpen(const std::string &name, int64_t now)
    {
        xfile *file = tuzOpen((dir.root / name).c_str(), XFILE_READ);
        xfileinfo stamp;
        if (!file || !tuzFileStat(file, &stamp)) {
            tuzClose(file);
            tuzClearError();
            return false;
        }
        nuvofileshare *share = nuvoFileShareCreate(file);
        bool kept = share && nuvoFileCachePutOpen(c, name.c_str(), &stamp, share, now, epoch);
        if (share)
            nuvoFileShareRelease(share);
        return kept;
    }
    bool fill(const std::string &name, int64_t now, bool open) { return open ? fillOpen(name, now) : fill(name, now); }
    // The cached bytes (read from a kept-open file at its stamped size), or "<miss>".
    std::string get(const std::string &name, int64_t now)
    {
        char out[256];
        size_t size = 0;
        nuvofileshare *share = nullptr;
        if (!nuvoFileCacheGet(c, name.c_str(), now, epoch, statIn, &dir, out, &size, &share))
            return "<miss>";
        if (share) {
            std::string text(size, 0);
            size_t got = 0;
            bool read = tuzReadAtFull(nuvoFileShareFile(share), 0, text.data(), size, &got);
            nuvoFileShareRelease(share);
            return read ? text.substr(0, got) : "<unreadable>";
        }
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
    for (bool open : {false, true})
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.what) + (open ? ", kept open" : ", kept as bytes"));
            Dir dir;
            dir.write("a.txt", "first");
            Cache cache(dir);
            ASSERT_TRUE(cache.fill("a.txt", 0, open));
            k.change(dir);
            // Within the interval the entry answers without a look at the disk
            // (an open file rewritten in place shows its new bytes).
            EXPECT_NE(cache.get("a.txt", kRecheck - 1), "<miss>");
            // At the interval the change shows, and the entry is gone for good.
            EXPECT_EQ(cache.get("a.txt", kRecheck), "<miss>");
            EXPECT_EQ(nuvoFileCacheCount(cache.c), 0u);
            EXPECT_EQ(nuvoFileCacheBytes(cache.c), 0u);
            EXPECT_EQ(nuvoFileCacheHandles(cache.c), 0u);
            EXPECT_EQ(cache.get("a.txt", kRecheck + 1), "<miss>");
        }
}

// Removed or renamed over, an open file keeps what it had: the stale answer
// is the old file whole, never a mix.
TEST(HttpFileCache, KeptOpenFileAnswersWithTheOldFileUntilTheRecheck)
{
    for (bool rename : {false, true}) {
        SCOPED_TRACE(rename ? "renamed over" : "removed");
        Dir dir;
        dir.write("a.bin", std::string(300, 'o'));
        Cache cache(dir);
        ASSERT_TRUE(cache.fillOpen("a.bin", 0));
        if (rename) {
            dir.write("b.bin", std::string(100, 'n'));
            fs::rename(dir.root / "b.bin", dir.root / "a.bin");
        } else {
            fs::remove(dir.root / "a.bin");
        }
        EXPECT_EQ(cache.get("a.bin", kRecheck - 1), std::string(300, 'o'));
        EXPECT_EQ(cache.get("a.bin", kRecheck), "<miss>");
        if (rename) {
            ASSERT_TRUE(cache.fillOpen("a.bin", kRecheck));
            EXPECT_EQ(cache.get("a.bin", kRecheck), std::string(100, 'n'));
        }
    }
}

// How many descriptors of this process name the file.
int descriptorsOf(const fs::path &file)
{
    int n = 0;
    for (const auto &fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += fs::read_symlink(fd.path(), ec) == file;
    }
    return n;
}

// A send in progress holds its own reference: the cache dropping the entry
// (changed file, eviction, the cache freed at a reload) leaves the file
// readable to it, and the last release closes the descriptor.
TEST(HttpFileCache, KeptOpenFileOutlivesItsEntryWhileHeld)
{
    Dir dir;
    dir.write("a.bin", std::string(300, 'a'));
    dir.write("b.bin", std::string(300, 'b'));
    const fs::path a = fs::canonical(dir.root / "a.bin");
    auto held = [](nuvofilecache *c, const char *name, int64_t now, Dir &d) {
        char out[256];
        size_t size = 0;
        nuvofileshare *share = nullptr;
        EXPECT_TRUE(nuvoFileCacheGet(c, name, now, 0, statIn, &d, out, &size, &share));
        EXPECT_NE(share, nullptr);
        return share;
    };
    auto readAll = [](nuvofileshare *share) {
        std::string text(300, 0);
        size_t got = 0;
        EXPECT_TRUE(tuzReadAtFull(nuvoFileShareFile(share), 0, text.data(), text.size(), &got));
        return text.substr(0, got);
    };
    {
        Cache cache(dir);
        ASSERT_TRUE(cache.fillOpen("a.bin", 0));
        EXPECT_EQ(descriptorsOf(a), 1);
        nuvofileshare *share = held(cache.c, "a.bin", 0, dir);
        fs::remove(dir.root / "a.bin");
        EXPECT_EQ(cache.get("a.bin", kRecheck), "<miss>");
        EXPECT_EQ(readAll(share), std::string(300, 'a'));
        nuvoFileShareRelease(share);
        EXPECT_EQ(descriptorsOf(a), 0);
    }
    dir.write("a.bin", std::string(300, 'a'));
    {
        auto *cache = new Cache(dir);
        ASSERT_TRUE(cache->fillOpen("a.bin", 0));
        nuvofileshare *share = held(cache->c, "a.bin", 0, dir);
        delete cache;
        EXPECT_EQ(descriptorsOf(a), 1);
        EXPECT_EQ(readAll(share), std::string(300, 'a'));
        nuvoFileShareRelease(share);
        EXPECT_EQ(descriptorsOf(a), 0);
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
    Cache cache(dir, {.Entries = 3, .Bytes = 250, .FileBytes = 256, .Handles = 4, .RecheckMs = kRecheck});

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
    Cache few(dir, {.Entries = 3, .Bytes = 250, .FileBytes = 256, .Handles = 4, .RecheckMs = kRecheck});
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

// Open files have a bound of their own: past it the least recently used open
// file goes, while kept bytes stay; an open file replacing bytes of the same
// name, or bytes replacing it, moves the counts with it.
TEST(HttpFileCache, KeptOpenFilesStayWithinTheirBound)
{
    Dir dir;
    for (char n = 'a'; n <= 'e'; ++n)
        dir.write(std::string(1, n), std::string(10, n));
    Cache cache(dir, {.Entries = 8, .Bytes = 1024, .FileBytes = 256, .Handles = 2, .RecheckMs = kRecheck});
    ASSERT_TRUE(cache.fill("a", 0));
    ASSERT_TRUE(cache.fillOpen("b", 1));
    ASSERT_TRUE(cache.fillOpen("c", 2));
    EXPECT_EQ(cache.get("b", 3), std::string(10, 'b'));
    ASSERT_TRUE(cache.fillOpen("d", 4));
    EXPECT_EQ(nuvoFileCacheHandles(cache.c), 2u);
    EXPECT_EQ(cache.get("c", 5), "<miss>");
    EXPECT_EQ(cache.get("a", 5), std::string(10, 'a'));
    EXPECT_EQ(cache.get("b", 5), std::string(10, 'b'));
    EXPECT_EQ(cache.get("d", 5), std::string(10, 'd'));

    ASSERT_TRUE(cache.fillOpen("a", 6));
    EXPECT_EQ(nuvoFileCacheHandles(cache.c), 2u);
    EXPECT_EQ(nuvoFileCacheBytes(cache.c), 0u);
    ASSERT_TRUE(cache.fill("a", 7));
    EXPECT_EQ(nuvoFileCacheHandles(cache.c), 1u);
    EXPECT_EQ(nuvoFileCacheBytes(cache.c), 10u);
    EXPECT_EQ(nuvoFileCacheCount(cache.c), 2u);

    Cache none(dir, {.Entries = 8, .Bytes = 1024, .FileBytes = 256, .Handles = 0, .RecheckMs = kRecheck});
    EXPECT_FALSE(none.fillOpen("e", 0)) << "no open files kept with a bound of 0";
}

}  // namespace
