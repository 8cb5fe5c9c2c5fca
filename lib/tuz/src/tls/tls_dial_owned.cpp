/* The owned TLS dials: checked owner records, a record pinned to its worker
 * and linked into the engine's slot list, an owned deadline timer, an owned
 * TCP or proxy dial without stream events, and, once the transport connects,
 * the held session attached to the connection with the dial's forwarding
 * record, whose events reach the caller's only after the open step. A
 * cancel is posted to the dial's worker. */
#include <tuz/memory.h>

#include <cstring>

#include "core/error_internal.h"
#include "net/dial_internal.h"
#include "tls/error_internal.h"
#include "tls/stream_internal.h"
#include "tls/tls_dial_internal.h"

namespace tuz::tls {

namespace {

// The transport, stream and slot registrations below pass the record itself as their data; the
// caller's own data stays in DoneData.
xtlsdial *dialOf(ptr data) { return static_cast<xtlsdial *>(data); }

bool policyValid(const xtlsdialownershipv1 *p)
{
    // The stream events are not named here: their callbacks may be null, and the forwarders test
    // for that.
    return tuz::net::policyComplete(p, &xtlsdialownershipv1::Done, &xtlsdialownershipv1::Drop);
}

// Disposes of a connected transport that no TLS stream will take over. An error from the abort is
// cleared so that it does not stay behind as the current error.
void dropStream(xnetstream *t)
{
    if (!tuzNetStreamAbort(t))
        tuzClearError();
    tuzNetStreamDestroy(t);
}

/* ---- the transport ---- */

/* On the dial's worker, once: a connection in time becomes the stream. */
void transportDone(xtlsdial *d, xnetresult result, xnetstream *t, const xerror *error)
{
    // Set before any return, since dialBusy reports the dial as working until this is true,
    // whatever the outcome.
    d->TransportDone.store(true, std::memory_order_release);
    if (result != XNET_RESULT_OK) {
        dialComplete(d, result, error);
        return;
    }
    // A cancel or deadline that won while the transport was connecting ends here, before the
    // session is used; the session stays with the record.
    if (dialInterrupted(d)) {
        dropStream(t);
        dialComplete(d, XNET_RESULT_CANCELLED, nullptr); /* the gate names the outcome */
        return;
    }
    uint32_t before = XTLS_DIAL_RESOLVING;
    // Moves on only from RESOLVING, so a state stored in the meantime is not overwritten.
    d->State.compare_exchange_strong(before, XTLS_DIAL_HANDSHAKE, std::memory_order_acq_rel);
    xtlssession *session = d->Session;
    // Ownership leaves the record before the attach: on success the session belongs to the stream,
    // on failure the local pointer destroys it below.
    d->Session = nullptr;
    dialRetain(d); /* the forwarding record's data, given back by its Drop */
    xtlsstream *s = nullptr;
    // The stream must see whether a Read callback exists. A forwarder with no caller's Read behind
    // it would discard the data, so a null Read picks the record without one.
    bool read = d->Policy->StreamEvents.Read != nullptr;
    const xtlsstreamownershipv1 *record = dialStreamPolicy(read);
    if (!streamAttachCore(t, session, &d->StreamConfig, &record->Events, d, record, &s)) {
        // A failed attach does not run the record's Drop, so its reference is taken back by hand.
        // This is not the last one: the record is still used below.
        d->RefCount.fetch_sub(1, std::memory_order_acq_rel);
        // Taken before the cleanup, which may clear the current error; dialComplete only borrows
        // it, and it is freed afterwards.
        xerror *e = tuzTakeError();
        tuzTlsSessionDestroy(session);
        dropStream(t);
        dialComplete(d, XNET_RESULT_ERROR, e);
        tuzErrorFree(e);
        return;
    }
    /* The first drive may already have failed the stream and completed the
     * dial; then the creator's reference is not the dial's to keep. */
    if (d->Completed) {
        tuzTlsStreamDestroy(s);
        return;
    }
    // Store first, then look at the gate. A cancel that was propagated before the store found no
    // stream to stop, so the abort is made here; a later one finds this pointer.
    d->Stream.store(s, std::memory_order_release);
    if (dialInterrupted(d) && !tuzTlsStreamAbort(s))
        tuzClearError();
}

void tcpDone(xnetdial *, xnetresult result, xnetstream *t, const xerror *error, ptr data)
{
    transportDone(dialOf(data), result, t, error);
}

void proxyDone(xnetproxydial *, xnetresult result, xnetstream *t, const xerror *error, ptr data)
{
    transportDone(dialOf(data), result, t, error);
}

// Shared Drop of the TCP, proxy and stream records; each run pairs with one dialRetain, made in
// ownedStart for the transport and in transportDone for the stream.
void referenceDrop(ptr data) { dialRelease(dialOf(data)); }

/* ---- the forwarding record ---- */

const xtlsstreamevents &callerEvents(const xtlsdial *d) { return d->Policy->StreamEvents; }

// Does not call the caller's Open itself: dialOpen must win the gate first, and a cancel or
// deadline may already have taken it.
void forwardOpen(xtlsstream *s, ptr data)
{
    xtlsdial *d = dialOf(data);
    dialOpen(d, s, &callerEvents(d), d->DoneData);
}

// Separate from the forward template because Read also carries a buffer, which EventSlot has no
// room for.
void forwardRead(xtlsstream *s, const xnetbuf *buffer, ptr data)
{
    xtlsdial *d = dialOf(data);
    if (d->Forwarding && callerEvents(d).Read)
        callerEvents(d).Read(s, buffer, d->DoneData);
}

using EventSlot = void (*)(xtlsstream *, ptr);

// One instance per event: forward<&xtlsstreamevents::End> calls the caller's End with DoneData.
// Before the stream has opened, or with a null callback, the event is dropped.
template <EventSlot xtlsstreamevents::*Slot>
void forward(xtlsstream *s, ptr data)
{
    xtlsdial *d = dialOf(data);
    if (d->Forwarding && callerEvents(d).*Slot)
        (callerEvents(d).*Slot)(s, d->DoneData);
}

void forwardClose(xtlsstream *s, xnetresult result, const xerror *error, ptr data)
{
    xtlsdial *d = dialOf(data);
    if (callerEvents(d).Close) {
        TuzErrorAside aside;
        callerEvents(d).Close(s, result, error, d->DoneData);
    }
    // A stream that closes without having opened is the dial's own failure and has to complete it.
    if (!d->Forwarding)
        dialClosedEarly(d, result, error);
}

template <bool Read>
const xtlsstreamownershipv1 &forwardingRecord()
{
    // One static record per variant, so the address handed to the stream stays valid and is the
    // same one the ownership getters return.
    static const xtlsstreamownershipv1 record = {
        .size = sizeof(xtlsstreamownershipv1),
        .Events =
            {
                .Open = forwardOpen,
                .Read = Read ? forwardRead : nullptr,
                .End = forward<&xtlsstreamevents::End>,
                .Writable = forward<&xtlsstreamevents::Writable>,
                .Drain = forward<&xtlsstreamevents::Drain>,
                .Close = forwardClose,
                .Ticket = forward<&xtlsstreamevents::Ticket>,
            },
        .Drop = referenceDrop,
        .Ops = dialOwnershipOps(),
    };
    return record;
}

/* ---- cancel and timer ---- */

void cancelRun(xnetworker *, ptr data)
{
    xtlsdial *d = dialOf(data);
    dialPropagate(d);
    // Lowered only after the propagation, so dialBusy holds while it runs; the post's reference
    // goes last because the record may be freed with it.
    d->InFlight.fetch_sub(1, std::memory_order_acq_rel);
    dialRelease(d);
}

void runtimeRelease(ptr data) { dialRelease(dialOf(data)); }

/* ---- start ---- */

xtlsdial *ownedStart(xnetengine *engine, xnetresolver *resolver, xnetproxy *proxy, bool proxied, cstr host,
                     uint16_t port, const xtlsclientconfig *tls, const xtlsdialconfig *config, ptr data,
                     const xtlsdialownershipv1 *policy)
{
    // Checked before anything is acquired, so these failures have nothing to undo.
    if (!data || !policyValid(policy)) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!dialArguments(engine, resolver, host, port, true, true))
        return nullptr;
    if (proxied && !proxy) {
        argumentError("dial-tls-proxy", "TLS proxy is null");
        return nullptr;
    }
    xtlsclientconfig client;
    xtlsdialconfig cfg;
    dialConfigs(host, tls, config, &client, &cfg);
    // The owned forms refuse a negative timeout, including the -1 that otherwise means no timer.
    // Any error left by the checks is replaced with a plain argument error.
    if (cfg.Timeout < 0 || !tuzNetEngineWorkerCount(engine) || !tuzNetDialConfigValid(&cfg.Transport)) {
        tuzClearError();
        tuzRaiseArgument();
        return nullptr;
    }
    if (!tuzNetEngineHold(engine)) {
        xerror *cause = tuzTakeError();
        raiseCause(XERR_CLOSED, XTLS_ERROR_CLOSED, kDialOp, "TLS dial could not hold the network engine", kNoOffset,
                   cause);
        tuzErrorFree(cause);
        return nullptr;
    }
    xtlssession *session = dialSession(&client, &cfg);
    xtlsdial *d = session ? dialAlloc(engine, &cfg) : nullptr;
    // One exit for three failures: no session, no record, or no engine reference. The record owns
    // nothing yet, so it is freed directly and the session and hold are given back separately.
    if (!d || !tuzNetEngineRetain(engine)) {
        TuzErrorAside aside;
        tuzFree(d);
        tuzTlsSessionDestroy(session);
        tuzNetEngineHoldDrop(engine);
        return nullptr;
    }
    d->Policy = policy;
    d->DoneData = data;
    d->Session = session;
    d->StreamConfig = cfg.Stream;
    d->EngineHeld = true;
    d->EngineRetained = true;
    d->RefCount.store(3, std::memory_order_release); /* the caller, the operation, the engine slot */
    // Unwinds a failed start. Closing the gate first keeps a firing deadline from claiming the
    // dial. Of the three references, two are subtracted (3 to 1) and dialRelease drops the last,
    // which also returns the engine reference through EngineRetained.
    auto undo = [&](bool attached) {
        TuzErrorAside aside;
        d->Claim.store(kGateCompleted, std::memory_order_release);
        dialTimerStop(d);
        if (attached)
            tuzNetEngineSlotDetach(engine, &d->Slot, nullptr);
        d->EngineHeld = false;
        tuzNetEngineHoldDrop(engine);
        d->DataHeld = false; /* failure consumes nothing */
        d->RefCount.fetch_sub(2, std::memory_order_acq_rel);
        dialRelease(d);
        return nullptr;
    };
    // A failed attach leaves no slot to detach, hence false; the later failures pass true.
    if (!tuzNetEngineSlotAttach(engine, &d->Slot, d, dialRuntimeDescriptor()))
        return undo(false);
    if (!dialTimerStart(d, cfg.Timeout))
        return undo(true);
    dialRetain(d); /* the transport's, given back by its Drop */
    xnetdial *tcp = nullptr;
    xnetproxydial *tunnel = nullptr;
    if (proxied) {
        xnetproxydialconfig pc;
        tuzNetProxyDialConfigInit(&pc);
        pc.Transport = cfg.Transport;
        // The proxy form takes the host as a view with its length, the TCP form as a C string;
        // both get null stream events, since the TLS stream attaches its own later.
        tunnel = tuzNetProxyDialOwnedV1(engine, resolver, proxy, xstrview{host, std::strlen(host)}, port, &pc,
                                        nullptr, nullptr, d, dialProxyTransportPolicy());
    } else {
        tcp = tuzNetDialOwnedV1(engine, resolver, host, port, &cfg.Transport, nullptr, nullptr, d,
                                dialTransportPolicy());
    }
    if (!tcp && !tunnel) {
        // A transport that failed to start does not run its Drop, so its reference is subtracted
        // here, bringing the count back to what undo expects.
        d->RefCount.fetch_sub(1, std::memory_order_acq_rel);
        return undo(true);
    }
    // The start can no longer fail, so the record takes over the caller's data and
    // dialOwnedRelease will run its Drop.
    d->DataHeld = true;
    d->TcpDial.store(tcp, std::memory_order_release);
    d->ProxyDial.store(tunnel, std::memory_order_release);
    if (dialInterrupted(d))
        dialPropagate(d); /* a cancel posted before the transport was stored found nothing */
    return d;
}

}  // namespace

// Only a running gate can move to the requested value; cancelRun then does the propagation on the
// worker. The ownership preparation passes planned because it already holds the plan's claim.
bool dialOwnedCancel(xtlsdial *d, uint32_t to, bool planned)
{
    return tuz::net::dialCancelPost<xtlsdial, dialRetain, dialRelease>(
        d, kTlsDialRetired, kGateRunning, to, cancelRun, tuzRaiseState, planned);
}

void dialOwnedLeave(xtlsdial *d)
{
    tuz::net::dialLeaveEngine(d);
    // Ownership preparation reports the dial ready only once this flag is set, so it follows the
    // departure from the engine.
    d->Flags.fetch_or(kTlsDialRetired, std::memory_order_acq_rel);
    dialRelease(d); /* the slot's */
}

// Each flag is cleared before its resource goes, so a second call finds nothing. The engine
// reference is released last, because detaching the slot and dropping the hold still need the
// engine.
void dialOwnedRelease(xtlsdial *d)
{
    TuzErrorAside aside;
    if (d->EngineHeld) {
        d->EngineHeld = false;
        tuzNetEngineSlotDetach(d->Engine, &d->Slot, nullptr);
        tuzNetEngineHoldDrop(d->Engine);
    }
    if (d->DataHeld) {
        d->DataHeld = false;
        d->Policy->Drop(d->DoneData);
    }
    if (d->EngineRetained) {
        d->EngineRetained = false;
        tuzNetEngineRelease(d->Engine);
    }
}

bool dialBusy(const xtlsdial *d)
{
    uint32_t gate = d->Claim.load(std::memory_order_acquire);
    // All four must be settled: no cancel post, a completed gate, the transport's Done run and no
    // timer. A completed gate alone is not enough, as a deadline can complete the dial while a
    // post is still queued.
    return d->InFlight.load(std::memory_order_acquire) || gate != kGateCompleted ||
           !d->TransportDone.load(std::memory_order_acquire) ||
           d->TimerId.load(std::memory_order_acquire) != 0;
}

const xnetruntimeownershipv1 *dialRuntimeDescriptor()
{
    // Lists no owned timers; the deadline timer has its own policy, dialTimerPolicy.
    static const xnetruntimeownershipv1 descriptor = {
        .size = sizeof(xnetruntimeownershipv1),
        .Ops = dialOwnershipOps(),
        .Release = runtimeRelease,
        .OwnedTimers = nullptr,
        .OwnedTimerCount = 0,
    };
    return &descriptor;
}

const xnetdialownershipv1 *dialTransportPolicy()
{
    static const xnetdialownershipv1 policy = {
        .size = sizeof(xnetdialownershipv1),
        .Done = tcpDone,
        .Drop = referenceDrop,
        .Ops = dialOwnershipOps(),
    };
    return &policy;
}

const xnetproxydialownershipv1 *dialProxyTransportPolicy()
{
    static const xnetproxydialownershipv1 policy = {
        .size = sizeof(xnetproxydialownershipv1),
        .Done = proxyDone,
        .Drop = referenceDrop,
        .Ops = dialOwnershipOps(),
    };
    return &policy;
}

const xtlsstreamownershipv1 *dialStreamPolicy(bool read)
{
    return read ? &forwardingRecord<true>() : &forwardingRecord<false>();
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

xtlsdial *tuzTlsDialOwnedV1(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                            const xtlsclientconfig *tls, const xtlsdialconfig *config, ptr data,
                            const xtlsdialownershipv1 *policy)
{
    // Passing false makes the null proxy mean a direct TCP dial.
    return ownedStart(engine, resolver, nullptr, false, host, port, tls, config, data, policy);
}

xtlsdial *tuzTlsDialProxyOwnedV1(xnetengine *engine, xnetresolver *resolver, xnetproxy *proxy, cstr host,
                                 uint16_t port, const xtlsclientconfig *tls, const xtlsdialconfig *config, ptr data,
                                 const xtlsdialownershipv1 *policy)
{
    // Passing true turns a null proxy into an argument error instead of a silent direct dial.
    return ownedStart(engine, resolver, proxy, true, host, port, tls, config, data, policy);
}

}  // extern "C"
