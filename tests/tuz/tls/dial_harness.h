// Shared pieces of the TLS dial tests: what one dial's Done saw (written on
// the worker, waited on by the test thread), the dial configuration the tests
// start from, and a resolver whose lookups block until the test lets them go.
#ifndef TUZ_TESTS_TLS_DIAL_HARNESS_H
#define TUZ_TESTS_TLS_DIAL_HARNESS_H

#include "tuz/tls/stream_harness.h"

#include <thread>

namespace dial_harness {

using namespace stream_harness;

// One dial's completion. `conn` (may be null) is the stream's event log,
// checked at Done time for the caller's Open.
struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    xnetresult result = XNET_RESULT_OK;
    xtlsstream *stream = nullptr; // the reference Done handed over
    xtlsdialstate state = XTLS_DIAL_RESOLVING;
    std::string message, operation, rootMessage, rootDomain;
    xerrkind kind = XERR_NONE;
    bool errorMatchesStored = false;
    bool openBeforeDone = false;
    bool onWorker = false;
    Conn *conn = nullptr;
    std::thread::id creator = std::this_thread::get_id();

    ~Outcome()
    {
        if (stream) {
            tuzTlsStreamAbort(stream);
            if (conn)
                conn->waitClosed(30);
            tuzTlsStreamDestroy(stream);
        }
    }

    static void done(xtlsdial *dial, xnetresult result, xtlsstream *stream, const xerror *error, ptr data)
    {
        auto *o = static_cast<Outcome *>(data);
        bool opened = o->conn && o->conn->countOf("open") == 1;
        std::lock_guard<std::mutex> lock(o->m);
        o->calls++;
        o->result = result;
        o->stream = stream;
        o->state = tuzTlsDialState(dial);
        o->openBeforeDone = opened;
        o->onWorker = std::this_thread::get_id() != o->creator;
        o->errorMatchesStored = error == tuzTlsDialError(dial);
        if (error) {
            o->message = tuzErrorMessage(error);
            o->operation = tuzErrorOperation(error);
            o->kind = tuzErrorKind(error);
            const xerror *root = error;
            while (tuzErrorCause(root))
                root = tuzErrorCause(root);
            o->rootMessage = tuzErrorMessage(root);
            o->rootDomain = tuzErrorDomain(root);
        }
        o->cv.notify_all();
    }
    bool wait(int seconds = 60)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return calls > 0; });
    }
    int callCount()
    {
        std::lock_guard<std::mutex> lock(m);
        return calls;
    }
};

inline xtlsdialconfig dialConfig(int64_t timeout = 0)
{
    xtlsdialconfig c;
    tuzTlsDialConfigInit(&c);
    c.Timeout = timeout;
    return c;
}

// A lookup that answers 127.0.0.1 once the test opens the gate.
struct GateLookup {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool asked = false;
    xnetresolver *resolver = nullptr;

    GateLookup()
    {
        xnetresolverconfig rc;
        tuzNetResolverConfigInit(&rc);
        rc.Lookup = proc;
        rc.LookupData = this;
        resolver = tuzNetResolverCreate(&rc);
        EXPECT_NE(resolver, nullptr) << errorText();
    }
    ~GateLookup()
    {
        release();
        EXPECT_TRUE(tuzNetResolverDestroy(resolver)) << errorText();
    }
    static xnetaddrlist *proc(cstr, xnetfamily, ptr data)
    {
        auto *g = static_cast<GateLookup *>(data);
        std::unique_lock<std::mutex> lock(g->m);
        g->asked = true;
        g->cv.notify_all();
        g->cv.wait(lock, [&] { return g->open; });
        xnetaddr a = {};
        tuzNetAddrLoopback(&a, 4, 0);
        return tuzNetAddrListCreate(&a, 1);
    }
    bool waitAsked()
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return asked; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

}  // namespace dial_harness

#endif
