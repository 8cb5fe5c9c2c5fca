// Helpers of the client call tests: a running engine with a client over it,
// what one call's Done saw (copied on the worker, waited for by the test
// thread), the python origin of client_call_origin.py, a raw loopback peer
// the test thread drives by hand to hold a call in one phase, and curl's
// view of a URL.
#ifndef RIMO_TESTS_CLIENT_CALL_TEST_UTIL_H
#define RIMO_TESTS_CLIENT_CALL_TEST_UTIL_H

#include <tuz/http_client.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "rimo/http/call_test_util.h"

namespace client_call {

using stream_harness::Child;
using stream_harness::errorText;
using stream_harness::material;

// What Done reported.
struct Record {
    // Drives HTTP calls through a client on a running engine and keeps what their completion
    // callbacks reported. ClientTest::run submits a request with Record::done and blocks in
    // Record::wait; the callback, given the record's address as its context, copies the outcome
    // out under the mutex, destroys the response or streams it was handed, and signals. The record
    // must therefore outlive the callback. URLs come either from a python child process or from a
    // socket the test serves by hand, and curl() supplies the body to compare with.
    std::mutex m;
    std::condition_variable cv;
    int dones = 0;
    rimocall *call = nullptr;
    xnetresult result = XNET_RESULT_AGAIN;
    rimocallinfo info{};
    rimocallstate stateInDone = RIMO_CALL_QUEUED;
    bool errorMatchesQuery = false;
    xerrkind kind = XERR_NONE;
    int32_t code = 0;
    std::string domain, operation, message, chain, innermost;
    uint16_t status = 0;
    std::string body;
    std::string contentType;
    size_t redirects = 0;
    bool onWorker = false;

    static void done(rimocall *call, const rimocallresult *r, ptr data)
    {
        auto *o = static_cast<Record *>(data);
        std::lock_guard<std::mutex> lock(o->m);
        // Counted rather than flagged, so a test can tell a repeated callback from a single one.
        o->dones++;
        o->call = call;
        o->result = r->Result;
        o->info = r->Info;
        o->stateInDone = tuzHttpCallState(call);
        // Compares pointers, not texts: the query has to return the very error object the callback
        // was given.
        o->errorMatchesQuery = tuzHttpCallError(call) == r->Error;
        o->onWorker = tuzNetWorkerIsCurrent(tuzHttpCallWorker(call));
        if (const xerror *e = r->Error) {
            o->kind = tuzErrorKind(e);
            o->code = tuzErrorCode(e);
            o->domain = tuzErrorDomain(e);
            o->operation = tuzErrorOperation(e) ? tuzErrorOperation(e) : "";
            o->message = tuzErrorMessage(e);
            // Walks from the reported error to its root cause. Two levels give "d1:m1 <- d2:m2",
            // and since innermost is overwritten at each step it ends as "m2".
            for (const xerror *c = e; c; c = tuzErrorCause(c)) {
                o->chain += std::string(c == e ? "" : " <- ") + tuzErrorDomain(c) + ":" + tuzErrorMessage(c);
                o->innermost = tuzErrorMessage(c);
            }
        }
        if (rimoresponse *resp = r->Response) {
            o->status = tuzHttpResponseStatus(resp);
            xbytesview b = tuzHttpResponseBody(resp);
            // The bytes are copied because the response that holds them is destroyed a few lines
            // below.
            o->body.assign(reinterpret_cast<const char *>(b.Data), b.Size);
            if (const rimofield *ct = tuzHttpResponseHeader(resp, TUZ_STR_LITERAL("Content-Type")))
                o->contentType.assign(ct->Value.Data, ct->Value.Size);
            o->redirects = tuzHttpResponseRedirects(resp);
            tuzHttpResponseDestroy(resp);
        }
        if (r->Tcp) {
            tuzNetStreamAbort(r->Tcp);
            tuzNetStreamDestroy(r->Tcp);
        }
        if (r->Tls) {
            tuzTlsStreamAbort(r->Tls);
            tuzTlsStreamDestroy(r->Tls);
        }
        // Notified with the mutex still held: the waiter cannot return and let the record go out
        // of scope while cv is still in use here.
        o->cv.notify_all();
    }

    bool wait(int seconds = 60)
    {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers a callback that ran before the wait began, which returns true at
        // once. False means the time ran out with no callback.
        return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return dones > 0; });
    }
};

// The python origin, plain or TLS with the test CA's localhost leaf (or
// the named one).
struct PythonOrigin {
    Child child;
    uint16_t port = 0;
    bool tls = false;
    explicit PythonOrigin(bool secure = false, const std::string &leaf = "server") : tls(secure)
    {
        std::vector<std::string> argv{NUVO_PYTHON, NUVO_SOURCE_DIR "/tests/rimo/client/client_call_origin.py"};
        if (secure)
            argv.insert(argv.end(), {"--tls", material().path(leaf + ".pem"), material().path(leaf + ".key")});
        EXPECT_TRUE(child.start(argv, true));
        // The port is parsed from the child's output, so its first line has to be there before
        // number() looks for it.
        EXPECT_TRUE(child.waitFor("\n")) << child.output;
        port = uint16_t(child.number("port"));
    }
    std::string url(const std::string &path, const std::string &host = "127.0.0.1") const
    {
        return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port) + path;
    }
};

// A loopback listener the test thread serves by hand.
struct RawPeer {
    Listener listener;
    int fd = -1;
    ~RawPeer()
    {
        if (fd >= 0)
            close(fd);
    }
    std::string url(const std::string &path = "/", const char *scheme = "http") const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(listener.port) + path;
    }
    // A failed accept leaves fd negative, which the destructor takes as nothing to close.
    bool accept() { return (fd = listener.acceptOne()) >= 0; }
    // Reads until `what` arrived (or, empty, any byte).
    bool readUntil(const std::string &what, int seconds = 30)
    {
        std::string got;
        // Searches everything read so far, so a marker split over two reads is still found: "\r\n"
        // followed by "\r\n" matches "\r\n\r\n". Bytes past the marker are dropped with got, and a
        // later call does not see them.
        while (what.empty() ? got.empty() : got.find(what) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            // The timeout restarts with each chunk, so it bounds the silence between reads and not
            // the whole wait.
            if (poll(&p, 1, seconds * 1000) != 1)
                return false;
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return false;
            got.append(buf, size_t(n));
        }
        return true;
    }
    void send(const std::string &s) { EXPECT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size())); }
};

inline rimorequest *request(const std::string &url, const char *method = "GET")
{
    rimorequest *r = tuzHttpRequestCreate(xstrview{method, strlen(method)}, xstrview{url.data(), url.size()});
    EXPECT_NE(r, nullptr) << errorText();
    return r;
}

// curl's status line, headers and body of a URL, with -k for the test CA.
inline std::string curl(const std::string &url, const std::string &extra = "")
{
    // The URL is quoted for the shell, but extra is not, so it can carry several options at once.
    std::string cmd = "curl -s -S --max-time 30 --cacert '" + material().path("ca.pem") + "' " + extra + " '" + url +
                      "'";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    // curl exits with 0 for an HTTP error status too unless told otherwise, so a 404 page passes
    // here and only a failed transfer does not.
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// A running engine and a client trusting the test CA.
class ClientTest : public call_harness::CallTest {
protected:
    void SetUp() override
    {
        CallTest::SetUp();
        client = makeClient();
    }
    void TearDown() override
    {
        if (client) {
            // The order is abort, wait for the close, then destroy: the future has to be taken
            // while the client pointer is still held, and the client is gone before the base class
            // tears down.
            EXPECT_TRUE(tuzHttpClientAbort(client));
            xfuture *closed = tuzHttpClientWaitAsync(client);
            EXPECT_NE(closed, nullptr) << errorText();
            if (closed) {
                EXPECT_EQ(tuzFutureWait(closed), XWAIT_OK);
                tuzFutureDestroy(closed);
            }
            tuzHttpClientDestroy(client);
        }
        CallTest::TearDown();
    }
    rimoclient *makeClient(const std::function<void(rimoclientconfig &)> &tweak = {})
    {
        rimoclientconfig c;
        tuzHttpClientConfigInit(&c);
        c.TlsVerifier = material().verifier;
        c.SystemTrust = false;
        // Applied last, so a test can override the test CA settings above as well as the defaults.
        if (tweak)
            tweak(c);
        rimoclient *cl = tuzHttpClientCreate(engine, &c);
        EXPECT_NE(cl, nullptr) << errorText();
        return cl;
    }
    // Runs one call to its end; the call reference is the record's.
    rimocall *run(Record &rec, const std::string &url, const rimocalloptions *options = nullptr,
                  rimoclient *on = nullptr)
    {
        rimorequest *r = request(url);
        rimocall *call = tuzHttpClientDo(on ? on : client, r, options, Record::done, &rec);
        EXPECT_NE(call, nullptr) << errorText();
        // Released right after the submit, before the call has been waited for; the test keeps
        // only the call reference.
        tuzHttpRequestDestroy(r);
        if (call) {
            EXPECT_TRUE(rec.wait());
        }
        return call;
    }
    rimoclient *client = nullptr;
};

inline rimocalloptions options()
{
    rimocalloptions o;
    tuzHttpCallOptionsInit(&o);
    return o;
}

}  // namespace client_call

#endif
