// Record protection throughput: recordSeal and recordOpen of full TLS 1.3
// records (16384 bytes of content) under AES-128-GCM, AES-256-GCM and
// ChaCha20-Poly1305, against libcrypto's EVP AEAD on 16384-byte blocks in
// the same run (what `openssl speed -evp <cipher> -bytes 16384` measures:
// one prepared context, a fresh nonce per block). The ratios ours /
// libcrypto are printed at the end. TUZ_CRYPTO_CPU=portable measures the
// portable code.
#include "evp_aead.h"
#include "peer_ratio.h"
#include <tuz/tls.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tls/record_protection_internal.h"

namespace {

using namespace tuz::tls;

constexpr size_t kContent = 16384;
const uint8_t gKey[32] = {1, 2, 3, 4}, gIv[12] = {9, 8, 7};

RecordKey makeKey(xtlscipher cipher)
{
    const xtlscipherinfo *row = tuzTlsCipherInfo(cipher);
    RecordKey key{};
    recordKeyInit(&key, XTLS_VERSION_1_3, cipher, {gKey, row->KeySize}, {gIv, row->IvSize});
    return key;
}

void oursSeal(benchmark::State &state, xtlscipher cipher)
{
    RecordKey key = makeKey(cipher);
    std::vector<uint8_t> content(kContent, 0x5A), out(recordProtectedSize(&key, kContent, 0));
    for (auto _ : state) {
        size_t written;
        key.Sequence = 0;  // stay clear of the AES-GCM sealing bound
        if (!recordSeal(&key, XTLS_RECORD_APPLICATION_DATA, {content.data(), kContent}, 0, out.data(), out.size(),
                        &written))
            state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(out.data());
    }
    recordKeyClear(&key);
    state.SetBytesProcessed((int64_t)(state.iterations() * kContent));
}

void oursOpen(benchmark::State &state, xtlscipher cipher)
{
    RecordKey key = makeKey(cipher);
    std::vector<uint8_t> content(kContent, 0x5A), wire(recordProtectedSize(&key, kContent, 0));
    size_t written;
    recordSeal(&key, XTLS_RECORD_APPLICATION_DATA, {content.data(), kContent}, 0, wire.data(), wire.size(), &written);
    xtlsrecord record{};
    tuzTlsRecordParse({wire.data(), wire.size()}, &record, nullptr);
    for (auto _ : state) {
        uint32_t type;
        size_t size;
        key.Sequence = 0;
        if (!recordOpen(&key, &record, content.data(), content.size() + 1, &type, &size))
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(content.data());
    }
    recordKeyClear(&key);
    state.SetBytesProcessed((int64_t)(state.iterations() * kContent));
}

const EVP_CIPHER *evpCipher(xtlscipher cipher)
{
    return cipher == XTLS_AES_128_GCM_SHA256   ? EVP_aes_128_gcm()
           : cipher == XTLS_AES_256_GCM_SHA384 ? EVP_aes_256_gcm()
                                               : EVP_chacha20_poly1305();
}

// The EVP AEAD with its key set once; each block sets the nonce, the 5-byte
// additional data, the content and the tag, as a record layer would.
void peer(benchmark::State &state, xtlscipher cipher, bool open)
{
    static const std::vector<uint8_t> content(kContent, 0x5A);
    const uint8_t aad[5] = {23, 3, 3, 0x40, 0x11};
    evpAeadLoop(state, evpCipher(cipher), gKey, gIv, aad, sizeof aad, content.data(), kContent, open);
}

#define RECORD_PAIR(label, cipher)                                                                                 \
    BENCHMARK_CAPTURE(oursSeal, label, cipher)->Name("ours/" #label "-seal");                                     \
    BENCHMARK_CAPTURE(peer, label##_seal, cipher, false)->Name("libcrypto/" #label "-seal");                       \
    BENCHMARK_CAPTURE(oursOpen, label, cipher)->Name("ours/" #label "-open");                                     \
    BENCHMARK_CAPTURE(peer, label##_open, cipher, true)->Name("libcrypto/" #label "-open")

RECORD_PAIR(aes_128_gcm, XTLS_AES_128_GCM_SHA256);
RECORD_PAIR(aes_256_gcm, XTLS_AES_256_GCM_SHA384);
RECORD_PAIR(chacha20_poly1305, XTLS_CHACHA20_POLY1305_SHA256);

}  // namespace

int main(int argc, char **argv) { return peerRatioMain(argc, argv, peerRatioPathTitle("16384-byte TLS 1.3 records, ours / libcrypto")); }
