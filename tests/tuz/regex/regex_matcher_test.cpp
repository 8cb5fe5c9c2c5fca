// The matcher: find, match at a position and full match with their spans and
// captures, iteration and its empty-match step, the one-call forms, every
// argument and state error, engine failures as "out of memory" with the
// matcher still usable, and patterns that would take a backtracking engine
// exponential time, over 10^5-byte texts with and without captures.
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/regex.h>

#include "regex/regex_internal.h"
#include "regex_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace regex_test;

void expectState() { expectRegexError(XERR_STATE, 0, "invalid state"); }

using Span = std::pair<long, long>;
constexpr Span kUnset{-1, -1};

/* A compiled regex with one matcher, released together. */
struct Fixture {
    xregex *Regex = nullptr;
    xregexmatcher *Matcher = nullptr;

    explicit Fixture(const std::string &pattern, uint32_t flags = 0)
    {
        xregexconfig c;
        tuzRegexConfigInit(&c);
        c.Flags = flags;
        Regex = tuzRegexCompileConfig(sv(pattern), &c);
        EXPECT_NE(Regex, nullptr) << pattern;
        if (Regex)
            Matcher = tuzRegexMatcherCreate(Regex);
    }
    ~Fixture()
    {
        tuzRegexMatcherFree(Matcher);
        tuzRegexRelease(Regex);
    }
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;

    /* Every capture of the current match; kUnset for a group without part. */
    std::vector<Span> spans() const
    {
        std::vector<Span> out;
        for (size_t i = 0; i < tuzRegexCaptureCount(Regex); i++) {
            xregexcapture c;
            EXPECT_TRUE(tuzRegexMatcherCapture(Matcher, i, &c));
            out.push_back(c.Matched ? Span{long(c.Span.Begin), long(c.Span.End)} : kUnset);
        }
        return out;
    }
    std::vector<Span> find(const std::string &text, size_t start = 0)
    {
        xregexresult r = tuzRegexMatcherFind(Matcher, sv(text), start);
        EXPECT_NE(r, XREGEX_ERROR);
        return r == XREGEX_MATCH ? spans() : std::vector<Span>{};
    }
    /* Group 0 of every match from Find and Next. */
    std::vector<Span> all(const std::string &text)
    {
        std::vector<Span> out;
        for (xregexresult r = tuzRegexMatcherFind(Matcher, sv(text), 0); r == XREGEX_MATCH;
             r = tuzRegexMatcherNext(Matcher))
            out.push_back(spans()[0]);
        EXPECT_EQ(tuzGetError(), nullptr);
        return out;
    }
};

}  // namespace

TEST(RegexMatcher, FindsLeftmostFirstWithCaptures)
{
    struct Case {
        const char *pattern;
        std::string text;
        size_t start;
        std::vector<Span> want;  // empty: no match
    } cases[] = {
        {"a", "xay", 0, {{1, 2}}},
        {"(a)", "xay", 0, {{1, 2}, {1, 2}}},
        {"a+", "aaa", 1, {{1, 3}}},
        {"(a+)", "aaa", 1, {{1, 3}, {1, 3}}},
        {"a*", "baaac", 4, {{4, 4}}},
        {"(a)|b", "b", 0, {{0, 1}, kUnset}},
        {"(a*)*", "aa", 0, {{0, 2}, {0, 2}}},
        {"(a*)+", "b", 0, {{0, 0}, {0, 0}}},
        {"a|ab", "ab", 0, {{0, 1}}},
        {"(a|ab)(c|bcd)(d*)", "abcd", 0, {{0, 4}, {0, 1}, {1, 4}, {4, 4}}},
        {"(a+?)(a*)", "aaa", 0, {{0, 3}, {0, 1}, {1, 3}}},
        {"(?U)(a+)(a*)", "aaa", 0, {{0, 1}, {0, 1}, {1, 1}}},
        {"(a|b)*", "ab", 0, {{0, 2}, {1, 2}}},
        {"(?:(a)|b)*", "ab", 0, {{0, 2}, {0, 1}}},
        {"x*", "", 0, {{0, 0}}},
        {"", "abc", 2, {{2, 2}}},
        {"\\bfoo\\b", "x foo y", 0, {{2, 5}}},
        {"\\bfoo\\b", "xfoo", 0, {}},
        {"^a", "ba", 1, {}},
        {"\\ba", "ba", 1, {}},
        {"\\Ba", "ba", 1, {{1, 2}}},
        {"(?m)^a", "b\na", 1, {{2, 3}}},
        {"a$", "a\n", 0, {}},
        {"(?m)a$", "a\n", 0, {{0, 1}}},
        {"a\\z", "a\na", 0, {{2, 3}}},
        {"\\Aa", "aa", 1, {}},
        {"(?s).", "\n", 0, {{0, 1}}},
        {".", "\n", 0, {}},
        {"(?i)k", "\xE2\x84\xAA", 0, {{0, 3}}},
        {"\\p{Greek}+", "abc\xCE\xB1\xCE\xB2z", 0, {{3, 7}}},
        // Bytes that do not decode match no class but \C.
        {".", "\xFF" "a", 0, {{1, 2}}},
        {"\\C", "\xFF", 0, {{0, 1}}},
        // A start inside a character: the bytes from there on.
        {"\\x{80}|.", "\xC2\x80" "b", 1, {{2, 3}}},
        {"", "\xC2\x80", 1, {{1, 1}}},
        // ... where no word assertion holds until the character ends.
        {"\\B", "\xE2\x82\xAC", 1, {{3, 3}}},
        {"\\B\\C", "\xE2\x82\xAC", 1, {}},
        // Bytes taken one by one never put \B between two bytes of one
        // character; a whole character is taken at its boundaries.
        {"\\C\\B", "a\xC3\xA9", 0, {{2, 3}}},
        {"\\C\\C\\B", "a\xC3\xA9", 0, {{1, 3}}},
        {"\\B\\C+", "\xE2\x82\xAC", 0, {{0, 3}}},
        {"\\B", "a\xE2\x82\xAC", 1, {{4, 4}}},
        {"(?P<y>\\d{4})-(?P<m>\\d\\d)", "on 2024-05-17", 0, {{3, 10}, {3, 7}, {8, 10}}},
        {"(a)(b)?(c)", "ac", 0, {{0, 2}, {0, 1}, kUnset, {1, 2}}},
    };
    for (const Case &k : cases) {
        Fixture f(k.pattern);
        EXPECT_EQ(f.find(k.text, k.start), k.want) << k.pattern << " on " << k.text;
    }
}

TEST(RegexMatcher, AtMatchesOnlyAtItsStart)
{
    struct Case {
        const char *pattern;
        std::string text;
        size_t start;
        Span want;  // {-1, -1}: none
    } cases[] = {
        {"a+", "aaa", 1, {1, 3}},
        {"a+", "baa", 0, kUnset},
        {"b|ab", "ab", 0, {0, 2}},
        {"a|ab", "ab", 0, {0, 1}},
        {"a*", "baa", 0, {0, 0}},
        {"^a", "aa", 1, kUnset},
        {"\\ba", " a", 1, {1, 2}},
        {"(x)(y)?", "zxy", 1, {1, 3}},
    };
    for (const Case &k : cases) {
        Fixture f(k.pattern);
        xregexresult r = tuzRegexMatcherAt(f.Matcher, sv(k.text), k.start);
        EXPECT_EQ(r, k.want == kUnset ? XREGEX_NONE : XREGEX_MATCH) << k.pattern;
        EXPECT_EQ(tuzRegexMatcherMatched(f.Matcher), r == XREGEX_MATCH);
        if (r == XREGEX_MATCH) {
            EXPECT_EQ(f.spans()[0], k.want) << k.pattern;
        }
        // At does not start an iteration.
        EXPECT_EQ(tuzRegexMatcherNext(f.Matcher), XREGEX_NONE);
        EXPECT_EQ(tuzGetError(), nullptr);
    }
}

TEST(RegexMatcher, FullMatchCoversTheText)
{
    struct Case {
        const char *pattern;
        std::string text;
        std::vector<Span> want;
    } cases[] = {
        {"a|ab", "ab", {{0, 2}}},
        {"(a|ab)", "ab", {{0, 2}, {0, 2}}},
        {"(a|ab)(b?)", "ab", {{0, 2}, {0, 1}, {1, 2}}},
        {"(a*?)(a*)", "aa", {{0, 2}, {0, 0}, {0, 2}}},
        {"a+", "aab", {}},
        {"a+", "baa", {}},
        {"", "", {{0, 0}}},
        {"(x)?", "", {{0, 0}, kUnset}},
        {"(\\w+) (\\w+)", "hello world", {{0, 11}, {0, 5}, {6, 11}}},
        {"a$", "a", {{0, 1}}},
        {"(?m)a$\\n", "a\n", {{0, 2}}},
    };
    for (const Case &k : cases) {
        Fixture f(k.pattern);
        xregexresult r = tuzRegexMatcherFull(f.Matcher, sv(k.text));
        EXPECT_EQ(r, k.want.empty() ? XREGEX_NONE : XREGEX_MATCH) << k.pattern;
        if (r == XREGEX_MATCH) {
            EXPECT_EQ(f.spans(), k.want) << k.pattern;
        }
        EXPECT_EQ(tuzRegexMatcherNext(f.Matcher), XREGEX_NONE);
        EXPECT_EQ(tuzRegexFullTest(f.Regex, sv(k.text)), r) << k.pattern;
        EXPECT_EQ(tuzRegexFullMatch(sv(std::string(k.pattern)), sv(k.text)), r) << k.pattern;
    }
}

TEST(RegexMatcher, IteratesWithTheEmptyMatchStep)
{
    struct Case {
        const char *pattern;
        std::string text;
        std::vector<Span> want;
    } cases[] = {
        {"a*", "baaac", {{0, 0}, {1, 4}, {4, 4}, {5, 5}}},
        {"(a*)", "baaac", {{0, 0}, {1, 4}, {4, 4}, {5, 5}}},
        {"", "\xC3\xA9x", {{0, 0}, {2, 2}, {3, 3}}},
        // One byte at a time over bytes that do not decode.
        {"", "\xFF\xC3", {{0, 0}, {1, 1}, {2, 2}}},
        {"x*", "\xE2\x82", {{0, 0}, {1, 1}, {2, 2}}},
        {"\\d+", "a1b22c333", {{1, 2}, {3, 5}, {6, 9}}},
        {"\\b", "ab cd", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
        // No empty match splits a character: \B does not hold between the
        // bytes of the emoji.
        {"\\B", "a\xF0\x9F\x98\x80" "b", {}},
        {"\\B", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", {{0, 0}, {4, 4}, {8, 8}}},
        {"\\B|\\C", "\xC3\xA9", {{0, 0}, {2, 2}}},
        {"\\B", "\xC3\xC3", {{0, 0}, {1, 1}, {2, 2}}},
        {"(?m)^", "a\nb\n", {{0, 0}, {2, 2}, {4, 4}}},
        {"z", "abc", {}},
    };
    for (const Case &k : cases) {
        Fixture f(k.pattern);
        EXPECT_EQ(f.all(k.text), k.want) << k.pattern;
        // Exhausted: the match is gone and Next keeps saying none.
        EXPECT_FALSE(tuzRegexMatcherMatched(f.Matcher));
        EXPECT_EQ(tuzRegexMatcherNext(f.Matcher), XREGEX_NONE);
    }
}

TEST(RegexMatcher, CapturesAndText)
{
    Fixture f("(?P<key>\\w+)=(?P<value>\\w*)(;)?");
    std::string text = "a=1 bb= c=3;";
    ASSERT_EQ(tuzRegexMatcherFind(f.Matcher, sv(text), 4), XREGEX_MATCH);
    xstrview current = tuzRegexMatcherText(f.Matcher);
    EXPECT_EQ(current.Data, text.data());
    EXPECT_EQ(current.Size, text.size());
    xregexcapture c;
    ASSERT_TRUE(tuzRegexMatcherCaptureNamed(f.Matcher, TUZ_STR_LITERAL("key"), &c));
    EXPECT_TRUE(c.Matched);
    EXPECT_EQ(std::string(c.Text.Data, c.Text.Size), "bb");
    EXPECT_EQ(c.Text.Data, text.data() + 4);
    ASSERT_TRUE(tuzRegexMatcherCaptureNamed(f.Matcher, TUZ_STR_LITERAL("value"), &c));
    EXPECT_TRUE(c.Matched) << "an empty group took part";
    EXPECT_EQ(c.Span.Begin, 7u);
    EXPECT_EQ(c.Text.Size, 0u);
    ASSERT_NE(c.Text.Data, nullptr);
    ASSERT_TRUE(tuzRegexMatcherCapture(f.Matcher, 3, &c));
    EXPECT_FALSE(c.Matched);
    EXPECT_EQ(c.Span.Begin, 0u);
    EXPECT_EQ(c.Span.End, 0u);
    EXPECT_EQ(c.Text.Data, nullptr);
    EXPECT_EQ(c.Text.Size, 0u);
    ASSERT_EQ(tuzRegexMatcherNext(f.Matcher), XREGEX_MATCH);
    EXPECT_EQ(f.spans(), (std::vector<Span>{{8, 12}, {8, 9}, {10, 11}, {11, 12}}));
    ASSERT_TRUE(tuzRegexMatcherCaptureNamed(f.Matcher, TUZ_STR_LITERAL(""), &c));
    EXPECT_EQ(c.Span.Begin, 8u) << "the empty name is group 0";

    // An empty text without data still gives a non-null empty capture.
    Fixture empty("(x*)");
    ASSERT_EQ(tuzRegexMatcherFind(empty.Matcher, xstrview{nullptr, 0}, 0), XREGEX_MATCH);
    ASSERT_TRUE(tuzRegexMatcherCapture(empty.Matcher, 1, &c));
    EXPECT_TRUE(c.Matched);
    EXPECT_NE(c.Text.Data, nullptr);
}

TEST(RegexMatcher, RefusesBadInput)
{
    Fixture f("(a)(?P<n>b)?");
    std::string text = "xab";
    xregexcapture c;

    // A fresh matcher has no input and no match.
    EXPECT_EQ(tuzRegexMatcherNext(f.Matcher), XREGEX_ERROR);
    expectState();
    EXPECT_FALSE(tuzRegexMatcherMatched(f.Matcher));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(tuzRegexMatcherCapture(f.Matcher, 0, &c));
    expectState();

    EXPECT_EQ(tuzRegexMatcherFind(f.Matcher, sv(text), 3), XREGEX_NONE);
    EXPECT_EQ(tuzGetError(), nullptr) << "a start at the end is allowed";
    EXPECT_FALSE(tuzRegexMatcherCapture(f.Matcher, 0, &c));
    expectState();
    ASSERT_EQ(tuzRegexMatcherFind(f.Matcher, sv(text), 0), XREGEX_MATCH);
    EXPECT_EQ(tuzRegexMatcherFind(f.Matcher, sv(text), 4), XREGEX_ERROR);
    expectArgument();
    EXPECT_FALSE(tuzRegexMatcherMatched(f.Matcher)) << "a failed operation leaves no match";
    EXPECT_EQ(tuzRegexMatcherNext(f.Matcher), XREGEX_NONE);
    EXPECT_EQ(tuzRegexMatcherAt(f.Matcher, sv(text), 4), XREGEX_ERROR);
    expectArgument();
    EXPECT_EQ(tuzRegexMatcherFind(f.Matcher, xstrview{nullptr, 1}, 0), XREGEX_ERROR);
    expectArgument();
    EXPECT_EQ(tuzRegexMatcherFull(f.Matcher, xstrview{nullptr, 2}), XREGEX_ERROR);
    expectArgument();

    ASSERT_EQ(tuzRegexMatcherFind(f.Matcher, sv(text), 0), XREGEX_MATCH);
    EXPECT_FALSE(tuzRegexMatcherCapture(f.Matcher, 3, &c));
    expectRegexError(XERR_RANGE, 0, "value out of range");
    EXPECT_FALSE(tuzRegexMatcherCapture(f.Matcher, SIZE_MAX, &c));
    expectRegexError(XERR_RANGE, 0, "value out of range");
    EXPECT_FALSE(tuzRegexMatcherCaptureNamed(f.Matcher, TUZ_STR_LITERAL("m"), &c));
    expectRegexError(XERR_RANGE, 0, "value out of range");
    EXPECT_FALSE(tuzRegexMatcherCaptureNamed(f.Matcher, xstrview{nullptr, 1}, &c));
    expectArgument();
    EXPECT_FALSE(tuzRegexMatcherCapture(f.Matcher, 0, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzRegexMatcherCaptureNamed(f.Matcher, TUZ_STR_LITERAL("n"), nullptr));
    expectArgument();
    EXPECT_TRUE(tuzRegexMatcherMatched(f.Matcher)) << "reading errors keep the match";

    // Null objects.
    EXPECT_EQ(tuzRegexMatcherCreate(nullptr), nullptr);
    expectArgument();
    tuzRegexMatcherFree(nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzRegexMatcherFind(nullptr, sv(text), 0), XREGEX_ERROR);
    expectArgument();
    EXPECT_EQ(tuzRegexMatcherAt(nullptr, sv(text), 0), XREGEX_ERROR);
    expectArgument();
    EXPECT_EQ(tuzRegexMatcherFull(nullptr, sv(text)), XREGEX_ERROR);
    expectArgument();
    EXPECT_EQ(tuzRegexMatcherNext(nullptr), XREGEX_ERROR);
    expectArgument();
    EXPECT_FALSE(tuzRegexMatcherMatched(nullptr));
    expectArgument();
    EXPECT_EQ(tuzRegexMatcherText(nullptr).Size, 0u);
    expectArgument();
    EXPECT_FALSE(tuzRegexMatcherCapture(nullptr, 0, &c));
    expectArgument();
    EXPECT_FALSE(tuzRegexMatcherCaptureNamed(nullptr, TUZ_STR_LITERAL("n"), &c));
    expectArgument();
    EXPECT_EQ(tuzRegexTest(nullptr, sv(text)), XREGEX_ERROR);
    expectArgument();
    EXPECT_EQ(tuzRegexFullTest(nullptr, sv(text)), XREGEX_ERROR);
    expectArgument();

    // A regex whose count says it was released.
    xregex released = *f.Regex;
    released.Count = 0;
    EXPECT_EQ(tuzRegexMatcherCreate(&released), nullptr);
    expectState();
}

TEST(RegexMatcher, OneCallForms)
{
    xregex *r = tuzRegexCompile(TUZ_STR_LITERAL("(b+)c"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tuzRegexTest(r, TUZ_STR_LITERAL("abbcd")), XREGEX_MATCH);
    EXPECT_EQ(tuzRegexTest(r, TUZ_STR_LITERAL("abbd")), XREGEX_NONE);
    EXPECT_EQ(tuzRegexFullTest(r, TUZ_STR_LITERAL("bbc")), XREGEX_MATCH);
    EXPECT_EQ(tuzRegexFullTest(r, TUZ_STR_LITERAL("abbc")), XREGEX_NONE);
    EXPECT_EQ(tuzRegexTest(r, xstrview{nullptr, 3}), XREGEX_ERROR);
    expectArgument();
    tuzRegexRelease(r);

    EXPECT_EQ(tuzRegexMatch(TUZ_STR_LITERAL("^\\d+$"), TUZ_STR_LITERAL("123")), XREGEX_MATCH);
    EXPECT_EQ(tuzRegexMatch(TUZ_STR_LITERAL("^\\d+$"), TUZ_STR_LITERAL("12a")), XREGEX_NONE);
    EXPECT_EQ(tuzRegexFullMatch(TUZ_STR_LITERAL("\\d+"), TUZ_STR_LITERAL("12a")), XREGEX_NONE);
    EXPECT_EQ(tuzRegexMatch(TUZ_STR_LITERAL("(a"), TUZ_STR_LITERAL("a")), XREGEX_ERROR);
    expectRegexError(XERR_VALUE, XREGEX_ERROR_PATTERN, "unmatched open parenthesis", "compile");
    EXPECT_EQ(tuzRegexFullMatch(TUZ_STR_LITERAL("a{2,1}"), TUZ_STR_LITERAL("a")), XREGEX_ERROR);
    expectRegexError(XERR_VALUE, XREGEX_ERROR_PATTERN, "repetition lower bound exceeds upper bound", "compile");
}

TEST(RegexMatcher, EngineFailuresAreOutOfMemoryAndLeaveTheMatcherUsable)
{
    // A search that builds many DFA states and NFA rows, against one that
    // succeeds between every failure.
    std::string text;
    for (int i = 0; i < 200; i++)
        text += "k" + std::to_string(i * 7919 % 1000) + "=v" + std::to_string(i) + "; ";
    for (const char *pattern : {"(\\w+)=(v1\\d\\d)", "\\w+=v1\\d\\d"}) {
        Fixture f(pattern);
        std::vector<Span> want = f.find(text);
        ASSERT_FALSE(want.empty());
        int failures = 0;
        for (uint64_t n = 0;; n++) {
            Fixture g(pattern);
            tuzMemDebugFailAfter(n);
            xregexresult r = tuzRegexMatcherFind(g.Matcher, sv(text), 0);
            bool triggered = tuzMemDebugFailTriggered();
            tuzMemDebugFailClear();
            if (!triggered) {
                EXPECT_EQ(r, XREGEX_MATCH);
                break;
            }
            ASSERT_EQ(r, XREGEX_ERROR) << n;
            const xerror *e = tuzGetError();
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(tuzErrorKind(e), XERR_MEMORY);
            tuzClearError();
            EXPECT_FALSE(tuzRegexMatcherMatched(g.Matcher));
            failures++;
            // The same matcher searches again from scratch.
            EXPECT_EQ(g.find(text), want) << pattern << " after failure " << n;
        }
        EXPECT_GT(failures, 3) << pattern;
    }
}

TEST(RegexMatcher, EngineFailureOtherThanMemoryIsInternal)
{
    using namespace tuz::regex;
    const xerror *before = tuzGetError();
    raiseEngine(kExecFailed, "full_match", before);
    expectRegexError(XERR_INTERNAL, XREGEX_ERROR_EXECUTE, "regular expression engine failed", "full_match");
    // Memory: the allocator's own error stands when it raised one.
    tuzSetErrorInfo(XERR_MEMORY, "tuz.memory", 7, "allocator said so");
    raiseEngine(kExecMemory, "match", before);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "allocator said so");
    tuzClearError();
    raiseEngine(kExecMemory, "match", nullptr);
    expectRegexError(XERR_MEMORY, 0, "out of memory");
}

TEST(RegexMatcher, NeverBacktracks)
{
    // Texts of 10^5 bytes against patterns that are exponential for a
    // backtracking engine: the search finishes, with the right answer.
    struct Case {
        const char *pattern;
        std::string text;
        std::vector<Span> want;
    } cases[] = {
        {"(a*)*b", std::string(100000, 'a'), {}},
        {"(?:a*)*b", std::string(100000, 'a'), {}},
        {"(x+x+)+y", std::string(100000, 'x'), {}},
        {"(?:x+x+)+y", std::string(100000, 'x'), {}},
        {"(a|aa)*c", std::string(100000, 'a'), {}},
        {"(?:a|aa)*c", std::string(100000, 'a'), {}},
        {"(a|aa)*c", std::string(100000, 'a') + "c", {{0, 100001}, {99999, 100000}}},
        {"(?:a|aa)*c", std::string(100000, 'a') + "c", {{0, 100001}}},
        {"(\\w+\\s?)*$", std::string(50000, 'w') + "!", {{50001, 50001}, kUnset}},
    };
    for (const Case &k : cases) {
        Fixture f(k.pattern);
        EXPECT_EQ(f.find(k.text), k.want) << k.pattern;
        bool whole = !k.want.empty() && k.want[0] == Span{0, long(k.text.size())};
        EXPECT_EQ(tuzRegexMatcherFull(f.Matcher, sv(k.text)), whole ? XREGEX_MATCH : XREGEX_NONE) << k.pattern;
    }
}
