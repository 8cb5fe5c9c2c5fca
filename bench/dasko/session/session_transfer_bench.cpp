// Two sessions over the in-memory network moving 256 MiB on stream 1, both
// on this one core: every datagram is sealed, carried, opened, checked and
// committed, and acknowledgements flow back. The argument is the loss in
// tenths of a percent (0 and 10: no loss, 1 %); the clock is virtual, so the
// figure is the endpoints' processing rate, not a network's. The counters
// show how the sender fared: losses (reordering by the jitter adds spurious
// ones), probe timeouts and persistent-congestion collapses.
#include "dasko/session/session_network.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr uint64_t kTotal = 256ull << 20;

void BM_TransferStream1(benchmark::State &state)
{
    std::vector<uint8_t> chunk(256 << 10, 0x5A);
    std::vector<uint8_t> sink(64 << 10);
    for (auto _ : state) {
        dasko_net::Conditions c;
        c.loss = (double)state.range(0) / 1000.0;
        c.jitterUs = c.loss > 0 ? 2000 : 0;
        dasko_net::Network net(c, [](daskosessionconfig &config) {
            config.Local.ConnectionCredit = config.Peer.ConnectionCredit = 16u << 20;
            config.Local.StreamCredit = config.Peer.StreamCredit = 1u << 20;
            config.ReceiveCapacity = config.TransmitCapacity = 1u << 20;
            config.PacketCapacity = 256;
        });
        if (!net.ready()) {
            state.SkipWithError("no sessions");
            return;
        }
        uint64_t written = 0, read = 0;
        bool finished = false;
        net.app = [&] {
            size_t n = 0;
            while (written < kTotal) {
                size_t want = kTotal - written < chunk.size() ? (size_t)(kTotal - written) : chunk.size();
                if (tuzRudpSessionWrite(net.side[0].s, chunk.data(), want, &n) != DASKO_OK || n == 0)
                    break;
                written += n;
                net.kick(0);
            }
            if (written == kTotal && !finished) {
                finished = tuzRudpSessionFinish(net.side[0].s) == DASKO_OK;
                net.kick(0);
            }
            while (tuzRudpSessionRead(net.side[1].s, sink.data(), sink.size(), &n) == DASKO_OK) {
                read += n;
                net.kick(1);
            }
        };
        if (!net.runUntil([&] { return read == kTotal; }, UINT64_MAX / 4)) {
            state.SkipWithError("transfer stalled");
            return;
        }
        daskosessionstate a = net.side[0].state();
        state.counters["lost"] = (double)a.LostPackets;
        state.counters["sent"] = (double)a.SentPackets;
        state.counters["pto"] = (double)a.ProbeTimeouts;
        state.counters["collapses"] = (double)a.PersistentCongestion;
        state.counters["virtual_s"] = (double)(net.now - 1000000) / 1e6;
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kTotal));
}

} // namespace

BENCHMARK(BM_TransferStream1)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
