/* TLS stream creation: the four forms (connect to a numeric address, a
 * client over a connected TCP stream, attach of a caller's session, accept
 * inside a listener's Accept), their checks in a fixed order, the write
 * limit rule they share, and the undo that leaves the caller's objects as
 * they were when a step fails. */
#include <tuz/memory.h>

#include "core/error_internal.h"
#include "net/stream_internal.h"
#include "tls/error_internal.h"
#include "tls/session_internal.h"
#include "tls/stream_internal.h"

namespace tuz::tls {

namespace {

// Names the operation in errors that configResolve and writeLimitCheck raise, whichever form of
// creation called them.
constexpr cstr kConfigureOp = "configure-tls-stream";

// A null config means the library defaults, which skip the checks below. A given config is taken
// whole or refused, and out is written only on success.
bool configResolve(const xtlsstreamconfig *config, xtlsstreamconfig *out)
{
    if (!config) {
        tuzTlsStreamConfigInit(out);
        return true;
    }
    if (!config->AsyncBytesLimit || !config->AsyncCountLimit || !config->AsyncBatch)
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, kConfigureOp, "TLS stream asynchronous limits must be nonzero");
    *out = *config;
    return true;
}

/* The TCP send queue must hold at least what the session may queue. */
bool writeLimitCheck(const xtlssession *session, size_t writeLimit)
{
    // Missing limits count as a failure, the same as a queue that is too small. With a SendLimit
    // of 1048576, a write limit of 1048576 passes and 1048575 is refused.
    const xtlslimits *limits = tuzTlsContextLimits(tuzTlsSessionContext(session));
    if (limits && writeLimit >= limits->SendLimit)
        return true;
    tuzClearError();
    return raise(XERR_RANGE, XTLS_ERROR_LIMIT, kConfigureOp, "TCP write limit is smaller than the TLS send limit");
}

/* A new stream with its two references and the engine hold; it owns the
 * session from here on. */
xtlsstream *streamAlloc(xnetengine *engine, xnetworker *worker, xtlssession *session,
                        const xtlsstreamconfig *config, const xtlsstreamevents *events, ptr data,
                        const xtlsstreamownershipv1 *policy, xtlsstreamstate state)
{
    // The hold is taken before the allocation, so each failure below has to give it back. On a
    // null return the session still belongs to whoever passed it in.
    if (!tuzNetEngineHold(engine))
        return nullptr;
    auto *s = static_cast<xtlsstream *>(tuzCalloc(1, sizeof(xtlsstream)));
    if (!s) {
        tuzNetEngineHoldDrop(engine);
        return nullptr;
    }
    s->EngineHeld = true;
    s->Engine = engine;
    s->Worker = worker;
    s->Session = session;
    s->Config = *config;
    s->Events = events ? *events : xtlsstreamevents{};
    s->Data.store(data, std::memory_order_release);
    s->Server = tuzTlsSessionRole(session) == XTLS_SERVER;
    // Nothing else can see the stream yet, so the count is simply set. OwnHeld marks one of the
    // two references; streamDiscard clears it when it cuts the count to one.
    s->Refs.store(2, std::memory_order_release);
    s->OwnHeld = true;
    streamSetState(s, state);
    s->Policy = policy;
    // Adoption comes last, when the stream is otherwise complete, and it gets the policy through
    // the stream. If it fails, the record is freed directly instead of through streamRelease, so
    // the session is left for the caller to keep or destroy.
    if (policy && !streamOwnedAdopt(s)) {
        s->Policy = nullptr; /* the caller's data stays unconsumed */
        s->Session = nullptr;
        s->EngineHeld = false;
        tuzNetEngineHoldDrop(engine);
        tuzFree(s);
        return nullptr;
    }
    return s;
}

/* Undoes a stream that never ran: the session and the transport stay the
 * caller's when asked; the caller's error survives. */
void streamDiscard(xtlsstream *s, bool keepSession)
{
    TuzErrorAside aside;
    // Detaching the session before the final release is what keeps it alive for streamAttachCore.
    // The other callers pass false and let it go with the stream.
    if (keepSession)
        s->Session = nullptr;
    s->Transport.store(nullptr, std::memory_order_relaxed);
    // The undo has to run while Policy is still set; the policy is cleared afterwards so that the
    // release below no longer finds one.
    if (s->Policy)
        streamOwnedUndo(s);
    s->Policy = nullptr;
    s->OwnHeld = false;
    // The count is forced to one whatever it was, so the release that follows is the last. This
    // holds only while no callback, timer or post has a reference of its own.
    s->Refs.store(1, std::memory_order_relaxed);
    streamRelease(s);
}

/* The TCP stream's table: the stream holds one reference for the owned
 * record's Drop. */
bool eventsInstall(xtlsstream *s, xnetstream *transport)
{
    // Without a policy TCP gets a bare pointer to the stream, and no reference is counted for it.
    if (!s->Policy)
        return tuzNetStreamSetEvents(transport, streamTcpEvents(), s);
    if (!streamRetain(s)) {
        tuzRaiseState();
        return false;
    }
    if (tuzNetStreamSetEventsOwnedV1(transport, s, streamTcpPolicy()))
        return true;
    // Takes back just the reference added above. The two from creation remain, so this cannot
    // reach zero, and the caller still has a whole stream to pass to streamDiscard.
    s->Refs.fetch_sub(1, std::memory_order_acq_rel);
    return false;
}

/* Open both ways, published, on its worker, nothing buffered, queued or
 * waited for: the session must see the connection's first byte. */
bool transportAttachable(xnetstream *t)
{
    // OpenDelivered must be set here, while streamAcceptCore demands the opposite. Buffered input
    // is refused because those bytes arrived before the session was listening, and pending sends
    // because they would mix with the handshake.
    if (!tuz::net::streamOnWorker(t) || tuz::net::streamState(t) != XNET_STREAM_OPEN || !t->OpenDelivered ||
        t->CloseRequested.load() || t->AbortRequested.load() || t->ShutdownRequested.load() ||
        t->ReadEnded.load() || t->WriteEnded.load() || t->Input.Size || tuzNetStreamPending(t) ||
        t->SendsInProgress.load() || t->SendsPosted.load())
        return false;
    // ReadWaits is read under its lock, which the guard keeps until the return value has been
    // computed.
    TuzPlatformLockGuard guard(&t->WaitLock);
    return !t->ReadWaits;
}

}  // namespace

// Cleanup follows ownership: until streamAlloc succeeds a failure destroys the session directly,
// and afterwards streamDiscard does it through the stream. Every failure returns null.
xtlsstream *streamConnectCore(xnetengine *engine, const xnetaddr *remote, uint32_t affinity,
                              const xnetstreamconfig *transport, const xtlsclientconfig *tls,
                              const xtlsstreamconfig *config, const xtlsstreamevents *events, ptr data,
                              const xtlsstreamownershipv1 *policy)
{
    if (!engine || !remote) {
        argumentError("connect-tls-stream", "TLS stream engine or remote address is null");
        return nullptr;
    }
    xtlsstreamconfig cfg;
    if (!configResolve(config, &cfg))
        return nullptr;
    xnetstreamconfig tcp;
    // A caller's TCP config replaces the defaults below entirely; the two are never merged. Either
    // way its WriteLimit must still pass writeLimitCheck once the session exists.
    if (transport) {
        if (!tuzNetStreamConfigValid(transport))
            return nullptr;
        tcp = *transport;
    } else {
        tuzNetStreamConfigInit(&tcp);
        tcp.ReadSize = 2048;
        tcp.ReadLimit = 1048576;
        tcp.WriteHighWater = 262144;
        tcp.WriteLowWater = 65536;
        tcp.WriteLimit = 1048576;
        tcp.ConnectTimeout = 30000;
        tcp.ReadMode = XNET_STREAM_READ_ADAPTIVE;
        tcp.NoDelay = true;
        tcp.KeepAlive = false;
    }
    uint32_t workers = tuzNetEngineWorkerCount(engine);
    // Affinity wraps around the worker count, so 5 with 4 workers picks worker 1. The zero test
    // also guards the division. The worker stored here must be the one TCP runs on, because later
    // drive posts go to it.
    xnetworker *worker = workers ? tuzNetEngineWorker(engine, affinity % workers) : nullptr;
    if (!worker)
        return nullptr;
    /* The session's queues move to the worker's pool when TCP opens. */
    xtlssession *session = tuzTlsClientCreate(tls, nullptr);
    if (!session)
        return nullptr;
    if (!writeLimitCheck(session, tcp.WriteLimit)) {
        tuzTlsSessionDestroy(session);
        return nullptr;
    }
    xtlsstream *s = streamAlloc(engine, worker, session, &cfg, events, data, policy, XTLS_STREAM_CONNECTING);
    if (!s) {
        // Keeps the error from streamAlloc while the session is destroyed.
        TuzErrorAside aside;
        tuzTlsSessionDestroy(session);
        return nullptr;
    }
    xnetstream *t;
    if (!policy) {
        t = tuzNetStreamConnect(engine, remote, affinity, &tcp, streamTcpEvents(), s);
    } else {
        // Raises the count from 2 to 3 before TCP can see the stream. If the connect fails it
        // drops back to 2, and streamDiscard ends the stream.
        streamRetain(s); /* the TCP record's Drop */
        t = tuzNetStreamConnectOwnedV1(engine, remote, affinity, &tcp, s, streamTcpPolicy());
        if (!t)
            s->Refs.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (!t) {
        streamDiscard(s, false);
        return nullptr;
    }
    /* The open step may have recorded it already; it is the same stream. */
    s->Transport.store(t, std::memory_order_release);
    return s;
}

// The session passes to the stream only when this returns true. On false the caller still owns it,
// with its buffer pools as they were, and out is null if it was given.
bool streamAttachCore(xnetstream *transport, xtlssession *session, const xtlsstreamconfig *config,
                      const xtlsstreamevents *events, ptr data, const xtlsstreamownershipv1 *policy,
                      xtlsstream **out)
{
    constexpr cstr op = "attach-tls-stream";
    if (out)
        *out = nullptr;
    if (!transport || !session || !out)
        return argumentError(op, "TLS transport, session or output is null");
    if (!transportAttachable(transport))
        return raise(XERR_STATE, XTLS_ERROR_STATE, op,
                     "TLS attach requires a bidirectional open TCP stream on its worker");
    xtlsrole role = session->Role;
    if (role != XTLS_CLIENT && role != XTLS_SERVER)
        return raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS session role is invalid");
    if (session->State != XTLS_STATE_HANDSHAKE)
        return raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS attach requires a session in handshake state");
    xtlsstreamconfig cfg;
    if (!configResolve(config, &cfg) || !writeLimitCheck(session, tuzNetStreamWriteLimit(transport)))
        return false;
    // A server starts in HANDSHAKE and a client in CONNECTING, a state in which streamDrive
    // returns without doing anything.
    xtlsstream *s = streamAlloc(transport->Engine, transport->Worker, session, &cfg, events, data, policy,
                                role == XTLS_SERVER ? XTLS_STREAM_HANDSHAKE : XTLS_STREAM_CONNECTING);
    if (!s)
        return false;
    // Saved before the switch because either step below can fail after pools have changed. If
    // installing the events fails, all four already point at the worker's pool and must be put
    // back.
    xnetbufpool *pools[] = {session->Feed.Pool, session->Send.Pool, session->Plain.Pool, session->Scratch.Pool};
    if (!sessionSetBufferPool(session, tuzNetWorkerBufPool(transport->Worker)) || !eventsInstall(s, transport)) {
        session->Feed.Pool = pools[0];
        session->Send.Pool = pools[1];
        session->Plain.Pool = pools[2];
        session->Scratch.Pool = pools[3];
        streamDiscard(s, true);
        return false;
    }
    // The transport and out are set before the open step, since that step can reach the drive,
    // which does nothing without a transport, and the caller's callbacks.
    s->Transport.store(transport, std::memory_order_release);
    *out = s;
    StreamDepth depth(s);
    // TCP delivered its Open before the attach, as transportAttachable requires, so the TLS side
    // is started by hand here.
    streamTransportOpen(s, transport);
    return true;
}

bool streamClientCore(xnetstream *transport, const xtlsclientconfig *tls, const xtlsstreamconfig *config,
                      const xtlsstreamevents *events, ptr data, const xtlsstreamownershipv1 *policy,
                      xtlsstream **out)
{
    if (out)
        *out = nullptr;
    if (!transport || !out)
        return argumentError("start-tls-client", "TLS client transport or output is null");
    // Created without a pool; streamAttachCore moves it to the worker's.
    xtlssession *session = tuzTlsClientCreate(tls, nullptr);
    if (!session)
        return false;
    if (streamAttachCore(transport, session, config, events, data, policy, out))
        return true;
    // A failed attach leaves the session with its caller, which is this function, so it is
    // destroyed here with the attach error preserved.
    TuzErrorAside aside;
    tuzTlsSessionDestroy(session);
    return false;
}

bool streamAcceptCore(xnetstream *transport, const xtlsserverconfig *tls, const xtlsstreamconfig *config,
                      const xtlsstreamevents *events, ptr data, const xtlsstreamownershipv1 *policy,
                      xtlsstream **out)
{
    constexpr cstr op = "accept-tls-stream";
    if (out)
        *out = nullptr;
    if (!transport || !out)
        return argumentError(op, "TLS stream transport or output is null");
    // The stream must not have been published yet: its coming Open is what starts the handshake,
    // so nothing is started here.
    if (!tuz::net::streamOnWorker(transport) || tuz::net::streamState(transport) != XNET_STREAM_OPEN ||
        transport->OpenDelivered)
        return raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS accept requires an unpublished TCP stream on its worker");
    xtlsstreamconfig cfg;
    if (!configResolve(config, &cfg))
        return false;
    xtlssession *session = tuzTlsServerCreate(tls, tuzNetWorkerBufPool(transport->Worker));
    if (!session)
        return false;
    // Stays null when the limit check fails, so that failure and a failed streamAlloc share one
    // cleanup.
    xtlsstream *s = nullptr;
    if (writeLimitCheck(session, tuzNetStreamWriteLimit(transport)))
        s = streamAlloc(transport->Engine, transport->Worker, session, &cfg, events, data, policy,
                        XTLS_STREAM_HANDSHAKE);
    if (!s) {
        TuzErrorAside aside;
        tuzTlsSessionDestroy(session);
        return false;
    }
    // The stream owns the session by now, so discarding it takes the session too, while the
    // transport is left untouched.
    if (!eventsInstall(s, transport)) {
        streamDiscard(s, false);
        return false;
    }
    /* The listener's reference passes to the stream with the callback's
     * true; the TCP Open that follows starts the handshake. */
    s->Transport.store(transport, std::memory_order_release);
    *out = s;
    return true;
}

// Builds a stream with no transport, events or policy; the hooks take their place. The write limit
// is not checked here, as no TCP stream is known yet. On null the session remains the caller's.
xtlsstream *streamDialCreate(xnetengine *engine, xnetworker *worker, xtlssession *session,
                             const xtlsstreamconfig *config, xtlsstreamopenhook open, xtlsstreamclosehook close,
                             ptr hookData)
{
    xtlsstreamconfig cfg;
    if (!configResolve(config, &cfg))
        return nullptr;
    xtlsstream *s = streamAlloc(engine, worker, session, &cfg, nullptr, nullptr, nullptr, XTLS_STREAM_CONNECTING);
    if (s) {
        s->OpenHook = open;
        s->CloseHook = close;
        s->HookData = hookData;
    }
    return s;
}

// For a dialled stream that never ran; its session goes with it.
void streamDialDiscard(xtlsstream *s) { streamDiscard(s, false); }

// Gives code outside this file the same rule that the creation forms apply.
bool streamWriteLimitCheck(const xtlssession *session, size_t writeLimit)
{
    return writeLimitCheck(session, writeLimit);
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

// The four public forms pass a null policy, so data is stored as a plain pointer and TCP gets the
// ordinary event table.
xtlsstream *tuzTlsStreamConnect(xnetengine *engine, const xnetaddr *remote, uint32_t affinity,
                                const xnetstreamconfig *transport, const xtlsclientconfig *tls,
                                const xtlsstreamconfig *config, const xtlsstreamevents *events, ptr data)
{
    return streamConnectCore(engine, remote, affinity, transport, tls, config, events, data, nullptr);
}

bool tuzTlsStreamClient(xnetstream *transport, const xtlsclientconfig *tls, const xtlsstreamconfig *config,
                        const xtlsstreamevents *events, ptr data, xtlsstream **out)
{
    return streamClientCore(transport, tls, config, events, data, nullptr, out);
}

// The session is consumed only on true; after false the caller may use it again or must destroy
// it.
bool tuzTlsStreamAttach(xnetstream *transport, xtlssession *session, const xtlsstreamconfig *config,
                        const xtlsstreamevents *events, ptr data, xtlsstream **out)
{
    return streamAttachCore(transport, session, config, events, data, nullptr, out);
}

bool tuzTlsStreamAccept(xnetstream *transport, const xtlsserverconfig *tls, const xtlsstreamconfig *config,
                        const xtlsstreamevents *events, ptr data, xtlsstream **out)
{
    return streamAcceptCore(transport, tls, config, events, data, nullptr, out);
}

}  // extern "C"
