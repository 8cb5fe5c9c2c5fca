/* Host matching: the DNS name syntax shared with name constraints, the DNS
 * rule with exactly one left-most wildcard label, and the match of a
 * reference host against a certificate's SubjectAltName DNS-ID and IP-ID
 * entries. The subject common name is never consulted; IP references are
 * parsed strictly by the network layer and scopes are refused. */
#include "core/ascii.h"
#include "core/error_internal.h"
#include "x509/x509_internal.h"

#include <tuz/net.h>

#include <cstring>

namespace tuz::x509 {

namespace {

constexpr cstr kMatchHost = "x509-match-host";


bool labelChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

/* The DNS rule over names already checked; the wildcard covers one label. */
bool dnsMatch(xstrview pattern, xstrview reference)
{
    if (pattern.Size < 2 || pattern.Data[0] != '*')
        return equalNoCase(pattern, reference);
    xstrview rest{pattern.Data + 1, pattern.Size - 1}; // ".R"
    const char *dot = find(reference, '.');
    if (!dot || dot == reference.Data)
        return false;
    return equalNoCase(rest, xstrview{dot, reference.Size - (size_t)(dot - reference.Data)});
}

bool raiseHost(xerrkind kind, cstr message, bool wrapCurrent = false)
{
    tuzRaiseAt(kind, TUZ_X509_DOMAIN, X509_ERROR_IDENTITY, kMatchHost, message, UINT64_MAX, wrapCurrent);
    return false;
}

bool isDigitsAndDots(xstrview s)
{
    bool dot = false;
    for (size_t i = 0; i < s.Size; ++i) {
        if (s.Data[i] == '.')
            dot = true;
        else if (s.Data[i] < '0' || s.Data[i] > '9')
            return false;
    }
    return dot;
}

/* The reference as an IP address (true with `*ip` set) or a DNS name. */
bool classify(xstrview host, bool *ip, xnetaddr *address, xstrview *dns)
{
    constexpr cstr kInvalid = "reference host is not a valid DNS name or IP address";
    const char *end = host.Data + host.Size;
    bool colon = find(host, ':') != nullptr;
    xstrview text = host;
    if (host.Size >= 2 && host.Data[0] == '[' && end[-1] == ']' && colon)
        text = xstrview{host.Data + 1, host.Size - 2};
    else if (find(host, '[') || find(host, ']'))
        return raiseHost(XERR_VALUE, kInvalid);
    else if (!colon && !isDigitsAndDots(host)) {
        *dns = host;
        *ip = false;
        return dnsName(dns, false) || raiseHost(XERR_VALUE, kInvalid);
    }
    char buffer[64];
    if (text.Size == 0 || text.Size > 63 || find(text, '\0') || find(text, '%'))
        return raiseHost(XERR_VALUE, "reference IP address is empty, too long or contains NUL or a scope");
    memcpy(buffer, text.Data, text.Size);
    buffer[text.Size] = 0;
    if (!tuzNetAddrParse(address, buffer, 0))
        return raiseHost(XERR_VALUE, "reference host is not a valid numeric IP address", true);
    *ip = true;
    return true;
}

}  // namespace

bool equalNoCase(xstrview a, xstrview b)
{
    if (a.Size != b.Size)
        return false;
    for (size_t i = 0; i < a.Size; ++i)
        if (core::asciiLower(a.Data[i]) != core::asciiLower(b.Data[i]))
            return false;
    return true;
}

bool properSubdomain(xstrview name, xstrview base)
{
    if (name.Size <= base.Size + 1)
        return false;
    size_t cut = name.Size - base.Size;
    return name.Data[cut - 1] == '.' && equalNoCase(xstrview{name.Data + cut, base.Size}, base);
}

bool dnsName(xstrview *name, bool wildcard)
{
    xstrview s = *name;
    if (!s.Data || s.Size == 0)
        return false;
    if (s.Data[s.Size - 1] == '.')
        --s.Size;
    if (s.Size == 0 || s.Size > 253)
        return false;
    size_t labels = 0, start = 0;
    for (size_t i = 0; i <= s.Size; ++i) {
        if (i < s.Size && s.Data[i] != '.')
            continue;
        size_t length = i - start;
        const char *label = s.Data + start;
        bool star = wildcard && labels == 0 && length == 1 && label[0] == '*';
        if (!star) {
            if (length == 0 || length > 63 || label[0] == '-' || label[length - 1] == '-')
                return false;
            for (size_t k = 0; k < length; ++k)
                if (!labelChar(label[k]))
                    return false;
        }
        ++labels;
        start = i + 1;
    }
    if (s.Data[0] == '*' && labels < 2)
        return false;
    *name = s;
    return true;
}

}  // namespace tuz::x509

using namespace tuz::x509;

extern "C" {

xx509result tuzX509MatchDns(xstrview pattern, xstrview reference)
{
    if (!tuzStrViewValid(pattern) || !tuzStrViewValid(reference)) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    if (!dnsName(&pattern, true) || !dnsName(&reference, false)) {
        tuzRaiseAt(XERR_VALUE, TUZ_X509_DOMAIN, X509_ERROR_DNS_NAME, "x509-match-dns",
                   "DNS pattern or reference name has invalid labels", UINT64_MAX, false);
        return X509_ERROR;
    }
    return dnsMatch(pattern, reference) ? X509_VALUE : X509_DONE;
}

xx509result tuzX509MatchHost(const xx509cert *cert, xstrview host, xx509genname *match)
{
    if (!cert || !tuzStrViewValid(host)) {
        tuzRaiseArgument();
        return X509_ERROR;
    }
    bool ip = false;
    xnetaddr address{};
    xstrview dns{};
    if (!classify(host, &ip, &address, &dns))
        return X509_ERROR;
    xx509gencursor names;
    switch (tuzX509SubjectAltName(cert, &names)) {
    case X509_ERROR:
        raiseHost(XERR_PROTOCOL, "certificate subjectAltName is malformed", true);
        return X509_ERROR;
    case X509_DONE:
        return X509_DONE;
    default:
        break;
    }
    size_t size = address.Family == XNET_FAMILY_IPV4 ? 4 : 16;
    xx509genname name;
    for (;;) {
        switch (tuzX509GeneralNameRead(&names, &name)) {
        case X509_ERROR:
            raiseHost(XERR_PROTOCOL, "certificate subjectAltName traversal failed", true);
            return X509_ERROR;
        case X509_DONE:
            return X509_DONE;
        default:
            break;
        }
        bool found;
        if (ip) {
            found = name.Type == X509_NAME_IP && name.Value.Size == size && !memcmp(name.Value.Data, address.Address, size);
        } else {
            xstrview pattern = textOf(name.Value);
            found = name.Type == X509_NAME_DNS && dnsName(&pattern, true) && dnsMatch(pattern, dns);
        }
        if (found) {
            if (match)
                *match = name;
            return X509_VALUE;
        }
    }
}

}  // extern "C"
