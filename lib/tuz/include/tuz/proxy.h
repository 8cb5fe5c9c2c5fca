/* Tunnels through proxies: immutable proxy endpoints with credentials and an
 * authentication policy, a transport-free handshake machine for SOCKS5 (with
 * username/password authentication) and HTTP CONNECT (with Basic
 * credentials), and the proxy dial that reaches the proxy with the TCP dial,
 * runs the handshake over the stream and hands the tunnel to the caller.
 * Basic credentials sent to a proxy over plain TCP travel in clear: the
 * protocol only encodes them. */
#ifndef TUZ_PROXY_H
#define TUZ_PROXY_H

#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/future.h>
#include <tuz/net.h>
#include <tuz/tcp.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_PROXY
#define TUZ_FEATURE_PROXY 1
#endif
#else
#if defined(TUZ_FEATURE_PROXY) && !defined(TUZ_FEATURE_TCP)
#error "TUZ_FEATURE_PROXY requires tcp"
#endif
#endif

#ifdef TUZ_FEATURE_PROXY

TUZ_BEGIN_DECLS

typedef enum xnetproxytype {
    XNET_PROXY_SOCKS5 = 1,
    XNET_PROXY_HTTP_CONNECT = 2
} xnetproxytype;

/* AUTO becomes REQUIRED with credentials and NONE without. */
typedef enum xnetproxyauth {
    XNET_PROXY_AUTH_AUTO = 0,
    XNET_PROXY_AUTH_NONE = 1,
    XNET_PROXY_AUTH_REQUIRED = 2,
    XNET_PROXY_AUTH_OPTIONAL = 3
} xnetproxyauth;

/* Views need not be NUL-terminated; the credentials may hold any bytes. */
typedef struct xnetproxyconfig {
    xnetproxytype Type; /* SOCKS5 */
    xstrview Host;
    uint16_t Port;
    xnetproxyauth Auth;
    xbytesview Username;
    xbytesview Password;
} xnetproxyconfig;

/* Borrows the proxy's storage; Auth is the resolved policy and Host is
 * NUL-terminated. */
typedef xnetproxyconfig xnetproxyinfo;

/* Immutable and shareable by any number of threads; the last release wipes
 * the whole block, credentials included, before freeing it. */
typedef struct xnetproxy xnetproxy;

void tuzNetProxyConfigInit(xnetproxyconfig *config);
xnetproxy *tuzNetProxyCreate(const xnetproxyconfig *config);
xnetproxy *tuzNetProxyRetain(xnetproxy *proxy);
void tuzNetProxyRelease(xnetproxy *proxy);
bool tuzNetProxyInfo(const xnetproxy *proxy, xnetproxyinfo *info);
/* The check every proxy host and target passes: a well-formed non-empty view
 * (else ARGUMENT with the operation and emptyMessage), at most 1024 bytes,
 * no NUL byte. */
bool tuzNetProxyHostCheck(xstrview host, cstr operation, cstr emptyMessage);

tuzownershipref tuzNetProxyOwnership(const xnetproxy *proxy);
const tuzownershipadapterv1 *tuzNetProxyOwnershipAdapterV1(tuzownershipref ref);

/* ---- Handshakes ------------------------------------------------------------ */

typedef enum xnetproxyhandshakestate {
    XNET_PROXY_HANDSHAKE_WRITE = 1, /* output must be sent */
    XNET_PROXY_HANDSHAKE_READ = 2,  /* more input needed */
    XNET_PROXY_HANDSHAKE_READY = 3, /* the tunnel is open */
    XNET_PROXY_HANDSHAKE_ERROR = 4
} xnetproxyhandshakestate;

typedef enum xnetsocks5reply {
    XNET_SOCKS5_SUCCEEDED = 0,
    XNET_SOCKS5_GENERAL_FAILURE = 1,
    XNET_SOCKS5_RULESET_DENIED = 2,
    XNET_SOCKS5_NETWORK_UNREACHABLE = 3,
    XNET_SOCKS5_HOST_UNREACHABLE = 4,
    XNET_SOCKS5_CONNECTION_REFUSED = 5,
    XNET_SOCKS5_TTL_EXPIRED = 6,
    XNET_SOCKS5_COMMAND_UNSUPPORTED = 7,
    XNET_SOCKS5_ADDRESS_UNSUPPORTED = 8
} xnetsocks5reply;

/* The endpoint a SOCKS5 proxy bound: an address (family 4 or 6), or family 0
 * with a domain name in Host; the port is always Address.Port. */
typedef struct xnetproxyendpoint {
    xnetaddr Address;
    xstrview Host;
} xnetproxyendpoint;

typedef struct xnetproxyhandshakeconfig {
    xnetproxy *Proxy;
    xstrview TargetHost;
    uint16_t TargetPort;
    size_t ReceiveLimit; /* 65536: the longest reply accepted; at least 4 */
    xnetbufpool *Pool;   /* of the output chain; borrowed, may be NULL */
} xnetproxyhandshakeconfig;

/* Driven by one context at a time: send what Output lends and acknowledge it
 * with Sent while WRITE; in READ append the proxy's bytes to an input chain
 * and Step; READY leaves the bytes that followed the reply in the input. */
typedef struct xnetproxyhandshake xnetproxyhandshake;

void tuzNetProxyHandshakeConfigInit(xnetproxyhandshakeconfig *config);
xnetproxyhandshake *tuzNetProxyHandshakeCreate(const xnetproxyhandshakeconfig *config);
void tuzNetProxyHandshakeDestroy(xnetproxyhandshake *handshake);
xnetproxyhandshakestate tuzNetProxyHandshakeState(const xnetproxyhandshake *handshake);
bool tuzNetProxyHandshakeOutput(const xnetproxyhandshake *handshake, xnetspan *span);
size_t tuzNetProxyHandshakeSent(xnetproxyhandshake *handshake, size_t count);
xnetproxyhandshakestate tuzNetProxyHandshakeStep(xnetproxyhandshake *handshake, xnetbuf *input);
bool tuzNetProxyHandshakeBound(const xnetproxyhandshake *handshake, xnetproxyendpoint *endpoint);
/* The SOCKS5 reply code or the HTTP status, once one arrived. */
bool tuzNetProxyHandshakeCode(const xnetproxyhandshake *handshake, uint32_t *code);
const xerror *tuzNetProxyHandshakeError(const xnetproxyhandshake *handshake);
bool tuzNetProxyHandshakeOwnershipTrace(const xnetproxyhandshake *handshake, tuzownershipvisitor visitor,
                                        ptr context);

/* ---- Proxy dial ------------------------------------------------------------ */

typedef struct xnetproxydialconfig {
    xnetdialconfig Transport; /* reaches the proxy; its Affinity picks the worker */
    int64_t Timeout;          /* 30000 ms up to the open tunnel; 0 and -1: none */
    size_t ReceiveLimit;      /* 65536; 4 .. Transport.Stream.ReadLimit */
} xnetproxydialconfig;

typedef enum xnetproxydialstate {
    XNET_PROXY_DIAL_RESOLVING = 0,
    XNET_PROXY_DIAL_CONNECTING = 1,
    XNET_PROXY_DIAL_HANDSHAKE = 2,
    XNET_PROXY_DIAL_CONNECTED = 3,
    XNET_PROXY_DIAL_FAILED = 4,
    XNET_PROXY_DIAL_CANCELLED = 5
} xnetproxydialstate;

typedef struct xnetproxydialstats {
    xnetproxydialstate State;
    xnetdialstats Transport;
} xnetproxydialstats;

typedef struct xnetproxydial xnetproxydial;

/* Exactly once, on the dial's worker, never inside the creating call; on OK
 * the tunnel stream's reference passes to the callee, with the caller's
 * events already installed and Open (and a Read of early tunnel bytes) run. */
typedef void (*xnetproxydialproc)(xnetproxydial *dial, xnetresult result, xnetstream *stream,
                                  const xerror *error, ptr data);

typedef struct xnetproxydialownershipv1 {
    size_t size; /* 32 */
    xnetproxydialproc Done;
    void (*Drop)(ptr data);
    const tuzownershipops *Ops;
} xnetproxydialownershipv1;

void tuzNetProxyDialConfigInit(xnetproxydialconfig *config);
/* Returns the caller's reference; a caller on another thread may see Done
 * run before the call returns. */
xnetproxydial *tuzNetProxyDial(xnetengine *engine, xnetresolver *resolver, xnetproxy *proxy, xstrview host,
                               uint16_t port, const xnetproxydialconfig *config, const xnetstreamevents *events,
                               ptr streamData, xnetproxydialproc done, ptr doneData);
/* Success consumes the one data reference; failure consumes nothing. */
xnetproxydial *tuzNetProxyDialOwnedV1(xnetengine *engine, xnetresolver *resolver, xnetproxy *proxy,
                                      xstrview host, uint16_t port, const xnetproxydialconfig *config,
                                      const xnetstreamevents *events, ptr streamData, ptr doneData,
                                      const xnetproxydialownershipv1 *policy);
/* A future resolving with the tunnel stream, which the future holds. */
xfuture *tuzNetProxyDialAsync(xnetengine *engine, xnetresolver *resolver, xnetproxy *proxy, xstrview host,
                              uint16_t port, const xnetproxydialconfig *config, const xnetstreamevents *events,
                              ptr streamData);
xnetproxydial *tuzNetProxyDialRef(xnetproxydial *dial);
void tuzNetProxyDialDestroy(xnetproxydial *dial);
/* True when a cancel was posted; false when the dial was already decided. */
bool tuzNetProxyDialCancel(xnetproxydial *dial);
xnetproxydialstate tuzNetProxyDialState(const xnetproxydial *dial);
const xerror *tuzNetProxyDialError(const xnetproxydial *dial);
bool tuzNetProxyDialStats(const xnetproxydial *dial, xnetproxydialstats *stats);

/* The ownership checker's view of proxy dials and their futures. */
tuzownershipref tuzNetProxyDialOwnership(const xnetproxydial *dial);
const tuzownershipadapterv1 *tuzNetProxyDialOwnershipAdapterV1(tuzownershipref ref,
                                                               const xnetproxydialownershipv1 *const *policies,
                                                               size_t count);
const tuzownershipquiescencev1 *tuzNetProxyDialOwnershipQuiescenceV1Get(void);
const xnetruntimeownershipv1 *tuzNetProxyDialRuntimeOwnershipV1Get(void);
const xnetdialownershipv1 *tuzNetProxyDialTransportOwnershipV1Get(void);
const xnetstreameventsownershipv1 *tuzNetProxyDialStreamOwnershipV1Get(void);
const xfutureproducerownershipv1 *tuzNetProxyDialFutureProducerPolicyV1Get(void);
const xcancelwatchownershipv1 *tuzNetProxyDialFutureCancelPolicyV1Get(void);
const xnetproxydialownershipv1 *tuzNetProxyDialFutureDialPolicyV1Get(void);
const xfuturepayloadownershipv1 *tuzNetProxyDialFuturePayloadPolicyV1Get(void);
const tuzownershipadapterv1 *tuzNetProxyDialFutureOwnershipAdapterV1(
    tuzownershipref ref, const tuzownershippreparationv1 **preparation);
const tuzownershipquiescencev1 *tuzNetProxyDialFutureOwnershipQuiescenceV1Get(void);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_PROXY */

#endif
