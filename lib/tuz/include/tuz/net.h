/* Networking vocabulary: endpoint addresses with their strict parsers,
 * canonical text and native socket forms; immutable shared address lists;
 * the control outcomes, borrowed spans and stable error codes of the
 * "tuz.net" domain; and the byte transport of every network layer: buffer
 * chains of pooled, referenced or file-range blocks, the per-thread block
 * pools and immutable reference-counted byte blocks; native sockets and the
 * event ports every network object of the runtime waits on; and the engine
 * whose workers run every network object's callbacks, posts and timers. */
#ifndef TUZ_NET_H
#define TUZ_NET_H

#include <tuz/core.h>
#include <tuz/future.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_NET
#define TUZ_FEATURE_NET 1
#endif
#else
#if defined(TUZ_FEATURE_NET) && !defined(TUZ_FEATURE_FUTURE)
#error "TUZ_FEATURE_NET requires future"
#endif
#endif

#ifdef TUZ_FEATURE_NET

TUZ_BEGIN_DECLS

/* ---- Addresses ---------------------------------------------------------- */

typedef enum xnetfamily {
    XNET_FAMILY_UNSPEC = 0,
    XNET_FAMILY_IPV4 = 4,
    XNET_FAMILY_IPV6 = 6
} xnetfamily;

/* A plain endpoint value: IPv4 uses the first 4 address bytes (the rest stay
 * zero); Port is in host order, Address in network order; Scope is the IPv6
 * interface index (0 for IPv4 and unscoped IPv6). */
typedef struct xnetaddr {
    uint16_t Family;
    uint16_t Port;
    uint32_t Scope;
    uint8_t Address[16];
} xnetaddr;

/* Control outcomes of I/O; only ERROR comes with a current error. */
typedef enum xnetresult {
    XNET_RESULT_ERROR = -1,
    XNET_RESULT_OK = 0,
    XNET_RESULT_AGAIN = 1,
    XNET_RESULT_CLOSED = 2,
    XNET_RESULT_TRUNCATED = 3,
    XNET_RESULT_TIMEOUT = 4,
    XNET_RESULT_CANCELLED = 5
} xnetresult;

/* Borrowed memory, never owned. */
typedef struct xnetspan {
    const uint8_t *Data;
    size_t Size;
} xnetspan;

typedef struct xnetwspan {
    uint8_t *Data;
    size_t Size;
} xnetwspan;

/* Outcome of the non-waiting retire operations: only READY consumes the
 * creator's ownership; BUSY sets no error. */
typedef enum xnetretireresult {
    XNET_RETIRE_ERROR = -1,
    XNET_RETIRE_BUSY = 0,
    XNET_RETIRE_READY = 1
} xnetretireresult;

/* Codes of the "tuz.net" error domain. */
typedef enum xneterror {
    XNET_ERROR_NONE = 0,
    XNET_ERROR_FORMAT,
    XNET_ERROR_FAMILY,
    XNET_ERROR_PORT,
    XNET_ERROR_SCOPE,
    XNET_ERROR_BUFFER,
    XNET_ERROR_NATIVE,
    XNET_ERROR_SYSTEM,
    XNET_ERROR_INTERFACE_QUERY,
    XNET_ERROR_INTERFACE_NAME,
    XNET_ERROR_INTERFACE_INDEX,
    XNET_ERROR_INTERFACE_ADDRESS,
    XNET_ERROR_INTERFACE_HARDWARE,
    XNET_ERROR_HOST_NAME,
    XNET_ERROR_DNS_RESOLVE,
    XNET_ERROR_DNS_REVERSE,
    XNET_ERROR_DNS_RESULT,
    XNET_ERROR_RESOLVER_CREATE,
    XNET_ERROR_RESOLVER_SUBMIT,
    XNET_ERROR_RESOLVER_CLOSED,
    XNET_ERROR_RESOLVER_QUERY,
    XNET_ERROR_BUFFER_STATE,
    XNET_ERROR_POOL_BUSY,
    XNET_ERROR_FRAME_CONFIG,
    XNET_ERROR_FRAME_STATE,
    XNET_ERROR_FRAME_LIMIT,
    XNET_ERROR_FRAME_LENGTH,
    XNET_ERROR_SOCKET_OPEN,
    XNET_ERROR_SOCKET_CLOSE,
    XNET_ERROR_SOCKET_OPTION,
    XNET_ERROR_SOCKET_BIND,
    XNET_ERROR_SOCKET_LISTEN,
    XNET_ERROR_SOCKET_ACCEPT,
    XNET_ERROR_SOCKET_CONNECT,
    XNET_ERROR_SOCKET_SHUTDOWN,
    XNET_ERROR_SOCKET_READ,
    XNET_ERROR_SOCKET_WRITE,
    XNET_ERROR_SOCKET_DGRAM_ERROR,
    XNET_ERROR_PORT_CREATE,
    XNET_ERROR_PORT_CLOSE,
    XNET_ERROR_PORT_WATCH,
    XNET_ERROR_PORT_WAIT,
    XNET_ERROR_PORT_POST,
    XNET_ERROR_PORT_SUBMIT,
    XNET_ERROR_PORT_CANCEL,
    XNET_ERROR_ENGINE_CREATE,
    XNET_ERROR_ENGINE_START,
    XNET_ERROR_ENGINE_STOP,
    XNET_ERROR_ENGINE_POST,
    XNET_ERROR_ENGINE_TIMER,
    XNET_ERROR_STREAM_CONFIG,
    XNET_ERROR_STREAM_CREATE,
    XNET_ERROR_STREAM_CONNECT,
    XNET_ERROR_STREAM_READ,
    XNET_ERROR_STREAM_WRITE,
    XNET_ERROR_STREAM_CLOSE,
    XNET_ERROR_DIAL_CONFIG,
    XNET_ERROR_DIAL_CREATE,
    XNET_ERROR_DIAL_RESOLVE,
    XNET_ERROR_DIAL_CONNECT,
    XNET_ERROR_LISTENER_CREATE,
    XNET_ERROR_LISTENER_ACCEPT,
    XNET_ERROR_LISTENER_CLOSE,
    XNET_ERROR_SERVER_CONFIG,
    XNET_ERROR_SERVER_START,
    XNET_ERROR_SERVER_ACCEPT,
    XNET_ERROR_UDP_CONFIG,
    XNET_ERROR_UDP_CREATE,
    XNET_ERROR_UDP_RECEIVE,
    XNET_ERROR_UDP_RECEIVE_QUEUE,
    XNET_ERROR_UDP_SEND,
    XNET_ERROR_UDP_CLOSE,
    XNET_ERROR_PROXY_CONFIG,
    XNET_ERROR_PROXY_CREATE,
    XNET_ERROR_PROXY_PROTOCOL,
    XNET_ERROR_PROXY_AUTH,
    XNET_ERROR_PROXY_CONNECT,
    XNET_ERROR_PROXY_LIMIT,
    XNET_ERROR_PROXY_UNSUPPORTED
} xneterror;

/* Longest canonical endpoint text with its NUL: "[" IPv6 "%" scope "]:" port. */
#define XNET_ADDRESS_TEXT_MAX 64

bool tuzNetAddrAny(xnetaddr *address, uint16_t family, uint16_t port);
bool tuzNetAddrLoopback(xnetaddr *address, uint16_t family, uint16_t port);
/* Strict numeric IPv4 or IPv6 text; an IPv6 scope may name an interface. */
bool tuzNetAddrParse(xnetaddr *address, cstr text, uint16_t port);
/* "a.b.c.d:port", "[IPv6]", "[IPv6]:port", or a bare address with the
 * default port. */
bool tuzNetAddrParseEndpoint(xnetaddr *address, cstr text, uint16_t defaultPort);
/* Canonical text (RFC 5952 for IPv6); return the length needed without the
 * NUL, TUZ_NPOS on failure. A NULL buffer with capacity 0 only measures; a
 * short buffer receives a truncated, terminated text and a RANGE error. */
size_t tuzNetAddrText(const xnetaddr *address, char *buffer, size_t capacity);
size_t tuzNetAddrEndpointText(const xnetaddr *address, char *buffer, size_t capacity);
/* The same texts in new blocks freed with tuzFree. */
str tuzNetAddrString(const xnetaddr *address);
str tuzNetAddrEndpointString(const xnetaddr *address);
bool tuzNetAddrEqual(const xnetaddr *left, const xnetaddr *right);
bool tuzNetAddrSameIP(const xnetaddr *left, const xnetaddr *right);
/* -1, 0, 1: by family, address bytes, IPv6 scope, then port. */
int tuzNetAddrCompare(const xnetaddr *left, const xnetaddr *right);
bool tuzNetAddrIsUnspecified(const xnetaddr *address);
bool tuzNetAddrIsLoopback(const xnetaddr *address);
bool tuzNetAddrIsMulticast(const xnetaddr *address);
bool tuzNetAddrIsLinkLocal(const xnetaddr *address);
bool tuzNetAddrIsPrivate(const xnetaddr *address);
bool tuzNetAddrIsMapped(const xnetaddr *address);
bool tuzNetAddrUnmap(const xnetaddr *address, xnetaddr *result);
/* The platform's socket address (sockaddr_in, sockaddr_in6 with the scope as
 * sin6_scope_id). *size holds the capacity on entry and always receives the
 * size needed; a NULL native only reports it. */
bool tuzNetAddrToNative(const xnetaddr *address, void *native, size_t *size);
bool tuzNetAddrFromNative(xnetaddr *address, const void *native, size_t size);

/* ---- Address lists ------------------------------------------------------- */

/* Immutable, shared, de-duplicated in first-seen order, never empty. */
typedef struct xnetaddrlist xnetaddrlist;

xnetaddrlist *tuzNetAddrListCreate(const xnetaddr *addresses, size_t count);
xnetaddrlist *tuzNetAddrListWithPort(xnetaddrlist *list, uint16_t port);
xnetaddrlist *tuzNetAddrListRef(xnetaddrlist *list);
void tuzNetAddrListDestroy(xnetaddrlist *list);
size_t tuzNetAddrListCount(const xnetaddrlist *list);
/* Borrowed entry, valid while a reference is held. */
const xnetaddr *tuzNetAddrListGet(const xnetaddrlist *list, size_t index);
tuzownershipref tuzNetAddrListOwnership(const xnetaddrlist *list);
const tuzownershipadapterv1 *tuzNetAddrListOwnershipAdapterV1(tuzownershipref ref);

/* ---- Name lookup and the resolver pool ------------------------------------ */

/* Blocking lookups on the calling thread, family 0 (either), 4 or 6. Numeric
 * hosts ("[::1]" too) are answered without a system call; other names go to
 * the system resolver, whose answers keep the system's order with
 * duplicates removed. The resolver never speaks DNS itself. */
xnetaddrlist *tuzNetLookup(cstr host, xnetfamily family);
xnetaddrlist *tuzNetResolve(cstr host, uint16_t port, xnetfamily family);
bool tuzNetResolveOne(xnetaddr *address, cstr host, uint16_t port, xnetfamily family);
/* The name of a numeric address (name required), freed with tuzFree. */
str tuzNetReverse(const xnetaddr *address);

/* A pool of threads running lookups for asynchronous callers: identical
 * requests share one query, answers and failures are cached for a time, and
 * every request's callback runs once on a resolver thread, never inside the
 * submitting call. A lookup blocked in the system resolver cannot be
 * interrupted: Destroy waits for it, TryDestroy answers BUSY meanwhile, and
 * cancelling a request never waits for its lookup. */
typedef struct xnetresolver xnetresolver;
typedef struct xnetresolveop xnetresolveop;

/* Returns an immutable list of port-0 addresses of the asked family (any
 * when 0), never empty; NULL with a current error on failure. */
typedef xnetaddrlist *(*xnetresolverlookup)(cstr host, xnetfamily family, ptr data);

/* Every limit is a hard bound. TTLs in ms: 0 caches nothing, -1 never
 * expires. */
typedef struct xnetresolverconfig {
    uint32_t Workers;         /* 2; 1..32 threads */
    size_t RequestLimit;      /* 8192 submitted and not yet delivered */
    size_t QueryLimit;        /* 4096 distinct queries queued or running */
    size_t CacheEntries;      /* 256; 0 disables the cache */
    int64_t SuccessTTL;       /* 60000 */
    int64_t FailureTTL;       /* 5000 */
    size_t HostLimit;         /* 1024 bytes */
    size_t ThreadStack;       /* 0: the platform's default */
    xnetresolverlookup Lookup; /* NULL: the system lookup */
    ptr LookupData;
} xnetresolverconfig;

typedef enum xnetresolveopstate {
    XNET_RESOLVE_PENDING = 0,
    XNET_RESOLVE_RUNNING = 1,
    XNET_RESOLVE_RESOLVED = 2,
    XNET_RESOLVE_FAILED = 3,
    XNET_RESOLVE_CANCELLED = 4
} xnetresolveopstate;

typedef struct xnetresolverstats {
    uint32_t Workers;
    uint64_t Submitted;
    uint64_t Rejected;
    uint64_t CacheHits;
    uint64_t CacheMisses;
    uint64_t Coalesced;
    uint64_t QueriesStarted;
    uint64_t Resolved;
    uint64_t Failed;
    uint64_t Cancelled;
    size_t Outstanding;
    size_t ActiveQueries;
    size_t QueuedQueries;
    size_t RunningQueries;
    size_t ReadyCallbacks;
    size_t CachedResults;
} xnetresolverstats;

/* Runs once on a resolver thread; the request is borrowed for the call. */
typedef void (*xnetresolveproc)(xnetresolveop *request, ptr data);

/* Owned callback context: Drop(data) runs once after Done (also when Done
 * was suppressed). */
typedef struct xnetresolveownershipv1 {
    size_t size; /* 32 */
    xnetresolveproc Done;
    void (*Drop)(ptr data);
    const tuzownershipops *Ops;
} xnetresolveownershipv1;

/* Owned lookup context, dropped once when the resolver is retired. */
typedef struct xnetresolverlookupownershipv1 {
    size_t size; /* 32 */
    xnetresolverlookup Lookup;
    void (*Drop)(ptr data);
    const tuzownershipops *Ops;
} xnetresolverlookupownershipv1;

void tuzNetResolverConfigInit(xnetresolverconfig *config);
xnetresolver *tuzNetResolverCreate(const xnetresolverconfig *config);
xnetresolver *tuzNetResolverCreateOwnedV1(const xnetresolverconfig *config, ptr data,
                                          const xnetresolverlookupownershipv1 *policy);
/* A new request with one reference for the caller. */
xnetresolveop *tuzNetResolverResolve(xnetresolver *resolver, cstr host, xnetfamily family,
                                     xnetresolveproc done, ptr data);
/* Success consumes the one data reference; failure consumes none. */
xnetresolveop *tuzNetResolverResolveOwnedV1(xnetresolver *resolver, cstr host, xnetfamily family,
                                            ptr data, const xnetresolveownershipv1 *policy);
/* Resolves with the address list (owned by the future). */
xfuture *tuzNetResolveAsync(xnetresolver *resolver, cstr host, xnetfamily family);
/* Empties the cache; queued and running queries are untouched. */
bool tuzNetResolverClear(xnetresolver *resolver);
bool tuzNetResolverStats(const xnetresolver *resolver, xnetresolverstats *stats);
/* Never from a resolver callback; waits for lookups in progress. */
bool tuzNetResolverDestroy(xnetresolver *resolver);
xnetretireresult tuzNetResolverTryDestroy(xnetresolver *resolver);

xnetresolveop *tuzNetResolveOpRef(xnetresolveop *request);
void tuzNetResolveOpDestroy(xnetresolveop *request);
/* True when the request was still waiting: its callback runs with CANCELLED. */
bool tuzNetResolveOpCancel(xnetresolveop *request);
xnetresolveopstate tuzNetResolveOpState(const xnetresolveop *request);
/* RESOLVED: a new list reference; otherwise NULL with an error. */
xnetaddrlist *tuzNetResolveOpResult(const xnetresolveop *request);
const xerror *tuzNetResolveOpError(const xnetresolveop *request);

/* The ownership checker's view of the resolver, its requests and futures. */
tuzownershipref tuzNetResolverOwnership(const xnetresolver *resolver);
const tuzownershipadapterv1 *tuzNetResolverOwnershipAdapterV1(
    tuzownershipref ref, const xnetresolverlookupownershipv1 *const *policies, size_t count,
    const tuzownershippreparationv1 **preparation);
const tuzownershipquiescencev1 *tuzNetResolverOwnershipQuiescenceV1Get(void);
tuzownershipref tuzNetResolveOpOwnership(const xnetresolveop *request);
const tuzownershipadapterv1 *tuzNetResolveOpOwnershipAdapterV1(
    tuzownershipref ref, const xnetresolveownershipv1 *const *policies, size_t count);
const tuzownershipquiescencev1 *tuzNetResolveOpOwnershipQuiescenceV1Get(void);
const xfutureproducerownershipv1 *tuzNetResolverFutureProducerPolicyV1Get(void);
const xcancelwatchownershipv1 *tuzNetResolverFutureCancelPolicyV1Get(void);
const xnetresolveownershipv1 *tuzNetResolverFutureRequestPolicyV1Get(void);
const xfuturepayloadownershipv1 *tuzNetResolverFuturePayloadPolicyV1Get(void);
const tuzownershipadapterv1 *tuzNetResolverFutureOwnershipAdapterV1(
    tuzownershipref ref, const tuzownershippreparationv1 **preparation);
const tuzownershipquiescencev1 *tuzNetResolverFutureOwnershipQuiescenceV1Get(void);

/* ---- Buffer chains, block pools, byte blocks ------------------------------ */

#define XNET_BUFFER_CLASS_COUNT 4

typedef struct xnetbufpoolconfig {
    size_t BlockSize[XNET_BUFFER_CLASS_COUNT];  /* payload bytes per class, increasing */
    size_t CacheLimit[XNET_BUFFER_CLASS_COUNT]; /* cached free blocks per class; 0 never */
    size_t MaxCacheBytes;                       /* bytes of all cached free blocks */
} xnetbufpoolconfig;

typedef struct xnetbufpoolinfo {
    size_t LiveBlocks;
    size_t LiveBytes;
    size_t PeakBlocks;
    size_t PeakBytes;
    size_t CachedBlocks;
    size_t CachedBytes;
    uint64_t AllocCount;   /* new heap blocks: class, dynamic and reference headers */
    uint64_t ReuseCount;   /* blocks taken from the cache */
    uint64_t DynamicCount; /* blocks larger than the largest class */
    uint64_t RefCount;     /* external-reference headers */
} xnetbufpoolinfo;

typedef struct xnetbufpool xnetbufpool;
typedef struct xnetblock xnetblock;

/* Caller storage; the fields are readable and never written by callers. */
typedef struct xnetbuf {
    xnetblock *Head;
    xnetblock *Tail;
    xnetblock *Reserved; /* block of the open write reservation, or NULL */
    xnetbufpool *Pool;   /* NULL: blocks straight from the heap */
    size_t Size;         /* visible bytes */
    size_t Blocks;       /* linked blocks */
    bool ReservedNew;    /* the reserved block is not linked yet */
    /* Moves whenever bytes leave or enter at the front (consume, prepend,
     * pullup, clear, move): an incremental reader tells an input that only
     * grew at its tail from one that was rewritten. */
    uint64_t Epoch;
    /* Where an incremental reader of the chain (the HTTP/1 head readers)
     * stopped, so bytes that arrive in pieces are looked at once: its own
     * words, meaningful only while ScanEpoch equals Epoch. */
    uint64_t ScanEpoch;
    uint64_t ScanTag;
    size_t Scan[6];
} xnetbuf;

/* Runs once when the last byte of an external span leaves its chain. */
typedef void (*xnetreleaseproc)(ptr context, ptr data, size_t size);

typedef struct xnetref {
    const void *Data;
    size_t Size;
    xnetreleaseproc Release;
    ptr Context;
} xnetref;

/* Immutable reference-counted bytes, shareable across threads. */
typedef struct xnetbytes xnetbytes;

/* A borrowed slice of a byte block. */
typedef struct xnetbytesref {
    const xnetbytes *Bytes;
    size_t Offset;
    size_t Size;
} xnetbytesref;

void tuzNetBufPoolConfigInit(xnetbufpoolconfig *config);
xnetbufpool *tuzNetBufPoolCreate(const xnetbufpoolconfig *config);
bool tuzNetBufPoolDestroy(xnetbufpool *pool);
size_t tuzNetBufPoolTrim(xnetbufpool *pool, size_t retainBytes);
void tuzNetBufPoolGet(const xnetbufpool *pool, xnetbufpoolinfo *info);
tuzownershipref tuzNetBufPoolOwnership(const xnetbufpool *pool);
/* The pool's adapter (and, when asked, its preparation step) for a pool
 * reference whose count reads as valid; NULL otherwise. */
const tuzownershipadapterv1 *tuzNetBufPoolOwnershipAdapterV1(
    tuzownershipref ref, const tuzownershippreparationv1 **preparation);
const tuzownershipquiescencev1 *tuzNetBufPoolOwnershipQuiescenceV1Get(void);

bool tuzNetBufInit(xnetbuf *chain, xnetbufpool *pool);
void tuzNetBufClear(xnetbuf *chain);
size_t tuzNetBufSize(const xnetbuf *chain);
bool tuzNetBufEmpty(const xnetbuf *chain);
size_t tuzNetBufSpanCount(const xnetbuf *chain);
size_t tuzNetBufSpans(const xnetbuf *chain, xnetspan *spans, size_t capacity);
bool tuzNetBufFront(const xnetbuf *chain, xnetspan *span);
bool tuzNetBufAppend(xnetbuf *chain, const void *data, size_t size);
bool tuzNetBufPrepend(xnetbuf *chain, const void *data, size_t size);
bool tuzNetBufAppendBorrow(xnetbuf *chain, const void *data, size_t size);
/* Takes a tuzMalloc block on success; on failure the caller keeps it. */
bool tuzNetBufAppendTake(xnetbuf *chain, ptr data, size_t size);
bool tuzNetBufAppendRef(xnetbuf *chain, const void *data, size_t size, xnetreleaseproc release,
                        ptr context);
bool tuzNetBufAppendBytes(xnetbuf *chain, const xnetbytes *bytes, size_t offset, size_t size);
bool tuzNetBufReserve(xnetbuf *chain, size_t minimum, xnetwspan *span);
bool tuzNetBufCommit(xnetbuf *chain, size_t count);
bool tuzNetBufCancel(xnetbuf *chain);
/* Both take the committed bytes in front of the source's (or the chain's)
 * open write reservation and leave the reservation where it is; a target
 * with an open reservation refuses the move. */
bool tuzNetBufMove(xnetbuf *target, xnetbuf *source);
bool tuzNetBufPullup(xnetbuf *chain, size_t count, xnetspan *span);
size_t tuzNetBufPeek(const xnetbuf *chain, size_t offset, void *output, size_t size);
size_t tuzNetBufRead(xnetbuf *chain, void *output, size_t size);
size_t tuzNetBufFind(const xnetbuf *chain, uint8_t byte, size_t offset);
size_t tuzNetBufConsume(xnetbuf *chain, size_t size);
bool tuzNetBufOwnershipTrace(const xnetbuf *chain, tuzownershipvisitor visitor, ptr context);

xnetbytes *tuzNetBytesCopy(const void *data, size_t size);
xnetbytes *tuzNetBytesRef(xnetbytes *bytes);
void tuzNetBytesDestroy(xnetbytes *bytes);
xbytesview tuzNetBytesView(const xnetbytes *bytes);
tuzownershipref tuzNetBytesOwnership(const xnetbytes *bytes);
const tuzownershipadapterv1 *tuzNetBytesOwnershipAdapterV1(tuzownershipref ref);

/* ---- Native sockets ------------------------------------------------------ */

/* One socket descriptor with a fixed family and type. The caller serialises
 * all use of one socket; a socket with port operations in flight is closed
 * on that port's owner thread (the operations then end CANCELLED). */
typedef struct xnetsocket xnetsocket;

typedef enum xnetsockettype {
    XNET_SOCKET_STREAM = 1,
    XNET_SOCKET_DGRAM = 2
} xnetsockettype;

typedef enum xnetsocketflag {
    XNET_SOCKET_NONBLOCK = 0x01
} xnetsocketflag;

typedef enum xnetshutdown {
    XNET_SHUTDOWN_READ = 1,
    XNET_SHUTDOWN_WRITE = 2,
    XNET_SHUTDOWN_BOTH = 3
} xnetshutdown;

typedef enum xnetoption {
    XNET_OPTION_NONBLOCK = 1,
    XNET_OPTION_REUSE_ADDRESS = 2,
    XNET_OPTION_REUSE_PORT = 3,
    XNET_OPTION_EXCLUSIVE_ADDRESS = 4,
    XNET_OPTION_NO_DELAY = 5,
    XNET_OPTION_KEEP_ALIVE = 6,
    XNET_OPTION_BROADCAST = 7,
    XNET_OPTION_IPV6_ONLY = 8,
    XNET_OPTION_RECEIVE_BUFFER = 9,
    XNET_OPTION_SEND_BUFFER = 10,
    XNET_OPTION_LINGER = 11,
    XNET_OPTION_HOP_LIMIT = 12,
    XNET_OPTION_TRAFFIC_CLASS = 13,
    XNET_OPTION_PATH_MTU_MODE = 14,
    XNET_OPTION_PATH_MTU = 15,
    XNET_OPTION_DGRAM_ERRORS = 16,
    XNET_OPTION_ERROR = 17
} xnetoption;

typedef enum xnetpmtumode {
    XNET_PMTU_SYSTEM = 0,
    XNET_PMTU_DISCOVER = 1,
    XNET_PMTU_FRAGMENT = 2,
    XNET_PMTU_PROBE = 3
} xnetpmtumode;

#define XNET_DGRAM_BATCH_MAX 64

typedef enum xnetdgrammetaflag {
    XNET_DGRAM_META_DESTINATION = 0x0001,
    XNET_DGRAM_META_INTERFACE = 0x0002,
    XNET_DGRAM_META_HOP_LIMIT = 0x0004,
    XNET_DGRAM_META_TRAFFIC_CLASS = 0x0008,
    XNET_DGRAM_META_SEGMENT_SIZE = 0x0010,
    XNET_DGRAM_META_TRUNCATED = 0x40000000 /* control data cut; parsed fields kept */
} xnetdgrammetaflag;

/* Per-datagram receive metadata; a field is valid when its flag is set. */
typedef struct xnetdgrammeta {
    uint32_t Flags;
    xnetaddr Destination; /* port always 0 */
    uint32_t Interface;
    int32_t HopLimit;
    int32_t TrafficClass;
    uint32_t SegmentSize; /* coalesced segment size */
} xnetdgrammeta;

typedef enum xnetdgramcontrolflag {
    XNET_DGRAM_CONTROL_SOURCE = 0x0001,
    XNET_DGRAM_CONTROL_INTERFACE = 0x0002,
    XNET_DGRAM_CONTROL_HOP_LIMIT = 0x0004,
    XNET_DGRAM_CONTROL_TRAFFIC_CLASS = 0x0008,
    XNET_DGRAM_CONTROL_SEGMENT_SIZE = 0x0010
} xnetdgramcontrolflag;

/* Per-datagram send control, selected by Flags. */
typedef struct xnetdgramcontrol {
    uint32_t Flags;
    xnetaddr Source; /* port must be 0 */
    uint32_t Interface;
    uint32_t HopLimit;
    uint32_t TrafficClass;
    uint32_t SegmentSize; /* the payload is sent as datagrams of this size */
} xnetdgramcontrol;

typedef enum xnetdgramcap {
    XNET_DGRAM_CAP_PATH_MTU_MODE = 0x0001,
    XNET_DGRAM_CAP_PATH_MTU_QUERY = 0x0002,
    XNET_DGRAM_CAP_ERROR_QUEUE = 0x0004,
    XNET_DGRAM_CAP_SEGMENT_SEND = 0x0008,
    XNET_DGRAM_CAP_SEGMENT_RECEIVE = 0x0010
} xnetdgramcap;

/* Flags and origins of datagram error records (the error queue is not built
 * here: records are only ever cleared). */
typedef enum xnetdgramerrorflag {
    XNET_DGRAM_ERROR_REMOTE = 0x01,
    XNET_DGRAM_ERROR_OFFENDER = 0x02,
    XNET_DGRAM_ERROR_PATH_MTU = 0x04,
    XNET_DGRAM_ERROR_PAYLOAD_TRUNCATED = 0x08,
    XNET_DGRAM_ERROR_META_TRUNCATED = 0x10
} xnetdgramerrorflag;

typedef enum xnetdgramerrororigin {
    XNET_DGRAM_ERROR_UNKNOWN = 0,
    XNET_DGRAM_ERROR_LOCAL = 1,
    XNET_DGRAM_ERROR_ICMP = 2,
    XNET_DGRAM_ERROR_ICMP6 = 3
} xnetdgramerrororigin;

typedef struct xnetdgramerror {
    uint32_t Flags;
    uint32_t Origin;
    int32_t Kind;
    uint32_t SystemCode;
    uint32_t Type;
    uint32_t Code;
    uint32_t Info;
    uint32_t Data;
    uint32_t PathMtu;
    xnetaddr Remote;
    xnetaddr Offender;
} xnetdgramerror;

/* Batch items: receive outputs are written by the call. */
typedef struct xnetdgramrecv {
    uint8_t *Data;
    size_t Capacity;
    xnetaddr Remote;
    xnetdgrammeta Meta;
    size_t Size;
    xnetresult Result;
} xnetdgramrecv;

typedef struct xnetdgramsend {
    const xnetaddr *Remote; /* NULL: the connected peer */
    const uint8_t *Data;
    size_t Size;
} xnetdgramsend;

/* Once per process; always succeeds here. */
bool tuzNetStartup(void);

xnetsocket *tuzNetSocketOpen(uint16_t family, xnetsockettype type, uint32_t flags);
bool tuzNetSocketClose(xnetsocket *socket);
/* The borrowed descriptor, -1 on failure. */
intptr_t tuzNetSocketNative(const xnetsocket *socket);
uint16_t tuzNetSocketFamily(const xnetsocket *socket);
xnetsockettype tuzNetSocketType(const xnetsocket *socket);
bool tuzNetSocketAvailable(xnetsocket *socket, size_t *size);
bool tuzNetSocketBind(xnetsocket *socket, const xnetaddr *address);
bool tuzNetSocketListen(xnetsocket *socket, int32_t backlog);
xnetresult tuzNetSocketAccept(xnetsocket *socket, xnetsocket **client, xnetaddr *remote);
xnetresult tuzNetSocketConnect(xnetsocket *socket, const xnetaddr *remote);
xnetresult tuzNetSocketFinishConnect(xnetsocket *socket);
bool tuzNetSocketShutdown(xnetsocket *socket, xnetshutdown direction);
bool tuzNetSocketLocal(xnetsocket *socket, xnetaddr *address);
bool tuzNetSocketRemote(xnetsocket *socket, xnetaddr *address);

xnetresult tuzNetSocketRecv(xnetsocket *socket, void *data, size_t size, size_t *received);
xnetresult tuzNetSocketSend(xnetsocket *socket, const void *data, size_t size, size_t *sent);
xnetresult tuzNetSocketRecvVec(xnetsocket *socket, const xnetwspan *spans, size_t count,
                               size_t *received);
xnetresult tuzNetSocketSendVec(xnetsocket *socket, const xnetspan *spans, size_t count, size_t *sent);
xnetresult tuzNetSocketRecvFrom(xnetsocket *socket, void *data, size_t size, size_t *received,
                                xnetaddr *remote);
xnetresult tuzNetSocketRecvFromVec(xnetsocket *socket, const xnetwspan *spans, size_t count,
                                   size_t *received, xnetaddr *remote);
xnetresult tuzNetSocketRecvMsg(xnetsocket *socket, void *data, size_t size, size_t *received,
                               xnetaddr *remote, xnetdgrammeta *meta);
xnetresult tuzNetSocketRecvMsgVec(xnetsocket *socket, const xnetwspan *spans, size_t count,
                                  size_t *received, xnetaddr *remote, xnetdgrammeta *meta);
xnetresult tuzNetSocketSendTo(xnetsocket *socket, const void *data, size_t size, size_t *sent,
                              const xnetaddr *remote);
xnetresult tuzNetSocketSendToVec(xnetsocket *socket, const xnetspan *spans, size_t count,
                                 size_t *sent, const xnetaddr *remote);
xnetresult tuzNetSocketSendMsg(xnetsocket *socket, const void *data, size_t size, size_t *sent,
                               const xnetaddr *remote, const xnetdgramcontrol *control);
xnetresult tuzNetSocketSendMsgVec(xnetsocket *socket, const xnetspan *spans, size_t count,
                                  size_t *sent, const xnetaddr *remote,
                                  const xnetdgramcontrol *control);
xnetresult tuzNetSocketRecvBatch(xnetsocket *socket, xnetdgramrecv *items, size_t capacity,
                                 size_t *received);
xnetresult tuzNetSocketSendBatch(xnetsocket *socket, const xnetdgramsend *items, size_t count,
                                 size_t *sent);

bool tuzNetSocketSet(xnetsocket *socket, xnetoption option, int64_t value);
bool tuzNetSocketGet(xnetsocket *socket, xnetoption option, int64_t *value);

uint32_t tuzNetSocketDgramMetaAvailable(xnetsocket *socket);
uint32_t tuzNetSocketDgramMetaEnabled(xnetsocket *socket);
bool tuzNetSocketDgramMetaSet(xnetsocket *socket, uint32_t flags);
uint32_t tuzNetSocketDgramControlAvailable(xnetsocket *socket);
uint32_t tuzNetSocketDgramCapabilities(xnetsocket *socket);
xnetresult tuzNetSocketDgramRecvError(xnetsocket *socket, void *data, size_t size, size_t *received,
                                      xnetdgramerror *error);

bool tuzNetSocketMulticastJoin(xnetsocket *socket, const xnetaddr *group, const xnetaddr *iface);
bool tuzNetSocketMulticastLeave(xnetsocket *socket, const xnetaddr *group, const xnetaddr *iface);
bool tuzNetSocketMulticastLoop(xnetsocket *socket, bool enabled);
bool tuzNetSocketMulticastHopLimit(xnetsocket *socket, uint32_t limit);
bool tuzNetSocketMulticastInterface(xnetsocket *socket, const xnetaddr *iface);

/* ---- Event ports ----------------------------------------------------------- */

/* The single waiting point of one thread: completion submissions on sockets
 * and files, readiness watches, user events and a coalescing wake. */
typedef struct xnetport xnetport;

typedef enum xnetportbackend {
    XNET_PORT_AUTO = 0,
    XNET_PORT_IOCP = 1,
    XNET_PORT_URING = 2,
    XNET_PORT_EPOLL = 3,
    XNET_PORT_KQUEUE = 4,
    XNET_PORT_SELECT = 5
} xnetportbackend;

typedef enum xnetportcap {
    XNET_PORT_CAP_READINESS = 0x0001,
    XNET_PORT_CAP_COMPLETION = 0x0002,
    XNET_PORT_CAP_ONESHOT = 0x0004,
    XNET_PORT_CAP_EDGE = 0x0008,
    XNET_PORT_CAP_BATCH = 0x0010,
    XNET_PORT_CAP_WAKE = 0x0020,
    XNET_PORT_CAP_POST = 0x0040,
    XNET_PORT_CAP_CANCEL = 0x0080,
    XNET_PORT_CAP_READ_PROBE = 0x0100,
    XNET_PORT_CAP_DGRAM_ERROR = 0x0200,
    XNET_PORT_CAP_SEND_FILE = 0x0400,
    XNET_PORT_CAP_FILE_IO = 0x0800
} xnetportcap;

typedef struct xnetportbackendinfo {
    xnetportbackend Backend;
    cstr Name; /* resident static text */
    uint32_t Capabilities;
} xnetportbackendinfo;

/* Watch interest; errors and hang-ups are always observed. */
typedef enum xnetpoll {
    XNET_POLL_READ = 0x01,
    XNET_POLL_WRITE = 0x02
} xnetpoll;

typedef enum xnetporteventtype {
    XNET_PORT_EVENT_READY = 1,
    XNET_PORT_EVENT_ACCEPT = 2,
    XNET_PORT_EVENT_CONNECT = 3,
    XNET_PORT_EVENT_READ_PROBE = 4,
    XNET_PORT_EVENT_RECV = 5,
    XNET_PORT_EVENT_SEND = 6,
    XNET_PORT_EVENT_RECV_FROM = 7,
    XNET_PORT_EVENT_RECV_MSG = 8,
    XNET_PORT_EVENT_RECV_ERROR = 9,
    XNET_PORT_EVENT_SEND_TO = 10,
    XNET_PORT_EVENT_SEND_MSG = 11,
    XNET_PORT_EVENT_SEND_FILE = 12,
    XNET_PORT_EVENT_FILE_READ = 13,
    XNET_PORT_EVENT_FILE_WRITE = 14,
    XNET_PORT_EVENT_USER = 15,
    XNET_PORT_EVENT_WAKE = 16
} xnetporteventtype;

typedef enum xnetporteventflag {
    XNET_PORT_EVENT_READ = 0x0001,
    XNET_PORT_EVENT_WRITE = 0x0002,
    XNET_PORT_EVENT_ERROR = 0x0004,
    XNET_PORT_EVENT_HANGUP = 0x0008,
    XNET_PORT_EVENT_EOF = 0x0010,
    XNET_PORT_EVENT_MORE = 0x0020
} xnetporteventflag;

/* One event; every accepted submission ends in exactly one. */
typedef struct xnetportevent {
    xnetporteventtype Type;
    uint32_t Flags;
    xnetresult Result;
    uint32_t SystemCode;
    uint64_t Bytes;
    uint64_t Id;
    xnetsocket *Socket;   /* borrowed */
    xnetsocket *Accepted; /* ACCEPT: owned by whoever takes the event */
    xnetaddr Address;     /* source (RECV_FROM, RECV_MSG), peer (ACCEPT), remote (CONNECT, SEND_TO, SEND_MSG) */
    xnetdgrammeta Meta;   /* RECV_MSG */
    xnetdgramerror DgramError;
    ptr User;
} xnetportevent;

typedef struct xnetportconfig {
    xnetportbackend Backend;
    uint32_t Flags;          /* must be 0 */
    uint32_t PostLimit;      /* queued user events, non-zero */
    uint32_t WatchLimit;     /* 0: the backend's default */
    uint32_t OperationLimit; /* 0: the backend's default */
    uint32_t OperationCache; /* free records kept per size class; 0 none */
} xnetportconfig;

bool tuzNetPortBackendInfo(xnetportbackend backend, xnetportbackendinfo *info);
void tuzNetPortConfigInit(xnetportconfig *config);
xnetport *tuzNetPortCreate(const xnetportconfig *config);
bool tuzNetPortDestroy(xnetport *port);
xnetportbackend tuzNetPortBackend(const xnetport *port);
cstr tuzNetPortName(const xnetport *port);
uint32_t tuzNetPortCapabilities(const xnetport *port);
bool tuzNetPortGetConfig(const xnetport *port, xnetportconfig *config);
/* The owner claim: one thread at a time runs the owner-only calls. */
bool tuzNetPortClaimThread(xnetport *port);
bool tuzNetPortReleaseThread(xnetport *port);
bool tuzNetPortClaim(xnetport *port);
bool tuzNetPortRelease(xnetport *port);

/* One-shot readiness watches ("select"): a reported direction leaves the
 * watch; watch again to re-arm. Unwatch a socket before closing it. */
bool tuzNetPortWatch(xnetport *port, xnetsocket *socket, uint64_t id, uint32_t events, ptr user);
bool tuzNetPortUnwatch(xnetport *port, xnetsocket *socket);

bool tuzNetPortAccept(xnetport *port, xnetsocket *socket, uint64_t id, ptr user);
bool tuzNetPortConnect(xnetport *port, xnetsocket *socket, const xnetaddr *remote, uint64_t id,
                       ptr user);
bool tuzNetPortReadProbe(xnetport *port, xnetsocket *socket, uint64_t id, ptr user);
bool tuzNetPortRecv(xnetport *port, xnetsocket *socket, void *data, size_t size, uint64_t id,
                    ptr user);
bool tuzNetPortRecvVec(xnetport *port, xnetsocket *socket, const xnetwspan *spans, size_t count,
                       uint64_t id, ptr user);
bool tuzNetPortSend(xnetport *port, xnetsocket *socket, const void *data, size_t size, uint64_t id,
                    ptr user);
bool tuzNetPortSendVec(xnetport *port, xnetsocket *socket, const xnetspan *spans, size_t count,
                       uint64_t id, ptr user);
bool tuzNetPortRecvFrom(xnetport *port, xnetsocket *socket, void *data, size_t size, uint64_t id,
                        ptr user);
bool tuzNetPortRecvFromVec(xnetport *port, xnetsocket *socket, const xnetwspan *spans,
                           size_t count, uint64_t id, ptr user);
bool tuzNetPortRecvMsg(xnetport *port, xnetsocket *socket, void *data, size_t size, uint64_t id,
                       ptr user);
bool tuzNetPortRecvMsgVec(xnetport *port, xnetsocket *socket, const xnetwspan *spans, size_t count,
                          uint64_t id, ptr user);
bool tuzNetPortRecvError(xnetport *port, xnetsocket *socket, void *data, size_t size, uint64_t id,
                         ptr user);
bool tuzNetPortSendTo(xnetport *port, xnetsocket *socket, const void *data, size_t size,
                      const xnetaddr *remote, uint64_t id, ptr user);
bool tuzNetPortSendToVec(xnetport *port, xnetsocket *socket, const xnetspan *spans, size_t count,
                         const xnetaddr *remote, uint64_t id, ptr user);
bool tuzNetPortSendMsg(xnetport *port, xnetsocket *socket, const void *data, size_t size,
                       const xnetaddr *remote, const xnetdgramcontrol *control, uint64_t id,
                       ptr user);
bool tuzNetPortSendMsgVec(xnetport *port, xnetsocket *socket, const xnetspan *spans, size_t count,
                          const xnetaddr *remote, const xnetdgramcontrol *control, uint64_t id,
                          ptr user);
/* Kernel send of size bytes of an open file from offset on a stream socket. */
bool tuzNetPortSendFile(xnetport *port, xnetsocket *socket, intptr_t file, int64_t offset,
                        size_t size, uint64_t id, ptr user);
/* Positioned file read and write; the end of the file is OK with 0 bytes. */
bool tuzNetPortFileRead(xnetport *port, intptr_t file, int64_t offset, void *data, size_t size,
                        uint64_t id, ptr user);
bool tuzNetPortFileWrite(xnetport *port, intptr_t file, int64_t offset, const void *data,
                         size_t size, uint64_t id, ptr user);
bool tuzNetPortCancel(xnetport *port, uint64_t id);

/* Any thread. */
bool tuzNetPortPost(xnetport *port, uint64_t id, ptr user);
bool tuzNetPortWake(xnetport *port);
/* timeoutMs -1 waits without limit; OK with *count >= 1, TIMEOUT, or ERROR. */
xnetresult tuzNetPortWait(xnetport *port, xnetportevent *events, size_t capacity, int64_t timeoutMs,
                          size_t *count);

/* ---- Engine, workers, posts and timers ----------------------------------- */

/* A fixed set of workers, each one thread with its own event port, block
 * pool, command queue, embedded-post list and timer heap. Every network
 * object belongs to one worker and all its callbacks run there, one at a
 * time; any thread may post work, schedule timers or cancel them. */
typedef struct xnetengine xnetengine;
typedef struct xnetworker xnetworker;

typedef enum xnetenginestate {
    XNET_ENGINE_STOPPED = 0,
    XNET_ENGINE_STARTING = 1,
    XNET_ENGINE_RUNNING = 2,
    XNET_ENGINE_STOPPING = 3,
    XNET_ENGINE_DESTROYING = 4
} xnetenginestate;

typedef struct xnetengineconfig {
    xnetportbackend Backend;              /* AUTO */
    uint32_t Workers;                     /* 0: processor count, at most 64; up to 256 */
    const xnetbufpoolconfig *BufferPool;  /* NULL: the pool defaults */
    size_t CommandCapacity;               /* 4096; 2 .. 2^30 */
    size_t NodeCacheBytes;                /* 65536; 0 disables the node cache */
    size_t TimerLimit;                    /* 65536 live timers per worker; 1 .. 2^32 - 1 */
    size_t EventBatch;                    /* 128 port events per wait; 1 .. 4096 */
    size_t PortPostLimit;                 /* 4096; non-zero */
    size_t PortWatchLimit;                /* 0: the backend's default */
    size_t PortOperationLimit;            /* 0: the backend's default */
    size_t PortOperationCache;            /* 64 */
    int64_t IdleWait;                     /* 1000 ms; -1 waits without deadline */
    size_t ThreadStack;                   /* 0: the platform's default */
} xnetengineconfig;

typedef void (*xnettaskproc)(xnetworker *worker, ptr data);
/* Runs once per accepted timer with OK, CANCELLED, CLOSED or ERROR. */
typedef void (*xnettimerproc)(xnetworker *worker, uint64_t id, xnetresult result, ptr data);
typedef void (*xnetcompletionproc)(xnetworker *worker, xnetportevent *event, ptr data);

/* What a port event's User points at: the submitter keeps it alive until its
 * event has been delivered. */
typedef struct xnetcompletion {
    xnetcompletionproc Proc;
    ptr Data;
} xnetcompletion;

/* Caller storage of an allocation-free post; tuzNetPostInit before first use,
 * never posted again before it ran. */
#define XNET_POST_STORAGE_SIZE 64

typedef union xnetpost {
    uint8_t Opaque[XNET_POST_STORAGE_SIZE];
    uint64_t Align;
} xnetpost;

/* Owned contexts: the call takes one reference to data on success only,
 * described by Ops and given back through Drop after its single use. */
typedef struct xnettaskownershipv1 {
    size_t size; /* 32 */
    xnettaskproc Task;
    void (*Drop)(ptr data);
    const tuzownershipops *Ops;
} xnettaskownershipv1;

typedef struct xnettimerownershipv1 {
    size_t size; /* 32 */
    xnettimerproc Proc;
    void (*Drop)(ptr data);
    const tuzownershipops *Ops;
} xnettimerownershipv1;

/* Exit(data) runs on every worker at the end of each run; Drop(data, NULL)
 * runs once when the engine is destroyed. */
typedef struct xnetengineworkerexitownershipv1 {
    size_t size; /* 32 */
    void (*Exit)(ptr data);
    void (*Drop)(ptr data, ptr context);
    const tuzownershipops *Ops;
} xnetengineworkerexitownershipv1;

/* The descriptor of a runtime object registered with its engine: its graph
 * operations, the release of its registration reference and the timer
 * procedures whose contexts it owns. */
typedef struct xnetruntimeownershipv1 {
    size_t size; /* 40 */
    const tuzownershipops *Ops;
    void (*Release)(ptr data);
    const xnettimerproc *OwnedTimers;
    size_t OwnedTimerCount;
} xnetruntimeownershipv1;

/* Counters keep accumulating across restarts; posts count engine posts and
 * embedded posts. */
typedef struct xnetworkerstats {
    uint64_t PostsAccepted;
    uint64_t PostsRejected;
    uint64_t PostsExecuted;
    uint64_t TimersAccepted;
    uint64_t TimersRejected;
    uint64_t TimersFired;
    uint64_t TimersCancelled;
    uint64_t TimersClosed;
    uint64_t TimerErrors;
    uint64_t Events;
    uint64_t WaitErrors;
    uint64_t WakeErrors;
    uint64_t ShutdownStalls;
    xneterror LastWaitError;
    uint32_t LastWaitSystemCode;
    uint64_t NodeCacheHits;
    uint64_t NodeCacheMisses;
    size_t PendingCommands; /* commands plus embedded posts not yet run */
    size_t ActiveTimers;
    size_t NodeCachedBytes;
} xnetworkerstats;

typedef struct xnetenginestats {
    xnetenginestate State;
    uint32_t Workers;
    uint64_t PostsAccepted;
    uint64_t PostsRejected;
    uint64_t PostsExecuted;
    uint64_t TimersAccepted;
    uint64_t TimersRejected;
    uint64_t TimersFired;
    uint64_t TimersCancelled;
    uint64_t TimersClosed;
    uint64_t TimerErrors;
    uint64_t Events;
    uint64_t WaitErrors;
    uint64_t WakeErrors;
    uint64_t ShutdownStalls;
    uint64_t NodeCacheHits;
    uint64_t NodeCacheMisses;
    size_t PendingCommands;
    size_t ActiveTimers;
    size_t NodeCachedBytes;
    size_t LiveObjects; /* pins */
} xnetenginestats;

void tuzNetEngineConfigInit(xnetengineconfig *config);
bool tuzNetEngineConfigValidate(const xnetengineconfig *config);
xnetengine *tuzNetEngineCreate(const xnetengineconfig *config);
xnetengine *tuzNetEngineCreateOwnedExitV1(const xnetengineconfig *config, ptr data,
                                          const xnetengineworkerexitownershipv1 *policy);
/* The requested settings; config->BufferPool is set to pool. */
bool tuzNetEngineGetConfig(const xnetengine *engine, xnetengineconfig *config,
                           xnetbufpoolconfig *pool);
bool tuzNetEngineBackendInfo(xnetengine *engine, uint32_t index, xnetportbackendinfo *info);

bool tuzNetEngineStart(xnetengine *engine);
/* Stop waits for the workers to drain; the engine may be started again. */
bool tuzNetEngineStop(xnetengine *engine);
xnetretireresult tuzNetEngineTryStop(xnetengine *engine);
bool tuzNetEngineDestroy(xnetengine *engine);
xnetretireresult tuzNetEngineTryDestroy(xnetengine *engine);
/* A pin keeps a running engine from stopping and its memory alive. */
bool tuzNetEnginePin(xnetengine *engine);
bool tuzNetEngineUnpin(xnetengine *engine);

xnetenginestate tuzNetEngineState(const xnetengine *engine);
uint32_t tuzNetEngineWorkerCount(const xnetengine *engine);
xnetworker *tuzNetEngineWorker(xnetengine *engine, uint32_t index);
/* The calling thread's worker of engine, or NULL. */
xnetworker *tuzNetEngineCurrent(const xnetengine *engine);
xnetengine *tuzNetWorkerEngine(const xnetworker *worker);
uint32_t tuzNetWorkerIndex(const xnetworker *worker);
bool tuzNetWorkerIsCurrent(const xnetworker *worker);
/* The raw port of a running worker; once handed out, ownership inspection
 * refuses the engine. */
xnetport *tuzNetWorkerPort(xnetworker *worker);
/* Only on the worker's own thread. */
xnetbufpool *tuzNetWorkerBufPool(xnetworker *worker);
/* Zeroed nodes of 64 to 1024 bytes from the worker's cache (larger ones from
 * the heap), from any thread; give them back with the same size. */
ptr tuzNetWorkerAlloc(xnetworker *worker, size_t size);
void tuzNetWorkerFree(xnetworker *worker, ptr memory, size_t size);
ptr tuzNetWorkerNodeAlloc(xnetworker *worker, size_t size);
void tuzNetWorkerNodeFree(xnetworker *worker, ptr memory, size_t size);
void tuzNetWorkerNodeFreeRelease(xnetworker *worker, ptr memory, size_t size);
/* A non-zero identity unique within the engine; 0 with an error. */
uint64_t tuzNetWorkerOperationId(xnetworker *worker);

/* Tasks on worker affinity % Workers through its bounded command queue. */
bool tuzNetEnginePost(xnetengine *engine, uint32_t affinity, xnettaskproc task, ptr data);
bool tuzNetEnginePostOwnedV1(xnetengine *engine, uint32_t affinity, ptr data,
                             const xnettaskownershipv1 *policy);

bool tuzNetPostInit(xnetpost *post);
bool tuzNetPostPending(const xnetpost *post);
bool tuzNetPost(xnetworker *worker, xnetpost *post, xnettaskproc task, ptr data);

/* One-shot timers after timeoutMs (0: the next turn; negative values fail);
 * the id, or 0 with an error. */
uint64_t tuzNetEngineSchedule(xnetengine *engine, uint32_t affinity, int64_t timeoutMs,
                              xnettimerproc proc, ptr data);
uint64_t tuzNetEngineAfter(xnetengine *engine, uint32_t affinity, int64_t timeoutMs,
                           xnettimerproc proc, ptr data);
uint64_t tuzNetEngineScheduleOwnedV1(xnetengine *engine, uint32_t affinity, int64_t timeoutMs,
                                     ptr data, const xnettimerownershipv1 *policy);
/* The same at an absolute tuzTimer deadline. */
uint64_t __tuzNetEngineSchedule(xnetengine *engine, uint32_t affinity, double deadline,
                                xnettimerproc proc, ptr data);
/* Queues a cancel request; true means only that it was queued. */
bool tuzNetEngineTimerCancel(xnetengine *engine, uint64_t id);
/* On the timer's own worker: cancels at once; false without error otherwise. */
bool tuzNetEngineTimerCancelCurrent(xnetengine *engine, uint64_t id);

bool tuzNetWorkerStats(const xnetworker *worker, xnetworkerstats *stats);
bool tuzNetEngineStats(const xnetengine *engine, xnetenginestats *stats);
void tuzNetCompletionInit(xnetcompletion *completion, xnetcompletionproc proc, ptr data);

tuzownershipref tuzNetEngineOwnership(const xnetengine *engine);
/* Admission views; call them while holding a freeze of the whole graph. V1
 * admits owned tasks and timers, V2 also the exit context, V3 also runtime
 * objects registered with the engine. */
const tuzownershipadapterv1 *tuzNetEngineOwnershipAdapterV1(
    tuzownershipref ref, const xnettaskownershipv1 *const *tasks, size_t taskCount,
    const xnettimerownershipv1 *const *timers, size_t timerCount,
    const tuzownershippreparationv1 **preparation);
const tuzownershipadapterv1 *tuzNetEngineOwnershipAdapterV2(
    tuzownershipref ref, const xnettaskownershipv1 *const *tasks, size_t taskCount,
    const xnettimerownershipv1 *const *timers, size_t timerCount,
    const xnetengineworkerexitownershipv1 *const *exits, size_t exitCount,
    const tuzownershippreparationv1 **preparation);
const tuzownershipadapterv1 *tuzNetEngineOwnershipAdapterV3(
    tuzownershipref ref, const xnettaskownershipv1 *const *tasks, size_t taskCount,
    const xnettimerownershipv1 *const *timers, size_t timerCount,
    const xnetengineworkerexitownershipv1 *const *exits, size_t exitCount,
    const xnetruntimeownershipv1 *const *runtimes, size_t runtimeCount,
    const tuzownershippreparationv1 **preparation);
const tuzownershipquiescencev1 *tuzNetEngineOwnershipQuiescenceV1Get(void);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_NET */

#endif
