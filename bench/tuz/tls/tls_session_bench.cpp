// Bulk data through a TLS 1.3 session (AES-128-GCM, 16384-byte records):
// Write sealing straight into the send queue and the transport consuming
// it, and a borrowed feed read, opened into the scratch queue, relinked
// into the plain queue and consumed; against libcrypto's EVP AEAD sealing
// and opening the same 16384-byte blocks in the same run. The ratios
// ours / libcrypto are printed at the end.
#include "evp_aead.h"
#include "peer_ratio.h"
#include <tuz/tls.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "tls/record_protection_internal.h"
#include "tls/session_internal.h"

namespace {

using namespace tuz::tls;

constexpr size_t kContent = 16384;
const uint8_t gKey[16] = {1, 2, 3, 4}, gIv[12] = {9, 8, 7};

struct Bench {
    xtlscontext *context = tuzTlsContextCreate(nullptr);
    xnetbufpool *pool;
    xtlssession *session;

    Bench()
    {
        xnetbufpoolconfig config;
        tuzNetBufPoolConfigInit(&config);
        pool = tuzNetBufPoolCreate(&config);
        session = sessionCreateBase(context, pool, XTLS_SERVER);
        xbytesview key{gKey, sizeof gKey}, iv{gIv, sizeof gIv};
        sessionSetNegotiated(session, XTLS_VERSION_1_3, XTLS_AES_128_GCM_SHA256);
        sessionSetKeys(session, XTLS_VERSION_1_3, XTLS_AES_128_GCM_SHA256, key, iv, key, iv);
        sessionSetState(session, XTLS_STATE_HANDSHAKE);
        sessionSetState(session, XTLS_STATE_READY);
    }
    ~Bench()
    {
        tuzTlsSessionDestroy(session);
        tuzTlsContextRelease(context);
        tuzNetBufPoolDestroy(pool);
    }
};

void oursWrite(benchmark::State &state)
{
    Bench b;
    std::vector<uint8_t> content(kContent, 0x5A);
    for (auto _ : state) {
        size_t written = 0;
        b.session->WriteKey.Sequence = 0; // stay clear of the AES-GCM bound
        if (tuzTlsSessionWrite(b.session, content.data(), kContent, &written) != XTLS_OK || written != kContent)
            state.SkipWithError("write failed");
        tuzTlsSessionSendConsume(b.session, tuzTlsSessionSendSize(b.session));
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kContent));
}

void oursRead(benchmark::State &state)
{
    Bench b;
    RecordKey peer{};
    recordKeyInit(&peer, XTLS_VERSION_1_3, XTLS_AES_128_GCM_SHA256, {gKey, sizeof gKey}, {gIv, sizeof gIv});
    std::vector<uint8_t> content(kContent, 0x5A), wire(recordProtectedSize(&peer, kContent, 0));
    size_t written;
    recordSeal(&peer, XTLS_RECORD_APPLICATION_DATA, {content.data(), kContent}, 0, wire.data(), wire.size(),
               &written);
    recordKeyClear(&peer);
    for (auto _ : state) {
        SessionRecord record;
        b.session->ReadKey.Sequence = 0;
        if (tuzTlsSessionFeedBorrow(b.session, wire.data(), wire.size()) != XTLS_OK ||
            sessionReadRecord(b.session, &record) != XTLS_OK || sessionFinishRecord(b.session, true) != XTLS_OK)
            state.SkipWithError("read failed");
        xnetspan front;
        tuzTlsSessionPlainFront(b.session, &front);
        benchmark::DoNotOptimize(front.Data);
        tuzTlsSessionPlainConsume(b.session, tuzTlsSessionPlainSize(b.session));
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kContent));
}

void peerAead(benchmark::State &state, bool open)
{
    static const std::vector<uint8_t> content(kContent, 0x5A);
    const uint8_t aad[5] = {23, 3, 3, 0x40, 0x11};
    evpAeadLoop(state, EVP_aes_128_gcm(), gKey, gIv, aad, sizeof aad, content.data(), kContent, open);
}

BENCHMARK(oursWrite)->Name("ours/aes_128_gcm-session-write");
BENCHMARK_CAPTURE(peerAead, seal, false)->Name("libcrypto/aes_128_gcm-session-write");
BENCHMARK(oursRead)->Name("ours/aes_128_gcm-session-read");
BENCHMARK_CAPTURE(peerAead, open, true)->Name("libcrypto/aes_128_gcm-session-read");

}  // namespace

int main(int argc, char **argv)
{
    return peerRatioMain(argc, argv, peerRatioPathTitle("16384-byte records through a TLS 1.3 session, ours / libcrypto"));
}
