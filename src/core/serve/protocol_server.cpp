/* The lifecycle every protocol server shares: precheck, activation and
 * deactivation of its listener slot, endpoint comparison and hand-over for
 * reloads, stop, connection close and destroy; and the automatic ports a
 * reassembled server keeps. */
#include "core/serve/connections.h"
#include "core/serve/generation.h"
#include "core/serve/listener_slot.h"
#include "core/serve/protocol_server.h"
#include "core/serve/topology.h"

#include <tuz/error.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Custom servers have no protocol object: their Runtime is not ours to read.
nuvoprotocolserver *protocolOf(const NUVO_ServerInfo *s)
{
    // Unknown classes are turned away as well. Callers need to test only the result, which is also
    // null when Runtime is.
    if (!s || nuvoServerKind(s) == NUVO_KIND_CUSTOM || nuvoServerKind(s) == NUVO_KIND_UNKNOWN)
        return nullptr;
    return static_cast<nuvoprotocolserver *>(s->Runtime);
}


// The address is borrowed text, so an Endpoint is meant for comparing on the spot, not for
// keeping.
struct Endpoint {
    const char *Ip;
    uint16_t Port;
};

Endpoint plainEndpoint(const NUVO_ServerInfo *s)
{
    uint16_t port = s->Port;
    // An HTTP server configured with port 0 is compared by the port it got before. If 51234 was
    // remembered under its name, it counts as 51234; with nothing remembered it stays 0.
    if (port == 0 && NUVO_ClassIsHttp(s->Class))
        port = nuvoServerPortRecall(s->Name);
    return {nuvoIpOrAny(s->IP), port};
}

Endpoint tlsEndpoint(const NUVO_ServerInfo *s)
{
    // An absent or empty TLS address falls back to the plain one.
    return {nuvoIpOrAny(s->IPTLS && *s->IPTLS ? s->IPTLS : s->IP), s->PortTLS};
}

bool sameEndpoint(Endpoint a, Endpoint b) { return a.Port == b.Port && strcmp(a.Ip, b.Ip) == 0; }

// The name is stored with its terminator, so it can have 63 characters.
struct PortEntry {
    char Name[64];
    uint16_t Port;
};

// Automatic ports, so a server reassembled by a reload keeps its port. Only
// assembly touches them, on the main thread or the reload worker, one at a time.
PortEntry g_ports[32];
// Entries below this index are in use. None is removed, so it only grows.
uint32_t g_portCount;

}  // namespace

extern "C" {

nuvoserverkind nuvoServerKind(const NUVO_ServerInfo *s)
{
    // A missing class is read as empty text, because strcmp must not get null.
    const char *c = s->Class ? s->Class : "";
    if (strcmp(c, "custom") == 0)
        return NUVO_KIND_CUSTOM;
    if (NUVO_ClassIsHttp(c))
        return NUVO_KIND_HTTP;
    if (strcmp(c, "ws") == 0)
        return NUVO_KIND_WS;
    if (strcmp(c, "tcp") == 0)
        return NUVO_KIND_TCP;
    if (strcmp(c, "udp") == 0)
        return NUVO_KIND_UDP;
    return NUVO_KIND_UNKNOWN;
}

// The buffer must hold NUVO_MESSAGE_SIZE bytes; longer text is cut. A null buffer means the caller
// wants no message.
void nuvoFormatMessage(char *message, const char *pattern, ...)
{
    if (!message)
        return;
    va_list args;
    va_start(args, pattern);
    vsnprintf(message, NUVO_MESSAGE_SIZE, pattern, args);
    va_end(args);
}

// Reads the current runtime error, so call it right after the failed listen, before another call
// can replace that error.
void nuvoListenFailed(char *error, const char *scheme, const char *name, const xnetaddr *address)
{
    // The runtime's numbers for the causes a person can act on.
    constexpr int32_t kAccessDenied = 10013, kAddressInUse = 10048, kAddressUnavailable = 10049;
    const xerror *e = tuzGetError();
    int32_t code = e ? tuzErrorSystemCode(e) : 0;
    const char *cause = code == kAddressInUse         ? "address already in use"
                        : code == kAccessDenied       ? "permission denied (ports below 1024 need privileges)"
                        : code == kAddressUnavailable ? "address not available on this machine"
                        : e                           ? tuzErrorMessage(e)
                                                      : "unknown error";
    char where[64] = "?";
    // If the address can't be written as text, the port alone is named. Without an address the "?"
    // stays.
    if (address && tuzNetAddrEndpointText(address, where, sizeof where) == 0)
        snprintf(where, sizeof where, "port %u", unsigned(address->Port));
    nuvoFormatMessage(error, "%s server '%s' listen failed on %s: %s", scheme, name, where, cause);
}

// Returns 0 for an unknown name, the same value that stands for an automatic port, so callers need
// no separate case.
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
    // A name that does not fit is skipped rather than cut, since a cut one could match another
    // server.
    if (!name || strlen(name) >= sizeof g_ports[0].Name)
        return;
    uint32_t i = 0;
    // Ends at the matching entry or, with no match, at the first free one.
    while (i < g_portCount && strcmp(g_ports[i].Name, name) != 0)
        ++i;
    if (i < g_portCount) {
        // A known name is updated even when the table is full; a new one is then dropped, and its
        // server has no remembered port.
        g_ports[i].Port = port;
    } else if (g_portCount < 32) {
        memcpy(g_ports[i].Name, name, strlen(name) + 1);
        g_ports[i].Port = port;
        ++g_portCount;
    }
}

// False means the address could not be parsed. Zero in Backlog or RecvLimit keeps the runtime's
// default.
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
        // One read must not exceed the limit: with a ReadSize of 16384 and a RecvLimit of 4096,
        // both end at 4096.
        if (config->Stream.ReadSize > server->RecvLimit)
            config->Stream.ReadSize = server->RecvLimit;
    }
    return true;
}

bool nuvoServerPrecheck(NUVO_ServerInfo *server)
{
    // A disabled server has nothing to open and counts as success, so it doesn't hold up the
    // others; a null one fails.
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
    // Custom servers end in false here, as protocolOf gives null for them. So does a server whose
    // slot was detached or handed over.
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
    // Only the old server's slot is examined; the candidate just has to be of the same kind.
    return a && b && nuvoServerKind(old) == nuvoServerKind(candidate) && nuvoListenerSlotAcceptingIntact(a->Slot, a);
}

// Gives the old server's open slot to the candidate. The old server loses it only after the slot
// accepted the change, so a false result leaves both as they were.
bool nuvoServerHandover(NUVO_ServerInfo *old, NUVO_ServerInfo *candidate)
{
    nuvoprotocolserver *a = protocolOf(old);
    nuvoprotocolserver *b = protocolOf(candidate);
    if (!a || !b || nuvoServerKind(old) != nuvoServerKind(candidate))
        return false;
    nuvoserverkind c = nuvoServerKind(old);
    if (c != NUVO_KIND_TCP && c != NUVO_KIND_UDP && c != NUVO_KIND_HTTP && c != NUVO_KIND_WS)
        return false;
    // The sockets are kept as they are, so a server can't gain or lose TLS this way. UDP has no
    // such setting to compare.
    if (c != NUVO_KIND_UDP && a->Tls != b->Tls)
        return false;
    void *context = c != NUVO_KIND_UDP ? b->Identities : nullptr;
    if (!nuvoListenerSlotHandover(a->Slot, a, b, b->Generation, context))
        return false;
    // The candidate gets a hold of its own. The old server keeps its SlotHold until it is
    // destroyed, but with Slot null its stop can no longer close the endpoints.
    nuvoListenerSlotRetain(a->Slot);
    b->Slot = b->SlotHold = a->Slot;
    a->Slot = nullptr;
    return true;
}

// True if any listening address of one is also used by the other, whatever else differs, so the
// two could not be opened side by side as separate listeners.
bool nuvoServerSharesEndpoint(const NUVO_ServerInfo *old, const NUVO_ServerInfo *candidate)
{
    if (!old || !candidate || !old->Enabled || !candidate->Enabled)
        return false;
    nuvoserverkind a = nuvoServerKind(old), b = nuvoServerKind(candidate);
    // UDP and TCP ports are separate spaces, so a UDP server can clash only with another UDP
    // server.
    if (a == NUVO_KIND_CUSTOM || b == NUVO_KIND_CUSTOM || (a == NUVO_KIND_UDP) != (b == NUVO_KIND_UDP))
        return false;
    if (sameEndpoint(plainEndpoint(old), plainEndpoint(candidate)))
        return true;
    if (a == NUVO_KIND_UDP)
        return false;
    // TLS and plain ports share the TCP space and are compared crosswise: an old TLS port 8443
    // meets a candidate's plain port 8443 on the same address.
    return (candidate->TLS && sameEndpoint(tlsEndpoint(candidate), plainEndpoint(old))) ||
           (old->TLS && sameEndpoint(tlsEndpoint(old), plainEndpoint(candidate))) ||
           (old->TLS && candidate->TLS && sameEndpoint(tlsEndpoint(old), tlsEndpoint(candidate)));
}

// Stricter than nuvoServerSharesEndpoint: the settings a listener is opened with must match too,
// since a kept socket does not take up new ones.
bool nuvoServerSameListener(const NUVO_ServerInfo *old, const NUVO_ServerInfo *candidate)
{
    if (!old || !candidate || !old->Enabled || !candidate->Enabled || nuvoServerKind(old) != nuvoServerKind(candidate) ||
        nuvoServerKind(old) == NUVO_KIND_CUSTOM)
        return false;
    if (!nuvoIpEqual(old->IP, candidate->IP) || !sameEndpoint(plainEndpoint(old), plainEndpoint(candidate)) ||
        old->TLS != candidate->TLS || old->Backlog != candidate->Backlog || old->RecvLimit != candidate->RecvLimit)
        return false;
    // TLS is equal on both sides by now, so its address and port matter only when it is on.
    return !old->TLS || (old->PortTLS == candidate->PortTLS && nuvoIpEqual(old->IPTLS, candidate->IPTLS));
}

bool nuvoProtocolServerSlotCreate(nuvoprotocolserver *p)
{
    // Drops the hold on an earlier slot first; null is accepted. SlotHold owns the hold, while
    // Slot is the working pointer that a detach or handover clears.
    nuvoListenerSlotRelease(p->SlotHold);
    p->Slot = p->SlotHold = nuvoListenerSlotCreate(p, p->Generation, p->Identities);
    return p->Slot != nullptr;
}

void nuvoProtocolServerDetach(nuvoprotocolserver *p)
{
    nuvoslotendpoints e;
    // A slot handed over to a newer owner is no longer ours to close.
    if (!p || !nuvoListenerSlotDetach(p->Slot, p, &e))
        return;
    // Detached: the endpoints' close callbacks now own the slot's end.
    std::atomic_ref<nuvolistenerslot *>(p->Slot).store(nullptr);
    // These pointers are references taken during the detach, so they stay valid although the slot
    // has already forgotten its endpoints.
    for (uint32_t i = 0; i < e.TcpCount; ++i) {
        tuzNetListenerClose(e.Tcp[i]);
        tuzNetListenerDestroy(e.Tcp[i]);
    }
    if (e.Tls) {
        tuzTlsListenerClose(e.Tls);
        tuzTlsListenerDestroy(e.Tls);
    }
    if (e.Udp) {
        tuzNetUdpClose(e.Udp);
        tuzNetUdpDestroy(e.Udp);
    }
}

void nuvoProtocolServerStop(nuvoprotocolserver *p)
{
    // The first caller does the work; a repeated or concurrent stop returns at once.
    if (!p || p->Stopped.exchange(1) != 0)
        return;
    nuvoGenerationTimersCancel(p->Generation, p);
    // Sealed before the detach, because until then the slot can still lease this server to a new
    // connection.
    if (p->Registry)
        nuvoConnRegistrySeal(p->Registry);
    nuvoProtocolServerDetach(p);
    const nuvoprotocolclass *c = p->Class;
    // RetiredDelay is called only for a class with a RetiredSweep, so such a class must supply
    // both. A delay of 0 or less starts no sweep.
    if (int64_t delay = p->Registry && c->RetiredSweep ? c->RetiredDelay(p) : 0; delay > 0)
        nuvoRetiredSweepStart(p, p->Registry, delay, c->RetiredSweep, p);
}

void nuvoProtocolServerCloseConnections(nuvoprotocolserver *p)
{
    if (p && p->Registry)
        nuvoConnRegistryCloseAll(p->Registry);
}

// Stop the server first if its endpoints are open: CloseIfEmpty skips such a slot, and it would
// stay alive without an owner to detach it.
void nuvoProtocolServerDestroy(nuvoprotocolserver *p)
{
    if (!p)
        return;
    // Kept in a local because Free ends p before Runtime is cleared.
    NUVO_ServerInfo *server = p->Server;
    if (p->Registry)
        nuvoConnRegistryDestroy(p->Registry);
    // Done while SlotHold still keeps the slot in memory; the release after it may free it.
    nuvoListenerSlotCloseIfEmpty(p->Slot);
    nuvoListenerSlotRelease(p->SlotHold);
    p->Class->Free(p);
    server->Runtime = nullptr;
}

const char *nuvoCurrentMessage(void)
{
    const xerror *e = tuzGetError();
    return e ? tuzErrorMessage(e) : "unknown";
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
    // Also clears a custom server's Runtime, which the call above left alone; nothing is freed for
    // it here.
    server->Runtime = nullptr;
}

}  // extern "C"
