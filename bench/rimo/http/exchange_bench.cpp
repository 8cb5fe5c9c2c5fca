// The HTTP/1 client exchange: preparing a GET with five user fields (request
// checks, target, Host, one block with the head), and one exchange run to
// completion on a 1 KiB response head with a 64 KiB chunked body fed in
// 16 KiB pieces, against the bare HTTP/1 head parser and body reader over the
// same bytes, the near-limit of a design that builds and owns a response.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <tuz/http1.h>
#include <tuz/http_exchange.h>

#include "tuz_bench_main.h"

namespace {

xbytesview bytes(const std::string &s) { return xbytesview{reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }
xstrview sv(const char *s) { return xstrview{s, strlen(s)}; }

rimorequest *fiveFieldGet()
{
    rimorequest *r = tuzHttpRequestCreate(sv("GET"), sv("https://api.example.com/v2/items/12345?include=owner"));
    const char *fields[][2] = {{"Accept", "application/json"},
                               {"Accept-Encoding", "gzip, deflate"},
                               {"Authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0"},
                               {"User-Agent", "rimo-bench/1.0"},
                               {"X-Request-Id", "4bf92f3577b34da6a3ce929d0e0e4736"}};
    for (auto &f : fields)
        tuzHttpRequestAddHeader(r, sv(f[0]), sv(f[1]));
    return r;
}

void BM_PrepareGet(benchmark::State &state)
{
    rimorequest *r = fiveFieldGet();
    size_t head = 0;
    for (auto _ : state) {
        rimo1requestplan *plan = tuzHttp1RequestPrepare(r, nullptr);
        head = tuzHttp1RequestPlanHead(plan).Size;
        benchmark::DoNotOptimize(head);
        tuzHttp1RequestPlanDestroy(plan);
    }
    if (!head)
        state.SkipWithError("no plan");
    state.SetItemsProcessed(int64_t(state.iterations()));
    tuzHttpRequestDestroy(r);
}
BENCHMARK(BM_PrepareGet);

// A 1 KiB head and a 64 KiB body in 4 KiB chunks.
std::string makeResponse()
{
    std::string r = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n";
    for (int i = 0; r.size() < 1000; ++i)
        r += "X-Header-" + std::to_string(i) + ": value-" + std::string(40, char('a' + i % 26)) + "\r\n";
    r += "\r\n";
    for (int i = 0; i < 16; ++i)
        r += "1000\r\n" + std::string(4096, char('0' + i % 10)) + "\r\n";
    return r + "0\r\n\r\n";
}

const std::string kResponse = makeResponse();
constexpr size_t kPiece = 16384;

// Plans are prepared in batches outside the timing, so the figure is the
// exchange's own: creation, the request lent, the response fed, destruction.
void BM_ExchangeChunked(benchmark::State &state)
{
    rimorequest *r = fiveFieldGet();
    std::vector<rimo1requestplan *> plans;
    for (auto _ : state) {
        if (plans.empty()) {
            state.PauseTiming();
            for (int i = 0; i < 256; ++i)
                plans.push_back(tuzHttp1RequestPrepare(r, nullptr));
            state.ResumeTiming();
        }
        rimo1exchange *x = tuzHttp1ExchangeCreate(plans.back(), nullptr, nullptr);
        plans.pop_back();
        xbytesview lend;
        while (tuzHttp1ExchangeOutput(x, 1 << 20, &lend) == RIMO1_OUTPUT_DATA)
            tuzHttp1ExchangeOutputConsume(x, lend.Size);
        rimo1feedstatus st = RIMO1_FEED_MORE;
        for (size_t at = 0; at < kResponse.size() && st == RIMO1_FEED_MORE;) {
            size_t n = std::min(kPiece, kResponse.size() - at), accepted = 0;
            st = tuzHttp1ExchangeFeed(x, xbytesview{bytes(kResponse).Data + at, n}, false, &accepted);
            at += accepted;
        }
        if (st != RIMO1_FEED_DONE)
            state.SkipWithError("exchange did not complete");
        benchmark::DoNotOptimize(tuzHttpResponseBody(tuzHttp1ExchangeResponse(x)).Size);
        tuzHttp1ExchangeDestroy(x);
    }
    for (rimo1requestplan *p : plans)
        tuzHttp1RequestPlanDestroy(p);
    state.SetBytesProcessed(int64_t(state.iterations() * kResponse.size()));
    tuzHttpRequestDestroy(r);
}
BENCHMARK(BM_ExchangeChunked);

// The same bytes through the bare parser and reader, the body copied out as
// a caller that keeps it would.
void BM_BareParseAndRead(benchmark::State &state)
{
    std::vector<rimofield> fields(64), trailers(8);
    std::string body;
    body.reserve(1 << 17);
    for (auto _ : state) {
        body.clear();
        rimo1head head;
        tuzHttp1HeadInit(&head, fields.data(), fields.size());
        size_t end = kResponse.find("\r\n\r\n") + 4;
        if (tuzHttp1ResponseParse(xbytesview{bytes(kResponse).Data, end}, &head, nullptr, nullptr) != RIMO1_READY)
            state.SkipWithError("head");
        rimo1bodyplan plan;
        tuzHttp1ResponseBodyPlan(&head, sv("GET"), &plan);
        rimo1body reader;
        tuzHttp1BodyInit(&reader, &plan, trailers.data(), trailers.size(), nullptr);
        size_t at = end;
        rimo1bodystatus st = RIMO1_BODY_MORE;
        while (st != RIMO1_BODY_DONE && st != RIMO1_BODY_ERROR) {
            size_t limit = std::min(kResponse.size(), (at / kPiece + 1) * kPiece), consumed = 0;
            xbytesview data;
            st = tuzHttp1BodyRead(&reader, xbytesview{bytes(kResponse).Data + at, limit - at}, false, &consumed, &data,
                                  nullptr);
            at += consumed;
            if (st == RIMO1_BODY_DATA)
                body.append(reinterpret_cast<const char *>(data.Data), data.Size);
        }
        benchmark::DoNotOptimize(body.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kResponse.size()));
}
BENCHMARK(BM_BareParseAndRead);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
