/* The handshake state: Noise_IK_25519_ChaChaPoly_SHA256 with no
 * negotiation, fallback or early data. The initiator knows the responder's
 * static public key in advance (the pin); the responder learns the
 * initiator's static key in message 1 and checks it against its pin and/or
 * trust callback (both must pass when both are given). Both messages carry
 * only protocol parameters. Write and Read work on a private copy of the
 * state, so a forged or corrupt flight (AUTH_FAILED) leaves the handshake
 * live. The object knows nothing of addresses, packets or time; its keys move
 * once into a packet protector. Single owner. */
#ifndef DASKO_NOISE_H
#define DASKO_NOISE_H

#include <dasko/crypto.h>

#ifndef DASKO_FEATURE_SELECT
#ifndef DASKO_FEATURE_RUDP_NOISE
#define DASKO_FEATURE_RUDP_NOISE 1
#endif
#else
#if defined(DASKO_FEATURE_RUDP_NOISE) && (!defined(DASKO_FEATURE_RUDP_CRYPTO) || !defined(DASKO_FEATURE_RUDP_WIRE))
#error "DASKO_FEATURE_RUDP_NOISE requires crypto and wire"
#endif
#endif

#ifdef DASKO_FEATURE_RUDP_NOISE

TUZ_BEGIN_DECLS

#define DASKO_NOISE_KEY_SIZE 32
#define DASKO_NOISE_PROLOGUE_MAX 256
#define DASKO_NOISE_PARAMETERS_MAX 256
#define DASKO_NOISE_MESSAGE_MAX (96 + 256)

typedef enum daskorole {
    DASKO_INITIATOR = 1,
    DASKO_RESPONDER = 2
} daskorole;

/* Decides whether a peer's static public key (32 bytes) is trusted. Bounded,
 * non-blocking and free of side effects: it runs inside Read, before the
 * connection exists, and must not consume one-use grants, re-enter or destroy
 * the Noise object. */
typedef bool (*daskonoisetrustproc)(const uint8_t *peerPublic, void *context);

typedef struct daskonoiseconfig {
    daskorole Role;
    const uint8_t *StaticPrivate; /* 32 bytes, copied */
    const uint8_t *PeerPublic;    /* 32-byte pin: required of the initiator, optional for the responder */
    const uint8_t *Prologue;      /* binding of protocol, session and role, at most 256 bytes */
    size_t PrologueSize;
    daskonoisetrustproc Trust;    /* the responder needs Trust or PeerPublic */
    void *TrustContext;           /* borrowed until destruction */
} daskonoiseconfig;

typedef struct daskonoiseinfo {
    uint32_t MessageIndex; /* messages processed: 0, 1 or 2 */
    bool Complete;         /* keys derived; says nothing of admission or liveness */
    bool PeerVerified;
    bool KeysTaken;
    size_t PeerParameterSize;
    uint8_t PeerPublic[DASKO_NOISE_KEY_SIZE];    /* zero until verified */
    uint8_t HandshakeHash[DASKO_NOISE_KEY_SIZE]; /* zero until complete */
} daskonoiseinfo;

typedef struct daskonoise daskonoise;

/* Bytes one Noise object occupies, allocator overhead excluded. */
size_t tuzRudpNoiseAllocationSize(void);
/* Validates the configuration and builds the initial state with a fresh
 * ephemeral key (freed with tuzRudpNoiseDestroy). */
daskoresult tuzRudpNoiseCreate(const daskonoiseconfig *config, daskonoise **noise);
/* Erases and frees; NULL is ignored. */
void tuzRudpNoiseDestroy(daskonoise *noise);
daskoresult tuzRudpNoiseInfo(const daskonoise *noise, daskonoiseinfo *info);
/* Writes the local flight once: message 1 (80 + n + 16 bytes) on the
 * initiator, message 2 (32 + n + 16) on the responder. */
daskoresult tuzRudpNoiseWrite(daskonoise *noise, const void *parameters, size_t parameterSize, void *output,
                              size_t capacity, size_t *written);
/* Consumes the peer's flight. */
daskoresult tuzRudpNoiseRead(daskonoise *noise, const void *message, size_t messageSize);
/* Copies the authenticated peer parameters once the handshake is complete. */
daskoresult tuzRudpNoisePeerParameters(const daskonoise *noise, void *output, size_t capacity, size_t *written);
/* Moves the transport keys into exactly one protector; DONE the second time. */
daskoresult tuzRudpNoiseCreateCipher(daskonoise *noise, const void *localId, const void *peerId,
                                     uint64_t packetLimit, daskocipher **cipher);

TUZ_END_DECLS

#endif /* DASKO_FEATURE_RUDP_NOISE */

#endif
