/* Packet protection: the protector daskocipher seals and opens the DATA and
 * PATH packets of one connection with two directional ChaCha20-Poly1305 keys
 * from an authenticated handshake. It owns the sending packet numbers (from
 * 1, never restarting), the key epochs of both directions, the one-step key
 * update confirmed by the peer's KEY_CONFIRM frame, and the 1024-bit receive
 * replay window. The nonce is four zero bytes and the packet number
 * little-endian; the associated data is the 48-byte header as sent.
 * AUTH_FAILED covers every unauthenticated input; DUPLICATE, TOO_OLD and
 * MALFORMED are reported only for packets whose tag verified. Calls are
 * transactional: a failure changes no state and no output byte, and keys and
 * plaintext are erased before memory is released. Single owner. */
#ifndef DASKO_CRYPTO_H
#define DASKO_CRYPTO_H

#include <dasko/wire.h>

#ifndef DASKO_FEATURE_SELECT
#ifndef DASKO_FEATURE_RUDP_CRYPTO
#define DASKO_FEATURE_RUDP_CRYPTO 1
#endif
#else
#if defined(DASKO_FEATURE_RUDP_CRYPTO) && !defined(DASKO_FEATURE_RUDP_WIRE)
#error "DASKO_FEATURE_RUDP_CRYPTO requires wire"
#endif
#endif

#ifdef DASKO_FEATURE_RUDP_CRYPTO

TUZ_BEGIN_DECLS

#define DASKO_KEY_SIZE 32
#define DASKO_KEY_PACKETS_MAX 16777216u /* packets per send key, 2^24 */
#define DASKO_REPLAY_WORDS 16
#define DASKO_REPLAY_BITS 1024

/* Receive replay window in caller storage: bit k (word k / 64, bit k % 64)
 * stands for packet number Largest - k. */
typedef struct daskoreplay {
    uint64_t Largest;
    uint64_t Bits[DASKO_REPLAY_WORDS];
} daskoreplay;

typedef struct daskocipher daskocipher;

typedef struct daskocipherstate {
    uint32_t SendEpoch;
    uint32_t ReceiveEpoch;
    uint32_t PreviousReceiveEpoch; /* 0 when none */
    uint64_t NextPacketNumber;
    uint64_t PacketsInSendEpoch;
    uint64_t LargestReceivedPacket;
    bool SendKeyPending;
} daskocipherstate;

/* Bytes one protector occupies, allocator overhead excluded. */
size_t tuzRudpCipherAllocationSize(void);
/* Copies the 32-byte keys and 16-byte connection ids into one allocation
 * (freed with tuzRudpCipherDestroy). A limit of 0 selects 2^24; equal keys,
 * a zero id or a limit above 2^24 are ARGUMENT. *cipher is set on success only. */
daskoresult tuzRudpCipherCreate(const void *sendKey, const void *receiveKey, const void *localId, const void *peerId,
                                uint64_t packetLimit, daskocipher **cipher);
/* Erases every key and frees; NULL is ignored. */
void tuzRudpCipherDestroy(daskocipher *cipher);
daskoresult tuzRudpCipherState(const daskocipher *cipher, daskocipherstate *state);
/* Protects one plaintext of frames into output (capacity at least
 * plaintext + 64); written = 48 + plaintext + 16. Small path-only plaintexts
 * go out as PATH from packet number 2 on. LIMIT once the key is used up. */
daskoresult tuzRudpCipherSeal(daskocipher *cipher, const void *frames, size_t frameSize, void *output,
                              size_t capacity, size_t *written);
/* Authenticates, decrypts, validates and commits one packet; output
 * receives the frames (written = payload - 16) and may overlap the packet. */
daskoresult tuzRudpCipherOpen(daskocipher *cipher, const void *packet, size_t packetSize, void *output,
                              size_t capacity, size_t *written);
/* Open's checks and plaintext without committing anything: for packets from
 * an address not yet validated. Success is not admission. */
daskoresult tuzRudpCipherInspect(daskocipher *cipher, const void *packet, size_t packetSize, void *output,
                                 size_t capacity, size_t *written);
/* Starts a send-key update; BACKPRESSURE while one awaits confirmation. */
daskoresult tuzRudpCipherUpdateKey(daskocipher *cipher);
/* Erases the previous receive key once reordering grace has passed. */
daskoresult tuzRudpCipherRetirePrevious(daskocipher *cipher);

daskoresult tuzRudpReplayInit(daskoreplay *window);
/* OK, DUPLICATE or TOO_OLD (more than 1023 below Largest); ARGUMENT for 0. */
daskoresult tuzRudpReplayCheck(const daskoreplay *window, uint64_t packetNumber);
/* Check, then record; only for authenticated packets. */
daskoresult tuzRudpReplayAccept(daskoreplay *window, uint64_t packetNumber);

TUZ_END_DECLS

#endif /* DASKO_FEATURE_RUDP_CRYPTO */

#endif
