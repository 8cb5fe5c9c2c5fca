// ctest-label: concurrency
// Close, abort, pulls and the engine's retire request racing on one UDP
// while a sender floods it: every round ends with exactly one Close, the
// UDP retires, and no packet is leaked (LeakSanitizer and ThreadSanitizer
// watch the rest). NUVO_UDP_STRESS_ROUNDS raises the round count.
#include <tuz/udp.h>

#include <atomic>
#include <cstdlib>

#include "net/udp_internal.h"
#include "net_peer.h"
#include "udp_test_util.h"

namespace {

// Text that atoi cannot read becomes 0, and race then runs no rounds at all and only starts and
// stops the engine.
int rounds()
{
    const char *v = getenv("NUVO_UDP_STRESS_ROUNDS");
    return v ? atoi(v) : 40;
}

void race(xnetportbackend backend)
{
    xnetengine *engine = startEngine(2, backend);
    ASSERT_NE(engine, nullptr);
    for (int round = 0; round < rounds(); round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        UdpRecorder r;
        xnetudpevents e = UdpRecorder::events(false);
        e.Error = nullptr; // queue-limit reports are expected under the flood
        xnetaddr at = loopback();
        xnetudpconfig c = udpConfig([](auto &k) {
            // With room for eight packets under a flood, the receive side keeps evicting the
            // oldest packet while two threads pull from the same queue.
            k.ReceiveQueueLimit = 8;
            k.Overflow = XNET_UDP_DROP_OLDEST;
            k.ReceiveConcurrency = 4;
        });
        xnetudp *u = tuzNetUdpBind(engine, &at, (uint32_t)round, &c, &e, &r);
        ASSERT_NE(u, nullptr);
        uint16_t port = localPort(u);

        std::atomic<bool> stop{false};
        // Six arrivals are one sender, two pullers and one thread each for Close, Abort and the
        // retire request. Adding a thread means raising this count.
        std::latch start(6);
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            KernelSender s;
            start.arrive_and_wait();
            while (!stop.load())
                s.send(port, 32);
        });
        for (int i = 0; i < 2; i++)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                xnetudppacket *batch[4];
                while (!stop.load()) {
                    // Batch and single pulls alternate, so both ways out of the queue run against
                    // the shutdown. Each pulled packet belongs to this thread, which has to
                    // destroy it.
                    size_t n = tuzNetUdpReceiveBatch(u, batch, 4);
                    for (size_t k = 0; k < n; k++)
                        tuzNetUdpPacketDestroy(batch[k]);
                    if (xnetudppacket *p = tuzNetUdpReceive(u))
                        tuzNetUdpPacketDestroy(p);
                }
            });
        threads.emplace_back([&] {
            start.arrive_and_wait();
            EXPECT_TRUE(tuzNetUdpClose(u));
        });
        threads.emplace_back([&] {
            start.arrive_and_wait();
            EXPECT_TRUE(tuzNetUdpAbort(u));
        });
        // Busy and ready are both fine here, depending on how far the other two threads have got.
        threads.emplace_back([&] {
            start.arrive_and_wait();
            EXPECT_NE(tuzNetUdpRetireRequest(u), XNET_RETIRE_ERROR);
        });
        EXPECT_TRUE(r.waitClosed());
        EXPECT_TRUE(pollUntil([&] { return tuzNetUdpRetired(u); }));
        // The flood and the pulls go on until the UDP has retired, so they overlap the whole
        // shutdown. The join has to come before the Destroy below, because the threads still use
        // u.
        stop.store(true);
        for (auto &t : threads)
            t.join();
        {
            std::lock_guard<std::mutex> lock(r.m);
            EXPECT_EQ(r.Closes, 1);
            // Close winning gives OK and Abort or the retire request winning gives a cancelled
            // result, so just the error result is ruled out.
            EXPECT_NE(r.CloseResult, XNET_RESULT_ERROR);
            EXPECT_TRUE(r.OnWorker);
        }
        xnetudpstats s = statsOf(u);
        // With the UDP retired and the pullers joined, nothing adds or removes packets, so the two
        // counts can be compared exactly.
        EXPECT_EQ(s.ReceiveQueued, tuzNetUdpQueued(u));
        tuzNetUdpDestroy(u); // frees what nobody pulled
    }
    EXPECT_TRUE(tuzNetEngineStop(engine));
    EXPECT_TRUE(tuzNetEngineDestroy(engine));
}

TEST(UdpStress, CloseAbortPullsAndRetireRaceIocp) { race(XNET_PORT_IOCP); }
TEST(UdpStress, CloseAbortPullsAndRetireRaceSelect) { race(XNET_PORT_SELECT); }

}  // namespace
