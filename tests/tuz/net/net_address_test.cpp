// Addresses: strict numeric and endpoint parsing with their error rows, the
// RFC 5952 text and its measuring-buffer rules, ordering and classification,
// native socket addresses, and the shared de-duplicated address lists with
// their ownership descriptors.
#include <tuz/memory.h>
#include <tuz/net.h>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "net/net_internal.h"
#include "tuz/net/net_test_util.h"

namespace {

using AddressTest = NetTest;

struct ParseCase {
    cstr text;
    int family;    // 0: fails
    cstr canonical; // or the expected failure code name
    xneterror code;
};

TEST_F(AddressTest, ParsesStrictNumericText)
{
    const ParseCase cases[] = {
        {"1.2.3.4", 4, "1.2.3.4", XNET_ERROR_NONE},
        {"0.0.0.0", 4, "0.0.0.0", XNET_ERROR_NONE},
        {"255.255.255.255", 4, "255.255.255.255", XNET_ERROR_NONE},
        {"01.2.3.4", 0, nullptr, XNET_ERROR_FORMAT},
        {"192.168.001.1", 0, nullptr, XNET_ERROR_FORMAT},
        {"1.2.3", 0, nullptr, XNET_ERROR_FORMAT},
        {"1.2.3.4.5", 0, nullptr, XNET_ERROR_FORMAT},
        {"256.1.1.1", 0, nullptr, XNET_ERROR_FORMAT},
        {"1.2.3.4 ", 0, nullptr, XNET_ERROR_FORMAT},
        {"1.2.3.4%1", 0, nullptr, XNET_ERROR_FORMAT},
        {"1..3.4", 0, nullptr, XNET_ERROR_FORMAT},
        {"::", 6, "::", XNET_ERROR_NONE},
        {"::1", 6, "::1", XNET_ERROR_NONE},
        {"1::", 6, "1::", XNET_ERROR_NONE},
        {"::ffff:1.2.3.4", 6, "::ffff:1.2.3.4", XNET_ERROR_NONE},
        {"::1.2.3.4", 6, "::102:304", XNET_ERROR_NONE},
        {"1:2:3:4:5:6:1.2.3.4", 6, "1:2:3:4:5:6:102:304", XNET_ERROR_NONE},
        {"FE80::ABCD", 6, "fe80::abcd", XNET_ERROR_NONE},
        {"fe80::1%12", 6, "fe80::1%12", XNET_ERROR_NONE},
        {"1:2:3:4:5:6:7:8", 6, "1:2:3:4:5:6:7:8", XNET_ERROR_NONE},
        {"1::2:3:4:5:6:7", 6, "1:0:2:3:4:5:6:7", XNET_ERROR_NONE},
        {"2001:db8:0:0:1:0:0:1", 6, "2001:db8::1:0:0:1", XNET_ERROR_NONE},
        {"2001:db8:0:1:1:1:1:1", 6, "2001:db8:0:1:1:1:1:1", XNET_ERROR_NONE},
        {"0:0:1:0:0:0:1:0", 6, "0:0:1::1:0", XNET_ERROR_NONE},
        {"1:2:3:4:5:6:7:8:9", 0, nullptr, XNET_ERROR_FORMAT},
        {"12345::1", 0, nullptr, XNET_ERROR_FORMAT},
        {"1::2::3", 0, nullptr, XNET_ERROR_FORMAT},
        {":1::", 0, nullptr, XNET_ERROR_FORMAT},
        {"1::2:", 0, nullptr, XNET_ERROR_FORMAT},
        {":::", 0, nullptr, XNET_ERROR_FORMAT},
        {"1:2:3:4:5:6:7::8", 0, nullptr, XNET_ERROR_FORMAT},
        {"::1:2:3:4:5:6:7:8", 0, nullptr, XNET_ERROR_FORMAT},
        {"1:2:3:4:5:6:7:1.2.3.4", 0, nullptr, XNET_ERROR_FORMAT},
        {"::01.2.3.4", 0, nullptr, XNET_ERROR_FORMAT},
        {"1.2.3.4::", 0, nullptr, XNET_ERROR_FORMAT},
        {"g::1", 0, nullptr, XNET_ERROR_FORMAT},
        {"fe80::1%", 0, nullptr, XNET_ERROR_SCOPE},
        {"%1", 0, nullptr, XNET_ERROR_SCOPE},
        {"fe80::1%1%2", 0, nullptr, XNET_ERROR_SCOPE},
        {"fe80::1%4294967296x", 0, nullptr, XNET_ERROR_SCOPE},
        {"fe80::1%nosuchif0", 0, nullptr, XNET_ERROR_SCOPE},
        {"fe80::1%lo:1", 0, nullptr, XNET_ERROR_SCOPE},
        {"zz%1", 0, nullptr, XNET_ERROR_FORMAT},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        xnetaddr a;
        memset(&a, 0xAB, sizeof a);
        xnetaddr before = a;
        bool ok = tuzNetAddrParse(&a, c.text, 443);
        ASSERT_EQ(ok, c.family != 0);
        if (ok) {
            EXPECT_EQ(a.Family, c.family);
            EXPECT_EQ(a.Port, 443);
            EXPECT_EQ(textOf(a), c.canonical);
            if (c.family == 4) {
                EXPECT_EQ(a.Scope, 0u);
                for (int i = 4; i < 16; i++)
                    EXPECT_EQ(a.Address[i], 0);
            }
        } else {
            EXPECT_EQ(memcmp(&a, &before, sizeof a), 0) << "output written on failure";
            expectNet(XERR_VALUE, c.code, "parse-address",
                      c.code == XNET_ERROR_SCOPE ? "invalid IPv6 scope identifier"
                                                 : "invalid numeric IP address");
        }
    }
    xnetaddr a;
    EXPECT_FALSE(tuzNetAddrParse(&a, "", 0));
    expectArgument();
    EXPECT_FALSE(tuzNetAddrParse(&a, nullptr, 0));
    expectArgument();
}

TEST_F(AddressTest, ScopeNamesResolveThroughTheInterfaceLookup)
{
    xnetaddr a = addr("fe80::1%lo");
    EXPECT_EQ(a.Scope, if_nametoindex("lo"));
    EXPECT_EQ(textOf(a), "fe80::1%" + std::to_string(a.Scope));
    // Only when names are allowed and the interface exists.
    EXPECT_EQ(tuzNetIpParse(&a, TUZ_STR_LITERAL("fe80::1%lo"), 0, false), 2);
    EXPECT_EQ(tuzNetIpParse(&a, TUZ_STR_LITERAL("fe80::1%4294967295"), 0, false), 1);
    EXPECT_EQ(a.Scope, 4294967295u);
    EXPECT_EQ(tuzNetIpParse(&a, TUZ_STR_LITERAL(""), 0, true), 0);
}

TEST_F(AddressTest, CoreParserPiecesAreBounded)
{
    EXPECT_EQ(tuzNetDecimalParse(TUZ_STR_LITERAL("65535"), 65535), 65535);
    EXPECT_EQ(tuzNetDecimalParse(TUZ_STR_LITERAL("65536"), 65535), -1);
    EXPECT_EQ(tuzNetDecimalParse(TUZ_STR_LITERAL("0000080"), 65535), 80);
    EXPECT_EQ(tuzNetDecimalParse(TUZ_STR_LITERAL("18446744073709551616"), 4294967295u), -1);
    EXPECT_EQ(tuzNetDecimalParse(TUZ_STR_LITERAL(""), 10), -1);
    EXPECT_EQ(tuzNetDecimalParse(TUZ_STR_LITERAL("+1"), 10), -1);
    uint8_t b[4];
    EXPECT_TRUE(tuzNetIpv4Parse(TUZ_STR_LITERAL("10.0.255.7"), b));
    EXPECT_EQ(b[0], 10);
    EXPECT_EQ(b[3], 7);
    EXPECT_FALSE(tuzNetIpv4Parse(TUZ_STR_LITERAL("1.2.3.04"), b));
    EXPECT_FALSE(tuzNetIpv4Parse(TUZ_STR_LITERAL("1.2.3.4."), b));
    EXPECT_FALSE(tuzNetIpv4Parse(TUZ_STR_LITERAL("1.2.3.1000"), b));
}

struct EndpointCase {
    cstr text;
    cstr endpoint;  // canonical endpoint text, or NULL for a failure
    xneterror code;
    cstr message;
};

TEST_F(AddressTest, ParsesEndpoints)
{
    const EndpointCase cases[] = {
        {"[::1]:8080", "[::1]:8080", XNET_ERROR_NONE, nullptr},
        {"[::1]", "[::1]:7", XNET_ERROR_NONE, nullptr},
        {"127.0.0.1:80", "127.0.0.1:80", XNET_ERROR_NONE, nullptr},
        {"1.2.3.4:00080", "1.2.3.4:80", XNET_ERROR_NONE, nullptr},
        {"1.2.3.4", "1.2.3.4:7", XNET_ERROR_NONE, nullptr},
        {"::1", "[::1]:7", XNET_ERROR_NONE, nullptr},
        {"::1:80", "[::1:80]:7", XNET_ERROR_NONE, nullptr},
        {"[fe80::1%3]:0", "[fe80::1%3]:0", XNET_ERROR_NONE, nullptr},
        {"[::ffff:1.2.3.4]:65535", "[::ffff:1.2.3.4]:65535", XNET_ERROR_NONE, nullptr},
        {"[::1]x", nullptr, XNET_ERROR_FORMAT, "network endpoint address is invalid"},
        {"[::1]]", nullptr, XNET_ERROR_FORMAT, "network endpoint address is invalid"},
        {"[::1", nullptr, XNET_ERROR_FORMAT, "IPv6 endpoint is missing a closing bracket"},
        {"[1.2.3.4]:80", nullptr, XNET_ERROR_FORMAT, "bracketed endpoint is not IPv6"},
        {"[]:80", nullptr, XNET_ERROR_FORMAT, "network endpoint address is invalid"},
        {"[zz]:80", nullptr, XNET_ERROR_FORMAT, "invalid numeric IP address"},
        {"[fe80::1%]:80", nullptr, XNET_ERROR_SCOPE, "invalid IPv6 scope identifier"},
        {"[::1]:65536", nullptr, XNET_ERROR_PORT, "invalid network endpoint port"},
        {"[::1]:", nullptr, XNET_ERROR_PORT, "invalid network endpoint port"},
        {"[::1]:-1", nullptr, XNET_ERROR_PORT, "invalid network endpoint port"},
        {"1.2.3.4:", nullptr, XNET_ERROR_PORT, "invalid network endpoint port"},
        {"1.2.3.4:99999", nullptr, XNET_ERROR_PORT, "invalid network endpoint port"},
        {"host:80", nullptr, XNET_ERROR_FORMAT, "unbracketed endpoint with a port must use IPv4"},
        {"1.2.3:80", nullptr, XNET_ERROR_FORMAT, "unbracketed endpoint with a port must use IPv4"},
        {"1.2.3.4%1", nullptr, XNET_ERROR_FORMAT, "invalid numeric IP address"},
        {"fe80::1%", nullptr, XNET_ERROR_SCOPE, "invalid IPv6 scope identifier"},
    };
    for (const EndpointCase &c : cases) {
        SCOPED_TRACE(c.text);
        xnetaddr a;
        memset(&a, 0xCD, sizeof a);
        xnetaddr before = a;
        bool ok = tuzNetAddrParseEndpoint(&a, c.text, 7);
        ASSERT_EQ(ok, c.endpoint != nullptr);
        if (ok) {
            EXPECT_EQ(textOf(a, true), c.endpoint);
        } else {
            EXPECT_EQ(memcmp(&a, &before, sizeof a), 0) << "output written on failure";
            expectNet(XERR_VALUE, c.code, "parse-endpoint", c.message);
        }
    }
    xnetaddr a;
    EXPECT_FALSE(tuzNetAddrParseEndpoint(&a, "", 1));
    expectArgument();
}

TEST_F(AddressTest, TextBuffersMeasureTruncateAndReport)
{
    xnetaddr a = addr("2001:db8::1", 443);
    const std::string full = "[2001:db8::1]:443";
    EXPECT_EQ(tuzNetAddrEndpointText(&a, nullptr, 0), full.size());
    EXPECT_EQ(tuzGetError(), nullptr);
    char buffer[32];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(tuzNetAddrEndpointText(&a, buffer, full.size()), full.size());
    EXPECT_EQ(std::string(buffer), full.substr(0, full.size() - 1));
    expectNet(XERR_RANGE, XNET_ERROR_BUFFER, "format-endpoint", "address text buffer is too small");
    EXPECT_EQ(tuzNetAddrText(&a, buffer, 1), 11u);
    EXPECT_STREQ(buffer, "");
    expectNet(XERR_RANGE, XNET_ERROR_BUFFER, "format-address");
    EXPECT_EQ(tuzNetAddrText(&a, buffer, 12), 11u);
    EXPECT_STREQ(buffer, "2001:db8::1");
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzNetAddrText(&a, nullptr, 5), TUZ_NPOS);
    expectArgument();

    xnetaddr none = {};
    EXPECT_EQ(tuzNetAddrText(&none, buffer, sizeof buffer), TUZ_NPOS);
    expectNet(XERR_VALUE, XNET_ERROR_FAMILY, "format-address", "unsupported network address family");
    EXPECT_EQ(tuzNetAddrString(&none), nullptr);
    expectNet(XERR_VALUE, XNET_ERROR_FAMILY, "format-address");

    // The longest forms fit XNET_ADDRESS_TEXT_MAX with their NUL.
    xnetaddr longest = addr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295", 65535);
    str s = tuzNetAddrEndpointString(&longest);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535");
    EXPECT_LT(strlen(s), (size_t)XNET_ADDRESS_TEXT_MAX);
    tuzFree(s);
    xnetaddr mapped = addr("::ffff:10.0.0.1%9", 1);
    s = tuzNetAddrString(&mapped);
    EXPECT_STREQ(s, "::ffff:10.0.0.1%9");
    tuzFree(s);
}

TEST_F(AddressTest, OrderIsTotalAndScopeMatters)
{
    std::vector<xnetaddr> sorted = {
        addr("0.0.0.0", 0),      addr("1.2.3.4", 1),   addr("1.2.3.4", 2),     addr("255.0.0.0", 0),
        addr("::", 0),           addr("fe80::1", 80),  addr("fe80::1%1", 0),   addr("fe80::1%2", 0),
        addr("ff02::1", 0),
    };
    for (size_t i = 0; i < sorted.size(); i++) {
        for (size_t j = 0; j < sorted.size(); j++) {
            int want = i < j ? -1 : i > j ? 1 : 0;
            EXPECT_EQ(tuzNetAddrCompare(&sorted[i], &sorted[j]), want) << i << " " << j;
            EXPECT_EQ(tuzNetAddrEqual(&sorted[i], &sorted[j]), i == j);
        }
    }
    EXPECT_TRUE(tuzNetAddrSameIP(&sorted[1], &sorted[2]));
    EXPECT_FALSE(tuzNetAddrSameIP(&sorted[6], &sorted[7]));
    xnetaddr unspec = {};
    EXPECT_FALSE(tuzNetAddrSameIP(&unspec, &unspec));
    EXPECT_FALSE(tuzNetAddrEqual(nullptr, &unspec));
    EXPECT_EQ(tuzNetAddrCompare(nullptr, &unspec), 0);
    expectArgument();
    // IPv4 equality ignores whatever a caller left past the fourth byte.
    xnetaddr dirty = sorted[1];
    dirty.Address[9] = 7;
    dirty.Scope = 5;
    EXPECT_TRUE(tuzNetAddrEqual(&dirty, &sorted[1]));
}

TEST_F(AddressTest, ClassifiesByTheTable)
{
    struct Case {
        cstr text;
        bool unspecified, loopback, multicast, linkLocal, isPrivate, mapped;
    };
    const Case cases[] = {
        {"0.0.0.0", 1, 0, 0, 0, 0, 0},        {"127.255.0.1", 0, 1, 0, 0, 0, 0},
        {"224.0.0.1", 0, 0, 1, 0, 0, 0},      {"239.255.255.255", 0, 0, 1, 0, 0, 0},
        {"240.0.0.1", 0, 0, 0, 0, 0, 0},      {"169.254.3.4", 0, 0, 0, 1, 0, 0},
        {"169.253.3.4", 0, 0, 0, 0, 0, 0},    {"10.1.2.3", 0, 0, 0, 0, 1, 0},
        {"172.16.0.1", 0, 0, 0, 0, 1, 0},     {"172.31.255.1", 0, 0, 0, 0, 1, 0},
        {"172.32.0.1", 0, 0, 0, 0, 0, 0},     {"192.168.9.9", 0, 0, 0, 0, 1, 0},
        {"::", 1, 0, 0, 0, 0, 0},             {"::1", 0, 1, 0, 0, 0, 0},
        {"::2", 0, 0, 0, 0, 0, 0},            {"ff02::1", 0, 0, 1, 0, 0, 0},
        {"fe80::1", 0, 0, 0, 1, 0, 0},        {"febf::1", 0, 0, 0, 1, 0, 0},
        {"fec0::1", 0, 0, 0, 0, 0, 0},        {"fc00::1", 0, 0, 0, 0, 1, 0},
        {"fdff::1", 0, 0, 0, 0, 1, 0},        {"::ffff:127.0.0.1", 0, 0, 0, 0, 0, 1},
        {"::ffff:0:0", 0, 0, 0, 0, 0, 1},     {"::fffe:0:0", 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        xnetaddr a = addr(c.text);
        EXPECT_EQ(tuzNetAddrIsUnspecified(&a), c.unspecified);
        EXPECT_EQ(tuzNetAddrIsLoopback(&a), c.loopback);
        EXPECT_EQ(tuzNetAddrIsMulticast(&a), c.multicast);
        EXPECT_EQ(tuzNetAddrIsLinkLocal(&a), c.linkLocal);
        EXPECT_EQ(tuzNetAddrIsPrivate(&a), c.isPrivate);
        EXPECT_EQ(tuzNetAddrIsMapped(&a), c.mapped);
    }
    xnetaddr other = {};
    other.Family = 5;
    EXPECT_FALSE(tuzNetAddrIsUnspecified(&other));
    EXPECT_FALSE(tuzNetAddrIsLoopback(nullptr));
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST_F(AddressTest, InitialisesAndUnmaps)
{
    xnetaddr a;
    ASSERT_TRUE(tuzNetAddrLoopback(&a, 4, 80));
    EXPECT_EQ(textOf(a, true), "127.0.0.1:80");
    ASSERT_TRUE(tuzNetAddrLoopback(&a, 6, 81));
    EXPECT_EQ(textOf(a, true), "[::1]:81");
    ASSERT_TRUE(tuzNetAddrAny(&a, 6, 82));
    EXPECT_EQ(textOf(a, true), "[::]:82");
    EXPECT_FALSE(tuzNetAddrAny(&a, 5, 0));
    expectNet(XERR_VALUE, XNET_ERROR_FAMILY, "initialize-address");

    xnetaddr mapped = addr("::ffff:1.2.3.4%7", 99), out;
    ASSERT_TRUE(tuzNetAddrUnmap(&mapped, &out));
    EXPECT_EQ(textOf(out, true), "1.2.3.4:99");
    EXPECT_EQ(out.Scope, 0u);
    xnetaddr plain = addr("fe80::1%7", 5);
    ASSERT_TRUE(tuzNetAddrUnmap(&plain, &out));
    EXPECT_TRUE(tuzNetAddrEqual(&out, &plain));
    xnetaddr none = {};
    EXPECT_FALSE(tuzNetAddrUnmap(&none, &out));
    expectNet(XERR_VALUE, XNET_ERROR_FAMILY, "unmap-address");
}

TEST_F(AddressTest, NativeAddressesUseTheLinuxLayouts)
{
    xnetaddr v4 = addr("192.0.2.1", 8080), v6 = addr("fe80::1%3", 443), back;
    size_t size = 0;
    ASSERT_TRUE(tuzNetAddrToNative(&v4, nullptr, &size));
    EXPECT_EQ(size, sizeof(sockaddr_in));
    sockaddr_storage ss;
    memset(&ss, 0xEE, sizeof ss);
    size = sizeof ss;
    ASSERT_TRUE(tuzNetAddrToNative(&v4, &ss, &size));
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(ntohs(in->sin_port), 8080);
    EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0xC0000201u);
    EXPECT_EQ(in->sin_zero[7], 0);
    ASSERT_TRUE(tuzNetAddrFromNative(&back, &ss, size));
    EXPECT_TRUE(tuzNetAddrEqual(&back, &v4));

    size = sizeof ss;
    ASSERT_TRUE(tuzNetAddrToNative(&v6, &ss, &size));
    EXPECT_EQ(size, sizeof(sockaddr_in6));
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    EXPECT_EQ(in6->sin6_family, AF_INET6);
    EXPECT_EQ(in6->sin6_scope_id, 3u);
    EXPECT_EQ(in6->sin6_flowinfo, 0u);
    ASSERT_TRUE(tuzNetAddrFromNative(&back, &ss, size));
    EXPECT_TRUE(tuzNetAddrEqual(&back, &v6));

    // Too small: size reported, nothing written.
    uint8_t small[27];
    memset(small, 0x5A, sizeof small);
    size = sizeof small;
    EXPECT_FALSE(tuzNetAddrToNative(&v6, small, &size));
    EXPECT_EQ(size, 28u);
    EXPECT_EQ(small[0], 0x5A);
    expectNet(XERR_RANGE, XNET_ERROR_BUFFER, "to-native-address", "native address buffer is too small");
    xnetaddr none = {};
    EXPECT_FALSE(tuzNetAddrToNative(&none, nullptr, &size));
    expectNet(XERR_VALUE, XNET_ERROR_FAMILY, "to-native-address");

    EXPECT_FALSE(tuzNetAddrFromNative(&back, &ss, 20));
    expectNet(XERR_VALUE, XNET_ERROR_NATIVE, "from-native-address", "truncated IPv6 native address");
    EXPECT_FALSE(tuzNetAddrFromNative(&back, &ss, 15));
    expectArgument();
    sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    EXPECT_FALSE(tuzNetAddrFromNative(&back, &un, sizeof un));
    expectNet(XERR_UNSUPPORTED, XNET_ERROR_NATIVE, "from-native-address",
              "unsupported native address family");
}

size_t refCount(const xnetaddrlist *list)
{
    tuzownershipref ref = tuzNetAddrListOwnership(list);
    size_t n = 0;
    EXPECT_TRUE(ref.Ops->Count(ref.Data, &n));
    return n;
}

TEST_F(AddressTest, ListsKeepFirstSeenOrderWithoutDuplicates)
{
    xnetaddr in[] = {addr("10.0.0.1", 80), addr("::1", 80), addr("10.0.0.1", 80), addr("10.0.0.1", 81),
                     addr("fe80::1%2", 80), addr("fe80::1%3", 80)};
    in[2].Address[12] = 9;  // past an IPv4 address: not part of it
    xnetaddrlist *list = tuzNetAddrListCreate(in, 6);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(tuzNetAddrListCount(list), 5u);
    const char *want[] = {"10.0.0.1:80", "[::1]:80", "10.0.0.1:81", "[fe80::1%2]:80", "[fe80::1%3]:80"};
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(textOf(*tuzNetAddrListGet(list, i), true), want[i]);
    EXPECT_EQ(tuzNetAddrListGet(list, 5), nullptr);
    expectNet(XERR_RANGE, XNET_ERROR_DNS_RESULT, "get-address", "address list index is out of range");

    // Every entry on the port already: the same list, one more reference.
    xnetaddr same[] = {addr("1.1.1.1", 53), addr("::2", 53)};
    xnetaddrlist *two = tuzNetAddrListCreate(same, 2);
    xnetaddrlist *again = tuzNetAddrListWithPort(two, 53);
    EXPECT_EQ(again, two);
    EXPECT_EQ(refCount(two), 2u);
    tuzNetAddrListDestroy(again);
    EXPECT_EQ(refCount(two), 1u);
    // Entries that differed only in port collapse.
    xnetaddrlist *ported = tuzNetAddrListWithPort(list, 443);
    ASSERT_NE(ported, list);
    ASSERT_EQ(tuzNetAddrListCount(ported), 4u);
    EXPECT_EQ(textOf(*tuzNetAddrListGet(ported, 0), true), "10.0.0.1:443");
    EXPECT_EQ(textOf(*tuzNetAddrListGet(ported, 2), true), "[fe80::1%2]:443");
    tuzNetAddrListDestroy(ported);
    tuzNetAddrListDestroy(two);
    tuzNetAddrListDestroy(list);
    tuzNetAddrListDestroy(nullptr);
    EXPECT_EQ(tuzNetAddrListCount(nullptr), 0u);

    xnetaddr bad[] = {addr("1.2.3.4"), {}};
    EXPECT_EQ(tuzNetAddrListCreate(bad, 2), nullptr);
    expectNet(XERR_VALUE, XNET_ERROR_FAMILY, "create-addresses", "address list contains an invalid family");
    EXPECT_EQ(tuzNetAddrListCreate(bad, 0), nullptr);
    expectArgument();
    EXPECT_EQ(tuzNetAddrListCreate(bad, SIZE_MAX / 8), nullptr);
    expectError({XERR_RANGE, "tuz.memory", 1, "size"});
}

// Long inputs are de-duplicated through a table: same answer as a model.
TEST_F(AddressTest, LongListsMatchAnOrderedModel)
{
    std::mt19937 rng(5);
    std::vector<xnetaddr> in;
    for (int i = 0; i < 3000; i++) {
        xnetaddr a = {};
        a.Family = rng() % 2 ? 4 : 6;
        a.Port = (uint16_t)(rng() % 3);
        a.Address[0] = (uint8_t)(rng() % 20);
        if (a.Family == 6)
            a.Scope = rng() % 2;
        in.push_back(a);
    }
    std::vector<std::string> model;
    std::set<std::string> seen;
    for (const xnetaddr &a : in)
        if (seen.insert(textOf(a, true)).second)
            model.push_back(textOf(a, true));
    xnetaddrlist *list = tuzNetAddrListCreate(in.data(), in.size());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(tuzNetAddrListCount(list), model.size());
    for (size_t i = 0; i < model.size(); i++)
        EXPECT_EQ(textOf(*tuzNetAddrListGet(list, i), true), model[i]);
    // Appending one at a time gives the same list.
    xnetaddrlist *grown = tuzNetAddrListAlloc(0);
    for (const xnetaddr &a : in)
        ASSERT_TRUE(tuzNetAddrListAddUnique(&grown, &a));
    ASSERT_EQ(tuzNetAddrListCount(grown), model.size());
    for (size_t i = 0; i < model.size(); i++)
        EXPECT_TRUE(tuzNetAddrEqual(tuzNetAddrListGet(grown, i), tuzNetAddrListGet(list, i)));
    tuzNetAddrListDestroy(grown);
    tuzNetAddrListDestroy(list);
}

TEST_F(AddressTest, ListsAreOwnershipLeaves)
{
    xnetaddr one = addr("::1", 1);
    xnetaddrlist *list = tuzNetAddrListCreate(&one, 1);
    tuzownershipref ref = tuzNetAddrListOwnership(list);
    const tuzownershipadapterv1 *adapter = tuzNetAddrListOwnershipAdapterV1(ref);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(tuzNetAddrListOwnershipAdapterV1(tuzownershipref{list, nullptr}), nullptr);
    ASSERT_TRUE(adapter->Hold(list));
    EXPECT_EQ(refCount(list), 2u);
    tuzownershipresult result;
    ASSERT_TRUE(tuzOwnershipInspect(&ref, 1, nullptr, 0, &result));
    EXPECT_EQ(result.NodeCount, 1u);
    EXPECT_EQ(result.EdgeCount, 0u);
    EXPECT_EQ(result.ExternalRootCount, 1u);
    adapter->Drop(list);
    EXPECT_EQ(refCount(list), 1u);
    tuzNetAddrListDestroy(list);
}

TEST_F(AddressTest, BrokenListCountsEndTheProcess)
{
    xnetaddr one = addr("::1", 1);
    xnetaddrlist *list = tuzNetAddrListCreate(&one, 1);
    list->RefCount = 0;
    EXPECT_EQ(tuzNetAddrListRef(list), nullptr);
    expectNet(XERR_STATE, XNET_ERROR_DNS_RESULT, "retain-addresses", "address list reference is invalid");
    EXPECT_DEATH(tuzNetAddrListDestroy(list), "");
    list->RefCount = 1;
    tuzNetAddrListDestroy(list);
}

}  // namespace
