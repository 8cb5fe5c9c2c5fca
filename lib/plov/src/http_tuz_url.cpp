/* The URLs the HTTP transport accepts: https anywhere, plain http only to a
 * loopback host (tokens and secrets never cross the network in clear), a
 * strict host syntax that refuses the shortened and hexadecimal IPv4 forms
 * resolvers would otherwise reinterpret, and a target of plain URL bytes
 * whose fragment is dropped. */
#include <tuz/net.h>

#include <cstdio>
#include <cstring>

#include "http_tuz_internal.h"

namespace tuz::plov::http {

namespace {

// Splits a URL into the fields of Url and refuses whatever it does not fully recognise. urlParse
// takes the scheme, cuts the authority at the first '/', '?' or '#', and passes it to hostParse,
// which uses nameValid and portParse to fill the host fields and the port. Only then is the target
// checked and copied, and the loopback rule for plain http comes last because it reads what
// hostParse stored. The character helpers compare ASCII ranges themselves, so the locale has no
// influence.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Only the text is lowered, so the prefix must be given in lower case.
bool startsNoCase(const char *text, size_t size, const char *prefix)
{
    size_t n = strlen(prefix);
    if (size < n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (lower(text[i]) != prefix[i])
            return false;
    return true;
}

bool equalNoCase(const char *text, size_t size, const char *word)
{
    return strlen(word) == size && startsNoCase(text, size, word);
}

/* Letters, digits, "-._~!$&'()*+,;=:@/?" and percent escapes. */
bool targetBytesValid(const char *text, size_t size)
{
    // strchr also finds the terminating NUL of this list, which is why a zero byte is tested for
    // separately below.
    static constexpr char kExtra[] = "-._~!$&'()*+,;=:@/?";
    for (size_t i = 0; i < size; i++) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie within size, so a target ending in "%4" is refused.
            if (i + 2 >= size || !isHex(text[i + 1]) || !isHex(text[i + 2]))
                return false;
            i += 2;
        } else if (!isAlpha(c) && !isDigit(c) && (c == 0 || !strchr(kExtra, c))) {
            return false;
        }
    }
    return true;
}

bool portParse(const char *text, size_t size, uint16_t *port)
{
    // Five digits at most keep the sum at 99999 or less, far from overflow. An empty port, as in
    // "localhost:", is refused too.
    if (size < 1 || size > 5)
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < size; i++) {
        if (!isDigit(text[i]))
            return false;
        v = v * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    if (v < 1 || v > 65535)
        return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

/* Decimal, or hexadecimal after "0x": what a resolver may read as part of
 * an abbreviated IPv4 address. */
bool labelNumeric(const char *text, size_t size)
{
    // A bare "0x" also counts as numeric, since the loop then has nothing to reject.
    if (size >= 2 && text[0] == '0' && lower(text[1]) == 'x') {
        for (size_t i = 2; i < size; i++)
            if (!isHex(text[i]))
                return false;
        return true;
    }
    if (!size)
        return false;
    for (size_t i = 0; i < size; i++)
        if (!isDigit(text[i]))
            return false;
    return true;
}

bool allLabelsNumeric(const char *name, size_t size)
{
    size_t start = 0;
    // Runs one step past the end so that the last label is checked like those before a dot.
    // "0x7f.1" gives "0x7f" and "1", both numeric, and nameValid then refuses the name.
    for (size_t i = 0; i <= size; i++) {
        if (i < size && name[i] != '.')
            continue;
        if (!labelNumeric(name + start, i - start))
            return false;
        start = i + 1;
    }
    return true;
}

bool nameValid(const char *name, size_t size, bool *ip)
{
    if (size < 1 || size > kMaxHost || name[0] == '.')
        return false;
    // One trailing dot, the mark of a fully qualified name, is allowed, but two are not.
    if (size >= 2 && name[size - 1] == '.' && name[size - 2] == '.')
        return false;
    bool digitsAndDots = true;
    for (size_t i = 0; i < size; i++) {
        char c = name[i];
        if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '.' && c != '_')
            return false;
        digitsAndDots = digitsAndDots && (isDigit(c) || c == '.');
    }
    *ip = false;
    // A name of digits and dots alone can only be an address, so it must parse as IPv4 or the URL
    // is refused.
    if (digitsAndDots) {
        // The name points into the middle of the URL and has no NUL of its own. The size check
        // above guarantees that it fits here.
        char copy[kMaxHost + 1];
        memcpy(copy, name, size);
        copy[size] = 0;
        xnetaddr addr = {};
        KeepError keep;
        if (!tuzNetAddrParse(&addr, copy, 0) || addr.Family != XNET_FAMILY_IPV4)
            return false;
        *ip = true;
        return true;
    }
    return !allLabelsNumeric(name, size);
}

bool loopbackHost(const Url *url)
{
    size_t n = strlen(url->VerifyName);
    // The suffix has 10 characters, and n > 10 asks for something in front of it: "app.localhost"
    // passes, "notlocalhost" does not.
    if (!url->IpLiteral)
        return equalNoCase(url->VerifyName, n, "localhost") ||
               (n > 10 && equalNoCase(url->VerifyName + n - 10, 10, ".localhost"));
    xnetaddr addr = {};
    KeepError keep;
    if (!tuzNetAddrParse(&addr, url->DialHost, 0))
        return false;
    xnetaddr loop = {};
    if (addr.Family == XNET_FAMILY_IPV6)
        return tuzNetAddrLoopback(&loop, XNET_FAMILY_IPV6, 0) && tuzNetAddrSameIP(&addr, &loop);
    // Any address beginning with 127 is loopback, not just 127.0.0.1. Comparing text is enough
    // because nameValid has already accepted the host as IPv4.
    return strncmp(url->DialHost, "127.", 4) == 0;
}

bool hostParse(const char *text, size_t size, Url *url)
{
    const char *port = nullptr;
    size_t portSize = 0, hostSize;
    // Reads the first byte unchecked: urlParse has already turned away an empty authority.
    if (text[0] == '[') {
        const char *close = static_cast<const char *>(memchr(text, ']', size));
        if (!close)
            return false;
        // Counts both brackets. For "[::1]:8080" hostSize is 5, inner is 3 and the port text has 4
        // characters.
        hostSize = static_cast<size_t>(close - text) + 1;
        size_t inner = hostSize - 2;
        if (inner < 1 || inner > 253)
            return false;
        // Admits no '%', so an address with a zone is refused.
        for (size_t i = 1; i <= inner; i++)
            if (!isHex(text[i]) && text[i] != ':' && text[i] != '.')
                return false;
        if (hostSize < size) {
            if (text[hostSize] != ':')
                return false;
            port = text + hostSize + 1;
            portSize = size - hostSize - 1;
        }
        memcpy(url->DialHost, text + 1, inner);
        url->DialHost[inner] = 0;
        xnetaddr addr = {};
        KeepError keep;
        if (!tuzNetAddrParse(&addr, url->DialHost, 0) || addr.Family != XNET_FAMILY_IPV6)
            return false;
        memcpy(url->VerifyName, url->DialHost, inner + 1);
        url->IpLiteral = true;
    } else {
        // Splits at the first colon, so an IPv6 address without brackets such as "::1" leaves an
        // empty host, which nameValid refuses.
        const char *colon = static_cast<const char *>(memchr(text, ':', size));
        hostSize = colon ? static_cast<size_t>(colon - text) : size;
        if (colon) {
            port = colon + 1;
            portSize = size - hostSize - 1;
        }
        if (!nameValid(text, hostSize, &url->IpLiteral))
            return false;
        memcpy(url->DialHost, text, hostSize);
        url->DialHost[hostSize] = 0;
        // "example.com." is dialled as written but verified as "example.com", since certificates
        // name hosts without the final dot.
        size_t verify = hostSize - (text[hostSize - 1] == '.');
        memcpy(url->VerifyName, text, verify);
        url->VerifyName[verify] = 0;
    }
    uint16_t defaultPort = url->Tls ? 443 : 80;
    url->Port = defaultPort;
    if (port && !portParse(port, portSize, &url->Port))
        return false;
    memcpy(url->HostValue, text, hostSize);
    url->HostValue[hostSize] = 0;
    // Compares numbers, so an explicit ":443" on https is left out as well. The longest suffix,
    // ":65535", needs 7 bytes with its NUL and fits the 9 beyond kMaxHost.
    if (url->Port != defaultPort)
        snprintf(url->HostValue + hostSize, sizeof url->HostValue - hostSize, ":%u", url->Port);
    return true;
}

}  // namespace

bool urlParse(cstr text, Url *url)
{
    *url = {};
    size_t size = strlen(text);
    size_t at;
    if (startsNoCase(text, size, "https://")) {
        url->Tls = true;
        at = 8;
    } else if (startsNoCase(text, size, "http://")) {
        at = 7;
    } else {
        return false;
    }
    size_t end = at + strcspn(text + at, "/?#");
    // User information before the host is refused. Only the authority is searched, so an '@' in
    // the path is still accepted.
    if (end == at || memchr(text + at, '@', end - at) || !hostParse(text + at, end - at, url))
        return false;
    const char *hash = strchr(text + end, '#');
    size_t targetSize = (hash ? static_cast<size_t>(hash - text) : size) - end;
    bool slash = targetSize && text[end] == '/';
    if (targetSize > (slash ? kMaxTarget : kMaxTarget - 1) || !targetBytesValid(text + end, targetSize))
        return false;
    // The fragment is never sent, yet bad bytes in it still refuse the URL.
    if (hash && !targetBytesValid(hash + 1, strlen(hash + 1)))
        return false;
    char *out = url->Target;
    if (!slash)
        *out++ = '/';
    memcpy(out, text + end, targetSize);
    out[targetSize] = 0;
    return url->Tls || loopbackHost(url);
}

}  // namespace tuz::plov::http
