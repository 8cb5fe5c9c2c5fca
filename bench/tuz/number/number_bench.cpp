// Number text speed against the standard library's from_chars/to_chars and
// fast_float: parsing of random doubles in their shortest form and in a
// 17-digit form, shortest writing, and integer parsing and writing.
#include <tuz/number.h>

#include <benchmark/benchmark.h>
#include <fast_float/fast_float.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<double> randomDoubles(size_t n)
{
    std::mt19937_64 rng(1);
    std::vector<double> out;
    while (out.size() < n) {
        uint64_t bits = rng();
        double d;
        memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d))
            out.push_back(d);
    }
    return out;
}

// Uniform in [0, 1): the common JSON case of short exponents.
std::vector<double> unitDoubles(size_t n)
{
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> dist(0.0, 1.0);
    std::vector<double> out(n);
    for (double &d : out)
        d = dist(rng);
    return out;
}

std::vector<std::string> shortestTexts(const std::vector<double> &values)
{
    std::vector<std::string> out;
    for (double d : values) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        out.emplace_back(buf, r.ptr);
    }
    return out;
}

const std::vector<std::string> &texts(int set)
{
    static const std::vector<std::string> random = shortestTexts(randomDoubles(10000));
    static const std::vector<std::string> unit = shortestTexts(unitDoubles(10000));
    return set == 0 ? random : unit;
}

// Runs parse over every text of the set named by the benchmark argument.
template <typename Parse>
void runParse(benchmark::State &state, Parse &&parse)
{
    const auto &in = texts(int(state.range(0)));
    for (auto _ : state) {
        for (const std::string &s : in)
            benchmark::DoNotOptimize(parse(s));
    }
    state.SetItemsProcessed(int64_t(state.iterations() * in.size()));
}

void BM_ParseTuz(benchmark::State &state)
{
    runParse(state, [](const std::string &s) {
        double d = 0;
        tuzNumParse(xstrview{s.data(), s.size()}, 0, &d);
        return d;
    });
}

void BM_ParseFromChars(benchmark::State &state)
{
    runParse(state, [](const std::string &s) {
        double d = 0;
        std::from_chars(s.data(), s.data() + s.size(), d);
        return d;
    });
}

void BM_ParseFastFloat(benchmark::State &state)
{
    runParse(state, [](const std::string &s) {
        double d = 0;
        fast_float::from_chars(s.data(), s.data() + s.size(), d);
        return d;
    });
}

void BM_ParseStrtod(benchmark::State &state)
{
    runParse(state, [](const std::string &s) { return strtod(s.c_str(), nullptr); });
}

const std::vector<double> &writeInput(int set)
{
    static const std::vector<double> random = randomDoubles(10000);
    static const std::vector<double> unit = unitDoubles(10000);
    return set == 0 ? random : unit;
}

void BM_WriteTuz(benchmark::State &state)
{
    const auto &in = writeInput(int(state.range(0)));
    char buf[64];
    for (auto _ : state) {
        for (double d : in) {
            size_t n;
            tuzNumWrite(d, buf, sizeof buf, &n, 0);
            benchmark::DoNotOptimize(buf);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * in.size()));
}

void BM_WriteToChars(benchmark::State &state)
{
    const auto &in = writeInput(int(state.range(0)));
    char buf[64];
    for (auto _ : state) {
        for (double d : in) {
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            benchmark::DoNotOptimize(r.ptr);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * in.size()));
}

void BM_FormatTuz(benchmark::State &state)
{
    const auto &in = writeInput(1);
    char buf[64];
    const xstrview spec = TUZ_STR_LITERAL(".6f");
    for (auto _ : state) {
        for (double d : in) {
            size_t n;
            tuzNumFormatTo(d, spec, buf, sizeof buf, &n);
            benchmark::DoNotOptimize(buf);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * in.size()));
}

void BM_FormatSnprintf(benchmark::State &state)
{
    const auto &in = writeInput(1);
    char buf[64];
    for (auto _ : state) {
        for (double d : in) {
            snprintf(buf, sizeof buf, "%.6f", d);
            benchmark::DoNotOptimize(buf);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * in.size()));
}

const std::vector<std::string> &intTexts()
{
    static const std::vector<std::string> out = [] {
        std::mt19937_64 rng(3);
        std::vector<std::string> v;
        for (int i = 0; i < 10000; ++i)
            v.push_back(std::to_string(int64_t(rng()) >> (rng() % 64)));
        return v;
    }();
    return out;
}

void BM_IntParseTuz(benchmark::State &state)
{
    const auto &in = intTexts();
    for (auto _ : state) {
        for (const std::string &s : in) {
            int64_t v = 0;
            tuzIntParse(xstrview{s.data(), s.size()}, 10, 0, &v);
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * in.size()));
}

void BM_IntParseFromChars(benchmark::State &state)
{
    const auto &in = intTexts();
    for (auto _ : state) {
        for (const std::string &s : in) {
            int64_t v = 0;
            std::from_chars(s.data(), s.data() + s.size(), v);
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * in.size()));
}

const std::vector<int64_t> &intValues()
{
    static const std::vector<int64_t> out = [] {
        std::mt19937_64 rng(4);
        std::vector<int64_t> v(10000);
        for (int64_t &x : v)
            x = int64_t(rng()) >> (rng() % 64);
        return v;
    }();
    return out;
}

template <typename Write>
void runIntWrite(benchmark::State &state, Write &&write)
{
    const auto &in = intValues();
    char buf[32];
    for (auto _ : state) {
        for (int64_t v : in) {
            write(v, buf);
            benchmark::DoNotOptimize(buf);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * in.size()));
}

void BM_IntWriteTuz(benchmark::State &state)
{
    runIntWrite(state, [](int64_t v, char (&buf)[32]) {
        size_t n;
        tuzIntWrite(v, 10, buf, sizeof buf, &n, 0);
    });
}

void BM_IntWriteToChars(benchmark::State &state)
{
    runIntWrite(state, [](int64_t v, char (&buf)[32]) { std::to_chars(buf, buf + sizeof buf, v); });
}

// Argument 0: random bit patterns (all exponents); 1: uniform in [0, 1).
BENCHMARK(BM_ParseTuz)->Arg(0)->Arg(1);
BENCHMARK(BM_ParseFromChars)->Arg(0)->Arg(1);
BENCHMARK(BM_ParseFastFloat)->Arg(0)->Arg(1);
BENCHMARK(BM_ParseStrtod)->Arg(0)->Arg(1);
BENCHMARK(BM_WriteTuz)->Arg(0)->Arg(1);
BENCHMARK(BM_WriteToChars)->Arg(0)->Arg(1);
BENCHMARK(BM_FormatTuz);
BENCHMARK(BM_FormatSnprintf);
BENCHMARK(BM_IntParseTuz);
BENCHMARK(BM_IntParseFromChars);
BENCHMARK(BM_IntWriteTuz);
BENCHMARK(BM_IntWriteToChars);

}  // namespace

BENCHMARK_MAIN();
