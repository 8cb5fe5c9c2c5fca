// ctest-label: concurrency
// The client object shared by threads: creation and destruction on several
// threads at once, owners taken and dropped while the client drains, and
// waiters cancelled while the client closes.
#include <tuz/future.h>
#include <tuz/http_client.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "client/client_object_internal.h"
#include "tuz/net/net_engine_test.h"

namespace {

// Puts the client object under contention: four threads are released together to create clients,
// juggle owners and cancel waiters while a client closes. Thread bodies count failures in atomics
// where they check results, and the main thread judges the outcome after the joins. The clients
// share one config and one verifier, which the threads only read.
constexpr int kThreads = 4;

class ClientThreadsTest : public NetTest {
protected:
    xnetengine *engine = nullptr;
    xtlsverifier *verifier = nullptr;
    rimoclientconfig config{};
    void SetUp() override
    {
        NetTest::SetUp();
        engine = startEngine(2);
        // One verifier for every client keeps the system store out of the
        // loops.
        xx509store *store = tuzX509StoreSystem();
        xtlsverifierconfig vc;
        ASSERT_TRUE(tuzTlsVerifierConfigInit(&vc));
        vc.Store = store;
        verifier = tuzTlsVerifierCreate(&vc);
        tuzX509StoreFree(store);
        ASSERT_NE(verifier, nullptr);
        ASSERT_TRUE(tuzHttpClientConfigInit(&config));
        config.TlsVerifier = verifier;
    }
    void TearDown() override
    {
        tuzTlsVerifierRelease(verifier);
        EXPECT_TRUE(tuzNetEngineDestroy(engine)) << tuzErrorMessage(tuzGetError());
        NetTest::TearDown();
    }
    // Runs body(t) once on each thread, with t from 0 to kThreads - 1, and returns when all have
    // finished, so callers may capture their locals by reference.
    template <typename F> void onThreads(F body)
    {
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                // Holds each thread until all four have arrived; otherwise the first could be done
                // before the last had started.
                start.arrive_and_wait();
                body(t);
            });
        for (auto &thread : threads)
            thread.join();
    }
};

TEST_F(ClientThreadsTest, ClientsAreCreatedAndDestroyedOnSeveralThreads)
{
    std::atomic<int> failures{0};
    onThreads([&](int) {
        for (int i = 0; i < 20; i++) {
            rimoclient *c = tuzHttpClientCreate(engine, &config);
            if (!c) {
                failures++;
                continue;
            }
            // Taken before the destroy, since c is off limits afterwards. Dropping the sole owner
            // drains the client, which is what resolves the future.
            xfuture *closed = tuzHttpClientWaitAsync(c);
            tuzHttpClientDestroy(c);
            if (!closed || tuzFutureWait(closed) != XWAIT_OK || tuzFutureState(closed) != XFUTURE_RESOLVED)
                failures++;
            tuzFutureDestroy(closed);
        }
    });
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(ClientThreadsTest, OwnersComeAndGoWhileTheClientDrains)
{
    rimoclient *c = tuzHttpClientCreate(engine, &config);
    ASSERT_NE(c, nullptr);
    std::atomic<int> unresolved{0};
    onThreads([&](int t) {
        for (int i = 0; i < 200; i++) {
            // The main thread keeps its own owner until the end, so these short-lived ones never
            // bring the client down.
            if (rimoclient *owner = tuzHttpClientRef(c))
                tuzHttpClientDestroy(owner);
            if (t == 0)
                continue;
            // Waiters of one thread pile up until thread 0 drains.
            xfuture *f = tuzHttpClientWaitAsync(c);
            if (!f) {
                unresolved++;
                continue;
            }
            if (i % 2)
                tuzFutureCancel(f);
            // At i = 0 nothing is cancelled, so threads 1 to 3 block here until thread 0 has
            // finished its loop and drained. Without that drain the joins would hang.
            tuzFutureWait(f); // a cancelled future answers its own result
            xfuturestate s = tuzFutureState(f);
            // An odd round may end either way, as the cancel can come after the close; an even
            // round has to resolve.
            if (s != XFUTURE_RESOLVED && !(i % 2 && s == XFUTURE_CANCELLED))
                unresolved++;
            tuzFutureDestroy(f);
        }
        if (t == 0)
            tuzHttpClientDrain(c);
    });
    EXPECT_EQ(unresolved.load(), 0);
    EXPECT_EQ(tuzHttpClientState(c), RIMO_CLIENT_CLOSED);
    tuzHttpClientDestroy(c);
}

TEST_F(ClientThreadsTest, WaitersCancelledWhileTheLastCallLeaves)
{
    for (int round = 0; round < 20; round++) {
        rimoclient *c = tuzHttpClientCreate(engine, &config);
        ASSERT_NE(c, nullptr);
        tuz::rimo::ClientLink link{};
        ASSERT_TRUE(tuz::rimo::clientLinkCall(c, &link));
        // Drain answers true while the linked call still keeps the client from closing, so the
        // waiters below start out pending.
        ASSERT_TRUE(tuzHttpClientDrain(c));
        std::vector<xfuture *> waiters;
        for (int i = 0; i < 16; i++)
            waiters.push_back(tuzHttpClientWaitAsync(c));
        onThreads([&](int t) {
            if (t == 0) {
                tuz::rimo::clientUnlinkCall(c, &link);
                return;
            }
            // The three cancelling threads split the waiters with a stride of 3: thread 1 takes 1,
            // 4, 7, 10 and 13, thread 2 starts at 2 and thread 3 at 3. No waiter is cancelled
            // twice, and waiter 0 is left to the close.
            for (size_t i = size_t(t); i < waiters.size(); i += kThreads - 1)
                tuzFutureCancel(waiters[i]);
        });
        EXPECT_EQ(tuzHttpClientState(c), RIMO_CLIENT_CLOSED);
        for (xfuture *f : waiters) {
            xfuturestate s = tuzFutureState(f);
            // The race decides between the two results; a waiter still pending would mean that the
            // close had missed it.
            EXPECT_TRUE(s == XFUTURE_RESOLVED || s == XFUTURE_CANCELLED) << s;
            tuzFutureDestroy(f);
        }
        tuzHttpClientDestroy(c);
    }
}

} // namespace
