// ctest-label: concurrency
// Close and Abort of a TLS stream from other threads while its worker moves
// data: racing requests agree on one ending and one Close, a close request
// from another thread completes the authenticated close, and the last
// reference dropped on the test thread while the worker delivers Close
// leaves nothing behind.
#include <tuz/tls_stream.h>

#include <latch>
#include <thread>

#include "tuz/tls/stream_data_harness.h"

using namespace stream_data;

namespace {

using TlsStreamThreads = StreamFixture;

// The server keeps sending the pattern while it can (one period of it, 2
// MiB, repeats exactly); the client reads some of it.
void keepSending(EventLog &events, std::atomic<size_t> &sent)
{
    static const std::vector<uint8_t> period = pattern(1 << 21);
    auto fill = [&sent](xtlsstream *s) {
        for (int i = 0; i < 64; i++) {
            size_t at = sent % period.size(), written = 0;
            size_t n = std::min<size_t>(1 << 16, period.size() - at);
            xtlsresult r = tuzTlsStreamSend(s, period.data() + at, n, &written);
            sent += written;
            if (r != XTLS_OK || written < n)
                return;
        }
    };
    events.onOpen = fill;
    events.onWritable = fill;
}

TEST_P(TlsStreamThreads, RacingClosesAndAbortsEndOnce)
{
    std::atomic<size_t> sent{0};
    keepSending(events, sent);
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    constexpr int threads = 8;
    std::latch start(threads);
    std::atomic<int> refused{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < threads; i++) {
        racers.emplace_back([&, i] {
            start.arrive_and_wait();
            bool ok = i % 2 ? tuzTlsStreamAbort(s) : tuzTlsStreamClose(s);
            if (!ok)
                refused++;
        });
    }
    for (auto &t : racers)
        t.join();
    EXPECT_EQ(refused.load(), 0);
    ASSERT_TRUE(events.waitClosed());
    EXPECT_EQ(events.count("close"), 1u);
    EXPECT_EQ(events.result, XNET_RESULT_CANCELLED);
    EXPECT_EQ(events.stateAtClose, XTLS_STREAM_FAILED);
    EXPECT_TRUE(tuzTlsStreamAbort(s));
    EXPECT_TRUE(tuzTlsStreamClose(s));
}

TEST_P(TlsStreamThreads, CloseFromAnotherThreadWhileSending)
{
    std::atomic<size_t> sent{0};
    keepSending(events, sent);
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(client.run("recv 200000"), "recv 200000 ok");
    std::thread closer([s] { EXPECT_TRUE(tuzTlsStreamClose(s)); });
    closer.join();
    // The client takes everything up to our close_notify and answers it.
    EXPECT_EQ(client.run("answer"), "answered");
    ASSERT_TRUE(events.waitClosed());
    EXPECT_EQ(events.result, XNET_RESULT_OK) << events.message;
    EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_CLOSED);
    EXPECT_EQ(events.count("close"), 1u);
}

TEST_P(TlsStreamThreads, LastReferenceDroppedWhileTheWorkerCloses)
{
    std::atomic<size_t> sent{0};
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        if (round)
            restart();
        keepSending(events, sent);
        Client client;
        xtlsstream *s = connected(client);
        ASSERT_NE(s, nullptr);
        std::latch start(2);
        xtlsstream *theirs = tuzTlsStreamRef(s);
        ASSERT_NE(theirs, nullptr);
        std::thread aborter([&] {
            start.arrive_and_wait();
            EXPECT_TRUE(tuzTlsStreamAbort(theirs));
            tuzTlsStreamDestroy(theirs);
        });
        start.arrive_and_wait();
        // Our reference goes while the abort travels to the worker and the
        // other thread drops its own; the stream's own reference carries it
        // to its Close.
        stream = nullptr;
        tuzTlsStreamDestroy(s);
        aborter.join();
        ASSERT_TRUE(events.waitClosed());
        EXPECT_EQ(events.count("close"), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, TlsStreamThreads, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT), paramName);

}  // namespace
