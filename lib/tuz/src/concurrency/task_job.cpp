/* The task job: one record per submission holding the procedure, its data
 * and data destroy, and the promise/future pair it settles. The job is the
 * promise's bound producer (the pending future holds one job reference, the
 * runner the other). Pool workers, coroutines (tuzTaskCo, here) and the
 * network engine (the exported tuzTaskJob calls) all run it through jobRun
 * and end their hold through jobRelease. */
#include <tuz/memory.h>
#include <tuz/temp.h>

#include <cstdlib>

#include "concurrency/cancel_internal.h"
#include "concurrency/coroutine_internal.h"
#include "concurrency/task_internal.h"
#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/ownership_adapter.h"
#include "memory/temp_internal.h"

namespace tuz::task {
namespace {

[[noreturn]] void brokenInvariant() { abort(); }

void dropRef(xtaskjob *job)
{
    int32_t left;
    {
        TuzMutationScope scope;
        left = tuzRefTryRelease(&job->Refs);
    }
    if (left < 0)
        brokenInvariant();
    if (left == 0)
        tuzFree(job);
}

void producerDrop(ptr producer) { dropRef(static_cast<xtaskjob *>(producer)); }

const xfutureproducerownershipv1 kProducerPolicy = { sizeof(xfutureproducerownershipv1), producerDrop };

xtaskjob *jobOf(const void *data) { return static_cast<xtaskjob *>(const_cast<void *>(data)); }

/* Collector view: only a certified job waiting in a queue is a graph node
 * (Count certifies it); Trace reports whatever it holds. The collector's
 * steps are below with the adapter lookup. */
struct JobNode {
    using Type = xtaskjob;
    static bool certified(const xtaskjob *) { return true; }

    static bool count(const xtaskjob *job, size_t *count)
    {
        if (!job->DataPolicy || !job->Queued || job->Running || job->Claimed)
            return false;
        return tuzOwnershipCountRead(&job->Refs, count);
    }

    static bool edges(const xtaskjob *job, tuzownershipvisitor visitor, ptr context)
    {
        if (job->Promise && !visitor(tuzPromiseOwnership(job->Promise), context))
            return false;
        if (job->Token && !visitor(tuzCancelOwnership(job->Token), context))
            return false;
        if (job->DataPolicy && job->DataDestroy &&
            !visitor(tuzownershipref{ job->Data, job->DataPolicy->Ops }, context))
            return false;
        return true;
    }

    static bool hold(xtaskjob *job);
    static void drop(xtaskjob *job);
    static bool claim(xtaskjob *job, const void *token);
    static void restore(xtaskjob *job, const void *token);
    static void clear(xtaskjob *job, const void *token);
    static bool finish(xtaskjob *job, const void *token);
    static bool ready(const xtaskjob *job);
    static tuzownershipprepareresult prepare(xtaskjob *job, const void *token);
};

using Job = core::Ownership<JobNode>;


/* The outcome a run publishes, with what goes with it. */
struct Settlement {
    xtaskoutcome Outcome;
    xtaskvalue Result;
    xerror *Error; /* owned */
};

xerror *takeOrInternal()
{
    if (xerror *e = tuzTakeError())
        return e;
    tuzRaiseInternal();
    return tuzTakeError();
}

void destroyResult(xtaskvalue *result)
{
    if (result->Destroy)
        result->Destroy(result->Value, result->DestroyData);
    *result = xtaskvalue{};
}

/* Calls the procedure and turns its answer into a settlement. */
Settlement callProc(xtaskjob *job)
{
    Settlement s = { XTASK_SUCCESS, {}, nullptr };
    int32_t raw = tuzEnumRaw(job->Proc(job->Token, job->Data, &s.Result));
    if (raw == XTASK_SUCCESS) {
        const xfuturepayloadownershipv1 *policy = job->ResultPolicy;
        bool isVoid = !s.Result.Value && !s.Result.Destroy && !s.Result.DestroyData;
        if (policy && !isVoid && (s.Result.Destroy != policy->Drop || s.Result.DestroyData)) {
            tuzRaiseState();
            s.Outcome = XTASK_FAILED;
        }
    } else if (raw == XTASK_CANCELLED) {
        s.Outcome = XTASK_CANCELLED;
    } else {
        if (raw != XTASK_FAILED)
            tuzRaiseInternal(); // not an outcome
        s.Outcome = XTASK_FAILED;
    }
    if (s.Outcome == XTASK_FAILED)
        s.Error = takeOrInternal();
    if (s.Outcome != XTASK_SUCCESS)
        destroyResult(&s.Result);
    return s;
}

bool publish(xtaskjob *job, Settlement &s)
{
    xpromise *p = job->Promise;
    bool ok;
    if (s.Outcome == XTASK_CANCELLED) {
        ok = tuzPromiseCancel(p);
    } else if (s.Outcome == XTASK_FAILED) {
        ok = tuzPromiseReject(p, s.Error);
    } else if (!s.Result.Destroy) {
        ok = tuzPromiseResolve(p, s.Result.Value);
    } else if (job->ResultPolicy) {
        ok = tuzPromiseResolveOwnedPolicyV1(p, s.Result.Value, job->ResultPolicy);
    } else if (job->ResultTrace) {
        ok = tuzPromiseResolveOwnedTraced(p, s.Result.Value, s.Result.Destroy, s.Result.DestroyData,
                                          job->ResultTrace);
    } else {
        ok = tuzPromiseResolveOwned(p, s.Result.Value, s.Result.Destroy, s.Result.DestroyData);
    }
    if (!ok)
        destroyResult(&s.Result);
    return ok;
}

xfuturestate stateOf(xtaskoutcome outcome)
{
    return outcome == XTASK_SUCCESS  ? XFUTURE_RESOLVED
           : outcome == XTASK_FAILED ? XFUTURE_FAILED
                                     : XFUTURE_CANCELLED;
}

}  // namespace

bool dataPolicyValid(const xtaskdataownershipv1 *p)
{
    return p && p->size == sizeof(xtaskdataownershipv1) && p->Proc && p->Drop && p->Ops &&
           p->Ops->Count && p->Ops->Trace;
}

bool resultPolicyValid(const xfuturepayloadownershipv1 *p)
{
    return p && p->size == sizeof(xfuturepayloadownershipv1) && p->Drop && p->Trace;
}

xtaskjob *jobCreate(const JobSpec &spec, xfuture **future)
{
    *future = nullptr;
    auto *job = static_cast<xtaskjob *>(tuzCallocAt(1, sizeof(xtaskjob), TUZ_HERE));
    if (!job)
        return nullptr;
    job->Proc = spec.Proc;
    job->Data = spec.Data;
    if (spec.DataPolicy) {
        job->DataDestroy = spec.DataPolicy->Drop;
    } else if (spec.Args) {
        job->DataDestroy = spec.Args->Destroy;
        job->DestroyContext = spec.Args->DestroyData;
    }
    job->ResultTrace = spec.ResultTrace;
    job->ResultPolicy = spec.ResultPolicy;
    job->DataPolicy = spec.DataPolicy;
    job->Refs = 1;
    job->Promise = tuzPromiseCreate(&job->Future, spec.Args ? spec.Args->Cancel : nullptr);
    if (!job->Promise) {
        tuzFree(job);
        return nullptr;
    }
    job->Token = tuzPromiseCancelToken(job->Promise);
    tuzOwnershipRefRetain(&job->Refs);
    if (!job->Token ||
        !tuzPromiseProducerBindTakeV1(job->Promise, tuzownershipref{ job, &Job::kOps }, &kProducerPolicy)) {
        // Unbound: the pair goes without the producer's reference.
        tuzOwnershipRefRelease(&job->Refs);
        xerror *e = tuzTakeError();
        tuzCancelDestroy(job->Token);
        tuzPromiseRelease(job->Promise);
        tuzFutureRelease(job->Future);
        tuzFree(job);
        tuzSetErrorTake(e);
        return nullptr;
    }
    *future = job->Future;
    return job;
}

bool jobMarkQueued(xtaskjob *job)
{
    TuzMutationScope scope;
    if (job->Running || job->Done || job->Released || job->Releasing) {
        tuzRaiseState();
        return false;
    }
    job->Queued = true;
    return true;
}

xfuturestate jobRun(xtaskjob *job, RunMode mode, const xerror *failure)
{
    {
        TuzMutationScope scope;
        if (job->Running || job->Done || job->Released || job->Releasing)
            brokenInvariant();
        job->Running = true;
    }
    xerror *cell = nullptr;
    xerror **outerFrame = tuzErrorFrameSwap(&cell);
    xtemparena arena;
    tuzTempInit(&arena, nullptr);
    xtemparena *outerArena = tuzTempSwapCurrent(&arena);

    Settlement s = { XTASK_CANCELLED, {}, nullptr };
    if (mode == RunMode::Cancel || tuzCancelRequested(job->Token)) {
        s.Outcome = XTASK_CANCELLED;
    } else if (mode == RunMode::Fail) {
        if (failure)
            tuzSetError(failure);
        s.Outcome = XTASK_FAILED;
        s.Error = takeOrInternal();
    } else {
        s = callProc(job);
    }

    // Task data is always released before the future is published.
    xfuturefreeproc destroy;
    ptr data, context;
    {
        TuzMutationScope scope;
        destroy = job->DataDestroy;
        data = job->Data;
        context = job->DestroyContext;
        job->DataDestroy = nullptr;
        job->DestroyContext = nullptr;
    }
    if (destroy)
        destroy(data, context);

    xfuturestate state = publish(job, s) ? stateOf(s.Outcome) : tuzFutureState(job->Future);
    tuzErrorFree(s.Error);
    tuzClearError();
    tuzTempSwapCurrent(outerArena);
    tuzTempUnit(&arena);
    tuzErrorFrameSwap(outerFrame);
    tuzErrorFree(cell);
    {
        TuzMutationScope scope;
        job->Running = false;
        job->Done = true;
    }
    return state;
}

namespace {

/* The runner's duties; a listed release keeps the token and the runner's
 * reference for jobDrop. */
void releaseDuties(xtaskjob *job, bool refused, bool listed)
{
    xfuturefreeproc destroy;
    ptr data, context;
    xcancel *token;
    xpromise *promise;
    xfuture *future;
    {
        TuzMutationScope scope;
        if (job->Released || job->Releasing)
            brokenInvariant();
        job->Releasing = true;
        destroy = job->DataDestroy;
        data = job->Data;
        context = job->DestroyContext;
        token = listed ? nullptr : job->Token;
        promise = job->Promise;
        future = job->Future;
        job->DataDestroy = nullptr;
        job->Data = nullptr;
        job->DestroyContext = nullptr;
        if (!listed)
            job->Token = nullptr;
        job->Promise = nullptr;
        job->Future = nullptr;
    }
    {
        // Destroys and watches of the settling future are not the caller's errors.
        TuzErrorAside aside;
        if (!refused && destroy)
            destroy(data, context);
        tuzCancelDestroy(token);
        tuzPromiseRelease(promise); // an unsettled future becomes CLOSED
        if (refused)
            tuzFutureRelease(future);
    }
    {
        TuzMutationScope scope;
        job->Done = true;
        job->Released = true;
        job->Releasing = false;
    }
}

}  // namespace

void jobRelease(xtaskjob *job, bool refused)
{
    releaseDuties(job, refused, false);
    dropRef(job);
}

void jobReleaseListed(xtaskjob *job) { releaseDuties(job, false, true); }

void jobDrop(xtaskjob *job)
{
    xcancel *token;
    {
        TuzMutationScope scope;
        if (!job->Released)
            brokenInvariant();
        token = job->Token;
        job->Token = nullptr;
    }
    tuzCancelDestroy(token);
    dropRef(job);
}

}  // namespace tuz::task

/* ---- coroutine tasks ---- */

namespace {

using namespace tuz::task;

ptr coBody(ptr data)
{
    jobRun(static_cast<xtaskjob *>(data), RunMode::Normal, nullptr);
    return nullptr;
}

/* Runs when the coroutine ends; settles a job whose body never ran. */
void coFinalize(xcoroterm term, ptr, const xerror *error, ptr data)
{
    auto *job = static_cast<xtaskjob *>(data);
    if (!job->Done) {
        if (term == XCORO_TERM_CANCELLED)
            jobRun(job, RunMode::Cancel, nullptr);
        else
            jobRun(job, RunMode::Fail, term == XCORO_TERM_ERROR ? error : nullptr);
    }
    jobRelease(job, false);
}

bool goJob(xcosched *sched, xtaskjob *job, size_t stackSize)
{
    xcoroargs args = { stackSize, job->Token, coFinalize, job };
    return tuzCoGo(sched, coBody, job, &args);
}

/* A job on its way to a scheduler owned by another thread. */
struct CoPost {
    xtaskjob *Job; /* NULL once handed to its coroutine */
    size_t StackSize;
};

void coPostRun(xcosched *sched, ptr data)
{
    auto *post = static_cast<CoPost *>(data);
    TuzErrorAside aside;
    if (goJob(sched, post->Job, post->StackSize)) {
        post->Job = nullptr;
        return;
    }
    xerror *e = tuzTakeError();
    jobRun(post->Job, RunMode::Fail, e);
    tuzErrorFree(e);
}

void coPostDestroy(ptr data)
{
    auto *post = static_cast<CoPost *>(data);
    if (xtaskjob *job = post->Job) {
        if (!job->Done)
            jobRun(job, RunMode::Fail, nullptr);
        jobRelease(job, false);
    }
    tuzFree(post);
}

xtaskjob *exportedCreate(const JobSpec &spec, xfuture **future)
{
    if (!future || !spec.Proc) {
        tuzRaiseArgument();
        return nullptr;
    }
    return jobCreate(spec, future);
}

}  // namespace

extern "C" {

xfuture *tuzTaskCo(xcosched *sched, xtaskproc proc, ptr data, const xtaskargs *args, size_t stackSize)
{
    if (!proc) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!sched && !(sched = tuzCoSchedCurrent())) {
        tuzRaiseState();
        return nullptr;
    }
    xfuture *future;
    xtaskjob *job = jobCreate(JobSpec{ proc, data, args, nullptr, nullptr, nullptr }, &future);
    if (!job)
        return nullptr;
    if (tuzCoSchedOwnedHere(sched)) {
        if (goJob(sched, job, stackSize))
            return future;
    } else if (auto *post = static_cast<CoPost *>(tuzMallocAt(sizeof(CoPost), TUZ_HERE))) {
        *post = CoPost{ job, stackSize };
        if (tuzCoSchedPostNode(sched, coPostRun, post, coPostDestroy))
            return future;
        tuzFree(post);
    }
    xerror *e = tuzTakeError();
    jobRelease(job, true);
    tuzSetErrorTake(e);
    return nullptr;
}

const xfutureproducerownershipv1 *tuzTaskProducerPolicyV1Get(void) { return &kProducerPolicy; }

xtaskjob *tuzTaskJobCreate(xtaskproc proc, ptr data, const xtaskargs *args, xfuture **future)
{
    return exportedCreate(JobSpec{ proc, data, args, nullptr, nullptr, nullptr }, future);
}

xtaskjob *tuzTaskJobCreateEx(xtaskproc proc, ptr data, const xtaskargs *args,
                             const xtaskdataownershipv1 *dataPolicy,
                             const xfuturepayloadownershipv1 *resultPolicy, xfuture **future)
{
    if (dataPolicy) {
        if (!dataPolicyValid(dataPolicy) || (proc && proc != dataPolicy->Proc) ||
            (args && args->Destroy)) {
            tuzRaiseArgument();
            return nullptr;
        }
        proc = dataPolicy->Proc;
    }
    if (resultPolicy && !resultPolicyValid(resultPolicy)) {
        tuzRaiseArgument();
        return nullptr;
    }
    return exportedCreate(JobSpec{ proc, data, args, dataPolicy, resultPolicy, nullptr }, future);
}

bool tuzTaskJobMarkQueued(xtaskjob *job)
{
    if (!job) {
        tuzRaiseArgument();
        return false;
    }
    return jobMarkQueued(job);
}

xfuturestate tuzTaskJobRun(xtaskjob *job)
{
    if (!job) {
        tuzRaiseArgument();
        return XFUTURE_PENDING;
    }
    return jobRun(job, RunMode::Normal, nullptr);
}

xfuturestate tuzTaskJobCancel(xtaskjob *job)
{
    if (!job) {
        tuzRaiseArgument();
        return XFUTURE_PENDING;
    }
    tuzCancelRequest(job->Token);
    return jobRun(job, RunMode::Cancel, nullptr);
}

xfuturestate tuzTaskJobFail(xtaskjob *job, const xerror *error)
{
    if (!job) {
        tuzRaiseArgument();
        return XFUTURE_PENDING;
    }
    return jobRun(job, RunMode::Fail, error);
}

void tuzTaskJobRelease(xtaskjob *job, bool refused)
{
    if (!job) {
        tuzRaiseArgument();
        return;
    }
    jobRelease(job, refused);
}

}  // extern "C"

/* ---- collector adapter of queued jobs ---- */

namespace tuz::task {
namespace {

bool JobNode::hold(xtaskjob *job)
{
    TuzMutationScope scope;
    return !job->Claimed && tuzRefTryRetain(&job->Refs) > 0;
}

void JobNode::drop(xtaskjob *job) { dropRef(job); }

bool JobNode::ready(const xtaskjob *job)
{
    return job->Done && job->Released && !job->Running;
}

bool JobNode::claim(xtaskjob *job, const void *token)
{
    TuzMutationScope scope;
    if (!token || job->Claimed || job->Running || (job->Claim && job->Claim != token))
        return false;
    job->Claim = token;
    return true;
}

void JobNode::restore(xtaskjob *job, const void *token)
{
    TuzMutationScope scope;
    if ((job->Claim && job->Claim != token) || job->Claimed)
        brokenInvariant();
    job->Claim = nullptr;
}

void JobNode::clear(xtaskjob *job, const void *token)
{
    if (job->Claim != token || job->Claimed || !ready(job) || job->Data || job->DataDestroy ||
        job->DestroyContext)
        brokenInvariant();
    job->Claimed = true;
}

bool JobNode::finish(xtaskjob *job, const void *token)
{
    return token && job->Claim == token && job->Claimed;
}

/* Only waits for the worker's own completion: it never cancels the job. */
tuzownershipprepareresult JobNode::prepare(xtaskjob *job, const void *token)
{
    if (!token || job->Claim != token || job->Claimed)
        return TUZ_OWNERSHIP_PREPARE_FAILED;
    tuzownershipscope freeze = {};
    if (!tuzOwnershipFreezeTryBegin(&freeze))
        return TUZ_OWNERSHIP_PREPARE_BUSY;
    bool done = ready(job);
    tuzOwnershipScopeEnd(&freeze);
    return done ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_BUSY;
}

}  // namespace

tuzownershipref jobOwnership(const xtaskjob *job) { return tuzownershipref{job, &Job::kOps}; }

}  // namespace tuz::task

extern "C" {

const tuzownershipadapterv1 *tuzTaskOwnershipAdapterV1(tuzownershipref ref,
                                                       const xtaskdataownershipv1 *const *policies, size_t count,
                                                       const tuzownershippreparationv1 **preparation)
{
    using namespace tuz::task;
    if (ref.Ops != &Job::kOps || !ref.Data || !preparation || !policies || count == 0 ||
        (reinterpret_cast<uintptr_t>(policies) & 7u) != 0 || count > SIZE_MAX / sizeof(*policies) ||
        !tuzMemRangeValid(policies, count * sizeof(*policies)))
        return nullptr;
    const xtaskjob *job = jobOf(ref.Data);
    const xtaskdataownershipv1 *policy = job->DataPolicy;
    size_t refs;
    if (!tuz::core::policyListed(policy, policies, count) || !dataPolicyValid(policy) || policy->Proc != job->Proc ||
        !Job::count(job, &refs))
        return nullptr;
    bool settled = job->Done && job->Released && !job->Data && !job->DataDestroy && !job->DestroyContext;
    bool pending = !job->Done && job->DataDestroy == policy->Drop && !job->DestroyContext;
    if (!settled && !pending)
        return nullptr;
    *preparation = &Job::kPreparation;
    return &Job::kAdapter;
}

}  // extern "C"
