// Links against readlink(1) and ln(1): created text read back unchanged,
// hard links sharing one inode, deleting a link and never its target,
// reading from a link descriptor, and the reparse-name decoder on built
// UTF-16LE buffers.
#include "tuz/files/fs_fixture.h"

#include <sys/stat.h>

extern "C" {
#include <tuz/file.h>
}

using namespace fs_test;

namespace {

class FileLinkTest : public ScratchTest {};

TEST_F(FileLinkTest, CreatedLinksAgreeWithReadlinkAndLn)
{
    ASSERT_TRUE(tuzLinkCreate("../data", P("rel").c_str(), false));
    ASSERT_TRUE(tuzLinkCreate("/no/such/target", P("abs").c_str(), true));  // the hint changes nothing
    EXPECT_EQ(Shell("readlink '" + P("rel") + "'"), "../data");
    EXPECT_EQ(Shell("readlink '" + P("abs") + "'"), "/no/such/target");
    EXPECT_EQ(Take(tuzLinkRead(P("rel").c_str())), "../data");

    Shell("ln -s 'sp ace/\xc3\xa9t\xc3\xa9' '" + P("ln") + "'");
    EXPECT_EQ(Take(tuzLinkRead(P("ln").c_str())), "sp ace/\xc3\xa9t\xc3\xa9");

    EXPECT_FALSE(tuzLinkCreate("x", P("rel").c_str(), false));
    checkError({XERR_EXISTS, "tuz.link", XLINK_ERROR_CREATE, "create", "failed to create the symbolic link"});
    ExpectSystem(183, EEXIST);
    tuzClearError();
    EXPECT_EQ(Shell("readlink '" + P("rel") + "'"), "../data");
    EXPECT_FALSE(tuzLinkCreate("x", P("nodir/l").c_str(), false));
    checkError({XERR_NOT_FOUND, "tuz.link", XLINK_ERROR_CREATE});
    tuzClearError();
    for (auto [target, link] : {std::pair{"", "l"}, std::pair{"t", ""}}) {
        EXPECT_FALSE(tuzLinkCreate(target, *link ? P(link).c_str() : link, false));
        expectArgument();
    }
    EXPECT_FALSE(tuzLinkCreate(nullptr, P("l").c_str(), false));
    expectArgument();
}

TEST_F(FileLinkTest, ReadRefusesWhatIsNotALink)
{
    Write("f", "x");
    EXPECT_EQ(tuzLinkRead(P("f").c_str()), nullptr);
    expectError({XERR_TYPE, "tuz.link", XLINK_ERROR_READ, "read", "the path is not a symbolic link"});
    EXPECT_EQ(tuzLinkRead(P("missing").c_str()), nullptr);
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_STAT});
    tuzClearError();
    EXPECT_EQ(tuzLinkRead(""), nullptr);
    expectArgument();
    // A target that is not UTF-8 fails with the encoding error.
    ASSERT_EQ(symlink("bad\xff", P("bad").c_str()), 0);
    EXPECT_EQ(tuzLinkRead(P("bad").c_str()), nullptr);
    checkError({XERR_VALUE, "tuz.unicode", 1, "read", "invalid Unicode encoding"});
    EXPECT_STREQ(tuzErrorData(tuzGetError()), "offset=3");
    tuzClearError();
}

TEST_F(FileLinkTest, ReadHandleTakesADescriptorOfTheLinkItself)
{
    Write("f", "x");
    ASSERT_EQ(symlink("f", P("link").c_str()), 0);
    int fd = open(P("link").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Take(tuzLinkReadHandle(fd, true)), "f");
    EXPECT_EQ(Take(tuzLinkReadHandle(fd, false)), "f");
    close(fd);

    // A long target needs more than the first buffer.
    std::string longTarget(3000, 'a');
    ASSERT_EQ(symlink(longTarget.c_str(), P("long").c_str()), 0);
    fd = open(P("long").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    EXPECT_EQ(Take(tuzLinkReadHandle(fd, false)), longTarget);
    close(fd);

    fd = open(P("f").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(tuzLinkReadHandle(fd, false), nullptr);
    expectError({XERR_TYPE, "tuz.link", XLINK_ERROR_FORMAT, "read", "the path is not a supported symbolic link"});
    close(fd);
    EXPECT_EQ(tuzLinkReadHandle(fd, false), nullptr);  // closed
    checkError({XERR_IO, "tuz.link", XLINK_ERROR_READ, "read", "failed to read the symbolic link data"});
    ExpectSystem(6, EBADF);
    tuzClearError();
    EXPECT_EQ(tuzLinkReadHandle(-1, false), nullptr);
    expectArgument();
}

TEST_F(FileLinkTest, DeleteRemovesTheLinkNotItsTarget)
{
    ASSERT_EQ(mkdir(P("d").c_str(), 0700), 0);
    Write("d/inner", "kept");
    ASSERT_TRUE(tuzLinkCreate("d", P("dlink").c_str(), true));
    ASSERT_TRUE(tuzLinkCreate("gone", P("dangling").c_str(), false));
    ASSERT_TRUE(tuzLinkDelete(P("dlink").c_str()));
    ASSERT_TRUE(tuzLinkDelete(P("dangling").c_str()));
    EXPECT_EQ(Read("d/inner"), "kept");
    EXPECT_EQ(Shell("ls -A '" + dir + "'"), "d");
    for (const char *name : {"d", "d/inner"}) {
        EXPECT_FALSE(tuzLinkDelete(P(name).c_str()));
        expectError({XERR_TYPE, "tuz.link", XLINK_ERROR_DELETE, "delete", "the path is not a symbolic link"});
    }
    EXPECT_FALSE(tuzLinkDelete(P("dlink").c_str()));
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_STAT});
    tuzClearError();
}

TEST_F(FileLinkTest, HardLinksShareTheFile)
{
    Write("f", "one");
    ASSERT_TRUE(tuzLinkHard(P("f").c_str(), P("h").c_str()));
    struct stat a, b;
    ASSERT_EQ(stat(P("f").c_str(), &a), 0);
    ASSERT_EQ(stat(P("h").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);

    // Of itself, onto an existing name, of a directory, of nothing: refused, nothing changes.
    ASSERT_EQ(mkdir(P("d").c_str(), 0700), 0);
    struct Case {
        const char *existing, *link;
        xerrkind kind;
    } cases[] = {{"f", "f", XERR_EXISTS}, {"f", "h", XERR_EXISTS}, {"d", "dh", XERR_PERMISSION}, {"missing", "mh", XERR_NOT_FOUND}};
    for (const Case &c : cases) {
        EXPECT_FALSE(tuzLinkHard(P(c.existing).c_str(), P(c.link).c_str())) << c.existing;
        expectError({c.kind, "tuz.link", XLINK_ERROR_CREATE, "hard-link", "failed to create the hard link"});
    }
    ASSERT_EQ(stat(P("f").c_str(), &a), 0);
    EXPECT_EQ(a.st_nlink, 2u);
    EXPECT_EQ(Read("f"), "one");
    EXPECT_EQ(Shell("ls -A '" + dir + "' | tr '\\n' ' '"), "d f h ");
    EXPECT_FALSE(tuzLinkHard(P("f").c_str(), ""));
    expectArgument();
}

// A reparse path buffer: the names' UTF-16LE units one after another.
std::string Units(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s) {
        out.push_back(char(c & 0xFF));
        out.push_back(char(c >> 8));
    }
    return out;
}

TEST_F(FileLinkTest, DecodeNameConvertsTheNtForms)
{
    struct Case {
        std::u16string name;
        bool convert;
        const char *decoded;
    } cases[] = {
        {u"..\\data", true, "..\\data"},
        {u"\\??\\C:\\dir", true, "C:\\dir"},
        {u"\\??\\C:\\dir", false, "\\??\\C:\\dir"},
        {u"\\??\\UNC\\server\\share", true, "\\\\server\\share"},
        {u"\\??\\unc\\srv\\s", true, "\\\\srv\\s"},
        {u"\\??\\Volume{12}\\dir", true, "\\\\?\\Volume{12}\\dir"},
        {u"\\??\\", true, "\\\\?\\"},
        {u"\\??\\UNCx", true, "\\\\?\\UNCx"},
        {u"caf\u00e9 \U0001F600", true, "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {u"", true, ""},
    };
    for (const Case &c : cases) {
        // Put the name behind another one, as the print name follows the substitute name.
        std::string buffer = Units(u"\\??\\X:\\first") + Units(c.name);
        size_t offset = Units(u"\\??\\X:\\first").size();
        EXPECT_EQ(Take(tuzLinkDecodeName(buffer.data(), buffer.size(), offset, c.name.size() * 2, c.convert)),
                  c.decoded);
    }
    std::string buffer = Units(u"abcd");
    struct Bounds {
        size_t available, offset, length;
    } bad[] = {{8, 1, 2}, {8, 2, 3}, {8, 10, 0}, {8, 4, 6}, {7, 0, 8}};
    for (const Bounds &b : bad) {
        EXPECT_EQ(tuzLinkDecodeName(buffer.data(), b.available, b.offset, b.length, true), nullptr);
        expectError({XERR_PROTOCOL, "tuz.link", XLINK_ERROR_FORMAT, "read", "the Windows reparse path has invalid bounds"});
    }
    EXPECT_EQ(Take(tuzLinkDecodeName(buffer.data(), 8, 8, 0, true)), "");
    std::string lone = Units(u"a") + std::string("\x00\xd8", 2);  // an unpaired surrogate
    EXPECT_EQ(tuzLinkDecodeName(lone.data(), lone.size(), 0, lone.size(), true), nullptr);
    expectError({XERR_VALUE, "tuz.unicode", 1});
    EXPECT_EQ(tuzLinkDecodeName(nullptr, 2, 0, 2, true), nullptr);
    expectArgument();
}

}  // namespace
