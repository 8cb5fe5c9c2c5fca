/* Strict numeric address text: the parser core shared by the address and
 * endpoint parsers (dotted quads, RFC 4291 IPv6 text with one "::" and an
 * optional trailing dotted quad, "%" scopes as numbers or interface names),
 * the bounded decimal reader, and the endpoint forms with their ports.
 * Nothing is written to an output before the whole text passed. */
#include <cstring>

#include "core/ascii.h"
#include "core/error_internal.h"
#include "net/net_internal.h"

namespace {

constexpr uint64_t kScopeMax = 0xFFFFFFFFu;

using tuz::core::hexValue;

xstrview slice(xstrview v, size_t from, size_t to) { return xstrview{v.Data + from, to - from}; }

/* The address part of IPv6 text, without its scope. */
bool parseIpv6(xstrview text, uint8_t out[16])
{
    const char *s = text.Data;
    size_t n = text.Size, i = 0, len = 0;
    int gap = -1;
    uint8_t bytes[16] = {};
    if (n >= 2 && s[0] == ':' && s[1] == ':') {
        gap = 0;
        i = 2;
    }
    while (i < n) {
        size_t start = i;
        unsigned group = 0;
        while (i < n && i - start < 5) {
            int h = hexValue(s[i]);
            if (h < 0)
                break;
            group = group << 4 | (unsigned)h;
            i++;
        }
        if (i < n && s[i] == '.') {
            /* A trailing dotted quad, only after at least one colon. */
            if (start == 0 || len + 4 > 16 || !tuzNetIpv4Parse(slice(text, start, n), bytes + len))
                return false;
            len += 4;
            break;
        }
        if (i == start || i - start > 4 || len + 2 > 16)
            return false;
        bytes[len++] = (uint8_t)(group >> 8);
        bytes[len++] = (uint8_t)group;
        if (i == n)
            break;
        if (s[i++] != ':' || i == n)
            return false;
        if (s[i] == ':') {
            if (gap >= 0)
                return false;
            gap = (int)len;
            i++;
        }
    }
    if (gap < 0) {
        if (len != 16)
            return false;
    } else {
        if (len >= 16)
            return false;
        size_t tail = len - (size_t)gap;
        memmove(bytes + 16 - tail, bytes + gap, tail);
        memset(bytes + gap, 0, 16 - tail - (size_t)gap);
    }
    memcpy(out, bytes, 16);
    return true;
}

bool parseScope(xstrview text, bool allowNames, uint32_t *scope)
{
    int64_t value = tuzNetDecimalParse(text, kScopeMax);
    if (value >= 0) {
        *scope = (uint32_t)value;
        return true;
    }
    return allowNames && tuzNetInterfaceIndexView(text, XNET_FAMILY_IPV6, scope);
}

/* Reports a parser-core answer other than 1 under the operation. */
void raiseParse(int result, cstr operation)
{
    if (result == 2)
        tuzNetRaise(XERR_VALUE, XNET_ERROR_SCOPE, operation, "invalid IPv6 scope identifier");
    else
        tuzNetRaise(XERR_VALUE, XNET_ERROR_FORMAT, operation, "invalid numeric IP address");
}

bool endpointFail(cstr message)
{
    tuzNetRaise(XERR_VALUE, XNET_ERROR_FORMAT, "parse-endpoint", message);
    return false;
}

}  // namespace

extern "C" {

int64_t tuzNetDecimalParse(xstrview text, uint64_t max)
{
    if (!text.Data || text.Size == 0 || max > (uint64_t)INT64_MAX)
        return -1;
    uint64_t value = 0;
    for (size_t i = 0; i < text.Size; i++) {
        unsigned d = (unsigned char)text.Data[i] - '0';
        if (d > 9 || value > (max - d) / 10)
            return -1;
        value = value * 10 + d;
    }
    return (int64_t)value;
}

bool tuzNetIpv4Parse(xstrview text, uint8_t out[4])
{
    if (!text.Data || !out)
        return false;
    uint8_t bytes[4];
    size_t i = 0;
    for (int part = 0; part < 4; part++) {
        size_t start = i;
        while (i < text.Size && i - start < 4 && text.Data[i] >= '0' && text.Data[i] <= '9')
            i++;
        size_t digits = i - start;
        if (digits == 0 || digits > 3 || (digits > 1 && text.Data[start] == '0'))
            return false;
        int64_t v = tuzNetDecimalParse(slice(text, start, i), 255);
        if (v < 0)
            return false;
        bytes[part] = (uint8_t)v;
        if (part < 3 && (i == text.Size || text.Data[i++] != '.'))
            return false;
    }
    if (i != text.Size)
        return false;
    memcpy(out, bytes, 4);
    return true;
}

int tuzNetIpParse(xnetaddr *address, xstrview text, uint16_t port, bool allowNames)
{
    if (!address || !text.Data || text.Size == 0)
        return 0;
    xnetaddr out = {};
    out.Port = port;
    const char *percent = (const char *)memchr(text.Data, '%', text.Size);
    if (!percent && tuzNetIpv4Parse(text, out.Address)) {
        out.Family = XNET_FAMILY_IPV4;
        *address = out;
        return 1;
    }
    size_t end = text.Size;
    if (percent) {
        end = (size_t)(percent - text.Data);
        xstrview scope = slice(text, end + 1, text.Size);
        if (end == 0 || scope.Size == 0 || memchr(scope.Data, '%', scope.Size) ||
            !parseScope(scope, allowNames, &out.Scope))
            return 2;
    }
    if (!parseIpv6(slice(text, 0, end), out.Address))
        return 0;
    out.Family = XNET_FAMILY_IPV6;
    *address = out;
    return 1;
}

bool tuzNetEndpointHostParse(xnetaddr *address, xstrview text, uint16_t port)
{
    if (text.Size == 0)
        return endpointFail("network endpoint address is invalid");
    int result = tuzNetIpParse(address, text, port, true);
    if (result != 1)
        raiseParse(result, "parse-endpoint");
    return result == 1;
}

bool tuzNetEndpointPortParse(xstrview text, uint16_t *port)
{
    int64_t value = tuzNetDecimalParse(text, 65535);
    if (value < 0) {
        tuzNetRaise(XERR_VALUE, XNET_ERROR_PORT, "parse-endpoint", "invalid network endpoint port");
        return false;
    }
    *port = (uint16_t)value;
    return true;
}

bool tuzNetAddrParse(xnetaddr *address, cstr text, uint16_t port)
{
    if (!address || !text || !*text) {
        tuzRaiseArgument();
        return false;
    }
    int result = tuzNetIpParse(address, xstrview{text, strlen(text)}, port, true);
    if (result != 1)
        raiseParse(result, "parse-address");
    return result == 1;
}

bool tuzNetAddrParseEndpoint(xnetaddr *address, cstr text, uint16_t defaultPort)
{
    if (!address || !text || !*text) {
        tuzRaiseArgument();
        return false;
    }
    xstrview all{text, strlen(text)};
    uint16_t port = defaultPort;
    xnetaddr out;
    if (text[0] == '[') {
        const char *close = (const char *)memchr(text, ']', all.Size);
        if (!close)
            return endpointFail("IPv6 endpoint is missing a closing bracket");
        size_t after = (size_t)(close - text) + 1;
        if (after < all.Size) {
            if (text[after] != ':')
                return endpointFail("network endpoint address is invalid");
            if (!tuzNetEndpointPortParse(slice(all, after + 1, all.Size), &port))
                return false;
        }
        if (!tuzNetEndpointHostParse(&out, slice(all, 1, after - 1), port))
            return false;
        if (out.Family != XNET_FAMILY_IPV6)
            return endpointFail("bracketed endpoint is not IPv6");
    } else {
        const char *colon = (const char *)memchr(text, ':', all.Size);
        bool single = colon && !memchr(colon + 1, ':', all.Size - (size_t)(colon + 1 - text));
        if (single) {
            size_t at = (size_t)(colon - text);
            if (!tuzNetEndpointPortParse(slice(all, at + 1, all.Size), &port))
                return false;
            if (tuzNetIpParse(&out, slice(all, 0, at), port, true) != 1 ||
                out.Family != XNET_FAMILY_IPV4)
                return endpointFail("unbracketed endpoint with a port must use IPv4");
        } else if (!tuzNetEndpointHostParse(&out, all, port)) {
            return false;
        }
    }
    *address = out;
    return true;
}

}  // extern "C"
