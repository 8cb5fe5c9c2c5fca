/* Parsing URI references and authorities, and the validity of a record. */
#include <tuz/http.h>

#include "url/url_internal.h"

namespace tuz::rimo::url {

namespace {

const uint8_t *bytes(xstrview v) { return reinterpret_cast<const uint8_t *>(v.Data); }
xstrview slice(xstrview v, size_t from, size_t to) { return {v.Data + from, to - from}; }

/* The first c in v[from, to), or to. */
size_t find(xstrview v, size_t from, size_t to, char c)
{
    // An empty range answers before memchr runs, so a view with no bytes is never dereferenced.
    // Callers read a result equal to "to" as "not found".
    if (from >= to)
        return to;
    auto *at = static_cast<const char *>(memchr(v.Data + from, c, to - from));
    return at ? size_t(at - v.Data) : to;
}

constexpr uint32_t kAuthorityFlags = XURL_HAS_USERINFO | XURL_HAS_HOST | XURL_HAS_PORT | XURL_HOST_IP_LITERAL |
                                     XURL_PORT_EMPTY | XURL_PORT_VALUE;

/* Our authority flags as the host grammar's, and back. */
uint32_t toHostFlags(uint32_t f)
{
    // User information and the host flag have no counterpart in this mapping, so parseAuthority
    // sets those two itself.
    return (f & XURL_HAS_PORT ? RIMO_AUTHORITY_HAS_PORT : 0) |
           (f & XURL_HOST_IP_LITERAL ? RIMO_AUTHORITY_IP_LITERAL : 0) |
           (f & XURL_PORT_EMPTY ? RIMO_AUTHORITY_PORT_EMPTY : 0) | (f & XURL_PORT_VALUE ? RIMO_AUTHORITY_PORT_VALUE : 0);
}
uint32_t fromHostFlags(uint32_t f)
{
    return (f & RIMO_AUTHORITY_HAS_PORT ? XURL_HAS_PORT : 0) |
           (f & RIMO_AUTHORITY_IP_LITERAL ? XURL_HOST_IP_LITERAL : 0) |
           (f & RIMO_AUTHORITY_PORT_EMPTY ? XURL_PORT_EMPTY : 0) | (f & RIMO_AUTHORITY_PORT_VALUE ? XURL_PORT_VALUE : 0);
}

/* The host grammar reports through the runtime's own error; a refusal here
 * is ours to report, and success must leave the caller's error alone. */
bool hostSplit(xstrview text, rimoauthority &host)
{
    if (tuzHttpHostParse(text, &host))
        return true;
    tuzClearError();
    return false;
}

bool hostConsistent(const xurl &url)
{
    rimoauthority a{toHostFlags(url.Flags), url.Port, url.Authority, url.Host, url.PortText};
    if (tuzHttpAuthorityValid(&a))
        return true;
    tuzClearError();
    return false;
}

}  // namespace

bool componentValid(xstrview v, uint16_t set)
{
    // Works on unsigned bytes because the class table is indexed 0 to 255. An empty view is valid.
    const uint8_t *s = bytes(v);
    for (size_t i = 0, n = v.Size; i < n; ++i) {
        if (is(s[i], set))
            continue;
        // Since i < n, n - i cannot wrap. The length test comes first so that the two digit reads
        // stay inside the view: "%4" at the end leaves 2 bytes and is refused.
        if (s[i] != '%' || n - i < 3 || !is(s[i + 1], kHex) || !is(s[i + 2], kHex))
            return false;
        // Skips the two hex digits; the loop's own step passes the "%".
        i += 2;
    }
    return true;
}

bool pathValid(xstrview v) { return componentValid(v, kPathSet); }

bool schemeValid(xstrview v)
{
    const uint8_t *s = bytes(v);
    // The size test guards the read of s[0], and makes an empty scheme invalid.
    if (!v.Size || !is(s[0], kAlpha))
        return false;
    for (size_t i = 1; i < v.Size; ++i)
        if (!is(s[i], kSchemeRest))
            return false;
    return true;
}

bool parseAuthority(xstrview text, xurl &url)
{
    size_t n = text.Size;
    size_t at = find(text, 0, n, '@');
    size_t hostFrom = 0;
    if (at < n) {
        // A second "@" is refused, so "a@b@c" fails instead of being split at either one.
        if (find(text, at + 1, n, '@') < n)
            return false;
        url.UserInfo = slice(text, 0, at);
        if (!componentValid(url.UserInfo, kUserInfoSet))
            return false;
        url.Flags |= XURL_HAS_USERINFO;
        hostFrom = at + 1;
    }
    rimoauthority host;
    if (!hostSplit(slice(text, hostFrom, n), host))
        return false;
    url.Host = host.Host;
    url.PortText = host.PortText;
    url.Port = host.Port;
    // Flags are merged, not assigned: parseReference has already recorded the scheme, query and
    // fragment here. A failed return can leave url partly filled, which is why the exported
    // callers reset it.
    url.Flags |= fromHostFlags(host.Flags) | XURL_HAS_AUTHORITY | XURL_HAS_HOST;
    url.Authority = text;
    return true;
}

bool parseReference(xstrview text, xurl &url)
{
    url = xurl{};
    size_t n = text.Size;
    // The fragment is cut first, so a "?" after "#" belongs to it. In "a#b?c" hash is 1 and the
    // search for "?" stops there, giving question == hash and no query.
    size_t hash = find(text, 0, n, '#');
    size_t question = find(text, 0, hash, '?');
    size_t end = question; // of the hierarchical part
    // Presence is separate from content: "a#" sets the flag with an empty fragment, while "a" sets
    // no flag.
    if (hash < n) {
        url.Fragment = slice(text, hash + 1, n);
        if (!componentValid(url.Fragment, kQuerySet))
            return false;
        url.Flags |= XURL_HAS_FRAGMENT;
    }
    if (question < hash) {
        url.Query = slice(text, question + 1, hash);
        if (!componentValid(url.Query, kQuerySet))
            return false;
        url.Flags |= XURL_HAS_QUERY;
    }
    const uint8_t *s = bytes(text);
    size_t from = 0;
    // Only a ":" before the first "/" ends a scheme, so "a/b:c" is all path. Once such a colon is
    // found, a bad scheme fails the parse; "1a:b" does not fall back to a path.
    for (size_t i = 0; i < end && s[i] != '/'; ++i) {
        if (s[i] == ':') {
            url.Scheme = slice(text, 0, i);
            if (!schemeValid(url.Scheme))
                return false;
            url.Flags |= XURL_HAS_SCHEME;
            from = i + 1;
            break;
        }
    }
    if (end - from >= 2 && s[from] == '/' && s[from + 1] == '/') {
        size_t stop = find(text, from + 2, end, '/');
        if (!parseAuthority(slice(text, from + 2, stop), url))
            return false;
        from = stop;
    }
    url.Path = slice(text, from, end);
    return pathValid(url.Path);
}

bool recordValid(const xurl &url)
{
    uint32_t f = url.Flags;
    if (f & ~uint32_t(0x3ff))
        return false;
    // Every view is checked before its bytes are read below, including those of components whose
    // flag is clear.
    for (auto view : kViews)
        if (!viewValid(url.*view))
            return false;
    // An absent component must also have empty text, so flag and view cannot disagree; user
    // information, query and fragment follow the same rule.
    if (f & XURL_HAS_SCHEME ? !schemeValid(url.Scheme) : url.Scheme.Size != 0)
        return false;
    if (!(f & XURL_HAS_PORT) && ((f & (XURL_PORT_EMPTY | XURL_PORT_VALUE)) || url.Port || url.PortText.Size))
        return false;
    bool authority = f & XURL_HAS_AUTHORITY;
    if (authority) {
        if (!(f & XURL_HAS_HOST))
            return false;
        if (f & XURL_HAS_USERINFO ? !componentValid(url.UserInfo, kUserInfoSet) : url.UserInfo.Size != 0)
            return false;
        if (!hostConsistent(url))
            return false;
    } else if (f & kAuthorityFlags) {
        return false;
    }
    xstrview p = url.Path;
    if (!pathValid(p))
        return false;
    // After an authority the path is empty or starts with "/". Without one it may not start with
    // "//", which parseReference would read back as an authority.
    if (authority ? p.Size && p.Data[0] != '/' : p.Size >= 2 && p.Data[0] == '/' && p.Data[1] == '/')
        return false;
    if (!(f & (XURL_HAS_SCHEME | XURL_HAS_AUTHORITY))) {
        // A colon in the first segment would be read back as the end of a scheme. "a:b" is
        // refused, while "./a:b" passes because its first slash, at 1, comes before the colon.
        size_t slash = find(p, 0, p.Size, '/');
        if (find(p, 0, slash, ':') < slash)
            return false;
    }
    if (f & XURL_HAS_QUERY ? !componentValid(url.Query, kQuerySet) : url.Query.Size != 0)
        return false;
    return f & XURL_HAS_FRAGMENT ? componentValid(url.Fragment, kQuerySet) : url.Fragment.Size == 0;
}

}  // namespace tuz::rimo::url

using namespace tuz::rimo;
using namespace tuz::rimo::url;

extern "C" {

bool tuzUrlParse(xstrview Text, xurl *pUrl)
{
    // The parsed views point into Text, so a record stored over it would destroy the bytes it
    // refers to. Text must also outlive the use of the record.
    if (!viewValid(Text) || !pUrl || !extentValid(pUrl, sizeof *pUrl) || overlaps(pUrl, sizeof *pUrl, Text))
        return argumentError("url-parse");
    xurl url;
    bool ok = parseReference(Text, url);
    // A refused text still stores a record, an empty one, so no half-parsed fields reach the
    // caller. An argument error leaves pUrl untouched.
    if (!ok)
        url = xurl{};
    memcpy(pUrl, &url, sizeof url);
    return ok || valueError("url-parse");
}

bool tuzUrlAuthorityParse(xstrview Authority, xurl *pUrl)
{
    if (!viewValid(Authority) || !pUrl || !extentValid(pUrl, sizeof *pUrl) ||
        overlaps(pUrl, sizeof *pUrl, Authority))
        return argumentError("url-authority-parse");
    // Must start zeroed: unlike parseReference, parseAuthority does not reset the record and only
    // adds to its flags.
    xurl url{};
    bool ok = parseAuthority(Authority, url);
    if (!ok)
        url = xurl{};
    memcpy(pUrl, &url, sizeof url);
    return ok || valueError("url-authority-parse");
}

}  // extern "C"
