/* The topology: the server records the host serves now, behind one
 * process-wide read-write lock (lookups, accepts and SNI read; activation
 * and reload commits write), and the server leases applications hold on
 * them. A lease is a reference on the server's generation, so a record an
 * application found stays valid until it releases it, across reloads. */
#include "core/serve/generation.h"
#include "core/serve/topology.h"

#include <tuz/memory.h>
#include <tuz/time.h>

#include <cstdio>
#include <cstring>

namespace {

// Hands out leased server records from the current configuration and lets shutdown wait until the
// leases are back. Server lookups hold the read lock only while they scan the configuration and
// take the lease; after that the lease alone keeps the record. nuvoTopologyStart has to run first,
// since these lookups fail without the lock. At the end Closing stops new leases, the Leases
// counter is waited down to zero, and only then is the lock destroyed.
struct Topology {
    xrwlock *Lock;
    nuvoconfig *Config;
    std::atomic<uint32_t> Closing;
    std::atomic<uint32_t> Leases;
};

Topology g_topology;
// Set once the lock exists; readers on any thread test it first.
std::atomic<xrwlock *> g_lock;

nuvogeneration *generationOf(NUVO_ServerInfo *server)
{
    return static_cast<nuvogeneration *>(server->Generation);
}

// Users must test Held: it is false when there is no lock, and the destructor then unlocks
// nothing.
struct ReadGuard {
    bool Held = nuvoTopologyReadLock();
    ~ReadGuard()
    {
        if (Held)
            nuvoTopologyReadUnlock();
    }
};

void releaseAll(NUVO_ServerInfo **servers, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        nuvoServerRelease(servers[i]);
    tuzFree(servers);
}

}  // namespace

extern "C" {

bool nuvoTopologyStart(nuvoconfig *config)
{
    // A repeated start keeps the existing lock and only resets the state below.
    if (!g_lock.load()) {
        xrwlock *lock = tuzRWLockCreate();
        if (!lock)
            return false;
        g_topology.Lock = lock;
        g_lock.store(lock);
    }
    g_topology.Config = config;
    g_topology.Closing.store(0);
    // No lease may be out here: releasing an older one later would wrap the unsigned count below
    // zero and could keep the waits from ending.
    g_topology.Leases.store(0);
    return true;
}

bool nuvoTopologyReadLock(void)
{
    xrwlock *lock = g_lock.load();
    return lock && tuzRWLockRead(lock);
}

void nuvoTopologyReadUnlock(void)
{
    if (xrwlock *lock = g_lock.load())
        tuzRWLockReadUnlock(lock);
}

bool nuvoTopologyWriteLock(void)
{
    xrwlock *lock = g_lock.load();
    return lock && tuzRWLockWrite(lock);
}

void nuvoTopologyWriteUnlock(void)
{
    if (xrwlock *lock = g_lock.load())
        tuzRWLockWriteUnlock(lock);
}

// Takes no lock itself, so callers can use it under their ReadGuard. The count rises only after
// the generation is retained, so a refused lease leaves nothing to undo.
bool nuvoTopologyLease(NUVO_ServerInfo *server)
{
    if (!server || g_topology.Closing.load() || !nuvoGenerationRetain(generationOf(server)))
        return false;
    g_topology.Leases.fetch_add(1);
    return true;
}

uint32_t nuvoTopologyLeaseCount(void) { return g_topology.Leases.load(); }

bool nuvoTopologySnapshot(NUVO_ServerInfo ***servers, uint32_t *count)
{
    if (!servers || !count)
        return false;
    *servers = nullptr;
    *count = 0;
    ReadGuard guard;
    nuvoconfig *config = g_topology.Config;
    if (!guard.Held || g_topology.Closing.load() || !config)
        return false;
    uint32_t n = config->ServerCount;
    // At least one element, so an empty configuration does not depend on what a zero-size
    // allocation returns.
    auto **list = static_cast<NUVO_ServerInfo **>(tuzMalloc(sizeof(NUVO_ServerInfo *) * (n ? n : 1)));
    if (!list)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        // All or nothing: if the third server refuses, i is 2 and the leases on servers 0 and 1
        // are given back.
        if (!nuvoTopologyLease(config->Servers[i])) {
            releaseAll(list, i);
            return false;
        }
        list[i] = config->Servers[i];
    }
    *servers = list;
    *count = n;
    return true;
}

void nuvoTopologyClose(void)
{
    g_topology.Closing.store(1);
    // Taking the write lock waits out readers that saw Closing as 0 and may still be adding a
    // lease; later readers see 1.
    if (nuvoTopologyWriteLock())
        nuvoTopologyWriteUnlock();
}

void nuvoTopologyWaitLeases(void) { nuvoTopologyWaitLeasesFor(-1); }

// A negative limit waits without end; 0 tests once. The count is checked before the deadline, so
// leases that end during the last sleep still give true.
bool nuvoTopologyWaitLeasesFor(int64_t limitMs)
{
    double until = limitMs < 0 ? 0 : tuzTimer() + double(limitMs) / 1000;
    for (uint32_t step = 1; g_topology.Leases.load() != 0; ++step) {
        if (limitMs >= 0 && tuzTimer() >= until)
            return false;
        // Limits under 100 ms sleep just past the deadline: 30 sleeps 31. A limit of 250 is
        // noticed after the third 100 ms sleep, at about 300.
        tuzSleep(limitMs < 0 || limitMs >= 100 ? 100 : limitMs + 1);
        if (step % 50 == 0)
            printf("[nuvo] waiting topology leases: %u\n", g_topology.Leases.load());
    }
    return true;
}

void nuvoTopologyShutdown(void)
{
    nuvoTopologyClose();
    nuvoTopologyWaitLeases();
    // The pointer is cleared before the lock is destroyed, so later lock attempts return false.
    if (xrwlock *lock = g_lock.exchange(nullptr))
        tuzRWLockDestroy(lock);
    g_topology.Lock = nullptr;
    g_topology.Config = nullptr;
}

/* ---- host API ---- */

NUVO_ServerInfo *nuvoServerFind(const char *name)
{
    if (!name)
        return nullptr;
    ReadGuard guard;
    nuvoconfig *config = g_topology.Config;
    if (!guard.Held || g_topology.Closing.load() || !config)
        return nullptr;
    for (uint32_t i = 0; i < config->ServerCount; ++i) {
        NUVO_ServerInfo *s = config->Servers[i];
        // The first matching name decides; a refused lease ends the search with null.
        if (s->Name && strcmp(s->Name, name) == 0)
            return nuvoTopologyLease(s) ? s : nullptr;
    }
    return nullptr;
}

NUVO_ServerInfo *nuvoServerRetain(NUVO_ServerInfo *server)
{
    if (!server)
        return nullptr;
    ReadGuard guard;
    return guard.Held && nuvoTopologyLease(server) ? server : nullptr;
}

// Call once per lease, and leave the record alone afterwards, as it may go with its generation.
void nuvoServerRelease(NUVO_ServerInfo *server)
{
    if (!server || !server->Generation)
        return;
    g_topology.Leases.fetch_sub(1);
    nuvoGenerationRelease(generationOf(server));
}

void nuvoEnumServers(NUVO_EnumServersProc callback, void *data)
{
    NUVO_ServerInfo **servers;
    uint32_t count;
    if (!callback || !nuvoTopologySnapshot(&servers, &count))
        return;
    // The callbacks run on leases without the read lock, so a slow one does not hold up a writer.
    for (uint32_t i = 0; i < count; ++i)
        if (!callback(servers[i], data))
            break;
    releaseAll(servers, count);
}

// Takes neither lock nor lease: the caller's lease on the server must outlast its use of the host.
NUVO_HostInfo *nuvoHostFind(NUVO_ServerInfo *server, const char *name)
{
    if (!server || !name)
        return nullptr;
    NUVO_HostInfo *d = server->DefaultHost;
    if (d && d->Name && strcmp(d->Name, name) == 0)
        return d;
    for (uint32_t i = 0; i < server->HostCount; ++i) {
        NUVO_HostInfo *h = server->Hosts[i];
        if (h && h->Name && strcmp(h->Name, name) == 0)
            return h;
    }
    return nullptr;
}

void nuvoEnumHosts(NUVO_ServerInfo *server, NUVO_EnumHostsProc callback, void *data)
{
    if (!server || !callback)
        return;
    if (server->DefaultHost && !callback(server->DefaultHost, data))
        return;
    for (uint32_t i = 0; i < server->HostCount; ++i)
        if (!callback(server->Hosts[i], data))
            return;
}

xvalue *nuvoConfigRoot(void)
{
    ReadGuard guard;
    nuvoconfig *config = g_topology.Config;
    if (!guard.Held || g_topology.Closing.load() || !config || !config->Root)
        return nullptr;
    // Retained while the read lock is still held; the caller owes the release.
    return tuzValueRetain(config->Root);
}

}  // extern "C"
