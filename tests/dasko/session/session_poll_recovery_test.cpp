// Recovery and timers through Poll: probes, losses, persistent congestion,
// credit grants, the keep-alive, the progress deadline, message staging and
// key rotation, driven by the ledger events a test applies on a virtual
// clock. The python reference peer opens a captured packet stream.
#include "dasko/dasko_fixtures.h"
#include "dasko/sent/allocation_probe.h"
#include "dasko/session/session_poll_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

using namespace dasko_test;
using dasko::session::pto;

namespace {

std::vector<uint64_t> numbers(const std::vector<Packet> &packets)
{
    std::vector<uint64_t> out;
    for (const Packet &p : packets)
        out.push_back(p.number);
    return out;
}

// Polls at each due time until `until` is true or a cap is reached.
template <class F>
std::vector<Packet> pollUntil(PollSession &t, F until)
{
    std::vector<Packet> all;
    for (int i = 0; i < 200 && !until(); i++) {
        t.now = std::max(t.now, t.poll());
        for (Packet &p : t.take())
            all.push_back(std::move(p));
    }
    return all;
}

TEST(DaskoSessionPollRecovery, ProbeTimeoutSendsTwoProbesOfTheOldestBytesThroughAFullWindow)
{
    PollSession t;
    ASSERT_NE(t.s, nullptr);
    t.write(0, 30000);
    pollUntil(t, [&] { return t.s->congestion.BytesInFlight + 1200 > t.s->congestion.Window; });
    t.now = t.s->ptoDeadlineUs;
    AllocationProbe allocations;
    t.poll();
    EXPECT_EQ(allocations.peak(), 0u);
    std::vector<Packet> probes = t.take();
    ASSERT_EQ(probes.size(), 2u);
    for (const Packet &p : probes) {
        EXPECT_TRUE(t.flagged(p.number, DASKO_SENT_PROBE));
        const Frame *f = p.find(DASKO_FRAME_STREAM);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(streamOffset(*f), 0u);
        EXPECT_EQ(p.frames.back().type, DASKO_FRAME_KEY_CONFIRM);
    }
    daskosessionstate st = t.state();
    EXPECT_EQ(st.ProbeTimeouts, 1u);
    EXPECT_EQ(st.PtoBackoff, 1u);
    EXPECT_EQ(st.OutstandingProbes, 0u);
    EXPECT_GT(st.Congestion.BytesInFlight, st.Congestion.Window);
    // The deadline backs off; an ACK of new data resets it.
    EXPECT_EQ(t.s->ptoDeadlineUs, t.now + pto(*t.s, 1));
    t.now += 1000;
    ASSERT_EQ(t.ack({{probes[1].number, probes[1].number}}), DASKO_OK);
    EXPECT_EQ(t.state().PtoBackoff, 0u);
    EXPECT_EQ(allocations.peak(), 0u);
}

TEST(DaskoSessionPollRecovery, LostChunkIsResentAndReleasedOnce)
{
    PollSession t;
    ASSERT_NE(t.s, nullptr);
    t.openPacer();
    t.write(0, 4 * 1112);
    t.poll();
    std::vector<uint64_t> sent = numbers(t.take());
    ASSERT_EQ(sent, (std::vector<uint64_t>{2, 3, 4, 5}));
    t.now += 1000;
    ASSERT_EQ(t.ack({{3, 5}}), DASKO_OK); // 2 is three behind: lost
    EXPECT_EQ(t.state().LostPackets, 1u);
    t.now += 1000;
    t.poll();
    std::vector<Packet> again = t.take();
    ASSERT_EQ(again.size(), 1u);
    const Frame *f = again[0].find(DASKO_FRAME_STREAM);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(streamOffset(*f), 0u);
    EXPECT_EQ(streamSize(*f), 1112u);
    t.now += 1000;
    t.s->slots[0].events = 0;
    ASSERT_EQ(t.ack({{again[0].number, again[0].number}}), DASKO_OK);
    daskotransmitstate ts = t.state().Transmit;
    EXPECT_EQ(ts.BaseOffset, 4u * 1112);
    EXPECT_EQ(ts.PendingBytes, 0u);
    EXPECT_TRUE(t.s->slots[0].events & DASKO_STREAM_WRITE_READY);
    // A late ACK of the first copy changes nothing.
    t.s->slots[0].events = 0;
    ASSERT_EQ(t.ack({{2, again[0].number}}), DASKO_OK);
    EXPECT_EQ(t.state().Transmit.BaseOffset, 4u * 1112);
    EXPECT_EQ(t.s->slots[0].events, 0u);
    EXPECT_EQ(t.s->slots[0].references, 0u);
}

TEST(DaskoSessionPollRecovery, CreditGrantsRepeatUntilAcknowledged)
{
    PollSession t;
    ASSERT_NE(t.s, nullptr);
    // 10,000 bytes of stream 1 arrive and are read.
    Bytes out(10000);
    t.arrive(0, Bytes(10000, 'r'));
    size_t read = 0;
    ASSERT_EQ(tuzRudpReceiveRead(t.s->slots[0].receive, out.data(), out.size(), &read), DASKO_OK);
    dasko::session::releaseCredit(*t.s, 0, read);
    uint64_t connection = t.s->config.Local.ConnectionCredit + 10000;
    uint64_t stream = 10000 + t.s->config.Local.StreamCredit;
    auto grants = [&](const Packet &p) {
        const Frame *md = p.find(DASKO_FRAME_MAX_DATA), *msd = p.find(DASKO_FRAME_MAX_STREAM_DATA);
        return md && msd && md->field(0, 8) == connection && streamId(*msd) == 1 && msd->field(4, 8) == stream;
    };
    t.poll();
    std::vector<Packet> first = t.take();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(grants(first[0]));
    EXPECT_EQ(first[0].find(DASKO_FRAME_PING), nullptr); // control frames elicit by themselves
    EXPECT_TRUE(t.state().ProgressAtUs == t.now && t.s->progressArmed);
    // Unacknowledged: again one PTO after the send.
    uint64_t sentAt = t.now;
    t.now = sentAt + pto(*t.s, 0) - 1;
    t.poll();
    EXPECT_TRUE(t.take().empty());
    t.now = sentAt + pto(*t.s, 0);
    t.poll();
    std::vector<Packet> repeat = t.take();
    ASSERT_FALSE(repeat.empty());
    EXPECT_TRUE(grants(repeat[0]));
    // Lost: out again as soon as the loss is declared.
    t.openPacer();
    t.write(0, 3 * 1112);
    t.now += 1000;
    t.poll();
    std::vector<Packet> laterPackets = t.take();
    std::vector<uint64_t> later = numbers(laterPackets);
    ASSERT_GE(later.size(), 3u);
    t.now += 1000;
    ASSERT_EQ(t.ack({{later.front(), later.back()}}), DASKO_OK);
    t.poll();
    std::vector<Packet> resent = t.take();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_TRUE(grants(resent[0]));
    // Acknowledged: never again.
    t.now += 1000;
    ASSERT_EQ(t.ack({{resent[0].number, resent[0].number}}), DASKO_OK);
    EXPECT_EQ(t.state().ReceiveLimit, connection);
    EXPECT_FALSE(t.s->progressArmed);
    t.now += 10 * pto(*t.s, 0);
    t.poll();
    for (const Packet &p : t.take())
        EXPECT_EQ(p.find(DASKO_FRAME_MAX_DATA), nullptr);
}

TEST(DaskoSessionPollRecovery, PersistentCongestionCollapsesOnceUnlessAPacketInsideIsAcked)
{
    for (bool ackInside : {false, true}) {
        SCOPED_TRACE(ackInside);
        PollSession t([](daskosessionconfig &c) { c.InitialRttUs = 10000; });
        ASSERT_NE(t.s, nullptr);
        t.write(0, 100);
        t.poll();
        t.take();
        t.now += 10000;
        ASSERT_EQ(t.ack({{2, 2}}), DASKO_OK); // the first RTT sample
        ASSERT_TRUE(t.s->rtt.HasSample);
        t.s->congestion.Window = 100000;
        uint64_t p0 = pto(*t.s, 0);
        t.write(0, 1000);
        t.poll();
        ASSERT_EQ(numbers(t.take()), std::vector<uint64_t>{3});
        t.now += 5 * p0; // the probe timer fired long ago
        t.poll();
        ASSERT_EQ(numbers(t.take()), (std::vector<uint64_t>{4, 5}));
        t.now += p0; // before the backed-off timer, well past the loss delay
        t.write(0, 500);
        t.poll();
        std::vector<uint64_t> after = numbers(t.take());
        ASSERT_FALSE(after.empty());
        ASSERT_EQ(after[0], 6u);
        t.now += 1000;
        if (ackInside)
            ASSERT_EQ(t.ack({{6, after.back()}, {4, 4}}), DASKO_OK);
        else
            ASSERT_EQ(t.ack({{6, after.back()}}), DASKO_OK);
        daskosessionstate st = t.state();
        EXPECT_EQ(st.PersistentCongestion, ackInside ? 0u : 1u);
        EXPECT_EQ(st.LostPackets, ackInside ? 2u : 3u);
        if (!ackInside) {
            EXPECT_EQ(st.Congestion.Window, (uint64_t)DASKO_CC_MINIMUM_WINDOW);
        }
    }
}

TEST(DaskoSessionPollRecovery, KeepAlivePingsAThirdOfTheIdleTimeoutAfterTheLastExchange)
{
    PollSession t([](daskosessionconfig &c) {
        c.KeepAliveUs = 5000000;
        c.Local.IdleTimeoutMs = 9000;
    });
    ASSERT_NE(t.s, nullptr);
    uint64_t start = t.now;
    EXPECT_EQ(t.poll(), start + 3000000);
    EXPECT_TRUE(t.take().empty());
    t.now = start + 1000000;
    t.receive(2); // the peer's last packet
    t.s->ackPending = false;
    t.s->ackDueUs = dasko::session::kNever;
    EXPECT_EQ(t.poll(), start + 4000000);
    t.now = start + 4000000;
    t.poll();
    std::vector<Packet> ping = t.take();
    ASSERT_EQ(ping.size(), 1u);
    ASSERT_EQ(ping[0].frames.size(), 2u);
    EXPECT_EQ(ping[0].frames[0].type, DASKO_FRAME_PING);
    EXPECT_EQ(ping[0].frames[1].type, DASKO_FRAME_KEY_CONFIRM);
    EXPECT_EQ(t.state().ProgressAtUs, start); // a PING is no progress
    t.now += 1000;
    ASSERT_EQ(t.ack({{ping[0].number, ping[0].number}}), DASKO_OK);
    EXPECT_EQ(t.poll(), t.now + 3000000); // the ACK's arrival is the last exchange
}

TEST(DaskoSessionPollRecovery, ProgressDeadlineEndsASessionThePeerOnlyPings)
{
    PollSession t([](daskosessionconfig &c) { c.ProgressTimeoutUs = 2000000; });
    ASSERT_NE(t.s, nullptr);
    uint64_t start = t.now;
    t.write(0, 500);
    t.poll();
    ASSERT_TRUE(t.s->progressArmed);
    EXPECT_EQ(t.state().ProgressAtUs, start);
    daskoresult r = DASKO_OK;
    while (r == DASKO_OK && t.now < start + 10000000) {
        t.now += 250000;
        r = t.input({DASKO_FRAME_PING, 0, 0, 0}); // PINGs keep the idle timer alive
        uint64_t due = 0;
        if (r == DASKO_OK)
            r = tuzRudpSessionPoll(t.s, t.now, &due);
    }
    EXPECT_EQ(r, DASKO_TIMEOUT);
    EXPECT_EQ(t.now, start + 2000000);
    EXPECT_EQ(t.state().Reason, DASKO_TIMEOUT);
    t.take();
}

TEST(DaskoSessionPollRecovery, MessageStagingTakes4096BytesPerPollAndRefusesOversizedRecords)
{
    for (uint32_t length : {10000u, 70000u}) {
        SCOPED_TRACE(length);
        PollSession t([](daskosessionconfig &c) {
            c.Local.MaxMessageSize = 65536;
            c.Peer.MaxMessageSize = 65536;
            c.ReceiveCapacity = 131072;
            c.Local.StreamCredit = 131072;
        });
        ASSERT_NE(t.s, nullptr);
        uint32_t slot = t.s->config.StreamCapacity; // the first remote slot
        dasko::session::initStream(*t.s, slot, 2, DASKO_STREAM_MESSAGES, 1, 1, false, 65536);
        Bytes record = {(uint8_t)(length >> 24), (uint8_t)(length >> 16), (uint8_t)(length >> 8), (uint8_t)length};
        record.resize(4 + 10000, 'm');
        // Straight into the buffer: input would stage the record itself.
        daskoreceivechange change;
        for (size_t at = 0; at < record.size(); at += 1000) {
            size_t n = std::min<size_t>(1000, record.size() - at);
            ASSERT_EQ(tuzRudpReceivePush(t.s->slots[slot].receive, at, record.data() + at, n, false, &change),
                      DASKO_OK);
        }
        t.s->slots[slot].stageMessage = true;
        uint64_t limit = t.s->receiveLimit;
        if (length > 65536) {
            t.poll(DASKO_MALFORMED);
            EXPECT_EQ(t.state().Reason, DASKO_MALFORMED);
            continue;
        }
        for (uint64_t staged : {4096u, 8192u, 10004u}) {
            uint64_t due = t.poll();
            daskoreceivestate rs;
            tuzRudpReceiveState(t.s->slots[slot].receive, &rs);
            EXPECT_EQ(rs.ReadOffset, staged);
            EXPECT_EQ(t.s->receiveLimit, limit + staged);
            if (staged < 10004) {
                EXPECT_LE(due, t.now + 1000); // more to stage
            }
            t.now += 10;
        }
        size_t size = 0;
        EXPECT_EQ(tuzRudpMessagePeek(t.s->slots[slot].message, &size), DASKO_OK);
        EXPECT_EQ(size, 10000u);
        EXPECT_FALSE(t.s->slots[slot].stageMessage);
    }
}

TEST(DaskoSessionPollRecovery, DatagramsAreNeverRetransmitted)
{
    PollSession t([](daskosessionconfig &c) {
        c.Datagrams = {.Channels = 1, .SendCapacity = 4, .ReceiveCapacity = 4, .PayloadCapacity = 200};
    });
    ASSERT_NE(t.s, nullptr);
    daskodatagramchannel channel;
    tuzRudpDatagramChannelInit(&channel);
    channel.Id = 5;
    channel.Mode = DASKO_DATAGRAM_ORDERED;
    ASSERT_EQ(tuzRudpDatagramConfigure(t.s->datagrams, &channel), DASKO_OK);
    uint64_t sequence = 0;
    Bytes payload(150, 'd');
    ASSERT_EQ(tuzRudpDatagramWrite(t.s->datagrams, 5, payload.data(), payload.size(), t.now, 0, &sequence), DASKO_OK);
    t.openPacer();
    t.write(0, 3 * 1112);
    t.poll();
    std::vector<Packet> packets = t.take();
    ASSERT_EQ(packets.size(), 4u);
    uint64_t carrier = 0;
    for (const Packet &p : packets)
        if (const Frame *d = p.find(DASKO_FRAME_DATAGRAM)) {
            carrier = p.number;
            EXPECT_EQ(d->flags, DASKO_DATAGRAM_SEQUENCED);
            EXPECT_EQ(d->field(0, 4), 5u);
            EXPECT_EQ(d->field(4, 8), sequence);
            EXPECT_EQ(d->body.size(), 12u + 150);
            EXPECT_EQ(p.frames.back().type, DASKO_FRAME_KEY_CONFIRM);
        }
    // Datagrams take the turn after the first stream packet.
    EXPECT_EQ(carrier, packets[1].number);
    t.now += 1000;
    ASSERT_EQ(t.ack({{carrier + 1, packets.back().number}}), DASKO_OK);
    ASSERT_EQ(t.ack({{packets[0].number, packets[0].number}, }), DASKO_OK);
    t.now += 1000000;
    t.ack({{carrier + 1, packets.back().number}});
    daskosessionstate st = t.state();
    EXPECT_EQ(st.DatagramLost, 1u);
    EXPECT_EQ(st.DatagramAcknowledged, 0u);
    for (int i = 0; i < 5; i++) {
        t.now += 100000;
        t.poll();
    }
    for (const Packet &p : t.take())
        EXPECT_EQ(p.find(DASKO_FRAME_DATAGRAM), nullptr);
    // With nothing else to send a datagram goes out on its own, with the
    // pending ACK in front of it.
    ASSERT_EQ(t.input({DASKO_FRAME_PING, 0, 0, 0}), DASKO_OK);
    ASSERT_EQ(t.input({DASKO_FRAME_PING, 0, 0, 0}), DASKO_OK);
    ASSERT_EQ(tuzRudpDatagramWrite(t.s->datagrams, 5, payload.data(), 20, t.now, 0, &sequence), DASKO_OK);
    t.poll();
    std::vector<Packet> alone = t.take();
    ASSERT_EQ(alone.size(), 1u);
    ASSERT_EQ(alone[0].frames.size(), 3u);
    EXPECT_EQ(alone[0].frames[0].type, DASKO_FRAME_ACK);
    EXPECT_EQ(alone[0].frames[1].type, DASKO_FRAME_DATAGRAM);
    EXPECT_EQ(alone[0].frames[2].type, DASKO_FRAME_KEY_CONFIRM);
    EXPECT_FALSE(t.state().AckPending);
}

TEST(DaskoSessionPollRecovery, StreamsShareByQuantum)
{
    PollSession t([](daskosessionconfig &c) {
        c.TransmitCapacity = 1048576;
        c.Peer.StreamCredit = 1048576;
        c.Peer.ConnectionCredit = 67108864;
        c.PacketCapacity = 256;
    });
    ASSERT_NE(t.s, nullptr);
    t.openPacer();
    uint32_t heavy = t.open(0, 16), light = t.open(3, 1);
    t.write(heavy, 400000, 'h');
    t.write(light, 400000, 'l');
    std::map<uint32_t, uint64_t> bytes;
    for (int i = 0; i < 40; i++) {
        t.now += 10;
        t.poll();
        for (const Packet &p : t.take())
            if (const Frame *f = p.find(DASKO_FRAME_STREAM))
                bytes[streamId(*f)] += streamSize(*f);
    }
    ASSERT_GT(bytes[5], 0u);
    double ratio = (double)bytes[3] / (double)bytes[5];
    EXPECT_GT(ratio, 40.0);
    EXPECT_LT(ratio, 90.0);
}

TEST(DaskoSessionPollRecovery, SendKeyRotatesAfterKeyUpdatePacketsAndTheReferenceOpensEverything)
{
    PollSession t([](daskosessionconfig &c) { c.KeyUpdatePackets = 8; });
    ASSERT_NE(t.s, nullptr);
    t.openPacer();
    t.write(0, 20 * 1112);
    std::vector<Packet> packets;
    for (int i = 0; i < 3; i++) {
        t.now += 10;
        t.poll();
        for (Packet &p : t.take())
            packets.push_back(std::move(p));
    }
    ASSERT_EQ(packets.size(), 20u);
    // Packet 1 was the handshake's proof: seven more fill epoch 1.
    for (const Packet &p : packets)
        EXPECT_EQ(p.epoch, p.number <= 8 ? 1u : 2u) << p.number;
    // Without the peer's confirmation the key stays put.
    EXPECT_EQ(t.state().KeyUpdates, 1u);

    std::string script = "key " + dasko_test::hex(t.sendKey) + "\nid " + dasko_test::hex(t.peerId) + "\n";
    for (const Packet &p : packets)
        script += "packet " + dasko_test::hex(p.wire) + "\n";
    std::vector<std::string> lines = referenceLines("open", script);
    ASSERT_EQ(lines.size(), packets.size());
    uint64_t offset = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        std::string expected = "ok " + std::to_string(packets[i].epoch) + " " + dasko_test::hex(packets[i].plain);
        EXPECT_EQ(lines[i], expected);
        const Frame *f = packets[i].find(DASKO_FRAME_STREAM);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(streamOffset(*f), offset);
        offset += streamSize(*f);
    }
    EXPECT_EQ(offset, 20u * 1112);
}

} // namespace
