/* Internal half of the TLS dial: the dial record with its completion gate
 * (the one arbitration between success, a cancel and the deadline), the
 * steps the plain and the owned forms share (server name, deadline timer,
 * propagation of a cancel to the current stage, the open step and the
 * completion), and the owned forms' forwarding tables. Completion and the
 * open step run on the dial's worker; the gate, the stored state, the timer
 * id and the object pointers are the only state other threads touch. */
#ifndef TUZ_TLS_DIAL_INTERNAL_H
#define TUZ_TLS_DIAL_INTERNAL_H

#include <tuz/tls_stream.h>

#include <atomic>

#include "net/engine_internal.h"

/* Completion gate values. */
enum : uint32_t { kGateRunning = 0, kGateCancel = 1, kGateDeadline = 2, kGateOpened = 3, kGateCompleted = 4 };
/* Flags word: the dial has completed and left its engine (owned forms). */
constexpr uint32_t kTlsDialRetired = 2u;
enum : uint32_t { kDialCleared = 1, kDialFinished = 2 };

struct xtlsdial {
    std::atomic<int32_t> RefCount; /* the caller and the operation, the timer, the transport's Done, posts */
    std::atomic<uint32_t> State;   /* stored xtlsdialstate */
    std::atomic<uint32_t> Claim;   /* the completion gate */
    std::atomic<uint32_t> Flags;
    std::atomic<uint32_t> TimerFired;
    std::atomic<uint32_t> InFlight; /* cancel posts not run yet */
    std::atomic<uint64_t> TimerId;  /* 0: none */
    std::atomic<xnetdial *> TcpDial;
    std::atomic<xnetproxydial *> ProxyDial;
    std::atomic<xtlsstream *> Stream; /* until completion: the creator's reference */
    std::atomic<const void *> ClaimPlan;
    std::atomic<uint32_t> Collect; /* a collector's progress: kDialCleared, kDialFinished */
    mutable uint32_t StreamLock; /* spin word: Stream between the completion and other threads */

    xnetengine *Engine;
    xnetworker *Worker;
    uint32_t Affinity;
    xtlsstreamevents StreamEvents;
    ptr StreamData;
    xtlsdialproc Done;
    ptr DoneData;
    xerror *Error;
    xnetresult Result;
    uint32_t FinalState;
    xnetpostnode CancelPost;

    /* plain forms: the stream the transport dial binds, one reference until
     * its Done ran */
    xtlsstream *Bound;

    /* owned forms */
    const xtlsdialownershipv1 *Policy;
    xtlssession *Session; /* held until the attach */
    xtlsstreamconfig StreamConfig;
    xnetruntimeslot Slot;
    bool EngineHeld;      /* the slot's hold, dropped when the dial leaves the engine */
    bool EngineRetained;  /* one engine reference, dropped with the record */
    std::atomic<bool> TransportDone; /* the transport's Done ran */
    bool Forwarding;      /* the stream opened: its events go to the caller */
    bool Completed;
    bool DataHeld;        /* Drop runs with the record */
};

namespace tuz::tls {

using Dial = ::xtlsdial;

inline constexpr cstr kDialOp = "dial-tls-stream";

bool dialRetain(xtlsdial *d);
void dialRelease(xtlsdial *d);
/* What the record still owns goes (a collector's Finish, the last
 * reference); a second call finds nothing. */
void dialRelinquish(xtlsdial *d);

/* The shared start checks and copies: arguments (the preset for owned),
 * the configuration, and the client configuration with the server-name
 * rule applied (views into host and the caller's config). */
bool dialArguments(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port, bool done, bool owned);
void dialConfigs(cstr host, const xtlsclientconfig *tls, const xtlsdialconfig *config, xtlsclientconfig *client,
                 xtlsdialconfig *dial);
/* The client session with the write-limit rule; null with the error. */
xtlssession *dialSession(const xtlsclientconfig *client, const xtlsdialconfig *config);
/* A record with its two references, worker and copies of the callbacks. */
xtlsdial *dialAlloc(xnetengine *engine, const xtlsdialconfig *config);

/* The deadline timer when Timeout asks for one (-1 arms none); false with
 * the scheduling error. */
bool dialTimerStart(xtlsdial *d, int64_t timeoutMs);
void dialTimerStop(xtlsdial *d);

/* Stops the current stage: the proxy dial, the TCP dial, or the stream. */
void dialPropagate(xtlsdial *d);
/* Gate 0 -> to, then the propagation; false when the gate had moved. */
bool dialInterrupt(xtlsdial *d, uint32_t to);
/* Whether a cancel or the deadline is pending. */
bool dialInterrupted(xtlsdial *d);

/* The open step: gate 0 -> 3 (else the stream is aborted), CONNECTED, the
 * caller's Open, then Done with the stream. False when it lost. */
bool dialOpen(xtlsdial *d, xtlsstream *s, const xtlsstreamevents *events, ptr data);
/* A stream that closed before opening: its result, or CLOSED for a clean
 * close. */
void dialClosedEarly(xtlsdial *d, xnetresult result, const xerror *error);
/* Completion, at most once: the outcome follows the gate. */
void dialComplete(xtlsdial *d, xnetresult result, const xerror *error);

/* ---- owned forms (tls_dial_owned.cpp) ---- */

/* Released with the record: the data's Drop, the engine hold and
 * reference. */
void dialOwnedRelease(xtlsdial *d);
/* The completion's tail: the dial leaves its engine's slot list. */
void dialOwnedLeave(xtlsdial *d);
/* Gate 0 -> to for a cancel, the deadline or the quiescence preparation
 * (planned: under the plan's own claim), with the propagation posted to the
 * dial's worker. */
bool dialOwnedCancel(xtlsdial *d, uint32_t to, bool planned = false);
/* Whether the dial still works: running, posts, timer or transport. */
bool dialBusy(const xtlsdial *d);

const tuzownershipops *dialOwnershipOps();
const xnetruntimeownershipv1 *dialRuntimeDescriptor();
const xnettimerownershipv1 *dialTimerPolicy();
const xnetdialownershipv1 *dialTransportPolicy();
const xnetproxydialownershipv1 *dialProxyTransportPolicy();
/* The forwarding records the owned dial installs on its stream, with and
 * without Read. */
const xtlsstreamownershipv1 *dialStreamPolicy(bool read);

}  // namespace tuz::tls

#endif
