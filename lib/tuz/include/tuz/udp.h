/* UDP objects: one datagram socket owned by one worker of a network engine.
 * Datagrams arrive by push (a Receive event per datagram, on the worker) or
 * by pull (a bounded queue of owned packets that any thread drains); every
 * other outcome is reported through events run serially on the worker.
 * Close, abort and state changes from other threads are coalesced into one
 * request word and one post to the worker. */
#ifndef TUZ_UDP_H
#define TUZ_UDP_H

#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/net.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_UDP
#define TUZ_FEATURE_UDP 1
#endif
#else
#if defined(TUZ_FEATURE_UDP) && !defined(TUZ_FEATURE_NET)
#error "TUZ_FEATURE_UDP requires net"
#endif
#endif

#ifdef TUZ_FEATURE_UDP

TUZ_BEGIN_DECLS

/* Largest payload of one datagram (IPv4 and IPv6 alike). */
#define XNET_UDP_PAYLOAD_MAX 65507
/* Most slices in one owned vector datagram. */
#define XNET_UDP_VECTOR_MAX 64

typedef struct xnetudp xnetudp;
typedef struct xnetudppacket xnetudppacket;

typedef enum xnetudpoverflow {
    XNET_UDP_DROP_NEWEST = 0,
    XNET_UDP_DROP_OLDEST = 1,
    XNET_UDP_DROP_ERROR = 2
} xnetudpoverflow;

typedef enum xnetudptruncation {
    XNET_UDP_TRUNCATE_DELIVER = 0,
    XNET_UDP_TRUNCATE_DROP = 1,
    XNET_UDP_TRUNCATE_ERROR = 2
} xnetudptruncation;

typedef enum xnetudpstate {
    XNET_UDP_OPENING = 0,
    XNET_UDP_OPEN = 1,
    XNET_UDP_CLOSING = 2,
    XNET_UDP_CLOSED = 3
} xnetudpstate;

typedef enum xnetudpflag {
    XNET_UDP_MESSAGE_TRUNCATED = 0x01
} xnetudpflag;

/* Caller record; tuzNetUdpConfigInit writes the defaults. */
typedef struct xnetudpconfig {
    size_t ReceiveSize;           /* 2048; 1 .. 65535 */
    uint32_t ReceiveConcurrency;  /* 1; 1 .. 64 (completion ports) */
    uint32_t ReceiveBatch;        /* 16; 1 .. 1024 (readiness ports) */
    uint32_t ReceiveMeta;         /* 0; xnetdgrammetaflag bits below 0x20 */
    size_t ReceiveQueueLimit;     /* 256 packets */
    size_t ReceiveQueueByteLimit; /* 1 MiB */
    xnetudpoverflow Overflow;     /* DROP_NEWEST */
    xnetudptruncation Truncation; /* DELIVER */
    size_t ErrorSize;             /* 256; 1 .. 65535 */
    size_t ErrorQueueLimit;       /* 64 */
    size_t ErrorQueueByteLimit;   /* 64 KiB */
    xnetudpoverflow ErrorOverflow;
    size_t SendHighWater;         /* 256 KiB; 1 .. SendLimit, >= SendLowWater */
    size_t SendLowWater;          /* 64 KiB */
    size_t SendLimit;             /* 1 MiB; not 0 */
    size_t SendPacketLimit;       /* 1024; not 0 */
    uint32_t SendConcurrency;     /* 1; 1 .. 64 */
    int32_t ReceiveBuffer;        /* -1 keeps the system value */
    int32_t SendBuffer;           /* -1 keeps the system value */
    int32_t HopLimit;             /* -1; -1 .. 255 */
    int32_t TrafficClass;         /* -1; -1 .. 255 */
    xnetpmtumode PathMtu;         /* SYSTEM leaves the socket alone */
    bool ReuseAddress;
    bool ReusePort;
    bool ExclusiveAddress; /* true; not with a reuse flag; no effect on Linux */
    bool Broadcast;
    bool IPv6Only;
    bool ReceiveErrors;
} xnetudpconfig;

/* Push delivery; every field is borrowed for the Receive call. */
typedef struct xnetudpmessage {
    xnetaddr Remote;
    xnetdgrammeta Meta;
    const uint8_t *Data;
    size_t Size;
    uint32_t Flags; /* xnetudpflag */
} xnetudpmessage;

/* A captured datagram error with a prefix of the offending payload. */
typedef struct xnetudperrormessage {
    xnetdgramerror Error;
    const uint8_t *Data;
    size_t Size;
} xnetudperrormessage;

/* Copied at creation; every slot may be empty. All run on the UDP's worker,
 * serially, with the current user data as last argument. */
typedef struct xnetudpevents {
    void (*Open)(xnetudp *udp, ptr data);
    void (*Receive)(xnetudp *udp, const xnetudpmessage *message, ptr data);
    void (*DatagramError)(xnetudp *udp, const xnetudperrormessage *message, ptr data);
    void (*Error)(xnetudp *udp, const xerror *error, ptr data);
    void (*HighWater)(xnetudp *udp, size_t bytes, size_t packets, ptr data);
    void (*LowWater)(xnetudp *udp, size_t bytes, size_t packets, ptr data);
    void (*Drain)(xnetudp *udp, ptr data);
    void (*Close)(xnetudp *udp, xnetresult result, const xerror *error, ptr data);
} xnetudpevents;

/* A snapshot of independent atomic reads; counters survive the close. */
typedef struct xnetudpstats {
    xnetudpstate State;
    uint64_t ReceivedPackets;
    uint64_t ReceivedBytes;
    uint64_t SentPackets;
    uint64_t SentBytes;
    uint64_t Truncated;
    uint64_t TruncatedDropped;
    uint64_t DroppedNewest;
    uint64_t DroppedOldest;
    uint64_t ReceiveErrors;
    uint64_t SendErrors;
    uint64_t SendRejected;
    uint64_t DatagramErrors;
    uint64_t DatagramErrorsDropped;
    uint64_t PathMtuUpdates;
    size_t PathMtu;
    size_t QueuedBytes;
    size_t PeakQueuedBytes;
    size_t QueuedPackets;
    size_t PeakQueuedPackets;
    size_t ReceiveQueued;
    size_t PeakReceiveQueued;
    size_t ReceiveQueuedBytes;
    size_t PeakReceiveQueuedBytes;
    size_t ErrorQueued;
    size_t PeakErrorQueued;
    size_t ErrorQueuedBytes;
    size_t PeakErrorQueuedBytes;
    size_t ReceiveWaiters;
    size_t ErrorWaiters;
    uint32_t ActiveReceives;
    uint32_t ActiveSends;
    uint32_t PeakActiveSends;
    bool Connected;
} xnetudpstats;

void tuzNetUdpConfigInit(xnetudpconfig *config);
bool tuzNetUdpConfigValid(const xnetudpconfig *config);

/* A new UDP holding one caller reference, in state OPENING; NULL with the
 * error. The worker is affinity modulo the engine's worker count. */
xnetudp *tuzNetUdpOpen(xnetengine *engine, const xnetaddr *local, const xnetaddr *peer,
                       uint32_t affinity, const xnetudpconfig *config,
                       const xnetudpevents *events, ptr data);
xnetudp *tuzNetUdpBind(xnetengine *engine, const xnetaddr *local, uint32_t affinity,
                       const xnetudpconfig *config, const xnetudpevents *events, ptr data);
xnetudp *tuzNetUdpConnect(xnetengine *engine, const xnetaddr *peer, uint32_t affinity,
                          const xnetudpconfig *config, const xnetudpevents *events, ptr data);

xnetudp *tuzNetUdpRef(xnetudp *udp);
/* Drops a reference; never closes. */
void tuzNetUdpDestroy(xnetudp *udp);
/* Idempotent: true for any admitted UDP, also once closing or closed. */
bool tuzNetUdpClose(xnetudp *udp);
bool tuzNetUdpAbort(xnetudp *udp);

xnetudpstate tuzNetUdpState(const xnetudp *udp);
bool tuzNetUdpLocal(const xnetudp *udp, xnetaddr *address);
bool tuzNetUdpPeer(const xnetudp *udp, xnetaddr *address);
bool tuzNetUdpConnected(const xnetudp *udp);
uint32_t tuzNetUdpSendControlAvailable(const xnetudp *udp);
xnetworker *tuzNetUdpWorker(const xnetudp *udp);
/* Worker only; the caller must stay on the worker while using it. */
xnetsocket *tuzNetUdpSocket(xnetudp *udp);
/* Worker only and not CLOSED. */
bool tuzNetUdpSetData(xnetudp *udp, ptr data);
ptr tuzNetUdpData(const xnetudp *udp);
/* The terminal error (borrowed) once CLOSED after a failure. */
const xerror *tuzNetUdpError(const xnetudp *udp);
size_t tuzNetUdpPending(const xnetudp *udp);
size_t tuzNetUdpQueued(const xnetudp *udp);
size_t tuzNetUdpQueuedBytes(const xnetudp *udp);
size_t tuzNetUdpQueuedErrors(const xnetudp *udp);
size_t tuzNetUdpQueuedErrorBytes(const xnetudp *udp);
size_t tuzNetUdpPathMtu(const xnetudp *udp);
bool tuzNetUdpStats(const xnetudp *udp, xnetudpstats *stats);

/* Worker only: the native multicast operations of the socket. */
bool tuzNetUdpJoin(xnetudp *udp, const xnetaddr *group, const xnetaddr *iface);
bool tuzNetUdpLeave(xnetudp *udp, const xnetaddr *group, const xnetaddr *iface);
bool tuzNetUdpMulticastLoop(xnetudp *udp, bool enabled);
bool tuzNetUdpMulticastHopLimit(xnetudp *udp, uint32_t hops);
bool tuzNetUdpMulticastInterface(xnetudp *udp, const xnetaddr *iface);

/* Direct pulls (pull mode only, any thread, never blocking); the caller
 * owns the packets returned. An empty queue gives NULL / 0 and no error. */
xnetudppacket *tuzNetUdpReceive(xnetudp *udp);
size_t tuzNetUdpReceiveBatch(xnetudp *udp, xnetudppacket **packets, size_t capacity);

/* Owned packets: immutable, they outlive their UDP and engine. */
xnetudppacket *tuzNetUdpPacketRef(xnetudppacket *packet);
void tuzNetUdpPacketDestroy(xnetudppacket *packet);
const xnetaddr *tuzNetUdpPacketRemote(const xnetudppacket *packet);
const xnetdgrammeta *tuzNetUdpPacketMeta(const xnetudppacket *packet);
const uint8_t *tuzNetUdpPacketData(const xnetudppacket *packet);
size_t tuzNetUdpPacketSize(const xnetudppacket *packet);
bool tuzNetUdpPacketTruncated(const xnetudppacket *packet);
tuzownershipref tuzNetUdpPacketOwnership(const xnetudppacket *packet);
const tuzownershipadapterv1 *tuzNetUdpPacketOwnershipAdapterV1(tuzownershipref ref);

/* Ownership-graph participation. */
tuzownershipref tuzNetUdpOwnership(const xnetudp *udp);
const tuzownershipadapterv1 *tuzNetUdpOwnershipAdapterV1(tuzownershipref ref,
                                                         const tuzownershippreparationv1 **preparation);
const tuzownershipquiescencev1 *tuzNetUdpOwnershipQuiescenceV1Get(void);
const xnetruntimeownershipv1 *tuzNetUdpRuntimeOwnershipV1Get(void);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_UDP */

#endif
