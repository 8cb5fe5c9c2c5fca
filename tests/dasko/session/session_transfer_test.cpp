// Whole transfers between two sessions over the in-memory network: bytes
// and messages arrive exact under loss, reordering and duplication, the
// counters of both sides agree with the network's, and the drain ends
// cleanly on both sides.
#include "dasko/session/session_network.h"

#include <tuz/crypto.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using dasko_net::Conditions;
using dasko_net::Network;

constexpr uint64_t kMillisecond = 1000;

std::vector<uint8_t> pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> data(size);
    uint32_t x = seed;
    for (auto &b : data) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 16);
    }
    return data;
}

std::vector<uint8_t> digest(const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> d(32);
    EXPECT_TRUE(tuzSha256(data.data(), data.size(), d.data()));
    return d;
}

// Streams `data` over stream 1 from the initiator and reads it at the
// responder until the clean end.
struct ByteTransfer {
    Network &net;
    const std::vector<uint8_t> &data;
    size_t written = 0;
    bool finished = false, ended = false;
    std::vector<uint8_t> received;
    uint64_t firstWindow = 0, largestWindow = 0, lastWindow = 0, reductions = 0;
    ByteTransfer(Network &n, const std::vector<uint8_t> &d) : net(n), data(d)
    {
        net.app = [this] { pump(); };
    }
    void pump()
    {
        daskosession *a = net.side[0].s, *b = net.side[1].s;
        uint64_t window = net.side[0].state().Congestion.Window;
        if (firstWindow == 0)
            firstWindow = window;
        largestWindow = window > largestWindow ? window : largestWindow;
        reductions += window < lastWindow ? 1 : 0;
        lastWindow = window;
        while (net.active(0) && written < data.size()) {
            size_t n = 0;
            if (tuzRudpSessionWrite(a, data.data() + written, data.size() - written, &n) != DASKO_OK || n == 0)
                break;
            written += n;
            net.kick(0);
        }
        if (net.active(0) && written == data.size() && !finished) {
            finished = tuzRudpSessionFinish(a) == DASKO_OK;
            net.kick(0);
        }
        uint8_t buffer[16384];
        for (;;) {
            if (!net.active(1))
                break;
            size_t n = 0;
            daskoresult r = tuzRudpSessionRead(b, buffer, sizeof buffer, &n);
            if (r == DASKO_DONE)
                ended = true;
            if (r != DASKO_OK)
                break;
            received.insert(received.end(), buffer, buffer + n);
            net.kick(1);
        }
    }
};

// Both sides request shutdown and run until both sessions end; returns the
// time each linger began.
void drainBoth(Network &net, uint64_t lingerStart[2])
{
    ASSERT_EQ(tuzRudpSessionShutdown(net.side[0].s, 10000), DASKO_OK);
    ASSERT_EQ(tuzRudpSessionShutdown(net.side[1].s, 10000), DASKO_OK);
    net.kick(0);
    net.kick(1);
    lingerStart[0] = lingerStart[1] = 0;
    net.app = [&net, lingerStart] {
        for (int i = 0; i < 2; i++) {
            if (!net.active(i))
                continue;
            // Reading to the clean end completes the receiving half.
            uint8_t buffer[4096];
            size_t n = 0;
            while (tuzRudpSessionRead(net.side[i].s, buffer, sizeof buffer, &n) == DASKO_OK)
                net.kick(i);
            if (lingerStart[i] == 0 && net.side[i].state().Shutdown.LingerUntilUs != 0)
                lingerStart[i] = net.now;
        }
    };
    ASSERT_TRUE(net.runUntil([&net] { return !net.active(0) && !net.active(1); }, 20000000));
}

void expectSucceeded(const Network &net, const uint64_t lingerStart[2])
{
    for (int i = 0; i < 2; i++) {
        daskosessionstate st = net.side[i].state();
        EXPECT_EQ(net.side[i].end, DASKO_CLOSED) << "side " << i;
        EXPECT_EQ(st.Reason, DASKO_CLOSED);
        EXPECT_TRUE(st.Shutdown.Succeeded) << "side " << i;
        EXPECT_NE(lingerStart[i], 0u);
        EXPECT_GE(net.side[i].endedAt - lingerStart[i], 100 * kMillisecond) << "side " << i;
    }
}

TEST(SessionTransfer, TenMebibytesArriveExactUnderLossReorderingAndDuplication)
{
    Conditions c;
    c.loss = 0.05;
    c.duplicate = 0.01;
    c.delayUs = 10 * kMillisecond;
    c.jitterUs = 8 * kMillisecond;
    c.seed = 7;
    Network net(c);
    ASSERT_TRUE(net.ready());
    std::vector<uint8_t> data = pattern(10u << 20, 1);
    ByteTransfer t(net, data);
    ASSERT_TRUE(net.runUntil([&t] { return t.ended; }));
    ASSERT_EQ(t.received.size(), data.size());
    EXPECT_EQ(digest(t.received), digest(data));

    daskosessionstate a = net.side[0].state(), b = net.side[1].state();
    EXPECT_EQ(a.Reason, DASKO_OK);
    EXPECT_EQ(b.Reason, DASKO_OK);
    // Every datagram handed over is one counted send, and every delivery
    // has exactly one outcome at the receiver.
    EXPECT_EQ(a.SentPackets, net.side[0].sent);
    EXPECT_EQ(b.SentPackets, net.side[1].sent);
    for (int i = 0; i < 2; i++) {
        const Network::Side &sd = net.side[i];
        uint64_t outcomes = 0;
        for (uint64_t n : sd.results)
            outcomes += n;
        EXPECT_EQ(outcomes, sd.delivered);
        EXPECT_EQ(sd.results[DASKO_OK], sd.state().ReceivedPackets);
        EXPECT_EQ(sd.results[DASKO_AUTH_FAILED], 0u);
        EXPECT_EQ(sd.results[DASKO_BACKPRESSURE], 0u);
    }
    EXPECT_GT(a.LostPackets, 0u);
    EXPECT_GT(net.side[1].results[DASKO_DUPLICATE], 0u);
    // The window grew from its start and losses cut it back.
    EXPECT_GT(t.largestWindow, t.firstWindow);
    EXPECT_GT(t.reductions, 0u);
    EXPECT_EQ(b.ReceivedConnection, data.size());

    uint64_t lingerStart[2];
    drainBoth(net, lingerStart);
    expectSucceeded(net, lingerStart);
}

// A fast short path with 1 % loss and acknowledgements at the highest rate:
// a lost acknowledgement must not hold the receiver's ledger until its ACK
// reserve is full, or acknowledgements stop, the sender runs into probe
// timeouts and the transfer stalls for a second at a time.
TEST(SessionTransfer, LostAcknowledgementsNeverStallAFastPath)
{
    Conditions c;
    c.loss = 0.01;
    c.delayUs = 25;
    c.seed = 5;
    Network net(c, [](daskosessionconfig &config) {
        config.ControlPerSecond = 4096;
        config.Local.StreamCredit = config.Peer.StreamCredit = 1u << 20;
        config.Local.ConnectionCredit = config.Peer.ConnectionCredit = 16u << 20;
        config.ReceiveCapacity = config.TransmitCapacity = 1u << 20;
    });
    ASSERT_TRUE(net.ready());
    uint64_t dataPackets = 0;
    net.drop = [&dataPackets](int from, const uint8_t *, size_t size) {
        dataPackets += from == 0 && size > 1000 ? 1 : 0;
        return false;
    };
    std::vector<uint8_t> data = pattern(4u << 20, 5);
    ByteTransfer t(net, data);
    uint32_t largestHeld = 0;
    net.app = [&] {
        t.pump();
        uint32_t held = net.side[1].state().Sent.StoredPackets;
        largestHeld = held > largestHeld ? held : largestHeld;
    };
    uint64_t start = net.now;
    ASSERT_TRUE(net.runUntil([&t] { return t.ended; }));
    ASSERT_EQ(t.received.size(), data.size());
    EXPECT_EQ(digest(t.received), digest(data));

    daskosessionstate a = net.side[0].state(), b = net.side[1].state();
    EXPECT_GT(a.LostPackets, 0u);
    EXPECT_LT(largestHeld, b.Sent.TotalCapacity - 2);
    EXPECT_LE(a.ProbeTimeouts, 1u);
    EXPECT_LT(net.now - start, 300 * kMillisecond);
    // What goes out stays close to what the data needs.
    EXPECT_LE(dataPackets, data.size() / 1000 * 11 / 10);
}

// The receiver's NAT rebinds mid-transfer: it now sends from a new port,
// and its old port dies once the sender has followed it.
TEST(SessionTransfer, PeerThatMovesIsFollowedAfterValidation)
{
    Conditions c;
    c.loss = 0.01;
    c.jitterUs = 2 * kMillisecond;
    c.seed = 3;
    Network net(c);
    ASSERT_TRUE(net.ready());
    ASSERT_TRUE(net.enablePaths());
    std::vector<uint8_t> data = pattern(4u << 20, 5);
    ByteTransfer t(net, data);
    ASSERT_TRUE(net.runUntil([&] { return t.received.size() > data.size() / 3; }));
    ASSERT_EQ(net.side[0].state().Path.Validations, 0u);

    daskoaddress moved = Network::loopback(41000);
    net.side[1].former = net.side[1].address;
    net.side[1].address = moved;
    daskocongestion fresh;
    ASSERT_EQ(tuzRudpCongestionInit(&fresh, 0), DASKO_OK);
    bool switched = false;
    daskosessionstate atSwitch{};
    auto pump = net.app;
    net.app = [&] {
        daskosessionstate st = net.side[0].state();
        if (!switched && st.Path.Validations > 0) {
            switched = true;
            atSwitch = st;
            net.side[1].former = daskoaddress{};
        }
        pump();
    };
    ASSERT_TRUE(net.runUntil([&t] { return t.ended; }));
    ASSERT_EQ(t.received.size(), data.size());
    EXPECT_EQ(digest(t.received), digest(data));

    ASSERT_TRUE(switched);
    // Nothing of the old path stays in flight, and the window starts over.
    EXPECT_EQ(atSwitch.Congestion.BytesInFlight, 0u);
    EXPECT_EQ(atSwitch.Congestion.Window, fresh.Window);
    daskosessionstate a = net.side[0].state();
    EXPECT_TRUE(Network::same(a.Path.Active, moved));
    EXPECT_EQ(a.Path.Validations, 1u);
    EXPECT_EQ(a.Path.Failures, 0u);
    EXPECT_FALSE(a.Path.Validating);
    EXPECT_GT(a.Path.ReceivedUnvalidated, 0u);
    EXPECT_GT(a.Path.SentUnvalidated, 0u);
    EXPECT_LE(a.Path.SentUnvalidated, 3 * a.Path.ReceivedUnvalidated);
    EXPECT_EQ(a.Reason, DASKO_OK);
    EXPECT_EQ(net.side[1].state().Reason, DASKO_OK);
    // Refused packets from the new port were never acknowledged as admitted.
    EXPECT_GT(net.side[0].results[DASKO_BACKPRESSURE], 0u);
    EXPECT_EQ(net.side[0].results[DASKO_OK], a.ReceivedPackets);

    uint64_t lingerStart[2];
    drainBoth(net, lingerStart);
    expectSucceeded(net, lingerStart);
}

TEST(SessionTransfer, LargestMessagesArriveWhole)
{
    constexpr uint32_t kMax = 1u << 20;
    constexpr size_t kMessage = kMax - 4; // the largest a 1 MiB transmit buffer takes
    Conditions c;
    c.loss = 0.02;
    c.jitterUs = 4 * kMillisecond;
    Network net(c, [](daskosessionconfig &config) {
        config.Local.MaxMessageSize = config.Peer.MaxMessageSize = kMax;
        config.TransmitCapacity = kMax;
    });
    ASSERT_TRUE(net.ready());
    daskostreamconfig sc;
    tuzRudpStreamConfigInit(&sc);
    sc.Kind = DASKO_STREAM_MESSAGES;
    uint32_t id = 0;
    ASSERT_EQ(tuzRudpSessionStreamOpen(net.side[0].s, &sc, &id), DASKO_OK);
    std::vector<std::vector<uint8_t>> sent;
    for (uint32_t i = 0; i < 3; i++)
        sent.push_back(pattern(kMessage, 10 + i));
    size_t queued = 0;
    std::vector<std::vector<uint8_t>> got;
    std::vector<uint8_t> buffer(kMax);
    net.app = [&] {
        while (queued < sent.size() &&
               tuzRudpSessionMessageWrite(net.side[0].s, id, sent[queued].data(), kMessage) == DASKO_OK) {
            queued++;
            net.kick(0);
        }
        size_t n = 0;
        while (net.active(1) &&
               tuzRudpSessionMessageRead(net.side[1].s, id, buffer.data(), buffer.size(), &n) == DASKO_OK) {
            got.emplace_back(buffer.begin(), buffer.begin() + (long)n);
            net.kick(1);
        }
    };
    ASSERT_TRUE(net.runUntil([&] { return got.size() == sent.size(); }));
    for (size_t i = 0; i < sent.size(); i++)
        EXPECT_EQ(digest(got[i]), digest(sent[i])) << "message " << i;
    EXPECT_EQ(net.side[0].state().Reason, DASKO_OK);
    EXPECT_EQ(net.side[1].state().Reason, DASKO_OK);
}

} // namespace
