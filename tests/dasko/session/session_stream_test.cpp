// The stream interface of a session: identities, kinds and limits at open,
// writes and reads with credit, finish, reset, stop, retire, event hints,
// whole messages, datagrams, and no allocation after Create. The peer's data,
// OPENs and acknowledgements arrive through the session's input, sealed with
// the peer's protector; what the session sends leaves through Poll.
#include "dasko/sent/allocation_probe.h"
#include "dasko/session/session_harness.h"
#include "session_internal.h"

#include <cstring>
#include <functional>
#include <string>

using namespace dasko_test;
using dasko::session::Slot;

namespace {

Slot &slotFor(daskosession *s, uint32_t id)
{
    uint32_t index = dasko::session::slotOf(*s, id);
    EXPECT_NE(index, dasko::session::kNoSlot);
    return s->slots[index];
}

// Frames from the peer reach the initiator through its input, sealed with
// the responder's protector (these tests never run the responder session).
daskoresult input(Pair &p, const Bytes &frames)
{
    uint8_t packet[DASKO_PACKET_MAX];
    size_t n = 0;
    EXPECT_EQ(tuzRudpCipherSeal(p.responder.s->cipher, frames.data(), frames.size(), packet, sizeof packet, &n),
              DASKO_OK);
    return tuzRudpSessionInput(p.initiator.s, packet, n, p.initiator.s->lastNowUs);
}

void append(Bytes &out, uint64_t value, int width)
{
    for (int i = width - 1; i >= 0; i--)
        out.push_back((uint8_t)(value >> (8 * i)));
}

Bytes frame(uint8_t type, const Bytes &body)
{
    Bytes f = {type, 0, (uint8_t)(body.size() >> 8), (uint8_t)body.size()};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// Polls the initiator until it has nothing more to send and the peer
// acknowledges every packet it sent, so everything queued (the FIN
// included) ends acknowledged.
void acknowledgeAll(Pair &p)
{
    daskosession *s = p.initiator.s;
    std::vector<Bytes> &sent = p.initiator.wire.packets;
    for (int round = 0; round < 64; round++) {
        s->congestion.PacerNextUs = 0;
        uint64_t due = 0;
        ASSERT_EQ(tuzRudpSessionPoll(s, s->lastNowUs, &due), DASKO_OK);
        if (sent.empty())
            return;
        daskoackset set;
        tuzRudpAckSetInit(&set);
        for (const Bytes &packet : sent) {
            daskowirepacket header;
            ASSERT_EQ(tuzRudpPacketDecode(packet.data(), packet.size(), &header), DASKO_OK);
            tuzRudpAckSetRecord(&set, header.Header.PacketNumber, s->lastNowUs);
        }
        sent.clear();
        uint8_t ack[DASKO_PACKET_MAX];
        size_t n = 0;
        ASSERT_EQ(tuzRudpAckSetEncode(&set, s->lastNowUs, ack, sizeof ack, &n), DASKO_OK);
        ASSERT_EQ(input(p, Bytes(ack, ack + n)), DASKO_OK);
    }
    FAIL() << "the session kept sending";
}

// The peer's bytes arriving on a stream, one packet per piece.
void deliver(Pair &p, uint32_t id, uint64_t offset, const std::string &data, bool fin)
{
    constexpr size_t kPiece = 1000;
    size_t done = 0;
    do {
        size_t size = data.size() - done < kPiece ? data.size() - done : kPiece;
        bool last = done + size == data.size();
        Bytes body;
        append(body, id, 4);
        append(body, offset + done, 8);
        body.insert(body.end(), data.begin() + (long)done, data.begin() + (long)(done + size));
        Bytes f = frame(DASKO_FRAME_STREAM, body);
        if (fin && last)
            f[1] = DASKO_STREAM_FIN;
        ASSERT_EQ(input(p, f), DASKO_OK);
        done += size;
    } while (done < data.size());
}

// The peer's OPEN of its next stream.
uint32_t remoteOpen(Pair &p, uint8_t kind = DASKO_STREAM_BYTES)
{
    daskosession *s = p.initiator.s;
    daskorole peer = s->config.Role == DASKO_INITIATOR ? DASKO_RESPONDER : DASKO_INITIATOR;
    auto id = (uint32_t)dasko::session::idOf(peer, s->nextRemoteOrdinal);
    Bytes body;
    append(body, id, 4);
    append(body, s->config.Peer.StreamCredit, 8);
    body.push_back(kind);
    body.push_back(1); // priority
    append(body, 1, 2); // weight
    EXPECT_EQ(input(p, frame(DASKO_FRAME_OPEN, body)), DASKO_OK);
    return id;
}

daskostreamconfig streamConfig(uint8_t kind = DASKO_STREAM_BYTES, uint8_t priority = 1, uint16_t weight = 1)
{
    daskostreamconfig c;
    tuzRudpStreamConfigInit(&c);
    c.Kind = kind;
    c.Priority = priority;
    c.Weight = weight;
    return c;
}

uint32_t open(daskosession *s, uint8_t kind = DASKO_STREAM_BYTES)
{
    daskostreamconfig c = streamConfig(kind);
    uint32_t id = 0;
    EXPECT_EQ(tuzRudpSessionStreamOpen(s, &c, &id), DASKO_OK);
    return id;
}

// A stream both of whose halves ended cleanly.
void finishBoth(Pair &p, uint32_t id)
{
    ASSERT_EQ(tuzRudpSessionStreamFinish(p.initiator.s, id), DASKO_OK);
    acknowledgeAll(p);
    deliver(p, id, 0, "", true);
}

TEST(DaskoSessionStream, IdentitiesByRoleAndNeverReused)
{
    Pair p;
    EXPECT_EQ(open(p.responder.s), 2u);
    EXPECT_EQ(open(p.responder.s), 4u);
    uint32_t first = open(p.initiator.s);
    EXPECT_EQ(first, 3u);
    finishBoth(p, first);
    ASSERT_EQ(tuzRudpSessionStreamRetire(p.initiator.s, 3), DASKO_OK);
    EXPECT_EQ(open(p.initiator.s), 5u);
    daskostreamstate st;
    EXPECT_EQ(tuzRudpSessionStreamState(p.initiator.s, 3, &st), DASKO_CLOSED);
    EXPECT_EQ(tuzRudpSessionStreamState(p.initiator.s, 7, &st), DASKO_ARGUMENT); // never opened
    EXPECT_EQ(tuzRudpSessionStreamState(p.initiator.s, 2, &st), DASKO_ARGUMENT); // the peer never opened it
    EXPECT_EQ(tuzRudpSessionStreamState(p.initiator.s, 0, &st), DASKO_ARGUMENT);
    st = p.initiator.stream(5);
    EXPECT_TRUE(st.Local);
    EXPECT_FALSE(st.OpenAcknowledged);
    EXPECT_EQ(st.Transmit.PeerLimit, parameters().StreamCredit);
    EXPECT_EQ(st.Receive.Limit, parameters().StreamCredit);
}

TEST(DaskoSessionStream, OpenRefusals)
{
    daskoparameters noMessages = parameters(4, 0);
    Pair p(parameters(), noMessages);
    daskosession *s = p.initiator.s;
    uint32_t id = 77;
    const std::pair<std::string, daskostreamconfig> bad[] = {
        {"priority 4", streamConfig(DASKO_STREAM_BYTES, 4)},
        {"weight 0", streamConfig(DASKO_STREAM_BYTES, 1, 0)},
        {"weight 17", streamConfig(DASKO_STREAM_BYTES, 1, 17)},
        {"kind 2", streamConfig(2)},
    };
    for (const auto &[name, config] : bad) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tuzRudpSessionStreamOpen(s, &config, &id), DASKO_ARGUMENT);
    }
    daskostreamconfig c = streamConfig(DASKO_STREAM_MESSAGES);
    EXPECT_EQ(tuzRudpSessionStreamOpen(s, &c, &id), DASKO_PROTOCOL_MISMATCH);
    c = streamConfig();
    EXPECT_EQ(tuzRudpSessionStreamOpen(s, nullptr, &id), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionStreamOpen(s, &c, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(p.initiator.state().ActiveStreams, 1u);

    // Three local slots (capacity 4), and the peer allows four ordinals.
    EXPECT_EQ(open(s), 3u);
    EXPECT_EQ(open(s), 5u);
    EXPECT_EQ(open(s), 7u);
    EXPECT_EQ(tuzRudpSessionStreamOpen(s, &c, &id), DASKO_BACKPRESSURE); // MAX_STREAMS reached
    s->outgoingLimit = 10;
    EXPECT_EQ(tuzRudpSessionStreamOpen(s, &c, &id), DASKO_BACKPRESSURE); // no free slot
    EXPECT_EQ(id, 77u);
    s->nextLocalOrdinal = (1ull << 31) + 1;
    s->outgoingLimit = UINT32_MAX;
    EXPECT_EQ(tuzRudpSessionStreamOpen(s, &c, &id), DASKO_LIMIT);
    s->nextLocalOrdinal = 5;
    s->shutdown.PeerRequested = true;
    EXPECT_EQ(tuzRudpSessionStreamOpen(s, &c, &id), DASKO_CLOSED);
    EXPECT_EQ(p.initiator.state().ActiveStreams, 4u);
}

TEST(DaskoSessionStream, KindsDecideWhichCallsApply)
{
    Pair p;
    daskosession *s = p.initiator.s;
    uint32_t bytes = open(s), messages = open(s, DASKO_STREAM_MESSAGES);
    uint8_t buffer[64];
    size_t count = 5;
    EXPECT_EQ(tuzRudpSessionStreamWrite(s, messages, "abc", 3, &count), DASKO_ARGUMENT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(tuzRudpSessionStreamRead(s, messages, buffer, sizeof buffer, &count), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionMessageWrite(s, bytes, "abc", 3), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionMessagePeek(s, bytes, &count), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionMessageRead(s, bytes, buffer, sizeof buffer, &count), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionMessageWrite(s, messages, "abc", 3), DASKO_OK);
    EXPECT_EQ(tuzRudpSessionStreamWrite(s, bytes, "abc", 3, &count), DASKO_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(p.initiator.stream(messages).SendMessageLimit, 4096u);
    EXPECT_EQ(p.initiator.stream(bytes).SendMessageLimit, 0u);
    // Null buffers.
    EXPECT_EQ(tuzRudpSessionStreamWrite(s, bytes, nullptr, 3, &count), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionStreamWrite(s, bytes, "x", 1, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionStreamRead(s, bytes, nullptr, 4, &count), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionStreamRead(s, bytes, buffer, 0, &count), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionMessageWrite(s, messages, nullptr, 1), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionMessageRead(s, messages, nullptr, 4, &count), DASKO_ARGUMENT);
}

TEST(DaskoSessionStream, WritesAfterFinishResetOrShutdown)
{
    Pair p;
    daskosession *s = p.initiator.s;
    size_t written = 0;
    ASSERT_EQ(tuzRudpSessionWrite(s, "abc", 3, &written), DASKO_OK);
    EXPECT_EQ(tuzRudpSessionFinish(s), DASKO_OK);
    EXPECT_EQ(tuzRudpSessionFinish(s), DASKO_DUPLICATE);
    EXPECT_EQ(tuzRudpSessionWrite(s, "d", 1, &written), DASKO_CLOSED);
    EXPECT_EQ(written, 0u);

    uint32_t id = open(s);
    ASSERT_EQ(tuzRudpSessionStreamReset(s, id, 9), DASKO_OK);
    EXPECT_EQ(tuzRudpSessionStreamWrite(s, id, "d", 1, &written), DASKO_CLOSED);
    EXPECT_EQ(tuzRudpSessionStreamFinish(s, id), DASKO_CLOSED);

    uint32_t messages = open(s, DASKO_STREAM_MESSAGES);
    s->shutdown.Requested = true;
    EXPECT_EQ(tuzRudpSessionMessageWrite(s, messages, "m", 1), DASKO_CLOSED);
    uint32_t other = 0;
    daskostreamconfig c = streamConfig();
    EXPECT_EQ(tuzRudpSessionStreamOpen(s, &c, &other), DASKO_CLOSED);
}

// The RESET's final size is what went out, not what was queued.
TEST(DaskoSessionStream, ResetFinalSizeIsTheHighestOffsetSent)
{
    Pair p;
    daskosession *s = p.initiator.s;
    uint32_t id = open(s);
    std::string data(10000, 'r');
    size_t written = 0;
    ASSERT_EQ(tuzRudpSessionStreamWrite(s, id, data.data(), 3000, &written), DASKO_OK);
    for (int round = 0; round < 8 && p.initiator.stream(id).Transmit.HighestSent < 3000; round++) {
        uint64_t due = 0;
        s->congestion.PacerNextUs = 0;
        ASSERT_EQ(tuzRudpSessionPoll(s, s->lastNowUs, &due), DASKO_OK);
    }
    ASSERT_EQ(p.initiator.stream(id).Transmit.HighestSent, 3000u);
    ASSERT_EQ(tuzRudpSessionStreamWrite(s, id, data.data(), 7000, &written), DASKO_OK);
    ASSERT_EQ(written, 7000u);
    slotFor(s, id).events |= DASKO_STREAM_WRITE_READY;
    ASSERT_EQ(tuzRudpSessionStreamReset(s, id, 42), DASKO_OK);
    daskostreamstate st = p.initiator.stream(id);
    EXPECT_TRUE(st.ResetQueued);
    EXPECT_EQ(st.ResetFinal, 3000u);
    EXPECT_EQ(st.ResetReason, 42u);
    EXPECT_TRUE(st.Transmit.Cancelled);
    EXPECT_EQ(st.ResetDeadlineUs, 0u); // starts at the next clock observation
    EXPECT_FALSE(st.WriteDone);
    EXPECT_EQ(slotFor(s, id).events & DASKO_STREAM_WRITE_READY, 0u);
    EXPECT_EQ(p.initiator.state().PendingSendResets, 1u);
    EXPECT_EQ(tuzRudpSessionStreamReset(s, id, 42), DASKO_DUPLICATE);
    EXPECT_EQ(tuzRudpSessionStreamReset(s, id, 43), DASKO_ARGUMENT);
    EXPECT_EQ(p.initiator.state().PendingSendResets, 1u);

    // A sending half already done cannot be reset.
    size_t w = 0;
    ASSERT_EQ(tuzRudpSessionWrite(s, "abc", 3, &w), DASKO_OK);
    ASSERT_EQ(tuzRudpSessionFinish(s), DASKO_OK);
    acknowledgeAll(p);
    EXPECT_EQ(tuzRudpSessionStreamReset(s, 1, 5), DASKO_DONE);
    EXPECT_FALSE(p.initiator.stream(1).ResetQueued);
}

TEST(DaskoSessionStream, ReadingReturnsCredit)
{
    Pair p;
    daskosession *s = p.initiator.s;
    std::string data(10000, 'q');
    deliver(p, 1, 0, data, false);
    daskosessionstate before = p.initiator.state();
    std::string got(16384, 0);
    size_t read = 0;
    ASSERT_EQ(tuzRudpSessionRead(s, got.data(), got.size(), &read), DASKO_OK);
    ASSERT_EQ(read, 10000u);
    EXPECT_EQ(got.substr(0, read), data);
    daskosessionstate after = p.initiator.state();
    EXPECT_EQ(after.ReceiveLimit, before.ReceiveLimit + 10000);
    EXPECT_EQ(after.Receive.Limit, 10000u + parameters().StreamCredit);
    EXPECT_EQ(after.Receive.ReadOffset, 10000u);
    // Nothing more: BACKPRESSURE, and no further credit.
    EXPECT_EQ(tuzRudpSessionRead(s, got.data(), got.size(), &read), DASKO_BACKPRESSURE);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(p.initiator.state().ReceiveLimit, after.ReceiveLimit);
    deliver(p, 1, 10000, "", true);
    EXPECT_EQ(tuzRudpSessionRead(s, got.data(), got.size(), &read), DASKO_DONE);
    EXPECT_TRUE(p.initiator.state().ReadDone);
}

TEST(DaskoSessionStream, StopCompletesAtOnceWhenTheFinalSizeIsKnown)
{
    Pair p;
    daskosession *s = p.initiator.s;
    deliver(p, 1, 0, "abcdef", true);
    uint64_t limit = p.initiator.state().ReceiveLimit;
    ASSERT_EQ(tuzRudpSessionStop(s, 7), DASKO_OK);
    daskostreamstate st = p.initiator.stream(1);
    EXPECT_TRUE(st.StopQueued);
    EXPECT_TRUE(st.StopComplete);
    EXPECT_TRUE(st.ReadDone);
    EXPECT_EQ(p.initiator.state().PendingReceiveStops, 0u);
    // The unread bytes go back to the connection, not to the stream.
    EXPECT_EQ(p.initiator.state().ReceiveLimit, limit + 6);
    EXPECT_EQ(st.Receive.Limit, parameters().StreamCredit);
    EXPECT_EQ(tuzRudpSessionStop(s, 7), DASKO_DUPLICATE);
    uint8_t buffer[8];
    size_t read = 0;
    EXPECT_EQ(tuzRudpSessionRead(s, buffer, sizeof buffer, &read), DASKO_CANCELLED);
    // The other direction stays live.
    size_t written = 0;
    EXPECT_EQ(tuzRudpSessionWrite(s, "x", 1, &written), DASKO_OK);
}

// A pending stop, an unacknowledged reset and unacknowledged bytes each
// start a deadline at the next clocked call; repeating the operation does
// not renew it, and its expiry ends the session.
TEST(DaskoSessionStream, DeadlinesStartAtTheNextClockAndExpire)
{
    struct Case {
        const char *name;
        std::function<void(Pair &, uint32_t, bool again)> start;
        std::function<uint64_t(const daskostreamstate &)> deadline;
    };
    const Case cases[] = {
        {"stop",
         [](Pair &p, uint32_t id, bool again) {
             if (!again)
                 deliver(p, id, 0, "partial", false);
             EXPECT_EQ(tuzRudpSessionStreamStop(p.initiator.s, id, 3), again ? DASKO_DUPLICATE : DASKO_OK);
         },
         [](const daskostreamstate &st) { return st.ReceiveStopDeadlineUs; }},
        {"reset",
         [](Pair &p, uint32_t id, bool again) {
             EXPECT_EQ(tuzRudpSessionStreamReset(p.initiator.s, id, 3), again ? DASKO_DUPLICATE : DASKO_OK);
         },
         [](const daskostreamstate &st) { return st.ResetDeadlineUs; }},
        {"unacknowledged bytes",
         [](Pair &p, uint32_t id, bool) {
             size_t written = 0;
             EXPECT_EQ(tuzRudpSessionStreamWrite(p.initiator.s, id, "abc", 3, &written), DASKO_OK);
         },
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(parameters(), parameters(), [](daskosessionconfig &config) {
            tuzRudpDatagramConfigInit(&config.Datagrams);
            config.ProgressTimeoutUs = 5 * kSecond;
        });
        daskosession *s = p.initiator.s;
        uint32_t id = open(s);
        // OPEN acknowledged, so only the case's own work is outstanding.
        slotFor(s, id).openAcknowledged = true;
        c.start(p, id, false);
        if (c.deadline) {
            EXPECT_EQ(c.deadline(p.initiator.stream(id)), 0u);
        }
        uint8_t buffer[8];
        daskodatagraminfo info;
        EXPECT_EQ(tuzRudpSessionDatagramRead(s, buffer, sizeof buffer, 2 * kSecond, &info), DASKO_BACKPRESSURE);
        if (c.deadline) {
            EXPECT_EQ(c.deadline(p.initiator.stream(id)), 7 * kSecond);
        }
        EXPECT_EQ(p.initiator.state().ProgressAtUs, 2 * kSecond);
        c.start(p, id, true); // repeated work never renews the deadline
        EXPECT_EQ(tuzRudpSessionDatagramRead(s, buffer, sizeof buffer, 7 * kSecond - 1, &info), DASKO_BACKPRESSURE);
        if (c.deadline) {
            EXPECT_EQ(c.deadline(p.initiator.stream(id)), 7 * kSecond);
        }
        EXPECT_EQ(tuzRudpSessionDatagramRead(s, buffer, sizeof buffer, 7 * kSecond, &info), DASKO_TIMEOUT);
        daskosessionstate st = p.initiator.state();
        EXPECT_EQ(st.Reason, DASKO_TIMEOUT);
        EXPECT_EQ(st.PendingReceiveStops, 0u);
        EXPECT_EQ(st.PendingSendResets, 0u);
    }
}

TEST(DaskoSessionStream, RetireWaitsForBothHalvesAndThePacketCopies)
{
    Pair p;
    daskosession *s = p.initiator.s;
    EXPECT_EQ(tuzRudpSessionStreamRetire(s, 1), DASKO_ARGUMENT);
    uint32_t remote = remoteOpen(p);
    EXPECT_EQ(remote, 2u);
    EXPECT_EQ(tuzRudpSessionStreamRetire(s, remote), DASKO_BACKPRESSURE);
    finishBoth(p, remote);
    Slot &slot = slotFor(s, remote);
    slot.references = 1; // a packet copy not yet acknowledged or lost
    dasko::session::streamEvents(*s, dasko::session::slotOf(*s, remote));
    daskosessionstate before = p.initiator.state();
    EXPECT_EQ(tuzRudpSessionStreamRetire(s, remote), DASKO_BACKPRESSURE);
    EXPECT_FALSE(p.initiator.stream(remote).RetireReady);
    daskosessionstate after = p.initiator.state();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    slot.references = 0;
    EXPECT_TRUE(p.initiator.stream(remote).RetireReady);
    ASSERT_EQ(tuzRudpSessionStreamRetire(s, remote), DASKO_OK);
    daskosessionstate st = p.initiator.state();
    EXPECT_EQ(st.IncomingLimit, before.IncomingLimit + 1);
    EXPECT_EQ(st.ActiveStreams, before.ActiveStreams - 1);
    EXPECT_EQ(tuzRudpSessionStreamRetire(s, remote), DASKO_CLOSED);

    // A local stream does not raise MAX_STREAMS, and the slot is reusable.
    uint32_t local = open(s);
    finishBoth(p, local);
    ASSERT_EQ(tuzRudpSessionStreamRetire(s, local), DASKO_OK);
    EXPECT_EQ(p.initiator.state().IncomingLimit, st.IncomingLimit);
    uint32_t next = open(s);
    daskostreamstate fresh = p.initiator.stream(next);
    EXPECT_EQ(fresh.Transmit.QueuedEnd, 0u);
    EXPECT_EQ(fresh.Receive.HighestOffset, 0u);
    EXPECT_FALSE(fresh.ReadDone);
}

TEST(DaskoSessionStream, EventsAreCoalescedPerStream)
{
    Pair p;
    daskosession *s = p.initiator.s;
    uint32_t remote = remoteOpen(p);
    deliver(p, remote, 0, "data", true);
    daskostreamevent event{};
    ASSERT_EQ(tuzRudpSessionStreamNextEvent(s, &event), DASKO_OK);
    EXPECT_EQ(event.Id, remote);
    EXPECT_EQ(event.Events, DASKO_STREAM_OPENED | DASKO_STREAM_READ_READY);
    EXPECT_EQ(tuzRudpSessionStreamNextEvent(s, &event), DASKO_DONE);
    EXPECT_EQ(p.initiator.state().PendingStreamEvents, 0u);

    uint8_t buffer[8];
    size_t read = 0;
    ASSERT_EQ(tuzRudpSessionStreamRead(s, remote, buffer, sizeof buffer, &read), DASKO_OK);
    deliver(p, 1, 0, "x", false);
    EXPECT_EQ(p.initiator.state().PendingStreamEvents, 2u);
    // Round robin: stream 1 first from the cursor past the remote slot.
    ASSERT_EQ(tuzRudpSessionStreamNextEvent(s, &event), DASKO_OK);
    EXPECT_EQ(event.Id, 1u);
    EXPECT_EQ(event.Events, DASKO_STREAM_READ_READY);
    ASSERT_EQ(tuzRudpSessionStreamNextEvent(s, &event), DASKO_OK);
    EXPECT_EQ(event.Id, remote);
    EXPECT_EQ(event.Events, DASKO_STREAM_READ_EOF | DASKO_STREAM_READ_DONE);
    EXPECT_EQ(tuzRudpSessionStreamNextEvent(s, nullptr), DASKO_ARGUMENT);
}

// A snapshot of everything a refused call could have touched: the session
// block itself and the state of every live stream's buffers.
std::string snapshot(daskosession *s)
{
    std::string out((const char *)s, s->blockSize);
    for (uint32_t i = 0; i < s->slotCount; i++) {
        if (s->slots[i].id == 0)
            continue;
        daskostreamstate st{};
        EXPECT_EQ(tuzRudpSessionStreamState(s, s->slots[i].id, &st), DASKO_OK);
        out.append((const char *)&st, sizeof st);
    }
    return out;
}

TEST(DaskoSessionStream, RefusalsChangeNothing)
{
    daskoparameters local = parameters(4, 4096), peer = parameters(4, 64);
    Pair p(local, peer, [](daskosessionconfig &c) { tuzRudpDatagramConfigInit(&c.Datagrams); });
    daskosession *s = p.initiator.s;
    uint32_t bytes = open(s), messages = open(s, DASKO_STREAM_MESSAGES), reset = open(s);
    ASSERT_EQ(tuzRudpSessionStreamReset(s, reset, 5), DASKO_OK);
    deliver(p, bytes, 0, "abc", false);
    ASSERT_EQ(tuzRudpSessionStreamStop(s, bytes, 6), DASKO_OK);
    daskodatagramchannel channel;
    tuzRudpDatagramChannelInit(&channel);
    channel.Id = 1;
    ASSERT_EQ(tuzRudpSessionDatagramConfigure(s, &channel), DASKO_OK);

    uint8_t buffer[2048] = {};
    size_t count = 0;
    uint32_t id = 0;
    uint64_t sequence = 0;
    daskostreamconfig plain = streamConfig(), loud = streamConfig(DASKO_STREAM_BYTES, 4);
    daskostreamstate st;
    daskodatagraminfo info;
    const std::pair<const char *, std::function<daskoresult()>> calls[] = {
        {"open, bad priority", [&] { return tuzRudpSessionStreamOpen(s, &loud, &id); }},
        {"open, no stream credit", [&] { return tuzRudpSessionStreamOpen(s, &plain, &id); }},
        {"write to messages", [&] { return tuzRudpSessionStreamWrite(s, messages, "x", 1, &count); }},
        {"write after reset", [&] { return tuzRudpSessionStreamWrite(s, reset, "x", 1, &count); }},
        {"read, nothing", [&] { return tuzRudpSessionRead(s, buffer, sizeof buffer, &count); }},
        {"read after stop", [&] { return tuzRudpSessionStreamRead(s, bytes, buffer, sizeof buffer, &count); }},
        {"reset again", [&] { return tuzRudpSessionStreamReset(s, reset, 5); }},
        {"reset, other reason", [&] { return tuzRudpSessionStreamReset(s, reset, 9); }},
        {"stop, other reason", [&] { return tuzRudpSessionStreamStop(s, bytes, 7); }},
        {"retire, not ready", [&] { return tuzRudpSessionStreamRetire(s, reset); }},
        {"retire stream 1", [&] { return tuzRudpSessionStreamRetire(s, 1); }},
        {"message above the peer's maximum", [&] { return tuzRudpSessionMessageWrite(s, messages, buffer, 65); }},
        {"message read, nothing", [&] { return tuzRudpSessionMessageRead(s, messages, buffer, 8, &count); }},
        {"unknown stream", [&] { return tuzRudpSessionStreamState(s, 11, &st); }},
        {"datagram too big", [&] { return tuzRudpSessionDatagramWrite(s, 1, buffer, 1113, 5000, 0, &sequence); }},
        {"datagram in the past", [&] { return tuzRudpSessionDatagramWrite(s, 1, buffer, 1, 999, 0, &sequence); }},
        {"datagram peek, nothing received", [&] { return tuzRudpSessionDatagramPeek(s, &info); }},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        std::string before = snapshot(s);
        EXPECT_NE(call(), DASKO_OK);
        EXPECT_TRUE(before == snapshot(s));
    }
}


TEST(DaskoSessionStream, MessagesWholeOrNothing)
{
    daskoparameters ip = parameters(4, 4096), rp = parameters(4, 100);
    Pair p(ip, rp);
    daskosession *s = p.initiator.s;
    uint32_t id = open(s, DASKO_STREAM_MESSAGES);
    std::string big(101, 'm');
    EXPECT_EQ(tuzRudpSessionMessageWrite(s, id, big.data(), big.size()), DASKO_LIMIT);
    EXPECT_EQ(p.initiator.stream(id).Transmit.QueuedEnd, 0u);
    EXPECT_EQ(tuzRudpSessionMessageWrite(s, id, big.data(), 100), DASKO_OK);
    EXPECT_EQ(tuzRudpSessionMessageWrite(s, id, nullptr, 0), DASKO_OK);
    EXPECT_EQ(p.initiator.stream(id).Transmit.QueuedEnd, 108u);
    EXPECT_EQ(p.initiator.stream(id).SendMessageLimit, 100u);

    // A record that arrived is peeked, then read whole.
    Slot &slot = slotFor(s, id);
    deliver(p, id, 0, std::string("\0\0\0\3abc", 7), false);
    size_t size = 9;
    ASSERT_EQ(tuzRudpSessionMessagePeek(s, id, &size), DASKO_OK);
    EXPECT_EQ(size, 3u);
    char out[8];
    EXPECT_EQ(tuzRudpSessionMessageRead(s, id, out, 2, &size), DASKO_TRUNCATED);
    EXPECT_EQ(size, 3u);
    EXPECT_FALSE(slot.stageMessage);
    ASSERT_EQ(tuzRudpSessionMessageRead(s, id, out, sizeof out, &size), DASKO_OK);
    EXPECT_EQ(std::string(out, size), "abc");
    EXPECT_TRUE(slot.stageMessage); // the next record is staged by Poll
    EXPECT_EQ(tuzRudpSessionMessagePeek(s, id, &size), DASKO_BACKPRESSURE);
}

TEST(DaskoSessionStream, DatagramLimitsFollowThePacketSize)
{
    struct Case {
        bool discover;
        uint32_t limit;
    };
    for (Case c : {Case{false, 1112}, Case{true, 424}}) {
        SCOPED_TRACE(c.discover);
        Established pair(parameters(), parameters());
        daskosessionconfig config = sessionConfig(parameters(), parameters(), DASKO_INITIATOR);
        tuzRudpDatagramConfigInit(&config.Datagrams);
        config.DiscoverMtu = c.discover;
        Session session;
        ASSERT_EQ(session.create(config, pair.initiator), DASKO_OK);
        daskosession *s = session.s;
        EXPECT_EQ(session.state().DatagramSendLimit, c.limit);
        daskodatagramchannel channel;
        tuzRudpDatagramChannelInit(&channel);
        channel.Id = 1;
        ASSERT_EQ(tuzRudpSessionDatagramConfigure(s, &channel), DASKO_OK);
        std::string payload(1113, 'd');
        uint64_t sequence = 77;
        EXPECT_EQ(tuzRudpSessionDatagramWrite(s, 1, payload.data(), c.limit + 1, 2000, 0, &sequence), DASKO_LIMIT);
        EXPECT_EQ(tuzRudpSessionDatagramWrite(s, 1, payload.data(), 1113, 2000, 0, &sequence), DASKO_LIMIT);
        EXPECT_EQ(sequence, 77u);
        EXPECT_EQ(session.state().Datagrams.SendQueued, 0u);
        EXPECT_EQ(tuzRudpSessionDatagramWrite(s, 1, payload.data(), c.limit, 2000, 0, &sequence), DASKO_OK);
        EXPECT_EQ(session.state().Datagrams.SendQueued, 1u);
        EXPECT_EQ(session.state().LastNowUs, 2000u);
    }
}

TEST(DaskoSessionStream, DatagramCallsWithoutAPool)
{
    Pair p;
    daskosession *s = p.initiator.s;
    daskodatagramchannel channel;
    tuzRudpDatagramChannelInit(&channel);
    channel.Id = 1;
    uint64_t sequence = 0;
    daskodatagraminfo info;
    uint8_t buffer[8];
    EXPECT_EQ(tuzRudpSessionDatagramConfigure(s, &channel), DASKO_PROTOCOL_MISMATCH);
    EXPECT_EQ(tuzRudpSessionDatagramWrite(s, 1, "x", 1, 2000, 0, &sequence), DASKO_PROTOCOL_MISMATCH);
    EXPECT_EQ(tuzRudpSessionDatagramRead(s, buffer, sizeof buffer, 2000, &info), DASKO_PROTOCOL_MISMATCH);
    EXPECT_EQ(tuzRudpSessionDatagramPeek(s, &info), DASKO_PROTOCOL_MISMATCH);
    EXPECT_EQ(tuzRudpSessionDatagramPeek(s, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionDatagramWrite(s, 1, "x", 1, 2000, 0, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(p.initiator.state().LastNowUs, 1000u); // nothing was clocked
}

// Opening, writing, reading, resetting, stopping and retiring streams and
// exchanging datagrams never touch the heap.
TEST(DaskoSessionStream, NoAllocationAfterCreate)
{
    Pair p(parameters(), parameters(), [](daskosessionconfig &c) { tuzRudpDatagramConfigInit(&c.Datagrams); });
    daskosession *s = p.initiator.s;
    AllocationProbe probe;
    size_t count = 0;
    uint8_t buffer[256];
    ASSERT_EQ(tuzRudpSessionWrite(s, "stream one", 10, &count), DASKO_OK);
    uint32_t a = open(s), b = open(s, DASKO_STREAM_MESSAGES), c = open(s);
    ASSERT_EQ(tuzRudpSessionMessageWrite(s, b, "record", 6), DASKO_OK);
    ASSERT_EQ(tuzRudpSessionStreamWrite(s, c, "gone", 4, &count), DASKO_OK);
    ASSERT_EQ(tuzRudpSessionStreamReset(s, c, 1), DASKO_OK);
    deliver(p, a, 0, "abc", true);
    ASSERT_EQ(tuzRudpSessionStreamRead(s, a, buffer, sizeof buffer, &count), DASKO_OK);
    ASSERT_EQ(tuzRudpSessionStreamStop(s, 1, 2), DASKO_OK);
    ASSERT_EQ(tuzRudpSessionStreamFinish(s, a), DASKO_OK);
    acknowledgeAll(p);
    ASSERT_EQ(tuzRudpSessionStreamRetire(s, a), DASKO_OK);
    daskostreamevent event;
    while (tuzRudpSessionStreamNextEvent(s, &event) == DASKO_OK) {
    }
    daskodatagramchannel channel;
    tuzRudpDatagramChannelInit(&channel);
    channel.Id = 4;
    ASSERT_EQ(tuzRudpSessionDatagramConfigure(s, &channel), DASKO_OK);
    uint64_t sequence = 0;
    ASSERT_EQ(tuzRudpSessionDatagramWrite(s, 4, "dg", 2, 3000, 0, &sequence), DASKO_OK);
    daskodatagraminfo info;
    EXPECT_EQ(tuzRudpSessionDatagramRead(s, buffer, sizeof buffer, 3000, &info), DASKO_BACKPRESSURE);
    daskosessionstate st;
    ASSERT_EQ(tuzRudpSessionState(s, &st), DASKO_OK);
    EXPECT_EQ(probe.peak(), 0u);
}

} // namespace
