// Model calls end to end against the mock provider over loopback: streamed
// and whole answers, HTTP errors, malformed framing and provider output,
// limits, deadlines, cancellation and the hooks around a call.
#include "pova/client/client_mock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>

using namespace povatest;

namespace {

// Drives whole model calls through the client library and checks the result, the error and the
// transport diagnostics each one leaves behind. Most tests open a client on a mock URL whose last
// part picks the provider's behaviour, send a request through run(), and read the outcome; a
// recorder gathers stream events where they matter. Hook tests describe the wanted interference in
// a HookLog, which hooksFor turns into callbacks. The mock is one static object shared by the
// tests, so its request log keeps growing and a test that inspects sent bytes must search for its
// own request.
MockProvider &mock()
{
    static MockProvider m;
    return m;
}

// Looks at one streamed answer from both ends: the text and reasoning gathered event by event must
// equal what the finished response holds.
TEST(CallTest, StreamsAChatAnswerEndToEnd)
{
    Client client(mock().url("chat"));
    ASSERT_NE(client.c, nullptr) << client.err.sMessage;
    Chat chat;
    Recorder rec;
    pova_stream_callbacks cb = rec.callbacks();
    Outcome out;
    run(client.c, &chat.r, out, &cb);
    ASSERT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage << " " << out.diag().sTransportError;
    ASSERT_NE(out.response, nullptr);
    EXPECT_STREQ(out.response->sContent, "Hello, world");
    EXPECT_STREQ(out.response->sReasoningContent, "thinking");
    EXPECT_EQ(out.response->eFinish, POVA_FINISH_STOP);
    EXPECT_EQ(out.response->uHttpStatus, 200u);
    EXPECT_STREQ(out.response->sRequestId, "req-mock-1");
    EXPECT_EQ(out.response->tUsage.uOutputTokens, 7u);
    EXPECT_EQ(rec.text, "Hello, world");
    EXPECT_EQ(rec.reasoning, "thinking");
    ASSERT_FALSE(rec.kinds.empty());
    EXPECT_EQ(rec.kinds.front(), POVA_EVENT_RESPONSE_START);
    EXPECT_EQ(rec.kinds.back(), POVA_EVENT_RESPONSE_DONE);
    // The pair "none" and "complete" is how an undisturbed exchange reads in the diagnostics; the
    // failure tables below use the same two fields to tell where a call broke.
    EXPECT_STREQ(out.diag().sTransportError, "none");
    EXPECT_STREQ(out.diag().sTransportPhase, "complete");
    EXPECT_STREQ(out.diag().sDialect, "completions");
    EXPECT_STREQ(out.diag().sContextStatus, "none");
    EXPECT_TRUE(out.diag().bModelDataDelivered);
    EXPECT_GT(out.response->tStats.uResponseBytes, 0u);
    EXPECT_EQ(out.response->tStats.uAttempts, 1u);
}

// The body is built separately first, and the call must then send exactly those bytes. The head is
// compared as one string, so a changed field order, spelling or line end fails the test. Extra
// headers come last, in the order given and with their case kept.
TEST(CallTest, WritesTheHeadInItsFieldOrderAndTheBodyAsBuilt)
{
    Client client(mock().url("chat"), [](pova_client_config &c) { c.sApiKey = "sk-test"; });
    ASSERT_NE(client.c, nullptr) << client.err.sMessage;
    Chat chat;
    pova_header extra[] = { { "X-Extra", "1" }, { "idempotency-key", "k1" } };
    chat.r.pExtraHeaders = extra;
    chat.r.iExtraHeaderCount = 2;
    pova_error err;
    char *built = povaClientBuildRequestJson(client.c, &chat.r, &err);
    ASSERT_NE(built, nullptr);
    std::string body = built;
    // The built JSON belongs to the caller, so it is copied into a string and released with
    // povaFree.
    povaFree(built);
    Outcome out;
    run(client.c, &chat.r, out);
    ASSERT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage;
    // The mock numbers requests from 0 across the whole run: find ours by body.
    std::string head;
    // The body alone could also match a request from another test, so the head must contain
    // X-Extra as well. The search stops at the first match; if there is none, head stays empty and
    // the comparison below fails.
    for (int n = 0; n < 1000 && head.empty(); n++)
        if (mock().body(n) == body && mock().head(n).find("X-Extra") != std::string::npos)
            head = mock().head(n);
    std::string expected = "POST /chat/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(mock().port()) +
                           "\r\nAccept: text/event-stream\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) +
                           "\r\nUser-Agent: pova/3.0\r\nConnection: keep-alive\r\nAuthorization: Bearer sk-test\r\n"
                           "X-Extra: 1\r\nidempotency-key: k1\r\n";
    EXPECT_EQ(head, expected);
    // The key came in as a lower-case extra header, and the client still has to recognise it.
    EXPECT_TRUE(out.diag().bIdempotencyKeyPresent);
    // The expected text ends with the last field's own line end. The 2 adds the CRLF of the blank
    // line that separates head and body.
    EXPECT_EQ(out.diag().uRequestBytes, expected.size() + 2 + body.size());
}

TEST(CallTest, ReadsAWholeJsonAnswer)
{
    Client client(mock().url("json"));
    // Passing false asks for a whole answer instead of a stream, so content, request id and usage
    // all come from one JSON body.
    Chat chat(false);
    Outcome out;
    run(client.c, &chat.r, out);
    ASSERT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage;
    EXPECT_STREQ(out.response->sContent, "whole");
    EXPECT_STREQ(out.response->sRequestId, "req-json");
    EXPECT_EQ(out.response->tUsage.uTotalTokens, 18u);
}

TEST(CallTest, AcceptsTheEndingsProvidersUse)
{
    // An HTTP/1.0 close-delimited stream, a finish reason without [DONE], a
    // stream whose request asked for JSON, bytes after a whole body.
    struct Case {
        const char *scenario;
        bool stream;
        const char *content;
    } cases[] = {
        { "http10", true, "Hello, world" },
        { "nodone", true, "Hello, world" },
        { "trailing", false, "t" },
    };
    for (const Case &c : cases) {
        Client client(mock().url(c.scenario));
        Chat chat(c.stream);
        Outcome out;
        run(client.c, &chat.r, out);
        // This has to be an assertion that ends the test, because the next line reads through the
        // response pointer.
        ASSERT_EQ(out.result, POVA_RESULT_OK) << c.scenario << ": " << out.err.sMessage;
        EXPECT_STREQ(out.response->sContent, c.content) << c.scenario;
    }
}

// Each row ties a mock status to the library's own code and message, and to what the provider
// itself said. The delay is expected in milliseconds: "status-429-2" must give 2000, while
// "status-500-x", whose suffix is no number, gives 0. A plain text error body still supplies the
// provider message but leaves the provider code empty.
TEST(CallTest, MapsHttpErrorsOntoCodes)
{
    struct Case {
        const char *scenario;
        pova_error_code code;
        const char *message;
        const char *providerMessage;
        const char *providerCode;
        uint32_t retryAfterMs;
    } cases[] = {
        { "status-404", POVA_ERROR_MODEL_NOT_FOUND, "provider endpoint or model was not found", "mock failure", "404", 0 },
        { "status-429-2", POVA_ERROR_RATE_LIMIT, "provider rate limit exceeded", "mock failure", "429", 2000 },
        { "status-401", POVA_ERROR_AUTH, "provider authentication failed", "mock failure", "401", 0 },
        { "status-403", POVA_ERROR_AUTH, "provider authentication failed", "mock failure", "403", 0 },
        { "status-500-x", POVA_ERROR_UPSTREAM, "provider returned an HTTP error", "mock failure", "500", 0 },
        { "errtext-503", POVA_ERROR_UPSTREAM, "provider returned an HTTP error", "plain failure text", "", 0 },
    };
    for (const Case &c : cases) {
        Client client(mock().url(c.scenario));
        Chat chat;
        Outcome out;
        run(client.c, &chat.r, out);
        EXPECT_EQ(out.result, POVA_RESULT_ERROR) << c.scenario;
        EXPECT_EQ(out.err.eCode, c.code) << c.scenario;
        EXPECT_STREQ(out.err.sMessage, c.message) << c.scenario;
        EXPECT_STREQ(out.err.sProviderMessage, c.providerMessage) << c.scenario;
        EXPECT_STREQ(out.err.sProviderCode, c.providerCode) << c.scenario;
        EXPECT_EQ(out.diag().uRetryAfterMs, c.retryAfterMs) << c.scenario;
        // An error status is still an answer, so the response counts as started even though no
        // response object is handed out.
        EXPECT_TRUE(out.diag().bResponseStarted) << c.scenario;
        EXPECT_EQ(out.response, nullptr);
    }
}

// The phase and error columns show which layer noticed the problem. Bad HTTP framing stops the
// transport in "headers" or "body". An event over its size limit is refused by the stream reader,
// which the transport reports as "callback_cancelled" while the message names the limit. For
// "midclose-plain" the transport ends cleanly, and only the missing terminal event gives the cut
// away.
TEST(CallTest, RefusesBrokenFramingAndOverLimitOutput)
{
    struct Case {
        const char *scenario;
        uint32_t bodyLimit;
        pova_result result;
        pova_error_code code;
        const char *message;
        const char *phase;
        const char *error;
    } cases[] = {
        { "manyfields", 0, POVA_RESULT_ERROR, POVA_ERROR_NETWORK, "model request failed", "headers", "http_protocol" },
        { "bighead", 0, POVA_RESULT_ERROR, POVA_ERROR_NETWORK, "model request failed", "headers", "http_protocol" },
        { "trailers", 0, POVA_RESULT_ERROR, POVA_ERROR_NETWORK, "model request failed", "body", "http_protocol" },
        { "midclose", 0, POVA_RESULT_ERROR, POVA_ERROR_NETWORK, "model request failed", "body", "unexpected_eof" },
        { "midclose-plain", 0, POVA_RESULT_ERROR, POVA_ERROR_INCOMPLETE_RESPONSE,
          "provider event stream ended before its terminal event", "complete", "none" },
        { "longline", 0, POVA_RESULT_ERROR, POVA_ERROR_LIMIT, "provider event exceeds the configured SSE line limit",
          "body", "callback_cancelled" },
        { "bigevent", 0, POVA_RESULT_ERROR, POVA_ERROR_LIMIT, "provider event exceeds the configured SSE event limit",
          "body", "callback_cancelled" },
        { "fixture-missing", 0, POVA_RESULT_ERROR, POVA_ERROR_NETWORK, "model request failed", "headers",
          "unexpected_eof" },
    };
    for (const Case &c : cases) {
        Client client(mock().url(c.scenario));
        Chat chat;
        Outcome out;
        run(client.c, &chat.r, out);
        EXPECT_EQ(out.result, c.result) << c.scenario;
        EXPECT_EQ(out.err.eCode, c.code) << c.scenario << ": " << out.err.sMessage;
        EXPECT_STREQ(out.err.sMessage, c.message) << c.scenario;
        EXPECT_STREQ(out.diag().sTransportPhase, c.phase) << c.scenario;
        EXPECT_STREQ(out.diag().sTransportError, c.error) << c.scenario;
        EXPECT_EQ(out.response, nullptr);
    }
}

TEST(CallTest, MalformedProviderStreamsEndWithTheirErrors)
{
    // Errors found while the stream runs stop the exchange as a refusal of
    // the body; errors found when the response is finalized leave it done.
    struct Case {
        const char *fixture;
        pova_error_code code;
        const char *message;
        const char *phase;
        const char *error;
    } cases[] = {
        { "chat_text_stream.sse", POVA_ERROR_NONE, "", "complete", "none" },
        { "chat_bad_json.sse", POVA_ERROR_PARSE, "invalid JSON in provider event stream", "body", "callback_cancelled" },
        { "chat_array_chunk.sse", POVA_ERROR_PARSE, "invalid JSON in provider event stream", "body",
          "callback_cancelled" },
        { "chat_error_stream.sse", POVA_ERROR_UPSTREAM, "provider returned an error", "body", "callback_cancelled" },
        { "chat_tool_noname.sse", POVA_ERROR_PROTOCOL, "provider returned a tool call without a function name",
          "complete", "none" },
        { "chat_tool_badargs.sse", POVA_ERROR_PARSE, "provider returned invalid tool-call arguments JSON", "complete",
          "none" },
        { "chat_length_tool.sse", POVA_ERROR_OUTPUT_LIMIT, "model output limit interrupted tool-call generation",
          "complete", "none" },
        { "chat_unterminated.sse", POVA_ERROR_INCOMPLETE_RESPONSE,
          "provider event stream ended before its terminal event", "complete", "none" },
    };
    for (const Case &c : cases) {
        // The rest of the scenario name is the fixture file whose contents the mock is to send.
        Client client(mock().url(std::string("fixture-") + c.fixture));
        Chat chat;
        Outcome out;
        run(client.c, &chat.r, out);
        EXPECT_EQ(out.err.eCode, c.code) << c.fixture << ": " << out.err.sMessage;
        EXPECT_STREQ(out.err.sMessage, c.message) << c.fixture;
        // The first row is the healthy control, with code POVA_ERROR_NONE. Result and response are
        // derived from the code: that row must give POVA_RESULT_OK and a response, the others
        // POVA_RESULT_ERROR and none.
        EXPECT_EQ(out.result, c.code == POVA_ERROR_NONE ? POVA_RESULT_OK : POVA_RESULT_ERROR) << c.fixture;
        EXPECT_EQ(out.response != nullptr, c.code == POVA_ERROR_NONE) << c.fixture;
        EXPECT_STREQ(out.diag().sTransportPhase, c.phase) << c.fixture;
        EXPECT_STREQ(out.diag().sTransportError, c.error) << c.fixture;
    }
}

// The exact error code is left open. What must hold is that the call fails, hands out no response,
// and counts no more body bytes than the configured 1048576.
TEST(CallTest, HoldsAWholeBodyOnlyUpToItsLimit)
{
    Client client(mock().url("bigbody"), [](pova_client_config &c) { c.uMaxResponseBodyBytes = 1048576; });
    Chat chat(false);
    Outcome out;
    run(client.c, &chat.r, out);
    EXPECT_EQ(out.result, POVA_RESULT_ERROR);
    EXPECT_NE(out.err.eCode, POVA_ERROR_NONE);
    EXPECT_EQ(out.response, nullptr);
    EXPECT_LE(out.diag().uResponseBodyBytes, 1048576u);
}

TEST(CallTest, ReportsARefusedConnection)
{
    // A port that was free a moment ago: nothing listens there.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, which asks the system to choose a free one at
    // bind.
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), size), 0);
    // Reads back the port that bind chose. The socket never listens and is closed before the
    // client dials, so the connection is refused.
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &size);
    close(fd);
    Client client("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    Chat chat;
    Outcome out;
    run(client.c, &chat.r, out);
    EXPECT_EQ(out.result, POVA_RESULT_ERROR);
    EXPECT_EQ(out.err.eCode, POVA_ERROR_NETWORK);
    EXPECT_STREQ(out.diag().sTransportPhase, "connect");
    EXPECT_STREQ(out.diag().sTransportError, "connect");
    // The same failure has to show in the phase, the transport error and the stage of the cause.
    // No response has started, and the call is marked retryable.
    EXPECT_EQ(out.err.tCause.eStage, POVA_ERROR_STAGE_CONNECT);
    EXPECT_FALSE(out.diag().bResponseStarted);
    EXPECT_TRUE(out.diag().bRetryable);
}

// Both limits are 300 ms and both end in POVA_RESULT_TIMEOUT, but the diagnostics must tell them
// apart. A timeout set on the request acts as a context deadline: a context is attached and its
// status is "deadline_exceeded". A timeout set on the client limits the attempt: the error is
// "timeout" and no context is attached.
TEST(CallTest, EndsAtTheRequestDeadlineOrTheAttemptTimeout)
{
    {
        Client client(mock().url("drip"));
        Chat chat;
        povaRequestSetTimeout(&chat.r, 300);
        Outcome out;
        run(client.c, &chat.r, out);
        EXPECT_EQ(out.result, POVA_RESULT_TIMEOUT);
        EXPECT_EQ(out.err.eCode, POVA_ERROR_TIMEOUT);
        EXPECT_STREQ(out.err.sMessage, "model request timed out");
        EXPECT_STREQ(out.diag().sTransportError, "deadline_exceeded");
        EXPECT_STREQ(out.diag().sContextStatus, "deadline_exceeded");
        EXPECT_TRUE(out.diag().bContextAttached);
        EXPECT_EQ(out.diag().iTransportStatus, POVA_TRANSPORT_TIMED_OUT);
    }
    {
        Client client(mock().url("drip"), [](pova_client_config &c) { c.uTimeoutMs = 300; });
        Chat chat;
        Outcome out;
        run(client.c, &chat.r, out);
        EXPECT_EQ(out.result, POVA_RESULT_TIMEOUT);
        EXPECT_STREQ(out.diag().sTransportError, "timeout");
        EXPECT_STREQ(out.diag().sContextStatus, "none");
        EXPECT_FALSE(out.diag().bContextAttached);
        // The effective value may come out below the configured one, so the test accepts the range
        // from 1 to 300 instead of exactly 300.
        EXPECT_GT(out.diag().uEffectiveTimeoutMs, 0u);
        EXPECT_LE(out.diag().uEffectiveTimeoutMs, 300u);
    }
}

TEST(CallTest, StopsWhenTheRequestTokenIsCancelled)
{
    Client client(mock().url("drip"));
    Chat chat;
    xcancel *token = tuzCancelCreate();
    povaRequestSetCancel(&chat.r, token);
    std::promise<void> firstDelta;
    std::atomic<bool> signalled{ false };
    Recorder rec;
    rec.onEvent = [&](const pova_event *e) {
        // Only the first delta may set the promise, since a second set_value would throw.
        if (e->eKind == POVA_EVENT_TEXT_DELTA && !signalled.exchange(true))
            firstDelta.set_value();
    };
    // The cancel comes from a third thread because run() blocks this one. Waiting for the first
    // delta makes it land in mid-stream, which is why model data must be reported as delivered
    // below.
    std::thread canceller([&] {
        firstDelta.get_future().wait();
        tuzCancelRequest(token);
    });
    pova_stream_callbacks cb = rec.callbacks();
    Outcome out;
    run(client.c, &chat.r, out, &cb);
    // The thread uses the token, so it must be joined before the token is destroyed; the call that
    // also held it has already returned.
    canceller.join();
    tuzCancelDestroy(token);
    EXPECT_EQ(out.result, POVA_RESULT_CANCELLED);
    EXPECT_EQ(out.err.eCode, POVA_ERROR_CANCELLED);
    EXPECT_STREQ(out.diag().sContextStatus, "cancelled");
    EXPECT_STREQ(out.diag().sTransportError, "cancelled");
    EXPECT_TRUE(out.diag().bModelDataDelivered);
    // Unlike a refused connection, a call that was cancelled on purpose is not offered for a
    // retry.
    EXPECT_FALSE(out.diag().bRetryable);
}

TEST(CallTest, AStreamCallbackRefusalCancelsTheCall)
{
    Client client(mock().url("chat"));
    Chat chat;
    Recorder rec;
    rec.refuseKind = POVA_EVENT_TEXT_DELTA;
    pova_stream_callbacks cb = rec.callbacks();
    Outcome out;
    run(client.c, &chat.r, out, &cb);
    EXPECT_EQ(out.result, POVA_RESULT_CANCELLED);
    EXPECT_EQ(out.err.eCode, POVA_ERROR_CANCELLED);
    EXPECT_STREQ(out.err.sMessage, "stream callback cancelled the model call");
    // The refused delta must be both the only one and the last event recorded, so nothing follows
    // a refusal, not even POVA_EVENT_RESPONSE_DONE.
    EXPECT_EQ(std::count(rec.kinds.begin(), rec.kinds.end(), POVA_EVENT_TEXT_DELTA), 1);
    EXPECT_EQ(rec.kinds.back(), POVA_EVENT_TEXT_DELTA);
}

// The first wait hands the response to the caller, who destroys it. The second wait must fail with
// its own message instead of delivering again, and the call itself still needs its destroy.
TEST(CallTest, WaitsOnlyOnce)
{
    Client client(mock().url("json"));
    Chat chat(false);
    pova_error err;
    pova_call *call = povaClientStart(client.c, &chat.r, nullptr, &err);
    ASSERT_NE(call, nullptr);
    EXPECT_NE(povaCallFuture(call), nullptr);
    pova_response *response = nullptr;
    EXPECT_EQ(povaCallWait(call, &response, &err), POVA_RESULT_OK);
    povaResponseDestroy(response);
    EXPECT_EQ(povaCallWait(call, &response, &err), POVA_RESULT_ERROR);
    EXPECT_STREQ(err.sMessage, "call can only be waited once");
    povaCallDestroy(call);
}

// The hooks of one test and what they saw.
struct HookLog {
    // Copied before any replacement, so this is the body as the library built it, not the one that
    // travels.
    std::string requestBody;
    // This and the status are filled only when the response hook is handed a body to look at.
    std::string responseBody;
    uint32_t responseStatus = 0;
    // Text to answer with when the response hook is called with no body yet; null leaves the call
    // to go out to the provider.
    const char *offline = nullptr;
    // The refuse flags make a hook return false. The break flags let it return true but with a
    // body size that does not fit the text, so the library's own check of the wire has to catch
    // it.
    bool refuseRequest = false, breakRequestWire = false, refuseResponse = false, breakResponseWire = false;
    const char *replaceBody = nullptr;
    const char *model = nullptr;
};

// The lambdas capture nothing, so they convert to plain function pointers and reach their settings
// through pUserData. That pointer refers to the caller's log, which must therefore outlive every
// call made with these hooks.
pova_hooks hooksFor(HookLog &log)
{
    pova_hooks h = {};
    h.pUserData = &log;
    h.pOnRequest = [](pova_client *, pova_request *request, void *data) {
        auto *log = static_cast<HookLog *>(data);
        if (log->model)
            povaRequestSetModel(request, log->model);
        return !log->refuseRequest;
    };
    h.pOnRequestBody = [](pova_client *, pova_wire *wire, void *data) {
        auto *log = static_cast<HookLog *>(data);
        log->requestBody = wire->sBody;
        if (log->replaceBody) {
            size_t n = strlen(log->replaceBody);
            // The wire takes a tuzMalloc block with room for the terminator, while the size leaves
            // it out: a text of 10 characters takes 11 bytes and sets iBodySize to 10.
            char *body = static_cast<char *>(tuzMalloc(n + 1));
            memcpy(body, log->replaceBody, n + 1);
            wire->sBody = body;
            wire->iBodySize = n;
        }
        // Done after the replacement, so the size ends up one more than the text it describes,
        // whichever body is in place.
        if (log->breakRequestWire)
            wire->iBodySize += 1;
        return true;
    };
    h.pOnResponseBody = [](pova_client *, pova_wire *wire, void *data) {
        auto *log = static_cast<HookLog *>(data);
        // A null body means the hook is being asked before any connection is made. Filling the
        // wire here answers the call offline; returning true with it still null lets the request
        // go out.
        if (!wire->sBody) {
            if (log->offline) {
                size_t n = strlen(log->offline);
                wire->sBody = static_cast<char *>(tuzMalloc(n + 1));
                memcpy(wire->sBody, log->offline, n + 1);
                wire->iBodySize = n;
            }
            return true;
        }
        log->responseBody = wire->sBody;
        log->responseStatus = wire->uHttpStatus;
        // The text stays in place while its size says there is none, which must be rejected as
        // malformed.
        if (log->breakResponseWire)
            wire->iBodySize = 0;
        return true;
    };
    h.pOnResponse = [](pova_client *, pova_response *, void *data) {
        return !static_cast<HookLog *>(data)->refuseResponse;
    };
    return h;
}

TEST(CallTest, HooksRewriteTheRequestAndSeeTheResponse)
{
    Client client(mock().url("chat"));
    HookLog log;
    log.model = "edited-model";
    pova_hooks hooks = hooksFor(log);
    // These hooks are set on the client, so they apply without the request naming them.
    povaClientSetHooks(client.c, &hooks);
    Chat chat;
    Recorder rec;
    pova_stream_callbacks cb = rec.callbacks();
    Outcome out;
    run(client.c, &chat.r, out, &cb);
    ASSERT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage;
    EXPECT_NE(log.requestBody.find("\"model\":\"edited-model\""), std::string::npos) << log.requestBody;
    EXPECT_EQ(chat.r.sModel, nullptr) << "the caller's request is never edited";
    EXPECT_EQ(log.responseStatus, 200u);
    // A match at position 0 means the hook saw the event stream as text, before it was parsed into
    // a response.
    EXPECT_EQ(log.responseBody.rfind("data: ", 0), 0u) << log.responseBody;
    EXPECT_STREQ(out.response->sContent, "Hello, world");
    EXPECT_EQ(rec.text, "Hello, world") << "held streams still reach the callback";

    struct Case {
        bool refuse, breakWire;
        const char *message;
    } cases[] = {
        { true, false, "response rejected by the pOnResponse hook" },
        { false, true, "response body rejected or malformed after the pOnResponseBody hook" },
    };
    for (const Case &c : cases) {
        HookLog refused;
        refused.refuseResponse = c.refuse;
        refused.breakResponseWire = c.breakWire;
        pova_hooks refusing = hooksFor(refused);
        // The request now brings its own hooks while the client keeps the earlier set. The
        // expected refusals show that the request's hooks are in force.
        chat.r.pHooks = &refusing;
        Outcome second;
        run(client.c, &chat.r, second);
        EXPECT_EQ(second.result, POVA_RESULT_ERROR);
        EXPECT_EQ(second.err.eCode, POVA_ERROR_HOOK);
        EXPECT_STREQ(second.err.sMessage, c.message);
        EXPECT_EQ(second.response, nullptr);
    }
}

TEST(CallTest, HooksThatRefuseOrBreakTheirWireStopTheStart)
{
    struct Case {
        bool refuseRequest, breakWire;
        const char *message;
    } cases[] = {
        { true, false, "request rejected by the pOnRequest hook" },
        { false, true, "request body rejected or malformed after the pOnRequestBody hook" },
    };
    Client client(mock().url("json"));
    for (const Case &c : cases) {
        HookLog log;
        log.refuseRequest = c.refuseRequest;
        log.breakRequestWire = c.breakWire;
        pova_hooks hooks = hooksFor(log);
        Chat chat;
        chat.r.pHooks = &hooks;
        // Counted after the request and hooks are set up, so an equal count after the failed start
        // shows that it released whatever it had allocated. The start returns null, so there is no
        // call to destroy.
        size_t live = liveBlocks();
        pova_error err;
        EXPECT_EQ(povaClientStart(client.c, &chat.r, nullptr, &err), nullptr);
        EXPECT_EQ(err.eCode, POVA_ERROR_HOOK);
        EXPECT_STREQ(err.sMessage, c.message);
        EXPECT_EQ(liveBlocks(), live);
    }
}

TEST(CallTest, AReplacedRequestBodyIsWhatTravels)
{
    Client client(mock().url("json"));
    HookLog log;
    // The content "swapped" marks this body, so finding it in the mock's log shows that the
    // replacement was sent.
    log.replaceBody = "{\"model\":\"replaced\",\"messages\":[{\"role\":\"user\",\"content\":\"swapped\"}]}";
    pova_hooks hooks = hooksFor(log);
    Chat chat(false);
    chat.r.pHooks = &hooks;
    Outcome out;
    run(client.c, &chat.r, out);
    ASSERT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage;
    bool seen = false;
    for (int n = 0; n < 1000 && !seen; n++)
        seen = mock().body(n) == log.replaceBody;
    EXPECT_TRUE(seen);
}

// The hook supplies raw provider output in the form the request asked for: a JSON document for a
// whole answer, event stream text for a streamed one. Both still go through the normal parsing.
// The status reads 200 and the connect time 0, although no server took part.
TEST(CallTest, AnOfflineBodyAnswersWithoutAConnection)
{
    // Nothing listens on port 9 of loopback: any dial would fail.
    Client client("http://127.0.0.1:9");
    struct Case {
        bool stream;
        const char *body;
        const char *content;
    } cases[] = {
        { false, "{\"choices\":[{\"message\":{\"content\":\"offline\"},\"finish_reason\":\"stop\"}]}", "offline" },
        { true, "data: {\"choices\":[{\"delta\":{\"content\":\"off\"}}]}\n\ndata: [DONE]\n\n", "off" },
    };
    for (const Case &c : cases) {
        HookLog log;
        log.offline = c.body;
        pova_hooks hooks = hooksFor(log);
        Chat chat(c.stream);
        chat.r.pHooks = &hooks;
        Recorder rec;
        pova_stream_callbacks cb = rec.callbacks();
        Outcome out;
        run(client.c, &chat.r, out, &cb);
        ASSERT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage;
        EXPECT_STREQ(out.response->sContent, c.content);
        EXPECT_EQ(out.response->uHttpStatus, 200u);
        EXPECT_EQ(out.diag().uConnectedMs, 0u);
        // Holds for the whole answer too: its content must also reach the stream callback as text.
        EXPECT_EQ(rec.text, c.content);
    }
}

TEST(CallTest, ReadsTheStreamCurlReadsTheSame)
{
    // curl -N decodes the chunked stream; fed back as an offline body it must
    // give what the live call assembled.
    std::string command = "curl -sN -X POST -H 'Content-Type: application/json' --data-binary "
                          "'{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],\"stream\":true}' " +
                          mock().url("chat") + "/chat/completions";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string stream;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;)
        stream.append(buf, n);
    // A zero status means curl itself succeeded; otherwise the captured text could be cut short
    // and the comparison would mean nothing.
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_EQ(stream.rfind("data: ", 0), 0u) << stream;

    Client live(mock().url("chat"));
    Chat chat;
    Outcome online;
    run(live.c, &chat.r, online);
    ASSERT_EQ(online.result, POVA_RESULT_OK) << online.err.sMessage;

    Client offline("http://127.0.0.1:9");
    HookLog log;
    // Only a pointer is kept, so stream must stay alive and unchanged until the replay has run.
    log.offline = stream.c_str();
    pova_hooks hooks = hooksFor(log);
    // The same request is used again with only the hooks added, so a difference in the outcome
    // comes from how the answer arrived.
    chat.r.pHooks = &hooks;
    Outcome replayed;
    run(offline.c, &chat.r, replayed);
    ASSERT_EQ(replayed.result, POVA_RESULT_OK) << replayed.err.sMessage;
    EXPECT_STREQ(replayed.response->sContent, online.response->sContent);
    EXPECT_STREQ(replayed.response->sReasoningContent, online.response->sReasoningContent);
    EXPECT_EQ(replayed.response->tUsage.uTotalTokens, online.response->tUsage.uTotalTokens);
    // Comparing the block count as well checks that the response was put together in the same
    // number of pieces, not just with the same text.
    EXPECT_EQ(replayed.response->iBlockCount, online.response->iBlockCount);
}

}  // namespace
