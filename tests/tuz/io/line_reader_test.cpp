// The bounded line reader: terminators, the limit with its CR allowance, the
// sticky failure, argument rules, and a differential run against a plain
// splitter over random texts delivered in random short reads (the buffer
// compaction and the resumed LF search are where faults would hide).
#include <tuz/io.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tuz/expect_error.h"

namespace {

// A source that hands out at most a few bytes per read.
struct Trickle {
    std::string data;
    std::mt19937 *rng = nullptr;
    size_t most = 1;
    size_t pos = 0;
    bool failAtEnd = false;
};

bool trickleRead(ptr c, void *buf, size_t size, size_t *read)
{
    auto *t = static_cast<Trickle *>(c);
    if (t->pos == t->data.size() && t->failAtEnd) {
        tuzSetErrorInfo(XERR_IO, "test.source", 5, "source broke");
        return false;
    }
    size_t n = std::min({size, t->data.size() - t->pos, t->rng ? 1 + (*t->rng)() % t->most : t->most});
    memcpy(buf, t->data.data() + t->pos, n);
    t->pos += n;
    *read = n;
    return true;
}

const xreaderops kTrickle = {trickleRead, nullptr, nullptr, nullptr, nullptr};

// "text|LF", "text|CRLF", "text|NONE", "END" or "LIMIT"; stops after the first failure.
std::vector<std::string> readLines(xreader *r, size_t maxLine)
{
    std::vector<std::string> out;
    xlinereader *lines = tuzLineReaderCreate(r, maxLine);
    EXPECT_NE(lines, nullptr);
    for (;;) {
        xlineview line;
        xlinenext next = tuzLineReaderNext(lines, &line);
        if (next == XLINE_NEXT_END) {
            out.push_back("END");
            break;
        }
        if (next == XLINE_NEXT_ERROR) {
            expectError({XERR_RANGE, "tuz.io", XIO_ERROR_LIMIT, "read-line",
                         "line content exceeds the configured byte limit"});
            out.push_back("LIMIT");
            // Every later call fails with the state preset.
            EXPECT_EQ(tuzLineReaderNext(lines, &line), XLINE_NEXT_ERROR);
            expectState();
            break;
        }
        static const char *ends[] = {"NONE", "LF", "CRLF"};
        out.push_back(std::string(line.Text.Data, line.Text.Size) + "|" + ends[line.End]);
    }
    EXPECT_TRUE(tuzLineReaderDestroy(lines));
    return out;
}

std::vector<std::string> reference(const std::string &data, size_t maxLine)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t lf = data.find('\n', pos);
        std::string line = data.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        std::string end = "NONE";
        if (lf != std::string::npos) {
            end = "LF";
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
                end = "CRLF";
            }
        }
        if (line.size() > maxLine) {
            out.push_back("LIMIT");
            return out;
        }
        out.push_back(line + "|" + end);
        if (lf == std::string::npos)
            break;
        pos = lf + 1;
    }
    out.push_back("END");
    return out;
}

std::vector<std::string> linesOf(const std::string &data, size_t maxLine, size_t most)
{
    Trickle t{data, nullptr, most};
    xreader *r = tuzReaderCreate(&kTrickle, &t);
    auto out = readLines(r, maxLine);
    tuzReaderDestroy(r);
    return out;
}

using V = std::vector<std::string>;

TEST(LineReaderTest, TerminatorsAndLimitOfThree)
{
    struct Case {
        std::string input;
        V want;
    } cases[] = {
        {"abc\r\n", {"abc|CRLF", "END"}},
        {"abcd\n", {"LIMIT"}},
        {"xy", {"xy|NONE", "END"}},
        {"\n", {"|LF", "END"}},
        {"", {"END"}},
        {"a\rb\n", {"a\rb|LF", "END"}},  // a lone CR is content
        {"abc\r", {"LIMIT"}},           // the CR that never met its LF counts
        {"ab\r", {"ab\r|NONE", "END"}},
        {"abc\rd\n", {"LIMIT"}},
        {"\r\n\r\n", {"|CRLF", "|CRLF", "END"}},
        {"abc\nde\r\nf", {"abc|LF", "de|CRLF", "f|NONE", "END"}},
        {"abc\nabcd", {"abc|LF", "LIMIT"}},
    };
    for (const Case &c : cases)
        for (size_t most : {1, 2, 100}) {
            SCOPED_TRACE(testing::PrintToString(c.input) + " in reads of " + std::to_string(most));
            EXPECT_EQ(linesOf(c.input, 3, most), c.want);
        }
}

TEST(LineReaderTest, MatchesPlainSplitterOnRandomText)
{
    const char *env = getenv("NUVO_IO_LINE_COUNT");
    int count = env ? atoi(env) : 3000;
    std::mt19937 rng(2024);
    for (int i = 0; i < count; i++) {
        // Mostly short limits over short texts; some long lines past the 4096-byte reads.
        bool longLines = i % 10 == 0;
        size_t maxLine = longLines ? 1 + rng() % 12000 : 1 + rng() % 24;
        size_t length = longLines ? rng() % 40000 : rng() % 200;
        std::string data(length, 'a');
        for (char &ch : data) {
            unsigned pick = rng() % (longLines ? 5000 : 10);
            ch = pick == 0 ? '\n' : pick == 1 ? '\r' : char('a' + pick % 26);
        }
        Trickle t{data, &rng, longLines ? 9000u : 1 + rng() % 8};
        xreader *r = tuzReaderCreate(&kTrickle, &t);
        ASSERT_EQ(readLines(r, maxLine), reference(data, maxLine)) << "case " << i << " limit " << maxLine;
        tuzReaderDestroy(r);
    }
}

TEST(LineReaderTest, ReaderFailureIsStickyAndKeepsItsError)
{
    Trickle t{"one\ntwo", nullptr, 100};
    t.failAtEnd = true;
    xreader *r = tuzReaderCreate(&kTrickle, &t);
    xlinereader *lines = tuzLineReaderTake(&r, 10);
    ASSERT_NE(lines, nullptr);
    EXPECT_EQ(r, nullptr);
    xlineview line;
    ASSERT_EQ(tuzLineReaderNext(lines, &line), XLINE_NEXT_LINE);
    EXPECT_EQ(std::string(line.Text.Data, line.Text.Size), "one");
    EXPECT_EQ(tuzLineReaderNext(lines, &line), XLINE_NEXT_ERROR);
    expectError({XERR_IO, "test.source", 5, nullptr, "source broke"});
    EXPECT_EQ(tuzLineReaderNext(lines, &line), XLINE_NEXT_ERROR);
    expectState();
    EXPECT_TRUE(tuzLineReaderDestroy(lines));
}

TEST(LineReaderTest, ArgumentRules)
{
    Trickle t{std::string(64, 'x') + "\nrest", nullptr, 100};
    xreader *r = tuzReaderCreate(&kTrickle, &t);
    for (size_t bad : {size_t(0), SIZE_MAX - 1, SIZE_MAX}) {
        EXPECT_EQ(tuzLineReaderCreate(r, bad), nullptr);
        expectArgument();
    }
    EXPECT_EQ(tuzLineReaderCreate(nullptr, 5), nullptr);
    expectArgument();
    EXPECT_EQ(tuzLineReaderTake(nullptr, 5), nullptr);
    expectArgument();
    xlinereader *lines = tuzLineReaderCreate(r, SIZE_MAX - 2);
    ASSERT_NE(lines, nullptr);
    xlineview line;
    ASSERT_EQ(tuzLineReaderNext(lines, &line), XLINE_NEXT_LINE);
    ASSERT_EQ(line.Text.Size, 64u);
    // The output view may not live in the line buffer it would describe.
    auto *inside = reinterpret_cast<xlineview *>(const_cast<char *>(line.Text.Data));
    EXPECT_EQ(tuzLineReaderNext(lines, inside), XLINE_NEXT_ERROR);
    expectArgument();
    EXPECT_EQ(tuzLineReaderNext(lines, nullptr), XLINE_NEXT_ERROR);
    expectArgument();
    ASSERT_EQ(tuzLineReaderNext(lines, &line), XLINE_NEXT_LINE);  // refused calls consumed nothing
    EXPECT_EQ(std::string(line.Text.Data, line.Text.Size), "rest");
    EXPECT_TRUE(tuzLineReaderDestroy(lines));
    EXPECT_TRUE(tuzReaderDestroy(r));  // borrowed: still the caller's
}

}  // namespace
