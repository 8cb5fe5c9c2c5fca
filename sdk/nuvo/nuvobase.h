/* The host's contract with the applications it runs and the processes that
 * embed it: server and host records of nuvo.json (an ABI: fields are only
 * ever appended), the run states, the application-file calls, the stop
 * request. C99; the application sees it through the compiler's SDK file
 * system. The embedding entry, for processes rather than scripts, is
 * nuvoembed.h. */
#ifndef NUVO_NUVOBASE_H
#define NUVO_NUVOBASE_H

#include <tuz/cancel.h>
#include <tuz/file.h>
#include <tuz/forward.h>
#include <tuz/net.h>
#include <tuz/tcp.h>
#include <tuz/udp.h>
#include <tuz/value.h>
#include <tuz/vfs.h>

#ifdef __cplusplus
extern "C" {
#endif


typedef int32_t NUVO_RunState;
#define NUVO_RUN_STARTING 0
#define NUVO_RUN_RUNNING 1
#define NUVO_RUN_RELOAD_FAILED 2
#define NUVO_RUN_STOPPING 3
#define NUVO_RUN_STOPPED 4

typedef struct NUVO_ServerInfo NUVO_ServerInfo;

typedef struct NUVO_HostInfo {
    bool Enabled;
    char *Name;
    char *Host;
    char *Path;
    char *DevLang;
    char *DevFile;
    char *TlsCA;
    char *TlsCert;
    char *TlsKey;
    NUVO_RunState State;
    void *Runtime;
    NUVO_ServerInfo *Server;
    xvalue *Custom;
    char *DevInc;
    char *DevLib;
    void *RuntimeLock;
} NUVO_HostInfo;

struct NUVO_ServerInfo {
    bool Enabled;
    char *Class;
    char *Name;
    char *IP;
    uint16_t Port;
    bool TLS;
    uint16_t PortTLS;
    char *IPTLS;
    uint32_t Backlog;
    size_t RecvLimit;
    NUVO_HostInfo *DefaultHost;
    uint32_t HostCount;
    NUVO_HostInfo **Hosts;
    NUVO_RunState State;
    void *Runtime;
    xnetengine *Engine;
    xvalue *Custom;
    void *Generation;
    void *ConfigOwner;
    uint16_t PortBound;
};

/* Class tests: "http" and "app" are assembled and served alike. Inline, so
 * the host exports only nuvo-prefixed names. */
static inline bool NUVO_ClassIsHttp(const char *serverClass)
{
    /* Spelled out: the compiler's SDK serves no <string.h>. */
    return serverClass &&
           ((serverClass[0] == 'h' && serverClass[1] == 't' && serverClass[2] == 't' && serverClass[3] == 'p' &&
             serverClass[4] == 0) ||
            (serverClass[0] == 'a' && serverClass[1] == 'p' && serverClass[2] == 'p' && serverClass[3] == 0));
}

/* Application files: a path is "/app/...", relative to the site, or an
 * absolute path inside the site directory. */
xfile *nuvoAppOpen(const char *path, const xfileoptions *options);
uint8_t *nuvoAppReadAll(const char *path, size_t *size);
bool nuvoAppStat(const char *path, bool followLink, xfileinfo *info);
const char *nuvoAppPath(void);
const char *nuvoAppPackagePath(void);

/* Raises the host's stop flag; the main loop notices it within 100 ms. */
void nuvoAppRequestStop(void);

/* ---- application services ---- */

/* The arguments after "--" on the host's command line. */
uint32_t nuvoAppArgumentCount(void);
const char *nuvoAppArgument(uint32_t index);
/* Services of other platforms: fixed "not available" answers here. */
bool nuvoAppRequestRestart(void);
bool nuvoAppConfirm(const char *message);
bool nuvoAppInstallPackage(const char *path, const char *digest);
bool nuvoAppPackageInstallPending(void);
uint64_t nuvoBackgroundLeaseAcquire(uint32_t milliseconds);
bool nuvoBackgroundLeaseRenew(uint64_t token, uint32_t milliseconds);
void nuvoBackgroundLeaseRelease(uint64_t token);
int nuvoWebviewAvailable(void);
int nuvoWebviewVersion(void);
uint64_t nuvoCurrentProcessId(void);
/* Bytes the calling user may still write on the directory's file system. */
bool nuvoDiskAvailableBytes(const char *directory, uint64_t *bytes);
/* The built-in extensions, in banner order. */
uint32_t nuvoExtensionCount(void);
const char *nuvoExtensionName(uint32_t index);
bool nuvoExtensionEnabled(const char *name);
/* Credential sealing: a secret of 1 to NUVO_CREDENTIAL_PLAIN_LIMIT bytes
 * sealed for the same user on the same machine, bound to a scope text of 1
 * to 512 bytes without control characters (the same scope opens it). The
 * output is the caller's: a tuzMalloc buffer with one zero byte after the
 * result (tuzSecureZero a secret before tuzFree). Every failure is false with
 * the outputs null and 0; the current error is left as it was. */
#define NUVO_CREDENTIAL_PLAIN_LIMIT 32768
#define NUVO_CREDENTIAL_ENVELOPE_LIMIT 65536
bool nuvoCredentialProtectionAvailable(void);
bool nuvoCredentialSeal(const char *scope, const void *plain, size_t plainSize, uint8_t **envelope,
                        size_t *envelopeSize);
bool nuvoCredentialUnseal(const char *scope, const void *envelope, size_t envelopeSize, uint8_t **plain,
                          size_t *plainSize);
/* Hands an "https://" or "http://" URL to the desktop's default handler. */
bool nuvoOpenExternalUrl(const char *url);
/* Loads the server's TLS identities again and makes them the ones new
 * handshakes choose from; open connections and other servers keep theirs.
 * The message (cleared first) says why it refused. */
bool nuvoTlsRefresh(const char *name, char *message, size_t size);
/* Atomic renames inside an anchored root: any object, never over an existing
 * name; or a regular file over another regular file. */
bool nuvoRootRenameNoReplace(xroot *root, const char *source, const char *target);
bool nuvoRootReplaceFile(xroot *root, const char *source, const char *target);

/* ---- host timers ---- */

/* Runs once on an engine worker, inside the owner host's script; must not
 * block. A reload that retires the owner's generation cancels the timer. */
typedef void (*NUVO_TimerProc)(void *data);
/* The timer's id, or 0 when the owner's server has no generation or engine,
 * no live script, or proc is null. */
uint64_t nuvoTimerAfter(NUVO_HostInfo *owner, uint32_t milliseconds, NUVO_TimerProc proc, void *data);
/* Only the calling host's own timers: false for any other id. The callback
 * may already be running when this returns. */
bool nuvoTimerCancel(uint64_t id);

/* ---- servers and hosts ---- */

/* Server records are the configuration's own. A found or retained server
 * stays valid (with its hosts) until nuvoServerRelease, across reloads;
 * enumeration callbacks borrow theirs for the call. */
typedef bool (*NUVO_EnumServersProc)(NUVO_ServerInfo *server, void *data);
typedef bool (*NUVO_EnumHostsProc)(NUVO_HostInfo *host, void *data);

NUVO_ServerInfo *nuvoServerFind(const char *name);
NUVO_ServerInfo *nuvoServerRetain(NUVO_ServerInfo *server);
void nuvoServerRelease(NUVO_ServerInfo *server);
void nuvoEnumServers(NUVO_EnumServersProc callback, void *data);
/* No lock: the caller's server lease keeps the hosts. */
NUVO_HostInfo *nuvoHostFind(NUVO_ServerInfo *server, const char *name);
void nuvoEnumHosts(NUVO_ServerInfo *server, NUVO_EnumHostsProc callback, void *data);
/* A new reference to the configuration's root (tuzValueRelease it), or NULL. */
xvalue *nuvoConfigRoot(void);

/* ---- reloads ---- */

/* A reload replaces a server (or every server) by a new generation built
 * from the files as they are now; the old one drains its connections. A
 * failed reload changes nothing. Submissions return an id (0 when refused)
 * whose outcome nuvoReloadQuery reads while it is among the last 256. */
typedef uint64_t NUVO_ReloadId;

typedef int32_t NUVO_ReloadState;
#define NUVO_RELOAD_UNKNOWN 0
#define NUVO_RELOAD_ACCEPTED 1
#define NUVO_RELOAD_PREPARING 2
#define NUVO_RELOAD_SUCCEEDED 3
#define NUVO_RELOAD_FAILED 4
#define NUVO_RELOAD_SUPERSEDED 5
#define NUVO_RELOAD_CANCELLED 6

typedef struct NUVO_ReloadResult {
    NUVO_ReloadId Id;
    NUVO_ReloadState State;
    uint64_t Revision;
    char Target[160];
    char Message[256];
} NUVO_ReloadResult;

NUVO_ReloadId nuvoReloadAllSubmit(void);
NUVO_ReloadId nuvoReloadServerSubmit(const char *serverName);
/* Reloads the host's whole server: a server generation is published whole. */
NUVO_ReloadId nuvoReloadHostSubmit(const NUVO_HostInfo *host);
bool nuvoReloadAll(void);
bool nuvoReloadServer(const char *serverName);
bool nuvoReloadHost(const NUVO_HostInfo *host);
bool nuvoReloadQuery(NUVO_ReloadId id, NUVO_ReloadResult *result);
/* Inside a reload candidate's ServiceInit only: the value the predecessor's
 * ServiceSwap exported for this host (the caller releases it), else NULL. */
xvalue *nuvoSwapTake(const NUVO_HostInfo *host);

/* ---- application ABI: entry points a script may export ---- */

/* The protocol layers' types an application receives (tuz/forward.h) are
 * opaque here. */

typedef int32_t NUVO_RequestResult;
#define NUVO_OK 0
#define NUVO_FALLBACK 1
#define NUVO_TAKEOVER 2

/* Views valid during the call. */
typedef struct NUVO_HttpReq {
    xnetstream *tcp;
    xtlsstream *tls;
    const rimo1head *head;
    rimo1body *body;
    const NUVO_HostInfo *host;
    NUVO_ServerInfo *server;
} NUVO_HttpReq;

typedef struct NUVO_StreamConn {
    xnetstream *tcp;
    xtlsstream *tls;
} NUVO_StreamConn;

#define NUVO_SYM_SERVICE_INIT "ServiceInit"
#define NUVO_SYM_SERVICE_UNIT "ServiceUnit"
#define NUVO_SYM_SERVICE_SWAP "ServiceSwap"
#define NUVO_SYM_REQUEST_PROC "RequestProc"
#define NUVO_SYM_EVENT_OPEN "EventOpen"
#define NUVO_SYM_EVENT_DATA "EventData"
#define NUVO_SYM_EVENT_CLOSE "EventClose"
#define NUVO_SYM_EVENT_DGRAM "EventDgram"
#define NUVO_SYM_WS_OPEN "WsOpen"
#define NUVO_SYM_WS_TEXT "WsText"
#define NUVO_SYM_WS_BINARY "WsBinary"
#define NUVO_SYM_WS_PING "WsPing"
#define NUVO_SYM_WS_PONG "WsPong"
#define NUVO_SYM_WS_CLOSE "WsClose"
#define NUVO_SYM_WS_WRITABLE "WsWritable"

/* Entry-point types only: an application defines the functions itself. */
typedef void (*NUVO_ServiceInitProc)(NUVO_HostInfo *host);
typedef void (*NUVO_ServiceUnitProc)(NUVO_HostInfo *host);
typedef bool (*NUVO_ServiceSwapProc)(NUVO_HostInfo *oldHost, xvalue **out);
typedef NUVO_RequestResult (*NUVO_RequestProcProc)(NUVO_HttpReq *req);
typedef void (*NUVO_EventOpenProc)(NUVO_HostInfo *host, NUVO_StreamConn *conn);
typedef void (*NUVO_EventDataProc)(NUVO_HostInfo *host, NUVO_StreamConn *conn, xnetbuf *received);
typedef void (*NUVO_EventCloseProc)(NUVO_HostInfo *host, NUVO_StreamConn *conn, xnetresult result,
                                    const xerror *error);
typedef void (*NUVO_EventDgramProc)(NUVO_HostInfo *host, xnetudp *socket, const xnetudpmessage *message);
typedef void (*NUVO_WsOpenProc)(NUVO_HostInfo *host, xwsstream *stream);
typedef void (*NUVO_WsTextProc)(NUVO_HostInfo *host, xwsstream *stream, xstrview text);
typedef void (*NUVO_WsBinaryProc)(NUVO_HostInfo *host, xwsstream *stream, xbytesview data);
typedef void (*NUVO_WsPingProc)(NUVO_HostInfo *host, xwsstream *stream, xbytesview payload);
typedef void (*NUVO_WsPongProc)(NUVO_HostInfo *host, xwsstream *stream, xbytesview payload);
typedef void (*NUVO_WsCloseProc)(NUVO_HostInfo *host, xwsstream *stream, uint16_t code, xstrview reason);
/* After a send on the stream answered XNET_RESULT_AGAIN (its queue was
 * full), once there is room again: the message can be sent now. */
typedef void (*NUVO_WsWritableProc)(NUVO_HostInfo *host, xwsstream *stream);

/* ---- nested compilers ---- */

/* ---- outbound HTTP and the system proxy ---- */

#define NUVO_FETCH_REQUEST_VERSION 3u
#define NUVO_FETCH_RESPONSE_VERSION 1u
#define NUVO_FETCH_FOLLOW_REDIRECTS 0x1u
#define NUVO_FETCH_DECOMPRESS 0x2u
#define NUVO_FETCH_PUBLIC_ADDRESSES_ONLY 0x4u
#define NUVO_FETCH_FLAGS_V1 0x7u
#define NUVO_FETCH_HEADER_LIMIT 32u
#define NUVO_FETCH_HEADER_BYTES_LIMIT 65536u
#define NUVO_FETCH_URL_LIMIT 16384u
#define NUVO_FETCH_BODY_LIMIT 67108864u
#define NUVO_FETCH_REDIRECT_LIMIT 20u
#define NUVO_FETCH_TIMEOUT_LIMIT 300000000ull

/* Error codes of domain "nuvo.fetch". */
typedef enum nuvo_fetch_error {
    NUVO_FETCH_ERROR_ARGUMENT = 1,
    NUVO_FETCH_ERROR_UNAVAILABLE = 2,
    NUVO_FETCH_ERROR_TRANSPORT = 3,
    NUVO_FETCH_ERROR_RESPONSE = 4,
    NUVO_FETCH_ERROR_MEMORY = 5,
    /* The peer closed before a complete response; only the caller may
     * replay a request that is safe to repeat. */
    NUVO_FETCH_ERROR_INCOMPLETE = 6
} nuvo_fetch_error;

typedef struct NUVO_FetchHeader {
    const char *Name;
    const char *Value;
} NUVO_FetchHeader;

/* Each field of the final response, in order, after a complete success;
 * the views are borrowed for the call. */
typedef void (*NUVO_FetchResponseHeaderProc)(void *data, uint16_t status, xstrview name, xstrview value);

/* Versioned by prefix: 72 bytes for version 1, 96 for 2, 112 for 3; a caller
 * of an older version supplies only its prefix. Times in microseconds. */
typedef struct NUVO_FetchRequest {
    uint32_t Size;
    uint32_t Version;
    const char *Url;
    const NUVO_FetchHeader *Headers;
    size_t HeaderCount;
    uint64_t Timeout;
    uint64_t IdleTimeout;
    size_t MaxBodyBytes;
    uint32_t MaxRedirects;
    uint32_t Flags;
    xcancel *Cancel;
    /* version 2: NULL means "GET"; the body is borrowed for the call */
    const char *Method;
    const void *Body;
    size_t BodySize;
    /* version 3 */
    NUVO_FetchResponseHeaderProc OnResponseHeader;
    void *ResponseHeaderData;
} NUVO_FetchRequest;

/* Filled by nuvoFetch, released with nuvoFetchResponseUnit. Body holds
 * BodySize bytes and a zero byte; FetchedAt is in Unix microseconds. */
typedef struct NUVO_FetchResponse {
    uint32_t Size;
    uint32_t Version;
    uint16_t Status;
    uint16_t Reserved;
    uint32_t Redirects;
    char *FinalUrl;
    char *ContentType;
    uint8_t *Body;
    size_t BodySize;
    int64_t FetchedAt;
} NUVO_FetchResponse;

/* Blocks the calling thread, which must not be a worker of the host's
 * network engine; false with the current error and the response zeroed. */
bool nuvoFetch(const NUVO_FetchRequest *request, NUVO_FetchResponse *response);
/* Frees a successful response's copies and zeroes it; NULL is ignored. */
void nuvoFetchResponseUnit(NUVO_FetchResponse *response);

#define NUVO_SYSTEM_PROXY_VERSION 1u
#define NUVO_SYSTEM_PROXY_DIRECT 0u
#define NUVO_SYSTEM_PROXY_HTTP_CONNECT 1u
#define NUVO_SYSTEM_PROXY_SOCKS5 2u

/* Size and Version are the caller's. Password holds the proxy's credentials:
 * clear the whole record once the transport is made. */
typedef struct NUVO_SystemProxyInfo {
    uint32_t Size;
    uint32_t Version;
    uint32_t Kind;
    uint16_t Port;
    char Host[256];
    char User[256];
    char Password[4097];
    char Reason[192];
} NUVO_SystemProxyInfo;

/* The proxy the system would use for an "http://" or "https://" URL: true
 * with DIRECT or an endpoint, false with Reason. A record of the wrong Size
 * or Version is left untouched. */
bool nuvoSystemProxyResolve(const char *url, uint32_t timeoutMs, NUVO_SystemProxyInfo *result);

/* The records' sizes are part of the contract (C99: no static assertion). */
typedef char NUVO_FetchRequestV1Size[offsetof(NUVO_FetchRequest, Method) == 72 ? 1 : -1];
typedef char NUVO_FetchRequestV2Size[offsetof(NUVO_FetchRequest, OnResponseHeader) == 96 ? 1 : -1];
typedef char NUVO_FetchRequestSize[sizeof(NUVO_FetchRequest) == 112 ? 1 : -1];
typedef char NUVO_FetchResponseSize[sizeof(NUVO_FetchResponse) == 56 ? 1 : -1];
typedef char NUVO_SystemProxyInfoSize[sizeof(NUVO_SystemProxyInfo) == 4816 ? 1 : -1];

struct TCCState;

#define NUVO_TCC_CONFIG_VERSION 1u
#define NUVO_TCC_RESTRICT_HOST_SYMBOLS 0x1u
#define NUVO_TCC_CONFIG_FLAGS_V1 0x1u

/* Error codes of domain "nuvo.tcc". */
#define NUVO_TCC_ERROR_CONFIG 1
#define NUVO_TCC_ERROR_RUNTIME 2
#define NUVO_TCC_ERROR_FILESYSTEM 3
#define NUVO_TCC_ERROR_CREATE 4

/* 32 bytes; Size must cover Flags (28). The VFS and root are borrowed
 * during creation. */
typedef struct nuvo_tcc_config {
    uint32_t Size;
    uint32_t Version;
    xvfs *ApplicationVfs;
    const char *ApplicationRoot;
    uint32_t Flags;
} nuvo_tcc_config;

/* Defaults from the calling thread's script context. */
void nuvoTccConfigInit(nuvo_tcc_config *config);
/* A compiler state whose files come from the application and SDK file
 * systems, or NULL: the "nuvo.tcc" error goes to *error when given (the
 * current error stays clear), else becomes current. */
struct TCCState *nuvoCreateTCCEx(const nuvo_tcc_config *config, xerror **error);
struct TCCState *nuvoCreateTCC(void);
void nuvoDestroyTCC(struct TCCState *state);
xvfs *nuvoApplicationVfs(void);

#ifdef __cplusplus
}
#endif

#endif
