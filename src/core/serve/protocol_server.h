/* Protocol servers: assembly and activation of a configured server, the
 * lifecycle every class shares (stop, close connections, destroy), and the
 * stream and datagram servers. */
#ifndef NUVO_SERVE_PROTOCOL_SERVER_H
#define NUVO_SERVE_PROTOCOL_SERVER_H

#include "core/serve/connections.h"
#include "core/serve/listener_slot.h"

#include <tuz/memory.h>
#include <tuz/net.h>

#include <atomic>
#include <new>

extern "C" {

/* The protocol class a configured server names. */
typedef enum nuvoserverkind {
    NUVO_KIND_CUSTOM,
    NUVO_KIND_HTTP,
    NUVO_KIND_WS,
    NUVO_KIND_TCP,
    NUVO_KIND_UDP,
    NUVO_KIND_UNKNOWN
} nuvoserverkind;

nuvoserverkind nuvoServerKind(const NUVO_ServerInfo *server);

/* What a class of protocol server adds to the common lifecycle. */
typedef struct nuvoprotocolclass {
    /* The sweep of a server a reload stopped with connections left, and its
     * delay; a null sweep or a delay of 0 keeps none. */
    xnettimerproc RetiredSweep;
    int64_t (*RetiredDelay)(nuvoprotocolserver *server);
    /* Frees what the class holds and the object itself. */
    void (*Free)(nuvoprotocolserver *server);
} nuvoprotocolclass;

/* The start of every protocol server object. */
struct nuvoprotocolserver {
    NUVO_ServerInfo *Server;
    NUVO_HostInfo *DefaultHost;
    nuvolistenerslot *Slot;
    /* The hold on the slot this object ever had, kept until its destroy
     * even once Slot is cleared: a lease on the server keeps the slot too. */
    nuvolistenerslot *SlotHold;
    nuvogeneration *Generation;
    std::atomic<uint32_t> Stopped;
    bool Tls;
    void *Identities;
    const nuvoprotocolclass *Class;
    /* The connections of a stream class; none for datagrams. */
    nuvoconnregistry *Registry;
};

bool nuvoServerPrecheck(NUVO_ServerInfo *server);
bool nuvoServerActivate(NUVO_ServerInfo *server);
void nuvoServerDeactivate(NUVO_ServerInfo *server);
bool nuvoServerListenerActive(NUVO_ServerInfo *old, NUVO_ServerInfo *candidate);
bool nuvoServerHandover(NUVO_ServerInfo *old, NUVO_ServerInfo *candidate);
bool nuvoServerSharesEndpoint(const NUVO_ServerInfo *old, const NUVO_ServerInfo *candidate);
bool nuvoServerSameListener(const NUVO_ServerInfo *old, const NUVO_ServerInfo *candidate);
void nuvoServerStop(NUVO_ServerInfo *server);
void nuvoServerCloseConnections(NUVO_ServerInfo *server);
void nuvoServerDestroyRuntime(NUVO_ServerInfo *server);
/* Listen settings of an endpoint; false when the address does not parse. */
bool nuvoServerListenConfig(const NUVO_ServerInfo *server, const char *ip, uint16_t port, xnetlistenconfig *config);
/* Remembered automatic ports by server name: 0 when none. */
uint16_t nuvoServerPortRecall(const char *name);
void nuvoServerPortRemember(const char *name, uint16_t port);
/* The current error's message for a failure line, "unknown" without one. */
const char *nuvoCurrentMessage(void);
/* "<scheme> server '<name>' listen failed on <address>: <cause>" for a
 * listen that failed with the current error; a cause a person can act on
 * ("address already in use") is named as such. */
void nuvoListenFailed(char *error, const char *scheme, const char *name, const xnetaddr *address);
/* One line of at most 255 characters into a 256-byte message buffer. */
void nuvoFormatMessage(char *message, const char *pattern, ...) __attribute__((format(printf, 2, 3)));
/* The object's own listener slot, with the identities as its context; false
 * when out of memory. */
bool nuvoProtocolServerSlotCreate(nuvoprotocolserver *server);
/* Stops the protocol object's slot: detaches it and closes what it held. */
void nuvoProtocolServerDetach(nuvoprotocolserver *server);
/* Once: cancels the server's timers, seals its registry, detaches its slot
 * and, after a reload, starts its class's retired sweep. */
void nuvoProtocolServerStop(nuvoprotocolserver *server);
void nuvoProtocolServerCloseConnections(nuvoprotocolserver *server);
/* Destroys the registry, closes an empty slot and frees the object; the
 * server record's Runtime becomes null. */
void nuvoProtocolServerDestroy(nuvoprotocolserver *server);

/* ---- stream and datagram servers ---- */

bool nuvoTcpServerStart(NUVO_ServerInfo *server, bool bind, char *error);
bool nuvoUdpServerStart(NUVO_ServerInfo *server, bool bind, char *error);
}


/* A zeroed protocol object of type T (which starts with its nuvoprotocolserver
 * Base) made the server's Runtime; null when out of memory. */
template <typename T>
T *nuvoProtocolServerCreate(NUVO_ServerInfo *server, const nuvoprotocolclass *cls)
{
    void *memory = tuzCalloc(1, sizeof(T));
    if (!memory)
        return nullptr;
    T *object = new (memory) T();
    object->Base.Server = server;
    object->Base.DefaultHost = server->DefaultHost;
    object->Base.Generation = static_cast<nuvogeneration *>(server->Generation);
    object->Base.Class = cls;
    server->Runtime = object;
    return object;
}

/* The other end of nuvoProtocolServerCreate, for a class's Free. */
template <typename T>
void nuvoProtocolServerFree(T *object)
{
    object->~T();
    tuzFree(object);
}

/* "Any worker" for the engine's affinity arguments: a rotation. */
inline std::atomic<uint32_t> nuvoWorkerRotation;
/* An absent or empty listen address means any address. */
inline const char *nuvoIpOrAny(const char *ip) { return ip && *ip ? ip : "0.0.0.0"; }
inline uint32_t nuvoAnyWorker() { return nuvoWorkerRotation.fetch_add(1, std::memory_order_relaxed); }

#endif
