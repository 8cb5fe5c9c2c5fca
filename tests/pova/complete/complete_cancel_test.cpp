// ctest-label: concurrency
// A completion cancelled from another thread while it backs off: the token
// ends the sleep within a slice and the completion reports the context's
// cancellation without another attempt.
#include "pova/client/client_mock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace povatest;

namespace {

struct Latch {
    std::promise<void> backingOff;
};

TEST(CompleteCancel, ATokenTriggeredDuringTheBackOffEndsIt)
{
    MockProvider mock;
    // Far longer than any test may run: only the token can end this pause.
    Client client(mock.url("script-503"), [](pova_client_config &c) { c.uRetryBaseDelayMs = 600000; });
    xcancel *token = tuzCancelCreate();
    ASSERT_NE(token, nullptr);
    Latch latch;
    pova_hooks hooks = {};
    hooks.pOnRetry = [](pova_client *, const pova_diagnostics *, uint32_t, void *data) {
        static_cast<Latch *>(data)->backingOff.set_value();
        return true;
    };
    hooks.pUserData = &latch;
    Chat chat;
    chat->pCancel = token;
    chat->pHooks = &hooks;
    pova_response *response = nullptr;
    pova_error err;
    auto started = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, [&] { return povaClientComplete(client.c, &chat, nullptr, &response, &err); });
    latch.backingOff.get_future().wait();
    ASSERT_TRUE(tuzCancelRequest(token));
    EXPECT_EQ(done.get(), POVA_RESULT_CANCELLED);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(err.eCode, POVA_ERROR_CANCELLED);
    EXPECT_STREQ(err.sMessage, "model operation was cancelled");
    EXPECT_STREQ(err.tDiagnostics.sContextStatus, "cancelled");
    EXPECT_TRUE(err.tDiagnostics.bContextAttached);
    EXPECT_TRUE(mock.head(1).empty());
    tuzCancelDestroy(token);
}

}  // namespace
