// STUN codec rates in messages per second: decoding the RFC 5769 IPv4
// sample response (SOFTWARE, XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY and a
// checked FINGERPRINT), a plain 32-byte success response and a 36-byte 420
// error, and encoding a fingerprinted request, an IPv6 success response and
// a 420 error.
#include <dasko/dasko.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

const uint8_t kTransaction[12] = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

const uint8_t kSample[80] = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

daskoaddress mapped(int family)
{
    daskoaddress a = {};
    a.Family = (uint8_t)family;
    a.Port = 3478;
    const uint8_t v4[4] = {203, 0, 113, 9};
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    std::memcpy(a.Address, family == 4 ? v4 : v6, family == 4 ? 4 : 16);
    return a;
}

std::vector<uint8_t> encoded(int which)
{
    uint8_t out[128];
    size_t n = 0;
    const uint16_t unknown[] = {0x7777};
    daskoaddress a = mapped(4);
    if (which == 0)
        tuzRudpStunResponse(kTransaction, &a, false, out, sizeof out, &n);
    else
        tuzRudpStunError(kTransaction, 420, unknown, 1, false, out, sizeof out, &n);
    return std::vector<uint8_t>(out, out + n);
}

void decode(benchmark::State &state, std::vector<uint8_t> message)
{
    daskostunmessage m;
    for (auto _ : state) {
        if (tuzRudpStunDecode(message.data(), message.size(), &m) != DASKO_OK) {
            state.SkipWithError("decode");
            break;
        }
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations());
}

void encodeRequest(benchmark::State &state)
{
    uint8_t out[64];
    size_t n;
    for (auto _ : state) {
        tuzRudpStunRequest(kTransaction, true, out, sizeof out, &n);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void encodeResponse(benchmark::State &state)
{
    uint8_t out[64];
    size_t n;
    daskoaddress a = mapped(6);
    for (auto _ : state) {
        tuzRudpStunResponse(kTransaction, &a, true, out, sizeof out, &n);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void encodeError(benchmark::State &state)
{
    uint8_t out[64];
    size_t n;
    const uint16_t unknown[] = {0x7777};
    for (auto _ : state) {
        tuzRudpStunError(kTransaction, 420, unknown, 1, false, out, sizeof out, &n);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(decode, rfc5769_ipv4_response, std::vector<uint8_t>(kSample, kSample + sizeof kSample));
BENCHMARK_CAPTURE(decode, success_32, encoded(0));
BENCHMARK_CAPTURE(decode, error_420, encoded(1));
BENCHMARK(encodeRequest);
BENCHMARK(encodeResponse);
BENCHMARK(encodeError);

} // namespace

BENCHMARK_MAIN();
