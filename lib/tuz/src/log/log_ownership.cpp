/* Loggers, sink lists and policy-bound sinks as nodes of the ownership
 * graph: their Count and Trace, the adapters through which a collector
 * claims, clears and finishes them, and the binding of a sink's ownership
 * policy. A logger reports its current list, a list each of its sinks, and a
 * sink the strong slots of its user data through the bound policy. */
#include <cstdlib>

#include "concurrency/cancel_internal.h"
#include "core/core_internal.h"
#include "log/log_internal.h"

namespace tuz::log {

namespace {

xlogger *loggerOf(const void *data) { return static_cast<xlogger *>(const_cast<void *>(data)); }
SinkList *listOf(const void *data) { return static_cast<SinkList *>(const_cast<void *>(data)); }
xlogsink *sinkOf(const void *data) { return static_cast<xlogsink *>(const_cast<void *>(data)); }

extern const tuzownershipops kListOps;
extern const tuzownershipops kSinkOps;

bool countOf(const volatile int32_t *refs, const Ownership &own, size_t *count)
{
    return count && !own.Cleared.load(std::memory_order_acquire) && tuzOwnershipCountRead(refs, count);
}

bool loggerCount(const void *data, size_t *count)
{
    const xlogger *l = loggerOf(data);
    return l && countOf(&l->Refs, l->Own, count);
}

bool loggerTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    xlogger *l = loggerOf(data);
    if (!l || !visitor || l->Own.Cleared.load(std::memory_order_acquire))
        return false;
    SinkList *list;
    {
        TuzMutexGuard lock(&l->Mutex);
        list = l->List;
    }
    return !list || visitor(tuzownershipref{list, &kListOps}, context);
}

bool listCount(const void *data, size_t *count)
{
    const SinkList *list = listOf(data);
    return list && countOf(&list->Refs, list->Own, count);
}

bool listTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    SinkList *list = listOf(data);
    if (!list || !visitor || list->Own.Cleared.load(std::memory_order_acquire))
        return false;
    for (size_t i = 0; i < list->Count; ++i) {
        xlogsink *sink = list->sinks()[i];
        if (!sink->Policy.load(std::memory_order_acquire) || !visitor(tuzownershipref{sink, &kSinkOps}, context))
            return false;
    }
    return true;
}

bool sinkCount(const void *data, size_t *count)
{
    const xlogsink *s = sinkOf(data);
    return s && countOf(&s->Refs, s->Own, count);
}

bool sinkTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    xlogsink *s = sinkOf(data);
    if (!s || !visitor || s->Own.Cleared.load(std::memory_order_acquire))
        return false;
    const xlogsinkownershipv1 *policy = s->Policy.load(std::memory_order_acquire);
    return policy && policy->Trace(s->UserData, visitor, context);
}

const tuzownershipops kLoggerOps = {.Count = loggerCount, .Trace = loggerTrace};
extern const tuzownershipops kListOps = {.Count = listCount, .Trace = listTrace};
extern const tuzownershipops kSinkOps = {.Count = sinkCount, .Trace = sinkTrace};

}  // namespace

bool ownClaim(Ownership &own, const void *token)
{
    TuzMutationScope scope;
    if (!token || own.Cleared.load(std::memory_order_acquire))
        return false;
    const void *expected = nullptr;
    return own.Claim.compare_exchange_strong(expected, token, std::memory_order_acq_rel) || expected == token;
}

void ownRestore(Ownership &own, const void *token)
{
    const void *expected = token;
    if (!own.Claim.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
        abort();  // the collector broke the claim protocol
}

void ownClear(Ownership &own, const void *token)
{
    if (own.Claim.load(std::memory_order_acquire) != token)
        abort();
    own.Cleared.store(true, std::memory_order_release);
}

bool ownFinishOnce(Ownership &own, const void *token)
{
    if (own.Claim.load(std::memory_order_acquire) != token || !own.Cleared.load(std::memory_order_acquire))
        abort();
    return !own.Finished.exchange(true, std::memory_order_acq_rel);
}

bool wrapperCount(const volatile int32_t *refs, const Ownership &own, size_t *count)
{
    return countOf(refs, own, count);
}

namespace {

bool loggerHold(const void *data) { return tuzLogRef(loggerOf(data)) != nullptr; }
void loggerDrop(const void *data) { tuzLogFree(loggerOf(data)); }
bool loggerClaim(const void *data, const void *token) { return ownClaim(loggerOf(data)->Own, token); }
void loggerRestore(const void *data, const void *token) { ownRestore(loggerOf(data)->Own, token); }
void loggerClear(const void *data, const void *token) { ownClear(loggerOf(data)->Own, token); }

bool loggerFinish(const void *data, const void *token)
{
    xlogger *l = loggerOf(data);
    if (!ownFinishOnce(l->Own, token))
        return true;
    SinkList *list;
    {
        TuzMutationScope scope;
        TuzMutexGuard lock(&l->Mutex);
        list = l->List;
        l->List = nullptr;
    }
    listRelease(list);
    return true;
}

bool listHold(const void *data) { return listRetain(listOf(data)); }
void listDrop(const void *data) { listRelease(listOf(data)); }
bool listClaim(const void *data, const void *token) { return ownClaim(listOf(data)->Own, token); }
void listRestore(const void *data, const void *token) { ownRestore(listOf(data)->Own, token); }
void listClear(const void *data, const void *token) { ownClear(listOf(data)->Own, token); }

bool listFinish(const void *data, const void *token)
{
    SinkList *list = listOf(data);
    if (!ownFinishOnce(list->Own, token))
        return true;
    size_t count;
    {
        TuzMutationScope scope;
        count = list->Count;
        list->Count = 0;
    }
    TuzErrorAside aside;
    for (size_t i = 0; i < count; ++i)
        tuzLogSinkFree(list->sinks()[i]);
    return true;
}

bool sinkHold(const void *data) { return tuzLogSinkRef(sinkOf(data)) != nullptr; }
void sinkDrop(const void *data) { tuzLogSinkFree(sinkOf(data)); }
bool sinkClaim(const void *data, const void *token) { return ownClaim(sinkOf(data)->Own, token); }
void sinkRestore(const void *data, const void *token) { ownRestore(sinkOf(data)->Own, token); }
void sinkClear(const void *data, const void *token) { ownClear(sinkOf(data)->Own, token); }

bool sinkFinish(const void *data, const void *token)
{
    xlogsink *s = sinkOf(data);
    if (!ownFinishOnce(s->Own, token))
        return true;
    xlogsinkdropproc drop = s->Drop.exchange(nullptr, std::memory_order_acq_rel);
    ptr user = s->UserData;
    s->UserData = nullptr;
    if (drop) {
        TuzErrorAside aside;
        drop(user);
    }
    return true;
}

const tuzownershipadapterv1 kLoggerAdapter = {
    .size = sizeof(tuzownershipadapterv1),
    .Hold = loggerHold,
    .Drop = loggerDrop,
    .Claim = loggerClaim,
    .Restore = loggerRestore,
    .Finalize = nullptr,
    .Clear = loggerClear,
    .Finish = loggerFinish,
};
const tuzownershipadapterv1 kListAdapter = {
    .size = sizeof(tuzownershipadapterv1),
    .Hold = listHold,
    .Drop = listDrop,
    .Claim = listClaim,
    .Restore = listRestore,
    .Finalize = nullptr,
    .Clear = listClear,
    .Finish = listFinish,
};
const tuzownershipadapterv1 kSinkAdapter = {
    .size = sizeof(tuzownershipadapterv1),
    .Hold = sinkHold,
    .Drop = sinkDrop,
    .Claim = sinkClaim,
    .Restore = sinkRestore,
    .Finalize = nullptr,
    .Clear = sinkClear,
    .Finish = sinkFinish,
};

}  // namespace


}  // namespace tuz::log

using namespace tuz::log;

extern "C" {

tuzownershipref tuzLogOwnership(const xlogger *logger)
{
    return logger ? tuzownershipref{logger, &kLoggerOps} : tuzownershipref{nullptr, nullptr};
}

tuzownershipref tuzLogSinkOwnership(const xlogsink *sink)
{
    if (!sink)
        return tuzownershipref{nullptr, nullptr};
    const bool bound = sink->Policy.load(std::memory_order_acquire) != nullptr;
    return tuzownershipref{sink, bound ? &kSinkOps : nullptr};
}

const tuzownershipadapterv1 *tuzLogOwnershipAdapterV1(tuzownershipref ref)
{
    if (!ref.Data)
        return nullptr;
    if (ref.Ops == &kLoggerOps)
        return &kLoggerAdapter;
    return ref.Ops == &kListOps ? &kListAdapter : nullptr;
}

const tuzownershipadapterv1 *tuzLogSinkOwnershipAdapterV1(tuzownershipref ref,
                                                          const xlogsinkownershipv1 *const *policies, size_t count)
{
    if (!ref.Data || ref.Ops != &kSinkOps || (!policies && count))
        return nullptr;
    const xlogsinkownershipv1 *bound = sinkOf(ref.Data)->Policy.load(std::memory_order_acquire);
    for (size_t i = 0; bound && i < count; ++i)
        if (policies[i] && policies[i] == bound)
            return &kSinkAdapter;
    return nullptr;
}

bool tuzLogSinkBindOwnershipV1(xlogsink *sink, const xlogsinkownershipv1 *policy)
{
    if (!sink || !policy || policy->size != sizeof(xlogsinkownershipv1) || !policy->Trace) {
        tuzRaiseArgument();
        return false;
    }
    bool ok;
    {
        TuzMutationScope scope;
        const xlogsinkownershipv1 *none = nullptr;
        ok = __atomic_load_n(&sink->Refs, __ATOMIC_ACQUIRE) == 1 && !sink->Own.refused() &&
             sink->Policy.compare_exchange_strong(none, policy, std::memory_order_acq_rel);
    }
    if (!ok)
        tuzRaiseState();
    return ok;
}

const xlogsinkownershipv1 *tuzLogSinkOwnershipPolicyV1Get(const xlogsink *sink)
{
    return sink ? sink->Policy.load(std::memory_order_acquire) : nullptr;
}

bool tuzLogSinkWorkerSafe(const xlogsink *sink)
{
    const xlogsinkownershipv1 *policy = sink ? sink->Policy.load(std::memory_order_acquire) : nullptr;
    return policy && policy->WorkerSafe && policy->WorkerSafe(sink->UserData);
}

}  // extern "C"
