/* The engine in the ownership graph: the quiescence test, the walk over the
 * exit context, runtime slots, worker pools, queued commands and timers that
 * Count and Trace share with the adapter selectors (each with its own lists
 * of admitted policies), and the adapter with its preparation step. A worker
 * blocked in its port wait publishes that inside a mutation scope and leaves
 * it inside another, so under a freeze its queue and heap hold still. */
#include <tuz/error.h>
#include <tuz/thread.h>

#include <cstdlib>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/ownership_adapter.h"
#include "net/engine_internal.h"

using tuz::net::EngineLock;
using tuz::net::policyComplete;

namespace {

// Decides whether an engine can stand as a node of an ownership graph at this instant, reports
// what it refers to, and takes it apart in steps. One walk serves counting, tracing and selecting,
// which differ only in visitor and admission. The token stored in ClaimPlan ties the later steps
// together: claim, prepare until the engine is quiet, clear, then finish until the workers are
// retired, with restore as the way back before clear. Flags change under the engine's lock, but
// workers are stopped outside it while Preparing or Transitioning marks the engine busy.
[[noreturn]] void brokenContract() { abort(); }

/* The admitted policies; Any admits every complete policy (the engine's own
 * Count and Trace). */
struct Admission {
    bool Any;
    const xnettaskownershipv1 *const *Tasks;
    size_t TaskCount;
    const xnettimerownershipv1 *const *Timers;
    size_t TimerCount;
    const xnetengineworkerexitownershipv1 *const *Exits;
    size_t ExitCount;
    const xnetruntimeownershipv1 *const *Runtimes;
    size_t RuntimeCount;
};

constexpr Admission kAny = {true, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};

// Policies match by address, so an equal copy of an admitted policy is refused. Unless Any is set,
// a null or empty list admits nothing.
template <class P>
bool listed(const Admission &a, const P *policy, const P *const *list, size_t count)
{
    if (a.Any)
        return true;
    for (size_t i = 0; i < count; i++)
        if (list && list[i] == policy)
            return true;
    return false;
}

// An adopted timer has no policy of its own, so the runtime policy must name its procedure among
// the timers it owns.
bool procListed(const xnetruntimeownershipv1 *p, xnettimerproc proc)
{
    for (size_t i = 0; i < p->OwnedTimerCount; i++)
        if (p->OwnedTimers[i] == proc)
            return true;
    return false;
}

class Walk {
public:
    Walk(tuzownershipvisitor visitor, ptr context, const Admission &admission)
        : visitor_(visitor), context_(context), a_(admission)
    {
    }

    bool see(const void *data, const tuzownershipops *ops) const
    {
        // Without a visitor each reference counts as accepted, which turns the same walk into a
        // pure check for count and select.
        return !visitor_ || visitor_(tuzownershipref{data, ops}, context_);
    }

    bool timer(const xnettimer *t) const
    {
        using P = xnettimerownershipv1;
        // A timer's own policy decides alone: if it fails a check, Adopted is not tried. A timer
        // with neither is refused, because nothing describes how to report its Data.
        if (const P *p = t->Policy)
            return policyComplete(p, &P::Proc, &P::Drop) && listed(a_, p, a_.Timers, a_.TimerCount) &&
                   t->Proc == p->Proc && see(t->Data, p->Ops);
        if (const xnetruntimeownershipv1 *r = t->Adopted)
            return listed(a_, r, a_.Runtimes, a_.RuntimeCount) && procListed(r, t->Proc) &&
                   see(t->Data, r->Ops);
        return false;
    }

    // False refuses the whole engine. A cancel holds no reference and only needs a nonzero Id;
    // native commands and unknown kinds land in the default and are refused.
    bool command(const xnetcommand *c, size_t *carried) const
    {
        using P = xnettaskownershipv1;
        switch (c->Kind) {
        case XNET_COMMAND_TASK:
            return c->Policy && policyComplete(c->Policy, &P::Task, &P::Drop) &&
                   listed(a_, c->Policy, a_.Tasks, a_.TaskCount) && c->Proc == c->Policy->Task &&
                   see(c->Data, c->Policy->Ops);
        case XNET_COMMAND_SCHEDULE:
            // This timer is still in the queue and not in the heap, so worker() has to add it
            // separately when it balances ActiveTimers.
            ++*carried;
            return c->Timer && timer(c->Timer);
        case XNET_COMMAND_CANCEL:
            return c->Id != 0;
        default:
            return false;
        }
    }

    bool worker(const xnetworker *w) const
    {
        if (w->PortExposed.load(std::memory_order_acquire))
            return false;
        if (w->Pool && !see(w->Pool, tuzNetBufPoolOwnership(w->Pool).Ops))
            return false;
        size_t queued = 0, carried = 0;
        bool ok = tuz::net::commandsEach(w, [&](const xnetcommand *c) {
            queued++;
            return command(c, &carried);
        });
        // The walk also fails on a push that is still being published. The count catches the rest:
        // with PendingCommands at 3 and only 2 commands seen, one reference would go unreported.
        if (!ok || queued != w->PendingCommands.load(std::memory_order_acquire))
            return false;
        for (size_t i = 0; i < w->HeapCount; i++)
            if (w->Heap[i]->HeapIndex != (intptr_t)i || !timer(w->Heap[i]))
                return false;
        // Each active timer must be found exactly once, in the heap or in a schedule command: 5 in
        // the heap and 2 carried require ActiveTimers to be 7.
        return w->HeapCount + carried == w->ActiveTimers.load(std::memory_order_acquire);
    }

    bool engine(const xnetengine *e) const
    {
        using X = xnetengineworkerexitownershipv1;
        // Cleared needs its own test because tuzNetEngineBusy answers false for a cleared engine.
        if (e->Cleared.load() || tuzNetEngineBusy(e))
            return false;
        // Exit context and policy must be both set or both null.
        if (!e->ExitData != !e->ExitPolicy)
            return false;
        if (const X *x = e->ExitPolicy) {
            if (!policyComplete(x, &X::Exit, &X::Drop) || !listed(a_, x, a_.Exits, a_.ExitCount) ||
                !see(e->ExitData, x->Ops))
                return false;
        }
        for (const xnetruntimeslot *s = e->Slots; s; s = s->Next) {
            if (s->Engine != e || !s->Data || !tuzNetRuntimePolicyValid(s->Policy) ||
                !listed(a_, s->Policy, a_.Runtimes, a_.RuntimeCount) || !see(s->Data, s->Policy->Ops))
                return false;
        }
        for (uint32_t i = 0; i < e->WorkerCount; i++)
            if (!worker(&e->Workers[i]))
                return false;
        return true;
    }

private:
    tuzownershipvisitor visitor_;
    ptr context_;
    // Held by reference, so the admission must outlive the walk.
    const Admission &a_;
};

/* Prepared, nothing in flight and no worker with anything left to run. */
bool quiet(const xnetengine *e)
{
    // Stricter than not being busy: a worker blocked in its port wait passes tuzNetEngineBusy, but
    // here it still counts as Running and fails.
    if (!e->Prepared.load() || e->Preparing.load() || e->Transitioning.load() || e->Slots ||
        e->LiveHolds.load())
        return false;
    for (uint32_t i = 0; i < e->WorkerCount; i++) {
        const xnetworker &w = e->Workers[i];
        if (w.Running.load() || w.ActiveTimers.load() || w.PendingCommands.load() || w.PendingPosts.load())
            return false;
    }
    return true;
}

/* The walk certifies the engine as it reports it; every step after the
 * claim runs under the engine's lock. */
struct EngineSpec {
    using Type = xnetengine;
    static bool busy(const xnetengine *e) { return tuzNetEngineBusy(e); }
    static bool certified(const xnetengine *) { return true; }

    static bool count(const xnetengine *e, size_t *count)
    {
        return Walk(nullptr, nullptr, kAny).engine(e) && tuzOwnershipCountRead(&e->RefCount, count);
    }
    static bool edges(const xnetengine *e, tuzownershipvisitor visitor, ptr context)
    {
        return Walk(visitor, context, kAny).engine(e);
    }

    static bool hold(xnetengine *e)
    {
        // Clear takes the same lock, so the engine cannot become cleared between the test and the
        // new reference.
        EngineLock lock(e);
        return !e->Cleared.load() && tuzNetEngineRetain(e);
    }
    static void drop(xnetengine *e) { tuzNetEngineRelease(e); }

    static bool claim(xnetengine *e, const void *token)
    {
        size_t count;
        if (!token || !EngineSpec::count(e, &count))
            return false;
        EngineLock lock(e);
        const void *claim = e->ClaimPlan.load();
        // Claiming again with the same token succeeds; a different token is refused until restore
        // empties the field.
        if (claim && claim != token)
            return false;
        // From here engineAccepts is false, which holds off new submissions while the claim lasts.
        e->ClaimPlan.store(token);
        return true;
    }

    static void restore(xnetengine *e, const void *token)
    {
        EngineLock lock(e);
        if (e->ClaimPlan.load() != token || e->Cleared.load())
            brokenContract();
        // Only the claim is withdrawn; the State that prepare may have set is not put back here.
        e->ClaimPlan.store(nullptr);
    }

    static void clear(xnetengine *e, const void *token)
    {
        EngineLock lock(e);
        if (e->ClaimPlan.load() != token || e->Cleared.load() || !quiet(e))
            brokenContract();
        // After this hold fails, the walk refuses the engine and restore would abort, so only
        // finish remains.
        e->Cleared.store(true);
    }

    /* Retires a cleared engine's workers; retryable until it succeeds. */
    static bool finish(xnetengine *e, const void *token)
    {
        {
            EngineLock lock(e);
            if (e->ClaimPlan.load() != token || !e->Cleared.load())
                brokenContract();
            // A repeated call after success ends here and does not reach the exit drop again.
            if (e->Retired.load())
                return true;
            if (e->Transitioning.load())
                return false;
            // Set before the lock is released, so a second finish returns false instead of
            // stopping the same workers concurrently.
            e->Transitioning.store(true);
        }
        int r;
        {
            TuzErrorAside aside;
            // Does not wait. Busy (0) and failed (-1) both leave Retired false, and the caller may
            // try again.
            r = tuzNetEngineStopWorkers(e, e->WorkerCount, false, true);
        }
        {
            EngineLock lock(e);
            e->Transitioning.store(false);
            e->Retired.store(r == 1);
        }
        if (r != 1)
            return false;
        // Comes after the workers are retired and the lock is released, since the context's Drop
        // must run outside it.
        tuzNetEngineExitDrop(e);
        return true;
    }

    static bool ready(xnetengine *e)
    {
        EngineLock lock(e);
        return quiet(e);
    }

    static tuzownershipprepareresult prepare(xnetengine *e, const void *token)
    {
        {
            EngineLock lock(e);
            if (!token || e->ClaimPlan.load() != token)
                return TUZ_OWNERSHIP_PREPARE_FAILED;
            if (quiet(e))
                return TUZ_OWNERSHIP_PREPARE_READY;
            // A remaining slot or hold gives BUSY before anything is changed, so the engine keeps
            // running.
            if (e->Preparing.load() || e->Transitioning.load() || e->Slots || e->LiveHolds.load())
                return TUZ_OWNERSHIP_PREPARE_BUSY;
            // Preparing makes tuzNetEngineBusy true, and the new State makes engineAccepts false,
            // before the lock is let go for the stop.
            e->Preparing.store(true);
            e->State.store(XNET_ENGINE_DESTROYING, std::memory_order_release);
        }
        // Sets the caller's current error aside, so that an error found after the stop belongs to
        // the stop.
        xerror *before = tuzErrorSwap(nullptr);
        int r = tuzNetEngineStopWorkers(e, e->WorkerCount, false, false);
        {
            EngineLock lock(e);
            e->Preparing.store(false);
            // A result of 0 leaves both flags false, so a later prepare with the same token can go
            // on with the stop.
            e->Prepared.store(r == 1);
        }
        if (r < 0) {
            tuzErrorFree(before);
            return TUZ_OWNERSHIP_PREPARE_FAILED;
        }
        // Unless the stop failed, the caller's error becomes current again and anything the stop
        // left is freed.
        tuzErrorFree(tuzErrorSwap(before));
        return r ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_BUSY;
    }
};

using Engine = tuz::core::Ownership<EngineSpec>;

/* Any engine its walk certifies under the plan's admission. */
const tuzownershipadapterv1 *select(tuzownershipref ref, const Admission &a,
                                    const tuzownershippreparationv1 **preparation)
{
    // The Ops address proves the type before Data is read as an engine.
    if (ref.Ops != &Engine::kOps || !ref.Data)
        return nullptr;
    const xnetengine *e = Engine::of(ref.Data);
    size_t count;
    if (!Walk(nullptr, nullptr, a).engine(e) || !tuzOwnershipCountRead(&e->RefCount, &count))
        return nullptr;
    if (preparation)
        *preparation = &Engine::kPreparation;
    return &Engine::kAdapter;
}

}  // namespace

extern "C" {

bool tuzNetEngineBusy(const xnetengine *engine)
{
    // Null, cleared and unreferenced engines count as not busy, so a caller that must tell them
    // apart tests for that itself.
    if (!engine || engine->Cleared.load() || __atomic_load_n(&engine->RefCount, __ATOMIC_ACQUIRE) <= 0)
        return false;
    if (engine->Preparing.load() || engine->Transitioning.load() ||
        engine->State.load(std::memory_order_acquire) == XNET_ENGINE_STARTING)
        return true;
    for (uint32_t i = 0; i < engine->WorkerCount; i++) {
        const xnetworker &w = engine->Workers[i];
        // A worker's thread may be blocked in its port wait or finished. Any other state, or one
        // that cannot be read, counts as busy.
        if (w.Thread && !(w.Waiting.load() && w.Running.load())) {
            xthreadstate st;
            if (!tuzThreadStateTry(w.Thread, &st) || st != XTHREAD_FINISHED)
                return true;
        }
        // The mask drops the closed bit: 0x80000002 is a closed gate with two submitters still
        // inside and is busy, while 0x80000000 is not.
        if ((w.Gate.load() & ~kNetGateClosed) || w.PendingPosts.load())
            return true;
        // Ordinary queued commands are allowed because the walk can report them; a native one or a
        // half-published push is not.
        if (!tuz::net::commandsEach(&w, [](const xnetcommand *c) { return c->Kind != XNET_COMMAND_NATIVE; }))
            return true;
    }
    return false;
}

tuzownershipref tuzNetEngineOwnership(const xnetengine *engine) { return Engine::ref(engine); }

const tuzownershipadapterv1 *tuzNetEngineOwnershipAdapterV1(
    tuzownershipref ref, const xnettaskownershipv1 *const *tasks, size_t taskCount,
    const xnettimerownershipv1 *const *timers, size_t timerCount,
    const tuzownershippreparationv1 **preparation)
{
    // With no exit or runtime lists, an engine that has an exit context, a runtime slot or an
    // adopted timer is refused.
    Admission a = {false, tasks, taskCount, timers, timerCount, nullptr, 0, nullptr, 0};
    return select(ref, a, preparation);
}

const tuzownershipadapterv1 *tuzNetEngineOwnershipAdapterV2(
    tuzownershipref ref, const xnettaskownershipv1 *const *tasks, size_t taskCount,
    const xnettimerownershipv1 *const *timers, size_t timerCount,
    const xnetengineworkerexitownershipv1 *const *exits, size_t exitCount,
    const tuzownershippreparationv1 **preparation)
{
    // Exit contexts can be admitted here, but runtime slots and adopted timers are still refused.
    Admission a = {false, tasks, taskCount, timers, timerCount, exits, exitCount, nullptr, 0};
    return select(ref, a, preparation);
}

const tuzownershipadapterv1 *tuzNetEngineOwnershipAdapterV3(
    tuzownershipref ref, const xnettaskownershipv1 *const *tasks, size_t taskCount,
    const xnettimerownershipv1 *const *timers, size_t timerCount,
    const xnetengineworkerexitownershipv1 *const *exits, size_t exitCount,
    const xnetruntimeownershipv1 *const *runtimes, size_t runtimeCount,
    const tuzownershippreparationv1 **preparation)
{
    Admission a = {false, tasks, taskCount, timers, timerCount, exits, exitCount, runtimes, runtimeCount};
    return select(ref, a, preparation);
}

const tuzownershipquiescencev1 *tuzNetEngineOwnershipQuiescenceV1Get(void) { return &Engine::kQuiescence; }

}  // extern "C"
