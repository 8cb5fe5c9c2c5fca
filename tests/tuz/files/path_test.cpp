// Lexical path toolkit: root scan and parse, iteration, clean, build and join,
// relative paths, extension and name replacement, the local check and the
// safe-entry checker, in both syntaxes (native is POSIX).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/path.h>
}
#include "tuz/expect_error.h"
#include "files/path_internal.h"

namespace {

xstrview V(const std::string &s) { return {s.data(), s.size()}; }
std::string S(xstrview v) { return std::string(v.Data ? v.Data : "", v.Size); }

// Takes ownership of a runtime string; "<null>" marks a failure.
std::string Take(str s)
{
    if (!s)
        return "<null>";
    std::string out(s);
    tuzFree(s);
    return out;
}

std::string Clean(const std::string &p, xpathstyle st) { return Take(tuzPathClean(V(p), st)); }

std::string Build(std::vector<std::string> parts, xpathstyle st)
{
    std::vector<xstrview> v;
    for (auto &p : parts)
        v.push_back(V(p));
    return Take(tuzPathBuild(v.data(), v.size(), st));
}

std::string Rel(const std::string &b, const std::string &t, xpathstyle st)
{
    return Take(tuzPathRelative(V(b), V(t), st));
}

TEST(PathRootScan, WindowsRootKinds)
{
    struct Case {
        const char *path;
        xpathroot kind;
        size_t size;
        bool rooted, absolute;
    } cases[] = {
        {"a\\b", XPATH_ROOT_NONE, 0, false, false},
        {"\\a", XPATH_ROOT_WINDOWS, 1, true, false},
        {"C:a", XPATH_ROOT_DRIVE_RELATIVE, 2, true, false},
        {"C:\\a", XPATH_ROOT_DRIVE, 3, true, true},
        {"c://a", XPATH_ROOT_DRIVE, 4, true, true},
        {"\\\\server\\share\\a", XPATH_ROOT_UNC, 15, true, true},
        {"\\\\srv\\sh", XPATH_ROOT_UNC, 8, true, true},
        {"\\\\srv", XPATH_ROOT_WINDOWS, 2, true, false},
        {"\\\\?\\C:\\a", XPATH_ROOT_DEVICE, 7, true, true},
        {"\\\\.\\pipe\\x", XPATH_ROOT_DEVICE, 4, true, true},
        {"\\\\?\\UNC\\server\\share\\a", XPATH_ROOT_DEVICE, 21, true, true},
        {"\\\\?\\UNC\\srv", XPATH_ROOT_DEVICE, 4, true, true},
        {"", XPATH_ROOT_NONE, 0, false, false},
    };
    for (auto &c : cases) {
        tuzpathrootinfo ri;
        tuzPathRootScan({c.path, strlen(c.path)}, XPATH_WINDOWS, &ri);
        EXPECT_EQ(ri.Kind, c.kind) << c.path;
        EXPECT_EQ(ri.Size, c.size) << c.path;
        EXPECT_EQ(ri.Rooted, c.rooted) << c.path;
        EXPECT_EQ(ri.Absolute, c.absolute) << c.path;
    }
    tuzpathrootinfo ri;
    tuzPathRootScan({"///a", 4}, XPATH_POSIX, &ri);
    EXPECT_EQ(ri.Kind, XPATH_ROOT_POSIX);
    EXPECT_EQ(ri.Size, 3u);
    tuzPathRootScan({"C:\\a", 4}, XPATH_POSIX, &ri);
    EXPECT_EQ(ri.Kind, XPATH_ROOT_NONE);
}

TEST(PathParse, SplitsRootParentNameStemExt)
{
    struct Case {
        const char *path;
        xpathstyle style;
        const char *root, *parent, *name, *stem, *ext;
        uint32_t flags;
    } cases[] = {
        {"C:\\", XPATH_WINDOWS, "C:\\", "C:\\", "", "", "", XPATH_FLAG_ROOTED | XPATH_FLAG_ABSOLUTE},
        {"a/b/", XPATH_WINDOWS, "", "a", "b", "b", "", XPATH_FLAG_TRAILING_SEPARATOR},
        {"a/b/", XPATH_POSIX, "", "a", "b", "b", "", XPATH_FLAG_TRAILING_SEPARATOR},
        {"/a", XPATH_POSIX, "/", "/", "a", "a", "", XPATH_FLAG_ROOTED | XPATH_FLAG_ABSOLUTE},
        {"x//y.tar.gz", XPATH_POSIX, "", "x", "y.tar.gz", "y.tar", ".gz", 0},
        {".profile", XPATH_POSIX, "", "", ".profile", ".profile", "", 0},
        {"a.", XPATH_POSIX, "", "", "a.", "a", ".", 0},
        {"d/..", XPATH_POSIX, "", "d", "..", "..", "", 0},
        {"C:a\\b.c", XPATH_WINDOWS, "C:", "C:a", "b.c", "b", ".c", XPATH_FLAG_ROOTED},
        {"a\\b", XPATH_POSIX, "", "", "a\\b", "a\\b", "", 0},
        {"\\\\srv\\sh\\f.txt", XPATH_WINDOWS, "\\\\srv\\sh\\", "\\\\srv\\sh\\", "f.txt", "f", ".txt",
         XPATH_FLAG_ROOTED | XPATH_FLAG_ABSOLUTE},
    };
    for (auto &c : cases) {
        xpathparts p;
        ASSERT_TRUE(tuzPathParse({c.path, strlen(c.path)}, c.style, &p)) << c.path;
        EXPECT_EQ(S(p.Root), c.root) << c.path;
        EXPECT_EQ(S(p.Parent), c.parent) << c.path;
        EXPECT_EQ(S(p.Name), c.name) << c.path;
        EXPECT_EQ(S(p.Stem), c.stem) << c.path;
        EXPECT_EQ(S(p.Ext), c.ext) << c.path;
        EXPECT_EQ(p.Flags, c.flags) << c.path;
    }
}

TEST(PathParse, RefusesBadInput)
{
    xpathparts p;
    EXPECT_FALSE(tuzPathParse({"a\0b", 3}, XPATH_POSIX, &p));
    checkError({XERR_VALUE, "tuz.path", XPATH_ERROR_FORMAT, nullptr, "path contains an embedded null byte"});
    EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "parse");
    EXPECT_FALSE(tuzPathParse({"a", 1}, (xpathstyle)3, &p));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_FALSE(tuzPathParse({nullptr, 2}, XPATH_POSIX, &p));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_FALSE(tuzPathParse({"a", 1}, XPATH_POSIX, nullptr));
}

TEST(PathNative, CstrHelpersUsePosixSyntax)
{
    EXPECT_EQ(tuzPathSep(), '/');
    EXPECT_EQ(tuzPathListSep(), ':');
    EXPECT_EQ(Take(tuzPathParent("a")), "");
    EXPECT_EQ(Take(tuzPathParent("/a")), "/");
    EXPECT_EQ(Take(tuzPathParent("/a/b//c/")), "/a/b");
    EXPECT_EQ(Take(tuzPathExt(".profile")), "");
    EXPECT_EQ(Take(tuzPathStem(".profile")), ".profile");
    EXPECT_EQ(Take(tuzPathExt("a.tar.gz")), ".gz");
    EXPECT_EQ(Take(tuzPathName("dir/file.txt")), "file.txt");
    EXPECT_TRUE(tuzPathIsAbs("/x"));
    EXPECT_FALSE(tuzPathIsAbs("C:\\x"));
    EXPECT_TRUE(tuzPathIsRooted("/"));
    EXPECT_TRUE(tuzPathIsRoot("/"));
    EXPECT_TRUE(tuzPathIsRoot("//"));
    EXPECT_FALSE(tuzPathIsRoot("/a"));
    EXPECT_FALSE(tuzPathIsRoot("a"));
    EXPECT_EQ(Take(tuzPathName(nullptr)), "<null>");
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
    EXPECT_FALSE(tuzPathIsAbs(nullptr));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
}

TEST(PathIter, YieldsRootThenComponents)
{
    tuzClearError();
    xpathiter it;
    std::string path = "//a/./../b//";
    ASSERT_TRUE(tuzPathIterInit(&it, V(path), XPATH_NATIVE));
    EXPECT_EQ(it.Style, XPATH_POSIX);
    std::vector<std::pair<std::string, xpathcomponentkind>> got;
    xpathcomponent c;
    while (tuzPathNext(&it, &c))
        got.push_back({S(c.Text), c.Kind});
    EXPECT_EQ(tuzGetError(), nullptr);
    std::vector<std::pair<std::string, xpathcomponentkind>> want = {{"//", XPATH_COMPONENT_ROOT},
                                                                    {"a", XPATH_COMPONENT_NORMAL},
                                                                    {".", XPATH_COMPONENT_CURRENT},
                                                                    {"..", XPATH_COMPONENT_PARENT},
                                                                    {"b", XPATH_COMPONENT_NORMAL}};
    EXPECT_EQ(got, want);

    std::string win = "C:\\x/y";
    ASSERT_TRUE(tuzPathIterInit(&it, V(win), XPATH_WINDOWS));
    ASSERT_TRUE(tuzPathNext(&it, &c));
    EXPECT_EQ(S(c.Text), "C:\\");
    ASSERT_TRUE(tuzPathNext(&it, &c));
    EXPECT_EQ(S(c.Text), "x");
    ASSERT_TRUE(tuzPathNext(&it, &c));
    EXPECT_EQ(S(c.Text), "y");
    EXPECT_FALSE(tuzPathNext(&it, &c));
}

TEST(PathIter, RefusesCorruptedIterator)
{
    xpathiter it;
    xpathcomponent c;
    ASSERT_TRUE(tuzPathIterInit(&it, {"a/b", 3}, XPATH_POSIX));
    it.Position = 9;
    EXPECT_FALSE(tuzPathNext(&it, &c));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    ASSERT_TRUE(tuzPathIterInit(&it, {"a/b", 3}, XPATH_POSIX));
    it.State = 0;
    EXPECT_FALSE(tuzPathNext(&it, &c));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    EXPECT_FALSE(tuzPathNext(nullptr, &c));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_FALSE(tuzPathIterInit(&it, {"a\0", 2}, XPATH_POSIX));
    EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "iterate");
}

TEST(PathClean, Table)
{
    struct Case {
        const char *in;
        xpathstyle style;
        const char *out;
    } cases[] = {
        {"", XPATH_WINDOWS, "."},
        {"", XPATH_POSIX, "."},
        {"\\\\?\\C:\\a\\..\\b", XPATH_WINDOWS, "\\\\?\\C:\\a\\..\\b"},
        {"C:..", XPATH_WINDOWS, "C:.."},
        {"\\..\\a", XPATH_WINDOWS, "\\a"},
        {"C:/x/./y/../z/", XPATH_WINDOWS, "C:\\x\\z"},
        {"a/../../b", XPATH_WINDOWS, "..\\b"},
        {"//srv/sh//x", XPATH_WINDOWS, "\\\\srv\\sh\\x"},
        {"///a//b/..", XPATH_POSIX, "/a"},
        {"..\\..\\a", XPATH_WINDOWS, "..\\..\\a"},
        {"C:..\\a", XPATH_WINDOWS, "C:..\\a"},
        {"C:a\\..\\..", XPATH_WINDOWS, "C:.."},
        {"/..", XPATH_POSIX, "/"},
        {"./", XPATH_POSIX, "."},
        {"a/b/../..", XPATH_POSIX, "."},
        {"a\\b/../c", XPATH_POSIX, "c"},
        {"a/./b/", XPATH_NATIVE, "a/b"},
        {"C:\\\\", XPATH_WINDOWS, "C:\\"},
    };
    for (auto &c : cases)
        EXPECT_EQ(Clean(c.in, c.style), c.out) << c.in;
}

// A relative path whose first element reads as a drive keeps a leading ".\\"
// (c: alone would name the current directory of drive C); POSIX has no drives.
TEST(PathClean, RelativeDriveLikeElementStaysRelative)
{
    struct Case {
        const char *in;
        xpathstyle style;
        const char *out;
    } cases[] = {
        {".\\c:", XPATH_WINDOWS, ".\\c:"},
        {".\\c:\\foo", XPATH_WINDOWS, ".\\c:\\foo"},
        {"./c:/foo/", XPATH_WINDOWS, ".\\c:\\foo"},
        {"a\\..\\c:", XPATH_WINDOWS, ".\\c:"},
        {".\\c:\\..\\x", XPATH_WINDOWS, "x"},
        {".\\c:\\..", XPATH_WINDOWS, "."},
        {".\\c:\\..\\..", XPATH_WINDOWS, ".."},
        {".\\cd:", XPATH_WINDOWS, "cd:"},
        {".\\1:", XPATH_WINDOWS, "1:"},
        {"x\\c:", XPATH_WINDOWS, "x\\c:"},
        {"./c:", XPATH_POSIX, "c:"},
    };
    for (auto &c : cases) {
        std::string out = Clean(c.in, c.style);
        EXPECT_EQ(out, c.out) << c.in;
        // Cleaning is idempotent and keeps the path relative.
        EXPECT_EQ(Clean(out, c.style), out) << c.in;
        xpathparts parts;
        ASSERT_TRUE(tuzPathParse(V(out), c.style, &parts));
        EXPECT_EQ(parts.RootKind, XPATH_ROOT_NONE) << c.in;
    }
}

// Python's posixpath.normpath is a peer for POSIX cleaning apart from its
// keeping of exactly two leading slashes.
TEST(PathClean, AgreesWithPythonNormpath)
{
    std::vector<std::string> inputs = {"a/b/../c", "/a/./b/../../c/", "../x/../../y", "a//b///c", "./.", "/../../a",
                                       "x/y/z/../../..", "a/b/.", "..", "/"};
    std::string input;
    for (auto &i : inputs)
        input += i + "\n";
    char tmpl[] = "/tmp/tuz_pathXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    FILE *in = fdopen(fd, "w");
    fputs(input.c_str(), in);
    fclose(in);
    std::string run = std::string(NUVO_PYTHON) +
                      " -c \"import posixpath,sys\nfor l in open(sys.argv[1]).read().split(chr(10))[:-1]: "
                      "print(posixpath.normpath(l))\" " + tmpl;
    FILE *out = popen(run.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[4096];
    size_t i = 0;
    while (fgets(line, sizeof line, out)) {
        std::string want(line);
        want.pop_back();
        ASSERT_LT(i, inputs.size());
        EXPECT_EQ(Clean(inputs[i], XPATH_POSIX), want) << inputs[i];
        i++;
    }
    pclose(out);
    unlink(tmpl);
    EXPECT_EQ(i, inputs.size());
}

TEST(PathBuild, JoinsAndCleans)
{
    EXPECT_EQ(Build({"C:\\a", "\\x"}, XPATH_WINDOWS), "C:\\x");
    EXPECT_EQ(Build({"C:\\a\\b", "\\x"}, XPATH_WINDOWS), "C:\\x");
    EXPECT_EQ(Build({"C:", "\\x"}, XPATH_WINDOWS), "C:\\x");
    EXPECT_EQ(Build({"C:", "a"}, XPATH_WINDOWS), "C:a");
    EXPECT_EQ(Build({"a", "C:\\b"}, XPATH_WINDOWS), "C:\\b");
    EXPECT_EQ(Build({"\\\\srv\\sh\\d", "\\x"}, XPATH_WINDOWS), "\\\\srv\\sh\\x");
    EXPECT_EQ(Build({"a", "\\x"}, XPATH_WINDOWS), "\\x");
    EXPECT_EQ(Build({"", ""}, XPATH_WINDOWS), ".");
    EXPECT_EQ(Build({}, XPATH_POSIX), ".");
    EXPECT_EQ(Build({"/usr", "", "lib/", "../share"}, XPATH_POSIX), "/usr/share");
    EXPECT_EQ(Build({"a", "/etc"}, XPATH_POSIX), "/etc");
    EXPECT_EQ(Take(tuzPathJoin("", "")), ".");
    EXPECT_EQ(Take(tuzPathJoin("/tmp/", "x")), "/tmp/x");
    EXPECT_EQ(Take(tuzPathJoin("C:", "a")), "C:/a");
    EXPECT_EQ(Take(tuzPathBuild(nullptr, 1, XPATH_POSIX)), "<null>");
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    std::string bad("x\0y", 3);
    EXPECT_EQ(Build({"a", bad}, XPATH_POSIX), "<null>");
    EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "build");
}

TEST(PathRelative, Table)
{
    EXPECT_EQ(Rel("a/b", "a/c", XPATH_WINDOWS), "..\\c");
    EXPECT_EQ(Rel("c:\\X", "C:\\x\\y", XPATH_WINDOWS), "y");
    EXPECT_EQ(Rel("/a", "/A/b", XPATH_POSIX), "../A/b");
    EXPECT_EQ(Rel("/a/b", "/a/b", XPATH_POSIX), ".");
    EXPECT_EQ(Rel(".", "x/y", XPATH_POSIX), "x/y");
    EXPECT_EQ(Rel("x/y", ".", XPATH_POSIX), "../..");
    EXPECT_EQ(Rel("../a", "../../b", XPATH_POSIX), "../../b");
    EXPECT_EQ(Rel("/usr/lib", "/usr/share/doc", XPATH_NATIVE), "../share/doc");

    EXPECT_EQ(Rel("..\\a", "b", XPATH_WINDOWS), "<null>");
    checkError({XERR_VALUE, "tuz.path", XPATH_ERROR_ROOT, nullptr, "target cannot be expressed from an unresolved parent base"});
    EXPECT_EQ(Rel("C:\\a", "D:\\a", XPATH_WINDOWS), "<null>");
    checkError({XERR_VALUE, "tuz.path", XPATH_ERROR_ROOT, nullptr, "paths have different roots"});
    EXPECT_EQ(Rel("/a", "a", XPATH_POSIX), "<null>");
    checkError({XERR_VALUE, "tuz.path", XPATH_ERROR_ROOT, nullptr, "paths have different roots"});
    // A share root names the same share with or without its final separator.
    EXPECT_EQ(Rel("\\\\host\\share", "\\\\host\\share\\file.txt", XPATH_WINDOWS), "file.txt");
    EXPECT_EQ(Rel("\\\\host\\share\\dir", "\\\\HOST\\Share", XPATH_WINDOWS), "..");
    EXPECT_EQ(Rel("\\\\host\\share", "\\\\host\\other\\x", XPATH_WINDOWS), "<null>");
    checkError({XERR_VALUE, "tuz.path", XPATH_ERROR_ROOT, nullptr, "paths have different roots"});
    EXPECT_EQ(Rel("C:", "C:\\x", XPATH_WINDOWS), "<null>");
    checkError({XERR_VALUE, "tuz.path", XPATH_ERROR_ROOT, nullptr, "paths have different roots"});
    EXPECT_EQ(Rel("\\\\?\\C:\\a", "\\\\?\\C:\\b", XPATH_WINDOWS), "<null>");
    checkError({XERR_UNSUPPORTED, "tuz.path", XPATH_ERROR_ROOT, nullptr, "device namespace paths do not have ordinary relative semantics"});
}

// POSIX relative paths between absolute paths agree with posixpath.relpath.
TEST(PathRelative, AgreesWithPythonRelpath)
{
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"/a/b/c", "/a/d"}, {"/", "/x/y"}, {"/x/y", "/"}, {"/p/q", "/p/q/r/s"}, {"/m/n", "/m/n"}, {"/a/b", "/c/d"}};
    for (auto &[b, t] : pairs) {
        std::string cmd = std::string(NUVO_PYTHON) + " -c 'import posixpath; print(posixpath.relpath(\"" + t +
                          "\", \"" + b + "\"))'";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[1024] = {};
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        pclose(p);
        std::string want(line);
        want.pop_back();
        EXPECT_EQ(Rel(b, t, XPATH_POSIX), want) << b << " -> " << t;
    }
}

TEST(PathWith, ReplacesExtensionAndName)
{
    EXPECT_EQ(Take(tuzPathWithExt("a/b.txt/", "md")), "a/b.md");
    EXPECT_EQ(Take(tuzPathWithExt("a/b.txt/", "")), "a/b");
    EXPECT_EQ(Take(tuzPathWithExt("a/b", ".gz")), "a/b.gz");
    EXPECT_EQ(Take(tuzPathWithExt("/", "md")), "<null>");
    checkError({XERR_VALUE, "tuz.path", XPATH_ERROR_FORMAT, nullptr, "path has no final name"});
    EXPECT_EQ(Take(tuzPathWithExt("a.txt", "x/y")), "<null>");
    checkError({XERR_VALUE, "tuz.path", XPATH_ERROR_FORMAT, nullptr, "extension contains a path separator"});
    EXPECT_EQ(Take(tuzPathWithName("/a/b.txt", "c.md")), "/a/c.md");
    EXPECT_EQ(Take(tuzPathWithName("/a/b/c", "../d")), "/a/d");
    EXPECT_EQ(Take(tuzPathWithName("x", "y")), "y");
}

TEST(PathIsLocal, Table)
{
    struct Case {
        const char *path;
        xpathstyle style;
        bool local;
    } cases[] = {
        {"a/../b", XPATH_WINDOWS, true},   {"a/../../b", XPATH_WINDOWS, false}, {"./", XPATH_WINDOWS, true},
        {"C:a", XPATH_WINDOWS, false},     {"nul.txt", XPATH_WINDOWS, false},   {"x/com3", XPATH_WINDOWS, false},
        {"con", XPATH_POSIX, true},        {"", XPATH_POSIX, false},            {"/a", XPATH_POSIX, false},
        {"a:b", XPATH_WINDOWS, false},     {"a:b", XPATH_POSIX, true},          {"aux .x", XPATH_WINDOWS, false},
        {"console", XPATH_WINDOWS, true},  {"a\\..\\..", XPATH_POSIX, true},
    };
    for (auto &c : cases)
        EXPECT_EQ(tuzPathIsLocal({c.path, strlen(c.path)}, c.style), c.local) << c.path;
}

TEST(PathSafeEntry, Table)
{
    struct Case {
        std::string path;
        bool directory;
        bool safe;
    } cases[] = {
        {"a/b", false, true},      {"a/", false, false},   {"a/", true, true},         {"/", true, false},
        {"a\\b", false, false},    {"a:b", false, false},  {"a./b", false, false},     {"a\xff", false, false},
        {"", false, false},        {"a//b", false, false}, {"a//", true, false},       {"CON.txt", false, false},
        {"d/aux ", false, false},  {"LPT1.log", false, false}, {"COM0", false, true},  {"console", false, true},
        {"con1", false, true},     {"x/../y", false, false}, {"caf\xc3\xa9.txt", false, true},
        {"com\xc2\xb9", false, false}, {"com\xc2\xb9x", false, true}, {"a b", false, true},
    };
    for (auto &c : cases)
        EXPECT_EQ(tuzPathIsSafeEntry(V(c.path), c.directory), c.safe) << c.path;
    tuzClearError();
    std::string nul("a\0b", 3);
    EXPECT_FALSE(tuzPathIsSafeEntry(V(nul), false));
    checkError({XERR_VALUE, "tuz.path", XPATH_ERROR_FORMAT, nullptr, "path contains an embedded null byte"});
    EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "safe-entry");
}

TEST(PathSafeSegment, StateMachine)
{
    xpathsafesegment s;
    tuzPathSafeSegmentInit(&s);
    EXPECT_FALSE(tuzPathSafeSegmentFinish(&s));  // nothing fed
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(tuzPathSafeSegmentFeed(&s, 0x80));
    EXPECT_TRUE(tuzPathSafeSegmentFeed(&s, 'x'));
    EXPECT_TRUE(tuzPathSafeSegmentFinish(&s));

    tuzPathSafeSegmentInit(&s);
    EXPECT_TRUE(tuzPathSafeSegmentFeed(&s, 'a'));
    EXPECT_FALSE(tuzPathSafeSegmentFeed(&s, '|'));
    EXPECT_FALSE(tuzPathSafeSegmentFeed(&s, 'b'));  // sticky
    EXPECT_FALSE(tuzPathSafeSegmentFinish(&s));

    tuzClearError();
    tuzPathSafeSegmentInit(nullptr);
    EXPECT_FALSE(tuzPathSafeSegmentFeed(nullptr, 'a'));
    EXPECT_FALSE(tuzPathSafeSegmentFinish(nullptr));
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(PathDeviceName, Table)
{
    for (const char *yes : {"con", "PRN", "Aux", "nul", "conin$", "CONOUT$", "com1", "LPT9", "com\xc2\xb3"})
        EXPECT_TRUE(tuzPathIsDeviceName(yes, strlen(yes))) << yes;
    for (const char *no : {"com0", "con1", "console", "lpt", "comx", "com\xc2\xb4", ""})
        EXPECT_FALSE(tuzPathIsDeviceName(no, strlen(no))) << no;
}

}  // namespace
