// The handshake object, and the cookie, server-ID and hello-hash
// derivations that the stateless responder and both roles share.
#ifndef DASKO_HANDSHAKE_INTERNAL_H
#define DASKO_HANDSHAKE_INTERNAL_H

#include <dasko/handshake.h>

#include <cstddef>
#include <cstdint>

namespace dasko::handshake {

constexpr size_t kId = DASKO_CONNECTION_ID_SIZE;
constexpr size_t kKey = DASKO_NOISE_KEY_SIZE;
constexpr size_t kHash = 32;
constexpr size_t kAddress = 23;
constexpr size_t kPrologue = 148;

// Family, port, zone and address bytes as the MACs see them; false when the
// address may not be used for a cookie.
bool canonicalAddress(const daskoaddress *address, uint8_t out[kAddress]);
// SHA-256 of the HELLO packet with this payload, encoded canonically.
bool helloHash(const uint8_t *scope, const uint8_t *hello, uint8_t out[kHash]);
// The first 16 bytes of SHA-256(label || hello hash || cookie).
bool serverId(const uint8_t *hash, const uint8_t *cookie, uint8_t out[kId]);
// label || scope || HELLO payload || server ID.
void prologue(const uint8_t *scope, const uint8_t *hello, const uint8_t *server, uint8_t out[kPrologue]);

} // namespace dasko::handshake

struct daskohandshake {
    daskorole Role;
    daskohandshakephase Phase;
    daskoresult Failure;
    uint32_t Attempts;
    daskonoise *Noise;   // until the protector exists
    daskocipher *Cipher; // until taken
    bool KeysTaken;
    bool HasPin;
    bool PeerKnown; // peer key and parameters authenticated
    daskonoisetrustproc Trust;
    void *TrustContext;
    daskoparameters Parameters;
    daskoparameters PeerParameters;
    uint64_t DeadlineUs;
    uint64_t NextSendUs;
    uint64_t LastNowUs;
    uint8_t StaticPrivate[dasko::handshake::kKey];
    uint8_t Pin[dasko::handshake::kKey];
    uint8_t PeerPublic[dasko::handshake::kKey];
    uint8_t Scope[dasko::handshake::kId];
    uint8_t ClientId[dasko::handshake::kId];
    uint8_t ServerId[dasko::handshake::kId];
    uint8_t Hello[DASKO_HELLO_SIZE];
    uint8_t Cookie[DASKO_COOKIE_SIZE];
    uint8_t Flight[DASKO_HANDSHAKE_PACKET_MAX];
    size_t FlightSize;
    uint8_t LastInput[DASKO_HANDSHAKE_PACKET_MAX];
    size_t LastInputSize;
};

#endif
