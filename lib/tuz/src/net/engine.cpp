/* The engine record: configuration defaults and checks, allocation with its
 * worker array, references and the lifecycle mutex, start, stop and
 * destroy with their waiting and non-waiting forms, pins (holds), runtime
 * slots, the exit context, statistics and operation identities. Worker
 * turns, drains and cleanup are engine_worker.cpp; timers engine_timer.cpp;
 * ownership-graph participation engine_ownership.cpp. */
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/thread.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "net/engine_internal.h"
#include "net/net_internal.h"
#include "net/port_internal.h"

using tuz::net::EngineLock;

namespace {

constexpr uint32_t kMaxWorkers = 256;
constexpr uint32_t kDefaultWorkerCap = 64;
constexpr size_t kMaxCommandCapacity = (size_t)1 << 30;
constexpr size_t kMaxTimerLimit = 0xFFFFFFFFu;
constexpr size_t kMaxEventBatch = 4096;
constexpr uint32_t kMaxHolds = 0x7FFFFFFF;

[[noreturn]] void brokenEngine() { abort(); }

void raise(xerrkind kind, xneterror code, cstr op, cstr message) { tuzNetRaise(kind, code, op, message); }

bool stateIs(const xnetengine *e, uint32_t a, uint32_t b = UINT32_MAX, uint32_t c = UINT32_MAX)
{
    uint32_t s = e->State.load(std::memory_order_acquire);
    return s == a || s == b || s == c;
}

/* Claimed, cleared or retired: the engine is beyond its creator's reach. */
bool beyondCreator(const xnetengine *e)
{
    return !e->CreatorOwned.load() || e->Retired.load() || e->ClaimPlan.load() || e->Cleared.load();
}

bool onOwnWorker(const xnetengine *e)
{
    xnetworker *w = tuzNetEngineCurrentWorker();
    return w && w->Engine == e;
}

/* A retire result that keeps the caller's error on BUSY and READY. */
class RetireCall {
public:
    RetireCall() : before_(tuzErrorSwap(nullptr)) {}
    xnetretireresult finish(int result)
    {
        if (result < 0) {
            tuzErrorFree(before_);
            return XNET_RETIRE_ERROR;
        }
        tuzErrorFree(tuzErrorSwap(before_));
        return result ? XNET_RETIRE_READY : XNET_RETIRE_BUSY;
    }

private:
    xerror *before_;
};

/* What a worker's pool needs of its engine while its blocks are live. */
bool poolEngineRetain(void *engine) { return tuzNetEngineRetain(static_cast<xnetengine *>(engine)); }
void poolEngineRelease(void *engine) { tuzNetEngineRelease(static_cast<xnetengine *>(engine)); }
tuzownershipref poolEngineOwnership(void *engine)
{
    return tuzNetEngineOwnership(static_cast<xnetengine *>(engine));
}

void engineFree(xnetengine *e)
{
    for (uint32_t i = 0; i < e->WorkerCount; i++) {
        xnetworker &w = e->Workers[i];
        if (w.Thread || w.Port || w.Pool || w.QueueReady || w.Heap || w.Events)
            brokenEngine();
        tuzPlatformMutexDestroy(&w.Lock);
        w.~xnetworker();
    }
    tuzPlatformMutexDestroy(&e->Lock);
    tuzFree(e->Workers);
    e->~xnetengine();
    tuzFree(e);
}

/* The lifecycle mutex's mutation scopes: one per engine lock the thread
 * holds (lifecycle locks never nest deeper than this). */
constexpr int kLockDepth = 4;
thread_local tuzownershipscope tLockScopes[kLockDepth];
thread_local int tLockDepth;

}  // namespace

namespace tuz::net {

constexpr EngineOwnerOps kPoolEngineOwner = {poolEngineRetain, poolEngineRelease, poolEngineOwnership};

const EngineOwnerOps *poolEngineOwner() { return &kPoolEngineOwner; }

}  // namespace tuz::net

extern "C" {

/* ---- configuration ---- */

void tuzNetEngineConfigInit(xnetengineconfig *config)
{
    if (!config)
        return;
    *config = {};
    config->Backend = XNET_PORT_AUTO;
    config->CommandCapacity = 4096;
    config->NodeCacheBytes = 65536;
    config->TimerLimit = 65536;
    config->EventBatch = 128;
    config->PortPostLimit = 4096;
    config->PortOperationCache = 64;
    config->IdleWait = 1000;
}

bool tuzNetEngineConfigCheck(const xnetengineconfig *config)
{
    if (config->BufferPool && !tuzNetBufPoolConfigCheck(config->BufferPool))
        return false;
    int32_t backend = tuzEnumRaw(config->Backend);
    const xnetengineconfig &c = *config;
    if (c.IdleWait < -1 || backend < XNET_PORT_AUTO || backend > XNET_PORT_SELECT ||
        c.Workers > kMaxWorkers || c.CommandCapacity < 2 || c.CommandCapacity > kMaxCommandCapacity ||
        c.TimerLimit < 1 || c.TimerLimit > kMaxTimerLimit || c.EventBatch < 1 ||
        c.EventBatch > kMaxEventBatch || c.PortPostLimit < 1) {
        raise(XERR_ARGUMENT, XNET_ERROR_ENGINE_CREATE, "create-engine", "invalid network engine configuration");
        return false;
    }
    return true;
}

bool tuzNetEngineConfigValidate(const xnetengineconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return false;
    }
    return tuzNetEngineConfigCheck(config);
}

/* ---- the record ---- */

xnetengine *tuzNetEngineAlloc(const xnetengineconfig *config, ptr exitData,
                              const xnetengineworkerexitownershipv1 *exitPolicy)
{
    xnetengineconfig c;
    tuzNetEngineConfigInit(&c);
    if (config)
        c = *config;
    if (!tuzNetEngineConfigCheck(&c))
        return nullptr;
    xnetbufpoolconfig pool;
    tuzNetBufPoolConfigInit(&pool);
    if (c.BufferPool)
        pool = *c.BufferPool;
    c.BufferPool = nullptr;
    uint32_t count = c.Workers;
    if (count == 0) {
        unsigned cpus = tuzCpuCount();
        count = cpus == 0 ? 1 : cpus > kDefaultWorkerCap ? kDefaultWorkerCap : cpus;
    }
    void *record = tuzCallocAt(1, sizeof(xnetengine), TUZ_HERE);
    if (!record)
        return nullptr;
    void *array = tuzCallocAt(count, sizeof(xnetworker), TUZ_HERE);
    if (!array) {
        tuzFree(record);
        return nullptr;
    }
    auto *e = new (record) xnetengine{};
    e->Workers = static_cast<xnetworker *>(array);
    uint32_t made = 0;
    bool locked = tuzPlatformMutexInit(&e->Lock).Code == 0;
    for (; locked && made < count; made++) {
        xnetworker *w = new (&e->Workers[made]) xnetworker{};
        if (tuzPlatformMutexInit(&w->Lock).Code != 0) {
            w->~xnetworker();
            break;
        }
        w->Engine = e;
        w->Index = made;
        w->Gate.store(kNetGateClosed, std::memory_order_relaxed);
        w->LastWaitError.store(XNET_ERROR_NONE, std::memory_order_relaxed);
    }
    if (!locked || made < count) {
        for (uint32_t i = 0; i < made; i++) {
            tuzPlatformMutexDestroy(&e->Workers[i].Lock);
            e->Workers[i].~xnetworker();
        }
        if (locked)
            tuzPlatformMutexDestroy(&e->Lock);
        e->~xnetengine();
        tuzFree(array);
        tuzFree(record);
        tuzRaiseMemory();
        return nullptr;
    }
    e->WorkerCount = count;
    e->Config = c;
    e->BufferConfig = pool;
    e->RefCount = 1;
    e->CreatorOwned.store(true);
    e->ExitData = exitData;
    e->ExitPolicy = exitPolicy;
    e->State.store(XNET_ENGINE_STOPPED, std::memory_order_release);
    return e;
}

void tuzNetEngineLock(xnetengine *engine)
{
    if (tLockDepth == kLockDepth)
        brokenEngine();
    tuzownershipscope *scope = &tLockScopes[tLockDepth];
    *scope = {};
    tuzOwnershipMutationEnter(scope);
    tLockDepth++;
    tuzPlatformMutexLock(&engine->Lock);
}

void tuzNetEngineUnlock(xnetengine *engine)
{
    tuzPlatformMutexUnlock(&engine->Lock);
    if (tLockDepth == 0)
        brokenEngine();
    tuzOwnershipMutationLeave(&tLockScopes[--tLockDepth]);
}

bool tuzNetEngineRetain(xnetengine *engine)
{
    return engine && tuzOwnershipRefRetain(&engine->RefCount) > 0;
}

void tuzNetEngineRelease(xnetengine *engine)
{
    if (!engine)
        return;
    int32_t n = tuzOwnershipRefRelease(&engine->RefCount);
    if (n < 0)
        brokenEngine();
    if (n > 0)
        return;
    bool ok;
    {
        EngineLock lock(engine);
        const void *claim = engine->ClaimPlan.load();
        ok = engine->Retired.load() && !engine->CreatorOwned.load() &&
             (!claim || engine->Cleared.load()) && !engine->ExitPolicy && !engine->Slots &&
             engine->LiveHolds.load() == 0;
    }
    if (!ok)
        brokenEngine();
    engineFree(engine);
}

void tuzNetEngineExitDrop(xnetengine *engine)
{
    ptr data;
    const xnetengineworkerexitownershipv1 *policy;
    {
        EngineLock lock(engine);
        data = engine->ExitData;
        policy = engine->ExitPolicy;
        engine->ExitData = nullptr;
        engine->ExitPolicy = nullptr;
    }
    if (policy) {
        TuzErrorAside aside;
        policy->Drop(data, nullptr);
    }
}

xnetengine *tuzNetEngineCreate(const xnetengineconfig *config)
{
    return tuzNetEngineAlloc(config, nullptr, nullptr);
}

xnetengine *tuzNetEngineCreateOwnedExitV1(const xnetengineconfig *config, ptr data,
                                          const xnetengineworkerexitownershipv1 *policy)
{
    using tuz::net::policyComplete;
    using P = xnetengineworkerexitownershipv1;
    if (!data || !policyComplete(policy, &P::Exit, &P::Drop)) {
        tuzRaiseArgument();
        return nullptr;
    }
    return tuzNetEngineAlloc(config, data, policy);
}

/* ---- lifecycle ---- */

bool tuzNetEngineStart(xnetengine *engine)
{
    if (!engine) {
        tuzRaiseArgument();
        return false;
    }
    {
        EngineLock lock(engine);
        if (stateIs(engine, XNET_ENGINE_RUNNING))
            return true;
        if (beyondCreator(engine) || engine->Transitioning.load() || engine->Preparing.load() ||
            !stateIs(engine, XNET_ENGINE_STOPPED)) {
            raise(XERR_STATE, XNET_ERROR_ENGINE_START, "start-engine",
                  "network engine is changing state or claimed");
            return false;
        }
        engine->State.store(XNET_ENGINE_STARTING, std::memory_order_release);
        engine->Transitioning.store(true);
    }
    bool ok = true;
    for (uint32_t i = 0; ok && i < engine->WorkerCount; i++)
        ok = tuzNetWorkerPrepare(&engine->Workers[i]);
    ok = ok && tuzNetWorkersLaunch(engine, engine->WorkerCount);
    if (ok) {
        for (uint32_t i = 0; i < engine->WorkerCount; i++) {
            TuzMutationScope scope;
            engine->Workers[i].Gate.store(0, std::memory_order_release);
        }
    } else {
        /* Undo what started; the first error is the one to report. */
        xerror *first = tuzErrorSwap(nullptr);
        tuzNetEngineStopWorkers(engine, engine->WorkerCount, true, true);
        tuzClearError();
        if (first)
            tuzErrorFree(tuzErrorSwap(first));
        else
            raise(XERR_INTERNAL, XNET_ERROR_ENGINE_START, "start-engine", "network worker start failed");
    }
    EngineLock lock(engine);
    engine->State.store(ok ? XNET_ENGINE_RUNNING : XNET_ENGINE_STOPPED, std::memory_order_release);
    engine->Transitioning.store(false);
    return ok;
}

bool tuzNetEngineStop(xnetengine *engine)
{
    constexpr cstr op = "stop-engine";
    if (!engine) {
        tuzRaiseArgument();
        return false;
    }
    if (onOwnWorker(engine)) {
        raise(XERR_STATE, XNET_ERROR_ENGINE_STOP, op, "a network worker cannot stop its own engine");
        return false;
    }
    {
        EngineLock lock(engine);
        if (beyondCreator(engine) || engine->Transitioning.load() || engine->Preparing.load() ||
            !stateIs(engine, XNET_ENGINE_STOPPED, XNET_ENGINE_RUNNING, XNET_ENGINE_STOPPING) ||
            engine->LiveHolds.load() != 0) {
            raise(XERR_STATE, XNET_ERROR_ENGINE_STOP, op,
                  "network engine is changing state, claimed or has live objects");
            return false;
        }
        engine->State.store(XNET_ENGINE_STOPPING, std::memory_order_release);
        engine->Transitioning.store(true);
    }
    int r = tuzNetEngineStopWorkers(engine, engine->WorkerCount, true, true);
    EngineLock lock(engine);
    engine->Transitioning.store(false);
    engine->State.store(XNET_ENGINE_STOPPED, std::memory_order_release);
    return r == 1;
}

xnetretireresult tuzNetEngineTryStop(xnetengine *engine)
{
    if (!engine)
        return XNET_RETIRE_READY;
    RetireCall call;
    {
        EngineLock lock(engine);
        if (beyondCreator(engine) ||
            !stateIs(engine, XNET_ENGINE_STOPPED, XNET_ENGINE_RUNNING, XNET_ENGINE_STOPPING)) {
            tuzRaiseState();
            return call.finish(-1);
        }
        if (engine->Preparing.load() || engine->Transitioning.load() || engine->LiveHolds.load())
            return call.finish(0);
        engine->Preparing.store(true);
        engine->State.store(XNET_ENGINE_STOPPING, std::memory_order_release);
    }
    int r = tuzNetEngineStopWorkers(engine, engine->WorkerCount, false, true);
    EngineLock lock(engine);
    engine->Preparing.store(false);
    engine->Prepared.store(r == 1);
    if (r == 1)
        engine->State.store(XNET_ENGINE_STOPPED, std::memory_order_release);
    return call.finish(r);
}

int tuzNetEngineDestroyCore(xnetengine *engine, bool wait)
{
    constexpr cstr op = "destroy-engine";
    bool retired;
    {
        EngineLock lock(engine);
        if (engine->ClaimPlan.load() && !engine->Cleared.load()) {
            if (tuzNetEngineCurrentWorker())
                return 0;
            raise(XERR_STATE, XNET_ERROR_ENGINE_STOP, op, "network engine is claimed by an ownership plan");
            return -1;
        }
        if (!engine->CreatorOwned.load() || stateIs(engine, XNET_ENGINE_STARTING)) {
            raise(XERR_STATE, XNET_ERROR_ENGINE_STOP, op,
                  "network engine is changing state or has no creator owner");
            return -1;
        }
        if (engine->Transitioning.load() || engine->Preparing.load())
            return 0;
        if (engine->LiveHolds.load()) {
            if (!wait)
                return 0;
            raise(XERR_STATE, XNET_ERROR_ENGINE_STOP, op, "network engine still has live network objects");
            return -1;
        }
        engine->State.store(XNET_ENGINE_DESTROYING, std::memory_order_release);
        engine->Transitioning.store(true);
        retired = engine->Retired.load();
    }
    int r = retired ? 1 : tuzNetEngineStopWorkers(engine, engine->WorkerCount, wait, true);
    if (r == 1)
        tuzNetEngineExitDrop(engine);
    {
        EngineLock lock(engine);
        engine->Transitioning.store(false);
        if (r == 1) {
            engine->Retired.store(true);
            engine->Prepared.store(true);
            engine->CreatorOwned.store(false);
        } else if (r < 0 && wait && !engine->Cleared.load()) {
            engine->State.store(XNET_ENGINE_STOPPED, std::memory_order_release);
        }
    }
    if (r == 1)
        tuzNetEngineRelease(engine);
    return r;
}

bool tuzNetEngineDestroy(xnetengine *engine)
{
    if (!engine)
        return true;
    if (onOwnWorker(engine)) {
        raise(XERR_STATE, XNET_ERROR_ENGINE_STOP, "destroy-engine",
              "a network worker cannot destroy its own engine");
        return false;
    }
    /* Busy only while another thread's stop or destroy is in progress. */
    int r;
    while ((r = tuzNetEngineDestroyCore(engine, true)) == 0)
        tuzThreadYield();
    return r == 1;
}

xnetretireresult tuzNetEngineTryDestroy(xnetengine *engine)
{
    if (!engine)
        return XNET_RETIRE_READY;
    RetireCall call;
    return call.finish(tuzNetEngineDestroyCore(engine, false));
}

/* ---- holds ---- */

bool tuzNetEngineHold(xnetengine *engine)
{
    EngineLock lock(engine);
    if (!tuz::net::engineAccepts(engine)) {
        raise(XERR_CLOSED, XNET_ERROR_ENGINE_POST, "hold-engine",
              "network engine is not accepting object owners");
        return false;
    }
    if (engine->LiveHolds.load() >= kMaxHolds || !tuzNetEngineRetain(engine)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    engine->LiveHolds.fetch_add(1);
    return true;
}

void tuzNetEngineHoldDrop(xnetengine *engine)
{
    if (!tuzNetEngineUnpin(engine))
        brokenEngine();
}

bool tuzNetEnginePin(xnetengine *engine) { return engine && tuzNetEngineHold(engine); }

bool tuzNetEngineUnpin(xnetengine *engine)
{
    if (!engine) {
        tuzRaiseArgument();
        return false;
    }
    {
        EngineLock lock(engine);
        if (engine->LiveHolds.load() == 0) {
            tuzRaiseState();
            return false;
        }
        engine->LiveHolds.fetch_sub(1);
    }
    tuzNetEngineRelease(engine);
    return true;
}

/* ---- runtime slots ---- */

bool tuzNetRuntimePolicyValid(const xnetruntimeownershipv1 *policy)
{
    return policy && policy->size == sizeof(xnetruntimeownershipv1) && policy->Release &&
           policy->Ops && policy->Ops->Count && policy->Ops->Trace &&
           (policy->OwnedTimerCount == 0 || policy->OwnedTimers);
}

bool tuzNetEngineSlotAttach(xnetengine *engine, xnetruntimeslot *slot, ptr data,
                            const xnetruntimeownershipv1 *policy)
{
    if (!engine || !slot || !data || !tuzNetRuntimePolicyValid(policy)) {
        tuzRaiseArgument();
        return false;
    }
    EngineLock lock(engine);
    bool zero = !slot->Engine && !slot->Next && !slot->PrevLink && !slot->Data && !slot->Policy;
    if (!zero || !tuz::net::engineAccepts(engine) || engine->SlotCount == SIZE_MAX) {
        tuzRaiseState();
        return false;
    }
    slot->Engine = engine;
    slot->Data = data;
    slot->Policy = policy;
    slot->Next = engine->Slots;
    slot->PrevLink = &engine->Slots;
    if (engine->Slots)
        engine->Slots->PrevLink = &slot->Next;
    engine->Slots = slot;
    engine->SlotCount++;
    return true;
}

ptr tuzNetEngineSlotDetach(xnetengine *engine, xnetruntimeslot *slot,
                           const xnetruntimeownershipv1 **policy)
{
    if (!engine || !slot) {
        tuzRaiseArgument();
        return nullptr;
    }
    EngineLock lock(engine);
    if (slot->Engine != engine || !slot->PrevLink || *slot->PrevLink != slot || !slot->Data ||
        !slot->Policy || (slot->Next && slot->Next->PrevLink != &slot->Next)) {
        tuzRaiseState();
        return nullptr;
    }
    *slot->PrevLink = slot->Next;
    if (slot->Next)
        slot->Next->PrevLink = slot->PrevLink;
    engine->SlotCount--;
    ptr data = slot->Data;
    if (policy)
        *policy = slot->Policy;
    *slot = {};
    return data;
}

/* ---- queries ---- */

xnetenginestate tuzNetEngineState(const xnetengine *engine)
{
    if (!engine)
        return XNET_ENGINE_DESTROYING;
    return (xnetenginestate)engine->State.load(std::memory_order_acquire);
}

uint32_t tuzNetEngineWorkerCount(const xnetengine *engine) { return engine ? engine->WorkerCount : 0; }

xnetworker *tuzNetEngineWorker(xnetengine *engine, uint32_t index)
{
    if (!engine || index >= engine->WorkerCount) {
        tuzRaiseRange();
        return nullptr;
    }
    return &engine->Workers[index];
}

xnetworker *tuzNetEngineCurrentWorker(void)
{
    return static_cast<xnetworker *>(tuzThreadCurrentData(tuzNetWorkerMain));
}

xnetworker *tuzNetEngineCurrent(const xnetengine *engine)
{
    xnetworker *w = engine ? tuzNetEngineCurrentWorker() : nullptr;
    return w && w->Engine == engine ? w : nullptr;
}

xnetengine *tuzNetWorkerEngine(const xnetworker *worker) { return worker ? worker->Engine : nullptr; }

uint32_t tuzNetWorkerIndex(const xnetworker *worker)
{
    if (!worker) {
        tuzRaiseArgument();
        return 0xFFFFFFFFu;
    }
    return worker->Index;
}

bool tuzNetWorkerIsCurrent(const xnetworker *worker)
{
    return worker && tuzNetEngineCurrentWorker() == worker;
}

xnetport *tuzNetWorkerPort(xnetworker *worker)
{
    if (!worker) {
        tuzRaiseArgument();
        return nullptr;
    }
    /* The port lives while the worker runs; a foreign caller needs a pin. */
    if (!worker->Running.load(std::memory_order_acquire) || !worker->Port) {
        raise(XERR_STATE, XNET_ERROR_ENGINE_POST, "worker-port", "network worker is not running");
        return nullptr;
    }
    {
        TuzMutationScope scope;
        worker->PortExposed.store(1, std::memory_order_release);
    }
    return worker->Port;
}

xnetbufpool *tuzNetWorkerBufPool(xnetworker *worker)
{
    if (!worker) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (tuzNetEngineCurrentWorker() != worker) {
        raise(XERR_STATE, XNET_ERROR_ENGINE_POST, "worker-buffer-pool",
              "network worker buffer pool is only available on its worker");
        return nullptr;
    }
    return worker->Pool;
}

uint64_t tuzNetWorkerOperationId(xnetworker *worker)
{
    if (!worker) {
        tuzRaiseArgument();
        return 0;
    }
    xnetengine *e = worker->Engine;
    if (e->OperationWraps.load(std::memory_order_acquire) < 2) {
        uint64_t id = e->OperationSequence.fetch_add(1, std::memory_order_relaxed) + 1;
        if (id != 0)
            return id;
        /* The counter wrapped: 0 is skipped once, a second wrap is the end. */
        if (e->OperationWraps.fetch_add(1, std::memory_order_acq_rel) == 0) {
            id = e->OperationSequence.fetch_add(1, std::memory_order_relaxed) + 1;
            if (id != 0)
                return id;
            e->OperationWraps.store(2, std::memory_order_release);
        }
    }
    raise(XERR_INTERNAL, XNET_ERROR_ENGINE_POST, "allocate-operation-id",
          "network operation identity space is exhausted");
    return 0;
}

bool tuzNetEngineGetConfig(const xnetengine *engine, xnetengineconfig *config, xnetbufpoolconfig *pool)
{
    if (!engine || !config || !pool) {
        tuzRaiseArgument();
        return false;
    }
    auto *e = const_cast<xnetengine *>(engine);
    EngineLock lock(e);
    if (e->Retired.load() || e->ClaimPlan.load() || e->Cleared.load()) {
        tuzRaiseState();
        return false;
    }
    *config = e->Config;
    *pool = e->BufferConfig;
    config->BufferPool = pool;
    return true;
}

bool tuzNetEngineBackendInfo(xnetengine *engine, uint32_t index, xnetportbackendinfo *info)
{
    if (!engine || !info) {
        tuzRaiseArgument();
        return false;
    }
    if (index >= engine->WorkerCount) {
        tuzRaiseRange();
        return false;
    }
    /* Ports are destroyed only after a stop took the lock to leave RUNNING. */
    EngineLock lock(engine);
    xnetport *port = engine->Workers[index].Port;
    if (!stateIs(engine, XNET_ENGINE_RUNNING) || !port || engine->Retired.load() ||
        engine->ClaimPlan.load() || engine->Cleared.load()) {
        tuzRaiseState();
        return false;
    }
    info->Backend = port->Backend;
    info->Name = port->Descriptor->Name;
    info->Capabilities = port->Caps;
    return true;
}

bool tuzNetWorkerStats(const xnetworker *worker, xnetworkerstats *stats)
{
    if (!worker || !stats) {
        tuzRaiseArgument();
        return false;
    }
    const xnetworker &w = *worker;
    constexpr auto r = std::memory_order_relaxed;
    *stats = {};
    stats->PostsAccepted = w.PostsAccepted.load(r);
    stats->PostsRejected = w.PostsRejected.load(r);
    stats->PostsExecuted = w.PostsExecuted.load(r);
    stats->TimersAccepted = w.TimersAccepted.load(r);
    stats->TimersRejected = w.TimersRejected.load(r);
    stats->TimersFired = w.TimersFired.load(r);
    stats->TimersCancelled = w.TimersCancelled.load(r);
    stats->TimersClosed = w.TimersClosed.load(r);
    stats->TimerErrors = w.TimerErrors.load(r);
    stats->Events = w.EventCount.load(r);
    stats->WaitErrors = w.WaitErrors.load(r);
    stats->WakeErrors = w.WakeErrors.load(r);
    stats->ShutdownStalls = w.ShutdownStalls.load(r);
    stats->LastWaitError = (xneterror)w.LastWaitError.load(r);
    stats->LastWaitSystemCode = w.LastWaitSystemCode.load(r);
    stats->NodeCacheHits = w.NodeCacheHits.load(r);
    stats->NodeCacheMisses = w.NodeCacheMisses.load(r);
    stats->PendingCommands = (size_t)w.PendingCommands.load(r) + w.PendingPosts.load(r);
    stats->ActiveTimers = w.ActiveTimers.load(r);
    stats->NodeCachedBytes = w.NodeCachedBytes.load(r);
    return true;
}

bool tuzNetEngineStats(const xnetengine *engine, xnetenginestats *stats)
{
    if (!engine || !stats) {
        tuzRaiseArgument();
        return false;
    }
    *stats = {};
    stats->State = tuzNetEngineState(engine);
    stats->Workers = engine->WorkerCount;
    for (uint32_t i = 0; i < engine->WorkerCount; i++) {
        xnetworkerstats w;
        tuzNetWorkerStats(&engine->Workers[i], &w);
        stats->PostsAccepted += w.PostsAccepted;
        stats->PostsRejected += w.PostsRejected;
        stats->PostsExecuted += w.PostsExecuted;
        stats->TimersAccepted += w.TimersAccepted;
        stats->TimersRejected += w.TimersRejected;
        stats->TimersFired += w.TimersFired;
        stats->TimersCancelled += w.TimersCancelled;
        stats->TimersClosed += w.TimersClosed;
        stats->TimerErrors += w.TimerErrors;
        stats->Events += w.Events;
        stats->WaitErrors += w.WaitErrors;
        stats->WakeErrors += w.WakeErrors;
        stats->ShutdownStalls += w.ShutdownStalls;
        stats->NodeCacheHits += w.NodeCacheHits;
        stats->NodeCacheMisses += w.NodeCacheMisses;
        stats->PendingCommands += w.PendingCommands;
        stats->ActiveTimers += w.ActiveTimers;
        stats->NodeCachedBytes += w.NodeCachedBytes;
    }
    stats->LiveObjects = engine->LiveHolds.load(std::memory_order_relaxed);
    return true;
}

void tuzNetCompletionInit(xnetcompletion *completion, xnetcompletionproc proc, ptr data)
{
    if (!completion)
        return;
    completion->Proc = proc;
    completion->Data = data;
}

}  // extern "C"
