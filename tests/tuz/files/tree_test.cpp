// Tree copy, move and removal: copies against diff -r and stat's mode bits,
// the staging directory's life, option and target refusals, links in every
// mode, metadata, removal that never follows a link (strace shows unlinkat
// on directory descriptors), root refusal, clean, ensure-empty and move.
#include "tuz/files/fs_fixture.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

extern "C" {
#include <tuz/file.h>
}

using namespace fs_test;

namespace {

// Every test below builds its trees inside the fixture's scratch directory, so copies and moves
// between them stay on one file system unless a test deliberately picks a path elsewhere.
class TreeTest : public ScratchTest {
protected:
    // ASSERT_EQ returns from this helper alone, so a failed mkdir marks the test as failed but the
    // caller carries on. One level is made per call, so parents have to be created first.
    void Mkdir(const std::string &name, mode_t mode = 0777) { ASSERT_EQ(mkdir(P(name).c_str(), mode), 0) << name; }
    // A small tree of files, modes, an empty directory and a relative link.
    void MakeSource(const std::string &name)
    {
        // Tests count on this exact shape: four directories including the top one, three files and
        // one link, eight objects in all. Adding an entry here changes the expected link,
        // directory and unlinkat counts further down.
        Mkdir(name);
        Mkdir(name + "/sub");
        Mkdir(name + "/sub/deep");
        Mkdir(name + "/empty");
        Write(name + "/a.txt", "alpha");
        Write(name + "/sub/b.bin", std::string(70000, 'b'));
        Write(name + "/sub/deep/c", "");
        // chmod runs after creation because the umask does not apply to it, which makes these
        // modes exact. They differ from one another so that a copy falling back to default modes
        // shows up in Modes().
        ASSERT_EQ(chmod(P(name + "/a.txt").c_str(), 0640), 0);
        ASSERT_EQ(chmod(P(name + "/sub/deep/c").c_str(), 0755), 0);
        ASSERT_EQ(chmod(P(name + "/sub").c_str(), 0750), 0);
        // The target text is relative to sub, so a copy that keeps the text unchanged points at
        // the a.txt of its own tree, not at the source's.
        ASSERT_EQ(symlink("../a.txt", P(name + "/sub/link").c_str()), 0);
    }
    // Lists each object as its path below the tree and its octal mode, such as "sub 750". Changing
    // into the tree first keeps its name out of the output, and sorting removes the directory
    // order, so two trees compare as plain strings.
    std::string Modes(const std::string &name)
    {
        return Shell("cd '" + P(name) + "' && find . -printf '%P %m\\n' | sort");
    }
    // Collects entries directly in the scratch directory whose names start with the staging
    // prefix; rfind with position 0 tests only the start of the name. Copies whose target lies
    // deeper are not covered by this search.
    std::vector<std::string> Staging()
    {
        std::vector<std::string> out;
        DIR *d = opendir(dir.c_str());
        while (struct dirent *e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).rfind(".tuz-tree-", 0) == 0)
                out.push_back(e->d_name);
        if (d)
            closedir(d);
        return out;
    }
};

TEST_F(TreeTest, CopyMatchesDiffAndKeepsModes)
{
    MakeSource("src");
    xwalkstats stats;
    ASSERT_TRUE(tuzFileTreeCopy(P("src").c_str(), P("dst").c_str(), nullptr, &stats));
    // The word "same" is printed only when diff exits with 0, so a difference or a failing diff
    // both break the comparison. diff does not look at modes, hence the separate Modes() check.
    EXPECT_EQ(Shell("diff -r --no-dereference '" + P("src") + "' '" + P("dst") + "' && echo same"), "same");
    EXPECT_EQ(Modes("dst"), Modes("src"));
    EXPECT_EQ(Shell("readlink '" + P("dst/sub/link") + "'"), "../a.txt");
    // find prints the starting directory too, so the expected count is 8: the tree's top plus
    // seven objects below it.
    EXPECT_EQ(stats.Items, std::stoull(Shell("find '" + P("src") + "' | wc -l")));
    EXPECT_EQ(stats.Links, 1u);
    EXPECT_TRUE(Staging().empty());
}

TEST_F(TreeTest, RefusalsTouchNothing)
{
    MakeSource("src");
    Mkdir("dst");
    Write("dst/keep", "k");
    Write("file", "f");
    struct Case {
        const char *Name;
        std::string Source, Target;
        uint32_t Flags;
        ExpectedError Want;
    };
    // All cases share src, dst and file, which works only because each refusal leaves them as they
    // were. "onto itself" adds a trailing slash so the two path strings differ, and sets the merge
    // flag so that an already existing target is not by itself a reason to refuse.
    std::vector<Case> cases = {
        {"follow and skip links", P("src"), P("new"), XTREE_COPY_FOLLOW_LINKS | XTREE_COPY_SKIP_LINKS, {XERR_ARGUMENT}},
        {"replace alone", P("src"), P("new"), XTREE_COPY_REPLACE, {XERR_ARGUMENT}},
        {"unknown flag", P("src"), P("new"), 0x80, {XERR_ARGUMENT}},
        {"into itself", P("src"), P("src/sub/inner"), 0,
         {XERR_ARGUMENT, "tuz.tree", XTREE_ERROR_DESCENDANT, "copy", "the tree copy target is the source or its descendant"}},
        {"onto itself", P("src"), P("src/"), XTREE_COPY_MERGE,
         {XERR_ARGUMENT, "tuz.tree", XTREE_ERROR_DESCENDANT, "copy", "the tree copy target is the source or its descendant"}},
        {"existing target", P("src"), P("dst"), 0,
         {XERR_EXISTS, "tuz.tree", XTREE_ERROR_TARGET, "copy", "the target directory already exists"}},
        {"source is a file", P("file"), P("new"), 0,
         {XERR_TYPE, "tuz.tree", XTREE_ERROR_SOURCE, "copy", "the tree copy source is not a directory"}},
        {"no parent", P("src"), P("no/such/parent/t"), 0,
         {XERR_NOT_FOUND}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        xtreecopyoptions options = {c.Flags};
        EXPECT_FALSE(tuzFileTreeCopy(c.Source.c_str(), c.Target.c_str(), &options, nullptr));
        expectError(c.Want);
        EXPECT_FALSE(Exists("new"));
        EXPECT_FALSE(Exists("src/sub/inner"));
        // -A lists dot files as well, so anything left inside the existing target would appear
        // next to keep.
        EXPECT_EQ(Shell("ls -A '" + P("dst") + "'"), "keep");
        EXPECT_TRUE(Staging().empty());
    }
    // Same directory through a link: refused by identity.
    ASSERT_EQ(symlink("src", P("alias").c_str()), 0);
    // The alias exists, so without the merge flag the call could be refused for that reason and
    // the identity check would go untested.
    xtreecopyoptions merge = {XTREE_COPY_MERGE};
    EXPECT_FALSE(tuzFileTreeCopy(P("src").c_str(), P("alias").c_str(), &merge, nullptr));
    expectError({XERR_ARGUMENT, "tuz.tree", XTREE_ERROR_DESCENDANT});
}

TEST_F(TreeTest, MergeAndReplace)
{
    MakeSource("src");
    Mkdir("dst");
    Write("dst/other", "o");
    xtreecopyoptions merge = {XTREE_COPY_MERGE};
    ASSERT_TRUE(tuzFileTreeCopy(P("src").c_str(), P("dst").c_str(), &merge, nullptr));
    EXPECT_EQ(Read("dst/other"), "o");
    EXPECT_EQ(Read("dst/a.txt"), "alpha");

    // The first merge already placed a.txt in dst. Merging again without the replace flag
    // therefore meets an existing file and has to fail rather than overwrite it.
    Write("src/a.txt", "changed");
    EXPECT_FALSE(tuzFileTreeCopy(P("src").c_str(), P("dst").c_str(), &merge, nullptr));
    expectError({XERR_EXISTS, nullptr, 0, nullptr, "the copy target already exists"});

    // A file where the source has a directory, and a directory where it has
    // a file: both replaced.
    ASSERT_EQ(system(("rm -rf '" + P("dst/sub") + "' && echo x > '" + P("dst/sub") + "' && rm '" + P("dst/a.txt") +
                      "' && mkdir -p '" + P("dst/a.txt/x") + "'").c_str()),
              0);
    // Replace is combined with merge because replace alone is an argument error, as the refusal
    // table checks.
    xtreecopyoptions replace = {XTREE_COPY_MERGE | XTREE_COPY_REPLACE};
    EXPECT_FALSE(tuzFileTreeCopy(P("src").c_str(), P("dst").c_str(), &merge, nullptr));
    tuzClearError();
    ASSERT_TRUE(tuzFileTreeCopy(P("src").c_str(), P("dst").c_str(), &replace, nullptr));
    EXPECT_EQ(Read("dst/a.txt"), "changed");
    // diff exits with 1 here, but only its output is compared. The single line about "other" shows
    // that everything from the source matches and that an entry found only in the target survives
    // a replacing merge.
    EXPECT_EQ(Shell("diff -r --no-dereference '" + P("src") + "' '" + P("dst") + "'"), "Only in " + P("dst") + ": other");
    EXPECT_TRUE(tuzDirCopy(P("src").c_str(), P("dst").c_str(), true));
}

TEST_F(TreeTest, FailedCopyLeavesNoStagingOrTarget)
{
    MakeSource("src");
    ASSERT_EQ(mkfifo(P("src/sub/fifo").c_str(), 0600), 0);
    EXPECT_FALSE(tuzFileTreeCopy(P("src").c_str(), P("dst").c_str(), nullptr, nullptr));
    expectError({XERR_UNSUPPORTED, "tuz.tree", XTREE_ERROR_SPECIAL, "copy",
                 "the source tree contains an unsupported special object"});
    EXPECT_FALSE(Exists("dst"));
    EXPECT_TRUE(Staging().empty());

    // The same target name is used again without the merge flag, so this copy also depends on the
    // failed one having left no dst behind.
    xtreecopyoptions skip = {XTREE_COPY_SKIP_SPECIAL};
    ASSERT_TRUE(tuzFileTreeCopy(P("src").c_str(), P("dst").c_str(), &skip, nullptr));
    EXPECT_FALSE(Exists("dst/sub/fifo"));
    EXPECT_TRUE(Exists("dst/sub/deep/c"));
}

TEST_F(TreeTest, LinksInEveryMode)
{
    MakeSource("src");
    xtreecopyoptions skip = {XTREE_COPY_SKIP_LINKS};
    ASSERT_TRUE(tuzFileTreeCopy(P("src").c_str(), P("skipped").c_str(), &skip, nullptr));
    EXPECT_FALSE(Exists("skipped/sub/link"));

    xtreecopyoptions follow = {XTREE_COPY_FOLLOW_LINKS};
    ASSERT_TRUE(tuzFileTreeCopy(P("src").c_str(), P("followed").c_str(), &follow, nullptr));
    struct stat sb;
    // lstat is needed because stat would follow a copied link and report a regular file even if
    // the link had not been resolved.
    ASSERT_EQ(lstat(P("followed/sub/link").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(Read("followed/sub/link"), "alpha");

    // From src/sub the text ".." leads back to src, so following it would walk sub/up/sub/up
    // without end unless the copy notices that it has returned to an ancestor.
    ASSERT_EQ(symlink("..", P("src/sub/up").c_str()), 0);
    EXPECT_FALSE(tuzFileTreeCopy(P("src").c_str(), P("cycle").c_str(), &follow, nullptr));
    expectError({XERR_VALUE, "tuz.tree", XTREE_ERROR_LINK_CYCLE, "copy",
                 "following symbolic links encountered a directory cycle"});
    EXPECT_FALSE(Exists("cycle"));
    EXPECT_TRUE(Staging().empty());
}

TEST_F(TreeTest, MetadataKeepsTimesAndReadOnly)
{
    MakeSource("src");
    ASSERT_EQ(chmod(P("src/a.txt").c_str(), 0444), 0);
    // -h changes the link's own time instead of that of a.txt. The times are set after MakeSource
    // because creating entries in sub would move its modification time forward again; a copy must
    // likewise stamp a directory after filling it.
    ASSERT_EQ(system(("touch -h -d '2001-02-03 04:05:06' '" + P("src/a.txt") + "' '" + P("src/sub/link") + "' '" +
                      P("src/sub") + "'")
                         .c_str()),
              0);
    xtreecopyoptions meta = {XTREE_COPY_METADATA};
    ASSERT_TRUE(tuzFileTreeCopy(P("src").c_str(), P("dst").c_str(), &meta, nullptr));
    // stat without -L reports on the link itself, and %Y compares whole seconds only.
    for (const char *name : {"a.txt", "sub/link", "sub"})
        EXPECT_EQ(Shell("stat -c %Y '" + P(std::string("dst/") + name) + "'"),
                  Shell("stat -c %Y '" + P(std::string("src/") + name) + "'"))
            << name;
    EXPECT_EQ(Modes("dst"), Modes("src"));
}

TEST_F(TreeTest, RemovalNeverFollowsLinks)
{
    Mkdir("outside");
    Write("outside/precious", "p");
    MakeSource("t");
    ASSERT_EQ(symlink(P("outside").c_str(), P("t/sub/to-outside").c_str()), 0);
    xwalkstats stats;
    ASSERT_TRUE(tuzFileTreeRemove(P("t").c_str(), false, &stats));
    EXPECT_FALSE(Exists("t"));
    EXPECT_EQ(Read("outside/precious"), "p");
    // The two links are sub/link and sub/to-outside. The four directories are t, sub, sub/deep and
    // empty; a fifth would mean that the walk had entered outside.
    EXPECT_EQ(stats.Links, 2u);
    EXPECT_EQ(stats.Directories, 4u);

    // A link as the starting path is refused, the target kept.
    ASSERT_EQ(symlink("outside", P("alias").c_str()), 0);
    EXPECT_FALSE(tuzDirRemoveAll(P("alias").c_str()));
    expectError({XERR_TYPE, "tuz.tree", XTREE_ERROR_SOURCE, "remove", "the recursive removal path is not a directory"});
    EXPECT_TRUE(Exists("outside/precious"));

    // This passes the real root of the machine running the test, so the refusal must come before
    // any entry is touched.
    EXPECT_FALSE(tuzDirRemoveAll("/"));
    expectError({XERR_PERMISSION, "tuz.tree", XTREE_ERROR_ROOT, "remove", "recursive removal of a filesystem root is forbidden"});
    EXPECT_FALSE(tuzDirRemoveAll(""));
    expectError({XERR_ARGUMENT});
}

TEST_F(TreeTest, RemovalUnlinksRelativeToDescriptors)
{
    if (Shell("command -v strace").empty())
        GTEST_SKIP() << "strace is not installed";
    MakeSource("t");
    std::string log = P("trace");
    // Runs this test binary again under strace with only the disabled child test selected. Leak
    // detection is turned off because LeakSanitizer does not work under ptrace. The child's output
    // is discarded and "echo $?" prints the exit status, which strace passes on from the child, so
    // "0" means the removal succeeded.
    std::string cmd = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=unlink,unlinkat,rmdir -o '" + log + "' '" NUVO_BINARY_DIR
                      "/tests/tuz_tree_test' --gtest_filter=TreeRemoveChild.DISABLED_RemoveGivenTree --gtest_also_run_disabled_tests "
                      "> /dev/null 2>&1; echo $?";
    // The variable has to be set before Shell starts the child, which inherits it and learns from
    // it which tree to remove.
    setenv("NUVO_TREE_REMOVE", P("t").c_str(), 1);
    ASSERT_EQ(Shell(cmd), "0");
    unsetenv("NUVO_TREE_REMOVE");
    EXPECT_FALSE(Exists("t"));
    std::string calls = Read("trace");
    // Every name goes through unlinkat on a directory descriptor; only the
    // starting directory itself is named by path.
    EXPECT_EQ(calls.find("unlink("), std::string::npos) << calls;
    size_t byDescriptor = 0, byCwd = 0;
    // "unlinkat(" is nine characters long, so at + 9 is the first argument. A call starting
    // "unlinkat(AT_FDCWD," counts as byCwd, while one starting with a number, such as
    // "unlinkat(5,", counts as byDescriptor.
    for (size_t at = calls.find("unlinkat("); at != std::string::npos; at = calls.find("unlinkat(", at + 1))
        (calls.compare(at + 9, 9, "AT_FDCWD,") == 0 ? byCwd : byDescriptor)++;
    EXPECT_EQ(byDescriptor, 7u) << calls;  // 4 objects below sub, a.txt, sub, empty
    EXPECT_EQ(byCwd, 1u) << calls;         // the starting directory
}

// Run by the strace test in a child process (no scratch directory of its own,
// whose cleanup would show in the trace).
TEST(TreeRemoveChild, DISABLED_RemoveGivenTree)
{
    const char *path = getenv("NUVO_TREE_REMOVE");
    // Without the variable the test stops here, so running the disabled tests by hand removes
    // nothing.
    ASSERT_NE(path, nullptr);
    ASSERT_TRUE(tuzDirRemoveAll(path));
}

TEST_F(TreeTest, CleanEnsureEmptyAndMove)
{
    MakeSource("t");
    ASSERT_TRUE(tuzDirClean(P("t").c_str()));
    EXPECT_TRUE(Exists("t"));
    EXPECT_EQ(Shell("ls -A '" + P("t") + "'"), "");

    // Neither new nor new/a exists yet, so the call has to create the whole chain. The later call
    // on new/a finds content and must remove b along with its file.
    ASSERT_TRUE(tuzDirEnsureEmpty(P("new/a/b").c_str()));
    EXPECT_TRUE(Exists("new/a/b"));
    Write("new/a/b/f", "x");
    ASSERT_TRUE(tuzDirEnsureEmpty(P("new/a").c_str()));
    EXPECT_FALSE(Exists("new/a/b"));
    Write("file", "x");
    EXPECT_FALSE(tuzDirEnsureEmpty(P("file").c_str()));
    expectError({XERR_TYPE, "tuz.tree", XTREE_ERROR_TARGET, "ensure-empty",
                 "a non-directory object occupies the requested directory path"});

    MakeSource("m");
    ino_t inode = 0;
    struct stat sb;
    ASSERT_EQ(stat(P("m").c_str(), &sb), 0);
    inode = sb.st_ino;
    // The last argument decides what happens to an existing target: false refuses it, true
    // replaces it. Moving a directory onto itself is refused even with true.
    ASSERT_TRUE(tuzDirMove(P("m").c_str(), P("moved").c_str(), false));
    ASSERT_EQ(stat(P("moved").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_ino, inode);  // renamed, not copied
    MakeSource("m");
    EXPECT_FALSE(tuzDirMove(P("m").c_str(), P("moved").c_str(), false));
    expectError({XERR_EXISTS, "tuz.tree", XTREE_ERROR_TARGET, "move", "the directory move target already exists"});
    Write("m/a.txt", "new");
    ASSERT_TRUE(tuzDirMove(P("m").c_str(), P("moved").c_str(), true));
    EXPECT_FALSE(Exists("m"));
    EXPECT_EQ(Read("moved/a.txt"), "new");
    EXPECT_FALSE(tuzDirMove(P("moved").c_str(), P("moved").c_str(), true));
    expectError({XERR_ARGUMENT, "tuz.tree", XTREE_ERROR_DESCENDANT, "move", "the source and target refer to the same directory"});
    EXPECT_FALSE(tuzDirMove(P("file").c_str(), P("x").c_str(), false));
    expectError({XERR_TYPE, "tuz.tree", XTREE_ERROR_SOURCE, "move", "the directory move source is not a directory"});
}

TEST_F(TreeTest, MoveAcrossFileSystemsCopiesAndRemoves)
{
    struct stat here, shm;
    // The device numbers must differ, since rename works only within one file system and the
    // copying path would otherwise not be reached.
    if (stat("/dev/shm", &shm) != 0 || stat(dir.c_str(), &here) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    char tmpl[] = "/dev/shm/tuz_move_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string other = std::string(tmpl) + "/moved";
    MakeSource("m");
    // Taken before the move, because the source no longer exists afterwards.
    std::string before = Modes("m");
    ASSERT_TRUE(tuzDirMove(P("m").c_str(), other.c_str(), false));
    EXPECT_FALSE(Exists("m"));
    // Same listing as Modes(), written out because the target lies outside the scratch directory.
    EXPECT_EQ(Shell("cd '" + other + "' && find . -printf '%P %m\\n' | sort"), before);
    Shell(std::string("rm -rf '") + tmpl + "'");
}

}  // namespace
