// ClientHello codec speed: parsing and re-encoding a captured 512-byte hello
// (python3's ssl client), and building a typical hello with the extension
// writer and the encoder. "allocs" counts heap allocations per hello; every
// path here is expected to show 0. The hostile rows take a 64 KB hello of
// 16,000 empty extensions of distinct types, the worst case of a duplicate
// check keyed by part of the type: parsed alone, and answered by a server
// session (P-256 identity, X25519 share) from its records to its flight,
// which must cost well under 5 ms.
#include "openssl_peer.h"
#include <tuz/memory_debug.h>
#include <tuz/tls.h>
#include <tuz/tls_codec.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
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

void put16(Bytes &b, size_t v)
{
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

void extension(Bytes &b, uint16_t type, const Bytes &data)
{
    put16(b, type);
    put16(b, data.size());
    b.insert(b.end(), data.begin(), data.end());
}

// A valid TLS 1.3 offer followed by 16,000 empty extensions of distinct
// types that no rule reads; the body of the handshake message.
Bytes hostileHello()
{
    uint8_t priv[32], pub[32];
    tuzTlsKeyShareGenerate(XTLS_GROUP_X25519, priv, sizeof priv, pub, sizeof pub);
    Bytes ext;
    extension(ext, XTLS_EXTENSION_SUPPORTED_VERSIONS, {2, 0x03, 0x04});
    extension(ext, XTLS_EXTENSION_SUPPORTED_GROUPS, {0, 2, 0x00, 0x1d});
    extension(ext, XTLS_EXTENSION_SIGNATURE_ALGORITHMS, {0, 2, 0x04, 0x03});
    Bytes share(4 + sizeof pub);
    share[1] = 0x1d;
    share[3] = sizeof pub;
    std::copy(pub, pub + sizeof pub, share.begin() + 4);
    Bytes shares;
    put16(shares, share.size());
    shares.insert(shares.end(), share.begin(), share.end());
    extension(ext, XTLS_EXTENSION_KEY_SHARE, shares);
    for (uint16_t i = 0; i < 16000; ++i)
        extension(ext, (uint16_t)(0x0100 + i), {});
    Bytes body(34, 0x11); // legacy_version, then the random
    body[0] = body[1] = 0x03;
    for (uint8_t b : {0x00, 0x00, 0x02, 0x13, 0x01, 0x01, 0x00}) // session id, one suite, null compression
        body.push_back(b);
    put16(body, ext.size());
    body.insert(body.end(), ext.begin(), ext.end());
    return body;
}

// The handshake message in records of at most 16384 bytes.
Bytes records(const Bytes &body)
{
    Bytes message{XTLS_HANDSHAKE_CLIENT_HELLO, (uint8_t)(body.size() >> 16), (uint8_t)(body.size() >> 8),
                  (uint8_t)body.size()};
    message.insert(message.end(), body.begin(), body.end());
    Bytes out;
    for (size_t at = 0; at < message.size(); at += 16384) {
        size_t n = std::min<size_t>(16384, message.size() - at);
        for (uint8_t b : {(uint8_t)XTLS_RECORD_HANDSHAKE, (uint8_t)0x03, (uint8_t)0x01, (uint8_t)(n >> 8), (uint8_t)n})
            out.push_back(b);
        out.insert(out.end(), message.begin() + (long)at, message.begin() + (long)(at + n));
    }
    return out;
}

void HostileHelloParse(benchmark::State &state)
{
    static const Bytes body = hostileHello();
    xtlsclienthello h;
    if (body.size() < 64000 || !tuzTlsClientHelloParse({body.data(), body.size()}, &h)) {
        state.SkipWithError("the hostile hello does not parse");
        return;
    }
    for (auto _ : state) {
        bool ok = tuzTlsClientHelloParse({body.data(), body.size()}, &h);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * body.size()));
}

void HostileHelloServer(benchmark::State &state)
{
    static const Bytes wire = records(hostileHello());
    char pattern[] = "/tmp/tuz_tls_hello_bench_XXXXXX";
    std::filesystem::path dir = mkdtemp(pattern);
    xtlsidentity *identity = openssl_peer::p256Identity(dir, "bench", "");
    std::filesystem::remove_all(dir);
    xtlsserverconfig config;
    tuzTlsServerConfigInit(&config);
    config.Identity = identity;
    bool answered = true;
    for (auto _ : state) {
        xtlssession *s = tuzTlsServerCreate(&config, nullptr);
        answered = s && tuzTlsSessionFeed(s, wire.data(), wire.size()) == XTLS_OK;
        while (answered && tuzTlsServerDrive(s) == XTLS_OK) {
        }
        answered = answered && tuzTlsSessionState(s) == XTLS_STATE_HANDSHAKE && tuzTlsSessionSendSize(s) > 0;
        tuzTlsSessionDestroy(s);
        if (!answered)
            break;
    }
    if (!answered)
        state.SkipWithError("the server did not answer the hostile hello");
    state.SetBytesProcessed((int64_t)(state.iterations() * wire.size()));
    tuzTlsIdentityRelease(identity);
}

}  // namespace

BENCHMARK(ParseReencode512);
BENCHMARK(BuildWithWriter);
BENCHMARK(HostileHelloParse)->Unit(benchmark::kMillisecond);
BENCHMARK(HostileHelloServer)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
