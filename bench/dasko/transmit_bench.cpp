// Peek/MarkSent/Resolve cycles of 1120-byte chunks on a 1 MiB transmit ring
// kept full by writes of the released space, with a window of chunks in
// flight: 1 (the next byte to send is at the base), 448 (about half the ring
// in flight, so the search for it crosses half a megabyte of sent bytes) and
// 448 with every 16th chunk lost and resent. One cycle is one chunk.
#include <dasko/transmit.h>

#include <benchmark/benchmark.h>

#include <deque>
#include <vector>

namespace {

struct Chunk {
    uint64_t offset;
    uint32_t size;
};

void cycles(benchmark::State &state)
{
    const size_t window = (size_t)state.range(0);
    const int64_t lossEvery = state.range(1);
    daskotransmit *t = nullptr;
    if (tuzRudpTransmitCreate(DASKO_TRANSMIT_CAPACITY_MAX, UINT64_MAX, &t) != DASKO_OK) {
        state.SkipWithError("create failed");
        return;
    }
    std::vector<uint8_t> data(DASKO_TRANSMIT_CAPACITY_MAX, 0x5A), chunk(DASKO_STREAM_CHUNK_MAX);
    size_t written = 0;
    tuzRudpTransmitWrite(t, data.data(), data.size(), &written);
    std::deque<Chunk> flight;
    int64_t resolved = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        daskotransmitframe f;
        daskotransmitchange c;
        if (tuzRudpTransmitPeek(t, false, chunk.data(), chunk.size(), &f) != DASKO_OK) {
            state.SkipWithError("nothing to send");
            break;
        }
        tuzRudpTransmitMarkSent(t, f.Offset, f.Size, false, &c);
        bytes += f.Size;
        flight.push_back({f.Offset, f.Size});
        if (flight.size() > window) {
            Chunk oldest = flight.front();
            flight.pop_front();
            bool lost = lossEvery && ++resolved % lossEvery == 0;
            tuzRudpTransmitResolve(t, oldest.offset, oldest.size, false, !lost, &c);
            if (c.ReleasedBytes)
                tuzRudpTransmitWrite(t, data.data(), c.ReleasedBytes, &written);
        }
        benchmark::DoNotOptimize(chunk.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed((int64_t)bytes);
    tuzRudpTransmitDestroy(t);
}

BENCHMARK(cycles)->ArgNames({"window", "lossEvery"})->Args({1, 0})->Args({448, 0})->Args({448, 16});

} // namespace

BENCHMARK_MAIN();
