/* Internal half of the TCP dial: the dial record with its claim word (the
 * only arbitration between a winner, a cancel and every failure), the holds
 * that keep the completion back while native work is in flight, the attempt
 * records, the steps of the race that run on the dial's worker, and what
 * every native dial (TCP, proxy) shares: the cancel post, the completion's
 * tail and the ownership view. */
#ifndef TUZ_NET_DIAL_INTERNAL_H
#define TUZ_NET_DIAL_INTERNAL_H

#include <tuz/tcp.h>

#include <atomic>

#include "core/error_internal.h"
#include "net/engine_internal.h"
#include "net/net_internal.h"
#include "net/net_wait_internal.h"
#include "platform/locks.h"

/* Claim word values. */
enum : uint32_t { kDialOpen = 0, kDialCancelClaimed = 1, kDialWinnerClaimed = 2, kDialSettled = 3 };
constexpr uint32_t kDialRetired = 2u; /* flags word */

namespace tuz::net {

/* A node of the worker's node cache, linked while its stream carries the
 * dial's hooks. */
struct DialAttempt {
    DialAttempt *Next;
    xnetdial *Dial;
    xnetstream *Stream;
    size_t Index;
    bool Active;
};

}  // namespace tuz::net

struct xnetdial {
    std::atomic<int32_t> RefCount; /* the caller, the runtime slot, each pending event */
    std::atomic<uint32_t> Flags;
    std::atomic<uint32_t> State;
    std::atomic<uint32_t> Claim;
    std::atomic<uint32_t> Holds; /* pending internal events; completion waits for 0 */
    std::atomic<uint32_t> Addresses;
    std::atomic<uint32_t> AttemptsStarted;
    std::atomic<uint32_t> AttemptsFailed;
    std::atomic<uint32_t> ActiveAttempts;
    std::atomic<uint32_t> PeakAttempts;
    std::atomic<uint32_t> InFlight; /* resolver hand-overs between store and post */
    std::atomic<const void *> ClaimPlan;

    xnetengine *Engine;
    xnetworker *Worker;
    tuzplatformmutex Gate; /* the resolver's hand-over */
    xnetresolveop *Resolve;
    xnetaddrlist *List;
    xerror *ResolveError;

    xnetdialconfig Config;
    uint16_t Port;
    xnetstreamevents Events;
    ptr StreamData;
    xnetdialproc Done;
    ptr DoneData;
    const xnetdialownershipv1 *Policy;

    double Deadline; /* tuzTimer seconds; 0 none */
    xnetaddr *Candidates;
    size_t CandidateCount;
    size_t NextCandidate;
    size_t WinnerIndex;
    tuz::net::DialAttempt *Attempts;

    xerror *Error;
    xerror *CandidateError;
    xnetstream *Stream;
    xnetresult Result;
    uint32_t FinalState;

    uint64_t DeadlineTimer;
    uint64_t FallbackTimer;
    xnetpostnode StartPost;
    xnetpostnode ResolvedPost;
    xnetpostnode CancelPost;

    bool Started;
    bool Resolved;
    bool RacingBegun;
    bool Terminal;
    bool Finished;
    bool Completed;
    bool EngineHeld;
    bool Launching;
    bool Relaunch;
    xnetruntimeslot Slot;
    char Host[];
};

TUZ_BEGIN_DECLS

xnetdial *tuzNetDialCreate(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                           const xnetdialconfig *config, const xnetstreamevents *events, ptr streamData,
                           xnetdialproc done, ptr doneData, const xnetdialownershipv1 *policy,
                           xnetaddrlist *addresses);
void tuzNetDialStart(xnetworker *worker, ptr dial);
void tuzNetDialResolved(xnetresolveop *request, ptr dial);
void tuzNetDialRace(xnetdial *dial);
void tuzNetDialLaunch(xnetdial *dial);
void tuzNetDialAttempt(xnetdial *dial);
/* Settles the dial once: the claim word must move from expected to settled. */
bool tuzNetDialFinish(xnetdial *dial, xnetresult result, xnetstream *stream, const xerror *error,
                      uint32_t expected);
void tuzNetDialComplete(xnetdial *dial);
/* Timer at an absolute deadline whose context the runtime descriptor owns;
 * on the timer's worker it is adopted at once. */
uint64_t tuzNetEngineScheduleChecked(xnetengine *engine, xnetworker *worker, double deadline,
                                     xnettimerproc proc, ptr data, const xnetruntimeownershipv1 *runtime);
bool tuzNetDialRetain(xnetdial *dial);
void tuzNetDialRelease(xnetdial *dial);
/* Whether native work of the dial is in flight (holds, posts, hand-overs). */
bool tuzNetDialBusy(const xnetdial *dial);
const tuzownershipops *tuzNetDialOwnershipOps(void);

TUZ_END_DECLS

namespace tuz::net {

/* A cancel from any thread: moves the claim word from open to claimed and
 * posts run to the dial's worker with a reference and an in-flight count.
 * False when the dial is retired or claimed by a plan (STATE; a plan's own
 * preparation passes planned), already decided (no error), or refused by
 * its sealed worker (the claim reopened; refused, when set, raises what the
 * dial reports). */
template <class Dial, bool (*Retain)(Dial *), void (*Release)(Dial *)>
bool dialCancelPost(Dial *d, uint32_t retired, uint32_t open, uint32_t claimed, xnettaskproc run,
                    void (*refused)() = nullptr, bool planned = false)
{
    if (!d) {
        tuzRaiseArgument();
        return false;
    }
    if ((d->Flags.load(std::memory_order_acquire) & retired) || (!planned && d->ClaimPlan.load())) {
        tuzRaiseState();
        return false;
    }
    uint32_t expected = open;
    if (!d->Claim.compare_exchange_strong(expected, claimed, std::memory_order_acq_rel))
        return false;
    Retain(d);
    d->InFlight.fetch_add(1, std::memory_order_acq_rel);
    if (tuzNetWorkerPush(d->Worker, &d->CancelPost, run, d))
        return true;
    d->InFlight.fetch_sub(1, std::memory_order_acq_rel);
    expected = claimed;
    d->Claim.compare_exchange_strong(expected, open, std::memory_order_acq_rel);
    Release(d);
    if (refused)
        refused();
    return false;
}

/* The completion's first shared step, on the worker: the dial leaves its
 * engine (runtime slot, then hold) and publishes its final state. */
template <class Dial>
void dialLeaveEngine(Dial *d)
{
    {
        TuzErrorAside aside;
        tuzNetEngineSlotDetach(d->Engine, &d->Slot, nullptr);
    }
    if (d->EngineHeld) {
        d->EngineHeld = false;
        tuzNetEngineHoldDrop(d->Engine);
    }
    d->State.store(d->FinalState, std::memory_order_release);
}

/* The second: Done gets the outcome (the recorded error with withError),
 * then the owned policy drops its context; neither leaves an error behind. */
template <class Dial>
void dialDeliver(Dial *d, xnetstream *stream, bool withError)
{
    TuzErrorAside aside;
    d->Done(d, d->Result, stream, withError ? d->Error : nullptr, d->DoneData);
    if (d->Policy)
        d->Policy->Drop(d->DoneData);
}

using core::visitIf;

/* The owned Done policy's context, an edge until the completion dropped it. */
template <class Dial>
bool dialDoneEdge(const Dial *d, tuzownershipvisitor visitor, ptr context)
{
    return !d->Policy || d->Completed || visitor(tuzownershipref{d->DoneData, d->Policy->Ops}, context);
}

/* A native dial in the ownership graph: counted, traced and claimed only
 * while quiet (Busy false, and its engine quiet while the dial holds it),
 * reporting that engine and then Edges. */
template <class Dial, bool (*Busy)(const Dial *), bool (*Retain)(Dial *), void (*Release)(Dial *),
          bool (*Edges)(const Dial *, tuzownershipvisitor, ptr)>
struct DialSpec {
    using Type = Dial;
    static constexpr auto Refs = &Dial::RefCount;
    static constexpr auto Plan = &Dial::ClaimPlan;
    static bool busy(const Dial *d) { return Busy(d) || (d->EngineHeld && tuzNetEngineBusy(d->Engine)); }
    static bool edges(const Dial *d, tuzownershipvisitor visitor, ptr context)
    {
        return (!d->EngineHeld || visitIf(tuzNetEngineOwnership(d->Engine), visitor, context)) &&
               Edges(d, visitor, context);
    }
    static bool hold(Dial *d) { return Retain(d); }
    static void drop(Dial *d) { Release(d); }
};

/* The adapter admits only dials whose owned Done policy the plan lists. */
template <class Dial, bool (*Busy)(const Dial *), bool (*Retain)(Dial *), void (*Release)(Dial *),
          bool (*Edges)(const Dial *, tuzownershipvisitor, ptr)>
struct DialOwnership : core::Ownership<DialSpec<Dial, Busy, Retain, Release, Edges>> {
    using Base = core::Ownership<DialSpec<Dial, Busy, Retain, Release, Edges>>;

    template <class Policy>
    static const tuzownershipadapterv1 *adapter(tuzownershipref ref, const Policy *const *policies, size_t count)
    {
        const Dial *d = Base::certifiedOf(ref);
        return d && d->Policy && core::policyListed(d->Policy, policies, count) ? &Base::kAdapter : nullptr;
    }
};

}  // namespace tuz::net

#endif
