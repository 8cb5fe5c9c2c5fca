// The execution engine from the inside: every strategy (verdict only, the two
// DFA passes, captures, the plain Pike machine from the unanchored entry,
// anchored and full matches) against the depth-first reference runner on
// generated patterns and byte texts, starts inside characters included; a
// DFA cache forced through flushes against a plain scan; memory bounds on
// patterns that defeat backtracking; set matches; and allocation failures
// reported as -1 with the context still usable.
#include "regex_program_support.h"
#include "regex_test_util.h"

#include "regex/regex_exec.h"

#include <tuz/charset.h>

#include <gtest/gtest.h>

#include <random>

using namespace regex_test;

namespace {

using Span = std::pair<long, long>;
constexpr Span kUnset{-1, -1};
using Spans = std::vector<Span>;  // empty: no match

/* A compiled program with one execution context on the tracking allocator. */
struct Engine {
    Compiled C;
    Context *X = nullptr;
    long ProgramBlocks = 0;  // live blocks before the context

    explicit Engine(const std::string &pattern, uint32_t flags = 0) : C(pattern, flags)
    {
        EXPECT_EQ(C.Rc, 0) << pattern;
        ProgramBlocks = C.Heap.Live;
        if (C.Rc == 0) {
            EXPECT_EQ(contextCreate(C.Code, C.Heap.get(), &X), 0);
        }
    }
    ~Engine() { contextDestroy(X); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    size_t captures() const { return captureCount(C.Code); }

    int find(const std::string &text, size_t start, size_t n, bool anchored, Spans *out)
    {
        std::vector<xregexspan> spans(n + 1);
        std::vector<uint32_t> found(n + 1);
        int rc = search(X, text.data(), text.size(), start, anchored, n, spans.data(), found.data());
        *out = collect(rc, n, spans, found);
        return rc;
    }
    int full(const std::string &text, size_t n, Spans *out)
    {
        std::vector<xregexspan> spans(n + 1);
        std::vector<uint32_t> found(n + 1);
        int rc = fullMatch(X, text.data(), text.size(), n, spans.data(), found.data());
        *out = collect(rc, n, spans, found);
        return rc;
    }
    /* The Pike machine alone from the unanchored entry, to the end. */
    int pike(const std::string &text, size_t start, size_t n, Spans *out)
    {
        std::vector<xregexspan> spans(n);
        std::vector<uint32_t> found(n);
        auto *t = reinterpret_cast<const uint8_t *>(text.data());
        int rc = nfaRun(*X, t, text.size(), start, text.size(), ENTRY_UNANCHORED_FORWARD, false, n, spans.data(),
                        found.data());
        *out = collect(rc, n, spans, found);
        return rc;
    }

private:
    static Spans collect(int rc, size_t n, const std::vector<xregexspan> &spans, const std::vector<uint32_t> &found)
    {
        Spans out;
        for (size_t k = 0; rc == 1 && k < n; k++)
            out.push_back(found[k] ? Span{long(spans[k].Begin), long(spans[k].End)} : kUnset);
        return out;
    }
};

/* Whether offset i lies strictly inside a well-formed UTF-8 sequence. */
bool insideCharacter(const std::string &text, size_t i)
{
    for (size_t back = 1; back <= 3 && back <= i && i < text.size(); back++) {
        uint32_t scalar;
        size_t size;
        if (tuzUtf8DecodeOne(text.data() + i - back, text.size() - (i - back), &scalar, &size) == XUTF_OK)
            return size > back;
    }
    return false;
}

enum Reference { kSearch, kAnchored, kFull, kBytewise };

/* The leftmost-first match by the depth-first runner: the first start at or
 * after start where the anchored code accepts. Searches other than kBytewise
 * pass over empty matches inside a character after the start. */
Spans reference(const Program &p, const std::string &text, size_t start, Reference kind)
{
    for (size_t s = start; s <= text.size(); s++) {
        Runner r(p, text, kind == kFull);
        if (r.run(p.Entries[ENTRY_ANCHORED_FORWARD], s)) {
            Spans out;
            for (size_t k = 0; k < captureCount(&p); k++) {
                long b = r.slot(2 * k), e = r.slot(2 * k + 1);
                out.push_back(b >= 0 && e >= 0 ? Span{b, e} : kUnset);
            }
            if (kind != kSearch || s == start || out[0].first != out[0].second || !insideCharacter(text, s))
                return out;
        }
        if (kind == kAnchored || kind == kFull)
            break;
    }
    return {};
}

/* Small patterns over a tiny alphabet: empty loops, nested repetitions,
 * every assertion, bytes and characters. */
class Patterns {
public:
    explicit Patterns(uint32_t seed) : rng_(seed) {}
    std::string next()
    {
        static const char *prefixes[] = {"", "", "", "", "(?s)", "(?m)", "(?U)", "(?i)"};
        return prefixes[rng_() % 8] + alternation(2);
    }

private:
    std::string alternation(int depth)
    {
        std::string out = sequence(depth);
        while (rng_() % 4 == 0)
            out += "|" + sequence(depth);
        return out;
    }
    std::string sequence(int depth)
    {
        std::string out;
        for (int n = int(rng_() % 4); n > 0; n--)
            out += quantified(depth);
        return out;
    }
    std::string quantified(int depth)
    {
        static const char *assertions[] = {"^", "$", "\\b", "\\B", "\\A", "\\z", "(?m:^)", "(?m:$)"};
        static const char *quantifiers[] = {"*", "+", "?", "*?", "+?", "??", "{0,2}", "{1,3}?", "{2}", "{2,}"};
        if (rng_() % 6 == 0)
            return assertions[rng_() % 8];
        std::string a = atom(depth);
        return rng_() % 3 == 0 ? a + quantifiers[rng_() % 10] : a;
    }
    std::string atom(int depth)
    {
        static const char *atoms[] = {"a", "b", "a", "b", "\\C", ".", "[ab]", "[^a]", "\xC3\xA9", "(?i:A)", "\\w", "\\s"};
        if (depth > 0 && rng_() % 4 == 0) {
            static const char *opens[] = {"(", "(", "(?:", "(?s:"};
            return opens[rng_() % 4] + alternation(depth - 1) + ")";
        }
        return atoms[rng_() % 12];
    }

    std::mt19937 rng_;
};

std::string randomText(std::mt19937 &rng, size_t maxPieces)
{
    static const char *pieces[] = {"a", "b", "a", "\n", " ", "\xC3\xA9", "\xC3", "\xFF", "\x80", "A"};
    std::string out;
    for (size_t n = rng() % (maxPieces + 1); n > 0; n--)
        out += pieces[rng() % 10];
    return out;
}

/* The set program of members compiled with their flags, and a context on it. */
struct SetEngine {
    std::vector<std::unique_ptr<Compiled>> Members;
    TrackingAllocator Heap;
    Program *Set = nullptr;
    Context *X = nullptr;

    explicit SetEngine(const std::vector<std::pair<std::string, uint32_t>> &patterns)
    {
        std::vector<const Program *> programs;
        for (const auto &p : patterns) {
            Members.push_back(std::make_unique<Compiled>(p.first, p.second));
            EXPECT_EQ(Members.back()->Rc, 0) << p.first;
            programs.push_back(Members.back()->Code);
        }
        CompileError error;
        EXPECT_EQ(setCompile(programs.data(), programs.size(), Heap.get(), &Set, &error), 0);
        EXPECT_EQ(contextCreate(Set, Heap.get(), &X), 0);
    }
    ~SetEngine() { release(); }
    /* Frees the context and the program; the blocks still live. */
    long release()
    {
        contextDestroy(X);
        programFree(Set);
        X = nullptr;
        Set = nullptr;
        return Heap.Live;
    }
};

}  // namespace

TEST(RegexExec, EveryStrategyAgreesWithTheReference)
{
    Patterns gen(121);
    std::mt19937 rng(7);
    int matches = 0, checks = 0;
    for (int i = 0; i < 2500; i++) {
        std::string pattern = gen.next();
        Engine e(pattern);
        if (!e.X)
            continue;
        size_t n = e.captures();
        for (int t = 0; t < 3; t++) {
            std::string text = randomText(rng, 8);
            for (size_t start = 0; start <= text.size(); start++) {
                std::string where = pattern + " on " + show(text) + " from " + std::to_string(start);
                Spans want = reference(*e.C.Code, text, start, kSearch), got;
                checks++;
                matches += !want.empty();
                ASSERT_EQ(e.find(text, start, n, false, &got), want.empty() ? 0 : 1) << where;
                ASSERT_EQ(got, want) << where;
                // Group 0 alone (the two DFA passes), and the verdict alone.
                ASSERT_EQ(e.find(text, start, 1, false, &got), want.empty() ? 0 : 1) << where;
                if (!want.empty()) {
                    ASSERT_EQ(got[0], want[0]) << where;
                }
                ASSERT_EQ(e.find(text, start, 0, false, &got), want.empty() ? 0 : 1) << where;
                // The Pike machine alone, as a search from the unanchored entry.
                Spans bytewise = reference(*e.C.Code, text, start, kBytewise);
                ASSERT_EQ(e.pike(text, start, n, &got), bytewise.empty() ? 0 : 1) << where;
                ASSERT_EQ(got, bytewise) << where;
                // Anchored at start.
                Spans at = reference(*e.C.Code, text, start, kAnchored);
                ASSERT_EQ(e.find(text, start, n, true, &got), at.empty() ? 0 : 1) << where;
                ASSERT_EQ(got, at) << where << " anchored";
            }
            Spans whole = reference(*e.C.Code, text, 0, kFull), got;
            for (size_t k : {n, size_t(1), size_t(0)}) {
                ASSERT_EQ(e.full(text, k, &got), whole.empty() ? 0 : 1) << pattern << " full on " << show(text);
                ASSERT_EQ(got, Spans(whole.begin(), whole.begin() + std::min(k, whole.size()))) << pattern;
            }
        }
    }
    // Both outcomes are well represented.
    EXPECT_GT(matches, checks / 4);
    EXPECT_LT(matches, checks * 3 / 4);
}

TEST(RegexExec, FlushedCacheKeepsItsAnswers)
{
    // Unanchored, this pattern's states are subsets of 14 counters: far more
    // than the cache holds, so it is flushed over and over.
    Engine e("[a-q][^u-z]{13}x");
    Engine captured("([a-q])([^u-z]{13})x");
    std::mt19937 rng(99);
    std::string text;
    for (int i = 0; i < 200000; i++)
        text += char('a' + rng() % 26);
    auto matchesAt = [&](size_t i) {
        if (i + 15 > text.size() || text[i] < 'a' || text[i] > 'q' || text[i + 14] != 'x')
            return false;
        for (size_t k = i + 1; k < i + 14; k++)
            if (text[k] >= 'u' && text[k] <= 'z')
                return false;
        return true;
    };
    Spans got, withCaptures, pike;
    size_t found = 0;
    for (size_t pos = 0;;) {
        size_t want = pos;
        while (want < text.size() && !matchesAt(want))
            want++;
        int rc = e.find(text, pos, 1, false, &got);
        ASSERT_EQ(rc, want < text.size() ? 1 : 0) << pos;
        ASSERT_EQ(captured.find(text, pos, 3, false, &withCaptures), rc);
        ASSERT_EQ(captured.pike(text, pos, 3, &pike), rc);
        if (rc == 0)
            break;
        Span span{long(want), long(want + 15)};
        ASSERT_EQ(got[0], span);
        ASSERT_EQ(withCaptures, (Spans{span, {span.first, span.first + 1}, {span.first + 1, span.second - 1}}));
        ASSERT_EQ(pike, withCaptures);
        found++;
        pos = want + 15;
    }
    EXPECT_GT(found, 10u);
    EXPECT_GT(e.X->Generation, 10u) << "the cache was flushed";
    EXPECT_LE(e.X->Live, kDfaSlots);
    // Memory: at most 256 state blocks beside the table and the fixed buffers.
    EXPECT_LE(e.C.Heap.Live, long(kDfaSlots) + 16);
}

TEST(RegexExec, SkippingAheadStopsWhereTheDfaWould)
{
    // A waiting state skips to its escape bytes (and the bytes after them);
    // every match of the skipping search must equal the Pike machine's,
    // which reads every byte.
    const char *patterns[] = {"ab", "(?i)ab", "a|bc", "ab|ba", "aa|ab", "a\\Cb", "\xC3\xA9x", "(?i)k",
                              "\\bab", "ab\\b", "(?m)^ab", "a[^b]c", "abc|b\n", "x", "(?i)xa|b",
                              "(?m)$", "(?m)$\n?", "(?m)^"};
    std::mt19937 rng(3);
    for (const char *pattern : patterns) {
        Engine e(pattern);
        // Long texts decide at once; short ones after many visits.
        for (int t = 0; t < 220; t++) {
            static const char *pieces[] = {"a", "b", "c", "x", "K", "\n", "\xC3\xA9", "\xE2\x84\xAA", " ", "k"};
            std::string text;
            for (int n = t < 20 ? 100 + int(rng() % 400) : int(rng() % 30); n > 0; n--)
                text += pieces[rng() % (t % 2 ? 10 : 4)];
            Spans got, want;
            for (size_t pos = 0; pos <= text.size();) {
                int rc = e.find(text, pos, 1, false, &got);
                ASSERT_EQ(rc, e.pike(text, pos, 1, &want)) << pattern << " from " << pos << " in " << show(text);
                if (rc != 1)
                    break;
                ASSERT_EQ(got, want) << pattern << " in " << show(text);
                pos = size_t(got[0].second) + (got[0].first == got[0].second);
            }
        }
    }
}

TEST(RegexExec, MemoryStaysBoundedOnPatternsThatDefeatBacktracking)
{
    struct Case {
        const char *pattern;
        std::string text;
        bool match;
    } cases[] = {
        {"(a*)*b", std::string(100000, 'a'), false},
        {"(x+x+)+y", std::string(100000, 'x'), false},
        {"(x+x+)+y", std::string(100000, 'x') + "y", true},
        {"(a|aa)*c", std::string(100000, 'a') + "c", true},
        {"((?:a|b|ab|ba)*)(c)", std::string(50000, 'a') + std::string(50000, 'b') + "c", true},
    };
    for (const Case &k : cases) {
        Engine e(k.pattern);
        size_t n = e.captures();
        Spans got;
        ASSERT_EQ(e.find(k.text, 0, n, false, &got), k.match) << k.pattern;
        ASSERT_EQ(e.pike(k.text, 0, n, &got), k.match) << k.pattern;
        // Rows: one per thread at most (two lists of at most one thread per
        // pc), the best match and row 0.
        EXPECT_LE(e.X->Rows, 2 * e.C.size() + 2) << k.pattern;
        EXPECT_LE(e.X->Live, kDfaSlots);
        EXPECT_LE(e.C.Heap.Live, long(kDfaSlots) + 16) << k.pattern;
    }
}

TEST(RegexExec, HugeStatesStayWithinTheMemoryBudget)
{
    // Unanchored, every byte starts one more thread through 8,000 optional
    // bytes: states grow to 8,000 pcs, 256 of them would take 16 MiB.
    Engine e("\\C{0,8000}x");
    std::string text(9000, 'y');
    size_t program = e.C.Heap.Bytes;
    Spans got;
    EXPECT_EQ(e.find(text, 0, 1, false, &got), 0);
    EXPECT_LT(e.C.Heap.PeakBytes - program, size_t(10) << 20);
    text = std::string(100, 'y') + "x";
    EXPECT_EQ(e.find(text, 0, 1, false, &got), 1);
    EXPECT_EQ(got[0], Span(0, 101));
}

TEST(RegexExec, SetsReportEveryMatchingPattern)
{
    struct Case {
        std::vector<std::pair<std::string, uint32_t>> patterns;
        std::string text;
        size_t start;
        std::vector<uint32_t> want;
    } cases[] = {
        {{{"a", 0}, {"b", 0}, {"ab", 0}}, "ab", 0, {0, 1, 2}},
        {{{"a", 0}, {"b", 0}, {"ab", 0}}, "xb", 0, {1}},
        {{{"a", 0}, {"b", 0}, {"ab", 0}}, "ab", 1, {1}},
        {{{"A", XREGEX_IGNORE_CASE}, {"B", 0}}, "ab", 0, {0}},
        {{{"^a", 0}, {"a", 0}}, "ba", 1, {1}},
        {{{"a$", 0}, {"(?m)a$", 0}}, "a\nb", 0, {1}},
        {{{"x+y", 0}, {"\\bz", 0}, {"", 0}}, "xxxy z", 0, {0, 1, 2}},
        {{{"q", 0}}, "abc", 0, {}},
    };
    for (const Case &k : cases) {
        SetEngine e(k.patterns);
        Context *x = e.X;
        std::vector<uint32_t> out(k.patterns.size());
        size_t count = 99;
        EXPECT_EQ(setMatch(x, k.text.data(), k.text.size(), k.start, out.size(), out.data(), &count), !k.want.empty());
        EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + count), k.want) << k.text;
        // Capacity 0 is the verdict alone; a smaller capacity keeps the lowest.
        EXPECT_EQ(setMatch(x, k.text.data(), k.text.size(), k.start, 0, out.data(), &count), !k.want.empty());
        EXPECT_EQ(count, 0u);
        if (k.want.size() > 1) {
            EXPECT_EQ(setMatch(x, k.text.data(), k.text.size(), k.start, 1, out.data(), &count), 1);
            EXPECT_EQ(count, 1u);
            EXPECT_EQ(out[0], k.want[0]);
        }
        EXPECT_EQ(setMatch(x, k.text.data(), k.text.size(), k.text.size() + 1, out.size(), out.data(), &count), 0);
        EXPECT_EQ(e.release(), 0);
    }
}

TEST(RegexExec, SetCachesHoldManyStatesAndStayCorrectAcrossFlushes)
{
    // Words over eight letters, half of them planted in a random text: the
    // unanchored set DFA needs about one state per word prefix, so 100 words
    // of 8 letters fit the set's cache (far more than a regex's 256 states)
    // and 300 words of 10 letters flush it.
    std::mt19937 rng(5);
    for (size_t words : {size_t(100), size_t(300)}) {
        size_t length = words == 100 ? 8 : 10;
        std::vector<std::string> list;
        std::string text;
        for (size_t i = 0; i < words; i++) {
            std::string w;
            for (size_t k = 0; k < length; k++)
                w += char('a' + rng() % 8);
            list.push_back(w);
        }
        while (text.size() < 200000) {
            text += char('a' + rng() % 8);
            if (rng() % 400 == 0)
                text += list[rng() % words / 2 * 2];  // even words only
        }
        std::vector<std::pair<std::string, uint32_t>> patterns;
        for (const std::string &w : list)
            patterns.emplace_back(w, 0);
        SetEngine e(patterns);
        Context *x = e.X;
        std::vector<uint32_t> want, got(words);
        for (size_t i = 0; i < words; i++)
            if (text.find(list[i]) != std::string::npos)
                want.push_back(uint32_t(i));
        size_t count = 0;
        ASSERT_EQ(setMatch(x, text.data(), text.size(), 0, words, got.data(), &count), 1);
        got.resize(count);
        EXPECT_EQ(got, want) << words;
        if (words == 100) {
            EXPECT_GT(x->Live, kDfaSlots);
            EXPECT_EQ(x->Generation, 0u) << "no flush";
        } else {
            EXPECT_GT(x->Generation, 0u);
        }
        EXPECT_LE(x->Live, kSetDfaSlots);
        EXPECT_LE(e.Heap.Live, long(kSetDfaSlots) + 16);
    }
}

TEST(RegexExec, AllocationFailuresReturnMinusOneAndTheContextStaysUsable)
{
    std::string text;
    for (int i = 0; i < 300; i++)
        text += "id=" + std::to_string(i * 37 % 1000) + (i % 7 ? " ok; " : " FAIL; ");
    for (const char *pattern : {"(\\w+)=(\\d+) FAIL", "\\w+=\\d+ FAIL", "(?i)fail"}) {
        Engine ref(pattern);
        size_t n = ref.captures();
        Spans want, got;
        ASSERT_EQ(ref.find(text, 0, n, false, &want), 1);
        int failures = 0;
        for (long at = 0;; at++) {
            Engine e(pattern);
            e.C.Heap.FailAt = e.C.Heap.Requests + at;
            int rc = e.find(text, 0, n, false, &got);
            e.C.Heap.FailAt = -1;
            if (rc == 1) {
                EXPECT_EQ(got, want);
                break;
            }
            ASSERT_EQ(rc, kExecMemory) << pattern << " at " << at;
            failures++;
            ASSERT_EQ(e.find(text, 0, n, false, &got), 1) << pattern << " after failure " << at;
            EXPECT_EQ(got, want);
            contextDestroy(e.X);
            e.X = nullptr;
            EXPECT_EQ(e.C.Heap.Live, e.ProgramBlocks) << "nothing leaks";
        }
        EXPECT_GT(failures, 3) << pattern;
    }
    // Context creation fails cleanly.
    for (long at = 0;; at++) {
        Compiled c("(a)b");
        long baseline = c.Heap.Live;
        c.Heap.FailAt = c.Heap.Requests + at;
        Context *x = nullptr;
        int rc = contextCreate(c.Code, c.Heap.get(), &x);
        c.Heap.FailAt = -1;
        if (rc == 0) {
            contextDestroy(x);
            break;
        }
        EXPECT_EQ(rc, kExecMemory);
        EXPECT_EQ(c.Heap.Live, baseline);
    }
}
