// Replacing every match of class patterns in the generated 100 MiB log,
// against RE2::GlobalReplace with the same rewrite, each into a fresh
// output; and splitting the log into one string list, and walking it with a
// splitter, recorded on their own.
#include "tuz_bench_main.h"

#include <re2/re2.h>

#include <tuz/memory.h>
#include <tuz/regex.h>

#include "regex_bench_text.h"

#include <string>

namespace {

struct Replacement {
    const char *Name;
    const char *Pattern;
    const char *Ours;  // our template
    const char *Re2;   // RE2's rewrite
};

constexpr Replacement kReplacements[] = {
    {"digits", "[0-9]+", "#", "#"},                   // about 20 matches a line
    {"levels", "[A-Z]{4,5}\\b", "<$0>", "<\\0>"},     // one a line
    {"pairs", "([a-z_]+)=([0-9]+)", "$2:$1", "\\2:\\1"},  // captures, four a line
    {"pairs, groups unused", "([a-z_]+)=([0-9]+)", "#", "#"},
};

void label(benchmark::State &state, size_t count, size_t outputBytes)
{
    state.SetLabel(kReplacements[state.range(0)].Name);
    state.counters["replaced"] = double(count);
    state.counters["output_MiB"] = double(outputBytes) / (1 << 20);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(regex_bench::logText().size()));
}

void BM_ReplaceTuz(benchmark::State &state)
{
    const std::string &text = regex_bench::logText();
    const Replacement &r = kReplacements[state.range(0)];
    xregex *regex = tuzRegexCompile(tuzStrView(r.Pattern));
    size_t count = 0, bytes = 0;
    for (auto _ : state) {
        xstrbuf out{};
        if (!tuzRegexReplaceTo(regex, xstrview{text.data(), text.size()}, tuzStrView(r.Ours), SIZE_MAX, &out,
                               &count))
            state.SkipWithError("replacement failed");
        bytes = out.Size;
        tuzStrBufFree(&out);
    }
    label(state, count, bytes);
    tuzRegexRelease(regex);
}

void BM_ReplaceRe2(benchmark::State &state)
{
    const std::string &text = regex_bench::logText();
    const Replacement &r = kReplacements[state.range(0)];
    RE2 re(r.Pattern);
    size_t count = 0, bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string copy = text;
        state.ResumeTiming();
        count = size_t(RE2::GlobalReplace(&copy, re, r.Re2));
        bytes = copy.size();
    }
    label(state, count, bytes);
}

void BM_SplitListTuz(benchmark::State &state)
{
    const std::string &text = regex_bench::logText();
    xregex *regex = tuzRegexCompile(TUZ_STR_LITERAL("[ =]+"));
    size_t fields = 0;
    for (auto _ : state) {
        xstrlist *list = tuzRegexSplit(regex, xstrview{text.data(), text.size()});
        fields = list ? list->Count : 0;
        tuzStrListFree(list);
    }
    state.counters["fields"] = double(fields);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    tuzRegexRelease(regex);
}

void BM_SplitterTuz(benchmark::State &state)
{
    const std::string &text = regex_bench::logText();
    xregex *regex = tuzRegexCompile(TUZ_STR_LITERAL("[ =]+"));
    xregexsplitconfig config;
    tuzRegexSplitConfigInit(&config);
    size_t fields = 0;
    for (auto _ : state) {
        xregexsplitter *s = tuzRegexSplitterCreate(regex, xstrview{text.data(), text.size()}, &config);
        xregexsplitpart part;
        fields = 0;
        while (tuzRegexSplitterNext(s, &part) == XREGEX_MATCH)
            fields++;
        tuzRegexSplitterFree(s);
    }
    state.counters["fields"] = double(fields);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    tuzRegexRelease(regex);
}

void args(benchmark::internal::Benchmark *b)
{
    b->ArgName("pattern")->Unit(benchmark::kMillisecond);
    for (int64_t p = 0; p < 4; p++)
        b->Arg(p);
}

BENCHMARK(BM_ReplaceTuz)->Apply(args);
BENCHMARK(BM_ReplaceRe2)->Apply(args);
BENCHMARK(BM_SplitListTuz)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitterTuz)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
