// Searching a generated 100 MiB log for every match of a literal, a class,
// an alternation and a case-insensitive pattern, capture-free and with two
// capture groups, against RE2 (FindAndConsume with the same number of
// submatches) and PCRE2 with JIT. The grep tool's shape, one search per line,
// is measured too, against RE2::PartialMatch.
#include "tuz_bench_main.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <tuz/regex.h>

#include "regex_bench_text.h"

#include <random>
#include <string>
#include <vector>

namespace {

const std::vector<re2::StringPiece> &logLines()
{
    static const std::vector<re2::StringPiece> lines = [] {
        std::vector<re2::StringPiece> out;
        const std::string &t = regex_bench::logText();
        for (size_t at = 0; at < t.size();) {
            size_t end = t.find('\n', at);
            out.emplace_back(t.data() + at, end - at);
            at = end + 1;
        }
        return out;
    }();
    return lines;
}

struct Pattern {
    const char *Name;
    const char *Plain;     // capture-free
    const char *Captured;  // the same language with two groups
};

constexpr Pattern kPatterns[] = {
    {"literal", "connection reset", "(connection) (reset)"},
    {"class", "[A-Z][a-z]+Exception", "([A-Z][a-z]+)(Exception)"},
    {"alternation", "ERROR|FATAL|panic", "(ERROR|FATAL)|(panic)"},
    {"caseless", "(?i)timeout", "(?i)(time)(out)"},
};

const char *patternOf(const benchmark::State &state)
{
    const Pattern &p = kPatterns[state.range(0)];
    return state.range(1) ? p.Captured : p.Plain;
}

void label(benchmark::State &state, size_t matches, size_t bytes)
{
    state.SetLabel(std::string(kPatterns[state.range(0)].Name) + (state.range(1) ? "/2 groups" : "/no groups"));
    state.counters["matches"] = double(matches);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

/* Our regex for the benchmark's pattern with one matcher. */
struct Matcher {
    xregex *Regex;
    xregexmatcher *M;

    explicit Matcher(const benchmark::State &state)
    {
        std::string pattern = patternOf(state);
        Regex = tuzRegexCompile(xstrview{pattern.data(), pattern.size()});
        M = tuzRegexMatcherCreate(Regex);
    }
    ~Matcher()
    {
        tuzRegexMatcherFree(M);
        tuzRegexRelease(Regex);
    }
};

void BM_ScanTuz(benchmark::State &state)
{
    const std::string &text = regex_bench::logText();
    Matcher matcher(state);
    xregexmatcher *m = matcher.M;
    size_t matches = 0;
    for (auto _ : state) {
        matches = 0;
        for (xregexresult rc = tuzRegexMatcherFind(m, xstrview{text.data(), text.size()}, 0); rc == XREGEX_MATCH;
             rc = tuzRegexMatcherNext(m))
            matches++;
    }
    label(state, matches, text.size());
}

void BM_ScanRe2(benchmark::State &state)
{
    const std::string &text = regex_bench::logText();
    RE2 re(patternOf(state));
    re2::StringPiece a, b;
    size_t matches = 0;
    for (auto _ : state) {
        matches = 0;
        re2::StringPiece input(text);
        if (state.range(1))
            while (RE2::FindAndConsume(&input, re, &a, &b))
                matches++;
        else
            while (RE2::FindAndConsume(&input, re))
                matches++;
    }
    label(state, matches, text.size());
}

void BM_ScanPcre2Jit(benchmark::State &state)
{
    const std::string &text = regex_bench::logText();
    const char *pattern = patternOf(state);
    int error;
    PCRE2_SIZE offset;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, nullptr);
    size_t matches = 0;
    for (auto _ : state) {
        matches = 0;
        for (PCRE2_SIZE at = 0;
             pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0, md, nullptr) > 0;
             matches++)
            at = pcre2_get_ovector_pointer(md)[1];
    }
    label(state, matches, text.size());
    pcre2_match_data_free(md);
    pcre2_code_free(code);
}

/* The grep tool's shape: one matcher, one search per line. */
void BM_LinesTuz(benchmark::State &state)
{
    const std::vector<re2::StringPiece> &lines = logLines();
    Matcher matcher(state);
    xregexmatcher *m = matcher.M;
    size_t matches = 0;
    for (auto _ : state) {
        matches = 0;
        for (const re2::StringPiece &line : lines)
            matches += tuzRegexMatcherFind(m, xstrview{line.data(), line.size()}, 0) == XREGEX_MATCH;
    }
    label(state, matches, regex_bench::logText().size());
}

void BM_LinesRe2(benchmark::State &state)
{
    const std::vector<re2::StringPiece> &lines = logLines();
    RE2 re(patternOf(state));
    re2::StringPiece a, b;
    size_t matches = 0;
    for (auto _ : state) {
        matches = 0;
        for (const re2::StringPiece &line : lines)
            matches += state.range(1) ? RE2::PartialMatch(line, re, &a, &b) : RE2::PartialMatch(line, re);
    }
    label(state, matches, regex_bench::logText().size());
}

void args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"pattern", "groups"})->Unit(benchmark::kMillisecond);
    for (int64_t p = 0; p < 4; p++)
        for (int64_t g = 0; g < 2; g++)
            b->Args({p, g});
}

BENCHMARK(BM_ScanTuz)->Apply(args);
BENCHMARK(BM_ScanRe2)->Apply(args);
BENCHMARK(BM_ScanPcre2Jit)->Apply(args);
BENCHMARK(BM_LinesTuz)->Apply(args);
BENCHMARK(BM_LinesRe2)->Apply(args);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
