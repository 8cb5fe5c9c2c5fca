// Stream-1 writes of 16 KiB from a thread that is not the worker: through
// the asynchronous adapter (submit, wait for the future) against the
// owner-side tuzRudpPeerStreamWrite posted to the worker by hand and waited
// for, 16 MiB each, in one run; and the latency of a READ future from the
// write on the other side to its settlement.
#include <dasko/endpoint.h>
#include <dasko/endpoint_future.h>
#include <tuz/random.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "dasko/endpoint/bench_engine.h"
#include "peer_ratio.h"

namespace {

using dasko_bench::Engine;

constexpr uint64_t kTotal = 16ull << 20;
constexpr size_t kChunk = 16384;

struct Side : dasko_bench::Signal {
    Engine engine;
    daskoendpoint *Endpoint = nullptr;
    daskopeer *Peer = nullptr; // one reference
    uint8_t Private[32];
    bool Opened = false, Closed = false, Drains = true;
    uint64_t Received = 0;

    static Side *of(void *c) { return static_cast<Side *>(c); }
    void drain(daskopeer *p)
    {
        static uint8_t buf[65536];
        size_t n = 0, got = 0;
        while (Drains && tuzRudpPeerRead(p, buf, sizeof buf, &n) == DASKO_OK && n)
            got += n;
        if (got)
            signal([&] { Received += got; });
    }
    bool bind(bool listen)
    {
        daskoendpointconfig c = dasko_bench::fastConfig(Private, listen);
        c.MemoryLimit = 256u << 20;
        c.AsyncOperations = 64;
        c.AsyncBytes = 4u << 20;
        static const daskoendpointevents events = {
            .Open = [](daskoendpoint *, void *c) { of(c)->signal([&] { of(c)->Opened = true; }); },
            .Confirmed =
                [](daskoendpoint *, daskopeer *p, void *c) {
                    of(c)->signal([&] { of(c)->Peer = tuzRudpPeerRef(p); });
                },
            .PeerClose = nullptr,
            .Close = [](daskoendpoint *, daskoresult, const xerror *, void *c) { of(c)->signal([&] { of(c)->Closed = true; }); },
            .Changed = [](daskoendpoint *, daskopeer *p, uint32_t, void *c) { of(c)->drain(p); },
            .StreamChanged = nullptr,
        };
        daskoresult r = DASKO_ARGUMENT;
        engine.run([&] {
            xnetaddr local;
            tuzNetAddrLoopback(&local, 4, 0);
            r = tuzRudpEndpointBind(tuzNetEngineWorker(engine.E, 0), &local, &c, &events, this, &Endpoint);
        });
        if (r != DASKO_OK)
            return false;
        wait([&] { return Opened; });
        return true;
    }
    void connect(Side &listener)
    {
        daskoendpointinfo target{};
        listener.engine.run([&] { tuzRudpEndpointInfo(listener.Endpoint, &target); });
        daskoconnectconfig cc{target.Public, target.Scope, nullptr};
        daskopeer *p = nullptr;
        engine.run([&] { tuzRudpEndpointConnect(Endpoint, &target.Local, &cc, &p); });
        tuzRudpPeerDestroy(p);
        wait([&] { return Peer != nullptr; });
        listener.wait([&] { return listener.Peer != nullptr; });
    }
    void close()
    {
        tuzRudpEndpointClose(Endpoint);
        wait([&] { return Closed; });
        tuzRudpPeerDestroy(Peer);
        tuzRudpEndpointDestroy(Endpoint);
    }
};

// 16 MiB in 16 KiB writes, each waited for by this thread.
void write16KiB(benchmark::State &state, bool async)
{
    static uint8_t chunk[kChunk];
    for (auto _ : state) {
        Side server, client;
        if (!server.bind(true) || !client.bind(false)) {
            state.SkipWithError("bind failed");
            return;
        }
        client.connect(server);
        auto start = std::chrono::steady_clock::now();
        uint64_t sent = 0;
        while (sent < kTotal) {
            size_t w = 0;
            if (async) {
                daskooperation o;
                tuzRudpOperationInit(&o);
                o.Kind = DASKO_OPERATION_WRITE;
                o.Data = chunk;
                o.Size = kChunk;
                xfuture *f = tuzRudpPeerSubmitAsync(client.Peer, &o);
                if (!f) {
                    state.SkipWithError("submit failed");
                    return;
                }
                tuzFutureWait(f);
                if (auto *r = static_cast<const daskooperationresult *>(tuzFutureValue(f)))
                    w = r->Size;
                tuzFutureDestroy(f);
            } else {
                // BACKPRESSURE posts again, as the adapter re-queues.
                client.engine.run([&] { tuzRudpPeerStreamWrite(client.Peer, 1, chunk, kChunk, &w); });
            }
            sent += w;
        }
        server.wait([&] { return server.Received >= kTotal; });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        client.close();
        server.close();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kTotal));
}

void asyncWrite(benchmark::State &state) { write16KiB(state, true); }
void ownerWrite(benchmark::State &state) { write16KiB(state, false); }

// One byte written on the client; the server's READ future settles.
void readLatency(benchmark::State &state)
{
    Side server, client;
    if (!server.bind(true) || !client.bind(false)) {
        state.SkipWithError("bind failed");
        return;
    }
    server.Drains = false; // the futures read
    client.connect(server);
    daskooperation o;
    tuzRudpOperationInit(&o);
    o.Capacity = 16;
    for (auto _ : state) {
        xfuture *f = tuzRudpPeerSubmitAsync(server.Peer, &o);
        auto start = std::chrono::steady_clock::now();
        size_t w = 0;
        client.engine.run([&] { tuzRudpPeerWrite(client.Peer, "x", 1, &w); });
        tuzFutureWait(f);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        tuzFutureDestroy(f);
    }
    client.close();
    server.close();
}

BENCHMARK(asyncWrite)->Name("ours/Write16KiB")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ownerWrite)->Name("owner/Write16KiB")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(readLatency)->Name("ours/ReadFutureLatency")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace

int main(int argc, char **argv)
{
    return peerRatioMain(argc, argv, "asynchronous writes against owner-side writes posted by hand", "owner");
}
