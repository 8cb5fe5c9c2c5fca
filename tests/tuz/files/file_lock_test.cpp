// Byte-range locks and memory maps of xfile handles. A python3 process
// holding classic record locks and reading through its own mmap is the
// peer: it must see the runtime's locks and flushed map writes. Locks belong
// to the handle: two handles conflict, closing another descriptor releases
// nothing, and a handle's own overlapping ranges never weaken each other.
#include "tuz/files/fs_fixture.h"

#include <spawn.h>
#include <sys/wait.h>

#include <vector>

extern "C" {
#include <tuz/file.h>
}

extern char **environ;

using namespace fs_test;

namespace {

constexpr uint64_t kMax = INT64_MAX;

// python3 lock_peer.py FILE, driven one command line at a time.
class LockPeer {
public:
    explicit LockPeer(const std::string &path)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string script = std::string(NUVO_SOURCE_DIR) + "/tests/tuz/files/lock_peer.py";
        char *argv[] = {const_cast<char *>(NUVO_PYTHON), script.data(), const_cast<char *>(path.c_str()), nullptr};
        if (posix_spawn(&pid_, NUVO_PYTHON, &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        write_ = in[1];
        read_ = out[0];
    }
    ~LockPeer()
    {
        close(write_);
        close(read_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    std::string Ask(const std::string &command)
    {
        std::string line = command + "\n";
        if (write(write_, line.data(), line.size()) != ssize_t(line.size()))
            return "<write failed>";
        std::string answer;
        char c;
        while (::read(read_, &c, 1) == 1 && c != '\n')
            answer += c;
        return answer;
    }

private:
    pid_t pid_ = -1;
    int write_ = -1, read_ = -1;
};

void ExpectConflict()
{
    checkError({XERR_AGAIN, "tuz.file", XFILE_ERROR_LOCK, "lock", "the requested file range is already locked"});
    EXPECT_EQ(tuzErrorSystemCode(tuzGetError()), 33);
    tuzClearError();
}

class FileLockTest : public ScratchTest {
protected:
    void SetUp() override
    {
        ScratchTest::SetUp();
        Write("f", std::string(100, 'x'));
        path = P("f");
    }
    xfile *Open(uint32_t flags) { return tuzOpen(path.c_str(), flags); }
    std::string path;
};

// ---- locks ----

TEST_F(FileLockTest, TwoHandlesOfOneProcessConflict)
{
    xfile *a = Open(XFILE_READ | XFILE_WRITE), *b = Open(XFILE_READ | XFILE_WRITE);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(tuzFileLockRange(a, XFILE_LOCK_SHARED, 0, 100, false));
    EXPECT_FALSE(tuzFileLockRange(b, XFILE_LOCK_EXCLUSIVE, 50, 10, false));
    ExpectConflict();
    EXPECT_TRUE(tuzFileLockRange(b, XFILE_LOCK_SHARED, 50, 10, false));
    EXPECT_TRUE(tuzFileLockRange(b, XFILE_LOCK_EXCLUSIVE, 100, 0, false));  // beyond a's range
    ASSERT_TRUE(tuzFileUnlockRange(a, 0, 100));
    ASSERT_TRUE(tuzFileUnlockRange(b, 50, 10));
    EXPECT_TRUE(tuzFileLockRange(b, XFILE_LOCK_EXCLUSIVE, 0, 100, false));
    EXPECT_FALSE(tuzFileLock(a, XFILE_LOCK_SHARED, false));
    ExpectConflict();
    tuzClose(b);  // closing the holder releases its locks
    EXPECT_TRUE(tuzFileLock(a, XFILE_LOCK_EXCLUSIVE, false));
    EXPECT_TRUE(tuzFileUnlock(a));
    tuzClose(a);
}

TEST_F(FileLockTest, APeerProcessSeesOurLocksAndWeSeeItsLocks)
{
    LockPeer peer(path);
    xfile *f = Open(XFILE_READ | XFILE_WRITE);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(tuzFileLockRange(f, XFILE_LOCK_EXCLUSIVE, 0, 10, false));
    EXPECT_EQ(peer.Ask("try ex 0 10"), "busy");
    EXPECT_EQ(peer.Ask("try sh 9 1"), "busy");
    EXPECT_EQ(peer.Ask("try sh 20 5"), "ok");
    EXPECT_FALSE(tuzFileLockRange(f, XFILE_LOCK_EXCLUSIVE, 22, 1, false));
    ExpectConflict();
    EXPECT_TRUE(tuzFileLockRange(f, XFILE_LOCK_SHARED, 22, 1, false));
    EXPECT_EQ(peer.Ask("unlock 20 5"), "ok");
    EXPECT_TRUE(tuzFileUnlockRange(f, 22, 1));
    EXPECT_TRUE(tuzFileLockRange(f, XFILE_LOCK_EXCLUSIVE, 20, 5, false));

    // A lock of size 0 runs past the end of the file.
    ASSERT_TRUE(tuzFileLockRange(f, XFILE_LOCK_EXCLUSIVE, 200, 0, false));
    EXPECT_EQ(peer.Ask("try sh 1000000 1"), "busy");
    ASSERT_TRUE(tuzFileUnlockRange(f, 200, 0));
    EXPECT_EQ(peer.Ask("try sh 1000000 1"), "ok");
    EXPECT_TRUE(tuzClose(f));
    EXPECT_EQ(peer.Ask("try ex 0 0"), "ok");
}

TEST_F(FileLockTest, ClosingAnotherDescriptorReleasesNothing)
{
    LockPeer peer(path);
    // An append handle locks through its full-access descriptor.
    xfile *held = Open(XFILE_READ | XFILE_WRITE | XFILE_APPEND);
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(tuzFileLock(held, XFILE_LOCK_EXCLUSIVE, false));
    xfile *other = Open(XFILE_READ);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(tuzClose(other));
    close(open(path.c_str(), O_RDONLY));
    EXPECT_EQ(peer.Ask("try sh 0 1"), "busy");
    EXPECT_TRUE(tuzClose(held));
    EXPECT_EQ(peer.Ask("try ex 0 0"), "ok");
}

// The kernel merges one description's ranges; the handle's own record keeps
// each lock whole until it is unlocked by its exact range.
TEST_F(FileLockTest, AHandlesOwnRangesNeverWeakenEachOther)
{
    LockPeer peer(path);
    xfile *f = Open(XFILE_READ | XFILE_WRITE);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(tuzFileLockRange(f, XFILE_LOCK_EXCLUSIVE, 0, 10, false));
    EXPECT_FALSE(tuzFileLockRange(f, XFILE_LOCK_EXCLUSIVE, 5, 10, false));
    ExpectConflict();
    // Waiting for itself would never end: refused at once.
    EXPECT_FALSE(tuzFileLockRange(f, XFILE_LOCK_EXCLUSIVE, 5, 10, true));
    expectError({XERR_PERMISSION, "tuz.file", XFILE_ERROR_LOCK, "lock", "failed to lock the file range"});
    // A shared lock over its own exclusive one leaves that one exclusive.
    ASSERT_TRUE(tuzFileLockRange(f, XFILE_LOCK_SHARED, 5, 10, false));
    EXPECT_EQ(peer.Ask("try sh 5 1"), "busy");
    EXPECT_EQ(peer.Ask("try sh 12 1"), "ok");
    EXPECT_EQ(peer.Ask("unlock 12 1"), "ok");
    EXPECT_EQ(peer.Ask("try ex 12 1"), "busy");
    ASSERT_TRUE(tuzFileUnlockRange(f, 5, 10));
    EXPECT_EQ(peer.Ask("try sh 5 1"), "busy");
    EXPECT_EQ(peer.Ask("try sh 12 1"), "ok");
    EXPECT_EQ(peer.Ask("unlock 12 1"), "ok");

    // Two of one range need two unlocks; the exclusive one goes first.
    ASSERT_TRUE(tuzFileLockRange(f, XFILE_LOCK_SHARED, 0, 10, false));
    ASSERT_TRUE(tuzFileUnlockRange(f, 0, 10));
    EXPECT_EQ(peer.Ask("try sh 0 10"), "ok");
    EXPECT_EQ(peer.Ask("unlock 0 10"), "ok");
    EXPECT_EQ(peer.Ask("try ex 0 10"), "busy");
    ASSERT_TRUE(tuzFileUnlockRange(f, 0, 10));
    EXPECT_EQ(peer.Ask("try ex 0 10"), "ok");
    EXPECT_EQ(peer.Ask("unlock 0 10"), "ok");

    // Overlapping shared ranges: releasing one keeps the other's bytes.
    ASSERT_TRUE(tuzFileLockRange(f, XFILE_LOCK_SHARED, 0, 10, false));
    ASSERT_TRUE(tuzFileLockRange(f, XFILE_LOCK_SHARED, 5, 10, false));
    ASSERT_TRUE(tuzFileUnlockRange(f, 0, 10));
    EXPECT_EQ(peer.Ask("try ex 0 5"), "ok");
    EXPECT_EQ(peer.Ask("try ex 5 1"), "busy");
    EXPECT_EQ(peer.Ask("try ex 14 1"), "busy");
    tuzClose(f);
}

TEST_F(FileLockTest, UnlockNamesALockedRangeExactly)
{
    LockPeer peer(path);
    xfile *f = Open(XFILE_READ | XFILE_WRITE);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(tuzFileLock(f, XFILE_LOCK_SHARED, false));
    EXPECT_TRUE(tuzFileUnlock(f));
    ASSERT_TRUE(tuzFileLockRange(f, XFILE_LOCK_EXCLUSIVE, 0, 10, false));
    for (auto [offset, size] : {std::pair<uint64_t, uint64_t>{0, 5}, {0, 0}, {1, 10}}) {
        EXPECT_FALSE(tuzFileUnlockRange(f, offset, size));
        expectError({XERR_IO, "tuz.file", XFILE_ERROR_LOCK, "unlock", "failed to unlock the file range"});
    }
    EXPECT_EQ(peer.Ask("try sh 0 1"), "busy");
    EXPECT_TRUE(tuzFileUnlockRange(f, 0, 10));
    EXPECT_FALSE(tuzFileUnlockRange(f, 0, 10));
    checkError({XERR_IO, "tuz.file", XFILE_ERROR_LOCK, "unlock"});
    EXPECT_EQ(tuzErrorSystemCode(tuzGetError()), 158);
    tuzClearError();
    tuzClose(f);
}

TEST_F(FileLockTest, LockRequestsAreChecked)
{
    xfile *w = Open(XFILE_WRITE), *r = Open(XFILE_READ);
    ASSERT_TRUE(w && r);
    EXPECT_FALSE(tuzFileLock(w, XFILE_LOCK_SHARED, false));
    expectState();
    EXPECT_FALSE(tuzFileLock(r, XFILE_LOCK_EXCLUSIVE, false));
    expectState();
    EXPECT_TRUE(tuzFileLock(w, XFILE_LOCK_EXCLUSIVE, false));
    EXPECT_TRUE(tuzFileUnlock(w));  // any handle may unlock what it holds
    for (int mode : {0, 3}) {
        EXPECT_FALSE(tuzFileLock(r, xfilelock(mode), false));
        expectArgument();
    }
    EXPECT_FALSE(tuzFileLock(nullptr, XFILE_LOCK_SHARED, false));
    expectArgument();
    EXPECT_FALSE(tuzFileUnlock(nullptr));
    expectArgument();

    struct Range {
        uint64_t offset, size;
        bool ok;
    } ranges[] = {{kMax + 1, 0, false}, {kMax, 2, false}, {1, kMax + 1, false}, {kMax, 1, true},
                  {kMax, 0, true},      {0, kMax + 1, true}, {1, kMax, true}};
    for (const Range &c : ranges) {
        bool locked = tuzFileLockRange(r, XFILE_LOCK_SHARED, c.offset, c.size, false);
        EXPECT_EQ(locked, c.ok) << c.offset << " " << c.size;
        if (locked) {
            EXPECT_TRUE(tuzFileUnlockRange(r, c.offset, c.size));
        } else {
            expectError({XERR_RANGE, "tuz.file", XFILE_ERROR_LOCK, "lock-range",
                         "the file lock range is outside the supported range"});
            EXPECT_FALSE(tuzFileUnlockRange(r, c.offset, c.size));
            expectError({XERR_RANGE, "tuz.file", XFILE_ERROR_LOCK, "lock-range"});
        }
    }
    tuzClose(w);
    tuzClose(r);

    xfile *foreign = ForeignFile(XFILE_READ);
    EXPECT_FALSE(tuzFileLock(foreign, XFILE_LOCK_SHARED, false));
    expectError({XERR_UNSUPPORTED, "tuz.file", XFILE_ERROR_LOCK});
    tuzClose(foreign);
}

// ---- maps ----

std::string Pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s.push_back(char(i * 7 + i / 251));
    return s;
}

TEST_F(FileLockTest, MapsPutTheDataExactlyAtTheOffset)
{
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    std::string data = Pattern(3 * page + 100);
    Write("f", data);
    xfile *f = Open(XFILE_READ);
    ASSERT_NE(f, nullptr);
    for (uint64_t offset : {uint64_t(0), uint64_t(1), uint64_t(page - 1), uint64_t(page + 1), uint64_t(2 * page)}) {
        xfilemap *m = tuzFileMap(f, offset, 100, XFILE_MAP_READ);
        ASSERT_NE(m, nullptr) << offset;
        EXPECT_EQ(tuzFileMapSize(m), 100u);
        EXPECT_EQ(memcmp(tuzFileMapData(m), data.data() + offset, 100), 0) << offset;
        EXPECT_TRUE(tuzFileUnmap(m));
    }
    // Size 0 maps to the end; the data outlives the handle.
    xfilemap *m = tuzFileMap(f, page + 3, 0, XFILE_MAP_READ);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(tuzClose(f));
    ASSERT_EQ(tuzFileMapSize(m), data.size() - page - 3);
    EXPECT_EQ(memcmp(tuzFileMapData(m), data.data() + page + 3, tuzFileMapSize(m)), 0);
    EXPECT_TRUE(tuzFileUnmap(m));
}

TEST_F(FileLockTest, EmptyMapsHoldNothing)
{
    Write("empty", "");
    xfile *f = tuzOpen(P("empty").c_str(), XFILE_READ | XFILE_WRITE);
    ASSERT_NE(f, nullptr);
    for (uint32_t flags : {uint32_t(XFILE_MAP_READ), uint32_t(XFILE_MAP_READ | XFILE_MAP_WRITE)}) {
        xfilemap *m = tuzFileMap(f, 0, 0, flags);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(tuzFileMapData(m), nullptr);
        EXPECT_EQ(tuzGetError(), nullptr);
        EXPECT_EQ(tuzFileMapSize(m), 0u);
        if (flags & XFILE_MAP_WRITE) {
            EXPECT_TRUE(tuzFileMapFlush(m, 0, 0));
        }
        EXPECT_TRUE(tuzFileUnmap(m));
    }
    tuzClose(f);
    f = Open(XFILE_READ);
    xfilemap *m = tuzFileMap(f, 100, 0, XFILE_MAP_READ);  // at the end of a non-empty file
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(tuzFileMapData(m), nullptr);
    EXPECT_TRUE(tuzFileUnmap(m));
    tuzClose(f);
}

TEST_F(FileLockTest, FlushedWritesReachTheFileAndThePeersMap)
{
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    Write("f", std::string(2 * page, '.'));
    LockPeer peer(path);
    xfile *f = Open(XFILE_READ | XFILE_WRITE);
    ASSERT_NE(f, nullptr);
    xfilemap *m = tuzFileMap(f, page + 10, 20, XFILE_MAP_READ | XFILE_MAP_WRITE);
    ASSERT_NE(m, nullptr);
    memcpy(tuzFileMapData(m), "mapped!", 7);
    EXPECT_TRUE(tuzFileMapFlush(m, 0, 0));
    EXPECT_EQ(peer.Ask("map " + std::to_string(page + 9) + " 9"), "2e6d6170706564212e");  // ".mapped!."
    EXPECT_TRUE(tuzFileMapFlush(m, 3, 4));
    EXPECT_TRUE(tuzFileMapFlush(m, 20, 0));  // nothing to flush
    EXPECT_FALSE(tuzFileMapFlush(m, 21, 0));
    expectError({XERR_RANGE, "tuz.file", XFILE_ERROR_MAP, "map-flush", "the flush offset is outside the mapping"});
    EXPECT_FALSE(tuzFileMapFlush(m, 1, 20));
    expectError({XERR_RANGE, "tuz.file", XFILE_ERROR_MAP, "map-flush", "the flush range is outside the mapping"});
    EXPECT_TRUE(tuzFileUnmap(m));
    tuzClose(f);
    EXPECT_EQ(Read("f").substr(page + 10, 7), "mapped!");
}

TEST_F(FileLockTest, CopyMapsArePrivate)
{
    Write("f", "original");
    xfile *f = Open(XFILE_READ);
    xfilemap *m = tuzFileMap(f, 0, 0, XFILE_MAP_READ | XFILE_MAP_COPY);
    ASSERT_NE(m, nullptr);
    memcpy(tuzFileMapData(m), "CHANGED", 7);
    EXPECT_EQ(std::string(static_cast<char *>(tuzFileMapData(m)), 8), "CHANGEDl");
    EXPECT_FALSE(tuzFileMapFlush(m, 0, 0));
    expectState();
    EXPECT_TRUE(tuzFileUnmap(m));
    m = tuzFileMap(f, 0, 0, XFILE_MAP_READ);
    EXPECT_FALSE(tuzFileMapFlush(m, 0, 0));
    expectState();
    tuzFileUnmap(m);
    tuzClose(f);
    EXPECT_EQ(Read("f"), "original");
}

TEST_F(FileLockTest, MapRequestsAreChecked)
{
    xfile *r = Open(XFILE_READ), *w = Open(XFILE_WRITE), *a = Open(XFILE_READ | XFILE_WRITE | XFILE_APPEND);
    ASSERT_TRUE(r && w && a);
    for (uint32_t flags : {0u, 2u, 4u, 7u, 9u, 6u}) {
        EXPECT_EQ(tuzFileMap(r, 0, 0, flags), nullptr) << flags;
        expectArgument();
    }
    EXPECT_EQ(tuzFileMap(nullptr, 0, 0, XFILE_MAP_READ), nullptr);
    expectArgument();
    struct Access {
        xfile *file;
        uint32_t flags;
    } refused[] = {{r, XFILE_MAP_READ | XFILE_MAP_WRITE}, {a, XFILE_MAP_READ | XFILE_MAP_WRITE}, {w, XFILE_MAP_READ}};
    for (const Access &c : refused) {
        EXPECT_EQ(tuzFileMap(c.file, 0, 0, c.flags), nullptr);
        expectState();
    }
    xfilemap *m = tuzFileMap(a, 0, 0, XFILE_MAP_READ);  // reading an append handle is fine
    ASSERT_NE(m, nullptr);
    tuzFileUnmap(m);

    struct Range {
        uint64_t offset;
        size_t size;
        const char *message;
    } ranges[] = {
        {kMax + 1, 0, "the mapping offset is outside the supported range"},
        {101, 0, "the mapping offset is beyond the file"},
        {0, 101, "the mapping range is beyond the file or address space"},
        {100, 1, "the mapping range is beyond the file or address space"},
        {50, SIZE_MAX, "the mapping range is beyond the file or address space"},
    };
    for (const Range &c : ranges) {
        EXPECT_EQ(tuzFileMap(r, c.offset, c.size, XFILE_MAP_READ), nullptr);
        expectError({XERR_RANGE, "tuz.file", XFILE_ERROR_MAP, "map-range", c.message});
    }
    EXPECT_EQ(tuzFileMapData(nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(tuzFileMapSize(nullptr), 0u);
    expectArgument();
    EXPECT_FALSE(tuzFileMapFlush(nullptr, 0, 0));
    expectArgument();
    EXPECT_FALSE(tuzFileUnmap(nullptr));
    expectArgument();

    xfile *foreign = ForeignFile(XFILE_READ);
    EXPECT_EQ(tuzFileMap(foreign, 0, 0, XFILE_MAP_READ), nullptr);
    expectError({XERR_UNSUPPORTED, "tuz.file", XFILE_ERROR_OPEN, "native-handle"});
    tuzClose(foreign);
    tuzClose(r);
    tuzClose(w);
    tuzClose(a);
}

}  // namespace
