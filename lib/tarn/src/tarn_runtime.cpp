/* The runtime object: its configuration and limits, creation, references,
 * and the teardown that frees the registries in a fixed order (tasks,
 * catalogue, MCP, schedules, artifacts and events, locks). */
#include "tarn_internal.h"

#include <tuz/error.h>

#include <new>

namespace tarn {

namespace {

// Bounds that limitsValid enforces. kMaxSlots caps the five count limits; the artifact and event
// counts size arrays that creation allocates up front, so an oversized request is refused before
// memory is reserved for it.
constexpr uint32_t kMaxSlots = 65536;
constexpr size_t kMaxRetainedEventBytes = size_t(1) << 30;
constexpr size_t kMaxEventTextBytes = size_t(16) << 20;
constexpr const char *kBadConfig = "invalid runtime configuration ABI or resource limit";
/* Attempts of an engine destruction off the engine's workers; each failure
 * means a worker is still finishing a callback. */
constexpr int kEngineDestroyAttempts = 10000;

// Treats a zero field as not set and fills it in place, so a caller cannot ask for a limit of
// zero. Nonzero values stay as given, even those limitsValid refuses afterwards.
void applyDefaults(tarn_runtime_config *c)
{
    if (!c->uMaxTasks)
        c->uMaxTasks = 64;
    if (!c->uMaxCatalogTools)
        c->uMaxCatalogTools = 4096;
    if (!c->iMaxRetainedTaskBytes)
        c->iMaxRetainedTaskBytes = size_t(8) << 20;
    if (!c->uMaxSchedules)
        c->uMaxSchedules = 256;
    if (!c->uMaxArtifacts)
        c->uMaxArtifacts = 4096;
    if (!c->uMaxEvents)
        c->uMaxEvents = 4096;
    if (!c->iMaxRetainedEventBytes)
        c->iMaxRetainedEventBytes = size_t(8) << 20;
    if (!c->iMaxEventTextBytes)
        c->iMaxEventTextBytes = size_t(64) << 10;
}

// Expects the defaults to be applied, because a zero byte budget fails the lower bounds. The
// budget must hold one record and one text of full length: a caller who sets iMaxEventTextBytes to
// 16 MiB and leaves the budget at zero gets the 8 MiB default and is refused.
bool limitsValid(const tarn_runtime_config &c)
{
    return c.uMaxTasks <= kMaxSlots && c.uMaxCatalogTools <= kMaxSlots && c.uMaxSchedules <= kMaxSlots &&
           c.uMaxArtifacts <= kMaxSlots && c.uMaxEvents <= kMaxSlots &&
           c.iMaxRetainedEventBytes <= kMaxRetainedEventBytes && c.iMaxEventTextBytes <= kMaxEventTextBytes &&
           c.iMaxRetainedEventBytes >= kLedgerRecordSize && c.iMaxRetainedEventBytes >= c.iMaxEventTextBytes;
}

void destroyLock(xmutex *lock)
{
    if (lock)
        tuzMutexDestroy(lock);
}

/* Frees whatever creation or teardown left; every member may be empty. */
void freeRuntime(tarn_runtime *rt)
{
    // Frees just the arrays. In teardown the artifacts and event records they pointed to are
    // already released; after a failed creation there are none yet.
    tuzFree(rt->artifacts);
    tuzFree(rt->ledger.ring);
    catalogRelease(rt->catalog);
    destroyLock(rt->mainLock);
    destroyLock(rt->schedulerLock);
    destroyLock(rt->ledgerLock);
    // The object was built by placement new in a separately allocated block, so the destructor is
    // called by hand before the block is freed.
    rt->~tarn_runtime();
    tuzFree(rt);
}

// Detaches the list under the main lock and destroys the tasks after releasing it, so no task's
// teardown runs with that lock held.
void teardownTasks(tarn_runtime *rt)
{
    TaskRecord **tasks;
    size_t count;
    {
        LockGuard guard(rt->mainLock);
        tasks = rt->tasks;
        count = rt->taskCount;
        rt->tasks = nullptr;
        rt->taskCount = 0;
    }
    for (size_t i = 0; i < count; i++) {
        TaskRecord *task = tasks[i];
        if (!task)
            continue;
        if (task->serviceThread) {
            {
                // The task's lock covers the stop request, not the wait: a service thread that
                // needs the lock to finish can still get it.
                LockGuard guard(task->lock);
                if (task->stopProcess)
                    task->stopProcess(task);
            }
            // The service thread has to end before task->destroy frees the record it was serving.
            tuzThreadWait(task->serviceThread);
            tuzThreadRelease(task->serviceThread);
            task->serviceThread = nullptr;
        }
        task->destroy(task);
    }
    tuzFree(tasks);
}

// Goes from the servers to the HTTP client to the engine. The engine may outlive this call, since
// destroyEngine can pass it to another thread, so the runtime forgets the pointer and the outcome
// goes to engineReaped.
void teardownMcp(tarn_runtime *rt)
{
    for (size_t i = 0; i < rt->mcpServerCount; i++)
        rt->mcpServers[i]->destroy(rt->mcpServers[i]);
    tuzFree(rt->mcpServers);
    rt->mcpServers = nullptr;
    rt->mcpServerCount = 0;
    if (rt->httpClient && rt->httpClientDestroy)
        rt->httpClientDestroy(rt->httpClient);
    rt->httpClient = nullptr;
    destroyEngine(rt->engine, rt->engineReaped, rt->engineReapedData);
    rt->engine = nullptr;
}

// Replaced and unregistered schedules are freed here too, because they keep their slots until now.
void teardownSchedules(tarn_runtime *rt)
{
    for (size_t i = 0; i < rt->scheduleCount; i++)
        rt->schedules[i]->destroy(rt->schedules[i]);
    tuzFree(rt->schedules);
    rt->schedules = nullptr;
    rt->scheduleCount = 0;
}

void teardownLedgers(tarn_runtime *rt)
{
    for (size_t i = 0; i < rt->artifactCount; i++)
        rt->artifacts[i]->destroy(rt->artifacts[i]);
    rt->artifactCount = 0;
    EventLedger &l = rt->ledger;
    for (uint32_t i = 0; i < l.count; i++) {
        // Records start at head and wrap around the ring. With capacity 4096 and head 4094, i = 3
        // gives 4097 % 4096 = slot 1.
        uint32_t slot = static_cast<uint32_t>((uint64_t(l.head) + i) % l.capacity);
        ledgerRecordRelease(l.ring[slot].record);
        l.ring[slot] = LedgerSlot{};
    }
    l.count = 0;
    l.retainedBytes = 0;
}

// The locks have to last until freeRuntime, because teardownTasks still takes the main lock.
void teardown(tarn_runtime *rt)
{
    batchHelpersDestroy(rt->batchHelpers);
    rt->batchHelpers = nullptr;
    teardownTasks(rt);
    catalogRelease(rt->catalog);
    // Cleared so that freeRuntime does not release the same catalogue a second time.
    rt->catalog = nullptr;
    teardownMcp(rt);
    teardownSchedules(rt);
    teardownLedgers(rt);
    freeRuntime(rt);
}

/* Retries while the workers drain their last callbacks; off the engine's
 * own workers every attempt can succeed once they have. */
bool destroyEngineNow(xnetengine *engine)
{
    for (int i = 0; i < kEngineDestroyAttempts; i++) {
        if (tuzNetEngineDestroy(engine))
            return true;
        // Drops the error of an attempt about to be repeated, so a later success leaves no stale
        // one behind.
        tuzClearError();
        tuzThreadYield();
    }
    return false;
}

// Holds its own copy of the callback and data instead of pointing into the runtime, so a reaper
// thread can finish after teardown has freed the runtime.
struct EngineReap {
    xnetengine *engine;
    void (*done)(void *data, bool destroyed);
    void *data;
};

void reapEngine(const EngineReap &reap)
{
    bool destroyed = destroyEngineNow(reap.engine);
    if (reap.done)
        reap.done(reap.data, destroyed);
}

// Owns the heap copy of the job: it moves the job to its stack and frees the block before the
// possibly long destruction.
int32_t engineReaper(ptr data)
{
    EngineReap reap = *static_cast<EngineReap *>(data);
    tuzFree(data);
    reapEngine(reap);
    return 0;
}

}  // namespace

// A worker cannot wait for itself to finish, so on the engine's own workers the job moves to a new
// thread and this call returns early. Elsewhere, or when no thread can be started, the attempts
// run in the caller. For a non-null engine, done runs once, perhaps on another thread, and gets
// false if the attempts ran out.
void destroyEngine(xnetengine *engine, void (*done)(void *data, bool destroyed), void *data)
{
    if (!engine)
        return;
    EngineReap reap{engine, done, data};
    if (tuzNetEngineCurrent(engine)) {
        auto *moved = static_cast<EngineReap *>(tuzMemDup(&reap, sizeof reap));
        xthread *reaper = moved ? tuzThreadCreate(engineReaper, moved, 0) : nullptr;
        if (reaper) {
            // Nobody waits for the reaper, so its handle is dropped at once; the job block belongs
            // to that thread from here on.
            tuzThreadRelease(reaper);
            return;
        }
        tuzFree(moved);
        tuzClearError();
    }
    reapEngine(reap);
}

}  // namespace tarn

using namespace tarn;

extern "C" {

void tarnRuntimeConfigInit(tarn_runtime_config *pConfig)
{
    if (!pConfig)
        return;
    memset(pConfig, 0, sizeof *pConfig);
    pConfig->uSize = sizeof *pConfig;
    pConfig->uAbiVersion = TARN_ABI_VERSION;
    applyDefaults(pConfig);
}

// A null pConfig means the defaults. The caller owns the single reference of the result and gives
// it back through tarnRuntimeRelease.
tarn_runtime *tarnRuntimeCreate(const tarn_runtime_config *pConfig, tarn_error *pError)
{
    tarnErrorInit(pError);
    tarn_runtime_config limits;
    tarnRuntimeConfigInit(&limits);
    if (pConfig) {
        if (!recordAccepted(pConfig, sizeof *pConfig)) {
            tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, kBadConfig);
            return nullptr;
        }
        limits = *pConfig;
        applyDefaults(&limits);
    }
    if (!limitsValid(limits)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, kBadConfig);
        return nullptr;
    }
    void *block = tuzCalloc(1, sizeof(tarn_runtime));
    if (!block) {
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to allocate runtime");
        return nullptr;
    }
    auto *rt = new (block) tarn_runtime();
    rt->refs.store(1);
    rt->limits = limits;
    rt->limits.uSize = sizeof limits;
    /* Counters hold the last value handed out: tarnIdNext gives 1 first. */
    rt->nextArtifactId = 1;
    rt->mainLock = tuzMutexCreate();
    rt->schedulerLock = tuzMutexCreate();
    rt->ledgerLock = tuzMutexCreate();
    rt->catalog = catalogCreate(tarnIdNext(&rt->nextCatalogGeneration));
    rt->artifacts = static_cast<ArtifactRecord **>(tuzCalloc(limits.uMaxArtifacts, sizeof(ArtifactRecord *)));
    rt->ledger.ring = static_cast<LedgerSlot *>(tuzCalloc(limits.uMaxEvents, sizeof(LedgerSlot)));
    // The allocations are checked together, since freeRuntime copes with whichever are missing.
    // The one message stands for the locks, the catalogue and the arrays alike.
    if (!rt->mainLock || !rt->schedulerLock || !rt->ledgerLock || !rt->catalog || !rt->artifacts ||
        !rt->ledger.ring) {
        freeRuntime(rt);
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to create runtime synchronization");
        return nullptr;
    }
    rt->ledger.capacity = limits.uMaxEvents;
    rt->ledger.byteBudget = limits.iMaxRetainedEventBytes;
    rt->ledger.textCap = limits.iMaxEventTextBytes;
    rt->ledger.nextId = 1;
    return rt;
}

tarn_runtime *tarnRuntimeRef(tarn_runtime *pRuntime)
{
    if (pRuntime)
        refAdd(pRuntime->refs);
    return pRuntime;
}

// The thread that drops the last reference runs the whole teardown, including the waits for
// service threads. It may be an engine worker, which is the case destroyEngine hands to a reaper.
void tarnRuntimeRelease(tarn_runtime *pRuntime)
{
    if (pRuntime && refDrop(pRuntime->refs))
        teardown(pRuntime);
}

}  // extern "C"
