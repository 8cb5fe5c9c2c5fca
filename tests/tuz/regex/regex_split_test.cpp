// Splitting: fields between separators, each separator's captures after its
// field, skipping empty parts, limits, the one-scalar step after an empty
// separator, the done state, the configuration's errors, and tuzRegexSplit's
// one-block list with its allocation failures.
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/regex.h>

#include "regex_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace regex_test;

/* A part as text: the field itself, "k=text" for capture k, "k!" for a
 * capture that took no part. */
std::vector<std::string> parts(xregex *r, const std::string &text, size_t limit, uint32_t flags)
{
    xregexsplitconfig config;
    EXPECT_TRUE(tuzRegexSplitConfigInit(&config));
    config.Limit = limit;
    config.Flags = flags;
    xregexsplitter *s = tuzRegexSplitterCreate(r, sv(text), &config);
    EXPECT_NE(s, nullptr);
    std::vector<std::string> out;
    xregexsplitpart part;
    xregexresult rc;
    while ((rc = tuzRegexSplitterNext(s, &part)) == XREGEX_MATCH) {
        std::string piece(part.Text.Data ? part.Text.Data : "", part.Text.Size);
        if (part.Capture == TUZ_NPOS) {
            EXPECT_TRUE(part.Matched);
            // Fields are views into the text.
            EXPECT_TRUE(part.Text.Data >= text.data() && part.Text.Data + part.Text.Size <= text.data() + text.size())
                << piece;
            out.push_back(piece);
        } else {
            EXPECT_EQ(part.Matched, part.Text.Data != nullptr);
            out.push_back(std::to_string(part.Capture) + (part.Matched ? "=" + piece : "!"));
        }
    }
    EXPECT_EQ(rc, XREGEX_NONE);
    // Done stays done.
    EXPECT_EQ(tuzRegexSplitterNext(s, &part), XREGEX_NONE);
    EXPECT_EQ(tuzGetError(), nullptr);
    tuzRegexSplitterFree(s);
    return out;
}

using Parts = std::vector<std::string>;

}  // namespace

TEST(RegexSplit, FieldsCapturesAndLimits)
{
    constexpr uint32_t C = XREGEX_SPLIT_CAPTURES, S = XREGEX_SPLIT_SKIP_EMPTY;
    struct Case {
        const char *pattern;
        std::string text;
        size_t limit;
        uint32_t flags;
        Parts want;
    } cases[] = {
        {",", "a,b,,c", SIZE_MAX, 0, {"a", "b", "", "c"}},
        {",", "a,b,,c", SIZE_MAX, S, {"a", "b", "c"}},
        {",", "a,b,,c", 1, 0, {"a", "b,,c"}},
        {",", "a,b,,c", 0, 0, {"a,b,,c"}},
        {",", ",a,", SIZE_MAX, 0, {"", "a", ""}},
        {"", "abc", SIZE_MAX, 0, {"", "a", "b", "c", ""}},
        {"", "abc", 2, 0, {"", "a", "bc"}},
        {"", "abc", SIZE_MAX, S, {"a", "b", "c"}},
        // An empty separator steps over whole scalars, or single bytes that do not decode.
        {"", "\xC3\xA9\xF0\x9F\x98\x80", SIZE_MAX, 0, {"", "\xC3\xA9", "\xF0\x9F\x98\x80", ""}},
        {"", "\xFF\xC3", SIZE_MAX, 0, {"", "\xFF", "\xC3", ""}},
        // An empty match right after a non-empty one is a separator of its own.
        {"x*", "axb", SIZE_MAX, 0, {"", "a", "", "b", ""}},
        {"([0-9])", "a1b2c", SIZE_MAX, C, {"a", "1=1", "b", "1=2", "c"}},
        {"([0-9])", "a1b2c", SIZE_MAX, 0, {"a", "b", "c"}},
        {"([0-9])", "a1b2c", 1, C, {"a", "1=1", "b2c"}},
        {"-", "a-b", SIZE_MAX, C, {"a", "b"}},
        {"(x)|(y)", "1x2y3", SIZE_MAX, C, {"1", "1=x", "2!", "2", "1!", "2=y", "3"}},
        {"(x)|(y)", "1x2y3", SIZE_MAX, C | S, {"1", "1=x", "2", "2=y", "3"}},
        {"(a)(b?)", "abab", SIZE_MAX, C | S, {"1=a", "2=b", "1=a", "2=b"}},
        {"(a)(b?)", "aa", SIZE_MAX, C, {"", "1=a", "2=", "", "1=a", "2=", ""}},
        {",", "", SIZE_MAX, 0, {""}},
        {",", "", SIZE_MAX, S, {}},
        {"", "", SIZE_MAX, 0, {"", ""}},
        {"", "", SIZE_MAX, S, {}},
        {"$", "ab", SIZE_MAX, 0, {"ab", ""}},
    };
    for (const Case &k : cases) {
        xregex *r = tuzRegexCompile(tuzStrView(k.pattern));
        ASSERT_NE(r, nullptr) << k.pattern;
        EXPECT_EQ(parts(r, k.text, k.limit, k.flags), k.want)
            << k.pattern << " on " << show(k.text) << " limit " << k.limit << " flags " << k.flags;
        if (k.limit == SIZE_MAX && k.flags == 0) {
            xstrlist *list = tuzRegexSplit(r, sv(k.text));
            ASSERT_NE(list, nullptr);
            Parts got;
            for (size_t i = 0; i < list->Count; i++) {
                // Each item is its own NUL-terminated copy.
                EXPECT_EQ(list->Items[i].Data[list->Items[i].Size], 0);
                EXPECT_FALSE(list->Items[i].Data >= k.text.data() && list->Items[i].Data < k.text.data() + k.text.size());
                got.emplace_back(list->Items[i].Data, list->Items[i].Size);
            }
            EXPECT_EQ(list->Items[list->Count].Data, nullptr);
            EXPECT_EQ(got, k.want) << k.pattern;
            tuzStrListFree(list);
        }
        tuzRegexRelease(r);
    }
}

TEST(RegexSplit, ASplitterOutlivesItsRegexReference)
{
    xregex *r = tuzRegexCompile(TUZ_STR_LITERAL(";"));
    xregexsplitconfig config;
    tuzRegexSplitConfigInit(&config);
    std::string text = "x;y";
    xregexsplitter *s = tuzRegexSplitterCreate(r, sv(text), &config);
    tuzRegexRelease(r);
    xregexsplitpart part;
    ASSERT_EQ(tuzRegexSplitterNext(s, &part), XREGEX_MATCH);
    EXPECT_EQ(std::string(part.Text.Data, part.Text.Size), "x");
    ASSERT_EQ(tuzRegexSplitterNext(s, &part), XREGEX_MATCH);
    EXPECT_EQ(std::string(part.Text.Data, part.Text.Size), "y");
    EXPECT_EQ(tuzRegexSplitterNext(s, &part), XREGEX_NONE);
    tuzRegexSplitterFree(s);
    tuzRegexSplitterFree(nullptr);
}

TEST(RegexSplit, ConfigurationAndArgumentErrors)
{
    xregex *r = tuzRegexCompile(TUZ_STR_LITERAL(","));
    xregexsplitconfig config;
    EXPECT_FALSE(tuzRegexSplitConfigInit(nullptr));
    expectArgument();
    tuzRegexSplitConfigInit(&config);
    EXPECT_EQ(config.Limit, SIZE_MAX);
    EXPECT_EQ(config.Flags, 0u);

    for (uint32_t flags : {4u, 8u, 0x80000000u, 7u}) {
        config.Flags = flags;
        EXPECT_EQ(tuzRegexSplitterCreate(r, TUZ_STR_LITERAL("a"), &config), nullptr);
        expectRegexError(XERR_ARGUMENT, XREGEX_ERROR_CONFIG, "invalid regular expression split flags", "split");
    }
    config.Flags = 3;
    for (int i = 0; i < 4; i++) {
        config.Reserved[i] = 1;
        EXPECT_EQ(tuzRegexSplitterCreate(r, TUZ_STR_LITERAL("a"), &config), nullptr);
        expectRegexError(XERR_ARGUMENT, XREGEX_ERROR_CONFIG, "reserved regular expression split fields must be zero",
                         "split");
        config.Reserved[i] = 0;
    }
    EXPECT_EQ(tuzRegexSplitterCreate(nullptr, TUZ_STR_LITERAL("a"), &config), nullptr);
    expectArgument();
    EXPECT_EQ(tuzRegexSplitterCreate(r, TUZ_STR_LITERAL("a"), nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(tuzRegexSplitterCreate(r, xstrview{nullptr, 2}, &config), nullptr);
    expectArgument();
    EXPECT_EQ(tuzRegexSplit(nullptr, TUZ_STR_LITERAL("a")), nullptr);
    expectArgument();
    EXPECT_EQ(tuzRegexSplit(r, xstrview{nullptr, 2}), nullptr);
    expectArgument();

    xregexsplitter *s = tuzRegexSplitterCreate(r, TUZ_STR_LITERAL("a"), &config);
    ASSERT_NE(s, nullptr);
    xregexsplitpart part;
    EXPECT_EQ(tuzRegexSplitterNext(nullptr, &part), XREGEX_ERROR);
    expectArgument();
    EXPECT_EQ(tuzRegexSplitterNext(s, nullptr), XREGEX_ERROR);
    expectArgument();
    tuzRegexSplitterFree(s);
    tuzRegexRelease(r);
}

TEST(RegexSplit, AllocationFailuresReturnNull)
{
    xregex *r = tuzRegexCompile(TUZ_STR_LITERAL("\\s*[,;]\\s*"));
    std::string text;
    for (int i = 0; i < 100; i++)
        text += "item" + std::to_string(i) + (i % 3 ? " , " : ";");
    xstrlist *want = tuzRegexSplit(r, sv(text));
    ASSERT_NE(want, nullptr);
    int failures = 0;
    for (uint64_t n = 0;; n++) {
        tuzMemDebugFailAfter(n);
        xstrlist *list = tuzRegexSplit(r, sv(text));
        bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        if (!triggered) {
            ASSERT_NE(list, nullptr);
            ASSERT_EQ(list->Count, want->Count);
            for (size_t i = 0; i < list->Count; i++)
                EXPECT_EQ(std::string(list->Items[i].Data), std::string(want->Items[i].Data));
            tuzStrListFree(list);
            break;
        }
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_MEMORY);
        tuzClearError();
        failures++;
    }
    EXPECT_GT(failures, 2);
    EXPECT_EQ(want->Count, 101u);
    tuzStrListFree(want);
    tuzRegexRelease(r);
}
