// ctest-label: concurrency
// Files shared by threads: positional reads never disturb the position that
// streaming reads advance, racing binders bind a handle to one key, readers
// of an atomically published file see one whole version, waiting locks wake
// when another handle unlocks, one handle's lock table holds up under
// threads, and racing temporary files all get their own names.
#include "tuz/files/fs_fixture.h"

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

extern "C" {
#include <tuz/file.h>
}

using namespace fs_test;

namespace {

class FileConcurrencyTest : public ScratchTest {};

TEST_F(FileConcurrencyTest, PositionalReadsLeaveTheStreamAlone)
{
    std::string data;
    for (int i = 0; i < 65536; i++)
        data.push_back(char(i * 7));
    Write("f", data);
    xfile *f = tuzOpen(P("f").c_str(), XFILE_READ);
    ASSERT_NE(f, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> badPositional{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&, t] {
            char buf[64];
            uint64_t off = uint64_t(t) * 1000;
            while (!stop.load()) {
                size_t n = 0;
                if (!tuzReadAtFull(f, off, buf, sizeof buf, &n) || memcmp(buf, data.data() + off, n) != 0)
                    badPositional++;
                off = (off + 4099) % (data.size() - sizeof buf);
            }
        });
    std::string streamed;
    char buf[333];
    size_t n = 0;
    while (tuzRead(f, buf, sizeof buf, &n) && n)
        streamed.append(buf, n);
    stop = true;
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(badPositional.load(), 0);
    EXPECT_EQ(streamed, data);
    tuzClose(f);
}

TEST_F(FileConcurrencyTest, RacingBindersAgreeOnOneKey)
{
    Write("a", "a");
    for (int round = 0; round < 20; round++) {
        xfile *f = tuzOpen(P("a").c_str(), XFILE_READ | XFILE_ASYNC);
        ASSERT_NE(f, nullptr);
        std::atomic<int> wins{0};
        std::vector<std::thread> binders;
        std::vector<ptr> markers(8, nullptr);
        for (int k = 1; k <= 8; k++)
            binders.emplace_back([&, k] {
                if (tuzFileAsyncBind(f, uint64_t(k), &markers[k - 1]))
                    wins++;
                tuzClearError();
            });
        for (auto &b : binders)
            b.join();
        EXPECT_EQ(wins.load(), 1);
        tuzClose(f);
    }
}

TEST_F(FileConcurrencyTest, ReadersOfAnAtomicWriteSeeOneWholeVersion)
{
    const std::string versions[2] = {std::string(4096, 'a'), std::string(12288, 'b')};
    std::string target = P("published");
    ASSERT_TRUE(tuzFileWriteAtomic(target.c_str(), {reinterpret_cast<cbytes>(versions[0].data()), versions[0].size()}));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; t++)
        readers.emplace_back([&] {
            while (!stop.load()) {
                size_t n;
                bytes b = tuzFileReadAll(target.c_str(), &n);
                std::string got = b ? std::string(reinterpret_cast<char *>(b), n) : "<failed>";
                tuzFree(b);
                if (got != versions[0] && got != versions[1])
                    torn++;
                reads++;
            }
        });
    for (int i = 0; i < 100; i++) {
        const std::string &v = versions[(i + 1) % 2];
        ASSERT_TRUE(tuzFileWriteAtomic(target.c_str(), {reinterpret_cast<cbytes>(v.data()), v.size()}));
    }
    stop = true;
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(Shell("ls -A '" + dir + "'"), "published");
}

TEST_F(FileConcurrencyTest, AWaitingLockWakesWhenTheHolderUnlocks)
{
    Write("f", std::string(64, 'x'));
    xfile *holder = tuzOpen(P("f").c_str(), XFILE_READ | XFILE_WRITE);
    xfile *waiter = tuzOpen(P("f").c_str(), XFILE_READ | XFILE_WRITE);
    ASSERT_TRUE(holder && waiter);
    ASSERT_TRUE(tuzFileLockRange(holder, XFILE_LOCK_EXCLUSIVE, 0, 32, false));
    std::atomic<bool> granted{false};
    std::promise<bool> result;
    std::thread t([&] {
        bool ok = tuzFileLockRange(waiter, XFILE_LOCK_SHARED, 16, 32, true);
        granted = true;
        result.set_value(ok);
    });
    EXPECT_FALSE(granted.load());  // the holder still has bytes 16 to 31
    ASSERT_TRUE(tuzFileUnlockRange(holder, 0, 32));
    EXPECT_TRUE(result.get_future().get());
    t.join();
    EXPECT_FALSE(tuzFileLockRange(holder, XFILE_LOCK_EXCLUSIVE, 40, 1, false));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_AGAIN);
    tuzClearError();
    EXPECT_TRUE(tuzFileLockRange(holder, XFILE_LOCK_SHARED, 40, 1, false));
    tuzClose(holder);
    tuzClose(waiter);
}

TEST_F(FileConcurrencyTest, OneHandleLockedAndUnlockedFromManyThreads)
{
    Write("f", std::string(1024, 'x'));
    xfile *f = tuzOpen(P("f").c_str(), XFILE_READ | XFILE_WRITE);
    ASSERT_NE(f, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                // Shared ranges overlap across threads; exclusive ones stay in each thread's own slice.
                uint64_t shared = uint64_t((t * 37 + i) % 64), own = 512 + uint64_t(t) * 64;
                if (!tuzFileLockRange(f, XFILE_LOCK_SHARED, shared, 100, i % 2 == 0) ||
                    !tuzFileLockRange(f, XFILE_LOCK_EXCLUSIVE, own, 64, false) || !tuzFileUnlockRange(f, own, 64) ||
                    !tuzFileUnlockRange(f, shared, 100))
                    failures++;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // Everything was released: another handle takes the whole file.
    xfile *other = tuzOpen(P("f").c_str(), XFILE_READ | XFILE_WRITE);
    EXPECT_TRUE(tuzFileLock(other, XFILE_LOCK_EXCLUSIVE, false));
    tuzClose(other);
    tuzClose(f);
}

TEST_F(FileConcurrencyTest, RacingTemporaryFilesGetTheirOwnNames)
{
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; i++) {
                str path = nullptr;
                xfile *f = tuzFileTemp(dir.c_str(), nullptr, nullptr, &path);
                if (f)
                    tuzClose(f);
                made[t].push_back(path ? path : "<failed>");
                tuzFree(path);
            }
        });
    for (auto &t : threads)
        t.join();
    std::set<std::string> names;
    for (auto &list : made)
        names.insert(list.begin(), list.end());
    EXPECT_EQ(names.size(), 200u);
    EXPECT_EQ(names.count("<failed>"), 0u);
}

}  // namespace
