// The HTTP/1 call's contract: its records and argument errors, creation
// refused without touching the stream or the exchange, and calls against a
// plain-socket peer the test drives: a body source that answers AGAIN,
// request slices bounded by WriteSize and by the stream's write capacity,
// exchange callbacks that refuse, a cancel before the start task ran, and a
// zero-copy send still in flight when the call ends.
// ctest-label: concurrency
#include <cstring>

#include "call_test_util.h"

namespace {

using namespace call_harness;

std::string readUntil(int fd, const std::string &end)
{
    std::string got;
    char c;
    while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
        if (::read(fd, &c, 1) != 1)
            break;
        got += c;
    }
    return got;
}

std::string readExactly(int fd, size_t n)
{
    std::string got(n, '\0');
    size_t at = 0;
    while (at < n) {
        ssize_t k = ::read(fd, got.data() + at, n - at);
        if (k <= 0)
            break;
        at += size_t(k);
    }
    got.resize(at);
    return got;
}

void writeText(int fd, const std::string &s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(CallRecords, InitAndNullCalls)
{
    rimo1callconfig config{};
    ASSERT_TRUE(tuzHttp1CallConfigInit(&config));
    EXPECT_EQ(config.WriteSize, 16384u);
    rimo1callevents events;
    std::memset(&events, 0xff, sizeof events);
    ASSERT_TRUE(tuzHttp1CallEventsInit(&events));
    EXPECT_EQ(events.Done, nullptr);
    EXPECT_EQ(events.Progress, nullptr);
    EXPECT_EQ(events.Data, nullptr);

    EXPECT_FALSE(tuzHttp1CallConfigInit(nullptr));
    expectError({XERR_ARGUMENT, RIMO1_CALL_DOMAIN, RIMO1_CALL_ERROR_ARGUMENT, "init-http1-call-config",
                 "HTTP/1 call config range is invalid"});
    EXPECT_FALSE(tuzHttp1CallEventsInit(reinterpret_cast<rimo1callevents *>(UINTPTR_MAX - 8)));
    expectError({XERR_ARGUMENT, RIMO1_CALL_DOMAIN, RIMO1_CALL_ERROR_ARGUMENT, "init-http1-call-events",
                 "HTTP/1 call events range is invalid"});

    struct NullCase {
        const char *operation;
        std::function<void()> run;
    } cases[] = {
        {"cancel-http1-call", [] { EXPECT_FALSE(tuzHttp1CallCancel(nullptr)); }},
        {"pause-http1-call", [] { EXPECT_FALSE(tuzHttp1CallPause(nullptr)); }},
        {"resume-http1-call", [] { EXPECT_FALSE(tuzHttp1CallResume(nullptr)); }},
        {"query-http1-call-pause", [] { EXPECT_FALSE(tuzHttp1CallPaused(nullptr)); }},
        {"query-http1-call-state", [] { EXPECT_EQ(tuzHttp1CallState(nullptr), RIMO1_CALL_FAILED); }},
        {"query-http1-call-error", [] { EXPECT_EQ(tuzHttp1CallError(nullptr), nullptr); }},
    };
    for (const NullCase &c : cases) {
        SCOPED_TRACE(c.operation);
        c.run();
        expectError({XERR_ARGUMENT, RIMO1_CALL_DOMAIN, RIMO1_CALL_ERROR_ARGUMENT, c.operation, "HTTP/1 call is null"});
    }
    EXPECT_EQ(tuzHttp1CallRef(nullptr), nullptr);
    expectError({XERR_ARGUMENT, RIMO1_CALL_DOMAIN, RIMO1_CALL_ERROR_ARGUMENT, "retain-http1-call",
                 "HTTP/1 call is null or already released"});
    tuzHttp1CallDestroy(nullptr);

    EXPECT_EQ(tuzHttp1CallTcp(nullptr, nullptr, nullptr, &events), nullptr);
    expectError({XERR_ARGUMENT, RIMO1_CALL_DOMAIN, RIMO1_CALL_ERROR_ARGUMENT, "create-http1-tcp-call",
                 "HTTP/1 TCP call stream is null"});
    EXPECT_EQ(tuzHttp1CallTls(nullptr, nullptr, nullptr, &events), nullptr);
    expectError({XERR_ARGUMENT, RIMO1_CALL_DOMAIN, RIMO1_CALL_ERROR_ARGUMENT, "create-http1-tls-call",
                 "HTTP/1 TLS call stream is null"});
}

// Every refused creation leaves the stream and the exchange as they were:
// the last attempt, with nothing wrong, runs the call over both.
TEST_F(CallTest, RefusedCreationLeavesStreamAndExchangeToTheCaller)
{
    Listener listener;
    CallRun run;
    run.port = listener.port;
    rimo1exchange *x = nullptr;
    run.open = [&](void *stream) {
        auto *s = static_cast<xnetstream *>(stream);
        x = run.exchange();
        rimo1callevents good = run.events(), noDone = good;
        noDone.Done = nullptr;
        rimo1callconfig zero{0};
        struct Refusal {
            const char *what;
            rimo1exchange *exchange;
            const rimo1callconfig *config;
            const rimo1callevents *events;
            const char *operation, *message;
        } refusals[] = {
            {"no events", x, nullptr, nullptr, "create-http1-call", "HTTP/1 call events range is invalid"},
            {"wrapping config", x, reinterpret_cast<const rimo1callconfig *>(UINTPTR_MAX - 2), &good,
             "create-http1-call", "HTTP/1 call config range is invalid"},
            {"no exchange", nullptr, nullptr, &good, "create-http1-call",
             "HTTP/1 call requires an Exchange and its current Worker"},
            {"no Done", x, nullptr, &noDone, "create-http1-call",
             "HTTP/1 call requires an Exchange and its current Worker"},
            {"write size 0", x, &zero, &good, "configure-http1-call", "HTTP/1 call write size must be non-zero"},
        };
        for (const Refusal &r : refusals) {
            SCOPED_TRACE(r.what);
            EXPECT_EQ(tuzHttp1CallTcp(s, r.exchange, r.config, r.events), nullptr);
            expectError({XERR_ARGUMENT, RIMO1_CALL_DOMAIN, RIMO1_CALL_ERROR_ARGUMENT, r.operation, r.message});
        }
        std::lock_guard<std::mutex> lock(run.m);
        run.cv.notify_all();
    };
    run.start(engine, listener.port);
    ASSERT_TRUE(run.waitUntil([&] { return run.opened && x; }));
    // Off the worker.
    rimo1callevents events = run.events();
    EXPECT_EQ(tuzHttp1CallTcp(run.kept, x, nullptr, &events), nullptr);
    expectError({XERR_ARGUMENT, RIMO1_CALL_DOMAIN, RIMO1_CALL_ERROR_ARGUMENT, "create-http1-call",
                 "HTTP/1 call requires an Exchange and its current Worker"});

    runOn(engine, 0, [&](xnetworker *) {
        rimo1callevents e = run.events();
        std::lock_guard<std::mutex> lock(run.m);
        run.call = tuzHttp1CallTcp(tuzNetStreamRef(run.kept), x, nullptr, &e);
        EXPECT_NE(run.call, nullptr) << errorText();
    });
    int peer = listener.acceptOne();
    EXPECT_NE(readUntil(peer, "\r\n\r\n").find("GET /fixed HTTP/1.1"), std::string::npos);
    writeText(peer, kOk);
    ASSERT_TRUE(run.waitDone());
    EXPECT_EQ(run.out.body, "ok");
    EXPECT_TRUE(run.out.reusable);
    ::close(peer);
}

TEST_F(CallTest, BodySourceAnsweringAgainFailsTheCall)
{
    Listener listener;
    ScriptBody script{{"first", "AGAIN", "never"}};
    CallRun run;
    run.method = "POST";
    run.source = script.body(RIMO_BODY_UNKNOWN);
    run.start(engine, listener.port);
    int peer = listener.acceptOne();
    ASSERT_TRUE(run.waitDone());
    expectEnded(run.out, RIMO1_CALL_FAILED, XERR_UNSUPPORTED, RIMO1_CALL_ERROR_EXCHANGE, "wait-http-request-body",
                "asynchronous HTTP request body support is disabled");
    EXPECT_EQ(run.out.result, XNET_RESULT_ERROR);
    // What the source gave went out; the aborted stream ends the peer's side.
    std::vector<uint8_t> sent = readAll(peer);
    std::string got(sent.begin(), sent.end());
    EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n\r\n5\r\nfirst\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("never"), std::string::npos);
    ::close(peer);
}

// A stream whose send queue is full gets nothing until it drains; then the
// request goes in slices no larger than WriteSize.
TEST_F(CallTest, RequestWaitsForWriteCapacityAndGoesInBoundedSlices)
{
    Listener listener(8, 4096);
    const std::string body(3000, 'b');
    CallRun run;
    run.method = "POST";
    run.path = "/echo";
    run.body = body;
    run.useConfig = true;
    run.config.WriteSize = 7;
    run.tcpConfig.WriteLimit = 16384;
    run.tcpConfig.WriteHighWater = 8192;
    run.tcpConfig.WriteLowWater = 4096;
    size_t padding = 0, writableAtStart = SIZE_MAX;
    std::vector<size_t> writableAtSlice;
    run.open = [&](void *stream) {
        auto *s = static_cast<xnetstream *>(stream);
        const std::string pad(1024, 'p');
        while (tuzNetStreamSend(s, pad.data(), pad.size()) == XNET_RESULT_OK)
            padding += pad.size();
        tuzClearError();
        writableAtStart = tuzNetStreamWritable(s);
        run.begin(stream);
    };
    run.progressed = [&](rimo1call *, rimo1progress kind, size_t n) {
        if (kind == RIMO1_PROGRESS_WRITE)
            writableAtSlice.push_back(n);
    };
    run.start(engine, listener.port);
    int peer = listener.acceptOne();
    ASSERT_TRUE(run.waitUntil([&] { return run.opened; }));
    EXPECT_EQ(readExactly(peer, padding), std::string(padding, 'p').substr(0, padding));
    std::string head = readUntil(peer, "\r\n\r\n");
    EXPECT_EQ(head.rfind("POST /echo HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_EQ(readExactly(peer, body.size()), body);
    writeText(peer, kOk);
    ASSERT_TRUE(run.waitDone());
    EXPECT_EQ(run.out.result, XNET_RESULT_OK) << run.out.message;
    EXPECT_EQ(writableAtStart, 0u);
    EXPECT_EQ(run.progressBytes(RIMO1_PROGRESS_WRITE), head.size() + body.size());
    for (size_t n : writableAtSlice)
        EXPECT_LE(n, 7u);
    ::close(peer);
}

// A refusing exchange callback fails the call with the exchange's error as
// the cause; so does a response that does not parse.
TEST_F(CallTest, RefusingCallbacksAndBadResponsesFailTheCall)
{
    struct Case {
        const char *name;
        rimo1exchangeevents events;
        std::string response;
        std::string cause;
    } cases[] = {
        {"headers", {.Informational = nullptr, .Headers = [](rimoresponse *, ptr) { return false; }, .Body = nullptr,
                     .Data = nullptr},
         kOk, "callback"},
        {"body", {.Informational = nullptr, .Headers = nullptr,
                  .Body = [](rimoresponse *, xbytesview, ptr) { return false; }, .Data = nullptr},
         kOk, "callback"},
        {"garbage", {}, "HTTP/9 nonsense\r\n\r\n", ""},
        {"two lengths", {}, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener;
        CallRun run;
        run.exchangeEvents = c.events;
        run.start(engine, listener.port);
        int peer = listener.acceptOne();
        readUntil(peer, "\r\n\r\n");
        writeText(peer, c.response);
        ASSERT_TRUE(run.waitDone());
        expectEnded(run.out, RIMO1_CALL_FAILED, XERR_PROTOCOL, RIMO1_CALL_ERROR_EXCHANGE, "parse-http1-response",
                    "HTTP/1 response parsing failed");
        EXPECT_NE(run.out.cause, "");
        EXPECT_TRUE(peerEnded(peer));
        ::close(peer);
    }
}

// Done never runs before the constructor returned, even when the call is
// cancelled inside it; the caller may drop its reference inside Done.
TEST_F(CallTest, CancelBeforeTheStartTaskAndDestroyInsideDone)
{
    Listener listener;
    CallRun run;
    int donesAtStart = -1;
    run.started = [&](rimo1call *c) {
        donesAtStart = run.out.dones;
        EXPECT_TRUE(tuzHttp1CallCancel(c));
        EXPECT_FALSE(tuzHttp1CallPause(c));
    };
    run.done = [&](rimo1call *c, const rimo1callresult *) {
        std::lock_guard<std::mutex> lock(run.m);
        EXPECT_EQ(run.call, c);
        rimo1call *extra = tuzHttp1CallRef(c);
        EXPECT_EQ(extra, c);
        tuzHttp1CallDestroy(extra);
        tuzHttp1CallDestroy(c);
        run.call = nullptr;
        return false;
    };
    run.start(engine, listener.port);
    ASSERT_TRUE(run.waitDone());
    EXPECT_EQ(donesAtStart, 0);
    expectEnded(run.out, RIMO1_CALL_CANCELLED, XERR_CANCELLED, RIMO1_CALL_ERROR_CANCELLED, "cancel-http1-call",
                "HTTP/1 call was cancelled");
}

// The response arrives while a large zero-copy send of the request body is
// still queued: the call ends at once, and the bytes it lent stay valid
// until the stream has sent them (ASan checks every byte the peer reads).
TEST_F(CallTest, LentRequestMemoryOutlivesTheCall)
{
    Listener listener(8, 4096);
    // Far more than the kernel's socket buffers take in.
    std::string body(16u << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = char('a' + i % 23);
    CallRun run;
    run.method = "POST";
    run.path = "/early";
    run.body = body;
    run.useConfig = true;
    run.config.WriteSize = body.size() + 4096;
    run.tcpConfig.WriteLimit = 32u << 20;
    run.start(engine, listener.port);
    int peer = listener.acceptOne();
    std::string head = readUntil(peer, "\r\n\r\n");
    writeText(peer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    ASSERT_TRUE(run.waitDone());
    EXPECT_EQ(run.out.result, XNET_RESULT_OK) << run.out.message;
    EXPECT_EQ(run.out.body, "ok");
    EXPECT_FALSE(run.out.reusable);
    EXPECT_LT(run.progressBytes(RIMO1_PROGRESS_WRITE), head.size() + body.size());
    // The call ended; its request keeps flowing from the lent memory.
    EXPECT_EQ(readExactly(peer, body.size()), body);
    EXPECT_TRUE(peerEnded(peer));
    ::close(peer);
}

}  // namespace
