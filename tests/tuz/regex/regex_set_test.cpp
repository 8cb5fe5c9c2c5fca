// Regex sets: hits from one pass in ascending member order, members with
// their own flags, anchors at offset 0 of the text only, empty matches never
// inside a character (as each member's own search), empty sets, compile
// failures with the member's index and its error as cause, references, hit
// queries before a match and beyond the counts, and allocation failures.
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/regex.h>

#include "regex_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace regex_test;

/* A set compiled from patterns with one matcher, released together. */
struct SetFixture {
    xregexset *Set = nullptr;
    xregexsetmatcher *M = nullptr;

    explicit SetFixture(const std::vector<std::string> &patterns)
    {
        std::vector<xstrview> views;
        for (const std::string &p : patterns)
            views.push_back(sv(p));
        Set = tuzRegexSetCompile(views.data(), views.size());
        EXPECT_NE(Set, nullptr);
        M = tuzRegexSetMatcherCreate(Set);
        EXPECT_NE(M, nullptr);
    }
    ~SetFixture()
    {
        tuzRegexSetMatcherFree(M);
        tuzRegexSetRelease(Set);
    }
    SetFixture(const SetFixture &) = delete;
    SetFixture &operator=(const SetFixture &) = delete;

    /* The hits from start, checked against every hit query. */
    std::vector<size_t> hits(const std::string &text, size_t start = 0)
    {
        xregexresult rc = tuzRegexSetMatcherMatch(M, sv(text), start);
        EXPECT_NE(rc, XREGEX_ERROR);
        std::vector<size_t> out;
        for (size_t i = 0; i < tuzRegexSetMatcherCount(M); i++)
            out.push_back(tuzRegexSetMatcherIndex(M, i));
        EXPECT_EQ(rc == XREGEX_MATCH, !out.empty());
        EXPECT_EQ(tuzRegexSetMatcherFirst(M), out.empty() ? TUZ_NPOS : out[0]);
        for (size_t p = 0, h = 0; p < tuzRegexSetCount(Set); p++) {
            bool hit = h < out.size() && out[h] == p;
            EXPECT_EQ(tuzRegexSetMatcherMatched(M, p), hit) << p;
            h += hit;
        }
        EXPECT_EQ(tuzGetError(), nullptr);
        return out;
    }
};

using Hits = std::vector<size_t>;

/* Whether pattern's own matcher finds a match at or after start. */
bool findsAlone(const std::string &pattern, const std::string &text, size_t start)
{
    xregex *r = tuzRegexCompile(sv(pattern));
    xregexmatcher *m = tuzRegexMatcherCreate(r);
    bool found = tuzRegexMatcherFind(m, sv(text), start) == XREGEX_MATCH;
    tuzRegexMatcherFree(m);
    tuzRegexRelease(r);
    return found;
}

}  // namespace

TEST(RegexSet, HitsEveryMatchingMemberInOrder)
{
    struct Case {
        std::vector<std::string> patterns;
        std::string text;
        size_t start;
        Hits want;
    } cases[] = {
        {{"a", "b", "ab"}, "ab", 0, {0, 1, 2}},
        {{"a", "b", "ab"}, "xb", 0, {1}},
        {{"a", "b", "ab"}, "ab", 1, {1}},
        {{"a", "b", "ab"}, "", 0, {}},
        {{"^a", "\\Aa", "a"}, "ba", 1, {2}},
        {{"^a", "\\Aa", "(?m)^a"}, "b\na", 0, {2}},
        {{"\\ba", "\\Ba"}, "ba", 1, {1}},
        {{"a$", "(?m)a$", "b\\z"}, "a\nb", 0, {1, 2}},
        {{"(?i)A", "B"}, "ab", 0, {0}},
        {{"x+y", "\\bz", "", "q"}, "xxxy z", 0, {0, 1, 2}},
        {{"", "a*"}, "bbb", 3, {0, 1}},
        {{"\\p{Greek}+", "[^\\x00-\\x7F]", "\\d"}, "\xCE\xA3\xCF\x83 1", 0, {0, 1, 2}},
    };
    for (const Case &k : cases) {
        SetFixture f(k.patterns);
        EXPECT_EQ(f.hits(k.text, k.start), k.want) << show(k.text) << " from " << k.start;
    }
    // More members than one word of bits, most of them hit.
    std::vector<std::string> many;
    std::string text;
    for (int i = 0; i < 150; i++) {
        many.push_back("k" + std::to_string(i) + "=");
        if (i % 3)
            text += "k" + std::to_string(i) + "= ";
    }
    SetFixture f(many);
    Hits got = f.hits(text), want;
    for (size_t i = 0; i < 150; i++)
        if (i % 3)
            want.push_back(i);
    EXPECT_EQ(got, want);
    // Each match replaces the previous hits.
    EXPECT_EQ(f.hits("k0= k3="), (Hits{0, 3}));
    EXPECT_EQ(f.hits("nothing"), Hits{});
}

TEST(RegexSet, MembersKeepTheirOwnFlags)
{
    xregexconfig caseless;
    tuzRegexConfigInit(&caseless);
    caseless.Flags = XREGEX_IGNORE_CASE;
    xregex *members[] = {tuzRegexCompileConfig(TUZ_STR_LITERAL("A"), &caseless), tuzRegexCompile(TUZ_STR_LITERAL("B"))};
    xregexset *set = tuzRegexSetCreate(members, 2);
    ASSERT_NE(set, nullptr);
    // The set holds its own references.
    tuzRegexRelease(members[0]);
    tuzRegexRelease(members[1]);
    EXPECT_EQ(tuzRegexSetCount(set), 2u);
    EXPECT_EQ(tuzRegexSetRegex(set, 0), members[0]);
    EXPECT_EQ(tuzRegexFlags(tuzRegexSetRegex(set, 0)), uint32_t(XREGEX_IGNORE_CASE));
    xregexsetmatcher *m = tuzRegexSetMatcherCreate(set);
    ASSERT_EQ(tuzRegexSetMatcherMatch(m, TUZ_STR_LITERAL("ab"), 0), XREGEX_MATCH);
    EXPECT_EQ(tuzRegexSetMatcherCount(m), 1u);
    EXPECT_EQ(tuzRegexSetMatcherFirst(m), 0u);
    // A matcher keeps the set alive.
    tuzRegexSetRelease(set);
    ASSERT_EQ(tuzRegexSetMatcherMatch(m, TUZ_STR_LITERAL("aB"), 0), XREGEX_MATCH);
    EXPECT_EQ(tuzRegexSetMatcherCount(m), 2u);
    tuzRegexSetMatcherFree(m);
    tuzRegexSetMatcherFree(nullptr);

    // Compiled with one configuration, every member takes it.
    xstrview patterns[] = {TUZ_STR_LITERAL("A"), TUZ_STR_LITERAL("B")};
    set = tuzRegexSetCompileConfig(patterns, 2, &caseless);
    EXPECT_EQ(tuzRegexSetTest(set, TUZ_STR_LITERAL("b")), XREGEX_MATCH);
    EXPECT_EQ(tuzRegexFlags(tuzRegexSetRegex(set, 1)), uint32_t(XREGEX_IGNORE_CASE));
    EXPECT_EQ(tuzRegexSetRef(set), set);
    tuzRegexSetRelease(set);
    EXPECT_EQ(tuzRegexSetTest(set, TUZ_STR_LITERAL("c")), XREGEX_NONE);
    tuzRegexSetRelease(set);
}

TEST(RegexSet, WordAssertionsNeverHoldInsideACharacter)
{
    // \B would hold between the bytes of a multi-byte character and nowhere
    // else in these texts: no member is hit there, not even from a start the
    // caller put inside the character, and each hit is what the member's own
    // search finds.
    const std::string e = "a\xC3\xA9" "a", emoji = "a\xF0\x9F\x98\x80" "a";
    struct Case {
        std::string text;
        size_t start;
    } cases[] = {
        {e, 0}, {e, 1}, {e, 2}, {e, 3}, {emoji, 0}, {emoji, 2}, {emoji, 3}, {emoji, 4}, {emoji, 5},
    };
    std::vector<std::string> members = {"\\B", "x", "(?:\\B|a)", "\\B\\B", "a*", "\\B\\C", "\\C\\B"};
    SetFixture f(members);
    for (const Case &k : cases) {
        f.hits(k.text, k.start);
        for (size_t member : {0, 3, 5, 6})
            EXPECT_FALSE(tuzRegexSetMatcherMatched(f.M, member)) << members[member] << " in " << show(k.text)
                                                                   << " from " << k.start;
        for (size_t i = 0; i < members.size(); i++)
            EXPECT_EQ(tuzRegexSetMatcherMatched(f.M, i), findsAlone(members[i], k.text, k.start))
                << members[i] << " in " << show(k.text) << " from " << k.start;
    }
    // Bytes that cannot be one character are boundaries: \B holds between two
    // lead bytes, and between a lone continuation byte and an ASCII letter.
    EXPECT_EQ(f.hits("a\xC3\xC3" "a"), (Hits{0, 2, 3, 4, 5, 6}));
    EXPECT_EQ(f.hits("a\xA9" "a"), (Hits{2, 4}));
}

TEST(RegexSet, EmptySets)
{
    xregexset *sets[] = {tuzRegexSetCompile(nullptr, 0), tuzRegexSetCreate(nullptr, 0)};
    for (xregexset *set : sets) {
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(tuzRegexSetCount(set), 0u);
        xregexsetmatcher *m = tuzRegexSetMatcherCreate(set);
        for (const char *text : {"", "abc"}) {
            EXPECT_EQ(tuzRegexSetMatcherMatch(m, tuzStrView(text), 0), XREGEX_NONE);
            EXPECT_EQ(tuzRegexSetMatcherCount(m), 0u);
            EXPECT_EQ(tuzRegexSetMatcherFirst(m), TUZ_NPOS);
        }
        EXPECT_EQ(tuzRegexSetTest(set, TUZ_STR_LITERAL("")), XREGEX_NONE);
        EXPECT_EQ(tuzGetError(), nullptr);
        tuzRegexSetMatcherFree(m);
        tuzRegexSetRelease(set);
    }
}

TEST(RegexSet, CompileFailuresNameTheMember)
{
    xstrview patterns[] = {TUZ_STR_LITERAL("a"), TUZ_STR_LITERAL("(a"), TUZ_STR_LITERAL("[")};
    EXPECT_EQ(tuzRegexSetCompile(patterns, 3), nullptr);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(tuzErrorData(e), "pattern=1");
    size_t index = 99;
    EXPECT_TRUE(tuzRegexSetErrorIndex(e, &index));
    EXPECT_EQ(index, 1u);
    // The first failure is reported; the pattern's own error is the cause.
    const xerror *cause = tuzErrorCause(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_STREQ(tuzErrorMessage(cause), "unmatched open parenthesis");
    EXPECT_STREQ(tuzErrorOperation(cause), "compile");
    EXPECT_FALSE(tuzRegexSetErrorIndex(cause, &index));
    size_t offset;
    EXPECT_TRUE(tuzRegexErrorOffset(cause, &offset));
    EXPECT_FALSE(tuzRegexErrorOffset(e, &offset));
    expectRegexError(XERR_VALUE, XREGEX_ERROR_PATTERN, "regular expression set pattern failed to compile",
                     "set_compile");

    // A member over its limit: the kind and code of the limit error.
    xregexconfig small;
    tuzRegexConfigInit(&small);
    small.MaxPatternBytes = 1;
    xstrview longer = TUZ_STR_LITERAL("ab");
    EXPECT_EQ(tuzRegexSetCompileConfig(&longer, 1, &small), nullptr);
    EXPECT_TRUE(tuzRegexSetErrorIndex(tuzGetError(), &index));
    EXPECT_EQ(index, 0u);
    expectRegexError(XERR_RANGE, XREGEX_ERROR_LIMIT, "regular expression set pattern failed to compile");
    // An invalid pattern view fails as that member's argument error.
    xstrview bad[] = {TUZ_STR_LITERAL("a"), TUZ_STR_LITERAL("b"), xstrview{nullptr, 1}};
    EXPECT_EQ(tuzRegexSetCompile(bad, 3), nullptr);
    EXPECT_TRUE(tuzRegexSetErrorIndex(tuzGetError(), &index));
    EXPECT_EQ(index, 2u);
    expectRegexError(XERR_ARGUMENT, 0, "regular expression set pattern failed to compile");

    // The configuration is checked as compile checks it.
    small.Flags = 16;
    EXPECT_EQ(tuzRegexSetCompileConfig(patterns, 1, &small), nullptr);
    expectRegexError(XERR_ARGUMENT, XREGEX_ERROR_CONFIG, "invalid regular expression configuration", "compile");
    EXPECT_EQ(tuzRegexSetCompileConfig(patterns, 1, nullptr), nullptr);
    expectArgument();

    // Reading the index: only this data, exactly.
    struct Data {
        const char *domain, *data;
        bool ok;
        size_t index;
    } datas[] = {
        {"tuz.regex", "pattern=12", true, 12},       {"tuz.regex", "pattern=", false, 0},
        {"tuz.regex", "pattern=1x", false, 0},       {"tuz.regex", "pattern=-1", false, 0},
        {"tuz.regex", "offset=1", false, 0},         {"tuz.other", "pattern=1", false, 0},
        {"tuz.regex", "pattern=99999999999999999999", false, 0},
    };
    for (const Data &d : datas) {
        xerrordesc desc{XERR_VALUE, 1502, 0, d.domain, "set_compile", "m", d.data, nullptr};
        xerror *built = tuzErrorBuild(&desc);
        index = 7;
        EXPECT_EQ(tuzRegexSetErrorIndex(built, &index), d.ok) << d.data;
        EXPECT_EQ(index, d.ok ? d.index : 7u) << d.data;
        EXPECT_EQ(tuzGetError(), nullptr);
        tuzErrorFree(built);
    }
    EXPECT_FALSE(tuzRegexSetErrorIndex(nullptr, &index));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(tuzRegexSetErrorIndex(nullptr, nullptr));
    expectArgument();
}

TEST(RegexSet, ArgumentStateAndRangeErrors)
{
    xregex *a = tuzRegexCompile(TUZ_STR_LITERAL("a"));
    xregex *withNull[] = {a, nullptr};
    EXPECT_EQ(tuzRegexSetCreate(withNull, 2), nullptr);
    expectArgument();
    EXPECT_EQ(tuzRegexSetCreate(nullptr, 1), nullptr);
    expectArgument();
    EXPECT_EQ(tuzRegexSetCompile(nullptr, 1), nullptr);
    expectArgument();
    // Counts of 2^32 and more are refused before anything is read.
    EXPECT_EQ(tuzRegexSetCreate(withNull, size_t(1) << 32), nullptr);
    expectRegexError(XERR_RANGE, 0, "size overflow");
    xstrview one = TUZ_STR_LITERAL("a");
    EXPECT_EQ(tuzRegexSetCompile(&one, size_t(1) << 32), nullptr);
    expectRegexError(XERR_RANGE, 0, "size overflow");

    EXPECT_EQ(tuzRegexSetCount(nullptr), 0u);
    expectArgument();
    EXPECT_EQ(tuzRegexSetRegex(nullptr, 0), nullptr);
    expectArgument();
    EXPECT_EQ(tuzRegexSetRef(nullptr), nullptr);
    expectArgument();
    tuzRegexSetRelease(nullptr);
    EXPECT_EQ(tuzRegexSetMatcherCreate(nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(tuzRegexSetTest(nullptr, TUZ_STR_LITERAL("a")), XREGEX_ERROR);
    expectArgument();

    xregexset *set = tuzRegexSetCreate(&a, 1);
    tuzRegexRelease(a);
    EXPECT_EQ(tuzRegexSetRegex(set, 1), nullptr);
    expectRegexError(XERR_RANGE, 0, "value out of range");
    xregexsetmatcher *m = tuzRegexSetMatcherCreate(set);

    // Queries before any match.
    EXPECT_EQ(tuzRegexSetMatcherCount(m), 0u);
    expectRegexError(XERR_STATE, 0, "invalid state");
    EXPECT_EQ(tuzRegexSetMatcherIndex(m, 0), TUZ_NPOS);
    expectRegexError(XERR_STATE, 0, "invalid state");
    EXPECT_FALSE(tuzRegexSetMatcherMatched(m, 0));
    expectRegexError(XERR_STATE, 0, "invalid state");
    EXPECT_EQ(tuzRegexSetMatcherFirst(m), TUZ_NPOS);
    expectRegexError(XERR_STATE, 0, "invalid state");

    // Queries beyond the counts.
    ASSERT_EQ(tuzRegexSetMatcherMatch(m, TUZ_STR_LITERAL("a"), 0), XREGEX_MATCH);
    EXPECT_EQ(tuzRegexSetMatcherIndex(m, 1), TUZ_NPOS);
    expectRegexError(XERR_RANGE, 0, "value out of range");
    EXPECT_FALSE(tuzRegexSetMatcherMatched(m, 1));
    expectRegexError(XERR_RANGE, 0, "value out of range");
    EXPECT_EQ(tuzRegexSetMatcherIndex(m, 0), 0u);

    // Bad match arguments; the previous result is gone with them.
    EXPECT_EQ(tuzRegexSetMatcherMatch(m, TUZ_STR_LITERAL("a"), 2), XREGEX_ERROR);
    expectArgument();
    EXPECT_EQ(tuzRegexSetMatcherCount(m), 0u);
    expectRegexError(XERR_STATE, 0, "invalid state");
    EXPECT_EQ(tuzRegexSetMatcherMatch(m, xstrview{nullptr, 1}, 0), XREGEX_ERROR);
    expectArgument();
    EXPECT_EQ(tuzRegexSetMatcherMatch(nullptr, TUZ_STR_LITERAL("a"), 0), XREGEX_ERROR);
    expectArgument();
    EXPECT_EQ(tuzRegexSetMatcherCount(nullptr), 0u);
    expectArgument();
    EXPECT_EQ(tuzRegexSetMatcherIndex(nullptr, 0), TUZ_NPOS);
    expectArgument();
    EXPECT_FALSE(tuzRegexSetMatcherMatched(nullptr, 0));
    expectArgument();
    EXPECT_EQ(tuzRegexSetMatcherFirst(nullptr), TUZ_NPOS);
    expectArgument();
    // An empty view without data is a valid empty text.
    EXPECT_EQ(tuzRegexSetMatcherMatch(m, xstrview{nullptr, 0}, 0), XREGEX_NONE);
    tuzRegexSetMatcherFree(m);
    tuzRegexSetRelease(set);
}

TEST(RegexSet, AllocationFailuresAreOutOfMemoryAndLeakNothing)
{
    std::vector<xstrview> patterns;
    for (const char *p : {"(\\w+)=(\\d+)", "\\bFAIL\\b", "(?i)timeout", "x*", "\\B"})
        patterns.push_back(tuzStrView(p));
    std::string text;
    for (int i = 0; i < 200; i++)
        text += "id=" + std::to_string(i * 37 % 1000) + (i % 7 ? " ok\xC3\xA9; " : " FAIL; ");
    int failures = 0;
    for (uint64_t n = 0;; n++) {
        tuzMemDebugFailAfter(n);
        xregexset *set = tuzRegexSetCompile(patterns.data(), patterns.size());
        xregexsetmatcher *m = set ? tuzRegexSetMatcherCreate(set) : nullptr;
        xregexresult rc = m ? tuzRegexSetMatcherMatch(m, sv(text), 0) : XREGEX_ERROR;
        bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        // A failed trim of a program is no failure: the call succeeds cleanly.
        if (rc == XREGEX_MATCH) {
            EXPECT_EQ(tuzRegexSetMatcherCount(m), 4u);
            EXPECT_EQ(tuzGetError(), nullptr) << n;
        } else {
            ASSERT_TRUE(triggered);
            ASSERT_EQ(rc, XREGEX_ERROR) << n;
            ASSERT_NE(tuzGetError(), nullptr) << n;
            EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_MEMORY) << n;
            tuzClearError();
            failures++;
            if (m) {
                // The matcher still works after an engine failure.
                EXPECT_EQ(tuzRegexSetMatcherMatch(m, sv(text), 0), XREGEX_MATCH);
                EXPECT_EQ(tuzRegexSetMatcherCount(m), 4u);
            }
        }
        tuzRegexSetMatcherFree(m);
        tuzRegexSetRelease(set);
        if (!triggered)
            break;
    }
    EXPECT_GT(failures, 5);
}
