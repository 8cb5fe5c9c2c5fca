/* The connection registry of a protocol server: the accepted connections it
 * can close all at once when it stops, and the idle sweep that closes those
 * silent for longer than the server's idle timeout. The registry only asks
 * streams to close; connections leave it through their streams' Close. */
#include "core/servers.h"

#include <tuz/time.h>

namespace {

void closeStream(nuvoconn *c)
{
    // TLS streams join here with the TLS runtime; a plain stream closes.
    if (c->Tcp)
        tuzNetStreamClose(c->Tcp);
}

}  // namespace

extern "C" {

bool nuvoConnRegistryInit(nuvoconnregistry *registry)
{
    if (!registry)
        return false;
    *registry = nuvoconnregistry{};
    registry->Ready = tuzMutexInit(&registry->Mutex) ? 1 : 0;
    return registry->Ready != 0;
}

bool nuvoConnRegistryAdd(nuvoconnregistry *registry, nuvoconn *connection)
{
    if (!registry || !connection || !registry->Ready)
        return false;
    tuzMutexLock(&registry->Mutex);
    bool ok = !registry->Closing;
    if (ok) {
        connection->LastActivity.store(tuzNow());
        connection->TakenOver.store(0);
        connection->Registry = registry;
        connection->Next = registry->Head;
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
    for (nuvoconn **p = &registry->Head; *p; p = &(*p)->Next)
        if (*p == connection) {
            *p = connection->Next;
            connection->Next = nullptr;
            --registry->Count;
            break;
        }
    tuzMutexUnlock(&registry->Mutex);
}

void nuvoConnRegistryTouch(nuvoconn *connection)
{
    if (connection)
        connection->LastActivity.store(tuzNow());
}

bool nuvoConnRetain(nuvoconn *c)
{
    uint32_t count = c->Refs.load();
    do {
        if (count == 0)
            return false;
    } while (!c->Refs.compare_exchange_weak(count, count + 1));
    return true;
}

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
    registry->Closing = 1;
    for (nuvoconn *c = registry->Head; c; c = c->Next)
        closeStream(c);
    tuzMutexUnlock(&registry->Mutex);
}

void nuvoConnRegistrySweep(nuvoconnregistry *registry, uint64_t idleTimeoutMs)
{
    if (!registry || !registry->Ready || idleTimeoutMs == 0)
        return;
    int64_t now = tuzNow();
    tuzMutexLock(&registry->Mutex);
    for (nuvoconn *c = registry->Head; c; c = c->Next) {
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
    tuzMutexLock(&registry->Mutex);
    tuzMutexUnlock(&registry->Mutex);
    tuzMutexUnit(&registry->Mutex);
    registry->Ready = 0;
    registry->Head = nullptr;
    registry->Count = 0;
}

int64_t nuvoConnSweepPeriod(uint64_t idleTimeoutMs)
{
    if (idleTimeoutMs < 20)
        return 10;
    return idleTimeoutMs / 2 > 1000 ? 1000 : int64_t(idleTimeoutMs / 2);
}

}  // extern "C"
