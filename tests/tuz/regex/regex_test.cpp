// The compile interface: configuration checks and limits, every syntax
// message at its byte offset, the limit errors, capture counting and names,
// reference counting, the error-offset reader, escaping (sizes, capacity,
// in place), and allocation failures at every step of a compilation.
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/regex.h>

#include "regex_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace regex_test;

xregexconfig defaults()
{
    xregexconfig c;
    tuzRegexConfigInit(&c);
    return c;
}

std::string repeat(const std::string &s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += s;
    return out;
}

}  // namespace

TEST(Regex, ConfigurationDefaultsAndChecks)
{
    xregexconfig c = defaults();
    EXPECT_EQ(c.Flags, 0u);
    EXPECT_EQ(c.MaxPatternBytes, XREGEX_PATTERN_DEFAULT);
    EXPECT_EQ(c.MaxCaptures, XREGEX_CAPTURES_DEFAULT);
    for (uint32_t r : c.Reserved)
        EXPECT_EQ(r, 0u);
    EXPECT_FALSE(tuzRegexConfigInit(nullptr));
    expectArgument();

    struct Case {
        void (*change)(xregexconfig &);
        const char *message;
    } cases[] = {
        {[](xregexconfig &k) { k.Flags = 16; }, "invalid regular expression configuration"},
        {[](xregexconfig &k) { k.MaxPatternBytes = 0; }, "invalid regular expression configuration"},
        {[](xregexconfig &k) { k.MaxCaptures = 0; }, "invalid regular expression configuration"},
        {[](xregexconfig &k) { k.Reserved[0] = 1; }, "reserved regular expression configuration fields must be zero"},
        {[](xregexconfig &k) { k.Reserved[3] = 0x80000000u; }, "reserved regular expression configuration fields must be zero"},
    };
    for (const Case &k : cases) {
        xregexconfig bad = defaults();
        k.change(bad);
        EXPECT_EQ(tuzRegexCompileConfig(TUZ_STR_LITERAL("a"), &bad), nullptr);
        expectRegexError(XERR_ARGUMENT, XREGEX_ERROR_CONFIG, k.message, "compile");
    }
    xregexconfig all = defaults();
    all.Flags = 15;
    xregex *r = tuzRegexCompileConfig(TUZ_STR_LITERAL("a"), &all);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tuzRegexFlags(r), 15u);
    tuzRegexRelease(r);

    EXPECT_EQ(tuzRegexCompileConfig(TUZ_STR_LITERAL("a"), nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(tuzRegexCompile(xstrview{nullptr, 1}), nullptr);
    expectArgument();
}

TEST(Regex, PatternAndCaptureLimitsAreExact)
{
    xregexconfig c = defaults();
    c.MaxPatternBytes = 3;
    xregex *r = tuzRegexCompileConfig(TUZ_STR_LITERAL("abc"), &c);
    EXPECT_NE(r, nullptr);
    tuzRegexRelease(r);
    EXPECT_EQ(tuzRegexCompileConfig(TUZ_STR_LITERAL("abcd"), &c), nullptr);
    expectRegexError(XERR_RANGE, XREGEX_ERROR_LIMIT, "regular expression pattern exceeds its byte limit", "compile");

    c = defaults();
    c.MaxCaptures = 1;
    r = tuzRegexCompileConfig(TUZ_STR_LITERAL("a+"), &c);
    EXPECT_NE(r, nullptr);
    tuzRegexRelease(r);
    EXPECT_EQ(tuzRegexCompileConfig(TUZ_STR_LITERAL("(a)"), &c), nullptr);
    expectRegexError(XERR_RANGE, XREGEX_ERROR_LIMIT, "regular expression exceeds its capture limit", "compile");
    c.MaxCaptures = 3;
    r = tuzRegexCompileConfig(TUZ_STR_LITERAL("(a)(?:b)(?P<c>c)"), &c);
    EXPECT_NE(r, nullptr);
    tuzRegexRelease(r);
    EXPECT_EQ(tuzRegexCompileConfig(TUZ_STR_LITERAL("(a)(b)(c)"), &c), nullptr);
    expectRegexError(XERR_RANGE, XREGEX_ERROR_LIMIT, "regular expression exceeds its capture limit");

    // The default capture limit counts group 0.
    std::string groups = repeat("()", XREGEX_CAPTURES_DEFAULT - 1);
    r = tuzRegexCompile(sv(groups));
    EXPECT_NE(r, nullptr);
    tuzRegexRelease(r);
    EXPECT_EQ(tuzRegexCompile(sv(groups + "()")), nullptr);
    expectRegexError(XERR_RANGE, XREGEX_ERROR_LIMIT, "regular expression exceeds its capture limit");
}

TEST(Regex, SyntaxErrorsCarryTheirOffsets)
{
    struct Case {
        std::string pattern;
        const char *message;
        size_t offset;
    } cases[] = {
        {"abc\xC0", "invalid utf-8 sequence", 3},
        {"ab\xC3", "invalid utf-8 sequence", 3},
        {"a\xE2\x41", "invalid utf-8 sequence", 2},
        {"\xED\xA0\x80", "invalid utf-8 sequence", 1},
        {"x\xF4\x90\x80\x80", "invalid utf-8 sequence", 2},
        {"(", "expected ')' to close group", 1},
        {"(?", "expected 'P', '<', or group flags after special group opener \"(?\"", 2},
        {"(?P", "expected '<' after named group opener \"(?P\"", 3},
        {"(?Px", "expected '<' after named group opener \"(?P\"", 4},
        {"(?<abc", "expected name followed by '>' for named group", 6},
        {std::string("(?<a\0b>x)", 9), "capture group name contains zero byte", 5},
        {"(?--i)", "cannot apply flag negation '-' twice", 4},
        {"(?x)", "expected ':', ')', or group flags for special group", 3},
        {"(?i", "expected ':', ')', or group flags for special group", 3},
        {"(?<>a)", "capture group name cannot be empty", 4},
        {"(?P<n>a)(?<n>b)", "duplicate capture group name", 13},
        {"a)", "extra close parenthesis", 2},
        {"(a)b)", "extra close parenthesis", 5},
        {"*", "cannot apply quantifier to empty regex", 1},
        {"{3}", "cannot apply quantifier to empty regex", 1},
        {"a|*", "cannot apply quantifier to empty regex", 3},
        {"(?i)+", "cannot apply quantifier to empty regex", 5},
        {"a{", "expected at least one decimal digit", 2},
        {"a{,3}", "expected at least one decimal digit", 2},
        {"a{1000000}", "too many digits for decimal number", 9},
        {"a{3", "expected } or , for repetition expression", 3},
        {"a{3x}", "expected } or , for repetition expression", 4},
        {"a{3,", "expected upper bound or } to end repetition expression", 4},
        {"a{3,5", "expected } to end repetition expression", 5},
        {"a{3,5x", "expected } to end repetition expression", 6},
        {"a{3,2}", "repetition lower bound exceeds upper bound", 6},
        {"[a", "unclosed character class", 2},
        {"[]", "unclosed character class", 2},
        {"[[:alpha", "expected character class name", 8},
        {"[[:alpha:x]", "expected closing bracket for named character class", 10},
        {"[a-", "expected ']' or ending character after '-' for character class range expression", 3},
        {"[z-a]", "character class range is reversed", 4},
        {"[[:foo:]]", "invalid Unicode property name", 8},
        {"\\p{greek}", "invalid Unicode property name", 9},
        {"\\pX", "invalid Unicode property name", 3},
        {"\\", "expected escape sequence", 1},
        {"\\8", "invalid escape sequence", 2},
        {"\\/", "invalid escape sequence", 2},
        {"\\xZ1", "invalid hex digit", 3},
        {"\\x{12G}", "invalid hex digit", 6},
        {"\\x", "expected two hex characters or a bracketed hex literal", 2},
        {"\\x{1234567}", "expected up to six hex characters", 10},
        {"\\x{12", "expected up to six hex characters", 5},
        {"\\x{}", "expected at least one hex character", 4},
        {"\\x4", "expected two hex characters", 3},
        {"\\x{110000}", "ordinal value out of range [0, 0x10FFFF]", 10},
        {"[\\C]", "cannot use \\C here", 3},
        {"[\\Q]", "cannot use \\Q...\\E here", 3},
        {"[a-\\d]", "cannot use a character class here", 5},
        {"[a-\\pL]", "cannot use a character class here", 6},
        {"[\\b]", "cannot use an epsilon assertion here", 3},
        {"\\p", "expected one-character property name or bracketed property name for Unicode property escape", 2},
        {"\\p{Greek", "expected '}' to close bracketed property name", 8},
        {"(a", "unmatched open parenthesis", 2},
        {"((a)|b", "unmatched open parenthesis", 6},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(tuzRegexCompile(sv(k.pattern)), nullptr) << k.pattern;
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr) << k.pattern;
        size_t offset = 0;
        EXPECT_TRUE(tuzRegexErrorOffset(e, &offset)) << k.pattern;
        EXPECT_EQ(offset, k.offset) << k.pattern;
        expectRegexError(XERR_VALUE, XREGEX_ERROR_PATTERN, k.message, "compile");
    }
}

TEST(Regex, AcceptsTheDialect)
{
    const char *good[] = {
        "", "()", "(|)", "a|", "a]b", "a}b", "a**", "a?+", "(?i)a|b", "(?i:a|b)", "(?i-i)a", "(?)", "(?-)a",
        "(?:)", "(?P<n>a)(?<m>b)", "(?<a b>x)", "[a[:digit:]]", "[[:^alpha:]]", "[]a]", "[^]a]", "[a-]",
        "[-a]", "[\\d-z]", "[a-\\x{7A}]", "\\1", "\\0", "\\777", "\\x{10FFFF}", "\\x{D800}", "\\Qa.b\\E",
        "\\Qa\\\\b\\E", "\\Qunterminated", "\\p{Greek}", "\\pL", "\\PN", "\\p{Zanabazar_Square}", "\\C+",
        "^$\\A\\z\\b\\B", "a{0,}", "a{2,3}?", "\\a\\f\\n\\r\\t\\v", "\\$\\(\\)\\*\\+\\-\\.",
        "\\?\\[\\\\\\]\\^\\{\\|\\}", "\xE2\x82\xAC+", "(?s).(?m)^(?U)a*",
    };
    for (const char *p : good) {
        EXPECT_TRUE(tuzRegexValid(sv(p))) << p;
        tuzClearError();
    }
}

TEST(Regex, LimitErrorsHaveNoOffset)
{
    struct Case {
        std::string pattern;
        const char *message;
    } cases[] = {
        {"a{100001}", "repetition count exceeds maximum"},
        {"a{0,100001}", "repetition count exceeds maximum"},
        {"a{49996}", "maximum compiled program size exceeded"},
        {"a{100000}", "maximum compiled program size exceeded"},
        {"(?P<" + repeat("n", 1000001) + ">a)", "group name exceeds maximum length"},
        {repeat("a", 200001), "regular expression is too complex"},
        {repeat("(?:)", 130000), "regular expression is too complex"},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(tuzRegexCompile(sv(k.pattern)), nullptr) << k.message;
        size_t offset = 77;
        EXPECT_FALSE(tuzRegexErrorOffset(tuzGetError(), &offset));
        EXPECT_EQ(offset, 77u);
        expectRegexError(XERR_RANGE, XREGEX_ERROR_LIMIT, k.message, "compile");
    }
    // One below each limit compiles.
    for (std::string ok : {std::string("a{49995}"), "(?P<" + repeat("n", 1000000) + ">a)", repeat("(?:)", 120000)}) {
        xregex *r = tuzRegexCompile(sv(ok));
        EXPECT_NE(r, nullptr);
        tuzRegexRelease(r);
    }
}

TEST(Regex, CapturesAreCountedAndNamed)
{
    xregex *r = tuzRegexCompile(TUZ_STR_LITERAL("(?P<first>a)((?:b)(c))(?<th ird>d)"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tuzRegexCaptureCount(r), 5u);
    const char *names[] = {"", "first", "", "", "th ird"};
    for (size_t i = 0; i < 5; i++) {
        xstrview name{nullptr, 99};
        ASSERT_TRUE(tuzRegexCaptureName(r, i, &name));
        ASSERT_NE(name.Data, nullptr);
        EXPECT_EQ(std::string(name.Data, name.Size), names[i]);
        EXPECT_EQ(name.Data[name.Size], '\0');
    }
    EXPECT_EQ(tuzRegexCaptureIndex(r, TUZ_STR_LITERAL("first")), 1u);
    EXPECT_EQ(tuzRegexCaptureIndex(r, TUZ_STR_LITERAL("th ird")), 4u);
    EXPECT_EQ(tuzRegexCaptureIndex(r, TUZ_STR_LITERAL("")), 0u);
    EXPECT_EQ(tuzRegexCaptureIndex(r, TUZ_STR_LITERAL("firs")), TUZ_NPOS);
    EXPECT_EQ(tuzGetError(), nullptr);

    xstrview name;
    EXPECT_FALSE(tuzRegexCaptureName(r, 5, &name));
    expectRegexError(XERR_RANGE, 0, "value out of range");
    EXPECT_FALSE(tuzRegexCaptureName(r, SIZE_MAX, &name));
    expectRegexError(XERR_RANGE, 0, "value out of range");
    EXPECT_FALSE(tuzRegexCaptureName(r, 0, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzRegexCaptureName(nullptr, 0, &name));
    expectArgument();
    EXPECT_EQ(tuzRegexCaptureIndex(r, xstrview{nullptr, 2}), TUZ_NPOS);
    expectArgument();
    EXPECT_EQ(tuzRegexCaptureIndex(nullptr, TUZ_STR_LITERAL("a")), TUZ_NPOS);
    expectArgument();
    EXPECT_EQ(tuzRegexCaptureCount(nullptr), 0u);
    expectArgument();
    tuzRegexRelease(r);

    r = tuzRegexCompile(TUZ_STR_LITERAL(""));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tuzRegexCaptureCount(r), 1u);
    tuzRegexRelease(r);

    // Many names: a duplicate is found however many came before.
    std::string named;
    for (int i = 0; i < 3000; i++)
        named += "(?P<n" + std::to_string(i) + ">x)";
    r = tuzRegexCompile(sv(named));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tuzRegexCaptureIndex(r, TUZ_STR_LITERAL("n2999")), 3000u);
    tuzRegexRelease(r);
    std::string dup = named + "(?P<n17>x)";
    EXPECT_EQ(tuzRegexCompile(sv(dup)), nullptr);
    size_t offset = 0;
    EXPECT_TRUE(tuzRegexErrorOffset(tuzGetError(), &offset));
    EXPECT_EQ(offset, named.size() + 8);
    expectRegexError(XERR_VALUE, XREGEX_ERROR_PATTERN, "duplicate capture group name");
}

TEST(Regex, KeepsAPrivateCopyAndCountsReferences)
{
    std::string pattern = "a+(b)";
    xregex *r = tuzRegexCompile(sv(pattern));
    ASSERT_NE(r, nullptr);
    pattern[0] = 'z';
    xstrview stored = tuzRegexPattern(r);
    EXPECT_EQ(std::string(stored.Data, stored.Size), "a+(b)");
    EXPECT_EQ(stored.Data[stored.Size], '\0');
    EXPECT_EQ(tuzRegexFlags(r), 0u);

    EXPECT_EQ(tuzRegexRef(r), r);
    tuzRegexRelease(r);
    EXPECT_EQ(tuzRegexCaptureCount(r), 2u) << "one reference is left";
    tuzRegexRelease(r);
    tuzRegexRelease(nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);

    EXPECT_EQ(tuzRegexRef(nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(tuzRegexPattern(nullptr).Size, 0u);
    expectArgument();
    EXPECT_EQ(tuzRegexFlags(nullptr), 0u);
    expectArgument();

    EXPECT_FALSE(tuzRegexValid(TUZ_STR_LITERAL("(a")));
    expectRegexError(XERR_VALUE, XREGEX_ERROR_PATTERN, "unmatched open parenthesis");
}

TEST(Regex, ErrorOffsetReadsOnlyExactData)
{
    struct Case {
        const char *domain;
        const char *data;
        bool ok;
        size_t offset;
    } cases[] = {
        {"tuz.regex", "offset=12", true, 12},
        {"tuz.regex", "offset=007", true, 7},
        {"tuz.regex", "offset=18446744073709551615", true, SIZE_MAX},
        {"tuz.regex", "offset=18446744073709551616", false, 0},
        {"tuz.regex", "offset=", false, 0},
        {"tuz.regex", "offset=12x", false, 0},
        {"tuz.regex", "offset=-1", false, 0},
        {"tuz.regex", "offset= 5", false, 0},
        {"tuz.regex", "offset=5;line=1", false, 0},
        {"tuz.regex", "pattern=5", false, 0},
        {"tuz.json", "offset=5", false, 0},
    };
    for (const Case &k : cases) {
        xerrordesc d{XERR_VALUE, 1502, 0, k.domain, "compile", "x", k.data, nullptr};
        xerror *e = tuzErrorBuild(&d);
        ASSERT_NE(e, nullptr);
        size_t offset = 0;
        EXPECT_EQ(tuzRegexErrorOffset(e, &offset), k.ok) << k.data;
        if (k.ok) {
            EXPECT_EQ(offset, k.offset) << k.data;
        }
        tuzErrorFree(e);
    }
    EXPECT_FALSE(tuzRegexErrorOffset(nullptr, nullptr));
    expectArgument();
    size_t offset;
    EXPECT_FALSE(tuzRegexErrorOffset(nullptr, &offset));
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(Regex, EscapesTheFourteenMetaBytes)
{
    struct Case {
        std::string text, escaped;
    } cases[] = {
        {"a.b*c", "a\\.b\\*c"},
        {"$()*+.?[\\]^{}|", "\\$\\(\\)\\*\\+\\.\\?\\[\\\\\\]\\^\\{\\}\\|"},
        {std::string("-# \t\0/\xE2\x82\xAC", 9), std::string("-# \t\0/\xE2\x82\xAC", 9)},
        {"", ""},
    };
    for (const Case &k : cases) {
        size_t n = 0;
        ASSERT_TRUE(tuzRegexEscapeSize(sv(k.text), &n));
        EXPECT_EQ(n, k.escaped.size());
        size_t m = 0;
        str s = tuzRegexEscape(sv(k.text), &m);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s, m), k.escaped);
        EXPECT_EQ(s[m], '\0');
        tuzFree(s);
        // The escaped text compiles to a pattern that matches the text
        // literally, so it is also a valid pattern.
        if (tuzRegexValid(sv(k.escaped)) == false) {
            ADD_FAILURE() << k.escaped;
            tuzClearError();
        }
    }
    str s = tuzRegexEscape(TUZ_STR_LITERAL("a"), nullptr);
    EXPECT_STREQ(s, "a");
    tuzFree(s);
}

TEST(Regex, EscapeWriteChecksCapacityAndOverlap)
{
    xstrview text = TUZ_STR_LITERAL("a.b*c");
    char out[16];
    size_t n = 0;
    EXPECT_TRUE(tuzRegexEscapeWrite(text, nullptr, 0, &n));
    EXPECT_EQ(n, 7u);
    n = 0;
    memset(out, '#', sizeof out);
    EXPECT_FALSE(tuzRegexEscapeWrite(text, out, 7, &n));
    expectRegexError(XERR_RANGE, 0, "value out of range");
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(out[0], '#') << "nothing written";
    EXPECT_TRUE(tuzRegexEscapeWrite(text, out, 8, &n));
    EXPECT_STREQ(out, "a\\.b\\*c");

    // In place: the output starts at the text.
    char buf[16] = "a.b*c";
    EXPECT_TRUE(tuzRegexEscapeWrite(xstrview{buf, 5}, buf, sizeof buf, &n));
    EXPECT_STREQ(buf, "a\\.b\\*c");
    // Any other overlap is refused.
    char other[16] = "a.b*c";
    EXPECT_FALSE(tuzRegexEscapeWrite(xstrview{other + 2, 3}, other, sizeof other, &n));
    expectArgument();
    EXPECT_FALSE(tuzRegexEscapeWrite(xstrview{other, 3}, other + 1, 10, &n));
    expectArgument();

    // The size output may not overlap the text or the output.
    size_t cell[4] = {0, 0, 0, 0};
    EXPECT_FALSE(tuzRegexEscapeSize(xstrview{reinterpret_cast<char *>(cell), sizeof cell}, &cell[1]));
    expectArgument();
    EXPECT_FALSE(tuzRegexEscapeWrite(text, reinterpret_cast<char *>(cell), sizeof cell, &cell[3]));
    expectArgument();
    EXPECT_FALSE(tuzRegexEscapeSize(text, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzRegexEscapeWrite(text, nullptr, 4, &n));
    expectArgument();
    EXPECT_EQ(tuzRegexEscape(xstrview{nullptr, 1}, &n), nullptr);
    expectArgument();
}

TEST(Regex, AllocationFailuresLeaveNothingBehind)
{
    const std::string pattern = "(?P<n>a|b)*c{2,5}(?i)[\\p{Greek}x-z]+\\w(?s:.)$";
    xmemdebugsnapshot before;
    tuzMemDebugSnapshot(&before);
    int failures = 0;
    for (uint64_t n = 0;; n++) {
        tuzMemDebugFailAfter(n);
        xregex *r = tuzRegexCompile(sv(pattern));
        bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        if (r) {
            // Only a failed shrink of a finished buffer is survivable.
            tuzRegexRelease(r);
            if (!triggered)
                break;
            continue;
        }
        ASSERT_TRUE(triggered) << n;
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(tuzErrorKind(e), XERR_MEMORY);
        tuzClearError();
        failures++;
    }
    EXPECT_GT(failures, 10);
    xmemdebugsnapshot after;
    tuzMemDebugSnapshot(&after);
    EXPECT_EQ(after.LiveCount, before.LiveCount);
}
