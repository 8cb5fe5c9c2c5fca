// Throughput of the deflate and inflate wrappers against zlib's deflate and
// inflate called directly with the same settings (level 6, window 15, 32 KiB
// output buffers, 64 KiB input pieces) over 100 MiB of mixed text, raw and
// gzip (zlib's own gzip mode against our wrapper and CRC); the HTTP content
// decoder over the gzip body; the exact small-window inflater against
// zlib's (which does not enforce its window exactly); and the one-shot inflate
// against uncompress. Pass --tuz-debug=off to run the heap untracked.
#include <tuz/compress.h>
#include <tuz/http_decode.h>
#include <tuz/memory.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tuz_bench_main.h"
#include "zlib_inflate.h"

namespace {

constexpr size_t kOut = 32 * 1024, kPiece = 64 * 1024, kWhole = size_t(64) << 20;

// Words, numbers, markup and repeats near and far: text-like, about 7:1 at level 6.
const std::string &mixedText()
{
    static const std::string text = [] {
        static const char *words[] = {"the ",      "server ",        "returns ", "a ",      "response ", "with ",
                                      "header ",   "fields ",        "and ",     "body.\n", "<div>",     "</div>\n",
                                      "{\"id\": ", ", \"name\": \"", "\"}",      "error ",  "request ",  "client ",
                                      "timeout ",  "value "};
        std::mt19937 rng(1);
        std::string s;
        s.reserve(100 << 20);
        while (s.size() < (100u << 20)) {
            uint32_t r = rng() % 16;
            if (r < 11)
                s += words[rng() % 20];
            else if (r < 14)
                s += std::to_string(rng() % 100000) + " ";
            else if (s.size() > 4096) {
                size_t back = 1 + rng() % std::min<size_t>(s.size(), 30000), len = 8 + rng() % 120;
                size_t from = s.size() - back;
                for (size_t i = 0; i < len; ++i)
                    s += s[from + i];
            }
        }
        s.resize(100u << 20);
        return s;
    }();
    return text;
}

xbytesview view(const std::string &s) { return xbytesview{reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }

bool count(xbytesview piece, ptr total)
{
    *static_cast<size_t *>(total) += piece.Size;
    return true;
}

// zlib's deflate over the text in pieces, output to one reused buffer.
std::string zlibDeflate(const std::string &in, int wbits, size_t *size = nullptr, bool keep = false)
{
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, wbits, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(kOut);
    std::string kept;
    size_t total = 0, at = 0;
    do {
        size_t n = std::min(kPiece, in.size() - at);
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data() + at));
        z.avail_in = uInt(n);
        at += n;
        int flush = at == in.size() ? Z_FINISH : Z_NO_FLUSH, r;
        do {
            z.next_out = out.data();
            z.avail_out = kOut;
            r = deflate(&z, flush);
            total += kOut - z.avail_out;
            if (keep)
                kept.append(reinterpret_cast<char *>(out.data()), kOut - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
    } while (at < in.size());
    deflateEnd(&z);
    if (size)
        *size = total;
    return kept;
}

size_t zlibInflate(const std::string &in, int wbits) { return zlibInflatePieces(in, wbits, kPiece, kOut); }

const std::string &packed(int wbits)
{
    static std::string raw, gzip;
    std::string &s = wbits == 31 ? gzip : raw;
    if (s.empty())
        s = zlibDeflate(mixedText(), wbits, nullptr, true);
    return s;
}

void BM_TuzDeflate(benchmark::State &state)
{
    const std::string &text = mixedText();
    xdeflateconfig c;
    tuzDeflateConfigInit(&c);
    c.Format = state.range(0) ? XDEFLATE_GZIP : XDEFLATE_RAW;
    xdeflate *d = tuzDeflateCreate(&c);
    size_t total = 0;
    for (auto _ : state) {
        tuzDeflateReset(d, &c);
        total = 0;
        for (size_t at = 0; at < text.size(); at += kPiece) {
            size_t n = std::min(kPiece, text.size() - at);
            tuzDeflateWrite(d, xbytesview{view(text).Data + at, n},
                            at + n == text.size() ? XDEFLATE_FLUSH_FINISH : XDEFLATE_FLUSH_NONE, count, &total);
        }
    }
    tuzDeflateDestroy(d);
    state.counters["ratio"] = double(text.size()) / double(total);
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void BM_ZlibDeflate(benchmark::State &state)
{
    const std::string &text = mixedText();
    size_t total = 0;
    for (auto _ : state)
        zlibDeflate(text, state.range(0) ? 31 : -15, &total);
    state.counters["ratio"] = double(text.size()) / double(total);
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void BM_TuzInflate(benchmark::State &state)
{
    bool gzip = state.range(0);
    const std::string &in = packed(gzip ? 31 : -15);
    xinflateconfig c;
    tuzInflateConfigInit(&c);
    c.Format = gzip ? XINFLATE_GZIP : XINFLATE_RAW;
    xinflate *f = tuzInflateCreate(&c);
    size_t total = 0;
    for (auto _ : state) {
        tuzInflateReset(f, &c);
        total = 0;
        for (size_t at = 0; at < in.size(); at += kPiece) {
            size_t n = std::min(kPiece, in.size() - at);
            tuzInflateWrite(f, xbytesview{view(in).Data + at, n}, at + n == in.size(), count, &total);
        }
        if (!tuzInflateDone(f) || total != mixedText().size())
            state.SkipWithError("inflate failed");
    }
    tuzInflateDestroy(f);
    state.SetBytesProcessed(int64_t(state.iterations() * mixedText().size()));
}

void BM_ZlibInflate(benchmark::State &state)
{
    int wbits = state.range(0) ? 31 : -15;
    const std::string &in = packed(wbits);
    for (auto _ : state)
        if (zlibInflate(in, wbits) != mixedText().size())
            state.SkipWithError("inflate failed");
    state.SetBytesProcessed(int64_t(state.iterations() * mixedText().size()));
}

void BM_TuzHttpDecodeGzip(benchmark::State &state)
{
    const std::string &in = packed(31);
    rimofield field{{"Content-Encoding", 16}, {"gzip", 4}};
    rimodecode *d = tuzHttpDecodeCreate(&field, 1, nullptr);
    size_t total = 0;
    for (auto _ : state) {
        tuzHttpDecodeReset(d, &field, 1, nullptr);
        total = 0;
        for (size_t at = 0; at < in.size(); at += kPiece) {
            size_t n = std::min(kPiece, in.size() - at);
            tuzHttpDecodeWrite(d, xbytesview{view(in).Data + at, n}, at + n == in.size(), count, &total);
        }
        if (!tuzHttpDecodeDone(d))
            state.SkipWithError("decode failed");
    }
    tuzHttpDecodeDestroy(d);
    state.SetBytesProcessed(int64_t(state.iterations() * mixedText().size()));
}

// The first 8 MiB, raw, window 9: the exact window check against zlib's.
const std::string &smallWindowPacked()
{
    static const std::string s = zlibDeflate(mixedText().substr(0, 8 << 20), -9, nullptr, true);
    return s;
}

void BM_TuzInflateWindow9(benchmark::State &state)
{
    const std::string &in = smallWindowPacked();
    xinflateconfig c;
    tuzInflateConfigInit(&c);
    c.Format = XINFLATE_RAW;
    c.WindowBits = 9;
    xinflate *f = tuzInflateCreate(&c);
    for (auto _ : state) {
        size_t total = 0;
        tuzInflateReset(f, &c);
        tuzInflateWrite(f, view(in), true, count, &total);
        if (total != 8u << 20)
            state.SkipWithError("inflate failed");
    }
    tuzInflateDestroy(f);
    state.SetBytesProcessed(int64_t(state.iterations() * (8 << 20)));
}

void BM_ZlibInflateWindow9(benchmark::State &state)
{
    const std::string &in = smallWindowPacked();
    for (auto _ : state)
        if (zlibInflate(in, -9) != 8u << 20)
            state.SkipWithError("inflate failed");
    state.SetBytesProcessed(int64_t(state.iterations() * (8 << 20)));
}

// The one-shot forms over the first 64 MiB of the text: tuzInflateAll's
// whole output block against zlib's uncompress into a buffer of the known
// size, for a zlib stream and (with its declared length) a gzip one.
const std::string &wholePacked(int wbits)
{
    static std::string zlib, gzip;
    std::string &s = wbits == 31 ? gzip : zlib;
    if (s.empty())
        s = zlibDeflate(mixedText().substr(0, kWhole), wbits, nullptr, true);
    return s;
}

void BM_TuzInflateAll(benchmark::State &state)
{
    bool gzip = state.range(0);
    const std::string &in = wholePacked(gzip ? 31 : 15);
    xinflateconfig c;
    tuzInflateConfigInit(&c);
    c.Format = gzip ? XINFLATE_GZIP : XINFLATE_ZLIB;
    for (auto _ : state) {
        size_t n = 0;
        bytes out = tuzInflateAll(view(in), &c, &n);
        if (!out || n != kWhole)
            state.SkipWithError("inflate-all failed");
        tuzFree(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kWhole));
}

void BM_ZlibUncompress(benchmark::State &state)
{
    const std::string &in = wholePacked(15);
    for (auto _ : state) {
        uLongf n = kWhole;
        auto *out = static_cast<Bytef *>(malloc(kWhole + 1));
        if (uncompress(out, &n, reinterpret_cast<const Bytef *>(in.data()), uLong(in.size())) != Z_OK || n != kWhole)
            state.SkipWithError("uncompress failed");
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kWhole));
}

BENCHMARK(BM_TuzDeflate)->ArgName("gzip")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibDeflate)->ArgName("gzip")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzInflate)->ArgName("gzip")->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflate)->ArgName("gzip")->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzHttpDecodeGzip)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzInflateAll)->ArgName("gzip")->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibUncompress)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzInflateWindow9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflateWindow9)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
