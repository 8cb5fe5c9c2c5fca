// The disk provider: frozen access bits, links refused on the path and in
// listings, NOT_FOUND and directories answering MISS so lower mounts are
// asked, ASCII-insensitive mounts finding the on-disk spelling by listing
// and refusing ambiguous names, and opens that hand back the real file.
#include "tuz/files/fs_fixture.h"
#include "tuz/files/vfs_test_util.h"

#include <sys/stat.h>
#include <vector>

#include <tuz/vfs.h>

using namespace fs_test;
using namespace vfs_test;

namespace {

class VfsDiskTest : public ScratchTest {
protected:
    xvfs *vfs = nullptr;
    std::vector<xvfsmount *> mounts;

    void SetUp() override
    {
        ScratchTest::SetUp();
        vfs = tuzVfsCreate();
        ASSERT_NE(vfs, nullptr);
        Shell("mkdir -p '" + P("disk/docs/deep") + "' '" + P("outside") + "'");
        Write("disk/readme.md", "lower-case readme");
        Write("disk/docs/deep/x.txt", "deep");
        Write("outside/secret", "outside");
    }
    void TearDown() override
    {
        for (xvfsmount *m : mounts)
            tuzVfsMountDestroy(m);
        tuzVfsDestroy(vfs);
        ScratchTest::TearDown();
    }
    void Mount(uint32_t access, xvfscase mode, int32_t priority = 10, const char *prefix = "/app")
    {
        xvfsdisk *disk = tuzVfsDiskCreate(P("disk").c_str(), access);
        ASSERT_NE(disk, nullptr);
        xvfsmount *m = tuzVfsDiskMount(vfs, prefix, priority, mode, disk, 0);
        tuzVfsDiskDestroy(disk);  // the mount holds its own reference
        ASSERT_NE(m, nullptr);
        mounts.push_back(m);
    }
    // A lower mount answering from memory, to see MISS fall through.
    void Lower(const std::vector<std::pair<std::string, std::string>> &files)
    {
        xvfsmemory *mem = tuzVfsMemoryCreate();
        for (auto &[path, data] : files)
            ASSERT_TRUE(tuzVfsMemoryPutCopy(mem, path.c_str(), data.data(), data.size()));
        ASSERT_TRUE(tuzVfsMemorySeal(mem));
        xvfsmount *m = tuzVfsMemoryMount(vfs, "/app", 0, XVFS_CASE_SENSITIVE, mem, 0);
        tuzVfsMemoryDestroy(mem);
        ASSERT_NE(m, nullptr);
        mounts.push_back(m);
    }
    std::string WriteVia(const char *path, uint32_t flags, const std::string &data)
    {
        xfileoptions o{flags, 0666, XFILE_SHARE_ALL};
        xfile *f = tuzVfsOpen(vfs, path, &o);
        if (!f) {
            std::string out = "<error: " + Message() + ">";
            tuzClearError();
            return out;
        }
        EXPECT_GE(tuzFileNative(f), 0);  // the real file, not a callback wrapper
        size_t n;
        EXPECT_TRUE(tuzWrite(f, data.data(), data.size(), &n));
        EXPECT_TRUE(tuzClose(f));
        return "ok";
    }
};

TEST_F(VfsDiskTest, CreateChecksItsArguments)
{
    EXPECT_EQ(tuzVfsDiskCreate("", XVFS_DISK_READ), nullptr);
    expectArgument();
    for (uint32_t access : {0u, 4u, 7u}) {
        EXPECT_EQ(tuzVfsDiskCreate(P("disk").c_str(), access), nullptr);
        expectArgument();
    }
    EXPECT_EQ(tuzVfsDiskCreate(P("missing").c_str(), XVFS_DISK_READ), nullptr);
    expectError({XERR_NOT_FOUND, "tuz.root", XROOT_ERROR_OPEN, "open", "failed to open the root directory"});
    EXPECT_EQ(tuzVfsDiskCreate(P("disk/readme.md").c_str(), XVFS_DISK_READ), nullptr);
    expectError({XERR_TYPE, "tuz.root", XROOT_ERROR_OPEN, "open", "the root path is not a directory"});
    xvfsdisk *disk = tuzVfsDiskCreate(P("disk").c_str(), XVFS_DISK_ACCESS);
    EXPECT_EQ(tuzVfsDiskMount(nullptr, "/app", 0, XVFS_CASE_SENSITIVE, disk, 0), nullptr);
    expectArgument();
    EXPECT_EQ(tuzVfsDiskMount(vfs, "/app", 0, XVFS_CASE_SENSITIVE, nullptr, 0), nullptr);
    expectArgument();
    tuzVfsDiskRef(disk);
    tuzVfsDiskDestroy(disk);
    tuzVfsDiskDestroy(disk);
    tuzVfsDiskRef(nullptr);
    expectArgument();
}

TEST_F(VfsDiskTest, ReadsWritesAndListsThroughTheAnchor)
{
    Mount(XVFS_DISK_ACCESS, XVFS_CASE_SENSITIVE);
    EXPECT_EQ(ReadAll(vfs, "/app/readme.md"), "lower-case readme");
    EXPECT_EQ(ReadAll(vfs, "/app/docs/deep/x.txt"), "deep");
    EXPECT_EQ(WriteVia("/app/docs/new.txt", XFILE_WRITE | XFILE_CREATE, "fresh"), "ok");
    EXPECT_EQ(Read("disk/docs/new.txt"), "fresh");
    EXPECT_EQ(WriteVia("/app/docs/new.txt", XFILE_WRITE | XFILE_APPEND, "+"), "ok");
    EXPECT_EQ(Read("disk/docs/new.txt"), "fresh+");
    xfileinfo info;
    ASSERT_TRUE(tuzVfsStat(vfs, "/app/docs", false, &info));
    EXPECT_EQ(info.Type, XFILE_TYPE_DIRECTORY);
    ASSERT_TRUE(tuzVfsStat(vfs, "/app", false, &info));
    EXPECT_EQ(info.Type, XFILE_TYPE_DIRECTORY);
    Write("disk/docs/b", "");
    Write("disk/docs/A", "");
    EXPECT_EQ(List(vfs, "/app/docs"), (std::vector<std::string>{"A", "b", "deep", "new.txt"}));
    // A name that is not UTF-8 is left out of the listing.
    Write("disk/docs/bad\xff", "");
    EXPECT_EQ(List(vfs, "/app/docs"), (std::vector<std::string>{"A", "b", "deep", "new.txt"}));
    EXPECT_FALSE(tuzVfsStat(vfs, "/app/nothing", false, &info));
    checkError({XERR_NOT_FOUND, "tuz.vfs", XVFS_ERROR_NOT_FOUND});
    tuzClearError();
}

TEST_F(VfsDiskTest, AccessBitsAreFrozen)
{
    Mount(XVFS_DISK_READ, XVFS_CASE_SENSITIVE);
    EXPECT_EQ(WriteVia("/app/readme.md", XFILE_WRITE, "x"), "<error: the disk provider does not grant write access>");
    EXPECT_EQ(WriteVia("/app/made", XFILE_WRITE | XFILE_CREATE, "x"), "<error: the disk provider does not grant write access>");
    EXPECT_FALSE(Exists("disk/made"));
    EXPECT_EQ(Read("disk/readme.md"), "lower-case readme");

    for (xvfsmount *m : mounts)
        tuzVfsMountDestroy(m);
    mounts.clear();
    xvfs *old = vfs;
    vfs = tuzVfsCreate();
    tuzVfsDestroy(old);
    Mount(XVFS_DISK_WRITE, XVFS_CASE_SENSITIVE);
    xfileinfo info;
    EXPECT_FALSE(tuzVfsStat(vfs, "/app/readme.md", false, &info));
    ExpectVfsError(XERR_PERMISSION, XVFS_ERROR_STAT, "disk-stat", "the disk provider does not grant read access");
    EXPECT_EQ(List(vfs, "/app"), std::vector<std::string>{"<error: the disk provider does not grant read access>"});
    EXPECT_EQ(ReadAll(vfs, "/app/readme.md"), "<error: the disk provider does not grant read access>");
    EXPECT_EQ(WriteVia("/app/readme.md", XFILE_WRITE | XFILE_TRUNCATE, "w"), "ok");
    EXPECT_EQ(Read("disk/readme.md"), "w");
}

TEST_F(VfsDiskTest, MissesFallThroughToLowerMounts)
{
    Mount(XVFS_DISK_ACCESS, XVFS_CASE_SENSITIVE);
    Lower({{"README.MD", "from memory"}, {"docs", "a file named like a directory"}, {"only-here", "lower"}});
    // Case-sensitive: README.MD is not readme.md, so the lower mount answers.
    EXPECT_EQ(ReadAll(vfs, "/app/README.MD"), "from memory");
    EXPECT_EQ(ReadAll(vfs, "/app/only-here"), "lower");
    // A directory on disk answers MISS to an open.
    EXPECT_EQ(ReadAll(vfs, "/app/docs"), "a file named like a directory");
    EXPECT_EQ(ReadAll(vfs, "/app/readme.md"), "lower-case readme");
}

TEST_F(VfsDiskTest, LinksFailInsteadOfMissing)
{
    Mount(XVFS_DISK_ACCESS, XVFS_CASE_SENSITIVE);
    Lower({{"inner/x.txt", "lower"}, {"esc/secret", "lower"}, {"lnk", "lower"}});
    ASSERT_EQ(symlink("docs", P("disk/inner").c_str()), 0);
    ASSERT_EQ(symlink(P("outside").c_str(), P("disk/esc").c_str()), 0);
    ASSERT_EQ(symlink("readme.md", P("disk/lnk").c_str()), 0);
    for (const char *path : {"/app/inner/deep/x.txt", "/app/esc/secret", "/app/lnk"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ReadAll(vfs, path).rfind("<error: ", 0), 0u);
        xfileinfo info;
        EXPECT_FALSE(tuzVfsStat(vfs, path, false, &info));
        checkError({XERR_PERMISSION});
        tuzClearError();
    }
    EXPECT_EQ(WriteVia("/app/esc/new", XFILE_WRITE | XFILE_CREATE, "x"), "<error: the root policy rejects symbolic links>");
    EXPECT_EQ(Shell("ls -A '" + P("outside") + "'"), "secret");
    EXPECT_EQ(List(vfs, "/app"), std::vector<std::string>{"<error: the disk provider rejects symbolic links>"});
    // A FIFO is no regular file: refused without blocking.
    ASSERT_EQ(mkfifo(P("disk/docs/fifo").c_str(), 0666), 0);
    EXPECT_EQ(ReadAll(vfs, "/app/docs/fifo"), "<error: the disk provider only opens regular files>");
}

TEST_F(VfsDiskTest, AsciiInsensitiveMountsFindTheOnDiskSpelling)
{
    Mount(XVFS_DISK_ACCESS, XVFS_CASE_ASCII_INSENSITIVE);
    EXPECT_EQ(ReadAll(vfs, "/APP/README.MD"), "lower-case readme");
    EXPECT_EQ(ReadAll(vfs, "/app/DOCS/Deep/X.TXT"), "deep");
    xfileinfo info;
    ASSERT_TRUE(tuzVfsStat(vfs, "/app/Docs/DEEP", false, &info));
    EXPECT_EQ(info.Type, XFILE_TYPE_DIRECTORY);
    EXPECT_EQ(List(vfs, "/app/docs/DEEP"), std::vector<std::string>{"x.txt"});
    // A new name keeps the requested spelling in the on-disk directory.
    EXPECT_EQ(WriteVia("/app/DOCS/New.Txt", XFILE_WRITE | XFILE_CREATE, "n"), "ok");
    EXPECT_EQ(Read("disk/docs/New.Txt"), "n");
    // An existing name under another spelling is opened, not duplicated.
    EXPECT_EQ(WriteVia("/app/docs/NEW.TXT", XFILE_WRITE | XFILE_CREATE | XFILE_TRUNCATE, "m"), "ok");
    EXPECT_EQ(Shell("ls '" + P("disk/docs") + "'"), "New.Txt\ndeep");
    EXPECT_EQ(Read("disk/docs/New.Txt"), "m");
    // The namespace merges listings in its own (bytewise) order.
    Write("disk/docs/b.txt", "");
    Write("disk/docs/C.txt", "");
    EXPECT_EQ(List(vfs, "/app/docs"), (std::vector<std::string>{"C.txt", "New.Txt", "b.txt", "deep"}));

    Write("disk/docs/A.txt", "upper");
    Write("disk/docs/a.txt", "lower");
    EXPECT_EQ(List(vfs, "/app/docs"),
              std::vector<std::string>{"<error: the physical directory has names that collide under ASCII folding>"});
    for (const char *path : {"/app/docs/a.txt", "/app/docs/A.txt", "/app/docs/a.TXT"}) {
        EXPECT_EQ(ReadAll(vfs, path), "<error: the disk path is ambiguous under ASCII folding>") << path;
    }
    EXPECT_FALSE(tuzVfsStat(vfs, "/app/DOCS/a.txt", false, &info));
    ExpectVfsError(XERR_EXISTS, XVFS_ERROR_OPEN, "disk-resolve", "the disk path is ambiguous under ASCII folding");
    // An ambiguous directory on the way fails as well.
    Shell("mkdir '" + P("disk/Dup") + "' '" + P("disk/dup") + "'");
    EXPECT_EQ(ReadAll(vfs, "/app/DUP/x"), "<error: the disk path is ambiguous under ASCII folding>");
    // Missing names miss.
    EXPECT_FALSE(tuzVfsStat(vfs, "/app/nope/x", false, &info));
    checkError({XERR_NOT_FOUND, "tuz.vfs", XVFS_ERROR_NOT_FOUND});
    tuzClearError();
}

// Directories modified long ago keep their names between lookups: every
// later change to an entry, or a directory replaced under the same name,
// must still be seen by the next lookup.
TEST_F(VfsDiskTest, KeptSpellingsFollowTheDisk)
{
    Mount(XVFS_DISK_READ, XVFS_CASE_ASCII_INSENSITIVE);
    // Past modification times make every directory old enough to keep.
    auto settle = [&] { Shell("find '" + P("disk") + "' -type d -exec touch -m -d '2020-01-02 03:04:05' {} +"); };
    settle();
    EXPECT_EQ(ReadAll(vfs, "/APP/README.MD"), "lower-case readme");
    EXPECT_EQ(ReadAll(vfs, "/app/docs/DEEP/X.txt"), "deep");

    // A second spelling appears: the kept single one must not answer.
    Write("disk/README.md", "upper");
    EXPECT_EQ(ReadAll(vfs, "/app/readme.md"), "<error: the disk path is ambiguous under ASCII folding>");
    Shell("rm '" + P("disk/README.md") + "'");
    settle();
    EXPECT_EQ(ReadAll(vfs, "/app/README.md"), "lower-case readme");

    // Renamed, created and removed entries of a kept directory.
    Shell("mv '" + P("disk/docs/deep/x.txt") + "' '" + P("disk/docs/deep/Y.txt") + "'");
    EXPECT_EQ(ReadAll(vfs, "/app/docs/deep/y.TXT"), "deep");
    EXPECT_EQ(ReadAll(vfs, "/app/docs/deep/x.txt"), "<error: the virtual path was not found>");
    settle();
    EXPECT_EQ(ReadAll(vfs, "/app/docs/deep/y.txt"), "deep");
    Write("disk/docs/deep/New.bin", "new");
    EXPECT_EQ(ReadAll(vfs, "/app/DOCS/DEEP/NEW.BIN"), "new");
    settle();
    EXPECT_EQ(ReadAll(vfs, "/app/DOCS/DEEP/NEW.BIN"), "new");
    Shell("rm '" + P("disk/docs/deep/New.bin") + "'");
    EXPECT_EQ(ReadAll(vfs, "/app/docs/deep/new.bin"), "<error: the virtual path was not found>");

    // The same path with the same modification time names another directory.
    settle();
    EXPECT_EQ(ReadAll(vfs, "/app/docs/deep/y.txt"), "deep");
    Shell("mv '" + P("disk/docs") + "' '" + P("old") + "' && mkdir -p '" + P("disk/docs/deep") + "'");
    Write("disk/docs/deep/Z.txt", "replaced");
    settle();
    EXPECT_EQ(ReadAll(vfs, "/app/docs/deep/z.txt"), "replaced");
    EXPECT_EQ(ReadAll(vfs, "/app/docs/deep/y.txt"), "<error: the virtual path was not found>");
    tuzClearError();
}

}  // namespace
