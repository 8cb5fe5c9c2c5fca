/* Internal half of the coroutine module: the coroutine record shared by the
 * core, the scheduler and the events, the steps the scheduler drives, and
 * the park tickets through which futures, channels and events suspend a
 * scheduled coroutine and wake it from any thread. */
#ifndef TUZ_COROUTINE_INTERNAL_H
#define TUZ_COROUTINE_INTERNAL_H

#include <tuz/coroutine.h>
#include <tuz/temp.h>

#include <atomic>
#include <cfenv>

#include "platform/fiber.h"
#include "platform/slots.h"

/* One park of one coroutine; a signal for an earlier park is ignored. */
typedef struct xcopark {
    xcoro *Coroutine;
    uint32_t Serial;
} xcopark;

namespace tuz::co {

/* Per-thread runtime: created on the thread's first resume, freed by
 * tuzCoThreadDetach. */
struct Runtime {
    xcoro *Current;
    uint64_t ThreadId;
    size_t Hosted; /* started, unfinished coroutines bound here */
    tuzplatformfiber ThreadFiber;
};

enum WaitKind : uint8_t { kWaitNone = 0, kWaitPark = 1, kWaitJoin = 2 };

/* Head and tail of an intrusive list of coroutines. */
struct CoList {
    xcoro *Head;
    xcoro *Tail;
};

}  // namespace tuz::co

struct xcoro {
    std::atomic<int32_t> State;
    std::atomic<int32_t> Term;
    uint64_t Owner;
    xcoroproc Proc;
    ptr Data;
    ptr Result;
    xcorofinalproc Finalize;
    ptr FinalizeData;
    xcancel *Cancel;
    xcocleanup *Cleanup;
    bool Started;
    bool InCleanup;
    bool InFinalizer;
    bool Finalized;
    bool CancelConfirmed;
    xerror *Error; /* its error at the end, for tuzCoError */
    xerror **Frame; /* error frame it had installed when it last suspended; usually none */
    xtemparena Arena;
    tuz::co::Runtime *Runtime;
    tuzplatformfiber Fiber;
    std::fenv_t FloatEnv;
    tuzflstable Slots;

    /* Scheduler fields: the lists and the heap are the owner thread's; the
     * atomics are written under the scheduler mutex and read outside it on
     * the owner thread's fast paths. */
    xcosched *Sched;
    xcoro *AllPrev, *AllNext;
    xcoro *DonePrev, *DoneNext;
    xcoro *ReadyPrev, *ReadyNext;
    xcoro *WakePrev, *WakeNext;
    xcoro *JoinTarget;
    xcoro *JoinPrev, *JoinNext;
    tuz::co::CoList Joiners;
    xcancelwatch *Watch;
    double Deadline;
    ptrdiff_t HeapIndex;
    std::atomic<bool> WakePending;
    std::atomic<bool> InWakeQueue;
    uint32_t ParkCounter;
    std::atomic<uint32_t> ParkSerial;
    std::atomic<uint32_t> SignalledSerial;
    xwaitresult WaitResult;
    uint8_t WaitKind;
    bool Detached;
    bool InAll;
    bool InDone;
    bool InReady;
};

namespace tuz::co {

/* The coroutine running on this thread, NULL on a plain stack. */
xcoro *current();
/* A new READY coroutine (the checks and undo of tuzCoCreate). */
xcoro *create(xcoroproc proc, ptr data, const xcoroargs *args);
/* Runs `co` (owner thread, READY or SUSPENDED) until it suspends or ends. */
bool resume(xcoro *co);
/* Suspends the running coroutine `co` without looking at its token. Inline
 * so that no extra frame has to return after the switch back. */
inline void suspend(xcoro *co)
{
    /* Running and suspended are snapshots for other threads: release is
     * enough, and a locked instruction on every switch costs about as much
     * as the switch. DONE is published sequentially consistent. */
    co->State.store(XCORO_SUSPENDED, std::memory_order_release);
    tuzPlatformFiberSwitch(&co->Fiber, &co->Runtime->ThreadFiber);
}
/* Ends a never-started coroutine as CANCELLED (finaliser included). */
void finishUnstarted(xcoro *co);
/* Frees the coroutine's fiber, token, error, arena and slots. */
void release(xcoro *co);
/* Takes a scheduled coroutine off its scheduler before tuzCoDestroy frees it. */
void schedForget(xcoro *co);

}  // namespace tuz::co

TUZ_BEGIN_DECLS

bool tuzCoParkBegin(xcoro *co, xcopark *out);
xwaitresult tuzCoParkWait(const xcopark *park, double deadline);
void tuzCoParkSignal(const xcopark *park);
void tuzCoParkEnd(xcopark *park);
bool tuzCoSchedPostNode(xcosched *sched, xcoschedpostproc proc, ptr data, xcocleanupproc destroy);
/* Whether the calling thread owns the scheduler (never raises). */
bool tuzCoSchedOwnedHere(const xcosched *sched);
xcoro *tuzCoSchedSpawnCore(xcosched *sched, xcoroproc proc, ptr data, const xcoroargs *args, bool detached);
xwaitresult tuzCoSchedLoop(xcosched *sched, double deadline);
void tuzCoWakeCore(xcoro *co);

TUZ_END_DECLS

#endif
