// mure and jeda. Reading the shared 50 MiB JSON benchmark document with
// tuzMureRead against tuzJsonRead (the same scanner in its mure mode, tags
// resolved on the way), a tag-heavy document (bytes, times, chars,
// non-finite floats, sets and integer maps) read and written, and making
// 10^6 jeda identifiers in one batch against libuuid's uuid_generate_random
// called once per identifier. The heap's debug tracking is off; teardown is
// outside the timed region.
#include <benchmark/benchmark.h>
#include <tuz/jeda.h>
#include <tuz/json.h>
#include <tuz/memory.h>
#include <tuz/mure.h>
#include <uuid/uuid.h>

#include <random>
#include <string>
#include <vector>

#include "tuz/json/json_document.h"
#include "tuz_bench_main.h"

namespace {

constexpr size_t kIds = 1000000;

xstrview view(const std::string &s) { return xstrview{s.data(), s.size()}; }

// About 16 MiB of records made mostly of tags.
const std::string &tagged()
{
    static const std::string text = [] {
        std::mt19937_64 rng(11);
        std::string out = "[";
        static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (uint64_t id = 0; out.size() < (16u << 20); id++) {
            if (id)
                out += ',';
            out += "{\"id\":" + std::to_string(id) + ",\"blob\":bytes(\"";
            for (int i = 4 * int(1 + rng() % 16); i > 0; i--)
                out += kB64[rng() % 64];  // whole groups of four: no padding needed
            out += "\"),\"at\":time(\"2025-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10) +
                   "T12:34:56." + std::to_string(100 + rng() % 900) + "Z\"),\"c\":char(\"\xC3\xA9\"),\"f\":";
            out += rng() % 2 ? "float(\"nan\")" : "float(\"-inf\")";
            out += ",\"s\":set[" + std::to_string(rng() % 100) + ",\"x\"],\"m\":intmap{" +
                   std::to_string(int64_t(rng() % 1000) - 500) + ":true,9000:null}}";
        }
        return out + "]";
    }();
    return text;
}

template <class Config>
Config bigLimits(bool (*init)(Config *))
{
    Config c;
    init(&c);
    c.MaxInputBytes = 256u << 20;
    c.MaxValues = SIZE_MAX;
    c.MaxContainerItems = SIZE_MAX;
    return c;
}

template <class Read, class Config>
void readLoop(benchmark::State &state, const std::string &text, Read read, const Config &c)
{
    for (auto _ : state) {
        xvalue *v = read(view(text), &c);
        if (!v) {
            state.SkipWithError(tuzErrorMessage(tuzGetError()));
            break;
        }
        state.PauseTiming();
        tuzValueRelease(v);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void BM_JsonReadDocument(benchmark::State &state)
{
    readLoop(state, bench::document(), tuzJsonRead, bigLimits(tuzJsonReadConfigInit));
}

void BM_MureReadDocument(benchmark::State &state)
{
    readLoop(state, bench::document(), tuzMureRead, bigLimits(tuzMureReadConfigInit));
}

void BM_MureReadTagged(benchmark::State &state)
{
    readLoop(state, tagged(), tuzMureRead, bigLimits(tuzMureReadConfigInit));
}

void BM_MureWriteTagged(benchmark::State &state)
{
    const xmurereadconfig c = bigLimits(tuzMureReadConfigInit);
    xvalue *v = tuzMureRead(view(tagged()), &c);
    size_t size = 0;
    for (auto _ : state) {
        str text = tuzMureStringify(v, false, &size);
        if (!text) {
            state.SkipWithError(tuzErrorMessage(tuzGetError()));
            break;
        }
        state.PauseTiming();
        tuzFree(text);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * size));
    tuzValueRelease(v);
}

void BM_JedaMakeMany(benchmark::State &state)
{
    std::vector<jeda> ids(kIds);
    for (auto _ : state) {
        if (!tuzJedaMakeMany(ids.data(), ids.size()))
            state.SkipWithError(tuzErrorMessage(tuzGetError()));
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kIds));
}

void BM_UuidGenerateRandom(benchmark::State &state)
{
    struct Id {
        uuid_t Bytes;
    };
    std::vector<Id> ids(kIds);
    for (auto _ : state) {
        for (Id &id : ids)
            uuid_generate_random(id.Bytes);
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kIds));
}

void BM_JedaWrite(benchmark::State &state)
{
    std::vector<jeda> ids(1024);
    tuzJedaMakeMany(ids.data(), ids.size());
    char text[JEDA_TEXT_CAPACITY];
    for (auto _ : state)
        for (const jeda &id : ids) {
            tuzJedaWrite(&id, text, sizeof text);
            benchmark::DoNotOptimize(text);
        }
    state.SetItemsProcessed(int64_t(state.iterations() * ids.size()));
}

}  // namespace

BENCHMARK(BM_JsonReadDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MureReadDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MureReadTagged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MureWriteTagged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JedaMakeMany)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UuidGenerateRandom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JedaWrite);

int main(int argc, char **argv)
{
    tuzMemDebugEnable(false);
    return tuzBenchMain(argc, argv);
}
