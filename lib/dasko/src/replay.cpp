// The 1024-bit receive replay window.
#include "crypto_internal.h"

#include <cstring>

namespace {

constexpr uint64_t kBits = DASKO_REPLAY_BITS;

void setBit(daskoreplay &w, uint64_t k) { w.Bits[k / 64] |= uint64_t(1) << (k % 64); }

// Moves every bit `by` positions towards older packet numbers.
void shiftOlder(daskoreplay &w, uint64_t by)
{
    if (by >= kBits) {
        std::memset(w.Bits, 0, sizeof w.Bits);
        return;
    }
    int words = int(by / 64), bits = int(by % 64);
    for (int i = DASKO_REPLAY_WORDS - 1; i >= 0; i--) {
        int from = i - words;
        uint64_t v = from >= 0 ? w.Bits[from] << bits : 0;
        if (bits && from >= 1)
            v |= w.Bits[from - 1] >> (64 - bits);
        w.Bits[i] = v;
    }
}

} // namespace

extern "C" {

daskoresult tuzRudpReplayInit(daskoreplay *window)
{
    if (!window)
        return DASKO_ARGUMENT;
    std::memset(window, 0, sizeof *window);
    return DASKO_OK;
}

daskoresult tuzRudpReplayCheck(const daskoreplay *window, uint64_t packetNumber)
{
    if (!window || packetNumber == 0)
        return DASKO_ARGUMENT;
    if (packetNumber > window->Largest)
        return DASKO_OK;
    uint64_t k = window->Largest - packetNumber;
    if (k >= kBits)
        return DASKO_TOO_OLD;
    return window->Bits[k / 64] >> (k % 64) & 1 ? DASKO_DUPLICATE : DASKO_OK;
}

daskoresult tuzRudpReplayAccept(daskoreplay *window, uint64_t packetNumber)
{
    if (daskoresult r = tuzRudpReplayCheck(window, packetNumber))
        return r;
    if (packetNumber > window->Largest) {
        shiftOlder(*window, packetNumber - window->Largest);
        window->Largest = packetNumber;
    }
    setBit(*window, window->Largest - packetNumber);
    return DASKO_OK;
}

} // extern "C"
