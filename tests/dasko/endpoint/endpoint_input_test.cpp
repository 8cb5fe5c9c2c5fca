// What the endpoint refuses: every configuration rule of Bind, Bind off the
// worker, Connect before Open, to the other family and beyond MaxPeers, and
// bad datagrams (short, truncated, unusable sources, unknown IDs, HANDSHAKEs
// for a known ID from elsewhere, forged RETRYs, a HELLO flood from 1000
// ports): only counters move, the endpoint stays OPEN and within its memory.
#include "dasko/endpoint/endpoint_harness.h"

#include <string>

namespace {

using namespace dasko_endpoint_test;
using Bytes = std::vector<uint8_t>;

xnetaddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    xnetaddr x{};
    x.Family = 4;
    x.Port = port;
    x.Address[0] = a, x.Address[1] = b, x.Address[2] = c, x.Address[3] = d;
    return x;
}

Bytes packet(daskopackettype type, const uint8_t *id, uint64_t number, uint16_t payload)
{
    daskowireheader h{};
    h.Type = type;
    h.PayloadSize = payload;
    h.KeyEpoch = type >= DASKO_PACKET_DATA ? 1 : 0;
    memcpy(h.ConnectionId, id, sizeof h.ConnectionId);
    h.PacketNumber = number;
    Bytes body(payload, 0x5a), out(DASKO_HEADER_SIZE + payload);
    size_t written = 0;
    EXPECT_EQ(tuzRudpPacketEncode(out.data(), out.size(), &written, &h, body.data(), body.size()), DASKO_OK);
    return out;
}

const uint8_t kStrangerId[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 1, 2, 3, 4, 5, 6, 7};

class EndpointInput : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(engine.ok()); }
    Engine engine{1};
};

TEST_F(EndpointInput, BindRefusesEveryBrokenRule)
{
    Side side(engine, 0);
    static const uint8_t zero[32] = {};
    static const uint8_t some[32] = {1};
    struct Case {
        const char *name;
        std::function<void(daskoendpointconfig &)> tweak;
    } cases[] = {
        {"no private key", [](auto &c) { c.StaticPrivate = nullptr; }},
        {"zero private key", [](auto &c) { c.StaticPrivate = zero; }},
        {"zero scope", [](auto &c) { c.Scope = zero; }},
        {"zero pin", [](auto &c) { c.PeerPublic = zero; }},
        {"listen without pin or trust", [](auto &c) { c.Listen = true, c.Trust = nullptr; }},
        {"no peers", [](auto &c) { c.MaxPeers = 0; }},
        {"too many peers", [](auto &c) { c.MaxPeers = 257; }},
        {"checks without context", [](auto &c) { c.ConnectivityChecks = true, c.PeerPublic = some; }},
        {"checks without pin", [](auto &c) { c.ConnectivityChecks = true, c.ApplicationContext = some; }},
        {"long check lifetime", [](auto &c) { c.ConnectivityTimeoutMs = 10001; }},
        {"no half-open", [](auto &c) { c.MaxHalfOpen = 0; }},
        {"half-open above peers", [](auto &c) { c.MaxPeers = 4, c.MaxHalfOpen = 5; }},
        {"no handshakes", [](auto &c) { c.HandshakesPerSecond = 0; }},
        {"too many handshakes", [](auto &c) { c.HandshakesPerSecond = 65537; }},
        {"no address handshakes", [](auto &c) { c.AddressHandshakesPerSecond = 0; }},
        {"address above global", [](auto &c) { c.HandshakesPerSecond = 8, c.AddressHandshakesPerSecond = 9; }},
        {"memory above 1 GiB", [](auto &c) { c.MemoryLimit = (1u << 30) + 1; }},
        {"memory below one peer", [](auto &c) { c.MemoryLimit = 4096; }},
        {"short handshake time-out", [](auto &c) { c.HandshakeTimeoutUs = 999999; }},
        {"long handshake time-out", [](auto &c) { c.HandshakeTimeoutUs = 60000001; }},
        {"bad session settings", [](auto &c) { c.Session.StreamCapacity = 0; }},
        {"async bytes without operations", [](auto &c) { c.AsyncBytes = 1; }},
        {"async bytes below one node",
         [](auto &c) { c.AsyncOperations = 1, c.AsyncBytes = sizeof(dasko::endpoint::AsyncNode) - 1; }},
        {"too many async operations", [](auto &c) { c.AsyncOperations = 65, c.AsyncBytes = 1 << 20; }},
    };
    xnetaddr local = loopbackAddress(4);
    daskoendpoint *e = nullptr;
    for (const Case &k : cases) {
        daskoendpointconfig c = side.config(false);
        k.tweak(c);
        side.run([&] { EXPECT_EQ(tuzRudpEndpointBind(engine.worker(0), &local, &c, nullptr, nullptr, &e), DASKO_ARGUMENT) << k.name; });
    }
    daskoendpointconfig c = side.config(false);
    xnetaddr bad = local;
    bad.Family = 5;
    side.run([&] {
        EXPECT_EQ(tuzRudpEndpointBind(engine.worker(0), &bad, &c, nullptr, nullptr, &e), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpEndpointBind(engine.worker(0), &local, nullptr, nullptr, nullptr, &e), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpEndpointBind(engine.worker(0), &local, &c, nullptr, nullptr, nullptr), DASKO_ARGUMENT);
    });
    // Off the worker.
    EXPECT_EQ(tuzRudpEndpointBind(engine.worker(0), &local, &c, nullptr, nullptr, &e), DASKO_ARGUMENT);
    EXPECT_EQ(e, nullptr);
    // The smallest accepted adapter quota, and the exact memory floor.
    c.AsyncOperations = 1;
    c.AsyncBytes = sizeof(dasko::endpoint::AsyncNode);
    ASSERT_EQ(side.bind(c, 4), DASKO_OK);
    daskoendpointinfo info = side.info();
    EXPECT_EQ(info.MemoryLimit, c.MemoryLimit);
    EXPECT_GT(info.ReservedBytes, c.AsyncBytes);
    side.close();
}

TEST_F(EndpointInput, ConnectRefusals)
{
    Side side(engine, 0);
    daskoendpointconfig c = side.config(false);
    c.MaxPeers = 1;
    c.MaxHalfOpen = 1;
    uint8_t pin[32], scope[16];
    memset(pin, 7, sizeof pin);
    memset(scope, 3, sizeof scope);
    daskoconnectconfig cc{pin, scope, nullptr};
    xnetaddr local = loopbackAddress(4), remote = v4(127, 0, 0, 1, 9), remote6 = loopbackAddress(6, 9);
    daskopeer *p = nullptr;
    side.run([&] {
        ASSERT_EQ(tuzRudpEndpointBind(engine.worker(0), &local, &c, &Side::events(), &side, &side.Endpoint), DASKO_OK);
        EXPECT_EQ(tuzRudpEndpointConnect(side.Endpoint, &remote, &cc, &p), DASKO_CLOSED); // before Open
    });
    ASSERT_TRUE(side.waitFor([&] { return side.Opens == 1; }));
    EXPECT_EQ(tuzRudpEndpointState(side.Endpoint), DASKO_ENDPOINT_OPEN);
    EXPECT_EQ(tuzRudpEndpointConnect(side.Endpoint, &remote, &cc, &p), DASKO_ARGUMENT); // off the owner
    side.run([&] {
        daskoconnectconfig noPin{nullptr, scope, nullptr};
        xnetaddr unusable = v4(0, 0, 0, 0, 9);
        EXPECT_EQ(tuzRudpEndpointConnect(side.Endpoint, &remote6, &cc, &p), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpEndpointConnect(side.Endpoint, &unusable, &cc, &p), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpEndpointConnect(side.Endpoint, &remote, &noPin, &p), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpEndpointConnect(side.Endpoint, &remote, &cc, nullptr), DASKO_ARGUMENT);
        ASSERT_EQ(tuzRudpEndpointConnect(side.Endpoint, &remote, &cc, &p), DASKO_OK);
        daskopeer *second = nullptr;
        EXPECT_EQ(tuzRudpEndpointConnect(side.Endpoint, &remote, &cc, &second), DASKO_BACKPRESSURE);
        EXPECT_EQ(tuzRudpPeerState(p), DASKO_PEER_NEGOTIATING);
        size_t w = 1;
        EXPECT_EQ(tuzRudpPeerWrite(p, "x", 1, &w), DASKO_BACKPRESSURE);
        EXPECT_EQ(w, 0u);
    });
    side.close();
    EXPECT_EQ(side.PeerCloses, std::vector<daskoresult>{DASKO_CANCELLED});
    size_t w = 0;
    EXPECT_EQ(tuzRudpPeerWrite(p, "x", 1, &w), DASKO_CLOSED);
    daskosessionstate st;
    EXPECT_EQ(tuzRudpPeerSessionState(p, &st), DASKO_CLOSED); // no session ever existed
    tuzRudpPeerDestroy(p);
}

TEST_F(EndpointInput, RefusedDatagramsOnlyMoveCounters)
{
    Side listener(engine, 0);
    daskoendpointconfig c = listener.config(true);
    ASSERT_EQ(listener.bind(c, 4), DASKO_OK);
    daskoendpointinfo before = listener.info();
    xnetaddr from = v4(127, 0, 0, 1, 4000);
    xnetaddr mapped{};
    mapped.Family = 6, mapped.Port = 4000, mapped.Address[10] = 0xff, mapped.Address[11] = 0xff,
    mapped.Address[12] = 127, mapped.Address[15] = 1;
    xnetaddr linkLocal{};
    linkLocal.Family = 6, linkLocal.Port = 4000, linkLocal.Address[0] = 0xfe, linkLocal.Address[1] = 0x80,
    linkLocal.Address[15] = 1;
    Bytes data = packet(DASKO_PACKET_DATA, kStrangerId, 5, 32);
    Bytes stun(20, 0);
    stun[0] = 1, stun[4] = 0x21, stun[5] = 0x12, stun[6] = 0xA4, stun[7] = 0x42;
    struct Case {
        const char *name;
        xnetaddr from;
        Bytes bytes;
        uint32_t flags;
        uint64_t invalid;
        uint64_t rate;
    } cases[] = {
        {"three bytes", from, {1, 2, 3}, 0, 1, 0},
        {"truncated", from, data, XNET_UDP_MESSAGE_TRUNCATED, 1, 0},
        {"port zero", v4(127, 0, 0, 1, 0), data, 0, 1, 0},
        {"multicast source", v4(224, 0, 0, 1, 4000), data, 0, 1, 0},
        {"broadcast source", v4(255, 255, 255, 255, 4000), data, 0, 1, 0},
        {"mapped source", mapped, data, 0, 1, 0},
        {"link-local without scope", linkLocal, data, 0, 1, 0},
        {"header cut short", from, Bytes(data.begin(), data.begin() + 40), 0, 1, 0},
        {"unknown DATA", from, data, 0, 1, 0},
        {"unknown RETRY", from, packet(DASKO_PACKET_RETRY, kStrangerId, 1, 40), 0, 1, 0},
        {"forged HANDSHAKE", from, packet(DASKO_PACKET_HANDSHAKE, kStrangerId, 1, 200), 0, 1, 0},
        {"check datagram while checks are off", from, {'D', 'K', 'C', '1', 0}, 0, 0, 0},
        {"binding response without discovery", from, stun, 0, 0, 0},
    };
    uint64_t received = before.Received, invalid = before.Invalid;
    for (const Case &k : cases) {
        listener.inject(k.from, k.bytes, k.flags);
        daskoendpointinfo i = listener.info();
        EXPECT_EQ(i.Received, ++received) << k.name;
        EXPECT_EQ(i.Invalid, invalid += k.invalid) << k.name;
        EXPECT_EQ(i.RateDropped + i.AddressDropped + i.CapacityDropped + i.IoErrors, 0u) << k.name;
        EXPECT_EQ(i.Peers, 0u) << k.name;
        EXPECT_EQ(i.ReservedBytes, before.ReservedBytes) << k.name;
        EXPECT_EQ(tuzRudpEndpointState(listener.Endpoint), DASKO_ENDPOINT_OPEN) << k.name;
    }
    // Without Listen an unknown ID is invalid before any budget is spent.
    Side quiet(engine, 0);
    ASSERT_EQ(quiet.bind(quiet.config(false), 4), DASKO_OK);
    for (int k = 0; k < 20; k++)
        quiet.inject(from, data);
    daskoendpointinfo q = quiet.info();
    EXPECT_EQ(q.Invalid, 20u);
    EXPECT_EQ(q.RateDropped, 0u);
    quiet.close();
    listener.close();
}

TEST_F(EndpointInput, HelloFloodFromOneAddressCostsNothing)
{
    Side listener(engine, 0);
    ASSERT_EQ(listener.bind(listener.config(true), 4), DASKO_OK);
    daskoendpointinfo before = listener.info();
    Bytes hello = helloFor(before);
    ASSERT_EQ(hello.size(), 144u);
    uint64_t spanned = 0;
    listener.run([&] {
        uint64_t second = dasko::endpoint::daskoEndpointClock(listener.Endpoint) / 1000000;
        for (uint16_t port = 1; port <= 1000; port++)
            listener.deliver(v4(127, 0, 0, 1, (uint16_t)(20000 + port)), hello);
        spanned = dasko::endpoint::daskoEndpointClock(listener.Endpoint) / 1000000 - second;
    });
    daskoendpointinfo i = listener.info();
    EXPECT_EQ(i.Received - before.Received, 1000u);
    // Eight per address per second; a second boundary allows eight more.
    EXPECT_EQ(i.Sent - before.Sent, 8u * (spanned + 1));
    EXPECT_EQ(i.RateDropped, 1000u - 8u * (spanned + 1));
    EXPECT_EQ(i.Peers, 0u);
    EXPECT_EQ(i.ReservedBytes, before.ReservedBytes);
    EXPECT_EQ(tuzRudpEndpointState(listener.Endpoint), DASKO_ENDPOINT_OPEN);
    listener.close();
}

TEST_F(EndpointInput, KnownIdFromElsewhereAndForgedRetryLeaveTheHandshakeAlone)
{
    Side listener(engine, 0), client(engine, 0);
    ASSERT_EQ(listener.bind(listener.config(true), 4), DASKO_OK);
    ASSERT_EQ(client.bind(client.config(false), 4), DASKO_OK);
    // Connect to an address that never answers, so the handshake waits for RETRY.
    daskoendpointinfo target = listener.info();
    uint8_t scope[16];
    memset(scope, 1, sizeof scope);
    daskoconnectconfig cc{target.Public, scope, nullptr};
    xnetaddr silent = v4(127, 0, 0, 1, 9);
    daskopeer *p = nullptr;
    daskohandshakeinfo hi{}, after{};
    xnetaddr at;
    client.run([&] {
        ASSERT_EQ(tuzRudpEndpointConnect(client.Endpoint, &silent, &cc, &p), DASKO_OK);
        ASSERT_EQ(tuzRudpPeerInfo(p, &hi, &at), DASKO_OK);
    });
    EXPECT_EQ(hi.Phase, DASKO_HANDSHAKE_RETRY);
    daskoendpointinfo before = client.info();
    client.inject(v4(127, 0, 0, 2, 9), packet(DASKO_PACKET_HANDSHAKE, hi.LocalId, 1, 200));
    client.inject(v4(127, 0, 0, 1, 10), packet(DASKO_PACKET_RETRY, hi.LocalId, 1, 200));
    daskoendpointinfo mid = client.info();
    EXPECT_EQ(mid.AddressDropped - before.AddressDropped, 2u);
    client.inject(silent, packet(DASKO_PACKET_RETRY, hi.LocalId, 1, 200));
    client.inject(silent, packet(DASKO_PACKET_DATA, hi.LocalId, 7, 40));
    client.run([&] { ASSERT_EQ(tuzRudpPeerInfo(p, &after, &at), DASKO_OK); });
    daskoendpointinfo i = client.info();
    EXPECT_EQ(i.Invalid - before.Invalid, 2u);
    EXPECT_EQ(after.Phase, DASKO_HANDSHAKE_RETRY);
    EXPECT_EQ(after.Attempts, hi.Attempts);
    EXPECT_EQ(tuzRudpPeerState(p), DASKO_PEER_NEGOTIATING);
    EXPECT_EQ(tuzRudpEndpointState(client.Endpoint), DASKO_ENDPOINT_OPEN);
    client.close();
    listener.close();
    tuzRudpPeerDestroy(p);
}

TEST_F(EndpointInput, HandshakeDeadlineClosesANegotiatingPeerWithTimeout)
{
    Side client(engine, 0);
    daskoendpointconfig c = client.config(false);
    c.HandshakeTimeoutUs = 1000000;
    ASSERT_EQ(client.bind(c, 4), DASKO_OK);
    uint8_t pin[32], scope[16];
    memset(pin, 7, sizeof pin);
    memset(scope, 3, sizeof scope);
    daskoconnectconfig cc{pin, scope, nullptr};
    xnetaddr silent = v4(127, 0, 0, 1, 9);
    daskopeer *p = nullptr;
    client.run([&] { ASSERT_EQ(tuzRudpEndpointConnect(client.Endpoint, &silent, &cc, &p), DASKO_OK); });
    ASSERT_TRUE(client.waitFor([&] { return client.PeerCloses.size() == 1; }, 10));
    EXPECT_EQ(client.PeerCloses[0], DASKO_TIMEOUT);
    daskoendpointinfo i = client.info();
    EXPECT_EQ(i.Peers, 0u);
    EXPECT_EQ(i.HalfOpen, 0u);
    EXPECT_GE(i.Sent, 3u); // the HELLO and its repeats at 250 and 750 ms
    tuzRudpPeerDestroy(p);
    EXPECT_EQ(client.info().ReservedBytes, dasko::endpoint::objectSize(c.MaxPeers));
    client.close();
}

// The service timer: 1 ms resolution, at most 1 s of sleep, and an earlier
// due time replaces the armed timer.
TEST_F(EndpointInput, ServiceTimerRoundsUpAndClamps)
{
    Side client(engine, 0);
    ASSERT_EQ(client.bind(client.config(false), 4), DASKO_OK);
    uint8_t pin[32], scope[16];
    memset(pin, 7, sizeof pin);
    memset(scope, 3, sizeof scope);
    daskoconnectconfig cc{pin, scope, nullptr};
    xnetaddr silent = v4(127, 0, 0, 1, 9);
    daskopeer *p = nullptr;
    client.run([&] {
        using namespace dasko::endpoint;
        daskoendpoint *e = client.Endpoint;
        ASSERT_EQ(tuzRudpEndpointConnect(e, &silent, &cc, &p), DASKO_OK);
        ASSERT_NE(e->TimerId, 0u);
        ASSERT_TRUE(tuzNetEngineTimerCancelCurrent(e->Engine, e->TimerId));
        EXPECT_EQ(e->TimerId, 0u); // the cancelled callback forgot it
        uint64_t now = daskoEndpointClock(e);
        p->PendingSize = 0;
        p->Info.DeadlineUs = now + 60000000;
        p->HandshakeDueUs = now + 5000000;
        daskoEndpointSchedule(e);
        uint64_t armed = e->TimerId;
        ASSERT_NE(armed, 0u);
        EXPECT_GE(e->TimerFireUs, now + 1000000);
        EXPECT_LE(e->TimerFireUs, daskoEndpointClock(e) + 1000000);
        now = daskoEndpointClock(e);
        p->HandshakeDueUs = now + 200;
        daskoEndpointSchedule(e);
        EXPECT_NE(e->TimerId, armed);
        EXPECT_GE(e->TimerFireUs, now + 1000);
        EXPECT_LE(e->TimerFireUs, daskoEndpointClock(e) + 1000);
        // A later due time keeps the earlier timer.
        uint64_t kept = e->TimerId;
        p->HandshakeDueUs = now + 3000000;
        daskoEndpointSchedule(e);
        EXPECT_EQ(e->TimerId, kept);
    });
    client.close();
    tuzRudpPeerDestroy(p);
}

// Sharing the socket: while a send-blocked peer is next in cursor order,
// another peer's send is refused without sending and blocks it too; the
// blocked peer's send goes out and moves the cursor past it.
TEST_F(EndpointInput, SendBlockedPeersAreServedInCursorOrder)
{
    Side client(engine, 0);
    ASSERT_EQ(client.bind(client.config(false), 4), DASKO_OK);
    uint8_t pin[32], scope[16];
    memset(pin, 7, sizeof pin);
    memset(scope, 3, sizeof scope);
    daskoconnectconfig cc{pin, scope, nullptr};
    xnetaddr silent = v4(127, 0, 0, 1, 9);
    daskopeer *a = nullptr, *b = nullptr;
    client.run([&] {
        using namespace dasko::endpoint;
        daskoendpoint *e = client.Endpoint;
        ASSERT_EQ(tuzRudpEndpointConnect(e, &silent, &cc, &a), DASKO_OK);
        ASSERT_EQ(tuzRudpEndpointConnect(e, &silent, &cc, &b), DASKO_OK);
        ASSERT_EQ(a->Slot, 0u);
        ASSERT_EQ(b->Slot, 1u);
        // As if the queue had refused a's last datagram.
        a->SendBlocked = true;
        e->SendBlocked = 1;
        e->Cursor = 1;
        uint64_t sent = e->Info.Sent;
        EXPECT_EQ(daskoPeerSend(b, &silent, "x", 1), XNET_RESULT_AGAIN);
        EXPECT_TRUE(b->SendBlocked);
        EXPECT_EQ(e->SendBlocked, 2u);
        EXPECT_EQ(e->Info.Sent, sent);
        // b is next from the cursor (slot 1) now: a waits its turn.
        EXPECT_EQ(daskoPeerSend(a, &silent, "x", 1), XNET_RESULT_AGAIN);
        EXPECT_EQ(daskoPeerSend(b, &silent, "x", 1), XNET_RESULT_OK);
        EXPECT_FALSE(b->SendBlocked);
        EXPECT_EQ(e->Cursor, 2u);
        EXPECT_EQ(daskoPeerSend(a, &silent, "x", 1), XNET_RESULT_OK);
        EXPECT_FALSE(a->SendBlocked);
        EXPECT_EQ(e->SendBlocked, 0u);
        EXPECT_EQ(e->Cursor, 1u);
        EXPECT_EQ(e->Info.Sent, sent + 2);
    });
    client.close();
    tuzRudpPeerDestroy(a);
    tuzRudpPeerDestroy(b);
}

} // namespace
