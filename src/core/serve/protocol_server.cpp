/* Server assembly: one configured server record becomes a protocol server of
 * its class with its endpoints open in a listener slot that does not accept
 * yet; activation then opens every server's slot together and rolls the
 * earlier ones back when one fails. Also the per-class stop, connection
 * close and destroy, endpoint comparison, hand-over for reloads, and the
 * shutdown of all servers. */
#include "core/http/http_server.h"
#include "core/reload/reload.h"
#include "core/compile/script.h"
#include "core/serve/generation.h"
#include "core/serve/connections.h"
#include "core/serve/listener_slot.h"
#include "core/serve/topology.h"
#include "core/serve/protocol_server.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

enum class Class { Custom, Http, Ws, Tcp, Udp, Unknown };

Class classOf(const NUVO_ServerInfo *s)
{
    const char *c = s->Class ? s->Class : "";
    if (strcmp(c, "custom") == 0)
        return Class::Custom;
    if (NUVO_ClassIsHttp(c))
        return Class::Http;
    if (strcmp(c, "ws") == 0)
        return Class::Ws;
    if (strcmp(c, "tcp") == 0)
        return Class::Tcp;
    if (strcmp(c, "udp") == 0)
        return Class::Udp;
    return Class::Unknown;
}

// Custom servers have no protocol object: their Runtime is not ours to read.
nuvoprotocolserver *protocolOf(const NUVO_ServerInfo *s)
{
    if (!s || classOf(s) == Class::Custom || classOf(s) == Class::Unknown)
        return nullptr;
    return static_cast<nuvoprotocolserver *>(s->Runtime);
}


struct Endpoint {
    const char *Ip;
    uint16_t Port;
};

Endpoint plainEndpoint(const NUVO_ServerInfo *s)
{
    uint16_t port = s->Port;
    if (port == 0 && NUVO_ClassIsHttp(s->Class))
        port = nuvoServerPortRecall(s->Name);
    return {nuvoIpOrAny(s->IP), port};
}

Endpoint tlsEndpoint(const NUVO_ServerInfo *s)
{
    return {nuvoIpOrAny(s->IPTLS && *s->IPTLS ? s->IPTLS : s->IP), s->PortTLS};
}

bool sameEndpoint(Endpoint a, Endpoint b) { return a.Port == b.Port && strcmp(a.Ip, b.Ip) == 0; }

struct PortEntry {
    char Name[64];
    uint16_t Port;
};

// Automatic ports, so a server reassembled by a reload keeps its port. Only
// assembly touches them, on the main thread or the reload worker, one at a time.
PortEntry g_ports[32];
uint32_t g_portCount;

void setRunStates(NUVO_ServerInfo *s)
{
    auto state = [&](NUVO_HostInfo *h) {
        if (h)
            h->State = s->Enabled && h->Enabled ? NUVO_RUN_RUNNING : NUVO_RUN_STOPPED;
    };
    state(s->DefaultHost);
    for (uint32_t j = 0; j < s->HostCount; ++j)
        state(s->Hosts[j]);
    s->State = s->Enabled ? NUVO_RUN_RUNNING : NUVO_RUN_STOPPED;
}

bool activatable(const NUVO_ServerInfo *s) { return s->Enabled && classOf(s) != Class::Custom; }

}  // namespace

extern "C" {

void nuvoFormatMessage(char *message, const char *pattern, ...)
{
    if (!message)
        return;
    va_list args;
    va_start(args, pattern);
    vsnprintf(message, NUVO_MESSAGE_SIZE, pattern, args);
    va_end(args);
}

uint16_t nuvoServerPortRecall(const char *name)
{
    if (!name)
        return 0;
    uint16_t port = 0;
    for (uint32_t i = 0; i < g_portCount && port == 0; ++i)
        if (strcmp(g_ports[i].Name, name) == 0)
            port = g_ports[i].Port;
    return port;
}

void nuvoServerPortRemember(const char *name, uint16_t port)
{
    if (!name || strlen(name) >= sizeof g_ports[0].Name)
        return;
    uint32_t i = 0;
    while (i < g_portCount && strcmp(g_ports[i].Name, name) != 0)
        ++i;
    if (i < g_portCount) {
        g_ports[i].Port = port;
    } else if (g_portCount < 32) {
        memcpy(g_ports[i].Name, name, strlen(name) + 1);
        g_ports[i].Port = port;
        ++g_portCount;
    }
}

bool nuvoServerListenConfig(const NUVO_ServerInfo *server, const char *ip, uint16_t port, xnetlistenconfig *config)
{
    tuzNetListenConfigInit(config);
    if (!tuzNetAddrParse(&config->Address, nuvoIpOrAny(ip), port))
        return false;
    config->ReuseAddress = true;
    config->ExclusiveAddress = false;
    if (server->Backlog != 0)
        config->Backlog = int(server->Backlog);
    if (server->RecvLimit != 0) {
        config->Stream.ReadLimit = server->RecvLimit;
        if (config->Stream.ReadSize > server->RecvLimit)
            config->Stream.ReadSize = server->RecvLimit;
    }
    return true;
}

bool nuvoServerAssemble(NUVO_ServerInfo *server, bool bind, char *error)
{
    if (error)
        *error = 0;
    if (!server)
        return false;
    if (!server->Generation && !nuvoGenerationCreate(server)) {
        nuvoFormatMessage(error, "server '%s' generation create failed", server->Name);
        return false;
    }
    bool started;
    switch (classOf(server)) {
    case Class::Custom:
        server->State = NUVO_RUN_RUNNING;
        printf("[nuvo] server '%s' custom ready (manual assembly)\n", server->Name);
        return true;
    case Class::Tcp:
        started = nuvoTcpServerStart(server, bind, error);
        break;
    case Class::Udp:
        started = nuvoUdpServerStart(server, bind, error);
        break;
    case Class::Http:
        started = nuvoHttpServerStart(server, bind, error);
        break;
    case Class::Ws:
        nuvoFormatMessage(error, "ws server '%s': WebSocket is not available in this build", server->Name);
        return false;
    default:
        nuvoFormatMessage(error, "unknown class '%s'", server->Class ? server->Class : "");
        return false;
    }
    if (!started) {
        // Endpoints close before the object goes, so no socket stays open.
        nuvoServerStop(server);
        nuvoServerDestroyRuntime(server);
    }
    return started;
}

bool nuvoServerPrecheck(NUVO_ServerInfo *server)
{
    if (!server || !server->Enabled)
        return server != nullptr;
    nuvoprotocolserver *p = protocolOf(server);
    return p && nuvoListenerSlotPrecheck(p->Slot, p);
}

bool nuvoServerActivate(NUVO_ServerInfo *server)
{
    if (!server || !server->Enabled)
        return server != nullptr;
    nuvoprotocolserver *p = protocolOf(server);
    return p && nuvoListenerSlotActivate(p->Slot, p);
}

void nuvoServerDeactivate(NUVO_ServerInfo *server)
{
    nuvoprotocolserver *p = server && server->Enabled ? protocolOf(server) : nullptr;
    if (p)
        nuvoListenerSlotDeactivate(p->Slot, p);
}

bool nuvoServerListenerActive(NUVO_ServerInfo *old, NUVO_ServerInfo *candidate)
{
    nuvoprotocolserver *a = protocolOf(old);
    nuvoprotocolserver *b = protocolOf(candidate);
    return a && b && classOf(old) == classOf(candidate) && nuvoListenerSlotAcceptingIntact(a->Slot, a);
}

bool nuvoServerHandover(NUVO_ServerInfo *old, NUVO_ServerInfo *candidate)
{
    nuvoprotocolserver *a = protocolOf(old);
    nuvoprotocolserver *b = protocolOf(candidate);
    if (!a || !b || classOf(old) != classOf(candidate))
        return false;
    Class c = classOf(old);
    if (c != Class::Tcp && c != Class::Udp && c != Class::Http)
        return false;
    if (c != Class::Udp && a->Tls != b->Tls)
        return false;
    void *context = c != Class::Udp ? b->Identities : nullptr;
    if (!nuvoListenerSlotHandover(a->Slot, a, b, b->Generation, context))
        return false;
    b->Slot = a->Slot;
    a->Slot = nullptr;
    return true;
}

bool nuvoServerSharesEndpoint(const NUVO_ServerInfo *old, const NUVO_ServerInfo *candidate)
{
    if (!old || !candidate || !old->Enabled || !candidate->Enabled)
        return false;
    Class a = classOf(old), b = classOf(candidate);
    if (a == Class::Custom || b == Class::Custom || (a == Class::Udp) != (b == Class::Udp))
        return false;
    if (sameEndpoint(plainEndpoint(old), plainEndpoint(candidate)))
        return true;
    if (a == Class::Udp)
        return false;
    return (candidate->TLS && sameEndpoint(tlsEndpoint(candidate), plainEndpoint(old))) ||
           (old->TLS && sameEndpoint(tlsEndpoint(old), plainEndpoint(candidate))) ||
           (old->TLS && candidate->TLS && sameEndpoint(tlsEndpoint(old), tlsEndpoint(candidate)));
}

bool nuvoServerSameListener(const NUVO_ServerInfo *old, const NUVO_ServerInfo *candidate)
{
    if (!old || !candidate || !old->Enabled || !candidate->Enabled || classOf(old) != classOf(candidate) ||
        classOf(old) == Class::Custom)
        return false;
    if (!nuvoIpEqual(old->IP, candidate->IP) || !sameEndpoint(plainEndpoint(old), plainEndpoint(candidate)) ||
        old->TLS != candidate->TLS || old->Backlog != candidate->Backlog || old->RecvLimit != candidate->RecvLimit)
        return false;
    return !old->TLS || (old->PortTLS == candidate->PortTLS && nuvoIpEqual(old->IPTLS, candidate->IPTLS));
}

void nuvoProtocolServerDetach(nuvoprotocolserver *p)
{
    nuvoslotendpoints e;
    // A slot handed over to a newer owner is no longer ours to close.
    if (!p || !nuvoListenerSlotDetach(p->Slot, p, &e))
        return;
    // Detached: the endpoints' close callbacks now own the slot's end.
    p->Slot = nullptr;
    if (e.Tcp) {
        tuzNetListenerClose(e.Tcp);
        tuzNetListenerDestroy(e.Tcp);
    }
    if (e.Udp) {
        tuzNetUdpClose(e.Udp);
        tuzNetUdpDestroy(e.Udp);
    }
}

void nuvoProtocolServerStop(nuvoprotocolserver *p)
{
    if (!p || p->Stopped.exchange(1) != 0)
        return;
    nuvoGenerationTimersCancel(p->Generation, p);
    if (p->Registry)
        nuvoConnRegistrySeal(p->Registry);
    nuvoProtocolServerDetach(p);
    const nuvoprotocolclass *c = p->Class;
    if (int64_t delay = p->Registry && c->RetiredSweep ? c->RetiredDelay(p) : 0; delay > 0)
        nuvoRetiredSweepStart(p, p->Registry, delay, c->RetiredSweep, p);
}

void nuvoProtocolServerCloseConnections(nuvoprotocolserver *p)
{
    if (p && p->Registry)
        nuvoConnRegistryCloseAll(p->Registry);
}

void nuvoProtocolServerDestroy(nuvoprotocolserver *p)
{
    if (!p)
        return;
    NUVO_ServerInfo *server = p->Server;
    if (p->Registry)
        nuvoConnRegistryDestroy(p->Registry);
    nuvoListenerSlotCloseIfEmpty(p->Slot);
    p->Class->Free(p);
    server->Runtime = nullptr;
}

void nuvoServerStop(NUVO_ServerInfo *server) { nuvoProtocolServerStop(protocolOf(server)); }

void nuvoServerCloseConnections(NUVO_ServerInfo *server)
{
    nuvoProtocolServerCloseConnections(protocolOf(server));
}

void nuvoServerDestroyRuntime(NUVO_ServerInfo *server)
{
    if (!server)
        return;
    nuvoProtocolServerDestroy(protocolOf(server));
    server->Runtime = nullptr;
}

bool nuvoServersActivateAll(nuvoconfig *config)
{
    if (!nuvoTopologyWriteLock()) {
        printf("[nuvo] topology write lock failed\n");
        return false;
    }
    for (uint32_t i = 0; i < config->ServerCount; ++i) {
        NUVO_ServerInfo *s = config->Servers[i];
        if (activatable(s) && !nuvoServerPrecheck(s)) {
            nuvoTopologyWriteUnlock();
            printf("[nuvo] server '%s' initial listener activation precheck failed\n", s->Name);
            return false;
        }
    }
    for (uint32_t i = 0; i < config->ServerCount; ++i) {
        NUVO_ServerInfo *s = config->Servers[i];
        if (activatable(s) && !nuvoServerActivate(s)) {
            for (uint32_t j = 0; j < i; ++j)
                if (activatable(config->Servers[j]))
                    nuvoServerDeactivate(config->Servers[j]);
            nuvoTopologyWriteUnlock();
            printf("[nuvo] server '%s' initial listener activation failed\n", s->Name);
            return false;
        }
    }
    for (uint32_t i = 0; i < config->ServerCount; ++i) {
        NUVO_ServerInfo *s = config->Servers[i];
        nuvoGenerationActivate(static_cast<nuvogeneration *>(s->Generation));
        setRunStates(s);
    }
    nuvoTopologyWriteUnlock();
    return true;
}

void nuvoServersShutdown(nuvoconfig *config)
{
    if (!config)
        return;
    nuvoReloadCancelAll();
    for (uint32_t i = 0; i < config->ServerCount; ++i) {
        NUVO_ServerInfo *s = config->Servers[i];
        nuvoServerStop(s);
        nuvoServerCloseConnections(s);
        if (classOf(s) == Class::Custom) {
            nuvoscript *script = nuvoScriptAcquire(s->DefaultHost);
            nuvoScriptUnload(s->DefaultHost);
            nuvoScriptRetire(script);
            nuvoScriptRelease(script);
        }
    }
    nuvoTopologyClose();
}

bool nuvoServersRetire(nuvoconfig *config, bool custom)
{
    if (!config)
        return true;
    for (uint32_t i = 0; i < config->ServerCount;) {
        NUVO_ServerInfo *s = config->Servers[i];
        if ((classOf(s) == Class::Custom) != custom) {
            ++i;
            continue;
        }
        auto *owner = static_cast<nuvoconfigowner *>(s->ConfigOwner);
        if (owner && &owner->Config != config) {
            // A reload's revision frees this record: take it out of ours.
            memmove(config->Servers + i, config->Servers + i + 1,
                    sizeof(NUVO_ServerInfo *) * (config->ServerCount - i - 1));
            --config->ServerCount;
        } else {
            ++i;
        }
        nuvoGenerationRetire(s, false);
    }
    int64_t remaining = nuvoShutdownRemaining();
    return custom || nuvoTopologyWaitLeasesFor(remaining < 0 ? -1 : remaining + NUVO_SHUTDOWN_SLACK_MS);
}

}  // extern "C"
