// ctest-label: concurrency
// The three front ends from several threads at once against nginx, and a
// client torn down by its last owner while other threads' calls run.
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "client_front_test.h"

namespace {

using namespace front;

// Puts one client under calls from four threads at once, with a single nginx page as the known
// answer. The threads start together on a latch and count mismatches in an atomic, which the main
// thread reads after joining them. One test mixes the three GET forms and checks the client's
// counters at the end. The other gives each thread its own client reference and lets the creator
// drop its reference amid the blocking calls, with the close future taken beforehand.
constexpr int kThreads = 4;
constexpr int kRounds = 8;

TEST_F(FrontTest, EveryFormFromSeveralThreadsAtOnce)
{
    std::string file = std::string(2000, 'f') + "tail";
    Nginx nginx(file);
    ASSERT_TRUE(nginx.answers());
    std::string url = nginx.url("/file.txt");
    std::string want = curlView(url);
    // Checks the reference itself first, so that a bad curl fetch is not reported as wrong answers
    // from the client.
    ASSERT_EQ(want, file + " 200");

    std::atomic<int> wrong{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; i++) {
                // A fresh record for each call. It is waited on before the iteration ends, so the
                // callback cannot write to a dead one.
                Completion c;
                rimocall *call = tuzHttpClientGet(client, sv(url), nullptr, Completion::proc, &c);
                if (call) {
                    tuzHttpCallDestroy(call);
                    c.wait();
                }
                if (!call || c.body + " " + std::to_string(c.status) != want)
                    wrong++;

                xfuture *f = tuzHttpClientGetAsync(client, sv(url), nullptr);
                if (f && tuzFutureWait(f) == XWAIT_OK && tuzFutureState(f) == XFUTURE_RESOLVED) {
                    if (viewOf(tuzHttpResultRef(static_cast<rimoresult *>(tuzFutureValue(f)))) != want)
                        wrong++;
                } else {
                    wrong++;
                }
                if (f)
                    tuzFutureDestroy(f);

                rimoresult *r = tuzHttpClientGetSync(client, sv(url), nullptr);
                if (!r || viewOf(r) != want)
                    wrong++;
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    rimoclientstats s;
    ASSERT_TRUE(tuzHttpClientStats(client, &s));
    // 4 threads times 8 rounds times 3 forms is 96 requests.
    EXPECT_EQ(s.RequestsStarted, uint64_t(kThreads * kRounds * 3));
    EXPECT_EQ(s.RequestsCompleted, s.RequestsStarted);
}

TEST_F(FrontTest, TheLastOwnerLeavesWhileOtherThreadsSubmit)
{
    Nginx nginx("small");
    ASSERT_TRUE(nginx.answers());
    std::string url = nginx.url("/file.txt");
    std::atomic<int> wrong{0};
    // One more than the threads, because the main thread also arrives: its destroy is released at
    // the same moment as the first submits.
    std::latch start(kThreads + 1);
    std::vector<std::thread> threads;
    std::vector<rimoclient *> owners;
    for (int t = 0; t < kThreads; t++)
        owners.push_back(tuzHttpClientRef(client));
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            rimoclient *mine = owners[size_t(t)];
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; i++) {
                // A refusal once the client drains is an answer too; a
                // result must be the file.
                rimoresult *r = tuzHttpClientGetSync(mine, sv(url), nullptr);
                if (r) {
                    if (viewOf(r) != "small 200")
                        wrong++;
                } else if (tuzGetError() == nullptr || tuzErrorCode(tuzGetError()) != RIMO_CLIENT_ERROR_STATE) {
                    wrong++;
                }
                // Cleared each round, or an old refusal could excuse a later null result that came
                // without an error.
                tuzClearError();
            }
            // Each thread returns the reference made for it above; the client can close only after
            // the last of them.
            tuzHttpClientDestroy(mine);
        });
    xfuture *closed = tuzHttpClientWaitAsync(client);
    start.arrive_and_wait();
    tuzHttpClientDestroy(client); // the creator leaves first
    client = nullptr;
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(tuzFutureWait(closed), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(closed), XFUTURE_RESOLVED);
    tuzFutureDestroy(closed);
}

}  // namespace
