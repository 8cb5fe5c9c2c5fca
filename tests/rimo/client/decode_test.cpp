// The decoding layer over recorded responses whose bodies python3's zlib and
// gzip made: the Accept-Encoding it asks with, every coding and stack it
// undoes (whole, in pieces and chunked, buffered and streamed), what it
// leaves alone, and its failures with their causes.
#include "client_test_util.h"

namespace {

std::string header(const rimorequest *r, const char *name)
{
    const rimofield *f = tuzHttpRequestHeader(r, sv(name));
    return f ? text(f->Value) : "<none>";
}

std::string responseHeader(const rimoresponse *r, const char *name)
{
    const rimofield *f = tuzHttpResponseHeader(r, sv(name));
    return f ? text(f->Value) : "<none>";
}

TEST(DecompressConfig, DefaultsAndBadRecord)
{
    // The record starts with values that differ from the defaults, so the checks below prove that
    // the init call wrote these fields.
    rimodecompressconfig c{0, 0, false};
    tuzHttpDecompressConfigInit(&c);
    EXPECT_EQ(c.MaxBody, 67108864u);
    EXPECT_EQ(c.MaxCodings, 4u);
    EXPECT_TRUE(c.Enabled);
    tuzHttpDecompressConfigInit(nullptr);
    expectError({XERR_ARGUMENT, "tuz.http.client", 1, "init-http-decompress-config",
                 "HTTP decompression config range is invalid"});

    // A null config is accepted here, as LayeredCall relies on by default; the mode alone makes
    // this call fail, and the message names it.
    DecodeState s{};
    RequestPtr r = makeRequest("GET", "http://a.example/");
    EXPECT_FALSE(tuz::rimo::decodeConfigure(s, nullptr, rimodecompressmode(3), r.get()));
    expectError({XERR_ARGUMENT, "tuz.http.client", 23, "configure-http-decompression",
                 "HTTP call decompression mode is invalid"});
}

// `mode` is the call's choice and `clientEnabled` the client's; `enabled` and `accept` are the
// expected results. They are separate because a call can undo compression without asking for it.
struct AcceptCase {
    FieldList fields;
    rimodecompressmode mode;
    bool clientEnabled;
    bool enabled;
    const char *accept;
};

TEST(Decode, AcceptEncodingIsAskedUnlessTheRequestSaysOtherwise)
{
    // The call's mode outranks the client's setting: RAW turns decoding off under an enabled
    // client, AUTO turns it on under a disabled one, and DEFAULT follows the client. A Range
    // request stays enabled but does not ask for compression, and a caller's own accept-encoding
    // is kept whatever its case.
    const AcceptCase cases[] = {
        {{}, RIMO_DECOMPRESS_DEFAULT, true, true, "gzip, deflate"},
        {{{"Range", "bytes=0-9"}}, RIMO_DECOMPRESS_DEFAULT, true, true, "<none>"},
        {{{"accept-encoding", "br"}}, RIMO_DECOMPRESS_AUTO, true, true, "br"},
        {{}, RIMO_DECOMPRESS_RAW, true, false, "<none>"},
        {{}, RIMO_DECOMPRESS_DEFAULT, false, false, "<none>"},
        {{}, RIMO_DECOMPRESS_AUTO, false, true, "gzip, deflate"},
    };
    for (const auto &c : cases) {
        RequestPtr r = makeRequest("GET", "http://a.example/", c.fields);
        rimodecompressconfig dc;
        tuzHttpDecompressConfigInit(&dc);
        dc.Enabled = c.clientEnabled;
        DecodeState s{};
        ASSERT_TRUE(tuz::rimo::decodeConfigure(s, &dc, c.mode, r.get()));
        EXPECT_EQ(s.enabled, c.enabled);
        EXPECT_EQ(header(r.get(), "Accept-Encoding"), c.accept);
        // The count catches a second Accept-Encoding that the lookup above could miss. With no
        // fields and decoding enabled it is 0 + 1 = 1; with Range or the caller's "br" it is 1 + 0
        // = 1; with RAW it is 0.
        EXPECT_EQ(tuzHttpRequestHeaderCount(r.get()), c.fields.size() + (c.fields.empty() && c.enabled));
        tuz::rimo::decodeReset(s);
    }
}

// `kind` picks the body that client_bodies.py makes and has to fit the codings named in `fields`.
// `original` is the list the response still reports after decoding, in the sender's case and
// spacing.
struct CodingCase {
    const char *kind;
    FieldList fields; // Content-Encoding as sent
    const char *original;
};

// Codings are listed in the order they were applied, so "deflate, gzip" is undone from the right:
// gzip first, then deflate. The rows also pin that names ignore case, that deflate covers both a
// zlib-wrapped and a raw stream, that identity needs no undoing, and that two field lines are
// joined with ", ".
const CodingCase kCodings[] = {
    {"gzip", {{"Content-Encoding", "gzip"}}, "gzip"},
    {"gzip", {{"Content-Encoding", "X-Gzip"}}, "X-Gzip"},
    {"zlib", {{"Content-Encoding", "deflate"}}, "deflate"},
    {"raw", {{"Content-Encoding", "Deflate"}}, "Deflate"},
    {"deflate-gzip", {{"Content-Encoding", "deflate, gzip"}}, "deflate, gzip"},
    {"deflate-gzip", {{"Content-Encoding", "deflate"}, {"Content-Encoding", "identity,gzip"}}, "deflate, identity,gzip"},
};

// The decoded response: the plain body, no Content-Encoding or
// Content-Length, flagged, the original list readable, both byte counts.
TEST(Decode, EveryCodingIsUndoneWholeInPiecesAndChunked)
{
    const std::string plain = pythonBody("plain");
    for (const auto &c : kCodings) {
        const std::string wire = pythonBody(c.kind);
        // SIZE_MAX makes hop() feed all that is left in one call. Seven bytes is less than the
        // ten-byte fixed gzip header, so that header is bound to arrive split and the decoder has
        // to carry state from one feed to the next.
        for (size_t step : {size_t(SIZE_MAX), size_t(7)}) {
            for (bool chunk : {false, true}) {
                SCOPED_TRACE(std::string(c.original) + " step " + std::to_string(step) + (chunk ? " chunked" : ""));
                LayeredCall call(makeRequest("GET", "http://a.example/"));
                FieldList fields = c.fields;
                fields.push_back({"Content-Type", "text/plain"});
                ASSERT_EQ(call.hop(chunk ? chunked(wire, 100, fields) : okResponse(wire, fields), step),
                          Outcome::Response)
                    << call.error;
                const rimoresponse *r = call.response.get();
                EXPECT_EQ(text(tuzHttpResponseBody(r)), plain);
                EXPECT_EQ(tuzHttpResponseBodyBytes(r), plain.size());
                // The wire count is the compressed payload without chunk framing, so the same
                // number holds for both framings.
                EXPECT_EQ(tuzHttpResponseWireBodyBytes(r), wire.size());
                // Equality also rules out the streamed flag: no Body callback is set, so
                // complete() clears it before handing over the response.
                EXPECT_EQ(tuzHttpResponseFlags(r), uint32(RIMO_RESPONSE_DECOMPRESSED));
                EXPECT_EQ(text(tuzHttpResponseOriginalEncoding(r)), c.original);
                EXPECT_EQ(responseHeader(r, "Content-Encoding"), "<none>");
                EXPECT_EQ(responseHeader(r, "Content-Length"), "<none>");
                EXPECT_EQ(responseHeader(r, "Content-Type"), "text/plain");
                EXPECT_TRUE(call.reusable);
            }
        }
    }
}

TEST(Decode, StreamedBodyGetsTheDecodedBytes)
{
    const std::string plain = pythonBody("plain", 5000);
    struct Seen {
        std::string body;
        uint64 counted = 0;
    } seen;
    LayeredCall call(makeRequest("GET", "http://a.example/"));
    // The lambda captures nothing so that it can serve as a plain function pointer; its state
    // travels through Data. The decoding layer wraps these events, so the callback sees decoded
    // pieces.
    call.user = rimo1exchangeevents{
        .Informational = nullptr,
        .Headers = nullptr,
        .Body = [](rimoresponse *r, xbytesview chunk, ptr d) {
            auto *s = static_cast<Seen *>(d);
            // The count holds what came before this piece.
            EXPECT_EQ(tuzHttpResponseBodyBytes(r), s->body.size());
            // Appending comes after the check: on the first piece both sides are 0, and later the
            // count equals the sum of the earlier pieces.
            s->body += text(chunk);
            return true;
        },
        .Data = &seen,
    };
    ASSERT_EQ(call.hop(chunked(pythonBody("deflate-gzip", 5000), 1000, {{"Content-Encoding", "deflate, gzip"}}), 333),
              Outcome::Response)
        << call.error;
    EXPECT_EQ(seen.body, plain);
    EXPECT_EQ(tuzHttpResponseBodyBytes(call.response.get()), plain.size());
    EXPECT_TRUE(tuzHttpResponseBody(call.response.get()).Size == 0);
    EXPECT_EQ(tuzHttpResponseFlags(call.response.get()), uint32(RIMO_RESPONSE_DECOMPRESSED | RIMO_RESPONSE_STREAMED));
}

struct UntouchedCase {
    const char *method;
    int status;
    FieldList fields;
    rimodecompressmode mode;
};

// Bodies that carry no content, unknown codings, identity only and RAW mode
// reach the caller as sent.
TEST(Decode, WhatItLeavesAlone)
{
    const std::string gz = pythonBody("gzip");
    // One unknown coding puts the whole list off limits: with "gzip, br" even the gzip part stays
    // as it is.
    const UntouchedCase cases[] = {
        {"GET", 200, {{"Content-Encoding", "br"}}, RIMO_DECOMPRESS_AUTO},
        {"GET", 200, {{"Content-Encoding", "gzip, br"}}, RIMO_DECOMPRESS_AUTO},
        {"GET", 200, {{"Content-Encoding", "identity"}}, RIMO_DECOMPRESS_AUTO},
        {"GET", 200, {}, RIMO_DECOMPRESS_AUTO},
        {"GET", 200, {{"Content-Encoding", "gzip"}}, RIMO_DECOMPRESS_RAW},
        {"HEAD", 200, {{"Content-Encoding", "gzip"}}, RIMO_DECOMPRESS_AUTO},
        {"GET", 204, {{"Content-Encoding", "gzip"}}, RIMO_DECOMPRESS_AUTO},
        {"GET", 304, {{"Content-Encoding", "gzip"}}, RIMO_DECOMPRESS_AUTO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status) +
                     (c.fields.empty() ? "" : " " + c.fields[0].second));
        LayeredCall call(makeRequest(c.method, "http://a.example/"), nullptr, RIMO_REDIRECT_DEFAULT, nullptr, c.mode);
        bool noBody = std::string(c.method) == "HEAD" || c.status == 204 || c.status == 304;
        std::string wire = "HTTP/1.1 " + std::to_string(c.status) + " X\r\n";
        for (const auto &[n, v] : c.fields)
            wire += n + ": " + v + "\r\n";
        // HEAD and 304 announce the length of a body that does not follow, and 204 carries no
        // length at all. If a layer waited for those bytes, hop() would run out of input, signal
        // the end and fail.
        wire += noBody ? (c.status == 204 ? "\r\n" : "Content-Length: " + std::to_string(gz.size()) + "\r\n\r\n")
                       : "Content-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz;
        ASSERT_EQ(call.hop(wire), Outcome::Response) << call.error;
        const rimoresponse *r = call.response.get();
        EXPECT_EQ(tuzHttpResponseFlags(r), 0u);
        EXPECT_EQ(text(tuzHttpResponseBody(r)), noBody ? "" : gz);
        EXPECT_EQ(responseHeader(r, "Content-Encoding"), c.fields.empty() ? "<none>" : c.fields[0].second);
        EXPECT_EQ(text(tuzHttpResponseOriginalEncoding(r)), "");
    }
}

// A null `cause` still requires an underlying error but leaves its text open. `maxBody` sets the
// config's limit and also bounds the decoded total checked after the failure.
struct FailureCase {
    const char *name;
    std::string body;
    const char *encoding;
    uint64 maxBody;
    xerrkind kind;
    const char *cause;
};

// Each failure reports code 23 "decode-http-response" once, its cause
// telling why, and leaves nothing behind.
TEST(Decode, FailuresReportTheirCause)
{
    const std::string gz = pythonBody("gzip");
    // Identity counts towards the nesting limit: the list of five names exceeds the default of 4
    // although only four of them are gzip. The truncated row is framed by the length of the
    // shortened body, so HTTP sees a complete response and only the decoder can notice the missing
    // end.
    const FailureCase cases[] = {
        {"corrupt", pythonBody("corrupt-gzip"), "gzip", RIMO_DECOMPRESS_BODY_DEFAULT, XERR_PROTOCOL, nullptr},
        {"truncated", pythonBody("truncated-gzip"), "gzip", RIMO_DECOMPRESS_BODY_DEFAULT, XERR_PROTOCOL, nullptr},
        {"plain as gzip", pythonBody("plain"), "gzip", RIMO_DECOMPRESS_BODY_DEFAULT, XERR_PROTOCOL, nullptr},
        {"five codings", gz, "gzip, gzip, identity, gzip, gzip", RIMO_DECOMPRESS_BODY_DEFAULT, XERR_RANGE,
         "HTTP Content-Encoding nesting exceeds its limit"},
        {"bad list", gz, "gzip,,;", RIMO_DECOMPRESS_BODY_DEFAULT, XERR_PROTOCOL,
         "HTTP Content-Encoding list is invalid"},
        {"over MaxBody", gz, "gzip", 1000, XERR_RANGE, nullptr},
        {"inner stage over MaxBody", pythonBody("deflate-gzip", 2000), "deflate, gzip", 2000, XERR_RANGE, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rimodecompressconfig dc;
        tuzHttpDecompressConfigInit(&dc);
        dc.MaxBody = c.maxBody;
        LayeredCall call(makeRequest("GET", "http://a.example/"), nullptr, RIMO_REDIRECT_DEFAULT, &dc);
        ASSERT_EQ(call.hop(okResponse(c.body, {{"Content-Encoding", c.encoding}}), 50), Outcome::Failed);
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(tuzErrorDomain(e), "tuz.http.client");
        EXPECT_EQ(tuzErrorCode(e), 23);
        EXPECT_EQ(tuzErrorKind(e), c.kind) << call.error;
        EXPECT_STREQ(tuzErrorOperation(e), "decode-http-response");
        EXPECT_STREQ(tuzErrorMessage(e), "HTTP response content decoding failed");
        ASSERT_NE(tuzErrorCause(e), nullptr);
        if (c.cause) {
            EXPECT_STREQ(tuzErrorMessage(tuzErrorCause(e)), c.cause);
        }
        EXPECT_LE(call.decode.total, c.maxBody);
        tuzClearError();
    }
}

// A Body callback that stops the exchange is the call's callback failure,
// not a decoding one.
TEST(Decode, StoppingCallbackIsNotADecodingFailure)
{
    LayeredCall call(makeRequest("GET", "http://a.example/"));
    call.user = rimo1exchangeevents{
        .Informational = nullptr,
        .Headers = nullptr,
        .Body = [](rimoresponse *, xbytesview, ptr) {
            // The callback sets its own error before refusing; the exchange keeps it as the cause
            // of its body-callback error, and fail() prints it after "<- ".
            tuzSetErrorInfo(XERR_CANCELLED, "test", 7, "enough");
            return false;
        },
        .Data = nullptr,
    };
    ASSERT_EQ(call.hop(okResponse(pythonBody("gzip"), {{"Content-Encoding", "gzip"}})), Outcome::Failed);
    // `stopped` marks a refusal that came from the callback and not from the decoder. With
    // decodeFailed() false, complete() falls through to its last branch and keeps the exchange's
    // error instead of a decoding report.
    EXPECT_TRUE(call.decode.stopped);
    EXPECT_FALSE(tuz::rimo::decodeFailed(call.decode));
    EXPECT_EQ(call.code, RIMO1_EXCHANGE_ERROR_BODY_CALLBACK) << call.error;
    EXPECT_NE(call.error.find("<- enough"), std::string::npos) << call.error;
    tuzClearError();
}

// Redirect and decoding layers together: the redirect's compressed body is
// drained undecoded, the final one decoded, and the request of every hop
// asks for compression.
TEST(Decode, UnderTheRedirectLayer)
{
    const std::string gz = pythonBody("gzip");
    LayeredCall call(makeRequest("POST", "http://a.example/form"));
    ASSERT_TRUE(tuzHttpRequestSetBytes(call.request.get(), lit("a=1"), sv("text/plain")));
    // run() picks the response by the current URL, so the relative "/done" must have been resolved
    // to the full address. The first body is corrupt on purpose: decoding it during the redirect
    // would fail the call.
    ASSERT_EQ(call.run({{"http://a.example/form", okResponse(pythonBody("corrupt-gzip"),
                                                             {{"Location", "/done"}, {"Content-Encoding", "gzip"}},
                                                             302)},
                        {"http://a.example/done", okResponse(gz, {{"Content-Encoding", "gzip"}})}}),
              Outcome::Response)
        << call.error;
    EXPECT_EQ(text(tuzHttpResponseBody(call.response.get())), pythonBody("plain"));
    EXPECT_EQ(tuzHttpResponseRedirects(call.response.get()), 1u);
    for (const auto &head : call.sent)
        EXPECT_NE(head.find("\r\nAccept-Encoding: gzip, deflate\r\n"), std::string::npos) << head;
    EXPECT_EQ(call.sent[1].substr(0, 10), "GET /done ");
}

}  // namespace
