/* Start and stop of "http" and "app" servers: the protocol server object
 * with its request limits, virtual-host table, static sites and connection
 * registry, the plain listener in the server's listener slot and the idle
 * sweep. Called by server assembly at start-up and for reload candidates;
 * connections (http_conn.cpp) refer to the object until they end. */
#include "core/http/http_server.h"
#include "core/serve/script.h"
#include "core/serve/tls_runtime.h"

#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/value.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kDefaultRecvLimit = size_t(1) << 20;
constexpr uint64_t kDefaultPathLimit = 2048;
// After a reload retired the server, its keep-alive connections get this long
// without a request before they close, so the old generation can end.
constexpr int64_t kRetiredGraceMs = 2000;

bool anyRequestProc(const NUVO_ServerInfo *server)
{
    auto has = [](NUVO_HostInfo *h) {
        if (!h || !h->Enabled)
            return false;
        nuvoscript *script = nuvoScriptAcquire(h);
        bool found = script && script->Entries[NUVO_SCRIPT_REQUEST_PROC];
        nuvoScriptRelease(script);
        return found;
    };
    if (has(server->DefaultHost))
        return true;
    for (uint32_t i = 0; i < server->HostCount; ++i)
        if (has(server->Hosts[i]))
            return true;
    return false;
}

// One sweep serves the idle timeout and the connection deadlines.
int64_t sweep(nuvoprotocolserver *p)
{
    auto *s = reinterpret_cast<nuvohttpserver *>(p);
    nuvoConnRegistrySweep(&s->Registry, s->IdleTimeout);
    nuvoHttpDeadlineSweep(s);
    return nuvoConnSweepPeriod(nuvoHttpSweepTimeout(s));
}

void idleTick(xnetworker *, uint64_t, xnetresult result, ptr data)
{
    auto *s = static_cast<nuvohttpserver *>(data);
    nuvoSweepTick(&s->Base, &s->IdleNode, result, sweep, idleTick);
}

// Idle connections close; busy ones end with their answer (it says so), and
// the sweep comes back for those that went idle since. The generation's own
// sweep timer was cancelled with it, so the deadlines are kept here.
void retiredSweep(xnetworker *, uint64_t, xnetresult result, ptr data)
{
    auto *s = static_cast<nuvohttpserver *>(data);
    nuvogeneration *g = s->Base.Generation;
    if (result == XNET_RESULT_OK)
        nuvoHttpDeadlineSweep(s);
    if (result == XNET_RESULT_OK && nuvoHttpCloseIdle(s, kRetiredGraceMs) > 0 &&
        nuvoRetiredSweepSchedule(&s->Base, kRetiredGraceMs, retiredSweep, s))
        return;
    nuvoGenerationRelease(g);
}

bool readSetting(const NUVO_ServerInfo *server, const char *key, uint64_t *out, char *error)
{
    int64_t value = 0;
    char message[NUVO_MESSAGE_SIZE];
    if (!nuvoConfigCustomInt(server->Custom, key, &value, message)) {
        nuvoFormatMessage(error, "http server '%s' %s", server->Name, message);
        return false;
    }
    *out = uint64_t(value);
    return true;
}

int64_t retiredDelay(nuvoprotocolserver *) { return kRetiredGraceMs; }

void freeServer(nuvoprotocolserver *p)
{
    auto *s = reinterpret_cast<nuvohttpserver *>(p);
    for (uint32_t i = 0; i < s->SiteCount; ++i)
        nuvoStaticSiteFree(s->Sites[i]);
    tuzFree(s->Sites);
    nuvoVhostTableFree(&s->Vhosts);
    nuvoTlsIdentitySetFree(&s->Identities);
    nuvoProtocolServerFree(s);
}

const nuvoprotocolclass kHttpClass = {
    .RetiredSweep = retiredSweep,
    .RetiredDelay = retiredDelay,
    .Free = freeServer,
};

bool buildSites(nuvohttpserver *s, char *error)
{
    NUVO_ServerInfo *server = s->Base.Server;
    uint32_t capacity = 1 + server->HostCount;
    s->Sites = static_cast<nuvostaticsite **>(tuzCalloc(capacity, sizeof(nuvostaticsite *)));
    if (!s->Sites) {
        nuvoFormatMessage(error, "http static site cache allocation failed");
        return false;
    }
    for (uint32_t i = 0; i < capacity; ++i) {
        NUVO_HostInfo *h = i == 0 ? server->DefaultHost : server->Hosts[i - 1];
        if (!h || !h->Enabled)
            continue;
        error[0] = 0;
        nuvostaticsite *site = nuvoStaticSiteCreate(h, s->Base.Generation, error);
        if (!site) {
            if (!error[0])
                nuvoFormatMessage(error, "http static site cache allocation failed");
            return false;
        }
        s->Sites[s->SiteCount++] = site;
    }
    return true;
}

/* Sockets sharing a port through SO_REUSEPORT admit any process of the same
 * user that shares it too, so a port another instance holds would be split
 * with it instead of refused: one plain bind first keeps "address in use". */
bool portFree(const xnetaddr *address)
{
    xnetsocket *probe = tuzNetSocketOpen(address->Family, XNET_SOCKET_STREAM, 0);
    if (!probe)
        return false;
    bool free = tuzNetSocketSet(probe, XNET_OPTION_REUSE_ADDRESS, 1) && tuzNetSocketBind(probe, address);
    xerror *failure = free ? nullptr : tuzTakeError();
    tuzNetSocketClose(probe);
    if (failure)
        tuzSetErrorTake(failure);
    return free;
}

// How an endpoint's failures are told: "http" or "https" and its address.
struct Scheme {
    const char *Name;
    const xnetaddr *Address;
};

/* Begins the endpoint at index in the server's slot, opens it (open returns
 * the listener or null) and attaches it. A slot that refuses to begin leaves
 * the error text empty. */
template <typename Open>
bool openEndpoint(nuvohttpserver *s, uint32_t index, Scheme scheme, Open open, char *error)
{
    const char *name = s->Base.Server->Name;
    if (!nuvoListenerSlotBegin(s->Base.Slot, index)) {
        error[0] = 0;
        return false;
    }
    void *endpoint = open();
    if (!endpoint) {
        nuvoListenFailed(error, scheme.Name, name, scheme.Address);
        nuvoListenerSlotAbort(s->Base.Slot, index);
        return false;
    }
    if (!nuvoListenerSlotAttach(s->Base.Slot, index, endpoint)) {
        nuvoFormatMessage(error, "%s server '%s' listener closed during start", scheme.Name, name);
        return false;
    }
    return true;
}

/* One listener per worker on one port (SO_REUSEPORT), each keeping its
 * connections on its own worker: an accepted connection never crosses to
 * another thread, and the kernel spreads the connections over the workers. */
bool listenAll(nuvohttpserver *s, xnetlistenconfig *config, char *error)
{
    NUVO_ServerInfo *server = s->Base.Server;
    uint32_t workers = tuzNetEngineWorkerCount(server->Engine);
    uint32_t count = workers < uint32_t(NUVO_TCP_LISTENERS_MAX) ? workers : uint32_t(NUVO_TCP_LISTENERS_MAX);
    if (count > 1) {
        if (config->Address.Port != 0 && !portFree(&config->Address)) {
            nuvoListenFailed(error, "http", server->Name, &config->Address);
            return false;
        }
        config->ReusePort = true;
        config->ExclusiveAddress = false;
        // More workers than listeners: each listener hands connections round.
        config->Distribution = count == workers ? XNET_ACCEPT_LOCAL : XNET_ACCEPT_ROUND_ROBIN;
    }
    for (uint32_t k = 0; k < (count ? count : 1); ++k) {
        uint32_t index = k == 0 ? uint32_t(NUVO_ENDPOINT_TCP) : NUVO_ENDPOINT_TCP_MORE + k - 1;
        config->Affinity = k;
        xnetlistener *listener = nullptr;
        if (!openEndpoint(s, index, Scheme{"http", &config->Address},
                          [&] { return listener = nuvoHttpListen(s, config, index); }, error))
            return false;
        xnetaddr local;
        // The others join the port the first was given.
        if (k == 0 && tuzNetListenerLocal(listener, &local)) {
            server->PortBound = local.Port;
            config->Address.Port = local.Port;
        }
    }
    return true;
}

// Plaintext a connection may hold: a whole receive limit and the record
// that completes it.
constexpr size_t kRecordPlaintext = 16384;

/* The TLS endpoint: one listener on its own port, its sessions under a
 * context of the runtime's policy and limits but room for a receive limit
 * of plaintext, the SNI choice over the slot's identities. */
bool listenTls(nuvohttpserver *s, const xnetlistenconfig *listen, char *error)
{
    NUVO_ServerInfo *server = s->Base.Server;
    xtlscontext *runtime = nuvoTlsRuntimeContext();
    if (!runtime || s->RecvLimit >= SIZE_MAX - kRecordPlaintext) {
        nuvoFormatMessage(error, "https server '%s' TLS receive window is invalid", server->Name);
        return false;
    }
    xtlscontextconfig contextConfig;
    tuzTlsContextConfigInit(&contextConfig);
    contextConfig.Policy = tuzTlsContextPolicy(runtime);
    contextConfig.Limits = *tuzTlsContextLimits(runtime);
    contextConfig.Limits.PlainLimit = s->RecvLimit + kRecordPlaintext;
    xtlscontext *context = tuzTlsContextCreate(&contextConfig);
    if (!context) {
        nuvoFormatMessage(error, "https server '%s' TLS receive context creation failed", server->Name);
        return false;
    }
    xtlslistenerconfig config;
    tuzTlsListenerConfigInit(&config);
    config.Listen = *listen;
    nuvoTlsHandshakeKeysApply(server, &config);
    config.Tls.Context = context;
    config.Tls.Identity = s->Identities.Entries[0].Identity;
    config.Tls.Select = nuvoTlsSelectIdentity;
    config.Tls.SelectContext = s->Base.Slot;
    // A close of the host's ends once close_notify has left (see the
    // runtime's listeners).
    config.Stream.CloseUnanswered = true;
    // The listener holds the context from its start on.
    bool opened = openEndpoint(s, NUVO_ENDPOINT_TLS, Scheme{"https", &listen->Address},
                               [&] { return nuvoHttpListenTls(s, &config); }, error);
    tuzTlsContextRelease(context);
    return opened;
}

}  // namespace

extern "C" {

// The loopback checks are on unless "loopback_host_check" is false.
bool nuvoServerLoopbackOnly(const NUVO_ServerInfo *server)
{
    auto loopback = [](const char *ip) {
        xnetaddr address;
        if (!ip || !*ip)
            return false;
        bool parsed = tuzNetAddrParse(&address, ip, 0);
        if (!parsed)
            tuzClearError();
        return parsed && tuzNetAddrIsLoopback(&address);
    };
    xvalue *v = server->Custom ? tuzValueObjectGet(server->Custom, TUZ_STR_LITERAL("loopback_host_check")) : nullptr;
    bool on = true;
    if (v && tuzValueType(v) == XVALUE_BOOL)
        tuzValueGetBool(v, &on);
    // A TLS endpoint listens on its own address, or on the plain one.
    const char *tls = server->IPTLS && *server->IPTLS ? server->IPTLS : server->IP;
    return on && loopback(server->IP) && (!server->TLS || loopback(tls));
}

bool nuvoServerIdentitiesLoad(nuvoprotocolserver *p, nuvotlsidentityset *set, const char *scheme, char *error)
{
    NUVO_ServerInfo *server = p->Server;
    error[0] = 0;
    if (!nuvoTlsRuntimeContext() || !nuvoTlsIdentitySetLoad(server, set, error) || set->Count == 0) {
        if (!error[0])
            nuvoFormatMessage(error, "%s server '%s' has no usable tls identity", scheme, server->Name);
        return false;
    }
    if (!nuvoTlsHandshakeKeysCheck(server, scheme, error))
        return false;
    p->Tls = true;
    p->Identities = set;
    return true;
}

bool nuvoHttpServerStart(NUVO_ServerInfo *server, bool bind, char *error)
{
    auto *s = nuvoProtocolServerCreate<nuvohttpserver>(server, &kHttpClass);
    if (!s) {
        nuvoFormatMessage(error, "http server '%s' create failed", server->Name);
        return false;
    }

    if (!anyRequestProc(server))
        printf("[nuvo] http server '%s' static-only mode\n", server->Name);
    uint16_t port = server->Port != 0 ? server->Port : nuvoServerPortRecall(server->Name);
    xnetlistenconfig config;
    if (!nuvoServerListenConfig(server, server->IP, port, &config)) {
        nuvoFormatMessage(error, "http server '%s' addr parse failed", server->Name);
        return false;
    }
    xnetlistenconfig tlsConfig;
    const char *tlsIp = nuvoIpOrAny(server->IPTLS && *server->IPTLS ? server->IPTLS : server->IP);
    if (server->TLS && !nuvoServerListenConfig(server, tlsIp, server->PortTLS, &tlsConfig)) {
        nuvoFormatMessage(error, "https server '%s' tls addr parse failed", server->Name);
        return false;
    }
    if (!nuvoConnRegistryInit(&s->Registry)) {
        nuvoFormatMessage(error, "registry init failed");
        return false;
    }
    s->Base.Registry = &s->Registry;
    if (!nuvoVhostTableBuild(server, &s->Vhosts, error))
        return false;

    s->RecvLimit = server->RecvLimit != 0 ? server->RecvLimit : kDefaultRecvLimit;
    uint64_t headerLimit, pathLimit, bodyLimit;
    if (!readSetting(server, "header_limit", &headerLimit, error) ||
        !readSetting(server, "path_limit", &pathLimit, error) ||
        !readSetting(server, "body_limit", &bodyLimit, error) ||
        !readSetting(server, "idle_timeout", &s->IdleTimeout, error) || !nuvoHttpDeadlinesRead(s, error))
        return false;
    tuzHttp1LimitsInit(&s->Limits);
    if (headerLimit != 0)
        s->Limits.MaxHead = headerLimit > SIZE_MAX ? SIZE_MAX : size_t(headerLimit);
    if (s->Limits.MaxFields > NUVO_HTTP_FIELD_SLOTS)
        s->Limits.MaxFields = NUVO_HTTP_FIELD_SLOTS;
    s->PathLimit = size_t(pathLimit != 0 ? pathLimit : kDefaultPathLimit);
    s->BodyLimit = bodyLimit != 0 ? bodyLimit : s->RecvLimit;
    if (s->RecvLimit < s->Limits.MaxHead) {
        nuvoFormatMessage(error, "http server '%s' header_limit exceeds recv_limit", server->Name);
        return false;
    }
    if (s->RecvLimit < s->BodyLimit) {
        nuvoFormatMessage(error, "http server '%s' body_limit exceeds recv_limit", server->Name);
        return false;
    }
    s->LoopbackOnly = nuvoServerLoopbackOnly(server);
    if (!buildSites(s, error))
        return false;
    if (server->TLS && !nuvoServerIdentitiesLoad(&s->Base, &s->Identities, "https", error))
        return false;
    if (bind) {
        if (!nuvoProtocolServerSlotCreate(&s->Base)) {
            nuvoFormatMessage(error, "http listener slot create failed");
            return false;
        }
        if (!listenAll(s, &config, error))
            return false;
        if (port == 0 && server->PortBound != 0)
            nuvoServerPortRemember(server->Name, server->PortBound);
        if (server->TLS && !listenTls(s, &tlsConfig, error))
            return false;
    }
    // One sweep serves the idle timeout and the connection deadlines.
    if (uint64_t sweep = nuvoHttpSweepTimeout(s);
        sweep != 0 &&
        !nuvoGenerationTimerStart(s->Base.Generation, nuvoConnSweepPeriod(sweep), idleTick, s, s, &s->IdleNode)) {
        nuvoFormatMessage(error, "http server '%s' idle timer start failed", server->Name);
        return false;
    }
    // An automatic port shows the one the system gave.
    printf("[nuvo] server '%s' http%s %s on %s:%u", server->Name, server->TLS ? "+https" : "",
           bind ? "bound" : "prepared", nuvoIpOrAny(server->IP),
           unsigned(bind && server->PortBound ? server->PortBound : port));
    if (server->TLS)
        printf(" and %s:%u", tlsIp, unsigned(server->PortTLS));
    printf("\n");
    return true;
}

}  // extern "C"
