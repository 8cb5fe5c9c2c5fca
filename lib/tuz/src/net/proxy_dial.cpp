/* The proxy dial: creation (checks, engine hold, runtime slot, the TCP dial
 * to the proxy through its owned form), and on the dial's worker the event
 * binding on the proxy stream that runs the handshake, the pump that sends
 * handshake output in wiped copies, the hand-over of the tunnel to the
 * caller's events, deadline, cancel and the one completion. The claim word
 * decides between the tunnel, a cancel or time-out and every failure; the
 * completion waits until no start, timer, transport or binding holds it. */
#include "core/core_internal.h"
#include "core/error_internal.h"
#include "net/dial_internal.h"
#include "net/net_internal.h"
#include "net/proxy_internal.h"
#include "net/stream_internal.h"

#include <tuz/memory.h>
#include <tuz/time.h>
#include <tuz/wait.h>

#include <cstring>

namespace {

constexpr cstr kDomain = "tuz.net";
constexpr cstr kConfigure = "configure-proxy-dial";
constexpr cstr kDialOp = "dial-proxy";
constexpr cstr kHandshakeOp = "handshake-proxy";
constexpr cstr kSend = "send-proxy-handshake";

// Returns an error the caller must free, or null. If building fails, it falls back to the error
// now pending, then to a new reference on the cause, so callers must cope with both a different
// error and none.
xerror *makeError(xerrkind kind, int32_t code, cstr operation, cstr message, const xerror *cause)
{
    xerrordesc desc = {};
    desc.Kind = kind;
    desc.Code = code;
    desc.Domain = kDomain;
    desc.Operation = operation;
    desc.Message = message;
    desc.Cause = cause;
    if (xerror *e = tuzErrorBuild(&desc))
        return e;
    if (xerror *current = tuzTakeError())
        return current;
    return cause ? tuzErrorRef(cause) : nullptr;
}

/* ---- references and holds ---- */

void freeDial(xnetproxydial *d)
{
    // Reached from the last release and from a failed creation, so the transport, stream,
    // handshake, proxy and error may each still be null.
    tuzNetDialDestroy(d->Transport.load(std::memory_order_acquire));
    if (xnetstream *s = d->Stream.load(std::memory_order_acquire)) { /* never delivered */
        tuzNetStreamAbort(s);
        tuzNetStreamDestroy(s);
    }
    tuzNetProxyHandshakeDestroy(d->Handshake);
    tuzNetProxyRelease(d->Proxy);
    tuzErrorFree(d->Error);
    // The size is computed before the wipe because HostSize lies in the block being wiped. The
    // extra byte is the host's terminator.
    size_t size = sizeof(xnetproxydial) + d->HostSize + 1;
    tuzSecureZeroRaw(d, size);
    tuzFree(d);
}

// The outcome must be decided and the start step done, with no hold and no posted cancel
// outstanding. Finish, unhold and cancelRun each test this after their change, so whichever comes
// last triggers the completion, and Completed keeps it to one.
bool completable(const xnetproxydial *d)
{
    return d->Finished && d->Started && !d->Completed && d->Holds.load(std::memory_order_acquire) == 0 &&
           d->InFlight.load(std::memory_order_acquire) == 0;
}

// Each hold is paired with a reference: the count delays completion, the reference keeps the
// memory alive for the callback that will give it back.
void hold(xnetproxydial *d)
{
    d->Holds.fetch_add(1, std::memory_order_acq_rel);
    tuzNetProxyDialRetain(d);
}

// The hold goes first so that this call can be the one that completes. The reference goes last,
// because completion drops the runtime slot's reference and the dial must survive until this
// function returns.
void unhold(xnetproxydial *d)
{
    d->Holds.fetch_sub(1, std::memory_order_acq_rel);
    if (completable(d))
        tuzNetProxyDialComplete(d);
    tuzNetProxyDialRelease(d);
}

xnetproxydial *dialOf(ptr data) { return static_cast<xnetproxydial *>(data); }
bool cancelPending(const xnetproxydial *d) { return d->Claim.load(std::memory_order_acquire) == kProxyCancelClaimed; }

/* Aborts the proxy stream; its Close then finishes the dial with result. */
void abortStream(xnetproxydial *d, xnetstream *s, xnetresult result)
{
    // The first recorded result wins. If a handshake failure stored ERROR, a later cancel does not
    // change it. A recorded result also stops the pump.
    if (d->AbortResult == XNET_RESULT_OK)
        d->AbortResult = result;
    tuzNetStreamAbort(s);
}

/* ---- the binding on the proxy stream ---- */

void boundOpen(xnetstream *s, ptr data) { tuzNetProxyDialHandshake(s, data); }
// Input resumes a handshake waiting for the proxy's reply, while the low-water and drain events
// resume one whose output met the write limit.
void boundRead(xnetstream *, const xnetbuf *, ptr data) { tuzNetProxyDialPump(dialOf(data)); }
void boundLowWater(xnetstream *, size_t, ptr data) { tuzNetProxyDialPump(dialOf(data)); }
void boundDrain(xnetstream *, ptr data) { tuzNetProxyDialPump(dialOf(data)); }

// An end of stream during the handshake is a protocol failure. FailHandshake takes its own
// reference to the error, so the local one is freed here.
void boundEnd(xnetstream *s, ptr data)
{
    xnetproxydial *d = dialOf(data);
    if (d->Finished)
        return;
    xerror *e = makeError(XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, kHandshakeOp,
                          "proxy closed before completing the handshake", nullptr);
    tuzNetProxyDialFailHandshake(d, s, e);
    tuzErrorFree(e);
}

void boundClose(xnetstream *s, xnetresult result, const xerror *error, ptr data)
{
    xnetproxydial *d = dialOf(data);
    // A result recorded by abortStream outranks what the stream reports, since the abort was only
    // the means. A close that looks successful still becomes an error.
    if (d->AbortResult != XNET_RESULT_OK)
        result = d->AbortResult;
    else if (result == XNET_RESULT_OK)
        result = XNET_RESULT_ERROR; /* closed before the tunnel opened */
    tuzNetProxyDialFinish(d, result, error ? error : tuzNetStreamError(s));
}

// Gives back the hold taken in Attach. It may be the last one, in which case the dial completes
// from here.
void boundDrop(ptr data) { unhold(dialOf(data)); }

// Built once on first use and kept for the life of the program, so the stream may keep the
// pointer.
const xnetstreameventsownershipv1 *bindingPolicy()
{
    static const xnetstreameventsownershipv1 policy = [] {
        xnetstreameventsownershipv1 p = {};
        p.size = sizeof p;
        p.Events = xnetstreamevents{boundOpen, boundRead, boundEnd, nullptr, boundLowWater, boundDrain, boundClose};
        p.Drop = boundDrop;
        p.Ops = tuzNetProxyDialOwnershipOps();
        return p;
    }();
    return &policy;
}

/* ---- the transport dial ---- */

void transportDrop(ptr data) { unhold(dialOf(data)); }

// Hands the transport's outcome to Connected and returns the transport's hold through Drop.
const xnetdialownershipv1 *transportPolicy()
{
    static const xnetdialownershipv1 policy = {sizeof(xnetdialownershipv1), tuzNetProxyDialConnected, transportDrop,
                                               tuzNetProxyDialOwnershipOps()};
    return &policy;
}

/* ---- timer and posts ---- */

void deadlineFired(xnetworker *, uint64_t id, xnetresult result, ptr data)
{
    xnetproxydial *d = dialOf(data);
    // Clearing the id stops Finish from cancelling the timer whose callback is now running.
    if (d->DeadlineTimer == id)
        d->DeadlineTimer = 0;
    // OK means the deadline was reached and the dial is cancelled as timed out. ERROR leaves an
    // error pending that nobody here would report, so it is cleared. The hold is given back
    // whatever the result.
    if (result == XNET_RESULT_OK)
        tuzNetProxyDialCancelCore(d, true);
    else if (result == XNET_RESULT_ERROR)
        tuzClearError();
    unhold(d);
}

// The count in the runtime descriptor must match this array.
const xnettimerproc kOwnedTimers[] = {deadlineFired};

void runtimeRelease(ptr data) { tuzNetProxyDialRelease(dialOf(data)); }

const xnetruntimeownershipv1 *runtimeDescriptor()
{
    static const xnetruntimeownershipv1 descriptor = {sizeof(xnetruntimeownershipv1), tuzNetProxyDialOwnershipOps(),
                                                      runtimeRelease, kOwnedTimers, 1};
    return &descriptor;
}

// The in-flight count falls only after the cancel core has run, so a Finish inside it cannot
// complete the dial early. Completion is tested next, and the post's reference is released last.
void cancelRun(xnetworker *, ptr data)
{
    xnetproxydial *d = dialOf(data);
    tuzNetProxyDialCancelCore(d, false);
    d->InFlight.fetch_sub(1, std::memory_order_acq_rel);
    if (completable(d))
        tuzNetProxyDialComplete(d);
    tuzNetProxyDialRelease(d);
}

bool policyValid(ptr data, const xnetproxydialownershipv1 *p)
{
    return data && tuz::net::policyComplete(p, &xnetproxydialownershipv1::Done, &xnetproxydialownershipv1::Drop);
}

// Runs before the engine is held or memory allocated, so a failure here needs no cleanup.
bool configCheck(const xnetproxy *proxy, xstrview host, const xnetproxydialconfig &c)
{
    if (!tuzNetProxyHostCheck(host, kDialOp, "proxy target host is empty"))
        return false;
    if (!tuzNetStreamConfigCheck(&c.Transport.Stream))
        return false;
    // The proxy's reply collects in the stream's input, so a receive limit of 65536 over a read
    // limit of 32768 is refused: the stream could stop reading before the handshake had its bytes.
    if (c.ReceiveLimit < 4 || c.Transport.Stream.ReadLimit < c.ReceiveLimit) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_PROXY_LIMIT, kConfigure, "proxy receive limit must fit the TCP read limit");
        return false;
    }
    // The name limit is not applied to a numeric address.
    if (proxy->Type == XNET_PROXY_SOCKS5 && host.Size > kSocks5NameMax && !tuzNetProxyTargetNumeric(host)) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_PROXY_LIMIT, kConfigure, "SOCKS5 target host exceeds the protocol limit");
        return false;
    }
    if (proxy->Type != XNET_PROXY_SOCKS5 && proxy->Type != XNET_PROXY_HTTP_CONNECT) {
        tuzNetRaise(XERR_VALUE, XNET_ERROR_PROXY_CONFIG, kConfigure, "proxy type is invalid");
        return false;
    }
    // -1 and 0 both mean no deadline, because creation sets one only for positive values.
    if (c.Timeout < -1) {
        tuzRaiseRange();
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

/* ---- references ---- */

bool tuzNetProxyDialRetain(xnetproxydial *d)
{
    // Counts up only from a positive value, so a dial whose last reference is gone is not revived.
    int32_t n = d->RefCount.load();
    do {
        if (n <= 0)
            return false;
    } while (!d->RefCount.compare_exchange_weak(n, n + 1));
    return true;
}

void tuzNetProxyDialRelease(xnetproxydial *d)
{
    if (d->RefCount.fetch_sub(1) == 1)
        freeDial(d);
}

// Refuses a dial that has completed and been retired, even if other references still keep its
// memory alive.
xnetproxydial *tuzNetProxyDialRef(xnetproxydial *d)
{
    if (!d || (d->Flags.load(std::memory_order_acquire) & kProxyRetired) || !tuzNetProxyDialRetain(d)) {
        tuzRaiseArgument();
        return nullptr;
    }
    return d;
}

// Gives up the caller's reference without cancelling. A running dial keeps going on its other
// references and still reports its outcome.
void tuzNetProxyDialDestroy(xnetproxydial *d)
{
    if (d)
        tuzNetProxyDialRelease(d);
}

// Stays true from creation until the completion has run, including the gap between a decided
// outcome and its delivery.
bool tuzNetProxyDialBusy(const xnetproxydial *d)
{
    return d->Holds.load(std::memory_order_acquire) != 0 || d->InFlight.load(std::memory_order_acquire) != 0 ||
           !d->Started || (d->Finished && !d->Completed);
}

/* ---- configuration and creation ---- */

void tuzNetProxyDialConfigInit(xnetproxydialconfig *config)
{
    if (!config) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, "init-proxy-dial-config", "proxy dial config is null");
        return;
    }
    *config = xnetproxydialconfig{};
    tuzNetDialConfigInit(&config->Transport);
    config->Timeout = 30000;
    // This limit may not exceed the transport stream's ReadLimit, so a caller who raises it may
    // have to raise both.
    config->ReceiveLimit = 65536;
}

// Serves the plain and the owned form; policy is null for the plain one. A null return means
// neither Done nor the policy's Drop was called by this code, so the caller keeps its data. Once a
// dial is returned, failures arrive through the completion.
xnetproxydial *tuzNetProxyDialCreate(xnetengine *engine, xnetresolver *resolver, xnetproxy *proxy, xstrview host,
                                     uint16_t port, const xnetproxydialconfig *config,
                                     const xnetstreamevents *events, ptr streamData, xnetproxydialproc done,
                                     ptr doneData, const xnetproxydialownershipv1 *policy)
{
    if (!engine || !resolver || !proxy || !host.Data || host.Size == 0 || port == 0 || !done) {
        tuzRaiseArgument();
        return nullptr;
    }
    xnetproxydialconfig c;
    if (config)
        c = *config;
    else
        tuzNetProxyDialConfigInit(&c);
    if (!configCheck(proxy, host, c))
        return nullptr;
    // The hold is taken before the workers are looked at, and the zero check protects the modulo
    // that picks one.
    if (!tuzNetEngineHold(engine))
        return nullptr;
    if (engine->WorkerCount == 0) {
        tuzNetEngineHoldDrop(engine);
        tuzRaiseState();
        return nullptr;
    }
    // Zeroed memory supplies the host's terminator and leaves the handles null, which is what
    // freeDial relies on after a partial creation.
    auto *d = static_cast<xnetproxydial *>(tuzCalloc(1, sizeof(xnetproxydial) + host.Size + 1));
    if (!d) {
        tuzNetEngineHoldDrop(engine);
        return nullptr;
    }
    memcpy(d->Host, host.Data, host.Size);
    d->HostSize = host.Size;
    d->RefCount.store(3); /* the caller, the runtime slot, the start hold */
    // Matches the start hold, so nothing can complete the dial before the start step gives it
    // back.
    d->Holds.store(1);
    d->Engine = engine;
    d->EngineHeld = true;
    // With 4 workers, an affinity of 5 selects worker 1.
    d->Worker = &engine->Workers[c.Transport.Affinity % engine->WorkerCount];
    d->Config = c;
    d->Port = port;
    if (events)
        d->Events = *events;
    d->StreamData = streamData;
    d->Done = done;
    d->DoneData = doneData;
    d->Policy = policy;
    d->Proxy = tuzNetProxyRetain(proxy);
    // Saves the pending error first, because the cleanup may raise or clear others, and puts it
    // back at the end. The dial is freed directly, whatever its count, as creation has failed and
    // no caller has received it.
    auto undo = [&] {
        xerror *e = tuzTakeError();
        if (d->Slot.Engine && !tuzNetEngineSlotDetach(engine, &d->Slot, nullptr))
            tuzClearError();
        tuzNetEngineHoldDrop(engine);
        freeDial(d);
        tuzSetErrorTake(e);
        return nullptr;
    };
    if (!d->Proxy || !tuzNetEngineSlotAttach(engine, &d->Slot, d, runtimeDescriptor()))
        return undo();
    // Counted from creation, so queueing, resolving and connecting all use up the same allowance.
    if (c.Timeout > 0)
        d->Deadline = __tuzWaitAfter(c.Timeout);
    // Must come before the call, since the transport's callbacks may run on the worker before it
    // returns.
    hold(d); /* the transport's, given back by its Drop */
    xnetdial *transport = tuzNetDialOwnedV1(engine, resolver, d->Proxy->Host.Data, d->Proxy->Port, &c.Transport,
                                            nullptr, nullptr, d, transportPolicy());
    if (!transport) {
        // No Drop is relied on for a transport that was not created, so the hold and its reference
        // are taken back by hand.
        d->Holds.fetch_sub(1);
        d->RefCount.fetch_sub(1);
        return undo();
    }
    // Stored before the start step is queued, so that step can count on finding the transport.
    d->Transport.store(transport, std::memory_order_release);
    if (!tuzNetWorkerPush(d->Worker, &d->StartPost, tuzNetProxyDialStart, d)) {
        /* The worker stopped after the engine hold: the dial ends in order
         * with this error once the cancelled transport has let go of it. */
        xerror *e = makeError(XERR_CLOSED, XNET_ERROR_PROXY_CONNECT, kDialOp,
                              "proxy dial start was refused by its worker", nullptr);
        // Set before Finish, which then keeps this error instead of wrapping it in a general one.
        // Started must be true as well, both for completion and for Finish to cancel the
        // transport.
        d->Error = e;
        d->Started = true;
        tuzNetProxyDialFinish(d, XNET_RESULT_ERROR, e);
        unhold(d); /* the start hold */
    }
    return d;
}

xnetproxydial *tuzNetProxyDial(xnetengine *engine, xnetresolver *resolver, xnetproxy *proxy, xstrview host,
                               uint16_t port, const xnetproxydialconfig *config, const xnetstreamevents *events,
                               ptr streamData, xnetproxydialproc done, ptr doneData)
{
    return tuzNetProxyDialCreate(engine, resolver, proxy, host, port, config, events, streamData, done, doneData,
                                 nullptr);
}

// Requires non-null data and a complete policy. Done comes from the policy, so there is no
// separate callback to pass.
xnetproxydial *tuzNetProxyDialOwnedV1(xnetengine *engine, xnetresolver *resolver, xnetproxy *proxy,
                                      xstrview host, uint16_t port, const xnetproxydialconfig *config,
                                      const xnetstreamevents *events, ptr streamData, ptr doneData,
                                      const xnetproxydialownershipv1 *policy)
{
    if (!policyValid(doneData, policy)) {
        tuzRaiseArgument();
        return nullptr;
    }
    return tuzNetProxyDialCreate(engine, resolver, proxy, host, port, config, events, streamData, policy->Done,
                                 doneData, policy);
}

/* ---- worker steps ---- */

void tuzNetProxyDialStart(xnetworker *, ptr data)
{
    xnetproxydial *d = dialOf(data);
    if (!d->Finished && !cancelPending(d) && d->Deadline > 0) {
        // The deadline may pass while the start step is queued. Started is set first so that the
        // cancel core may attach a stream that has already arrived.
        if (tuzTimer() >= d->Deadline) {
            d->Started = true;
            tuzNetProxyDialCancelCore(d, true);
        } else {
            // The timer's hold, given back by deadlineFired, or below when scheduling fails.
            hold(d);
            d->DeadlineTimer =
                tuzNetEngineScheduleChecked(d->Engine, d->Worker, d->Deadline, deadlineFired, d, runtimeDescriptor());
            if (!d->DeadlineTimer) {
                xerror *cause = tuzTakeError();
                // A deadline that cannot be scheduled fails the dial instead of leaving it to run
                // without a limit. The start hold is still in place, so unhold cannot complete the
                // dial in the middle of this function.
                d->Started = true;
                tuzNetProxyDialFinish(d, XNET_RESULT_ERROR, cause);
                tuzErrorFree(cause);
                unhold(d);
            }
        }
    }
    d->Started = true;
    // A dial finished before Started was set has not had its transport cancelled by Finish. It is
    // done here, because completion has to wait for the transport's Drop.
    if (d->Finished && !d->Stream.load(std::memory_order_acquire)) {
        TuzErrorAside aside;
        tuzNetDialCancel(d->Transport.load(std::memory_order_acquire));
    }
    // Connected may have run before this step, in which case it only stored the stream and left
    // the binding to this line.
    if (d->Stream.load(std::memory_order_acquire) && !d->Bound)
        tuzNetProxyDialAttach(d);
    // A cancel claimed earlier may have found nothing to act on. Running the core again is allowed
    // while the claim says cancel.
    if (cancelPending(d))
        tuzNetProxyDialCancelCore(d, false);
    unhold(d); /* the start hold */
}

// Receives the transport's outcome. A failure finishes the dial. A stream is stored and from then
// on belongs to the dial, but it is bound only after the start step, which otherwise does the
// binding itself.
void tuzNetProxyDialConnected(xnetdial *transport, xnetresult result, xnetstream *stream, const xerror *error,
                              ptr data)
{
    xnetproxydial *d = dialOf(data);
    if (result != XNET_RESULT_OK) {
        tuzNetProxyDialFinish(d, result, error ? error : tuzNetDialError(transport));
        return;
    }
    d->Stream.store(stream, std::memory_order_release);
    if (d->Started)
        tuzNetProxyDialAttach(d);
}

// Installs the handshake events on the proxy stream, at most once.
void tuzNetProxyDialAttach(xnetproxydial *d)
{
    xnetstream *s = d->Stream.load(std::memory_order_acquire);
    if (!s || d->Bound)
        return;
    // The outcome is already known, so the stream is only aborted here. Complete or freeDial
    // destroys it.
    if (d->Finished) {
        tuzNetStreamAbort(s);
        return;
    }
    // A stream that has already closed cannot be relied on for a Close event, so the dial is
    // finished directly.
    if (tuzNetStreamState(s) == XNET_STREAM_CLOSED) {
        tuzNetProxyDialFinish(d, XNET_RESULT_ERROR, tuzNetStreamError(s));
        return;
    }
    hold(d); /* the binding's, given back by its Drop */
    if (!tuzNetStreamSetEventsOwnedV1(s, d, bindingPolicy())) {
        xerror *cause = tuzTakeError();
        // The binding was refused and will not give back its hold, so it is undone by hand. The
        // stream is aborted and the cause stored before Finish, which then reports that cause
        // unwrapped.
        d->Holds.fetch_sub(1);
        d->RefCount.fetch_sub(1);
        tuzNetStreamAbort(s);
        if (!d->Error)
            d->Error = cause ? tuzErrorRef(cause) : nullptr;
        tuzNetProxyDialFinish(d, XNET_RESULT_ERROR, cause);
        tuzErrorFree(cause);
        return;
    }
    d->Bound = true;
    // If the stream opened before the binding existed, its Open event is already past and the
    // handshake is started here.
    if (tuzNetStreamState(s) == XNET_STREAM_OPEN)
        tuzNetProxyDialHandshake(s, d);
}

void tuzNetProxyDialHandshake(xnetstream *s, ptr data)
{
    xnetproxydial *d = dialOf(data);
    // Both Attach and the Open event can lead here, and the second arrival must not replace a
    // running handshake.
    if (d->Handshake)
        return;
    if (cancelPending(d) || d->Finished) {
        abortStream(d, s, XNET_RESULT_CANCELLED);
        return;
    }
    xnetproxyhandshakeconfig hc;
    tuzNetProxyHandshakeConfigInit(&hc);
    hc.Proxy = d->Proxy;
    // The view points into the dial's own block, which outlives the handshake.
    hc.TargetHost = xstrview{d->Host, d->HostSize};
    hc.TargetPort = d->Port;
    hc.ReceiveLimit = d->Config.ReceiveLimit;
    hc.Pool = tuzNetStreamWorker(s)->Pool;
    d->Handshake = tuzNetProxyHandshakeCreate(&hc);
    if (!d->Handshake) {
        xerror *cause = tuzTakeError();
        tuzNetProxyDialFailHandshake(d, s, cause);
        tuzErrorFree(cause);
        return;
    }
    // From here tuzNetProxyDialState answers from the stored value instead of asking the
    // transport.
    d->State.store(XNET_PROXY_DIAL_HANDSHAKE, std::memory_order_release);
    tuzNetProxyDialPump(d);
}

/* One pass over the handshake's state; false when it must wait. */
static bool pumpPass(xnetproxydial *d, xnetstream *s)
{
    xnetproxyhandshake *h = d->Handshake;
    switch (tuzNetProxyHandshakeState(h)) {
    case XNET_PROXY_HANDSHAKE_WRITE: {
        size_t limit = d->Config.Transport.Stream.WriteLimit;
        size_t pending = tuzNetStreamPending(s);
        // No room to send. The low-water or drain event runs the pump again.
        if (pending >= limit)
            return false;
        xnetspan span;
        if (!tuzNetProxyHandshakeOutput(h, &span)) {
            xerror *e = makeError(XERR_INTERNAL, XNET_ERROR_PROXY_PROTOCOL, kSend,
                                  "proxy handshake entered WRITE without output", nullptr);
            tuzNetProxyDialFailHandshake(d, s, e);
            tuzErrorFree(e);
            return false;
        }
        // With a limit of 100, 80 bytes pending and 50 to send, n is 20. The other 30 remain in
        // the handshake for a later pass.
        size_t n = span.Size < limit - pending ? span.Size : limit - pending;
        xnetresult r = tuzNetStreamSendSecret(s, span.Data, n); /* a wiped copy */
        if (r == XNET_RESULT_AGAIN)
            return false;
        if (r != XNET_RESULT_OK) {
            xerror *cause = tuzTakeError();
            tuzNetProxyDialFailHandshake(d, s, cause);
            tuzErrorFree(cause);
            return false;
        }
        // The handshake must accept exactly what the stream took, or the two would disagree about
        // which byte comes next.
        if (tuzNetProxyHandshakeSent(h, n) != n) {
            tuzClearError();
            xerror *e = makeError(XERR_INTERNAL, XNET_ERROR_PROXY_PROTOCOL, kSend,
                                  "proxy handshake rejected acknowledged output", nullptr);
            tuzNetProxyDialFailHandshake(d, s, e);
            tuzErrorFree(e);
            return false;
        }
        return true;
    }
    case XNET_PROXY_HANDSHAKE_READ: {
        // The step reads from the stream's input, and the read update follows so that the stream
        // can account for the space freed. Any change of state returns true: an error reaches the
        // default case on the next pass, while an unchanged READ waits for more input.
        xnetproxyhandshakestate next = tuzNetProxyHandshakeStep(h, &s->Input);
        tuzNetStreamReadUpdate(s, true);
        if (next == XNET_PROXY_HANDSHAKE_ERROR)
            tuzClearError(); /* the handshake keeps it */
        return next != XNET_PROXY_HANDSHAKE_READ;
    }
    case XNET_PROXY_HANDSHAKE_READY: {
        uint32_t open = kProxyOpen;
        // This exchange settles the race with a cancel. If the cancel claimed first, the finished
        // handshake is given up and the stream aborted; if the tunnel wins, later cancels have no
        // effect.
        if (!d->Claim.compare_exchange_strong(open, kProxyTunnelClaimed, std::memory_order_acq_rel)) {
            abortStream(d, s, XNET_RESULT_CANCELLED);
            return false;
        }
        // Replaces the dial's binding with the caller's events. The old binding's Drop returns its
        // hold, without which the dial could not complete.
        if (!tuzNetStreamSetEvents(s, &d->Events, d->StreamData)) {
            xerror *cause = tuzTakeError();
            tuzNetProxyDialFailHandshake(d, s, cause);
            tuzErrorFree(cause);
            return false;
        }
        tuzNetProxyHandshakeDestroy(d->Handshake);
        d->Handshake = nullptr;
        {
            // The stream's own Open event went to the dial's binding, so it is replayed for the
            // caller. Bytes that followed the proxy's reply are already buffered and might bring
            // no new Read event, so they are announced as well. Both calls come before the
            // completion.
            TuzErrorAside aside;
            if (d->Events.Open)
                d->Events.Open(s, d->StreamData);
            if (d->Events.Read && tuzNetStreamAvailable(s))
                d->Events.Read(s, &s->Input, d->StreamData);
        }
        tuzNetProxyDialFinish(d, XNET_RESULT_OK, nullptr);
        return false;
    }
    default:
        tuzNetProxyDialFailHandshake(d, s, tuzNetProxyHandshakeError(h));
        return false;
    }
}

// Sending or updating the read side can call back into the pump. The inner call only sets Repump,
// and the outer loop makes another round, so passes never nest and no wake-up is lost.
void tuzNetProxyDialPump(xnetproxydial *d)
{
    if (d->Pumping) {
        d->Repump = true;
        return;
    }
    xnetstream *s = d->Stream.load(std::memory_order_acquire);
    d->Pumping = true;
    do {
        d->Repump = false;
        // Tested again before each pass, because a pass may finish the dial, hand over the stream
        // and clear the handshake, or record an abort.
        while (!d->Finished && d->Handshake && !cancelPending(d) && d->AbortResult == XNET_RESULT_OK &&
               pumpPass(d, s)) {
        }
    } while (d->Repump && !d->Finished);
    d->Pumping = false;
}

// Keeps the first error and aborts the stream without finishing the dial. The stream's Close event
// leads to boundClose, which calls Finish with the recorded result. The caller still owns the
// error it passed in.
void tuzNetProxyDialFailHandshake(xnetproxydial *d, xnetstream *s, const xerror *error)
{
    if (!d->Error)
        d->Error = error ? tuzErrorRef(error)
                         : makeError(XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, kHandshakeOp,
                                     "proxy handshake failed", nullptr);
    abortStream(d, s, cancelPending(d) ? XNET_RESULT_CANCELLED : XNET_RESULT_ERROR);
}

// The worker's side of a cancel or time-out. It may run more than once for the same dial.
void tuzNetProxyDialCancelCore(xnetproxydial *d, bool timedOut)
{
    if (d->Finished)
        return;
    uint32_t open = kProxyOpen;
    // On failure, open holds the current claim. A cancel already claimed is carried on, whereas a
    // tunnel or a settled dial is left alone. Only the first claimant sets TimedOut, so a deadline
    // that fires after a user's cancel still reports a cancel.
    if (d->Claim.compare_exchange_strong(open, kProxyCancelClaimed, std::memory_order_acq_rel)) {
        d->TimedOut = timedOut;
    } else if (open != kProxyCancelClaimed) {
        return;
    }
    xnetstream *s = d->Stream.load(std::memory_order_acquire);
    if (s) {
        // Binding first lets the abort's Close event reach the dial. Attach can itself finish the
        // dial, hence the check after it.
        if (!d->Bound && d->Started)
            tuzNetProxyDialAttach(d);
        if (d->Finished)
            return;
        if (tuzNetStreamState(s) == XNET_STREAM_CLOSED)
            tuzNetProxyDialFinish(d, XNET_RESULT_CANCELLED, tuzNetStreamError(s));
        else
            abortStream(d, s, XNET_RESULT_CANCELLED);
        return;
    }
    TuzErrorAside aside;
    // Without a stream, the cancelled transport reports back through Connected, which finishes the
    // dial.
    tuzNetDialCancel(d->Transport.load(std::memory_order_acquire));
}

// Decides the outcome once, and later calls return at the first test. It delivers nothing itself
// unless all holds are already gone.
void tuzNetProxyDialFinish(xnetproxydial *d, xnetresult result, const xerror *error)
{
    if (d->Finished)
        return;
    uint32_t open = kProxyOpen;
    // If a cancel was claimed first, a connection error arriving now is reported as CANCELLED. A
    // claimed tunnel also fails the exchange but keeps its result.
    if (!d->Claim.compare_exchange_strong(open, kProxySettled, std::memory_order_acq_rel) &&
        open == kProxyCancelClaimed)
        result = XNET_RESULT_CANCELLED;
    d->Finished = true;
    // Completion still waits for deadlineFired to give back the timer's hold.
    if (d->DeadlineTimer) {
        TuzErrorAside aside;
        tuzNetEngineTimerCancelCurrent(d->Engine, d->DeadlineTimer);
    }
    if (result != XNET_RESULT_OK) {
        // The new error is built before the old one is freed, because the old one may be its
        // cause. The result changes from CANCELLED to TIMEOUT, so the final state below is FAILED.
        if (d->TimedOut) {
            xerror *e = makeError(XERR_TIMEOUT, XNET_ERROR_PROXY_CONNECT, kDialOp,
                                  "proxy dial timed out before the tunnel opened", d->Error ? d->Error : error);
            tuzErrorFree(d->Error);
            d->Error = e;
            result = XNET_RESULT_TIMEOUT;
        } else if (!d->Error) {
            d->Error = result == XNET_RESULT_CANCELLED
                           ? makeError(XERR_CANCELLED, XNET_ERROR_PROXY_CONNECT, kDialOp, "proxy dial was cancelled",
                                       error)
                           : makeError(XERR_IO, XNET_ERROR_PROXY_CONNECT, kDialOp,
                                       "proxy dial failed before the tunnel opened", error);
        }
        xnetstream *s = d->Stream.load(std::memory_order_acquire);
        if (s && tuzNetStreamState(s) != XNET_STREAM_CLOSED)
            tuzNetStreamAbort(s);
        // Before the start step the transport pointer may not be stored yet, so the cancel is left
        // to Start.
        if (!s && d->Started) {
            TuzErrorAside aside;
            tuzNetDialCancel(d->Transport.load(std::memory_order_acquire));
        }
    }
    d->Result = result;
    // State itself is not changed here, so other threads do not see the outcome from this step
    // alone.
    d->FinalState = result == XNET_RESULT_OK          ? XNET_PROXY_DIAL_CONNECTED
                    : result == XNET_RESULT_CANCELLED ? XNET_PROXY_DIAL_CANCELLED
                                                      : XNET_PROXY_DIAL_FAILED;
    if (completable(d))
        tuzNetProxyDialComplete(d);
}

// Runs once, after the last hold. Completed is set first, so a hold given back during the steps
// below cannot start a second completion. The dial leaves the engine before the outcome is
// delivered.
void tuzNetProxyDialComplete(xnetproxydial *d)
{
    d->Completed = true;
    d->Claim.store(kProxySettled, std::memory_order_release);
    tuzNetProxyHandshakeDestroy(d->Handshake);
    d->Handshake = nullptr;
    tuz::net::dialLeaveEngine(d);
    // Taking the stream out of the dial keeps freeDial from destroying it later. On success it
    // passes to the receiver; otherwise the receiver gets null and the stream is destroyed after
    // delivery.
    xnetstream *stream = d->Stream.exchange(nullptr, std::memory_order_acq_rel);
    bool ok = d->Result == XNET_RESULT_OK;
    tuz::net::dialDeliver(d, ok ? stream : nullptr, !ok);
    d->Events = xnetstreamevents{};
    d->StreamData = nullptr;
    if (!ok && stream) {
        tuzNetStreamAbort(stream);
        tuzNetStreamDestroy(stream);
    }
    // From now on tuzNetProxyDialRef refuses the dial. The release after it may free the block, so
    // it has to be the last step.
    d->Flags.fetch_or(kProxyRetired, std::memory_order_acq_rel);
    tuzNetProxyDialRelease(d); /* the runtime slot's */
}

/* ---- any thread ---- */

bool tuzNetProxyDialCancel(xnetproxydial *d)
{
    // A refused post fails as the TCP dial's cancel does: false alone would
    // read as "already decided".
    return tuz::net::dialCancelPost<xnetproxydial, tuzNetProxyDialRetain, tuzNetProxyDialRelease>(
        d, kProxyRetired, kProxyOpen, kProxyCancelClaimed, cancelRun, [] {
            tuzNetRaise(XERR_CLOSED, XNET_ERROR_PROXY_CONNECT, "cancel-proxy-dial",
                        "network worker shutdown is sealed");
        });
}

xnetproxydialstate tuzNetProxyDialState(const xnetproxydial *d)
{
    if (!d) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PROXY_CREATE, "state-proxy-dial", "proxy dial is null");
        return XNET_PROXY_DIAL_FAILED;
    }
    uint32_t stored = d->State.load(std::memory_order_acquire);
    // Once the handshake has begun, the dial's own state is authoritative. This relies on the
    // final states ranking above HANDSHAKE in the enum.
    if (stored >= XNET_PROXY_DIAL_HANDSHAKE)
        return (xnetproxydialstate)stored;
    xnetdial *transport = d->Transport.load(std::memory_order_acquire);
    if (!transport)
        return XNET_PROXY_DIAL_RESOLVING;
    switch (tuzNetDialState(transport)) {
    case XNET_DIAL_CONNECTING:
        return XNET_PROXY_DIAL_CONNECTING;
    // The TCP side is done but the handshake has not stored its state yet, so the step now due is
    // reported.
    case XNET_DIAL_CONNECTED:
        return XNET_PROXY_DIAL_HANDSHAKE;
    // Also covers a transport that has failed or been cancelled, until the dial stores its own
    // final state.
    default:
        return XNET_PROXY_DIAL_RESOLVING;
    }
}

const xerror *tuzNetProxyDialError(const xnetproxydial *d)
{
    if (!d) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PROXY_CREATE, "error-proxy-dial", "proxy dial is null");
        return nullptr;
    }
    uint32_t state = d->State.load(std::memory_order_acquire);
    // The error can still be replaced while the dial runs, so it is shown only once a final state
    // is stored. No reference is added: the pointer is good only while the caller keeps the dial.
    return state == XNET_PROXY_DIAL_FAILED || state == XNET_PROXY_DIAL_CANCELLED ? d->Error : nullptr;
}

bool tuzNetProxyDialStats(const xnetproxydial *d, xnetproxydialstats *stats)
{
    if (!d || !stats) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PROXY_CREATE, "stats-proxy-dial",
                    "proxy dial or statistics output is null");
        return false;
    }
    xnetdial *transport = d->Transport.load(std::memory_order_acquire);
    // The transport is stored during creation, so it can be missing only before that point.
    if (!transport) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_PROXY_CONNECT, "stats-proxy-dial", "proxy TCP dial is not available");
        return false;
    }
    stats->State = tuzNetProxyDialState(d);
    return tuzNetDialStats(transport, &stats->Transport);
}

// These return the same static descriptors that the dial registers, so their addresses can be
// compared.
const xnetruntimeownershipv1 *tuzNetProxyDialRuntimeOwnershipV1Get(void) { return runtimeDescriptor(); }
const xnetdialownershipv1 *tuzNetProxyDialTransportOwnershipV1Get(void) { return transportPolicy(); }
const xnetstreameventsownershipv1 *tuzNetProxyDialStreamOwnershipV1Get(void) { return bindingPolicy(); }

}  // extern "C"
