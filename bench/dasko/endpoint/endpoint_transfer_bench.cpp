// 64 MiB over stream 1 between two endpoints on two engines against 64 MiB
// over a plain TCP connection between two threads through the same
// loopback; both report the byte rate and the process CPU time per MiB.
// The session settings are sized for the fast path (more acknowledgements
// and credit) and once left at their defaults. Handshakes per second with Listen: batches of 128 connections from one
// client endpoint to a listener whose rate limits are opened wide. Run it
// inside scripts/dasko_netns_loss.sh to measure under loss.
#include <dasko/endpoint.h>
#include <tuz/random.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "dasko/endpoint/bench_engine.h"
#include "peer_ratio.h"

namespace {

using dasko_bench::Engine;

constexpr uint64_t kTotal = 64ull << 20;
constexpr int kBatch = 128;

double cpuSeconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One endpoint with a signal the benchmark waits on.
struct Side : dasko_bench::Signal {
    Engine engine;
    daskoendpoint *Endpoint = nullptr;
    uint8_t Private[32];
    bool Opened = false, Closed = false;
    int Confirmed = 0;
    uint64_t Offset = 0, Received = 0;
    bool Sends = false, Finished = false, Done = false;
    std::vector<daskopeer *> Peers;

    static Side *of(void *c) { return static_cast<Side *>(c); }
    void pump(daskopeer *p)
    {
        static uint8_t chunk[65536];
        while (Sends && Offset < kTotal) {
            size_t w = 0;
            daskoresult r = tuzRudpPeerWrite(p, chunk, (size_t)std::min<uint64_t>(sizeof chunk, kTotal - Offset), &w);
            Offset += w;
            if (r != DASKO_OK || w == 0)
                return;
        }
        if (Sends && !Finished && tuzRudpPeerFinish(p) == DASKO_OK)
            Finished = true;
    }
    void drain(daskopeer *p)
    {
        static uint8_t buf[65536];
        size_t n = 0;
        for (;;) {
            daskoresult r = tuzRudpPeerRead(p, buf, sizeof buf, &n);
            if (r == DASKO_OK) {
                Received += n;
                continue;
            }
            if (r == DASKO_DONE)
                signal([&] { Done = true; });
            return;
        }
    }

    bool bind(bool listen, bool tuned = true)
    {
        daskoendpointconfig c = dasko_bench::fastConfig(Private, listen);
        if (!tuned) {
            daskoendpointconfig plain;
            tuzRudpEndpointConfigInit(&plain);
            c.Session = plain.Session;
        }
        c.MaxPeers = 256;
        c.MaxHalfOpen = 256;
        c.HandshakesPerSecond = 65536;
        c.AddressHandshakesPerSecond = 65536;
        c.MemoryLimit = 1u << 30;
        static const daskoendpointevents events = {
            .Open = [](daskoendpoint *, void *c) { of(c)->signal([&] { of(c)->Opened = true; }); },
            .Confirmed =
                [](daskoendpoint *, daskopeer *p, void *c) {
                    of(c)->pump(p);
                    of(c)->signal([&] { of(c)->Confirmed++; });
                },
            .PeerClose = nullptr,
            .Close = [](daskoendpoint *, daskoresult, const xerror *, void *c) { of(c)->signal([&] { of(c)->Closed = true; }); },
            .Changed =
                [](daskoendpoint *, daskopeer *p, uint32_t, void *c) {
                    of(c)->pump(p);
                    of(c)->drain(p);
                },
            .StreamChanged = nullptr,
        };
        daskoresult r = DASKO_ARGUMENT;
        engine.run([&] {
            xnetaddr local;
            tuzNetAddrLoopback(&local, 4, 0);
            xnetworker *w = tuzNetEngineWorker(engine.E, 0);
            r = tuzRudpEndpointBind(w, &local, &c, &events, this, &Endpoint);
        });
        if (r != DASKO_OK)
            return false;
        wait([&] { return Opened; });
        return true;
    }
    void close()
    {
        tuzRudpEndpointClose(Endpoint);
        wait([&] { return Closed; });
        for (daskopeer *p : Peers)
            tuzRudpPeerDestroy(p);
        tuzRudpEndpointDestroy(Endpoint);
    }
    bool connect(Side &listener, int count)
    {
        daskoendpointinfo target{};
        listener.engine.run([&] { tuzRudpEndpointInfo(listener.Endpoint, &target); });
        daskoconnectconfig cc{target.Public, target.Scope, nullptr};
        bool ok = true;
        engine.run([&] {
            for (int k = 0; k < count; k++) {
                daskopeer *p = nullptr;
                ok = ok && tuzRudpEndpointConnect(Endpoint, &target.Local, &cc, &p) == DASKO_OK;
                if (p)
                    Peers.push_back(p);
            }
        });
        return ok;
    }
};

void reportCpu(benchmark::State &state, double cpu, uint64_t bytes)
{
    state.SetBytesProcessed((int64_t)bytes);
    state.counters["cpu_ms_per_MiB"] = cpu * 1000.0 / ((double)bytes / (1 << 20));
}

void oursTransfer(benchmark::State &state)
{
    double cpu = 0;
    uint64_t bytes = 0;
    bool tuned = state.range(0) != 0;
    for (auto _ : state) {
        Side server, client;
        if (!server.bind(true, tuned) || !client.bind(false, tuned)) {
            state.SkipWithError("bind failed");
            return;
        }
        client.Sends = true;
        double start = cpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        if (!client.connect(server, 1)) {
            state.SkipWithError("connect failed");
            return;
        }
        server.wait([&] { return server.Done; });
        auto t1 = std::chrono::steady_clock::now();
        cpu += cpuSeconds() - start;
        bytes += server.Received;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        daskosessionstate st{};
        client.engine.run([&] { tuzRudpPeerSessionState(client.Peers[0], &st); });
        state.counters["sent"] = (double)st.SentPackets;
        state.counters["acks_in"] = (double)st.ReceivedPackets;
        state.counters["lost"] = (double)st.LostPackets;
        state.counters["pto"] = (double)st.ProbeTimeouts;
        state.counters["srtt_us"] = (double)st.Rtt.SmoothedUs;
        client.close();
        server.close();
    }
    reportCpu(state, cpu, bytes);
}

void tcpTransfer(benchmark::State &state)
{
    double cpu = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        int ls = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (ls < 0 || bind(ls, (sockaddr *)&a, sizeof a) != 0 || listen(ls, 1) != 0 ||
            getsockname(ls, (sockaddr *)&a, &len) != 0) {
            state.SkipWithError("tcp listen failed");
            return;
        }
        double start = cpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        uint64_t got = 0;
        std::thread reader([&] {
            int s = accept(ls, nullptr, nullptr);
            static uint8_t buf[65536];
            ssize_t n;
            while ((n = read(s, buf, sizeof buf)) > 0)
                got += (uint64_t)n;
            close(s);
        });
        int c = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(c, (sockaddr *)&a, sizeof a) == 0) {
            static uint8_t chunk[65536];
            for (uint64_t sent = 0; sent < kTotal;) {
                ssize_t n = write(c, chunk, (size_t)std::min<uint64_t>(sizeof chunk, kTotal - sent));
                if (n <= 0)
                    break;
                sent += (uint64_t)n;
            }
        }
        close(c);
        reader.join();
        auto t1 = std::chrono::steady_clock::now();
        cpu += cpuSeconds() - start;
        bytes += got;
        close(ls);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    reportCpu(state, cpu, bytes);
}

void oursHandshakes(benchmark::State &state)
{
    uint64_t done = 0;
    for (auto _ : state) {
        Side server, client;
        if (!server.bind(true, false) || !client.bind(false, false)) {
            state.SkipWithError("bind failed");
            return;
        }
        auto t0 = std::chrono::steady_clock::now();
        if (!client.connect(server, kBatch)) {
            state.SkipWithError("connect failed");
            return;
        }
        client.wait([&] { return client.Confirmed == kBatch; });
        server.wait([&] { return server.Confirmed == kBatch; });
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        done += kBatch;
        client.close();
        server.close();
    }
    state.SetItemsProcessed((int64_t)done);
}

BENCHMARK(oursTransfer)->Name("ours/Transfer64MiB")->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(oursTransfer)
    ->Name("ours/Transfer64MiB-session-defaults")
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(tcpTransfer)->Name("tcp/Transfer64MiB")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(oursHandshakes)->Name("ours/Handshakes128")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv) { return peerRatioMain(argc, argv, "dasko endpoint against TCP on loopback", "tcp"); }
