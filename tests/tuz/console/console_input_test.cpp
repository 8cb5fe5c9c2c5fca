// ctest-label: concurrency
// Standard input: printf pipes feed the console's character and line readers
// (CR LF, a lone CR, a last line without LF, limits, broken UTF-8) and the
// standard-input reader under a line reader; exactly one character is taken
// per call; the owner slot lets one reader in at a time, also across threads.
#include <tuz/console.h>
#include <tuz/io.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tuz/console/console_test_util.h"
#include "tuz/expect_error.h"

namespace {

// Standard input reads the output of `printf FORMAT` for the length of a scope.
class StdinFrom {
public:
    explicit StdinFrom(const std::string &format)
        : proc_(popen(("printf '" + format + "'").c_str(), "r")), redirect_(0, fileno(proc_))
    {
    }
    ~StdinFrom()
    {
        redirect_.restore();
        pclose(proc_);
    }

private:
    FILE *proc_;
    Redirect redirect_;
};

void expectInUse()
{
    expectError({XERR_STATE, "tuz.io", XIO_ERROR_READ, "acquire-stdin", "standard input is already in use"});
}

// Lines until the end of input; "!message" for a failure (which ends the run).
std::vector<std::string> readLines(size_t maxBytes)
{
    std::vector<std::string> out;
    for (;;) {
        xbuffer *line = tuzConsoleReadLine(maxBytes);
        if (!line) {
            if (const xerror *e = tuzGetError())
                out.push_back(std::string("!") + tuzErrorMessage(e));
            tuzClearError();
            return out;
        }
        out.emplace_back(reinterpret_cast<const char *>(line->Data), line->Size);
        tuzBufferDestroy(line);
    }
}

using V = std::vector<std::string>;

TEST(ConsoleInputTest, LinesFromPrintf)
{
    struct Case {
        const char *format;
        size_t maxBytes;
        V want;
    } cases[] = {
        {"ab\\r\\ncd", 100, {"ab", "cd"}},
        {"a\\rb", 100, {"a\rb"}},
        {"a\\r", 100, {"a\r"}},
        {"x\\r\\r\\n\\n", 100, {"x\r", ""}},
        {"\\n\\n", 100, {"", ""}},
        {"", 100, {}},
        {"\\303\\251t\\360\\237\\230\\200\\n", 100, {"\xc3\xa9t\xf0\x9f\x98\x80"}},
        {"0123456789\\r\\nnext", 10, {"0123456789", "next"}},
        {"0123456789A\\n", 10, {"!console line limit exceeded"}},
        {"012345678\\r\\r\\n", 10, {"012345678\r"}},
        {"0123456789\\rX", 10, {"!console line limit exceeded"}},
        {"\\303\\251", 1, {"!console line limit exceeded"}},
        {"ok\\nbad\\377\\n", 100, {"ok", "!invalid UTF-8 input"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        StdinFrom in(c.format);
        EXPECT_EQ(readLines(c.maxBytes), c.want);
    }
}

TEST(ConsoleInputTest, CharactersAndBrokenUtf8)
{
    struct Case {
        const char *format;
        uint32_t codepoint;  // 0: a failure with message
        const char *message;
    } cases[] = {
        {"A", 'A', nullptr},
        {"\\303\\251", 0xE9, nullptr},
        {"\\342\\202\\254", 0x20AC, nullptr},
        {"\\364\\217\\277\\277", 0x10FFFF, nullptr},
        {"\\377", 0, "invalid UTF-8 input"},
        {"\\200", 0, "invalid UTF-8 input"},
        {"\\301\\201", 0, "invalid UTF-8 input"},
        {"\\303", 0, "truncated or invalid UTF-8 input"},
        {"\\303A", 0, "truncated or invalid UTF-8 input"},
        {"\\340\\200\\200", 0, "invalid Unicode scalar input"},
        {"\\355\\240\\200", 0, "invalid Unicode scalar input"},
        {"\\364\\220\\200\\200", 0, "invalid Unicode scalar input"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        StdinFrom in(c.format);
        uint32_t cp = 0;
        int got = tuzConsoleReadChar(&cp);
        if (c.message) {
            EXPECT_EQ(got, -1);
            expectError({XERR_IO, "tuz.console", XCONSOLE_ERROR_UTF8, "read", c.message});
        } else {
            EXPECT_EQ(got, 1);
            EXPECT_EQ(cp, c.codepoint);
            EXPECT_EQ(tuzConsoleReadChar(&cp), 0);
        }
    }
    EXPECT_EQ(tuzConsoleReadChar(nullptr), -1);
    expectError({XERR_ARGUMENT, "tuz.console", XCONSOLE_ERROR_READ, "read", "null codepoint output"});
}

TEST(ConsoleInputTest, TakesExactlyOneCharacter)
{
    StdinFrom in("\\303\\251xy\\nrest");
    uint32_t cp = 0;
    ASSERT_EQ(tuzConsoleReadChar(&cp), 1);
    EXPECT_EQ(cp, 0xE9u);
    char next = 0;
    ASSERT_EQ(read(0, &next, 1), 1);  // the byte after the character is still there
    EXPECT_EQ(next, 'x');
    EXPECT_EQ(readLines(100), (V{"y", "rest"}));
}

TEST(ConsoleInputTest, StdinReaderOwnsStandardInput)
{
    StdinFrom in("one\\r\\ntwo\\nthree");
    xreader *r = tuzReaderStdin();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tuzReaderStdin(), nullptr);
    expectInUse();
    uint32_t cp;
    EXPECT_EQ(tuzConsoleReadChar(&cp), -1);
    expectInUse();
    EXPECT_EQ(tuzConsoleReadLine(10), nullptr);
    expectInUse();
    int stranger;
    EXPECT_FALSE(tuzConsoleStdinRelease(&stranger));
    expectState();
    EXPECT_FALSE(tuzReaderCanSeek(r));

    xlinereader *lines = tuzLineReaderTake(&r, 16);
    ASSERT_NE(lines, nullptr);
    V got;
    xlineview line;
    while (tuzLineReaderNext(lines, &line) == XLINE_NEXT_LINE)
        got.push_back(std::string(line.Text.Data, line.Text.Size) + "/" + std::to_string(line.End));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(got, (V{"one/2", "two/1", "three/0"}));
    EXPECT_TRUE(tuzLineReaderDestroy(lines));  // destroys the reader: input is free again

    xreader *again = tuzReaderStdin();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(tuzReaderDestroy(again));
    EXPECT_EQ(tuzConsoleReadChar(&cp), 0);
}

TEST(ConsoleInputTest, ConcurrentReaderFailsAtOnce)
{
    Pipe pipe;
    Redirect in(0, pipe.read);
    std::atomic<int> early{0}, inUse{0};
    int results[2] = {9, 9};
    uint32_t codepoints[2] = {0, 0};
    std::thread readers[2];
    for (int i = 0; i < 2; i++)
        readers[i] = std::thread([&, i] {
            results[i] = tuzConsoleReadChar(&codepoints[i]);
            if (results[i] < 0) {
                const xerror *e = tuzGetError();
                inUse += e && std::string(tuzErrorMessage(e)) == "standard input is already in use";
                tuzClearError();
                early++;
                early.notify_all();
            }
        });
    // The loser comes back without any input; only then does the winner get its byte.
    early.wait(0);
    ASSERT_EQ(write(pipe.write, "z", 1), 1);
    for (auto &t : readers)
        t.join();
    in.restore();
    EXPECT_EQ(inUse.load(), 1);
    int winner = results[0] == 1 ? 0 : 1;
    EXPECT_EQ(results[winner], 1);
    EXPECT_EQ(results[1 - winner], -1);
    EXPECT_EQ(codepoints[winner], uint32_t('z'));
}

}  // namespace
