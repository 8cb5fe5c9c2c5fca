// A set of 100 patterns of mixed shapes (literals, classes, alternations,
// caseless words, bounded repetitions; about half of them never match, so
// the scan cannot stop early) over the generated 100 MiB log, one match call
// for the whole text, against RE2::Set with the same patterns.
#include "tuz_bench_main.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <tuz/regex.h>

#include "regex_bench_text.h"

#include <string>
#include <vector>

namespace {

const std::vector<std::string> &patterns()
{
    static const std::vector<std::string> out = [] {
        const char *users[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};
        const char *things[] = {"items", "users", "orders", "carts", "tokens"};
        const char *words[] = {"timeout", "exhausted", "refused", "overflow", "deadlock"};
        std::vector<std::string> p;
        for (int i = 0; i < 100; i++) {
            std::string n = std::to_string(i);
            switch (i % 5) {
            case 0: p.push_back("status=5\\d\\d bytes=" + n + "\\b"); break;
            case 1: p.push_back("\\[worker-" + std::to_string(i % 40) + "\\] (?:GET|PUT|DELETE) /api"); break;
            case 2: p.push_back("user=" + std::string(users[i % 8]) + " ip=10\\." + n + "\\.\\d+\\.\\d+ cache"); break;
            case 3: p.push_back("(?i)" + std::string(words[i % 5]) + "[^\\n]{0,20}" + (i % 2 ? "peer" : "pool")); break;
            default:
                p.push_back("/api/v" + std::to_string(i % 4) + "/" + things[i % 5] + "/" + std::to_string(i * 7919 % 100000) +
                            " ");
            }
        }
        return p;
    }();
    return out;
}

void BM_SetTuz(benchmark::State &state)
{
    const std::string &text = regex_bench::logText();
    std::vector<xstrview> views;
    for (const std::string &p : patterns())
        views.push_back(xstrview{p.data(), p.size()});
    xregexset *set = tuzRegexSetCompile(views.data(), views.size());
    xregexsetmatcher *m = tuzRegexSetMatcherCreate(set);
    size_t hits = 0;
    for (auto _ : state) {
        if (tuzRegexSetMatcherMatch(m, xstrview{text.data(), text.size()}, 0) == XREGEX_ERROR)
            state.SkipWithError("set match failed");
        hits = tuzRegexSetMatcherCount(m);
    }
    state.counters["hits"] = double(hits);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    tuzRegexSetMatcherFree(m);
    tuzRegexSetRelease(set);
}

void BM_SetRe2(benchmark::State &state)
{
    const std::string &text = regex_bench::logText();
    RE2::Options options;
    options.set_max_mem(int64_t(256) << 20);
    RE2::Set set(options, RE2::UNANCHORED);
    for (const std::string &p : patterns())
        set.Add(p, nullptr);
    set.Compile();
    std::vector<int> hits;
    for (auto _ : state) {
        RE2::Set::ErrorInfo error;
        if (!set.Match(text, &hits, &error) && error.kind != RE2::Set::kNoError)
            state.SkipWithError("set match failed");
    }
    state.counters["hits"] = double(hits.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

BENCHMARK(BM_SetTuz)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetRe2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
