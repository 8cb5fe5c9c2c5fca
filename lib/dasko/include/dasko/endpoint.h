/* The endpoint: one UDP socket on one network-engine worker carrying every
 * dasko connection of a process side. It answers HELLOs with stateless
 * RETRYs, admits HANDSHAKEs under rate, count and memory limits, drives
 * outgoing attempts, turns finished handshakes into sessions, polls them on
 * one service timer and reports peer and stream changes through callbacks
 * on that worker. Binding and every mutating call happen on the bound
 * worker; Close, State, Ref and Destroy work from any thread. */
#ifndef DASKO_ENDPOINT_H
#define DASKO_ENDPOINT_H

#include <dasko/handshake.h>
#include <dasko/session.h>
#include <tuz/error.h>
#include <tuz/net.h>

#ifndef DASKO_FEATURE_SELECT
#ifndef DASKO_FEATURE_RUDP_ENDPOINT
#define DASKO_FEATURE_RUDP_ENDPOINT 1
#endif
#else
#if defined(DASKO_FEATURE_RUDP_ENDPOINT) &&                                                                      \
    (!defined(DASKO_FEATURE_RUDP_HANDSHAKE) || !defined(DASKO_FEATURE_RUDP_SESSION))
#error "DASKO_FEATURE_RUDP_ENDPOINT requires handshake and session"
#endif
#endif

#ifdef DASKO_FEATURE_RUDP_ENDPOINT

TUZ_BEGIN_DECLS

#define DASKO_ENDPOINT_PEERS_MAX 256
#define DASKO_ENDPOINT_ADDRESS_BUCKETS 64
#define DASKO_PEER_STREAM_EVENT_BURST 8
#define DASKO_ENDPOINT_DISCOVERIES_MAX 4
#define DASKO_ENDPOINT_PUNCHES_MAX 2
#define DASKO_ENDPOINT_CHECK_CANDIDATES_MAX 8

typedef enum daskoendpointstate {
    DASKO_ENDPOINT_OPENING = 0,
    DASKO_ENDPOINT_OPEN = 1,
    DASKO_ENDPOINT_CLOSING = 2,
    DASKO_ENDPOINT_CLOSED = 3
} daskoendpointstate;

typedef enum daskopeerstate {
    DASKO_PEER_NEGOTIATING = 0,
    DASKO_PEER_CONFIRMED = 1,
    DASKO_PEER_CLOSED = 2
} daskopeerstate;

/* Change bits of the Changed callback: stream 1 and the connection. */
#define DASKO_PEER_READ_READY 1u
#define DASKO_PEER_WRITE_READY 2u
#define DASKO_PEER_WRITE_DONE 4u
#define DASKO_PEER_READ_EOF 8u
#define DASKO_PEER_STREAMS_READY 16u
#define DASKO_PEER_DATAGRAM_READ_READY 32u
#define DASKO_PEER_DATAGRAM_WRITE_READY 64u
#define DASKO_PEER_WRITE_STOPPED 128u
#define DASKO_PEER_READ_DONE 256u
#define DASKO_PEER_SHUTDOWN_REQUESTED 512u
#define DASKO_PEER_PATH_CHANGED 1024u
#define DASKO_PEER_PATH_FAILED 2048u
#define DASKO_PEER_MTU_CHANGED 4096u

typedef struct daskoendpoint daskoendpoint;
typedef struct daskopeer daskopeer;

/* Every slot may be null. All run on the bound worker, borrow their
 * arguments, may close, reference or destroy owned handles and must not
 * block. Close is the endpoint's last callback. */
typedef struct daskoendpointevents {
    void (*Open)(daskoendpoint *endpoint, void *context);
    void (*Confirmed)(daskoendpoint *endpoint, daskopeer *peer, void *context);
    void (*PeerClose)(daskoendpoint *endpoint, daskopeer *peer, daskoresult reason, void *context);
    void (*Close)(daskoendpoint *endpoint, daskoresult reason, const xerror *error, void *context);
    void (*Changed)(daskoendpoint *endpoint, daskopeer *peer, uint32_t bits, void *context);
    void (*StreamChanged)(daskoendpoint *endpoint, daskopeer *peer, const daskostreamevent *event, void *context);
} daskoendpointevents;

/* Copied at Bind; the key buffers are copied too. */
typedef struct daskoendpointconfig {
    const uint8_t *StaticPrivate;      /* 32 bytes, mandatory, not all zero */
    const uint8_t *Scope;              /* 16 bytes or null (random) */
    const uint8_t *PeerPublic;         /* 32-byte listener pin or null */
    const uint8_t *ApplicationContext; /* 32 bytes or null */
    daskonoisetrustproc Trust;
    void *TrustContext;
    daskosessionconfig Session;        /* session defaults, DiscoverMtu on */
    uint64_t HandshakeTimeoutUs;       /* 0 (10 s) or 1 s..60 s */
    size_t MemoryLimit;                /* 16 MiB; at most 1 GiB */
    uint32_t MaxPeers;                 /* 64; 1..256 */
    uint32_t MaxHalfOpen;              /* 16; 1..MaxPeers */
    uint32_t HandshakesPerSecond;      /* 128; 1..65536 */
    uint32_t AddressHandshakesPerSecond; /* 8; 1..HandshakesPerSecond */
    bool Listen;                       /* needs PeerPublic or Trust */
    bool ConnectivityChecks;           /* needs PeerPublic and ApplicationContext */
    uint32_t ConnectivityTimeoutMs;    /* 0 (10000); at most 10000 */
    uint32_t AsyncOperations;          /* 0 (off) or 1..64 */
    size_t AsyncBytes;                 /* 0 without operations */
} daskoendpointconfig;

typedef struct daskoconnectconfig {
    const uint8_t *PeerPublic;         /* 32 bytes, mandatory */
    const uint8_t *Scope;              /* 16 bytes, mandatory */
    const uint8_t *ApplicationContext; /* 32 bytes or null (all zero) */
} daskoconnectconfig;

typedef struct daskoendpointinfo {
    xnetaddr Local;
    uint8_t Public[DASKO_NOISE_KEY_SIZE];
    uint8_t Scope[DASKO_CONNECTION_ID_SIZE];
    uint32_t Peers;
    uint32_t HalfOpen;
    size_t ReservedBytes;
    size_t MemoryLimit;
    uint64_t Received;
    uint64_t Sent;
    uint64_t Invalid;
    uint64_t RateDropped;
    uint64_t AddressDropped;
    uint64_t CapacityDropped;
    uint64_t IoErrors;
    uint32_t Discoveries;
    uint64_t DiscoveryStarted;
    uint64_t DiscoverySucceeded;
    uint64_t DiscoveryFailed;
    uint64_t DiscoveryBackpressure;
    uint32_t Punches;
    uint64_t PunchStarted;
    uint64_t PunchCompleted;
    uint64_t PunchFailed;
    uint64_t PunchBackpressure;
} daskoendpointinfo;

/* What the connectivity checks observed; no keys or challenges. Each list
 * holds distinct addresses in arrival order, at most eight. */
typedef struct daskocheckstate {
    xnetaddr Reply[DASKO_ENDPOINT_CHECK_CANDIDATES_MAX];     /* answered our requests */
    xnetaddr Confirmed[DASKO_ENDPOINT_CHECK_CANDIDATES_MAX]; /* returned our cookie */
    uint32_t Replies;
    uint32_t Confirmations;
    uint32_t Sent;
    uint32_t Rejected;    /* saturates */
    uint64_t DeadlineUs;  /* the lifetime on the endpoint clock (0 at Bind) */
    daskoresult Reason;   /* OK while active */
    bool Active;
} daskocheckstate;

void tuzRudpEndpointConfigInit(daskoendpointconfig *config);
/* On the worker. One owned reference; the Open event follows from the
 * worker's loop. */
daskoresult tuzRudpEndpointBind(xnetworker *worker, const xnetaddr *local, const daskoendpointconfig *config,
                                const daskoendpointevents *events, void *context, daskoendpoint **endpoint);
daskoendpoint *tuzRudpEndpointRef(daskoendpoint *endpoint);
/* Drops a reference; never closes. */
void tuzRudpEndpointDestroy(daskoendpoint *endpoint);
daskoendpointstate tuzRudpEndpointState(const daskoendpoint *endpoint);
/* On the worker, or anywhere once CLOSED (a frozen snapshot). */
daskoresult tuzRudpEndpointInfo(const daskoendpoint *endpoint, daskoendpointinfo *info);
/* Any thread; idempotent. */
daskoresult tuzRudpEndpointClose(daskoendpoint *endpoint);
/* An initiator peer; the output holds a new owned reference. */
daskoresult tuzRudpEndpointConnect(daskoendpoint *endpoint, const xnetaddr *remote, const daskoconnectconfig *config,
                                   daskopeer **peer);

/* Connectivity checks with the pinned peer (ConnectivityChecks set). Check
 * runs once, on the owner, with 1..8 distinct candidates of the socket's
 * family and a time-out of 1..10000 ms; Cancel is owner only and
 * idempotent; Info works on the owner, or anywhere once CLOSED. */
daskoresult tuzRudpEndpointCheck(daskoendpoint *endpoint, const xnetaddr *candidates, size_t count,
                                 uint32_t timeoutMs);
daskoresult tuzRudpEndpointCheckCancel(daskoendpoint *endpoint);
daskoresult tuzRudpEndpointCheckInfo(const daskoendpoint *endpoint, daskocheckstate *state);

/* Peer handles. Ref, Destroy and State work from any thread. */
daskopeer *tuzRudpPeerRef(daskopeer *peer);
void tuzRudpPeerDestroy(daskopeer *peer);
daskopeerstate tuzRudpPeerState(const daskopeer *peer);
daskoresult tuzRudpPeerInfo(const daskopeer *peer, daskohandshakeinfo *info, xnetaddr *address);
/* A closed peer gives its final snapshot, or CLOSED without a session. */
daskoresult tuzRudpPeerSessionState(const daskopeer *peer, daskosessionstate *state);
/* Stream 1, owner only, once CONFIRMED: BACKPRESSURE before, CLOSED after. */
daskoresult tuzRudpPeerWrite(daskopeer *peer, const void *data, size_t size, size_t *written);
daskoresult tuzRudpPeerRead(daskopeer *peer, void *output, size_t capacity, size_t *read);
daskoresult tuzRudpPeerFinish(daskopeer *peer);
daskoresult tuzRudpPeerStop(daskopeer *peer, uint32_t reason);
/* Owner only, once CONFIRMED: the session's stream, message, datagram,
 * shutdown and path calls with the peer's life rules. The session's result
 * is returned unchanged; a single failure leaves the peer open. */
daskoresult tuzRudpPeerStreamOpen(daskopeer *peer, const daskostreamconfig *config, uint32_t *id);
daskoresult tuzRudpPeerStreamState(daskopeer *peer, uint32_t id, daskostreamstate *state);
daskoresult tuzRudpPeerStreamWrite(daskopeer *peer, uint32_t id, const void *data, size_t size, size_t *written);
daskoresult tuzRudpPeerStreamRead(daskopeer *peer, uint32_t id, void *output, size_t capacity, size_t *read);
daskoresult tuzRudpPeerStreamFinish(daskopeer *peer, uint32_t id);
daskoresult tuzRudpPeerStreamReset(daskopeer *peer, uint32_t id, uint32_t reason);
daskoresult tuzRudpPeerStreamStop(daskopeer *peer, uint32_t id, uint32_t reason);
daskoresult tuzRudpPeerStreamRetire(daskopeer *peer, uint32_t id);
daskoresult tuzRudpPeerMessageWrite(daskopeer *peer, uint32_t id, const void *data, size_t size);
daskoresult tuzRudpPeerMessagePeek(daskopeer *peer, uint32_t id, size_t *size);
daskoresult tuzRudpPeerMessageRead(daskopeer *peer, uint32_t id, void *output, size_t capacity, size_t *size);
daskoresult tuzRudpPeerDatagramConfigure(daskopeer *peer, const daskodatagramchannel *channel);
daskoresult tuzRudpPeerDatagramChannelState(daskopeer *peer, uint32_t channel, daskodatagramchannelstate *state);
/* Lifetime in µs from now, 0 for none, at most 10 minutes. */
daskoresult tuzRudpPeerDatagramWrite(daskopeer *peer, uint32_t channel, const void *data, size_t size,
                                     uint64_t lifetimeUs, uint64_t *sequence);
daskoresult tuzRudpPeerDatagramPeek(daskopeer *peer, daskodatagraminfo *info);
daskoresult tuzRudpPeerDatagramRead(daskopeer *peer, void *output, size_t capacity, daskodatagraminfo *info);
daskoresult tuzRudpPeerShutdown(daskopeer *peer, uint32_t timeoutMs);
daskoresult tuzRudpPeerProbePath(daskopeer *peer, const xnetaddr *candidate);
/* Best-effort CLOSE (CANCELLED) to the peer, then a local close: DONE when
 * already closed. */
daskoresult tuzRudpPeerAbort(daskopeer *peer);

TUZ_END_DECLS

#endif /* DASKO_FEATURE_RUDP_ENDPOINT */

#endif
