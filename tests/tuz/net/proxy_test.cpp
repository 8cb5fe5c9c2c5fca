// Proxy endpoints and the transport-free handshake machines: creation checks
// in their order and the resolved policy, the SOCKS5 greetings, password
// request, CONNECT requests and replies (split byte by byte, bound
// endpoints, tunnel bytes left in the input), the HTTP CONNECT authority and
// Basic credentials, interim responses and every refusal with its kind,
// code and message.
#include <tuz/codec.h>
#include <tuz/proxy.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tuz/net/net_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The view borrows the string's bytes with their full size, so embedded nulls survive. The string
// must outlive each use of the view.
xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }
// The same borrowing for credentials, which are raw bytes: they may hold nulls or values above
// 0x7F, so their length comes from the size and not from a terminator.
xbytesview bv(const std::string &s) { return xbytesview{reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }
Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Holds one reference and gives it back at the end of the scope, also when an ASSERT leaves the
// test early. Releasing null is accepted, so a failed creation needs no extra check here.
struct ProxyPtr {
    xnetproxy *p = nullptr;
    ~ProxyPtr() { tuzNetProxyRelease(p); }
};

// Builds a proxy that is expected to be valid; refused configurations are tested by calling
// tuzNetProxyCreate directly. Nothing connects to proxy.test, since these tests only exchange
// bytes in memory. With empty credentials the AUTO policy resolves to NONE, otherwise to REQUIRED.
xnetproxy *makeProxy(xnetproxytype type, const std::string &user = "", const std::string &password = "",
                     xnetproxyauth auth = XNET_PROXY_AUTH_AUTO)
{
    xnetproxyconfig c;
    tuzNetProxyConfigInit(&c);
    c.Type = type;
    c.Host = TUZ_STR_LITERAL("proxy.test");
    c.Port = 1080;
    c.Auth = auth;
    c.Username = bv(user);
    c.Password = bv(password);
    xnetproxy *p = tuzNetProxyCreate(&c);
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. The message is
    // guarded because a failure might leave no current error.
    EXPECT_NE(p, nullptr) << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
    return p;
}

// A handshake with an input chain; takes whatever output is pending.
struct Machine {
    // Null when creation was refused. The constructor makes no assertion about it, so that tests
    // of refusals can use Machine too and check this field themselves.
    xnetproxyhandshake *h = nullptr;
    xnetbuf input;
    // The host is often a temporary built from a literal, gone once the constructor returns, while
    // the SOCKS5 CONNECT request is taken later. The tests therefore rely on the handshake not
    // needing the caller's string after creation.
    Machine(xnetproxy *proxy, const std::string &host, uint16_t port, size_t limit = 65536)
    {
        // Prepared before anything can be refused, so the destructor can clear the chain whether
        // or not a handshake exists.
        tuzNetBufInit(&input, nullptr);
        xnetproxyhandshakeconfig c;
        tuzNetProxyHandshakeConfigInit(&c);
        c.Proxy = proxy;
        c.TargetHost = sv(host);
        c.TargetPort = port;
        c.ReceiveLimit = limit;
        h = tuzNetProxyHandshakeCreate(&c);
    }
    ~Machine()
    {
        // Accepts null, which is what a refused creation leaves. The input chain belongs to this
        // struct and not to the handshake, so it is cleared separately.
        tuzNetProxyHandshakeDestroy(h);
        tuzNetBufClear(&input);
    }
    // Sends all pending output, acknowledging it in pieces of at most step.
    Bytes take(size_t step = SIZE_MAX)
    {
        Bytes out;
        xnetspan span;
        // Output is asked for again after each acknowledgement and must then start at the first
        // byte not yet acknowledged. The loop ends when the last byte is acknowledged and the
        // state leaves WRITE.
        while (tuzNetProxyHandshakeState(h) == XNET_PROXY_HANDSHAKE_WRITE && tuzNetProxyHandshakeOutput(h, &span)) {
            // With step 1 a three-byte greeting takes three rounds; with the default SIZE_MAX each
            // span is acknowledged whole.
            size_t n = std::min(step, span.Size);
            // The bytes are copied before they are acknowledged, because the span describes
            // pending output and the next call moves that on.
            out.insert(out.end(), span.Data, span.Data + n);
            EXPECT_EQ(tuzNetProxyHandshakeSent(h, n), n);
        }
        return out;
    }
    // Appends and makes a single step. What the handshake does not consume stays in the chain for
    // the next call, so replies can be split anywhere and bytes after the final reply can be
    // inspected with rest().
    xnetproxyhandshakestate feed(const Bytes &reply)
    {
        tuzNetBufAppend(&input, reply.data(), reply.size());
        return tuzNetProxyHandshakeStep(h, &input);
    }
    // Feeds the reply one byte at a time; every byte but the last keeps READ.
    xnetproxyhandshakestate trickle(const Bytes &reply)
    {
        // The result for an empty reply, where no step is made at all.
        xnetproxyhandshakestate s = XNET_PROXY_HANDSHAKE_READ;
        for (size_t i = 0; i < reply.size(); i++) {
            // The state after the last byte is returned unchecked, so the caller states whether
            // the reply ends in WRITE, READY or ERROR.
            s = feed(Bytes{reply[i]});
            if (i + 1 < reply.size()) {
                EXPECT_EQ(s, XNET_PROXY_HANDSHAKE_READ) << "byte " << i;
            }
        }
        return s;
    }
    // Peeks without consuming, so the unread bytes can be looked at repeatedly. After READY these
    // are the tunnel bytes that arrived behind the proxy's reply.
    std::string rest() const
    {
        std::string s(tuzNetBufSize(&input), '\0');
        tuzNetBufPeek(&input, 0, s.data(), s.size());
        return s;
    }
    // For states in which a reply code must exist; its absence is a test failure and yields 0.
    // Tests that expect no code call tuzNetProxyHandshakeCode themselves.
    uint32_t code() const
    {
        uint32_t c = 0;
        EXPECT_TRUE(tuzNetProxyHandshakeCode(h, &c));
        return c;
    }
};

// Checks a failure in both places where it shows: stored in the handshake and current on the
// calling thread. Call it directly after the failing step, before another call can replace the
// current error.
void expectCaptured(const Machine &m, xerrkind kind, xneterror code, cstr operation, cstr message)
{
    EXPECT_EQ(tuzNetProxyHandshakeState(m.h), XNET_PROXY_HANDSHAKE_ERROR);
    const xerror *e = tuzNetProxyHandshakeError(m.h);
    // This leaves only the helper when the error is missing; the calling test goes on.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorKind(e), kind);
    EXPECT_EQ(tuzErrorCode(e), code);
    EXPECT_STREQ(tuzErrorOperation(e), operation);
    EXPECT_STREQ(tuzErrorMessage(e), message);
    expectNet(kind, code, operation, message); // also current
}

class ProxyTest : public NetTest {};

TEST_F(ProxyTest, CreationChecksRunInOrderAndAutoResolves)
{
    // A null config is refused before any field is looked at, with a message of its own.
    EXPECT_EQ(tuzNetProxyCreate(nullptr), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, "create-proxy", "proxy config or output is null");
    tuzNetProxyConfigInit(nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, "init-proxy-config", "proxy config is null");

    // The sizes sit on the limits: 1025 is one more than the longest host accepted, and 256 is one
    // more than a SOCKS5 length byte can express, while 255 still fits.
    std::string longHost(1025, 'h'), name255(255, 'u'), name256(256, 'u');
    // The explicit length keeps the null and the b; built from the literal alone, the string would
    // end after the a.
    std::string nul("a\0b", 3);
    // A row holds strings and not views, so the bytes live as long as the table. The policy is an
    // int so that a value outside the enumeration can be listed and cast later.
    struct Case {
        xnetproxytype type;
        std::string host;
        uint16_t port;
        std::string user, password;
        int auth;
        xerrkind kind;
        xneterror code;
        cstr message;
    } cases[] = {
        {(xnetproxytype)3, "p", 1, "", "", 0, XERR_VALUE, XNET_ERROR_PROXY_CONFIG, "proxy type is unsupported"},
        // the host is checked before the port
        {XNET_PROXY_SOCKS5, "", 0, "", "", 0, XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, "proxy host is empty"},
        {XNET_PROXY_SOCKS5, longHost, 1, "", "", 0, XERR_RANGE, XNET_ERROR_PROXY_LIMIT,
         "proxy host exceeds the configured network limit"},
        {XNET_PROXY_SOCKS5, nul, 1, "", "", 0, XERR_VALUE, XNET_ERROR_PROXY_CONFIG, "proxy host contains a null byte"},
        {XNET_PROXY_SOCKS5, "p", 0, "", "", 0, XERR_RANGE, XNET_ERROR_PROXY_CONFIG, "proxy port is zero"},
        {XNET_PROXY_SOCKS5, "p", 1, name256, "x", 0, XERR_RANGE, XNET_ERROR_PROXY_LIMIT,
         "SOCKS5 credentials exceed the protocol limit"},
        {XNET_PROXY_SOCKS5, "p", 1, "x", name256, 0, XERR_RANGE, XNET_ERROR_PROXY_LIMIT,
         "SOCKS5 credentials exceed the protocol limit"},
        {XNET_PROXY_HTTP_CONNECT, "p", 1, "a:b", "x", 0, XERR_VALUE, XNET_ERROR_PROXY_CONFIG,
         "HTTP Basic proxy username contains a colon"},
        {XNET_PROXY_SOCKS5, "p", 1, "", "", 4, XERR_VALUE, XNET_ERROR_PROXY_CONFIG,
         "proxy authentication policy is invalid"},
        {XNET_PROXY_SOCKS5, "p", 1, "", "", XNET_PROXY_AUTH_REQUIRED, XERR_VALUE, XNET_ERROR_PROXY_CONFIG,
         "proxy authentication requires credentials"},
        {XNET_PROXY_SOCKS5, "p", 1, "", "", XNET_PROXY_AUTH_OPTIONAL, XERR_VALUE, XNET_ERROR_PROXY_CONFIG,
         "proxy authentication requires credentials"},
        {XNET_PROXY_HTTP_CONNECT, "p", 1, "u", "", XNET_PROXY_AUTH_NONE, XERR_VALUE, XNET_ERROR_PROXY_CONFIG,
         "anonymous proxy policy cannot contain credentials"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message);
        // A fresh config for each row, so no value of an earlier row can cause or hide a refusal.
        xnetproxyconfig c;
        tuzNetProxyConfigInit(&c);
        c.Type = k.type;
        c.Host = sv(k.host);
        c.Port = k.port;
        c.Username = bv(k.user);
        c.Password = bv(k.password);
        c.Auth = (xnetproxyauth)k.auth;
        EXPECT_EQ(tuzNetProxyCreate(&c), nullptr);
        expectNet(k.kind, k.code, "create-proxy", k.message);
    }
    xnetproxyconfig c;
    tuzNetProxyConfigInit(&c);
    // A null pointer with a nonzero size cannot come from a std::string, so it is set by hand. The
    // host check reports it like an empty host.
    c.Host = xstrview{nullptr, 3};
    c.Port = 1;
    EXPECT_EQ(tuzNetProxyCreate(&c), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, "create-proxy", "proxy host is empty");
    // The host has to be valid now, and the port was set above, or the credential check would not
    // be reached.
    c.Host = TUZ_STR_LITERAL("p");
    c.Username = xbytesview{nullptr, 2};
    EXPECT_EQ(tuzNetProxyCreate(&c), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, "create-proxy", "proxy credentials contain an invalid view");

    // AUTO: REQUIRED with credentials, NONE without; the info borrows copies.
    std::string user = name255, password = std::string("p\0w", 3);
    // The longest username SOCKS5 allows and a password with a null inside, both of which must be
    // accepted. They are compared by size below, since a comparison as C strings would stop at the
    // null.
    ProxyPtr with{makeProxy(XNET_PROXY_SOCKS5, user, password)};
    ProxyPtr without{makeProxy(XNET_PROXY_HTTP_CONNECT)};
    xnetproxyinfo info;
    ASSERT_TRUE(tuzNetProxyInfo(with.p, &info));
    EXPECT_EQ(info.Auth, XNET_PROXY_AUTH_REQUIRED);
    EXPECT_EQ(std::string((const char *)info.Username.Data, info.Username.Size), user);
    EXPECT_EQ(std::string((const char *)info.Password.Data, info.Password.Size), password);
    // Reads the host as a C string, so a terminator is required behind the view's bytes.
    EXPECT_STREQ(info.Host.Data, "proxy.test");
    EXPECT_EQ(info.Port, 1080);
    ASSERT_TRUE(tuzNetProxyInfo(without.p, &info));
    EXPECT_EQ(info.Auth, XNET_PROXY_AUTH_NONE);
    EXPECT_EQ(info.Type, XNET_PROXY_HTTP_CONNECT);
    EXPECT_FALSE(tuzNetProxyInfo(nullptr, &info));
    expectNet(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, "get-proxy-info", "proxy or info output is null");

    // References: the ownership view counts them.
    EXPECT_EQ(tuzNetProxyRetain(with.p), with.p);
    // Starts at 0, so the 2 found below must have been written by Count: one reference from
    // creation and one from the retain above.
    size_t count = 0;
    tuzownershipref ref = tuzNetProxyOwnership(with.p);
    ASSERT_NE(tuzNetProxyOwnershipAdapterV1(ref), nullptr);
    EXPECT_TRUE(ref.Ops->Count(ref.Data, &count));
    EXPECT_EQ(count, 2u);
    // Gives back the extra reference. The one from creation is left to the ProxyPtr.
    tuzNetProxyRelease(with.p);
    // Null is treated differently by the two calls: retaining it raises an error, releasing it
    // does nothing.
    EXPECT_EQ(tuzNetProxyRetain(nullptr), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, "retain-proxy", "proxy is null");
    tuzNetProxyRelease(nullptr);
}

// The caller supplies the operation name and the text for an empty host, so the same check can
// report under different operations. The text for an excessive length is fixed.
TEST_F(ProxyTest, HostCheckIsShared)
{
    EXPECT_TRUE(tuzNetProxyHostCheck(TUZ_STR_LITERAL("example.com"), "op", "empty"));
    EXPECT_FALSE(tuzNetProxyHostCheck(xstrview{"", 0}, "op", "custom empty"));
    expectNet(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, "op", "custom empty");
    // Brackets the limit: 1024 bytes pass and one byte more fails.
    std::string big(1024, 'a');
    EXPECT_TRUE(tuzNetProxyHostCheck(sv(big), "op", "empty"));
    big += 'a';
    EXPECT_FALSE(tuzNetProxyHostCheck(sv(big), "op", "empty"));
    expectNet(XERR_RANGE, XNET_ERROR_PROXY_LIMIT, "op", "proxy host exceeds the configured network limit");
}

TEST_F(ProxyTest, Socks5GreetingsFollowThePolicy)
{
    // A greeting is the version 5, the number of methods offered and the methods: 0 for no
    // authentication, 2 for username and password. OPTIONAL offers both, hence {5, 2, 0, 2}, while
    // AUTO offers the one that fits the credentials.
    struct Case {
        std::string user;
        xnetproxyauth auth;
        Bytes greeting;
    } cases[] = {
        {"", XNET_PROXY_AUTH_AUTO, {5, 1, 0}},
        {"u", XNET_PROXY_AUTH_AUTO, {5, 1, 2}},
        {"u", XNET_PROXY_AUTH_OPTIONAL, {5, 2, 0, 2}},
    };
    for (const Case &k : cases) {
        // The password is left out together with the username, because credentials of either kind
        // would make AUTO resolve to REQUIRED.
        ProxyPtr p{makeProxy(XNET_PROXY_SOCKS5, k.user, k.user.empty() ? "" : "pw", k.auth)};
        Machine m(p.p, "10.0.0.1", 80);
        ASSERT_NE(m.h, nullptr);
        EXPECT_EQ(tuzNetProxyHandshakeState(m.h), XNET_PROXY_HANDSHAKE_WRITE);
        EXPECT_EQ(m.take(1), k.greeting); // partial acknowledgements
        // Acknowledging the last byte is enough to move to READ; no step is needed in between.
        EXPECT_EQ(tuzNetProxyHandshakeState(m.h), XNET_PROXY_HANDSHAKE_READ);
    }
}

// Walks through the whole exchange: greeting, method choice, password request, CONNECT, reply. The
// policy offers both methods, so it is the proxy's answer of 2 that brings in the password stage.
TEST_F(ProxyTest, Socks5WithPasswordReachesReadyAndKeepsTunnelBytes)
{
    ProxyPtr p{makeProxy(XNET_PROXY_SOCKS5, "user", "secret", XNET_PROXY_AUTH_OPTIONAL)};
    Machine m(p.p, "10.0.0.1", 80);
    m.take();
    EXPECT_EQ(m.trickle({5, 2}), XNET_PROXY_HANDSHAKE_WRITE);
    // The password request has its own version, 1, followed by each field behind its length: 4 for
    // user and 6 for secret.
    Bytes auth = {1, 4, 'u', 's', 'e', 'r', 6, 's', 'e', 'c', 'r', 'e', 't'};
    EXPECT_EQ(m.take(), auth);
    EXPECT_EQ(m.trickle({1, 0}), XNET_PROXY_HANDSHAKE_WRITE);
    EXPECT_EQ(m.take(), (Bytes{5, 1, 0, 1, 10, 0, 0, 1, 0, 80}));
    // ATYP 3 with a 4-byte name needs 11 bytes; the tunnel bytes stay.
    Bytes reply = {5, 0, 0, 3, 4, 'b', 'n', 'd', 'x', 0x1F, 0x90};
    EXPECT_EQ(m.trickle(reply), XNET_PROXY_HANDSHAKE_READY);
    // A step in READY leaves the chain alone, so bytes arriving later are kept just like those
    // that came with the reply.
    EXPECT_EQ(m.feed(bytesOf("tunnel")), XNET_PROXY_HANDSHAKE_READY);
    EXPECT_EQ(m.rest(), "tunnel");
    EXPECT_EQ(m.code(), 0u);
    xnetproxyendpoint bound;
    ASSERT_TRUE(tuzNetProxyHandshakeBound(m.h, &bound));
    // A bound name is given in Host, and the address has family 0 and carries just the port: 0x1F,
    // 0x90 is 0x1F90, which is 8080.
    EXPECT_EQ(bound.Address.Family, 0);
    EXPECT_EQ(bound.Address.Port, 8080);
    EXPECT_EQ(std::string(bound.Host.Data, bound.Host.Size), "bndx");
}

TEST_F(ProxyTest, Socks5ConnectRequestsByTargetKind)
{
    std::string name255(255, 'n');
    // The prefix is the request up to the port. An IPv4 address is sent as type 1, an IPv6 address
    // as type 4 with 16 bytes, and other text as type 3 behind a length byte, such as 12 for
    // fe80::1%eth0.
    struct Case {
        std::string host;
        Bytes prefix;
    } cases[] = {
        {"10.0.0.1", {5, 1, 0, 1, 10, 0, 0, 1}},
        {"fe80::1%2", {5, 1, 0, 4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, // no scope sent
        {"[::1]", {5, 1, 0, 3, 5, '[', ':', ':', '1', ']'}},                          // brackets: a name
        {"fe80::1%eth0", {5, 1, 0, 3, 12, 'f', 'e', '8', '0', ':', ':', '1', '%', 'e', 't', 'h', '0'}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.host);
        ProxyPtr p{makeProxy(XNET_PROXY_SOCKS5)};
        Machine m(p.p, k.host, 443);
        m.take();
        // The proxy accepts the method without authentication, so the CONNECT request follows at
        // once.
        EXPECT_EQ(m.feed({5, 0}), XNET_PROXY_HANDSHAKE_WRITE);
        Bytes want = k.prefix;
        // Port 443 is 0x01BB, sent high byte first.
        want.push_back(1);
        want.push_back(0xBB);
        EXPECT_EQ(m.take(), want);
    }
    ProxyPtr p{makeProxy(XNET_PROXY_SOCKS5)};
    Machine m(p.p, name255, 80);
    m.take();
    m.feed({5, 0});
    Bytes out = m.take();
    // Four header bytes, the length byte, 255 bytes of name and two of port make 262. The longest
    // name still fits, with 0xFF as its length.
    ASSERT_EQ(out.size(), 4u + 1 + 255 + 2);
    EXPECT_EQ(out[3], 3);
    EXPECT_EQ(out[4], 0xFF);

    // 256 bytes: refused for SOCKS5, accepted for HTTP CONNECT.
    std::string name256(256, 'n');
    // The length is checked at creation, before a greeting could be sent, so the test needs no
    // exchange to see the refusal.
    Machine refused(p.p, name256, 80);
    EXPECT_EQ(refused.h, nullptr);
    expectNet(XERR_RANGE, XNET_ERROR_PROXY_LIMIT, "create-proxy-handshake",
              "SOCKS5 target host exceeds the protocol limit");
    ProxyPtr http{makeProxy(XNET_PROXY_HTTP_CONNECT)};
    Machine accepted(http.p, name256, 80);
    EXPECT_NE(accepted.h, nullptr);
}

TEST_F(ProxyTest, Socks5RepliesAreCheckedStageByStage)
{
    // Each row drives a new handshake to the stage it names. In {{5, 2}, {1, 1}} the first reply
    // selects the password method and the second refuses the password. Failure replies such as {5,
    // 1, 0, 1} end after the header: the code alone decides, without waiting for the bound
    // address.
    struct Case {
        xnetproxyauth auth;
        std::vector<Bytes> replies; // the last one fails
        xerrkind kind;
        xneterror code;
        cstr operation;
        cstr message;
    } cases[] = {
        {XNET_PROXY_AUTH_NONE, {{4, 0}}, XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, "negotiate-socks5",
         "SOCKS5 method reply has an invalid version"},
        {XNET_PROXY_AUTH_NONE, {{5, 0xFF}}, XERR_PERMISSION, XNET_ERROR_PROXY_AUTH, "authenticate-socks5",
         "SOCKS5 proxy rejected all authentication methods"},
        {XNET_PROXY_AUTH_NONE, {{5, 2}}, XERR_PERMISSION, XNET_ERROR_PROXY_AUTH, "authenticate-socks5",
         "SOCKS5 proxy selected a disallowed authentication method"},
        {XNET_PROXY_AUTH_REQUIRED, {{5, 0}}, XERR_PERMISSION, XNET_ERROR_PROXY_AUTH, "authenticate-socks5",
         "SOCKS5 proxy selected a disallowed authentication method"},
        {XNET_PROXY_AUTH_REQUIRED, {{5, 2}, {5, 0}}, XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, "authenticate-socks5",
         "SOCKS5 password reply has an invalid version"},
        {XNET_PROXY_AUTH_REQUIRED, {{5, 2}, {1, 1}}, XERR_PERMISSION, XNET_ERROR_PROXY_AUTH, "authenticate-socks5",
         "SOCKS5 username or password was rejected"},
        {XNET_PROXY_AUTH_NONE, {{5, 0}, {5, 0, 1, 1}}, XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, "connect-socks5",
         "SOCKS5 CONNECT reply header is invalid"},
        {XNET_PROXY_AUTH_NONE, {{5, 0}, {4, 0, 0, 1}}, XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, "connect-socks5",
         "SOCKS5 CONNECT reply header is invalid"},
        {XNET_PROXY_AUTH_NONE, {{5, 0}, {5, 0, 0, 2}}, XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, "connect-socks5",
         "SOCKS5 CONNECT reply address type is invalid"},
        {XNET_PROXY_AUTH_NONE, {{5, 0}, {5, 0, 0, 3, 0}}, XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, "connect-socks5",
         "SOCKS5 bound host is empty"},
        {XNET_PROXY_AUTH_NONE, {{5, 0}, {5, 1, 0, 1}}, XERR_IO, XNET_ERROR_PROXY_CONNECT, "connect-socks5",
         "SOCKS5 proxy reported a general failure"},
        {XNET_PROXY_AUTH_NONE, {{5, 0}, {5, 5, 0, 1}}, XERR_IO, XNET_ERROR_PROXY_CONNECT, "connect-socks5",
         "SOCKS5 target refused the connection"},
        {XNET_PROXY_AUTH_NONE, {{5, 0}, {5, 8, 0, 1}}, XERR_IO, XNET_ERROR_PROXY_CONNECT, "connect-socks5",
         "SOCKS5 proxy does not support the target address type"},
        {XNET_PROXY_AUTH_NONE, {{5, 0}, {5, 9, 0, 1}}, XERR_IO, XNET_ERROR_PROXY_CONNECT, "connect-socks5",
         "SOCKS5 proxy returned an unknown failure code"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message);
        // The credentials must match the policy, because creation refuses REQUIRED without them
        // and NONE with them.
        bool creds = k.auth != XNET_PROXY_AUTH_NONE;
        ProxyPtr p{makeProxy(XNET_PROXY_SOCKS5, creds ? "u" : "", creds ? "p" : "", k.auth)};
        Machine m(p.p, "example.com", 80);
        for (size_t i = 0; i < k.replies.size(); i++) {
            // The pending greeting or request has to go out first, since a handshake in WRITE does
            // not go on to read the reply.
            m.take();
            xnetproxyhandshakestate s = m.feed(k.replies[i]);
            // Each reply before the last is accepted and produces the next request; the last one
            // fails.
            EXPECT_EQ(s, i + 1 < k.replies.size() ? XNET_PROXY_HANDSHAKE_WRITE : XNET_PROXY_HANDSHAKE_ERROR);
        }
        expectCaptured(m, k.kind, k.code, k.operation, k.message);
        // Final: later steps neither change the state nor raise again.
        EXPECT_EQ(m.feed({5, 0, 0, 1}), XNET_PROXY_HANDSHAKE_ERROR);
        // The failure was raised once, by the step that met it. A step on a failed handshake
        // returns the state without making the stored error current again.
        EXPECT_EQ(tuzGetError(), nullptr);
        EXPECT_STREQ(tuzErrorMessage(tuzNetProxyHandshakeError(m.h)), k.message);
    }
    // A CONNECT reply longer than the receive limit.
    ProxyPtr p{makeProxy(XNET_PROXY_SOCKS5)};
    // A reply with an IPv6 address takes 4 + 16 + 2 = 22 bytes, more than the 16 allowed here. The
    // address type already shows this, so four bytes are enough to fail and the rest is not waited
    // for.
    Machine m(p.p, "example.com", 80, 16);
    m.take();
    m.feed({5, 0});
    m.take();
    EXPECT_EQ(m.feed({5, 0, 0, 4}), XNET_PROXY_HANDSHAKE_ERROR);
    expectCaptured(m, XERR_RANGE, XNET_ERROR_PROXY_LIMIT, "connect-socks5",
                   "SOCKS5 CONNECT reply exceeds the receive limit");
}

// Returns the request head, or an empty string when creation is refused. A sent head cannot be
// empty, so the two cannot be confused. After a refusal the error is still current when this
// returns, and the caller checks it.
std::string headOf(xnetproxy *proxy, const std::string &host, uint16_t port)
{
    Machine m(proxy, host, port);
    if (!m.h)
        return "";
    Bytes out = m.take();
    return std::string(out.begin(), out.end());
}

TEST_F(ProxyTest, HttpConnectAuthorityRules)
{
    ProxyPtr p{makeProxy(XNET_PROXY_HTTP_CONNECT)};
    // An IPv6 address gets brackets, and the percent sign before a numeric scope is written as
    // %25, so fe80::1%2 becomes [fe80::1%252]. Non-ASCII name bytes pass unchanged. Separators,
    // blanks, control characters, a port inside the host and a scope given as a name are refused.
    struct Case {
        std::string host;
        uint16_t port;
        std::string authority; // empty: refused
    } cases[] = {
        {"h", 443, "h:443"},
        {"10.1.2.3", 80, "10.1.2.3:80"},
        {"fe80::1%2", 443, "[fe80::1%252]:443"},
        {"fe80::1%5", 8080, "[fe80::1%255]:8080"},
        {"[2001:db8::1]", 1, "[2001:db8::1]:1"},
        {"caf\xc3\xa9.example", 8443, "caf\xc3\xa9.example:8443"},
        {"fe80::1%eth0", 80, ""},
        {"[]", 80, ""},
        {"[example.com]", 80, ""},
        {"a b", 80, ""},
        {"user@host", 80, ""},
        {"host/path", 80, ""},
        {"a?b", 80, ""},
        {"a#b", 80, ""},
        {"a\x7f", 80, ""},
        {"a\tb", 80, ""},
        {"host:80", 80, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.host);
        std::string head = headOf(p.p, k.host, k.port);
        if (k.authority.empty()) {
            EXPECT_EQ(head, "");
            expectNet(XERR_VALUE, XNET_ERROR_PROXY_CONFIG, "start-http-connect",
                      "HTTP CONNECT target host is not a valid authority");
        } else {
            // The authority appears twice, in the request line and in the Host field, and without
            // credentials no other field is sent.
            EXPECT_EQ(head, "CONNECT " + k.authority + " HTTP/1.1\r\nHost: " + k.authority + "\r\n\r\n");
        }
    }
}

TEST_F(ProxyTest, HttpConnectSendsBasicCredentials)
{
    // The password may contain a colon and any byte value: the first colon ends the username,
    // which is why just the username is barred from having one.
    std::string user = "aladdin", password = "open:sesame\xff";
    ProxyPtr p{makeProxy(XNET_PROXY_HTTP_CONNECT, user, password)};
    std::string token = user + ":" + password;
    // The token has 7 + 1 + 12 = 20 bytes, which encode to 28 characters, so the buffer is large
    // enough.
    char encoded[64];
    size_t n = 0;
    ASSERT_TRUE(tuzBase64Encode(token.data(), token.size(), encoded, sizeof encoded, &n, nullptr));
    EXPECT_EQ(headOf(p.p, "t.example", 443), "CONNECT t.example:443 HTTP/1.1\r\nHost: t.example:443\r\n"
                                             "Proxy-Authorization: Basic " +
                                                 std::string(encoded, n) + "\r\n\r\n");
    // A password alone counts as credentials. The token is then ":pw", and its encoding OnB3 is
    // written out here, which checks the header without the help of the library's encoder.
    ProxyPtr only{makeProxy(XNET_PROXY_HTTP_CONNECT, "", "pw")};
    EXPECT_NE(headOf(only.p, "t", 1).find("Proxy-Authorization: Basic OnB3\r\n"), std::string::npos);
}

TEST_F(ProxyTest, HttpConnectResponses)
{
    ProxyPtr p{makeProxy(XNET_PROXY_HTTP_CONNECT)};
    std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    {
        // Two interim heads, then 200 with tunnel bytes; byte by byte.
        Machine m(p.p, "t", 443);
        // The request has to be taken before a reply is read; each block below starts this way.
        m.take();
        std::string reply = interim + interim + "HTTP/1.1 200 Connection established\r\nX: y\r\n\r\n";
        // trickle also checks the end of each interim head: the state must stay READ there, since
        // just the final head settles the request.
        EXPECT_EQ(m.trickle(bytesOf(reply)), XNET_PROXY_HANDSHAKE_READY);
        EXPECT_EQ(m.code(), 200u);
        m.feed(bytesOf("SSH-2.0"));
        EXPECT_EQ(m.rest(), "SSH-2.0");
        xnetproxyendpoint bound;
        // READY alone does not imply a bound endpoint. HTTP CONNECT has none to report, which is a
        // different error from asking too early.
        EXPECT_FALSE(tuzNetProxyHandshakeBound(m.h, &bound));
        expectNet(XERR_NOT_FOUND, XNET_ERROR_PROXY_PROTOCOL, "get-proxy-bound",
                  "proxy protocol did not report a bound endpoint");
    }
    {
        // Glued in one input: 8 interim heads and the final one with data.
        Machine m(p.p, "t", 443);
        m.take();
        std::string reply;
        for (int i = 0; i < 8; i++)
            reply += interim;
        // One step has to pass over all eight interim heads and stop exactly behind the final one.
        // It also shows that HTTP/1.0 and a success status other than 200 are accepted.
        EXPECT_EQ(m.feed(bytesOf(reply + "HTTP/1.0 204 OK\r\n\r\nabc")), XNET_PROXY_HANDSHAKE_READY);
        EXPECT_EQ(m.rest(), "abc");
    }
    // One interim head more than the eight accepted above, with no final head behind it: the ninth
    // itself is the failure.
    std::string nine;
    for (int i = 0; i < 9; i++)
        nine += interim;
    // A status of 0 means that no code may be reported, as for malformed replies. In the row with
    // the long reason, each of the two bytes of the accented letter becomes a question mark, and
    // the status line is cut at 160 characters: 19 before the run of x and 141 of them.
    struct Case {
        std::string reply;
        xerrkind kind;
        xneterror code;
        std::string message;
        uint32_t status;
    } cases[] = {
        {nine, XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, "HTTP CONNECT sent too many interim responses", 100},
        {"HTTP/1.1 101 Switching\r\n\r\n", XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL,
         "HTTP CONNECT cannot switch protocols with status 101", 101},
        {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic\r\n\r\n", XERR_PERMISSION, XNET_ERROR_PROXY_AUTH,
         "HTTP CONNECT proxy authentication failed: HTTP/1.1 407 Auth", 407},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", XERR_IO, XNET_ERROR_PROXY_CONNECT,
         "HTTP CONNECT proxy rejected the tunnel: HTTP/1.1 403 Forbidden", 403},
        {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nbad", XERR_IO, XNET_ERROR_PROXY_CONNECT,
         "HTTP CONNECT proxy rejected the tunnel: HTTP/1.1 502 Bad Gateway", 502},
        // The reason phrase is the proxy's: shown printable and cut short.
        {"HTTP/1.1 403 caf\xc3\xa9 " + std::string(200, 'x') + "\r\n\r\n", XERR_IO, XNET_ERROR_PROXY_CONNECT,
         "HTTP CONNECT proxy rejected the tunnel: HTTP/1.1 403 caf?? " + std::string(160 - 19, 'x'), 403},
        {"HTTP/9.9 200 OK\r\n\r\n", XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, "HTTP CONNECT response is malformed", 0},
        {"garbage\r\n\r\n", XERR_PROTOCOL, XNET_ERROR_PROXY_PROTOCOL, "HTTP CONNECT response is malformed", 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message);
        Machine m(p.p, "t", 443);
        m.take();
        EXPECT_EQ(m.feed(bytesOf(k.reply)), XNET_PROXY_HANDSHAKE_ERROR);
        expectCaptured(m, k.kind, k.code, "read-http-connect", k.message.c_str());
        // A refusal keeps the status line as the error's data.
        size_t line = k.message.find(": HTTP/");
        cstr data = tuzErrorData(tuzNetProxyHandshakeError(m.h));
        EXPECT_EQ(std::string(data ? data : ""), line == std::string::npos ? "" : k.message.substr(line + 2));
        // Zeroed first, so for a malformed reply the comparison below also shows that a failed
        // query leaves no stray number.
        uint32_t status = 0;
        EXPECT_EQ(tuzNetProxyHandshakeCode(m.h, &status), k.status != 0);
        EXPECT_EQ(status, k.status);
    }
    {
        // Without an end: READ up to the limit, then the limit error.
        Machine m(p.p, "t", 443, 64);
        m.take();
        // The status line takes 17 bytes and the filler 47, which is exactly the limit of 64, so
        // this still waits. The next byte is the 65th.
        EXPECT_EQ(m.feed(bytesOf("HTTP/1.1 200 OK\r\n" + std::string(64 - 17, 'x'))), XNET_PROXY_HANDSHAKE_READ);
        EXPECT_EQ(m.feed(bytesOf("x")), XNET_PROXY_HANDSHAKE_ERROR);
        expectCaptured(m, XERR_RANGE, XNET_ERROR_PROXY_LIMIT, "read-http-connect",
                       "HTTP CONNECT response Header exceeds the receive limit");
    }
    {
        // A complete head that ends beyond the limit.
        Machine m(p.p, "t", 443, 20);
        m.take();
        // The head has 17 + 6 + 2 = 25 bytes against a limit of 20. Finding its end does not
        // excuse the length.
        EXPECT_EQ(m.feed(bytesOf("HTTP/1.1 200 OK\r\nA: b\r\n\r\n")), XNET_PROXY_HANDSHAKE_ERROR);
        expectCaptured(m, XERR_RANGE, XNET_ERROR_PROXY_LIMIT, "read-http-connect",
                       "HTTP CONNECT response Header exceeds the receive limit");
    }
}

TEST_F(ProxyTest, HandshakeMisuse)
{
    ProxyPtr p{makeProxy(XNET_PROXY_SOCKS5)};
    xnetproxyhandshakeconfig c;
    tuzNetProxyHandshakeConfigInit(&c);
    // The library's default, which Machine uses as its own default as well.
    EXPECT_EQ(c.ReceiveLimit, 65536u);
    // Neither a proxy nor a target has been set yet.
    EXPECT_EQ(tuzNetProxyHandshakeCreate(&c), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, "create-proxy-handshake", "proxy handshake config is incomplete");
    tuzNetProxyHandshakeConfigInit(nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, "init-proxy-handshake-config", "proxy handshake config is null");
    // Each row has one fault and is otherwise valid, so the message shows which check refused it.
    struct Case {
        std::string host;
        uint16_t port;
        size_t limit;
        xerrkind kind;
        xneterror code;
        cstr message;
    } cases[] = {
        {"", 80, 64, XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, "proxy target host is empty"},
        {"t", 0, 64, XERR_RANGE, XNET_ERROR_PROXY_CONFIG, "proxy target port is zero"},
        {"t", 80, 3, XERR_RANGE, XNET_ERROR_PROXY_LIMIT, "proxy receive limit is too small"},
    };
    for (const Case &k : cases) {
        Machine m(p.p, k.host, k.port, k.limit);
        EXPECT_EQ(m.h, nullptr);
        expectNet(k.kind, k.code, "create-proxy-handshake", k.message);
    }

    Machine m(p.p, "t", 80);
    xnetproxyendpoint bound;
    EXPECT_FALSE(tuzNetProxyHandshakeBound(m.h, &bound));
    expectNet(XERR_STATE, XNET_ERROR_PROXY_PROTOCOL, "get-proxy-bound", "proxy handshake is not ready");
    // The greeting without credentials has three bytes, so four cannot be acknowledged. A result
    // of 0 means nothing was accepted.
    EXPECT_EQ(tuzNetProxyHandshakeSent(m.h, 4), 0u); // more than pending
    expectNet(XERR_STATE, XNET_ERROR_PROXY_PROTOCOL, "send-proxy-handshake", "proxy output acknowledgement is invalid");
    // While output is pending a step reports WRITE and waits for the caller to send; it is neither
    // an error nor progress.
    EXPECT_EQ(tuzNetProxyHandshakeStep(m.h, &m.input), XNET_PROXY_HANDSHAKE_WRITE); // output pending
    m.take();
    // All output has gone and the state is READ, so even one byte is too many.
    EXPECT_EQ(tuzNetProxyHandshakeSent(m.h, 1), 0u); // outside WRITE
    tuzClearError();
    xnetspan span;
    // The span is not initialised here, so the size of 0 checked next must have been written by
    // the refused call.
    EXPECT_FALSE(tuzNetProxyHandshakeOutput(m.h, &span));
    EXPECT_EQ(span.Size, 0u);
    EXPECT_FALSE(tuzNetProxyHandshakeOutput(m.h, nullptr));
    tuzClearError();
    EXPECT_EQ(tuzNetProxyHandshakeStep(m.h, nullptr), XNET_PROXY_HANDSHAKE_ERROR);
    tuzClearError();
    uint32_t code;
    // No reply has been read yet, so there is no code to give.
    EXPECT_FALSE(tuzNetProxyHandshakeCode(m.h, &code));
    EXPECT_EQ(tuzNetProxyHandshakeState(nullptr), XNET_PROXY_HANDSHAKE_ERROR);
    tuzNetProxyHandshakeDestroy(nullptr);

    // The handshake holds its proxy and its output chain.
    Machine fresh(p.p, "t", 80);
    // The visitor below counts through this pointer and returns true so that the trace goes on.
    // The check asks for at least one visit, so more references may be added without breaking it.
    int visits = 0;
    EXPECT_TRUE(tuzNetProxyHandshakeOwnershipTrace(
        fresh.h, [](tuzownershipref, ptr n) { return ++*static_cast<int *>(n) > 0; }, &visits));
    EXPECT_GE(visits, 1);
}

} // namespace
