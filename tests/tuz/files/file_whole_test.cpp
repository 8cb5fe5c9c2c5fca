// Whole-file operations: reads under a limit (also of files that grow while
// read), text reads and writes against python3 codecs, writes that report
// every failure, atomic publication keeping the replaced mode, copies and
// moves (across devices too), and the entry calls: delete, delete-open,
// exists, touch, the quiet stat and FIFOs.
#include "tuz/files/fs_fixture.h"

#include <csignal>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

extern "C" {
#include <tuz/charset.h>
#include <tuz/file.h>
}

using namespace fs_test;

namespace {

// Both views borrow the string's storage and copy nothing. A temporary built from a literal, as in
// B("x"), lives until the end of the full expression, so a view made in an argument list must not
// be kept past that call. A literal passed this way also ends at its first zero byte.
xbytesview B(const std::string &s) { return {reinterpret_cast<cbytes>(s.data()), s.size()}; }
xstrview V(const std::string &s) { return {s.data(), s.size()}; }

// Copies the n bytes and then frees the library's buffer, so b must not be used afterwards. Call
// it in a statement after the read: with the read nested in the argument list, n could be
// evaluated before the read has stored the size.
std::string TakeBytes(bytes b, size_t n)
{
    std::string out(reinterpret_cast<char *>(b), n);
    tuzFree(b);
    return out;
}

mode_t ModeOf(const std::string &path)
{
    struct stat sb;
    // stat follows links, so this is the mode of the file a link leads to. The mask drops the file
    // type and keeps the permission, set-id and sticky bits; the failure value mode_t(-1) lies
    // above 07777 and cannot equal a real result.
    return stat(path.c_str(), &sb) == 0 ? sb.st_mode & 07777 : mode_t(-1);
}

// Writes beyond n bytes fail with EFBIG while it lives: a failure after a
// sibling was created and partly written.
struct FileSizeLimit {
    rlimit old;
    explicit FileSizeLimit(rlim_t n)
    {
        // By default SIGXFSZ ends the process. Ignoring it lets write() return EFBIG, which is the
        // failure under test. The signal stays ignored after the scope ends.
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        // Just the soft limit is lowered. Keeping the hard limit lets the destructor raise the
        // soft one again without privileges.
        rlimit r{n, old.rlim_max};
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old); }
};

// The process umask set for a test's scope.
struct UmaskScope {
    mode_t old;
    // umask() sets the new mask and returns the previous one in a single call, which is what the
    // destructor puts back. The mask belongs to the whole process, so other threads see it too.
    explicit UmaskScope(mode_t m) : old(umask(m)) {}
    ~UmaskScope() { umask(old); }
};

class FileWholeTest : public ScratchTest {
protected:
    // -A includes names that begin with a dot, so a leftover hidden sibling of an atomic write
    // would show up. Each name is followed by a space, hence expected values such as "created f "
    // with a trailing space; an empty directory gives "".
    std::string Listing() const { return Shell("ls -A '" + dir + "' | tr '\\n' ' '"); }
    // The code is passed to the shell in single quotes, so it must not contain one itself; Python
    // strings inside it use double quotes. The scratch directory arrives as sys.argv[1].
    std::string Python(const std::string &code) const
    {
        return Shell(std::string(NUVO_PYTHON) + " -c '" + code + "' '" + dir + "'");
    }
};

// ---- reading ----

TEST_F(FileWholeTest, ReadAllReturnsTerminatedBuffers)
{
    Write("empty", "");
    // A nonzero start value shows that the call itself stores the 0.
    size_t n = 99;
    bytes b = tuzFileReadAll(P("empty").c_str(), &n);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(b[0], 0);
    tuzFree(b);

    // The explicit length keeps the embedded zero, which a plain literal conversion would cut off.
    // The 0xff shows that a byte read does not check for valid text.
    std::string data("a\0b\xff", 4);
    Write("f", data);
    b = tuzFileReadAll(P("f").c_str(), &n);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[n], 0);
    EXPECT_EQ(TakeBytes(b, n), data);

    b = tuzFileReadAll(P("f").c_str(), nullptr);  // the size is optional
    EXPECT_NE(b, nullptr);
    tuzFree(b);

    // A failed read must reset the size, so a caller never sees a stale count beside a null
    // result.
    n = 7;
    EXPECT_EQ(tuzFileReadAll(P("missing").c_str(), &n), nullptr);
    EXPECT_EQ(n, 0u);
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_OPEN, "open"});
    // A directory is turned down at the open step, with a permission error rather than a read
    // error.
    EXPECT_EQ(tuzFileReadAll(dir.c_str(), &n), nullptr);
    checkError({XERR_PERMISSION, "tuz.file", XFILE_ERROR_OPEN});
    EXPECT_EQ(tuzFileReadAll("", &n), nullptr);
    expectArgument();
}

TEST_F(FileWholeTest, ReadLimitIsHard)
{
    Write("f", "0123456789");
    size_t n;
    // The limit is inclusive: 10 bytes pass a limit of 10. With a limit of 9 the call fails and
    // returns no buffer, not the first 9 bytes.
    bytes b = tuzFileReadAllLimit(P("f").c_str(), 10, &n);
    EXPECT_EQ(TakeBytes(b, n), "0123456789");
    EXPECT_EQ(tuzFileReadAllLimit(P("f").c_str(), 9, &n), nullptr);
    expectError({XERR_RANGE, "tuz.file", XFILE_ERROR_LIMIT, "read-all", "the file exceeds the configured read limit"});
    b = tuzFileReadAllLimit(P("f").c_str(), SIZE_MAX, &n);  // lowered to SIZE_MAX - 1
    EXPECT_EQ(TakeBytes(b, n), "0123456789");
}

// A FIFO reports size 0 and delivers its bytes while it is read: the growth
// path (capacity 1, 2, 4, ... up to the limit) and the limit during growth.
TEST_F(FileWholeTest, ReadFollowsAGrowingFileUpToTheLimit)
{
    // When the reader stops at its limit and closes the FIFO, the writer's next write would raise
    // SIGPIPE and end the test process. Ignored, it becomes a failed write that ends the writer's
    // loop.
    signal(SIGPIPE, SIG_IGN);
    std::string data;
    // The pattern repeats every 23 bytes, which divides no power of two, so a block lost or
    // misplaced while the buffer doubles changes the content.
    for (int i = 0; i < 100000; i++)
        data.push_back(char('a' + i % 23));
    std::string fifo = P("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The limits are 100000 (exactly the size), 100001 and 99999. The first two must deliver
    // everything, the last must fail.
    for (size_t limit : {data.size(), data.size() + 1, data.size() - 1}) {
        std::thread writer([&] {
            // Opening a FIFO for writing blocks until a reader opens it, and the data may exceed
            // what the pipe holds, so the writer needs its own thread.
            int fd = open(fifo.c_str(), O_WRONLY);
            for (size_t at = 0; fd >= 0 && at < data.size();) {
                ssize_t w = write(fd, data.data() + at, data.size() - at);
                if (w <= 0)
                    break;  // the reader stopped at its limit
                // A write to a pipe may take part of the data, so the loop resumes after the
                // accepted bytes.
                at += size_t(w);
            }
            // Closing the write end is what gives the reader its end of file.
            close(fd);
        });
        size_t n = 0;
        bytes b = tuzFileReadAllLimit(fifo.c_str(), limit, &n);
        // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
        // thread that is still joinable terminates the process. It also ensures that this round's
        // writer is gone before the FIFO is opened again.
        writer.join();
        if (limit >= data.size()) {
            ASSERT_NE(b, nullptr) << limit;
            EXPECT_EQ(TakeBytes(b, n), data);
        } else {
            EXPECT_EQ(b, nullptr);
            EXPECT_EQ(n, 0u);
            expectError({XERR_RANGE, "tuz.file", XFILE_ERROR_LIMIT, "read-all",
                         "the file exceeds the configured read limit"});
        }
    }
    // A kernel file of size 0 with content.
    size_t n;
    bytes b = tuzFileReadAll("/proc/self/cmdline", &n);
    ASSERT_NE(b, nullptr);
    EXPECT_GT(n, 0u);
    tuzFree(b);
}

TEST_F(FileWholeTest, ReadTextChoosesTheEncoding)
{
    // XENCODING_UNKNOWN asks for detection. In "le-bom" the mark ff fe selects UTF-16 LE, then 68
    // 00 and e9 00 become "h" and c3 a9, 3 bytes of UTF-8. "be-guess" has no mark and must be
    // recognised from its zero high bytes. "bad-utf16" holds the lone surrogate D800. Inputs with
    // zero bytes need an explicit length.
    struct Case {
        const char *name;
        std::string bytes;
        xencoding asked;
        xutfpolicy policy;
        const char *text;     // expected result, or NULL for a failure
        const char *message;  // the failure's message
    } cases[] = {
        {"le-bom", std::string("\xff\xfe" "h\0\xe9\0", 6), XENCODING_UNKNOWN, XUTF_STRICT, "h\xc3\xa9", nullptr},
        {"le-bom-utf8", std::string("\xff\xfe" "h\0", 4), XENCODING_UTF8, XUTF_STRICT, nullptr,
         "the file BOM conflicts with the requested encoding"},
        {"le-bom-asked", std::string("\xff\xfe" "h\0", 4), XENCODING_UTF16_LE, XUTF_STRICT, "h", nullptr},
        {"utf8-bom", "\xef\xbb\xbfhi", XENCODING_UNKNOWN, XUTF_STRICT, "hi", nullptr},
        {"utf8-bom-asked", "\xef\xbb\xbfhi", XENCODING_UTF8, XUTF_STRICT, "hi", nullptr},
        {"be-guess", std::string("\0h\0i\0!", 6), XENCODING_UNKNOWN, XUTF_STRICT, "hi!", nullptr},
        {"be-asked", std::string("\0h\0i", 4), XENCODING_UTF16_BE, XUTF_STRICT, "hi", nullptr},
        {"empty", "", XENCODING_UNKNOWN, XUTF_STRICT, "", nullptr},
        {"plain", "caf\xc3\xa9", XENCODING_UNKNOWN, XUTF_STRICT, "caf\xc3\xa9", nullptr},
        {"bad-strict", "abcd\xff", XENCODING_UTF8, XUTF_STRICT, nullptr, "invalid UTF-8 text"},
        {"bad-replace", "abcd\xff", XENCODING_UTF8, XUTF_REPLACE, "abcd\xef\xbf\xbd", nullptr},
        {"undetectable", "ab\xff" "cd", XENCODING_UNKNOWN, XUTF_STRICT, nullptr,
         "the file is not valid detectable Unicode text"},
        {"bad-utf16", std::string("\x00\xd8", 2), XENCODING_UTF16_LE, XUTF_STRICT, nullptr,
         "failed to decode the file as Unicode text"},
    };
    for (const Case &c : cases) {
        Write(c.name, c.bytes);
        // Preset to a value no case expects, so both the size on success and the 0 on failure must
        // come from the call.
        size_t n = 77;
        str text = tuzFileReadText(P(c.name).c_str(), c.asked, c.policy, &n);
        if (c.text) {
            ASSERT_NE(text, nullptr) << c.name << ": " << tuzErrorMessage(tuzGetError());
            // strlen is enough here because no expected text contains a zero byte.
            EXPECT_EQ(n, strlen(c.text)) << c.name;
            EXPECT_EQ(Take(text), c.text) << c.name;
        } else {
            EXPECT_EQ(text, nullptr) << c.name;
            EXPECT_EQ(n, 0u);
            expectError({XERR_VALUE, "tuz.file", XFILE_ERROR_TEXT, "read-text", c.message});
        }
    }
}

TEST_F(FileWholeTest, InvalidUtf8ReportsItsOffsetAsTheCause)
{
    Write("bad", "abcd\xff");
    // The last byte starts a two-byte sequence that the file cuts short. Its offset counts from
    // the start of the file, mark included: 3 bytes of mark plus "ab" gives 5.
    Write("bom-bad", "\xef\xbb\xbf" "ab\xc3");
    for (auto [name, offset] : {std::pair{"bad", "offset=4"}, std::pair{"bom-bad", "offset=5"}}) {
        EXPECT_EQ(tuzFileReadText(P(name).c_str(), XENCODING_UTF8, XUTF_STRICT, nullptr), nullptr);
        checkError({XERR_VALUE, "tuz.file", XFILE_ERROR_TEXT, "read-text", "invalid UTF-8 text"});
        // The cause hangs from the current error, so it is examined before tuzClearError.
        const xerror *cause = tuzErrorCause(tuzGetError());
        ASSERT_NE(cause, nullptr);
        EXPECT_STREQ(tuzErrorDomain(cause), "tuz.unicode");
        EXPECT_EQ(tuzErrorCode(cause), 1);
        EXPECT_STREQ(tuzErrorOperation(cause), "read-text");
        EXPECT_STREQ(tuzErrorMessage(cause), "invalid Unicode encoding");
        EXPECT_STREQ(tuzErrorData(cause), offset) << name;
        tuzClearError();
    }
}

TEST_F(FileWholeTest, TextArgumentsAndLimit)
{
    Write("f", "0123456789");
    // The file exists and is readable, so the refusal can come only from the encoding value, and
    // in the next call only from the policy value.
    EXPECT_EQ(tuzFileReadText(P("f").c_str(), xencoding(6), XUTF_STRICT, nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(tuzFileReadText(P("f").c_str(), XENCODING_UTF8, xutfpolicy(2), nullptr), nullptr);
    expectArgument();
    // The limit counts the file's bytes, not the converted text.
    Write("le", std::string("\xff\xfeh\0i\0", 6));
    // The file has 6 bytes, a 2-byte mark and two 2-byte units, while the result "hi" has 2. A
    // limit of 5 therefore fails although the text would fit, and 6 succeeds.
    EXPECT_EQ(tuzFileReadTextLimit(P("le").c_str(), XENCODING_UNKNOWN, XUTF_STRICT, 5, nullptr), nullptr);
    expectError({XERR_RANGE, "tuz.file", XFILE_ERROR_LIMIT});
    EXPECT_EQ(Take(tuzFileReadTextLimit(P("le").c_str(), XENCODING_UNKNOWN, XUTF_STRICT, 6, nullptr)), "hi");

    // Reading accepts XENCODING_UNKNOWN as a request to detect, but a write has nothing to detect
    // and must be told the encoding.
    EXPECT_FALSE(tuzFileWriteText(P("w").c_str(), V("x"), XENCODING_UNKNOWN, XUTF_STRICT, false));
    expectArgument();
    EXPECT_FALSE(tuzFileWriteText(P("w").c_str(), V("x"), XENCODING_UTF8, xutfpolicy(3), false));
    expectArgument();
    // A null pointer with a nonzero length is a bad argument, not an empty text.
    EXPECT_FALSE(tuzFileWriteText(P("w").c_str(), xstrview{nullptr, 1}, XENCODING_UTF8, XUTF_STRICT, false));
    expectArgument();
    // Arguments are checked before the target is created, so none of the refused writes leaves a
    // file.
    EXPECT_FALSE(Exists("w"));
}

TEST_F(FileWholeTest, TextWritesMatchPythonCodecs)
{
    // The accent takes two bytes in UTF-8. The emoji takes four and, in UTF-16, the surrogate pair
    // D83D DE00, so both multi-byte paths are used.
    const std::string text = "h\xc3\xa9llo \xf0\x9f\x98\x80";  // hello with an accent and an emoji
    struct Case {
        xencoding encoding;
        bool bom;
        const char *codec;  // python's name for reading the bytes back
    } cases[] = {
        {XENCODING_UTF8, false, "utf-8"},     {XENCODING_UTF8, true, "utf-8-sig"},
        {XENCODING_UTF16_LE, false, "utf-16-le"}, {XENCODING_UTF16_BE, true, "utf-16"},
        {XENCODING_UTF32_LE, true, "utf-32"}, {XENCODING_UTF32_BE, false, "utf-32-be"},
    };
    // The codec has to fit the mark. "utf-16" and "utf-32" consume a mark and take the byte order
    // from it, while "utf-16-le", "utf-32-be" and "utf-8" would decode a mark as an extra
    // character, so an unwanted one makes the comparison fail.
    for (const Case &c : cases) {
        std::string name = std::string("w-") + c.codec;
        ASSERT_TRUE(tuzFileWriteText(P(name).c_str(), V(text), c.encoding, XUTF_STRICT, c.bom)) << c.codec;
        EXPECT_EQ(Python("import sys; d=open(sys.argv[1]+\"/" + name + "\",\"rb\").read(); "
                         "sys.stdout.buffer.write(d.decode(\"" + std::string(c.codec) + "\").encode())"),
                  text)
            << c.codec;
        // And python's encoding (with its mark where the codec writes one) reads back.
        std::string back = std::string("p-") + c.codec;
        // The escapes keep the command line plain ASCII, whatever the shell's locale.
        Python("import sys; open(sys.argv[1]+\"/" + back + "\",\"wb\").write(\"" +
               "h\\u00e9llo \\U0001f600\".encode(\"" + std::string(c.codec) + "\"))");
        // Python's "utf-16" and "utf-32" write a mark and the machine's own byte order, which may
        // differ from c.encoding. Asking for XENCODING_UNKNOWN lets the mark decide; files without
        // one are read with the encoding named.
        EXPECT_EQ(Take(tuzFileReadText(P(back).c_str(), c.bom ? XENCODING_UNKNOWN : c.encoding, XUTF_STRICT,
                                       nullptr)),
                  text)
            << c.codec;
    }
    // Python's "utf-8-sig" also accepts text without a mark, so the round trip does not prove that
    // one was written. The bytes are checked directly.
    EXPECT_EQ(Read("w-utf-8-sig").substr(0, 3), "\xef\xbb\xbf");
}

TEST_F(FileWholeTest, TextWritesRefuseOrReplaceInvalidUtf8)
{
    // 0xc3 announces a two-byte sequence, but "(" is no continuation byte. The error is at offset
    // 2, and replacement turns just the 0xc3 into U+FFFD (ef bf bd) and keeps the "(".
    std::string bad = "ab\xc3(";
    for (bool atomic : {false, true}) {
        auto write = atomic ? tuzFileWriteTextAtomic : tuzFileWriteText;
        cstr operation = atomic ? "write-text-atomic" : "write-text";
        EXPECT_FALSE(write(P("t").c_str(), V(bad), XENCODING_UTF8, XUTF_STRICT, false));
        checkError({XERR_VALUE, "tuz.file", XFILE_ERROR_TEXT, operation, "invalid UTF-8 text"});
        EXPECT_STREQ(tuzErrorData(tuzErrorCause(tuzGetError())), "offset=2");
        tuzClearError();
        EXPECT_FALSE(write(P("t").c_str(), V(bad), XENCODING_UTF16_LE, XUTF_STRICT, false));
        expectError({XERR_VALUE, "tuz.file", XFILE_ERROR_TEXT, operation, "failed to encode the UTF-8 text"});
        // Neither strict failure may leave a target or, in the atomic round, a hidden sibling.
        EXPECT_EQ(Listing(), "");
        ASSERT_TRUE(write(P("t").c_str(), V(bad), XENCODING_UTF8, XUTF_REPLACE, false));
        EXPECT_EQ(Read("t"), "ab\xef\xbf\xbd(");
        // The second round expects an empty directory again.
        ASSERT_TRUE(tuzFileDelete(P("t").c_str()));
    }
}

// ---- writing ----

TEST_F(FileWholeTest, WriteAndAppendReportFailedWrites)
{
    ASSERT_TRUE(tuzFileWriteAll(P("f").c_str(), B("first")));
    // The second text is shorter on purpose: without truncation the file would read "2ndst".
    ASSERT_TRUE(tuzFileWriteAll(P("f").c_str(), B("2nd")));  // truncates
    ASSERT_TRUE(tuzFileAppend(P("f").c_str(), B("+more")));
    // Appending nothing must still create the file.
    ASSERT_TRUE(tuzFileAppend(P("new").c_str(), B("")));
    EXPECT_EQ(Read("f"), "2nd+more");
    EXPECT_EQ(Read("new"), "");
    EXPECT_EQ(ModeOf(P("new")), 0666 & ~Umask());
    EXPECT_FALSE(tuzFileWriteAll(P("f").c_str(), xbytesview{nullptr, 1}));
    expectArgument();

    // The close of a failed write succeeds: the write's failure is reported.
    for (auto write : {tuzFileWriteAll, tuzFileAppend}) {
        // The kernel's /dev/full accepts the open and fails writes with ENOSPC, so the error
        // arises in the write step itself.
        EXPECT_FALSE(write("/dev/full", B("data")));
        checkError({XERR_IO, "tuz.file", XFILE_ERROR_WRITE, "write"});
        ExpectSystem(112, ENOSPC);
        tuzClearError();
    }
}

TEST_F(FileWholeTest, AtomicWriteKeepsTheReplacedMode)
{
    // A file created afresh would not have these modes, so the mode must be taken over from the
    // file being replaced.
    for (mode_t mode : {0600, 0640, 0755}) {
        Write("f", "old");
        ASSERT_EQ(chmod(P("f").c_str(), mode), 0);
        ASSERT_TRUE(tuzFileWriteAtomic(P("f").c_str(), B("new content")));
        EXPECT_EQ(Read("f"), "new content");
        // stat prints the mode in octal without a leading zero, so 0640 is compared as "640".
        EXPECT_EQ(Shell("stat -c %a '" + P("f") + "'"), (std::ostringstream() << std::oct << mode).str());
    }
    {
        // With no file to replace, the umask applies: 0666 without the bits of 027 is 0640.
        UmaskScope scope(027);
        ASSERT_TRUE(tuzFileWriteAtomic(P("created").c_str(), B("x")));
        EXPECT_EQ(ModeOf(P("created")), 0640u);
    }
    EXPECT_EQ(Listing(), "created f ");

    // A bare file name publishes in the working directory.
    std::string cwd = Shell("pwd");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // The result is kept and checked after the directory is restored. An assertion here would
    // return early and leave the process in the scratch directory for the tests that follow.
    bool ok = tuzFileWriteAtomic("bare", B("here"));
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(Read("bare"), "here");
}

// strace shows the order on the kernel's side: the sibling's data is synced
// before the rename, and the directory holding the new name after it, for a
// new target, a replaced one and a bare name in the working directory.
TEST_F(FileWholeTest, AtomicWriteSyncsTheDirectoryAfterTheRename)
{
    if (Shell("command -v strace").empty())
        GTEST_SKIP() << "strace is not installed";
    ASSERT_EQ(mkdir(P("out").c_str(), 0700), 0);
    // strace -y prints the kernel's resolved path of a descriptor, so the comparison needs the
    // directory's real path, free of links.
    std::string real = Shell("realpath '" + P("out") + "'");
    std::string trace = P("trace");
    // The child has no fixture of its own and learns the directory from its inherited environment.
    // The variable is removed again once the command has run.
    setenv("NUVO_ATOMIC_DIR", P("out").c_str(), 1);
    // -f follows further threads and processes, -y adds the path behind each descriptor, and -o
    // keeps the trace apart from the test output. Leak detection is off because LeakSanitizer
    // cannot work while the process is being traced. strace exits with the status of the traced
    // program, so "0" means that the child test passed.
    std::string cmd = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y "
                      "-e trace=fsync,fdatasync,rename,renameat,renameat2 -o '" +
                      trace + "' '" NUVO_BINARY_DIR "/tests/tuz_file_whole_test' "
                      "--gtest_filter=AtomicWriteChild.DISABLED_PublishThreeTimes --gtest_also_run_disabled_tests "
                      "> /dev/null 2>&1; echo $?";
    std::string rc = Shell(cmd);
    unsetenv("NUVO_ATOMIC_DIR");
    ASSERT_EQ(rc, "0") << Read("trace");
    EXPECT_EQ(Read("out/new"), "1");
    EXPECT_EQ(Read("out/bare"), "3");

    std::istringstream lines(Read("trace"));
    std::vector<std::string> calls;
    // "rename" also matches renameat and renameat2. A line with fdatasync does not contain
    // "fsync(", so it is not kept.
    for (std::string line; std::getline(lines, line);)
        if (line.find("fsync(") != std::string::npos || line.find("rename") != std::string::npos)
            calls.push_back(line);
    // Each publication: fsync of the sibling, the rename, fsync of the directory.
    size_t renames = 0;
    // Three publications give nine lines with the renames at indexes 1, 4 and 7. Each rename is
    // judged by its direct neighbours in the filtered list.
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i].find("rename") == std::string::npos)
            continue;
        SCOPED_TRACE(calls[i]);
        renames++;
        EXPECT_NE(calls[i].find("= 0"), std::string::npos);
        // Guards the access to i - 1, as the later ASSERT_LT guards i + 1.
        ASSERT_GT(i, 0u);
        EXPECT_NE(calls[i - 1].find("fsync("), std::string::npos);
        // The sibling must lie in the target's own directory, since a rename cannot cross file
        // systems.
        EXPECT_NE(calls[i - 1].find(real + "/.tuz-write-"), std::string::npos) << calls[i - 1];
        ASSERT_LT(i + 1, calls.size());
        EXPECT_NE(calls[i + 1].find("fsync("), std::string::npos);
        // The closing ">)" right after the path matches the directory itself; a file inside it
        // would continue with a slash.
        EXPECT_NE(calls[i + 1].find("<" + real + ">)"), std::string::npos) << calls[i + 1];
        EXPECT_NE(calls[i + 1].find("= 0"), std::string::npos) << calls[i + 1];
    }
    // Without this count an empty trace would pass, since the loop would have checked nothing.
    EXPECT_EQ(renames, 3u) << Read("trace");
}

// Run by the strace test in a child process.
TEST(AtomicWriteChild, DISABLED_PublishThreeTimes)
{
    // Without the variable there is no directory to publish in, so a direct run of this disabled
    // test fails here.
    const char *dir = getenv("NUVO_ATOMIC_DIR");
    ASSERT_NE(dir, nullptr);
    std::string target = std::string(dir) + "/new";
    ASSERT_TRUE(tuzFileWriteAtomic(target.c_str(), B("0")));  // created
    ASSERT_TRUE(tuzFileWriteAtomic(target.c_str(), B("1")));  // replaced
    // The working directory is not restored, because the child process runs no other test after
    // this one.
    ASSERT_EQ(chdir(dir), 0);
    ASSERT_TRUE(tuzFileWriteAtomic("bare", B("3")));
}

TEST_F(FileWholeTest, AtomicWriteRefusesNonFilesAndLeavesNothingBehind)
{
    Write("target", "t");
    ASSERT_EQ(symlink("target", P("link").c_str()), 0);
    ASSERT_EQ(mkdir(P("sub").c_str(), 0700), 0);
    // The link leads to a regular file and is refused all the same: the check is on the entry
    // itself. Renaming over it would replace the link and leave its target unchanged.
    for (const char *name : {"link", "sub"}) {
        EXPECT_FALSE(tuzFileWriteAtomic(P(name).c_str(), B("x")));
        expectError({XERR_TYPE, "tuz.file", XFILE_ERROR_MOVE, "publish", "the atomic write target is not a regular file"});
    }
    EXPECT_EQ(Shell("readlink '" + P("link") + "'"), "target");
    EXPECT_EQ(Read("target"), "t");

    // A write that fails half-way removes its sibling; the target keeps its content.
    std::string big(64 * 1024, 'b');
    {
        // The limit of 1000 bytes is far below the 65536 to be written, so the failure comes after
        // the sibling exists. The scope ends before the checks below.
        FileSizeLimit limit(1000);
        EXPECT_FALSE(tuzFileWriteAtomic(P("target").c_str(), B(big)));
        checkError({XERR_IO, "tuz.file", XFILE_ERROR_WRITE});
        ExpectSystem(223, EFBIG);
        tuzClearError();
        // The text path has to clean up as well. In UTF-16 the content grows to 131072 bytes plus
        // the mark.
        EXPECT_FALSE(tuzFileWriteTextAtomic(P("target").c_str(), V(big), XENCODING_UTF16_LE, XUTF_STRICT, true));
        tuzClearError();
    }
    EXPECT_EQ(Read("target"), "t");
    EXPECT_EQ(Listing(), "link sub target ");
    // The sibling belongs in the target's directory, so a missing parent shows up as a failed
    // open.
    EXPECT_FALSE(tuzFileWriteAtomic(P("nodir/f").c_str(), B("x")));
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_OPEN});
}

// ---- copying and moving ----

TEST_F(FileWholeTest, CopyKeepsContentAndModeBits)
{
    std::string data;
    for (int i = 0; i < 300000; i++)
        data.push_back(char(i * 131 >> 3));
    Write("src", data);
    // Execute bits never come from a plain 0666 creation, so finding them on the target proves
    // that the mode was copied.
    ASSERT_EQ(chmod(P("src").c_str(), 0751), 0);
    ASSERT_TRUE(tuzFileCopy(P("src").c_str(), P("dst").c_str(), false));
    EXPECT_EQ(Read("dst"), data);
    EXPECT_EQ(ModeOf(P("dst")), 0751u);

    EXPECT_FALSE(tuzFileCopy(P("src").c_str(), P("dst").c_str(), false));
    expectError({XERR_EXISTS, "tuz.file", XFILE_ERROR_COPY, "copy", "the copy target already exists"});
    // Different content first, so that the comparison shows the target was really replaced.
    Write("dst", "other");
    ASSERT_TRUE(tuzFileCopy(P("src").c_str(), P("dst").c_str(), true));
    EXPECT_EQ(Read("dst"), data);

    // A kernel file answers the in-kernel copy with nothing: read and written instead.
    ASSERT_TRUE(tuzFileCopy("/proc/self/cmdline", P("cmdline").c_str(), false));
    std::string own;
    {
        // The expected bytes are read through stdio, independently of the library under test.
        FILE *f = fopen("/proc/self/cmdline", "rb");
        own = ReadStream(f);
        fclose(f);
    }
    EXPECT_FALSE(own.empty());
    EXPECT_EQ(Read("cmdline"), own);
    EXPECT_EQ(Listing(), "cmdline dst src ");
}

TEST_F(FileWholeTest, CopyRefusals)
{
    Write("src", "s");
    Write("other", "o");
    // A second name for the same inode: the paths differ, so the refusal must rest on file
    // identity and not on comparing names.
    ASSERT_EQ(link(P("src").c_str(), P("hard").c_str()), 0);
    ASSERT_EQ(symlink("src", P("link").c_str()), 0);
    ASSERT_EQ(mkdir(P("sub").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
    struct Case {
        const char *from, *to;
        xerrkind kind;
        const char *message;
    } cases[] = {
        {"src", "src", XERR_ARGUMENT, "source and target refer to the same file"},
        {"src", "hard", XERR_ARGUMENT, "source and target refer to the same file"},
        {"link", "copy", XERR_TYPE, "the copy source path is not a regular file"},
        {"sub", "copy", XERR_TYPE, "the copy source path is not a regular file"},
        {"fifo", "copy", XERR_TYPE, "the copy source path is not a regular file"},
        {"src", "link", XERR_TYPE, "the copy target is not a regular file"},
        {"src", "sub", XERR_TYPE, "the copy target is not a regular file"},
    };
    // Replacement is allowed throughout, so no refusal here can stem from an existing target. The
    // "fifo" source must be turned down by its type, because a blocking open for reading would
    // wait for a writer that never comes.
    for (const Case &c : cases) {
        EXPECT_FALSE(tuzFileCopy(P(c.from).c_str(), P(c.to).c_str(), true)) << c.from << " " << c.to;
        expectError({c.kind, "tuz.file", XFILE_ERROR_COPY, "copy", c.message});
    }
    // A missing source is reported from the stat step, unlike the refusals above.
    EXPECT_FALSE(tuzFileCopy(P("missing").c_str(), P("copy").c_str(), true));
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_STAT});
    EXPECT_EQ(Read("src"), "s");
    EXPECT_EQ(Shell("readlink '" + P("link") + "'"), "src");
    EXPECT_EQ(Listing(), "fifo hard link other src sub ");

    // Following the final link copies what it names.
    ASSERT_TRUE(tuzFileCopyImpl(P("link").c_str(), P("copy").c_str(), false, true));
    EXPECT_EQ(Read("copy"), "s");

    // A copy that fails half-way leaves the target and no sibling.
    std::string big(256 * 1024, 'x');
    Write("big", big);
    {
        // 4096 of the 262144 bytes may be written, so the copy breaks off with its sibling partly
        // filled.
        FileSizeLimit limit(4096);
        EXPECT_FALSE(tuzFileCopy(P("big").c_str(), P("other").c_str(), true));
        checkError({XERR_IO});
        EXPECT_EQ(tuzErrorSystemCode(tuzGetError()), 223);
        tuzClearError();
    }
    EXPECT_EQ(Read("other"), "o");
    EXPECT_EQ(Listing(), "big copy fifo hard link other src sub ");
}

TEST_F(FileWholeTest, MoveRenamesOrCopiesAcrossDevices)
{
    Write("a", "alpha");
    ASSERT_TRUE(tuzFileMove(P("a").c_str(), P("b").c_str(), false));
    EXPECT_FALSE(Exists("a"));
    EXPECT_EQ(Read("b"), "alpha");

    Write("c", "charlie");
    // b2 serves twice: as the other name of the same file in the refusals, and later to show that
    // replacing b leaves the old inode alone.
    ASSERT_EQ(link(P("b").c_str(), P("b2").c_str()), 0);
    ASSERT_EQ(symlink("b", P("link").c_str()), 0);
    struct Case {
        const char *from, *to;
        bool replace;
        xerrkind kind;
        const char *message;
    } cases[] = {
        {"c", "b", false, XERR_EXISTS, "the move target already exists"},
        {"b", "b2", true, XERR_ARGUMENT, "source and target refer to the same file"},
        {"link", "d", true, XERR_TYPE, "the move source path is not a regular file"},
        {"c", "link", true, XERR_TYPE, "the move target path is not a regular file"},
    };
    // For "b" to "b2", POSIX rename() succeeds and does nothing when both names are links to one
    // file. The identity check has to come first, or the move would report success with the source
    // still there.
    for (const Case &c : cases) {
        EXPECT_FALSE(tuzFileMove(P(c.from).c_str(), P(c.to).c_str(), c.replace));
        expectError({c.kind, "tuz.file", XFILE_ERROR_MOVE, "move", c.message});
    }
    ASSERT_TRUE(tuzFileMove(P("c").c_str(), P("b").c_str(), true));
    EXPECT_EQ(Read("b"), "charlie");
    // The move swapped the entry "b" and did not write into the old file, so the other link still
    // shows "alpha".
    EXPECT_EQ(Read("b2"), "alpha");

    // /dev/shm is another file system: the move copies, then deletes.
    std::string shm = "/dev/shm/tuz_move_" + std::to_string(getpid());
    FILE *f = fopen(shm.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("from shm", f);
    fclose(f);
    ASSERT_EQ(chmod(shm.c_str(), 0640), 0);
    // A precondition: on one device a plain rename would succeed and the copying path would go
    // untested.
    ASSERT_EQ(Shell("stat -c %d '" + shm + "'") == Shell("stat -c %d '" + dir + "'"), false);
    // Starting without an error lets the check after the move prove that a rename refused across
    // devices leaves no error behind once the fallback succeeds.
    tuzClearError();
    ASSERT_TRUE(tuzFileMove(shm.c_str(), P("moved").c_str(), false));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(access(shm.c_str(), F_OK), -1);
    EXPECT_EQ(Read("moved"), "from shm");
    EXPECT_EQ(ModeOf(P("moved")), 0640u);
    EXPECT_EQ(Listing(), "b b2 link moved ");
}

// ---- entries ----

TEST_F(FileWholeTest, DeleteRemovesFilesAndLinksOnly)
{
    Write("f", "x");
    ASSERT_EQ(symlink("f", P("link").c_str()), 0);
    ASSERT_EQ(mkdir(P("sub").c_str(), 0700), 0);
    // Deleting a link removes the link itself; the file it names must keep its content.
    ASSERT_TRUE(tuzFileDelete(P("link").c_str()));
    EXPECT_EQ(Read("f"), "x");
    ASSERT_TRUE(tuzFileDelete(P("f").c_str()));
    EXPECT_FALSE(tuzFileDelete(P("f").c_str()));
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_DELETE, "delete", "failed to delete the file"});
    ExpectSystem(2, ENOENT);
    // A directory is refused with a permission error and stays in place.
    EXPECT_FALSE(tuzFileDelete(P("sub").c_str()));
    checkError({XERR_PERMISSION, "tuz.file", XFILE_ERROR_DELETE});
    EXPECT_TRUE(Exists("sub"));
    EXPECT_FALSE(tuzFileDelete(""));
    expectArgument();
}

TEST_F(FileWholeTest, DeleteOpenChecksThatThePathStillNamesTheFile)
{
    Write("f", "content");
    xfile *f = tuzOpen(P("f").c_str(), XFILE_READ);
    ASSERT_NE(f, nullptr);
    // Deletion takes away the name. The open descriptor keeps the inode alive, so the read below
    // still returns the content.
    ASSERT_TRUE(tuzFileDeleteOpen(f, P("f").c_str()));
    EXPECT_FALSE(Exists("f"));
    char buf[16] = {};
    size_t n;
    EXPECT_TRUE(tuzRead(f, buf, sizeof buf, &n));
    EXPECT_EQ(std::string(buf, n), "content");

    // Replaced meanwhile, or named through a link: the other object stays.
    Write("f", "newcomer");
    EXPECT_FALSE(tuzFileDeleteOpen(f, P("f").c_str()));
    expectError({XERR_STATE, "tuz.file", XFILE_ERROR_DELETE, "delete-open", "the path does not name the open file"});
    EXPECT_TRUE(tuzClose(f));
    // From here f is the newcomer itself, so the link below does lead to the open file and is
    // still refused, because the entry the path names is the link.
    f = tuzOpen(P("f").c_str(), XFILE_READ);
    ASSERT_EQ(symlink("f", P("link").c_str()), 0);
    EXPECT_FALSE(tuzFileDeleteOpen(f, P("link").c_str()));
    expectError({XERR_STATE, "tuz.file", XFILE_ERROR_DELETE});
    // A path that names nothing is a NOT_FOUND failure, distinct from the STATE error for a path
    // that names something else.
    EXPECT_FALSE(tuzFileDeleteOpen(f, P("missing").c_str()));
    expectError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_DELETE, "delete-open", "failed to mark the open file for deletion"});
    EXPECT_FALSE(tuzFileDeleteOpen(f, ""));
    expectArgument();
    EXPECT_TRUE(tuzClose(f));
    EXPECT_EQ(Read("f"), "newcomer");

    // Bare names resolve in the working directory.
    std::string cwd = Shell("pwd");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    f = tuzOpen("f", XFILE_READ);
    // The outcome is stored so that the working directory is restored before anything is asserted.
    bool ok = f && tuzFileDeleteOpen(f, "f");
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(Exists("f"));
    tuzClose(f);
}

TEST_F(FileWholeTest, DeleteOpenNeedsTheDescriptorBackend)
{
    xfile *f = ForeignFile(XFILE_READ);
    ASSERT_NE(f, nullptr);
    // No file "f" exists in this test, yet the error is UNSUPPORTED and not NOT_FOUND: the backend
    // is judged before the path.
    EXPECT_FALSE(tuzFileDeleteOpen(f, P("f").c_str()));
    expectError({XERR_UNSUPPORTED, "tuz.file", XFILE_ERROR_DELETE, "delete-open",
                 "open-file deletion requires a native backend"});
    EXPECT_TRUE(tuzClose(f));
}

TEST_F(FileWholeTest, ExistsAndTheQuietStatNeverRaiseForMissingPaths)
{
    Write("f", "x");
    ASSERT_EQ(symlink("f", P("link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", P("dangling").c_str()), 0);
    ASSERT_EQ(mkdir(P("sub").c_str(), 0700), 0);
    EXPECT_FALSE(tuzFileWriteAll("", B("")));  // an error the caller still holds
    // Later checks compare this pointer, so a quiet call that cleared or replaced the caller's
    // error would be noticed.
    const xerror *held = tuzGetError();
    struct Case {
        const char *name;
        bool exists;
    } cases[] = {{"f", true}, {"link", true}, {"dangling", false}, {"sub", false}, {"missing", false}, {"f/child", false}};
    // The answer is true for a regular file, reached directly or through a link. A directory, a
    // dangling link and a path below a regular file all give false, without raising an error.
    for (const Case &c : cases)
        EXPECT_EQ(tuzFileExists(P(c.name).c_str()), c.exists) << c.name;
    EXPECT_FALSE(tuzFileExists(nullptr));
    EXPECT_FALSE(tuzFileExists(""));
    // A path that is not valid UTF-8 also counts as missing.
    EXPECT_FALSE(tuzFileExists("bad\xff"));

    bool exists = true;
    xfileinfo info;
    // The return value says that the question was answered, and exists carries the answer. Both a
    // missing name and a path below a regular file are answers, not failures.
    EXPECT_TRUE(tuzFileStatQuiet(P("missing").c_str(), false, &exists, &info));
    EXPECT_FALSE(exists);
    EXPECT_TRUE(tuzFileStatQuiet(P("f/child").c_str(), false, &exists, nullptr));
    EXPECT_FALSE(exists);
    EXPECT_EQ(tuzGetError(), held);
    // Without following, a dangling link exists as an entry of type link. Following, as in the
    // next call, reports the file behind the link.
    EXPECT_TRUE(tuzFileStatQuiet(P("dangling").c_str(), false, &exists, &info));
    EXPECT_TRUE(exists);
    EXPECT_EQ(info.Type, XFILE_TYPE_LINK);
    EXPECT_TRUE(tuzFileStatQuiet(P("link").c_str(), true, &exists, &info));
    EXPECT_EQ(info.Type, XFILE_TYPE_FILE);
    EXPECT_EQ(tuzGetError(), held);
    tuzClearError();

    // Other failures fail.
    std::string loop = P("loop");
    // The link names itself. As a directory component of "loop/x" it must be resolved even when
    // the final entry is not followed, so the lookup ends in ELOOP, which says nothing about
    // existence.
    ASSERT_EQ(symlink("loop", loop.c_str()), 0);
    EXPECT_FALSE(tuzFileStatQuiet((loop + "/x").c_str(), false, &exists, &info));
    checkError({XERR_IO, "tuz.file", XFILE_ERROR_STAT});
    ExpectSystem(1921, ELOOP);
    tuzClearError();
    // The exists pointer is required, while info may be null, as in the "f/child" call above.
    EXPECT_FALSE(tuzFileStatQuiet(P("f").c_str(), false, nullptr, &info));
    expectArgument();
}

TEST_F(FileWholeTest, TouchCreatesOrUpdatesTimes)
{
    ASSERT_TRUE(tuzFileTouch(P("new").c_str()));
    EXPECT_EQ(Read("new"), "");
    EXPECT_EQ(ModeOf(P("new")), 0666 & ~Umask());

    Write("old", "keep me");
    // Read-only, so that for an ordinary user touching the file must not depend on opening it for
    // writing.
    ASSERT_EQ(chmod(P("old").c_str(), 0444), 0);
    ASSERT_EQ(symlink("old", P("link").c_str()), 0);
    struct timespec past[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
    ASSERT_EQ(utimensat(AT_FDCWD, P("old").c_str(), past, 0), 0);
    // statx is used because struct stat has no birth time.
    struct statx before;
    ASSERT_EQ(statx(AT_FDCWD, P("old").c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &before), 0);
    ASSERT_TRUE(tuzFileTouch(P("link").c_str()));  // follows the link
    struct statx after;
    ASSERT_EQ(statx(AT_FDCWD, P("old").c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &after), 0);
    // Setting both times to more than a year after the old stamp leaves no doubt that they were
    // updated, without comparing against the exact clock.
    EXPECT_GT(after.stx_mtime.tv_sec, 946684800 + 86400 * 365);
    EXPECT_GT(after.stx_atime.tv_sec, 946684800 + 86400 * 365);
    // Not every file system reports a birth time, so the mask is checked first. An unchanged value
    // shows that the file was updated in place and not created anew.
    if (before.stx_mask & STATX_BTIME) {
        EXPECT_EQ(after.stx_btime.tv_sec, before.stx_btime.tv_sec);
    }
    EXPECT_EQ(Read("old"), "keep me");

    EXPECT_FALSE(tuzFileTouch(dir.c_str()));
    checkError({XERR_PERMISSION, "tuz.file", XFILE_ERROR_TOUCH, "touch", "failed to create or open the touched file"});
    tuzClearError();
    EXPECT_FALSE(tuzFileTouch(P("nodir/x").c_str()));
    checkError({XERR_NOT_FOUND, "tuz.file", XFILE_ERROR_TOUCH, "touch"});
    tuzClearError();
}

TEST_F(FileWholeTest, FifosAreCreatedWithTheirMode)
{
    ASSERT_TRUE(tuzFifoCreate(P("fifo").c_str(), 0640));
    struct stat sb;
    ASSERT_EQ(lstat(P("fifo").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISFIFO(sb.st_mode));
    // The requested mode passes through the umask like any creation: under 077, for example, 0640
    // would become 0600.
    EXPECT_EQ(sb.st_mode & 07777, 0640 & ~Umask());
    EXPECT_FALSE(tuzFifoCreate(P("fifo").c_str(), 0640));
    expectError({XERR_EXISTS, "tuz.fifo", XFIFO_ERROR_CREATE, "create", "failed to create the FIFO"});
    // 010000 lies just above the 07777 permission bits and is refused before anything is created,
    // as the last check confirms.
    EXPECT_FALSE(tuzFifoCreate(P("x").c_str(), 010000));
    expectArgument();
    EXPECT_FALSE(tuzFifoCreate("", 0600));
    expectArgument();
    EXPECT_FALSE(Exists("x"));
}

}  // namespace
