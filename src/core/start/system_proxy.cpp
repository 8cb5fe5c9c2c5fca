/* Which proxy the system would use for one HTTP(S) destination. The
 * platform hands over a proxy list and a bypass list (on Linux the proxy
 * variables, tuz_host.h); this file validates the target, applies the
 * bypass patterns, picks the best proxy token and parses its address into
 * the caller's record. Credentials pass through here: the working copies
 * and the Password field are wiped on every failure. */
#include "core/host_internal.h"

#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz_host.h>

#include <cstring>
#include <string_view>

namespace {

using std::string_view;

// Works on string_view slices: the URL becomes a Target, the bypass list is matched against it,
// the proxy list yields one ranked Choice, and that address is parsed into the record. The slices
// point into the URL, the platform's strings or a stack buffer, so each of these must outlive the
// step that reads it. Inner steps report failure either as false or as a pointer to a constant
// message, and the exported function passes that message to fail, which resets the record. When no
// proxy applies the call succeeds and leaves the record zeroed apart from Size and Version.
constexpr size_t kUrlLimit = 16384;
constexpr uint32_t kTimeoutLimit = 10000;
constexpr size_t kListLimit = 65536;
constexpr size_t kBypassTokenLimit = 511;
constexpr size_t kAddressLimit = 8192;
constexpr size_t kHostLimit = 255;

constexpr const char *kTargetInvalid = "System proxy resolution requires a valid HTTP(S) target and timeout";
constexpr const char *kSettingsUnreadable = "Windows system proxy settings could not be read";
constexpr const char *kConfigInvalid = "Windows returned an invalid proxy configuration";
constexpr const char *kListInvalid = "The system proxy list is invalid";
constexpr const char *kAddressTooLong = "The system proxy address is too long";
constexpr const char *kUnversionedSocks = "The system selected unversioned SOCKS; configure SOCKS5 manually";
constexpr const char *kAddressInvalid = "The system proxy address is empty or invalid";
constexpr const char *kProtocolUnsupported = "This system proxy protocol is unsupported; use HTTP CONNECT or SOCKS5";
constexpr const char *kCredentialsInvalid = "The system proxy credentials are invalid";
constexpr const char *kHostInvalid = "The system proxy host or port is invalid";

// Handles ASCII letters alone and ignores the locale, so the result for a host name does not vary
// between machines.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

bool equalIgnoringCase(string_view a, string_view b)
{
    // Equal lengths are required first, which also keeps b[i] in range in the loop below.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

bool startsIgnoringCase(string_view text, string_view prefix)
{
    return text.size() >= prefix.size() && equalIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// The cast matters where char is signed: bytes from 128 up would be negative there and wrongly
// count as below 32.
bool isControl(char c) { return static_cast<unsigned char>(c) < 32 || c == 127; }

bool hasControl(string_view text)
{
    for (char c : text)
        if (isControl(c))
            return true;
    return false;
}

// Host is a slice of the parsed text and owns nothing. Port can use 0 as its "none" mark because
// parsePort refuses a written 0.
struct HostPort {
    string_view Host;  // without brackets
    uint16_t Port = 0;  // 0: none given
};

// Accepts 1 to 65535 in at most five digits, so the sum cannot pass 99999 and needs no overflow
// check. "00080" gives 80, while "0", "" and "+80" fail. The output is written on success alone.
bool parsePort(string_view text, uint16_t *port)
{
    if (text.empty() || text.size() > 5)
        return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + uint32_t(c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    *port = uint16_t(value);
    return true;
}

// Accepts printable ASCII without spaces, minus the characters that would delimit other URL parts.
// Refusing '@' here is what makes a target with user information fail. '*' passes, which bypass
// patterns such as "*.lan:8080" need.
bool validHost(string_view host)
{
    if (host.empty() || host.size() > kHostLimit)
        return false;
    for (char c : host)
        if (c < '!' || c > '~' || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\')
            return false;
    return true;
}

// The authority syntax shared by targets, proxy addresses and bypass tokens:
// "[v6]" or "[v6]:port", or a host with at most one ":" before the port.
bool parseHostPort(string_view text, HostPort *out)
{
    string_view host, port;
    bool hasPort = false;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == string_view::npos)
            return false;
        // For "[::1]:8080" close is 4, so the host is the three characters "::1" and rest is
        // ":8080".
        host = text.substr(1, close - 1);
        string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return false;
            port = rest.substr(1);
            hasPort = true;
        }
        // Brackets are reserved for IPv6, so "[abc]" fails for lack of a colon. The loop after
        // this checks the character set only, not whether the address is well formed.
        if (host.find(':') == string_view::npos)
            return false;
        for (char c : host)
            if (!(c == ':' || c == '.' || (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f')))
                return false;
    } else {
        size_t colon = text.find(':');
        // Without a colon the count is npos and substr takes the whole text.
        host = text.substr(0, colon);
        if (colon != string_view::npos) {
            port = text.substr(colon + 1);
            hasPort = true;
            // A second colon means an IPv6 address without brackets, where the port could not be
            // told from the last group.
            if (port.find(':') != string_view::npos)
                return false;
        }
    }
    if (!validHost(host))
        return false;
    // Host is stored before the port is checked, so after a false return the output may be half
    // filled and must not be used. A colon with nothing after it also ends in false, since
    // parsePort refuses empty text.
    out->Host = host;
    out->Port = 0;
    return !hasPort || parsePort(port, &out->Port);
}

struct Target {
    string_view Host;
    uint16_t Port;
    bool Secure;
};

// Slices the host out of the caller's URL without copying, so the URL must stay alive as long as
// the Target is used. On failure the Target may be partly written.
bool parseTarget(const char *url, uint32_t timeoutMs, Target *target)
{
    if (!url || timeoutMs < 1 || timeoutMs > kTimeoutLimit)
        return false;
    // Reads at most one byte past the limit: a longer URL shows up as 16385 characters and is
    // refused without scanning the rest.
    string_view text(url, strnlen(url, kUrlLimit + 1));
    if (text.size() > kUrlLimit || hasControl(text))
        return false;
    if (startsIgnoringCase(text, "https://")) {
        target->Secure = true;
        text.remove_prefix(8);
    } else if (startsIgnoringCase(text, "http://")) {
        target->Secure = false;
        text.remove_prefix(7);
    } else {
        return false;
    }
    HostPort authority;
    // The authority ends at the first '/', '?' or '#'. With none of them, the npos count keeps
    // everything after the scheme.
    if (!parseHostPort(text.substr(0, text.find_first_of("/?#")), &authority))
        return false;
    target->Host = authority.Host;
    target->Port = authority.Port ? authority.Port : target->Secure ? 443 : 80;
    return true;
}

// ASCII case-insensitive, "*" standing for any run of characters.
bool patternMatches(string_view pattern, string_view text)
{
    // Matches greedily and remembers only the latest star. For "*.a.b" against "x.a.a.b", the
    // first try fails at the second 'a', the star then takes more characters, and the match
    // succeeds from the later ".a.b".
    size_t p = 0, t = 0, star = string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && lower(pattern[p]) == lower(text[t])) {
            ++p;
            ++t;
        } else if (star != string_view::npos) {
            // On a mismatch the last star swallows one more character and matching restarts just
            // behind it. Earlier stars need no retry, because the text before the last one already
            // fits.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // The text is used up, so whatever is left of the pattern must be stars, which may match
    // nothing.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// Calls visit(token) for each token between separators until it returns true.
template <class Visit>
bool anyToken(string_view list, string_view separators, Visit visit)
{
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find_first_of(separators, at);
        if (end == string_view::npos)
            end = list.size();
        string_view token = list.substr(at, end - at);
        // Steps over the separator. After the last token this lands one past the size, which the
        // loop's < test handles.
        at = end + 1;
        if (!token.empty() && visit(token))
            return true;
    }
    return false;
}

// True as soon as one token covers the target. Overlong tokens are skipped rather than treated as
// an error, so the rest of the list still counts.
bool bypassed(string_view list, const Target &target)
{
    return anyToken(list, " \t;,", [&](string_view token) {
        if (token.size() > kBypassTokenLimit)
            return false;
        // This token is compared with its exact case and covers hosts without a dot, such as
        // "intranet".
        if (token == "<local>")
            return target.Host.find('.') == string_view::npos;
        string_view pattern = token;
        HostPort scoped;
        // With a port the token applies to that port alone: "intranet:8080" does not cover a
        // target on port 80. A token that fails to parse, such as the bare IPv6 pattern "fe80::*",
        // stays whole and is matched against the host, which carries no brackets.
        if (token.find(':') != string_view::npos && parseHostPort(token, &scoped)) {
            if (scoped.Port && scoped.Port != target.Port)
                return false;
            pattern = scoped.Host;
        }
        return patternMatches(pattern, target.Host);
    });
}

// Priority ranks the candidates: 3 for a key equal to the target's scheme, 2 for a token without a
// key, 1 for SOCKS, 0 for nothing usable. Address points into the proxy list.
struct Choice {
    string_view Address;
    int Priority = 0;
    bool Socks5Key = false;
    bool Unversioned = false;
};

// The best proxy token for the target; a non-null result is the failure.
const char *chooseProxy(string_view list, bool secure, Choice *best)
{
    const char *failure = nullptr;
    anyToken(list, " \t;", [&](string_view token) {
        Choice c;
        size_t equals = token.find('=');
        if (equals == string_view::npos) {
            c.Address = token;
            c.Priority = 2;
        } else {
            string_view key = token.substr(0, equals);
            c.Address = token.substr(equals + 1);
            if (equalIgnoringCase(key, secure ? "https" : "http"))
                c.Priority = 3;
            else if (equalIgnoringCase(key, "socks5"))
                c.Priority = 1, c.Socks5Key = true;
            else if (equalIgnoringCase(key, "socks"))
                c.Priority = 1, c.Unversioned = true;
        }
        // The strict order lets the first of two equal tokens win and drops unknown keys, whose
        // priority stays 0. For an HTTPS target "socks=a:1;b:2;https=c:3" ends with c:3; for HTTP
        // it ends with b:2.
        if (c.Priority <= best->Priority)
            return false;
        // An unversioned SOCKS choice is refused by kind; its address is never read.
        if (!c.Unversioned && (c.Address.empty() || c.Address.size() > kAddressLimit)) {
            failure = kAddressTooLong;
            // Stops the scan, so a bad address in a token that outranks the earlier ones fails the
            // lookup instead of falling back to them.
            return true;
        }
        *best = c;
        return false;
    });
    return failure;
}

// "%" and two hexadecimal digits decoded into out (size bytes with the NUL);
// false for a broken escape, a control character or no room.
bool percentDecode(string_view text, char *out, size_t size)
{
    auto hex = [](char c) {
        c = lower(c);
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must be present, so text ending in "%4" is refused before anything past
            // its end is read.
            if (i + 2 >= text.size())
                return false;
            int high = hex(text[i + 1]), low = hex(text[i + 2]);
            if (high < 0 || low < 0)
                return false;
            // "%41" gives 4 * 16 + 1 = 65, the letter A.
            c = char(high * 16 + low);
            i += 2;
        }
        // Tested after decoding, so "%00" cannot cut the string short and "%0A" cannot smuggle in
        // a line break. The n + 1 keeps one byte for the NUL.
        if (isControl(c) || n + 1 >= size)
            return false;
        out[n++] = c;
    }
    out[n] = 0;
    return true;
}

// Reads the chosen address into the record; a non-null result is the failure.
const char *parseAddress(string_view address, NUVO_SystemProxyInfo *result)
{
    if (address.empty() || hasControl(address))
        return kAddressInvalid;
    uint32_t kind = NUVO_SYSTEM_PROXY_HTTP_CONNECT;
    uint16_t port = 80;
    if (startsIgnoringCase(address, "http://")) {
        address.remove_prefix(7);
    } else if (startsIgnoringCase(address, "socks5://") || startsIgnoringCase(address, "socks5h://")) {
        address.remove_prefix(address[6] == ':' ? 9 : 10);
        kind = NUVO_SYSTEM_PROXY_SOCKS5;
        port = 1080;
    } else if (address.find("://") != string_view::npos) {
        return kProtocolUnsupported;
    }
    if (size_t at = address.find('@'); at != string_view::npos) {
        // Only one '@' may appear, so one inside a user name or password has to be written as
        // "%40".
        if (address.find('@', at + 1) != string_view::npos)
            return kCredentialsInvalid;
        string_view userinfo = address.substr(0, at);
        // The first colon separates user from password, so the password may hold further colons.
        // Without a colon the password decodes to an empty string.
        size_t colon = userinfo.find(':');
        string_view user = userinfo.substr(0, colon);
        string_view password = colon == string_view::npos ? string_view() : userinfo.substr(colon + 1);
        if (user.empty() || !percentDecode(user, result->User, sizeof result->User) ||
            !percentDecode(password, result->Password, sizeof result->Password))
            return kCredentialsInvalid;
        address.remove_prefix(at + 1);
    }
    // Drops a single closing slash. A longer path stays in the text and makes parseHostPort fail.
    if (!address.empty() && address.back() == '/')
        address.remove_suffix(1);
    HostPort endpoint;
    if (!parseHostPort(address, &endpoint))
        return kHostInvalid;
    // validHost has limited the host to 255 characters, so at most 256 bytes are written with the
    // NUL.
    memcpy(result->Host, endpoint.Host.data(), endpoint.Host.size());
    result->Host[endpoint.Host.size()] = 0;
    result->Port = endpoint.Port ? endpoint.Port : port;
    result->Kind = kind;
    return nullptr;
}

// The outcome of the two lists for the target; a non-null result is the
// failure. The proxy list is examined only when the bypass list lets the
// target through.
const char *resolveLists(string_view proxyList, string_view bypassList, const Target &target,
                         NUVO_SystemProxyInfo *result)
{
    if (proxyList.size() > kListLimit || bypassList.size() > kListLimit)
        return kConfigInvalid;
    if (bypassed(bypassList, target))
        return nullptr;
    if (hasControl(proxyList))
        return kListInvalid;
    Choice best;
    if (const char *failure = chooseProxy(proxyList, target.Secure, &best))
        return failure;
    // Checked before the address is used, because chooseProxy lets an unversioned choice through
    // without testing its length.
    if (best.Unversioned)
        return kUnversionedSocks;
    // The list held no token for this scheme, so the record stays as the caller zeroed it.
    if (!best.Priority)
        return nullptr;
    // The working copy may hold a password: wiped before it goes.
    struct Work {
        // Left uninitialized and wiped in full by the destructor, which runs on every return
        // below, including the failing ones.
        char Text[kAddressLimit + 1];
        size_t Size = 0;
        ~Work() { tuzSecureZeroRaw(Text, sizeof Text); }
    } work;
    // "socks5=host:1080" names its protocol in the key, so the scheme is added for parseAddress,
    // which would otherwise take the address for an HTTP proxy.
    string_view prefix = best.Socks5Key && best.Address.find("://") == string_view::npos ? "socks5://" : "";
    // The prefix counts too: 9 characters plus an address of 8192 would overrun the buffer
    // although the address alone passed chooseProxy.
    if (prefix.size() + best.Address.size() > kAddressLimit)
        return kAddressTooLong;
    memcpy(work.Text, prefix.data(), prefix.size());
    memcpy(work.Text + prefix.size(), best.Address.data(), best.Address.size());
    work.Size = prefix.size() + best.Address.size();
    // parseAddress copies everything it keeps into the record, so no slice of the buffer survives
    // its wiping.
    return parseAddress(string_view(work.Text, work.Size), result);
}

// Resets all that a partly successful parse may have stored, then copies the reason, cut to fit
// with its NUL. Returns false in every case so that callers can return its result directly.
bool fail(NUVO_SystemProxyInfo *result, const char *reason)
{
    result->Kind = NUVO_SYSTEM_PROXY_DIRECT;
    result->Port = 0;
    memset(result->Host, 0, sizeof result->Host);
    tuzSecureZeroRaw(result->User, sizeof result->User);
    tuzSecureZeroRaw(result->Password, sizeof result->Password);
    size_t n = strnlen(reason, sizeof result->Reason - 1);
    memcpy(result->Reason, reason, n);
    result->Reason[n] = 0;
    return false;
}

// Owns both strings from the platform and releases them on each way out. The wipe has to precede
// the free, and it relies on strlen, so the strings must still be terminated then.
struct PlatformLists {
    char *Proxy = nullptr;
    char *Bypass = nullptr;
    ~PlatformLists()
    {
        for (char *list : {Proxy, Bypass})
            if (list) {
                tuzSecureZeroRaw(list, strlen(list));
                tuzFree(list);
            }
    }
};

}  // namespace

extern "C" {

bool nuvoSystemProxyResolve(const char *url, uint32_t timeoutMs, NUVO_SystemProxyInfo *result)
{
    // Size and Version are inputs the caller sets beforehand. On a mismatch nothing is written,
    // not even Reason, since the record's layout cannot be relied on.
    if (!result || result->Size < sizeof *result || result->Version != NUVO_SYSTEM_PROXY_VERSION)
        return false;
    // Saved because the memset clears it. A caller with a larger record gets its own size back,
    // and the bytes past this structure stay untouched.
    const uint32_t size = result->Size;
    memset(result, 0, sizeof *result);
    result->Size = size;
    result->Version = NUVO_SYSTEM_PROXY_VERSION;

    Target target;
    if (!parseTarget(url, timeoutMs, &target))
        return fail(result, kTargetInvalid);
    PlatformLists lists;
    if (!tuz::host::systemProxyLists(&lists.Proxy, &lists.Bypass)) {
        // The failure is reported through Reason, so the library's error state is cleared.
        tuzClearError();
        return fail(result, kSettingsUnreadable);
    }
    // No proxy variable: the platform would connect directly.
    if (!lists.Proxy)
        return true;
    // A missing bypass list is replaced by an empty view, because building a string_view from a
    // null pointer is undefined.
    const char *failure =
        resolveLists(lists.Proxy, lists.Bypass ? string_view(lists.Bypass) : string_view(), target, result);
    return failure ? fail(result, failure) : true;
}

}  // extern "C"
