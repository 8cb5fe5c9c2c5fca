/* The outbound proxy: the runtime proxy built from the client's settings
 * (the runtime keeps the only credential copy and wipes it on release), the
 * bypass list, and the tunnelled TLS dial, whose completion procedure is
 * bridged into a future so the exchange steps it like any other dial. */
#include "client_internal.h"

#include <tuz/future_bridge.h>

#include <atomic>

namespace pova {

namespace {

// Turns client settings into a proxy object, runs TLS dials through it as futures, and decides
// which hosts bypass it. proxyDialAsync allocates a ProxyDial, starts the dial and returns the
// future; proxyDialDone later settles the promise behind it. The two sides share the ProxyDial
// through a count of two, and whoever releases last destroys the dial and frees the memory.
// Separately, povaProxyBypassMatch splits a list into trimmed entries and hands each to
// entryMatches.
xbytesview bytes(const char *text)
{
    return xbytesview{ reinterpret_cast<const uint8_t *>(text), text ? strlen(text) : 0 };
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Folds only A to Z, so other bytes, including non-ASCII ones, must match exactly.
char fold(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

bool sameFolded(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

/* One trimmed, non-empty entry against the host. */
bool entryMatches(const char *p, size_t n, const char *host, size_t hostLength)
{
    // Handled first because stripping the stars would leave an empty pattern, which is refused
    // below.
    if ((n == 1 && p[0] == '*') || (n == 2 && p[0] == '*' && p[1] == '*'))
        return true;
    bool leading = p[0] == '*';
    if (leading) {
        p++;
        n--;
    }
    bool trailing = n && p[n - 1] == '*';
    if (trailing)
        n--;
    // A star left inside, as in "a*b", matches nothing. The length test also keeps hostLength - n
    // from wrapping and the comparisons inside the host.
    if (n == 0 || memchr(p, '*', n) || n > hostLength)
        return false;
    if (leading && trailing) {
        for (size_t i = 0; i + n <= hostLength; i++)
            if (sameFolded(host + i, p, n))
                return true;
        return false;
    }
    // "*.lan" leaves ".lan": it matches "nas.lan" from offset 3, but not "lan", which is shorter
    // than the pattern.
    if (leading)
        return sameFolded(host + hostLength - n, p, n);
    if (trailing)
        return sameFolded(host, p, n);
    return n == hostLength && sameFolded(host, p, n);
}

/* The bridge between the dial's completion procedure and its future. The
 * completion and the creator hold one reference each. */
struct ProxyDial {
    xfuturebridge bridge;
    // Null until proxyDialAsync stores the started dial; a completion or cancel may run before
    // that.
    std::atomic<xtlsdial *> dial;
    std::atomic<int> refs;
};

void proxyDialRelease(ProxyDial *p)
{
    // fetch_sub returns the old count, so 2 means the other side still holds on and 1 means this
    // was the last reference. The creator releases only after storing the dial, so the last
    // release sees the pointer.
    if (p->refs.fetch_sub(1) != 1)
        return;
    tuzTlsDialDestroy(p->dial.load());
    tuzFree(p);
}

void proxyDialCancel(ptr data)
{
    xtlsdial *dial = static_cast<ProxyDial *>(data)->dial.load();
    if (dial)
        tuzTlsDialCancel(dial);
}

void streamDrop(ptr value, ptr) { tuzTlsStreamDestroy(static_cast<xtlsstream *>(value)); }

void proxyDialDone(xtlsdial *, xnetresult result, xtlsstream *stream, const xerror *error, ptr data)
{
    ProxyDial *p = static_cast<ProxyDial *>(data);
    xpromise *promise = tuzFutureBridgePromise(&p->bridge);
    if (tuzFutureBridgeWait(&p->bridge)) {
        if (result == XNET_RESULT_CANCELLED) {
            tuzPromiseCancel(promise);
        } else if (result != XNET_RESULT_OK) {
            if (error)
                tuzPromiseReject(promise, error);
            else
                tuzPromiseClose(promise);
        } else if (!stream) {
            // Success without a stream becomes an internal error, so the future's consumer is not
            // handed a null stream.
            xerrordesc desc = {};
            desc.Kind = XERR_INTERNAL;
            desc.Domain = "pova.proxy";
            desc.Operation = "complete-tls-proxy-dial";
            desc.Message = "TLS proxy dial reported success without a stream";
            xerror *missing = tuzErrorBuild(&desc);
            tuzPromiseReject(promise, missing);
            tuzErrorFree(missing);
        } else if (!tuzPromiseResolveOwned(promise, stream, streamDrop, nullptr)) {
            tuzTlsStreamDestroy(stream);
        }
        // After a resolve attempt the stream belongs to the promise or is already destroyed;
        // clearing the pointer prevents a second destroy below.
        stream = nullptr;
        tuzFutureBridgeUnwatch(&p->bridge);
    }
    if (stream)
        tuzTlsStreamDestroy(stream);
    tuzClearError();
    tuzPromiseRelease(promise);
    // Must come last, because the bridge used above lives inside p.
    proxyDialRelease(p);
}

}  // namespace

xnetproxy *proxyCreate(const pova_client_config *c, pova_error *err)
{
    xnetproxyconfig config;
    tuzNetProxyConfigInit(&config);
    config.Type = c->eProxyKind == POVA_PROXY_SOCKS5 ? XNET_PROXY_SOCKS5 : XNET_PROXY_HTTP_CONNECT;
    config.Host = textView(c->sProxyHost);
    config.Port = c->uProxyPort;
    config.Username = bytes(c->sProxyUser);
    config.Password = bytes(c->sProxyPass);
    xnetproxy *proxy = tuzNetProxyCreate(&config);
    if (!proxy) {
        // The error kind is read before tuzClearError drops the error. With no error present, the
        // failure counts as an invalid argument.
        const xerror *error = tuzGetError();
        bool memory = error && tuzErrorKind(error) == XERR_MEMORY;
        tuzClearError();
        povaErrorSet(err, memory ? POVA_ERROR_OUT_OF_MEMORY : POVA_ERROR_INVALID_ARGUMENT,
                     "failed to create outbound proxy configuration");
    }
    return proxy;
}

xfuture *proxyDialAsync(const ClientTransport &t, const xtlsclientconfig *tls, const xtlsdialconfig *config)
{
    ProxyDial *p = static_cast<ProxyDial *>(tuzCalloc(1, sizeof(ProxyDial)));
    if (!p)
        return nullptr;
    // tuzCalloc runs no constructors, so the atomics are started in place.
    new (&p->dial) std::atomic<xtlsdial *>(nullptr);
    new (&p->refs) std::atomic<int>(2);
    xfuture *future = tuzFutureBridgeCreate(&p->bridge, nullptr);
    if (!future) {
        tuzFree(p);
        return nullptr;
    }
    if (!tuzFutureBridgeWatch(&p->bridge, proxyDialCancel, p)) {
        // The error is taken out before the cleanup and put back afterwards, so the cleanup calls
        // cannot replace the cause the caller sees.
        xerror *error = tuzTakeError();
        tuzFutureBridgeFail(&p->bridge);
        tuzPromiseRelease(tuzFutureBridgePromise(&p->bridge));
        tuzFutureRelease(future);
        tuzFree(p);
        tuzSetErrorTake(error);
        return nullptr;
    }
    xtlsdial *dial = tuzTlsDialProxy(t.engine, t.resolver, t.proxy, t.host, t.port, tls, config, nullptr, nullptr,
                                     proxyDialDone, p);
    if (!dial) {
        // Nothing was called: the completion's reference goes too.
        xerror *error = tuzTakeError();
        tuzFutureBridgeFail(&p->bridge);
        tuzFutureBridgeUnwatch(&p->bridge);
        tuzPromiseRelease(tuzFutureBridgePromise(&p->bridge));
        tuzFutureRelease(future);
        tuzFree(p);
        tuzSetErrorTake(error);
        return nullptr;
    }
    // The store must precede both Ready and the release: if the completion has already run, this
    // release is the last one and destroys the stored dial. Afterwards p may be gone, so only
    // future is used.
    p->dial.store(dial);
    tuzFutureBridgeReady(&p->bridge);
    proxyDialRelease(p);
    return future;
}

}  // namespace pova

using namespace pova;

extern "C" bool povaProxyBypassMatch(const char *list, const char *host)
{
    if (!list || !*list || !host || !*host)
        return false;
    size_t hostLength = strlen(host);
    const char *p = list;
    while (*p) {
        const char *end = p;
        while (*end && *end != ',' && *end != ';')
            end++;
        const char *b = p, *e = end;
        while (b < e && space(*b))
            b++;
        while (e > b && space(e[-1]))
            e--;
        // entryMatches reads p[0], so blank entries, as in "a,,b", are skipped here.
        if (e > b && entryMatches(b, size_t(e - b), host, hostLength))
            return true;
        // Steps over a separator but stays on the terminating zero, which ends the loop.
        p = *end ? end + 1 : end;
    }
    return false;
}
