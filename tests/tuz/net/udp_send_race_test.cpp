// ctest-label: concurrency
// Senders on foreign threads racing a graceful close or an abort of one
// UDP: a close sends every accepted datagram, an abort releases every
// accepted payload exactly once, the budgets return to 0 and Close comes
// once. NUVO_UDP_SEND_RACE_ROUNDS raises the round count.
#include <tuz/udp.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "net_peer.h"
#include "udp_test_util.h"

namespace {

// Repeats two races for a number of rounds, 20 unless the environment variable says otherwise, and
// compares what callers were told with what the UDP counted. One race pits three sender threads
// against a close or an abort; the other pits a future's cancel against an arriving datagram.
// Latches release the competing threads together, and the totals are compared after the threads
// are joined and the object has come to rest, because individual outcomes vary from run to run.
int rounds()
{
    const char *v = getenv("NUVO_UDP_SEND_RACE_ROUNDS");
    return v ? atoi(v) : 20;
}

// Counts releases from whichever thread runs them, hence the atomic. The payload is static memory,
// so a release has nothing to free.
struct Tally {
    std::atomic<uint64_t> Released{0};
    static void proc(ptr context, ptr, size_t) { static_cast<Tally *>(context)->Released++; }
};

void race(xnetportbackend backend, bool abort)
{
    xnetengine *engine = startEngine(2, backend);
    ASSERT_NE(engine, nullptr);
    // A bound socket as the peer, so the datagrams have a receiver and the sends are not answered
    // with port-unreachable errors.
    KernelSender sink;
    xnetaddr peer = loopback(4, sink.port());
    for (int round = 0; round < rounds(); round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        UdpRecorder r;
        xnetudpevents e = UdpRecorder::events(false);
        // The small limits make AGAIN a normal answer here, so senders also race against a full
        // queue.
        xnetudpconfig c = udpConfig([](auto &k) {
            k.SendPacketLimit = 64;
            k.SendConcurrency = 4;
        });
        xnetudp *u = tuzNetUdpConnect(engine, &peer, (uint32_t)round, &c, &e, &r);
        ASSERT_NE(u, nullptr);
        Tally tally;
        std::atomic<uint64_t> accepted{0}, acceptedRefs{0};
        // Three senders and this thread make the four arrivals that open the latch.
        std::latch start(4);
        std::vector<std::thread> senders;
        static const char payload[32] = {};
        for (int t = 0; t < 3; t++)
            senders.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < 400; i++) {
                    // Odd turns send by reference with a release procedure and even turns send a
                    // copy, so i & 1 also serves as the count for acceptedRefs below. A refused
                    // turn is not repeated.
                    xnetresult res = (i & 1) ? tuzNetUdpSendRef(u, payload, sizeof payload, Tally::proc, &tally)
                                             : tuzNetUdpSend(u, payload, sizeof payload);
                    if (res == XNET_RESULT_OK) {
                        accepted++;
                        acceptedRefs += i & 1;
                    }
                    else if (res == XNET_RESULT_CLOSED)
                        break;
                    else
                        ASSERT_EQ(res, XNET_RESULT_AGAIN);
                }
            });
        start.arrive_and_wait();
        std::this_thread::yield();
        EXPECT_TRUE(abort ? tuzNetUdpAbort(u) : tuzNetUdpClose(u));
        for (auto &t : senders)
            t.join();
        // Has to come before the round ends: accepted references point at this round's tally, and
        // the recorder receives the Close event.
        ASSERT_TRUE(r.waitClosed());
        xnetudpstats s = statsOf(u);
        EXPECT_EQ(s.QueuedPackets, 0u);
        EXPECT_EQ(s.QueuedBytes, 0u);
        EXPECT_EQ(r.Closes, 1);
        if (!abort) {
            // Holds for the graceful close alone; an abort may discard accepted datagrams, so
            // there the count is just an upper limit.
            EXPECT_EQ(s.SentPackets, accepted.load());
        }
        EXPECT_LE(s.SentPackets, accepted.load());
        // Exact equality checks both sides: an accepted reference is released once, and a refused
        // one is not released at all.
        EXPECT_EQ(tally.Released.load(), acceptedRefs.load());
        tuzNetUdpDestroy(u);
    }
    EXPECT_TRUE(tuzNetEngineStop(engine));
    EXPECT_TRUE(tuzNetEngineDestroy(engine));
}

// A receive future cancelled while its datagram arrives either settles
// with the packet or is cancelled and the packet stays queued: never both,
// never lost.
void cancelRace(xnetportbackend backend)
{
    // A single worker, so that the empty job run on it below comes after the work queued there
    // before.
    xnetengine *engine = startEngine(1, backend);
    ASSERT_NE(engine, nullptr);
    UdpRecorder r;
    xnetudpevents e = UdpRecorder::events(false);
    xnetaddr at = loopback();
    xnetudp *u = tuzNetUdpBind(engine, &at, 0, nullptr, &e, &r);
    ASSERT_NE(u, nullptr);
    ASSERT_TRUE(r.waitFor([&] { return r.Opens == 1; }));
    KernelSender ks;
    // A datagram ends up in one of these two counts: resolved if the future took it, pulled if it
    // stayed in the queue.
    uint64_t resolved = 0, pulled = 0;
    for (int i = 0; i < rounds() * 10; i++) {
        xfuture *f = tuzNetUdpReceiveAsync(u);
        ASSERT_NE(f, nullptr);
        std::latch go(2);
        std::thread canceller([&] {
            go.arrive_and_wait();
            tuzFutureCancel(f);
        });
        go.arrive_and_wait();
        // Sends from this thread just as the other one cancels, with the latch bringing both to
        // this point together.
        ks.send(localPort(u), 4);
        canceller.join();
        ASSERT_EQ(tuzFutureWaitFor(f, 10000), XWAIT_OK);
        xfuturestate st = tuzFutureState(f);
        ASSERT_TRUE(st == XFUTURE_RESOLVED || st == XFUTURE_CANCELLED);
        resolved += st == XFUTURE_RESOLVED;
        tuzFutureRelease(f);
        // A cancelled future settles without waiting for the datagram, so this waits until the UDP
        // has counted it. Round i needs i + 1 in total.
        ASSERT_TRUE(receivedAtLeast(u, (uint64_t)i + 1));
        // An empty job on the worker lets a delivery still in progress finish before the queue is
        // read.
        runOn(engine, 0, [](xnetworker *) {});
        // Empties the queue, so the next round's future starts with no packet waiting and has to
        // race again.
        while (xnetudppacket *p = tuzNetUdpReceive(u)) {
            pulled++;
            tuzNetUdpPacketDestroy(p);
        }
    }
    // With the default 20 rounds there are 200 datagrams; a lost one makes the sum smaller and one
    // delivered twice makes it larger.
    EXPECT_EQ(resolved + pulled, (uint64_t)rounds() * 10);
    EXPECT_EQ(statsOf(u).ReceiveWaiters, 0u);
    EXPECT_TRUE(tuzNetUdpClose(u));
    ASSERT_TRUE(r.waitClosed());
    tuzNetUdpDestroy(u);
    EXPECT_TRUE(tuzNetEngineStop(engine));
    EXPECT_TRUE(tuzNetEngineDestroy(engine));
}

TEST(UdpSendRace, CancelWhileADatagramArrivesIocp) { cancelRace(XNET_PORT_IOCP); }
TEST(UdpSendRace, CancelWhileADatagramArrivesSelect) { cancelRace(XNET_PORT_SELECT); }

TEST(UdpSendRace, CloseSendsEveryAcceptedDatagramIocp) { race(XNET_PORT_IOCP, false); }
TEST(UdpSendRace, CloseSendsEveryAcceptedDatagramSelect) { race(XNET_PORT_SELECT, false); }
TEST(UdpSendRace, AbortReleasesEachPayloadOnceIocp) { race(XNET_PORT_IOCP, true); }
TEST(UdpSendRace, AbortReleasesEachPayloadOnceSelect) { race(XNET_PORT_SELECT, true); }

} // namespace
