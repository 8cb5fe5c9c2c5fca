// Input against a reference peer holding the other protector: frames are
// built by hand, sealed with the peer's key and fed to the session, so every
// rule of admission can be broken on purpose.
#include "dasko/session/session_poll_harness.h"
#include "input_internal.h"

#include <random>

namespace {

using dasko_test::Bytes;
using dasko_test::PollSession;

struct Frames {
    Bytes bytes;
    Frames &add(daskoframetype type, const Bytes &body, uint8_t flags = 0)
    {
        size_t at = bytes.size(), written = 0;
        bytes.resize(at + 4 + body.size());
        EXPECT_EQ(tuzRudpFrameAppend(bytes.data() + at, 4 + body.size(), &written, type, flags, body.data(),
                                     body.size()),
                  DASKO_OK)
            << "frame " << type;
        return *this;
    }
};

void be(Bytes &b, uint64_t v, int width)
{
    for (int i = width - 1; i >= 0; i--)
        b.push_back((uint8_t)(v >> (8 * i)));
}

Bytes body(std::initializer_list<std::pair<uint64_t, int>> fields)
{
    Bytes b;
    for (auto [v, w] : fields)
        be(b, v, w);
    return b;
}

Bytes streamBody(uint32_t id, uint64_t offset, const Bytes &data)
{
    Bytes b = body({{id, 4}, {offset, 8}});
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes openBody(uint32_t id, uint64_t credit = 65536, uint8_t kind = DASKO_STREAM_BYTES)
{
    return body({{id, 4}, {credit, 8}, {kind, 1}, {1, 1}, {1, 2}});
}

// A session (the initiator) and the responder's protector as its peer.
struct Peer : PollSession {
    explicit Peer(const std::function<void(daskosessionconfig &)> &adjust = {}) : PollSession(adjust) {}

    Bytes seal(const Bytes &frames)
    {
        uint8_t out[DASKO_PACKET_MAX];
        size_t n = 0;
        EXPECT_EQ(tuzRudpCipherSeal(peer, frames.data(), frames.size(), out, sizeof out, &n), DASKO_OK);
        return Bytes(out, out + n);
    }
    daskoresult deliver(const Bytes &packet) { return tuzRudpSessionInput(s, packet.data(), packet.size(), now); }
    daskoresult send(const Frames &f) { return deliver(seal(f.bytes)); }
    uint64_t lastNumber() const
    {
        daskocipherstate cs;
        tuzRudpCipherState(peer, &cs);
        return cs.NextPacketNumber - 1;
    }
    bool acknowledged(uint64_t number) const { return tuzRudpAckSetContains(&s->acks, number); }
};

struct ViolationCase {
    const char *name;
    std::function<Frames(Peer &)> frames; // may send setup packets first
};

TEST(SessionInput, ViolationsEndTheSessionWithMalformed)
{
    const uint32_t shutdownMs = 5000;
    std::vector<ViolationCase> cases = {
        {"OPEN for stream 1", [](Peer &) { return Frames().add(DASKO_FRAME_OPEN, openBody(1)); }},
        {"OPEN of local parity", [](Peer &) { return Frames().add(DASKO_FRAME_OPEN, openBody(3)); }},
        {"OPEN beyond the incoming limit", [](Peer &) { return Frames().add(DASKO_FRAME_OPEN, openBody(8)); }},
        {"credit above 1 MiB", [](Peer &) { return Frames().add(DASKO_FRAME_OPEN, openBody(2, (1 << 20) + 1)); }},
        {"MESSAGES without bounds",
         [](Peer &) { return Frames().add(DASKO_FRAME_OPEN, openBody(2, 65536, DASKO_STREAM_MESSAGES)); }},
        {"OPEN repeated with other values",
         [](Peer &) {
             return Frames().add(DASKO_FRAME_OPEN, openBody(2)).add(DASKO_FRAME_OPEN, openBody(2, 100));
         }},
        {"OPEN beyond the declared final ordinal",
         [&](Peer &) {
             return Frames()
                 .add(DASKO_FRAME_SHUTDOWN, body({{1, 4}, {shutdownMs, 4}}))
                 .add(DASKO_FRAME_OPEN, openBody(2));
         }},
        {"STREAM on a never-opened local stream",
         [](Peer &) { return Frames().add(DASKO_FRAME_STREAM, streamBody(3, 0, {1})); }},
        {"ACK for an unsent packet", [](Peer &) {
             daskoackset set;
             tuzRudpAckSetInit(&set);
             tuzRudpAckSetRecord(&set, 40, 0);
             uint8_t frame[64];
             size_t n = 0;
             tuzRudpAckSetEncode(&set, 0, frame, sizeof frame, &n);
             Frames f;
             f.bytes.assign(frame, frame + n);
             return f;
         }},
        {"STREAM beyond stream credit",
         [](Peer &) { return Frames().add(DASKO_FRAME_STREAM, streamBody(1, 65536, {1})); }},
        {"conflicting bytes",
         [](Peer &) {
             return Frames()
                 .add(DASKO_FRAME_STREAM, streamBody(1, 0, {1, 2}))
                 .add(DASKO_FRAME_STREAM, streamBody(1, 0, {1, 3}));
         }},
        {"FIN at two ends",
         [](Peer &) {
             return Frames()
                 .add(DASKO_FRAME_STREAM, streamBody(1, 0, {1}), DASKO_STREAM_FIN)
                 .add(DASKO_FRAME_STREAM, streamBody(1, 0, {1, 2}), DASKO_STREAM_FIN);
         }},
        {"data beyond a known final size",
         [](Peer &p) {
             EXPECT_EQ(p.send(Frames().add(DASKO_FRAME_STREAM, streamBody(1, 0, {1}), DASKO_STREAM_FIN)), DASKO_OK);
             return Frames().add(DASKO_FRAME_STREAM, streamBody(1, 1, {2}));
         }},
        {"RESET below the highest offset",
         [](Peer &) {
             return Frames()
                 .add(DASKO_FRAME_STREAM, streamBody(1, 0, {1, 2, 3}))
                 .add(DASKO_FRAME_RESET, body({{1, 4}, {2, 8}, {7, 4}}));
         }},
        {"RESET above the receive limit",
         [](Peer &) { return Frames().add(DASKO_FRAME_RESET, body({{1, 4}, {65537, 8}, {7, 4}})); }},
        {"RESET with another reason",
         [](Peer &p) {
             EXPECT_EQ(p.send(Frames().add(DASKO_FRAME_RESET, body({{1, 4}, {0, 8}, {7, 4}}))), DASKO_OK);
             return Frames().add(DASKO_FRAME_RESET, body({{1, 4}, {0, 8}, {8, 4}}));
         }},
        {"STOP_SENDING with another reason",
         [](Peer &p) {
             EXPECT_EQ(p.send(Frames().add(DASKO_FRAME_STOP_SENDING, body({{1, 4}, {5, 4}}))), DASKO_OK);
             return Frames().add(DASKO_FRAME_STOP_SENDING, body({{1, 4}, {6, 4}}));
         }},
        {"MAX_STREAMS above 2^31",
         [](Peer &) { return Frames().add(DASKO_FRAME_MAX_STREAMS, body({{(1ull << 31) + 1, 4}})); }},
        {"PATH_CHALLENGE without paths",
         [](Peer &) { return Frames().add(DASKO_FRAME_PATH_CHALLENGE, Bytes(16, 9)); }},
        {"PATH_RESPONSE without paths",
         [](Peer &) { return Frames().add(DASKO_FRAME_PATH_RESPONSE, Bytes(16, 9)); }},
        {"SHUTDOWN below the opened streams",
         [&](Peer &p) {
             EXPECT_EQ(p.send(Frames().add(DASKO_FRAME_OPEN, openBody(2))), DASKO_OK);
             return Frames().add(DASKO_FRAME_SHUTDOWN, body({{1, 4}, {shutdownMs, 4}}));
         }},
        {"SHUTDOWN above the incoming limit",
         [&](Peer &) { return Frames().add(DASKO_FRAME_SHUTDOWN, body({{5, 4}, {shutdownMs, 4}})); }},
        {"SHUTDOWN contradicting an earlier one",
         [&](Peer &p) {
             EXPECT_EQ(p.send(Frames().add(DASKO_FRAME_SHUTDOWN, body({{1, 4}, {shutdownMs, 4}}))), DASKO_OK);
             return Frames().add(DASKO_FRAME_SHUTDOWN, body({{1, 4}, {shutdownMs + 1, 4}}));
         }},
        {"DRAINED before our SHUTDOWN",
         [&](Peer &) {
             return Frames()
                 .add(DASKO_FRAME_SHUTDOWN, body({{1, 4}, {shutdownMs, 4}}))
                 .add(DASKO_FRAME_DRAINED, {});
         }},
        {"DRAINED before the peer's SHUTDOWN",
         [&](Peer &p) {
             EXPECT_EQ(tuzRudpSessionShutdown(p.s, shutdownMs), DASKO_OK);
             return Frames().add(DASKO_FRAME_DRAINED, {});
         }},
        {"DRAINED with declared streams unopened",
         [&](Peer &p) {
             EXPECT_EQ(tuzRudpSessionShutdown(p.s, shutdownMs), DASKO_OK);
             return Frames()
                 .add(DASKO_FRAME_SHUTDOWN, body({{2, 4}, {shutdownMs, 4}}))
                 .add(DASKO_FRAME_DRAINED, {});
         }},
    };
    for (const ViolationCase &c : cases) {
        SCOPED_TRACE(c.name);
        Peer p;
        ASSERT_NE(p.s, nullptr);
        Frames f = c.frames(p);
        EXPECT_EQ(p.send(f), DASKO_MALFORMED);
        EXPECT_EQ(p.state().Reason, DASKO_MALFORMED);
    }
}

TEST(SessionInput, OversizedDatagramsAndTooManyFramesAreViolations)
{
    Peer small([](daskosessionconfig &c) { c.Local.DatagramSize = 512; });
    EXPECT_EQ(small.send(Frames().add(DASKO_FRAME_PADDING, Bytes(600, 0))), DASKO_MALFORMED);

    Peer many;
    Frames f;
    for (int i = 0; i < 65; i++)
        f.add(DASKO_FRAME_PING, {});
    uint8_t out[DASKO_PACKET_MAX];
    size_t n = 0;
    // The protector refuses to seal such a payload; when it does, opening
    // one is refused just the same.
    if (tuzRudpCipherSeal(many.peer, f.bytes.data(), f.bytes.size(), out, sizeof out, &n) == DASKO_OK) {
        EXPECT_EQ(many.deliver(Bytes(out, out + n)), DASKO_MALFORMED);
        EXPECT_EQ(many.state().Reason, DASKO_MALFORMED);
    }
}

TEST(SessionInput, ConnectionCreditIsCheckedAcrossStreamsBeforeDelivery)
{
    Peer p([](daskosessionconfig &c) { c.Local.ConnectionCredit = 100; });
    ASSERT_EQ(p.send(Frames().add(DASKO_FRAME_OPEN, openBody(2))), DASKO_OK);
    Frames f;
    f.add(DASKO_FRAME_STREAM, streamBody(1, 0, Bytes(60, 1))).add(DASKO_FRAME_STREAM, streamBody(2, 0, Bytes(41, 2)));
    EXPECT_EQ(p.send(f), DASKO_MALFORMED);
    EXPECT_EQ(p.state().ReceivedConnection, 0u);
}

TEST(SessionInput, MessageLengthAboveTheMaximumEndsTheSessionInThePacketCompletingThePrefix)
{
    Peer p([](daskosessionconfig &c) { c.Local.MaxMessageSize = c.Peer.MaxMessageSize = 4096; });
    ASSERT_EQ(p.send(Frames().add(DASKO_FRAME_OPEN, openBody(2, 65536, DASKO_STREAM_MESSAGES))
                         .add(DASKO_FRAME_STREAM, streamBody(2, 0, {0x00, 0x20}))),
              DASKO_OK);
    // The prefix's last two bytes come in a later packet: 0x00200000 = 2 MiB.
    EXPECT_EQ(p.send(Frames().add(DASKO_FRAME_STREAM, streamBody(2, 2, {0x00, 0x00}))), DASKO_MALFORMED);

    Peer fin([](daskosessionconfig &c) { c.Local.MaxMessageSize = c.Peer.MaxMessageSize = 4096; });
    // A clean end inside a record.
    EXPECT_EQ(fin.send(Frames().add(DASKO_FRAME_OPEN, openBody(2, 65536, DASKO_STREAM_MESSAGES))
                           .add(DASKO_FRAME_STREAM, streamBody(2, 0, {0, 0, 0, 8, 1}), DASKO_STREAM_FIN)),
              DASKO_MALFORMED);
}

TEST(SessionInput, AnOpenGapIsRefusedUnacknowledgedAndAdmittedAfterTheMissingOpen)
{
    Peer p;
    Frames gap;
    gap.add(DASKO_FRAME_OPEN, openBody(4)).add(DASKO_FRAME_STREAM, streamBody(4, 0, {7}));
    EXPECT_EQ(p.send(gap), DASKO_BACKPRESSURE);
    uint64_t refused = p.lastNumber();
    EXPECT_FALSE(p.acknowledged(refused));
    EXPECT_EQ(p.state().ReceivedPackets, 0u);
    // Data before its stream's OPEN waits the same way.
    EXPECT_EQ(p.send(Frames().add(DASKO_FRAME_STREAM, streamBody(2, 0, {1}))), DASKO_BACKPRESSURE);
    EXPECT_EQ(p.state().Reason, DASKO_OK);

    ASSERT_EQ(p.send(Frames().add(DASKO_FRAME_OPEN, openBody(2))), DASKO_OK);
    EXPECT_EQ(p.send(gap), DASKO_OK);
    EXPECT_FALSE(p.acknowledged(refused));
    daskostreamstate st{};
    ASSERT_EQ(tuzRudpSessionStreamState(p.s, 4, &st), DASKO_OK);
}

TEST(SessionInput, RefusedPacketsAreNeverAdmittedUnderTheirNumber)
{
    Peer p;
    Bytes packet = p.seal(Frames().add(DASKO_FRAME_OPEN, openBody(4)).bytes);
    EXPECT_EQ(p.deliver(packet), DASKO_BACKPRESSURE);
    ASSERT_EQ(p.send(Frames().add(DASKO_FRAME_OPEN, openBody(2))), DASKO_OK);
    // The same bytes again: the number is spent, so only a replay.
    EXPECT_EQ(p.deliver(packet), DASKO_DUPLICATE);
    EXPECT_EQ(dasko::session::slotOf(*p.s, 4), dasko::session::kNoSlot);
}

TEST(SessionInput, AckTimingAndReplays)
{
    Peer p;
    Bytes first = p.seal(Frames().add(DASKO_FRAME_PING, {}).bytes);
    ASSERT_EQ(p.deliver(first), DASKO_OK);
    EXPECT_TRUE(p.s->ackPending);
    EXPECT_EQ(p.s->ackDueUs, p.now + p.s->config.Local.MaxAckDelayUs);
    p.now += 10;
    ASSERT_EQ(p.send(Frames().add(DASKO_FRAME_PING, {})), DASKO_OK);
    EXPECT_EQ(p.s->ackDueUs, p.now);

    // Once acknowledged, a replay of an eliciting packet asks for the ACK
    // again at once; a replay of a non-eliciting one does not.
    p.poll();
    ASSERT_FALSE(p.s->ackPending);
    p.now += 1000;
    EXPECT_EQ(p.deliver(first), DASKO_DUPLICATE);
    EXPECT_TRUE(p.s->ackPending);
    EXPECT_EQ(p.s->ackDueUs, p.now);

    Peer q;
    Bytes padding = q.seal(Frames().add(DASKO_FRAME_PADDING, Bytes(8, 0)).bytes);
    ASSERT_EQ(q.deliver(padding), DASKO_OK);
    EXPECT_FALSE(q.s->ackPending);
    EXPECT_EQ(q.deliver(padding), DASKO_DUPLICATE);
    EXPECT_FALSE(q.s->ackPending);
}

TEST(SessionInput, RetiredStreamsAreIgnoredButAcknowledged)
{
    Peer p;
    ASSERT_EQ(p.send(Frames()
                         .add(DASKO_FRAME_OPEN, openBody(2))
                         .add(DASKO_FRAME_RESET, body({{2, 4}, {0, 8}, {1, 4}}))
                         .add(DASKO_FRAME_STOP_SENDING, body({{2, 4}, {1, 4}}))),
              DASKO_OK);
    // Our RESET answering the stop and the OPEN acknowledgement complete it.
    p.poll();
    auto sent = p.take();
    ASSERT_FALSE(sent.empty());
    daskoackset set;
    tuzRudpAckSetInit(&set);
    for (const auto &pk : sent)
        tuzRudpAckSetRecord(&set, pk.number, p.now);
    uint8_t frame[256];
    size_t n = 0;
    tuzRudpAckSetEncode(&set, p.now, frame, sizeof frame, &n);
    Frames ack;
    ack.bytes.assign(frame, frame + n);
    ASSERT_EQ(p.send(ack), DASKO_OK);
    ASSERT_EQ(tuzRudpSessionStreamRetire(p.s, 2), DASKO_OK);

    EXPECT_EQ(p.send(Frames().add(DASKO_FRAME_STREAM, streamBody(2, 0, {1}))), DASKO_OK);
    EXPECT_TRUE(p.acknowledged(p.lastNumber()));
    EXPECT_TRUE(p.s->ackPending);
}

TEST(SessionInput, CloseDeliversTheDataFirst)
{
    Peer p;
    EXPECT_EQ(p.send(Frames().add(DASKO_FRAME_STREAM, streamBody(1, 0, {1, 2, 3})).add(DASKO_FRAME_CLOSE, Bytes(4, 0))),
              DASKO_CLOSED);
    daskosessionstate st = p.state();
    EXPECT_EQ(st.Reason, DASKO_CLOSED);
    EXPECT_EQ(st.ReceivedConnection, 3u);
    EXPECT_EQ(st.ReceivedPackets, 1u);
}

TEST(SessionInput, CallsRefusedWithoutTouchingTheSession)
{
    Peer p;
    Bytes packet = p.seal(Frames().add(DASKO_FRAME_PING, {}).bytes);
    EXPECT_EQ(tuzRudpSessionInput(nullptr, packet.data(), packet.size(), p.now), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionInput(p.s, nullptr, 0, p.now), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionInput(p.s, packet.data(), packet.size(), p.now - 1), DASKO_ARGUMENT);
    daskoaddress a{};
    a.Family = 4;
    EXPECT_EQ(tuzRudpSessionPathInput(p.s, &a, packet.data(), packet.size(), p.now), DASKO_ARGUMENT);
    EXPECT_EQ(p.deliver(packet), DASKO_OK);
    // Inside the send callback.
    Bytes next = p.seal(Frames().add(DASKO_FRAME_PING, {}).bytes);
    daskoresult inside = DASKO_OK;
    p.onSend = [&] { inside = tuzRudpSessionInput(p.s, next.data(), next.size(), p.now); };
    p.write(0, 10);
    p.poll();
    EXPECT_EQ(inside, DASKO_ARGUMENT);
}

// What input may change; a packet not admitted must leave all of it alone.
struct Snapshot {
    uint64_t receivedPackets, receivedConnection, receiveLimit, peerLimit, nextRemote, lastActivity;
    uint32_t outgoing, activeStreams;
    uint16_t ackRanges;
    bool peerRequested, peerDrained;
    bool operator==(const Snapshot &) const = default;
};

Snapshot snapshot(const daskosession &s)
{
    return {s.counters.receivedPackets, s.receivedConnection, s.receiveLimit, s.peerLimit, s.nextRemoteOrdinal,
            s.lastActivityUs, s.outgoingLimit, s.activeStreams, s.acks.Count, s.shutdown.PeerRequested,
            s.shutdown.PeerDrained};
}

// Frames of every kind with small random fields, so that many pass and
// many break a rule.
Bytes randomFrame(std::mt19937_64 &rng)
{
    auto pick = [&](uint64_t n) { return rng() % n; };
    uint32_t ids[] = {1, 2, 3, 4, 6, 8};
    uint32_t id = ids[pick(6)];
    Bytes b;
    uint8_t type = 0, flags = 0;
    switch (pick(12)) {
    case 0:
        type = DASKO_FRAME_STREAM;
        b = streamBody(id, pick(3) * 4, Bytes(1 + pick(12), (uint8_t)pick(3)));
        flags = pick(4) == 0 ? DASKO_STREAM_FIN : 0;
        break;
    case 1:
        type = DASKO_FRAME_OPEN;
        b = openBody(id, pick(2) ? 65536 : pick(3) << 20, (uint8_t)pick(2));
        break;
    case 2:
        type = DASKO_FRAME_RESET;
        b = body({{id, 4}, {pick(20), 8}, {1 + pick(2), 4}});
        break;
    case 3:
        type = DASKO_FRAME_STOP_SENDING;
        b = body({{id, 4}, {1 + pick(2), 4}});
        break;
    case 4:
        type = DASKO_FRAME_MAX_DATA;
        b = body({{pick(1u << 22), 8}});
        break;
    case 5:
        type = DASKO_FRAME_MAX_STREAM_DATA;
        b = body({{id, 4}, {pick(1u << 20), 8}});
        break;
    case 6:
        type = DASKO_FRAME_MAX_STREAMS;
        b = body({{pick(2) ? 1 + pick(8) : (1ull << 31) + pick(2), 4}});
        break;
    case 7:
        type = DASKO_FRAME_SHUTDOWN;
        b = body({{1 + pick(4), 4}, {1000 + pick(2), 4}});
        break;
    case 8:
        type = DASKO_FRAME_DRAINED;
        break;
    case 9: {
        daskoackset set;
        tuzRudpAckSetInit(&set);
        tuzRudpAckSetRecord(&set, 2 + pick(4), 0);
        uint8_t frame[64];
        size_t n = 0;
        tuzRudpAckSetEncode(&set, 0, frame, sizeof frame, &n);
        return Bytes(frame, frame + n);
    }
    case 10:
        type = DASKO_FRAME_DATAGRAM;
        b = body({{1, 4}, {pick(4), 8}});
        b.push_back(1);
        break;
    default:
        type = DASKO_FRAME_PING;
        break;
    }
    // Mutation before sealing: a flipped byte in the body.
    if (!b.empty() && pick(5) == 0)
        b[pick(b.size())] ^= (uint8_t)(1u << pick(8));
    Bytes f = {type, flags, (uint8_t)(b.size() >> 8), (uint8_t)b.size()};
    f.insert(f.end(), b.begin(), b.end());
    return f;
}

void expectInvariants(const daskosession &s)
{
    EXPECT_LE(s.receivedConnection, s.receiveLimit);
    for (uint32_t i = 0; i < s.slotCount; i++) {
        if (s.slots[i].id == 0)
            continue;
        daskoreceivestate rs;
        ASSERT_EQ(tuzRudpReceiveState(s.slots[i].receive, &rs), DASKO_OK);
        EXPECT_LE(rs.HighestOffset, rs.Limit);
        EXPECT_LE(rs.ReadOffset, rs.HighestOffset);
        if (rs.HasFinal) {
            EXPECT_LE(rs.HighestOffset, rs.FinalOffset);
        }
    }
}

TEST(SessionInput, FuzzedFramesChangeNothingUnlessAdmitted)
{
    std::mt19937_64 rng(2024);
    uint64_t outcomes[32] = {};
    for (int round = 0; round < 150; round++) {
        Peer p([](daskosessionconfig &c) {
            c.Local.MaxMessageSize = c.Peer.MaxMessageSize = 4096;
            c.Datagrams.Channels = 0;
        });
        ASSERT_NE(p.s, nullptr);
        for (int k = 0; k < 24 && p.s->reason == DASKO_OK; k++) {
            Bytes frames;
            for (uint64_t n = 1 + rng() % 4; n > 0; n--) {
                Bytes f = randomFrame(rng);
                frames.insert(frames.end(), f.begin(), f.end());
            }
            uint8_t out[DASKO_PACKET_MAX];
            size_t size = 0;
            if (tuzRudpCipherSeal(p.peer, frames.data(), frames.size(), out, sizeof out, &size) != DASKO_OK)
                continue;
            Bytes packet(out, out + size);
            bool forged = rng() % 6 == 0;
            if (forged)
                packet[rng() % packet.size()] ^= 0x40;
            bool replay = !forged && rng() % 6 == 0;
            if (replay)
                p.deliver(packet); // the measured input below is then the replay
            Snapshot before = snapshot(*p.s);
            uint64_t invalid = p.s->counters.invalidPackets;
            daskoresult r = p.deliver(packet);
            outcomes[(unsigned)r % 32]++;
            if (forged) {
                EXPECT_TRUE(r == DASKO_AUTH_FAILED || r == DASKO_MALFORMED) << r;
            }
            if (r == DASKO_AUTH_FAILED) {
                EXPECT_EQ(p.s->counters.invalidPackets, invalid + 1);
            }
            if (r == DASKO_AUTH_FAILED || r == DASKO_DUPLICATE || r == DASKO_TOO_OLD || r == DASKO_BACKPRESSURE) {
                EXPECT_TRUE(snapshot(*p.s) == before) << "result " << r;
            } else if (r == DASKO_OK) {
                EXPECT_EQ(p.s->counters.receivedPackets, before.receivedPackets + 1);
            } else {
                EXPECT_TRUE(r == DASKO_MALFORMED || r == DASKO_CLOSED) << r;
            }
            expectInvariants(*p.s);
            p.now += 1000;
        }
    }
    // The generator must reach every outcome that matters.
    EXPECT_GT(outcomes[DASKO_OK], 0u);
    EXPECT_GT(outcomes[DASKO_MALFORMED], 0u);
    EXPECT_GT(outcomes[DASKO_BACKPRESSURE], 0u);
    EXPECT_GT(outcomes[DASKO_AUTH_FAILED], 0u);
    EXPECT_GT(outcomes[DASKO_DUPLICATE], 0u);
}

} // namespace
