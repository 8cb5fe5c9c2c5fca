// Helpers of the HTTP client message, plan and exchange tests: owning
// pointers, requests built from a field list, a plan's request bytes as an
// exchange sends them, and a response fed in pieces and described as text so
// two runs compare with one EXPECT_EQ.
#ifndef RIMO_TESTS_EXCHANGE_TEST_UTIL_H
#define RIMO_TESTS_EXCHANGE_TEST_UTIL_H

#include <tuz/http_exchange.h>
#include <tuz/http_message.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tuz/expect_error.h"
#include "tuz/http/http1_test_util.h"

struct RequestFree {
    void operator()(rimorequest *r) const { tuzHttpRequestDestroy(r); }
};
struct PlanFree {
    void operator()(rimo1requestplan *p) const { tuzHttp1RequestPlanDestroy(p); }
};
struct ExchangeFree {
    void operator()(rimo1exchange *x) const { tuzHttp1ExchangeDestroy(x); }
};
struct ResponseFree {
    void operator()(rimoresponse *r) const { tuzHttpResponseDestroy(r); }
};
struct BodyFree {
    void operator()(rimobody *b) const { tuzHttpBodyDestroy(b); }
};
using RequestPtr = std::unique_ptr<rimorequest, RequestFree>;
using PlanPtr = std::unique_ptr<rimo1requestplan, PlanFree>;
using ExchangePtr = std::unique_ptr<rimo1exchange, ExchangeFree>;
using ResponsePtr = std::unique_ptr<rimoresponse, ResponseFree>;
using BodyPtr = std::unique_ptr<rimobody, BodyFree>;

using FieldList = std::vector<std::pair<std::string, std::string>>;


inline RequestPtr makeRequest(const std::string &method, const std::string &url, const FieldList &fields = {})
{
    RequestPtr r(tuzHttpRequestCreate(sv(method), sv(url)));
    EXPECT_NE(r, nullptr) << method << " " << url << ": " << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
    for (const auto &[name, value] : fields)
        if (r) {
            EXPECT_TRUE(tuzHttpRequestAddHeader(r.get(), sv(name), sv(value))) << name;
        }
    return r;
}

inline PlanPtr makePlan(const std::string &method, const std::string &url, const FieldList &fields = {},
                        rimobody *body = nullptr)
{
    RequestPtr r = makeRequest(method, url, fields);
    if (!r)
        return nullptr;
    if (body) {
        EXPECT_TRUE(tuzHttpRequestSetBody(r.get(), body));
    }
    PlanPtr p(tuzHttp1RequestPrepare(r.get(), nullptr));
    EXPECT_NE(p, nullptr) << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
    return p;
}

// Every byte the exchange sends, lent at most `max` at a time and confirmed
// `confirm` bytes at a time (short writes); stops at anything but DATA.
inline std::string drainOutput(rimo1exchange *x, size_t max = 1 << 20, size_t confirm = SIZE_MAX,
                               rimo1outputstatus *last = nullptr)
{
    std::string out;
    for (;;) {
        xbytesview lend;
        rimo1outputstatus st = tuzHttp1ExchangeOutput(x, max, &lend);
        if (st != RIMO1_OUTPUT_DATA) {
            if (last)
                *last = st;
            return out;
        }
        size_t n = lend.Size < confirm ? lend.Size : confirm;
        out += text(xbytesview{lend.Data, n});
        EXPECT_TRUE(tuzHttp1ExchangeOutputConsume(x, n));
    }
}

inline std::string fieldsText(const rimofield *f, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += text(f[i].Name) + ": " + text(f[i].Value) + "\n";
    return out;
}

// Everything a caller can read from a response, as text.
inline std::string describe(const rimoresponse *r)
{
    if (!r)
        return "<no response>";
    std::string out = std::to_string(tuzHttpResponseVersion(r)) + " " + std::to_string(tuzHttpResponseStatus(r)) +
                      " [" + text(tuzHttpResponseReason(r)) + "] flags " + std::to_string(tuzHttpResponseFlags(r)) +
                      " url " + text(tuzHttpResponseUrl(r)) + "\n";
    out += fieldsText(tuzHttpResponseHeaderData(r), tuzHttpResponseHeaderCount(r));
    out += "body " + std::to_string(tuzHttpResponseBodyBytes(r)) + "/" +
           std::to_string(tuzHttpResponseWireBodyBytes(r)) + " [" + text(tuzHttpResponseBody(r)) + "]\n";
    out += "trailers\n" + fieldsText(tuzHttpResponseTrailerData(r), tuzHttpResponseTrailerCount(r));
    return out;
}

// The outcome of feeding a whole response.
struct Fed {
    rimo1feedstatus status = RIMO1_FEED_ERROR;
    size_t accepted = 0;
    std::string response;
    std::string error;
    bool reusable = false;
};

// Feeds `input` in pieces of `step` bytes (the unaccepted rest of a piece is
// offered again with the next), with end after the last byte when `end`.
inline Fed feedPieces(rimo1exchange *x, const std::string &input, size_t step, bool end)
{
    Fed fed;
    size_t at = 0;
    for (;;) {
        size_t n = std::min(step, input.size() - at);
        bool last = at + n == input.size();
        size_t accepted = 0;
        fed.status = tuzHttp1ExchangeFeed(x, xbytesview{bv(input).Data + at, n}, end && last, &accepted);
        at += accepted;
        if (fed.status != RIMO1_FEED_MORE || (last && accepted == n))
            break;
        if (!accepted && !n)
            break;
    }
    fed.accepted = at;
    if (const xerror *e = tuzHttp1ExchangeError(x))
        fed.error = std::string(tuzErrorDomain(e)) + " " + std::to_string(tuzErrorCode(e)) + " " +
                    tuzErrorMessage(e);
    fed.response = describe(tuzHttp1ExchangeResponse(x));
    fed.reusable = tuzHttp1ExchangeReusable(x);
    return fed;
}

// A factory body that hands out the given pieces in order: a piece "AGAIN"
// answers AGAIN once, "FAIL" fails the read. Its length is declared as given.
struct ScriptBody {
    std::vector<std::string> steps;
    size_t opened = 0;

    struct Reader {
        ScriptBody *owner;
        size_t at = 0, offset = 0;
    };
    static bool open(ptr factory, rimobodyreaderops *ops, ptr *reader)
    {
        auto *self = static_cast<ScriptBody *>(factory);
        ++self->opened;
        *ops = rimobodyreaderops{.Next = next, .Close = close, .Wait = wait};
        *reader = new Reader{self};
        return true;
    }
    static rimobodystatus next(ptr reader, size_t max, rimobodychunk *chunk)
    {
        auto *r = static_cast<Reader *>(reader);
        while (r->at < r->owner->steps.size()) {
            const std::string &s = r->owner->steps[r->at];
            if (s == "AGAIN") {
                ++r->at;
                return RIMO_BODY_AGAIN;
            }
            if (s == "FAIL") {
                tuzSetErrorInfo(XERR_IO, "test.source", 7, "source broke");
                return RIMO_BODY_ERROR;
            }
            if (r->offset == s.size()) {
                ++r->at;
                r->offset = 0;
                continue;
            }
            size_t n = std::min(max, s.size() - r->offset);
            *chunk = rimobodychunk{reinterpret_cast<const uint8_t *>(s.data()) + r->offset, n, release, nullptr};
            r->offset += n;
            return RIMO_BODY_DATA;
        }
        return RIMO_BODY_EOF;
    }
    static void release(ptr, const uint8_t *, size_t) {}
    // The exchange never waits itself; its caller would.
    static xfuture *wait(ptr) { return nullptr; }
    static void close(ptr reader) { delete static_cast<Reader *>(reader); }

    // A body over this script; the script must outlive it.
    rimobody *body(uint64 length)
    {
        rimobodyops ops{.Open = open, .Destroy = nullptr};
        return tuzHttpBodyCreate(&ops, this, length, RIMO_BODY_NONE);
    }
};

#endif
