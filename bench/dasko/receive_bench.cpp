// Reassembly rate of the stream receive buffer: 64 MiB arriving as 1120-byte
// STREAM chunks in random order within a 1 MiB window, pushed into a 1 MiB
// ring and read out as soon as they are contiguous (credit extended after
// every read), against a plain memcpy of the same 64 MiB. Target: at least
// 0.3 of memcpy; the ratio is printed at the end.
#include <dasko/dasko.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kTotal = size_t(64) << 20;
constexpr uint32_t kRing = DASKO_RECEIVE_CAPACITY_MAX;
constexpr size_t kChunk = DASKO_STREAM_CHUNK_MAX;
constexpr size_t kWindowChunks = kRing / kChunk; // chunks that fit the window at once

struct Data {
    std::vector<uint8_t> source, sink;
    std::vector<uint64_t> order; // chunk offsets in arrival order

    Data() : source(kTotal), sink(kTotal)
    {
        std::mt19937_64 rng(116);
        for (size_t i = 0; i < kTotal; i += 8) {
            uint64_t v = rng();
            std::memcpy(source.data() + i, &v, 8);
        }
        for (uint64_t at = 0; at < kTotal; at += kChunk)
            order.push_back(at);
        // Shuffle inside consecutive windows, so no chunk ever lies beyond
        // the credit a reader that keeps up can grant.
        for (size_t i = 0; i < order.size(); i += kWindowChunks)
            std::shuffle(order.begin() + long(i), order.begin() + long(std::min(i + kWindowChunks, order.size())),
                         rng);
    }
};

Data &data()
{
    static Data d;
    return d;
}

void reassemble(benchmark::State &state)
{
    Data &d = data();
    daskoreceive *r = nullptr;
    if (tuzRudpReceiveCreate(kRing, kRing, &r) != DASKO_OK) {
        state.SkipWithError("create");
        return;
    }
    daskoreceivechange change;
    for (auto _ : state) {
        uint64_t read = 0;
        for (uint64_t at : d.order) {
            size_t size = std::min<uint64_t>(kChunk, kTotal - at);
            if (tuzRudpReceivePush(r, at, d.source.data() + at, size, at + size == kTotal, &change) != DASKO_OK) {
                state.SkipWithError("push");
                break;
            }
            size_t got = 0;
            if (tuzRudpReceiveRead(r, d.sink.data() + read, kTotal - read, &got) == DASKO_OK) {
                read += got;
                tuzRudpReceiveExtend(r, std::min<uint64_t>(read + kRing, kTotal));
            }
        }
        state.PauseTiming();
        if (read != kTotal || std::memcmp(d.sink.data(), d.source.data(), kTotal) != 0) {
            state.SkipWithError("reassembly differs");
            break;
        }
        tuzRudpReceiveRestart(r, kRing);
        state.ResumeTiming();
    }
    tuzRudpReceiveDestroy(r);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void copy(benchmark::State &state)
{
    Data &d = data();
    for (auto _ : state) {
        std::memcpy(d.sink.data(), d.source.data(), kTotal);
        benchmark::DoNotOptimize(d.sink.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

BENCHMARK(reassemble)->Name("receive/reassemble")->Unit(benchmark::kMillisecond);
BENCHMARK(copy)->Name("memcpy")->Unit(benchmark::kMillisecond);

// Prints the reassembly rate as a share of memcpy after the table.
class Ratio : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.counters.count("bytes_per_second"))
                rates_[r.benchmark_name()] = r.counters.at("bytes_per_second");
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        double ours = rates_["receive/reassemble"], base = rates_["memcpy"];
        if (ours && base)
            printf("\nreassembly %.2f GB/s, memcpy %.2f GB/s: %.2f of memcpy (target 0.3)\n", ours / 1e9,
                   base / 1e9, ours / base);
    }

private:
    std::map<std::string, double> rates_;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    Ratio reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
