// ClientHello codec speed: parsing and re-encoding a captured 512-byte hello
// (python3's ssl client), and building a typical hello with the extension
// writer and the encoder. "allocs" counts heap allocations per hello; every
// path here is expected to show 0.
#include <tuz/memory_debug.h>
#include <tuz/tls_codec.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readHex(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

// The captured hello: OpenSSL (under python3's ssl) pads its ClientHello to a
// 512-byte handshake message, so the body is 508 bytes.
Bytes hello512() { return readHex(std::string(NUVO_SOURCE_DIR) + "/tests/tuz/tls/data/python.hex"); }

template <typename F>
void countAllocs(benchmark::State &state, F body)
{
    xmemdebugsnapshot before, after;
    tuzMemDebugSnapshot(&before);
    for (auto _ : state)
        body();
    tuzMemDebugSnapshot(&after);
    state.counters["allocs"] =
        benchmark::Counter((double)(after.AllocCount - before.AllocCount), benchmark::Counter::kAvgIterations);
}

void ParseReencode512(benchmark::State &state)
{
    static const Bytes body = hello512();
    xtlsclienthello h;
    if (body.size() + 4 != 512 || !tuzTlsClientHelloParse({body.data(), body.size()}, &h)) {
        state.SkipWithError("captured hello is missing or not a 512-byte message");
        return;
    }
    Bytes out(body.size());
    countAllocs(state, [&] {
        bool ok = tuzTlsClientHelloParse({body.data(), body.size()}, &h) &&
                  tuzTlsClientHelloEncode(&h, out.data(), out.size());
        benchmark::DoNotOptimize(ok);
    });
    state.SetBytesProcessed((int64_t)(state.iterations() * body.size()));
}

void BuildWithWriter(benchmark::State &state)
{
    uint8_t buffer[1024], output[1200];
    Bytes key(32, 0x5A), random(32, 1), sid(32, 2);
    uint8_t suites[] = {0x13, 0x01, 0x13, 0x02, 0x13, 0x03, 0xC0, 0x2B, 0xC0, 0x2F};
    uint16_t groups[] = {0x1d, 0x17, 0x18};
    uint16_t schemes[] = {0x0403, 0x0804, 0x0807, 0x0503, 0x0805};
    xtlsversion versions[] = {0x0304, 0x0303};
    xstrview protocols[] = {{"h2", 2}, {"http/1.1", 8}};
    uint8_t modes[] = {1}, nullCompression = 0;
    xtlskeyshare share{0x1d, {key.data(), key.size()}};
    countAllocs(state, [&] {
        xtlswriter w;
        tuzTlsWriterInit(&w, buffer, sizeof buffer);
        bool ok = tuzTlsWriterHostName(&w, {"www.example.com", 15}) && tuzTlsWriterClientVersions(&w, versions, 2) &&
                  tuzTlsWriterIds(&w, XTLS_EXTENSION_SUPPORTED_GROUPS, groups, 3) &&
                  tuzTlsWriterIds(&w, XTLS_EXTENSION_SIGNATURE_ALGORITHMS, schemes, 5) &&
                  tuzTlsWriterProtocols(&w, protocols, 2) && tuzTlsWriterPskModes(&w, modes, 1) &&
                  tuzTlsWriterClientKeyShares(&w, &share, 1);
        xtlsclienthello h{0x0303, {random.data(), 32}, {sid.data(), 32}, {{suites, sizeof suites}}, {&nullCompression, 1},
                          tuzTlsWriterData(&w)};
        ok = ok && tuzTlsClientHelloEncode(&h, output, sizeof output);
        benchmark::DoNotOptimize(ok);
    });
}

}  // namespace

BENCHMARK(ParseReencode512);
BENCHMARK(BuildWithWriter);
BENCHMARK_MAIN();
