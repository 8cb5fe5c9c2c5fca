/* The connection handshake: one attempt from the first HELLO to a packet
 * protector whose keys both sides have proven. The responder answers a HELLO
 * with a stateless RETRY carrying an address-validating cookie; the two
 * Noise IK messages travel in HANDSHAKE packets bound to that cookie through
 * the server ID; a final proof is exchanged in the first protected DATA
 * packets (packet number 1 of each direction). Every flight is cached and
 * repeated byte for byte with back-off (250 ms, 500 ms, 1 s, then 2 s; 16
 * sends) under a fixed deadline that input never extends. Forged, misdirected
 * or stale input is AUTH_FAILED or DUPLICATE and changes nothing; only
 * authenticated violations and the deadline fail a handshake. No sockets,
 * timers or callbacks besides the Noise trust check; single owner; buffers
 * must not alias the object. */
#ifndef DASKO_HANDSHAKE_H
#define DASKO_HANDSHAKE_H

#include <dasko/noise.h>

#ifndef DASKO_FEATURE_SELECT
#ifndef DASKO_FEATURE_RUDP_HANDSHAKE
#define DASKO_FEATURE_RUDP_HANDSHAKE 1
#endif
#else
#if defined(DASKO_FEATURE_RUDP_HANDSHAKE) && !defined(DASKO_FEATURE_RUDP_NOISE)
#error "DASKO_FEATURE_RUDP_HANDSHAKE requires noise"
#endif
#endif

#ifdef DASKO_FEATURE_RUDP_HANDSHAKE

TUZ_BEGIN_DECLS

#define DASKO_HELLO_SIZE 96
#define DASKO_HANDSHAKE_PACKET_MAX 312
#define DASKO_HANDSHAKE_DEFAULT_TIMEOUT_US 10000000u
#define DASKO_HANDSHAKE_MIN_TIMEOUT_US 1000000u
#define DASKO_HANDSHAKE_MAX_TIMEOUT_US 60000000u
#define DASKO_HANDSHAKE_SENDS_MAX 16
#define DASKO_COOKIE_SIZE 40
#define DASKO_COOKIE_MAX_AGE_US 30000000u
#define DASKO_CONTEXT_SIZE 32

typedef enum daskohandshakephase {
    DASKO_HANDSHAKE_RETRY = 1,       /* initiator waits for RETRY */
    DASKO_HANDSHAKE_NOISE = 2,       /* initiator waits for the Noise reply */
    DASKO_HANDSHAKE_PROOF = 3,       /* keys derived; waiting for the peer's proof */
    DASKO_HANDSHAKE_ESTABLISHED = 4,
    DASKO_HANDSHAKE_FAILED = 5
} daskohandshakephase;

typedef struct daskohandshakeconfig {
    const uint8_t *StaticPrivate;      /* 32 bytes, copied and erased once keys exist */
    const uint8_t *LocalPublic;        /* responder: the public key of StaticPrivate */
    const uint8_t *PeerPublic;         /* initiator: mandatory pin; responder: optional pin */
    const uint8_t *Scope;              /* nonzero 16-byte listener or rendezvous ID */
    const uint8_t *ApplicationContext; /* 32 bytes; initiator: null is all zero;
                                          responder: null accepts any */
    daskonoisetrustproc Trust;
    void *TrustContext;                /* borrowed until destruction */
    daskoparameters Parameters;        /* local transport parameters */
    uint64_t TimeoutUs;                /* 0 = 10 s, else 1 s..60 s */
} daskohandshakeconfig;

typedef struct daskohandshakeinfo {
    daskorole Role;
    daskohandshakephase Phase;
    daskoresult Failure;
    uint32_t Attempts; /* sends of the current flight */
    uint64_t DeadlineUs;
    uint64_t NextSendUs;
    bool KeysTaken;
    uint8_t LocalId[DASKO_CONNECTION_ID_SIZE];
    uint8_t PeerId[DASKO_CONNECTION_ID_SIZE];
    uint8_t ApplicationContext[DASKO_CONTEXT_SIZE];
    uint8_t PeerPublic[DASKO_NOISE_KEY_SIZE];  /* zero before PROOF */
    daskoparameters PeerParameters;            /* zero before PROOF */
} daskohandshakeinfo;

typedef struct daskohandshake daskohandshake;

/* Issue time (8 bytes, big-endian) || HMAC-SHA256 under the cookie secret. */
daskoresult tuzRudpCookieCreate(const uint8_t *key, const uint8_t *scope, const uint8_t *helloHash,
                                const daskoaddress *address, uint64_t nowUs, uint8_t *cookie, size_t capacity);
/* previousKey may be null; maxAgeUs 0 means 30 s. Authentication is decided
 * before age: AUTH_FAILED, then TIMEOUT for a future or too old issue time. */
daskoresult tuzRudpCookieVerify(const uint8_t *currentKey, const uint8_t *previousKey, const uint8_t *scope,
                                const uint8_t *helloHash, const daskoaddress *address, uint64_t nowUs,
                                uint64_t maxAgeUs, const uint8_t *cookie, size_t cookieSize);

/* The most a handshake owns at once (object, Noise and protector). */
size_t tuzRudpHandshakeAllocationSize(void);
/* Initiator; Next yields the HELLO. */
daskoresult tuzRudpHandshakeCreate(const daskohandshakeconfig *config, uint64_t nowUs, daskohandshake **handshake);
/* Stateless responder step: RETRY for a HELLO, without allocation or
 * public-key arithmetic. */
daskoresult tuzRudpHandshakeRetry(const uint8_t *cookieKey, const uint8_t *scope, const uint8_t *localPublic,
                                  const daskoaddress *source, uint64_t nowUs, const void *hello, size_t helloSize,
                                  void *output, size_t capacity, size_t *written);
/* Responder object from a HANDSHAKE packet; every check comes before any
 * allocation or key agreement. previousCookieKey may be null. */
daskoresult tuzRudpHandshakeAccept(const daskohandshakeconfig *config, const uint8_t *cookieKey,
                                   const uint8_t *previousCookieKey, const daskoaddress *source, uint64_t nowUs,
                                   const void *packet, size_t size, daskohandshake **handshake);
daskoresult tuzRudpHandshakeInput(daskohandshake *handshake, const void *packet, size_t size, uint64_t nowUs);
/* OK with a flight to send, TIMEOUT to wait until *dueUs (or the handshake
 * failed at its deadline), DONE once established and nothing is left. */
daskoresult tuzRudpHandshakeNext(daskohandshake *handshake, uint64_t nowUs, void *output, size_t capacity,
                                 size_t *written, uint64_t *dueUs);
daskoresult tuzRudpHandshakeInfo(const daskohandshake *handshake, daskohandshakeinfo *info);
/* Once, after ESTABLISHED; packet number 1 of each direction is the proof. */
daskoresult tuzRudpHandshakeTakeCipher(daskohandshake *handshake, daskocipher **cipher);
/* Erases and frees; a protector that was taken is left alone. */
void tuzRudpHandshakeDestroy(daskohandshake *handshake);

TUZ_END_DECLS

#endif /* DASKO_FEATURE_RUDP_HANDSHAKE */

#endif
