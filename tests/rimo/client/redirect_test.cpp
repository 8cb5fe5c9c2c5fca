// The redirect layer over recorded responses: which responses are followed
// and how the next request is built (URL, method, body, fields), the modes
// and the hop limit, and every refusal with its code.
#include "client_test_util.h"

namespace {

std::string redirectTo(int status, const std::string &location, const std::string &body = "moved")
{
    return okResponse(body, {{"Location", location}}, status);
}

const std::string kFinal = okResponse("final");

std::string header(const rimorequest *r, const char *name)
{
    const rimofield *f = tuzHttpRequestHeader(r, sv(name));
    return f ? text(f->Value) : "<none>";
}

TEST(RedirectConfig, DefaultsAndBadRecord)
{
    rimoredirectconfig c{0, 0};
    tuzHttpRedirectConfigInit(&c);
    EXPECT_EQ(c.Flags, uint32(RIMO_REDIRECT_POST_TO_GET));
    EXPECT_EQ(c.MaxHops, 10u);
    tuzHttpRedirectConfigInit(nullptr);
    expectError({XERR_ARGUMENT, "rimo", 1, "init-http-redirect-config", "invalid argument"});
    tuzHttpRedirectConfigInit(reinterpret_cast<rimoredirectconfig *>(UINTPTR_MAX - 3));
    expectError({XERR_ARGUMENT, "rimo", 1});

    RedirectState s{};
    rimoredirectconfig bad{0x8, 10};
    EXPECT_FALSE(tuz::rimo::redirectConfigure(s, &bad, RIMO_REDIRECT_DEFAULT));
    expectError({XERR_ARGUMENT, "rimo", 1, "configure-http-redirect", "invalid argument"});
    EXPECT_FALSE(tuz::rimo::redirectConfigure(s, nullptr, rimoredirectmode(4)));
    expectError({XERR_ARGUMENT, "rimo", 1});
}

// Every redirect status, absolute and relative Location values; the final
// response names the last URL and the hops.
TEST(Redirect, EveryStatusFollowsAbsoluteAndRelativeLocations)
{
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        LayeredCall call(makeRequest("GET", "http://a.example/dir/start?q=1", {{"Host", "a.example"}}));
        ASSERT_EQ(call.run({{"http://a.example/dir/start?q=1", redirectTo(status, "next")},
                            {"http://a.example/dir/next", redirectTo(status, "/top/x?y")},
                            {"http://a.example/top/x?y", redirectTo(status, "//b.example:8080/z")},
                            {"http://b.example:8080/z", redirectTo(status, "HTTPS://C.example/w")},
                            {"HTTPS://C.example/w", kFinal}},
                           7),
                  Outcome::Response)
            << call.error;
        EXPECT_EQ(tuzHttpResponseStatus(call.response.get()), 200);
        EXPECT_EQ(text(tuzHttpResponseBody(call.response.get())), "final");
        EXPECT_EQ(text(tuzHttpResponseUrl(call.response.get())), "HTTPS://C.example/w");
        EXPECT_EQ(tuzHttpResponseRedirects(call.response.get()), 4u);
        EXPECT_EQ(call.redirect.followed, 4u);
        // Host follows the URL; the redirect's body was drained, not kept.
        EXPECT_NE(call.sent[3].find("\r\nHost: b.example:8080\r\n"), std::string::npos) << call.sent[3];
        EXPECT_TRUE(call.reusable);
    }
}

TEST(Redirect, OtherResponsesReachTheCaller)
{
    for (const auto &wire : {okResponse("x", {{"Location", "/elsewhere"}}, 300),
                             okResponse("", {{"Location", "/elsewhere"}}, 304).substr(0, 0) + "HTTP/1.1 304 X\r\nLocation: /e\r\n\r\n",
                             okResponse("no location", {}, 302), okResponse("x", {{"Location", "/e"}}, 201)}) {
        LayeredCall call(makeRequest("GET", "http://a.example/"));
        ASSERT_EQ(call.hop(wire), Outcome::Response) << wire << call.error;
        EXPECT_EQ(tuzHttpResponseRedirects(call.response.get()), 0u);
    }
}

// The caller's own events see only the final response.
TEST(Redirect, CallerEventsSeeOnlyTheFinalResponse)
{
    struct Seen {
        std::vector<int> heads;
        std::string body;
    } seen;
    LayeredCall call(makeRequest("GET", "http://a.example/"));
    call.user = rimo1exchangeevents{
        .Informational = nullptr,
        .Headers = [](rimoresponse *r, ptr d) {
            static_cast<Seen *>(d)->heads.push_back(tuzHttpResponseStatus(r));
            return true;
        },
        .Body = [](rimoresponse *, xbytesview chunk, ptr d) {
            static_cast<Seen *>(d)->body += text(chunk);
            return true;
        },
        .Data = &seen,
    };
    ASSERT_EQ(call.run({{"http://a.example/", chunked("a redirect body", 4, {{"Location", "/b"}}).replace(9, 3, "307")},
                        {"http://a.example/b", okResponse("final body")}},
                       3),
              Outcome::Response)
        << call.error;
    EXPECT_EQ(seen.heads, std::vector<int>{200});
    EXPECT_EQ(seen.body, "final body");
}

struct MethodCase {
    const char *method;
    int status;
    uint32 flags;
    const char *nextMethod;
    bool bodyKept;
};

// Method and body rules: 303 always rewrites (HEAD stays HEAD), 301/302
// only POST and only with POST_TO_GET, 307/308 never.
TEST(Redirect, MethodAndBodyRewriting)
{
    const MethodCase cases[] = {
        {"POST", 302, RIMO_REDIRECT_POST_TO_GET, "GET", false}, {"POST", 301, RIMO_REDIRECT_POST_TO_GET, "GET", false},
        {"POST", 302, 0, "POST", true},                         {"PUT", 302, RIMO_REDIRECT_POST_TO_GET, "PUT", true},
        {"POST", 307, RIMO_REDIRECT_POST_TO_GET, "POST", true}, {"PUT", 308, RIMO_REDIRECT_POST_TO_GET, "PUT", true},
        {"PUT", 303, 0, "GET", false},                          {"HEAD", 303, 0, "HEAD", false},
        {"post", 302, RIMO_REDIRECT_POST_TO_GET, "post", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
        RequestPtr r = makeRequest(c.method, "http://a.example/form",
                                   {{"Content-Language", "en"}, {"Digest", "x"}, {"Repr-Digest", "y"},
                                    {"X-Kept", "1"}});
        ASSERT_TRUE(tuzHttpRequestSetBytes(r.get(), lit("a=1"), sv("application/x-www-form-urlencoded")));
        rimoredirectconfig rc{c.flags, 10};
        LayeredCall call(std::move(r), &rc);
        ASSERT_EQ(call.hop(redirectTo(c.status, "/next")), Outcome::Redirected) << call.error;
        const rimorequest *next = call.request.get();
        EXPECT_EQ(text(tuzHttpRequestMethod(next)), c.nextMethod);
        EXPECT_EQ(tuzHttpRequestBody(next) != nullptr, c.bodyKept);
        for (const char *name : {"Content-Type", "Content-Language", "Digest", "Repr-Digest"})
            EXPECT_EQ(header(next, name) != "<none>", c.bodyKept) << name;
        EXPECT_EQ(header(next, "X-Kept"), "1");
        // The next hop's head frames the body only when it was kept.
        ASSERT_EQ(call.hop(kFinal), Outcome::Response) << call.error;
        EXPECT_EQ(call.sent[1].find("Content-Length: 3") != std::string::npos, c.bodyKept) << call.sent[1];
    }
}

rimobody *oneShotBody()
{
    static const rimobodyops ops = {
        .Open = [](ptr, rimobodyreaderops *, ptr *) { return false; },
        .Destroy = nullptr,
    };
    return tuzHttpBodyCreate(&ops, nullptr, 3, 0);
}

TEST(Redirect, NonReplayableBodyFollowsOnlyWhenDropped)
{
    for (int status : {307, 303}) {
        RequestPtr r = makeRequest("PUT", "http://a.example/doc");
        BodyPtr body(oneShotBody());
        ASSERT_NE(body, nullptr);
        ASSERT_FALSE(tuzHttpBodyReplayable(body.get()));
        ASSERT_TRUE(tuzHttpRequestSetBody(r.get(), body.get()));
        LayeredCall call(std::move(r));
        // The exchange reads no body here: the answer arrives before it is sent.
        PlanPtr plan(tuzHttp1RequestPrepare(call.request.get(), nullptr));
        ASSERT_NE(plan, nullptr);
        rimo1exchangeevents events = tuz::rimo::redirectWrap(call.redirect, call.request.get(), {});
        ExchangePtr x(tuzHttp1ExchangeCreate(plan.release(), nullptr, &events));
        std::string wire = redirectTo(status, "/other");
        size_t used = 0;
        rimo1feedstatus st = tuzHttp1ExchangeFeed(x.get(), bv(wire), true, &used);
        if (status == 307) {
            EXPECT_EQ(st, RIMO1_FEED_ERROR);
            ASSERT_TRUE(tuz::rimo::redirectFailed(call.redirect));
            tuz::rimo::redirectReport(call.redirect);
            expectError({XERR_STATE, "tuz.http.client", 19, "follow-http-redirect",
                         "HTTP redirect requires a replayable request body"});
        } else {
            EXPECT_EQ(st, RIMO1_FEED_DONE);
            RequestPtr next(tuz::rimo::redirectFollow(call.redirect));
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(text(tuzHttpRequestMethod(next.get())), "GET");
            EXPECT_EQ(tuzHttpRequestBody(next.get()), nullptr);
        }
    }
}

struct OriginCase {
    const char *from;
    const char *to;
    uint32 flags;
    bool kept;
};

TEST(Redirect, CredentialsStayWithinTheOrigin)
{
    const OriginCase cases[] = {
        {"http://127.0.0.1:8001/a", "http://localhost:8002/b", 0, false},
        {"http://h.example/a", "http://other.example/b", 0, false},
        {"http://h.example/a", "http://H.EXAMPLE:80/b", 0, true},
        {"https://h.example/a", "https://h.example:8443/b", 0, false},
        {"https://h.example:443/a", "https://h.example/b", 0, true},
        {"http://h.example:443/a", "https://h.example/b", 0, false},
        {"http://h.example:8001/a", "http://h.example:8002/b", 0, false},
        {"http://h.example/a", "http://other.example/b", RIMO_REDIRECT_FORWARD_CREDENTIALS, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        rimoredirectconfig rc{c.flags, 10};
        LayeredCall call(makeRequest("GET", c.from,
                                     {{"Authorization", "Basic eDp5"}, {"Proxy-Authorization", "Basic eDp5"},
                                      {"Cookie", "s=1"}, {"Host", "custom"}, {"Accept", "*/*"}}),
                         &rc);
        ASSERT_EQ(call.hop(redirectTo(302, c.to)), Outcome::Redirected) << call.error;
        for (const char *name : {"Authorization", "Proxy-Authorization", "Cookie"})
            EXPECT_EQ(header(call.request.get(), name) != "<none>", c.kept) << name;
        EXPECT_EQ(header(call.request.get(), "Host"), "<none>");
        EXPECT_EQ(header(call.request.get(), "Accept"), "*/*");
    }
}

TEST(Redirect, FragmentIsCarriedWhenTheLocationHasNone)
{
    LayeredCall call(makeRequest("GET", "http://a.example/p#frag"));
    ASSERT_EQ(call.hop(redirectTo(301, "/q?x")), Outcome::Redirected) << call.error;
    EXPECT_EQ(text(tuzHttpRequestUrlText(call.request.get())), "http://a.example/q?x#frag");
    ASSERT_EQ(call.hop(redirectTo(301, "/r#own")), Outcome::Redirected) << call.error;
    EXPECT_EQ(text(tuzHttpRequestUrlText(call.request.get())), "http://a.example/r#own");
}

struct RefusalCase {
    const char *url;
    std::string wire;
    uint32 flags;
    int32_t code;
    std::string error;
};

TEST(Redirect, RefusalsStageTheirCode)
{
    const RefusalCase cases[] = {
        {"http://a.example/", "HTTP/1.1 302 X\r\nLocation: /a\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n", 1, 17,
         "tuz.http.client 17 " + std::to_string(XERR_PROTOCOL) + ": HTTP redirect is invalid"},
        {"http://a.example/", redirectTo(302, "http://[bad/"), 1, 17, ""},
        {"http://a.example/", redirectTo(302, "ftp://a.example/file"), 1, 17, ""},
        {"http://a.example/", redirectTo(302, "http://user@a.example/"), 1, 17, ""},
        {"https://a.example/", redirectTo(302, "http://a.example/"), 1, 20,
         "tuz.http.client 20 " + std::to_string(XERR_PERMISSION) + ": HTTPS redirect to HTTP is disabled"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wire);
        rimoredirectconfig rc{c.flags, 10};
        LayeredCall call(makeRequest("GET", c.url), &rc);
        ASSERT_EQ(call.hop(c.wire), Outcome::Failed);
        EXPECT_EQ(call.code, c.code) << call.error;
        EXPECT_EQ(call.error.substr(0, c.error.size()), c.error);
        EXPECT_EQ(call.redirect.next, nullptr);
    }
    rimoredirectconfig allow{RIMO_REDIRECT_ALLOW_DOWNGRADE, 10};
    LayeredCall call(makeRequest("GET", "https://a.example/"), &allow);
    EXPECT_EQ(call.hop(redirectTo(302, "http://a.example/")), Outcome::Redirected) << call.error;
}

// Ten redirects are followed, the eleventh fails; FOLLOW treats a client
// limit of 0 as 10.
TEST(Redirect, HopLimitAndModes)
{
    std::map<std::string, std::string> chain;
    for (int i = 0; i < 11; ++i)
        chain["http://a.example/" + std::to_string(i)] = redirectTo(307, "/" + std::to_string(i + 1));
    chain["http://a.example/10"] = kFinal;
    rimoredirectconfig none{RIMO_REDIRECT_POST_TO_GET, 0};
    for (auto [config, mode] : {std::pair<const rimoredirectconfig *, rimoredirectmode>{nullptr, RIMO_REDIRECT_DEFAULT},
                                {&none, RIMO_REDIRECT_FOLLOW}}) {
        LayeredCall ok(makeRequest("GET", "http://a.example/0"), config, mode);
        ASSERT_EQ(ok.run(chain), Outcome::Response) << ok.error;
        EXPECT_EQ(tuzHttpResponseRedirects(ok.response.get()), 10u);

        chain["http://a.example/10"] = redirectTo(307, "/11");
        LayeredCall over(makeRequest("GET", "http://a.example/0"), config, mode);
        ASSERT_EQ(over.run(chain), Outcome::Failed);
        EXPECT_EQ(over.code, 18) << over.error;
        EXPECT_NE(over.error.find("HTTP redirect limit was reached"), std::string::npos);
        chain["http://a.example/10"] = kFinal;
    }
    rimoredirectconfig three{RIMO_REDIRECT_POST_TO_GET, 3};
    LayeredCall limited(makeRequest("GET", "http://a.example/0"), &three);
    ASSERT_EQ(limited.run(chain), Outcome::Failed);
    EXPECT_EQ(limited.code, 18);
    EXPECT_EQ(limited.redirect.followed, 3u);

    // MANUAL, and DEFAULT with no hops, return the redirect itself.
    for (auto [config, mode] : {std::pair<const rimoredirectconfig *, rimoredirectmode>{nullptr, RIMO_REDIRECT_MANUAL},
                                {&none, RIMO_REDIRECT_DEFAULT}}) {
        LayeredCall call(makeRequest("GET", "http://a.example/0"), config, mode);
        ASSERT_EQ(call.hop(chain["http://a.example/0"]), Outcome::Response) << call.error;
        EXPECT_EQ(tuzHttpResponseStatus(call.response.get()), 307);
        EXPECT_EQ(text(tuzHttpResponseBody(call.response.get())), "moved");
    }
    LayeredCall error(makeRequest("GET", "http://a.example/0"), nullptr, RIMO_REDIRECT_ERROR);
    ASSERT_EQ(error.hop(chain["http://a.example/0"]), Outcome::Failed);
    EXPECT_EQ(error.code, 17) << error.error;
}

// A prepared request is dropped by the next response head and at the end.
TEST(Redirect, PreparedRequestIsDroppedWhenNotFollowed)
{
    LayeredCall call(makeRequest("GET", "http://a.example/"));
    rimo1exchangeevents events = tuz::rimo::redirectWrap(call.redirect, call.request.get(), {});
    rimoresponse *r = tuzHttpResponseNew(RIMO_VERSION_1_1, 302, sv("Found"), nullptr);
    ASSERT_TRUE(tuzHttpResponseAddHeader(r, sv("Location"), sv("/x")));
    EXPECT_TRUE(events.Headers(r, events.Data));
    EXPECT_TRUE(call.redirect.pending);
    EXPECT_TRUE(events.Headers(r, events.Data));
    EXPECT_TRUE(call.redirect.pending);
    tuzHttpResponseDestroy(r);
    tuz::rimo::redirectDrop(call.redirect);
    EXPECT_FALSE(call.redirect.pending);
    EXPECT_EQ(tuz::rimo::redirectFollow(call.redirect), nullptr);
}

// A caller's Headers that stops the exchange is the caller's failure: the
// layers stage nothing and the exchange keeps the callback's error.
TEST(Redirect, CallerStoppingHeadersIsNotALayerFailure)
{
    for (bool redirected : {false, true}) {
        LayeredCall call(makeRequest("GET", "http://a.example/"));
        call.user.Headers = [](rimoresponse *, ptr) {
            tuzSetErrorInfo(XERR_CANCELLED, "test", 9, "stop here");
            return false;
        };
        std::map<std::string, std::string> wires{{"http://a.example/", kFinal}};
        if (redirected)
            wires = {{"http://a.example/", redirectTo(308, "/b")},
                     {"http://a.example/b", okResponse(pythonBody("gzip"), {{"Content-Encoding", "gzip"}})}};
        ASSERT_EQ(call.run(wires), Outcome::Failed);
        EXPECT_EQ(call.code, RIMO1_EXCHANGE_ERROR_HEADER_CALLBACK) << call.error;
        EXPECT_NE(call.error.find("<- stop here"), std::string::npos) << call.error;
        EXPECT_FALSE(tuz::rimo::redirectFailed(call.redirect));
        EXPECT_FALSE(tuz::rimo::decodeFailed(call.decode));
        tuzClearError();
    }
}

}  // namespace
