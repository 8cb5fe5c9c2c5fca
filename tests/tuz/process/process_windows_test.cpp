// The Windows command line and environment block builders: the quoting
// table, the shell wrapping, and the sorted, case-insensitive block.
#include <tuz/memory.h>
#include <tuz/process.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tuz/expect_error.h"
#include "process/process_internal.h"

namespace {

using tuz::process::windowsCommandLine;
using tuz::process::windowsEnvironmentBlock;
using tuz::process::windowsQuote;

std::string quote(cstr word)
{
    std::string out(windowsQuote(word, nullptr), '?');
    EXPECT_EQ(windowsQuote(word, out.data()), out.size());
    return out;
}

TEST(ProcessWindows, QuotingTable)
{
    struct Case {
        cstr word;
        cstr quoted;
    };
    const Case cases[] = {
        {"", "\"\""},
        {nullptr, "\"\""},
        {"a b", "\"a b\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\\\b", "a\\\\b"},
        {"a b\\", "\"a b\\\\\""},
        {"x\\\"y z", "\"x\\\\\\\"y z\""},
        {"tab\there", "\"tab\there\""},
        {"line\nend", "\"line\nend\""},
        {"vt\vx", "\"vt\vx\""},
        {"cr\rx", "cr\rx"},  // other control characters never quote
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"trail\\\\ q", "\"trail\\\\ q\""},
        {"end\\\\\\", "end\\\\\\"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(quote(k.word), k.quoted) << (k.word ? k.word : "(null)");
}

std::string line(const xprocessconfig &c)
{
    size_t size = 0;
    str text = windowsCommandLine(&c, &size);
    EXPECT_NE(text, nullptr);
    std::string out = text ? std::string(text, size) : "";
    tuzFree(text);
    return out;
}

TEST(ProcessWindows, CommandLines)
{
    const cstr args[] = {"plain", "two words", "", "q\"uote"};
    xprocessconfig c;
    tuzProcessConfigInit(&c);
    c.Program = "C:\\Program Files\\tool.exe";
    c.Args = args;
    c.ArgCount = 4;
    EXPECT_EQ(line(c), "\"C:\\Program Files\\tool.exe\" plain \"two words\" \"\" \"q\\\"uote\"");
    c.Arg0 = "tool";
    EXPECT_EQ(line(c), "tool plain \"two words\" \"\" \"q\\\"uote\"");

    // The shell command goes between the outer quotes byte for byte.
    tuzProcessShellConfigInit(&c, "echo \"a b\" & dir");
    EXPECT_EQ(line(c), "cmd.exe /D /S /C \"echo \"a b\" & dir\"");

    const cstr bad[] = {"ok", "\xFF"};
    tuzProcessConfigInit(&c);
    c.Program = "p";
    c.Args = bad;
    c.ArgCount = 2;
    size_t size;
    EXPECT_EQ(windowsCommandLine(&c, &size), nullptr);
    expectError({XERR_VALUE, "tuz.process", XPROCESS_ERROR_COMMAND, "spawn.command", "process command is not valid UTF-8"});
}

// The block as strings (UTF-8) up to the final empty one.
std::vector<std::string> strings(const uint16_t *block, size_t units)
{
    std::vector<std::string> out;
    if (units == 2 && block[0] == 0 && block[1] == 0)
        return out;
    std::string cur;
    for (size_t i = 0; i + 1 < units; i++) {
        if (block[i] == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += (char)block[i];  // the tests use ASCII only
        }
    }
    EXPECT_EQ(block[units - 1], 0);
    return out;
}

TEST(ProcessWindows, EnvironmentBlocks)
{
    using Strings = std::vector<std::string>;
    const cstr parent[] = {"Path=C:\\old", "HOME=C:\\h", "=C:=C:\\dir", "zeta=1", "Keep=me"};
    struct Case {
        const char *what;
        std::vector<xprocessenv> env;
        bool inherit;
        Strings block;
    };
    const Case cases[] = {
        {"replace whatever the case", {{"PATH", "x"}}, true, {"=C:=C:\\dir", "HOME=C:\\h", "Keep=me", "PATH=x", "zeta=1"}},
        {"last entry wins", {{"A", "1"}, {"a", "2"}}, false, {"a=2"}},
        {"null removes", {{"A", "1"}, {"A", nullptr}}, false, {}},
        {"remove from parent", {{"keep", nullptr}, {"ZETA", nullptr}}, true, {"=C:=C:\\dir", "HOME=C:\\h", "Path=C:\\old"}},
        {"sorted ignoring case", {{"b", "1"}, {"A", "2"}, {"C", ""}}, false, {"A=2", "b=1", "C="}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        uint16_t *block = nullptr;
        size_t units = 0;
        ASSERT_TRUE(windowsEnvironmentBlock(parent, 5, k.env.data(), k.env.size(), k.inherit, &block, &units));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(strings(block, units), k.block);
        if (k.block.empty()) {
            EXPECT_EQ(units, 2u);  // an empty set is two NULs
        }
        tuzFree(block);
    }
    uint16_t *block = (uint16_t *)1;
    size_t units = 9;
    ASSERT_TRUE(windowsEnvironmentBlock(parent, 5, nullptr, 0, true, &block, &units));
    EXPECT_EQ(block, nullptr);  // inherited unchanged: no block
    EXPECT_EQ(units, 0u);

    const xprocessenv bad[] = {{"A", "\xFF"}};
    EXPECT_FALSE(windowsEnvironmentBlock(parent, 5, bad, 1, false, &block, &units));
    EXPECT_NE(tuzGetError(), nullptr);
    tuzClearError();
}

}  // namespace
