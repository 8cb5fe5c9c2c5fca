// permessage-deflate throughput: 16 MiB of JSON-like text sent as 16 KiB
// messages with context takeover, compressed by the deflater (Begin, Write,
// End) and decompressed by the inflater (Begin, Write, End with its
// 00 00 FF FF), against zlib driven the same way by hand (deflate, a sync
// flush, the tail dropped; inflate of the payload and the tail) at the same
// level 6 and window 15, with 32 KiB output buffers on both sides. Pass
// --tuz-debug=off to run the heap untracked.
#include <tuz/websocket.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "tuz_bench_main.h"

namespace {

// Compresses and decompresses the same generated text through the WebSocket codec and through
// plain zlib, so that the rows can be compared directly. The corpus is built once; the deflate
// rows read it, and the inflate rows read messages compressed from it once by payloads(). A timed
// iteration covers the whole life of one stream, from its creation through 1024 messages in order
// to its destruction. The loops step by kMessage without clamping the last piece, so kCorpus must
// stay a multiple of kMessage.
constexpr size_t kCorpus = size_t(16) << 20, kMessage = 16 * 1024, kOut = 32 * 1024;

const std::string &corpus()
{
    static const std::string text = [] {
        static const char *keys[] = {"id", "user", "name", "text", "created", "tags", "score", "ok"};
        static const char *words[] = {"alpha", "beta", "gamma", "delta", "hello", "world", "error", "ready"};
        // A fixed seed gives the same text on every run of a binary, which keeps ratios and
        // timings comparable.
        std::mt19937 rng(7);
        std::string s;
        // The loop may overshoot by one record, at most 183 bytes for seven fields of the longest
        // kind, so the spare 256 bytes avoid a reallocation.
        s.reserve(kCorpus + 256);
        while (s.size() < kCorpus) {
            s += "{";
            for (int i = 0, n = 3 + int(rng() % 5); i < n; ++i) {
                // Only the first field goes without a leading comma, giving records such as {"id":
                // 17, "name": "beta hello"}. Keys are drawn independently, so one may repeat
                // within a record.
                s += std::string(i ? ", \"" : "\"") + keys[rng() % 8] + "\": ";
                if (rng() % 2)
                    s += std::to_string(rng() % 1000000);
                else
                    s += std::string("\"") + words[rng() % 8] + " " + words[rng() % 8] + "\"";
            }
            s += "}\n";
        }
        // Cuts the last record wherever the size falls, so that the text splits into exactly 1024
        // full messages.
        s.resize(kCorpus);
        return s;
    }();
    return text;
}

xbytesview piece(const std::string &s, size_t at, size_t n)
{
    return xbytesview{reinterpret_cast<const uint8_t *>(s.data()) + at, n};
}

// The sink for the timed rows: it only adds up sizes, which keeps the cost of storing output out
// of the figures. The ptr must point to a size_t.
bool count(xbytesview d, ptr total)
{
    *static_cast<size_t *>(total) += d.Size;
    return true;
}

// Appends instead of assigning, so a message handed over in several chunks, from both Write and
// End, is collected whole.
bool keep(xbytesview d, ptr out)
{
    static_cast<std::string *>(out)->append(reinterpret_cast<const char *>(d.Data), d.Size);
    return true;
}

// The corpus as our deflater's messages, for the inflate rows.
const std::vector<std::string> &payloads()
{
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        const std::string &text = corpus();
        // One deflater makes all the messages, so a later one may refer back to text in earlier
        // ones. They have to be inflated in this order by a single inflater.
        xwsdeflater *d = tuzWsDeflaterCreate(nullptr);
        for (size_t at = 0; at < text.size(); at += kMessage) {
            std::string wire;
            tuzWsDeflaterBegin(d, true);
            tuzWsDeflaterWrite(d, piece(text, at, kMessage), keep, &wire);
            tuzWsDeflaterEnd(d, keep, &wire);
            out.push_back(std::move(wire));
        }
        tuzWsDeflaterDestroy(d);
        return out;
    }();
    return all;
}

void BM_WsDeflater(benchmark::State &state)
{
    const std::string &text = corpus();
    size_t total = 0;
    for (auto _ : state) {
        xwsdeflater *d = tuzWsDeflaterCreate(nullptr);
        // Reset for each iteration, so the ratio after the loop describes one pass over the corpus
        // and not the sum of all passes.
        total = 0;
        for (size_t at = 0; at < text.size(); at += kMessage) {
            tuzWsDeflaterBegin(d, true);
            tuzWsDeflaterWrite(d, piece(text, at, kMessage), count, &total);
            tuzWsDeflaterEnd(d, count, &total);
        }
        tuzWsDeflaterDestroy(d);
    }
    state.counters["ratio"] = double(text.size()) / double(total);
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

// zlib by hand: one raw stream, each message deflated and sync-flushed.
void BM_ZlibDeflate(benchmark::State &state)
{
    const std::string &text = corpus();
    std::vector<uint8_t> out(kOut);
    size_t total = 0;
    for (auto _ : state) {
        // Zeroing the struct leaves the allocator hooks null, which tells zlib to use its default
        // allocation; they must be set before the init call.
        z_stream z{};
        // Negative window bits select a raw deflate stream with no zlib header or checksum, as
        // permessage-deflate requires.
        deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        total = 0;
        for (size_t at = 0; at < text.size(); at += kMessage) {
            z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data() + at));
            z.avail_in = uInt(kMessage);
            do {
                z.next_out = out.data();
                z.avail_out = kOut;
                deflate(&z, Z_SYNC_FLUSH);
                total += kOut - z.avail_out;
            } while (z.avail_out == 0);
            // A sync flush ends in the four bytes 00 00 FF FF, which are not sent on the wire;
            // leaving them out keeps this ratio comparable with the deflater's.
            total -= 4; // the tail
        }
        deflateEnd(&z);
    }
    state.counters["ratio"] = double(text.size()) / double(total);
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void BM_WsInflater(benchmark::State &state)
{
    const auto &messages = payloads();
    size_t total = 0;
    for (auto _ : state) {
        xwsinflater *f = tuzWsInflaterCreate(nullptr);
        total = 0;
        for (const std::string &m : messages) {
            tuzWsInflaterBegin(f, true);
            tuzWsInflaterWrite(f, piece(m, 0, m.size()), count, &total);
            tuzWsInflaterEnd(f, count, &total);
        }
        tuzWsInflaterDestroy(f);
    }
    if (total != kCorpus)
        state.SkipWithError("inflated size differs");
    state.SetBytesProcessed(int64_t(state.iterations() * kCorpus));
}

void BM_ZlibInflate(benchmark::State &state)
{
    const auto &messages = payloads();
    static const uint8_t tail[4] = {0x00, 0x00, 0xFF, 0xFF};
    std::vector<uint8_t> out(kOut);
    size_t total = 0;
    for (auto _ : state) {
        z_stream z{};
        inflateInit2(&z, -15);
        total = 0;
        auto run = [&](const uint8_t *p, size_t n) {
            z.next_in = const_cast<Bytef *>(p);
            z.avail_in = uInt(n);
            do {
                z.next_out = out.data();
                z.avail_out = kOut;
                inflate(&z, Z_SYNC_FLUSH);
                // Whatever was used of the fresh 32 KiB buffer is the output of this call: a 16
                // KiB result leaves 16384 bytes available and adds 16384.
                total += kOut - z.avail_out;
            } while (z.avail_out == 0 || z.avail_in);
        };
        for (const std::string &m : messages) {
            run(reinterpret_cast<const uint8_t *>(m.data()), m.size());
            // The payloads were stored without their flush tail, so it is fed back after each
            // message to complete the block before the next message starts.
            run(tail, sizeof tail);
        }
        inflateEnd(&z);
    }
    // Compares the size of the last iteration only, which must come to 1024 * 16384 = 16777216
    // bytes; the contents are not compared.
    if (total != kCorpus)
        state.SkipWithError("inflated size differs");
    state.SetBytesProcessed(int64_t(state.iterations() * kCorpus));
}

BENCHMARK(BM_WsDeflater)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibDeflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WsInflater)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
