/* Generations: the unit a reload replaces. A generation counts the
 * connections and timers still running in it; retirement only marks it and
 * cancels its timers, and the reaper thread later runs the scripts'
 * ServiceUnit (once the leases are gone) and the finalization (once the
 * references are gone), serially and never on an engine worker. */
#include "core/serve/generation.h"
#include "core/serve/protocol_server.h"
#include "core/serve/script.h"

#include <tuz/memory.h>
#include <tuz/thread.h>

#include <cstdio>
#include <new>

namespace {

// Ceiling of a generation's reference count: a retain at this value is refused, so the count can
// reach it but not pass it.
constexpr uint32_t kRefLimit = 2147483646u;

// A first-in, first-out queue linked through the generations' own ReaperNext, with one thread that
// serves it. Mutex guards Head, Tail, Busy and Stopping. Busy covers work that has left the queue
// but is still running.
struct Reaper {
    xmutex Mutex;
    xcond Cond;
    xthread *Thread;
    nuvogeneration *Head;
    nuvogeneration *Tail;
    uint32_t Busy;
    uint8_t Stopping;
};

Reaper g_reaper;
// Read by posting threads without the reaper's mutex.
std::atomic<bool> g_reaperRunning;
std::atomic<uint64_t> g_numbers;

struct Lock {
    xmutex *Mutex;
    explicit Lock(xmutex *mutex) : Mutex(mutex) { tuzMutexLock(Mutex); }
    ~Lock() { tuzMutexUnlock(Mutex); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

uint64_t nextNumber()
{
    // Numbers start at 1. When the counter wraps, old + 1 would be 0, so that turn is skipped and
    // 0 keeps meaning that no number was handed out.
    for (;;) {
        uint64_t old = g_numbers.fetch_add(1);
        if (old != UINT64_MAX)
            return old + 1;
    }
}

template <typename Visit>
void forHosts(NUVO_ServerInfo *server, Visit visit)
{
    if (!server)
        return;
    if (server->DefaultHost)
        visit(server->DefaultHost);
    for (uint32_t i = 0; i < server->HostCount; ++i)
        if (server->Hosts[i])
            visit(server->Hosts[i]);
}

// Queues the retire work once the generation is retired and its last lease has ended. Retirement
// and every lease end call this, since either may come last. The caller must hold a reference.
void idleCheck(nuvogeneration *g)
{
    if (g->State.load() != NUVO_GENERATION_RETIRED || g->Leases.load() != 0 || !g->RetireWork)
        return;
    // FinalizeState goes from 0 to 1 when the retire work is claimed and to 2 when it is done. The
    // exchange lets just one of several racing callers post it.
    uint32_t idle = 0;
    if (!g->FinalizeState.compare_exchange_strong(idle, 1))
        return;
    // This reference keeps the count above 0 until retireWork has run. So the finalization cannot
    // be posted while the retire work is queued, and the single ReaperNext link is never needed
    // twice.
    if (nuvoGenerationRetain(g))
        nuvoGenerationReaperPost(g, NUVO_REAPER_RETIRE);
    else
        g->FinalizeState.store(2);
}

// Kind 1: ServiceUnit of every host's script, then the retire work's reference.
void retireWork(nuvogeneration *g)
{
    forHosts(g->Server, [](NUVO_HostInfo *h) { nuvoScriptUnload(h); });
    g->FinalizeState.store(2);
    // May be the last reference and so post the finalization. The generation must not be touched
    // after it.
    nuvoGenerationRelease(g);
}

void freeRecord(nuvogeneration *g)
{
    tuzMutexUnit(&g->TimerMutex);
    tuzCondUnit(&g->AdmissionCond);
    tuzMutexUnit(&g->AdmissionMutex);
    nuvoVfsSnapshotFree(&g->Snapshot);
    // The record was built by placement new in memory from tuzCalloc, so its destructor is called
    // by hand before the memory is freed.
    g->~nuvogeneration();
    tuzFree(g);
}

// Kind 2: the last reference is gone.
void finalizeWork(nuvogeneration *g)
{
    NUVO_ServerInfo *server = g->Server;
    printf("[nuvo] generation finalized: server '%s' (connections=%u)\n",
           server && server->Name ? server->Name : "?", g->Connections.load());
    forHosts(server, [](NUVO_HostInfo *h) { nuvoScriptDetach(h); });
    if (server) {
        if (g->ProtocolServer) {
            // Puts back the runtime saved at retirement, so that the destroy call, which is given
            // only the server, finds the one that belonged to this generation.
            server->Runtime = g->ProtocolServer;
            nuvoServerDestroyRuntime(server);
        }
        server->Runtime = nullptr;
        // The server may already point to another generation, whose link must survive.
        if (server->Generation == g)
            server->Generation = nullptr;
    }
    // Copied out because freeRecord releases the record they are read from. An owner takes
    // precedence: the server is freed directly only when there is none.
    auto *owner = static_cast<nuvoconfigowner *>(g->ConfigOwner);
    bool freeServer = g->FreeServer != 0;
    freeRecord(g);
    if (owner)
        nuvoConfigOwnerRelease(owner);
    else if (freeServer && server)
        nuvoConfigServerFree(server);
}

// The callbacks are set at retirement. A generation whose last reference goes before that has
// none, so the default work runs for it.
void runWork(nuvogeneration *g, uint32_t kind)
{
    if (kind == NUVO_REAPER_RETIRE)
        (g->RetireWork ? g->RetireWork : retireWork)(g);
    else
        (g->FinalizeWork ? g->FinalizeWork : finalizeWork)(g);
}

int32_t reaperMain(ptr)
{
    Reaper &r = g_reaper;
    tuzMutexLock(&r.Mutex);
    for (;;) {
        // The loop absorbs wakeups without work. A failed wait is treated as a request to stop.
        while (!r.Stopping && !r.Head)
            if (tuzCondWait(&r.Cond, &r.Mutex) != XWAIT_OK)
                r.Stopping = 1;
        // Leaves only with an empty queue, so work posted before the stop is still carried out.
        if (!r.Head)
            break;
        nuvogeneration *g = r.Head;
        r.Head = g->ReaperNext;
        if (!r.Head)
            r.Tail = nullptr;
        g->ReaperNext = nullptr;
        uint32_t kind = g->ReaperKind;
        ++r.Busy;
        // The work runs without the mutex, because it may post again: the release in retireWork
        // can queue the finalization. The kind is read beforehand, since the work may free the
        // generation.
        tuzMutexUnlock(&r.Mutex);
        runWork(g, kind);
        tuzMutexLock(&r.Mutex);
        --r.Busy;
        // Wakes threads in nuvoGenerationReaperWaitIdle, which share this condition with the
        // reaper.
        tuzCondBroadcast(&r.Cond);
    }
    tuzMutexUnlock(&r.Mutex);
    return 0;
}

// The gate leaves the prepared state once, and the first call decides: closing after activation
// changes nothing.
void setAdmission(nuvogeneration *g, uint32_t to)
{
    if (!g)
        return;
    // Changing the state under the mutex keeps a waiter from missing the broadcast between its
    // test and its wait.
    Lock lock(&g->AdmissionMutex);
    uint32_t prepared = NUVO_ADMISSION_PREPARED;
    g->Admission.compare_exchange_strong(prepared, to);
    tuzCondBroadcast(&g->AdmissionCond);
}

}  // namespace

extern "C" {

uint64_t nuvoGenerationLastNumber(void) { return g_numbers.load(); }

const nuvovfssnapshot *nuvoHostSnapshot(const NUVO_HostInfo *host)
{
    const NUVO_ServerInfo *server = host ? host->Server : nullptr;
    auto *g = server ? static_cast<const nuvogeneration *>(server->Generation) : nullptr;
    // Points into the generation's record, so it is valid only as long as that generation is.
    return g ? &g->Snapshot : nullptr;
}

nuvogeneration *nuvoGenerationCreate(NUVO_ServerInfo *server)
{
    if (!server)
        return nullptr;
    void *memory = tuzCalloc(1, sizeof(nuvogeneration));
    if (!memory)
        return nullptr;
    auto *g = new (memory) nuvogeneration();
    // Each flag is true only if every step before it succeeded, so the cleanup below undoes
    // exactly the steps that were reached, in reverse order.
    bool timer = tuzMutexInit(&g->TimerMutex);
    bool admission = timer && tuzMutexInit(&g->AdmissionMutex);
    bool cond = admission && tuzCondInit(&g->AdmissionCond);
    bool snapshot = cond && nuvoVfsSnapshotTake(&g->Snapshot) && g->Snapshot.Root;
    if (!snapshot) {
        if (cond) {
            nuvoVfsSnapshotFree(&g->Snapshot);
            tuzCondUnit(&g->AdmissionCond);
        }
        if (admission)
            tuzMutexUnit(&g->AdmissionMutex);
        if (timer)
            tuzMutexUnit(&g->TimerMutex);
        g->~nuvogeneration();
        tuzFree(g);
        return nullptr;
    }
    // The creator's reference, which nuvoGenerationRetire gives up.
    g->Refs.store(1);
    g->Number = nextNumber();
    g->Server = server;
    server->Generation = g;
    return g;
}

void nuvoGenerationActivate(nuvogeneration *generation) { setAdmission(generation, NUVO_ADMISSION_ACTIVE); }

void nuvoGenerationCloseAdmission(nuvogeneration *generation) { setAdmission(generation, NUVO_ADMISSION_CLOSED); }

bool nuvoGenerationWaitAdmission(nuvogeneration *generation)
{
    if (!generation)
        return false;
    Lock lock(&generation->AdmissionMutex);
    // Tested again after each wakeup. A failed wait reports false, just as a closed gate does.
    while (generation->Admission.load() == NUVO_ADMISSION_PREPARED)
        if (tuzCondWait(&generation->AdmissionCond, &generation->AdmissionMutex) != XWAIT_OK)
            return false;
    return generation->Admission.load() == NUVO_ADMISSION_ACTIVE;
}

void nuvoGenerationRetire(NUVO_ServerInfo *server, bool freeServer)
{
    auto *g = server ? static_cast<nuvogeneration *>(server->Generation) : nullptr;
    if (!g)
        return;
    void *protocol = server->Runtime;
    void *owner = server->ConfigOwner;
    nuvoGenerationCloseAdmission(g);
    // Only the first retirement gets past this exchange, so the creator's reference is dropped
    // once. From here on no new timer can start either.
    uint32_t open = NUVO_GENERATION_OPEN;
    if (!g->State.compare_exchange_strong(open, NUVO_GENERATION_RETIRING))
        return;
    g->ProtocolServer = protocol;
    g->ConfigOwner = owner;
    g->FreeServer = freeServer ? 1 : 0;
    g->RetireWork = retireWork;
    g->FinalizeWork = finalizeWork;
    // Published after the fields above, because idleCheck in another thread acts on them as soon
    // as it sees this state.
    g->State.store(NUVO_GENERATION_RETIRED, std::memory_order_release);
    {
        // nuvoGenerationTimerStart tests the state under this same mutex. A timer is therefore
        // either listed already and cancelled here, or refused. Cancelled nodes stay listed until
        // they are detached.
        Lock lock(&g->TimerMutex);
        for (nuvogenerationtimer *t = g->Timers; t; t = t->Next)
            if (t->TimerId != 0 && server->Engine)
                tuzNetEngineTimerCancel(server->Engine, t->TimerId);
    }
    // Covers a generation without leases, for which no later lease end would start the retire
    // work. It comes before the release because it still reads the record.
    idleCheck(g);
    nuvoGenerationRelease(g);
}

bool nuvoGenerationRetain(nuvogeneration *generation)
{
    if (!generation)
        return false;
    uint32_t count = generation->Refs.load();
    do {
        // A count of 0 means the finalization is due or under way, so no new reference may be
        // handed out.
        if (count < 1 || count > kRefLimit - 1)
            return false;
    } while (!generation->Refs.compare_exchange_weak(count, count + 1));
    return true;
}

void nuvoGenerationRelease(nuvogeneration *generation)
{
    if (!generation)
        return;
    uint32_t count = generation->Refs.load();
    do {
        if (count == 0)
            return;
    } while (!generation->Refs.compare_exchange_weak(count, count - 1));
    // After a successful exchange count still holds the old value, so 1 means that this call took
    // the last reference.
    if (count == 1)
        nuvoGenerationReaperPost(generation, NUVO_REAPER_FINALIZE);
}

void nuvoGenerationLeaseEnd(nuvogeneration *generation)
{
    if (!generation)
        return;
    // The caller must still hold a reference, since the idle check reads the record after the
    // lease is gone.
    generation->Leases.fetch_sub(1);
    idleCheck(generation);
}

void nuvoGenerationConnectionEnd(nuvogeneration *generation)
{
    if (!generation)
        return;
    // Undoes all three counts of a connection. The reference goes last because the other two steps
    // need the record.
    generation->Connections.fetch_sub(1);
    nuvoGenerationLeaseEnd(generation);
    nuvoGenerationRelease(generation);
}

uint64_t nuvoGenerationTimerStart(nuvogeneration *generation, int64_t delayMs, xnettimerproc callback, void *argument,
                                  void *data, nuvogenerationtimer *node)
{
    if (!generation || !node || !callback)
        return 0;
    uint64_t id = 0;
    {
        Lock lock(&generation->TimerMutex);
        if (generation->State.load() != NUVO_GENERATION_OPEN || !nuvoGenerationRetain(generation))
            return 0;
        // Lease and reference are held before the timer can fire. A callback that fires at once
        // waits in nuvoGenerationTimerDetach for this mutex, until TimerId is stored.
        generation->Leases.fetch_add(1);
        node->Generation = generation;
        node->Data = data;
        node->Next = generation->Timers;
        generation->Timers = node;
        xnetengine *engine = generation->Server ? generation->Server->Engine : nullptr;
        id = engine ? tuzNetEngineSchedule(engine, nuvoAnyWorker(), delayMs, callback, argument) : 0;
        node->TimerId = id;
        if (id == 0) {
            // The node is still the head, as the mutex has been held since it was linked.
            generation->Timers = node->Next;
            node->Next = nullptr;
            node->Generation = nullptr;
        }
    }
    // Done outside the mutex: these calls may run the final work on this thread, and that destroys
    // the mutex.
    if (id == 0) {
        nuvoGenerationLeaseEnd(generation);
        nuvoGenerationRelease(generation);
    }
    return id;
}

// Unlinks the node but leaves its lease and reference to the caller, who must end both. Null means
// the node holds no timer, for instance because it was detached before.
nuvogeneration *nuvoGenerationTimerDetach(nuvogenerationtimer *node)
{
    nuvogeneration *g = node ? node->Generation : nullptr;
    if (!g)
        return nullptr;
    Lock lock(&g->TimerMutex);
    for (nuvogenerationtimer **p = &g->Timers; *p; p = &(*p)->Next)
        if (*p == node) {
            *p = node->Next;
            break;
        }
    node->Next = nullptr;
    node->Generation = nullptr;
    return g;
}

// Asks the engine to cancel every timer started with this data. The nodes stay listed and keep
// their leases until they are detached.
void nuvoGenerationTimersCancel(nuvogeneration *generation, void *data)
{
    if (!generation)
        return;
    Lock lock(&generation->TimerMutex);
    // The engine is read only while a timer runs on it: a finalized
    // generation's scripts cancel nothing while shutdown clears it.
    for (nuvogenerationtimer *t = generation->Timers; t; t = t->Next)
        if (t->Data == data && t->TimerId != 0 && generation->Server && generation->Server->Engine)
            tuzNetEngineTimerCancel(generation->Server->Engine, t->TimerId);
}

bool nuvoGenerationTimerRearm(nuvogenerationtimer *node, int64_t delayMs, xnettimerproc callback, void *argument)
{
    nuvogeneration *g = node ? node->Generation : nullptr;
    if (!g)
        return false;
    Lock lock(&g->TimerMutex);
    xnetengine *engine = g->Server ? g->Server->Engine : nullptr;
    if (g->State.load() != NUVO_GENERATION_OPEN || !engine)
        return false;
    uint64_t id = tuzNetEngineSchedule(engine, nuvoAnyWorker(), delayMs, callback, argument);
    if (id == 0)
        return false;
    // The node never left the list, so storing the new id under the mutex is enough for a later
    // cancel to reach the new timer. When this function returns false, the caller still owes the
    // lease and the reference.
    node->TimerId = id;
    return true;
}

bool nuvoGenerationTimerCancelMatch(nuvogeneration *generation, void *data, nuvogenerationtimermatch match,
                                    void *context)
{
    if (!generation || !match)
        return false;
    Lock lock(&generation->TimerMutex);
    for (nuvogenerationtimer *t = generation->Timers; t; t = t->Next)
        if (t->Data == data && match(t, context)) {
            xnetengine *engine = generation->Server ? generation->Server->Engine : nullptr;
            // The first match settles the result, even if the engine refuses. Later nodes are not
            // tried.
            return engine && t->TimerId != 0 && tuzNetEngineTimerCancel(engine, t->TimerId);
        }
    return false;
}

bool nuvoGenerationReaperStart(void)
{
    Reaper &r = g_reaper;
    if (g_reaperRunning.load())
        return false;
    // Numbering restarts with each reaper, so the first generation after a start is number 1
    // again.
    g_numbers.store(0);
    r = Reaper{};
    if (!tuzMutexInit(&r.Mutex))
        return false;
    if (!tuzCondInit(&r.Cond)) {
        tuzMutexUnit(&r.Mutex);
        return false;
    }
    g_reaperRunning.store(true);
    r.Thread = tuzThreadCreate(reaperMain, nullptr, 0);
    if (!r.Thread) {
        g_reaperRunning.store(false);
        tuzCondUnit(&r.Cond);
        tuzMutexUnit(&r.Mutex);
        return false;
    }
    return true;
}

void nuvoGenerationReaperWaitIdle(void)
{
    Reaper &r = g_reaper;
    if (!g_reaperRunning.load())
        return;
    Lock lock(&r.Mutex);
    // An empty queue is not enough, since the item being run has already left it. Work on the
    // reaper thread must not call this: Busy would stay above 0 and the wait would not end.
    while (r.Head || r.Busy != 0)
        if (tuzCondWait(&r.Cond, &r.Mutex) != XWAIT_OK)
            break;
}

void nuvoGenerationReaperStop(void)
{
    Reaper &r = g_reaper;
    if (!g_reaperRunning.load())
        return;
    nuvoGenerationReaperWaitIdle();
    {
        Lock lock(&r.Mutex);
        // Work posted after the idle wait but before this flag is still drained by the thread.
        // Later posts run on the thread that makes them.
        r.Stopping = 1;
        tuzCondBroadcast(&r.Cond);
    }
    tuzThreadWait(r.Thread);
    tuzThreadRelease(r.Thread);
    tuzCondUnit(&r.Cond);
    tuzMutexUnit(&r.Mutex);
    g_reaperRunning.store(false);
    r = Reaper{};
}

void nuvoGenerationReaperPost(nuvogeneration *generation, uint32_t kind)
{
    if (!generation)
        return;
    Reaper &r = g_reaper;
    if (g_reaperRunning.load()) {
        Lock lock(&r.Mutex);
        if (!r.Stopping) {
            generation->ReaperKind = kind;
            generation->ReaperNext = nullptr;
            if (r.Tail)
                r.Tail->ReaperNext = generation;
            else
                r.Head = generation;
            r.Tail = generation;
            tuzCondSignal(&r.Cond);
            return;
        }
    }
    // Without a reaper to take it, the work runs right here. Callers must therefore hold no lock
    // the work needs, and must not use the generation afterwards unless they still hold a
    // reference.
    runWork(generation, kind);
}

}  // extern "C"
