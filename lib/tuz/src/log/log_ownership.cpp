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

// Lets a collector take loggers, sink lists and sinks apart when they keep each other alive. A
// node goes through a fixed order: ownClaim marks it with the collector's token, ownRestore gives
// it back or ownClear condemns it, and finish then releases what it holds. The three specs plug
// the node types into core::Ownership, whose kOps and kAdapter tables the exported functions hand
// out. Claim, Cleared and Finished in each node's Ownership record are the shared state, and a
// step taken out of order aborts.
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
    // Only the holder of the claim may clear. Nothing here resets Cleared, so from now on ownClaim
    // refuses the node to any token.
    if (own.Claim.load(std::memory_order_acquire) != token)
        abort();
    own.Cleared.store(true, std::memory_order_release);
}

// The exchange lets exactly one call see Finished as false. The finish methods return true for a
// repeated call as well, having released nothing a second time.
bool ownFinishOnce(Ownership &own, const void *token)
{
    if (own.Claim.load(std::memory_order_acquire) != token || !own.Cleared.load(std::memory_order_acquire))
        abort();
    return !own.Finished.exchange(true, std::memory_order_acq_rel);
}

namespace {

struct LoggerSpec : OwnedSpec<xlogger> {
    static bool edges(const xlogger *l, tuzownershipvisitor visitor, ptr context);
    static bool hold(xlogger *l) { return tuzLogRef(l) != nullptr; }
    static void drop(xlogger *l) { tuzLogFree(l); }
    static bool finish(xlogger *l, const void *token);
};

struct ListSpec : OwnedSpec<SinkList> {
    static bool edges(const SinkList *list, tuzownershipvisitor visitor, ptr context);
    static bool hold(SinkList *list) { return listRetain(list); }
    static void drop(SinkList *list) { listRelease(list); }
    static bool finish(SinkList *list, const void *token);
};

/* Only a sink bound to a policy is a node: the policy traces its user data. */
struct SinkSpec : OwnedSpec<xlogsink> {
    static bool edges(const xlogsink *s, tuzownershipvisitor visitor, ptr context)
    {
        const xlogsinkownershipv1 *policy = s->Policy.load(std::memory_order_acquire);
        return policy && policy->Trace(s->UserData, visitor, context);
    }
    static bool hold(xlogsink *s) { return tuzLogSinkRef(s) != nullptr; }
    static void drop(xlogsink *s) { tuzLogSinkFree(s); }
    static bool finish(xlogsink *s, const void *token);
};

using Logger = core::Ownership<LoggerSpec>;
using List = core::Ownership<ListSpec>;
using Sink = core::Ownership<SinkSpec>;

bool LoggerSpec::edges(const xlogger *l, tuzownershipvisitor visitor, ptr context)
{
    // The list pointer is read under the mutex, but the visitor runs after the lock is gone, so
    // code it calls may lock this logger itself. A logger without a list has no edges and counts
    // as fully traced.
    SinkList *list;
    {
        TuzMutexGuard lock(&const_cast<xlogger *>(l)->Mutex);
        list = l->List;
    }
    return !list || visitor(tuzownershipref{list, &List::kOps}, context);
}

bool LoggerSpec::finish(xlogger *l, const void *token)
{
    if (!ownFinishOnce(l->Own, token))
        return true;
    // The list is detached under the mutex, so readers find either the old list or null. It is
    // released after the lock is dropped, because letting go of a list can lead to sinks being
    // freed.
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

// One sink without a policy makes the whole trace fail, since its user data could hold references
// nobody can report. The walk also stops at the first visitor call that returns false.
bool ListSpec::edges(const SinkList *list, tuzownershipvisitor visitor, ptr context)
{
    SinkList *l = const_cast<SinkList *>(list);
    for (size_t i = 0; i < l->Count; ++i) {
        xlogsink *sink = l->sinks()[i];
        if (!sink->Policy.load(std::memory_order_acquire) || !visitor(tuzownershipref{sink, &Sink::kOps}, context))
            return false;
    }
    return true;
}

bool ListSpec::finish(SinkList *list, const void *token)
{
    if (!ownFinishOnce(list->Own, token))
        return true;
    size_t count;
    {
        TuzMutationScope scope;
        // Count goes to zero before the sinks are freed, so a later walk of this list finds
        // nothing to trace or free again. The local copy drives the loop below.
        count = list->Count;
        list->Count = 0;
    }
    TuzErrorAside aside;
    for (size_t i = 0; i < count; ++i)
        tuzLogSinkFree(list->sinks()[i]);
    return true;
}

bool SinkSpec::finish(xlogsink *s, const void *token)
{
    if (!ownFinishOnce(s->Own, token))
        return true;
    // Taking Drop by exchange means the procedure runs at most once, whoever gets here first.
    // UserData is cleared before the call, so the sink no longer points at data that is being
    // dropped.
    xlogsinkdropproc drop = s->Drop.exchange(nullptr, std::memory_order_acq_rel);
    ptr user = s->UserData;
    s->UserData = nullptr;
    if (drop) {
        TuzErrorAside aside;
        drop(user);
    }
    return true;
}

}  // namespace

}  // namespace tuz::log

using namespace tuz::log;

extern "C" {

tuzownershipref tuzLogOwnership(const xlogger *logger)
{
    return Logger::ref(logger);
}

// A sink without a policy gives a reference with null Ops, which the adapter lookups below answer
// with null.
tuzownershipref tuzLogSinkOwnership(const xlogsink *sink)
{
    if (!sink)
        return tuzownershipref{nullptr, nullptr};
    const bool bound = sink->Policy.load(std::memory_order_acquire) != nullptr;
    return tuzownershipref{sink, bound ? &Sink::kOps : nullptr};
}

// Answers only for loggers and lists. A sink reference returns null here because its adapter
// depends on the policies the caller accepts; see tuzLogSinkOwnershipAdapterV1.
const tuzownershipadapterv1 *tuzLogOwnershipAdapterV1(tuzownershipref ref)
{
    if (!ref.Data)
        return nullptr;
    if (ref.Ops == &Logger::kOps)
        return &Logger::kAdapter;
    return ref.Ops == &List::kOps ? &List::kAdapter : nullptr;
}

// The caller passes the policies it accepts, and the adapter is handed out only if policyListed
// finds the bound one acceptable. A null list is allowed only together with a count of 0.
const tuzownershipadapterv1 *tuzLogSinkOwnershipAdapterV1(tuzownershipref ref,
                                                          const xlogsinkownershipv1 *const *policies, size_t count)
{
    if (!ref.Data || ref.Ops != &Sink::kOps || (!policies && count))
        return nullptr;
    const xlogsinkownershipv1 *bound = Sink::of(ref.Data)->Policy.load(std::memory_order_acquire);
    return bound && tuz::core::policyListed(bound, policies, count) ? &Sink::kAdapter : nullptr;
}

bool tuzLogSinkBindOwnershipV1(xlogsink *sink, const xlogsinkownershipv1 *policy)
{
    // The size must match exactly and Trace is required, since SinkSpec::edges calls it unchecked.
    // WorkerSafe may be null.
    if (!sink || !policy || policy->size != sizeof(xlogsinkownershipv1) || !policy->Trace) {
        tuzRaiseArgument();
        return false;
    }
    bool ok;
    {
        TuzMutationScope scope;
        const xlogsinkownershipv1 *none = nullptr;
        // Binding works once, while the creator holds the only reference and no collector has
        // refused the sink. The exchange expects a null policy, so a second bind fails even with
        // the same policy.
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

// Answers false unless the policy itself says yes: a null sink, an unbound one and a policy
// without WorkerSafe all count as not safe.
bool tuzLogSinkWorkerSafe(const xlogsink *sink)
{
    const xlogsinkownershipv1 *policy = sink ? sink->Policy.load(std::memory_order_acquire) : nullptr;
    return policy && policy->WorkerSafe && policy->WorkerSafe(sink->UserData);
}

}  // extern "C"
