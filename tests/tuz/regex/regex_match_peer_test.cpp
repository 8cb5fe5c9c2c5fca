// Matching against real peers. Generated patterns of the dialect shared with
// PCRE2 (UTF, no UCP, $ only at the end) and Python's re (re.ASCII) run over
// generated texts from several start offsets, as searches and as full
// matches: the verdict, group 0 and every capture span must agree. Unicode
// classes and case folding are checked on every code point against the
// Unicode 15.1 data package.
//
// Peer settings that make the shared dialect mean the same: PCRE2 with LF as
// its only newline and PCRE2_ALT_CIRCUMFLEX, so (?m)^ also holds after a
// final newline as here and in Python; for Python, $ outside multi-line mode
// is written \Z (its $ also holds before a final newline), and patterns with
// case-insensitive parts are compared with it on ASCII texts only (re.ASCII
// folds ASCII letters only). Differences of the dialect kept out: inline
// flags end with their alternative here, so a flag prefix is followed by a
// group; caseless \w and \W fold here (\w takes in U+017F and U+212A, the
// other cases of s and k), so PCRE2 is not asked about them on texts holding
// those two characters; repetitions other than ? go only around bodies that
// cannot match empty (below); Python's \B is not asked about empty texts.
#include <tuz/charset.h>
#include <tuz/regex.h>

#include "regex_generator.h"
#include "regex_pcre2.h"
#include "regex_test_util.h"
#include "tuz/text/unicode_package.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace regex_test;

/* One comparison: a search from a start offset, or a full match. */
struct Case {
    size_t PatternIndex;
    std::string Text;
    size_t Start;      // byte offset
    size_t StartChar;  // the same offset in characters, for Python
    bool Full;
};

/* Spans of every group as text, "N" for no match, "E" for a refused pattern. */
using Outcome = std::string;

std::string spansText(const std::vector<std::pair<long, long>> &spans)
{
    std::string out;
    for (const auto &s : spans)
        out += (out.empty() ? "" : " ") + std::to_string(s.first) + "," + std::to_string(s.second);
    return out;
}

std::vector<Outcome> ours(const std::vector<Pattern> &patterns, const std::vector<Case> &cases)
{
    std::vector<xregex *> compiled;
    for (const Pattern &p : patterns) {
        compiled.push_back(tuzRegexCompile(sv(p.Ours)));
        tuzClearError();
    }
    std::vector<Outcome> out;
    xregexmatcher *m = nullptr;
    size_t current = SIZE_MAX;
    for (const Case &k : cases) {
        xregex *r = compiled[k.PatternIndex];
        if (!r) {
            out.push_back("E");
            continue;
        }
        if (k.PatternIndex != current) {
            tuzRegexMatcherFree(m);
            m = tuzRegexMatcherCreate(r);
            current = k.PatternIndex;
        }
        xregexresult rc = k.Full ? tuzRegexMatcherFull(m, sv(k.Text)) : tuzRegexMatcherFind(m, sv(k.Text), k.Start);
        if (rc != XREGEX_MATCH) {
            out.push_back(rc == XREGEX_NONE ? "N" : "error");
            continue;
        }
        std::vector<std::pair<long, long>> spans;
        for (size_t i = 0; i < tuzRegexCaptureCount(r); i++) {
            xregexcapture c;
            tuzRegexMatcherCapture(m, i, &c);
            spans.push_back(c.Matched ? std::pair<long, long>(c.Span.Begin, c.Span.End) : std::pair<long, long>(-1, -1));
        }
        out.push_back(spansText(spans));
    }
    tuzRegexMatcherFree(m);
    for (xregex *r : compiled)
        tuzRegexRelease(r);
    return out;
}

std::vector<Outcome> pcre2(const std::vector<Pattern> &patterns, const std::vector<Case> &cases)
{
    std::vector<pcre2_code *> compiled = pcre2Compile(patterns);
    std::vector<Outcome> out;
    for (const Case &k : cases) {
        pcre2_code *code = compiled[k.PatternIndex];
        if (!code) {
            out.push_back("E");
            continue;
        }
        pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, nullptr);
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(k.Text.data()), k.Text.size(), k.Start,
                             k.Full ? PCRE2_ANCHORED | PCRE2_ENDANCHORED : 0, md, nullptr);
        if (rc < 0) {
            out.push_back(rc == PCRE2_ERROR_NOMATCH ? "N" : "error " + std::to_string(rc));
        } else {
            uint32_t groups;
            pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
            PCRE2_SIZE *v = pcre2_get_ovector_pointer(md);
            std::vector<std::pair<long, long>> spans;
            for (uint32_t i = 0; i <= groups; i++) {
                bool set = int(i) < rc && v[2 * i] != PCRE2_UNSET;
                spans.push_back(set ? std::pair<long, long>(long(v[2 * i]), long(v[2 * i + 1]))
                                    : std::pair<long, long>(-1, -1));
            }
            out.push_back(spansText(spans));
        }
        pcre2_match_data_free(md);
    }
    for (pcre2_code *c : compiled)
        pcre2_code_free(c);
    return out;
}

/* Python's outcomes, one subprocess for every case (tab-separated lines). */
std::vector<Outcome> python(const std::vector<Pattern> &patterns, const std::vector<Case> &cases)
{
    std::ostringstream input;
    for (const Case &k : cases)
        input << (k.Full ? "f" : "s") << '\t' << hex(patterns[k.PatternIndex].Python) << '\t' << hex(k.Text) << '\t'
              << k.StartChar << '\n';
    std::string script = R"(import re, sys, warnings
warnings.simplefilter('ignore')
compiled = {}
out = []
for line in open(sys.argv[1]):
    kind, pattern, text, start = line.rstrip('\n').split('\t')
    pattern = bytes.fromhex(pattern[1:]).decode()
    text = bytes.fromhex(text[1:]).decode()
    if pattern not in compiled:
        try:
            compiled[pattern] = re.compile(pattern, re.ASCII)
        except re.error:
            compiled[pattern] = None
    r = compiled[pattern]
    if r is None:
        out.append('E')
        continue
    m = r.fullmatch(text) if kind == 'f' else r.search(text, int(start))
    if not m:
        out.append('N')
        continue
    spans = []
    for g in range(r.groups + 1):
        b, e = m.span(g)
        spans.append('-1,-1' if b < 0 else '%d,%d' % (len(text[:b].encode()), len(text[:e].encode())))
    out.append(' '.join(spans))
sys.stdout.write('\n'.join(out) + '\n')
)";
    return runPython(script, input.str());
}

}  // namespace

TEST(RegexMatchPeers, AgreeOnGeneratedPatternsAndTexts)
{
    Generator gen(54);
    std::mt19937 rng(4);
    std::vector<Pattern> patterns;
    std::vector<Case> cases;
    size_t searches = 0;
    for (size_t i = 0; searches < 50000; i++) {
        patterns.push_back(gen.next());
        TextMaker texts(patterns.back());
        for (int t = 0; t < 4; t++) {
            std::vector<size_t> bounds;
            std::string text = texts.next(rng, &bounds);
            size_t a = rng() % bounds.size(), b = rng() % bounds.size();
            for (size_t c : std::set<size_t>{0, a, b}) {
                cases.push_back(Case{i, text, bounds[c], c, false});
                searches++;
            }
            cases.push_back(Case{i, text, 0, 0, true});
        }
    }
    std::vector<Outcome> mine = ours(patterns, cases), theirs = pcre2(patterns, cases), py = python(patterns, cases);
    ASSERT_EQ(py.size(), cases.size());
    size_t refused = 0, matched = 0, compared = 0, mismatches = 0;
    for (size_t i = 0; i < cases.size() && mismatches < 20; i++) {
        const Case &k = cases[i];
        const Pattern &p = patterns[k.PatternIndex];
        if (mine[i] == "E" || theirs[i] == "E" || py[i] == "E") {
            refused++;
            continue;
        }
        compared++;
        matched += mine[i] != "N";
        // Python's \B never matches an empty text.
        bool pythonApplies = (!p.Caseless || ascii(k.Text)) &&
                             !(k.Text.empty() && p.Ours.find("\\B") != std::string::npos);
        bool pcreApplies = !foldsIntoWord(p, k.Text);
        if ((pcreApplies && mine[i] != theirs[i]) || (pythonApplies && mine[i] != py[i])) {
            mismatches++;
            ADD_FAILURE() << (k.Full ? "full match of " : "search of ") << show(p.Ours) << " in \"" << show(k.Text)
                          << "\" from " << k.Start << ": ours " << mine[i] << ", PCRE2 "
                          << (pcreApplies ? theirs[i] : "n/a") << ", Python " << (pythonApplies ? py[i] : "n/a");
        }
    }
    // The dialect is shared: hardly any pattern is refused; both verdicts occur.
    EXPECT_LT(refused, cases.size() / 100);
    EXPECT_GT(matched, compared / 8);
    EXPECT_LT(matched, compared * 7 / 8);
}

namespace {

/* The package's property ranges and case classes, from the dump. */
struct UnicodeData {
    std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> Ranges;
    std::map<uint32_t, uint32_t> FoldNext;  // next member of each case class

    explicit UnicodeData(const std::string &dump)
    {
        std::istringstream lines(dump);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream in(line);
            std::string name;
            in >> name;
            if (name == "fold") {
                uint32_t point, next;
                in >> std::hex >> point >> next;
                FoldNext[point] = next;
                continue;
            }
            auto &ranges = Ranges[name];
            for (std::string range; in >> range;) {
                size_t dash = range.find('-');
                ranges.push_back({uint32_t(std::stoul(range.substr(0, dash), nullptr, 16)),
                                  uint32_t(std::stoul(range.substr(dash + 1), nullptr, 16))});
            }
        }
    }
    std::set<uint32_t> points(const std::string &property) const
    {
        std::set<uint32_t> out;
        for (const auto &r : Ranges.at(property))
            for (uint32_t c = r.first; c <= r.second; c++)
                out.insert(c);
        return out;
    }
    std::set<uint32_t> caseClass(uint32_t c) const
    {
        std::set<uint32_t> out{c};
        auto it = FoldNext.find(c);
        for (uint32_t m = it == FoldNext.end() ? c : it->second; m != c; m = FoldNext.at(m))
            out.insert(m);
        return out;
    }
};

/* Text of the given code points in UTF-8, each one's offset beside it. */
struct PointText {
    std::string Text;
    std::map<size_t, uint32_t> At;

    template <class Points>
    explicit PointText(const Points &points)
    {
        for (uint32_t c : points) {
            char buf[4];
            size_t n = tuzUtf8Encode(c, buf);
            At[Text.size()] = c;
            Text.append(buf, n);
        }
    }
    /* The code points matched by pattern, each match one whole point. */
    std::set<uint32_t> matched(const std::string &pattern) const
    {
        std::set<uint32_t> out;
        xregex *r = tuzRegexCompile(sv(pattern));
        EXPECT_NE(r, nullptr) << pattern;
        xregexmatcher *m = tuzRegexMatcherCreate(r);
        for (xregexresult rc = tuzRegexMatcherFind(m, sv(Text), 0); rc == XREGEX_MATCH; rc = tuzRegexMatcherNext(m)) {
            xregexcapture c;
            tuzRegexMatcherCapture(m, 0, &c);
            auto it = At.find(c.Span.Begin);
            auto end = std::next(it);
            EXPECT_TRUE(it != At.end() && c.Span.End == (end == At.end() ? Text.size() : end->first))
                << pattern << " matched [" << c.Span.Begin << ", " << c.Span.End << ")";
            if (it != At.end())
                out.insert(it->second);
        }
        tuzRegexMatcherFree(m);
        tuzRegexRelease(r);
        return out;
    }
};

std::string hexPoints(const std::set<uint32_t> &points)
{
    std::ostringstream out;
    out << std::hex << std::uppercase;
    size_t n = 0;
    for (uint32_t c : points)
        if (n++ < 12)
            out << c << ' ';
    if (n > 12)
        out << "... (" << std::dec << n << ")";
    return out.str();
}

/* The points in a but not in b, for a readable failure. */
std::set<uint32_t> minus(const std::set<uint32_t> &a, const std::set<uint32_t> &b)
{
    std::set<uint32_t> out;
    for (uint32_t c : a)
        if (!b.count(c))
            out.insert(c);
    return out;
}

}  // namespace

TEST(RegexMatchPeers, UnicodeClassesAndFoldsEqualTheUnicodeData)
{
    if (!unicode_package::available())
        GTEST_SKIP() << "the npm package @unicode/unicode-15.1.0 cannot be installed here";
    UnicodeData data(unicode_package::dump());
    ASSERT_FALSE(data.FoldNext.empty());

    // Every scalar value once.
    std::vector<uint32_t> all;
    for (uint32_t c = 0; c <= 0x10FFFF; c++)
        if (c < 0xD800 || c > 0xDFFF)
            all.push_back(c);
    PointText every(all);

    struct Class {
        const char *pattern;
        std::vector<const char *> properties;
    } classes[] = {
        {"\\p{Greek}", {"Greek"}},
        {"\\p{Han}", {"Han"}},
        {"\\p{Lu}", {"Lu"}},
        {"\\p{Nd}", {"Nd"}},
        {"[\\p{Greek}\\p{Nd}]", {"Greek", "Nd"}},
    };
    for (const Class &k : classes) {
        std::set<uint32_t> want;
        for (const char *p : k.properties)
            for (uint32_t c : data.points(p))
                want.insert(c);
        std::set<uint32_t> got = every.matched(k.pattern);
        EXPECT_EQ(got.size(), want.size()) << k.pattern;
        EXPECT_TRUE(minus(got, want).empty()) << k.pattern << " also matches " << hexPoints(minus(got, want));
        EXPECT_TRUE(minus(want, got).empty()) << k.pattern << " misses " << hexPoints(minus(want, got));
    }
    // CJK Extension I is new in 15.1.
    std::set<uint32_t> han = every.matched("\\p{Han}");
    EXPECT_TRUE(han.count(0x2EBF0) && han.count(0x2EE5D));

    // Case-insensitive k and s over every scalar: the Kelvin sign and the
    // long s join them.
    EXPECT_EQ(every.matched("(?i)k"), data.caseClass('k'));
    EXPECT_EQ(every.matched("(?i)k"), (std::set<uint32_t>{'K', 'k', 0x212A}));
    EXPECT_EQ(every.matched("(?i)s"), (std::set<uint32_t>{'S', 's', 0x17F}));
    std::set<uint32_t> letters;
    for (uint32_t c = 'a'; c <= 'z'; c++)
        for (uint32_t m : data.caseClass(c))
            letters.insert(m);
    EXPECT_EQ(every.matched("(?i)[a-z]"), letters);

    // Every case class of the data: each member, written as an escape,
    // matches exactly its class among all points that have one.
    std::vector<uint32_t> folding;
    for (const auto &f : data.FoldNext)
        folding.push_back(f.first);
    PointText members(folding);
    std::set<uint32_t> done;
    for (uint32_t c : folding) {
        if (done.count(c))
            continue;
        std::set<uint32_t> want = data.caseClass(c);
        done.insert(want.begin(), want.end());
        char pattern[32];
        snprintf(pattern, sizeof pattern, "(?i)\\x{%X}", c);
        EXPECT_EQ(members.matched(pattern), want) << pattern;
    }
}
