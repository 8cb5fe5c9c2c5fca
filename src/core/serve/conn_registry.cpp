/* The connection registry of a protocol server: the accepted connections it
 * can close all at once when it stops, and the idle sweep that closes those
 * silent for longer than the server's idle timeout. The registry only asks
 * streams to close; connections leave it through their streams' Close. */
#include "core/serve/connections.h"
#include "core/serve/generation.h"
#include "core/serve/protocol_server.h"

#include <tuz/error.h>
#include <tuz/thread.h>
#include <tuz/time.h>

#include <atomic>

namespace {

void closeStream(nuvoconn *c)
{
    // A record whose transport is not attached is skipped. The walks that call this read c->Next
    // after it returns, so the record has to stay linked through the close.
    if (nuvoTransportAttached(&c->Transport))
        nuvoTransportClose(&c->Transport);
}

// The process's registries. A spin lock, because registries are created
// before anything could initialise a mutex for them; it is held only to link
// and unlink, and by shutdown's walk (which takes each registry's mutex
// inside it, so a registry cannot be destroyed under the walk).
std::atomic_flag g_listLock = ATOMIC_FLAG_INIT;
nuvoconnregistry *g_registries;

struct ListLock {
    // Held for a scope. A waiter yields its time slice between tries instead of blocking, which
    // suits the short holds. The lock cannot be copied, because a second destructor would clear
    // the flag while another thread holds it.
    ListLock()
    {
        while (g_listLock.test_and_set(std::memory_order_acquire))
            tuzThreadYield();
    }
    ~ListLock() { g_listLock.clear(std::memory_order_release); }
    ListLock(const ListLock &) = delete;
    ListLock &operator=(const ListLock &) = delete;
};

}  // namespace

extern "C" {

bool nuvoConnRegistryInit(nuvoconnregistry *registry)
{
    if (!registry)
        return false;
    *registry = nuvoconnregistry{};
    // Ready is the test the other functions make before they touch the mutex. After a failed init
    // it stays 0, so they return early and the registry is never linked.
    registry->Ready = tuzMutexInit(&registry->Mutex) ? 1 : 0;
    if (!registry->Ready)
        return false;
    // Linked only once the mutex works, since the shutdown walk locks every registry it finds
    // here. ListPrev is already null from the reset above, as the new head needs.
    ListLock lock;
    registry->ListNext = g_registries;
    if (g_registries)
        g_registries->ListPrev = registry;
    g_registries = registry;
    return true;
}

// Refuses the connection once the registry is sealed. Because Closing is tested under the same
// mutex that the closing walks hold, a connection is either linked before such a walk and closed
// by it, or turned away here.
bool nuvoConnRegistryAdd(nuvoconnregistry *registry, nuvoconn *connection)
{
    if (!registry || !connection || !registry->Ready)
        return false;
    tuzMutexLock(&registry->Mutex);
    bool ok = !registry->Closing;
    if (ok) {
        // Stamped before the mutex is released, so the first sweep that sees the record measures
        // its silence from now and not from an older value.
        connection->LastActivity.store(tuzNow());
        connection->TakenOver.store(0);
        connection->Registry = registry;
        connection->Prev = nullptr;
        connection->Next = registry->Head;
        if (registry->Head)
            registry->Head->Prev = connection;
        registry->Head = connection;
        ++registry->Count;
    }
    tuzMutexUnlock(&registry->Mutex);
    return ok;
}

void nuvoConnRegistryRemove(nuvoconnregistry *registry, nuvoconn *connection)
{
    if (!registry || !connection || !registry->Ready)
        return;
    tuzMutexLock(&registry->Mutex);
    // Linked here when it has a predecessor or is the head; a second remove
    // finds neither.
    bool linked = connection->Registry == registry && (connection->Prev || registry->Head == connection);
    if (linked) {
        (connection->Prev ? connection->Prev->Next : registry->Head) = connection->Next;
        if (connection->Next)
            connection->Next->Prev = connection->Prev;
        // Clearing Prev is what lets a second remove find nothing to unlink, which keeps Count
        // from dropping twice. The Registry pointer stays set.
        connection->Next = connection->Prev = nullptr;
        --registry->Count;
    }
    tuzMutexUnlock(&registry->Mutex);
}

void nuvoConnRegistryTouch(nuvoconn *connection)
{
    // Needs no mutex: the time is atomic, and a sweep running at the same moment reads either the
    // old or the new value.
    if (connection)
        connection->LastActivity.store(tuzNow());
}

bool nuvoConnRetain(nuvoconn *c)
{
    // A failed exchange reloads count, so the test for 0 is repeated on every try. A release that
    // reaches 0 in between therefore wins, and the record is not revived.
    uint32_t count = c->Refs.load();
    do {
        if (count == 0)
            return false;
    } while (!c->Refs.compare_exchange_weak(count, count + 1));
    return true;
}

// Only turns away later adds. Connections already linked stay open, unlike with
// nuvoConnRegistryCloseAll.
void nuvoConnRegistrySeal(nuvoconnregistry *registry)
{
    if (!registry || !registry->Ready)
        return;
    tuzMutexLock(&registry->Mutex);
    registry->Closing = 1;
    tuzMutexUnlock(&registry->Mutex);
}

void nuvoConnRegistryCloseAll(nuvoconnregistry *registry)
{
    if (!registry || !registry->Ready)
        return;
    tuzMutexLock(&registry->Mutex);
    // Set in the same hold of the mutex as the walk, so no connection can be added behind it and
    // stay open.
    registry->Closing = 1;
    for (nuvoconn *c = registry->Head; c; c = c->Next)
        closeStream(c);
    tuzMutexUnlock(&registry->Mutex);
}

// A timeout of 0 switches the sweep off. Otherwise silence must exceed the timeout: with 30000, a
// connection silent for 30000 stays and one silent for 30001 is closed.
void nuvoConnRegistrySweep(nuvoconnregistry *registry, uint64_t idleTimeoutMs)
{
    if (!registry || !registry->Ready || idleTimeoutMs == 0)
        return;
    // Read once, before waiting for the mutex. A connection touched during that wait has a last
    // activity at or after now and counts as active.
    int64_t now = tuzNow();
    tuzMutexLock(&registry->Mutex);
    for (nuvoconn *c = registry->Head; c; c = c->Next) {
        // A connection marked as taken over is exempt from the idle timeout, however long it has
        // been silent.
        if (c->TakenOver.load() != 0)
            continue;
        int64_t last = c->LastActivity.load();
        // A clock stepped back leaves a last activity in the future: not idle.
        if (last >= now || uint64_t(now - last) <= idleTimeoutMs)
            continue;
        closeStream(c);
    }
    tuzMutexUnlock(&registry->Mutex);
}

uint32_t nuvoConnRegistryCount(nuvoconnregistry *registry)
{
    if (!registry || !registry->Ready)
        return 0;
    tuzMutexLock(&registry->Mutex);
    // A snapshot: connections may come and go as soon as the mutex is released.
    uint32_t count = registry->Count;
    tuzMutexUnlock(&registry->Mutex);
    return count;
}

bool nuvoRetiredSweepSchedule(nuvoprotocolserver *server, int64_t delayMs, xnettimerproc sweep, void *data)
{
    xnetengine *engine = server->Server->Engine;
    if (engine && tuzNetEngineSchedule(engine, nuvoAnyWorker(), delayMs, sweep, data) != 0)
        return true;
    // The caller learns of the refusal from the result alone, so no error is left set on the
    // thread.
    tuzClearError();
    return false;
}

void nuvoRetiredSweepStart(nuvoprotocolserver *server, nuvoconnregistry *registry, int64_t delayMs,
                           xnettimerproc sweep, void *data)
{
    // The order of the conditions matters. The reference is taken just before scheduling, so the
    // release below runs only when the retain succeeded and the schedule did not. Once scheduled,
    // the reference belongs to the sweep.
    if (nuvoConnRegistryCount(registry) != 0 && nuvoShutdownRemaining() < 0 &&
        nuvoGenerationRetain(server->Generation) && !nuvoRetiredSweepSchedule(server, delayMs, sweep, data))
        nuvoGenerationRelease(server->Generation);
}

void nuvoSweepTick(nuvoprotocolserver *server, nuvogenerationtimer *node, xnetresult result, nuvosweepproc sweep,
                   xnettimerproc tick)
{
    nuvogeneration *g = nuvoGenerationTimerDetach(node);
    if (!g)
        return;
    // A cancelled tick or a stopped server skips the sweep, but still falls through to give back
    // the lease and the reference.
    if (result == XNET_RESULT_OK && !server->Stopped.load()) {
        int64_t period = sweep(server);
        // The new timer takes its own lease and reference while this tick still holds the old
        // ones, so the generation cannot run out of either between two ticks.
        uint64_t id = nuvoGenerationTimerStart(g, period, tick, server, server, node);
        // A stop may land between the first test and the start, and its cancel would then have
        // missed the new timer. Testing again after the start closes that gap.
        if (id != 0 && server->Stopped.load())
            nuvoGenerationTimersCancel(g, server);
    }
    // The lease goes first, because ending it still reads the generation that the reference keeps
    // alive.
    nuvoGenerationLeaseEnd(g);
    nuvoGenerationRelease(g);
}

void nuvoRetiredSweepTick(nuvoprotocolserver *server, xnetresult result, nuvosweepproc sweep, xnettimerproc tick)
{
    if (result == XNET_RESULT_OK) {
        // On success the sweep's reference passes on to the next tick, hence the early return
        // without a release. When nothing is left or scheduling fails, this tick drops it, and the
        // server must not be used after that.
        int64_t period = sweep(server);
        if (nuvoConnRegistryCount(server->Registry) != 0 && nuvoRetiredSweepSchedule(server, period, tick, server))
            return;
    }
    nuvoGenerationRelease(server->Generation);
}

nuvoadmit nuvoConnPublish(nuvoprotocolserver *server, nuvoconn *c)
{
    // The first test is a shortcut. A registry sealed just after it is still caught by the add,
    // which checks Closing under the mutex.
    if (server->Stopped.load() || !nuvoConnRegistryAdd(server->Registry, c))
        return NUVO_ADMIT_STOPPED;
    if (nuvoTransportSetData(&c->Transport, c))
        return NUVO_ADMIT_DONE;
    tuzClearError();
    nuvoConnRegistryRemove(server->Registry, c);
    return NUVO_ADMIT_REFUSED;
}

void nuvoConnRegistryVisit(nuvoconnregistry *registry, nuvoconnvisit visit, void *context)
{
    if (!registry || !registry->Ready || !visit)
        return;
    tuzMutexLock(&registry->Mutex);
    for (nuvoconn *c = registry->Head; c; c = c->Next)
        visit(c, context);
    tuzMutexUnlock(&registry->Mutex);
}

void nuvoConnRegistryDestroy(nuvoconnregistry *registry)
{
    if (!registry || !registry->Ready)
        return;
    {
        // Unlinked first, so a shutdown walk that starts later cannot reach this registry. One
        // already running holds the list lock, and this waits until it ends.
        ListLock lock;
        if (registry->ListPrev)
            registry->ListPrev->ListNext = registry->ListNext;
        else
            g_registries = registry->ListNext;
        if (registry->ListNext)
            registry->ListNext->ListPrev = registry->ListPrev;
        registry->ListPrev = registry->ListNext = nullptr;
    }
    // Taking the mutex once waits out a thread still inside it, before the mutex is destroyed.
    tuzMutexLock(&registry->Mutex);
    tuzMutexUnlock(&registry->Mutex);
    tuzMutexUnit(&registry->Mutex);
    // Later calls on this registry, a second destroy included, now return at their first test.
    registry->Ready = 0;
    registry->Head = nullptr;
    registry->Count = 0;
}

uint32_t nuvoConnRegistryCloseEverywhere(bool abort)
{
    uint32_t count = 0;
    // Held for the whole walk, with each registry's mutex taken inside it. Code that needs both
    // locks must keep this order. The result counts only connections with an attached transport.
    ListLock lock;
    for (nuvoconnregistry *r = g_registries; r; r = r->ListNext) {
        tuzMutexLock(&r->Mutex);
        r->Closing = 1;
        for (nuvoconn *c = r->Head; c; c = c->Next) {
            if (!nuvoTransportAttached(&c->Transport))
                continue;
            if (abort)
                nuvoTransportAbort(&c->Transport);
            else
                closeStream(c);
            ++count;
        }
        tuzMutexUnlock(&r->Mutex);
    }
    return count;
}

// Half the timeout, kept between 10 and 1000. A timeout of 19 gives 10, 500 gives 250, and 5000
// would give 2500 but is held to 1000.
int64_t nuvoConnSweepPeriod(uint64_t idleTimeoutMs)
{
    if (idleTimeoutMs < 20)
        return 10;
    return idleTimeoutMs / 2 > 1000 ? 1000 : int64_t(idleTimeoutMs / 2);
}

}  // extern "C"
