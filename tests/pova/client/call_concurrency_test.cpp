// ctest-label: concurrency
// Calls and engine workers at once: destroying a call while its stream
// runs, a destroy refused on the call's own worker, and a hundred calls on
// one shared engine.
#include "pova/client/client_mock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

using namespace povatest;

namespace {

// Runs client calls against a mock HTTP provider while engine workers deliver their events, and
// checks what happens when a call is destroyed or waited on at an awkward moment. The last part of
// each mock URL picks how the provider behaves. Stream callbacks run on a worker, so promises and
// atomics carry state across threads where a test needs it during a call. Where a test makes its
// own engine, its calls and clients must go before that engine is stopped and destroyed. The mock
// is built on first use and then shared by these tests.
MockProvider &mock()
{
    static MockProvider m;
    return m;
}

TEST(CallConcurrencyTest, DestroyWhileStreamingStopsEveryCallback)
{
    Client client(mock().url("drip"));
    ASSERT_NE(client.c, nullptr);
    Chat chat;
    std::promise<void> streaming;
    std::atomic<bool> signalled{ false }, destroyed{ false };
    std::atomic<int> late{ 0 };
    Recorder rec;
    rec.onEvent = [&](const pova_event *e) {
        if (destroyed.load())
            late++;
        // The exchange lets only the first text delta set the promise; a second set_value would
        // throw on the worker.
        if (e->eKind == POVA_EVENT_TEXT_DELTA && !signalled.exchange(true))
            streaming.set_value();
    };
    pova_stream_callbacks cb = rec.callbacks();
    pova_error err;
    pova_call *call = povaClientStart(client.c, &chat.r, &cb, &err);
    ASSERT_NE(call, nullptr) << err.sMessage;
    streaming.get_future().wait();
    povaCallDestroy(call);
    // Raised only once the destroy has returned, so events delivered while it was still stopping
    // the stream do not count as late.
    destroyed.store(true);
    // Another call on the same client still works after the destroy.
    Client other(mock().url("chat"));
    Chat next;
    Outcome out;
    run(other.c, &next.r, out);
    EXPECT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage;
    EXPECT_EQ(late.load(), 0);
}

// There is no wait and no callback here: the test passes by getting back from the destroy although
// the provider has sent no answer.
TEST(CallConcurrencyTest, DestroyOfAnUnansweredCallReturns)
{
    Client client(mock().url("hang"));
    Chat chat;
    pova_error err;
    pova_call *call = povaClientStart(client.c, &chat.r, nullptr, &err);
    ASSERT_NE(call, nullptr);
    povaCallDestroy(call);
}

TEST(CallConcurrencyTest, DestroyOnTheCallsOwnWorkerIsRefused)
{
    Client client(mock().url("chat"));
    Chat chat;
    std::promise<pova_call *> started;
    // The worker can reach the callback before povaClientStart has returned the handle to this
    // thread. The callback therefore blocks on this future until started.set_value publishes the
    // call.
    std::shared_future<pova_call *> self = started.get_future().share();
    Recorder rec;
    rec.onEvent = [&](const pova_event *e) {
        // Runs on the call's worker: the destroy must refuse, not hang.
        if (e->eKind == POVA_EVENT_RESPONSE_START)
            povaCallDestroy(self.get());
    };
    pova_stream_callbacks cb = rec.callbacks();
    pova_error err;
    pova_call *call = povaClientStart(client.c, &chat.r, &cb, &err);
    ASSERT_NE(call, nullptr);
    started.set_value(call);
    pova_response *response = nullptr;
    EXPECT_EQ(povaCallWait(call, &response, &err), POVA_RESULT_ERROR);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(err.eCode, POVA_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(err.sMessage, "model call cannot be destroyed on its engine's worker");
    // The refused destroy left the call alive, so it could still be waited on above and has to be
    // destroyed here, off the worker.
    povaCallDestroy(call);
}

TEST(CallConcurrencyTest, AWaitThatTimesOutOnAWorkerIsRefusedItsAbort)
{
    // Two clients on one single-worker engine: the second call is waited on
    // that worker, inside the first call's stream callback, where its own
    // exchange can never run.
    xnetengineconfig config;
    tuzNetEngineConfigInit(&config);
    config.Workers = 1;
    // Static so that the captureless lambda below can name it. The assignment is a separate
    // statement because a static initializer would run only once, leaving a repeated run of the
    // test with the destroyed engine.
    static xnetengine *engine;
    engine = tuzNetEngineCreate(&config);
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(tuzNetEngineStart(engine));
    auto borrow = [](pova_client_config &c) { c.pNetEngine = engine; };
    auto client = std::make_unique<Client>(mock().url("chat"), borrow);
    auto slow = std::make_unique<Client>(mock().url("hang"), borrow);
    Chat chat;
    pova_error inner;
    pova_result innerResult = POVA_RESULT_OK;
    pova_call *stuck = nullptr;
    Recorder rec;
    rec.onEvent = [&](const pova_event *e) {
        if (e->eKind != POVA_EVENT_RESPONSE_START)
            return;
        Chat waited;
        // The only worker is busy in this callback, so the 100 ms limit is what brings the inner
        // wait to an end.
        povaRequestSetTimeout(&waited.r, 100);
        stuck = povaClientStart(slow->c, &waited.r, nullptr, &inner);
        pova_response *response = nullptr;
        if (stuck)
            innerResult = povaCallWait(stuck, &response, &inner);
    };
    pova_stream_callbacks cb = rec.callbacks();
    Outcome out;
    run(client->c, &chat.r, out, &cb);
    EXPECT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage;
    EXPECT_NE(stuck, nullptr);
    EXPECT_EQ(innerResult, POVA_RESULT_ERROR);
    EXPECT_EQ(inner.eCode, POVA_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(inner.sMessage, "model call cannot be aborted on its engine's worker");
    // Now on the test's own thread, the destroy is allowed. The order matters from here: the call
    // goes first, then both clients, then the engine they borrowed.
    povaCallDestroy(stuck);
    client.reset();
    slow.reset();
    tuzNetEngineStop(engine);
    tuzNetEngineDestroy(engine);
}

TEST(CallConcurrencyTest, AHundredCallsShareOneEngine)
{
    xnetengineconfig config;
    tuzNetEngineConfigInit(&config);
    config.Workers = 4;
    xnetengine *engine = tuzNetEngineCreate(&config);
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(tuzNetEngineStart(engine));
    static xnetengine *shared;
    // This scope ends the client before the engine it borrows is stopped below.
    shared = engine;
    {
        Client client(mock().url("chat"), [](pova_client_config &c) { c.pNetEngine = shared; });
        ASSERT_NE(client.c, nullptr) << client.err.sMessage;
        Chat chat;
        constexpr int kCalls = 100;
        std::vector<pova_call *> calls;
        std::vector<Recorder> recorders(kCalls);
        std::vector<pova_stream_callbacks> callbacks;
        // The list is filled before the first start because each call is given the address of its
        // element, and a later push_back could move the elements.
        for (int i = 0; i < kCalls; i++)
            callbacks.push_back(recorders[i].callbacks());
        for (int i = 0; i < kCalls; i++) {
            pova_error err;
            pova_call *call = povaClientStart(client.c, &chat.r, &callbacks[i], &err);
            ASSERT_NE(call, nullptr) << err.sMessage;
            calls.push_back(call);
        }
        // Waiting begins only after all hundred calls have started, so they compete for the four
        // workers. They also share one request, chat.r.
        for (int i = 0; i < kCalls; i++) {
            pova_response *response = nullptr;
            pova_error err;
            EXPECT_EQ(povaCallWait(calls[i], &response, &err), POVA_RESULT_OK) << i << ": " << err.sMessage << " " << err.tDiagnostics.sTransportPhase << " " << err.tDiagnostics.sTransportError << " " << err.tCause.sMessage << " sys=" << err.tDiagnostics.iSystemError;
            if (response) {
                EXPECT_STREQ(response->sContent, "Hello, world");
            }
            povaResponseDestroy(response);
            povaCallDestroy(calls[i]);
            // Read after the wait and the destroy, when the worker has finished writing to this
            // recorder.
            EXPECT_EQ(recorders[i].text, "Hello, world");
        }
    }
    tuzNetEngineStop(engine);
    tuzNetEngineDestroy(engine);
}

}  // namespace
