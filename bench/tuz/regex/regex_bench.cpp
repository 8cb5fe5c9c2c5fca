// Compile rate of 1,000 generated patterns (literals, classes with \p{L} and
// case-folded ranges, alternations, counted repetitions) against RE2, which
// builds its reverse program only on demand: measured both as constructed
// and with the reverse program forced, since ours always holds both. The
// program sizes of three classic classes are reported as counters.
#include "tuz_bench_main.h"

#include <re2/re2.h>

#include <tuz/regex.h>

#include "regex/regex_internal.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::string> makePatterns()
{
    std::mt19937 rng(53);
    auto word = [&] {
        std::string w;
        for (int n = 3 + int(rng() % 8); n > 0; n--)
            w += char('a' + rng() % 26);
        return w;
    };
    const char *classes[] = {"\\p{L}+", "(?i)[a-m]+", "[a-z0-9_]+", "\\w+", "\\d{2,4}", "[^\\n]{3}",
                             "(?i)[\\x{100}-\\x{24F}]", "\\s*", "[A-F0-9]{8}", "\\p{Greek}{2}"};
    std::vector<std::string> out;
    for (int i = 0; i < 1000; i++) {
        std::string p;
        for (int k = 1 + int(rng() % 4); k > 0; k--) {
            switch (rng() % 4) {
            case 0: p += word(); break;
            case 1: p += classes[rng() % 10]; break;
            case 2: p += "(" + word() + "|" + word() + "|" + word() + ")"; break;
            case 3: p += "[a-" + std::string(1, char('c' + rng() % 20)) + "]{" + std::to_string(1 + rng() % 4) + "," + std::to_string(5 + rng() % 6) + "}"; break;
            }
        }
        out.push_back(p);
    }
    return out;
}

const std::vector<std::string> &patterns()
{
    static const std::vector<std::string> all = makePatterns();
    return all;
}

void BM_CompileTuz(benchmark::State &state)
{
    for (auto _ : state) {
        for (const std::string &p : patterns()) {
            xregex *r = tuzRegexCompile(xstrview{p.data(), p.size()});
            if (!r)
                state.SkipWithError("compile failed");
            tuzRegexRelease(r);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_CompileTuz)->Unit(benchmark::kMillisecond);

void BM_CompileRe2(benchmark::State &state)
{
    bool reverse = state.range(0);
    for (auto _ : state) {
        for (const std::string &p : patterns()) {
            RE2 re(p, RE2::Quiet);
            if (!re.ok())
                state.SkipWithError("compile failed");
            if (reverse)
                benchmark::DoNotOptimize(re.ReverseProgramSize());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_CompileRe2)->Arg(0)->Arg(1)->ArgName("reverse")->Unit(benchmark::kMillisecond);

void BM_ProgramSizes(benchmark::State &state)
{
    static const char *const kPatterns[] = {"\\p{L}", "(?i)\\w{20}", "[^\\n]{100}"};
    const char *pattern = kPatterns[state.range(0)];
    uint32_t ours = 0;
    for (auto _ : state) {
        tuz::regex::CompileError error;
        tuz::regex::Program *p = nullptr;
        tuz::regex::Allocator heap{[](void *, void *old, size_t, size_t size) -> void * {
                                       if (size == 0) {
                                           free(old);
                                           return nullptr;
                                       }
                                       return realloc(old, size);
                                   },
                                   nullptr};
        if (tuz::regex::compile(pattern, strlen(pattern), 0, heap, &p, &error) != 0) {
            state.SkipWithError("compile failed");
            break;
        }
        ours = uint32_t(p->Code.Size);
        tuz::regex::programFree(p);
    }
    RE2 re(pattern);
    state.SetLabel(pattern);
    state.counters["tuz_insts"] = ours;
    state.counters["re2_insts"] = re.ProgramSize() + re.ReverseProgramSize();
}
BENCHMARK(BM_ProgramSizes)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
