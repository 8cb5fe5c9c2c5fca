// UDP objects on both port kinds: configuration rows, creation failures,
// the lifecycle and its single Close, the receive path (zero-length and
// largest datagrams from python3, truncation and overflow policies with
// exact counters, metadata), pulls and owned packets that outlive their
// UDP, ICMP errors on connected and unconnected sockets, worker-only calls,
// socat as an echo peer, and the ownership and retire hooks.
#include <tuz/udp.h>

#include <cstring>

#include "core/error_internal.h"
#include "net/udp_internal.h"
#include "net_peer.h"
#include "udp_test_util.h"

namespace {

// Gives each test a fresh engine with one worker on the port kind under test. TearDown stops
// whatever engine_ holds, so a test that shuts its engine down itself has to put a running one
// back.
class UdpTest : public ::testing::TestWithParam<xnetportbackend> {
protected:
    void SetUp() override
    {
        tuzClearError();
        engine_ = startEngine(1, GetParam());
    }
    void TearDown() override
    {
        EXPECT_TRUE(tuzNetEngineStop(engine_)) << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
        EXPECT_TRUE(tuzNetEngineDestroy(engine_));
        tuzClearError();
    }

    // Returns after the Open event, so callers can send at once and see an open state. The
    // recorder is handed over as the UDP's data and has to outlive its callbacks; finish is the
    // matching end.
    xnetudp *bind(UdpRecorder &r, bool push, const xnetudpconfig &c = udpConfig())
    {
        xnetaddr at = loopback();
        xnetudpevents e = UdpRecorder::events(push);
        xnetudp *u = tuzNetUdpBind(engine_, &at, 0, &c, &e, &r);
        EXPECT_NE(u, nullptr) << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
        if (u) {
            EXPECT_TRUE(r.waitFor([&] { return r.Opens == 1; }));
        }
        return u;
    }
    // Waits until n datagrams were taken off the socket and the worker
    // finished delivering them.
    void settle(const xnetudp *u, uint64_t n)
    {
        // A timeout here leaves settle but not the calling test, which then goes on to its own
        // checks.
        ASSERT_TRUE(receivedAtLeast(u, n));
        // The receive counter can rise before the datagram has been queued or reported. An empty
        // job on the same worker gets its turn after that work, so its return marks the end of the
        // delivery.
        runOn(engine_, 0, [](xnetworker *) {});
    }
    // The wait for Close matters because the recorder usually sits on the caller's stack and
    // callbacks write to it. Destroy comes last and gives up the caller's reference.
    static void finish(xnetudp *u, UdpRecorder &r)
    {
        EXPECT_TRUE(tuzNetUdpClose(u));
        EXPECT_TRUE(r.waitClosed());
        tuzNetUdpDestroy(u);
    }

    xnetengine *engine_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Ports, UdpTest, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT),
                         [](const auto &info) { return info.param == XNET_PORT_IOCP ? "iocp" : "select"; });

TEST(UdpConfig, RowsInTableOrder)
{
    xnetudpconfig d;
    tuzNetUdpConfigInit(&d);
    EXPECT_EQ(d.ReceiveSize, 2048u);
    EXPECT_EQ(d.ReceiveQueueByteLimit, 1048576u);
    EXPECT_EQ(d.SendHighWater, 262144u);
    EXPECT_TRUE(d.ExclusiveAddress);
    EXPECT_EQ(d.HopLimit, -1);
    EXPECT_TRUE(tuzNetUdpConfigValid(&d));
    // Passing null has to be harmless; there is no result to check beyond returning.
    tuzNetUdpConfigInit(nullptr);

    struct Case {
        const char *name;
        std::function<void(xnetudpconfig &)> tweak;
        bool valid;
    };
    // Rows come in pairs around a limit where there is one, such as 65535 accepted and 65536
    // refused. SendHighWater 0 also lowers SendLowWater to 0, so that the refusal is not due to
    // the order of the two marks. The reuse rows fail because ExclusiveAddress is on by default,
    // and the last row turns it off.
    const Case cases[] = {
        {"ReceiveSize 0", [](auto &c) { c.ReceiveSize = 0; }, false},
        {"ReceiveSize 65535", [](auto &c) { c.ReceiveSize = 65535; }, true},
        {"ReceiveSize 65536", [](auto &c) { c.ReceiveSize = 65536; }, false},
        {"ReceiveConcurrency 64", [](auto &c) { c.ReceiveConcurrency = 64; }, true},
        {"ReceiveConcurrency 65", [](auto &c) { c.ReceiveConcurrency = 65; }, false},
        {"ReceiveBatch 1025", [](auto &c) { c.ReceiveBatch = 1025; }, false},
        {"ReceiveMeta 0x20", [](auto &c) { c.ReceiveMeta = 0x20; }, false},
        {"ReceiveMeta 0x1F", [](auto &c) { c.ReceiveMeta = 0x1F; }, true},
        {"queue limits 0", [](auto &c) { c.ReceiveQueueLimit = c.ReceiveQueueByteLimit = c.ErrorQueueLimit = 0; }, true},
        {"Overflow 3", [](auto &c) { c.Overflow = (xnetudpoverflow)3; }, false},
        {"Truncation 3", [](auto &c) { c.Truncation = (xnetudptruncation)3; }, false},
        {"ErrorSize 0", [](auto &c) { c.ErrorSize = 0; }, false},
        {"ErrorOverflow 3", [](auto &c) { c.ErrorOverflow = (xnetudpoverflow)3; }, false},
        {"SendHighWater 0", [](auto &c) { c.SendHighWater = 0; c.SendLowWater = 0; }, false},
        {"SendHighWater above SendLimit", [](auto &c) { c.SendHighWater = c.SendLimit + 1; }, false},
        {"SendHighWater below SendLowWater", [](auto &c) { c.SendHighWater = c.SendLowWater - 1; }, false},
        {"SendLimit 0", [](auto &c) { c.SendLimit = 0; }, false},
        {"SendPacketLimit 0", [](auto &c) { c.SendPacketLimit = 0; }, false},
        {"SendConcurrency 65", [](auto &c) { c.SendConcurrency = 65; }, false},
        {"ReceiveBuffer -2", [](auto &c) { c.ReceiveBuffer = -2; }, false},
        {"HopLimit 256", [](auto &c) { c.HopLimit = 256; }, false},
        {"TrafficClass 255", [](auto &c) { c.TrafficClass = 255; }, true},
        {"PathMtu 4", [](auto &c) { c.PathMtu = (xnetpmtumode)4; }, false},
        {"Exclusive with ReuseAddress", [](auto &c) { c.ReuseAddress = true; }, false},
        {"Exclusive with ReusePort", [](auto &c) { c.ReusePort = true; }, false},
        {"ReusePort alone", [](auto &c) { c.ReusePort = true; c.ExclusiveAddress = false; }, true},
    };
    for (const Case &k : cases) {
        // Without this, the error left by an earlier invalid row could satisfy expectNet for a row
        // that raised nothing.
        tuzClearError();
        xnetudpconfig c = udpConfig(k.tweak);
        EXPECT_EQ(tuzNetUdpConfigValid(&c), k.valid) << k.name;
        if (!k.valid)
            expectNet(XERR_ARGUMENT, XNET_ERROR_UDP_CONFIG, "configure-udp", "invalid UDP configuration");
    }
    EXPECT_FALSE(tuzNetUdpConfigValid(nullptr));
    expectNet(XERR_ARGUMENT, XNET_ERROR_UDP_CONFIG, "configure-udp");
}

TEST(UdpCreate, RefusedBeforeAnythingOpens)
{
    // The v6 address has a real port, so pairing it with v4 fails on the family alone. peer0 has
    // the right family but port 0, which cannot name a peer.
    xnetaddr v4 = loopback(4), v6 = loopback(6, 9), peer0 = loopback(4, 0);
    EXPECT_EQ(tuzNetUdpOpen(nullptr, &v4, nullptr, 0, nullptr, nullptr, nullptr), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_UDP_CREATE, "open-udp", "UDP requires an engine and an address family");

    xnetengine *e = makeEngine(1);
    EXPECT_EQ(tuzNetUdpOpen(e, nullptr, nullptr, 0, nullptr, nullptr, nullptr), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_UDP_CREATE, "open-udp", "UDP requires an engine and an address family");
    // The engine exists but has not been started, so the arguments are fine and the kind is
    // XERR_CLOSED instead of XERR_ARGUMENT. The checks after the start need a running engine to
    // get past this one.
    EXPECT_EQ(tuzNetUdpBind(e, &v4, 0, nullptr, nullptr, nullptr), nullptr);
    expectNet(XERR_CLOSED, XNET_ERROR_UDP_CREATE, "open-udp", "UDP requires a running engine");
    ASSERT_TRUE(tuzNetEngineStart(e));

    EXPECT_EQ(tuzNetUdpOpen(e, &v4, &v6, 0, nullptr, nullptr, nullptr), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_UDP_CREATE, "open-udp", "invalid UDP local or peer address");
    EXPECT_EQ(tuzNetUdpConnect(e, &peer0, 0, nullptr, nullptr, nullptr), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_UDP_CREATE, "open-udp", "invalid UDP local or peer address");

    // A bad configuration is reported under the code and operation of the configuration check, not
    // as a UDP creation error.
    xnetudpconfig bad = udpConfig([](auto &c) { c.ReceiveConcurrency = 65; });
    EXPECT_EQ(tuzNetUdpBind(e, &v4, 0, &bad, nullptr, nullptr), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_UDP_CONFIG, "configure-udp");

    // The datagram error part needs an option this system refuses.
    xnetudpconfig errors = udpConfig([](auto &c) { c.ReceiveErrors = true; });
    EXPECT_EQ(tuzNetUdpBind(e, &v4, 0, &errors, nullptr, nullptr), nullptr);
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_UNSUPPORTED);

    // Nothing was left behind: the engine stops at once.
    xnetenginestats s;
    // A refused creation must not stay registered with the engine. The count is read before the
    // stop, so that stopping cannot hide a leftover.
    ASSERT_TRUE(tuzNetEngineStats(e, &s));
    EXPECT_EQ(s.LiveObjects, 0u);
    EXPECT_TRUE(tuzNetEngineStop(e));
    EXPECT_TRUE(tuzNetEngineDestroy(e));
    tuzClearError();
}

TEST_P(UdpTest, LifecycleAndAccessors)
{
    UdpRecorder r;
    // Its address is offered as new user data in calls that must be refused, so it should never
    // show up as the UDP's data.
    int marker = 0;
    xnetaddr at = loopback();
    xnetudpevents e = UdpRecorder::events(false);
    // A null configuration is accepted and means the defaults.
    xnetudp *u = tuzNetUdpBind(engine_, &at, 0, nullptr, &e, &r);
    ASSERT_NE(u, nullptr);
    ASSERT_TRUE(r.waitFor([&] { return r.Opens == 1; }));
    EXPECT_EQ(tuzNetUdpState(u), XNET_UDP_OPEN);
    EXPECT_NE(localPort(u), 0);
    EXPECT_FALSE(tuzNetUdpConnected(u));
    xnetaddr peer;
    // An unconnected UDP has no peer to copy out, and the call says so with an error instead of
    // returning an empty address.
    EXPECT_FALSE(tuzNetUdpPeer(u, &peer));
    expectNet(XERR_STATE, XNET_ERROR_UDP_CONFIG, "get-udp-peer", "UDP is not connected to a fixed peer");
    EXPECT_EQ(tuzNetUdpWorker(u), tuzNetEngineWorker(engine_, 0));
    EXPECT_EQ(tuzNetUdpData(u), &r);
    EXPECT_EQ(tuzNetUdpError(u), nullptr);
    EXPECT_EQ(tuzNetUdpQueuedErrors(u), 0u);
    // A null UDP reads as closed, so callers can ask for the state without a check of their own.
    EXPECT_EQ(tuzNetUdpState(nullptr), XNET_UDP_CLOSED);

    // Worker-only calls from this thread change nothing.
    EXPECT_FALSE(tuzNetUdpSetData(u, &marker));
    expectNet(XERR_STATE, XNET_ERROR_UDP_CONFIG, "set-udp-data", "UDP data can only be changed on its worker");
    // The refused call must leave the old pointer in place, since the callbacks find the recorder
    // through it.
    EXPECT_EQ(tuzNetUdpData(u), &r);
    EXPECT_EQ(tuzNetUdpSocket(u), nullptr);
    expectNet(XERR_STATE, XNET_ERROR_UDP_CONFIG, "get-udp-socket",
              "UDP socket operation is only available on its worker");
    // The tag is the operation name expected in the error. The message is shared by all five
    // calls, so the tag is what tells them apart.
    struct Op {
        const char *tag;
        std::function<bool()> call;
    };
    xnetaddr group = addr("239.1.2.3");
    const Op ops[] = {
        {"join-udp-multicast", [&] { return tuzNetUdpJoin(u, &group, nullptr); }},
        {"leave-udp-multicast", [&] { return tuzNetUdpLeave(u, &group, nullptr); }},
        {"set-udp-multicast-loop", [&] { return tuzNetUdpMulticastLoop(u, false); }},
        {"set-udp-multicast-hop-limit", [&] { return tuzNetUdpMulticastHopLimit(u, 3); }},
        {"set-udp-multicast-interface", [&] { return tuzNetUdpMulticastInterface(u, nullptr); }},
    };
    // The refusal comes from the calling thread and not from the arguments: the loop and hop limit
    // calls succeed with the same values on the worker below.
    for (const Op &op : ops) {
        EXPECT_FALSE(op.call()) << op.tag;
        expectNet(XERR_STATE, XNET_ERROR_UDP_CONFIG, op.tag, "UDP socket operation is only available on its worker");
    }

    // On the worker they reach the socket.
    runOn(engine_, 0, [&](xnetworker *) {
        EXPECT_NE(tuzNetUdpSocket(u), nullptr);
        EXPECT_TRUE(tuzNetUdpMulticastLoop(u, false));
        EXPECT_TRUE(tuzNetUdpMulticastHopLimit(u, 3));
        // Stores the pointer that is already there, so the call is exercised on the worker while
        // later callbacks still reach the recorder.
        EXPECT_TRUE(tuzNetUdpSetData(u, &r));
    });

    // The caller's reference is not the socket: the UDP keeps receiving.
    xnetudp *extra = tuzNetUdpRef(u);
    ASSERT_EQ(extra, u);
    tuzNetUdpDestroy(extra);
    KernelSender s;
    s.send(localPort(u), 3);
    // This UDP queues its packets instead of pushing them, so arrival is seen in the counter and
    // not in the recorder.
    ASSERT_TRUE(receivedAtLeast(u, 1));

    // Close may be repeated, both while closing and after the Close event. A late Abort also
    // succeeds but must not turn the recorded OK into a cancelled result.
    EXPECT_TRUE(tuzNetUdpClose(u));
    EXPECT_TRUE(tuzNetUdpClose(u));
    ASSERT_TRUE(r.waitClosed());
    EXPECT_TRUE(tuzNetUdpClose(u));
    EXPECT_TRUE(tuzNetUdpAbort(u));
    EXPECT_EQ(tuzNetUdpState(u), XNET_UDP_CLOSED);
    EXPECT_EQ(r.CloseResult, XNET_RESULT_OK);
    EXPECT_EQ(tuzNetUdpError(u), nullptr);
    // The counters stay readable after the close. The one datagram was not pulled, so it is left
    // for the final Destroy to free.
    EXPECT_EQ(statsOf(u).ReceivedPackets, 1u);
    // Retirement can come a little later than the Close event, so it is polled for instead of
    // being checked once.
    EXPECT_TRUE(pollUntil([&] { return tuzNetUdpRetired(u); }));
    EXPECT_FALSE(tuzNetUdpSetData(u, &marker));
    tuzNetUdpDestroy(u);
    // The recorder belongs to the test and not to the UDP, so it can still be read after Destroy.
    // The count shows that five Close and Abort calls led to one event.
    std::lock_guard<std::mutex> lock(r.m);
    EXPECT_EQ(r.Closes, 1);
    EXPECT_TRUE(r.OnWorker);
}

TEST_P(UdpTest, ConnectBindsEphemeralPortOfPeerFamily)
{
    // Both families are tried because no local address is given: the UDP has to take the family
    // from the peer and pick a port itself.
    for (uint16_t family : {4, 6}) {
        UdpRecorder r;
        xnetaddr peer = loopback(family, 9);
        xnetudpevents e = UdpRecorder::events(false);
        xnetudp *u = tuzNetUdpConnect(engine_, &peer, 7, nullptr, &e, &r);
        ASSERT_NE(u, nullptr) << tuzErrorMessage(tuzGetError());
        xnetaddr local, got;
        // The address is read without waiting for Open, so the local port has to be known by the
        // time Connect returns.
        ASSERT_TRUE(tuzNetUdpLocal(u, &local));
        EXPECT_EQ(local.Family, family);
        EXPECT_NE(local.Port, 0);
        EXPECT_TRUE(tuzNetUdpConnected(u));
        ASSERT_TRUE(tuzNetUdpPeer(u, &got));
        EXPECT_TRUE(tuzNetAddrEqual(&got, &peer));
        finish(u, r);
    }
}

TEST_P(UdpTest, CloseWhileOpeningNeverOpens)
{
    UdpRecorder r;
    // Holds the worker, so the opening step cannot run yet. That makes the OPENING state certain
    // and puts the Close ahead of the Open instead of racing with it.
    WorkerGate gate(engine_);
    xnetaddr at = loopback();
    xnetudpevents e = UdpRecorder::events(true);
    xnetudp *u = tuzNetUdpBind(engine_, &at, 0, nullptr, &e, &r);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(tuzNetUdpState(u), XNET_UDP_OPENING);
    EXPECT_TRUE(tuzNetUdpClose(u));
    gate.open();
    ASSERT_TRUE(r.waitClosed());
    // A UDP closed this early skips Open but still gets its Close event, with OK. Users therefore
    // cannot count on Open having come before Close.
    EXPECT_EQ(r.Opens, 0);
    EXPECT_EQ(r.CloseResult, XNET_RESULT_OK);
    tuzNetUdpDestroy(u);
}

TEST_P(UdpTest, AbortAfterCloseCancels)
{
    UdpRecorder r;
    xnetudp *u = bind(r, true);
    ASSERT_NE(u, nullptr);
    {
        // The held worker cannot finish the graceful close between the two calls. Without the
        // gate, Close might complete first with OK and the Abort would change nothing.
        WorkerGate gate(engine_);
        EXPECT_TRUE(tuzNetUdpClose(u));
        EXPECT_TRUE(tuzNetUdpAbort(u));
        gate.open();
    }
    ASSERT_TRUE(r.waitClosed());
    // Abort overrides a close that is still pending. Cancelling is a result and not a failure, so
    // the UDP's own error stays null.
    EXPECT_EQ(r.CloseResult, XNET_RESULT_CANCELLED);
    EXPECT_EQ(tuzNetUdpError(u), nullptr);
    tuzNetUdpDestroy(u);
}

TEST_P(UdpTest, PushDeliversPythonDatagramsWhole)
{
    UdpRecorder r;
    // 65507 bytes is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of
    // UDP header. The default receive size of 2048 would cut it.
    xnetudp *u = bind(r, true, udpConfig([](auto &c) { c.ReceiveSize = 65535; }));
    ASSERT_NE(u, nullptr);
    Peer py = Peer::python({"send-sizes", std::to_string(localPort(u)), "0", "5", "65507", "1"});
    std::string sent = py.lineWith("sent");
    ASSERT_FALSE(sent.empty());
    // Skips the five characters of "sent " and reads the number after it, the sender's port, which
    // each message must then show as its remote port.
    uint16_t from = (uint16_t)std::stoi(sent.substr(5));
    ASSERT_TRUE(r.waitFor([&] { return r.Messages.size() == 4; }));
    // The order matters as well as the sizes. The empty datagram comes first, and has to arrive as
    // a message of its own instead of being taken for an end or an empty read.
    const size_t sizes[] = {0, 5, 65507, 1};
    for (size_t i = 0; i < 4; i++) {
        const auto &m = r.Messages[i];
        ASSERT_EQ(m.Data.size(), sizes[i]);
        EXPECT_EQ(m.Flags, 0u);
        EXPECT_EQ(m.Remote.Port, from);
        EXPECT_EQ(m.Meta.Flags, 0u);
        // The payload counts from 0 to 250 and starts again, so byte 251 is 0 and byte 252 is 1.
        // As 251 does not divide a power of two, a block moved by such an offset would show up.
        for (size_t j = 0; j < m.Data.size(); j++)
            ASSERT_EQ(m.Data[j], j % 251) << "datagram " << i << " byte " << j;
    }
    xnetudpstats s = statsOf(u);
    EXPECT_EQ(s.ReceivedPackets, 4u);
    // The sum of the sizes: 0 + 5 + 65507 + 1 = 65513. The empty datagram adds to the packet count
    // but not to the bytes.
    EXPECT_EQ(s.ReceivedBytes, 65513u);
    EXPECT_EQ(s.ReceiveQueued, 0u);
    finish(u, r);
}

TEST_P(UdpTest, TruncationPolicies)
{
    // Three policies in push and pull mode make six runs, because the counters and the kept
    // datagrams must not depend on how they are delivered.
    for (xnetudptruncation policy : {XNET_UDP_TRUNCATE_DELIVER, XNET_UDP_TRUNCATE_DROP, XNET_UDP_TRUNCATE_ERROR}) {
        for (bool push : {true, false}) {
            SCOPED_TRACE(testing::Message() << "policy " << policy << " push " << push);
            UdpRecorder r;
            xnetudp *u = bind(r, push, udpConfig([&](auto &c) {
                                  c.ReceiveSize = 100;
                                  c.Truncation = policy;
                              }));
            ASSERT_NE(u, nullptr);
            KernelSender s;
            // The first datagram is twice the receive size and gets cut to 100 bytes. The second
            // fits, and shows that the UDP goes on receiving under each policy.
            s.send(localPort(u), 200);
            s.send(localPort(u), 10);
            settle(u, 2);
            xnetudpstats st = statsOf(u);
            bool kept = policy == XNET_UDP_TRUNCATE_DELIVER;
            EXPECT_EQ(st.Truncated, 1u);
            EXPECT_EQ(st.TruncatedDropped, kept ? 0u : 1u);
            // Counts what was read and not what was sent: 100 bytes of the cut datagram plus 10 of
            // the other. The 100 count even when the policy then drops the datagram.
            EXPECT_EQ(st.ReceivedBytes, 110u);
            EXPECT_EQ(st.ReceiveErrors, policy == XNET_UDP_TRUNCATE_ERROR ? 1u : 0u);
            std::vector<std::pair<size_t, bool>> got;
            if (push) {
                // The delivering policy yields both datagrams, the other two just the short one.
                ASSERT_TRUE(r.waitFor([&] { return r.Messages.size() == (kept ? 2u : 1u); }));
                for (const auto &m : r.Messages)
                    got.push_back({m.Data.size(), (m.Flags & XNET_UDP_MESSAGE_TRUNCATED) != 0});
            } else {
                // Null ends the loop. After settle it can only mean that the queue is empty, not
                // that a datagram is still on its way.
                while (xnetudppacket *p = tuzNetUdpReceive(u)) {
                    got.push_back({tuzNetUdpPacketSize(p), tuzNetUdpPacketTruncated(p)});
                    tuzNetUdpPacketDestroy(p);
                }
            }
            std::vector<std::pair<size_t, bool>> want;
            if (kept)
                want.push_back({100, true});
            want.push_back({10, false});
            EXPECT_EQ(got, want);
            if (policy == XNET_UDP_TRUNCATE_ERROR) {
                // The error is reported through the event in pull mode too, once for the one cut
                // datagram, and it does not close the UDP.
                std::lock_guard<std::mutex> lock(r.m);
                ASSERT_EQ(r.Errors.size(), 1u);
                EXPECT_EQ(r.Errors[0].Kind, XERR_RANGE);
                EXPECT_EQ(r.Errors[0].Code, XNET_ERROR_UDP_RECEIVE);
                EXPECT_EQ(r.Errors[0].Operation, "receive-udp");
                EXPECT_EQ(r.Errors[0].Message, "UDP datagram exceeded the configured receive size");
            }
            EXPECT_EQ(tuzNetUdpState(u), XNET_UDP_OPEN);
            finish(u, r);
        }
    }
}

TEST_P(UdpTest, OverflowPolicies)
{
    // The last two fields are the expected drop counts: newest for arriving datagrams that were
    // refused, oldest for queued ones that were evicted to make room.
    struct Case {
        xnetudpoverflow policy;
        size_t limit;
        size_t byteLimit;
        std::vector<size_t> sends;
        std::vector<size_t> kept;
        uint64_t newest;
        uint64_t oldest;
    };
    // With a byte limit of 5, sends of 3, 3, 2 keep 3 and 2: the second 3 would make 6, while 3 +
    // 2 just fits. Under drop-oldest, 3, 4, 1 evicts the 3, and 4 + 1 fits. A packet limit of 0
    // leaves nothing to evict, so both datagrams count as newest. A byte limit of 0 still lets
    // empty datagrams in.
    const Case cases[] = {
        {XNET_UDP_DROP_NEWEST, 2, 1 << 20, {1, 2, 3}, {1, 2}, 1, 0},
        {XNET_UDP_DROP_OLDEST, 2, 1 << 20, {1, 2, 3}, {2, 3}, 0, 1},
        {XNET_UDP_DROP_ERROR, 2, 1 << 20, {1, 2, 3}, {1, 2}, 1, 0},
        {XNET_UDP_DROP_NEWEST, 10, 5, {3, 3, 2}, {3, 2}, 1, 0},
        {XNET_UDP_DROP_OLDEST, 10, 5, {3, 4, 1}, {4, 1}, 0, 1},
        // A datagram larger than the byte limit never evicts anything.
        {XNET_UDP_DROP_OLDEST, 10, 5, {2, 6, 1}, {2, 1}, 1, 0},
        {XNET_UDP_DROP_OLDEST, 0, 1 << 20, {1, 2}, {}, 2, 0},
        {XNET_UDP_DROP_NEWEST, 2, 0, {0, 0, 1}, {0, 0}, 1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "policy " << k.policy << " limit " << k.limit << " bytes " << k.byteLimit);
        UdpRecorder r;
        xnetudp *u = bind(r, false, udpConfig([&](auto &c) {
                              c.Overflow = k.policy;
                              c.ReceiveQueueLimit = k.limit;
                              c.ReceiveQueueByteLimit = k.byteLimit;
                          }));
        ASSERT_NE(u, nullptr);
        KernelSender s;
        for (size_t n : k.sends)
            s.send(localPort(u), n);
        // Drops are decided on the worker, so the counters and the queue are final only after it
        // has handled all the sends.
        settle(u, k.sends.size());
        xnetudpstats st = statsOf(u);
        EXPECT_EQ(st.DroppedNewest, k.newest);
        EXPECT_EQ(st.DroppedOldest, k.oldest);
        EXPECT_EQ(st.ReceiveQueued, k.kept.size());
        // The peaks have to respect the limits as well, so room is made before a new packet is
        // counted, not afterwards.
        EXPECT_LE(st.PeakReceiveQueued, k.limit);
        EXPECT_LE(st.PeakReceiveQueuedBytes, k.byteLimit);
        // Eight slots are more than the two packets that a case keeps at most, so one batch call
        // empties the queue. The checks below rely on that.
        xnetudppacket *batch[8];
        size_t n = tuzNetUdpReceiveBatch(u, batch, 8);
        std::vector<size_t> got;
        for (size_t i = 0; i < n; i++) {
            got.push_back(tuzNetUdpPacketSize(batch[i]));
            tuzNetUdpPacketDestroy(batch[i]);
        }
        EXPECT_EQ(got, k.kept);
        EXPECT_EQ(tuzNetUdpQueued(u), 0u);
        EXPECT_EQ(tuzNetUdpQueuedBytes(u), 0u);
        {
            std::lock_guard<std::mutex> lock(r.m);
            // This policy drops the same datagrams as drop-newest but also reports an error for
            // each one. The other two stay silent and show their drops in the counters alone.
            if (k.policy == XNET_UDP_DROP_ERROR) {
                ASSERT_EQ(r.Errors.size(), k.newest);
                EXPECT_EQ(r.Errors[0].Kind, XERR_AGAIN);
                EXPECT_EQ(r.Errors[0].Code, XNET_ERROR_UDP_RECEIVE_QUEUE);
                EXPECT_EQ(r.Errors[0].Operation, "queue-udp-receive");
                EXPECT_EQ(r.Errors[0].Message, "UDP receive queue limit reached");
            } else {
                EXPECT_TRUE(r.Errors.empty());
            }
        }
        finish(u, r);
    }
}

TEST_P(UdpTest, PullsAndPackets)
{
    UdpRecorder pushRec;
    // In push mode packets go to the callback, so a pull is a wrong use and raises a state error.
    // That differs from an empty queue, which also returns nothing but raises no error.
    xnetudp *push = bind(pushRec, true);
    ASSERT_NE(push, nullptr);
    EXPECT_EQ(tuzNetUdpReceive(push), nullptr);
    expectNet(XERR_STATE, XNET_ERROR_UDP_RECEIVE_QUEUE, "receive-udp-packet",
              "UDP is configured for push receive callbacks");
    xnetudppacket *one[1];
    EXPECT_EQ(tuzNetUdpReceiveBatch(push, one, 1), 0u);
    expectNet(XERR_STATE, XNET_ERROR_UDP_RECEIVE_QUEUE, "receive-udp-batch",
              "UDP is configured for push receive callbacks");
    finish(push, pushRec);

    UdpRecorder r;
    xnetudp *u = bind(r, false);
    ASSERT_NE(u, nullptr);
    // An empty queue leaves the caller's error alone.
    tuzRaiseRange();
    EXPECT_EQ(tuzNetUdpReceive(u), nullptr);
    EXPECT_EQ(tuzNetUdpReceiveBatch(u, one, 1), 0u);
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_RANGE);
    // A missing output array is refused even though the queue is empty and nothing would be
    // written to it.
    EXPECT_EQ(tuzNetUdpReceiveBatch(u, nullptr, 1), 0u);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();

    KernelSender s;
    // Datagram i has i bytes of value i, so its size and its content both tell which one it is.
    // The four add up to 1 + 2 + 3 + 4 = 10 bytes.
    for (uint8_t i = 1; i <= 4; i++)
        s.send(localPort(u), i, i);
    settle(u, 4);
    EXPECT_EQ(tuzNetUdpQueued(u), 4u);
    EXPECT_EQ(tuzNetUdpQueuedBytes(u), 10u);
    // Packets come out in the order they arrived, so this is the one-byte datagram. It now belongs
    // to the test, which keeps it past the end of the UDP.
    xnetudppacket *p = tuzNetUdpReceive(u);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tuzNetUdpPacketSize(p), 1u);
    EXPECT_EQ(tuzNetUdpPacketData(p)[0], 1);
    EXPECT_EQ(tuzNetUdpPacketRemote(p)->Port, s.port());
    EXPECT_EQ(tuzNetUdpPacketMeta(p)->Flags, 0u);
    EXPECT_FALSE(tuzNetUdpPacketTruncated(p));

    // The packet's ownership node: a positive count and no edges.
    tuzownershipref ref = tuzNetUdpPacketOwnership(p);
    size_t count = 0;
    ASSERT_TRUE(ref.Ops->Count(ref.Data, &count));
    EXPECT_EQ(count, 1u);
    const tuzownershipadapterv1 *adapter = tuzNetUdpPacketOwnershipAdapterV1(ref);
    ASSERT_NE(adapter, nullptr);
    // Hold adds a reference and Drop gives it back, leaving the test's own for the Destroy at the
    // end.
    EXPECT_TRUE(adapter->Hold(p));
    adapter->Drop(p);
    // The packet adapter must turn down the node of a UDP, which is a different kind of object.
    EXPECT_EQ(tuzNetUdpPacketOwnershipAdapterV1(tuzNetUdpOwnership(u)), nullptr);
    EXPECT_EQ(tuzNetUdpPacketSize(nullptr), 0u);
    EXPECT_EQ(tuzNetUdpPacketRef(nullptr), nullptr);
    tuzNetUdpPacketDestroy(nullptr);

    // The rest of the queue can still be pulled after CLOSED; the last
    // reference frees what nobody pulled.
    EXPECT_TRUE(tuzNetUdpClose(u));
    ASSERT_TRUE(r.waitClosed());
    // The second packet in line, with two bytes. The three-byte and four-byte ones stay behind, so
    // the UDP's Destroy has something to free.
    xnetudppacket *q = tuzNetUdpReceive(u);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(tuzNetUdpPacketSize(q), 2u);
    tuzNetUdpDestroy(u);
    // The packets have to hold their own data, so the whole engine is torn down before they are
    // read. A packet that pointed into the UDP or the engine would fail here.
    EXPECT_TRUE(tuzNetEngineStop(engine_));
    EXPECT_TRUE(tuzNetEngineDestroy(engine_));
    // TearDown stops and destroys engine_, so it needs a live engine in place of the one just
    // freed.
    engine_ = startEngine(1, GetParam());
    // Both packets outlived their UDP and engine.
    EXPECT_EQ(tuzNetUdpPacketData(p)[0], 1);
    EXPECT_EQ(tuzNetUdpPacketData(q)[1], 2);
    tuzNetUdpPacketDestroy(p);
    tuzNetUdpPacketDestroy(q);
}

TEST_P(UdpTest, DestinationMetadata)
{
    UdpRecorder r;
    // Metadata has to be asked for. With the settings of the push test above, the metadata flags
    // stay 0.
    xnetudp *u = bind(r, true, udpConfig([](auto &c) { c.ReceiveMeta = XNET_DGRAM_META_DESTINATION; }));
    ASSERT_NE(u, nullptr);
    KernelSender s;
    s.send(localPort(u), 8);
    ASSERT_TRUE(r.waitFor([&] { return r.Messages.size() == 1; }));
    const xnetdgrammeta &m = r.Messages[0].Meta;
    EXPECT_TRUE(m.Flags & XNET_DGRAM_META_DESTINATION);
    // The sender aims at the loopback address that the UDP is bound to, so this is the address the
    // datagram was sent to and not where it came from.
    EXPECT_EQ(textOf(m.Destination), "127.0.0.1");
    finish(u, r);
}

TEST_P(UdpTest, PortUnreachableOnConnectedUdpIsRecoverable)
{
    UdpRecorder r;
    // A port with nobody behind it, so the datagram sent there is answered with an ICMP port
    // unreachable message.
    uint16_t port = closedPort();
    xnetaddr peer = loopback(4, port);
    xnetudpevents e = UdpRecorder::events(true);
    xnetudp *u = tuzNetUdpConnect(engine_, &peer, 0, nullptr, &e, &r);
    ASSERT_NE(u, nullptr);
    ASSERT_TRUE(r.waitFor([&] { return r.Opens == 1; }));
    // The send goes through the UDP's own socket, which is only handed out on the worker. It
    // succeeds, because the refusal comes back later and shows up as a receive error.
    runOn(engine_, 0, [&](xnetworker *) {
        size_t sent = 0;
        EXPECT_EQ(tuzNetSocketSend(tuzNetUdpSocket(u), "x", 1, &sent), XNET_RESULT_OK);
    });
    ASSERT_TRUE(r.waitFor([&] { return !r.Errors.empty(); }));
    {
        std::lock_guard<std::mutex> lock(r.m);
        // A completion port fails the receive; a readiness port reports the
        // socket's pending error from the error event.
        bool iocp = GetParam() == XNET_PORT_IOCP;
        EXPECT_EQ(r.Errors[0].Code, XNET_ERROR_UDP_RECEIVE);
        EXPECT_EQ(r.Errors[0].Operation, iocp ? "receive-udp" : "poll-udp");
        EXPECT_EQ(r.Errors[0].Message, iocp ? "UDP receive failed" : "UDP readiness reported a socket error");
        EXPECT_EQ(r.Errors[0].System, 10061);
    }
    EXPECT_EQ(tuzNetUdpState(u), XNET_UDP_OPEN);
    // One refused datagram counts once, whichever of the two ways reported it.
    EXPECT_EQ(statsOf(u).ReceiveErrors, 1u);

    // The slot is armed again: the peer, once there, gets through.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // A connected UDP takes datagrams from its peer's address alone, so this socket has to sit on
    // the very port that was closed before.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The same structure now serves as the destination; its family and address already fit, as
    // both ends are on loopback.
    a.sin_port = htons(localPort(u));
    ASSERT_EQ(sendto(fd, "back", 4, 0, reinterpret_cast<sockaddr *>(&a), sizeof a), 4);
    close(fd);
    ASSERT_TRUE(r.waitFor([&] { return r.Messages.size() == 1; }));
    EXPECT_EQ(r.Messages[0].Data.size(), 4u);
    finish(u, r);
    EXPECT_EQ(r.CloseResult, XNET_RESULT_OK);
}

TEST_P(UdpTest, PortUnreachableOnUnconnectedUdpStaysSilent)
{
    UdpRecorder r;
    xnetudp *u = bind(r, true);
    ASSERT_NE(u, nullptr);
    xnetaddr dead = loopback(4, closedPort());
    // The socket has no fixed peer here, so Linux does not hand the ICMP error back to it unless
    // extended errors are switched on. The send reports success all the same.
    runOn(engine_, 0, [&](xnetworker *) {
        size_t sent = 0;
        EXPECT_EQ(tuzNetSocketSendTo(tuzNetUdpSocket(u), "x", 1, &sent, &dead), XNET_RESULT_OK);
    });
    KernelSender s;
    // An error that must not come cannot be waited for. This datagram follows the dead send, so
    // its arrival is the point at which the error list is checked.
    s.send(localPort(u), 6);
    ASSERT_TRUE(r.waitFor([&] { return r.Messages.size() == 1; }));
    EXPECT_TRUE(r.Errors.empty());
    EXPECT_EQ(statsOf(u).ReceiveErrors, 0u);
    finish(u, r);
}

TEST_P(UdpTest, SocatEchoesThroughTheReceivePath)
{
    if (system("command -v socat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "socat is not installed";
    // Nothing is listening on this port yet; socat takes it over in the next step.
    uint16_t port = closedPort();
    // For each datagram socat forks a child that runs it through cat, which sends the same bytes
    // back from this port.
    Peer socat({"socat", "-d", "-d", "UDP4-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,fork", "EXEC:cat"},
               true);
    // Waits for socat's own notice that it is receiving. A datagram sent earlier would meet a
    // closed port and bring back an error instead of an echo.
    ASSERT_FALSE(socat.lineWith("receiving on").empty());
    UdpRecorder r;
    xnetaddr peer = loopback(4, port);
    xnetudpevents e = UdpRecorder::events(true);
    xnetudp *u = tuzNetUdpConnect(engine_, &peer, 0, nullptr, &e, &r);
    ASSERT_NE(u, nullptr);
    ASSERT_TRUE(r.waitFor([&] { return r.Opens == 1; }));
    runOn(engine_, 0, [&](xnetworker *) {
        size_t sent = 0;
        EXPECT_EQ(tuzNetSocketSend(tuzNetUdpSocket(u), "hello udp", 9, &sent), XNET_RESULT_OK);
    });
    ASSERT_TRUE(r.waitFor([&] { return r.Messages.size() == 1; }));
    EXPECT_EQ(std::string(r.Messages[0].Data.begin(), r.Messages[0].Data.end()), "hello udp");
    // The reply has to come from the port that was connected to, as a connected socket drops
    // datagrams from elsewhere.
    EXPECT_EQ(r.Messages[0].Remote.Port, port);
    finish(u, r);
}

TEST_P(UdpTest, RetireRequestAbortsOnce)
{
    UdpRecorder r;
    xnetudp *u = bind(r, false);
    ASSERT_NE(u, nullptr);
    EXPECT_FALSE(tuzNetUdpRetired(u));
    // The first request starts the abort and says busy, as the work is finished on the worker.
    // Asking again after retirement gives ready, so the caller repeats the request until then.
    EXPECT_EQ(tuzNetUdpRetireRequest(u), XNET_RETIRE_BUSY);
    ASSERT_TRUE(r.waitClosed());
    EXPECT_EQ(r.CloseResult, XNET_RESULT_CANCELLED);
    ASSERT_TRUE(pollUntil([&] { return tuzNetUdpRetired(u); }));
    EXPECT_EQ(tuzNetUdpRetireRequest(u), XNET_RETIRE_READY);
    // Closing a UDP that has already retired still succeeds and brings no second Close event, as
    // the count below shows.
    EXPECT_TRUE(tuzNetUdpClose(u));
    tuzNetUdpDestroy(u);
    std::lock_guard<std::mutex> lock(r.m);
    EXPECT_EQ(r.Closes, 1);
}

TEST_P(UdpTest, OwnershipCertifiesOnlyAClosedOffUdp)
{
    // Events make the UDP reachable from outside: never certifiable.
    UdpRecorder r;
    xnetudp *withEvents = bind(r, false);
    ASSERT_NE(withEvents, nullptr);
    tuzownershipref ref = tuzNetUdpOwnership(withEvents);
    size_t count = 0;
    // Count reports failure instead of a number, since outside code reached through the events may
    // hold references that cannot be counted. The adapter is withheld for the same UDP.
    EXPECT_FALSE(ref.Ops->Count(ref.Data, &count));
    EXPECT_EQ(tuzNetUdpOwnershipAdapterV1(ref, nullptr), nullptr);
    finish(withEvents, r);

    xnetaddr at = loopback();
    // Without events there is no recorder to wait on, so opening and retirement are both seen by
    // polling.
    xnetudp *u = tuzNetUdpBind(engine_, &at, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(u, nullptr);
    ASSERT_TRUE(pollUntil([&] { return tuzNetUdpState(u) == XNET_UDP_OPEN; }));
    const tuzownershipquiescencev1 *q = tuzNetUdpOwnershipQuiescenceV1Get();
    // The size field lets a user of the table check that it was built with the same layout.
    ASSERT_EQ(q->size, sizeof *q);
    const xnetruntimeownershipv1 *rt = tuzNetUdpRuntimeOwnershipV1Get();
    EXPECT_EQ(rt->size, sizeof *rt);
    EXPECT_EQ(rt->Ops, q->Ops);
    ref = tuzNetUdpOwnership(u);
    // Opening can still have work in flight when the state reads open. The count and the edges are
    // read after Busy clears, so that they describe a UDP at rest.
    ASSERT_TRUE(pollUntil([&] { return !q->Busy(u); }));
    ASSERT_TRUE(ref.Ops->Count(ref.Data, &count));
    EXPECT_EQ(count, 2u); // the caller's and the registration's
    std::vector<const void *> edges;
    // Has no captures, so it converts to a plain function pointer, and the vector travels through
    // the context argument instead. Returning true asks for the next edge.
    auto visit = [](tuzownershipref e, ptr ctx) {
        static_cast<std::vector<const void *> *>(ctx)->push_back(e.Data);
        return true;
    };
    ASSERT_TRUE(ref.Ops->Trace(ref.Data, visit, &edges));
    ASSERT_FALSE(edges.empty());
    // The engine comes first among the edges. More may follow, so the total is left unchecked.
    EXPECT_EQ(edges[0], engine_);

    const tuzownershippreparationv1 *prep = nullptr;
    const tuzownershipadapterv1 *a = tuzNetUdpOwnershipAdapterV1(ref, &prep);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(prep, nullptr);
    // The address of this variable stands for the claimer, and Restore gets the same one as Claim.
    // Its value is not used.
    int token = 0;
    ASSERT_TRUE(a->Claim(u, &token));
    // A claimed UDP refuses worker operations; Restore gives it back.
    EXPECT_EQ(tuzNetUdpReceive(u), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    a->Restore(u, &token);
    // The state error has to go first, as the next pull must return null without an error of its
    // own.
    tuzClearError();
    EXPECT_EQ(tuzNetUdpReceive(u), nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_TRUE(tuzNetUdpAbort(u));
    ASSERT_TRUE(pollUntil([&] { return tuzNetUdpRetired(u); }));
    tuzNetUdpDestroy(u);
}

}  // namespace

namespace {

// A packet that cannot be allocated is dropped as the newest and reported;
// the UDP stays open and the next datagram is queued as usual.
TEST(UdpPull, PacketAllocationFailureDropsNewest)
{
    xnetengine *engine = startEngine(1, XNET_PORT_SELECT);
    UdpRecorder r;
    xnetudpevents e = UdpRecorder::events(false);
    // Replaces the recorder's Error handler with one that first switches the injected failure off,
    // so that the packet for the second datagram can be allocated. The rest records the error and
    // wakes the waiting test.
    e.Error = [](xnetudp *u, const xerror *err, ptr d) {
        tuzMemDebugFailClear();
        auto *rec = UdpRecorder::of(d);
        std::lock_guard<std::mutex> lock(rec->m);
        rec->note(u);
        rec->Errors.push_back({tuzErrorKind(err), tuzErrorCode(err), tuzErrorOperation(err), tuzErrorMessage(err),
                               tuzErrorSystemCode(err)});
        rec->cv.notify_all();
    };
    xnetaddr at = loopback();
    xnetudp *u = tuzNetUdpBind(engine, &at, 0, nullptr, &e, &r);
    ASSERT_NE(u, nullptr);
    ASSERT_TRUE(r.waitFor([&] { return r.Opens == 1; }));
    // With 0 the very next allocation fails. It is armed after Open, so that the failure hits the
    // packet and not the creation of the UDP.
    runOn(engine, 0, [](xnetworker *) { tuzMemDebugFailAfter(0); });
    KernelSender s;
    s.send(localPort(u), 16);
    ASSERT_TRUE(r.waitFor([&] { return !r.Errors.empty(); }));
    EXPECT_EQ(r.Errors[0].Kind, XERR_MEMORY);
    // One byte longer than the first, and sent only after the error has been seen, when the
    // failure is already switched off.
    s.send(localPort(u), 17);
    // The dropped datagram counts as received too, so two is the number to wait for. The empty job
    // after it does the same as settle in the fixture, which this test does not use.
    ASSERT_TRUE(receivedAtLeast(u, 2));
    runOn(engine, 0, [](xnetworker *) {});
    xnetudpstats st = statsOf(u);
    // The same loss shows in two counters, as a dropped newest packet and as a receive error. The
    // queue holds the second datagram alone, which the final Destroy frees.
    EXPECT_EQ(st.DroppedNewest, 1u);
    EXPECT_EQ(st.ReceiveErrors, 1u);
    EXPECT_EQ(st.ReceiveQueued, 1u);
    EXPECT_EQ(tuzNetUdpState(u), XNET_UDP_OPEN);
    EXPECT_TRUE(tuzNetUdpClose(u));
    ASSERT_TRUE(r.waitClosed());
    EXPECT_EQ(r.CloseResult, XNET_RESULT_OK);
    tuzNetUdpDestroy(u);
    EXPECT_TRUE(tuzNetEngineStop(engine));
    EXPECT_TRUE(tuzNetEngineDestroy(engine));
}

}  // namespace
