// Anchored directories: the splitter's refusals, escapes of every kind failing
// before anything changes (checked on disk), link expansion inside the root
// with its limits, the operations inside a root against what the file system
// then holds, the handle-relative calls hosts use, and strace as the peer
// that shows every lookup is one component opened without following links.
#include "tuz/files/fs_fixture.h"

#include <map>
#include <sstream>
#include <set>
#include <sys/stat.h>

extern "C" {
#include <tuz/file.h>
}

#include "files/root_internal.h"

using namespace fs_test;

namespace {

// Gives each test a scratch directory holding two siblings: "in", which is the anchor, and "out",
// where an escape would land. Dir and Link prefix their names with "in/", while Write, Read and
// Exists are given names relative to the scratch directory, so the same file is "f" to the root
// calls and "in/f" to those helpers.
class RootTest : public ScratchTest {
protected:
    // Null until SetUp opens it, and TearDown relies on that to tell whether there is an anchor to
    // close.
    xroot *root = nullptr;

    void SetUp() override
    {
        // The base set-up has to come first, because P() builds paths below the scratch directory.
        // "out" must likewise exist before the secret file is written into it.
        ScratchTest::SetUp();
        ASSERT_EQ(mkdir(P("in").c_str(), 0777), 0);
        ASSERT_EQ(mkdir(P("out").c_str(), 0777), 0);
        Write("out/secret", "outside");
        root = tuzRootOpen(P("in").c_str());
        ASSERT_NE(root, nullptr);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the anchor may still be
        // null here, and closing null would add a second failure.
        if (root) {
            EXPECT_TRUE(tuzRootClose(root));
        }
        ScratchTest::TearDown();
    }
    // Uses plain mkdir instead of the root calls, so the preparation does not depend on the code
    // under test. A failed ASSERT leaves only this helper, and the calling test goes on.
    void Dir(const std::string &name) { ASSERT_EQ(mkdir(P("in/" + name).c_str(), 0777), 0); }
    // The target is stored exactly as given, with no "in/" in front. A relative target therefore
    // counts from the directory holding the link: "../other" in "sub/lnk" means in/other.
    void Link(const std::string &target, const std::string &name)
    {
        ASSERT_EQ(symlink(target.c_str(), P("in/" + name).c_str()), 0);
    }
    // Returns the content, or "<error: message>" when the open fails, so one string comparison
    // covers both outcomes. On failure the error stays pending, and the caller has to check or
    // clear it. A single read of at most 256 bytes is made, so test files must stay shorter than
    // that.
    std::string ReadVia(const char *path)
    {
        xfile *f = tuzRootFileOpen(root, path, nullptr);
        if (!f)
            return "<error: " + std::string(tuzErrorMessage(tuzGetError())) + ">";
        char buf[256];
        size_t n = 0;
        EXPECT_TRUE(tuzRead(f, buf, sizeof buf, &n));
        EXPECT_TRUE(tuzClose(f));
        return std::string(buf, n);
    }
    // Names in the outside directory: nothing may ever appear there.
    std::set<std::string> Outside() const
    {
        // ls -A lists hidden names too but leaves out "." and "..", so a stray dot file would also
        // be noticed. The set makes the comparison independent of listing order.
        std::set<std::string> names;
        std::string line, all = Shell("ls -A '" + P("out") + "'");
        for (std::istringstream in(all); std::getline(in, line);)
            names.insert(line);
        return names;
    }
};

// One refused path with the error it must produce. The domain is not a column because each row
// expects "tuz.root".
struct Refusal {
    const char *path;
    xerrkind kind;
    int32_t code;
    const char *operation;
    const char *message;
};

const char kAbsolute[] = "an absolute path cannot be used inside a root";
const char kVolume[] = "a volume path cannot be used inside a root";
const char kAbove[] = "the path escapes above the root directory";
const char kReserved[] = "the Windows root path contains a reserved name";
const char kInvalid[] = "the Windows root path contains an invalid character";

TEST_F(RootTest, SplitterRefusesBeforeAnySystemCall)
{
    // Rows differ in small ways that matter: "C:x" has one letter before the colon and is a
    // volume, while "xa:b" has two and is an invalid character. Reserved names match in either
    // case and with an extension, as in "a/Nul.txt". "a/../../x" goes one level down, back to the
    // root, then above it, and is reported as an escape although no "a" exists on disk.
    const Refusal table[] = {
        {"/etc/passwd", XERR_PERMISSION, XROOT_ERROR_ESCAPE, "resolve", kAbsolute},
        {"\\x", XERR_PERMISSION, XROOT_ERROR_ESCAPE, "resolve", kAbsolute},
        {"C:x", XERR_PERMISSION, XROOT_ERROR_ESCAPE, "resolve", kVolume},
        {"z:\\x", XERR_PERMISSION, XROOT_ERROR_ESCAPE, "resolve", kVolume},
        {"con", XERR_ARGUMENT, XROOT_ERROR_RESOLVE, "resolve", kReserved},
        {"a/Nul.txt", XERR_ARGUMENT, XROOT_ERROR_RESOLVE, "resolve", kReserved},
        {"COM1", XERR_ARGUMENT, XROOT_ERROR_RESOLVE, "resolve", kReserved},
        {"lpt9.log", XERR_ARGUMENT, XROOT_ERROR_RESOLVE, "resolve", kReserved},
        {"com\xc2\xb9", XERR_ARGUMENT, XROOT_ERROR_RESOLVE, "resolve", kReserved},
        {"conout$.x", XERR_ARGUMENT, XROOT_ERROR_RESOLVE, "resolve", kReserved},
        {"trailing ", XERR_ARGUMENT, XROOT_ERROR_RESOLVE, "resolve", kReserved},
        {"dot./x", XERR_ARGUMENT, XROOT_ERROR_RESOLVE, "resolve", kReserved},
        {"xa:b", XERR_ARGUMENT, XROOT_ERROR_RESOLVE, "resolve", kInvalid},
        {"what?", XERR_ARGUMENT, XROOT_ERROR_RESOLVE, "resolve", kInvalid},
        {"tab\there", XERR_ARGUMENT, XROOT_ERROR_RESOLVE, "resolve", kInvalid},
        {"q\"uote", XERR_ARGUMENT, XROOT_ERROR_RESOLVE, "resolve", kInvalid},
        {"bad\xff", XERR_ARGUMENT, XROOT_ERROR_RESOLVE, "resolve", "the Windows root path is not valid UTF-8"},
        {"../x", XERR_PERMISSION, XROOT_ERROR_ESCAPE, "resolve", kAbove},
        {"a/../../x", XERR_PERMISSION, XROOT_ERROR_ESCAPE, "resolve", kAbove},
        {"a\\..\\..\\x", XERR_PERMISSION, XROOT_ERROR_ESCAPE, "resolve", kAbove},
    };
    for (const Refusal &r : table) {
        SCOPED_TRACE(r.path);
        // The creating operations prove "before anything changes": the escape
        // targets would otherwise land in the outside directory or next to it.
        EXPECT_FALSE(tuzRootDirCreate(root, r.path, 0777));
        expectError({r.kind, "tuz.root", r.code, r.operation, r.message});
        // The second creating route must give the very same error as the directory call, which
        // shows that the refusal depends on the path and not on the operation.
        xfileoptions o{XFILE_WRITE | XFILE_CREATE, 0666, XFILE_SHARE_ALL};
        EXPECT_EQ(tuzRootFileOpen(root, r.path, &o), nullptr);
        expectError({r.kind, "tuz.root", r.code, r.operation, r.message});
    }
    // The three listings cover the places where a refused path could have left something: the
    // outside directory, the root itself, and the scratch directory, where "../x" would have put
    // an "x" next to "in".
    EXPECT_EQ(Outside(), std::set<std::string>{"secret"});
    EXPECT_EQ(Shell("ls -A '" + P("in") + "'"), "");
    EXPECT_EQ(Shell("ls -A '" + dir + "'"), "in\nout");
    // COM0, console and names that only look special are ordinary.
    for (const char *name : {"COM0", "console", "aux_", "lpt10", "nul.", "x.con"}) {
        SCOPED_TRACE(name);
        bool made = tuzRootDirCreate(root, name, 0777);
        // Of the names in this list "nul." is the exception: it is still refused as reserved, as
        // "dot./x" was for its trailing dot. The others merely resemble reserved names and must
        // really be created.
        if (std::string(name) == "nul.") {
            EXPECT_FALSE(made);
            expectError({XERR_ARGUMENT, "tuz.root", XROOT_ERROR_RESOLVE, "resolve", kReserved});
        } else {
            EXPECT_TRUE(made);
            EXPECT_TRUE(Exists(std::string("in/") + name));
        }
    }
}

TEST_F(RootTest, DotsAndSeparatorsNormalise)
{
    // Both directories exist, so paths such as "a/../b/f" can step into "a" and back out before
    // reaching in/b/f. Backslashes and doubled slashes count as ordinary separators.
    Dir("a");
    Dir("b");
    Write("in/b/f", "bee");
    for (const char *path : {"a/../b/f", "./b//f", "b\\f", "a/./../b/./f", "a/../a/../b/f"})
        EXPECT_EQ(ReadVia(path), "bee") << path;
    xfileinfo info;
    ASSERT_TRUE(tuzRootStat(root, ".", false, &info));
    EXPECT_EQ(info.Type, XFILE_TYPE_DIRECTORY);
    ASSERT_TRUE(tuzRootStat(root, "a/..", false, &info));
    EXPECT_EQ(info.Type, XFILE_TYPE_DIRECTORY);
    struct stat sb;
    ASSERT_EQ(stat(P("in").c_str(), &sb), 0);
    // info now holds the result for "a/..", so the inode comparison shows that stepping down and
    // up again ends at the anchor itself and not at some other directory.
    EXPECT_EQ(info.Identity, sb.st_ino);
}

TEST_F(RootTest, LinksExpandInsideTheRootOnly)
{
    Dir("sub");
    Dir("other");
    Write("in/other/file", "other file");
    // The target is resolved from the directory of the link: sub/lnk becomes sub/../other, which
    // is in/other, and the remaining "file" is then looked up there. The ".." is allowed because
    // it does not go above the root.
    Link("../other", "sub/lnk");
    EXPECT_EQ(ReadVia("sub/lnk/file"), "other file");
    Link("other/file", "direct");
    EXPECT_EQ(ReadVia("direct"), "other file");

    // Every link target that leaves the anchor is refused with its message,
    // whatever the operation, and nothing is created outside.
    Link("../out", "up");
    // Enters sub, returns to the root with the first "..", and leaves it with the second. A check
    // that looked only at the start of the target would miss this one.
    Link("sub/../../out", "up2");
    Link(P("out"), "abs");
    Link("C:\\out", "vol");
    // Has no operation column, and the check below passes nullptr in that place. The link texts
    // have their own messages for absolute and volume targets, distinct from those for a path
    // given by the caller.
    struct Case {
        const char *path;
        xerrkind kind;
        int32_t code;
        const char *message;
    } table[] = {
        {"up/secret", XERR_PERMISSION, XROOT_ERROR_ESCAPE, kAbove},
        {"up2/secret", XERR_PERMISSION, XROOT_ERROR_ESCAPE, kAbove},
        {"abs/secret", XERR_PERMISSION, XROOT_ERROR_ESCAPE, "an absolute link target escapes the root"},
        {"abs", XERR_PERMISSION, XROOT_ERROR_ESCAPE, "an absolute link target escapes the root"},
        {"vol/secret", XERR_PERMISSION, XROOT_ERROR_ESCAPE, "a volume link target escapes the root"},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(c.path);
        // The failed open leaves its error pending, which the next line then examines before it is
        // cleared.
        EXPECT_EQ(ReadVia(c.path), std::string("<error: ") + c.message + ">");
        checkError({c.kind, "tuz.root", c.code, nullptr, c.message});
        tuzClearError();
        // Adds "/x" so that the link is crossed as a directory. Creation and truncation are both
        // requested, so an escape would alter the outside directory, which is listed after the
        // loop.
        xfileoptions o{XFILE_WRITE | XFILE_CREATE | XFILE_TRUNCATE, 0666, XFILE_SHARE_ALL};
        EXPECT_EQ(tuzRootFileOpen(root, (std::string(c.path) + "/x").c_str(), &o), nullptr);
        tuzClearError();
        EXPECT_FALSE(tuzRootDirCreate(root, (std::string(c.path) + "/new").c_str(), 0777));
        tuzClearError();
        // Removing a path whose last part is a link removes the link itself, so "abs" would
        // succeed. That path has three characters, which makes c.path[3] the terminating zero and
        // selects "abs/secret" instead. The other rows are longer and are used as they are.
        EXPECT_FALSE(tuzRootRemove(root, c.path[3] ? c.path : "abs/secret"));
        tuzClearError();
    }
    // A dangling final link whose target is outside: creating through it is
    // refused instead of creating the target.
    Link("../out/created", "dangling");
    xfileoptions o{XFILE_WRITE | XFILE_CREATE, 0666, XFILE_SHARE_ALL};
    EXPECT_EQ(tuzRootFileOpen(root, "dangling", &o), nullptr);
    expectError({XERR_PERMISSION, "tuz.root", XROOT_ERROR_ESCAPE, "resolve", kAbove});
    // Checked once after all attempts: a file or directory created through one of the links would
    // appear here as an extra name, and a truncation would change the text read next.
    EXPECT_EQ(Outside(), std::set<std::string>{"secret"});
    EXPECT_EQ(Read("out/secret"), "outside");
}

TEST_F(RootTest, LinkAndStepLimits)
{
    Write("in/target", "end");
    // l1 -> l2 -> ... -> l8 -> target: eight links resolve, a ninth fails.
    for (int i = 1; i <= 9; i++)
        Link(i == 9 ? "target" : "l" + std::to_string(i + 1), "l" + std::to_string(i));
    // The loop makes l1 to l9, with l9 pointing at target. Starting from l2 expands l2 to l9,
    // which is eight links and still allowed.
    EXPECT_EQ(ReadVia("l2"), "end");
    // Starting one link earlier expands nine, l1 to l9, and meets the limit. The message is
    // compared here, and the pending error is then checked in full.
    EXPECT_EQ(ReadVia("l1"), "<error: the root path contains too many links>");
    expectError({XERR_RANGE, "tuz.root", XROOT_ERROR_LIMIT, "resolve-link", "the root path contains too many links"});
    // A link loop ends at the same limit.
    Link("loopB", "loopA");
    Link("loopA", "loopB");
    EXPECT_EQ(ReadVia("loopA"), "<error: the root path contains too many links>");
    tuzClearError();

    // "a" has to exist so that each "a/../" pair can be walked. The path stays inside the root
    // throughout, which leaves the number of steps as the reason for refusal.
    Dir("a");
    std::string pairs;
    for (int i = 0; i < 300; i++)
        pairs += "a/../";
    // 300 pairs are 600 steps before "made" is even reached. Together with the 127 pairs below,
    // this brackets the step limit without fixing its exact value.
    EXPECT_FALSE(tuzRootDirCreate(root, (pairs + "made").c_str(), 0777));
    expectError({XERR_RANGE, "tuz.root", XROOT_ERROR_LIMIT, "resolve",
                 "the root path requires too many resolution steps"});
    // Exceeding the budget must not leave the final directory behind.
    EXPECT_FALSE(Exists("in/made"));
    // 127 pairs take 254 steps: within the budget.
    pairs.clear();
    for (int i = 0; i < 127; i++)
        pairs += "a/../";
    EXPECT_TRUE(tuzRootDirCreate(root, (pairs + "made").c_str(), 0777));
    EXPECT_TRUE(Exists("in/made"));
}

TEST_F(RootTest, OpenAndAnchorObjects)
{
    // Written beside "in", not inside it, because tuzRootOpen takes an ordinary path that is not
    // confined by an anchor.
    Write("file", "x");
    EXPECT_EQ(tuzRootOpen(P("file").c_str()), nullptr);
    expectError({XERR_TYPE, "tuz.root", XROOT_ERROR_OPEN, "open", "the root path is not a directory"});
    EXPECT_EQ(tuzRootOpen(P("missing").c_str()), nullptr);
    checkError({XERR_NOT_FOUND, "tuz.root", XROOT_ERROR_OPEN, "open", "failed to open the root directory"});
    // Takes a system number and the host errno it belongs to. The 2 paired with ENOENT is the same
    // value that tuzNtStatusToWin32 gives for a missing file further below.
    ExpectSystem(2, ENOENT);
    tuzClearError();
    EXPECT_EQ(tuzRootOpen(""), nullptr);
    expectArgument();
    EXPECT_STREQ(tuzRootPath(root), P("in").c_str());
    EXPECT_GE(tuzRootNative(root), 0);
    // A null root yields -1, which cannot be mistaken for a real descriptor since those are zero
    // or above, and also sets an argument error.
    EXPECT_EQ(tuzRootNative(nullptr), -1);
    expectArgument();
    EXPECT_FALSE(tuzRootClose(nullptr));
    expectArgument();

    Dir("sub");
    Write("in/sub/f", "nested");
    Link("sub", "alias");
    for (const char *path : {"sub", "alias", "sub/.", "."}) {
        SCOPED_TRACE(path);
        xroot *inner = tuzRootOpenIn(root, path);
        ASSERT_NE(inner, nullptr);
        // The inner anchor reports the path by which it was reached: "alias" stays in/alias
        // although it leads to in/sub, "sub/." loses its dot, and "." gives the path of the outer
        // root.
        std::string shown = std::string(path) == "." ? P("in") : std::string(path) == "alias" ? P("in/alias") : P("in/sub");
        EXPECT_EQ(tuzRootPath(inner), shown);
        xfileinfo info;
        // For "." the inner root is "in" itself, so the file is at "sub/f". For the other three it
        // is at "f", which also shows that "alias" really led into sub.
        EXPECT_TRUE(tuzRootStat(inner, std::string(path) == "." ? "sub/f" : "f", false, &info));
        // The inner anchor is its own boundary.
        EXPECT_FALSE(tuzRootStat(inner, "../in", false, &info));
        // For the inner root opened on ".", "../in" names an existing directory, the anchor
        // itself, and is refused all the same because the path passes above the anchor on its way.
        expectError({XERR_PERMISSION, "tuz.root", XROOT_ERROR_ESCAPE, "resolve", kAbove});
        EXPECT_TRUE(tuzRootClose(inner));
    }
    EXPECT_EQ(tuzRootOpenIn(root, "sub/f"), nullptr);
    checkError({XERR_NOT_FOUND, "tuz.root", XROOT_ERROR_RESOLVE, "resolve", "failed to open a root path directory"});
    // sub/f exists but is a regular file. Opening it as a directory gives ENOTDIR, which is
    // reported with the not-found kind and number 3, not as a type error.
    ExpectSystem(3, ENOTDIR);
    tuzClearError();
    EXPECT_EQ(tuzRootOpenIn(nullptr, "sub"), nullptr);
    expectArgument();
}

TEST_F(RootTest, FileOpenFollowsPolicyAndFlags)
{
    // A mode without any permission for others, so that the stat below can tell that the requested
    // mode reached the file and was not replaced by a default.
    xfileoptions create{XFILE_WRITE | XFILE_CREATE, 0640, XFILE_SHARE_ALL};
    xfile *f = tuzRootFileOpen(root, "new", &create);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tuzFileFlags(f), create.Flags);
    size_t n;
    EXPECT_TRUE(tuzWrite(f, "hello", 5, &n));
    EXPECT_TRUE(tuzClose(f));
    EXPECT_EQ(Read("in/new"), "hello");
    struct stat sb;
    ASSERT_EQ(stat(P("in/new").c_str(), &sb), 0);
    // The process umask still applies: 0640 stays 0640 under a umask of 022 but becomes 0600 under
    // 077.
    EXPECT_EQ(sb.st_mode & 0777, 0640u & ~Umask());

    xfileoptions exclusive{XFILE_WRITE | XFILE_CREATE | XFILE_EXCLUSIVE, 0666, XFILE_SHARE_ALL};
    EXPECT_EQ(tuzRootFileOpen(root, "new", &exclusive), nullptr);
    checkError({XERR_EXISTS, "tuz.root", XROOT_ERROR_FILE, "open-file", "failed to open the root-relative file"});
    tuzClearError();

    // Append goes to the end whatever the position; the handle keeps locks.
    xfileoptions append{XFILE_WRITE | XFILE_APPEND, 0666, XFILE_SHARE_ALL};
    f = tuzRootFileOpen(root, "new", &append);
    ASSERT_NE(f, nullptr);
    // Moves to the start before writing. If the write honoured the position, the file would read
    // "!ello" instead of "hello!".
    EXPECT_TRUE(tuzSeek(f, 0, XSEEK_START, nullptr));
    EXPECT_TRUE(tuzWrite(f, "!", 1, &n));
    EXPECT_TRUE(tuzFileLock(f, XFILE_LOCK_EXCLUSIVE, false));
    EXPECT_TRUE(tuzClose(f));
    EXPECT_EQ(Read("in/new"), "hello!");

    // A trailing separator asks for a directory, so it is refused even though "new" exists as a
    // file.
    EXPECT_EQ(tuzRootFileOpen(root, "new/", nullptr), nullptr);
    expectError({XERR_TYPE, "tuz.root", XROOT_ERROR_FILE, "open-file", "a file path cannot end with a directory separator"});
    EXPECT_EQ(tuzRootFileOpen(root, ".", nullptr), nullptr);
    expectError({XERR_TYPE, "tuz.root", XROOT_ERROR_FILE, "open-file", "the root-relative path is a directory"});
    Dir("d");
    // A named directory fails in the opening step with a permission error, unlike ".", which is
    // recognised as the root beforehand and gives a type error.
    EXPECT_EQ(tuzRootFileOpen(root, "d", nullptr), nullptr);
    checkError({XERR_PERMISSION, "tuz.root", XROOT_ERROR_FILE, "open-file", "failed to open the root-relative file"});
    tuzClearError();

    Link("new", "lnk");
    EXPECT_EQ(ReadVia("lnk"), "hello!");
    // With NOFOLLOW the final link is not expanded although its target lies inside the root. The
    // ELOOP of the system surfaces as number 1921 with the I/O kind.
    xfileoptions nofollow{XFILE_READ | XFILE_NOFOLLOW, 0666, XFILE_SHARE_ALL};
    EXPECT_EQ(tuzRootFileOpen(root, "lnk", &nofollow), nullptr);
    checkError({XERR_IO, "tuz.root", XROOT_ERROR_FILE, "open-file", "failed to open the root-relative file"});
    ExpectSystem(1921, ELOOP);
    tuzClearError();
    // An exclusive create never follows: the existing link is the name.
    EXPECT_EQ(tuzRootFileOpen(root, "lnk", &exclusive), nullptr);
    checkError({XERR_EXISTS, "tuz.root", XROOT_ERROR_FILE});
    tuzClearError();
    // CREATE through a link inside the root creates the link's target.
    Link("made-by-link", "pending");
    // made-by-link does not exist yet, so the open has to expand "pending" first and then create
    // the name it points to.
    f = tuzRootFileOpen(root, "pending", &create);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(tuzClose(f));
    EXPECT_TRUE(Exists("in/made-by-link"));

    // Regular files only: a FIFO is refused without blocking.
    ASSERT_EQ(mkfifo(P("in/fifo").c_str(), 0666), 0);
    xfileoptions read{XFILE_READ, 0666, XFILE_SHARE_ALL};
    EXPECT_EQ(tuzRootFileOpenWith(root, "fifo", &read, XROOT_RESOLVE_REGULAR | XROOT_RESOLVE_EXACT), nullptr);
    expectError({XERR_TYPE, "tuz.root", XROOT_ERROR_FILE, "open-file", "the root policy only permits regular files"});
    // 8 is not an accepted policy value, so the call is refused as an argument error although
    // "new" could be opened.
    EXPECT_EQ(tuzRootFileOpenWith(root, "new", &read, 8), nullptr);
    expectArgument();
    // Creating requires write access: READ with CREATE is rejected as a bad combination of flags.
    xfileoptions bad{XFILE_READ | XFILE_CREATE, 0666, XFILE_SHARE_ALL};
    EXPECT_EQ(tuzRootFileOpen(root, "x", &bad), nullptr);
    expectArgument();
}

TEST_F(RootTest, StatDescribesOrFollowsTheFinalLink)
{
    Write("in/f", "12345");
    Link("f", "lnk");
    xfileinfo info;
    // With follow set to false the link itself is described. With true the answer is about "f",
    // whose five bytes give the size checked below.
    ASSERT_TRUE(tuzRootStat(root, "lnk", false, &info));
    EXPECT_EQ(info.Type, XFILE_TYPE_LINK);
    ASSERT_TRUE(tuzRootStat(root, "lnk", true, &info));
    EXPECT_EQ(info.Type, XFILE_TYPE_FILE);
    EXPECT_EQ(info.Size, 5u);
    // The separator demands a directory, and "f" is a regular file, so the call fails instead of
    // ignoring the extra character.
    EXPECT_FALSE(tuzRootStat(root, "f/", false, &info));
    expectError({XERR_TYPE, "tuz.root", XROOT_ERROR_STAT, "stat", "a path ending with a separator is not a directory"});
    EXPECT_FALSE(tuzRootStat(root, "nothing", false, &info));
    checkError({XERR_NOT_FOUND, "tuz.root", XROOT_ERROR_STAT, "stat", "failed to open root-relative metadata"});
    ExpectSystem(2, ENOENT);
    tuzClearError();
    EXPECT_FALSE(tuzRootStat(root, "f", false, nullptr));
    expectArgument();
    // Without link expansion a final link is refused, never described.
    EXPECT_FALSE(tuzRootStatWith(root, "lnk", false, &info, XROOT_RESOLVE_EXACT));
    // The refusal comes even though follow is false, so a caller using the exact policy cannot use
    // this call to find out that a name is a link.
    expectError({XERR_PERMISSION, "tuz.root", XROOT_ERROR_ESCAPE, "resolve-link", "the root policy rejects symbolic links"});
}

TEST_F(RootTest, DirectoriesListCreateAndRemove)
{
    EXPECT_TRUE(tuzRootDirCreate(root, "d", 0750));
    struct stat sb;
    ASSERT_EQ(stat(P("in/d").c_str(), &sb), 0);
    // As with files, the umask is taken off the requested mode, so the expected value is computed
    // from it and not written as a constant.
    EXPECT_EQ(sb.st_mode & 0777, 0750u & ~Umask());
    EXPECT_FALSE(tuzRootDirCreate(root, "d", 0777));
    checkError({XERR_EXISTS, "tuz.root", XROOT_ERROR_CREATE, "create-dir", "failed to create the root-relative directory"});
    ExpectSystem(183, EEXIST);
    tuzClearError();
    // 4096 is 010000 in octal, one above 07777, the largest value that permission bits can form.
    EXPECT_FALSE(tuzRootDirCreate(root, "e", 4096));
    expectArgument();
    Write("in/d/one", "1");
    Write("in/d/two", "22");
    Link("two", "d/lnk");

    // The three flag sets must list the same three names. The size of "two" is expected even with
    // no flags, so the entry information is filled in without XDIR_STAT as well.
    for (uint32_t flags : {0u, XDIR_STAT, XDIR_STAT | XDIR_FOLLOW_LINKS}) {
        xdir *d = tuzRootDirOpen(root, "d", flags);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::string(tuzDirPath(d)), P("in") + "/d");
        std::map<std::string, xfileinfo> seen;
        xdirentry e;
        while (tuzDirNext(d, &e) == XDIR_NEXT_ITEM) {
            EXPECT_EQ(e.Flags, XDIR_ENTRY_UTF8);
            // The name comes with a length, which is used here. The map holds its own copies, so
            // reusing the entry for the next item does no harm.
            seen[std::string(e.Name.Data, e.Name.Size)] = e.Info;
        }
        EXPECT_TRUE(tuzDirClose(d));
        ASSERT_EQ(seen.size(), 3u);  // never "." or ".."
        EXPECT_EQ(seen["two"].Size, 2u);
        // Only XDIR_FOLLOW_LINKS changes how the link is reported: as the file it leads to instead
        // of as a link.
        EXPECT_EQ(seen["lnk"].Type, (flags & XDIR_FOLLOW_LINKS) ? XFILE_TYPE_FILE : XFILE_TYPE_LINK);
    }
    xdir *self = tuzRootDirOpen(root, ".", 0);
    ASSERT_NE(self, nullptr);
    xdirentry e;
    // "d" is the only object in the root at this point, so the first entry must be it. An extra
    // object created earlier in this test would make the order uncertain.
    ASSERT_EQ(tuzDirNext(self, &e), XDIR_NEXT_ITEM);
    EXPECT_STREQ(e.Name.Data, "d");
    EXPECT_TRUE(tuzDirClose(self));
    EXPECT_EQ(tuzRootDirOpen(root, "d", XDIR_INCLUDE_DOTS), nullptr);
    expectArgument();
    EXPECT_EQ(tuzRootDirFromHandle(-1, "x", 0), nullptr);
    expectArgument();

    // The directory still has three entries. Removal is not recursive, so they have to go one by
    // one before the directory can.
    EXPECT_FALSE(tuzRootRemove(root, "d"));
    checkError({XERR_IO, "tuz.root", XROOT_ERROR_REMOVE, "remove", "failed to remove the root-relative object"});
    ExpectSystem(145, ENOTEMPTY);
    tuzClearError();
    // A link is removed itself, its target stays.
    EXPECT_TRUE(tuzRootRemove(root, "d/lnk"));
    EXPECT_FALSE(Exists("in/d/lnk"));
    EXPECT_EQ(Read("in/d/two"), "22");
    // The separator asks for a directory named "one". The call fails with the not-found kind and
    // the file stays, which the successful removal without the separator then proves.
    EXPECT_FALSE(tuzRootRemove(root, "d/one/"));
    checkError({XERR_NOT_FOUND, "tuz.root", XROOT_ERROR_REMOVE});
    tuzClearError();
    EXPECT_TRUE(tuzRootRemove(root, "d/one"));
    EXPECT_TRUE(tuzRootRemove(root, "d/two"));
    // A trailing separator is accepted here because "d" is a directory, and empty by now.
    EXPECT_TRUE(tuzRootRemove(root, "d/"));
    EXPECT_FALSE(Exists("in/d"));
    Dir("a");
    // The three spellings all reduce to the root itself. They are refused as an escape, since the
    // entry to delete would lie in the parent directory.
    for (const char *self : {".", "a/..", "./"}) {
        EXPECT_FALSE(tuzRootRemove(root, self));
        expectError({XERR_PERMISSION, "tuz.root", XROOT_ERROR_ESCAPE, "remove", "the root directory itself cannot be removed"});
    }
}

TEST_F(RootTest, LinksRenamesFifosAndModes)
{
    Write("in/f", "data");
    Dir("d");
    // Link creation stores the text unchanged; reading gives it back.
    EXPECT_TRUE(tuzRootLinkCreate(root, "../f", "d/l", false));
    EXPECT_EQ(Shell("readlink '" + P("in/d/l") + "'"), "../f");
    EXPECT_EQ(Take(tuzRootLinkRead(root, "d/l")), "../f");
    EXPECT_EQ(ReadVia("d/l"), "data");
    EXPECT_FALSE(tuzRootLinkCreate(root, "x", "d/l", false));
    checkError({XERR_EXISTS, "tuz.root", XROOT_ERROR_LINK, "create-link"});
    tuzClearError();
    // "d/" ends in a separator and "." is the root, so neither provides a name for a new link.
    for (const char *bad : {"d/", "."}) {
        EXPECT_FALSE(tuzRootLinkCreate(root, "x", bad, false));
        expectError({XERR_ARGUMENT, "tuz.root", XROOT_ERROR_LINK, "create-link", "a link path must name a new root-relative object"});
    }
    EXPECT_EQ(tuzRootLinkRead(root, "f"), nullptr);
    checkError({XERR_TYPE, "tuz.root", XROOT_ERROR_LINK, "read-link", "failed to read the root-relative reparse link"});
    tuzClearError();
    EXPECT_EQ(tuzRootLinkRead(root, "d/l/"), nullptr);
    expectError({XERR_TYPE, "tuz.root", XROOT_ERROR_LINK, "read-link", "a link path cannot end with a directory separator"});

    // Hard links share the inode; directories and links are no sources.
    EXPECT_TRUE(tuzRootLinkHard(root, "f", "d/hard"));
    struct stat a, b;
    ASSERT_EQ(stat(P("in/f").c_str(), &a), 0);
    ASSERT_EQ(stat(P("in/d/hard").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    // d/l leads to a regular file and is still refused, which shows that the source is judged as
    // the link it is and is not followed.
    for (const char *source : {"d", "d/l"}) {
        EXPECT_FALSE(tuzRootLinkHard(root, source, "h2"));
        expectError({XERR_TYPE, "tuz.root", XROOT_ERROR_LINK, "hard-link", "a hard-link source must be a regular file"});
    }
    EXPECT_FALSE(tuzRootLinkHard(root, "f", "d/hard"));
    checkError({XERR_EXISTS, "tuz.root", XROOT_ERROR_LINK, "hard-link", "failed to create the root-relative hard link"});
    tuzClearError();
    EXPECT_FALSE(tuzRootLinkHard(root, "f", "d/"));
    expectError({XERR_ARGUMENT, "tuz.root", XROOT_ERROR_LINK, "hard-link", "a hard-link path must name a new file"});

    // Rename without replace refuses an existing target and changes nothing.
    Write("in/g", "gee");
    EXPECT_FALSE(tuzRootFileRename(root, "g", "f", false));
    checkError({XERR_EXISTS, "tuz.root", XROOT_ERROR_RENAME, "rename", "failed to rename the root-relative file"});
    tuzClearError();
    EXPECT_EQ(Read("in/f"), "data");
    EXPECT_EQ(Read("in/g"), "gee");
    // With replace set, the existing "f" gives way to "g": the content moves over and the old name
    // disappears.
    EXPECT_TRUE(tuzRootFileRename(root, "g", "f", true));
    EXPECT_EQ(Read("in/f"), "gee");
    EXPECT_FALSE(Exists("in/g"));
    EXPECT_TRUE(tuzRootFileRename(root, "f", "d/moved", false));
    EXPECT_EQ(Read("in/d/moved"), "gee");
    // By now "f" has moved away, so d/l points to nothing. The type error therefore comes from the
    // link itself and not from its target.
    EXPECT_FALSE(tuzRootFileRename(root, "d/l", "x", false));
    expectError({XERR_TYPE, "tuz.root", XROOT_ERROR_RENAME, "rename", "the source must be a regular file"});
    EXPECT_FALSE(tuzRootFileRename(root, "d/moved", "d/", false));
    expectError({XERR_ARGUMENT, "tuz.root", XROOT_ERROR_RENAME, "rename", "the target must name a file"});
    EXPECT_FALSE(tuzRootFileRename(root, ".", "x", false));
    expectError({XERR_ARGUMENT, "tuz.root", XROOT_ERROR_RENAME, "rename", "the source must name a file"});
    // A rename target escaping the root fails before anything moves.
    EXPECT_FALSE(tuzRootFileRename(root, "d/moved", "../out/stolen", false));
    expectError({XERR_PERMISSION, "tuz.root", XROOT_ERROR_ESCAPE, "resolve", kAbove});
    EXPECT_EQ(Read("in/d/moved"), "gee");

    EXPECT_TRUE(tuzRootFifoCreate(root, "d/fifo", 0600));
    struct stat sb;
    // lstat looks at the object itself without following links, so the type test applies to
    // exactly what was created.
    ASSERT_EQ(lstat(P("in/d/fifo").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISFIFO(sb.st_mode));
    EXPECT_FALSE(tuzRootFifoCreate(root, "d/", 0600));
    expectError({XERR_ARGUMENT, "tuz.root", XROOT_ERROR_CREATE, "create-fifo", "a FIFO path must name a new root-relative object"});
    EXPECT_FALSE(tuzRootFifoCreate(root, "x", 010000));
    expectArgument();

    // Unlike creation, setting a mode ignores the umask: 0604 must arrive bit for bit, and the
    // comparison covers all bits up to 07777.
    EXPECT_TRUE(tuzRootSetMode(root, "d/moved", false, 0604));
    ASSERT_EQ(stat(P("in/d/moved").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0604u);
    ASSERT_EQ(symlink("moved", P("in/d/ml").c_str()), 0);
    // With follow set, the link is expanded and the mode of d/moved changes. Without it, the call
    // would have to change the link itself, which is reported as unsupported.
    EXPECT_TRUE(tuzRootSetMode(root, "d/ml", true, 0640));
    ASSERT_EQ(stat(P("in/d/moved").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    EXPECT_FALSE(tuzRootSetMode(root, "d/ml", false, 0600));
    checkError({XERR_UNSUPPORTED, "tuz.root", XROOT_ERROR_STAT, "set-mode"});
    tuzClearError();
    EXPECT_FALSE(tuzRootSetMode(root, "d/moved/", false, 0600));
    expectError({XERR_TYPE, "tuz.root", XROOT_ERROR_STAT, "set-mode", "a path ending with a separator is not a directory"});
    // A link to the outside is refused, the outside file keeps its mode.
    ASSERT_EQ(chmod(P("out/secret").c_str(), 0644), 0);
    // From in/d the first ".." reaches the root and the second would leave it, so the expansion is
    // refused before the mode of the secret file is touched.
    ASSERT_EQ(symlink("../../out/secret", P("in/d/esc").c_str()), 0);
    EXPECT_FALSE(tuzRootSetMode(root, "d/esc", true, 0777));
    expectError({XERR_PERMISSION, "tuz.root", XROOT_ERROR_ESCAPE, "resolve", kAbove});
    ASSERT_EQ(stat(P("out/secret").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0644u);
    // The resolver's failure comes first when the parent is missing.
    EXPECT_FALSE(tuzRootFifoCreate(root, "nodir/x", 0600));
    // The code and operation are those of the path resolution, not of the FIFO creation, because
    // the last component is not reached.
    checkError({XERR_NOT_FOUND, "tuz.root", XROOT_ERROR_RESOLVE, "resolve", "failed to open a root path directory"});
    tuzClearError();
}

TEST_F(RootTest, HandleRelativeCallsForHosts)
{
    Write("in/f", "abc");
    Link("f", "l");
    // The descriptor is borrowed from the root: it is not closed in this test, as TearDown closes
    // the root. Each handle received in h belongs to the test and is closed by it.
    intptr_t dir = tuzRootNative(root);
    intptr_t h;
    int32_t status;
    // The return value and the status say different things. False means bad arguments, while true
    // means that the open was attempted and the status holds its result, which may be a failure.
    ASSERT_TRUE(tuzRootNtOpen(dir, "f", XROOT_ACCESS_READ, 7, XROOT_OPEN, XROOT_OPTION_NON_DIRECTORY,
                              XROOT_ATTRIBUTE_DONT_REPARSE, true, &h, &status));
    EXPECT_EQ(status, 0);
    char buf[4];
    // The buffer has room for four bytes, so a result of 3 shows that the whole file was read and
    // ended there.
    EXPECT_EQ(read(int(h), buf, sizeof buf), 3);
    close(int(h));
    ASSERT_TRUE(tuzRootNtOpen(dir, "l", XROOT_ACCESS_READ, 7, XROOT_OPEN, 0, XROOT_ATTRIBUTE_DONT_REPARSE, true, &h,
                              &status));
    EXPECT_EQ(status, XROOT_STATUS_REPARSE);
    // A link met under DONT_REPARSE yields a status of its own and no handle, so there is nothing
    // to close.
    EXPECT_EQ(h, -1);
    EXPECT_EQ(tuzNtStatusToWin32(status), 1921u);
    ASSERT_TRUE(tuzRootNtOpen(dir, "missing", XROOT_ACCESS_READ, 7, XROOT_OPEN, 0, 0, true, &h, &status));
    EXPECT_LT(status, 0);
    EXPECT_EQ(tuzNtStatusToWin32(status), 2u);
    ASSERT_TRUE(tuzRootNtOpen(dir, "f", XROOT_ACCESS_WRITE, 7, XROOT_CREATE, 0, 0, true, &h, &status));
    // An existing name gives 80 here, whereas tuzRootDirCreate reports 183 for the same situation.
    // Code that compares these numbers has to know which call they came from.
    EXPECT_EQ(tuzNtStatusToWin32(status), 80u);
    // Creates the directory and hands back an open handle to it in one call. The walks further
    // down need "sub" to exist.
    ASSERT_TRUE(tuzRootNtOpen(dir, "sub", XROOT_ACCESS_READ, 7, XROOT_CREATE, XROOT_OPTION_DIRECTORY,
                              XROOT_ATTRIBUTE_DONT_REPARSE, true, &h, &status));
    EXPECT_EQ(status, 0);
    close(int(h));
    EXPECT_TRUE(Exists("in/sub"));
    // Only a single component is accepted. A separator in the name makes the call itself fail, so
    // the status plays no part.
    EXPECT_FALSE(tuzRootNtOpen(dir, "a/b", XROOT_ACCESS_READ, 7, XROOT_OPEN, 0, 0, true, &h, &status));
    expectArgument();
    EXPECT_EQ(tuzNtStatusToWin32(0), 0u);
    EXPECT_EQ(tuzNtStatusToWin32(int32_t(0xC0000034)), 2u);
    // This status gets 31 and not 0, so the failure does not turn into a success number on
    // conversion.
    EXPECT_EQ(tuzNtStatusToWin32(int32_t(0xC0009999)), 31u);

    xfileinfo info;
    str target = nullptr;
    // A result of 1 means that a link was met and its text handed out, while 0 means that info was
    // filled in. Without a place for the target, as in the next call, the link itself is
    // described.
    EXPECT_EQ(tuzRootStatAt(dir, "l", true, true, &info, &target), 1);
    EXPECT_EQ(Take(target), "f");
    EXPECT_EQ(tuzRootStatAt(dir, "l", true, false, &info, nullptr), 0);
    EXPECT_EQ(info.Type, XFILE_TYPE_LINK);
    EXPECT_EQ(tuzRootStatAt(dir, ".", true, true, &info, &target), 0);
    EXPECT_EQ(info.Type, XFILE_TYPE_DIRECTORY);
    EXPECT_EQ(Take(tuzRootReadLinkAt(dir, "l", true)), "f");
    EXPECT_EQ(tuzRootReadLinkAt(dir, "nothing", true), nullptr);
    expectError({XERR_NOT_FOUND, "tuz.root", XROOT_ERROR_LINK, "read-link", "failed to open the root-relative reparse point"});

    // A walk callback sees "." for the root itself and the trailing flag.
    struct Seen {
        std::string name;
        bool trailing;
    } seen;
    // Captures nothing, so it can be passed as a plain function pointer, and the results travel
    // through the context. Returning 0 ends the walk, and the last parameter, through which a link
    // target would be handed back, stays unused.
    auto proc = [](intptr_t, cstr name, bool trailing, ptr context, str *) {
        *static_cast<Seen *>(context) = {name, trailing};
        return 0;
    };
    // "sub/.." returns to the root, so no component is left to name and the callback gets ".". The
    // slashes at the end still set the trailing flag.
    EXPECT_TRUE(tuzRootWalk(root, "sub/..//", XROOT_RESOLVE_LINKS, false, proc, &seen));
    EXPECT_EQ(seen.name, ".");
    EXPECT_TRUE(seen.trailing);
    // "x" does not exist below sub, and the walk succeeds nevertheless: it needs the parent
    // directory only and leaves the last name to the callback. Creating operations depend on this.
    EXPECT_TRUE(tuzRootWalk(root, "sub/x/", XROOT_RESOLVE_LINKS, true, proc, &seen));
    EXPECT_EQ(seen.name, "x");
    EXPECT_FALSE(tuzRootWalk(nullptr, "x", 1, false, proc, &seen));
    expectArgument();
    // Without link expansion any link on the way is refused.
    EXPECT_FALSE(tuzRootWalk(root, "l", 0, false,
                             [](intptr_t d, cstr n, bool, ptr c, str *t) {
                                 // Passes the result of the stat straight on. The 1 with a target
                                 // asks the walk to expand the link, which the policy value 0
                                 // forbids, so the refusal is raised by the walk and not by this
                                 // callback.
                                 return tuzRootStatAt(d, n, true, true, static_cast<xfileinfo *>(c), t);
                             },
                             &info));
    expectError({XERR_PERMISSION, "tuz.root", XROOT_ERROR_ESCAPE, "resolve-link", "the root policy rejects symbolic links"});

    // The error builders.
    tuzRootSystemError(XROOT_ERROR_OPEN, "op", "msg", 5);
    checkError({XERR_PERMISSION, "tuz.root", XROOT_ERROR_OPEN, "op", "msg"});
    // Wraps the error still pending from the call above: the kind and the number 5 carry over, the
    // code, operation and message are replaced, and the earlier error becomes the cause.
    tuzRootWrapError(XROOT_ERROR_FILE, "wrap", "wrapped");
    checkError({XERR_PERMISSION, "tuz.root", XROOT_ERROR_FILE, "wrap", "wrapped"});
    EXPECT_EQ(tuzErrorSystemCode(tuzGetError()), 5);
    EXPECT_NE(tuzErrorCause(tuzGetError()), nullptr);
    tuzClearError();
    // The error was cleared just before, so there is nothing to wrap and the kind falls back to
    // internal.
    tuzRootWrapError(XROOT_ERROR_FILE, "wrap", "alone");
    checkError({XERR_INTERNAL, "tuz.root", XROOT_ERROR_FILE, "wrap", "alone"});
    tuzClearError();
    tuzRootError(XERR_TYPE, XROOT_ERROR_LINK, "x", "y");
    expectError({XERR_TYPE, "tuz.root", XROOT_ERROR_LINK, "x", "y"});
}

// strace shows the kernel calls: every lookup below the anchor is a single
// component opened without following links (or the beneath-only openat2).
TEST_F(RootTest, StraceShowsComponentWiseNoFollowOpens)
{
    if (system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    // Builds a/b/c/f together with a link a/lnk to b, so that the probe path a/lnk/c/f crosses a
    // link in the middle.
    Shell("mkdir -p '" + P("in/a/b/c") + "' && echo x > '" + P("in/a/b/c/f") + "' && ln -s b '" + P("in/a/lnk") + "'");
    std::string probe = std::string(NUVO_BINARY_DIR) + "/tests/tuz_root_test";
    // The probe learns its directory from the environment variable. Leak detection is off because
    // LeakSanitizer does not work under ptrace, which strace uses. "2>&1 >/dev/null" in this order
    // sends the trace to the pipe and drops the output of the probe. The filters keep only opens
    // that name parts of the tree built above.
    std::string out = Shell("TUZ_ROOT_PROBE_DIR='" + P("in") + "' ASAN_OPTIONS=detect_leaks=0 strace -f -e trace=openat,openat2 '" + probe +
                            "' --gtest_filter=RootProbe.OpenThroughLink 2>&1 >/dev/null | grep -E 'openat2?\\(' | "
                            "grep -v -E '\"/(usr|lib|etc|proc)' | grep -E '\"(a|b|c|f|lnk|a/lnk)\"|a/b'");
    // Without this check an empty trace would let the loop run zero times and the test pass
    // without having examined anything.
    ASSERT_FALSE(out.empty());
    for (size_t a = 0, b; a < out.size(); a = b + 1) {
        b = out.find('\n', a);
        std::string line = out.substr(a, b == std::string::npos ? std::string::npos : b - a);
        // The last line may lack a newline. Moving b to the end makes the next a larger than the
        // size and stops the loop, whereas adding 1 to npos would wrap to 0 and start over without
        // end.
        if (b == std::string::npos)
            b = out.size();
        SCOPED_TRACE(line);
        // The two calls state the same rule in different words: openat2 in its resolve flags,
        // plain openat through O_NOFOLLOW. Each traced line is held to the form that fits it.
        bool beneath = line.find("openat2(") != std::string::npos;
        if (beneath)
            EXPECT_NE(line.find("RESOLVE_NO_SYMLINKS"), std::string::npos);
        else
            EXPECT_NE(line.find("O_NOFOLLOW"), std::string::npos);
    }
}

// The program traced by the strace test, started from there by its filter name. In an ordinary run
// the variable is not set and it skips itself.
TEST(RootProbe, OpenThroughLink)
{
    const char *dir = getenv("TUZ_ROOT_PROBE_DIR");
    if (!dir)
        GTEST_SKIP();
    xroot *root = tuzRootOpen(dir);
    ASSERT_NE(root, nullptr);
    // Opens a/b/c/f by way of the link, so the trace contains the lookups made after an expansion
    // as well as those before it.
    xfile *f = tuzRootFileOpen(root, "a/lnk/c/f", nullptr);
    ASSERT_NE(f, nullptr);
    tuzClose(f);
    tuzRootClose(root);
}

}  // namespace
