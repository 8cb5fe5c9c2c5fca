// Path validation and path-size discovery: enabling paths, following a peer
// to a new address only after it echoed a fresh challenge, refusing forged
// or mixed responses and floods from strangers, and the packet-size steps.
#include "dasko/session/session_poll_harness.h"

#include <cstring>

namespace {

using dasko_test::Bytes;
using dasko_test::Packet;
using dasko_test::PollSession;

constexpr uint64_t kMs = 1000;

daskoaddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    daskoaddress x{};
    x.Family = 4;
    x.Port = port;
    x.Address[0] = a;
    x.Address[1] = b;
    x.Address[2] = c;
    x.Address[3] = d;
    return x;
}

daskoaddress v6(std::initializer_list<uint8_t> bytes, uint16_t port, uint32_t zone = 0)
{
    daskoaddress x{};
    x.Family = 6;
    x.Port = port;
    x.Zone = zone;
    size_t i = 0;
    for (uint8_t b : bytes)
        x.Address[i++] = b;
    return x;
}

daskoresult dropPath(const void *, size_t, const daskoaddress *, void *) { return DASKO_OK; }

TEST(SessionPath, EnableChecksTheAddressAndTheSessionsState)
{
    struct Case {
        const char *name;
        daskoaddress address;
        daskoresult expected;
    } cases[] = {
        {"port zero", v4(10, 0, 0, 1, 0), DASKO_ARGUMENT},
        {"family 5", [] { daskoaddress a = v4(10, 0, 0, 1, 9); a.Family = 5; return a; }(), DASKO_ARGUMENT},
        {"all zero", v4(0, 0, 0, 0, 9), DASKO_ARGUMENT},
        {"IPv4 multicast", v4(224, 0, 0, 1, 9), DASKO_ARGUMENT},
        {"IPv4 with a zone", [] { daskoaddress a = v4(10, 0, 0, 1, 9); a.Zone = 1; return a; }(), DASKO_ARGUMENT},
        {"IPv4 trailing bytes", [] { daskoaddress a = v4(10, 0, 0, 1, 9); a.Address[15] = 1; return a; }(),
         DASKO_ARGUMENT},
        {"IPv6 multicast", v6({0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9), DASKO_ARGUMENT},
        {"link-local without zone", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9), DASKO_ARGUMENT},
        {"IPv4-mapped", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, 9), DASKO_ARGUMENT},
        {"link-local with zone", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9, 3), DASKO_OK},
        {"IPv6 global", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9), DASKO_OK},
        {"IPv4 unicast", v4(127, 0, 0, 1, 9), DASKO_OK},
    };
    for (const Case &c : cases) {
        PollSession p;
        EXPECT_EQ(tuzRudpSessionEnablePaths(p.s, &c.address, dropPath), c.expected) << c.name;
        EXPECT_EQ(p.state().Path.Enabled, c.expected == DASKO_OK) << c.name;
    }

    daskoaddress a = v4(127, 0, 0, 1, 9);
    {
        PollSession p;
        EXPECT_EQ(tuzRudpSessionEnablePaths(nullptr, &a, dropPath), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpSessionEnablePaths(p.s, &a, nullptr), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpSessionEnablePaths(p.s, &a, dropPath), DASKO_OK);
        EXPECT_EQ(tuzRudpSessionEnablePaths(p.s, &a, dropPath), DASKO_ARGUMENT) << "already enabled";
        daskosessionstate st = p.state();
        EXPECT_EQ(st.Path.Active.Port, 9);
        EXPECT_FALSE(st.Path.Validating);
        // Plain input is refused once paths are on.
        const uint8_t ping[4] = {DASKO_FRAME_PING, 0, 0, 0};
        EXPECT_EQ(tuzRudpSessionInput(p.s, ping, sizeof ping, p.now), DASKO_ARGUMENT);
    }
    {
        PollSession p; // a packet already went out
        p.write(0, 10);
        p.poll();
        ASSERT_FALSE(p.wire.empty());
        EXPECT_EQ(tuzRudpSessionEnablePaths(p.s, &a, dropPath), DASKO_ARGUMENT);
    }
    {
        PollSession p; // a packet already came in
        const uint8_t ping[4] = {DASKO_FRAME_PING, 0, 0, 0};
        ASSERT_EQ(p.input(Bytes(ping, ping + 4)), DASKO_OK);
        EXPECT_EQ(tuzRudpSessionEnablePaths(p.s, &a, dropPath), DASKO_ARGUMENT);
    }
    {
        PollSession p;
        ASSERT_EQ(tuzRudpSessionShutdown(p.s, 5000), DASKO_OK);
        EXPECT_EQ(tuzRudpSessionEnablePaths(p.s, &a, dropPath), DASKO_ARGUMENT);
    }
    {
        PollSession p;
        ASSERT_EQ(tuzRudpSessionAbort(p.s, DASKO_CANCELLED), DASKO_OK);
        EXPECT_EQ(tuzRudpSessionEnablePaths(p.s, &a, dropPath), DASKO_CANCELLED);
    }
    {
        PollSession p;
        daskoresult inside = DASKO_OK;
        p.onSend = [&] { inside = tuzRudpSessionEnablePaths(p.s, &a, dropPath); };
        p.write(0, 10);
        p.poll();
        EXPECT_EQ(inside, DASKO_ARGUMENT);
    }
}


Bytes frame(uint8_t type, const Bytes &body)
{
    Bytes f = {type, 0, (uint8_t)(body.size() >> 8), (uint8_t)body.size()};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kPing = frame(DASKO_FRAME_PING, {});

Bytes padding(size_t body) { return frame(DASKO_FRAME_PADDING, Bytes(body, 0)); }

Bytes streamFrame(uint32_t id, uint64_t offset, const Bytes &data)
{
    Bytes b;
    for (int i = 3; i >= 0; i--)
        b.push_back((uint8_t)(id >> (8 * i)));
    for (int i = 7; i >= 0; i--)
        b.push_back((uint8_t)(offset >> (8 * i)));
    return frame(DASKO_FRAME_STREAM, b + data);
}

// The session (initiator) with paths on, its peer's protector and the
// destination of every packet it sent.
struct PathPeer : PollSession {
    daskoaddress active = v4(10, 0, 0, 1, 4000);
    daskoaddress moved = v4(10, 0, 0, 2, 5000);
    std::vector<daskoaddress> destinations;

    explicit PathPeer(const std::function<void(daskosessionconfig &)> &adjust = {}) : PollSession(adjust)
    {
        EXPECT_EQ(tuzRudpSessionEnablePaths(s, &active, &PathPeer::sendPath), DASKO_OK);
    }
    daskoaddress failing{}; // the callback fails for good for packets to this address
    static daskoresult sendPath(const void *packet, size_t size, const daskoaddress *destination, void *context)
    {
        auto *self = static_cast<PathPeer *>(static_cast<PollSession *>(context));
        if (same(*destination, self->failing))
            return DASKO_IO_ERROR;
        daskoresult r = send(packet, size, context);
        if (r == DASKO_OK)
            self->destinations.push_back(*destination);
        return r;
    }
    Bytes seal(const Bytes &frames)
    {
        uint8_t out[DASKO_PACKET_MAX];
        size_t n = 0;
        EXPECT_EQ(tuzRudpCipherSeal(peer, frames.data(), frames.size(), out, sizeof out, &n), DASKO_OK);
        return Bytes(out, out + n);
    }
    daskoresult deliver(const daskoaddress &source, const Bytes &packet)
    {
        return tuzRudpSessionPathInput(s, &source, packet.data(), packet.size(), now);
    }
    daskoresult from(const daskoaddress &source, const Bytes &frames) { return deliver(source, seal(frames)); }
    // Packets sent since the last call, with where they went.
    std::vector<std::pair<Packet, daskoaddress>> sent()
    {
        std::vector<Packet> packets = take();
        std::vector<std::pair<Packet, daskoaddress>> out;
        for (size_t i = 0; i < packets.size(); i++)
            out.emplace_back(std::move(packets[i]), destinations[i]);
        destinations.clear();
        return out;
    }
    // The token of the one challenge sent to `to` since the last call.
    Bytes challengeTo(const daskoaddress &to)
    {
        Bytes token;
        for (auto &[p, where] : sent())
            if (const dasko_test::Frame *f = p.find(DASKO_FRAME_PATH_CHALLENGE); f && same(where, to)) {
                EXPECT_TRUE(token.empty()) << "more than one challenge";
                EXPECT_LE(p.size, 128u) << "a challenge travels in a small PATH packet";
                token = f->body;
            }
        return token;
    }
    static bool same(const daskoaddress &a, const daskoaddress &b)
    {
        return a.Family == b.Family && a.Port == b.Port && memcmp(a.Address, b.Address, 16) == 0;
    }
    // A fresh packet from the moved peer starts a validation; the challenge
    // it gets back is returned.
    Bytes startMove(size_t paddingBytes = 600)
    {
        EXPECT_EQ(from(moved, kPing + padding(paddingBytes)), DASKO_BACKPRESSURE);
        EXPECT_TRUE(state().Path.Validating);
        poll();
        return challengeTo(moved);
    }
};

TEST(SessionPath, EchoedChallengeSwitchesToTheNewAddress)
{
    PathPeer p;
    p.openPacer();
    p.write(0, 3000);
    p.poll();
    ASSERT_FALSE(p.sent().empty());
    EXPECT_GT(p.state().Congestion.BytesInFlight, 0u);

    Bytes token = p.startMove();
    ASSERT_EQ(token.size(), 16u);
    daskosessionstate st = p.state();
    EXPECT_TRUE(PathPeer::same(st.Path.Candidate, p.moved));
    EXPECT_EQ(st.Path.Attempts, 1u);
    EXPECT_EQ(st.Path.CandidateReceived, st.Path.ReceivedUnvalidated);
    EXPECT_GT(st.Path.CandidateSent, 0u);

    daskocongestion fresh;
    tuzRudpCongestionInit(&fresh, 0);
    EXPECT_EQ(p.from(p.moved, frame(DASKO_FRAME_PATH_RESPONSE, token)), DASKO_OK);
    st = p.state();
    EXPECT_TRUE(PathPeer::same(st.Path.Active, p.moved));
    EXPECT_FALSE(st.Path.Validating);
    EXPECT_EQ(st.Path.Validations, 1u);
    EXPECT_EQ(st.Congestion.BytesInFlight, 0u) << "in-flight data is re-queued";
    EXPECT_EQ(st.Congestion.Window, fresh.Window);
    EXPECT_FALSE(st.Rtt.HasSample);

    // The re-queued data and an ACK go to the new address only.
    p.poll();
    auto out = p.sent();
    ASSERT_FALSE(out.empty());
    bool data = false, ack = false;
    for (auto &[packet, where] : out) {
        EXPECT_TRUE(PathPeer::same(where, p.moved));
        data |= packet.find(DASKO_FRAME_STREAM) != nullptr;
        ack |= packet.find(DASKO_FRAME_ACK) != nullptr;
    }
    EXPECT_TRUE(data);
    EXPECT_TRUE(ack);
    // The old address is now a stranger.
    EXPECT_EQ(p.from(p.active, kPing), DASKO_BACKPRESSURE);
}

TEST(SessionPath, ResponsesThatMustNotSwitch)
{
    daskoaddress third = v4(10, 0, 0, 3, 6000);
    struct Case {
        const char *name;
        std::function<daskoresult(PathPeer &, const Bytes &token)> respond;
        daskoresult expected;
    } cases[] = {
        {"wrong token",
         [](PathPeer &p, const Bytes &token) {
             Bytes wrong = token;
             wrong[0] ^= 1;
             return p.from(p.moved, frame(DASKO_FRAME_PATH_RESPONSE, wrong));
         },
         DASKO_BACKPRESSURE},
        {"response beside STREAM data",
         [](PathPeer &p, const Bytes &token) {
             return p.from(p.moved, frame(DASKO_FRAME_PATH_RESPONSE, token) + streamFrame(1, 0, Bytes(10, 7)));
         },
         DASKO_BACKPRESSURE},
        {"response beside a PING",
         [](PathPeer &p, const Bytes &token) {
             return p.from(p.moved, frame(DASKO_FRAME_PATH_RESPONSE, token) + kPing);
         },
         DASKO_BACKPRESSURE},
        {"from a third address",
         [third](PathPeer &p, const Bytes &token) {
             return p.from(third, frame(DASKO_FRAME_PATH_RESPONSE, token));
         },
         DASKO_BACKPRESSURE},
        {"forged tag",
         [](PathPeer &p, const Bytes &token) {
             Bytes packet = p.seal(frame(DASKO_FRAME_PATH_RESPONSE, token));
             packet.back() ^= 1;
             return p.deliver(p.moved, packet);
         },
         DASKO_AUTH_FAILED},
        {"echoed through the active address",
         [](PathPeer &p, const Bytes &token) {
             return p.from(p.active, frame(DASKO_FRAME_PATH_RESPONSE, token));
         },
         DASKO_OK},
        {"older than newer active traffic",
         [](PathPeer &p, const Bytes &token) {
             Bytes held = p.seal(frame(DASKO_FRAME_PATH_RESPONSE, token));
             EXPECT_EQ(p.from(p.active, kPing), DASKO_OK);
             return p.deliver(p.moved, held);
         },
         DASKO_BACKPRESSURE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PathPeer p;
        Bytes token = p.startMove();
        ASSERT_EQ(token.size(), 16u);
        EXPECT_EQ(c.respond(p, token), c.expected);
        daskosessionstate st = p.state();
        EXPECT_TRUE(PathPeer::same(st.Path.Active, p.active));
        EXPECT_EQ(st.Path.Validations, 0u);
        EXPECT_EQ(st.Reason, DASKO_OK);
        EXPECT_EQ(st.ReceivedConnection, 0u) << "nothing of a refused packet is admitted";
    }
}

TEST(SessionPath, TrustedProbeMaySwitchOnAnOlderResponse)
{
    PathPeer p;
    ASSERT_EQ(tuzRudpSessionProbePath(p.s, &p.moved, p.now), DASKO_OK);
    p.poll();
    Bytes token = p.challengeTo(p.moved);
    ASSERT_EQ(token.size(), 16u) << "the trusted allowance pays for the first challenge";
    Bytes held = p.seal(frame(DASKO_FRAME_PATH_RESPONSE, token));
    ASSERT_EQ(p.from(p.active, kPing), DASKO_OK);
    EXPECT_EQ(p.deliver(p.moved, held), DASKO_OK);
    EXPECT_TRUE(PathPeer::same(p.state().Path.Active, p.moved));
}

TEST(SessionPath, ChallengesStayWithinThreeTimesWhatTheCandidateSent)
{
    PathPeer p;
    // A bare PING of 68 bytes pays for one 92-byte challenge (204 >= 92 + 64) but not for two.
    Bytes first = p.startMove(0);
    ASSERT_EQ(first.size(), 16u);
    p.now += 200 * kMs;
    p.poll();
    EXPECT_TRUE(p.challengeTo(p.moved).empty());
    EXPECT_EQ(p.state().Path.Attempts, 1u);
    // More from the candidate raises the budget; the same token goes out again.
    EXPECT_EQ(p.from(p.moved, kPing), DASKO_BACKPRESSURE);
    p.poll();
    EXPECT_EQ(p.challengeTo(p.moved), first);
    daskosessionstate st = p.state();
    EXPECT_EQ(st.Path.Attempts, 2u);
    EXPECT_LE(st.Path.CandidateSent, 3 * st.Path.CandidateReceived);
    // A replayed packet is not fresh and adds nothing.
    uint32_t received = st.Path.CandidateReceived;
    Bytes packet = p.seal(kPing);
    EXPECT_EQ(p.deliver(p.moved, packet), DASKO_BACKPRESSURE);
    EXPECT_EQ(p.deliver(p.moved, packet), DASKO_BACKPRESSURE);
    EXPECT_EQ(p.state().Path.CandidateReceived, received + packet.size());
}

TEST(SessionPath, UnansweredValidationFailsAfterThreeSecondsAndCoolsDown)
{
    PathPeer p;
    uint64_t start = p.now;
    ASSERT_EQ(p.startMove().size(), 16u);
    EXPECT_EQ(p.poll(), start + 200 * kMs) << "the next challenge is Poll's due time";
    std::vector<uint64_t> times = {start};
    for (uint64_t at = start + 10 * kMs; at < start + 3000 * kMs; at += 10 * kMs) {
        p.now = at;
        p.poll();
        if (!p.challengeTo(p.moved).empty())
            times.push_back(at);
    }
    EXPECT_EQ(times, (std::vector<uint64_t>{start, start + 200 * kMs, start + 600 * kMs}));
    EXPECT_TRUE(p.state().Path.Validating);
    p.now = start + 3000 * kMs;
    p.poll();
    daskosessionstate st = p.state();
    EXPECT_FALSE(st.Path.Validating);
    EXPECT_EQ(st.Path.Failure, DASKO_TIMEOUT);
    EXPECT_EQ(st.Path.Failures, 1u);
    EXPECT_EQ(st.Reason, DASKO_OK) << "the active path is untouched";
    EXPECT_TRUE(PathPeer::same(st.Path.Active, p.active));

    p.now += 2999 * kMs;
    EXPECT_EQ(tuzRudpSessionProbePath(p.s, &p.moved, p.now), DASKO_BACKPRESSURE);
    EXPECT_EQ(p.from(p.moved, kPing), DASKO_BACKPRESSURE);
    EXPECT_EQ(p.state().Path.AddressDropped, 1u);
    EXPECT_FALSE(p.state().Path.Validating);
    p.now += 1 * kMs;
    EXPECT_EQ(tuzRudpSessionProbePath(p.s, &p.moved, p.now), DASKO_OK);
}

TEST(SessionPath, StrangersAreRateLimitedPerSecond)
{
    PathPeer p;
    p.now = 5 * dasko_test::kSecond;
    for (int i = 0; i < 25; i++)
        EXPECT_EQ(p.from(p.moved, kPing), DASKO_BACKPRESSURE);
    daskosessionstate st = p.state();
    EXPECT_EQ(st.Path.RateDropped, 1u);
    EXPECT_EQ(st.ReceivedPackets, 0u);
    // PATH packets have their own allowance of 8.
    Bytes challenge = frame(DASKO_FRAME_PATH_CHALLENGE, Bytes(16, 4));
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(p.from(p.moved, challenge), DASKO_BACKPRESSURE);
    EXPECT_EQ(p.state().Path.RateDropped, 2u);
    // A new second starts over.
    p.now += dasko_test::kSecond;
    EXPECT_EQ(p.from(p.moved, kPing), DASKO_BACKPRESSURE);
    EXPECT_EQ(p.state().Path.RateDropped, 2u);
    // Noise and oversized datagrams cost nothing but the counter.
    Bytes noise(100, 0x5a);
    EXPECT_EQ(p.deliver(p.moved, noise), DASKO_AUTH_FAILED);
    EXPECT_EQ(p.state().Path.Invalid, 1u);
    PathPeer small([](daskosessionconfig &c) { c.Local.DatagramSize = 600; });
    EXPECT_EQ(small.from(small.moved, kPing + padding(700)), DASKO_BACKPRESSURE);
    EXPECT_EQ(small.state().Path.Invalid, 1u);
    EXPECT_FALSE(small.state().Path.Validating);
}

TEST(SessionPath, CallbackFailureToTheCandidateFailsOnlyTheValidation)
{
    PathPeer p;
    p.failing = p.moved;
    EXPECT_EQ(p.from(p.moved, kPing + padding(600)), DASKO_BACKPRESSURE);
    p.poll();
    daskosessionstate st = p.state();
    EXPECT_FALSE(st.Path.Validating);
    EXPECT_EQ(st.Path.Failure, DASKO_IO_ERROR);
    EXPECT_EQ(st.Path.Failures, 1u);
    EXPECT_EQ(st.Reason, DASKO_OK);
    // The same failure towards the active address ends the session.
    p.failing = p.active;
    p.write(0, 10);
    p.poll(DASKO_IO_ERROR);
    EXPECT_EQ(p.state().Reason, DASKO_IO_ERROR);
}

TEST(SessionPath, ChallengeFromTheActiveAddressIsAnsweredAlone)
{
    PathPeer p;
    Bytes token(16, 0x42);
    ASSERT_EQ(p.from(p.active, frame(DASKO_FRAME_PATH_CHALLENGE, token)), DASKO_OK);
    p.poll();
    auto out = p.sent();
    ASSERT_FALSE(out.empty());
    const Packet &first = out[0].first;
    EXPECT_TRUE(PathPeer::same(out[0].second, p.active));
    const dasko_test::Frame *response = first.find(DASKO_FRAME_PATH_RESPONSE);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->body, token);
    for (const dasko_test::Frame &f : first.frames)
        EXPECT_TRUE(f.type == DASKO_FRAME_PATH_RESPONSE || f.type == DASKO_FRAME_KEY_CONFIRM) << int(f.type);
}

TEST(SessionPath, ProbePathResults)
{
    PathPeer p;
    daskoaddress other = v4(10, 0, 0, 9, 7000);
    daskoaddress bad = v4(0, 0, 0, 0, 7000);
    EXPECT_EQ(tuzRudpSessionProbePath(nullptr, &other, p.now), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionProbePath(p.s, &bad, p.now), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionProbePath(p.s, &other, p.now - 1), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionProbePath(p.s, &p.active, p.now), DASKO_DUPLICATE);
    EXPECT_EQ(tuzRudpSessionProbePath(p.s, &p.moved, p.now), DASKO_OK);
    EXPECT_EQ(tuzRudpSessionProbePath(p.s, &p.moved, p.now), DASKO_DUPLICATE);
    EXPECT_EQ(tuzRudpSessionProbePath(p.s, &other, p.now), DASKO_BACKPRESSURE);
    ASSERT_EQ(tuzRudpSessionShutdown(p.s, 5000), DASKO_OK);
    EXPECT_EQ(tuzRudpSessionProbePath(p.s, &other, p.now), DASKO_CLOSED);

    PollSession plain;
    EXPECT_EQ(tuzRudpSessionProbePath(plain.s, &other, plain.now), DASKO_ARGUMENT) << "paths not enabled";
}

// Path-size discovery against a peer that acknowledges every eliciting
// packet except those `lost` picks, pings now and then so the session stays
// alive, and records every probe.
struct MtuPeer : PollSession {
    struct Probe {
        uint64_t at;
        size_t size;
    };
    std::vector<Probe> probes;
    std::function<bool(const Packet &)> lost = [](const Packet &) { return false; };
    daskoresult end = DASKO_OK;
    uint64_t lastPing = 0;

    explicit MtuPeer(uint32_t peerSize = 1200)
        : PollSession([peerSize](daskosessionconfig &c) {
              c.DiscoverMtu = true;
              c.Peer.DatagramSize = peerSize;
          })
    {
        lastPing = now;
    }
    daskoresult acknowledge(const std::vector<uint64_t> &numbers)
    {
        daskoackset set;
        tuzRudpAckSetInit(&set);
        for (uint64_t n : numbers)
            tuzRudpAckSetRecord(&set, n, now);
        uint8_t ack[DASKO_PACKET_MAX];
        size_t n = 0;
        EXPECT_EQ(tuzRudpAckSetEncode(&set, now, ack, sizeof ack, &n), DASKO_OK);
        return input(Bytes(ack, ack + n));
    }
    // Polls at every due time until `until` or the session ends.
    void runUntil(uint64_t until)
    {
        while (end == DASKO_OK && now < until) {
            uint64_t due = 0;
            end = tuzRudpSessionPoll(s, now, &due);
            if (end != DASKO_OK)
                break;
            std::vector<uint64_t> numbers;
            for (const Packet &p : take()) {
                if (flaggedMtu(p))
                    probes.push_back({now, p.size});
                if (p.eliciting() && !lost(p))
                    numbers.push_back(p.number);
            }
            if (!numbers.empty()) {
                // The acknowledgement comes back one round trip later; the owner polls after input.
                now += 20 * kMs;
                EXPECT_EQ(acknowledge(numbers), DASKO_OK);
                continue;
            }
            uint64_t next = std::min({due, until, lastPing + 5 * dasko_test::kSecond});
            now = next > now ? next : now + kMs;
            if (now - lastPing >= 5 * dasko_test::kSecond) {
                lastPing = now;
                EXPECT_EQ(input(kPing), DASKO_OK);
            }
        }
    }
    bool flaggedMtu(const Packet &p)
    {
        bool padded = false;
        for (const dasko_test::Frame &f : p.frames)
            padded |= f.type == DASKO_FRAME_PADDING;
        return padded && p.find(DASKO_FRAME_PING) != nullptr;
    }
    std::vector<size_t> probeSizes() const
    {
        std::vector<size_t> out;
        for (const Probe &p : probes)
            out.push_back(p.size);
        return out;
    }
};

TEST(SessionMtu, AcknowledgedProbesRaiseThePacketSizeToTheCeiling)
{
    MtuPeer p;
    EXPECT_EQ(p.state().Mtu.Effective, 512u);
    p.runUntil(p.now + 5 * dasko_test::kSecond);
    EXPECT_EQ(p.probeSizes(), (std::vector<size_t>{512, 768, 1024, 1200}));
    daskosessionstate st = p.state();
    EXPECT_EQ(st.Mtu.Effective, 1200u);
    EXPECT_TRUE(st.Mtu.BaseConfirmed);
    EXPECT_EQ(st.Mtu.ProbesAcknowledged, 4u);
    EXPECT_EQ(st.Mtu.NextProbeUs, UINT64_MAX);
    // An acknowledged probe never grows the window.
    daskocongestion fresh;
    tuzRudpCongestionInit(&fresh, 0);
    EXPECT_EQ(st.Congestion.Window, fresh.Window);

    // Probes wait 100 ms after the session starts and are padded to exactly their size.
    MtuPeer q(900);
    uint64_t start = q.now;
    q.runUntil(q.now + 5 * dasko_test::kSecond);
    ASSERT_FALSE(q.probes.empty());
    EXPECT_EQ(q.probes[0].at, start + 100 * kMs);
    EXPECT_EQ(q.probeSizes(), (std::vector<size_t>{512, 768, 900}));
    EXPECT_EQ(q.state().Mtu.Effective, 900u);
}

TEST(SessionMtu, LostLargeProbesKeepTheLastSizeAndRetryAfterAMinute)
{
    MtuPeer p;
    p.lost = [](const Packet &packet) { return packet.size >= 1024; };
    p.runUntil(p.now + 30 * dasko_test::kSecond);
    ASSERT_EQ(p.end, DASKO_OK);
    EXPECT_EQ(p.probeSizes(), (std::vector<size_t>{512, 768, 1024, 1024, 1024}));
    daskosessionstate st = p.state();
    EXPECT_EQ(st.Mtu.Effective, 768u);
    EXPECT_EQ(st.Mtu.ProbeFailures, 3u);
    uint64_t lastFailure = p.probes.back().at;
    ASSERT_GE(st.Mtu.NextProbeUs, lastFailure + 60 * dasko_test::kSecond);
    EXPECT_LE(st.Mtu.NextProbeUs, lastFailure + 65 * dasko_test::kSecond);
    p.runUntil(st.Mtu.NextProbeUs + kMs);
    EXPECT_EQ(p.probes.size(), 6u);
    EXPECT_EQ(p.probes.back().size, 1024u);
}

// A carrier that refuses large datagrams outright (the local interface is
// smaller) fails those probes; the session goes on at the last size.
TEST(SessionMtu, ProbesTheCarrierRefusesFailWithoutEndingTheSession)
{
    MtuPeer p;
    p.refuseAbove = 800;
    p.runUntil(p.now + 30 * dasko_test::kSecond);
    ASSERT_EQ(p.end, DASKO_OK);
    daskosessionstate st = p.state();
    EXPECT_EQ(st.Reason, DASKO_OK);
    EXPECT_EQ(st.Mtu.Effective, 768u);
    EXPECT_EQ(st.Mtu.ProbeFailures, 3u);
    EXPECT_EQ(p.probeSizes(), (std::vector<size_t>{512, 768}));
}

TEST(SessionMtu, UnconfirmableBaseEndsTheSession)
{
    MtuPeer p;
    p.lost = [](const Packet &packet) { return packet.size >= 512; };
    p.runUntil(p.now + 20 * dasko_test::kSecond);
    EXPECT_EQ(p.end, DASKO_TIMEOUT);
    EXPECT_EQ(p.probeSizes(), (std::vector<size_t>{512, 512, 512}));
    daskosessionstate st = p.state();
    EXPECT_EQ(st.Reason, DASKO_TIMEOUT);
    EXPECT_EQ(st.Mtu.Failure, DASKO_TIMEOUT);
}

TEST(SessionMtu, WithoutDiscoveryTheCeilingHoldsFromTheStart)
{
    PollSession p([](daskosessionconfig &c) { c.Peer.DatagramSize = 1000; });
    EXPECT_EQ(p.state().Mtu.Effective, 1000u);
    p.now += 2 * dasko_test::kSecond;
    p.poll();
    EXPECT_TRUE(p.take().empty());
    EXPECT_EQ(p.state().Mtu.ProbesSent, 0u);
}

TEST(SessionMtu, StalledLargePacketsFallBackToTheBase)
{
    MtuPeer p;
    p.runUntil(p.now + 2 * dasko_test::kSecond);
    ASSERT_EQ(p.state().Mtu.Effective, 1200u);
    // From now on large packets vanish; small ones still arrive.
    p.lost = [](const Packet &packet) { return packet.size > 512; };
    p.openPacer();
    p.write(0, 20000);
    uint64_t wrote = p.now;
    p.runUntil(p.now + 1500 * kMs);
    daskosessionstate st = p.state();
    EXPECT_EQ(st.Mtu.Fallbacks, 1u);
    EXPECT_EQ(st.Mtu.Effective, 512u);
    EXPECT_GE(st.Mtu.RaiseAfterUs, wrote + 60 * dasko_test::kSecond);
    // The data then gets through in base-sized packets.
    p.runUntil(p.now + 10 * dasko_test::kSecond);
    ASSERT_EQ(p.end, DASKO_OK);
    daskostreamstate ss{};
    ASSERT_EQ(tuzRudpSessionStreamState(p.s, 1, &ss), DASKO_OK);
    EXPECT_EQ(ss.Transmit.PendingBytes, 0u);
}

} // namespace
