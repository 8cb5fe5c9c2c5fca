/* A call's fresh connections: the TCP, proxy and TLS dials, TLS started
 * inside a proxy tunnel, plain TCP to a forward proxy, and the HTTP/1 call
 * attached to what connected.
 * Every pending dial and handshake holds a call reference, so a late
 * outcome finds the call and is absorbed once it ended. */
#include <tuz/memory.h>

#include <cstdio>

#include "client_call_internal.h"

namespace tuz::rimo {

namespace {

// Acquire reads pair with release stores. A thread that sees a new state or a raised cancel flag
// also sees what was written before it.
constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;

// This has static storage because tlsConfig leaves a pointer to it in the configuration it fills,
// which is used after that function returned. The length 8 leaves out the terminating zero, and
// hopAttach compares the negotiated protocol with the same 8 bytes.
constexpr xstrview kHttp11{"http/1.1", 8};

// The callbacks here receive the call as their plain data pointer. It stays valid because a
// reference is taken before the dial or handshake starts and dropped as the callback's last step.
rimocall *callOf(ptr data) { return static_cast<rimocall *>(data); }

/* The proxy dial's kinds, in the order they are looked for. */
xerrkind proxyKind(const xerror *error)
{
    return causeKind(error, {XERR_MEMORY, XERR_TIMEOUT, XERR_PERMISSION, XERR_PROTOCOL, XERR_UNSUPPORTED}, XERR_IO);
}

bool ipLiteral(cstr host)
{
    xnetaddr address;
    // The port is irrelevant to the question, so 0 is passed and the parsed address is thrown
    // away.
    bool literal = tuzNetAddrParse(&address, host, 0);
    tuzClearError();
    return literal;
}

/* Verification name = the host; no server name for an address literal;
 * ALPN offers HTTP/1.1 only. False with the error set when the client's
 * trust cannot be had. */
bool tlsConfig(const rimocall *call, xtlsclientconfig &tls)
{
    tuzTlsClientConfigInit(&tls);
    // This view points into the call's own host string, so the configuration must not outlive the
    // call or a change of its host.
    xstrview host{call->host, strlen(call->host)};
    tls.Context = call->client->tlsContext;
    tls.Verifier = clientVerifier(call->client);
    tls.VerifyName = host;
    // TLS does not allow an address literal as a server name, so a literal host leaves the field
    // empty. It is still verified, since VerifyName holds the host in both cases.
    tls.ServerName = ipLiteral(call->host) ? xstrview{} : host;
    tls.Protocols = &kHttp11;
    tls.ProtocolCount = 1;
    return tls.Verifier != nullptr;
}

/* Takes the slot's dial out under the lock; true when it was this one. */
template <typename Dial>
bool takeSlot(rimocall *call, Dial *rimocall::*slot, Dial *dial)
{
    // The comparison and the clearing happen under one lock, so of two threads after the same dial
    // just one gets true. The Done callbacks destroy the dial only on true, which keeps it from
    // being destroyed twice.
    tuzSpinLock(&call->lock);
    bool mine = call->*slot == dial;
    if (mine)
        call->*slot = nullptr;
    tuzSpinUnlock(&call->lock);
    return mine;
}

/* Stores a started dial; a cancel that came meanwhile reaches it at once. */
template <typename Dial>
void storeSlot(rimocall *call, Dial *rimocall::*slot, Dial *dial, bool (*cancel)(Dial *))
{
    tuzSpinLock(&call->lock);
    call->*slot = dial;
    // The flag is read under the lock that guards the slot. A canceller that raises the flag and
    // then takes the lock either finds the dial in the slot or has its request noticed here.
    bool cancelled = call->cancelRequested.load(kAcquire);
    tuzSpinUnlock(&call->lock);
    call->state.store(RIMO_CALL_DIALING, kRelease);
    // The cancel runs after the lock is released, because a Done callback takes the same spin lock
    // in takeSlot and would spin forever if it ran inside the cancel.
    if (cancelled) {
        ErrorAside aside;
        cancel(dial);
    }
}

void tcpDone(xnetdial *dial, xnetresult result, xnetstream *stream, const xerror *error, ptr data)
{
    rimocall *call = callOf(data);
    if (takeSlot(call, &rimocall::tcpDial, dial))
        tuzNetDialDestroy(dial);
    // With a forward proxy the TCP peer is the proxy and not the origin, so the operation and the
    // error code below name the proxy. The operation is never null here, which tells hopAttach
    // that the connection is fresh.
    cstr operation = call->hopForward ? "dial-http-proxy" : "dial-http";
    if (result == XNET_RESULT_OK)
        hopAttach(call, stream, nullptr, operation);
    else if (result == XNET_RESULT_CANCELLED)
        callFail(call, XERR_CANCELLED, RIMO_CLIENT_ERROR_CANCELLED, operation, "HTTP TCP dial was cancelled", error);
    else if (call->hopForward)
        callFail(call, innermostKind(error, XERR_IO), RIMO_CLIENT_ERROR_PROXY, operation,
                 "HTTP proxy could not be reached", error);
    else
        callFail(call, innermostKind(error, XERR_IO), RIMO_CLIENT_ERROR_DIAL, operation, "HTTP TCP dial failed",
                 error);
    // This drops the reference hopDial took for the dial. It comes last because the call may be
    // freed by it.
    callUnref(call);
}

void tlsDone(xtlsdial *dial, xnetresult result, xtlsstream *stream, const xerror *error, ptr data)
{
    rimocall *call = callOf(data);
    if (takeSlot(call, &rimocall::tlsDial, dial))
        tuzTlsDialDestroy(dial);
    // The TLS dial covers both the connect and the handshake, so a failure of either one ends in
    // the same TLS error code. The innermost cause supplies the kind, with XERR_IO as the
    // fallback.
    if (result == XNET_RESULT_OK)
        hopAttach(call, nullptr, stream, "dial-https");
    else if (result == XNET_RESULT_CANCELLED)
        callFail(call, XERR_CANCELLED, RIMO_CLIENT_ERROR_CANCELLED, "dial-https", "HTTPS dial was cancelled", error);
    else
        callFail(call, innermostKind(error, XERR_IO), RIMO_CLIENT_ERROR_TLS, "dial-https",
                 "HTTPS dial or TLS handshake failed", error);
    callUnref(call);
}

/* Takes the tunnel's TLS stream out of its slot: the handshake ended. */
xtlsstream *takeTunnel(rimocall *call)
{
    // Reading and clearing the slot in one locked step gives the stream to a single taker. A later
    // taker gets null and must neither attach nor destroy it.
    tuzSpinLock(&call->lock);
    xtlsstream *tls = call->tunnelTls;
    call->tunnelTls = nullptr;
    tuzSpinUnlock(&call->lock);
    return tls;
}

void tunnelOpen(xtlsstream *stream, ptr data)
{
    rimocall *call = callOf(data);
    // The handshake's events are removed before the stream moves on to the HTTP/1 call. Otherwise
    // a later close would run tunnelClose with a reference that was already dropped below.
    tuzTlsStreamSetEvents(stream, nullptr, nullptr);
    xtlsstream *tls = takeTunnel(call);
    if (tls)
        hopAttach(call, nullptr, tls, "dial-https-proxy");
    callUnref(call);
}

void tunnelClose(xtlsstream *, xnetresult result, const xerror *error, ptr data)
{
    rimocall *call = callOf(data);
    if (xtlsstream *tls = takeTunnel(call))
        tuzTlsStreamDestroy(tls);
    // An aborted handshake can end with a result other than cancelled, so the flag is checked as
    // well. The caller then sees a cancellation and not a TLS failure.
    if (result == XNET_RESULT_CANCELLED || call->cancelRequested.load(kAcquire))
        callFail(call, XERR_CANCELLED, RIMO_CLIENT_ERROR_CANCELLED, "dial-https-proxy",
                 "HTTPS proxy call was cancelled during TLS handshake", error);
    else
        callFail(call, proxyKind(error), RIMO_CLIENT_ERROR_TLS, "dial-https-proxy",
                 "TLS handshake inside the HTTP proxy tunnel failed", error);
    callUnref(call);
}

// Only the end of the handshake matters at this stage. Reading and writing start once hopAttach
// gives the stream to the HTTP/1 call.
constexpr xtlsstreamevents kTunnelEvents{
    .Open = tunnelOpen,
    .Read = nullptr,
    .End = nullptr,
    .Writable = nullptr,
    .Drain = nullptr,
    .Close = tunnelClose,
    .Ticket = nullptr,
};

/* TLS end to end through an open tunnel; the handshake holds a reference
 * until its Open or Close. */
void tunnelStart(rimocall *call, xnetstream *tunnel)
{
    callPhase(call, RIMO_CALL_PHASE_TLS);
    call->state.store(RIMO_CALL_HANDSHAKING, kRelease);
    xtlsclientconfig tls;
    xtlsstream *stream = nullptr;
    // This reference is separate from the one proxyDone still holds. If the start fails it can
    // therefore be dropped at once, and the call is still there for callFail.
    callRef(call);
    if (!tlsConfig(call, tls) ||
        !tuzTlsStreamClient(tunnel, &tls, &call->client->config.TlsStream, &kTunnelEvents, call, &stream)) {
        // The error is taken before the cleanup so that closing the tunnel cannot replace it. It
        // stays owned here and is freed after callFail has used it.
        xerror *cause = tuzTakeError();
        callUnref(call);
        hopClose(tunnel, nullptr);
        callFail(call, causeKind(cause, {XERR_MEMORY}, XERR_IO), RIMO_CLIENT_ERROR_TLS, "dial-https-proxy",
                 "TLS could not start inside the HTTP proxy tunnel", cause);
        tuzErrorFree(cause);
        return;
    }
    tuzSpinLock(&call->lock);
    call->tunnelTls = stream;
    bool cancelled = call->cancelRequested.load(kAcquire);
    tuzSpinUnlock(&call->lock);
    // Its events run on this worker, after this returns: the slot still
    // holds the stream here.
    if (cancelled) {
        ErrorAside aside;
        tuzTlsStreamAbort(stream);
    }
}

/* A refused tunnel names the proxy's status line, which the handshake kept
 * as its error's data. */
void proxyFailed(rimocall *call, const xerror *error)
{
    constexpr cstr kFailed = "HTTP proxy tunnel could not be established";
    // A refused CONNECT is looked for first and an authentication failure second. If neither is in
    // the chain there is no status line to quote, and the general message is used.
    const xerror *refusal = tuzErrorFind(error, "tuz.net", XNET_ERROR_PROXY_CONNECT);
    if (!refusal)
        refusal = tuzErrorFind(error, "tuz.net", XNET_ERROR_PROXY_AUTH);
    cstr status = refusal ? tuzErrorData(refusal) : nullptr;
    char message[256];
    // The fixed text takes 31 of the 255 usable characters, so up to 224 characters of the status
    // line fit and snprintf cuts off the rest. An empty status is treated like a missing one.
    if (status && *status)
        snprintf(message, sizeof message, "HTTP proxy refused the tunnel: %s", status);
    callFail(call, proxyKind(error), RIMO_CLIENT_ERROR_PROXY, "dial-http-proxy",
             status && *status ? message : kFailed, error);
}

void proxyDone(xnetproxydial *dial, xnetresult result, xnetstream *stream, const xerror *error, ptr data)
{
    rimocall *call = callOf(data);
    constexpr cstr kOperation = "dial-http-proxy";
    if (takeSlot(call, &rimocall::proxyDial, dial))
        tuzNetProxyDialDestroy(dial);
    if (result == XNET_RESULT_CANCELLED) {
        callFail(call, XERR_CANCELLED, RIMO_CLIENT_ERROR_CANCELLED, kOperation, "HTTP proxy dial was cancelled", error);
    } else if (result != XNET_RESULT_OK) {
        // A failed dial delivers no stream to close, so only the error has to be reported.
        proxyFailed(call, error);
    } else if (call->cancelRequested.load(kAcquire) || call->terminal.load(kAcquire)) {
        hopClose(stream, nullptr);
        callFail(call, XERR_CANCELLED, RIMO_CLIENT_ERROR_CANCELLED, kOperation,
                 "HTTP call was cancelled after the proxy tunnel opened");
    } else if (call->hopSecure) {
        tunnelStart(call, stream);
    } else {
        // A plain HTTP hop can also run through a tunnel. It needs no handshake, so the tunnel's
        // stream is attached directly.
        hopAttach(call, stream, nullptr, kOperation);
    }
    callUnref(call);
}

// Bundles what differs between the dials that could not start, so the branches of hopDial share
// one way to fail.
struct DialFailure {
    rimoclienterror code;
    cstr operation;
    cstr message;
};

void dialFailed(rimocall *call, const DialFailure &f)
{
    // The pending error of the failed start becomes the cause of the client's error, which then
    // ends the call. Callers drop the dial's reference first, as no Done will come to do it.
    clientWrap(f.code, XERR_IO, f.operation, f.message);
    callFailCurrent(call);
}

/* An address literal skips the resolver and the two thread hops of a
 * lookup, unless the resolver's lookup may filter it; a name goes through
 * it. */
xnetdial *dialDirect(rimoclient *client, rimocall *call, cstr host, uint16 port, const xnetdialconfig &dial)
{
    xnetaddr literal{};
    if (!client->dialLiterals || !tuzNetAddrParse(&literal, host, port)) {
        // A host that is a name fails to parse, which is normal. The error this leaves is cleared
        // so that it is not mistaken for a failure of the resolver or the dial.
        tuzClearError();
        xnetresolver *resolver = clientResolver(client);
        return resolver ? tuzNetDial(client->engine, resolver, host, port, &dial, nullptr, nullptr, tcpDone, call)
                        : nullptr;
    }
    // The single address is wrapped in a list because the address dial takes one. The list belongs
    // to this function and is released whether or not the dial started.
    xnetaddrlist *list = tuzNetAddrListCreate(&literal, 1);
    xnetdial *d = list ? tuzNetDialAddresses(client->engine, list, &dial, nullptr, nullptr, tcpDone, call) : nullptr;
    tuzNetAddrListDestroy(list);
    return d;
}

}  // namespace

// Takes over whichever streams are given, and either may be null. An orderly close is tried first
// and an abort follows if it cannot start, then the handle is destroyed, so callers must not touch
// the stream afterwards.
void hopClose(xnetstream *tcp, xtlsstream *tls)
{
    ErrorAside aside;
    if (tcp) {
        if (!tuzNetStreamClose(tcp))
            tuzNetStreamAbort(tcp);
        tuzNetStreamDestroy(tcp);
    }
    if (tls) {
        if (!tuzTlsStreamClose(tls))
            tuzTlsStreamAbort(tls);
        tuzTlsStreamDestroy(tls);
    }
}

// Picks one of three routes: a tunnel through the proxy, a direct TLS dial, or plain TCP. Each
// started dial goes into its own slot for cancelling, and its Done continues in hopAttach or ends
// the call.
void hopDial(rimocall *call)
{
    rimoclient *client = call->client;
    // A copy is changed, not the client's configuration, which other calls share. The affinity
    // asks for the worker this call already belongs to.
    xnetdialconfig dial = client->config.Dial;
    dial.Affinity = call->workerIndex.load(kAcquire);
    // The pending dial's reference; its Done drops it.
    callRef(call);
    // A forward proxy needs no tunnel because it relays the request itself, so that case falls
    // through to plain TCP below.
    if (call->proxy && !call->hopForward) {
        callPhase(call, RIMO_CALL_PHASE_PROXY);
        xnetproxydialconfig config;
        tuzNetProxyDialConfigInit(&config);
        config.Transport = dial;
        config.Timeout = 0;
        // The smaller of the two limits wins: with a read limit of 4096 and a receive limit of
        // 8192, the handshake gets 4096.
        if (dial.Stream.ReadLimit < config.ReceiveLimit)
            config.ReceiveLimit = dial.Stream.ReadLimit;
        xnetresolver *resolver = clientResolver(client);
        xnetproxydial *d = resolver ? tuzNetProxyDial(client->engine, resolver, call->proxy,
                                                      xstrview{call->host, strlen(call->host)}, call->port, &config,
                                                      nullptr, nullptr, proxyDone, call)
                                    : nullptr;
        // Without a dial there is no Done, so the reference taken above has to be dropped here or
        // the call would never be freed.
        if (!d) {
            callUnref(call);
            return dialFailed(call,
                              {RIMO_CLIENT_ERROR_PROXY, "dial-http-proxy", "HTTP proxy transport could not start"});
        }
        storeSlot(call, &rimocall::proxyDial, d, tuzNetProxyDialCancel);
    } else if (call->hopSecure) {
        callPhase(call, RIMO_CALL_PHASE_TLS);
        xtlsdialconfig config;
        tuzTlsDialConfigInit(&config);
        config.Transport = dial;
        config.Stream = client->config.TlsStream;
        // The division rounds up so that a short timeout does not become 0, the value used for no
        // timeout: 1 gives 0 + 1 = 1, 1500 gives 1 + 1 = 2, and 2000 gives exactly 2.
        config.Timeout =
            call->timeout == kTimeoutNone ? 0 : int64_t(call->timeout / 1000 + (call->timeout % 1000 != 0));
        // tlsConfig has already chosen the server name, including the empty one for an address
        // literal, so it must not be derived from the host again.
        config.ServerNameFromHost = false;
        xtlsclientconfig tls;
        if (!tlsConfig(call, tls)) {
            callUnref(call);
            return dialFailed(call, {RIMO_CLIENT_ERROR_TLS, "dial-https", "HTTPS trust store could not be loaded"});
        }
        xnetresolver *resolver = clientResolver(client);
        xtlsdial *d = resolver ? tuzTlsDial(client->engine, resolver, call->host, call->port, &tls, &config,
                                            nullptr, nullptr, tlsDone, call)
                               : nullptr;
        if (!d) {
            callUnref(call);
            return dialFailed(call, {RIMO_CLIENT_ERROR_TLS, "dial-https", "HTTPS transport could not start"});
        }
        storeSlot(call, &rimocall::tlsDial, d, tuzTlsDialCancel);
    } else {
        // Plain TCP to the origin, or to the forward proxy that relays to it.
        callPhase(call, RIMO_CALL_PHASE_CONNECT);
        xnetproxyinfo proxy{};
        bool forward = call->hopForward && tuzNetProxyInfo(call->proxy, &proxy);
        xnetdial *d = forward ? dialDirect(client, call, proxy.Host.Data, proxy.Port, dial)
                              : dialDirect(client, call, call->host, call->port, dial);
        if (!d) {
            callUnref(call);
            return dialFailed(call, forward ? DialFailure{RIMO_CLIENT_ERROR_PROXY, "dial-http-proxy",
                                                          "HTTP proxy transport could not start"}
                                            : DialFailure{RIMO_CLIENT_ERROR_DIAL, "dial-http",
                                                          "HTTP transport could not start"});
        }
        storeSlot(call, &rimocall::tcpDial, d, tuzNetDialCancel);
    }
}

// Owns the stream it is given on every path: it is closed here or handed to the HTTP/1 call. A
// non-null operation marks a fresh connection, which is counted and checked for a cancel; with
// null both steps are skipped.
void hopAttach(rimocall *call, xnetstream *tcp, xtlsstream *tls, cstr operation)
{
    // A connection finishing after the call ended is closed unused.
    if (call->terminal.load(kAcquire)) {
        hopClose(tcp, tls);
        return;
    }
    if (operation) {
        // The count comes before the cancel check, so a connection that opened is counted even if
        // it is closed unused.
        if (Pool *pool = callPool(call))
            poolCountOpened(pool, &call->pool);
        if (call->cancelRequested.load(kAcquire)) {
            hopClose(tcp, tls);
            callFailCancelled(call, operation,
                              tls ? "HTTP call was cancelled after TLS connected"
                                  : "HTTP call was cancelled after TCP connected");
            return;
        }
    }
    if (tls) {
        xbytesview protocol{};
        xtlssession *session = tuzTlsStreamSession(tls);
        bool negotiated = session && tuzTlsSessionProtocol(session, &protocol);
        tuzClearError();
        // A peer that negotiated no protocol is accepted and spoken to in HTTP/1. Only an explicit
        // other choice, such as "h2", is refused.
        if (negotiated && !tuzBytesViewEqual(protocol, xbytesview{reinterpret_cast<const uint8 *>(kHttp11.Data),
                                                                  kHttp11.Size})) {
            hopClose(nullptr, tls);
            clientFail(XERR_PROTOCOL, RIMO_CLIENT_ERROR_TLS, "negotiate-https",
                       "HTTPS peer selected an unsupported ALPN protocol");
            xerror *cause = tuzTakeError();
            callFail(call, XERR_PROTOCOL, RIMO_CLIENT_ERROR_TLS, "negotiate-https",
                     "HTTPS ALPN negotiation is incompatible with HTTP/1", cause);
            tuzErrorFree(cause);
            return;
        }
    }
    uint64_t none = 0;
    // The exchange succeeds only while the value is still 0, so the first ready time is kept: if
    // 500 is stored, a later hop attaching at 900 leaves it unchanged.
    call->transportReady.compare_exchange_strong(none, callNow(), std::memory_order_acq_rel);
    callProgress(call);
    callPhase(call, RIMO_CALL_PHASE_REQUEST);
    rimo1callevents events{.Done = hopHttp1Done, .Progress = hopHttp1Progress, .Data = call};
    // The HTTP/1 call's reference, dropped by its Done.
    callRef(call);
    rimo1call *h = tls ? tuzHttp1CallTls(tls, call->exchange, &call->client->config.Call, &events)
                       : tuzHttp1CallTcp(tcp, call->exchange, &call->client->config.Call, &events);
    // A failed attach leaves the stream with this function, so it is closed here. The cause is
    // taken first, before the cleanup can disturb it.
    if (!h) {
        xerror *cause = tuzTakeError();
        callUnref(call);
        hopClose(tcp, tls);
        callFail(call, innermostKind(cause, XERR_INTERNAL), RIMO_CLIENT_ERROR_INTERNAL,
                 tls ? "start-https-http1" : "start-http1",
                 tls ? "HTTP/1 call could not attach to the connected TLS stream"
                     : "HTTP/1 call could not attach to the connected TCP stream",
                 cause);
        tuzErrorFree(cause);
        return;
    }
    tuzSpinLock(&call->lock);
    call->http1 = h;
    // The HTTP/1 call runs the exchange from here on, so the call gives up its pointer in the same
    // locked step that makes the new HTTP/1 call reachable for a cancel.
    call->exchange = nullptr;
    bool cancelled = call->cancelRequested.load(kAcquire);
    tuzSpinUnlock(&call->lock);
    call->state.store(RIMO_CALL_EXCHANGING, kRelease);
    // As with the dials, a cancel that arrived before the slot was filled is passed on now. The
    // lock is already free because hopHttp1Done takes it too.
    if (cancelled) {
        ErrorAside aside;
        tuzHttp1CallCancel(h);
    }
}

}  // namespace tuz::rimo
