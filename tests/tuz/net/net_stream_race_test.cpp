// ctest-label: concurrency
// Sends from several threads racing close and abort from others: every
// accepted send's release runs exactly once, refused ones never run, the
// budget returns to 0 and the stream retires, on both port backends.
#include <tuz/tcp.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "tuz/net/net_engine_test.h"
#include "tuz/net/net_test_util.h"
#include "tuz/net/stream_test_util.h"

namespace {

// Tally for one round, shared by the sender threads and the release callback, hence atomic. A
// release can run before its sender has counted the send, so the two totals are comparable only
// after the joins and retirement.
struct Counts {
    std::atomic<int> accepted{0};
    std::atomic<int> released{0};
};

void released(ptr context, ptr, size_t) { static_cast<Counts *>(context)->released++; }

class NetStreamRace : public ::testing::TestWithParam<xnetportbackend> {};

TEST_P(NetStreamRace, SendsAgainstCloseAndAbortReleaseOnce)
{
    xnetengine *engine = startEngine(2, GetParam());
    // Static storage keeps the bytes valid however late a by-reference send is released.
    static const uint8_t payload[1024] = {};
    for (int round = 0; round < 20; round++) {
        Listener l;
        Recorder rec;
        xnetstreamevents ev = Recorder::events();
        xnetaddr to = l.address();
        xnetstream *s = tuzNetStreamConnect(engine, &to, (uint32_t)round, nullptr, &ev, &rec);
        ASSERT_NE(s, nullptr);
        int peer = l.acceptOne();
        if (round % 2)
            rec.waitEvent("open"); // half the rounds race the connect itself
        Counts counts;
        // Five is the four senders plus the closing thread; the count must match the threads that
        // arrive, or the round hangs.
        std::latch go(5);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++) {
            threads.emplace_back([&, t] {
                go.arrive_and_wait();
                for (int i = 0; i < 200; i++) {
                    // Offsetting by t staggers the mix: thread 0 sends without a callback at i =
                    // 0, 3, 6, thread 1 at i = 2, 5, 8. Only the other sends carry a release, so
                    // only they are counted.
                    xnetresult r = (i + t) % 3 == 0
                                       ? tuzNetStreamSend(s, payload, sizeof payload)
                                       : tuzNetStreamSendRef(s, payload, sizeof payload, released, &counts);
                    if (r == XNET_RESULT_OK && (i + t) % 3 != 0)
                        counts.accepted++;
                    ASSERT_NE(r, XNET_RESULT_ERROR);
                }
            });
        }
        threads.emplace_back([&] {
            go.arrive_and_wait();
            std::this_thread::yield();
            // Rounds 0, 3, 6 abort twice; the others have an abort close on the heels of a
            // graceful close.
            round % 3 == 0 ? tuzNetStreamAbort(s) : tuzNetStreamClose(s);
            tuzNetStreamAbort(s);
        });
        for (auto &t : threads)
            t.join();
        close(peer);
        rec.waitClosed();
        // Retirement comes before the counter checks because releases may still be arriving after
        // the joins, and they write to this round's stack.
        EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
        EXPECT_EQ(counts.released.load(), counts.accepted.load()) << "round " << round;
        EXPECT_EQ(tuzNetStreamPending(s), 0u);
        // The handle stays usable until destroy, so a late send must be refused, not accepted.
        EXPECT_EQ(tuzNetStreamSend(s, payload, 1), XNET_RESULT_CLOSED);
        tuzNetStreamDestroy(s);
    }
    EXPECT_TRUE(tuzNetEngineDestroy(engine));
}

INSTANTIATE_TEST_SUITE_P(Backends, NetStreamRace, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT),
                         [](const auto &info) { return std::string(backendName(info.param)); });

}  // namespace
