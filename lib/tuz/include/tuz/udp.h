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
#include <tuz/future.h>
#include <tuz/net.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_UDP
#define TUZ_FEATURE_UDP 1
#endif
#else
#if defined(TUZ_FEATURE_UDP) && !defined(TUZ_FEATURE_FUTURE)
#error "TUZ_FEATURE_UDP requires future"
#endif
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
typedef struct xnetudpbatch xnetudpbatch;
typedef struct xnetudperrorpacket xnetudperrorpacket;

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

typedef enum xnetudpwait {
    XNET_UDP_WAIT_OPEN = 0,
    XNET_UDP_WAIT_RECEIVE = 1,
    XNET_UDP_WAIT_ERROR = 2,
    XNET_UDP_WAIT_DRAIN = 3,
    XNET_UDP_WAIT_CLOSE = 4
} xnetudpwait;

typedef enum xnetudpownedkind {
    XNET_UDP_OWNED_BYTES = 1,
    XNET_UDP_OWNED_PACKET = 2,
    XNET_UDP_OWNED_VECTOR = 3
} xnetudpownedkind;

/* A borrowed slice of an owned packet. */
typedef struct xnetudppacketref {
    const xnetudppacket *Packet;
    size_t Offset;
    size_t Size;
} xnetudppacketref;

/* One datagram of referenced payload; the record retains what it sends.
 * Remote and Control may be NULL. */
typedef struct xnetudpownedmessage {
    const xnetaddr *Remote;
    const xnetdgramcontrol *Control;
    xnetudpownedkind Kind;
    union {
        xnetbytesref Bytes;
        xnetudppacketref Packet;
        struct {
            const xnetbytesref *Items;
            size_t Count; /* at most XNET_UDP_VECTOR_MAX */
        } Vector;
    } Payload;
} xnetudpownedmessage;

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

/* Sends (any thread, never blocking): OK accepted, AGAIN over the send
 * budget (nothing taken), CLOSED once a close or abort was requested, ERROR
 * with the current error. A NULL remote means the connected peer. Taken
 * payloads come from tuzMalloc; a referenced or taken payload stays the
 * caller's whenever the result is not OK, and is released once, on the
 * worker, otherwise. A datagram above SendLimit is refused with RANGE. */
xnetresult tuzNetUdpSendTo(xnetudp *udp, const xnetaddr *remote, const void *data, size_t size);
xnetresult tuzNetUdpSend(xnetudp *udp, const void *data, size_t size);
xnetresult tuzNetUdpSendVecTo(xnetudp *udp, const xnetaddr *remote, const xnetspan *spans, size_t count);
xnetresult tuzNetUdpSendVec(xnetudp *udp, const xnetspan *spans, size_t count);
xnetresult tuzNetUdpSendRefTo(xnetudp *udp, const xnetaddr *remote, const void *data, size_t size,
                              xnetreleaseproc release, ptr context);
xnetresult tuzNetUdpSendRef(xnetudp *udp, const void *data, size_t size, xnetreleaseproc release,
                            ptr context);
xnetresult tuzNetUdpSendTakeTo(xnetudp *udp, const xnetaddr *remote, ptr data, size_t size);
xnetresult tuzNetUdpSendTake(xnetudp *udp, ptr data, size_t size);
xnetresult tuzNetUdpSendMsg(xnetudp *udp, const xnetaddr *remote, const xnetdgramcontrol *control,
                            const void *data, size_t size);
xnetresult tuzNetUdpSendMsgRef(xnetudp *udp, const xnetaddr *remote, const xnetdgramcontrol *control,
                               const void *data, size_t size, xnetreleaseproc release, ptr context);
xnetresult tuzNetUdpSendMsgTake(xnetudp *udp, const xnetaddr *remote, const xnetdgramcontrol *control,
                                ptr data, size_t size);
/* Batches accept a prefix: *accepted (required) is its length. */
xnetresult tuzNetUdpSendBatch(xnetudp *udp, const xnetdgramsend *items, size_t count, size_t *accepted);
xnetresult tuzNetUdpSendMsgBytes(xnetudp *udp, const xnetaddr *remote, const xnetdgramcontrol *control,
                                 const xnetbytes *bytes, size_t offset, size_t size);
xnetresult tuzNetUdpSendMsgPacket(xnetudp *udp, const xnetaddr *remote, const xnetdgramcontrol *control,
                                  const xnetudppacket *packet, size_t offset, size_t size);
xnetresult tuzNetUdpSendMsgBytesVec(xnetudp *udp, const xnetaddr *remote, const xnetdgramcontrol *control,
                                    const xnetbytesref *refs, size_t count);
xnetresult tuzNetUdpSendOwnedBatch(xnetudp *udp, const xnetudpownedmessage *items, size_t count,
                                   size_t *accepted);

/* Futures (any thread): readiness waits settle without a value, consuming
 * receives with an owned packet, batch or error entry. NULL with the error. */
xfuture *tuzNetUdpWaitAsync(xnetudp *udp, xnetudpwait wait);
xfuture *tuzNetUdpWritableAsync(xnetudp *udp, size_t size);
xfuture *tuzNetUdpReceiveAsync(xnetudp *udp);
/* capacity 1 .. 256 */
xfuture *tuzNetUdpReceiveBatchAsync(xnetudp *udp, size_t capacity);
xfuture *tuzNetUdpReceiveErrorAsync(xnetudp *udp);

/* Blocking forms, never on the UDP's own worker; timeout in milliseconds,
 * -1 for none; cancel may be NULL. */
bool tuzNetUdpWait(xnetudp *udp, xnetudpwait wait, int64_t timeout, xcancel *cancel);
bool tuzNetUdpWritable(xnetudp *udp, size_t size, int64_t timeout, xcancel *cancel);
xnetudppacket *tuzNetUdpReceiveWait(xnetudp *udp, int64_t timeout, xcancel *cancel);
xnetudpbatch *tuzNetUdpReceiveBatchWait(xnetudp *udp, size_t capacity, int64_t timeout, xcancel *cancel);
xnetudperrorpacket *tuzNetUdpReceiveErrorWait(xnetudp *udp, int64_t timeout, xcancel *cancel);

/* Owned batches of packets; slots are taken at most once. */
size_t tuzNetUdpBatchCount(const xnetudpbatch *batch);
const xnetudppacket *tuzNetUdpBatchPacket(const xnetudpbatch *batch, size_t index);
xnetudppacket *tuzNetUdpBatchTake(xnetudpbatch *batch, size_t index);
xnetudpbatch *tuzNetUdpBatchRef(xnetudpbatch *batch);
void tuzNetUdpBatchDestroy(xnetudpbatch *batch);
tuzownershipref tuzNetUdpBatchOwnership(const xnetudpbatch *batch);
const tuzownershipadapterv1 *tuzNetUdpBatchOwnershipAdapterV1(tuzownershipref ref);

/* Pulled datagram errors. This system never captures them (ReceiveErrors
 * is refused at creation), so the pulls answer STATE. */
xnetudperrorpacket *tuzNetUdpReceiveError(xnetudp *udp);
size_t tuzNetUdpReceiveErrorBatch(xnetudp *udp, xnetudperrorpacket **entries, size_t capacity);
const xnetdgramerror *tuzNetUdpErrorPacketInfo(const xnetudperrorpacket *entry);
const uint8_t *tuzNetUdpErrorPacketData(const xnetudperrorpacket *entry);
size_t tuzNetUdpErrorPacketSize(const xnetudperrorpacket *entry);
xnetudperrorpacket *tuzNetUdpErrorPacketRef(xnetudperrorpacket *entry);
void tuzNetUdpErrorPacketDestroy(xnetudperrorpacket *entry);
tuzownershipref tuzNetUdpErrorPacketOwnership(const xnetudperrorpacket *entry);
const tuzownershipadapterv1 *tuzNetUdpErrorPacketOwnershipAdapterV1(tuzownershipref ref);

/* Ownership descriptors of the futures. */
const xfutureproducerownershipv1 *tuzNetUdpFutureProducerPolicyV1Get(void);
const xcancelwatchownershipv1 *tuzNetUdpFutureCancelPolicyV1Get(void);
const xfuturepayloadownershipv1 *tuzNetUdpFuturePacketPayloadPolicyV1Get(void);
const xfuturepayloadownershipv1 *tuzNetUdpFutureBatchPayloadPolicyV1Get(void);
const xfuturepayloadownershipv1 *tuzNetUdpFutureErrorPayloadPolicyV1Get(void);
const tuzownershipquiescencev1 *tuzNetUdpFutureOwnershipQuiescenceV1Get(void);
const tuzownershipadapterv1 *tuzNetUdpFutureOwnershipAdapterV1(tuzownershipref ref);

/* Ownership-graph participation. */
tuzownershipref tuzNetUdpOwnership(const xnetudp *udp);
const tuzownershipadapterv1 *tuzNetUdpOwnershipAdapterV1(tuzownershipref ref,
                                                         const tuzownershippreparationv1 **preparation);
const tuzownershipquiescencev1 *tuzNetUdpOwnershipQuiescenceV1Get(void);
const xnetruntimeownershipv1 *tuzNetUdpRuntimeOwnershipV1Get(void);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_UDP */

#endif
