// The event-stream parser over a 64 MiB stream of 200-byte events (id,
// event type, one data line) fed in 16 KiB pieces, against a memchr pass
// that splits the same bytes into lines and does nothing else: the most a
// line-based reader could hope for. Target: ours >= 0.40 of the split.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include <tuz/sse.h>

#include "peer_ratio.h"

namespace {

constexpr size_t kStreamSize = size_t(64) << 20;
constexpr size_t kEventSize = 200;
constexpr size_t kPiece = 16384;

const std::string &stream()
{
    static const std::string s = [] {
        std::string out;
        out.reserve(kStreamSize + kEventSize);
        for (size_t i = 0; out.size() + kEventSize <= kStreamSize; ++i) {
            std::string head = "id: " + std::to_string(i) + "\nevent: update\ndata: {\"seq\":" + std::to_string(i) +
                               ",\"payload\":\"";
            std::string tail = "\"}\n\n";
            out += head;
            out.append(kEventSize - head.size() - tail.size(), 'x');
            out += tail;
        }
        return out;
    }();
    return s;
}

void BM_Parse(benchmark::State &state)
{
    const std::string &s = stream();
    size_t events = 0;
    for (auto _ : state) {
        rimosseparser p;
        tuzHttpSseParserInit(&p, nullptr);
        events = 0;
        for (size_t at = 0; at < s.size(); at += kPiece) {
            size_t n = std::min(kPiece, s.size() - at);
            xbytesview in{reinterpret_cast<const uint8_t *>(s.data()) + at, n};
            for (;;) {
                size_t consumed = 0;
                rimosserecord r;
                rimossestatus st = tuzHttpSseParserRead(&p, in, false, &consumed, &r, nullptr);
                if (st == RIMO_SSE_ERROR) {
                    state.SkipWithError("parse failed");
                    return;
                }
                in.Data += consumed;
                in.Size -= consumed;
                if (st != RIMO_SSE_RECORD)
                    break;
                events += r.Data.Size != 0;
            }
        }
        tuzHttpSseParserUnit(&p);
        benchmark::DoNotOptimize(events);
    }
    if (events != s.size() / kEventSize)
        state.SkipWithError("wrong event count");
    state.SetBytesProcessed(int64_t(state.iterations() * s.size()));
}
BENCHMARK(BM_Parse)->Name("ours/events-64MiB-16KiB-pieces")->Unit(benchmark::kMillisecond);

void BM_LineSplit(benchmark::State &state)
{
    const std::string &s = stream();
    for (auto _ : state) {
        size_t lines = 0, bytes = 0;
        const char *p = s.data(), *end = s.data() + s.size();
        while (const char *lf = static_cast<const char *>(memchr(p, '\n', size_t(end - p)))) {
            ++lines;
            bytes += size_t(lf - p);
            p = lf + 1;
        }
        benchmark::DoNotOptimize(lines);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * s.size()));
}
BENCHMARK(BM_LineSplit)->Name("memchr/events-64MiB")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    return peerRatioMain(argc, argv, "Event-stream parsing, ours / memchr line split (target >= 0.40)", "memchr");
}
