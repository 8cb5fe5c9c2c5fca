// Header lists: building a 20-field request list, looking every name up and
// writing the block, with a fresh list per round and with one list cleared
// and reused (the client's steady state); parsing a 20-field block.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <tuz/http_headers.h>

namespace {

struct Field {
    std::string name, value;
};

const std::vector<Field> &fields()
{
    static const std::vector<Field> all = [] {
        std::vector<Field> f = {
            {"Host", "api.example.com"},
            {"User-Agent", "rimo/1.0"},
            {"Accept", "application/json"},
            {"Accept-Encoding", "gzip, deflate"},
            {"Accept-Language", "en-US,en;q=0.5"},
            {"Authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dBjftJeZ4CVPmB92K27uhbUJU1p1r"},
            {"Content-Type", "application/json; charset=utf-8"},
            {"Content-Length", "348"},
            {"Cache-Control", "no-cache"},
            {"Connection", "keep-alive"},
            {"Cookie", "session=8f2a6c1e9b7d4e3f; theme=dark"},
            {"Origin", "https://www.example.com"},
            {"Referer", "https://www.example.com/app/page"},
            {"X-Request-Id", "7b0d3c1e-5f4a-4f7e-9a2b-1c3d5e7f9a0b"},
            {"X-Forwarded-For", "203.0.113.7"},
        };
        for (int i = 0; f.size() < 20; ++i)
            f.push_back({"X-Custom-" + std::to_string(i), "value-" + std::to_string(i)});
        return f;
    }();
    return all;
}

xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }

void fillLookupWrite(benchmark::State &state, rimoheaders *h, std::string &out)
{
    for (const auto &f : fields())
        if (!tuzHttpHeadersAdd(h, sv(f.name), sv(f.value)))
            state.SkipWithError("add failed");
    for (const auto &f : fields())
        benchmark::DoNotOptimize(tuzHttpHeadersGet(h, sv(f.name)));
    size_t n = 0;
    if (!tuzHttpHeadersWrite(h, out.data(), out.size(), &n))
        state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
}

void BM_BuildLookupWriteFresh(benchmark::State &state)
{
    std::string out(4096, '\0');
    for (auto _ : state) {
        rimoheaders *h = tuzHttpHeadersCreate(nullptr);
        fillLookupWrite(state, h, out);
        tuzHttpHeadersDestroy(h);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(fields().size()));
}
BENCHMARK(BM_BuildLookupWriteFresh);

void BM_BuildLookupWriteReused(benchmark::State &state)
{
    std::string out(4096, '\0');
    rimoheaders *h = tuzHttpHeadersCreate(nullptr);
    for (auto _ : state) {
        tuzHttpHeadersClear(h);
        fillLookupWrite(state, h, out);
    }
    tuzHttpHeadersDestroy(h);
    state.SetItemsProcessed(state.iterations() * int64_t(fields().size()));
}
BENCHMARK(BM_BuildLookupWriteReused);

void BM_ParseBlock(benchmark::State &state)
{
    std::string block;
    for (const auto &f : fields())
        block += f.name + ": " + f.value + "\r\n";
    block += "\r\n";
    for (auto _ : state) {
        rimoheaders *h = tuzHttpHeadersParse(sv(block), nullptr, nullptr);
        benchmark::DoNotOptimize(h);
        tuzHttpHeadersDestroy(h);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(block.size()));
}
BENCHMARK(BM_ParseBlock);

}  // namespace

BENCHMARK_MAIN();
