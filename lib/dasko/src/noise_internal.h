// The Noise object's one allocation: the live state and the private copy that
// Write and Read work on (zero between calls), and the message scratch.
#ifndef DASKO_NOISE_INTERNAL_H
#define DASKO_NOISE_INTERNAL_H

#include <dasko/noise.h>

#include <cstddef>
#include <cstdint>

namespace dasko::noise {

constexpr size_t kKey = DASKO_NOISE_KEY_SIZE;

struct State {
    uint32_t index;
    bool peerVerified;
    uint8_t h[kKey], ck[kKey], k[kKey];
    uint64_t n;
    uint8_t s[kKey], sPublic[kKey], e[kKey], ePublic[kKey], rs[kKey], re[kKey];
    uint8_t sendKey[kKey], receiveKey[kKey];
    uint8_t parameters[DASKO_NOISE_PARAMETERS_MAX];
    size_t parameterSize;
};

} // namespace dasko::noise

struct daskonoise {
    daskorole Role;
    bool HasPin;
    bool KeysTaken;
    daskonoisetrustproc Trust;
    void *TrustContext;
    uint8_t Pin[dasko::noise::kKey];
    dasko::noise::State State;
    dasko::noise::State Work;                 // scratch
    uint8_t Message[DASKO_NOISE_MESSAGE_MAX]; // scratch
};

#endif
