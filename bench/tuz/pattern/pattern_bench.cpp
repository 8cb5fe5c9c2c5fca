// Route matching over 100 and 10,000 generated routes (literals, captures,
// prefix-suffix captures such as img{n}.png, tails) against PCRE2 with JIT
// on an anchored alternation of the same routes with named groups, ordered
// by our specificity so both pick the same route (10,000 routes need 40
// alternations of 250: PCRE2 refuses one). Lookup, match with captures,
// compile time and block size.
#include "tuz_bench_main.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <tuz/pattern.h>

#include "pattern/pattern_internal.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

struct Route {
    std::string pattern;  // our syntax
    std::string regex;    // one alternative, named groups r<i>_<k>
    std::string path;     // a text it matches
};

std::vector<Route> makeRoutes(size_t n)
{
    std::mt19937 rng{uint32_t(n)};
    static const char *const kWords[] = {"api", "v1", "v2", "users", "posts", "comments", "files", "static",
                                         "admin", "orders", "items", "search", "auth", "login", "docs", "teams"};
    auto word = [&] {
        return rng() % 3 ? std::string(kWords[rng() % 16]) : "s" + std::to_string(rng() % (n / 4 + 4));
    };
    std::vector<Route> routes;
    std::set<std::string> seen;
    while (routes.size() < n) {
        Route r;
        size_t fields = 2 + rng() % 4, capture = 0;
        std::string shape;
        for (size_t f = 0; f < fields; f++) {
            std::string group = "r" + std::to_string(routes.size()) + "_" + std::to_string(capture);
            unsigned roll = unsigned(rng() % 100);
            r.pattern += "/", r.regex += "/", r.path += "/", shape += "/";
            if (f == 0 || roll < 55) {
                std::string w = word();
                r.pattern += w, r.regex += w, r.path += w, shape += w;
            } else if (roll < 80) {
                r.pattern += "{c" + std::to_string(capture++) + "}";
                r.regex += "(?<" + group + ">[^/]+)";
                r.path += std::to_string(rng() % 100000);
                shape += "{}";
            } else if (roll < 93 || f + 1 < fields) {
                std::string prefix = rng() % 2 ? "img" : "v", suffix = rng() % 2 ? ".png" : ".json";
                r.pattern += prefix + "{c" + std::to_string(capture++) + "}" + suffix;
                r.regex += prefix + "(?<" + group + ">[^/]+)" + "\\" + suffix;
                r.path += prefix + std::to_string(rng() % 1000) + suffix;
                shape += prefix + "{}" + suffix;
            } else {
                r.pattern += "{*c" + std::to_string(capture++) + "}";
                r.regex += "(?<" + group + ">.*)";
                r.path += "a/b/c.txt";
                shape += "{*}";
            }
        }
        if (seen.insert(shape).second)
            routes.push_back(r);
    }
    return routes;
}

/* One anchored alternation; PCRE2 (link size 2) refuses patterns past 64 KiB
 * and its JIT runs out near 1,000 alternatives, so larger route sets are
 * split into alternations of kChunk routes tried in turn. */
constexpr size_t kChunk = 250;

struct Alternation {
    pcre2_code *Code = nullptr;
    pcre2_match_data *Data = nullptr;
};

Alternation compileAlternation(const std::vector<const Route *> &routes, size_t from, size_t to)
{
    std::string text = "^(?:";
    for (size_t k = from; k < to; k++)
        text += (k > from ? "|" : "") + routes[k]->regex;
    text += ")$";
    int error;
    PCRE2_SIZE offset;
    Alternation a;
    a.Code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, &error, &offset, nullptr);
    if (a.Code && pcre2_jit_compile(a.Code, PCRE2_JIT_COMPLETE) != 0) {
        pcre2_code_free(a.Code);
        a.Code = nullptr;
    }
    if (a.Code)
        a.Data = pcre2_match_data_create_from_pattern(a.Code, nullptr);
    return a;
}

/* The routes in our rank order: PCRE2's first match is then our winner. */
std::vector<const Route *> rankOrder(const std::vector<Route> &routes, const xpattern *matcher)
{
    const auto *rows = tuz::pattern::table<tuz::pattern::Row>(matcher, tuz::pattern::kRows);
    std::vector<const Route *> order(routes.size());
    for (size_t i = 0; i < routes.size(); i++)
        order[rows[i].Rank] = &routes[i];
    return order;
}

struct Fixture {
    std::vector<Route> routes;
    xpattern *matcher = nullptr;
    std::vector<Alternation> alternations;
    bool compiled = false;

    explicit Fixture(size_t n) : routes(makeRoutes(n))
    {
        std::vector<xpatternspec> specs;
        for (const Route &r : routes)
            specs.push_back(xpatternspec{xstrview{r.pattern.data(), r.pattern.size()}, nullptr, 0, 0});
        matcher = tuzPatternCompileMany(specs.data(), specs.size());
        if (!matcher)
            return;
        std::vector<const Route *> order = rankOrder(routes, matcher);
        compiled = true;
        for (size_t from = 0; from < order.size(); from += kChunk) {
            alternations.push_back(compileAlternation(order, from, std::min(order.size(), from + kChunk)));
            compiled = compiled && alternations.back().Code;
        }
    }
    ~Fixture()
    {
        tuzPatternRelease(matcher);
        for (Alternation &a : alternations) {
            pcre2_match_data_free(a.Data);
            pcre2_code_free(a.Code);
        }
    }
    bool pcreMatch(const std::string &path)
    {
        for (Alternation &a : alternations) {
            if (pcre2_jit_match(a.Code, reinterpret_cast<PCRE2_SPTR>(path.data()), path.size(), 0, 0, a.Data,
                                nullptr) > 0)
                return true;
        }
        return false;
    }
};

Fixture &fixture(size_t n)
{
    static std::map<size_t, Fixture *> all;
    Fixture *&f = all[n];
    if (!f)
        f = new Fixture(n);
    return *f;
}

bool ready(benchmark::State &state, Fixture &f)
{
    if (!f.compiled) {
        state.SkipWithError("compile failed");
        return false;
    }
    // Both sides must agree before either is timed.
    xstrview caps[16];
    xpatternmatch match;
    for (const Route &r : f.routes) {
        bool ours = tuzPatternMatch(f.matcher, xstrview{r.path.data(), r.path.size()}, caps, 16, &match) == XPATTERN_MATCH;
        if (ours != f.pcreMatch(r.path)) {
            state.SkipWithError(("peers disagree on " + r.path).c_str());
            return false;
        }
    }
    return true;
}

void BM_TuzLookup(benchmark::State &state)
{
    Fixture &f = fixture(size_t(state.range(0)));
    if (!ready(state, f))
        return;
    xpatternmatch match;
    for (auto _ : state) {
        for (const Route &r : f.routes)
            benchmark::DoNotOptimize(tuzPatternLookup(f.matcher, xstrview{r.path.data(), r.path.size()}, &match));
    }
    state.SetItemsProcessed(int64_t(state.iterations() * f.routes.size()));
}
BENCHMARK(BM_TuzLookup)->Arg(100)->Arg(10000);

void BM_TuzMatch(benchmark::State &state)
{
    Fixture &f = fixture(size_t(state.range(0)));
    if (!ready(state, f))
        return;
    xpatternmatch match;
    xstrview caps[16];
    for (auto _ : state) {
        for (const Route &r : f.routes)
            benchmark::DoNotOptimize(
                tuzPatternMatch(f.matcher, xstrview{r.path.data(), r.path.size()}, caps, 16, &match));
    }
    state.SetItemsProcessed(int64_t(state.iterations() * f.routes.size()));
}
BENCHMARK(BM_TuzMatch)->Arg(100)->Arg(10000);

void BM_Pcre2JitMatch(benchmark::State &state)
{
    Fixture &f = fixture(size_t(state.range(0)));
    if (!ready(state, f))
        return;
    for (auto _ : state) {
        for (const Route &r : f.routes)
            benchmark::DoNotOptimize(f.pcreMatch(r.path));
    }
    state.SetItemsProcessed(int64_t(state.iterations() * f.routes.size()));
}
BENCHMARK(BM_Pcre2JitMatch)->Arg(100)->Arg(10000);

void BM_TuzCompile(benchmark::State &state)
{
    Fixture &f = fixture(size_t(state.range(0)));
    std::vector<xpatternspec> specs;
    for (const Route &r : f.routes)
        specs.push_back(xpatternspec{xstrview{r.pattern.data(), r.pattern.size()}, nullptr, 0, 0});
    size_t bytes = 0, states = 0;
    for (auto _ : state) {
        xpattern *m = tuzPatternCompileMany(specs.data(), specs.size());
        if (!m) {
            state.SkipWithError("compile failed");
            return;
        }
        bytes = tuzPatternCompiledBytes(m);
        states = m->StateCount + m->AutomatonStateCount;
        tuzPatternRelease(m);
    }
    state.counters["block_bytes"] = double(bytes);
    state.counters["states"] = double(states);
}
BENCHMARK(BM_TuzCompile)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_Pcre2JitCompile(benchmark::State &state)
{
    Fixture &f = fixture(size_t(state.range(0)));
    if (!f.matcher)
        return;
    std::vector<const Route *> order = rankOrder(f.routes, f.matcher);
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (size_t from = 0; from < order.size(); from += kChunk) {
            Alternation a = compileAlternation(order, from, std::min(order.size(), from + kChunk));
            if (!a.Code) {
                state.SkipWithError("compile failed");
                return;
            }
            size_t size = 0, jit = 0;
            pcre2_pattern_info(a.Code, PCRE2_INFO_SIZE, &size);
            pcre2_pattern_info(a.Code, PCRE2_INFO_JITSIZE, &jit);
            bytes += size + jit;
            pcre2_match_data_free(a.Data);
            pcre2_code_free(a.Code);
        }
    }
    state.counters["code_bytes"] = double(bytes);
    state.counters["alternations"] = double((order.size() + kChunk - 1) / kChunk);
}
BENCHMARK(BM_Pcre2JitCompile)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
