// The compiled program from the inside: exact layouts (the pattern a, the
// 2n + 9 count of a{n}, repetition shapes), the limit, assertion rewriting,
// UTF-8 class automata checked code point by code point in both directions,
// case folding, priorities of greedy and lazy forms, the set-program builder,
// and that every allocation failure frees everything.
#include "regex_program_support.h"

#include "text/unicode_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

using namespace regex_test;

namespace {

std::string twice(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

/* Anchored full match without captures: the closure of every pc (the RANGE
 * pcs and accepting MATCHes it reaches) is computed once, so trying every
 * code point stays fast. */
class SetRunner {
public:
    explicit SetRunner(const Program &p) : p_(p), closure_(p.Code.Size), stamp_(p.Code.Size, 0)
    {
        for (uint32_t pc = 1; pc < p.Code.Size; pc++) {
            gen_++;
            collect(pc, closure_[pc]);
        }
    }
    bool accepts(const std::string &bytes, bool reverse)
    {
        int state = start(reverse);
        for (size_t i = 0; i < bytes.size() && state >= 0; i++) {
            unsigned char b = (unsigned char)bytes[reverse ? bytes.size() - 1 - i : i];
            if (states_[state].next[b] == -2) {
                int next = step(state, b);
                states_[state].next[b] = next;
            }
            state = states_[state].next[b];
        }
        return state >= 0 && states_[state].accepting;
    }

private:
    void collect(uint32_t pc, std::vector<uint32_t> &out)
    {
        if (!pc || stamp_[pc] == gen_)
            return;
        stamp_[pc] = gen_;
        uint64_t w = p_.Code[pc];
        switch (instOp(w)) {
        case OP_RANGE: out.push_back(pc); break;
        case OP_SPLIT:
            collect(instNext(w), out);
            collect(instParam(w), out);
            break;
        case OP_MATCH:
            if (instNext(w))
                collect(instNext(w), out);
            else
                out.push_back(pc);
            break;
        case OP_ASSERT: break;  // class code has none but the empty set's
        }
    }
    // States of a lazily built DFA over sorted pc sets; -1 is the dead state.
    struct State {
        std::vector<uint32_t> pcs;
        bool accepting = false;
        int next[256];
    };
    int intern(std::vector<uint32_t> pcs)
    {
        if (pcs.empty())
            return -1;
        std::sort(pcs.begin(), pcs.end());
        auto [it, fresh] = ids_.try_emplace(pcs, int(states_.size()));
        if (fresh) {
            State st;
            st.pcs = pcs;
            for (uint32_t pc : pcs)
                st.accepting |= instOp(p_.Code[pc]) == OP_MATCH;
            std::fill(std::begin(st.next), std::end(st.next), -2);
            states_.push_back(std::move(st));
        }
        return it->second;
    }
    int start(bool reverse)
    {
        int &s = start_[reverse];
        if (s == -2)
            s = intern(closure_[p_.Entries[reverse ? ENTRY_ANCHORED_REVERSE : ENTRY_ANCHORED_FORWARD]]);
        return s;
    }
    int step(int state, unsigned b)
    {
        std::vector<uint32_t> out;
        gen_++;
        for (uint32_t pc : states_[state].pcs) {
            uint64_t w = p_.Code[pc];
            if (instOp(w) != OP_RANGE || b < rangeLow(w) || b > rangeHigh(w) || !instNext(w))
                continue;
            for (uint32_t t : closure_[instNext(w)])
                if (stamp_[t] != gen_) {
                    stamp_[t] = gen_;
                    out.push_back(t);
                }
        }
        return intern(std::move(out));
    }

    const Program &p_;
    std::vector<std::vector<uint32_t>> closure_;
    std::vector<uint32_t> stamp_;
    uint32_t gen_ = 0;
    std::vector<State> states_;
    std::map<std::vector<uint32_t>, int> ids_;
    int start_[2] = {-2, -2};
};

/* Every code point (or every one in `points`) is accepted in both directions
 * exactly when `member` says so. */
void expectClass(const std::string &pattern, uint32_t flags, const std::function<bool(uint32_t)> &member,
                 const std::vector<uint32_t> *points = nullptr)
{
    Compiled c(pattern, flags);
    ASSERT_EQ(c.Rc, 0) << pattern;
    SetRunner r(*c.Code);
    auto check = [&](uint32_t cp) {
        std::string s = utf8(cp);
        bool want = member(cp);
        if (r.accepts(s, false) != want || r.accepts(s, true) != want) {
            ADD_FAILURE() << pattern << " at U+" << std::hex << cp << " expected " << want;
            return false;
        }
        return true;
    };
    if (points) {
        for (uint32_t cp : *points)
            if (!check(cp))
                return;
    } else {
        for (uint32_t cp = 0; cp <= 0x10FFFF; cp++)
            if (!check(cp))
                return;
    }
}

/* Membership of a property, from the shared tables' ranges (compared with
 * the Unicode data in the tables' own test), one bitmap per name. */
bool inProperty(const char *name, uint32_t c)
{
    static std::map<std::string, std::vector<bool>> cache;
    auto [it, fresh] = cache.try_emplace(name);
    if (fresh) {
        it->second.assign(0x110000, false);
        const auto *p = tuz::unicode::propertyFind(name, strlen(name));
        tuz::unicode::RangeReader r(*p);
        uint32_t lo, hi;
        while (r.next(&lo, &hi))
            for (uint32_t k = lo; k <= hi; k++)
                it->second[k] = true;
    }
    return it->second[c];
}

bool inLetter(uint32_t c)
{
    for (const char *n : {"Lu", "Ll", "Lo", "Lt", "Lm"})
        if (inProperty(n, c))
            return true;
    return false;
}

bool foldedMember(uint32_t c, const std::function<bool(uint32_t)> &member)
{
    uint32_t m = c;
    do {
        if (member(m))
            return true;
        m = tuz::unicode::caseOrbitNext(m);
    } while (m != c);
    return false;
}

}  // namespace

TEST(RegexProgram, ListsThePatternAExactly)
{
    Compiled c("a");
    ASSERT_EQ(c.Rc, 0);
    std::vector<std::string> want = {
        "placeholder",
        "MATCH 0 -> 2", "RANGE 61-61 -> 3", "MATCH 1 -> 0",  // forward
        "SPLIT -> 1, 5", "RANGE 00-FF -> 4",                  // forward prefix
        "MATCH 1 -> 7", "RANGE 61-61 -> 8", "MATCH 0 -> 0",  // reverse
        "SPLIT -> 6, 10", "RANGE 00-FF -> 9",                 // reverse prefix
    };
    EXPECT_EQ(listing(*c.Code), want);
    EXPECT_EQ(c.Code->Entries[ENTRY_ANCHORED_FORWARD], 1u);
    EXPECT_EQ(c.Code->Entries[ENTRY_UNANCHORED_FORWARD], 4u);
    EXPECT_EQ(c.Code->Entries[ENTRY_ANCHORED_REVERSE], 6u);
    EXPECT_EQ(c.Code->Entries[ENTRY_UNANCHORED_REVERSE], 9u);
    EXPECT_EQ(c.Code->PatternCount, 1u);
    EXPECT_EQ(c.Code->SetIndex[0], 0u);
    for (uint32_t pc = 1; pc < c.size(); pc++)
        EXPECT_EQ(c.Code->SetIndex[pc], 1u) << pc;
}

TEST(RegexProgram, CountedRepetitionHoldsTwoNPlusNine)
{
    for (int n : {0, 1, 2, 7, 1000})
        EXPECT_EQ(Compiled("a{" + std::to_string(n) + "}").size(), uint32_t(2 * n + 9)) << n;
    Compiled ok("a{49995}");
    ASSERT_EQ(ok.Rc, 0);
    EXPECT_EQ(ok.size(), 99999u);
    Compiled over("a{49996}");
    EXPECT_EQ(over.Rc, kFailLimit);
    EXPECT_STREQ(over.Error.Message, "maximum compiled program size exceeded");
    EXPECT_EQ(over.Error.Offset, 0u);
    // The limit is the same wherever the instructions come from.
    EXPECT_EQ(Compiled("(?:a{1000}){49}").Rc, 0);
    EXPECT_EQ(Compiled("(?:a{1000}){50}").Rc, kFailLimit);
    EXPECT_EQ(Compiled("\\p{L}{1000}").Rc, kFailLimit);
}

TEST(RegexProgram, RepetitionShapes)
{
    // a{2,}: two copies and a loop back to the second.
    Compiled c("a{2,}");
    ASSERT_EQ(c.Rc, 0);
    std::vector<std::string> all = listing(*c.Code);
    std::vector<std::string> forward(all.begin() + 1, all.begin() + 6);
    std::vector<std::string> want = {"MATCH 0 -> 2", "RANGE 61-61 -> 3", "RANGE 61-61 -> 4",
                                     "SPLIT -> 3, 5", "MATCH 1 -> 0"};
    EXPECT_EQ(forward, want);
    // a* greedy prefers the copy; ungreedy mode and a*? prefer leaving.
    struct Case {
        const char *pattern;
        uint32_t flags;
        long end;
    } cases[] = {
        {"a*", 0, 3}, {"a*?", 0, 0}, {"a*", kFlagUngreedy, 0}, {"a*?", kFlagUngreedy, 3},
        {"a+?", 0, 1}, {"a{1,3}", 0, 3}, {"a{1,3}?", 0, 1}, {"a??", 0, 0}, {"a?", 0, 1},
        {"(?U)a{2,}", 0, 2}, {"(?U:a*)a", 0, 1}, {"a{0}", 0, 0}, {"(?:){5,}a", 0, 1},
        {"(a*)*", 0, 3}, {"(a|ab)(c|bcd)", 0, -1},
    };
    for (const Case &k : cases) {
        Compiled p(k.pattern, k.flags);
        ASSERT_EQ(p.Rc, 0) << k.pattern;
        Runner r(*p.Code, "aaa", false);
        ASSERT_TRUE(r.run(p.Code->Entries[ENTRY_ANCHORED_FORWARD]) || k.end < 0) << k.pattern;
        if (k.end >= 0) {
            EXPECT_EQ(r.end(), k.end) << k.pattern;
        }
    }
    EXPECT_EQ(Compiled("(?:)*").size(), 11u) << "an empty loop body leaves one SPLIT";
}

TEST(RegexProgram, CapturesAndPrioritiesFollowTheTree)
{
    struct Case {
        const char *pattern;
        const char *text;
        std::vector<long> slots;  // begin/end per group, -1 unset
    } cases[] = {
        {"((?:a)(b))", "ab", {0, 2, 0, 2, 1, 2}},
        {"(a)|b", "b", {0, 1, -1, -1}},
        {"(a|ab)(c|bcd)(d*)", "abcd", {0, 4, 0, 1, 1, 4, 4, 4}},
        {"(a*)+", "aa", {0, 2, 0, 2}},
        {"(?P<x>a)(?<y>b)?", "a", {0, 1, 0, 1, -1, -1}},
        {"x*(a+)", "xxaa", {0, 4, 2, 4}},
    };
    for (const Case &k : cases) {
        Compiled p(k.pattern);
        ASSERT_EQ(p.Rc, 0) << k.pattern;
        Runner r(*p.Code, k.text, false);
        ASSERT_TRUE(r.run(p.Code->Entries[ENTRY_ANCHORED_FORWARD])) << k.pattern;
        for (size_t i = 0; i < k.slots.size(); i++)
            EXPECT_EQ(r.slot(i), k.slots[i]) << k.pattern << " slot " << i;
    }
    // The reverse program records group 0 from its end: slot 1 first, 0 last.
    Compiled p("a(b)c");
    Runner r(*p.Code, "cba", true);
    ASSERT_TRUE(r.run(p.Code->Entries[ENTRY_ANCHORED_REVERSE]));
    EXPECT_EQ(r.slot(1), 0);
    EXPECT_EQ(r.slot(0), 3);
    EXPECT_EQ(r.slot(3), 1);
    EXPECT_EQ(r.slot(2), 2);
}

TEST(RegexProgram, InlineFlagsHoldToTheEndOfTheAlternative)
{
    struct Case {
        const char *pattern;
        const char *text;
        bool full;
    } cases[] = {
        {"(?i)a|b", "A", true}, {"(?i)a|b", "B", false}, {"(?i:a|b)", "B", true},
        {"a(?i)b|c", "aB", true}, {"a(?i)b|c", "C", false}, {"(?i-i)a", "A", false},
        {"((?i)a)b", "AB", false}, {"((?i)a)b", "Ab", true}, {"(?s:.)", "\n", true},
        {".", "\n", false}, {"(?i)\\x{212A}", "k", true}, {"(?i)\\x{3C2}", "\xCE\xA3", true},
        {"(?i)[^k]", "K", false}, {"(?i)\\x{130}", "i", false}, {"(?i)\\x{DF}", "\xE1\xBA\x9E", true},
        {"\\C", "\xFF", true}, {".", "\xFF", false}, {".", "\x80", false}, {"(?s).", "\xC0\x80", false},
    };
    for (const Case &k : cases) {
        Compiled p(k.pattern);
        ASSERT_EQ(p.Rc, 0) << k.pattern;
        EXPECT_EQ(accepts(*p.Code, k.text), k.full) << k.pattern << " forward on " << k.text;
        EXPECT_EQ(accepts(*p.Code, k.text, true), k.full) << k.pattern << " reverse on " << k.text;
    }
}

TEST(RegexProgram, AssertionsDependOnDirectionAndMultiline)
{
    struct Case {
        const char *pattern;
        uint32_t flags;
        uint32_t forward, reverse;
    } cases[] = {
        {"^", 0, kAssertTextBegin, kAssertTextEnd},
        {"$", 0, kAssertTextEnd, kAssertTextBegin},
        {"^", kFlagMultiline, kAssertLineBegin, kAssertLineEnd},
        {"(?m)$", 0, kAssertLineEnd, kAssertLineBegin},
        {"\\A", kFlagMultiline, kAssertTextBegin, kAssertTextEnd},
        {"\\z", kFlagMultiline, kAssertTextEnd, kAssertTextBegin},
        {"\\b", 0, kAssertWord, kAssertWord},
        {"\\B", 0, kAssertNotWord, kAssertNotWord},
    };
    for (const Case &k : cases) {
        Compiled p(k.pattern, k.flags);
        ASSERT_EQ(p.Rc, 0);
        const auto &code = p.Code->Code;
        uint64_t fwd = code[2], rev = code[p.Code->Entries[ENTRY_ANCHORED_REVERSE] + 1];
        ASSERT_EQ(instOp(fwd), OP_ASSERT);
        ASSERT_EQ(instOp(rev), OP_ASSERT);
        EXPECT_EQ(instParam(fwd), k.forward) << k.pattern;
        EXPECT_EQ(instParam(rev), k.reverse) << k.pattern;
    }
}

TEST(RegexProgram, ClassesAcceptExactlyTheirCodePoints)
{
    expectClass("(?s).", 0, [](uint32_t) { return true; });
    expectClass("[^\\x{0}-\\x{10FFFE}]", 0, [](uint32_t c) { return c == 0x10FFFF; });
    expectClass("(?i)\\p{L}", 0, [](uint32_t c) { return foldedMember(c, inLetter); });
}

TEST(RegexProgram, ClassesAtTheirBoundaries)
{
    // Each pattern with a reference predicate, checked at every range edge
    // (and one either side) and at random points.
    struct Case {
        std::string pattern;
        uint32_t flags;
        std::function<bool(uint32_t)> member;
    };
    auto between = [](uint32_t lo, uint32_t hi) { return [=](uint32_t c) { return c >= lo && c <= hi; }; };
    std::vector<Case> cases = {
        {".", 0, [](uint32_t c) { return c != '\n'; }},
        {"\\P{Greek}", 0, [](uint32_t c) { return !inProperty("Greek", c); }},
        {"[\\p{Han}\\d]", 0, [](uint32_t c) { return inProperty("Han", c) || (c >= '0' && c <= '9'); }},
        {"(?i)[a-z]", 0, [](uint32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? c < 0x80 : c == 0x17F || c == 0x212A; }},
        {"[\\x{7F}-\\x{800}]", 0, between(0x7F, 0x800)},
        {"[\\x{FFF}-\\x{10001}]", 0, between(0xFFF, 0x10001)},
        {"[\\x{D7FF}-\\x{E000}]", 0, between(0xD7FF, 0xE000)},
        {"[\\x{1000}-\\x{1005}\\x{1010}-\\x{1FFF}]", 0, [](uint32_t c) { return (c >= 0x1000 && c <= 0x1005) || (c >= 0x1010 && c <= 0x1FFF); }},
        {"[^\\w\\x{100}-\\x{3FFFF}]", 0, [](uint32_t c) { return !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0x100 && c <= 0x3FFFF)); }},
        {"[\\P{L}\\p{Greek}\\P{L}\\p{Greek}]", 0, [](uint32_t c) { return !inLetter(c) || inProperty("Greek", c); }},
        {"[^\\W\\W[:^alpha:]\\pN]", 0, [](uint32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z' && c < 0x80; }},
        {"\\x{10348}", 0, [](uint32_t c) { return c == 0x10348; }},
        {"(?i)\\x{10400}", 0, [](uint32_t c) { return c == 0x10400 || c == 0x10428; }},
    };
    std::mt19937 rng(53);
    for (int i = 0; i < 8; i++) {
        // Random unions of ranges in every length band.
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        std::string pattern = "[";
        for (int k = 0; k < 6; k++) {
            uint32_t lo = rng() % 0x110000, len = rng() % (k % 2 ? 0x40 : 0x3000);
            uint32_t hi = std::min<uint32_t>(lo + len, 0x10FFFF);
            ranges.push_back({lo, hi});
            char buf[48];
            snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", lo, hi);
            pattern += buf;
        }
        pattern += "]";
        cases.push_back({pattern, 0, [ranges](uint32_t c) {
                             for (auto r : ranges)
                                 if (c >= r.first && c <= r.second)
                                     return true;
                             return false;
                         }});
    }
    for (const Case &k : cases) {
        std::vector<uint32_t> points = {0, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF};
        bool previous = k.member(0);
        for (uint32_t c = 1; c <= 0x10FFFF; c++) {
            bool in = k.member(c);
            if (in != previous)
                for (uint32_t d : {c - 1, c, c + 1})
                    points.push_back(std::min<uint32_t>(d, 0x10FFFF));
            previous = in;
        }
        for (int i = 0; i < 2000; i++)
            points.push_back(rng() % 0x110000);
        expectClass(k.pattern, k.flags, k.member, &points);
    }
}

TEST(RegexProgram, ClassesRefuseMalformedBytes)
{
    Compiled any("(?s).");
    Compiled notNewline("[^\\n]");
    const char *bad[] = {"\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF",
                         "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
                         "\xFF", "\xE2\x82", "\xC3"};
    for (const char *b : bad) {
        EXPECT_FALSE(accepts(*any.Code, b)) << "forward";
        EXPECT_FALSE(accepts(*any.Code, b, true)) << "reverse";
        EXPECT_FALSE(accepts(*notNewline.Code, b));
    }
    // Surrogates count in their three-byte forms.
    EXPECT_TRUE(accepts(*any.Code, "\xED\xA0\x80"));
    EXPECT_TRUE(accepts(*any.Code, "\xED\xBF\xBF", true));
    // The empty class compiles to an assertion that never holds.
    Compiled none("[^\\x{0}-\\x{10FFFF}]");
    EXPECT_EQ(describe(none.Code->Code[2]), "ASSERT 30 -> 0");
    EXPECT_FALSE(accepts(*none.Code, ""));
    EXPECT_FALSE(accepts(*none.Code, "a"));
}

TEST(RegexProgram, SharedSuffixesKeepClassesSmall)
{
    // Whole programs, both directions: without shared tails and merged
    // siblings these are several times larger.
    EXPECT_LT(Compiled("\\p{L}").size(), 3700u);
    EXPECT_LT(Compiled("(?i)\\w{20}").size(), 600u);
    EXPECT_LT(Compiled("[^\\n]{100}").size(), 4300u);
    EXPECT_EQ(Compiled("(?s).").size(), 47u);
}

TEST(RegexProgram, SetProgramJoinsAnchoredCode)
{
    Compiled a("a"), b("b"), ab("ab");
    const Program *members[] = {a.Code, b.Code, ab.Code};
    TrackingAllocator heap;
    Program *set = nullptr;
    CompileError error;
    ASSERT_EQ(setCompile(members, 3, heap.get(), &set, &error), 0);
    std::vector<std::string> want = {
        "placeholder",
        "SPLIT -> 2, 5", "MATCH 0 -> 3", "RANGE 61-61 -> 4", "MATCH 1 -> 0",
        "SPLIT -> 6, 9", "MATCH 0 -> 7", "RANGE 62-62 -> 8", "MATCH 1 -> 0",
        "MATCH 0 -> 10", "RANGE 61-61 -> 11", "RANGE 62-62 -> 12", "MATCH 1 -> 0",
        "SPLIT -> 1, 14", "RANGE 00-FF -> 13",
    };
    EXPECT_EQ(listing(*set), want);
    std::vector<uint32_t> index(set->SetIndex.Data, set->SetIndex.Data + set->SetIndex.Size);
    EXPECT_EQ(index, (std::vector<uint32_t>{0, 0, 1, 1, 1, 0, 2, 2, 2, 3, 3, 3, 3, 0, 0}));
    EXPECT_EQ(set->PatternCount, 3u);
    EXPECT_EQ(set->Entries[ENTRY_UNANCHORED_FORWARD], 13u);
    EXPECT_EQ(set->Entries[ENTRY_ANCHORED_REVERSE], 0u);
    programFree(set);
    EXPECT_EQ(heap.Live, 0);
}

TEST(RegexProgram, EveryAllocationFailureFreesEverything)
{
    const std::string patterns[] = {"(?P<n>a|b)*c{2,5}(?i)[\\p{Greek}x-z]+\\w(?s:.)$",
                                    "((((a))))(?<m>b)(?P<k>c)\\Qx\\E"};
    for (const std::string &pattern : patterns) {
        long failures = 0;
        for (long n = 0;; n++) {
            TrackingAllocator heap;
            heap.FailAt = n;
            Program *p = nullptr;
            CompileError error;
            int rc = compile(pattern.data(), pattern.size(), 0, heap.get(), &p, &error);
            if (rc == 0) {
                programFree(p);
                EXPECT_EQ(heap.Live, 0);
                break;
            }
            EXPECT_EQ(rc, kFailMemory) << "request " << n;
            EXPECT_EQ(heap.Live, 0) << "request " << n;
            failures++;
        }
        EXPECT_GT(failures, 10);
    }
}

TEST(RegexProgram, DeepNestingNeedsNoRecursion)
{
    // 100,000 nested groups and a long concatenation parse and compile with
    // explicit stacks (the C stack would not hold that much recursion).
    Compiled nested(twice("(?:", 100000) + "a" + twice(")", 100000));
    ASSERT_EQ(nested.Rc, 0);
    EXPECT_EQ(nested.size(), 11u);
    Compiled captures(twice("(", 100000) + twice(")", 100000));
    EXPECT_EQ(captures.Rc, kFailLimit);
    Compiled alternatives(twice("a|", 20000) + "b");
    EXPECT_EQ(alternatives.Rc, 0);
    // Repeated members of one union are added once.
    for (const char *member : {"\\p{L}", "\\P{L}", "\\W\\p{Greek}[:^alpha:]"}) {
        Compiled classes("[" + twice(member, 20000) + "]");
        EXPECT_EQ(classes.Rc, 0) << member;
    }
}
