/* Coroutines: records, resume and yield, the finish sequence (cleanups, term,
 * finaliser), the cleanup stack and the per-thread runtime. A resume installs
 * the coroutine's fiber slot table (its current error, heap cache and scratch
 * arena context), steps an installed error frame aside, and switches stacks;
 * the switch back restores the thread's own. The scheduler drives the same
 * resume. */
#include <tuz/memory.h>

#include "concurrency/coroutine_internal.h"
#include "concurrency/thread_internal.h"
#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/spin_internal.h"
#include "memory/temp_internal.h"
#include "platform/sched.h"
#include "platform/syserr.h"

namespace {

using tuz::co::Runtime;

constexpr cstr kDomain = "tuz.coroutine";

tuzslotrecord gRuntimeSlot;
volatile uint32_t gRuntimeSetup = TUZ_SETUP_NONE;

/* The registry slot holds the thread's runtime; this copy spares every
 * resume and yield the slot lookup. */
thread_local Runtime *tRuntime;

void detachHook() { (void)tuzCoThreadDetach(); }

/* The slot lives in the thread's own fiber table (a runtime is only made or
 * dropped with no coroutine running), so its destructor also gives back the
 * runtime of a thread that ends without tuzCoThreadDetach, unless coroutines
 * are still bound to it. Order 0: before the heap cache goes. */
void runtimeAtExit(ptr value)
{
    auto *rt = static_cast<Runtime *>(value);
    if (rt->Current || rt->Hosted)
        return;
    if (tRuntime == rt)
        tRuntime = nullptr;
    tuzFree(rt);
}

bool runtimeSlotReady()
{
    return tuzSetupOnce(&gRuntimeSetup, [] {
               if (tuzThreadSlotAlloc(&gRuntimeSlot, runtimeAtExit, 0, true) < 0)
                   return false;
               tuzThreadSetCoDetachHook(detachHook);
               return true;
           }) == TUZ_SETUP_READY;
}

inline Runtime *runtimeFind() { return tRuntime; }

inline xcoro *running()
{
    Runtime *rt = runtimeFind();
    return rt ? rt->Current : nullptr;
}

Runtime *runtimeGet()
{
    if (Runtime *rt = runtimeFind())
        return rt;
    if (!runtimeSlotReady()) {
        tuzRaiseSystem(kDomain, 1, "runtime", tuzPlatformGetLastError(), "coroutine runtime TLS allocation failed");
        return nullptr;
    }
    auto *rt = static_cast<Runtime *>(tuzCallocAt(1, sizeof(Runtime), TUZ_HERE));
    if (!rt)
        return nullptr;
    rt->ThreadId = tuzPlatformThreadId();
    tuzPlatformFiberThreadInit(&rt->ThreadFiber);
    if (!tuzThreadSlotSet(&gRuntimeSlot, rt)) {
        uint32_t code = tuzPlatformGetLastError();
        tuzFree(rt);
        tuzRaiseSystem(kDomain, 1, "runtime", code, "coroutine runtime TLS update failed");
        return nullptr;
    }
    tRuntime = rt;
    return rt;
}

/* The running coroutine when it may use its cleanup stack; STATE otherwise. */
xcoro *activeCoroutine()
{
    xcoro *co = running();
    if (!co || co->InCleanup || co->InFinalizer) {
        tuzRaiseState();
        return nullptr;
    }
    return co;
}

void pushCleanup(xcoro *co, xcocleanup *node, xcocleanupproc proc, ptr data, bool managed)
{
    *node = {co->Cleanup, co, proc, data, true, managed};
    co->Cleanup = node;
}

void runCleanup(xcoro *co, xcocleanup *node)
{
    xcocleanupproc proc = node->Proc;
    ptr data = node->Data;
    node->Previous = nullptr;
    node->Active = false;
    if (node->Managed)
        tuzFree(node);
    bool outer = co->InCleanup;
    co->InCleanup = true;
    proc(data);
    co->InCleanup = outer;
}

/* Ends the coroutine: cleanups, term, finaliser, DONE. `ran` is false for a
 * coroutine finished on the thread's stack before it ever started. */
void finish(xcoro *co, xcoroterm term, bool ran)
{
    while (xcocleanup *node = co->Cleanup) {
        co->Cleanup = node->Previous;
        runCleanup(co, node);
    }
    if (ran)
        co->Error = tuzTakeError(); /* the coroutine's own error, kept for tuzCoError */
    if (term == XCORO_TERM_RETURNED) {
        if (co->CancelConfirmed)
            term = XCORO_TERM_CANCELLED;
        else if (co->Error)
            term = XCORO_TERM_ERROR;
    }
    xcorofinalproc finalize = co->Finalize;
    co->Finalize = nullptr;
    co->Finalized = true;
    if (finalize) {
        co->InFinalizer = true;
        xerror *fresh = nullptr;
        xerror **saved = tuzErrorFrameSwap(&fresh);
        finalize(term, term == XCORO_TERM_RETURNED ? co->Result : nullptr,
                 term == XCORO_TERM_ERROR ? co->Error : nullptr, co->FinalizeData);
        tuzErrorFrameSwap(saved);
        tuzErrorFree(fresh);
        co->InFinalizer = false;
    }
    if (co->Started && co->Runtime)
        co->Runtime->Hosted--;
    co->Term.store(term);
    co->State.store(XCORO_DONE);
}

/* First code on the coroutine's stack. */
void fiberEntry(void *arg)
{
    auto *co = static_cast<xcoro *>(arg);
    xcoroterm term = XCORO_TERM_ERROR;
    tuzTempSwapCurrent(&co->Arena);
    if (tuzTempCurrent() == &co->Arena) {
        if (std::fesetenv(&co->FloatEnv) == 0) {
            co->Result = co->Proc(co->Data);
            term = XCORO_TERM_RETURNED;
        } else {
            tuzRaiseState();
        }
    }
    finish(co, term, true);
    tuzPlatformFiberExit(&co->Fiber, &co->Runtime->ThreadFiber);
}

bool onOwnerThread(const xcoro *co)
{
    Runtime *rt = runtimeFind();
    return co->Owner == (rt ? rt->ThreadId : tuzPlatformThreadId());
}

/* Inline into both callers so that only the caller's own frame returns
 * after the switch back. */
inline bool resumeHere(xcoro *co)
{
    Runtime *rt = runtimeGet();
    if (!rt)
        return false;
    if (rt->Current) {
        tuzRaiseState(); /* nested resume */
        return false;
    }
    if (!co->Started) {
        if (tuzCancelRequested(co->Cancel)) {
            finish(co, XCORO_TERM_CANCELLED, false);
            return true;
        }
        if (co->Runtime && co->Runtime != rt) {
            tuzRaiseState();
            return false;
        }
        co->Started = true;
        co->Runtime = rt;
        rt->Hosted++;
    } else if (co->Runtime != rt) {
        tuzRaiseState();
        return false;
    }
    rt->Current = co;
    co->State.store(XCORO_RUNNING, std::memory_order_release);
    /* The coroutine's table carries its own error cell; an error frame is
     * swapped only when the thread or the coroutine has one installed. */
    xerror **outer = tuzErrorFrameGet();
    if (outer || co->Frame)
        tuzErrorFrameSwap(co->Frame);
    tuzflstable *slots = tuzPlatformFlsSwap(&co->Slots);
    tuzPlatformFiberSwitch(&rt->ThreadFiber, &co->Fiber);
    tuzPlatformFlsSwap(slots);
    xerror **inner = tuzErrorFrameGet();
    if (inner != outer) {
        co->Frame = inner;
        tuzErrorFrameSwap(outer);
    }
    rt->Current = nullptr;
    return true;
}

}  // namespace

namespace tuz::co {

xcoro *current() { return running(); }

xcoro *create(xcoroproc proc, ptr data, const xcoroargs *args)
{
    if (!proc) {
        tuzRaiseArgument();
        return nullptr;
    }
    size_t stack = args && args->StackSize ? args->StackSize : TUZ_CORO_STACK_DEFAULT;
    if (stack < TUZ_CORO_STACK_MIN || stack > TUZ_CORO_STACK_MAX) {
        tuzRaiseRange();
        return nullptr;
    }
    auto *co = static_cast<xcoro *>(tuzCallocAt(1, sizeof(xcoro), TUZ_HERE));
    if (!co)
        return nullptr;
    co->Owner = tuzPlatformThreadId();
    co->Proc = proc;
    co->Data = data;
    co->HeapIndex = -1;
    co->Deadline = __tuzWaitInfinity();
    if (args) {
        co->Finalize = args->Finalize;
        co->FinalizeData = args->FinalizeData;
    }
    co->Cancel = tuzCancelChild(args ? args->Cancel : nullptr);
    if (!co->Cancel) {
        tuzFree(co);
        return nullptr;
    }
    tuzTempInit(&co->Arena, nullptr);
    if (std::fegetenv(&co->FloatEnv) != 0) {
        tuzCancelDestroy(co->Cancel);
        tuzFree(co);
        tuzRaiseState();
        return nullptr;
    }
    if (tuzsyserr err = tuzPlatformFiberCreate(&co->Fiber, stack, fiberEntry, co); err.Code) {
        tuzCancelDestroy(co->Cancel);
        tuzFree(co);
        tuzRaiseSystemData(kDomain, 1, "create", err.Code, "coroutine fiber creation failed", err.Data);
        return nullptr;
    }
    tuzPlatformFlsTableInit(&co->Slots);
    return co;
}

bool resume(xcoro *co) { return resumeHere(co); }

void finishUnstarted(xcoro *co) { finish(co, XCORO_TERM_CANCELLED, false); }

void release(xcoro *co)
{
    tuzPlatformFlsTableUnit(&co->Slots);
    tuzTempUnit(&co->Arena);
    tuzErrorFree(co->Error);
    tuzCancelDestroy(co->Cancel);
    tuzPlatformFiberDestroy(&co->Fiber);
    tuzFree(co);
}

}  // namespace tuz::co

extern "C" {

xcoro *tuzCoCreate(xcoroproc proc, ptr data, const xcoroargs *args) { return tuz::co::create(proc, data, args); }

bool tuzCoDestroy(xcoro *co)
{
    if (!co)
        return true;
    int32_t state = co->State.load();
    if (!onOwnerThread(co) || (state != XCORO_READY && state != XCORO_DONE)) {
        tuzRaiseState();
        return false;
    }
    if (co->Sched)
        tuz::co::schedForget(co);
    tuz::co::release(co);
    return true;
}

bool tuzCoResume(xcoro *co)
{
    if (!co) {
        tuzRaiseArgument();
        return false;
    }
    int32_t state = co->State.load();
    /* A scheduled coroutine runs only when its scheduler picks it. */
    if (!onOwnerThread(co) || co->Sched || (state != XCORO_READY && state != XCORO_SUSPENDED)) {
        tuzRaiseState();
        return false;
    }
    return resumeHere(co);
}

xwaitresult tuzCoYield(void)
{
    xcoro *co = activeCoroutine();
    if (!co)
        return XWAIT_ERROR;
    tuz::co::suspend(co);
    return tuzCancelRequested(co->Cancel) ? XWAIT_CANCELLED : XWAIT_OK;
}

xcoro *tuzCoCurrent(void) { return tuz::co::current(); }

xcorostate tuzCoState(const xcoro *co)
{
    if (!co) {
        tuzRaiseArgument();
        return XCORO_DONE;
    }
    return static_cast<xcorostate>(co->State.load());
}

xcoroterm tuzCoTerm(const xcoro *co)
{
    if (!co) {
        tuzRaiseArgument();
        return XCORO_TERM_NONE;
    }
    return static_cast<xcoroterm>(co->Term.load());
}

ptr tuzCoResult(const xcoro *co)
{
    if (!co) {
        tuzRaiseArgument();
        return nullptr;
    }
    return co->Term.load() == XCORO_TERM_RETURNED ? co->Result : nullptr;
}

const xerror *tuzCoError(const xcoro *co)
{
    if (!co) {
        tuzRaiseArgument();
        return nullptr;
    }
    return co->Term.load() == XCORO_TERM_ERROR ? co->Error : nullptr;
}

bool tuzCoCancel(xcoro *co)
{
    if (!co) {
        tuzRaiseArgument();
        return false;
    }
    /* A scheduled coroutine is woken by the watch its scheduler keeps on the
     * token; `co` is not touched after the request, whose watches may
     * legitimately destroy it. */
    tuzCancelRequest(co->Cancel);
    return true;
}

xcancel *tuzCoCancelToken(const xcoro *co)
{
    if (!co) {
        tuzRaiseArgument();
        return nullptr;
    }
    return tuzCancelRef(co->Cancel);
}

bool tuzCoStopping(void)
{
    xcoro *co = tuz::co::current();
    return co && tuzCancelRequested(co->Cancel);
}

bool tuzCoConfirmCancel(void)
{
    xcoro *co = activeCoroutine();
    if (!co)
        return false;
    if (!tuzCancelRequested(co->Cancel)) {
        tuzRaiseState();
        return false;
    }
    co->CancelConfirmed = true;
    return true;
}

bool tuzCoCleanupPush(xcocleanup *node, xcocleanupproc proc, ptr data)
{
    if (!node || !proc) {
        tuzRaiseArgument();
        return false;
    }
    xcoro *co = activeCoroutine();
    if (!co)
        return false;
    if (node->Active) {
        tuzRaiseState();
        return false;
    }
    pushCleanup(co, node, proc, data, false);
    return true;
}

xcocleanup *tuzCoDefer(xcocleanupproc proc, ptr data)
{
    if (!proc) {
        tuzRaiseArgument();
        return nullptr;
    }
    xcoro *co = activeCoroutine();
    if (!co)
        return nullptr;
    auto *node = static_cast<xcocleanup *>(tuzCallocAt(1, sizeof(xcocleanup), TUZ_HERE));
    if (!node)
        return nullptr;
    pushCleanup(co, node, proc, data, true);
    return node;
}

bool tuzCoCleanupPop(xcocleanup *node, bool run)
{
    if (!node) {
        tuzRaiseArgument();
        return false;
    }
    xcoro *co = activeCoroutine();
    if (!co)
        return false;
    if (node != co->Cleanup || node->Owner != co || !node->Active) {
        tuzRaiseState();
        return false;
    }
    co->Cleanup = node->Previous;
    if (run) {
        runCleanup(co, node);
    } else {
        node->Previous = nullptr;
        node->Active = false;
        if (node->Managed)
            tuzFree(node);
    }
    return true;
}

cstr tuzCoBackend(void) { return "fiber-fcontext"; }

bool tuzCoThreadDetach(void)
{
    Runtime *rt = runtimeFind();
    if (!rt)
        return true;
    if (rt->Current || rt->Hosted) {
        tuzRaiseState();
        return false;
    }
    if (!tuzThreadSlotSet(&gRuntimeSlot, nullptr)) {
        tuzRaiseSystem(kDomain, 1, "detach", tuzPlatformGetLastError(), "coroutine runtime TLS clear failed");
        return false;
    }
    tRuntime = nullptr;
    tuzFree(rt);
    return true;
}

}  // extern "C"
