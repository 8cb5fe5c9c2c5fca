/* The connection registry of a stream server: every open connection with
 * its references and last activity, sealed and swept as servers stop. */
#ifndef NUVO_SERVE_CONNECTIONS_H
#define NUVO_SERVE_CONNECTIONS_H

#include "core/serve/generation.h"
#include "core/serve/listener_slot.h"
#include "core/serve/transport.h"

#include <tuz/forward.h>
#include <tuz/sync.h>

#include <atomic>

extern "C" {

typedef struct nuvoconnregistry nuvoconnregistry;
typedef struct nuvoprotocolserver nuvoprotocolserver;

/* The prefix every registrable connection starts with. */
typedef struct nuvoconn {
    struct nuvoconn *Next;
    struct nuvoconn *Prev; /* a close unlinks in constant time, however many are open */
    std::atomic<uint32_t> Refs;
    NUVO_HostInfo *Host;
    nuvoconnregistry *Registry;
    nuvogeneration *Generation;
    void *State;
    /* Attached before the registry publishes the record: its sweeps and
     * close-all reach the connection through it. */
    nuvotransport Transport;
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
/* A server's sweep: what it closes, then the period until the next one. */
typedef int64_t (*nuvosweepproc)(nuvoprotocolserver *server);
/* One tick of a server's sweep timer on node: detaches the fired timer and,
 * unless it was cancelled or the server stopped, sweeps and starts tick
 * (with the server as its data) again; ends the timer's lease. */
void nuvoSweepTick(nuvoprotocolserver *server, nuvogenerationtimer *node, xnetresult result, nuvosweepproc sweep,
                   xnettimerproc tick);
/* One tick of a retired server's sweep: sweeps and schedules tick again
 * while connections remain, else drops the sweep's generation reference. */
void nuvoRetiredSweepTick(nuvoprotocolserver *server, xnetresult result, nuvosweepproc sweep, xnettimerproc tick);

/* How an accepted connection fared: registered and its stream's data; the
 * server stopped (the caller may lease again); refused. */
typedef enum nuvoadmit { NUVO_ADMIT_DONE, NUVO_ADMIT_STOPPED, NUVO_ADMIT_REFUSED } nuvoadmit;
/* Registers a connection whose transport is set and makes it the stream's
 * data; on anything but DONE it is out of the registry again and the
 * caller releases it. */
nuvoadmit nuvoConnPublish(nuvoprotocolserver *server, nuvoconn *connection);
}

/* Accepts through the slot's lease: admit(owner, generation) makes the
 * connection of the leasing owner, ending the lease itself when it does
 * not. A second lease follows one that found its server stopped: a reload
 * that stopped it has handed the slot to the new server by then. */
template <typename Admit>
bool nuvoAcceptLeased(nuvolistenerslot *slot, Admit admit)
{
    nuvoListenerSlotAccepted(slot);
    for (int attempt = 0; attempt < 2; ++attempt) {
        void *owner;
        nuvogeneration *g;
        if (!nuvoListenerSlotAcceptLease(slot, 0, &owner, &g))
            return false;
        nuvoadmit admitted = admit(owner, g);
        if (admitted != NUVO_ADMIT_STOPPED)
            return admitted == NUVO_ADMIT_DONE;
    }
    return false;
}

#endif
