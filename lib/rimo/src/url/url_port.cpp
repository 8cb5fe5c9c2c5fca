/* Schemes and ports: the default ports of the web schemes and the port a
 * URL connects to. */
#include "url/url_internal.h"

namespace tuz::rimo::url {

namespace {

/* ASCII case-insensitive equality, folding A-Z only. */
bool schemeEqual(xstrview a, xstrview b)
{
    if (a.Size != b.Size)
        return false;
    for (size_t i = 0; i < a.Size; ++i) {
        auto x = uint8_t(a.Data[i]), y = uint8_t(b.Data[i]);
        if (unsigned(x - 'A') < 26u)
            x += 32;
        if (unsigned(y - 'A') < 26u)
            y += 32;
        if (x != y)
            return false;
    }
    return true;
}

uint16_t defaultPort(xstrview scheme)
{
    if (!viewValid(scheme))
        return 0;
    if (schemeEqual(scheme, TUZ_STR_LITERAL("http")) || schemeEqual(scheme, TUZ_STR_LITERAL("ws")))
        return 80;
    if (schemeEqual(scheme, TUZ_STR_LITERAL("https")) || schemeEqual(scheme, TUZ_STR_LITERAL("wss")))
        return 443;
    return 0;
}

/* The scheme of a record read as it stands; an absent one is empty. */
xstrview schemeOf(const xurl &url) { return url.Flags & XURL_HAS_SCHEME ? url.Scheme : xstrview{}; }

/* An explicit port with digits. */
bool portWritten(const xurl &url) { return (url.Flags & XURL_HAS_PORT) && !(url.Flags & XURL_PORT_EMPTY); }

bool portOutValid(const xurl *pUrl, const uint16 *pPort)
{
    return pPort && extentValid(pPort, sizeof *pPort) && !overlaps(pPort, sizeof *pPort, pUrl, sizeof *pUrl);
}

void storePort(uint16 *p, uint16_t v) { memcpy(p, &v, sizeof v); }

}  // namespace

}  // namespace tuz::rimo::url

using namespace tuz::rimo;
using namespace tuz::rimo::url;

extern "C" {

uint16 tuzUrlDefaultPort(xstrview Scheme) { return defaultPort(Scheme); }

bool tuzUrlPort(const xurl *pUrl, uint16 *pPort)
{
    xurl url;
    if (!loadRecord(pUrl, url) || !portOutValid(pUrl, pPort))
        return argumentError("url-port");
    storePort(pPort, 0);
    if (!recordValid(url))
        return valueError("url-port");
    if (portWritten(url)) {
        if (!(url.Flags & XURL_PORT_VALUE))
            return outOfRange("url-port");
        storePort(pPort, url.Port);
        return true;
    }
    uint16_t port = defaultPort(schemeOf(url));
    if (!port)
        return valueError("url-port");
    storePort(pPort, port);
    return true;
}

bool tuzUrlEffectivePort(const xurl *pUrl, uint16 *pPort)
{
    xurl url;
    if (!loadRecord(pUrl, url) || !portOutValid(pUrl, pPort))
        return argumentError("url-effective-port");
    uint16_t port;
    if (portWritten(url)) {
        // Digits too large for a port name none: the default would send the
        // request somewhere the URL never said.
        if (!(url.Flags & XURL_PORT_VALUE))
            return false;
        port = url.Port;
    } else if (!(port = defaultPort(schemeOf(url)))) {
        return false;
    }
    storePort(pPort, port);
    return true;
}

bool tuzUrlSchemeIs(const xurl *pUrl, xstrview Scheme)
{
    xurl url;
    if (!loadRecord(pUrl, url) || !viewValid(Scheme) || !viewValid(url.Scheme))
        return argumentError("url-scheme");
    return (url.Flags & XURL_HAS_SCHEME) && schemeEqual(url.Scheme, Scheme);
}

bool tuzUrlSecure(const xurl *pUrl)
{
    xurl url;
    if (!loadRecord(pUrl, url) || !viewValid(url.Scheme))
        return argumentError("url-scheme");
    return (url.Flags & XURL_HAS_SCHEME) && defaultPort(url.Scheme) == 443;
}

bool tuzUrlPortIsDefault(const xurl *pUrl)
{
    xurl url;
    if (!loadRecord(pUrl, url))
        return argumentError("url-port");
    uint16_t port = defaultPort(schemeOf(url));
    if (!port || !(url.Flags & XURL_HAS_PORT))
        return false;
    return (url.Flags & XURL_PORT_EMPTY) || ((url.Flags & XURL_PORT_VALUE) && url.Port == port);
}

}  // extern "C"
