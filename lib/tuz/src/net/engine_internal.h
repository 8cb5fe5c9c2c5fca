/* Internal half of the network engine: the engine, worker, timer and command
 * records, the embedded post node every network object carries, the runtime
 * slot through which native objects register with their engine, and the
 * operations the worker loop, the timer heap, retirement and the ownership
 * adapter share with the stream, listener, dial and TLS layers. */
#ifndef TUZ_NET_ENGINE_INTERNAL_H
#define TUZ_NET_ENGINE_INTERNAL_H

#include <tuz/net.h>
#include <tuz/queue.h>
#include <tuz/thread.h>

#include <atomic>

#include "net/buffer_internal.h"
#include "platform/locks.h"

/* The first three words of every embedded post: the worker runs
 * Proc(worker, Data) once per push. */
struct xnetpostnode {
    xnetpostnode *Next;
    xnettaskproc Proc;
    ptr Data;
};

/* A node of the worker's node cache; in the heap and the Id hash exactly
 * while HeapIndex >= 0. */
struct xnettimer {
    xnettimer *Next; /* hash chain */
    uint64_t Id;
    double Deadline; /* tuzTimer seconds */
    xnettimerproc Proc;
    ptr Data;
    intptr_t HeapIndex;
    const xnettimerownershipv1 *Policy;
    const xnetruntimeownershipv1 *Adopted;
};

enum : uint32_t {
    XNET_COMMAND_TASK = 1,
    XNET_COMMAND_SCHEDULE = 2,
    XNET_COMMAND_CANCEL = 3,
    XNET_COMMAND_NATIVE = 4 /* the runtime's own task */
};

/* A node of the worker's node cache carried by the command queue. */
struct xnetcommand {
    uint32_t Kind;
    xnettaskproc Proc;
    ptr Data;
    xnettimer *Timer; /* SCHEDULE */
    uint64_t Id;      /* CANCEL */
    const xnettaskownershipv1 *Policy;
};

/* Embedded in a native network object; all zero while not registered. */
struct xnetruntimeslot {
    xnetengine *Engine;
    xnetruntimeslot *Next;
    xnetruntimeslot **PrevLink;
    ptr Data;
    const xnetruntimeownershipv1 *Policy;
};

/* Bit 31 of a worker's gate closes admission; the rest counts foreign
 * submitters inside. */
constexpr uint32_t kNetGateClosed = 0x80000000u;
/* A worker's start-up launch, set by the thread that starts it: its thread
 * not started yet, started, or not to be started (its starter failed). */
constexpr uint32_t kNetLaunchPending = 0;
constexpr uint32_t kNetLaunchStarted = 1;
constexpr uint32_t kNetLaunchFailed = 2;
/* What a started worker's own thread made of it: nothing yet, in its loop,
 * or gone before it. The engine's starting thread sleeps on both words. */
constexpr uint32_t kNetBegunPending = 0;
constexpr uint32_t kNetBegunRunning = 1;
constexpr uint32_t kNetBegunExited = 2;
constexpr size_t kNetNodeClasses = 5;

/* Fields are grouped by who writes them, each group on its own cache lines:
 * submitters on any thread, the worker's wait flags, run state that is
 * read everywhere but seldom written, and the worker's own. */
struct xnetworker {
    xnetengine *Engine;
    uint32_t Index;

    /* Written by submitters. */
    uint8_t PadSubmit[64];
    std::atomic<uint32_t> Gate;
    std::atomic<uint32_t> PendingPosts;
    std::atomic<uint32_t> PendingCommands;
    std::atomic<uint32_t> ActiveTimers;
    std::atomic<xnetpostnode *> Inbound;
    std::atomic<uint64_t> PostsAccepted;
    std::atomic<uint64_t> PostsRejected;
    std::atomic<uint64_t> TimersAccepted;
    std::atomic<uint64_t> TimersRejected;

    /* Set around a port wait that may block: a submitter wakes the port only
     * then, and only the first one (WakeSent, cleared before each such wait). */
    uint8_t PadWait[64];
    std::atomic<uint32_t> Waiting;
    std::atomic<uint32_t> WakeSent;
    std::atomic<uint32_t> WakeFailed;

    /* Run state, read anywhere. */
    uint8_t PadRun[64];
    std::atomic<uint32_t> Running;
    std::atomic<uint32_t> StopRequested;
    std::atomic<uint32_t> ShutdownPhase; /* 0 open, 1 draining, 2 sealed */
    std::atomic<uint32_t> Stalled;
    std::atomic<uint32_t> PortExposed;
    std::atomic<uint64_t> ThreadId;
    /* Start-up: the thread that starts this worker also starts the workers
     * up to LaunchEnd (exclusive) from it; Launch says how that went. */
    std::atomic<uint32_t> Launch; /* kNetLaunch… */
    std::atomic<uint32_t> Begun;  /* kNetBegun… */
    uint32_t LaunchEnd;
    xerror *LaunchError;
    xthread *Thread;
    xnetport *Port;
    xnetbufpool *Pool; /* kept across a stop only while its blocks are out */
    xmpscqueue Commands;
    bool QueueReady;

    /* The worker thread's own. */
    uint8_t PadWorker[64];
    xnetpostnode *Local;
    xnetportevent *Events;
    xnettimer **Heap;
    size_t HeapCount;
    size_t HeapCapacity;
    xnettimer **Buckets;
    size_t BucketCount;

    /* Statistics the worker counts (written by it alone). */
    std::atomic<uint64_t> PostsExecuted;
    std::atomic<uint64_t> TimersFired;
    std::atomic<uint64_t> TimersCancelled;
    std::atomic<uint64_t> TimersClosed;
    std::atomic<uint64_t> TimerErrors;
    std::atomic<uint64_t> EventCount;
    std::atomic<uint64_t> WaitErrors;
    std::atomic<uint64_t> WakeErrors;
    std::atomic<uint64_t> ShutdownStalls;
    std::atomic<int32_t> LastWaitError;
    std::atomic<uint32_t> LastWaitSystemCode;

    /* Node cache, any thread, under Lock. */
    uint8_t PadCache[64];
    tuzplatformmutex Lock;
    void *NodeFree[kNetNodeClasses];
    size_t NodeCacheBytes;
    std::atomic<size_t> NodeCachedBytes;
    bool CacheOpen;
    std::atomic<uint64_t> NodeCacheHits;
    std::atomic<uint64_t> NodeCacheMisses;
};

struct xnetengine {
    volatile int32_t RefCount; /* the creator, each hold, each pool with live blocks */
    std::atomic<bool> CreatorOwned;
    std::atomic<bool> Preparing;
    std::atomic<bool> Prepared;
    std::atomic<bool> Transitioning;
    std::atomic<bool> Retired;
    std::atomic<bool> Cleared;
    std::atomic<const void *> ClaimPlan;
    ptr ExitData;
    const xnetengineworkerexitownershipv1 *ExitPolicy;
    xnetengineconfig Config; /* as requested; BufferPool cleared */
    xnetbufpoolconfig BufferConfig;
    xnetworker *Workers;
    uint32_t WorkerCount;
    tuzplatformmutex Lock;
    std::atomic<uint32_t> State;
    std::atomic<uint32_t> LiveHolds;
    std::atomic<uint64_t> TimerSequence;
    std::atomic<uint64_t> OperationSequence;
    std::atomic<uint32_t> OperationWraps;
    xnetruntimeslot *Slots;
    size_t SlotCount;
};

TUZ_BEGIN_DECLS

/* ---- engine record (engine.cpp) ---- */
bool tuzNetEngineConfigCheck(const xnetengineconfig *config);
xnetengine *tuzNetEngineAlloc(const xnetengineconfig *config, ptr exitData,
                              const xnetengineworkerexitownershipv1 *exitPolicy);
/* The lifecycle mutex inside an ownership mutation scope; a failure to lock
 * or to end the scope ends the process. */
void tuzNetEngineLock(xnetengine *engine);
void tuzNetEngineUnlock(xnetengine *engine);
bool tuzNetEngineRetain(xnetengine *engine);
void tuzNetEngineRelease(xnetengine *engine);
/* One pin and one reference of a network object on a running engine. */
bool tuzNetEngineHold(xnetengine *engine);
void tuzNetEngineHoldDrop(xnetengine *engine);
bool tuzNetRuntimePolicyValid(const xnetruntimeownershipv1 *policy);
bool tuzNetEngineSlotAttach(xnetengine *engine, xnetruntimeslot *slot, ptr data,
                            const xnetruntimeownershipv1 *policy);
ptr tuzNetEngineSlotDetach(xnetengine *engine, xnetruntimeslot *slot,
                           const xnetruntimeownershipv1 **policy);
/* 1 destroyed, 0 busy, -1 failed. */
int tuzNetEngineDestroyCore(xnetengine *engine, bool wait);
/* Drops the exit context once: Drop(data, NULL) outside the lock. */
void tuzNetEngineExitDrop(xnetengine *engine);
/* The calling thread's worker of any engine, or NULL. */
xnetworker *tuzNetEngineCurrentWorker(void);

/* ---- workers (engine_worker.cpp) ---- */
int32_t tuzNetWorkerMain(ptr data);
/* Fresh run resources of one worker, no thread yet. */
bool tuzNetWorkerPrepare(xnetworker *worker);
/* The threads of the prepared workers [0, count), each running. Starting a
 * thread waits until the new thread runs, so workers start the later ones
 * in a tree instead of one after another. On failure the first error is
 * current; every thread that started is in its worker's Thread. */
bool tuzNetWorkersLaunch(xnetengine *engine, uint32_t count);
/* 1 done, 0 busy, -1 failed with the error current. */
int tuzNetEngineStopWorkers(xnetengine *engine, uint32_t count, bool wait, bool finalize);
bool tuzNetWorkerCleanup(xnetworker *worker);
bool tuzNetWorkerGateEnter(xnetworker *worker);
void tuzNetWorkerGateLeave(xnetworker *worker);
/* Admission of a submitter: the engine running and not claimed; a foreign
 * thread also enters the gate, left with tuzNetWorkerGateLeave. */
bool tuzNetWorkerAdmit(xnetworker *worker);
void tuzNetWorkerAdmitLeave(xnetworker *worker);
/* Pushes an embedded node without allocating; false without an error when
 * the worker does not run, is sealed or refuses foreign submitters. */
bool tuzNetWorkerPush(xnetworker *worker, xnetpostnode *node, xnettaskproc proc, ptr data);
/* Queues a command and wakes the worker; on failure the record goes back to
 * the cache and the queue's error is raised with code and operation. */
bool tuzNetWorkerCommandPush(xnetworker *worker, xnetcommand *command, int32_t code, cstr op);
void tuzNetWorkerWake(xnetworker *worker);
bool tuzNetEnginePostCore(xnetengine *engine, uint32_t affinity, xnettaskproc proc, ptr data,
                          const xnettaskownershipv1 *policy, bool internal);
bool tuzNetEnginePostNative(xnetengine *engine, uint32_t affinity, xnettaskproc proc, ptr data);
/* A runtime procedure with one argument on the worker at index modulo the
 * worker count, through its command queue. */
bool tuzNetEnginePostCall(xnetengine *engine, uint32_t index, xnettaskproc proc, ptr data);

/* ---- timers (engine_timer.cpp) ---- */
uint64_t tuzNetEngineScheduleCore(xnetengine *engine, uint32_t affinity, double deadline,
                                  xnettimerproc proc, ptr data,
                                  const xnettimerownershipv1 *policy);
bool tuzNetEngineTimerCancelAny(xnetengine *engine, uint64_t id);
bool tuzNetWorkerTimerAdopt(xnetworker *worker, uint64_t id, const xnetruntimeownershipv1 *policy);
bool tuzNetWorkerTimerReserve(xnetworker *worker, size_t count);
void tuzNetWorkerTimerInsert(xnetworker *worker, xnettimer *timer);
xnettimer *tuzNetWorkerTimerRemove(xnetworker *worker, size_t index);
xnettimer *tuzNetWorkerTimerFind(xnetworker *worker, uint64_t id);
void tuzNetWorkerTimerFinish(xnetworker *worker, xnettimer *timer, xnetresult result);
void tuzNetWorkerFireTimers(xnetworker *worker);
void tuzNetWorkerCloseTimers(xnetworker *worker);
/* Heap and hash of a fresh run, and their release. */
bool tuzNetWorkerTimersInit(xnetworker *worker);
void tuzNetWorkerTimersFree(xnetworker *worker);

/* ---- ownership (engine_ownership.cpp) ---- */
bool tuzNetEngineBusy(const xnetengine *engine);

TUZ_END_DECLS

namespace tuz::net {

/* The engine as the owner of its workers' pools. */
const EngineOwnerOps *poolEngineOwner();

/* Runs a worker's command: tasks, timer insertion and cancellation. */
void commandRun(xnetworker *worker, xnetcommand *command);
/* Disposes of a command that will never run: a carried timer ends CLOSED,
 * an owned context is dropped. */
void commandDiscard(xnetworker *worker, xnetcommand *command);
/* Whether every queued command satisfies visit (stops at the first false). */
template <class Visit>
bool commandsEach(const xnetworker *w, Visit visit);

/* Whether an owned-context policy is complete: the record's own size, both
 * procedures and an Ops table with Count and Trace. */
template <class Policy, class First, class Second>
bool policyComplete(const Policy *p, First Policy::*first, Second Policy::*second)
{
    return p && p->size == sizeof(Policy) && p->*first && p->*second && p->Ops && p->Ops->Count &&
           p->Ops->Trace;
}

/* The lifecycle mutex for a scope. */
class EngineLock {
public:
    explicit EngineLock(xnetengine *engine) : engine_(engine) { tuzNetEngineLock(engine); }
    ~EngineLock() { tuzNetEngineUnlock(engine_); }
    EngineLock(const EngineLock &) = delete;
    EngineLock &operator=(const EngineLock &) = delete;

private:
    xnetengine *engine_;
};

/* Counters only the worker writes: no locked instruction needed. */
inline void bump(std::atomic<uint64_t> &counter, uint64_t n = 1)
{
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

inline bool engineAccepts(const xnetengine *e)
{
    return e->State.load(std::memory_order_acquire) == XNET_ENGINE_RUNNING &&
           !e->ClaimPlan.load(std::memory_order_acquire) && !e->Cleared.load(std::memory_order_acquire);
}

}  // namespace tuz::net

template <class Visit>
bool tuz::net::commandsEach(const xnetworker *w, Visit visit)
{
    if (!w->QueueReady)
        return true;
    const xmpscqueue &q = w->Commands;
    uint32_t head = tuzAtomic32Load(&q.Head.Position, XMEMORY_ACQUIRE);
    uint32_t tail = tuzAtomic32Load(&q.Tail.Position, XMEMORY_ACQUIRE);
    for (uint32_t pos = head; pos != tail; pos++) {
        const xqueueslot &slot = q.Slots[pos & q.Mask];
        if (tuzAtomic32Load(&slot.Sequence, XMEMORY_ACQUIRE) != pos + 1)
            return false; /* a push still being published */
        if (!visit(static_cast<const xnetcommand *>(slot.Item)))
            return false;
    }
    return true;
}

#endif
