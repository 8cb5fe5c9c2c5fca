// Graceful shutdown: the request's rules, a drain on both sides over the
// in-memory network, a drain only the peer asked for, and a drain held back
// by a declared stream that has not been opened yet.
#include "dasko/session/session_network.h"
#include "dasko/session/session_poll_harness.h"

namespace {

using dasko_net::Network;
using dasko_test::Bytes;
using dasko_test::PollSession;

constexpr uint64_t kMillisecond = 1000;

TEST(SessionShutdown, RequestRules)
{
    PollSession p;
    ASSERT_NE(p.s, nullptr);
    EXPECT_EQ(tuzRudpSessionShutdown(nullptr, 5000), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionShutdown(p.s, 999), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionShutdown(p.s, 600001), DASKO_ARGUMENT);
    EXPECT_FALSE(p.state().Shutdown.Requested);
    EXPECT_EQ(tuzRudpSessionShutdown(p.s, 5000), DASKO_OK);
    EXPECT_EQ(tuzRudpSessionShutdown(p.s, 5000), DASKO_DUPLICATE);
    EXPECT_EQ(tuzRudpSessionShutdown(p.s, 6000), DASKO_ARGUMENT);
    daskosessionstate st = p.state();
    EXPECT_EQ(st.Shutdown.LocalTimeoutMs, 5000u);
    EXPECT_EQ(st.Shutdown.LocalFinalOrdinal, 1u);
    // The deadline starts at the next clock observation, not at the call.
    EXPECT_EQ(st.Shutdown.DeadlineUs, 0u);
    size_t written = 0;
    EXPECT_EQ(tuzRudpSessionWrite(p.s, "x", 1, &written), DASKO_CLOSED);
    p.now += 7;
    p.poll();
    EXPECT_EQ(p.state().Shutdown.DeadlineUs, p.now + 5000 * kMillisecond);
    // SHUTDOWN leaves at once, with the FIN of stream 1.
    auto sent = p.take();
    ASSERT_FALSE(sent.empty());
    const dasko_test::Frame *shutdown = sent[0].find(DASKO_FRAME_SHUTDOWN);
    ASSERT_NE(shutdown, nullptr);
    EXPECT_EQ(shutdown->field(0, 4), 1u);
    EXPECT_EQ(shutdown->field(4, 4), 5000u);
    EXPECT_EQ(tuzRudpSessionAbort(p.s, DASKO_CANCELLED), DASKO_OK);
    EXPECT_EQ(tuzRudpSessionShutdown(p.s, 5000), DASKO_CANCELLED);
}

TEST(SessionShutdown, QueuedDatagramsAreCancelledAndReceivedOnesDropped)
{
    PollSession p([](daskosessionconfig &c) {
        c.Datagrams = {.Channels = 1, .SendCapacity = 4, .ReceiveCapacity = 4, .PayloadCapacity = 200};
    });
    ASSERT_NE(p.s, nullptr);
    daskodatagramchannel channel;
    tuzRudpDatagramChannelInit(&channel);
    channel.Id = 5;
    ASSERT_EQ(tuzRudpSessionDatagramConfigure(p.s, &channel), DASKO_OK);
    uint64_t sequence = 0;
    ASSERT_EQ(tuzRudpSessionDatagramWrite(p.s, 5, "abc", 3, p.now, 0, &sequence), DASKO_OK);
    ASSERT_EQ(tuzRudpSessionShutdown(p.s, 5000), DASKO_OK);
    daskosessionstate st = p.state();
    EXPECT_EQ(st.Datagrams.SendCancelled, 1u);
    EXPECT_EQ(tuzRudpSessionDatagramWrite(p.s, 5, "abc", 3, p.now, 0, &sequence), DASKO_CLOSED);
    Bytes frame = {DASKO_FRAME_DATAGRAM, 0, 0, 13, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 'x'};
    ASSERT_EQ(p.input(frame), DASKO_OK);
    EXPECT_EQ(p.state().DatagramDisabledDropped, 1u);
}

// Reads every stream of a side to its end and notes when its linger began.
struct Drainer {
    Network &net;
    uint64_t lingerStart[2] = {0, 0};
    uint64_t peerRequestedAt[2] = {0, 0};
    explicit Drainer(Network &n) : net(n)
    {
        net.app = [this] { step(); };
    }
    void step()
    {
        for (int i = 0; i < 2; i++) {
            if (!net.active(i))
                continue;
            uint8_t buffer[1024];
            size_t n = 0;
            while (tuzRudpSessionRead(net.side[i].s, buffer, sizeof buffer, &n) == DASKO_OK)
                net.kick(i);
            daskosessionstate st = net.side[i].state();
            if (lingerStart[i] == 0 && st.Shutdown.LingerUntilUs != 0)
                lingerStart[i] = net.now;
            if (peerRequestedAt[i] == 0 && st.Shutdown.PeerRequested)
                peerRequestedAt[i] = net.now;
        }
    }
};

TEST(SessionShutdown, BothSidesDrainIdleStreamsAndLinger)
{
    Network net;
    ASSERT_TRUE(net.ready());
    Drainer d(net);
    ASSERT_EQ(tuzRudpSessionShutdown(net.side[0].s, 3000), DASKO_OK);
    ASSERT_EQ(tuzRudpSessionShutdown(net.side[1].s, 3000), DASKO_OK);
    ASSERT_TRUE(net.runUntil([&] { return !net.active(0) && !net.active(1); }, 10000000));
    for (int i = 0; i < 2; i++) {
        daskosessionstate st = net.side[i].state();
        EXPECT_EQ(net.side[i].end, DASKO_CLOSED) << i;
        EXPECT_TRUE(st.Shutdown.Succeeded) << i;
        EXPECT_TRUE(st.Shutdown.Ready && st.Shutdown.PeerDrained && st.Shutdown.DrainedAcknowledged &&
                    st.Shutdown.PeerDrainedAcknowledged)
            << i;
        ASSERT_NE(d.lingerStart[i], 0u);
        EXPECT_GE(net.side[i].endedAt - d.lingerStart[i], 100 * kMillisecond) << i;
    }
}

TEST(SessionShutdown, APeerDrainTheApplicationIgnoresEndsAtThePeersDeadline)
{
    Network net;
    ASSERT_TRUE(net.ready());
    Drainer d(net);
    ASSERT_EQ(tuzRudpSessionShutdown(net.side[1].s, 2000), DASKO_OK);
    net.kick(1);
    ASSERT_TRUE(net.runUntil([&] { return !net.active(0); }, 10000000));
    EXPECT_EQ(net.side[0].end, DASKO_TIMEOUT);
    ASSERT_NE(d.peerRequestedAt[0], 0u);
    uint64_t waited = net.side[0].endedAt - d.peerRequestedAt[0];
    EXPECT_GE(waited, 2000 * kMillisecond);
    EXPECT_LE(waited, 2002 * kMillisecond);
    EXPECT_FALSE(net.side[0].state().Shutdown.Succeeded);
    // Stream opens are refused once the peer asked to drain.
    daskostreamconfig c;
    tuzRudpStreamConfigInit(&c);
    uint32_t id = 0;
    EXPECT_EQ(tuzRudpSessionStreamOpen(net.side[0].s, &c, &id), DASKO_TIMEOUT);
}

// The session and a hand-driven peer: frames sealed with the peer's key.
struct Driven : PollSession {
    Bytes frame(daskoframetype type, std::initializer_list<std::pair<uint64_t, int>> fields, uint8_t flags = 0)
    {
        Bytes b;
        for (auto [v, w] : fields)
            for (int i = w - 1; i >= 0; i--)
                b.push_back((uint8_t)(v >> (8 * i)));
        Bytes f = {(uint8_t)type, flags, (uint8_t)(b.size() >> 8), (uint8_t)b.size()};
        f.insert(f.end(), b.begin(), b.end());
        return f;
    }
    daskoresult send(std::initializer_list<Bytes> frames)
    {
        Bytes all;
        for (const Bytes &f : frames)
            all.insert(all.end(), f.begin(), f.end());
        uint8_t out[DASKO_PACKET_MAX];
        size_t n = 0;
        EXPECT_EQ(tuzRudpCipherSeal(peer, all.data(), all.size(), out, sizeof out, &n), DASKO_OK);
        return tuzRudpSessionInput(s, out, n, now);
    }
    // Polls, then acknowledges everything that left.
    void exchange()
    {
        poll();
        auto sent = take();
        if (sent.empty())
            return;
        daskoackset set;
        tuzRudpAckSetInit(&set);
        for (const auto &p : sent)
            tuzRudpAckSetRecord(&set, p.number, now);
        uint8_t ack[256];
        size_t n = 0;
        ASSERT_EQ(tuzRudpAckSetEncode(&set, now, ack, sizeof ack, &n), DASKO_OK);
        now += 1000;
        ASSERT_EQ(send({Bytes(ack, ack + n)}), DASKO_OK);
    }
    void readAll(uint32_t id)
    {
        uint8_t b[64];
        size_t n = 0;
        while (tuzRudpSessionStreamRead(s, id, b, sizeof b, &n) == DASKO_OK) {
        }
    }
    Bytes open(uint32_t id) { return frame(DASKO_FRAME_OPEN, {{id, 4}, {65536, 8}, {0, 1}, {1, 1}, {1, 2}}); }
    Bytes fin(uint32_t id) { return frame(DASKO_FRAME_STREAM, {{id, 4}, {0, 8}}, DASKO_STREAM_FIN); }
};

TEST(SessionShutdown, ADeclaredButUnopenedStreamHoldsTheDrain)
{
    Driven p;
    ASSERT_NE(p.s, nullptr);
    p.openPacer();
    ASSERT_EQ(tuzRudpSessionShutdown(p.s, 5000), DASKO_OK);
    ASSERT_EQ(p.send({p.frame(DASKO_FRAME_SHUTDOWN, {{3, 4}, {5000, 4}}), p.open(2), p.fin(1), p.fin(2)}), DASKO_OK);
    p.readAll(1);
    p.readAll(2);
    for (int i = 0; i < 3; i++)
        p.exchange();
    daskosessionstate st = p.state();
    EXPECT_TRUE(st.Shutdown.PeerRequested);
    EXPECT_TRUE(st.Shutdown.DeclarationAcknowledged);
    EXPECT_FALSE(st.Shutdown.Ready);

    ASSERT_EQ(p.send({p.open(4), p.fin(4)}), DASKO_OK);
    p.readAll(4);
    for (int i = 0; i < 3; i++)
        p.exchange();
    EXPECT_TRUE(p.state().Shutdown.Ready);
    // DRAINED went out once Ready.
    EXPECT_TRUE(p.state().Shutdown.DrainedAcknowledged);
    EXPECT_EQ(p.send({p.open(6)}), DASKO_MALFORMED);
}

TEST(SessionShutdown, StreamsThePeerOpensAfterOurRequestAreFinishedAtOnce)
{
    Driven p;
    ASSERT_NE(p.s, nullptr);
    ASSERT_EQ(tuzRudpSessionShutdown(p.s, 5000), DASKO_OK);
    ASSERT_EQ(p.send({p.open(2)}), DASKO_OK);
    p.poll();
    bool fin = false;
    for (const auto &pk : p.take())
        for (const auto &f : pk.frames)
            if (f.type == DASKO_FRAME_STREAM && dasko_test::streamId(f) == 2 && (f.flags & DASKO_STREAM_FIN))
                fin = true;
    EXPECT_TRUE(fin);
}

} // namespace
