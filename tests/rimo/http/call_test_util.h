// Helpers of the HTTP/1 call tests: the python3 origin of call_peers.py, and
// one call run over a TCP or TLS stream the test dials: the call is made in
// the stream's Open event on its worker, and what Done reported is kept for
// the test thread, which waits for it on a condition.
#ifndef RIMO_TESTS_CALL_TEST_UTIL_H
#define RIMO_TESTS_CALL_TEST_UTIL_H

#include <tuz/http_exchange.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "exchange_test_util.h"
#include "tuz/tls/stream_harness.h"

namespace call_harness {

using stream_harness::Child;
using stream_harness::errorText;
using stream_harness::material;

// The python3 origin; TLS with the test CA's localhost leaf.
struct Origin {
    Child child;
    uint16_t port = 0;
    explicit Origin(bool tls = false)
    {
        std::vector<std::string> argv{NUVO_PYTHON, std::string(NUVO_SOURCE_DIR) + "/tests/rimo/http/call_peers.py"};
        if (tls)
            argv.insert(argv.end(), {"--tls", material().path("server.pem"), material().path("server.key")});
        EXPECT_TRUE(child.start(argv, true));
        // The port is read from the child's output, so the first full line must be there before
        // number() looks for it.
        EXPECT_TRUE(child.waitFor("\n")) << child.output;
        port = uint16_t(child.number("port"));
    }
};

// What Done reported, copied on the worker.
struct Outcome {
    // Raised as the last step of CallRun::finished(), so a waiter that sees the new count under
    // the lock also sees every field below filled in and the done hook finished.
    int dones = 0;
    xnetresult result = XNET_RESULT_OK;
    rimo1callstate state = RIMO1_CALL_RUNNING;
    // Compares pointers, not contents: the query has to return the very object Done was given, and
    // two nulls count as a match.
    bool errorMatchesQuery = false; // tuzHttp1CallError gave Done's error
    xerrkind kind = XERR_NONE;
    int32_t code = 0;
    std::string domain, operation, message, cause;
    bool hasResponse = false;
    uint16_t status = 0;
    std::string body, response;
    size_t buffered = 0;
    bool reusable = false, upgraded = false, tcp = false, tls = false;
};

// A call that ended without a response and the error it ended with; an
// empty operation or message is not checked.
inline void expectEnded(const Outcome &o, rimo1callstate state, xerrkind kind, int32_t code,
                        const std::string &operation, const std::string &message)
{
    EXPECT_EQ(o.dones, 1);
    EXPECT_EQ(o.state, state);
    // A cancelled call must report the one matching result; for other end states anything but OK
    // passes, so a caller that cares which checks o.result itself.
    if (state == RIMO1_CALL_CANCELLED) {
        EXPECT_EQ(o.result, XNET_RESULT_CANCELLED);
    } else {
        EXPECT_NE(o.result, XNET_RESULT_OK);
    }
    EXPECT_FALSE(o.hasResponse);
    EXPECT_FALSE(o.tcp || o.tls);
    EXPECT_TRUE(o.errorMatchesQuery);
    EXPECT_EQ(o.domain, RIMO1_CALL_DOMAIN);
    // An empty operation also skips the kind and code, leaving just the checks above.
    if (operation.empty())
        return;
    EXPECT_EQ(o.kind, kind) << o.message;
    EXPECT_EQ(o.code, code) << o.message;
    EXPECT_EQ(o.operation, operation) << o.message;
    EXPECT_EQ(o.message, message);
}

// Walks the chain from the cause of e, leaving out e's own message, which Outcome keeps
// separately. Causes "a" then "b" give "a;b;"; a null error or one without a cause gives "".
inline std::string causeText(const xerror *e)
{
    std::string out;
    for (const xerror *c = e ? tuzErrorCause(e) : nullptr; c; c = tuzErrorCause(c))
        out += std::string(tuzErrorMessage(c)) + ";";
    return out;
}

// One request and what became of it. start() dials, opening() runs on the worker and makes the
// call through begin(), and finished() copies the result for the test thread. Streams and calls
// hold a raw pointer to this object, so it must stay in place while their callbacks can still run.
struct CallRun {
    // The request.
    std::string method = "GET", path = "/fixed", host = "127.0.0.1";
    FieldList fields;
    std::string body;
    rimobody *source = nullptr; // taken by the request when set
    uint16_t port = 0;
    bool tls = false;
    bool useConfig = false;
    // Holds the library's defaults from the constructor on, but reaches the call just when
    // useConfig is set; otherwise begin() passes null.
    rimo1callconfig config{};
    rimo1exchangeevents exchangeEvents{};
    xnetstreamconfig tcpConfig = streamDefaults();

    // Hooks on the worker: in place of making the call, right after making
    // it, for each progress report, and in Done (true: it took the transport).
    std::function<void(void *stream)> open;
    // Runs with m held, so it must not lock m or call progressBytes() or waitUntil().
    std::function<void(rimo1call *)> started;
    std::function<void(rimo1call *, rimo1progress, size_t)> progressed;
    // Runs without m, before the response is destroyed and before dones is raised. A hook that
    // returns true must dispose of the transport itself.
    std::function<bool(rimo1call *, const rimo1callresult *)> done;

    // Guards call, opened, createError, out and progress, which the worker writes and the test
    // thread reads.
    std::mutex m;
    std::condition_variable cv;
    // The destructor drops this reference, so a hook that destroys the call must also set it to
    // null.
    rimo1call *call = nullptr;
    bool opened = false;
    std::string createError;
    Outcome out;
    std::vector<std::pair<rimo1progress, size_t>> progress;
    xnetstream *kept = nullptr;
    xtlsstream *keptTls = nullptr;

    CallRun() { tuzHttp1CallConfigInit(&config); }
    ~CallRun()
    {
        tuzHttp1CallDestroy(call);
        tuzNetStreamDestroy(kept);
        tuzTlsStreamDestroy(keptTls);
    }

    std::string url() const { return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port) + path; }

    void start(xnetengine *engine, uint16_t toPort)
    {
        // Stored before dialling because url() reads it on the worker when the exchange is built.
        port = toPort;
        xnetaddr a{};
        tuzNetAddrLoopback(&a, 4, port);
        if (tls) {
            // The name is the certificate's, not the address dialled: the test server's leaf is
            // for localhost, while the URL carries host.
            xtlsclientconfig c = stream_harness::clientConfig("localhost");
            xtlsstreamevents e{};
            e.Open = [](xtlsstream *s, ptr d) { static_cast<CallRun *>(d)->opening(s); };
            e.Close = [](xtlsstream *, xnetresult, const xerror *err, ptr d) {
                static_cast<CallRun *>(d)->failedOpen(err);
            };
            keptTls = tuzTlsStreamConnect(engine, &a, 0, &tcpConfig, &c, nullptr, &e, this);
            ASSERT_NE(keptTls, nullptr) << errorText();
        } else {
            xnetstreamevents e{};
            e.Open = [](xnetstream *s, ptr d) { static_cast<CallRun *>(d)->opening(s); };
            e.Close = [](xnetstream *, xnetresult, const xerror *err, ptr d) {
                static_cast<CallRun *>(d)->failedOpen(err);
            };
            kept = tuzNetStreamConnect(engine, &a, 0, &tcpConfig, &e, this);
            ASSERT_NE(kept, nullptr) << errorText();
        }
    }

    void failedOpen(const xerror *err)
    {
        std::lock_guard<std::mutex> lock(m);
        // waitDone() also watches this text, so a failed connection ends the wait at once instead
        // of running into its timeout.
        createError = "transport closed before the call: " + errorText(err);
        cv.notify_all();
    }

    void opening(void *stream)
    {
        // The hook replaces making the call: unless it calls begin() itself, the stream just
        // opens.
        if (open)
            open(stream);
        else
            begin(stream);
        // Locked after the hook or begin(), since begin() takes the same non-recursive mutex.
        // Whoever sees opened also sees what the hook wrote.
        std::lock_guard<std::mutex> lock(m);
        opened = true;
        cv.notify_all();
    }

    // A new exchange for this run's request.
    rimo1exchange *exchange()
    {
        // A set source wins over body, and an empty body means a request with no body at all.
        BodyPtr b(source ? source : (body.empty() ? nullptr : tuzHttpBodyCopy(bv(body))));
        // The reference now belongs to b, so a later call on the same run must not pick it up
        // again.
        source = nullptr;
        PlanPtr plan = makePlan(method, url(), fields, b.get());
        rimo1exchange *x = plan ? tuzHttp1ExchangeCreate(plan.get(), nullptr, &exchangeEvents) : nullptr;
        // The exchange owns the plan once created; when creation fails, the smart pointer still
        // frees it.
        if (x)
            (void)plan.release();
        return x;
    }

    rimo1callevents events()
    {
        rimo1callevents e;
        tuzHttp1CallEventsInit(&e);
        e.Done = [](rimo1call *c, const rimo1callresult *r, ptr d) { static_cast<CallRun *>(d)->finished(c, r); };
        e.Progress = [](rimo1call *c, rimo1progress k, size_t n, ptr d) {
            auto *run = static_cast<CallRun *>(d);
            {
                std::lock_guard<std::mutex> lock(run->m);
                run->progress.emplace_back(k, n);
            }
            // Called after the lock is released, so the hook may take m.
            if (run->progressed)
                run->progressed(c, k, n);
        };
        e.Data = this;
        return e;
    }

    // Makes the call over the stream with a reference of its own.
    void begin(void *stream)
    {
        rimo1exchange *x = exchange();
        rimo1callevents e = events();
        const rimo1callconfig *cfg = useConfig ? &config : nullptr;
        rimo1call *c;
        if (tls) {
            // The call takes over this extra reference if it is created. A refused creation leaves
            // it with the caller, hence the destroy below; keptTls stays untouched either way.
            auto *s = tuzTlsStreamRef(static_cast<xtlsstream *>(stream));
            c = tuzHttp1CallTls(s, x, cfg, &e);
            if (!c)
                tuzTlsStreamDestroy(s);
        } else {
            auto *s = tuzNetStreamRef(static_cast<xnetstream *>(stream));
            c = tuzHttp1CallTcp(s, x, cfg, &e);
            if (!c)
                tuzNetStreamDestroy(s);
        }
        // A done hook may call begin() for the next call on the same transport, because finished()
        // does not hold m while the hook runs.
        std::lock_guard<std::mutex> lock(m);
        call = c;
        if (!c) {
            createError = errorText();
            // A refused creation leaves the exchange with the caller too. Aborting the stream then
            // keeps it from lingering with no call to use it.
            tuzHttp1ExchangeDestroy(x);
            tls ? (void)tuzTlsStreamAbort(static_cast<xtlsstream *>(stream))
                : (void)tuzNetStreamAbort(static_cast<xnetstream *>(stream));
            return;
        }
        if (started)
            started(c);
    }

    void finished(rimo1call *c, const rimo1callresult *r)
    {
        {
            // Scoped to the copy, because done hooks lock m themselves to replace or clear call.
            std::lock_guard<std::mutex> lock(m);
            Outcome &o = out;
            o.result = r->Result;
            o.state = tuzHttp1CallState(c);
            o.errorMatchesQuery = tuzHttp1CallError(c) == r->Error;
            if (const xerror *e = r->Error) {
                o.kind = tuzErrorKind(e);
                o.code = tuzErrorCode(e);
                o.domain = tuzErrorDomain(e);
                o.operation = tuzErrorOperation(e);
                o.message = tuzErrorMessage(e);
                o.cause = causeText(e);
            }
            o.hasResponse = r->Response != nullptr;
            o.status = r->Response ? tuzHttpResponseStatus(r->Response) : 0;
            o.body = text(tuzHttpResponseBody(r->Response));
            o.response = describe(r->Response);
            o.buffered = r->Buffered;
            o.reusable = r->Reusable;
            o.upgraded = r->Upgraded;
            o.tcp = r->Tcp != nullptr;
            o.tls = r->Tls != nullptr;
        }
        bool taken = done && done(c, r);
        // A transport handed back in the result belongs to the receiver, so one the hook did not
        // take is closed and its reference dropped here.
        if (!taken && r->Tcp) {
            tuzNetStreamClose(r->Tcp);
            tuzNetStreamDestroy(r->Tcp);
        }
        if (!taken && r->Tls) {
            tuzTlsStreamClose(r->Tls);
            tuzTlsStreamDestroy(r->Tls);
        }
        tuzHttpResponseDestroy(r->Response);
        std::lock_guard<std::mutex> lock(m);
        // Counted last so waiters wake to a complete outcome. With five chained calls dones
        // reaches 5 while out describes the fifth.
        ++out.dones;
        cv.notify_all();
    }

    // The predicate runs with m held, so it may read the guarded fields but must not call
    // progressBytes(). It is rechecked on notify_all(), which progress reports do not send.
    // Returns false if it still fails after the timeout.
    template <class Pred>
    bool waitUntil(Pred pred, int seconds = 30)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return pred(); });
    }
    // Done ran, or the call could not be made.
    bool waitDone()
    {
        // True from the first Done on, so tests that chain calls need a predicate of their own.
        return waitUntil([&] { return out.dones > 0 || !createError.empty(); });
    }
    size_t progressBytes(rimo1progress kind)
    {
        std::lock_guard<std::mutex> lock(m);
        size_t n = 0;
        // Reports of other kinds add 0: two matching reports of 7 and 3 bytes give 10.
        for (auto &[k, bytes] : progress)
            n += k == kind ? bytes : 0;
        return n;
    }
};

// A running one-worker engine, so the test thread is always a foreign one;
// streams retire on the worker before the engine goes.
class CallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tuzClearError();
        engine = startEngine(1);
    }
    void TearDown() override
    {
        xnetenginestats st;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // A test's CallRun is gone by now, but the worker may still be retiring its streams, so
        // this yields until no object is live. The deadline keeps a leaked object from hanging the
        // run.
        while (engine && tuzNetEngineStats(engine, &st) && st.LiveObjects != 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_TRUE(tuzNetEngineDestroy(engine)) << errorText();
        tuzClearError();
    }
    xnetengine *engine = nullptr;
};

}  // namespace call_harness

#endif
