/* The proxy handshake machine both protocols share: creation with its
 * checks, the output chain (acknowledged bytes are wiped before they are
 * consumed, since greetings and Basic fields carry credentials), the one
 * captured error, the step dispatch and the queries. The wire formats live
 * in proxy_socks5.cpp and proxy_http_connect.cpp. */
#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/proxy_internal.h"

#include <tuz/memory.h>

#include <cstring>

namespace {

constexpr cstr kCreate = "create-proxy-handshake";
constexpr cstr kSend = "send-proxy-handshake";

/* Wipes and consumes the first count bytes of a chain this handshake filled. */
void wipeConsume(xnetbuf *chain, size_t count)
{
    // Each pass handles only the front segment, so a message split over several segments takes
    // several passes. The wipe must come before the consume, since consumed bytes are no longer
    // reachable through the chain. The loop also ends when the chain runs out before count does.
    xnetspan span;
    while (count && tuzNetBufFront(chain, &span)) {
        size_t take = span.Size < count ? span.Size : count;
        tuzSecureZeroRaw(const_cast<uint8_t *>(span.Data), take);
        tuzNetBufConsume(chain, take);
        count -= take;
    }
}

void wipeChain(xnetbuf *chain)
{
    wipeConsume(chain, tuzNetBufSize(chain));
    tuzNetBufClear(chain);
}

}  // namespace

extern "C" {

bool tuzNetProxyTargetNumeric(xstrview host)
{
    xnetaddr address;
    // Only a result of exactly 1 counts as numeric; the parsed address itself is thrown away, and
    // port 0 is just a placeholder.
    return tuzNetIpParse(&address, host, 0, false) == 1;
}

// Builds the error, records it in the handshake and makes it the current error. The handshake
// takes its own reference through tuzErrorRef, while the original goes to tuzSetErrorTake. The
// cause stays the caller's to free, h may be null, and the result is ERROR in every case, so
// callers can return it directly.
xnetproxyhandshakestate tuzNetProxyFail(xnetproxyhandshake *h, xerrkind kind, int32_t code, cstr operation,
                                        cstr message, const xerror *cause, cstr data)
{
    xerrordesc desc = {};
    desc.Data = data;
    desc.Kind = kind;
    desc.Code = code;
    desc.Domain = "tuz.net";
    desc.Operation = operation;
    desc.Message = message;
    desc.Cause = cause;
    xerror *e = tuzErrorBuild(&desc);
    if (!e) /* the build's own failure stands in */
        e = tuzTakeError();
    // The first failure sticks: a later one still becomes the current error but does not replace
    // h->Error.
    if (h && h->State != XNET_PROXY_HANDSHAKE_ERROR) {
        h->Error = e ? tuzErrorRef(e) : nullptr;
        h->State = XNET_PROXY_HANDSHAKE_ERROR;
    }
    if (e)
        tuzSetErrorTake(e);
    return XNET_PROXY_HANDSHAKE_ERROR;
}

// Queues one whole message and moves the handshake to WRITE. Only one message may be pending at a
// time, so a backend must wait until tuzNetProxyHandshakeSent has emptied the chain. Each refusal
// also puts the handshake into ERROR, not just the false result.
bool tuzNetProxyQueue(xnetproxyhandshake *h, const void *bytes, size_t size)
{
    if (size == 0) {
        tuzNetProxyFail(h, XERR_INTERNAL, XNET_ERROR_PROXY_PROTOCOL, "queue-proxy-handshake",
                        "proxy backend produced an empty message", nullptr);
        return false;
    }
    if (!tuzNetBufEmpty(&h->Output)) {
        tuzNetProxyFail(h, XERR_STATE, XNET_ERROR_PROXY_PROTOCOL, "queue-proxy-handshake",
                        "previous proxy output is still pending", nullptr);
        return false;
    }
    if (!tuzNetBufAppend(&h->Output, bytes, size)) {
        // The append's error is taken first so that the cleanup cannot disturb it, then whatever
        // part of the message reached the chain is wiped.
        xerror *cause = tuzTakeError();
        wipeChain(&h->Output);
        tuzNetProxyFail(h, XERR_MEMORY, XNET_ERROR_PROXY_CREATE, "queue-proxy-handshake",
                        "proxy output allocation failed", cause);
        tuzErrorFree(cause);
        return false;
    }
    h->State = XNET_PROXY_HANDSHAKE_WRITE;
    return true;
}

void tuzNetProxyHandshakeConfigInit(xnetproxyhandshakeconfig *config)
{
    if (!config) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, "init-proxy-handshake-config",
                    "proxy handshake config is null");
        return;
    }
    *config = xnetproxyhandshakeconfig{};
    // A config left at zero would fail the minimum check in tuzNetProxyHandshakeCreate, so callers
    // should start from this initializer.
    config->ReceiveLimit = 65536;
}

xnetproxyhandshake *tuzNetProxyHandshakeCreate(const xnetproxyhandshakeconfig *config)
{
    if (!config || !config->Proxy) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, kCreate, "proxy handshake config is incomplete");
        return nullptr;
    }
    const xnetproxyhandshakeconfig &c = *config;
    if (!tuzNetProxyHostCheck(c.TargetHost, kCreate, "proxy target host is empty"))
        return nullptr;
    if (c.TargetPort == 0) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_PROXY_CONFIG, kCreate, "proxy target port is zero");
        return nullptr;
    }
    // A smaller limit could not even hold the CR LF CR LF that ends an HTTP response head.
    if (c.ReceiveLimit < 4) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_PROXY_LIMIT, kCreate, "proxy receive limit is too small");
        return nullptr;
    }
    xnetproxytype type = c.Proxy->Type;
    // The length limit applies to names only; a target that parses as a numeric address passes
    // whatever its text length.
    if (type == XNET_PROXY_SOCKS5 && c.TargetHost.Size > kSocks5NameMax && !tuzNetProxyTargetNumeric(c.TargetHost)) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_PROXY_LIMIT, kCreate, "SOCKS5 target host exceeds the protocol limit");
        return nullptr;
    }
    if (type != XNET_PROXY_SOCKS5 && type != XNET_PROXY_HTTP_CONNECT) {
        tuzNetRaise(XERR_UNSUPPORTED, XNET_ERROR_PROXY_UNSUPPORTED, kCreate, "proxy protocol is unsupported");
        return nullptr;
    }
    // The host text is stored behind the struct in the same allocation: an 11-byte host adds 12
    // bytes, one of them for the NUL. tuzNetProxyHandshakeDestroy wipes by the same formula, so
    // the two must change together.
    size_t size = sizeof(xnetproxyhandshake);
    if (!tuzSizeAddChecked(&size, c.TargetHost.Size) || !tuzSizeAddChecked(&size, 1)) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_PROXY_LIMIT, kCreate, "proxy handshake allocation size overflows");
        return nullptr;
    }
    // Zeroed memory matters here: HasBound, HasCode, Interim, BoundHost and Error all rely on
    // starting empty.
    auto *h = static_cast<xnetproxyhandshake *>(tuzCalloc(1, size));
    if (!h)
        return nullptr;
    if (!tuzNetBufInit(&h->Output, c.Pool)) {
        tuzFree(h);
        return nullptr;
    }
    h->Proxy = tuzNetProxyRetain(c.Proxy);
    if (!h->Proxy) {
        tuzFree(h);
        return nullptr;
    }
    h->ReceiveLimit = c.ReceiveLimit;
    h->TargetPort = c.TargetPort;
    h->TargetSize = c.TargetHost.Size;
    memcpy(h->TargetHost, c.TargetHost.Data, c.TargetHost.Size);
    // The config's host is a sized view with no promise of a terminator, so one is added here.
    h->TargetHost[c.TargetHost.Size] = '\0';
    bool started = type == XNET_PROXY_SOCKS5 ? tuzNetSocks5Start(h) : tuzNetHttpConnectStart(h);
    if (!started) {
        // The error is lifted out before the handshake is destroyed and put back afterwards, so
        // the caller sees why the start failed and not a side effect of the teardown.
        xerror *e = tuzTakeError();
        tuzNetProxyHandshakeDestroy(h);
        tuzSetErrorTake(e);
        return nullptr;
    }
    return h;
}

void tuzNetProxyHandshakeDestroy(xnetproxyhandshake *h)
{
    if (!h)
        return;
    // Pending output may still hold credentials when a handshake is dropped midway, so it is wiped
    // and not merely cleared.
    wipeChain(&h->Output);
    if (h->BoundHost) {
        tuzSecureZeroRaw(h->BoundHost, h->BoundHostSize);
        tuzFree(h->BoundHost);
    }
    tuzNetProxyRelease(h->Proxy);
    tuzErrorFree(h->Error);
    // Comes last because the proxy and error pointers live in this block, and wiping them earlier
    // would lose what they own. The length is worked out from TargetSize before the wipe erases
    // it.
    tuzSecureZeroRaw(h, sizeof(xnetproxyhandshake) + h->TargetSize + 1);
    tuzFree(h);
}

xnetproxyhandshakestate tuzNetProxyHandshakeState(const xnetproxyhandshake *h)
{
    return h ? (xnetproxyhandshakestate)h->State : XNET_PROXY_HANDSHAKE_ERROR;
}

// Hands out the first pending segment only, so callers alternate this with
// tuzNetProxyHandshakeSent until it returns false. An empty chain gives false without raising an
// error; null arguments do raise one.
bool tuzNetProxyHandshakeOutput(const xnetproxyhandshake *h, xnetspan *span)
{
    if (!h || !span) {
        if (span)
            *span = xnetspan{};
        tuzRaiseArgument();
        return false;
    }
    if (!tuzNetBufFront(&h->Output, span)) {
        *span = xnetspan{};
        return false;
    }
    return true;
}

size_t tuzNetProxyHandshakeSent(xnetproxyhandshake *h, size_t count)
{
    // An invalid acknowledgement leaves the state and the chain untouched. It returns 0, as does a
    // valid call with count 0, so only the raised error tells them apart.
    if (!h || h->State != XNET_PROXY_HANDSHAKE_WRITE || count > tuzNetBufSize(&h->Output)) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_PROXY_PROTOCOL, kSend, "proxy output acknowledgement is invalid");
        return 0;
    }
    wipeConsume(&h->Output, count);
    // Partial sends are fine: with 100 bytes queued, acknowledging 60 keeps the state at WRITE,
    // and acknowledging the other 40 moves it to READ. Spans fetched earlier must not be used
    // after this call, as their bytes are wiped.
    if (tuzNetBufEmpty(&h->Output))
        h->State = XNET_PROXY_HANDSHAKE_READ;
    return count;
}

xnetproxyhandshakestate tuzNetProxyHandshakeStep(xnetproxyhandshake *h, xnetbuf *input)
{
    if (!h || !input) {
        tuzRaiseArgument();
        return XNET_PROXY_HANDSHAKE_ERROR;
    }
    // READY and ERROR are final: further steps return them without reading input or raising the
    // error again.
    if (h->State == XNET_PROXY_HANDSHAKE_READY || h->State == XNET_PROXY_HANDSHAKE_ERROR)
        return (xnetproxyhandshakestate)h->State;
    // The reply cannot be judged before the request is out, so input is left alone while output is
    // pending.
    if (!tuzNetBufEmpty(&h->Output))
        return XNET_PROXY_HANDSHAKE_WRITE;
    h->State = XNET_PROXY_HANDSHAKE_READ;
    if (!h->Proxy)
        return tuzNetProxyFail(h, XERR_STATE, XNET_ERROR_PROXY_CONFIG, "step-proxy-handshake",
                               "proxy handshake lost its proxy configuration", nullptr);
    // Creation admits only these two types, so the default branch guards against a Type that no
    // longer matches.
    switch (h->Proxy->Type) {
    case XNET_PROXY_SOCKS5:
        return tuzNetSocks5Step(h, input);
    case XNET_PROXY_HTTP_CONNECT:
        return tuzNetHttpConnectStep(h, input);
    default:
        return tuzNetProxyFail(h, XERR_UNSUPPORTED, XNET_ERROR_PROXY_UNSUPPORTED, "step-proxy-handshake",
                               "proxy protocol backend is unavailable", nullptr);
    }
}

bool tuzNetProxyHandshakeBound(const xnetproxyhandshake *h, xnetproxyendpoint *endpoint)
{
    constexpr cstr kBound = "get-proxy-bound";
    if (!h || !endpoint) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PROXY_PROTOCOL, kBound, "proxy handshake or endpoint output is null");
        return false;
    }
    if (h->State != XNET_PROXY_HANDSHAKE_READY) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_PROXY_PROTOCOL, kBound, "proxy handshake is not ready");
        return false;
    }
    // The HTTP CONNECT backend never sets HasBound, so a finished HTTP tunnel ends here with
    // NOT_FOUND. Callers should not take that as a failed handshake.
    if (!h->HasBound) {
        tuzNetRaise(XERR_NOT_FOUND, XNET_ERROR_PROXY_PROTOCOL, kBound,
                    "proxy protocol did not report a bound endpoint");
        return false;
    }
    *endpoint = h->Bound;
    return true;
}

bool tuzNetProxyHandshakeCode(const xnetproxyhandshake *h, uint32_t *code)
{
    if (!h || !code) {
        tuzRaiseArgument();
        return false;
    }
    // No code yet is an ordinary answer, so no error is raised. Once set, the code survives a
    // refusal: after a 407 both this and tuzNetProxyHandshakeError have something to report.
    if (!h->HasCode)
        return false;
    *code = h->Code;
    return true;
}

const xerror *tuzNetProxyHandshakeError(const xnetproxyhandshake *h)
{
    // The pointer is borrowed and ends with the handshake, whose destroy frees it.
    return h && h->State == XNET_PROXY_HANDSHAKE_ERROR ? h->Error : nullptr;
}

// Reports the proxy and the output chain's edges, stopping as soon as the visitor returns false.
// The recorded error is not visited here; proxyDialEdges reports it separately.
bool tuzNetProxyHandshakeOwnershipTrace(const xnetproxyhandshake *h, tuzownershipvisitor visitor, ptr context)
{
    if (!h || !visitor) {
        tuzRaiseArgument();
        return false;
    }
    if (h->Proxy && !visitor(tuzNetProxyOwnership(h->Proxy), context))
        return false;
    return tuzNetBufOwnershipTrace(&h->Output, visitor, context);
}

}  // extern "C"
