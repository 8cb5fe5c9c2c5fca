/* Request targets in their four forms (origin, absolute, authority for
 * CONNECT, asterisk for OPTIONS) split into the URI parts an HTTP path needs,
 * and the effective authority of a request: the target's own, else the Host
 * field value. */
#include "http/http_internal.h"

namespace tuz::http {
namespace {

/* Path or query bytes of the class, or percent escapes. */
bool uriPartValid(const uint8_t *s, size_t from, size_t to, uint16_t mask)
{
    for (size_t i = from; i < to; ++i) {
        if (s[i] == '%') {
            if (to - i < 3 || !is(s[i + 1], kHex) || !is(s[i + 2], kHex))
                return false;
            i += 2;
        } else if (!is(s[i], mask)) {
            return false;
        }
    }
    return true;
}

bool targetRead(xstrview method, xstrview text, rimotarget &t)
{
    rimomethod m = methodClass(method);
    const uint8_t *s = u8(text);
    size_t n = text.Size;
    if (m == RIMO_METHOD_INVALID || !n)
        return false;
    t.Method = method;
    t.Text = text;
    if (m == RIMO_METHOD_CONNECT) {
        t.Form = RIMO_TARGET_AUTHORITY;
        t.Flags = RIMO_TARGET_HAS_AUTHORITY;
        t.Authority = text;
        return hostRead(text, t.Host) && t.Host.Host.Size && (t.Host.Flags & RIMO_AUTHORITY_HAS_PORT) &&
               !(t.Host.Flags & RIMO_AUTHORITY_PORT_EMPTY);
    }
    if (n == 1 && s[0] == '*') {
        t.Form = RIMO_TARGET_ASTERISK;
        return m == RIMO_METHOD_OPTIONS;
    }
    size_t from = 0;
    if (s[0] == '/') {
        if (n > 1 && s[1] == '/')
            return false;
        t.Form = RIMO_TARGET_ORIGIN;
    } else {
        size_t colon = 0;
        for (; colon < n && s[colon] != ':'; ++colon)
            if (s[colon] == '#' || s[colon] == '/' || s[colon] == '?')
                return false;
        if (colon == n || !is(s[0], kAlpha) || span(s, 1, colon, kScheme) != colon)
            return false;
        t.Form = RIMO_TARGET_ABSOLUTE;
        t.Flags = RIMO_TARGET_HAS_SCHEME;
        t.Scheme = sub(text, 0, colon);
        from = colon + 1;
        if (n - from >= 2 && s[from] == '/' && s[from + 1] == '/') {
            size_t end = from + 2;
            while (end < n && s[end] != '#' && s[end] != '/' && s[end] != '?')
                ++end;
            t.Authority = sub(text, from + 2, end);
            if (!hostRead(t.Authority, t.Host) || !t.Host.Host.Size)
                return false;
            t.Flags |= RIMO_TARGET_HAS_AUTHORITY;
            from = end;
        }
    }
    if (memchr(s + from, '#', n - from))
        return false;
    auto *q = static_cast<const uint8_t *>(memchr(s + from, '?', n - from));
    size_t pathEnd = q ? size_t(q - s) : n;
    t.Path = sub(text, from, pathEnd);
    if (!uriPartValid(s, from, pathEnd, kPath))
        return false;
    if (q) {
        t.Flags |= RIMO_TARGET_HAS_QUERY;
        t.Query = sub(text, pathEnd + 1, n);
        return uriPartValid(s, pathEnd + 1, n, kQuery);
    }
    return true;
}

}  // namespace
}  // namespace tuz::http

using namespace tuz::http;

extern "C" {

bool tuzHttpTargetParse(xstrview Method, xstrview Text, rimotarget *pTarget)
{
    if (!viewOk(Method) || !viewOk(Text)) {
        tuzRaiseArgument();
        return false;
    }
    if (!outputsApart({region(pTarget)}, {region(Method), region(Text)}))
        return false;
    rimotarget target{};
    store(pTarget, target);
    if (!targetRead(Method, Text, target)) {
        tuzRaiseValue();
        return false;
    }
    store(pTarget, target);
    return true;
}

bool tuzHttpTargetAuthority(const rimotarget *pTarget, xstrview Host, rimoauthority *pAuthority)
{
    if (!pTarget || !tuzMemRangeValid(pTarget, sizeof *pTarget) || !viewOk(Host)) {
        tuzRaiseArgument();
        return false;
    }
    rimotarget t = load<rimotarget>(pTarget);
    if (!viewOk(t.Method) || !viewOk(t.Text) || !viewOk(t.Authority)) {
        tuzRaiseArgument();
        return false;
    }
    if (!outputsApart({region(pAuthority)},
                      {region(pTarget), region(Host), region(t.Method), region(t.Text), region(t.Authority)}))
        return false;
    store(pAuthority, rimoauthority{});
    xstrview text;
    switch (tuzEnumRaw(t.Form)) {
    case RIMO_TARGET_ABSOLUTE:
        if (!(t.Flags & RIMO_TARGET_HAS_AUTHORITY)) {
            tuzRaiseValue();
            return false;
        }
        text = t.Authority;
        break;
    case RIMO_TARGET_AUTHORITY:
        text = t.Authority;
        break;
    case RIMO_TARGET_ORIGIN:
    case RIMO_TARGET_ASTERISK:
        text = Host;
        break;
    default:
        tuzRaiseArgument();
        return false;
    }
    return hostParse(text, pAuthority);
}

}  // extern "C"
