// A request head read from a network buffer chain while it arrives one byte
// at a time, 17, 33 and 64 KiB long: each byte is committed to the chain and
// the head reader asked again, as a server does on every receive: in a
// single block that grows in place (a receive buffer with room), in the
// 512-byte blocks of one-byte appends, and in a block per byte (a stream's
// one-byte receives). The time per head byte stays flat across the sizes
// when the reader carries on where it stopped.
#include <benchmark/benchmark.h>

#include <string>

#include <tuz/http1_net.h>

namespace {

std::string trickleHead(size_t size)
{
    std::string head = "GET /trickle HTTP/1.1\r\nHost: bench.example\r\n";
    std::string line = "X-Filler: " + std::string(990, 'v') + "\r\n";
    while (head.size() + line.size() + 2 <= size)
        head += line;
    head += "X-Last: " + std::string(size - head.size() - 2 - 10, 'w') + "\r\n\r\n";
    return head;
}

// One byte into the chain: 0 into the tail's room (a growing single block),
// 1 through an append (512-byte blocks), 2 as a block of its own (what a
// stream's receives of one byte each give).
bool feed(xnetbuf *chain, const char *byte, int layout, size_t total)
{
    if (layout == 1)
        return tuzNetBufAppend(chain, byte, 1);
    if (layout == 2)
        return tuzNetBufAppendBorrow(chain, byte, 1);
    xnetwspan span;
    if (!tuzNetBufReserve(chain, chain->Size ? 1 : total, &span))
        return false;
    span.Data[0] = uint8_t(*byte);
    return tuzNetBufCommit(chain, 1);
}

void BM_Http1ParseBufferTrickle(benchmark::State &state)
{
    size_t size = size_t(state.range(0)) * 1024;
    int layout = int(state.range(1));
    std::string wire = trickleHead(size);
    rimo1limits limits;
    tuzHttp1LimitsInit(&limits);
    limits.MaxHead = 1 << 20;
    limits.MaxFields = 200;
    rimofield fields[200];
    rimo1head head;
    xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
    for (auto _ : state) {
        xnetbuf chain;
        tuzNetBufInit(&chain, pool);
        rimo1status status = RIMO1_MORE;
        for (size_t i = 0; i < wire.size() && status == RIMO1_MORE; ++i) {
            if (!feed(&chain, wire.data() + i, layout, wire.size()))
                break;
            tuzHttp1HeadInit(&head, fields, 200);
            status = tuzHttp1RequestParseBuffer(&chain, &head, &limits, nullptr);
        }
        if (status != RIMO1_READY || head.Bytes != wire.size())
            state.SkipWithError("head not read");
        tuzNetBufClear(&chain);
    }
    tuzNetBufPoolDestroy(pool);
    state.SetBytesProcessed(int64_t(state.iterations() * wire.size()));
    state.counters["time_per_byte"] = benchmark::Counter(double(state.iterations() * wire.size()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Http1ParseBufferTrickle)
    ->ArgsProduct({{17, 33, 64}, {0, 1, 2}})
    ->ArgNames({"KiB", "blocks"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
