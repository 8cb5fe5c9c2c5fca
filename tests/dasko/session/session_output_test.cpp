// Stream and lifecycle calls seen through real output: packets a session
// seals in Poll, opened with the peer's protector, and acknowledgements
// applied through the ledger, on a virtual clock.
#include "dasko/session/session_poll_harness.h"

#include <cstring>
#include <functional>
#include <string>

using namespace dasko_test;

namespace {

constexpr uint64_t kMs = 1000;

daskostreamstate streamState(const PollSession &t, uint32_t id)
{
    daskostreamstate st{};
    EXPECT_EQ(tuzRudpSessionStreamState(t.s, id, &st), DASKO_OK);
    return st;
}

// Frames of one type in a batch of packets.
std::vector<Frame> framesOf(const std::vector<Packet> &packets, uint8_t type)
{
    std::vector<Frame> out;
    for (const Packet &p : packets)
        for (const Frame &f : p.frames)
            if (f.type == type)
                out.push_back(f);
    return out;
}

// The peer's bytes on a stream, pushed the way input does.
void deliver(daskosession *s, uint32_t id, uint64_t offset, const Bytes &data, bool fin)
{
    uint32_t slot = dasko::session::slotOf(*s, id);
    ASSERT_NE(slot, dasko::session::kNoSlot);
    for (size_t done = 0; done < data.size() || (fin && done == 0 && data.empty());) {
        size_t size = std::min<size_t>(data.size() - done, DASKO_STREAM_CHUNK_MAX);
        daskoreceivechange change;
        bool last = done + size == data.size();
        ASSERT_EQ(tuzRudpReceivePush(s->slots[slot].receive, offset + done, data.data() + done, size, fin && last,
                                     &change),
                  DASKO_OK);
        s->receivedConnection += change.HighestDelta;
        done += size;
        if (size == 0)
            break;
    }
}

// Every entry point refuses calls made from inside the send callback, and
// they change nothing.
TEST(DaskoSessionOutput, CallsFromInsideTheCallbackAreRefused)
{
    PollSession t([](daskosessionconfig &c) {
        tuzRudpDatagramConfigInit(&c.Datagrams);
        c.Local.MaxMessageSize = c.Peer.MaxMessageSize = 4096;
    });
    ASSERT_NE(t.s, nullptr);
    daskosession *s = t.s;
    daskostreamconfig sc;
    tuzRudpStreamConfigInit(&sc);
    uint32_t stream = 0;
    sc.Kind = DASKO_STREAM_MESSAGES;
    ASSERT_EQ(tuzRudpSessionStreamOpen(s, &sc, &stream), DASKO_OK);
    size_t count = 0;
    ASSERT_EQ(tuzRudpSessionWrite(s, "abc", 3, &count), DASKO_OK);

    uint8_t buffer[16];
    uint32_t id = 0;
    uint64_t sequence = 0, due = 0;
    daskostreamevent event;
    daskostreamstate streamInfo;
    daskosessionstate state;
    daskodatagraminfo info;
    daskodatagramchannel channel;
    tuzRudpDatagramChannelInit(&channel);
    channel.Id = 1;
    daskodatagramchannelstate channelState;
    const std::pair<const char *, std::function<daskoresult()>> calls[] = {
        {"State", [&] { return tuzRudpSessionState(s, &state); }},
        {"Abort", [&] { return tuzRudpSessionAbort(s, DASKO_CANCELLED); }},
        {"Poll", [&] { return tuzRudpSessionPoll(s, t.now, &due); }},
        {"StreamOpen", [&] { return tuzRudpSessionStreamOpen(s, &sc, &id); }},
        {"Write", [&] { return tuzRudpSessionWrite(s, "abc", 3, &count); }},
        {"Read", [&] { return tuzRudpSessionRead(s, buffer, sizeof buffer, &count); }},
        {"Finish", [&] { return tuzRudpSessionFinish(s); }},
        {"Stop", [&] { return tuzRudpSessionStop(s, 1); }},
        {"StreamReset", [&] { return tuzRudpSessionStreamReset(s, 1, 1); }},
        {"StreamRetire", [&] { return tuzRudpSessionStreamRetire(s, stream); }},
        {"StreamState", [&] { return tuzRudpSessionStreamState(s, 1, &streamInfo); }},
        {"NextEvent", [&] { return tuzRudpSessionStreamNextEvent(s, &event); }},
        {"MessageWrite", [&] { return tuzRudpSessionMessageWrite(s, stream, "m", 1); }},
        {"MessagePeek", [&] { return tuzRudpSessionMessagePeek(s, stream, &count); }},
        {"MessageRead", [&] { return tuzRudpSessionMessageRead(s, stream, buffer, sizeof buffer, &count); }},
        {"DatagramConfigure", [&] { return tuzRudpSessionDatagramConfigure(s, &channel); }},
        {"DatagramChannelState", [&] { return tuzRudpSessionDatagramChannelState(s, 1, &channelState); }},
        {"DatagramPeek", [&] { return tuzRudpSessionDatagramPeek(s, &info); }},
        {"DatagramRead", [&] { return tuzRudpSessionDatagramRead(s, buffer, sizeof buffer, t.now, &info); }},
        {"DatagramWrite", [&] { return tuzRudpSessionDatagramWrite(s, 1, "d", 1, t.now, 0, &sequence); }},
    };
    std::vector<std::pair<std::string, daskoresult>> results;
    bool inside = false;
    t.onSend = [&] {
        if (inside)
            return;
        inside = true;
        for (const auto &[name, call] : calls)
            results.emplace_back(name, call());
        tuzRudpSessionDestroy(s); // ignored while Poll runs
    };
    daskosessionstate outside = t.state();
    t.poll();
    ASSERT_EQ(results.size(), std::size(calls));
    for (const auto &[name, result] : results) {
        SCOPED_TRACE(name);
        EXPECT_EQ(result, DASKO_ARGUMENT);
    }
    // What the callback tried left no trace: only Poll's own sending did.
    daskosessionstate after = t.state();
    EXPECT_EQ(after.Reason, DASKO_OK);
    EXPECT_EQ(after.ActiveStreams, outside.ActiveStreams);
    EXPECT_EQ(after.Transmit.QueuedEnd, 3u);
    EXPECT_FALSE(after.Transmit.FinQueued);
    EXPECT_FALSE(after.Receive.Stopped);
    EXPECT_EQ(streamState(t, stream).Transmit.QueuedEnd, 0u);
    EXPECT_GT(after.SentPackets, outside.SentPackets);
}

// The RESET carries the highest offset that really went out, whatever else
// was queued behind it.
TEST(DaskoSessionOutput, ResetCarriesTheBytesActuallySent)
{
    PollSession t;
    ASSERT_NE(t.s, nullptr);
    daskostreamconfig sc;
    tuzRudpStreamConfigInit(&sc);
    uint32_t id = 0;
    ASSERT_EQ(tuzRudpSessionStreamOpen(t.s, &sc, &id), DASKO_OK);
    std::string data(10000, 'z');
    size_t written = 0;
    ASSERT_EQ(tuzRudpSessionStreamWrite(t.s, id, data.data(), data.size(), &written), DASKO_OK);
    ASSERT_EQ(written, data.size());
    t.openPacer();
    t.s->congestion.Window = 3600; // about three packets of stream data
    t.poll();
    uint64_t sent = 0;
    for (const Packet &p : t.take())
        for (const Frame &f : p.frames)
            if (f.type == DASKO_FRAME_STREAM && streamId(f) == id)
                sent = std::max<uint64_t>(sent, streamOffset(f) + streamSize(f));
    ASSERT_GT(sent, 0u);
    ASSERT_LT(sent, data.size());

    ASSERT_EQ(tuzRudpSessionStreamReset(t.s, id, 77), DASKO_OK);
    EXPECT_EQ(streamState(t, id).ResetFinal, sent);
    t.s->congestion.Window = t.s->congestion.MaximumWindow;
    t.s->congestion.PacerNextUs = 0;
    t.now += kMs;
    t.poll();
    const Frame *reset = nullptr;
    std::vector<Packet> packets = t.take();
    for (const Packet &p : packets)
        if (!reset)
            reset = p.find(DASKO_FRAME_RESET);
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(reset->field(0, 4), id);
    EXPECT_EQ(reset->field(4, 8), sent);
    EXPECT_EQ(reset->field(12, 4), 77u);
    for (const Packet &p : packets)
        for (const Frame &f : p.frames)
            EXPECT_FALSE(f.type == DASKO_FRAME_STREAM && streamId(f) == id) << "data after the reset";
}

// A remote stream retires only after the packet carrying its FIN is
// acknowledged; then the next packet grants the peer one more stream.
TEST(DaskoSessionOutput, RetireWaitsForTheLastCopyAndReplenishesMaxStreams)
{
    PollSession t;
    ASSERT_NE(t.s, nullptr);
    t.openPacer();
    daskosession *s = t.s;
    // The peer's OPEN of stream 2 with its data and FIN, as input admits them.
    uint32_t slot = s->config.StreamCapacity;
    dasko::session::initStream(*s, slot, 2, DASKO_STREAM_BYTES, 1, 1, false, s->config.Peer.StreamCredit);
    s->nextRemoteOrdinal++;
    daskoreceivechange change;
    ASSERT_EQ(tuzRudpReceivePush(s->slots[slot].receive, 0, "hi", 2, true, &change), DASKO_OK);
    uint8_t buffer[8];
    size_t read = 0;
    ASSERT_EQ(tuzRudpSessionStreamRead(s, 2, buffer, sizeof buffer, &read), DASKO_OK);
    ASSERT_EQ(tuzRudpSessionStreamRead(s, 2, buffer, sizeof buffer, &read), DASKO_DONE);
    ASSERT_EQ(tuzRudpSessionStreamFinish(s, 2), DASKO_OK);

    t.poll();
    std::vector<Packet> packets = t.take();
    uint64_t finPacket = 0;
    for (const Packet &p : packets)
        for (const Frame &f : p.frames)
            if (f.type == DASKO_FRAME_STREAM && streamId(f) == 2 && (f.flags & DASKO_STREAM_FIN))
                finPacket = p.number;
    ASSERT_NE(finPacket, 0u);
    daskostreamstate st = streamState(t, 2);
    EXPECT_EQ(st.References, 1u);
    EXPECT_FALSE(st.RetireReady);
    daskosessionstate before = t.state();
    EXPECT_EQ(tuzRudpSessionStreamRetire(s, 2), DASKO_BACKPRESSURE);
    daskosessionstate unchanged = t.state();
    EXPECT_EQ(std::memcmp(&before, &unchanged, sizeof before), 0);

    t.now += 20 * kMs;
    ASSERT_EQ(t.ack({{2, packets.back().number}}), DASKO_OK);
    st = streamState(t, 2);
    EXPECT_EQ(st.References, 0u);
    EXPECT_TRUE(st.RetireReady);
    daskostreamevent event{};
    bool hinted = false;
    while (tuzRudpSessionStreamNextEvent(s, &event) == DASKO_OK)
        hinted |= event.Id == 2 && (event.Events & DASKO_STREAM_RETIRE_READY);
    EXPECT_TRUE(hinted);
    ASSERT_EQ(tuzRudpSessionStreamRetire(s, 2), DASKO_OK);
    EXPECT_EQ(t.state().IncomingLimit, before.IncomingLimit + 1);

    t.now += kMs;
    t.poll();
    const Frame *grant = nullptr;
    packets = t.take();
    for (const Packet &p : packets)
        if (!grant)
            grant = p.find(DASKO_FRAME_MAX_STREAMS);
    ASSERT_NE(grant, nullptr);
    EXPECT_EQ(grant->field(0, 4), before.IncomingLimit + 1);
}

// Reading hands the consumed bytes back to the peer in the next packet.
TEST(DaskoSessionOutput, ReadingGrantsCreditInTheNextPacket)
{
    PollSession t;
    ASSERT_NE(t.s, nullptr);
    t.openPacer();
    uint64_t connection = t.state().ReceiveLimit;
    uint32_t streamCredit = t.s->config.Local.StreamCredit;
    deliver(t.s, 1, 0, Bytes(10000, 'r'), false);
    t.poll();
    EXPECT_TRUE(framesOf(t.take(), DASKO_FRAME_MAX_DATA).empty()); // nothing read yet
    Bytes out(16384);
    size_t read = 0;
    ASSERT_EQ(tuzRudpSessionRead(t.s, out.data(), out.size(), &read), DASKO_OK);
    ASSERT_EQ(read, 10000u);
    t.now += kMs;
    t.poll();
    std::vector<Packet> packets = t.take();
    std::vector<Frame> data = framesOf(packets, DASKO_FRAME_MAX_DATA);
    std::vector<Frame> stream = framesOf(packets, DASKO_FRAME_MAX_STREAM_DATA);
    ASSERT_EQ(data.size(), 1u);
    ASSERT_EQ(stream.size(), 1u);
    EXPECT_EQ(data[0].field(0, 8), connection + 10000);
    EXPECT_EQ(stream[0].field(0, 4), 1u);
    EXPECT_EQ(stream[0].field(4, 8), 10000u + streamCredit);
}

// STOP_SENDING goes out only while the final size is unknown.
TEST(DaskoSessionOutput, StopSendsStopSendingOnlyWithoutAFinalSize)
{
    for (bool finalKnown : {false, true}) {
        SCOPED_TRACE(finalKnown);
        PollSession t;
        ASSERT_NE(t.s, nullptr);
        t.openPacer();
        deliver(t.s, 1, 0, Bytes(100, 's'), finalKnown);
        ASSERT_EQ(tuzRudpSessionStop(t.s, 61), DASKO_OK);
        t.poll();
        std::vector<Frame> stops = framesOf(t.take(), DASKO_FRAME_STOP_SENDING);
        daskosessionstate st = t.state();
        if (finalKnown) {
            EXPECT_TRUE(stops.empty());
            EXPECT_EQ(st.PendingReceiveStops, 0u);
        } else {
            ASSERT_EQ(stops.size(), 1u);
            EXPECT_EQ(stops[0].field(0, 4), 1u);
            EXPECT_EQ(stops[0].field(4, 4), 61u);
            EXPECT_EQ(st.PendingReceiveStops, 1u);
            EXPECT_EQ(streamState(t, 1).ReceiveStopDeadlineUs, t.now + t.s->config.ProgressTimeoutUs);
        }
        EXPECT_TRUE(framesOf(t.take(), DASKO_FRAME_MAX_STREAM_DATA).empty());
    }
}

// After each message read, Poll stages the next record.
TEST(DaskoSessionOutput, MessageReadLetsPollStageTheNextRecord)
{
    PollSession t([](daskosessionconfig &c) { c.Local.MaxMessageSize = c.Peer.MaxMessageSize = 4096; });
    ASSERT_NE(t.s, nullptr);
    daskostreamconfig sc;
    tuzRudpStreamConfigInit(&sc);
    sc.Kind = DASKO_STREAM_MESSAGES;
    uint32_t id = 0;
    ASSERT_EQ(tuzRudpSessionStreamOpen(t.s, &sc, &id), DASKO_OK);
    Bytes records = {0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0, 0, 0, 0, 3, 'e', 'n', 'd'};
    deliver(t.s, id, 0, records, true);
    t.s->slots[dasko::session::slotOf(*t.s, id)].stageMessage = true; // input marks it
    const std::pair<std::string, daskoresult> expected[] = {
        {"hi", DASKO_OK}, {"", DASKO_OK}, {"end", DASKO_OK}, {"", DASKO_DONE}};
    for (const auto &[text, result] : expected) {
        SCOPED_TRACE(text);
        t.now += kMs;
        t.poll();
        char out[16];
        size_t size = 99;
        ASSERT_EQ(tuzRudpSessionMessageRead(t.s, id, out, sizeof out, &size), result);
        EXPECT_EQ(std::string(out, size), text);
        size_t again = 0;
        EXPECT_NE(tuzRudpSessionMessagePeek(t.s, id, &again), DASKO_OK); // nothing staged before the next Poll
    }
    EXPECT_TRUE(streamState(t, id).ReadDone);
}

} // namespace
