// JSON against RapidJSON's DOM (Debian rapidjson-dev) on one generated
// document of about 50 MiB: nested objects and arrays, strings with escapes
// and non-ASCII text, integers and doubles. Parsing to values (RapidJSON
// both with its default and with its full-precision number parsing, ours
// being always correctly rounded), writing the tree back, the lossless scan
// and decoded events without values against RapidJSON's SAX reader (what
// building the tree adds on top: shells, containers and their allocations),
// and JSON Lines records.
// The heap's debug tracking is off; teardown is outside the timed region.
// Both parse rows start with one untimed parse: a run slower than the
// minimum time is reported from its first iteration alone, which would
// otherwise time the process's first touch of fresh pages on one side and
// the warm heap on the other.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <tuz/json.h>
#include <tuz/jsonl.h>
#include <tuz/memory.h>

#include <cstdio>
#include <random>
#include <string>

#include "tuz/json/json_document.h"
#include "tuz_bench_main.h"

namespace {

using bench::appendRecord;
using bench::document;

const std::string &lines()
{
    static const std::string text = [] {
        std::mt19937_64 rng(7);
        std::string out;
        for (uint64_t id = 0; out.size() < (8u << 20); id++) {
            appendRecord(out, rng, id);
            out += '\n';
        }
        return out;
    }();
    return text;
}

xjsonreadconfig readConfig()
{
    xjsonreadconfig c;
    tuzJsonReadConfigInit(&c);
    c.MaxInputBytes = 256u << 20;
    c.MaxValues = SIZE_MAX;
    c.MaxContainerItems = SIZE_MAX;
    return c;
}

xstrview docView() { return xstrview{document().data(), document().size()}; }

void setBytes(benchmark::State &state, size_t size) { state.SetBytesProcessed(int64_t(state.iterations() * size)); }

void BM_TuzParse(benchmark::State &state)
{
    const xjsonreadconfig c = readConfig();
    tuzValueRelease(tuzJsonRead(docView(), &c));
    for (auto _ : state) {
        xvalue *v = tuzJsonRead(docView(), &c);
        if (!v) {
            state.SkipWithError(tuzErrorMessage(tuzGetError()));
            break;
        }
        state.PauseTiming();
        tuzValueRelease(v);
        state.ResumeTiming();
    }
    setBytes(state, document().size());
}

template <unsigned kFlags>
void BM_RapidParse(benchmark::State &state)
{
    {
        rapidjson::Document warm;
        warm.Parse<kFlags>(document().data(), document().size());
    }
    for (auto _ : state) {
        auto *d = new rapidjson::Document;
        d->Parse<kFlags>(document().data(), document().size());
        if (d->HasParseError())
            state.SkipWithError("RapidJSON parse error");
        state.PauseTiming();
        delete d;
        state.ResumeTiming();
    }
    setBytes(state, document().size());
}

void BM_TuzStringify(benchmark::State &state)
{
    const xjsonreadconfig c = readConfig();
    xvalue *v = tuzJsonRead(docView(), &c);
    size_t size = 0;
    for (auto _ : state) {
        str text = tuzJsonStringify(v, false, &size);
        if (!text)
            state.SkipWithError(tuzErrorMessage(tuzGetError()));
        state.PauseTiming();
        tuzFree(text);
        state.ResumeTiming();
    }
    setBytes(state, size);
    tuzValueRelease(v);
}

void BM_RapidWrite(benchmark::State &state)
{
    rapidjson::Document d;
    d.Parse<rapidjson::kParseFullPrecisionFlag>(document().data(), document().size());
    size_t size = 0;
    for (auto _ : state) {
        auto *buffer = new rapidjson::StringBuffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(*buffer);
        d.Accept(writer);
        size = buffer->GetSize();
        state.PauseTiming();
        delete buffer;
        state.ResumeTiming();
    }
    setBytes(state, size);
}

template <class Event>
xjsonvisitaction onlyNext(const Event *, ptr)
{
    return XJSON_VISIT_NEXT;
}

// The event forms (tuzJsonScan, tuzJsonVisit) with a visitor that only goes on.
template <class Event>
void eventRun(benchmark::State &state,
              xjsonvisitresult (*run)(xstrview, const xjsonreadconfig *, xjsonvisitaction (*)(const Event *, ptr), ptr))
{
    const xjsonreadconfig c = readConfig();
    for (auto _ : state)
        if (run(docView(), &c, onlyNext<Event>, nullptr) != XJSON_VISIT_DONE)
            state.SkipWithError(tuzErrorMessage(tuzGetError()));
    setBytes(state, document().size());
}

void BM_TuzScan(benchmark::State &state) { eventRun<xjsonscanevent>(state, tuzJsonScan); }
void BM_TuzVisit(benchmark::State &state) { eventRun<xjsonevent>(state, tuzJsonVisit); }

void BM_RapidSax(benchmark::State &state)
{
    for (auto _ : state) {
        rapidjson::Reader reader;
        rapidjson::BaseReaderHandler<> handler;
        rapidjson::MemoryStream stream(document().data(), document().size());
        if (!reader.Parse<rapidjson::kParseFullPrecisionFlag>(stream, handler))
            state.SkipWithError("RapidJSON SAX parse error");
    }
    setBytes(state, document().size());
}

void BM_TuzJsonlParse(benchmark::State &state)
{
    xjsonlreadconfig c;
    tuzJsonlReadConfigInit(&c);
    c.MaxTotalValues = SIZE_MAX;
    c.MaxRecords = SIZE_MAX;
    const xstrview text{lines().data(), lines().size()};
    for (auto _ : state) {
        xvalue *v = tuzJsonlRead(text, &c);
        if (!v)
            state.SkipWithError(tuzErrorMessage(tuzGetError()));
        state.PauseTiming();
        tuzValueRelease(v);
        state.ResumeTiming();
    }
    setBytes(state, lines().size());
}

void BM_TuzJsonlStringify(benchmark::State &state)
{
    xjsonlreadconfig c;
    tuzJsonlReadConfigInit(&c);
    c.MaxTotalValues = SIZE_MAX;
    c.MaxRecords = SIZE_MAX;
    xvalue *v = tuzJsonlRead({lines().data(), lines().size()}, &c);
    size_t size = 0;
    for (auto _ : state) {
        str text = tuzJsonlStringify(v, &size);
        if (!text)
            state.SkipWithError(tuzErrorMessage(tuzGetError()));
        state.PauseTiming();
        tuzFree(text);
        state.ResumeTiming();
    }
    setBytes(state, size);
    tuzValueRelease(v);
}

BENCHMARK(BM_TuzParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidParse<rapidjson::kParseDefaultFlags>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidParse<rapidjson::kParseFullPrecisionFlag>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzStringify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzVisit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidSax)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzJsonlParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzJsonlStringify)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    tuzMemDebugEnable(false);
    return tuzBenchMain(argc, argv);
}
