// xdir: the operating-system iterator against `ls -A` on a generated tree,
// metadata of entries with and without XDIR_STAT, iterator states, backends
// of other producers, and the directory operations on paths.
#include "tuz/files/fs_fixture.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

extern "C" {
#include <tuz/file.h>
}

using namespace fs_test;

namespace {

class DirTest : public ScratchTest {
protected:
    void MakeTree(const std::string &where)
    {
        std::string out = Shell(std::string(NUVO_PYTHON) + " " NUVO_SOURCE_DIR "/scripts/make_dir_tree.py '" + where +
                                "' 2>&1");
        ASSERT_EQ(out, "");
    }

    std::vector<std::pair<std::string, xdirentry>> List(const std::string &path, uint32_t flags)
    {
        std::vector<std::pair<std::string, xdirentry>> out;
        xdir *d = tuzDirOpen(path.c_str(), flags);
        EXPECT_NE(d, nullptr);
        if (!d)
            return out;
        xdirentry e;
        xdirnext r;
        while ((r = tuzDirNext(d, &e)) == XDIR_NEXT_ITEM) {
            EXPECT_EQ(e.Name.Data[e.Name.Size], 0);
            out.push_back({std::string(e.Name.Data, e.Name.Size), e});
        }
        EXPECT_EQ(r, XDIR_NEXT_END);
        EXPECT_TRUE(tuzDirClose(d));
        return out;
    }
};

std::set<std::string> Lines(const std::string &text)
{
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.insert(l);
    return out;
}

TEST_F(DirTest, ListingEqualsLsA)
{
    MakeTree(P("tree"));
    auto entries = List(P("tree"), 0);
    std::set<std::string> names;
    for (auto &[n, e] : entries)
        names.insert(n);
    EXPECT_EQ(names.size(), entries.size());
    EXPECT_EQ(names, Lines(Shell("LC_ALL=C ls -A '" + P("tree") + "'")));
    EXPECT_EQ(Lines(Shell("LC_ALL=C ls -A '" + P("tree/sub") + "'")), std::set<std::string>{"inner"});

    for (auto &[n, e] : entries) {
        bool utf8 = n.find('\xff') == std::string::npos;
        EXPECT_EQ(e.Flags, utf8 ? XDIR_ENTRY_UTF8 : 0u) << n;
        // Without STAT: the enumeration record only (no identity, no link count).
        EXPECT_EQ(e.Info.Available, XFILE_INFO_SIZE | XFILE_INFO_ACCESS_TIME | XFILE_INFO_MODIFY_TIME |
                                        XFILE_INFO_CHANGE_TIME) << n;
        xfiletype want = n == "sub" || n == "empty"              ? XFILE_TYPE_DIRECTORY
                         : n == "link-to-sub" || n == "dangling" ? XFILE_TYPE_LINK
                         : n == "fifo"                           ? XFILE_TYPE_FIFO
                                                                 : XFILE_TYPE_FILE;
        EXPECT_EQ(e.Info.Type, want) << n;
        if (n == "file07.txt") {
            EXPECT_EQ(e.Info.Size, 7u * 37);
        }
    }
}

TEST_F(DirTest, StatFillsFullMetadataAndFollowsLinksWhenAsked)
{
    MakeTree(P("tree"));
    std::vector<std::pair<std::string, xdirentry>> plain, follow;
    plain = List(P("tree"), XDIR_STAT);
    ASSERT_EQ(unlink(P("tree/dangling").c_str()), 0);
    follow = List(P("tree"), XDIR_STAT | XDIR_FOLLOW_LINKS);
    ASSERT_EQ(symlink("nowhere", P("tree/dangling").c_str()), 0);
    auto find = [](auto &v, const std::string &n) {
        return std::find_if(v.begin(), v.end(), [&](auto &p) { return p.first == n; })->second;
    };
    xdirentry f = find(plain, "file03.txt");
    EXPECT_TRUE(f.Info.Available & XFILE_INFO_IDENTITY);
    EXPECT_EQ(std::to_string(f.Info.Identity), Shell("stat -c %i '" + P("tree/file03.txt") + "'"));
    EXPECT_EQ(f.Info.LinkCount, 1u);
    EXPECT_EQ(find(plain, "link-to-sub").Info.Type, XFILE_TYPE_LINK);
    EXPECT_EQ(find(follow, "link-to-sub").Info.Type, XFILE_TYPE_DIRECTORY);
    EXPECT_EQ(find(follow, "link-to-sub").Info.Identity, find(plain, "sub").Info.Identity);

    // A dangling link cannot be described through its target: the step fails.
    xdir *d = tuzDirOpen(P("tree").c_str(), XDIR_STAT | XDIR_FOLLOW_LINKS);
    ASSERT_NE(d, nullptr);
    xdirentry e;
    xdirnext r;
    while ((r = tuzDirNext(d, &e)) == XDIR_NEXT_ITEM) {
    }
    EXPECT_EQ(r, XDIR_NEXT_ERROR);
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_STAT, "stat"});
    EXPECT_EQ(tuzDirNext(d, &e), XDIR_NEXT_ERROR);  // sticky
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    EXPECT_TRUE(tuzDirClose(d));
}

TEST_F(DirTest, DotsOnlyWhenAsked)
{
    ASSERT_TRUE(tuzDirCreate(P("e").c_str()));
    EXPECT_TRUE(List(P("e"), 0).empty());
    auto dots = List(P("e"), XDIR_INCLUDE_DOTS);
    std::set<std::string> names;
    for (auto &[n, e] : dots) {
        names.insert(n);
        EXPECT_EQ(e.Info.Type, XFILE_TYPE_DIRECTORY);
    }
    EXPECT_EQ(names, (std::set<std::string>{".", ".."}));

    xdir *d = tuzDirOpen(P("e").c_str(), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(tuzDirPath(d), P("e").c_str());
    xdirentry e;
    memset(&e, 0xAB, sizeof e);
    EXPECT_EQ(tuzDirNext(d, &e), XDIR_NEXT_END);
    EXPECT_EQ(tuzDirNext(d, &e), XDIR_NEXT_END);
    EXPECT_EQ(e.Flags, 0xABABABABu);  // not written for END
    tuzDirClose(d);
    bool empty = false;
    ASSERT_TRUE(tuzDirEmpty(P("e").c_str(), &empty));
    EXPECT_TRUE(empty);
    Write("e/x", "");
    ASSERT_TRUE(tuzDirEmpty(P("e").c_str(), &empty));
    EXPECT_FALSE(empty);
    EXPECT_FALSE(tuzDirEmpty(P("e").c_str(), nullptr));
    EXPECT_FALSE(tuzDirEmpty(P("none").c_str(), &empty));
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_STAT});
}

TEST_F(DirTest, OpenRefusals)
{
    Write("file", "x");
    tuzClearError();
    EXPECT_EQ(tuzDirOpen(dir.c_str(), XDIR_FOLLOW_LINKS), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_EQ(tuzDirOpen(dir.c_str(), 8), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_EQ(tuzDirOpen(P("a*").c_str(), 0), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_EQ(tuzDirOpen("", 0), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    // The long-path prefix is not taken for a wildcard; the path itself is then missing.
    EXPECT_EQ(tuzDirOpen("\\\\?\\nothing", 0), nullptr);
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_STAT});
    EXPECT_EQ(tuzDirOpen(P("file").c_str(), 0), nullptr);
    checkError({XERR_TYPE, "tuz.dir", XDIR_ERROR_OPEN, "open", "the path is not a directory"});
    EXPECT_EQ(tuzDirOpen(P("bad\xff").c_str(), 0), nullptr);
    checkError({XERR_VALUE, "tuz.unicode", 1});

    ASSERT_TRUE(tuzDirCreate(P("locked").c_str()));
    chmod(P("locked").c_str(), 0);
    if (geteuid() != 0) {
        EXPECT_EQ(tuzDirOpen(P("locked").c_str(), 0), nullptr);
        checkError({XERR_PERMISSION, "tuz.dir", XDIR_ERROR_OPEN, "open", "failed to open the directory iterator"});
        ExpectSystem(5, EACCES);
    }
}

TEST_F(DirTest, CreateRemoveAndExists)
{
    ASSERT_TRUE(tuzDirCreateMode(P("m").c_str(), 0750));
    struct stat sb;
    ASSERT_EQ(stat(P("m").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0750u & ~Umask());
    EXPECT_FALSE(tuzDirCreateMode(P("m").c_str(), 0750));
    checkError({XERR_EXISTS, "tuz.dir", XDIR_ERROR_CREATE, "create", "failed to create the directory"});
    ExpectSystem(183, EEXIST);
    EXPECT_FALSE(tuzDirCreateMode(P("n").c_str(), 0x1000));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_FALSE(Exists("n"));
    EXPECT_FALSE(tuzDirCreate(P("bad\xc3").c_str()));
    checkError({XERR_VALUE, "tuz.unicode", 1});

    ASSERT_TRUE(tuzDirCreateAll(P("m").c_str()));
    ASSERT_TRUE(tuzDirCreateAll(P("x//y/z/").c_str()));
    EXPECT_TRUE(tuzDirExists(P("x/y/z").c_str()));
    ASSERT_TRUE(tuzDirCreateAll("/"));
    ASSERT_TRUE(tuzDirCreateAll("//"));
    ASSERT_TRUE(tuzDirCreateAllMode(P("p/q").c_str(), 0700));
    ASSERT_EQ(stat(P("p/q").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u & ~Umask());

    Write("file", "x");
    EXPECT_FALSE(tuzDirCreateAll(P("file/sub/deeper").c_str()));
    checkError({XERR_EXISTS, "tuz.dir", XDIR_ERROR_CREATE, "create", "failed to create the directory"});
    EXPECT_EQ(tuzErrorSystemCode(tuzGetError()), 183);
    EXPECT_EQ(Read("file"), "x");

    // Relative paths resolve against the working directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_TRUE(tuzDirCreateAll("r1/r2"));
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(tuzDirExists(P("r1/r2").c_str()));

    EXPECT_FALSE(tuzDirRemove(P("x/y").c_str()));
    checkError({XERR_IO, "tuz.dir", XDIR_ERROR_REMOVE, "remove", "failed to remove the directory"});
    EXPECT_EQ(tuzErrorSystemCode(tuzGetError()), 145);
    ASSERT_TRUE(tuzDirRemove(P("x/y/z").c_str()));
    EXPECT_FALSE(tuzDirExists(P("x/y/z").c_str()));
    EXPECT_FALSE(tuzDirRemove(P("x/y/z").c_str()));
    checkError({XERR_NOT_FOUND, "tuz.dir", XDIR_ERROR_REMOVE});
    EXPECT_FALSE(tuzDirRemove(""));

    tuzClearError();
    ASSERT_EQ(symlink("m", P("lm").c_str()), 0);
    EXPECT_TRUE(tuzDirExists(P("lm").c_str()));
    EXPECT_FALSE(tuzDirExists(P("file").c_str()));
    EXPECT_FALSE(tuzDirExists(P("missing").c_str()));
    EXPECT_FALSE(tuzDirExists(""));
    EXPECT_FALSE(tuzDirExists(nullptr));
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(DirRoots, SlashOnly)
{
    xdirroots roots;
    ASSERT_TRUE(tuzDirRoots(&roots));
    ASSERT_EQ(roots.Count, 1u);
    EXPECT_STREQ(roots.Items[0], "/");
    tuzDirRootsFree(&roots);
    EXPECT_EQ(roots.Items, nullptr);
    EXPECT_EQ(roots.Count, 0u);
    tuzDirRootsFree(&roots);
    tuzDirRootsFree(nullptr);
    EXPECT_FALSE(tuzDirRoots(nullptr));
}

// A scripted backend standing for the virtual file system's listings.
struct Script {
    std::vector<std::string> names;
    size_t next = 0;
    bool failAtEnd = false;
    int closes = 0;
};

xdirnext scriptNext(ptr s, cstr, uint32_t, xdirentry *e)
{
    auto *sc = static_cast<Script *>(s);
    if (sc->next == sc->names.size()) {
        if (sc->failAtEnd) {
            tuzSetErrorInfo(XERR_IO, "test", 1, "scripted failure");
            return XDIR_NEXT_ERROR;
        }
        return XDIR_NEXT_END;
    }
    const std::string &n = sc->names[sc->next++];
    *e = {};
    e->Name = {n.c_str(), n.size()};
    return XDIR_NEXT_ITEM;
}

bool scriptClose(ptr s)
{
    static_cast<Script *>(s)->closes++;
    return true;
}

TEST(DirBackend, VirtualEntryPathsAndValidation)
{
    tuzClearError();
    static const xdirbackendops ops = {XDIR_BACKEND_SIZE, 1, 1, scriptNext, scriptClose};
    EXPECT_EQ(sizeof(xdirbackendops), 32u);
    Script sc;
    sc.names = {"name"};
    for (const char *base : {"/", "/a"}) {
        sc.next = 0;
        xdir *d = tuzDirFromBackend(&ops, &sc, base, 0);
        ASSERT_NE(d, nullptr);
        xdirentry e;
        ASSERT_EQ(tuzDirNext(d, &e), XDIR_NEXT_ITEM);
        EXPECT_EQ(Take(tuzDirEntryPath(d, &e)), std::string(base) == "/" ? "/name" : "/a/name");
        xdirentry cut = e;
        cut.Name.Size = 2;  // does not end at its NUL
        EXPECT_EQ(tuzDirEntryPath(d, &cut), nullptr);
        EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
        EXPECT_TRUE(tuzDirClose(d));
    }
    EXPECT_EQ(sc.closes, 2);

    static const xdirbackendops osLike = {XDIR_BACKEND_SIZE, 1, 0, scriptNext, scriptClose};
    sc.next = 0;
    xdir *d = tuzDirFromBackend(&osLike, &sc, "/srv/", 0);
    xdirentry e;
    ASSERT_EQ(tuzDirNext(d, &e), XDIR_NEXT_ITEM);
    EXPECT_EQ(Take(tuzDirEntryPath(d, &e)), "/srv/name");
    tuzDirClose(d);

    // Refusals close the state once the table is usable.
    static const xdirbackendops badVersion = {XDIR_BACKEND_SIZE, 2, 0, scriptNext, scriptClose};
    static const xdirbackendops badSize = {24, 1, 0, scriptNext, scriptClose};
    sc.closes = 0;
    EXPECT_EQ(tuzDirFromBackend(&badVersion, &sc, "/", 0), nullptr);
    EXPECT_EQ(sc.closes, 1);
    EXPECT_EQ(tuzDirFromBackend(&badSize, &sc, "/", 0), nullptr);
    EXPECT_EQ(sc.closes, 1);
    EXPECT_EQ(tuzDirFromBackend(&ops, &sc, "", 0), nullptr);
    EXPECT_EQ(sc.closes, 2);
    EXPECT_EQ(tuzDirFromBackend(&ops, nullptr, "/", 0), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);

    // Failures are sticky; close still releases everything.
    sc.next = 0;
    sc.failAtEnd = true;
    d = tuzDirFromBackend(&ops, &sc, "/v", 0);
    ASSERT_EQ(tuzDirNext(d, &e), XDIR_NEXT_ITEM);
    EXPECT_EQ(tuzDirNext(d, &e), XDIR_NEXT_ERROR);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "scripted failure");
    EXPECT_EQ(tuzDirNext(d, &e), XDIR_NEXT_ERROR);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    EXPECT_EQ(sc.next, 1u);
    EXPECT_TRUE(tuzDirClose(d));
    EXPECT_EQ(tuzDirNext(nullptr, &e), XDIR_NEXT_ERROR);
    EXPECT_FALSE(tuzDirClose(nullptr));
}

}  // namespace
