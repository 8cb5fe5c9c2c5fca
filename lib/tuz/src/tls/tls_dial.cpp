/* TLS dial: the record and its references, the steps both forms share (the
 * start checks and the server-name rule, the deadline timer, the cancel
 * that reaches the current stage, the open step and the one completion),
 * the plain form over a pre-made stream that the TCP or proxy dial binds to
 * the connection it wins, and the any-thread queries. The owned forms live
 * in tls_dial_owned.cpp, the futures in tls_dial_async.cpp. */
#include <tuz/memory.h>

#include <cstring>
#include <utility>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/spin_internal.h"
#include "tls/error_internal.h"
#include "tls/stream_internal.h"
#include "tls/tls_dial_internal.h"

namespace tuz::tls {

namespace {

// Runs once the count has reached zero. dialRelinquish gives back whatever is still attached
// first, because tuzFree releases the record's memory and nothing it points to.
void dialFree(xtlsdial *d)
{
    dialRelinquish(d);
    tuzFree(d);
}

/* The timer's step; the reference it holds goes with its release. */
void deadlineStep(xtlsdial *d, xnetresult result)
{
    // The flag is set before the id is cleared because dialTimerStart stores the id and then reads
    // the flag. A timer that fires before its id is stored is noticed there, and the spent id is
    // cleared.
    d->TimerFired.store(1, std::memory_order_release);
    d->TimerId.store(0, std::memory_order_release);
    // An OK result competes for the gate as a deadline; with any other result the step ends after
    // its bookkeeping and the dial runs on.
    if (result == XNET_RESULT_OK)
        dialInterrupt(d, kGateDeadline);
}

// The plain timer's callback. The reference dialTimerStart took for it is released last, so the
// record stays alive while the deadline cancels the current stage.
void deadlineFired(xnetworker *, uint64_t, xnetresult result, ptr data)
{
    auto *d = static_cast<xtlsdial *>(data);
    deadlineStep(d, result);
    dialRelease(d);
}

// Makes no release of its own: the owned timer gives its reference back through referenceDrop, the
// Drop in dialTimerPolicy, and a second release here would drop the count twice.
void deadlineFiredOwned(xnetworker *, uint64_t, xnetresult result, ptr data)
{
    deadlineStep(static_cast<xtlsdial *>(data), result);
}

void referenceDrop(ptr data) { dialRelease(static_cast<xtlsdial *>(data)); }

// For aborts whose refusal does not matter, such as a stream that has already ended. The error a
// refusal leaves is cleared so that it does not show up as the caller's.
void abortQuiet(xtlsstream *s)
{
    if (!tuzTlsStreamAbort(s))
        tuzClearError();
}

/* ---- plain form: the stream's hooks and the transport's completion ---- */

bool openHook(xtlsstream *s, ptr data)
{
    auto *d = static_cast<xtlsdial *>(data);
    dialOpen(d, s, &d->StreamEvents, d->StreamData);
    return false; /* the open step ran Open itself */
}

// Handles a close that comes before the caller's events are installed, since dialOpen clears this
// hook after installing them. The caller's Close runs first, then Done reports the failure through
// dialClosedEarly.
void closeHook(xtlsstream *s, xnetresult result, const xerror *error, ptr data)
{
    auto *d = static_cast<xtlsdial *>(data);
    if (d->StreamEvents.Close) {
        TuzErrorAside aside;
        d->StreamEvents.Close(s, result, error, d->StreamData);
    }
    dialClosedEarly(d, result, error);
}

/* On the dial's worker, once. A failed transport ends the stream, whose
 * Close completes the dial; a connection is the stream's from here on. */
void transportDone(xtlsdial *d, xnetresult result, xnetstream *t, const xerror *error)
{
    // Takes over the stream reference that plainStart stored in Bound; it is given back at the end
    // together with the dial's own.
    xtlsstream *s = d->Bound;
    d->Bound = nullptr;
    // The stream received its connection earlier through streamTcpEvents, so the one reported here
    // must be the same. If it differs, both are aborted and the stream is closed with an internal
    // error, which completes the dial through closeHook.
    if (result == XNET_RESULT_OK && streamTransport(s) != t) {
        raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kDialOp, "TCP dial transferred an unexpected TLS transport");
        xerror *e = tuzTakeError();
        if (!tuzNetStreamAbort(t))
            tuzClearError();
        // The stream does not hold this connection, so nothing else would destroy it.
        tuzNetStreamDestroy(t);
        streamAbortTransport(s);
        StreamDepth depth(s);
        streamDeliverClose(s, XNET_RESULT_ERROR, e);
        tuzErrorFree(e);
    } else if (result != XNET_RESULT_OK) {
        StreamDepth depth(s);
        streamDeliverClose(s, result, error);
    } else {
        uint32_t before = XTLS_DIAL_RESOLVING;
        // Moves forward from RESOLVING alone, so a dial that has already reached CONNECTED or a
        // final state is not set back to HANDSHAKE.
        d->State.compare_exchange_strong(before, XTLS_DIAL_HANDSHAKE, std::memory_order_acq_rel);
        // A cancel or deadline may have claimed the gate while the transport dial was finishing
        // and found nothing it could stop, so the gate is read again now that the stream has its
        // connection.
        if (dialInterrupted(d))
            abortQuiet(s);
    }
    streamRelease(s);
    dialRelease(d);
}

void tcpDone(xnetdial *, xnetresult result, xnetstream *t, const xerror *error, ptr data)
{
    transportDone(static_cast<xtlsdial *>(data), result, t, error);
}

void proxyDone(xnetproxydial *, xnetresult result, xnetstream *t, const xerror *error, ptr data)
{
    transportDone(static_cast<xtlsdial *>(data), result, t, error);
}

/* Undoes a start that failed after the record was made: the operation
 * never ran, so its reference goes here; the caller's error survives. */
xtlsdial *startUndo(xtlsdial *d, xtlsstream *s)
{
    TuzErrorAside aside;
    // Closing the gate first makes a racing cancel or deadline fail its claim, so neither starts
    // to propagate into a dial that is being taken apart.
    d->Claim.store(kGateCompleted, std::memory_order_release);
    dialTimerStop(d);
    {
        TuzSpinGuard guard(&d->StreamLock);
        // Cleared under the lock so that a concurrent dialPropagate either has its own stream
        // reference by now or finds null.
        d->Stream.store(nullptr, std::memory_order_release);
    }
    if (s)
        streamDialDiscard(s);
    // Drops the operation's reference without a zero check, because the caller's is still counted.
    // The dialRelease below drops that one: 2 becomes 1, then 0 and the record is freed, unless a
    // timer still holds a third.
    d->RefCount.fetch_sub(1, std::memory_order_acq_rel);
    dialRelease(d);
    return nullptr;
}

// Shared body of the direct and the proxied plain dial. It builds the session, the record and the
// stream, starts the deadline, then starts the transport dial that feeds the stream. From there
// the work goes on in transportDone, openHook and closeHook.
xtlsdial *plainStart(xnetengine *engine, xnetresolver *resolver, xnetproxy *proxy, bool proxied, cstr host,
                     uint16_t port, const xtlsclientconfig *tls, const xtlsdialconfig *config,
                     const xtlsstreamevents *events, ptr streamData, xtlsdialproc done, ptr doneData)
{
    if (!dialArguments(engine, resolver, host, port, done != nullptr, false))
        return nullptr;
    if (proxied && !proxy) {
        argumentError("dial-tls-proxy", "TLS proxy is null");
        return nullptr;
    }
    // Local copies let null configs fall back to defaults and let the server name be filled in
    // without writing to the caller's records.
    xtlsclientconfig client;
    xtlsdialconfig cfg;
    dialConfigs(host, tls, config, &client, &cfg);
    // The hold keeps the engine for the length of this function; each return below gives it back.
    if (!tuzNetEngineHold(engine)) {
        xerror *cause = tuzTakeError();
        raiseCause(XERR_CLOSED, XTLS_ERROR_CLOSED, kDialOp, "TLS dial could not hold the network engine", kNoOffset,
                   cause);
        tuzErrorFree(cause);
        return nullptr;
    }
    xtlssession *session = dialSession(&client, &cfg);
    xtlsdial *d = session ? dialAlloc(engine, &cfg) : nullptr;
    xtlsstream *s = nullptr;
    if (d)
        s = streamDialCreate(engine, d->Worker, session, &cfg.Stream, openHook, closeHook, d);
    // One test covers three failures, as a null session leaves d null and a null d leaves s null.
    // The record has nothing attached yet, so it is freed directly and not through dialRelease.
    if (!s) {
        TuzErrorAside aside;
        tuzTlsSessionDestroy(session);
        if (d)
            tuzFree(d);
        tuzNetEngineHoldDrop(engine);
        return nullptr;
    }
    // Without events the record keeps the zeroes from tuzCalloc, so the hooks find no callbacks to
    // run.
    if (events)
        d->StreamEvents = *events;
    d->StreamData = streamData;
    d->Done = done;
    d->DoneData = doneData;
    // Published before the timer starts, so that a deadline firing at once can already reach the
    // stream.
    d->Stream.store(s, std::memory_order_release);
    if (!dialTimerStart(d, cfg.Timeout)) {
        startUndo(d, s);
        tuzNetEngineHoldDrop(engine);
        return nullptr;
    }
    /* The transport's Done holds the dial and the stream it binds. */
    dialRetain(d);
    streamRetain(s);
    d->Bound = s;
    xnetdial *tcp = nullptr;
    xnetproxydial *tunnel = nullptr;
    if (proxied) {
        xnetproxydialconfig pc;
        tuzNetProxyDialConfigInit(&pc);
        pc.Transport = cfg.Transport;
        tunnel = tuzNetProxyDial(engine, resolver, proxy, xstrview{host, std::strlen(host)}, port, &pc,
                                 streamTcpEvents(), s, proxyDone, d);
    } else {
        tcp = tuzNetDial(engine, resolver, host, port, &cfg.Transport, streamTcpEvents(), s, tcpDone, d);
    }
    if (!tcp && !tunnel) {
        d->Bound = nullptr;
        d->RefCount.fetch_sub(1, std::memory_order_acq_rel);
        startUndo(d, s);
        tuzNetEngineHoldDrop(engine);
        return nullptr;
    }
    d->TcpDial.store(tcp, std::memory_order_release);
    d->ProxyDial.store(tunnel, std::memory_order_release);
    // An interrupt that took the gate before the two stores above saw no transport dial to cancel.
    // Repeating the propagation here stops a dial that would otherwise run on.
    if (dialInterrupted(d))
        dialPropagate(d);
    tuzNetEngineHoldDrop(engine);
    return d;
}

}  // namespace

/* ---- record ---- */

bool dialRetain(xtlsdial *d)
{
    // Refuses a count of zero or less, so a record being freed cannot be revived, and INT32_MAX,
    // so the count cannot overflow. A failed exchange reloads n, and both limits are tested again
    // before the next try.
    TuzMutationScope scope;
    int32_t n = d->RefCount.load(std::memory_order_relaxed);
    do {
        if (n <= 0 || n == INT32_MAX)
            return false;
    } while (!d->RefCount.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    return true;
}

// The inner block closes the mutation scope before dialFree, which opens scopes of its own and
// destroys other objects.
void dialRelease(xtlsdial *d)
{
    int32_t left;
    {
        TuzMutationScope scope;
        left = d->RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    }
    if (left == 0)
        dialFree(d);
}

// Detaches the pointers first and destroys what they held afterwards, so no destroy call runs
// under the spin lock. Since each pointer is exchanged for null, a later call, such as the one
// from dialFree, does not destroy the same object twice.
void dialRelinquish(xtlsdial *d)
{
    xnetdial *tcp;
    xnetproxydial *tunnel;
    xtlsstream *s;
    xtlssession *session;
    xerror *error;
    {
        TuzMutationScope scope;
        tcp = d->TcpDial.exchange(nullptr, std::memory_order_acq_rel);
        tunnel = d->ProxyDial.exchange(nullptr, std::memory_order_acq_rel);
        TuzSpinGuard guard(&d->StreamLock);
        s = d->Stream.exchange(nullptr, std::memory_order_acq_rel);
        session = std::exchange(d->Session, nullptr);
        error = std::exchange(d->Error, nullptr);
    }
    TuzErrorAside aside;
    tuzNetDialDestroy(tcp);
    tuzNetProxyDialDestroy(tunnel);
    tuzTlsStreamDestroy(s);
    tuzTlsSessionDestroy(session);
    tuzErrorFree(error);
    if (d->Policy)
        dialOwnedRelease(d);
}

/* ---- start ---- */

bool dialArguments(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port, bool done, bool owned)
{
    // An empty host and port 0 are refused like null pointers. The two forms differ just in the
    // error they raise.
    if (engine && resolver && host && *host && port && done)
        return true;
    if (owned) {
        tuzRaiseArgument();
        return false;
    }
    return argumentError(kDialOp, "invalid TLS dial arguments");
}

// Fills both outputs from the caller's records or from defaults. A server name already set wins
// over the host. A name taken from the host is a view into its bytes, so client must not be used
// after host is gone.
void dialConfigs(cstr host, const xtlsclientconfig *tls, const xtlsdialconfig *config, xtlsclientconfig *client,
                 xtlsdialconfig *dial)
{
    if (config)
        *dial = *config;
    else
        tuzTlsDialConfigInit(dial);
    if (tls)
        *client = *tls;
    else
        tuzTlsClientConfigInit(client);
    /* The client sends no SNI for an IP literal and verifies it as the
     * literal, so the host can be taken as it is. */
    if (dial->ServerNameFromHost && client->ServerName.Size == 0)
        client->ServerName = xstrview{host, std::strlen(host)};
}

// Checks the transport's write limit against the session before anything is dialled, so an
// unusable limit fails the start and not an open connection. The check's error survives the
// destroy.
xtlssession *dialSession(const xtlsclientconfig *client, const xtlsdialconfig *config)
{
    xtlssession *session = tuzTlsClientCreate(client, nullptr);
    if (session && !streamWriteLimitCheck(session, config->Transport.Stream.WriteLimit)) {
        TuzErrorAside aside;
        tuzTlsSessionDestroy(session);
        return nullptr;
    }
    return session;
}

xtlsdial *dialAlloc(xnetengine *engine, const xtlsdialconfig *config)
{
    uint32_t workers = tuzNetEngineWorkerCount(engine);
    // Zero workers must be refused here, because the count is the divisor for the affinity below.
    if (!workers) {
        raise(XERR_STATE, XTLS_ERROR_STATE, kDialOp, "TLS dial engine has no workers");
        return nullptr;
    }
    auto *d = static_cast<xtlsdial *>(tuzCalloc(1, sizeof(xtlsdial)));
    if (!d)
        return nullptr;
    // One reference is for the caller, who drops it with tuzTlsDialDestroy, and one for the
    // running operation, dropped by dialComplete or, on a failed start, by startUndo.
    d->RefCount.store(2, std::memory_order_release);
    d->State.store(XTLS_DIAL_RESOLVING, std::memory_order_release);
    d->Engine = engine;
    // Wraps any affinity into the worker range: 10 with 4 workers gives worker 2. The stream and
    // the deadline timer both use this worker.
    d->Affinity = (uint32_t)(config->Transport.Affinity % workers);
    d->Worker = tuzNetEngineWorker(engine, d->Affinity);
    return d;
}

/* ---- deadline ---- */

bool dialTimerStart(xtlsdial *d, int64_t timeoutMs)
{
    // Both 0 and -1 mean no deadline. That counts as success, and TimerId stays 0, so
    // dialTimerStop has nothing to cancel.
    if (timeoutMs == 0 || timeoutMs == -1)
        return true;
    uint64_t id;
    if (d->Policy) {
        dialRetain(d); /* given back through the policy's Drop */
        id = tuzNetEngineScheduleOwnedV1(d->Engine, d->Affinity, timeoutMs, d, dialTimerPolicy());
    } else {
        dialRetain(d);
        id = tuzNetEngineSchedule(d->Engine, d->Affinity, timeoutMs, deadlineFired, d);
    }
    if (!id) {
        // Takes back the reference meant for the timer. A plain subtraction is enough, as the
        // references from dialAlloc keep the count above zero.
        d->RefCount.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    d->TimerId.store(id, std::memory_order_release);
    // The timer can fire on its worker before the id is stored above. The id is then spent, and
    // clearing it keeps dialTimerStop from using it.
    if (d->TimerFired.load(std::memory_order_acquire))
        d->TimerId.store(0, std::memory_order_release);
    return true;
}

const xnettimerownershipv1 *dialTimerPolicy()
{
    static const xnettimerownershipv1 policy = {
        .size = sizeof(xnettimerownershipv1),
        .Proc = deadlineFiredOwned,
        .Drop = referenceDrop,
        .Ops = dialOwnershipOps(),
    };
    return &policy;
}

void dialTimerStop(xtlsdial *d)
{
    // The exchange hands the id to one caller, so repeated stops do nothing. A refused cancel
    // means the timer got ahead, and its error is dropped. The timer's reference is not released
    // here; it goes with the timer's callback or Drop.
    uint64_t id = d->TimerId.exchange(0, std::memory_order_acq_rel);
    if (id && !d->TimerFired.load(std::memory_order_acquire) && !tuzNetEngineTimerCancel(d->Engine, id))
        tuzClearError();
}

/* ---- cancellation ---- */

/* A read-modify-write, not a load: ordered against the gate's CAS in a
 * cancel, so either the cancel sees what the caller published before this
 * (a transport, a transport dial) or this sees the cancel. */
bool dialInterrupted(xtlsdial *d)
{
    uint32_t gate = d->Claim.fetch_add(0, std::memory_order_seq_cst);
    return gate == kGateCancel || gate == kGateDeadline;
}

// The first claim on a running gate wins. If the deadline takes it, a later cancel returns false
// and the dial still ends as a timeout; after dialOpen has claimed the gate, both are refused.
bool dialInterrupt(xtlsdial *d, uint32_t to)
{
    if (d->Policy)
        return dialOwnedCancel(d, to);
    uint32_t running = kGateRunning;
    if (!d->Claim.compare_exchange_strong(running, to, std::memory_order_seq_cst))
        return false;
    dialPropagate(d);
    return true;
}

// Stops whichever stage is active, from the outside in. A transport dial that accepts the cancel
// reports it through its Done, which closes the stream; if it refuses, the stream itself has to be
// aborted.
void dialPropagate(xtlsdial *d)
{
    TuzErrorAside aside;
    if (xnetproxydial *p = d->ProxyDial.load(std::memory_order_acquire)) {
        if (tuzNetProxyDialCancel(p))
            return;
    } else if (xnetdial *t = d->TcpDial.load(std::memory_order_acquire)) {
        if (tuzNetDialCancel(t))
            return;
    }
    xtlsstream *s;
    {
        // The reference is taken under the lock because dialComplete removes the stream under the
        // same lock. The abort waits until the lock is free, since a Close it causes leads to
        // dialComplete, which would spin on it.
        TuzSpinGuard guard(&d->StreamLock);
        s = d->Stream.load(std::memory_order_acquire);
        if (s && !streamRetain(s))
            s = nullptr;
    }
    if (!s)
        return;
    /* Without a transport yet, the transport's completion or the open step
     * sees the gate and aborts. */
    abortQuiet(s);
    streamRelease(s);
}

/* ---- open and completion ---- */

bool dialOpen(xtlsdial *d, xtlsstream *s, const xtlsstreamevents *events, ptr data)
{
    // Opening competes with cancel and deadline for the same gate. If one of them was first, the
    // stream is aborted and its Close completes the dial; if opening wins, neither can take effect
    // any more.
    uint32_t running = kGateRunning;
    if (!d->Claim.compare_exchange_strong(running, kGateOpened, std::memory_order_seq_cst)) {
        abortQuiet(s);
        return false;
    }
    if (d->Policy) {
        d->Forwarding = true;
    } else if (!tuzTlsStreamSetEvents(s, events, data)) {
        abortQuiet(s); /* its Close completes the dial with the failure */
        return false;
    } else {
        // The caller's events are in place, so a later Close belongs to the caller and must not
        // reach closeHook.
        s->CloseHook = nullptr;
    }
    // Set before the caller's Open runs, so a state query from inside that callback already sees
    // CONNECTED.
    d->State.store(XTLS_DIAL_CONNECTED, std::memory_order_release);
    /* Done inside the callback scope too: a Close the caller's Open caused
     * follows Done. */
    StreamCall call(s);
    if (events->Open) {
        TuzErrorAside aside;
        events->Open(s, data);
    }
    dialComplete(d, XNET_RESULT_OK, nullptr);
    return true;
}

// A close before opening is a failure even when the stream ended normally, so an OK result is
// turned into an error with a closed cause. dialComplete takes its own reference to the error,
// which is why e can be freed here.
void dialClosedEarly(xtlsdial *d, xnetresult result, const xerror *error)
{
    if (result != XNET_RESULT_OK) {
        dialComplete(d, result, error);
        return;
    }
    raise(XERR_CLOSED, XTLS_ERROR_CLOSED, kDialOp, "TLS stream closed before opening");
    xerror *e = tuzTakeError();
    dialComplete(d, XNET_RESULT_ERROR, e);
    tuzErrorFree(e);
}

void dialComplete(xtlsdial *d, xnetresult result, const xerror *error)
{
    // The single completion point. The loop moves the gate to completed once and later calls
    // return. Success is accepted from the opened gate alone; failures are accepted from any gate
    // that is not yet completed.
    uint32_t gate = d->Claim.load(std::memory_order_seq_cst);
    do {
        if (gate == kGateCompleted || (result == XNET_RESULT_OK && gate != kGateOpened))
            return;
    } while (!d->Claim.compare_exchange_weak(gate, kGateCompleted, std::memory_order_seq_cst));
    // After the exchange, gate still holds the claim it replaced, and that claim decides the
    // outcome. When a deadline cancels the transport, the result arrives as a cancellation or
    // error but is reported as TIMEOUT, with the original error as its cause.
    xnetresult outcome = gate == kGateCancel ? XNET_RESULT_CANCELLED : gate == kGateDeadline ? XNET_RESULT_TIMEOUT : result;
    dialTimerStop(d);
    xtlsstream *s;
    {
        TuzSpinGuard guard(&d->StreamLock);
        s = d->Stream.exchange(nullptr, std::memory_order_acq_rel);
    }
    TuzErrorAside aside;
    uint32_t final = XTLS_DIAL_FAILED;
    if (outcome == XNET_RESULT_TIMEOUT) {
        raiseCause(XERR_TIMEOUT, XTLS_ERROR_HANDSHAKE, kDialOp, "TLS dial timed out before the secure stream opened",
                   kNoOffset, error);
        d->Error = tuzTakeError();
    } else if (outcome == XNET_RESULT_CANCELLED) {
        raiseCause(XERR_CANCELLED, XTLS_ERROR_CLOSED, kDialOp, "TLS dial was cancelled", kNoOffset, error);
        d->Error = tuzTakeError();
        final = XTLS_DIAL_CANCELLED;
    } else if (outcome != XNET_RESULT_OK) {
        if (error) {
            // The error belongs to whoever reported the failure, so the dial keeps a reference of
            // its own for tuzTlsDialError.
            d->Error = tuzErrorRef(error);
        } else {
            raise(XERR_IO, XTLS_ERROR_CLOSED, kDialOp, "TLS dial failed before the secure stream opened");
            d->Error = tuzTakeError();
        }
    } else {
        final = XTLS_DIAL_CONNECTED;
    }
    // A failed dial hands no stream to Done. On success the dial's stream reference passes to Done
    // and is not released here.
    if (outcome != XNET_RESULT_OK && s) {
        tuzTlsStreamDestroy(s);
        s = nullptr;
    }
    /* An owned dial that never attached its session has no use for it. */
    if (xtlssession *session = std::exchange(d->Session, nullptr))
        tuzTlsSessionDestroy(session);
    d->Result = outcome;
    d->FinalState = final;
    d->Completed = true;
    // The release store comes after Error, Result and FinalState, so a thread that reads a final
    // state with acquire also sees those fields.
    d->State.store(final, std::memory_order_release);
    if (d->Policy) {
        d->Policy->Done(d, outcome, s, d->Error, d->DoneData);
        dialOwnedLeave(d);
    } else {
        d->Done(d, outcome, s, d->Error, d->DoneData);
    }
    // Drops the operation's reference after Done has returned, so d is valid throughout the
    // callback even if the caller destroys its own reference there.
    dialRelease(d);
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

bool tuzTlsDialConfigInit(xtlsdialconfig *config)
{
    if (!config)
        return argumentError("init-tls-dial-config", "TLS dial config is null");
    *config = xtlsdialconfig{};
    tuzNetDialConfigInit(&config->Transport);
    tuzTlsStreamConfigInit(&config->Stream);
    config->ServerNameFromHost = true;
    return true;
}

xtlsdial *tuzTlsDial(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                     const xtlsclientconfig *tls, const xtlsdialconfig *config, const xtlsstreamevents *streamEvents,
                     ptr streamData, xtlsdialproc done, ptr doneData)
{
    return plainStart(engine, resolver, nullptr, false, host, port, tls, config, streamEvents, streamData, done,
                      doneData);
}

// The proxied flag is passed besides the pointer so that a null proxy is refused and does not turn
// into a direct dial.
xtlsdial *tuzTlsDialProxy(xnetengine *engine, xnetresolver *resolver, xnetproxy *proxy, cstr host, uint16_t port,
                          const xtlsclientconfig *tls, const xtlsdialconfig *config,
                          const xtlsstreamevents *streamEvents, ptr streamData, xtlsdialproc done, ptr doneData)
{
    return plainStart(engine, resolver, proxy, true, host, port, tls, config, streamEvents, streamData, done,
                      doneData);
}

xtlsdial *tuzTlsDialRef(xtlsdial *d)
{
    if (!d) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!dialRetain(d)) {
        argumentError("retain-tls-dial", "TLS dial is null or already released");
        return nullptr;
    }
    return d;
}

// Gives up the caller's reference without cancelling: a running dial holds its own, and Done still
// follows.
void tuzTlsDialDestroy(xtlsdial *d)
{
    if (d)
        dialRelease(d);
}

// In the plain form true means this call claimed the gate. False for a valid dial means it was
// already opened, interrupted or completed, and no error is raised.
bool tuzTlsDialCancel(xtlsdial *d)
{
    if (!d)
        return argumentError("cancel-tls-dial", "TLS dial is null");
    return dialInterrupt(d, kGateCancel);
}

xtlsdialstate tuzTlsDialState(const xtlsdial *d)
{
    if (!d) {
        argumentError("state-tls-dial", "TLS dial is null");
        return XTLS_DIAL_FAILED;
    }
    auto stored = (xtlsdialstate)d->State.load(std::memory_order_acquire);
    // Relies on the enum order, where HANDSHAKE and the states after it are recorded as they
    // happen. Below that the record still says RESOLVING, so the stage is worked out from the
    // stream and the transport dial.
    if (stored >= XTLS_DIAL_HANDSHAKE)
        return stored;
    {
        /* The stream holds its connection before the transport dial reports
         * it. */
        TuzSpinGuard guard(&d->StreamLock);
        // The lock keeps the stream from being detached by dialComplete while its transport is
        // read.
        const xtlsstream *s = d->Stream.load(std::memory_order_acquire);
        if (s && streamTransport(s))
            return XTLS_DIAL_HANDSHAKE;
    }
    if (const xnetproxydial *p = d->ProxyDial.load(std::memory_order_acquire)) {
        switch (tuzNetProxyDialState(p)) {
        // The proxy's own handshake still counts as connecting, because the TLS handshake starts
        // after the tunnel is up.
        case XNET_PROXY_DIAL_CONNECTING:
        case XNET_PROXY_DIAL_HANDSHAKE: return XTLS_DIAL_CONNECTING;
        case XNET_PROXY_DIAL_CONNECTED: return XTLS_DIAL_HANDSHAKE;
        default: return stored;
        }
    }
    if (const xnetdial *t = d->TcpDial.load(std::memory_order_acquire)) {
        switch (tuzNetDialState(t)) {
        case XNET_DIAL_CONNECTING: return XTLS_DIAL_CONNECTING;
        case XNET_DIAL_CONNECTED: return XTLS_DIAL_HANDSHAKE;
        default: return stored;
        }
    }
    return stored;
}

const xerror *tuzTlsDialError(const xtlsdial *d)
{
    if (!d) {
        argumentError("error-tls-dial", "TLS dial is null");
        return nullptr;
    }
    uint32_t state = d->State.load(std::memory_order_acquire);
    // Error is read after a failed or cancelled state has been seen, as it is written before that
    // state is stored. The pointer is borrowed and valid while the caller holds the dial.
    return state == XTLS_DIAL_FAILED || state == XTLS_DIAL_CANCELLED ? d->Error : nullptr;
}

bool tuzTlsDialTransportStats(const xtlsdial *d, xnetdialstats *stats)
{
    constexpr cstr op = "stats-tls-dial";
    if (!d || !stats)
        return argumentError(op, "TLS dial or statistics output is null");
    // For a proxied dial the figures are those of the transport part of the proxy dial's
    // statistics. With neither handle present a state error is raised.
    if (const xnetproxydial *p = d->ProxyDial.load(std::memory_order_acquire)) {
        xnetproxydialstats proxied;
        if (!tuzNetProxyDialStats(p, &proxied))
            return false;
        *stats = proxied.Transport;
        return true;
    }
    if (const xnetdial *t = d->TcpDial.load(std::memory_order_acquire))
        return tuzNetDialStats(t, stats);
    return raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS dial transport is not available");
}

}  // extern "C"
