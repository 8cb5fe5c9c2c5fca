/* SOCKS5 over the handshake machine (RFC 1928, RFC 1929): the greeting by
 * the resolved policy, the method and password replies, the CONNECT request
 * (IPv4, IPv6 without its scope, or a name) and its reply with the bound
 * endpoint. Each stage waits until its whole reply is buffered and consumes
 * exactly that reply; local copies of messages and replies are wiped. */
#include "core/bytes.h"
#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/proxy_internal.h"

#include <tuz/memory.h>

#include <cstring>

namespace {

// Operation names for the errors raised below. The authentication name also marks a refused or
// disallowed method in the first reply, so those failures do not read as plain negotiation faults.
constexpr cstr kNegotiate = "negotiate-socks5";
constexpr cstr kAuthenticate = "authenticate-socks5";
constexpr cstr kConnect = "connect-socks5";
constexpr cstr kBound = "parse-socks5-bound";

/* A stack buffer wiped when it leaves scope. */
template <size_t N>
struct Scratch {
    // Left uninitialised, so only the bytes already written may be queued or parsed.
    uint8_t Bytes[N];
    ~Scratch() { tuzSecureZeroRaw(Bytes, N); }
};

cstr replyMessage(uint8_t code)
{
    // Indexed by the reply code itself; slot 0 is null because connectReply asks for a message
    // only after a nonzero code. Code 5 gives the refused text, while 9 falls to the generic one.
    static constexpr cstr kMessages[] = {
        nullptr,
        "SOCKS5 proxy reported a general failure",
        "SOCKS5 proxy denied the connection by policy",
        "SOCKS5 proxy could not reach the network",
        "SOCKS5 proxy could not reach the host",
        "SOCKS5 target refused the connection",
        "SOCKS5 proxy reported an expired TTL",
        "SOCKS5 proxy does not support CONNECT",
        "SOCKS5 proxy does not support the target address type",
    };
    return code >= 1 && code <= 8 ? kMessages[code] : "SOCKS5 proxy returned an unknown failure code";
}

xnetproxyhandshakestate fail(xnetproxyhandshake *h, xerrkind kind, int32_t code, cstr operation, cstr message)
{
    return tuzNetProxyFail(h, kind, code, operation, message, nullptr);
}

/* The RFC 1929 request: 01, ULEN, UNAME, PLEN, PASSWD. */
bool queuePassword(xnetproxyhandshake *h)
{
    // Both credentials must be at most 255 bytes: each length goes into one byte, and the buffer
    // holds exactly 3 + 255 + 255. Username "ab" with password "xyz" makes 01 02 a b 03 x y z, 8
    // bytes.
    const xnetproxy *p = h->Proxy;
    Scratch<3 + 2 * kSocks5NameMax> m;
    size_t n = 0;
    m.Bytes[n++] = 1;
    m.Bytes[n++] = (uint8_t)p->Username.Size;
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (p->Username.Size)
        memcpy(m.Bytes + n, p->Username.Data, p->Username.Size);
    n += p->Username.Size;
    m.Bytes[n++] = (uint8_t)p->Password.Size;
    if (p->Password.Size)
        memcpy(m.Bytes + n, p->Password.Data, p->Password.Size);
    n += p->Password.Size;
    return tuzNetProxyQueue(h, m.Bytes, n);
}

xnetproxyhandshakestate methodReply(xnetproxyhandshake *h, xnetbuf *input)
{
    // Peeking leaves the input as it is, so a lone first byte stays buffered and both are examined
    // again on the next step.
    uint8_t r[2];
    if (tuzNetBufPeek(input, 0, r, 2) < 2)
        return XNET_PROXY_HANDSHAKE_READ;
    if (r[0] != 5)
        return fail(h, XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, kNegotiate,
                    "SOCKS5 method reply has an invalid version");
    if (r[1] == 0xFF)
        return fail(h, XERR_PERMISSION, XNET_ERROR_PROXY_AUTH, kAuthenticate,
                    "SOCKS5 proxy rejected all authentication methods");
    xnetproxyauth auth = h->Proxy->Auth;
    bool queued;
    // The proxy's choice must fit the policy: REQUIRED takes only 2, NONE only 0, OPTIONAL either.
    // With REQUIRED, the reply 05 00 ends in the error branch, not in an unauthenticated CONNECT.
    if (r[1] == 0x02 && (auth == XNET_PROXY_AUTH_REQUIRED || auth == XNET_PROXY_AUTH_OPTIONAL)) {
        queued = queuePassword(h);
        h->Stage = 2;
    } else if (r[1] == 0x00 && (auth == XNET_PROXY_AUTH_NONE || auth == XNET_PROXY_AUTH_OPTIONAL)) {
        // No password is wanted, so the stage skips from 1 to 3.
        queued = tuzNetSocks5Connect(h);
        h->Stage = 3;
    } else {
        return fail(h, XERR_PERMISSION, XNET_ERROR_PROXY_AUTH, kAuthenticate,
                    "SOCKS5 proxy selected a disallowed authentication method");
    }
    if (!queued)
        return XNET_PROXY_HANDSHAKE_ERROR;
    // Reached only once the next message is queued; a failed queue leaves the reply unconsumed.
    tuzNetBufConsume(input, 2);
    return XNET_PROXY_HANDSHAKE_WRITE;
}

xnetproxyhandshakestate passwordReply(xnetproxyhandshake *h, xnetbuf *input)
{
    uint8_t r[2];
    if (tuzNetBufPeek(input, 0, r, 2) < 2)
        return XNET_PROXY_HANDSHAKE_READ;
    // The password exchange has its own version number, so 1 is expected here where the other
    // replies carry 5.
    if (r[0] != 1)
        return fail(h, XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, kAuthenticate,
                    "SOCKS5 password reply has an invalid version");
    if (r[1] != 0)
        return fail(h, XERR_PERMISSION, XNET_ERROR_PROXY_AUTH, kAuthenticate,
                    "SOCKS5 username or password was rejected");
    if (!tuzNetSocks5Connect(h))
        return XNET_PROXY_HANDSHAKE_ERROR;
    h->Stage = 3;
    tuzNetBufConsume(input, 2);
    return XNET_PROXY_HANDSHAKE_WRITE;
}

/* Stores the bound endpoint of a complete reply of length size. */
bool parseBound(xnetproxyhandshake *h, const uint8_t *reply, size_t size)
{
    // Needs a reply of at least five bytes whose type connectReply has already accepted, since
    // each type other than 1 and 4 is read as a name.
    uint8_t type = reply[3];
    // Four header bytes, the address and two port bytes: 4+4+2 = 10 for IPv4, 4+16+2 = 22 for
    // IPv6. A name adds its length byte, so 11 characters give 18. This must agree with the length
    // connectReply worked out.
    size_t expected = type == 1 ? 10 : type == 4 ? 22 : 7 + (size_t)reply[4];
    if (size != expected) {
        fail(h, XERR_INTERNAL, XNET_ERROR_PROXY_PROTOCOL, kBound, "SOCKS5 bound endpoint length is inconsistent");
        return false;
    }
    xnetproxyendpoint bound = {};
    // The port is the last two bytes whatever the address type, high byte first: 01 BB is 443.
    uint16_t port = tuz::core::loadBe16(reply + size - 2);
    if (type == 1) {
        bound.Address.Family = XNET_FAMILY_IPV4;
        memcpy(bound.Address.Address, reply + 4, 4);
    } else if (type == 4) {
        bound.Address.Family = XNET_FAMILY_IPV6;
        memcpy(bound.Address.Address, reply + 4, 16);
    } else {
        size_t n = reply[4];
        auto *name = static_cast<char *>(tuzMalloc(n + 1));
        if (!name) {
            // The allocation error is taken over here, lent to the new error as its cause and then
            // freed by this function.
            xerror *cause = tuzTakeError();
            tuzNetProxyFail(h, XERR_MEMORY, XNET_ERROR_PROXY_CREATE, kBound, "SOCKS5 bound host allocation failed",
                            cause);
            tuzErrorFree(cause);
            return false;
        }
        memcpy(name, reply + 5, n);
        name[n] = '\0';
        // The handshake keeps the allocation and the endpoint's Host only views it, so the name
        // must outlive every use of Bound. BoundHostSize counts the NUL, Host does not.
        h->BoundHost = name;
        h->BoundHostSize = n + 1;
        bound.Host = xstrview{name, n};
    }
    bound.Address.Port = port;
    h->Bound = bound;
    h->HasBound = true;
    return true;
}

xnetproxyhandshakestate connectReply(xnetproxyhandshake *h, xnetbuf *input)
{
    Scratch<7 + 255> r;
    // Four bytes are enough to judge a refusal, so a failing proxy is reported without waiting for
    // its address and port.
    if (tuzNetBufPeek(input, 0, r.Bytes, 4) < 4)
        return XNET_PROXY_HANDSHAKE_READ;
    if (r.Bytes[0] != 5 || r.Bytes[2] != 0)
        return fail(h, XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, kConnect, "SOCKS5 CONNECT reply header is invalid");
    // Recorded before the test for success, so that the code of a refusal can still be read from
    // the handshake.
    h->Code = r.Bytes[1];
    h->HasCode = true;
    if (r.Bytes[1] != 0)
        return fail(h, XERR_IO, XNET_ERROR_PROXY_CONNECT, kConnect, replyMessage(r.Bytes[1]));
    size_t length;
    switch (r.Bytes[3]) {
    case 1:
        length = 10;
        break;
    case 4:
        length = 22;
        break;
    case 3:
        // A name's length is in the fifth byte, which may not have arrived with the first four.
        if (tuzNetBufPeek(input, 4, r.Bytes + 4, 1) < 1)
            return XNET_PROXY_HANDSHAKE_READ;
        if (r.Bytes[4] == 0)
            return fail(h, XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, kConnect, "SOCKS5 bound host is empty");
        length = 7 + (size_t)r.Bytes[4];
        break;
    default:
        return fail(h, XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, kConnect,
                    "SOCKS5 CONNECT reply address type is invalid");
    }
    // Tested before waiting for the rest, so a reply over the limit fails at once.
    if (length > h->ReceiveLimit)
        return fail(h, XERR_RANGE, XNET_ERROR_PROXY_LIMIT, kConnect, "SOCKS5 CONNECT reply exceeds the receive limit");
    if (tuzNetBufSize(input) < length)
        return XNET_PROXY_HANDSHAKE_READ;
    // Copies the whole reply into one contiguous block; the length is at most 7 + 255, the size of
    // the buffer.
    tuzNetBufPeek(input, 0, r.Bytes, length);
    if (!parseBound(h, r.Bytes, length))
        return XNET_PROXY_HANDSHAKE_ERROR;
    // Bytes behind the reply already belong to the tunnel and stay: 25 buffered bytes with an IPv4
    // reply leave 15.
    tuzNetBufConsume(input, length);
    h->State = XNET_PROXY_HANDSHAKE_READY;
    return XNET_PROXY_HANDSHAKE_READY;
}

}  // namespace

extern "C" {

bool tuzNetSocks5Start(xnetproxyhandshake *h)
{
    static constexpr uint8_t kNone[] = {5, 1, 0};
    static constexpr uint8_t kRequired[] = {5, 1, 2};
    static constexpr uint8_t kOptional[] = {5, 2, 0, 2};
    // Each greeting below is the version, the number of methods and the methods offered; the
    // default case offers both 0 and 2.
    h->Stage = 1;
    switch (h->Proxy->Auth) {
    case XNET_PROXY_AUTH_NONE:
        return tuzNetProxyQueue(h, kNone, sizeof kNone);
    case XNET_PROXY_AUTH_REQUIRED:
        return tuzNetProxyQueue(h, kRequired, sizeof kRequired);
    default:
        return tuzNetProxyQueue(h, kOptional, sizeof kOptional);
    }
}

bool tuzNetSocks5Connect(xnetproxyhandshake *h)
{
    Scratch<7 + 255> m;
    size_t n = 0;
    m.Bytes[n++] = 5;
    m.Bytes[n++] = 1;
    m.Bytes[n++] = 0;
    xnetaddr address;
    xstrview target{h->TargetHost, h->TargetSize};
    // A numeric target travels as raw address bytes; other text goes as a name for the proxy to
    // resolve. "example.com" with port 443 becomes 05 01 00 03 0B, the 11 characters and 01 BB, 18
    // bytes in all.
    if (tuzNetIpParse(&address, target, 0, false) == 1) {
        size_t size = address.Family == XNET_FAMILY_IPV4 ? 4 : 16;
        m.Bytes[n++] = address.Family == XNET_FAMILY_IPV4 ? 1 : 4;
        memcpy(m.Bytes + n, address.Address, size);
        n += size;
    } else {
        // The length must fit its single byte and the 255 name bytes reserved in the buffer.
        TUZ_ASSERT(h->TargetSize <= kSocks5NameMax);
        m.Bytes[n++] = 3;
        m.Bytes[n++] = (uint8_t)h->TargetSize;
        memcpy(m.Bytes + n, h->TargetHost, h->TargetSize);
        n += h->TargetSize;
    }
    tuz::core::storeBe16(m.Bytes + n, h->TargetPort);
    n += 2;
    return tuzNetProxyQueue(h, m.Bytes, n);
}

xnetproxyhandshakestate tuzNetSocks5Step(xnetproxyhandshake *h, xnetbuf *input)
{
    if (!h || !input)
        return tuzNetProxyFail(h, XERR_ARGUMENT, XNET_ERROR_PROXY_PROTOCOL, "step-socks5",
                               "SOCKS5 handshake or input is null", nullptr);
    // tuzNetSocks5Start must have run to set stage 1. The stage remains 3 after READY, so a
    // further step would read tunnel data as a CONNECT reply.
    switch (h->Stage) {
    case 1:
        return methodReply(h, input);
    case 2:
        return passwordReply(h, input);
    case 3:
        return connectReply(h, input);
    default:
        return tuzNetProxyFail(h, XERR_INTERNAL, XNET_ERROR_PROXY_PROTOCOL, "step-socks5",
                               "SOCKS5 handshake stage is invalid", nullptr);
    }
}

}  // extern "C"
