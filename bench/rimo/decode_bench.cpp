// A 16 MiB text body served gzipped (about 2.3 MiB on the wire) and decoded
// through the client's decoding layer (an exchange fed 64 KiB pieces, the
// chain streaming into a Body callback) against zlib's inflate alone on the
// same gzip bytes, 64 KiB in, 32 KiB out. The ratio line compares the two.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/decode_internal.h"
#include "client/redirect_internal.h"
#include "peer_ratio.h"
#include "zlib_inflate.h"

namespace {

// Times the decoding of one gzip body in two ways. One row feeds a complete HTTP response through
// an exchange whose events pass through the decoding and redirect layers into a byte counter; the
// other inflates the same gzip bytes directly. Both count decoded bytes and report an error unless
// the total is exactly kPlain.
constexpr size_t kPlain = size_t(16) << 20, kPiece = 64 * 1024, kOut = 32 * 1024;

// Words, numbers and near repeats: text-like, about 7:1.
const std::string &gzipBody()
{
    // Built once, on the first call, and then shared by both rows. The fixed seed gives the same
    // text on every run.
    static const std::string body = [] {
        static const char *words[] = {"the ",   "server ", "returns ", "a ",      "response ", "with ",  "header ",
                                      "fields ", "and ",   "body.\n",  "<div>",  "</div>\n",  "error ", "client "};
        std::mt19937 rng(1);
        std::string s;
        // Three draws in four append a word, which carries its own spacing; the fourth appends a
        // number and a space. The modulus 14 must match the length of words.
        while (s.size() < kPlain)
            s += rng() % 4 ? words[rng() % 14] : std::to_string(rng() % 100000) + " ";
        // The last append can overshoot, and the rows compare their totals with exactly kPlain.
        s.resize(kPlain);
        z_stream z{};
        // Window bits 31 is 15 for a 32 KiB window plus 16 for a gzip wrapper.
        deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        // Room for the worst case lets the single Z_FINISH call below complete the stream.
        std::string out(deflateBound(&z, uLong(s.size())), '\0');
        z.next_in = reinterpret_cast<Bytef *>(s.data());
        z.avail_in = uInt(s.size());
        z.next_out = reinterpret_cast<Bytef *>(out.data());
        z.avail_out = uInt(out.size());
        deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    }();
    return body;
}

xstrview sv(const char *s) { return xstrview{s, strlen(s)}; }

bool countBody(rimoresponse *, xbytesview chunk, ptr total)
{
    *static_cast<size_t *>(total) += chunk.Size;
    return true;
}

void BM_OursDecodeGzip(benchmark::State &state)
{
    // Fetched ahead of the loop, so compressing the body is not timed.
    const std::string &gz = gzipBody();
    // Content-Length counts the compressed bytes, not the 16 MiB they decode to.
    std::string wire = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\nContent-Length: " +
                       std::to_string(gz.size()) + "\r\n\r\n" + gz;
    rimorequest *request = tuzHttpRequestCreate(sv("GET"), sv("http://bench.example/big.txt"));
    tuz::rimo::DecodeState decode{};
    tuz::rimo::RedirectState redirect{};
    tuz::rimo::decodeConfigure(decode, nullptr, RIMO_DECOMPRESS_AUTO, request);
    tuz::rimo::redirectConfigure(redirect, nullptr, RIMO_REDIRECT_DEFAULT);
    for (auto _ : state) {
        size_t total = 0;
        // The decode state outlives the iteration, so each response starts from a reset one.
        tuz::rimo::decodeReset(decode);
        rimo1exchangeevents base{.Informational = nullptr, .Headers = nullptr, .Body = countBody, .Data = &total};
        rimo1exchangeevents events = tuz::rimo::decodeWrap(decode, request, base);
        events = tuz::rimo::redirectWrap(redirect, request, events);
        rimo1exchange *x = tuzHttp1ExchangeCreate(tuzHttp1RequestPrepare(request, nullptr), nullptr, &events);
        xbytesview out;
        // There is no peer: the request bytes are taken and dropped before the response is fed.
        while (tuzHttp1ExchangeOutput(x, SIZE_MAX, &out) == RIMO1_OUTPUT_DATA)
            tuzHttp1ExchangeOutputConsume(x, out.Size);
        rimo1feedstatus st = RIMO1_FEED_MORE;
        for (size_t at = 0; st == RIMO1_FEED_MORE && at < wire.size();) {
            size_t used = 0, n = std::min(kPiece, wire.size() - at);
            st = tuzHttp1ExchangeFeed(x, xbytesview{reinterpret_cast<const uint8 *>(wire.data()) + at, n}, false,
                                      &used);
            // Advances by what the exchange consumed, which may be less than the piece offered;
            // the rest is offered again.
            at += used;
        }
        rimoresponse *r = tuzHttp1ExchangeTakeResponse(x);
        if (st != RIMO1_FEED_DONE || !tuz::rimo::decodeFinish(decode, r) || total != kPlain)
            state.SkipWithError("decoding failed");
        tuzHttpResponseDestroy(r);
        tuzHttp1ExchangeDestroy(x);
    }
    tuz::rimo::decodeReset(decode);
    tuz::rimo::redirectRelease(redirect);
    tuzHttpRequestDestroy(request);
    // Counts decoded bytes, not wire bytes, as the zlib row does, so the two rates compare
    // directly.
    state.SetBytesProcessed(int64_t(state.iterations() * kPlain));
}

void BM_ZlibInflateGzip(benchmark::State &state)
{
    const std::string &gz = gzipBody();
    for (auto _ : state) {
        size_t total = zlibInflatePieces(gz, 31, kPiece, kOut);
        if (total != kPlain)
            state.SkipWithError("inflate failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kPlain));
}

}  // namespace

BENCHMARK(BM_OursDecodeGzip)->Name("ours/decode-gzip-16MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflateGzip)->Name("zlib/decode-gzip-16MiB")->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    PeerRatioReporter reporter("decoding layer / zlib inflate (same gzip bytes)", "zlib");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
