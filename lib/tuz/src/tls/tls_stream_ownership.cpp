/* The TLS stream in the ownership graph. Owned streams (the OwnedV1
 * constructors) take a second engine hold and sit in the engine's slot list,
 * the slot standing for the stream's own reference until Close; their owner
 * record's data is an edge, and a second owner may take the events over
 * once. Count and Trace answer only while neither the stream nor its TCP
 * stream has work in flight. The adapter admits owned streams whose records
 * the plan lists; preparation shuts the TCP stream down for real and is
 * ready once the stream is closed, idle and out of the engine; Finish then
 * releases session, transport, error, owner data and engine holds outside
 * any callback. Plain streams are never admitted. */
#include <tuz/error.h>

#include <utility>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/ownership_adapter.h"
#include "core/spin_internal.h"
#include "net/stream_internal.h"
#include "tls/error_internal.h"
#include "tls/stream_internal.h"

namespace tuz::tls {

namespace {

using core::visitIf;

bool recordValid(const xtlsstreamownershipv1 *p)
{
    return p && p->size == sizeof(xtlsstreamownershipv1) && p->Drop && p->Ops && p->Ops->Count && p->Ops->Trace;
}

bool ownerValid(ptr data, const xtlsstreamownershipv1 *p) { return data && recordValid(p); }

uint32_t collectOf(const xtlsstream *s) { return s->Collect.load(std::memory_order_acquire); }

/* The stream's own work: a pinned call, a handler or callback on the
 * stack, a drive or a send running or posted, asynchronous operations. */
bool active(const xtlsstream *s)
{
    return s->Pins.load(std::memory_order_acquire) || s->Depth || s->Calling || s->Driving || s->Sending ||
           s->RedrivePosted || s->AsyncCount;
}

bool holdsClaim(const xtlsstream *s, const void *token) { return token && s->ClaimPlan.load() == token; }

void runtimeRelease(ptr data) { streamRelease(static_cast<xtlsstream *>(data)); }

/* Drops the owner data still in the record, each through its own record,
 * with the caller's error set aside. */
void ownersDrop(xtlsstream *s)
{
    ptr data = s->Data.exchange(nullptr, std::memory_order_acq_rel);
    ptr bound = std::exchange(s->BoundData, nullptr);
    TuzErrorAside aside;
    if (data && s->Policy)
        s->Policy->Drop(data);
    if (bound && s->BoundPolicy)
        s->BoundPolicy->Drop(bound);
}

void ownerHoldDrop(xtlsstream *s)
{
    if (std::exchange(s->EngineOwnerHeld, false))
        tuzNetEngineHoldDrop(s->Engine);
}

struct StreamSpec {
    using Type = xtlsstream;
    static constexpr auto Refs = &xtlsstream::Refs;
    static constexpr auto Plan = &xtlsstream::ClaimPlan;

    static bool busy(const xtlsstream *s)
    {
        xnetstream *t = streamTransport(s);
        return active(s) || (t && tuzNetStreamBusy(t));
    }

    static bool edges(const xtlsstream *s, tuzownershipvisitor visitor, ptr context)
    {
        tuzownershipref engine = tuzNetEngineOwnership(s->Engine);
        xnetstream *t = streamTransport(s);
        ptr data = s->Data.load(std::memory_order_acquire);
        return (!s->EngineHeld || visitor(engine, context)) && (!s->EngineOwnerHeld || visitor(engine, context)) &&
               visitIf(tuzNetStreamOwnership(t), visitor, context) &&
               (!s->BoundPolicy || visitIf(tuzownershipref{s->BoundData, s->BoundPolicy->Ops}, visitor, context)) &&
               (!s->Session || tuzTlsSessionOwnershipTrace(s->Session, visitor, context)) &&
               (!s->Policy || visitIf(tuzownershipref{data, s->Policy->Ops}, visitor, context)) &&
               visitIf(tuzErrorOwnership(s->Error), visitor, context) && streamAsyncTrace(s, visitor, context);
    }

    static bool hold(xtlsstream *s) { return !(collectOf(s) & kStreamCleared) && streamRetain(s); }
    static void drop(xtlsstream *s) { streamRelease(s); }

    static void restore(xtlsstream *s, const void *token)
    {
        if (!(collectOf(s) & kStreamCleared))
            core::planRestore(s->ClaimPlan, token);
    }

    /* Marks only: Hold is refused from here on, Finish does the work. */
    static void clear(xtlsstream *s, const void *token)
    {
        if (holdsClaim(s, token))
            s->Collect.fetch_or(kStreamCleared, std::memory_order_acq_rel);
    }

    /* Outside the freeze and outside callbacks: everything the stream owns
     * goes once; a repeated Finish finds nothing left. */
    static bool finish(xtlsstream *s, const void *token)
    {
        if (!holdsClaim(s, token) || !(collectOf(s) & kStreamCleared))
            return raise(XERR_STATE, XTLS_ERROR_STATE, "tls-stream-ownership",
                         "TLS stream ownership step does not hold the cleared claim");
        if (s->Collect.fetch_or(kStreamFinished, std::memory_order_acq_rel) & kStreamFinished)
            return true;
        xtlssession *session;
        xnetstream *transport;
        xerror *error;
        {
            TuzMutationScope scope;
            session = std::exchange(s->Session, nullptr);
            transport = s->Transport.exchange(nullptr, std::memory_order_acq_rel);
            error = std::exchange(s->Error, nullptr);
        }
        tuzTlsSessionDestroy(session);
        if (transport)
            tuzNetStreamDestroy(transport);
        tuzErrorFree(error);
        ownersDrop(s);
        streamOwnedLeave(s);
        if (std::exchange(s->EngineHeld, false))
            tuzNetEngineHoldDrop(s->Engine);
        ownerHoldDrop(s);
        return true;
    }

    /* Closed and delivered, the own reference gone with the slot, no timer,
     * and the TCP stream closed and idle. */
    static bool ready(const xtlsstream *s)
    {
        xnetstream *t = streamTransport(s);
        return s->Finished.load(std::memory_order_acquire) && !s->OwnHeld && !s->SlotRegistered &&
               !s->HandshakeTimer && !s->CloseTimer && !active(s) &&
               (!t || (tuz::net::streamState(t) == XNET_STREAM_CLOSED && !tuzNetStreamBusy(t)));
    }

    static tuzownershipprepareresult prepare(xtlsstream *s, const void *)
    {
        if (ready(s)) {
            s->Flags.fetch_or(XTLS_STREAM_RETIRED, std::memory_order_acq_rel);
            return TUZ_OWNERSHIP_PREPARE_READY;
        }
        xnetstream *t = streamTransport(s);
        if (!t) {
            raise(XERR_STATE, XTLS_ERROR_STATE, "tls-stream-ownership", "TLS stream has no transport to shut down");
            return TUZ_OWNERSHIP_PREPARE_FAILED;
        }
        return tuzNetStreamSchedule(t) ? TUZ_OWNERSHIP_PREPARE_BUSY : TUZ_OWNERSHIP_PREPARE_FAILED;
    }
};

using StreamOwnership = core::Ownership<StreamSpec>;

const xnetruntimeownershipv1 kRuntime = {
    .size = sizeof(xnetruntimeownershipv1),
    .Ops = &StreamOwnership::kOps,
    .Release = runtimeRelease,
    .OwnedTimers = nullptr,
    .OwnedTimerCount = 0,
};

/* A record the plan lists, and the second owner's too when one is bound. */
bool admitted(const xtlsstream *s, const xtlsstreamownershipv1 *const *policies, size_t count)
{
    return s->Policy && !active(s) && !(collectOf(s) & kStreamCleared) && recordValid(s->Policy) &&
           core::policyListed(s->Policy, policies, count) &&
           (!s->BoundPolicy || core::policyListed(s->BoundPolicy, policies, count));
}

/* The checks of every owned constructor: the record first, nothing made. */
bool ownedCheck(ptr data, const xtlsstreamownershipv1 *policy, xtlsstream **out)
{
    if (out)
        *out = nullptr;
    if (ownerValid(data, policy))
        return true;
    tuzRaiseArgument();
    return false;
}

}  // namespace

const tuzownershipops *streamOwnershipOps() { return &StreamOwnership::kOps; }

bool streamOwnedAdopt(xtlsstream *s)
{
    if (!tuzNetEngineHold(s->Engine))
        return false;
    s->EngineOwnerHeld = true;
    if (!tuzNetEngineSlotAttach(s->Engine, &s->Slot, s, &kRuntime)) {
        ownerHoldDrop(s);
        return false;
    }
    s->SlotRegistered = true;
    return true;
}

void streamOwnedLeave(xtlsstream *s)
{
    if (!std::exchange(s->SlotRegistered, false))
        return;
    TuzErrorAside aside;
    tuzNetEngineSlotDetach(s->Engine, &s->Slot, nullptr);
}

void streamOwnedUndo(xtlsstream *s)
{
    streamOwnedLeave(s);
    ownerHoldDrop(s);
}

void streamOwnedRelease(xtlsstream *s)
{
    streamOwnedLeave(s);
    ownersDrop(s);
    ownerHoldDrop(s);
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

xtlsstream *tuzTlsStreamConnectOwnedV1(xnetengine *engine, const xnetaddr *remote, uint32_t affinity,
                                       const xnetstreamconfig *transport, const struct xtlsclientconfig *tls,
                                       const xtlsstreamconfig *config, ptr data, const xtlsstreamownershipv1 *policy)
{
    if (!ownedCheck(data, policy, nullptr))
        return nullptr;
    return streamConnectCore(engine, remote, affinity, transport, tls, config, &policy->Events, data, policy);
}

bool tuzTlsStreamClientOwnedV1(xnetstream *transport, const struct xtlsclientconfig *tls,
                               const xtlsstreamconfig *config, ptr data, const xtlsstreamownershipv1 *policy,
                               xtlsstream **out)
{
    return ownedCheck(data, policy, out) &&
           streamClientCore(transport, tls, config, &policy->Events, data, policy, out);
}

bool tuzTlsStreamAttachOwnedV1(xnetstream *transport, xtlssession *session, const xtlsstreamconfig *config,
                               ptr data, const xtlsstreamownershipv1 *policy, xtlsstream **out)
{
    return ownedCheck(data, policy, out) &&
           streamAttachCore(transport, session, config, &policy->Events, data, policy, out);
}

bool tuzTlsStreamAcceptOwnedV1(xnetstream *transport, const xtlsserverconfig *tls, const xtlsstreamconfig *config,
                               ptr data, const xtlsstreamownershipv1 *policy, xtlsstream **out)
{
    return ownedCheck(data, policy, out) &&
           streamAcceptCore(transport, tls, config, &policy->Events, data, policy, out);
}

bool tuzTlsStreamBindEventsOwnedV1(xtlsstream *s, ptr data, const xtlsstreamownershipv1 *policy)
{
    if (!s || !ownerValid(data, policy)) {
        tuzRaiseArgument();
        return false;
    }
    xnetstream *t = streamTransport(s);
    if (streamBarred(s) || !s->Policy || s->BoundPolicy || !t || !tuz::net::streamOnWorker(t) ||
        streamState(s) != XTLS_STREAM_OPEN || !s->Opened || s->CloseDelivered || active(s) || s->ReadMore ||
        s->AsyncReceives) {
        tuzRaiseState();
        return false;
    }
    TuzMutationScope scope;
    TuzSpinGuard guard(&s->Lock);
    s->Events = policy->Events;
    s->BoundData = data;
    s->BoundPolicy = policy;
    return true;
}

tuzownershipref tuzTlsStreamOwnership(const xtlsstream *stream) { return StreamOwnership::ref(stream); }

const tuzownershipquiescencev1 *tuzTlsStreamOwnershipQuiescenceV1Get(void)
{
    return &StreamOwnership::kQuiescence;
}

const tuzownershipadapterv1 *tuzTlsStreamOwnershipAdapterV1(tuzownershipref ref,
                                                           const xtlsstreamownershipv1 *const *policies, size_t count,
                                                           const tuzownershippreparationv1 **preparation)
{
    bool ok = preparation && ref.Ops == &StreamOwnership::kOps && ref.Data && (policies || !count) &&
              admitted(StreamOwnership::of(ref.Data), policies, count);
    if (!ok)
        return nullptr;
    return StreamOwnership::offer(true, preparation);
}

const xnetruntimeownershipv1 *tuzTlsStreamRuntimeOwnershipV1Get(void) { return &kRuntime; }

const xnetstreameventsownershipv1 *tuzTlsStreamTransportOwnershipV1Get(void) { return streamTcpPolicy(); }

}  // extern "C"
