// Requests, responses and results: URL validation and its error codes,
// method and body handling, the response's internal builders and readers,
// and the take-once slots of a result.
// ctest-label: concurrency
#include <atomic>
#include <thread>

#include "exchange_test_util.h"
#include "http/message_internal.h"
#include "tuz/net/stream_test_util.h"

namespace {

// The method is a plain GET in all rows, so a refusal can come from the URL alone. Accepted rows
// use code 0 and need no message; refused rows must yield a null request and an error that names
// the "url" operation.
TEST(Request, UrlValidation)
{
    struct {
        const char *url;
        int code; // 0: accepted
        const char *message;
        // The last row is the one that overrides the default: 70000 is above the 16-bit port limit
        // of 65535, so the kind becomes XERR_RANGE while domain and code remain those of a request
        // URL error. Port 0 fits in the range and is therefore refused as a plain value error.
        xerrkind kind = XERR_VALUE; // a lower layer's kind when it failed first
    } cases[] = {
        {"http://h.example/p?q#frag", 0, nullptr},
        {"HTTPS://H.example:443", 0, nullptr},
        {"http://h:65535/", 0, nullptr},
        {"", RIMO_REQUEST_ERROR_URL, "HTTP client URL must not be empty"},
        {"http://h/a b", RIMO_REQUEST_ERROR_URL, "HTTP client URL is invalid"},
        {"/relative/path", RIMO_REQUEST_ERROR_URL, "HTTP client URL must be absolute"},
        {"mailto:someone", RIMO_REQUEST_ERROR_URL, "HTTP client URL must be absolute"},
        {"ftp://h/", RIMO_REQUEST_ERROR_SCHEME, "HTTP client URL scheme must be http or https"},
        {"ws://h/", RIMO_REQUEST_ERROR_SCHEME, "HTTP client URL scheme must be http or https"},
        {"http:///p", RIMO_REQUEST_ERROR_HOST, "HTTP client URL must contain a non-empty host"},
        {"http://user:pw@h/", RIMO_REQUEST_ERROR_USERINFO, "HTTP client URL userinfo is not accepted"},
        {"http://@h/", RIMO_REQUEST_ERROR_USERINFO, "HTTP client URL userinfo is not accepted"},
        {"http://h:0/", RIMO_REQUEST_ERROR_URL, "HTTP client URL port must not be zero"},
        {"http://h:70000/", RIMO_REQUEST_ERROR_URL, "HTTP client URL port is outside the network range", XERR_RANGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        RequestPtr r(tuzHttpRequestCreate(sv("GET"), sv(c.url)));
        if (!c.code) {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(text(tuzHttpRequestUrlText(r.get())), c.url);
            continue;
        }
        EXPECT_EQ(r, nullptr);
        checkError({c.kind, RIMO_REQUEST_DOMAIN, c.code, "url", c.message});
        // Clearing here lets the next row start with an empty error slot, so a leftover error
        // cannot satisfy its check.
        tuzClearError();
    }
}

// Setters must work all or nothing: a refused value leaves the request exactly as it was, so a
// caller may report the error and go on using the same request.
TEST(Request, FailedChangesLeaveTheOldValues)
{
    RequestPtr r = makeRequest("get", "http://h/a#top");
    EXPECT_EQ(text(tuzHttpRequestMethod(r.get())), "get");
    EXPECT_EQ(text(tuzHttpRequestUrl(r.get())->Fragment), "top");

    // The URL is held both as text and as parsed parts. Both are read back below, because a setter
    // that stored the new text before validating it would leave the two describing different URLs.
    EXPECT_FALSE(tuzHttpRequestSetUrl(r.get(), sv("ftp://x/")));
    tuzClearError();
    EXPECT_EQ(text(tuzHttpRequestUrlText(r.get())), "http://h/a#top");
    EXPECT_EQ(text(tuzHttpRequestUrl(r.get())->Path), "/a");

    EXPECT_FALSE(tuzHttpRequestSetMethod(r.get(), sv("")));
    expectError({XERR_VALUE, RIMO_REQUEST_DOMAIN, RIMO_REQUEST_ERROR_METHOD, "method",
                 "HTTP request method must be a non-empty token"});
    // A blank inside the method would split the request line into the wrong pieces, so "GE T" is
    // refused just like the empty method, and "get" stays in its original case.
    EXPECT_FALSE(tuzHttpRequestSetMethod(r.get(), sv("GE T")));
    tuzClearError();
    EXPECT_EQ(text(tuzHttpRequestMethod(r.get())), "get");

    // The URL is valid here, which shows that creation applies the same method rule as the setter
    // and returns no half-built request.
    EXPECT_EQ(tuzHttpRequestCreate(sv(""), sv("http://h/")), nullptr);
    checkError({XERR_VALUE, RIMO_REQUEST_DOMAIN, RIMO_REQUEST_ERROR_METHOD});
    tuzClearError();
}

// The starting list holds two content types in different spellings with another field between
// them. Setting "text/plain" rewrites the first in place, keeps its name as spelled, and drops the
// second, so three fields become two and X keeps its value.
TEST(Request, SetBytesReplacesContentTypeOnlyWhenGiven)
{
    RequestPtr r = makeRequest("POST", "http://h/", {{"Content-Type", "a/a"}, {"X", "1"}, {"content-type", "b/b"}});
    ASSERT_TRUE(tuzHttpRequestSetBytes(r.get(), bv(std::string("one")), sv("text/plain")));
    EXPECT_EQ(fieldsText(tuzHttpRequestHeaderData(r.get()), tuzHttpRequestHeaderCount(r.get())),
              "Content-Type: text/plain\nX: 1\n");
    // An empty content type means "leave the fields alone", not "remove the field": the count
    // stays 2 while the body changes from three bytes to the four of "two!".
    ASSERT_TRUE(tuzHttpRequestSetBytes(r.get(), bv(std::string("two!")), sv("")));
    EXPECT_EQ(tuzHttpRequestHeaderCount(r.get()), 2u);
    EXPECT_EQ(tuzHttpBodyLength(tuzHttpRequestBody(r.get())), 4u);

    // A content type the list refuses changes nothing at all.
    rimobody *before = tuzHttpRequestBody(r.get());
    EXPECT_FALSE(tuzHttpRequestSetBytes(r.get(), bv(std::string("three")), sv("bad\r\nvalue")));
    tuzClearError();
    // Comparing pointers is stricter than comparing contents: the very same body object must
    // remain. Replacing the body before the header is accepted would fail here unless the swap
    // were undone.
    EXPECT_EQ(tuzHttpRequestBody(r.get()), before);
    EXPECT_EQ(text(tuzHttpRequestHeader(r.get(), sv("content-type"))->Value), "text/plain");

    // A view with a null pointer but size 2 is a malformed argument, not a bad value. It is
    // reported with code 0 and no operation name, unlike the empty view above, which is accepted.
    EXPECT_FALSE(tuzHttpRequestSetBytes(r.get(), bv(std::string("x")), xstrview{nullptr, 2}));
    expectError({XERR_ARGUMENT, RIMO_REQUEST_DOMAIN, 0, nullptr, "invalid argument"});
}

// A clone has its own method, URL and header list but refers to the same body object, since a body
// that opens once cannot be duplicated without consuming it.
TEST(Request, CloneSharesTheBodyAndCopiesTheRest)
{
    ScriptBody script{{"once"}};
    BodyPtr body(script.body(4));
    RequestPtr r = makeRequest("PUT", "http://h/x#f", {{"A", "1"}});
    ASSERT_TRUE(tuzHttpRequestSetBody(r.get(), body.get()));
    RequestPtr c(tuzHttpRequestClone(r.get()));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(tuzHttpRequestBody(c.get()), body.get());
    // The original is changed and then destroyed before the clone is read. A clone that shared the
    // header list would show "2", and one whose text or parsed parts pointed into the original
    // would read freed memory.
    ASSERT_TRUE(tuzHttpRequestSetHeader(r.get(), sv("A"), sv("2")));
    ASSERT_TRUE(tuzHttpRequestSetUrl(r.get(), sv("http://other/")));
    r.reset();
    EXPECT_EQ(text(tuzHttpRequestHeader(c.get(), sv("a"))->Value), "1");
    EXPECT_EQ(text(tuzHttpRequestUrlText(c.get())), "http://h/x#f");
    // The parsed parts need a check of their own: copying the URL structure without rebasing its
    // views onto the clone's text would leave Host pointing into the destroyed request.
    EXPECT_EQ(text(tuzHttpRequestUrl(c.get())->Host), "h");
    // The shared body still opens once: it was never copied.
    rimobodyreader *reader = tuzHttpBodyOpen(body.get());
    ASSERT_NE(reader, nullptr);
    tuzHttpBodyReaderDestroy(reader);
    // The reader above came from the body directly, and this attempt goes through the clone. It
    // must fail with the reopen error because both paths lead to one object that has already been
    // opened.
    EXPECT_EQ(tuzHttpBodyOpen(tuzHttpRequestBody(c.get())), nullptr);
    checkError({XERR_STATE, RIMO_BODY_DOMAIN, RIMO_BODY_ERROR_REOPEN});
    tuzClearError();
}

// Getters treat a null request as an empty one and raise no error, whereas a setter has nothing to
// change and reports an argument error.
TEST(Request, NullRequests)
{
    EXPECT_EQ(tuzHttpRequestMethod(nullptr).Size, 0u);
    EXPECT_EQ(tuzHttpRequestUrlText(nullptr).Size, 0u);
    EXPECT_EQ(tuzHttpRequestUrl(nullptr), nullptr);
    EXPECT_EQ(tuzHttpRequestHeader(nullptr, sv("a")), nullptr);
    EXPECT_EQ(tuzHttpRequestHeaderCount(nullptr), 0u);
    EXPECT_EQ(tuzHttpRequestHeaderData(nullptr), nullptr);
    EXPECT_EQ(tuzHttpRequestHeaderAt(nullptr, 0), nullptr);
    EXPECT_EQ(tuzHttpRequestHeaders(nullptr), nullptr);
    EXPECT_EQ(tuzHttpRequestBody(nullptr), nullptr);
    // One check after the whole run of getters is enough, because an error set by an earlier call
    // would still be in the slot.
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(tuzHttpRequestSetBody(nullptr, nullptr));
    expectError({XERR_ARGUMENT, RIMO_REQUEST_DOMAIN, 0, nullptr, "invalid argument"});
    tuzHttpRequestDestroy(nullptr);
}

// Builds an HTTP/1.1 response without a header configuration of its own. A refused status or
// reason comes back as an empty pointer, so the same helper serves the tests that expect a
// failure.
ResponsePtr newResponse(uint16 status = 200, const char *reason = "OK")
{
    return ResponsePtr(tuzHttpResponseNew(RIMO_VERSION_1_1, status, sv(reason), nullptr));
}

// The status range is 100 to 999 inclusive, and 99 and 1000 probe just outside it. A reason may be
// empty and may contain blanks and tabs, but a line feed is refused because it would end the
// status line early.
TEST(Response, NewRefusesWhatNoWireCarries)
{
    EXPECT_NE(newResponse(100, ""), nullptr);
    EXPECT_NE(newResponse(999, "Custom \tReason"), nullptr);
    for (uint16 status : {uint16(99), uint16(1000)}) {
        EXPECT_EQ(newResponse(status), nullptr);
        expectError({XERR_ARGUMENT, RIMO_RESPONSE_DOMAIN, 1, "response", "invalid argument"});
    }
    EXPECT_EQ(newResponse(200, "bad\nreason"), nullptr);
    expectError({XERR_ARGUMENT, RIMO_RESPONSE_DOMAIN, 1, "response", "invalid argument"});
    // The cast puts a raw 20 where a version belongs. Status and reason are valid, so the version
    // is the sole ground for the refusal.
    EXPECT_EQ(tuzHttpResponseNew(rimoversion(20), 200, sv("OK"), nullptr), nullptr);
    expectError({XERR_ARGUMENT, RIMO_RESPONSE_DOMAIN, 1, "response", "invalid argument"});
}

// Follows one response through buffering, counting, copying out and being marked as decoded. Body
// bytes and wire bytes are separate counters: five chunks of 3 bytes give 15 of the former, while
// 9 of the latter are reported by hand.
TEST(Response, BuffersCountsAndReads)
{
    ResponsePtr r = newResponse(204, "No Content");
    ASSERT_TRUE(tuzHttpResponseAddHeader(r.get(), sv("Content-Length"), sv("9")));
    ASSERT_TRUE(tuzHttpResponseAddHeader(r.get(), sv("Content-Encoding"), sv("gzip")));
    ASSERT_TRUE(tuzHttpResponseAddHeader(r.get(), sv("X"), sv("y")));
    // The explicit length is needed because the chunk contains a zero byte; built from the literal
    // alone, the string would stop after "a".
    std::string chunk("a\0b", 3);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(tuzHttpResponseAppendBody(r.get(), bv(chunk)));
    ASSERT_TRUE(tuzHttpResponseAddWireBytes(r.get(), 9));
    EXPECT_EQ(tuzHttpResponseBodyBytes(r.get()), 15u);
    EXPECT_EQ(tuzHttpResponseWireBodyBytes(r.get()), 9u);
    size_t size = 0;
    char *textCopy = tuzHttpResponseBodyText(r.get(), &size);
    ASSERT_NE(textCopy, nullptr);
    EXPECT_EQ(size, 15u);
    // The copy carries one zero byte past the reported size, so size + 1 = 16 characters are
    // compared. With zero bytes inside the body, callers must rely on the returned size and not on
    // strlen.
    EXPECT_EQ(std::string(textCopy, size + 1), chunk + chunk + chunk + chunk + chunk + std::string(1, '\0'));
    tuzFree(textCopy);
    EXPECT_FALSE(tuzHttpResponseSuccess(nullptr));
    EXPECT_TRUE(tuzHttpResponseSuccess(r.get()));

    // The coding name is allocated with tuzMalloc, 4 letters plus the terminator, because a
    // successful tuzHttpResponseSetDecoded takes it over. This test therefore does not free it.
    char *coding = static_cast<char *>(tuzMalloc(5));
    memcpy(coding, "gzip", 5);
    ASSERT_TRUE(tuzHttpResponseSetDecoded(r.get(), coding));
    EXPECT_EQ(text(tuzHttpResponseOriginalEncoding(r.get())), "gzip");
    // Content-Length and Content-Encoding described the bytes on the wire, so they no longer fit
    // the decoded body and are removed. The old coding remains readable through its own accessor.
    EXPECT_EQ(fieldsText(tuzHttpResponseHeaderData(r.get()), tuzHttpResponseHeaderCount(r.get())), "X: y\n");
    EXPECT_EQ(tuzHttpResponseFlags(r.get()), uint32(RIMO_RESPONSE_DECOMPRESSED));

    EXPECT_EQ(tuzHttpResponseBodyText(nullptr, nullptr), nullptr);
    expectError({XERR_ARGUMENT, RIMO_RESPONSE_DOMAIN, 1, "response", "invalid argument"});
}

// With the streamed flag set, ordinary appends are refused, but the byte count still advances.
// Decoded bytes take a separate route and become visible once the flag is cleared.
TEST(Response, StreamedBodiesKeepNoCopy)
{
    ResponsePtr r = newResponse();
    tuzHttpResponseAddFlags(r.get(), RIMO_RESPONSE_STREAMED);
    EXPECT_FALSE(tuzHttpResponseAppendBody(r.get(), bv(std::string("x"))));
    expectError({XERR_ARGUMENT, RIMO_RESPONSE_DOMAIN, 1, "response", "invalid argument"});
    ASSERT_TRUE(tuzHttpResponseAddStreamedBytes(r.get(), 7));
    ASSERT_TRUE(tuzHttpResponseAppendDecoded(r.get(), bv(std::string("decoded"))));
    // The count is 7 from the streamed bytes alone; the 7 letters of "decoded" do not raise it to
    // 14. The body itself still reads as empty at this point.
    EXPECT_EQ(tuzHttpResponseBodyBytes(r.get()), 7u);
    EXPECT_EQ(tuzHttpResponseBody(r.get()).Size, 0u);
    tuzHttpResponseClearStreamed(r.get());
    EXPECT_EQ(text(tuzHttpResponseBody(r.get())), "decoded");
    // The counter must be non-zero first: 0 + UINT64_MAX would still fit in 64 bits, while 1 +
    // UINT64_MAX does not and must be refused instead of wrapping to 0.
    ASSERT_TRUE(tuzHttpResponseAddWireBytes(r.get(), 1));
    EXPECT_FALSE(tuzHttpResponseAddWireBytes(r.get(), UINT64_MAX));
    expectError({XERR_RANGE, RIMO_RESPONSE_DOMAIN, 1, "response", "size overflow"});
}

// The trailer list is created lazily. Looking up a well-formed but absent name gives null without
// an error, whereas a malformed name or view gives null with one, so callers must check the error
// to tell them apart.
TEST(Response, TrailersAppearWithTheFirstOne)
{
    ResponsePtr r = newResponse();
    EXPECT_EQ(tuzHttpResponseTrailer(r.get(), sv("X-Sum")), nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzHttpResponseTrailer(r.get(), sv("bad name")), nullptr);
    expectError({XERR_VALUE, RIMO_RESPONSE_DOMAIN, 3, "lookup-trailer", "HTTP trailer name must be a non-empty token"});
    EXPECT_EQ(tuzHttpResponseTrailer(r.get(), xstrview{nullptr, 1}), nullptr);
    expectError({XERR_ARGUMENT, RIMO_RESPONSE_DOMAIN, 1, "response", "invalid argument"});
    EXPECT_EQ(tuzHttpResponseTrailers(r.get()), nullptr);

    rimoheadersconfig one;
    tuzHttpHeadersConfigInit(&one);
    // No room is reserved up front and at most one field is allowed, so the second trailer below
    // hits the limit.
    one.InitialFields = 0;
    one.MaxFields = 1;
    // A first trailer the list refuses leaves no list behind.
    EXPECT_FALSE(tuzHttpResponseAddTrailer(r.get(), sv("X"), sv("a\rb"), &one));
    tuzClearError();
    EXPECT_EQ(tuzHttpResponseTrailers(r.get()), nullptr);
    // The same limit of one still admits this trailer, which shows that the refused one did not
    // use up the place.
    ASSERT_TRUE(tuzHttpResponseAddTrailer(r.get(), sv("X-Sum"), sv("12"), &one));
    EXPECT_FALSE(tuzHttpResponseAddTrailer(r.get(), sv("X-More"), sv("1"), &one));
    tuzClearError();
    EXPECT_EQ(text(tuzHttpResponseTrailer(r.get(), sv("x-sum"))->Value), "12");
    EXPECT_EQ(tuzHttpResponseTrailerCount(r.get()), 1u);
}

// A null response reads as status 0, empty views and zero counts, and none of these calls may set
// an error, including the header and trailer lookups.
TEST(Response, NullResponsesReadAsEmpty)
{
    EXPECT_EQ(tuzHttpResponseStatus(nullptr), 0);
    EXPECT_EQ(tuzHttpResponseFlags(nullptr), 0u);
    EXPECT_EQ(tuzHttpResponseReason(nullptr).Size, 0u);
    EXPECT_EQ(tuzHttpResponseHeader(nullptr, sv("a")), nullptr);
    EXPECT_EQ(tuzHttpResponseHeaderCount(nullptr), 0u);
    EXPECT_EQ(tuzHttpResponseTrailer(nullptr, sv("a")), nullptr);
    EXPECT_EQ(tuzHttpResponseTrailerCount(nullptr), 0u);
    EXPECT_EQ(tuzHttpResponseBody(nullptr).Size, 0u);
    EXPECT_EQ(tuzHttpResponseBodyBytes(nullptr), 0u);
    EXPECT_EQ(tuzHttpResponseUrl(nullptr).Size, 0u);
    EXPECT_EQ(tuzHttpResponseRedirects(nullptr), 0u);
    EXPECT_EQ(tuzGetError(), nullptr);
    tuzHttpResponseDestroy(nullptr);
}

// A result owns what it is given until a take call empties the slot. Peeking leaves ownership
// where it is; taking passes it to the caller, after which both peeking and taking give null
// without an error.
TEST(Result, SlotsMoveOutOnce)
{
    ResponsePtr r = newResponse();
    rimoresponse *raw = r.get();
    rimocallinfo info{};
    info.Redirects = 2;
    info.Secure = true;
    // release() hands the response to the result, so the raw pointer kept above serves for
    // identity checks and must not be freed.
    rimoresult *res = tuzHttpResultCreate(r.release(), nullptr, nullptr, &info, 5, false);
    ASSERT_NE(res, nullptr);
    // This adds a second reference to the one from creation, which is why the test ends with two
    // destroy calls.
    EXPECT_EQ(tuzHttpResultRef(res), res);
    EXPECT_EQ(tuzHttpResultResponse(res), raw);
    EXPECT_EQ(tuzHttpResultRedirects(res), 2u);
    EXPECT_EQ(tuzHttpResultBuffered(res), 5u);
    EXPECT_FALSE(tuzHttpResultUpgraded(res));
    rimocallinfo copy;
    ASSERT_TRUE(tuzHttpResultInfo(res, &copy));
    EXPECT_TRUE(copy.Secure);
    EXPECT_EQ(tuzHttpResultTcp(res), nullptr);
    EXPECT_EQ(tuzHttpResultTakeTls(res), nullptr);

    ResponsePtr taken(tuzHttpResultTakeResponse(res));
    EXPECT_EQ(taken.get(), raw);
    EXPECT_EQ(tuzHttpResultTakeResponse(res), nullptr);
    EXPECT_EQ(tuzHttpResultResponse(res), nullptr);
    // The response now belongs to the taken pointer, so dropping both references must not free it
    // again.
    tuzHttpResultDestroy(res);
    tuzHttpResultDestroy(res);
    EXPECT_EQ(tuzGetError(), nullptr);
}

// Several threads race to empty the same slot; the sanitizer or the allocator would notice if two
// of them received the response.
TEST(Result, ConcurrentTakesHandOutTheResponseOnce)
{
    for (int round = 0; round < 20; ++round) {
        rimoresult *res = tuzHttpResultCreate(newResponse().release(), nullptr, nullptr, nullptr, 0, false);
        ASSERT_NE(res, nullptr);
        std::atomic<int> got{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            // The reference is added before the thread starts. If the thread added it itself, the
            // main thread could drop the last reference first and leave it with a dead result.
            ASSERT_EQ(tuzHttpResultRef(res), res);
            threads.emplace_back([&] {
                if (rimoresponse *r = tuzHttpResultTakeResponse(res)) {
                    ++got;
                    tuzHttpResponseDestroy(r);
                }
                tuzHttpResultDestroy(res);
            });
        }
        // The main thread gives up its reference while the others may still be running, so the
        // final release can happen on whichever thread finishes last.
        tuzHttpResultDestroy(res);
        for (auto &t : threads)
            t.join();
        // Two successful takes would mean that the same response had been destroyed twice.
        EXPECT_LE(got.load(), 1);
    }
}

// An upgraded connection no one took is aborted, not leaked open: its peer
// sees a reset rather than an orderly end.
TEST(Result, LastReferenceAbortsAStreamNeverTaken)
{
    xnetengine *engine = startEngine(1);
    ASSERT_NE(engine, nullptr);
    {
        Listener listener;
        Recorder rec;
        xnetstreamevents ev = Recorder::events();
        xnetaddr to = listener.address();
        xnetstream *stream = tuzNetStreamConnect(engine, &to, 0, nullptr, &ev, &rec);
        ASSERT_NE(stream, nullptr);
        int peer = listener.acceptOne();
        // Waiting for the open event makes sure that the abort acts on an established connection,
        // not on a connect attempt still in progress.
        rec.waitEvent("open");
        rimoresult *res = tuzHttpResultCreate(nullptr, stream, nullptr, nullptr, 3, true);
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(tuzHttpResultTcp(res), stream);
        EXPECT_TRUE(tuzHttpResultUpgraded(res));
        EXPECT_EQ(tuzHttpResultBuffered(res), 3u);
        // No further reference was added, so this call drops the last one. Reading the stream
        // above did not take it, which leaves the result responsible for ending it.
        tuzHttpResultDestroy(res);
        // The stream reports its events to rec, so the close must have arrived before rec leaves
        // this scope.
        rec.waitClosed();
        // The bounded wait keeps the read below from blocking forever if no reset arrives; a reset
        // makes the socket ready for reading.
        pollfd p = {peer, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        char c;
        // An orderly end would make read return 0. The -1 with ECONNRESET is what tells an abort
        // from a normal close.
        EXPECT_EQ(read(peer, &c, 1), -1);
        EXPECT_EQ(errno, ECONNRESET);
        close(peer);
    }
    // The aborted stream finishes retiring on the worker.
    xnetenginestats stats;
    // The close event can come before the stream object is gone, so the engine is destroyed after
    // its live object count has reached 0.
    while (tuzNetEngineStats(engine, &stats) && stats.LiveObjects != 0)
        std::this_thread::yield();
    EXPECT_TRUE(tuzNetEngineDestroy(engine)) << tuzErrorMessage(tuzGetError());
}

// Unlike requests and responses, a null result is an error in each of these calls, even in the
// flag query and in destroy.
TEST(Result, NullIsTheRuntimesArgumentError)
{
    EXPECT_EQ(tuzHttpResultRef(nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(tuzHttpResultTakeResponse(nullptr), nullptr);
    expectArgument();
    EXPECT_FALSE(tuzHttpResultUpgraded(nullptr));
    expectArgument();
    tuzHttpResultDestroy(nullptr);
    expectArgument();
}

}  // namespace
