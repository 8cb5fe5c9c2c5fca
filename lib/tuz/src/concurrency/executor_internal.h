/* Internal half of the executor: the executor block (record, workers and
 * item slots in one allocation), and the admission, take and worker-loop
 * steps. Entries, references, claim tokens and slot pins are kept here for
 * the collector views that adopt executors and their items. */
#ifndef TUZ_EXECUTOR_INTERNAL_H
#define TUZ_EXECUTOR_INTERNAL_H

#include <tuz/executor.h>
#include <tuz/sync.h>

#include <atomic>

struct ExecWorker;

/* One item slot; it always returns to its owning worker's free list. */
struct ExecSlot {
    ExecSlot *Prev;
    ExecSlot *Next; // queue link, also the free-list link
    ExecWorker *Owner;
    xexecutorproc Proc;
    xexecutorfreeproc Destroy;
    ptr Data;
    ptr DestroyContext;
    const xexecutordataownershipv1 *Policy; // owned items only
    std::atomic<int32_t> Refs; // 0 free, 1 in use, more while a collector pins it
    const void *Claim;
    bool Taken; // being run or cancelled
    bool Done;
    bool Claimed;
};

/* The queue half is written by submitters and thieves, the counter half
 * only by the worker itself; the pads keep them (and neighbouring workers)
 * off each other's cache lines. */
struct ExecWorker {
    xexecutor *Executor;
    xthread *Thread;
    volatile uint32_t Spin; // guards the queue and the free list
    ExecSlot *FreeHead;
    ExecSlot *QueueHead;
    ExecSlot *QueueTail;
    size_t FreeCount;
    std::atomic<size_t> QueuedCount; // read without the spin word to skip empty victims
    std::atomic<uint64_t> Submitted; // written under the spin word
    uint32_t Index;
    bool Parked; // under the wake mutex
    bool Exited;
    char Pad1[64];
    std::atomic<uint64_t> Executed;
    std::atomic<uint64_t> Stolen;
    std::atomic<uint32_t> Running; // 0 or 1
    ExecSlot *Returning; // its own finished slot, back on the free list at its next take
    char Pad2[64];
};

/* A thread running cancellation destroys or an exit hook; on its stack. */
struct ExecCleanupCaller {
    ExecCleanupCaller *Next;
    uint64_t ThreadId;
};

struct xexecutor {
    xmutex WakeLock;
    xmutex ControlLock;
    xcond Work;    // sleeping workers
    xcond Drained; // waiters
    ExecWorker *Workers;
    ExecSlot *Slots;
    uint32_t ThreadCount;
    uint32_t WorkersStarted;
    size_t QueueLimit;
    size_t StackSize;
    size_t SlotCount;

    uint32_t WorkerCount; // as created; ThreadCount drops to 0 on retirement

    // Queued, Running, Submitted, Executed and Stolen are summed from the
    // workers, and the accepted items not yet finished are Submitted -
    // Executed - Cancelled: no counter is written by every thread for every
    // item.
    std::atomic<uint32_t> Closed;
    std::atomic<uint32_t> Cancelling;
    std::atomic<uint32_t> Stop;
    std::atomic<uint32_t> Sleeping;
    std::atomic<uint32_t> CancelRunning; // detached by Cancel, destroys not yet done
    std::atomic<uint64_t> Cancelled;
    std::atomic<uint64_t> Rejected;
    char Pad1[64];
    std::atomic<uint32_t> Admissions; // in progress
    std::atomic<uint64_t> Cursor;
    char Pad2[64];

    // Native entries are counted without the control mutex: an entry raises
    // Entries, then reads the barring flags; a join or retirement sets its
    // flag, then reads Entries (all sequentially consistent), so one of the
    // two always sees the other.
    std::atomic<uint64_t> Refs; // the owner and native entries
    std::atomic<uint64_t> Entries;
    std::atomic<const void *> Claim; // a collector's claim token
    std::atomic<bool> Live;
    std::atomic<bool> Joining;
    std::atomic<bool> Retiring;
    std::atomic<bool> Retired;
    std::atomic<uint32_t> Exited;
    // Under ControlLock.
    ExecCleanupCaller *CleanupCallers;
    ptr ExitData;
    const xexecutorworkerexitownershipv1 *ExitPolicy;
    bool OwnerHeld;
    bool Destroying;
    bool Joined;
    bool Claimed;
};

TUZ_BEGIN_DECLS

/* Admission of plain or owned items (exactly one of the arrays). */
bool tuzExecutorSubmitCore(xexecutor *executor, const xexecutoritem *items,
                           const xexecutorowneditemv1 *owned, size_t count);
/* The head of the worker's own queue, else the oldest item of another
 * worker in fixed rotation; NULL when every queue is empty. */
ExecSlot *tuzExecutorTake(ExecWorker *worker);
int32_t tuzExecutorWorkerMain(ptr worker);

TUZ_END_DECLS

#endif
