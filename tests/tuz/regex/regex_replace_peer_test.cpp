// Replacement and splitting against Python's re.subn and re.split (with
// re.ASCII) on generated patterns, texts and templates of the shared dialect
// (regex_generator.h). Templates are translated: $N and ${name} become
// \g<N> and \g<name>, $$ a dollar sign, and a literal backslash is doubled.
// Python's split returns each separator's groups after its field (None for
// a group without part), which is our splitter with XREGEX_SPLIT_CAPTURES.
// After an empty match at p both move on, but Python first tries for a
// non-empty match at p itself ((?:\b|x) in "x" matches [0,0) and then [0,1)
// there, [1,1) here): where Python's matches show that, the case is left out.
#include <tuz/memory.h>
#include <tuz/regex.h>

#include "regex_generator.h"
#include "regex_test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace regex_test;

/* A replacement template in both spellings. */
struct Template {
    std::string Ours, Python;
};

Template makeTemplate(std::mt19937 &rng, const xregex *r)
{
    size_t groups = tuzRegexCaptureCount(r);
    std::vector<std::string> names;
    for (size_t i = 1; i < groups; i++) {
        xstrview name;
        tuzRegexCaptureName(r, i, &name);
        if (name.Size)
            names.emplace_back(name.Data, name.Size);
    }
    static const char *literals[] = {"a", "-", "\\", "<", ">", "{", "}", "g", "0", "7", " ", "\xC3\xA9", "\\1"};
    Template t;
    bool afterNumber = false;
    for (int n = int(rng() % 6); n > 0; n--) {
        switch (rng() % 5) {
        case 0:
        case 1: {
            std::string lit = literals[rng() % 13];
            if (afterNumber && lit[0] >= '0' && lit[0] <= '9')
                lit = "_" + lit;  // else it would extend the number
            t.Ours += lit;
            for (char c : lit)
                t.Python += c == '\\' ? std::string("\\\\") : std::string(1, c);
            afterNumber = false;
            continue;
        }
        case 2:
            t.Ours += "$$";
            t.Python += "$";
            break;
        case 3:
            if (!names.empty()) {
                const std::string &name = names[rng() % names.size()];
                t.Ours += "${" + name + "}";
                t.Python += "\\g<" + name + ">";
                break;
            }
            [[fallthrough]];
        default: {
            std::string number = std::to_string(rng() % groups);
            t.Ours += "$" + number;
            t.Python += "\\g<" + number + ">";
            afterNumber = true;
            continue;
        }
        }
        afterNumber = false;
    }
    return t;
}

struct Case {
    size_t PatternIndex;
    std::string Text;
    Template Replacement;
    size_t Limit;  // 0: all, as Python's count and maxsplit
};

/* "count hex" of a replacement, or the split's parts as hex (N for None). */
std::vector<std::string> ours(const std::vector<xregex *> &compiled, const std::vector<Case> &cases)
{
    std::vector<std::string> out;
    for (const Case &k : cases) {
        xregex *r = compiled[k.PatternIndex];
        size_t limit = k.Limit ? k.Limit : SIZE_MAX;
        xstrbuf b{};
        size_t count = 0;
        bool ok = tuzRegexReplaceTo(r, sv(k.Text), sv(k.Replacement.Ours), limit, &b, &count);
        out.push_back(ok ? std::to_string(count) + " " + hex(b.Data ? std::string(b.Data, b.Size) : "")
                         : std::string("error ") + tuzErrorMessage(tuzGetError()));
        tuzClearError();
        tuzStrBufFree(&b);

        xregexsplitconfig config;
        tuzRegexSplitConfigInit(&config);
        config.Limit = limit;
        config.Flags = XREGEX_SPLIT_CAPTURES;
        xregexsplitter *s = tuzRegexSplitterCreate(r, sv(k.Text), &config);
        std::string parts;
        xregexsplitpart part;
        xregexresult rc;
        while ((rc = tuzRegexSplitterNext(s, &part)) == XREGEX_MATCH)
            parts += (parts.empty() ? "" : " ") +
                     (part.Matched ? hex(std::string(part.Text.Data, part.Text.Size)) : std::string("N"));
        out.push_back(rc == XREGEX_NONE ? parts : "error");
        tuzRegexSplitterFree(s);
    }
    return out;
}

std::vector<std::string> python(const std::vector<Pattern> &patterns, const std::vector<Case> &cases)
{
    std::ostringstream input;
    for (const Case &k : cases)
        input << hex(patterns[k.PatternIndex].Python) << '\t' << hex(k.Text) << '\t' << hex(k.Replacement.Python)
              << '\t' << k.Limit << '\n';
    std::string script = R"(import re, sys, warnings
warnings.simplefilter('ignore')
h = lambda s: '-' + s.encode().hex()
compiled = {}
out = []
for line in open(sys.argv[1]):
    pattern, text, repl, limit = line.rstrip('\n').split('\t')
    pattern, text, repl = (bytes.fromhex(x[1:]).decode() for x in (pattern, text, repl))
    if pattern not in compiled:
        try:
            compiled[pattern] = re.compile(pattern, re.ASCII)
        except re.error:
            compiled[pattern] = None
    r = compiled[pattern]
    if r is None:
        out += ['E', 'E']
        continue
    ms = list(r.finditer(text))
    if any(a.start() == a.end() == b.start() for a, b in zip(ms, ms[1:])):
        out += ['D', 'D']
        continue
    result, count = r.subn(repl, text, int(limit))
    out.append('%d %s' % (count, h(result)))
    out.append(' '.join('N' if p is None else h(p) for p in r.split(text, int(limit))))
sys.stdout.write('\n'.join(out) + '\n')
)";
    return runPython(script, input.str());
}

}  // namespace

TEST(RegexReplacePeers, ReplaceAndSplitAgreeWithPython)
{
    Generator gen(122);
    std::mt19937 rng(9);
    std::vector<Pattern> patterns;
    std::vector<xregex *> compiled;
    std::vector<Case> cases;
    for (size_t n = peerCount(3000); patterns.size() < n;) {
        Pattern p = gen.next();
        xregex *r = tuzRegexCompile(sv(p.Ours));
        tuzClearError();
        // Python's \B never matches an empty text, and re.ASCII folds ASCII
        // letters only: those cases are left out.
        bool noEmpty = p.Ours.find("\\B") != std::string::npos;
        if (!r)
            continue;
        patterns.push_back(p);
        compiled.push_back(r);
        TextMaker texts(p);
        for (int t = 0; t < 3; t++) {
            std::vector<size_t> bounds;
            std::string text = texts.next(rng, &bounds);
            if ((p.Caseless && !ascii(text)) || (noEmpty && text.empty()))
                continue;
            static const size_t limits[] = {0, 0, 0, 1, 2, 3};
            cases.push_back(Case{patterns.size() - 1, text, makeTemplate(rng, r), limits[rng() % 6]});
        }
    }
    std::vector<std::string> mine = ours(compiled, cases), py = python(patterns, cases);
    ASSERT_EQ(py.size(), mine.size());
    size_t mismatches = 0, replaced = 0, refused = 0, differ = 0;
    for (size_t i = 0; i < mine.size() && mismatches < 20; i++) {
        const Case &k = cases[i / 2];
        if (py[i] == "E" || py[i] == "D") {
            refused += py[i] == "E";
            differ += py[i] == "D";
            continue;
        }
        replaced += i % 2 == 0 && mine[i][0] != '0';
        if (mine[i] != py[i]) {
            mismatches++;
            ADD_FAILURE() << (i % 2 ? "split by " : "replace of ") << show(patterns[k.PatternIndex].Ours) << " in \""
                          << show(k.Text) << "\" with \"" << show(k.Replacement.Ours) << "\" limit " << k.Limit
                          << ":\n  ours   " << mine[i] << "\n  Python " << py[i];
        }
    }
    // Python refuses hardly any pattern, the stepping rules seldom part and
    // both outcomes are common.
    EXPECT_LT(refused, mine.size() / 100);
    EXPECT_LT(differ, mine.size() / 10);
    EXPECT_GT(replaced, cases.size() / 4);
    EXPECT_LT(replaced, cases.size() * 15 / 16);
    for (xregex *r : compiled)
        tuzRegexRelease(r);
}
