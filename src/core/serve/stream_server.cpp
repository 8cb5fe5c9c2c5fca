/* Stream and datagram servers: a tcp server hands each accepted connection,
 * plain or TLS, to its default host's script (EventOpen, EventData with the
 * stream's receive buffer, EventClose), registers it for close-all and the
 * idle sweep; a udp server hands every datagram to EventDgram under a
 * one-call lease. Everything here runs on engine workers except start, stop and
 * destroy. */
#include "core/serve/connections.h"
#include "core/serve/generation.h"
#include "core/serve/listener_slot.h"
#include "core/serve/protocol_server.h"
#include "core/serve/script.h"
#include "core/serve/tls_runtime.h"

#include <tuz/error.h>
#include <tuz/memory.h>

#include <cstdio>
#include <new>

namespace {

// Base has to stay the first member: the class callbacks receive a nuvoprotocolserver pointer and
// reinterpret_cast it back to this type.
struct nuvostreamserver {
    nuvoprotocolserver Base;
    nuvoconnregistry Registry;
    nuvotlsidentityset Identities;
    // Zero means no idle limit: nuvoTcpServerStart then starts no timer and retiredDelay answers
    // 0.
    uint64_t IdleTimeout;
    nuvogenerationtimer IdleNode;
};

// Base comes first for the same cast as in nuvostreamserver. Script is one reference, taken in
// nuvoUdpServerStart and given back in freeUdpServer.
struct nuvoudpserver {
    nuvoprotocolserver Base;
    nuvoscript *Script;
};

// Runs an entry point inside its script's context.
template <typename Proc, typename... Args>
void callEntry(nuvoscript *script, int entry, Args... args)
{
    // Entries are untyped, so Proc must match the signature behind that index; nothing checks it
    // here. An entry the script does not export is null and the event is dropped quietly.
    auto proc = reinterpret_cast<Proc>(script->Entries[entry]);
    if (!proc)
        return;
    // The context that was current before is put back after the call, so an entry point reached
    // from inside another script's call leaves the outer one as it was.
    nuvoscript *previous = nuvoScriptEnter(script);
    proc(args...);
    nuvoScriptLeave(previous);
}

/* ---- tcp connections ---- */

void connRelease(nuvoconn *c)
{
    // fetch_sub returns the count before the subtraction: with two references, the first caller
    // sees 2 and returns, the second sees 1 and tears the record down.
    if (c->Refs.fetch_sub(1) != 1)
        return;
    nuvoScriptRelease(static_cast<nuvoscript *>(c->State));
    // Copied out because the record is gone when the lease is ended. The lease goes last, so it
    // covers the release of the script and the record's memory.
    nuvogeneration *g = c->Generation;
    c->~nuvoconn();
    tuzFree(c);
    nuvoGenerationConnectionEnd(g);
}

// Holds the connection and its stream for one event.
struct EventHold {
    // Null when the event carried no connection or nuvoConnRetain refused it, so users test Conn
    // before touching anything.
    nuvoconn *Conn;
    explicit EventHold(nuvoconn *c) : Conn(c && nuvoConnRetain(c) ? c : nullptr)
    {
        if (Conn)
            nuvoTransportRef(&Conn->Transport);
    }
    ~EventHold()
    {
        if (!Conn)
            return;
        // Gives back the transport reference from the constructor. The transport is embedded in
        // the connection, so this must come before connRelease, which may free both.
        nuvoTransportDestroy(&Conn->Transport);
        connRelease(Conn);
    }
    EventHold(const EventHold &) = delete;
    EventHold &operator=(const EventHold &) = delete;
};

nuvoscript *scriptOf(nuvoconn *c) { return static_cast<nuvoscript *>(c->State); }

NUVO_StreamConn viewOf(const nuvoconn *c)
{
    NUVO_StreamConn view{};
    nuvoTransportExpose(&c->Transport, &view.tcp, &view.tls);
    return view;
}

// One of the script's entry points for an event of a live connection, with
// its view; the activity counts for the idle sweep.
template <typename Proc, typename... Args>
void connEvent(void *data, int entry, Args... args)
{
    // Held until the function returns, so a close or release that happens during the script's call
    // cannot free the record under it.
    EventHold hold(static_cast<nuvoconn *>(data));
    nuvoconn *c = hold.Conn;
    if (!c)
        return;
    // Touched before the entry is looked up, so the event counts as activity even when the script
    // exports no handler for it.
    nuvoConnRegistryTouch(c);
    // The view is a local: the pointer the script receives is good only until its entry point
    // returns.
    NUVO_StreamConn view = viewOf(c);
    callEntry<Proc>(scriptOf(c), entry, c->Host, &view, args...);
}

void streamRead(nuvotransport *, const xnetbuf *buffer, void *data)
{
    // The script works on the stream's own buffer, not a copy, with const removed.
    connEvent<NUVO_EventDataProc>(data, NUVO_SCRIPT_EVENT_DATA, const_cast<xnetbuf *>(buffer));
}

void streamOpen(nuvotransport *, void *data) { connEvent<NUVO_EventOpenProc>(data, NUVO_SCRIPT_EVENT_OPEN); }

// Calls no script entry; it closes the transport, and EventClose is left to streamClose.
void streamEnd(nuvotransport *transport, void *) { nuvoTransportClose(transport); }

void streamClose(nuvotransport *, xnetresult result, const xerror *error, void *data)
{
    auto *c = static_cast<nuvoconn *>(data);
    {
        // The inner block ends the hold before the two releases below. If nothing else holds the
        // record, Refs goes from 1 to 2 here, back to 1 at the closing brace and to 0 in
        // connRelease.
        EventHold hold(c);
        if (!hold.Conn)
            return;
        NUVO_StreamConn view = viewOf(c);
        callEntry<NUVO_EventCloseProc>(scriptOf(c), NUVO_SCRIPT_EVENT_CLOSE, c->Host, &view, result, error);
        // Removed only after EventClose has returned, so the connection is still registered while
        // the script handles its close.
        nuvoConnRegistryRemove(c->Registry, c);
    }
    // These drop the references that date from admission, the transport's first because it lives
    // inside the record that connRelease may free.
    nuvoTransportDestroy(&c->Transport);
    connRelease(c);
}

const nuvotransportevents kStreamEvents = {
    .Read = streamRead,
    .End = streamEnd,
    .Writable = nullptr,
    .Close = streamClose,
    .Open = streamOpen,
};

// The connection of a leased accept, its script retained and registered;
// null, the lease ended, when the server stopped or refuses it. The
// transport is set before the registry publishes the record: its sweeps and
// close-all reach the stream through it.
template <typename Attach>
nuvoconn *connAdmit(void *owner, nuvogeneration *g, Attach attach)
{
    // The lease in g passes to this function. A failed allocation ends it directly, any later
    // refusal ends it through connRelease, and on success the connection keeps it until its last
    // reference goes.
    auto *server = static_cast<nuvostreamserver *>(owner);
    void *memory = tuzCalloc(1, sizeof(nuvoconn));
    if (!memory) {
        nuvoGenerationConnectionEnd(g);
        return nullptr;
    }
    // The constructor runs in tuzCalloc memory, which is why connRelease calls the destructor by
    // hand and then tuzFree instead of using delete.
    auto *c = new (memory) nuvoconn();
    c->Refs.store(1);
    c->Host = server->Base.DefaultHost;
    c->Generation = g;
    attach(&c->Transport);
    // Stopped is read with the lease already held. A stopped server gives a null script and so
    // takes the same refusal path as a host whose script cannot be acquired.
    nuvoscript *script = server->Base.Stopped.load() ? nullptr : nuvoScriptAcquire(c->Host);
    c->State = script;
    // State is set before this test, so connRelease also gives back a script that was acquired
    // when only the registry refused.
    if (!script || !nuvoConnRegistryAdd(&server->Registry, c)) {
        connRelease(c);
        return nullptr;
    }
    return c;
}

// A second lease follows a first one that found its server stopped: a reload
// that stopped it has handed the slot to the new server by then.
bool listenerAccept(xnetlistener *, xnetstream *stream, ptr data)
{
    auto *slot = static_cast<nuvolistenerslot *>(data);
    nuvoconn *c = nullptr;
    nuvoListenerSlotAccepted(slot);
    // An admitted connection ends the loop at once. After a refusal the second pass takes a new
    // lease, and so possibly another owner; a second refusal gives up. A failed allocation or
    // registration uses up a pass as well.
    for (int attempt = 0; attempt < 2 && !c; ++attempt) {
        void *owner;
        nuvogeneration *g;
        // Without a lease there is no owner and nothing to give back, so no retry is made.
        if (!nuvoListenerSlotAcceptLease(slot, 0, &owner, &g))
            return false;
        c = connAdmit(owner, g, [&](nuvotransport *t) { nuvoTransportTcpInit(t, stream, &kStreamEvents); });
    }
    if (!c)
        return false;
    // The record is already in the registry at this point, so a failure has to take it out before
    // dropping the reference from connAdmit.
    if (!nuvoTransportSetData(&c->Transport, c)) {
        nuvoConnRegistryRemove(c->Registry, c);
        connRelease(c);
        return false;
    }
    // Called directly for a plain stream, and only once its data is set, so that EventOpen gets a
    // complete connection. It comes before the return, so EventOpen has run when the accept is
    // reported as taken.
    streamOpen(&c->Transport, c);
    return true;
}

// The session's cookie names the generation that chose its identity, so
// only that generation's server may take the stream: no second lease. The
// stream's Open, which follows, calls EventOpen.
bool tlsAccept(xtlslistener *, xtlsstream *stream, ptr data)
{
    void *owner;
    nuvogeneration *g;
    if (!nuvoTlsAcceptCheck(static_cast<nuvolistenerslot *>(data), stream, &owner, &g))
        return false;
    nuvoconn *c = connAdmit(owner, g, [&](nuvotransport *t) { nuvoTransportTlsInit(t, stream, &kStreamEvents); });
    if (!c)
        return false;
    // Sets the event table together with the connection as its data. A failure is undone as in
    // listenerAccept: out of the registry first, then the reference.
    if (!nuvoTransportSetEvents(&c->Transport, &kStreamEvents, c)) {
        nuvoConnRegistryRemove(c->Registry, c);
        connRelease(c);
        return false;
    }
    return true;
}

void listenerError(xnetlistener *, const xerror *error, ptr data)
{
    nuvoListenerSlotAcceptFailed(static_cast<nuvolistenerslot *>(data), error);
}

void listenerClose(xnetlistener *listener, ptr data)
{
    // The slot was handed this listener by nuvoListenerSlotAttach, so it is told of the close
    // before the listener is destroyed.
    nuvoListenerSlotEndpointClosed(static_cast<nuvolistenerslot *>(data), NUVO_ENDPOINT_TCP);
    tuzNetListenerDestroy(listener);
}

const xnetlistenerevents kListenerEvents = {
    .Accept = listenerAccept,
    .Error = listenerError,
    .Close = listenerClose,
};

// One sweep, shared by the live timer and the retired one. The return value is the delay to the
// next sweep, from the same nuvoConnSweepPeriod that sets the first delay in nuvoTcpServerStart.
int64_t sweepIdle(nuvoprotocolserver *p)
{
    auto *s = reinterpret_cast<nuvostreamserver *>(p);
    nuvoConnRegistrySweep(&s->Registry, s->IdleTimeout);
    return nuvoConnSweepPeriod(s->IdleTimeout);
}

void idleTick(xnetworker *, uint64_t, xnetresult result, ptr data)
{
    auto *s = static_cast<nuvostreamserver *>(data);
    nuvoSweepTick(&s->Base, &s->IdleNode, result, sweepIdle, idleTick);
}

// After a reload retired the server its connections stay (the application's
// protocol has no request boundary at which to end them), and its idle
// timeout still applies to them.
void retiredTick(xnetworker *, uint64_t, xnetresult result, ptr data)
{
    nuvoRetiredSweepTick(static_cast<nuvoprotocolserver *>(data), result, sweepIdle, retiredTick);
}

// A server without an idle timeout answers 0 instead of a period computed from zero.
int64_t retiredDelay(nuvoprotocolserver *p)
{
    uint64_t idle = reinterpret_cast<nuvostreamserver *>(p)->IdleTimeout;
    return idle != 0 ? nuvoConnSweepPeriod(idle) : 0;
}

// The identity set is embedded in the server, so its contents must be released before
// nuvoProtocolServerFree takes the memory away.
void freeStreamServer(nuvoprotocolserver *p)
{
    auto *s = reinterpret_cast<nuvostreamserver *>(p);
    nuvoTlsIdentitySetFree(&s->Identities);
    nuvoProtocolServerFree(s);
}

const nuvoprotocolclass kStreamClass = {
    .RetiredSweep = retiredTick,
    .RetiredDelay = retiredDelay,
    .Free = freeStreamServer,
};

// Names the step that failed, so that each start function can choose its own message.
enum class Opened { Ok, SlotFailed, BeginFailed, OpenFailed };

// Begins an endpoint and opens it; the slot, with the server's identities
// as its context, is created on first use. A slot left empty by a failed
// open is closed; one still holding an endpoint goes with the server.
template <typename Open>
Opened openEndpoint(nuvoprotocolserver *p, uint32_t index, Open open)
{
    // Records whether this call creates the slot, since only its creator may close it again. With
    // TLS, the tcp endpoint creates the slot and the TLS endpoint finds it there, so a failed TLS
    // open leaves the slot and the tcp listener alone.
    bool first = !p->Slot;
    if (first && !nuvoProtocolServerSlotCreate(p))
        return Opened::SlotFailed;
    if (!nuvoListenerSlotBegin(p->Slot, index))
        return Opened::BeginFailed;
    if (open(p->Slot))
        return Opened::Ok;
    // Undoes the Begin above, so the index is not left marked as opening.
    nuvoListenerSlotAbort(p->Slot, index);
    if (first) {
        nuvoListenerSlotCloseIfEmpty(p->Slot);
        // Cleared so that nothing later reaches the closed slot through the server, and a further
        // openEndpoint would create a new one.
        p->Slot = nullptr;
    }
    return Opened::OpenFailed;
}

/* ---- udp ---- */

void udpReceive(xnetudp *udp, const xnetudpmessage *message, ptr data)
{
    void *owner;
    nuvogeneration *g;
    // A datagram that gets no lease is dropped without an answer.
    if (!nuvoListenerSlotAcceptLease(static_cast<nuvolistenerslot *>(data), 0, &owner, &g))
        return;
    auto *server = static_cast<nuvoudpserver *>(owner);
    // The call is synchronous, so the lease covers the whole handler. A server that has stopped
    // skips the script but still has to end the lease below.
    if (!server->Base.Stopped.load())
        callEntry<NUVO_EventDgramProc>(server->Script, NUVO_SCRIPT_EVENT_DGRAM, server->Base.DefaultHost, udp,
                                       message);
    nuvoGenerationConnectionEnd(g);
}

void udpClose(xnetudp *udp, xnetresult, const xerror *, ptr data)
{
    nuvoListenerSlotEndpointClosed(static_cast<nuvolistenerslot *>(data), NUVO_ENDPOINT_UDP);
    tuzNetUdpDestroy(udp);
}

const xnetudpevents kUdpEvents = {
    .Open = nullptr,
    .Receive = udpReceive,
    .DatagramError = nullptr,
    .Error = nullptr,
    .HighWater = nullptr,
    .LowWater = nullptr,
    .Drain = nullptr,
    .Close = udpClose,
};

void freeUdpServer(nuvoprotocolserver *p)
{
    auto *s = reinterpret_cast<nuvoudpserver *>(p);
    nuvoScriptRelease(s->Script);
    nuvoProtocolServerFree(s);
}

// Datagrams have no connections to sweep.
const nuvoprotocolclass kUdpClass = {
    .RetiredSweep = nullptr,
    .RetiredDelay = nullptr,
    .Free = freeUdpServer,
};

// The TLS listener beside the plain one, on the same slot.
bool tlsEndpointOpen(nuvostreamserver *s, const xnetlistenconfig *config, char *error)
{
    NUVO_ServerInfo *server = s->Base.Server;
    // Filled in by the lambda, which itself reports only success or failure, so the pointer is
    // still at hand for the attach below.
    xtlslistener *listener = nullptr;
    Opened opened = openEndpoint(&s->Base, NUVO_ENDPOINT_TLS, [&](nuvolistenerslot *slot) {
        listener = nuvoTlsListenerStart(server->Engine, config, nuvoTlsRuntimeContext(), &s->Identities, slot,
                                        tlsAccept);
        return listener != nullptr;
    });
    if (opened != Opened::Ok) {
        nuvoListenFailed(error, "tcps", server->Name, &config->Address);
        return false;
    }
    // The listener may close between its opening and this point. The attach then fails, and the
    // start reports it rather than going on with a dead endpoint.
    if (!nuvoListenerSlotAttach(s->Base.Slot, NUVO_ENDPOINT_TLS, listener)) {
        nuvoFormatMessage(error, "tcps server '%s' listener closed during start", server->Name);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

bool nuvoTcpServerStart(NUVO_ServerInfo *server, bool bind, char *error)
{
    // Cleanup is bound to the server here through kStreamClass, and the failure returns below free
    // nothing themselves.
    auto *s = nuvoProtocolServerCreate<nuvostreamserver>(server, &kStreamClass);
    if (!s) {
        nuvoFormatMessage(error, "tcp server '%s' create failed", server->Name);
        return false;
    }
    // Acquired only to see whether EventData is exported. It is released straight away because
    // connAdmit acquires the script anew for each connection.
    nuvoscript *script = nuvoScriptAcquire(server->DefaultHost);
    bool hasData = script && script->Entries[NUVO_SCRIPT_EVENT_DATA];
    nuvoScriptRelease(script);
    if (!hasData) {
        nuvoFormatMessage(error, "tcp server '%s' requires script exporting EventData", server->Name);
        return false;
    }
    xnetlistenconfig config, tlsConfig;
    if (!nuvoServerListenConfig(server, server->IP, server->Port, &config)) {
        nuvoFormatMessage(error, "tcp server '%s' addr parse failed", server->Name);
        return false;
    }
    // An unset or empty IPTLS falls back to the plain IP, and nuvoIpOrAny handles the case where
    // that is missing too.
    const char *tlsIp = nuvoIpOrAny(server->IPTLS && *server->IPTLS ? server->IPTLS : server->IP);
    // tlsConfig is filled only when TLS is on; its one use, in the bind branch, tests the same
    // flag.
    if (server->TLS && !nuvoServerListenConfig(server, tlsIp, server->PortTLS, &tlsConfig)) {
        nuvoFormatMessage(error, "tcps server '%s' tls addr parse failed", server->Name);
        return false;
    }
    if (!nuvoConnRegistryInit(&s->Registry)) {
        nuvoFormatMessage(error, "registry init failed");
        return false;
    }
    // Published only after the init succeeded, so the shared server code does not see a registry
    // that was not set up.
    s->Base.Registry = &s->Registry;
    int64_t idle = 0;
    char message[NUVO_MESSAGE_SIZE];
    if (!nuvoConfigCustomInt(server->Custom, "idle_timeout", &idle, message)) {
        nuvoFormatMessage(error, "%s", message);
        return false;
    }
    s->IdleTimeout = uint64_t(idle);
    // All TLS checks run before anything is bound, so a bad certificate or key fails the start
    // without a port having been opened.
    if (server->TLS) {
        if (!nuvoTlsRuntimeContext()) {
            nuvoFormatMessage(error, "tls context create failed");
            return false;
        }
        if (!nuvoTlsIdentitySetLoad(server, &s->Identities, error))
            return false;
        // nuvoTlsIdentitySetLoad succeeds with an empty set when no enabled host names a
        // certificate, so that case has to be refused here.
        if (s->Identities.Count == 0) {
            nuvoFormatMessage(error, "tcps server '%s' has no tls_cert/tls_key host", server->Name);
            return false;
        }
        if (!nuvoTlsHandshakeKeysCheck(server, "tcps", error))
            return false;
        // Set before openEndpoint runs, because the slot it creates takes the server's identities
        // as its context.
        s->Base.Tls = true;
        s->Base.Identities = &s->Identities;
    }
    // Without bind no slot or endpoint is opened here; the checks above and the idle timer below
    // apply either way.
    if (bind) {
        xnetlistener *listener = nullptr;
        Opened opened = openEndpoint(&s->Base, NUVO_ENDPOINT_TCP, [&](nuvolistenerslot *slot) {
            listener = nuvoTransportTcpListen(server->Engine, &config, &kListenerEvents, &kStreamEvents, slot);
            return listener != nullptr;
        });
        if (opened == Opened::SlotFailed)
            nuvoFormatMessage(error, "tcp listener slot create failed");
        else if (opened == Opened::OpenFailed)
            nuvoListenFailed(error, "tcp", server->Name, &config.Address);
        if (opened != Opened::Ok)
            return false;
        if (!nuvoListenerSlotAttach(s->Base.Slot, NUVO_ENDPOINT_TCP, listener)) {
            nuvoFormatMessage(error, "tcp server '%s' listener closed during start", server->Name);
            return false;
        }
        // The real port is read back because a configured port of 0 lets the system choose one.
        xnetaddr local;
        if (tuzNetListenerLocal(listener, &local))
            server->PortBound = local.Port;
        if (server->TLS && !tlsEndpointOpen(s, &tlsConfig, error))
            return false;
    }
    // Comes after the endpoints, so a failed bind or attach returns before any timer exists.
    if (s->IdleTimeout != 0 &&
        !nuvoGenerationTimerStart(s->Base.Generation, nuvoConnSweepPeriod(s->IdleTimeout), idleTick, s, s,
                                  &s->IdleNode)) {
        nuvoFormatMessage(error, "tcp server '%s' idle timer start failed", server->Name);
        return false;
    }
    // With TLS and bind the line starts "tcp+tcps bound", without both "tcp prepared". For a
    // configured port of 0 it shows the port read back above, while the TLS part prints the
    // configured one.
    printf("[nuvo] server '%s' tcp%s %s on %s:%u", server->Name, server->TLS ? "+tcps" : "", bind ? "bound" : "prepared",
           nuvoIpOrAny(server->IP), unsigned(bind && server->PortBound ? server->PortBound : server->Port));
    if (server->TLS)
        printf(" and %s:%u", tlsIp, unsigned(server->PortTLS));
    printf("%s\n", s->IdleTimeout != 0 ? " (idle protected)" : "");
    return true;
}

bool nuvoUdpServerStart(NUVO_ServerInfo *server, bool bind, char *error)
{
    auto *s = nuvoProtocolServerCreate<nuvoudpserver>(server, &kUdpClass);
    if (!s) {
        nuvoFormatMessage(error, "udp server '%s' create failed", server->Name);
        return false;
    }
    // Unlike the tcp start, this one keeps the reference. Until it is stored in s->Script, each
    // failure path has to release it; afterwards freeUdpServer does.
    nuvoscript *script = nuvoScriptAcquire(server->DefaultHost);
    if (!script || !script->Entries[NUVO_SCRIPT_EVENT_DGRAM]) {
        nuvoScriptRelease(script);
        nuvoFormatMessage(error, "udp server '%s' requires script exporting EventDgram", server->Name);
        return false;
    }
    xnetaddr address;
    if (!tuzNetAddrParse(&address, nuvoIpOrAny(server->IP), server->Port)) {
        nuvoScriptRelease(script);
        nuvoFormatMessage(error, "udp server '%s' addr parse failed", server->Name);
        return false;
    }
    xnetudpconfig config;
    tuzNetUdpConfigInit(&config);
    // A RecvLimit of 0 means the default of 2048 bytes; any other value is used as given, so 512
    // stays 512.
    config.ReceiveSize = server->RecvLimit != 0 ? server->RecvLimit : 2048;
    // Held for the server's life: every datagram runs this script.
    s->Script = script;
    // The script is stored before the bind, because udpReceive runs on a worker and may be called
    // as soon as the socket exists.
    if (bind) {
        xnetudp *udp = nullptr;
        Opened opened = openEndpoint(&s->Base, NUVO_ENDPOINT_UDP, [&](nuvolistenerslot *slot) {
            udp = tuzNetUdpBind(server->Engine, &address, nuvoAnyWorker(), &config, &kUdpEvents, slot);
            return udp != nullptr;
        });
        if (opened == Opened::OpenFailed)
            nuvoFormatMessage(error, "udp server '%s' bind failed (port %u)", server->Name, unsigned(server->Port));
        else if (opened != Opened::Ok)
            nuvoFormatMessage(error, "udp server '%s' listener slot failed", server->Name);
        if (opened != Opened::Ok)
            return false;
        if (!nuvoListenerSlotAttach(s->Base.Slot, NUVO_ENDPOINT_UDP, udp)) {
            nuvoFormatMessage(error, "udp server '%s' listener attach failed", server->Name);
            return false;
        }
        xnetaddr local;
        if (tuzNetUdpLocal(udp, &local))
            server->PortBound = local.Port;
    }
    printf("[nuvo] server '%s' udp %s on %s:%u\n", server->Name, bind ? "bound" : "prepared", nuvoIpOrAny(server->IP),
           unsigned(bind && server->PortBound ? server->PortBound : server->Port));
    return true;
}

}  // extern "C"
