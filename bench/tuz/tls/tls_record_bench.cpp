// Reading a 16 KiB Certificate flight (Certificate and ServerHelloDone)
// through the handshake reader: the whole flight in one input, in 1-byte
// pieces, and as the payloads of 16384-byte records. The allocs counter is the
// allocator calls per flight from the memory statistics: zero on the whole
// path, where every message is delivered as a view of the input.
#include "alloc_count.h"
#include <tuz/memory_stats.h>
#include <tuz/tls_codec.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes &flight()
{
    static const Bytes bytes = [] {
        const size_t body = 16384;
        Bytes b = {XTLS_HANDSHAKE_CERTIFICATE, (uint8_t)(body >> 16), (uint8_t)(body >> 8), (uint8_t)body};
        for (size_t i = 0; i < body; ++i)
            b.push_back((uint8_t)(i * 31));
        Bytes done = {XTLS_HANDSHAKE_SERVER_HELLO_DONE, 0, 0, 0};
        b.insert(b.end(), done.begin(), done.end());
        return b;
    }();
    return bytes;
}

const Bytes &records()
{
    static const Bytes bytes = [] {
        const Bytes &f = flight();
        Bytes out;
        for (size_t at = 0; at < f.size(); at += 16384) {
            size_t n = std::min<size_t>(16384, f.size() - at);
            Bytes rec(5 + n);
            tuzTlsRecordEncode(XTLS_RECORD_HANDSHAKE, 0x0303, {f.data() + at, n}, rec.data(), rec.size());
            out.insert(out.end(), rec.begin(), rec.end());
        }
        return out;
    }();
    return bytes;
}

// Feeds `input` in `piece`-byte slices; returns the messages delivered.
size_t feed(xtlshandshakereader *reader, xbytesview input, size_t piece)
{
    size_t messages = 0;
    for (size_t at = 0; at < input.Size;) {
        xbytesview slice{input.Data + at, std::min(piece, input.Size - at)};
        size_t used = 0;
        xtlshandshake m;
        if (tuzTlsHandshakeReaderRead(reader, slice, &used, &m) == XTLS_OK) {
            benchmark::DoNotOptimize(m.Body.Data);
            ++messages;
        }
        at += used;
    }
    return messages;
}

void readFlight(benchmark::State &state, size_t piece)
{
    xtlshandshakereader reader;
    tuzTlsHandshakeReaderInit(&reader, nullptr);
    xbytesview input{flight().data(), flight().size()};
    feed(&reader, input, piece);  // warm: the buffer is kept under Retain
    for (auto _ : state) {
        if (feed(&reader, input, piece) != 2)
            state.SkipWithError("flight not read");
    }
    countAllocations(state, [&] { feed(&reader, input, piece); });
    state.SetBytesProcessed((int64_t)(state.iterations() * input.Size));
    tuzTlsHandshakeReaderUnit(&reader);
}

void BM_ReaderWholeFlight(benchmark::State &state) { readFlight(state, SIZE_MAX); }
void BM_ReaderBytewiseFlight(benchmark::State &state) { readFlight(state, 1); }

// Record parsing and reassembly: the Certificate spans two records.
void BM_RecordsThenReader(benchmark::State &state)
{
    xtlshandshakereader reader;
    tuzTlsHandshakeReaderInit(&reader, nullptr);
    const Bytes &raw = records();
    auto once = [&] {
        size_t messages = 0;
        for (size_t at = 0; at < raw.size();) {
            xtlsrecord r;
            if (tuzTlsRecordParse({raw.data() + at, raw.size() - at}, &r, nullptr) != XTLS_OK)
                return (size_t)0;
            messages += feed(&reader, r.Payload, SIZE_MAX);
            at += r.EncodedSize;
        }
        return messages;
    };
    once();
    for (auto _ : state) {
        if (once() != 2)
            state.SkipWithError("flight not read");
    }
    countAllocations(state, [&] { once(); });
    state.SetBytesProcessed((int64_t)(state.iterations() * raw.size()));
    tuzTlsHandshakeReaderUnit(&reader);
}

}  // namespace

BENCHMARK(BM_ReaderWholeFlight);
BENCHMARK(BM_ReaderBytewiseFlight);
BENCHMARK(BM_RecordsThenReader);
BENCHMARK_MAIN();
