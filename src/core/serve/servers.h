/* The host's serving machinery: generations with their leases and the
 * reaper thread, the connection registry, listener slots, the topology lock
 * with its server leases, server assembly and activation, and the stream and
 * datagram servers. Lock order: topology, then a slot's mutex. */
#ifndef NUVO_SERVERS_H
#define NUVO_SERVERS_H

#include "core/host_internal.h"

#include <tuz/forward.h>
#include <tuz/memory.h>
#include <tuz/net.h>
#include <tuz/sync.h>
#include <tuz/tcp.h>
#include <tuz/udp.h>

#include <atomic>
#include <new>

extern "C" {

/* ---- generations ---- */

typedef struct nuvogeneration nuvogeneration;
typedef struct xtlslistener xtlslistener;

/* Caller storage; callers may extend it behind these fields. */
typedef struct nuvogenerationtimer {
    struct nuvogenerationtimer *Next;
    nuvogeneration *Generation;
    void *Data;
    uint64_t TimerId;
} nuvogenerationtimer;

enum { NUVO_GENERATION_OPEN = 0, NUVO_GENERATION_RETIRING = 1, NUVO_GENERATION_RETIRED = 2 };
enum { NUVO_ADMISSION_PREPARED = 0, NUVO_ADMISSION_ACTIVE = 1, NUVO_ADMISSION_CLOSED = 2 };
enum { NUVO_REAPER_RETIRE = 1, NUVO_REAPER_FINALIZE = 2 };

typedef void (*nuvogenerationwork)(nuvogeneration *generation);

struct nuvogeneration {
    std::atomic<uint32_t> Refs;
    uint64_t Number;
    std::atomic<uint32_t> State;
    std::atomic<uint32_t> Connections;
    std::atomic<uint32_t> Leases;
    std::atomic<uint32_t> FinalizeState;
    xmutex TimerMutex;
    xmutex AdmissionMutex;
    xcond AdmissionCond;
    std::atomic<uint32_t> Admission;
    nuvogenerationtimer *Timers;
    NUVO_ServerInfo *Server;
    nuvovfssnapshot Snapshot;
    void *ProtocolServer;
    void *ConfigOwner;
    uint8_t FreeServer;
    nuvogenerationwork RetireWork;
    nuvogenerationwork FinalizeWork;
    uint32_t ReaperKind;
    nuvogeneration *ReaperNext;
};

nuvogeneration *nuvoGenerationCreate(NUVO_ServerInfo *server);
void nuvoGenerationActivate(nuvogeneration *generation);
void nuvoGenerationCloseAdmission(nuvogeneration *generation);
/* Blocks while the generation is prepared; true once it is active. */
bool nuvoGenerationWaitAdmission(nuvogeneration *generation);
void nuvoGenerationRetire(NUVO_ServerInfo *server, bool freeServer);
bool nuvoGenerationRetain(nuvogeneration *generation);
void nuvoGenerationRelease(nuvogeneration *generation);
void nuvoGenerationLeaseEnd(nuvogeneration *generation);
void nuvoGenerationConnectionEnd(nuvogeneration *generation);
uint64_t nuvoGenerationTimerStart(nuvogeneration *generation, int64_t delayMs, xnettimerproc callback, void *argument,
                                  void *data, nuvogenerationtimer *node);
nuvogeneration *nuvoGenerationTimerDetach(nuvogenerationtimer *node);
void nuvoGenerationTimersCancel(nuvogeneration *generation, void *data);
/* Schedules the node's timer again while its generation is open, keeping the
 * lease and reference it holds; false once the generation left the open state. */
bool nuvoGenerationTimerRearm(nuvogenerationtimer *node, int64_t delayMs, xnettimerproc callback, void *argument);
/* Cancels the first timer whose data is data and that match accepts (under the
 * timer mutex); false when none matched or the engine refused. */
typedef bool (*nuvogenerationtimermatch)(nuvogenerationtimer *node, void *context);
bool nuvoGenerationTimerCancelMatch(nuvogeneration *generation, void *data, nuvogenerationtimermatch match,
                                    void *context);
bool nuvoGenerationReaperStart(void);
void nuvoGenerationReaperWaitIdle(void);
void nuvoGenerationReaperStop(void);
void nuvoGenerationReaperPost(nuvogeneration *generation, uint32_t kind);
/* The last number handed out (0 before the first). */
uint64_t nuvoGenerationLastNumber(void);

/* ---- connection registry ---- */

typedef struct nuvoconnregistry nuvoconnregistry;
typedef struct nuvoprotocolserver nuvoprotocolserver;

/* The prefix every registrable connection starts with. */
typedef struct nuvoconn {
    struct nuvoconn *Next;
    std::atomic<uint32_t> Refs;
    NUVO_HostInfo *Host;
    nuvoconnregistry *Registry;
    nuvogeneration *Generation;
    void *State;
    xnetstream *Tcp;
    xtlsstream *Tls;
    std::atomic<int64_t> LastActivity;
    std::atomic<uint32_t> TakenOver;
} nuvoconn;

struct nuvoconnregistry {
    xmutex Mutex;
    nuvoconn *Head;
    uint32_t Count;
    uint8_t Closing;
    uint8_t Ready;
    /* Every ready registry of the process, for shutdown. */
    nuvoconnregistry *ListPrev;
    nuvoconnregistry *ListNext;
};

bool nuvoConnRegistryInit(nuvoconnregistry *registry);
bool nuvoConnRegistryAdd(nuvoconnregistry *registry, nuvoconn *connection);
void nuvoConnRegistryRemove(nuvoconnregistry *registry, nuvoconn *connection);
void nuvoConnRegistryTouch(nuvoconn *connection);
/* A new reference, refused once the count reached 0. */
bool nuvoConnRetain(nuvoconn *connection);
void nuvoConnRegistrySeal(nuvoconnregistry *registry);
void nuvoConnRegistryCloseAll(nuvoconnregistry *registry);
void nuvoConnRegistrySweep(nuvoconnregistry *registry, uint64_t idleTimeoutMs);
/* Calls visit for every registered connection under the mutex: a connection
 * stays registered, its stream referenced, until its stream's Close. */
typedef void (*nuvoconnvisit)(nuvoconn *connection, void *context);
void nuvoConnRegistryVisit(nuvoconnregistry *registry, nuvoconnvisit visit, void *context);
void nuvoConnRegistryDestroy(nuvoconnregistry *registry);
/* Seals every registry of the process, those of retired generations
 * included, and closes (or aborts) all their connections; the count. */
uint32_t nuvoConnRegistryCloseEverywhere(bool abort);
/* The sweep timer's period for an idle timeout. */
int64_t nuvoConnSweepPeriod(uint64_t idleTimeoutMs);
/* Registered connections, 0 for a registry never initialised. */
uint32_t nuvoConnRegistryCount(nuvoconnregistry *registry);
/* Schedules a sweep of a server a reload retired, on any worker of its
 * engine; the sweep carries a generation reference, which keeps the server
 * object and its registry. False (the reference still the caller's) when
 * not scheduled. */
bool nuvoRetiredSweepSchedule(nuvoprotocolserver *server, int64_t delayMs, xnettimerproc sweep, void *data);
/* Starts such a sweep once a reload stopped the server with connections
 * left (a shutdown closes every connection itself). */
void nuvoRetiredSweepStart(nuvoprotocolserver *server, nuvoconnregistry *registry, int64_t delayMs,
                           xnettimerproc sweep, void *data);

/* ---- listener slots ---- */

enum { NUVO_ENDPOINT_TCP = 0, NUVO_ENDPOINT_TLS = 1, NUVO_ENDPOINT_UDP = 2, NUVO_ENDPOINT_COUNT = 3 };

typedef struct nuvolistenerslot {
    xmutex Mutex;
    void *Owner;
    void *Context;
    nuvogeneration *Generation;
    uint32_t EndpointCount;
    uint32_t BegunMask;
    uint32_t PreparedMask;
    void *Endpoints[NUVO_ENDPOINT_COUNT];
    uint8_t Accepting;
    uint8_t Closing;
    uint8_t Alive;
    void *Refreshed;
    uint32_t Starved; /* atomic: accepts fail for want of descriptors */
} nuvolistenerslot;

typedef struct nuvoslotendpoints {
    xnetlistener *Tcp;
    xtlslistener *Tls;
    xnetudp *Udp;
} nuvoslotendpoints;

nuvolistenerslot *nuvoListenerSlotCreate(void *owner, nuvogeneration *generation, void *context);
bool nuvoListenerSlotBegin(nuvolistenerslot *slot, uint32_t index);
bool nuvoListenerSlotAttach(nuvolistenerslot *slot, uint32_t index, void *endpoint);
void nuvoListenerSlotAbort(nuvolistenerslot *slot, uint32_t index);
void nuvoListenerSlotEndpointClosed(nuvolistenerslot *slot, uint32_t index);
bool nuvoListenerSlotDetach(nuvolistenerslot *slot, void *owner, nuvoslotendpoints *endpoints);
void nuvoListenerSlotCloseIfEmpty(nuvolistenerslot *slot);
bool nuvoListenerSlotHandover(nuvolistenerslot *slot, void *from, void *to, nuvogeneration *generation,
                              void *context);
/* Cookie 0 checks no generation number. */
bool nuvoListenerSlotAcceptLease(nuvolistenerslot *slot, uint64_t cookie, void **owner,
                                 nuvogeneration **generation);
bool nuvoListenerSlotPrecheck(nuvolistenerslot *slot, void *owner);
bool nuvoListenerSlotActivate(nuvolistenerslot *slot, void *owner);
void nuvoListenerSlotDeactivate(nuvolistenerslot *slot, void *owner);
bool nuvoListenerSlotAcceptingIntact(nuvolistenerslot *slot, void *owner);
/* A listener's failed accept and a successful one: running out of descriptors
 * is told once, and its end once, per episode. */
void nuvoListenerSlotAcceptFailed(nuvolistenerslot *slot, const xerror *error);
void nuvoListenerSlotAccepted(nuvolistenerslot *slot);

/* ---- topology ---- */

/* Creates the lock once and makes the configuration the topology. */
bool nuvoTopologyStart(nuvoconfig *config);
bool nuvoTopologyReadLock(void);
void nuvoTopologyReadUnlock(void);
bool nuvoTopologyWriteLock(void);
void nuvoTopologyWriteUnlock(void);
bool nuvoTopologyLease(NUVO_ServerInfo *server);
bool nuvoTopologySnapshot(NUVO_ServerInfo ***servers, uint32_t *count);
void nuvoTopologyClose(void);
void nuvoTopologyWaitLeases(void);
/* At most limitMs (< 0: no limit); false while leases are still held. */
bool nuvoTopologyWaitLeasesFor(int64_t limitMs);
void nuvoTopologyShutdown(void);
uint32_t nuvoTopologyLeaseCount(void);

/* ---- assembly ---- */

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
    nuvogeneration *Generation;
    std::atomic<uint32_t> Stopped;
    bool Tls;
    void *Identities;
    const nuvoprotocolclass *Class;
    /* The connections of a stream class; none for datagrams. */
    nuvoconnregistry *Registry;
};

bool nuvoServerAssemble(NUVO_ServerInfo *server, bool bind, char *error);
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
void nuvoServersShutdown(nuvoconfig *config);
/* False when topology leases were still held once the shutdown's time was up. */
bool nuvoServersRetire(nuvoconfig *config, bool custom);
/* Start-up activation under the topology write lock; false after printing. */
bool nuvoServersActivateAll(nuvoconfig *config);
/* Listen settings of an endpoint; false when the address does not parse. */
bool nuvoServerListenConfig(const NUVO_ServerInfo *server, const char *ip, uint16_t port, xnetlistenconfig *config);
/* Remembered automatic ports by server name: 0 when none. */
uint16_t nuvoServerPortRecall(const char *name);
void nuvoServerPortRemember(const char *name, uint16_t port);
/* One line of at most 255 characters into a 256-byte message buffer. */
void nuvoFormatMessage(char *message, const char *pattern, ...) __attribute__((format(printf, 2, 3)));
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
