/* HTTP CONNECT over the handshake machine: the authority built from the
 * target (brackets for IPv6, "%25" for a numeric scope, refused bytes), the
 * request head written by the HTTP/1 request writer with Basic credentials
 * when the policy asks for them, and the response heads found by a
 * resumable CR LF CR LF scan and read by the HTTP/1 response parser; a
 * refusal carries the proxy's status line. The scratch block that held the
 * credentials is wiped on every path. */
#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/proxy_internal.h"

#include <tuz/codec.h>
#include <tuz/http1.h>
#include <tuz/memory.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr cstr kStart = "start-http-connect";
constexpr cstr kRead = "read-http-connect";
// The eighth interim response is still accepted and the ninth fails the handshake.
constexpr uint32_t kInterimMax = 8;
constexpr size_t kAuthorityMax = kProxyHostMax + 2 + 2 * 8 + 6; /* brackets, "%25" growth, ":65535" */

bool hostByteAllowed(uint8_t c)
{
    // Keeps out bytes that could end the request line or change how the authority is split. A
    // colon needs no entry because buildAuthority sends hosts containing one down the IPv6 path,
    // and bytes from 0x80 up pass.
    return c > 0x1F && c != 0x7F && c != ' ' && c != '#' && c != '/' && c != '?' && c != '@' && c != '[' &&
           c != ']';
}

/* Writes the authority into out (kAuthorityMax bytes); 0 when refused. */
size_t buildAuthority(const xnetproxyhandshake *h, char *out)
{
    xstrview host{h->TargetHost, h->TargetSize};
    // Brackets around the target are stripped first and written back only for IPv6, so "::1" and
    // "[::1]" give the same authority.
    bool bracketed = host.Size >= 2 && host.Data[0] == '[' && host.Data[host.Size - 1] == ']';
    if (bracketed) {
        host = xstrview{host.Data + 1, host.Size - 2};
        if (host.Size == 0)
            return 0;
    }
    size_t n = 0;
    // A colon is accepted only in an IPv6 literal; without the parse, a host such as "a:80" would
    // be bracketed as if it were one. Example: "fe80::1%2" with port 443 becomes
    // "[fe80::1%252]:443".
    if (memchr(host.Data, ':', host.Size)) {
        xnetaddr address;
        if (tuzNetIpParse(&address, host, 0, false) != 1 || address.Family != XNET_FAMILY_IPV6)
            return 0;
        out[n++] = '[';
        for (size_t i = 0; i < host.Size; i++) {
            out[n++] = host.Data[i];
            if (host.Data[i] == '%') {
                out[n++] = '2';
                out[n++] = '5';
            }
        }
        out[n++] = ']';
    } else {
        // Brackets around anything without a colon, such as "[example.org]", are refused.
        if (bracketed)
            return 0;
        for (size_t i = 0; i < host.Size; i++)
            if (!hostByteAllowed((uint8_t)host.Data[i]))
                return 0;
        memcpy(out, host.Data, host.Size);
        n = host.Size;
    }
    char port[8];
    // The longest text, ":65535", takes 6 bytes plus the NUL and fits the 8-byte array. The NUL is
    // not copied, so the result is valid only together with the returned size.
    int digits = snprintf(port, sizeof port, ":%u", (unsigned)h->TargetPort);
    memcpy(out + n, port, (size_t)digits);
    return n + (size_t)digits;
}

/* One heap block wiped and freed on every path. */
struct WipedBlock {
    char *Data = nullptr;
    size_t Size = 0;
    ~WipedBlock()
    {
        if (Data) {
            tuzSecureZeroRaw(Data, Size);
            tuzFree(Data);
        }
    }
};

bool startFail(xnetproxyhandshake *h, xerrkind kind, int32_t code, cstr message, bool wrapCurrent = false)
{
    // With wrapCurrent the library call's error becomes the cause. It must be taken before
    // tuzNetProxyFail installs the new error as the current one.
    xerror *cause = wrapCurrent ? tuzTakeError() : nullptr;
    tuzNetProxyFail(h, kind, code, kStart, message, cause);
    tuzErrorFree(cause);
    return false;
}

xnetproxyhandshakestate readFail(xnetproxyhandshake *h, xerrkind kind, int32_t code, cstr message,
                                 bool wrapCurrent = false)
{
    // Same scheme as startFail, but returns the state so that the step function can pass it
    // straight on.
    xerror *cause = wrapCurrent ? tuzTakeError() : nullptr;
    tuzNetProxyFail(h, kind, code, kRead, message, cause);
    tuzErrorFree(cause);
    return XNET_PROXY_HANDSHAKE_ERROR;
}

/* A refusal names the proxy's status line, in the message and as the
 * error's data: printable ASCII only, at most kStatusLineMax bytes. */
xnetproxyhandshakestate refused(xnetproxyhandshake *h, xbytesview head, bool authentication)
{
    constexpr size_t kStatusLineMax = 160;
    char line[kStatusLineMax + 1];
    size_t n = 0;
    // Stops at the first CR or LF, so the header fields never reach the error. Other bytes outside
    // printable ASCII become '?', which keeps the proxy from putting control characters into
    // messages.
    while (n < head.Size && n < kStatusLineMax && head.Data[n] != '\r' && head.Data[n] != '\n') {
        uint8_t c = head.Data[n];
        line[n++] = c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
    line[n] = '\0';
    // The longer prefix has 40 characters, so with ": ", 160 bytes of status line and the NUL at
    // most 203 of the 224 bytes are used and nothing is cut.
    char message[kStatusLineMax + 64];
    snprintf(message, sizeof message, "%s: %s",
             authentication ? "HTTP CONNECT proxy authentication failed" : "HTTP CONNECT proxy rejected the tunnel",
             line);
    tuzNetProxyFail(h, authentication ? XERR_PERMISSION : XERR_IO,
                    authentication ? XNET_ERROR_PROXY_AUTH : XNET_ERROR_PROXY_CONNECT, kRead, message, nullptr, line);
    return XNET_PROXY_HANDSHAKE_ERROR;
}

/* Searches for CR LF CR LF from the remembered position; returns the head's
 * length, or 0 while the end has not arrived. */
size_t findHeadEnd(xnetproxyhandshake *h, const xnetbuf *input)
{
    size_t size = tuzNetBufSize(input);
    // The remembered offset means something only for the input it was taken from. A different
    // Epoch, or a buffer now shorter than the offset, restarts the scan at the front.
    if (input->Epoch != h->ScanEpoch || h->ScanOffset > size) {
        h->ScanEpoch = input->Epoch;
        h->ScanOffset = 0;
    }
    size_t at = h->ScanOffset;
    for (;;) {
        size_t cr = tuzNetBufFind(input, '\r', at);
        if (cr == TUZ_NPOS) {
            // No CR is left, so everything up to size is done and the next call looks only at new
            // bytes.
            h->ScanOffset = size;
            return 0;
        }
        // The terminator may be split between reads, so the scan resumes at this CR and not at the
        // end. With 20 bytes buffered and a CR at 18, the offset becomes 18, and the next call
        // checks that CR again once more bytes are in.
        if (size - cr < 4) {
            h->ScanOffset = cr;
            return 0;
        }
        uint8_t four[4];
        tuzNetBufPeek(input, cr, four, 4);
        if (memcmp(four, "\r\n\r\n", 4) == 0)
            return cr + 4;
        // Advances by one byte only, so a terminator that starts right after a stray CR is still
        // found.
        at = cr + 1;
    }
}

}  // namespace

extern "C" {

bool tuzNetHttpConnectStart(xnetproxyhandshake *h)
{
    const xnetproxy *p = h->Proxy;
    bool credentials = p->Auth != XNET_PROXY_AUTH_NONE;
    size_t token = 0;
    size_t encoded = 0;
    if (credentials) {
        // The plain token is username, colon, password. Base64 turns each started group of three
        // bytes into four: "user:pass" has 9 bytes and encodes to 12, while a 5-byte token encodes
        // to 8.
        token = p->Username.Size;
        if (!tuzSizeAddChecked(&token, 1) || !tuzSizeAddChecked(&token, p->Password.Size))
            return startFail(h, XERR_RANGE, XNET_ERROR_PROXY_LIMIT, "HTTP Basic credential size overflows");
        // Keeps the multiplication by four below from wrapping.
        if (token / 3 >= SIZE_MAX / 4 - 8)
            return startFail(h, XERR_RANGE, XNET_ERROR_PROXY_LIMIT, "HTTP Basic authorization size overflows");
        encoded = (token + 2) / 3 * 4;
    }
    constexpr xstrview kBasic = TUZ_STR_LITERAL("Basic ");
    WipedBlock scratch;
    // One block holds three consecutive parts: the authority slot, the plain token, and "Basic "
    // with the encoded text. WipedBlock can thus clear them all on each return, provided Size
    // covers the whole block.
    scratch.Size = kAuthorityMax + token + kBasic.Size + encoded + 1; /* the encoder's NUL */
    scratch.Data = static_cast<char *>(tuzMalloc(scratch.Size));
    if (!scratch.Data) {
        scratch.Size = 0;
        return startFail(h, XERR_MEMORY, XNET_ERROR_PROXY_CREATE, "HTTP CONNECT scratch allocation failed", true);
    }
    char *authority = scratch.Data;
    size_t authoritySize = buildAuthority(h, authority);
    if (authoritySize == 0)
        return startFail(h, XERR_VALUE, XNET_ERROR_PROXY_CONFIG, "HTTP CONNECT target host is not a valid authority");
    // The Host field and the request target share this one authority. The fields only point into
    // scratch, so scratch must stay alive until the request has been written.
    rimofield fields[2] = {{TUZ_STR_LITERAL("Host"), xstrview{authority, authoritySize}}, {}};
    size_t fieldCount = 1;
    if (credentials) {
        char *plain = authority + kAuthorityMax;
        char *value = plain + token;
        // Either part may be empty; the guards avoid a memcpy from a view that may have no data,
        // and the colon is written regardless.
        if (p->Username.Size)
            memcpy(plain, p->Username.Data, p->Username.Size);
        plain[p->Username.Size] = ':';
        if (p->Password.Size)
            memcpy(plain + p->Username.Size + 1, p->Password.Data, p->Password.Size);
        memcpy(value, kBasic.Data, kBasic.Size);
        size_t written = 0;
        if (!tuzBase64Encode(plain, token, value + kBasic.Size, encoded + 1, &written, nullptr) || written != encoded)
            return startFail(h, XERR_PROTOCOL, XNET_ERROR_PROXY_AUTH, "HTTP Basic authorization encoding failed",
                             true);
        // The plain token is not needed once encoded, so it is cleared now instead of when scratch
        // goes out of scope.
        tuzSecureZeroRaw(plain, token);
        fields[1] = rimofield{TUZ_STR_LITERAL("Proxy-Authorization"), xstrview{value, kBasic.Size + encoded}};
        fieldCount = 2;
    }
    constexpr xstrview kMethod = TUZ_STR_LITERAL("CONNECT");
    xstrview target{authority, authoritySize};
    size_t size = 0;
    // First of two passes: with no output buffer the writer only measures the request, so the
    // chain can reserve the exact size. The second pass must be given the same arguments, and any
    // other length is treated as a failure.
    if (!tuzHttp1RequestWrite(kMethod, target, RIMO_VERSION_1_1, fields, fieldCount, nullptr, 0, &size))
        return startFail(h, XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, "HTTP CONNECT request validation failed",
                         true);
    xnetwspan span;
    if (!tuzNetBufReserve(&h->Output, size, &span))
        return startFail(h, XERR_MEMORY, XNET_ERROR_PROXY_CREATE, "HTTP CONNECT output allocation failed", true);
    size_t written = 0;
    if (!tuzHttp1RequestWrite(kMethod, target, RIMO_VERSION_1_1, fields, fieldCount, span.Data, span.Size,
                              &written) ||
        written != size) {
        // A failed write may have left part of the authorization field in the reserved memory. It
        // has to be wiped before the reservation is cancelled, while span still refers to it.
        tuzSecureZeroRaw(span.Data, span.Size);
        tuzNetBufCancel(&h->Output);
        return startFail(h, XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, "HTTP CONNECT request construction failed",
                         true);
    }
    if (!tuzNetBufCommit(&h->Output, size)) {
        tuzSecureZeroRaw(span.Data, span.Size);
        tuzNetBufCancel(&h->Output);
        return startFail(h, XERR_MEMORY, XNET_ERROR_PROXY_CREATE, "HTTP CONNECT output commit failed", true);
    }
    h->Stage = 1;
    // The request was written straight into the chain without tuzNetProxyQueue, so the state
    // change which that function makes is done here.
    h->State = XNET_PROXY_HANDSHAKE_WRITE;
    return true;
}

xnetproxyhandshakestate tuzNetHttpConnectStep(xnetproxyhandshake *h, xnetbuf *input)
{
    if (!h || !input)
        return tuzNetProxyFail(h, XERR_ARGUMENT, XNET_ERROR_PROXY_PROTOCOL, kRead,
                               "HTTP CONNECT handshake or input is null", nullptr);
    constexpr cstr kTooLarge = "HTTP CONNECT response Header exceeds the receive limit";
    // Each turn handles one complete response head. Only interim responses loop round; the other
    // outcomes return.
    for (;;) {
        size_t end = findHeadEnd(h, input);
        if (end == 0) {
            // Without a complete head all buffered bytes count against the limit, so a proxy that
            // never ends its head cannot make the input grow without bound.
            if (tuzNetBufSize(input) > h->ReceiveLimit)
                return readFail(h, XERR_RANGE, XNET_ERROR_PROXY_LIMIT, kTooLarge);
            return XNET_PROXY_HANDSHAKE_READ;
        }
        // Needed as well as the check above, because an oversized head can arrive complete. A head
        // of exactly ReceiveLimit bytes is accepted.
        if (end > h->ReceiveLimit)
            return readFail(h, XERR_RANGE, XNET_ERROR_PROXY_LIMIT, kTooLarge);
        xnetspan head;
        // The head may be spread over several segments, while the parser and refused both need it
        // as one contiguous run.
        if (!tuzNetBufPullup(input, end, &head))
            return readFail(h, XERR_MEMORY, XNET_ERROR_PROXY_CREATE, "HTTP CONNECT response pullup failed", true);
        h->ScanEpoch = input->Epoch;
        rimo1limits limits;
        tuzHttp1LimitsInit(&limits);
        limits.MaxHead = h->ReceiveLimit;
        rimo1head parsed;
        // The parser gets no room for header fields because only the status code is used. That is
        // why RIMO1_FIELDS is accepted below alongside RIMO1_READY.
        tuzHttp1HeadInit(&parsed, nullptr, 0);
        rimo1status status = tuzHttp1ResponseParse(xbytesview{head.Data, end}, &parsed, &limits, nullptr);
        if (status != RIMO1_READY && status != RIMO1_FIELDS)
            return readFail(h, XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, "HTTP CONNECT response is malformed", true);
        uint16_t code = parsed.Status;
        // Recorded before the code is judged, so tuzNetProxyHandshakeCode also works after a
        // refusal. A final response overwrites the code of an interim one.
        h->Code = code;
        h->HasCode = true;
        if (code >= 100 && code < 200 && code != 101) {
            // The count lives in the handshake, so it adds up over separate steps and not just
            // within one call.
            if (++h->Interim > kInterimMax)
                return readFail(h, XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL,
                                "HTTP CONNECT sent too many interim responses");
            tuzNetBufConsume(input, end);
            continue;
        }
        if (code >= 200 && code < 300) {
            // Any 2xx opens the tunnel. Only the head is consumed: bytes behind it already belong
            // to the tunnel and stay in input for the stream's reader.
            tuzNetBufConsume(input, end);
            h->ScanOffset = 0;
            h->State = XNET_PROXY_HANDSHAKE_READY;
            return XNET_PROXY_HANDSHAKE_READY;
        }
        // 101 is excluded from the interim range above because it would end HTTP on the
        // connection; waiting for a further response would be wrong.
        if (code == 101)
            return readFail(h, XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL,
                            "HTTP CONNECT cannot switch protocols with status 101");
        // All remaining codes are refusals, and 407 alone is reported as an authentication
        // failure. The head stays in input, so the span is still valid while refused copies the
        // status line.
        return refused(h, xbytesview{head.Data, end}, code == 407);
    }
}

}  // extern "C"
