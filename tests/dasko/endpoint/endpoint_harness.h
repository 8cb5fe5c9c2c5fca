// Endpoints on a real network engine for the endpoint tests: an engine whose
// workers run test code and wait for it, and a Side that binds one endpoint,
// records its callbacks under a lock and lets tests wait on them.
#ifndef NUVO_TESTS_DASKO_ENDPOINT_HARNESS_H
#define NUVO_TESTS_DASKO_ENDPOINT_HARNESS_H

#include "endpoint_internal.h"

#include <dasko/endpoint.h>
#include <tuz/crypto.h>
#include <tuz/random.h>
#include <tuz/udp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace dasko_endpoint_test {

class Engine {
public:
    explicit Engine(uint32_t workers)
    {
        xnetengineconfig c;
        tuzNetEngineConfigInit(&c);
        c.Workers = workers;
        engine_ = tuzNetEngineCreate(&c);
        if (engine_ && !tuzNetEngineStart(engine_)) {
            tuzNetEngineDestroy(engine_);
            engine_ = nullptr;
        }
    }
    ~Engine()
    {
        if (engine_) {
            tuzNetEngineStop(engine_);
            tuzNetEngineDestroy(engine_);
        }
    }
    bool ok() const { return engine_ != nullptr; }
    xnetworker *worker(uint32_t index) { return tuzNetEngineWorker(engine_, index); }

    // Runs fn on the worker and returns once it has run.
    void run(uint32_t index, const std::function<void()> &fn)
    {
        struct Task {
            std::function<void()> Fn;
            std::mutex M;
            std::condition_variable Cv;
            bool Done = false;
        } task{fn, {}, {}, false};
        auto proc = [](xnetworker *, ptr data) {
            auto *t = static_cast<Task *>(data);
            t->Fn();
            std::lock_guard<std::mutex> lock(t->M);
            t->Done = true;
            t->Cv.notify_all();
        };
        ASSERT_TRUE(tuzNetEnginePost(engine_, index, proc, &task));
        std::unique_lock<std::mutex> lock(task.M);
        task.Cv.wait(lock, [&] { return task.Done; });
    }

private:
    xnetengine *engine_ = nullptr;
};

struct Keys {
    uint8_t Private[32];
    uint8_t Public[32];
    Keys()
    {
        tuzSecureRandom(Private, sizeof Private);
        Private[0] |= 1;
        tuzX25519Public(Private, Public);
    }
};

// A new initiator's handshake towards the listener, and its HELLO.
inline daskohandshake *initiatorFor(const daskoendpointinfo &listener, std::vector<uint8_t> *hello)
{
    Keys k;
    daskohandshakeconfig h{};
    h.StaticPrivate = k.Private;
    h.PeerPublic = listener.Public;
    h.Scope = listener.Scope;
    tuzRudpParametersDefault(&h.Parameters);
    daskohandshake *hs = nullptr;
    EXPECT_EQ(tuzRudpHandshakeCreate(&h, 0, &hs), DASKO_OK);
    hello->assign(DASKO_HANDSHAKE_PACKET_MAX, 0);
    size_t n = 0;
    uint64_t due = 0;
    EXPECT_EQ(tuzRudpHandshakeNext(hs, 0, hello->data(), hello->size(), &n, &due), DASKO_OK);
    hello->resize(n);
    return hs;
}

inline std::vector<uint8_t> helloFor(const daskoendpointinfo &listener)
{
    std::vector<uint8_t> hello;
    tuzRudpHandshakeDestroy(initiatorFor(listener, &hello));
    return hello;
}

inline bool trustAll(const uint8_t *, void *) { return true; }

inline xnetaddr loopbackAddress(uint16_t family, uint16_t port = 0)
{
    xnetaddr a;
    tuzNetAddrLoopback(&a, family, port);
    return a;
}

inline uint8_t patternByte(uint64_t k) { return (uint8_t)(k * 2654435761u >> 13); }

// Writes Total pattern bytes to stream 1 as credit allows, then FIN; call
// Pump on Confirmed and on every Changed.
struct Sender {
    uint64_t Total = 0;
    uint64_t Offset = 0;
    bool Finished = false;

    void pump(daskopeer *p)
    {
        uint8_t chunk[16384];
        while (Offset < Total) {
            size_t n = (size_t)std::min<uint64_t>(sizeof chunk, Total - Offset), w = 0;
            for (size_t i = 0; i < n; i++)
                chunk[i] = patternByte(Offset + i);
            daskoresult r = tuzRudpPeerWrite(p, chunk, n, &w);
            Offset += w;
            if (r != DASKO_OK || w < n)
                return;
        }
        if (!Finished && tuzRudpPeerFinish(p) == DASKO_OK)
            Finished = true;
    }

    // SHA-256 of what pump writes.
    void digest(uint8_t out[32]) const
    {
        xsha256 h;
        tuzSha256Init(&h);
        std::vector<uint8_t> block(1 << 20);
        for (uint64_t base = 0; base < Total; base += block.size()) {
            size_t n = (size_t)std::min<uint64_t>(block.size(), Total - base);
            for (size_t i = 0; i < n; i++)
                block[i] = patternByte(base + i);
            tuzSha256Update(&h, block.data(), n);
        }
        tuzSha256Final(&h, out);
    }
};

// One endpoint and what its callbacks saw. The hooks run on the worker.
class Side {
public:
    Side(Engine &engine, uint32_t worker) : engine_(engine), worker_(worker) {}
    ~Side()
    {
        for (daskopeer *p : Confirmed)
            tuzRudpPeerDestroy(p);
        tuzRudpEndpointDestroy(Endpoint);
    }

    daskoendpointconfig config(bool listen)
    {
        daskoendpointconfig c;
        tuzRudpEndpointConfigInit(&c);
        c.StaticPrivate = keys.Private;
        c.Listen = listen;
        if (listen) {
            c.Trust = trustAll;
        }
        return c;
    }

    // Binds and waits for Open; the result of Bind.
    daskoresult bind(const daskoendpointconfig &c, uint16_t family)
    {
        daskoresult r = DASKO_ARGUMENT;
        xnetaddr local = loopbackAddress(family);
        engine_.run(worker_, [&] { r = tuzRudpEndpointBind(engine_.worker(worker_), &local, &c, &events(), this, &Endpoint); });
        if (r == DASKO_OK)
            waitFor([&] { return Opens == 1; });
        return r;
    }

    daskoendpointinfo info()
    {
        daskoendpointinfo i{};
        engine_.run(worker_, [&] { EXPECT_EQ(tuzRudpEndpointInfo(Endpoint, &i), DASKO_OK); });
        return i;
    }

    daskoresult connect(Side &listener, daskopeer **peer)
    {
        daskoendpointinfo target = listener.info();
        daskoconnectconfig cc{};
        cc.PeerPublic = target.Public;
        cc.Scope = target.Scope;
        daskoresult r = DASKO_ARGUMENT;
        engine_.run(worker_, [&] { r = tuzRudpEndpointConnect(Endpoint, &target.Local, &cc, peer); });
        return r;
    }

    void run(const std::function<void()> &fn) { engine_.run(worker_, fn); }

    // Hands datagrams to the receive dispatch as the socket would.
    void inject(const xnetaddr &from, const std::vector<uint8_t> &data, uint32_t flags = 0)
    {
        run([&] { deliver(from, data, flags); });
    }
    void deliver(const xnetaddr &from, const std::vector<uint8_t> &data, uint32_t flags = 0)
    {
        xnetudpmessage m{};
        m.Remote = from;
        m.Data = data.data();
        m.Size = data.size();
        m.Flags = flags;
        dasko::endpoint::daskoEndpointReceive(nullptr, &m, Endpoint);
    }

    bool waitFor(const std::function<bool()> &pred, int seconds = 60)
    {
        std::unique_lock<std::mutex> lock(M);
        return Cv.wait_for(lock, std::chrono::seconds(seconds), pred);
    }

    void close()
    {
        tuzRudpEndpointClose(Endpoint);
        EXPECT_TRUE(waitFor([&] { return Closes == 1; }));
    }

    Keys keys;
    daskoendpoint *Endpoint = nullptr;
    std::mutex M;
    std::condition_variable Cv;
    int Opens = 0;
    int Closes = 0;
    daskoresult CloseReason = DASKO_OK;
    bool PeerClosedBeforeClose = true;
    std::vector<daskopeer *> Confirmed; // one reference each
    std::vector<daskoresult> PeerCloses;
    uint32_t ChangedBits = 0;
    std::vector<daskostreamevent> StreamEvents;

    std::function<void(daskopeer *)> OnConfirmed;
    std::function<void(daskopeer *, uint32_t)> OnChanged;
    std::function<void(daskopeer *, daskoresult)> OnPeerClose;
    std::function<void()> OnClose;

    static const daskoendpointevents &events()
    {
        static const daskoendpointevents table = {
            .Open = [](daskoendpoint *, void *c) { of(c)->record([&] { of(c)->Opens++; }); },
            .Confirmed =
                [](daskoendpoint *, daskopeer *p, void *c) {
                    Side *s = of(c);
                    if (s->OnConfirmed)
                        s->OnConfirmed(p);
                    s->record([&] { s->Confirmed.push_back(tuzRudpPeerRef(p)); });
                },
            .PeerClose =
                [](daskoendpoint *, daskopeer *p, daskoresult reason, void *c) {
                    Side *s = of(c);
                    if (s->OnPeerClose)
                        s->OnPeerClose(p, reason);
                    s->record([&] {
                        s->PeerCloses.push_back(reason);
                        if (s->Closes)
                            s->PeerClosedBeforeClose = false;
                    });
                },
            .Close =
                [](daskoendpoint *, daskoresult reason, const xerror *, void *c) {
                    Side *s = of(c);
                    if (s->OnClose)
                        s->OnClose();
                    s->record([&] {
                        s->Closes++;
                        s->CloseReason = reason;
                    });
                },
            .Changed =
                [](daskoendpoint *, daskopeer *p, uint32_t bits, void *c) {
                    Side *s = of(c);
                    s->record([&] { s->ChangedBits |= bits; });
                    if (s->OnChanged)
                        s->OnChanged(p, bits);
                },
            .StreamChanged =
                [](daskoendpoint *, daskopeer *, const daskostreamevent *event, void *c) {
                    Side *s = of(c);
                    s->record([&] { s->StreamEvents.push_back(*event); });
                },
        };
        return table;
    }

private:
    static Side *of(void *context) { return static_cast<Side *>(context); }
    template <typename F> void record(F f)
    {
        std::lock_guard<std::mutex> lock(M);
        f();
        Cv.notify_all();
    }

    Engine &engine_;
    uint32_t worker_;
};

} // namespace dasko_endpoint_test

#endif
