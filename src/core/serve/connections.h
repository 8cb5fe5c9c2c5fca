/* The connection registry of a stream server: every open connection with
 * its references and last activity, sealed and swept as servers stop. */
#ifndef NUVO_SERVE_CONNECTIONS_H
#define NUVO_SERVE_CONNECTIONS_H

#include "core/serve/generation.h"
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
}

#endif
