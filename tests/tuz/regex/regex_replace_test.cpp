// Replacement: templates ($$, $N with every digit, ${name}) and their six
// errors at the dollar's offset, limits and the empty-match step, the
// callback protocol (current error set aside, refusals wrapped, MEMORY passed
// on, shrunk or broken builders refused), inputs that are views of the
// output builder, and the builder left exactly as it was on every failure,
// allocation failures included.
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/regex.h>

#include "regex_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace regex_test;

struct Regex {
    xregex *R;
    explicit Regex(const std::string &pattern) : R(tuzRegexCompile(sv(pattern))) { EXPECT_NE(R, nullptr) << pattern; }
    ~Regex() { tuzRegexRelease(R); }
};

/* A builder holding text, freed at the end. */
struct Builder {
    xstrbuf B{};
    explicit Builder(const std::string &text = "") { tuzStrBufAppend(&B, sv(text)); }
    ~Builder() { tuzStrBufFree(&B); }
    std::string text() const { return B.Data ? std::string(B.Data, B.Size) : std::string(); }
    bool terminated() const { return !B.Data || B.Data[B.Size] == 0; }
};

std::string taken(str s)
{
    std::string out = s ? s : "<null>";
    tuzFree(s);
    return out;
}

}  // namespace

TEST(RegexReplace, TemplatesAndLimits)
{
    struct Case {
        const char *pattern;
        std::string text;
        const char *replacement;
        size_t limit;
        std::string want;
        size_t count;
    } cases[] = {
        {"a*", "baaac", "-", SIZE_MAX, "-b--c-", 4},
        {"x*", "axb", "-", SIZE_MAX, "-a--b-", 4},
        {"(\\w+):(\\w+)", "x a:b y", "$2-$1", SIZE_MAX, "x b-a y", 1},
        {"(\\w+):(\\w+)", "x a:b y", "$$1", SIZE_MAX, "x $1 y", 1},
        {"(\\w+):(\\w+)", "x a:b y", "$$$1$$", SIZE_MAX, "x $a$ y", 1},
        {"(?P<key>\\w+)=(\\w+)", "a=1,b=2", "${key}:$2;", SIZE_MAX, "a:1;,b:2;", 2},
        {"(?P<1>x)(y)", "xy", "${1}$1$2", SIZE_MAX, "xxy", 1},
        // $12 is group 12 and $01 group 1, never group 1 with a literal digit.
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)", "abcdefghijkl", "$12$1|$01", SIZE_MAX, "la|a", 1},
        // A group without part inserts nothing; a backslash is literal.
        {"(a)|(b)", "ab", "[$1|$2]", SIZE_MAX, "[a|][|b]", 2},
        {"b", "abc", "\\0\\$$", SIZE_MAX, "a\\0\\$c", 1},
        {"o", "foo", "$0$0", SIZE_MAX, "foooo", 2},
        {"\\.", "a.b.c.d", "-", 2, "a-b-c.d", 2},
        {"\\.", "a.b.c.d", "-", 0, "a.b.c.d", 0},
        {"\\.", "a.b.c.d", "", SIZE_MAX, "abcd", 3},
        {"z", "a.b", "-", SIZE_MAX, "a.b", 0},
        {"", "", "-", SIZE_MAX, "-", 1},
        // The empty match moves on by one scalar, or one byte that does not decode.
        {"", "\xC3\xA9\xE2\x82\xAC", "-", SIZE_MAX, "-\xC3\xA9-\xE2\x82\xAC-", 3},
        {"", "\xFF\xFE", "-", SIZE_MAX, "-\xFF-\xFE-", 3},
    };
    for (const Case &k : cases) {
        Regex r(k.pattern);
        Builder out("prefix:");
        size_t count = 99;
        EXPECT_TRUE(tuzRegexReplaceTo(r.R, sv(k.text), tuzStrView(k.replacement), k.limit, &out.B, &count))
            << k.pattern;
        EXPECT_EQ(out.text(), "prefix:" + k.want) << k.pattern << " in " << show(k.text);
        EXPECT_TRUE(out.terminated());
        EXPECT_EQ(count, k.count) << k.pattern;
        EXPECT_EQ(tuzGetError(), nullptr);
        if (k.limit == SIZE_MAX) {
            EXPECT_EQ(taken(tuzRegexReplace(r.R, sv(k.text), tuzStrView(k.replacement))), k.want);
        }
    }
    Regex a("a");
    EXPECT_EQ(taken(tuzRegexReplaceFirst(a.R, TUZ_STR_LITERAL("banana"), TUZ_STR_LITERAL("o"))), "bonana");
    EXPECT_EQ(taken(tuzRegexReplace(a.R, TUZ_STR_LITERAL("banana"), TUZ_STR_LITERAL("o"))), "bonono");
    EXPECT_EQ(taken(tuzRegexReplace(a.R, xstrview{nullptr, 0}, TUZ_STR_LITERAL("o"))), "");
    // A null count is allowed.
    Builder out;
    EXPECT_TRUE(tuzRegexReplaceTo(a.R, TUZ_STR_LITERAL("a"), TUZ_STR_LITERAL("b"), SIZE_MAX, &out.B, nullptr));
    EXPECT_EQ(out.text(), "b");
}

TEST(RegexReplace, TemplateErrorsCarryTheDollarOffsetAndTouchNothing)
{
    struct Case {
        const char *pattern;
        const char *replacement;
        const char *message;
        size_t offset;
    } cases[] = {
        {"a", "$", "replacement ends with an incomplete dollar token", 0},
        {"a", "ab$", "replacement ends with an incomplete dollar token", 2},
        {"a", "${", "replacement capture name is incomplete", 0},
        {"a", "x${}", "replacement capture name is incomplete", 1},
        {"(?P<abc>a)", "${abc", "replacement capture name is incomplete", 0},
        {"(a)", "${1}", "replacement capture name was not found", 0},
        {"(?P<n>a)", "$$${m}", "replacement capture name was not found", 2},
        {"(a)(b)", "$9", "replacement capture index is out of range", 0},
        {"(a)", "$1$2", "replacement capture index is out of range", 2},
        {"a", "$1", "replacement capture index is out of range", 0},
        {"a", "$99999999999999999999999", "replacement capture index overflows", 0},
        {"a", "$x", "replacement contains an unknown dollar token", 0},
        {"a", "ok $ x", "replacement contains an unknown dollar token", 3},
        {"a", "$1x$", "replacement capture index is out of range", 0},  // the first error wins
    };
    for (const Case &k : cases) {
        Regex r(k.pattern);
        // Checked before any matching: also with a text that has no match
        // and with a limit of 0.
        for (size_t limit : {SIZE_MAX, size_t(0)}) {
            Builder out("keep");
            size_t count = 7;
            EXPECT_FALSE(tuzRegexReplaceTo(r.R, TUZ_STR_LITERAL("zzz"), tuzStrView(k.replacement), limit,
                                           &out.B, &count))
                << k.replacement;
            size_t offset = 99;
            EXPECT_TRUE(tuzRegexErrorOffset(tuzGetError(), &offset));
            EXPECT_EQ(offset, k.offset) << k.replacement;
            expectRegexError(XERR_VALUE, XREGEX_ERROR_REPLACEMENT, k.message, "replace");
            EXPECT_EQ(out.text(), "keep");
            EXPECT_TRUE(out.terminated());
            EXPECT_EQ(count, 7u);
        }
        EXPECT_EQ(tuzRegexReplace(r.R, TUZ_STR_LITERAL("a"), tuzStrView(k.replacement)), nullptr);
        expectRegexError(XERR_VALUE, XREGEX_ERROR_REPLACEMENT, k.message, "replace");
    }
}

TEST(RegexReplace, ArgumentErrors)
{
    Regex r("a");
    auto fn = [](const xregexmatcher *, xstrbuf *, ptr) { return true; };
    Builder out("keep");
    EXPECT_FALSE(tuzRegexReplaceTo(nullptr, TUZ_STR_LITERAL("a"), TUZ_STR_LITERAL("b"), SIZE_MAX, &out.B, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzRegexReplaceTo(r.R, xstrview{nullptr, 3}, TUZ_STR_LITERAL("b"), SIZE_MAX, &out.B, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzRegexReplaceTo(r.R, TUZ_STR_LITERAL("a"), xstrview{nullptr, 1}, SIZE_MAX, &out.B, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzRegexReplaceFuncTo(r.R, TUZ_STR_LITERAL("a"), SIZE_MAX, nullptr, nullptr, &out.B, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzRegexReplaceFuncTo(nullptr, TUZ_STR_LITERAL("a"), SIZE_MAX, fn, nullptr, &out.B, nullptr));
    expectArgument();
    EXPECT_EQ(tuzRegexReplaceFirst(nullptr, TUZ_STR_LITERAL("a"), TUZ_STR_LITERAL("b")), nullptr);
    expectArgument();
    EXPECT_EQ(out.text(), "keep");
    // The builder's own check: null, or inconsistent.
    EXPECT_FALSE(tuzRegexReplaceTo(r.R, TUZ_STR_LITERAL("a"), TUZ_STR_LITERAL("b"), SIZE_MAX, nullptr, nullptr));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
    xstrbuf bad{nullptr, 3, 0};
    EXPECT_FALSE(tuzRegexReplaceTo(r.R, TUZ_STR_LITERAL("a"), TUZ_STR_LITERAL("b"), SIZE_MAX, &bad, nullptr));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    tuzClearError();
    // A view into the builder's spare room is neither outside nor content.
    tuzStrBufReserve(&out.B, 64);
    EXPECT_FALSE(tuzRegexReplaceTo(r.R, xstrview{out.B.Data + 2, 8}, TUZ_STR_LITERAL("b"), SIZE_MAX, &out.B, nullptr));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
    EXPECT_EQ(out.text(), "keep");
}

TEST(RegexReplace, InputsThatAreViewsOfTheOutputBuilder)
{
    Regex r("(\\w+):(\\w+)");
    for (size_t room : {size_t(0), size_t(4096)}) {
        // The text and the template both live in the builder, which grows
        // (and moves, without room reserved) while the replacement runs.
        Builder out("x a:b y c:d|<$2-$1>");
        tuzStrBufReserve(&out.B, out.B.Size + room);
        xstrview text{out.B.Data, 11}, replacement{out.B.Data + 12, 7};
        size_t count = 0;
        ASSERT_TRUE(tuzRegexReplaceTo(r.R, text, replacement, SIZE_MAX, &out.B, &count));
        EXPECT_EQ(out.text(), "x a:b y c:d|<$2-$1>x <b-a> y <d-c>");
        EXPECT_EQ(count, 2u);
        // Failing on such inputs still leaves the builder as it was.
        Builder again("a:b|$3");
        EXPECT_FALSE(tuzRegexReplaceTo(r.R, xstrview{again.B.Data, 3}, xstrview{again.B.Data + 4, 2}, SIZE_MAX,
                                       &again.B, nullptr));
        expectRegexError(XERR_VALUE, XREGEX_ERROR_REPLACEMENT, "replacement capture index is out of range");
        EXPECT_EQ(again.text(), "a:b|$3");
    }
    // The whole content, and an empty view at its end.
    Builder whole("k:v");
    ASSERT_TRUE(tuzRegexReplaceTo(r.R, tuzStrBufView(&whole.B), TUZ_STR_LITERAL("$2=$1"), SIZE_MAX, &whole.B, nullptr));
    EXPECT_EQ(whole.text(), "k:vv=k");
    ASSERT_TRUE(tuzRegexReplaceTo(r.R, xstrview{whole.B.Data + whole.B.Size, 0}, TUZ_STR_LITERAL("x"), SIZE_MAX,
                                  &whole.B, nullptr));
    EXPECT_EQ(whole.text(), "k:vv=k");
}

namespace {

/* A callback built from a std::function, for the protocol tests. */
using Callback = std::function<bool(const xregexmatcher *, xstrbuf *)>;

bool thunk(const xregexmatcher *m, xstrbuf *out, ptr user) { return (*static_cast<Callback *>(user))(m, out); }

bool replaceWith(xregex *r, const std::string &text, Callback fn, xstrbuf *out, size_t *count = nullptr,
                 size_t limit = SIZE_MAX)
{
    return tuzRegexReplaceFuncTo(r, sv(text), limit, thunk, &fn, out, count);
}

void raiseTest(xerrkind kind, const char *message) { tuzSetErrorInfo(kind, "tuz.test", 42, message); }

}  // namespace

TEST(RegexReplace, CallbacksProduceEachReplacement)
{
    Regex r("(\\w)(\\d)?");
    Builder out(">");
    size_t count = 0;
    int calls = 0;
    ASSERT_TRUE(replaceWith(
        r.R, "a1 b c3",
        [&](const xregexmatcher *m, xstrbuf *b) {
            // The caller's error is out of sight during the call.
            EXPECT_EQ(tuzGetError(), nullptr);
            calls++;
            xregexcapture letter, digit;
            tuzRegexMatcherCapture(m, 1, &letter);
            tuzRegexMatcherCapture(m, 2, &digit);
            std::string s(1, char(letter.Text.Data[0] - 32));
            s += digit.Matched ? std::string(digit.Text.Data, digit.Text.Size) : "_";
            // An error left behind by an accepted call is dropped.
            raiseTest(XERR_VALUE, "scratch");
            return tuzStrBufAppend(b, sv(s));
        },
        &out.B, &count));
    EXPECT_EQ(out.text(), ">A1 B_ C3");
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(tuzGetError(), nullptr);

    // The caller's current error survives a successful replacement.
    raiseTest(XERR_IO, "earlier");
    ASSERT_TRUE(replaceWith(r.R, "a1", [](const xregexmatcher *, xstrbuf *b) { return tuzStrBufAppendByte(b, '*'); },
                            &out.B, &count, 1));
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "earlier");
    tuzClearError();
    EXPECT_EQ(out.text(), ">A1 B_ C3*");
}

TEST(RegexReplace, CallbackRefusalsLeaveTheBuilderAsItWas)
{
    Regex r("\\d");
    enum Want { kNoCause, kTestCause, kMemory, kStateCause };
    struct Case {
        const char *name;
        Callback fn;
        Want want;
    } cases[] = {
        {"false without an error", [](const xregexmatcher *, xstrbuf *) { return false; }, kNoCause},
        {"false with an error",
         [](const xregexmatcher *, xstrbuf *b) {
             tuzStrBufAppend(b, TUZ_STR_LITERAL("half"));
             raiseTest(XERR_VALUE, "no digits today");
             return false;
         },
         kTestCause},
        {"out of memory",
         [](const xregexmatcher *, xstrbuf *) {
             raiseTest(XERR_MEMORY, "callback ran dry");
             return false;
         },
         kMemory},
        {"true but shrinking the builder",
         [](const xregexmatcher *, xstrbuf *b) {
             size_t at = b->Size;
             return tuzStrBufAppend(b, TUZ_STR_LITERAL("xyz")) && tuzStrBufResize(b, at - 1);
         },
         kNoCause},
        {"true but breaking the builder",
         [](const xregexmatcher *, xstrbuf *b) {
             b->Size = b->Capacity + 1;
             return true;
         },
         kStateCause},
    };
    for (const Case &k : cases) {
        // The third digit refuses, after two accepted replacements.
        Builder out("pre:");
        int calls = 0;
        raiseTest(XERR_IO, "earlier");
        size_t count = 99;
        bool ok = replaceWith(
            r.R, "1-2-3-4",
            [&](const xregexmatcher *m, xstrbuf *b) {
                if (++calls < 3)
                    return tuzStrBufAppend(b, TUZ_STR_LITERAL("<>"));
                return k.fn(m, b);
            },
            &out.B, &count);
        EXPECT_FALSE(ok) << k.name;
        EXPECT_EQ(count, 99u);
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr) << k.name;
        if (k.want == kMemory) {
            EXPECT_STREQ(tuzErrorMessage(e), "callback ran dry");
            EXPECT_EQ(tuzErrorCause(e), nullptr);
        } else {
            EXPECT_EQ(tuzErrorKind(e), XERR_VALUE) << k.name;
            EXPECT_EQ(tuzErrorCode(e), XREGEX_ERROR_CALLBACK);
            EXPECT_STREQ(tuzErrorOperation(e), "replace_callback");
            EXPECT_STREQ(tuzErrorMessage(e), "regular expression replacement callback failed");
            const xerror *cause = tuzErrorCause(e);
            if (k.want == kNoCause) {
                EXPECT_EQ(cause, nullptr) << k.name;
            } else if (k.want == kTestCause) {
                ASSERT_NE(cause, nullptr);
                EXPECT_STREQ(tuzErrorMessage(cause), "no digits today");
            } else {
                ASSERT_NE(cause, nullptr);
                EXPECT_EQ(tuzErrorKind(cause), XERR_STATE);
            }
        }
        tuzClearError();
        if (k.want == kStateCause) {
            // Nothing is written into a builder the callback broke.
            EXPECT_EQ(out.B.Size, out.B.Capacity + 1);
            out.B.Size = 0;
            out.B.Data[0] = 0;
            continue;
        }
        // Everything this call appended is gone; what came before is intact.
        EXPECT_EQ(out.text(), "pre:") << k.name;
        EXPECT_TRUE(out.terminated());
    }
}

TEST(RegexReplace, CallbackCuttingIntoEarlierContentIsRefusedWithoutExposingBytes)
{
    // The callback cuts below the size the call began with: those bytes are
    // no longer known, so the builder stays as the callback left it.
    Regex r("x");
    Builder out("0123456789");
    ASSERT_FALSE(replaceWith(r.R, "axb", [](const xregexmatcher *, xstrbuf *b) { return tuzStrBufResize(b, 3); },
                             &out.B));
    expectRegexError(XERR_VALUE, XREGEX_ERROR_CALLBACK, "regular expression replacement callback failed");
    EXPECT_EQ(out.text(), "012");
    EXPECT_TRUE(tuzStrBufValid(&out.B));
}

TEST(RegexReplace, AllocationFailuresLeaveTheBuilderAsItWas)
{
    // A long template (heap tokens), a text that is a view of the builder
    // (copied), many matches (the builder grows) and captures.
    Regex r("(\\w+)=(\\d+)");
    std::string text;
    for (int i = 0; i < 40; i++)
        text += "k" + std::to_string(i) + "=" + std::to_string(i * 31) + "; ";
    std::string replacement = "[$2:$1|$2:$1|$2:$1|$2:$1|$2:$1]";
    std::string want;
    {
        str s = tuzRegexReplace(r.R, sv(text), sv(replacement));
        ASSERT_NE(s, nullptr);
        want = s;
        tuzFree(s);
    }
    int failures = 0;
    for (uint64_t n = 0;; n++) {
        Builder out(text);
        std::string before = out.text();
        tuzMemDebugFailAfter(n);
        bool ok = tuzRegexReplaceTo(r.R, tuzStrBufView(&out.B), sv(replacement), SIZE_MAX, &out.B, nullptr);
        bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        if (!triggered) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(out.text(), text + want);
            break;
        }
        ASSERT_FALSE(ok) << n;
        ASSERT_NE(tuzGetError(), nullptr);
        EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_MEMORY) << n;
        tuzClearError();
        EXPECT_EQ(out.text(), before) << n;
        EXPECT_TRUE(out.terminated());
        failures++;
    }
    EXPECT_GT(failures, 5);
    // The one-call forms return null and leak nothing.
    for (uint64_t n = 0;; n++) {
        tuzMemDebugFailAfter(n);
        str s = tuzRegexReplace(r.R, sv(text), sv(replacement));
        bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        if (!triggered) {
            EXPECT_EQ(taken(s), want);
            break;
        }
        EXPECT_EQ(s, nullptr);
        tuzClearError();
    }
}
