// Poll and packet assembly: sessions from real handshakes, every packet
// opened with the peer's protector and decoded with the frame codec.
#include "dasko/session/session_poll_harness.h"
#include "dasko/sent/allocation_probe.h"

#include <gtest/gtest.h>

#include <map>

using namespace dasko_test;

namespace {

TEST(DaskoSessionPoll, RefusesBadCallsAndTimeGoingBackwards)
{
    PollSession t;
    ASSERT_NE(t.s, nullptr);
    uint64_t due = 0;
    EXPECT_EQ(tuzRudpSessionPoll(nullptr, t.now, &due), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionPoll(t.s, t.now, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionPoll(t.s, t.now - 1, &due), DASKO_ARGUMENT);
    // From inside the send callback every call is refused.
    t.write(0, 100);
    daskoresult inside = DASKO_OK;
    t.onSend = [&] { inside = tuzRudpSessionPoll(t.s, t.now, &due); };
    t.poll();
    EXPECT_EQ(inside, DASKO_ARGUMENT);
    EXPECT_EQ(t.take().size(), 1u);
    // An idle session with nothing to send waits for its idle deadline.
    t.onSend = nullptr;
    t.ack({{2, 2}});
    t.now += 1000;
    EXPECT_EQ(t.poll(), t.state().LastActivityUs + 30000000);
    EXPECT_TRUE(t.take().empty());
}

TEST(DaskoSessionPoll, OpensNewStreamFirstThenSendsContiguousChunksWithKeyConfirm)
{
    PollSession t;
    ASSERT_NE(t.s, nullptr);
    t.openPacer();
    t.write(0, 3000, '1');
    uint32_t slot = t.open();
    t.write(slot, 2000, '3');
    uint64_t due = t.poll();
    std::vector<Packet> packets = t.take();
    ASSERT_GE(packets.size(), 2u);
    ASSERT_LE(packets.size(), (size_t)DASKO_SESSION_POLL_BURST);
    // The OPEN of stream 3 leads, ahead of stream 1's backlog.
    const Frame *open = packets[0].find(DASKO_FRAME_OPEN);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(streamId(*open), 3u);
    EXPECT_EQ(open->field(4, 8), t.s->config.Local.StreamCredit);
    EXPECT_EQ(packets[0].frames[0].type, DASKO_FRAME_OPEN);
    std::map<uint32_t, uint64_t> next;
    for (const Packet &p : packets) {
        EXPECT_GE(p.size, (size_t)DASKO_SENT_BYTES_MIN);
        EXPECT_LE(p.size, (size_t)DASKO_PACKET_MAX);
        uint32_t streams = 0;
        for (const Frame &f : p.frames) {
            if (f.type != DASKO_FRAME_STREAM)
                continue;
            streams++;
            EXPECT_EQ(streamOffset(f), next[streamId(f)]) << "stream " << streamId(f);
            next[streamId(f)] += streamSize(f);
            for (uint8_t b : Bytes(f.body.begin() + 12, f.body.end()))
                ASSERT_EQ(b, streamId(f) == 1 ? '1' : '3');
        }
        EXPECT_LE(streams, 1u);
        ASSERT_TRUE(p.eliciting());
        EXPECT_EQ(p.frames.back().type, DASKO_FRAME_KEY_CONFIRM);
        EXPECT_EQ(p.frames.back().field(0, 4), 1u);
    }
    EXPECT_EQ(next[1] + next[3], 5000u);
    EXPECT_EQ(due, t.s->ptoDeadlineUs); // nothing left but the probe timer
    EXPECT_EQ(due, t.now + dasko::session::pto(*t.s, 0));
    EXPECT_EQ(t.state().SentPackets, packets.size());
    EXPECT_EQ(t.state().SentConnection, 5000u);
}

TEST(DaskoSessionPoll, BurstStopsAtEightPacketsWithADueTimeWithinAMillisecond)
{
    PollSession t([](daskosessionconfig &c) { c.InitialRttUs = 2000; });
    ASSERT_NE(t.s, nullptr);
    t.openPacer();
    t.write(0, 10 * 1112); // ten full packets
    AllocationProbe probe;
    uint64_t due = t.poll();
    EXPECT_EQ(probe.peak(), 0u);
    EXPECT_EQ(t.take().size(), 8u);
    EXPECT_LE(due, t.now + 1000);
    t.now = due;
    t.poll();
    EXPECT_EQ(t.take().size(), 2u);
}

TEST(DaskoSessionPoll, PacketsStayWithinTheEffectivePacketSize)
{
    struct Case {
        bool discover;
        uint32_t peerSize;
        size_t largest;
    };
    for (Case c : {Case{false, 1200, 1200}, Case{false, 600, 600}, Case{true, 1200, 512}}) {
        SCOPED_TRACE(c.largest);
        PollSession t([&](daskosessionconfig &config) {
            config.DiscoverMtu = c.discover;
            config.Peer.DatagramSize = c.peerSize;
        });
        ASSERT_NE(t.s, nullptr);
        t.openPacer();
        t.write(0, 5000);
        t.poll();
        std::vector<Packet> packets = t.take();
        ASSERT_GE(packets.size(), 2u);
        EXPECT_EQ(packets[0].size, c.largest);
        EXPECT_EQ(streamSize(*packets[0].find(DASKO_FRAME_STREAM)), c.largest - 88);
        for (const Packet &p : packets)
            EXPECT_LE(p.size, c.largest);
    }
}

TEST(DaskoSessionPoll, PacerSpreadsPacketsWhenNotOpened)
{
    PollSession t;
    ASSERT_NE(t.s, nullptr);
    t.write(0, 5 * 1120);
    uint64_t due = t.poll();
    size_t first = t.take().size();
    EXPECT_GE(first, 1u);
    EXPECT_LT(first, 5u);
    EXPECT_GT(due, t.now);
    EXPECT_LT(due, t.now + 1000000);
    t.now = due;
    t.poll();
    EXPECT_GE(t.take().size(), 1u);
}

TEST(DaskoSessionPoll, RefusingCallbackLeavesAGapThatAcksMustNotCover)
{
    PollSession t;
    ASSERT_NE(t.s, nullptr);
    t.write(0, 500);
    t.answer = DASKO_BACKPRESSURE;
    uint64_t due = t.poll();
    EXPECT_TRUE(t.refusesAck({{2, 2}})); // beyond anything recorded
    EXPECT_LE(due, t.now + 1000);
    daskosessionstate st = t.state();
    EXPECT_EQ(st.Reason, DASKO_OK);
    EXPECT_EQ(st.OutputBackpressure, 1u);
    EXPECT_EQ(st.SentPackets, 0u);
    EXPECT_EQ(st.Sent.StoredPackets, 0u);
    EXPECT_EQ(st.SentConnection, 0u);
    EXPECT_EQ(st.Congestion.BytesInFlight, 0u);
    // The next attempt goes out with packet number 3; 2 was spent.
    t.answer = DASKO_OK;
    t.now += 1000;
    t.poll();
    std::vector<Packet> packets = t.take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].number, 3u);
    EXPECT_EQ(streamOffset(*packets[0].find(DASKO_FRAME_STREAM)), 0u);
    EXPECT_TRUE(t.refusesAck({{2, 3}}));
    EXPECT_TRUE(t.refusesAck({{2, 2}}));
    EXPECT_EQ(t.ack({{3, 3}}), DASKO_OK);
    EXPECT_EQ(t.state().Transmit.PendingBytes, 0u);
    // A terminal transport failure ends the session.
    t.write(0, 10);
    t.answer = DASKO_IO_ERROR;
    t.now += 100000; // past the pacer
    t.poll(DASKO_IO_ERROR);
    EXPECT_EQ(t.state().Reason, DASKO_IO_ERROR);
}

TEST(DaskoSessionPoll, FullWindowSendsAtMostAnAckOnlyPacket)
{
    PollSession t;
    ASSERT_NE(t.s, nullptr);
    t.write(0, 60000);
    // Fill the window over several polls, then ask for more.
    for (int i = 0; i < 40; i++) {
        uint64_t due = t.poll();
        if (t.s->congestion.BytesInFlight + 1200 > t.s->congestion.Window)
            break;
        t.now = due;
    }
    t.take();
    uint64_t inFlight = t.state().Congestion.BytesInFlight;
    t.receive(2);
    t.receive(3);
    t.now += 100;
    t.poll();
    std::vector<Packet> packets = t.take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_FALSE(packets[0].eliciting());
    EXPECT_EQ(packets[0].frames.size(), 1u);
    EXPECT_EQ(packets[0].frames[0].type, DASKO_FRAME_ACK);
    EXPECT_EQ(t.state().Congestion.BytesInFlight, inFlight);
    EXPECT_EQ(t.state().OutputBackpressure, 0u);
    EXPECT_FALSE(t.state().AckPending);
}

TEST(DaskoSessionPoll, AckOnlyPacketsAreRateLimited)
{
    PollSession t([](daskosessionconfig &c) { c.ControlPerSecond = 300; });
    ASSERT_NE(t.s, nullptr);
    t.receive(2);
    uint64_t due = t.poll();
    EXPECT_TRUE(t.take().empty()); // the first waits for the ACK delay
    EXPECT_EQ(due, t.now + t.s->config.Local.MaxAckDelayUs);
    t.receive(3); // the second makes it due at once
    t.poll();
    std::vector<Packet> packets = t.take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_FALSE(packets[0].eliciting());
    const Frame *ack = packets[0].find(DASKO_FRAME_ACK);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->field(4, 2), 1u);
    EXPECT_EQ(ack->field(8, 8), 1u); // packets 1..3
    EXPECT_EQ(ack->field(16, 8), 3u);
    uint64_t gap = (1000000 + 299) / 300;
    t.receive(4);
    t.receive(5);
    t.now += 1;
    due = t.poll();
    EXPECT_TRUE(t.take().empty());
    EXPECT_EQ(due, t.now - 1 + gap);
    t.now = due;
    t.poll();
    EXPECT_EQ(t.take().size(), 1u);
}

TEST(DaskoSessionPoll, PiggybackedAckCarriesTheNineteenNewestRanges)
{
    PollSession t;
    ASSERT_NE(t.s, nullptr);
    for (uint64_t n = 3; n < 3 + 2 * 25; n += 2)
        t.receive(n);
    t.write(0, 100);
    t.poll();
    std::vector<Packet> packets = t.take();
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_EQ(packets[0].frames[0].type, DASKO_FRAME_ACK);
    const Frame &ack = packets[0].frames[0];
    ASSERT_EQ(ack.field(4, 2), 19u);
    EXPECT_EQ(ack.field(8, 8), 51u); // newest first
    EXPECT_EQ(packets[0].frames[1].type, DASKO_FRAME_STREAM);
    EXPECT_FALSE(t.state().AckPending);
}

} // namespace
