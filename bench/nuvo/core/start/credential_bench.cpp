// Sealing and opening a 32 KiB secret (the key file read on every call, as
// each call loads it) against libcrypto's AES-256-GCM sealing 16 KiB with its
// key schedule kept, what `openssl speed -evp aes-256-gcm` measures. A row's
// bytes are the secret's once per seal plus open.
#include "evp_aead.h"
#include "peer_ratio.h"

#include <nuvo/nuvobase.h>

#include <tuz/memory.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

constexpr size_t kSecret = 32768, kPeerRecord = 16384;

struct KeyHome {
    std::string Dir;
    KeyHome()
    {
        char pattern[] = "/tmp/nuvo-credential-bench-XXXXXX";
        Dir = mkdtemp(pattern);
        setenv("XDG_DATA_HOME", Dir.c_str(), 1);
    }
    ~KeyHome() { std::filesystem::remove_all(Dir); }
} g_home;

void BM_Ours(benchmark::State &state)
{
    std::vector<uint8_t> secret(kSecret, 0x5a);
    for (auto _ : state) {
        uint8_t *envelope = nullptr, *plain = nullptr;
        size_t envelopeSize = 0, plainSize = 0;
        if (!nuvoCredentialSeal("bench", secret.data(), secret.size(), &envelope, &envelopeSize) ||
            !nuvoCredentialUnseal("bench", envelope, envelopeSize, &plain, &plainSize)) {
            state.SkipWithError("sealing failed");
            break;
        }
        tuzSecureZero(plain, plainSize);
        tuzFree(plain);
        tuzFree(envelope);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kSecret));
}
BENCHMARK(BM_Ours)->Name("ours/aes-256-gcm");

void BM_Libcrypto(benchmark::State &state)
{
    uint8_t key[32] = {1}, nonce[12] = {2}, aad[13] = {3};
    std::vector<uint8_t> data(kPeerRecord, 0x5a);
    evpAeadLoop(state, EVP_aes_256_gcm(), key, nonce, aad, sizeof aad, data.data(), data.size(), false);
}
BENCHMARK(BM_Libcrypto)->Name("libcrypto/aes-256-gcm");

}  // namespace

int main(int argc, char **argv)
{
    return peerRatioMain(argc, argv, peerRatioPathTitle("credential seal+open / libcrypto AES-256-GCM"));
}
