// Temporary files and directories: the name form (prefix, 16 hex digits of
// the secure source, suffix), modes less the umask, refused name parts, and
// collisions driven by a fixed random source: retried, never followed
// through a planted link, given up after 128 attempts.
#include "tuz/files/fs_fixture.h"

#include <regex>

#include <sys/stat.h>

extern "C" {
#include <tuz/file.h>
}
#include "hash/random_internal.h"

using namespace fs_test;

namespace {

// The secure source answers from a script: each call takes the next 8 bytes
// (the last entry repeats); a 0xFF first byte stands for a failing source.
std::vector<uint64_t> gScript;
size_t gCalls;

tuzsyserr Scripted(void *data, size_t size)
{
    uint64_t v = gScript[gCalls < gScript.size() ? gCalls : gScript.size() - 1];
    gCalls++;
    if (v == UINT64_MAX) {
        tuzsyserr err{};
        err.Code = 31;
        return err;
    }
    for (size_t i = 0; i < size; i++)
        static_cast<uint8_t *>(data)[i] = uint8_t(v >> (8 * (i % 8)));
    return {};
}

class FileTempTest : public ScratchTest {
protected:
    void TearDown() override
    {
        tuzSecureRandomSetSource(nullptr);
        unsetenv("TMPDIR");
        ScratchTest::TearDown();
    }
    void Script(std::vector<uint64_t> values)
    {
        gScript = std::move(values);
        gCalls = 0;
        tuzSecureRandomSetSource(Scripted);
    }
    std::string Listing() const { return Shell("ls -A '" + dir + "' | tr '\\n' ' '"); }
};

mode_t ModeOf(const std::string &path)
{
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0 ? sb.st_mode : mode_t(0);
}

TEST_F(FileTempTest, FilesGoToTheSystemTemporaryDirectory)
{
    setenv("TMPDIR", dir.c_str(), 1);
    str path = nullptr;
    xfile *f = tuzFileTemp(nullptr, nullptr, nullptr, &path);
    ASSERT_NE(f, nullptr);
    std::string p = Take(path);
    EXPECT_TRUE(std::regex_match(p, std::regex(dir + "/\\.tuz-[0-9a-f]{16}\\.tmp"))) << p;
    EXPECT_EQ(ModeOf(p), S_IFREG | (0600 & ~Umask()));
    // Opened for reading and writing.
    size_t n;
    char back[3] = {};
    EXPECT_TRUE(tuzWriteFull(f, "abc", 3, &n));
    EXPECT_TRUE(tuzReadAtFull(f, 0, back, 3, &n));
    EXPECT_EQ(std::string(back, 3), "abc");
    EXPECT_TRUE(tuzClose(f));

    f = tuzFileTemp(dir.c_str(), "job-", "", nullptr);  // the path is optional
    ASSERT_NE(f, nullptr);
    tuzClose(f);
    EXPECT_TRUE(std::regex_search(Listing(), std::regex("job-[0-9a-f]{16} ")));
}

TEST_F(FileTempTest, DigitsAreTheLittleEndianNumberMostSignificantFirst)
{
    Script({0x0807060504030201ull});
    xtempname names;
    ASSERT_TRUE(tuzTempNameInit(&names, dir.c_str(), "p", "s", nullptr, nullptr));
    EXPECT_EQ(Take(tuzTempNameNext(&names)), dir + "/p0807060504030201s");
    tuzTempNameFree(&names);
    EXPECT_EQ(names.Directory, nullptr);

    // Defaults apply to absent parts only; an empty part stays empty.
    ASSERT_TRUE(tuzTempNameInit(&names, "", nullptr, "", ".d-", ".x"));
    EXPECT_EQ(Take(tuzTempNameNext(&names)), ".d-0807060504030201");
    tuzTempNameFree(&names);

    // Without a directory the generator owns a copy of the temporary directory.
    setenv("TMPDIR", dir.c_str(), 1);
    ASSERT_TRUE(tuzTempNameInit(&names, nullptr, nullptr, nullptr, "a", "b"));
    EXPECT_NE(names.Owned, nullptr);
    EXPECT_EQ(Take(tuzTempNameNext(&names)), dir + "/a0807060504030201b");
    tuzTempNameFree(&names);
    EXPECT_EQ(names.Owned, nullptr);

    EXPECT_EQ(tuzTempNameNext(&names), nullptr);  // freed
    expectArgument();
    EXPECT_FALSE(tuzTempNameInit(nullptr, dir.c_str(), nullptr, nullptr, nullptr, nullptr));
    expectArgument();
}

TEST_F(FileTempTest, NamePartsAreChecked)
{
    struct Case {
        const char *prefix, *suffix;
    } bad[] = {{"a/b", nullptr}, {"a\\b", nullptr}, {"tab\t", nullptr}, {"q\"", nullptr}, {"*", nullptr},
               {"<", nullptr},   {nullptr, "x."},  {nullptr, "x "},     {nullptr, "a:b"}, {nullptr, "|"}};
    for (const Case &c : bad) {
        str path = reinterpret_cast<str>(1);
        EXPECT_EQ(tuzFileTemp(dir.c_str(), c.prefix, c.suffix, &path), nullptr);
        EXPECT_EQ(path, nullptr);
        expectArgument();
        EXPECT_EQ(tuzDirTemp(dir.c_str(), c.prefix, c.suffix), nullptr);
        expectArgument();
    }
    EXPECT_EQ(Listing(), "");
    // Names may carry dots and spaces inside, and be empty.
    xfile *f = tuzFileTemp(dir.c_str(), "", "", nullptr);
    ASSERT_NE(f, nullptr);
    tuzClose(f);
    f = tuzFileTemp(dir.c_str(), "a .b", ".c d", nullptr);
    ASSERT_NE(f, nullptr);
    tuzClose(f);

    str path = reinterpret_cast<str>(1);
    EXPECT_EQ(tuzFileTemp("", nullptr, nullptr, &path), nullptr);
    EXPECT_EQ(path, nullptr);
    expectArgument();
    EXPECT_EQ(tuzDirTemp("", nullptr, nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(tuzFileCreateUnique(dir.c_str(), nullptr, nullptr, 0600, nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(tuzFileCreateUnique(dir.c_str(), nullptr, nullptr, 010000, &path), nullptr);
    expectArgument();
    EXPECT_EQ(tuzFileTemp(P("missing").c_str(), nullptr, nullptr, &path), nullptr);
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_OPEN});
}

TEST_F(FileTempTest, CreateUniqueHonoursModeAndTheWorkingDirectory)
{
    str path;
    xfile *f = tuzFileCreateUnique(dir.c_str(), "m-", ".bin", 0640, &path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ModeOf(Take(path)), S_IFREG | (0640 & ~Umask()));
    tuzClose(f);

    std::string cwd = Shell("pwd");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    f = tuzFileCreateUnique("", "here-", nullptr, 0600, &path);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    ASSERT_NE(f, nullptr);
    std::string name = Take(path);
    EXPECT_TRUE(std::regex_match(name, std::regex("here-[0-9a-f]{16}\\.tmp"))) << name;
    EXPECT_TRUE(Exists(name));
    tuzClose(f);
}

TEST_F(FileTempTest, DirectoriesAreNewEmptyAndPrivate)
{
    str made = tuzDirTemp(dir.c_str(), nullptr, nullptr);
    ASSERT_NE(made, nullptr);
    std::string d = Take(made);
    EXPECT_TRUE(std::regex_match(d, std::regex(dir + "/\\.tuz-dir-[0-9a-f]{16}"))) << d;
    EXPECT_EQ(ModeOf(d), S_IFDIR | (0700 & ~Umask()));
    EXPECT_EQ(Shell("ls -A '" + d + "'"), "");
    setenv("TMPDIR", dir.c_str(), 1);
    d = Take(tuzDirTemp(nullptr, "w", ".d"));
    EXPECT_TRUE(std::regex_match(d, std::regex(dir + "/w[0-9a-f]{16}\\.d"))) << d;
}

TEST_F(FileTempTest, CollisionsAreRetriedAndNeverTouched)
{
    const uint64_t a = 0x1111, b = 0x2222;
    std::string nameA = ".tuz-0000000000001111.tmp";
    // An existing file and a planted link under the first candidate: both
    // collide, nothing is written through the link.
    Write(nameA, "keep");
    Script({a, b});
    str path;
    xfile *f = tuzFileCreateUnique(dir.c_str(), nullptr, nullptr, 0600, &path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Take(path), P(".tuz-0000000000002222.tmp"));
    EXPECT_EQ(gCalls, 2u);
    tuzClose(f);
    EXPECT_EQ(Read(nameA), "keep");

    ASSERT_EQ(unlink(P(nameA).c_str()), 0);
    ASSERT_EQ(symlink(P("victim").c_str(), P(nameA).c_str()), 0);
    Script({a});
    EXPECT_EQ(tuzFileCreateUnique(dir.c_str(), nullptr, nullptr, 0600, &path), nullptr);
    expectError({XERR_AGAIN, "tuz.file", XFILE_ERROR_TEMP, "temp", "could not create a unique temporary file"});
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(gCalls, 128u);
    EXPECT_FALSE(Exists("victim"));

    ASSERT_EQ(mkdir(P(".tuz-dir-0000000000001111").c_str(), 0700), 0);
    Script({a});
    EXPECT_EQ(tuzDirTemp(dir.c_str(), nullptr, nullptr), nullptr);
    expectError({XERR_AGAIN, "tuz.dir", XDIR_ERROR_TEMP, "temp", "could not create a unique temporary directory"});
    EXPECT_EQ(gCalls, 128u);

    // A failing source or another failure ends the attempt at once.
    Script({UINT64_MAX});
    EXPECT_EQ(tuzFileCreateUnique(dir.c_str(), nullptr, nullptr, 0600, &path), nullptr);
    EXPECT_EQ(gCalls, 1u);
    EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "tuz.random");
    tuzClearError();
    Script({a, b});
    EXPECT_EQ(tuzDirTemp(P("missing").c_str(), nullptr, nullptr), nullptr);
    checkError({XERR_NOT_FOUND, "tuz.dir", XDIR_ERROR_CREATE});
    EXPECT_EQ(gCalls, 1u);
    EXPECT_EQ(Listing(), ".tuz-0000000000001111.tmp .tuz-0000000000002222.tmp .tuz-dir-0000000000001111 ");
}

}  // namespace
