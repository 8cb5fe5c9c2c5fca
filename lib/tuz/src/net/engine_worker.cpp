/* Engine workers: the node cache any thread takes command and timer records
 * from, the admission gate, embedded posts and commands with the wake that
 * follows them, one turn of the worker loop, the bounded shutdown drain with
 * its stall detection, and the controlling thread's side of stopping: gates,
 * joins and the cleanup of each worker's run resources. */
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/thread.h>
#include <tuz/time.h>
#include <tuz/wait.h>

#include <cstring>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "net/buffer_internal.h"
#include "net/engine_internal.h"
#include "net/net_internal.h"
#include "net/port_internal.h"

namespace {

// Set by tuzNetPostInit; tuzNetPost and tuzNetPostPending refuse a record without it.
constexpr uint32_t kPostMagic = 0x584E5054;
// Most posts, and most commands, run in one turn, so a flood of them cannot hold back timers and
// port events for good.
constexpr size_t kTurnBatch = 256;
// Passes that may still find work before a shutdown counts as stalled.
constexpr int kDrainPasses = 1024;
// Counts the first try, so a failing wake is repeated twice.
constexpr int kWakeAttempts = 3;
// Longest wait, in milliseconds, after a wake that was not delivered.
constexpr int64_t kWakeLostBound = 10;
constexpr int64_t kJoinSlice = 100;

/* The layout of an xnetpost. */
struct PostRecord {
    xnetpostnode Node; /* Proc is postDispatch, Data the record */
    xnettaskproc UserProc;
    ptr UserData;
    // 1 from the claim in tuzNetPost until postDispatch has copied the task out; meanwhile the
    // record belongs to the worker.
    uint32_t Pending;
    uint32_t Magic;
    uint8_t Rest[16];
};
static_assert(sizeof(PostRecord) == XNET_POST_STORAGE_SIZE, "xnetpost layout");

bool isCurrent(const xnetworker *w) { return tuzNetEngineCurrentWorker() == w; }

/* ---- node cache ---- */

int nodeClass(size_t size)
{
    // Classes double from 64 bytes: size 64 is class 0 and size 100 is class 1, a node of 128
    // bytes. Sizes beyond the last class give -1 and bypass the cache.
    for (int c = 0; c < (int)kNetNodeClasses; c++)
        if (size <= (size_t)64 << c)
            return c;
    return -1;
}

size_t classBytes(int c) { return (size_t)64 << c; }

// Empties the free lists into one private chain under the lock and frees it afterwards, so the
// lock is not held across the frees. The first word of a free node is its link.
void cacheFlush(xnetworker *w)
{
    void *nodes = nullptr;
    {
        TuzPlatformLockGuard guard(&w->Lock);
        for (size_t c = 0; c < kNetNodeClasses; c++) {
            while (void *n = w->NodeFree[c]) {
                w->NodeFree[c] = *static_cast<void **>(n);
                *static_cast<void **>(n) = nodes;
                nodes = n;
            }
        }
        w->NodeCachedBytes.store(0, std::memory_order_relaxed);
        // Closed under the same lock, so a node freed later goes straight to tuzFree and cannot
        // refill the flushed cache.
        w->CacheOpen = false;
    }
    while (nodes) {
        void *next = *static_cast<void **>(nodes);
        tuzFree(nodes);
        nodes = next;
    }
}

/* ---- posts and commands ---- */

void postDispatch(xnetworker *w, ptr data)
{
    auto *rec = static_cast<PostRecord *>(data);
    xnettaskproc proc = rec->UserProc;
    ptr user = rec->UserData;
    rec->UserProc = nullptr;
    rec->UserData = nullptr;
    // From here the record may be reused or released by another thread, so nothing below touches
    // it. Clearing it before the call also lets the task post the same record again.
    __atomic_store_n(&rec->Pending, 0, __ATOMIC_RELEASE);
    tuz::net::bump(w->PostsExecuted);
    proc(w, user);
}

/* A post record must not reach into the last 64 bytes of the address space. */
bool postAddressValid(const void *post)
{
    return post && (uintptr_t)post <= UINTPTR_MAX - XNET_POST_STORAGE_SIZE;
}

/* After an item became visible: a worker between turns finds it itself, a
 * worker in (or entering) its port wait needs the wake. The worker publishes
 * Waiting before it reads the pending counts, so one side always sees the
 * other. */
void wakeIfWaiting(xnetworker *w)
{
    // The exchange lets one submitter per announced wait send the wake; the others see 1 and skip
    // it.
    if (w->Waiting.load(std::memory_order_seq_cst) && !w->WakeSent.exchange(1, std::memory_order_seq_cst))
        tuzNetWorkerWake(w);
}

// Sealed means shutdown takes no more posts and the node was left untouched.
enum class Push { Done, Sealed };

Push pushNode(xnetworker *w, xnetpostnode *node, xnettaskproc proc, ptr data, bool local)
{
    if (w->ShutdownPhase.load(std::memory_order_acquire) == 2)
        return Push::Sealed;
    node->Proc = proc;
    node->Data = data;
    // Counted before the node is visible, so the worker cannot subtract a post that was never
    // added, and its check before blocking cannot miss one.
    w->PendingPosts.fetch_add(1, std::memory_order_seq_cst);
    xnetpostnode *head = w->Inbound.load(std::memory_order_relaxed);
    do
        node->Next = head;
    // A failed exchange reloads head, so Next has to be written again on every round.
    while (!w->Inbound.compare_exchange_weak(head, node, std::memory_order_seq_cst,
                                             std::memory_order_relaxed));
    // The worker itself needs no wake: it reads the pending counts again before its next wait.
    if (!local)
        wakeIfWaiting(w);
    return Push::Done;
}

/* Runs up to limit posts, oldest first; the list is taken once per batch, so
 * a post queued by a running post waits for a later batch. */
size_t runPosts(xnetworker *w, size_t limit)
{
    // New posts are fetched only when the earlier batch is used up, which keeps older ones first.
    // Of 300 posts, 256 run in this turn and 44 stay in Local for the next.
    if (!w->Local && w->Inbound.load(std::memory_order_relaxed)) {
        xnetpostnode *taken = w->Inbound.exchange(nullptr, std::memory_order_acquire);
        xnetpostnode *order = nullptr;
        // Inbound is a stack with the newest post on top, so the chain is reversed: C, B, A
        // becomes A, B, C.
        while (taken) {
            xnetpostnode *next = taken->Next;
            taken->Next = order;
            order = taken;
            taken = next;
        }
        w->Local = order;
    }
    size_t n = 0;
    while (n < limit && w->Local) {
        xnetpostnode *node = w->Local;
        w->Local = node->Next;
        xnettaskproc proc = node->Proc;
        ptr data = node->Data;
        // The node is unlinked and cleared before the call, because the procedure may queue or
        // release it.
        node->Next = nullptr;
        node->Proc = nullptr;
        node->Data = nullptr;
        proc(w, data);
        n++;
    }
    /* Counted out once per batch: the count stays non-zero meanwhile, which
     * only keeps the next wait from blocking. */
    if (n)
        w->PendingPosts.fetch_sub((uint32_t)n, std::memory_order_relaxed);
    return n;
}

size_t runCommands(xnetworker *w, size_t limit)
{
    size_t n = 0;
    // The count is read again each round, so unlike a post, a command queued by a running command
    // can still run in this batch.
    while (n < limit && w->PendingCommands.load(std::memory_order_acquire)) {
        ptr item;
        if (tuzMPSCQueueTryPop(&w->Commands, &item) != XQUEUE_OK)
            break; /* a push still being published: the next turn takes it */
        w->PendingCommands.fetch_sub(1, std::memory_order_relaxed);
        tuz::net::commandRun(w, static_cast<xnetcommand *>(item));
        n++;
    }
    return n;
}

/* ---- the loop ---- */

double waitDeadline(xnetworker *w)
{
    // 0.0 makes the port wait a mere poll. Otherwise the earliest timer decides, even if it lies
    // beyond IdleWait, which applies only without timers.
    double deadline;
    if (w->PendingCommands.load(std::memory_order_relaxed) || w->PendingPosts.load(std::memory_order_relaxed))
        deadline = 0.0;
    else if (w->HeapCount)
        deadline = w->Heap[0]->Deadline;
    else
        deadline = __tuzWaitAfter(w->Engine->Config.IdleWait);
    /* A wake that could not be delivered: never sleep long on it. */
    if (w->WakeFailed.load(std::memory_order_relaxed) && w->WakeFailed.exchange(0)) {
        // With the next timer 500 ms away, a lost wake still cuts the wait to 10 ms.
        double bound = __tuzWaitAfter(kWakeLostBound);
        if (bound < deadline)
            deadline = bound;
    }
    return deadline;
}

void recordWaitError(xnetworker *w)
{
    const xerror *e = tuzGetError();
    int32_t code = XNET_ERROR_PORT_WAIT;
    // Codes of the tuz.net domain are kept as they are; an error from elsewhere, or none at all,
    // is recorded as a general wait failure.
    if (e && strcmp(tuzErrorDomain(e), "tuz.net") == 0)
        code = tuzErrorCode(e);
    w->LastWaitError.store(code, std::memory_order_relaxed);
    w->LastWaitSystemCode.store(e ? (uint32_t)tuzErrorSystemCode(e) : 0, std::memory_order_relaxed);
    tuz::net::bump(w->WaitErrors);
    tuzClearError();
    int64_t idle = w->Engine->Config.IdleWait;
    // A wait that fails at once would turn the loop into a busy one, so it pauses for IdleWait
    // held between 1 and 10: 0 becomes 1, and 50 becomes 10.
    tuzSleep(idle < 1 ? 1 : idle > 10 ? 10 : idle);
}

void waitAndDispatch(xnetworker *w)
{
    double deadline = waitDeadline(w);
    /* A wait that may block is announced first; the counts read after it
     * catch anything pushed before a submitter could see the announcement.
     * WakeSent is cleared before the announcement: a late submitter of an
     * earlier wait may have set it and its wake been taken by a poll since,
     * and a stale flag would stop every submitter of this wait from waking. */
    bool blocking = deadline != 0.0;
    if (blocking) {
        w->WakeSent.store(0, std::memory_order_seq_cst);
        {
            TuzMutationScope scope;
            w->Waiting.store(1, std::memory_order_seq_cst);
        }
        // Something was pushed before the announcement could be seen, and its submitter may have
        // sent no wake, so this wait must not block.
        if (w->PendingPosts.load(std::memory_order_seq_cst) || w->PendingCommands.load(std::memory_order_seq_cst))
            deadline = 0.0;
    }
    size_t count = 0;
    xnetresult r = tuzNetPortWaitCore(w->Port, w->Events, w->Engine->Config.EventBatch, deadline, &count);
    if (blocking) {
        TuzMutationScope scope;
        // Withdrawn before the result is looked at, so the error and time-out returns below do not
        // leave submitters sending needless wakes.
        w->Waiting.store(0, std::memory_order_seq_cst);
    }
    if (r == XNET_RESULT_ERROR) {
        recordWaitError(w);
        return;
    }
    if (r != XNET_RESULT_OK)
        return;
    tuz::net::bump(w->EventCount, count);
    for (size_t i = 0; i < count; i++) {
        xnetportevent *event = &w->Events[i];
        // The event points into the Events array that the next wait fills again, so a completion
        // must not keep the pointer after it returns.
        auto *completion = static_cast<xnetcompletion *>(event->User);
        if (completion && completion->Proc) {
            completion->Proc(w, event, completion->Data);
        } else if (event->Accepted) {
            /* Nobody takes this connection: it must not leak. */
            if (!tuzNetSocketClose(event->Accepted))
                tuzClearError();
        }
    }
}

// Timers fire before the wait, so those just scheduled and already due are not delayed by it, and
// again after it, since the wait may have ended at a deadline.
void turn(xnetworker *w)
{
    runPosts(w, kTurnBatch);
    runCommands(w, kTurnBatch);
    tuzNetWorkerFireTimers(w);
    waitAndDispatch(w);
    tuzNetWorkerFireTimers(w);
}

/* ---- shutdown on the worker ---- */

size_t drainPass(xnetworker *w) { return runPosts(w, SIZE_MAX) + runCommands(w, SIZE_MAX); }

// False means every one of the passes found work, as happens when a task keeps posting itself.
bool drainBounded(xnetworker *w)
{
    for (int i = 0; i < kDrainPasses; i++)
        if (drainPass(w) == 0)
            return true;
    return false;
}

// Has no bound of its own. It runs only after phase 2 is set, when pushNode refuses new posts and
// a task can no longer keep the loop alive by posting again.
void drainAll(xnetworker *w)
{
    while (drainPass(w)) {
    }
}

// Seals posting and counts the stall once per run; the flag is read later by
// tuzNetEngineStopWorkers.
void markStall(xnetworker *w)
{
    w->ShutdownPhase.store(2, std::memory_order_release);
    uint32_t expected = 0;
    if (w->Stalled.compare_exchange_strong(expected, 1))
        tuz::net::bump(w->ShutdownStalls);
}

void shutdown(xnetworker *w)
{
    // In phase 1 the worker's own tasks can still post, so work that needs a few follow-up steps
    // gets to finish.
    w->ShutdownPhase.store(1, std::memory_order_release);
    if (!drainBounded(w)) {
        markStall(w);
        drainAll(w);
    }
    tuzNetWorkerCloseTimers(w);
    // Timer procedures that just ran as closed may have posted more work, so a second bounded
    // drain follows unless a stall is already known.
    if (!w->Stalled.load() && !drainBounded(w))
        markStall(w);
    // Sealed for good now, even without a stall; the last drain takes what got in before.
    w->ShutdownPhase.store(2, std::memory_order_release);
    drainAll(w);
}

/* ---- stopping, from the controlling thread ---- */

bool poolLive(const xnetbufpool *pool)
{
    // Non-zero lease bits mean buffers of the pool are still out.
    return pool && (pool->State.load(std::memory_order_acquire) & kPoolLeaseMask) != 0;
}

/* Keeps the first failure's error aside; later ones are dropped. */
void keepFirst(xerror **first)
{
    if (!*first)
        *first = tuzErrorSwap(nullptr);
    else
        tuzClearError();
}

/* Joins a stopping worker; a wake lost on the way is sent again. */
bool joinWorker(xnetworker *w)
{
    for (;;) {
        xwaitresult r = tuzThreadWaitFor(w->Thread, kJoinSlice);
        if (r == XWAIT_OK)
            return true;
        if (r != XWAIT_TIMEOUT)
            return false;
        // The loop has no overall limit: a worker whose task never returns holds the caller here.
        tuzNetWorkerWake(w);
    }
}

// Saturates instead of cutting off high bits, so a limit of 2^32 + 5 becomes UINT32_MAX and not 5.
uint32_t clamp32(size_t value) { return value > UINT32_MAX ? UINT32_MAX : (uint32_t)value; }

/* Sets a start-up word and wakes the engine's starting thread. */
void settle(std::atomic<uint32_t> *word, uint32_t value)
{
    // The release store pairs with the acquire load in awaitSettled, so the Thread or LaunchError
    // written before it is visible to the waiting thread.
    word->store(value, std::memory_order_release);
    word->notify_all();
}

/* Starts the threads of workers [first, end): the first worker's thread
 * starts the upper half of the rest, this thread the lower, so n workers
 * start after about log2(n) thread starts in a row. A worker whose thread
 * does not start takes the error; the workers it was to start are failed. */
void launchRange(xnetengine *e, uint32_t first, uint32_t end)
{
    // For [0, 8) the split is 5: worker 0 is to start 1 to 4 while this thread goes on at 5, where
    // worker 5 gets 6, and then starts 7 itself.
    while (first < end) {
        uint32_t split = first + 1 + (end - first) / 2;
        xnetworker *w = &e->Workers[first];
        // Must be set before the thread is created, as the new thread reads it at once to find its
        // share.
        w->LaunchEnd = split;
        w->Thread = tuzThreadCreate(tuzNetWorkerMain, w, e->Config.ThreadStack);
        if (w->Thread) {
            settle(&w->Launch, kNetLaunchStarted);
        } else {
            // Moved into the worker so that tuzNetWorkersLaunch, perhaps on another thread, can
            // collect it.
            w->LaunchError = tuzTakeError();
            settle(&w->Launch, kNetLaunchFailed);
            // Nobody else will start these workers, and a word left pending would block
            // awaitSettled forever.
            for (uint32_t i = first + 1; i < split; i++)
                settle(&e->Workers[i].Launch, kNetLaunchFailed);
        }
        first = split;
    }
}

static_assert(kNetLaunchPending == 0 && kNetBegunPending == 0, "a pending start-up word reads 0");

/* A start-up word once it is no longer pending. */
uint32_t awaitSettled(std::atomic<uint32_t> *word)
{
    uint32_t value;
    while ((value = word->load(std::memory_order_acquire)) == 0)
        word->wait(0, std::memory_order_acquire);
    return value;
}

}  // namespace

namespace tuz::net {

void commandRun(xnetworker *w, xnetcommand *command)
{
    // The node goes back to the cache before the command runs, so work queued by the procedure can
    // reuse it. Freeing wipes the record, hence the copy.
    xnetcommand c = *command;
    tuzNetWorkerFree(w, command, sizeof *command);
    switch (c.Kind) {
    case XNET_COMMAND_TASK:
    case XNET_COMMAND_NATIVE:
        c.Proc(w, c.Data);
        // Drop comes after the task has returned, so the task can use its data throughout.
        if (c.Policy)
            c.Policy->Drop(c.Data);
        tuz::net::bump(w->PostsExecuted);
        break;
    case XNET_COMMAND_SCHEDULE:
        // The submitter claimed only a slot under the limit; heap room is found here, on the
        // thread that owns the heap. If that fails, the procedure is still called, with the error
        // result.
        if (tuzNetWorkerTimerReserve(w, 1))
            tuzNetWorkerTimerInsert(w, c.Timer);
        else
            tuzNetWorkerTimerFinish(w, c.Timer, XNET_RESULT_ERROR);
        break;
    case XNET_COMMAND_CANCEL:
        // A timer that has already ended is not found, and the cancel quietly does nothing.
        if (xnettimer *t = tuzNetWorkerTimerFind(w, c.Id)) {
            tuzNetWorkerTimerRemove(w, (size_t)t->HeapIndex);
            tuzNetWorkerTimerFinish(w, t, XNET_RESULT_CANCELLED);
        }
        break;
    }
}

// Disposes of a command that no worker will run. A timer's procedure is still called, as closed,
// while an owned task is only dropped without running. A cancel has a null Policy from its zeroed
// node and needs nothing more.
void commandDiscard(xnetworker *w, xnetcommand *command)
{
    xnetcommand c = *command;
    tuzNetWorkerFree(w, command, sizeof *command);
    if (c.Kind == XNET_COMMAND_SCHEDULE) {
        tuzNetWorkerTimerFinish(w, c.Timer, XNET_RESULT_CLOSED);
    } else if (c.Policy) {
        TuzErrorAside aside;
        c.Policy->Drop(c.Data);
    }
}

}  // namespace tuz::net

extern "C" {

/* ---- node cache ---- */

ptr tuzNetWorkerNodeAlloc(xnetworker *worker, size_t size)
{
    if (!worker || size == 0) {
        tuzRaiseArgument();
        return nullptr;
    }
    int c = nodeClass(size);
    if (c < 0)
        return tuzCallocAt(1, size, TUZ_HERE);
    {
        TuzPlatformLockGuard guard(&worker->Lock);
        if (worker->CacheOpen && worker->NodeCacheBytes) {
            if (void *node = worker->NodeFree[c]) {
                // Cached nodes were wiped when freed, so only the link word has to be cleared to
                // return zeroed memory.
                worker->NodeFree[c] = *static_cast<void **>(node);
                *static_cast<void **>(node) = nullptr;
                worker->NodeCachedBytes.fetch_sub(classBytes(c), std::memory_order_relaxed);
                tuz::net::bump(worker->NodeCacheHits);
                return node;
            }
        }
    }
    worker->NodeCacheMisses.fetch_add(1, std::memory_order_relaxed);
    // Allocates the full class size, 128 bytes for a request of 100, because the node may later be
    // cached and handed out for any size of that class.
    return tuzCallocAt(1, classBytes(c), TUZ_HERE);
}

// size must be the one given at allocation: it selects the class, and the whole class size is
// wiped.
void tuzNetWorkerNodeFree(xnetworker *worker, ptr memory, size_t size)
{
    if (!memory)
        return;
    int c = worker && size ? nodeClass(size) : -1;
    if (c >= 0) {
        size_t bytes = classBytes(c);
        memset(memory, 0, bytes);
        TuzPlatformLockGuard guard(&worker->Lock);
        size_t cached = worker->NodeCachedBytes.load(std::memory_order_relaxed);
        // A node that would take the cache above NodeCacheBytes, or that arrives after cacheFlush,
        // is released instead.
        if (worker->CacheOpen && cached + bytes <= worker->NodeCacheBytes) {
            *static_cast<void **>(memory) = worker->NodeFree[c];
            worker->NodeFree[c] = memory;
            worker->NodeCachedBytes.store(cached + bytes, std::memory_order_relaxed);
            return;
        }
    }
    // Also the way out for sizes beyond the last class and for calls without a worker or size.
    tuzFree(memory);
}

ptr tuzNetWorkerAlloc(xnetworker *worker, size_t size) { return tuzNetWorkerNodeAlloc(worker, size); }

void tuzNetWorkerFree(xnetworker *worker, ptr memory, size_t size)
{
    tuzNetWorkerNodeFree(worker, memory, size);
}

void tuzNetWorkerNodeFreeRelease(xnetworker *worker, ptr memory, size_t size)
{
    tuzNetWorkerNodeFree(worker, memory, size);
}

/* ---- admission ---- */

bool tuzNetWorkerGateEnter(xnetworker *worker)
{
    TuzMutationScope scope;
    uint32_t g = worker->Gate.load(std::memory_order_relaxed);
    do {
        // The last increment allowed brings the word to 0x7FFFFFFF, so the count of submitters
        // never carries into the top bit.
        if (g >= 0x7FFFFFFFu)
            return false;
    } while (!worker->Gate.compare_exchange_weak(g, g + 1, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed));
    return true;
}

// Subtracting leaves the closed mark in place; tuzNetEngineStopWorkers waits until only that mark
// remains.
void tuzNetWorkerGateLeave(xnetworker *worker)
{
    TuzMutationScope scope;
    worker->Gate.fetch_sub(1, std::memory_order_seq_cst);
}

// A true result must be matched by tuzNetWorkerAdmitLeave on the same thread, since that call
// decides in the same way whether a gate was entered.
bool tuzNetWorkerAdmit(xnetworker *worker)
{
    xnetengine *e = worker->Engine;
    // The worker skips its own gate. Otherwise a task that stops the engine from inside an
    // admission would wait for itself.
    if (isCurrent(worker))
        return tuz::net::engineAccepts(e);
    if (e->State.load(std::memory_order_acquire) != XNET_ENGINE_RUNNING || !tuzNetWorkerGateEnter(worker))
        return false;
    // Asked again inside the gate, because the engine may have begun to stop between the first
    // test and the entry.
    if (tuz::net::engineAccepts(e))
        return true;
    tuzNetWorkerGateLeave(worker);
    return false;
}

void tuzNetWorkerAdmitLeave(xnetworker *worker)
{
    if (!isCurrent(worker))
        tuzNetWorkerGateLeave(worker);
}

/* ---- posts ---- */

void tuzNetWorkerWake(xnetworker *worker)
{
    if (tuzNetPortWake(worker->Port))
        return;
    for (int i = 1; i < kWakeAttempts; i++) {
        tuzClearError();
        tuzThreadYield();
        if (tuzNetPortWake(worker->Port))
            return;
    }
    tuzClearError();
    worker->WakeErrors.fetch_add(1, std::memory_order_relaxed);
    // Makes the worker shorten its next wait. Clearing WakeSent below lets the next submitter try
    // a wake of its own.
    worker->WakeFailed.store(1, std::memory_order_release);
    worker->WakeSent.store(0, std::memory_order_release);
}

// Raises no error of its own on refusal. The caller provides the node, which must stay in place
// until proc is called.
bool tuzNetWorkerPush(xnetworker *worker, xnetpostnode *node, xnettaskproc proc, ptr data)
{
    if (!worker || !node || !proc || !worker->Running.load(std::memory_order_acquire))
        return false;
    bool local = isCurrent(worker);
    if (!local && !tuzNetWorkerGateEnter(worker))
        return false;
    Push r = pushNode(worker, node, proc, data, local);
    if (!local)
        tuzNetWorkerGateLeave(worker);
    return r == Push::Done;
}

bool tuzNetPostInit(xnetpost *post)
{
    if (!postAddressValid(post)) {
        tuzRaiseArgument();
        return false;
    }
    auto *rec = reinterpret_cast<PostRecord *>(post);
    /* A queued record is linked into a worker's list: wiping it would cut
     * the list. */
    if (rec->Magic == kPostMagic && __atomic_load_n(&rec->Pending, __ATOMIC_ACQUIRE)) {
        tuzRaiseState();
        return false;
    }
    memset(post, 0, sizeof *post);
    rec->Magic = kPostMagic;
    return true;
}

bool tuzNetPostPending(const xnetpost *post)
{
    if (!postAddressValid(post)) {
        tuzRaiseArgument();
        return false;
    }
    auto *rec = reinterpret_cast<const PostRecord *>(post);
    if (rec->Magic != kPostMagic) {
        tuzRaiseState();
        return false;
    }
    // False means the task has been taken up, not that it has finished: postDispatch clears the
    // flag just before the call.
    return __atomic_load_n(&rec->Pending, __ATOMIC_ACQUIRE) != 0;
}

bool tuzNetPost(xnetworker *worker, xnetpost *post, xnettaskproc task, ptr data)
{
    constexpr cstr op = "post-worker";
    if (!worker || !postAddressValid(post) || !task) {
        tuzRaiseArgument();
        return false;
    }
    auto *rec = reinterpret_cast<PostRecord *>(post);
    // Counts the refusal and raises the error; without a message it is the plain state error.
    auto refuse = [worker](xerrkind kind, cstr message) {
        worker->PostsRejected.fetch_add(1, std::memory_order_relaxed);
        if (message)
            tuzNetRaise(kind, XNET_ERROR_ENGINE_POST, op, message);
        else
            tuzRaiseState();
        return false;
    };
    if (rec->Magic != kPostMagic)
        return refuse(XERR_STATE, nullptr);
    if (!worker->Running.load(std::memory_order_acquire))
        return refuse(XERR_CLOSED, "network worker is not running");
    bool local = isCurrent(worker);
    // The worker itself needs no admission, so its tasks can go on posting during shutdown until
    // the seal.
    if (!local && !tuzNetWorkerAdmit(worker))
        return refuse(XERR_CLOSED, "network worker is not accepting posts");
    uint32_t idle = 0;
    // Claims the record from 0 to 1. Of two threads posting the same record, one wins and the
    // other is refused without having changed it.
    if (!__atomic_compare_exchange_n(&rec->Pending, &idle, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        if (!local)
            tuzNetWorkerGateLeave(worker);
        return refuse(XERR_STATE, "embedded network Post is already pending");
    }
    // Written only after the claim, since before it the fields may belong to an earlier post still
    // in the queue.
    rec->UserProc = task;
    rec->UserData = data;
    Push r = pushNode(worker, &rec->Node, postDispatch, rec, local);
    // Counted inside the gate: once the node is visible its task may end
    // the engine, whose teardown waits only for posters still inside.
    (r == Push::Sealed ? worker->PostsRejected : worker->PostsAccepted).fetch_add(1, std::memory_order_relaxed);
    if (!local)
        tuzNetWorkerGateLeave(worker);
    // The node was never linked, so the claim can simply be undone and the record used again.
    if (r == Push::Sealed) {
        rec->UserProc = nullptr;
        rec->UserData = nullptr;
        __atomic_store_n(&rec->Pending, 0, __ATOMIC_RELEASE);
        tuzNetRaise(XERR_CLOSED, XNET_ERROR_ENGINE_POST, op, "network worker shutdown is sealed");
        return false;
    }
    return true;
}

/* ---- commands ---- */

bool tuzNetWorkerCommandPush(xnetworker *worker, xnetcommand *command, int32_t code, cstr op)
{
    // Raised before the push, so the worker's decrement cannot take the count below zero; a failed
    // push takes it back.
    worker->PendingCommands.fetch_add(1, std::memory_order_seq_cst);
    xqueueresult r = tuzMPSCQueueTryPush(&worker->Commands, command);
    if (r == XQUEUE_OK) {
        if (!isCurrent(worker))
            wakeIfWaiting(worker);
        return true;
    }
    worker->PendingCommands.fetch_sub(1, std::memory_order_relaxed);
    // The command is used up on failure as well, so callers must not touch it after this call. A
    // timer it carries stays with them.
    tuzNetWorkerFree(worker, command, sizeof *command);
    if (r == XQUEUE_FULL)
        tuzNetRaise(XERR_AGAIN, code, op, "network worker command queue is full");
    else if (r == XQUEUE_CLOSED)
        tuzNetRaise(XERR_CLOSED, code, op, "network worker command queue is closed");
    else
        tuzNetRaise(XERR_INTERNAL, code, op, "network worker command queue rejected the command");
    return false;
}

// The wrappers check engine and proc beforehand. On false, Drop has not been called, so the data
// still belongs to the caller.
bool tuzNetEnginePostCore(xnetengine *engine, uint32_t affinity, xnettaskproc proc, ptr data,
                          const xnettaskownershipv1 *policy, bool internal)
{
    constexpr cstr op = "post-engine";
    xnetworker *w = &engine->Workers[affinity % engine->WorkerCount];
    if (!tuzNetWorkerAdmit(w)) {
        w->PostsRejected.fetch_add(1, std::memory_order_relaxed);
        tuzNetRaise(XERR_CLOSED, XNET_ERROR_ENGINE_POST, op, "network engine is not running");
        return false;
    }
    bool ok = false;
    if (auto *c = static_cast<xnetcommand *>(tuzNetWorkerNodeAlloc(w, sizeof(xnetcommand)))) {
        // commandRun handles both kinds alike.
        c->Kind = internal ? XNET_COMMAND_NATIVE : XNET_COMMAND_TASK;
        c->Proc = proc;
        c->Data = data;
        c->Policy = policy;
        ok = tuzNetWorkerCommandPush(w, c, XNET_ERROR_ENGINE_POST, op);
    }
    // Counted before leaving the gate: the task may end the engine as soon
    // as the command is visible.
    (ok ? w->PostsAccepted : w->PostsRejected).fetch_add(1, std::memory_order_relaxed);
    tuzNetWorkerAdmitLeave(w);
    return ok;
}

bool tuzNetEnginePost(xnetengine *engine, uint32_t affinity, xnettaskproc task, ptr data)
{
    if (!engine || !task) {
        tuzRaiseArgument();
        return false;
    }
    return tuzNetEnginePostCore(engine, affinity, task, data, nullptr, false);
}

// After true, data is dropped once, either when the task has returned or when the command is
// discarded unrun.
bool tuzNetEnginePostOwnedV1(xnetengine *engine, uint32_t affinity, ptr data,
                             const xnettaskownershipv1 *policy)
{
    using P = xnettaskownershipv1;
    if (!engine || !data || !tuz::net::policyComplete(policy, &P::Task, &P::Drop)) {
        tuzRaiseArgument();
        return false;
    }
    return tuzNetEnginePostCore(engine, affinity, policy->Task, data, policy, false);
}

bool tuzNetEnginePostNative(xnetengine *engine, uint32_t affinity, xnettaskproc proc, ptr data)
{
    if (!engine || !proc) {
        tuzRaiseArgument();
        return false;
    }
    return tuzNetEnginePostCore(engine, affinity, proc, data, nullptr, true);
}

bool tuzNetEnginePostCall(xnetengine *engine, uint32_t index, xnettaskproc proc, ptr data)
{
    return tuzNetEnginePostNative(engine, index, proc, data);
}

/* ---- the worker thread ---- */

int32_t tuzNetWorkerMain(ptr data)
{
    auto *w = static_cast<xnetworker *>(data);
    w->ThreadId.store(tuzThreadCurrentId(), std::memory_order_release);
    // Done before its own port is claimed, so the workers in its share have their launch settled
    // even if this one then gives up.
    launchRange(w->Engine, w->Index + 1, w->LaunchEnd);
    // The controlling thread released the port at the end of tuzNetWorkerPrepare so that this
    // thread could claim it.
    if (!tuzNetPortClaim(w->Port)) {
        tuzClearError();
        settle(&w->Begun, kNetBegunExited);
        return 1;
    }
    // Set before Begun, so a starter that has seen the worker running does not get its posts
    // refused for a missing Running flag.
    w->Running.store(1, std::memory_order_release);
    settle(&w->Begun, kNetBegunRunning);
    while (!w->StopRequested.load(std::memory_order_acquire))
        turn(w);
    shutdown(w);
    // Cleared only after the shutdown, because the tasks drained there may still post and
    // tuzNetPost checks this flag.
    w->Running.store(0, std::memory_order_release);
    // Hands the port over to the stopping thread, which claims it before the cleanup.
    bool released = tuzNetPortRelease(w->Port);
    if (!released)
        tuzClearError();
    const xnetengine *e = w->Engine;
    if (e->ExitPolicy)
        e->ExitPolicy->Exit(e->ExitData);
    return released ? 0 : 1;
}

bool tuzNetWorkerPrepare(xnetworker *w)
{
    xnetengine *e = w->Engine;
    const xnetengineconfig &c = e->Config;
    // A thread stays here after a failed join and may still be using the fields reset below.
    if (w->Thread) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_ENGINE_START, "start-worker", "network worker still owns a previous thread");
        return false;
    }
    w->StopRequested.store(0);
    w->Waiting.store(0);
    w->WakeSent.store(0);
    w->WakeFailed.store(0);
    w->PortExposed.store(0);
    w->Running.store(0);
    w->ShutdownPhase.store(0);
    w->Stalled.store(0);
    w->PendingCommands.store(0);
    w->PendingPosts.store(0);
    w->Inbound.store(nullptr);
    w->Local = nullptr;
    w->ThreadId.store(0);
    w->Launch.store(kNetLaunchPending);
    w->Begun.store(kNetBegunPending);
    w->LaunchEnd = w->Index + 1;
    w->LaunchError = nullptr;
    {
        TuzPlatformLockGuard guard(&w->Lock);
        w->NodeCacheBytes = c.NodeCacheBytes;
        w->CacheOpen = true;
    }
    // A pool that could not be destroyed at the last cleanup is still here and is used again.
    if (!w->Pool) {
        xnetbufpool *pool = tuzNetBufPoolCreate(&e->BufferConfig);
        if (!pool)
            return false;
        if (!tuz::net::bufPoolBindEngine(pool, e, tuz::net::poolEngineOwner())) {
            // The pool is not yet stored in the worker, so tuzNetWorkerCleanup would not find it.
            tuzNetBufPoolDestroy(pool);
            return false;
        }
        w->Pool = pool;
    }
    if (!tuzMPSCQueueInit(&w->Commands, c.CommandCapacity))
        return false;
    // Tells cleanup that there is a queue to drain and take down. The later steps likewise leave a
    // pointer to test, so a preparation that stops halfway can be cleaned up.
    w->QueueReady = true;
    if (!tuzNetWorkerTimersInit(w))
        return false;
    w->Events = static_cast<xnetportevent *>(tuzCallocAt(c.EventBatch, sizeof(xnetportevent), TUZ_HERE));
    if (!w->Events)
        return false;
    xnetportconfig pc = {c.Backend,
                         0,
                         clamp32(c.PortPostLimit),
                         clamp32(c.PortWatchLimit),
                         clamp32(c.PortOperationLimit),
                         clamp32(c.PortOperationCache)};
    w->Port = tuzNetPortCreate(&pc);
    // The worker thread has to claim the port itself, so this thread must let go of it first.
    return w->Port && tuzNetPortRelease(w->Port);
}

bool tuzNetWorkersLaunch(xnetengine *engine, uint32_t count)
{
    launchRange(engine, 0, count);
    /* Every worker's launch settles (its thread or its failure) before any is
     * judged: a failure path must not stop workers whose starters still run. */
    for (uint32_t i = 0; i < count; i++)
        awaitSettled(&engine->Workers[i].Launch);
    xerror *first = nullptr;
    for (uint32_t i = 0; i < count; i++) {
        xnetworker *w = &engine->Workers[i];
        // Every stored error is taken out of its worker; the first is kept for the caller and the
        // others are freed.
        if (w->LaunchError) {
            if (!first)
                first = w->LaunchError;
            else
                tuzErrorFree(w->LaunchError);
            w->LaunchError = nullptr;
        }
    }
    bool ok = !first;
    for (uint32_t i = 0; ok && i < count; i++) {
        xnetworker *w = &engine->Workers[i];
        if (w->Launch.load(std::memory_order_acquire) != kNetLaunchStarted) {
            ok = false;
            break;
        }
        // A started thread may still fail to claim its port, so its second word is awaited as
        // well. Such a worker is joined and cleared here, while the others are left running.
        if (awaitSettled(&w->Begun) == kNetBegunExited) {
            tuzThreadWait(w->Thread);
            tuzThreadRelease(w->Thread);
            w->Thread = nullptr;
            w->ThreadId.store(0);
            tuzNetRaise(XERR_INTERNAL, XNET_ERROR_ENGINE_START, "start-worker",
                        "network worker exited during startup");
            return false;
        }
    }
    if (first)
        tuzSetErrorTake(first);
    else if (!ok)
        tuzNetRaise(XERR_INTERNAL, XNET_ERROR_ENGINE_START, "start-worker", "network worker start failed");
    return ok;
}

// Returns 1 when done, -1 on failure and 0, only without wait, when something is still in
// progress. It can be called again after 0, since closing the gates and requesting the stop may be
// repeated.
int tuzNetEngineStopWorkers(xnetengine *engine, uint32_t count, bool wait, bool finalize)
{
    xnetworker *workers = engine->Workers;
    for (uint32_t i = 0; i < count; i++) {
        TuzMutationScope scope;
        workers[i].Gate.fetch_or(kNetGateClosed, std::memory_order_seq_cst);
    }
    /* No foreign submitter may be between its admission and its push. */
    for (uint32_t i = 0; i < count; i++) {
        // Equal to the closed mark alone means that no submitter is inside any more.
        while (workers[i].Gate.load(std::memory_order_acquire) != kNetGateClosed) {
            if (!wait)
                return 0;
            tuzThreadYield();
        }
    }
    for (uint32_t i = 0; i < count; i++) {
        xnetworker *w = &workers[i];
        if (!w->Thread)
            continue;
        // The request is stored before the wake, so the woken worker sees it when it tests its
        // loop condition.
        w->StopRequested.store(1, std::memory_order_release);
        if (w->QueueReady)
            tuzMPSCQueueClose(&w->Commands);
        tuzNetWorkerWake(w);
    }
    if (!wait) {
        // One of the engine's own workers is asking, so that worker cannot have ended yet.
        if (tuzNetEngineCurrent(engine))
            return 0;
        for (uint32_t i = 0; i < count; i++) {
            if (!workers[i].Thread)
                continue;
            // A time-out of 0 only asks whether the thread has ended.
            xwaitresult r = tuzThreadWaitFor(workers[i].Thread, 0);
            if (r == XWAIT_TIMEOUT)
                return 0;
            if (r != XWAIT_OK)
                return -1;
        }
        // With buffers still on lease the stop is not complete yet, so the caller is told to come
        // back.
        for (uint32_t i = 0; i < count; i++)
            if (poolLive(workers[i].Pool))
                return 0;
    }
    // Without finalize, threads and resources are kept and only a recorded stall is reported.
    if (!finalize) {
        for (uint32_t i = 0; i < count; i++) {
            if (workers[i].Stalled.load()) {
                tuzNetRaise(XERR_STATE, XNET_ERROR_ENGINE_STOP, "prepare-engine",
                            "network worker shutdown tasks did not converge");
                return -1;
            }
        }
        return 1;
    }
    xerror *first = nullptr;
    bool failed = false;
    for (uint32_t i = 0; i < count; i++) {
        xnetworker *w = &workers[i];
        if (w->Thread) {
            if (!joinWorker(w)) {
                failed = true;
                keepFirst(&first);
                // The thread may still be running, so its port, queue and timers must be left
                // alone.
                continue;
            }
            bool stalled = w->Stalled.load() != 0;
            tuzThreadRelease(w->Thread);
            w->Thread = nullptr;
            w->ThreadId.store(0);
            // A stall makes the stop fail, but the thread has ended, so its resources are still
            // cleaned up below.
            if (stalled) {
                failed = true;
                tuzNetRaise(XERR_STATE, XNET_ERROR_ENGINE_STOP, "stop-worker",
                            "network worker shutdown tasks did not converge");
                keepFirst(&first);
            }
        }
        if (w->Port && !tuzNetPortClaim(w->Port)) {
            failed = true;
            keepFirst(&first);
            continue;
        }
        if (!tuzNetWorkerCleanup(w)) {
            failed = true;
            keepFirst(&first);
        }
    }
    if (!failed)
        return 1;
    // Puts the first failure back as the current error and frees the one it replaces.
    if (first)
        tuzErrorFree(tuzErrorSwap(first));
    else
        tuzNetRaise(XERR_INTERNAL, XNET_ERROR_ENGINE_STOP, "stop-engine", "network worker shutdown failed");
    return -1;
}

// Needs the worker thread to be gone. Queue and timers go before the cache, because discarding
// them returns nodes to it. Each part is tested first, so a partly prepared worker can be cleaned
// up too.
bool tuzNetWorkerCleanup(xnetworker *w)
{
    xerror *kept = nullptr;
    bool ok = true;
    if (w->Port) {
        if (!tuzNetPortDestroy(w->Port)) {
            ok = false;
            keepFirst(&kept);
        }
        w->Port = nullptr;
    }
    if (w->QueueReady) {
        tuzMPSCQueueClose(&w->Commands);
        ptr item;
        // Closing keeps new commands out, but those already queued can still be popped and have to
        // be settled.
        while (tuzMPSCQueueTryPop(&w->Commands, &item) == XQUEUE_OK) {
            w->PendingCommands.fetch_sub(1, std::memory_order_relaxed);
            tuz::net::commandDiscard(w, static_cast<xnetcommand *>(item));
        }
        tuzMPSCQueueUnit(&w->Commands);
        w->QueueReady = false;
    }
    if (w->Heap) {
        // Comes after the queue, whose discarded commands may run timer procedures.
        tuzNetWorkerCloseTimers(w);
        tuzNetWorkerTimersFree(w);
    }
    tuzFree(w->Events);
    w->Events = nullptr;
    cacheFlush(w);
    if (w->Pool) {
        if (tuzNetBufPoolDestroy(w->Pool)) {
            // A pool that cannot be destroyed stays attached, so a later cleanup can try again.
            w->Pool = nullptr;
        } else {
            ok = false;
            keepFirst(&kept);
        }
    }
    w->ActiveTimers.store(0);
    w->PendingCommands.store(0);
    if (ok)
        return true;
    if (kept)
        tuzErrorFree(tuzErrorSwap(kept));
    else
        tuzNetRaise(XERR_INTERNAL, XNET_ERROR_ENGINE_STOP, "stop-worker", "network worker cleanup failed");
    return false;
}

}  // extern "C"
