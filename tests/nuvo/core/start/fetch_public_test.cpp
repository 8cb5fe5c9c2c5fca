// The public-address filter of public-only fetches on synthetic address
// lists: every reserved IPv4 and IPv6 block at its edges, mapped addresses
// judged as IPv4, order kept, and the refusal when nothing is public.
#include "core/host_internal.h"

#include <tuz/error.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

xnetaddr parse(const char *text)
{
    xnetaddr a{};
    EXPECT_TRUE(tuzNetAddrParse(&a, text, 0)) << text;
    return a;
}

std::vector<std::string> texts(const xnetaddrlist *list)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < tuzNetAddrListCount(list); ++i) {
        char buffer[XNET_ADDRESS_TEXT_MAX];
        tuzNetAddrText(tuzNetAddrListGet(list, i), buffer, sizeof buffer);
        out.emplace_back(buffer);
    }
    return out;
}

void expectRefused()
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(tuzErrorDomain(e), "nuvo.fetch");
    EXPECT_EQ(tuzErrorCode(e), NUVO_FETCH_ERROR_TRANSPORT);
    EXPECT_EQ(tuzErrorKind(e), XERR_PERMISSION);
    EXPECT_STREQ(tuzErrorOperation(e), "resolve");
    EXPECT_STREQ(tuzErrorMessage(e), "fetch target did not resolve to a public address");
    tuzClearError();
}

}  // namespace

TEST(FetchPublic, JudgesEachAddress)
{
    struct Case {
        const char *Address;
        bool Public;
    } const cases[] = {
        {"8.8.8.8", true},           {"1.1.1.1", true},           {"0.1.2.3", false},
        {"10.1.2.3", false},         {"127.0.0.1", false},        {"100.63.255.255", true},
        {"100.64.0.1", false},       {"100.127.255.255", false},  {"100.128.0.0", true},
        {"169.254.1.1", false},      {"169.253.1.1", true},       {"172.15.255.255", true},
        {"172.16.0.1", false},       {"172.31.255.255", false},   {"172.32.0.0", true},
        {"192.0.0.1", false},        {"192.0.1.1", true},         {"192.0.2.1", false},
        {"192.168.1.1", false},      {"192.169.0.1", true},       {"198.17.0.1", true},
        {"198.18.0.1", false},       {"198.19.255.255", false},   {"198.20.0.1", true},
        {"198.51.100.1", false},     {"198.51.101.1", true},      {"203.0.113.5", false},
        {"203.0.114.5", true},       {"223.255.255.255", true},   {"224.0.0.1", false},
        {"255.255.255.255", false},  {"2001:4860::8888", true},   {"3fff::1", true},
        {"1fff::1", false},          {"4000::1", false},          {"::1", false},
        {"::", false},               {"fe80::1", false},          {"fd00::1", false},
        {"ff02::1", false},          {"2001:db8::1", false},      {"2001:db9::1", true},
        {"2001::1", false},          {"2001:1ff::1", false},      {"2001:200::1", true},
        {"2002::1", false},          {"2003::1", true},           {"::ffff:10.0.0.1", false},
        {"::ffff:8.8.8.8", true},    {"::ffff:127.0.0.1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Address);
        xnetaddr a = parse(c.Address);
        xnetaddrlist *one = tuzNetAddrListCreate(&a, 1);
        ASSERT_NE(one, nullptr);
        xnetaddrlist *kept = nuvoFetchFilterPublic(one);
        if (c.Public) {
            ASSERT_NE(kept, nullptr);
            EXPECT_EQ(texts(kept), texts(one));
        } else {
            EXPECT_EQ(kept, nullptr);
            expectRefused();
        }
        tuzNetAddrListDestroy(kept);
        tuzNetAddrListDestroy(one);
    }
}

TEST(FetchPublic, KeepsThePublicEntriesInOrder)
{
    xnetaddr mixed[] = {parse("10.0.0.1"), parse("8.8.8.8"), parse("fd00::1"), parse("2001:4860::8888"),
                        parse("192.168.0.7"), parse("1.1.1.1")};
    xnetaddrlist *list = tuzNetAddrListCreate(mixed, std::size(mixed));
    xnetaddrlist *kept = nuvoFetchFilterPublic(list);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(texts(kept), (std::vector<std::string>{"8.8.8.8", "2001:4860::8888", "1.1.1.1"}));
    tuzNetAddrListDestroy(kept);
    tuzNetAddrListDestroy(list);
}

TEST(FetchPublic, NumericHostsGoThroughTheLookup)
{
    // The resolver hands numeric hosts to its lookup as well: literals are
    // judged by the same tables.
    for (const char *host : {"127.0.0.1", "[::1]", "10.0.0.1", "::ffff:192.168.1.1"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(nuvoFetchCheckPublic(host, XNET_FAMILY_UNSPEC, nullptr), nullptr);
        expectRefused();
    }
    xnetaddrlist *kept = nuvoFetchCheckPublic("8.8.8.8", XNET_FAMILY_UNSPEC, nullptr);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(texts(kept), std::vector<std::string>{"8.8.8.8"});
    tuzNetAddrListDestroy(kept);
}
