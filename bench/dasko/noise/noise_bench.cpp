// Full Noise IK handshakes per second, both sides in one process: create
// both states, message 1, message 2, and a protector for each side.
#include <dasko/dasko.h>
#include <tuz/crypto.h>

#include <benchmark/benchmark.h>

namespace {

void handshake(benchmark::State &state)
{
    uint8_t initiatorStatic[32] = {1}, responderStatic[32] = {2}, initiatorPublic[32], responderPublic[32];
    tuzX25519Public(initiatorStatic, initiatorPublic);
    tuzX25519Public(responderStatic, responderPublic);
    const uint8_t prologue[16] = {'b', 'e', 'n', 'c', 'h'}, idI[16] = {3}, idR[16] = {4};
    uint8_t parameters[32] = {}, m1[DASKO_NOISE_MESSAGE_MAX], m2[DASKO_NOISE_MESSAGE_MAX];
    daskonoiseconfig ic = {DASKO_INITIATOR, initiatorStatic, responderPublic, prologue, sizeof prologue, nullptr,
                           nullptr};
    daskonoiseconfig rc = {DASKO_RESPONDER, responderStatic, initiatorPublic, prologue, sizeof prologue, nullptr,
                           nullptr};
    for (auto _ : state) {
        daskonoise *i, *r;
        daskocipher *ci, *cr;
        size_t n1, n2;
        bool ok = tuzRudpNoiseCreate(&ic, &i) == DASKO_OK && tuzRudpNoiseCreate(&rc, &r) == DASKO_OK &&
                  tuzRudpNoiseWrite(i, parameters, sizeof parameters, m1, sizeof m1, &n1) == DASKO_OK &&
                  tuzRudpNoiseRead(r, m1, n1) == DASKO_OK &&
                  tuzRudpNoiseWrite(r, parameters, sizeof parameters, m2, sizeof m2, &n2) == DASKO_OK &&
                  tuzRudpNoiseRead(i, m2, n2) == DASKO_OK &&
                  tuzRudpNoiseCreateCipher(i, idI, idR, 0, &ci) == DASKO_OK &&
                  tuzRudpNoiseCreateCipher(r, idR, idI, 0, &cr) == DASKO_OK;
        if (!ok) {
            state.SkipWithError("handshake failed");
            break;
        }
        tuzRudpCipherDestroy(ci);
        tuzRudpCipherDestroy(cr);
        tuzRudpNoiseDestroy(i);
        tuzRudpNoiseDestroy(r);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(handshake)->Name("noise-ik/handshake")->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
