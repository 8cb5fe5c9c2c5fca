// ctest-label: concurrency
// Two endpoints in one process on loopback, IPv4 and IPv6, each on its own
// engine worker: Connect against Listen, both sides Confirmed, an echo over
// stream 1, a multi-MiB transfer checked with SHA-256, and the close order
// (every PeerClose before Close, one Close for two requests).
#include "dasko/endpoint/endpoint_harness.h"

#include <string>

namespace {

using namespace dasko_endpoint_test;

class EndpointPair : public ::testing::TestWithParam<uint16_t> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(engine.ok());
        ASSERT_EQ(server.bind(server.config(true), GetParam()), DASKO_OK);
        ASSERT_EQ(client.bind(client.config(false), GetParam()), DASKO_OK);
    }
    void TearDown() override
    {
        closeBoth();
        if (clientPeer)
            tuzRudpPeerDestroy(clientPeer);
    }
    void closeBoth()
    {
        client.close();
        server.close();
    }
    void connect()
    {
        ASSERT_EQ(client.connect(server, &clientPeer), DASKO_OK);
        ASSERT_TRUE(client.waitFor([&] { return client.Confirmed.size() == 1; }));
        ASSERT_TRUE(server.waitFor([&] { return server.Confirmed.size() == 1; }));
    }

    Engine engine{2};
    Side server{engine, 0};
    Side client{engine, 1};
    daskopeer *clientPeer = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Families, EndpointPair, ::testing::Values(4, 6),
                         [](const auto &info) { return info.param == 4 ? "IPv4" : "IPv6"; });

TEST_P(EndpointPair, ConnectConfirmsBothSidesAndCountsThePeers)
{
    connect();
    EXPECT_EQ(tuzRudpPeerState(clientPeer), DASKO_PEER_CONFIRMED);
    daskoendpointinfo ci = client.info(), si = server.info();
    EXPECT_EQ(ci.Peers, 1u);
    EXPECT_EQ(ci.HalfOpen, 0u);
    EXPECT_EQ(si.Peers, 1u);
    EXPECT_EQ(si.HalfOpen, 0u);
    EXPECT_GE(si.Received, 3u); // HELLO, HANDSHAKE, proof
    EXPECT_EQ(si.Invalid + si.RateDropped + si.AddressDropped + si.CapacityDropped, 0u);
    EXPECT_LE(si.ReservedBytes, si.MemoryLimit);

    daskohandshakeinfo hi;
    xnetaddr at;
    client.run([&] { EXPECT_EQ(tuzRudpPeerInfo(clientPeer, &hi, &at), DASKO_OK); });
    EXPECT_EQ(hi.Role, DASKO_INITIATOR);
    EXPECT_EQ(memcmp(hi.PeerPublic, server.keys.Public, 32), 0);
    EXPECT_TRUE(tuzNetAddrEqual(&at, &si.Local));
    // Off the owner a live peer's info is refused.
    EXPECT_EQ(tuzRudpPeerInfo(clientPeer, &hi, &at), DASKO_ARGUMENT);
}

TEST_P(EndpointPair, EchoOverStreamOne)
{
    // The server writes back whatever it reads.
    server.OnChanged = [](daskopeer *p, uint32_t) {
        uint8_t buf[4096];
        size_t n = 0, w = 0;
        while (tuzRudpPeerRead(p, buf, sizeof buf, &n) == DASKO_OK && n) {
            ASSERT_EQ(tuzRudpPeerWrite(p, buf, n, &w), DASKO_OK);
            ASSERT_EQ(w, n);
        }
    };
    std::string echoed;
    client.OnChanged = [&](daskopeer *p, uint32_t) {
        char buf[4096];
        size_t n = 0;
        while (tuzRudpPeerRead(p, buf, sizeof buf, &n) == DASKO_OK && n) {
            std::lock_guard<std::mutex> lock(client.M);
            echoed.append(buf, n);
        }
    };
    connect();
    const std::string messages[] = {"one", "two and three", std::string(3000, 'x')};
    std::string expected;
    for (const std::string &m : messages) {
        size_t w = 0;
        client.run([&] { EXPECT_EQ(tuzRudpPeerWrite(clientPeer, m.data(), m.size(), &w), DASKO_OK); });
        EXPECT_EQ(w, m.size());
        expected += m;
        EXPECT_TRUE(client.waitFor([&] { return echoed.size() == expected.size(); }));
    }
    EXPECT_EQ(echoed, expected);
    EXPECT_NE(client.ChangedBits & DASKO_PEER_READ_READY, 0u);
    closeBoth(); // the hooks use this frame
}

TEST_P(EndpointPair, EightMebibytesArriveIntact)
{
    Sender sender;
    sender.Total = 8u << 20;
    client.OnConfirmed = [&](daskopeer *p) { sender.pump(p); };
    client.OnChanged = [&](daskopeer *p, uint32_t) { sender.pump(p); };

    xsha256 received;
    tuzSha256Init(&received);
    uint64_t got = 0;
    bool done = false;
    server.OnChanged = [&](daskopeer *p, uint32_t) {
        uint8_t buf[65536];
        size_t n = 0;
        for (;;) {
            daskoresult r = tuzRudpPeerRead(p, buf, sizeof buf, &n);
            if (r == DASKO_OK) {
                tuzSha256Update(&received, buf, n);
                got += n;
                continue;
            }
            if (r == DASKO_DONE) {
                std::lock_guard<std::mutex> lock(server.M);
                done = true;
                server.Cv.notify_all();
            }
            return;
        }
    };
    connect();
    ASSERT_TRUE(server.waitFor([&] { return done; }, 120));
    uint8_t a[32], b[32];
    sender.digest(a);
    tuzSha256Final(&received, b);
    EXPECT_EQ(got, sender.Total);
    EXPECT_EQ(memcmp(a, b, 32), 0);
    closeBoth();
}

TEST_P(EndpointPair, CloseReportsEveryPeerFirstAndOnce)
{
    connect();
    EXPECT_EQ(tuzRudpEndpointClose(server.Endpoint), DASKO_OK);
    EXPECT_EQ(tuzRudpEndpointClose(server.Endpoint), DASKO_OK);
    ASSERT_TRUE(server.waitFor([&] { return server.Closes == 1; }));
    EXPECT_EQ(server.CloseReason, DASKO_CANCELLED);
    EXPECT_EQ(server.PeerCloses, std::vector<daskoresult>{DASKO_CANCELLED});
    EXPECT_TRUE(server.PeerClosedBeforeClose);
    EXPECT_EQ(tuzRudpEndpointState(server.Endpoint), DASKO_ENDPOINT_CLOSED);
    EXPECT_EQ(tuzRudpPeerState(server.Confirmed[0]), DASKO_PEER_CLOSED);
    // Frozen: readable from this thread, unchanged by later traffic.
    daskoendpointinfo first{}, second{};
    ASSERT_EQ(tuzRudpEndpointInfo(server.Endpoint, &first), DASKO_OK);
    EXPECT_EQ(first.Peers, 0u);
    EXPECT_GT(first.Received, 0u);
    size_t w = 0;
    client.run([&] { tuzRudpPeerWrite(clientPeer, "late", 4, &w); });
    ASSERT_EQ(tuzRudpEndpointInfo(server.Endpoint, &second), DASKO_OK);
    EXPECT_EQ(memcmp(&first, &second, sizeof first), 0);
    // A closed peer keeps its final session snapshot.
    daskosessionstate st;
    EXPECT_EQ(tuzRudpPeerSessionState(server.Confirmed[0], &st), DASKO_OK);
    EXPECT_EQ(st.Reason, DASKO_CANCELLED);
    size_t n = 0;
    uint8_t buf[8];
    EXPECT_EQ(tuzRudpPeerRead(server.Confirmed[0], buf, sizeof buf, &n), DASKO_CLOSED);
}

} // namespace
