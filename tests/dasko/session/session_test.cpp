// Session configuration bounds, creation from a handshake's protector, what
// the session owns, termination, the clocked prelude and the callback guard.
#include "dasko/sent/allocation_probe.h"
#include "dasko/session/session_harness.h"
#include "session_internal.h"

#include <cstring>
#include <functional>
#include <string>

using namespace dasko_test;

namespace {

// One row of the bounds table: change edits a default configuration in place, and valid is the
// verdict expected from both the size query and Create.
struct ConfigCase {
    std::string name;
    std::function<void(daskosessionconfig &)> change;
    bool valid;
};

// Rows start from the defaults and touch just what they need, so a wrong verdict points at the
// field named in the trace. Many rows sit in pairs on both sides of a bound, such as 999999 and
// 1000000 for the keep-alive, which pins the comparison as inclusive or exclusive.
TEST(DaskoSession, ConfigurationBounds)
{
    const ConfigCase cases[] = {
        {"defaults", [](daskosessionconfig &) {}, true},
        {"two streams in one slot", [](daskosessionconfig &c) { c.Local.MaxStreams = 2; }, false},
        {"two streams in two slots",
         [](daskosessionconfig &c) {
             // The default slot capacity is 1, so allowing two local streams is valid once
             // StreamCapacity is raised along with it; the row before shows the refusal when it is
             // not.
             c.Local.MaxStreams = 2;
             c.StreamCapacity = 2;
         },
         true},
        {"stream capacity 0", [](daskosessionconfig &c) { c.StreamCapacity = 0; }, false},
        {"stream capacity 65", [](daskosessionconfig &c) { c.StreamCapacity = 65; }, false},
        {"stream capacity 64", [](daskosessionconfig &c) { c.StreamCapacity = 64; }, true},
        {"keep-alive 999999", [](daskosessionconfig &c) { c.KeepAliveUs = 999999; }, false},
        {"keep-alive 1 s", [](daskosessionconfig &c) { c.KeepAliveUs = 1000000; }, true},
        {"keep-alive 1 h", [](daskosessionconfig &c) { c.KeepAliveUs = 3600000000ull; }, true},
        {"keep-alive above 1 h", [](daskosessionconfig &c) { c.KeepAliveUs = 3600000001ull; }, false},
        {"progress 600000001", [](daskosessionconfig &c) { c.ProgressTimeoutUs = 600000001; }, false},
        {"progress 600 s", [](daskosessionconfig &c) { c.ProgressTimeoutUs = 600000000; }, true},
        {"progress 999999", [](daskosessionconfig &c) { c.ProgressTimeoutUs = 999999; }, false},
        {"no channels, send capacity", [](daskosessionconfig &c) { c.Datagrams.SendCapacity = 4; }, false},
        {"no channels, payload capacity", [](daskosessionconfig &c) { c.Datagrams.PayloadCapacity = 4; }, false},
        {"a channel without capacities", [](daskosessionconfig &c) { c.Datagrams.Channels = 1; }, false},
        {"a valid pool", [](daskosessionconfig &c) { tuzRudpDatagramConfigInit(&c.Datagrams); }, true},
        {"key update 7", [](daskosessionconfig &c) { c.KeyUpdatePackets = 7; }, false},
        {"key update 8", [](daskosessionconfig &c) { c.KeyUpdatePackets = 8; }, true},
        {"key update 2^24", [](daskosessionconfig &c) { c.KeyUpdatePackets = 1u << 24; }, true},
        {"key update 2^24 + 1", [](daskosessionconfig &c) { c.KeyUpdatePackets = (1u << 24) + 1; }, false},
        {"control 39", [](daskosessionconfig &c) { c.ControlPerSecond = 39; }, false},
        {"control 4097", [](daskosessionconfig &c) { c.ControlPerSecond = 4097; }, false},
        {"packets 0", [](daskosessionconfig &c) { c.PacketCapacity = 0; }, false},
        {"packets 257", [](daskosessionconfig &c) { c.PacketCapacity = 257; }, false},
        {"packets 256", [](daskosessionconfig &c) { c.PacketCapacity = 256; }, true},
        {"window 11999", [](daskosessionconfig &c) { c.MaximumWindow = 11999; }, false},
        {"window 12000", [](daskosessionconfig &c) { c.MaximumWindow = 12000; }, true},
        {"role 0", [](daskosessionconfig &c) { c.Role = (daskorole)0; }, false},
        {"role 3", [](daskosessionconfig &c) { c.Role = (daskorole)3; }, false},
        {"receive ring below the credit",
         [](daskosessionconfig &c) {
             // 4096 is itself a power of two, so this row fails on the relation between the two
             // values: a peer granted 8192 bytes of credit could send more than the ring holds.
             c.ReceiveCapacity = 4096;
             c.Local.StreamCredit = 8192;
         },
         false},
        {"receive ring not a power of two", [](daskosessionconfig &c) { c.ReceiveCapacity = 70000; }, false},
        {"transmit ring too small", [](daskosessionconfig &c) { c.TransmitCapacity = 128; }, false},
        {"peer parameters out of bounds", [](daskosessionconfig &c) { c.Peer.MaxStreams = 0; }, false},
        {"local parameters out of bounds", [](daskosessionconfig &c) { c.Local.IdleTimeoutMs = 999; }, false},
        {"peer ACK delay too long", [](daskosessionconfig &c) { c.Peer.MaxAckDelayUs = 25001; }, false},
        {"message maximum above 1 MiB", [](daskosessionconfig &c) { c.Local.MaxMessageSize = 1048577; }, false},
    };
    for (const ConfigCase &c : cases) {
        SCOPED_TRACE(c.name);
        daskosessionconfig config;
        tuzRudpSessionConfigInit(&config);
        c.change(config);
        // 7 is a marker. A refused configuration has to leave the output as it was, which the
        // check below detects.
        size_t size = 7;
        EXPECT_EQ(tuzRudpSessionAllocationSize(&config, &size), c.valid ? DASKO_OK : DASKO_ARGUMENT);
        if (!c.valid) {
            EXPECT_EQ(size, 7u);
        }
        // Create validates the same way, and a refusal leaves the protector with the caller.
        Established pair(parameters(1), parameters(1));
        daskosession *s = nullptr;
        Wire wire;
        // The pair is made anew for each row because a successful Create takes its protector, so
        // one pair could not serve the whole table.
        daskoresult r = tuzRudpSessionCreate(&config, pair.initiator, 1000, Wire::send, &wire, &s);
        EXPECT_EQ(r, c.valid ? DASKO_OK : DASKO_ARGUMENT);
        // On success the session owns the protector. Clearing the pair's pointer keeps a single
        // owner, since destroying the session below releases it.
        if (r == DASKO_OK)
            pair.initiator = nullptr;
        // On refused rows s is still null, so this also needs Destroy to accept null.
        tuzRudpSessionDestroy(s);
    }
}

TEST(DaskoSession, ConfigInitDefaults)
{
    daskosessionconfig c;
    // The pattern makes a field that Init forgets show up as garbage. This matters for defaults of
    // zero or false, such as Datagrams.Channels and DiscoverMtu, which could otherwise pass by
    // luck.
    std::memset(&c, 0xA5, sizeof c);
    tuzRudpSessionConfigInit(&c);
    EXPECT_EQ(c.Local.MaxStreams, 1u);
    EXPECT_EQ(c.Peer.MaxStreams, 16u);
    EXPECT_EQ(c.Role, DASKO_INITIATOR);
    EXPECT_EQ(c.StreamCapacity, 1u);
    EXPECT_EQ(c.PacketCapacity, 128u);
    EXPECT_EQ(c.ControlPerSecond, 128u);
    EXPECT_EQ(c.ProgressTimeoutUs, 30000000u);
    EXPECT_EQ(c.KeyUpdatePackets, 1048576u);
    EXPECT_EQ(c.Datagrams.Channels, 0u);
    EXPECT_FALSE(c.DiscoverMtu);
    // Null has to be tolerated; there is no result to check, so returning at all is the test.
    tuzRudpSessionConfigInit(nullptr);
}

// The size reported is what Create allocates plus the protector it takes over.
TEST(DaskoSession, AllocationSizeIsEverythingCreateTakes)
{
    // Stream count and maximum message size. Each shape runs with and without datagram channels,
    // so the stream slots, message storage and datagram pool all enter the size calculation.
    const std::pair<uint32_t, uint32_t> shapes[] = {{1, 0}, {3, 0}, {3, 4096}, {8, 65536}};
    for (auto [streams, message] : shapes) {
        for (bool datagrams : {false, true}) {
            SCOPED_TRACE(std::to_string(streams) + " streams, messages " + std::to_string(message));
            daskoparameters local = parameters(streams, message);
            Established pair(local, parameters());
            daskosessionconfig c = sessionConfig(local, parameters(), DASKO_INITIATOR);
            if (datagrams)
                tuzRudpDatagramConfigInit(&c.Datagrams);
            size_t size = 0;
            ASSERT_EQ(tuzRudpSessionAllocationSize(&c, &size), DASKO_OK);
            Session s;
            size_t peak;
            {
                // The probe lives just around Create, so the pair and the configuration made
                // earlier are not measured.
                AllocationProbe probe;
                ASSERT_EQ(s.create(c, pair.initiator), DASKO_OK);
                peak = probe.peak();
            }
            // The protector existed before the probe began, so its size is added by hand.
            // Comparing with the peak and not with what remains at the end also means a temporary
            // buffer in Create would have to be part of the reported size.
            EXPECT_EQ(size, peak + tuzRudpCipherAllocationSize());
        }
    }
    size_t size = 0;
    EXPECT_EQ(tuzRudpSessionAllocationSize(nullptr, &size), DASKO_ARGUMENT);
    daskosessionconfig c;
    tuzRudpSessionConfigInit(&c);
    EXPECT_EQ(tuzRudpSessionAllocationSize(&c, nullptr), DASKO_ARGUMENT);
}

TEST(DaskoSession, CreateStartsAfterTheProofPacket)
{
    // The two sides differ in stream count so that the limits below show which side each one comes
    // from.
    daskoparameters ip = parameters(), rp = parameters(6);
    Pair p(ip, rp);
    daskosessionstate st = p.initiator.state();
    EXPECT_EQ(st.Reason, DASKO_OK);
    // The handshake used packet number 1, so sent tracking and congestion control both start with
    // it as the largest sent and the session's own first packet is number 2.
    EXPECT_EQ(st.Sent.LargestSent, 1u);
    EXPECT_EQ(st.Congestion.LargestSent, 1u);
    EXPECT_EQ(st.ActiveStreams, 1u);
    // What this side accepts follows its own parameters, and what it may open or send follows the
    // peer's: 6 outgoing streams come from rp. The credit checks below follow the same split.
    EXPECT_EQ(st.IncomingLimit, 4u);
    EXPECT_EQ(st.OutgoingLimit, 6u);
    EXPECT_EQ(st.ReceiveLimit, ip.ConnectionCredit);
    EXPECT_EQ(st.PeerLimit, rp.ConnectionCredit);
    EXPECT_EQ(st.Receive.Limit, ip.StreamCredit);
    EXPECT_EQ(st.Transmit.PeerLimit, rp.StreamCredit);
    // All three clocks start at the creation time, so idle and progress time-outs count from there
    // and not from zero.
    EXPECT_EQ(st.LastNowUs, 1000u);
    EXPECT_EQ(st.LastActivityUs, 1000u);
    EXPECT_EQ(st.ProgressAtUs, 1000u);
    EXPECT_EQ(st.Mtu.Effective, 1200u);
    // With no datagram channels there is no deadline, reported as the largest value so that it
    // never wins when the earliest deadline is picked.
    EXPECT_EQ(st.Datagrams.NextDeadlineUs, UINT64_MAX);
    EXPECT_EQ(st.DatagramSendLimit, 0u);
    EXPECT_FALSE(st.AckPending);
    // The proof packet counts as received.
    EXPECT_TRUE(tuzRudpAckSetContains(&p.initiator.s->acks, 1));
    // Stream 1 exists from the start, already open and acknowledged, without a call to StreamOpen.
    daskostreamstate one = p.initiator.stream(1);
    EXPECT_TRUE(one.Local);
    EXPECT_TRUE(one.OpenAcknowledged);
    EXPECT_EQ(one.Kind, DASKO_STREAM_BYTES);
    EXPECT_EQ(one.Priority, 1);
    EXPECT_EQ(one.Weight, 1);
    EXPECT_EQ(p.initiator.s->slotCount, 7u);
}

TEST(DaskoSession, CreateRefusesProtectorsNotFreshFromAHandshake)
{
    Established pair(parameters(1), parameters(1));
    daskosessionconfig c = sessionConfig(parameters(1), parameters(1), DASKO_INITIATOR);
    Wire wire;
    daskosession *s = nullptr;
    // One packet sealed already: the next packet number is 3.
    const uint8_t ping[4] = {DASKO_FRAME_PING, 0, 0, 0};
    uint8_t packet[DASKO_PACKET_MAX];
    size_t written = 0;
    // Sealing uses up packet number 2, which Create needs as the next one.
    ASSERT_EQ(tuzRudpCipherSeal(pair.initiator, ping, sizeof ping, packet, sizeof packet, &written), DASKO_OK);
    EXPECT_EQ(tuzRudpSessionCreate(&c, pair.initiator, 1000, Wire::send, &wire, &s), DASKO_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    // Still the caller's and working.
    EXPECT_EQ(tuzRudpCipherSeal(pair.initiator, ping, sizeof ping, packet, sizeof packet, &written), DASKO_OK);

    // A pending key update is refused too.
    ASSERT_EQ(tuzRudpCipherUpdateKey(pair.responder), DASKO_OK);
    // The role is switched to suit the responder's protector, leaving the pending key update as
    // the reason for the refusal.
    daskosessionconfig rc = sessionConfig(parameters(1), parameters(1), DASKO_RESPONDER);
    EXPECT_EQ(tuzRudpSessionCreate(&rc, pair.responder, 1000, Wire::send, &wire, &s), DASKO_ARGUMENT);

    // Null callback, protector or output.
    Established other(parameters(1), parameters(1));
    // These calls need an untouched protector, so that the null argument is what gets refused. One
    // pair serves all four because a refusal does not take it.
    EXPECT_EQ(tuzRudpSessionCreate(&c, other.initiator, 1000, nullptr, &wire, &s), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionCreate(&c, nullptr, 1000, Wire::send, &wire, &s), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionCreate(&c, other.initiator, 1000, Wire::send, &wire, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionCreate(nullptr, other.initiator, 1000, Wire::send, &wire, &s), DASKO_ARGUMENT);
}

// Any allocation failing during Create undoes the others and leaves the
// protector with the caller (ASan checks that nothing leaks).
TEST(DaskoSession, CreateFailureUndoesEverything)
{
    // Several streams, messages and datagrams together give Create more separate allocations to
    // undo.
    daskoparameters local = parameters(3, 4096);
    daskosessionconfig c = sessionConfig(local, parameters(), DASKO_INITIATOR);
    tuzRudpDatagramConfigInit(&c.Datagrams);
    size_t size = 0;
    ASSERT_EQ(tuzRudpSessionAllocationSize(&c, &size), DASKO_OK);
    // The protector is allocated before the budget applies, so its share is taken off to get what
    // Create itself needs.
    size_t owned = size - tuzRudpCipherAllocationSize();
    // The limits stop Create at different depths: 1 byte refuses it at the start, while owned - 1
    // lets it go as far as possible and still fall one byte short.
    for (size_t limit : {(size_t)1, (size_t)1000, owned / 2, owned - 1}) {
        SCOPED_TRACE(limit);
        Established pair(local, parameters());
        Wire wire;
        daskosession *s = nullptr;
        daskoresult r;
        {
            // The budget is entered after the pair exists, so it charges Create and not the
            // handshake. The scope has to be left before the budget behind it is freed.
            xallocationbudget *budget = nullptr;
            ASSERT_TRUE(tuzAllocationBudgetCreate(limit, &budget));
            xallocationscope scope{};
            ASSERT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
            r = tuzRudpSessionCreate(&c, pair.initiator, 1000, Wire::send, &wire, &s);
            tuzAllocationBudgetLeave(&scope);
            tuzAllocationBudgetFree(budget);
        }
        EXPECT_EQ(r, DASKO_NO_MEMORY);
        EXPECT_EQ(s, nullptr);
        daskocipherstate cs;
        EXPECT_EQ(tuzRudpCipherState(pair.initiator, &cs), DASKO_OK);
        // Still 2, as after the handshake: the failed Create sealed nothing, so the protector
        // could be given to another Create.
        EXPECT_EQ(cs.NextPacketNumber, 2u);
    }
}

TEST(DaskoSession, AbortReasonsAndStickyTermination)
{
    const daskoresult refusedReasons[] = {DASKO_OK, DASKO_DONE, DASKO_ARGUMENT, DASKO_BACKPRESSURE,
                                          DASKO_DUPLICATE, DASKO_AUTH_FAILED, DASKO_TOO_OLD};
    const daskoresult allowed[] = {DASKO_MALFORMED, DASKO_LIMIT,     DASKO_CANCELLED, DASKO_TIMEOUT,
                                   DASKO_CLOSED,    DASKO_NO_MEMORY, DASKO_IO_ERROR};
    // Termination is final, so each reason gets a pair of its own.
    for (daskoresult reason : allowed) {
        SCOPED_TRACE(reason);
        Pair p;
        for (daskoresult bad : refusedReasons)
            EXPECT_EQ(tuzRudpSessionAbort(p.initiator.s, bad), DASKO_ARGUMENT);
        // The refused codes were tried on a live session, and this shows that none of them ended
        // it.
        EXPECT_EQ(p.initiator.state().Reason, DASKO_OK);
        EXPECT_EQ(tuzRudpSessionAbort(p.initiator.s, reason), DASKO_OK);
        // The second reason always differs from the first, so the state check below proves that
        // the first one is kept. When the first is DASKO_CLOSED, the second is DASKO_TIMEOUT.
        EXPECT_EQ(tuzRudpSessionAbort(p.initiator.s, reason == DASKO_CLOSED ? DASKO_TIMEOUT : DASKO_CLOSED),
                  DASKO_DONE);
        EXPECT_EQ(p.initiator.state().Reason, reason);
        // Abort is local: it puts no packet on the wire, so the peer gets no notice from it.
        EXPECT_TRUE(p.initiator.wire.packets.empty());
    }
    EXPECT_EQ(tuzRudpSessionAbort(nullptr, DASKO_TIMEOUT), DASKO_ARGUMENT);
}

// After termination the operations return the reason while State reports
// stream 1's terminal buffers; the protector is gone.
TEST(DaskoSession, TerminalStateStillReadable)
{
    Pair p;
    daskosession *s = p.initiator.s;
    size_t written = 0;
    // Leaves five unsent bytes on stream 1, so the abort has transmit data to cancel.
    ASSERT_EQ(tuzRudpSessionWrite(s, "hello", 5, &written), DASKO_OK);
    ASSERT_EQ(tuzRudpSessionAbort(s, DASKO_TIMEOUT), DASKO_OK);
    daskosessionstate st = p.initiator.state();
    EXPECT_EQ(st.Reason, DASKO_TIMEOUT);
    EXPECT_TRUE(st.Transmit.Cancelled);
    EXPECT_TRUE(st.Receive.Reset);
    EXPECT_EQ(st.Receive.ResetReason, (uint32_t)DASKO_TIMEOUT);
    EXPECT_TRUE(st.ReadDone);
    EXPECT_EQ(st.PendingReceiveStops, 0u);
    EXPECT_EQ(st.Sent.Stopped, 1u);
    EXPECT_EQ(s->cipher, nullptr);

    uint8_t buffer[16];
    // 9 is a marker: a failed Read has to set the count to 0, so that a caller who uses it sees no
    // data.
    size_t read = 9;
    uint32_t id = 0;
    daskostreamconfig sc;
    tuzRudpStreamConfigInit(&sc);
    daskostreamevent event;
    EXPECT_EQ(tuzRudpSessionWrite(s, "x", 1, &written), DASKO_TIMEOUT);
    EXPECT_EQ(tuzRudpSessionRead(s, buffer, sizeof buffer, &read), DASKO_TIMEOUT);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(tuzRudpSessionStreamOpen(s, &sc, &id), DASKO_TIMEOUT);
    EXPECT_EQ(tuzRudpSessionStreamNextEvent(s, &event), DASKO_TIMEOUT);
    EXPECT_EQ(tuzRudpSessionFinish(s), DASKO_TIMEOUT);
    daskostreamstate stream;
    // Unlike the session's State, the per-stream query returns the reason once the session has
    // ended.
    EXPECT_EQ(tuzRudpSessionStreamState(s, 1, &stream), DASKO_TIMEOUT);
}

// Each counter the output and recovery steps keep reaches its own field.
TEST(DaskoSession, StateReportsEveryCounter)
{
    Pair p;
    daskosession *s = p.initiator.s;
    // The counters are written straight into the session, which spares the test from provoking
    // each event with real traffic.
    dasko::session::Counters &c = s->counters;
    c = {.receivedPackets = 1, .sentPackets = 2, .lostPackets = 3, .probeTimeouts = 4, .keyUpdates = 5,
         .persistentCongestion = 6, .invalidPackets = 7, .outputBackpressure = 8, .datagramAcknowledged = 9,
         .datagramLost = 10, .datagramDisabledDropped = 11};
    s->receivedConnection = 12;
    s->sentConnection = 13;
    s->ptoBackoff = 14;
    s->outstandingProbes = 15;
    s->pendingReceiveStops = 16;
    s->pendingSendResets = 17;
    s->ackPending = true;
    // Slot 0 feeds the session-level WriteStopped and WriteStopReason fields.
    s->slots[0].peerStopReason = 18;
    s->slots[0].peerStopped = true;
    daskosessionstate st = p.initiator.state();
    // Each source got a different number, so two swapped fields cannot cancel out. Row i expects i
    // + 1, from 1 in row 0 to 18 in row 17, which makes the traced index enough to find the field.
    const std::pair<uint64_t, uint64_t> fields[] = {
        {st.ReceivedPackets, 1},       {st.SentPackets, 2},
        {st.LostPackets, 3},           {st.ProbeTimeouts, 4},
        {st.KeyUpdates, 5},            {st.PersistentCongestion, 6},
        {st.InvalidPackets, 7},        {st.OutputBackpressure, 8},
        {st.DatagramAcknowledged, 9},  {st.DatagramLost, 10},
        {st.DatagramDisabledDropped, 11}, {st.ReceivedConnection, 12},
        {st.SentConnection, 13},       {st.PtoBackoff, 14},
        {st.OutstandingProbes, 15},    {st.PendingReceiveStops, 16},
        {st.PendingSendResets, 17},    {st.WriteStopReason, 18},
    };
    for (size_t i = 0; i < std::size(fields); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fields[i].first, fields[i].second);
    }
    EXPECT_TRUE(st.AckPending);
    EXPECT_TRUE(st.WriteStopped);
    EXPECT_EQ(tuzRudpSessionState(s, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionState(nullptr, &st), DASKO_ARGUMENT);
}


// Returns the configuration with the default datagram pool added and the rest unchanged. The clock
// tests need it because they use DatagramRead as their clocked call.
daskosessionconfig withDatagrams(daskosessionconfig c)
{
    tuzRudpDatagramConfigInit(&c.Datagrams);
    return c;
}

// The idle time-out is the shorter of both sides'; a clocked call finds it.
TEST(DaskoSession, IdleTimeoutIsTheShorterOne)
{
    daskoparameters ip = parameters(), rp = parameters();
    // The peer's value is the shorter here, so a session that looked at its own parameters alone
    // would still be alive at 10 s.
    ip.IdleTimeoutMs = 30000;
    rp.IdleTimeoutMs = 10000;
    Pair p(ip, rp, [](daskosessionconfig &c) { c = withDatagrams(c); });
    daskosession *s = p.initiator.s;
    uint8_t buffer[16];
    daskodatagraminfo info;
    // Creation was at 1000 us, so the deadline is 10 s after that. One microsecond earlier the
    // call merely finds no datagram.
    EXPECT_EQ(tuzRudpSessionDatagramRead(s, buffer, sizeof buffer, 1000 + 10 * kSecond - 1, &info),
              DASKO_BACKPRESSURE);
    EXPECT_EQ(p.initiator.state().Reason, DASKO_OK);
    // The deadline itself already counts as expired. The empty read just before it did not restart
    // the idle period, or this call would not time out.
    EXPECT_EQ(tuzRudpSessionDatagramRead(s, buffer, sizeof buffer, 1000 + 10 * kSecond, &info), DASKO_TIMEOUT);
    EXPECT_EQ(p.initiator.state().Reason, DASKO_TIMEOUT);
    // Later calls keep returning the stored reason.
    EXPECT_EQ(tuzRudpSessionDatagramRead(s, buffer, sizeof buffer, 1000 + 11 * kSecond, &info), DASKO_TIMEOUT);
}

TEST(DaskoSession, TimeGoingBackwardsIsRefusedWithoutChange)
{
    Pair p(parameters(), parameters(), [](daskosessionconfig &c) { c = withDatagrams(c); });
    daskosession *s = p.initiator.s;
    uint8_t buffer[16];
    daskodatagraminfo info;
    uint64_t sequence = 5;
    // An empty read is still an accepted clocked call, so it moves LastNowUs to 5000 and makes
    // 4999 a step back.
    EXPECT_EQ(tuzRudpSessionDatagramRead(s, buffer, sizeof buffer, 5000, &info), DASKO_BACKPRESSURE);
    daskosessionstate before = p.initiator.state();
    EXPECT_EQ(tuzRudpSessionDatagramRead(s, buffer, sizeof buffer, 4999, &info), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSessionDatagramWrite(s, 1, "x", 1, 4999, 0, &sequence), DASKO_ARGUMENT);
    // The refused write left the caller's sequence at its marker value.
    EXPECT_EQ(sequence, 5u);
    daskosessionstate after = p.initiator.state();
    // Comparing the raw bytes covers the whole state without naming fields, so a field added later
    // is checked too.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(after.LastNowUs, 5000u);
}

} // namespace
