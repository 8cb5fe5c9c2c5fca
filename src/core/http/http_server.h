/* HTTP serving of "http" and "app" servers: the virtual-host table, the
 * protocol server object with its limits, the per-connection record with
 * its processing state, the response writers the host answers with, and the
 * static sites with their error pages and file pump. Connections run on
 * their stream's engine worker; the server object is read-only once built. */
#ifndef NUVO_HTTP_SERVER_H
#define NUVO_HTTP_SERVER_H

#include "core/serve/connections.h"
#include "core/serve/generation.h"
#include "core/serve/protocol_server.h"
#include "core/serve/tls_identity.h"

#include <tuz/http1.h>
#include <tuz/websocket.h>

extern "C" {

/* ---- virtual hosts ---- */

typedef struct nuvovhostentry {
    char *Alias;
    size_t Length;
    NUVO_HostInfo *Host;
} nuvovhostentry;

typedef struct nuvovhosttable {
    NUVO_HostInfo *DefaultHost;
    nuvovhostentry *Entries;
    uint32_t Count;
} nuvovhosttable;

bool nuvoVhostTableBuild(const NUVO_ServerInfo *server, nuvovhosttable *table, char *error);
void nuvoVhostTableFree(nuvovhosttable *table);
/* -1: malformed or ambiguous Host or target; 0: no host; 1: *host set. */
int nuvoVhostResolve(const nuvovhosttable *table, const rimo1head *head, bool http11, NUVO_HostInfo **host);
int nuvoVhostLookup(const nuvovhosttable *table, xstrview name, NUVO_HostInfo **host);
/* The request names a loopback name or address or one of the aliases (or no
 * name at all); what a loopback-bound server accepts. */
bool nuvoVhostLoopbackNamed(const nuvovhosttable *table, const rimo1head *head);
/* The same for the request's Origin: none passes (not a browser), the opaque
 * "null", a second Origin or one that does not parse does not. */
bool nuvoVhostLoopbackOrigin(const nuvovhosttable *table, const rimo1head *head);
/* Every listen address of the server is a loopback one and its
 * "loopback_host_check" is not false: requests must name it as such. */
bool nuvoServerLoopbackOnly(const NUVO_ServerInfo *server);

/* ---- static sites ---- */

enum { NUVO_STATIC_EXTRA_FIELDS = 8 };

typedef struct nuvostaticsite {
    NUVO_HostInfo *Host;
    char *Root;
    char *HeaderBlock;
    size_t HeaderBlockSize;
    rimofield Extra[NUVO_STATIC_EXTRA_FIELDS];
    uint32_t ExtraCount;
    bool HidesSources; /* the root is the application directory: no .c or .h file is served */
    struct nuvofilecache *Files; /* small files by relative name; null when it could not be made */
} nuvostaticsite;

/* ---- server ---- */

enum { NUVO_HTTP_FIELD_SLOTS = 48, NUVO_HTTP_TRAILER_SLOTS = 8 };

typedef struct nuvohttpserver {
    nuvoprotocolserver Base;
    nuvovhosttable Vhosts;
    nuvoconnregistry Registry;
    rimo1limits Limits;
    uint64_t BodyLimit;
    size_t RecvLimit;
    size_t PathLimit;
    uint64_t IdleTimeout;
    /* Connection deadlines in milliseconds, 0 for none (http_deadline.cpp). */
    uint64_t HeadTimeout;
    uint64_t KeepAliveTimeout;
    uint64_t SendTimeout;
    uint64_t BodyTimeout;
    uint64_t BodyMinRate; /* bytes a second a body averages after BodyTimeout's grace, 0 for none */
    nuvogenerationtimer IdleNode;
    nuvostaticsite **Sites;
    uint32_t SiteCount;
    bool LoopbackOnly; /* every listen address is a loopback one and the check is on */
    nuvotlsidentityset Identities; /* with TLS: Base.Identities, the slot's SNI context */
} nuvohttpserver;

/* The identities of a TLS server into set, made its slot's; a TLS server
 * without any cannot serve ("%s server '%s' has no usable tls identity"
 * with the scheme unless the loader told why). */
bool nuvoServerIdentitiesLoad(nuvoprotocolserver *server, nuvotlsidentityset *set, const char *scheme, char *error);
/* Stop, close-connections and destroy are the protocol server's (servers.h). */
bool nuvoHttpServerStart(NUVO_ServerInfo *server, bool bind, char *error);

/* ---- connections ---- */

enum {
    NUVO_HTTP_AWAIT_HEAD = 0,
    NUVO_HTTP_FINISH_BODY = 1,
    NUVO_HTTP_AWAIT_BODY = 2,
    NUVO_HTTP_SENDING_FILE = 3
};

/* What a connection waits for from its client, the deadline that applies. */
enum {
    NUVO_HTTP_WAIT_NONE = 0,    /* answering, closing or draining */
    NUVO_HTTP_WAIT_REQUEST = 1, /* keep-alive: the first byte of a request */
    NUVO_HTTP_WAIT_HEAD = 2,    /* the rest of a head, since its first byte */
    NUVO_HTTP_WAIT_BODY = 3     /* more body bytes, since the last ones */
};

typedef struct nuvofilesend {
    nuvofilesource Source;
    bool Active;
    bool Pumping;
    bool PumpAgain;
    bool Done;
    bool CloseAfterSend;
} nuvofilesend;

typedef struct nuvohttpconn {
    nuvoconn Base;
    nuvohttpserver *Server;
    NUVO_HostInfo *RequestHost;
    rimo1head Head;
    rimofield Fields[NUVO_HTTP_FIELD_SLOTS];
    rimo1body Body;
    rimo1body Scan;
    rimofield BodyTrailers[NUVO_HTTP_TRAILER_SLOTS];
    rimofield ScanTrailers[NUVO_HTTP_TRAILER_SLOTS];
    rimo1bodyplan Plan;
    rimo1bodylimits BodyLimits;
    uint64_t ScanOffset;
    uint32_t EmptyLines; /* skipped before the current request line */
    uint8_t *HeadBuffer;
    size_t HeadCapacity;
    uint32_t State;
    bool CloseRequested;
    bool DrainOnClose; /* the deferred close drains unread input first */
    bool Draining;
    size_t Drained;
    nuvofilesend File;
    /* The wait kind in the top bits over the monotonic milliseconds it is
     * measured from, in one word so the sweep never pairs a kind with the
     * time of another; written on the worker. */
    std::atomic<uint64_t> Wait;
    /* The body's rate deadline in monotonic milliseconds, stored before the
     * body wait it belongs to; BodyStart is the worker's own. */
    std::atomic<int64_t> BodyDeadline;
    int64_t BodyStart;
    /* The deadline sweep's view of the send queue, under the registry mutex. */
    uint64_t SweepSent;
    int64_t SweepSendSeen;    /* the queue was last seen empty or moving */
    int64_t SweepPendingSeen; /* the queue last held bytes */
} nuvohttpconn;

typedef struct nuvohttpresponse {
    uint16_t Status;
    const char *ContentType;
    uint64_t ContentLength;
    rimofield Extra[NUVO_STATIC_EXTRA_FIELDS + 1]; /* the site's, then one of the host's own (Allow, Location) */
    uint32_t ExtraCount;
    bool Head;
    const void *Body; /* BodySize bytes that leave in the head's send */
    size_t BodySize;
} nuvohttpresponse;

/* A plain listener at index of the server's slot, with the connection events. */
xnetlistener *nuvoHttpListen(nuvohttpserver *server, const xnetlistenconfig *config, uint32_t index);

/* The TLS listener at the slot's TLS index, with the connection events. */
xtlslistener *nuvoHttpListenTls(nuvohttpserver *server, const xtlslistenerconfig *config);

bool nuvoHttpWriteHead(nuvohttpconn *conn, const nuvohttpresponse *response);
bool nuvoHttpSend(nuvohttpconn *conn, const void *data, size_t size);
/* The Date field's IMF-fixdate for now, made once a second per thread;
 * empty when the clock cannot be written. */
xstrview nuvoHttpDate(void);
/* Asks for the connection's close (deferred while a file is sent). */
void nuvoHttpConnClose(nuvohttpconn *conn);
/* Runs the processing loop again (after a file was sent). */
void nuvoHttpConnProcess(nuvohttpconn *conn);

/* ---- deadlines ---- */

/* A deadline key of the server object: fallback when absent; a negative or
 * non-integer value, or one above a day (a rate key, "..._rate" in bytes a
 * second, above 1 GiB), writes "<scheme> server '<name>' ..." to error. */
bool nuvoDeadlineRead(const NUVO_ServerInfo *server, const char *scheme, const char *key, uint64_t fallback,
                      uint64_t *out, char *error);
/* head_timeout and keepalive_timeout with their defaults. */
bool nuvoHeadDeadlinesRead(const NUVO_ServerInfo *server, const char *scheme, uint64_t *head, uint64_t *keepAlive,
                           char *error);
/* A deadline of limit milliseconds (0: none) from since has passed at now. */
bool nuvoDeadlinePassed(int64_t now, int64_t since, uint64_t limit);
/* A wait's kind over the monotonic milliseconds it is measured from (now),
 * in one word, so a sweep on another thread never pairs a kind with the
 * time of another; and its two halves. */
uint64_t nuvoWaitWord(uint32_t kind);
uint32_t nuvoWaitKindOf(uint64_t word);
int64_t nuvoWaitSinceOf(uint64_t word);

/* Reads the deadline keys of the server object (defaults for absent keys). */
bool nuvoHttpDeadlinesRead(nuvohttpserver *server, char *error);
/* The shortest deadline or idle timeout that needs the sweep, 0 for none. */
uint64_t nuvoHttpSweepTimeout(const nuvohttpserver *server);
/* Closes the connections whose deadline passed (on the sweep timer). */
void nuvoHttpDeadlineSweep(nuvohttpserver *server);
/* Closes the server's connections that have waited for a request for idleMs;
 * the count of the registered connections left open. */
uint32_t nuvoHttpCloseIdle(nuvohttpserver *server, int64_t idleMs);
/* Monotonic milliseconds. */
int64_t nuvoHttpClockMs(void);
/* Starts the wait of a kind, measured from now. */
void nuvoHttpWaitSet(nuvohttpconn *conn, uint32_t kind);
/* Waits for more of a body of which received bytes came so far: the body
 * wait, and the rate deadline counted from the first body wait of the
 * request. */
void nuvoHttpBodyWait(nuvohttpconn *conn, uint64_t received);
uint32_t nuvoHttpWaitKind(const nuvohttpconn *conn);

/* ---- WebSocket servers ---- */

/* An upgrade head is an HTTP head: the same field count. */
enum { NUVO_WS_FIELD_SLOTS = NUVO_HTTP_FIELD_SLOTS };

typedef struct nuvowsserver {
    nuvoprotocolserver Base;
    nuvovhosttable Vhosts;
    nuvoconnregistry Registry;
    rimo1limits Limits;
    size_t ReadBound; /* buffered bytes without a whole head that are refused */
    char *Protocols;  /* the subprotocols a client must offer one of; null for none */
    size_t MessageLimit;
    size_t SendLimit; /* a stream's send budget: one message of MessageLimit and the control reserve */
    /* Milliseconds, 0 for none: any silence (idle_timeout); before the
     * upgrade the first byte and the rest of the head; after it the silence
     * that gets a Ping at half and a Close 1001 at the whole. */
    uint64_t IdleTimeout;
    uint64_t KeepAliveTimeout;
    uint64_t HeadTimeout;
    uint64_t WsIdleTimeout;
    nuvogenerationtimer IdleNode;
    bool LoopbackOnly;
    nuvotlsidentityset Identities;
} nuvowsserver;

bool nuvoWsServerStart(NUVO_ServerInfo *server, bool bind, char *error);
void nuvoWsServerStop(nuvoprotocolserver *server);
/* The status an upgrade request is refused with, 0 when it may go on: then
 * *host is chosen, *script retained for it and *upgrade negotiated. A 400
 * for the Sec-WebSocket-Version alone sets *version (may be null). */
uint16_t nuvoWsUpgradeCheck(const nuvowsserver *server, const rimo1head *head, NUVO_HostInfo **host,
                            struct nuvoscript **script, xwsupgrade *upgrade, bool *version);
/* A connection of a ws server whose request head is parsed: upgraded and
 * attached, or answered with the status that refuses it. */
typedef struct nuvowsconn nuvowsconn;
void nuvoWsUpgrade(nuvowsconn *connection);

/* ---- static files and error pages ---- */

nuvostaticsite *nuvoStaticSiteCreate(NUVO_HostInfo *host, nuvogeneration *generation, char *error);
void nuvoStaticSiteFree(nuvostaticsite *site);
void nuvoHttpServeStatic(nuvohttpconn *conn);
void nuvoHttpSendError(nuvohttpconn *conn, uint16_t status);
const char *nuvoMimeType(const char *name);
bool nuvoSafeRelative(xstrview text);
xfile *nuvoStaticOpen(const nuvostaticsite *site, nuvogeneration *generation, const char *relative, uint64_t *size);
bool nuvoHttpSendFile(nuvohttpconn *conn, xfile *file, uint64_t size);
/* The same from a shared open file, which the send holds a reference on. */
bool nuvoHttpSendShared(nuvohttpconn *conn, nuvofileshare *share, uint64_t size);
/* LowWater and Drain while a file is sent. */
void nuvoHttpFileResume(nuvohttpconn *conn);
/* Frees what a file transfer holds. */
void nuvoHttpFileClear(nuvohttpconn *conn);
}

#endif
