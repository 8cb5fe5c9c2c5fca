/* Hosts and URI authorities (RFC 3986 host forms): IPv4 text without leading
 * zeros, IPv6 literals without zone identifiers, IPvFuture, registered names;
 * the Host value split into host and port, the consistency of a split record
 * (also one built by hand) and the port with its default. */
#include "http/http_internal.h"

namespace tuz::http {

bool ipv4Valid(const uint8_t *s, size_t n)
{
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part && (i == n || s[i++] != '.'))
            return false;
        size_t end = span(s, i, n, kDigit);
        if (end == i || end - i > 3 || (s[i] == '0' && end - i > 1))
            return false;
        unsigned v = 0;
        for (; i < end; ++i)
            v = v * 10 + unsigned(s[i] - '0');
        if (v > 255)
            return false;
    }
    return i == n;
}

bool ipv6Valid(const uint8_t *s, size_t n)
{
    size_t i = 0, groups = 0;
    bool compressed = false;
    if (n >= 2 && s[0] == ':' && s[1] == ':') {
        compressed = true;
        i = 2;
    }
    while (i < n) {
        size_t end = i;
        while (end < n && end - i < 5 && is(s[end], kHex))
            ++end;
        if (end < n && s[end] == '.') {
            // The last group may be an embedded IPv4 address (two groups).
            if (!ipv4Valid(s + i, n - i))
                return false;
            groups += 2;
            i = n;
            break;
        }
        if (end == i || end - i > 4 || ++groups > 8)
            return false;
        i = end;
        if (i == n)
            break;
        if (s[i++] != ':' || i == n)
            return false;
        if (s[i] == ':') {
            if (compressed)
                return false;
            compressed = true;
            ++i;
        }
    }
    return compressed ? groups <= 7 : groups == 8;
}

bool ipFutureValid(const uint8_t *s, size_t n)
{
    if (!n || (s[0] != 'v' && s[0] != 'V'))
        return false;
    size_t dot = span(s, 1, n, kHex);
    if (dot == 1 || dot == n || s[dot] != '.' || dot + 1 == n)
        return false;
    for (size_t i = dot + 1; i < n; ++i)
        if (!is(s[i], kUnreserved | kSubDelim) && s[i] != ':')
            return false;
    return true;
}

bool regNameValid(const uint8_t *s, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '%') {
            if (n - i < 3 || !is(s[i + 1], kHex) || !is(s[i + 2], kHex))
                return false;
            i += 2;
        } else if (!is(s[i], kUnreserved | kSubDelim)) {
            return false;
        }
    }
    return true;
}

namespace {

/* Port text: digits only; PORT_VALUE when it fits in 16 bits. */
bool portRead(xstrview text, rimoauthority &host)
{
    const uint8_t *s = u8(text);
    if (span(s, 0, text.Size, kDigit) != text.Size)
        return false;
    host.Flags |= RIMO_AUTHORITY_HAS_PORT;
    host.PortText = text;
    if (!text.Size) {
        host.Flags |= RIMO_AUTHORITY_PORT_EMPTY;
        return true;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < text.Size && v <= 65535; ++i)
        v = v * 10 + uint32_t(s[i] - '0');
    if (v <= 65535) {
        host.Flags |= RIMO_AUTHORITY_PORT_VALUE;
        host.Port = uint16_t(v);
    }
    return true;
}

bool literalValid(xstrview host)
{
    const uint8_t *s = u8(host);
    return host.Size && (s[0] == 'v' || s[0] == 'V' ? ipFutureValid(s, host.Size) : ipv6Valid(s, host.Size));
}

/* The consistency rule of a split authority; no error raised. */
bool authorityConsistent(const rimoauthority &a)
{
    const uint32_t all = RIMO_AUTHORITY_HAS_PORT | RIMO_AUTHORITY_IP_LITERAL | RIMO_AUTHORITY_PORT_EMPTY |
                         RIMO_AUTHORITY_PORT_VALUE;
    uint32_t f = a.Flags;
    if (f & ~all)
        return false;
    const uint8_t *h = u8(a.Host);
    if (f & RIMO_AUTHORITY_IP_LITERAL ? !literalValid(a.Host) : !regNameValid(h, a.Host.Size))
        return false;
    bool empty = f & RIMO_AUTHORITY_PORT_EMPTY, valued = f & RIMO_AUTHORITY_PORT_VALUE;
    if (!(f & RIMO_AUTHORITY_HAS_PORT))
        return !empty && !valued && a.Port == 0 && a.PortText.Size == 0;
    if (!a.PortText.Size)
        return empty ? !valued && a.Port == 0 : valued;
    rimoauthority parsed{};
    if (empty || !portRead(a.PortText, parsed))
        return false;
    return valued == bool(parsed.Flags & RIMO_AUTHORITY_PORT_VALUE) && a.Port == parsed.Port;
}

/* A record for the authority functions: pointer, storage and views. */
bool authorityLoad(const rimoauthority *p, rimoauthority &a)
{
    if (!p || !tuzMemRangeValid(p, sizeof *p)) {
        tuzRaiseArgument();
        return false;
    }
    a = load<rimoauthority>(p);
    if (!viewOk(a.Text) || !viewOk(a.Host) || !viewOk(a.PortText)) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

}  // namespace

bool hostRead(xstrview value, rimoauthority &host)
{
    const uint8_t *s = u8(value);
    size_t n = value.Size;
    host = rimoauthority{};
    host.Text = value;
    size_t rest;
    if (n && s[0] == '[') {
        auto *close = static_cast<const uint8_t *>(memchr(s, ']', n));
        if (!close)
            return false;
        host.Host = sub(value, 1, size_t(close - s));
        if (!literalValid(host.Host))
            return false;
        host.Flags = RIMO_AUTHORITY_IP_LITERAL;
        rest = size_t(close - s) + 1;
        if (rest == n)
            return true;
        if (s[rest] != ':')
            return false;
    } else {
        if (memchr(s, '@', n))
            return false;
        auto *colon = static_cast<const uint8_t *>(memchr(s, ':', n));
        rest = colon ? size_t(colon - s) : n;
        host.Host = sub(value, 0, rest);
        if (!regNameValid(s, rest))
            return false;
        if (rest == n)
            return true;
    }
    return portRead(sub(value, rest + 1, n), host);
}

/* Raising front of the Host value parse shared with the target functions. */
bool hostParse(xstrview value, rimoauthority *pHost)
{
    rimoauthority host;
    if (!hostRead(value, host)) {
        store(pHost, rimoauthority{});
        tuzRaiseValue();
        return false;
    }
    store(pHost, host);
    return true;
}

}  // namespace tuz::http

using namespace tuz::http;

extern "C" {

bool tuzHttpIpv4Valid(xstrview Value)
{
    if (!viewOk(Value)) {
        tuzRaiseArgument();
        return false;
    }
    return ipv4Valid(u8(Value), Value.Size);
}

bool tuzHttpIpv6Valid(xstrview Value)
{
    if (!viewOk(Value)) {
        tuzRaiseArgument();
        return false;
    }
    return ipv6Valid(u8(Value), Value.Size);
}

bool tuzHttpHostParse(xstrview Value, rimoauthority *pHost)
{
    if (!viewOk(Value)) {
        tuzRaiseArgument();
        return false;
    }
    if (!outputsApart({region(pHost)}, {region(Value)}))
        return false;
    return hostParse(Value, pHost);
}

bool tuzHttpHostValid(xstrview Value)
{
    if (!viewOk(Value)) {
        tuzRaiseArgument();
        return false;
    }
    rimoauthority host;
    if (!hostRead(Value, host)) {
        tuzRaiseValue();
        return false;
    }
    return true;
}

bool tuzHttpHostEqual(xstrview Left, xstrview Right) { return tuzHttpTokenEqual(Left, Right); }

bool tuzHttpAuthorityValid(const rimoauthority *pAuthority)
{
    rimoauthority a;
    if (!authorityLoad(pAuthority, a))
        return false;
    if (!authorityConsistent(a)) {
        tuzRaiseValue();
        return false;
    }
    return true;
}

bool tuzHttpAuthorityPort(const rimoauthority *pAuthority, uint16 iDefaultPort, uint16 *pPort)
{
    rimoauthority a;
    if (!outputsApart({region(pPort)}, {region(pAuthority)}) || !authorityLoad(pAuthority, a))
        return false;
    store(pPort, uint16_t(0));
    if (!authorityConsistent(a)) {
        tuzRaiseArgument();
        return false;
    }
    uint16_t port = iDefaultPort;
    if (a.Flags & RIMO_AUTHORITY_PORT_VALUE) {
        port = a.Port;
    } else if ((a.Flags & RIMO_AUTHORITY_HAS_PORT) && a.PortText.Size) {
        tuzRaiseRange();
        return false;
    }
    store(pPort, port);
    return true;
}

}  // extern "C"
