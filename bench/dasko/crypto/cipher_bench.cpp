// Packets per second of the protector's Seal and Open on 1200-byte packets
// (1136 bytes of frames), one core, against the runtime AEAD called directly
// on the same sizes (the protector's own overhead: target at least 0.8) and
// against libcrypto's EVP ChaCha20-Poly1305 on 1024-byte blocks, as
// `openssl speed -evp chacha20-poly1305` measures it. Both ratios are printed
// at the end.
#include "evp_aead.h"

#include "crypto_internal.h"

#include <dasko/dasko.h>
#include <tuz/crypto.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr size_t kPlain = DASKO_FRAME_AREA_MAX; // 1200-byte packets
const uint8_t kKeyA[32] = {1, 2, 3}, kKeyB[32] = {4, 5, 6};
const uint8_t kIdA[16] = {7, 7, 7}, kIdB[16] = {8, 8, 8};

std::vector<uint8_t> plaintext()
{
    std::vector<uint8_t> frames(kPlain);
    size_t written = 0;
    std::vector<uint8_t> body(kPlain - 4, 0);
    tuzRudpFrameAppend(frames.data(), frames.size(), &written, DASKO_FRAME_PADDING, 0, body.data(), body.size());
    return frames;
}

void oursSeal(benchmark::State &state)
{
    daskocipher *c;
    tuzRudpCipherCreate(kKeyA, kKeyB, kIdA, kIdB, 0, &c);
    std::vector<uint8_t> plain = plaintext(), out(DASKO_PACKET_MAX);
    size_t written;
    for (auto _ : state) {
        if (tuzRudpCipherSeal(c, plain.data(), plain.size(), out.data(), out.size(), &written) != DASKO_OK) {
            c->PacketsInSendEpoch = 0; // a key's 2^24 packets used up: carry on under the same key
            continue;
        }
        benchmark::DoNotOptimize(out.data());
    }
    tuzRudpCipherDestroy(c);
    state.SetItemsProcessed(state.iterations());
}

void oursOpen(benchmark::State &state)
{
    daskocipher *tx, *rx;
    tuzRudpCipherCreate(kKeyA, kKeyB, kIdA, kIdB, 0, &tx);
    tuzRudpCipherCreate(kKeyB, kKeyA, kIdB, kIdA, 0, &rx);
    std::vector<uint8_t> plain = plaintext(), out(DASKO_PACKET_MAX);
    std::vector<std::vector<uint8_t>> packets(4096, std::vector<uint8_t>(DASKO_PACKET_MAX));
    size_t written, next = 0;
    for (auto &p : packets)
        tuzRudpCipherSeal(tx, plain.data(), plain.size(), p.data(), p.size(), &written);
    for (auto _ : state) {
        if (next == packets.size()) {
            tuzRudpReplayInit(&rx->Replay); // the same packets again, as new
            next = 0;
        }
        const auto &p = packets[next++];
        if (tuzRudpCipherOpen(rx, p.data(), p.size(), out.data(), out.size(), &written) != DASKO_OK)
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
    }
    tuzRudpCipherDestroy(tx);
    tuzRudpCipherDestroy(rx);
    state.SetItemsProcessed(state.iterations());
}

// The runtime AEAD alone on the same plaintext and 48 bytes of AD.
void directSeal(benchmark::State &state)
{
    std::vector<uint8_t> plain = plaintext(), out(kPlain + 16);
    uint8_t nonce[12] = {}, aad[DASKO_HEADER_SIZE] = {1};
    for (auto _ : state) {
        tuzChaCha20Poly1305Seal(kKeyA, nonce, aad, sizeof aad, plain.data(), plain.size(), out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void directOpen(benchmark::State &state)
{
    std::vector<uint8_t> plain = plaintext(), sealed(kPlain + 16), out(kPlain);
    uint8_t nonce[12] = {}, aad[DASKO_HEADER_SIZE] = {1};
    tuzChaCha20Poly1305Seal(kKeyA, nonce, aad, sizeof aad, plain.data(), plain.size(), sealed.data(), sealed.size());
    for (auto _ : state) {
        if (!tuzChaCha20Poly1305TryOpen(kKeyA, nonce, aad, sizeof aad, sealed.data(), sealed.size(), out.data(),
                                        out.size()))
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void peerAead(benchmark::State &state, bool open)
{
    std::vector<uint8_t> data(1024, 0x5A);
    uint8_t nonce[12] = {}, aad[13] = {};
    evpAeadLoop(state, EVP_chacha20_poly1305(), kKeyA, nonce, aad, sizeof aad, data.data(), data.size(), open);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(oursSeal)->Name("ours/seal");
BENCHMARK(oursOpen)->Name("ours/open");
BENCHMARK(directSeal)->Name("direct/seal");
BENCHMARK(directOpen)->Name("direct/open");
BENCHMARK_CAPTURE(peerAead, seal, false)->Name("libcrypto/seal");
BENCHMARK_CAPTURE(peerAead, open, true)->Name("libcrypto/open");

// Prints ours / direct and ours / libcrypto per operation after the table.
class Ratios : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.counters.count("items_per_second"))
                rates_[r.benchmark_name()] = r.counters.at("items_per_second");
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        printf("\npackets/s: ours (1200-byte packets) / runtime AEAD direct (same sizes) / libcrypto (1024-byte "
               "blocks)\n");
        for (const char *op : {"seal", "open"}) {
            double ours = rates_["ours/" + std::string(op)], direct = rates_["direct/" + std::string(op)],
                   peer = rates_["libcrypto/" + std::string(op)];
            if (ours && direct && peer)
                printf("  %-5s %10.0f  vs direct %10.0f (%.2f)  vs libcrypto %10.0f (%.2f)\n", op, ours, direct,
                       ours / direct, peer, ours / peer);
        }
    }

private:
    std::map<std::string, double> rates_;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    Ratios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
