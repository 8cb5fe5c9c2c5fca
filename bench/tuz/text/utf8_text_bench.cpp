// Scalar set filtering over 16 MiB of mixed text against python3's
// str.translate deleting the same scalars (timed by python on the already
// decoded string), and the banded edit distance of two 100,000-scalar texts
// with limit 8 against the unlimited distance of the same texts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <tuz/charset.h>
#include <tuz/memory.h>

namespace {

const char *const kAscii = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ.,;0123456789";
const std::vector<std::string> kWide = {
    "\xC3\xA9", "\xC3\xB1", "\xC3\x9F", "\xC5\x93", "\xC4\xB1", "\xD0\xB6", "\xCE\xBB",      // Latin, Cyrillic, Greek
    "\xE4\xB8\xAD", "\xE6\x96\x87", "\xE5\xAD\x97", "\xE3\x81\x8B", "\xED\x95\x9C",          // CJK, kana, hangul
    "\xF0\x9F\x98\x80", "\xF0\x9F\x8E\x89", "\xF0\x9F\x91\x8D", "\xF0\x9F\x8F\xBD",          // emoji
    "\xCC\x81", "\xCC\x88", "\xCC\xA3", "\xE2\x83\x9D", "\xEF\xB8\x8F", "\xC3\xA8", "\xC3\xA0",  // marks, more Latin
};

/* 16 MiB: about 70% ASCII scalars, the rest spread over kWide. */
const std::string &mixedText()
{
    static const std::string text = [] {
        std::mt19937 rng(45);
        std::string s;
        size_t ascii = std::char_traits<char>::length(kAscii);
        while (s.size() < (16u << 20) - 4) {
            if (rng() % 10 < 7)
                s += kAscii[rng() % ascii];
            else
                s += kWide[rng() % kWide.size()];
        }
        return s;
    }();
    return text;
}

/* 40 scalars, 20 of them ASCII and 20 not. */
const std::string &filterSet()
{
    static const std::string set = [] {
        std::string s = "aeiouAEIOU .,;02468x";
        for (size_t i = 0; i < 20; i++)
            s += kWide[i];
        return s;
    }();
    return set;
}

size_t scalars(const std::string &s) { return tuzUtf8Count({s.data(), s.size()}); }

void BM_Utf8Filter(benchmark::State &state)
{
    const std::string &text = mixedText(), &set = filterSet();
    for (auto _ : state) {
        char *out = tuzUtf8Filter({text.data(), text.size()}, {set.data(), set.size()});
        benchmark::DoNotOptimize(out);
        tuzFree(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * scalars(text)));
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8Filter)->Unit(benchmark::kMillisecond);

/* Seconds of each of python's translate runs over the same text and set. */
std::vector<double> pythonTranslateTimes(int runs)
{
    const std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    const std::string textPath = dir + "/tuz_utf8_filter_text.bin", setPath = dir + "/tuz_utf8_filter_set.bin";
    std::ofstream(textPath, std::ios::binary) << mixedText();
    std::ofstream(setPath, std::ios::binary) << filterSet();
    std::string cmd = "python3 -c '\n"
                      "import sys, time\n"
                      "text = open(sys.argv[1], \"rb\").read().decode(\"utf-8\")\n"
                      "table = {ord(c): None for c in open(sys.argv[2], \"rb\").read().decode(\"utf-8\")}\n"
                      "for _ in range(int(sys.argv[3])):\n"
                      "    t = time.perf_counter(); text.translate(table); print(time.perf_counter() - t)\n"
                      "' " + textPath + " " + setPath + " " + std::to_string(runs);
    std::vector<double> times;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return times;
    for (double t; std::fscanf(p, "%lf", &t) == 1;)
        times.push_back(t);
    pclose(p);
    std::remove(textPath.c_str());
    std::remove(setPath.c_str());
    return times;
}

void BM_PythonTranslate(benchmark::State &state)
{
    const std::vector<double> times = pythonTranslateTimes(int(state.max_iterations));
    if (times.size() != size_t(state.max_iterations)) {
        state.SkipWithError("python3 did not run");
        return;
    }
    size_t k = 0;
    for (auto _ : state)
        state.SetIterationTime(times[k++]);
    state.SetItemsProcessed(int64_t(state.iterations() * scalars(mixedText())));
    state.SetBytesProcessed(int64_t(state.iterations() * mixedText().size()));
}
BENCHMARK(BM_PythonTranslate)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

/* Two 100,000-scalar texts five edits apart, so the band runs to the end. */
const std::pair<std::string, std::string> &distancePair()
{
    static const std::pair<std::string, std::string> pair = [] {
        std::mt19937 rng(8);
        std::vector<std::string> left;
        size_t ascii = std::char_traits<char>::length(kAscii);
        for (int i = 0; i < 100000; i++)
            left.push_back(rng() % 4 ? std::string(1, kAscii[rng() % ascii]) : kWide[rng() % kWide.size()]);
        std::vector<std::string> right = left;
        right[100].assign(1, '#');
        right[20000] = kWide[0];
        right.erase(right.begin() + 50000);
        right.insert(right.begin() + 70000, std::string(1, '!'));
        right[99990].assign(1, '?');
        std::string a, b;
        for (const auto &s : left)
            a += s;
        for (const auto &s : right)
            b += s;
        return std::make_pair(a, b);
    }();
    return pair;
}

void distanceBench(benchmark::State &state, size_t limit)
{
    const auto &[a, b] = distancePair();
    size_t d = 0;
    for (auto _ : state) {
        d = tuzUtf8Distance({a.data(), a.size()}, {b.data(), b.size()}, limit);
        benchmark::DoNotOptimize(d);
    }
    state.counters["distance"] = double(d);
}

void BM_Utf8DistanceLimit8(benchmark::State &state) { distanceBench(state, 8); }
void BM_Utf8DistanceUnlimited(benchmark::State &state) { distanceBench(state, SIZE_MAX); }
BENCHMARK(BM_Utf8DistanceLimit8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8DistanceUnlimited)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
