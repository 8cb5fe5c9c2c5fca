// Complete connection handshakes per second, both peers in memory: HELLO,
// RETRY, HANDSHAKE, Reply, both proofs, and both protectors taken.
#include <dasko/dasko.h>
#include <tuz/crypto.h>

#include <benchmark/benchmark.h>

namespace {

void connect(benchmark::State &state)
{
    uint8_t initiatorStatic[32] = {1}, responderStatic[32] = {2}, initiatorPublic[32], responderPublic[32];
    tuzX25519Public(initiatorStatic, initiatorPublic);
    tuzX25519Public(responderStatic, responderPublic);
    const uint8_t scope[16] = {9, 9}, cookieKey[32] = {7};
    daskoaddress source{.Family = 4, .Port = 4433, .Zone = 0, .Address = {10, 0, 0, 1}};
    daskohandshakeconfig ic{}, rc{};
    ic.StaticPrivate = initiatorStatic;
    ic.PeerPublic = responderPublic;
    ic.Scope = scope;
    tuzRudpParametersDefault(&ic.Parameters);
    rc = ic;
    rc.StaticPrivate = responderStatic;
    rc.LocalPublic = responderPublic;
    rc.PeerPublic = initiatorPublic;
    uint8_t a[DASKO_HANDSHAKE_PACKET_MAX], b[DASKO_HANDSHAKE_PACKET_MAX];
    size_t na = 0, nb = 0;
    uint64_t due = 0, now = 1000;
    for (auto _ : state) {
        daskohandshake *i = nullptr, *r = nullptr;
        daskocipher *ci = nullptr, *cr = nullptr;
        bool ok = tuzRudpHandshakeCreate(&ic, now, &i) == DASKO_OK &&
                  tuzRudpHandshakeNext(i, now, a, sizeof a, &na, &due) == DASKO_OK &&
                  tuzRudpHandshakeRetry(cookieKey, scope, responderPublic, &source, now, a, na, b, sizeof b, &nb) ==
                      DASKO_OK &&
                  tuzRudpHandshakeInput(i, b, nb, now) == DASKO_OK &&
                  tuzRudpHandshakeNext(i, now, a, sizeof a, &na, &due) == DASKO_OK &&
                  tuzRudpHandshakeAccept(&rc, cookieKey, nullptr, &source, now, a, na, &r) == DASKO_OK &&
                  tuzRudpHandshakeNext(r, now, b, sizeof b, &nb, &due) == DASKO_OK &&
                  tuzRudpHandshakeInput(i, b, nb, now) == DASKO_OK &&
                  tuzRudpHandshakeNext(i, now, a, sizeof a, &na, &due) == DASKO_OK &&
                  tuzRudpHandshakeInput(r, a, na, now) == DASKO_OK &&
                  tuzRudpHandshakeNext(r, now, b, sizeof b, &nb, &due) == DASKO_OK &&
                  tuzRudpHandshakeInput(i, b, nb, now) == DASKO_OK &&
                  tuzRudpHandshakeTakeCipher(i, &ci) == DASKO_OK && tuzRudpHandshakeTakeCipher(r, &cr) == DASKO_OK;
        tuzRudpCipherDestroy(ci);
        tuzRudpCipherDestroy(cr);
        tuzRudpHandshakeDestroy(i);
        tuzRudpHandshakeDestroy(r);
        if (!ok) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
}

BENCHMARK(connect)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
