// xfile over the descriptor backend and over foreign tables: options, the
// access and capability gates, streaming and positional I/O, append handles,
// the completion binding, metadata against stat(1), time conversions and the
// path-level metadata calls.
#include "tuz/files/fs_fixture.h"

#include <climits>
#include <cstring>
#include <vector>

extern "C" {
#include <tuz/file.h>
}
#include "files/file_internal.h"

using namespace fs_test;

namespace {

constexpr int64_t kUnixEpochXtime = 62135596800000;

class FileTest : public ScratchTest {};

TEST_F(FileTest, CapabilitiesFollowOpenFlags)
{
    Write("f", "data");
    struct Case {
        uint32_t flags;
        uint64_t caps;
    } cases[] = {
        {XFILE_READ, 0x735},
        {XFILE_READ | XFILE_WRITE | XFILE_APPEND, 0x7B7},
        {XFILE_READ | XFILE_ASYNC, 0x720},
        {XFILE_READ | XFILE_WRITE, 0x7FF},
        {XFILE_WRITE, 0x7FA},
    };
    for (auto &c : cases) {
        xfile *f = tuzOpen(P("f").c_str(), c.flags);
        ASSERT_NE(f, nullptr) << c.flags;
        EXPECT_EQ(tuzFileCapabilities(f), c.caps) << std::hex << c.flags;
        EXPECT_EQ(tuzFileFlags(f), c.flags);
        EXPECT_TRUE(tuzClose(f));
    }
    EXPECT_EQ(tuzFileCapabilities(nullptr), 0u);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
}

TEST_F(FileTest, OptionsAreValidatedBeforeAnythingIsOpened)
{
    xfileoptions o;
    tuzFileOptionsInit(&o);
    EXPECT_EQ(o.Flags, XFILE_READ);
    EXPECT_EQ(o.Mode, 0666u);
    EXPECT_EQ(o.Share, XFILE_SHARE_ALL);
    tuzFileOptionsInit(nullptr);

    struct Case {
        uint32_t flags, mode, share;
    } bad[] = {
        {XFILE_WRITE | XFILE_EXCLUSIVE, 0666, 7},                  // EXCLUSIVE without CREATE
        {XFILE_READ | XFILE_TRUNCATE, 0666, 7},                    // TRUNCATE without WRITE
        {XFILE_WRITE | XFILE_APPEND | XFILE_ASYNC, 0666, 7},       // APPEND with ASYNC
        {XFILE_READ | XFILE_CREATE, 0666, 7},                      // CREATE without WRITE
        {0, 0666, 7},                                              // neither READ nor WRITE
        {0x200 | XFILE_READ, 0666, 7},                             // unknown bit
        {XFILE_WRITE | XFILE_CREATE, 0x1000, 7},                   // mode above 12 bits
        {XFILE_WRITE | XFILE_CREATE, 0666, 8},                     // unknown share bit
    };
    for (auto &c : bad) {
        xfileoptions b{c.flags, c.mode, c.share};
        tuzClearError();
        EXPECT_FALSE(tuzFileOptionsCheck(&b));
        EXPECT_EQ(tuzFileOpen(P("new").c_str(), &b), nullptr);
        EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
        EXPECT_FALSE(Exists("new")) << std::hex << c.flags;
    }
    EXPECT_TRUE(tuzFileOptionsCheck(nullptr));
    EXPECT_EQ(tuzFileOpen("", nullptr), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);

    Write("r", "x");
    xfile *f = tuzFileOpen(P("r").c_str(), nullptr);  // defaults: read-only
    ASSERT_NE(f, nullptr);
    size_t n = 9;
    EXPECT_FALSE(tuzWrite(f, "y", 1, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    EXPECT_FALSE(tuzFlush(f));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    tuzClose(f);
}

TEST_F(FileTest, OpenFailuresCarryTheSystemCode)
{
    EXPECT_EQ(tuzOpen(P("missing").c_str(), XFILE_READ), nullptr);
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_OPEN, "open", "failed to open the file"});
    ExpectSystem(2, ENOENT);

    Write("exists", "x");
    EXPECT_EQ(tuzOpen(P("exists").c_str(), XFILE_WRITE | XFILE_CREATE | XFILE_EXCLUSIVE), nullptr);
    checkError({XERR_EXISTS, "tuz.file", XFILE_ERROR_OPEN});
    ExpectSystem(80, EEXIST);
    EXPECT_EQ(Read("exists"), "x");

    // Directories never open as files.
    EXPECT_EQ(tuzOpen(dir.c_str(), XFILE_READ), nullptr);
    checkError({XERR_PERMISSION, "tuz.file", XFILE_ERROR_OPEN});

    std::string longName(300, 'n');
    EXPECT_EQ(tuzOpen(P(longName).c_str(), XFILE_WRITE | XFILE_CREATE), nullptr);
    checkError({XERR_IO, "tuz.file", XFILE_ERROR_OPEN});
    ExpectSystem(206, ENAMETOOLONG);

    std::string badUtf8 = P("bad\xff\xfe");
    EXPECT_EQ(tuzOpen(badUtf8.c_str(), XFILE_WRITE | XFILE_CREATE), nullptr);
    checkError({XERR_VALUE, "tuz.unicode", 1, nullptr, "invalid Unicode encoding"});
    EXPECT_EQ(Shell("ls -A '" + dir + "'"), "exists");

    EXPECT_EQ(tuzOpen(nullptr, XFILE_READ), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
}

TEST_F(FileTest, CreateHonoursModeAndCloseOnExec)
{
    xfileoptions o{XFILE_WRITE | XFILE_CREATE, 0640, XFILE_SHARE_ALL};
    xfile *f = tuzFileOpen(P("m").c_str(), &o);
    ASSERT_NE(f, nullptr);
    int fd = (int)tuzFileNative(f);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    struct stat sb;
    ASSERT_EQ(stat(P("m").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0640u & ~Umask());
    EXPECT_TRUE(tuzClose(f));

    f = tuzOpen(P("d").c_str(), XFILE_WRITE | XFILE_CREATE);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(stat(P("d").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0666u & ~Umask());
    tuzClose(f);
}

TEST_F(FileTest, StreamingAndPositionalIo)
{
    xfile *f = tuzOpen(P("io").c_str(), XFILE_READ | XFILE_WRITE | XFILE_CREATE | XFILE_TRUNCATE);
    ASSERT_NE(f, nullptr);
    size_t n = 0;
    ASSERT_TRUE(tuzWriteFull(f, "hello world", 11, &n));
    EXPECT_EQ(n, 11u);
    ASSERT_TRUE(tuzWriteAt(f, 100, "Z", 1, &n));
    uint64_t pos = 0;
    ASSERT_TRUE(tuzTell(f, &pos));
    EXPECT_EQ(pos, 11u);  // positional writes leave the shared position alone
    uint64_t size = 0;
    ASSERT_TRUE(tuzFileSize(f, &size));
    EXPECT_EQ(size, 101u);

    char buf[16] = {};
    ASSERT_TRUE(tuzReadAtFull(f, 6, buf, 5, &n));
    EXPECT_EQ(std::string(buf, 5), "world");
    ASSERT_TRUE(tuzSeek(f, 0, XSEEK_START, &pos));
    ASSERT_TRUE(tuzRead(f, buf, 0, &n));  // size 0 succeeds without touching the file
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(tuzReadFull(f, buf, 5, &n));
    EXPECT_EQ(std::string(buf, 5), "hello");
    ASSERT_TRUE(tuzSeek(f, -1, XSEEK_END, &pos));
    EXPECT_EQ(pos, 100u);
    ASSERT_TRUE(tuzRead(f, buf, 8, &n));
    EXPECT_EQ(n, 1u);
    ASSERT_TRUE(tuzRead(f, buf, 8, &n));  // end of file
    EXPECT_EQ(n, 0u);

    EXPECT_FALSE(tuzReadFull(f, buf, 4, &n));
    checkError({XERR_IO, "tuz.file", XFILE_ERROR_EOF, "read-full", "the file ended before the requested bytes were read"});
    EXPECT_FALSE(tuzReadAtFull(f, 98, buf, 8, &n));
    EXPECT_EQ(n, 3u);
    checkError({XERR_IO, "tuz.file", XFILE_ERROR_EOF, "read-at-full"});

    EXPECT_FALSE(tuzSeek(f, -5, XSEEK_START, &pos));
    checkError({XERR_RANGE, "tuz.file", XFILE_ERROR_SEEK, "seek", "the resulting file position is negative"});
    EXPECT_FALSE(tuzSeek(f, 0, (xseek)3, &pos));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_FALSE(tuzRead(f, nullptr, 3, &n));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_FALSE(tuzTell(f, nullptr));

    ASSERT_TRUE(tuzFileResize(f, 4));
    ASSERT_TRUE(tuzFileSize(f, &size));
    EXPECT_EQ(size, 4u);
    EXPECT_FALSE(tuzFileResize(f, (uint64_t)INT64_MAX + 1));
    checkError({XERR_RANGE, "tuz.file", XFILE_ERROR_RESIZE, "resize"});
    EXPECT_TRUE(tuzFlush(f));
    EXPECT_TRUE(tuzClose(f));
    EXPECT_EQ(Read("io"), "hell");
}

TEST_F(FileTest, RangeCheckAtTheTopOfTheOffsetSpace)
{
    Write("r", "abc");
    xfile *f = tuzOpen(P("r").c_str(), XFILE_READ);
    ASSERT_NE(f, nullptr);
    char b[2];
    size_t n = 7;
    EXPECT_TRUE(tuzFileCheckRange(INT64_MAX, 1));
    // Passes the range check and lies past any possible end of file: a plain
    // end-of-file read, as on any offset past the end.
    EXPECT_TRUE(tuzReadAt(f, INT64_MAX, b, 1, &n));
    EXPECT_EQ(n, 0u);
    n = 7;
    EXPECT_TRUE(tuzReadAtFull(f, INT64_MAX - 1, b, 0, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(tuzReadAt(f, INT64_MAX, b, 2, &n));
    checkError({XERR_RANGE, "tuz.file", XFILE_ERROR_SEEK, "offset", "the absolute file range is outside the supported range"});
    EXPECT_TRUE(tuzFileCheckRange(UINT64_MAX, 0));
    EXPECT_FALSE(tuzFileCheckRange((uint64_t)INT64_MAX + 1, 1));
    tuzClose(f);
}

TEST_F(FileTest, AppendHandleAlwaysAppends)
{
    Write("a", "123");
    xfile *f = tuzOpen(P("a").c_str(), XFILE_READ | XFILE_WRITE | XFILE_APPEND);
    ASSERT_NE(f, nullptr);
    uint64_t pos;
    ASSERT_TRUE(tuzSeek(f, 0, XSEEK_START, &pos));
    size_t n;
    ASSERT_TRUE(tuzWrite(f, "45", 2, &n));
    EXPECT_FALSE(tuzWriteAt(f, 0, "x", 1, &n));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    EXPECT_FALSE(tuzWriteAtFull(f, 0, "x", 1, &n));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    EXPECT_FALSE(tuzFileResize(f, 0));
    checkError({XERR_STATE, "tuz.file", XFILE_ERROR_RESIZE, "resize", "an append-only file cannot be resized"});

    // The control descriptor is a separate, non-append description of the same file.
    int fd = (int)tuzFileNative(f), control = (int)tuzFileNativeControl(f);
    ASSERT_GE(control, 0);
    EXPECT_NE(fd, control);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_APPEND);
    EXPECT_FALSE(fcntl(control, F_GETFL) & O_APPEND);
    EXPECT_TRUE(fcntl(control, F_GETFD) & FD_CLOEXEC);
    struct stat a, b;
    fstat(fd, &a);
    fstat(control, &b);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_TRUE(tuzClose(f));
    EXPECT_EQ(Read("a"), "12345");
}

TEST_F(FileTest, AsyncBindOncePerKey)
{
    Write("x", "x");
    xfile *f = tuzOpen(P("x").c_str(), XFILE_READ | XFILE_ASYNC);
    ASSERT_NE(f, nullptr);
    char b[1];
    size_t n;
    EXPECT_FALSE(tuzRead(f, b, 1, &n));  // synchronous reads refuse an ASYNC handle
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    ptr m1 = nullptr, m2 = nullptr;
    EXPECT_FALSE(tuzFileAsyncBind(f, 0, &m1));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    ASSERT_TRUE(tuzFileAsyncBind(f, 7, &m1));
    ASSERT_TRUE(tuzFileAsyncBind(f, 7, &m2));
    EXPECT_EQ(m1, m2);
    EXPECT_EQ(*(uint8_t *)m1, 0);
    EXPECT_FALSE(tuzFileAsyncBind(f, 8, &m2));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    tuzClose(f);

    f = tuzOpen(P("x").c_str(), XFILE_READ);
    EXPECT_FALSE(tuzFileAsyncBind(f, 7, &m1));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    tuzClose(f);
}

TEST_F(FileTest, SetSizeNeedsAnExistingFile)
{
    EXPECT_FALSE(tuzFileSetSize(P("none").c_str(), 10));
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_OPEN});
    EXPECT_FALSE(Exists("none"));
    Write("s", "abcdef");
    EXPECT_TRUE(tuzFileSetSize(P("s").c_str(), 2));
    EXPECT_EQ(Read("s"), "ab");
}

// A foreign backend: records calls; every slot it has is reported.
struct FakeState {
    int closes = 0;
    std::vector<size_t> readAtSizes;
};

bool fakeReadAt(ptr s, uint64_t, void *, size_t size, size_t *read)
{
    static_cast<FakeState *>(s)->readAtSizes.push_back(size);
    *read = size;
    return true;
}
bool fakeClose(ptr s)
{
    static_cast<FakeState *>(s)->closes++;
    return true;
}

TEST(FileFromVfs, ValidatesTheTableAndClosesTheStateOnRefusal)
{
    tuzClearError();
    FakeState state;
    xfilebackendops t{};
    t.Size = XFILE_BACKEND_SIZE;
    t.Version = 1;
    t.Caps = XFILE_CAP_READ;  // but no Read slot
    t.Close = fakeClose;
    EXPECT_EQ(tuzFileFromVfs(&t, &state, XFILE_READ), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_EQ(state.closes, 1);
    t.Caps = XFILE_CAP_READ_AT;
    t.ReadAt = fakeReadAt;
    t.Size = 104;
    EXPECT_EQ(tuzFileFromVfs(&t, &state, XFILE_READ), nullptr);
    EXPECT_EQ(state.closes, 2);
    t.Size = XFILE_BACKEND_SIZE;
    EXPECT_EQ(tuzFileFromVfs(&t, nullptr, XFILE_READ), nullptr);
    EXPECT_EQ(sizeof(xfilebackendops), 112u);

    xfile *f = tuzFileFromVfs(&t, &state, XFILE_READ);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tuzFileCapabilities(f), XFILE_CAP_READ_AT);
    size_t n;
    char b[4];
    EXPECT_FALSE(tuzRead(f, b, 4, &n));
    checkError({XERR_UNSUPPORTED, "tuz.file", XFILE_ERROR_READ, "read", "the file backend does not support sequential reads"});
    EXPECT_FALSE(tuzFileStat(f, nullptr));
    xfileinfo info;
    EXPECT_FALSE(tuzFileStat(f, &info));
    checkError({XERR_UNSUPPORTED, "tuz.file", XFILE_ERROR_STAT, "stat"});
    EXPECT_EQ(tuzFileNative(f), -1);
    checkError({XERR_UNSUPPORTED, "tuz.file", XFILE_ERROR_OPEN, "native-handle"});
    EXPECT_EQ(tuzFileNativeControl(f), -1);
    checkError({XERR_UNSUPPORTED, "tuz.file", XFILE_ERROR_LOCK, "control-native"});

    // Requests are clamped to 0x7FFFFFFF per call; the full form keeps going.
    const size_t big = 0x80000000u + 10;
    EXPECT_TRUE(tuzReadAt(f, 0, b, big, &n));
    EXPECT_EQ(n, 0x7FFFFFFFu);
    state.readAtSizes.clear();
    EXPECT_TRUE(tuzReadAtFull(f, 0, b, big, &n));
    EXPECT_EQ(n, big);
    EXPECT_EQ(state.readAtSizes, (std::vector<size_t>{0x7FFFFFFF, 11}));

    static int hookCalls;
    hookCalls = 0;
    EXPECT_TRUE(tuzFileSetCloseHook(f, &state, [](ptr u) {
        hookCalls++;
        EXPECT_EQ(static_cast<FakeState *>(u)->closes, 3);  // runs after the backend closed
    }));
    EXPECT_FALSE(tuzFileSetCloseHook(f, &state, [](ptr) {}));
    EXPECT_TRUE(tuzClose(f));
    EXPECT_EQ(hookCalls, 1);
    EXPECT_FALSE(tuzClose(nullptr));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
}

TEST(FileTime, FiletimeConversions)
{
    EXPECT_EQ(tuzFileTimeToXtime(0), 50491123200000);
    EXPECT_EQ(tuzFileTimeToXtime(116444736000000000ull), kUnixEpochXtime);
    uint64_t ft = 0;
    ASSERT_TRUE(tuzXtimeToFileTime(kUnixEpochXtime, &ft));
    EXPECT_EQ(ft, 116444736000000000ull);
    EXPECT_FALSE(tuzXtimeToFileTime(50491123199999, &ft));
    checkError({XERR_RANGE, "tuz.file", XFILE_ERROR_METADATA, "set-times", "the timestamp is outside the Windows FILETIME range"});
    EXPECT_TRUE(tuzXtimeToFileTime(50491123200000 + 1844674407370955, &ft));
    EXPECT_FALSE(tuzXtimeToFileTime(50491123200000 + 1844674407370956, &ft));
}

// Seconds of an xtime on the Unix scale, as stat(1) prints them.
long long UnixSeconds(xtime t)
{
    long long ms = t - kUnixEpochXtime;
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

TEST_F(FileTest, MetadataAgreesWithStatCommand)
{
    Write("f", std::string(1234, 'q'));
    ASSERT_EQ(link(P("f").c_str(), P("g").c_str()), 0);
    xfile *f = tuzOpen(P("f").c_str(), XFILE_READ);
    ASSERT_NE(f, nullptr);
    xfileinfo h, p;
    ASSERT_TRUE(tuzFileStat(f, &h));
    tuzClose(f);
    ASSERT_TRUE(tuzPathStat(P("g").c_str(), false, &p));
    std::string want = Shell("stat -c '%s %i %h %X %Y %Z %d %a' '" + P("f") + "'");
    for (xfileinfo *i : {&h, &p}) {
        EXPECT_EQ(i->Type, XFILE_TYPE_FILE);
        EXPECT_EQ(i->Available & 0xEF, 0xEFu);
        char got[256];
        snprintf(got, sizeof got, "%llu %llu %llu %lld %lld %lld %llu %o", (unsigned long long)i->Size,
                 (unsigned long long)i->Identity, (unsigned long long)i->LinkCount, UnixSeconds(i->Accessed),
                 UnixSeconds(i->Modified), UnixSeconds(i->Changed), (unsigned long long)i->Device, i->Mode);
        EXPECT_EQ(std::string(got), want);
        EXPECT_EQ(i->Attributes, XFILE_ATTRIBUTE_NORMAL);
    }
    EXPECT_EQ(h.LinkCount, 2u);
    if (h.Available & XFILE_INFO_CREATE_TIME) {
        EXPECT_EQ(UnixSeconds(h.Created), std::stoll(Shell("stat -c '%W' '" + P("f") + "'")));
    }

    ASSERT_EQ(symlink("f", P("l").c_str()), 0);
    ASSERT_TRUE(tuzPathStat(P("l").c_str(), false, &p));
    EXPECT_EQ(p.Type, XFILE_TYPE_LINK);
    EXPECT_EQ(p.Attributes & XFILE_ATTRIBUTE_REPARSE_POINT, XFILE_ATTRIBUTE_REPARSE_POINT);
    ASSERT_TRUE(tuzPathStat(P("l").c_str(), true, &p));
    EXPECT_EQ(p.Identity, h.Identity);
    ASSERT_TRUE(tuzPathStat(dir.c_str(), true, &p));
    EXPECT_EQ(p.Type, XFILE_TYPE_DIRECTORY);
    EXPECT_TRUE(p.Attributes & XFILE_ATTRIBUTE_DIRECTORY);

    EXPECT_FALSE(tuzPathStat(P("missing").c_str(), true, &p));
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_STAT, "stat", "failed to open the path for metadata"});
    ExpectSystem(2, ENOENT);
    EXPECT_FALSE(tuzPathStat("", true, &p));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_FALSE(tuzPathStat(P("f").c_str(), true, nullptr));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
}

TEST_F(FileTest, PathExistsDoesNotFollowAndRaisesNothing)
{
    ASSERT_EQ(symlink("nowhere", P("dangling").c_str()), 0);
    tuzClearError();
    EXPECT_TRUE(tuzPathExists(P("dangling").c_str()));
    EXPECT_FALSE(tuzPathExists(P("missing").c_str()));
    EXPECT_FALSE(tuzPathExists(""));
    EXPECT_FALSE(tuzPathExists(nullptr));
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST_F(FileTest, SetTimesKeepsTheOtherTime)
{
    Write("t", "t");
    const xtime at = kUnixEpochXtime + 1000000000000LL + 250;  // 2001-09-09, with milliseconds
    const xtime mt = kUnixEpochXtime + 1500000000000LL;
    ASSERT_TRUE(tuzPathSetTimes(P("t").c_str(), true, &at, &mt));
    xfileinfo i;
    ASSERT_TRUE(tuzPathStat(P("t").c_str(), true, &i));
    EXPECT_EQ(i.Accessed, at);
    EXPECT_EQ(i.Modified, mt);
    EXPECT_EQ(Shell("stat -c '%X %Y' '" + P("t") + "'"), "1000000000 1500000000");

    const xtime mt2 = kUnixEpochXtime + 1600000000000LL;
    ASSERT_TRUE(tuzPathSetTimes(P("t").c_str(), true, nullptr, &mt2));
    ASSERT_TRUE(tuzPathStat(P("t").c_str(), true, &i));
    EXPECT_EQ(i.Accessed, at);
    EXPECT_EQ(i.Modified, mt2);

    const xtime early = 50491123199999;
    EXPECT_FALSE(tuzPathSetTimes(P("t").c_str(), true, &early, nullptr));
    checkError({XERR_RANGE, "tuz.file", XFILE_ERROR_METADATA, "set-times"});
    EXPECT_FALSE(tuzPathSetTimes(P("missing").c_str(), true, &at, nullptr));
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_METADATA, "set-times", "failed to open the path for timestamp update"});
    EXPECT_FALSE(Exists("missing"));
    EXPECT_FALSE(tuzPathSetTimes(P("t").c_str(), true, nullptr, nullptr));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);

    // Without following, the link's own times change.
    ASSERT_EQ(symlink("t", P("lt").c_str()), 0);
    ASSERT_TRUE(tuzPathSetTimes(P("lt").c_str(), false, nullptr, &at));
    ASSERT_TRUE(tuzPathStat(P("lt").c_str(), false, &i));
    EXPECT_EQ(i.Modified, at);
    ASSERT_TRUE(tuzPathStat(P("t").c_str(), true, &i));
    EXPECT_EQ(i.Modified, mt2);
}

TEST_F(FileTest, SetModeAndAttributes)
{
    Write("m", "m");
    ASSERT_TRUE(tuzPathSetMode(P("m").c_str(), true, 0604));
    EXPECT_EQ(Shell("stat -c '%a' '" + P("m") + "'"), "604");
    EXPECT_FALSE(tuzPathSetMode(P("m").c_str(), true, 4096));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_FALSE(tuzPathSetMode("", true, 0644));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_FALSE(tuzPathSetMode(P("none").c_str(), true, 0644));
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_METADATA, "set-mode"});

    ASSERT_TRUE(tuzPathSetMode(P("m").c_str(), true, 0664));
    ASSERT_TRUE(tuzPathSetAttributes(P("m").c_str(), XFILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(Shell("stat -c '%a' '" + P("m") + "'"), "444");
    xfileinfo i;
    ASSERT_TRUE(tuzPathStat(P("m").c_str(), true, &i));
    EXPECT_EQ(i.Attributes, XFILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(tuzPathSetAttributes(P("m").c_str(), XFILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(Shell("stat -c '%a' '" + P("m") + "'"), "644");
    EXPECT_FALSE(tuzPathSetAttributes(P("none").c_str(), 0));
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_METADATA, "set-attributes", "failed to update Windows path attributes"});
}

TEST_F(FileTest, RenameReplacesOnlyWhenAsked)
{
    Write("a", "A");
    Write("b", "B");
    EXPECT_FALSE(tuzPathRename(P("a").c_str(), P("b").c_str(), false));
    checkError({XERR_EXISTS, "tuz.file", XFILE_ERROR_MOVE, "rename", "failed to rename the file"});
    ExpectSystem(183, EEXIST);
    EXPECT_EQ(Read("a"), "A");
    EXPECT_EQ(Read("b"), "B");
    ASSERT_TRUE(tuzPathRename(P("a").c_str(), P("b").c_str(), true));
    EXPECT_FALSE(Exists("a"));
    EXPECT_EQ(Read("b"), "A");
    ASSERT_TRUE(tuzPathRename(P("b").c_str(), P("c").c_str(), false));
    EXPECT_EQ(Read("c"), "A");
    EXPECT_FALSE(tuzPathRename(P("missing").c_str(), P("d").c_str(), false));
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_MOVE});
    EXPECT_FALSE(tuzPathRename("", P("d").c_str(), false));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
}

TEST(FileErrors, WrapTakesTheCurrentErrorAsCause)
{
    tuzClearError();
    tuzFileRaiseWrap("read-text", "the file is not valid text");
    checkError({XERR_VALUE, "tuz.file", XFILE_ERROR_TEXT, "read-text", "the file is not valid text"});
    EXPECT_EQ(tuzErrorCause(tuzGetError()), nullptr);
    tuzFileRaiseSystem(XFILE_ERROR_READ, "read", "failed to read the file", tuzSysErrOf(ENOENT, TUZ_SYSERR_FILE));
    tuzFileRaiseWrap("read-text", "wrapped");
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_TEXT, "read-text"});
    EXPECT_EQ(tuzErrorSystemCode(tuzGetError()), 0);
    const xerror *cause = tuzErrorCause(tuzGetError());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(tuzErrorSystemCode(cause), 2);
    tuzClearError();
}

TEST(FileWide, PathConversions)
{
    size_t n = 0;
    uint16_t *w = tuzPathToWide("a\xc3\xa9\xf0\x9f\x98\x80", &n);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(w[0], 'a');
    EXPECT_EQ(w[1], 0xE9);
    EXPECT_EQ(w[2], 0xD83D);
    EXPECT_EQ(w[3], 0xDE00);
    EXPECT_EQ(w[4], 0);
    EXPECT_EQ(Take(tuzPathFromWide(w, n)), "a\xc3\xa9\xf0\x9f\x98\x80");
    tuzFree(w);
    EXPECT_EQ(tuzPathToWide("\xc0\x80", &n), nullptr);
    checkError({XERR_VALUE, "tuz.unicode", 1});
    EXPECT_STREQ(tuzErrorData(tuzGetError()), "offset=0");
    const uint16_t lone[] = {'x', 0xDC00};
    EXPECT_EQ(tuzPathFromWide(lone, 2), nullptr);
    EXPECT_STREQ(tuzErrorData(tuzGetError()), "offset=1");
    EXPECT_EQ(tuzPathToWide(nullptr, &n), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
}

}  // namespace
