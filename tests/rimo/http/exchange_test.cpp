// The HTTP/1 exchange without I/O: request bytes lent and confirmed with
// short writes, bodies held for "100 Continue", responses fed in any cut,
// informational responses, framing refused, callbacks, pause and resume,
// upgrades, the remainder and the reuse decision.
#include <tuz/memory_debug.h>

#include <algorithm>

#include "exchange_test_util.h"
#include "http/exchange_internal.h"

namespace {

// The plan is lent to Create first and released only once an exchange exists, since a refused
// Create leaves it with the caller. A null plan gives a null exchange.
ExchangePtr start(PlanPtr plan, const rimo1exchangeconfig *config = nullptr,
                  const rimo1exchangeevents *events = nullptr)
{
    if (!plan)
        return nullptr;
    ExchangePtr x(tuzHttp1ExchangeCreate(plan.get(), config, events));
    EXPECT_NE(x, nullptr);
    if (x)
        plan.release();
    return x;
}

ExchangePtr startGet(const char *method = "GET", const FieldList &fields = {})
{
    return start(makePlan(method, "http://h.example/p", fields));
}

// Feeds the input in one call. What the exchange does not accept is not fed again, so tests that
// go on afterwards ask for accepted and cut the rest themselves.
rimo1feedstatus feed(rimo1exchange *x, const std::string &input, bool end = false, size_t *accepted = nullptr)
{
    size_t n = 0;
    rimo1feedstatus st = tuzHttp1ExchangeFeed(x, bv(input), end, &n);
    if (accepted)
        *accepted = n;
    return st;
}

// A head of 38 bytes and a body of 5, complete by its length, so it needs no end of the
// connection.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

TEST(ExchangeConfig, Defaults)
{
    rimo1exchangeconfig c;
    tuzHttp1ExchangeConfigInit(&c);
    EXPECT_EQ(c.Head.MaxHead, 65536u);
    EXPECT_EQ(c.Head.MaxFields, 100u);
    // 64 << 20 is 67108864 bytes, 64 MiB.
    EXPECT_EQ(c.Body.MaxBody, uint64(64) << 20);
    EXPECT_EQ(c.Body.MaxTrailer, 16384u);
    EXPECT_EQ(c.Headers.MaxFields, 100u);
    EXPECT_EQ(c.Headers.MaxName, 8192u);
    EXPECT_EQ(c.Headers.MaxBytes, 65536u);
    EXPECT_EQ(c.Headers.InitialFields, 0u);
    EXPECT_EQ(c.Trailers.MaxFields, 100u);
    EXPECT_EQ(c.Trailers.MaxValue, 8192u);
    EXPECT_EQ(c.Trailers.MaxBytes, 16384u);
    EXPECT_EQ(c.MaxInformational, 16u);
    EXPECT_FALSE(c.AllowRawTransferCodings);
    // A null configuration is reported as an argument error instead of being written to.
    tuzHttp1ExchangeConfigInit(nullptr);
    expectError({XERR_ARGUMENT, "http.exchange", 1, nullptr, "invalid argument"});
}

// A refused configuration leaves the plan with the caller.
TEST(ExchangeConfig, InvalidConfigurationKeepsThePlanWithTheCaller)
{
    PlanPtr plan = makePlan("GET", "http://h/");
    rimo1exchangeconfig c;
    tuzHttp1ExchangeConfigInit(&c);
    c.Head.MaxHead = 3;
    EXPECT_EQ(tuzHttp1ExchangeCreate(plan.get(), &c, nullptr), nullptr);
    expectError({XERR_ARGUMENT, "http.exchange", 1, nullptr, "invalid argument"});
    // Each refusal starts from fresh defaults, so exactly one setting is out of order: a head
    // limit of 3, then a field line longer than the head, then more initial fields than the
    // maximum.
    tuzHttp1ExchangeConfigInit(&c);
    c.Head.MaxFieldLine = c.Head.MaxHead + 1;
    EXPECT_EQ(tuzHttp1ExchangeCreate(plan.get(), &c, nullptr), nullptr);
    tuzClearError();
    tuzHttp1ExchangeConfigInit(&c);
    c.Trailers.InitialFields = c.Trailers.MaxFields + 1;
    EXPECT_EQ(tuzHttp1ExchangeCreate(plan.get(), &c, nullptr), nullptr);
    tuzClearError();
    // After three refusals the plan can still be read and its head is unchanged, so ownership
    // never moved.
    EXPECT_EQ(text(tuzHttp1RequestPlanHead(plan.get())), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(tuzHttp1ExchangeCreate(nullptr, nullptr, nullptr), nullptr);
    tuzClearError();
}

TEST(ExchangeOutput, HeadAndFixedBodyWithShortWrites)
{
    RequestPtr r = makeRequest("POST", "http://h/u");
    ASSERT_TRUE(tuzHttpRequestSetBytes(r.get(), bv(std::string("0123456789")), sv("")));
    ExchangePtr x = start(PlanPtr(tuzHttp1RequestPrepare(r.get(), nullptr)));
    rimo1outputstatus last;
    // Up to 7 bytes are lent and at most 3 confirmed, so each following lend has to begin at the
    // first unconfirmed byte, across the border between head and body too.
    std::string sent = drainOutput(x.get(), 7, 3, &last);
    EXPECT_EQ(sent, "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(last, RIMO1_OUTPUT_DONE);
    EXPECT_TRUE(tuzHttp1ExchangeRequestComplete(x.get()));
    // Only confirmed bytes count: 49 for the head and 10 for the body make 59, however often a
    // byte was lent.
    EXPECT_EQ(tuzHttp1ExchangeRequestWireBytes(x.get()), sent.size());
    xbytesview lend;
    // Asking again after the end is allowed and lends nothing.
    EXPECT_EQ(tuzHttp1ExchangeOutput(x.get(), 10, &lend), RIMO1_OUTPUT_DONE);
    EXPECT_EQ(lend.Size, 0u);
}

TEST(ExchangeOutput, ChunkedBodyFollowsItsSource)
{
    ScriptBody script{{"hello", "AGAIN", "world wide", "FAIL"}};
    // Drops the FAIL step, so the source gives "hello", has nothing for a moment, gives "world
    // wide" and ends.
    script.steps.pop_back();
    BodyPtr body(script.body(RIMO_BODY_UNKNOWN));
    ExchangePtr x = start(makePlan("PUT", "http://h/u", {}, body.get()));
    rimo1outputstatus last;
    std::string sent = drainOutput(x.get(), 1 << 20, SIZE_MAX, &last);
    // AGAIN is no failure. The chunk already read goes out whole, and a later call asks the source
    // again.
    EXPECT_EQ(last, RIMO1_OUTPUT_AGAIN);
    EXPECT_EQ(sent, "PUT /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    // Lends stay in bounds: the chunk comes in pieces of at most 4 bytes.
    sent = drainOutput(x.get(), 4, 1, &last);
    EXPECT_EQ(last, RIMO1_OUTPUT_DONE);
    // The lend limit decides the chunk sizes, not how much is confirmed: the 10 bytes of "world
    // wide" become 4 + 4 + 2 although each byte is confirmed by itself. The zero chunk follows
    // once the source has ended.
    EXPECT_EQ(sent, "4\r\nworl\r\n4\r\nd wi\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_TRUE(tuzHttp1ExchangeRequestComplete(x.get()));
}

TEST(ExchangeOutput, BodySourceFailureIsTheCause)
{
    ScriptBody script{{"abc", "FAIL"}};
    BodyPtr body(script.body(RIMO_BODY_UNKNOWN));
    ExchangePtr x = start(makePlan("PUT", "http://h/u", {}, body.get()));
    rimo1outputstatus last;
    drainOutput(x.get(), 1 << 20, SIZE_MAX, &last);
    EXPECT_EQ(last, RIMO1_OUTPUT_ERROR);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    // The exchange reports its own code on the outside and keeps the source's error beneath it,
    // where tuzErrorFind reaches it by domain and code.
    EXPECT_EQ(tuzErrorCode(e), RIMO1_EXCHANGE_ERROR_REQUEST_BODY);
    EXPECT_STREQ(tuzErrorOperation(e), "read-http-request-body");
    EXPECT_NE(tuzErrorFind(e, "test.source", 7), nullptr);
    tuzClearError();
    // Failed for good: every later call says the same.
    EXPECT_EQ(feed(x.get(), kOk), RIMO1_FEED_ERROR);
    checkError({XERR_IO, RIMO1_EXCHANGE_DOMAIN, RIMO1_EXCHANGE_ERROR_REQUEST_BODY, "read-http-request-body",
                "HTTP request body source failed"});
    tuzClearError();
}

TEST(ExchangeOutput, ConsumingMoreThanLentChangesNothing)
{
    ExchangePtr x = startGet();
    xbytesview lend;
    ASSERT_EQ(tuzHttp1ExchangeOutput(x.get(), 5, &lend), RIMO1_OUTPUT_DATA);
    // One byte more than the 5 lent is refused as a whole; none of the lend is confirmed.
    EXPECT_FALSE(tuzHttp1ExchangeOutputConsume(x.get(), 6));
    expectError({XERR_ARGUMENT, "http.exchange", 1, nullptr, "invalid argument"});
    // Confirming nothing is valid and leaves the lend out, as a write that moved no bytes needs
    // it.
    EXPECT_TRUE(tuzHttp1ExchangeOutputConsume(x.get(), 0));
    xbytesview again;
    // While a lend is out, a larger limit does not widen it: the same 5 bytes at the same address
    // come back, although 100 were asked for.
    ASSERT_EQ(tuzHttp1ExchangeOutput(x.get(), 100, &again), RIMO1_OUTPUT_DATA);
    EXPECT_EQ(again.Data, lend.Data);
    EXPECT_EQ(again.Size, 5u);
    EXPECT_TRUE(tuzHttp1ExchangeOutputConsume(x.get(), 5));
    EXPECT_EQ(tuzHttp1ExchangeRequestWireBytes(x.get()), 5u);
    // With the lend fully confirmed nothing is out, so even one byte is too many.
    EXPECT_FALSE(tuzHttp1ExchangeOutputConsume(x.get(), 1));
    tuzClearError();
    // A limit of 0 is an error rather than an empty lend, which a sending loop could not tell from
    // progress.
    EXPECT_EQ(tuzHttp1ExchangeOutput(x.get(), 0, &lend), RIMO1_OUTPUT_ERROR);
    tuzClearError();
}

TEST(ExchangeOutput, ExpectContinueHoldsTheBodyUntil100)
{
    RequestPtr r = makeRequest("PUT", "http://h/u", {{"Expect", "100-continue"}});
    ASSERT_TRUE(tuzHttpRequestSetBytes(r.get(), bv(std::string("data")), sv("")));
    ExchangePtr x = start(PlanPtr(tuzHttp1RequestPrepare(r.get(), nullptr)));
    rimo1outputstatus last;
    EXPECT_EQ(drainOutput(x.get(), 1 << 20, SIZE_MAX, &last),
              "PUT /u HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // CONTINUE, not DONE: the head is out but the body waits, and the caller has to read the
    // response before asking for more output.
    EXPECT_EQ(last, RIMO1_OUTPUT_CONTINUE);
    // The 100 is used up by the exchange. The feed asks for more because the final response is
    // still to come, and the body is free to go from here.
    EXPECT_EQ(feed(x.get(), "HTTP/1.1 100 Continue\r\n\r\n"), RIMO1_FEED_MORE);
    EXPECT_EQ(tuzHttp1ExchangeInformationalCount(x.get()), 1u);
    EXPECT_EQ(drainOutput(x.get(), 1 << 20, SIZE_MAX, &last), "data");
    EXPECT_EQ(last, RIMO1_OUTPUT_DONE);
    EXPECT_EQ(feed(x.get(), kOk), RIMO1_FEED_DONE);
    EXPECT_TRUE(tuzHttp1ExchangeReusable(x.get()));

    // Continue lets it go without a 100, and repeats harmlessly.
    RequestPtr r2 = makeRequest("PUT", "http://h/u", {{"Expect", "100-continue"}});
    ASSERT_TRUE(tuzHttpRequestSetBytes(r2.get(), bv(std::string("data")), sv("")));
    ExchangePtr y = start(PlanPtr(tuzHttp1RequestPrepare(r2.get(), nullptr)));
    // Sends the head and stops at the held body, so the two calls below come while the exchange is
    // really waiting.
    drainOutput(y.get());
    EXPECT_TRUE(tuzHttp1ExchangeContinue(y.get()));
    EXPECT_TRUE(tuzHttp1ExchangeContinue(y.get()));
    EXPECT_EQ(drainOutput(y.get()), "data");
}

// The server answers before the body is sent: output stops, the lend still
// out may be confirmed, and the connection cannot carry another request.
TEST(ExchangeOutput, EarlyFinalResponseStopsTheOutput)
{
    ScriptBody script{{"part one", "AGAIN", "part two"}};
    BodyPtr body(script.body(RIMO_BODY_UNKNOWN));
    ExchangePtr x = start(makePlan("POST", "http://h/u", {}, body.get()));
    xbytesview lend;
    // These 10 bytes are part of the head and stay unconfirmed while the response comes in, like a
    // write still under way.
    ASSERT_EQ(tuzHttp1ExchangeOutput(x.get(), 10, &lend), RIMO1_OUTPUT_DATA);
    EXPECT_EQ(feed(x.get(), "HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n"), RIMO1_FEED_DONE);
    xbytesview next;
    // DONE here means there is nothing more to send, not that the request went out whole.
    // RequestComplete tells the two apart.
    EXPECT_EQ(tuzHttp1ExchangeOutput(x.get(), 10, &next), RIMO1_OUTPUT_DONE);
    // The late confirmation still counts, so the wire total is right even though the output has
    // stopped.
    EXPECT_TRUE(tuzHttp1ExchangeOutputConsume(x.get(), lend.Size));
    EXPECT_EQ(tuzHttp1ExchangeRequestWireBytes(x.get()), 10u);
    EXPECT_FALSE(tuzHttp1ExchangeRequestComplete(x.get()));
    EXPECT_FALSE(tuzHttp1ExchangeReusable(x.get()));
    EXPECT_FALSE(tuzHttp1ExchangeContinue(x.get()));
    expectError({XERR_STATE, RIMO1_EXCHANGE_DOMAIN, RIMO1_EXCHANGE_ERROR_STATE, "continue-http1-request",
                 "HTTP/1 request output has already stopped"});
    // The refused Continue is the caller's mistake only. It does not fail the exchange, and the
    // response can still be taken.
    EXPECT_EQ(tuzHttp1ExchangeError(x.get()), nullptr);
    ResponsePtr resp(tuzHttp1ExchangeTakeResponse(x.get()));
    EXPECT_EQ(tuzHttpResponseStatus(resp.get()), 413);
}

// The matcher keeps its place between feeds and the parser runs once, so a
// head cut into single bytes costs what one feed of it costs.
TEST(ExchangeFeed, HeadFedByteByByteIsParsedOnce)
{
    // The counting parser below captures nothing, so the counter has to be static for it to be
    // reached. It is set to 0 by hand because a static keeps its value if the test runs again in
    // the same process.
    static size_t calls;
    calls = 0;
    // The parser hook is shared by every exchange, so the real parser is kept and put back at the
    // end; otherwise later tests would go through the counting one.
    tuz::rimo::HeadParser saved = tuz::rimo::exchangeHeadParser();
    tuz::rimo::exchangeHeadParser() = [](xbytesview in, rimo1head *h, const rimo1limits *l, rimo1errorinfo *e) {
        ++calls;
        return tuzHttp1ResponseParse(in, h, l, e);
    };
    std::string head = "HTTP/1.1 200 OK\r\n";
    // Starts at 1 for the Content-Length field added after the loop.
    size_t fields = 1;
    // Stops near the 65536 limit without crossing it. Ten fields of 3013 bytes and eleven of 3014
    // after the 17-byte status line give 63301 bytes, and the last field and blank line make
    // 63322, with 22 fields in all.
    for (int i = 0; head.size() < 65536 - 3100; ++i, ++fields)
        head += "X-Field-" + std::to_string(i) + ": " + std::string(3000, char('a' + i % 26)) + "\r\n";
    head += "Content-Length: 3\r\n\r\n";
    ASSERT_LE(head.size(), 65536u);
    ExchangePtr x = startGet();
    size_t at = 0;
    rimo1feedstatus st = RIMO1_FEED_MORE;
    // One byte per feed, each accepted, until the last byte of the blank line ends the head. The
    // status stays MORE after it, as the body is still to come.
    for (; at < head.size() && st == RIMO1_FEED_MORE; ++at) {
        size_t accepted = 0;
        st = tuzHttp1ExchangeFeed(x.get(), xbytesview{bv(head).Data + at, 1}, false, &accepted);
        ASSERT_EQ(accepted, 1u);
    }
    // One call for more than 63000 feeds. A parse for each byte would make the cost grow with the
    // square of the head's size.
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(feed(x.get(), "abc"), RIMO1_FEED_DONE);
    EXPECT_EQ(tuzHttpResponseHeaderCount(tuzHttp1ExchangeResponse(x.get())), fields);
    tuz::rimo::exchangeHeadParser() = saved;
}

// The same response cut at every size gives the same response object.
TEST(ExchangeFeed, EveryCutGivesTheSameResponse)
{
    // One response with much that a cut can hit: an informational head before the real one, a
    // chunk extension, a chunk holding just a space, and a trailer.
    const std::string response = "HTTP/1.1 100 Continue\r\nX-Info: 1\r\n\r\n"
                                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                                 "5;ext=\"v\"\r\nhello\r\n1\r\n \r\n6\r\nworld!\r\n0\r\nX-Sum: 42\r\n\r\n";
    std::string whole;
    // Begins with the uncut response, whose description becomes the pattern for the smaller steps.
    for (size_t step = response.size(); step >= 1; --step) {
        ExchangePtr x = startGet();
        // The request has to be sent in full first, or the exchange could not be reusable at the
        // end.
        drainOutput(x.get());
        Fed fed = feedPieces(x.get(), response, step, false);
        ASSERT_EQ(fed.status, RIMO1_FEED_DONE) << step << " " << fed.error;
        EXPECT_EQ(fed.accepted, response.size());
        EXPECT_TRUE(fed.reusable) << step;
        EXPECT_EQ(tuzHttp1ExchangeRemainder(x.get()).Size, 0u);
        if (whole.empty())
            whole = fed.response;
        EXPECT_EQ(fed.response, whole) << step;
    }
    // The chunks of 5, 1 and 6 bytes make the 12 of the body; the extension and the size lines are
    // not part of it.
    EXPECT_NE(whole.find("body 12/12 [hello world!]"), std::string::npos) << whole;
    EXPECT_NE(whole.find("trailers\nX-Sum: 42\n"), std::string::npos) << whole;
    EXPECT_NE(whole.find("url http://h.example/p"), std::string::npos) << whole;
}

TEST(ExchangeFeed, InformationalResponses)
{
    std::vector<std::string> seen;
    rimo1exchangeevents events{};
    events.Data = &seen;
    // The response is turned into text inside the callback, so the test holds on to no response
    // object afterwards.
    events.Informational = [](rimoresponse *r, ptr data) {
        static_cast<std::vector<std::string> *>(data)->push_back(describe(r));
        return true;
    };
    ExchangePtr x = start(makePlan("GET", "http://h/"), nullptr, &events);
    std::string early = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n";
    // Two informational responses and the final one in a single feed. The callback runs for the
    // first two only, and the feed goes on by itself to the final response.
    EXPECT_EQ(feed(x.get(), early + early + kOk), RIMO1_FEED_DONE);
    EXPECT_EQ(tuzHttp1ExchangeInformationalCount(x.get()), 2u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].find("103 [Early Hints]"), std::string::npos);
    EXPECT_NE(seen[0].find("Link: </s.css>"), std::string::npos);

    std::string many;
    // One more than the default limit of 16. The seventeenth is refused before it is counted, so
    // the count stays at 16 and the good response behind it is not reached.
    for (int i = 0; i < 17; ++i)
        many += "HTTP/1.1 100 Continue\r\n\r\n";
    ExchangePtr y = startGet();
    EXPECT_EQ(feed(y.get(), many + kOk), RIMO1_FEED_ERROR);
    expectError({XERR_RANGE, RIMO1_EXCHANGE_DOMAIN, RIMO1_EXCHANGE_ERROR_INFORMATIONAL_LIMIT,
                 "receive-http1-informational", "HTTP/1 informational response count exceeds its limit"});
    EXPECT_EQ(tuzHttp1ExchangeInformationalCount(y.get()), 16u);
}

// Each row is one input and the error it must end in. The kind tells the causes apart: RANGE for a
// limit, UNSUPPORTED for a coding not read, PROTOCOL for a broken message. The row with bare line
// ends carries a real CR LF CR LF behind them, so there is a blank line to end the head and the
// refusal concerns the lone LFs.
TEST(ExchangeFeed, RefusesBadInput)
{
    struct {
        const char *name;
        std::string method, input;
        bool end;
        int code;
        xerrkind kind;
        const char *message;
        // Changes the defaults for one row. The row with a small head lowers the line limits along
        // with MaxHead, because a field line limit above the head limit would already be refused
        // by Create. Where MaxBody is 10, a Content-Length of 11 fails at the head with RANGE,
        // while chunks of 6 + 6 fail as framing with PROTOCOL.
        void (*tweak)(rimo1exchangeconfig &) = nullptr;
    } cases[] = {
        {"head over limit", "GET", "HTTP/1.1 200 OK\r\nX: " + std::string(100, 'x') + "\r\n\r\n", false,
         RIMO1_EXCHANGE_ERROR_INPUT_LIMIT, XERR_RANGE, "HTTP/1 response Header exceeds its limit",
         [](rimo1exchangeconfig &c) { c.Head.MaxHead = c.Head.MaxStartLine = c.Head.MaxFieldLine = 64; }},
        {"bad status line", "GET", "HTTP/1.1 2000 OK\r\n\r\n", false, RIMO1_EXCHANGE_ERROR_RESPONSE_HEAD,
         XERR_PROTOCOL, "HTTP/1 response Header is invalid"},
        {"bare line ends", "GET", "HTTP/1.1 200 OK\nContent-Length: 0\n\n\r\n\r\n", false,
         RIMO1_EXCHANGE_ERROR_RESPONSE_HEAD, XERR_PROTOCOL, "HTTP/1 response Header is invalid"},
        {"length and coding", "GET",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false,
         RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, XERR_PROTOCOL,
         "HTTP/1 response combines Transfer-Encoding and Content-Length"},
        {"gzip only", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx", false,
         RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, XERR_UNSUPPORTED,
         "HTTP/1 response uses an unsupported Transfer-Encoding"},
        {"gzip then chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", false,
         RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, XERR_UNSUPPORTED,
         "HTTP/1 response uses an unsupported Transfer-Encoding"},
        {"204 with length", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", false,
         RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, XERR_PROTOCOL, "HTTP/1 response contains forbidden framing metadata"},
        {"100 with coding", "GET", "HTTP/1.1 100 Continue\r\nTransfer-Encoding: chunked\r\n\r\n", false,
         RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, XERR_PROTOCOL, "HTTP/1 response contains forbidden framing metadata"},
        {"bad trailer declaration", "GET", "HTTP/1.1 200 OK\r\nTrailer: a b\r\nContent-Length: 0\r\n\r\n", false,
         RIMO1_EXCHANGE_ERROR_RESPONSE_HEAD, XERR_PROTOCOL, "HTTP/1 response contains an invalid Trailer declaration"},
        {"101 without upgrade", "GET", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false,
         RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, XERR_PROTOCOL, "HTTP/1 response body framing is invalid"},
        {"length over max body", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", false,
         RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, XERR_RANGE, "HTTP/1 response Body Reader could not be initialized",
         [](rimo1exchangeconfig &c) { c.Body.MaxBody = 10; }},
        {"chunks over max body", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\n",
         false, RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, XERR_PROTOCOL, "HTTP/1 response body framing is invalid",
         [](rimo1exchangeconfig &c) { c.Body.MaxBody = 10; }},
        {"close-delimited over max body", "GET", "HTTP/1.0 200 OK\r\n\r\n" + std::string(11, 'x'), false,
         RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, XERR_PROTOCOL, "HTTP/1 response body framing is invalid",
         [](rimo1exchangeconfig &c) { c.Body.MaxBody = 10; }},
        {"bad chunk size", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
         RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, XERR_PROTOCOL, "HTTP/1 response body framing is invalid"},
        {"forbidden trailer", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nContent-Length: 5\r\n\r\n", false,
         RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING, XERR_PROTOCOL, nullptr},
        {"end in head", "GET", "HTTP/1.1 200 OK\r\nContent-Le", true, RIMO1_EXCHANGE_ERROR_UNEXPECTED_EOF,
         XERR_PROTOCOL, "HTTP/1 response ended before a complete Header"},
        {"end without bytes", "GET", "", true, RIMO1_EXCHANGE_ERROR_UNEXPECTED_EOF, XERR_PROTOCOL,
         "HTTP/1 response ended before a complete Header"},
        {"end after 100", "GET", "HTTP/1.1 100 Continue\r\n\r\n", true, RIMO1_EXCHANGE_ERROR_UNEXPECTED_EOF,
         XERR_PROTOCOL, "HTTP/1 connection ended after an informational response"},
        {"end in fixed body", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true,
         RIMO1_EXCHANGE_ERROR_UNEXPECTED_EOF, XERR_PROTOCOL, "HTTP/1 response ended before its body completed"},
        {"end in chunked body", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
         RIMO1_EXCHANGE_ERROR_UNEXPECTED_EOF, XERR_PROTOCOL, "HTTP/1 response ended before its body completed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rimo1exchangeconfig config;
        tuzHttp1ExchangeConfigInit(&config);
        if (c.tweak)
            c.tweak(config);
        ExchangePtr x = start(makePlan(c.method, "http://h/"), &config);
        // Null here would mean that the row's configuration was refused, so nothing of its input
        // would have been tested.
        ASSERT_NE(x, nullptr);
        // The whole input goes in at once, and rows with end set also report the connection closed
        // in the same call. That makes a cut head or body an error instead of a wait for more.
        EXPECT_EQ(feed(x.get(), c.input, c.end), RIMO1_FEED_ERROR);
        checkError({c.kind, RIMO1_EXCHANGE_DOMAIN, c.code, nullptr, c.message});
        tuzClearError();
        // The error is terminal and set again by every later call.
        EXPECT_EQ(feed(x.get(), "x"), RIMO1_FEED_ERROR);
        checkError({c.kind, RIMO1_EXCHANGE_DOMAIN, c.code, nullptr, c.message});
        tuzClearError();
        EXPECT_FALSE(tuzHttp1ExchangeReusable(x.get()));
        // The error is kept in the exchange as well, so it can be read after the thread's error
        // has been cleared.
        EXPECT_NE(tuzHttp1ExchangeError(x.get()), nullptr);
    }
}

// Allowed raw codings are read as they come, until the connection closes.
TEST(ExchangeFeed, RawTransferCodingsWhenAllowed)
{
    rimo1exchangeconfig config;
    tuzHttp1ExchangeConfigInit(&config);
    // By default the same head is refused as unsupported, as the gzip row of RefusesBadInput
    // shows.
    config.AllowRawTransferCodings = true;
    ExchangePtr x = start(makePlan("GET", "http://h/"), &config);
    // Such a body has no length and no last chunk, so the feed can only ask for more; the end of
    // the connection below completes it.
    EXPECT_EQ(feed(x.get(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw bytes"), RIMO1_FEED_MORE);
    EXPECT_EQ(feed(x.get(), "", true), RIMO1_FEED_DONE);
    // The bytes are kept as they came. The coding is not undone, so the caller has to do that.
    EXPECT_EQ(text(tuzHttpResponseBody(tuzHttp1ExchangeResponse(x.get()))), "raw bytes");
    EXPECT_FALSE(tuzHttp1ExchangeReusable(x.get()));
}

TEST(ExchangeFeed, FeedAfterCompletionIsTerminal)
{
    ExchangePtr x = startGet();
    drainOutput(x.get());
    EXPECT_EQ(feed(x.get(), kOk), RIMO1_FEED_DONE);
    EXPECT_TRUE(tuzHttp1ExchangeReusable(x.get()));
    // Feeding a finished exchange is an error that sticks: an exchange that was reusable a moment
    // ago no longer is, and it now has an error of its own.
    EXPECT_EQ(feed(x.get(), kOk), RIMO1_FEED_ERROR);
    expectError({XERR_STATE, RIMO1_EXCHANGE_DOMAIN, RIMO1_EXCHANGE_ERROR_STATE, "feed-http1-response",
                 "HTTP/1 Exchange response is already complete"});
    EXPECT_FALSE(tuzHttp1ExchangeReusable(x.get()));
    EXPECT_NE(tuzHttp1ExchangeError(x.get()), nullptr);
    // Starts at a value no feed would leave here, so the 0 below shows that a refused call writes
    // the count too.
    size_t accepted = 7;
    // A null pointer with a size is caught as a bad argument, ahead of the state error the
    // exchange already holds.
    EXPECT_EQ(tuzHttp1ExchangeFeed(x.get(), xbytesview{nullptr, 3}, false, &accepted), RIMO1_FEED_ERROR);
    EXPECT_EQ(accepted, 0u);
    expectError({XERR_ARGUMENT, "http.exchange", 1, nullptr, "invalid argument"});
    EXPECT_EQ(tuzHttp1ExchangeFeed(x.get(), bv(kOk), false, nullptr), RIMO1_FEED_ERROR);
    tuzClearError();
}

struct Callbacks {
    int stopAt = -1; // which callback (0 headers, 1 body) answers false
    bool pauseInHeaders = false, pauseInBody = false;
    // Needed by the callbacks that pause. It can be set only after Create, because the events are
    // passed in while the exchange does not exist yet.
    rimo1exchange *x = nullptr;
    std::string body;
};

// The events point at cb, so cb has to outlive the exchange. The tests declare it first, which
// destroys it last.
rimo1exchangeevents callbackEvents(Callbacks &cb)
{
    rimo1exchangeevents ev{};
    ev.Data = &cb;
    ev.Headers = [](rimoresponse *, ptr data) {
        auto *c = static_cast<Callbacks *>(data);
        if (c->pauseInHeaders) {
            EXPECT_TRUE(tuzHttp1ExchangePause(c->x));
        }
        // The callback sets its own error before it answers false, so that the exchange can keep
        // it as the cause.
        if (c->stopAt == 0) {
            tuzSetErrorInfo(XERR_CANCELLED, "test.app", 3, "not wanted");
            return false;
        }
        return true;
    };
    ev.Body = [](rimoresponse *, xbytesview chunk, ptr data) {
        auto *c = static_cast<Callbacks *>(data);
        // The chunk is added before the answer is chosen, so a chunk that the callback then
        // refuses is in the text as well.
        c->body += text(chunk);
        if (c->pauseInBody) {
            EXPECT_TRUE(tuzHttp1ExchangePause(c->x));
        }
        if (c->stopAt == 1) {
            tuzSetErrorInfo(XERR_IO, "test.app", 4, "disk full");
            return false;
        }
        return true;
    };
    return ev;
}

TEST(ExchangeFeed, CallbacksThatStopTheExchange)
{
    for (int which : {0, 1}) {
        Callbacks cb;
        cb.stopAt = which;
        rimo1exchangeevents ev = callbackEvents(cb);
        ExchangePtr x = start(makePlan("GET", "http://h/"), nullptr, &ev);
        // The caller's own error comes back unless the exchange fails.
        tuzSetErrorInfo(XERR_VALUE, "test.caller", 9, "earlier");
        EXPECT_EQ(feed(x.get(), kOk), RIMO1_FEED_ERROR);
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        // The outer kind is CANCELLED for both callbacks, even though the Body callback sets
        // XERR_IO. What the callback said is found further down the chain.
        EXPECT_EQ(tuzErrorKind(e), XERR_CANCELLED);
        EXPECT_EQ(tuzErrorCode(e), which ? RIMO1_EXCHANGE_ERROR_BODY_CALLBACK : RIMO1_EXCHANGE_ERROR_HEADER_CALLBACK);
        EXPECT_NE(tuzErrorFind(e, "test.app", which ? 4 : 3), nullptr);
        tuzClearError();
        EXPECT_EQ(feed(x.get(), "more"), RIMO1_FEED_ERROR);
        // The failure stays with its cause: a later feed reports the callback's error again
        // without running the callback.
        EXPECT_NE(tuzErrorFind(tuzGetError(), "test.app", which ? 4 : 3), nullptr);
        tuzClearError();
    }
}

TEST(ExchangeFeed, StreamedBodyIsCountedNotKept)
{
    Callbacks cb;
    rimo1exchangeevents ev = callbackEvents(cb);
    ExchangePtr x = start(makePlan("GET", "http://h/"), nullptr, &ev);
    cb.x = x.get();
    // An error set by the caller beforehand must survive a feed that succeeds, even one that runs
    // callbacks.
    tuzSetErrorInfo(XERR_VALUE, "test.caller", 9, "earlier");
    EXPECT_EQ(feed(x.get(), kOk), RIMO1_FEED_DONE);
    checkError({XERR_VALUE, "test.caller", 9});
    tuzClearError();
    rimoresponse *r = tuzHttp1ExchangeResponse(x.get());
    EXPECT_EQ(cb.body, "hello");
    // With a Body callback the response holds no body, only the flag and the count. Size 0
    // therefore does not mean that the body was empty; BodyBytes has the 5.
    EXPECT_EQ(tuzHttpResponseFlags(r), uint32(RIMO_RESPONSE_STREAMED));
    EXPECT_EQ(tuzHttpResponseBody(r).Size, 0u);
    EXPECT_EQ(tuzHttpResponseBodyBytes(r), 5u);
}

// The snapshot covers all live memory, so only the difference between two calls says something
// about one step. Without memory debugging the numbers would mean nothing, hence the check.
size_t liveBytes()
{
    xmemdebugsnapshot s;
    tuzMemDebugSnapshot(&s);
    EXPECT_TRUE(s.Enabled);
    return s.LiveBytes;
}

// A kept body, by the exchange or appended by a Body callback as the HTTP
// client appends it, takes no more than 64 KiB for its Content-Length
// before the bytes come, then grows with them and ends at its length
// instead of the next power of two (4 MiB for this one).
TEST(ExchangeFeed, AKeptBodyGrowsWithItsBytesUpToItsLength)
{
    // Just over 183 pieces of 16384 bytes: those make 2998272, and the last piece brings the other
    // 1729.
    constexpr size_t kLength = 3000001;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n";
    const std::string piece(16384, 'p');
    rimo1exchangeevents appending{};
    appending.Body = [](rimoresponse *r, xbytesview chunk, ptr) { return tuzHttpResponseAppendDecoded(r, chunk); };
    const rimo1exchangeevents *forms[] = {nullptr, &appending};
    for (const rimo1exchangeevents *events : forms) {
        SCOPED_TRACE(events ? "appended by a Body callback" : "kept by the exchange");
        ExchangePtr x = start(makePlan("GET", "http://h/"), nullptr, events);
        // Taken after the exchange was created, so its own memory and the plan's are not counted.
        size_t before = liveBytes();
        ASSERT_EQ(feed(x.get(), head), RIMO1_FEED_MORE);
        // The 64 KiB allowed for the body and 16 KiB for the head and the rest. A buffer of the
        // full announced length would be far over this.
        EXPECT_LE(liveBytes() - before, size_t(80) << 10);
        rimo1feedstatus status = RIMO1_FEED_MORE;
        for (size_t sent = 0; sent < kLength; sent += piece.size())
            status = feed(x.get(), piece.substr(0, std::min(piece.size(), kLength - sent)));
        ASSERT_EQ(status, RIMO1_FEED_DONE);
        EXPECT_EQ(tuzHttpResponseBodyBytes(tuzHttp1ExchangeResponse(x.get())), kLength);
        // The limit is 3081921 bytes. A buffer rounded up to 4194304 would break it, so the last
        // growth has to stop at the length.
        EXPECT_LE(liveBytes() - before, kLength + (size_t(80) << 10));
    }
}

TEST(ExchangeFeed, PauseAndResume)
{
    const std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n";
    // The first "3" of the response is the first chunk's size, so this is the length of the head,
    // 47 bytes.
    const size_t headBytes = response.find("3\r\n");
    {
        // Paused in Headers: one body step still runs in the same pass.
        Callbacks cb;
        cb.pauseInHeaders = true;
        rimo1exchangeevents ev = callbackEvents(cb);
        ExchangePtr x = start(makePlan("GET", "http://h/"), nullptr, &ev);
        cb.x = x.get();
        size_t accepted = 0;
        EXPECT_EQ(feed(x.get(), response, false, &accepted), RIMO1_FEED_PAUSED);
        // More than the head was taken: the pause is noticed after the body step, not between head
        // and body.
        EXPECT_GT(accepted, headBytes);
        EXPECT_TRUE(tuzHttp1ExchangePaused(x.get()));
        // Set to 9 so that the 0 below is seen to come from the feed. While paused it takes
        // nothing, and the same bytes have to be offered again after Resume.
        size_t again = 9;
        EXPECT_EQ(tuzHttp1ExchangeFeed(x.get(), bv(response.substr(accepted)), false, &again), RIMO1_FEED_PAUSED);
        EXPECT_EQ(again, 0u);
        cb.pauseInHeaders = false;
        EXPECT_TRUE(tuzHttp1ExchangeResume(x.get()));
        // Goes on at the first byte not accepted. Feeding from the start again would repeat bytes
        // the exchange already has.
        EXPECT_EQ(feed(x.get(), response.substr(accepted)), RIMO1_FEED_DONE);
        EXPECT_EQ(cb.body, "abcdef");
        // A finished exchange has nothing left to pause, so this is a state error.
        EXPECT_FALSE(tuzHttp1ExchangePause(x.get()));
        expectError({XERR_STATE, "http.exchange", 2, nullptr, "invalid state"});
    }
    {
        // Paused in Body: right after that chunk; an end given while paused
        // is remembered.
        Callbacks cb;
        cb.pauseInBody = true;
        rimo1exchangeevents ev = callbackEvents(cb);
        ExchangePtr x = start(makePlan("GET", "http://h/"), nullptr, &ev);
        cb.x = x.get();
        size_t accepted = 0;
        EXPECT_EQ(feed(x.get(), response, false, &accepted), RIMO1_FEED_PAUSED);
        EXPECT_EQ(cb.body, "abc");
        // The head's 47 bytes, the size line's 3 and the data's 3 make 53. The CR LF that closes
        // the chunk is left for the feed after Resume.
        EXPECT_EQ(accepted, response.find("\r\n3\r\ndef"));
        EXPECT_EQ(feed(x.get(), "", true), RIMO1_FEED_PAUSED);
        cb.pauseInBody = false;
        EXPECT_TRUE(tuzHttp1ExchangeResume(x.get()));
        // Resuming an exchange that is not paused succeeds and changes nothing.
        EXPECT_TRUE(tuzHttp1ExchangeResume(x.get()));
        // No end is passed here, yet the exchange is not reusable afterwards, because the end
        // reported during the pause still holds.
        EXPECT_EQ(feed(x.get(), response.substr(accepted)), RIMO1_FEED_DONE);
        EXPECT_EQ(cb.body, "abcdef");
        EXPECT_FALSE(tuzHttp1ExchangeReusable(x.get()));
    }
}

// After a 101 to an upgrade request, or a 2xx to CONNECT, the bytes behind the head belong to
// another protocol. The CONNECT row carries a Content-Length of 5 to show that it is ignored: none
// of those bytes become a body.
TEST(ExchangeFeed, UpgradesLeaveTheRestWithTheCaller)
{
    struct {
        const char *method;
        FieldList fields;
        std::string head;
    } cases[] = {
        {"GET",
         {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
         "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
        {"CONNECT", {}, "HTTP/1.1 200 Connection Established\r\nContent-Length: 5\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        ExchangePtr x = start(makePlan(c.method, "http://h:81/", c.fields));
        drainOutput(x.get());
        size_t accepted = 0;
        EXPECT_EQ(feed(x.get(), c.head + "\x81\x05tunnel", false, &accepted), RIMO1_FEED_UPGRADED);
        // The feed stops right behind the head, so the tunnel bytes are still the caller's, which
        // is also why the remainder is empty.
        EXPECT_EQ(accepted, c.head.size());
        EXPECT_TRUE(tuzHttp1ExchangeUpgraded(x.get()));
        EXPECT_TRUE(tuzHttp1ExchangeResponseComplete(x.get()));
        EXPECT_FALSE(tuzHttp1ExchangeReusable(x.get()));
        EXPECT_EQ(tuzHttp1ExchangeRemainder(x.get()).Size, 0u);
        EXPECT_FALSE(tuzHttp1ExchangePause(x.get()));
        tuzClearError();
        ResponsePtr r(tuzHttp1ExchangeTakeResponse(x.get()));
        EXPECT_EQ(tuzHttpResponseFlags(r.get()) & RIMO_RESPONSE_UPGRADED, uint32(RIMO_RESPONSE_UPGRADED));
        // Taking the response moves it to the caller, so a second take finds nothing and is a
        // state error.
        EXPECT_EQ(tuzHttp1ExchangeTakeResponse(x.get()), nullptr);
        expectError({XERR_STATE, "http.exchange", 2, nullptr, "invalid state"});
    }
}

// Trailer bytes that crossed feeds wait in the pending buffer; what was
// taken in beyond the response is the remainder.
TEST(ExchangeFeed, PendingFramingAndRemainder)
{
    ExchangePtr x = startGet();
    drainOutput(x.get());
    // Cut between the CR and LF of the trailer line, so the exchange has to hold on to bytes it
    // cannot use yet.
    EXPECT_EQ(feed(x.get(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 1\r"),
              RIMO1_FEED_MORE);
    // The held bytes are part of a response still being read, so they do not show up as the
    // remainder.
    EXPECT_EQ(tuzHttp1ExchangeRemainder(x.get()).Size, 0u);
    size_t accepted = 0;
    EXPECT_EQ(feed(x.get(), "\n\r\nHTTP/1.1 200 OK", false, &accepted), RIMO1_FEED_DONE);
    EXPECT_EQ(text(tuzHttp1ExchangeRemainder(x.get())), "HTTP/1.1 200 OK");
    // All 18 bytes are taken, 3 that end the trailers and 15 of the next response, because they
    // were joined to the pending ones. The 15 come back as the remainder, and with them the
    // connection is not reusable.
    EXPECT_EQ(accepted, 18u);
    EXPECT_FALSE(tuzHttp1ExchangeReusable(x.get()));
    // The trailer came as "X-Sum" and is found as "x-sum": names match without regard to case.
    EXPECT_EQ(text(tuzHttpResponseTrailer(tuzHttp1ExchangeResponse(x.get()), sv("x-sum"))->Value), "1");
}

// Trailers arriving in small feeds wait in the pending buffer, which stays
// bounded: the section's limit ends the exchange.
TEST(ExchangeFeed, PendingTrailersStayBounded)
{
    rimo1exchangeconfig config;
    tuzHttp1ExchangeConfigInit(&config);
    config.Body.MaxTrailer = 64;
    config.Body.MaxChunkLine = 16;
    ExchangePtr x = start(makePlan("GET", "http://h/"), &config);
    // The section is left open: without a blank line it never ends, so each feed below adds to
    // what is pending.
    EXPECT_EQ(feed(x.get(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-A: 1\r\n"), RIMO1_FEED_MORE);
    rimo1feedstatus st = RIMO1_FEED_MORE;
    // Each line is 8 bytes and the limit is 64, so the limit is reached long before 20 turns. The
    // bound only keeps the test from running on if the limit were not applied.
    for (int i = 0; i < 20 && st == RIMO1_FEED_MORE; ++i)
        st = feed(x.get(), "X-B: 2\r\n");
    EXPECT_EQ(st, RIMO1_FEED_ERROR);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorCode(e), RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING);
    // The exchange reports a framing error, and the parser's own reason is kept as its cause.
    EXPECT_NE(tuzErrorFind(e, TUZ_HTTP1_DOMAIN, RIMO1_ERROR_TRAILER_TOO_LARGE), nullptr);
    tuzClearError();
    EXPECT_LE(tuzHttp1ExchangeRemainder(x.get()).Size, 64u);
}

TEST(ExchangeFeed, ChunkLineOverItsLimitAcrossFeeds)
{
    rimo1exchangeconfig config;
    tuzHttp1ExchangeConfigInit(&config);
    config.Body.MaxChunkLine = 8;
    ExchangePtr x = start(makePlan("GET", "http://h/"), &config);
    EXPECT_EQ(feed(x.get(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;a=b"), RIMO1_FEED_MORE);
    // Neither piece is over the limit of 8 alone, with 5 and 6 bytes before the CR LF. Joined they
    // are 11, so the limit has to be applied to the whole line and not to one feed.
    EXPECT_EQ(feed(x.get(), "cdefgh\r\nx\r\n"), RIMO1_FEED_ERROR);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorCode(e), RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING);
    EXPECT_NE(tuzErrorFind(e, TUZ_HTTP1_DOMAIN, RIMO1_ERROR_CHUNK_LINE_TOO_LARGE), nullptr);
    tuzClearError();
}

TEST(ExchangeReuse, NeedsEveryCondition)
{
    // The request is fully sent in each row, so the rows differ only in what the two sides said
    // about the connection and how the response ended. The 304 announces 99 bytes but has no body,
    // so it is complete at its head. In the "end seen" row the response is whole, yet a closed
    // connection cannot be used again.
    struct {
        const char *name;
        FieldList request;
        std::string response;
        bool end;
        bool reusable;
    } cases[] = {
        {"keep-alive", {}, kOk, false, true},
        {"no body", {}, "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n", false, true},
        {"response close", {}, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false, false},
        {"request close", {{"Connection", "close"}}, kOk, false, false},
        {"end seen", {}, kOk, true, false},
        {"http/1.0", {}, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false, false},
        {"http/1.0 keep-alive", {}, "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", false,
         true},
        {"close-delimited", {}, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nbody", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ExchangePtr x = start(makePlan("GET", "http://h/", c.request));
        drainOutput(x.get());
        EXPECT_EQ(feed(x.get(), c.response, c.end), RIMO1_FEED_DONE);
        EXPECT_EQ(tuzHttp1ExchangeReusable(x.get()), c.reusable);
    }
    // Not before the request is complete.
    ExchangePtr x = startGet();
    EXPECT_EQ(feed(x.get(), kOk), RIMO1_FEED_DONE);
    EXPECT_FALSE(tuzHttp1ExchangeReusable(x.get()));
}

// More fields than the first descriptor array holds: it grows, the head is
// parsed again, and every field arrives in order.
TEST(ExchangeFeed, ManyFieldsGrowTheDescriptors)
{
    std::string head = "HTTP/1.1 200 OK\r\n", want;
    // With the Content-Length field there are 100, exactly the default maximum. The values are
    // multiples of 7, so each is different and a field out of place or with another's value would
    // show.
    for (int i = 0; i < 99; ++i) {
        head += "F" + std::to_string(i) + ": " + std::to_string(i * 7) + "\r\n";
        want += "F" + std::to_string(i) + ": " + std::to_string(i * 7) + "\n";
    }
    ExchangePtr x = startGet();
    EXPECT_EQ(feed(x.get(), head + "Content-Length: 0\r\n\r\n"), RIMO1_FEED_DONE);
    rimoresponse *r = tuzHttp1ExchangeResponse(x.get());
    EXPECT_EQ(fieldsText(tuzHttpResponseHeaderData(r), tuzHttpResponseHeaderCount(r)), want + "Content-Length: 0\n");
}

// The exchange knows from the plan that the request was HEAD, so the Content-Length of 1234
// describes a body that does not come, and waiting for it would never end.
TEST(ExchangeFeed, HeadAndBodyOfHeadRequests)
{
    ExchangePtr x = startGet("HEAD");
    drainOutput(x.get());
    size_t accepted = 0;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n";
    EXPECT_EQ(feed(x.get(), head + "next", false, &accepted), RIMO1_FEED_DONE);
    // The head's 41 bytes are taken and "next" is left alone. Bytes that were not accepted do not
    // stand in the way of reuse, unlike those taken in as a remainder.
    EXPECT_EQ(accepted, head.size());
    EXPECT_TRUE(tuzHttp1ExchangeReusable(x.get()));
    EXPECT_EQ(tuzHttpResponseBodyBytes(tuzHttp1ExchangeResponse(x.get())), 0u);
}

// The queries answer null with false, null or 0 and set no error, so they can be called without a
// check. The calls that would change an exchange report a bad argument.
TEST(ExchangeMarks, NullExchanges)
{
    EXPECT_FALSE(tuzHttp1ExchangePaused(nullptr) || tuzHttp1ExchangeRequestComplete(nullptr) ||
                 tuzHttp1ExchangeResponseComplete(nullptr) || tuzHttp1ExchangeUpgraded(nullptr) ||
                 tuzHttp1ExchangeReusable(nullptr));
    EXPECT_EQ(tuzHttp1ExchangeResponse(nullptr), nullptr);
    EXPECT_EQ(tuzHttp1ExchangeError(nullptr), nullptr);
    EXPECT_EQ(tuzHttp1ExchangeRemainder(nullptr).Size, 0u);
    EXPECT_EQ(tuzHttp1ExchangeInformationalCount(nullptr), 0u);
    EXPECT_EQ(tuzHttp1ExchangeRequestWireBytes(nullptr), 0u);
    // Checked before the loop below, which sets errors on purpose.
    EXPECT_EQ(tuzGetError(), nullptr);
    for (bool (*f)(rimo1exchange *) : {tuzHttp1ExchangePause, tuzHttp1ExchangeResume, tuzHttp1ExchangeContinue}) {
        EXPECT_FALSE(f(nullptr));
        expectError({XERR_ARGUMENT, "http.exchange", 1, nullptr, "invalid argument"});
    }
    // Destroying null does nothing, so cleanup code needs no test of its own.
    tuzHttp1ExchangeDestroy(nullptr);
}

}  // namespace
