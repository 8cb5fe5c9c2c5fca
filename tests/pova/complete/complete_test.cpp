// Blocking completions with retries against the mock provider: which
// failures are retried and how often, the back-off measured from the mock's
// own arrival times, the retry hint and its caps, the pOnRetry veto, and the
// context checks that end a completion before or between attempts.
#include "complete_internal.h"
#include "pova/client/client_mock.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace povatest;

namespace {

// Runs blocking completions against a mock provider and checks both the client's report and the
// requests the mock recorded. Each test points a Client at a scenario, passes a Chat through
// complete into an Outcome, then reads the result, error and diagnostics. The attempts reported by
// the client are compared with requestsSeen, and expectPause derives the back-off from the mock's
// recorded times. A test that loops over cases starts a new mock for each, so request numbers
// begin at 0 again.
void complete(pova_client *client, const pova_request *request, Outcome &out,
              const pova_stream_callbacks *callbacks = nullptr)
{
    out.result = povaClientComplete(client, request, callbacks, &out.response, &out.err);
}

// Attempts as the mock saw them.
int requestsSeen(const MockProvider &mock)
{
    int n = 0;
    // Requests are numbered from 0, and a missing record reads as an empty string, so the first
    // empty head ends the count.
    while (!mock.head(n).empty())
        n++;
    return n;
}

// How long the client waited between answer n and request n + 1, in ms.
double pauseAfter(const MockProvider &mock, int n)
{
    // Each record holds arrival and answer time in seconds. If request n + 1 never came, next
    // stays 0 and the result is minus the answer time, which fails the lower bound in expectPause.
    double arrival = 0, answered = 0, next = 0, unused = 0;
    std::istringstream(mock.recorded(n, "time")) >> arrival >> answered;
    std::istringstream(mock.recorded(n + 1, "time")) >> next >> unused;
    return (next - answered) * 1000.0;
}

// The pause is at least the delay; what lies above it is the client's own
// turnaround (one loopback exchange), far below the step between delays.
void expectPause(const MockProvider &mock, int n, double delayMs)
{
    double pause = pauseAfter(mock, n);
    EXPECT_GE(pause, delayMs) << "after answer " << n;
    // The 200 ms of slack is less than the step from 250 to 500, so a pause of the wrong doubling
    // cannot pass: for 250 the accepted range ends below 450.
    EXPECT_LT(pause, delayMs + 200) << "after answer " << n;
}

// Keeps tests that count attempts quick: without a hint the pauses are 1 ms and then 2 ms.
void fastRetries(pova_client_config &c) { c.uRetryBaseDelayMs = 1; }

TEST(RetryDelay, FollowsTheHintTheDoublingAndTheCaps)
{
    // Without a hint the delay is base * 2^(attempt - 1), so attempt 8 gives 250 * 128 = 32000
    // before the cap. A max of 0 means no configured cap. Then 0x80000000 at attempt 3 would be
    // 2^33 and saturates at 0xFFFFFFFF, while a hint is still held to 30000.
    struct Case {
        uint32_t hint, base, max, attempt, expected;
    } cases[] = {
        {0, 250, 30000, 1, 250},
        {0, 250, 30000, 2, 500},
        {0, 250, 30000, 3, 1000},
        {0, 250, 30000, 8, 30000},     // 32,000 capped
        {0, 250, 300, 3, 300},         // the doubling stops at the cap
        {2000, 250, 30000, 1, 2000},   // the hint wins over the doubling
        {100, 250, 30000, 2, 500},     // and loses to it
        {2000, 250, 1000, 1, 1000},    // a configured cap holds the hint too
        {0, 250, 0, 8, 32000},         // no cap: only the 32-bit limit
        {0, 0x80000000u, 0, 3, 0xFFFFFFFFu},
        {4000000000u, 250, 0, 1, 30000},     // a hostile hint without a cap
        {4000000000u, 250, 60000, 1, 60000}, // the configured cap allows more
        {0, 0, 30000, 5, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pova::retryDelayMs(c.hint, c.base, c.max, c.attempt), c.expected)
            << c.hint << " " << c.base << " " << c.max << " " << c.attempt;
}

TEST(Complete, ReturnsTheFirstSuccessWithOneAttempt)
{
    MockProvider mock;
    Client client(mock.url("chat"));
    Chat chat;
    Recorder recorder;
    pova_stream_callbacks callbacks = recorder.callbacks();
    Outcome out;
    complete(client.c, &chat, out, &callbacks);
    ASSERT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage;
    EXPECT_STREQ(out.response->sContent, "Hello, world");
    EXPECT_EQ(out.response->tStats.uAttempts, 1u);
    EXPECT_EQ(out.err.eCode, POVA_ERROR_NONE);
    EXPECT_EQ(recorder.text, "Hello, world");
    EXPECT_EQ(requestsSeen(mock), 1);
}

TEST(Complete, BacksOffTwiceAndReportsExhaustion)
{
    MockProvider mock;
    Client client(mock.url("script-503"));
    Chat chat;
    Outcome out;
    complete(client.c, &chat, out);
    EXPECT_EQ(out.result, POVA_RESULT_ERROR);
    EXPECT_EQ(out.err.eCode, POVA_ERROR_UPSTREAM);
    EXPECT_EQ(out.err.iHttpStatus, 503);
    EXPECT_EQ(out.response, nullptr);
    EXPECT_EQ(out.diag().uAttemptCount, 3u);
    EXPECT_EQ(out.diag().uMaxAttempts, 3u);
    EXPECT_TRUE(out.diag().bRetryExhausted);
    // A 503 is retryable in itself, but the final report says what the caller may still expect,
    // and no attempt is left.
    EXPECT_FALSE(out.diag().bRetryable);
    ASSERT_EQ(requestsSeen(mock), 3);
    // The client keeps its default delays here, so the pauses are 250 and then 250 * 2 = 500 ms.
    expectPause(mock, 0, 250);
    expectPause(mock, 1, 500);
}

TEST(Complete, WaitsAsLongAsTheRetryHintWithinTheCap)
{
    // The doubling alone would pause 250 ms after the first answer, so both expected pauses can
    // only come from the hint: 2000 ms in full, or cut to 1000 by the smaller cap.
    struct Case {
        uint32_t maxDelayMs;
        double pauseMs;
    } cases[] = {{30000, 2000}, {1000, 1000}};
    for (const Case &c : cases) {
        MockProvider mock;
        // The adjust parameter is a plain function pointer, so the lambda cannot capture; a static
        // local is readable without capture. It has to be assigned before the Client is built,
        // since the constructor calls the lambda.
        static uint32_t maxDelay;
        maxDelay = c.maxDelayMs;
        Client client(mock.url("script-429r2-chat"), [](pova_client_config &config) {
            config.uRetryMaxDelayMs = maxDelay;
        });
        Chat chat;
        Outcome out;
        complete(client.c, &chat, out);
        ASSERT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage;
        EXPECT_EQ(out.response->tStats.uAttempts, 2u);
        EXPECT_EQ(out.response->tDiagnostics.uAttemptCount, 2u);
        ASSERT_EQ(requestsSeen(mock), 2);
        expectPause(mock, 0, c.pauseMs);
    }
}

TEST(Complete, RetriesWhatTheLibraryOrTheDialectDeemsTransient)
{
    // The attempts field counts requests, the first one included. Only a failure that used up all
    // three attempts is exhausted; an error that is not retried ends after one request with the
    // flag clear.
    struct Case {
        const char *scenario;
        pova_provider provider;
        int attempts;
        pova_error_code code;
        bool exhausted;
    } cases[] = {
        // The Messages dialect retries its overloaded_error; chat completions
        // know no such type and 529 is not a transient status of their own.
        {"script-overloaded-messages_stream.sse", POVA_PROVIDER_ANTHROPIC, 2, POVA_ERROR_NONE, false},
        {"script-overloaded", POVA_PROVIDER_ANTHROPIC, 3, POVA_ERROR_UPSTREAM, true},
        {"script-overloaded-chat", POVA_PROVIDER_OPENAI_COMPAT, 1, POVA_ERROR_UPSTREAM, false},
        {"script-502-504-chat", POVA_PROVIDER_OPENAI_COMPAT, 3, POVA_ERROR_NONE, false},
        {"script-400-chat", POVA_PROVIDER_OPENAI_COMPAT, 1, POVA_ERROR_UPSTREAM, false},
        {"script-401-chat", POVA_PROVIDER_OPENAI_COMPAT, 1, POVA_ERROR_AUTH, false},
        {"script-404-chat", POVA_PROVIDER_OPENAI_COMPAT, 1, POVA_ERROR_MODEL_NOT_FOUND, false},
    };
    for (const Case &c : cases) {
        MockProvider mock;
        static pova_provider provider;
        provider = c.provider;
        Client client(mock.url(c.scenario), [](pova_client_config &config) {
            fastRetries(config);
            config.eProvider = provider;
        });
        Chat chat;
        Outcome out;
        complete(client.c, &chat, out);
        EXPECT_EQ(out.result, c.code == POVA_ERROR_NONE ? POVA_RESULT_OK : POVA_RESULT_ERROR) << c.scenario;
        EXPECT_EQ(out.err.eCode, c.code) << c.scenario << ": " << out.err.sMessage;
        EXPECT_EQ(requestsSeen(mock), c.attempts) << c.scenario;
        EXPECT_EQ(out.diag().bRetryExhausted, c.exhausted) << c.scenario;
        EXPECT_FALSE(out.diag().bRetryable) << c.scenario;
        // Failed cases leave the response null, so the attempt count is checked on it only after a
        // success.
        if (out.response) {
            EXPECT_EQ(out.response->tStats.uAttempts, uint32_t(c.attempts)) << c.scenario;
        }
    }
}

TEST(Complete, TheAttemptLimitBoundsRetries)
{
    MockProvider mock;
    Client client(mock.url("script-503"), [](pova_client_config &c) {
        fastRetries(c);
        // The limit includes the first attempt, so 1 means no retry at all. The 503 would have
        // been retried, so the completion still counts as exhausted, unlike an error that is never
        // retried.
        c.uMaxAttempts = 1;
    });
    Chat chat;
    Outcome out;
    complete(client.c, &chat, out);
    EXPECT_EQ(out.result, POVA_RESULT_ERROR);
    EXPECT_EQ(requestsSeen(mock), 1);
    EXPECT_TRUE(out.diag().bRetryExhausted);
    EXPECT_FALSE(out.diag().bRetryable);
}

TEST(Complete, NeverRepeatsAnAttemptThatDeliveredModelData)
{
    struct Case {
        const char *scenario;
        pova_provider provider;
        // Text the recorder must hold at the end. It is empty in the second case although model
        // data was delivered, so delivery cannot be judged by text alone.
        const char *text;
    } cases[] = {
        // Text, then the connection drops.
        {"script-midclose-chat", POVA_PROVIDER_OPENAI_COMPAT, "partial"},
        // An overloaded_error event after message_start: the dialect would
        // retry the type, but the stream already reached the caller.
        {"script-messages_error_event.sse-messages_stream.sse", POVA_PROVIDER_ANTHROPIC, ""},
    };
    for (const Case &c : cases) {
        MockProvider mock;
        static pova_provider provider;
        provider = c.provider;
        Client client(mock.url(c.scenario), [](pova_client_config &config) {
            fastRetries(config);
            config.eProvider = provider;
        });
        Chat chat;
        Recorder recorder;
        pova_stream_callbacks callbacks = recorder.callbacks();
        Outcome out;
        complete(client.c, &chat, out, &callbacks);
        EXPECT_EQ(out.result, POVA_RESULT_ERROR) << c.scenario;
        EXPECT_EQ(recorder.text, c.text) << c.scenario;
        EXPECT_TRUE(out.diag().bModelDataDelivered) << c.scenario;
        EXPECT_FALSE(out.diag().bRetryable) << c.scenario;
        // Attempts were left; the delivered data ended the completion, not the limit, so this is
        // not exhaustion.
        EXPECT_FALSE(out.diag().bRetryExhausted) << c.scenario;
        // A repeat would have sent the caller the start of the stream a second time.
        EXPECT_EQ(requestsSeen(mock), 1) << c.scenario;
    }
}

// Filled by onRetry through the hooks' user data. The vectors grow together, so equal indexes
// belong to the same hook call, and allow is the answer given to each call.
struct RetryLog {
    bool allow = true;
    std::vector<uint32_t> next;
    std::vector<uint32_t> attemptSeen;
    std::vector<int32_t> statusSeen;
};

bool onRetry(pova_client *, const pova_diagnostics *d, uint32_t nextAttempt, void *data)
{
    auto *log = static_cast<RetryLog *>(data);
    // The hook runs between attempts: after attempt 1 fails it gets nextAttempt 2, while the
    // diagnostics still count 1.
    log->next.push_back(nextAttempt);
    log->attemptSeen.push_back(d->uAttemptCount);
    log->statusSeen.push_back(d->iTransportStatus);
    return log->allow;
}

TEST(Complete, TheRetryHookSeesEachAttemptAndMayVeto)
{
    // When allowed, the 503 and the 500 each lead to one hook call and the third attempt succeeds.
    // A veto ends the completion at the first 503 with that error, after one hook call and one
    // request.
    for (bool allow : {true, false}) {
        MockProvider mock;
        Client client(mock.url("script-503-500-chat"), fastRetries);
        RetryLog log;
        log.allow = allow;
        pova_hooks hooks = {};
        hooks.pOnRetry = onRetry;
        hooks.pUserData = &log;
        povaClientSetHooks(client.c, &hooks);
        Chat chat;
        Outcome out;
        complete(client.c, &chat, out);
        if (allow) {
            ASSERT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage;
            EXPECT_EQ(log.next, (std::vector<uint32_t>{2, 3}));
            EXPECT_EQ(log.attemptSeen, (std::vector<uint32_t>{1, 2}));
        } else {
            EXPECT_EQ(out.result, POVA_RESULT_ERROR);
            EXPECT_EQ(out.err.iHttpStatus, 503);
            EXPECT_FALSE(out.diag().bRetryable);
            // The veto stopped the retries with attempts still left, so the limit was not the
            // cause.
            EXPECT_FALSE(out.diag().bRetryExhausted);
            EXPECT_EQ(log.next, (std::vector<uint32_t>{2}));
            EXPECT_EQ(requestsSeen(mock), 1);
        }
    }
}

TEST(Complete, AStartFailureIsNotRetried)
{
    MockProvider mock;
    Client client(mock.url("chat"), fastRetries);
    pova_hooks hooks = {};
    // Returning false rejects the request before anything is sent, which is why the mock sees no
    // request at all.
    hooks.pOnRequest = [](pova_client *, pova_request *, void *) { return false; };
    Chat chat;
    chat->pHooks = &hooks;
    Outcome out;
    complete(client.c, &chat, out);
    EXPECT_EQ(out.result, POVA_RESULT_ERROR);
    EXPECT_EQ(out.err.eCode, POVA_ERROR_HOOK);
    EXPECT_STREQ(out.err.sMessage, "request rejected by the pOnRequest hook");
    EXPECT_EQ(requestsSeen(mock), 0);
}

TEST(Complete, RefusesMissingArguments)
{
    MockProvider mock;
    Client client(mock.url("chat"));
    Chat chat;
    // A deliberately wrong non-null value that is never dereferenced. It shows that the call
    // resets the output to null even when it refuses the other arguments.
    pova_response *response = reinterpret_cast<pova_response *>(&chat);
    pova_error err;
    EXPECT_EQ(povaClientComplete(client.c, &chat, nullptr, nullptr, &err), POVA_RESULT_ERROR);
    EXPECT_EQ(err.eCode, POVA_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(err.sMessage, "client, request, and response output are required");
    EXPECT_EQ(povaClientComplete(nullptr, &chat, nullptr, &response, &err), POVA_RESULT_ERROR);
    EXPECT_EQ(response, nullptr);
    // The error record is optional, also on the path that would fill it.
    EXPECT_EQ(povaClientComplete(client.c, nullptr, nullptr, &response, nullptr), POVA_RESULT_ERROR);
    EXPECT_EQ(requestsSeen(mock), 0);
}

TEST(Complete, AnEndedContextStopsBeforeAnyAttempt)
{
    xcancel *token = tuzCancelCreate();
    ASSERT_NE(token, nullptr);
    ASSERT_TRUE(tuzCancelRequest(token));
    struct Case {
        xcancel *cancel;
        // A deadline of 0 has already passed, while POVA_DEADLINE_NEVER leaves only the token to
        // end the operation. The last case has both ended, and the cancellation is the one
        // reported.
        uint64_t deadline;
        pova_result result;
        pova_error_code code;
        const char *message;
        const char *status;
    } cases[] = {
        {token, POVA_DEADLINE_NEVER, POVA_RESULT_CANCELLED, POVA_ERROR_CANCELLED, "model operation was cancelled",
         "cancelled"},
        {nullptr, 0, POVA_RESULT_TIMEOUT, POVA_ERROR_TIMEOUT, "model operation deadline was exceeded",
         "deadline_exceeded"},
        {token, 0, POVA_RESULT_CANCELLED, POVA_ERROR_CANCELLED, "model operation was cancelled", "cancelled"},
    };
    for (const Case &c : cases) {
        MockProvider mock;
        Client client(mock.url("chat"));
        Chat chat;
        chat->pCancel = c.cancel;
        chat->uDeadline = c.deadline;
        Outcome out;
        complete(client.c, &chat, out);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.err.eCode, c.code);
        EXPECT_STREQ(out.err.sMessage, c.message);
        EXPECT_TRUE(out.diag().bContextAttached);
        EXPECT_STREQ(out.diag().sContextStatus, c.status);
        EXPECT_STREQ(out.diag().sTransportError, c.status);
        EXPECT_STREQ(out.diag().sTransportPhase, "prepare");
        pova_response *response = nullptr;
        // Repeats the call without an error record: the result code must not depend on one being
        // there.
        EXPECT_EQ(povaClientComplete(client.c, &chat, nullptr, &response, nullptr), c.result);  // no error record
        EXPECT_EQ(requestsSeen(mock), 0);
    }
    // One token serves the requests of all cases, so it is destroyed only after the loop, when no
    // request refers to it any more.
    tuzCancelDestroy(token);
}

TEST(Complete, TheRequestDeadlineEndsTheBackOffAndTheAttempts)
{
    struct Case {
        const char *scenario;
        // With 60000 the 300 ms timeout falls within the first back-off. With 1 a wrongly repeated
        // attempt would start almost at once and show up as a second request.
        uint32_t baseDelayMs;
        const char *message;
    } cases[] = {
        // A back-off longer than the deadline: the sleep ends at the
        // deadline and the check before the next attempt reports it.
        {"script-503", 60000, "model operation deadline was exceeded"},
        // The deadline passes inside an attempt: the context exit keeps
        // that attempt's error.
        {"hang", 1, "model request timed out"},
    };
    for (const Case &c : cases) {
        MockProvider mock;
        static uint32_t baseDelay;
        baseDelay = c.baseDelayMs;
        Client client(mock.url(c.scenario), [](pova_client_config &config) { config.uRetryBaseDelayMs = baseDelay; });
        Chat chat;
        // The timeout in milliseconds covers the whole completion, pauses included, and is what
        // gives the diagnostics a non-zero context deadline below.
        chat->iTimeout = 300;
        Outcome out;
        complete(client.c, &chat, out);
        EXPECT_EQ(out.result, POVA_RESULT_TIMEOUT) << c.scenario;
        EXPECT_EQ(out.err.eCode, POVA_ERROR_TIMEOUT) << c.scenario;
        // The two messages tell the paths apart, while result, code and context status are the
        // same for both.
        EXPECT_STREQ(out.err.sMessage, c.message);
        EXPECT_TRUE(out.diag().bContextAttached) << c.scenario;
        EXPECT_NE(out.diag().uContextDeadlineMs, 0u) << c.scenario;
        EXPECT_STREQ(out.diag().sContextStatus, "deadline_exceeded");
        EXPECT_STREQ(out.diag().sTransportError, "deadline_exceeded");
        EXPECT_EQ(requestsSeen(mock), 1) << c.scenario;
    }
}

}  // namespace
