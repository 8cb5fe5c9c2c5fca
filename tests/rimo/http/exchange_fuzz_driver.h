// One fuzz input through an HTTP/1 exchange: the first byte picks the
// request (method, expectation, small limits), the second seeds the cuts,
// the rest is the response. Fed whole and fed in pseudo-random pieces, the
// exchange must end the same way with the same response, accept no more
// than it was given, keep its remainder bounded, and never call a response
// that ended with the transport reusable. Shared by the libFuzzer target
// (exchange_fuzz.cpp) and the corpus test, which defines HTTP_FUZZ_FAIL.
#ifndef RIMO_TESTS_EXCHANGE_FUZZ_DRIVER_H
#define RIMO_TESTS_EXCHANGE_FUZZ_DRIVER_H

#include <tuz/error.h>
#include <tuz/http_exchange.h>

#include <cstring>
#include <string>

#include "tuz/http/fuzz_check.h"

namespace exchangefuzz {

struct Outcome {
    rimo1feedstatus status = RIMO1_FEED_ERROR;
    size_t used = 0; // accepted less what waits in the remainder
    size_t kept = 0; // the remainder
    std::string response;
    bool reusable = false;
};

inline std::string describe(const rimoresponse *r)
{
    if (!r)
        return "-";
    std::string out = std::to_string(tuzHttpResponseStatus(r)) + "|" + std::to_string(tuzHttpResponseFlags(r)) + "|";
    for (size_t i = 0; i < tuzHttpResponseHeaderCount(r); ++i) {
        const rimofield *f = tuzHttpResponseHeaderAt(r, i);
        out.append(f->Name.Data, f->Name.Size).append(":").append(f->Value.Data, f->Value.Size).append("|");
    }
    xbytesview body = tuzHttpResponseBody(r);
    out.append(reinterpret_cast<const char *>(body.Data), body.Size);
    out += "|" + std::to_string(tuzHttpResponseTrailerCount(r));
    return out;
}

inline rimo1exchange *makeExchange(uint8_t pick)
{
    static const char *const methods[] = {"GET", "HEAD", "CONNECT", "PUT"};
    const char *method = methods[pick & 3];
    rimorequest *r = tuzHttpRequestCreate(xstrview{method, strlen(method)}, xstrview{"http://fuzz.test/", 17});
    HTTP_FUZZ_CHECK(r != nullptr);
    if (!r)
        return nullptr;
    if ((pick & 3) == 3) {
        HTTP_FUZZ_CHECK(tuzHttpRequestAddHeader(r, xstrview{"Expect", 6}, xstrview{"100-continue", 12}));
        HTTP_FUZZ_CHECK(tuzHttpRequestSetBytes(r, xbytesview{reinterpret_cast<const uint8_t *>("body"), 4},
                                               xstrview{nullptr, 0}));
    }
    rimo1requestplan *plan = tuzHttp1RequestPrepare(r, nullptr);
    tuzHttpRequestDestroy(r);
    HTTP_FUZZ_CHECK(plan != nullptr);
    rimo1exchangeconfig config;
    tuzHttp1ExchangeConfigInit(&config);
    if (pick & 4) {
        // Small limits reach every limit check with short inputs.
        config.Head.MaxHead = 256;
        config.Head.MaxStartLine = config.Head.MaxFieldLine = 64;
        config.Head.MaxFields = config.Headers.MaxFields = 4;
        config.Body.MaxBody = 64;
        config.Body.MaxChunkLine = 16;
        config.Body.MaxTrailer = 64;
        config.Body.MaxTrailerLine = 32;
        config.Body.MaxTrailers = config.Trailers.MaxFields = 2;
        config.MaxInformational = 2;
    }
    config.AllowRawTransferCodings = (pick & 8) != 0;
    rimo1exchange *x = tuzHttp1ExchangeCreate(plan, &config, nullptr);
    HTTP_FUZZ_CHECK(x != nullptr);
    if (!x) {
        tuzHttp1RequestPlanDestroy(plan);
        return nullptr;
    }
    xbytesview lend;
    while (tuzHttp1ExchangeOutput(x, 1 << 16, &lend) == RIMO1_OUTPUT_DATA)
        HTTP_FUZZ_CHECK(tuzHttp1ExchangeOutputConsume(x, lend.Size));
    tuzClearError();
    return x;
}

// Feeds in pieces: `seed` 0 feeds everything at once.
inline Outcome feed(uint8_t pick, uint32_t seed, const uint8_t *data, size_t size, bool end)
{
    Outcome o;
    rimo1exchange *x = makeExchange(pick);
    if (!x)
        return o;
    size_t at = 0;
    for (;;) {
        size_t n = size - at;
        if (seed) {
            seed = seed * 1103515245u + 12345u;
            size_t cut = (seed >> 16) % 17;
            n = cut < n ? cut : n;
        }
        bool last = at + n == size;
        size_t accepted = 0;
        o.status = tuzHttp1ExchangeFeed(x, xbytesview{data + at, n}, end && last, &accepted);
        HTTP_FUZZ_CHECK(accepted <= n);
        at += accepted;
        if (o.status != RIMO1_FEED_MORE || (last && accepted == n))
            break;
    }
    tuzClearError();
    o.kept = tuzHttp1ExchangeRemainder(x).Size;
    o.used = at - o.kept;
    o.reusable = tuzHttp1ExchangeReusable(x);
    if (o.reusable)
        HTTP_FUZZ_CHECK(o.status == RIMO1_FEED_DONE && !(end && at == size));
    HTTP_FUZZ_CHECK(tuzHttp1ExchangeRemainder(x).Size <= 16384 + 18 && tuzHttp1ExchangeRemainder(x).Size <= at);
    if (o.status == RIMO1_FEED_DONE || o.status == RIMO1_FEED_UPGRADED) {
        HTTP_FUZZ_CHECK(tuzHttp1ExchangeResponseComplete(x));
        o.response = describe(tuzHttp1ExchangeResponse(x));
        rimoresponse *r = tuzHttp1ExchangeTakeResponse(x);
        HTTP_FUZZ_CHECK(r != nullptr);
        tuzHttpResponseDestroy(r);
    }
    tuzHttp1ExchangeDestroy(x);
    tuzClearError();
    return o;
}

inline void run(const uint8_t *data, size_t size)
{
    if (size < 2)
        return;
    uint8_t pick = data[0];
    uint32_t seed = data[1] | 1u;
    bool end = (pick & 16) != 0;
    Outcome whole = feed(pick, 0, data + 2, size - 2, end);
    Outcome cut = feed(pick, seed, data + 2, size - 2, end);
    // Limits on buffered framing may trip at another byte when cut; the
    // verdict and, for a complete response, everything else agree.
    HTTP_FUZZ_CHECK((whole.status == RIMO1_FEED_ERROR) == (cut.status == RIMO1_FEED_ERROR));
    if (whole.status != RIMO1_FEED_ERROR) {
        HTTP_FUZZ_CHECK(whole.status == cut.status);
        HTTP_FUZZ_CHECK(whole.response == cut.response);
        // Bytes of a next message taken in with pending framing forbid reuse,
        // and so does an end that only the whole feed reached.
        HTTP_FUZZ_CHECK(whole.reusable == cut.reusable || whole.kept || cut.kept || end);
        HTTP_FUZZ_CHECK(whole.used == cut.used);
    }
}

}  // namespace exchangefuzz

#endif
