// What sessions pay for sharing a TLS context: creating and freeing one
// (validation, one allocation, the array copies), a retain/release pair on
// one thread and with threads contending for the same count, and the ALPN
// choice a server makes per handshake. The allocs counter is the allocator
// calls of one operation from the memory statistics.
#include "alloc_count.h"
#include <tuz/memory_stats.h>
#include <tuz/tls.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

void BM_ContextCreateRelease(benchmark::State &state)
{
    for (auto _ : state) {
        xtlscontext *c = tuzTlsContextCreate(nullptr);
        if (!c) {
            state.SkipWithError("create failed");
            break;
        }
        tuzTlsContextRelease(c);
    }
    countAllocations(state, [] { tuzTlsContextRelease(tuzTlsContextCreate(nullptr)); });
}

xtlscontext *shared()
{
    static xtlscontext *context = tuzTlsContextCreate(nullptr);
    return context;
}

void BM_ContextRetainRelease(benchmark::State &state)
{
    xtlscontext *c = shared();
    for (auto _ : state) {
        xtlscontext *held = tuzTlsContextRetain(c);
        benchmark::DoNotOptimize(held);
        tuzTlsContextRelease(held);
    }
}

void BM_ProtocolSelect(benchmark::State &state)
{
    auto list = [](std::vector<const char *> names) {
        std::vector<uint8_t> out = {0, 0};
        for (const char *n : names) {
            out.push_back((uint8_t)strlen(n));
            out.insert(out.end(), n, n + strlen(n));
        }
        out[0] = (uint8_t)((out.size() - 2) >> 8);
        out[1] = (uint8_t)(out.size() - 2);
        return out;
    };
    std::vector<uint8_t> offered = list({"h2", "http/1.1"}), preferred = list({"h3", "acme-tls/1", "http/1.1", "h2"});
    xbytesview o{offered.data(), offered.size()}, p{preferred.data(), preferred.size()};
    xstrview out;
    for (auto _ : state) {
        if (tuzTlsProtocolSelect(o, p, &out) != XTLS_ITEM_VALUE)
            state.SkipWithError("no protocol");
        benchmark::DoNotOptimize(out.Data);
    }
    countAllocations(state, [&] { tuzTlsProtocolSelect(o, p, &out); });
}

}  // namespace

BENCHMARK(BM_ContextCreateRelease);
BENCHMARK(BM_ContextRetainRelease)->Threads(1)->Threads(2)->Threads(4);
BENCHMARK(BM_ProtocolSelect);
BENCHMARK_MAIN();
