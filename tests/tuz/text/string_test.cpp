// Tests of the string module: views (search, cut, trim, glob), the builder,
// splitting iterators and lists, the safe formatter and the transformations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/string.h>

#include "core/format_internal.h"

namespace {

xstrview sv(const std::string &s) { return {s.data(), s.size()}; }
xstrview sv(const char *s) { return tuzStrView(s); }
std::string str(xstrview v) { return v.Data ? std::string(v.Data, v.Size) : std::string(); }
xerrkind errKind() { return tuzErrorKind(tuzGetError()); }
std::string errMessage() { return tuzGetError() ? tuzErrorMessage(tuzGetError()) : ""; }
std::string errData() { return tuzGetError() ? tuzErrorData(tuzGetError()) : ""; }

/* Owns a returned heap string. */
struct Owned {
    char *p;
    explicit Owned(char *q) : p(q) {}
    ~Owned() { tuzFree(p); }
    std::string s(size_t n) const { return std::string(p, n); }
};

TEST(StrFind, EmptyPartsAndBounds)
{
    EXPECT_EQ(tuzStrFind(tuzStrView(nullptr), sv(""), 0), 0u);
    for (size_t start = 0; start <= 3; start++)
        EXPECT_EQ(tuzStrFind(sv("abc"), sv(""), start), start);
    EXPECT_EQ(tuzStrFind(sv("abc"), sv(""), 4), TUZ_NPOS);
    EXPECT_EQ(tuzStrRFind(sv("abc"), sv("")), 3u);
    EXPECT_EQ(tuzStrFind(sv("abc"), sv("abcd"), 0), TUZ_NPOS);
    EXPECT_EQ(tuzStrFindByte(sv("abc"), 'c', 3), TUZ_NPOS);
    EXPECT_EQ(tuzStrFindAny(sv("hello, world"), sv(" ,"), 0), 5u);
    EXPECT_EQ(tuzStrFindAny(sv("hello"), sv(""), 0), TUZ_NPOS);
    tuzClearError();
    EXPECT_EQ(tuzStrFind({nullptr, 3}, sv("a"), 0), TUZ_NPOS);
    EXPECT_EQ(errKind(), XERR_ARGUMENT);
}

// Every method (memchr, short compare, Horspool, folded) must agree with a
// naive leftmost search.
TEST(StrFind, MethodsAgreeWithNaiveSearch)
{
    std::string text;
    uint32_t seed = 7;
    for (int i = 0; i < 3000; i++) {
        seed = seed * 1103515245 + 12345;
        text += "abAB\x80\xff"[(seed >> 16) % 6];
    }
    auto lower = [](std::string s) {
        for (char &c : s)
            if (c >= 'A' && c <= 'Z')
                c += 32;
        return s;
    };
    for (size_t m = 1; m <= 12; m++)
        for (size_t at = 0; at + m < text.size(); at += 397) {
            std::string part = text.substr(at, m);
            for (size_t start : {size_t(0), at / 2, at, at + 1}) {
                size_t expect = text.find(part, start);
                ASSERT_EQ(tuzStrFind(sv(text), sv(part), start), expect == std::string::npos ? TUZ_NPOS : expect)
                    << m << " " << at << " " << start;
                size_t cexpect = lower(text).find(lower(part), start);
                ASSERT_EQ(tuzStrCaseFind(sv(text), sv(part), start), cexpect == std::string::npos ? TUZ_NPOS : cexpect);
            }
            size_t r = text.rfind(part);
            ASSERT_EQ(tuzStrRFind(sv(text), sv(part)), r);
        }
    EXPECT_EQ(tuzStrCaseFind(sv("xxHello World Again"), sv("WORLD AGAIN"), 0), 8u);
    EXPECT_EQ(tuzStrCaseRFind(sv("abcABC"), sv("abc")), 3u);
}

TEST(StrCompare, OrderAndFolding)
{
    EXPECT_LT(tuzStrCompare(sv("ab"), sv("abc")), 0);
    EXPECT_GT(tuzStrCompare(sv("\x80"), sv("z")), 0);
    EXPECT_EQ(tuzStrCaseCompare(sv("ABC"), sv("abd")), -1);
    EXPECT_EQ(tuzStrCaseCompare(sv("abc"), sv("AB")), 1);
    EXPECT_EQ(tuzStrCaseCompare(sv("HeLLo"), sv("hello")), 0);
    EXPECT_TRUE(tuzStrCaseEqual(sv("Straße"), sv("STRAße")));
    EXPECT_FALSE(tuzStrCaseEqual(sv("\xC3\x89"), sv("\xC3\xA9")));
    EXPECT_TRUE(tuzStrEqual(sv(""), tuzStrView(nullptr)));
    EXPECT_TRUE(tuzStrStarts(sv("prefix"), sv("pre")));
    EXPECT_TRUE(tuzStrCaseEnds(sv("file.TXT"), sv(".txt")));
    EXPECT_FALSE(tuzStrEnds(sv("a"), sv("ba")));
}

TEST(StrCount, NonOverlapping)
{
    EXPECT_EQ(tuzStrCount(sv("aaaa"), sv("aa")), 2u);
    EXPECT_EQ(tuzStrCount(sv("aaa"), sv("")), 0u);
    EXPECT_EQ(tuzStrCaseCount(sv("aAaA"), sv("aa")), 2u);
    EXPECT_TRUE(tuzStrContainsAny(sv("a-b"), sv("+-")));
}

TEST(StrCut, SeparatorsAndMissing)
{
    xstrview before, after;
    EXPECT_TRUE(tuzStrCut(sv("a=b=c"), sv("="), &before, &after));
    EXPECT_EQ(str(before), "a");
    EXPECT_EQ(str(after), "b=c");
    EXPECT_TRUE(tuzStrRCut(sv("a=b=c"), sv("="), &before, &after));
    EXPECT_EQ(str(before), "a=b");
    EXPECT_EQ(str(after), "c");
    tuzClearError();
    std::string t = "abc";
    EXPECT_FALSE(tuzStrCut(sv(t), sv("="), &before, &after));
    EXPECT_EQ(before.Data, t.data());
    EXPECT_EQ(before.Size, 3u);
    EXPECT_EQ(after.Data, nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_TRUE(tuzStrCut(sv(t), sv(""), &before, &after));
    EXPECT_EQ(before.Size, 0u);
    EXPECT_EQ(before.Data, t.data());
    EXPECT_EQ(str(after), "abc");
    EXPECT_TRUE(tuzStrRCut(sv(t), sv(""), nullptr, &after));
    EXPECT_EQ(after.Size, 0u);
    xstrview rest;
    EXPECT_TRUE(tuzStrCutPrefix(sv("key=v"), sv("key="), &rest));
    EXPECT_EQ(str(rest), "v");
    EXPECT_FALSE(tuzStrCutSuffix(sv("name.c"), sv(".h"), &rest));
    EXPECT_EQ(str(rest), "name.c");
}

TEST(StrSlice, ClampsAndTrims)
{
    std::string h = "hello";
    xstrview s = tuzStrSlice(sv(h), 10, 3);
    EXPECT_EQ(s.Size, 0u);
    EXPECT_EQ(s.Data, h.data() + 5);
    EXPECT_EQ(str(tuzStrSlice(sv(h), 1, SIZE_MAX)), "ello");
    EXPECT_EQ(tuzStrSlice(tuzStrView(nullptr), 3, 3).Data, nullptr);
    EXPECT_EQ(str(tuzStrTrimSet(sv("xxaxx"), sv(""))), "xxaxx");
    EXPECT_EQ(str(tuzStrTrimSet(sv("xxaxx"), sv("x"))), "a");
    EXPECT_EQ(str(tuzStrTrimLeftSet(sv("xxaxx"), sv("x"))), "axx");
    EXPECT_EQ(tuzStrTrim(sv(" \t\r\n")).Size, 0u);
    EXPECT_EQ(str(tuzStrTrim(sv("\f\va b\v"))), "a b");
    std::string nul("\0a\0", 3);
    EXPECT_EQ(tuzStrTrim(sv(nul)).Size, 3u);
    EXPECT_EQ(str(tuzStrTrimRight(sv(" a "))), " a");
    EXPECT_TRUE(tuzStrBlank(sv(" \t")));
    EXPECT_FALSE(tuzStrBlank(sv(nul)));
    tuzClearError();
    EXPECT_TRUE(tuzStrEmpty({nullptr, 5}));
    EXPECT_EQ(errKind(), XERR_ARGUMENT);
}

TEST(StrGlob, Matches)
{
    struct Case {
        const char *text, *pattern;
        uint32_t flags;
        bool match;
    } cases[] = {
        {"a.txt", "*.txt", 0, true},
        {".txt", "*.txt", 0, true},
        {"a.txt.bak", "*.txt", 0, false},
        {"abc", "a?c", 0, true},
        {"a\xE2\x82\xAC" "c", "a?c", 0, true},
        {"a\xE2\x82\xAC" "c", "a\xE2\x82\xAC?", 0, true},
        {"]", "[]a]", 0, true},
        {"b", "[!a-c]", 0, false},
        {"d", "[!a-c]", 0, true},
        {"d", "[^a-c]", 0, true},
        {"-", "[a-]", 0, true},
        {"*", "\\*", 0, true},
        {"a", "\\*", 0, false},
        {"", "", 0, true},
        {"a", "", 0, false},
        {"anything at all", "**", 0, true},
        {"q", "[A-Z]", XSTR_GLOB_CASE_ASCII, true},
        {"q", "[A-Z]", 0, false},
        {"\xC3\xA9", "\xC3\x89", XSTR_GLOB_CASE_ASCII, false},
        {"HELLO", "h*o", XSTR_GLOB_CASE_ASCII, true},
        {"mississippi", "*sip*", 0, true},
        {"mississippi", "m*iss*ppi", 0, true},
        {"abcabd", "*abd", 0, true},
        {"\xF0\x9F\x98\x80", "[\xF0\x9F\x98\x80-\xF4\x8F\xBF\xBF]", 0, true},
        {"x", "[\\]]", 0, false},
        {"]", "[\\]]", 0, true},
    };
    for (const auto &c : cases) {
        tuzClearError();
        EXPECT_EQ(tuzStrGlob(sv(c.text), sv(c.pattern), c.flags), c.match) << c.text << " ~ " << c.pattern;
        EXPECT_EQ(tuzGetError(), nullptr) << c.pattern;
    }
}

TEST(StrGlob, Errors)
{
    struct Case {
        const char *pattern, *message, *data;
    } cases[] = {
        {"[abc", "glob character class is not closed", "offset=0"},
        {"x[!]", "glob character class is not closed", "offset=1"},
        {"[z-a]", "glob character range is reversed", "offset=2"},
        {"ab\\", "incomplete glob escape", "offset=2"},
    };
    for (const auto &c : cases) {
        tuzClearError();
        EXPECT_FALSE(tuzStrGlob(sv(""), sv(c.pattern), 0));
        EXPECT_EQ(errMessage(), c.message) << c.pattern;
        EXPECT_EQ(errData(), c.data) << c.pattern;
        EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "tuz.string");
        EXPECT_EQ(tuzErrorCode(tuzGetError()), XSTR_ERROR_PATTERN);
    }
    EXPECT_FALSE(tuzStrGlob(sv("a"), sv("a"), 2));
    EXPECT_EQ(errKind(), XERR_ARGUMENT);
    EXPECT_FALSE(tuzStrGlob(sv("ab\xFF"), sv("*"), 0));
    EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "string-glob-text");
    EXPECT_EQ(errData(), "offset=2");
    EXPECT_FALSE(tuzStrGlob(sv("a"), sv("\xC0\x80"), 0));
    EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "string-glob-pattern");
}

// Star backtracking must find a match whenever any split of the text does:
// compare against an exhaustive recursive matcher on small random cases.
bool globReference(const std::string &text, size_t at, const std::vector<std::string> &tokens, size_t k)
{
    if (k == tokens.size())
        return at == text.size();
    const std::string &t = tokens[k];
    if (t == "*") {
        for (size_t j = at; j <= text.size(); j++)
            if (globReference(text, j, tokens, k + 1))
                return true;
        return false;
    }
    if (at == text.size())
        return false;
    char c = text[at];
    bool hit = t == "?";
    if (t[0] == '[') {
        bool negate = t[1] == '!';
        std::string members = t.substr(negate ? 2 : 1, t.size() - (negate ? 3 : 2));
        hit = (members.find(c) != std::string::npos) != negate;
    } else if (t != "?") {
        hit = t[0] == c;
    }
    return hit && globReference(text, at + 1, tokens, k + 1);
}

TEST(StrGlob, AgreesWithExhaustiveMatcher)
{
    const char *atoms[] = {"a", "b", "*", "?", "[ab]", "[!a]", "[b]"};
    uint32_t seed = 7;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int n = 0; n < 30000; n++) {
        std::vector<std::string> tokens;
        std::string pattern, text;
        for (unsigned i = 0, len = next() % 7; i < len; i++) {
            tokens.push_back(atoms[next() % 7]);
            pattern += tokens.back();
        }
        for (unsigned i = 0, len = next() % 8; i < len; i++)
            text += "abc"[next() % 3];
        ASSERT_EQ(tuzStrGlob(sv(text), sv(pattern), 0), globReference(text, 0, tokens, 0))
            << text << " ~ " << pattern;
    }
}

TEST(StrBuf, GrowthSequence)
{
    xstrbuf b;
    ASSERT_TRUE(tuzStrBufInit(&b));
    ASSERT_TRUE(tuzStrBufReserve(&b, 1));
    EXPECT_EQ(b.Capacity, 64u);
    ASSERT_TRUE(tuzStrBufReserve(&b, 65));
    EXPECT_EQ(b.Capacity, 112u);
    ASSERT_TRUE(tuzStrBufReserve(&b, 113));
    EXPECT_EQ(b.Capacity, 184u);
    ASSERT_TRUE(tuzStrBufReserve(&b, 400));
    EXPECT_EQ(b.Capacity, 454u);
    EXPECT_EQ(b.Data[0], 0);
    tuzClearError();
    EXPECT_FALSE(tuzStrBufReserve(&b, SIZE_MAX));
    EXPECT_EQ(errKind(), XERR_RANGE);
    EXPECT_EQ(b.Capacity, 454u);
    tuzStrBufFree(&b);
    EXPECT_EQ(b.Data, nullptr);
    tuzStrBufFree(nullptr);
}

TEST(StrBuf, AppendAliasRepeatTake)
{
    xstrbuf b{};
    ASSERT_TRUE(tuzStrBufAppend(&b, sv("0123456789")));
    // A sub-view of the content survives the reallocation it forces.
    for (int i = 0; i < 6; i++)
        ASSERT_TRUE(tuzStrBufAppend(&b, tuzStrBufView(&b)));
    EXPECT_EQ(b.Size, 640u);
    EXPECT_EQ(std::string(b.Data, 20), "01234567890123456789");
    ASSERT_TRUE(tuzStrBufAppend(&b, {b.Data + 3, 4}));
    EXPECT_EQ(std::string(b.Data + 640, 4), "3456");
    tuzClearError();
    EXPECT_FALSE(tuzStrBufAppend(&b, {b.Data + b.Size - 2, 5}));
    EXPECT_EQ(errKind(), XERR_ARGUMENT);
    EXPECT_EQ(b.Size, 644u);

    ASSERT_TRUE(tuzStrBufClear(&b));
    ASSERT_TRUE(tuzStrBufAppendRepeat(&b, sv("ab"), 3));
    EXPECT_STREQ(b.Data, "ababab");
    ASSERT_TRUE(tuzStrBufAppendRepeat(&b, sv("ab"), 0));
    EXPECT_FALSE(tuzStrBufAppendRepeat(&b, sv("ab"), SIZE_MAX / 2 + 1));
    EXPECT_EQ(errKind(), XERR_RANGE);
    EXPECT_STREQ(b.Data, "ababab");
    ASSERT_TRUE(tuzStrBufAppendRepeat(&b, {b.Data + 1, 2}, 5));
    EXPECT_STREQ(b.Data, "abababbababababa");
    ASSERT_TRUE(tuzStrBufAppendByte(&b, '!'));
    ASSERT_TRUE(tuzStrBufResize(&b, 3));
    EXPECT_STREQ(b.Data, "aba");
    ASSERT_TRUE(tuzStrBufResize(&b, 5));
    EXPECT_EQ(std::memcmp(b.Data, "aba\0\0", 6), 0);
    char *taken = tuzStrBufTake(&b);
    EXPECT_EQ(b.Data, nullptr);
    tuzFree(taken);
    taken = tuzStrBufTake(&b);
    ASSERT_NE(taken, nullptr);
    EXPECT_STREQ(taken, "");
    tuzFree(taken);

    xstrbuf broken{nullptr, 3, 0};
    EXPECT_FALSE(tuzStrBufAppendByte(&broken, 'x'));
    EXPECT_EQ(errKind(), XERR_STATE);
    EXPECT_FALSE(tuzStrBufValid(&broken));
    EXPECT_FALSE(tuzStrBufInit(nullptr));
    EXPECT_EQ(errKind(), XERR_ARGUMENT);
}

TEST(StrBuf, FormatIntoBuilder)
{
    xstrbuf b{};
    ASSERT_TRUE(tuzStrBufAppendFormat(&b, "%s-%d", "x", 42));
    ASSERT_TRUE(tuzStrBufAppendFormat(&b, "[%s]", b.Data));  // argument inside the builder
    EXPECT_STREQ(b.Data, "x-42[x-42]");
    std::string big(1000, 'z');
    ASSERT_TRUE(tuzStrBufAppendFormat(&b, "%s", big.c_str()));
    EXPECT_EQ(b.Size, 1010u);
    ASSERT_TRUE(tuzStrBufAppendFormat(&b, "%s", ""));
    EXPECT_EQ(b.Size, 1010u);
    // Either side of the local buffer, with the argument inside the builder.
    for (size_t n : {510u, 511u, 512u, 513u}) {
        ASSERT_TRUE(tuzStrBufClear(&b));
        ASSERT_TRUE(tuzStrBufAppendRepeat(&b, sv("q"), n));
        ASSERT_TRUE(tuzStrBufAppendFormat(&b, "<%s>", b.Data));
        EXPECT_EQ(b.Size, 2 * n + 2);
        EXPECT_EQ(b.Data[n], '<');
        EXPECT_EQ(b.Data[2 * n + 1], '>');
    }
    tuzStrBufFree(&b);
}

TEST(Format, RefusesPercentN)
{
    int sink = 0;
    const char *refused[] = {"%n", "a%5$lln", "%-08hhn", "%'+ #0ln", "%*3$.*2$zn", "%I64n", "%I-5n", "%qn",
                             "%Zn", "%w32n", "%wf64n", "%jn", "%10.5Ln"};
    for (const char *f : refused) {
        EXPECT_TRUE(tuz::core::formatHasPercentN(f)) << f;
        tuzClearError();
        EXPECT_EQ(tuzFormat(f, &sink), nullptr) << f;
        EXPECT_EQ(errMessage(), "%n is not allowed by the safe string formatter");
        EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "tuz.string");
        EXPECT_EQ(tuzErrorCode(tuzGetError()), XSTR_ERROR_FORMAT);
        xstrbuf b{};
        EXPECT_FALSE(tuzStrBufAppendFormat(&b, f, &sink));
        EXPECT_EQ(b.Data, nullptr);
    }
    EXPECT_EQ(sink, 0);
    for (const char *f : {"%%n", "100%% n", "%d items", "%s", "%", "%5.2f%%"})
        EXPECT_FALSE(tuz::core::formatHasPercentN(f)) << f;
    Owned lit(tuzFormat("%%n"));
    ASSERT_NE(lit.p, nullptr);
    EXPECT_STREQ(lit.p, "%n");
    Owned out(tuzFormat("%05.1f|%-3s|%x", 3.14159, "a", 255));
    EXPECT_STREQ(out.p, "003.1|a  |ff");
    Owned empty(tuzFormat("%s", ""));
    EXPECT_STREQ(empty.p, "");
    EXPECT_EQ(tuzFormat(nullptr), nullptr);
    EXPECT_EQ(errKind(), XERR_ARGUMENT);
}

std::vector<std::string> drain(xstrlist *list)
{
    std::vector<std::string> out;
    EXPECT_NE(list, nullptr);
    if (!list)
        return out;
    for (size_t i = 0; i < list->Count; i++) {
        EXPECT_EQ(list->Items[i].Data[list->Items[i].Size], 0) << "items are NUL-terminated";
        out.push_back(str(list->Items[i]));
    }
    EXPECT_EQ(list->Items[list->Count].Data, nullptr);
    EXPECT_EQ(list->Items[list->Count].Size, 0u);
    tuzStrListFree(list);
    return out;
}

using Pieces = std::vector<std::string>;

TEST(StrSplit, PiecesLinesFields)
{
    EXPECT_EQ(drain(tuzStrSplit(sv(",a,"), sv(","))), (Pieces{"", "a", ""}));
    EXPECT_EQ(drain(tuzStrSplit(sv(""), sv(","))), (Pieces{""}));
    EXPECT_EQ(drain(tuzStrSplit(sv("abc"), sv(""))), (Pieces{"abc"}));
    EXPECT_EQ(drain(tuzStrSplit(sv("a::b::::c"), sv("::"))), (Pieces{"a", "b", "", "c"}));
    EXPECT_EQ(drain(tuzStrSplitLines(sv("a\r\nb\n"))), (Pieces{"a", "b"}));
    EXPECT_EQ(drain(tuzStrSplitLines(sv("\n"))), (Pieces{""}));
    EXPECT_EQ(drain(tuzStrSplitLines(sv(""))), (Pieces{}));
    EXPECT_EQ(drain(tuzStrSplitLines(sv("a\n\nb"))), (Pieces{"a", "", "b"}));
    EXPECT_EQ(drain(tuzStrSplitLines(sv("a\r\r\n"))), (Pieces{"a", ""}));
    EXPECT_EQ(drain(tuzStrFields(sv("  a \t b  "))), (Pieces{"a", "b"}));
    EXPECT_EQ(drain(tuzStrFields(sv(" \t\n"))), (Pieces{}));
    std::string nul("x\0y,z", 5);
    EXPECT_EQ(drain(tuzStrSplit(sv(nul), sv(","))), (Pieces{std::string("x\0y", 3), "z"}));
}

TEST(StrSplit, IteratorContracts)
{
    xstrsplit it;
    xstrview item{"junk", 4};
    tuzClearError();
    EXPECT_FALSE(tuzStrSplitInit(&it, {nullptr, 2}, sv(",")));
    EXPECT_EQ(errKind(), XERR_ARGUMENT);
    EXPECT_FALSE(tuzStrSplitNext(&it, &item));
    EXPECT_EQ(errKind(), XERR_STATE);
    EXPECT_EQ(item.Data, nullptr);
    ASSERT_TRUE(tuzStrSplitInit(&it, sv("a,b"), sv(",")));
    EXPECT_FALSE(tuzStrSplitNext(&it, nullptr));
    EXPECT_EQ(errKind(), XERR_ARGUMENT);
    it.Position = 99;
    EXPECT_FALSE(tuzStrSplitNext(&it, &item));
    EXPECT_EQ(errKind(), XERR_STATE);
    xstrlines lines;
    ASSERT_TRUE(tuzStrLinesInit(&lines, sv("x")));
    EXPECT_EQ(lines.State, 0x4C494E45u);
    ASSERT_TRUE(tuzStrLinesNext(&lines, &item));
    tuzClearError();
    EXPECT_FALSE(tuzStrLinesNext(&lines, &item));
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(StrList, AllocAndWriteBounds)
{
    xstrlist *list = tuzStrListAlloc(2, 4);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(static_cast<void *>(list->Items), static_cast<void *>(list + 1));
    size_t offset = 0;
    ASSERT_TRUE(tuzStrListWrite(list, 0, sv("ab"), &offset));
    EXPECT_EQ(offset, 3u);
    tuzClearError();
    EXPECT_FALSE(tuzStrListWrite(list, 1, sv("cd"), &offset));  // needs 3 bytes, 1 left
    EXPECT_EQ(errKind(), XERR_RANGE);
    EXPECT_FALSE(tuzStrListWrite(list, 2, sv(""), &offset));
    EXPECT_EQ(errKind(), XERR_RANGE);
    ASSERT_TRUE(tuzStrListWrite(list, 1, sv(""), &offset));
    xstrview *items = list->Items;
    list->Items = nullptr;
    EXPECT_FALSE(tuzStrListWrite(list, 0, sv(""), &offset));
    EXPECT_EQ(errKind(), XERR_STATE);
    list->Items = items;
    tuzStrListFree(list);
    EXPECT_EQ(tuzStrListAlloc(SIZE_MAX, 0), nullptr);
    EXPECT_EQ(errKind(), XERR_RANGE);
    EXPECT_EQ(tuzStrListAlloc(4, SIZE_MAX - 8), nullptr);
}

TEST(StrTransform, CopiesJoinRepeat)
{
    Owned d(tuzStrDup(nullptr));
    ASSERT_NE(d.p, nullptr);
    EXPECT_STREQ(d.p, "");
    tuzClearError();
    EXPECT_EQ(tuzStrDupN(nullptr, 5), nullptr);
    EXPECT_EQ(errKind(), XERR_ARGUMENT);
    Owned c(tuzStrConcat(sv("ab"), sv("cd")));
    EXPECT_STREQ(c.p, "abcd");

    size_t size = 9;
    Owned none(tuzStrJoinSized(sv(", "), nullptr, 0, &size));
    EXPECT_STREQ(none.p, "");
    EXPECT_EQ(size, 0u);
    xstrview items[] = {sv("a"), sv(""), sv("b")};
    Owned j(tuzStrJoinSized(sv(", "), items, 3, &size));
    EXPECT_STREQ(j.p, "a, , b");
    EXPECT_EQ(size, 6u);
    char inside[] = "abcdefghijklmnop";
    xstrview host[] = {{inside, sizeof inside}};
    size_t *slot = reinterpret_cast<size_t *>(inside + 8);
    *slot = 12345;
    EXPECT_EQ(tuzStrJoinSized(sv(","), host, 1, slot), nullptr);
    EXPECT_EQ(errKind(), XERR_ARGUMENT);
    EXPECT_EQ(*slot, 12345u);
    EXPECT_EQ(tuzStrJoin(sv(","), nullptr, 2), nullptr);
    EXPECT_EQ(errKind(), XERR_ARGUMENT);
    EXPECT_EQ(tuzStrJoin(sv(","), items, size_t(1) << 60), nullptr);
    EXPECT_EQ(errKind(), XERR_RANGE);

    Owned r0(tuzStrRepeat(sv(""), 1000000));
    EXPECT_STREQ(r0.p, "");
    Owned r(tuzStrRepeat(sv("abc"), 5));
    EXPECT_STREQ(r.p, "abcabcabcabcabc");
    EXPECT_EQ(tuzStrRepeat(sv("x"), SIZE_MAX), nullptr);
    EXPECT_EQ(errKind(), XERR_RANGE);
}

TEST(StrTransform, ReplaceInsertRemove)
{
    size_t size = 7;
    struct Case {
        const char *text, *part, *rep, *expect;
    } cases[] = {
        {"aaa", "aa", "b", "ba"},
        {"abab", "ab", "", ""},
        {"hello world", "o", "0", "hell0 w0rld"},
        {"x", "", "y", "x"},
        {"a.b.c", ".", "::", "a::b::c"},
        {"none", "z", "y", "none"},
    };
    for (const auto &c : cases) {
        Owned o(tuzStrReplaceSized(sv(c.text), sv(c.part), sv(c.rep), &size));
        ASSERT_NE(o.p, nullptr);
        EXPECT_STREQ(o.p, c.expect);
        EXPECT_EQ(size, std::strlen(c.expect));
    }
    EXPECT_EQ(tuzStrReplaceSized({nullptr, 1}, sv("a"), sv("b"), &size), nullptr);
    EXPECT_EQ(size, 0u);
    Owned i(tuzStrInsert(sv("abc"), 99, sv("X")));
    EXPECT_STREQ(i.p, "abcX");
    Owned i2(tuzStrInsert(sv("abc"), 1, sv("XY")));
    EXPECT_STREQ(i2.p, "aXYbc");
    Owned rm(tuzStrRemove(sv("abcdef"), 99, 2));
    EXPECT_STREQ(rm.p, "abcdef");
    Owned rm2(tuzStrRemove(sv("abcdef"), 2, SIZE_MAX));
    EXPECT_STREQ(rm2.p, "ab");
    Owned rm3(tuzStrRemove(sv("abcdef"), 1, 2));
    EXPECT_STREQ(rm3.p, "adef");
}

TEST(StrTransform, CaseReverseFilterInBuffers)
{
    Owned up(tuzStrUpper(sv("caf\xC3\xA9 x")));
    EXPECT_STREQ(up.p, "CAF\xC3\xA9 X");
    Owned lo(tuzStrLower(sv("MiXeD")));
    EXPECT_STREQ(lo.p, "mixed");
    Owned rev(tuzStrReverseBytes(sv("abc")));
    EXPECT_STREQ(rev.p, "cba");

    char text[8] = "HeLLo";
    tuzClearError();
    EXPECT_FALSE(tuzStrLowerTo({text, 5}, text, 5));
    EXPECT_EQ(errKind(), XERR_RANGE);
    EXPECT_TRUE(tuzStrLowerTo({text, 5}, text, 6));
    EXPECT_STREQ(text, "hello");
    EXPECT_TRUE(tuzStrReverseBytesTo({text, 5}, text, 6));
    EXPECT_STREQ(text, "olleh");
    EXPECT_FALSE(tuzStrUpperTo({text, 5}, text + 1, 7));
    EXPECT_EQ(errKind(), XERR_ARGUMENT);
    char out[8];
    EXPECT_TRUE(tuzStrUpperTo({text, 5}, out, sizeof out));
    EXPECT_STREQ(out, "OLLEH");

    Owned f(tuzStrFilter(sv("a-b_c-"), sv("-_")));
    EXPECT_STREQ(f.p, "abc");
    size_t need = 0;
    EXPECT_TRUE(tuzStrFilterTo(sv("a-b_c-"), sv("-_"), nullptr, 0, &need));
    EXPECT_EQ(need, 3u);
    char small[3];
    need = 0;
    EXPECT_FALSE(tuzStrFilterTo(sv("a-b_c-"), sv("-_"), small, sizeof small, &need));
    EXPECT_EQ(errKind(), XERR_RANGE);
    EXPECT_EQ(need, 3u);
    char inplace[] = "x y z";
    EXPECT_TRUE(tuzStrFilterTo({inplace, 5}, sv(" "), inplace, sizeof inplace, &need));
    EXPECT_STREQ(inplace, "xyz");
    EXPECT_FALSE(tuzStrFilterTo(sv("a"), sv(""), nullptr, 4, &need));
    EXPECT_EQ(errKind(), XERR_ARGUMENT);
}

TEST(StrTransform, Padding)
{
    struct Case {
        char *(*fn)(xstrview, size_t, xstrview);
        const char *text;
        size_t width;
        const char *fill, *expect;
    } cases[] = {
        {tuzStrPadCenter, "ab", 7, "-", "--ab---"},
        {tuzStrPadLeft, "7", 4, "xy", "xyx7"},
        {tuzStrPadRight, "7", 4, "xy", "7xyx"},
        {tuzStrPadCenter, "7", 6, "xy", "xy7xyx"},
        {tuzStrPadLeft, "abcdef", 3, "-", "abcdef"},
        {tuzStrPadRight, "a", 3, "", "a  "},
    };
    for (const auto &c : cases) {
        Owned o(c.fn(sv(c.text), c.width, sv(c.fill)));
        ASSERT_NE(o.p, nullptr);
        EXPECT_STREQ(o.p, c.expect);
    }
    EXPECT_EQ(tuzStrPadLeft(sv("a"), SIZE_MAX, sv("-")), nullptr);
    EXPECT_EQ(errKind(), XERR_RANGE);
}

}  // namespace
