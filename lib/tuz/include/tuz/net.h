/* Networking vocabulary: endpoint addresses with their strict parsers,
 * canonical text and native socket forms; immutable shared address lists;
 * the control outcomes, borrowed spans and stable error codes of the
 * "tuz.net" domain; and the byte transport of every network layer: buffer
 * chains of pooled, referenced or file-range blocks, the per-thread block
 * pools and immutable reference-counted byte blocks. */
#ifndef TUZ_NET_H
#define TUZ_NET_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_NET
#define TUZ_FEATURE_NET 1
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

TUZ_END_DECLS

#endif /* TUZ_FEATURE_NET */

#endif
