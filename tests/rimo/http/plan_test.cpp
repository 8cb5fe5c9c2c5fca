// Request preparation: the head bytes, the endpoint and the framing a plan
// takes from a request, the target forms, and every conflict between the
// user's fields and the body refused before anything is sent.
#include <tuz/http_exchange.h>

#include "exchange_test_util.h"

namespace {

// One row describes a request together with its preparation options. A null custom means that no
// custom target text is passed at all, while "" still counts as text and takes the same path as
// other strings.
struct Case {
    const char *name;
    std::string method, url;
    FieldList fields;
    int body; // -1 none, -2 unknown length, else a fixed body of that many bytes
    int form = RIMO1_TARGET_AUTO; // any value a C caller could store
    const char *custom = nullptr;
};

// Turns a row into a request and then into a plan. Null can mean that either step refused, so
// callers expecting a refusal also check the error. The request dies on return, hence the plan
// must not depend on it.
PlanPtr prepare(const Case &c, ScriptBody &script)
{
    RequestPtr r = makeRequest(c.method, c.url, c.fields);
    if (!r)
        return nullptr;
    if (c.body == -2) {
        // The local reference ends with this block, yet the body is needed by the preparation
        // below, so the request has to hold a reference of its own.
        BodyPtr b(script.body(RIMO_BODY_UNKNOWN));
        EXPECT_TRUE(tuzHttpRequestSetBody(r.get(), b.get()));
    } else if (c.body >= 0) {
        // A size of 0 still attaches a body, which differs from -1: an empty body produces
        // "Content-Length: 0", and no body produces no framing field. The empty content type keeps
        // the row's own fields unchanged.
        EXPECT_TRUE(tuzHttpRequestSetBytes(r.get(), bv(std::string(size_t(c.body), 'b')), sv("")));
    }
    rimo1requestoptions opt;
    tuzHttp1RequestOptionsInit(&opt);
    // Copying the bytes stores values such as 9 without converting them to the enum type first. It
    // relies on the enum member being as wide as an int.
    memcpy(&opt.TargetForm, &c.form, sizeof c.form);
    if (c.custom)
        opt.CustomTarget = sv(c.custom);
    return PlanPtr(tuzHttp1RequestPrepare(r.get(), &opt));
}

std::string head(const rimo1requestplan *p) { return text(tuzHttp1RequestPlanHead(p)); }

// The generated Host comes directly after the request line, followed by the user's fields in their
// given order. The fragment remains in the plan's URL but is left out of the target, because it is
// not sent to a server.
TEST(RequestPlan, GetHeadHasOriginTargetGeneratedHostThenUserFields)
{
    PlanPtr p = makePlan("GET", "http://Example.com/a/b?x=1&y#frag", {{"Accept", "*/*"}, {"X-Trace", "7"}});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(head(p.get()), "GET /a/b?x=1&y HTTP/1.1\r\nHost: Example.com\r\nAccept: */*\r\nX-Trace: 7\r\n\r\n");
    EXPECT_EQ(text(tuzHttp1RequestPlanMethod(p.get())), "GET");
    EXPECT_EQ(text(tuzHttp1RequestPlanUrl(p.get())), "http://Example.com/a/b?x=1&y#frag");
    EXPECT_EQ(text(tuzHttp1RequestPlanTarget(p.get())), "/a/b?x=1&y");
    EXPECT_EQ(text(tuzHttp1RequestPlanHost(p.get())), "Example.com");
    // The URL names no port, so 80 is derived from the http scheme.
    EXPECT_EQ(tuzHttp1RequestPlanPort(p.get()), 80);
    EXPECT_FALSE(tuzHttp1RequestPlanSecure(p.get()));
    EXPECT_FALSE(tuzHttp1RequestPlanClose(p.get()));
    EXPECT_FALSE(tuzHttp1RequestPlanExpectContinue(p.get()));
    // Without a body the mode is NONE, the length is 0 rather than unknown, and there are no
    // closing bytes to send.
    EXPECT_EQ(tuzHttp1RequestPlanBodyMode(p.get()), RIMO_REQUEST_BODY_NONE);
    EXPECT_EQ(tuzHttp1RequestPlanBodyLength(p.get()), 0u);
    EXPECT_EQ(tuzHttp1RequestPlanBody(p.get()), nullptr);
    EXPECT_EQ(tuzHttp1RequestPlanEnd(p.get()).Size, 0u);
}

// The endpoint comes from the URL; Host keeps an explicit port as written
// and drops a bare colon; a user Host replaces it in its own position.
TEST(RequestPlan, EndpointAndHostFollowTheUrl)
{
    // host is the name to connect to and wire is the complete head. They differ on purpose:
    // "[::1]:81" connects to "::1" but is sent with its brackets, and "0443" is read as port 443
    // but sent as written. In the last row the user's Host says other.example, yet the connection
    // still goes to h.example.
    struct {
        const char *url;
        FieldList fields;
        const char *host, *wire;
        uint16 port;
        bool secure;
    } cases[] = {
        {"https://h.example/", {}, "h.example", "GET / HTTP/1.1\r\nHost: h.example\r\n\r\n", 443, true},
        {"http://h.example:8080", {}, "h.example", "GET / HTTP/1.1\r\nHost: h.example:8080\r\n\r\n", 8080, false},
        {"https://h.example:0443/", {}, "h.example", "GET / HTTP/1.1\r\nHost: h.example:0443\r\n\r\n", 443, true},
        {"http://h.example:/x", {}, "h.example", "GET /x HTTP/1.1\r\nHost: h.example\r\n\r\n", 80, false},
        {"http://[::1]:81/", {}, "::1", "GET / HTTP/1.1\r\nHost: [::1]:81\r\n\r\n", 81, false},
        {"HTTPS://h.example/", {{"A", "1"}, {"host", "other.example"}, {"B", "2"}}, "h.example",
         "GET / HTTP/1.1\r\nA: 1\r\nhost: other.example\r\nB: 2\r\n\r\n", 443, true},
    };
    for (const auto &c : cases) {
        PlanPtr p = makePlan("GET", c.url, c.fields);
        ASSERT_NE(p, nullptr) << c.url;
        EXPECT_EQ(head(p.get()), c.wire) << c.url;
        EXPECT_EQ(text(tuzHttp1RequestPlanHost(p.get())), c.host) << c.url;
        EXPECT_EQ(tuzHttp1RequestPlanPort(p.get()), c.port) << c.url;
        EXPECT_EQ(tuzHttp1RequestPlanSecure(p.get()), c.secure) << c.url;
    }
}

// The body decides the framing unless the user's fields already do. An unknown length needs
// chunked coding and a known one gets Content-Length; a generated framing field stands between
// Host and the user's fields, and a user's own field is not duplicated.
TEST(RequestPlan, FramingFollowsTheBodyAndTheUserFields)
{
    ScriptBody script{{"abc"}};
    // In the last row the user asks for chunked coding on a 4-byte body, so the mode is CHUNKED
    // while the length stays 4. " Chunked " is recognised despite its case and blanks, and is sent
    // unchanged, which gives two spaces after the colon.
    struct {
        Case c;
        rimorequestbodymode mode;
        uint64 length;
        const char *wire, *end;
    } cases[] = {
        {{"unknown length", "POST", "http://h/u", {}, -2}, RIMO_REQUEST_BODY_CHUNKED, RIMO_BODY_UNKNOWN,
         "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n"},
        {{"empty", "POST", "http://h/u", {}, 0}, RIMO_REQUEST_BODY_FIXED, 0,
         "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", ""},
        {{"four bytes", "PUT", "http://h/u", {{"X", "y"}}, 4}, RIMO_REQUEST_BODY_FIXED, 4,
         "PUT /u HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nX: y\r\n\r\n", ""},
        {{"user length", "PUT", "http://h/u", {{"content-length", "4"}}, 4}, RIMO_REQUEST_BODY_FIXED, 4,
         "PUT /u HTTP/1.1\r\nHost: h\r\ncontent-length: 4\r\n\r\n", ""},
        {{"user chunked", "PUT", "http://h/u", {{"Transfer-Encoding", " Chunked "}}, 4}, RIMO_REQUEST_BODY_CHUNKED, 4,
         "PUT /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  Chunked \r\n\r\n", "0\r\n\r\n"},
    };
    for (const auto &t : cases) {
        PlanPtr p = prepare(t.c, script);
        ASSERT_NE(p, nullptr) << t.c.name;
        EXPECT_EQ(tuzHttp1RequestPlanBodyMode(p.get()), t.mode) << t.c.name;
        EXPECT_EQ(tuzHttp1RequestPlanBodyLength(p.get()), t.length) << t.c.name;
        EXPECT_EQ(head(p.get()), t.wire) << t.c.name;
        // A chunked body is closed by a zero-size chunk and an empty line, "0\r\n\r\n". A fixed
        // body ends when its announced length has been sent, so nothing follows it.
        EXPECT_EQ(text(tuzHttp1RequestPlanEnd(p.get())), t.end) << t.c.name;
        // Even the empty body is a real object here, so a null body pointer means that the request
        // had none.
        EXPECT_NE(tuzHttp1RequestPlanBody(p.get()), nullptr) << t.c.name;
    }
}

TEST(RequestPlan, TargetForms)
{
    ScriptBody script;
    struct {
        Case c;
        const char *target;
    } cases[] = {
        {{"connect auto", "CONNECT", "https://tunnel.example/", {}, -1}, "tunnel.example:443"},
        {{"connect port", "CONNECT", "http://tunnel.example:8443", {}, -1}, "tunnel.example:8443"},
        {{"connect bare colon", "CONNECT", "http://[::1]:/", {}, -1}, "[::1]:80"},
        {{"asterisk", "OPTIONS", "http://h/", {}, -1, RIMO1_TARGET_ASTERISK}, "*"},
        {{"absolute", "GET", "http://h:/p?q#f", {}, -1, RIMO1_TARGET_ABSOLUTE}, "http://h/p?q"},
        {{"absolute with host", "GET", "http://h/p", {{"Host", "H:80"}}, -1, RIMO1_TARGET_ABSOLUTE}, "http://h/p"},
        {{"origin empty path", "GET", "http://h?q", {}, -1, RIMO1_TARGET_ORIGIN}, "/?q"},
        {{"custom", "GET", "http://h/", {}, -1, RIMO1_TARGET_CUSTOM, "/raw%20p?x"}, "/raw%20p?x"},
    };
    for (const auto &t : cases) {
        PlanPtr p = prepare(t.c, script);
        ASSERT_NE(p, nullptr) << t.c.name << ": " << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
        EXPECT_EQ(text(tuzHttp1RequestPlanTarget(p.get())), t.target) << t.c.name;
        // Cutting the head at its first carriage return leaves the request line, so this proves
        // that the bytes to be sent agree with the target reported by the accessor.
        EXPECT_EQ(head(p.get()).substr(0, head(p.get()).find('\r')), t.c.method + " " + t.target + " HTTP/1.1")
            << t.c.name;
    }
}

// These fields change how the exchange runs, so the plan reads their meaning and still sends them
// as the user wrote them.
TEST(RequestPlan, MarksFromConnectionExpectAndTe)
{
    ScriptBody script;
    // The close option comes second in the list and has a capital letter, so finding it requires
    // splitting at commas and ignoring case.
    PlanPtr p = prepare({"close", "GET", "http://h/", {{"Connection", "keep-alive, Close"}}, -1}, script);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(tuzHttp1RequestPlanClose(p.get()));
    EXPECT_NE(head(p.get()).find("Connection: keep-alive, Close\r\n"), std::string::npos);

    // The 3-byte body matters: the same expectation is refused when there is no body or an empty
    // one, since there would be nothing to hold back.
    p = prepare({"expect", "PUT", "http://h/", {{"Expect", "100-continue"}}, 3}, script);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(tuzHttp1RequestPlanExpectContinue(p.get()));

    // TE is accepted because Connection names it. It comes first in the list, so the check has to
    // look at the whole header list and not just at the fields before it.
    p = prepare({"te", "GET", "http://h/", {{"TE", "trailers"}, {"Connection", "TE"}}, -1}, script);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(head(p.get()), "GET / HTTP/1.1\r\nHost: h\r\nTE: trailers\r\nConnection: TE\r\n\r\n");
}

// The plan keeps its own copies: the request may change or die.
TEST(RequestPlan, OutlivesItsRequest)
{
    RequestPtr r = makeRequest("POST", "http://h/a", {{"X", "1"}});
    // The content type is added after X, and the head below shows the same order, with the
    // generated Content-Length ahead of both.
    ASSERT_TRUE(tuzHttpRequestSetBytes(r.get(), bv(std::string("data")), sv("text/plain")));
    // Null options stand for the defaults, which give the origin form for a POST.
    PlanPtr p(tuzHttp1RequestPrepare(r.get(), nullptr));
    ASSERT_NE(p, nullptr);
    // The pointer is read from the plan and not released here. The body must stay alive through
    // the plan once the request is gone.
    rimobody *body = tuzHttp1RequestPlanBody(p.get());
    ASSERT_TRUE(tuzHttpRequestSetUrl(r.get(), sv("http://other/b")));
    ASSERT_TRUE(tuzHttpRequestSetHeader(r.get(), sv("X"), sv("2")));
    r.reset();
    // The old path, host and X value are still in the head, although the request was changed to
    // other values and then destroyed.
    EXPECT_EQ(head(p.get()), "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nX: 1\r\nContent-Type: text/plain\r\n\r\n");
    xbytesview view;
    ASSERT_TRUE(tuzHttpBodyView(body, &view));
    EXPECT_EQ(text(view), "data");
}

// A request that could be framed or routed in two ways is refused while the plan is built, so the
// caller gets an error before a connection has been used.
TEST(RequestPlan, RefusesConflictsBeforeSending)
{
    ScriptBody script;
    // Repeated Host, Content-Length or Transfer-Encoding fields are refused even when their values
    // agree. A Content-Length of "4x" counts as a mismatch for a 4-byte body just as "3" does, and
    // a body of unknown length has no number to match. TRACE refuses an empty body too, and also a
    // Transfer-Encoding field without a body.
    struct {
        Case c;
        rimorequesterror code;
        const char *message;
        // No row overrides this default, so even the Host port 99999 is a value error here, unlike
        // the port in a request URL, which gives a range error.
        xerrkind kind = XERR_VALUE; // also where a field reader failed first and lends its kind
    } cases[] = {
        {{"custom blank", "GET", "http://h/", {}, -1, RIMO1_TARGET_CUSTOM, "/a b"}, RIMO_REQUEST_ERROR_TARGET,
         "HTTP/1 request-target is invalid"},
        {{"custom del", "GET", "http://h/", {}, -1, RIMO1_TARGET_CUSTOM, "/a\x7f"}, RIMO_REQUEST_ERROR_TARGET,
         "HTTP/1 request-target is invalid"},
        {{"custom hash", "GET", "http://h/", {}, -1, RIMO1_TARGET_CUSTOM, "/a#b"}, RIMO_REQUEST_ERROR_TARGET,
         "HTTP/1 request-target is invalid"},
        {{"custom empty", "GET", "http://h/", {}, -1, RIMO1_TARGET_CUSTOM, ""}, RIMO_REQUEST_ERROR_TARGET,
         "HTTP/1 request-target is invalid"},
        {{"custom text without form", "GET", "http://h/", {}, -1, RIMO1_TARGET_ORIGIN, "/x"},
         RIMO_REQUEST_ERROR_TARGET, "custom request-target requires custom target form"},
        {{"unknown form", "GET", "http://h/", {}, -1, 9}, RIMO_REQUEST_ERROR_TARGET,
         "HTTP/1 request-target form is invalid"},
        {{"asterisk with get", "GET", "http://h/", {}, -1, RIMO1_TARGET_ASTERISK}, RIMO_REQUEST_ERROR_TARGET,
         "HTTP/1 request method and target form do not match"},
        // "h:80" reads as an absolute URI with scheme "h".
        {{"authority with get", "GET", "http://h/", {}, -1, RIMO1_TARGET_AUTHORITY}, RIMO_REQUEST_ERROR_TARGET,
         "HTTP/1 generated request-target has the wrong form"},
        {{"two hosts", "GET", "http://h/", {{"Host", "h"}, {"host", "h"}}, -1}, RIMO_REQUEST_ERROR_HOST_HEADER,
         "HTTP/1 request contains multiple Host fields"},
        {{"two lengths", "PUT", "http://h/", {{"Content-Length", "1"}, {"Content-Length", "1"}}, 1},
         RIMO_REQUEST_ERROR_CONTENT_LENGTH, "HTTP/1 request contains multiple Content-Length fields"},
        {{"two codings", "PUT", "http://h/", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 1},
         RIMO_REQUEST_ERROR_TRANSFER_ENCODING, "HTTP/1 request contains multiple Transfer-Encoding fields"},
        {{"trailer", "GET", "http://h/", {{"Trailer", "X"}}, -1}, RIMO_REQUEST_ERROR_TRAILER,
         "HTTP request Trailer support is not enabled"},
        {{"bad connection", "GET", "http://h/", {{"Connection", "close, @"}}, -1}, RIMO_REQUEST_ERROR_CONNECTION,
         "HTTP/1 Connection field is invalid"},
        {{"host userinfo", "GET", "http://h/", {{"Host", "u@h"}}, -1}, RIMO_REQUEST_ERROR_HOST_HEADER,
         "HTTP/1 Host field must contain one valid authority"},
        {{"two authorities", "GET", "http://h/", {{"Host", "a, b"}}, -1}, RIMO_REQUEST_ERROR_HOST_HEADER,
         "HTTP/1 Host field must contain one valid authority"},
        {{"te without option", "GET", "http://h/", {{"TE", "trailers"}}, -1}, RIMO_REQUEST_ERROR_TE,
         "HTTP/1 TE field requires a TE connection option"},
        {{"bad te", "GET", "http://h/", {{"TE", "trailers;q=5"}, {"Connection", "TE"}}, -1}, RIMO_REQUEST_ERROR_TE,
         "HTTP/1 request contains an invalid TE field"},
        {{"extension expectation", "PUT", "http://h/", {{"Expect", "fancy"}}, 3}, RIMO_REQUEST_ERROR_EXPECT,
         "HTTP/1 client cannot execute an extension expectation"},
        {{"bad expect", "PUT", "http://h/", {{"Expect", ",;"}}, 3}, RIMO_REQUEST_ERROR_EXPECT,
         "HTTP/1 request contains an invalid Expect field"},
        {{"continue without body", "GET", "http://h/", {{"Expect", "100-continue"}}, -1}, RIMO_REQUEST_ERROR_EXPECT,
         "Expect: 100-continue requires a non-empty or streaming body"},
        {{"continue with empty body", "PUT", "http://h/", {{"Expect", "100-continue"}}, 0}, RIMO_REQUEST_ERROR_EXPECT,
         "Expect: 100-continue requires a non-empty or streaming body"},
        {{"absolute other host", "GET", "http://a.example/", {{"Host", "b.example"}}, -1, RIMO1_TARGET_ABSOLUTE},
         RIMO_REQUEST_ERROR_HOST_HEADER, "HTTP/1 absolute-form Host must match the target authority"},
        {{"absolute other port", "GET", "http://a.example/", {{"Host", "a.example:81"}}, -1, RIMO1_TARGET_ABSOLUTE},
         RIMO_REQUEST_ERROR_HOST_HEADER, "HTTP/1 absolute-form Host must match the target authority"},
        {{"absolute huge port", "GET", "http://a.example/", {{"Host", "a.example:99999"}}, -1,
          RIMO1_TARGET_ABSOLUTE},
         RIMO_REQUEST_ERROR_HOST_HEADER, "HTTP/1 absolute-form Host port is outside network range"},
        {{"length mismatch", "PUT", "http://h/", {{"Content-Length", "3"}}, 4}, RIMO_REQUEST_ERROR_CONTENT_LENGTH,
         "HTTP/1 Content-Length does not match the request body"},
        {{"length unknown body", "PUT", "http://h/", {{"Content-Length", "3"}}, -2},
         RIMO_REQUEST_ERROR_CONTENT_LENGTH, "HTTP/1 Content-Length does not match the request body"},
        {{"length garbage", "PUT", "http://h/", {{"Content-Length", "4x"}}, 4}, RIMO_REQUEST_ERROR_CONTENT_LENGTH,
         "HTTP/1 Content-Length does not match the request body"},
        {{"gzip chunked", "PUT", "http://h/", {{"Transfer-Encoding", "gzip, chunked"}}, 4},
         RIMO_REQUEST_ERROR_TRANSFER_ENCODING, "HTTP/1 client only sends Transfer-Encoding: chunked"},
        {{"length and coding", "PUT", "http://h/", {{"Content-Length", "4"}, {"Transfer-Encoding", "chunked"}}, 4},
         RIMO_REQUEST_ERROR_TRANSFER_ENCODING, "HTTP/1 request cannot combine Transfer-Encoding and Content-Length"},
        {{"trace empty body", "TRACE", "http://h/", {}, 0}, RIMO_REQUEST_ERROR_TRACE_BODY,
         "TRACE request cannot contain a body"},
        {{"trace chunked", "TRACE", "http://h/", {{"Transfer-Encoding", "chunked"}}, -1}, RIMO_REQUEST_ERROR_TRACE_BODY,
         "TRACE request cannot contain a body"},
    };
    // A null plan alone proves little, because prepare also returns null when the request cannot
    // be built. The operation name "prepare-http1-request" shows that the request was accepted and
    // that planning refused it.
    for (const auto &t : cases) {
        SCOPED_TRACE(t.c.name);
        // An error left by an earlier row must not be mistaken for the one this row expects.
        tuzClearError();
        EXPECT_EQ(prepare(t.c, script), nullptr);
        expectError({t.kind, RIMO_REQUEST_DOMAIN, t.code, "prepare-http1-request", t.message});
    }
}

// Lower-case methods are kept, and TRACE/CONNECT are matched exactly.
TEST(RequestPlan, MethodsAreCaseSensitive)
{
    ScriptBody script;
    // With an empty body "TRACE" would be refused, but "trace" is an ordinary method to the plan
    // and gets the usual "Content-Length: 0".
    PlanPtr p = prepare({"trace lower", "trace", "http://h/", {}, 0}, script);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(head(p.get()), "trace / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    // "connect" does not select the authority form, so the target is "/" where "CONNECT" would
    // give "h:80".
    p = prepare({"connect lower", "connect", "http://h/", {}, -1}, script);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(text(tuzHttp1RequestPlanTarget(p.get())), "/");
}

// Calls that create or fill something report a null argument as an error, while the plan getters
// read a null plan as an empty one and stay silent.
TEST(RequestPlan, ArgumentsAndNullPlans)
{
    EXPECT_EQ(tuzHttp1RequestPrepare(nullptr, nullptr), nullptr);
    expectError({XERR_ARGUMENT, RIMO_REQUEST_DOMAIN, 0, nullptr, "invalid argument"});
    tuzHttp1RequestOptionsInit(nullptr);
    expectError({XERR_ARGUMENT, RIMO_REQUEST_DOMAIN, 0, nullptr, "invalid argument"});
    RequestPtr r = makeRequest("GET", "http://h/");
    rimo1requestoptions opt;
    tuzHttp1RequestOptionsInit(&opt);
    // The custom form is set so that the malformed view, null with size 3, is the one thing wrong.
    // The result is an argument error and not the invalid target error that bad text would give.
    opt.TargetForm = RIMO1_TARGET_CUSTOM;
    opt.CustomTarget = xstrview{nullptr, 3};
    EXPECT_EQ(tuzHttp1RequestPrepare(r.get(), &opt), nullptr);
    expectError({XERR_ARGUMENT, RIMO_REQUEST_DOMAIN, 0, nullptr, "invalid argument"});

    EXPECT_EQ(tuzHttp1RequestPlanHead(nullptr).Size, 0u);
    EXPECT_EQ(tuzHttp1RequestPlanEnd(nullptr).Size, 0u);
    EXPECT_EQ(tuzHttp1RequestPlanMethod(nullptr).Size, 0u);
    EXPECT_EQ(tuzHttp1RequestPlanUrl(nullptr).Size, 0u);
    EXPECT_EQ(tuzHttp1RequestPlanTarget(nullptr).Size, 0u);
    EXPECT_EQ(tuzHttp1RequestPlanHost(nullptr).Size, 0u);
    EXPECT_EQ(tuzHttp1RequestPlanPort(nullptr), 0);
    // The three flags are joined with "or", so the expectation holds only when all of them are
    // false.
    EXPECT_FALSE(tuzHttp1RequestPlanSecure(nullptr) || tuzHttp1RequestPlanClose(nullptr) ||
                 tuzHttp1RequestPlanExpectContinue(nullptr));
    EXPECT_EQ(tuzHttp1RequestPlanBody(nullptr), nullptr);
    EXPECT_EQ(tuzHttp1RequestPlanBodyMode(nullptr), RIMO_REQUEST_BODY_NONE);
    EXPECT_EQ(tuzHttp1RequestPlanBodyLength(nullptr), 0u);
    // The slot must be empty after the whole run of getters, which also relies on expectError
    // having cleared the earlier argument error.
    EXPECT_EQ(tuzGetError(), nullptr);
    tuzHttp1RequestPlanDestroy(nullptr);
}

// FieldList reach the head only through the header list, which refuses line
// breaks: a value smuggling a second request never gets that far.
TEST(RequestPlan, NoLineBreakReachesTheHead)
{
    RequestPtr r = makeRequest("GET", "http://h/");
    // Line breaks are tried in a field value, in a field name and in the URL, the three places
    // where caller text enters the head of this request.
    EXPECT_FALSE(tuzHttpRequestAddHeader(r.get(), sv("X"), sv("a\r\nGET /evil HTTP/1.1")));
    tuzClearError();
    EXPECT_FALSE(tuzHttpRequestAddHeader(r.get(), sv("X\r\nY"), sv("1")));
    tuzClearError();
    EXPECT_FALSE(tuzHttpRequestSetUrl(r.get(), sv("http://h/a\r\nX: y")));
    tuzClearError();
    // The plan comes from the same request after the three refusals. The exact match shows that no
    // part of the rejected text was stored, not even a shortened form of it.
    PlanPtr p(tuzHttp1RequestPrepare(r.get(), nullptr));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(head(p.get()), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
}

}  // namespace
