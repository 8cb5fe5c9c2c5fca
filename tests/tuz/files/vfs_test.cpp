// Namespace and memory provider: canonical paths, mount order and shadowing,
// the provider contract checks, merged listings, the callback-file wrapper,
// whole-file reads and the sealed in-memory tree.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <tuz/vfs.h>

#include "tuz/files/vfs_test_util.h"

using namespace vfs_test;

namespace {

/* ---- a scriptable callback provider ---- */

struct Mock;

struct MockFile {
    Mock *Owner;
    std::string Data;
    uint64_t Position = 0;
};

struct Mock {
    std::map<std::string, std::string> Files;
    std::vector<std::string> DirNames;
    bool HasDir = false;
    int Forced = 99;  // a lookup answer to give instead of the real one
    bool ScribbleOnMiss = false;
    bool DirScribble = false;
    bool DirBadVersion = false;
    bool ErrorWithoutObject = false;
    bool OverCount = false;
    bool FailSilently = false;
    int Opens = 0, Stats = 0, DirOpens = 0, Retains = 0, Releases = 0, Closes = 0;
    xvfsfileops_v1 Ops{};
    uint32_t EchoFlagsXor = 0;

    Mock() { Offer(XVFS_FILE_READ | XVFS_FILE_READ_AT | XVFS_FILE_SEEK | XVFS_FILE_STAT); }

    static MockFile *F(ptr s) { return static_cast<MockFile *>(s); }

    static bool Read(ptr s, void *buffer, size_t request, size_t *read) { return ReadAt(s, F(s)->Position, buffer, request, read) && (F(s)->Position += *read, true); }
    static bool ReadAt(ptr s, uint64_t offset, void *buffer, size_t request, size_t *read)
    {
        MockFile *f = F(s);
        if (f->Owner->FailSilently)
            return false;
        size_t n = offset >= f->Data.size() ? 0 : std::min<uint64_t>(request, f->Data.size() - offset);
        memcpy(buffer, f->Data.data() + (n ? offset : 0), n);
        *read = f->Owner->OverCount ? request + 1 : n;
        return true;
    }
    static bool Seek(ptr s, int64_t offset, xseek origin, uint64_t *position)
    {
        MockFile *f = F(s);
        int64_t base = origin == XSEEK_START ? 0 : origin == XSEEK_CURRENT ? int64_t(f->Position) : int64_t(f->Data.size());
        f->Position = uint64_t(base + offset);
        *position = f->Position;
        return true;
    }
    static bool Stat(ptr s, xfileinfo *info)
    {
        *info = {};
        info->Type = XFILE_TYPE_FILE;
        info->Available = XFILE_INFO_SIZE;
        info->Size = F(s)->Data.size();
        return true;
    }
    static bool WriteAt(ptr s, uint64_t offset, const void *buffer, size_t request, size_t *written)
    {
        MockFile *f = F(s);
        if (f->Data.size() < offset + request)
            f->Data.resize(offset + request);
        memcpy(f->Data.data() + offset, buffer, request);
        *written = request;
        return true;
    }
    static bool StatNoSize(ptr, xfileinfo *info)
    {
        *info = {};
        info->Type = XFILE_TYPE_FILE;
        return true;
    }
    static void Close(ptr s)
    {
        F(s)->Owner->Closes++;
        delete F(s);
    }

    void Offer(uint64_t caps)
    {
        Ops = {};
        Ops.Size = 88;
        Ops.Version = 1;
        Ops.Capabilities = caps;
        if (caps & XVFS_FILE_READ)
            Ops.Read = Read;
        if (caps & XVFS_FILE_READ_AT)
            Ops.ReadAt = ReadAt;
        if (caps & XVFS_FILE_SEEK)
            Ops.Seek = Seek;
        if (caps & XVFS_FILE_STAT)
            Ops.Stat = Stat;
        if (caps & XVFS_FILE_WRITE_AT)
            Ops.WriteAt = WriteAt;
        Ops.Close = Close;
    }

    static Mock *M(ptr c) { return static_cast<Mock *>(c); }

    static xvfslookup Open(ptr c, xvfscase, xstrview rel, const xfileoptions *o, xvfsfile_v1 *file)
    {
        Mock *m = M(c);
        m->Opens++;
        std::string path(rel.Data, rel.Size);
        auto it = m->Files.find(path);
        if (m->Forced != 99 || it == m->Files.end()) {
            if (m->ScribbleOnMiss)
                file->Reserved = 1;
            if (m->Forced == XVFS_LOOKUP_ERROR && !m->ErrorWithoutObject)
                tuzSetErrorInfo(XERR_IO, "mock", 42, "mock failure");
            return m->Forced != 99 ? xvfslookup(m->Forced) : XVFS_LOOKUP_MISS;
        }
        *file = {&m->Ops, new MockFile{m, it->second}, o->Flags ^ m->EchoFlagsXor, 0};
        return XVFS_LOOKUP_OPENED;
    }

    static xvfslookup StatCb(ptr c, xvfscase, xstrview rel, bool, xfileinfo *info)
    {
        Mock *m = M(c);
        m->Stats++;
        auto it = m->Files.find(std::string(rel.Data, rel.Size));
        if (it == m->Files.end())
            return XVFS_LOOKUP_MISS;
        info->Type = XFILE_TYPE_FILE;
        info->Available = XFILE_INFO_SIZE;
        info->Size = it->second.size();
        return XVFS_LOOKUP_OPENED;
    }

    struct Listing {
        std::vector<std::string> Names;
        size_t At = 0;
    };
    static bool Next(ptr s, xdirentry *e, bool *end)
    {
        auto *l = static_cast<Listing *>(s);
        if (l->At == l->Names.size()) {
            *end = true;
            return true;
        }
        const std::string &n = l->Names[l->At++];
        e->Name = {n.data(), n.size()};
        e->Info.Type = XFILE_TYPE_FILE;
        return true;
    }
    static void DirClose(ptr s) { delete static_cast<Listing *>(s); }
    static xvfslookup DirOpen(ptr c, xvfscase, xstrview rel, uint32_t, xvfsdir_v1 *dir)
    {
        static const xvfsdirops_v1 ops = {24, 1, Next, DirClose};
        static const xvfsdirops_v1 badOps = {24, 2, Next, DirClose};
        Mock *m = M(c);
        m->DirOpens++;
        if (!m->HasDir || rel.Size != 0) {
            if (m->DirScribble)
                dir->State = m;
            return XVFS_LOOKUP_MISS;
        }
        *dir = {m->DirBadVersion ? &badOps : &ops, new Listing{m->DirNames}};
        return XVFS_LOOKUP_OPENED;
    }
    static void Retain(ptr c) { M(c)->Retains++; }
    static void Release(ptr c) { M(c)->Releases++; }
};

const xvfsprovider_v1 kMockProvider = {
    .Size = 56,
    .Version = 1,
    .Capabilities = XVFS_PROVIDER_STAT | XVFS_PROVIDER_DIRECTORY,
    .ContextRetain = Mock::Retain,
    .ContextRelease = Mock::Release,
    .Open = Mock::Open,
    .Stat = Mock::StatCb,
    .DirOpen = Mock::DirOpen,
    .OpenNative = nullptr,
};

// A sealed memory provider from (path, content) pairs.
xvfsmemory *Memory(std::initializer_list<std::pair<const char *, std::string>> files)
{
    xvfsmemory *m = tuzVfsMemoryCreate();
    for (auto &[path, content] : files)
        EXPECT_TRUE(tuzVfsMemoryPutCopy(m, path, content.data(), content.size())) << path << ": " << Message();
    EXPECT_TRUE(tuzVfsMemorySeal(m));
    return m;
}

class VfsTest : public ::testing::Test {
protected:
    void SetUp() override { vfs = tuzVfsCreate(); }
    void TearDown() override
    {
        for (xvfsmount *m : mounts)
            tuzVfsMountDestroy(m);
        tuzVfsDestroy(vfs);
        for (xvfsmemory *m : memories)
            tuzVfsMemoryDestroy(m);
    }

    xvfsmount *MountMemory(const char *prefix, int32_t priority,
                           std::initializer_list<std::pair<const char *, std::string>> files,
                           xvfscase mode = XVFS_CASE_SENSITIVE)
    {
        xvfsmemory *m = Memory(files);
        memories.push_back(m);
        xvfsmount *mount = tuzVfsMemoryMount(vfs, prefix, priority, mode, m, 0);
        EXPECT_NE(mount, nullptr) << Message();
        mounts.push_back(mount);
        return mount;
    }

    xvfsmount *MountMock(const char *prefix, Mock *mock, int32_t priority = 0)
    {
        xvfsmount *mount = tuzVfsMount(vfs, prefix, priority, XVFS_CASE_SENSITIVE, &kMockProvider, mock, 0);
        EXPECT_NE(mount, nullptr) << Message();
        mounts.push_back(mount);
        return mount;
    }

    // Mocks outlive the mounts that point at them.
    Mock &NewMock() { return mocks.emplace_back(); }

    std::deque<Mock> mocks;
    xvfs *vfs = nullptr;
    std::vector<xvfsmount *> mounts;
    std::vector<xvfsmemory *> memories;
};

/* ---- canonical paths ---- */

TEST(VfsPaths, AbsolutePathRules)
{
    struct Case {
        std::string path;
        const char *message;  // nullptr: canonical
    } cases[] = {
        {"/", nullptr},
        {"/app", nullptr},
        {"/app/web/x.txt", nullptr},
        {"/\xc3\xbc/.hidden/..x", nullptr},
        {"", "the virtual path is not canonical UTF-8"},
        {"app/x", "the virtual path is not canonical UTF-8"},
        {"/app/", "the virtual path is not canonical UTF-8"},
        {"/\xff", "the virtual path is not canonical UTF-8"},
        {"/a\\b", "the virtual path contains a forbidden byte"},
        {"/app//x", "the virtual path contains a non-canonical segment"},
        {"/app/./x", "the virtual path contains a non-canonical segment"},
        {"/app/..", "the virtual path contains a non-canonical segment"},
        {"//", "the virtual path is not canonical UTF-8"},
        {"/" + std::string(32767, 'a'), nullptr},
        {"/" + std::string(32768, 'a'), "the virtual path is not canonical UTF-8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40));
        EXPECT_EQ(tuzVfsPathCheck(c.path.c_str()), c.message == nullptr);
        if (c.message)
            ExpectVfsError(XERR_ARGUMENT, XVFS_ERROR_PATH, "path", c.message);
    }
}

TEST(VfsPaths, RelativePathRules)
{
    struct Case {
        std::string path;
        bool allowEmpty;
        const char *message;
    } cases[] = {
        {"a", false, nullptr},
        {"a/b.txt", false, nullptr},
        {"", true, nullptr},
        {"", false, "the provider path contains a non-canonical segment"},
        {"/a", false, "the provider path is not canonical UTF-8"},
        {"a/", false, "the provider path is not canonical UTF-8"},
        {"\xc0\x80", false, "the provider path is not canonical UTF-8"},
        {std::string("a\0b", 3), false, "the provider path contains a forbidden byte"},
        {"a\\b", false, "the provider path contains a forbidden byte"},
        {"a//b", false, "the provider path contains a non-canonical segment"},
        {"a/./b", false, "the provider path contains a non-canonical segment"},
        {"..", false, "the provider path contains a non-canonical segment"},
        {std::string(32767, 'a'), false, nullptr},
        {std::string(32768, 'a'), false, "the provider path is not canonical UTF-8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40));
        EXPECT_EQ(tuzVfsRelativePathCheck(c.path.data(), c.path.size(), c.allowEmpty), c.message == nullptr);
        if (c.message)
            ExpectVfsError(XERR_ARGUMENT, XVFS_ERROR_PATH, "relative-path", c.message);
    }
    EXPECT_TRUE(tuzVfsRelativePathCheck(nullptr, 0, true));
}

TEST_F(VfsTest, NonCanonicalPathsNeverReachAProvider)
{
    Mock &mock = NewMock();
    mock.Files["x"] = "data";
    mock.HasDir = true;
    MountMock("/app", &mock);
    for (const char *path : {"/app/", "/app//x", "/app/./x", "app/x", "/app\\x"}) {
        EXPECT_EQ(tuzVfsOpen(vfs, path, nullptr), nullptr) << path;
        ExpectVfsError(XERR_ARGUMENT, XVFS_ERROR_PATH, "path", nullptr);
        xfileinfo info;
        EXPECT_FALSE(tuzVfsStat(vfs, path, true, &info));
        ExpectVfsError(XERR_ARGUMENT, XVFS_ERROR_PATH, "path", nullptr);
        EXPECT_EQ(tuzVfsDirOpen(vfs, path, 0), nullptr);
        ExpectVfsError(XERR_ARGUMENT, XVFS_ERROR_PATH, "path", nullptr);
    }
    EXPECT_EQ(mock.Opens + mock.Stats + mock.DirOpens, 0);
}

/* ---- mount order ---- */

TEST_F(VfsTest, HigherPriorityShadowsAndMissFallsThrough)
{
    MountMemory("/app", 0, {{"both.txt", "low"}, {"low-only.txt", "low only"}, {"d/x", "1"}});
    MountMemory("/app", 100, {{"both.txt", "high"}, {"d/y", "2"}});
    EXPECT_EQ(ReadAll(vfs, "/app/both.txt"), "high");
    EXPECT_EQ(ReadAll(vfs, "/app/low-only.txt"), "low only");
    EXPECT_EQ(List(vfs, "/app"), (std::vector<std::string>{"both.txt", "d", "low-only.txt"}));
    EXPECT_EQ(List(vfs, "/app/d"), (std::vector<std::string>{"x", "y"}));
    xfileinfo info;
    ASSERT_TRUE(tuzVfsStat(vfs, "/app/both.txt", true, &info));
    EXPECT_EQ(info.Size, 4u);
}

TEST_F(VfsTest, LongerPrefixWinsOverPriority)
{
    MountMemory("/app", 1000, {{"web/x", "outer"}});
    MountMemory("/app/web", -5, {{"x", "inner"}});
    MountMemory("/", 5000, {{"app/web/x", "root"}});
    EXPECT_EQ(ReadAll(vfs, "/app/web/x"), "inner");
}

TEST_F(VfsTest, EqualPriorityOlderMountWins)
{
    xvfsmount *first = MountMemory("/m", 7, {{"f", "first"}});
    xvfsmount *second = MountMemory("/m", 7, {{"f", "second"}});
    EXPECT_LT(tuzVfsMountId(first), tuzVfsMountId(second));
    EXPECT_EQ(tuzVfsMountId(first), 1u);
    EXPECT_EQ(ReadAll(vfs, "/m/f"), "first");
}

TEST_F(VfsTest, PrefixMatchesWholeSegmentsOnly)
{
    MountMemory("/app", 0, {{"x", "1"}});
    EXPECT_EQ(ReadAll(vfs, "/appx"), "<error: the virtual path was not found>");
    EXPECT_EQ(List(vfs, "/app"), std::vector<std::string>{"x"});
    MountMemory("/", 0, {{"top", "t"}});
    EXPECT_EQ(ReadAll(vfs, "/top"), "t");
    EXPECT_EQ(List(vfs, "/"), std::vector<std::string>{"top"});
}

TEST_F(VfsTest, AsciiInsensitiveMount)
{
    MountMemory("/app", 0, {{"Dir/File.TXT", "ci"}}, XVFS_CASE_ASCII_INSENSITIVE);
    EXPECT_EQ(ReadAll(vfs, "/APP/dir/file.txt"), "ci");
    EXPECT_EQ(List(vfs, "/App/DIR"), std::vector<std::string>{"File.TXT"});
    tuzVfsUnmount(mounts.back());
    MountMemory("/app", 0, {{"Dir/File.TXT", "cs"}});
    EXPECT_EQ(ReadAll(vfs, "/APP/Dir/File.TXT"), "<error: the virtual path was not found>");
    EXPECT_EQ(ReadAll(vfs, "/app/Dir/File.TXT"), "cs");
}

TEST_F(VfsTest, UnmountIsIdempotentAndOpenFilesSurvive)
{
    xvfsmount *m = MountMemory("/m", 0, {{"f", "content"}});
    xfile *f = tuzVfsOpen(vfs, "/m/f", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(tuzVfsUnmount(m));
    EXPECT_TRUE(tuzVfsUnmount(m));
    EXPECT_EQ(ReadAll(vfs, "/m/f"), "<error: the virtual path was not found>");
    // Drop every other reference: the file keeps the mount and the provider.
    mounts.clear();
    tuzVfsMountDestroy(m);
    for (xvfsmemory *mem : memories)
        tuzVfsMemoryDestroy(mem);
    memories.clear();
    char buf[16];
    size_t n = 0;
    ASSERT_TRUE(tuzRead(f, buf, sizeof buf, &n));
    EXPECT_EQ(std::string(buf, n), "content");
    EXPECT_TRUE(tuzClose(f));
}

TEST_F(VfsTest, MountHandleOutlivesNamespaceReference)
{
    Mock &mock = NewMock();
    xvfsmount *m = MountMock("/x", &mock);
    EXPECT_EQ(mock.Retains, 1);
    tuzVfsDestroy(vfs);  // the handle still holds the namespace
    vfs = nullptr;
    EXPECT_EQ(mock.Releases, 0);
    mounts.clear();
    tuzVfsMountDestroy(m);
    EXPECT_EQ(mock.Releases, 1);
}

TEST_F(VfsTest, MountArgumentChecks)
{
    Mock &mock = NewMock();
    xvfsprovider_v1 p = kMockProvider;
    auto refused = [&](const xvfsprovider_v1 *table, const char *prefix = "/a", uint32_t flags = 0, int mode = 0) {
        EXPECT_EQ(tuzVfsMount(vfs, prefix, 0, xvfscase(mode), table, &mock, flags), nullptr);
        EXPECT_NE(tuzGetError(), nullptr);
        tuzClearError();
    };
    refused(nullptr);
    refused(&p, "/a", 1);
    refused(&p, "/a", 0, 2);
    refused(&p, "/a/");
    // A bad prefix is an argument fault of the mount like the others.
    for (const char *prefix : {"/a/", "a", "/a//b", "/a\\b", ""}) {
        EXPECT_EQ(tuzVfsMount(vfs, prefix, 0, XVFS_CASE_SENSITIVE, &p, &mock, 0), nullptr);
        ASSERT_NE(tuzGetError(), nullptr);
        EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
        EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "tuz.core") << prefix;
        tuzClearError();
    }
    p.Size = 48;
    refused(&p);
    p = kMockProvider;
    p.Capabilities = 0x1;  // DirOpen without its bit
    refused(&p);
    p = kMockProvider;
    p.ContextRelease = nullptr;
    refused(&p);
    p = kMockProvider;
    p.Open = nullptr;  // neither callback files nor native ones
    refused(&p);
    p = kMockProvider;
    p.Size = 64;
    p.Capabilities |= XVFS_PROVIDER_NATIVE_OPEN;
    p.OpenNative = [](ptr, xvfscase, xstrview, const xfileoptions *, xfile **) { return XVFS_LOOKUP_MISS; };
    refused(&p);  // both Open and OpenNative
    // Below 64 bytes the table ends before OpenNative: no byte of that slot
    // is read, so a native-only table is refused and stray bytes there are
    // ignored.
    p.Size = 60;
    p.Open = nullptr;
    refused(&p);
    EXPECT_EQ(mock.Retains, 0);
    p = kMockProvider;
    p.Size = 60;
    memset(reinterpret_cast<char *>(&p) + 56, 0xA5, 8);
    xvfsmount *m = tuzVfsMount(vfs, "/a", 0, XVFS_CASE_SENSITIVE, &p, &mock, 0);
    ASSERT_NE(m, nullptr) << Message();
    mounts.push_back(m);
    mock.Files["f"] = "callback";
    EXPECT_EQ(ReadAll(vfs, "/a/f"), "callback");
}

/* ---- provider answers ---- */

TEST_F(VfsTest, ProviderErrorStopsTheLookup)
{
    Mock &failing = NewMock();
    Mock &lower = NewMock();
    failing.Forced = XVFS_LOOKUP_ERROR;
    lower.Files["f"] = "lower";
    MountMock("/a", &failing, 10);
    MountMock("/a", &lower, 0);
    EXPECT_EQ(tuzVfsOpen(vfs, "/a/f", nullptr), nullptr);
    EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "mock");
    tuzClearError();
    EXPECT_EQ(lower.Opens, 0);

    failing.ErrorWithoutObject = true;
    EXPECT_EQ(tuzVfsOpen(vfs, "/a/f", nullptr), nullptr);
    ExpectVfsError(XERR_PROTOCOL, XVFS_ERROR_PROVIDER, "open", "the provider returned ERROR without an error object");

    failing.Forced = 7;
    EXPECT_EQ(tuzVfsOpen(vfs, "/a/f", nullptr), nullptr);
    ExpectVfsError(XERR_PROTOCOL, XVFS_ERROR_PROVIDER, "open", "the provider returned an unknown lookup result");

    failing.Forced = XVFS_LOOKUP_MISS;
    failing.ScribbleOnMiss = true;
    EXPECT_EQ(tuzVfsOpen(vfs, "/a/f", nullptr), nullptr);
    ExpectVfsError(XERR_PROTOCOL, XVFS_ERROR_PROVIDER, "open", "a provider modified file output on MISS");
    EXPECT_EQ(lower.Opens, 0);

    failing.ScribbleOnMiss = false;
    EXPECT_EQ(ReadAll(vfs, "/a/f"), "lower");
}

TEST_F(VfsTest, SuccessKeepsTheCallersError)
{
    MountMemory("/m", 0, {{"f", "x"}});
    tuzSetErrorInfo(XERR_VALUE, "caller", 5, "earlier failure");
    xfile *f = tuzVfsOpen(vfs, "/m/f", nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "caller");
    tuzClearError();
    tuzClose(f);
}

TEST_F(VfsTest, InvalidFileContractsAreRefusedAndClosed)
{
    Mock &mock = NewMock();
    mock.Files["f"] = "abc";
    MountMock("/a", &mock);
    mock.EchoFlagsXor = XFILE_SYNC;
    EXPECT_EQ(tuzVfsOpen(vfs, "/a/f", nullptr), nullptr);
    ExpectVfsError(XERR_PROTOCOL, XVFS_ERROR_PROVIDER, "open", "the provider returned an invalid file contract");
    EXPECT_EQ(mock.Closes, 1);
    mock.EchoFlagsXor = 0;
    mock.Offer(XVFS_FILE_STAT);  // READ requested, no way to read
    EXPECT_EQ(tuzVfsOpen(vfs, "/a/f", nullptr), nullptr);
    ExpectVfsError(XERR_PROTOCOL, XVFS_ERROR_PROVIDER, "open", "the provider returned an invalid file contract");
    mock.Offer(XVFS_FILE_READ);
    mock.Ops.Capabilities |= XVFS_FILE_SEEK;  // bit without callback
    EXPECT_EQ(tuzVfsOpen(vfs, "/a/f", nullptr), nullptr);
    ExpectVfsError(XERR_PROTOCOL, XVFS_ERROR_PROVIDER, "open", "the provider returned an invalid file contract");
    EXPECT_EQ(mock.Closes, 3);

    mock.Offer(XVFS_FILE_READ);
    xfileoptions async{XFILE_READ | XFILE_ASYNC, 0, XFILE_SHARE_ALL};
    EXPECT_EQ(tuzVfsOpen(vfs, "/a/f", &async), nullptr);
    ExpectVfsError(XERR_UNSUPPORTED, XVFS_ERROR_UNSUPPORTED, "open",
                   "callback provider files do not support native async I/O");
    EXPECT_EQ(mock.Closes, 4);
}

/* ---- the callback-file wrapper ---- */

TEST_F(VfsTest, PositionalOnlyProviderGetsStreamingAndSeek)
{
    Mock &mock = NewMock();
    mock.Files["f"] = "0123456789";
    mock.Offer(XVFS_FILE_READ_AT | XVFS_FILE_STAT);
    MountMock("/a", &mock);
    xfile *f = tuzVfsOpen(vfs, "/a/f", nullptr);
    ASSERT_NE(f, nullptr) << Message();
    EXPECT_EQ(tuzFileCapabilities(f), XFILE_CAP_READ | XFILE_CAP_READ_AT | XFILE_CAP_SEEK | XFILE_CAP_STAT);
    char buf[4];
    size_t n = 0;
    ASSERT_TRUE(tuzRead(f, buf, 4, &n));
    EXPECT_EQ(std::string(buf, n), "0123");
    uint64_t pos = 0;
    ASSERT_TRUE(tuzSeek(f, -3, XSEEK_END, &pos));
    EXPECT_EQ(pos, 7u);
    ASSERT_TRUE(tuzRead(f, buf, 4, &n));
    EXPECT_EQ(std::string(buf, n), "789");
    ASSERT_TRUE(tuzSeek(f, 2, XSEEK_CURRENT, &pos));
    EXPECT_EQ(pos, 12u);
    EXPECT_FALSE(tuzSeek(f, -13, XSEEK_CURRENT, &pos));
    ExpectVfsError(XERR_RANGE, XVFS_ERROR_OPEN, "seek", "the requested provider file position is out of range");
    EXPECT_TRUE(tuzClose(f));
    EXPECT_EQ(mock.Closes, 1);
}

TEST_F(VfsTest, WrapperVerifiesProviderCounts)
{
    Mock &mock = NewMock();
    mock.Files["f"] = "abc";
    MountMock("/a", &mock);
    xfile *f = tuzVfsOpen(vfs, "/a/f", nullptr);
    ASSERT_NE(f, nullptr);
    char buf[8];
    size_t n = 0;
    mock.OverCount = true;
    EXPECT_FALSE(tuzRead(f, buf, 2, &n));
    ExpectVfsError(XERR_PROTOCOL, XVFS_ERROR_PROVIDER, "read", "the provider reported more bytes than requested");
    EXPECT_FALSE(tuzReadAt(f, 0, buf, 2, &n));
    ExpectVfsError(XERR_PROTOCOL, XVFS_ERROR_PROVIDER, "read-at", "the provider reported more bytes than requested");
    mock.OverCount = false;
    mock.FailSilently = true;
    EXPECT_FALSE(tuzReadAt(f, 0, buf, 2, &n));
    ExpectVfsError(XERR_PROTOCOL, XVFS_ERROR_PROVIDER, "read-at", "the provider file callback failed without an error");
    tuzClose(f);
}

TEST_F(VfsTest, AppendStartsAtTheProviderSize)
{
    Mock &mock = NewMock();
    mock.Files["log"] = "head";
    mock.Offer(XVFS_FILE_READ_AT | XVFS_FILE_WRITE_AT | XVFS_FILE_STAT);
    MountMock("/w", &mock);
    xfileoptions append{XFILE_READ | XFILE_WRITE | XFILE_APPEND, 0, XFILE_SHARE_ALL};
    xfile *f = tuzVfsOpen(vfs, "/w/log", &append);
    ASSERT_NE(f, nullptr) << Message();
    size_t n = 0;
    ASSERT_TRUE(tuzWrite(f, "+tail", 5, &n));
    char buf[16];
    ASSERT_TRUE(tuzReadAt(f, 0, buf, sizeof buf, &n));
    EXPECT_EQ(std::string(buf, n), "head+tail");
    tuzClose(f);

    mock.Ops.Stat = Mock::StatNoSize;
    EXPECT_EQ(tuzVfsOpen(vfs, "/w/log", &append), nullptr);
    ExpectVfsError(XERR_PROTOCOL, XVFS_ERROR_PROVIDER, "open", "the provider cannot establish append position");
    mock.Offer(XVFS_FILE_READ_AT | XVFS_FILE_WRITE_AT);
    EXPECT_EQ(tuzVfsOpen(vfs, "/w/log", &append), nullptr);
    ExpectVfsError(XERR_PROTOCOL, XVFS_ERROR_PROVIDER, "open", "the provider returned an invalid file contract");
    EXPECT_EQ(mock.Closes, 3);
}

/* ---- listings ---- */

TEST_F(VfsTest, ListingsMergeAndValidateNames)
{
    Mock &a = NewMock();
    Mock &b = NewMock();
    a.HasDir = b.HasDir = true;
    a.DirNames = {"zeta", "Alpha", "beta"};
    b.DirNames = {"alpha", "beta", "gamma"};
    MountMock("/d", &a, 1);
    MountMock("/d", &b, 0);
    // Both mounts are case-sensitive: "Alpha" and "alpha" both survive.
    EXPECT_EQ(List(vfs, "/d"), (std::vector<std::string>{"Alpha", "alpha", "beta", "gamma", "zeta"}));

    b.DirNames = {"ok", "bad/name"};
    EXPECT_EQ(List(vfs, "/d"), std::vector<std::string>{"<error: the provider returned an invalid directory name>"});
    b.DirNames = {".."};
    EXPECT_EQ(List(vfs, "/d"), std::vector<std::string>{"<error: the provider returned an invalid directory name>"});
    b.HasDir = false;
    a.DirNames = {};
    EXPECT_EQ(List(vfs, "/d"), std::vector<std::string>{});
    a.HasDir = false;
    EXPECT_EQ(List(vfs, "/d"), std::vector<std::string>{"<error: the virtual directory was not found>"});
    b.DirScribble = true;
    EXPECT_EQ(List(vfs, "/d"), std::vector<std::string>{"<error: a provider modified directory output on MISS>"});
    b.DirScribble = false;
    a.HasDir = a.DirBadVersion = true;
    EXPECT_EQ(List(vfs, "/d"), std::vector<std::string>{"<error: the provider returned an invalid directory contract>"});
}

TEST_F(VfsTest, StatSkipsProvidersWithoutStat)
{
    Mock &blind = NewMock();
    blind.Files["f"] = "abc";
    xvfsprovider_v1 table = kMockProvider;
    table.Capabilities = 0;
    table.Stat = nullptr;
    table.DirOpen = nullptr;
    xvfsmount *m = tuzVfsMount(vfs, "/s", 0, XVFS_CASE_SENSITIVE, &table, &blind, 0);
    ASSERT_NE(m, nullptr);
    mounts.push_back(m);
    xfileinfo info;
    EXPECT_FALSE(tuzVfsStat(vfs, "/s/f", true, &info));
    ExpectVfsError(XERR_NOT_FOUND, XVFS_ERROR_NOT_FOUND, "stat", "the virtual path was not found");
    EXPECT_EQ(blind.Opens, 0);  // a stat never opens the file
    EXPECT_EQ(ReadAll(vfs, "/s/f"), "abc");
}

TEST_F(VfsTest, InsensitiveMountShadowsOtherCase)
{
    MountMemory("/d", 1, {{"README", "upper"}}, XVFS_CASE_ASCII_INSENSITIVE);
    MountMemory("/d", 0, {{"readme", "lower"}, {"other", "o"}});
    EXPECT_EQ(List(vfs, "/d"), (std::vector<std::string>{"README", "other"}));
}

TEST_F(VfsTest, ListingHardLimit)
{
    Mock &mock = NewMock();
    mock.HasDir = true;
    for (int i = 0; i < 8192; i++)
        mock.DirNames.push_back("n" + std::to_string(i));
    MountMock("/d", &mock);
    EXPECT_EQ(List(vfs, "/d").size(), 8192u);
    mock.DirNames.push_back("one-more");
    EXPECT_EQ(tuzVfsDirOpen(vfs, "/d", 0), nullptr);
    ExpectVfsError(XERR_RANGE, XVFS_ERROR_LIMIT, "directory", "the materialized directory exceeds its hard limit");
}

TEST_F(VfsTest, VirtualEntryPaths)
{
    MountMemory("/m", 0, {{"a/b.txt", "1"}});
    xdir *dir = tuzVfsDirOpen(vfs, "/m/a", XDIR_STAT);
    ASSERT_NE(dir, nullptr);
    xdirentry e;
    ASSERT_EQ(tuzDirNext(dir, &e), XDIR_NEXT_ITEM);
    EXPECT_EQ(e.Info.Type, XFILE_TYPE_FILE);
    EXPECT_EQ(e.Info.Size, 1u);
    EXPECT_EQ(e.Flags, XDIR_ENTRY_UTF8);
    char *path = tuzDirEntryPath(dir, &e);
    EXPECT_STREQ(path, "/m/a/b.txt");
    tuzFree(path);
    EXPECT_EQ(tuzDirNext(dir, &e), XDIR_NEXT_END);
    tuzDirClose(dir);
}

/* ---- whole-file reads ---- */

TEST_F(VfsTest, ReadAllLimits)
{
    MountMemory("/m", 0, {{"empty", ""}, {"one", "x"}, {"big", std::string(10000, 'q')}});
    size_t size = 99;
    bytes data = tuzVfsReadAllLimit(vfs, "/m/empty", 0, &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data[0], 0);
    tuzFree(data);
    EXPECT_EQ(tuzVfsReadAllLimit(vfs, "/m/one", 0, &size), nullptr);
    ExpectVfsError(XERR_RANGE, XVFS_ERROR_LIMIT, "read-all", "the virtual file exceeds the configured limit");
    for (size_t limit : {size_t(9999), size_t(10000), SIZE_MAX}) {
        data = tuzVfsReadAllLimit(vfs, "/m/big", limit, &size);
        if (limit < 10000) {
            EXPECT_EQ(data, nullptr);
            ExpectVfsError(XERR_RANGE, XVFS_ERROR_LIMIT, "read-all", nullptr);
            continue;
        }
        ASSERT_NE(data, nullptr) << limit;
        EXPECT_EQ(size, 10000u);
        EXPECT_EQ(data[size], 0);
        tuzFree(data);
    }
}

/* ---- native providers ---- */

struct NativeMock {
    std::string Path;
    int Answer = XVFS_LOOKUP_OPENED;
    int Releases = 0;
    static xvfslookup Open(ptr c, xvfscase, xstrview, const xfileoptions *o, xfile **file)
    {
        auto *n = static_cast<NativeMock *>(c);
        *file = tuzFileOpen(n->Path.c_str(), o);
        return xvfslookup(n->Answer);
    }
    static void Retain(ptr) {}
    static void Release(ptr c) { static_cast<NativeMock *>(c)->Releases++; }
};

TEST_F(VfsTest, NativeProviderHandsOverOwnedFiles)
{
    NativeMock native;
    native.Path = std::string(NUVO_BINARY_DIR) + "/vfs_native_probe.txt";
    FILE *probe = fopen(native.Path.c_str(), "wb");
    ASSERT_NE(probe, nullptr);
    fputs("native", probe);
    fclose(probe);
    xvfsprovider_v1 table{};
    table.Size = 64;
    table.Version = 1;
    table.Capabilities = XVFS_PROVIDER_NATIVE_OPEN;
    table.ContextRetain = NativeMock::Retain;
    table.ContextRelease = NativeMock::Release;
    table.OpenNative = NativeMock::Open;
    xvfsmount *m = tuzVfsMount(vfs, "/n", 0, XVFS_CASE_SENSITIVE, &table, &native, 0);
    ASSERT_NE(m, nullptr) << Message();
    xfile *f = tuzVfsOpen(vfs, "/n/anything", nullptr);
    ASSERT_NE(f, nullptr) << Message();
    tuzVfsUnmount(m);
    tuzVfsMountDestroy(m);
    EXPECT_EQ(native.Releases, 0);  // the open file still holds the mount
    char buf[16];
    size_t n = 0;
    ASSERT_TRUE(tuzRead(f, buf, sizeof buf, &n));
    EXPECT_EQ(std::string(buf, n), "native");
    tuzClose(f);
    EXPECT_EQ(native.Releases, 1);

    native.Answer = XVFS_LOOKUP_MISS;
    m = tuzVfsMount(vfs, "/n", 0, XVFS_CASE_SENSITIVE, &table, &native, 0);
    EXPECT_EQ(tuzVfsOpen(vfs, "/n/x", nullptr), nullptr);
    ExpectVfsError(XERR_PROTOCOL, XVFS_ERROR_PROVIDER, "open", "a native provider returned a file on MISS");
    tuzVfsUnmount(m);
    tuzVfsMountDestroy(m);
    EXPECT_EQ(native.Releases, 2);
    remove(native.Path.c_str());
}

/* ---- the memory provider ---- */

TEST(VfsMemory, BuildErrors)
{
    xvfsmemory *m = tuzVfsMemoryCreate();
    ASSERT_TRUE(tuzVfsMemoryPutCopy(m, "a", "1", 1));
    EXPECT_FALSE(tuzVfsMemoryPutCopy(m, "a", "2", 1));
    ExpectVfsError(XERR_EXISTS, XVFS_ERROR_CREATE, "memory-put", "the memory provider path already exists");
    for (const char *bad : {"a/./b", "/a", "a/", ""}) {
        EXPECT_FALSE(tuzVfsMemoryPutCopy(m, bad, "x", 1)) << bad;
        ExpectVfsError(XERR_ARGUMENT, XVFS_ERROR_PATH, "relative-path", nullptr);
    }
    ASSERT_TRUE(tuzVfsMemoryPutCopy(m, "a/b", "2", 1));
    for (int attempt = 0; attempt < 2; attempt++) {
        EXPECT_FALSE(tuzVfsMemorySeal(m));
        ExpectVfsError(XERR_EXISTS, XVFS_ERROR_CREATE, "memory-seal", "a path is both a file and a directory");
    }
    xvfs *vfs = tuzVfsCreate();
    EXPECT_EQ(tuzVfsMemoryMount(vfs, "/m", 0, XVFS_CASE_SENSITIVE, m, 0), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    tuzClearError();
    tuzVfsDestroy(vfs);
    tuzVfsMemoryDestroy(m);

    // Owned buffers move in only on success.
    m = tuzVfsMemoryCreate();
    bytes owned = static_cast<bytes>(tuzMalloc(3));
    memcpy(owned, "own", 3);
    ASSERT_TRUE(tuzVfsMemoryPutOwned(m, "o", owned, 3));
    bytes refused = static_cast<bytes>(tuzMalloc(1));
    EXPECT_FALSE(tuzVfsMemoryPutOwned(m, "o", refused, 1));
    tuzClearError();
    tuzFree(refused);
    ASSERT_TRUE(tuzVfsMemorySeal(m));
    ASSERT_TRUE(tuzVfsMemorySeal(m));
    EXPECT_FALSE(tuzVfsMemoryPutCopy(m, "late", "x", 1));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    tuzClearError();
    tuzVfsMemoryDestroy(m);
}

TEST_F(VfsTest, MemoryManyPaths)
{
    xvfsmemory *m = tuzVfsMemoryCreate();
    memories.push_back(m);
    for (int i = 0; i < 20000; i++) {
        std::string path = "d" + std::to_string(i % 100) + "/f" + std::to_string(i);
        ASSERT_TRUE(tuzVfsMemoryPutCopy(m, path.c_str(), path.data(), path.size()));
    }
    EXPECT_FALSE(tuzVfsMemoryPutCopy(m, "d7/f7", "x", 1));
    ExpectVfsError(XERR_EXISTS, XVFS_ERROR_CREATE, "memory-put", nullptr);
    ASSERT_TRUE(tuzVfsMemorySeal(m));
    mounts.push_back(tuzVfsMemoryMount(vfs, "/m", 0, XVFS_CASE_SENSITIVE, m, 0));
    EXPECT_EQ(List(vfs, "/m").size(), 100u);
    EXPECT_EQ(List(vfs, "/m/d42").size(), 200u);
    EXPECT_EQ(ReadAll(vfs, "/m/d42/f19942"), "d42/f19942");
}

TEST_F(VfsTest, MemoryTreeListingsAndFiles)
{
    MountMemory("/m", 0, {{"a/b.txt", "bee"}, {"a/c.txt", "sea"}, {"a-z", "dash"}, {"zero", ""}});
    EXPECT_EQ(List(vfs, "/m"), (std::vector<std::string>{"a", "a-z", "zero"}));
    EXPECT_EQ(List(vfs, "/m/a"), (std::vector<std::string>{"b.txt", "c.txt"}));
    EXPECT_EQ(List(vfs, "/m/zero"), std::vector<std::string>{"<error: the virtual directory was not found>"});
    xfileinfo info;
    ASSERT_TRUE(tuzVfsStat(vfs, "/m/a", true, &info));
    EXPECT_EQ(info.Type, XFILE_TYPE_DIRECTORY);
    EXPECT_EQ(info.Available, 0u);
    ASSERT_TRUE(tuzVfsStat(vfs, "/m/zero", true, &info));
    EXPECT_EQ(info.Type, XFILE_TYPE_FILE);
    EXPECT_EQ(info.Size, 0u);
    EXPECT_EQ(ReadAll(vfs, "/m/zero"), "");
    EXPECT_EQ(ReadAll(vfs, "/m/a"), "<error: the virtual path was not found>");

    xfile *f = tuzVfsOpen(vfs, "/m/a/c.txt", nullptr);
    ASSERT_NE(f, nullptr);
    uint64_t pos;
    ASSERT_TRUE(tuzSeek(f, 10, XSEEK_END, &pos));
    EXPECT_EQ(pos, 13u);
    char buf[4];
    size_t n = 9;
    ASSERT_TRUE(tuzRead(f, buf, 4, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(tuzSeek(f, -14, XSEEK_CURRENT, &pos));
    ExpectVfsError(XERR_RANGE, XVFS_ERROR_OPEN, "memory-seek", "the requested position is out of range");
    ASSERT_TRUE(tuzReadAt(f, 1, buf, 4, &n));
    EXPECT_EQ(std::string(buf, n), "ea");
    tuzClose(f);
}

TEST_F(VfsTest, MemoryIsReadOnlyAndHidesLowerMounts)
{
    Mock &lower = NewMock();
    lower.Files["f"] = "lower";
    MountMock("/m", &lower, 0);
    MountMemory("/m", 1, {{"f", "upper"}});
    xfileoptions write{XFILE_READ | XFILE_WRITE, 0, XFILE_SHARE_ALL};
    EXPECT_EQ(tuzVfsOpen(vfs, "/m/f", &write), nullptr);
    ExpectVfsError(XERR_UNSUPPORTED, XVFS_ERROR_UNSUPPORTED, "memory-open", "the memory provider is read-only");
    EXPECT_EQ(lower.Opens, 0);
}

TEST_F(VfsTest, MemoryCaseCollisions)
{
    xvfsmemory *m = Memory({{"README", "u"}, {"readme", "l"}});
    memories.push_back(m);
    xvfsmount *ok = tuzVfsMemoryMount(vfs, "/cs", 0, XVFS_CASE_SENSITIVE, m, 0);
    ASSERT_NE(ok, nullptr);
    mounts.push_back(ok);
    EXPECT_EQ(ReadAll(vfs, "/cs/readme"), "l");
    EXPECT_EQ(ReadAll(vfs, "/cs/README"), "u");
    EXPECT_EQ(tuzVfsMemoryMount(vfs, "/ci", 0, XVFS_CASE_ASCII_INSENSITIVE, m, 0), nullptr);
    ExpectVfsError(XERR_EXISTS, XVFS_ERROR_MOUNT, "memory-mount",
                   "the memory provider contains paths that collide under ASCII folding");
}

}  // namespace
