// Tests of the scalar text operations over UTF-8 (ranges, search, set trims
// and filters, padding, reversal, edit distance): the documented edge cases,
// python3's str on generated texts (scripts/make_utf8_text_cases.py),
// argument checks in every position and the buffer contracts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <tuz/charset.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/string.h>

namespace {

xstrview sv(const std::string &s) { return {s.data(), s.size()}; }
std::string asString(xstrview v) { return v.Data ? std::string(v.Data, v.Size) : std::string(); }

/* Takes a returned heap string; "<null>" for a failure. */
std::string take(char *p)
{
    if (!p)
        return "<null>";
    std::string s(p);
    tuzFree(p);
    return s;
}

struct Expected {
    xerrkind Kind;
    std::string Domain;
    int32_t Code;
    std::string Operation;
    std::string Data;
};

void expectError(const Expected &e, const std::string &where = "")
{
    const xerror *got = tuzGetError();
    ASSERT_NE(got, nullptr) << where;
    EXPECT_EQ(tuzErrorKind(got), e.Kind) << where;
    EXPECT_EQ(std::string(tuzErrorDomain(got)), e.Domain) << where;
    EXPECT_EQ(tuzErrorCode(got), e.Code) << where;
    EXPECT_EQ(std::string(tuzErrorOperation(got)), e.Operation) << where;
    EXPECT_EQ(std::string(tuzErrorData(got) ? tuzErrorData(got) : ""), e.Data) << where;
}

const Expected kArgument{XERR_ARGUMENT, "tuz.core", 1, "validate", ""};
const Expected kRange{XERR_RANGE, "tuz.core", 2, "index", ""};
const Expected kOverflow{XERR_RANGE, "tuz.memory", 1, "size", ""};
const Expected kMemory{XERR_MEMORY, "tuz.memory", 1, "allocate", ""};

Expected encoding(const std::string &op, size_t offset)
{
    return {XERR_VALUE, "tuz.unicode", 1, op, "offset=" + std::to_string(offset)};
}

const std::string kHello = "h\xC3\xA9llo";  // héllo
const std::string kE = "\xC3\xA9";          // é
const std::string kGrin = "\xF0\x9F\x98\x80";

std::string range(const std::string &t, int64_t start, int64_t count)
{
    xstrview out{};
    return tuzUtf8Range(sv(t), start, count, &out) ? asString(out) : "<null>";
}

std::string trimmed(bool (*fn)(xstrview, xstrview, xstrview *), const std::string &t, const std::string &set)
{
    xstrview out{};
    return fn(sv(t), sv(set), &out) ? asString(out) : "<null>";
}

std::string reversedInPlace(std::string t)
{
    t.push_back('\0');
    return tuzUtf8ReverseTo({t.data(), t.size() - 1}, t.data(), t.size()) ? t.c_str() : "<null>";
}

std::string reversedTo(const std::string &t)
{
    std::vector<char> out(t.size() + 1, 'x');
    return tuzUtf8ReverseTo(sv(t), out.data(), out.size()) ? out.data() : "<null>";
}

std::string n(size_t v) { return v == TUZ_NPOS ? "npos" : std::to_string(v); }

TEST(Utf8Text, DocumentedEdgeCases)
{
    struct Case {
        const char *What;
        std::function<std::string()> Run;
        std::string Expect;
    };
    const Case cases[] = {
        {"range -3 2", [] { return range(kHello, -3, 2); }, "ll"},
        {"range -10 clamps", [] { return range(kHello, -10, 2); }, "h" + kE},
        {"range count -1", [] { return range(kHello, 1, -1); }, kE + "llo"},
        {"range start 9", [] { return range(kHello, 9, 2); }, ""},
        {"find l", [] { return n(tuzUtf8Find(sv(kHello), sv("l"), 0)); }, "2"},
        {"find from 6", [] { return n(tuzUtf8Find(sv(kHello), sv("l"), 6)); }, "npos"},
        {"rfind empty", [] { return n(tuzUtf8RFind(sv(kHello), sv(""))); }, "5"},
        {"insert -1", [] { return take(tuzUtf8Insert(sv(kHello), -1, sv("!"))); }, "h" + kE + "ll!o"},
        {"trim both", [] { return trimmed(tuzUtf8TrimSet, kE + kE + "a" + kE + kE, kE); }, "a"},
        {"trim empty set", [] { return trimmed(tuzUtf8TrimSet, kE + kE + "a" + kE + kE, ""); }, kE + kE + "a" + kE + kE},
        {"centre ab", [] { return take(tuzUtf8PadCenter(sv(kE), 4, sv("ab"))); }, "a" + kE + "ab"},
        {"left ab", [] { return take(tuzUtf8PadLeft(sv(kE), 4, sv("ab"))); }, "aba" + kE},
        {"reverse", [] { return take(tuzUtf8Reverse(sv("a" + kE + kGrin))); }, kGrin + kE + "a"},
        {"reverse in place", [] { return reversedInPlace("a" + kE + kGrin); }, kGrin + kE + "a"},
        {"reverse to buffer", [] { return reversedTo("a" + kE + kGrin); }, kGrin + kE + "a"},
        {"kitten", [] { return n(tuzUtf8Distance(sv("kitten"), sv("sitting"), SIZE_MAX)); }, "3"},
        {"kitten limit 2", [] { return n(tuzUtf8Distance(sv("kitten"), sv("sitting"), 2)); }, "npos"},
        {"equal limit 0", [] { return n(tuzUtf8Distance(sv(kHello), sv(kHello), 0)); }, "0"},
        {"empty unlimited", [] { return n(tuzUtf8Distance(sv(""), sv("abc"), SIZE_MAX)); }, "3"},
        {"empty limit 2", [] { return n(tuzUtf8Distance(sv(""), sv("abc"), 2)); }, "npos"},
        {"similar empty", [] { return std::to_string(tuzUtf8Similarity(sv(""), sv(""))); }, "1.000000"},
        {"similar abcd", [] { return std::to_string(tuzUtf8Similarity(sv("abcd"), sv("abce"))); }, "0.750000"},
    };
    for (const auto &c : cases) {
        tuzClearError();
        EXPECT_EQ(c.Run(), c.Expect) << c.What;
    }
    tuzClearError();
    EXPECT_EQ(tuzUtf8Find(sv(kHello), sv("l"), 6), TUZ_NPOS);
    expectError(kRange);
    // The range at the end is an empty view there, not a null one.
    xstrview out{};
    ASSERT_TRUE(tuzUtf8Range(sv(kHello), 9, 2, &out));
    EXPECT_EQ(out.Data, kHello.data() + kHello.size());
}

// The three steps of the signed range over a 5-scalar text, including the
// extremes of int64, with Substr, Remove and Insert resolving the same way.
TEST(Utf8Range, SignedIndicesClamp)
{
    struct Case {
        int64_t Start, Count;
        std::string Expect;
    };
    const Case cases[] = {
        {0, -1, kHello},          {0, 0, ""},           {0, 5, kHello},        {0, 6, kHello},
        {1, 1, kE},               {4, 1, "o"},          {5, 1, ""},            {-1, 1, "o"},
        {-5, 1, "h"},             {-6, 1, "h"},         {-4, -7, kE + "llo"},  {INT64_MIN, 1, "h"},
        {INT64_MAX, 1, ""},       {2, INT64_MAX, "llo"}, {2, INT64_MIN, "llo"}, {-2, 1, "l"},
    };
    for (const auto &c : cases) {
        std::string where = std::to_string(c.Start) + "," + std::to_string(c.Count);
        xstrview view{};
        ASSERT_TRUE(tuzUtf8Range(sv(kHello), c.Start, c.Count, &view)) << where;
        EXPECT_EQ(asString(view), c.Expect) << where;
        size_t at = size_t(view.Data - kHello.data());
        EXPECT_EQ(take(tuzUtf8Substr(sv(kHello), c.Start, c.Count)), c.Expect) << where;
        EXPECT_EQ(take(tuzUtf8Remove(sv(kHello), c.Start, c.Count)),
                  kHello.substr(0, at) + kHello.substr(at + view.Size))
            << where;
        EXPECT_EQ(take(tuzUtf8Insert(sv(kHello), c.Start, sv("|"))), kHello.substr(0, at) + "|" + kHello.substr(at))
            << where;
    }
    xstrview view{"x", 1};
    ASSERT_TRUE(tuzUtf8Range({nullptr, 0}, -3, 2, &view));
    EXPECT_EQ(view.Data, nullptr);
    EXPECT_EQ(view.Size, 0u);
    EXPECT_EQ(take(tuzUtf8Insert({nullptr, 0}, 7, {nullptr, 0})), "");
}

/* Cases of scripts/make_utf8_text_cases.py answered by python3's str. */
std::vector<std::vector<std::string>> loadPythonCases()
{
    std::string count = "150";
    if (const char *env = std::getenv("NUVO_UTF8_TEXT_PEER_COUNT"))
        count = env;
    std::string path = std::string(NUVO_BINARY_DIR) + "/utf8_text_cases.txt";
    std::string cmd = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/make_utf8_text_cases.py " + path +
                      " " + count;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(path);
    std::vector<std::vector<std::string>> all;
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::vector<std::string> fields;
        for (std::string f; ls >> f;)
            fields.push_back(f);
        all.push_back(fields);
    }
    return all;
}

std::string unhex(const std::string &h)
{
    std::string b;
    if (h == "-")
        return b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(char(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

size_t sizeOf(const std::string &v) { return v == "-1" ? TUZ_NPOS : std::stoull(v); }

TEST(PythonStr, OperationsMatch)
{
    auto all = loadPythonCases();
    ASSERT_GT(all.size(), 1000u);
    for (const auto &f : all) {
        const std::string &op = f[0], line = testing::PrintToString(f);
        std::string t = unhex(f[1]);
        if (op == "range") {
            EXPECT_EQ(range(t, std::stoll(f[2]), std::stoll(f[3])), unhex(f[4])) << line;
            EXPECT_EQ(take(tuzUtf8Substr(sv(t), std::stoll(f[2]), std::stoll(f[3]))), unhex(f[4])) << line;
        } else if (op == "remove") {
            EXPECT_EQ(take(tuzUtf8Remove(sv(t), std::stoll(f[2]), std::stoll(f[3]))), unhex(f[4])) << line;
        } else if (op == "insert") {
            EXPECT_EQ(take(tuzUtf8Insert(sv(t), std::stoll(f[2]), sv(unhex(f[3])))), unhex(f[4])) << line;
        } else if (op == "find" || op == "casefind") {
            auto fn = op == "find" ? tuzUtf8Find : tuzUtf8CaseFind;
            EXPECT_EQ(fn(sv(t), sv(unhex(f[2])), std::stoull(f[3])), sizeOf(f[4])) << line;
        } else if (op == "rfind" || op == "caserfind") {
            auto fn = op == "rfind" ? tuzUtf8RFind : tuzUtf8CaseRFind;
            EXPECT_EQ(fn(sv(t), sv(unhex(f[2]))), sizeOf(f[3])) << line;
        } else if (op == "trim") {
            std::string set = unhex(f[2]);
            EXPECT_EQ(trimmed(tuzUtf8TrimLeftSet, t, set), unhex(f[3])) << line;
            EXPECT_EQ(trimmed(tuzUtf8TrimRightSet, t, set), unhex(f[4])) << line;
            EXPECT_EQ(trimmed(tuzUtf8TrimSet, t, set), unhex(f[5])) << line;
        } else if (op == "any") {
            EXPECT_EQ(tuzUtf8ContainsAny(sv(t), sv(unhex(f[2]))), f[3] == "1") << line;
        } else if (op == "filter") {
            std::string set = unhex(f[2]), expect = unhex(f[3]);
            EXPECT_EQ(take(tuzUtf8Filter(sv(t), sv(set))), expect) << line;
            std::string inPlace = t + '\0';
            size_t size = 7;
            ASSERT_TRUE(tuzUtf8FilterTo(sv(t), sv(set), inPlace.data(), inPlace.size(), &size)) << line;
            EXPECT_EQ(std::string(inPlace.data(), size), expect) << line;
            EXPECT_EQ(inPlace[size], '\0');
        } else if (op == "reverse") {
            EXPECT_EQ(take(tuzUtf8Reverse(sv(t))), unhex(f[2])) << line;
            EXPECT_EQ(reversedInPlace(t), unhex(f[2])) << line;
        } else if (op == "ljust" || op == "rjust") {
            auto fn = op == "ljust" ? tuzUtf8PadRightSized : tuzUtf8PadLeftSized;
            size_t size = 7;
            std::string expect = unhex(f[4]);
            EXPECT_EQ(take(fn(sv(t), std::stoull(f[2]), sv(unhex(f[3])), &size)), expect) << line;
            EXPECT_EQ(size, expect.size()) << line;
        } else if (op == "distance") {
            size_t limit = f[3] == "-1" ? SIZE_MAX : std::stoull(f[3]);
            EXPECT_EQ(tuzUtf8Distance(sv(t), sv(unhex(f[2])), limit), sizeOf(f[4])) << line;
        } else {
            ADD_FAILURE() << "unknown case " << line;
        }
    }
}

// Every text, part, set and fill position: NULL data with a size, a SIZE_MAX
// size and ill-formed UTF-8 each fail before anything else, naming that
// argument's operation and the byte offset; the first bad argument wins.
TEST(Utf8Text, BadArgumentsInEveryPosition)
{
    using Call = std::function<bool(xstrview, xstrview)>;
    struct Case {
        const char *FirstOp, *SecondOp;  // SecondOp null: one-argument operation
        Call Fails;
    };
    const Case cases[] = {
        {"utf8-range", nullptr, [](xstrview a, xstrview) { xstrview o{"x", 1}; bool f = !tuzUtf8Range(a, 0, 1, &o); return f && !o.Data && !o.Size; }},
        {"utf8-substr", nullptr, [](xstrview a, xstrview) { return !tuzUtf8Substr(a, 0, 1); }},
        {"utf8-remove", nullptr, [](xstrview a, xstrview) { return !tuzUtf8Remove(a, 0, 1); }},
        {"utf8-insert-text", "utf8-insert-part", [](xstrview a, xstrview b) { return !tuzUtf8Insert(a, 0, b); }},
        {"utf8-find-text", "utf8-find-part", [](xstrview a, xstrview b) { return tuzUtf8Find(a, b, 0) == TUZ_NPOS; }},
        {"utf8-find-text", "utf8-find-part", [](xstrview a, xstrview b) { return tuzUtf8CaseFind(a, b, 0) == TUZ_NPOS; }},
        {"utf8-rfind-text", "utf8-rfind-part", [](xstrview a, xstrview b) { return tuzUtf8RFind(a, b) == TUZ_NPOS; }},
        {"utf8-rfind-text", "utf8-rfind-part", [](xstrview a, xstrview b) { return tuzUtf8CaseRFind(a, b) == TUZ_NPOS; }},
        {"utf8-contains-any-text", "utf8-contains-any-set", [](xstrview a, xstrview b) { return !tuzUtf8ContainsAny(a, b); }},
        {"utf8-trim-text", "utf8-trim-set", [](xstrview a, xstrview b) { xstrview o{"x", 1}; return !tuzUtf8TrimLeftSet(a, b, &o) && !o.Data && !o.Size; }},
        {"utf8-trim-text", "utf8-trim-set", [](xstrview a, xstrview b) { xstrview o{"x", 1}; return !tuzUtf8TrimRightSet(a, b, &o) && !o.Data && !o.Size; }},
        {"utf8-trim-text", "utf8-trim-set", [](xstrview a, xstrview b) { xstrview o{"x", 1}; return !tuzUtf8TrimSet(a, b, &o) && !o.Data && !o.Size; }},
        {"utf8-pad-text", "utf8-pad-fill", [](xstrview a, xstrview b) { return !tuzUtf8PadLeft(a, 9, b); }},
        {"utf8-pad-text", "utf8-pad-fill", [](xstrview a, xstrview b) { return !tuzUtf8PadRight(a, 9, b); }},
        {"utf8-pad-text", "utf8-pad-fill", [](xstrview a, xstrview b) { return !tuzUtf8PadCenter(a, 9, b); }},
        {"utf8-pad-text", "utf8-pad-fill", [](xstrview a, xstrview b) { size_t s = 7; return !tuzUtf8PadLeftSized(a, 9, b, &s) && s == 0; }},
        {"utf8-pad-text", "utf8-pad-fill", [](xstrview a, xstrview b) { size_t s = 7; return !tuzUtf8PadRightSized(a, 9, b, &s) && s == 0; }},
        {"utf8-pad-text", "utf8-pad-fill", [](xstrview a, xstrview b) { size_t s = 7; return !tuzUtf8PadCenterSized(a, 9, b, &s) && s == 0; }},
        {"utf8-reverse", nullptr, [](xstrview a, xstrview) { return !tuzUtf8Reverse(a); }},
        {"utf8-reverse", nullptr, [](xstrview a, xstrview) { char o[8] = "untouch"; return !tuzUtf8ReverseTo(a, o, sizeof o) && !std::strcmp(o, "untouch"); }},
        {"utf8-filter-text", "utf8-filter-set", [](xstrview a, xstrview b) { return !tuzUtf8Filter(a, b); }},
        {"utf8-filter-text", "utf8-filter-set", [](xstrview a, xstrview b) { char o[8] = "untouch"; size_t s = 7; return !tuzUtf8FilterTo(a, b, o, sizeof o, &s) && s == 0 && !std::strcmp(o, "untouch"); }},
        {"utf8-distance-left", "utf8-distance-right", [](xstrview a, xstrview b) { return tuzUtf8Distance(a, b, 3) == TUZ_NPOS; }},
        {"utf8-distance-left", "utf8-distance-right", [](xstrview a, xstrview b) { return tuzUtf8Similarity(a, b) == -1.0; }},
    };
    const std::string bad1 = "ab\xE2\x82z", bad2 = "x\xED\xA0\x80", good = "ab";
    for (const auto &c : cases) {
        std::string where = std::string(c.FirstOp) + (c.SecondOp ? std::string("/") + c.SecondOp : "");
        tuzClearError();
        EXPECT_TRUE(c.Fails(sv(bad1), sv(good))) << where;
        expectError(encoding(c.FirstOp, 2), where);
        tuzClearError();
        EXPECT_TRUE(c.Fails(sv(bad1), sv(bad2))) << where;
        expectError(encoding(c.FirstOp, 2), where);
        tuzClearError();
        EXPECT_TRUE(c.Fails({nullptr, 2}, sv(bad2))) << where;
        expectError(kArgument, where);
        tuzClearError();
        EXPECT_TRUE(c.Fails({good.data(), SIZE_MAX}, sv(bad2))) << where;
        expectError(kOverflow, where);
        if (!c.SecondOp)
            continue;
        tuzClearError();
        EXPECT_TRUE(c.Fails(sv(good), sv(bad2))) << where;
        expectError(encoding(c.SecondOp, 1), where);
        tuzClearError();
        EXPECT_TRUE(c.Fails(sv(good), {nullptr, 1})) << where;
        expectError(kArgument, where);
        tuzClearError();
        EXPECT_TRUE(c.Fails(sv(good), {good.data(), SIZE_MAX})) << where;
        expectError(kOverflow, where);
    }
}

TEST(Utf8Text, OutputsRequiredAndKeptOutOfTheirInputs)
{
    std::string t = "abc";
    tuzClearError();
    EXPECT_FALSE(tuzUtf8Range(sv(t), 0, 1, nullptr));
    expectError(kArgument);
    for (auto fn : {tuzUtf8TrimLeftSet, tuzUtf8TrimRightSet, tuzUtf8TrimSet}) {
        tuzClearError();
        EXPECT_FALSE(fn(sv(t), sv("a"), nullptr));
        expectError(kArgument);
    }
    // A view output laid over the text it reads would overwrite it.
    alignas(xstrview) char block[sizeof(xstrview) + 8] = "abcdefghijklmnopqrstuv";
    auto *inside = reinterpret_cast<xstrview *>(block);
    xstrview text{block, sizeof block - 1};
    tuzClearError();
    EXPECT_FALSE(tuzUtf8Range(text, 0, 1, inside));
    expectError(kArgument);
    EXPECT_FALSE(tuzUtf8TrimSet(text, sv("a"), inside));
    EXPECT_EQ(std::string(block, 4), "abcd");
}

TEST(Utf8Find, ScalarIndicesAndStarts)
{
    const std::string t = kE + "A" + kGrin + "a" + kE + "A";  // éA😀aéA
    struct Case {
        size_t (*Fn)(xstrview, xstrview, size_t);
        std::string Part;
        size_t Start, Expect;
    };
    const Case cases[] = {
        {tuzUtf8Find, "A", 0, 1},          {tuzUtf8Find, "A", 2, 5},       {tuzUtf8Find, "a", 0, 3},
        {tuzUtf8CaseFind, "a", 0, 1},      {tuzUtf8CaseFind, "a", 2, 3},   {tuzUtf8Find, kE, 1, 4},
        {tuzUtf8Find, kGrin + "a", 0, 2},  {tuzUtf8Find, "", 6, 6},        {tuzUtf8Find, "", 3, 3},
        {tuzUtf8CaseFind, kE + "a", 0, 0},  {tuzUtf8CaseFind, kE + "a", 1, 4}, {tuzUtf8Find, "A", 6, TUZ_NPOS}, {tuzUtf8Find, "\xA9", 0, TUZ_NPOS},
    };
    for (const auto &c : cases) {
        tuzClearError();
        EXPECT_EQ(c.Fn(sv(t), sv(c.Part), c.Start), c.Expect) << c.Part << " from " << c.Start;
    }
    EXPECT_EQ(tuzUtf8RFind(sv(t), sv("A")), 5u);
    EXPECT_EQ(tuzUtf8CaseRFind(sv(t), sv("a")), 5u);
    EXPECT_EQ(tuzUtf8RFind(sv(t), sv("a")), 3u);
    EXPECT_EQ(tuzUtf8RFind(sv(t), sv("")), 6u);
    tuzClearError();
    EXPECT_EQ(tuzUtf8Find(sv(t), sv(""), 7), TUZ_NPOS);
    expectError(kRange);
    tuzClearError();
    EXPECT_EQ(tuzUtf8CaseFind(sv(t), sv("A"), SIZE_MAX), TUZ_NPOS);
    expectError(kRange);
}

TEST(Utf8Trim, MemberOnlyTextsAndEnds)
{
    const std::string t = kE + "a" + kE;
    struct Case {
        bool (*Fn)(xstrview, xstrview, xstrview *);
        std::string Text, Set;
        size_t At, Size;
    };
    const Case cases[] = {
        {tuzUtf8TrimLeftSet, t, "a" + kE, t.size(), 0},  // only members: empty at the end
        {tuzUtf8TrimSet, t, "a" + kE, t.size(), 0},
        {tuzUtf8TrimRightSet, t, "a" + kE, 0, 0},  // ...and at the start for the right form
        {tuzUtf8TrimLeftSet, t, kE, 2, 3},
        {tuzUtf8TrimRightSet, t, kE, 0, 3},
        {tuzUtf8TrimSet, t, kE + kE, 2, 1},
        {tuzUtf8TrimSet, t, "", 0, t.size()},
        {tuzUtf8TrimSet, kGrin + "x" + kGrin, kGrin, 4, 1},
        {tuzUtf8TrimSet, "", kE, 0, 0},
    };
    for (const auto &c : cases) {
        xstrview out{};
        ASSERT_TRUE(c.Fn(sv(c.Text), sv(c.Set), &out)) << c.Text << " / " << c.Set;
        EXPECT_EQ(out.Data, c.Text.data() + c.At) << c.Text << " / " << c.Set;
        EXPECT_EQ(out.Size, c.Size) << c.Text << " / " << c.Set;
    }
}

/* The 384-bit table's hash of a non-ASCII scalar. */
unsigned filterBit(uint32_t c) { return ((c >> 8) ^ (c >> 16) ^ c) & 0xFF; }

std::string utf8(uint32_t c)
{
    char b[4];
    size_t n = tuzUtf8Encode(c, b);
    return std::string(b, n);
}

// Non-members that share a filter bit with a member must go through the
// re-check and stay out; a model over random sets and texts agrees.
TEST(Utf8Set, FilterCollisionsAndModel)
{
    ASSERT_EQ(filterBit(0xE9), filterBit(0x1E8));
    ASSERT_EQ(filterBit(0x1F600), filterBit(0xF7));
    EXPECT_EQ(take(tuzUtf8Filter(sv(utf8(0x1E8) + kE + "x"), sv(kE))), utf8(0x1E8) + "x");
    EXPECT_EQ(take(tuzUtf8Filter(sv(utf8(0xF7) + kGrin), sv(kGrin))), utf8(0xF7));
    EXPECT_FALSE(tuzUtf8ContainsAny(sv(utf8(0x1E8) + utf8(0xF7)), sv(kE + kGrin)));
    EXPECT_TRUE(tuzUtf8ContainsAny(sv(utf8(0x1E8) + kGrin), sv(kE + kGrin)));
    EXPECT_FALSE(tuzUtf8ContainsAny(sv("abc"), sv("")));

    std::mt19937 rng(119);
    // Scalars crowded into few filter bits, so most lookups collide.
    std::vector<uint32_t> pool;
    for (uint32_t c : {0x41u, 0x7Au, 0x20u, 0xE9u, 0x1E8u, 0x2E9u, 0x3EAu, 0xF7u, 0x1F600u, 0x1F6F6u, 0x10FFFFu,
                       0x4E2Du, 0x4F2Cu, 0xFFFDu, 0x301u, 0x300u})
        pool.push_back(c);
    for (int round = 0; round < 200; round++) {
        std::set<uint32_t> members;
        std::string set, text, expect;
        for (int i = rng() % 8; i > 0; i--) {
            uint32_t c = pool[rng() % pool.size()];
            members.insert(c);
            set += utf8(c);
        }
        for (int i = rng() % 40; i > 0; i--) {
            uint32_t c = pool[rng() % pool.size()];
            text += utf8(c);
            if (!members.count(c))
                expect += utf8(c);
        }
        EXPECT_EQ(take(tuzUtf8Filter(sv(text), sv(set))), expect);
        EXPECT_EQ(tuzUtf8ContainsAny(sv(text), sv(set)), expect.size() != text.size());
    }
}

TEST(Utf8Filter, ToBufferContract)
{
    const std::string t = "a" + kE + "b" + kGrin + "c", set = kE + "b", kept = "a" + kGrin + "c";  // 6 bytes
    size_t size = 99;
    ASSERT_TRUE(tuzUtf8FilterTo(sv(t), sv(set), nullptr, 0, &size));
    EXPECT_EQ(size, kept.size());

    char out[16];
    std::memset(out, '#', sizeof out);
    tuzClearError();
    EXPECT_FALSE(tuzUtf8FilterTo(sv(t), sv(set), out, kept.size(), &size));
    expectError(kRange);
    EXPECT_EQ(size, kept.size());  // the needed size is stored
    EXPECT_EQ(out[0], '#');
    ASSERT_TRUE(tuzUtf8FilterTo(sv(t), sv(set), out, kept.size() + 1, &size));
    EXPECT_STREQ(out, kept.c_str());

    struct Case {
        const char *What;
        std::function<bool()> Fails;
    };
    std::string buf = t + '\0' + set;  // text, NUL, then the set in one block
    const std::string before = buf;
    xstrview text{buf.data(), t.size()}, inSet{buf.data() + t.size() + 1, set.size()};
    alignas(size_t) char slotInText[sizeof(size_t) + 8] = "aaaaaaaaaaaaaaa";
    const Case cases[] = {
        {"no size", [&] { return !tuzUtf8FilterTo(text, inSet, out, sizeof out, nullptr); }},
        {"null output with capacity", [&] { return !tuzUtf8FilterTo(text, inSet, nullptr, 4, &size); }},
        {"output over the set", [&] { return !tuzUtf8FilterTo(text, inSet, const_cast<char *>(inSet.Data), 8, &size); }},
        // In place is allowed for the text, but here the set is the text's own
        // last byte, which the result would overwrite while still reading it.
        {"in place over the set",
         [&] {
             char local[8] = "abc";
             return !tuzUtf8FilterTo({local, 3}, {local + 2, 1}, local, sizeof local, &size) &&
                    !std::strcmp(local, "abc");
         }},
        {"output inside the text", [&] { return !tuzUtf8FilterTo(text, sv(set), buf.data() + 1, 12, &size); }},
        {"size inside the text",
         [&] {
             xstrview inText{slotInText, sizeof slotInText - 1};
             auto *slot = reinterpret_cast<size_t *>(slotInText);
             return !tuzUtf8FilterTo(inText, sv(set), out, sizeof out, slot) && slotInText[0] == 'a';
         }},
        {"size inside the output", [&] {
             alignas(size_t) char area[32];
             return !tuzUtf8FilterTo(sv(t), sv(set), area, sizeof area, reinterpret_cast<size_t *>(area + 8));
         }},
    };
    for (const auto &c : cases) {
        size = 77;
        tuzClearError();
        EXPECT_TRUE(c.Fails()) << c.What;
        expectError(kArgument, c.What);
        EXPECT_EQ(buf, before) << c.What;
    }
    // Output over the text's own start works in place.
    ASSERT_TRUE(tuzUtf8FilterTo(text, sv(set), buf.data(), t.size() + 1, &size));
    EXPECT_EQ(std::string(buf.data()), kept);

    // Nothing is written past the result and its terminator, even where the
    // text ends in wide members: to an exact buffer, and in place.
    const std::string tail = "a" + kE + "b" + kGrin + kE, wide = kGrin + kE;  // keeps "ab"
    char exact[8];
    std::memset(exact, '#', sizeof exact);
    ASSERT_TRUE(tuzUtf8FilterTo(sv(tail), sv(wide), exact, 3, &size));
    EXPECT_EQ(std::string(exact, sizeof exact), std::string("ab\0#####", 8));
    std::string own = tail;
    ASSERT_TRUE(tuzUtf8FilterTo(sv(own), sv(wide), own.data(), 3, &size));
    EXPECT_EQ(own, std::string("ab\0", 3) + tail.substr(3));
}

TEST(Utf8Reverse, ToBufferContract)
{
    const std::string t = "a" + kE + kGrin;
    std::vector<char> out(t.size(), '#');
    tuzClearError();
    EXPECT_FALSE(tuzUtf8ReverseTo(sv(t), out.data(), t.size()));
    expectError(kRange);
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string(t.size(), '#'));
    tuzClearError();
    EXPECT_FALSE(tuzUtf8ReverseTo(sv(t), nullptr, 99));
    expectError(kArgument);
    std::string buf = t + std::string(8, '\0');
    tuzClearError();
    EXPECT_FALSE(tuzUtf8ReverseTo({buf.data(), t.size()}, buf.data() + 1, buf.size() - 1));
    expectError(kArgument);
    EXPECT_EQ(buf.substr(0, t.size()), t);
    // An empty text still gets its terminator.
    char one = '#';
    ASSERT_TRUE(tuzUtf8ReverseTo({nullptr, 0}, &one, 1));
    EXPECT_EQ(one, '\0');
    EXPECT_EQ(take(tuzUtf8Reverse({nullptr, 0})), "");
}

TEST(Utf8Pad, FillsWidthsAndSizes)
{
    const std::string mark = "e\xCC\x81";  // e + combining acute: two scalars
    struct Case {
        str (*Fn)(xstrview, size_t, xstrview, size_t *);
        std::string Text;
        size_t Width;
        std::string Fill, Expect;
    };
    const Case cases[] = {
        {tuzUtf8PadCenterSized, kE, 4, "ab", "a" + kE + "ab"},
        {tuzUtf8PadCenterSized, kE, 5, "ab", "ab" + kE + "ab"},
        {tuzUtf8PadLeftSized, kE, 4, "ab", "aba" + kE},
        {tuzUtf8PadRightSized, kE, 4, "ab", kE + "aba"},
        {tuzUtf8PadLeftSized, "x", 6, kGrin + mark, kGrin + mark + kGrin + "ex"},
        {tuzUtf8PadRightSized, "x", 3, kE, "x" + kE + kE},
        {tuzUtf8PadCenterSized, "x", 4, "", " x  "},
        {tuzUtf8PadLeftSized, mark, 2, "-", mark},  // already at the width
        {tuzUtf8PadLeftSized, kHello, 3, "-", kHello},
        {tuzUtf8PadRightSized, "", 0, "ab", ""},
        {tuzUtf8PadRightSized, "", 3, kGrin, kGrin + kGrin + kGrin},
    };
    for (const auto &c : cases) {
        size_t size = 99;
        EXPECT_EQ(take(c.Fn(sv(c.Text), c.Width, sv(c.Fill), &size)), c.Expect) << c.Text << " " << c.Width;
        EXPECT_EQ(size, c.Expect.size());
    }
    EXPECT_EQ(take(tuzUtf8PadCenter(sv("x"), 4, sv(""))), " x  ");
}

TEST(Utf8Pad, SizeSlotAndOverflow)
{
    alignas(size_t) char block[sizeof(size_t) + 8] = "aaaaaaaaaaaaaaa";
    auto *slot = reinterpret_cast<size_t *>(block);
    xstrview inside{block, sizeof block - 1};
    tuzClearError();
    EXPECT_EQ(tuzUtf8PadLeftSized(inside, 40, sv("-"), slot), nullptr);
    expectError(kArgument);
    EXPECT_EQ(tuzUtf8PadCenterSized(sv("x"), 40, inside, slot), nullptr);
    EXPECT_EQ(std::string(block), "aaaaaaaaaaaaaaa");  // slot untouched

    // Byte sums beyond SIZE_MAX: whole fills, then text + padding + NUL.
    struct Case {
        str (*Fn)(xstrview, size_t, xstrview, size_t *);
        std::string Text, Fill;
        size_t Width;
    };
    const Case cases[] = {
        {tuzUtf8PadLeftSized, "x", kGrin, SIZE_MAX},
        {tuzUtf8PadCenterSized, "x", kGrin, SIZE_MAX},
        {tuzUtf8PadRightSized, "x", "ab", SIZE_MAX},
        {tuzUtf8PadLeftSized, "", "a", SIZE_MAX},
        {tuzUtf8PadRightSized, "x", kE + "a", SIZE_MAX / 3 * 2 + 2},
    };
    for (const auto &c : cases) {
        size_t size = 5;
        tuzClearError();
        EXPECT_EQ(c.Fn(sv(c.Text), c.Width, sv(c.Fill), &size), nullptr) << c.Fill;
        expectError(kOverflow, c.Fill);
        EXPECT_EQ(size, 0u);
    }
}

/* Plain full-matrix Levenshtein over scalar vectors. */
size_t fullDistance(const std::u32string &a, const std::u32string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t up = row[j];
            row[j] = std::min({up + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    return row[b.size()];
}

std::string utf8Of(const std::u32string &s)
{
    std::string out;
    for (char32_t c : s)
        out += utf8(uint32_t(c));
    return out;
}

// Long texts a few edits apart: every limit around the true distance answers
// it or TUZ_NPOS exactly, with the band cut at both sides and both orders.
TEST(Utf8Distance, BandAgreesWithFullMatrix)
{
    std::mt19937 rng(1119);
    const char32_t alphabet[] = {U'a', U'b', U'c', U'\u00E9', U'\u4E2D', U'\U0001F600'};
    for (int round = 0; round < 12; round++) {
        std::u32string a;
        for (int i = 0; i < 600; i++)
            a += alphabet[rng() % 6];
        std::u32string b = a;
        for (int k = int(rng() % 12); k > 0; k--) {
            size_t at = rng() % (b.size() + 1);
            switch (rng() % 3) {
            case 0: b.insert(at, 1, alphabet[rng() % 6]); break;
            case 1: if (at < b.size()) b.erase(at, 1); break;
            default: if (at < b.size()) b[at] = alphabet[rng() % 6];
            }
        }
        size_t full = fullDistance(a, b);
        std::string ua = utf8Of(a), ub = utf8Of(b);
        ASSERT_EQ(tuzUtf8Distance(sv(ua), sv(ub), SIZE_MAX), full);
        for (size_t limit = 0; limit <= full + 3; limit++) {
            size_t expect = full <= limit ? full : TUZ_NPOS;
            EXPECT_EQ(tuzUtf8Distance(sv(ua), sv(ub), limit), expect) << round << " limit " << limit;
            EXPECT_EQ(tuzUtf8Distance(sv(ub), sv(ua), limit), expect) << round << " limit " << limit;
        }
    }
}

TEST(Utf8Distance, SimilarityAndLimits)
{
    EXPECT_DOUBLE_EQ(tuzUtf8Similarity(sv("kitten"), sv("sitting")), 1.0 - 3.0 / 7.0);
    EXPECT_DOUBLE_EQ(tuzUtf8Similarity(sv(kE + kGrin), sv(kGrin + kE)), 0.0);
    EXPECT_DOUBLE_EQ(tuzUtf8Similarity(sv(""), sv("ab")), 0.0);
    EXPECT_DOUBLE_EQ(tuzUtf8Similarity(sv(kHello), sv("hello")), 0.8);
    // Scalars, not bytes: é and è differ in one byte but are one substitution.
    EXPECT_EQ(tuzUtf8Distance(sv(kE), sv("\xC3\xA8"), 1), 1u);
    EXPECT_EQ(tuzUtf8Distance(sv(kGrin), sv(""), 1), 1u);
    EXPECT_EQ(tuzUtf8Distance(sv("abc"), sv(""), SIZE_MAX - 1), 3u);
    tuzClearError();
    EXPECT_EQ(tuzUtf8Distance(sv("abcdef"), sv("a"), 4), TUZ_NPOS);
    EXPECT_EQ(tuzGetError(), nullptr);  // above the limit is an answer, not an error
}

// Every allocating operation under a budget too small for its result: the
// failure value, the memory preset and nothing left allocated.
TEST(Utf8Text, AllocationFailuresLeaveNothing)
{
    const std::string t = kHello + kHello + kHello;
    const std::function<bool()> calls[] = {
        [&] { return !tuzUtf8Substr(sv(t), 1, -1); },
        [&] { return !tuzUtf8Remove(sv(t), 1, 1); },
        [&] { return !tuzUtf8Insert(sv(t), 1, sv("x")); },
        [&] { return !tuzUtf8PadCenter(sv(t), 40, sv("ab")); },
        [&] { size_t s = 3; return !tuzUtf8PadLeftSized(sv(t), 40, sv("ab"), &s) && s == 0; },
        [&] { return !tuzUtf8Reverse(sv(t)); },
        [&] { return !tuzUtf8Filter(sv(t), sv("l")); },
        [&] { return tuzUtf8Distance(sv(t), sv(kHello + "x"), SIZE_MAX) == TUZ_NPOS; },
        [&] { return tuzUtf8Similarity(sv(t), sv(t)) == -1.0; },
    };
    for (size_t i = 0; i < std::size(calls); i++) {
        xallocationbudget *budget;
        ASSERT_TRUE(tuzAllocationBudgetCreate(4, &budget));
        xallocationscope scope = {};
        ASSERT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
        tuzClearError();
        bool failed = calls[i]();
        ASSERT_TRUE(tuzAllocationBudgetLeave(&scope));
        xallocationbudgetinfo info{};
        info.Size = sizeof info;
        ASSERT_TRUE(tuzAllocationBudgetInfo(budget, &info));
        tuzAllocationBudgetFree(budget);
        EXPECT_TRUE(failed) << i;
        expectError(kMemory, std::to_string(i));
        EXPECT_EQ(info.LiveBytes, 0u) << i;
    }
}

}  // namespace
