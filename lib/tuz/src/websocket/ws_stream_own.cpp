/* Owned WebSocket streams in the ownership graph. An owned stream holds its
 * data through the policy record, pins its worker's engine (the ownership
 * domain) and sits in the engine's slot list with a reference and a second
 * hold until its final close; the transport's owned binding holds the
 * attachment's reference. Count and Trace answer only for a consistent,
 * quiet participant. A checker that finds a dropped stream unreachable
 * prepares it (the policy's Retire, then an abort of the transport), and
 * once the final close took it out of the engine, clears and finishes it:
 * Finish drops the data and the pin once, outside any scope. */
#include <tuz/error.h>

#include <cstdlib>
#include <utility>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/ownership_adapter.h"
#include "websocket/ws_stream_internal.h"

namespace tuz::ws {

namespace {

constexpr uint32_t kCallsMax = UINT32_MAX;

uint32_t participant(const xwsstream *s) { return s->Participant.load(std::memory_order_acquire); }

tuzownershipref transportRef(const xwsstream *s)
{
    ptr t = s->Transport.load();
    if (!t)
        return {nullptr, nullptr};
    return s->Kind == kTransportTcp ? tuzNetStreamOwnership(static_cast<xnetstream *>(t))
                                    : tuzTlsStreamOwnership(static_cast<xtlsstream *>(t));
}

bool holdsClaim(const xwsstream *s, const void *token) { return token && s->ClaimToken.load() == token; }

struct StreamSpec {
    using Type = xwsstream;

    /* A call of the API or the drive task in flight. */
    static bool busy(const xwsstream *s) { return s->Calls.load() || s->DrivePosted.load(); }

    /* An owned participant whose fields agree: registered with its own
     * slot, or out of the engine after its final close. */
    static bool certified(const xwsstream *s)
    {
        uint32_t p = participant(s);
        if (!s->Policy || busy(s) || !s->DataHeld || !s->DomainPinned || s->ReaderRunning || (p & kFinalized))
            return false;
        if (s->Registered)
            return s->EventsBound && s->Registration.Engine == s->Domain && s->Registration.Data == s &&
                   s->Registration.Policy == wsStreamRuntime();
        return !s->EventsBound && (p & kClaimed);
    }

    static bool count(const xwsstream *s, size_t *count)
    {
        uint32_t n = s->Refs.load(std::memory_order_acquire);
        if (n == 0 || n > INT32_MAX)
            return false;
        *count = n;
        return true;
    }

    /* Domain pin, registration, data, initial blocks, transport, error. */
    static bool edges(const xwsstream *s, tuzownershipvisitor visitor, ptr context)
    {
        tuzownershipref domain = tuzNetEngineOwnership(s->Domain);
        return (!s->DomainPinned || visitor(domain, context)) && (!s->Registered || visitor(domain, context)) &&
               (!s->DataHeld || core::visitIf(tuzownershipref{s->Data, s->Policy->Ops}, visitor, context)) &&
               tuzNetBufOwnershipTrace(&s->Initial, visitor, context) &&
               core::visitIf(transportRef(s), visitor, context) &&
               core::visitIf(tuzErrorOwnership(s->FirstError.load()), visitor, context);
    }

    static bool hold(xwsstream *s) { return !(participant(s) & kFinalized) && wsStreamRetain(s); }
    static void drop(xwsstream *s) { wsStreamRelease(s); }

    static bool claim(xwsstream *s, const void *token);
    static void restore(xwsstream *s, const void *token) { core::planRestore(s->ClaimToken, token); }
    static void clear(xwsstream *s, const void *token);
    static bool finish(xwsstream *s, const void *token);

    /* Claimed and settled: closed, delivered, out of the engine, nothing
     * queued or armed and no transport left. */
    static bool ready(const xwsstream *s)
    {
        return (participant(s) & kClaimed) && !busy(s) && !s->Registered && !s->EventsBound && !s->ReaderRunning &&
               !s->CloseTimer && !s->OutHead && wsStreamState(s) == XWS_STREAM_CLOSED && s->CloseDelivered &&
               !s->Transport.load();
    }

    static tuzownershipprepareresult prepare(xwsstream *s, const void *token);
};

using Own = core::Ownership<StreamSpec>;

bool StreamSpec::claim(xwsstream *s, const void *token)
{
    size_t n;
    if (!token || !Own::count(s, &n))
        return false;
    const void *held = nullptr;
    return s->ClaimToken.compare_exchange_strong(held, token) || held == token;
}

void StreamSpec::clear(xwsstream *s, const void *token)
{
    if (holdsClaim(s, token) && ready(s))
        s->Participant.fetch_or(kClaimed | kFinalized);
}

/* The first call does the work; later calls repeat its answer. */
bool StreamSpec::finish(xwsstream *s, const void *token)
{
    if (participant(s) & kFinished)
        return s->FinishAnswer;
    if (!holdsClaim(s, token) || !(participant(s) & kFinalized)) {
        tuzRaiseState();
        return false;
    }
    if (s->Participant.fetch_or(kFinished) & kFinished)
        return s->FinishAnswer;
    ptr data = nullptr;
    xnetengine *domain = nullptr;
    xerror *error;
    {
        TuzMutationScope scope;
        if (std::exchange(s->DataHeld, false))
            data = std::exchange(s->Data, nullptr);
        if (std::exchange(s->DomainPinned, false))
            domain = s->Domain;
        error = s->FirstError.exchange(nullptr);
    }
    xerror *saved = tuzTakeError();
    tuzErrorFree(error);
    if (data)
        s->Policy->Drop(data);
    if (domain)
        tuzNetEngineHoldDrop(domain);
    xerror *raised = tuzTakeError();
    s->FinishAnswer = raised == nullptr;
    if (raised) {
        tuzErrorFree(saved);
        tuzSetErrorTake(raised);
    } else if (saved) {
        tuzSetErrorTake(saved);
    }
    return s->FinishAnswer;
}

tuzownershipprepareresult StreamSpec::prepare(xwsstream *s, const void *)
{
    if (ready(s)) {
        tuzNetBufClear(&s->Initial);
        return TUZ_OWNERSHIP_PREPARE_READY;
    }
    if (busy(s))
        return TUZ_OWNERSHIP_PREPARE_BUSY;
    bool first = !std::exchange(s->RetireIssued, true);
    if (first && s->Policy->Retire && s->DataHeld)
        s->Policy->Retire(s->Data);
    if (!s->Transport.load() || !first)
        return TUZ_OWNERSHIP_PREPARE_BUSY; // the abort is on its way to the final close
    return wsStreamAbortTransport(s) ? TUZ_OWNERSHIP_PREPARE_BUSY : TUZ_OWNERSHIP_PREPARE_FAILED;
}

void runtimeRelease(ptr data) { wsStreamRelease(static_cast<xwsstream *>(data)); }

const xnettimerproc kOwnedTimers[] = {wsStreamCloseTimerFired};

const xnetruntimeownershipv1 kRuntime = {
    .size = sizeof(xnetruntimeownershipv1),
    .Ops = &Own::kOps,
    .Release = runtimeRelease,
    .OwnedTimers = kOwnedTimers,
    .OwnedTimerCount = 1,
};

bool policyValid(const xwsstreamownershipv1 *p)
{
    return p && p->size == sizeof(xwsstreamownershipv1) && p->Drop && p->Ops && p->Ops->Count && p->Ops->Trace;
}

}  // namespace

const xnetruntimeownershipv1 *wsStreamRuntime() { return &kRuntime; }

bool wsStreamPolicyValid(const xwsstreamownershipv1 *policy) { return policyValid(policy); }

OwnedCall::OwnedCall(xwsstream *s)
{
    if (!wsStreamValid(s) || !wsStreamOwned(s))
        return;
    TuzMutationScope scope;
    ok_ = !(participant(s) & kFinalized) && !s->ClaimToken.load();
    // A saturated count refuses rather than wrapping.
    for (uint32_t n = s->Calls.load(); ok_;) {
        if (n == kCallsMax)
            ok_ = false;
        else if (s->Calls.compare_exchange_weak(n, n + 1))
            break;
    }
    if (ok_ && !wsStreamRetain(s)) {
        s->Calls.fetch_sub(1);
        ok_ = false;
    }
    if (!ok_) {
        tuzRaiseState();
        return;
    }
    s_ = s;
}

OwnedCall::~OwnedCall()
{
    if (!s_)
        return;
    {
        TuzMutationScope scope;
        s_->Calls.fetch_sub(1);
    }
    wsStreamRelease(s_);
}

bool wsStreamOwnedRegister(xwsstream *s, const xwsstreamownershipv1 *policy)
{
    TuzMutationScope scope;
    s->Policy = policy;
    s->Domain = s->Engine;
    if (!tuzNetEngineHold(s->Domain))
        return false;
    s->DomainPinned = true;
    s->DataHeld = true;
    if (!tuzNetEngineHold(s->Domain))
        return false;
    s->Refs.fetch_add(1); // the registration's
    if (!tuzNetEngineSlotAttach(s->Domain, &s->Registration, s, &kRuntime)) {
        s->Refs.fetch_sub(1);
        tuzNetEngineHoldDrop(s->Domain);
        return false;
    }
    s->Registered = true;
    return true;
}

void wsStreamOwnedUndo(xwsstream *s)
{
    if (!s->Policy)
        return;
    TuzErrorAside aside;
    TuzMutationScope scope;
    if (std::exchange(s->Registered, false)) {
        tuzNetEngineSlotDetach(s->Domain, &s->Registration, nullptr);
        tuzNetEngineHoldDrop(s->Domain);
        s->Refs.fetch_sub(1);
    }
    if (std::exchange(s->DomainPinned, false))
        tuzNetEngineHoldDrop(s->Domain);
    s->DataHeld = false;
    s->EventsBound = false;
    s->Domain = nullptr;
    s->Policy = nullptr;
}

void wsStreamOwnedDetach(xwsstream *s)
{
    if (s->Registered) {
        TuzMutationScope scope;
        const xnetruntimeownershipv1 *policy = nullptr;
        if (tuzNetEngineSlotDetach(s->Domain, &s->Registration, &policy) != s || policy != &kRuntime)
            abort(); // the engine's slot list no longer describes this stream
        s->Registered = false;
        s->EventsBound = false;
        s->Participant.fetch_or(kClaimed);
        tuzNetEngineHoldDrop(s->Domain);
    }
    wsStreamRelease(s);
}

void wsStreamOwnedFree(xwsstream *s)
{
    ptr data = std::exchange(s->DataHeld, false) ? s->Data : nullptr;
    TuzErrorAside aside;
    if (data)
        s->Policy->Drop(data);
    if (std::exchange(s->DomainPinned, false))
        tuzNetEngineHoldDrop(s->Domain);
}

}  // namespace tuz::ws

using namespace tuz::ws;

namespace {

/* The transport's owned binding holds the attachment's reference. */
void bindingDrop(ptr data) { wsStreamRelease(static_cast<xwsstream *>(data)); }

}  // namespace

extern "C" {

tuzownershipref tuzWsStreamOwnership(const xwsstream *stream)
{
    if (!stream)
        return {nullptr, nullptr};
    return {stream, stream->Policy ? &Own::kOps : nullptr};
}

const tuzownershipadapterv1 *tuzWsStreamOwnershipAdapterV1(tuzownershipref ref,
                                                          const xwsstreamownershipv1 *const *policies, size_t count,
                                                          const tuzownershippreparationv1 **preparation)
{
    if (!preparation)
        return nullptr;
    const xwsstream *s = ref.Ops == &Own::kOps ? static_cast<const xwsstream *>(ref.Data) : nullptr;
    size_t n;
    bool admitted = s && (policies || !count) && !StreamSpec::busy(s) &&
                    tuz::core::policyListed(s->Policy, policies, count) && Own::count(s, &n);
    return Own::offer(admitted, preparation);
}

const tuzownershipquiescencev1 *tuzWsStreamOwnershipQuiescenceV1Get(void) { return &Own::kQuiescence; }

const xnetruntimeownershipv1 *tuzWsStreamRuntimeOwnershipV1Get(void) { return &kRuntime; }

const xnetstreameventsownershipv1 *tuzWsStreamTcpEventsOwnershipV1Get(void)
{
    static const xnetstreameventsownershipv1 policy = {
        .size = sizeof(xnetstreameventsownershipv1),
        .Events = *wsStreamTcpEvents(),
        .Drop = bindingDrop,
        .Ops = &Own::kOps,
    };
    return &policy;
}

const xtlsstreamownershipv1 *tuzWsStreamTlsEventsOwnershipV1Get(void)
{
    static const xtlsstreamownershipv1 policy = {
        .size = sizeof(xtlsstreamownershipv1),
        .Events = *wsStreamTlsEvents(),
        .Drop = bindingDrop,
        .Ops = &Own::kOps,
    };
    return &policy;
}

}  // extern "C"
