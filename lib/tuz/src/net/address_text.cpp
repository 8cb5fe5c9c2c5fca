/* Canonical address text: dotted IPv4, RFC 5952 IPv6 (lower-case groups
 * without leading zeros, the first longest run of two or more zero groups
 * as "::", IPv4-mapped addresses as ::ffff:a.b.c.d), a decimal "%" scope,
 * and the bracketed endpoint form with its port; plus the measure-allocate-
 * fill helper behind every text-returning networking call. */
#include <tuz/memory.h>

#include <cstring>

#include "core/error_internal.h"
#include "net/net_internal.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

char *putDecimal(char *p, uint32_t v)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *p++ = digits[--n];
    return p;
}

char *putIpv4(char *p, const uint8_t *b)
{
    for (int i = 0; i < 4; i++) {
        if (i)
            *p++ = '.';
        p = putDecimal(p, b[i]);
    }
    return p;
}

char *putGroup(char *p, unsigned g)
{
    int shift = g >= 0x1000 ? 12 : g >= 0x100 ? 8 : g >= 0x10 ? 4 : 0;
    for (; shift >= 0; shift -= 4)
        *p++ = kHex[(g >> shift) & 0xf];
    return p;
}

char *putIpv6(char *p, const xnetaddr *a)
{
    const uint8_t *b = a->Address;
    if (tuzNetAddrIsMapped(a)) {
        memcpy(p, "::ffff:", 7);
        p = putIpv4(p + 7, b + 12);
    } else {
        unsigned groups[8];
        for (int i = 0; i < 8; i++)
            groups[i] = (unsigned)b[2 * i] << 8 | b[2 * i + 1];
        int best = -1, bestLen = 1;
        for (int i = 0; i < 8;) {
            int j = i;
            while (j < 8 && groups[j] == 0)
                j++;
            if (j - i > bestLen)
                best = i, bestLen = j - i;
            i = j > i ? j : i + 1;
        }
        for (int i = 0; i < 8; i++) {
            if (i == best) {
                *p++ = ':';
                if (i == 0)
                    *p++ = ':';
                i += bestLen - 1;
                continue;
            }
            p = putGroup(p, groups[i]);
            if (i < 7)
                *p++ = ':';
        }
    }
    if (a->Scope) {
        *p++ = '%';
        p = putDecimal(p, a->Scope);
    }
    return p;
}

/* The text of an address into out (XNET_ADDRESS_TEXT_MAX bytes); its length. */
size_t render(const xnetaddr *a, bool endpoint, char *out)
{
    char *p = out;
    if (a->Family == XNET_FAMILY_IPV4) {
        p = putIpv4(p, a->Address);
    } else {
        if (endpoint)
            *p++ = '[';
        p = putIpv6(p, a);
        if (endpoint)
            *p++ = ']';
    }
    if (endpoint) {
        *p++ = ':';
        p = putDecimal(p, a->Port);
    }
    return (size_t)(p - out);
}

size_t writeText(const xnetaddr *a, bool endpoint, char *buffer, size_t capacity, cstr operation)
{
    if (!a || (!buffer && capacity)) {
        tuzRaiseArgument();
        return TUZ_NPOS;
    }
    if (tuzNetAddrFamilySize(a) == 0) {
        tuzNetRaise(XERR_VALUE, XNET_ERROR_FAMILY, operation, "unsupported network address family");
        return TUZ_NPOS;
    }
    char text[XNET_ADDRESS_TEXT_MAX];
    size_t n = render(a, endpoint, text);
    if (!buffer)
        return n;
    size_t copy = n < capacity ? n : capacity - 1;
    memcpy(buffer, text, copy);
    buffer[copy] = '\0';
    if (n >= capacity)
        tuzNetRaise(XERR_RANGE, XNET_ERROR_BUFFER, operation, "address text buffer is too small");
    return n;
}

size_t addressWriter(const void *a, char *buffer, size_t capacity)
{
    return tuzNetAddrText(static_cast<const xnetaddr *>(a), buffer, capacity);
}

size_t endpointWriter(const void *a, char *buffer, size_t capacity)
{
    return tuzNetAddrEndpointText(static_cast<const xnetaddr *>(a), buffer, capacity);
}

}  // namespace

namespace tuz::net {

void *measuredAlloc(const void *object, xnettextwriter writer, size_t extra, size_t *size)
{
    if (!writer || !size) {
        tuzRaiseArgument();
        return nullptr;
    }
    size_t n = writer(object, nullptr, 0);
    for (;;) {
        if (n == TUZ_NPOS)
            return nullptr;
        size_t bytes;
        if (__builtin_add_overflow(n, extra, &bytes) || bytes == SIZE_MAX) {
            tuzRaiseSizeOverflow();
            return nullptr;
        }
        char *data = static_cast<char *>(tuzMallocAt(bytes ? bytes : 1, TUZ_HERE));
        if (!data)
            return nullptr;
        /* A result that grew in between raises "too small" here. */
        TuzErrorAside aside;
        size_t m = writer(object, data, n + extra);
        if (m <= n) {
            *size = m;
            return data;
        }
        tuzFreeAt(data, TUZ_HERE);
        if (m == TUZ_NPOS) {
            aside.keepRaised();
            return nullptr;
        }
        n = m;
    }
}

}  // namespace tuz::net

extern "C" {

size_t tuzNetAddrText(const xnetaddr *address, char *buffer, size_t capacity)
{
    return writeText(address, false, buffer, capacity, "format-address");
}

size_t tuzNetAddrEndpointText(const xnetaddr *address, char *buffer, size_t capacity)
{
    return writeText(address, true, buffer, capacity, "format-endpoint");
}

str tuzNetAddrString(const xnetaddr *address)
{
    return tuzNetTextAlloc(address, addressWriter);
}

str tuzNetAddrEndpointString(const xnetaddr *address)
{
    return tuzNetTextAlloc(address, endpointWriter);
}

str tuzNetTextAlloc(const void *object, xnettextwriter writer)
{
    size_t length;
    return static_cast<str>(tuz::net::measuredAlloc(object, writer, 1, &length));
}

}  // extern "C"
