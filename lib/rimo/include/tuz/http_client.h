/* The HTTP client: its call policies (how a call follows redirects and how
 * it decodes compressed responses), the shared client object with its
 * frozen configuration, lifecycle and statistics, and the convenience front
 * ends that build a request and submit it. */
#ifndef TUZ_HTTP_CLIENT_H
#define TUZ_HTTP_CLIENT_H

#include <tuz/core.h>
#include <tuz/future.h>
#include <tuz/http_exchange.h>
#include <tuz/http_message.h>
#include <tuz/net.h>
#include <tuz/proxy.h>
#include <tuz/tcp.h>
#include <tuz/tls.h>
#include <tuz/tls_stream.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef RIMO_FEATURE_SELECT
#ifndef RIMO_FEATURE_HTTP_CLIENT_REDIRECT
#define RIMO_FEATURE_HTTP_CLIENT_REDIRECT 1
#endif
#ifndef RIMO_FEATURE_HTTP_CLIENT_DECOMPRESS
#define RIMO_FEATURE_HTTP_CLIENT_DECOMPRESS 1
#endif
#ifndef RIMO_FEATURE_HTTP_CLIENT
#define RIMO_FEATURE_HTTP_CLIENT 1
#endif
#ifndef RIMO_FEATURE_HTTP_CLIENT_TLS
#define RIMO_FEATURE_HTTP_CLIENT_TLS 1
#endif
#ifndef RIMO_FEATURE_HTTP_CLIENT_HTTPS
#define RIMO_FEATURE_HTTP_CLIENT_HTTPS 1
#endif
#ifndef RIMO_FEATURE_HTTP_CLIENT_PROXY
#define RIMO_FEATURE_HTTP_CLIENT_PROXY 1
#endif
#ifndef RIMO_FEATURE_HTTP_CLIENT_FUTURE
#define RIMO_FEATURE_HTTP_CLIENT_FUTURE 1
#endif
#ifndef RIMO_FEATURE_HTTP_CLIENT_EASY
#define RIMO_FEATURE_HTTP_CLIENT_EASY 1
#endif
#ifndef RIMO_FEATURE_HTTP_CLIENT_EASY_FUTURE
#define RIMO_FEATURE_HTTP_CLIENT_EASY_FUTURE 1
#endif
#else
#if defined(RIMO_FEATURE_HTTP_CLIENT) && (!defined(RIMO_FEATURE_HTTP_CLIENT_REDIRECT) || !defined(RIMO_FEATURE_HTTP_CLIENT_DECOMPRESS) || !defined(RIMO_FEATURE_HTTP_EXCHANGE) || !defined(RIMO_FEATURE_HTTP_CLIENT_REQUEST) || !defined(RIMO_FEATURE_HTTP_CLIENT_RESPONSE))
#error "RIMO_FEATURE_HTTP_CLIENT requires http_client redirect and decompress, http_exchange and http_message"
#endif
#if (defined(RIMO_FEATURE_HTTP_CLIENT_TLS) || defined(RIMO_FEATURE_HTTP_CLIENT_PROXY) || defined(RIMO_FEATURE_HTTP_CLIENT_FUTURE) || defined(RIMO_FEATURE_HTTP_CLIENT_EASY)) && !defined(RIMO_FEATURE_HTTP_CLIENT)
#error "RIMO_FEATURE_HTTP_CLIENT_TLS, _PROXY, _FUTURE and _EASY require RIMO_FEATURE_HTTP_CLIENT"
#endif
#if defined(RIMO_FEATURE_HTTP_CLIENT_HTTPS) && (!defined(RIMO_FEATURE_HTTP_CLIENT) || !defined(RIMO_FEATURE_HTTP_CLIENT_TLS))
#error "RIMO_FEATURE_HTTP_CLIENT_HTTPS requires RIMO_FEATURE_HTTP_CLIENT_TLS"
#endif
#if defined(RIMO_FEATURE_HTTP_CLIENT_EASY_FUTURE) && (!defined(RIMO_FEATURE_HTTP_CLIENT_EASY) || !defined(RIMO_FEATURE_HTTP_CLIENT_FUTURE))
#error "RIMO_FEATURE_HTTP_CLIENT_EASY_FUTURE requires RIMO_FEATURE_HTTP_CLIENT_EASY and _FUTURE"
#endif
#endif

#if defined(RIMO_FEATURE_HTTP_CLIENT_REDIRECT) || defined(RIMO_FEATURE_HTTP_CLIENT_DECOMPRESS)
TUZ_BEGIN_DECLS
#endif

#ifdef RIMO_FEATURE_HTTP_CLIENT_REDIRECT

/* ---- Redirects ---------------------------------------------------------- */

#define RIMO_REDIRECT_MAX_DEFAULT 10

typedef enum rimoredirectflag {
    RIMO_REDIRECT_POST_TO_GET = 0x1,         /* a 301 or 302 answer to POST continues as GET */
    RIMO_REDIRECT_FORWARD_CREDENTIALS = 0x2, /* credentials cross origins */
    RIMO_REDIRECT_ALLOW_DOWNGRADE = 0x4      /* https may redirect to http */
} rimoredirectflag;

/* MaxHops 0 turns following off for calls in DEFAULT mode. */
typedef struct rimoredirectconfig {
    uint32 Flags;
    uint32 MaxHops;
} rimoredirectconfig;

typedef enum rimoredirectmode {
    RIMO_REDIRECT_DEFAULT = 0, /* the client's policy */
    RIMO_REDIRECT_FOLLOW = 1,  /* follow even when the client's MaxHops is 0 (then 10 hops) */
    RIMO_REDIRECT_MANUAL = 2,  /* redirect responses are the call's response */
    RIMO_REDIRECT_ERROR = 3    /* a redirect response fails the call */
} rimoredirectmode;

/* POST_TO_GET and RIMO_REDIRECT_MAX_DEFAULT hops. */
void tuzHttpRedirectConfigInit(rimoredirectconfig *pConfig);

#endif /* RIMO_FEATURE_HTTP_CLIENT_REDIRECT */

#ifdef RIMO_FEATURE_HTTP_CLIENT_DECOMPRESS

/* ---- Response decoding -------------------------------------------------- */

#define RIMO_DECOMPRESS_BODY_DEFAULT 67108864ull
#define RIMO_DECOMPRESS_CODINGS_DEFAULT 4
#define RIMO_DECOMPRESS_CODINGS_MAX 16

/* MaxBody bounds the output of every decoder of a response, the inner ones
 * included; MaxCodings is at most RIMO_DECOMPRESS_CODINGS_MAX. */
typedef struct rimodecompressconfig {
    uint64 MaxBody;
    uint32 MaxCodings;
    bool Enabled;
} rimodecompressconfig;

typedef enum rimodecompressmode {
    RIMO_DECOMPRESS_DEFAULT = 0, /* the client's Enabled */
    RIMO_DECOMPRESS_AUTO = 1,    /* decode */
    RIMO_DECOMPRESS_RAW = 2      /* deliver the wire body */
} rimodecompressmode;

/* RIMO_DECOMPRESS_BODY_DEFAULT, RIMO_DECOMPRESS_CODINGS_DEFAULT, enabled. */
void tuzHttpDecompressConfigInit(rimodecompressconfig *pConfig);

#endif /* RIMO_FEATURE_HTTP_CLIENT_DECOMPRESS */

#ifdef RIMO_FEATURE_HTTP_CLIENT

/* ---- Client ------------------------------------------------------------- */

#define RIMO_CLIENT_DOMAIN "tuz.http.client"
#define RIMO_CLIENT_TIMEOUT_DEFAULT 30000000ull
#define RIMO_CLIENT_IDLE_TIMEOUT_DEFAULT 30000000ull
/* In Timeout or IdleTimeout: no such limit. */
#define RIMO_CLIENT_TIMEOUT_NONE 0xFFFFFFFFFFFFFFFFull

typedef struct rimoclient rimoclient;
/* No cookie jar exists in this build; the configuration only carries one. */
typedef struct xcookiejar xcookiejar;

/* Accepted and ignored: no automatic retries. */
typedef struct rimoretryconfig {
    uint64 BaseDelay;
    uint64 MaxDelay;
    uint32 Flags;
    uint32 MaxRetries;
} rimoretryconfig;

/* Accepted and ignored: no response cache. */
typedef struct rimoclientcacheconfig {
    uint64 MaxBytes;
    uint32 MaxEntries;
    uint32 Flags;
} rimoclientcacheconfig;

/* Accepted and ignored: no TLS resumption cache. */
typedef struct rimoresumeconfig {
    size_t MaxEntries;
    size_t MaxEntriesPerOrigin;
} rimoresumeconfig;

/* Connection limits; 0 in a Max... of connections or waiting calls means
 * unbounded, 0 in a MaxIdle... keeps nothing idle, IdleTimeout 0 never
 * expires an idle connection. */
typedef struct rimoclientpoolconfig {
    size_t MaxConnections;
    size_t MaxConnectionsPerOrigin;
    size_t MaxWaiting;
    size_t MaxWaitingPerOrigin;
    size_t MaxIdle;          /* 128 */
    size_t MaxIdlePerOrigin; /* 8 */
    uint64 IdleTimeout;      /* microseconds; 90 s */
} rimoclientpoolconfig;

/* Copied whole at creation; the borrowed objects are retained. */
typedef struct rimoclientconfig {
    xnetresolverconfig Resolver; /* only for tuzHttpClientCreate */
    xnetdialconfig Dial;         /* its Affinity seeds the worker rotation */
    rimo1callconfig Call;
    rimo1exchangeconfig Exchange; /* its body limit is every call's default */
    uint64 Timeout;               /* microseconds for a whole call */
    uint64 IdleTimeout;           /* microseconds without transport progress */
    xnetproxy *Proxy;             /* the default proxy; NULL: direct */
    rimoredirectconfig Redirect;
    rimoretryconfig Retry;
    xcookiejar *Cookies;
    rimodecompressconfig Decompress;
    rimoclientcacheconfig Cache;
    rimoclientpoolconfig Pool;
    xtlsstreamconfig TlsStream;
    const xtlscontext *TlsContext;   /* NULL: a default context */
    const xtlsverifier *TlsVerifier; /* NULL: the system store when SystemTrust */
    bool SystemTrust;
    rimoresumeconfig Resume;
} rimoclientconfig;

typedef enum rimoclientstate {
    RIMO_CLIENT_RUNNING = 0,
    RIMO_CLIENT_DRAINING = 1,
    RIMO_CLIENT_ABORTING = 2,
    RIMO_CLIENT_CLOSED = 3
} rimoclientstate;

/* Each field is read atomically, the whole not at one instant. */
typedef struct rimoclientstats {
    size_t ActiveConnections;
    size_t IdleConnections;
    size_t ClosingConnections;
    size_t WaitingCalls;
    uint64 RequestsStarted;
    uint64 RequestsCompleted;
    uint64 ConnectionsOpened;
    uint64 ConnectionsReused;
    uint64 ConnectionsClosed;
    uint64 PoolWaits;
    uint64 PoolRejected;
    uint64 RedirectsFollowed;
} rimoclientstats;

bool tuzHttpClientConfigInit(rimoclientconfig *pConfig);
bool tuzHttpClientPoolConfigInit(rimoclientpoolconfig *pConfig);

/* The engine must be running; it stays pinned for the client's life. A
 * NULL config means the defaults. */
rimoclient *tuzHttpClientCreate(xnetengine *pEngine, const rimoclientconfig *pConfig);
/* The resolver is borrowed and must outlive the client and its calls. */
rimoclient *tuzHttpClientCreateWithResolver(xnetengine *pEngine, xnetresolver *pResolver,
                                            const rimoclientconfig *pConfig);
#ifdef RIMO_FEATURE_HTTP_CLIENT_HTTPS
/* Defaults with this context and verifier; no verifier: the system store. */
rimoclient *tuzHttpClientCreateTls(xnetengine *pEngine, const xtlscontext *pContext, const xtlsverifier *pVerifier);
#endif
rimoclient *tuzHttpClientRef(rimoclient *pClient);
/* The last owner starts a drain; calls in flight still finish. */
void tuzHttpClientDestroy(rimoclient *pClient);

bool tuzHttpClientDrain(rimoclient *pClient);
/* True for every client, also one already aborting or closed. */
bool tuzHttpClientAbort(rimoclient *pClient);
rimoclientstate tuzHttpClientState(const rimoclient *pClient);
xnetengine *tuzHttpClientEngine(const rimoclient *pClient);
#ifdef RIMO_FEATURE_HTTP_CLIENT_PROXY
const xnetproxy *tuzHttpClientProxy(const rimoclient *pClient);
#endif
/* Closes every idle connection; returns how many left the pool. */
size_t tuzHttpClientCloseIdle(rimoclient *pClient);
bool tuzHttpClientStats(const rimoclient *pClient, rimoclientstats *pStats);
#ifdef RIMO_FEATURE_HTTP_CLIENT_FUTURE
/* Succeeds, with no value, once the client is closed. */
xfuture *tuzHttpClientWaitAsync(rimoclient *pClient);
#endif

/* ---- Calls -------------------------------------------------------------- */

/* One execution of a request against a client: reference counted, run on
 * one network worker, completed once. */
typedef struct rimocall rimocall;

/* Each runs on the call's worker with the response borrowed; false stops
 * the call, the thread's current error becoming the cause. */
typedef struct rimocallevents {
    bool (*Informational)(rimocall *pCall, rimoresponse *pResponse, ptr Data);
    bool (*Headers)(rimocall *pCall, rimoresponse *pResponse, ptr Data);
    bool (*Body)(rimocall *pCall, rimoresponse *pResponse, xbytesview Chunk, ptr Data); /* none: buffered */
    ptr Data;
} rimocallevents;

typedef enum rimoproxymode {
    RIMO_PROXY_DEFAULT = 0, /* the client's default proxy, if any; Proxy must be null */
    RIMO_PROXY_DIRECT = 1,  /* no proxy; Proxy must be null */
    RIMO_PROXY_EXPLICIT = 2 /* Proxy, which must be given */
} rimoproxymode;

typedef struct rimoproxyoptions {
    rimoproxymode Mode;
    xnetproxy *Proxy; /* borrowed; the call retains it */
} rimoproxyoptions;

/* Accepted and ignored: no automatic retries, cookies or cache. */
typedef struct rimocallretry {
    uint32 Mode;
    uint32 Flags;
} rimocallretry;

typedef struct rimocallcookies {
    uint32 Flags;
    xstrview PartitionKey;
} rimocallcookies;

typedef struct rimocallcache {
    uint32 Mode;
    xstrview PartitionKey;
} rimocallcache;

/* Copied whole at submission. Time-outs in microseconds: 0 inherits the
 * client's, RIMO_CLIENT_TIMEOUT_NONE switches the limit off. A
 * ResponseBodyLimit of 0 inherits the client's exchange body limit. */
typedef struct rimocalloptions {
    rimo1requestoptions Request;
    rimocallevents Events;
    xcancel *Cancel; /* retained for the call's life */
    uint64 Timeout;
    uint64 IdleTimeout;
    uint64 ResponseBodyLimit;
    rimoproxyoptions Proxy;
    rimoredirectmode Redirect;
    rimocallretry Retry;
    rimocallcookies Cookies;
    rimodecompressmode Decompress;
    rimocallcache Cache;
} rimocalloptions;

/* Borrowed by the completion callback. Response and, after an upgrade, the
 * Tcp or Tls stream pass to the callback; Buffered counts the bytes beyond
 * the response left in the upgraded stream's receive buffer. */
typedef struct rimocallresult {
    xnetresult Result;
    rimoresponse *Response;
    xnetstream *Tcp;
    xtlsstream *Tls;
    const xerror *Error;
    rimocallinfo Info;
    size_t Buffered;
    bool Upgraded;
} rimocallresult;

/* Runs once, on the call's worker. */
typedef void (*rimocallproc)(rimocall *pCall, const rimocallresult *pResult, ptr Data);

/* The defaults: automatic target, no events, no token, every limit and
 * policy inherited from the client. */
void tuzHttpCallOptionsInit(rimocalloptions *pOptions);
/* DEFAULT and no proxy. */
void tuzHttpProxyOptionsInit(rimoproxyoptions *pOptions);

/* Any thread. The request is copied; pOptions NULL means the defaults. On
 * success the caller owns one reference; on failure nothing was taken over
 * and Done is never called. */
rimocall *tuzHttpClientDo(rimoclient *pClient, const rimorequest *pRequest, const rimocalloptions *pOptions,
                          rimocallproc Done, ptr Data);
rimocall *tuzHttpCallRef(rimocall *pCall);
void tuzHttpCallDestroy(rimocall *pCall);
/* Any thread: true when this cancellation was accepted; false once one was
 * or the call ended. */
bool tuzHttpCallCancel(rimocall *pCall);
/* Pause on the call's worker, Resume from any thread; both false without an
 * error while no HTTP/1 exchange runs. */
bool tuzHttpCallPause(rimocall *pCall);
bool tuzHttpCallResume(rimocall *pCall);
bool tuzHttpCallPaused(const rimocall *pCall);
xnetworker *tuzHttpCallWorker(const rimocall *pCall);
/* A copy of the current hop's request (after a redirect, the redirected
 * one). */
rimorequest *tuzHttpCallRequestClone(const rimocall *pCall);
rimocallstate tuzHttpCallState(const rimocall *pCall);
/* The terminal error once the call ended (NULL on success and before). */
const xerror *tuzHttpCallError(const rimocall *pCall);
bool tuzHttpCallInfo(const rimocall *pCall, rimocallinfo *pInfo);

#ifdef RIMO_FEATURE_HTTP_CLIENT_FUTURE
/* The future's value is an owned rimoresult. */
xfuture *tuzHttpClientDoAsync(rimoclient *pClient, const rimorequest *pRequest, const rimocalloptions *pOptions);
#endif
/* Blocks; refused on a worker of the client's engine. */
rimoresult *tuzHttpClientDoSync(rimoclient *pClient, const rimorequest *pRequest, const rimocalloptions *pOptions);

/* ---- Convenience -------------------------------------------------------- */

/* Each builds its request (POST and SendBytes always attach the body, an
 * empty ContentType adds no Content-Type field), submits it with the form
 * named and answers what the submission answered. */
#ifdef RIMO_FEATURE_HTTP_CLIENT_EASY
rimocall *tuzHttpClientGet(rimoclient *pClient, xstrview Url, const rimocalloptions *pOptions, rimocallproc Done,
                           ptr Data);
rimocall *tuzHttpClientPost(rimoclient *pClient, xstrview Url, xbytesview Body, xstrview ContentType,
                            const rimocalloptions *pOptions, rimocallproc Done, ptr Data);
rimocall *tuzHttpClientSendBytes(rimoclient *pClient, xstrview Method, xstrview Url, xbytesview Body,
                                 xstrview ContentType, const rimocalloptions *pOptions, rimocallproc Done, ptr Data);
/* Blocking: refused on a worker of the client's engine. */
rimoresult *tuzHttpClientGetSync(rimoclient *pClient, xstrview Url, const rimocalloptions *pOptions);
rimoresult *tuzHttpClientPostSync(rimoclient *pClient, xstrview Url, xbytesview Body, xstrview ContentType,
                                  const rimocalloptions *pOptions);
rimoresult *tuzHttpClientSendBytesSync(rimoclient *pClient, xstrview Method, xstrview Url, xbytesview Body,
                                       xstrview ContentType, const rimocalloptions *pOptions);
#endif
#ifdef RIMO_FEATURE_HTTP_CLIENT_EASY_FUTURE
xfuture *tuzHttpClientGetAsync(rimoclient *pClient, xstrview Url, const rimocalloptions *pOptions);
xfuture *tuzHttpClientPostAsync(rimoclient *pClient, xstrview Url, xbytesview Body, xstrview ContentType,
                                const rimocalloptions *pOptions);
xfuture *tuzHttpClientSendBytesAsync(rimoclient *pClient, xstrview Method, xstrview Url, xbytesview Body,
                                     xstrview ContentType, const rimocalloptions *pOptions);
#endif

#endif /* RIMO_FEATURE_HTTP_CLIENT */

#if defined(RIMO_FEATURE_HTTP_CLIENT_REDIRECT) || defined(RIMO_FEATURE_HTTP_CLIENT_DECOMPRESS)
TUZ_END_DECLS
#endif

#endif
