// The compiled matcher: selection by specificity and priority, the conflict
// error, the block layout (header, record sizes, alignment, the 185-byte
// empty matcher), literal tables and their hash, the state and byte limits
// at their values, captures past the first 16 segments, and matching that
// allocates nothing.
#include <tuz/memory_debug.h>
#include <tuz/pattern.h>

#include "pattern/pattern_internal.h"
#include "pattern_test_util.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

using namespace pattern_test;
namespace tp = tuz::pattern;

namespace {

/* Index of the winner (TUZ_NPOS for none) and its captures. */
std::pair<size_t, std::vector<std::string>> winner(const xpattern *m, const std::string &text)
{
    xstrview caps[32];
    xpatternmatch match;
    xpatternresult r = tuzPatternMatch(m, sv(text), caps, 32, &match);
    EXPECT_NE(r, XPATTERN_ERROR) << text << ": " << tuzErrorMessage(tuzGetError());
    xpatternmatch looked;
    EXPECT_EQ(tuzPatternLookup(m, sv(text), &looked), r);
    EXPECT_EQ(looked.PatternIndex, match.PatternIndex);
    EXPECT_EQ(looked.CaptureCount, match.CaptureCount);
    std::vector<std::string> out;
    for (size_t i = 0; r == XPATTERN_MATCH && i < match.CaptureCount; i++)
        out.push_back(strOf(caps[i]));
    return {match.PatternIndex, out};
}

/* The literal hash exactly as the block format defines it. */
uint64_t specHash(const std::string &d, uint64_t s)
{
    auto mix = [](uint64_t x) {
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        x *= 0x94D049BB133111EBull;
        x ^= x >> 31;
        return x;
    };
    uint64_t h = (s * 0xD6E8FEB86659FD93ull) ^ (uint64_t(d.size()) * 0xA0761D6478BD642Full) ^ 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    for (; i + 8 <= d.size(); i += 8) {
        uint64_t w = 0;
        for (int b = 7; b >= 0; b--)
            w = (w << 8) | uint8_t(d[i + size_t(b)]);
        h = std::rotl(h ^ mix(i + w), 27) * 0x3C79AC492BA7B653ull;
    }
    for (; i < d.size(); i++)
        h = (h ^ uint8_t(d[i])) * 0x100000001B3ull;
    return mix(h);
}

/* The block size the format gives for the header's counts. */
size_t layoutSize(const xpattern *m)
{
    struct Table {
        size_t count, record, align;
        bool present;
    };
    bool automata = m->Offsets[tp::kAutomatonStarts] != 0;
    size_t strings = m->Size - m->Offsets[tp::kStrings];
    const Table tables[] = {
        {m->PatternCount, 24, 8, true},       {m->PatternCount, 40, 8, true},
        {m->StateCount, 32, 4, true},         {m->StateCount, 4, 4, automata},
        {m->LiteralCount, 16, 8, true},       {m->SeparatorEdgeCount, 8, 4, true},
        {m->AutomatonStateCount, 16, 4, true}, {m->AutomatonEdgeCount, 8, 4, true},
        {m->ItemCount, 1, 1, true},           {m->CaptureCount, 32, 8, true},
        {strings, 1, 1, true},
    };
    size_t at = 152;
    for (size_t t = 0; t < std::size(tables); t++) {
        if (!tables[t].present)
            continue;
        at = (at + tables[t].align - 1) / tables[t].align * tables[t].align;
        EXPECT_EQ(m->Offsets[t], at) << "table " << t;
        at += tables[t].count * tables[t].record;
    }
    return at;
}

}  // namespace

TEST(PatternMatcher, SpecificityDecides)
{
    struct Case {
        std::vector<std::string> patterns;
        std::string text;
        size_t winner;
        std::vector<std::string> captures;
    } cases[] = {
        {{"/users/me", "/users/{id}"}, "/users/me", 0, {}},
        {{"/users/me", "/users/{id}"}, "/users/7", 1, {"7"}},
        {{"/users/{id}", "/users/me"}, "/users/me", 1, {}},
        {{"/a/{x}", "/a/b{y}"}, "/a/bc", 1, {"c"}},
        {{"/a/{x}", "/a/b{y}"}, "/a/b", 0, {"b"}},
        {{"a{x}", "ab{x}"}, "abc", 1, {"c"}},
        {{"/{*all}", "/api/{*rest}"}, "/api/v1", 1, {"v1"}},
        {{"/{*all}", "/api/{*rest}"}, "/web", 0, {"web"}},
        {{"/{*all}", "/api/{*rest}"}, "/api/", 1, {""}},
        {{"/{*all}", "/api/{*rest}", "/api/"}, "/api/", 2, {}},
        {{"/{*a}", "/x/{*b}", "/x/y/{*c}"}, "/x/y/z", 2, {"z"}},
        {{"/{*a}", "/x/{*b}", "/x/y/{*c}"}, "/x/z/y", 1, {"z/y"}},
        // Prefix-suffix captures: more literal bytes, then the longer prefix.
        {{"a{x}", "{x}.json"}, "a.json", 1, {"a"}},
        {{"a{x}b", "ab{x}"}, "abxb", 1, {"xb"}},
        {{"{x}b", "a{x}b"}, "aab", 1, {"a"}},
        {{"a{x}", "abc"}, "abc", 1, {}},
        {{"/{x}", "/{*t}"}, "/a", 0, {"a"}},
        {{"/{x}", "/{*t}"}, "/a/b", 1, {"a/b"}},
        {{"/a/", "/a/{*t}"}, "/a/", 0, {}},
        {{"/{a}/x", "/y/{b}"}, "/y/x", 1, {"x"}},
        {{"/{a}/{b}", "/y/{b}", "/{a}/x"}, "/y/x", 1, {"x"}},
        {{"/{a}/{b}", "/y/{b}", "/{a}/x"}, "/z/x", 2, {"z"}},
        {{"/{a}/{b}", "/y/{b}", "/{a}/x"}, "/z/w", 0, {"z", "w"}},
        {{"/v{n}/{*p}", "/v1/{x}"}, "/v1/a", 1, {"a"}},
        {{"/v{n}/{*p}", "/v1/{x}"}, "/v2/a", 0, {"2", "a"}},
        {{"/x", "/y"}, "/z", TUZ_NPOS, {}},
        {{}, "/z", TUZ_NPOS, {}},
        {{}, "", TUZ_NPOS, {}},
        {{""}, "", 0, {}},
    };
    for (const Case &k : cases) {
        std::string names;
        for (const std::string &p : k.patterns)
            names += p + " ";
        SCOPED_TRACE(names + "| " + k.text);
        Matcher m = compileAll(k.patterns, defaults());
        ASSERT_NE(m, nullptr) << tuzErrorMessage(tuzGetError());
        auto [index, captures] = winner(m.get(), k.text);
        EXPECT_EQ(index, k.winner);
        EXPECT_EQ(captures, k.captures);
        EXPECT_EQ(tuzPatternTest(m.get(), sv(k.text)), k.winner == TUZ_NPOS ? XPATTERN_NONE : XPATTERN_MATCH);
    }
}

TEST(PatternMatcher, PriorityAndConflicts)
{
    EXPECT_EQ(compileAll({"/b", "/a/{x}", "/a/{y}"}, defaults()), nullptr);
    expectPatternError({XERR_EXISTS, XPATTERN_ERROR_CONFLICT, "indistinguishable patterns have the same priority",
                        "compile", 2});
    EXPECT_EQ(compileAll({"/f/{*a}", "/g", "/f/{*b}"}, defaults(), {5, 0, 5}), nullptr);
    expectPatternError({XERR_EXISTS, XPATTERN_ERROR_CONFLICT, "indistinguishable patterns have the same priority",
                        "compile", 2});

    // Every pair of twins with equal priority is refused, also when a third
    // twin of higher priority would hide both.
    struct Case {
        std::vector<int32_t> priorities;
        size_t named;
    } conflicts[] = {{{1, 2, 1}, 2}, {{2, 1, 1}, 2}, {{1, 1, 2, 2}, 1}, {{3, 2, 2, 3}, 2}};
    for (const Case &k : conflicts) {
        std::vector<std::string> twins = {"/a/{x}", "/a/{y}", "/a/{z}", "/a/{w}"};
        twins.resize(k.priorities.size());
        EXPECT_EQ(compileAll(twins, defaults(), k.priorities), nullptr);
        expectPatternError({XERR_EXISTS, XPATTERN_ERROR_CONFLICT, "indistinguishable patterns have the same priority",
                            "compile", k.named});
    }

    for (auto priorities : {std::vector<int32_t>{1, 2}, std::vector<int32_t>{2, 1}}) {
        Matcher m = compileAll({"/a/{x}", "/a/{y}", "/a/b"}, defaults(), {priorities[0], priorities[1], 0});
        ASSERT_NE(m, nullptr);
        size_t high = priorities[0] > priorities[1] ? 0 : 1;
        EXPECT_EQ(winner(m.get(), "/a/c").first, high);
        EXPECT_EQ(winner(m.get(), "/a/zz").first, high);
        // Priority never outranks a more specific pattern.
        EXPECT_EQ(winner(m.get(), "/a/b").first, 2u);
    }
    Matcher m = compileAll({"/a/b", "/a/{x}"}, defaults(), {INT32_MIN, INT32_MAX});
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(winner(m.get(), "/a/b").first, 0u);
}

TEST(PatternMatcher, BlockLayout)
{
    Matcher empty = compileAll({}, defaults());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(tuzPatternCompiledBytes(empty.get()), 185u);
    EXPECT_EQ(empty->StateCount, 1u);
    EXPECT_EQ(tuzPatternCount(empty.get()), 0u);
    EXPECT_EQ(tuzPatternTest(empty.get(), TUZ_STR_LITERAL("")), XPATTERN_NONE);
    EXPECT_EQ(tuzPatternTest(empty.get(), TUZ_STR_LITERAL("/")), XPATTERN_NONE);
    EXPECT_EQ(layoutSize(empty.get()), 185u);

    struct Case {
        const char *separators;
        std::vector<std::string> patterns;
        uint8_t kind;
    } cases[] = {
        {"", {"{a}", "x{a}y"}, tp::kSepNone},
        {"/", {"/users/{id}", "/img{n}.png", "/files/{*p}"}, tp::kSepSlash},
        {".", {"a.{b}", "{x}.json"}, tp::kSepOne},
        {"/.", {"{a}.{b}", "/x/{y}"}, tp::kSepTwo},
        {"-/.", {"{a}.{b}", "/x-{y}"}, tp::kSepThree},
        {"-/._", {"{a}.{b}_c", "/x-{y}"}, tp::kSepFour},
        {"-/._~", {"{a}.{b}~c", "/x-{y}"}, tp::kSepSet},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.separators);
        xpatternconfig c = defaults();
        c.Separators = xstrview{k.separators, strlen(k.separators)};
        Matcher m = compileAll(k.patterns, c);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->SeparatorKind, k.kind);
        EXPECT_EQ(layoutSize(m.get()), tuzPatternCompiledBytes(m.get()));
        EXPECT_EQ(m->Count, 1);
        // Views inside the block point into its own string area.
        const char *strings = reinterpret_cast<const char *>(m.get()) + m->Offsets[tp::kStrings];
        EXPECT_EQ(tuzPatternSeparators(m.get()).Data, strings);
        xstrview source = tuzPatternSource(m.get(), 1);
        EXPECT_GT(source.Data, strings);
        EXPECT_LT(source.Data, reinterpret_cast<const char *>(m.get()) + m->Size);
    }
    // A prefix-suffix capture brings the automaton-start table.
    Matcher ps = compileAll({"/img{n}.png"}, defaults());
    EXPECT_NE(ps->Offsets[tp::kAutomatonStarts], 0u);
    EXPECT_GT(ps->AutomatonStateCount, 0u);
    Matcher plain = compileAll({"/img/{n}"}, defaults());
    EXPECT_EQ(plain->Offsets[tp::kAutomatonStarts], 0u);
}

TEST(PatternMatcher, LiteralTables)
{
    // Literals of varied lengths, so the hash's word and byte steps both run.
    std::vector<std::string> six = {"/a", "/bb", "/a-very-long-route-name", "/dddddddd", "/eeeeeeeee", "/f"};
    std::vector<std::string> four(six.begin(), six.begin() + 4);
    for (const auto &set : {four, six}) {
        Matcher m = compileAll(set, defaults());
        ASSERT_NE(m, nullptr);
        // The state after the first "/" holds the literals.
        const auto *states = tp::table<tp::StateRecord>(m.get(), tp::kStates);
        const auto *edges = tp::table<tp::SeparatorEdge>(m.get(), tp::kSeparatorEdges);
        ASSERT_EQ(states[0].SeparatorCount, 1);
        uint32_t s = edges[states[0].SeparatorStart].Target - 1;
        const tp::StateRecord &st = states[s];
        EXPECT_EQ(st.LiteralCount, set.size());
        const auto *lits = tp::table<tp::LiteralEntry>(m.get(), tp::kLiterals) + st.LiteralStart;
        if (set.size() == 4) {
            EXPECT_EQ(st.LiteralKind, tp::kLiteralLinear);
            EXPECT_EQ(st.LiteralSize, 4u);
            // Linear lists are kept in bytewise order.
            for (uint32_t i = 1; i < 4; i++)
                EXPECT_LT(std::string(lits[i - 1].Text, lits[i - 1].Size), std::string(lits[i].Text, lits[i].Size));
        } else {
            EXPECT_EQ(st.LiteralKind, tp::kLiteralHashed);
            EXPECT_EQ(st.LiteralSize, 16u);
            size_t placed = 0;
            for (uint32_t j = 0; j < 16; j++) {
                if (!lits[j].Target)
                    continue;
                placed++;
                std::string literal(lits[j].Text, lits[j].Size);
                // Reached from its home slot by linear probing, no gap between.
                for (uint32_t k = uint32_t(specHash(literal, s) & 15); k != j; k = (k + 1) & 15)
                    EXPECT_NE(lits[k].Target, 0u) << literal;
            }
            EXPECT_EQ(placed, 6u);
        }
        for (size_t i = 0; i < set.size(); i++) {
            EXPECT_EQ(winner(m.get(), set[i]).first, i);
            EXPECT_EQ(winner(m.get(), set[i] + "x").first, TUZ_NPOS);
        }
    }
}

TEST(PatternMatcher, StateLimits)
{
    struct Case {
        std::vector<std::string> patterns;
        size_t maxStates;
        const char *message;  // null: compiles
    } cases[] = {
        {{}, 1, nullptr},
        {{""}, 1, nullptr},
        {{"/"}, 1, "logical pattern trie exceeds its state limit"},
        {{"{*all}"}, 1, nullptr},
        {{"/{a}/x", "/y/{b}"}, 7, "logical pattern trie exceeds its state limit"},
        {{"/{a}/x", "/y/{b}"}, 8, "determinized matcher exceeds its state limit"},
        {{"/{a}/x", "/y/{b}"}, 9, nullptr},
        {{"a{x}b"}, 2, "compiled matcher exceeds its combined state limit"},
        {{"a{x}b"}, 4, "compiled matcher exceeds its combined state limit"},
        {{"a{x}b"}, 5, "determinized matcher exceeds its state limit"},
        {{"a{x}b"}, 6, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.maxStates);
        xpatternconfig c = defaults();
        c.MaxStates = k.maxStates;
        Matcher m = compileAll(k.patterns, c);
        if (!k.message) {
            EXPECT_NE(m, nullptr) << tuzErrorMessage(tuzGetError());
            continue;
        }
        EXPECT_EQ(m, nullptr);
        expectPatternError({XERR_RANGE, XPATTERN_ERROR_LIMIT, k.message, "compile"});
    }
}

TEST(PatternMatcher, ByteLimitIsExact)
{
    std::vector<std::vector<std::string>> sets = {
        {},
        {"/users/{id}", "/users/me", "/a", "/b", "/c", "/d", "/e", "/files/{*p}"},
        {"/img{n}.png", "/img{n}.jpg", "/{x}/y", "/v{a}/{b}s"},
    };
    for (const auto &set : sets) {
        Matcher m = compileAll(set, defaults());
        ASSERT_NE(m, nullptr);
        size_t need = tuzPatternCompiledBytes(m.get());
        xpatternconfig c = defaults();
        c.MaxCompiledBytes = need;
        Matcher exact = compileAll(set, c);
        ASSERT_NE(exact, nullptr) << need;
        EXPECT_EQ(tuzPatternCompiledBytes(exact.get()), need);
        c.MaxCompiledBytes = need - 1;
        EXPECT_EQ(compileAll(set, c), nullptr);
        expectPatternError({XERR_RANGE, XPATTERN_ERROR_LIMIT, "compiled matcher exceeds its byte limit", "compile"});
    }
}

TEST(PatternMatcher, CapturesPastSixteenSegments)
{
    std::string many, text;
    std::vector<std::string> want;
    for (int i = 0; i < 20; i++) {
        many += "/p" + std::to_string(i) + "{c" + std::to_string(i) + "}s";
        text += "/p" + std::to_string(i) + "v" + std::to_string(i) + "s";
        want.push_back("v" + std::to_string(i));
    }
    Matcher m = compileAll({many, "/x/{*rest}", "/{a}/{b}/{c}/{d}/{e}/{f}/{g}/{h}/{i}/{j}/{k}/{l}/{m}/{n}/{o}/{p}/{q}/{r}"},
                           defaults());
    ASSERT_NE(m, nullptr);
    auto [index, captures] = winner(m.get(), text);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(captures, want);

    std::string deep = "/x";
    for (int i = 0; i < 30; i++)
        deep += "/s" + std::to_string(i);
    EXPECT_EQ(winner(m.get(), deep), std::make_pair(size_t(1), std::vector<std::string>{deep.substr(3)}));

    std::string eighteen;
    std::vector<std::string> letters;
    for (char c = 'a'; c <= 'r'; c++) {
        eighteen += std::string("/") + c + c;
        letters.push_back(std::string(2, c));
    }
    EXPECT_EQ(winner(m.get(), eighteen), std::make_pair(size_t(2), letters));
}

TEST(PatternMatcher, MatchingAllocatesNothing)
{
    Matcher m = compileAll({"/users/{id}", "/img{n}.png", "/files/{*p}", "/a", "/b", "/c", "/d", "/e"}, defaults());
    ASSERT_NE(m, nullptr);
    xstrview caps[4];
    xpatternmatch match;
    size_t count;
    tuzMemDebugFailAfter(0);
    EXPECT_EQ(tuzPatternMatch(m.get(), TUZ_STR_LITERAL("/img7.png"), caps, 4, &match), XPATTERN_MATCH);
    EXPECT_EQ(tuzPatternLookup(m.get(), TUZ_STR_LITERAL("/files/x/y"), &match), XPATTERN_MATCH);
    EXPECT_EQ(tuzPatternTest(m.get(), TUZ_STR_LITERAL("/e")), XPATTERN_MATCH);
    EXPECT_EQ(tuzPatternExtract(TUZ_STR_LITERAL("/img{n}.png"), TUZ_STR_LITERAL("/img7.png"), caps, 4, &count),
              XPATTERN_MATCH);
    EXPECT_FALSE(tuzMemDebugFailTriggered());
    tuzMemDebugFailClear();
}
