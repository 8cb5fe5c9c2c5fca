// HTTP/1 calls against python3 http.server origins over TCP and TLS: the
// response shapes a call meets, the reuse decision, upgrades, a peer that
// closes or resets in the middle of a body, pause and resume and cancel
// from the test thread while a body streams.
// ctest-label: concurrency
#include <atomic>

#include "call_test_util.h"

namespace {

using namespace call_harness;

// One request with the answer it should get. The reusable flag also decides whether the call hands
// its transport back at the end.
struct Shape {
    const char *name;
    std::string method, path, body;
    FieldList fields;
    uint16_t status;
    std::string want; // the body, or a text of the described response
    bool reusable;
};

const Shape kShapes[] = {
    {"fixed", "GET", "/fixed", "", {}, 200, "fixed body!", true},
    {"chunked", "GET", "/chunked", "", {}, 200, "hello, world", true},
    {"post", "POST", "/echo", "posted bytes", {}, 200, "posted bytes", true},
    {"continue", "PUT", "/continue", "sent after 100", {{"Expect", "100-continue"}}, 201, "sent after 100", true},
    {"head", "HEAD", "/fixed", "", {}, 200, "", true},
    {"until close", "GET", "/until-close", "", {}, 200, "until the connection closes", false},
    {"extra bytes", "GET", "/extra", "", {}, 200, "ok", false},
    {"missing", "GET", "/nowhere", "", {}, 404, "missing", true},
};

// The parameter chooses the transport: true for TLS, false for plain TCP.
class CallPeers : public CallTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CallPeers, ResponsesAndTheReuseDecision)
{
    const bool tls = GetParam();
    Origin origin(tls);
    for (const Shape &s : kShapes) {
        SCOPED_TRACE(s.name);
        // A new run for each shape keeps outcomes and progress apart, while all shapes share the
        // one origin.
        CallRun run;
        run.tls = tls;
        run.method = s.method;
        run.path = s.path;
        run.body = s.body;
        run.fields = s.fields;
        run.start(engine, origin.port);
        ASSERT_TRUE(run.waitDone());
        ASSERT_EQ(run.createError, "");
        const Outcome &o = run.out;
        EXPECT_EQ(o.result, XNET_RESULT_OK) << o.operation << ": " << o.message << " " << o.cause;
        EXPECT_EQ(o.state, RIMO1_CALL_SUCCEEDED);
        EXPECT_EQ(o.status, s.status) << o.response;
        EXPECT_EQ(o.body, s.want);
        EXPECT_EQ(o.reusable, s.reusable) << o.response;
        EXPECT_FALSE(o.upgraded);
        // The transport is handed over exactly when it can be reused, and only in the field for
        // its own kind.
        EXPECT_EQ(tls ? o.tls : o.tcp, s.reusable);
        EXPECT_FALSE(tls ? o.tcp : o.tls);
        EXPECT_EQ(o.domain, "");
        // The five bytes sent beyond the response are still buffered. They belong to no request,
        // so the connection must not be reused.
        EXPECT_EQ(o.buffered, std::string(s.name) == "extra bytes" ? 5u : 0u);
        EXPECT_EQ(run.progressBytes(RIMO1_PROGRESS_REQUEST_DONE), 0u);
        size_t requestDone = 0;
        // A sum of 0 bytes would also hold if the event never came, so the events themselves are
        // counted.
        for (auto &[k, n] : run.progress)
            requestDone += k == RIMO1_PROGRESS_REQUEST_DONE;
        EXPECT_EQ(requestDone, 1u);
        EXPECT_GT(run.progressBytes(RIMO1_PROGRESS_WRITE), 0u);
        EXPECT_GT(run.progressBytes(RIMO1_PROGRESS_READ), 0u);
    }
}

// The bytes after a 101 head stay in the transport handed to Done.
TEST_P(CallPeers, UpgradeHandsOverTheTransportWithTheBytesAfterTheHead)
{
    const bool tls = GetParam();
    Origin origin(tls);
    CallRun run;
    run.tls = tls;
    run.path = "/upgrade";
    run.fields = {{"Connection", "Upgrade"}, {"Upgrade", "test"}};
    std::string after;
    // The bytes are read inside the callback, while the result's transport is at hand. TCP returns
    // the number read and TLS stores it through a pointer.
    run.done = [&](rimo1call *, const rimo1callresult *r) {
        char buf[16] = {};
        size_t n = 0;
        if (r->Tcp) {
            n = tuzNetStreamRead(r->Tcp, buf, sizeof buf);
        } else if (r->Tls) {
            EXPECT_EQ(tuzTlsStreamRead(r->Tls, buf, sizeof buf, &n), XTLS_OK);
        }
        after.assign(buf, n);
        return false;
    };
    run.start(engine, origin.port);
    ASSERT_TRUE(run.waitDone());
    const Outcome &o = run.out;
    EXPECT_EQ(o.result, XNET_RESULT_OK) << o.message;
    EXPECT_EQ(o.status, 101);
    EXPECT_TRUE(o.upgraded);
    // Here the transport is handed over although it is not reusable: after the upgrade it no
    // longer carries HTTP/1.
    EXPECT_FALSE(o.reusable);
    EXPECT_EQ(tls ? o.tls : o.tcp, true);
    // The five letters of "AFTER" had arrived with the head and wait in the transport's buffer.
    EXPECT_EQ(o.buffered, 5u);
    EXPECT_EQ(after, "AFTER");
}

// A peer ending its side in the middle of a body leaves the exchange short;
// a reset closes the transport under the call.
TEST_P(CallPeers, PeerLeavingInTheMiddleOfABodyFailsTheCall)
{
    const bool tls = GetParam();
    Origin origin(tls);
    const std::string closed = tls ? "HTTP/1 TLS transport closed before completion"
                                   : "HTTP/1 TCP transport closed before completion";
    struct Case {
        const char *path;
        std::string operation, message;
        xerrkind kind;
        int32_t code;
    } cases[] = {
        {"/cut", "finish-http1-response", "HTTP/1 response ended before Exchange completion", XERR_PROTOCOL,
         RIMO1_CALL_ERROR_EXCHANGE},
        {"/reset", "close-http1-transport", closed, XERR_IO, RIMO1_CALL_ERROR_TRANSPORT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        CallRun run;
        run.tls = tls;
        run.path = c.path;
        run.start(engine, origin.port);
        ASSERT_TRUE(run.waitDone());
        // Over TLS a FIN without close_notify is a truncation the stream reports.
        const bool truncated = tls && std::string(c.path) == "/cut";
        expectEnded(run.out, RIMO1_CALL_FAILED, c.kind, c.code, truncated ? "" : c.operation, c.message);
        // A reset may drop what the kernel had not handed over yet.
        if (std::string(c.path) == "/cut") {
            // The head and the first part of the body were really read, so the failure comes from
            // the middle of the body.
            EXPECT_GE(run.progressBytes(RIMO1_PROGRESS_READ), 100u);
        }
    }
}

// Pause on the worker stops reading the socket; Resume from the test thread
// lets the whole body through.
TEST_P(CallPeers, PauseOnTheWorkerAndResumeFromAnotherThread)
{
    const bool tls = GetParam();
    Origin origin(tls);
    CallRun run;
    run.tls = tls;
    // 4 << 20 is 4,194,304 bytes, enough for the body to still be on its way when the first read
    // pauses the call.
    const size_t size = 4u << 20;
    run.path = "/big?n=" + std::to_string(size);
    // Two flags, because paused is cleared again before Resume, while pausedOnce stays set and
    // keeps later reads from pausing once more.
    std::atomic<bool> paused{false}, pausedOnce{false};
    std::atomic<size_t> readWhilePaused{0};
    run.progressed = [&](rimo1call *c, rimo1progress kind, size_t n) {
        if (kind != RIMO1_PROGRESS_READ)
            return;
        // The read that causes the pause is not counted, as paused is still false when it gets
        // here; only reads reported after it are.
        if (paused)
            readWhilePaused += n;
        if (!pausedOnce.exchange(true)) {
            paused = true;
            EXPECT_TRUE(tuzHttp1CallPause(c)) << errorText();
            EXPECT_TRUE(tuzHttp1CallPause(c)); // again: harmless
            // Taking the lock before notifying keeps the wake-up from falling between the waiter's
            // check of its condition and its sleep.
            std::lock_guard<std::mutex> lock(run.m);
            run.cv.notify_all();
        }
    };
    run.start(engine, origin.port);
    // Also ends when the call is done, so a call that fails early does not leave the test waiting
    // for a pause.
    ASSERT_TRUE(run.waitUntil([&] { return paused.load() || run.out.dones; }));
    rimo1call *call;
    {
        std::lock_guard<std::mutex> lock(run.m);
        call = run.call;
    }
    ASSERT_NE(call, nullptr);
    EXPECT_TRUE(tuzHttp1CallPaused(call));
    if (!tls) {
        bool readPaused = false;
        // The stream's state is asked for on the Worker that drives it, and the flag is read here
        // only once that is done.
        runOn(engine, 0, [&](xnetworker *) {
            xnetstreamstats st{};
            tuzNetStreamStats(run.kept, &st);
            readPaused = st.ReadPaused;
        });
        EXPECT_TRUE(readPaused);
    }

    // Pause is refused away from the Worker even though the call is already paused, whereas Resume
    // and Cancel may come from another thread.
    EXPECT_FALSE(tuzHttp1CallPause(call));
    expectError({XERR_STATE, RIMO1_CALL_DOMAIN, RIMO1_CALL_ERROR_STATE, "pause-http1-call",
                 "HTTP/1 call pause must run on its Worker"});
    EXPECT_EQ(readWhilePaused.load(), 0u);
    // Cleared before Resume, so that the reads it lets in are not counted as reads during the
    // pause.
    paused = false;
    EXPECT_TRUE(tuzHttp1CallResume(call)) << errorText();
    ASSERT_TRUE(run.waitDone());
    const Outcome &o = run.out;
    EXPECT_EQ(o.result, XNET_RESULT_OK) << o.message;
    EXPECT_EQ(o.body.size(), size);
    EXPECT_FALSE(tuzHttp1CallPaused(call));
    // The handle still answers after the end, but there is nothing left to resume.
    EXPECT_FALSE(tuzHttp1CallResume(call)); // terminal
    // Strictly more than the body, because the bytes read from the transport include the response
    // head.
    EXPECT_GT(run.progressBytes(RIMO1_PROGRESS_READ), size);
}

// Cancel from the test thread while an endless body streams.
TEST_P(CallPeers, CancelFromAnotherThreadWhileABodyStreams)
{
    const bool tls = GetParam();
    Origin origin(tls);
    CallRun run;
    run.tls = tls;
    run.path = "/endless";
    std::atomic<size_t> read{0};
    run.progressed = [&](rimo1call *, rimo1progress kind, size_t n) {
        // Only READ events add to the sum. The limit is 65,536 bytes: after reads of 40,000 and
        // 30,000 the sum is 70,000 and the test thread is woken.
        if (kind == RIMO1_PROGRESS_READ && (read += n) > (64u << 10)) {
            std::lock_guard<std::mutex> lock(run.m);
            run.cv.notify_all();
        }
    };
    run.start(engine, origin.port);
    ASSERT_TRUE(run.waitUntil([&] { return read.load() > (64u << 10) || run.out.dones; }));
    rimo1call *call;
    {
        std::lock_guard<std::mutex> lock(run.m);
        call = run.call;
    }
    EXPECT_EQ(tuzHttp1CallState(call), RIMO1_CALL_RUNNING);
    EXPECT_EQ(tuzHttp1CallError(call), nullptr);
    EXPECT_TRUE(tuzHttp1CallCancel(call));
    // Only the first Cancel is accepted. From then on a second Cancel and a Resume are refused,
    // whether or not the Worker has ended the call yet.
    EXPECT_FALSE(tuzHttp1CallCancel(call));
    EXPECT_FALSE(tuzHttp1CallResume(call));
    ASSERT_TRUE(run.waitDone());
    expectEnded(run.out, RIMO1_CALL_CANCELLED, XERR_CANCELLED, RIMO1_CALL_ERROR_CANCELLED, "cancel-http1-call",
                "HTTP/1 call was cancelled");
    // The final state stays readable after Done, and a late Cancel does not change it.
    EXPECT_EQ(tuzHttp1CallState(call), RIMO1_CALL_CANCELLED);
    EXPECT_FALSE(tuzHttp1CallCancel(call));
}

// Runs every test above twice, and the suffix Tcp or Tls tells in the test's name which transport
// failed.
INSTANTIATE_TEST_SUITE_P(Transports, CallPeers, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Tls" : "Tcp"; });

}  // namespace
