/* The TLS dial as a future: the dial kind the shared dial-future machine
 * drives (its value is the open stream, aborted when it cannot be
 * delivered), the plain form over tuzTlsDial, and the owned forms, whose
 * context owns the caller's data for as long as the stream may forward
 * events to it, over the owned dial with the future as its data. */
#include <tuz/memory.h>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/ownership_adapter.h"
#include "net/engine_internal.h"
#include "net/net_wait_internal.h"
#include "tls/error_internal.h"
#include "tls/tls_dial_internal.h"

namespace tuz::tls {

namespace {

/* ---- the kind ---- */

void valueDrop(ptr value, ptr) { tuzTlsStreamDestroy(static_cast<xtlsstream *>(value)); }

// Reports the stream as the value's one edge in the ownership graph, matching the single reference
// that valueDrop gives back.
bool valueTrace(const void *value, tuzownershipvisitor visitor, ptr context)
{
    return visitor(tuzTlsStreamOwnership(static_cast<const xtlsstream *>(value)), context);
}

constexpr xfuturepayloadownershipv1 kPayload = {
    .size = sizeof(xfuturepayloadownershipv1),
    .Drop = valueDrop,
    .Trace = valueTrace,
};

/* The owned forms' context: it owns the caller's data (one reference while
 * Live) and is held by the creating call and by the future's state. */
struct FutureContext {
    std::atomic<int32_t> Refs;
    // Reached by the shared ownership code through ContextSpec::Plan; the dial functions here do
    // not touch it.
    std::atomic<const void *> ClaimPlan;
    // Borrowed, not copied: the caller's record has to outlive the context, because events and the
    // final Drop are read from it.
    const xtlsstreamownershipv1 *Policy;
    ptr Data;
    // True while the context owes Data a Drop. It is cleared just before that Drop, or when
    // creation fails and the data stays with the caller.
    bool Live;
};

// Its address, not its value, is used: it travels beside the context pointer as a tag.
constexpr char kContextTag = 0;

// The mutation scope ends before the caller's Drop runs. Live is cleared first, so the context no
// longer reports data that is being dropped as an edge, and the caller's thread error is kept
// aside meanwhile.
void contextRelease(FutureContext *c)
{
    int32_t left;
    {
        TuzMutationScope scope;
        left = c->Refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    }
    if (left)
        return;
    if (c->Live) {
        TuzErrorAside aside;
        c->Live = false;
        c->Policy->Drop(c->Data);
    }
    tuzFree(c);
}

bool contextRetain(FutureContext *c) { return tuz::net::countHold(c->Refs); }

// Adapts the dial to the untyped calls of the future machine. Ref returns null when dialRetain
// refuses, and the value callbacks treat the untyped value as the open stream.
const xnetdialkind kKind = {
    .Ref = [](ptr d) -> ptr { return dialRetain(static_cast<xtlsdial *>(d)) ? d : nullptr; },
    .Destroy = [](ptr d) { dialRelease(static_cast<xtlsdial *>(d)); },
    .Cancel =
        [](ptr d) {
            TuzErrorAside aside; /* a decided dial refuses quietly */
            return tuzTlsDialCancel(static_cast<xtlsdial *>(d));
        },
    .Ownership = [](ptr d) { return tuzTlsDialOwnership(static_cast<const xtlsdial *>(d)); },
    .ValuePolicy = &kPayload,
    .AbortValue =
        [](ptr value) {
            if (!tuzTlsStreamAbort(static_cast<xtlsstream *>(value)))
                tuzClearError();
        },
    .ReleaseContext = [](xnetdialcontext c) { contextRelease(static_cast<FutureContext *>(c.Pointer)); },
};

// Carries one call's arguments to its start function. The record lives in the entry point's stack
// frame, so a start function must not keep a pointer to it.
struct Parameters {
    xnetengine *Engine;
    xnetresolver *Resolver;
    xnetproxy *Proxy;
    cstr Host;
    uint16_t Port;
    const xtlsclientconfig *Tls;
    const xtlsdialconfig *Config;
    const xtlsstreamevents *Events;
    ptr StreamData;
    // Set by ownedFuture when the caller's policy has a Read callback; it selects the dial policy
    // in ownedStart.
    bool Read;
};

xnetdialfuture *stateOf(ptr data) { return static_cast<xnetdialfuture *>(data); }

/* ---- plain ---- */

void plainDone(xtlsdial *, xnetresult result, xtlsstream *stream, const xerror *error, ptr data)
{
    // Completes before releasing, because the release gives up the reference that keeps the
    // future's state alive for this callback.
    tuzNetDialFutureComplete(stateOf(data), result, stream, error);
    tuzNetDialFutureRelease(stateOf(data));
}

ptr plainStart(xnetdialfuture *state, ptr parameters)
{
    auto *p = static_cast<Parameters *>(parameters);
    return tuzTlsDial(p->Engine, p->Resolver, p->Host, p->Port, p->Tls, p->Config, p->Events, p->StreamData,
                      plainDone, state);
}

/* ---- owned: events forwarded to the caller's record with its data ---- */

const FutureContext &contextOf(ptr state)
{
    // The owned dial's data is the future's state, so each forwarder goes from the state to the
    // context to find the caller's policy and data.
    return *static_cast<const FutureContext *>(tuzNetDialFutureContext(stateOf(state)).Pointer);
}

void forwardOpen(xtlsstream *s, ptr state)
{
    const FutureContext &c = contextOf(state);
    if (c.Policy->Events.Open)
        c.Policy->Events.Open(s, c.Data);
}

// Calls Read without a null test. That holds because dialPolicy installs this forwarder in its
// true form, which ownedStart picks only when the caller's policy has a Read.
void forwardRead(xtlsstream *s, const xnetbuf *buffer, ptr state)
{
    const FutureContext &c = contextOf(state);
    c.Policy->Events.Read(s, buffer, c.Data);
}

using EventSlot = void (*)(xtlsstream *, ptr);

// One body for the events that take just the stream and data. The slot is fixed at compile time:
// forward<&xtlsstreamevents::End> calls the caller's End, or does nothing if it is null.
template <EventSlot xtlsstreamevents::*Slot>
void forward(xtlsstream *s, ptr state)
{
    const FutureContext &c = contextOf(state);
    if (c.Policy->Events.*Slot)
        (c.Policy->Events.*Slot)(s, c.Data);
}

void forwardClose(xtlsstream *s, xnetresult result, const xerror *error, ptr state)
{
    const FutureContext &c = contextOf(state);
    if (c.Policy->Events.Close)
        c.Policy->Events.Close(s, result, error, c.Data);
}

// Unlike plainDone it does not release the state, since the policy's Drop, stateDrop, does that
// for the owned dial.
void ownedDone(xtlsdial *, xnetresult result, xtlsstream *stream, const xerror *error, ptr state)
{
    tuzNetDialFutureComplete(stateOf(state), result, stream, error);
}

void stateDrop(ptr state) { tuzNetDialFutureRelease(stateOf(state)); }

// Gives two static records that differ in Read. A caller without a Read callback must get the
// record whose Read is null, or forwardRead would call through a null pointer.
template <bool Read>
const xtlsdialownershipv1 &dialPolicy()
{
    static const xtlsdialownershipv1 policy = {
        .size = sizeof(xtlsdialownershipv1),
        .StreamEvents =
            {
                .Open = forwardOpen,
                .Read = Read ? forwardRead : nullptr,
                .End = forward<&xtlsstreamevents::End>,
                .Writable = forward<&xtlsstreamevents::Writable>,
                .Drain = forward<&xtlsstreamevents::Drain>,
                .Close = forwardClose,
                .Ticket = forward<&xtlsstreamevents::Ticket>,
            },
        .Done = ownedDone,
        .Drop = stateDrop,
        .Ops = tuzNetDialFutureOps(),
    };
    return policy;
}

// A null Proxy selects the direct dial, so the proxy entry point has to reject null before it gets
// here.
ptr ownedStart(xnetdialfuture *state, ptr parameters)
{
    auto *p = static_cast<Parameters *>(parameters);
    const xtlsdialownershipv1 *policy = p->Read ? &dialPolicy<true>() : &dialPolicy<false>();
    if (p->Proxy)
        return tuzTlsDialProxyOwnedV1(p->Engine, p->Resolver, p->Proxy, p->Host, p->Port, p->Tls, p->Config, state,
                                      policy);
    return tuzTlsDialOwnedV1(p->Engine, p->Resolver, p->Host, p->Port, p->Tls, p->Config, state, policy);
}

// The size must match exactly, and Drop, Count and Trace must be present. The event callbacks are
// not checked, as they may be null.
bool recordValid(const xtlsstreamownershipv1 *p)
{
    return p && p->size == sizeof(xtlsstreamownershipv1) && p->Drop && p->Ops && p->Ops->Count && p->Ops->Trace;
}

// Takes over the caller's data only on success. On any failure the data is not dropped and stays
// with the caller.
xfuture *ownedFuture(Parameters &p, ptr data, const xtlsstreamownershipv1 *policy)
{
    if (!data || !recordValid(policy)) {
        tuzRaiseArgument();
        return nullptr;
    }
    auto *c = static_cast<FutureContext *>(tuzCalloc(1, sizeof(FutureContext)));
    if (!c)
        return nullptr;
    // One reference for this call and one for the future's state. On success the release at the
    // end leaves 1, which the state gives back through ReleaseContext.
    c->Refs.store(2, std::memory_order_release);
    c->Policy = policy;
    c->Data = data;
    c->Live = true;
    p.Read = policy->Events.Read != nullptr;
    xfuture *future = tuzNetDialFutureCreateWith(&kKind, ownedStart, &p, xnetdialcontext{c, &kContextTag});
    if (!future) {
        // With Live false the final release frees the context without calling Drop. The state's
        // reference is taken back as well, so the count goes from 2 to 1 here and to 0 in
        // contextRelease.
        c->Live = false; /* failure consumes nothing */
        c->Refs.fetch_sub(1, std::memory_order_acq_rel);
    }
    contextRelease(c);
    return future;
}

/* ---- the context in the ownership graph ---- */

struct ContextSpec {
    using Type = FutureContext;
    static constexpr auto Refs = &FutureContext::Refs;
    static constexpr auto Plan = &FutureContext::ClaimPlan;
    // The caller's data is the only edge. Once it is no longer owned, the walk goes on with true
    // and no visit.
    static bool edges(const FutureContext *c, tuzownershipvisitor visitor, ptr context)
    {
        return !c->Live || visitor(tuzownershipref{c->Data, c->Policy->Ops}, context);
    }
    static bool hold(FutureContext *c) { return contextRetain(c); }
    static void drop(FutureContext *c) { contextRelease(c); }
};

using ContextOwnership = core::Ownership<ContextSpec>;

}  // namespace

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

// The plain form passes the caller's events and data straight to tuzTlsDial, so no context is
// needed and the caller must keep the data valid itself.
xfuture *tuzTlsDialAsync(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                         const xtlsclientconfig *tls, const xtlsdialconfig *config,
                         const xtlsstreamevents *streamEvents, ptr streamData)
{
    Parameters p = {engine, resolver, nullptr, host, port, tls, config, streamEvents, streamData, false};
    return tuzNetDialFutureCreate(&kKind, plainStart, &p);
}

xfuture *tuzTlsDialAsyncOwnedV1(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                                const xtlsclientconfig *tls, const xtlsdialconfig *config, ptr data,
                                const xtlsstreamownershipv1 *policy)
{
    // Events and stream data stay null because the owned form takes them from the policy and from
    // data.
    Parameters p = {engine, resolver, nullptr, host, port, tls, config, nullptr, nullptr, false};
    return ownedFuture(p, data, policy);
}

xfuture *tuzTlsDialProxyAsyncOwnedV1(xnetengine *engine, xnetresolver *resolver, xnetproxy *proxy, cstr host,
                                     uint16_t port, const xtlsclientconfig *tls, const xtlsdialconfig *config,
                                     ptr data, const xtlsstreamownershipv1 *policy)
{
    // Checked here because ownedStart reads a null proxy as a request for a direct dial, which
    // would silently bypass the proxy.
    if (!proxy) {
        argumentError("dial-tls-proxy", "TLS proxy is null");
        return nullptr;
    }
    Parameters p = {engine, resolver, proxy, host, port, tls, config, nullptr, nullptr, false};
    return ownedFuture(p, data, policy);
}

const tuzownershipquiescencev1 *tuzTlsDialFutureOwnershipQuiescenceV1Get(void)
{
    return &tuz::net::dialFutureQuiescence();
}

const tuzownershipadapterv1 *tuzTlsDialFutureOwnershipAdapterV1(tuzownershipref ref,
                                                               const tuzownershippreparationv1 **preparation)
{
    return tuzNetDialFutureAdapterFind(ref, &kKind, preparation);
}

const tuzownershipquiescencev1 *tuzTlsDialFutureContextOwnershipQuiescenceV1Get(void)
{
    return &ContextOwnership::kQuiescence;
}

const tuzownershipadapterv1 *tuzTlsDialFutureContextOwnershipAdapterV1(tuzownershipref ref,
                                                                      const xtlsstreamownershipv1 *const *policies,
                                                                      size_t count,
                                                                      const tuzownershippreparationv1 **preparation)
{
    // A null list is accepted when count is 0, though no policy can then match.
    if (!preparation || (count && !policies))
        return nullptr;
    const FutureContext *c = ContextOwnership::certifiedOf(ref);
    // Offers the adapter only for a certified context whose policy is one the caller listed;
    // anything else gives null.
    return c && tuz::core::policyListed(c->Policy, policies, count) ? ContextOwnership::offer(true, preparation) : nullptr;
}

// These getters return the same static records that ownedStart passes to the dial, so their
// addresses can be compared with those in use.
const xtlsdialownershipv1 *tuzTlsDialFutureDialPolicyV1Get(void) { return &dialPolicy<false>(); }
const xtlsdialownershipv1 *tuzTlsDialFutureDialPushPolicyV1Get(void) { return &dialPolicy<true>(); }
const xfutureproducerownershipv1 *tuzTlsDialFutureProducerPolicyV1Get(void)
{
    return tuzNetDialFutureProducerPolicy();
}
const xcancelwatchownershipv1 *tuzTlsDialFutureCancelPolicyV1Get(void) { return tuzNetDialFutureCancelPolicy(); }
const xfuturepayloadownershipv1 *tuzTlsDialFuturePayloadPolicyV1Get(void) { return &kPayload; }

}  // extern "C"
