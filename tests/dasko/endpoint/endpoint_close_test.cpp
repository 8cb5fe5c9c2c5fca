// ctest-label: concurrency
// Closing from inside callbacks and from other threads: a Confirmed callback
// that closes its endpoint and drops the last application reference, a
// Changed callback that closes mid-dispatch, a PeerClose callback that
// destroys the peer handle, and Close requests racing a transfer from the
// test thread. Every created peer gets one PeerClose before the one Close;
// the sanitizers watch for use after free and races.
#include "dasko/endpoint/endpoint_harness.h"

#include <thread>

namespace {

using namespace dasko_endpoint_test;

class EndpointClose : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(engine.ok());
        ASSERT_EQ(server.bind(server.config(true), 4), DASKO_OK);
        ASSERT_EQ(client.bind(client.config(false), 4), DASKO_OK);
    }
    bool closedOnce(Side &s)
    {
        bool ok = s.waitFor([&] { return s.Closes == 1; });
        std::lock_guard<std::mutex> lock(s.M);
        return ok && s.Closes == 1 && s.PeerClosedBeforeClose;
    }
    Engine engine{2};
    Side server{engine, 0};
    Side client{engine, 1};
};

TEST_F(EndpointClose, ConfirmedCallbackClosesAndDropsTheEndpoint)
{
    daskoendpoint *owned = server.Endpoint;
    server.OnConfirmed = [&](daskopeer *) {
        EXPECT_EQ(tuzRudpEndpointClose(owned), DASKO_OK);
        tuzRudpEndpointDestroy(owned);
    };
    daskoendpointinfo target = server.info();
    server.Endpoint = nullptr; // the callback owns the reference now
    daskoconnectconfig cc{target.Public, target.Scope, nullptr};
    daskopeer *peer = nullptr;
    client.run([&] { ASSERT_EQ(tuzRudpEndpointConnect(client.Endpoint, &target.Local, &cc, &peer), DASKO_OK); });
    ASSERT_TRUE(closedOnce(server));
    EXPECT_EQ(server.CloseReason, DASKO_CANCELLED);
    EXPECT_EQ(server.PeerCloses, std::vector<daskoresult>{DASKO_CANCELLED});
    tuzRudpPeerDestroy(peer);
    client.close();
}

TEST_F(EndpointClose, ChangedCallbackClosesMidDispatch)
{
    // Many stream events are pending when the callback closes.
    server.OnChanged = [&](daskopeer *, uint32_t) { tuzRudpEndpointClose(server.Endpoint); };
    daskopeer *peer = nullptr;
    ASSERT_EQ(client.connect(server, &peer), DASKO_OK);
    ASSERT_TRUE(client.waitFor([&] { return client.Confirmed.size() == 1; }));
    size_t w = 0;
    client.run([&] { EXPECT_EQ(tuzRudpPeerWrite(peer, "data", 4, &w), DASKO_OK); });
    ASSERT_TRUE(closedOnce(server));
    EXPECT_EQ(server.PeerCloses.size(), 1u);
    tuzRudpPeerDestroy(peer);
    client.close();
}

TEST_F(EndpointClose, PeerCloseCallbackDestroysTheLastHandle)
{
    daskopeer *peer = nullptr;
    client.OnPeerClose = [&](daskopeer *p, daskoresult) {
        EXPECT_EQ(p, peer);
        tuzRudpPeerDestroy(peer);
        peer = nullptr;
    };
    ASSERT_EQ(client.connect(server, &peer), DASKO_OK);
    ASSERT_TRUE(client.waitFor([&] { return client.Confirmed.size() == 1; }));
    client.run([&] {
        for (daskopeer *p : client.Confirmed)
            tuzRudpPeerDestroy(p);
        client.Confirmed.clear();
    });
    client.close();
    EXPECT_TRUE(closedOnce(client));
    EXPECT_EQ(peer, nullptr);
    server.close();
}

TEST_F(EndpointClose, CloseRacesATransferFromAnotherThread)
{
    Sender sender;
    sender.Total = 64u << 20;
    client.OnConfirmed = [&](daskopeer *p) { sender.pump(p); };
    client.OnChanged = [&](daskopeer *p, uint32_t) { sender.pump(p); };
    uint64_t got = 0;
    bool flowing = false;
    server.OnChanged = [&](daskopeer *p, uint32_t) {
        uint8_t buf[16384];
        size_t n = 0;
        while (tuzRudpPeerRead(p, buf, sizeof buf, &n) == DASKO_OK)
            got += n;
        if (got > (256u << 10)) {
            std::lock_guard<std::mutex> lock(server.M);
            flowing = true;
            server.Cv.notify_all();
        }
    };
    daskopeer *peer = nullptr;
    ASSERT_EQ(client.connect(server, &peer), DASKO_OK);
    ASSERT_TRUE(server.waitFor([&] { return flowing; }));
    // Both endpoints are asked to close at once from two other threads.
    std::thread a([&] { EXPECT_EQ(tuzRudpEndpointClose(server.Endpoint), DASKO_OK); });
    std::thread b([&] { EXPECT_EQ(tuzRudpEndpointClose(client.Endpoint), DASKO_OK); });
    EXPECT_EQ(tuzRudpEndpointClose(client.Endpoint), DASKO_OK);
    a.join();
    b.join();
    EXPECT_TRUE(closedOnce(server));
    EXPECT_TRUE(closedOnce(client));
    EXPECT_EQ(server.PeerCloses.size(), 1u);
    EXPECT_EQ(client.PeerCloses.size(), 1u);
    // State and the frozen Info from this thread.
    daskoendpointinfo info{};
    EXPECT_EQ(tuzRudpEndpointState(client.Endpoint), DASKO_ENDPOINT_CLOSED);
    EXPECT_EQ(tuzRudpEndpointInfo(client.Endpoint, &info), DASKO_OK);
    EXPECT_EQ(info.Peers, 0u);
    EXPECT_GT(info.Sent, 0u);
    // Only the peer object stays reserved, until its last reference goes.
    EXPECT_EQ(info.ReservedBytes, dasko::endpoint::objectSize(64) + dasko::endpoint::peerObjectSize());
    tuzRudpPeerDestroy(peer);
    for (daskopeer *p : client.Confirmed)
        tuzRudpPeerDestroy(p);
    client.Confirmed.clear();
    EXPECT_EQ(tuzRudpEndpointInfo(client.Endpoint, &info), DASKO_OK);
    EXPECT_EQ(info.ReservedBytes, dasko::endpoint::objectSize(64));
}

} // namespace
