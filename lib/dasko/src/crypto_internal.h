// The protector's one allocation, and the cryptographic primitives behind a
// table that tests replace to make a primitive fail or to fix random bytes.
#ifndef DASKO_CRYPTO_INTERNAL_H
#define DASKO_CRYPTO_INTERNAL_H

#include <dasko/crypto.h>
#include <tuz/memory.h>

#include <cstddef>
#include <cstdint>

namespace dasko::crypto {

struct Primitives {
    bool (*seal)(const void *key, const void *nonce, const void *aad, size_t aadSize, const void *plaintext,
                 size_t size, void *output, size_t capacity);
    bool (*open)(const void *key, const void *nonce, const void *aad, size_t aadSize, const void *input,
                 size_t inputSize, void *plaintext, size_t capacity);
    bool (*random)(void *data, size_t size);
    bool (*x25519Public)(const void *privateKey, void *publicKey);
    bool (*x25519Shared)(const void *privateKey, const void *peerPublicKey, void *shared);
    bool (*hkdfExtract)(const void *salt, size_t saltSize, const void *ikm, size_t ikmSize, uint8_t *prk);
    bool (*hkdfExpand)(const void *prk, size_t prkSize, const void *info, size_t infoSize, void *output,
                       size_t outputSize);
};

// Erases a scratch region when the scope ends, whatever the path.
struct Wipe {
    void *data;
    size_t size;
    ~Wipe() { tuzSecureZeroRaw(data, size); }
};

// The runtime's primitives unless a test swapped some.
Primitives &primitives();

// The 12-byte nonce: four zero bytes, then the counter little-endian.
void nonceFor(uint64_t counter, uint8_t nonce[12]);
// Noise REKEY: the first 32 bytes of sealing 32 zero bytes under the old key
// with counter 2^64 - 1. `out` may be `key`.
bool rekey(const uint8_t key[DASKO_KEY_SIZE], uint8_t out[DASKO_KEY_SIZE]);

} // namespace dasko::crypto

// Scratch members are zero between calls: Seal and Open erase them on every
// return path (tests read them to see it).
struct daskocipher {
    uint8_t SendKey[DASKO_KEY_SIZE];
    uint8_t ReceiveKey[DASKO_KEY_SIZE];
    uint8_t PreviousKey[DASKO_KEY_SIZE];
    uint8_t LocalId[DASKO_CONNECTION_ID_SIZE];
    uint8_t PeerId[DASKO_CONNECTION_ID_SIZE];
    uint64_t NextPacketNumber;
    uint64_t PacketsInSendEpoch;
    uint64_t PacketLimit;
    uint32_t SendEpoch;
    uint32_t ReceiveEpoch;
    uint32_t PreviousEpoch;
    bool SendKeyPending;
    daskoreplay Replay;
    uint8_t CandidateKey[DASKO_KEY_SIZE]; // scratch
    uint8_t Scratch[DASKO_PACKET_MAX];    // scratch: packet being sealed or plaintext being opened
};

#endif
