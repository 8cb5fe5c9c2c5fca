// The convenience front ends against nginx and a python3 http.server
// origin: the three forms agree with curl, bodies and content types arrive
// as given, refusals leave nothing submitted, the blocking forms refuse
// the client's own workers, and calls in flight outlive the last owner or
// end with an abort.
#include <functional>
#include <vector>

#include "client_front_test.h"

namespace {

using namespace front;

// Checks the short call forms of the HTTP client (callback, future and blocking) against nginx and
// a python origin. forms() puts nine entry points behind one signature, so the refusal tests can
// push the same bad input through each; the other tests call the forms directly and compare with
// curl, the echoed request or the client's counters. A Completion is filled on a worker, so a test
// expecting an answer waits on it before reading. The held-call tests rely on order: submit, see
// the origin report the call as held, end the client, and only then release the origin.
constexpr cstr kDomain = "tuz.http.client";

struct Form {
    cstr name;
    // The operation name expected in the error of a refused call. It is shared by the three forms
    // of a family, and the null-callback test also uses it to pick out the callback forms.
    cstr operation;
    // Submits through the form; true when it answered something.
    std::function<bool(rimoclient *, const std::string &url, rimocallproc done, Completion *)> run;
};

// Every form with the same request: GET forms take the URL, the others
// send "body" as text/plain.
std::vector<Form> forms()
{
    // The lambdas below copy these views, not the bytes. That holds after forms() returns only
    // because the views point at string literals; a view of a local string would dangle.
    const xbytesview body{reinterpret_cast<const uint8_t *>("body"), 4};
    const xstrview type{"text/plain", 10};
    const xstrview put{"PUT", 3};
    // Gives the reference back at once and reports only whether there was one, so an unexpectedly
    // accepted call fails the test without leaking its handle.
    auto call = [](rimocall *c) {
        if (c)
            tuzHttpCallDestroy(c);
        return c != nullptr;
    };
    auto result = [](rimoresult *r) {
        if (r)
            tuzHttpResultDestroy(r);
        return r != nullptr;
    };
    auto future = [](xfuture *f) {
        if (f) {
            // An accepted call is waited out first, so it cannot still be running when the test
            // moves on to the next form.
            tuzFutureWait(f);
            tuzFutureDestroy(f);
        }
        return f != nullptr;
    };
    return {
        {"Get", "submit-http-easy",
         [=](rimoclient *c, const std::string &u, rimocallproc d, Completion *x) {
             return call(tuzHttpClientGet(c, sv(u), nullptr, d, x));
         }},
        {"Post", "submit-http-easy",
         [=](rimoclient *c, const std::string &u, rimocallproc d, Completion *x) {
             return call(tuzHttpClientPost(c, sv(u), body, type, nullptr, d, x));
         }},
        {"SendBytes", "submit-http-easy",
         [=](rimoclient *c, const std::string &u, rimocallproc d, Completion *x) {
             return call(tuzHttpClientSendBytes(c, put, sv(u), body, type, nullptr, d, x));
         }},
        {"GetAsync", "submit-http-easy-future",
         [=](rimoclient *c, const std::string &u, rimocallproc, Completion *) {
             return future(tuzHttpClientGetAsync(c, sv(u), nullptr));
         }},
        {"PostAsync", "submit-http-easy-future",
         [=](rimoclient *c, const std::string &u, rimocallproc, Completion *) {
             return future(tuzHttpClientPostAsync(c, sv(u), body, type, nullptr));
         }},
        {"SendBytesAsync", "submit-http-easy-future",
         [=](rimoclient *c, const std::string &u, rimocallproc, Completion *) {
             return future(tuzHttpClientSendBytesAsync(c, put, sv(u), body, type, nullptr));
         }},
        {"GetSync", "run-http-easy-sync",
         [=](rimoclient *c, const std::string &u, rimocallproc, Completion *) {
             return result(tuzHttpClientGetSync(c, sv(u), nullptr));
         }},
        {"PostSync", "run-http-easy-sync",
         [=](rimoclient *c, const std::string &u, rimocallproc, Completion *) {
             return result(tuzHttpClientPostSync(c, sv(u), body, type, nullptr));
         }},
        {"SendBytesSync", "run-http-easy-sync",
         [=](rimoclient *c, const std::string &u, rimocallproc, Completion *) {
             return result(tuzHttpClientSendBytesSync(c, put, sv(u), body, type, nullptr));
         }},
    };
}

TEST_F(FrontTest, EveryFormRefusesANullClientAndTheCallbackFormsANullCallback)
{
    Completion never;
    for (const Form &f : forms()) {
        SCOPED_TRACE(f.name);
        EXPECT_FALSE(f.run(nullptr, "http://127.0.0.1:9/", Completion::proc, &never));
        expectError({XERR_ARGUMENT, kDomain, RIMO_CLIENT_ERROR_ARGUMENT, f.operation,
                     "HTTP client and required completion callback must not be null"});
        // Only these forms pass the callback on. The future and blocking wrappers ignore that
        // argument, so with a valid client they would really submit the request.
        if (strcmp(f.operation, "submit-http-easy") == 0) {
            EXPECT_FALSE(f.run(client, "http://127.0.0.1:9/", nullptr, &never));
            expectError({XERR_ARGUMENT, kDomain, RIMO_CLIENT_ERROR_ARGUMENT, f.operation});
        }
    }
    rimoclientstats s;
    ASSERT_TRUE(tuzHttpClientStats(client, &s));
    // Together with never.calls below this shows that a refusal happens before anything is
    // submitted: no request was counted and no callback was run.
    EXPECT_EQ(s.RequestsStarted, 0u);
    EXPECT_EQ(never.calls, 0);
}

TEST_F(FrontTest, RequestErrorsPassThroughAndNothingIsSubmitted)
{
    Completion never;
    for (const Form &f : forms()) {
        SCOPED_TRACE(f.name);
        EXPECT_FALSE(f.run(client, "ftp://127.0.0.1/file", Completion::proc, &never));
        ASSERT_NE(tuzGetError(), nullptr);
        // The scheme is rejected while the request is being built, and the error keeps the request
        // domain instead of being rewrapped under kDomain.
        EXPECT_STREQ(tuzErrorDomain(tuzGetError()), RIMO_REQUEST_DOMAIN);
        // Cleared so that the next form cannot pass the check on the error left by this one.
        tuzClearError();
    }
    rimoclientstats s;
    ASSERT_TRUE(tuzHttpClientStats(client, &s));
    EXPECT_EQ(s.RequestsStarted, 0u);
    EXPECT_EQ(never.calls, 0);
}

TEST_F(FrontTest, TheThreeGetFormsAgreeWithCurlOnNginx)
{
    // The body is 3003 bytes, and the distinct ending makes a truncated one show up in the
    // comparison.
    Nginx nginx(std::string(3000, 'n') + "end");
    ASSERT_TRUE(nginx.answers());
    // The missing path shows that an HTTP error status is still a completed call: the result is OK
    // and the server's error page and status come back as for any other response.
    for (const char *path : {"/file.txt", "/missing"}) {
        SCOPED_TRACE(path);
        std::string url = nginx.url(path);
        std::string want = curlView(url);

        Completion c;
        rimocall *call = tuzHttpClientGet(client, sv(url), nullptr, Completion::proc, &c);
        ASSERT_NE(call, nullptr) << errorText();
        // Dropping the handle does not cancel the call; the completion below still gets its
        // outcome.
        tuzHttpCallDestroy(call);
        c.wait();
        EXPECT_EQ(c.result, XNET_RESULT_OK) << c.error;
        EXPECT_EQ(c.body + " " + std::to_string(c.status), want);

        xfuture *f = tuzHttpClientGetAsync(client, sv(url), nullptr);
        ASSERT_NE(f, nullptr) << errorText();
        EXPECT_EQ(tuzFutureWait(f), XWAIT_OK);
        ASSERT_EQ(tuzFutureState(f), XFUTURE_RESOLVED) << (tuzFutureError(f) ? tuzErrorMessage(tuzFutureError(f)) : "");
        // viewOf destroys the result it is given, while the future still holds its own value. The
        // extra reference is the one viewOf consumes; the other goes with tuzFutureDestroy.
        EXPECT_EQ(viewOf(tuzHttpResultRef(static_cast<rimoresult *>(tuzFutureValue(f)))), want);
        tuzFutureDestroy(f);

        rimoresult *r = tuzHttpClientGetSync(client, sv(url), nullptr);
        ASSERT_NE(r, nullptr) << errorText();
        EXPECT_EQ(viewOf(r), want);
    }
    rimoclientstats s;
    ASSERT_TRUE(tuzHttpClientStats(client, &s));
    // Two paths times three forms make 6. The curl fetches are not made through this client and do
    // not count.
    EXPECT_EQ(s.RequestsStarted, 6u);
    EXPECT_EQ(s.RequestsCompleted, 6u);
}

TEST_F(FrontTest, BodiesAndContentTypesArriveAsGiven)
{
    Origin origin;
    std::string url = origin.url("/echo");
    const xbytesview none{nullptr, 0};
    // The size is given by hand and must match the literal: {"a":1} is 7 bytes, the same number
    // the cases expect as Content-Length.
    const xbytesview json{reinterpret_cast<const uint8_t *>("{\"a\":1}"), 7};
    const xstrview jsonType{"application/json", 16};
    struct Case {
        cstr name;
        std::function<rimoresult *()> run;
        cstr firstLine;
        cstr contentType; // null: no Content-Type field
        cstr length;
        cstr body;
    };
    const Case cases[] = {
        {"post json", [&] { return tuzHttpClientPostSync(client, sv(url), json, jsonType, nullptr); }, "POST /echo",
         "application/json", "7", "{\"a\":1}"},
        {"empty post, no type", [&] { return tuzHttpClientPostSync(client, sv(url), none, {}, nullptr); },
         "POST /echo", nullptr, "0", ""},
        {"patch without type",
         [&] { return tuzHttpClientSendBytesSync(client, {"PATCH", 5}, sv(url), json, {}, nullptr); },
         "PATCH /echo", nullptr, "7", "{\"a\":1}"},
        {"delete, empty body with type",
         [&] { return tuzHttpClientSendBytesSync(client, {"DELETE", 6}, sv(url), none, jsonType, nullptr); },
         "DELETE /echo", "application/json", "0", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rimoresult *r = c.run();
        ASSERT_NE(r, nullptr) << errorText();
        // Copied into a string because the next line destroys the result that owns the body.
        std::string echo = text(tuzHttpResponseBody(tuzHttpResultResponse(r)));
        tuzHttpResultDestroy(r);
        EXPECT_EQ(echo.substr(0, echo.find('\n')), c.firstLine);
        // The echo is the request line, the headers, an empty line and the body. For "POST
        // /echo\nA: b\n\nbody" the double newline is found at 15, so head is 16 characters and
        // keeps its last newline, and the body starts at 17.
        std::string head = echo.substr(0, echo.find("\n\n") + 1);
        EXPECT_EQ(echo.substr(head.size() + 1), c.body);
        // The trailing newline makes the match exact: a length of "7" does not match "70". It
        // works for the last header too because head keeps that header's newline.
        EXPECT_NE(head.find(std::string("Content-Length: ") + c.length + "\n"), std::string::npos) << head;
        if (c.contentType) {
            EXPECT_NE(head.find(std::string("Content-Type: ") + c.contentType + "\n"), std::string::npos) << head;
        } else {
            EXPECT_EQ(head.find("Content-Type:"), std::string::npos) << head;
        }
    }
}

TEST_F(FrontTest, BlockingFormsRefuseAWorkerOfTheClientsEngine)
{
    Nginx nginx("x");
    ASSERT_TRUE(nginx.answers());
    std::string url = nginx.url("/file.txt");
    std::vector<std::string> refusals;
    Completion c;
    // Runs on the worker, inside the callback and before the completion is signalled. refusals is
    // therefore complete once c.wait() returns, and needs no lock of its own.
    c.onDone = [&](rimocall *) {
        const xbytesview body{nullptr, 0};
        const std::function<rimoresult *()> blocking[] = {
            [&] { return tuzHttpClientGetSync(client, sv(url), nullptr); },
            [&] { return tuzHttpClientPostSync(client, sv(url), body, {}, nullptr); },
            [&] { return tuzHttpClientSendBytesSync(client, {"PUT", 3}, sv(url), body, {}, nullptr); },
        };
        for (const auto &form : blocking) {
            rimoresult *r = form();
            const xerror *e = tuzGetError();
            // Kept as text because the error is cleared at the end of the round and the comparison
            // is made later on the test thread. A form that gave a result or left no error becomes
            // "answered", which cannot match the expected refusal.
            refusals.push_back(r || !e ? "answered" : std::string(tuzErrorOperation(e)) + ": " + tuzErrorMessage(e));
            if (e) {
                EXPECT_EQ(tuzErrorKind(e), XERR_STATE);
                EXPECT_EQ(tuzErrorCode(e), RIMO_CLIENT_ERROR_INTERNAL);
            }
            if (r)
                tuzHttpResultDestroy(r);
            tuzClearError();
        }
    };
    rimocall *call = tuzHttpClientGet(client, sv(url), nullptr, Completion::proc, &c);
    ASSERT_NE(call, nullptr) << errorText();
    tuzHttpCallDestroy(call);
    c.wait();
    // Checked before the loop, which would pass without testing anything if the callback had
    // recorded nothing.
    ASSERT_EQ(refusals.size(), 3u);
    for (const std::string &r : refusals)
        EXPECT_EQ(r, "wait-http-call: network Worker cannot block on its own HTTP call");
    rimoclientstats s;
    ASSERT_TRUE(tuzHttpClientStats(client, &s));
    // Only the outer GET counts; the three refused calls never became requests.
    EXPECT_EQ(s.RequestsStarted, 1u);
}

TEST_F(FrontTest, CallsInFlightOutliveTheLastOwner)
{
    Origin origin;
    // Declared outside the loop because the callbacks write here long after the submits, even
    // after the client has been released.
    Completion done[3];
    for (int i = 0; i < 3; i++) {
        rimocall *call =
            tuzHttpClientGet(client, sv(origin.url("/held/" + std::to_string(i))), nullptr, Completion::proc, &done[i]);
        ASSERT_NE(call, nullptr) << errorText();
        tuzHttpCallDestroy(call);
    }
    // Waits until the origin has reported all three requests as held. Without this the client
    // could be destroyed before a call had reached the server.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(origin.child.waitFor("holding " + std::to_string(i)));
    // Has to be taken before the destroy, after which this test may no longer use the client
    // pointer.
    xfuture *closed = tuzHttpClientWaitAsync(client);
    tuzHttpClientDestroy(client); // the last owner: a drain, the calls go on
    // Tells TearDown that there is no client left to wait for and destroy.
    client = nullptr;
    // Cannot be resolved yet: the origin is still holding the three responses, so the draining
    // client still has calls.
    EXPECT_EQ(tuzFutureState(closed), XFUTURE_PENDING);
    origin.release();
    for (int i = 0; i < 3; i++) {
        done[i].wait();
        EXPECT_EQ(done[i].result, XNET_RESULT_OK) << done[i].error;
        EXPECT_EQ(done[i].body, "held " + std::to_string(i));
    }
    // The client closes once the last call left; the leak check sees its
    // memory go with that call.
    EXPECT_EQ(tuzFutureWait(closed), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(closed), XFUTURE_RESOLVED);
    tuzFutureDestroy(closed);
}

TEST_F(FrontTest, AbortCancelsCallsInFlightAndRefusesNewOnes)
{
    Origin origin;
    Completion held;
    rimocall *call = tuzHttpClientGet(client, sv(origin.url("/held/0")), nullptr, Completion::proc, &held);
    ASSERT_NE(call, nullptr) << errorText();
    ASSERT_TRUE(origin.child.waitFor("holding 0"));
    EXPECT_TRUE(tuzHttpClientAbort(client));
    held.wait();
    // The origin has not been released at this point, so the call can only have ended through the
    // abort and not through a late response.
    EXPECT_EQ(held.result, XNET_RESULT_CANCELLED);
    EXPECT_EQ(held.code, RIMO_CLIENT_ERROR_CANCELLED);
    // This test keeps its call handle, unlike the others, so that the final state can be read
    // after the callback.
    EXPECT_EQ(tuzHttpCallState(call), RIMO_CALL_CANCELLED);
    tuzHttpCallDestroy(call);

    xfuture *closed = tuzHttpClientWaitAsync(client);
    EXPECT_EQ(tuzFutureWait(closed), XWAIT_OK);
    tuzFutureDestroy(closed);
    EXPECT_EQ(tuzHttpClientState(client), RIMO_CLIENT_CLOSED);
    // Aborting or draining a client that is already closed succeeds and changes nothing for the
    // new call below, which is refused either way.
    EXPECT_TRUE(tuzHttpClientAbort(client));
    EXPECT_TRUE(tuzHttpClientDrain(client)); // closed, no longer aborting
    EXPECT_EQ(tuzHttpClientGetSync(client, sv(origin.url("/file")), nullptr), nullptr);
    expectError({XERR_CLOSED, kDomain, RIMO_CLIENT_ERROR_STATE, nullptr, "HTTP client is not accepting new calls"});
    origin.release();
}

}  // namespace
