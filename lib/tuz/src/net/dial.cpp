/* The TCP dial: creation (checks, engine hold, runtime slot, resolution
 * through the owned resolver form), and the race on the dial's worker —
 * candidates alternating families, attempts as hooked streams started one
 * fallback delay apart, the winner claim, deadline, cancel and the one
 * completion. Every decision goes through the claim word; the completion
 * waits until no attempt, timer or post still holds the dial. */
#include "core/core_internal.h"
#include "core/error_internal.h"
#include "net/dial_internal.h"
#include "net/net_internal.h"
#include "net/net_wait_internal.h"
#include "net/resolver_internal.h"
#include "net/stream_internal.h"

#include <tuz/memory.h>
#include <tuz/time.h>
#include <tuz/wait.h>

#include <cstring>

using tuz::net::DialAttempt;

namespace {

constexpr cstr kDomain = "tuz.net";
constexpr cstr kAddressesHost = "<addresses>";
constexpr cstr kConfigure = "configure-dial";

/* ---- references and holds ---- */

void hold(xnetdial *d)
{
    d->Holds.fetch_add(1, std::memory_order_acq_rel);
    tuzNetDialRetain(d);
}

/* Drops one hold and its reference; the last hold lets the completion run. */
void unhold(xnetdial *d)
{
    bool last = d->Holds.fetch_sub(1, std::memory_order_acq_rel) == 1;
    if (last && d->Finished && !d->Completed)
        tuzNetDialComplete(d);
    tuzNetDialRelease(d);
}

void freeDial(xnetdial *d)
{
    tuzNetAddrListDestroy(d->List);
    tuzErrorFree(d->ResolveError);
    tuzErrorFree(d->Error);
    tuzErrorFree(d->CandidateError);
    tuzNetResolveOpDestroy(d->Resolve);
    if (d->Stream) { /* built but never delivered */
        tuzNetStreamAbort(d->Stream);
        tuzNetStreamDestroy(d->Stream);
    }
    tuzFree(d->Candidates);
    tuzPlatformMutexDestroy(&d->Gate);
    tuzFree(d);
}

/* ---- errors ---- */

/* A new error with data and cause; when it cannot be built, the current
 * error or else the cause stands in. */
xerror *makeError(xerrkind kind, int32_t code, cstr operation, cstr message, cstr data, const xerror *cause)
{
    xerrordesc desc = {};
    desc.Kind = kind;
    desc.Code = code;
    desc.Domain = kDomain;
    desc.Operation = operation;
    desc.Message = message;
    desc.Data = data;
    desc.Cause = cause;
    if (xerror *e = tuzErrorBuild(&desc))
        return e;
    if (xerror *current = tuzTakeError())
        return current;
    return cause ? tuzErrorRef(cause) : nullptr;
}

xerrkind kindOr(const xerror *e, xerrkind fallback) { return e ? tuzErrorKind(e) : fallback; }

void recordCandidateError(xnetdial *d, const xnetaddr *candidate, xnetresult result, const xerror *cause)
{
    str endpoint = tuzNetAddrEndpointString(candidate);
    xerrkind kind = result == XNET_RESULT_TIMEOUT ? XERR_TIMEOUT : kindOr(cause, XERR_IO);
    xerror *e = makeError(kind, XNET_ERROR_DIAL_CONNECT, "connect-candidate", "TCP candidate connection failed",
                          endpoint, cause);
    tuzFree(endpoint);
    tuzClearError();
    tuzErrorFree(d->CandidateError);
    d->CandidateError = e;
}

/* Finishes with an error built from the row and the cause. */
void fail(xnetdial *d, xnetresult result, xerrkind kind, int32_t code, cstr operation, cstr message,
          const xerror *cause, uint32_t expected = kDialOpen)
{
    xerror *e = makeError(kind, code, operation, message, d->Host, cause);
    tuzNetDialFinish(d, result, nullptr, e, expected);
    tuzErrorFree(e);
}

/* ---- attempts ---- */

DialAttempt *attemptOf(ptr context) { return static_cast<DialAttempt *>(context); }

void abortAttempts(xnetdial *d, const DialAttempt *except)
{
    for (DialAttempt *a = d->Attempts; a; a = a->Next)
        if (a != except && a->Active && a->Stream) {
            a->Active = false;
            d->ActiveAttempts.fetch_sub(1, std::memory_order_relaxed);
            tuzNetStreamAbort(a->Stream);
        }
}

bool winnerClaimed(const xnetdial *d) { return d->Claim.load(std::memory_order_acquire) == kDialWinnerClaimed; }

bool attemptConnected(xnetstream *stream, ptr context)
{
    DialAttempt *a = attemptOf(context);
    xnetdial *d = a->Dial;
    uint32_t open = kDialOpen;
    if (d->Terminal || !d->Claim.compare_exchange_strong(open, kDialWinnerClaimed, std::memory_order_acq_rel))
        return false;
    if (!tuzNetStreamSetEventsConnecting(stream, &d->Events, d->StreamData)) {
        xerror *cause = tuzTakeError();
        recordCandidateError(d, &d->Candidates[a->Index], XNET_RESULT_ERROR, cause);
        tuzErrorFree(cause);
        d->Terminal = true;
        abortAttempts(d, nullptr);
        const xerror *last = d->CandidateError;
        fail(d, XNET_RESULT_ERROR, kindOr(last, XERR_IO), XNET_ERROR_DIAL_CONNECT, "connect-host",
             "all TCP connection attempts failed", last, kDialWinnerClaimed);
        return false;
    }
    a->Active = false;
    d->ActiveAttempts.fetch_sub(1, std::memory_order_relaxed);
    d->WinnerIndex = a->Index;
    abortAttempts(d, a);
    return true;
}

void attemptOpened(xnetstream *stream, ptr context)
{
    DialAttempt *a = attemptOf(context);
    xnetdial *d = a->Dial;
    TUZ_ASSERT(a->Stream == stream);
    a->Stream = nullptr; /* its reference goes to the completion */
    if (!tuzNetDialFinish(d, XNET_RESULT_OK, stream, nullptr, kDialWinnerClaimed))
        (void)stream; /* the losing finish aborted and released it */
}

void attemptClosed(xnetstream *, xnetresult result, const xerror *error, ptr context)
{
    DialAttempt *a = attemptOf(context);
    xnetdial *d = a->Dial;
    bool wasActive = a->Active;
    if (a->Active) {
        a->Active = false;
        d->ActiveAttempts.fetch_sub(1, std::memory_order_relaxed);
    }
    if (winnerClaimed(d) && d->WinnerIndex == a->Index && !d->Finished) {
        /* The winner closed before it could open. */
        recordCandidateError(d, &d->Candidates[a->Index], result, error);
        d->Terminal = true;
        const xerror *last = d->CandidateError;
        fail(d, XNET_RESULT_ERROR, kindOr(last, XERR_IO), XNET_ERROR_DIAL_CONNECT, "connect-host",
             "all TCP connection attempts failed", last, kDialWinnerClaimed);
        return;
    }
    if (!wasActive || d->Terminal || d->Claim.load(std::memory_order_acquire) != kDialOpen)
        return;
    d->AttemptsFailed.fetch_add(1, std::memory_order_relaxed);
    recordCandidateError(d, &d->Candidates[a->Index], result, error);
    if (d->ActiveAttempts.load(std::memory_order_relaxed) == 0 && d->FallbackTimer &&
        !tuzNetEngineTimerCancelCurrent(d->Engine, d->FallbackTimer))
        tuzClearError();
    tuzNetDialLaunch(d);
}

void attemptRelease(ptr context)
{
    DialAttempt *a = attemptOf(context);
    xnetdial *d = a->Dial;
    for (DialAttempt **link = &d->Attempts; *link; link = &(*link)->Next)
        if (*link == a) {
            *link = a->Next;
            break;
        }
    if (a->Stream)
        tuzNetStreamDestroy(a->Stream);
    tuzNetWorkerFree(d->Worker, a, sizeof *a);
    unhold(d);
}

/* ---- timers ---- */

void deadlineFired(xnetworker *, uint64_t id, xnetresult result, ptr data)
{
    auto *d = static_cast<xnetdial *>(data);
    if (d->DeadlineTimer == id)
        d->DeadlineTimer = 0;
    if (!d->Finished && !d->Terminal) {
        if (result == XNET_RESULT_OK) {
            d->Terminal = true;
            const xerror *last = d->CandidateError;
            fail(d, XNET_RESULT_TIMEOUT, XERR_TIMEOUT, XNET_ERROR_DIAL_CONNECT, "connect-host", "TCP dial timed out",
                 last);
        } else if (result == XNET_RESULT_ERROR) {
            xerror *cause = tuzTakeError();
            d->Terminal = true;
            fail(d, XNET_RESULT_ERROR, XERR_INTERNAL, XNET_ERROR_DIAL_CREATE, "schedule-dial",
                 "TCP dial deadline timer failed", cause);
            tuzErrorFree(cause);
        }
    }
    unhold(d);
}

void fallbackFired(xnetworker *, uint64_t id, xnetresult result, ptr data)
{
    auto *d = static_cast<xnetdial *>(data);
    if (d->FallbackTimer == id)
        d->FallbackTimer = 0;
    if (!d->Terminal && d->Claim.load(std::memory_order_acquire) == kDialOpen) {
        if (result == XNET_RESULT_OK) {
            if (d->NextCandidate < d->CandidateCount)
                tuzNetDialAttempt(d);
            tuzNetDialLaunch(d);
        } else if (result == XNET_RESULT_ERROR) {
            tuzClearError();
            while (d->NextCandidate < d->CandidateCount && !d->Terminal)
                tuzNetDialAttempt(d);
            tuzNetDialLaunch(d);
        }
    }
    unhold(d);
}

const xnettimerproc kOwnedTimers[] = {deadlineFired, fallbackFired};

void runtimeRelease(ptr data) { tuzNetDialRelease(static_cast<xnetdial *>(data)); }

const xnetruntimeownershipv1 kRuntime = {sizeof(xnetruntimeownershipv1), nullptr, runtimeRelease, kOwnedTimers,
                                         2};

const xnetruntimeownershipv1 *runtimeDescriptor()
{
    static const xnetruntimeownershipv1 descriptor = [] {
        xnetruntimeownershipv1 r = kRuntime;
        r.Ops = tuzNetDialOwnershipOps();
        return r;
    }();
    return &descriptor;
}

/* ---- resolution hand-over ---- */

void resolvedRun(xnetworker *, ptr data)
{
    auto *d = static_cast<xnetdial *>(data);
    d->Resolved = true;
    d->InFlight.fetch_sub(1, std::memory_order_acq_rel);
    if (d->Started && !d->RacingBegun)
        tuzNetDialRace(d);
    tuzNetDialRelease(d);
}

/* Carries the continuation to the worker (inline when refused). */
void resolvedPost(xnetdial *d)
{
    tuzNetDialRetain(d);
    d->InFlight.fetch_add(1, std::memory_order_acq_rel);
    if (!tuzNetWorkerPush(d->Worker, &d->ResolvedPost, resolvedRun, d))
        resolvedRun(d->Worker, d);
}

void resolverDrop(ptr data) { tuzNetDialRelease(static_cast<xnetdial *>(data)); }

xnetresolveownershipv1 resolverPolicyMake()
{
    return xnetresolveownershipv1{sizeof(xnetresolveownershipv1), tuzNetDialResolved, resolverDrop,
                                  tuzNetDialOwnershipOps()};
}

const xnetresolveownershipv1 *resolverPolicy()
{
    static const xnetresolveownershipv1 policy = resolverPolicyMake();
    return &policy;
}

/* ---- cancel ---- */

void cancelRun(xnetworker *, ptr data)
{
    auto *d = static_cast<xnetdial *>(data);
    if (!d->Finished) {
        d->Terminal = true;
        fail(d, XNET_RESULT_CANCELLED, XERR_CANCELLED, XNET_ERROR_DIAL_CONNECT, "cancel-dial",
             "TCP dial was cancelled", nullptr, kDialCancelClaimed);
    }
    d->InFlight.fetch_sub(1, std::memory_order_acq_rel);
    tuzNetDialRelease(d);
}

/* ---- candidates ---- */

uint16_t otherFamily(uint16_t f) { return f == XNET_FAMILY_IPV4 ? XNET_FAMILY_IPV6 : XNET_FAMILY_IPV4; }

/* Alternates the two families, each read in list order by its own cursor. */
size_t orderCandidates(const xnetdial *d, xnetaddr *out, size_t limit)
{
    const xnetaddrlist *list = d->List;
    size_t count = tuzNetAddrListCount(list);
    uint16_t first = (uint16_t)tuzEnumRaw(d->Config.Family);
    uint16_t second = 0;
    if (first == 0) {
        first = tuzNetAddrListGet(list, 0)->Family;
        second = otherFamily(first);
    }
    size_t cursor[2] = {0, 0};
    uint16_t family[2] = {first, second};
    size_t n = 0;
    int turn = 0;
    auto next = [&](int which) -> const xnetaddr * {
        if (family[which] == 0)
            return nullptr;
        while (cursor[which] < count) {
            const xnetaddr *a = tuzNetAddrListGet(list, cursor[which]++);
            if (a->Family == family[which])
                return a;
        }
        return nullptr;
    };
    while (n < limit) {
        const xnetaddr *a = next(turn);
        if (!a)
            a = next(1 - turn);
        if (!a)
            break;
        out[n] = *a;
        if (d->Port)
            out[n].Port = d->Port;
        n++;
        turn = 1 - turn;
    }
    return n;
}

bool configValid(const xnetdialconfig *c)
{
    int32_t family = tuzEnumRaw(c->Family);
    if ((family != 0 && family != 4 && family != 6) || c->Timeout < -1 || c->FallbackDelay < 0 ||
        c->MaxAttempts < 1 || c->MaxAttempts > 64) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_DIAL_CONFIG, kConfigure, "invalid TCP dial policy");
        return false;
    }
    if (!tuzNetStreamConfigCheck(&c->Stream)) {
        tuzRaiseWrapCurrent(XERR_ARGUMENT, kDomain, XNET_ERROR_DIAL_CONFIG, kConfigure,
                            "invalid TCP dial Stream configuration");
        return false;
    }
    return true;
}

bool listEligible(const xnetaddrlist *list, int32_t family)
{
    bool any = false;
    for (size_t i = 0; i < tuzNetAddrListCount(list); i++) {
        const xnetaddr *a = tuzNetAddrListGet(list, i);
        if (family != 0 && a->Family != family)
            continue;
        if (a->Port == 0) {
            tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_DIAL_CONFIG, kConfigure,
                        "resolved TCP endpoints require nonzero ports");
            return false;
        }
        any = true;
    }
    if (!any)
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_DIAL_CONFIG, kConfigure,
                    "resolved TCP endpoints have no eligible address");
    return any;
}

bool policyValid(ptr data, const xnetdialownershipv1 *p)
{
    return data && tuz::net::policyComplete(p, &xnetdialownershipv1::Done, &xnetdialownershipv1::Drop);
}

}  // namespace

extern "C" {

/* ---- references ---- */

bool tuzNetDialRetain(xnetdial *d)
{
    TuzMutationScope scope;
    return tuz::net::countHold(d->RefCount);
}

void tuzNetDialRelease(xnetdial *d)
{
    int32_t left;
    {
        TuzMutationScope scope;
        left = d->RefCount.fetch_sub(1) - 1;
    }
    if (left == 0)
        freeDial(d);
}

xnetdial *tuzNetDialRef(xnetdial *d)
{
    if (!d) {
        tuzRaiseArgument();
        return nullptr;
    }
    if ((d->Flags.load(std::memory_order_acquire) & kDialRetired) || !tuzNetDialRetain(d)) {
        tuzRaiseState();
        return nullptr;
    }
    return d;
}

void tuzNetDialDestroy(xnetdial *d)
{
    if (d)
        tuzNetDialRelease(d);
}

bool tuzNetDialBusy(const xnetdial *d)
{
    return d->Holds.load(std::memory_order_acquire) != 0 || d->InFlight.load(std::memory_order_acquire) != 0 ||
           (d->Finished && !d->Completed);
}

/* ---- configuration ---- */

void tuzNetDialConfigInit(xnetdialconfig *config)
{
    if (!config)
        return;
    *config = xnetdialconfig{};
    tuzNetStreamConfigInit(&config->Stream);
    config->Timeout = 30000;
    config->FallbackDelay = 250;
    config->MaxAttempts = 8;
}

bool tuzNetDialConfigValid(const xnetdialconfig *config)
{
    if (!config) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_DIAL_CONFIG, kConfigure, "invalid TCP dial policy");
        return false;
    }
    return configValid(config);
}

/* ---- creation ---- */

xnetdial *tuzNetDialCreate(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                           const xnetdialconfig *config, const xnetstreamevents *events, ptr streamData,
                           xnetdialproc done, ptr doneData, const xnetdialownershipv1 *policy,
                           xnetaddrlist *addresses)
{
    if (!engine || !done || (!addresses && (!resolver || !host || !*host || port == 0))) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_DIAL_CONFIG, kConfigure, "invalid TCP dial arguments");
        return nullptr;
    }
    xnetdialconfig c;
    if (config)
        c = *config;
    else
        tuzNetDialConfigInit(&c);
    if (!configValid(&c))
        return nullptr;
    if (addresses) {
        if (!listEligible(addresses, tuzEnumRaw(c.Family)))
            return nullptr;
        host = kAddressesHost;
        port = 0;
    }
    if (engine->State.load(std::memory_order_acquire) != XNET_ENGINE_RUNNING) {
        tuzNetRaise(XERR_CLOSED, XNET_ERROR_DIAL_CREATE, "create-dial", "TCP dial requires a running engine");
        return nullptr;
    }
    if (engine->WorkerCount == 0) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_DIAL_CREATE, "create-dial", "TCP dial requires an active worker");
        return nullptr;
    }
    if (!tuzNetEngineHold(engine)) {
        xerror *cause = tuzTakeError();
        xerror *e = makeError(kindOr(cause, XERR_CLOSED), XNET_ERROR_DIAL_CREATE, "create-dial",
                              "TCP dial could not hold the engine", nullptr, cause);
        tuzErrorFree(cause);
        tuzSetErrorTake(e);
        return nullptr;
    }
    size_t hostLength = strlen(host);
    auto *d = static_cast<xnetdial *>(tuzCalloc(1, sizeof(xnetdial) + hostLength + 1));
    if (!d) {
        tuzNetEngineHoldDrop(engine);
        return nullptr;
    }
    tuzsyserr err = tuzPlatformMutexInit(&d->Gate);
    if (err.Code) {
        tuzFree(d);
        tuzNetEngineHoldDrop(engine);
        tuzRaiseSystemData(kDomain, XNET_ERROR_DIAL_CREATE, "create-dial", err.Code, "TCP dial lock failed", err.Data);
        return nullptr;
    }
    memcpy(d->Host, host, hostLength + 1);
    d->RefCount.store(3); /* the caller, the runtime slot, the start hold */
    d->Holds.store(1);
    d->Engine = engine;
    d->EngineHeld = true;
    d->Worker = &engine->Workers[c.Affinity % engine->WorkerCount];
    d->Config = c;
    d->Port = port;
    if (events)
        d->Events = *events;
    d->StreamData = streamData;
    d->Done = done;
    d->DoneData = doneData;
    d->Policy = policy;
    d->WinnerIndex = SIZE_MAX;
    auto undo = [&] {
        xerror *e = tuzTakeError();
        if (d->Slot.Engine && !tuzNetEngineSlotDetach(engine, &d->Slot, nullptr))
            tuzClearError();
        tuzNetEngineHoldDrop(engine);
        d->Policy = nullptr;
        freeDial(d);
        tuzSetErrorTake(e);
        return nullptr;
    };
    if (!tuzNetEngineSlotAttach(engine, &d->Slot, d, runtimeDescriptor()))
        return undo();
    if (c.Timeout > 0)
        d->Deadline = __tuzWaitAfter(c.Timeout);
    if (addresses) {
        d->List = tuzNetAddrListRef(addresses);
        d->Resolved = true;
    } else {
        d->RefCount.fetch_add(1); /* the resolver's, given back by its Drop */
        d->Resolve = tuzNetResolverResolveOwnedV1(resolver, host, c.Family, d, resolverPolicy());
        if (!d->Resolve) {
            d->RefCount.fetch_sub(1);
            return undo();
        }
    }
    if (!tuzNetWorkerPush(d->Worker, &d->StartPost, tuzNetDialStart, d))
        tuzNetDialStart(d->Worker, d);
    return d;
}

xnetdial *tuzNetDial(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                     const xnetdialconfig *config, const xnetstreamevents *events, ptr streamData, xnetdialproc done,
                     ptr doneData)
{
    return tuzNetDialCreate(engine, resolver, host, port, config, events, streamData, done, doneData, nullptr,
                            nullptr);
}

xnetdial *tuzNetDialOwnedV1(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                            const xnetdialconfig *config, const xnetstreamevents *events, ptr streamData,
                            ptr doneData, const xnetdialownershipv1 *policy)
{
    if (!policyValid(doneData, policy)) {
        tuzRaiseArgument();
        return nullptr;
    }
    return tuzNetDialCreate(engine, resolver, host, port, config, events, streamData, policy->Done, doneData,
                            policy, nullptr);
}

xnetdial *tuzNetDialAddresses(xnetengine *engine, xnetaddrlist *addresses, const xnetdialconfig *config,
                              const xnetstreamevents *events, ptr streamData, xnetdialproc done, ptr doneData)
{
    if (!addresses) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_DIAL_CONFIG, kConfigure, "invalid TCP dial arguments");
        return nullptr;
    }
    return tuzNetDialCreate(engine, nullptr, nullptr, 0, config, events, streamData, done, doneData, nullptr,
                            addresses);
}

xnetdial *tuzNetDialAddressesOwnedV1(xnetengine *engine, xnetaddrlist *addresses, const xnetdialconfig *config,
                                     const xnetstreamevents *events, ptr streamData, ptr doneData,
                                     const xnetdialownershipv1 *policy)
{
    if (!policyValid(doneData, policy)) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!addresses) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_DIAL_CONFIG, kConfigure, "invalid TCP dial arguments");
        return nullptr;
    }
    return tuzNetDialCreate(engine, nullptr, nullptr, 0, config, events, streamData, policy->Done, doneData,
                            policy, addresses);
}

/* ---- the race ---- */

void tuzNetDialStart(xnetworker *, ptr data)
{
    auto *d = static_cast<xnetdial *>(data);
    d->Started = true;
    if (!d->Terminal && d->Deadline > 0) {
        hold(d);
        d->DeadlineTimer =
            tuzNetEngineScheduleChecked(d->Engine, d->Worker, d->Deadline, deadlineFired, d, runtimeDescriptor());
        if (!d->DeadlineTimer) {
            xerror *cause = tuzTakeError();
            d->Terminal = true;
            fail(d, XNET_RESULT_ERROR, XERR_AGAIN, XNET_ERROR_DIAL_CREATE, "schedule-dial",
                 "TCP dial deadline could not be scheduled", cause);
            tuzErrorFree(cause);
            unhold(d);
        }
    }
    if (d->Resolved && !d->RacingBegun)
        tuzNetDialRace(d);
}

void tuzNetDialResolved(xnetresolveop *request, ptr data)
{
    auto *d = static_cast<xnetdial *>(data);
    {
        TuzPlatformLockGuard guard(&d->Gate);
        if (tuzNetResolveOpState(request) == XNET_RESOLVE_RESOLVED)
            d->List = tuzNetResolveOpResult(request);
        if (!d->List) {
            const xerror *e = tuzNetResolveOpError(request);
            d->ResolveError = e ? tuzErrorRef(e) : tuzTakeError();
        }
    }
    tuzClearError();
    resolvedPost(d);
}

void tuzNetDialRace(xnetdial *d)
{
    d->RacingBegun = true;
    xnetaddrlist *list;
    xerror *resolveError;
    {
        TuzPlatformLockGuard guard(&d->Gate);
        list = d->List;
        resolveError = d->ResolveError;
        d->List = nullptr;
        d->ResolveError = nullptr;
    }
    tuzNetResolveOpDestroy(d->Resolve);
    d->Resolve = nullptr;
    if (d->Terminal) {
        /* settled before the addresses arrived */
    } else if (!list) {
        d->Terminal = true;
        fail(d, XNET_RESULT_ERROR, kindOr(resolveError, XERR_NOT_FOUND), XNET_ERROR_DIAL_RESOLVE, "resolve-host",
             "TCP host resolution failed", resolveError);
    } else {
        size_t limit = tuzNetAddrListCount(list);
        if (limit > d->Config.MaxAttempts)
            limit = d->Config.MaxAttempts;
        d->List = list; /* read by the ordering */
        d->Candidates = static_cast<xnetaddr *>(tuzMalloc(limit * sizeof(xnetaddr)));
        size_t n = d->Candidates ? orderCandidates(d, d->Candidates, limit) : 0;
        d->List = nullptr;
        if (n == 0) {
            xerror *cause = tuzTakeError();
            d->Terminal = true;
            fail(d, XNET_RESULT_ERROR, kindOr(cause, XERR_NOT_FOUND), XNET_ERROR_DIAL_RESOLVE, "resolve-host",
                 "TCP host resolution returned no usable addresses", cause);
            tuzErrorFree(cause);
        } else {
            d->CandidateCount = n;
            d->Addresses.store((uint32_t)n, std::memory_order_relaxed);
            d->State.store(XNET_DIAL_CONNECTING, std::memory_order_release);
            tuzNetDialLaunch(d);
        }
    }
    tuzNetAddrListDestroy(list);
    tuzErrorFree(resolveError);
    unhold(d); /* the start hold */
}

void tuzNetDialLaunch(xnetdial *d)
{
    if (d->Launching) { /* a failure inside an attempt's start: the outer loop goes on */
        d->Relaunch = true;
        return;
    }
    d->Launching = true;
    do {
        d->Relaunch = false;
        if (d->Terminal || d->Claim.load(std::memory_order_acquire) != kDialOpen)
            break;
        while (d->NextCandidate < d->CandidateCount && !d->Terminal &&
               d->Claim.load(std::memory_order_acquire) == kDialOpen) {
            if (d->ActiveAttempts.load(std::memory_order_relaxed) == 0 || d->Config.FallbackDelay == 0) {
                tuzNetDialAttempt(d);
                continue;
            }
            if (!d->FallbackTimer) {
                hold(d);
                d->FallbackTimer = tuzNetEngineScheduleChecked(d->Engine, d->Worker,
                                                               __tuzWaitAfter(d->Config.FallbackDelay),
                                                               fallbackFired, d, runtimeDescriptor());
                if (!d->FallbackTimer) {
                    tuzClearError();
                    d->Holds.fetch_sub(1, std::memory_order_acq_rel); /* never the last: the caller holds one */
                    tuzNetDialRelease(d);
                    while (d->NextCandidate < d->CandidateCount && !d->Terminal)
                        tuzNetDialAttempt(d);
                }
            }
            break;
        }
    } while (d->Relaunch);
    d->Launching = false;
    if (!d->Terminal && d->Claim.load(std::memory_order_acquire) == kDialOpen &&
        d->ActiveAttempts.load(std::memory_order_relaxed) == 0 && d->NextCandidate >= d->CandidateCount) {
        d->Terminal = true;
        const xerror *last = d->CandidateError;
        fail(d, XNET_RESULT_ERROR, kindOr(last, XERR_IO), XNET_ERROR_DIAL_CONNECT, "connect-host",
             "all TCP connection attempts failed", last);
    }
}

void tuzNetDialAttempt(xnetdial *d)
{
    size_t index = d->NextCandidate++;
    const xnetaddr *candidate = &d->Candidates[index];
    d->AttemptsStarted.fetch_add(1, std::memory_order_relaxed);
    auto *a = static_cast<DialAttempt *>(tuzNetWorkerAlloc(d->Worker, sizeof(DialAttempt)));
    xnetstream *s = nullptr;
    if (a) {
        a->Dial = d;
        a->Index = index;
        xnetstreamhooks hooks = {attemptConnected, attemptOpened, attemptClosed, attemptRelease, a};
        s = tuzNetStreamConnectHooked(d->Engine, candidate, d->Worker->Index, &d->Config.Stream, &hooks);
    }
    if (!s) {
        xerror *cause = tuzTakeError();
        d->AttemptsFailed.fetch_add(1, std::memory_order_relaxed);
        recordCandidateError(d, candidate, XNET_RESULT_ERROR, cause);
        tuzErrorFree(cause);
        if (a)
            tuzNetWorkerFree(d->Worker, a, sizeof *a);
        return;
    }
    hold(d);
    a->Stream = s;
    a->Active = true;
    a->Next = d->Attempts;
    d->Attempts = a;
    uint32_t active = d->ActiveAttempts.fetch_add(1, std::memory_order_relaxed) + 1;
    if (active > d->PeakAttempts.load(std::memory_order_relaxed))
        d->PeakAttempts.store(active, std::memory_order_relaxed);
    if (!tuzNetStreamStart(s)) {
        /* Not started, so no hook will run: undo by hand. */
        xerror *cause = tuzTakeError();
        s->HasHooks = false;
        s->Hooks = xnetstreamhooks{};
        tuzNetStreamAbort(s);
        a->Active = false;
        d->ActiveAttempts.fetch_sub(1, std::memory_order_relaxed);
        d->AttemptsFailed.fetch_add(1, std::memory_order_relaxed);
        recordCandidateError(d, candidate, XNET_RESULT_ERROR, cause);
        tuzErrorFree(cause);
        attemptRelease(a);
    }
}

bool tuzNetDialFinish(xnetdial *d, xnetresult result, xnetstream *stream, const xerror *error, uint32_t expected)
{
    if (!d->Claim.compare_exchange_strong(expected, kDialSettled, std::memory_order_acq_rel)) {
        if (stream) {
            tuzNetStreamAbort(stream);
            tuzNetStreamDestroy(stream);
        }
        return false;
    }
    if (!d->RacingBegun && d->Resolve) {
        tuzNetResolveOpCancel(d->Resolve);
        if (tuzNetResolveOpClaimCallback(d->Resolve))
            resolvedPost(d); /* the resolver will not call back: continue here */
    }
    d->Terminal = true;
    d->Finished = true;
    d->Error = error ? tuzErrorRef(error) : nullptr;
    d->Stream = stream;
    d->Result = result;
    d->FinalState = result == XNET_RESULT_OK          ? XNET_DIAL_CONNECTED
                    : result == XNET_RESULT_CANCELLED ? XNET_DIAL_CANCELLED
                                                      : XNET_DIAL_FAILED;
    if (d->DeadlineTimer && !tuzNetEngineTimerCancelCurrent(d->Engine, d->DeadlineTimer))
        tuzClearError();
    if (d->FallbackTimer && !tuzNetEngineTimerCancelCurrent(d->Engine, d->FallbackTimer))
        tuzClearError();
    if (result != XNET_RESULT_OK)
        abortAttempts(d, nullptr);
    if (d->Holds.load(std::memory_order_acquire) == 0 && !d->Completed)
        tuzNetDialComplete(d);
    return true;
}

void tuzNetDialComplete(xnetdial *d)
{
    d->Completed = true;
    tuz::net::dialLeaveEngine(d);
    xnetstream *stream = d->Stream;
    d->Stream = nullptr;
    tuz::net::dialDeliver(d, stream, true);
    d->Flags.fetch_or(kDialRetired, std::memory_order_acq_rel);
    tuzNetDialRelease(d); /* the runtime slot's */
}

/* ---- any thread ---- */

bool tuzNetDialCancel(xnetdial *d)
{
    return tuz::net::dialCancelPost<xnetdial, tuzNetDialRetain, tuzNetDialRelease>(
        d, kDialRetired, kDialOpen, kDialCancelClaimed, cancelRun, [] {
            tuzNetRaise(XERR_CLOSED, XNET_ERROR_DIAL_CONNECT, "cancel-dial", "network worker shutdown is sealed");
        });
}

xnetdialstate tuzNetDialState(const xnetdial *d)
{
    if (!d) {
        tuzRaiseArgument();
        return XNET_DIAL_FAILED;
    }
    return (xnetdialstate)d->State.load(std::memory_order_acquire);
}

const xerror *tuzNetDialError(const xnetdial *d)
{
    if (!d) {
        tuzRaiseArgument();
        return nullptr;
    }
    uint32_t state = d->State.load(std::memory_order_acquire);
    return state == XNET_DIAL_FAILED || state == XNET_DIAL_CANCELLED ? d->Error : nullptr;
}

bool tuzNetDialStats(const xnetdial *d, xnetdialstats *stats)
{
    if (!d || !stats) {
        tuzRaiseArgument();
        return false;
    }
    stats->State = (xnetdialstate)d->State.load(std::memory_order_acquire);
    stats->Addresses = d->Addresses.load(std::memory_order_relaxed);
    stats->AttemptsStarted = d->AttemptsStarted.load(std::memory_order_relaxed);
    stats->AttemptsFailed = d->AttemptsFailed.load(std::memory_order_relaxed);
    stats->ActiveAttempts = d->ActiveAttempts.load(std::memory_order_relaxed);
    stats->PeakAttempts = d->PeakAttempts.load(std::memory_order_relaxed);
    stats->HasWinner = stats->State == XNET_DIAL_CONNECTED;
    stats->WinnerIndex = stats->HasWinner ? d->WinnerIndex : 0;
    return true;
}

const xnetruntimeownershipv1 *tuzNetDialRuntimeOwnershipV1Get(void) { return runtimeDescriptor(); }
const xnetresolveownershipv1 *tuzNetDialResolverPolicyV1Get(void) { return resolverPolicy(); }

uint64_t tuzNetEngineScheduleChecked(xnetengine *engine, xnetworker *worker, double deadline, xnettimerproc proc,
                                     ptr data, const xnetruntimeownershipv1 *runtime)
{
    uint64_t id = tuzNetEngineScheduleCore(engine, worker->Index, deadline, proc, data, nullptr);
    if (id && runtime && tuzNetWorkerIsCurrent(worker) && !tuzNetWorkerTimerAdopt(worker, id, runtime))
        tuzClearError(); /* only the ownership view misses it */
    return id;
}

}  // extern "C"
